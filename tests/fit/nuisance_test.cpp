// Station-bias models: construction from the configuration and the attempt's
// stations, the column layout, partials against finite differences of a moving
// prediction, priors, estimates, the block inverse, and the per-station merge
// against hand computations.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "fit/nuisance.h"
#include "math/constants.h"
#include "text/fault.h"

namespace korvanis::fit {
namespace {


// Observations of four stations; "F51" first, "G96" with three, "703" with five.
const std::vector<std::string_view> kStations = {"F51", "703", "G96", "703", "703", "F51", "G96",
                                                 "703", "G96", "703", "J04", "F51"};

// Each RA/Dec config built here carries a 0.3 arcsec default sigma, the value the prior checks
// below expect wherever no override applies. The filter is taken by value so that it can be moved
// in.
StationRaDecConfig radec(StationFilter filter, std::uint64_t min_obs) {
  StationRaDecConfig c;
  c.filter = std::move(filter);
  c.min_observations = min_obs;
  c.default_sigma_arcsec = 0.3;
  return c;
}

// The cast is to a reference, so a model that isn't a StationBiasModel throws std::bad_cast
// instead of yielding an empty list.
std::vector<std::string> codes_of(const NuisanceModel& m) {
  return dynamic_cast<const StationBiasModel&>(m).stations().codes;
}

TEST(NuisanceModels, StationsByFirstAppearanceCountAndFilter) {
  using K = StationFilter::Kind;
  struct Case {
    K kind;
    std::vector<std::string> codes;
    std::uint64_t min_obs;
    std::vector<std::string> want;
  };
  // The counts in kStations are F51 3, 703 5, G96 3 and J04 1, and the minimum is inclusive: 3
  // keeps F51 and G96, 5 leaves 703 alone. Order follows first appearance in the observations. An
  // empty Include list selects nothing, while an empty Exclude list removes nothing. Excluding 703
  // with a minimum of 2 also loses J04, through its count.
  const std::vector<Case> cases = {
      {K::All, {}, 1, {"F51", "703", "G96", "J04"}},
      {K::All, {}, 3, {"F51", "703", "G96"}},
      {K::All, {}, 5, {"703"}},
      {K::Include, {"G96", "J04"}, 1, {"G96", "J04"}},
      {K::Include, {}, 1, {}},
      {K::Exclude, {"703"}, 2, {"F51", "G96"}},
      {K::Exclude, {}, 1, {"F51", "703", "G96", "J04"}},
  };
  for (const Case& c : cases) {
    StationFilter filter{c.kind, {}};
    filter.codes.insert(c.codes.begin(), c.codes.end());
    const std::vector<StationBiasConfig> configs{radec(std::move(filter), c.min_obs)};
    const NuisanceModels models = build_nuisance_block(configs, kStations);
    // One config gives one model even when no station qualifies, as in the empty Include case. The
    // assertion must stop the test here because models[0] is read next.
    ASSERT_EQ(models.size(), 1u);
    EXPECT_EQ(codes_of(*models[0]), c.want) << c.min_obs;
    EXPECT_EQ(models[0]->n_params(), 2 * c.want.size());
  }
  EXPECT_TRUE(build_nuisance_block({}, kStations).empty());

  // Overrides per station; timing takes its default from the prior.
  StationRaDecConfig with_override = radec({}, 3);
  // With a minimum of 3 the stations are F51, 703 and G96, so this override must show up in the
  // third slot of prior_sigmas and nowhere else.
  with_override.sigma_overrides_arcsec["G96"] = 0.5;
  StationTimingConfig timing;
  timing.prior = TimingPrior{TimingPrior::Kind::Gaussian, 0.02};
  timing.sigma_overrides_sec["703"] = 0.1;
  timing.min_observations = 3;
  const std::vector<StationBiasConfig> both{with_override, timing};
  const NuisanceModels models = build_nuisance_block(both, kStations);
  const auto& r = dynamic_cast<const StationRaDecBias&>(*models[0]).stations();
  EXPECT_EQ(r.prior_sigmas, (std::vector<double>{0.3, 0.3, 0.5}));
  // Sigmas and counts are parallel to the station codes: index 1 is 703 in each, with its 5
  // observations.
  EXPECT_EQ(r.counts, (std::vector<std::uint64_t>{3, 5, 3}));
  const auto& t = dynamic_cast<const StationTimingBias&>(*models[1]).stations();
  EXPECT_EQ(t.prior_sigmas, (std::vector<double>{0.02, 0.1, 0.02}));
  EXPECT_EQ(models[1]->block_sizes(), (std::vector<std::uint64_t>{1, 1, 1}));
  EXPECT_EQ(models[0]->block_sizes(), (std::vector<std::uint64_t>{2, 2, 2}));
}

// A model without grouping keys, to show that its stations never share a group.
class KeylessModel final : public NuisanceModel {
 public:
  explicit KeylessModel(std::vector<std::uint64_t> sizes, bool bad_keys = false)
      : sizes_(std::move(sizes)), bad_keys_(bad_keys) {}
  // Summing the sizes keeps this total consistent with block_sizes(), as the layout adds up both
  // per model and per group.
  std::uint64_t n_params() const override {
    std::uint64_t n = 0;
    for (auto s : sizes_) n += s;
    return n;
  }
  std::vector<std::uint64_t> block_sizes() const override { return sizes_; }
  std::optional<std::vector<std::string>> group_keys() const override {
    // A single key is returned whatever the number of stations, so a model with two sizes breaks
    // the rule of one key per block.
    if (bad_keys_) return std::vector<std::string>{"only one"};
    return std::nullopt;
  }
  // The layout test needs only sizes and keys, so the remaining overrides return empty results.
  std::optional<NuisancePartials> observation_partials(const ObservationNuisanceContext&) const override {
    return std::nullopt;
  }
  PriorPrecision prior_precision() const override { return PriorPrecision{PriorPrecision::None{}}; }
  std::vector<StationBiasEstimate> estimates(std::span<const double>, std::span<const DenseMatrix>) const override {
    return {};
  }

