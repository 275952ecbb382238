// The embedded default station: what a new station holds for each module, added the first time
// the station sees that module (a station created before a module existed gains its part when
// the module arrives).
#include "station_main.h"

#include "hostint.h"

namespace daqhost {

using namespace OSCADA;

namespace {

struct DefPrm {
    const char* id;
    const char* name;
    std::vector<std::pair<const char*, const char*>> fields;
    bool enable;
};

struct DefCntr {
    const char* mod;
    const char* id;
    const char* name;
    std::vector<std::pair<const char*, const char*>> fields;
    bool enable, start;
    std::vector<DefPrm> prms;
};

const std::vector<DefCntr>& defaults() {
    static const std::vector<DefCntr> defs = {
        // A sensor to configure: its address is the operator's to set before it is started.
        {"RTMS", "sensor1", "RTMS sensor 1", {}, false, false, {}},
        // Emulated traffic on 4 zones, so a new station shows values at once.
        {"RTMS",
         "emulated",
         "RTMS emulated sensor",
         {{"EMULATION", "1:90:60:20:30"}, {"ZONES", "4"}},
         true,
         true,
         {}},
        // Street lighting for the built-in place, with the default schedule records.
        {"Bright", "lighting", "Street lighting", {}, true, true, {{"schedule", "Default schedule", {}, true}}},
        // A variable-message sign in emulation with a speed-limit symbol and a text line.
        {"Dianming",
         "sign1",
         "Variable-message sign 1",
         {{"WORKMODE", "E"}},
         true,
         true,
         {{"speed", "Speed limit symbol", {{"FLDTYPE", "S"}, {"FLDNAME", "speed"}}, true},
          {"text", "Text line", {{"FLDTYPE", "X"}, {"FLDNAME", "text"}, {"WINTOP", "20"}}, true}}},
    };
    return defs;
}

}  // namespace

bool applyDefaults(TTypeDAQ& tp) {
    StationStore* st = StationStore::get();
    if (st && st->tableExists("DAQ_" + tp.modId())) return false;
    bool any = false;
    for (const DefCntr& d : defaults()) {
        if (tp.modId() != d.mod || tp.present(d.id)) continue;
        try {
            tp.add(d.id);
            AutoHD<TController> c = tp.at(d.id);
            c.at().setName(d.name);
            for (auto& f : d.fields) c.at().cfg(f.first).setS(f.second);
            c.at().cfg("ENABLE").setB(d.enable);
            c.at().cfg("START").setB(d.start);
            for (const DefPrm& p : d.prms) {
                c.at().add(p.id, 0);
                AutoHD<TParamContr> prm = c.at().at(p.id);
                prm.at().setName(p.name);
                for (auto& f : p.fields) prm.at().cfg(f.first).setS(f.second);
                prm.at().setToEnable(p.enable);
            }
            any = true;
        } catch (TError& e) {
            Mess->put(tp.nodePath().c_str(), TMess::Error, "The default controller '%s' could not be made: %s", d.id,
                      e.mess.c_str());
        }
    }
    return any;
}

}  // namespace daqhost
