/*
 * Turns per-station measurement biases, RA/Dec offsets or clock offsets, into extra parameters of
 * an orbit fit and reports them once solved. Stations are first counted and filtered for each
 * configured model, and a station's place in that kept list then orders the model's prior
 * precisions, parameter values and covariance blocks alike. The layout assigns columns so that
 * blocks sharing a group key lie side by side. Inside the models angles are in radians and times
 * in seconds; conversion to arcseconds happens only in the estimates. Estimates of several models
 * are finally merged into one entry per station.
 */
#include "fit/nuisance.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "math/constants.h"
#include "observations/weighting.h"
#include "text/fault.h"
#include "text/format.h"

namespace korvanis::fit {

namespace {

// The IAU radian in arcseconds (648000/π), as the result tables print it.
constexpr double kBiasArcsecPerRadian = 206264.80624709636;
// Timing partials are rates per day turned into rates per second.
constexpr double kBiasSecondsPerDay = 86400.0;

// |value|/sigma when sigma is positive and finite, else NaN.
double bias_ratio(double value, double sigma) {
  // A zero, negative, NaN or infinite sigma ends in NaN, which larger_ratio passes over as long as
  // the other ratio is a number.
  return sigma > 0.0 && std::isfinite(sigma) ? std::fabs(value) / sigma : math::kNaN;
}

// The larger of two ratios, the other when one is NaN, NaN when both are.
double larger_ratio(double a, double b) { return std::fmax(a, b); }

}  // namespace

bool StationFilter::accepts(std::string_view code) const {
  switch (kind) {
    case Kind::All:
      return true;
    case Kind::Include:
      return codes.contains(code);
    case Kind::Exclude:
      return !codes.contains(code);
  }
  // Reached only by a kind outside the three cases, which accepts no station.
  return false;
}

// Gauss-Jordan elimination with row pivoting on the n×2n array [A | I]: once the left half has
// become I, the right half is the inverse. For [[0, 2], [4, 0]] the rows are swapped, then divided
// by 4 and 2, which leaves [[0, 0.25], [0.5, 0]]. A non-square matrix is a fault, while one
// without a usable pivot gives nullopt, so callers must check the result.
std::optional<DenseMatrix> DenseMatrix::inverse() const {
  if (rows != cols) fault("inv requires square matrix");
  const std::size_t n = rows;
  const std::size_t w = 2 * n;
  std::vector<double> aug(n * w, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) aug[i * w + j] = data[i * n + j];
    aug[i * w + n + i] = 1.0;
  }
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t best = k;
    // If the diagonal entry is NaN, no comparison below can replace it, and the negated test after
    // the loop then rejects the matrix.
    double best_abs = std::fabs(aug[k * w + k]);
    for (std::size_t r = k + 1; r < n; ++r) {
      const double a = std::fabs(aug[r * w + k]);
      if (a > best_abs) {
        best = r;
        best_abs = a;
      }
    }
    // A NaN column never offers a pivot.
    if (!(best_abs >= 1e-300)) return std::nullopt;
    if (best != k) {
      for (std::size_t j = 0; j < w; ++j) std::swap(aug[k * w + j], aug[best * w + j]);
    }
    // Copied first, because the loop overwrites this entry with 1 at j = k and the later columns
    // still need the old divisor.
    const double pivot = aug[k * w + k];
    for (std::size_t j = 0; j < w; ++j) aug[k * w + j] /= pivot;
    // Rows above the pivot are cleared as well as those below, so no back substitution is needed.
    for (std::size_t r = 0; r < n; ++r) {
      if (r == k) continue;
      const double factor = aug[r * w + k];
      if (factor == 0.0) continue;
      for (std::size_t j = 0; j < w; ++j) aug[r * w + j] -= factor * aug[k * w + j];
    }
  }
  DenseMatrix out = zeros(n, n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) out.data[i * n + j] = aug[i * w + n + j];
  }
  return out;
}

std::optional<std::size_t> ModelledStations::find(std::string_view code) const {
  const auto it = index.find(code);
  if (it == index.end()) return std::nullopt;
  return it->second;
}

// The estimates index values and block entries by station without further checks, so every size is
// verified here before they start.
void StationBiasModel::check_estimate_inputs(std::span<const double> values,
                                             std::span<const DenseMatrix> blocks) const {
  bool ok = values.size() == n_params() && blocks.size() == stations_.codes.size();
  for (const DenseMatrix& b : blocks) ok = ok && b.rows == block_size_ && b.cols == block_size_;
  if (!ok) fault("station-bias estimates need one value per parameter and one square block per station");
}

