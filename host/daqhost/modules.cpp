// Loading module files.
#include <dirent.h>
#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "station_main.h"

namespace daqhost {

using namespace OSCADA;

namespace {
// Turns the shared libraries of one folder into DAQ modules of the running station. Each file is
// opened, asked through its `module` function what it offers, and its `attach` function then
// builds each accepted entry, which is added to the station's DAQ subsystem. A bad file or entry
// is reported through Mess and passed over, so the others still load. Mess and SYS must exist
// before loading starts.
constexpr int kDAQTypeVersion = DAQHOST_DAQ_TYPE_VERSION;
using ModuleFn = TModule::SAt (*)(int);
using AttachFn = TModule* (*)(const TModule::SAt&, const std::string&);
}  // namespace

// Returns the number of modules added, not of files: one file may give several. An unreadable
// folder counts as 0 after a warning, and main goes on without modules.
int loadModules(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) {
        Mess->put("daqhost", TMess::Warning, "Module folder '%s' cannot be read: %s", dir.c_str(), strerror(errno));
        return 0;
    }
    std::vector<std::string> files;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        // The name must end in ".so" and have something before it, so "x.so.1" and a bare ".so"
        // are passed over.
        if (n.size() > 3 && n.compare(n.size() - 3, 3, ".so") == 0) files.push_back(n);
    }
    closedir(d);
    // readdir gives no fixed order. Sorting settles which file wins when two offer the same id:
    // the first by name is kept, the later one is skipped.
    std::sort(files.begin(), files.end());

    int added = 0;
    for (const std::string& f : files) {
        std::string path = dir + "/" + f;
        // RTLD_NOW makes a missing function fail here, with a reason to log, rather than at its
        // first call in a running station. RTLD_LOCAL keeps one file's symbols from resolving
        // those of files loaded later.
        void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            Mess->put("daqhost", TMess::Error, "Module file '%s' cannot be loaded: %s", path.c_str(), dlerror());
            continue;
        }
        ModuleFn modFn = reinterpret_cast<ModuleFn>(dlsym(h, "module"));
        AttachFn attFn = reinterpret_cast<AttachFn>(dlsym(h, "attach"));
        if (!modFn || !attFn) {
            Mess->put("daqhost", TMess::Error, "File '%s' is not a module: it lacks the functions 'module' and "
                      "'attach'.", path.c_str());
            dlclose(h);
            continue;
        }
        int here = 0;
        // Asks for entries 0 to 15 until one has an empty id. A refused entry only moves on to the
        // next index.
        for (int i = 0; i < 16; i++) {
            TModule::SAt at = modFn(i);
            if (at.id.empty()) break;
            if (at.type != "DAQ") {
                Mess->put("daqhost", TMess::Warning, "Module '%s' of '%s' is of type '%s', which this station does "
                          "not take; skipped.", at.id.c_str(), path.c_str(), at.type.c_str());
                continue;
            }
            // Checked before attach, so no module object is built against a different DAQ
            // interface.
            if (at.tVer != kDAQTypeVersion) {
                Mess->put("daqhost", TMess::Error, "Module '%s' of '%s' is built for DAQ type version %d, this "
                          "station takes %d; skipped: rebuild it against this station's SDK.", at.id.c_str(),
                          path.c_str(), at.tVer, kDAQTypeVersion);
                continue;
            }
            if (SYS->daq().at().modPresent(at.id)) {
                Mess->put("daqhost", TMess::Error, "Module '%s' of '%s' is already loaded; skipped.", at.id.c_str(),
                          path.c_str());
                continue;
            }
            TModule* m = nullptr;
            try {
                m = attFn(at, path);
            } catch (std::exception& e) {
                Mess->put("daqhost", TMess::Error, "Module '%s' of '%s' failed to attach: %s", at.id.c_str(),
                          path.c_str(), e.what());
                continue;
            }
            if (!m || !dynamic_cast<TTypeDAQ*>(m) || m->modId() != at.id) {
                Mess->put("daqhost", TMess::Error, "Module '%s' of '%s' did not attach as a DAQ module; skipped.",
                          at.id.c_str(), path.c_str());
                delete m;
                continue;
            }
            try {
                SYS->daq().at().modAdd(m);
            } catch (TError& e) {
                Mess->put("daqhost", TMess::Error, "Module '%s' of '%s' failed to enable: %s", at.id.c_str(),
                          path.c_str(), e.mess.c_str());
                continue;
            }
            Mess->put("daqhost", TMess::Info, "Module '%s' (%s %s) loaded from '%s'.", at.id.c_str(),
                      m->modInfo("Name").c_str(), m->modInfo("Version").c_str(), path.c_str());
            here++;
        }
        // A file that gave no module is released; one that did stays loaded for the station's life.
        if (!here) dlclose(h);
        added += here;
    }
    return added;
}

}  // namespace daqhost
