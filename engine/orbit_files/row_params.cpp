/*
 * Turns the optional cells of a wide row into parameter blocks and puts those blocks into an orbit
 * table. wide_row_params does the checking and returns either a complete WideRowParams or one
 * error, so a faulty row never yields a partial result. attach_row_params then writes the blocks
 * into slot i and takes one further input from the table itself, the extended covariance of
 * coordinate i, so that coordinate must be in place first. The remaining functions are independent
 * checks and names that hold no state.
 */
#include "orbit_files/row_params.h"

#include <cmath>
#include <numbers>

#include "coords/element_domain.h"
#include "orbit_files/columns.h"
#include "text/format.h"

namespace korvanis::orbit_files {

namespace {

// Counts presence, not value: a cell holding 0.0 counts as given.
template <std::size_t N>
std::size_t count_given(const std::array<Cell, N>& cells) {
  std::size_t n = 0;
  for (const auto& c : cells) n += c.has_value();
  return n;
}

// Appends in column order, so each name lands in exactly one of the two lists and an error text
// lists columns as the file has them.
template <std::size_t N>
void split_names(const std::array<Cell, N>& cells, const std::array<std::string_view, N>& names, Names& present,
                 Names& absent) {
  for (std::size_t k = 0; k < N; ++k) (cells[k] ? present : absent).emplace_back(names[k]);
}

// Has three outcomes: an error, a parameter block, or success holding nullopt when the row has no
// photometry at all. Callers must therefore test the expected first and the optional inside it
// second.
std::expected<std::optional<orbits::PhotometricParams>, OrbitIoError> photometry(const WideRow& row) {
  const auto invalid = [&](std::string system, std::string reason) {
    return std::unexpected(OrbitIoError::InvalidPhotometricRow{row.orbit_id, std::move(system), std::move(reason)});
  };
  const std::size_t covariance_cells = count_given(row.phot_cov);
  if (!row.phot_system) {
    // With phot_system unset, any other photometric cell is an error rather than being dropped
    // silently. Covariance is tested first, so a row with both kinds of stray cell reports the
    // covariance.
    if (covariance_cells) return invalid("<unset>", "photometric covariance columns set without phot_system");
    if (row.h_mag || row.slope1 || row.slope2) return invalid("<unset>", "h_mag/slope1/slope2 set without phot_system");
    return std::nullopt;
  }
  const std::string& system = *row.phot_system;
  if (!row.h_mag) return invalid(system, "phot_system is set but h_mag is missing");
  if (!row.slope1) return invalid(system, "phot_system is set but slope1 is missing");
  // Only 0 or 6 cells pass, which is what lets the code below dereference all six. Four cells
  // would give "(4/6 columns)" in the message.
  if (covariance_cells != 0 && covariance_cells != 6) {
    return invalid(system, text::fill("partial photometric covariance on disk ({}/6 columns) — all six "
                                      "lower-triangle entries or none",
                                      text::integer(covariance_cells)));
  }
  orbits::PhotometricParams p;
  // The name is matched exactly, so "HG" in capitals ends as UnknownPhaseFunction. Each branch
  // also settles slope2: required by hg1g2, refused by the other two, where p.slope2 keeps its
  // default.
  if (system == "hg1g2") {
    if (!row.slope2) return invalid(system, "slope2 (G₂) is required for the HG1G2 model");
    p.model = orbits::PhotometricModel::HG1G2;
    p.slope2 = *row.slope2;
  } else if (system == "hg12") {
    if (row.slope2) return invalid(system, "slope2 must be absent for the HG12 model (uses only G₁₂)");
    p.model = orbits::PhotometricModel::HG12;
  } else if (system == "hg") {
    if (row.slope2) return invalid(system, "slope2 must be absent for the HG model (uses only G)");
    p.model = orbits::PhotometricModel::HG;
  } else {
    return std::unexpected(OrbitIoError::UnknownPhaseFunction{row.orbit_id, system});
  }
  p.h = *row.h_mag;
  p.slope1 = *row.slope1;
  if (covariance_cells == 6) {
    const auto& k = row.phot_cov;  // 00, 10, 11, 20, 21, 22
    // Expands the lower triangle into the full symmetric matrix. Entry (i, j) with j <= i is cell
    // i(i+1)/2 + j, so (2, 1) is cell 3 + 1 = 4, and it appears again at (1, 2).
    p.covariance = orbits::Matrix3{*k[0], *k[1], *k[3], *k[1], *k[2], *k[4], *k[3], *k[4], *k[5]};
  }
  return p;
}

}  // namespace

std::optional<std::string> file_state_error(const coords::Coordinate& state, bool degrees) {
  // This text is passed on as it is; the prefix below is added only to the epoch and angle faults.
  if (auto problem = coords::coordinate_input_error(state)) return problem;
  const std::string prefix = "invalid " + coords::debug(state.representation) + " state: ";
  const time::Epoch& t = state.t;
  // Far enough out, the TDB-UTC series itself overflows.
  if (const double tdb = t.to_tdb()->mjd; !std::isfinite(tdb)) {
    return prefix + "epoch " + time::fmt_mjd(t.mjd, t.scale) + " has no finite TDB value";
  }
  // Slot 2 is the inclination for Keplerian and Cometary states and the latitude for Spherical
  // ones. A Cartesian state has no angle there, and its case below ignores the value.
  const double angle = state.elements[2];
  const double half_turn = degrees ? 180.0 : std::numbers::pi;
  const std::string_view unit = degrees ? "°" : "";
  const auto outside = [&](std::string_view name, std::string_view range) {
    return prefix + std::string(name) + " = " + text::debug(angle) + std::string(unit) + " is not in " +
           std::string(range);
  };
  switch (state.representation) {
    case coords::Representation::Keplerian:
    case coords::Representation::Cometary:
      // The range test is negated as a whole because every comparison with NaN is false: a NaN
      // angle is refused here, where "angle < 0 || angle > half_turn" would let it pass. Both ends
      // are allowed.
      if (!(angle >= 0.0 && angle <= half_turn)) return outside("i", degrees ? "[0°, 180°]" : "[0, π]");
      break;
    case coords::Representation::Spherical:
      // Half of half_turn is the latitude limit, 90 in degrees or π/2 in radians. The negation
      // refuses NaN as above.
      if (!(std::fabs(angle) <= half_turn / 2)) return outside("lat", degrees ? "[-90°, 90°]" : "[-π/2, π/2]");
      break;
    case coords::Representation::Cartesian:
      break;
  }
  return std::nullopt;
}

bool default_g_function(const orbits::NonGravParams& ng) {
  return ng.ng_alpha == 1.0 && ng.ng_r0 == 1.0 && ng.ng_m == 2.0 && ng.ng_n == 0.0 && ng.ng_k == 0.0;
}

std::string_view phot_system_name(orbits::PhotometricModel model) {
  switch (model) {
    case orbits::PhotometricModel::HG1G2: return "hg1g2";
    case orbits::PhotometricModel::HG12: return "hg12";
    // HG leaves the switch and shares the final return, which also covers a value outside the
    // enumerators.
    case orbits::PhotometricModel::HG: break;
  }
  return "hg";
}

std::expected<void, OrbitIoError> check_covariance_representation(std::string_view expected,
                                                                  const std::optional<std::string>& cell) {
  if (!cell || *cell == expected) return {};
  return std::unexpected(unsupported("covariance_representation '" + *cell + "' does not match state '" +
                                     std::string(expected) + "'"));
}

std::expected<WideRowParams, OrbitIoError> wide_row_params(const WideRow& row) {
  // The dependency runs one way: a DT without a variance is accepted, a variance without its DT is
  // not.
  if (row.non_grav_dt_variance && !row.non_grav_dt) {
    return std::unexpected(OrbitIoError::DTVarianceWithoutDT{row.orbit_id});
  }
  WideRowParams out;
  // Presence decides, so a row with a1 = 0.0 and nothing else still gets a non-gravitational set.
  out.marsden = row.a1 || row.a2 || row.a3;
  const std::size_t g_cells = count_given(row.ng);
  // The constants come as a full set of five or not at all; no single one is filled in from a
  // default. With 1 to 4 cells the error names both the given and the missing columns.
  if (g_cells != 0 && g_cells != 5) {
    OrbitIoError::PartialGFunction e{row.orbit_id, {}, {}};
    split_names(row.ng, kGFunctionNames, e.present, e.absent);
    return std::unexpected(std::move(e));
  }
  if (g_cells == 5) {
    if (!out.marsden) return std::unexpected(OrbitIoError::GFunctionWithoutMarsdenCoefficients{row.orbit_id});
    out.g_function = std::array<double, 5>{*row.ng[0], *row.ng[1], *row.ng[2], *row.ng[3], *row.ng[4]};
  }
  auto phot = photometry(row);
  if (!phot) return std::unexpected(std::move(phot.error()));
  out.photometry = std::move(*phot);

  // Both srp_amrat and srp_cr are needed, while the variance is optional and is passed on even
  // when empty. A row with srp_amrat and its variance but no srp_cr reports those two as present
  // and srp_cr as absent; a missing variance is never listed as absent.
  if (row.srp_amrat && row.srp_cr) {
    out.srp = orbits::SRPForceParams{row.srp_amrat_variance, *row.srp_amrat, *row.srp_cr};
  } else if (row.srp_amrat || row.srp_cr || row.srp_amrat_variance) {
    OrbitIoError::PartialSRP e{row.orbit_id, {}, {}};
    if (row.srp_amrat) e.present.emplace_back("srp_amrat");
    if (row.srp_cr) e.present.emplace_back("srp_cr");
    if (row.srp_amrat_variance) e.present.emplace_back("srp_amrat_variance");
    if (!row.srp_amrat) e.absent.emplace_back("srp_amrat");
    if (!row.srp_cr) e.absent.emplace_back("srp_cr");
    return std::unexpected(std::move(e));
  }

  // Codes 16 and 19 are the ones parse_cov_dim marks as carrier. Either such a code or a single
  // filled wide cell refuses the row, even if the other is missing.
  if ((row.cov_dim && (*row.cov_dim == 16 || *row.cov_dim == 19)) || count_given(row.wide) != 0) {
    return std::unexpected(OrbitIoError::WideCrossNotReadable{row.orbit_id, "CSV"});
  }
  out.a1 = row.a1.value_or(0.0);
  out.a2 = row.a2.value_or(0.0);
  out.a3 = row.a3.value_or(0.0);
  out.non_grav_dt = row.non_grav_dt;
  out.non_grav_dt_variance = row.non_grav_dt_variance;
  return out;
}

// Overwrites all three slots, so a row without a block clears whatever orbit i held before. The
// index is not checked here and must be in range.
void attach_row_params(orbits::Orbits& table, std::size_t i, WideRowParams params) {
  table.photometry()[i] = std::move(params.photometry);
  table.srp()[i] = std::move(params.srp);
  // Cleared before the early return, so a row without A1, A2 or A3 leaves no old set behind.
  table.non_grav()[i].reset();
  if (!params.marsden) return;
  orbits::NonGravParams ng;
  ng.a1 = params.a1;
  ng.a2 = params.a2;
  ng.a3 = params.a3;
  // Without the five constants, ng keeps the defaults of NonGravParams.
  if (params.g_function) {
    const auto& g = *params.g_function;
    ng.ng_alpha = g[0];
    ng.ng_r0 = g[1];
    ng.ng_m = g[2];
    ng.ng_n = g[3];
    ng.ng_k = g[4];
  }
  ng.non_grav_dt = params.non_grav_dt;
  ng.non_grav_dt_variance = params.non_grav_dt_variance;
  if (const auto& extended = table.coordinates()[i].extended_covariance) ng.covariance = extended->params;
  table.non_grav()[i] = ng;
}

}  // namespace korvanis::orbit_files
