// `daqhost ctl`: the requests its commands build, how it prints replies, and its exit codes,
// against a stub station that records requests and answers with canned replies.
#include "ctl/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ctl/server.h"
#include "oscada/xml.h"

namespace {

namespace fs = std::filesystem;
using OSCADA::XMLNode;
using Attrs = std::map<std::string, std::string>;

// Flattens the attributes into a map so that one EXPECT_EQ compares the whole set: a missing,
// extra or changed attribute fails, while their order in the request does not matter.
Attrs attrsOf(const XMLNode& n) {
    std::vector<std::string> names;
    n.attrList(names);
    Attrs a;
    for (const auto& k : names) a[k] = n.attr(k);
    return a;
}

// The member order matters: ctl() fills this by position as {code, out, err}.
struct CtlRun {
    int code;
    std::string out, err;
};

// Each test gets its own stub station on a socket in a fresh temporary directory. The station's
// handler and the test body share requests and reply, so both sides take mu before touching them.
class CtlClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the X's, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/ctlcli.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        sock = dir + "/station.db.sock";
        // The request is stored as raw text before any parsing, so tests can also compare
        // malformed input byte for byte. The reply does not depend on the request.
        server = std::make_unique<CtlServer>(sock, [this](const std::string& req) {
            std::lock_guard<std::mutex> lk(mu);
            requests.push_back(req);
            return reply;
        });
        server->start();
    }
    void TearDown() override {
        // The server goes first: its socket lies in the directory removed next, and its handler
        // uses members of this fixture.
        server.reset();
        fs::remove_all(dir);
    }

    // The reply stays in force for all later requests of the test until it is replaced, so one
    // call can serve a whole loop of commands.
    void setReply(const std::string& r) {
        std::lock_guard<std::mutex> lk(mu);
        reply = r;
    }
    // Runs `daqhost ctl --socket SOCK ARGS...`.
    CtlRun ctl(std::vector<std::string> args, const std::string& input = "") {
        // "ctl" takes the argv[0] place and --socket comes before the test's own words, so options
        // such as --user in a test still stand ahead of the command name.
        args.insert(args.begin(), {"ctl", "--socket", sock});
        std::vector<char*> argv;
        // The pointers refer to the strings inside args, which is a private copy and must not grow
        // or shrink after this point. Unlike the argv of main there is no closing null pointer, so
        // the count is the only bound.
        for (auto& a : args) argv.push_back(a.data());
        std::istringstream in(input);
        std::ostringstream out, err;
        int code = ctlMain(static_cast<int>(argv.size()), argv.data(), in, out, err);
        return {code, out.str(), err.str()};
    }
    // The only request the station got, parsed.
    XMLNode onlyRequest() {
        std::lock_guard<std::mutex> lk(mu);
        XMLNode n;
        // A non-fatal check, because ASSERT_* cannot be used in a function that returns a value.
        // With no request logged the caller gets an empty node, and its own checks fail in turn.
        EXPECT_EQ(requests.size(), 1u);
        if (!requests.empty()) n.load(requests.back());
        // Emptying the log lets a test call this again after its next command, and makes a later
        // requestCount() count from zero.
        requests.clear();
        return n;
    }
    // Leaves the log as it is, unlike onlyRequest().
    size_t requestCount() {
        std::lock_guard<std::mutex> lk(mu);
        return requests.size();
    }

    std::string dir, sock;
    // Declared before mu, requests and reply, so implicit destruction would end it after them. The
    // reset in TearDown is what ends it while they still exist.
    std::unique_ptr<CtlServer> server;
    std::mutex mu;
    std::vector<std::string> requests;
    // A plain success. It also answers commands that send something other than "get", so a test
    // that only looks at the request need not set a reply.
    std::string reply = "<get rez=\"0\"/>";
};

