/*
 * Builds small DAF kernels in memory and saves them for tests. Segments are queued with the add
 * methods, then bytes() lays out the file record, pairs of summary and name records, and the data
 * words, working out the addresses as it goes; write() stores that result. The free functions
 * prepare the word lists that segments carry. Public settings such as summaries_per_record take
 * effect when bytes() runs, so they must be set before it.
 */
#include "daf_writer.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <stdexcept>

#include <unistd.h>

namespace korvanis::testing {
namespace {

constexpr std::size_t kRecord = 1024;

// Copies the value's bytes into place, reversed when the requested order is not the machine's own.
// There is no bounds check: offset + sizeof(T) must lie within the buffer.
template <class T>
void put(std::vector<std::uint8_t>& bytes, std::size_t offset, T v, Endian e) {
  std::uint8_t raw[sizeof(T)];
  std::memcpy(raw, &v, sizeof(T));
  // True when exactly one of the two holds: big-endian output on a little-endian machine, or
  // little-endian output on a big-endian one.
  if ((e == Endian::Big) == (std::endian::native == std::endian::little)) {
    for (std::size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(raw[i], raw[sizeof(T) - 1 - i]);
  }
  std::memcpy(bytes.data() + offset, raw, sizeof(T));
}

// Writes a fixed-width field without a terminator: longer text is cut at length, shorter text is
// filled with pad.
void put_text(std::vector<std::uint8_t>& bytes, std::size_t offset, std::size_t length,
              const std::string& s, char pad) {
  for (std::size_t i = 0; i < length; ++i) {
    bytes[offset + i] = static_cast<std::uint8_t>(i < s.size() ? s[i] : pad);
  }
}

}  // namespace

// Creates the directory but not the file. The same name gives the same path again within a
// process, so a second write replaces the first.
std::filesystem::path scratch_path(const std::string& name) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("korvanis-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir / name;
}

void put_f64(std::vector<std::uint8_t>& bytes, std::size_t offset, double v, Endian e) {
  put(bytes, offset, v, e);
}

void put_i32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::int32_t v, Endian e) {
  put(bytes, offset, v, e);
}

DafWriter::DafWriter(Kind kind, Endian endian) : kind_(kind), endian_(endian) {
  locidw = kind == Kind::Spk ? "DAF/SPK " : "DAF/PCK ";
  locfmt = endian == Endian::Little ? "LTL-IEEE" : "BIG-IEEE";
}

void DafWriter::add_spk(std::int32_t target, std::int32_t center, std::int32_t frame,
                        std::int32_t type, double start_et, double end_et,
                        std::vector<double> words) {
  // The last two integers are the start and end word addresses, left at 0 until bytes() computes
  // them.
  arrays_.push_back({start_et, end_et, {target, center, frame, type, 0, 0}, std::move(words)});
}

void DafWriter::add_pck(std::int32_t frame, std::int32_t reference, std::int32_t type,
                        double start_et, double end_et, std::vector<double> words) {
  // This kind has five integers with the addresses in slots 3 and 4; the sixth slot is not
  // written.
  arrays_.push_back({start_et, end_et, {frame, reference, type, 0, 0, 0}, std::move(words)});
}

std::vector<std::uint8_t> DafWriter::bytes(DafLayout* layout) const {
  // Zero is treated as 1 to avoid dividing by it. The default of 25 fills a record exactly: 24 +
  // 25 * 40 = 1024 bytes.
  const std::size_t per = summaries_per_record == 0 ? 1 : summaries_per_record;
  // Rounds up, so 26 arrays need two summary records. A file without arrays still gets one, with a
  // count of 0.
  const std::size_t n_summary_records = arrays_.empty() ? 1 : (arrays_.size() + per - 1) / per;
  // Record 1 is the file record; each summary record is followed by its name record.
  const std::size_t first_data_record = 2 + 2 * n_summary_records;
  // Word addresses start at 1 and a record holds 128 words. With one summary record the data
  // begins in record 4, at word 3 * 128 + 1 = 385.
  const std::uint64_t first_word = (first_data_record - 1) * 128 + 1;
  std::uint64_t total_words = 0;
  for (const Array& a : arrays_) total_words += a.words.size();
  const std::uint64_t data_records = (total_words + 127) / 128;
  std::vector<std::uint8_t> out((first_data_record - 1 + data_records) * kRecord, 0);

  const bool spk = kind_ == Kind::Spk;
  // Two doubles and six integers take 40 bytes; five integers take 36, padded to 40, so both kinds
  // share one stride.
  const std::int32_t nd = 2, ni = spk ? 6 : 5;
  put_text(out, 0, 8, locidw, ' ');
  put_i32(out, 8, nd, endian_);
  put_i32(out, 12, ni, endian_);
  put_text(out, 16, 60, "korvanis test kernel", ' ');
  // First summary record, then the last one (2 * n, so record 4 for two of them), then the first
  // free word after the data.
  put_i32(out, 76, 2, endian_);
  put_i32(out, 80, static_cast<std::int32_t>(2 * n_summary_records), endian_);
  put_i32(out, 84, static_cast<std::int32_t>(first_word + total_words), endian_);
  put_text(out, 88, 8, locfmt, ' ');
  static const char kFtp[] = "FTPSTR:\r:\n:\r\n:\r\0:\x81:\x10\xce:ENDFTP";
  // The length is explicit because the text contains a NUL; 28 leaves out the literal's
  // terminator.
  std::memcpy(out.data() + 699, kFtp, 28);

  if (layout != nullptr) *layout = DafLayout{};
  if (layout != nullptr) layout->first_data_word = static_cast<std::uint32_t>(first_word);
  std::uint64_t next_word = first_word;
  for (std::size_t r = 0; r < n_summary_records; ++r) {
    const std::uint32_t record = static_cast<std::uint32_t>(2 + 2 * r);
    const std::size_t base = (record - 1) * kRecord;
    const std::size_t begin = r * per;
    // The inner min keeps the unsigned subtraction from wrapping. With 30 arrays and 25 per record
    // the counts are 25 and 5.
    const std::size_t count = std::min(per, arrays_.size() - std::min(arrays_.size(), begin));
    // Links to the next and previous summary records are stored as doubles, with 0 at either end
    // of the chain. The step is 2 because a name record lies between.
    put_f64(out, base, r + 1 < n_summary_records ? record + 2.0 : 0.0, endian_);
    put_f64(out, base + 8, r == 0 ? 0.0 : record - 2.0, endian_);
    put_f64(out, base + 16, static_cast<double>(count), endian_);
    if (layout != nullptr) layout->summary_records.push_back(record);
    for (std::size_t i = 0; i < count; ++i) {
      const Array& a = arrays_[begin + i];
      // A copy, so the queued arrays stay unchanged and bytes() can run again.
      auto ints = a.ints;
      const auto start = static_cast<std::int32_t>(next_word);
      // The end address is inclusive: 10 words from 385 end at 394. An empty word list gives an
      // end one below its start.
      const auto end = static_cast<std::int32_t>(next_word + a.words.size() - 1);
      ints[spk ? 4 : 3] = start;
      ints[spk ? 5 : 4] = end;
      const std::size_t at = base + 24 + 40 * i;
      put_f64(out, at, a.start, endian_);
      put_f64(out, at + 8, a.end, endian_);
      for (std::int32_t k = 0; k < ni; ++k) put_i32(out, at + 16 + 4 * k, ints[k], endian_);
      for (std::size_t w = 0; w < a.words.size(); ++w) {
        put_f64(out, word_offset(next_word + w), a.words[w], endian_);
      }
      if (layout != nullptr) layout->addresses.emplace_back(start, end);
      next_word += a.words.size();
      put_text(out, base + kRecord + 40 * i, 40, "SEGMENT " + std::to_string(begin + i), ' ');
    }
  }
  return out;
}

std::filesystem::path DafWriter::write(const std::filesystem::path& path, DafLayout* layout) const {
  const auto data = bytes(layout);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // A failed open leaves the stream in a failed state too, so this check covers both the open and
  // the write.
  if (!f) throw std::runtime_error("cannot write " + path.string());
  return path;
}

std::vector<double> type2_words(double init, double intlen, const std::vector<ChebRecord>& records) {
  std::vector<double> w;
  const std::size_t n = records.empty() ? 0 : records.front().x.size();
  for (const ChebRecord& r : records) {
    w.push_back(r.mid);
    w.push_back(r.radius);
    w.insert(w.end(), r.x.begin(), r.x.end());
    w.insert(w.end(), r.y.begin(), r.y.end());
    w.insert(w.end(), r.z.begin(), r.z.end());
  }
  w.push_back(init);
  w.push_back(intlen);
  // Words per record: MID, RADIUS and three axes of n coefficients, so 14 for n = 4. n is taken
  // from the first record, hence the need for equal lengths.
  w.push_back(static_cast<double>(2 + 3 * n));
  w.push_back(static_cast<double>(records.size()));
  return w;
}

// Samples f at the ncoef Chebyshev nodes of each record and projects the samples onto T_0 to
// T_(ncoef-1). The resulting series matches f at those nodes, up to rounding.
std::vector<ChebRecord> fit_records(double init, double intlen, std::size_t count,
                                    std::size_t ncoef,
                                    const std::function<std::array<double, 3>(double)>& f) {
  std::vector<ChebRecord> out;
  for (std::size_t j = 0; j < count; ++j) {
    // With init 0 and intlen 10, record 1 has midpoint 15 and radius 5, covering 10 to 20.
    ChebRecord r{init + (static_cast<double>(j) + 0.5) * intlen, intlen / 2, {}, {}, {}};
    std::vector<double>* axes[3] = {&r.x, &r.y, &r.z};
    for (auto* a : axes) a->assign(ncoef, 0.0);
    for (std::size_t i = 0; i < ncoef; ++i) {
      const double theta = std::numbers::pi * (static_cast<double>(i) + 0.5) / static_cast<double>(ncoef);
      const auto v = f(r.mid + r.radius * std::cos(theta));
      for (std::size_t k = 0; k < ncoef; ++k) {
        const double tk = std::cos(static_cast<double>(k) * theta);
        for (int a = 0; a < 3; ++a) (*axes[a])[k] += v[a] * tk;
      }
    }
    for (auto* a : axes) {
      // Over the nodes, the squares of T_0 sum to ncoef and those of the other polynomials to half
      // of that, hence the factors 1 and 2.
      for (std::size_t k = 0; k < ncoef; ++k) (*a)[k] *= (k == 0 ? 1.0 : 2.0) / static_cast<double>(ncoef);
    }
    out.push_back(std::move(r));
  }
  return out;
}

// For p = {0, 0, 1} the steps give T_0, then T_1, then (T_0 + T_2) / 2, so the result is {0.5, 0,
// 0.5}. An empty p returns an empty vector.
std::vector<double> power_to_chebyshev(const std::vector<double>& p) {
  // Horner's scheme in the Chebyshev basis: c <- s c + p_k, with
  // s T_0 = T_1 and s T_j = (T_{j+1} + T_{j-1}) / 2.
  std::vector<double> c(p.size() + 1, 0.0);
  for (std::size_t k = p.size(); k-- > 0;) {
    std::vector<double> next(c.size(), 0.0);
    for (std::size_t j = 0; j + 1 < c.size(); ++j) {
      if (c[j] == 0.0) continue;
      if (j == 0) {
        next[1] += c[0];
      } else {
        next[j + 1] += c[j] / 2;
        next[j - 1] += c[j] / 2;
      }
    }
    next[0] += p[k];
    c = std::move(next);
  }
  c.resize(p.size());
  return c;
}

std::vector<double> type13_words(const std::vector<std::array<double, 6>>& states,
                                 const std::vector<double>& epochs, double degree) {
  std::vector<double> w;
  for (const auto& s : states) w.insert(w.end(), s.begin(), s.end());
  w.insert(w.end(), epochs.begin(), epochs.end());
  // Directory entries come only where more epochs follow: 100 epochs give none, 101 give one
  // (epochs[99]), and 250 give two.
  for (std::size_t i = 100; i < epochs.size(); i += 100) w.push_back(epochs[i - 1]);
  w.push_back(degree);
  // The count comes from states, so epochs should hold one value for each state.
  w.push_back(static_cast<double>(states.size()));
  return w;
}

}  // namespace korvanis::testing
