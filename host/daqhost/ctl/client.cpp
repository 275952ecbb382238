/*
 * Runs one control command: the words of the command line become an XML request, the station's
 * socket is asked once, and the reply is printed as text, a table, JSON or raw XML. ctlMain()
 * drives it. build() checks the arguments and picks a Show form, ctlRequest() carries the text,
 * the reply's "rez" attribute decides between done, warning and error, and the Show form then
 * selects the printer. The history command leaves this path early for its own function. Results go
 * to "out", complaints to "err", and the returned number is the exit code.
 */
#include "client.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "history.h"
#include "io.h"
#include "request.h"
#include "oscada/terror.h"
#include "service/config.h"
#include "oscada/xml.h"

using OSCADA::XMLNode;

namespace {

// A mistake in the command line: reported with exit code 2.
struct Usage : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// How a successful reply is shown.
enum class Show { Nothing, Text, Typed, Info, Attrs, Messages, List, Events, EventsJson, Xml, Pairs };

// The limits named in this text are words only. The checks themselves are the intOption() calls
// below (level 0 to 7, events up to 100000), so a changed bound has to be changed in both places.
const char* kHelp =
    "Usage: daqhost ctl [--socket PATH] [--user USER] [--xml] [--typed] COMMAND [ARGS...]\n"
    "\n"
    "Sends one control request to a running station and prints its reply.\n"
    "  --socket PATH  the station's control socket (default: $DAQHOST_SOCKET, else\n"
    "                 station.db.sock in the working folder, else the system station's:\n"
    "                 the socket named by /etc/daqhost/daqhost.conf or the one in /run/daqhost)\n"
    "  --user USER    the user the request runs as (default: root)\n"
    "  --xml          print the reply XML as received instead of the readable form\n"
    "  --typed        print a function's result with its type (int, real, bool, str, none)\n"
    "\n"
    "NODE is a node path with dots: DAQ, DAQ.RTMS, DAQ.RTMS.c1, DAQ.RTMS.c1.ZONE1; \".\" is the\n"
    "station root. PATH is a page path inside the node, such as /cntr/cfg/ADDR.\n"
    "\n"
    "Commands:\n"
    "  info NODE [PAGE]            the node's page outline (fields, commands, access)\n"
    "      daqhost ctl info DAQ.RTMS.c1\n"
    "  get NODE PATH               print one value\n"
    "      daqhost ctl get DAQ.RTMS.c1 /cntr/cfg/ADDR\n"
    "  set NODE PATH VALUE         change one value\n"
    "      daqhost ctl set DAQ.RTMS.c1 /cntr/cfg/ADDR 10.0.0.5:4001\n"
    "  call [--typed] NODE FUNCTION [ARG...]\n"
    "                              call a script function; each ARG is typed by its form:\n"
    "                              5 integer, s:5 string, r:1.0 real, b:false boolean\n"
    "                              (b:true/false, 1/0, yes/no, on/off), i:5 integer; any other\n"
    "                              text is a string (s:r:1 sends the string \"r:1\")\n"
    "      daqhost ctl call DAQ.Bright.lighting getBrightness schedule\n"
    "      daqhost ctl call --typed DAQ.Bright.lighting test\n"
    "  attrs NODE                  a parameter's attributes and their values\n"
    "      daqhost ctl attrs DAQ.RTMS.c1.ZONE1\n"
    "  mqtt                        the link to a traffic centre: state, bdSeq, seq, messages\n"
    "                              sent, backlog of stored values, last error\n"
    "  messages [--level N] [--category PATTERN] [--since SECONDS] [--limit N]\n"
    "                              the station's message log, level N (0..7) and above\n"
    "      daqhost ctl messages --level 3 --since 600\n"
    "  events [--since SECONDS] [--source PATTERN] [--code CODE] [--limit N] [--text-max B]\n"
    "         [--json]             the events journal, oldest first: number, time and the\n"
    "                              seven texts of each event (source, class, code, object,\n"
    "                              three texts); PATTERN takes * and ?; the newest N (default\n"
    "                              1000, at most 100000); each text shown up to B bytes\n"
    "                              (default 1024, 0 whole; a cut one ends in \"... [N bytes]\");\n"
    "                              --json: a JSON array\n"
    "      daqhost ctl events --since 3600 --source 'Dianming/*'\n"
    "  list [NODE]                 the node's children (default: the station root)\n"
    "      daqhost ctl list DAQ.RTMS\n"
    "  add NODE ID [NAME] [--type TYPE]\n"
    "                              add a child: a controller to a module, a parameter to a\n"
    "                              controller\n"
    "      daqhost ctl add DAQ.Bright.lighting evening \"Evening schedule\" --type std\n"
    "  del NODE                    delete a controller or a parameter\n"
    "      daqhost ctl del DAQ.RTMS.c1.ZONE1\n"
    "  enable NODE, disable NODE   enable or disable a controller or a parameter\n"
    "      daqhost ctl enable DAQ.RTMS.c1\n"
    "      daqhost ctl disable DAQ.RTMS.c1.ZONE1\n"
    "  start NODE, stop NODE       start or stop a controller's acquisition\n"
    "      daqhost ctl start DAQ.RTMS.c1\n"
    "      daqhost ctl stop DAQ.RTMS.c1\n"
    "  history NODE.ATTR[,NODE.ATTR...] [--since T] [--until T] [--step SECONDS] [--utc]\n"
    "          [--csv|--json]      archived values (T: ISO 8601 in the station's zone, or with Z\n"
    "                              or an offset; now-2h; @SECONDS); --step: count, mean, min,\n"
    "                              max (texts: last) per step, empty where nothing arrived\n"
    "      daqhost ctl history DAQ.RTMS.c1.ZONE1.VOLUME,DAQ.RTMS.c1.ZONE1.SPEED --since now-1d --step 900 --csv\n"
    "                              archiving of an attribute is switched (and stored) on its page:\n"
    "      daqhost ctl set DAQ.RTMS.c1.ZONE1 /arch/on/VOLUME 0\n"
    "      daqhost ctl set DAQ.RTMS.c1.ZONE1 /arch/age/VOLUME 90      (days kept; 0: a year)\n"
    "  save                        store the changed configuration now\n"
    "      daqhost ctl save\n"
    "  raw XML | raw -             send a request element as it stands (\"-\": read it from\n"
    "                              the standard input) and print the reply XML\n"
    "      daqhost ctl raw '<get node=\"DAQ.RTMS.c1\" path=\"/cntr/cfg/ADDR\" user=\"root\"/>'\n"
    "  help                        this text\n"
    "\n"
    "Exit codes: 0 done (a warning is printed to the error output), 1 the station replied an\n"
    "error, 2 bad usage, 3 the station cannot be reached or its reply is not XML, 4 the reply\n"
    "is larger than ctl takes (64 MiB; nothing is printed: ask for less).\n";

// "." and "" both name the station root, which the request gives as no `node` at all.
// The station root is "." (an empty attribute would be dropped from the request).
std::string nodeOf(const std::string& typed) { return typed.empty() ? std::string(".") : typed; }

// An integer as the operator would write one: optional sign, digits only, fits 64 bits.
bool isInt64(const std::string& s, long long* val = nullptr) {
    size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    // Refuses an empty text (0 == 0) and a lone sign (1 == 1), neither of which has a digit.
    if (i == s.size()) return false;
    // The digits are checked by hand because strtoll skips leading blanks and stops quietly at
    // trailing text: "12ab" would come back as 12.
    for (size_t j = i; j < s.size(); ++j)
        if (s[j] < '0' || s[j] > '9') return false;
    // strtoll reports overflow through errno but does not clear it on success, so an old ERANGE
    // would make a good number look too large.
    errno = 0;
    long long v = std::strtoll(s.c_str(), nullptr, 10);
    if (errno == ERANGE) return false;
    // Written on success only; after a refusal the caller's variable keeps its former value.
    if (val) *val = v;
    return true;
}

// Both bounds are inclusive. "--level 8" with bounds 0 and 7 ends in: --level wants an integer
// from 0 to 7, not "8". The exception is caught around build(), so nothing has been sent by then.
long long intOption(const std::string& opt, const std::string& val, long long min, long long max) {
    long long v = 0;
    if (!isInt64(val, &v) || v < min || v > max)
        throw Usage(opt + " wants an integer from " + std::to_string(min) +
                    (max == INT64_MAX ? std::string(" up") : " to " + std::to_string(max)) + ", not \"" +
                    val + "\"");
    return v;
}

// ---- Typed arguments of `call` ----

// One argument of a script function as it goes on the wire: its type name and its text.
struct CallArg {
    std::string type, text;
};

bool isReal(const std::string& s) {
    // strtod skips leading white space, so " 1.0" has to be refused before the call.
    if (s.empty() || isspace(static_cast<unsigned char>(s[0]))) return false;
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(s.c_str(), &end);
    // The whole text must be used up, which refuses "1.0x". strtod also reads "inf" and "nan" as
    // numbers; isfinite() keeps those from reaching the station.
    return *end == 0 && errno != ERANGE && std::isfinite(v);
}

// "5" an integer; "s:5" a string; "r:1.0" a real; "b:false" a boolean; "i:5" an integer said
// explicitly; any other text a string. `pos` counts the function's arguments from 1.
CallArg callArg(const std::string& a, size_t pos) {
    // Builds the exception and leaves the throw to the caller, so that each use is a visible end
    // of its branch.
    auto bad = [&](const std::string& wants) {
        return Usage("argument " + std::to_string(pos) + " \"" + a + "\": " + wants);
    };
    // Only a letter directly before the colon counts as a prefix. "12:30" has its colon third and
    // skips this block; "1:30" enters it, matches no case and still goes out as a string.
    if (a.size() >= 2 && a[1] == ':') {
        const std::string v = a.substr(2);
        switch (a[0]) {
            case 's':
                return {"str", v};
            case 'i': {
                long long n = 0;
                if (!isInt64(v, &n)) throw bad("i: wants a 64-bit integer, such as i:5");
                // The number is written anew from its value, so "i:+007" is sent as 7.
                return {"int", std::to_string(n)};
            }
            case 'r':
                if (!isReal(v)) throw bad("r: wants a real number, such as r:1.0 or r:-2.5e3");
                // Unlike an integer, a real is sent as typed: "r:1.50" stays "1.50" and is not
                // rounded by a conversion here.
                return {"real", v};
            case 'b': {
                std::string l;
                // The cast matters: tolower() is undefined for a negative char, which a byte of a
                // UTF-8 letter can be.
                for (char c : v) l += static_cast<char>(tolower(static_cast<unsigned char>(c)));
                if (l == "true" || l == "1" || l == "yes" || l == "on") return {"bool", "1"};
                if (l == "false" || l == "0" || l == "no" || l == "off") return {"bool", "0"};
                throw bad("b: wants true or false (also 1/0, yes/no, on/off)");
            }
            default:
                // Leaves the switch only. An unknown prefix such as "x:5" is then treated like any
                // other text below.
                break;
        }
    }
    long long n = 0;
    // A number beyond 64 bits, such as 99999999999999999999, fails isInt64() and goes out as a
    // string. So does a bare 1.5, since a real needs the r: prefix.
    if (isInt64(a, &n)) return {"int", std::to_string(n)};
    return {"str", a};
}

std::string pagePath(const std::string& p) {
    if (p.empty() || p[0] != '/')
        throw Usage("a page path starts with '/' (such as /cntr/cfg/ADDR), not \"" + p + "\"");
    return p;
}

// The parsed command line.
struct Request {
    std::string text;  // what goes on the wire
    // Commands that leave this at Nothing, such as set, add and save, print nothing when they
    // succeed.
    Show show = Show::Nothing;
    std::string node, page;  // info: the node and the part of its page to show
};

// The words after the command. Where a command has options, they are taken out first, so that
// count(), size() and the indexes then see the plain arguments alone. Taking one out shifts the
// later ones down, so an index found before that no longer holds.
class ArgList {
public:
    ArgList(const std::string& cmd, std::vector<std::string> args) : mCmd(cmd), mArgs(std::move(args)) {}
    // Both limits are inclusive; equal limits ask for an exact number, and SIZE_MAX as the maximum
    // leaves the upper end open. "form" is the usage line shown to the operator.
    void count(size_t min, size_t max, const char* form) const {
        if (mArgs.size() < min || mArgs.size() > max)
            throw Usage(std::string(mArgs.size() < min ? "too few" : "too many") + " arguments for " + mCmd +
                        "; it is: " + form);
    }
    size_t size() const { return mArgs.size(); }
    void drop(size_t i) { mArgs.erase(mArgs.begin() + i); }
    // Takes the flag "--name" out of the arguments; false when absent.
    bool takeFlag(const std::string& name) {
        // Removes the first match only. A flag given twice leaves its second copy behind, where
        // the caller's check for leftover arguments finds it.
        for (size_t i = 0; i < mArgs.size(); ++i)
            if (mArgs[i] == name) {
                drop(i);
                return true;
            }
        return false;
    }
    const std::string& operator[](size_t i) const { return mArgs[i]; }
    // Takes "--name VALUE" or "--name=VALUE" out of the arguments; false when absent.
    bool take(const std::string& name, std::string& val) {
        for (size_t i = 0; i < mArgs.size(); ++i) {
            if (mArgs[i] == name) {
                // The next word is taken as the value whatever it looks like: in "--level --since
                // 5" the level becomes "--since", which intOption() then refuses.
                if (i + 1 >= mArgs.size()) throw Usage(name + " needs a value");
                val = mArgs[i + 1];
                mArgs.erase(mArgs.begin() + i, mArgs.begin() + i + 2);
                return true;
            }
            // The compared part includes the "=", so "--limits=5" is not mistaken for "--limit".
            // An empty value as in "--type=" counts as given.
            if (mArgs[i].compare(0, name.size() + 1, name + "=") == 0) {
                val = mArgs[i].substr(name.size() + 1);
                mArgs.erase(mArgs.begin() + i);
                return true;
            }
        }
        return false;
    }

private:
    std::string mCmd;
    std::vector<std::string> mArgs;
};

// The operator's language as the environment names it (LANGUAGE, LC_ALL, LC_MESSAGES, LANG, the
// first one set), so that the station answers in it whatever its own language is; "" for none.
std::string operatorLang() {
    for (const char* v : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* e = getenv(v);
        // A variable set to nothing counts as unset and the search goes on. The first one with a
        // text decides, even when it is C: LC_ALL=C hides LANG=ru_RU.UTF-8.
        if (!e || !*e) continue;
        std::string s = e;
        // LANGUAGE may hold a list by preference; "ru:en" is cut to "ru".
        s = s.substr(0, s.find(':'));
        // C and POSIX ask for nothing: the station answers in its own language.
        std::string l = s.substr(0, s.find_first_of("_.@"));
        return l == "C" || l == "POSIX" ? std::string() : s;
    }
    return "";
}

// Common start of every request that is not raw: which node, which path on it, and as which user.
// The caller adds its own attributes, text or children to the returned element.
XMLNode element(const std::string& name, const std::string& node, const std::string& path,
                const std::string& user) {
    XMLNode n(name);
    n.setAttr("node", nodeOf(node))->setAttr("path", path)->setAttr("user", user);
    // Read from the environment once, on the first request, and kept for the life of the process.
    static const std::string lang = operatorLang();
    if (!lang.empty()) n.setAttr("lang", lang);
    return n;
}

// ---- The events journal ----

// The station's events journal, a special module.
const char* kEventsNode = "Special.RAZIDArozov";

// Takes its options out of the caller's list, which is why the list comes by reference: what is
// left over is for build() to refuse. Options not given add no attribute, so their defaults are
// left to the station.
XMLNode eventsRequest(ArgList& a, const std::string& user) {
    std::string since, src, code, limit;
    bool hasSince = a.take("--since", since), hasSrc = a.take("--source", src),
         hasCode = a.take("--code", code);
    bool hasLimit = a.take("--limit", limit);
    std::string textMax;
    bool hasTextMax = a.take("--text-max", textMax);
    XMLNode n = element("get", kEventsNode, "/ev/list", user);
    // The option is an age in seconds, but the request carries a moment, counted from this
    // machine's clock: at 1700000000, "--since 3600" sends tm=1699996400.
    if (hasSince)
        n.setAttr("tm", std::to_string(static_cast<long long>(time(nullptr)) -
                                       intOption("--since", since, 0, INT32_MAX)));
    if (hasSrc) n.setAttr("src", src);
    if (hasCode) n.setAttr("code", code);
    if (hasLimit) n.setAttr("limit", std::to_string(intOption("--limit", limit, 1, 100000)));
    if (hasTextMax) n.setAttr("textmax", std::to_string(intOption("--text-max", textMax, 0, INT32_MAX)));
    return n;
}

// Turns a command into the request text and the form of its answer. Each branch checks its
// arguments, fills "n" and may set "show"; raw returns early with its own text, and the others
// meet at n.save(). Bad usage is thrown as Usage, so it is found before any connection is opened.
// A new command needs a branch here, a line in kHelp and, for a new form of output, a case in
// ctlMain().
Request build(const std::string& cmd, ArgList a, const std::string& user, bool typed, std::istream& in) {
    Request r;
    XMLNode n;
    if (cmd == "info") {
        a.count(1, 2, "info NODE [PAGE]");
        r.node = nodeOf(a[0]);
        // Kept besides being sent, because printInfo() picks the asked part out of the reply and
        // the error message names it.
        r.page = a.size() > 1 ? pagePath(a[1]) : "/";
        n = element("info", a[0], r.page, user);
        r.show = Show::Info;
    } else if (cmd == "get") {
        a.count(2, 2, "get NODE PATH");
        n = element("get", a[0], pagePath(a[1]), user);
        r.show = Show::Text;
    } else if (cmd == "set") {
        a.count(3, 3, "set NODE PATH VALUE");
        n = element("set", a[0], pagePath(a[1]), user);
        n.setText(a[2]);
    } else if (cmd == "call") {
        // The flag is accepted only right after the command word. Looking for it everywhere would
        // take away a "--typed" meant as an argument of the script function.
        if (a.size() && a[0] == "--typed") {
            typed = true;
            a.drop(0);
        }
        a.count(2, SIZE_MAX, "call [--typed] NODE FUNCTION [ARG...]");
        if (a[1].empty()) throw Usage("call needs a function name");
        n = element("call", a[0], "/serv/func", user);
        n.setAttr("fnc", a[1]);
        for (size_t i = 2; i < a.size(); ++i) {
            // The function's arguments start at index 2, after the node and the function name, so
            // index 2 is reported as argument 1.
            CallArg arg = callArg(a[i], i - 1);
            n.childAdd("arg")->setAttr("tp", arg.type)->setText(arg.text);
        }
        r.show = typed ? Show::Typed : Show::Text;
    } else if (cmd == "attrs") {
        a.count(1, 1, "attrs NODE");
        n = element("get", a[0], "/serv/attr", user);
        r.show = Show::Attrs;
    } else if (cmd == "messages") {
        std::string lev, cat, since, limit;
        bool hasLev = a.take("--level", lev), hasCat = a.take("--category", cat);
        bool hasSince = a.take("--since", since), hasLimit = a.take("--limit", limit);
        // All options are out by now, so what remains is a misspelt option, a repeated one or a
        // stray word.
        if (a.size()) throw Usage("messages takes no argument \"" + a[0] + "\"");
        n = element("get", "", "/mess/view", user);
        if (hasLev) n.setAttr("lev", std::to_string(intOption("--level", lev, 0, 7)));
        if (hasCat) n.setAttr("cat", cat);
        if (hasSince)
            n.setAttr("tm", std::to_string(static_cast<long long>(time(nullptr)) -
                                           intOption("--since", since, 0, INT32_MAX)));
        if (hasLimit) n.setAttr("limit", std::to_string(intOption("--limit", limit, 1, INT32_MAX)));
        r.show = Show::Messages;
    } else if (cmd == "events") {
        n = eventsRequest(a, user);
        // The flag has to be taken before the size check that follows, or "--json" itself would be
        // refused as an argument.
        r.show = a.takeFlag("--json") ? Show::EventsJson : Show::Events;
        if (a.size()) throw Usage("events takes no argument \"" + a[0] + "\"");
    } else if (cmd == "list") {
        a.count(0, 1, "list [NODE]");
        n = element("get", a.size() ? a[0] : "", "/serv/nodes", user);
        r.show = Show::List;
    } else if (cmd == "add") {
        std::string type;
        bool hasType = a.take("--type", type);
        a.count(2, 3, "add NODE ID [NAME] [--type TYPE]");
        if (a[1].empty()) throw Usage("add needs the new child's ID");
        // "--type=" gives an empty text, which could not be told from leaving the option out, so
        // it is refused.
        if (hasType && type.empty()) throw Usage("--type needs a value");
        n = element("add", a[0], "/serv/child", user);
        n.setAttr("id", a[1])->setAttr("type", type);
        if (a.size() > 2) n.setText(a[2]);
    } else if (cmd == "del") {
        a.count(1, 1, "del NODE");
        // Deleting is asked of the parent, with the child's ID as an attribute: DAQ.RTMS.c1
        // becomes node DAQ.RTMS and id c1. A name without a dot, such as DAQ, gets the station
        // root as its parent.
        std::string node = nodeOf(a[0]);
        size_t dot = node.rfind('.');
        std::string parent = dot == std::string::npos ? std::string() : node.substr(0, dot);
        std::string last = dot == std::string::npos ? node : node.substr(dot + 1);
        // "." splits into two empty parts, so the root itself ends here, as does a path with a
        // trailing dot.
        if (last.empty()) throw Usage("del needs a node below the station root, such as DAQ.RTMS.c1");
        n = element("del", parent, "/serv/child", user);
        n.setAttr("id", last);
    } else if (cmd == "enable" || cmd == "disable" || cmd == "start" || cmd == "stop") {
        // The joined text is a temporary, but it lives until count() has returned, so the pointer
        // stays valid for the call.
        a.count(1, 1, (cmd + " NODE").c_str());
        n = element("set", a[0], "/serv/state", user);
        // The command word itself is the state sent, so the four commands share one request.
        n.setText(cmd);
    } else if (cmd == "mqtt") {
        a.count(0, 0, "mqtt");
        n = element("get", "Special.Centre", "/serv/status", user);
        r.show = Show::Pairs;
    } else if (cmd == "save") {
        a.count(0, 0, "save");
        n = element("set", "", "/serv/save", user);
    } else if (cmd == "raw") {
        a.count(1, 1, "raw XML, or raw - to read the request from the standard input");
        // Sent as it stands, so that a malformed request reaches the station too.
        r.text = a[0] == "-"
                     ? std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())
                     : a[0];
        // Also reached when "raw -" reads an empty standard input.
        if (r.text.empty()) throw Usage("raw: the request is empty");
        r.show = Show::Xml;
        return r;
    } else {
        throw Usage("unknown command \"" + cmd + "\"");
    }
    r.text = n.save();
    return r;
}

