// The one record that configures an orbit determination: force model,
// observation weighting and debiasing, initial orbit determination, the fit and
// its escalation rules, acceptability thresholds and the form of the delivered
// orbit. A default-constructed `ODConfig` holds every default; interfaces that
// leave a knob unset keep it.
//
// Copies are deep except for the shared force model, weighting block,
// debiasing table and photometry settings, which copies share (the last holder
// frees them). Every per-object or per-stage change is made on a copy.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "coords/element_sets.h"
#include "coords/frame.h"
#include "coords/origin.h"
#include "fit/fitted_orbit.h"
#include "fit/linearisation.h"
#include "fit/nuisance.h"
#include "fit/param_layout.h"
#include "fit/rejection.h"
#include "forces/system.h"
#include "forces/system_key.h"
#include "iod/config.h"
#include "kernels/ephemeris_data.h"
#include "observations/records.h"

namespace korvanis::observations {
// Owned by debiasing and photometry; held here by reference only.
struct DebiasTable;
struct PhotometrySettings;
}  // namespace korvanis::observations

namespace korvanis::od {

// The outlier-rejection scheme of the fit passes.
struct RejectionKind {
  enum class Scheme : std::uint8_t { Adaptive = 0, Cmc2003 = 1 };
  Scheme scheme = Scheme::Adaptive;
  fit::AdaptiveGate adaptive{};  // chi2_base 9.21, lambda 1.0, max_threshold 100.0
  double chi2_rej = 8.0;         // CMC2003
  double chi2_rec = 7.0;         // CMC2003, below chi2_rej

  bool operator==(const RejectionKind&) const = default;
};

// Weight continuation of radar fits: the radar weights start scaled by s0 and
// shrink by `factor` per stage.
struct RadarAnnealingPolicy {
  double s0 = 10000.0;
  double factor = 0.1;
  bool operator==(const RadarAnnealingPolicy&) const = default;
};

// When trial steps are served from the linear observable cache.
using LinearCachePolicy = fit::LinearCachePolicy;

// When an Auto fit escalates beyond the state.
struct AutoEscalation {
  double reduced_chi2 = 10.0;
  double at_ct_ratio = 3.0;
  double min_arc_days = 30.0;
  std::uint64_t min_n_obs = 50;
  bool operator==(const AutoEscalation&) const = default;
};

// Thresholds of the acceptability report of every fit.
struct Acceptability {
  double reduced_chi2 = 3.0;
  double rms_arcsec = 1.0;
  double at_ct_ratio = 3.0;
  double min_arc_days = 7.0;
  double fractional_sigma_a = 0.1;
  double selection_fraction = 0.5;
  double selected_arc_fraction = 0.8;
  double trailing_gap_days = 30.0;
  bool operator==(const Acceptability&) const = default;
};

// When the final, structural escalation runs.
struct StructuralEscalation {
  double min_fraction = 0.05;
  std::uint64_t min_count = 20;
  bool enabled = true;
  bool operator==(const StructuralEscalation&) const = default;
};

struct ODConfig {
  // Force model and propagation. These two lead, in this order: callers that
  // only choose a tier build the record as {tier, system}.
  forces::ForceModelTier force_model = forces::ForceModelTier::Standard;
  // The shared force model every solve integrates with; none until resolved
  // against a context (or when the build failed there).
  std::shared_ptr<const forces::BuiltSystemCore> shared_force_model{};
  bool auto_force_model = false;
  std::vector<coords::Origin> excluded_perturbers{};
  std::optional<std::vector<coords::Origin>> body_filter{};
  double epsilon = 1e-9;
  std::uint64_t max_light_time_iterations = 3;
  double propagation_option_value = 0.2;
  bool propagation_option_enabled = false;  // cleared by the core for arcs under 7 days
  std::uint64_t num_threads = 0;            // 0: the process-wide pool

  // Observations. Weighting is on by default; a null block means the default
  // one (`observations::default_weighting`: VFCC2017 and one nightly layer with
  // a 0.5-day gap). Off means the neutral block (no layers, 1 arcsec);
  // `weighting_of` resolves the three cases.
  bool weighting_enabled = true;
  std::shared_ptr<const observations::WeightingConfig> weighting{};
  std::shared_ptr<const observations::DebiasTable> debias_table{};  // none: no debiasing

