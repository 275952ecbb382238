// libFuzzer target: the station's control interface (processRequest). Every input is sent twice
// to a fresh station: as it is (requests separated by NUL bytes), which tries the XML parser and
// whatever the bytes happen to ask; then decoded as up to six well-formed requests, most of them
// an operation the station knows (a node, one of its pages, a command that page takes) and the
// rest picked from independent lists, each with a user, a text, and a few attributes and
// children. The decoded ones reach the pages behind the parser, and their sequences the states
// one request leaves for the next. Every reply must be one a control client can read.
//
// With HOST_FUZZ_TRACE set in the environment, each request and reply is printed to standard
// error, which turns a finding of the decoded variant into request texts for corpus/regressions.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_station.h"

namespace {

const char* const kCommands[] = {"info", "get", "set", "add", "del", "call"};

const char* const kNodes[] = {
    "",
    ".",
    "DAQ",
    "DAQ.Fz",
    "DAQ.Fz.c1",
    "DAQ.Fz.c1.p1",
    "DAQ.Fz.c1.p1.RW",
    "DAQ.Fz.c2",
    "Special",
    "Special.RAZIDArozov",
    "BD",
    "BD.SQLite",
    "BD.SQLite.station",
    "Security",
    "DAQ..Fz",
    "DAQ.Fz.c1.p1.RW.x",
};

const char* const kPages[] = {
    "/",
    "",
    "/gen/id",
    "/gen/name",
    "/gen/db",
    "/mess/view",
    "/mod/br",
    "/help/m_inf/Module",
    "/help/m_inf/Name",
    "/help/m_inf/",
    "/serv/nodes",
    "/serv/child",
    "/serv/state",
    "/serv/save",
    "/serv/func",
    "/serv/attr",
    "/cntr/cntr",
    "/cntr/st/status",
    "/cntr/st/en_st",
    "/cntr/st/run_st",
    "/cntr/st/db",
    "/cntr/st/alarm",
    "/cntr/cfg/ID",
    "/cntr/cfg/NAME",
    "/cntr/cfg/DESCR",
    "/cntr/cfg/ENABLE",
    "/cntr/cfg/START",
    "/cntr/cfg/PRM_BD",
    "/cntr/cfg/MODE",
    "/cntr/cfg/PERIOD",
    "/cntr/cfg/SCHED",
    "/cntr/cfg/",
    "/prm/prm",
    "/prm/st/type",
    "/prm/st/en",
    "/prm/cfg/SHIFR",
    "/prm/cfg/NAME",
    "/prm/cfg/EN",
    "/prm/cfg/ADDR",
    "/val/RW",
    "/val/RO",
    "/val/FLAG",
    "/val/LEVEL",
    "/val/",
    "/db/file",
    "/db/tbls",
    "/ev/list",
};

const char* const kUsers[] = {"root", "user", "", "nobody"};

const char* const kTexts[] = {
    "",      "0",       "1",    "-1",  "4",      "65536",    "1e308", "nan",  "true",      "enable",
    "start", "disable", "stop", "prm", "DAQ_Fz", "sqlite_x", "FzPrm", "a\"b", "* * * * *", "c2",
};

const char* const kIds[] = {"c1", "p1", "c2", "p2", "RW", "RO", "FLAG", "", "a.b", "x/y"};
const char* const kFuncs[] = {"status", "eventAdd", "eventCount", "nope"};
const char* const kArgTypes[] = {"str", "int", "real", "bool", ""};

template <size_t N>
const char* pick(FuzzedDataProvider& fdp, const char* const (&list)[N]) {
    return list[fdp.ConsumeIntegralInRange<size_t>(0, N - 1)];
}

// Appends the code point `cp` in UTF-8.
void putUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += (char)cp;
    } else if (cp < 0x800) {
        out += (char)(0xC0 | (cp >> 6));
        out += (char)(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += (char)(0xE0 | (cp >> 12));
        out += (char)(0x80 | ((cp >> 6) & 0x3F));
        out += (char)(0x80 | (cp & 0x3F));
    } else {
        out += (char)(0xF0 | (cp >> 18));
        out += (char)(0x80 | ((cp >> 12) & 0x3F));
        out += (char)(0x80 | ((cp >> 6) & 0x3F));
        out += (char)(0x80 | (cp & 0x3F));
    }
}

// Fuzzer bytes as text an XML document may hold: control characters other than tab and newline
// become '?', and each byte from 0x80 starts one of a few multi-byte characters (two, three and
// four bytes long), so lengths cut in bytes meet character boundaries and the middles of them.
std::string xmlText(const std::string& raw) {
    static const uint32_t kWide[] = {0xE9, 0x416, 0x20AC, 0x1D11E};
    std::string out;
    for (unsigned char c : raw) {
        if (c >= 0x80)
            putUtf8(out, kWide[c & 3]);
        else if (c < 0x20 && c != '\t' && c != '\n')
            out += '?';
        else
            out += (char)c;
    }
    return out;
}

