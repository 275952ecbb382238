// Who may use the station's web server, and how a browser or a tool proves it.
//
// - Credentials: a file of lines "LOGIN STATION_USER HASH" (blank lines and lines starting with
//   '#' are skipped). HASH is a crypt(3) hash as `openssl passwd -6` or `mkpasswd` print it; the
//   password itself is never stored. A login works as its station user: every request it makes
//   carries that user, so the station's access modes decide what it may read and write.
// - Sessions: a successful login gets a random session token (a cookie, HttpOnly, SameSite=Strict)
//   and a random CSRF token that every write from a page must carry. Sessions end at logout or
//   after 12 hours without use.
// - The start token: a station serving 127.0.0.1 without credentials makes a random token at
//   start and prints the URL holding it; whoever opens that URL (the station's operator, who sees
//   its output) logs in as the station's root user. It is never a fixed password.
//
// Threads: Credentials is constant after load; Sessions is guarded by its own mutex.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace daqweb {

// A hex text of `bytes` random bytes from the kernel's random source.
std::string randomToken(size_t bytes = 32);
// Compares without an early exit, so the time taken says nothing about where texts differ.
bool sameSecret(const std::string& a, const std::string& b);

class Credentials {
public:
    struct Entry {
        std::string user, hash;
    };
    // Reads the file; std::runtime_error naming the file and line for anything malformed.
    static Credentials load(const std::string& file);
    void add(const std::string& login, const std::string& user, const std::string& hash) {
        mLogins[login] = Entry{user, hash};
    }
    bool empty() const { return mLogins.empty(); }
    // The station users the logins map to.
    std::vector<std::string> stationUsers() const {
        std::vector<std::string> u;
        for (auto& l : mLogins) u.push_back(l.second.user);
        return u;
    }
    // The station user of `login` when `password` matches its hash.
    std::optional<std::string> check(const std::string& login, const std::string& password) const;

private:
    std::map<std::string, Entry> mLogins;
};

struct Session {
    std::string login, user, csrf;
    std::chrono::steady_clock::time_point lastUse;
};

class Sessions {
public:
    static constexpr size_t kMax = 1000;
    static constexpr std::chrono::hours kIdle{12};

    // A new session; returns its token. The oldest session goes when kMax are open.
    std::string open(const std::string& login, const std::string& user);
    std::optional<Session> find(const std::string& token);  // marks it used
    void close(const std::string& token);

private:
    std::mutex mMtx;
    std::map<std::string, Session> mSessions;  // guarded by mMtx
};

}  // namespace daqweb