// ---- Readable forms of replies ----

// The width of a text on a terminal: its UTF-8 characters (Cyrillic labels are two bytes each).
size_t width(const std::string& s) {
    size_t n = 0;
    // Bytes of the form 10xxxxxx continue a character and are not counted: a letter stored as two
    // bytes adds 1.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

std::string pad(const std::string& s, size_t w) {
    size_t have = width(s);
    // A text wider than the column comes back whole; padding never cuts. The difference is taken
    // only when "have" is smaller, since the unsigned subtraction would wrap.
    return have >= w ? s : s + std::string(w - have, ' ');
}

// Prints rows as columns two spaces apart; the last column is not padded.
void printTable(std::ostream& out, const std::vector<std::vector<std::string>>& rows) {
    // Two passes: the widths must be known from all rows before the first line can be written.
    // Rows may differ in length.
    std::vector<size_t> w;
    for (const auto& r : rows)
        for (size_t i = 0; i < r.size(); ++i) {
            // Columns are visited from the left, so at most one width is missing at a time and one
            // push_back is enough.
            if (w.size() <= i) w.push_back(0);
            w[i] = std::max(w[i], width(r[i]));
        }
    for (const auto& r : rows) {
        // Blanks at the end are stripped afterwards, so a row whose last cells are empty leaves no
        // trailing spaces.
        std::string line;
        for (size_t i = 0; i < r.size(); ++i) line += i + 1 < r.size() ? pad(r[i], w[i]) + "  " : r[i];
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out << line << '\n';
    }
}

// A value on one line: line breaks and tabs shown as \n, \t.
std::string oneLine(const std::string& s) {
    // Keeps a value inside its table row. Meant for reading, not for converting back: a backslash
    // in the text is not escaped.
    std::string o;
    for (char c : s) {
        if (c == '\n')
            o += "\\n";
        else if (c == '\r')
            o += "\\r";
        else if (c == '\t')
            o += "\\t";
        else
            o += c;
    }
    return o;
}

// Splits at semicolons and keeps empty items, so positions survive: "a;;b" gives three items and
// an empty text gives one. selectText() relies on this to pair IDs with names by index.
std::vector<std::string> splitList(const std::string& s) {
    std::vector<std::string> v;
    size_t b = 0;
    for (;;) {
        size_t e = s.find(';', b);
        v.push_back(s.substr(b, e == std::string::npos ? std::string::npos : e - b));
        if (e == std::string::npos) break;
        b = e + 1;
    }
    return v;
}

bool isEntry(const std::string& name) {
    // Elements with other names are passed over by infoRows() and findEntry() along with their
    // children, so a new kind of page entry has to be added here to become visible.
    return name == "area" || name == "fld" || name == "comm" || name == "list" || name == "table";
}

std::string accessText(const std::string& acs) {
    if (acs.empty()) return "-";
    char* end = nullptr;
    // Read as octal: "444" is shown as 0444. A text with another character, such as "9", or a
    // value above 07777 is shown as it came. The upper limit also keeps the result at four digits,
    // well inside the buffer.
    long v = std::strtol(acs.c_str(), &end, 8);
    if (*end || v < 0 || v > 07777) return acs;
    char buf[8];
    snprintf(buf, sizeof(buf), "%04lo", v);
    return buf;
}

// Describes the choices of a field, best source first: the list given in the entry itself, then
// the path where a list can be read, then only the fact that it is a selection. A field with none
// of these gives an empty cell.
std::string selectText(const XMLNode& f) {
    std::string kind = f.attr("dest") == "sel_ed" ? "select or type: " : "select: ";
    if (f.attrPresent("sel_list")) {
        std::vector<std::string> names = splitList(f.attr("sel_list"));
        std::vector<std::string> ids;
        if (f.attrPresent("sel_id")) ids = splitList(f.attr("sel_id"));
        std::string o;
        for (size_t i = 0; i < names.size(); ++i) {
            if (i) o += " | ";
            // An ID is shown only where it differs from its name: IDs "0;1" with names "Off;On"
            // give "0=Off | 1=On". The size check covers a list with fewer IDs than names, or
            // none.
            if (i < ids.size() && ids[i] != names[i]) o += ids[i] + "=";
            o += names[i];
        }
        return kind + o;
    }
    if (f.attrPresent("select")) return kind + "list at " + f.attr("select");
    // Without a list to follow, the closing ": " is cut off: "select: " becomes "select".
    if (f.attrPresent("dest")) return kind.substr(0, kind.size() - 2);
    return "";
}

// Adds one row per entry, a parent before its children, and calls itself for each level. "prefix"
// is the path so far and "depth" the indent of two blanks a level, so cfg inside cntr is shown as
// "  /cntr/cfg", still with its full path. Rows are collected and not printed, so that the columns
// line up across all levels.
void infoRows(const XMLNode& node, const std::string& prefix, int depth,
              std::vector<std::vector<std::string>>& rows) {
    for (size_t i = 0; i < node.childSize(); ++i) {
        const XMLNode& c = *node.childGet(i);
        if (!isEntry(c.name())) continue;
        std::string path = prefix + "/" + c.attr("id");
        std::string own = c.attr("own"), grp = c.attr("grp");
        rows.push_back(
            {std::string(2 * depth, ' ') + path, c.name(), c.attr("tp").empty() ? "-" : c.attr("tp"),
             accessText(c.attr("acs")),
             own.empty() && grp.empty() ? "-" : (own.empty() ? "-" : own) + ":" + (grp.empty() ? "-" : grp),
             "\"" + oneLine(c.attr("dscr")) + "\"", selectText(c)});
        infoRows(c, path, depth + 1, rows);
    }
}

// The entry at `page` ("/cntr/cfg") below a page's root element, or nullptr.
const XMLNode* findEntry(const XMLNode& root, const std::string& page) {
    const XMLNode* cur = &root;
    // Starts at 1 to skip the leading slash, which pagePath() has made sure of.
    size_t b = 1;
    while (cur && b <= page.size()) {
        size_t e = page.find('/', b);
        std::string id = page.substr(b, e == std::string::npos ? std::string::npos : e - b);
        // After the last part this points past the end, which stops the loop.
        b = e == std::string::npos ? page.size() + 1 : e + 1;
        // A doubled or trailing slash gives an empty part and is ignored, so "/cntr/cfg/" finds
        // the same entry as "/cntr/cfg".
        if (id.empty()) continue;
        const XMLNode* next = nullptr;
        for (size_t i = 0; i < cur->childSize() && !next; ++i)
            if (isEntry(cur->childGet(i)->name()) && cur->childGet(i)->attr("id") == id)
                next = cur->childGet(i);
        // Becomes null when no child has this ID; the loop then ends and null is returned, even if
        // more parts were to come.
        cur = next;
    }
    return cur;
}

// The page outline, or only the part at `page` (the entry and what lies below it). False when
// the page has no entry there.
bool printInfo(const XMLNode& rep, std::ostream& out, const std::string& page) {
    // The page description is either the reply's own content or one root element inside it.
    const XMLNode* root = &rep;
    bool direct = false;
    for (size_t i = 0; i < rep.childSize(); ++i) direct = direct || isEntry(rep.childGet(i)->name());
    // The first child is taken as the root only when none of the children is a page entry itself.
    if (!direct && rep.childSize()) root = rep.childGet(0);
    std::vector<std::vector<std::string>> rows;
    if (page != "/" && !page.empty()) {
        const XMLNode* at = findEntry(*root, page);
        if (!at) return false;
        // The trailing slash has to go, or the last part of the path, used as the ID below, would
        // be empty.
        std::string path = page.back() == '/' ? page.substr(0, page.size() - 1) : page;
        // infoRows() lists the children of what it is given, not the element itself. The found
        // entry is therefore copied under a temporary parent, so that it gets a row of its own.
        XMLNode one("page");
        *one.childAdd(at->name()) = *at;
        // For /cntr/cfg the ID becomes "cfg" and the prefix "/cntr"; infoRows() joins them again
        // to the full path. Only the copy is changed.
        one.childGet(0)->setAttr("id", path.substr(path.rfind('/') + 1));
        infoRows(one, path.substr(0, path.rfind('/')), 0, rows);
        printTable(out, rows);
        return true;
    }
    if (root != &rep && !root->attr("dscr").empty()) out << root->attr("dscr") << '\n';
    infoRows(*root, "", 0, rows);
    if (rows.empty()) {
        out << "(no page entries)\n";
        return true;
    }
    printTable(out, rows);
    return true;
}

// A value's time (microseconds since the epoch) in local time to the millisecond; "-" for a
// value never set (time 0, or none given).
std::string valueTime(const std::string& us) {
    // An empty or unreadable text gives 0 here and so ends as "-".
    long long t = std::strtoll(us.c_str(), nullptr, 10);
    if (t <= 0) return "-";
    time_t sec = static_cast<time_t>(t / 1000000);
    struct tm lt {};
    char buf[64];
    if (!localtime_r(&sec, &lt) || !strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &lt)) return "(bad time)";
    char ms[8];
    // The rest below a second is cut to milliseconds, not rounded: 1700000000123999 ends in .123.
    snprintf(ms, sizeof(ms), ".%03lld", t % 1000000 / 1000);
    return std::string(buf) + ms;
}

