/*
 * Reads a table of position biases by sky tile and star catalog, and corrects observed positions
 * with it. One line-by-line parser serves both text in memory and files streamed in blocks, and
 * its closing check compares the tile count with NSIDE. Entries lie tile after tile, with one
 * entry per catalog code in header order; the parser builds this layout and the lookup computes
 * its index from it. Loaded tables are shared through a mutex-guarded cache keyed by path. A
 * correction is first looked up for a position, time and catalog code, then subtracted from the
 * position.
 */
#include "observations/debias.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <map>
#include <mutex>

#include "kernels/regular_file.h"
#include "observations/healpix.h"
#include "observations/lines.h"
#include "text/parse.h"
#include "text/utf8.h"

namespace korvanis::observations {

std::string DebiasError::to_string() const {
  return kind == Kind::Io ? "debiasing I/O error: " + detail : "invalid debiasing table: " + detail;
}

std::string fmt_debias_error(const DebiasError& e) { return e.to_string(); }

DebiasError invalid_nside_error() { return DebiasError{DebiasError::Kind::Invalid, "invalid NSIDE"}; }

namespace {

DebiasError invalid(std::string detail) { return DebiasError{DebiasError::Kind::Invalid, std::move(detail)}; }

// `from_chars` takes no leading '+', so one is stripped here. A second sign is then refused, or
// "+-1" would pass as -1. The whole token must be consumed, so "1.5x" fails too.
std::optional<float> parse_f32(std::string_view token) {
  std::string_view t = token;
  if (!t.empty() && t[0] == '+') {
    t.remove_prefix(1);
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) return std::nullopt;
  }
  float v = 0.0f;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // Biases must be numbers: an infinity or NaN would reach every position of its tile.
  if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}


// The grammar, one line at a time.
class Parser {
 public:
  // Lines must come in file order: NSIDE, then the catalog codes, then data rows. `tokens_` holds
  // views into `raw`, so they are good only during this call; whatever must last is copied into
  // `table_`.
  std::expected<void, DebiasError> line(std::string_view raw, std::uint64_t number) {
    if (auto valid = text::validate_utf8(raw); !valid) {
      return std::unexpected(DebiasError{DebiasError::Kind::Io, "line " + std::to_string(number) + ": " +
                                                                    valid.error().to_string()});
    }
    const std::string_view l = detail::trim(raw);
    if (l.empty() || l[0] == '\0') return {};
    if (l[0] == '!') {
      if (l.size() >= 8 && l.substr(0, 8) == "! NSIDE=") {
        auto n = text::parse_u32(detail::trim(l.substr(8)));
        // Nested indexing needs a power of two, at a depth whose pixel numbers fit.
        if (!n || *n == 0 || !std::has_single_bit(*n) || std::bit_width(*n) - 1 > kHealpixMaxDepth) {
          return std::unexpected(invalid_nside_error());
        }
        // A later NSIDE line replaces this value, and `finish` checks the tile count against the
        // last one.
        nside_ = *n;
        return {};
      }
      // The codes line has no keyword, so it is known by its shape: the first "! " line after
      // NSIDE with at least six tokens, each one character long. "! a b c d e g" matches, while a
      // line of prose fails on its first longer word. Once codes are set, later '!' lines cannot
      // change them.
      if (nside_ && table_.catalog_codes.empty() && l.size() >= 2 && l[1] == ' ') {
        detail::split_whitespace(l.substr(2), tokens_);
        bool single = tokens_.size() >= 6;
        for (std::string_view t : tokens_) single = single && t.size() == 1;
        if (single) {
          for (std::string_view t : tokens_) table_.catalog_codes.push_back(t[0]);
        }
      }
      return {};
    }
    // Codes are accepted only after NSIDE, so passing this check means that both headers were
    // read.
    if (table_.catalog_codes.empty()) return std::unexpected(invalid("data line before catalog codes header"));
    detail::split_whitespace(l, tokens_);
    const std::size_t want = 4 * table_.catalog_codes.size();
    // Parsing every token before storing any lets the loop below dereference the results
    // unchecked, and a refused row adds no entries.
    for (std::string_view t : tokens_) {
      if (!parse_f32(t)) return std::unexpected(invalid("bad float: " + std::string(t)));
    }
    // A short or long row would shift every later tile, or leave them out.
    if (tokens_.size() != want) {
      return std::unexpected(invalid("line " + std::to_string(number) + ": expected " + std::to_string(want) +
                                     " values, got " + std::to_string(tokens_.size())));
    }
    for (std::size_t i = 0; i < tokens_.size(); i += 4) {
      table_.entries.push_back(DebiasEntry{*parse_f32(tokens_[i]), *parse_f32(tokens_[i + 1]),
                                           *parse_f32(tokens_[i + 2]), *parse_f32(tokens_[i + 3])});
    }
    return {};
  }

  // Call once, after the last line, since the table is moved out. Each accepted row added exactly
  // one entry per code, so the division below leaves no remainder.
  std::expected<DebiasTable, DebiasError> finish() {
    if (!nside_) return std::unexpected(invalid("missing NSIDE header"));
    if (table_.catalog_codes.empty() || table_.entries.size() < table_.catalog_codes.size()) {
      return std::unexpected(invalid("no data tiles found"));
    }
    const std::uint64_t tiles = table_.entries.size() / table_.catalog_codes.size();
    // HEALPix has 12 * NSIDE^2 pixels, so NSIDE 64 needs 49152 rows. The product is taken in 64
    // bits because 32 would wrap from NSIDE 32768 on.
    const std::uint64_t want = 12 * std::uint64_t{*nside_} * *nside_;
    if (tiles != want) {
      return std::unexpected(invalid("expected " + std::to_string(want) + " tiles for NSIDE " +
                                     std::to_string(*nside_) + ", got " + std::to_string(tiles)));
    }
    table_.nside = *nside_;
    return std::move(table_);
  }

