// The per-thread failure state behind the C interface: the last error text and
// the list of missing data files, plus the C string allocation every owned
// result shares (released with free(), so one release function serves all).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvanis.h"

namespace korvanis::capi {

// Stores the calling thread's last error and clears its missing-files list.
// A text holding a NUL byte is stored as "unknown error".
void set_last_error(std::string_view text);

// Stores `text` as with `set_last_error` and returns `status`: an export's
// refusal in one statement.
std::int32_t refuse(std::string_view text, std::int32_t status = KORVANIS_INVALID_ARGUMENT);

// The calling thread's last error, "" before its first failure. Faults when the
// thread's state is already destroyed (a call from its own teardown).
const char* last_error();

// Replaces the calling thread's missing-files list; a name holding a NUL byte
// is stored as "?".
void set_missing_files(std::span<const std::string> names);

// Empties the calling thread's missing-files list and leaves the last error:
// each context construction and download starts with it, so that the list
// describes the last of them only.
void clear_missing_files();

// The calling thread's missing-files list (faults like `last_error`).
const std::vector<std::string>& missing_files();

// A malloc'ed NUL-terminated copy, or nullptr when the allocation fails.
char* try_c_string(std::string_view text) noexcept;

// As `try_c_string`, but an allocation failure throws std::bad_alloc.
char* c_string(std::string_view text);

}  // namespace korvanis::capi
