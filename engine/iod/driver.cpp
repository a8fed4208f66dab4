/*
 * Turns angle observations into a first orbit and then corrects that orbit against the
 * observations it came from. Observer states are made heliocentric, the arc is split at long gaps,
 * and a part short and slow enough for the methods is picked. A co-orbital detection sends that
 * part to ranging with narrow bounds; otherwise, or when this ranging fails, iod_per_origin
 * supplies the candidate. A weighted least-squares fit about the candidate's centre follows, and a
 * result whose semi-major axis is too uncertain is returned as an error that still carries it. The
 * inner steps index parallel arrays in time order, so the public entry points sort first and
 * translate indices back last.
 */
#include "iod/driver.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "coords/od_transform.h"
#include "coords/origin_shift.h"
#include "coords/transform_error.h"
#include "coords/twobody.h"
#include "iod/ranging.h"
#include "iod/vec.h"
#include "math/constants.h"
#include "math/linalg.h"
#include "observations/epoch_order.h"
#include "observations/weighting.h"
#include "text/fault.h"
#include "text/format.h"

namespace korvanis::iod {

namespace {

using Indices = std::vector<std::size_t>;
using J6 = math::Jet1<6>;
using math::kTwoPi;
constexpr double kDegPerRad = 57.29577951308232;
// Cosine and sine of the angle that turns equatorial ICRF axes into ecliptic ones. The co-orbital
// test compares longitudes along the ecliptic, so both observer positions and sight lines pass
// through this rotation.
constexpr double kCosObliquity = 0.9174820620691818;
constexpr double kSinObliquity = 0.39777715593191365;
constexpr double kSlowMotionLimit = 0.17453292519943295;  // rad/day, 10 degrees a day
// About 8.6 microseconds. Pairs closer than this get no computed rate, because the separation
// would be divided by almost nothing.
constexpr double kCoincident = 1e-10;                     // day

// The working arrays of the driver, in input order.
struct Arrays {
  // All the vectors are parallel: index i means the same observation in each, so anything that
  // adds, drops or reorders entries must do it to all of them alike. Angles are in radians and t
  // is MJD TDB.
  std::vector<double> ra, dec, t;
  std::vector<std::optional<math::Matrix<2>>> q;
  std::vector<V3> r, v;  // observer relative to the Sun
  std::vector<observations::WeightMatrix> w;

