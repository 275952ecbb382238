#include "edge.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <unordered_map>

#include "archive/archive.h"
#include "hostint.h"

using namespace OSCADA;

namespace daqcentre {

namespace {

constexpr const char* kCat = "Centre";
constexpr int64_t kSyncEveryUs = 100000;    // a sync with the broker at most this often
constexpr int64_t kStoreEveryUs = 2000000;  // marks written to the archive file this often
constexpr int64_t kWindowUs = 600000000;    // catch-up reads this much of each archive at a time
constexpr int64_t kStepUs = 5000;           // a catch-up step works this long at most, then live values
constexpr int64_t kGraceUs = 2000000;       // values stamped before a cutoff may still be arriving
constexpr int kMaxMetrics = 2000;           // metrics in one message at most
constexpr size_t kMaxBatch = 2000;          // values taken from the queue at a time

constexpr int64_t kDelayWindowUs = 10000000;  // the delay figures cover this much time

int64_t steadyUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool validId(const std::string& s) { return !s.empty() && s.find_first_of("+/#") == std::string::npos; }

std::string hostName() {
    char buf[256] = {0};
    if (gethostname(buf, sizeof(buf) - 1) != 0 || !*buf) return "daqhost";
    return buf;
}

// The login file: "username NAME" and "password SECRET" lines; owner-only, since it holds a secret.
void readAuth(const std::string& file, std::string& user, std::string& pass) {
    struct stat st;
    if (stat(file.c_str(), &st) != 0)
        throw std::runtime_error("--mqtt-auth: the file '" + file + "' cannot be read: " + strerror(errno));
    if (st.st_mode & 077)
        throw std::runtime_error("--mqtt-auth: the file '" + file +
                                 "' holds a password and may be read by others; make it owner-only (chmod 600)");
    std::ifstream in(file);
    if (!in) throw std::runtime_error("--mqtt-auth: the file '" + file + "' cannot be read");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t sp = line.find(' ');
        std::string key = line.substr(0, sp), val = sp == std::string::npos ? "" : line.substr(sp + 1);
        if (key == "username")
            user = val;
        else if (key == "password")
            pass = val;
        else if (!key.empty() && key[0] != '#')
            throw std::runtime_error("--mqtt-auth: '" + file +
                                     "' holds a line that is neither \"username NAME\" nor \"password SECRET\"");
    }
    if (user.empty()) throw std::runtime_error("--mqtt-auth: '" + file + "' names no username");
}

std::string mosqError(int rc) {
    if (rc == MOSQ_ERR_ERRNO) return strerror(errno);
    return mosquitto_strerror(rc);
}

void addBdSeq(spb::Payload& p, int bd) {
    auto* m = p.add_metrics();
    m->set_name("bdSeq");
    m->set_datatype(SpInt64);
    m->set_long_value(uint64_t(bd));
}

}  // namespace

bool splitArch(const std::string& arch, std::string& device, std::string& metric) {
    if (arch.compare(0, 4, "DAQ.") != 0) return false;
    size_t m = arch.find('.', 4);
    if (m == std::string::npos) return false;
    size_t c = arch.find('.', m + 1);
    if (c == std::string::npos) return false;
    device = arch.substr(4, c - 4);
    metric = arch.substr(c + 1);
    for (char& ch : metric)
        if (ch == '.') ch = '/';
    return true;
}

EdgeNode::EdgeNode(const CentreSettings& s, RequestHandler proc) : mSet(s), mProc(std::move(proc)) {
    std::string url = s.url;
    if (url.compare(0, 7, "mqtt://") == 0) {
        url = url.substr(7);
    } else if (url.compare(0, 8, "mqtts://") == 0) {
        url = url.substr(8);
        mTls = true;
        mPort = 8883;
    } else
        throw std::runtime_error("--mqtt: '" + s.url + "' is no mqtt://HOST[:PORT] or mqtts://HOST[:PORT]");
    if (!url.empty() && url.back() == '/') url.pop_back();
    size_t colon = url.rfind(':');
    mHost = url.substr(0, colon);
    if (colon != std::string::npos) {
        std::string p = url.substr(colon + 1);
        char* end = nullptr;
        long n = strtol(p.c_str(), &end, 10);
        if (p.empty() || *end || n < 1 || n > 65535) throw std::runtime_error("--mqtt: '" + p + "' is no port");
        mPort = int(n);
    }
    // A login in the URL would show on the command line: it goes in --mqtt-auth.
    if (mHost.empty() || mHost.find_first_of("/@") != std::string::npos)
        throw std::runtime_error("--mqtt: '" + s.url + "' names no host (a login goes in --mqtt-auth FILE)");
    if (mTls && s.caFile.empty())
        throw std::runtime_error("--mqtt: mqtts:// needs --mqtt-ca FILE, the CA the broker's certificate chains to");
    if (!mTls && !s.caFile.empty()) throw std::runtime_error("--mqtt-ca goes with an mqtts:// broker");
    if (!s.caFile.empty() && access(s.caFile.c_str(), R_OK) != 0)
        throw std::runtime_error("--mqtt-ca: the file '" + s.caFile + "' cannot be read");
    if (!s.authFile.empty()) readAuth(s.authFile, mUser, mPass);
    mNodeId = s.node.empty() ? hostName() : s.node;
    if (!validId(s.group)) throw std::runtime_error("--mqtt-group: '" + s.group + "' is empty or holds + / #");
    if (!validId(mNodeId)) throw std::runtime_error("--mqtt-node: '" + mNodeId + "' is empty or holds + / #");
    if (!s.primary.empty() && !validId(s.primary))
        throw std::runtime_error("--mqtt-primary: '" + s.primary + "' holds + / #");
    mClientId = "daqhost:" + s.group + ":" + mNodeId;
    mStatus = std::make_shared<CentreStatus>();
    mStatus->broker = s.url;
    mStatus->group = s.group;
    mStatus->node = mNodeId;
    mStatus->primary = s.primary;
    mStartUs = nowUs();
    if (ArchiveStore* st = ArchiveStore::get()) {
        mMarks = std::make_unique<MarkStore>(st->file());
        for (auto& m : mMarks->load()) {
            auto ins = mArch.emplace(m.first, ArchOut()).first;
            ArchOut& a = ins->second;
            a.name = &ins->first;
            a.mark = a.hist = a.liveSent = a.liveAcked = m.second;
        }
        mMarkWriter = std::make_unique<MarkWriter>(*mMarks, [](const std::string& err) {
            Mess->put(kCat, TMess::Error, "The centre's marks cannot be stored in the archive file: %s", err.c_str());
        });
    }
}

