// Whether a fit's own statistics contradict its declared weights: the tail
// probability of the rejection count, each finding at its boundary (the
// critical values from SciPy: chi2.isf, norm.isf, binom.sf), and the station
// score test against a least-squares fit with the bias solved.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <random>
#include <string>
#include <vector>

#include "math/chi_square.h"
#include "od/consistency.h"

namespace korvanis::od {
namespace {

// Binomial tail P(K >= k), K ~ B(n, p), summed term by term.
double binomial_tail(std::size_t n, double p, std::size_t k) {
  double sum = 0.0;
  for (std::size_t j = k; j <= n; ++j) {
    const double log_choose = std::lgamma(n + 1.0) - std::lgamma(j + 1.0) - std::lgamma(n - j + 1.0);
    sum += std::exp(log_choose + j * std::log(p) + (n - j) * std::log1p(-p));
  }
  return sum;
}

TEST(WeightConsistency, AtLeastKEventsAgainstTheBinomialAndEnumeration) {
  for (const auto& [n, p, k] : std::vector<std::tuple<std::size_t, double, std::size_t>>{
           {27, 0.01, 1}, {27, 0.01, 3}, {27, 0.01, 4}, {12, 0.3, 5}, {5, 0.5, 5}, {40, 0.002, 2}}) {
    const std::vector<double> equal(n, p);
    EXPECT_NEAR(at_least_k_probability(equal, k), binomial_tail(n, p, k), 1e-12 * binomial_tail(n, p, k) + 1e-15)
        << n << " " << p << " " << k;
  }
  // Unequal probabilities: every outcome of ten events enumerated.
  const std::vector<double> p = {0.01, 0.2, 0.05, 0.5, 0.9, 0.003, 0.3, 0.15, 0.07, 0.6};
  for (std::size_t k = 0; k <= p.size() + 1; ++k) {
    double expected = 0.0;
    for (unsigned mask = 0; mask < (1u << p.size()); ++mask) {
      double prob = 1.0;
      std::size_t count = 0;
      for (std::size_t i = 0; i < p.size(); ++i) {
        const bool on = (mask >> i) & 1u;
        prob *= on ? p[i] : 1.0 - p[i];
        count += on ? 1 : 0;
      }
      if (count >= k) expected += prob;
    }
    EXPECT_NEAR(at_least_k_probability(p, k), expected, 1e-14) << k;
  }
}

FitObservation row(std::string station, double ra, double dec, bool kept, double chi2,
                   fit::RejectionReason::Kind reason = fit::RejectionReason::Kind::Adaptive) {
  FitObservation r;
  r.obs_code = std::move(station);
  r.selected = kept;
  r.ra_residual_arcsec = ra;
  r.dec_residual_arcsec = dec;
  r.chi2 = chi2;
  r.residual_covariance = std::array<double, 4>{0.09, 0.0, 0.0, 0.09};  // 0.3" each
  fit::RejectionDecision d;
  d.kept = kept;
  d.chi2 = chi2;
  d.threshold = 9.21;
  d.effective_threshold = 9.21;
  d.reason = fit::RejectionReason{kept ? fit::RejectionReason::Kind::Accepted : reason, {}};
  r.rejection = d;
  return r;
}

// n observations of one station with zero residuals, the last `rejected`
// rejected at chi-square `chi2`.
std::vector<FitObservation> arc(std::size_t n, std::size_t rejected, double chi2,
                                fit::RejectionReason::Kind reason = fit::RejectionReason::Kind::Adaptive) {
  std::vector<FitObservation> rows;
  for (std::size_t i = 0; i < n; ++i) rows.push_back(row("568", 0.0, 0.0, i + rejected < n, i + rejected < n ? 1.0 : chi2, reason));
  return rows;
}

std::vector<std::string> findings(std::span<const FitObservation> rows, double chi2 = 40.0, std::uint64_t dof = 40,
                                  std::span<const StationOffsetTest> offsets = {},
                                  const std::optional<std::vector<fit::StationBiasEstimate>>& biases = std::nullopt) {
  return weight_consistency_findings(rows, chi2, dof, offsets, biases);
}

TEST(WeightConsistency, RejectionsAtTheirBoundaries) {
  // A 9.21 gate passes a good observation with probability e^-4.605 = 0.01:
  // among 27, three rejections have p = 2.4e-3, four 1.5e-4 (binom.sf).
  EXPECT_TRUE(findings(arc(27, 3, 12.0)).empty());
  const auto four = findings(arc(27, 4, 12.0));
  ASSERT_EQ(four.size(), 1u);
  EXPECT_EQ(four[0],
            "4 of its 27 observations were left out of the fit with residuals within 10 sigma, where the declared "
            "uncertainties make 0.27 such rejections expected (p = 1.5e-4)");
  // Gross errors, beyond 10 sigma, say nothing of the weights; a staged fit
  // that never took observations in counts as rejecting them.
  EXPECT_TRUE(findings(arc(27, 4, 100.5)).empty());
  EXPECT_EQ(findings(arc(27, 4, 100.0)).size(), 1u);
  EXPECT_EQ(findings(arc(27, 4, 12.0, fit::RejectionReason::Kind::NeverAbsorbed)).size(), 1u);
  EXPECT_TRUE(findings(arc(27, 4, 12.0, fit::RejectionReason::Kind::OutsideArc)).empty());
  // More than a quarter of the judged observations, whatever their size.
  EXPECT_TRUE(findings(arc(24, 6, 500.0)).empty());
  const auto seven = findings(arc(27, 7, 500.0));
  ASSERT_EQ(seven.size(), 1u);
  EXPECT_EQ(seven[0], "7 of its 27 observations were left out of the fit as outliers, more than a quarter");
  EXPECT_TRUE(rejects_a_large_share(arc(27, 7, 500.0)));
  EXPECT_FALSE(rejects_a_large_share(arc(24, 6, 500.0)));
  // Rows the gate never judged (radar, set aside) do not count.
  auto rows = arc(27, 7, 500.0);
  for (std::size_t i = 20; i < 27; ++i) rows[i].rejection->reason.kind = fit::RejectionReason::Kind::UnsupportedObservatory;
  EXPECT_TRUE(findings(rows).empty());
}

// Four rejections near the gate among 27 are flagged when a gate or a staged
// fit left them out, whichever gate; rows set aside for any other reason say
// nothing of the weights.
TEST(WeightConsistency, EveryGateKindAndNoOtherCounts) {
  using K = fit::RejectionReason::Kind;
  const struct {
    K kind;
    bool gate;
  } kinds[] = {
      {K::Accepted, false},
      {K::ChiSquared, true},
      {K::SigmaClip, true},
      {K::Cmc2003, true},
      {K::CooksDistance, true},
      {K::Adaptive, true},
      {K::UnsupportedObservatory, false},
      {K::SpacecraftKernelMissing, false},
      {K::PerObservationSiteRequired, false},
      {K::ObserverConstructionFailed, false},
      {K::RadarObservationsUnsupported, false},
      {K::OccultationObservationsUnsupported, false},
      {K::OutsideArc, false},
      {K::NeverAbsorbed, true},
      {K::MissingJacobian, false},
      {K::NonFiniteChi2, false},
      {K::InvalidWeight, false},
  };
  for (const auto& k : kinds) {
    EXPECT_EQ(findings(arc(27, 4, 12.0, k.kind)).size(), k.gate ? 1u : 0u) << fit::RejectionReason{k.kind, {}}.name();
  }
}

// A gate threshold below one still judges its rows: a good observation passes
// a threshold t with probability e^(-t/2), so under t = 1 four rejections of
// 27 are ordinary (binom.sf(3, 27, e^-0.5) = 0.9999999), and all 27 are
// 27 e^-0.5 = 16.38 expected with p = e^-13.5 = 1.4e-6. Either the effective
// threshold or, without one, the configured threshold is the one judged by.
TEST(WeightConsistency, RejectionsUnderAThresholdBelowOne) {
  for (const double t : {1.0, 0.5, 1e-3}) {
    for (const bool effective : {true, false}) {
      auto rows = arc(27, 4, 12.0);
      for (FitObservation& r : rows) {
        r.rejection->threshold = t;
        r.rejection->effective_threshold = effective ? std::optional<double>(t) : std::nullopt;
      }
      const auto out = findings(rows);
      EXPECT_TRUE(out.empty()) << t << " " << effective << ": " << (out.empty() ? "" : out[0]);
    }
  }
  // A threshold that is not a positive number gives its row no chance of
  // passing: the four rejections are judged against the other 23 rows
  // (binom.sf(3, 23, 0.01) = 7.6e-5).
  auto unjudged = arc(27, 4, 12.0);
  const double bad[] = {0.0, -1.0, HUGE_VAL, std::nan("")};
  for (std::size_t i = 0; i < 4; ++i) {
    unjudged[i].rejection->threshold = bad[i];
    unjudged[i].rejection->effective_threshold = bad[i];
  }
  const auto judged_by_the_rest = findings(unjudged);
  ASSERT_EQ(judged_by_the_rest.size(), 1u);
  EXPECT_EQ(judged_by_the_rest[0],
            "4 of its 27 observations were left out of the fit with residuals within 10 sigma, where the declared "
            "uncertainties make 0.23 such rejections expected (p = 7.6e-5)");
  auto all = arc(27, 27, 12.0);
  for (FitObservation& r : all) {
    r.rejection->threshold = 1.0;
    r.rejection->effective_threshold = 1.0;
  }
  const auto flagged = findings(all);
  ASSERT_EQ(flagged.size(), 2u);
  EXPECT_EQ(flagged[0],
            "27 of its 27 observations were left out of the fit with residuals within 10 sigma, where the declared "
            "uncertainties make 16.38 such rejections expected (p = 1.4e-6)");
}

TEST(WeightConsistency, ChiSquareAtItsBoundary) {
  // chi2.isf(1e-3, 48) = 84.037.
  const auto rows = arc(27, 0, 0.0);
  EXPECT_TRUE(findings(rows, 84.03, 48).empty());
  const auto high = findings(rows, 84.06, 48);
  ASSERT_EQ(high.size(), 1u);
  EXPECT_EQ(high[0],
            "its chi-square 84.1 on 48 degrees of freedom (reduced 1.75) is improbable under the declared "
            "uncertainties (p = 9.9e-4)");
  EXPECT_TRUE(findings(rows, 1e9, 0).empty());  // no degrees of freedom: nothing to judge
  // Improbable means a tail below the false-alarm rate: a chi-square whose
  // tail is exactly 1e-3 (found among the doubles next to 2 ln 1000 on two
  // degrees of freedom) is not flagged, the next one up is.
  double at = 2.0 * std::log(1000.0);
  for (int step = 0; step < 64 && math::chi_square_survival(2, at) != kConsistencyFalseAlarm; ++step) {
    at = std::nextafter(at, math::chi_square_survival(2, at) > kConsistencyFalseAlarm ? 100.0 : 0.0);
  }
  ASSERT_EQ(math::chi_square_survival(2, at), kConsistencyFalseAlarm);
  EXPECT_TRUE(findings(rows, at, 2).empty());
  double above = at;
  while (!(math::chi_square_survival(2, above) < kConsistencyFalseAlarm)) above = std::nextafter(above, 100.0);
  EXPECT_EQ(findings(rows, above, 2).size(), 1u);
}

TEST(WeightConsistency, StationOffsetsAgainstTheScatterAboutEachStation) {
  // Two stations share 1e-3: chi2.isf(5e-4, 2) = 15.2018.
  std::vector<FitObservation> rows;
  for (int i = 0; i < 10; ++i) rows.push_back(row(i % 2 ? "691" : "568", 0.0, 0.0, true, 0.0));
  std::vector<StationOffsetTest> offsets = {{"568", 5, -0.2, 0.1, 15.19}, {"691", 5, 0.25, -0.1, 15.0}};
  EXPECT_TRUE(findings(rows, 10.0, 14, offsets).empty());
  offsets[0].chi2 = 15.21;
  const auto flagged = findings(rows, 10.0, 14, offsets);
  ASSERT_EQ(flagged.size(), 1u);
  EXPECT_EQ(flagged[0],
            "the residuals of station 568 hold an offset of -0.20\" in RA and 0.10\" in Dec over its 5 fitted "
            "observations that the orbit cannot absorb, 3.9 sigma (p = 5.0e-4): a bias of that station that the fit "
            "does not model");
  // Residuals scattered about each station's own mean by δ = 0.3674" in
  // both coordinates: 8 rows, 12 degrees of freedom, a scatter of
  // 16 δ² / 0.09 / 12 = 2 per degree of freedom, which halves every offset's
  // chi-square; a shift common to every row does not count.
  std::vector<FitObservation> wide;
  const double delta = std::sqrt(0.135);
  for (int i = 0; i < 8; ++i) {
    const double s = (i / 2) % 2 ? delta : -delta;
    wide.push_back(row(i % 2 ? "691" : "568", 5.0 + s, s, true, 0.0));
  }
  EXPECT_TRUE(findings(wide, 10.0, 14, offsets).empty());
  offsets[0].chi2 = 2.0 * 15.21;
  EXPECT_EQ(findings(wide, 10.0, 14, offsets).size(), 1u);
  offsets[0].chi2 = 2.0 * 15.19;
  EXPECT_TRUE(findings(wide, 10.0, 14, offsets).empty());
}

// The scale of the offset tests with correlated RA/Dec weights: each row
// weighted by the inverse of its own covariance, each station's residuals
// taken about their weighted mean (ΣW)⁻¹ΣWr. NumPy on these six rows (three
// of 568, two of 691, one of F51 that adds no degree of freedom) gives a
// scatter of 68.8383 on 6 degrees of freedom, 11.47305 per degree; one offset
// test is then flagged above 11.47305 · 2 ln 1000 = 158.50604.
TEST(WeightConsistency, ScatterAboutStationMeansWithCorrelatedWeights) {
  struct Row {
    const char* station;
    double ra, dec;
    std::array<double, 4> covariance;
  };
  const Row fixture[] = {
      {"568", 1.2, -0.4, {0.09, 0.06, 0.06, 0.16}}, {"568", 0.3, 0.9, {0.16, -0.05, -0.05, 0.09}},
      {"568", -0.5, 0.2, {0.04, 0.03, 0.03, 0.25}}, {"691", 2.0, 1.5, {0.25, 0.1, 0.1, 0.09}},
      {"691", 0.4, 2.6, {0.09, 0.0, 0.0, 0.09}},    {"F51", 5.0, -3.0, {0.09, 0.02, 0.02, 0.09}},
  };
  std::vector<FitObservation> rows;
  for (const Row& f : fixture) {
    rows.push_back(row(f.station, f.ra, f.dec, true, 0.0));
    rows.back().residual_covariance = f.covariance;
  }
  // Rows that cannot be weighted add nothing: a residual not finite, a
  // covariance singular, indefinite or absent.
  const Row unweighted[] = {
      {"568", std::nan(""), 0.5, {0.09, 0.0, 0.0, 0.09}}, {"568", 0.5, HUGE_VAL, {0.09, 0.0, 0.0, 0.09}},
      {"568", 3.0, -2.0, {0.09, 0.09, 0.09, 0.09}},       {"691", 3.0, -2.0, {0.09, 0.2, 0.2, 0.09}},
      {"691", -4.0, 1.0, {-0.09, 0.0, 0.0, 0.09}},
  };
  for (const Row& f : unweighted) {
    rows.push_back(row(f.station, f.ra, f.dec, true, 0.0));
    rows.back().residual_covariance = f.covariance;
  }
  rows.push_back(row("691", 7.0, 7.0, true, 0.0));
  rows.back().residual_covariance.reset();
  const double boundary = 158.5060363382956;
  for (const auto& [factor, flagged] : {std::pair{1.0 - 1e-6, 0u}, std::pair{1.0 + 1e-6, 1u}}) {
    const std::vector<StationOffsetTest> offsets = {{"568", 3, 0.5, -0.3, factor * boundary}};
    EXPECT_EQ(findings(rows, 6.0, 6, offsets).size(), flagged) << factor;
  }
}

// An RA/Dec bias of a station with 12 observations, estimated at (ra, dec)
// with posterior σ 0.06" under a prior of σ `prior`.
fit::StationBiasEstimate radec_bias(const std::string& code, double ra, double dec, double prior) {
  fit::StationBiasEstimate b;
  b.obs_code = code;
  b.n_obs = 12;
  b.ra_arcsec = ra;
  b.dec_arcsec = dec;
  b.sigma_ra_arcsec = b.sigma_dec_arcsec = 0.06;
  b.prior_sigma_arcsec = prior;
  return b;
}

TEST(WeightConsistency, BiasPriorsTheDataContradict) {
  // Prior 0.1", posterior 0.06": the estimate spreads by 0.08"; one station's
  // two components share 1e-3, norm.isf(2.5e-4) = 3.4808.
  fit::StationBiasEstimate b = radec_bias("691", 0.278, 0.0, 0.1);
  const std::vector<FitObservation> rows = arc(27, 0, 0.0);
  EXPECT_TRUE(findings(rows, 40.0, 40, {}, std::vector{b}).empty());
  b.dec_arcsec = -0.2790;
  const auto flagged = findings(rows, 40.0, 40, {}, std::vector{b});
  ASSERT_EQ(flagged.size(), 1u);
  EXPECT_EQ(flagged[0],
            "the bias of station 691 is estimated at 0.28\" in RA and -0.28\" in Dec, 3.5 times the spread its 0.1\" "
            "prior allows (p = 4.9e-4): the prior is too tight for these data");
  // Data that resolve nothing leave the estimate at its prior: no test.
  b.sigma_ra_arcsec = b.sigma_dec_arcsec = 0.1;
  EXPECT_TRUE(findings(rows, 40.0, 40, {}, std::vector{b}).empty());
  // A timing bias against its own prior, in seconds.
  fit::StationBiasEstimate t;
  t.obs_code = "F51";
  t.timing_sec = 4.0;
  t.sigma_timing_sec = 0.6;
  t.prior_sigma_timing_sec = 1.0;
  const auto timing = findings(rows, 40.0, 40, {}, std::vector{t});
  ASSERT_EQ(timing.size(), 1u);
  EXPECT_EQ(timing[0],
            "the timing bias of station F51 is estimated at 4 s, 5.0 times the spread its 1 s prior allows (p = "
            "5.7e-7): the prior is too tight for these data");
}

// Every tested component shares the false-alarm probability, a timing prior
// under a second as much as any: an RA/Dec estimate 3.55 times its spread
// (p = 3.85e-4) is flagged against two components (norm.isf(2.5e-4) =
// 3.4808) but not against three (norm.isf(1.667e-4) = 3.5879); a timing prior
// with no timing estimate tests nothing and shares nothing.
TEST(WeightConsistency, EveryTestedPriorSharesTheFalseAlarmProbability) {
  const std::vector<FitObservation> rows = arc(27, 0, 0.0);
  const fit::StationBiasEstimate radec = radec_bias("691", 0.284, 0.0, 0.1);
  fit::StationBiasEstimate clock;
  clock.obs_code = "F51";
  clock.timing_sec = 0.1;  // 0.25 times the spread of a 0.5 s prior, σ 0.3 s: p = 0.80
  clock.sigma_timing_sec = 0.3;
  clock.prior_sigma_timing_sec = 0.5;
  fit::StationBiasEstimate untimed = clock;
  untimed.timing_sec.reset();
  struct Case {
    std::vector<fit::StationBiasEstimate> biases;
    std::size_t flagged;
  };
  const Case cases[] = {
      {{radec}, 1}, {{radec, clock}, 0}, {{radec, untimed}, 1}, {{clock}, 0}, {{untimed}, 0},
  };
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    EXPECT_EQ(findings(rows, 40.0, 40, {}, cases[k].biases).size(), cases[k].flagged) << "case " << k;
  }
}

// A prior σ of 0 is no prior (the configuration interfaces replace 0 by
// their default before any fit): nothing to test the estimate against, so no
// finding however far the estimate lies from zero, alone or beside a station
// whose prior is tested.
TEST(WeightConsistency, AZeroPriorIsNoPrior) {
  const std::vector<FitObservation> rows = arc(27, 0, 0.0);
  const fit::StationBiasEstimate zero = radec_bias("568", 5.0, -5.0, 0.0);
  fit::StationBiasEstimate clock;
  clock.obs_code = "F51";
  clock.timing_sec = 40.0;
  clock.sigma_timing_sec = 0.6;
  clock.prior_sigma_timing_sec = 0.0;
  EXPECT_TRUE(findings(rows, 40.0, 40, {}, std::vector{zero}).empty());
  EXPECT_TRUE(findings(rows, 40.0, 40, {}, std::vector{clock}).empty());
  EXPECT_TRUE(findings(rows, 40.0, 40, {}, std::vector{zero, clock}).empty());
  // Beside a tested station (norm.isf(2.5e-4) = 3.4808 for its own two
  // components), only that station is named.
  const auto flagged = findings(rows, 40.0, 40, {}, std::vector{zero, radec_bias("691", 0.28, 0.0, 0.1)});
  ASSERT_EQ(flagged.size(), 1u);
  EXPECT_EQ(flagged[0].rfind("the bias of station 691 is estimated at 0.28\"", 0), 0u) << flagged[0];
}

// Gauss-Jordan solve of a small dense system, for the reference fits.
std::vector<double> solve(std::vector<std::vector<double>> a, std::vector<double> b) {
  const std::size_t n = b.size();
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t pivot = c;
    for (std::size_t r = c + 1; r < n; ++r) {
      if (std::abs(a[r][c]) > std::abs(a[pivot][c])) pivot = r;
    }
    std::swap(a[c], a[pivot]);
    std::swap(b[c], b[pivot]);
    for (std::size_t r = 0; r < n; ++r) {
      if (r == c) continue;
      const double f = a[r][c] / a[c][c];
      for (std::size_t k = c; k < n; ++k) a[r][k] -= f * a[c][k];
      b[r] -= f * b[c];
    }
  }
  for (std::size_t r = 0; r < n; ++r) b[r] /= a[r][r];
  return b;
}

