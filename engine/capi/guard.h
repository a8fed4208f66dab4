// The fault guard around export bodies: no exception crosses the C boundary.
// A caught fault is reported as "panic in <name>" and the export's fault result
// (-99 for statuses, NULL for pointers, unless the export says otherwise).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "capi/error_state.h"

namespace korvanis::capi {

namespace detail {
// Stores "panic in <name>"; a failure to store is swallowed.
void store_panic(std::string_view name) noexcept;
}  // namespace detail

// Runs `body`; on any escaping exception stores "panic in " + `name` and returns
// `fault_result`. `name` is the export's name, or the shared name some families
// report under ("I/O").
template <class Result, class Body>
Result guard(std::string_view name, Result fault_result, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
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