 private:
  DebiasTable table_;
  std::optional<std::uint32_t> nside_;
  std::vector<std::string_view> tokens_;
};

}  // namespace

std::expected<DebiasTable, DebiasError> parse_debias_table(std::string_view text) {
  Parser parser;
  detail::LineCursor lines(text);
  std::string_view raw;
  while (lines.next(raw)) {
    if (auto r = parser.line(raw, lines.number()); !r) return std::unexpected(std::move(r.error()));
  }
  return parser.finish();
}

std::expected<DebiasTable, DebiasError> read_debias_table(const std::filesystem::path& dir,
                                                          std::string_view file_name) {
  const std::filesystem::path path = dir / file_name;
  auto io = [&](const std::error_code& ec) {
    return std::unexpected(DebiasError{DebiasError::Kind::Io, path.string() + ": " + ec.message()});
  };
  auto file = kernels::RegularFile::open(path);
  if (!file) return io(file.error());
  // Streamed in blocks: the high-resolution table runs to hundreds of MB.
  Parser parser;
  // Holds the unfinished line at the end of a block until the next block completes it.
  std::string pending;
  std::vector<char> block(1 << 20);
  std::uint64_t number = 0;
  while (true) {
    auto got = file->read_some(block.data(), block.size());
    if (!got) return io(got.error());
    if (*got == 0) break;
    pending.append(block.data(), *got);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view l(pending.data() + start, nl - start);
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      if (auto r = parser.line(l, ++number); !r) return std::unexpected(std::move(r.error()));
    }
    // Erased only after the loop, because the line views point into `pending`.
    pending.erase(0, start);
  }
  // The last line may lack a newline.
  if (!pending.empty()) {
    if (auto r = parser.line(pending, ++number); !r) return std::unexpected(std::move(r.error()));
  }
  return parser.finish();
}

std::expected<std::shared_ptr<const DebiasTable>, DebiasError> load_debias_table(
    const std::filesystem::path& data_dir, std::string_view file_name) {
  // Tables read well stay for the process; failures are not remembered, so a
  // table that appears later (a download) is found by the next call.
  static std::mutex mutex;
  static std::map<std::filesystem::path, std::shared_ptr<const DebiasTable>> cache;
  const std::filesystem::path path = data_dir / file_name;
  {
    std::lock_guard lock(mutex);
    if (auto it = cache.find(path); it != cache.end()) return it->second;
  }
  // The file is read without the lock, so a slow load does not hold up callers whose table is
  // cached. Two threads may then read the same file; `emplace` keeps the first result and both get
  // that one.
  auto table = read_debias_table(data_dir, file_name);
  if (!table) return std::unexpected(std::move(table.error()));
  auto shared = std::make_shared<const DebiasTable>(std::move(*table));
  std::lock_guard lock(mutex);
  return cache.emplace(path, std::move(shared)).first->second;
}

// Angles are in radians. No value is returned for an unknown catalog code, a non-finite position
// or a tile outside the table.
std::optional<DebiasCorrection> debias_correction(const DebiasTable& table, double ra, double dec,
                                                  double mjd_tdb, char code) {
  std::size_t column = 0;
  while (column < table.catalog_codes.size() && table.catalog_codes[column] != code) ++column;
  if (column == table.catalog_codes.size()) return std::nullopt;
  if (!std::isfinite(ra) || !std::isfinite(dec) || table.nside == 0) return std::nullopt;
  const auto depth = static_cast<unsigned>(std::bit_width(table.nside) - 1);
  // HEALPix takes the colatitude, measured from the north pole, hence pi/2 - dec.
  const std::int64_t tile = healpix_nested_pixel(depth, 1.5707963267948966 - dec, ra);
  // With 26 codes, tile 10 and column 3 give entry 10 * 26 + 3 = 263.
  const auto index = static_cast<std::uint64_t>(tile) * table.catalog_codes.size() + column;
  if (tile < 0 || index >= table.entries.size()) return std::nullopt;
  const DebiasEntry& e = table.entries[index];
  // MJD 51544.5 is J2000, and the rates count from there. MJD 55197 gives 10 years, so a rate of 5
  // mas per year adds 0.05 arcsec to the bias.
  const double year = (mjd_tdb - 51544.5) / 365.25 + 2000.0;
  const double years = year - 2000.0;
  return DebiasCorrection{static_cast<double>(e.ra_bias_arcsec) + static_cast<double>(e.ra_pm_mas_per_year) * years / 1000.0,
                          static_cast<double>(e.dec_bias_arcsec) +
                              static_cast<double>(e.dec_pm_mas_per_year) * years / 1000.0};
}

DebiasedPosition apply_debias(double ra, double dec, const DebiasCorrection& c) {
  constexpr double kArcsec = 4.84813681109536e-6;
  if (std::fabs(dec) < kDebiasPoleLimit) ra -= c.ra_arcsec * kArcsec / std::cos(dec);
  return DebiasedPosition{ra, dec - c.dec_arcsec * kArcsec};
}

}  // namespace korvanis::observations