  // The weights stay behind: the methods that find a candidate work from the angle covariances in
  // q, and w enters only in the least-squares refinement.
  IodInputs view() const { return {ra, dec, t, r, v, q}; }
};

template <class T>
std::vector<T> gather_by_index(std::span<const std::size_t> indices, const std::vector<T>& array) {
  // The output follows the order of the indices, so position k of the result is element indices[k]
  // of the source. The driver relies on this to translate a triplet found in a subset. An index
  // out of range throws through at().
  std::vector<T> out;
  out.reserve(indices.size());
  for (std::size_t i : indices) out.push_back(array.at(i));
  return out;
}

// The braces fill Arrays in declaration order, so a member added to or moved within the struct has
// to be matched here.
Arrays gather(std::span<const std::size_t> idx, const Arrays& a) {
  return {gather_by_index(idx, a.ra), gather_by_index(idx, a.dec), gather_by_index(idx, a.t),
          gather_by_index(idx, a.q),  gather_by_index(idx, a.r),   gather_by_index(idx, a.v),
          gather_by_index(idx, a.w)};
}

// Angular separation rate (radians/day) between two observations, 0 for
// coincident epochs.
double apparent_rate(std::span<const double> ra, std::span<const double> dec, std::span<const double> t,
                     std::size_t from, std::size_t to) {
  // Right ascension wraps at a full turn, so the shorter way round is taken: 6.2 and 0.1 rad
  // differ by 6.1, which becomes about 0.183. This holds for angles that lie within one turn of
  // each other.
  double dra = std::fabs(ra[to] - ra[from]);
  if (dra > std::numbers::pi) dra = kTwoPi - dra;
  const double ddec = dec[to] - dec[from];
  const double dt = std::fabs(t[to] - t[from]);
  // A flat-sky distance, with the right ascension difference shrunk by the cosine of the first
  // declination. The division needs distinct epochs, and both callers screen out coincident pairs
  // beforehand.
  return std::sqrt(ddec * ddec + (std::cos(dec[from]) * dra) * (std::cos(dec[from]) * dra)) / dt;
}

// Median rate of consecutive members (degrees/day), none when no pair
// qualifies. Rates that are not numbers carry nothing and are left out, so a
// NaN never reaches the sort.
std::optional<double> median_rate(std::span<const std::size_t> group, std::span<const double> ra,
                                  std::span<const double> dec, std::span<const double> t) {
  std::vector<double> rates;
  for (std::size_t k = 1; k < group.size(); ++k) {
    // The negated comparison also drops a pair whose time difference is NaN.
    if (!(std::fabs(t[group[k]] - t[group[k - 1]]) >= kCoincident)) continue;
    const double rate = apparent_rate(ra, dec, t, group[k - 1], group[k]) * kDegPerRad;
    if (!std::isnan(rate)) rates.push_back(rate);
  }
  if (rates.empty()) return std::nullopt;
  std::sort(rates.begin(), rates.end());
  // With an even count this is the upper of the two middle values, not their mean: rates 1, 2, 3
  // and 4 give 3.
  return rates[rates.size() / 2];
}

// Brings an angle into (-pi, pi]. fmod keeps the sign of x and leaves less than one turn, so a
// single correction is enough: 6.2 becomes about -0.083.
double reduce_pi(double x) {
  double d = std::fmod(x, kTwoPi);
  if (d > std::numbers::pi) d -= kTwoPi;
  else if (d <= -std::numbers::pi) d += kTwoPi;
  return d;
}

// Needs ascending times, since only neighbours are compared. A gap exactly equal to the limit does
// not split: with a limit of 90 days, epochs 0, 90 and 200 form the groups {0, 1} and {2}. The
// first observation opens a group, so groups.back() exists for every push.
std::vector<Indices> split_opposition_groups(std::span<const double> t, double gap) {
  std::vector<Indices> groups;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (i == 0 || t[i] - t[i - 1] > gap) groups.emplace_back();
    groups.back().push_back(i);
  }
  return groups;
}

// The groups best first: the highest score (the later group on ties), then
// the others by the distance of their mid-epoch from the best one's.
std::vector<Indices> rank_opposition_groups(std::vector<Indices> groups, const Arrays& a) {
  // Needs at least one group; the driver calls this only with two or more. The winner goes to the
  // front because the driver takes its working observations from groups->front().
  std::size_t best = 0;
  double best_score = -kInfinity;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const double s = opposition_group_score(groups[g], a.ra, a.dec, a.t);
    if (!(s < best_score)) {
      best = g;
      best_score = s;
    }
  }
  auto mid = [&](const Indices& g) { return (a.t[g.front()] + a.t[g.back()]) / 2.0; };
  const double t_mid = mid(groups[best]);
  std::vector<std::pair<std::size_t, double>> others;
  for (std::size_t g = 0; g < groups.size(); ++g)
    if (g != best) others.emplace_back(g, std::fabs(mid(groups[g]) - t_mid));
  // Groups at equal distance from the best one keep their time order, which makes the ranking
  // reproducible.
  std::stable_sort(others.begin(), others.end(), [](const auto& x, const auto& y) { return x.second < y.second; });
  std::vector<Indices> ranked{groups[best]};
  for (const auto& [g, d] : others) ranked.push_back(groups[g]);
  return ranked;
}

