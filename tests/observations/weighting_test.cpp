/*
 * Checks assign_observation_weights(), which gives each optical observation a 2x2 weight matrix
 * and a record of how it came about. The helpers build observations, rules and configurations, and
 * diag() gives the matrix expected without correlation. The tests take the stages in turn: the
 * choice of sigmas, the scales of the matching rules, the correlation and the factor for crowded
 * nights. Matrix and record are mostly checked side by side, so that the record explains the
 * weight in use.
 */
#include "observations/weighting.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "text/fault.h"

namespace korvanis::observations {
namespace {

// Radians in one arcsecond, π / 648000. Sigmas are given in arcseconds, but the matrices are in
// inverse square radians.
constexpr double kArc = 4.84813681109536e-6;

WorkingObservation optical(const char* stn, double mjd, std::optional<std::pair<double, double>> own = std::nullopt,
                    std::optional<double> corr = std::nullopt) {
  WorkingObservation o;
  // The kind has to follow the sigmas, because sigma() reports them only for OpticalWithSigmas.
  o.kind = own ? ObservationKind::OpticalWithSigmas : ObservationKind::Optical;
  o.stn = stn;
  o.epoch = time::Epoch::tdb(mjd);
  if (own) {
    o.sigma_ra_arcsec = own->first;
    o.sigma_dec_arcsec = own->second;
  }
  o.correlation = corr;
  return o;
}

// Start and end are MJD in TDB. A bound left out stays empty and does not restrict the rule, so a
// rule with neither matches at any epoch.
ObservatoryRule rule(const char* code, double s_ra, double s_dec, double scale = 1.0,
                     std::optional<double> start = std::nullopt, std::optional<double> end = std::nullopt) {
  ObservatoryRule r;
  r.obs_code = code;
  r.sigma_ra_arcsec = s_ra;
  r.sigma_dec_arcsec = s_dec;
  r.scale = scale;
  if (start) r.start_epoch_mjd_tdb = time::Epoch::tdb(*start);
  if (end) r.end_epoch_mjd_tdb = time::Epoch::tdb(*end);
  return r;
}

WeightMatrix diag(double s_ra, double s_dec) {
  return {1.0 / (s_ra * kArc * s_ra * kArc), 0.0, 0.0, 1.0 / (s_dec * kArc * s_dec * kArc)};
}

void expect_matrix(const WeightMatrix& got, const WeightMatrix& want, double factor = 1.0) {
  // The tolerance is relative to the first weight. Weights near 1e11 would make a fixed tolerance
  // meaningless, and the zero off-diagonal terms have no size of their own to compare with.
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(got[k], want[k] * factor, 1e-12 * std::fabs(want[0] * factor)) << k;
}

WeightingConfig config(std::vector<WeightLayer> layers, SigmaPolicy policy, double default_sigma = 1.0) {
  WeightingConfig c;
  c.layers = std::move(layers);
  c.default_sigma_arcsec = default_sigma;
  c.sigma_policy = policy;
  return c;
}

TEST(Weighting, EmptyInputGivesEmptyLists) {
  // The configuration holds a scaling rule and a nightly layer, so both stages have to cope with
  // having no observations.
  auto out = assign_observation_weights(config({rule("F51", 1, 1, 2.0), NightlyDeweighting{0.5}}, SigmaPolicy::Floor), {});
  EXPECT_TRUE(out.weights.empty() && out.records.empty());
}

TEST(Weighting, SigmaSources) {
  using K = SigmaSource::Kind;
  struct Case {
    const char* name;
    WeightingConfig config;
    WorkingObservation obs;
    double s_ra, s_dec;  // sigmas of the matrix
    // Empty when the observation keeps both of its own sigmas; the two flags below tell which
    // components were replaced.
    std::optional<SigmaSource> source;
    bool ra_assigned, dec_assigned;
  };
  const std::vector<WeightLayer> f51 = {rule("F51", 0.5, 0.5)};
  // The first matching rule wins and both bounds are inclusive. At 60000.0 the second rule matches
  // and gives 0.2 and 0.3. At 60000.5 that window is over and the one from 60001 has not begun, so
  // the rule without bounds gives 0.4.
  const std::vector<WeightLayer> windows = {rule("F51", 0.1, 0.1, 1.0, 60001.0), rule("F51", 0.2, 0.3, 1.0, 59000.0, 60000.0),
                                            rule("F51", 0.4, 0.4)};
  // DefaultOnly leaves an observation's own sigmas alone even where a rule matches. Floor takes
  // the larger value per component: 0.7 and 0.2 against a rule of 0.5 become 0.7 and 0.5, with
  // only dec marked as assigned. Without a matching rule the default sigma is the floor.
  const Case cases[] = {
      {"own kept", config({}, SigmaPolicy::DefaultOnly), optical("F51", 6e4, std::pair(0.3, 0.4)), 0.3, 0.4,
       std::nullopt, false, false},
      {"default", config({}, SigmaPolicy::DefaultOnly, 1.5), optical("F51", 6e4), 1.5, 1.5, SigmaSource{K::DefaultSigma, {}},
       true, true},
      {"own kept over rule", config(f51, SigmaPolicy::DefaultOnly), optical("F51", 6e4, std::pair(0.3, 0.4)), 0.3, 0.4,
       std::nullopt, false, false},
      {"rule", config(f51, SigmaPolicy::DefaultOnly), optical("F51", 6e4), 0.5, 0.5, SigmaSource{K::StationRule, "F51"},
       true, true},
      {"other station", config(f51, SigmaPolicy::Floor), optical("F52", 6e4), 1.0, 1.0, SigmaSource{K::DefaultSigma, {}},
       true, true},
      {"floored by rule", config(f51, SigmaPolicy::Floor), optical("F51", 6e4, std::pair(0.7, 0.2)), 0.7, 0.5,
       SigmaSource{K::FlooredByRule, "F51"}, false, true},
      {"floored by an uneven rule on both", config({rule("F51", 0.5, 0.8)}, SigmaPolicy::Floor),
       optical("F51", 6e4, std::pair(0.2, 0.3)), 0.5, 0.8, SigmaSource{K::FlooredByRule, "F51"}, true, true},
      {"above the floor", config(f51, SigmaPolicy::Floor), optical("F51", 6e4, std::pair(0.7, 0.6)), 0.7, 0.6,
       std::nullopt, false, false},
      {"floored by default", config({}, SigmaPolicy::Floor, 0.5), optical("F51", 6e4, std::pair(0.2, 0.7)), 0.5, 0.7,
       SigmaSource{K::FlooredByDefault, {}}, true, false},
      {"window ends at the epoch", config(windows, SigmaPolicy::Floor), optical("F51", 60000.0), 0.2, 0.3,
       SigmaSource{K::StationRule, "F51"}, true, true},
      {"window starts a day later", config(windows, SigmaPolicy::Floor), optical("F51", 60000.5), 0.4, 0.4,
       SigmaSource{K::StationRule, "F51"}, true, true},
      {"window starts at the epoch", config(windows, SigmaPolicy::Floor), optical("F51", 60001.0), 0.1, 0.1,
       SigmaSource{K::StationRule, "F51"}, true, true},
      // A rule of two sigmas floors each component by its own.
      {"floored in dec by a rule of two sigmas", config({rule("F51", 0.2, 0.6)}, SigmaPolicy::Floor),
       optical("F51", 6e4, std::pair(0.4, 0.4)), 0.4, 0.6, SigmaSource{K::FlooredByRule, "F51"}, false, true},
      {"floored in ra by a rule of two sigmas", config({rule("F51", 0.2, 0.6)}, SigmaPolicy::Floor),
       optical("F51", 6e4, std::pair(0.1, 0.7)), 0.2, 0.7, SigmaSource{K::FlooredByRule, "F51"}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WorkingObservation obs[] = {c.obs};
    auto out = assign_observation_weights(c.config, obs);
    ASSERT_EQ(out.records.size(), 1u);
    const ObservationWeight& r = out.records[0];
    EXPECT_EQ(r.sigma_source, c.source);
    EXPECT_EQ(r.ra_assigned, c.ra_assigned);
    EXPECT_EQ(r.dec_assigned, c.dec_assigned);
    // Exact comparison works because the record holds the chosen sigmas in arcseconds, without a
    // round trip through radians.
    EXPECT_EQ(r.sigma_ra_arcsec, c.s_ra);
    EXPECT_EQ(r.sigma_dec_arcsec, c.s_dec);
    expect_matrix(out.weights[0], diag(c.s_ra, c.s_dec));
    EXPECT_FALSE(r.rule_scaling || r.nightly);
  }
}

TEST(Weighting, ScalesOfEveryMatchingRule) {
  // Only the first matching rule supplies sigmas, but the scales of all matching rules multiply:
  // F51 gets 0.5 from the first, the 0.9 of the second goes unused, and the weight grows by 2 * 3
  // = 6.
  const WeightingConfig c = config({rule("F51", 0.5, 0.5, 2.0), rule("F51", 0.9, 0.9, 3.0), rule("F52", 1, 1, 1.0)},
                                   SigmaPolicy::Floor);
  const WorkingObservation obs[] = {optical("F51", 6e4), optical("F52", 6e4)};
  auto out = assign_observation_weights(c, obs);
  EXPECT_EQ(out.records[0].sigma_source, (SigmaSource{SigmaSource::Kind::StationRule, "F51"}));
  expect_matrix(out.weights[0], diag(0.5, 0.5), 6.0);
  ASSERT_TRUE(out.records[0].rule_scaling.has_value());
  EXPECT_EQ(out.records[0].rule_scaling->obs_codes, (std::vector<std::string>{"F51", "F51"}));
  EXPECT_EQ(out.records[0].rule_scaling->scale_product, 6.0);
  // A weight goes as 1/σ², so six times the weight equals sigmas shrunk by 1/√6, about 0.408.
  EXPECT_DOUBLE_EQ(out.records[0].rule_scaling->sigma_factor, 1.0 / std::sqrt(6.0));
  // A rule of scale 1 supplies sigmas and never scales.
  EXPECT_FALSE(out.records[1].rule_scaling.has_value());
  expect_matrix(out.weights[1], diag(1, 1));
}

TEST(Weighting, Correlations) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // A correlation is kept only if it is finite and its size is clearly below 1. The value 1.0 -
  // 1e-16 rounds to the largest double below 1 and is still dropped: 1 - rho² is only about
  // 2.2e-16 there, which leaves the covariance nearly singular.
  const struct {
    double rho;
    bool kept;
  } cases[] = {{0.0, true},  {0.99, true},  {-0.99, true}, {0.99999, true}, {1.0, false}, {-1.0, false},
               {1.0 - 1e-16, false}, {1.5, false}, {-3.0, false}, {nan, false}, {inf, false}};
  for (const auto& c : cases) {
    const WorkingObservation obs[] = {optical("F51", 6e4, std::pair(0.3, 0.4), c.rho)};
    auto out = assign_observation_weights(config({}, SigmaPolicy::DefaultOnly), obs);
    const WeightMatrix& w = out.weights[0];
    // A dropped correlation does not drop the observation, which gets the plain diagonal weights.
    if (!c.kept) {
      expect_matrix(w, diag(0.3, 0.4));
      continue;
    }
    // The full inverse: W times the covariance is the identity.
    const double sr = 0.3 * kArc, sd = 0.4 * kArc;
    const double cov[4] = {sr * sr, c.rho * sr * sd, c.rho * sr * sd, sd * sd};
    // The tolerance is wider than in expect_matrix(), since at 0.99999 the products are large and
    // nearly cancel.
    EXPECT_NEAR(w[0] * cov[0] + w[1] * cov[2], 1.0, 1e-9) << c.rho;
    EXPECT_NEAR(w[0] * cov[1] + w[1] * cov[3], 0.0, 1e-9) << c.rho;
    EXPECT_NEAR(w[2] * cov[1] + w[3] * cov[3], 1.0, 1e-9) << c.rho;
    // A positive determinant together with positive diagonal terms makes the matrix positive
    // definite.
    EXPECT_GT(w[0] * w[3] - w[1] * w[2], 0.0);
  }
}

TEST(Weighting, NightlyDeweighting) {
  struct Case {
    const char* name;
    std::vector<double> epochs;        // all at one station
    std::vector<std::uint64_t> night;  // expected night size per observation, 0: untouched
  };
  // A gap of more than 0.5 days ends a night, and so does a span of more than one day: 1.2 lies
  // only 0.3 after 0.9 but 1.2 after the first epoch, so it opens a second night of two. An
  // observation left alone, like the one at 3.0, belongs to no night.
  const Case cases[] = {
      {"five in one night", {0.0, 0.1, 0.2, 0.3, 0.4}, {5, 5, 5, 5, 5}},
      {"four are free", {0.0, 0.1, 0.2, 0.3}, {4, 4, 4, 4}},
      {"gaps too long", {0.0, 0.6, 1.2}, {0, 0, 0}},
      {"a night spans at most a day", {0.0, 0.3, 0.6, 0.9, 1.2, 1.5}, {4, 4, 4, 4, 2, 2}},
      {"input order does not matter", {0.4, 0.0, 0.3, 0.1, 0.2, 3.0}, {5, 5, 5, 5, 5, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<WorkingObservation> obs;
    for (double e : c.epochs) obs.push_back(optical("F51", 60000.0 + e, std::pair(0.5, 0.5)));
    auto out = assign_observation_weights(config({NightlyDeweighting{0.5}}, SigmaPolicy::DefaultOnly), obs);
    for (std::size_t i = 0; i < obs.size(); ++i) {
      const auto& nightly = out.records[i].nightly;
      const std::uint64_t n = c.night[i];
      if (n == 0) {
        EXPECT_FALSE(nightly.has_value()) << i;
        expect_matrix(out.weights[i], diag(0.5, 0.5));
        continue;
      }
      ASSERT_TRUE(nightly.has_value()) << i;
      // From five on, a night counts as much as four observations: with n = 5 the factor is 4/5 =
      // 0.8 and the sigmas grow by √1.25, about 1.118. Smaller nights are recorded with a factor
      // of 1.
      const double wf = n >= 5 ? 4.0 / n : 1.0;
      EXPECT_EQ(nightly->n_in_night, n);
      EXPECT_DOUBLE_EQ(nightly->weight_factor, wf);
      EXPECT_DOUBLE_EQ(nightly->sigma_factor, n >= 5 ? std::sqrt(n / 4.0) : 1.0);
      EXPECT_EQ(nightly->max_gap_days, 0.5);
      EXPECT_EQ(nightly->passes, 1u);
      expect_matrix(out.weights[i], diag(0.5, 0.5), wf);
    }
  }
  // Two stations observing at the same times never share a night.
  std::vector<WorkingObservation> obs;
  // Grouped by time alone, these eight would form one night of 8 with a factor of 0.5 instead of
  // two nights of 4.
  for (int k = 0; k < 4; ++k) {
    obs.push_back(optical("F51", 60000.0 + 0.1 * k));
    obs.push_back(optical("G96", 60000.0 + 0.1 * k));
  }
  auto out = assign_observation_weights(config({NightlyDeweighting{0.5}}, SigmaPolicy::DefaultOnly), obs);
  for (const auto& r : out.records) EXPECT_EQ(r.nightly->n_in_night, 4u);
}

TEST(Weighting, RadarObservationIsABrokenPrecondition) {
  WorkingObservation radar = optical("253", 6e4);
  radar.kind = ObservationKind::RadarDelay;
  // The radar observation comes second, so a valid one before it does not prevent the fault, and
  // the call returns no partial result.
  const WorkingObservation obs[] = {optical("F51", 6e4), radar};
  try {
    (void)assign_observation_weights(config({}, SigmaPolicy::Floor), obs);
    FAIL() << "no fault";
  } catch (const InternalFault& f) {
    EXPECT_STREQ(f.what(), "sigma() is optical-only; called on a radar delay observation");
  }
}

}  // namespace
}  // namespace korvanis::observations
