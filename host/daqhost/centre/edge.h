// The edge node: session with the broker, births and deaths, data by exception, store and forward,
// commands. Internal to the centre room.
//
// Threads and locks:
//  - the network thread (netLoop) connects, runs libmosquitto's loop and waits out the back-off;
//    libmosquitto's callbacks run on it and only hand over (mMx) what they got;
//  - the worker thread (work) does everything else: every publish but the Will, births, the
//    archives' marks, catch-up, commands, storing the marks;
//  - acquisition tasks and control requests call valueArchived/controllerState (the host's
//    observer), which only queue under mMx.
// mMx guards the queues and the link flags below it; the status block has its own lock; the
// worker's own state (devices, marks, seq) is the worker's alone.
#pragma once

#include <mosquitto.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "centre.h"
#include "centrehook.h"
#include "marks.h"
#include "payload.h"
#include "status.h"

namespace daqcentre {

class EdgeNode : public Centre, public OSCADA::CentreObserver {
public:
    EdgeNode(const CentreSettings& s, RequestHandler proc);
    ~EdgeNode() override;
    void start();
    void stop() override;

    void valueArchived(OSCADA::TVal& val, OSCADA::TVArchive& ar, const OSCADA::TVariant& v, int64_t tm) override;
    // A sensor message's values: one take of mMx and at most one wake-up for all of them.
    void valuesArchived(const std::vector<OSCADA::ArchivedValue>& vals) override;
    void controllerState(const std::string& path, bool running) override;

    // The status block the tree's node shows.
    std::shared_ptr<CentreStatus> status() const { return mStatus; }

private:
    struct Value {  // one archived value as the observer saw it
        uint32_t arch;            // the archive's number in mNames
        const std::string* name;  // its name there ("DAQ.RTMS.c1.ZONE1.VOLUME"), which never moves
        OSCADA::TFld::Type type;
        OSCADA::TVariant v;
        int64_t tm;
        int32_t quality;
        int64_t queued;  // when the observer took it (steady clock, microseconds)
    };
    struct StateEv {
        std::string path;  // "DAQ.RTMS.c1"
        bool running;
    };
    struct Cmd {
        bool node;           // NCMD, else DCMD
        std::string device;  // DCMD's device
        std::string payload;
    };
    struct ArchOut;
    // One metric of a device and the archive behind it (none for the state and command metrics).
    struct Device {
        std::string id;  // its device ID, "RTMS.c1"
        bool born = false;
        uint32_t gen = 0;                  // births so far
        std::string path;                  // the controller's dot path
        std::set<std::string> metrics;     // every metric of its last DBIRTH
        std::vector<std::string> archives; // archives of its last DBIRTH
        std::vector<ArchOut*> archOuts;     // their states, in the same order
        // Its DDATA under way in publishValues and when each of its values was taken; the
        // message is cleared, not freed, after it went out, so that the next one reuses its parts.
        spb::Payload out;
        std::vector<int64_t> queued;
        bool pending = false;
        spb::Payload histOut;  // the same for values from its archives (catchUpStep)
    };
    // What went out since the last sync, per archive: the newest live value, how far catch-up got.
    struct Pending {
        int64_t live = INT64_MIN, hist = INT64_MIN;
    };
    // What has gone out of one archive. Every value with a time up to `mark` went out and the
    // broker had it (a sync came back after it); values after `cutoff` go out live, the ones up to
    // it from the archive (`hist` is how far that got, not yet confirmed).
    struct ArchOut {
        int64_t mark = 0, cutoff = 0, hist = 0, liveSent = 0, liveAcked = 0;
        bool catching = false;
        bool dirty = false;                 // mark changed since last stored (listed in mDirty when set)
        const std::string* name = nullptr;  // its key in mArch
        bool split = false;  // device and metric below are known
        bool valid = false;  // the name is a controller's attribute
        std::string device, metric;
        Device* dev = nullptr;  // its device, once seen (devices are never removed from mDevs)
        uint32_t devGen = 0;    // the device's birth the flag below is for
        bool named = false;     // the metric is in that birth
        Pending unsynced;       // went out since the last sync (listed in mUnsynced when set)
        bool inUnsynced = false;
    };

