// Orbits and helpers shared by the batch propagation tests: a near-Earth and a
// main-belt orbit about the Sun with covariances, an Earth impactor built from
// the sample DE405 Earth, and a byte dump of a whole result.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kernels/spk.h"
#include "orbits/orbits.h"
#include "propagation/batch.h"
#include "propagation/records.h"
#include "support/sample_systems.h"

namespace korvanis::propagation::testing {

inline constexpr double kT0 = 60000.0;  // MJD TDB
inline constexpr double kKm = 149597870.7;

inline const forces::DynamicalSystem& system(forces::ForceModelTier tier = forces::ForceModelTier::Standard) {
  return forces::testing::sample_system(tier);
}

// A batch run on the Standard sample system that must succeed; an empty result
// (after a test failure) when it does not.
inline PropagationResult run(const orbits::Orbits& o, const std::vector<time::Epoch>& epochs,
                             const PropagationConfig& c) {
  auto r = propagate_orbits_with_events(o, epochs, system(), c);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  if (!r) return {};
  return std::move(*r);
}

// The default configuration with an uncertainty method.
inline PropagationConfig config_with(UncertaintyMethod method = FirstOrder{}) {
  PropagationConfig c;
  c.uncertainty_method = method;
  return c;
}

inline std::array<double, 36> diagonal_covariance(double position_au, double velocity_au_day) {
  std::array<double, 36> p{};
  for (int i = 0; i < 3; ++i) {
    p[i * 7] = position_au * position_au;
    p[(i + 3) * 7] = velocity_au_day * velocity_au_day;
  }
  // A little correlation, so that off-diagonal terms are exercised.
  p[0 * 6 + 4] = p[4 * 6 + 0] = 0.3 * position_au * velocity_au_day;
  return p;
}

// Heliocentric ICRF Cartesian states (AU, AU/day).
inline coords::Coordinate near_earth(double t0 = kT0) {
  coords::Coordinate c;
  c.representation = coords::Representation::Cartesian;
  c.t = time::Epoch::tdb(t0);
  c.origin = coords::Origin::Sun;
  c.elements = {0.82, -0.61, 0.05, 0.0105, 0.0128, 0.0021};
  c.frame = coords::Frame::ICRF;
  c.covariance = diagonal_covariance(1e-7, 1e-9);
  return c;
}

inline coords::Coordinate main_belt(double t0 = kT0) {
  coords::Coordinate c = near_earth(t0);
  c.elements = {-2.1, 1.6, 0.2, -0.0068, -0.0079, 0.0009};
  return c;
}

inline std::array<double, 6> spk_au(std::int32_t target, std::int32_t center, double t) {
  const auto s = system().spk->state(target, center, t);
  EXPECT_TRUE(s.has_value());
  std::array<double, 6> out{};
  if (!s) return out;
  for (int i = 0; i < 3; ++i) {
    out[i] = (*s)[i] / kKm;
    out[3 + i] = (*s)[3 + i] / kKm * 86400.0;
  }
  return out;
}

// Barycentric start `distance_au` from the body `naif` along `direction`,
// moving straight at it at `speed_au_day` (plus the body's own velocity) and
// offset sideways by `miss_au`.
inline coords::Coordinate body_approach(std::int32_t naif, double distance_au, double speed_au_day, double miss_au,
                                        const std::array<double, 3>& direction, double t0 = kT0) {
  const auto e = spk_au(naif, 0, t0);
  double n = std::sqrt(direction[0] * direction[0] + direction[1] * direction[1] + direction[2] * direction[2]);
  std::array<double, 3> u{direction[0] / n, direction[1] / n, direction[2] / n};
  // A sideways unit vector: u × z, normalised.
  std::array<double, 3> w{u[1], -u[0], 0.0};
  const double nw = std::sqrt(w[0] * w[0] + w[1] * w[1]);
  coords::Coordinate c;
  c.representation = coords::Representation::Cartesian;
  c.t = time::Epoch::tdb(t0);
  c.origin = coords::Origin::SolarSystemBarycenter;
  c.frame = coords::Frame::ICRF;
  for (int i = 0; i < 3; ++i) {
    c.elements[i] = e[i] + distance_au * u[i] + miss_au * w[i] / nw;
    c.elements[3 + i] = e[3 + i] - speed_au_day * u[i];
  }
  return c;
}

inline coords::Coordinate earth_approach(double distance_au, double speed_au_day, double miss_au,
                                         const std::array<double, 3>& direction, double t0 = kT0) {
  return body_approach(399, distance_au, speed_au_day, miss_au, direction, t0);
}

inline orbits::Orbits table(std::vector<std::string> ids, std::vector<coords::Coordinate> coordinates) {
  auto o = orbits::Orbits::new_(std::move(ids), std::move(coordinates));
  EXPECT_TRUE(o.has_value());
  return std::move(*o);
}

inline std::vector<time::Epoch> tdb_epochs(std::initializer_list<double> mjd) {
  std::vector<time::Epoch> out;
  for (double t : mjd) out.push_back(time::Epoch::tdb(t));
  return out;
}

// Every number and text of a result, as bytes.
class Dump {
 public:
  void put(double x) { bytes_.append(reinterpret_cast<const char*>(&x), sizeof x); }
  void put(std::uint64_t x) { bytes_.append(reinterpret_cast<const char*>(&x), sizeof x); }
  void put(const std::string& s) {
    put(static_cast<std::uint64_t>(s.size()));
    bytes_ += s;
  }
  template <std::size_t N>
  void put(const std::array<double, N>& a) {
    for (double x : a) put(x);
  }
  template <class T>
  void put(const std::optional<T>& o) {
    put(static_cast<std::uint64_t>(o.has_value()));
    if (o) put(*o);
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

inline std::string serialise(const PropagationResult& r) {
  Dump d;
  const auto& s = r.states;
  d.put(static_cast<std::uint64_t>(s.size()));
  for (std::size_t i = 0; i < s.size(); ++i) {
    d.put(s.orbit_ids[i]);
    d.put(s.coordinates[i].epoch.mjd_tdb());
    d.put(s.coordinates[i].elements);
    d.put(static_cast<std::uint64_t>(s.coordinates[i].origin.try_naif_id().value_or(-1)));
    d.put(s.covariances[i]);
    d.put(static_cast<std::uint64_t>(s.extended_covariances[i].has_value()));
    if (s.extended_covariances[i]) {
      d.put(s.extended_covariances[i]->cross);
      d.put(s.extended_covariances[i]->params);
    }
    d.put(static_cast<std::uint64_t>(s.wide_cross_covariances[i] != nullptr));
  }
  for (auto n : r.rows_per_orbit) d.put(static_cast<std::uint64_t>(n));
  for (const auto& c : r.sensitivity) {
    d.put(c.initial_covariance);
    for (double e : c.epochs) d.put(e);
    for (const auto& m : c.stms) d.put(m);
    for (const auto& w : c.stms_wide) {
      d.put(static_cast<std::uint64_t>(w.has_value()));
      if (w) d.put(w->matrix);
    }
  }
  for (const auto& rec : r.records) {
    d.put(record_event_text(rec).value_or("?"));
    d.put(record_epoch_tdb(rec));
  }
  for (const auto& e : r.encounter_series) {
    d.put(e.orbit_id);
    for (const auto& st : e.states.coordinates) {
      d.put(st.epoch.mjd_tdb());
      d.put(st.elements);
    }
  }
  d.put(static_cast<std::uint64_t>(r.warnings.size()));
  return d.bytes();
}

}  // namespace korvanis::propagation::testing
