// The description of one propagation request apart from its orbits and
// epochs: the force model and frame it expects, the uncertainty method, the
// events and diagnostics to produce, the integrator's tuning, threads, and
// what a run does when it starts inside a perturber. A plain value: copying
// copies every list.
//
// Defaults are those the C interface fills for a caller that names nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "coords/frame.h"
#include "coords/origin.h"
#include "forces/system.h"
#include "integrators/integration.h"
#include "propagation/stop.h"

namespace korvanis::propagation {

// How uncertainty travels; the index is the engine's tag (the C and Python
// interfaces number the methods their own way).
struct FirstOrder {
  bool operator==(const FirstOrder&) const = default;
};
struct SecondOrder {
  bool operator==(const SecondOrder&) const = default;
};
struct GaussianMixture {
  double threshold = 0.0;
  std::uint64_t max_depth = 0;
  std::uint64_t components_per_split = 0;
  bool operator==(const GaussianMixture&) const = default;
};
struct SigmaPoint {
  double n_sigma = 0.0;
  std::uint64_t samples_per_plane = 0;
  bool operator==(const SigmaPoint&) const = default;
};
struct MonteCarlo {
  std::uint64_t n_samples = 0;
  std::optional<std::uint64_t> seed;
  bool operator==(const MonteCarlo&) const = default;
};
struct ThirdOrder {
  bool operator==(const ThirdOrder&) const = default;
};
struct Auto {
  double threshold_first = 0.0;
  double threshold_mixture = 0.0;
  double threshold_ip_skip = 0.0;
  std::uint64_t gmm_max_depth = 0;
  std::uint64_t gmm_components_per_split = 0;
  double sigma_point_n_sigma = 0.0;
  std::uint64_t sigma_point_samples_per_plane = 0;
  bool operator==(const Auto&) const = default;
};
using UncertaintyMethod = std::variant<FirstOrder, SecondOrder, GaussianMixture, SigmaPoint, MonteCarlo, ThirdOrder, Auto>;

// "FirstOrder", "MonteCarlo { n_samples: 100, seed: Some(7) }", ...
std::string debug_text(const UncertaintyMethod& method);

// Sampling methods carry no derivatives; FirstOrder carries first ones; the
// others second ones or more.
bool draws_samples(const UncertaintyMethod& method) noexcept;

struct DiagnosticsConfig {
  bool sensitivity = false;
  bool nonlinearity = false;
  bool lyapunov = false;
  bool keyholes = false;
  bool bifurcations = false;
  std::uint64_t sample_stride = 1;
  std::optional<double> sensitivity_threshold;
  std::optional<double> lyapunov_threshold;
  std::optional<double> nonlinearity_threshold;
  bool operator==(const DiagnosticsConfig&) const = default;
};

struct SampleRetention {
  std::uint64_t max_samples = 1;
  std::uint64_t epoch_stride = 1;
  bool operator==(const SampleRetention&) const = default;
};

struct EventsConfig {
  bool close_approaches = false;
  bool impacts = false;
  bool atmospheric = false;
  bool possible_impacts = false;
  bool shadow_events = false;
  bool dense_output = false;
  bool encounter_series_barycentric = false;
  double dense_output_cadence_days = 1.0 / 288.0;
  std::optional<std::vector<coords::Origin>> body_filter;  // none: every body
  bool operator==(const EventsConfig&) const = default;
};

// Whether any kind of event is asked for, so that the integrator looks for events.
bool events_requested(const EventsConfig& e);

// Read only by the event enrichment after a run.
struct EnrichmentSettings {
  std::optional<double> distance_threshold_radii;
  std::optional<std::vector<coords::Origin>> enrichment_bodies;
  bool enrich_periapsis = true;
  bool enrich_atmospheric_entry = true;
  bool enrich_impact = true;
  bool link_possible_impacts = true;
  bool enrichment_enabled = true;
  bool operator==(const EnrichmentSettings&) const = default;
};

enum class EphemerisOverlapPolicy : std::uint8_t { SubstituteSpk = 0, ExcludeAndIntegrate = 1 };

struct PropagationConfig {
  EnrichmentSettings enrichment;
  EventsConfig events;
  DiagnosticsConfig diagnostics;
  integrators::IntegratorKind integrator = integrators::IntegratorKind::Gr15;
  double epsilon = 1e-9;
  std::optional<double> dt_initial;  // days
  std::optional<double> dt_min;      // days
  std::uint64_t max_steps = 10000000;
  std::uint64_t max_dense_steps = 100000;
  bool cache_integrator_steps = false;
  bool compute_stm = true;
  double encounter_timescale_divisor = 1000.0;
  // Integration re-centred on a body while its pull dominates (hysteresis η).
  bool origin_switching = true;
  double origin_switch_hysteresis = 0.2;
  std::optional<SampleRetention> sample_retention;
  UncertaintyMethod uncertainty_method = FirstOrder{};
  std::vector<coords::Origin> excluded_perturbers;
  std::optional<StopCondition> stop_condition;
  std::uint64_t num_threads = 0;  // 0: the process-wide pool
  // Compare each initial state with the perturbers first: on top of one it is
  // that body (the overlap policy), below a body's surface it is refused (the
  // C interface always asks).
  bool check_ephemeris_overlap = false;
  EphemerisOverlapPolicy ephemeris_overlap_policy = EphemerisOverlapPolicy::SubstituteSpk;
  forces::ForceModelTier force_model = forces::ForceModelTier::Standard;
  coords::Frame frame = coords::Frame::ICRF;

  bool operator==(const PropagationConfig&) const = default;
};

// The integrator settings of a configuration.
integrators::IntegratorConfig integrator_config(const PropagationConfig& config);

}  // namespace korvanis::propagation
