// A task's stack: what a deep call touched once goes back to the system at the task's next pass
// end or sleep, so that it does not stay resident for the task's life.
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <alloca.h>

#include <atomic>
#include <functional>
#include <vector>

#include "host_fixture.h"

namespace hosttest {

namespace {

// Pages of [low, high) in memory.
size_t resident(uintptr_t low, uintptr_t high) {
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    if (high <= low) return 0;
    std::vector<unsigned char> vec((high - low) / page);
    if (mincore(reinterpret_cast<void*>(low), high - low, vec.data()) != 0) return SIZE_MAX;
    size_t n = 0;
    for (unsigned char v : vec) n += v & 1;
    return n;
}

// Touches `bytes` of stack below the caller, as a deep call once does.
__attribute__((noinline)) void goDeep(size_t bytes) {
    volatile char* b = static_cast<volatile char*>(alloca(bytes));
    for (size_t i = 0; i < bytes; i += 256) b[i] = 1;
}

struct Probe {
    std::function<void()> shallow;  // what the task calls at its shallowest moment
    size_t before = 0, after = 0;
    std::atomic<bool> done{false};
};

void* deepTask(void* arg) {
    Probe& p = *static_cast<Probe*>(arg);
    pthread_attr_t a;
    pthread_getattr_np(pthread_self(), &a);
    void* addr = nullptr;
    size_t size = 0;
    pthread_attr_getstack(&a, &addr, &size);
    pthread_attr_destroy(&a);
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t low = (reinterpret_cast<uintptr_t>(addr) + page - 1) & ~(page - 1);
    // The part well below this frame: what the deep call touched, and the pass end does not use.
    const uintptr_t high = (reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) - 64 * 1024) & ~(page - 1);
    goDeep(256 * 1024);
    p.before = resident(low, high);
    p.shallow();
    p.after = resident(low, high);
    p.done = true;
    return nullptr;
}

}  // namespace

TEST(TaskStack, WhatADeepCallTouchedGoesBackAtThePassEndOrTheSleep) {
#ifdef DAQHOST_SANITIZED
    GTEST_SKIP() << "sanitizer builds keep their tasks' stacks";
#endif
    TSYS sys;
    struct Case {
        const char* name;
        std::function<void()> shallow;
    };
    const Case cases[] = {
        {"pass end", [] { TSYS::taskPassEnd(); }},
        {"sleep", [] { TSYS::taskSleep(1000000); }},
        {"sleep until", [] { TSYS::taskSleepUntil(TSYS::curTime() + 1000); }},
    };
    for (const Case& c : cases) {
        Probe p;
        p.shallow = c.shallow;
        const std::string path = std::string("test.stack.") + c.name;
        TSYS::taskCreate(path, 0, deepTask, &p);
        TSYS::taskDestroy(path, nullptr, 60);
        ASSERT_TRUE(p.done) << c.name;
        // 256 kB touched: about 60 pages of the part looked at.
        EXPECT_GE(p.before, 32u) << c.name;
        EXPECT_EQ(p.after, 0u) << c.name;
    }
}

}  // namespace hosttest