EdgeNode::~EdgeNode() {
    stop();
    // Its pending marks name archives by mArch's keys: written and ended while they exist.
    mMarkWriter.reset();
    if (mMosq) mosquitto_destroy(mMosq);
}

std::string EdgeNode::topic(const char* type, const std::string& device) const {
    return "spBv1.0/" + mSet.group + "/" + type + "/" + mNodeId + (device.empty() ? "" : "/" + device);
}

std::string EdgeNode::willPayload(int bdSeq) const {
    spb::Payload p;
    p.set_timestamp(spMs(nowUs()));
    addBdSeq(p, bdSeq);
    return p.SerializeAsString();
}

void EdgeNode::start() {
    mosquitto_lib_init();
    mMosq = mosquitto_new(mClientId.c_str(), true, this);
    if (!mMosq) throw std::runtime_error("the MQTT client cannot be made: " + std::string(strerror(errno)));
    mosquitto_threaded_set(mMosq, true);
    mosquitto_int_option(mMosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // Each message goes out as it is queued: without this a message written while the broker has
    // not yet acknowledged the last one waits for that (Nagle), up to the broker's delayed ack.
    mosquitto_int_option(mMosq, MOSQ_OPT_TCP_NODELAY, 1);
    if (!mUser.empty()) mosquitto_username_pw_set(mMosq, mUser.c_str(), mPass.c_str());
    if (mTls) {
        int rc = mosquitto_tls_set(mMosq, mSet.caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error("--mqtt-ca: " + mosqError(rc));
    }
    mosquitto_connect_callback_set(mMosq, [](mosquitto*, void* o, int rc) { static_cast<EdgeNode*>(o)->onConnect(rc); });
    mosquitto_disconnect_callback_set(mMosq,
                                      [](mosquitto*, void* o, int rc) { static_cast<EdgeNode*>(o)->onDisconnect(rc); });
    mosquitto_message_callback_set(mMosq, [](mosquitto*, void* o, const mosquitto_message* m) {
        static_cast<EdgeNode*>(o)->onMessage(m);
    });
    mosquitto_unsubscribe_callback_set(
        mMosq, [](mosquitto*, void* o, int mid) { static_cast<EdgeNode*>(o)->onUnsubscribe(mid); });
    // The library's own errors (a TLS handshake's reason) become the link's last error.
    mosquitto_log_callback_set(mMosq, [](mosquitto*, void* o, int level, const char* str) {
        if (!(level & MOSQ_LOG_ERR) || !str) return;
        auto* self = static_cast<EdgeNode*>(o);
        std::lock_guard<std::mutex> lk(self->mStatus->mx);
        self->mLibError = str;
    });
    centreObserverSet(this);
    mWorker = std::thread([this] { work(); });
    mNet = std::thread([this] { netLoop(); });
    Mess->put(kCat, TMess::Info, "Linking to the centre's broker %s as edge node %s/%s.", mSet.url.c_str(),
              mSet.group.c_str(), mNodeId.c_str());
}

void EdgeNode::stop() {
    if (!mWorker.joinable() && !mNet.joinable()) return;
    centreObserverSet(nullptr);
    {
        std::lock_guard<std::mutex> lk(mMx);
        mStop = true;
    }
    mCv.notify_all();
    if (mWorker.joinable()) mWorker.join();
    mNetStop = true;
    if (mNet.joinable()) mNet.join();
    std::lock_guard<std::mutex> lk(mStatus->mx);
    mStatus->state = "stopped";
}

void EdgeNode::setError(const std::string& why) {
    std::lock_guard<std::mutex> lk(mStatus->mx);
    mStatus->lastError = why;
    mStatus->lastErrorTm = nowUs();
}

// ---- Network thread ----

bool EdgeNode::favoured(bool on) {
    if (mSet.nice >= 0 || mNiceRefused) return false;
    // The station's nice value is the process's (its main thread's), which the link never changes.
    errno = 0;
    int base = getpriority(PRIO_PROCESS, id_t(getpid()));
    if (errno) return false;
    pid_t tid = pid_t(syscall(SYS_gettid));
    int want = on ? std::max(-20, base + mSet.nice) : base;
    if (setpriority(PRIO_PROCESS, id_t(tid), want) == 0) return true;
    if (on && !mNiceRefused.exchange(true))
        Mess->put(kCat, TMess::Notice,
                  "A nice value of %d for the centre link's live work is not allowed here (%s); it runs at the "
                  "station's.",
                  want, strerror(errno));
    return false;
}

bool EdgeNode::realtime(bool on) {
    if (mSet.prior <= 0 || mRtRefused) return favoured(on);
    sched_param sp{};
    sp.sched_priority = on ? std::min(mSet.prior, sched_get_priority_max(SCHED_RR)) : 0;
    int rc = pthread_setschedparam(pthread_self(), on ? SCHED_RR : SCHED_OTHER, &sp);
    if (rc == 0) return true;
    if (!mRtRefused.exchange(true))
        Mess->put(kCat, TMess::Notice, "Real-time priority %d for the centre link is not allowed here (%s); it runs at normal priority.",
                  mSet.prior, strerror(rc));
    return favoured(on);
}

void EdgeNode::netLoop() {
    realtime(true);  // writes what the worker publishes as soon as it is queued
    double backoff = mSet.retryMin;
    int nextBd = 0;
    std::string lastLogged;
    auto pause = [&](double sec) {
        for (int i = 0; i < int(sec * 20) && !mNetStop; i++) usleep(50000);
    };
    while (!mNetStop) {
        int bd = nextBd;
        std::string will = willPayload(bd);
        mosquitto_will_set(mMosq, topic("NDEATH").c_str(), int(will.size()), will.data(), 1, false);
        {
            std::lock_guard<std::mutex> lk(mStatus->mx);
            mStatus->state = "connecting";
            mLibError.clear();
        }
        int rc = mosquitto_connect(mMosq, mHost.c_str(), mPort, mSet.keepAliveSec);
        if (rc != MOSQ_ERR_SUCCESS) {  // no CONNECT went out: the next attempt keeps this bdSeq
            std::string why = "cannot connect to " + mSet.url + ": " + mosqError(rc);
            {
                std::lock_guard<std::mutex> lk(mStatus->mx);
                if (rc == MOSQ_ERR_TLS)
                    why += " (" + (mLibError.empty() ? std::string("TLS handshake failed") : mLibError) +
                           "; is the broker's certificate signed by the CA of --mqtt-ca, for this host name?)";
            }
            setError(why);
            if (why != lastLogged)
                Mess->put(kCat, TMess::Warning, "The centre's broker: %s; retrying with back-off (%.1f s and on).",
                          why.c_str(), backoff);
            lastLogged = why;
            pause(backoff);
            backoff = std::min(backoff * 2, mSet.retryMax);
            continue;
        }
        nextBd = (bd + 1) % 256;  // every CONNECT has a bdSeq of its own
        {
            std::lock_guard<std::mutex> lk(mMx);
            mConnBdSeq = bd;
        }
        bool accepted = false, closing = false;
        for (int idle = 0; idle < 40;) {
            rc = mosquitto_loop(mMosq, 50, 1);
            bool drop = false;
            {
                std::lock_guard<std::mutex> lk(mMx);
                accepted |= mConnected;
                drop = mDropSession;
                mDropSession = false;
            }
            if ((drop || mNetStop) && !closing) {
                closing = true;
                mosquitto_disconnect(mMosq);
            }
            if (rc != MOSQ_ERR_SUCCESS) break;
            if (closing) idle++;  // a clean end gets a moment to write what is queued
        }
        {
            std::lock_guard<std::mutex> lk(mMx);
            if (mConnected) {
                mConnected = false;
                mLinkChanged = true;
            }
        }
        mCv.notify_all();
        if (mNetStop) break;
        if (accepted) {
            backoff = mSet.retryMin;
            lastLogged.clear();
        } else if (!closing) {
            // Ended before the broker accepted the session: a TLS handshake that failed, or a
            // broker that closed (a refused login has been reported by onConnect already).
            std::string why;
            {
                std::lock_guard<std::mutex> lk(mStatus->mx);
                if (!mLibError.empty())
                    why = "the TLS session with " + mSet.url + " failed: " + mLibError +
                          " (is the broker's certificate signed by the CA of --mqtt-ca, for this host name?)";
                else if (mStatus->lastError.find("refused the session") == std::string::npos)
                    why = "the broker " + mSet.url + " closed the connection: " + mosqError(rc);
            }
            if (!why.empty()) {
                setError(why);
                if (why != lastLogged)
                    Mess->put(kCat, TMess::Error, "The centre's broker: %s; retrying with back-off.", why.c_str());
                lastLogged = why;
            }
        }
        pause(backoff);
        if (!accepted) backoff = std::min(backoff * 2, mSet.retryMax);
    }
}

void EdgeNode::onConnect(int rc) {
    if (rc != 0) {
        std::string why = std::string("the broker refused the session: ") + mosquitto_connack_string(rc);
        setError(why);
        Mess->put(kCat, TMess::Error, "The centre's broker %s: %s; retrying with back-off.", mSet.url.c_str(),
                  why.c_str());
        mosquitto_disconnect(mMosq);
        return;
    }
    mosquitto_subscribe(mMosq, nullptr, topic("NCMD").c_str(), 1);
    mosquitto_subscribe(mMosq, nullptr, (topic("DCMD") + "/+").c_str(), 1);
    if (!mSet.primary.empty()) mosquitto_subscribe(mMosq, nullptr, ("spBv1.0/STATE/" + mSet.primary).c_str(), 1);
    Mess->put(kCat, TMess::Notice, "Connected to the centre's broker %s.", mSet.url.c_str());
    {
        std::lock_guard<std::mutex> lk(mMx);
        mConnected = true;
        mLinkChanged = true;
        mPrimaryOnline = false;  // each session waits for the primary host's STATE anew
    }
    mCv.notify_all();
}

void EdgeNode::onDisconnect(int rc) {
    bool was;
    {
        std::lock_guard<std::mutex> lk(mMx);
        was = mConnected;
        mConnected = false;
        mLinkChanged = true;
    }
    mCv.notify_all();
    if (was && rc != 0) {
        setError("the connection to the broker was lost");
        Mess->put(kCat, TMess::Warning,
                  "The connection to the centre's broker %s was lost; values are kept in the archives and "
                  "sent when it is back.",
                  mSet.url.c_str());
    }
}

void EdgeNode::onMessage(const mosquitto_message* msg) {
    std::string t = msg->topic ? msg->topic : "";
    std::string body(static_cast<const char*>(msg->payload), size_t(msg->payloadlen));
    std::string ncmd = topic("NCMD"), dcmd = topic("DCMD") + "/";
    {
        std::lock_guard<std::mutex> lk(mMx);
        if (t == ncmd)
            mCmds.push_back({true, "", body});
        else if (t.compare(0, dcmd.size(), dcmd) == 0)
            mCmds.push_back({false, t.substr(dcmd.size()), body});
        else if (!mSet.primary.empty() && t == "spBv1.0/STATE/" + mSet.primary) {
            try {
                auto j = nlohmann::json::parse(body);
                bool online = j.at("online").get<bool>();
                int64_t ts = j.at("timestamp").get<int64_t>();
                if (ts >= mPrimaryTs) {
                    mPrimaryTs = ts;
                    mPrimaryOnline = online;
                    mLinkChanged = true;
                }
            } catch (std::exception& e) {
                Mess->put(kCat, TMess::Warning, "The primary host's STATE is not readable: %s", e.what());
            }
        } else
            return;
    }
    mCv.notify_all();
}

void EdgeNode::onUnsubscribe(int mid) {
    {
        std::lock_guard<std::mutex> lk(mMx);
        mAcks.push_back(mid);
    }
    mCv.notify_all();
}

// ---- The host's observer ----

uint32_t EdgeNode::numberOf(TVArchive& ar, int sid, const void* store) {
    if (store != mNumStore) {
        mNumOfStore.clear();
        mNumStore = store;
    }
    StoreSlot* slot = sid > 0 && size_t(sid) < mNumOfStore.size() ? &mNumOfStore[size_t(sid)] : nullptr;
    if (slot && slot->ar == &ar) return slot->num;
    uint32_t num;
    const std::string& name = ar.id();
    auto n = mNumByName.find(name);
    if (n != mNumByName.end())
        num = n->second;
    else {
        num = uint32_t(mNames.size());
        mNames.push_back(name);
        mNumByName.emplace(name, num);
    }
    if (sid > 0) {
        if (size_t(sid) >= mNumOfStore.size()) mNumOfStore.resize(size_t(sid) + 1);
        mNumOfStore[size_t(sid)] = StoreSlot{&ar, num};
    }
    return num;
}

void EdgeNode::valueArchived(TVal& val, TVArchive& ar, const TVariant& v, int64_t tm) {
    // A write outside a batch (a stale mark, a sign's field): a batch of one.
    valuesArchived({ArchivedValue{&val, &ar, v, tm}});
}

void EdgeNode::valuesArchived(const std::vector<ArchivedValue>& vals) {
    // Made ready before the lock is taken: a task preempted while it holds the lock keeps the
    // link's threads waiting (at a higher priority they cannot make it run), so under the lock
    // only the archives' numbers are found and the values moved in.
    int64_t queued = steadyUs();
    const void* store = ArchiveStore::get();
    std::vector<Value> ready;
    ready.reserve(vals.size());
    for (const ArchivedValue& x : vals)
        ready.push_back(Value{0, nullptr, x.val->fld().type(), x.v, x.tm, spQualityOf(x.v, x.val->quality()), queued});
    bool first;
    {
        std::lock_guard<std::mutex> lk(mMx);
        first = mValues.empty();
        for (size_t i = 0; i < ready.size(); i++) {
            ready[i].arch = numberOf(*vals[i].ar, vals[i].ar->storeId(), store);
            ready[i].name = &mNames[ready[i].arch];
            mValues.push_back(std::move(ready[i]));
        }
    }
    if (first) mCv.notify_all();
}

void EdgeNode::controllerState(const std::string& path, bool running) {
    {
        std::lock_guard<std::mutex> lk(mMx);
        mStates.push_back({path, running});
    }
    mCv.notify_all();
}

// ---- Worker thread ----

void EdgeNode::publish(const std::string& t, spb::Payload& p, int qos) {
    p.set_timestamp(spMs(nowUs()));
    std::string& data = mWire;
    data.clear();
    p.SerializeToString(&data);
    int rc = mosquitto_publish(mMosq, nullptr, t.c_str(), int(data.size()), data.data(), qos, false);
    if (rc != MOSQ_ERR_SUCCESS) {
        setError("publishing on " + t + " failed: " + mosqError(rc));
        return;
    }
    std::lock_guard<std::mutex> lk(mStatus->mx);
    mStatus->sent++;
}

void EdgeNode::publishSeq(const std::string& t, spb::Payload& p) {
    mSeq = (mSeq + 1) % 256;
    p.set_seq(uint64_t(mSeq));
    publish(t, p);
}

EdgeNode::ArchOut& EdgeNode::archOut(const std::string& arch, int64_t firstTm, int64_t gridUs) {
    auto it = mArch.find(arch);
    if (it != mArch.end()) {
        if (!it->second.split) {  // known from the stored marks only
            it->second.split = true;
            it->second.valid = splitArch(arch, it->second.device, it->second.metric);
        }
        return it->second;
    }
    auto ins = mArch.emplace(arch, ArchOut()).first;
    ArchOut& a = ins->second;
    a.name = &ins->first;
    a.split = true;
    a.valid = splitArch(arch, a.device, a.metric);
    // An archive seen for the first time: its values from now on (or from this station's start,
    // when a birth finds it, on the archive's grid: a value taken at the start may be stamped with
    // the start of its second or of its grid's cell) are to go out.
    a.mark = a.hist = a.liveSent = a.liveAcked = firstTm ? firstTm - 1 : mStartUs / gridUs * gridUs - 1;
    markDirty(a);
    return a;
}

void EdgeNode::nodeBirth() {
    spb::Payload p;
    mSeq = 0;
    p.set_seq(0);
    int bd;
    {
        std::lock_guard<std::mutex> lk(mMx);
        bd = mConnBdSeq;
    }
    addBdSeq(p, bd);
    auto* m = p.add_metrics();
    m->set_name("Node Control/Rebirth");
    m->set_datatype(SpBoolean);
    m->set_boolean_value(false);
    for (const char* n : {"Node Control/Start", "Node Control/Stop"}) {
        m = p.add_metrics();
        m->set_name(n);
        m->set_datatype(SpString);
        m->set_string_value("");
    }
    publish(topic("NBIRTH"), p);
    std::lock_guard<std::mutex> lk(mStatus->mx);
    mStatus->bdSeq = bd;
}

void EdgeNode::deviceBirth(const std::string& path) {
    std::string device = path.compare(0, 4, "DAQ.") == 0 ? path.substr(4) : path;
    size_t dot = device.find('.');
    if (dot == std::string::npos) return;
    std::string mod = device.substr(0, dot), cid = device.substr(dot + 1);
    spb::Payload p;
    std::set<std::string> metrics;
    std::vector<std::string> archives;
    try {
        AutoHD<TController> c = SYS->daq().at().at(mod).at().at(cid);
        if (!c.at().startStat()) return;
        std::vector<std::string> prms;
        c.at().list(prms);
        for (const std::string& pid : prms) {
            AutoHD<TParamContr> prm = c.at().at(pid);
            std::vector<std::string> attrs;
            prm.at().vlList(attrs);
            for (const std::string& aid : attrs) {
                AutoHD<TVal> v = prm.at().vlAt(aid);
                if (!prm.at().vlArchWanted(v.at())) continue;
                int64_t tm = 0;
                TVariant val = v.at().get(&tm);
                auto* m = p.add_metrics();
                m->set_name(pid + "/" + aid);
                if (tm) m->set_timestamp(spMs(tm));
                spSetValue(*m, v.at().fld().type(), val);
                spSetQuality(*m, spQualityOf(val, v.at().quality()));
                metrics.insert(m->name());
                archives.push_back(v.at().archName());
                AutoHD<TVArchive> ar;
                {
                    MtxAlloc res(prm.at().cfgResV(), true);  // guards the attribute's archive link
                    ar = v.at().arch();
                }
                int64_t grid = !ar.freeStat() && ar.at().hardGrid() ? std::max<int64_t>(ar.at().period(), 1000000) : 1000000;
                archOut(archives.back(), 0, grid);
            }
            // A sign's display field takes requests from the centre (DCMD PRM/request).
            if (mod == "Dianming") {
                auto* m = p.add_metrics();
                m->set_name(pid + "/request");
                m->set_datatype(SpString);
                m->set_string_value("");
            }
        }
    } catch (TError& e) {
        Mess->put(kCat, TMess::Warning, "No birth for '%s': %s", path.c_str(), e.mess.c_str());
        return;
    }
    auto* m = p.add_metrics();
    m->set_name("State/Running");
    m->set_datatype(SpBoolean);
    m->set_boolean_value(true);
    for (const char* n : {"Device Control/Start", "Device Control/Stop"}) {
        m = p.add_metrics();
        m->set_name(n);
        m->set_datatype(SpBoolean);
        m->set_boolean_value(false);
    }
    publishSeq(topic("DBIRTH", device), p);
    Device& dev = mDevs[device];
    dev.id = device;
    bool wasBorn = dev.born;
    dev.born = true;
    dev.gen++;
    dev.path = path;
    dev.metrics = std::move(metrics);
    dev.archives = archives;
    std::vector<ArchOut*> before;
    before.swap(dev.archOuts);
    for (const std::string& an : archives) dev.archOuts.push_back(&archOut(an, 0));
    // An archive switched off meanwhile is no metric of the device any more: what it still had
    // to send from the archive is not the centre's (its birth does not name it).
    for (ArchOut* a : before)
        if (a->catching && std::find(dev.archOuts.begin(), dev.archOuts.end(), a) == dev.archOuts.end()) a->catching = false;
    // A device coming to life: what its archives took while it was not live goes out from them.
    int64_t now = nowUs();
    for (ArchOut* ap : dev.archOuts) {
        ArchOut& a = *ap;
        if (a.catching) {  // one that was under way when the device died
            mCatchUpIdle = false;
            mCatchHi = INT64_MIN;
        }
        if (wasBorn || a.catching) continue;
        a.cutoff = now;
        a.hist = a.mark;
        a.catching = a.mark < now && ArchiveStore::get();
        if (a.catching) {
            mCatchUpIdle = false;
            mCatchHi = INT64_MIN;  // a new round, from this archive's place
        }
    }
}

void EdgeNode::deviceDeath(const std::string& path) {
    std::string device = path.compare(0, 4, "DAQ.") == 0 ? path.substr(4) : path;
    auto it = mDevs.find(device);
    if (it == mDevs.end() || !it->second.born) return;
    it->second.born = false;
    for (const std::string& an : it->second.archives) {
        ArchOut& a = archOut(an, 0);
        a.hist = a.mark;  // a catch-up under way starts again from what was confirmed
        if (a.catching) {
            mCatchUpIdle = false;
            mCatchHi = INT64_MIN;  // a new round, from this archive's place
        }
    }
    spb::Payload p;
    publishSeq(topic("DDEATH", device), p);
}

void EdgeNode::linkUp() {
    mBorn = true;
    nodeBirth();
    forEachController([this](TController& c) {
        if (c.startStat()) deviceBirth(c.nodePath('.'));
    });
    std::lock_guard<std::mutex> lk(mStatus->mx);
    mStatus->state = "online";
}

void EdgeNode::linkDown() {
    mBorn = false;
    for (auto& d : mDevs) d.second.born = false;
    mSyncs.clear();
    mHistSyncs.clear();
    mHistInFlight = mHistUnsyncedMsgs = 0;
    mCatchUpWait = false;
    mCatchHi = INT64_MIN;
    for (ArchOut* a : mUnsynced) a->inUnsynced = false;
    mUnsynced.clear();
    mUnsyncedHist = false;
    for (auto& a : mArch) {
        a.second.hist = a.second.mark;
        a.second.liveSent = a.second.liveAcked;
        a.second.catching = false;
    }
}

void EdgeNode::delayTaken(int64_t queuedUs, int64_t now) {
    int64_t d = std::max<int64_t>(0, now - queuedUs);
    mDelays[size_t(std::min<int64_t>(d / 1000, kDelaySteps - 1))]++;
    mDelayN++;
    mDelayMaxUs = std::max(mDelayMaxUs, d);
}

void EdgeNode::delayWindow(int64_t now) {
    if (!mDelayFrom) mDelayFrom = now;
    if (now - mDelayFrom < kDelayWindowUs) return;
    double p50 = -1, p99 = -1, mx = -1;
    if (mDelayN) {
        // A step's upper edge: the figure is never below the delay it stands for.
        auto at = [&](double q) {
            int64_t want = std::max<int64_t>(1, int64_t(q * double(mDelayN) + 0.999999)), seen = 0;
            for (int i = 0; i < kDelaySteps; i++)
                if ((seen += mDelays[size_t(i)]) >= want) return std::min(double(i + 1), mDelayMaxUs / 1000.0);
            return mDelayMaxUs / 1000.0;
        };
        p50 = at(0.5);
        p99 = at(0.99);
        mx = mDelayMaxUs / 1000.0;
    }
    std::fill(mDelays.begin(), mDelays.end(), 0);
    mDelayN = mDelayMaxUs = 0;
    int64_t from = daqcentre::nowUs() - (now - mDelayFrom);
    mDelayFrom = now;
    std::lock_guard<std::mutex> lk(mStatus->mx);
    mStatus->delayFrom = from;
    mStatus->delayP50 = p50;
    mStatus->delayP99 = p99;
    mStatus->delayMax = mx;
}

void EdgeNode::markDirty(ArchOut& a) {
    if (a.dirty) return;
    a.dirty = true;
    mDirty.push_back(&a);
}

EdgeNode::Pending& EdgeNode::unsynced(ArchOut& a) {
    if (!a.inUnsynced) {
        a.inUnsynced = true;
        a.unsynced = Pending();
        mUnsynced.push_back(&a);
    }
    return a.unsynced;
}

void EdgeNode::sendData(Device& dev) {
    publishSeq(topic("DDATA", dev.id), dev.out);
    int64_t now = steadyUs();
    for (int64_t q : dev.queued) delayTaken(q, now);
    dev.out.Clear();
    dev.queued.clear();
    dev.pending = false;
}

void EdgeNode::publishValues(std::vector<Value>& vals) {
    std::vector<Device*> out;  // devices with a message under way
    int64_t skipped = 0, live = 0;
    for (Value& v : vals) {
        if (v.arch >= mArchByNum.size()) mArchByNum.resize(v.arch + 1, nullptr);
        ArchOut*& ap = mArchByNum[v.arch];
        // The name was written before the value was queued, and never changes after.
        if (!ap) ap = &archOut(*v.name, v.tm);
        ArchOut& a = *ap;
        if (!a.split) archOut(*a.name, v.tm);  // known from the stored marks only: split it now
        if (!a.valid) continue;
        const std::string &device = a.device, &metric = a.metric;
        if (!a.dev) {
            auto d = mDevs.find(device);
            if (d != mDevs.end()) a.dev = &d->second;
        }
        if (!mBorn || !a.dev || !a.dev->born) {
            skipped++;  // in the archive: goes out when the device is live again
            continue;
        }
        Device& dev = *a.dev;
        if (a.devGen != dev.gen) {
            a.named = dev.metrics.count(metric);
            a.devGen = dev.gen;
        }
        if (!a.named) {
            // A metric its birth did not name (an archive switched on, a parameter added): the
            // device is born again with it, after the data gathered so far.
            if (dev.pending) sendData(dev);
            deviceBirth(dev.path);
            a.named = dev.metrics.count(metric);
            a.devGen = dev.gen;
            if (!a.named) continue;
        }
        if (a.catching && v.tm <= a.cutoff) {  // goes out from the archive
            skipped++;
            continue;
        }
        if (!dev.pending) {
            dev.pending = true;
            out.push_back(&dev);
        }
        auto* m = dev.out.add_metrics();
        m->set_name(metric);
        m->set_timestamp(spMs(v.tm));
        spSetValue(*m, v.type, v.v);
        spSetQuality(*m, v.quality);
        dev.queued.push_back(v.queued);
        a.liveSent = std::max(a.liveSent, v.tm);
        unsynced(a).live = a.liveSent;
        live++;
        if (dev.out.metrics_size() >= kMaxMetrics) sendData(dev);
    }
    for (Device* d : out)
        if (d->pending) sendData(*d);
    std::lock_guard<std::mutex> lk(mStatus->mx);
    mStatus->valuesLive += live;
    mStatus->backlog += skipped;
}

int64_t EdgeNode::catchUpStep(double budget) {
    ArchiveStore* st = ArchiveStore::get();
    mCatchUpBusy = mCatchUpWait = false;
    if (!st) return 0;
    if (mCatchUpIdle) return 0;
    int64_t now = nowUs();
    if (mCatchHi == INT64_MIN) {
        // A new round over every archive behind: a look at all of them, once a round, not once a
        // step (there are thousands, and steps come back to back).
        int64_t lo = INT64_MAX;
        for (auto& a : mArch)
            if (a.second.catching && a.second.hist < a.second.cutoff) lo = std::min(lo, a.second.hist);
        if (lo == INT64_MAX) {
            mCatchUpIdle = true;  // until a birth or a death gives an archive something to send again
            return 0;
        }
        // The window starts at the oldest value still to go of a live device: one that is not
        // live keeps its place (and the backlog) until it is born again.
        lo = INT64_MAX;
        for (auto& d : mDevs)
            if (d.second.born)
                for (ArchOut* a : d.second.archOuts)
                    if (a->catching && a->hist < a->cutoff) lo = std::min(lo, a->hist);
        if (lo == INT64_MAX) return 0;
        mCatchHi = lo + kWindowUs;
    }
    // Catch-up follows the broker: at most --mqtt-hist-window of its messages are out without the
    // broker's confirmation (a sync's answer), a sync going out after every quarter of them. Live
    // values then never wait behind more than these at the broker, however fast or slow it takes
    // them. With the window full, the next step waits for an answer.
    if (mHistInFlight >= mSet.histWindow) {
        mCatchUpWait = true;
        return 0;
    }
    // Oldest first: a window of time at a time over every archive behind.
    int64_t hi = mCatchHi, stepEnd = steadyUs() + kStepUs;
    auto send = [&](Device& dev) {
        publishSeq(topic("DDATA", dev.id), dev.histOut);
        dev.histOut.Clear();
        mHistInFlight++;
        // A sync every few messages, so that the broker's answers keep the window moving.
        if (++mHistUnsyncedMsgs >= std::max(1, mSet.histWindow / 4)) sync();
    };
    int64_t sent = 0;
    std::vector<ArchiveStore::Range> ranges;
    std::vector<ArchOut*> which;  // the archive state of each range
    // Device by device, so that a message holds many values of one device, each device's
    // archives in one read of the store; a step that ends within a device goes on with it next
    // time, one that ends at the broker's window goes on with the device it did not begin.
    bool stop = false;
    auto from = mDevs.lower_bound(mCatchNext);
    for (size_t n = 0; n < mDevs.size() && !stop; n++, from++) {
        if (from == mDevs.end()) from = mDevs.begin();
        Device& dev = from->second;
        if (!dev.born) continue;
        if (mHistInFlight >= mSet.histWindow) {
            mCatchNext = from->first;
            mCatchUpWait = true;
            break;
        }
        ranges.clear();
        which.clear();
        for (size_t i = 0; i < dev.archOuts.size(); i++) {
            ArchOut& a = *dev.archOuts[i];
            if (!a.catching || a.hist >= a.cutoff || a.hist >= hi || !a.valid) continue;
            int64_t end = std::min(hi, a.cutoff);
            // The last stretch before the cutoff waits until values stamped before it have arrived.
            if (end == a.cutoff && now < a.cutoff + kGraceUs) continue;
            ranges.push_back({&dev.archives[i], a.hist + 1, end});
            which.push_back(&a);
        }
        if (ranges.empty()) continue;
        const std::string& devKey = from->first;
        st->readMany(ranges, [&](size_t k, TFld::Type type, std::vector<ArchVal>& vals) {
            ArchOut& a = *which[k];
            for (ArchVal& v : vals) {
                auto* m = dev.histOut.add_metrics();
                m->set_name(a.metric);
                m->set_timestamp(spMs(v.tm));
                m->set_is_historical(true);
                spSetValue(*m, type, v.v);
                // The archive keeps values and gaps, not how good a value was.
                spSetQuality(*m, spQualityOf(v.v, TVal::Good));
                if (dev.histOut.metrics_size() >= kMaxMetrics) send(dev);
            }
            sent += int64_t(vals.size());
            a.hist = ranges[k].end;
            unsynced(a).hist = a.hist;
            mUnsyncedHist = true;
            // Within the cap, within the broker's window, and for a moment only: live values
            // waiting go first.
            bool full = mHistInFlight >= mSet.histWindow;
            if (sent >= budget || full || steadyUs() >= stepEnd) {
                stop = true;
                mCatchNext = devKey;
                mCatchUpWait = full;
                mCatchUpBusy = !full && sent < budget;  // cut by its time: more soon
                return false;
            }
            return true;
        });
        if (dev.histOut.metrics_size()) send(dev);
    }
    // Every device went through the window: the next step begins the next round, soon when
    // this one sent values (there may be more behind), at the usual pace when it sent none.
    if (!stop && !mCatchUpWait) {
        mCatchHi = INT64_MIN;
        mCatchUpBusy = sent > 0;
    }
    // What this step sent is confirmed as soon as the broker has it.
    if (mHistUnsyncedMsgs) sync();
    std::lock_guard<std::mutex> lk(mStatus->mx);
    mStatus->valuesHist += sent;
    mStatus->backlog = std::max<int64_t>(0, mStatus->backlog - sent);
    return sent;
}

// A sync: an UNSUBSCRIBE of a topic this node never subscribes to. The broker handles a client's
// packets in order, so its answer means it has had every message published before it: only then
// do the archives' marks move on.
void EdgeNode::sync() {
    if (mUnsynced.empty() && !mHistUnsyncedMsgs) return;
    int mid = 0;
    if (mosquitto_unsubscribe(mMosq, &mid, (topic("NCMD") + "/sync").c_str()) != MOSQ_ERR_SUCCESS) return;
    auto& s = mSyncs[mid];
    s.reserve(mUnsynced.size());
    for (ArchOut* a : mUnsynced) {
        s.emplace_back(a, a->unsynced);
        a->inUnsynced = false;
    }
    if (mUnsyncedHist || mHistUnsyncedMsgs) mHistSyncs[mid] = mHistUnsyncedMsgs;
    mHistUnsyncedMsgs = 0;
    mUnsynced.clear();
    mUnsyncedHist = false;
}

void EdgeNode::syncAcked(int mid) {
    auto s = mSyncs.find(mid);
    if (s == mSyncs.end()) return;
    for (auto& v : s->second) {
        ArchOut& a = *v.first;
        a.liveAcked = std::max(a.liveAcked, v.second.live);
        if (a.catching && v.second.hist > a.mark) {
            a.mark = v.second.hist;
            markDirty(a);
        }
        if (a.catching && a.mark >= a.cutoff) a.catching = false;
        if (!a.catching && a.liveAcked > a.mark) {
            a.mark = a.liveAcked;
            markDirty(a);
        }
    }
    mSyncs.erase(s);
    auto h = mHistSyncs.find(mid);
    if (h != mHistSyncs.end()) {
        mHistInFlight = std::max(0, mHistInFlight - h->second);
        mHistSyncs.erase(h);
    }
}

void EdgeNode::storeMarks(bool wait) {
    if (!mMarkWriter) return;
    // The names are mArch's keys, which stay until the writer is gone (see the destructor).
    MarkWriter::MarkList dirty;
    dirty.reserve(mDirty.size());
    for (ArchOut* a : mDirty) {
        dirty.emplace_back(a->name, a->mark);
        a->dirty = false;
    }
    mDirty.clear();
    mMarkWriter->post(std::move(dirty));
    if (wait) mMarkWriter->flush();
}

void EdgeNode::updateStatus() {
    int64_t since = 0;
    bool behind = false;
    bool pending = mUnsyncedHist || !mHistSyncs.empty();  // catch-up waits for the broker's confirmation
    if (mBorn && mCatchUpIdle && !pending) {
        std::lock_guard<std::mutex> g(mStatus->mx);
        mStatus->seq = mSeq;
        mStatus->backlog = 0;
        mStatus->backlogSince = 0;
        return;
    }
    for (auto& a : mArch)
        if (a.second.catching || (!mBorn && a.second.liveSent >= a.second.mark)) {
            if (!since || a.second.mark < since) since = a.second.mark;
            behind = true;
        }
    std::lock_guard<std::mutex> g(mStatus->mx);
    mStatus->seq = mSeq;
    if (mBorn && !behind) mStatus->backlog = 0;
    mStatus->backlogSince = mStatus->backlog > 0 ? since : 0;
}

void EdgeNode::work() {
    // Live values go out ahead of the acquisition burst that made them; catch-up steps and the
    // rest run at normal priority (see below), so that a long catch-up never holds up acquisition.
    bool rt = realtime(true);
    using Clock = std::chrono::steady_clock;
    Clock::time_point lastSync = Clock::now(), lastStore = lastSync, lastStep = lastSync, lastStat = lastSync,
                      lastRefill = lastSync;
    std::unique_lock<std::mutex> lk(mMx);
    bool wasConnected = false;
    std::vector<Value> vals;  // the batch of live values being published
    for (;;) {
        // A catch-up under way only lets the queues be looked at between its steps.
        bool catching = mBorn && !mCatchUpIdle && mCatchUpBusy && ArchiveStore::get();
        // A catch-up at the broker's window goes on as soon as the broker answers a sync.
        bool waitAck = mBorn && mCatchUpWait;
        mCv.wait_for(lk, std::chrono::milliseconds(catching ? 1 : 20), [&] {
            return mStop || mLinkChanged || !mCmds.empty() || !mStates.empty() || !mValues.empty() ||
                   (waitAck && !mAcks.empty());
        });
        if (!mValues.empty() && mValues.size() - mValuesHead < kMaxBatch && !mStop) {
            // The first values of a pass: a moment for the rest of it, so that a device's values
            // share a message.
            lk.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            lk.lock();
        }
        std::vector<StateEv> states;
        std::vector<Cmd> cmds;
        std::vector<int> acks;
        // At most a batch at a time, so that the first values of a burst do not wait for the
        // last ones to be encoded.
        // The taken values' storage goes back to the queue (emptied, its capacity kept), so
        // that the tasks' hand-overs do not grow a new queue by steps at every burst.
        vals.clear();
        // A long queue is taken from its head onwards, not shifted down at every batch.
        if (mValuesHead == 0 && mValues.size() <= kMaxBatch)
            vals.swap(mValues);
        else {
            size_t n = std::min(kMaxBatch, mValues.size() - mValuesHead);
            auto from = mValues.begin() + std::ptrdiff_t(mValuesHead);
            vals.assign(std::make_move_iterator(from), std::make_move_iterator(from + std::ptrdiff_t(n)));
            mValuesHead += n;
            if (mValuesHead == mValues.size()) {
                mValues.clear();
                mValuesHead = 0;
            } else if (mValuesHead * 2 > mValues.size()) {
                // Mostly taken while more keep coming: the taken half goes, at most once per
                // half of the queue's length.
                mValues.erase(mValues.begin(), mValues.begin() + std::ptrdiff_t(mValuesHead));
                mValuesHead = 0;
            }
        }
        states.swap(mStates);
        cmds.swap(mCmds);
        acks.swap(mAcks);
        bool connected = mConnected, up = mConnected && (mSet.primary.empty() || mPrimaryOnline);
        bool stop = mStop;
        bool moreLive = !mValues.empty();  // a burst still queued: its next batch before any catch-up
        mLinkChanged = false;
        lk.unlock();

        // A new session: syncs of the old one will never be answered.
        if (connected != wasConnected && mBorn) linkDown();
        wasConnected = connected;
        for (int mid : acks) syncAcked(mid);
        if (mBorn && !up) {
            // The primary host went offline: this node ends its session and waits for it.
            spb::Payload p;
            addBdSeq(p, mStatus->bdSeq);
            publish(topic("NDEATH"), p);
            {
                std::lock_guard<std::mutex> g(mMx);
                mDropSession = true;
            }
            Mess->put(kCat, TMess::Notice, "The primary host %s is offline: the node waits for it.",
                      mSet.primary.c_str());
            linkDown();
        }
        if (!mBorn && up) linkUp();
        if (!mBorn) {
            std::lock_guard<std::mutex> g(mStatus->mx);
            mStatus->state = connected ? "waiting for the primary host" : "connecting";
        }
        for (auto& s : states) {
            if (!mBorn) continue;
            if (s.running)
                deviceBirth(s.path);
            else
                deviceDeath(s.path);
        }
        for (auto& c : cmds) command(c);
        publishValues(vals);
        Clock::time_point now = Clock::now();
        double dt = std::chrono::duration<double>(now - lastStep).count();
        // --mqtt-hist-rate, when set, bounds the catch-up on top of the broker's window: a
        // bucket of values refilled at that rate, holding at most a tenth of a second of them.
        double budget = HUGE_VAL;
        if (mSet.histRate > 0) {
            double rate = double(mSet.histRate);
            mHistTokens = std::min(mHistTokens + std::chrono::duration<double>(now - lastRefill).count() * rate,
                                   std::max(1.0, rate / 10));
            budget = mHistTokens;
        }
        lastRefill = now;
        bool due = mCatchUpBusy ? dt >= 0.001 : (mCatchUpWait ? mHistInFlight < mSet.histWindow : dt >= 0.01);
        if (mBorn && due && budget >= 1 && !moreLive) {
            bool drop = rt && !mCatchUpIdle;
            if (drop) realtime(false);
            int64_t sent = catchUpStep(budget);
            if (mSet.histRate > 0) mHistTokens -= double(sent);
            if (drop) realtime(true);
            lastStep = now;
        }
        if (mBorn && now - lastSync >= std::chrono::microseconds(kSyncEveryUs)) {
            sync();
            lastSync = now;
        }
        // Between the bursts of values: the marks of every archive are many, and the values
        // waiting come first (at twice the period they are stored whatever comes).
        if (now - lastStore >= std::chrono::microseconds(kStoreEveryUs) &&
            (vals.empty() || now - lastStore >= std::chrono::microseconds(2 * kStoreEveryUs))) {
            storeMarks();
            lastStore = now;
        }
        if (now - lastStat >= std::chrono::milliseconds(200) || stop) {
            lastStat = now;
            updateStatus();
            delayWindow(steadyUs());
        }
        if (stop) break;
        lk.lock();
    }
    // Last: the broker confirms what went out, so that the marks hold it; then the node's death.
    if (mBorn) {
        sync();
        lk.lock();
        mCv.wait_for(lk, std::chrono::seconds(2), [&] { return mAcks.size() >= mSyncs.size() || !mConnected; });
        std::vector<int> acks;
        acks.swap(mAcks);
        lk.unlock();
        for (int mid : acks) syncAcked(mid);
        spb::Payload p;
        addBdSeq(p, mStatus->bdSeq);
        publish(topic("NDEATH"), p);
    }
    storeMarks(true);
}

std::unique_ptr<Centre> startCentre(const CentreSettings& s, RequestHandler proc) {
    auto node = std::make_unique<EdgeNode>(s, std::move(proc));
    SYS->special().at().modAdd(new CentreNode(node->status()));
    node->start();
    return node;
}

}  // namespace daqcentre