std::optional<CoorbitalDetection> detect_coorbital(const std::vector<Indices>& groups, const Arrays& a,
                                                   const IodConfig& config) {
  // Three tests in turn: the observer must have been spread widely enough round the Sun, the
  // object must have kept a nearly constant longitude offset from the observer, and it must have
  // moved fast enough on the sky. Failing one ends the detection, since each alone can also be met
  // by other orbits.
  const std::size_t k = groups.size();
  std::vector<double> longitudes, medians;
  double s_d = 0.0, c_d = 0.0;
  for (const auto& g : groups) {
    // Angles are averaged as sums of sines and cosines, so a group that straddles the 0/360 degree
    // seam gets a mean near the seam and not one on the opposite side.
    double sl = 0.0, cl = 0.0, so = 0.0, co = 0.0;
    for (std::size_t i : g) {
      const V3& r = a.r[i];
      // Heliocentric ecliptic longitude of the observer. The rotation about the x axis leaves r[0]
      // alone, and the ecliptic latitude is not needed.
      const double ell = std::atan2(r[1] * kCosObliquity + r[2] * kSinObliquity, r[0]);
      sl += std::sin(ell), cl += std::cos(ell);
      const double ca = std::cos(a.ra[i]), sa = std::sin(a.ra[i]), cd = std::cos(a.dec[i]), sd = std::sin(a.dec[i]);
      const double lambda = std::atan2(sa * cd * kCosObliquity + sd * kSinObliquity, ca * cd);
      so += std::sin(lambda), co += std::cos(lambda);
    }
    const double L = std::atan2(sl, cl);
    // Offset of the object's mean direction from the observer's mean longitude, wrapped into (-pi,
    // pi]. Each group adds one unit vector to s_d and c_d, so a group with many observations
    // weighs no more than a sparse one.
    double D = std::fmod(std::atan2(so, co) - L, kTwoPi);
    if (D > std::numbers::pi) D -= kTwoPi;
    else if (D <= -std::numbers::pi) D += kTwoPi;
    s_d += std::sin(D), c_d += std::cos(D);
    double deg = std::fmod(L * kDegPerRad, 360.0);
    if (deg < 0.0) deg += 360.0;
    longitudes.push_back(deg);
    // A group without a usable pair has no rate but still counts towards coverage and offset
    // spread.
    if (const auto m = median_rate(g, a.ra, a.dec, a.t)) medians.push_back(*m);
  }
  std::sort(longitudes.begin(), longitudes.end());
  double largest_gap = 0.0;
  for (std::size_t j = 1; j < longitudes.size(); ++j)
    largest_gap = std::fmax(largest_gap, longitudes[j] - longitudes[j - 1]);
  // The gap across the 0/360 seam closes the circle. Longitudes 10, 100 and 350 have gaps of 90,
  // 250 and 20 degrees, so the coverage is 360 - 250 = 110. Groups that all share one longitude
  // give a seam gap of 360 and a coverage of 0.
  largest_gap = std::fmax(largest_gap, longitudes.front() - longitudes.back() + 360.0);
  const double coverage = 360.0 - largest_gap;
  // Comparisons are written so that a measure that is not a number ends the detection.
  if (!(coverage >= config.coorbital_min_longitude_coverage_deg)) return std::nullopt;
  // Length of the mean unit vector of the offsets: 1 when all groups agree, near 0 when they are
  // scattered round the circle.
  const double rbar = std::sqrt(s_d * s_d + c_d * c_d) / static_cast<double>(k);
  const double mean_offset = std::atan2(s_d, c_d);
  // Circular standard deviation. A length of 0.9 gives about 26 degrees and passes the default
  // limit of 30, while 0.8 gives about 38 and fails. Rounding can lift the length to 1 or slightly
  // above, where the root would be taken of a negative number, so that case is set to 0; a NaN is
  // passed on for the next comparison to reject.
  const double std_deg = std::isnan(rbar) ? rbar : rbar < 1.0 ? std::sqrt(-2.0 * std::log(rbar)) * kDegPerRad : 0.0;
  if (!(std_deg <= config.coorbital_max_offset_std_deg) || medians.empty()) return std::nullopt;
  std::sort(medians.begin(), medians.end());
  const double median = medians[medians.size() / 2];
  if (!(median >= config.coorbital_min_rate_deg_per_day)) return std::nullopt;
  return CoorbitalDetection{k, std_deg, mean_offset * kDegPerRad, coverage, median};
}

// Outcome of the least-squares loop. x holds position then velocity at the epoch of the starting
// state, which the fit never moves. Running out of iterations is not an error: converged stays
// false and the last x is returned.
struct Refinement {
  std::array<double, 6> x{};
  std::optional<math::Matrix<6>> covariance;
  std::uint64_t iterations = 0;
  bool converged = false;
};

// Normal equations of the weighted angle residuals at state x.
std::expected<std::pair<math::Matrix<6>, math::Vector<6>>, IodError> normal_equations(
    const std::array<double, 6>& x, double tau0, const Arrays& a, std::span<const V3> observers, double mu) {
  // Accumulates n = J^T W J and b = J^T W r over the observations. The derivatives come from jets
  // seeded on the six state components, so they pass through the propagation and the angle
  // formulas without finite differences.
  math::Matrix<6> n{};
  math::Vector<6> b{};
  coords::CartesianCoordinates<J6> s;
  s.x = J6::variable(x[0], 0), s.y = J6::variable(x[1], 1), s.z = J6::variable(x[2], 2);
  s.vx = J6::variable(x[3], 3), s.vy = J6::variable(x[4], 4), s.vz = J6::variable(x[5], 5);
  for (std::size_t i = 0; i < a.t.size(); ++i) {
    // The state is always propagated from tau0 and not from the previous observation, so each
    // derivative refers directly to the fitted epoch. One failed propagation abandons the whole
    // set of equations.
    const auto moved = coords::propagate_two_body_jet(s, J6(a.t[i] - tau0), mu);
    if (!moved) return std::unexpected(IodError::universal_anomaly_failed(math::to_string(moved.error())));
    const J6 px = moved->x - observers[i][0], py = moved->y - observers[i][1], pz = moved->z - observers[i][2];
    const J6 alpha = math::atan2(py, px);
    const J6 delta = math::atan2(pz, math::sqrt(px * px + py * py));
    const double cd = std::cos(a.dec[i]);
    // Observed minus computed. Wrapping matters near the seam: 0.001 observed against 6.282
    // computed is a raw -6.281 but a true difference of about 0.0022. The cosine of the
    // declination turns the right ascension difference into an arc on the sky, and the first row
    // of the Jacobian carries the same factor.
    const double r[2] = {cd * reduce_pi(a.ra[i] - alpha.value()), a.dec[i] - delta.value()};
    double jac[2][6];
    for (int v = 0; v < 6; ++v) {
      jac[0][v] = cd * alpha.grad(v);
      jac[1][v] = delta.grad(v);
    }
    const auto& w = a.w[i];
    // W J and W r, then accumulate J^T (W J) and J^T (W r).
    double wj[2][6], wr[2];
    for (int row = 0; row < 2; ++row) {
      wr[row] = w[row * 2] * r[0] + w[row * 2 + 1] * r[1];
      for (int v = 0; v < 6; ++v) wj[row][v] = w[row * 2] * jac[0][v] + w[row * 2 + 1] * jac[1][v];
    }
    for (int p = 0; p < 6; ++p) {
      b[p] += jac[0][p] * wr[0] + jac[1][p] * wr[1];
      // Both triangles are filled, so the matrix can go straight to the solver and the inverse.
      for (int q = 0; q < 6; ++q) n[p * 6 + q] += jac[0][p] * wj[0][q] + jac[1][p] * wj[1][q];
    }
  }
  return std::pair{n, b};
}