// Goes over the reply twice: first to learn which optional columns are needed, then to build the
// rows. Header and rows must add their cells under the same conditions and in the same order, or
// the values would stand under the wrong headings.
void printAttrs(const XMLNode& rep, std::ostream& out) {
    // The unit and quality columns appear when the station gives them (one that predates them
    // does not): a unit beside the value, the quality (good, stale, bad) after it.
    bool units = false, quality = false;
    for (size_t i = 0; i < rep.childSize(); ++i) {
        const XMLNode& a = *rep.childGet(i);
        if (a.name() != "a") continue;
        // One attribute with a unit is enough to open the column; the others then have an empty
        // cell in it.
        units |= !a.attr("unit").empty();
        quality |= !a.attr("quality").empty();
    }
    std::vector<std::string> head{"ID", "VALUE"};
    if (units) head.push_back("UNIT");
    if (quality) head.push_back("QUALITY");
    head.insert(head.end(), {"TYPE", "TIME", "DESCRIPTION"});
    std::vector<std::vector<std::string>> rows{head};
    for (size_t i = 0; i < rep.childSize(); ++i) {
        const XMLNode& a = *rep.childGet(i);
        if (a.name() != "a") continue;
        std::vector<std::string> row{a.attr("id"), oneLine(a.text())};
        if (units) row.push_back(oneLine(a.attr("unit")));
        if (quality) row.push_back(a.attr("quality"));
        row.insert(row.end(), {a.attr("tp"), valueTime(a.attr("tm")), oneLine(a.attr("nm"))});
        rows.push_back(row);
    }
    printTable(out, rows);
}