// A text: mostly from the list, else fuzzer bytes, sometimes repeated to past 255 bytes (the
// longest table name) and beyond.
std::string someText(FuzzedDataProvider& fdp) {
    switch (fdp.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
        case 1:
            return pick(fdp, kTexts);
        case 2:
            return xmlText(fdp.ConsumeRandomLengthString(64));
        default: {
            std::string unit = xmlText(fdp.ConsumeRandomLengthString(8));
            if (unit.empty()) unit = "x";
            std::string out;
            size_t times = fdp.ConsumeIntegralInRange<size_t>(1, 300);
            while (out.size() < 2000 && times--) out += unit;
            return out;
        }
    }
}

// What a page's text usually is, for the values a request sets.
enum Values { AnyText, Tables, Integers, Reals, Bools, States };

const char* const kTableValues[] = {
    "", "prm", "FzPrm", "DAQ_Fz", "Events", "sqlite_x", "x\"; DROP TABLE t; --", "a\tb", "a b"};
const char* const kIntegerValues[] = {"0",
                                      "2",
                                      "4",
                                      "5",
                                      "6",
                                      "-1",
                                      "199",
                                      "65535",
                                      "65536",
                                      "9223372036854775807",
                                      "-9223372036854775808",
                                      "99999999999999999999",
                                      "0x10",
                                      "",
                                      "x"};
const char* const kRealValues[] = {"0",   "1e-3", "0.5", "100",      "1e308", "-1e308", "1e309",
                                   "nan", "inf",  "-0",  "4.9e-324", "",      "x"};
const char* const kBoolValues[] = {"0", "1", "2", "-1", "true", "false", "on", "", "x"};
const char* const kStates[] = {"enable", "disable", "start", "stop", "run", ""};

// Requests that make sense to the station: a node ($c and $p stand for a controller and a
// parameter, the existing c1/p1 or the c2/p2 an earlier request may add), a page of that node,
// the commands the page takes, and what its values are like. Saves are listed more than once:
// a save after the right change is where the database is reached.
struct Op {
    const char* node;
    const char* page;
    const char* cmds;  // comma-separated
    Values values;
};

const Op kOps[] = {
    {".", "/", "info", AnyText},
    {".", "/gen/id", "get", AnyText},
    {".", "/gen/db", "get", AnyText},
    {".", "/mess/view", "get", AnyText},
    {".", "/serv/nodes", "get", AnyText},
    {".", "/serv/save", "set", AnyText},
    {"DAQ", "/", "info", AnyText},
    {"DAQ", "/mod/br", "get", AnyText},
    {"DAQ.Fz", "/", "info", AnyText},
    {"DAQ.Fz", "/help/m_inf/Name", "get", AnyText},
    {"DAQ.Fz", "/cntr/cntr", "get,add,del", AnyText},
    {"DAQ.Fz", "/serv/child", "add,del", AnyText},
    {"DAQ.Fz", "/serv/save", "set", AnyText},
    {"DAQ.Fz.$c", "/", "info", AnyText},
    {"DAQ.Fz.$c", "/cntr/st/status", "get", AnyText},
    {"DAQ.Fz.$c", "/cntr/st/db", "get", AnyText},
    {"DAQ.Fz.$c", "/cntr/st/alarm", "get", AnyText},
    {"DAQ.Fz.$c", "/cntr/st/en_st", "get,set", Bools},
    {"DAQ.Fz.$c", "/cntr/st/run_st", "get,set", Bools},
    {"DAQ.Fz.$c", "/cntr/cfg/PRM_BD", "get,set", Tables},
    {"DAQ.Fz.$c", "/cntr/cfg/MODE", "get,set", Integers},
    {"DAQ.Fz.$c", "/cntr/cfg/PERIOD", "get,set", Reals},
    {"DAQ.Fz.$c", "/cntr/cfg/ENABLE", "get,set", Bools},
    {"DAQ.Fz.$c", "/cntr/cfg/$C", "get,set", AnyText},
    {"DAQ.Fz.$c", "/prm/prm", "get,add,del", AnyText},
    {"DAQ.Fz.$c", "/serv/child", "add,del", AnyText},
    {"DAQ.Fz.$c", "/serv/nodes", "get", AnyText},
    {"DAQ.Fz.$c", "/serv/state", "set", States},
    {"DAQ.Fz.$c", "/serv/save", "set", AnyText},
    {"DAQ.Fz.$c", "/serv/save", "set", AnyText},
    {"DAQ.Fz.$c", "/serv/func", "call", AnyText},
    {"DAQ.Fz.$c.$p", "/", "info", AnyText},
    {"DAQ.Fz.$c.$p", "/prm/st/type", "get", AnyText},
    {"DAQ.Fz.$c.$p", "/prm/st/en", "get,set", Bools},
    {"DAQ.Fz.$c.$p", "/prm/cfg/ADDR", "get,set", Integers},
    {"DAQ.Fz.$c.$p", "/prm/cfg/$P", "get,set", AnyText},
    {"DAQ.Fz.$c.$p", "/val/RW", "get,set", Integers},
    {"DAQ.Fz.$c.$p", "/val/LEVEL", "get,set", Reals},
    {"DAQ.Fz.$c.$p", "/val/FLAG", "get,set", Bools},
    {"DAQ.Fz.$c.$p", "/val/$A", "get,set", AnyText},
    {"DAQ.Fz.$c.$p", "/serv/attr", "get,set", AnyText},
    {"DAQ.Fz.$c.$p", "/serv/state", "set", States},
    {"DAQ.Fz.$c.$p", "/serv/save", "set", AnyText},
    {"DAQ.Fz.$c.$p.$A", "/", "info", AnyText},
    {"DAQ.Fz.$c.$p.$A", "/serv/save", "set", AnyText},
    {"Special.RAZIDArozov", "/", "info", AnyText},
    {"Special.RAZIDArozov", "/ev/list", "get", Integers},
    {"Special.RAZIDArozov", "/serv/func", "call", AnyText},
    {"BD.SQLite.station", "/", "info", AnyText},
    {"BD.SQLite.station", "/db/tbls", "get", AnyText},
};

