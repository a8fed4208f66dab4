/*
 * Turns predicted observables into the quantities a least-squares step needs: residuals, Jacobian
 * rows, normal-equation sums and unit-variance ("whitened") rows. A SolveColumnMap taken from the
 * parameter layout says which propagation column feeds each solved or considered parameter, and
 * every row builder reads its partials through it. Optical data go through assemble_optical_rows,
 * whose result whiten_optical_rows scales with the factors from screen_optical_weights;
 * append_radar_rows then adds radar rows to the same whitened set. Optical residuals are observed
 * minus predicted in the assembly but predicted minus observed once whitened, the sign the radar
 * rows use too. Nothing is kept between calls, so the caller must keep predictions, observations,
 * weights and factors in one order.
 */
#include "fit/observable_rows.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <numbers>
#include <utility>

#include "math/chi_square.h"
#include "math/constants.h"
#include "math/linalg.h"
#include "text/fault.h"
#include "text/format.h"

namespace korvanis::fit {

namespace {

// The row pair of one prediction over the solved columns: state columns read
// in place, parameter columns through the map, RA scaled by `gamma`.
template <std::size_t N>
RowPair<N> solved_rows(const ObservablePrediction& p, const SolveColumnMap& map, double gamma0, double gamma1) {
  // The zero start matters: a parameter skipped below keeps its column in the row pair, filled
  // with zeros, so later columns do not shift.
  RowPair<N> j{};
  for (std::size_t k = 0; k < 6; ++k) {
    j[0][k] = p.row0[k] * gamma0;
    j[1][k] = p.row1[k] * gamma1;
  }
  for (std::size_t k = 6; k < N; ++k) {
    if (map.not_estimated[k - 6]) continue;
    // Index into the 17-wide propagation row. The callers run columns_needed and the active_width
    // test first, which keeps this read in range and on a column the propagation filled.
    const std::uint64_t c = map.columns[k - 6];
    j[0][k] = p.row0[c] * gamma0;
    j[1][k] = p.row1[c] * gamma1;
  }
  return j;
}

// Any entry not exactly zero (a NaN counts as non-zero).
template <std::size_t N>
bool any_nonzero(const RowPair<N>& j) {
  for (const auto& row : j) {
    for (const double v : row) {
      if (v != 0.0) return true;
    }
  }
  return false;
}

// The weight is row-major: w[0] and w[1] form the first row, w[2] and w[3] the second.
std::string weight_text(const Weight2& w) {
  return text::fill("[[{}, {}], [{}, {}]]", text::plain(w[0]), text::plain(w[1]), text::plain(w[2]),
                    text::plain(w[3]));
}

DetermineError width_violation(std::uint64_t active, std::uint64_t needed, bool radar) {
  return DetermineError::SolverContractViolation{text::fill(
      radar ? "radar observable Jacobian active_width {} does not cover the solved layout (needs {} columns)"
            : "observable Jacobian active_width {} does not cover the solved layout (needs {} columns) — the "
              "propagation solved for fewer parameters than the fit is estimating",
      text::integer(active), text::integer(needed))};
}

DetermineError radar_refusal(std::size_t index, std::string what) {
  return DetermineError::ObservationConversion{text::fill("radar observation {}: {}", text::integer(index), what)};
}

}  // namespace

// Brings the difference into (−π, π], so a pair either side of the 0/2π seam gives the short way
// round. Observed 0.1 and predicted 6.2 differ by −6.1, which becomes about 0.183 after adding 2π.
double wrapped_ra_difference(double observed, double predicted) {
  // fmod keeps the sign of its first argument and a magnitude below 2π, so one shift by 2π is
  // enough whatever the inputs' number of turns. Exactly −π is moved to +π.
  double d = std::fmod(observed - predicted, math::kTwoPi);
  if (d > std::numbers::pi) {
    d -= math::kTwoPi;
  } else if (d <= -std::numbers::pi) {
    d += math::kTwoPi;
  }
  return d;
}

// Rotates an on-sky residual into the direction of motion and its perpendicular. With va = 3 and
// vd = 4 the speed is 5, u = (0.6, 0.8) and n = (−0.8, 0.6), so the residual (1, 0) gives along
// 0.6 and cross −0.8. The rate va must already carry the cos δ factor, like r[0], or the axes
// would be tilted.
AlongCrossTrack along_cross_track(double va, double vd, const Residual2& r, const std::optional<Weight2>& covariance) {
  AlongCrossTrack t;
  const double s = std::sqrt(va * va + vd * vd);
  // Without motion there is no direction to divide by; the default-constructed result goes back
  // with its tag untouched.
  if (s < 1e-20) return t;
  const std::array<double, 2> u{va / s, vd / s};
  const std::array<double, 2> n{-vd / s, va / s};
  t.along = u[0] * r[0] + u[1] * r[1];
  t.cross = n[0] * r[0] + n[1] * r[1];
  // RA rate comes first, so the angle is measured from increasing declination towards increasing
  // right ascension.
  t.position_angle = std::atan2(va, vd);
  if (!covariance) {
    t.tag = AlongCrossTrack::Tag::WithoutCovariance;
    t.sigma_along = math::kNaN;
    t.sigma_cross = math::kNaN;
    return t;
  }
  const Weight2& c = *covariance;
  // The bilinear form aᵀ·C·b. Taking it over the pairs of u and n yields the entries of the
  // covariance in the rotated frame.
  const auto form = [&c](const std::array<double, 2>& a, const std::array<double, 2>& b) {
    return a[0] * (c[0] * b[0] + c[1] * b[1]) + a[1] * (c[2] * b[0] + c[3] * b[1]);
  };
  const double var_along = form(u, u);
  const double var_cross = form(n, n);
  // This is a covariance in squared residual units, not a correlation coefficient; it fills both
  // off-diagonal places.
  const double rho = form(u, n);
  t.tag = AlongCrossTrack::Tag::WithCovariance;
  t.covariance = {var_along, rho, rho, var_cross};
  // Rounding can push a variance that is really zero slightly negative, and the clamp keeps the
  // square root from giving NaN. The stored covariance keeps the unclamped values.
  t.sigma_along = std::sqrt(std::fmax(var_along, 0.0));
  t.sigma_cross = std::sqrt(std::fmax(var_cross, 0.0));
  return t;
}

SolveColumnMap SolveColumnMap::from_layout(const ParamLayout& layout) {
  SolveColumnMap map;
  map.columns = layout.wide_columns;
  map.not_estimated = layout.unidentifiable;
  // The count is copied as it is while the loop below stops at the array's capacity, so an
  // excessive count is still visible to columns_needed and considered_partials, which fault on it.
  map.n_considered = layout.n_considered;
  for (std::size_t j = 0; j < layout.n_considered && j < kMaxParameterColumns; ++j) {
    map.considered[j] = layout.considered[j].wide_column;
  }
  return map;
}

// Smallest propagation width that covers the mapped columns: the highest index plus one. For N = 7
// with columns[0] = 8 and one considered column 6 the answer is 9. Solved columns flagged
// not_estimated count as well. The six state columns do not, so N = 6 with nothing considered
// gives 0.
template <std::size_t N>
std::uint64_t columns_needed(const SolveColumnMap& map) {
  if (map.n_considered > kMaxParameterColumns) fault("considered column count above 11");
  std::uint64_t needed = 0;
  const auto take = [&needed](std::uint64_t column) {
    if (column >= kPropagationColumns) fault("propagation column above 16");
    needed = std::max(needed, column + 1);
  };
  for (std::size_t k = 6; k < N; ++k) take(map.columns[k - 6]);
  for (std::size_t j = 0; j < map.n_considered; ++j) take(map.considered[j]);
  return needed;
}

// Cholesky factor of the weight, upper triangular with W = Uᵀ·U. For W = [[4, 2], [2, 5]]: u00 =
// 2, u01 = 2/2 = 1, d = 5 − 1 = 4 and u11 = 2. Only w[2] supplies the off-diagonal term; w[1]
// takes part in the finiteness test alone, so the product gives W back only when W is symmetric.
std::expected<SquareRootInformation, std::string> square_root_information(const Weight2& w) {
  const bool finite = std::all_of(w.begin(), w.end(), [](double v) { return std::isfinite(v); });
  SquareRootInformation u;
  if (finite && w[0] > 0.0) {
    u.u00 = std::sqrt(w[0]);
    u.u01 = w[2] / u.u00;
    // The Schur complement of w[0]; it is positive exactly when a symmetric W with positive w[0]
    // is positive definite. A zero here would leave u11 = 0 and a row without information.
    const double d = w[3] - u.u01 * u.u01;
    if (std::isfinite(d) && d > 0.0) {
      u.u11 = std::sqrt(d);
      return u;
    }
  }
  return std::unexpected(text::fill("non-positive-definite weight matrix: {}", weight_text(w)));
}

// `kept` and `factors` run in parallel: factors[k] belongs to observation kept[k], not to
// observation k. If only weight 1 of three is refused, kept is {0, 2} and factors has two entries.
// Observations must therefore be reduced to `kept` before whitening, which pairs factor i with
// residual i.
OpticalWeightScreen screen_optical_weights(std::span<const Weight2> weights) {
  OpticalWeightScreen out;
  out.kept.reserve(weights.size());
  out.factors.reserve(weights.size());
  for (std::size_t i = 0; i < weights.size(); ++i) {
    auto u = square_root_information(weights[i]);
    if (u) {
      out.kept.push_back(i);
      out.factors.push_back(*u);
    } else {
      out.excluded.push_back(
          ExcludedWeight{i, RejectionReason{RejectionReason::Kind::InvalidWeight, std::move(u.error())}});
    }
  }
  return out;
}

// Splits radar observations into four parallel lists, one entry each per observation in input
// order. The first observation that is optical or carries no radar measurement refuses the whole
// set.
std::expected<RadarInputs, DetermineError> RadarInputs::from_radar_observations(
    std::span<const observations::WorkingObservation> observations) {
  RadarInputs out;
  for (const observations::WorkingObservation& o : observations) {
    if (o.is_optical() || !o.radar) {
      return std::unexpected(DetermineError::EphemerisGeneration{
          "RadarInputs::from_radar_observations received an optical observation"});
    }
    const observations::RadarMeasurement& m = *o.radar;
    out.requests.push_back(RadarRequest{m.transmitter, m.receiver, o.epoch, m.frequency_hz});
    out.observed.push_back(m.value);
    out.kinds.push_back(o.kind == observations::ObservationKind::RadarDelay ? kRadarDelay : kRadarDoppler);
    out.sigmas.push_back(m.sigma);
  }
  return out;
}

// Lists of unequal length are an internal fault, while bad values come back as an error naming the
// first offending index. append_radar_rows relies on both: it divides by sigma and uses the kind
// as a row index, so a kind beyond 0 and 1 would read outside the row pair.
std::optional<DetermineError> check_radar_inputs(const RadarInputs& radar) {
  const std::size_t n = radar.requests.size();
  if (radar.observed.size() != n || radar.kinds.size() != n || radar.sigmas.size() != n) {
    fault("RadarInputs lists must have one length");
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t kind = radar.kinds[i];
    if (kind != kRadarDelay && kind != kRadarDoppler) {
      return radar_refusal(i, text::fill("unknown radar kind {} (0 delay, 1 Doppler)", text::integer(kind)));
    }
    const char* value_name = kind == kRadarDelay ? "delay" : "Doppler";
    if (!std::isfinite(radar.observed[i])) {
      return radar_refusal(i, text::fill("{} is not finite ({})", value_name, text::plain(radar.observed[i])));
    }
    const double frequency = radar.requests[i].frequency_hz;
    if (!std::isfinite(frequency)) {
      return radar_refusal(i, text::fill("frequency is not finite ({})", text::plain(frequency)));
    }
    const double sigma = radar.sigmas[i];
    if (!std::isfinite(sigma)) {
      return radar_refusal(i, text::fill("{} sigma is not finite ({})", value_name, text::plain(sigma)));
    }
    if (!(sigma > 0.0)) {
      return radar_refusal(i, text::fill("{} sigma must be > 0, got {} (a zero sigma is an infinite weight)",
                                         value_name, text::plain(sigma)));
    }
  }
  return std::nullopt;
}

// Packs the considered partials of both rows into one array: slots 0 to 10 hold the first row,
// slots 11 to 21 the second, whatever the count. Gamma scales the first row only, as in the solved
// rows. Unused slots stay zero.
ConsideredPartials considered_partials(double gamma, const std::array<double, kPropagationColumns>& row0,
                                       const std::array<double, kPropagationColumns>& row1,
                                       const SolveColumnMap& map) {
  if (map.n_considered > kMaxParameterColumns) fault("considered column count above 11");
  ConsideredPartials e{};
  for (std::size_t j = 0; j < map.n_considered; ++j) {
    e[j] = row0[map.considered[j]] * gamma;
    e[kMaxParameterColumns + j] = row1[map.considered[j]];
  }
  return e;
}

// Adds to `a` and `g` instead of setting them, so the caller must zero them before the first
// observation. The full square of `a` is filled, not one triangle. `g` uses the residual as given
// (observed minus predicted), so solving a·dx = g yields the correction to add to the parameters.
template <std::size_t N>
void accumulate_normal_equations(const Residual2& r, NormalMatrix<N>& a, math::Vector<N>& g, const RowPair<N>& j,
                                 const Weight2& w) {
  // W·J column by column, then Jᵀ·(W·J) and Jᵀ·(W·r).
  std::array<double, N> wj0{};
  std::array<double, N> wj1{};
  for (std::size_t k = 0; k < N; ++k) {
    wj0[k] = w[0] * j[0][k] + w[1] * j[1][k];
    wj1[k] = w[2] * j[0][k] + w[3] * j[1][k];
  }
  const double wr0 = w[0] * r[0] + w[1] * r[1];
  const double wr1 = w[2] * r[0] + w[3] * r[1];
  for (std::size_t p = 0; p < N; ++p) {
    for (std::size_t q = 0; q < N; ++q) a[p * N + q] += j[0][p] * wj0[q] + j[1][p] * wj1[q];
    g[p] += j[0][p] * wr0 + j[1][p] * wr1;
  }
}

// Adds Jᵀ·W·E, the coupling between solved and considered parameters. Storage is row-major with a
// fixed stride of 11, so solved parameter k and considered parameter s meet at k·11 + s even when
// fewer are considered.
template <std::size_t N>
void accumulate_considered_cross(ConsiderBlock<N>& x, const RowPair<N>& j, const ConsideredPartials& e,
                                 const Weight2& w, std::uint64_t count) {
  if (count > kMaxParameterColumns) fault("considered column count above 11");
  for (std::size_t s = 0; s < count; ++s) {
    const double e0 = e[s];
    const double e1 = e[kMaxParameterColumns + s];
    const double we0 = w[0] * e0 + w[1] * e1;
    const double we1 = w[2] * e0 + w[3] * e1;
    for (std::size_t k = 0; k < N; ++k) x[k * kMaxParameterColumns + s] += j[0][k] * we0 + j[1][k] * we1;
  }
}

// Keeps one entry per prediction in every output list, so index i means the same observation
// throughout. The inputs may be longer than the predictions but not shorter. A width violation at
// any observation discards the whole assembly.
template <std::size_t N>
std::expected<OpticalAssembly<N>, DetermineError> assemble_optical_rows(
    std::span<const ObservablePrediction> predictions, std::span<const double> ra_observed,
    std::span<const double> dec_observed, std::span<const Weight2> weights, const SolveColumnMap& map) {
  const std::size_t n = predictions.size();
  if (ra_observed.size() < n || dec_observed.size() < n || weights.size() < n) {
    fault("optical observation inputs shorter than the predictions");
  }
  const std::uint64_t needed = columns_needed<N>(map);
  OpticalAssembly<N> out;
  out.records.reserve(n);
  out.rows.reserve(n);
  out.residuals.reserve(n);
  out.chi2.reserve(n);
  out.considered.reserve(n);
  std::size_t usable = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const ObservablePrediction& p = predictions[i];
    const Weight2& w = weights[i];
    OpticalResidualRecord rec;
    // The residual takes cos δ from the observed declination, whereas the rows and the RA rate
    // below take it from the predicted one. The wrap must come before the scaling, since only the
    // unscaled difference has period 2π.
    const Residual2 r{wrapped_ra_difference(ra_observed[i], p.value[0]) * std::cos(dec_observed[i]),
                      dec_observed[i] - p.value[1]};
    rec.ra_residual = r[0];
    rec.dec_residual = r[1];
    if (p.active_width < needed) return std::unexpected(width_violation(p.active_width, needed, false));
    const double gamma = std::cos(p.value[1]);
    const RowPair<N> j = solved_rows<N>(p, map, gamma, 1.0);
    // The inverse weight serves the record and the track covariance only; an observation whose
    // weight cannot be inverted still enters the sums below.
    const std::optional<Weight2> inverse = math::invert_2x2(w);
    if (inverse) {
      rec.weight_inverse_ok = true;
      rec.covariance = *inverse;
    }
    if (p.rate_flag == 1) rec.track = along_cross_track(p.ra_rate * gamma, p.dec_rate, r, inverse);
    rec.dof = 2;
    // An observation whose solved partials are all zero cannot steer the fit. It adds nothing to
    // the sums and gets NaN statistics, yet its zero rows are still pushed to keep the lists
    // aligned.
    if (any_nonzero<N>(j)) {
      const ConsideredPartials e = considered_partials(gamma, p.row0, p.row1, map);
      accumulate_normal_equations<N>(r, out.normal, out.gradient, j, w);
      accumulate_considered_cross<N>(out.cross, j, e, w, map.n_considered);
      rec.chi2 = r[0] * (w[0] * r[0] + w[1] * r[1]) + r[1] * (w[2] * r[0] + w[3] * r[1]);
      // With two degrees of freedom the survival probability is exp(−χ²/2), about 0.37 for χ² = 2.
      rec.probability = math::chi_square_survival(2, rec.chi2);
      rec.valid = true;
      out.rows.push_back(j);
      out.considered.push_back(e);
      ++usable;
    } else {
      rec.chi2 = math::kNaN;
      rec.probability = math::kNaN;
      rec.valid = false;
      out.rows.push_back(RowPair<N>{});
      out.considered.push_back(ConsideredPartials{});
    }
    out.chi2.push_back(rec.chi2);
    out.residuals.push_back(r);
    out.records.push_back(rec);
  }
  // Also reached when the prediction list is empty.
  if (usable == 0) return std::unexpected(DetermineError::NoValidObservations{});
  return out;
}