std::expected<Refinement, IodError> refine_two_body(const IodState& start, const Arrays& a,
                                                    std::span<const V3> observers, double mu,
                                                    const IodConfig& config) {
  // Gauss-Newton iteration: rebuild the equations at the current state, solve for a step, add it.
  // There is no damping or step limit, so the outcome depends on a reasonable starting state; the
  // driver compares the result with the candidate afterwards.
  Refinement out;
  out.x = {start.position[0], start.position[1], start.position[2],
           start.velocity[0], start.velocity[1], start.velocity[2]};
  const double tau0 = start.epoch.mjd_tdb();
  std::optional<math::Matrix<6>> last_normal;
  for (std::uint64_t k = 0; k < config.refinement_max_iterations; ++k) {
    const auto eq = normal_equations(out.x, tau0, a, observers, mu);
    if (!eq) return std::unexpected(eq.error());
    last_normal = eq->first;
    // Adding the solution is right because the residuals are observed minus computed while the
    // Jacobian is that of the computed angles.
    const auto d = math::solve_linear_system<6>(eq->first, eq->second);
    if (!d) return std::unexpected(IodError::degenerate());
    double step = 0.0;
    for (int i = 0; i < 6; ++i) {
      out.x[i] += (*d)[i];
      step += (*d)[i] * (*d)[i];
    }
    ++out.iterations;
    // The norm mixes AU and AU/day, as the tolerance setting does. The step has already been added
    // when it is tested.
    if (std::sqrt(step) < config.refinement_tolerance) {
      out.converged = true;
      break;
    }
  }
  // The inverse normal matrix serves as the covariance. It belongs to the state at the start of
  // the last pass, which differs from the final x by that pass's step. With an iteration limit of
  // 0 there is no matrix and no covariance.
  if (last_normal) out.covariance = math::invert_6x6(*last_normal);
  return out;
}

// Needs both the eccentricity and the energy to say ellipse. Within kEnergyFloor of zero energy
// the semi-major axis is huge and its sign is rounding noise, so the eccentricity alone decides
// there.
bool is_bound(const V3& r, const V3& v, double mu) {
  const double rn = norm(r), v2 = dot(v, v);
  const double energy = v2 / 2.0 - mu / rn;
  const double sma = -mu / (2.0 * energy);
  const double e = norm((1.0 / mu) * ((v2 - mu / rn) * r - dot(r, v) * v));
  return e < 1.0 && (std::fabs(energy) <= kEnergyFloor || sma > 0.0);
}

// The counterpart of is_bound: one sign of an open orbit suffices, either the eccentricity or an
// energy clearly above zero.
bool is_unbound(const V3& r, const V3& v, double mu) {
  const double rn = norm(r), v2 = dot(v, v);
  const double energy = v2 / 2.0 - mu / rn;
  const double sma = -mu / (2.0 * energy);
  const double e = norm((1.0 / mu) * ((v2 - mu / rn) * r - dot(r, v) * v));
  return e >= 1.0 || (std::fabs(energy) > kEnergyFloor && sma < 0.0);
}

}  // namespace

double opposition_group_score(std::span<const std::size_t> group, std::span<const double> ra,
                              std::span<const double> dec, std::span<const double> t) {
  // A single observation has no time span and no rate, so it scores 0.
  if (group.size() < 2) return 0.0;
  const double median = median_rate(group, ra, dec, t).value_or(0.0);
  // Favours many observations over a long span and marks down fast motion. Ten observations over
  // 20 days at 0.25 degrees a day score 200 / 1.25 = 160; the same at 4 degrees a day score 40.
  return static_cast<double>(group.size()) * (t[group.back()] - t[group.front()]) / (1.0 + median);
}