void printMessages(const XMLNode& rep, std::ostream& out) {
    for (size_t i = 0; i < rep.childSize(); ++i) {
        const XMLNode& m = *rep.childGet(i);
        if (m.name() != "el") continue;
        // The time comes in two parts: whole seconds in "tm" and the microseconds within that
        // second in "utm".
        long long tm = std::strtoll(m.attr("tm").c_str(), nullptr, 10);
        long long us = std::strtoll(m.attr("utm").c_str(), nullptr, 10);
        time_t t = static_cast<time_t>(tm);
        struct tm lt {};
        // Preset, so that a time localtime_r() cannot convert still prints something.
        char buf[64] = "(bad time)";
        if (localtime_r(&t, &lt)) strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &lt);
        char ms[8];
        // A fraction outside one second is shown as .000; this also keeps the number at three
        // digits and within the buffer.
        snprintf(ms, sizeof(ms), ".%03lld", (us >= 0 && us < 1000000) ? us / 1000 : 0LL);
        // The message text is written as it is, line breaks included, since no columns have to
        // line up here.
        out << buf << ms << " [" << m.attr("lev") << "] " << m.attr("cat") << ": " << m.text() << '\n';
    }
}

void printList(const XMLNode& rep, std::ostream& out) {
    std::vector<std::vector<std::string>> rows;
    for (size_t i = 0; i < rep.childSize(); ++i) {
        const XMLNode& e = *rep.childGet(i);
        if (e.name() != "el") continue;
        // Its kind, ID, name and (controllers, parameters) state.
        rows.push_back({e.attr("grp"), e.attr("id"), oneLine(e.attr("dscr")), e.attr("state")});
    }
    printTable(out, rows);
}