const char* const kCntrFields[] = {"ID",     "NAME", "DESCR",  "ENABLE", "START",
                                   "PRM_BD", "MODE", "PERIOD", "SCHED"};
const char* const kPrmFields[] = {"SHIFR", "NAME", "DESCR", "EN", "ADDR"};
const char* const kAttrs[] = {"RW", "RO", "FLAG", "LEVEL"};

std::string replaceAll(std::string s, const std::string& what, const std::string& with) {
    for (size_t p = 0; (p = s.find(what, p)) != std::string::npos; p += with.size())
        s.replace(p, what.size(), with);
    return s;
}

// The prefixed form of a node's name path: "DAQ.Fz.c1" is "/sub_DAQ/mod_Fz/cntr_c1".
std::string prefixedPath(const std::string& node) {
    static const char* const kDaq[] = {"sub_", "mod_", "cntr_", "prm_", "a_"};
    static const char* const kOther[] = {"sub_", "mod_", "db_", "", ""};
    bool daq = node.compare(0, 3, "DAQ") == 0;
    std::string out;
    size_t lev = 0;
    for (int off = 0; off < (int)node.size() && lev < 5; lev++)
        out += std::string("/") + (daq ? kDaq : kOther)[lev] + OSCADA::strSepParse(node, 0, '.', &off);
    return out.empty() ? "/" : out;
}

// Fills node, page and the kind of values of a request from the table of operations; returns
// the command.
std::string fromOps(FuzzedDataProvider& fdp, std::string& node, std::string& page, Values& values) {
    const Op& op = kOps[fdp.ConsumeIntegralInRange<size_t>(0, std::size(kOps) - 1)];
    node = replaceAll(op.node, "$c", fdp.ConsumeIntegralInRange<int>(0, 3) ? "c1" : "c2");
    node = replaceAll(node, "$p", fdp.ConsumeIntegralInRange<int>(0, 3) ? "p1" : "p2");
    node = replaceAll(node, "$A", pick(fdp, kAttrs));
    page = replaceAll(op.page, "$C", pick(fdp, kCntrFields));
    page = replaceAll(page, "$P", pick(fdp, kPrmFields));
    page = replaceAll(page, "$A", pick(fdp, kAttrs));
    values = op.values;
    std::vector<std::string> cmds;
    for (int off = 0; off < (int)std::strlen(op.cmds);)
        cmds.push_back(OSCADA::strSepParse(op.cmds, 0, ',', &off));
    return cmds[fdp.ConsumeIntegralInRange<size_t>(0, cmds.size() - 1)];
}

// Fills node and page of a request from independent choices, most of them not matching.
std::string fromLists(FuzzedDataProvider& fdp, std::string& node, std::string& page) {
    node = fdp.ConsumeIntegralInRange<int>(0, 9) ? pick(fdp, kNodes)
                                                 : xmlText(fdp.ConsumeRandomLengthString(24));
    page = pick(fdp, kPages);
    if (fdp.ConsumeIntegralInRange<int>(0, 3) == 0) page += xmlText(fdp.ConsumeRandomLengthString(16));
    return fdp.ConsumeIntegralInRange<int>(0, 15) ? pick(fdp, kCommands) : "save";
}