// RA/Dec offsets.

std::optional<NuisancePartials> StationRaDecBias::observation_partials(
    const ObservationNuisanceContext& context) const {
  // A station that was filtered out has no parameters in this model, so its observations get no
  // partials.
  const auto station = stations_.find(context.station);
  if (!station) return std::nullopt;
  NuisancePartials p;
  p.count = 2;
  p.local_columns = {0, 1, 0, 0};
  // The parameters are the offsets themselves, so each coordinate has a unit partial for its own
  // offset and zero for the other.
  p.ra = {1.0, 0.0, 0.0, 0.0};
  p.dec = {0.0, 1.0, 0.0, 0.0};
  // The place among the kept stations, not among all stations observed.
  p.station_index = *station;
  return p;
}

// Gives 1/σ² with σ in radians, twice per station because RA and Dec share one sigma; the order
// matches the value pairs 2i and 2i + 1. A sigma of 0.3 arcseconds is about 1.45e-6 rad, hence a
// precision near 4.7e11.
PriorPrecision StationRaDecBias::prior_precision() const {
  PriorPrecision::Diagonal d;
  d.values.reserve(2 * stations_.codes.size());
  for (const double sigma_arcsec : stations_.prior_sigmas) {
    const double s = sigma_arcsec * observations::kRadiansPerArcsecond;
    const double precision = 1.0 / (s * s);
    d.values.push_back(precision);
    d.values.push_back(precision);
  }
  return PriorPrecision{std::move(d)};
}

std::vector<StationBiasEstimate> StationRaDecBias::estimates(std::span<const double> values,
                                                             std::span<const DenseMatrix> covariance_blocks) const {
  check_estimate_inputs(values, covariance_blocks);
  std::vector<StationBiasEstimate> out;
  out.reserve(stations_.codes.size());
  for (std::size_t i = 0; i < stations_.codes.size(); ++i) {
    const DenseMatrix& v = covariance_blocks[i];
    StationBiasEstimate e;
    e.obs_code = stations_.codes[i];
    e.n_obs = stations_.counts[i];
    e.ra_arcsec = values[2 * i] * kBiasArcsecPerRadian;
    e.dec_arcsec = values[2 * i + 1] * kBiasArcsecPerRadian;
    // A variance that is slightly negative, or NaN, is raised to zero before the root; the sigma
    // is then 0 and its ratio becomes NaN instead of a huge significance.
    e.sigma_ra_arcsec = std::sqrt(std::fmax(v.at(0, 0), 0.0)) * kBiasArcsecPerRadian;
    e.sigma_dec_arcsec = std::sqrt(std::fmax(v.at(1, 1), 0.0)) * kBiasArcsecPerRadian;
    e.significance =
        larger_ratio(bias_ratio(e.ra_arcsec, e.sigma_ra_arcsec), bias_ratio(e.dec_arcsec, e.sigma_dec_arcsec));
    if (i < stations_.prior_sigmas.size()) e.prior_sigma_arcsec = stations_.prior_sigmas[i];
    out.push_back(std::move(e));
  }
  return out;
}

// Clock offsets.

std::optional<NuisancePartials> StationTimingBias::observation_partials(
    const ObservationNuisanceContext& context) const {
  // The partial of a clock offset is the sky motion itself, so without rates there is nothing to
  // fit for this observation.
  if (!context.rates_present) return std::nullopt;
  const auto station = stations_.find(context.station);
  if (!station) return std::nullopt;
  NuisancePartials p;
  p.count = 1;
  // The solved offset is in seconds, so a rate of 0.0864 rad per day enters as 1e-6 rad per
  // second.
  p.ra[0] = context.ra_rate_cos_dec / kBiasSecondsPerDay;
  p.dec[0] = context.dec_rate / kBiasSecondsPerDay;
  p.station_index = *station;
  return p;
}

PriorPrecision StationTimingBias::prior_precision() const {
  // Without a constraint no precision is returned at all, even though the kept stations still
  // carry sigmas.
  if (prior_.kind == TimingPrior::Kind::Unconstrained) return PriorPrecision{PriorPrecision::None{}};
  PriorPrecision::Diagonal d;
  d.values.reserve(stations_.codes.size());
  for (const double sigma : stations_.prior_sigmas) d.values.push_back(1.0 / (sigma * sigma));
  return PriorPrecision{std::move(d)};
}