// A function's result with its type: "int -2", "str volume", "real 1.5", "bool 1", "none".
void printTyped(const XMLNode& rep, std::ostream& out) {
    // A reply that names no type is shown as a string.
    std::string tp = rep.attr("tp").empty() ? std::string("str") : rep.attr("tp");
    if (tp == "none")
        out << "none\n";
    else
        out << tp << ' ' << oneLine(rep.text()) << '\n';
}

// The names of an event's attributes in the reply, and of its members in JSON.
const char* const kEvAttrs[] = {"id", "tm", "src", "class", "code", "obj", "t5", "t6", "t7"};
// Runs in step with kEvAttrs: one index reads both lists. The printers also count on the order,
// with number and time first and the seven texts at 2 to 8, so an entry moved or added has to be
// followed in both lists and in the loops.
const char* const kEvJson[] = {"id", "time", "source", "class", "code", "object", "text5", "text6", "text7"};

std::string localTime(long long tm) {
    time_t t = static_cast<time_t>(tm);
    struct tm lt {};
    char buf[64] = "(bad time)";
    if (localtime_r(&t, &lt)) strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &lt);
    return buf;
}

// One event a line, oldest first: number, local time, then the seven texts ("-" for an empty one).
void printEvents(const XMLNode& rep, std::ostream& out) {
    std::vector<std::vector<std::string>> rows{
        {"NUMBER", "TIME", "SOURCE", "CLASS", "CODE", "OBJECT", "TEXT5", "TEXT6", "TEXT7"}};
    for (size_t i = 0; i < rep.childSize(); ++i) {
        const XMLNode& e = *rep.childGet(i);
        if (e.name() != "ev") continue;
        std::vector<std::string> row{e.attr("id"),
                                     localTime(std::strtoll(e.attr("tm").c_str(), nullptr, 10))};
        // 0 and 1, the number and the time, are already in the row; 2 to 8 are the seven texts.
        for (size_t k = 2; k < 9; ++k)
            row.push_back(e.attr(kEvAttrs[k]).empty() ? "-" : oneLine(e.attr(kEvAttrs[k])));
        rows.push_back(row);
    }
    // The header is always there, so one row means that the reply held no event.
    if (rows.size() == 1) {
        out << "(no events)\n";
        return;
    }
    printTable(out, rows);
}

