/*
 * Turns a host's COdConfig into the engine's od::ODConfig, or into one message about the first
 * setting that cannot be used. od_config_from_c works through the record in numbered steps and
 * hands weighting, debiasing, solve-for and rejection to helpers that write into the same `out`
 * and return a text on refusal. Since `out` is local, settings written before a refusal do not
 * reach the caller. Zero often stands for a default, but the meaning of NaN and of negative values
 * differs from field to field, so each conversion has to be read on its own.
 */
#include "capi/od_config.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "capi/counts.h"
#include "capi/ephemeris_request.h"
#include "capi/propagation_options.h"
#include "capi/record_defaults.h"
#include "coords/origin.h"
#include "data/debias_default.h"
#include "fit/nuisance.h"
#include "fit/param_layout.h"
#include "observations/debias.h"
#include "observations/photometry_settings.h"
#include "observations/station_weights.h"
#include "text/format.h"
#include "text/utf8.h"

namespace korvanis::capi {

namespace {

using Refusal = std::unexpected<std::string>;

// Refuses infinity only; NaN passes in spite of the helper's name. Where NaN is a mistake the
// caller tests for it first, as for convergence_tol, and where it means the default, as for
// iod.opposition_gap_days, it has to get through.
std::optional<std::string> finite_or_refuse(double value, std::string_view field) {
  if (!std::isinf(value)) return std::nullopt;
  return text::fill("{} must be finite, got {}", field, text::plain(value));
}

// Has to run before a count is cast to an unsigned type: -1 cast to std::uint64_t is
// 18446744073709551615, a limit that would never be reached.
std::optional<std::string> not_negative(std::int64_t value, std::string_view field) {
  if (value >= 0) return std::nullopt;
  return text::fill("{} must not be negative, got {}", field, text::integer(value));
}

// Checks one layer and returns one of the two rule types. Each kind uses only some of the record's
// fields, and a nightly layer with a value in a field it does not use is refused, not quietly
// accepted, so a host cannot believe that a scope or a sigma took effect.
std::expected<observations::WeightLayer, std::string> layer_from_c(const COdWeightingLayer& layer, std::size_t i) {
  const std::string at = text::fill("weighting.additional_layers[{}]: ", text::integer(i));
  if (layer.kind == KORVANIS_WEIGHTING_LAYER_NIGHTLY_DEWEIGHTING) {
    if (std::any_of(std::begin(layer.obs_code), std::end(layer.obs_code), [](char c) { return c != 0; })) {
      return Refusal(at +
                     "NIGHTLY_DEWEIGHTING does not support obs_code scoping (nightly de-weighting groups per station "
                     "internally and always applies to every station); leave obs_code zeroed, or use an "
                     "OBSERVATORY_RULE layer for per-station sigmas");
    }
    if (layer.sigma_ra_arcsec != 0.0 || layer.sigma_dec_arcsec != 0.0) {
      return Refusal(at +
                     "NIGHTLY_DEWEIGHTING does not read sigma_ra_arcsec/sigma_dec_arcsec; set them to 0.0, or use "
                     "an OBSERVATORY_RULE layer to assign sigmas");
    }
    for (double e : {layer.start_epoch_mjd_tdb, layer.end_epoch_mjd_tdb}) {
      // Both 0.0 and non-finite values count as not given, so a zeroed pair of epochs passes as
      // well as one filled with NaN.
      if (std::isfinite(e) && e != 0.0) {
        return Refusal(at +
                       "NIGHTLY_DEWEIGHTING does not support a time range (start/end_epoch_mjd_tdb are not read); "
                       "set them to NaN or 0.0");
      }
    }
    if (layer.scale != 0.0) return Refusal(at + "NIGHTLY_DEWEIGHTING does not read scale; set it to 0.0");
    // Here 0.0 does not ask for a default: the gap has to be stated. The finite test stands beside
    // the sign test because infinity is greater than 0.
    if (!(std::isfinite(layer.max_gap_days) && layer.max_gap_days > 0.0)) {
      return Refusal(at + text::fill("NIGHTLY_DEWEIGHTING max_gap_days must be finite and > 0 (days), got {}; the "
                                     "production default is 0.5",
                                     text::plain(layer.max_gap_days)));
    }
    return observations::NightlyDeweighting{layer.max_gap_days};
  }
  if (layer.kind != KORVANIS_WEIGHTING_LAYER_OBSERVATORY_RULE) {
    return Refusal(text::fill(
        "unsupported weighting layer kind = {} (expected OBSERVATORY_RULE = {} / NIGHTLY_DEWEIGHTING = {})",
        text::integer(layer.kind), text::integer(KORVANIS_WEIGHTING_LAYER_OBSERVATORY_RULE),
        text::integer(KORVANIS_WEIGHTING_LAYER_NIGHTLY_DEWEIGHTING)));
  }
  // Station codes are three bytes wherever observations carry them, so the
  // fourth byte must be the code's NUL: a longer code could never match.
  const std::size_t length = ::strnlen(layer.obs_code, sizeof layer.obs_code);
  // strnlen gives 4 only if none of the four bytes is NUL. `G96` gives 3 and passes.
  if (length == sizeof layer.obs_code) {
    return Refusal(at + "obs_code is longer than 3 bytes (its fourth byte is not NUL); station codes are 3 bytes");
  }
  // Bytes after the NUL would be lost without a word: the field `G`, NUL, `6`, NUL has length 1
  // and would be read as station `G`.
  for (std::size_t k = length; k < sizeof layer.obs_code; ++k) {
    if (layer.obs_code[k] != 0) {
      return Refusal(at + text::fill("obs_code has non-zero bytes after the NUL terminator ({}); pack the code "
                                     "left-aligned and NUL-pad",
                                     text::quoted(std::string_view(layer.obs_code, sizeof layer.obs_code))));
    }
  }
  const std::string_view code(layer.obs_code, length);
  if (!text::is_utf8(code)) {
    return Refusal(at + text::fill("obs_code bytes {} are not valid UTF-8", text::quoted(code)));
  }
  if (code.empty()) return Refusal(at + "ObservatoryRule has empty obs_code");
  // Allows the characters 33 to 126. Where char is signed, a byte above 127 is negative and caught
  // by the first comparison.
  if (std::any_of(code.begin(), code.end(), [](char c) { return c < 33 || c > 126; })) {
    return Refusal(at + text::fill("obs_code {} must be printable ASCII with no whitespace — MPC station matching is "
                                   "exact and case-sensitive",
                                   text::quoted(code)));
  }
  if (!(std::isfinite(layer.scale) && layer.scale > 0.0)) {
    return Refusal(at + text::fill("ObservatoryRule scale must be finite and > 0, got {}; use 1.0 for no scaling",
                                   text::plain(layer.scale)));
  }
  observations::ObservatoryRule rule;
  rule.obs_code = std::string(code);
  rule.sigma_ra_arcsec = layer.sigma_ra_arcsec;
  rule.sigma_dec_arcsec = layer.sigma_dec_arcsec;
  // Only a non-finite bound is left unset. 0.0 is finite and becomes an epoch at MJD 0, whereas
  // the nightly branch takes 0.0 as not given.
  if (std::isfinite(layer.start_epoch_mjd_tdb)) rule.start_epoch_mjd_tdb = time::Epoch::tdb(layer.start_epoch_mjd_tdb);
  if (std::isfinite(layer.end_epoch_mjd_tdb)) rule.end_epoch_mjd_tdb = time::Epoch::tdb(layer.end_epoch_mjd_tdb);
  rule.scale = layer.scale;
  return rule;
}

// Builds a complete WeightingConfig from the preset, then the policy, then the extra layers. The
// order matters because a preset may assign the whole object and would wipe out anything set
// earlier. `out` is written only at the end, or at once when weighting is off.
std::optional<std::string> apply_weighting(const COdWeighting& w, od::ODConfig& out) {
  // Nothing else in the weighting record is looked at when weighting is off, so a bad preset or
  // layer causes no refusal then.
  if (w.enabled == 0) {
    out.weighting_enabled = false;
    out.weighting = nullptr;
    return std::nullopt;
  }
  // Checked whatever the preset, although only NONE goes on to use the value. The comparison with
  // 0.0 does not catch NaN, hence the separate test; negative infinity is caught here and positive
  // infinity below.
  if (std::isnan(w.default_sigma_arcsec) || w.default_sigma_arcsec < 0.0) {
    return text::fill("weighting default_sigma_arcsec must be finite and >= 0 (0.0 means \"unset\", resolving to 1.0 "
                      "arcsec); got {}",
                      text::plain(w.default_sigma_arcsec));
  }
  if (std::isinf(w.default_sigma_arcsec)) {
    return std::string(
        "weighting default_sigma_arcsec must be finite (0.0 means \"unset\", resolving to 1.0 arcsec); got inf");
  }
  observations::WeightingConfig weighting;
  switch (w.preset) {
    case KORVANIS_WEIGHTING_PRESET_NONE:
      // 0.0 is resolved to 1.0 arcsec and 0.5 stays 0.5. DefaultOnly is a starting point that
      // sigma_policy may replace below.
      weighting.default_sigma_arcsec = w.default_sigma_arcsec > 0.0 ? w.default_sigma_arcsec : 1.0;
      weighting.sigma_policy = observations::SigmaPolicy::DefaultOnly;
      break;
    case KORVANIS_WEIGHTING_PRESET_VFCC2017:
      weighting = observations::default_station_weights();
      break;
    case KORVANIS_WEIGHTING_PRESET_NEODYS: {
      // This preset can fail to load, and the error then goes to the host; falling back to another
      // weighting would change the fit without notice.
      auto loaded = observations::load_neodys_weights();
      if (!loaded) return "failed to load NEODyS weighting preset: " + loaded.error().to_string();
      weighting = std::move(*loaded);
      break;
    }
    default:
      return text::fill("unsupported weighting.preset = {} (expected NONE = {} / VFCC2017 = {} / NEODYS = {})",
                        text::integer(w.preset), "0", "1", "2");
  }
  // 0 and 1 override the preset's policy, so a zeroed record overrides it with policy 0; a
  // negative value keeps it. The cast relies on the engine's enumerators having the same two
  // numbers.
  if (w.sigma_policy == 0 || w.sigma_policy == 1) {
    weighting.sigma_policy = static_cast<observations::SigmaPolicy>(w.sigma_policy);
  } else if (w.sigma_policy > 1) {
    return text::fill("unsupported weighting.sigma_policy = {}", text::integer(w.sigma_policy));
  }
  if (auto refused = array_refusal("weighting.additional_layers", w.additional_layers, w.n_additional_layers)) {
    return refused;
  }
  for (std::size_t i = 0; i < w.n_additional_layers; ++i) {
    auto layer = layer_from_c(w.additional_layers[i], i);
    if (!layer) return layer.error();
    weighting.layers.push_back(std::move(*layer));
  }
  // Counts over the whole chain, so a nightly layer from the preset and one from the host would
  // make two. With four observations in a night one pass gives the factor 1/sqrt(4) = 0.5, and a
  // second would make it 0.25.
  const auto nightly = std::count_if(weighting.layers.begin(), weighting.layers.end(), [](const auto& l) {
    return std::holds_alternative<observations::NightlyDeweighting>(l);
  });
  if (nightly >= 2) {
    return text::fill("weighting layer chain contains {} NIGHTLY_DEWEIGHTING layers; each additional pass compounds "
                      "the per-night 1/sqrt(N) de-weighting multiplicatively — include exactly one",
                      text::integer(nightly));
  }
  out.weighting_enabled = true;
  out.weighting = std::make_shared<const observations::WeightingConfig>(std::move(weighting));
  return std::nullopt;
}

// Chooses between no table, the default table and one from the host's directory. The file name
// comes from the resolution in both loading cases.
std::optional<std::string> apply_debiasing(const COdDebiasing& d, od::ODConfig& out) {
  if (d.enabled == 0) {
    out.debias_table = nullptr;
    return std::nullopt;
  }
  if (d.table_id != 0) {
    return text::fill("unsupported debiasing.table_id = {} (expected EFCC2020 = {})", text::integer(d.table_id), "0");
  }
  if (d.resolution != 0 && d.resolution != 1) {
    return text::fill("unsupported debiasing.resolution = {} (expected STANDARD = {} / HIRES = {})",
                      text::integer(d.resolution), "0", "1");
  }
  const std::string_view file_name = d.resolution == 0 ? "bias.dat" : "bias_hires.dat";
  if (d.bias_dat_path == nullptr) {
    // Debiasing asked for and no table would run every fit without it, as
    // if it had been done: a missing or broken default table is refused.
    auto table = data::load_default_debias_table(file_name);
    if (!table) return "failed to load the default debiasing table: " + table.error().to_string();
    out.debias_table = *table;
    return std::nullopt;
  }
  const std::string_view path(d.bias_dat_path);
  if (auto valid = text::validate_utf8(path); !valid) {
    return "debiasing.bias_dat_path is not valid UTF-8: " + valid.error().to_string();
  }
  // Only the directory of the host's path is used. `/data/bias.dat` with resolution 1 leads to
  // `bias_hires.dat` in `/data`. A bare `bias.dat` has an empty parent and is refused instead of
  // being taken from the working directory.
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return text::fill("debiasing.bias_dat_path has no parent directory: {}", path);
  auto table = observations::read_debias_table(parent, file_name);
  if (!table) return text::fill("failed to load debiasing table from {}: {}", path, table.error().to_string());
  out.debias_table = std::make_shared<const observations::DebiasTable>(std::move(*table));
  return std::nullopt;
}

// Codes 0 to 2 are presets and do not read solve_for_flags; code 3 takes the six dispositions from
// there. Code 1 passes Solved in the first position, the one that code 3 fills with marsden.
std::optional<std::string> apply_solve_for(const COdConfig& c, od::ODConfig& out) {
  using fit::Disposition;
  switch (c.solve_for) {
    case 0:
      out.solve_for = fit::SolveForParams::with({});
      return std::nullopt;
    case 1:
      out.solve_for = fit::SolveForParams::with({Disposition::Solved});
      return std::nullopt;
    case 2:
      out.solve_for = fit::SolveForParams::automatic();
      return std::nullopt;
    case 3:
      break;
    default:
      return text::fill("unknown solve_for code: {}", text::integer(c.solve_for));
  }
  const COdSolveForFlags& f = c.solve_for_flags;
  const std::pair<std::uint8_t, std::string> checked[6] = {
      {f.thrust_dispositions[0], "thrust_dispositions[0]"}, {f.thrust_dispositions[1], "thrust_dispositions[1]"},
      {f.thrust_dispositions[2], "thrust_dispositions[2]"}, {f.marsden, "marsden"},
      {f.dt, "dt"},                                         {f.amrat, "amrat"}};
  for (const auto& [value, name] : checked) {
    // Tested before Disposition() casts the byte, since the cast itself refuses nothing. All six
    // are checked before `out` changes.
    if (value >= 3) {
      return text::fill("solve_for_flags.{} = {} is not a parameter disposition; the legal values are {} (fixed), {} "
                        "(solved) and {} (considered)",
                        name, text::integer(value), "0", "1", "2");
    }
  }
  // The order differs from the list above: marsden, dt and amrat come first and the three thrust
  // entries last. They are matched by position, so swapping two would still compile and give a
  // parameter the wrong disposition.
  out.solve_for = fit::SolveForParams::with({Disposition(f.marsden), Disposition(f.dt), Disposition(f.amrat),
                                             Disposition(f.thrust_dispositions[0]),
                                             Disposition(f.thrust_dispositions[1]),
                                             Disposition(f.thrust_dispositions[2])});
  return std::nullopt;
}

std::optional<std::string> apply_rejection(const COdRejection& r, od::ODConfig& out) {
  // Without rejection the fit runs no rejection pass.
  if (r.enabled == 0) {
    out.max_passes = 0;
    return std::nullopt;
  }
  od::RejectionKind kind;
  if (r.kind == KORVANIS_REJECTION_KIND_ADAPTIVE) {
    kind.scheme = od::RejectionKind::Scheme::Adaptive;
    kind.adaptive.chi2_base = positive_or(r.chi2_base, 9.21);
    // 0.0 is kept as a real lambda; only NaN and negative values become 1.0.
    kind.adaptive.lambda = std::isnan(r.lambda) || r.lambda < 0.0 ? 1.0 : r.lambda;
    kind.adaptive.max_threshold = positive_or(r.max_threshold, 100.0);
    if (auto refused = finite_or_refuse(kind.adaptive.chi2_base, "rejection.chi2_base")) return refused;
    if (auto refused = finite_or_refuse(kind.adaptive.lambda, "rejection.lambda")) return refused;
  } else if (r.kind == KORVANIS_REJECTION_KIND_CMC2003) {
    kind.scheme = od::RejectionKind::Scheme::Cmc2003;
    kind.chi2_rej = positive_or(r.chi2_rej, 8.0);
    kind.chi2_rec = positive_or(r.chi2_rec, 7.0);
    // The limits are compared after the defaults are filled in, so a host's value may be held
    // against a default: chi2_rej = 6.0 with chi2_rec left to become 7.0 is refused, as 7.0 < 6.0
    // is false. Equal limits are refused as well.
    std::optional<std::string> fault;
    if (std::isinf(kind.chi2_rej)) {
      fault = text::fill("chi2_rej must be finite and positive (got {})", text::plain(kind.chi2_rej));
    } else if (std::isinf(kind.chi2_rec)) {
      fault = text::fill("chi2_rec must be finite and positive (got {})", text::plain(kind.chi2_rec));
    } else if (!(kind.chi2_rec < kind.chi2_rej)) {
      fault = text::fill("chi2_rec ({}) must be strictly less than chi2_rej ({}) for hysteresis",
                         text::plain(kind.chi2_rec), text::plain(kind.chi2_rej));
    }
    if (fault) return "CMC2003 config: " + *fault;
  } else {
    return text::fill(
        "unsupported rejection.kind = {} (expected KORVANIS_REJECTION_KIND_ADAPTIVE = {} or "
        "KORVANIS_REJECTION_KIND_CMC2003 = {})",
        text::integer(r.kind), "0", "1");
  }
  out.rejection = kind;
  return std::nullopt;
}

}  // namespace

// If several settings are bad, the order of the steps decides which one is reported. max_passes
// also has to be read after apply_rejection, which sets it to 0 when rejection is off.
std::expected<od::ODConfig, std::string> od_config_from_c(const COdConfig& c) {
  od::ODConfig out;
  // 1. Force model.
  if (c.force_model == 3) {
    return Refusal(
        "ForceModelTier::Full is reserved for a future release pending its catalog-scale validation campaign — "
        "pass 2 for Standard tier");
  }
  if (c.force_model < 0 || c.force_model > 3) {
    return Refusal(text::fill("unknown force model tier: {}", text::integer(c.force_model)));
  }
  out.force_model = static_cast<forces::ForceModelTier>(c.force_model);
  // 2. Tolerance and counts.
  if (auto refused = finite_or_refuse(c.epsilon, "epsilon")) return Refusal(*refused);
  // The upper bound below is tested on the resolved value: the default 1e-9 passes and 0.01 is
  // refused.
  out.epsilon = positive_or(c.epsilon, 1e-9);
  // The propagation requests' bound: a looser tolerance steps over encounters.
  if (!(out.epsilon <= kLargestTolerance)) {
    return Refusal(
        text::fill("epsilon: tolerance {} is not usable: it must lie in (0, 0.001]", text::plain(out.epsilon)));
  }
  if (auto refused = light_time_iterations_refusal(c.max_light_time_iterations)) return Refusal(*refused);
  out.max_light_time_iterations = c.max_light_time_iterations == 0 ? 3 : c.max_light_time_iterations;
  if (c.num_threads > kMaxOdThreads) {
    return Refusal(text::fill("num_threads = {} exceeds the limit of {}", text::integer(c.num_threads),
                              text::integer(kMaxOdThreads)));
  }
  out.num_threads = c.num_threads;
  // 3, 4. Weighting and debiasing.
  if (auto refused = apply_weighting(c.weighting, out)) return Refusal(*refused);
  if (auto refused = apply_debiasing(c.debiasing, out)) return Refusal(*refused);
  // 5. Excluded perturbers.
  if (auto refused = array_refusal("excluded_perturbers", c.excluded_perturbers, c.n_excluded_perturbers)) {
    return Refusal(*refused);
  }
  for (std::size_t i = 0; i < c.n_excluded_perturbers; ++i) {
    const auto origin = coords::origin_from_naif(c.excluded_perturbers[i]);
    if (!origin) {
      return Refusal(
          text::fill("unknown NAIF id in excluded_perturbers: {}", text::integer(c.excluded_perturbers[i])));
    }
    out.excluded_perturbers.push_back(*origin);
  }
  // 6. Initial orbit determination.
  if (auto refused = not_negative(c.iod.max_triplet_attempts, "iod.max_triplet_attempts")) return Refusal(*refused);
  static const iod::IodSettings kIodDefaults{};
  if (c.iod.max_triplet_attempts != 0) {
    out.iod.max_triplet_attempts = static_cast<std::uint64_t>(c.iod.max_triplet_attempts);
  }
  out.iod.max_triplet_span_days = positive_or(c.iod.max_triplet_span_days, kIodDefaults.max_triplet_span_days);
  const double gap = c.iod.opposition_gap_days;
  // Three meanings share one number: -1.0 gives no value at all, 30.0 gives 30.0, and 0.0 or NaN
  // gives the engine's default, as neither comparison holds for them.
  out.iod.opposition_gap_days = gap < 0.0   ? std::nullopt
                                : gap > 0.0 ? std::optional<double>(gap)
                                            : kIodDefaults.opposition_gap_days;
  out.iod.max_iod_arc_days = positive_or(c.iod.max_iod_arc_days, kIodDefaults.max_iod_arc_days);
  out.iod.curvature_snr_threshold =
      positive_or(c.iod.curvature_snr_threshold, kIodDefaults.curvature_snr_threshold);
  out.iod.max_iod_fractional_sigma_a =
      positive_or(c.iod.max_iod_fractional_sigma_a, kIodDefaults.max_iod_fractional_sigma_a);
  // The gap enters as the host's raw number, not as the resolved optional. That way negative
  // infinity, which became no value above, is still refused.
  for (auto [value, name] : {std::pair{out.iod.max_triplet_span_days, "iod.max_triplet_span_days"},
                             std::pair{gap, "iod.opposition_gap_days"},
                             std::pair{out.iod.max_iod_arc_days, "iod.max_iod_arc_days"}}) {
    if (auto refused = finite_or_refuse(value, name)) return Refusal(*refused);
  }
  // 7. Origin.
  if (c.origin.policy == 1) {
    // explicit_naif is read under policy 1 only; with policy 0 its value does not matter and the
    // origin in `out` stays as constructed.
    const auto origin = coords::origin_from_naif(c.origin.explicit_naif);
    if (!origin) {
      return Refusal(
          text::fill("unknown NAIF body id for origin.explicit_naif: {}", text::integer(c.origin.explicit_naif)));
    }
    out.origin = *origin;
  } else if (c.origin.policy != 0) {
    return Refusal(text::fill("unknown origin.policy: {}", text::integer(c.origin.policy)));
  }
  // 8. Output epoch.
  static constexpr fit::OutputEpochMode kModes[4] = {fit::OutputEpochMode::MidArc, fit::OutputEpochMode::LastObservation,
                                                     fit::OutputEpochMode::Explicit,
                                                     fit::OutputEpochMode::InitialOrbitEpoch};
  // Must come before the table is indexed. The table fixes the host's codes by position, so 2 is
  // Explicit whatever number the engine's enum gives it.
  if (c.output_epoch.mode < 0 || c.output_epoch.mode > 3) {
    return Refusal(text::fill("unknown output_epoch.mode: {}", text::integer(c.output_epoch.mode)));
  }
  out.output_epoch.mode = kModes[c.output_epoch.mode];
  if (out.output_epoch.mode == fit::OutputEpochMode::Explicit) {
    // mjd_tdb is looked at only in this mode; in the others it may hold NaN.
    if (!std::isfinite(c.output_epoch.mjd_tdb)) {
      return Refusal(text::fill("output_epoch.mjd_tdb must be finite with the explicit mode, got {}",
                                text::plain(c.output_epoch.mjd_tdb)));
    }
    out.output_epoch.explicit_mjd_tdb = c.output_epoch.mjd_tdb;
  }
  // 9. Solver limits and switches.
  if (auto refused = not_negative(c.max_iterations, "max_iterations")) return Refusal(*refused);
  // 0 leaves the default that `out` was constructed with, as for the triplet attempts.
  if (c.max_iterations != 0) out.max_iterations = static_cast<std::uint64_t>(c.max_iterations);
  // Only 0 means "unset": a NaN or negative tolerance is the caller's mistake,
  // which the solve would refuse anyway, not a request for the default.
  if (std::isnan(c.convergence_tol)) return Refusal("convergence_tol must be finite, got NaN");
  if (auto refused = finite_or_refuse(c.convergence_tol, "convergence_tol")) return Refusal(*refused);
  if (c.convergence_tol < 0.0) {
    return Refusal(text::fill("convergence_tol must not be negative, got {}", text::plain(c.convergence_tol)));
  }
  // Past the tests above only 0.0 or a positive finite number is left, so the fallback to 1e-5
  // applies to zero alone.
  out.convergence_tol = c.convergence_tol > 0.0 ? c.convergence_tol : 1e-5;
  out.allow_arc_truncation = c.allow_arc_truncation != 0;
  // Negative keeps the default (on), as does any positive value.
  out.iod.coorbital_enabled = c.coorbital_enabled != 0;
  // 10, 11. Solve-for and manoeuvres.
  if (auto refused = apply_solve_for(c, out)) return Refusal(*refused);
  out.allow_unbracketed_maneuvers = c.allow_unbracketed_maneuvers != 0;
  // 12. Photometry.
  if (c.has_photometry != 0) {
    // The photometry block is read only when has_photometry is set; without it even an unknown
    // model code in the block causes no refusal.
    const COdPhotometry& p = c.photometry;
    if (p.model < 0 || p.model >= 5) {
      return Refusal(text::fill("unknown photometry model code: {}", text::integer(p.model)));
    }
    if (auto refused = not_negative(p.max_irls_iterations, "photometry.max_irls_iterations")) return Refusal(*refused);
    observations::PhotometrySettings settings;
    settings.model = static_cast<observations::PhotometryModelChoice>(p.model);
    settings.sigma_lightcurve = positive_or(p.sigma_lightcurve, 0.2);
    settings.include_rejected = p.include_rejected != 0;
    if (p.max_irls_iterations != 0) settings.max_irls_iterations = static_cast<std::uint64_t>(p.max_irls_iterations);
    settings.huber_k = positive_or(p.huber_k, 1.5);
    for (auto [value, name] : {std::pair{settings.sigma_lightcurve, "photometry.sigma_lightcurve"},
                               std::pair{settings.huber_k, "photometry.huber_k"}}) {
      if (auto refused = finite_or_refuse(value, name)) return Refusal(*refused);
    }
    out.photometry = std::make_shared<const observations::PhotometrySettings>(settings);
  }
  // 13. Escalation and acceptability.
  if (auto refused = not_negative(c.auto_escalation.min_n_obs, "auto_escalation.min_n_obs")) return Refusal(*refused);
  // The two blocks have thresholds with the same names and different defaults: reduced_chi2 is
  // 10.0 here and 3.0 for acceptability, min_arc_days 30.0 and 7.0.
  out.auto_escalation.reduced_chi2 = positive_or(c.auto_escalation.reduced_chi2, 10.0);
  out.auto_escalation.at_ct_ratio = positive_or(c.auto_escalation.at_ct_ratio, 3.0);
  out.auto_escalation.min_arc_days = positive_or(c.auto_escalation.min_arc_days, 30.0);
  if (c.auto_escalation.min_n_obs != 0) out.auto_escalation.min_n_obs = static_cast<std::uint64_t>(c.auto_escalation.min_n_obs);
  out.acceptability.reduced_chi2 = positive_or(c.acceptability.reduced_chi2, 3.0);
  out.acceptability.rms_arcsec = positive_or(c.acceptability.rms_arcsec, 1.0);
  out.acceptability.at_ct_ratio = positive_or(c.acceptability.at_ct_ratio, 3.0);
  out.acceptability.min_arc_days = positive_or(c.acceptability.min_arc_days, 7.0);
  out.acceptability.fractional_sigma_a = positive_or(c.acceptability.fractional_sigma_a, 0.1);
  // 14, 15. One RA/Dec bias model over every station with enough observations.
  out.fit_station_biases = fit::interface_station_biases(
      c.fit_station_biases != 0, c.station_radec.sigma_prior_arcsec, c.station_radec.min_obs_per_station);
  out.use_span_grouping = c.use_span_grouping != 0;
  // 16, 17. Rejection, passes, automatic force model.
  if (auto refused = apply_rejection(c.rejection, out)) return Refusal(*refused);
  // Runs even if rejection is off, so a negative max_passes is refused either way.
  if (auto refused = not_negative(c.rejection.max_passes, "rejection.max_passes")) return Refusal(*refused);
  // Without the test on `enabled`, a record with rejection off and max_passes = 5 would replace
  // the 0 set by apply_rejection and turn the passes on again.
  if (c.rejection.enabled != 0 && c.rejection.max_passes != 0) out.max_passes = static_cast<std::uint64_t>(c.rejection.max_passes);
  out.auto_force_model = c.auto_force_model != 0;
  // 18. Delivered representation.
  if (c.output_representation < 0 || c.output_representation > 3) {
    return Refusal(text::fill("unknown output_representation code: {}", text::integer(c.output_representation)));
  }
  // The range test above admits 0 to 3, and the cast depends on the engine numbering its
  // representations the same way.
  out.output_representation = static_cast<coords::Representation>(c.output_representation);
  return out;
}

}  // namespace korvanis::capi
