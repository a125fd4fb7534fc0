// How much slower a sanitizer build runs the same code. A simulated device that paces
// itself against the tool's reaction time (rather than against a time-out the tool keeps)
// scales its pauses by this, so that a slowed tool still sees the device it was built for.
#pragma once

namespace ol::test {

// An address or thread sanitizer build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

inline constexpr int kSanitizerSlowdown = kSanitized ? 10 : 1;

}  // namespace ol::test