std::vector<std::size_t> longest_window_within(std::span<const std::size_t> idx, std::span<const double> t,
                                               double limit) {
  if (idx.empty()) return {};
  if (t[idx.back()] - t[idx.front()] <= limit) return {idx.begin(), idx.end()};
  // Two indices sweep the ascending epochs and e never moves back, so the search is linear. The
  // strict comparison keeps the earliest of equally long windows. With epochs 0, 20, 25, 40 and a
  // limit of 20, the window from 20 to 40 wins with three members.
  std::size_t best_start = 0, best_len = 0, e = 0;
  for (std::size_t s = 0; s < idx.size(); ++s) {
    if (e < s) e = s;
    while (e < idx.size() && t[idx[e]] - t[idx[s]] <= limit) ++e;
    if (e - s > best_len) {
      best_len = e - s;
      best_start = s;
    }
  }
  return {idx.begin() + static_cast<std::ptrdiff_t>(best_start),
          idx.begin() + static_cast<std::ptrdiff_t>(best_start + best_len)};
}

std::optional<std::vector<std::size_t>> slow_motion_subset(std::span<const std::size_t> idx,
                                                           std::span<const double> ra, std::span<const double> dec,
                                                           std::span<const double> t) {
  const std::size_t m = idx.size();
  if (m < 3) return std::nullopt;
  std::vector<std::size_t> kept;
  for (std::size_t p = 0; p < m; ++p) {
    const std::size_t i = idx[p];
    // Each observation is judged by the step to its successor; the last one has none and looks
    // back instead.
    const std::size_t j = p + 1 < m ? idx[p + 1] : idx[p - 1];
    double rate = 0.0;
    // Coincident neighbours keep a rate of 0 and therefore stay, while a NaN rate fails the
    // comparison below and drops the observation.
    if (i != j && !(std::fabs(t[i] - t[j]) < kCoincident)) rate = apparent_rate(ra, dec, t, i, j);
    if (rate <= kSlowMotionLimit) kept.push_back(i);
  }
  // Three observations are the least the methods can use. An empty answer lets the caller fall
  // back to the unfiltered set.
  if (kept.size() < 3) return std::nullopt;
  return kept;
}

namespace {

// The working arrays of time-ordered observations, or the failure to place
// the Sun at an observer's epoch.
std::expected<Arrays, IodError> build_arrays(std::span<const observations::WorkingObservation> observations,
                                             std::span<const coords::ObserverState> observers,
                                             std::span<const observations::WeightMatrix> weights,
                                             const kernels::EphemerisData& ephemeris) {
  const std::size_t n = observations.size();
  Arrays a;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& o = observations[i];
    a.ra.push_back(o.ra());
    a.dec.push_back(o.dec());
    a.t.push_back(o.epoch.mjd_tdb());
    if (const auto s = o.sigma()) {
      // Sigmas arrive in arcseconds and the covariance is in square radians. Two sigmas of 0.5
      // with correlation 0.2 give about 5.9e-12 on the diagonal and 1.2e-12 off it.
      const double sa = s->first * kArcsecond, sd = s->second * kArcsecond;
      const double rho = o.sigma_corr().value_or(0.0);
      a.q.push_back(math::Matrix<2>{sa * sa, rho * sa * sd, rho * sa * sd, sd * sd});
    } else {
      // The empty entry keeps q aligned with the other arrays.
      a.q.emplace_back();
    }
    const auto& obs = observers[i];
    if (obs.frame != coords::Frame::ICRF || obs.origin != Origin::SolarSystemBarycenter)
      fault("initial_orbit_determination: observer state " + std::to_string(i) + " is not barycentric ICRF");
    // Both states are barycentric at the same epoch, so subtracting the Sun's leaves the observer
    // relative to the Sun, which the methods and the refinement start from.
    const auto sun = coords::transform_state_origin(ephemeris.spk(), Origin::Sun, Origin::SolarSystemBarycenter,
                                                    obs.epoch, coords::Frame::ICRF);
    if (!sun)
      return std::unexpected(IodError::all_methods_failed(text::fill(
          "Sun state at observation {} unavailable: {}", text::integer(i), coords::fmt_naif_origin_error(sun.error()))));
    const auto& s = sun->state;
    a.r.push_back(V3{obs.position[0], obs.position[1], obs.position[2]} - V3{s[0], s[1], s[2]});
    a.v.push_back(V3{obs.velocity[0], obs.velocity[1], obs.velocity[2]} - V3{s[3], s[4], s[5]});
    a.w.push_back(weights[i]);
  }
  return a;
}

