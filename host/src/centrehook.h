// The station's one outlet for what a link to a traffic centre publishes: every value an archive
// takes and every start and stop of a controller, reported where they happen in the host (the
// attribute write that feeds the archive, the controller's life cycle), so that nothing has to
// poll the tree. The station program installs one observer; without one the calls cost an atomic
// load and a shared lock.
//
// Threads: the calls come from acquisition tasks, control requests and script calls at once; an
// observer must be quick and must not call back into the reporting object (queue, then work on a
// thread of its own). centreObserverSet waits until no call is under way in the old observer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "oscada/tdaqs.h"
#include "oscada/tvalue.h"

namespace OSCADA {

// One archived write, as handed over at the end of a write batch.
struct ArchivedValue {
    TVal* val;
    TVArchive* ar;
    TVariant v;
    int64_t tm;
};

class CentreObserver {
public:
    virtual ~CentreObserver() = default;
    // `val` took `v` at `tm` (microseconds, on its archive's grid) and its archive `ar` kept it.
    virtual void valueArchived(TVal& val, TVArchive& ar, const TVariant& v, int64_t tm) = 0;
    // The archived writes of one write batch (TVal::WriteBatch: one sensor message), in the order
    // written, handed over together when the batch ends; the attributes and archives are alive
    // for the call (the batch's owner holds them). One by one unless the observer does better.
    virtual void valuesArchived(const std::vector<ArchivedValue>& vals) {
        for (const ArchivedValue& x : vals) valueArchived(*x.val, *x.ar, x.v, x.tm);
    }
    // A controller started (`running` true) or stopped; `path` its dot path, "DAQ.RTMS.c1".
    virtual void controllerState(const std::string& path, bool running) = 0;
};

void centreObserverSet(CentreObserver* obs);
// Report to the observer, if any.
void centreValueArchived(TVal& val, TVArchive& ar, const TVariant& v, int64_t tm);
void centreValuesArchived(const std::vector<ArchivedValue>& vals);
// Whether an observer is installed (an atomic load): writes keep nothing for a link otherwise.
bool centreObserved();
void centreControllerState(TController& c, bool running);

}  // namespace OSCADA