 private:
  std::vector<std::uint64_t> sizes_;
  bool bad_keys_;
};

// Groups are listed as key, size and first column; places as group index and column offset inside
// that group. A station's global column is the sum of the two starts: the timing column of 703 is
// at 2 + 2 = 4.
TEST(NuisanceLayout, SharedStationsFormOneGroup) {
  StationTimingConfig timing;
  timing.prior = TimingPrior{TimingPrior::Kind::Gaussian, 0.05};
  timing.min_observations = 5;  // only "703"
  const std::vector<StationBiasConfig> configs{radec({}, 3), timing};
  NuisanceModels models = build_nuisance_block(configs, kStations);
  // This is the third model, index 2, which is where the generated keys "__b2:s0" and "__b2:s1"
  // get their number.
  models.push_back(std::make_unique<KeylessModel>(std::vector<std::uint64_t>{1, 3}));
  const NuisanceLayout layout = nuisance_layout(models);
  // Groups: F51 (2), 703 (RA, Dec, then timing: 3), G96 (2), then the keyless
  // stations alone.
  const std::vector<NuisanceGroup> want_groups = {
      {"F51", 2, 0}, {"703", 3, 2}, {"G96", 2, 5}, {"__b2:s0", 1, 7}, {"__b2:s1", 3, 8}};
  EXPECT_EQ(layout.groups, want_groups);
  // The group sizes 2 + 3 + 2 + 1 + 3 and the model sizes 6 + 1 + 4 both have to reach 11; sharing
  // a group merges stations but never columns.
  EXPECT_EQ(layout.total, 11u);
  EXPECT_EQ(layout.n_params, (std::vector<std::uint64_t>{6, 1, 4}));
  EXPECT_EQ(layout.places[0], (std::vector<StationPlace>{{0, 0}, {1, 0}, {2, 0}}));
  EXPECT_EQ(layout.places[1], (std::vector<StationPlace>{{1, 2}}));  // timing after RA/Dec
  EXPECT_EQ(layout.places[2], (std::vector<StationPlace>{{3, 0}, {4, 0}}));

  NuisanceModels bad;
  bad.push_back(std::make_unique<KeylessModel>(std::vector<std::uint64_t>{1, 1}, true));
  // The exception is caught by hand because its text is checked too, including the index of the
  // offending model.
  try {
    nuisance_layout(bad);
    FAIL();
  } catch (const InternalFault& e) {
    EXPECT_STREQ(e.what(), "block 0: group_keys length must equal block_sizes length");
  }
}

// A prediction that moves on the sky: RA and Dec quadratic in time (days).
struct SkyTrack {
  // Angles are in radians and rates per day. At t = 0 the slope is the rate alone, so the
  // accelerations must not show up in the timing partials.
  double ra0, dec0, ra_rate, dec_rate, ra_acc, dec_acc;
  double ra(double t) const { return ra0 + ra_rate * t + 0.5 * ra_acc * t * t; }
  double dec(double t) const { return dec0 + dec_rate * t + 0.5 * dec_acc * t * t; }
};

// The residual rows of the fit, predicted − observed on the sky, with the
// station biases applied the way the models define them: RA/Dec offsets added
// to the prediction (the RA one on the sky), a clock offset in seconds shifting
// the epoch of the prediction.
std::array<double, 2> biased_rows(const SkyTrack& s, double dec_obs, double d_ra, double d_dec, double clock) {
  // The clock offset is in seconds while the track runs in days.
  const double t = clock / 86400.0;
  // The cosine uses the fixed dec_obs, not the moving declination, so a clock shift acts on the RA
  // row only through the RA rate. The observed position is left out, since a constant cancels in
  // the differences.
  return {s.ra(t) * std::cos(dec_obs) + d_ra, s.dec(t) + d_dec};
}

TEST(NuisanceModels, PartialsAgreeWithFiniteDifferences) {
  StationTimingConfig timing;
  timing.prior = TimingPrior{TimingPrior::Kind::Gaussian, 0.05};
  timing.min_observations = 1;
  const std::vector<StationBiasConfig> configs{radec({}, 1), timing};
  const NuisanceModels models = build_nuisance_block(configs, kStations);

  // The tracks cover slow motion, negative RA rate with strong acceleration, and a position near
  // the pole with a Dec rate of exactly zero.
  const std::vector<SkyTrack> tracks = {{1.2, 0.4, 0.013, -0.007, 2e-3, 1e-3},
                                        {4.0, -1.1, -0.25, 0.04, -5e-2, 3e-2},
                                        {0.1, 1.45, 0.9, 0.0, 0.3, -0.1}};
  for (const SkyTrack& s : tracks) {
    // The prediction's cos δ multiplies the RA rate, as the solve forms it.
    const double dec_obs = s.dec0;
    // The RA rate must already include the cosine of the declination. G96 is third by first
    // appearance, hence station index 2 in both models.
    const ObservationNuisanceContext context{true, s.ra_rate * std::cos(dec_obs), s.dec_rate, "G96"};
    const auto radec_p = models[0]->observation_partials(context);
    const auto timing_p = models[1]->observation_partials(context);
    ASSERT_TRUE(radec_p && timing_p);
    EXPECT_EQ(radec_p->station_index, 2u);
    EXPECT_EQ(timing_p->station_index, 2u);

    // The rows are linear in the angle offsets, so the step adds no truncation error. Rounding of
    // values near 1 divided by 2e-7 leaves about 1e-9, inside the 1e-8 tolerance.
    const double h_angle = 1e-7;
    const double h_clock = 1e-2;  // seconds
    // Exactly one of the three steps may be nonzero: their sum serves as the step length in the
    // denominator. The symmetric difference also cancels the quadratic term of the track.
    const auto central = [&](double da, double dd, double dc, int row) {
      const auto plus = biased_rows(s, dec_obs, da, dd, dc);
      const auto minus = biased_rows(s, dec_obs, -da, -dd, -dc);
      return (plus[row] - minus[row]) / (2.0 * (da + dd + dc));
    };
    ASSERT_EQ(radec_p->count, 2u);
    for (std::size_t c = 0; c < 2; ++c) {
      // The step is chosen through local_columns, so the check holds in whichever order the model
      // lists RA (0) and Dec (1).
      const double da = radec_p->local_columns[c] == 0 ? h_angle : 0.0;
      const double dd = radec_p->local_columns[c] == 1 ? h_angle : 0.0;
      EXPECT_NEAR(radec_p->ra[c], central(da, dd, 0.0, 0), 1e-8);
      EXPECT_NEAR(radec_p->dec[c], central(da, dd, 0.0, 1), 1e-8);
    }
    ASSERT_EQ(timing_p->count, 1u);
    EXPECT_EQ(timing_p->local_columns[0], 0u);
    const double fd_ra = central(0.0, 0.0, h_clock, 0);
    const double fd_dec = central(0.0, 0.0, h_clock, 1);
    // For the first track the value is 0.013 · cos(0.4) / 86400, about 1.386e-7 rad per second.
    // The absolute term is needed for the third track, whose Dec rate is zero and would otherwise
    // leave no tolerance.
    EXPECT_NEAR(timing_p->ra[0], fd_ra, 1e-6 * std::fabs(fd_ra) + 1e-13);
    EXPECT_NEAR(timing_p->dec[0], fd_dec, 1e-6 * std::fabs(fd_dec) + 1e-13);
  }

  // No rates: no timing partials; an unmodelled station: none from either.
  EXPECT_FALSE(models[1]->observation_partials({false, 0.1, 0.1, "G96"}).has_value());
  // Constant sky offsets don't depend on motion, so RA/Dec partials exist even without rates.
  EXPECT_TRUE(models[0]->observation_partials({false, 0.1, 0.1, "G96"}).has_value());
  EXPECT_FALSE(models[0]->observation_partials({true, 0.1, 0.1, "X00"}).has_value());
  EXPECT_FALSE(models[1]->observation_partials({true, 0.1, 0.1, "X00"}).has_value());
}

TEST(NuisanceModels, PriorsAndEstimates) {
  // A minimum of 5 leaves only 703, so the model has one station and two columns.
  StationRaDecConfig c = radec({}, 5);
  c.default_sigma_arcsec = 0.5;
  const std::vector<StationBiasConfig> configs{c};
  const NuisanceModels models = build_nuisance_block(configs, kStations);
  const auto prior = models[0]->prior_precision();
  const auto& d = std::get<PriorPrecision::Diagonal>(prior.kind);
  ASSERT_EQ(d.values.size(), 2u);
  // The prior is given in arcseconds but the parameters are in radians: 0.5 arcsec is 2.424e-6
  // rad, and the inverse square is about 1.7018e11.
  const double want = 1.0 / std::pow(0.5 * 4.84813681109536e-6, 2);
  EXPECT_DOUBLE_EQ(d.values[0], want);
  EXPECT_NEAR(d.values[1], 1.7018e11, 0.0001e11);

  // 1e-6 rad ± 1e-7 rad on RA; a negative Dec variance gives sigma 0.
  DenseMatrix v = DenseMatrix::zeros(2, 2);
  v.at(0, 0) = 1e-14;
  v.at(1, 1) = -1e-20;
  const std::vector<double> values{1e-6, 2e-6};
  // The span holds one covariance block per station. Values and variances go in as radians and
  // come out as arcseconds, so 1e-6 rad becomes 0.206265, and its significance is 1e-6 / 1e-7 =
  // 10.
  const auto e = models[0]->estimates(values, {&v, 1});
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].obs_code, "703");
  EXPECT_EQ(e[0].n_obs, 5u);
  EXPECT_NEAR(e[0].ra_arcsec, 0.206265, 1e-6);
  EXPECT_NEAR(e[0].sigma_ra_arcsec, 0.0206265, 1e-7);
  EXPECT_EQ(e[0].sigma_dec_arcsec, 0.0);
  EXPECT_NEAR(e[0].significance, 10.0, 1e-12);  // the Dec ratio is NaN
  EXPECT_FALSE(e[0].timing_sec.has_value() || e[0].sigma_timing_sec.has_value());
  // Too few blocks, or a block whose shape differs from the station's two columns, is a caller
  // error and throws.
  EXPECT_THROW(models[0]->estimates(values, {}), InternalFault);
  const DenseMatrix wrong_shape = DenseMatrix::zeros(1, 1);
  EXPECT_THROW(models[0]->estimates(values, {&wrong_shape, 1}), InternalFault);