// Multiplies residuals and rows by U, so that plain sums of squares replace the weighted ones.
// With U = [[2, 1], [0, 2]] and r = (1, 1), the whitened pair is (−3, −2) and its squares sum to
// 13, the same as rᵀ·W·r for W = [[4, 2], [2, 5]].
template <std::size_t N>
WhitenedRows<N> whiten_optical_rows(std::span<const SquareRootInformation> factors,
                                    const OpticalAssembly<N>& assembly) {
  const std::size_t n = assembly.residuals.size();
  if (factors.size() < n || assembly.rows.size() < n) fault("square-root information factor missing");
  WhitenedRows<N> out;
  out.residuals.reserve(2 * n);
  out.rows.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    const SquareRootInformation& u = factors[i];
    const Residual2& r = assembly.residuals[i];
    // The minus sign turns observed minus predicted into predicted minus observed, whose
    // derivative is +J, so residuals and rows agree in sign.
    const double e0 = -(u.u00 * r[0] + u.u01 * r[1]);
    const double e1 = -(u.u11 * r[1]);
    out.chi2 += e0 * e0 + e1 * e1;
    const RowPair<N>& j = assembly.rows[i];
    // The χ² above already includes this observation; only its rows are left out. The output thus
    // holds 2·(n − rowless) rows, and row 2i need not belong to observation i.
    if (!any_nonzero<N>(j)) {
      ++out.rowless;
      continue;
    }
    std::array<double, N> w0{};
    std::array<double, N> w1{};
    for (std::size_t k = 0; k < N; ++k) {
      w0[k] = u.u00 * j[0][k] + u.u01 * j[1][k];
      w1[k] = u.u11 * j[1][k];
    }
    out.residuals.push_back(e0);
    out.residuals.push_back(e1);
    out.rows.push_back(w0);
    out.rows.push_back(w1);
  }
  return out;
}

