// The settings file and the system station's socket.
#include "config.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace daqsvc {

namespace {

// Reads the station's settings file, one option a line, for two users. The station's start merges
// the entries in front of the command line's arguments and keeps each one's origin for error
// messages; there a malformed line or unknown option raises ConfigError. The search for the system
// station's control socket reads the same syntax but skips malformed lines, and falls back to
// looking in a runtime folder. Both rely on one line splitter, which throws a plain string that
// the callers catch.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && isBlank(s[b])) b++;
    while (e > b && isBlank(s[e - 1])) e--;
    return s.substr(b, e - b);
}

// Splits one line into its option name and value. false for a line to skip (blank, comment);
// throws a bare reason for a malformed one.
bool splitLine(const std::string& raw, std::string& name, std::string& value) {
    std::string line = trim(raw);
    // A "#" starts a comment only at the head of a line; later it is part of the value.
    if (line.empty() || line[0] == '#') return false;
    // Unsigned, so that bytes of UTF-8 text above 0x7f do not turn negative and count as control
    // characters.
    for (unsigned char c : line)
        if ((c < 0x20 && c != '\t') || c == 0x7f) throw std::string("a control character in the line");
    // The name runs to the first blank or "=".
    size_t n = 0;
    while (n < line.size() && !isBlank(line[n]) && line[n] != '=') n++;
    name = line.substr(0, n);
    if (name.compare(0, 2, "--") == 0) name.erase(0, 2);
    value = trim(line.substr(n));
    // One "=" is dropped: "station = /a" leaves "= /a" after the name and gives "/a", while "x==b"
    // gives "=b".
    if (!value.empty() && value[0] == '=') value = trim(value.substr(1));
    if (name.empty()) throw std::string("a value without an option name: '" + line + "'");
    // Quotes keep blanks at the ends of a value. There are no escapes, and the quoted empty value
    // is still refused below.
    if (!value.empty() && value[0] == '"') {
        if (value.size() < 2 || value.back() != '"')
            throw std::string("the value of '" + name + "' lacks its closing quote");
        value = value.substr(1, value.size() - 2);
    }
    if (value.empty()) throw std::string("'" + name + "' needs a value");
    return true;
}

}  // namespace

std::string where(const std::string& path, const ConfigEntry& e) { return path + ":" + std::to_string(e.line); }

std::vector<ConfigEntry> readConfig(const std::string& path, const std::vector<std::string>& known) {
    struct stat st;
    // Opening a folder for reading can succeed on Linux and fail only at the first read, so it is
    // ruled out first.
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) throw ConfigError(path + ": is a folder, not a file");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ConfigError(path + ": cannot be read: " + strerror(errno));
    std::vector<ConfigEntry> out;
    std::string raw, name, value;
    for (int lineNo = 1; std::getline(in, raw); lineNo++) {
        try {
            if (!splitLine(raw, name, value)) continue;
            if (std::find(known.begin(), known.end(), name) == known.end())
                throw std::string("unknown option '" + name + "'");
        } catch (const std::string& why) {
            throw ConfigError(path + ":" + std::to_string(lineNo) + ": " + why);
        }
        out.push_back({lineNo, name, value});
    }
    // getline ends the loop at the end of the file and on a read error alike; only bad() tells a
    // file cut short by an error.
    if (in.bad()) throw ConfigError(path + ": cannot be read: " + strerror(errno));
    return out;
}

std::vector<std::string> withConfig(int argc, char** argv, const std::vector<std::string>& known,
                                    std::vector<std::string>& origins) {
    std::vector<std::string> cmd, out;
    std::string file;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--config") {
            if (i + 1 >= argc || !*argv[i + 1]) throw ConfigError("--config needs a file");
            file = argv[++i];
        } else {
            cmd.push_back(a);
        }
    }
    out.push_back(argc > 0 ? argv[0] : "daqhost");
    origins.assign(1, "");
    if (!file.empty()) {
        for (const ConfigEntry& e : readConfig(file, known)) {
            out.push_back("--" + e.name);
            out.push_back(e.value);
            origins.push_back(where(file, e));
            origins.push_back(where(file, e));
        }
    }
    for (const std::string& a : cmd) {
        out.push_back(a);
        origins.push_back("");
    }
    return out;
}

// On success `from` names the file or folder that gave the socket; with "" returned it holds the
// reason.
std::string systemSocket(const std::string& configPath, const std::string& runDir, std::string& from) {
    from.clear();
    std::ifstream in(configPath);
    if (in) {
        std::string sock, station, raw, name, value;
        while (std::getline(in, raw)) {
            try {
                if (!splitLine(raw, name, value)) continue;
            } catch (const std::string&) {
                continue;  // the station refuses such a file; its other lines still say where it listens
            }
            if (name == "socket") sock = value;
            if (name == "station") station = value;
        }
        // The same default as main's, so both arrive at one path.
        if (sock.empty() && !station.empty()) sock = station + ".sock";
        if (!sock.empty()) {
            from = configPath;
            return sock;
        }
    }
    // No settings file that names it: the one socket of the runtime folder.
    std::vector<std::string> socks;
    DIR* d = opendir(runDir.c_str());
    if (!d) {
        from = errno == ENOENT ? "no folder " + runDir : runDir + " cannot be read: " + strerror(errno);
        return "";
    }
    while (dirent* e = readdir(d)) {
        struct stat st;
        std::string p = runDir + "/" + e->d_name;
        // lstat does not follow links, so a symbolic link to a socket is not counted.
        if (e->d_name[0] != '.' && lstat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) socks.push_back(p);
    }
    closedir(d);
    // Several sockets give no answer rather than a guess between stations.
    if (socks.size() == 1) {
        from = runDir;
        return socks[0];
    }
    from = socks.empty() ? "no station socket in " + runDir : "several sockets in " + runDir;
    return "";
}

}  // namespace daqsvc
