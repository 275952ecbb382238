// Which sanitizer a build has, as GCC (__SANITIZE_*__) and clang (__has_feature) each say it:
// DAQHOST_ASAN (AddressSanitizer), DAQHOST_TSAN (ThreadSanitizer), DAQHOST_SANITIZED (either).
// Such builds keep state of their own about memory and stacks, and use more of both.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define DAQHOST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DAQHOST_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define DAQHOST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DAQHOST_TSAN 1
#endif
#endif

#if defined(DAQHOST_ASAN) || defined(DAQHOST_TSAN)
#define DAQHOST_SANITIZED 1
#endif
