// Texts the library writes into result records. A C string ends at its first
// NUL byte, so an engine text holding one would reach the host cut short: every
// family refuses such a text, naming the field, rather than shortening it or
// writing a stand-in. Copies come from the C allocator (released with free());
// an allocation failure throws std::bad_alloc for the caller's -5.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace korvanis::capi {

// A copy of `text` ("" stays ""), or the refusal naming `field`.
std::expected<char*, std::string> owned_text(std::string_view field, std::string_view text);

// As `owned_text`, but an empty text is written as NULL.
std::expected<char*, std::string> owned_text_or_null(std::string_view field, std::string_view text);

// Warnings for a host, one a line; NULL when there are none.
char* warning_lines(const std::vector<std::string>& warnings);

// A text a host passes in, read in place: "{label}: null string pointer" for
// NULL, "{label}: invalid UTF-8: {fault}" for bytes that are not UTF-8.
std::expected<std::string_view, std::string> utf8_argument(const char* argument, std::string_view label);

}  // namespace korvanis::capi