// The driver proper, on observations in time order.
std::expected<IodResult, IodError> iod_in_time_order(std::span<const observations::WorkingObservation> observations,
                                                     std::span<const coords::ObserverState> observers,
                                                     std::span<const observations::WeightMatrix> weights,
                                                     const kernels::EphemerisData& ephemeris,
                                                     const IodConfig& config) {
  const std::size_t n = observations.size();
  // Repeated here because the entry point that takes ready-made weights does not test the count
  // itself.
  if (n < 3) return std::unexpected(IodError::too_few_observations(n));

  auto built = build_arrays(observations, observers, weights, ephemeris);
  if (!built) return std::unexpected(std::move(built.error()));
  const Arrays& a = *built;
  // Full time span over the epochs that are numbers; 0 when there are none.
  const double span = [&] {
    double lo = kInfinity, hi = -kInfinity;
    for (double x : a.t)
      if (!std::isnan(x)) lo = std::fmin(lo, x), hi = std::fmax(hi, x);
    return hi >= lo ? hi - lo : 0.0;
  }();

  IodResult result;
  std::optional<std::vector<Indices>> groups;
  if (config.opposition_gap_days) {
    auto split = split_opposition_groups(a.t, *config.opposition_gap_days);
    // A single group is treated like no split at all: groups stays empty and the selection below
    // considers the whole arc.
    if (split.size() >= 2) groups = rank_opposition_groups(std::move(split), a);
  }
  result.opposition_groups = groups;

  // Objects on the Earth's orbit: ranging restricted to a ~ 1 AU.
  bool have_candidate = false;
  if (config.coorbital_enabled && groups &&
      groups->size() >= std::max<std::uint64_t>(config.coorbital_min_groups, 2)) {
    if (const auto detected = detect_coorbital(*groups, a, config)) {
      const Indices w = longest_window_within(groups->front(), a.t, config.max_iod_arc_days);
      if (w.size() >= 3) {
        const Arrays sub = gather(w, a);
        // Only the orbit size, the range limits and the centre are overridden; sampling and
        // acceptance limits stay as configured. If this ranging fails, have_candidate stays false
        // and the general path runs as though nothing had been detected.
        RangingConfig rc = config.ranging;
        rc.min_semi_major_axis_au = config.coorbital_min_semi_major_axis_au;
        rc.max_semi_major_axis_au = config.coorbital_max_semi_major_axis_au;
        rc.rho_min_au = 0.001;
        rc.rho_max_au = 3.0;
        rc.origin = Origin::Sun;
        const auto ranged = systematic_ranging(sub.ra, sub.dec, sub.t, sub.r, sub.v, rc, config.node_threads);
        if (ranged) {
          result.candidate = ranged->state;
          result.method = IodMethod::CoOrbital;
          result.subset = w;
          result.coorbital = *detected;
          have_candidate = true;
        }
      }
    }
  }

  if (!have_candidate) {
    Indices all(n);
    for (std::size_t i = 0; i < n; ++i) all[i] = i;
    std::optional<Indices> sel;
    if (groups) {
      // The best group is preferred, but one with fewer than three observations cannot carry an
      // orbit, so the slow part of the whole arc is tried. For a long arc the group is first cut
      // to its fullest window. Whenever sel ends up empty, the methods get all observations.
      const Indices& g0 = groups->front();
      if (g0.size() < 3) {
        sel = slow_motion_subset(all, a.ra, a.dec, a.t);
      } else if (span <= config.max_iod_arc_days) {
        sel = slow_motion_subset(g0, a.ra, a.dec, a.t);
        if (!sel) sel = g0;
      } else {
        const Indices w = longest_window_within(g0, a.t, config.max_iod_arc_days);
        sel = slow_motion_subset(w, a.ra, a.dec, a.t);
        if (!sel) sel = w;
        if (sel->size() < 3) sel.reset();
      }
    } else {
      sel = slow_motion_subset(all, a.ra, a.dec, a.t);
    }
    if (sel) {
      const Arrays sub = gather(*sel, a);
      const auto outcome = iod_per_origin(sub.view(), config, ephemeris);
      if (!outcome) return std::unexpected(outcome.error());
      result.candidate = outcome->state;
      result.method = outcome->method;
      if (outcome->triplet) {
        const auto& tr = *outcome->triplet;
        // The method numbers the triplet within the subset. If sel is {4, 7, 9, 12} and the
        // triplet {0, 2, 3}, the stored one is {4, 9, 12}.
        result.triplet = Triplet{(*sel)[tr[0]], (*sel)[tr[1]], (*sel)[tr[2]]};
      }
      std::vector<std::size_t> ascending = *sel;
      std::sort(ascending.begin(), ascending.end());
      result.subset = ascending;
    } else {
      const auto outcome = iod_per_origin(a.view(), config, ephemeris);
      if (!outcome) return std::unexpected(outcome.error());
      result.candidate = outcome->state;
      result.method = outcome->method;
      result.triplet = outcome->triplet;
    }
  }

  // Weighted two-body refinement about the candidate's centre.
  const Arrays used = result.subset ? gather(*result.subset, a) : a;
  // The candidate's own origin decides the centre: GM, observer positions and state must all refer
  // to the same body for the two-body propagation to mean anything.
  const Origin centre = result.candidate.origin;
  double mu = kGmSun;
  std::vector<V3> observer_positions = used.r;
  if (centre != Origin::Sun) {
    const auto gm = ephemeris_has_origin(ephemeris.gm(), centre);
    if (!gm)
      return std::unexpected(IodError::two_body_refinement_failed(
          text::fill("GM for origin {} not available", coords::debug(centre))));
    mu = *gm;
    for (std::size_t i = 0; i < used.t.size(); ++i) {
      const auto body = coords::transform_state_origin(ephemeris.spk(), centre, Origin::Sun,
                                                       time::Epoch::tdb(used.t[i]), coords::Frame::ICRF);
      if (!body)
        return std::unexpected(IodError::two_body_refinement_failed(
            text::fill("origin {} state lookup failed during observer rebuild: {}", coords::debug(centre),
                       coords::fmt_naif_origin_error(body.error()))));
      // Observer relative to the Sun minus body relative to the Sun gives observer relative to the
      // body.
      observer_positions[i] = observer_positions[i] - V3{body->state[0], body->state[1], body->state[2]};
    }
  }
  // Set before the fit so that each early or rejected outcome below still returns the candidate as
  // its state.
  result.state = result.candidate;
  const auto refined = refine_two_body(result.candidate, used, observer_positions, mu, config);
  if (!refined) {
    // A failed fit is not an error of the determination. The return comes before the
    // semi-major-axis gate, as there is no covariance to judge.
    result.refinement_outcome = RefinementOutcome::Failed;
    return result;
  }
  const V3 rp{refined->x[0], refined->x[1], refined->x[2]};
  const V3 rv{refined->x[3], refined->x[4], refined->x[5]};
  // A fit that turns a bound candidate into an open orbit is refused and the candidate kept. An
  // unbound candidate may stay unbound. The covariance is then computed at the candidate's state,
  // because the fit's own describes an orbit that is not returned.
  if (is_bound(result.candidate.position, result.candidate.velocity, mu) && is_unbound(rp, rv, mu)) {
    result.refinement_outcome = RefinementOutcome::RejectedUnbound;
    const std::array<double, 6> x0{result.candidate.position[0], result.candidate.position[1],
                                   result.candidate.position[2], result.candidate.velocity[0],
                                   result.candidate.velocity[1], result.candidate.velocity[2]};
    if (const auto eq = normal_equations(x0, result.candidate.epoch.mjd_tdb(), used, observer_positions, mu))
      result.covariance = math::invert_6x6(eq->first);
  } else {
    result.refinement_outcome = RefinementOutcome::Accepted;
    result.state.position = rp;
    result.state.velocity = rv;
    result.covariance = refined->covariance;
    result.refinement_iterations = refined->iterations;
    result.refinement_converged = refined->converged;
  }

  // The semi-major-axis gate. A ratio that is not a finite number fails it.
  if (result.covariance) {
    // Carries the covariance over to Keplerian elements, whose first is the semi-major axis. If
    // that conversion fails or yields no covariance, the gate is not applied.
    coords::Coordinate c;
    c.representation = coords::Representation::Cartesian;
    c.t = result.state.epoch;
    c.origin = result.state.origin;
    c.elements = {result.state.position[0], result.state.position[1], result.state.position[2],
                  result.state.velocity[0], result.state.velocity[1], result.state.velocity[2]};
    c.frame = coords::Frame::ICRF;
    c.covariance = *result.covariance;
    const auto kep = coords::transform_orbit_state(coords::orbit_row_to_state(c), coords::Representation::Keplerian,
                                                   coords::Frame::ICRF, result.state.origin, ephemeris.gm(), false);
    if (kep && kep->coordinate.representation == coords::Representation::Keplerian && kep->coordinate.covariance) {
      const double sigma_a = std::sqrt((*kep->coordinate.covariance)[0]);
      // The semi-major axis of a hyperbola is negative, hence the absolute value. At the default
      // limit of 1, an uncertainty of 0.6 AU on 2.4 AU (ratio 0.25) passes and one of 3 AU (1.25)
      // does not. A negative variance makes the ratio NaN and fails too.
      const double abs_a = std::fabs(kep->coordinate.elements[0]);
      const double ratio = sigma_a / abs_a;
      if (!std::isfinite(ratio) || ratio > config.max_iod_fractional_sigma_a) {
        const std::uint64_t count = groups ? groups->size() : 1;
        // The error carries the complete result, so a caller can still start from the state it
        // describes.
        return std::unexpected(IodError::poorly_constrained(ratio, sigma_a, abs_a, config.max_iod_fractional_sigma_a,
                                                            std::make_shared<const IodResult>(result), count));
      }
    }
  }
  return result;
}

