// The fault guard around export bodies: no exception crosses the C boundary.
// A caught fault is reported as "panic in <name>" and the export's fault result
// (-99 for statuses, NULL for pointers, unless the export says otherwise).
//
// Running out of memory is no fault: an allocation that fails anywhere in a
// body is "out of memory in <name>" with status -5, and a size beyond what any
// container can hold (std::length_error, as from a reserve for a count no
// memory could back) is "size beyond memory in <name>" with status -1. Exports
// whose fault result is not -99 keep it and store these texts.
#pragma once

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "capi/error_state.h"
#include "korvanis.h"

namespace korvanis::capi {

namespace detail {
// Stores "panic in <name>"; a failure to store is swallowed.
void store_panic(std::string_view name) noexcept;
// Stores "<what> in <name>"; a failure to store is swallowed.
void store_failure(std::string_view what, std::string_view name) noexcept;

// The result of a status export for a failed allocation or an impossible size;
// other results keep the export's fault result.
template <class Result>
Result resource_result(Result fault_result, std::int32_t status) {
  if constexpr (std::is_same_v<Result, std::int32_t>) {
    return fault_result == KORVANIS_PANIC ? status : fault_result;
  } else {
    return fault_result;
  }
}
}  // namespace detail

// Runs `body`; on any escaping exception stores "panic in " + `name` and returns
// `fault_result`. `name` is the export's name, or the shared name some families
// report under ("I/O").
template <class Result, class Body>
Result guard(std::string_view name, Result fault_result, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (const std::bad_alloc&) {
    detail::store_failure("out of memory", name);
    return detail::resource_result(fault_result, KORVANIS_ALLOCATION_FAILED);
  } catch (const std::length_error&) {
    detail::store_failure("size beyond memory", name);
    return detail::resource_result(fault_result, KORVANIS_INVALID_ARGUMENT);
  } catch (...) {
    detail::store_panic(name);
    return fault_result;
  }
}

// As `guard` but stores nothing: for the release functions and the exports that
// read the per-thread state themselves.
template <class Result, class Body>
Result guard_silent(Result fault_result, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (const std::bad_alloc&) {
    return detail::resource_result(fault_result, KORVANIS_ALLOCATION_FAILED);
  } catch (const std::length_error&) {
    return detail::resource_result(fault_result, KORVANIS_INVALID_ARGUMENT);
  } catch (...) {
    return fault_result;
  }
}

// For bodies without a result (the release functions): a fault is swallowed.
template <class Body>
void guard_silent(Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (...) {
  }
}

}  // namespace korvanis::capi