std::string jsonString(const std::string& s) {
    std::string o = "\"";
    // The bytes are taken as unsigned on purpose: where char is signed, UTF-8 bytes would be
    // negative, pass the test for c < 0x20 and be escaped as control characters.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            o += '\\';
            o += static_cast<char>(c);
        } else if (c == '\n')
            o += "\\n";
        else if (c == '\r')
            o += "\\r";
        else if (c == '\t')
            o += "\\t";
        else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\u%04x", c);
            o += buf;
        } else
            o += static_cast<char>(c);  // UTF-8 passes as it is
    }
    return o + "\"";
}

// A JSON array of events, oldest first; number and time (seconds since 1970) as numbers.
void printEventsJson(const XMLNode& rep, std::ostream& out) {
    out << "[";
    bool first = true;
    for (size_t i = 0; i < rep.childSize(); ++i) {
        const XMLNode& e = *rep.childGet(i);
        if (e.name() != "ev") continue;
        // The comma goes before each event except the first, because it is not known here whether
        // another "ev" element follows.
        out << (first ? "\n  {" : ",\n  {");
        first = false;
        for (size_t k = 0; k < 9; ++k) {
            out << (k ? ", " : "") << "\"" << kEvJson[k] << "\": ";
            // The first two members are written as bare numbers; a text that is not a number
            // becomes 0, which keeps the JSON valid.
            if (k < 2)
                out << std::strtoll(e.attr(kEvAttrs[k]).c_str(), nullptr, 10);
            else
                out << jsonString(e.attr(kEvAttrs[k]));
        }
        out << "}";
    }
    // With no event printed "first" is still true and the output is just [].
    out << (first ? "]\n" : "\n]\n");
}