// Indices of the time-ordered arrays back into the caller's numbering.
void renumber(IodResult& result, std::span<const std::size_t> order) {
  // order[i] is the caller's index of the observation at sorted position i: with order {2, 0, 1},
  // position 0 becomes 2. Triplet and groups keep their time sequence, so their numbers may not
  // ascend afterwards; the subset is sorted again.
  if (result.triplet) {
    for (std::size_t& i : *result.triplet) i = order[i];
  }
  if (result.opposition_groups) {
    for (auto& group : *result.opposition_groups)
      for (std::size_t& i : group) i = order[i];
  }
  if (result.subset) {
    for (std::size_t& i : *result.subset) i = order[i];
    std::sort(result.subset->begin(), result.subset->end());
  }
}

// The same for a driver outcome: a success, or the result a PoorlyConstrained
// failure carries for the caller to start from.
void renumber(std::expected<IodResult, IodError>& outcome, std::span<const std::size_t> order) {
  if (outcome) {
    renumber(*outcome, order);
  } else if (outcome.error().result) {
    // The carried result was created const and is shared, so a copy is renumbered and put in its
    // place.
    auto boxed = std::make_shared<IodResult>(*outcome.error().result);
    renumber(*boxed, order);
    outcome.error().result = std::move(boxed);
  }
}

