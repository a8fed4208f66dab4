// Writes NAIF DAF files for tests: SPK type 2 and 13 and binary-PCK type 2
// segments, little- or big-endian, with the layout exposed so that tests can
// break a file on purpose (counts, chains, truncation, coefficient counts).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace korvanis::testing {

// Segment epochs are TDB seconds past J2000: the seconds of a day, and J2000 as an MJD.
inline constexpr double kDay = 86400.0;
inline constexpr double kJ2000 = 51544.5;

enum class Endian { Little, Big };

// Where things landed in the last file written.
struct DafLayout {
  std::vector<std::uint32_t> summary_records;  // record numbers, chain order
  // Inclusive 1-based word range of each array, in the order added.
  std::vector<std::pair<std::int32_t, std::int32_t>> addresses;
  std::uint32_t first_data_word = 0;
};

class DafWriter {
 public:
  enum class Kind { Spk, Pck };

  explicit DafWriter(Kind kind, Endian endian = Endian::Little);

  // An SPK segment summary; the writer fills the word addresses.
  void add_spk(std::int32_t target, std::int32_t center, std::int32_t frame, std::int32_t type,
               double start_et, double end_et, std::vector<double> words);
  // A binary-PCK segment summary.
  void add_pck(std::int32_t frame, std::int32_t reference, std::int32_t type, double start_et,
               double end_et, std::vector<double> words);

  std::vector<std::uint8_t> bytes(DafLayout* layout = nullptr) const;
  std::filesystem::path write(const std::filesystem::path& path, DafLayout* layout = nullptr) const;

  Endian endian() const { return endian_; }

  // Knobs for malformed files.
  std::size_t summaries_per_record = 25;
  std::string locidw;  // defaults to "DAF/SPK " or "DAF/PCK "
  std::string locfmt;  // defaults to the endian's "LTL-IEEE" / "BIG-IEEE"

 private:
  struct Array {
    double start, end;
    std::array<std::int32_t, 6> ints;  // address slots filled when written
    std::vector<double> words;
  };
  Kind kind_;
  Endian endian_;
  std::vector<Array> arrays_;
};

// A path for a scratch file, unique to this process.
std::filesystem::path scratch_path(const std::string& name);

// Byte patching in the file's byte order.
void put_f64(std::vector<std::uint8_t>& bytes, std::size_t offset, double v, Endian e);
void put_i32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::int32_t v, Endian e);
// Byte offset of a 1-based word address.
inline std::size_t word_offset(std::uint64_t address) { return (address - 1) * 8; }
// Byte offset of summary item `i` of the 1-based record `record`.
inline std::size_t summary_offset(std::uint32_t record, std::size_t i) {
  return (record - 1) * 1024 + 24 + 40 * i;
}

// One type 2 record: coefficients per axis (equal lengths), MID and RADIUS.
struct ChebRecord {
  double mid, radius;
  std::vector<double> x, y, z;
};

// Words of a type 2 segment (SPK or binary PCK) holding `records`, whose
// coefficient arrays share one length.
std::vector<double> type2_words(double init, double intlen, const std::vector<ChebRecord>& records);

// Chebyshev interpolation of `f` (three components at an epoch) over `count`
// records of length `intlen` from `init`, `ncoef` coefficients per axis.
std::vector<ChebRecord> fit_records(double init, double intlen, std::size_t count,
                                    std::size_t ncoef,
                                    const std::function<std::array<double, 3>(double)>& f);

// Chebyshev coefficients of the power series p[0] + p[1] s + p[2] s^2 + ...
// (exact for dyadic coefficients of low degree).
std::vector<double> power_to_chebyshev(const std::vector<double>& p);

// Words of a type 13 segment: states, epochs, the epoch directory (every
// hundredth epoch), degree and state count.
std::vector<double> type13_words(const std::vector<std::array<double, 6>>& states,
                                 const std::vector<double>& epochs, double degree);

}  // namespace korvanis::testing
