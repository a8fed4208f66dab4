// The thread stack that the small-stack tests give a third-order run: what a
// host thread may have. AddressSanitizer pads every frame with redzones, so its
// builds allow eight times as much; the plain builds hold the real bound.
#pragma once

#include <cstddef>

namespace korvanis::testing {

#if defined(__SANITIZE_ADDRESS__)
#define KORVANIS_TEST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVANIS_TEST_ADDRESS_SANITIZER 1
#endif
#endif

#ifdef KORVANIS_TEST_ADDRESS_SANITIZER
inline constexpr std::size_t kSmallThreadStack = 8 * 128 * 1024;
#else
inline constexpr std::size_t kSmallThreadStack = 128 * 1024;
#endif

}  // namespace korvanis::testing