std::vector<StationBiasEstimate> StationTimingBias::estimates(std::span<const double> values,
                                                              std::span<const DenseMatrix> covariance_blocks) const {
  check_estimate_inputs(values, covariance_blocks);
  std::vector<StationBiasEstimate> out;
  out.reserve(stations_.codes.size());
  for (std::size_t i = 0; i < stations_.codes.size(); ++i) {
    const double variance = covariance_blocks[i].at(0, 0);
    const double t = values[i];
    const double sigma = std::sqrt(std::fmax(variance, 0.0));
    StationBiasEstimate e;
    e.timing_sec = t;
    e.sigma_timing_sec = sigma;
    e.obs_code = stations_.codes[i];
    e.n_obs = stations_.counts[i];
    // This model solves no sky offset. The NaN sigmas mark that, and the merge relies on them to
    // leave another model's RA/Dec values in place.
    e.ra_arcsec = 0.0;
    e.sigma_ra_arcsec = math::kNaN;
    e.dec_arcsec = 0.0;
    e.sigma_dec_arcsec = math::kNaN;
    e.significance = variance > 0.0 && std::isfinite(sigma) ? std::fabs(t) / sigma : math::kNaN;
    if (prior_.kind == TimingPrior::Kind::Gaussian && i < stations_.prior_sigmas.size()) {
      e.prior_sigma_timing_sec = stations_.prior_sigmas[i];
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Construction.

namespace {

// Keeps the per-station vectors parallel and in order of first appearance. With counts A 7, B 2, C
// 9 and a minimum of 5, A gets place 0 and C place 1. A count equal to the minimum is enough, and
// an override replaces the default sigma.
ModelledStations keep_stations(const std::vector<std::string_view>& codes, const std::vector<std::uint64_t>& counts,
                               const StationFilter& filter, std::uint64_t min_observations,
                               const std::map<std::string, double, std::less<>>& overrides, double default_sigma) {
  ModelledStations kept;
  for (std::size_t s = 0; s < codes.size(); ++s) {
    if (counts[s] < min_observations || !filter.accepts(codes[s])) continue;
    const auto over = overrides.find(codes[s]);
    // Must come before the push below, since the current size is the place this station is about
    // to take.
    kept.index.emplace(std::string(codes[s]), kept.codes.size());
    kept.codes.emplace_back(codes[s]);
    kept.counts.push_back(counts[s]);
    kept.prior_sigmas.push_back(over != overrides.end() ? over->second : default_sigma);
  }
  return kept;
}

}  // namespace

NuisanceModels build_nuisance_block(std::span<const StationBiasConfig> configs,
                                    std::span<const std::string_view> station_codes) {
  NuisanceModels models;
  if (configs.empty()) return models;
  // Stations by first appearance, with every observation counted.
  std::vector<std::string_view> codes;
  std::vector<std::uint64_t> counts;
  std::map<std::string_view, std::size_t> seen;
  for (const std::string_view code : station_codes) {
    // For a new code the stored value is the size before the push, which is the slot its counter
    // then takes.
    const auto [it, added] = seen.try_emplace(code, codes.size());
    if (added) {
      codes.push_back(code);
      counts.push_back(0);
    }
    ++counts[it->second];
  }
  models.reserve(configs.size());
  // Models follow the order of the configurations, and one whose filter keeps no station is still
  // added. All of them draw on the same counts, whatever their own filters and minimums.
  for (const StationBiasConfig& config : configs) {
    if (const auto* radec = std::get_if<StationRaDecConfig>(&config)) {
      models.push_back(std::make_unique<StationRaDecBias>(keep_stations(codes, counts, radec->filter,
                                                                        radec->min_observations,
                                                                        radec->sigma_overrides_arcsec,
                                                                        radec->default_sigma_arcsec)));
    } else {
      const auto& timing = std::get<StationTimingConfig>(config);
      models.push_back(std::make_unique<StationTimingBias>(
          timing.prior, keep_stations(codes, counts, timing.filter, timing.min_observations,
                                      timing.sigma_overrides_sec, timing.prior.sigma_sec)));
    }
  }
  return models;
}

std::vector<StationBiasConfig> interface_station_biases(bool fit, double prior_sigma_arcsec,
                                                        std::uint64_t min_observations) {
  if (!fit) return {};
  StationRaDecConfig config;
  config.filter = StationFilter{};
  config.default_sigma_arcsec = prior_sigma_arcsec > 0.0 ? prior_sigma_arcsec : 0.3;
  config.min_observations = min_observations != 0 ? min_observations : 5;
  return {StationBiasConfig{std::move(config)}};
}

// Groups collect blocks by key across models, and each place records the group and the offset
// inside it. Say one model has blocks of 2 under keys A and B, and a second a block of 1 under B:
// the places are (0, 0), (1, 0) and (1, 2), the groups hold 2 and 3 columns starting at 0 and 2,
// and the total is 5.
NuisanceLayout nuisance_layout(const NuisanceModels& models) {
  NuisanceLayout layout;
  std::map<std::string, std::size_t, std::less<>> group_of;
  for (std::size_t m = 0; m < models.size(); ++m) {
    const std::vector<std::uint64_t> sizes = models[m]->block_sizes();
    std::optional<std::vector<std::string>> keys = models[m]->group_keys();
    if (keys && keys->size() != sizes.size()) {
      fault(text::fill("block {}: group_keys length must equal block_sizes length", text::integer(m)));
    }
    layout.n_params.push_back(models[m]->n_params());
    std::vector<StationPlace>& places = layout.places.emplace_back();
    places.reserve(sizes.size());
    for (std::size_t j = 0; j < sizes.size(); ++j) {
      // Without keys, a name built from the model and block numbers keeps each block in a group of
      // its own.
      std::string key = keys ? std::move((*keys)[j])
                             : text::fill("__b{}:s{}", text::integer(m), text::integer(j));
      auto it = group_of.find(key);
      if (it == group_of.end()) {
        // The map takes a copy of the key, because the next line moves the original into the
        // group.
        it = group_of.emplace(key, layout.groups.size()).first;
        layout.groups.push_back(NuisanceGroup{std::move(key), 0, 0});
      }
      NuisanceGroup& group = layout.groups[it->second];
      places.push_back(StationPlace{it->second, group.count});
      group.count += sizes[j];
    }
  }
  // Needs its own pass: a later model can still enlarge an early group, so first columns are known
  // only once every block is placed.
  for (NuisanceGroup& group : layout.groups) {
    group.first_column = layout.total;
    layout.total += group.count;
  }
  return layout;
}

// The merge.

std::vector<StationBiasEstimate> merge_station_bias_estimates(std::vector<StationBiasEstimate> estimates) {
  std::vector<StationBiasEstimate> out;
  out.reserve(estimates.size());
  std::map<std::string, std::size_t, std::less<>> position;
  // The first entry of a station fixes its position in the output, and later ones are folded into
  // it. A station with a single entry keeps its significance untouched.
  for (StationBiasEstimate& e : estimates) {
    const auto it = position.find(e.obs_code);
    if (it == position.end()) {
      position.emplace(e.obs_code, out.size());
      out.push_back(std::move(e));
      continue;
    }
    StationBiasEstimate& m = out[it->second];
    // The larger count rather than the sum, since two models of one station count the same
    // observations.
    m.n_obs = std::max(m.n_obs, e.n_obs);
    // False for the NaN sigmas of a timing estimate, so its placeholder zeros never overwrite
    // solved offsets.
    if (e.sigma_ra_arcsec > 0.0) {
      m.ra_arcsec = e.ra_arcsec;
      m.sigma_ra_arcsec = e.sigma_ra_arcsec;
      m.dec_arcsec = e.dec_arcsec;
      m.sigma_dec_arcsec = e.sigma_dec_arcsec;
      m.prior_sigma_arcsec = e.prior_sigma_arcsec;
    }
    if (e.timing_sec) {
      m.timing_sec = e.timing_sec;
      m.sigma_timing_sec = e.sigma_timing_sec;
      m.prior_sigma_timing_sec = e.prior_sigma_timing_sec;
    }
    // Recomputed from the merged fields, as the strongest of the three ratios. RA 0.2/0.1, Dec
    // 0.05/0.1 and timing 1.5/0.3 give 2, 0.5 and 5, so the result is 5; ratios that are NaN drop
    // out unless all are.
    double significance = bias_ratio(m.ra_arcsec, m.sigma_ra_arcsec);
    if (m.sigma_dec_arcsec > 0.0 && std::isfinite(m.sigma_dec_arcsec)) {
      significance = larger_ratio(significance, bias_ratio(m.dec_arcsec, m.sigma_dec_arcsec));
    }
    if (m.timing_sec && m.sigma_timing_sec) {
      significance = larger_ratio(significance, bias_ratio(*m.timing_sec, *m.sigma_timing_sec));
    }
    m.significance = significance;
  }
  return out;
}

}  // namespace korvanis::fit
