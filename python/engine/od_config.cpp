/*
 * Turns an OdConfig into the engine's COdConfig, refusing values the engine could misread, and
 * formats doubles as text. od_config_to_c checks the representation code and the path first, then
 * fills the storage vectors, and only afterwards writes their addresses into the record. That
 * order matters: a vector that grew after its data() was taken would leave the record pointing at
 * freed memory. The storage sits on the heap behind a unique_ptr, so those addresses stay good
 * when the OdConfigC is moved to the caller.
 */
#include "od_config.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "text.h"

namespace korvanis {

namespace {

// NaN marks a window side without a limit; 0.0 could not, because it is an ordinary MJD.
constexpr double kOpenBound = std::numeric_limits<double>::quiet_NaN();

// The index counts from zero, so the second layer's errors start with
// "weighting.additional_layers[1]: ".
std::string layer_prefix(std::size_t i) { return "weighting.additional_layers[" + std::to_string(i) + "]: "; }

Result<COdWeightingLayer> layer_to_c(const WeightingLayer& layer, std::size_t i) {
  COdWeightingLayer c{};
  // A nightly layer uses only the gap and the open window; its station code, sigmas and scale stay
  // zero from the initialisation above.
  if (layer.nightly) {
    c.kind = KORVANIS_WEIGHTING_LAYER_NIGHTLY_DEWEIGHTING;
    c.start_epoch_mjd_tdb = kOpenBound;
    c.end_epoch_mjd_tdb = kOpenBound;
    c.max_gap_days = layer.max_gap_days;
    return c;
  }
  const std::string& code = layer.obs_code;
  if (code.size() > 4)
    return std::unexpected(Error::own(layer_prefix(i) + "obs_code " + debug_quoted(code) +
                                      " is longer than the 4-byte MPC station field; truncating would match the "
                                      "wrong station"));
  if (code.empty()) return std::unexpected(Error::own(layer_prefix(i) + "ObservatoryRule has empty obs_code"));
  // The range 33..126 shuts out space, control bytes and NUL, and also each byte of a non-ASCII
  // UTF-8 character, which is above 126.
  for (unsigned char ch : code)
    if (ch < 33 || ch > 126)
      return std::unexpected(Error::own(layer_prefix(i) + "obs_code " + debug_quoted(code) +
                                        " must be printable ASCII with no whitespace \u2014 MPC station matching is "
                                        "exact and case-sensitive"));
  c.kind = KORVANIS_WEIGHTING_LAYER_OBSERVATORY_RULE;
  // The size check above bounds this copy. A three-letter code such as "F51" leaves the fourth
  // byte at the zero set by the initialisation.
  std::memcpy(c.obs_code, code.data(), code.size());
  c.sigma_ra_arcsec = layer.sigma_ra_arcsec;
  c.sigma_dec_arcsec = layer.sigma_dec_arcsec;
  c.start_epoch_mjd_tdb = layer.start_epoch_mjd_tdb.value_or(kOpenBound);
  c.end_epoch_mjd_tdb = layer.end_epoch_mjd_tdb.value_or(kOpenBound);
  c.scale = layer.scale;
  c.max_gap_days = 0.0;
  return c;
}

}  // namespace

std::string debug_double(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  const double a = std::fabs(v);
  // Zero is kept out of the exponent branch, so it prints as "0.0" (and negative zero as "-0.0").
  // 1e-4 itself still prints in fixed form, while 1e16 already takes an exponent.
  if (a != 0.0 && (a < 1e-4 || a >= 1e16)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // "1e-05" -> "1e-5", "1.5e+16" -> "1.5e16"
    const std::size_t e = s.find('e');
    std::string exp = s.substr(e + 1);
    const bool negative = exp[0] == '-';
    // Skips the sign, then leading zeros, but stops before the last digit so that the exponent is
    // never empty. For "-05", k goes from 1 to 2 and leaves "5"; the minus is put back below, a
    // plus is dropped.
    std::size_t k = (exp[0] == '-' || exp[0] == '+') ? 1 : 0;
    while (k + 1 < exp.size() && exp[k] == '0') ++k;
    return s.substr(0, e + 1) + (negative ? "-" : "") + exp.substr(k);
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

Result<OdConfigC> od_config_to_c(const OdConfig& config) {
  OdConfigC out{};
  out.storage = std::make_unique<OdConfigCStorage>();
  OdConfigCStorage& st = *out.storage;
  COdConfig& c = out.record;
  std::memset(&c, 0, sizeof c);

  // The cast to unsigned makes a negative code a huge number, so one comparison refuses both -1
  // and 4.
  if (static_cast<uint32_t>(config.output_representation) > 3)
    return std::unexpected(Error::own("unknown representation code: " + std::to_string(config.output_representation)));
  // The engine gets the path as a C string, which would end at the first NUL and name a different
  // file.
  if (config.debiasing.bias_dat_path && config.debiasing.bias_dat_path->find('\0') != std::string::npos)
    return std::unexpected(Error::own("debiasing.bias_dat_path contains a NUL byte"));

  for (const Body& b : config.excluded_perturbers) st.excluded_perturbers.push_back(b.naif_id());
  for (std::size_t i = 0; i < config.weighting.layers.size(); ++i) {
    auto layer = layer_to_c(config.weighting.layers[i], i);
    if (!layer) return std::unexpected(std::move(layer.error()));
    st.layers.push_back(*layer);
  }

  c.force_model = config.force_model;
  c.epsilon = config.epsilon;
  c.max_light_time_iterations = config.max_light_time_iterations;
  c.num_threads = config.num_threads;
  c.frame = config.frame;

  const WeightingConfig& w = config.weighting;
  c.weighting.enabled = w.enabled ? 1 : 0;
  c.weighting.preset = w.preset;
  c.weighting.default_sigma_arcsec = w.default_sigma_arcsec;
  c.weighting.sigma_policy = w.sigma_policy;
  // The vector is complete by now, so its address no longer changes. An empty list is passed as
  // null with a count of zero.
  c.weighting.additional_layers = st.layers.empty() ? nullptr : st.layers.data();
  c.weighting.n_additional_layers = st.layers.size();

  c.debiasing.enabled = config.debiasing.enabled ? 1 : 0;
  c.debiasing.table_id = 0;
  c.debiasing.resolution = config.debiasing.resolution;
  if (config.debiasing.bias_dat_path) {
    // The path is copied into the storage so that the pointer does not depend on the caller's
    // config. Without a path the field stays null from the memset.
    st.bias_dat_path = *config.debiasing.bias_dat_path;
    c.debiasing.bias_dat_path = st.bias_dat_path.c_str();
  }

  c.n_excluded_perturbers = st.excluded_perturbers.size();
  c.excluded_perturbers = st.excluded_perturbers.empty() ? nullptr : st.excluded_perturbers.data();

  c.origin.policy = config.origin ? 1 : 0;
  c.origin.explicit_naif = config.origin ? config.origin->naif_id() : 0;

  c.iod.max_triplet_attempts = static_cast<int32_t>(config.iod.max_triplet_attempts);
  c.iod.max_triplet_span_days = config.iod.max_triplet_span_days;
  c.iod.opposition_gap_days = config.iod.opposition_gap_days;
  c.iod.max_iod_arc_days = config.iod.max_iod_arc_days;
  c.iod.curvature_snr_threshold = config.iod.curvature_snr_threshold;
  c.iod.max_iod_fractional_sigma_a = config.iod.max_iod_fractional_sigma_a;

  c.output_epoch.mode = config.output_epoch.mode;
  // The date counts only in explicit mode; a date left over from another mode is not passed on.
  c.output_epoch.mjd_tdb = config.output_epoch.mode == 2 ? config.output_epoch.mjd_tdb : 0.0;

  c.max_iterations = static_cast<int32_t>(config.max_iterations);
  c.convergence_tol = config.convergence_tol;
  c.allow_arc_truncation = config.allow_arc_truncation ? 1 : 0;
  c.coorbital_enabled = config.coorbital_enabled ? 1 : 0;

  const SolveFor& sf = config.solve_for;
  c.solve_for = sf.mode;
  // Only explicit mode hands over the caller's flags, and mode 1 sets the Marsden flag itself. In
  // modes 0 and 2 the flags stay zero, whatever the SolveFor holds.
  if (sf.mode == 3) {
    c.solve_for_flags.marsden = sf.marsden;
    c.solve_for_flags.dt = sf.dt;
    c.solve_for_flags.amrat = sf.amrat;
    for (std::size_t k = 0; k < 3; ++k) c.solve_for_flags.thrust_dispositions[k] = sf.thrust[k];
  } else if (sf.mode == 1) {
    c.solve_for_flags.marsden = 1;
  }

  const AutoEscalationConfig& ae = config.auto_escalation;
  c.auto_escalation.reduced_chi2 = ae.reduced_chi2;
  c.auto_escalation.at_ct_ratio = ae.at_ct_ratio;
  c.auto_escalation.min_arc_days = ae.min_arc_days;
  c.auto_escalation.min_n_obs = static_cast<int32_t>(ae.min_n_obs);

  const AcceptabilityConfig& ac = config.acceptability;
  c.acceptability.reduced_chi2 = ac.reduced_chi2;
  c.acceptability.rms_arcsec = ac.rms_arcsec;
  c.acceptability.at_ct_ratio = ac.at_ct_ratio;
  c.acceptability.min_arc_days = ac.min_arc_days;
  c.acceptability.fractional_sigma_a = ac.fractional_sigma_a;

  c.fit_station_biases = config.fit_station_biases ? 1 : 0;
  c.station_radec.sigma_prior_arcsec = config.station_radec.sigma_prior_arcsec;
  c.station_radec.min_obs_per_station = config.station_radec.min_obs_per_station;
  c.use_span_grouping = config.use_span_grouping ? 1 : 0;

  const RejectionConfig& rj = config.rejection;
  c.rejection.enabled = rj.enabled ? 1 : 0;
  c.rejection.kind = rj.kind;
  c.rejection.chi2_base = rj.chi2_base;
  c.rejection.lambda = rj.lambda;
  c.rejection.max_threshold = rj.max_threshold;
  c.rejection.chi2_rej = rj.chi2_rej;
  c.rejection.chi2_rec = rj.chi2_rec;
  c.rejection.max_passes = static_cast<int32_t>(rj.max_passes);

  c.auto_force_model = config.auto_force_model ? 1 : 0;
  c.output_representation = config.output_representation;
  c.allow_unbracketed_maneuvers = config.allow_unbracketed_maneuvers ? 1 : 0;
  // Without a photometry config, has_photometry and the whole block stay zero from the memset.
  if (config.photometry) {
    const PhotometryConfig& p = *config.photometry;
    c.has_photometry = 1;
    c.photometry.model = p.model;
    c.photometry.sigma_lightcurve = p.sigma_lightcurve;
    c.photometry.include_rejected = p.include_rejected ? 1 : 0;
    c.photometry.max_irls_iterations = static_cast<int32_t>(p.max_irls_iterations);
    c.photometry.huber_k = p.huber_k;
  }
  return out;
}

}  // namespace korvanis
