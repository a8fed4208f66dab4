/*
 * Predicts how a list of planned optical and radar measurements would shrink the covariance of one
 * orbit. The inverse of the prior covariance serves as a running information matrix; measurements
 * are taken in time order, each usable one adds its weighted partials, and inverting the sum gives
 * the covariance after it. Inputs are checked first, then requests are built and predictions made
 * in bulk for each kind, and a second walk in the same order folds them in. The covariance after
 * each row is kept and handed to the close-approach stage at the end.
 */
#include "od/plan.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "coords/transform.h"
#include "ephemerides/observable_frame.h"
#include "ephemerides/optical.h"
#include "ephemerides/radar.h"
#include "fit/influence.h"
#include "text/format.h"

namespace korvanis::od {

namespace {

// covariance_of picks between these two texts: this one when the inversion fails or yields
// non-finite entries, the next when the information was already non-finite before it.
constexpr std::string_view kSingularInformation = "accumulated information matrix is singular (non-invertible)";
constexpr std::string_view kNonFiniteInformation =
    "accumulated information matrix is not finite: a planned measurement's weight overflows";

PlanError failed(std::string message) { return PlanError{PlanError::Kind::Failed, std::move(message)}; }
PlanError invalid(std::string message) { return PlanError{PlanError::Kind::InvalidInput, std::move(message)}; }
// The kind is Failed, not InvalidInput as the name might suggest; a refused radar spec is reported
// alongside computation failures.
PlanError invalid_spec(std::string_view text) {
  return failed(text::fill("invalid radar measurement spec: {}", text));
}

// "planned observation {i}: {field} must be ..., got {value}" for the first
// number a planned measurement carries that the evaluation cannot use.
std::optional<std::string> non_finite_field(std::size_t i, std::string_view field, double value) {
  // An empty result means the number is usable; callers pass the first text they get straight up,
  // so one problem is reported at a time.
  if (std::isfinite(value)) return std::nullopt;
  return text::fill("planned observation {}: {} must be finite, got {}", text::integer(i), field, text::plain(value));
}

std::optional<std::string> site_problem(std::size_t i, std::string_view role, const coords::Observer& site) {
  // Only a geodetic site carries numbers to test here; other kinds of observer pass. The role ends
  // in a space, so the field reads as \"transmitter longitude_deg\".
  const auto* g = std::get_if<coords::Observer::Geodetic>(&site.kind());
  if (g == nullptr) return std::nullopt;
  const std::string prefix(role);
  if (auto p = non_finite_field(i, prefix + "longitude_deg", g->longitude)) return p;
  if (auto p = non_finite_field(i, prefix + "latitude_deg", g->latitude)) return p;
  return non_finite_field(i, prefix + "altitude_m", g->altitude);
}

// The refusals of the entry: what would otherwise reach an ordering, a weight
// or a station placement as NaN.
std::optional<std::string> planned_problem(std::size_t i, const PlannedObservation& o) {
  if (!std::isfinite(o.epoch.mjd)) {
    return text::fill("planned observation {}: epoch must be a finite MJD, got {}", text::integer(i),
                      text::plain(o.epoch.mjd));
  }
  // Conversion is tried after the finiteness test and its value dropped; the worker later takes
  // the TDB date of the same epoch as its sort key without checking again.
  if (auto tdb = o.epoch.to_tdb(); !tdb) {
    return text::fill("planned observation {}: epoch {}", text::integer(i), time::to_string(tdb.error()));
  }
  if (const auto* radar = std::get_if<RadarMeasurementSpec>(&o.kind)) {
    if (radar->mode > kRadarModeBoth) {
      return text::fill("planned observation {}: radar mode must be 0 (delay), 1 (Doppler) or 2 (both), got {}",
                        text::integer(i), text::integer(radar->mode));
    }
    if (auto p = site_problem(i, "transmitter ", radar->transmitter.site)) return p;
    // A radar measurement returns here, so optical settings attached to it are not examined.
    return site_problem(i, "receiver ", radar->receiver.site);
  }
  if (const auto* site = std::get_if<OpticalAtSite>(&o.kind)) {
    if (auto p = non_finite_field(i, "longitude_deg", site->longitude_deg)) return p;
    if (auto p = non_finite_field(i, "latitude_deg", site->latitude_deg)) return p;
    if (auto p = non_finite_field(i, "altitude_m", site->altitude_m)) return p;
  }
  if (o.optical) {
    // A zero sigma is an infinite weight and a negative one would weigh as
    // its magnitude (sigmas enter squared).
    for (const auto& [field, value] : {std::pair<std::string_view, double>{"optical_sigma_ra_arcsec",
                                                                           o.optical->sigma_ra_arcsec},
                                       {"optical_sigma_dec_arcsec", o.optical->sigma_dec_arcsec}}) {
      if (!(std::isfinite(value) && value > 0.0)) {
        return text::fill("planned observation {}: {} must be finite and > 0, got {}", text::integer(i), field,
                          text::plain(value));
      }
      // A sigma can be finite and positive and still unusable: 1e-200 arcsec squares to zero in
      // double precision, and its weight would be infinite.
      if (!plan_sigma_weighs(value)) {
        return text::fill("planned observation {}: {} = {} is too small: its weight 1/sigma² overflows",
                          text::integer(i), field, text::debug(value));
      }
    }
  }
  return std::nullopt;
}

// Row 0 of `orbits` alone, Cartesian about the barycentre in ICRF or
// EclipticJ2000 with its covariance carried along.
std::expected<orbits::Orbits, PlanError> planning_orbit(const orbits::Orbits& orbits,
                                                        const kernels::EphemerisData& data) {
  // A copy, since the transformation below replaces it. The covariance is dereferenced without a
  // test, so the caller has to have confirmed that row 0 exists and carries one.
  coords::Coordinate c = orbits.coordinates()[0];
  if (auto tdb = c.t.to_tdb(); !tdb || !std::isfinite(tdb->mjd)) {
    return std::unexpected(invalid(text::fill("orbit epoch must be a finite MJD convertible to TDB, got {}", text::plain(c.t.mjd))));
  }
  for (double e : c.elements) {
    if (!std::isfinite(e)) return std::unexpected(invalid("orbit state has a non-finite element"));
  }
  for (double e : *c.covariance) {
    if (!std::isfinite(e)) return std::unexpected(invalid("orbit covariance has a non-finite entry"));
  }
  // EclipticJ2000 is kept and any other frame goes to ICRF, which leaves the two frames the
  // sensitivity chains can be compared in.
  const coords::Frame frame =
      c.frame == coords::Frame::EclipticJ2000 ? coords::Frame::EclipticJ2000 : coords::Frame::ICRF;
  const coords::Origin& ssb = coords::Origin::SolarSystemBarycenter;
  // A state that already has the wanted representation, frame and origin skips the transformation
  // and keeps its numbers bit for bit.
  const bool transformed = c.representation != coords::Representation::Cartesian || c.frame != frame ||
                           !coords::same_origin(c.origin, ssb);
  if (transformed) {
    coords::TransformCache cache = coords::transform_cache_for(data.gm(), data.spk(), std::span(&c, 1), ssb);
    auto moved = coords::transform_coordinate_state(c, coords::Representation::Cartesian, frame, ssb, cache);
    if (!moved) {
      return std::unexpected(failed(text::fill(
          "orbit cannot be brought to Cartesian about the solar-system barycentre: {}", moved.error().to_string())));
    }
    c = moved->coordinate;
    if (!c.covariance) fault("a transformed orbit keeps its covariance");
  }
  auto table = orbits::Orbits::try_new({orbits.ids()[0]}, {orbits.object_ids()[0]}, {c});
  if (!table) fault("a one-orbit table of an existing row is valid");
  // The table was built from identifiers and coordinates alone, so the force and photometric
  // parameters have to be carried over one by one; a new per-orbit parameter would need its own
  // line here.
  table->non_grav()[0] = orbits.non_grav()[0];
  table->srp()[0] = orbits.srp()[0];
  table->photometry()[0] = orbits.photometry()[0];
  table->set_thrust_params(0, orbits.thrust()[0]);
  // The wide cross-covariance belongs to the state as it was given. Nothing here re-expresses it,
  // so it is copied only when the coordinates were left unchanged.
  if (!transformed) {
    const orbits::WideCrossCovariance* w = orbits.wide_cross_covariance(0);
    table->set_wide_cross_covariance(0, w ? std::optional<orbits::WideCrossCovariance>(*w) : std::nullopt);
  }
  return std::move(*table);
}

std::expected<ephemerides::ObserverRequest, PlanError> optical_observer(const PlannedObservation& o,
                                                                        const kernels::EphemerisData& data) {
  // The observation must be one of the two optical kinds: when it isn't a station code, the site
  // pointer is dereferenced untested. The worker sends radar measurements elsewhere before calling
  // this.
  const auto* at = std::get_if<OpticalAtCode>(&o.kind);
  const auto* site = std::get_if<OpticalAtSite>(&o.kind);
  const std::string& code = at != nullptr ? at->code : site->code;
  // A geodetic site's observer code is the station code's first three bytes.
  std::expected<coords::Observer, std::string> observer =
      at != nullptr ? coords::Observer::try_by_code(code)
                    : coords::Observer::try_from_geodetic(std::string_view(code).substr(0, 3), site->longitude_deg,
                                                          site->latitude_deg, site->altitude_m);
  // Observer lookup, state at the epoch and request construction can each fail; all three leave
  // their text here and fall through to the one error at the end, which quotes the full code.
  std::string problem;
  if (!observer) {
    problem = std::move(observer.error());
  } else if (auto s = observer->state_at(o.epoch, data); !s) {
    problem = s.error().to_string();
  } else {
    auto request = ephemerides::ObserverRequest::try_new(std::nullopt, o.epoch, s->origin, s->position, s->velocity,
                                                         s->frame, s->code);
    if (request) return std::move(*request);
    problem = std::move(request.error());
  }
  return std::unexpected(failed(text::fill("observer construction failed for {}: {}", code, problem)));
}

// Compares the basis of a set of partials with that of the prior orbit, origin first. An empty
// result means they match and the partials may be multiplied with the prior's covariance as they
// stand.
std::optional<std::string> chain_basis_problem(coords::Frame frame, const coords::Origin& origin,
                                               const coords::Frame orbit_frame, const coords::Origin& orbit_origin) {
  if (!coords::same_origin(origin, orbit_origin)) {
    return text::fill(
        "sensitivity chain origin {} does not match prior orbit origin {} (frame rotations have no origin leg)",
        coords::debug(origin), coords::debug(orbit_origin));
  }
  if (frame != orbit_frame) {
    return text::fill(
        "sensitivity chain frame {} does not match prior orbit frame {} (only ICRF <-> EclipticJ2000 is defined)",
        coords::debug(frame), coords::debug(orbit_frame));
  }
  return std::nullopt;
}

// The step-1 checks of one radar measurement, resolutions before stations.
// A given SNR needs no link budget, so the stations' status is not asked:
// an echo from a dish now closed can still be weighed as it was observed.
std::optional<std::string> radar_spec_problem(const RadarMeasurementSpec& spec) {
  // Mode \"both\" sets both flags, so each resolution is demanded exactly when its sigma will be
  // folded in. The negated comparisons below also refuse NaN, which a plain <= 0 would let
  // through.
  const bool delay = spec.mode == kRadarModeDelay || spec.mode == kRadarModeBoth;
  const bool doppler = spec.mode == kRadarModeDoppler || spec.mode == kRadarModeBoth;
  if (delay && !(spec.bandwidth_hz > 0.0)) {
    return text::fill("bandwidth_hz must be > 0 for a delay measurement, got {}", text::plain(spec.bandwidth_hz));
  }
  if (doppler && !(spec.freq_resolution_hz > 0.0)) {
    return text::fill("freq_resolution_hz must be > 0 for a Doppler measurement, got {}",
                      text::plain(spec.freq_resolution_hz));
  }
  if (spec.snr) return std::nullopt;
  return radar_station_problem(spec);
}

// P = I⁻¹, or the singular-information failure. Information that overflowed
// (a radar SNR or a Jacobian too large for its weight) has no inverse either;
// without this check it would come back as a NaN covariance.
std::expected<math::Matrix<6>, PlanError> covariance_of(const math::Matrix<6>& information) {
  if (!std::ranges::all_of(information, [](double x) { return std::isfinite(x); })) {
    return std::unexpected(failed(std::string(kNonFiniteInformation)));
  }
  auto p = math::invert_6x6(information);
  // The inverse is tested too, because finite but nearly singular information can still overflow
  // on inversion.
  if (!p || !std::ranges::all_of(*p, [](double x) { return std::isfinite(x); })) {
    return std::unexpected(failed(std::string(kSingularInformation)));
  }
  return *p;
}

// The metrics that compare the covariance before a measurement with the one after.
void common_update(PlanRow& row, const math::Matrix<6>& before, const math::Matrix<6>& after) {
  const CovarianceSummary s0 = covariance_summary(before);
  const CovarianceSummary s1 = covariance_summary(after);
  // The sixth root of the determinant ratio, taken through logarithms so that very small
  // determinants don't underflow. If log_det falls by 6 the result is exp(-1), about 0.37; 1.0
  // means no reduction and also stands in when either logarithm is not finite.
  row.marginal_volume_reduction =
      std::isfinite(s0.log_det) && std::isfinite(s1.log_det) ? std::exp((s1.log_det - s0.log_det) / 6.0) : 1.0;
  // The fraction of position sigma removed: from 10 km to 4 km gives 0.6. A zero sigma beforehand
  // gives 0.0 in place of a division by zero.
  row.marginal_position_improvement =
      s0.position_sigma_km > 0.0 ? 1.0 - s1.position_sigma_km / s0.position_sigma_km : 0.0;
  row.cumulative = s1;
}

}  // namespace

ephemerides::EphemerisConfig plan_ephemeris_config(const PlanningConfig& config) {
  ephemerides::EphemerisConfig c;
  c.propagation.force_model = config.force_model;
  // The worker builds its dynamical system in this same frame; change the two together.
  c.propagation.frame = coords::Frame::EclipticJ2000;
  c.propagation.epsilon = config.epsilon;
  c.propagation.encounter_timescale_divisor = 1000.0;
  c.propagation.uncertainty_method = propagation::FirstOrder{};
  c.propagation.origin_switching = true;
  c.propagation.origin_switch_hysteresis = 0.2;
  c.max_light_time_iterations = 3;
  c.light_time_tolerance_days = 1e-10;
  c.compute_diagnostics = true;
  return c;
}

ephemerides::EphemerisResult plan_ephemeris_to_degrees(ephemerides::EphemerisResult ephemeris) {
  return ephemerides::finish_ephemeris_output(std::move(ephemeris));
}

std::expected<PlanResult, PlanError> evaluate_plan_worker(const kernels::EphemerisData& data,
                                                          const orbits::Orbits& orbits,
                                                          const std::vector<PlannedObservation>& planned,
                                                          const PlanningConfig& config) {
  // Only row 0 of the orbits is evaluated. This test comes first because planning_orbit
  // dereferences that row's covariance.
  if (orbits.empty() || !orbits.coordinates()[0].covariance) {
    return std::unexpected(failed("orbit must carry a covariance matrix"));
  }
  if (planned.empty()) return std::unexpected(failed("no observations provided"));
  if (!(std::isfinite(config.epsilon) && config.epsilon > 0.0)) {
    return std::unexpected(
        invalid(text::fill("PlanningConfig.epsilon must be finite and > 0, got {}", text::plain(config.epsilon))));
  }
  // Runs over the caller's order, before sorting, so the index in a message is the position in the
  // caller's list.
  for (std::size_t i = 0; i < planned.size(); ++i) {
    if (auto problem = planned_problem(i, planned[i])) return std::unexpected(invalid(std::move(*problem)));
  }
  auto table = planning_orbit(orbits, data);
  if (!table) return std::unexpected(std::move(table.error()));
  // This reference, the identifier and the prior covariance below all point into the table, which
  // therefore has to stay alive and unmodified until the end of the call.
  const coords::Coordinate& orbit = table->coordinates()[0];
  const std::string& orbit_id = table->ids()[0];

  PlanResult out;
  out.orbit_id = orbit_id;
  const math::Matrix<6>& p0 = *orbit.covariance;
  out.prior = covariance_summary(p0);
  const auto inverted = math::invert_6x6(p0);
  if (!inverted) return std::unexpected(failed("prior covariance is singular"));
  // Information adds up across independent measurements where covariances don't, so the running
  // state is the inverse of the prior and each measurement adds its term to it.
  math::Matrix<6> information = *inverted;

  std::vector<PlanCandidate> order(planned.size());
  // Sorting uses TDB dates because planned epochs may be given in different time scales; the index
  // leads back to the measurement and its original epoch.
  for (std::size_t i = 0; i < planned.size(); ++i) order[i] = {i, planned[i].epoch.mjd_tdb()};
  sort_plan_candidates_by_epoch(order);

  // Both lists are filled in sorted order and the folding loop walks that order again. For
  // optical, radar, optical the optical rows are 0 and 1 and the radar row is 0, which is what the
  // two running counters there depend on.
  std::vector<ephemerides::ObserverRequest> optical_requests;
  std::vector<ephemerides::RadarRequest> radar_requests;
  for (const PlanCandidate& c : order) {
    const PlannedObservation& o = planned[c.index];
    if (const auto* spec = std::get_if<RadarMeasurementSpec>(&o.kind)) {
      // Checked before the one radar prediction, so that each measurement
      // meets its resolutions and stations before its prediction.
      if (auto problem = radar_spec_problem(*spec)) return std::unexpected(invalid_spec(*problem));
      radar_requests.push_back(
          ephemerides::RadarRequest{spec->transmitter.site, spec->receiver.site, o.epoch, spec->transmitter.frequency_hz});
      continue;
    }
    auto request = optical_observer(o, data);
    if (!request) return std::unexpected(std::move(request.error()));
    optical_requests.push_back(std::move(*request));
  }

  const ephemerides::EphemerisConfig ephemeris_config = plan_ephemeris_config(config);
  // Built once and shared by the optical predictions, the radar predictions and the close-approach
  // stage, so all three use the same force model.
  auto built = forces::build_dynamical_system_shared(data, config.force_model, coords::Frame::EclipticJ2000);
  if (!built) return std::unexpected(failed(text::fill("ephemeris generation failed: {}", built.error().message)));

  // Holds a value exactly when at least one optical request exists. The folding loop dereferences
  // it, and its radar counterpart, only on rows of the matching kind.
  std::optional<ephemerides::OpticalObservables> optical;
  if (!optical_requests.empty()) {
    auto generated = ephemerides::generate_optical_for_planning(*built, *table, optical_requests, ephemeris_config);
    if (!generated) {
      return std::unexpected(failed(text::fill("ephemeris generation failed: {}", generated.error().to_string())));
    }
    if (generated->result.size() != optical_requests.size()) fault("evaluate_plan_worker: one row per request");
    optical = std::move(*generated);
  }
  std::optional<ephemerides::RadarGeneration> radar;
  if (!radar_requests.empty()) {
    auto generated =
        ephemerides::generate_observables_checked(*table, radar_requests, *built, data, ephemeris_config);
    if (!generated) {
      return std::unexpected(failed(text::fill("ephemeris generation failed: {}", generated.error().to_string())));
    }
    radar = std::move(*generated);
    // The partials in the orbit's frame (the generator makes them there, so
    // this copies; a rotation is the only other outcome).
    for (ephemerides::RadarSensitivityChain& chain : radar->chains) {
      auto expressed = ephemerides::express_observables_in_frame(chain, orbit.frame, orbit.origin);
      if (!expressed) {
        return std::unexpected(failed(text::fill(
            "sensitivity chain frame {} does not match prior orbit frame {} (only ICRF <-> EclipticJ2000 is defined)",
            coords::debug(chain.basis_frame), coords::debug(orbit.frame))));
      }
      chain = std::move(*expressed);
    }
  }

  // The prior and the covariance after each row, for the close-approach stage.
  std::vector<math::Matrix<6>> stages{p0};
  // One slot for the prior plus one per row. Each branch of the loop that completes pushes exactly
  // one matrix, even when a measurement adds nothing, so stages[k + 1] stays the covariance after
  // row k.
  stages.reserve(order.size() + 1);

  // Entry k of a station's (or station pair's) record belongs to its k-th measurement.
  std::map<std::string, std::size_t> optical_seen;
  std::map<std::pair<std::string, std::string>, std::size_t> radar_seen;
  std::size_t optical_index = 0;
  std::size_t radar_index = 0;
  out.rows.reserve(order.size());
  for (const PlanCandidate& c : order) {
    const PlannedObservation& o = planned[c.index];
    PlanRow row;
    row.epoch = o.epoch;
    if (const auto* spec = std::get_if<RadarMeasurementSpec>(&o.kind)) {
      // Counts radar measurements alone in time order; it is neither the position in the caller's
      // list nor the position in the output rows.
      row.index = radar_index;
      row.obs_code = coords::observer_code_string(spec->receiver.site);
      // Inverted from the current information, so it already includes all earlier measurements,
      // optical and radar alike.
      auto before = covariance_of(information);
      if (!before) return std::unexpected(std::move(before.error()));
      const std::string unavailable = text::fill(
          "radar prediction unavailable at receive station {} (no chain/Jacobian from generate_radar) — the "
          "measurement cannot be folded",
          row.obs_code);
      if (radar_index >= radar->predictions.size()) return std::unexpected(failed(unavailable));
      const ephemerides::RadarPrediction& prediction = radar->predictions[radar_index];
      // The delay covers the way out and back, hence the half: 2 s of delay is a range of about
      // 299,792 km.
      const double range_m = prediction.delay * kPlanSpeedOfLight * 0.5;
      PlanRadarBlock block;
      block.mode = spec->mode;
      block.range_km = range_m / 1000.0;
      auto snr = radar_snr_link_budget(*spec, range_m, block.provenance);
      if (!snr) return std::unexpected(invalid_spec(snr.error()));
      // The SNR goes under a square root in the divisor of both sigmas, so zero, negative or
      // non-finite values have to stop here.
      if (!(std::isfinite(*snr) && *snr > 0.0)) {
        return std::unexpected(
            invalid_spec(text::fill("effective SNR must be finite and > 0, got {}", text::plain(*snr))));
      }
      block.snr = *snr;

      const std::pair<std::string, std::string> pair{coords::observer_code_string(spec->transmitter.site),
                                                     row.obs_code};
      // The post-increment yields the number of earlier measurements by this pair: 0 for the
      // first, 1 for the second. That is the entry to read in the pair's chain.
      const std::size_t entry = radar_seen[pair]++;
      const ephemerides::RadarSensitivityChain* chain = nullptr;
      for (const auto& candidate : radar->chains) {
        if (candidate.orbit_id == orbit_id && candidate.transmitter_code == pair.first &&
            candidate.receiver_code == pair.second) {
          chain = &candidate;
        }
      }
      // Missing radar partials end the whole call, whereas an optical row without partials is kept
      // and simply adds nothing.
      if (chain == nullptr || entry >= chain->jacobians.size() || !chain->jacobians[entry]) {
        return std::unexpected(failed(unavailable));
      }
      const std::array<double, 12>& jacobian = *chain->jacobians[entry];
      math::Vector<6> h_delay{};
      math::Vector<6> h_doppler{};
      // The twelve numbers are two rows of six: partials of the delay first, then those of the
      // Doppler shift, each by state element.
      for (std::size_t j = 0; j < 6; ++j) {
        h_delay[j] = jacobian[j];
        h_doppler[j] = jacobian[6 + j];
      }
      // Both sigmas shrink with the root of twice the SNR. At SNR 50 that root is 10, so a
      // bandwidth of 1e6 Hz gives 5e-8 s and a resolution of 0.1 Hz gives 0.01 Hz.
      const double sigma_delay = 1.0 / (2.0 * spec->bandwidth_hz * std::sqrt(2.0 * block.snr));
      const double sigma_doppler = spec->freq_resolution_hz / std::sqrt(2.0 * block.snr);
      // Written as exclusions so that mode \"both\" passes both tests and adds two independent
      // terms.
      if (spec->mode != kRadarModeDoppler) add_measurement_information(information, h_delay, sigma_delay);
      if (spec->mode != kRadarModeDelay) add_measurement_information(information, h_doppler, sigma_doppler);
      auto after = covariance_of(information);
      if (!after) return std::unexpected(std::move(after.error()));
      common_update(row, *before, *after);
      stages.push_back(*after);
      row.radar = std::move(block);
      ++radar_index;
    } else {
      const ephemerides::EphemerisResult& ephemeris = optical->result;
      const ephemerides::ObserverRequest& request = optical_requests[optical_index];
      row.index = optical_index;
      row.obs_code = std::holds_alternative<OpticalAtCode>(o.kind) ? std::get<OpticalAtCode>(o.kind).code
                                                                   : std::get<OpticalAtSite>(o.kind).code;
      const auto& sky = ephemeris.rows.sky_states[optical_index].elements;
      const double dec = sky[2];
      const double cos_dec = std::cos(dec);
      // Without optical settings a measurement counts as 1 arcsecond in each axis. Sigmas are
      // turned into radians because the sky state and its partials are in radians.
      const double sigma_ra = (o.optical ? o.optical->sigma_ra_arcsec : 1.0) / kPlanArcsecPerRadian;
      const double sigma_dec = (o.optical ? o.optical->sigma_dec_arcsec : 1.0) / kPlanArcsecPerRadian;
      const fit::Weight2 weight{1.0 / (sigma_ra * sigma_ra), 0.0, 0.0, 1.0 / (sigma_dec * sigma_dec)};

      // Comes from the prior orbit's own covariance, so the sigmas before a measurement don't
      // reflect earlier planned ones; the post-measurement sigmas further down do.
      const std::optional<ephemerides::Matrix6>& v = ephemeris.rows.sky_covariances[optical_index];
      // Flat indices into a 6x6 matrix stored by rows: 7 is RA with RA, 8 is RA with Dec and 14 is
      // Dec with Dec.
      const double c_aa = v ? (*v)[7] : 0.0;
      const double c_ad = v ? (*v)[8] : 0.0;
      const double c_dd = v ? (*v)[14] : 0.0;
      if (v) {
        // The cosine turns a coordinate sigma into one on the sky: at Dec 60 degrees, 2 arcsec of
        // RA become 1. The absolute value keeps a slightly negative variance from rounding out of
        // the square root.
        row.ra_sigma_arcsec = std::sqrt(std::fabs(c_aa) * (cos_dec * cos_dec)) * kPlanArcsecPerRadian;
        row.dec_sigma_arcsec = std::sqrt(std::fabs(c_dd)) * kPlanArcsecPerRadian;
      }
      const double east = sky[4] * cos_dec;
      const double north = sky[5];
      // The direction of motion, measured from north towards east: motion due east gives 90
      // degrees. Below 1e-20 the rate has no usable direction and the angle is set to 0.
      const double theta = std::sqrt(east * east + north * north) > 1e-20 ? std::atan2(east, north) : 0.0;
      row.position_angle_deg = theta * kPlanDegPerRadian;
      if (v) {
        std::tie(row.along_track_sigma_arcsec, row.cross_track_sigma_arcsec) =
            along_cross_track_sigmas(c_aa, c_ad, c_dd, cos_dec, theta);
      }
      // Visibility is judged only when optical settings are given; otherwise the row keeps its
      // default. An absent elongation counts as 0 and so misses any positive minimum, while an
      // absent magnitude passes the brightness limit.
      if (o.optical) {
        const std::optional<double>& elongation = ephemeris.rows.elongations[optical_index];
        const std::optional<double>& magnitude = ephemeris.rows.magnitudes[optical_index];
        const double elongation_deg = elongation ? *elongation * kPlanDegPerRadian : 0.0;
        row.observable = elongation_deg >= o.optical->min_elongation_deg &&
                         (!magnitude || *magnitude <= o.optical->limiting_magnitude);
      }

      const coords::ObsCode& code_bytes = request.obs_code();
      // Taken from the request, not from the planned code, because a geodetic site's code was cut
      // when its observer was made. Counting and chain matching both use this form.
      const std::string code(reinterpret_cast<const char*>(code_bytes.data()), code_bytes.size());
      const std::size_t entry = optical_seen[code]++;
      const std::optional<ephemerides::Matrix6>* jacobian = nullptr;
      for (const ephemerides::ObservableSensitivityChain& chain : ephemeris.chains) {
        if (chain.orbit_id != orbit_id || chain.obs_code != code) continue;
        // Tested only on chains of this orbit and station, but a mismatch ends the call: partials
        // in another basis can't be combined with the prior's information.
        if (auto problem = chain_basis_problem(chain.basis_frame, chain.basis_origin, orbit.frame, orbit.origin)) {
          return std::unexpected(failed(std::move(*problem)));
        }
        if (entry < chain.jacobians.size() && chain.jacobians[entry]) jacobian = &chain.jacobians[entry];
      }
      auto before = covariance_of(information);
      if (!before) return std::unexpected(std::move(before.error()));
      // A measurement that cannot be taken (too close to the Sun, too faint)
      // adds nothing, as one without partials does.
      if (jacobian == nullptr || !row.observable) {
        row.cumulative = covariance_summary(*before);
        row.marginal_volume_reduction = 1.0;
        row.marginal_position_improvement = 0.0;
        // Nothing was learned, so the sigmas after the measurement repeat those before it.
        row.post_along_track_sigma_arcsec = row.along_track_sigma_arcsec;
        row.post_cross_track_sigma_arcsec = row.cross_track_sigma_arcsec;
        stages.push_back(*before);
      } else {
        // Rows 1 and 2 of the sky-state Jacobian are RA and Dec.
        fit::ObservationRows h{};
        for (std::size_t j = 0; j < 6; ++j) {
          // The weight was formed from an RA sigma on the sky, so the RA partials need the same
          // cosine; at Dec 60 degrees they are halved. The Dec row is used as it is.
          h[j] = (**jacobian)[6 + j] * cos_dec;
          h[6 + j] = (**jacobian)[12 + j];
        }
        const math::Matrix<6> added = fit::observation_information(h, weight);
        for (std::size_t k = 0; k < 36; ++k) information[k] += added[k];
        auto after = covariance_of(information);
        if (!after) return std::unexpected(std::move(after.error()));
        common_update(row, *before, *after);
        stages.push_back(*after);
        // H P Hᵀ, whose RA component already carries cos δ.
        const fit::ObservationRows hp = fit::rows_times_covariance(h, *after);
        // Holds RA with RA, RA with Dec and Dec with Dec, the three values the track split takes.
        // Its cosine argument is 1.0 below because a second factor would shrink the RA part twice.
        double post[3] = {0.0, 0.0, 0.0};
        for (std::size_t j = 0; j < 6; ++j) {
          post[0] += hp[j] * h[j];
          post[1] += hp[j] * h[6 + j];
          post[2] += hp[6 + j] * h[6 + j];
        }
        std::tie(row.post_along_track_sigma_arcsec, row.post_cross_track_sigma_arcsec) =
            along_cross_track_sigmas(post[0], post[1], post[2], 1.0, theta);
      }
      ++optical_index;
    }
    out.rows.push_back(std::move(row));
  }

  // When the last row added nothing this equals the covariance before it; otherwise it repeats
  // that row's result.
  auto posterior = covariance_of(information);
  if (!posterior) return std::unexpected(std::move(posterior.error()));
  out.posterior_covariance = *posterior;
  out.posterior = covariance_summary(*posterior);

  // Only the force model and the tolerance are carried over; the other settings stay at their
  // defaults and are not those of plan_ephemeris_config.
  propagation::PropagationConfig settings;
  settings.force_model = config.force_model;
  settings.epsilon = config.epsilon;
  std::vector<time::Epoch> epochs;
  epochs.reserve(order.size());
  for (const PlanCandidate& c : order) {
    // Equal dates are adjacent after sorting, so comparing with the last one drops each repeat.
    // Dates 60000.0, 60000.0 and 60001.5 give two epochs, while the stages still hold four
    // matrices.
    if (epochs.empty() || epochs.back().mjd != c.mjd_tdb) epochs.push_back(time::Epoch::tdb(c.mjd_tdb));
  }
  auto bplanes = plan_close_approach_bplanes(*built, *table, settings, epochs, config.target_body, orbit.frame, stages);
  if (!bplanes) return std::unexpected(failed(std::move(bplanes.error().message)));
  // Two layers: the outer one reports failure, the inner one may be empty on success, in which
  // case the result is left without b-planes.
  if (*bplanes) out.bplanes = std::move(**bplanes);

  // Has to come last: the folding loop takes the cosine of Dec and scales elongations from
  // radians, so converting any earlier would spoil both. The move also empties the source.
  if (optical) out.ephemeris = plan_ephemeris_to_degrees(std::move(optical->result));
  return out;
}

}  // namespace korvanis::od