    // Network thread.
    void netLoop();
    void onConnect(int rc);
    void onDisconnect(int rc);
    void onMessage(const mosquitto_message* msg);
    void onUnsubscribe(int mid);
    std::string willPayload(int bdSeq) const;

    // The calling thread ahead of the station's (on) or back as the station's (off): at the
    // real-time priority of the settings, else (none set, or refused: said once in the message
    // log) at the lower nice value. True when the thread was moved either way.
    bool realtime(bool on);
    std::atomic<bool> mRtRefused{false};  // real-time priority was refused (either thread)
    // The nice value part of realtime: `nice` levels below the station's (on) or the station's
    // (off); false when not set or not allowed.
    bool favoured(bool on);
    std::atomic<bool> mNiceRefused{false};  // the lower nice value was refused (either thread)

    // Worker thread.
    void work();
    void linkUp();
    void linkDown();
    void publish(const std::string& topic, spb::Payload& p, int qos = 0);
    void nodeBirth();
    void deviceBirth(const std::string& path);
    void deviceDeath(const std::string& path);
    void publishValues(std::vector<Value>& vals);
    // Sends up to `budget` values from the archives (fewer when its time slice or the broker's
    // window ends first); returns how many it sent.
    int64_t catchUpStep(double budget);
    void sync();
    void syncAcked(int mid);
    void storeMarks(bool wait = false);  // wait: written before it returns
    void updateStatus();
    void setError(const std::string& why);
    void publishSeq(const std::string& topic, spb::Payload& p);
    void sendData(Device& dev);  // the device's DDATA under way
    Pending& unsynced(ArchOut& a);
    std::string mWire;  // the message being published, kept for its capacity
    // The state of an archive; one not known yet starts at `firstTm` (a value seen) or at this
    // station's start on a grid of `gridUs`.
    ArchOut& archOut(const std::string& arch, int64_t firstTm, int64_t gridUs = 1000000);
    void command(const Cmd& c);
    std::string topic(const char* type, const std::string& device = "") const;

    // Commands (commands.cpp).
    bool runRequest(const std::string& xml, std::string& err);
    void deviceCommand(const std::string& device, const spb::Payload::Metric& m);
    void nodeCommand(const spb::Payload::Metric& m);
    void startStop(const std::string& device, bool start, const std::string& via);
    void refuse(const std::string& what, const std::string& why);

    const CentreSettings mSet;
    const RequestHandler mProc;
    std::string mHost, mUser, mPass, mNodeId, mClientId;
    int mPort = 1883;
    bool mTls = false;
    struct mosquitto* mMosq = nullptr;
    std::shared_ptr<CentreStatus> mStatus;
    std::string mLibError;  // libmosquitto's last error text; guarded by mStatus->mx
    std::unique_ptr<MarkStore> mMarks;
    std::unique_ptr<MarkWriter> mMarkWriter;  // writes mMarks off the worker thread

