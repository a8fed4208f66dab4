/*
 * Turns the type 2 segments of a binary PCK kernel into lists of Chebyshev records and evaluates
 * three angles, with or without their rates, at an epoch. Loading checks a whole file into a
 * LoadedBpcFile first, and a set then absorbs it or appends it, so a file that fails to load
 * changes no set. Lists are keyed by the frame and reference pair and keep load order, which
 * decides between overlapping segments. Evaluation picks a segment by its coverage, then a record
 * by the epoch, and sums the series in the record's scaled time.
 */
#include "kernels/bpc.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "text/format.h"
#include "text/utf8.h"

namespace korvanis::kernels {

std::expected<BpcSegment, std::string> BpcSegment::from_words(std::span<const double> w) {
  const std::size_t k = w.size();
  if (k < 4) return std::unexpected("BPC type 2 segment has " + text::integer(k) + " words; at least 4 are needed");
  BpcSegment seg;
  // The segment's last four words describe it: start epoch, interval length, record size and
  // record count, in that order. The records fill the words from the front.
  seg.n_ = saturating_u64(w[k - 1]);
  seg.rsize_ = saturating_u64(w[k - 2]);
  seg.intlen_ = w[k - 3];
  seg.init_ = w[k - 4];
  if (seg.n_ < 1) return std::unexpected("BPC type 2 segment has no records");
  if (seg.rsize_ < 2) {
    return std::unexpected("BPC type 2 record size " + text::integer(seg.rsize_) +
                           " cannot hold a midpoint and a radius");
  }
  // Dividing instead of multiplying keeps a huge count from overflowing the product. The first
  // test also ensures that the resize below is bounded by the words actually present.
  if (seg.rsize_ > k || seg.n_ > k / seg.rsize_) {
    return std::unexpected("BPC type 2 segment has " + text::integer(seg.n_) + " records of " +
                           text::integer(seg.rsize_) + " words, more than its " + text::integer(k) + " words hold");
  }
  // A record is a midpoint, a radius and three equal coefficient runs. Size 41 gives 13
  // coefficients per angle; size 42 also gives 13 and leaves one word over.
  seg.ncoef_ = static_cast<std::size_t>((seg.rsize_ - 2) / 3);
  // The evaluation below uses fixed arrays of this length, so a larger count must not get past
  // here.
  if (seg.ncoef_ > kMaxCoefficients) {
    return std::unexpected("BPC Chebyshev coefficient count " + text::integer(seg.ncoef_) +
                           " exceeds MAX_CHEBYSHEV_COEFFS");
  }
  seg.stride_ = 2 + 3 * seg.ncoef_;
  seg.data_.resize(seg.n_ * seg.stride_);
  for (std::uint64_t j = 0; j < seg.n_; ++j) {
    const double* src = w.data() + j * seg.rsize_;
    // Evaluation divides by the radius. The negated comparison rejects NaN as well as zero and
    // negative values.
    if (!std::isfinite(src[0]) || !(src[1] > 0.0) || !std::isfinite(src[1])) {
      return std::unexpected("BPC type 2 record " + text::integer(j) + " has midpoint " +
                             text::plain(src[0]) + " and radius " + text::plain(src[1]) +
                             "; the midpoint must be finite and the radius positive");
    }
    // Source records are rsize_ apart, stored ones stride_ apart, so leftover words are dropped.
    // The segment keeps its own copy and does not need the file afterwards.
    std::copy(src, src + seg.stride_, seg.data_.begin() + static_cast<std::ptrdiff_t>(j * seg.stride_));
  }
  return seg;
}

std::uint64_t BpcSegment::record_index(double et) const {
  // The cap puts the segment's closing epoch in the last record: with 10 records of length 100
  // from 0, epoch 1000 gives 10, which becomes 9.
  return std::min(saturating_u64(std::floor((et - init_) / intlen_)), n_ - 1);
}

ChebyshevRecord BpcSegment::record(std::uint64_t j) const {
  return chebyshev_record_at(data_.data() + j * stride_, ncoef_);
}

std::expected<LoadedBpcFile, DafError> BpcSet::load_file(const std::filesystem::path& path) {
  auto daf = DafFile::open_path(path);
  if (!daf) return std::unexpected(daf.error());
  return load_daf(std::move(*daf));
}

std::expected<LoadedBpcFile, DafError> BpcSet::load_daf(DafFile daf) {
  const std::string& locidw = daf.file_record().locidw;
  // Checked before the identification word is quoted in the error message below.
  if (auto valid = text::validate_utf8(locidw); !valid) {
    return std::unexpected(DafError::invalid_format("LOCIDW UTF-8 error: " + valid.error().to_string()));
  }
  if (locidw.substr(0, 7) != "DAF/PCK") {
    return std::unexpected(DafError::invalid_format("Expected DAF/PCK, got " + locidw));
  }
  auto summaries = daf.all_summaries();
  if (!summaries) return std::unexpected(summaries.error());
  LoadedBpcFile file{std::move(*summaries), std::move(daf), {}};
  for (const DafSummary& s : file.summaries) {
    const auto [frame, reference, type, start, end, unused] = s.ints;
    // Segments of other types are passed over without an error, though their summaries stay in the
    // file's list.
    if (type != 2) continue;
    const std::string who =
        " (frame=" + std::to_string(frame) + ", reference=" + std::to_string(reference) + ")";
    // Word addresses count from 1 and include both ends. A start one past the end is let through
    // as an empty range, and the 64-bit sum cannot overflow. Past this test end is at least 0, so
    // its unsigned conversion below cannot wrap.
    if (start < 1 || static_cast<std::int64_t>(start) > static_cast<std::int64_t>(end) + 1) {
      return std::unexpected(DafError::invalid_format(
          "BPC segment" + who + " has word range " + std::to_string(start) + ".." +
          std::to_string(end) + ", which is not a range"));
    }
    auto words = file.daf.read_words(static_cast<std::uint64_t>(start),
                                     static_cast<std::uint64_t>(static_cast<std::int64_t>(end)));
    if (!words) return std::unexpected(words.error());
    auto seg = BpcSegment::from_words(*words);
    if (!seg) return std::unexpected(DafError::invalid_format(seg.error() + who));
    BpcSegmentList& list = file.lists[pair_key(frame, reference)];
    list.frame = frame;
    list.reference = reference;
    // Starts, ends and segments are parallel: index i means the same segment in all three, so they
    // must grow together.
    list.starts.push_back(s.start);
    list.ends.push_back(s.end);
    list.segments.push_back(std::move(*seg));
  }
  return file;
}

const BpcSegmentList* BpcSet::find(std::int32_t frame, std::int32_t reference) const {
  auto it = lists_.find(pair_key(frame, reference));
  return it == lists_.end() ? nullptr : &it->second;
}

BpcSet bpc_set_absorb_file(LoadedBpcFile&& file) {
  BpcSet set;
  set.lists_ = std::move(file.lists);
  // Taking over the remainder frees the summaries and the DAF on return, not when the caller's
  // object dies.
  LoadedBpcFile released = std::move(file);
  return set;
}

void bpc_set_append_file(BpcSet& set, LoadedBpcFile&& file) {
  for (auto& [key, list] : file.lists) {
    auto it = set.lists_.find(key);
    if (it == set.lists_.end()) {
      set.lists_.emplace(key, std::move(list));
      continue;
    }
    // Appending behind the existing entries gives the newer file precedence, since the search runs
    // from the back.
    BpcSegmentList& into = it->second;
    into.starts.insert(into.starts.end(), list.starts.begin(), list.starts.end());
    into.ends.insert(into.ends.end(), list.ends.begin(), list.ends.end());
    for (BpcSegment& seg : list.segments) into.segments.push_back(std::move(seg));
  }
  LoadedBpcFile released = std::move(file);
}

namespace {

// The last-loaded segment of the list whose coverage holds `et`, or none.
const BpcSegment* covering_segment(const BpcSegmentList& list, double et) {
  for (std::size_t i = list.segments.size(); i-- > 0;) {
    // Both ends count as covered. With segments 0..100 and 100..200 loaded in that order, epoch
    // 100 takes the second. A NaN epoch matches none.
    if (list.starts[i] <= et && et <= list.ends[i]) return &list.segments[i];
  }
  return nullptr;
}

}  // namespace

// The result holds the three angles first, then their rates in the same order, per unit of et.
std::expected<std::array<double, 6>, BpcOutOfCoverage> bpc_chebyshev_angles(
    const BpcSegmentList& list, double mjd) {
  const double et = et_from_mjd(mjd);
  const BpcSegment* seg = covering_segment(list, et);
  if (seg == nullptr) return std::unexpected(BpcOutOfCoverage{list.frame, list.reference, mjd});

  const ChebyshevRecord rec = seg->record(seg->record_index(et));
  // Maps the record's interval onto -1..1: midpoint 50 and radius 50 put epoch 75 at 0.5.
  const double s = (et - rec.mid) / rec.radius;
  const std::size_t n = rec.x.size();
  std::array<double, 6> out{};
  // Record sizes 2 to 4 leave no coefficients, and the angles and rates are then zero.
  if (n == 0) return out;

  std::array<double, BpcSegment::kMaxCoefficients> t{};
  std::array<double, BpcSegment::kMaxCoefficients> dt{};  // dT_j/ds = j U_{j-1}
  double u_prev = 0.0, u = 1.0;  // U_{j-2}, U_{j-1} as j advances
  t[0] = 1.0;
  if (n > 1) t[1] = s;
  for (std::size_t j = 2; j < n; ++j) t[j] = 2.0 * s * t[j - 1] - t[j - 2];
  // At s = 0.5 the derivatives come out as 1, 2 and 0 for j = 1, 2, 3, matching 1, 4s and 12s^2 -
  // 3.
  for (std::size_t j = 1; j < n; ++j) {
    dt[j] = static_cast<double>(j) * u;
    const double next = (j == 1) ? 2.0 * s : 2.0 * s * u - u_prev;
    u_prev = u;
    u = next;
  }
  const std::span<const double> arrays[3] = {rec.x, rec.y, rec.z};
  for (std::size_t a = 0; a < 3; ++a) {
    double angle = 0.0, rate = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      angle += arrays[a][j] * t[j];
      rate += arrays[a][j] * dt[j];
    }
    out[a] = angle;
    // The series was differentiated in s; dividing by the radius turns that into a derivative in
    // et.
    out[a + 3] = rate / rec.radius;
  }
  return out;
}

