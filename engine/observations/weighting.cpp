#include "observations/weighting.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <string_view>
#include <vector>

namespace korvanis::observations {

WeightMatrix weight_matrix(double sigma_ra_arcsec, double sigma_dec_arcsec, double rho) {
  const double s_ra = sigma_ra_arcsec * kRadiansPerArcsecond;
  const double s_dec = sigma_dec_arcsec * kRadiansPerArcsecond;
  const double one_minus = 1.0 - rho * rho;
  if (!(std::isfinite(rho) && one_minus >= 1e-14)) {
    return {1.0 / (s_ra * s_ra), 0.0, 0.0, 1.0 / (s_dec * s_dec)};
  }
  const double det = s_ra * s_ra * s_dec * s_dec * one_minus;
  const double off = -rho * s_ra * s_dec / det;
  return {s_dec * s_dec / det, off, off, s_ra * s_ra / det};
}

namespace {

bool matches(const ObservatoryRule& rule, std::string_view stn, double t) {
  if (rule.obs_code != stn) return false;
  if (rule.start_epoch_mjd_tdb && !(rule.start_epoch_mjd_tdb->mjd_tdb() <= t)) return false;
  if (rule.end_epoch_mjd_tdb && !(t <= rule.end_epoch_mjd_tdb->mjd_tdb())) return false;
  return true;
}

void scale_matrix(WeightMatrix& w, double factor) {
  for (double& x : w) x *= factor;
}

void apply_nightly(const NightlyDeweighting& layer, std::span<const Observation> obs, std::span<const double> t,
                   WeightAssignment& out) {
  // Stations in ascending byte order of their codes; members by epoch, equal
  // epochs in input order.
  std::map<std::string_view, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < obs.size(); ++i) groups[obs[i].stn].push_back(i);
  for (auto& [stn, members] : groups) {
    std::stable_sort(members.begin(), members.end(), [&](std::size_t a, std::size_t b) { return t[a] < t[b]; });
    std::size_t start = 0;
    while (start < members.size()) {
      std::size_t end = start + 1;
      const double first = t[members[start]];
      while (end < members.size() && t[members[end]] - first <= 1.0 &&
             t[members[end]] - t[members[end - 1]] < layer.max_gap_days) {
        ++end;
      }
      const std::size_t n = end - start;
      if (n >= 2) {
        // Up to four observations a station and night count in full; more
        // share the weight of four.
        const double weight_factor = n >= 5 ? 4.0 / static_cast<double>(n) : 1.0;
        const double sigma_factor = n >= 5 ? std::sqrt(static_cast<double>(n) / 4.0) : 1.0;
        for (std::size_t k = start; k < end; ++k) {
          const std::size_t i = members[k];
          scale_matrix(out.weights[i], weight_factor);
          ObservationWeight& rec = out.records[i];
          if (!rec.nightly) {
            rec.nightly = NightlyWeight{n, sigma_factor, weight_factor, layer.max_gap_days, 1};
          } else {
            rec.nightly->n_in_night = n;
            rec.nightly->max_gap_days = layer.max_gap_days;
            rec.nightly->sigma_factor *= sigma_factor;
            rec.nightly->weight_factor *= weight_factor;
            ++rec.nightly->passes;
          }
        }
      }
      start = end;
    }
  }
}

}  // namespace

WeightAssignment assign_observation_weights(const WeightingConfig& config, std::span<const Observation> observations) {
  const std::size_t n = observations.size();
  WeightAssignment out;
  out.weights.resize(n);
  out.records.resize(n);
  std::vector<double> t(n);
  for (std::size_t i = 0; i < n; ++i) t[i] = observations[i].epoch.mjd_tdb();

  std::vector<const ObservatoryRule*> rules;
  for (const WeightLayer& layer : config.layers) {
    if (const auto* rule = std::get_if<ObservatoryRule>(&layer)) rules.push_back(rule);
  }

  using Kind = SigmaSource::Kind;
  std::vector<std::array<double, 2>> sigmas(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Observation& o = observations[i];
    const auto own = o.sigma();
    const ObservatoryRule* match = nullptr;
    for (const ObservatoryRule* r : rules) {
      if (matches(*r, o.stn, t[i])) {
        match = r;
        break;
      }
    }
    const double cand_ra = match ? match->sigma_ra_arcsec : config.default_sigma_arcsec;
    const double cand_dec = match ? match->sigma_dec_arcsec : config.default_sigma_arcsec;
    ObservationWeight& rec = out.records[i];
    if (!own) {
      sigmas[i] = {cand_ra, cand_dec};
      rec.sigma_source = match ? SigmaSource{Kind::StationRule, match->obs_code} : SigmaSource{Kind::DefaultSigma, {}};
      rec.ra_assigned = rec.dec_assigned = true;
    } else if (config.sigma_policy == SigmaPolicy::DefaultOnly) {
      sigmas[i] = {own->first, own->second};
    } else {
      sigmas[i] = {std::fmax(own->first, cand_ra), std::fmax(own->second, cand_dec)};
      const bool ra_low = own->first < cand_ra;
      const bool dec_low = own->second < cand_dec;
      if (ra_low || dec_low) {
        rec.sigma_source =
            match ? SigmaSource{Kind::FlooredByRule, match->obs_code} : SigmaSource{Kind::FlooredByDefault, {}};
        rec.ra_assigned = ra_low;
        rec.dec_assigned = dec_low;
      }
    }
    rec.sigma_ra_arcsec = sigmas[i][0];
    rec.sigma_dec_arcsec = sigmas[i][1];
  }

  for (std::size_t i = 0; i < n; ++i) {
    const double rho = observations[i].sigma_corr().value_or(0.0);
    out.weights[i] = weight_matrix(sigmas[i][0], sigmas[i][1], rho);
  }

  for (const WeightLayer& layer : config.layers) {
    if (const auto* nightly = std::get_if<NightlyDeweighting>(&layer)) {
      apply_nightly(*nightly, observations, t, out);
      continue;
    }
    const auto& rule = std::get<ObservatoryRule>(layer);
    // Preset rules carry scale 1 and only supply sigmas.
    if (!(std::fabs(rule.scale - 1.0) >= 1e-15)) continue;
    for (std::size_t i = 0; i < n; ++i) {
      if (!matches(rule, observations[i].stn, t[i])) continue;
      scale_matrix(out.weights[i], rule.scale);
      ObservationWeight& rec = out.records[i];
      if (!rec.rule_scaling) rec.rule_scaling.emplace();
      rec.rule_scaling->scale_product *= rule.scale;
      rec.rule_scaling->sigma_factor = 1.0 / std::sqrt(rec.rule_scaling->scale_product);
      rec.rule_scaling->obs_codes.push_back(rule.obs_code);
    }
  }
  return out;
}

}  // namespace korvanis::observations
