/*
 * Decides which orbit determination methods to try on a set of observations, and in what order.
 * `iod_per_origin` hands a centre other than the Sun to `origin_centric`; otherwise the track's
 * curvature decides whether ranging goes first, Gauss over triplets supplies a candidate, Herget
 * refines it, and an Earth-centred solution may replace it. Without a candidate it walks down a
 * list of fallbacks. `iod_alternatives` runs several of these routes and collects their distinct
 * results. Between methods a state travels as a pair of ranges, made by the seed helpers, from
 * which Herget starts.
 */
#include "iod/strategy.h"

#include <algorithm>
#include <cmath>
#include <array>
#include <string>
#include <vector>

#include "coords/origin_shift.h"
#include "coords/transform_error.h"
#include "coords/twobody.h"
#include "iod/arcs.h"
#include "iod/herget.h"
#include "iod/light_time.h"
#include "iod/ranging.h"
#include "iod/vec.h"
#include "text/format.h"

namespace korvanis::iod {

namespace {

// Smallest triple product of three unit sight lines that Gauss is tried on; below it the lines lie
// almost in one plane.
constexpr double kCoplanarFloor = 1e-12;
// Earth-centred results at or inside this distance from the Earth's centre, about 15,000 km, are
// turned down by both `iod_per_origin` and `iod_alternatives`.
constexpr double kMinOriginDistance = 1e-4;  // AU
// The best triplets whose every Gauss root is an alternative.
constexpr std::uint64_t kAlternativeTriplets = 3;

// `mu` has to belong to the body that the state is relative to. A failed propagation gives
// nothing, and the caller chooses the substitute.
std::optional<V3> propagate_position(const IodState& s, double to_mjd, double mu) {
  coords::CartesianCoordinates<double> c;
  c.t = s.epoch;
  c.x = s.position[0], c.y = s.position[1], c.z = s.position[2];
  c.vx = s.velocity[0], c.vy = s.velocity[1], c.vz = s.velocity[2];
  const auto m = coords::propagate_two_body(c, to_mjd - s.epoch.mjd_tdb(), mu);
  if (!m) return std::nullopt;
  return V3{m->x, m->y, m->z};
}

// Searches for both extremes, so the times need not be sorted: 3, NaN, 1 gives 2. With no usable
// time, lo stays above hi and the span is zero.
double arc_span(std::span<const double> t) {
  double lo = kInfinity, hi = -kInfinity;
  for (double x : t) {
    if (std::isnan(x)) continue;
    lo = std::fmin(lo, x);
    hi = std::fmax(hi, x);
  }
  return hi >= lo ? hi - lo : 0.0;
}

// Observer states about one body, in the order of the observations.
struct Centred {
  std::vector<V3> position, velocity;
};

// Observer states relative to `origin` (given relative to the Sun), or the
// lookup failure's text.
std::expected<Centred, std::string> centre_on(const Origin& origin, const IodInputs& in,
                                              const kernels::EphemerisData& ephemeris) {
  Centred out;
  out.position.reserve(in.t.size());
  out.velocity.reserve(in.t.size());
  for (std::size_t i = 0; i < in.t.size(); ++i) {
    const auto body = coords::transform_state_origin(ephemeris.spk(), origin, Origin::Sun,
                                                     time::Epoch::tdb(in.t[i]), coords::Frame::ICRF);
    if (!body) return std::unexpected(coords::fmt_naif_origin_error(body.error()));
    const auto& s = body->state;
    // Observer and body are both given relative to the Sun, so their difference is the observer
    // relative to the body. One failed lookup ends the whole conversion, since later code needs an
    // entry for every observation.
    out.position.push_back(in.position[i] - V3{s[0], s[1], s[2]});
    out.velocity.push_back(in.velocity[i] - V3{s[3], s[4], s[5]});
  }
  return out;
}

// Folds an error and an empty list into one empty result and otherwise passes on the first
// solution. That solution may be unconverged, so callers that need convergence must test the flag
// themselves.
std::optional<HergetSolution> best_herget(const IodInputs& in, std::span<const V3> observers, double gm,
                                          const HergetConfig& config, std::optional<std::pair<double, double>> seed,
                                          std::size_t threads) {
  auto solutions = herget_iod(in.ra, in.dec, in.t, observers, gm, config, seed, threads);
  if (!solutions || solutions->empty()) return std::nullopt;
  return solutions->front();
}

// Gauss about `origin` refined by Herget about the same body, over as many
// revolutions as the Gauss orbit can make in the arc.
std::optional<HergetSolution> herget_about(const Origin& origin, const OriginGaussResult& g, const IodInputs& in,
                                           const IodConfig& config) {
  // A copy, so that the centre and the revolution limit set here do not reach the caller's
  // configuration.
  HergetConfig hc = config.herget;
  hc.origin = origin;
  hc.max_revolutions = retry_revolutions(g.solution.state.position, g.solution.state.velocity, g.gm, arc_span(in.t));
  return best_herget(in, g.observer_positions, g.gm, hc, origin_gauss_seed(g, in.t), config.node_threads);
}

// Ranging comes first, and its best sample is returned at once because it has already passed the
// reduced chi2 gate. Only then does Gauss run, and its Herget refinement must both converge and
// pass the same limit. Each failure along the way is reported as all_methods_failed, with a text
// that tells how far the attempt got.
std::expected<IodOutcome, IodError> origin_centric(const Origin& origin, const IodInputs& in,
                                                   const IodConfig& config, const kernels::EphemerisData& ephemeris) {
  const std::string name = coords::debug(origin);
  const std::size_t n = in.t.size();
  const std::size_t threads = config.node_threads;
  const auto gm = ephemeris_has_origin(ephemeris.gm(), origin);
  if (!gm) return std::unexpected(IodError::all_methods_failed(name + " GM not available"));
  const auto centred = centre_on(origin, in, ephemeris);
  if (!centred)
    return std::unexpected(IodError::all_methods_failed(text::fill("{} state lookup: {}", name, centred.error())));
  if (n >= 3) {
    // The caller's settings, widened for a search about a body: an infinite outer axis puts the
    // energy limit at zero, the outer range depends on the body, and the two tests below raise the
    // inner range to at least 1e-5 AU and the arc limit to at least 120 days. Larger values from
    // the caller are kept.
    RangingConfig rc = config.ranging;
    rc.max_semi_major_axis_au = kInfinity;
    if (rc.rho_min_au <= 1e-5) rc.rho_min_au = 1e-5;
    rc.rho_max_au = rho_max_for(origin);
    rc.origin = origin;
    if (rc.max_arc_days <= 120.0) rc.max_arc_days = 120.0;
    const auto sampled =
        sample_admissible_region(in.ra, in.dec, in.t, centred->position, centred->velocity, *gm, rc, threads);
    if (sampled && !sampled->samples.empty())
      return IodOutcome{IodMethod::SystematicRanging, sampled->samples.front().state, std::nullopt};
  }
  const auto gauss = try_origin_gauss(origin, in.ra, in.dec, in.t, in.position, config, ephemeris);
  if (!gauss)
    return std::unexpected(
        IodError::all_methods_failed(name + "-centric IOD failed: SR, Gauss, and Herget all unsuccessful"));
  const auto best = herget_about(origin, *gauss, in, config);
  if (!best || !best->converged)
    return std::unexpected(IodError::all_methods_failed(
        name + "-centric IOD: SR yielded no acceptable sample, Gauss converged but Herget refinement failed; no "
               "reduced-χ² gate available."));
  // Written as a negation so that a NaN is refused together with a value over the limit.
  if (!(best->reduced_chi2 <= config.ranging.max_reduced_chi2))
    return std::unexpected(IodError::all_methods_failed(text::fill(
        "{}-centric IOD: SR yielded no acceptable sample, and Gauss + Herget converged to reduced χ² = {} > "
        "acceptability threshold {} (likely Gauss bad-root). Refusing to hand a poisoned seed to DC.",
        name, text::fixed(best->reduced_chi2, 3), text::fixed(config.ranging.max_reduced_chi2, 3))));
  return IodOutcome{IodMethod::OriginCentric, best->state, gauss->triplet};
}

}  // namespace

// The state and both observers must share one centre, with `mu` belonging to it. If the
// propagation to last_t fails, the first range is used twice, so Herget always receives a full
// pair.
std::pair<double, double> seed_ranges(const IodState& s, const V3& first_observer, const V3& last_observer,
                                      double last_t, double mu) {
  const double rho_first = norm(s.position - first_observer);
  const auto last = propagate_position(s, last_t, mu);
  return {rho_first, last ? norm(*last - last_observer) : rho_first};
}

// Reads the first and last observation, so the input must not be empty.
std::pair<double, double> arc_seed(const IodState& s, const IodInputs& in) {
  return seed_ranges(s, in.position.front(), in.position.back(), in.t.back(), kGmSun);
}

std::pair<double, double> origin_gauss_seed(const OriginGaussResult& g, std::span<const double> t) {
  return seed_ranges(g.solution.state, g.observer_positions[g.triplet[0]], g.observer_positions.back(), t.back(),
                     g.gm);
}

// Outer range limit in AU for ranging about a body, from 0.000778 for the Moon to 1.556 for
// Neptune. Any origin not listed gets 0.1.
double rho_max_for(const Origin& o) {
  switch (o.tag()) {
    case coords::OriginTag::Mercury: return 0.002;
    case coords::OriginTag::Venus: return 0.0134;
    case coords::OriginTag::Earth: return 0.02;
    case coords::OriginTag::Moon: return 0.000778;
    case coords::OriginTag::MarsBarycenter: return 0.0088;
    case coords::OriginTag::JupiterBarycenter: return 0.69;
    case coords::OriginTag::SaturnBarycenter: return 0.868;
    case coords::OriginTag::UranusBarycenter: return 0.934;
    case coords::OriginTag::NeptuneBarycenter: return 1.556;
    case coords::OriginTag::PlutoBarycenter: return 0.06;
    default: return 0.1;
  }
}

// Tells whether a Sun-centred result looks doubtful enough to try the Earth as centre. It weighs
// the fit, the distance from the Sun and the shape of the orbit. `chi2` may be infinite when no
// converged Herget fit exists; the decision then rests on the orbit and the arc length alone.
bool geocentric_retry_wanted(const IodState& helio, double chi2, std::size_t n, bool short_arc) {
  // Two angles per observation less the fitted parameters: five observations leave 6. The fixed 2
  // below three observations keeps the divisor positive.
  const double dof = n < 3 ? 2.0 : static_cast<double>(2 * n - 4);
  const double chi2_r = chi2 / dof;
  const V3& p = helio.position;
  const V3& v = helio.velocity;
  const double r = norm(p);
  const double energy = dot(v, v) / 2.0 - kGmSun / r;
  // Near zero energy the division would blow up, so the axis is set to infinity. Positive energy
  // gives a negative axis, which the tests below read as an unbound orbit.
  const double a = std::fabs(energy) <= kEnergyFloor ? kInfinity : -kGmSun / (2.0 * energy);
  // Length of the eccentricity vector, formed directly from position and velocity.
  const double e = norm((dot(v, v) / kGmSun - 1.0 / r) * p - (dot(p, v) / kGmSun) * v);
  // Within 1.1 AU of the Sun an elliptic orbit is retried only for a poor fit, while an unbound
  // one is retried on a short arc too. With five observations a chi2 of 60 gives exactly 10 and
  // does not trigger the retry; 61 does.
  if (std::isfinite(chi2_r) && r < 1.1) {
    return (a >= 0.0 && e < 1.0) ? chi2_r > 10.0 : (chi2_r > 10.0 || short_arc);
  }
  // Farther out, or without a finite chi2, a long arc never triggers the retry. On a short arc the
  // orbit must also be unbound or have an eccentricity of at least 1.
  return a < 0.0 ? short_arc : (short_arc && e >= 1.0);
}

// Root mean square distance, in standard deviations, of the inner observations from the great
// circle through the first and last. Inner points 3 and 4 deviations away give sqrt(25 / 2), about
// 3.5. Fewer than three observations, or end points that nearly coincide and define no circle,
// give zero.
double track_curvature_snr(const IodInputs& in, double default_sigma_arcsec) {
  const std::size_t n = in.t.size();
  if (n < 3 || in.ra.size() < 3) return 0.0;
  const V3 first = line_of_sight(in.ra[0], in.dec[0]);
  const V3 last = line_of_sight(in.ra[n - 1], in.dec[n - 1]);
  const V3 normal = cross(first, last);
  const double len = norm(normal);
  if (len < 1e-15) return 0.0;
  const V3 m = (1.0 / len) * normal;
  const double sigma0 = default_sigma_arcsec * kArcsecond;
  double sum = 0.0;
  for (std::size_t i = 1; i + 1 < n; ++i) {
    const double a = in.ra[i], d = in.dec[i];
    const double ca = std::cos(a), sa = std::sin(a), cd = std::cos(d), sd = std::sin(d);
    const double dist = dot(line_of_sight(a, d), m);
    // Derivatives of the distance by right ascension and declination. They carry each
    // observation's angular covariance over to the variance of its distance from the circle.
    const double da = cd * (ca * m[1] - sa * m[0]);
    const double dd = cd * m[2] - sd * (ca * m[0] + sa * m[1]);
    double var_a = sigma0 * sigma0, var_d = sigma0 * sigma0, cov = 0.0;
    // An observation's own 2x2 covariance replaces the default sigma. A missing entry, or a
    // covariance list shorter than the observations, falls back to it without correlation.
    if (i < in.covariance.size() && in.covariance[i]) {
      const auto& q = *in.covariance[i];
      var_a = q[0], cov = q[1], var_d = q[3];
    }
    const double s2 = da * da * var_a + 2.0 * da * dd * cov + dd * dd * var_d;
    // A variance of zero would divide by zero, so such a point adds nothing, though it still
    // counts in n - 2.
    if (s2 > 0.0) sum += dist * dist / s2;
  }
  return std::sqrt(sum / static_cast<double>(n - 2));
}

// Returns the first result that one of its stages accepts, so the order of the blocks decides
// which method is reported. The stages share the observations and the configuration, and what an
// earlier one found out, such as a failed ranging or the last Gauss error, steers the later ones.
std::expected<IodOutcome, IodError> iod_per_origin(const IodInputs& in, const IodConfig& config,
                                                   const kernels::EphemerisData& ephemeris) {
  if (config.origin && *config.origin != Origin::Sun) return origin_centric(*config.origin, in, config, ephemeris);
  // From here on the Gauss and Herget runs use the Sun's GM and observers relative to the Sun, so
  // settings made for another centre are refused before any work is done.
  if (config.gauss.origin != Origin::Sun || config.herget.origin != Origin::Sun)
    return std::unexpected(IodError::origin_mismatch(Origin::Sun, config.gauss.origin, config.herget.origin));

  const std::size_t n = in.t.size();
  const std::size_t threads = config.node_threads;
  const double default_sigma = config.weighting ? config.weighting->default_sigma_arcsec : 1.0;
  const double snr = track_curvature_snr(in, default_sigma);
  const double arc = arc_span(in.t);
  const double threshold = config.curvature_snr_threshold;
  // The negation lets a NaN count as curved. Below three observations curvature cannot be
  // measured, so only a threshold of zero or less passes. The flag does not steer the search; it
  // selects the error returned at the very end.
  bool curved = n >= 3 ? !(snr < threshold) : threshold <= 0.0;

  // A track too straight for Gauss: ranging first. Its failure is kept, as the
  // fallbacks below would run the same ranging again.
  bool ranging_failed = false;
  if (n >= 3 && threshold > snr) {
    const auto ranged = systematic_ranging(in.ra, in.dec, in.t, in.position, in.velocity, config.ranging, threads);
    if (ranged) return IodOutcome{IodMethod::SystematicRanging, ranged->state, std::nullopt};
    curved = false;
    ranging_failed = true;
  }

  // Gauss over the triplets: the first converged solution wins, else the first
  // unconverged one.
  std::optional<IodError> gauss_error;
  std::optional<GaussSolution> candidate;
  Triplet candidate_triplet{};
  for (const auto& tr :
       select_triplets(in.ra, in.dec, in.t, config.max_triplet_span_days, config.max_triplet_attempts)) {
    const V3 li = line_of_sight(in.ra[tr[0]], in.dec[tr[0]]);
    const V3 lj = line_of_sight(in.ra[tr[1]], in.dec[tr[1]]);
    const V3 lk = line_of_sight(in.ra[tr[2]], in.dec[tr[2]]);
    // Gauss's method divides by this triple product, so sight lines almost in one plane cannot fix
    // the distances.
    if (std::fabs(dot(li, cross(lj, lk))) < kCoplanarFloor) continue;
    const std::array<V3, 3> R{in.position[tr[0]], in.position[tr[1]], in.position[tr[2]]};
    const std::array<double, 3> t{in.t[tr[0]], in.t[tr[1]], in.t[tr[2]]};
    auto solved = gauss_iod(kGmSun, {in.ra[tr[0]], in.ra[tr[1]], in.ra[tr[2]]},
                            {in.dec[tr[0]], in.dec[tr[1]], in.dec[tr[2]]}, t, R, config.gauss);
    if (!solved) {
      // Later failures overwrite earlier ones, so the error kept is that of the last triplet that
      // failed.
      gauss_error = solved.error();
      continue;
    }
    if (solved->converged) {
      candidate = *solved;
      candidate_triplet = tr;
      // Only a converged solution is refined for light time; an unconverged candidate goes on with
      // its plain Gauss state.
      candidate->state = refine_light_time({li, lj, lk}, t, R, solved->state, config.gauss.max_iterations);
      break;
    }
    if (!candidate) {
      candidate = *solved;
      candidate_triplet = tr;
    }
  }

  if (candidate) {
    const auto seed = arc_seed(candidate->state, in);
    IodOutcome helio{IodMethod::Gauss, candidate->state, candidate_triplet};
    // Infinity stands for the lack of a converged Herget fit. The retry test then takes its branch
    // for a chi2 that is not finite, and any finite geocentric chi2 counts as better.
    double chi2 = kInfinity;
    const auto best = best_herget(in, in.position, kGmSun, config.herget, seed, threads);
    if (best && best->converged) {
      helio = IodOutcome{IodMethod::Herget, best->state, candidate_triplet};
      chi2 = best->chi2;
    }

    if (!geocentric_retry_wanted(helio.state, chi2, n, arc <= config.max_iod_arc_days)) return helio;
    const auto geo = try_origin_gauss(Origin::Earth, in.ra, in.dec, in.t, in.position, config, ephemeris);
    if (!geo) return helio;
    const auto geo_best = herget_about(Origin::Earth, *geo, in, config);
    // To replace the Sun-centred result, the geocentric one must have converged, fit the same
    // observations better and lie outside the minimum distance from the Earth's centre.
    if (geo_best && geo_best->converged && geo_best->chi2 < chi2 && norm(geo_best->state.position) > kMinOriginDistance)
      return IodOutcome{IodMethod::OriginCentric, geo_best->state, geo->triplet};
    return helio;
  }

  // No Gauss candidate: Herget seeded by ranging, ranging itself, geocentric
  // ranging and geocentric Gauss, in that order.
  const IodError stored = gauss_error ? *gauss_error : IodError::no_positive_root();
  std::optional<RangingSolution> ranged;
  // Skipped when ranging has already failed above, because the same inputs would fail again.
  if (n >= 3 && !ranging_failed) {
    auto r = systematic_ranging(in.ra, in.dec, in.t, in.position, in.velocity, config.ranging, threads);
    if (r) ranged = *r;
  }
  std::optional<std::pair<double, double>> seed;
  if (ranged) seed = std::pair{ranged->rho_first, ranged->rho_last};
  // With no candidate left to fall back on, Herget's first solution is taken here whether or not
  // it converged. Without ranging the seed is empty and Herget has to find its own start.
  if (const auto best = best_herget(in, in.position, kGmSun, config.herget, seed, threads))
    return IodOutcome{IodMethod::Herget, best->state, std::nullopt};
  if (ranged) return IodOutcome{IodMethod::SystematicRanging, ranged->state, std::nullopt};

  const auto gm_earth = ephemeris_has_origin(ephemeris.gm(), Origin::Earth);
  if (n >= 3 && gm_earth) {
    if (const auto centred = centre_on(Origin::Earth, in, ephemeris)) {
      // Built from the defaults and not from the caller's ranging settings, with limits meant for
      // the Earth's surroundings: ranges of 1e-6 to 0.01 AU in logarithmic steps and no inner axis
      // limit. Fifty ranges with fifty rates each make at most 2500 nodes.
      RangingConfig rc;
      rc.min_semi_major_axis_au = std::nullopt;
      rc.max_semi_major_axis_au = kInfinity;
      rc.rho_min_au = 1e-6;
      rc.rho_max_au = 0.01;
      rc.coarse_rho_samples = 200;
      rc.coarse_rho_log = true;
      rc.origin = Origin::Earth;
      rc.fine_rho_samples = 50;
      rc.rho_dot_samples = 50;
      rc.max_reduced_chi2 = 25.0;
      rc.max_arc_days = 30.0;
      rc.fine_rho_log = true;
      const auto sampled = sample_admissible_region(in.ra, in.dec, in.t, centred->position, centred->velocity,
                                                    *gm_earth, rc, threads);
      if (sampled && !sampled->samples.empty() &&
          norm(sampled->samples.front().state.position) > kMinOriginDistance)
        return IodOutcome{IodMethod::SystematicRanging, sampled->samples.front().state, std::nullopt};
    }
  }
  if (const auto geo = try_origin_gauss(Origin::Earth, in.ra, in.dec, in.t, in.position, config, ephemeris)) {
    const auto geo_best = herget_about(Origin::Earth, *geo, in, config);
    // Convergence is not required at this late stage. If Herget gives nothing usable, the plain
    // Gauss state is returned, subject to the same distance test.
    if (geo_best && norm(geo_best->state.position) > kMinOriginDistance)
      return IodOutcome{IodMethod::OriginCentric, geo_best->state, geo->triplet};
    if (norm(geo->solution.state.position) > kMinOriginDistance)
      return IodOutcome{IodMethod::OriginCentric, geo->solution.state, geo->triplet};
  }
  // A curved track reports why Gauss failed; otherwise the measured curvature and its threshold
  // are given as the reason.
  if (curved) return std::unexpected(IodError::all_methods_failed(to_string(stored)));
  return std::unexpected(IodError::insufficient_curvature(snr, threshold, n, arc));
}

// Results come in the order they were found, not ranked by fit. The list is empty for fewer than
// three observations or when no route yields a state.
std::vector<IodOutcome> iod_alternatives(const IodInputs& in, const IodConfig& config,
                                         const kernels::EphemerisData& ephemeris) {
  std::vector<IodOutcome> out;
  const std::size_t n = in.t.size();
  if (n < 3) return out;
  const std::size_t threads = config.node_threads;
  const auto add = [&](IodMethod method, const IodState& state, std::optional<Triplet> triplet) {
    for (const IodOutcome& o : out) {
      // Two results are the same when origin and epoch match exactly and the positions differ by
      // at most a millionth of the distance, about 300 km at 2 AU. Velocity and method are not
      // compared, so the one added first stays.
      if (o.state.origin == state.origin && o.state.epoch.mjd_tdb() == state.epoch.mjd_tdb() &&
          norm(o.state.position - state.position) <= 1e-6 * norm(state.position)) {
        return;
      }
    }
    out.push_back(IodOutcome{method, state, triplet});
  };

  // Every root of Gauss's polynomial over the best triplets, and Herget's
  // refinement of each.
  const std::uint64_t attempts = std::min<std::uint64_t>(config.max_triplet_attempts, kAlternativeTriplets);
  for (const auto& tr : select_triplets(in.ra, in.dec, in.t, config.max_triplet_span_days, attempts)) {
    const std::array<V3, 3> L{line_of_sight(in.ra[tr[0]], in.dec[tr[0]]), line_of_sight(in.ra[tr[1]], in.dec[tr[1]]),
                              line_of_sight(in.ra[tr[2]], in.dec[tr[2]])};
    if (std::fabs(dot(L[0], cross(L[1], L[2]))) < kCoplanarFloor) continue;
    const std::array<V3, 3> R{in.position[tr[0]], in.position[tr[1]], in.position[tr[2]]};
    const std::array<double, 3> t{in.t[tr[0]], in.t[tr[1]], in.t[tr[2]]};
    for (const GaussSolution& root : gauss_iod_all_roots(kGmSun, {in.ra[tr[0]], in.ra[tr[1]], in.ra[tr[2]]},
                                                          {in.dec[tr[0]], in.dec[tr[1]], in.dec[tr[2]]}, t, R,
                                                          config.gauss)) {
      const IodState state = refine_light_time(L, t, R, root.state, config.gauss.max_iterations);
      add(IodMethod::Gauss, state, tr);
      // Each root seeds its own Herget run, so different roots can lead to different orbits; where
      // two runs meet at one position, `add` keeps only the first.
      const auto seed = arc_seed(state, in);
      const auto best = best_herget(in, in.position, kGmSun, config.herget, seed, threads);
      if (best && best->converged) add(IodMethod::Herget, best->state, tr);
    }
  }

  // Systematic ranging's best sample, and Herget from its ranges.
  if (const auto ranged = systematic_ranging(in.ra, in.dec, in.t, in.position, in.velocity, config.ranging, threads)) {
    add(IodMethod::SystematicRanging, ranged->state, std::nullopt);
    // The ranges come from ranging's best sample and not from a Gauss state, so this start is
    // independent of the triplets above.
    const auto best = best_herget(in, in.position, kGmSun, config.herget,
                                  std::pair{ranged->rho_first, ranged->rho_last}, threads);
    if (best && best->converged) add(IodMethod::Herget, best->state, std::nullopt);
  }

  // About the Earth: Gauss refined by Herget.
  if (const auto geo = try_origin_gauss(Origin::Earth, in.ra, in.dec, in.t, in.position, config, ephemeris)) {
    const auto best = herget_about(Origin::Earth, *geo, in, config);
    if (best && best->converged && norm(best->state.position) > kMinOriginDistance) {
      add(IodMethod::OriginCentric, best->state, geo->triplet);
    }
  }
  return out;
}

}  // namespace korvanis::iod
