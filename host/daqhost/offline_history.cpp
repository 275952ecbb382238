// `daqhost history`: the history command of `daqhost ctl`, answered straight from an archive file
// while its station is stopped (or from a copy of it), with the same request processing.
#include <iostream>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "ctl/history.h"
#include "hostint.h"
#include "offline_history.h"

using namespace OSCADA;

int offlineHistory(int argc, char** argv) {
    // argv[0] is "history"; --archive FILE or --station FILE name the file, the rest is ctl's.
    std::string archive, station = "station.db";
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if ((a == "--archive" || a == "--station") && i + 1 < argc)
            (a == "--archive" ? archive : station) = argv[++i];
        else if (a.rfind("--archive=", 0) == 0)
            archive = a.substr(10);
        else if (a.rfind("--station=", 0) == 0)
            station = a.substr(10);
        else
            rest.push_back(argv[i]);
    }
    if (archive.empty()) archive = ArchiveStore::fileFor(station);
    if (!Mess) Mess = new TMess();
    Mess->setPrintLevel(TMess::Error);
    ArchiveStore::Options o;
    o.readOnly = true;
    std::unique_ptr<ArchiveStore> st;
    try {
        st = std::make_unique<ArchiveStore>(archive, o);
    } catch (TError& e) {
        std::cerr << "error: " << e.mess << "\n";
        return 1;
    }
    ArchiveStore::set(st.get());
    ctlhist::Send send = [](const XMLNode& req) {
        XMLNode r = req;
        try {
            archHistRequest(&r, r.attr("arch"));
            r.setAttr("rez", "0");
        } catch (TError& e) {
            r.childClear();
            r.setAttr("rez", "2")->setText(e.mess);
        }
        return r;
    };
    int rc = ctlHistory(int(rest.size()), rest.data(), send, "root", std::cout, std::cerr);
    ArchiveStore::set(nullptr);
    return rc;
}