  StationTimingConfig timing;
  timing.prior = TimingPrior{TimingPrior::Kind::Gaussian, 0.04};
  timing.min_observations = 5;
  StationTimingConfig free = timing;
  // The sigma stays at 0.04 here; the kind alone decides that there is no prior. The Gaussian twin
  // gives 1 / 0.04², that is 625.
  free.prior.kind = TimingPrior::Kind::Unconstrained;
  const std::vector<StationBiasConfig> timings{timing, free};
  const NuisanceModels tm = build_nuisance_block(timings, kStations);
  EXPECT_EQ(std::get<PriorPrecision::Diagonal>(tm[0]->prior_precision().kind).values,
            (std::vector<double>{1.0 / (0.04 * 0.04)}));
  EXPECT_TRUE(std::holds_alternative<PriorPrecision::None>(tm[1]->prior_precision().kind));
  DenseMatrix vt = DenseMatrix::zeros(1, 1);
  // Timing stays in seconds throughout: the variance 0.0025 gives sigma 0.05, and |-0.2| / 0.05 =
  // 4.
  vt.at(0, 0) = 0.0025;
  const std::vector<double> t{-0.2};
  const auto et = tm[0]->estimates(t, {&vt, 1});
  EXPECT_EQ(et[0].timing_sec, -0.2);
  EXPECT_DOUBLE_EQ(*et[0].sigma_timing_sec, 0.05);
  EXPECT_DOUBLE_EQ(et[0].significance, 4.0);
  EXPECT_EQ(et[0].ra_arcsec, 0.0);
  // NaN sigmas mark RA and Dec as not estimated, which tells their 0.0 values apart from a fitted
  // zero.
  EXPECT_TRUE(std::isnan(et[0].sigma_ra_arcsec) && std::isnan(et[0].sigma_dec_arcsec));
  // A zero variance leaves no usable ratio, and the result is NaN, not infinity.
  vt.at(0, 0) = 0.0;
  EXPECT_TRUE(std::isnan(tm[0]->estimates(t, {&vt, 1})[0].significance));
}