  // Initial orbit determination, the co-orbital test included; `iod_config`
  // turns it into the settings of one IOD call.
  iod::IodSettings iod{};

  // Fit.
  fit::SolveForParams solve_for = fit::SolveForParams::automatic();
  std::uint64_t max_iterations = 100;
  double convergence_tol = 1e-5;
  double tau = 0.001;
  double gtol = 1e-8;
  double ftol = 1.49e-8;
  double outward_chi2_entrance_gate = 25.0;  // may be infinite
  double outward_post_fit_chi2_growth = 1.5;
  RejectionKind rejection{};
  std::uint64_t max_passes = 4;
  std::vector<fit::StationBiasConfig> fit_station_biases{};  // one nuisance model each
  bool allow_arc_truncation = true;
  bool allow_unbracketed_maneuvers = false;
  bool use_span_grouping = false;  // retired: on makes the solve fail
  RadarAnnealingPolicy radar_annealing{};
  bool radar_annealing_enabled = true;
  std::shared_ptr<const observations::PhotometrySettings> photometry{};  // none: no photometric pass
  LinearCachePolicy linear_cache_policy{};

  // Escalation and acceptability.
  AutoEscalation auto_escalation{};
  // Set by the determination on its state-only fits over long arcs: each
  // such fit also carries the score test of a Marsden acceleration.
  bool score_non_grav = false;
  Acceptability acceptability{};
  StructuralEscalation structural_escalation{};

  // Delivered orbit.
  std::optional<coords::Origin> origin{};  // none: chosen automatically
  fit::OutputEpoch output_epoch{};
  coords::Representation output_representation = coords::Representation::Cartesian;

  // A copy for a stage to change; the shared references are shared.
  ODConfig clone() const { return *this; }
};

// Fits integrate in EclipticJ2000 with the default encounter divisor, whatever
// the tier.
inline forces::SystemKey od_system_key(const ODConfig& config) {
  return forces::SystemKey{config.force_model, coords::Frame::EclipticJ2000, 1000.0};
}

// The weighting block of every IOD call and fit of the determination: the
// neutral block when weighting is off, else the configured block or, when
// there is none, the default one. The reference lives as long as `config`.
const observations::WeightingConfig& weighting_of(const ODConfig& config);

// The settings of the determination's IOD: its IOD block, the requested
// origin, and the weighting (absent, the neutral one, when weighting is off).
iod::IodConfig iod_config(const ODConfig& config);

// The propagation settings of the determination's evaluations.
struct ODPropagationSettings {
  forces::ForceModelTier force_model = forces::ForceModelTier::Standard;
  std::vector<coords::Origin> excluded_perturbers;
  std::optional<std::vector<coords::Origin>> body_filter;
  double epsilon = 1e-9;
  double option_value = 0.2;
  bool option_enabled = false;
  std::uint64_t max_light_time_iterations = 8;  // at least 8
  double encounter_timescale_divisor = 1000.0;
  double light_time_tolerance_days = 1e-13;
  coords::Frame frame = coords::Frame::EclipticJ2000;
};
ODPropagationSettings propagation_settings(const ODConfig& config);

// Whether `core` was built over the very same SPK set, GM table and
// Earth-orientation set as `data`, shares its generation counter, and has the
// same tier, frame and divisor (compared as equal floats); its generation is
// not looked at.
bool built_system_same_source(const forces::BuiltSystemCore& core, const kernels::EphemerisData& data,
                              forces::ForceModelTier tier, coords::Frame frame, double divisor);

// `handle` when it was built over the very same SPK set, GM table and
// Earth-orientation set of `data` at its current generation, with the same
// tier, frame and divisor (compared as equal floats); else none.
std::shared_ptr<const forces::BuiltSystemCore> built_system_matches(
    const std::shared_ptr<const forces::BuiltSystemCore>& handle, const kernels::EphemerisData& data,
    forces::ForceModelTier tier, coords::Frame frame, double divisor);

}  // namespace korvanis::od
