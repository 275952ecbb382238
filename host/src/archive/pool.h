// Memory for the values archives hold between two writes of blocks (internal to
// host/src/archive/).
//
// Every archive's values since the last write of blocks are in memory: a segment's bytes that
// grow as values come, and a list node when the segment is taken for a write. A write frees them
// all at once, and the next ones grow again. From malloc's heap these short-lived blocks, tens
// of thousands of them at each write, came between the station's long-lived objects (attributes,
// SQLite's pages, messages): what a write freed stayed with malloc as free memory, in pieces
// among those objects, and a running station grew by a good part of its size over minutes.
//
// The pool keeps them apart: its own 64 kB slabs mapped from the system, each holding blocks of
// one size class (32 to 2048 bytes in steps of half; larger ones come from the heap). Nothing long-lived is ever
// in a slab, so when a write frees a round of values the slabs empty and go back to the system
// whole. Built with AddressSanitizer the pool passes everything to the heap, so that the
// sanitizer still sees each block.
#pragma once

#include <cstddef>
#include <cstdint>

namespace OSCADA {
namespace archpool {

void* allocate(size_t bytes);
void deallocate(void* p, size_t bytes);

struct Stats {
    size_t slabs = 0;      // slabs mapped now (64 kB each)
    size_t used = 0;       // bytes of blocks handed out from them
    size_t classes = 0;    // size classes: each may keep one empty slab
};
Stats stats();

// An allocator over the pool, for containers of an archive's values in memory.
template <class T>
struct Alloc {
    using value_type = T;
    Alloc() noexcept = default;
    template <class U>
    Alloc(const Alloc<U>&) noexcept {}
    T* allocate(size_t n) { return static_cast<T*>(archpool::allocate(n * sizeof(T))); }
    void deallocate(T* p, size_t n) noexcept { archpool::deallocate(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const Alloc<U>&) const noexcept {
        return true;
    }
    template <class U>
    bool operator!=(const Alloc<U>&) const noexcept {
        return false;
    }
};

// A segment's bytes: a buffer from the pool that grows by half (as the pool's size classes do),
// 16 bytes where a string was 32 (its inline room never fitted a segment for long).
class Bytes {
public:
    Bytes() = default;
    Bytes(Bytes&& o) noexcept : mP(o.mP), mN(o.mN), mCap(o.mCap) {
        o.mP = nullptr;
        o.mN = o.mCap = 0;
    }
    Bytes& operator=(Bytes&& o) noexcept {
        if (this != &o) {
            release();
            mP = o.mP;
            mN = o.mN;
            mCap = o.mCap;
            o.mP = nullptr;
            o.mN = o.mCap = 0;
        }
        return *this;
    }
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
    ~Bytes() { release(); }

    const char* data() const { return mP; }
    size_t size() const { return mN; }
    size_t capacity() const { return mCap; }
    void append(const char* p, size_t n);
    // Drops the bytes from `n` on (never grows).
    void truncate(size_t n) {
        if (n < mN) mN = uint32_t(n);
    }

private:
    void release() {
        if (mP) deallocate(mP, mCap);
        mP = nullptr;
        mN = mCap = 0;
    }
    char* mP = nullptr;
    uint32_t mN = 0, mCap = 0;
};

}  // namespace archpool
}  // namespace OSCADA
