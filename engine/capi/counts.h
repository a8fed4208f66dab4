// Arrays from C hosts: a pointer with a count beside it, as an argument or as a
// field of a record. A count of 0 is an empty array whose pointer is not read;
// a non-zero count with a NULL pointer, or a count whose entries could not be
// held in memory, is refused before anything is read or allocated for it. An
// allocation that fails all the same is reported too.
//
// `ArrayCheck` is the one place that knows every array of every input record:
// each export runs it over its arguments before it converts anything, so that
// no converter meets a count it cannot trust.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "capi/error_state.h"
#include "korvanis.h"

namespace korvanis::capi {

// The most bytes one array can span: one object (PTRDIFF_MAX) inside a
// process's address space, which the 64-bit platforms built for give user code
// below 2^48 bytes (x86-64 hands out addresses above 2^47 only to a mapping
// that asks for them, never to this library's own allocations).
inline constexpr std::size_t kLargestArrayBytes =
    std::min(static_cast<std::size_t>(PTRDIFF_MAX), std::size_t{1} << 48);

// Whether `count` entries of `bytes_per_entry` bytes fit in one array.
constexpr bool fits_in_memory(std::size_t count, std::size_t bytes_per_entry) {
  return count <= kLargestArrayBytes / bytes_per_entry;
}

// Why the array `field` cannot be read: "{field}: length {count} cannot be held
// in memory" or "{field}: non-zero length ({count}) with a null pointer".
std::optional<std::string> array_refusal(std::string_view field, const void* pointer, std::size_t count,
                                         std::size_t bytes_per_entry);

template <class T>
std::optional<std::string> array_refusal(std::string_view field, const T* pointer, std::size_t count) {
  return array_refusal(field, static_cast<const void*>(pointer), count, sizeof(T));
}

// The arrays of one call, in the order it reads them; the first refusal ends
// the walk. A record array is walked into only after it passed itself, so the
// records it reads are the caller's. Record fields are named as in the header
// ("orbit 2: thrust_arcs", "weighting.additional_layers").
class ArrayCheck {
 public:
  template <class T>
  ArrayCheck& array(std::string_view field, const T* pointer, std::size_t count) {
    if (!refusal_) refusal_ = array_refusal(field, pointer, count);
    return *this;
  }
  // The records and then the arrays inside each ("orbit {i}: ...").
  ArrayCheck& orbits(std::string_view field, const COrbit* records, std::size_t count);
  // The arrays of one record, each field name after `prefix`.
  ArrayCheck& orbit(const COrbit& record, std::string_view prefix = "");
  ArrayCheck& options(const CPropagationOptions& options, std::string_view prefix = "");
  ArrayCheck& config(const CEphemerisConfig& config);
  ArrayCheck& config(const COdConfig& config);
  ArrayCheck& config(const CPlanConfig& config);
  // The records and the identifier list beside them (the object ids may be
  // NULL whatever the count), each identifier, then each record's arrays.
  ArrayCheck& batch(const COrbitsBatch& batch);

  const std::optional<std::string>& refusal() const { return refusal_; }

 private:
  std::optional<std::string> refusal_;
};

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
