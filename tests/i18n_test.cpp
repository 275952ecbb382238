// The station in the operator's language: one station answers `daqhost ctl` in the language of the
// operator's environment and the web page in the browser's, at the same time, while stored texts
// (the twilight report) stay as they were written.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "station_process.h"

namespace {

using stationtest::readFile;
using stationtest::run;

class Languages : public stationtest::ShellStation {
protected:
    Languages() : ShellStation("/tmp/daqhost-i18n-", DAQHOST, MODULE_DIR) {}

    // Starts the station with `lang` as its own LANG.
    void startIn(const std::string& lang) {
        setenv("LANG", lang.c_str(), 1);
        start();
        setenv("LANG", "C.UTF-8", 1);
    }
    // `ctl ARGS` with the operator's environment giving `lang` ("" : no language variable at all).
    stationtest::Result ctlIn(const std::string& lang, const std::string& args) {
        std::string env = "env -u LANGUAGE -u LC_ALL -u LC_MESSAGES -u LANG";
        if (!lang.empty()) env += " LANG=" + lang;
        return run(env + " " + DAQHOST + " ctl --socket '" + sock + "' " + args);
    }
};

TEST_F(Languages, CtlAnswersInEachOperatorsLanguageAndStoredTextsStayAsWritten) {
    startIn("C.UTF-8");
    struct Case {
        const char* lang;
        const char* latitude;  // the place field's label
        const char* sunrise;   // a clock type of the schedule editor
    } cases[] = {
        {"en_US.UTF-8", "\"Latitude\"", "RO=Sunrise"},
        {"en", "\"Latitude\"", "RO=Sunrise"},
        {"ru_RU.UTF-8", "\"Широта\"", "RO=Восход солнца"},
        {"C.UTF-8", "\"Широта\"", "RO=Восход солнца"},
        {"", "\"Широта\"", "RO=Восход солнца"},  // the station's own language
    };
    std::string twilight;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lang);
        auto info = ctlIn(c.lang, "info DAQ.Bright.lighting");
        ASSERT_EQ(info.code, 0) << info.out;
        EXPECT_NE(info.out.find(c.latitude), std::string::npos) << info.out;
        auto page = ctlIn(c.lang, "info DAQ.Bright.lighting.schedule");
        EXPECT_NE(page.out.find(c.sunrise), std::string::npos) << page.out;
        auto value = ctlIn(c.lang, "get DAQ.Bright.lighting.schedule /prm/cfg/TWILIGHT");
        ASSERT_EQ(value.code, 0) << value.out;
        if (twilight.empty()) twilight = value.out;
        EXPECT_EQ(value.out, twilight);
    }
    EXPECT_NE(twilight.find("Восход"), std::string::npos) << twilight;
}

TEST_F(Languages, AStationInEnglishSpeaksEnglishUnlessTheOperatorAsksOtherwise) {
    startIn("en_US.UTF-8");
    auto own = ctlIn("", "info DAQ.Dianming.sign1");
    EXPECT_NE(own.out.find("\"Device address\""), std::string::npos) << own.out;
    auto orig = ctlIn("ru_RU.UTF-8", "info DAQ.Dianming.sign1");
    EXPECT_NE(orig.out.find("\"Адрес оборудования\""), std::string::npos) << orig.out;
}

// Requests in two languages from many operators at once: each reply is in its own language.
TEST_F(Languages, ManyOperatorsInTwoLanguagesAtOnce) {
    startIn("C.UTF-8");
    std::atomic<int> wrong{0};
    std::vector<std::thread> ops;
    for (int t = 0; t < 8; t++)
        ops.emplace_back([&, t] {
            bool en = t % 2;
            for (int i = 0; i < 5; i++) {
                auto r = ctlIn(en ? "en_US.UTF-8" : "ru_RU.UTF-8", "info DAQ.Bright.lighting");
                if (r.out.find(en ? "\"Latitude\"" : "\"Широта\"") == std::string::npos) wrong++;
            }
        });
    for (auto& th : ops) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(Languages, TheWebPageFollowsTheBrowserAndItsSwitch) {
    // The station with its web page; the address it prints holds the start token.
    setenv("LANG", "C.UTF-8", 1);
    pid = fork();
    if (pid == 0) {
        if (!freopen((dir + "/out.txt").c_str(), "a", stdout) || !freopen((dir + "/err.txt").c_str(), "a", stderr))
            _exit(127);
        execl(DAQHOST, DAQHOST, "--station", db.c_str(), "--socket", sock.c_str(), "--modules", MODULE_DIR,
              "--save-period", "0", "--http", "127.0.0.1:0", (char*)nullptr);
        _exit(127);
    }
    std::string url;
    for (int i = 0; i < 3000 && url.empty(); i++) {
        std::string out = readFile(dir + "/out.txt");
        size_t p = out.find("Web page: ");
        if (p != std::string::npos && out.find('\n', p) != std::string::npos)
            url = out.substr(p + 10, out.find('\n', p) - p - 10);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(url.empty()) << readFile(dir + "/err.txt");
    std::string base = url.substr(0, url.find("/login"));
    std::string jar = dir + "/cookies";
    ASSERT_EQ(run("curl -s -o /dev/null -c '" + jar + "' '" + url + "'").code, 0);
    auto page = [&](const std::string& path, const std::string& acceptLang) {
        std::string h = acceptLang.empty() ? "" : " -H 'Accept-Language: " + acceptLang + "'";
        return run("curl -s -b '" + jar + "' -c '" + jar + "'" + h + " '" + base + path + "'").out;
    };
    const std::string node = "/node/DAQ.Bright.lighting";
    EXPECT_NE(page(node, "en-GB,en;q=0.8").find(">Latitude<"), std::string::npos);
    EXPECT_NE(page(node, "ru-RU,ru;q=0.9,en;q=0.8").find(">Широта<"), std::string::npos);
    EXPECT_NE(page(node, "").find(">Широта<"), std::string::npos);  // no choice: the station's own
    // The switch keeps its choice over the browser's.
    std::string chosen = page(node + "?lang=en", "ru");
    EXPECT_NE(chosen.find(">Latitude<"), std::string::npos);
    EXPECT_NE(chosen.find("<html lang=\"en\""), std::string::npos);
    EXPECT_NE(page(node, "ru").find(">Latitude<"), std::string::npos);
    EXPECT_NE(page(node + "?lang=ru", "").find(">Широта<"), std::string::npos);
}

}  // namespace
