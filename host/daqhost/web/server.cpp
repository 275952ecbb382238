/*
 * Runs an HTTP or HTTPS listener on libmicrohttpd and turns its callbacks into WebApp calls.
 * start() launches the library's threads and then the watchdog; onRequest gathers a request over
 * several calls, passes it to the WebApp and queues the answer through send. Alongside, connection
 * and request callbacks feed connEvent, which keeps a table of who is waiting for a request and
 * since when. connEvent and the watchdog both read that table under mConnMtx to choose connections
 * to shut, while its entries go away when the library reports the close.
 */
#include "server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "app.h"
#include "loglimit.h"
#include "oscada/tmess.h"

namespace daqweb {

// Splits at the last colon, so "a:b:80" gives host "a:b", and text without a colon is taken as a
// port alone. The host is written before the port is checked: after a throw it may already have
// changed, while the port has not.
void parseListen(const std::string& text, std::string& host, uint16_t& port) {
    size_t c = text.rfind(':');
    std::string p = c == std::string::npos ? text : text.substr(c + 1);
    host = c == std::string::npos ? std::string() : text.substr(0, c);
    if (host.empty()) host = "127.0.0.1";
    // The length and digit tests run first so that stoul can neither throw nor overflow. "70000"
    // passes both and is then refused by the range test; "123456" already fails on length.
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(p) > 65535)
        throw std::invalid_argument("'" + text + "' is not ADDR:PORT (a port is 0..65535)");
    port = (uint16_t)std::stoul(p);
}

namespace {

bool resolve(const std::string& host, sockaddr_in& out, std::string& err, bool* allLoopback = nullptr) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res) {
        err = rc ? gai_strerror(rc) : "no IPv4 address";
        return false;
    }
    // The AF_INET hint limits the results to IPv4, which is what makes this cast valid. Just the
    // first address is returned, even when the name has several.
    out = *reinterpret_cast<sockaddr_in*>(res->ai_addr);
    if (allLoopback) {
        *allLoopback = true;
        for (addrinfo* a = res; a; a = a->ai_next)
            if ((ntohl(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr) >> 24) != 127)
                *allLoopback = false;
    }
    freeaddrinfo(res);
    return true;
}

// Lives for one request: onRequest allocates it on the first call and parks it in the library's
// per-request pointer, and onCompleted frees it.
struct ConnState {
    std::string body;
    bool tooLarge = false;
};

// Keys are lowercased because header names are case-insensitive, so lookups must use lowercase
// names. When a header is repeated the last value wins.
MHD_Result collect(void* cls, MHD_ValueKind, const char* key, const char* value) {
    auto* m = static_cast<std::map<std::string, std::string>*>(cls);
    std::string k = key ? key : "";
    for (char& ch : k) ch = (char)tolower((unsigned char)ch);
    (*m)[k] = value ? value : "";
    return MHD_YES;
}

// Unlike headers, arguments keep their order, case and duplicates. Past 4096 entries the rest are
// dropped without an error, since the callback still returns MHD_YES.
MHD_Result collectArgs(void* cls, MHD_ValueKind, const char* key, const char* value) {
    auto* v = static_cast<std::vector<std::pair<std::string, std::string>>*>(cls);
    if (v->size() < 4096) v->emplace_back(key ? key : "", value ? value : "");
    return MHD_YES;
}

MHD_Result send(MHD_Connection* c, const HttpResponse& r) {
    // The library takes its own copy because the body belongs to r, often a temporary that is gone
    // before the answer has been sent.
    MHD_Response* resp = MHD_create_response_from_buffer(r.body.size(), const_cast<char*>(r.body.data()),
                                                         MHD_RESPMEM_MUST_COPY);
    if (!resp) return MHD_NO;
    MHD_add_response_header(resp, "Content-Type", r.type.c_str());
    MHD_add_response_header(resp, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(resp, "X-Frame-Options", "DENY");
    MHD_add_response_header(resp, "Referrer-Policy", "same-origin");
    MHD_add_response_header(resp, "Content-Security-Policy",
                            "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
                            "frame-ancestors 'none'; form-action 'self'");
    bool cache = false;
    for (auto& h : r.headers) {
        MHD_add_response_header(resp, h.first.c_str(), h.second.c_str());
        // A handler that sets Cache-Control, spelled exactly so, replaces the no-store default
        // below.
        cache |= h.first == "Cache-Control";
    }
    if (!cache) MHD_add_response_header(resp, "Cache-Control", "no-store");
    MHD_Result rc = MHD_queue_response(c, (unsigned)r.status, resp);
    // Drops just our own reference; a queued response stays alive until the library has sent it.
    MHD_destroy_response(resp);
    return rc;
}

// Monotonic, so a change of the wall clock neither expires connections nor prolongs them.
int64_t steadyUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Gives the numeric address without the port, so that connections from one machine compare equal
// in connEvent. An unknown address gives an empty string, and such connections count together as
// one address.
std::string peerOf(MHD_Connection* c) {
    const MHD_ConnectionInfo* ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!ci || !ci->client_addr) return "";
    char buf[INET6_ADDRSTRLEN] = "";
    if (ci->client_addr->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(ci->client_addr)->sin_addr, buf, sizeof(buf));
    else if (ci->client_addr->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(ci->client_addr)->sin6_addr, buf, sizeof(buf));
    return buf;
}

