// A headless Chromium driven over its DevTools protocol on a pipe (--remote-debugging-pipe: the
// browser reads commands on fd 3 and writes answers and events on fd 4, each message JSON ended by
// a NUL byte), for tests that look at the station's pages as a person would.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace browsertest {

using nlohmann::json;

inline std::string findChromium() {
    for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/bin/google-chrome"})
        if (access(p, X_OK) == 0) return p;
    return "";
}

class Browser {
public:
    // Starts the browser with its profile in `profileDir`; throws when it cannot.
    explicit Browser(const std::string& profileDir) {
        std::string exe = findChromium();
        if (exe.empty()) throw std::runtime_error("chromium is not installed (scripts/deps.sh installs it)");
        int toBr[2], fromBr[2];
        if (pipe(toBr) || pipe(fromBr)) throw std::runtime_error("pipe failed");
        mPid = fork();
        if (mPid == 0) {
            // fd 3: what the browser reads; fd 4: what it writes.
            int r = dup(toBr[0]), w = dup(fromBr[1]);
            dup2(r, 3);
            dup2(w, 4);
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            dup2(devnull, 2);
            for (int fd = 5; fd < 256; fd++) close(fd);
            std::string prof = "--user-data-dir=" + profileDir;
            execl(exe.c_str(), exe.c_str(), "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                  "--no-default-browser-check", "--disable-extensions", "--hide-scrollbars", "--mute-audio",
                  "--remote-debugging-pipe", prof.c_str(), "about:blank", (char*)nullptr);
            _exit(127);
        }
        close(toBr[0]);
        close(fromBr[1]);
        mOut = toBr[1];
        mIn = fromBr[0];
    }
    ~Browser() {
        if (mPid > 0) {
            try {
                send("Browser.close", json::object());
            } catch (...) {
            }
            // Bounded wait for the browser to go, then make sure it does.
            for (int i = 0; i < 100; i++) {
                if (waitpid(mPid, nullptr, WNOHANG) == mPid) {
                    mPid = -1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (mPid > 0) {
                kill(mPid, SIGKILL);
                waitpid(mPid, nullptr, 0);
            }
        }
        if (mOut >= 0) close(mOut);
        if (mIn >= 0) close(mIn);
    }

    // One command; returns its "result" or throws with the browser's error.
    json send(const std::string& method, const json& params, const std::string& session = "") {
        int id = ++mId;
        json m{{"id", id}, {"method", method}, {"params", params}};
        if (!session.empty()) m["sessionId"] = session;
        std::string text = m.dump();
        text.push_back('\0');
        for (size_t off = 0; off < text.size();) {
            ssize_t n = write(mOut, text.data() + off, text.size() - off);
            if (n <= 0) throw std::runtime_error("the browser is gone");
            off += n;
        }
        for (;;) {
            json a = read();
            if (a.contains("id") && a["id"] == id) {
                if (a.contains("error")) throw std::runtime_error(method + ": " + a["error"].dump());
                return a["result"];
            }
        }
    }

private:
    json read() {
        for (;;) {
            size_t z = mBuf.find('\0');
            if (z != std::string::npos) {
                std::string msg = mBuf.substr(0, z);
                mBuf.erase(0, z + 1);
                return json::parse(msg);
            }
            // A browser that stops answering altogether is a failure, not a wait without end.
            pollfd p{mIn, POLLIN, 0};
            if (poll(&p, 1, 120000) <= 0) throw std::runtime_error("the browser does not answer");
            char buf[65536];
            ssize_t n = ::read(mIn, buf, sizeof(buf));
            if (n <= 0) throw std::runtime_error("the browser closed its pipe");
            mBuf.append(buf, n);
        }
    }

    pid_t mPid = -1;
    int mOut = -1, mIn = -1, mId = 0;
    std::string mBuf;
};

// One tab.
class Tab {
public:
    explicit Tab(Browser& b, int width = 1280, int height = 900) : mB(b) {
        std::string target = mB.send("Target.createTarget", {{"url", "about:blank"}})["targetId"];
        mSession = mB.send("Target.attachToTarget", {{"targetId", target}, {"flatten", true}})["sessionId"];
        cmd("Page.enable", json::object());
        cmd("Runtime.enable", json::object());
        cmd("Emulation.setDeviceMetricsOverride",
            {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}});
    }
    json cmd(const std::string& method, const json& params) { return mB.send(method, params, mSession); }

    // Opens `url` and waits until the document has loaded (a bounded number of looks).
    bool open(const std::string& url) {
        cmd("Page.navigate", {{"url", url}});
        return waitFor("document.readyState === 'complete' && location.href !== 'about:blank'");
    }
    // The value of a script expression (awaited when it is a promise).
    json eval(const std::string& expr) {
        json r =
            cmd("Runtime.evaluate", {{"expression", expr}, {"returnByValue", true}, {"awaitPromise", true}});
        if (r.contains("exceptionDetails"))
            throw std::runtime_error("script failed: " + r["exceptionDetails"].dump());
        return r["result"].contains("value") ? r["result"]["value"] : json();
    }
    std::string text(const std::string& selector) {
        json v = eval("(function(){var e=document.querySelector(" + json(selector).dump() +
                      ");return e?e.textContent:null;})()");
        return v.is_string() ? v.get<std::string>() : std::string("<no element " + selector + ">");
    }
    // Looks at the page up to `tries` times, 100 ms apart, until `expr` is true.
    bool waitFor(const std::string& expr, int tries = 150) {
        for (int i = 0; i < tries; i++) {
            try {
                if (eval("!!(" + expr + ")") == true) return true;
            } catch (const std::runtime_error&) {
                // The page is being replaced (a navigation): look again.
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    // The whole page as PNG into `file`.
    void screenshot(const std::string& file) {
        json m = cmd("Page.getLayoutMetrics", json::object());
        double w = m["cssContentSize"]["width"], h = m["cssContentSize"]["height"];
        json r = cmd("Page.captureScreenshot",
                     {{"format", "png"},
                      {"captureBeyondViewport", true},
                      {"clip", {{"x", 0}, {"y", 0}, {"width", w}, {"height", h}, {"scale", 1}}}});
        std::string png = base64Decode(r["data"].get<std::string>());
        std::ofstream(file, std::ios::binary).write(png.data(), png.size());
    }

private:
    static std::string base64Decode(const std::string& in) {
        std::string out;
        // Unsigned: the bits shifted out at the top are dropped, never a signed overflow.
        unsigned val = 0;
        int bits = -8;
        for (unsigned char c : in) {
            unsigned d;
            if (c >= 'A' && c <= 'Z')
                d = c - 'A';
            else if (c >= 'a' && c <= 'z')
                d = c - 'a' + 26;
            else if (c >= '0' && c <= '9')
                d = c - '0' + 52;
            else if (c == '+')
                d = 62;
            else if (c == '/')
                d = 63;
            else
                continue;
            val = (val << 6) | d;
            bits += 6;
            if (bits >= 0) {
                out.push_back(char((val >> bits) & 0xFF));
                bits -= 8;
            }
        }
        return out;
    }

    Browser& mB;
    std::string mSession;
};

}  // namespace browsertest
