// Who may use the station's web server, and how a browser or a tool proves it.
//
// - Credentials: a file of lines "LOGIN STATION_USER HASH" (blank lines and lines starting with
//   '#' are skipped). HASH is a crypt(3) hash as `openssl passwd -6` or `mkpasswd` print it; the
//   password itself is never stored. A login works as its station user: every request it makes
//   carries that user, so the station's access modes decide what it may read and write.
// - Sessions: a successful login gets a random session token (a cookie, HttpOnly, SameSite=Strict)
//   and a random CSRF token that every write from a page must carry. Sessions end at logout or
//   after 12 hours without use. Each login keeps at most kPerLogin sessions: a new one beyond
//   that ends the same login's oldest, never another login's.
// - Guessing: LoginThrottle makes every failed login, by login name and by client address, cost a
//   growing wait before the next attempt of the same name or address is even checked, and puts a
//   warning in the message log at each step of that wait.
// - The start token: a station serving 127.0.0.1 without credentials makes a random token at
//   start and prints the URL holding it; whoever opens that URL (the station's operator, who sees
//   its output) logs in as the station's root user. It is never a fixed password.
//
// Threads: Credentials is constant after load; Sessions and LoginThrottle are each guarded by
// their own mutex.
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
    // Reads the file; std::runtime_error naming the file and line for anything malformed or a
    // hash that no password can match, and for a file that is not a regular file or that other
    // users may write (any of them could add a root login). A file others may read is accepted
    // with a warning in the message log (the hashes can be guessed offline).
    static Credentials load(const std::string& file);
    // Whether crypt(3) can check passwords against `hash` (a known method and a complete hash).
    static bool usableHash(const std::string& hash);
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
    static constexpr size_t kPerLogin = 16;
    static constexpr std::chrono::hours kIdle{12};

    // A new session; returns its token. The login's own oldest session goes when it has
    // kPerLogin open.
    std::string open(const std::string& login, const std::string& user);
    std::optional<Session> find(const std::string& token);  // marks it used
    void close(const std::string& token);

private:
    std::mutex mMtx;
    std::map<std::string, Session> mSessions;  // guarded by mMtx
};

// Back-off on failed logins, per login name and per client address. After kFree failures in a
// row, each further failure doubles the wait (from 1 s up to kMaxWait) before the next attempt
// of that name or address is checked; a success clears the name's and the address's record.
// Times are the host clock's (TSYS::curTime, microseconds), so tests can drive it.
class LoginThrottle {
public:
    static constexpr int kFree = 5;
    static constexpr int64_t kMaxWait = 60000000;  // us
    static constexpr size_t kMaxTracked = 10000;   // records kept; the stalest go first

    // 0 when an attempt of `login` from `addr` may be checked now, else the microseconds to wait.
    // An empty login (the start token, which cannot be guessed) counts by the address alone, so
    // that nobody can make the operator's token wait from elsewhere.
    int64_t waitFor(const std::string& login, const std::string& addr);
    // A failed attempt; puts a warning in the message log when it starts or lengthens a wait.
    void failed(const std::string& login, const std::string& addr);
    void succeeded(const std::string& login, const std::string& addr);

private:
    struct Rec {
        int fails = 0;
        int64_t until = 0, last = 0;  // us
    };
    void note(std::map<std::string, Rec>& m, const std::string& key, int64_t now, int64_t& wait);
    std::mutex mMtx;
    std::map<std::string, Rec> mByLogin, mByAddr;  // guarded by mMtx
};

}  // namespace daqweb