// Weighted linear least squares of y = A p: the solution and its chi-square.
std::pair<std::vector<double>, double> least_squares(const std::vector<std::vector<double>>& rows,
                                                     const std::vector<double>& y, const std::vector<double>& w) {
  const std::size_t m = rows[0].size();
  std::vector<std::vector<double>> n(m, std::vector<double>(m, 0.0));
  std::vector<double> g(m, 0.0);
  for (std::size_t i = 0; i < y.size(); ++i) {
    for (std::size_t a = 0; a < m; ++a) {
      g[a] += rows[i][a] * w[i] * y[i];
      for (std::size_t b = 0; b < m; ++b) n[a][b] += rows[i][a] * w[i] * rows[i][b];
    }
  }
  const std::vector<double> p = solve(n, g);
  double chi2 = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    double r = y[i];
    for (std::size_t a = 0; a < m; ++a) r -= rows[i][a] * p[a];
    chi2 += w[i] * r * r;
  }
  return {p, chi2};
}

TEST(WeightConsistency, StationScoreTestIsTheChiSquareABiasRemoves) {
  // A linear model of 14 observations (two components each) from two
  // stations, one with a bias: the score test of each station equals the
  // drop in chi-square when that station's bias is solved beside the six
  // parameters, and its offset the bias that fit finds.
  constexpr double kRad = 4.84813681109536e-6;  // one arcsecond
  std::mt19937_64 rng(75);
  std::normal_distribution<double> normal;
  const std::size_t n = 14;
  const double sigma = 0.3 * kRad;
  std::vector<std::string> stations;
  std::vector<fit::Weight2> weights;
  fit::OpticalAssembly<6> payload;
  std::vector<std::vector<double>> design;  // one row per component
  std::vector<double> y, w;
  const std::array<double, 2> bias = {0.8 * kRad, -0.5 * kRad};
  for (std::size_t i = 0; i < n; ++i) {
    stations.push_back(i % 3 == 0 ? "691" : "568");
    weights.push_back(fit::Weight2{1.0 / (sigma * sigma), 0.0, 0.0, 1.0 / (sigma * sigma)});
    fit::RowPair<6> j{};
    for (std::size_t a = 0; a < 2; ++a) {
      std::vector<double> d(6);
      for (std::size_t c = 0; c < 6; ++c) d[c] = j[a][c] = normal(rng) * (1.0 + static_cast<double>(i) / n);
      design.push_back(d);
      y.push_back(sigma * normal(rng) + (stations[i] == "691" ? bias[a] : 0.0));
      w.push_back(1.0 / (sigma * sigma));
    }
    payload.rows.push_back(j);
  }
  const auto [x, chi2_orbit] = least_squares(design, y, w);
  for (std::size_t i = 0; i < n; ++i) {
    fit::Residual2 r{};
    for (std::size_t a = 0; a < 2; ++a) {
      r[a] = y[2 * i + a];
      for (std::size_t c = 0; c < 6; ++c) r[a] -= design[2 * i + a][c] * x[c];
    }
    payload.residuals.push_back(r);
    for (std::size_t a = 0; a < 6; ++a) {
      for (std::size_t b = 0; b < 6; ++b) {
        payload.normal[a * 6 + b] += design[2 * i][a] * w[2 * i] * design[2 * i][b] +
                                     design[2 * i + 1][a] * w[2 * i + 1] * design[2 * i + 1][b];
      }
    }
  }
  std::vector<std::size_t> selection(n);
  for (std::size_t i = 0; i < n; ++i) selection[i] = i;
  const auto tests = station_offset_tests<6>(payload, payload.normal, selection, weights, stations);
  ASSERT_EQ(tests.size(), 2u);
  for (const StationOffsetTest& t : tests) {
    std::vector<std::vector<double>> augmented = design;
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t a = 0; a < 2; ++a) {
        augmented[2 * i + a].push_back(stations[i] == t.obs_code && a == 0 ? 1.0 : 0.0);
        augmented[2 * i + a].push_back(stations[i] == t.obs_code && a == 1 ? 1.0 : 0.0);
      }
    }
    const auto [p, chi2_biased] = least_squares(augmented, y, w);
    EXPECT_NEAR(t.chi2, chi2_orbit - chi2_biased, 1e-8 * chi2_orbit) << t.obs_code;
    EXPECT_NEAR(t.ra_arcsec, p[6] / kRad, 1e-7) << t.obs_code;
    EXPECT_NEAR(t.dec_arcsec, p[7] / kRad, 1e-7) << t.obs_code;
    EXPECT_EQ(t.n_obs, t.obs_code == "691" ? 5u : 9u);
  }
  EXPECT_GT(tests[1].chi2, 20.0);  // the planted bias shows
  // Fewer than three rows of a station: no test of it.
  const std::vector<std::size_t> few = {0, 1, 2, 4, 5, 7, 8};
  fit::OpticalAssembly<6> part = payload;
  part.rows.clear();
  part.residuals.clear();
  for (const std::size_t i : few) {
    part.rows.push_back(payload.rows[i]);
    part.residuals.push_back(payload.residuals[i]);
  }
  const auto partial = station_offset_tests<6>(part, part.normal, few, weights, stations);
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_EQ(partial[0].obs_code, "568");
  // A row of either component not finite is left out of its station's sums.
  for (const fit::Residual2 bad : {fit::Residual2{std::nan(""), 0.0}, fit::Residual2{0.0, HUGE_VAL}}) {
    fit::OpticalAssembly<6> more = payload;
    std::vector<std::size_t> wider = selection;
    std::vector<fit::Weight2> more_weights = weights;
    std::vector<std::string> more_stations = stations;
    more.rows.push_back(payload.rows[0]);
    more.residuals.push_back(bad);
    wider.push_back(n);
    more_weights.push_back(weights[0]);
    more_stations.push_back("691");
    const auto kept = station_offset_tests<6>(more, more.normal, wider, more_weights, more_stations);
    ASSERT_EQ(kept.size(), tests.size());
    for (std::size_t k = 0; k < kept.size(); ++k) {
      EXPECT_EQ(kept[k].n_obs, tests[k].n_obs) << kept[k].obs_code;
      EXPECT_EQ(kept[k].chi2, tests[k].chi2) << kept[k].obs_code;
    }
  }
  // A selected row without a weight or without a station is left out too.
  for (const bool weighted : {false, true}) {
    fit::OpticalAssembly<6> more = payload;
    std::vector<std::size_t> wider = selection;
    std::vector<fit::Weight2> more_weights = weights;
    std::vector<std::string> more_stations = stations;
    more.rows.push_back(payload.rows[0]);
    more.residuals.push_back(payload.residuals[0]);
    wider.push_back(n);
    if (weighted) more_weights.push_back(weights[0]);
    else more_stations.push_back("691");
    const auto kept = station_offset_tests<6>(more, more.normal, wider, more_weights, more_stations);
    ASSERT_EQ(kept.size(), tests.size());
    for (std::size_t k = 0; k < kept.size(); ++k) {
      EXPECT_EQ(kept[k].n_obs, tests[k].n_obs) << kept[k].obs_code;
      EXPECT_EQ(kept[k].chi2, tests[k].chi2) << kept[k].obs_code;
    }
  }
}

