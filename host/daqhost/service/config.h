// The station's settings file: the command-line options of `daqhost`, one a line, written without
// their leading "--":
//
//   # comments and blank lines are skipped
//   station /var/lib/daqhost/station.db
//   socket = /run/daqhost/daqhost.sock
//
// A line is NAME VALUE or NAME = VALUE; a value may be put in double quotes (kept as written
// inside them, so it may hold "#" or begin with a space). The station puts these options before
// those of its command line, so an option given on the command line wins.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace daqsvc {

// Where the package puts the settings file and the system station's runtime folder.
constexpr const char* kSystemConfig = "/etc/daqhost/daqhost.conf";
constexpr const char* kSystemRunDir = "/run/daqhost";

// A file that cannot be read, or a line that is not an option; the text names the file and the
// line ("/etc/daqhost/daqhost.conf:7: ...").
struct ConfigError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct ConfigEntry {
    int line;           // 1-based line number in the file
    std::string name;   // without "--"
    std::string value;
};

// Reads and checks the form of every line of `path`: the names in `known` alone are taken
// (their values are checked by the caller, who names the line with `where`). Throws ConfigError.
std::vector<ConfigEntry> readConfig(const std::string& path, const std::vector<std::string>& known);

// The station's command line with the settings file's options put first: argv[0], then each
// entry of the file that `--config FILE` names as "--NAME" "VALUE", then the rest of the command
// line without the --config pair. `origins` gets, beside each word, "FILE:LINE" for those from
// the file and "" for those of the command line. Without --config: the command line as it is.
// Throws ConfigError (the file, or --config without a file).
std::vector<std::string> withConfig(int argc, char** argv, const std::vector<std::string>& known,
                                    std::vector<std::string>& origins);

// "FILE:LINE" of an entry, for messages about its value.
std::string where(const std::string& path, const ConfigEntry& e);

// The control socket of the station that the settings file `configPath` describes (its `socket`,
// else its `station` with ".sock" appended), else the one socket found in `runDir`. "" when
// there is none; `from` then says why, otherwise where the path came from.
std::string systemSocket(const std::string& configPath, const std::string& runDir, std::string& from);

}  // namespace daqsvc
