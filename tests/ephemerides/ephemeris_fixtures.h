// What the ephemeris tests share: the sample force model and data (DE405),
// a main-belt and a near-Earth orbit (the batch propagation tests' own),
// observer requests from the sample observatory list, and a byte dump of a
// whole ephemeris result.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "coords/observer.h"
#include "ephemerides/batch.h"
#include "ephemerides/request.h"
#include "ephemerides/result.h"
#include "propagation/batch/batch_fixtures.h"
#include "support/sample_systems.h"

namespace korvanis::ephemerides::testing {

using propagation::testing::Dump;
using propagation::testing::kT0;
using propagation::testing::main_belt;
using propagation::testing::near_earth;
using propagation::testing::table;

// Builds the inputs of an ephemeris run and flattens its output for exact comparison. A test takes
// a config, makes requests from site codes or explicit states, and hands both with an orbit table
// to the run helper, which picks the force model system from that same config. The result can then
// be serialised row by row, followed by its sensitivity chains and warnings, so that two runs are
// compared with one string equality that shows a change in a single bit of a dumped number.
inline const forces::DynamicalSystem& system(forces::ForceModelTier tier = forces::ForceModelTier::Standard,
                                             coords::Frame frame = coords::Frame::ICRF) {
  return forces::testing::sample_system(tier, frame);
}

inline const kernels::EphemerisData& data() { return *forces::testing::sample_context().ephemeris(); }

// The request of a registry site ("568", "807", the geocentre "500", ...) at `epoch`.
inline ObserverRequest request(std::string_view code, time::Epoch epoch, std::optional<std::int32_t> tag = {}) {
  // The lookup goes through the sample ephemeris, so the state, origin and frame of the request
  // are whatever the observatory table yields at this epoch.
  const auto s = coords::observatory_state_at(code, epoch, data());
  // A helper that returns a value cannot use the ASSERT macros, so a failed lookup ends the test
  // by an exception carrying the code and the reason.
  if (!s) throw std::runtime_error("observer " + std::string(code) + ": " + s.error().to_string());
  return ObserverRequest::try_new(tag, epoch, s->origin, s->position, s->velocity, s->frame, s->code).value();
}

// A request at an explicit barycentric ICRF state.
inline ObserverRequest request_at(std::string_view code, time::Epoch epoch, const coords::Vector3& position,
                                  const coords::Vector3& velocity = {}) {
  // The state is taken as given and no site is looked up, so the code serves as a label here. A
  // refused request surfaces as the exception thrown by value().
  return ObserverRequest::try_new(std::nullopt, epoch, coords::Origin::SolarSystemBarycenter, position, velocity,
                                  coords::Frame::ICRF, coords::obs_code_from_text(code))
      .value();
}

inline EphemerisConfig config(propagation::UncertaintyMethod method = propagation::FirstOrder{}) {
  EphemerisConfig c;
  c.propagation.uncertainty_method = method;
  c.max_light_time_iterations = 10;
  c.light_time_tolerance_days = 1e-12;
  return c;
}

inline EphemerisResult run(const orbits::Orbits& o, const std::vector<ObserverRequest>& requests,
                           const EphemerisConfig& c) {
  // The system is fetched by the config's own force model and frame, so a test that changes either
  // in the config cannot end up with a mismatched system.
  auto r = generate_ephemerides_parallel(o, requests, system(c.propagation.force_model, c.propagation.frame), c);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  // The failure is already recorded by the EXPECT above; the empty result lets the caller go on,
  // so callers that index rows should check sizes first.
  if (!r) return {};
  return std::move(*r);
}

// Every number and text of row k of an ephemeris, as bytes.
inline std::string serialise_row(const EphemerisRows& rows, std::size_t k) {
  Dump d;
  d.put(rows.orbit_ids[k]);
  d.put(rows.object_ids[k]);
  d.put(rows.sky_states[k].epoch.mjd);
  d.put(rows.sky_states[k].elements);
  d.put(rows.sky_covariances[k]);
  // The presence flag goes in ahead of the optional value, so a row without an observer cannot
  // give the same bytes as one with it.
  d.put(static_cast<std::uint64_t>(rows.observers[k].has_value()));
  if (rows.observers[k]) d.put(rows.observers[k]->code_text());
  for (const auto* column :
       {&rows.light_times, &rows.phase_angles, &rows.elongations, &rows.heliocentric_distances,
        &rows.observer_distances, &rows.magnitudes, &rows.magnitude_sigmas, &rows.zenith_angles, &rows.azimuths,
        &rows.hour_angles, &rows.lunar_elongations, &rows.position_angles, &rows.sky_rates}) {
    d.put((*column)[k]);
  }
  d.put(static_cast<std::uint64_t>(rows.light_time_states[k].has_value()));
  if (rows.light_time_states[k]) {
    d.put(rows.light_time_states[k]->epoch.mjd);
    d.put(rows.light_time_states[k]->elements);
  }
  d.put(rows.state_covariances[k]);
  return d.bytes();
}

inline std::string serialise_chain(const ObservableSensitivityChain& c) {
  Dump d;
  d.put(c.orbit_id);
  d.put(c.obs_code);
  // The epochs set the count, and the Jacobian, wide and Hessian columns are read at the same
  // index, so each must be at least as long as the epochs.
  for (std::size_t i = 0; i < c.epochs.size(); ++i) {
    d.put(c.epochs[i]);
    d.put(c.jacobians[i]);
    d.put(static_cast<std::uint64_t>(c.jacobians_wide[i].has_value()));
    if (c.jacobians_wide[i]) d.put((*c.jacobians_wide[i])->matrix);
    d.put(static_cast<std::uint64_t>(c.hessians[i].has_value()));
    if (c.hessians[i]) d.put(**c.hessians[i]);
  }
  return d.bytes();
}

// Every number and text of an ephemeris result, as bytes.
inline std::string serialise(const EphemerisResult& r) {
  // The row count leads, so results of different sizes already differ in their first characters in
  // most cases, before any row is compared.
  std::string bytes = std::to_string(r.size());
  for (std::size_t k = 0; k < r.size(); ++k) bytes += serialise_row(r.rows, k);
  for (const ObservableSensitivityChain& c : r.chains) bytes += serialise_chain(c);
  for (const EphemerisWarning& w : r.warnings) bytes += w.to_string();
  return bytes;
}

}  // namespace korvanis::ephemerides::testing
