/*
 * Turns event vectors into body-fixed positions, velocities and geodetic coordinates and writes
 * them back into the records of a finished propagation. enrich_events picks the model of an
 * event's body and calls geodetic_fix, which reads the orientation and its rate from the kernels,
 * rotates the vectors and solves for latitude and height. Impact fixes are also kept by record
 * index, so the linking step after the loop can hand them to possible impacts. body_rotation
 * exposes the same orientation as a pair of matrices. Warnings gather in a local list and join the
 * result before the closing check of epochs against the Earth-orientation span.
 */
#include "propagation/enrichment.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "coords/transform.h"
#include "kernels/obliquity.h"
#include "propagation/records.h"

namespace korvanis::propagation {

namespace {

// Degrees per radian, 180/π; the angles stay in radians until the surface point is filled.
constexpr double kDeg = 57.29577951308232;

// What a fix needs for one body: the two ids select the kernel's segment list, radius_km scales
// the periapsis distance threshold, and extra is a constant row-major rotation applied after the
// kernel orientation.
struct BodyFixedModel {
  coords::Origin body;
  Ellipsoid ellipsoid;
  double radius_km;
  std::int32_t frame_id;
  std::int32_t reference_id;
  std::optional<std::array<double, 9>> extra;
};

// Earth: WGS84 on ITRF93 against ecliptic J2000. Moon: the IAU 2015 mean
// radius on the DE440 principal axes, turned to the mean-Earth axes.
const BodyFixedModel& earth_model() {
  static const BodyFixedModel m{coords::Origin::Earth, wgs84(), 6378.137, 3000, 17, std::nullopt};
  return m;
}
const BodyFixedModel& moon_model() {
  static const BodyFixedModel m{coords::Origin::Moon,
                                {"IAU2015", 1737.4, 0.0, 1737.4, 0.0, 0.0},
                                1737.4,
                                31008,
                                1,
                                std::array<double, 9>{0.9999998731138765, -0.00032895865791419384,
                                                      0.00038152120821145725, 0.0003289591969874854,
                                                      0.9999999458920105, -1.3502060036227023e-06,
                                                      -0.00038152074340615683, 1.4757107425872326e-06,
                                                      0.9999999272198697}};
  return m;
}
// Null means the body has no model: body_rotation then returns none, and enrich_events counts the
// body for a warning.
const BodyFixedModel* model_of(const coords::Origin& body) {
  if (body == coords::Origin::Earth) return &earth_model();
  if (body == coords::Origin::Moon) return &moon_model();
  return nullptr;
}

using M3 = std::array<double, 9>;
// Row-major product a·b, so the right-hand factor acts on a vector first; the order of the
// arguments matters in the chains below.
M3 mul(const M3& a, const M3& b) {
  M3 c{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double s = 0.0;
      for (int k = 0; k < 3; ++k) s += a[i * 3 + k] * b[k * 3 + j];
      c[i * 3 + j] = s;
    }
  return c;
}
M3 add(const M3& a, const M3& b) {
  M3 c{};
  for (int i = 0; i < 9; ++i) c[i] = a[i] + b[i];
  return c;
}
std::array<double, 3> rotate(const M3& m, const std::array<double, 3>& v) {
  return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
          m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}
// R1 and R3 (frame rotations) and their derivatives per unit angle.
M3 r1(double a) { return {1, 0, 0, 0, std::cos(a), std::sin(a), 0, -std::sin(a), std::cos(a)}; }
M3 r3(double a) { return {std::cos(a), std::sin(a), 0, -std::sin(a), std::cos(a), 0, 0, 0, 1}; }
// The entry that is 1 in R1 and R3 is constant, so it becomes 0 in the derivatives.
M3 dr1(double a) { return {0, 0, 0, 0, -std::sin(a), std::cos(a), 0, -std::cos(a), -std::sin(a)}; }
M3 dr3(double a) { return {-std::sin(a), std::cos(a), 0, -std::cos(a), -std::sin(a), 0, 0, 0, 0}; }
M3 scale(const M3& m, double s) {
  M3 c = m;
  for (double& x : c) x *= s;
  return c;
}

// The empty string marks a record kind that takes no fix, and the enrichment loop skips it.
std::string_view kind_of(const PropagationRecord& r) {
  if (std::holds_alternative<integrators::PeriapsisRecord>(r)) return "periapsis";
  if (std::holds_alternative<integrators::AtmosphericEntryRecord>(r)) return "atmospheric_entry";
  if (std::holds_alternative<integrators::ImpactRecord>(r)) return "impact";
  return "";
}

}  // namespace

namespace {
// M = R3(w) R1(δ) R3(φ) of the segment list at t and Ṁ (per second), acting on
// J2000 equatorial vectors.
std::optional<std::pair<M3, M3>> equatorial_orientation(const kernels::BpcSet& bpc, std::int32_t frame_id,
                                                        std::int32_t reference_id, double mjd_tdb) {
  // A missing segment list and an epoch the list cannot serve give the same empty result, so
  // callers cannot tell the two apart.
  const auto* list = bpc.find(frame_id, reference_id);
  if (list == nullptr) return std::nullopt;
  const auto angles = kernels::bpc_chebyshev_angles(*list, mjd_tdb);
  if (!angles) return std::nullopt;
  const double phi = (*angles)[0], delta = (*angles)[1], w = (*angles)[2];
  const double dphi = (*angles)[3], ddelta = (*angles)[4], dw = (*angles)[5];
  const M3 a = r3(w), b = r1(delta), c = r3(phi);
  M3 m = mul(a, mul(b, c));
  // Product rule over the three rotations: each term differentiates one factor, scaled by that
  // angle's rate, and leaves the other two as they are. The rates are per second, hence so is Ṁ.
  M3 md = add(add(mul(scale(dr3(w), dw), mul(b, c)), mul(a, mul(scale(dr1(delta), ddelta), c))),
              mul(a, mul(b, scale(dr3(phi), dphi))));
  // Reference 17 is ecliptic J2000, so the kernel angles expect ecliptic vectors. Multiplying on
  // the right by the equatorial-to-ecliptic turn makes M accept equatorial ones, as it does for
  // the other reference. The turn is constant, so Ṁ takes the same factor.
  if (reference_id == 17) {
    const double ce = kernels::kCosObliquity, se = kernels::kSinObliquity;
    const M3 eq_to_ecl{1, 0, 0, 0, ce, se, 0, -se, ce};
    m = mul(m, eq_to_ecl);
    md = mul(md, eq_to_ecl);
  }
  return std::pair{m, md};
}
}  // namespace

std::optional<BodyRotation> body_rotation(const kernels::BpcSet& bpc, const coords::Origin& body, double mjd_tdb,
                                          coords::Frame frame) {
  const BodyFixedModel* model = model_of(body);
  if (model == nullptr) return std::nullopt;
  auto o = equatorial_orientation(bpc, model->frame_id, model->reference_id, mjd_tdb);
  if (!o) return std::nullopt;
  auto [m, md] = *o;
  // The extra turn acts on vectors already in the kernel's body axes, so it multiplies from the
  // left; being constant, it applies to the rate unchanged.
  if (model->extra) {
    m = mul(*model->extra, m);
    md = mul(*model->extra, md);
  }
  // M expects equatorial input, so ecliptic vectors are first turned to equatorial by the
  // rightmost factor. For the Earth this undoes the turn added in equatorial_orientation, up to
  // rounding.
  if (frame == coords::Frame::EclipticJ2000) {
    const double ce = kernels::kCosObliquity, se = kernels::kSinObliquity;
    const M3 ecl_to_eq{1, 0, 0, 0, ce, -se, 0, se, ce};
    m = mul(m, ecl_to_eq);
    md = mul(md, ecl_to_eq);
  }
  // The rate goes from per second to per day, to match velocities in AU/day.
  return BodyRotation{m, scale(md, 86400.0)};
}

const Ellipsoid& wgs84() {
  // The derived constants must agree with a and f: b = a(1 - f), e2 = f(2 - f) and ep2 = e2 / (1 -
  // e2). geodetic_fix mixes them without recomputing any, so changing one means changing the rest.
  static const Ellipsoid e{"WGS84", 6378.137, 0.0033528106647474805, 6356.752314245179, 0.0066943799901413165,
                           0.006739496742276434};
  return e;
}

std::optional<GeodeticFix> geodetic_fix(const kernels::BpcSet& bpc, std::int32_t frame_id, std::int32_t reference_id,
                                        const Ellipsoid& el, const std::optional<std::array<double, 9>>& extra,
                                        double mjd_tdb, const std::array<double, 3>& position_au,
                                        const std::array<double, 3>& velocity_au_day, coords::Frame vector_frame) {
  // The orientation comes first, so an epoch without one returns before any vector work.
  const auto orientation = equatorial_orientation(bpc, frame_id, reference_id, mjd_tdb);
  if (!orientation) return std::nullopt;
  const M3 m = orientation->first, md = orientation->second;
  const double ce = kernels::kCosObliquity, se = kernels::kSinObliquity;
  // The event vectors to J2000 equatorial, km and km/s.
  std::array<double, 3> r = position_au, v = velocity_au_day;
  // Turns ecliptic vectors about the x axis by the obliquity; equatorial input passes through as
  // it is.
  if (vector_frame == coords::Frame::EclipticJ2000) {
    r = {r[0], r[1] * ce - r[2] * se, r[1] * se + r[2] * ce};
    v = {v[0], v[1] * ce - v[2] * se, v[1] * se + v[2] * ce};
  }
  for (int i = 0; i < 3; ++i) {
    r[i] *= kKmPerAu;
    // AU/day becomes km/s, which matches the per-second Ṁ used below.
    v[i] *= kKmPerAu / 86400.0;
  }
  std::array<double, 3> rb = rotate(m, r);
  const std::array<double, 3> mv = rotate(m, v), mdr = rotate(md, r);
  // Velocity as seen in the rotating axes: M·v + Ṁ·r. Without the second term, a point at rest on
  // the surface would appear to move with the body's spin.
  std::array<double, 3> vb{mv[0] + mdr[0], mv[1] + mdr[1], mv[2] + mdr[2]};
  if (extra) {
    rb = rotate(*extra, rb);
    vb = rotate(*extra, vb);
  }
  // Bowring's iteration on the ellipsoid.
  const double x = rb[0], y = rb[1], z = rb[2];
  // Distance from the polar axis; together with z it reduces the latitude problem to two
  // dimensions.
  const double p = std::sqrt(x * x + y * y);
  const double lambda = std::atan2(y, x);
  double lat = 0.0, h = 0.0;
  // On the polar axis the starting value below would divide by zero. Latitude is then ±90° by the
  // sign of z, with z = 0 taken as north, and height is measured from the polar radius b.
  if (p < 1e-15) {
    lat = z >= 0.0 ? M_PI / 2.0 : -M_PI / 2.0;
    h = std::abs(z) - el.b;
  } else {
    // Starts from the reduced latitude that is exact for a point on the ellipsoid. On the Moon's
    // sphere f, e2 and ep2 are zero, so the first pass already gives atan2(z, p).
    double beta = std::atan(z / (p * (1.0 - el.f)));
    bool done = false;
    // At most nine passes, so a value that keeps flickering in its last digits cannot hold the
    // loop.
    for (int k = 1; k <= 9; ++k) {
      const double sb = std::sin(beta), cb = std::cos(beta);
      lat = std::atan2(z + el.ep2 * el.b * sb * sb * sb, p - el.e2 * el.a * cb * cb * cb);
      const double next = std::atan2((1.0 - el.f) * std::sin(lat), std::cos(lat));
      const bool converged = std::abs(next - beta) < 1e-15;
      beta = next;
      if (converged) {
        done = true;
        break;
      }
    }
    // Without convergence, beta has moved on since lat was computed, so lat is evaluated once more
    // from the last beta.
    if (!done) {
      const double sb = std::sin(beta), cb = std::cos(beta);
      lat = std::atan2(z + el.ep2 * el.b * sb * sb * sb, p - el.e2 * el.a * cb * cb * cb);
    }
    const double sl = std::sin(lat);
    const double n = el.a / std::sqrt(1.0 - el.e2 * sl * sl);
    // p / cos(lat) loses its meaning near the poles, where both terms go to zero, so there the
    // height comes from z instead.
    h = std::abs(std::cos(lat)) > 1e-10 ? p / std::cos(lat) - n : z / sl - (1.0 - el.e2) * n;
  }
  const double sl = std::sin(lat), cl = std::cos(lat), so = std::sin(lambda), co = std::cos(lambda);
  // Projects the body-fixed velocity on the local north, east and up directions of the geodetic
  // latitude and longitude.
  const double vn = -sl * co * vb[0] - sl * so * vb[1] + cl * vb[2];
  const double ve = -so * vb[0] + co * vb[1];
  const double vu = cl * co * vb[0] + cl * so * vb[1] + sl * vb[2];
  // n is the radius of curvature in the prime vertical and mm the one along the meridian. Both
  // equal a on a sphere.
  const double n = el.a / std::sqrt(1.0 - el.e2 * sl * sl);
  const double mm = el.a * (1.0 - el.e2) / std::pow(1.0 - el.e2 * sl * sl, 1.5);
  GeodeticFix fix;
  fix.position_km = rb;
  fix.velocity_km_s = vb;
  fix.surface.ellipsoid = std::string(el.name);
  fix.surface.latitude_deg = lat * kDeg;
  fix.surface.longitude_deg = lambda * kDeg;
  fix.surface.altitude_km = h;
  // Northward speed over the meridian radius plus height gives radians per second. On the Moon at
  // 100 km, 1.633 km/s north is 1.633 / 1837.4 rad/s, about 0.0509 degrees per second.
  fix.surface.latitude_rate_deg_s = vn / (mm + h) * kDeg;
  // At a pole the longitude rate is undefined and is set to 0. The polar branch above lands here,
  // since cos(π/2) in doubles is about 6e-17.
  fix.surface.longitude_rate_deg_s = std::abs(cl) > 1e-15 ? ve / ((n + h) * cl) * kDeg : 0.0;
  fix.surface.vertical_speed_km_s = vu;
  return fix;
}

namespace {

// Each possible impact whose nominal path passes inside the body takes the
// surface point of the impact of its orbit and body nearest in time (the
// earlier on a tie), or a warning when that impact has none.
void link_possible_impacts(PropagationResult& result,
                           const std::vector<std::optional<integrators::SurfacePoint>>& impact_fixes,
                           const EnrichmentSettings& s, std::vector<PropagationWarning>& warnings) {
  // orbit_id points into result.records, so the records must not be added, removed or moved while
  // these summaries live.
  struct ImpactSummary {
    const std::string* orbit_id;
    coords::Origin body;
    double t;
    std::optional<integrators::SurfacePoint> point;
  };
  std::vector<ImpactSummary> impacts;
  for (std::size_t i = 0; i < result.records.size(); ++i) {
    const auto* r = std::get_if<integrators::ImpactRecord>(&result.records[i]);
    if (r == nullptr) continue;
    // impact_fixes is indexed like result.records, so both must keep the same length and order.
    ImpactSummary summary{&r->orbit_id, r->body, r->epoch.mjd_tdb(), impact_fixes[i]};
    // A point fixed by an earlier pass carries no rates.
    if (!summary.point && r->impact_point) {
      const BodyFixedModel* model = model_of(r->body);
      summary.point = integrators::SurfacePoint{model ? std::string(model->ellipsoid.name) : std::string(),
                                                r->impact_point->latitude_deg,
                                                r->impact_point->longitude_deg,
                                                r->impact_point->altitude_km,
                                                0.0,
                                                0.0,
                                                0.0};
    }
    impacts.push_back(std::move(summary));
  }
  for (auto& record : result.records) {
    auto* pr = std::get_if<integrators::PossibleImpactRecord>(&record);
    if (pr == nullptr || !pr->impact) continue;
    events::PossibleImpact& p = *pr->impact;
    // Possible impacts of bodies outside the configured list are left untouched, including any
    // link they already have.
    if (s.enrichment_bodies && std::none_of(s.enrichment_bodies->begin(), s.enrichment_bodies->end(),
                                            [&](const coords::Origin& o) { return coords::same_origin(o, p.body); }))
      continue;
    // An equal distance does not count as inside, nor does a NaN, which is why the test is
    // negated. A radius of 6478 km links a pass at 6400 km and clears the link of one at 6500 km.
    if (!(p.effective_radius_km > p.distance_km)) {
      p.linked_surface_point.reset();
      continue;
    }
    const double t = p.t_ca.mjd_tdb();
    const ImpactSummary* nearest = nullptr;
    for (const auto& summary : impacts) {
      if (*summary.orbit_id != p.orbit_id || !coords::same_origin(summary.body, p.body)) continue;
      // The strict comparison keeps the first in record order on a tie: with impacts listed at
      // 60000.25 and 60000.75 and an approach at 60000.5, the first one stays.
      if (nearest == nullptr || std::abs(summary.t - t) < std::abs(nearest->t - t)) nearest = &summary;
    }
    // The nearest impact decides alone; if it has no point, a farther one is not tried. Having no
    // impact of this orbit and body leads to the same warning.
    if (nearest != nullptr && nearest->point) {
      p.linked_surface_point = nearest->point;
    } else {
      p.linked_surface_point.reset();
      warnings.push_back(PropagationWarning::EnrichmentPossibleImpactUnmatched{p.orbit_id, p.body, t});
    }
  }
}

}  // namespace

void enrich_events(PropagationResult& result, const kernels::BpcSet& bpc, const PropagationConfig& config,
                   std::span<const time::Epoch> epochs) {
  const auto& s = config.enrichment;
  std::vector<PropagationWarning> warnings;
  // Ordered by first appearance, so the warnings come in event order.
  std::vector<std::pair<coords::Origin, std::uint64_t>> not_in_catalogue, skipped;
  // Adds one to the body's count or appends it with a count of 1.
  auto count = [](auto& list, const coords::Origin& body) {
    for (auto& [b, n] : list)
      if (coords::same_origin(b, body)) {
        ++n;
        return;
      }
    list.emplace_back(body, 1);
  };
  // The full fix of each impact enriched here, by record index.
  std::vector<std::optional<integrators::SurfacePoint>> impact_fixes(result.records.size());
  if (s.enrichment_enabled) {
    for (std::size_t index = 0; index < result.records.size(); ++index) {
      auto& record = result.records[index];
      const std::string_view kind = kind_of(record);
      if (kind.empty() || (kind == "periapsis" && !s.enrich_periapsis) ||
          (kind == "atmospheric_entry" && !s.enrich_atmospheric_entry) || (kind == "impact" && !s.enrich_impact))
        continue;
      const auto body = record_body(record);
      if (!body) continue;
      // No list admits any body, while a present but empty list admits none. The filter runs
      // before the model lookup, so bodies it drops raise no catalogue warning.
      if (s.enrichment_bodies && std::none_of(s.enrichment_bodies->begin(), s.enrichment_bodies->end(),
                                              [&](const coords::Origin& o) { return coords::same_origin(o, *body); }))
        continue;
      const BodyFixedModel* model = model_of(*body);
      if (model == nullptr) {
        count(not_in_catalogue, *body);
        continue;
      }
      const double t = record_epoch_tdb(record);
      std::visit(
          [&](auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, integrators::PeriapsisRecord> ||
                          std::is_same_v<R, integrators::AtmosphericEntryRecord> ||
                          std::is_same_v<R, integrators::ImpactRecord>) {
              if constexpr (std::is_same_v<R, integrators::PeriapsisRecord>) {
                // Applies to periapses alone. A threshold of 10 at the Earth reaches 63781.37 km,
                // that distance included; the negated test also skips a NaN distance.
                if (s.distance_threshold_radii && !(*s.distance_threshold_radii * model->radius_km >= r.distance_km)) {
                  count(skipped, *body);
                  return;
                }
              }
              const auto fix = geodetic_fix(bpc, model->frame_id, model->reference_id, model->ellipsoid, model->extra,
                                            t, r.relative_position, r.relative_velocity, config.frame);
              if (!fix) {
                // The record keeps the fields it had, and the loop goes on with the next event.
                warnings.push_back(PropagationWarning::EnrichmentBPCOutOfRange{r.orbit_id, *body, t});
                return;
              }
              // An impact record receives just the three coordinates here; the rates live on in
              // impact_fixes for the linking step.
              if constexpr (std::is_same_v<R, integrators::ImpactRecord>) {
                r.impact_point = integrators::ImpactPoint{fix->surface.latitude_deg, fix->surface.longitude_deg,
                                                          fix->surface.altitude_km};
                impact_fixes[index] = fix->surface;
              } else {
                r.body_fixed_position_km = fix->position_km;
                r.body_fixed_velocity_km_s = fix->velocity_km_s;
                if constexpr (std::is_same_v<R, integrators::PeriapsisRecord>) r.surface_point = fix->surface;
                else r.impact_point = integrators::ImpactPoint{fix->surface.latitude_deg, fix->surface.longitude_deg,
                                                               fix->surface.altitude_km};
              }
            }
          },
          record);
    }
    // One warning per body with its count, placed after the per-event warnings.
    for (const auto& [b, n] : not_in_catalogue) warnings.push_back(PropagationWarning::EnrichmentBodyNotInCatalog{b, n});
    if (s.distance_threshold_radii)
      for (const auto& [b, n] : skipped)
        warnings.push_back(PropagationWarning::EnrichmentDistanceThresholdSkip{b, n, *s.distance_threshold_radii});
    // Must follow the loop: a possible impact may precede its impact in the records, and the fixes
    // have to be complete.
    if (s.link_possible_impacts) link_possible_impacts(result, impact_fixes, s, warnings);
  }
  for (auto& w : warnings) result.warnings.push_back(std::move(w));