TEST_F(CtlClientTest, CommandsBuildTheirRequests) {
    struct Case {
        std::vector<std::string> argv;
        std::string name;
        Attrs attrs;
        std::string text;
    };
    // A page with the entry the info case below asks for.
    setReply("<info rez=\"0\"><oscada_node><area id=\"cntr\"><area id=\"cfg\"/></area></oscada_node></info>");
    // Without --user the requests carry user "root". del splits its address at the last dot:
    // "DAQ.RTMS.c1.ZONE1" becomes node "DAQ.RTMS.c1" with id "ZONE1", and "DAQ", having no dot,
    // becomes id "DAQ" under node ".". enable and stop share one path and differ only in the text
    // they send.
    const std::vector<Case> cases = {
        {{"info", "DAQ.RTMS.c1"}, "info", {{"node", "DAQ.RTMS.c1"}, {"path", "/"}, {"user", "root"}}, ""},
        {{"info", ".", "/cntr/cfg"}, "info", {{"node", "."}, {"path", "/cntr/cfg"}, {"user", "root"}}, ""},
        {{"--user", "op", "get", "DAQ.RTMS.c1", "/cntr/cfg/ADDR"},
         "get",
         {{"node", "DAQ.RTMS.c1"}, {"path", "/cntr/cfg/ADDR"}, {"user", "op"}},
         ""},
        {{"set", "DAQ.RTMS.c1", "/cntr/cfg/NAME", "Gate <3> & \"east\""},
         "set",
         {{"node", "DAQ.RTMS.c1"}, {"path", "/cntr/cfg/NAME"}, {"user", "root"}},
         "Gate <3> & \"east\""},
        {{"attrs", "DAQ.RTMS.c1.ZONE1"},
         "get",
         {{"node", "DAQ.RTMS.c1.ZONE1"}, {"path", "/serv/attr"}, {"user", "root"}},
         ""},
        {{"messages", "--level", "3", "--category=/DAQ/*", "--limit", "50"},
         "get",
         {{"node", "."}, {"path", "/mess/view"}, {"lev", "3"}, {"cat", "/DAQ/*"}, {"limit", "50"}, {"user", "root"}},
         ""},
        {{"list"}, "get", {{"node", "."}, {"path", "/serv/nodes"}, {"user", "root"}}, ""},
        {{"list", "DAQ.RTMS"}, "get", {{"node", "DAQ.RTMS"}, {"path", "/serv/nodes"}, {"user", "root"}}, ""},
        {{"add", "DAQ.RTMS", "c1", "Crossing 1"},
         "add",
         {{"node", "DAQ.RTMS"}, {"path", "/serv/child"}, {"id", "c1"}, {"user", "root"}},
         "Crossing 1"},
        {{"add", "DAQ.RTMS.c1", "--type", "zone", "ZONE1"},
         "add",
         {{"node", "DAQ.RTMS.c1"},
          {"path", "/serv/child"},
          {"id", "ZONE1"},
          {"type", "zone"},
          {"user", "root"}},
         ""},
        {{"del", "DAQ.RTMS.c1.ZONE1"},
         "del",
         {{"node", "DAQ.RTMS.c1"}, {"path", "/serv/child"}, {"id", "ZONE1"}, {"user", "root"}},
         ""},
        {{"del", "DAQ"}, "del", {{"node", "."}, {"path", "/serv/child"}, {"id", "DAQ"}, {"user", "root"}}, ""},
        {{"enable", "DAQ.RTMS.c1"},
         "set",
         {{"node", "DAQ.RTMS.c1"}, {"path", "/serv/state"}, {"user", "root"}},
         "enable"},
        {{"stop", "DAQ.RTMS.c1.ZONE1"},
         "set",
         {{"node", "DAQ.RTMS.c1.ZONE1"}, {"path", "/serv/state"}, {"user", "root"}},
         "stop"},
        {{"save"}, "set", {{"node", "."}, {"path", "/serv/save"}, {"user", "root"}}, ""},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.argv) line += a + " ";
        SCOPED_TRACE(line);
        CtlRun r = ctl(c.argv);
        EXPECT_EQ(r.code, 0) << r.err;
        // This also clears the log, without which the second case would already find two requests.
        XMLNode req = onlyRequest();
        EXPECT_EQ(req.name(), c.name);
        EXPECT_EQ(attrsOf(req), c.attrs);
        // The text is compared after parsing, so the set case with <, & and quotes checks that the
        // client escapes what it sends.
        EXPECT_EQ(req.text(), c.text);
        // These commands put everything into attributes and text; child elements are for the
        // arguments of call.
        EXPECT_EQ(req.childSize(), 0u);
    }
}