// Appends one whitened row per radar measurement and returns the χ² of the radar part alone, while
// rows.chi2 grows as the running total. A width violation midway does not undo what earlier
// measurements added to `rows` and `cross`.
template <std::size_t N>
std::expected<double, DetermineError> append_radar_rows(const RadarInputs& radar, const SolveColumnMap& map,
                                                        std::span<const ObservablePrediction> predictions,
                                                        WhitenedRows<N>& rows, ConsiderBlock<N>& cross) {
  // Comes before the input checks, so without predictions even a non-empty radar list passes
  // unexamined.
  if (predictions.empty()) return 0.0;
  if (auto refused = check_radar_inputs(radar)) return std::unexpected(std::move(*refused));
  if (predictions.size() != radar.requests.size()) {
    return std::unexpected(DetermineError::SolverContractViolation{
        text::fill("unified radar rows ({}) do not match radar requests ({})", text::integer(predictions.size()),
                   text::integer(radar.requests.size()))});
  }
  const std::uint64_t needed = columns_needed<N>(map);
  double chi2 = 0.0;
  for (std::size_t i = 0; i < predictions.size(); ++i) {
    const ObservablePrediction& p = predictions[i];
    if (p.active_width < needed) return std::unexpected(width_violation(p.active_width, needed, true));
    const std::size_t kind = radar.kinds[i];
    const double l = 1.0 / radar.sigmas[i];
    // A prediction carries both a delay and a Doppler row; both are scaled here, but only the one
    // matching the measurement's kind is used.
    const RowPair<N> j = solved_rows<N>(p, map, l, l);
    const std::array<double, N>& row = j[kind];
    const auto& partials = kind == kRadarDelay ? p.row0 : p.row1;
    for (std::size_t s = 0; s < map.n_considered; ++s) {
      // Both factors of the product carry 1/σ, which gives the full weight 1/σ² in the cross
      // block.
      const double e = partials[map.considered[s]] * l;
      for (std::size_t k = 0; k < N; ++k) cross[k * kMaxParameterColumns + s] += e * row[k];
    }
    // With σ = 2, a prediction of 10 and an observation of 7 the residual is 0.5·3 = 1.5, adding
    // 2.25 to χ².
    const double residual = l * (p.value[kind] - radar.observed[i]);
    rows.residuals.push_back(residual);
    rows.rows.push_back(row);
    rows.chi2 += residual * residual;
    chi2 += residual * residual;
  }
  return chi2;
}

