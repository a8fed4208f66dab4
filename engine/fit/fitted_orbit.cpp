/*
 * Turns the result of a fit, or one trial point of its solve, into a one-orbit table, and works
 * out the epoch at which an orbit is delivered. Both table builders start from a Cartesian row,
 * build the table, then fill its force records from copies of the initial records plus
 * corrections. A solution brings its corrections along; a trial point gets them by shifting the
 * committed ones by its distance from the committed point. Broken internal preconditions end in a
 * fault, while a refused trial table or an unusable perihelion epoch comes back as a
 * DetermineError.
 */
#include "fit/fitted_orbit.h"

#include <cmath>
#include <limits>
#include <numbers>

#include "coords/elements.h"
#include "text/fault.h"

namespace korvanis::fit {

std::vector<std::uint64_t> thrust_segments(const ParamLayout& layout) {
  std::vector<std::uint64_t> out;
  for (std::size_t k = 0; k < layout.n_thrust_slots; ++k) out.push_back(layout.thrust_slots[k].segment);
  return out;
}

void apply_thrust_dv_corrections(std::optional<orbits::ThrustParams>& target, std::size_t n_rows,
                                 const std::optional<orbits::ThrustParams>& base, const ThrustCorrections& dv,
                                 std::span<const std::uint64_t> segments) {
  // Tested ahead of the faults, so an orbit without a thrust record passes through even when the
  // table has no rows.
  if (!base) return;
  if (n_rows == 0) fault("apply_thrust_dv_corrections: the orbit table has no rows");
  if (segments.size() > kMaxThrustSegments) fault("apply_thrust_dv_corrections: at most three solved triples");
  orbits::ThrustParams copy = *base;
  for (std::size_t k = 0; k < segments.size(); ++k) {
    const std::uint64_t s = segments[k];
    // A solved segment past the end of the record is skipped without an error. With two entries in
    // dv_corrections, segments {1, 4} add dv[0..2] to entry 1 and drop dv[3..5].
    if (s >= copy.dv_corrections.size()) continue;
    for (std::size_t c = 0; c < 3; ++c) copy.dv_corrections[s][c] += dv[3 * k + c];
  }
  target = std::move(copy);
}

void apply_amrat_correction(std::optional<orbits::SRPForceParams>& target, std::size_t n_rows,
                            const std::optional<orbits::SRPForceParams>& base, double correction) {
  if (!base) return;
  if (n_rows == 0) fault("apply_amrat_correction: the orbit table has no rows");
  orbits::SRPForceParams copy = *base;
  copy.srp_amrat += correction;
  target = copy;
}

std::expected<double, DetermineError> resolve_output_epoch(const OutputEpoch& output_epoch,
                                                           std::span<const double> observation_epochs_tdb,
                                                           const coords::Coordinate& initial) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  double lo = kInf, hi = -kInf;
  bool any = false;
  for (double t : observation_epochs_tdb) {
    if (std::isnan(t)) continue;
    any = true;
    lo = std::min(lo, t);
    hi = std::max(hi, t);
  }
  // The midpoint of the extreme epochs, not the mean of them all: 60000, 60001 and 60010 give
  // 60005.
  const double mid = any ? (lo + hi) * 0.5 : std::numeric_limits<double>::quiet_NaN();
  switch (output_epoch.mode) {
    case OutputEpochMode::MidArc:
    case OutputEpochMode::ArcCenter:
      return mid;
    case OutputEpochMode::InitialOrbitEpoch:
      return initial.t.mjd_tdb();
    case OutputEpochMode::LastObservation:
      return hi;
    case OutputEpochMode::Explicit:
      return output_epoch.explicit_mjd_tdb;
    case OutputEpochMode::NearestPerihelion:
      break;
  }
  // The search below uses the Sun's GM, so a state about another centre would yield a wrong period
  // and passage.
  if (!(initial.origin == coords::Origin::Sun)) {
    return std::unexpected(DetermineError::PerihelionEpochRequiresHeliocentric{initial.origin});
  }
  const auto& e6 = initial.elements;
  coords::CartesianCoordinates<double> c{initial.t, e6[0], e6[1], e6[2], e6[3], e6[4], e6[5], initial.frame,
                                         initial.origin};
  const auto k = coords::cartesian_to_keplerian(c, kPerihelionGmSun);
  const double a = k.a, e = k.e, m = k.ma;
  const double n = std::sqrt(kPerihelionGmSun / std::pow(std::fabs(a), 3));
  // Steps back from the orbit's epoch by mean anomaly over mean motion, the time since perihelion.
  // Taking |a| in n keeps the root real for a hyperbola, whose a is negative.
  double tp = initial.t.mjd_tdb() - m / n;
  if (e < 1.0) {
    const double q = a > 0.0 ? (1.0 - e) * std::fabs(a) : (e - 1.0) * std::fabs(a);
    // For e < 1 this works out as |a| whatever the sign of a, so the period equals 2π / n.
    const double a_prime = std::fabs(q / (1.0 - e));
    const double period = 2.0 * std::numbers::pi / std::sqrt(kPerihelionGmSun / std::pow(a_prime, 3));
    // Moves by whole periods to the passage nearest mid. With tp = 60000, a period of 400 and mid
    // = 60900, the quotient 2.25 rounds to 2 and tp becomes 60800.
    const double cycles = std::round((mid - tp) / period);  // halves away from zero
    tp = tp + cycles * period;
  }
  // Without a usable observation epoch mid is NaN, so an elliptic orbit ends in this error. An
  // orbit with e ≥ 1 does not use mid and can still return its passage.
  if (!std::isfinite(tp)) return std::unexpected(DetermineError::PerihelionEpochNonFinite{e});
  return tp;
}