TEST_F(CtlClientTest, CallArgumentsAreTypedIntOrStr) {
    // An argument becomes an int only if all of it is a decimal number that fits 64 bits, and it
    // is then sent in canonical form: "+7" and "007" both give "7". One past the upper limit,
    // 9223372036854775808, falls back to str with its text untouched, as do a leading space, hex,
    // a lone "-" and the empty string.
    const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> args = {
        {"5", {"int", "5"}},
        {"-5", {"int", "-5"}},
        {"+7", {"int", "7"}},
        {"007", {"int", "7"}},
        {"9223372036854775807", {"int", "9223372036854775807"}},
        {"-9223372036854775808", {"int", "-9223372036854775808"}},
        {"9223372036854775808", {"str", "9223372036854775808"}},
        {"99999999999999999999", {"str", "99999999999999999999"}},
        {"12a", {"str", "12a"}},
        {"1.5", {"str", "1.5"}},
        {" 5", {"str", " 5"}},
        {"0x10", {"str", "0x10"}},
        {"-", {"str", "-"}},
        {"", {"str", ""}},
    };
    std::vector<std::string> argv = {"call", "DAQ.RTMS.c1", "setZones"};
    // "-5" and "-" go in as they are: after the function name a leading dash must not make the
    // client look for an option.
    for (const auto& a : args) argv.push_back(a.first);
    setReply("<call rez=\"0\" tp=\"bool\">1</call>");
    CtlRun r = ctl(argv);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "1\n");

    XMLNode req = onlyRequest();
    EXPECT_EQ(req.name(), "call");
    EXPECT_EQ(
        attrsOf(req),
        (Attrs{{"node", "DAQ.RTMS.c1"}, {"path", "/serv/func"}, {"fnc", "setZones"}, {"user", "root"}}));
    // Fatal, because the loop below indexes the children by the position of their argument.
    ASSERT_EQ(req.childSize(), args.size());
    for (size_t i = 0; i < args.size(); ++i) {
        SCOPED_TRACE("argument \"" + args[i].first + "\"");
        EXPECT_EQ(req.childGet(i)->name(), "arg");
        EXPECT_EQ(req.childGet(i)->attr("tp"), args[i].second.first);
        EXPECT_EQ(req.childGet(i)->text(), args[i].second.second);
    }
}