// The library calls this repeatedly for one request: first with the headers alone, then once per
// piece of body, and last with *uploadSize at 0, which is when the answer is made. *conCls carries
// the state between the calls.
MHD_Result onRequest(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                     const char* upload, size_t* uploadSize, void** conCls) {
    auto* srv = static_cast<HttpServer*>(cls);
    auto* st = static_cast<ConnState*>(*conCls);
    if (!st) {
        st = new ConnState;
        *conCls = st;
        // A body announced larger than the limit is refused before it is read.
        const char* cl = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
        if (cl && strtoull(cl, nullptr, 10) > WebApp::kBodyLimit) {
            st->tooLarge = true;
            srv->connEvent(c, HttpServer::ConnEvent::RequestIn);
            return send(c, errorResponse(413,
                                         "Request body too large (limit " +
                                             std::to_string(WebApp::kBodyLimit) + " bytes).",
                                         strncmp(url, "/api/", 5) == 0));
        }
        return MHD_YES;
    }
    // Setting *uploadSize to 0 tells the library that the whole piece was consumed; otherwise it
    // would offer the remainder again.
    if (*uploadSize) {
        if (st->tooLarge) {
            *uploadSize = 0;
            return MHD_YES;
        }
        // A body sent without a length that grows past the limit: the connection is dropped.
        if (st->body.size() + *uploadSize > WebApp::kBodyLimit) return MHD_NO;
        st->body.append(upload, *uploadSize);
        *uploadSize = 0;
        return MHD_YES;
    }
    // The 413 was already queued on the first call, so there is nothing more to answer.
    if (st->tooLarge) return MHD_YES;
    // The request is now whole. Marking it before the handler runs takes the connection off the
    // waiting list, so a slow handler is not cut off by the watchdog or evicted for a newcomer.
    srv->connEvent(c, HttpServer::ConnEvent::RequestIn);

    HttpRequest req;
    req.peer = peerOf(c);
    req.method = method ? method : "";
    req.path = url ? url : "/";
    req.body.swap(st->body);
    MHD_get_connection_values(c, MHD_HEADER_KIND, collect, &req.headers);
    MHD_get_connection_values(c, MHD_GET_ARGUMENT_KIND, collectArgs, &req.query);
    char* pass = nullptr;
    char* login = MHD_basic_auth_get_username_password(c, &pass);
    if (login) {
        req.basicAuth = true;
        req.basicLogin = login;
        req.basicPassword = pass ? pass : "";
        MHD_free(login);
    }
    if (pass) {
        memset(pass, 0, strlen(pass));
        MHD_free(pass);
    }
    return send(c, srv->app().handle(req));
}

// Also runs when a request is cut short, so the state is freed on that path too. RequestDone
// restarts the waiting clock for a connection kept open for another request.
void onCompleted(void* cls, MHD_Connection* c, void** conCls, MHD_RequestTerminationCode) {
    delete static_cast<ConnState*>(*conCls);
    *conCls = nullptr;
    static_cast<HttpServer*>(cls)->connEvent(c, HttpServer::ConnEvent::RequestDone);
}

void onConnection(void* cls, MHD_Connection* c, void**, MHD_ConnectionNotificationCode code) {
    static_cast<HttpServer*>(cls)->connEvent(
        c, code == MHD_CONNECTION_NOTIFY_STARTED ? HttpServer::ConnEvent::Started : HttpServer::ConnEvent::Closed);
}

// The library reports bad requests here; anyone who reaches the port can cause them, so they are
// bounded and kept at debug level (the message log keeps warnings apart from such chatter).
void onLog(void*, const char* fmt, va_list ap) {
    static LogLimiter limiter("daqhost/http", 50, 60000000);
    limiter.putArg(OSCADA::TMess::Debug, fmt, ap);
}

}  // namespace

// A name that does not resolve counts as not loopback.
bool isLoopbackHost(const std::string& host) {
    sockaddr_in sa{};
    std::string err;
    bool lo = false;
    return resolve(host, sa, err, &lo) && lo;
}

// Keeps a reference to app, which must therefore outlive the server.
HttpServer::HttpServer(Config cfg, WebApp& app) : mCfg(std::move(cfg)), mApp(app) {}

