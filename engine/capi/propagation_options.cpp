#include "capi/propagation_options.h"

#include <cmath>
#include <cstdint>
#include <optional>

#include "capi/counts.h"
#include "capi/record_defaults.h"
#include "coords/frame.h"
#include "coords/origin.h"
#include "data/context_error.h"
#include "parallel/pool.h"
#include "propagation/layout.h"
#include "text/format.h"

namespace korvanis::capi {

namespace {

using propagation::PropagationConfig;

std::optional<double> finite_or_none(double value) {
  return std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
}

// A step in days: finite and non-zero values are set.
std::optional<double> set_step(double value) {
  return std::isfinite(value) && value != 0.0 ? std::optional<double>(value) : std::nullopt;
}

// The NAIF ids of a list. A count of 0 is an empty list (the pointer is not
// read); a count with a NULL pointer, or one whose array could not exist, is
// refused before anything is read or allocated.
std::expected<std::vector<coords::Origin>, std::string> origins_from_c(const std::int32_t* ids, std::size_t count,
                                                                        std::string_view what,
                                                                        std::string_view field) {
  if (auto refused = array_refusal(field, ids, count)) return std::unexpected(std::move(*refused));
  std::vector<coords::Origin> out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::optional<coords::Origin> origin = coords::origin_from_naif(ids[i]);
    if (!origin) return std::unexpected(text::fill("unknown NAIF id in {}: {}", what, text::integer(ids[i])));
    out.push_back(*origin);
  }
  return out;
}

}  // namespace

std::expected<propagation::UncertaintyMethod, std::string> uncertainty_method_from_c(const CUncertaintyMethod& m) {
  switch (m.tag) {
    case KORVANIS_UNCERTAINTY_FIRST_ORDER:
      return propagation::FirstOrder{};
    case KORVANIS_UNCERTAINTY_SECOND_ORDER:
      return propagation::SecondOrder{};
    case KORVANIS_UNCERTAINTY_SIGMA_POINT:
      return propagation::SigmaPoint{m.n_sigma, m.samples_per_plane};
    case KORVANIS_UNCERTAINTY_MONTE_CARLO:
      // The rows carry the samples' covariance, which takes two samples; every
      // sample's drawn vector is held until the run ends.
      if (m.n_samples < 2) {
        return std::unexpected(text::fill(
            "MONTE_CARLO n_samples is {}: a sample covariance needs at least 2 samples", text::integer(m.n_samples)));
      }
      if (!fits_in_memory(m.n_samples, sizeof(propagation::WideVector))) {
        return std::unexpected(
            text::fill("MONTE_CARLO n_samples {} does not fit in memory", text::integer(m.n_samples)));
      }
      return propagation::MonteCarlo{m.n_samples, m.has_seed != 0 ? std::optional<std::uint64_t>(m.seed)
                                                                  : std::nullopt};
    case KORVANIS_UNCERTAINTY_AUTO:
      return propagation::Auto{m.threshold_first, m.threshold_mixture, m.threshold_ip_skip, m.gmm_max_depth,
                               m.gmm_components_per_split, 1.0, 8};
    case KORVANIS_UNCERTAINTY_GAUSSIAN_MIXTURE:
      return propagation::GaussianMixture{m.threshold_mixture, m.gmm_max_depth, m.gmm_components_per_split};
    default:
      return std::unexpected(text::fill("unknown uncertainty method tag: {}", text::integer(m.tag)));
  }
}

std::expected<forces::ForceModelTier, std::string> force_model_tier_from_c(std::uint32_t code) {
  if (code == static_cast<std::uint32_t>(forces::ForceModelTier::Full)) {
    return std::unexpected(std::string(
        "ForceModelTier::Full is reserved for a future release pending its catalog-scale validation campaign — "
        "pass 2 for Standard tier"));
  }
  if (code > static_cast<std::uint32_t>(forces::ForceModelTier::Full)) {
    return std::unexpected(text::fill("unknown force model tier: {}", text::integer(code)));
  }
  return static_cast<forces::ForceModelTier>(code);
}

