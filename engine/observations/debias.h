// The star-catalogue debiasing table (scheme EFCC2020): per HEALPix tile and
// catalogue, a position bias and a proper-motion bias that orbit
// determination subtracts from optical positions.
//
// Biases are arcseconds (RA on the sky, i.e. a shift of dRA cos Dec), proper
// motions milliarcseconds per year, referred to 2000.0; entries are 32-bit
// floats, tile-major (entry of tile t, column c at t * codes + c). Tiles are
// nested HEALPix pixels at depth log2 NSIDE, and a table holds all
// 12 NSIDE^2 of them. Angles in lookups are radians, epochs MJD TDB.
//
// Tables are shared, immutable and read without locks. `load_debias_table`
// keeps each successfully read table for the life of the process, keyed by its
// file; a failure is reported to each caller and the next call reads
// the file again.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvanis::observations {

struct DebiasEntry {
  float ra_bias_arcsec;
  float dec_bias_arcsec;
  float ra_pm_mas_per_year;
  float dec_pm_mas_per_year;

  bool operator==(const DebiasEntry&) const = default;
};

struct DebiasTable {
  std::vector<char> catalog_codes;  // MPC one-letter codes of the columns, file order
  std::vector<DebiasEntry> entries;
  std::uint32_t nside = 0;          // a power of two
};

struct DebiasError {
  enum class Kind : std::uint8_t { Io = 0, Invalid = 1 };
  Kind kind = Kind::Invalid;
  std::string detail;

  // "debiasing I/O error: {}" or "invalid debiasing table: {}".
  std::string to_string() const;
  bool operator==(const DebiasError&) const = default;
};

std::string fmt_debias_error(const DebiasError& e);
DebiasError invalid_nside_error();

// The table of a file's text (the grammar of bias.dat and bias_hires.dat).
std::expected<DebiasTable, DebiasError> parse_debias_table(std::string_view text);

// Reads `file_name` in `dir`.
std::expected<DebiasTable, DebiasError> read_debias_table(const std::filesystem::path& dir,
                                                          std::string_view file_name);

// `file_name` ("bias.dat" or "bias_hires.dat") of `data_dir`, read once per
// file while it reads well.
std::expected<std::shared_ptr<const DebiasTable>, DebiasError> load_debias_table(
    const std::filesystem::path& data_dir, std::string_view file_name = "bias.dat");

// The correction of one position, in arcseconds: dRA* (on the sky) and dDec.
struct DebiasCorrection {
  double ra_arcsec;
  double dec_arcsec;
};

// The table's correction for catalogue `code` at (ra, dec) and the epoch;
// none when the catalogue is not in the table or the direction is not finite.
std::optional<DebiasCorrection> debias_correction(const DebiasTable& table, double ra, double dec,
                                                  double mjd_tdb, char code);

// |Dec| (radians) from which RA is left alone: 0.01 degree short of a pole,
// where dividing by cos Dec would blow the correction up.
inline constexpr double kDebiasPoleLimit = 1.570621793869697;

// The position with the correction subtracted; RA is left alone from
// kDebiasPoleLimit on.
struct DebiasedPosition {
  double ra;
  double dec;
};
DebiasedPosition apply_debias(double ra, double dec, const DebiasCorrection& correction);

}  // namespace korvanis::observations
