// Orbit tables for the orbit-file tests: one with every block the files hold.
#pragma once

#include <string>
#include <vector>

#include "coords/coordinate.h"
#include "orbits/orbits.h"

namespace korvanis::orbit_files {

using coords::Coordinate;
using coords::Origin;
using coords::Representation;

// Uses the same six numbers whatever the representation; only the label changes and nothing is
// converted. The epoch is on the TDB scale.
inline Coordinate state(Representation representation, double t = 60000.5) {
  Coordinate c;
  c.representation = representation;
  c.t = time::Epoch::tdb(t);
  c.elements = {2.5, 0.1, 0.5, 1.25, -0.75, 3.0};
  return c;
}

// Builds a full row-major 6x6 matrix. The diagonal is scale and the rest scale * 0.01 * (1 + i +
// j), so cell (4,5) is 0.10 * scale. In the last row the off-diagonal cells add up to 0.40 *
// scale, less than the diagonal, which keeps the matrix positive definite for a positive scale.
inline coords::StateCovariance covariance(double scale) {
  coords::StateCovariance p{};
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) p[6 * i + j] = scale * (i == j ? 1.0 : 0.01 * (1 + i + j));
  }
  return p;
}

// Ids follow position: "o0", "o1" and so on. The result of new_ is dereferenced unchecked, so pass
// only states it accepts.
inline orbits::Orbits table_of(std::vector<Coordinate> states) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < states.size(); ++i) ids.push_back("o" + std::to_string(i));
  return *orbits::Orbits::new_(std::move(ids), std::move(states));
}

// Every block of the format in one table, each in more than one form.
inline orbits::Orbits full_table() {
  std::vector<Coordinate> states;
  // Epochs are one day apart, from 60000.5 to 60006.5, so a row that lands in the wrong place
  // shows up in its time.
  for (int i = 0; i < 7; ++i) states.push_back(state(Representation::Keplerian, 60000.5 + i));
  states[0].covariance = covariance(1e-10);
  states[1].covariance = covariance(3e-9);
  states[1].extended_covariance = coords::ExtendedCovariance{};
  // Eighteen distinct values, 1e-13 to 1.8e-12, for six state elements against three parameters; a
  // swapped pair cannot go unnoticed.
  for (int k = 0; k < 18; ++k) states[1].extended_covariance->cross[k] = 1e-13 * (k + 1);
  states[1].extended_covariance->params = {1e-16, 2e-17, 3e-17, 2e-17, 4e-16, 5e-17, 3e-17, 5e-17, 6e-16};
  states[2].covariance = covariance(1e-7);
  // The one orbit whose epoch is in UTC, so the time scale has to be kept per row.
  states[2].t = time::Epoch{59000.25, time::TimeScale::UTC};
  states[2].origin = Origin::asteroid(433);
  states[3].origin = Origin::observatory("500");
  states[3].frame = coords::Frame::EclipticJ2000;
  // The comma inside the code forces CSV quoting.
  states[4].origin = Origin::observatory("I4,");
  states[4].frame = coords::Frame::Galactic;
  // Extreme but valid numbers: every element must name a state for the
  // readers to take the file back.
  states[5].elements = {1e16, 1e-5, 1e-6, -0.0, 1e15, -1e-300};
  states[6].elements[0] = -2.5;  // a hyperbola
  states[6].elements[1] = 1.5;
  // Ids and object names contain commas and double quotes to exercise CSV escaping, and several
  // object names are absent.
  auto t = orbits::Orbits::try_new({"a", "b", "c", "d", "e,\"f\"", "g", "h"},
                                   {"2024 YR4", std::nullopt, "433, \"Eros\"", std::nullopt, std::nullopt, "x", "y"},
                                   std::move(states));
  orbits::NonGravParams with_law;
  with_law.a1 = 1e-8;
  with_law.a2 = -2e-9;
  with_law.a3 = 0.0;
  with_law.non_grav_dt = 12.5;
  with_law.non_grav_dt_variance = 0.25;
  with_law.ng_alpha = 0.1112620426;
  with_law.ng_r0 = 2.808;
  with_law.ng_m = 2.15;
  with_law.ng_n = 5.093;
  with_law.ng_k = 4.6142;
  t->non_grav()[0] = with_law;
  orbits::NonGravParams with_covariance;
  with_covariance.a2 = 3e-9;
  // Orbit 2 has a state covariance but no extended covariance, so this diagonal matrix is the only
  // source of its parameter block.
  with_covariance.covariance = orbits::Matrix3{1e-18, 0, 0, 0, 2e-18, 0, 0, 0, 3e-18};
  t->non_grav()[2] = with_covariance;  // written as a 9x9 with zero cross terms
  orbits::NonGravParams marsden_only;
  marsden_only.a1 = 1e-9;
  // Read back from the table because states has been moved from by now. Orbit 1 thereby holds the
  // same 3x3 block in its extended covariance and in its parameters.
  marsden_only.covariance = t->coordinates()[1].extended_covariance->params;
  t->non_grav()[1] = marsden_only;
  t->srp()[0] = orbits::SRPForceParams{0.04, 0.01, 1.2};
  // Orbit 3 leaves out the optional first value that orbit 0 sets, so both forms of the block
  // occur.
  t->srp()[3] = orbits::SRPForceParams{std::nullopt, 0.02, 1.0};
  // The second value, H, is 0.0 here: a real magnitude that must not be taken for a missing one.
  t->photometry()[0] = orbits::PhotometricParams{std::nullopt, 0.0, 0.15, 0.0, orbits::PhotometricModel::HG};
  t->photometry()[1] = orbits::PhotometricParams{orbits::Matrix3{0.1, 0.01, 0.02, 0.01, 0.2, 0.03, 0.02, 0.03, 0.3},
                                                 19.1, 0.2, 0.3, orbits::PhotometricModel::HG1G2};
  t->photometry()[2] = orbits::PhotometricParams{std::nullopt, 15.5, 0.6, 0.0, orbits::PhotometricModel::HG12};
  return std::move(*t);
}

}  // namespace korvanis::orbit_files
