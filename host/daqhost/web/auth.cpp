#include "auth.h"

#include <crypt.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace daqweb {

std::string randomToken(size_t bytes) {
    std::string raw(bytes, '\0');
    size_t got = 0;
    while (got < bytes) {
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
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

bool sameSecret(const std::string& a, const std::string& b) {
    unsigned char diff = a.size() != b.size();
    for (size_t i = 0; i < a.size() && i < b.size(); i++) diff |= a[i] ^ b[i];
    return diff == 0;
}

Credentials Credentials::load(const std::string& file) {
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot read the web users file " + file + ": " + strerror(errno));
    Credentials c;
    std::string line;
    for (int no = 1; std::getline(in, line); no++) {
        std::istringstream ls(line);
        std::string login, user, hash, extra;
        if (!(ls >> login) || login[0] == '#') continue;
        if (!(ls >> user >> hash) || (ls >> extra))
            throw std::runtime_error(file + ":" + std::to_string(no) + ": want LOGIN STATION_USER HASH");
        if (hash.size() < 4 || hash[0] != '$')
            throw std::runtime_error(file + ":" + std::to_string(no) +
                                     ": the hash is not a crypt(3) hash (make one with: openssl passwd -6)");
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
    if (!ok || it == mLogins.end()) return std::nullopt;
    return it->second.user;
}

std::string Sessions::open(const std::string& login, const std::string& user) {
    std::string tok = randomToken();
    std::lock_guard<std::mutex> lk(mMtx);
    auto now = std::chrono::steady_clock::now();
    for (auto it = mSessions.begin(); it != mSessions.end();)
        it = now - it->second.lastUse > kIdle ? mSessions.erase(it) : std::next(it);
    if (mSessions.size() >= kMax) {
        auto oldest = mSessions.begin();
        for (auto it = mSessions.begin(); it != mSessions.end(); ++it)
            if (it->second.lastUse < oldest->second.lastUse) oldest = it;
        mSessions.erase(oldest);
    }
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
    return it->second;
}

void Sessions::close(const std::string& token) {
    std::lock_guard<std::mutex> lk(mMtx);
    mSessions.erase(token);
}

}  // namespace daqweb
