// How much slower a sanitizer build runs the same code. A simulated device that paces
// itself against the tool's reaction time (rather than against a time-out the tool keeps)
// scales its pauses by this, so that a slowed tool still sees the device it was built for.
#pragma once

namespace ol::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kSanitizerSlowdown = 10;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr int kSanitizerSlowdown = 10;
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif

}  // namespace ol::test
