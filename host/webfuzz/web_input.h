// One web request as the web fuzz target and its regression test read it: an HTTP-like text,
//   METHOD TARGET            (TARGET: the path, optionally ?query)
//   Name: value              (headers, up to an empty line)
//   BODY                     (the rest)
// sent as the start token's Bearer user to the fuzz station (../fuzz/fuzz_station.h) through
// WebApp::handle. The answer must be an HTTP status, and a JSON answer must parse.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "../fuzz/fuzz_station.h"
#include "web/app.h"

namespace webfuzz {

inline daqweb::HttpRequest parseInput(const std::string& in) {
    daqweb::HttpRequest r;
    size_t eol = in.find('\n');
    std::string first = in.substr(0, eol);
    size_t sp = first.find(' ');
    r.method = first.substr(0, sp);
    std::string target = sp == std::string::npos ? "/" : first.substr(sp + 1);
    size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = daqweb::parseForm(target.substr(q + 1));
    size_t pos = eol == std::string::npos ? in.size() : eol + 1;
    while (pos < in.size()) {
        size_t e = in.find('\n', pos);
        std::string line = in.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
        pos = e == std::string::npos ? in.size() : e + 1;
        if (line.empty()) break;
        size_t c = line.find(':');
        std::string name = line.substr(0, c);
        for (char& ch : name) ch = (char)tolower((unsigned char)ch);
        std::string val = c == std::string::npos ? "" : line.substr(c + 1);
        val.erase(0,
                  val.find_first_not_of(' ') == std::string::npos ? val.size() : val.find_first_not_of(' '));
        r.headers[name] = val;
    }
    r.body = pos < in.size() ? in.substr(pos) : "";
    if (!r.headers.count("authorization")) r.headers["authorization"] = "Bearer fuzz-token";
    if (!r.headers.count("host")) r.headers["host"] = "127.0.0.1:8080";
    return r;
}

// The web application on the fuzz station.
inline daqweb::WebApp& app() {
    static daqweb::WebApp* a = [] {
        daqweb::WebApp::Options opt;
        opt.startToken = "fuzz-token";
        return new daqweb::WebApp(
            daqweb::StationLink(OSCADA::processRequest),
            [](const std::string& u, const std::string& o, const std::string& g, int perm) {
                return OSCADA::SYS && OSCADA::SYS->security().at().access(u, OSCADA::SEC_WR, o, g, perm);
            },
            opt);
    }();
    return *a;
}

// nullptr when the answer is sound, otherwise what is wrong with it.
inline const char* answerFault(const daqweb::HttpResponse& r) {
    if (r.status < 200 || r.status > 599) return "the status is no HTTP status";
    if (r.type == "application/json" && !nlohmann::json::accept(r.body)) return "a JSON answer that does not parse";
    if (r.status >= 500) return "an internal error";
    return nullptr;
}

}  // namespace webfuzz
