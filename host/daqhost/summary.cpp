// What the station prints when it starts.
#include <ostream>

#include "station_main.h"

namespace daqhost {

using namespace OSCADA;

namespace {

// A value without a line break stays beside its ID; otherwise each of its lines goes below the ID,
// indented further.
void printField(std::ostream& out, const std::string& id, const std::string& val) {
    if (val.find('\n') == std::string::npos) {
        out << "      " << id << ": " << val << "\n";
        return;
    }
    out << "      " << id << ":\n";
    size_t b = 0;
    // The `<=` also prints the empty piece after a final break: "a\nb\n" gives "a", "b" and an
    // empty line, after which b is past the size and the loop ends.
    while (b <= val.size()) {
        size_t e = val.find('\n', b);
        if (e == std::string::npos) e = val.size();
        out << "        " << val.substr(b, e - b) << "\n";
        b = e + 1;
    }
}

}  // namespace

// Goes down from modules to controllers to parameters, listing the IDs of a level and then opening
// each by its ID.
void printSummary(std::ostream& out) {
    std::vector<std::string> mods;
    SYS->daq().at().modList(mods);
    for (const std::string& m : mods) {
        AutoHD<TTypeDAQ> tp = SYS->daq().at().at(m);
        std::vector<std::string> cs;
        tp.at().list(cs);
        for (const std::string& c : cs) {
            AutoHD<TController> cntr = tp.at().at(c);
            out << cntr.at().nodePath('.') << " (" << cntr.at().name() << "): " << cntr.at().getStatus() << "\n";
            std::vector<std::string> ps;
            cntr.at().list(ps);
            for (const std::string& p : ps) {
                AutoHD<TParamContr> prm = cntr.at().at(p);
                out << "    " << prm.at().nodePath('.') << (prm.at().enableStat() ? " [enabled]" : " [disabled]")
                    << "\n";
                TTypeParam& tpp = prm.at().type();
                for (unsigned i = 0; i < tpp.fldSize(); i++) {
                    const std::string& id = tpp.fldAt(i).name();
                    // Fields come out in the order in which the parameter's type declares them.
                    printField(out, id, prm.at().cfg(id).getS());
                }
            }
        }
    }
}

}  // namespace daqhost