// A mismatch is a mistake of the caller and goes to fault instead of becoming an IodError. It has
// to run before sorting, which applies the observation order to the other arrays.
void check_lengths(std::size_t n, std::size_t observers, std::size_t weights) {
  if (observers != n || weights != n)
    fault("initial_orbit_determination: " + std::to_string(n) + " observations with " + std::to_string(observers) +
          " observer states and " + std::to_string(weights) + " weights");
}

}  // namespace

// Every step reads the arc as a time sequence (opposition gaps, triplet
// windows, the nightly weighting), so a file in another order is sorted here,
// stably by TDB epoch with its observers and weights alike, and the result's
// indices are given back in the caller's numbering.
std::expected<IodResult, IodError> initial_orbit_determination(
    std::span<const observations::WorkingObservation> observations, std::span<const coords::ObserverState> observers,
    std::span<const observations::WeightMatrix> weights, const kernels::EphemerisData& ephemeris,
    const IodConfig& config) {
  check_lengths(observations.size(), observers.size(), weights.size());
  const std::vector<std::size_t> order = observations::epoch_order(observations);
  // Already sorted input needs neither copies nor renumbering.
  if (observations::is_identity_order(order))
    return iod_in_time_order(observations, observers, weights, ephemeris, config);
  const auto sorted = observations::permuted(observations, order);
  const auto sorted_observers = observations::permuted(observers, order);
  const auto sorted_weights = observations::permuted(weights, order);
  auto result = iod_in_time_order(sorted, sorted_observers, sorted_weights, ephemeris, config);
  renumber(result, order);
  return result;
}

namespace {

// The observations in time order, weighted there: the nightly layer groups
// consecutive observations. `order` maps back to the caller's indices.
struct TimeOrdered {
  // Members are initialised in declaration order, and the later ones are built from order and
  // sorted, so these must stay ahead of them. The comma expression checks the lengths before the
  // order is computed; no weights exist yet, so the observation count stands in for theirs.
  std::vector<std::size_t> order;
  std::vector<observations::WorkingObservation> sorted;
  std::vector<coords::ObserverState> sorted_observers;
  observations::WeightAssignment weights;

  TimeOrdered(std::span<const observations::WorkingObservation> in,
              std::span<const coords::ObserverState> in_observers, const IodConfig& config)
      : order((check_lengths(in.size(), in_observers.size(), in.size()), observations::epoch_order(in))),
        sorted(observations::permuted(in, order)),
        sorted_observers(observations::permuted(in_observers, order)),
        weights(observations::assign_observation_weights(config.weighting.value_or(observations::WeightingConfig{}),
                                                         sorted)) {}
};

}  // namespace

// Derives the weights itself from the configuration, after sorting. The count is tested first, so
// no weighting is done for an arc that is too short.
std::expected<IodResult, IodError> initial_orbit_determination(
    std::span<const observations::WorkingObservation> observations, std::span<const coords::ObserverState> observers,
    const kernels::EphemerisData& ephemeris, const IodConfig& config) {
  if (observations.size() < 3) return std::unexpected(IodError::too_few_observations(observations.size()));
  const TimeOrdered t(observations, observers, config);
  auto result = iod_in_time_order(t.sorted, t.sorted_observers, t.weights.weights, ephemeris, config);
  renumber(result, t.order);
  return result;
}

// Offers the methods' candidates over the whole arc as they are found: no opposition split, no
// refinement and no semi-major-axis gate. Too few observations or an unavailable Sun state give an
// empty list instead of an error.
std::vector<IodOutcome> initial_orbit_alternatives(std::span<const observations::WorkingObservation> observations,
                                                   std::span<const coords::ObserverState> observers,
                                                   const kernels::EphemerisData& ephemeris, const IodConfig& config) {
  if (observations.size() < 3) return {};
  const TimeOrdered t(observations, observers, config);
  const auto built = build_arrays(t.sorted, t.sorted_observers, t.weights.weights, ephemeris);
  if (!built) return {};
  std::vector<IodOutcome> out = iod_alternatives(built->view(), config, ephemeris);
  for (IodOutcome& o : out) {
    if (o.triplet) {
      // Only the triplets hold observation indices here, so they alone are translated to the
      // caller's numbering.
      for (std::size_t& i : *o.triplet) i = t.order[i];
    }
  }
  return out;
}

}  // namespace korvanis::iod
