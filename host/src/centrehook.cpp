/*
 * Passes archived values and controller state changes to the one installed observer. Each report
 * first checks the pointer without a lock, so a station with no observer returns early, then calls
 * the observer under the shared lock.
 */
#include "centrehook.h"

#include <atomic>
#include <shared_mutex>

namespace OSCADA {

namespace {
std::atomic<CentreObserver*> gObs{nullptr};  // the observer; replaced under gObsMx held exclusively
std::shared_mutex gObsMx;                    // held shared by every call into the observer
}  // namespace

void centreObserverSet(CentreObserver* obs) {
    // Must not be reached from inside an observer's method: that thread already holds the lock
    // shared and would wait for itself.
    std::unique_lock<std::shared_mutex> lk(gObsMx);
    gObs.store(obs);
}

void centreValueArchived(TVal& val, TVArchive& ar, const TVariant& v, int64_t tm) {
    if (!gObs.load(std::memory_order_relaxed)) return;
    std::shared_lock<std::shared_mutex> lk(gObsMx);
    // Loaded again because the observer may have been replaced or cleared between the check above
    // and the lock.
    if (CentreObserver* o = gObs.load()) o->valueArchived(val, ar, v, tm);
}

void centreValuesArchived(const std::vector<ArchivedValue>& vals) {
    // An empty batch never reaches the observer.
    if (vals.empty() || !gObs.load(std::memory_order_relaxed)) return;
    std::shared_lock<std::shared_mutex> lk(gObsMx);
    if (CentreObserver* o = gObs.load()) o->valuesArchived(vals);
}

// Only a hint, as no lock is held: the answer may be out of date once returned, so the reporting
// functions check for themselves.
bool centreObserved() { return gObs.load(std::memory_order_relaxed) != nullptr; }

void centreControllerState(TController& c, bool running) {
    if (!gObs.load(std::memory_order_relaxed)) return;
    std::shared_lock<std::shared_mutex> lk(gObsMx);
    // The path string is built only when there is an observer to take it.
    if (CentreObserver* o = gObs.load()) o->controllerState(c.nodePath('.'), running);
}

}  // namespace OSCADA
