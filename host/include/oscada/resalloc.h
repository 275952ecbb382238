// Locks of the host: ResMtx (a recursive mutex) held through the scoped MtxAlloc, and ResRW
// (a reader-writer lock) held through ResAlloc or by resRequestR/resRequestW/resRelease.
#pragma once

#include <mutex>
#include <shared_mutex>

namespace OSCADA {

class ResMtx {
public:
    ResMtx() = default;
    ResMtx(const ResMtx&) = delete;
    ResMtx& operator=(const ResMtx&) = delete;

    void lock() { mMtx.lock(); }
    bool tryLock() { return mMtx.try_lock(); }
    void unlock() { mMtx.unlock(); }

private:
    std::recursive_mutex mMtx;
};

// Scoped holder of a ResMtx: locks at construction when asked to, and always leaves the mutex
// unlocked when it goes out of scope.
class MtxAlloc {
public:
    explicit MtxAlloc(ResMtx& m, bool doLock = false) : mM(m) {
        if (doLock) lock();
    }
    ~MtxAlloc() { unlock(); }
    MtxAlloc(const MtxAlloc&) = delete;
    MtxAlloc& operator=(const MtxAlloc&) = delete;

    void lock() {
        if (!mLocked) { mM.lock(); mLocked = true; }
    }
    void unlock() {
        if (mLocked) { mLocked = false; mM.unlock(); }
    }

private:
    ResMtx& mM;
    bool mLocked = false;
};

// Reader-writer resource. Not recursive: a holder must not request it again.
class ResRW {
public:
    ResRW() = default;
    ResRW(const ResRW&) = delete;
    ResRW& operator=(const ResRW&) = delete;

    void resRequestR() { mRW.lock_shared(); }
    void resRequestW() { mRW.lock(); mWriter = true; }
    // Releases whichever side this thread holds: the write side when held, else one read.
    void resRelease() {
        if (mWriter) { mWriter = false; mRW.unlock(); }
        else mRW.unlock_shared();
    }

private:
    std::shared_mutex mRW;
    bool mWriter = false;  // written only by the thread holding the write side
};

// Scoped holder of a ResRW.
class ResAlloc {
public:
    ResAlloc(ResRW& rw, bool write) : mRW(rw) { write ? mRW.resRequestW() : mRW.resRequestR(); }
    ~ResAlloc() { mRW.resRelease(); }
    ResAlloc(const ResAlloc&) = delete;
    ResAlloc& operator=(const ResAlloc&) = delete;

private:
    ResRW& mRW;
};

}  // namespace OSCADA
