// The post-pass over a finished propagation: body-fixed and geodetic fixes of
// the periapsis, atmospheric-entry and impact events at the Earth (WGS84,
// ITRF93 orientation) and the Moon (IAU2015 sphere, principal axes turned to
// mean Earth), warnings for what it could not fix, and one warning when
// requested epochs fall outside the Earth-orientation kernels.
//
// Event vectors are body-relative in the integration frame (AU, AU/day); the
// fix turns them to J2000 equatorial from that frame, whatever it is.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>

#include "coords/frame.h"
#include "kernels/bpc.h"
#include "propagation/config.h"
#include "propagation/result.h"
#include "time/epoch.h"

namespace korvanis::propagation {

struct Ellipsoid {
  std::string_view name;
  double a = 0.0;  // km
  double f = 0.0;
  double b = 0.0;  // km
  double e2 = 0.0;
  double ep2 = 0.0;
};

struct GeodeticFix {
  std::array<double, 3> position_km{};
  std::array<double, 3> velocity_km_s{};
  integrators::SurfacePoint surface;
};

// None when the set has no segments of (frame, reference) covering the epoch.
std::optional<GeodeticFix> geodetic_fix(const kernels::BpcSet& bpc, std::int32_t frame_id, std::int32_t reference_id,
                                        const Ellipsoid& ellipsoid, const std::optional<std::array<double, 9>>& extra,
                                        double mjd_tdb, const std::array<double, 3>& position_au,
                                        const std::array<double, 3>& velocity_au_day, coords::Frame vector_frame);

// The turn from vectors of `frame` to the body-fixed axes of the Earth (ITRF93)
// or the Moon (mean Earth) at t, and its rate per day: r_bf = m·r,
// v_bf = m·v + dm·r. None for another body or where the kernels do not reach.
struct BodyRotation {
  std::array<double, 9> m{};
  std::array<double, 9> dm{};  // per day
};
std::optional<BodyRotation> body_rotation(const kernels::BpcSet& bpc, const coords::Origin& body, double mjd_tdb,
                                          coords::Frame frame);

// The ellipsoid of the Earth model: WGS84 (NIMA TR8350.2, 2000).
const Ellipsoid& wgs84();

void enrich_events(PropagationResult& result, const kernels::BpcSet& bpc, const PropagationConfig& config,
                   std::span<const time::Epoch> epochs);

}  // namespace korvanis::propagation