// The text of a request: usually a value of its kind, else any text.
std::string valueText(FuzzedDataProvider& fdp, Values values) {
    if (values == AnyText || fdp.ConsumeIntegralInRange<int>(0, 3) == 0) return someText(fdp);
    switch (values) {
        case Tables: {
            // Table names at and past the longest one allowed (255 bytes), or any text.
            switch (fdp.ConsumeIntegralInRange<int>(0, 3)) {
                case 0:
                    return std::string(255, 't');
                case 1:
                    return std::string(256, 't');
                default:
                    return pick(fdp, kTableValues);
            }
        }
        case Integers:
            return pick(fdp, kIntegerValues);
        case Reals:
            return pick(fdp, kRealValues);
        case Bools:
            return pick(fdp, kBoolValues);
        case States:
            return pick(fdp, kStates);
        default:
            return someText(fdp);
    }
}

// One well-formed request built from the input.
std::string buildRequest(FuzzedDataProvider& fdp) {
    std::string node, page;
    Values values = AnyText;
    std::string cmd =
        fdp.ConsumeIntegralInRange<int>(0, 3) ? fromOps(fdp, node, page, values) : fromLists(fdp, node, page);
    OSCADA::XMLNode req(cmd);
    if (fdp.ConsumeIntegralInRange<int>(0, 3)) {
        // An empty node attribute is not written (the station then reads the path alone).
        req.setAttr("node", node.empty() ? "." : node);
        req.setAttr("path", page);
    } else {
        std::string enc = replaceAll(page, "/", "%2f");
        req.setAttr("path",
                    (node.empty() || node == "." ? "" : prefixedPath(node)) + (enc.empty() ? "" : "/") + enc);
    }

    std::string user = fdp.ConsumeIntegralInRange<int>(0, 7) ? pick(fdp, kUsers)
                                                             : xmlText(fdp.ConsumeRandomLengthString(12));
    req.setAttr("user", user);

    // Attributes some pages read: child IDs and types, function names, log and list filters.
    if (cmd == "add" || cmd == "del" || fdp.ConsumeIntegralInRange<int>(0, 7) == 0)
        req.setAttr("id", fdp.ConsumeIntegralInRange<int>(0, 4) ? pick(fdp, kIds) : someText(fdp));
    if (cmd == "call" || fdp.ConsumeIntegralInRange<int>(0, 7) == 0)
        req.setAttr("fnc", fdp.ConsumeIntegralInRange<int>(0, 4) ? pick(fdp, kFuncs) : someText(fdp));
    int extras = fdp.ConsumeIntegralInRange<int>(0, 2);
    for (int i = 0; i < extras; i++) {
        switch (fdp.ConsumeIntegralInRange<int>(0, 3)) {
            case 0:
                req.setAttr("type", fdp.ConsumeBool() ? "std" : someText(fdp));
                break;
            case 1:
                req.setAttr("lev", std::to_string(fdp.ConsumeIntegral<int64_t>()));
                break;
            case 2:
                req.setAttr("limit", std::to_string(fdp.ConsumeIntegral<int64_t>()));
                break;
            default:
                req.setAttr(fdp.ConsumeBool() ? "tm" : "cat", someText(fdp));
                break;
        }
    }

    // Arguments of a call, attribute values of a set.
    int children = fdp.ConsumeIntegralInRange<int>(0, 3);
    for (int i = 0; i < children; i++) {
        if (fdp.ConsumeBool()) {
            req.childAdd("arg")->setAttr("tp", pick(fdp, kArgTypes))->setText(someText(fdp));
        } else {
            req.childAdd("a")->setAttr("id", pick(fdp, kIds))->setText(someText(fdp));
        }
    }
    if (fdp.ConsumeIntegralInRange<int>(0, 3)) req.setText(valueText(fdp, values));
    return req.save();
}

void send(hostfuzz::Station& station, const std::vector<std::string>& requests) {
    static const bool trace = std::getenv("HOST_FUZZ_TRACE") != nullptr;
    station.reset();
    for (const std::string& req : requests) {
        std::string rep = OSCADA::processRequest(req);
        if (trace) std::fprintf(stderr, "request: %s\nreply:   %s\n", req.c_str(), rep.c_str());
        if (const char* fault = hostfuzz::replyFault(rep)) {
            std::fprintf(stderr, "%s\nrequest: %s\nreply:   %s\n", fault, req.c_str(), rep.c_str());
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built once and never destroyed: each input starts from reset().
    static hostfuzz::Station* station = new hostfuzz::Station();

    send(*station, hostfuzz::splitRequests(std::string(reinterpret_cast<const char*>(data), size)));

    FuzzedDataProvider fdp(data, size);
    std::vector<std::string> built;
    int n = fdp.ConsumeIntegralInRange<int>(1, 6);
    for (int i = 0; i < n; i++) built.push_back(buildRequest(fdp));
    send(*station, built);
    return 0;
}
