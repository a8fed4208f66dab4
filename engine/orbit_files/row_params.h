// One wide orbit row as read from a file, and the validation of its optional
// tail (non-gravitational, photometric and radiation-pressure blocks) into
// parameter blocks for the orbit table.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "coords/coordinate.h"
#include "orbit_files/errors.h"
#include "orbits/orbits.h"

namespace korvanis::orbit_files {

using Cell = std::optional<double>;

struct WideRow {
  std::string orbit_id;
  std::optional<std::string> object_id;
  double t = 0.0;
  std::string time_scale;
  std::array<double, 6> elements{};
  std::string frame;
  std::string origin;
  std::optional<std::uint8_t> cov_dim;
  std::array<Cell, 45> cov;  // lower triangle of the 9x9, row-major
  std::optional<std::string> covariance_representation;
  Cell a1, a2, a3, non_grav_dt, non_grav_dt_variance;
  std::array<Cell, 5> ng;  // alpha, r0, m, n, k
  Cell srp_amrat, srp_cr, srp_amrat_variance;
  std::optional<std::string> phot_system;
  Cell h_mag, slope1, slope2;
  std::array<Cell, 6> phot_cov;
  std::array<Cell, 19> wide;
};

struct WideRowParams {
  bool marsden = false;  // any of A1, A2, A3 given; the others are 0
  double a1 = 0.0, a2 = 0.0, a3 = 0.0;
  Cell non_grav_dt, non_grav_dt_variance;
  std::optional<std::array<double, 5>> g_function;
  std::optional<orbits::PhotometricParams> photometry;
  std::optional<orbits::SRPForceParams> srp;
};

// Why a state (in radians) cannot stand in an orbit file, as "invalid
// Keplerian state: i = 10.59 is not in [0, π]": what the transforms refuse
// (coords::coordinate_input_error), a UTC epoch without a finite TDB value
// (MJD 1e300) and an inclination or latitude outside its range. Other angles
// take any value. None when it can: the writers check what the readers do, so
// that every file written reads back. `degrees`: the state's angles are in
// degrees (the orbit JSON document), and so is the text.
std::optional<std::string> file_state_error(const coords::Coordinate& state, bool degrees = false);

// Whether the g(r) constants are those of the plain inverse-square law
// (1, 1, 2, 0, 0), compared exactly: files leave the five cells empty then.
bool default_g_function(const orbits::NonGravParams& ng);
// "hg", "hg1g2" or "hg12".
std::string_view phot_system_name(orbits::PhotometricModel model);

// Nothing when the cell is absent or names `expected` exactly.
std::expected<void, OrbitIoError> check_covariance_representation(std::string_view expected,
                                                                  const std::optional<std::string>& cell);

// The row's parameter blocks, or its first fault (checked in the order DT,
// g(r), photometry, radiation pressure, wide cross-covariance carrier).
std::expected<WideRowParams, OrbitIoError> wide_row_params(const WideRow& row);

// Attaches a row's blocks to orbit i: photometry, radiation pressure and, when
// the row had any of A1-A3, the non-gravitational set with the row's g(r)
// constants (else the inverse-square law), DT and its variance, and the A1-A3
// block of the orbit's extended covariance as its covariance.
void attach_row_params(orbits::Orbits& table, std::size_t i, WideRowParams params);

}  // namespace korvanis::orbit_files