std::expected<PropagationRequest, std::string> propagation_options_from_c(const CPropagationOptions& o) {
  PropagationRequest request;
  PropagationConfig& c = request.config;

  auto tier = force_model_tier_from_c(o.force_model);
  if (!tier) return std::unexpected(std::move(tier.error()));
  c.force_model = *tier;

  auto excluded = origins_from_c(o.excluded_perturbers_naif, o.n_excluded_perturbers, "excluded_perturbers",
                                 "excluded_perturbers_naif");
  if (!excluded) return std::unexpected(std::move(excluded.error()));
  c.excluded_perturbers = std::move(*excluded);

  auto method = uncertainty_method_from_c(o.uncertainty_method);
  if (!method) return std::unexpected(std::move(method.error()));
  c.uncertainty_method = *method;

  if (o.frame > coords::frame_code(coords::Frame::Galactic)) {
    return std::unexpected(data::fmt_context_error(
        data::ContextError::invalid_argument(text::fill("unknown frame code: {}", text::integer(o.frame)))));
  }
  c.frame = *coords::frame_from_code(o.frame);

  auto filter = origins_from_c(o.events.body_filter_naif, o.events.n_body_filter, "body_filter",
                               "events.body_filter_naif");
  if (!filter) return std::unexpected(std::move(filter.error()));
  if (o.events.n_body_filter != 0) c.events.body_filter = std::move(*filter);

  if (o.ephemeris_overlap_policy > 1) {
    return std::unexpected(
        text::fill("unknown ephemeris_overlap_policy: {} (expected {} = SUBSTITUTE_SPK or {} = EXCLUDE_AND_INTEGRATE)",
                   text::integer(o.ephemeris_overlap_policy), "0", "1"));
  }
  c.ephemeris_overlap_policy = static_cast<propagation::EphemerisOverlapPolicy>(o.ephemeris_overlap_policy);

  // A set step must be one the driver can take: a negative first step never
  // advances, and a floor above the largest step cannot hold. Zero leaves a
  // step unset, as in every other field, so that a zeroed record stays valid.
  c.dt_initial = set_step(o.advanced.dt_initial);
  if (c.dt_initial && *c.dt_initial < 0.0) {
    return std::unexpected(text::fill("initial step {} days is not positive", text::plain(*c.dt_initial)));
  }
  c.dt_min = set_step(o.advanced.dt_min);
  if (c.dt_min && *c.dt_min < 0.0) {
    return std::unexpected(text::fill("minimum step {} days is not positive", text::plain(*c.dt_min)));
  }
  if (c.dt_min && *c.dt_min > kLargestStepDays) {
    return std::unexpected(
        text::fill("minimum step {} days is above the largest step of 100 days", text::plain(*c.dt_min)));
  }
  // Zero, negative and NaN take the default; a tolerance above the largest
  // usable one is refused rather than quietly trading the orbit for speed.
  c.epsilon = positive_or(o.advanced.epsilon, 1e-9);
  if (!(c.epsilon <= kLargestTolerance)) {
    return std::unexpected(text::fill("tolerance {} is not usable: it must lie in (0, 0.001]", text::plain(c.epsilon)));
  }

  c.compute_stm = o.compute_stm != 0;
  c.events.close_approaches = o.events.close_approaches != 0;
  c.events.impacts = o.events.impacts != 0;
  c.events.atmospheric = o.events.atmospheric != 0;
  c.events.possible_impacts = o.events.possible_impacts != 0;
  c.events.shadow_events = o.events.shadow_events != 0;
  c.events.dense_output = o.events.dense_output != 0;
  c.events.dense_output_cadence_days = positive_or(o.events.dense_output_cadence_days, 1.0 / 288.0);

  c.diagnostics.sensitivity = o.diagnostics.sensitivity != 0;
  c.diagnostics.nonlinearity = o.diagnostics.nonlinearity != 0;
  c.diagnostics.lyapunov = o.diagnostics.lyapunov != 0;
  c.diagnostics.keyholes = o.diagnostics.keyholes != 0;
  c.diagnostics.bifurcations = o.diagnostics.bifurcations != 0;
  c.diagnostics.sample_stride = o.diagnostics.sample_stride == 0 ? 1 : o.diagnostics.sample_stride;
  c.diagnostics.sensitivity_threshold = finite_or_none(o.diagnostics.sensitivity_threshold);
  c.diagnostics.lyapunov_threshold = finite_or_none(o.diagnostics.lyapunov_threshold);
  c.diagnostics.nonlinearity_threshold = finite_or_none(o.diagnostics.nonlinearity_threshold);

  // More workers than the process may run on only add switching; results are
  // the same for every count.
  const std::uint64_t usable = parallel::usable_threads();
  c.num_threads = o.num_threads < usable ? o.num_threads : usable;

  c.integrator = o.advanced.integrator == 1 ? integrators::IntegratorKind::Dop853 : integrators::IntegratorKind::Gr15;
  c.encounter_timescale_divisor = positive_or(o.advanced.encounter_timescale_divisor, 1000.0);
  c.max_steps = o.advanced.max_steps == 0 ? 10000000 : o.advanced.max_steps;
  c.max_dense_steps = o.advanced.max_dense_steps == 0 ? 100000 : o.advanced.max_dense_steps;
  c.cache_integrator_steps = o.advanced.cache_integrator_steps != 0;
  c.origin_switching = o.advanced.origin_switching.enabled != 2;
  c.origin_switch_hysteresis = positive_or(o.advanced.origin_switching.hysteresis, 0.2);
  // Every C entry point compares the initial states with the perturbers.
  c.check_ephemeris_overlap = true;
  return request;
}

std::expected<std::vector<double>, std::string> output_epochs_from_c(const double* epochs, std::size_t count) {
  std::vector<double> out(epochs, epochs + count);
  for (std::size_t i = 0; i < count; ++i) {
    if (!std::isfinite(out[i])) {
      return std::unexpected(text::fill("output epoch {} is not finite: {}", text::integer(i), text::plain(out[i])));
    }
  }
  return out;
}

}  // namespace korvanis::capi
