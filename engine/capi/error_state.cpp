/*
 * Keeps the last error text and a list of missing file names separately for each thread, and makes
 * the C strings handed to the host. Storing an error clears the file list, so the list has to be
 * set after the text it belongs to. Text with an embedded NUL is replaced rather than cut short.
 */
#include "capi/error_state.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "capi/guard.h"
#include "korvanis.h"
#include "text/fault.h"

namespace korvanis::capi {

namespace {

enum class Phase : std::uint8_t { Unborn, Alive, Destroyed };

// Trivially destructible, so it stays readable while the thread's other
// thread-local objects are being destroyed.
constinit thread_local Phase t_phase = Phase::Unborn;

struct ThreadErrorState {
  std::string last_error;  // starts empty, so the slot always holds a valid string
  std::vector<std::string> missing_files;

  ~ThreadErrorState() { t_phase = Phase::Destroyed; }
};

ThreadErrorState& state() {
  if (t_phase == Phase::Destroyed) fault("per-thread error state used during thread teardown");
  // Built on the thread's first use, and destroyed with the thread.
  thread_local ThreadErrorState s;
  t_phase = Phase::Alive;
  return s;
}

}  // namespace

void set_last_error(std::string_view text) {
  ThreadErrorState& s = state();
  if (text.find('\0') != std::string_view::npos) {
    s.last_error = "unknown error";
  } else {
    s.last_error.assign(text);
  }
  s.missing_files.clear();
}

std::int32_t refuse(std::string_view text, std::int32_t status) {
  set_last_error(text);
  return status;
}

// The pointer is into the slot itself, so it holds only until this thread stores another error or
// ends; the caller must not free it.
const char* last_error() { return state().last_error.c_str(); }

void set_missing_files(std::span<const std::string> names) {
  std::vector<std::string> list;
  list.reserve(names.size());
  for (const std::string& name : names) {
    list.push_back(name.find('\0') == std::string::npos ? name : std::string("?"));
  }
  // The new list is complete before it replaces the old one, so a failed allocation above leaves
  // the old list in place.
  state().missing_files = std::move(list);
}

void clear_missing_files() { state().missing_files.clear(); }

const std::vector<std::string>& missing_files() { return state().missing_files; }

char* try_c_string(std::string_view text) noexcept {
  // One extra byte for the terminator, so an empty text still gets a valid allocation.
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

char* c_string(std::string_view text) {
  char* out = try_c_string(text);
  if (out == nullptr) throw std::bad_alloc();
  return out;
}

namespace detail {

void store_panic(std::string_view name) noexcept { store_failure("panic", name); }

void store_failure(std::string_view what, std::string_view name) noexcept {
  // Building the text can itself throw, and an exception leaving a noexcept function would end the
  // process.
  try {
    std::string text(what);
    text += " in ";
    text += name;
    set_last_error(text);
  } catch (...) {
  }
}

}  // namespace detail

}  // namespace korvanis::capi

extern "C" const char* korvanis_last_error(void) {
  // A slot that cannot be read gives NULL and stores nothing.
  try {
    return korvanis::capi::last_error();
  } catch (...) {
    return nullptr;
  }
}

// Pairs with the malloc in try_c_string; a null pointer is accepted and does nothing.
extern "C" void korvanis_string_free(char* s) { std::free(s); }
