// What a sanitizer build changes for the tests that run in it.
#pragma once

namespace testsupport {

/// False in a build with AddressSanitizer: its allocator holds freed memory
/// in quarantine and maps shadow memory beside the heap, so a bound on a
/// program's resident set measures the sanitizer, not the program. Tests of
/// such bounds keep every other check there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kResidentSetBoundsHold = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kResidentSetBoundsHold = false;
#else
inline constexpr bool kResidentSetBoundsHold = true;
#endif
#else
inline constexpr bool kResidentSetBoundsHold = true;
#endif

}  // namespace testsupport