std::expected<std::array<double, 3>, BpcOutOfCoverage> bpc_chebyshev_angles_only(const BpcSegmentList& list,
                                                                                double mjd) {
  const double et = et_from_mjd(mjd);
  const BpcSegment* seg = covering_segment(list, et);
  if (seg == nullptr) return std::unexpected(BpcOutOfCoverage{list.frame, list.reference, mjd});

  const ChebyshevRecord rec = seg->record(seg->record_index(et));
  const double s = (et - rec.mid) / rec.radius;
  const std::size_t n = rec.x.size();
  std::array<double, 3> out{};
  if (n == 0) return out;
  // The same polynomial values and sums, each in the same order, as
  // bpc_chebyshev_angles; the three sums and the recursion advance together
  // so that their chains overlap.
  const double* x = rec.x.data();
  const double* y = rec.y.data();
  const double* z = rec.z.data();
  double ax = 0.0, ay = 0.0, az = 0.0;
  double t2 = 0.0, t1 = 1.0;  // T_{j-2}, T_{j-1}
  for (std::size_t j = 0; j < n; ++j) {
    // At j = 2 the two carried values are 1 and s, so s = 0.5 gives 2 * 0.5 * 0.5 - 1 = -0.5.
    const double tj = j == 0 ? 1.0 : j == 1 ? s : 2.0 * s * t1 - t2;
    if (j > 0) {
      t2 = t1;
      t1 = tj;
    }
    ax += x[j] * tj;
    ay += y[j] * tj;
    az += z[j] * tj;
  }
  out = {ax, ay, az};
  return out;
}

}  // namespace korvanis::kernels
