// The pool of the archives' values in memory (see pool.h): slabs of one size class each, mapped
// from the system and given back when they empty.
#include "pool.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>

#include "oscada/sanitizers.h"


namespace OSCADA {
namespace archpool {

void Bytes::append(const char* p, size_t n) {
    if (mN + n > mCap) {
        if (mN + n > UINT32_MAX / 2) throw std::length_error("an archive segment over 2 GB");
        size_t cap = mCap ? mCap : 32;
        // 32, 48, 64, 96, 128 ...: the pool's classes, and past them the same steps.
        while (cap < mN + n) cap = (cap & (cap - 1)) == 0 ? cap + cap / 2 : cap + cap / 3;
        char* np = static_cast<char*>(allocate(cap));
        if (mN) memcpy(np, mP, mN);
        if (mP) deallocate(mP, mCap);
        mP = np;
        mCap = uint32_t(cap);
    }
    memcpy(mP + mN, p, n);
    mN += uint32_t(n);
}

#ifdef DAQHOST_ASAN

void* allocate(size_t bytes) { return ::operator new(bytes); }
void deallocate(void* p, size_t) { ::operator delete(p); }
Stats stats() { return Stats(); }

#else

namespace {

constexpr size_t kSlab = 64 << 10;  // a slab, also its alignment (a block finds its slab by it)
constexpr size_t kHead = 64;        // the slab's header, before its first block
// Steps of half: a segment's buffer grows through them, so it has at most a third spare (a
// doubling buffer had up to half), and a list node (88 bytes) fits the one of 96.
constexpr size_t kSizes[] = {32, 48, 64, 96, 128, 192, 256, 384, 512, 768, 1024, 1536, 2048};
constexpr int kClasses = int(sizeof(kSizes) / sizeof(kSizes[0]));
constexpr size_t kLargest = kSizes[kClasses - 1];

int classOf(size_t bytes) {
    int c = 0;
    while (kSizes[c] < bytes) c++;
    return c;
}

struct Slab {
    Slab* prev = nullptr;  // in its class's list of slabs with room
    Slab* next = nullptr;
    void* free = nullptr;  // its freed blocks, each holding the next one's address
    uint32_t live = 0;     // blocks handed out
    uint32_t bump = kHead;  // where its never-used room begins (pages there are not touched yet)
    int cls = 0;
    bool listed = false;    // in the list of slabs with room
};
static_assert(sizeof(Slab) <= kHead, "the slab's header fits before its first block");

struct Class {
    Slab* head = nullptr;  // slabs with room: allocations take the first
    Slab* tail = nullptr;
    Slab* spare = nullptr;  // one empty slab kept, so that a class at the edge does not map and unmap
};

// All of the pool's state, guarded by gMx: allocations come from acquisition tasks (under the
// store's lock), frees from the writer thread.
std::mutex gMx;
Class gClass[kClasses];
size_t gSlabs = 0, gUsed = 0;

void unlist(Class& c, Slab* s) {
    if (!s->listed) return;
    (s->prev ? s->prev->next : c.head) = s->next;
    (s->next ? s->next->prev : c.tail) = s->prev;
    s->prev = s->next = nullptr;
    s->listed = false;
}
void listFront(Class& c, Slab* s) {
    s->prev = nullptr;
    s->next = c.head;
    (c.head ? c.head->prev : c.tail) = s;
    c.head = s;
    s->listed = true;
}
// A slab that has room again goes behind the others: allocations fill the slabs already in use
// before it, so that a slab left with few blocks empties and goes back.
void listBack(Class& c, Slab* s) {
    s->next = nullptr;
    s->prev = c.tail;
    (c.tail ? c.tail->next : c.head) = s;
    c.tail = s;
    s->listed = true;
}

Slab* mapSlab(int cls) {
    // Twice the size, then what lies outside an aligned slab is given back.
    void* m = mmap(nullptr, 2 * kSlab, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    uintptr_t b = reinterpret_cast<uintptr_t>(m), a = (b + kSlab - 1) & ~(kSlab - 1);
    if (a > b) munmap(m, a - b);
    if (b + 2 * kSlab > a + kSlab) munmap(reinterpret_cast<void*>(a + kSlab), b + 2 * kSlab - (a + kSlab));
    Slab* s = new (reinterpret_cast<void*>(a)) Slab();
    s->cls = cls;
    gSlabs++;
    return s;
}

}  // namespace

void* allocate(size_t bytes) {
    if (bytes > kLargest) return ::operator new(bytes);
    int ci = classOf(bytes);
    const size_t size = kSizes[ci];
    std::lock_guard<std::mutex> lk(gMx);
    Class& c = gClass[ci];
    Slab* s = c.head;
    if (!s) {
        if (c.spare) {
            s = c.spare;
            c.spare = nullptr;
        } else
            s = mapSlab(ci);
        listFront(c, s);
    }
    void* p;
    if (s->free) {
        p = s->free;
        s->free = *static_cast<void**>(p);
    } else {
        p = reinterpret_cast<char*>(s) + s->bump;
        s->bump += uint32_t(size);
    }
    s->live++;
    gUsed += size;
    if (!s->free && s->bump + size > kSlab) unlist(c, s);  // full
    return p;
}

void deallocate(void* p, size_t bytes) {
    if (!p) return;
    if (bytes > kLargest) {
        ::operator delete(p);
        return;
    }
    Slab* s = reinterpret_cast<Slab*>(reinterpret_cast<uintptr_t>(p) & ~(kSlab - 1));
    std::lock_guard<std::mutex> lk(gMx);
    Class& c = gClass[s->cls];
    *static_cast<void**>(p) = s->free;
    s->free = p;
    s->live--;
    gUsed -= kSizes[s->cls];
    if (s->live == 0) {
        unlist(c, s);
        if (!c.spare) {
            s->free = nullptr;
            s->bump = kHead;
            c.spare = s;
        } else {
            munmap(s, kSlab);
            gSlabs--;
        }
        return;
    }
    if (!s->listed) listBack(c, s);
}

Stats stats() {
    std::lock_guard<std::mutex> lk(gMx);
    Stats st;
    st.slabs = gSlabs;
    st.used = gUsed;
    st.classes = kClasses;
    return st;
}

#endif

}  // namespace archpool
}  // namespace OSCADA
