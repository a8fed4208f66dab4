// Observation-plan evaluation for C hosts: one orbit with its covariance and a
// list of planned optical and radar measurements go through the planner
// (od/plan.h); its rows are copied into a library-owned CPlanResult that
// korvanis_plan_result_free releases.
//
// Every refusal of a record or setting is an invalid argument (-1), named by
// field; the planner's own failures are -3 "planning failed: {}", except the
// inputs it refuses as unusable, which stay invalid arguments with its text.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capi/c_text.h"
#include "capi/context_handle.h"
#include "capi/counts.h"
#include "capi/error_state.h"
#include "capi/guard.h"
#include "capi/orbit_conversion.h"
#include "capi/propagation_options.h"
#include "coords/observer.h"
#include "korvanis.h"
#include "math/constants.h"
#include "od/plan.h"
#include "text/format.h"

namespace korvanis::capi {

namespace {

// The radar stations a planned record names by number (its `transmit` and
// `receive`). Gains are linear factors of the antennas' published 74, 76 and
// 73 dBi; powers, system temperatures and frequencies are the facilities'
// nominal X-band (Goldstone DSS-14, Green Bank as receiver only) and S-band
// (Arecibo) values; the minimum elevation is each dish's pointing limit. The
// link budget reads power, gain, temperature and frequency only. Arecibo's
// dish collapsed in 2020; it stays schedulable so that archival geometries can
// still be planned against.
struct RadarPreset {
  std::string_view name;
  std::string_view obs_code;
  double transmit_power_w;
  double gain;
  double system_temperature_k;
  double frequency_hz;
  double min_elevation_deg;
};

constexpr std::array<RadarPreset, 3> kRadarPresets{{
    {"Goldstone", "253", 450000.0, 25118864.315095823, 15.0, 8.56e9, 20.0},
    {"GreenBank", "256", 0.0, 39810717.05534969, 18.0, 8.56e9, 5.0},
    {"Arecibo", "251", 900000.0, 19952623.149688788, 25.0, 2.38e9, 70.0},
}};

od::RadarStation preset_station(const RadarPreset& preset) {
  od::RadarStation s;
  s.site = coords::Observer::by_code(std::string(preset.obs_code));
  s.transmit_power_w = preset.transmit_power_w;
  s.gain = preset.gain;
  s.system_temperature_k = preset.system_temperature_k;
  s.frequency_hz = preset.frequency_hz;
  return s;
}

// The fixed observability filters of optical measurements planned through C.
constexpr double kPlanLimitingMagnitude = 26.0;
constexpr double kPlanMinElongationDeg = 60.0;

std::optional<double> unless_nan(double value) {
  return std::isnan(value) ? std::nullopt : std::optional<double>(value);
}

std::string planned_prefix(std::size_t i) { return text::fill("planned observation {}: ", text::integer(i)); }

// A value the planner would order, weigh or place by: NaN or infinite cannot be
// either, and a sigma of zero or below, or one so small that 1/σ² overflows,
// is no weight at all.
std::optional<std::string> planned_value_problem(std::size_t i, std::string_view field, double value,
                                                 bool positive) {
  if (!std::isfinite(value)) {
    return planned_prefix(i) +
           text::fill(positive ? "{} must be finite and > 0, got {}" : "{} must be finite, got {}", field,
                      text::plain(value));
  }
  if (positive && !(value > 0.0)) {
    return planned_prefix(i) + text::fill("{} must be finite and > 0, got {}", field, text::plain(value));
  }
  if (positive && !od::plan_sigma_weighs(value)) {
    return planned_prefix(i) +
           text::fill("{} = {} is too small: its weight 1/sigma² overflows", field, text::debug(value));
  }
  return std::nullopt;
}

std::expected<od::PlannedObservation, std::string> planned_from_c(const CPlannedObservation& c, std::size_t i) {
  if (c.kind > 1) {
    return std::unexpected(
        text::fill("unknown planned-observation kind {} (0=optical, 1=radar)", text::integer(c.kind)));
  }
  if (auto problem = planned_value_problem(i, "epoch_mjd_tdb", c.epoch_mjd_tdb, false)) {
    return std::unexpected(std::move(*problem));
  }
  const time::Epoch epoch = time::Epoch::tdb(c.epoch_mjd_tdb);
  if (c.kind == 0) {
    auto code = utf8_argument(c.obs_code, "optical station code");
    if (!code) return std::unexpected(std::move(code.error()));
    for (const auto& [field, value] : {std::pair<std::string_view, double>{"sigma_ra_arcsec", c.sigma_ra_arcsec},
                                       {"sigma_dec_arcsec", c.sigma_dec_arcsec}}) {
      if (auto problem = planned_value_problem(i, field, value, true)) return std::unexpected(std::move(*problem));
    }
    return od::PlannedObservation{
        epoch, od::OpticalAtCode{std::string(*code)},
        od::OpticalPlanOptions{c.sigma_ra_arcsec, c.sigma_dec_arcsec, kPlanLimitingMagnitude, kPlanMinElongationDeg}};
  }

  for (const auto& [role, preset] : {std::pair<std::string_view, std::uint8_t>{"transmit", c.transmit},
                                     {"receive", c.receive}}) {
    if (preset >= kRadarPresets.size()) {
      return std::unexpected(text::fill("unknown radar {} station preset {} (0=Goldstone, 1=GreenBank, 2=Arecibo)",
                                        role, text::integer(preset)));
    }
  }
  if (c.mode > od::kRadarModeBoth) {
    return std::unexpected(text::fill("unknown radar mode {} (0=Delay, 1=Doppler, 2=Both)", text::integer(c.mode)));
  }
  od::RadarMeasurementSpec spec;
  spec.transmitter = preset_station(kRadarPresets[c.transmit]);
  spec.receiver = preset_station(kRadarPresets[c.receive]);
  spec.mode = c.mode;
  spec.bandwidth_hz = c.bandwidth_hz;
  spec.freq_resolution_hz = c.freq_resolution_hz;
  if (!std::isnan(c.snr)) {
    spec.snr = c.snr;
  } else {
    spec.diameter_km = unless_nan(c.target_diameter_km);
    spec.h_mag = unless_nan(c.target_h_mag);
    spec.visual_albedo = unless_nan(c.target_visual_albedo);
    spec.radar_albedo = unless_nan(c.target_radar_albedo);
    spec.spin_period_hours = unless_nan(c.target_spin_period_hours);
    spec.integration_s = c.integration_s;
  }
  return od::PlannedObservation{epoch, std::move(spec), std::nullopt};
}

std::expected<od::PlanningConfig, std::string> planning_config_from_c(const CPlanConfig& c) {
  od::PlanningConfig config;
  auto tier = force_model_tier_from_c(c.force_model);
  if (!tier) return std::unexpected(std::move(tier.error()));
  config.force_model = *tier;
  // Refused here, naming the field, rather than by the planner's own check.
  if (!(std::isfinite(c.epsilon) && c.epsilon > 0.0)) {
    return std::unexpected(text::fill("epsilon must be finite and > 0, got {}", text::plain(c.epsilon)));
  }
  config.epsilon = c.epsilon;
  if (auto refused = ArrayCheck().config(c).refusal()) return std::unexpected(std::move(*refused));
  for (std::size_t i = 0; i < c.n_observatories; ++i) {
    const CPlanObservatory& o = c.observatories[i];
    auto code = utf8_argument(o.obs_code, "observatory code");
    if (!code) return std::unexpected(std::move(code.error()));
    config.observatories.push_back(od::PlanObservatory{
        std::string(*code), o.sigma_ra_arcsec, o.sigma_dec_arcsec, o.max_apparent_mag, o.min_elongation_deg,
        o.min_elevation_deg, o.has_max_sun_altitude != 0 ? o.max_sun_altitude_deg : -18.0});
  }
  if (c.num_threads >= 0) config.num_threads = c.num_threads;
  return config;
}

// A library copy of a planner text; one holding a NUL byte goes out empty.
char* plan_text(std::string_view text) {
  char* copy = c_identifier(text);
  if (copy == nullptr) throw std::bad_alloc();
  return copy;
}

template <class T>
T* plan_array(std::size_t count) {
  if (count == 0) return nullptr;
  auto* array = static_cast<T*>(std::calloc(count, sizeof(T)));
  if (array == nullptr) throw std::bad_alloc();
  return array;
}

void summary_to_c(const od::CovarianceSummary& s, double& position, double& velocity, double& major, double& minor,
                  double& log_det) {
  position = s.position_sigma_km;
  velocity = s.velocity_sigma_m_s;
  major = s.semi_major_km;
  minor = s.semi_minor_km;
  log_det = s.log_det;
}

// Fills `c` (zeroed) from `row`; what it allocated stays in `c` for the
// caller's release when a later allocation fails.
void candidate_to_c(const od::PlanRow& row, CPlanCandidate& c) {
  c.epoch_mjd_tdb = row.epoch.mjd_tdb();
  c.obs_code = plan_text(row.obs_code);
  c.kind = row.radar ? 1 : 0;
  c.observable = row.observable ? 1 : 0;
  c.along_track_sigma_arcsec = row.along_track_sigma_arcsec;
  c.cross_track_sigma_arcsec = row.cross_track_sigma_arcsec;
  c.ra_sigma_arcsec = row.ra_sigma_arcsec;
  c.dec_sigma_arcsec = row.dec_sigma_arcsec;
  c.position_angle_deg = row.position_angle_deg;
  c.marginal_volume_reduction = row.marginal_volume_reduction;
  c.marginal_position_improvement = row.marginal_position_improvement;
  c.post_along_track_sigma_arcsec = row.post_along_track_sigma_arcsec;
  c.post_cross_track_sigma_arcsec = row.post_cross_track_sigma_arcsec;
  summary_to_c(row.cumulative, c.cumulative_position_sigma_km, c.cumulative_velocity_sigma_m_s,
               c.cumulative_semi_major_km, c.cumulative_semi_minor_km, c.cumulative_log_det);
  c.active_width = row.active_width;
  if (!row.radar) {
    c.radar_snr = math::kNaN;
    c.radar_range_km = math::kNaN;
    c.radar_mode = -1;
    return;
  }
  c.radar_snr = row.radar->snr;
  c.radar_range_km = row.radar->range_km;
  c.radar_mode = row.radar->mode;
  const std::vector<std::string>& notes = row.radar->provenance;
  c.radar_provenance = plan_array<char*>(notes.size());
  c.n_radar_provenance = notes.size();
  for (std::size_t k = 0; k < notes.size(); ++k) c.radar_provenance[k] = plan_text(notes[k]);
}

// One plan B-plane in the record of korvanis_compute_b_planes: a first-order
// mapping of one orbit's covariance, with no capture radius or probability.
void bplane_to_c(const events::BPlane& b, CBPlaneRecord& c) {
  c.method_tag = KORVANIS_UNCERTAINTY_FIRST_ORDER;
  c.orbit_index = 0;
  c.body = plan_text(b.body_name);
  c.epoch_mjd_tdb = b.epoch;
  c.b_dot_t_km = b.b_dot_t;
  c.b_dot_r_km = b.b_dot_r;
  c.b_mag_km = b.b_magnitude;
  c.v_inf_km_s = b.encounter_speed;
  c.effective_radius_km = math::kNaN;
  c.body_radius_km = b.radius_used;
  c.cov_tt_km2 = b.sigma_tt;
  c.cov_tr_km2 = b.sigma_tr;
  c.cov_rr_km2 = b.sigma_rr;
  c.semi_major_3sig_km = b.semi_major_3sigma.value_or(math::kNaN);
  c.semi_minor_3sig_km = b.semi_minor_3sigma.value_or(math::kNaN);
  c.ellipse_angle_rad = b.ellipse_angle.value_or(math::kNaN);
  c.ip_linear = math::kNaN;
}

std::int32_t fill_plan_result(const od::PlanResult& result, CPlanResult* out) {
  CPlanResult filled{};
  summary_to_c(result.prior, filled.prior_position_sigma_km, filled.prior_velocity_sigma_m_s,
               filled.prior_semi_major_km, filled.prior_semi_minor_km, filled.prior_log_det);
  summary_to_c(result.posterior, filled.posterior_position_sigma_km, filled.posterior_velocity_sigma_m_s,
               filled.posterior_semi_major_km, filled.posterior_semi_minor_km, filled.posterior_log_det);
  filled.active_width = result.active_width;
  std::string_view failing = "allocation failed for plan orbit id";
  try {
    filled.orbit_id = plan_text(result.orbit_id);
    failing = "allocation failed for plan candidates";
    filled.candidates = plan_array<CPlanCandidate>(result.rows.size());
    filled.n_candidates = result.rows.size();
    for (std::size_t i = 0; i < result.rows.size(); ++i) candidate_to_c(result.rows[i], filled.candidates[i]);
    if (result.ephemeris) {
      failing = "allocation failed for plan ephemeris";
      const auto& sky = result.ephemeris->rows.sky_states;
      filled.ephemeris = plan_array<CPlanEphemerisRow>(sky.size());
      filled.n_ephemeris = sky.size();
      for (std::size_t i = 0; i < sky.size(); ++i) {
        filled.ephemeris[i] = CPlanEphemerisRow{sky[i].epoch.mjd_tdb(), sky[i].elements[1], sky[i].elements[2]};
      }
    }
    failing = "allocation failed for plan B-planes";
    filled.bplanes = plan_array<CBPlaneRecord>(result.bplanes.size());
    filled.n_bplanes = result.bplanes.size();
    for (std::size_t i = 0; i < result.bplanes.size(); ++i) bplane_to_c(result.bplanes[i], filled.bplanes[i]);
  } catch (const std::bad_alloc&) {
    korvanis_plan_result_free(&filled);
    return refuse(failing, KORVANIS_ALLOCATION_FAILED);
  } catch (...) {
    korvanis_plan_result_free(&filled);
    throw;
  }
  *out = filled;
  return KORVANIS_OK;
}

std::int32_t evaluate_plan(const KorvanisContext* ctx, const COrbit* orbit, const char* orbit_id,
                           const CPlannedObservation* planned, std::size_t n_planned, const CPlanConfig* config,
                           CPlanResult* out) {
  if (ctx == nullptr || orbit == nullptr || (planned == nullptr && n_planned != 0) || config == nullptr || out == nullptr) {
    return refuse("null pointer argument");
  }
  if (auto refused =
          ArrayCheck().orbit(*orbit).array("planned", planned, n_planned).config(*config).refusal()) {
    return refuse(*refused);
  }
  std::string id = "orbit_0";
  if (orbit_id != nullptr) {
    auto decoded = utf8_argument(orbit_id, "orbit_id");
    if (!decoded) return refuse(decoded.error());
    id = std::string(*decoded);
  }
  auto table = od_orbits_from_c_records(*orbit, std::move(id));
  if (!table) return refuse(table.error());

  std::vector<od::PlannedObservation> candidates;
  for (std::size_t i = 0; i < n_planned; ++i) {
    auto candidate = planned_from_c(planned[i], i);
    if (!candidate) return refuse(candidate.error());
    candidates.push_back(std::move(*candidate));
  }
  auto planning = planning_config_from_c(*config);
  if (!planning) return refuse(planning.error());

  const auto snapshot = engine_context(ctx).ephemeris();
  auto result = od::evaluate_plan_worker(*snapshot, *table, candidates, *planning);
  if (!result) {
    if (result.error().kind == od::PlanError::Kind::InvalidInput) return refuse(result.error().message);
    return refuse("planning failed: " + result.error().message, KORVANIS_COMPUTATION_FAILED);
  }
  return fill_plan_result(*result, out);
}

}  // namespace

}  // namespace korvanis::capi

using namespace korvanis::capi;

extern "C" int32_t korvanis_evaluate_plan(const KorvanisContext* ctx, const COrbit* orbit, const char* orbit_id,
                                          const CPlannedObservation* planned, size_t n_planned,
                                          const CPlanConfig* config, CPlanResult* out) {
  return guard("korvanis_evaluate_plan", int32_t{KORVANIS_PANIC},
               [&] { return evaluate_plan(ctx, orbit, orbit_id, planned, n_planned, config, out); });
}
