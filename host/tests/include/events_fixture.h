// The station's events journal in a module's unit-test station.
//
//   TSYS sys;                                  // the test's station
//   daqtest::TestEvents events(sys);           // adds the journal "RAZIDArozov" below Special
//   ... the module writes events (eventAdd through the special module) ...
//   EXPECT_EQ(events.all().back().text[2], "setval");
//
// Without a station database (the usual unit-test station) the journal keeps its events in
// memory; with one set (StationStore::set) it stores them in the table "Events". Link the test
// with the CMake target `daqhost_test_events` to get this header and the host's internals.
#pragma once

#include <string>
#include <vector>

#include "events.h"

namespace daqtest {

class TestEvents {
public:
    using Event = OSCADA::EventsJournal::Event;

    // Adds the journal under `id` to the station's Special subsystem, which owns it from then on:
    // keep this object no longer than the station.
    explicit TestEvents(OSCADA::TSYS& sys, const std::string& id = "RAZIDArozov")
        : mJournal(new OSCADA::EventsJournal(id)) {
        sys.special().at().modAdd(mJournal);
    }

    OSCADA::EventsJournal& journal() { return *mJournal; }
    // Every event kept, oldest first; text[0..6] are the seven texts given to "eventAdd".
    std::vector<Event> all() { return mJournal->list(); }
    // The events of one code ("mod_start", "setval", ...), oldest first.
    std::vector<Event> withCode(const std::string& code) {
        OSCADA::EventsJournal::Query q;
        q.code = code;
        return mJournal->list(q);
    }
    size_t size() { return all().size(); }

private:
    OSCADA::EventsJournal* mJournal;  // owned by the station's Special subsystem
};

}  // namespace daqtest