// Residual of one linear prior row at x: zero at the reference and growing as row·(x − x_ref). The
// order of the difference matches the whitened rows, whose derivative is the row itself.
template <std::size_t N>
double prior_row_residual(const math::Vector<N>& row, const math::Vector<N>& x, const math::Vector<N>& x_ref) {
  double sum = 0.0;
  for (std::size_t i = 0; i < N; ++i) sum += row[i] * (x[i] - x_ref[i]);
  return sum;
}

// Moves the elements from `index` on into a new list and shortens the original to match. An index
// equal to the size gives an empty tail.
std::vector<ObservablePrediction> split_predictions(std::vector<ObservablePrediction>& list, std::size_t index) {
  if (index > list.size()) fault("split_predictions: index beyond the list");
  std::vector<ObservablePrediction> tail(std::make_move_iterator(list.begin() + static_cast<std::ptrdiff_t>(index)),
                                         std::make_move_iterator(list.end()));
  list.resize(index);
  return tail;
}

// Copies both lists, leaving the inputs untouched; split_predictions at first.size() takes the
// result apart again.
std::vector<ObservablePrediction> concat_predictions(std::span<const ObservablePrediction> first,
                                                     std::span<const ObservablePrediction> second) {
  std::vector<ObservablePrediction> out;
  out.reserve(first.size() + second.size());
  out.insert(out.end(), first.begin(), first.end());
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

// The template bodies live in this source file, so other files can link only against the sizes
// instantiated here. A new solve size needs its own line below.
#define KORVANIS_FIT_OBSERVABLE_ROWS(N)                                                                             \
  template std::uint64_t columns_needed<N>(const SolveColumnMap&);                                                 \
  template void accumulate_normal_equations<N>(const Residual2&, NormalMatrix<N>&, math::Vector<N>&,               \
                                               const RowPair<N>&, const Weight2&);                                 \
  template void accumulate_considered_cross<N>(ConsiderBlock<N>&, const RowPair<N>&, const ConsideredPartials&,    \
                                               const Weight2&, std::uint64_t);                                     \
  template std::expected<OpticalAssembly<N>, DetermineError> assemble_optical_rows<N>(                             \
      std::span<const ObservablePrediction>, std::span<const double>, std::span<const double>,                     \
      std::span<const Weight2>, const SolveColumnMap&);                                                             \
  template WhitenedRows<N> whiten_optical_rows<N>(std::span<const SquareRootInformation>,                          \
                                                  const OpticalAssembly<N>&);                                      \
  template std::expected<double, DetermineError> append_radar_rows<N>(                                             \
      const RadarInputs&, const SolveColumnMap&, std::span<const ObservablePrediction>, WhitenedRows<N>&,          \
      ConsiderBlock<N>&);                                                                                           \
  template double prior_row_residual<N>(const math::Vector<N>&, const math::Vector<N>&, const math::Vector<N>&);
// The sizes run from the bare six-element state to 6 + 11 = 17 columns; 8 is not among them.
KORVANIS_FIT_OBSERVABLE_ROWS(6)
KORVANIS_FIT_OBSERVABLE_ROWS(7)
KORVANIS_FIT_OBSERVABLE_ROWS(9)
KORVANIS_FIT_OBSERVABLE_ROWS(10)
KORVANIS_FIT_OBSERVABLE_ROWS(11)
KORVANIS_FIT_OBSERVABLE_ROWS(12)
KORVANIS_FIT_OBSERVABLE_ROWS(13)
KORVANIS_FIT_OBSERVABLE_ROWS(14)
KORVANIS_FIT_OBSERVABLE_ROWS(15)
KORVANIS_FIT_OBSERVABLE_ROWS(16)
KORVANIS_FIT_OBSERVABLE_ROWS(17)
#undef KORVANIS_FIT_OBSERVABLE_ROWS

}  // namespace korvanis::fit
