/*
 * Turns the segments of SPK files into evaluators and chains them into the state of one body
 * relative to another. SPKSet::load_daf reads each segment's words, builds a Chebyshev (type 2) or
 * Hermite (type 13) segment and files it under its target and center; spk_set_absorb_file and
 * ephemeris_data_add_spk then move those lists into a set. A query goes from SPKSet::state to a
 * SpkSegmentList, which picks the covering segment, whose state_at does the arithmetic. The set's
 * three indexes hold pointers into its lists, so reindex must follow every change to them.
 * Ecliptic segments are rotated while loading, so states from different segments can be added
 * directly.
 */
#include "kernels/spk.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include "kernels/obliquity.h"
#include "text/fault.h"
#include "text/format.h"

namespace korvanis::kernels {
namespace {

using text::plain;

std::string i64(std::int64_t v) { return std::to_string(v); }

// Clenshaw sums of the three axes at once: position from the T series and
// velocity from the U series of the derivative, in one pass over k. With a
// compile-time count the loop is unrolled into straight-line code; every form
// performs the same operations in the same order.
template <class Count>
inline State clenshaw(const double* x, const double* y, const double* z, Count count, double s,
                      double radius) {
  const std::size_t n = count;
  // Without this return, n - 1 would wrap around for an empty record.
  if (n == 0) return State{};
  const double two_s = 2.0 * s;
  double bx1 = 0, bx2 = 0, by1 = 0, by2 = 0, bz1 = 0, bz2 = 0;
  double dx1 = 0, dx2 = 0, dy1 = 0, dy2 = 0, dz1 = 0, dz2 = 0;
#pragma GCC unroll 24
  // Runs from the highest coefficient down to k = 1; the constant term x[0] enters only in the
  // return, where the factor is s instead of 2s.
  for (std::size_t k = n - 1; k >= 1; --k) {
    const double kk = static_cast<double>(k);
    const double bx = x[k] + (two_s * bx1 - bx2);
    const double by = y[k] + (two_s * by1 - by2);
    const double bz = z[k] + (two_s * bz1 - bz2);
    // The derivative of T_k is k times U_(k-1), so the same recurrence over k * x[k] leaves the
    // derivative sum in dx1. With n = 2, x = {3, 4}, s = 0.5 and radius 2, bx1 and dx1 both end as
    // 4, giving position 3 + 0.5 * 4 = 5 and velocity 4 / 2 = 2.
    const double dx = kk * x[k] + (two_s * dx1 - dx2);
    const double dy = kk * y[k] + (two_s * dy1 - dy2);
    const double dz = kk * z[k] + (two_s * dz1 - dz2);
    bx2 = bx1, bx1 = bx, by2 = by1, by1 = by, bz2 = bz1, bz1 = bz;
    dx2 = dx1, dx1 = dx, dy2 = dy1, dy1 = dy, dz2 = dz1, dz1 = dz;
  }
  // s is (et - mid) / radius, so a derivative by s becomes one by et when divided by the radius.
  const double inv = 1.0 / radius;
  return State{x[0] + (s * bx1 - bx2), y[0] + (s * by1 - by2), z[0] + (s * bz1 - bz2),
               inv * dx1,              inv * dy1,              inv * dz1};
}

// Carries the count in its type, so that each listed size gets its own instance of clenshaw with a
// constant loop bound.
template <std::size_t N>
using Fixed = std::integral_constant<std::size_t, N>;

// Rotates about the x axis by the obliquity, from ecliptic to equatorial axes. Both results are
// computed before either is stored, because each needs the old y and z.
void rotate_yz(double& y, double& z) {
  const double yi = kCosObliquity * y - kSinObliquity * z;
  const double zi = kSinObliquity * y + kCosObliquity * z;
  y = yi;
  z = zi;
}

}  // namespace

// ---- errors -----------------------------------------------------------------

SpkError SpkError::no_coverage(double mjd, std::int32_t target, std::int32_t center) {
  SpkError e;
  e.kind = Kind::NoCoverage;
  e.mjd = mjd;
  e.target = target;
  e.center = center;
  return e;
}

SpkError SpkError::no_path(std::int32_t target, std::int32_t center) {
  SpkError e;
  e.kind = Kind::NoPath;
  e.target = target;
  e.center = center;
  return e;
}

SpkError SpkError::not_loaded(std::string body, std::int32_t target, std::int32_t center) {
  SpkError e;
  e.kind = Kind::NotLoaded;
  e.body = std::move(body);
  e.target = target;
  e.center = center;
  return e;
}

SpkError SpkError::chebyshev_normalization(double mjd, double normalized_time) {
  SpkError e;
  e.kind = Kind::ChebyshevNormalization;
  e.mjd = mjd;
  e.normalized_time = normalized_time;
  return e;
}

std::string SpkError::to_string() const {
  const std::string pair = "target=" + i64(target) + ", center=" + i64(center);
  switch (kind) {
    case Kind::NoCoverage:
      return "No SPK segment covers epoch MJD TDB " + plain(mjd) + " for " + pair;
    case Kind::NoPath:
      return "No SPK segment path found for " + pair;
    case Kind::NotLoaded:
      return "No SPK segment loaded for (" + pair + ") required by body '" + body +
             "' \u2014 the segment is absent from every loaded kernel (" +
             (target >= 2000000 ? "the N16 asteroid perturbers require sb441-n16.bsp"
                                : "Sun/planet/Moon chains require a planetary ephemeris such as "
                                  "de440.bsp") +
             ")";
    case Kind::ChebyshevNormalization:
      return "SPK Chebyshev record normalization out of range at MJD TDB " + plain(mjd) +
             ": normalized time " + plain(normalized_time) +
             " lies outside [-1, 1] by more than this library's boundary-round-off tolerance. "
             "Either the segment is malformed or the tolerance is too tight for this kernel's "
             "record layout";
  }
  return {};
}

std::string fmt_spk_error(const SpkError& e) { return e.to_string(); }

// ---- Chebyshev evaluation ---------------------------------------------------

namespace {

// The record evaluation at a normalized time s already computed from et.
State evaluate(const double* px, const double* py, const double* pz, std::size_t n, double s,
               double radius) {
  switch (n) {
    // A single coefficient is a constant position, hence the zero velocity.
    case 1: return State{px[0], py[0], pz[0], 0.0, 0.0, 0.0};
    case 2: return clenshaw(px, py, pz, Fixed<2>{}, s, radius);
    case 6: return clenshaw(px, py, pz, Fixed<6>{}, s, radius);
    case 7: return clenshaw(px, py, pz, Fixed<7>{}, s, radius);
    case 8: return clenshaw(px, py, pz, Fixed<8>{}, s, radius);
    case 10: return clenshaw(px, py, pz, Fixed<10>{}, s, radius);
    case 11: return clenshaw(px, py, pz, Fixed<11>{}, s, radius);
    case 12: return clenshaw(px, py, pz, Fixed<12>{}, s, radius);
    case 13: return clenshaw(px, py, pz, Fixed<13>{}, s, radius);
    case 14: return clenshaw(px, py, pz, Fixed<14>{}, s, radius);
    case 15: return clenshaw(px, py, pz, Fixed<15>{}, s, radius);
    case 16: return clenshaw(px, py, pz, Fixed<16>{}, s, radius);
    case 18: return clenshaw(px, py, pz, Fixed<18>{}, s, radius);
    case 20: return clenshaw(px, py, pz, Fixed<20>{}, s, radius);
    // Counts without a case of their own take the run-time loop; a count of 0 also ends here and
    // yields a zero state.
    default: return clenshaw(px, py, pz, n, s, radius);
  }
}

State evaluate(const ChebyshevRecord& r, double s) {
  return evaluate(r.x.data(), r.y.data(), r.z.data(), r.x.size(), s, r.radius);
}

}  // namespace

State spk_segment_state(std::span<const double> x, std::span<const double> y,
                        std::span<const double> z, double mid, double radius, double et) {
  // The length of x sets the count for all three axes; surplus y and z coefficients are ignored.
  // Unlike ChebyshevSegment::state_at, this applies no range check or clamping to the normalized
  // time.
  const std::size_t n = x.size();
  if (y.size() < n || z.size() < n) {
    fault("spk_segment_state: y and z need at least as many coefficients as x");
  }
  return evaluate(x.data(), y.data(), z.data(), n, (et - mid) / radius, radius);
}

// ---- type 2 -------------------------------------------------------------------

std::expected<ChebyshevSegment, std::string> ChebyshevSegment::from_words(
    std::span<const double> w) {
  const std::size_t k = w.size();
  if (k < 4) {
    return std::unexpected("Type 2 segment has " + i64(static_cast<std::int64_t>(k)) +
                           " words; at least 4 are needed");
  }
  ChebyshevSegment seg;
  // The last four words describe the segment, in the order init, intlen, rsize, n. They are stored
  // as doubles, hence the conversions.
  seg.n_ = saturating_i64(w[k - 1]);
  seg.rsize_ = saturating_i64(w[k - 2]);
  seg.intlen_ = saturating_i64(w[k - 3]);
  seg.init_ = w[k - 4];
  if (seg.n_ < 1) {
    return std::unexpected("Type 2 segment has " + i64(seg.n_) + " records; at least 1 is needed");
  }
  // Five words are the smallest record: midpoint, radius and one coefficient for each axis.
  if (seg.rsize_ < 5) {
    return std::unexpected("Type 2 record size " + i64(seg.rsize_) +
                           " holds no coefficients (at least 5 words are needed)");
  }
  const auto rsize = static_cast<std::uint64_t>(seg.rsize_);
  const auto n_records = static_cast<std::uint64_t>(seg.n_);
  // Compares by division because n_records * rsize could overflow. Passing this test keeps every
  // record read below inside w.
  if (rsize > k || n_records > k / rsize) {
    return std::unexpected("Type 2 segment has " + i64(seg.n_) + " records of " +
                           i64(seg.rsize_) + " words, more than its " +
                           i64(static_cast<std::int64_t>(k)) + " words hold");
  }
  // A record size of 41 gives 13 coefficients per axis and a stride of 41. With 42 the count is
  // still 13, and the spare word of each record is dropped by the copy, so stride_ rather than
  // rsize_ must be used to address data_.
  seg.ncoef_ = static_cast<std::size_t>((rsize - 2) / 3);
  seg.stride_ = 2 + 3 * seg.ncoef_;
  seg.data_.resize(n_records * seg.stride_);
  for (std::uint64_t j = 0; j < n_records; ++j) {
    const double* src = w.data() + j * rsize;
    const double mid = src[0];
    const double radius = src[1];
    // Written as !(radius > 0.0) so that a NaN radius is refused too. Later code divides by the
    // radius without testing it again.
    if (!std::isfinite(mid) || !(radius > 0.0) || !std::isfinite(radius)) {
      return std::unexpected("Type 2 record " + i64(static_cast<std::int64_t>(j)) +
                             " has midpoint " + plain(mid) + " and radius " + plain(radius) +
                             "; the midpoint must be finite and the radius positive");
    }
    std::copy(src, src + seg.stride_, seg.data_.begin() + static_cast<std::ptrdiff_t>(j * seg.stride_));
  }
  return seg;
}

std::int64_t ChebyshevSegment::record_index(double et) const {
  const std::int64_t i =
      saturating_i64(std::floor((et - init_) / static_cast<double>(intlen_)));
  // Clamping puts the segment's end into the last record: with init 0, intlen 100 and 3 records,
  // et = 250 gives 2, and et = 300 gives 3, which becomes 2. Epochs outside the segment also get
  // the nearest record, so callers must still check the distance from its midpoint.
  return std::clamp<std::int64_t>(i, 0, n_ - 1);
}

ChebyshevRecord ChebyshevSegment::record(std::int64_t j) const {
  return chebyshev_record_at(data_.data() + static_cast<std::size_t>(j) * stride_, ncoef_);
}

std::expected<ChebyshevSegment::Located, SpkError> ChebyshevSegment::locate(double mjd, double et) const {
  const std::int64_t j = record_index(et);
  const ChebyshevRecord rec = record(j);
  const double s = (et - rec.mid) / rec.radius;
  constexpr double eps = 2.220446049250313e-16;
  // Allows for round-off in et, in seconds, scaled to the normalized time. At MJD 60000 the second
  // term is 86400 * 60000 * eps, about 1.15e-6 s; with et near init_ and a radius of 1e6 s the
  // tolerance is about 4.6e-12. The floor on the divisor is the smallest normal double.
  const double tol = 4.0 * (std::fabs(et - init_) * eps + 86400.0 * std::fabs(mjd) * eps) /
                     std::max(std::fabs(rec.radius), 2.2250738585072014e-308);
  if (s < -1.0 - tol || s > 1.0 + tol) {
    return std::unexpected(SpkError::chebyshev_normalization(mjd, s));
  }
  // s is passed on as computed, so it can lie outside [-1, 1] by up to tol; state_at deals with
  // that excess.
  return Located{rec, s, j};
}

std::expected<ChebyshevRecord, SpkError> ChebyshevSegment::resolve_record(double mjd) const {
  auto at = locate(mjd, et_from_mjd(mjd));
  if (!at) return std::unexpected(at.error());
  return at->record;
}

std::expected<std::int64_t, SpkError> ChebyshevSegment::resolve_index(double mjd, double et) const {
  // Inside the record (|et − mid| ≤ radius, radius > 0) the normalized time
  // lies in [−1, 1], rounding included: locate's check cannot fail.
  const std::int64_t j = record_index(et);
  const ChebyshevRecord rec = record(j);
  if (std::fabs(et - rec.mid) <= rec.radius) return j;
  auto at = locate(mjd, et);
  if (!at) return std::unexpected(at.error());
  return at->index;
}

std::expected<State, SpkError> ChebyshevSegment::state_at(double mjd) const {
  const double et = et_from_mjd(mjd);
  // Inside the record the normalized time lies in [-1, 1], rounding included:
  // the boundary check and its division are needed only outside.
  const ChebyshevRecord inside = record(record_index(et));
  // The common path: evaluates straight away, with no tolerance computed.
  if (std::fabs(et - inside.mid) <= inside.radius) return evaluate(inside, (et - inside.mid) / inside.radius);
  auto at = locate(mjd, et);
  if (!at) return std::unexpected(at.error());
  const ChebyshevRecord& rec = at->record;
  // A request a hair outside the record is evaluated at its boundary.
  if (at->s < -1.0) return evaluate(rec, ((rec.mid - rec.radius) - rec.mid) / rec.radius);
  // The boundary epoch goes through the same subtraction and division as any other et, so the
  // result carries the rounding that a request at exactly mid + radius would have, instead of
  // assuming s = 1.
  if (at->s > 1.0) return evaluate(rec, ((rec.mid + rec.radius) - rec.mid) / rec.radius);
  return evaluate(rec, at->s);
}

void ChebyshevSegment::rotate_ecliptic_to_icrf() {
  for (std::int64_t j = 0; j < n_; ++j) {
    // Skips the midpoint and radius; the x, y and z coefficients follow in blocks of ncoef_. The
    // rotation is linear, so turning the coefficients turns both the position and the velocity
    // evaluated from them. Calling this twice would rotate twice.
    double* r = data_.data() + static_cast<std::size_t>(j) * stride_ + 2;
    for (std::size_t c = 0; c < ncoef_; ++c) rotate_yz(r[ncoef_ + c], r[2 * ncoef_ + c]);
  }
}

// ---- type 13 ------------------------------------------------------------------

std::expected<HermiteSegment, std::string> HermiteSegment::from_words(std::span<const double> w) {
  const std::size_t k = w.size();
  if (k < 2) {
    return std::unexpected("Type 13 segment has " + i64(static_cast<std::int64_t>(k)) +
                           " words; at least 2 are needed");
  }
  // The last word is the number of states and the one before it the degree.
  const std::uint64_t n = saturating_u64(w[k - 1]);
  const std::uint64_t degree = saturating_u64(w[k - 2]);
  // Each state supplies a position and a velocity, so a window of m states fixes a polynomial of
  // degree 2m - 1: degree 7 needs 4 states.
  if (degree % 2 == 0) {
    return std::unexpected("Type 13 degree must be odd, got " + std::to_string(degree));
  }
  // The window is degree / 2 + 1 states, so this refuses any segment with fewer states than one
  // window; window_start relies on that.
  if (degree / 2 >= n) return std::unexpected("Not enough states for degree " + std::to_string(degree));
  // A state takes 6 words and its epoch 1. Dividing avoids overflow in 7 * n, and testing first
  // keeps a bad count from sizing the vectors below.
  if (n > k / 7) {
    return std::unexpected("Type 13 segment has " + std::to_string(n) + " states but only " +
                           std::to_string(k) + " words");
  }
  const std::uint64_t window = degree / 2 + 1;  // (degree + 1) / 2 without overflow
  // Every state fills two nodes in the fixed arrays of state_at, so the window may take at most
  // half of kMaxNodes.
  if (window > kMaxNodes / 2) {
    return std::unexpected("Hermite window too large: " + std::to_string(2 * window));
  }
  HermiteSegment seg;
  seg.degree_ = degree;
  seg.window_ = static_cast<std::size_t>(window);
  seg.states_.resize(n);
  // The epochs follow all the states: with 10 states, words 0 to 59 hold states and 60 to 69
  // epochs.
  seg.epochs_.assign(w.begin() + static_cast<std::ptrdiff_t>(6 * n),
                     w.begin() + static_cast<std::ptrdiff_t>(7 * n));
  for (std::uint64_t j = 0; j < n; ++j) {
    std::copy_n(w.data() + 6 * j, 6, seg.states_[j].begin());
    // The window search needs strictly ascending epochs, and the divided
    // differences distinct ones.
    const double e = seg.epochs_[j];
    // !(e > previous) refuses equal epochs as well as descending ones.
    if (!std::isfinite(e) || (j > 0 && !(e > seg.epochs_[j - 1]))) {
      return std::unexpected("Type 13 epochs are not finite and strictly increasing at state " +
                             std::to_string(j));
    }
  }
  return seg;
}

std::size_t HermiteSegment::window_start(double et) const {
  // Index of the first epoch not before et, or the number of epochs when et is past them all.
  const auto e = static_cast<std::int64_t>(
      std::lower_bound(epochs_.begin(), epochs_.end(), et) - epochs_.begin());
  const auto m = static_cast<std::int64_t>(window_);
  const auto n = static_cast<std::int64_t>(epochs_.size());
  // Centers the window on et and shifts it inward at the ends. With 10 epochs and a window of 4, e
  // = 5 starts at 3, e = 0 starts at 0, and e = 10 gives 8, cut to 6. n - m is not negative, as
  // from_words requires at least one full window.
  return static_cast<std::size_t>(std::min(std::max<std::int64_t>(e - m / 2, 0), n - m));
}

std::expected<State, SpkError> HermiteSegment::state_at(double mjd) const {
  const double et = et_from_mjd(mjd);
  const std::size_t first = window_start(et);
  const std::size_t nodes = 2 * window_;
  std::array<double, kMaxNodes> z{};
  // Each epoch is entered twice, which makes the interpolation match the velocity there as well as
  // the position.
  for (std::size_t i = 0; i < window_; ++i) z[2 * i] = z[2 * i + 1] = epochs_[first + i];

  State out{};
  for (std::size_t axis = 0; axis < 3; ++axis) {
    // Divided differences in place, column by column; a repeated node's first
    // difference is the velocity.
    std::array<double, kMaxNodes> c{};
    for (std::size_t i = 0; i < nodes; ++i) c[i] = states_[first + i / 2][axis];
    for (std::size_t j = 1; j < nodes; ++j) {
      // Goes downward because c[i - 1] must still hold the previous column's value when c[i] is
      // replaced.
      for (std::size_t i = nodes - 1; i >= j; --i) {
        const double h = z[i] - z[i - j];
        // Two copies of one epoch are adjacent, so a zero step arises only in the first column;
        // from the second on, the nodes compared belong to different epochs.
        if (j == 1 && std::fabs(h) < 1e-30) {
          c[i] = states_[first + i / 2][axis + 3];
        } else {
          c[i] = (c[i] - c[i - 1]) / h;
        }
      }
    }
    // Newton form and its derivative.
    double p = c[nodes - 1];
    double dp = 0.0;
    for (std::size_t i = nodes - 1; i-- > 0;) {
      // dp has to be updated first, since it needs p from before this step. With c = {3, 2} and et
      // - z[0] = 0.5, p starts at 2; the step gives dp = 2 and p = 2 * 0.5 + 3 = 4.
      dp = dp * (et - z[i]) + p;
      p = p * (et - z[i]) + c[i];
    }
    out[axis] = p;
    out[axis + 3] = dp;
  }
  return out;
}

std::expected<ChebyshevRecord, SpkError> HermiteSegment::resolve_record(double) const {
  fault(
      "resolve_record not supported for Type 13 (Hermite) segments. The Chebyshev coefficient "
      "cache is only valid for Type 2 segments.");
}

void HermiteSegment::rotate_ecliptic_to_icrf() {
  for (State& s : states_) {
    // Elements 1 and 2 are the y and z position, 4 and 5 the y and z velocity; both pairs need the
    // turn.
    rotate_yz(s[1], s[2]);
    rotate_yz(s[4], s[5]);
  }
}

// ---- segment lists and the set ------------------------------------------------

const SpkSegment* SpkSegmentList::covering(double et) const {
  // From the last loaded: one test when the newest segment covers, as the
  // only segment of a pair always does where it covers at all.
  for (std::size_t i = segments.size(); i-- > 0;) {
    // Both ends are inclusive, so an epoch shared by two adjoining segments goes to the one added
    // later.
    if (starts[i] <= et && et <= ends[i]) return segments[i].get();
  }
  return nullptr;
}

std::expected<State, SpkError> SpkSegmentList::state(double mjd) const {
  const SpkSegment* seg = covering(et_from_mjd(mjd));
  // Coverage is decided by the bounds from the file's summaries, before the segment is asked; a
  // gap between segments is therefore an error and is not extrapolated.
  if (seg == nullptr) return std::unexpected(SpkError::no_coverage(mjd, target, center));
  return seg->state_at(mjd);
}

std::expected<LoadedSpkFile, DafError> SPKSet::load_file(const std::filesystem::path& path) {
  auto daf = DafFile::open_path(path);
  if (!daf) return std::unexpected(daf.error());
  return load_daf(std::move(*daf));
}

std::expected<LoadedSpkFile, DafError> SPKSet::load_daf(DafFile daf) {
  auto summaries = daf.all_summaries();
  if (!summaries) return std::unexpected(summaries.error());
  LoadedSpkFile file{std::move(*summaries), std::move(daf), {}};
  for (const DafSummary& s : file.summaries) {
    const auto [target, center, frame, type, start, end] = s.ints;
    const std::string who = " (target=" + i64(target) + ", center=" + i64(center) + ")";
    // The word range is inclusive and starts at 1. start = end + 1 is let through as an empty
    // range, and the sum is done in 64 bits so that the largest end does not overflow.
    if (start < 1 || static_cast<std::int64_t>(start) > static_cast<std::int64_t>(end) + 1) {
      return std::unexpected(DafError::invalid_format("SPK segment" + who + " has word range " +
                                                      i64(start) + ".." + i64(end) +
                                                      ", which is not a range"));
    }
    auto words = file.daf.read_words(static_cast<std::uint64_t>(start),
                                     static_cast<std::uint64_t>(static_cast<std::int64_t>(end)));
    // The words are read before the type is looked at, so a read failure ends the load even for a
    // segment that would have been skipped.
    if (!words) return std::unexpected(words.error());

    std::shared_ptr<SpkSegment> segment;
    if (type == 2 || type == 13) {
      // Only J2000 (1) and ECLIPJ2000 (17) have a fixed rotation to ICRF.
      if (frame != 1 && frame != 17) {
        return std::unexpected(DafError::invalid_format(
            "SPK segment" + who + " is in frame " + i64(frame) +
            "; only J2000 (1) and ECLIPJ2000 (17) segments can be used"));
      }
      if (type == 2) {
        auto seg = ChebyshevSegment::from_words(*words);
        // A malformed segment of a supported type fails the whole file, unlike an unsupported
        // type, which is only skipped.
        if (!seg) return std::unexpected(DafError::invalid_format(seg.error() + who));
        if (frame == 17) seg->rotate_ecliptic_to_icrf();
        segment = std::make_shared<ChebyshevSegment>(std::move(*seg));
      } else {
        auto seg = HermiteSegment::from_words(*words);
        if (!seg) return std::unexpected(DafError::invalid_format(seg.error() + who));
        if (frame == 17) seg->rotate_ecliptic_to_icrf();
        segment = std::make_shared<HermiteSegment>(std::move(*seg));
      }
    } else {
      // Skipping happens before the list is looked up, so a pair with only unsupported segments
      // gets no list and can't hide a chain through other bodies.
      std::fprintf(stderr, "Skipping unsupported SPK segment type %d (target=%d, center=%d)\n",
                   type, target, center);
      continue;
    }
    // Creates the list at the pair's first segment. starts, ends and segments are parallel and
    // must grow together; their order is the order of the summaries, and covering prefers later
    // entries.
    SpkSegmentList& list = file.lists[pair_key(target, center)];
    list.target = target;
    list.center = center;
    list.starts.push_back(s.start);
    list.ends.push_back(s.end);
    list.segments.push_back(std::move(segment));
  }
  return file;
}

void SpkListIndex::build(const std::vector<std::pair<std::uint64_t, const SpkSegmentList*>>& entries) {
  // A power of two lets mask_ replace a modulo, and at least half the slots stay empty, so a probe
  // reaches an empty slot and stops. Five entries give 4, 8, then 16.
  std::size_t capacity = 4;
  while (capacity < 2 * entries.size()) capacity *= 2;
  slots_.assign(capacity, Slot{});
  mask_ = capacity - 1;
  for (const auto& [key, list] : entries) {
    for (std::size_t i = slot_of(key);; i = (i + 1) & mask_) {
      if (slots_[i].list == nullptr) {
        slots_[i] = Slot{key, list};
        break;
      }
      // The first entry of a key is kept. This matters for the target and center indexes, where
      // several pairs may share a body: the list met first in lists_ is the one found.
      if (slots_[i].key == key) break;
    }
  }
}

// Copying the indexes would leave them pointing into the other set's lists, so they are rebuilt.
// The segments themselves are shared, not duplicated.
SPKSet::SPKSet(const SPKSet& other) : lists_(other.lists_) { reindex(); }

SPKSet& SPKSet::operator=(const SPKSet& other) {
  if (this != &other) {
    lists_ = other.lists_;
    reindex();
  }
  return *this;
}

const SpkSegmentList* SPKSet::find(std::int32_t target, std::int32_t center) const {
  return by_pair_.find(pair_key(target, center));
}

void SPKSet::reindex() {
  std::vector<std::pair<std::uint64_t, const SpkSegmentList*>> pairs, targets, centers;
  for (const auto& [key, list] : lists_) {
    pairs.emplace_back(key, &list);
    // Ids are reduced to unsigned 32 bits here and in state_relative_to_ssb alike, so a negative
    // id still matches: -1 becomes 4294967295 on both sides.
    targets.emplace_back(static_cast<std::uint32_t>(list.target), &list);
    centers.emplace_back(static_cast<std::uint32_t>(list.center), &list);
  }
  by_pair_.build(pairs);
  by_target_.build(targets);
  by_center_.build(centers);
}

SPKSet spk_set_absorb_file(LoadedSpkFile&& file) {
  SPKSet set;
  set.lists_ = std::move(file.lists);
  set.reindex();
  LoadedSpkFile released = std::move(file);  // closes the file and drops the summaries here
  return set;
}

void ephemeris_data_add_spk(SPKSet& set, LoadedSpkFile&& file) {
  for (auto& [key, list] : file.lists) {
    // try_emplace leaves its argument unmoved when the key exists, so list is still intact for the
    // appending below.
    auto [at, inserted] = set.lists_.try_emplace(key, std::move(list));
    if (inserted) continue;
    SpkSegmentList& held = at->second;
    // Appending puts the new file's segments last, where covering looks first: where they overlap,
    // the most recently added file wins.
    held.starts.insert(held.starts.end(), list.starts.begin(), list.starts.end());
    held.ends.insert(held.ends.end(), list.ends.begin(), list.ends.end());
    held.segments.insert(held.segments.end(), std::make_move_iterator(list.segments.begin()),
                         std::make_move_iterator(list.segments.end()));
  }
  set.reindex();
  LoadedSpkFile released = std::move(file);
}

std::expected<State, SpkError> SPKSet::state(std::int32_t target, std::int32_t center,
                                             double mjd) const {
  if (target == center) return State{};
  // A stored pair settles the answer: if its segments don't cover the epoch, the error is returned
  // and no chain through other bodies is tried.
  if (const SpkSegmentList* direct = find(target, center)) return direct->state(mjd);
  if (const SpkSegmentList* reversed = find(center, target)) {
    auto s = reversed->state(mjd);
    if (s) {
      // The state of center relative to target, with all six components negated, is that of target
      // relative to center.
      for (double& v : *s) v = -v;
    }
    return s;
  }
  auto st = state_relative_to_ssb(target, mjd);
  // With center 0 the sum already is the answer; otherwise both bodies are taken relative to 0 and
  // subtracted.
  if (!st || center == 0) return st;
  auto sc = state_relative_to_ssb(center, mjd);
  if (!sc) return sc;
  State out;
  for (std::size_t i = 0; i < 6; ++i) out[i] = (*st)[i] - (*sc)[i];
  return out;
}

std::expected<State, SpkError> SPKSet::state_relative_to_ssb(std::int32_t body, double mjd) const {
  State acc{};
  if (body == 0) return acc;
  std::int32_t a = body;
  // The limit ends the walk when stored pairs form a loop; a body more than eight links from 0 is
  // reported as having no path.
  for (int hop = 0; hop < 8; ++hop) {
    // Each list holds the state of a relative to its center, so adding it moves the origin one
    // link on. For pairs (399, 3) and (3, 0), body 399 sums both and stops at 0.
    if (const SpkSegmentList* up = by_target_.find(static_cast<std::uint32_t>(a))) {
      auto s = up->state(mjd);
      if (!s) return s;
      for (std::size_t i = 0; i < 6; ++i) acc[i] += (*s)[i];
      a = up->center;
    } else if (const SpkSegmentList* down = by_center_.find(static_cast<std::uint32_t>(a))) {
      // Here a is stored only as a center, so the link is walked backward: the list gives its
      // target relative to a, which is subtracted before going on from that target.
      auto s = down->state(mjd);
      if (!s) return s;
      for (std::size_t i = 0; i < 6; ++i) acc[i] -= (*s)[i];
      a = down->target;
    } else {
      return std::unexpected(SpkError::no_path(body, 0));
    }
    if (a == 0) return acc;
  }
  return std::unexpected(SpkError::no_path(body, 0));
}

}  // namespace korvanis::kernels
