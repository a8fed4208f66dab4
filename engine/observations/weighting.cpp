/*
 * Weights each observation in stages that share one index: out.weights, out.records, sigmas and
 * the epochs t all run parallel to the input. assign_observation_weights first settles a sigma
 * pair for each observation, then has weight_matrix invert it into a matrix, and only then walks
 * the configured layers, which multiply the finished matrices in place. Station rules scale
 * through matches, while nightly layers regroup the observations in apply_nightly. The records are
 * filled alongside, so each factor put into a matrix can also be read back from its record.
 */
#include "observations/weighting.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "observations/station_weights.h"

namespace korvanis::observations {

// Inverts the covariance [[s_ra², rho·s_ra·s_dec], [rho·s_ra·s_dec, s_dec²]] in closed form,
// returned row by row. With 1 arcsec on an axis and rho 0, that axis gets 1 / (4.848e-6)², about
// 4.25e10 rad^-2.
WeightMatrix weight_matrix(double sigma_ra_arcsec, double sigma_dec_arcsec, double rho) {
  const double s_ra = sigma_ra_arcsec * kRadiansPerArcsecond;
  const double s_dec = sigma_dec_arcsec * kRadiansPerArcsecond;
  const double one_minus = 1.0 - rho * rho;
  // A finite rho of magnitude 1 or more lands here as well, since one_minus is then zero or
  // negative.
  if (!(std::isfinite(rho) && one_minus >= 1e-14)) {
    return {1.0 / (s_ra * s_ra), 0.0, 0.0, 1.0 / (s_dec * s_dec)};
  }
  // The determinant of the covariance. With equal sigmas s and rho 0.5 it is 0.75·s⁴, which makes
  // the diagonal entries 1.333/s² and the off-diagonal ones -0.667/s².
  const double det = s_ra * s_ra * s_dec * s_dec * one_minus;
  const double off = -rho * s_ra * s_dec / det;
  return {s_dec * s_dec / det, off, off, s_ra * s_ra / det};
}

namespace {

// A bound that is not set leaves that side of the window open. The comparisons are written negated
// so that a NaN epoch fails a bound that is set; a rule with no bounds still matches it.
bool matches(const ObservatoryRule& rule, std::string_view stn, double t) {
  if (rule.obs_code != stn) return false;
  if (rule.start_epoch_mjd_tdb && !(rule.start_epoch_mjd_tdb->mjd_tdb() <= t)) return false;
  if (rule.end_epoch_mjd_tdb && !(t <= rule.end_epoch_mjd_tdb->mjd_tdb())) return false;
  return true;
}

// Multiplying all four entries by f equals dividing both sigmas by sqrt(f), so the correlation
// stays as it was.
void scale_matrix(WeightMatrix& w, double factor) {
  for (double& x : w) x *= factor;
}

// Groups the observations by station, sorts each group by epoch, cuts it into nights and scales
// the matrices of each night. Both lists in out must already have one entry per observation.
void apply_nightly(const NightlyDeweighting& layer, std::span<const WorkingObservation> obs, std::span<const double> t,
                   WeightAssignment& out) {
  // Members of each station in epoch order, equal epochs in input order; the
  // index breaks ties, and a NaN epoch sorts last, so the order is total.
  struct Member {
    bool nan;
    double t;
    std::size_t i;
    bool operator<(const Member& o) const {
      if (nan != o.nan) return o.nan;
      if (!nan && t != o.t) return t < o.t;
      return i < o.i;
    }
  };
  std::unordered_map<std::string_view, std::size_t> group_of;
  std::vector<std::vector<Member>> groups;
  std::string_view last_stn;
  std::size_t last_group = 0;
  for (std::size_t i = 0; i < obs.size(); ++i) {
    // Neighbours from the same station skip the hash lookup. The i == 0 test is needed because
    // last_stn starts empty: a first observation with an empty code would otherwise index groups
    // before any group exists.
    if (i == 0 || obs[i].stn != last_stn) {
      last_stn = obs[i].stn;
      // groups.size() is the index the new group is about to get, so the map entry and the
      // emplace_back below must stay paired.
      auto [it, added] = group_of.try_emplace(last_stn, groups.size());
      if (added) groups.emplace_back();
      last_group = it->second;
    }
    groups[last_group].push_back(Member{std::isnan(t[i]), t[i], i});
  }
  for (std::vector<Member>& members : groups) {
    // Usually already in order: the drivers hand observations over by epoch.
    if (!std::is_sorted(members.begin(), members.end())) std::sort(members.begin(), members.end());
    std::size_t start = 0;
    while (start < members.size()) {
      // Each run starts with one member, so the outer loop advances even when nothing joins it.
      std::size_t end = start + 1;
      const double first = members[start].t;
      // A night spans at most 1 day from its first epoch, and each step inside it must be shorter
      // than max_gap_days. With a gap of 0.5, epochs 0.0, 0.3, 0.7 and 1.05 split before the last,
      // which lies more than a day after the first. Comparisons with NaN fail, so an observation
      // with a NaN epoch forms a night of its own.
      while (end < members.size() && members[end].t - first <= 1.0 &&
             members[end].t - members[end - 1].t < layer.max_gap_days) {
        ++end;
      }
      const std::size_t n = end - start;
      if (n >= 2) {
        // Up to four observations a station and night count in full; more
        // share the weight of four.
        const double weight_factor = n >= 5 ? 4.0 / static_cast<double>(n) : 1.0;
        // The same change expressed on the sigma, as weight goes with the inverse square of sigma:
        // n = 8 gives a weight factor of 0.5 and a sigma factor of about 1.414. Only the weight
        // factor touches the matrix.
        const double sigma_factor = n >= 5 ? std::sqrt(static_cast<double>(n) / 4.0) : 1.0;
        for (std::size_t k = start; k < end; ++k) {
          const std::size_t i = members[k].i;
          scale_matrix(out.weights[i], weight_factor);
          ObservationWeight& rec = out.records[i];
          // Nights of two to four are recorded too, with factors of 1; a lone observation gets no
          // nightly entry.
          if (!rec.nightly) {
            rec.nightly = NightlyWeight{n, sigma_factor, weight_factor, layer.max_gap_days, 1};
          } else {
            // A further nightly layer overwrites the count and gap with its own but compounds the
            // factors: two layers that both see n = 8 leave a weight factor of 0.25 and two
            // passes.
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

WeightAssignment assign_observation_weights(const WeightingConfig& config, std::span<const WorkingObservation> observations) {
  const std::size_t n = observations.size();
  WeightAssignment out;
  out.weights.resize(n);
  out.records.resize(n);
  std::vector<double> t(n);
  for (std::size_t i = 0; i < n; ++i) t[i] = observations[i].epoch.mjd_tdb();

  // Each station's rules in layer order, so that finding the first match
  // does not walk every rule of the configuration.
  std::unordered_map<std::string_view, std::vector<const ObservatoryRule*>> rules_of;
  for (const WeightLayer& layer : config.layers) {
    // The map holds pointers into config.layers, so the configuration must not change during the
    // call.
    if (const auto* rule = std::get_if<ObservatoryRule>(&layer)) rules_of[rule->obs_code].push_back(rule);
  }
  const std::vector<const ObservatoryRule*> no_rules;
  std::string_view last_stn;
  const std::vector<const ObservatoryRule*>* rules = &no_rules;

  using Kind = SigmaSource::Kind;
  std::vector<std::array<double, 2>> sigmas(n);
  for (std::size_t i = 0; i < n; ++i) {
    const WorkingObservation& o = observations[i];
    const auto own = o.sigma();
    if (i == 0 || o.stn != last_stn) {
      auto it = rules_of.find(o.stn);
      rules = it == rules_of.end() ? &no_rules : &it->second;
      last_stn = o.stn;
    }
    // Only the first matching rule supplies sigmas, so the layer order decides between overlapping
    // windows.
    const ObservatoryRule* match = nullptr;
    for (const ObservatoryRule* r : *rules) {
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
      // Without sigmas of its own, the observation takes both axes from the rule or the default,
      // whatever the policy.
      rec.ra_assigned = rec.dec_assigned = true;
    } else if (config.sigma_policy == SigmaPolicy::DefaultOnly) {
      sigmas[i] = {own->first, own->second};
    } else {
      // The floor works on each axis separately: own sigmas of 0.2 and 0.8 against a candidate of
      // 0.5 on both give 0.5 and 0.8, and only RA is marked as assigned.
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
    // The observation's own correlation is kept even where its sigmas were raised; a missing one
    // counts as 0 and gives a diagonal matrix.
    const double rho = observations[i].sigma_corr().value_or(0.0);
    out.weights[i] = weight_matrix(sigmas[i][0], sigmas[i][1], rho);
  }

  // Layers run in configured order. A nightly factor depends on stations and epochs alone, so
  // scales applied earlier do not alter it.
  for (const WeightLayer& layer : config.layers) {
    if (const auto* nightly = std::get_if<NightlyDeweighting>(&layer)) {
      apply_nightly(*nightly, observations, t, out);
      continue;
    }
    const auto& rule = std::get<ObservatoryRule>(layer);
    // Preset rules carry scale 1 and only supply sigmas.
    if (!(std::fabs(rule.scale - 1.0) >= 1e-15)) continue;
    for (std::size_t i = 0; i < n; ++i) {
      // Unlike the sigma choice, which stops at the first match, every matching rule with a scale
      // other than 1 multiplies in. A scale_product of 0.25 is reported as a sigma_factor of 2.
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

const WeightingConfig& neutral_weighting() {
  static const WeightingConfig neutral{};
  return neutral;
}

const WeightingConfig& default_weighting() {
  // The block is assembled inside the initialiser so that it can be const; a function-local static
  // is initialised once even when threads arrive together.
  static const WeightingConfig block = [] {
    WeightingConfig b = default_station_weights();
    b.layers.emplace_back(NightlyDeweighting{0.5});
    return b;
  }();
  return block;
}

}  // namespace korvanis::observations