TEST_F(CtlClientTest, CallArgumentsCarryTheTypeTheirPrefixSays) {
    // Only the first prefix is taken off, so "s:r:1" is the string "r:1", and "s:5" forces a
    // string where a bare 5 would be an int. Reals keep the text as typed ("1.0" stays "1.0"),
    // while booleans are reduced to 0 or 1 whatever their spelling or case. An unknown prefix such
    // as "x:" is part of a plain string.
    const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> args = {
        {"s:5", {"str", "5"}},
        {"s:", {"str", ""}},
        {"s:r:1", {"str", "r:1"}},
        {"r:1.0", {"real", "1.0"}},
        {"r:-2.5e3", {"real", "-2.5e3"}},
        {"r:7", {"real", "7"}},
        {"b:false", {"bool", "0"}},
        {"b:TRUE", {"bool", "1"}},
        {"b:0", {"bool", "0"}},
        {"b:yes", {"bool", "1"}},
        {"i:-12", {"int", "-12"}},
        {"x:5", {"str", "x:5"}},
        {"volume", {"str", "volume"}},
        {"0", {"int", "0"}},
    };
    std::vector<std::string> argv = {"call", "DAQ.Dianming.s1", "setValueAll"};
    for (const auto& a : args) argv.push_back(a.first);
    CtlRun r = ctl(argv);
    EXPECT_EQ(r.code, 0) << r.err;
    XMLNode req = onlyRequest();
    ASSERT_EQ(req.childSize(), args.size());
    for (size_t i = 0; i < args.size(); ++i) {
        SCOPED_TRACE("argument \"" + args[i].first + "\"");
        EXPECT_EQ(req.childGet(i)->attr("tp"), args[i].second.first);
        EXPECT_EQ(req.childGet(i)->text(), args[i].second.second);
    }

    // A prefix whose text is not of its type is a usage error, and nothing is sent.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"r:abc", "argument 1 \"r:abc\": r: wants a real number"},
        {"r:", "r: wants a real number"},
        {"r:1e999", "r: wants a real number"},
        {"r:nan", "r: wants a real number"},
        {"b:maybe", "argument 1 \"b:maybe\": b: wants true or false"},
        {"i:1.5", "i: wants a 64-bit integer"},
    };
    // An explicit prefix has no fallback to str: a bare 1.5 is sent as a string, but "i:1.5" is
    // refused. "r:1e999" looks like a number yet overflows a double, and is refused like "r:nan".
    for (const auto& b : bad) {
        r = ctl({"call", "DAQ.Dianming.s1", "f", b.first});
        EXPECT_EQ(r.code, 2) << b.first;
        // rfind with position 0 can only match at the start, so this is a "starts with" test. The
        // message names the argument by its number after the function name, counted from 1.
        EXPECT_EQ(r.err.rfind("daqhost ctl: argument 1 \"" + b.first + "\": ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(b.second), std::string::npos) << r.err;
    }
    // onlyRequest() above emptied the log, so zero here covers all the refused calls.
    EXPECT_EQ(requestCount(), 0u);
}

TEST_F(CtlClientTest, TypedPrintsTheResultWithItsType) {
    // The type comes first, then one space and the value. A result of type none has no value, and
    // its line ends right after the type with no trailing space.
    const std::vector<std::pair<std::string, std::string>> replies = {
        {"<call rez=\"0\" tp=\"int\">-2</call>", "int -2\n"},
        {"<call rez=\"0\" tp=\"real\">1.5</call>", "real 1.5\n"},
        {"<call rez=\"0\" tp=\"str\">5</call>", "str 5\n"},
        {"<call rez=\"0\" tp=\"bool\">1</call>", "bool 1\n"},
        {"<call rez=\"0\" tp=\"none\"/>", "none\n"},
    };
    for (const auto& rp : replies) {
        setReply(rp.first);
        // --typed is accepted on either side of the command name, with the same output.
        EXPECT_EQ(ctl({"call", "--typed", "DAQ.RTMS.c1", "f"}).out, rp.second) << rp.first;
        EXPECT_EQ(ctl({"--typed", "call", "DAQ.RTMS.c1", "f"}).out, rp.second) << rp.first;
    }
    // Without --typed only the value.
    setReply("<call rez=\"0\" tp=\"int\">-2</call>");
    EXPECT_EQ(ctl({"call", "DAQ.RTMS.c1", "f"}).out, "-2\n");
    // The lock is held to the end of the test, so no ctl() call may follow: the handler needs mu
    // to answer it. By now eleven requests are logged, two for each of five replies and one more,
    // which rules out onlyRequest(). The first one shows that --typed did not turn into an
    // argument.
    std::lock_guard<std::mutex> lk(mu);
    XMLNode req;
    req.load(requests.front());
    EXPECT_EQ(req.attr("fnc"), "f");
    EXPECT_EQ(req.childSize(), 0u);
}

TEST_F(CtlClientTest, EventsListsTheJournalReadableAndAsJson) {
    setReply(
        "<get rez=\"0\">"
        "<ev id=\"7\" tm=\"1700000000\" src=\"Dianming/s1\" class=\"I\" code=\"mod_start\" obj=\"\" t5=\"\" "
        "t6=\"\" t7=\"\"/>"
        "<ev id=\"8\" tm=\"1700000061\" src=\"Dianming/s1\" class=\"I\" code=\"setval\" obj=\"f1\" t5=\"\" "
        "t6=\"value=A &quot;b&quot;\" t7=\"Значение A\"/>"
        "</get>");
    const char* tz = getenv("TZ");
    // Copied because setenv may invalidate the string getenv returned. Afterwards tz itself is
    // only tested for null, to tell an unset TZ from an empty one.
    std::string oldTz = tz ? tz : "";
    setenv("TZ", "UTC", 1);
    // ctlMain runs in this process, so its local times follow this zone. With UTC fixed,
    // 1700000000 prints as 2023-11-14 22:13:20 on any machine.
    tzset();
    CtlRun r =
        ctl({"events", "--since", "3600", "--source", "Dianming/*", "--code", "setval", "--limit", "20"});
    CtlRun j = ctl({"events", "--json"});
    // The zone is put back before the checks, since the ASSERT below may leave the test early and
    // later tests in the process would then run in UTC.
    if (tz)
        setenv("TZ", oldTz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    EXPECT_EQ(r.code, 0) << r.err;
    // Empty fields print as "-" so that the columns can still be told apart, and the last column
    // is not padded.
    EXPECT_EQ(
        r.out,
        "NUMBER  TIME                 SOURCE       CLASS  CODE       OBJECT  TEXT5  TEXT6        TEXT7\n"
        "7       2023-11-14 22:13:20  Dianming/s1  I      mod_start  -       -      -            -\n"
        "8       2023-11-14 22:14:21  Dianming/s1  I      setval     f1      -      value=A \"b\"  Значение "
        "A\n");
    EXPECT_EQ(j.code, 0) << j.err;
    // JSON keeps what the table changes: times stay as epoch seconds, empty fields are empty
    // strings, and the quotes in text6 are escaped. id and time are numbers without quotes.
    EXPECT_EQ(j.out,
              "[\n"
              "  {\"id\": 7, \"time\": 1700000000, \"source\": \"Dianming/s1\", \"class\": \"I\", \"code\": "
              "\"mod_start\", \"object\": \"\", \"text5\": \"\", \"text6\": \"\", \"text7\": \"\"},\n"
              "  {\"id\": 8, \"time\": 1700000061, \"source\": \"Dianming/s1\", \"class\": \"I\", \"code\": "
              "\"setval\", \"object\": \"f1\", \"text5\": \"\", \"text6\": \"value=A \\\"b\\\"\", \"text7\": "
              "\"Значение A\"}\n"
              "]\n");

    std::lock_guard<std::mutex> lk(mu);
    ASSERT_EQ(requests.size(), 2u);
    XMLNode req;
    req.load(requests[0]);
    EXPECT_EQ(req.name(), "get");
    EXPECT_EQ(req.attr("node"), "Special.RAZIDArozov");
    EXPECT_EQ(req.attr("path"), "/ev/list");
    EXPECT_EQ(req.attr("src"), "Dianming/*");
    EXPECT_EQ(req.attr("code"), "setval");
    EXPECT_EQ(req.attr("limit"), "20");
    // --since is an age in seconds, but the request carries the absolute moment it leads to. The
    // clock can only have moved on since ctl() ran, hence the upper bound; the lower one leaves
    // 100 seconds for a slow run.
    long long since = std::stoll(req.attr("tm"));
    EXPECT_LE(since, time(nullptr) - 3600);
    EXPECT_GE(since, time(nullptr) - 3700);
    req.load(requests[1]);
    // Filters that were not given are left out of the request altogether, not sent empty.
    EXPECT_FALSE(req.attrPresent("tm") || req.attrPresent("src") || req.attrPresent("limit"));
}

// Long texts: ctl asks for texts cut to --text-max, says so when the station left older events
// out of a listing, and a reply too large for it is its own exit code, not "cannot be reached".
TEST_F(CtlClientTest, EventsWithLargeTextsSayWhatHappened) {
    setReply(
        "<get rez=\"0\" cut=\"7\"><ev id=\"8\" tm=\"1700000061\" src=\"Dianming/s1\" class=\"I\" "
        "code=\"setval\" obj=\"f1\" t5=\"\" t6=\"value=AAAA... [1000000 bytes]\" t7=\"\"/></get>");
    CtlRun r = ctl({"events", "--text-max", "4"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("value=AAAA... [1000000 bytes]"), std::string::npos) << r.out;
    // The warning goes to the error stream and the exit code stays 0, so the listing on standard
    // output is still usable.
    EXPECT_NE(r.err.find("warning: the 7 oldest of the events asked for are left out"), std::string::npos) << r.err;
    EXPECT_EQ(onlyRequest().attr("textmax"), "4");
    // -1 is a usage error, whereas 0, used below, is a valid value.
    EXPECT_EQ(ctl({"events", "--text-max", "-1"}).code, 2);

    // 64u << 20 is 67108864 bytes, exactly 64 MiB, so with 16 more the t6 text alone is over the
    // limit, whatever the markup adds.
    setReply("<get rez=\"0\"><ev t6=\"" + std::string((64u << 20) + 16, 'x') + "\"/></get>");
    r = ctl({"events", "--text-max", "0"});
    EXPECT_EQ(r.code, 4);
    // Nothing of an oversized reply is printed, not even a part.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("is larger than 64 MiB"), std::string::npos) << r.err;
}

TEST_F(CtlClientTest, InfoWithAPageShowsOnlyThatPart) {
    // The stub returns the whole page whatever path was asked for, so the narrowing seen below is
    // done by the client.
    setReply(
        "<info rez=\"0\"><oscada_cntr dscr=\"Controller: c1\">"
        "<area id=\"cntr\" dscr=\"Controller\">"
        "<area id=\"st\" dscr=\"State\"><fld id=\"status\" dscr=\"Status\" tp=\"str\" acs=\"0444\"/></area>"
        "<area id=\"cfg\" dscr=\"Configuration\">"
        "<fld id=\"SCHEDULE\" dscr=\"Schedule\" tp=\"str\" acs=\"0664\" own=\"root\" grp=\"DAQ\"/>"
        "<fld id=\"PRIOR\" dscr=\"Priority\" tp=\"dec\" acs=\"0664\" own=\"root\" grp=\"DAQ\" min=\"-1\"/>"
        "</area></area></oscada_cntr></info>");
    CtlRun r = ctl({"info", "DAQ.RTMS.c1", "/cntr/cfg"});
    EXPECT_EQ(r.code, 0) << r.err;
    // The chosen entry becomes the top of the outline: it has no indent, its children are two
    // spaces in, and neither the page title nor the sibling area "st" appears. Paths are still
    // printed in full.
    EXPECT_EQ(r.out,
              "/cntr/cfg             area  -    -     -         \"Configuration\"\n"
              "  /cntr/cfg/SCHEDULE  fld   str  0664  root:DAQ  \"Schedule\"\n"
              "  /cntr/cfg/PRIOR     fld   dec  0664  root:DAQ  \"Priority\"\n");
    r = ctl({"info", "DAQ.RTMS.c1", "/cntr/cfg/PRIOR"});
    // Column widths come from the rows printed, so a single row is packed more tightly than the
    // same row above.
    EXPECT_EQ(r.out, "/cntr/cfg/PRIOR  fld  dec  0664  root:DAQ  \"Priority\"\n");
    r = ctl({"info", "DAQ.RTMS.c1", "/cntr/cfg/NOPE"});
    // The station answered with success, so this exit code 1 comes from the client not finding the
    // entry in the page it got.
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "error: the page of DAQ.RTMS.c1 has no entry /cntr/cfg/NOPE; \"daqhost ctl info DAQ.RTMS.c1\" "
              "lists its "
              "entries\n");
}

TEST_F(CtlClientTest, MessagesSinceIsAStartMoment) {
    // The client reads the clock between these two calls, so its start moment lies from before -
    // 600 to after - 600 and needs no extra slack.
    time_t before = time(nullptr);
    ctl({"messages", "--since", "600"});
    time_t after = time(nullptr);
    XMLNode req = onlyRequest();
    long long tm = std::stoll(req.attr("tm"));
    EXPECT_GE(tm, before - 600);
    EXPECT_LE(tm, after - 600);
    EXPECT_FALSE(req.attrPresent("lev"));
}

TEST_F(CtlClientTest, RawSendsTheTextUnchanged) {
    setReply("<get rez=\"0\" extra=\"1\">v</get>");
    // The single quotes and uneven spaces would be lost if the client parsed the request and wrote
    // it out again.
    const std::string typed = "<get node='DAQ' path=\"/a\"   user=\"u\" />";
    CtlRun r = ctl({"raw", typed});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "<get rez=\"0\" extra=\"1\">v</get>\n");
    // Malformed input reaches the station as well, from the standard input here.
    r = ctl({"raw", "-"}, "<get path=\"/a\"");
    EXPECT_EQ(r.code, 0);
    {
        // The inner scope releases mu before setReply() and the next ctl() call, which both need
        // it.
        std::lock_guard<std::mutex> lk(mu);
        EXPECT_EQ(requests, (std::vector<std::string>{typed, "<get path=\"/a\""}));
    }
    // The station's reply is read whatever its size: a request of many attributes comes back
    // with all of them and the result's own.
    std::string many = "<get rez=\"0\"";
    // Adds a0 to a299, which with rez makes 301 attributes on one element.
    for (int i = 0; i < 300; i++) many += " a" + std::to_string(i) + "=\"1\"";
    setReply(many + ">v</get>");
    r = ctl({"raw", "<get/>"});
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST_F(CtlClientTest, InfoPrintsAnOutline) {
    // Kept in a variable because the --xml check at the end compares the output with this exact
    // text.
    const std::string page =
        "<info rez=\"0\"><oscada_cntr dscr=\"Controller: c1\">"
        "<area id=\"cntr\" dscr=\"Controller\">"
        "<area id=\"st\" dscr=\"State\">"
        "<fld id=\"status\" dscr=\"Status\" tp=\"str\" acs=\"0444\" own=\"root\" grp=\"DAQ\"/>"
        "<comm id=\"start\" dscr=\"Start\" acs=\"664\" own=\"root\" grp=\"DAQ\"/>"
        "</area>"
        "<area id=\"cfg\" dscr=\"Configuration\">"
        "<fld id=\"SCHEDULE\" dscr=\"Acquisition schedule\" tp=\"str\" acs=\"0664\" own=\"root\" grp=\"DAQ\""
        " dest=\"sel_ed\" sel_list=\"1;1e-3;* * * * *\" help=\"Period in seconds or a cron line.\"/>"
        "<fld id=\"MODE\" dscr=\"Mode\" tp=\"dec\" acs=\"0660\" own=\"root\" grp=\"DAQ\" dest=\"select\""
        " sel_id=\"0;1\" sel_list=\"Normal;Emulation\"/>"
        "<fld id=\"PRM_BD\" dscr=\"Parameters table\" tp=\"str\" acs=\"0664\" own=\"root\" grp=\"DAQ\""
        " dest=\"select\" select=\"/cntr/sel_tables\"/>"
        "</area></area></oscada_cntr></info>";
    setReply(page);
    CtlRun r = ctl({"info", "DAQ.RTMS.c1"});
    EXPECT_EQ(r.code, 0) << r.err;
    // Indentation is two spaces per level. The start command's acs "664" is padded to "0664", and
    // a missing type, mode or owner shows as "-". For choices, "sel_ed" gives "select or type" and
    // "select" gives "select"; sel_id and sel_list are paired by position, so "0;1" with
    // "Normal;Emulation" becomes "0=Normal | 1=Emulation". A select path is only named, and help
    // is not shown.
    EXPECT_EQ(r.out,
              "Controller: c1\n"
              "/cntr                   area  -    -     -         \"Controller\"\n"
              "  /cntr/st              area  -    -     -         \"State\"\n"
              "    /cntr/st/status     fld   str  0444  root:DAQ  \"Status\"\n"
              "    /cntr/st/start      comm  -    0664  root:DAQ  \"Start\"\n"
              "  /cntr/cfg             area  -    -     -         \"Configuration\"\n"
              "    /cntr/cfg/SCHEDULE  fld   str  0664  root:DAQ  \"Acquisition schedule\"  "
              "select or type: 1 | 1e-3 | * * * * *\n"
              "    /cntr/cfg/MODE      fld   dec  0660  root:DAQ  \"Mode\"                  "
              "select: 0=Normal | 1=Emulation\n"
              "    /cntr/cfg/PRM_BD    fld   str  0664  root:DAQ  \"Parameters table\"      "
              "select: list at /cntr/sel_tables\n");

    // With --xml the reply comes as it was received.
    r = ctl({"--xml", "info", "DAQ.RTMS.c1"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, page + "\n");
}

TEST_F(CtlClientTest, AttrsMessagesAndListPrintTables) {
    const char* tz = getenv("TZ");
    std::string oldTz = tz ? tz : "";
    setenv("TZ", "UTC", 1);
    tzset();
    // tm is in microseconds here. 1700000061999999 is cut to 22:14:21.999; rounding would move it
    // on to 22:14:22.000. A tm of 0 counts as no time, the same as no tm at all, and the line
    // break in the note is printed as the two characters \n to keep the row on one line.
    setReply(
        "<get rez=\"0\">"
        "<a id=\"err\" tp=\"str\" nm=\"Error\" tm=\"1700000000000000\" acs=\"0444\">0</a>"
        "<a id=\"volume\" tp=\"int\" nm=\"Vehicles per period\" tm=\"1700000061999999\" acs=\"0444\">17</a>"
        "<a id=\"note\" tp=\"str\" nm=\"Operator note\" acs=\"0664\">two\nlines</a>"
        "<a id=\"unset\" tp=\"int\" nm=\"Never written\" tm=\"0\" acs=\"0444\"></a>"
        "</get>");
    CtlRun r = ctl({"attrs", "DAQ.RTMS.c1.ZONE1"});
    EXPECT_EQ(r.code, 0) << r.err;
    // The value's time in local time to the millisecond, "-" for a value without one.
    EXPECT_EQ(r.out,
              "ID      VALUE       TYPE  TIME                     DESCRIPTION\n"
              "err     0           str   2023-11-14 22:13:20.000  Error\n"
              "volume  17          int   2023-11-14 22:14:21.999  Vehicles per period\n"
              "note    two\\nlines  str   -                        Operator note\n"
              "unset               int   -                        Never written\n");

    // Messages carry whole seconds in tm and the microseconds apart in utm: 5000 prints as .005,
    // with its leading zeros, and 999999 is cut to .999.
    setReply(
        "<get rez=\"0\">"
        "<el tm=\"1700000000\" utm=\"5000\" lev=\"4\" cat=\"/sub_DAQ/mod_RTMS/cntr_c1\">Connection lost</el>"
        "<el tm=\"1700000061\" utm=\"999999\" lev=\"1\" cat=\"station\">Saved</el>"
        "</get>");
    r = ctl({"messages", "--level", "1"});
    // Restored only after the second command, as the messages show local times too. The checks
    // before this point are non-fatal, so a failure there still gets here.
    if (tz)
        setenv("TZ", oldTz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "2023-11-14 22:13:20.005 [4] /sub_DAQ/mod_RTMS/cntr_c1: Connection lost\n"
              "2023-11-14 22:14:21.999 [1] station: Saved\n");

    setReply(
        "<get rez=\"0\"><el id=\"c1\" grp=\"cntr\" dscr=\"North gate\"/><el id=\"crossing_12\" grp=\"cntr\"/>"
        "<el id=\"ZONE1\" grp=\"prm\" dscr=\"Lane 1\"/></get>");
    r = ctl({"list", "DAQ.RTMS"});
    EXPECT_EQ(r.code, 0) << r.err;
    // An entry without a description ends right after its id, with no padding behind it.
    EXPECT_EQ(r.out,
              "cntr  c1           North gate\n"
              "cntr  crossing_12\n"
              "prm   ZONE1        Lane 1\n");
}

TEST_F(CtlClientTest, StationRepliesDecideTheExitCode) {
    // rez decides the outcome: 2 is an error with exit code 1 and nothing on standard output. The
    // text is followed by mcat in parentheses, which are dropped when the reply has no mcat, as in
    // the next case.
    setReply("<get rez=\"2\" mcat=\"/sub_DAQ/mod_RTMS\">Controller 'c9' is not present.</get>");
    CtlRun r = ctl({"get", "DAQ.RTMS.c9", "/cntr/cfg/ADDR"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: Controller 'c9' is not present. (/sub_DAQ/mod_RTMS)\n");

    setReply("<set rez=\"2\">Write access denied</set>");
    r = ctl({"set", "DAQ.RTMS.c1", "/cntr/cfg/ADDR", "x"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "error: Write access denied\n");

    // rez 1 is only a warning: the text goes to the error stream and the exit code stays 0.
    setReply("<get rez=\"1\">Value is stale</get>");
    r = ctl({"get", "DAQ.RTMS.c1", "/prm/st"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "warning: Value is stale\n");

    setReply("not xml at all");
    r = ctl({"get", "DAQ", "/x"});
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(r.err.find("not XML"), std::string::npos) << r.err;

    // Has to be the last step, since no later command could reach a station. A missing station
    // shares exit code 3 with an unreadable reply.
    server->stop();
    r = ctl({"list"});
    EXPECT_EQ(r.code, 3);
    // Only the start is compared, because the reason after the socket path is not fixed by this
    // test.
    EXPECT_EQ(r.err.rfind("daqhost ctl: cannot connect to station at " + sock + ": ", 0), 0u) << r.err;
}

TEST_F(CtlClientTest, BadUsageIsExitTwoAndSendsNothing) {
    // The second string need only be the start of the message, so some entries stop before the end
    // of theirs. raw "-" counts as empty because ctl() supplies an empty standard input by
    // default, and --typed does not count towards the arguments call needs.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"frobnicate"}, "unknown command \"frobnicate\""},
        {{"get", "DAQ.RTMS.c1"}, "too few arguments for get"},
        {{"set", "DAQ.RTMS.c1", "/cntr/cfg/ADDR", "a", "b"}, "too many arguments for set"},
        {{"get", "DAQ.RTMS.c1", "cntr/cfg/ADDR"}, "a page path starts with '/'"},
        {{"info"}, "too few arguments for info"},
        {{"call", "DAQ.RTMS.c1"}, "too few arguments for call"},
        {{"messages", "--level", "8"}, "--level wants an integer from 0 to 7, not \"8\""},
        {{"messages", "--limit", "many"}, "--limit wants an integer"},
        {{"messages", "--since"}, "--since needs a value"},
        {{"messages", "all"}, "messages takes no argument \"all\""},
        {{"add", "DAQ.RTMS"}, "too few arguments for add"},
        {{"del", "."}, "del needs a node below the station root"},
        {{"save", "now"}, "too many arguments for save"},
        {{"--colour", "list"}, "unknown option \"--colour\""},
        {{"--user"}, "--user needs a value"},
        {{"raw", "-"}, "raw: the request is empty"},
        {{"events", "--limit", "0"}, "--limit wants an integer from 1 to 100000, not \"0\""},
        {{"events", "--since", "-1"}, "--since wants an integer from 0"},
        {{"events", "all"}, "events takes no argument \"all\""},
        {{"call", "--typed", "DAQ.RTMS.c1"}, "too few arguments for call"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        CtlRun r = ctl(c.first);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.err.rfind("daqhost ctl: " + c.second, 0), 0u) << r.err;
    }
    // Nothing clears the log in this test, so one check after the loop covers every case.
    EXPECT_EQ(requestCount(), 0u);

    // No command at all prints the same kind of usage text on standard output as help does, but
    // still counts as bad usage; only an explicit help exits with 0.
    CtlRun r = ctl({});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.out.find("Usage: daqhost ctl"), std::string::npos);
    r = ctl({"help"});
    EXPECT_EQ(r.code, 0);
    // The six leading spaces tie the match to an indented usage line, so a command merely
    // mentioned in running text does not pass.
    for (const char* cmd : {"info", "get", "set", "call", "attrs", "messages", "events", "list", "add", "del",
                            "enable", "disable", "start", "stop", "save", "raw"})
        EXPECT_NE(r.out.find(std::string("      daqhost ctl ") + cmd), std::string::npos) << cmd;
}

}  // namespace
