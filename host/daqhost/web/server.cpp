#include "server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "app.h"
#include "oscada/tmess.h"

namespace daqweb {

void parseListen(const std::string& text, std::string& host, uint16_t& port) {
    size_t c = text.rfind(':');
    std::string p = c == std::string::npos ? text : text.substr(c + 1);
    host = c == std::string::npos ? std::string() : text.substr(0, c);
    if (host.empty()) host = "127.0.0.1";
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

struct ConnState {
    std::string body;
    bool tooLarge = false;
};

MHD_Result collect(void* cls, MHD_ValueKind, const char* key, const char* value) {
    auto* m = static_cast<std::map<std::string, std::string>*>(cls);
    std::string k = key ? key : "";
    for (char& ch : k) ch = (char)tolower((unsigned char)ch);
    (*m)[k] = value ? value : "";
    return MHD_YES;
}

MHD_Result collectArgs(void* cls, MHD_ValueKind, const char* key, const char* value) {
    auto* v = static_cast<std::vector<std::pair<std::string, std::string>>*>(cls);
    if (v->size() < 4096) v->emplace_back(key ? key : "", value ? value : "");
    return MHD_YES;
}

MHD_Result send(MHD_Connection* c, const HttpResponse& r) {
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
        cache |= h.first == "Cache-Control";
    }
    if (!cache) MHD_add_response_header(resp, "Cache-Control", "no-store");
    MHD_Result rc = MHD_queue_response(c, (unsigned)r.status, resp);
    MHD_destroy_response(resp);
    return rc;
}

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
            return send(c, errorResponse(413,
                                         "Request body too large (limit " +
                                             std::to_string(WebApp::kBodyLimit) + " bytes).",
                                         strncmp(url, "/api/", 5) == 0));
        }
        return MHD_YES;
    }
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
    if (st->tooLarge) return MHD_YES;

    HttpRequest req;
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

void onCompleted(void*, MHD_Connection*, void** conCls, MHD_RequestTerminationCode) {
    delete static_cast<ConnState*>(*conCls);
    *conCls = nullptr;
}

void onLog(void*, const char* fmt, va_list ap) {
    if (OSCADA::Mess) OSCADA::Mess->putArg("daqhost/http", OSCADA::TMess::Debug, fmt, ap);
}

}  // namespace

bool isLoopbackHost(const std::string& host) {
    sockaddr_in sa{};
    std::string err;
    bool lo = false;
    return resolve(host, sa, err, &lo) && lo;
}

HttpServer::HttpServer(Config cfg, WebApp& app) : mCfg(std::move(cfg)), mApp(app) {}

HttpServer::~HttpServer() { stop(); }

void HttpServer::start() {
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
    errno = 0;
    if (tls())
        mDaemon = MHD_start_daemon(
            flags, mCfg.port, nullptr, nullptr, &onRequest, this, MHD_OPTION_SOCK_ADDR, &sa,
            MHD_OPTION_CONNECTION_LIMIT, mCfg.maxConnections, MHD_OPTION_PER_IP_CONNECTION_LIMIT, mCfg.perIp,
            MHD_OPTION_CONNECTION_TIMEOUT, mCfg.timeoutSec, MHD_OPTION_THREAD_POOL_SIZE, mCfg.threads,
            MHD_OPTION_CONNECTION_MEMORY_LIMIT, (size_t)65536, MHD_OPTION_LISTENING_ADDRESS_REUSE, 1,
            MHD_OPTION_NOTIFY_COMPLETED, &onCompleted, nullptr, MHD_OPTION_EXTERNAL_LOGGER, &onLog, nullptr,
            MHD_OPTION_HTTPS_MEM_KEY, mCfg.keyPem.c_str(), MHD_OPTION_HTTPS_MEM_CERT, mCfg.certPem.c_str(),
            MHD_OPTION_END);
    else
        mDaemon = MHD_start_daemon(
            flags, mCfg.port, nullptr, nullptr, &onRequest, this, MHD_OPTION_SOCK_ADDR, &sa,
            MHD_OPTION_CONNECTION_LIMIT, mCfg.maxConnections, MHD_OPTION_PER_IP_CONNECTION_LIMIT, mCfg.perIp,
            MHD_OPTION_CONNECTION_TIMEOUT, mCfg.timeoutSec, MHD_OPTION_THREAD_POOL_SIZE, mCfg.threads,
            MHD_OPTION_CONNECTION_MEMORY_LIMIT, (size_t)65536, MHD_OPTION_LISTENING_ADDRESS_REUSE, 1,
            MHD_OPTION_NOTIFY_COMPLETED, &onCompleted, nullptr, MHD_OPTION_EXTERNAL_LOGGER, &onLog, nullptr,
            MHD_OPTION_END);
    if (!mDaemon)
        throw std::runtime_error(
            "cannot serve HTTP on " + where + ": " +
            (errno ? strerror(errno) : "the HTTP library refused (a bad key or certificate?)"));
    const MHD_DaemonInfo* info = MHD_get_daemon_info(mDaemon, MHD_DAEMON_INFO_BIND_PORT);
    mPort = info && info->port ? info->port : mCfg.port;
}

void HttpServer::stop() {
    if (!mDaemon) return;
    MHD_stop_daemon(mDaemon);
    mDaemon = nullptr;
}

std::string HttpServer::url() const {
    return std::string(tls() ? "https" : "http") + "://" + mCfg.host + ":" + std::to_string(mPort) + "/";
}

}  // namespace daqweb