  // Coverage of the Earth orientation.
  const auto* list = bpc.find(3000, 17);
  // This check runs with enrichment switched off too; with no Earth segments loaded there is no
  // span to compare, so no warning.
  if (list == nullptr || list->starts.empty()) return;
  // The infinities let the first real bound win, and NaN bounds are passed over.
  double start = std::numeric_limits<double>::infinity(), end = -std::numeric_limits<double>::infinity();
  for (double x : list->starts)
    if (!std::isnan(x)) start = std::min(start, x);
  for (double x : list->ends)
    if (!std::isnan(x)) end = std::max(end, x);
  // Kernel times are seconds from J2000, which is MJD 51544.5; 86400 s becomes 51545.5.
  start = start / 86400.0 + 51544.5;
  end = end / 86400.0 + 51544.5;
  std::vector<double> candidates;
  for (const auto& e : epochs) candidates.push_back(e.mjd_tdb());
  // The epoch of the first output state is tested along with the requested ones.
  if (result.states.size() > 0) candidates.push_back(result.states.coordinates[0].epoch.mjd_tdb());
  double first = std::numeric_limits<double>::infinity(), last = -std::numeric_limits<double>::infinity();
  std::uint64_t outside = 0;
  for (double t : candidates) {
    // Both ends of the span count as covered.
    if (t < start || t > end) {
      ++outside;
      first = std::min(first, t);
      last = std::max(last, t);
    }
  }
  // A single warning carries the number of epochs outside and the earliest and latest of them.
  if (outside) result.warnings.push_back(PropagationWarning::BPCFallbackToIAU{3000, 17, first, last, outside});
}

}  // namespace korvanis::propagation