namespace {

// The sums go into a copy, so base keeps its values and the next trial built from the same
// reference starts from them again.
void apply_non_grav(std::optional<orbits::NonGravParams>& target, const std::optional<orbits::NonGravParams>& base,
                    const std::array<double, 3>& marsden, double dt) {
  if (!base) return;
  orbits::NonGravParams copy = *base;
  copy.a1 += marsden[0];
  copy.a2 += marsden[1];
  copy.a3 += marsden[2];
  if (copy.non_grav_dt) *copy.non_grav_dt += dt;
  target = copy;
}

orbits::Orbits one_orbit(const std::string& id, coords::Coordinate row) {
  std::vector<coords::Coordinate> rows;
  rows.push_back(std::move(row));
  auto table = orbits::Orbits::new_({id}, std::move(rows));
  // A refused table counts as an internal fault on this path; trial_orbit builds its own table so
  // that it can return the refusal as an error.
  if (!table) fault("single orbit construction cannot fail");
  return std::move(*table);
}

}  // namespace

orbits::Orbits single_orbit_from_solution(const std::string& orbit_id, const coords::Coordinate& header,
                                          const coords::StateCovariance& covariance,
                                          const std::optional<orbits::NonGravParams>& non_grav,
                                          const std::optional<orbits::SRPForceParams>& srp,
                                          const std::optional<orbits::ThrustParams>& thrust,
                                          const SolvedCorrections& corrections, const ParamLayout& layout) {
  coords::Coordinate row = header;
  row.covariance = covariance;
  // Cleared so that the row does not pair the new covariance with an extended one that came with
  // the header.
  row.extended_covariance.reset();
  orbits::Orbits table = one_orbit(orbit_id, std::move(row));
  apply_non_grav(table.non_grav()[0], non_grav, corrections.marsden, corrections.dt);
  apply_amrat_correction(table.srp()[0], table.size(), srp, corrections.amrat);
  std::optional<orbits::ThrustParams> t;
  const auto segments = thrust_segments(layout);
  apply_thrust_dv_corrections(t, table.size(), thrust, corrections.thrust, segments);
  // An empty t means there was no initial thrust record, and the table's thrust entry is then left
  // as it was built.
  if (t) table.set_thrust_params(0, std::move(t));
  return table;
}

// Starts from the committed corrections and adds x − x_c per solved column, so x = x_c returns
// them unchanged. With a committed amrat of 0.02, x_c = 0.01 and x = 0.015, the result is 0.025.
// Corrections without a slot keep their committed value.
SolvedCorrections corrections_at(const TrialOrbitBasis& basis, std::span<const double> x) {
  const ParamLayout& l = basis.layout;
  const auto& xc = basis.committed_x;
  const auto column = [&](std::uint64_t c) {
    // x_c is a fixed array of kMaxSolvedWidth entries, so the read below also relies on
    // layout.width not exceeding that size.
    if (c >= l.width || c >= x.size()) fault("trial orbit: a solved column lies beyond the parameter vector");
    return x[c] - xc[c];
  };
  SolvedCorrections out = basis.committed;
  if (l.marsden_slot) {
    // The block takes three consecutive columns: slot 6 fits a width of 9 but faults at 8.
    if (*l.marsden_slot + 3 > l.width) fault("trial orbit: the Marsden block lies beyond the parameter vector");
    for (std::uint64_t i = 0; i < 3; ++i) out.marsden[i] += column(*l.marsden_slot + i);
  }
  if (l.dt_slot) out.dt += column(*l.dt_slot);
  for (std::size_t k = 0; k < l.n_thrust_slots; ++k) {
    for (std::size_t c = 0; c < 3; ++c) out.thrust[3 * k + c] += column(l.thrust_slots[k].columns[c]);
  }
  if (l.amrat_slot) out.amrat += column(*l.amrat_slot);
  return out;
}

// Computes the whole set of corrections, so a bad column of another parameter faults here too.
std::array<double, 3> marsden_offsets_at(const TrialOrbitBasis& basis, std::span<const double> x) {
  return corrections_at(basis, x).marsden;
}

std::expected<orbits::Orbits, DetermineError> trial_orbit(const TrialOrbitBasis& basis, std::span<const double> x) {
  if (!basis.reference || basis.reference->empty()) fault("trial orbit: no reference orbit");
  if (x.size() < 6) fault("trial orbit: the parameter vector is shorter than the state");
  const orbits::Orbits& ref = *basis.reference;
  const SolvedCorrections corr = corrections_at(basis, x);
  coords::Coordinate row = ref.coordinates()[0];
  // The state moves by x itself, measured from the reference orbit, whereas the force corrections
  // move by x − x_c. The two must not be mixed.
  for (std::size_t i = 0; i < 6; ++i) row.elements[i] += x[i];
  row.extended_covariance.reset();
  std::vector<coords::Coordinate> rows;
  rows.push_back(std::move(row));
  auto table = orbits::Orbits::new_({std::string(ref.ids()[0])}, std::move(rows));
  // The classification works on the error's text, so the wording of that message matters here.
  if (!table) return std::unexpected(classify_coverage_failure(table.error().to_string()));
  apply_non_grav(table->non_grav()[0], ref.non_grav()[0], corr.marsden, corr.dt);
  apply_amrat_correction(table->srp()[0], table->size(), ref.srp()[0], corr.amrat);
  std::optional<orbits::ThrustParams> t;
  apply_thrust_dv_corrections(t, table->size(), ref.thrust()[0], corr.thrust, thrust_segments(basis.layout));
  if (t) table->set_thrust_params(0, std::move(t));
  return std::move(*table);
}

}  // namespace korvanis::fit
