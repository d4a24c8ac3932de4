// Whether this test binary is built with a sanitizer (AddressSanitizer or
// ThreadSanitizer), whose runtime takes address space of its own and keeps
// its own allocator: tests that measure or limit memory, or stand in for
// the allocator, skip there.
#pragma once

namespace testsanitizer {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitizer = true;
#else
inline constexpr bool kSanitizer = false;
#endif
#else
inline constexpr bool kSanitizer = false;
#endif

}  // namespace testsanitizer
