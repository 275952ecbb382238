/*
 * Checks logins against a file of crypt(3) hashes, keeps the sessions that follow, and slows down
 * repeated failures. Credentials::check() gives the station user, Sessions::open() stores it under
 * a new token, and find() returns it for later requests. The parts do not call each other: the
 * code handling a login has to ask LoginThrottle::waitFor() before check(), then report the
 * outcome with failed() or succeeded(). Sessions and failure records live in memory only, so a
 * restart forgets both. Session age uses the steady clock, which setting the system time does not
 * move.
 */
#include "auth.h"

#include <crypt.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "hostint.h"
#include "loglimit.h"

namespace daqweb {

namespace {

// Failed-login warnings: whoever can reach the port causes them, so they are bounded too.
LogLimiter& loginLog() {
    static LogLimiter l("daqhost/http", 20, 60000000);
    return l;
}

// A login name as the log shows it: printable and short, whatever a client sent.
std::string shownLogin(const std::string& s) {
    std::string o;
    // Control characters become '?', so a line break in a name cannot start a false log line:
    // "a\nb" shows as "a?b". The unsigned type keeps bytes from 0x80 up, as in UTF-8, from
    // counting as below 0x20.
    for (unsigned char c : s.substr(0, 64)) o += (c < 0x20 || c == 0x7F) ? '?' : (char)c;
    return o + (s.size() > 64 ? "..." : "");
}

}  // namespace

std::string randomToken(size_t bytes) {
    std::string raw(bytes, '\0');
    size_t got = 0;
    while (got < bytes) {
        // getrandom() may deliver fewer bytes than asked or be interrupted by a signal, so the
        // loop goes on from `got` until the buffer is full.
        ssize_t n = getrandom(&raw[got], bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("no random source: ") + strerror(errno));
        }
        got += n;
    }
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        // High half first: byte 0xA7 gives "a7", so the default 32 bytes make 64 characters.
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

bool sameSecret(const std::string& a, const std::string& b) {
    unsigned char diff = a.size() != b.size();
    // XOR gives 0 only for equal bytes, and OR keeps any difference found. Unequal lengths already
    // set `diff`, so "ab" does not match "abc".
    for (size_t i = 0; i < a.size() && i < b.size(); i++) diff |= a[i] ^ b[i];
    return diff == 0;
}

bool Credentials::usableHash(const std::string& hash) {
    if (hash.size() < 4 || hash[0] != '$') return false;
    // crypt(3) recomputes the whole hash from its setting (method, parameters, salt): a hash it
    // cannot reproduce in form (an unknown method, a missing or cut digest) matches no password.
    auto data = std::make_unique<crypt_data>();
    // crypt_r() needs its work area zeroed before first use; the structure is large, so it lives
    // on the heap.
    memset(data.get(), 0, sizeof(crypt_data));
    const char* h = crypt_r("probe", hash.c_str(), data.get());
    // Depending on the library, a failure comes back as null or as a text starting with '*'.
    if (!h || h[0] == '*' || strlen(h) != hash.size()) return false;
    size_t set = hash.rfind('$');
    // Only the part up to the last '$' is compared, "$6$salt$" in "$6$salt$digest", since the
    // digest of "probe" naturally differs.
    return set != std::string::npos && set > 0 && std::string(h).compare(0, set + 1, hash, 0, set + 1) == 0;
}

Credentials Credentials::load(const std::string& file) {
    struct stat st {};
    if (stat(file.c_str(), &st) != 0)
        throw std::runtime_error("cannot read the web users file " + file + ": " + strerror(errno));
    if (S_ISDIR(st.st_mode))
        throw std::runtime_error("the web users file " + file + " is a folder, not a file");
    if (!S_ISREG(st.st_mode)) throw std::runtime_error("the web users file " + file + " is not a regular file");
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        throw std::runtime_error("the web users file " + file +
                                 " may be written by other users (any of them could add a login): "
                                 "chmod 600 " + file);
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot read the web users file " + file + ": " + strerror(errno));
    if ((st.st_mode & (S_IRGRP | S_IROTH)) && OSCADA::Mess)
        OSCADA::Mess->put("daqhost/http", OSCADA::TMess::Warning,
                          "The web users file %s may be read by other users, who could guess its passwords "
                          "offline: chmod 600 %s",
                          file.c_str(), file.c_str());
    Credentials c;
    std::string line;
    for (int no = 1; std::getline(in, line); no++) {
        std::istringstream ls(line);
        std::string login, user, hash, extra;
        // Reading by words skips leading blanks, so an indented '#' also starts a comment.
        if (!(ls >> login) || login[0] == '#') continue;
        if (!(ls >> user >> hash) || (ls >> extra))
            throw std::runtime_error(file + ":" + std::to_string(no) + ": want LOGIN STATION_USER HASH");
        if (!usableHash(hash))
            throw std::runtime_error(file + ":" + std::to_string(no) +
                                     ": the hash is not a complete crypt(3) hash of a known method, so no "
                                     "password matches it (make one with: openssl passwd -6)");
        // A login listed twice keeps its last line, because add() overwrites.
        c.add(login, user, hash);
    }
    return c;
}

std::optional<std::string> Credentials::check(const std::string& login, const std::string& password) const {
    auto it = mLogins.find(login);
    // An unknown login costs a hash too, so timing does not tell which logins exist.
    const std::string& hash = it != mLogins.end() ? it->second.hash
                              : mLogins.empty()   ? std::string("$6$x$")
                                                  : mLogins.begin()->second.hash;
    auto data = std::make_unique<crypt_data>();
    memset(data.get(), 0, sizeof(crypt_data));
    const char* h = crypt_r(password.c_str(), hash.c_str(), data.get());
    bool ok = h && h[0] != '*' && sameSecret(h, hash);
    // The second test is essential: an unknown login was checked against another login's hash, and
    // matching that must not let it in.
    if (!ok || it == mLogins.end()) return std::nullopt;
    return it->second.user;
}

std::string Sessions::open(const std::string& login, const std::string& user) {
    std::string tok = randomToken();
    std::lock_guard<std::mutex> lk(mMtx);
    auto now = std::chrono::steady_clock::now();
    // Sessions never used again are not seen by find(), so each new login sweeps out the expired
    // ones.
    for (auto it = mSessions.begin(); it != mSessions.end();)
        it = now - it->second.lastUse > kIdle ? mSessions.erase(it) : std::next(it);
    // Only the same login's sessions count against its cap, so no login can end another's.
    size_t own = 0;
    auto oldest = mSessions.end();
    for (auto it = mSessions.begin(); it != mSessions.end(); ++it)
        if (it->second.login == login) {
            own++;
            if (oldest == mSessions.end() || it->second.lastUse < oldest->second.lastUse) oldest = it;
        }
    // "Oldest" is the one unused for longest, not the one opened first. With kPerLogin at 16, the
    // 17th login ends it.
    if (own >= kPerLogin) mSessions.erase(oldest);
    mSessions[tok] = Session{login, user, randomToken(), now};
    return tok;
}

std::optional<Session> Sessions::find(const std::string& token) {
    std::lock_guard<std::mutex> lk(mMtx);
    auto it = mSessions.find(token);
    if (it == mSessions.end()) return std::nullopt;
    auto now = std::chrono::steady_clock::now();
    if (now - it->second.lastUse > kIdle) {
        mSessions.erase(it);
        return std::nullopt;
    }
    it->second.lastUse = now;
    // Returns a copy, so the caller can read it after the lock is released.
    return it->second;
}

void Sessions::close(const std::string& token) {
    std::lock_guard<std::mutex> lk(mMtx);
    mSessions.erase(token);
}

int64_t LoginThrottle::waitFor(const std::string& login, const std::string& addr) {
    std::lock_guard<std::mutex> lk(mMtx);
    int64_t now = OSCADA::TSYS::curTime(), w = 0;
    for (auto* m : {&mByLogin, &mByAddr}) {
        if (m == &mByLogin && login.empty()) continue;
        auto it = m->find(m == &mByLogin ? login : addr);
        // The longer wait counts: 4 s for the name and 1 s for the address give 4 s.
        if (it != m->end() && it->second.until > now) w = std::max(w, it->second.until - now);
    }
    return w;
}

void LoginThrottle::note(std::map<std::string, Rec>& m, const std::string& key, int64_t now, int64_t& wait) {
    if (m.size() >= kMaxTracked && !m.count(key)) {
        auto stalest = m.begin();
        for (auto it = m.begin(); it != m.end(); ++it)
            if (it->second.last < stalest->second.last) stalest = it;
        m.erase(stalest);
    }
    Rec& r = m[key];
    // A record untouched for longer than the longest wait starts again.
    if (r.last && now - r.last > 2 * kMaxWait) r = Rec{};
    r.fails++;
    r.last = now;
    if (r.fails > kFree) {
        // Failure 6 waits 1 s, failure 9 waits 8 s, and failure 12 would wait 64 s but is cut to
        // 60 s. Capping the shift keeps a long run of failures from overflowing.
        int shift = std::min(r.fails - kFree - 1, 6);
        r.until = now + std::min<int64_t>(kMaxWait, (int64_t)1000000 << shift);
        wait = std::max(wait, r.until - now);
    }
}

void LoginThrottle::failed(const std::string& login, const std::string& addr) {
    int64_t wait = 0;
    int fails;
    {
        std::lock_guard<std::mutex> lk(mMtx);
        int64_t now = OSCADA::TSYS::curTime();
        if (!login.empty()) note(mByLogin, login, now, wait);
        note(mByAddr, addr, now, wait);
        // note() has just made or updated these records under the same lock, so the [] lookups add
        // none.
        fails = std::max(login.empty() ? 0 : mByLogin[login].fails, mByAddr[addr].fails);
    }
    std::string text = (login.empty() ? std::string("Failed login with a wrong start token")
                                      : "Failed login of '" + shownLogin(login) + "'") +
                       " from " + (addr.empty() ? "?" : addr) + " (" + std::to_string(fails) + " in a row)";
    if (wait) text += ": the next attempt of this login or address is checked after " +
                      std::to_string((wait + 999999) / 1000000) + " s";
    loginLog().put(OSCADA::TMess::Warning, text);
}

void LoginThrottle::succeeded(const std::string& login, const std::string& addr) {
    std::lock_guard<std::mutex> lk(mMtx);
    if (!login.empty()) mByLogin.erase(login);
    mByAddr.erase(addr);
}

}  // namespace daqweb