// Leaves the entry in the table, so callers may go on iterating. The closing flag takes it out of
// the limits at once, and the Closed event erases it later.
void HttpServer::shutConn(std::map<MHD_Connection*, Conn>::iterator it) {
    // The library still owns the socket (it closes it only after the Closed event, which takes
    // mConnMtx): shutting it down makes the library see the end of the connection and close it.
    it->second.closing = true;
    if (it->second.fd >= 0) shutdown(it->second.fd, SHUT_RDWR);
}

// Called from the library's threads. waitingSince holds the start of a wait, or 0 while a request
// is being served; both the eviction below and the watchdog rely on that.
void HttpServer::connEvent(MHD_Connection* c, ConnEvent e) {
    std::lock_guard<std::mutex> lk(mConnMtx);
    int64_t now = steadyUs();
    if (e == ConnEvent::Closed) {
        mConns.erase(c);
        return;
    }
    if (e == ConnEvent::RequestIn || e == ConnEvent::RequestDone) {
        auto it = mConns.find(c);
        if (it != mConns.end()) it->second.waitingSince = e == ConnEvent::RequestIn ? 0 : now;
        // A wake-up is needed just when the watchdog sleeps without a deadline. Otherwise it
        // already wakes for an older wait, which expires before this one because the limit is the
        // same for all.
        if (e == ConnEvent::RequestDone && mWatchIdle) mWatchCv.notify_one();
        return;
    }
    Conn n;
    const MHD_ConnectionInfo* fi = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    n.fd = fi ? fi->connect_fd : -1;
    n.addr = peerOf(c);
    n.waitingSince = now;
    if (mWatchIdle) mWatchCv.notify_one();
    // Counted before the newcomer is inserted, hence the >= below: with maxConnections at 64 and
    // 64 others open, the newcomer would be the 65th, so one has to go. Connections already told
    // to close no longer count.
    unsigned total = 0, fromAddr = 0;
    for (auto& kv : mConns)
        if (!kv.second.closing) {
            total++;
            fromAddr += kv.second.addr == n.addr;
        }
    // Inserted before a victim is sought, so that the newcomer itself can be shut through its own
    // entry.
    auto self = mConns.emplace(c, n).first;
    const bool addrFull = fromAddr >= mCfg.perIp, full = total >= mCfg.maxConnections;
    if (!addrFull && !full) return;
    // The one that has waited longest for a request gives way: of the same address when that
    // address is at its limit, else of any.
    auto victim = mConns.end();
    // Milliseconds to microseconds: the default 1000 becomes 1000000, one second.
    const int64_t grace = (int64_t)mCfg.evictAfterMs * 1000;
    for (auto it = mConns.begin(); it != mConns.end(); ++it) {
        const Conn& o = it->second;
        // Skips the newcomer, those already closing, those being served and those that have waited
        // less than the grace time.
        if (it == self || o.closing || !o.waitingSince || now - o.waitingSince < grace) continue;
        // With the address at its limit, closing a connection from elsewhere would not bring that
        // address back under it.
        if (addrFull && o.addr != n.addr) continue;
        if (victim == mConns.end() || o.waitingSince < victim->second.waitingSince) victim = it;
    }
    shutConn(victim != mConns.end() ? victim : self);
}

// Runs on mWatch and holds mConnMtx except while it sleeps. Every wake-up, even a spurious one,
// rescans the table, so waking too early does no harm.
void HttpServer::watchdog() {
    std::unique_lock<std::mutex> lk(mConnMtx);
    const int64_t limit = (int64_t)mCfg.requestSec * 1000000;
    while (!mStopWatch) {
        int64_t now = steadyUs(), next = INT64_MAX;
        for (auto it = mConns.begin(); it != mConns.end(); ++it) {
            const Conn& c = it->second;
            if (c.closing || !c.waitingSince) continue;
            // The test is strict, so the wake-up time computed below adds 1 microsecond; waking at
            // exactly the limit would find nothing to close yet.
            if (now - c.waitingSince > limit)
                shutConn(it);
            else
                next = std::min(next, c.waitingSince + limit + 1);
        }
        // Asleep until the first waiting connection's limit, or, with none waiting, until one
        // begins to wait (connEvent wakes it) or the server stops.
        mWatchIdle = next == INT64_MAX;
        if (mWatchIdle)
            mWatchCv.wait(lk);
        else
            mWatchCv.wait_for(lk, std::chrono::microseconds(next - now));
    }
}

// The watchdog and the library's callbacks use this object, so both must have ended before its
// members are destroyed.
HttpServer::~HttpServer() { stop(); }

