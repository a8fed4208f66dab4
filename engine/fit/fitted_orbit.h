// The orbit a fit delivers or tries: the epoch it is delivered at, the
// one-orbit table of a solution, and the orbit of a trial point of the solve,
// with the solved force-parameter corrections applied to the initial orbit's
// records.
//
// Corrections of thrust segments are paired with the segment each solved
// triple was recorded for in the layout (`ParamLayout::thrust_slots`), the
// same pairing the covariances and the reported dispositions use; solving a
// later segment alone corrects that segment, not the first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "coords/coordinate.h"
#include "fit/errors.h"
#include "fit/param_layout.h"
#include "orbits/orbits.h"

namespace korvanis::fit {

// Δv corrections of up to three solved thrust triples, three components each.
using ThrustCorrections = std::array<double, 9>;

// The thrust segment of each solved triple, in triple order.
std::vector<std::uint64_t> thrust_segments(const ParamLayout& layout);

// `target` := a copy of `base` with triple k added to the `dv_corrections` of
// segment `segments[k]` (segments without a correction entry are left alone).
// No base: `target` is left as it is. More than three triples, or a table
// without rows, is an internal fault.
void apply_thrust_dv_corrections(std::optional<orbits::ThrustParams>& target, std::size_t n_rows,
                                 const std::optional<orbits::ThrustParams>& base, const ThrustCorrections& dv,
                                 std::span<const std::uint64_t> segments);

// `target` := `base` with `srp_amrat` increased by `correction`; no base leaves
// `target` as it is. A table without rows is an internal fault.
void apply_amrat_correction(std::optional<orbits::SRPForceParams>& target, std::size_t n_rows,
                            const std::optional<orbits::SRPForceParams>& base, double correction);

// Where the fitted orbit is delivered. Codes as the configuration carries them.
enum class OutputEpochMode : std::uint8_t {
  MidArc = 0,
  InitialOrbitEpoch = 1,
  LastObservation = 2,
  Explicit = 3,
  ArcCenter = 4,  // resolved as MidArc here
  NearestPerihelion = 5,
};

struct OutputEpoch {
  OutputEpochMode mode = OutputEpochMode::MidArc;
  double explicit_mjd_tdb = 0.0;  // Explicit only
  bool operator==(const OutputEpoch&) const = default;
};

// GM of the Sun (AU³/day²) of the perihelion search.
inline constexpr double kPerihelionGmSun = 0.00029591220828411956;

// The delivery epoch as MJD TDB. NaN observation epochs are ignored; MidArc of
// no epoch is NaN, LastObservation −∞. NearestPerihelion needs a Sun-centred
// Cartesian `initial` orbit and finds the passage nearest the middle of the
// arc (a single passage for e ≥ 1).
std::expected<double, DetermineError> resolve_output_epoch(const OutputEpoch& output_epoch,
                                                           std::span<const double> observation_epochs_tdb,
                                                           const coords::Coordinate& initial);

// The one-orbit table of a solution: `header` (Cartesian, its covariance
// replaced by `covariance`, no extended covariance) with the corrections
// applied to the initial records. DT moves only when the initial record has
// one.
struct SolvedCorrections {
  std::array<double, 3> marsden{};
  double dt = 0.0;
  double amrat = 0.0;
  ThrustCorrections thrust{};
};

orbits::Orbits single_orbit_from_solution(const std::string& orbit_id, const coords::Coordinate& header,
                                          const coords::StateCovariance& covariance,
                                          const std::optional<orbits::NonGravParams>& non_grav,
                                          const std::optional<orbits::SRPForceParams>& srp,
                                          const std::optional<orbits::ThrustParams>& thrust,
                                          const SolvedCorrections& corrections, const ParamLayout& layout);

// What a trial orbit is built from: the reference orbit (row 0 of `reference`,
// whose coordinate is the Cartesian reference state with its covariance), the
// layout, and the committed point x_c with its corrections.
struct TrialOrbitBasis {
  const orbits::Orbits* reference = nullptr;
  ParamLayout layout;
  std::array<double, kMaxSolvedWidth> committed_x{};
  SolvedCorrections committed;
};

// Corrections at the parameter point x (width `layout.width`): each solved
// column moves its committed correction by x − x_c.
SolvedCorrections corrections_at(const TrialOrbitBasis& basis, std::span<const double> x);
std::array<double, 3> marsden_offsets_at(const TrialOrbitBasis& basis, std::span<const double> x);

// The orbit of the trial point x: reference state + x[0..5] with the reference
// covariance, and the reference records moved by the corrections at x. A
// refused table becomes the classified `DetermineError` of its text.
std::expected<orbits::Orbits, DetermineError> trial_orbit(const TrialOrbitBasis& basis, std::span<const double> x);

}  // namespace korvanis::fit