    std::mutex mMx;  // guards everything down to mPrimaryTs, with mCv
    std::condition_variable mCv;
    std::vector<Value> mValues;
    size_t mValuesHead = 0;  // values before it are taken; the queue is emptied once all are
    // Under mMx: the observer's number of archive `ar` (store number `sid` in `store`).
    uint32_t numberOf(OSCADA::TVArchive& ar, int sid, const void* store);
    // The archives the observer has seen, numbered, so that a queued value carries a number in
    // place of a copy of its archive's name and the worker finds its state by index. mNames only
    // grows (a deque: its strings never move, so the worker reads a name it was handed without
    // the lock, through the value's pointer). mNumOfStore finds the number by the archive's
    // number in the archive store, which stands for one name in that store: the archive object
    // last seen with it needs no look at its name; another one (made anew) is looked up by its
    // name, as are all after a change of the station's store (which numbers its archives anew)
    // and archives without a store (mNumByName).
    struct StoreSlot {
        const OSCADA::TVArchive* ar = nullptr;
        uint32_t num = 0;
    };
    std::deque<std::string> mNames;
    std::unordered_map<std::string, uint32_t> mNumByName;
    std::vector<StoreSlot> mNumOfStore;
    const void* mNumStore = nullptr;  // the archive store mNumOfStore is for
    std::vector<StateEv> mStates;
    std::vector<Cmd> mCmds;
    std::vector<int> mAcks;         // syncs the broker answered
    bool mStop = false;             // stop asked: the worker drains, then the network thread ends
    bool mWorkerDone = false;       // the worker is finished (the network thread may disconnect)
    bool mConnected = false;        // the broker accepted the session
    bool mLinkChanged = false;      // mConnected changed since the worker last looked
    bool mPrimaryOnline = false;    // the primary host's last STATE said online
    bool mDropSession = false;      // the worker asks the network thread to end the session
    int mConnBdSeq = 0;             // bdSeq of the session's Will
    int64_t mPrimaryTs = 0;         // the newest STATE timestamp seen

    std::atomic<bool> mNetStop{false};  // the network thread ends
    std::thread mNet, mWorker;

    // Worker only.
    bool mBorn = false;  // NBIRTH out in this session
    bool mCatchUpIdle = false;  // no archive has values to send from the archive store
    std::string mCatchNext;     // the device a catch-up step starts with (device by device, in turn)
    bool mCatchUpBusy = false;  // the last catch-up step ran out of time with more to send: the next comes soon
    int mSeq = 0;
    std::map<std::string, Device> mDevs;  // by device ID
    std::unordered_map<std::string, ArchOut> mArch;  // by archive name
    std::vector<ArchOut*> mArchByNum;                // by the observer's number (mNames), once looked up
    std::vector<ArchOut*> mDirty;                    // archives whose mark changed since last stored
    void markDirty(ArchOut& a);
    std::vector<ArchOut*> mUnsynced;  // archives that sent since the last sync (states never move: nothing is erased)
    bool mUnsyncedHist = false;                        // mUnsynced holds catch-up progress
    std::map<int, std::vector<std::pair<ArchOut*, Pending>>> mSyncs;  // by the sync's message ID
    std::map<int, int> mHistSyncs;  // syncs with catch-up progress: the historical messages each confirms
    int mHistInFlight = 0;          // historical messages out that no answered sync confirmed yet
    int mHistUnsyncedMsgs = 0;      // historical messages out since the last sync
    bool mCatchUpWait = false;      // the last catch-up step stopped at the window: the next waits for an answer
    int64_t mCatchHi = INT64_MIN;   // the end of the catch-up round's window of time (INT64_MIN: none under way)
    double mHistTokens = 0;         // values the --mqtt-hist-rate cap allows now (when it is set)
    int64_t mStartUs = 0;
    // Delays of live values from the attribute's write to the hand-over to the broker connection,
    // in 1 ms steps (the last one: a second and more) over the window under way; at its end the
    // figures go to the status block.
    static constexpr int kDelaySteps = 1001;
    std::vector<uint32_t> mDelays = std::vector<uint32_t>(kDelaySteps);
    int64_t mDelayN = 0, mDelayMaxUs = 0, mDelayFrom = 0;
    void delayTaken(int64_t queuedUs, int64_t nowUs);
    void delayWindow(int64_t nowUs);
};

// "DAQ.RTMS.c1.ZONE1.VOLUME" -> device "RTMS.c1", metric "ZONE1/VOLUME"; false for other paths.
bool splitArch(const std::string& arch, std::string& device, std::string& metric);
// "RTMS.c1" -> "DAQ.RTMS.c1".
inline std::string devicePath(const std::string& device) { return "DAQ." + device; }

}  // namespace daqcentre