TEST(WeightConsistency, RadarRowsHoldTheOrbitTheStationTestIsJudgedAgainst) {
  // A short arc: one combination of the orbit moves every optical position by
  // the same offset, as a bias would, and the optical rows alone could take
  // a common offset of their residuals into the orbit. Sharp range rows
  // (radar) fix that combination, so at the joint solution the residuals
  // keep their noise's common offset. Judged against the optical information
  // alone, the station that holds most observations would seem to carry an
  // offset the orbit cannot absorb; against the whole information the test
  // is the chi-square drop of that station's bias solved in the joint fit.
  constexpr double kRad = 4.84813681109536e-6;
  std::mt19937_64 rng(87);
  std::normal_distribution<double> normal;
  const std::size_t n = 12;
  const double sigma = 0.3 * kRad;
  std::vector<std::string> stations;
  std::vector<fit::Weight2> weights;
  fit::OpticalAssembly<6> payload;
  std::vector<std::vector<double>> design;
  std::vector<double> y, w;
  const std::array<double, 6> truth = {2e-6, -1e-6, 3e-6, 1e-6, 2e-6, -2e-6};
  for (std::size_t i = 0; i < n; ++i) {
    stations.push_back(i % 4 == 0 ? "568" : "691");
    weights.push_back(fit::Weight2{1.0 / (sigma * sigma), 0.0, 0.0, 1.0 / (sigma * sigma)});
    fit::RowPair<6> j{};
    for (std::size_t a = 0; a < 2; ++a) {
      std::vector<double> d(6);
      d[0] = a == 0 ? 1.0 : 0.5;  // the same on every row
      for (std::size_t c = 1; c < 6; ++c) d[c] = normal(rng);
      double value = sigma * normal(rng);
      for (std::size_t c = 0; c < 6; ++c) value += d[c] * truth[c];
      for (std::size_t c = 0; c < 6; ++c) j[a][c] = d[c];
      design.push_back(d);
      y.push_back(value);
      w.push_back(1.0 / (sigma * sigma));
    }
    payload.rows.push_back(j);
  }
  const std::size_t optical_components = design.size();
  const double radar_sigma = 1e-3 * sigma;
  for (std::size_t k = 0; k < 3; ++k) {
    std::vector<double> d(6, 0.0);
    d[0] = 1.0 + 0.1 * static_cast<double>(k);
    d[1 + k] = 0.01;
    double value = radar_sigma * (k == 1 ? 1.0 : -0.5);
    for (std::size_t c = 0; c < 6; ++c) value += d[c] * truth[c];
    design.push_back(d);
    y.push_back(value);
    w.push_back(1.0 / (radar_sigma * radar_sigma));
  }
  const auto [x, chi2_joint] = least_squares(design, y, w);
  fit::NormalMatrix<6> whole{};
  for (std::size_t r = 0; r < design.size(); ++r) {
    for (std::size_t a = 0; a < 6; ++a) {
      for (std::size_t b = 0; b < 6; ++b) {
        const double v = design[r][a] * w[r] * design[r][b];
        whole[a * 6 + b] += v;
        if (r < optical_components) payload.normal[a * 6 + b] += v;
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    fit::Residual2 r{};
    for (std::size_t a = 0; a < 2; ++a) {
      r[a] = y[2 * i + a];
      for (std::size_t c = 0; c < 6; ++c) r[a] -= design[2 * i + a][c] * x[c];
    }
    payload.residuals.push_back(r);
  }
  std::vector<std::size_t> selection(n);
  for (std::size_t i = 0; i < n; ++i) selection[i] = i;
  const auto tests = station_offset_tests<6>(payload, whole, selection, weights, stations);
  ASSERT_EQ(tests.size(), 2u);
  for (const StationOffsetTest& t : tests) {
    std::vector<std::vector<double>> augmented = design;
    for (std::size_t r = 0; r < design.size(); ++r) {
      const bool here = r < optical_components && stations[r / 2] == t.obs_code;
      augmented[r].push_back(here && r % 2 == 0 ? 1.0 : 0.0);
      augmented[r].push_back(here && r % 2 == 1 ? 1.0 : 0.0);
    }
    const auto [p, chi2_biased] = least_squares(augmented, y, w);
    EXPECT_NEAR(t.chi2, chi2_joint - chi2_biased, 1e-6 * chi2_joint + 1e-9) << t.obs_code;
    EXPECT_NEAR(t.ra_arcsec, p[6] / kRad, 1e-6) << t.obs_code;
    EXPECT_NEAR(t.dec_arcsec, p[7] / kRad, 1e-6) << t.obs_code;
    EXPECT_LT(t.chi2, 13.8) << t.obs_code;  // p > 1e-3 for two degrees of freedom
  }
  // Judged against the optical rows' information alone, the same residuals
  // raise a phantom at the station that holds most of them (p < 1e-3).
  const auto optical_only = station_offset_tests<6>(payload, payload.normal, selection, weights, stations);
  double worst = 0.0;
  for (const StationOffsetTest& t : optical_only) worst = std::max(worst, t.chi2);
  EXPECT_GT(worst, 13.8);
}

TEST(WeightConsistency, AStationBiasTheOrbitAbsorbsWholeIsNotTested) {
  // One station, and rows in which a constant offset is a combination of the
  // solved parameters: nothing of a bias is left to test.
  fit::OpticalAssembly<6> payload;
  std::vector<fit::Weight2> weights;
  std::vector<std::string> stations;
  std::vector<std::size_t> selection;
  for (std::size_t i = 0; i < 8; ++i) {
    fit::RowPair<6> j{};
    j[0][0] = 1.0;
    j[1][1] = 1.0;
    j[0][2] = static_cast<double>(i);
    j[1][3] = static_cast<double>(i * i);
    payload.rows.push_back(j);
    payload.residuals.push_back({1e-7, -1e-7});
    weights.push_back(fit::Weight2{1e10, 0.0, 0.0, 1e10});
    stations.push_back("568");
    selection.push_back(i);
  }
  for (std::size_t i = 0; i < 6; ++i) payload.normal[i * 6 + i] = 1.0;
  for (const auto& j : payload.rows) {
    for (std::size_t a = 0; a < 6; ++a) {
      for (std::size_t b = 0; b < 6; ++b) payload.normal[a * 6 + b] += 1e10 * (j[0][a] * j[0][b] + j[1][a] * j[1][b]);
    }
  }
  EXPECT_TRUE(station_offset_tests<6>(payload, payload.normal, selection, weights, stations).empty());
  // A normal matrix with half the information the rows hold doubles the
  // covariance: S = ΣW − 2ΣW is negative definite, its determinant positive,
  // and nothing is tested.
  for (double& x : payload.normal) x *= 0.5;
  EXPECT_TRUE(station_offset_tests<6>(payload, payload.normal, selection, weights, stations).empty());
}

// Only the RA offset is a combination of the parameters, and a prior on
// them keeps a sliver of it: with weights of correlation 0.6 the offsets
// keep 6.08e-10 of the information a station's sums hold (a prior of 100)
// or 1.216e-9 (200), against a limit of 1e-9. The tested one's offsets and
// chi-square are NumPy's (numpy.linalg.solve on the same sums).
TEST(WeightConsistency, AnOffsetIsTestedFromAThousandMillionthOfItsInformation) {
  for (const double prior : {100.0, 200.0}) {
    SCOPED_TRACE(prior);
    fit::OpticalAssembly<6> payload;
    std::vector<fit::Weight2> weights;
    std::vector<std::string> stations;
    std::vector<std::size_t> selection;
    const fit::Weight2 w{1e10, 0.6e10, 0.6e10, 1e10};
    for (std::size_t i = 0; i < 8; ++i) {
      fit::RowPair<6> j{};
      j[0][0] = 1.0;
      j[0][2] = static_cast<double>(i);
      j[1][3] = static_cast<double>(i * i);
      payload.rows.push_back(j);
      payload.residuals.push_back({1e-7, -1e-7});
      weights.push_back(w);
      stations.push_back("F51");
      selection.push_back(i);
    }
    for (std::size_t i = 0; i < 6; ++i) payload.normal[i * 6 + i] = prior;
    for (const auto& j : payload.rows) {
      for (std::size_t a = 0; a < 6; ++a) {
        for (std::size_t b = 0; b < 6; ++b) {
          for (std::size_t p = 0; p < 2; ++p) {
            for (std::size_t q = 0; q < 2; ++q) payload.normal[a * 6 + b] += j[p][a] * w[p * 2 + q] * j[q][b];
          }
        }
      }
    }
    const auto tests = station_offset_tests<6>(payload, payload.normal, selection, weights, stations);
    if (prior == 100.0) {
      EXPECT_TRUE(tests.empty());
      continue;
    }
    ASSERT_EQ(tests.size(), 1u);
    EXPECT_EQ(tests[0].n_obs, 8u);
    EXPECT_NEAR(tests[0].ra_arcsec, 3.30023693e+06, 1e-5 * 3.3e6);
    EXPECT_NEAR(tests[0].dec_arcsec, -4.56706962e-02, 1e-5 * 4.6e-2);
    EXPECT_NEAR(tests[0].chi2, 51200.00122, 1e-5 * 51200.0);
  }
}

}  // namespace
}  // namespace korvanis::od