void HttpServer::start() {
    // A second start() on a running server does nothing.
    if (mDaemon) return;
    const std::string where = mCfg.host + ":" + std::to_string(mCfg.port);
    sockaddr_in sa{};
    std::string err;
    if (!resolve(mCfg.host, sa, err)) throw std::runtime_error("cannot serve HTTP on " + where + ": " + err);
    sa.sin_port = htons(mCfg.port);
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG;
    if (MHD_is_feature_supported(MHD_FEATURE_EPOLL) == MHD_YES) flags |= MHD_USE_EPOLL;
    if (tls()) {
        if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES)
            throw std::runtime_error("cannot serve HTTPS on " + where +
                                     ": the HTTP library is built without TLS");
        flags |= MHD_USE_TLS;
    }
    // The limits are kept by connEvent(); the library's own cap leaves room for connections that
    // were told to go and are not closed yet (the library divides it among its threads).
    const unsigned hardLimit = 2 * mCfg.maxConnections * (mCfg.threads ? mCfg.threads : 1);
    {
        // Cleared so that a server that was stopped can start again; a flag left set would end the
        // new watchdog at once.
        std::lock_guard<std::mutex> lk(mConnMtx);
        mStopWatch = false;
    }
    // Cleared so that a failure below does not report an error left over from an earlier call.
    errno = 0;
    // The two calls differ just in the key and certificate. With the defaults hardLimit is 2 * 64
    // * 4 = 512, which gives each of the 4 threads 128, twice maxConnections.
    if (tls())
        mDaemon = MHD_start_daemon(
            flags, mCfg.port, nullptr, nullptr, &onRequest, this, MHD_OPTION_EXTERNAL_LOGGER, &onLog, nullptr,
            MHD_OPTION_SOCK_ADDR, &sa,
            MHD_OPTION_CONNECTION_LIMIT, hardLimit,
            MHD_OPTION_CONNECTION_TIMEOUT, mCfg.timeoutSec, MHD_OPTION_THREAD_POOL_SIZE, mCfg.threads,
            MHD_OPTION_CONNECTION_MEMORY_LIMIT, (size_t)65536, MHD_OPTION_LISTENING_ADDRESS_REUSE, 1,
            MHD_OPTION_NOTIFY_COMPLETED, &onCompleted, this, MHD_OPTION_NOTIFY_CONNECTION, &onConnection, this,
            MHD_OPTION_HTTPS_MEM_KEY, mCfg.keyPem.c_str(), MHD_OPTION_HTTPS_MEM_CERT, mCfg.certPem.c_str(),
            MHD_OPTION_END);
    else
        mDaemon = MHD_start_daemon(
            flags, mCfg.port, nullptr, nullptr, &onRequest, this, MHD_OPTION_EXTERNAL_LOGGER, &onLog, nullptr,
            MHD_OPTION_SOCK_ADDR, &sa,
            MHD_OPTION_CONNECTION_LIMIT, hardLimit,
            MHD_OPTION_CONNECTION_TIMEOUT, mCfg.timeoutSec, MHD_OPTION_THREAD_POOL_SIZE, mCfg.threads,
            MHD_OPTION_CONNECTION_MEMORY_LIMIT, (size_t)65536, MHD_OPTION_LISTENING_ADDRESS_REUSE, 1,
            MHD_OPTION_NOTIFY_COMPLETED, &onCompleted, this, MHD_OPTION_NOTIFY_CONNECTION, &onConnection, this,
            MHD_OPTION_END);
    if (!mDaemon)
        throw std::runtime_error(
            "cannot serve HTTP on " + where + ": " +
            (errno ? strerror(errno) : "the HTTP library refused (a bad key or certificate?)"));
    // With port 0 the system picks the port, so the real one is asked of the library.
    const MHD_DaemonInfo* info = MHD_get_daemon_info(mDaemon, MHD_DAEMON_INFO_BIND_PORT);
    mPort = info && info->port ? info->port : mCfg.port;
    // Started last, so a failed start leaves no thread to join. Connections accepted in the
    // meantime are already in the table and are seen by the first scan.
    mWatch = std::thread([this] { watchdog(); });
}

void HttpServer::stop() {
    if (!mDaemon) return;
    {
        // Set under the mutex, so the change cannot slip in between the watchdog's test and its
        // wait, where the notification would be lost.
        std::lock_guard<std::mutex> lk(mConnMtx);
        mStopWatch = true;
    }
    mWatchCv.notify_all();
    if (mWatch.joinable()) mWatch.join();
    // Called without mConnMtx held: closing the remaining connections raises events that take it
    // in connEvent, and holding it here would deadlock.
    MHD_stop_daemon(mDaemon);
    mDaemon = nullptr;
}

// Uses the host as configured and the port actually bound, which is still 0 before the first
// start().
std::string HttpServer::url() const {
    return std::string(tls() ? "https" : "http") + "://" + mCfg.host + ":" + std::to_string(mPort) + "/";
}

}  // namespace daqweb