TEST(NuisanceModels, BlockInverse) {
  DenseMatrix a = DenseMatrix::zeros(3, 3);
  a.data = {4.0, 1.0, 0.5, 1.0, 3.0, 0.25, 0.5, 0.25, 2.0};
  const auto inv = a.inverse();
  ASSERT_TRUE(inv.has_value());
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      // Multiplying back by the original must give the identity, which tests the inverse without a
      // table of expected entries.
      double s = 0.0;
      for (std::size_t k = 0; k < 3; ++k) s += a.at(i, k) * inv->at(k, j);
      EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-15);
    }
  }
  // A zero leading entry needs the row swap.
  DenseMatrix swap = DenseMatrix::zeros(2, 2);
  swap.data = {0.0, 2.0, 4.0, 0.0};
  EXPECT_EQ(swap.inverse()->data, (std::vector<double>{0.0, 0.25, 0.5, 0.0}));
  DenseMatrix singular = DenseMatrix::zeros(2, 2);
  // The second row is twice the first, so the determinant 1 · 4 - 2 · 2 is zero. Singular input is
  // an expected outcome reported by an empty optional, whereas a non-square matrix throws.
  singular.data = {1.0, 2.0, 2.0, 4.0};
  EXPECT_FALSE(singular.inverse().has_value());
  EXPECT_TRUE(DenseMatrix::zeros(0, 0).inverse().has_value());
  try {
    DenseMatrix::zeros(2, 3).inverse();
    FAIL();
  } catch (const InternalFault& e) {
    EXPECT_STREQ(e.what(), "inv requires square matrix");
  }
}

