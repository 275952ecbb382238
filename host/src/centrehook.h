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

#include "oscada/tdaqs.h"
#include "oscada/tvalue.h"

namespace OSCADA {

class CentreObserver {
public:
    virtual ~CentreObserver() = default;
    // `val` took `v` at `tm` (microseconds, on its archive's grid) and its archive `ar` kept it.
    virtual void valueArchived(TVal& val, TVArchive& ar, const TVariant& v, int64_t tm) = 0;
    // A controller started (`running` true) or stopped; `path` its dot path, "DAQ.RTMS.c1".
    virtual void controllerState(const std::string& path, bool running) = 0;
};

void centreObserverSet(CentreObserver* obs);
// Report to the observer, if any.
void centreValueArchived(TVal& val, TVArchive& ar, const TVariant& v, int64_t tm);
void centreControllerState(TController& c, bool running);

}  // namespace OSCADA