// Prints "waiting for the station: N s" on standard error, once a second after the first, while
// it lives; the line is cleared at the end. Does nothing unless `on`.
class WaitLine {
public:
    explicit WaitLine(bool on) {
        // Without a thread the object stays idle, and joinable() in the destructor tells the two
        // cases apart.
        if (on) th = std::thread([this] { run(); });
    }
    ~WaitLine() {
        if (!th.joinable()) return;
        {
            // Set under the mutex so that the thread cannot miss it between testing "done" and
            // going to sleep. The block ends the lock before the join; holding it there would keep
            // run() from waking, and both would wait forever.
            std::lock_guard<std::mutex> g(m);
            done = true;
        }
        cv.notify_all();
        // The thread uses the members of this object, so it must have ended before they are
        // destroyed.
        th.join();
    }

private:
    void run() {
        std::unique_lock<std::mutex> lk(m);
        bool shown = false;
        // wait_for() gives the value of "done": false after a full second, which prints the count,
        // and true as soon as the destructor asks, so a quick reply is not held up for the rest of
        // the second.
        for (int sec = 1; !cv.wait_for(lk, std::chrono::seconds(1), [this] { return done; }); sec++) {
            std::fprintf(stderr, "\rwaiting for the station: %d s ", sec);
            std::fflush(stderr);
            shown = true;
        }
        // Overwrites the line with 40 blanks, more than the longest text above needs. If nothing
        // was shown, nothing is written, so a fast command leaves the terminal untouched.
        if (shown) std::fprintf(stderr, "\r%40s\r", "");
    }
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread th;
};

// The socket when none is given: the station of the working folder (the one `make run` starts),
// else the system station's (the package's service), named on `err` so that the operator knows
// which station answers.
std::string defaultSocket(std::ostream& err) {
    const std::string local = "station.db.sock";
    struct stat st;
    // lstat() looks at the name itself, so a symbolic link counts even when its target is gone.
    if (lstat(local.c_str(), &st) == 0) return local;
    std::string from;
    std::string sys = daqsvc::systemSocket(daqsvc::kSystemConfig, daqsvc::kSystemRunDir, from);
    // With no station found at all, the local name is still returned, so that the failure to
    // connect names a definite path.
    if (sys.empty()) return local;
    err << "daqhost ctl: using the system station's socket " << sys << " (from " << from << ")\n";
    return sys;
}

// Returns the exit code as well, so a caller can print and leave in one statement.
int usageError(std::ostream& err, const std::string& what) {
    err << "daqhost ctl: " << what << "\nRun \"daqhost ctl help\" for the commands and examples.\n";
    return 2;
}

}  // namespace

int ctlMain(int argc, char** argv, std::ostream& out, std::ostream& err) {
    // The other overload takes the input as a parameter; "raw -" is what reads from it.
    return ctlMain(argc, argv, std::cin, out, err);
}

