// Reader of NAIF text PCK files, keeping only the BODYnnn_GM assignments.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "kernels/gm_table.h"
#include "kernels/regular_file.h"

namespace korvanis::kernels {

struct TpcError {
  // Opening or reading failed, or a line is not valid UTF-8.
  struct Io {
    std::error_code error;
  };
  // The first non-blank line, trimmed, when it does not begin with KPL/PCK.
  struct InvalidHeader {
    std::string line;
  };
  struct Parse {
    std::size_t line_number;  // from 1
    std::string message;
    std::string line;  // as read, without its end of line
  };
  // No GM assignment in any data block: a context built on it would fail at
  // the first GM it needs.
  struct NoGm {};
  std::variant<Io, InvalidHeader, Parse, NoGm> kind;

  // "TPC I/O error: {}", "TPC invalid header: expected KPL/PCK, got {}",
  // "TPC parse error at line {}: {}\n  line: {}", "TPC holds no GM: ...".
  std::string to_string() const;
};

// Text PCKs are well under a megabyte; a file larger than this is refused as
// an `Io` error (`size_bound_exceeded`) before any of it is read.
inline constexpr std::uint64_t kTextPckSizeBound = 256 * kMiB;

// The GM assignments of a text PCK file; a later assignment of an id replaces
// an earlier one. A GM that is zero, negative, subnormal or not finite is a
// `Parse` error at its line; a file without any assignment is `NoGm`. Only a
// regular file is read.
std::expected<GmEntries, TpcError> read_text_pck(const std::filesystem::path& path);

// The same for the contents of a file already in memory.
std::expected<GmEntries, TpcError> parse_text_pck(std::string_view contents);

}  // namespace korvanis::kernels