StationBiasEstimate radec_estimate(std::string code, std::uint64_t n, double ra, double sra, double dec, double sdec,
                                   double significance) {
  // The initialisation is positional, with timing and its sigma first; an empty pair means that no
  // timing was estimated.
  return StationBiasEstimate{std::nullopt, std::nullopt, std::move(code), n, ra, sra, dec, sdec, significance};
}

StationBiasEstimate timing_estimate(std::string code, std::uint64_t n, double t, double st) {
  // This mirrors what the timing model's estimates() returns: RA and Dec zero with NaN sigmas, and
  // significance |t| / st.
  return StationBiasEstimate{t, st, std::move(code), n, 0.0, math::kNaN, 0.0, math::kNaN, std::fabs(t) / st};
}

TEST(StationBiasMerge, OneEstimatePerStation) {
  // No repeated code: unchanged, in order.
  const std::vector<StationBiasEstimate> distinct = {radec_estimate("703", 5, 0.1, 0.2, 0.3, 0.4, 0.75),
                                                     timing_estimate("F51", 7, 0.1, 0.05)};
  const auto same = merge_station_bias_estimates(distinct);
  ASSERT_EQ(same.size(), 2u);
  EXPECT_EQ(same[0], distinct[0]);
  // Only the code is compared, since this estimate holds NaN sigmas and NaN is unequal even to
  // itself.
  EXPECT_EQ(same[1].obs_code, "F51");

  // RA/Dec then timing: all five values, significance max(3, 1, 4) = 4.
  auto merged = merge_station_bias_estimates(
      {radec_estimate("G96", 6, 0.3, 0.1, -0.1, 0.1, 3.0), timing_estimate("G96", 6, 0.2, 0.05)});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].ra_arcsec, 0.3);
  EXPECT_EQ(merged[0].dec_arcsec, -0.1);
  EXPECT_EQ(merged[0].timing_sec, 0.2);
  EXPECT_EQ(merged[0].sigma_timing_sec, 0.05);
  EXPECT_DOUBLE_EQ(merged[0].significance, 4.0);

  // Timing first: it keeps its timing, takes RA/Dec and the larger count.
  merged = merge_station_bias_estimates(
      {timing_estimate("G96", 4, 0.01, 0.05), radec_estimate("G96", 9, 0.3, 0.1, -0.5, 0.1, 5.0),
       radec_estimate("703", 5, 0.0, 0.1, 0.0, 0.1, 0.0)});
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].obs_code, "G96");
  // The count is the maximum of 4 and 9, not their sum. The merged entry keeps the position of the
  // station's first estimate.
  EXPECT_EQ(merged[0].n_obs, 9u);
  EXPECT_EQ(merged[0].timing_sec, 0.01);
  EXPECT_EQ(merged[0].sigma_ra_arcsec, 0.1);
  // The candidates are 0.3 / 0.1 = 3, 0.5 / 0.1 = 5 and 0.01 / 0.05 = 0.2, so RA/Dec decides here.
  EXPECT_DOUBLE_EQ(merged[0].significance, 5.0);
  EXPECT_EQ(merged[1].obs_code, "703");

  // A later estimate with RA sigma 0 or NaN does not overwrite RA/Dec.
  for (const double bad : {0.0, math::kNaN}) {
    // The later Dec has a valid sigma of 0.1, yet it is dropped too: the RA sigma governs the
    // pair. Its significance of 90 must not survive either, so the result stays at max(3, 1) = 3.
    merged = merge_station_bias_estimates(
        {radec_estimate("G96", 6, 0.3, 0.1, -0.1, 0.1, 3.0), radec_estimate("G96", 2, 9.0, bad, 9.0, 0.1, 90.0)});
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].ra_arcsec, 0.3);
    EXPECT_EQ(merged[0].dec_arcsec, -0.1);
    EXPECT_EQ(merged[0].n_obs, 6u);
    EXPECT_DOUBLE_EQ(merged[0].significance, 3.0);
  }
}

}  // namespace
}  // namespace korvanis::fit