int ctlMain(int argc, char** argv, std::istream& in, std::ostream& out, std::ostream& err) {
    std::string socketPath, user = "root";
    // Read before the options, so that --socket overrides it. A variable set to an empty text
    // counts as not set.
    if (const char* env = getenv("DAQHOST_SOCKET"); env && *env) socketPath = env;
    bool xmlOut = false, typed = false;

    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        // The first word without "--" is the command. Options after it belong to the command and
        // are left to build() or ctlHistory().
        if (a.compare(0, 2, "--") != 0) break;
        std::string name = a, val;
        bool inlineVal = false;
        // Split at the first "=" only, so "--socket=/tmp/a=b" keeps "/tmp/a=b" as its value.
        if (size_t eq = a.find('='); eq != std::string::npos) {
            name = a.substr(0, eq);
            val = a.substr(eq + 1);
            inlineVal = true;
        }
        if (name == "--xml" && !inlineVal) {
            xmlOut = true;
        } else if (name == "--typed" && !inlineVal) {
            typed = true;
        } else if (name == "--help" && !inlineVal) {
            out << kHelp;
            return 0;
        } else if (name == "--socket" || name == "--user") {
            if (!inlineVal) {
                if (i + 1 >= argc) return usageError(err, name + " needs a value");
                val = argv[++i];
            }
            // An empty socket path would later count as not given and silently lead to
            // defaultSocket().
            if (val.empty()) return usageError(err, name + " needs a non-empty value");
            (name == "--socket" ? socketPath : user) = val;
        } else {
            return usageError(err, "unknown option \"" + a + "\"");
        }
    }
    // No command at all: the same text as for help, but with code 2, so that a script notices.
    if (i >= argc) {
        out << kHelp;
        return 2;
    }
    const std::string cmd = argv[i];
    if (cmd == "help") {
        out << kHelp;
        return 0;
    }
    // Looked up only after help has been dealt with, since the search may print a line about the
    // system station's socket.
    if (socketPath.empty()) socketPath = defaultSocket(err);
    // The shifted arguments make the word "history" its argv[0]. This command builds its own
    // requests, so --xml and --typed are not passed on.
    if (cmd == "history") return ctlHistory(argc - i, argv + i, socketPath, user, out, err);

    Request req;
    try {
        req = build(cmd, ArgList(cmd, std::vector<std::string>(argv + i + 1, argv + argc)), user, typed, in);
    } catch (const Usage& e) {
        return usageError(err, e.what());
    }

    std::string replyText;
    try {
        // A request that takes a while (loading a sensor's configuration can take 15 s) shows
        // on a terminal that it is waiting, with the seconds elapsed, instead of a silent pause.
        WaitLine wait(&err == &std::cerr && isatty(STDERR_FILENO));
        // "wait" lives only in this block. On success and on an exception alike it is destroyed,
        // and the waiting line cleared, before anything else is printed.
        replyText = ctlRequest(socketPath, req.text);
    } catch (const ReplyTooLarge& e) {
        // This handler stands before the general one, so that a reply over the size limit ends
        // with code 4 and its own advice.
        err << "daqhost ctl: " << e.what() << "; nothing is printed: ask for less (such as --limit or --since)\n";
        return 4;
    } catch (const std::exception& e) {
        err << "daqhost ctl: " << e.what() << '\n';
        return 3;
    }
    // Printed before parsing, so the operator sees what came even when it is not XML. The run goes
    // on below, because the exit code still depends on the reply's content.
    if (xmlOut || req.show == Show::Xml) {
        out << replyText;
        if (replyText.back() != '\n') out << '\n';
    }
    XMLNode rep;
    try {
        // The station's own reply (a long list, a request echoed with its attributes) is no hostile
        // input: no bounds on its elements.
        rep.load(replyText, 0, 0);
    } catch (const std::exception& e) {
        err << "daqhost ctl: the reply of the station at " << socketPath << " is not XML: " << e.what()
            << '\n';
        return 3;
    }

    long long rez = 0;
    // A reply without "rez" counts as done. One that is there but is not an integer counts as an
    // error, not as success.
    if (rep.attrPresent("rez") && !isInt64(rep.attr("rez"), &rez)) rez = 2;
    if (rez >= 2 || rez < 0) {
        // For mqtt, the only command shown as Pairs, a missing node means that the link was not
        // set up, which deserves a plainer message. The test is on the station's wording; a reply
        // worded otherwise gets the general report below.
        if (req.show == Show::Pairs && rep.text().find("is not present") != std::string::npos) {
            err << "error: the station runs without a link to a centre (it was started without --mqtt URL)\n";
            return 1;
        }
        err << "error: "
            << (rep.text().empty() ? std::string("the station reported an error without a message")
                                   : rep.text());
        if (!rep.attr("mcat").empty()) err << " (" << rep.attr("mcat") << ")";
        err << '\n';
        return 1;
    }
    // 1 means done with a remark. It goes to the error output and the result is still printed, so
    // a pipe reading the result does not get the warning mixed in.
    if (rez == 1) err << "warning: " << rep.text() << '\n';
    if ((req.show == Show::Events || req.show == Show::EventsJson) && rep.attrPresent("cut"))
        err << "warning: the " << rep.attr("cut")
            << " oldest of the events asked for are left out: their texts would make the reply too large; "
               "ask for fewer (--limit, --since) or shorter texts (--text-max)\n";
    // The reply is already out. Returning only now lets an error in it still end with code 1.
    if (xmlOut || req.show == Show::Xml) return 0;

    switch (req.show) {
        case Show::Text:
            // A function without a result has nothing to show.
            if (rep.attr("tp") != "none") out << rep.text() << '\n';
            break;
        case Show::Typed:
            printTyped(rep, out);
            break;
        case Show::Info:
            if (!printInfo(rep, out, req.page)) {
                // The station answered without an error, but its outline holds no such entry, so
                // the failure is found and reported on this side.
                err << "error: the page of " << req.node << " has no entry " << req.page
                    << "; \"daqhost ctl info " << req.node << "\" lists its entries\n";
                return 1;
            }
            break;
        case Show::Attrs:
            printAttrs(rep, out);
            break;
        case Show::Messages:
            printMessages(rep, out);
            break;
        case Show::List:
            printList(rep, out);
            break;
        case Show::Events:
            printEvents(rep, out);
            break;
        case Show::EventsJson:
            printEventsJson(rep, out);
            break;
        case Show::Pairs: {
            std::vector<std::vector<std::string>> rows;
            for (size_t i = 0; i < rep.childSize(); i++)
                rows.push_back({rep.childGet(i)->attr("id") + ":", oneLine(rep.childGet(i)->text())});
            // Same columns as the other tables: the name with a colon, then the value, in the
            // order of the reply.
            printTable(out, rows);
            break;
        }
        default:
            // Commands with Show::Nothing come here: success is silent and is told by the exit
            // code alone.
            break;
    }
    return 0;
}
