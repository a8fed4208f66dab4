// Element counts from C hosts. A count whose arrays could not exist in memory
// (their size exceeds PTRDIFF_MAX, the largest object size) is refused before
// anything is allocated for it: the attempt would throw, and under a sanitizer
// abort the process. An allocation that fails all the same is reported too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string_view>
#include <utility>

#include "capi/error_state.h"

namespace korvanis::capi {

// Whether `count` entries of `bytes_per_entry` bytes fit in one object.
constexpr bool fits_in_memory(std::size_t count, std::size_t bytes_per_entry) {
  return count <= static_cast<std::size_t>(PTRDIFF_MAX) / bytes_per_entry;
}

// Runs `body`; an allocation failure inside it stores `text` and gives `status`.
template <class Body>
std::int32_t on_allocation_failure(std::int32_t status, std::string_view text, Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (const std::bad_alloc&) {
    set_last_error(text);
    return status;
  }
}

}  // namespace korvanis::capi
