// The per-origin IOD strategy: one selection of optical observations becomes a
// first orbit through a fixed order of methods. Heliocentric: ranging on a
// track too straight for Gauss, Gauss on triplets with a light-time
// refinement, Herget from the Gauss state, a retry relative to the Earth for
// states the heliocentric solution leaves unbound or badly fitted, and the
// fallbacks when no Gauss triplet works. With an IOD origin other than the
// Sun, ranging, Gauss and Herget relative to that body, gated on the reduced
// chi-square.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "iod/config.h"
#include "iod/error.h"
#include "iod/gauss.h"
#include "kernels/ephemeris_data.h"
#include "math/linalg.h"

namespace korvanis::iod {

enum class IodMethod : std::uint8_t {
  Gauss = 0,
  OriginCentric = 1,  // relative to a body other than the Sun, the geocentric retry included
  Herget = 2,
  SystematicRanging = 3,
  CoOrbital = 4,  // set by the driver only
};

// The observations a strategy sees, all of one length: angles in radians
// (ICRF), epochs MJD TDB, observer states relative to the Sun (AU, AU/day,
// ICRF) and per observation an optional (ra, dec) covariance in rad^2
// (row-major).
struct IodInputs {
  std::span<const double> ra, dec, t;
  std::span<const Vec3<double>> position, velocity;
  std::span<const std::optional<math::Matrix<2>>> covariance;
};

struct IodOutcome {
  IodMethod method = IodMethod::Gauss;
  IodState state;
  std::optional<Triplet> triplet;  // indices into the inputs
};

std::expected<IodOutcome, IodError> iod_per_origin(const IodInputs& inputs, const IodConfig& config,
                                                   const kernels::EphemerisData& ephemeris);

// The initial orbits every method offers for `inputs`, not only the first one
// that succeeds: each root of Gauss's polynomial over the best triplets
// (light-time corrected) and Herget's refinement of each, systematic
// ranging's best sample and Herget from its ranges, and the geocentric Gauss
// solution refined by Herget. On a short arc several of them can fit the
// observations; the differential correction judges them on all of them.
// Distinct states only, in that order; a method that fails adds nothing.
std::vector<IodOutcome> iod_alternatives(const IodInputs& inputs, const IodConfig& config,
                                         const kernels::EphemerisData& ephemeris);

// Herget seed ranges from a state: at the first observer directly, at the
// last observation (time `last_t`, MJD TDB) along the state's two-body arc;
// the first range again when that propagation fails.
std::pair<double, double> seed_ranges(const IodState& s, const Vec3<double>& first_observer,
                                      const Vec3<double>& last_observer, double last_t, double mu);

// Herget's seed ranges for a heliocentric state: against the arc's first
// observer, and at the arc's last observation.
std::pair<double, double> arc_seed(const IodState& s, const IodInputs& inputs);

// Herget's seed ranges for Gauss about a body other than the Sun: the state
// against the observer (relative to that body) of its triplet's first
// observation, and at the last observation, time `t.back()`.
std::pair<double, double> origin_gauss_seed(const OriginGaussResult& g, std::span<const double> t);

// The farthest range (AU) that origin-centric ranging samples about `o`,
// beyond the body's Hill radius; 0.1 AU for any other origin.
double rho_max_for(const Origin& o);

// Signal-to-noise of the track's departure from a great circle: the interior
// lines of sight against the plane of the first and last one.
double track_curvature_snr(const IodInputs& inputs, double default_sigma_arcsec);

// The final gate of the heliocentric solution: a state that is unbound, or
// that fits badly (reduced chi-square of its n observations above 10) within
// 1.1 AU of the Sun, gets a geocentric retry; an orbit that is not an ellipse
// gets one on a short arc. `chi2` is infinite when Herget did not converge.
bool geocentric_retry_wanted(const IodState& helio, double chi2, std::size_t n, bool short_arc);

}  // namespace korvanis::iod
