// The small-body database answer read into a row: the parameter blocks
// (non-gravitational g(r) rules, DT, area-to-mass ratio, photometric models and
// their sigma fallbacks) from a table of answers, and the covariance reordered
// from the service's element order, each entry checked by its labels.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "data/web_clients.h"
#include "observations/radar_json.h"

namespace korvanis::data {
namespace {

using nlohmann::json;

// Builds small SBDB answers by hand, converts them with sbdb_orbit_from_answer and checks where
// each number lands in the resulting row. The covariance rows are filled so that a value tells its
// own position, and entry recomputes it, so an expectation names the row and column it must come
// from. Tests of accepted answers go through read, which throws on a refusal; tests of refusals
// call the converter directly to compare the error text. Angles arrive in degrees and are expected
// in radians, hence the kDeg factors. The last test does the same for radar records.
constexpr double kDeg = std::numbers::pi / 180.0;

// An answer with the given `model_pars`, `phys_par` and covariance rows.
json answer(const json& model_pars, const json& phys_par = json::array(), const json& rows = nullptr) {
  // The elements stand in another order than the row's q, e, i, node, peri, tp, so a reader that
  // took them by position instead of by name would fail the checks on the state.
  json a = json::parse(R"({"object":{"fullname":"1 Ceres"},"orbit":{"orbit_id":"47","epoch":"2460600.5",
    "elements":[{"name":"e","value":"0.08"},{"name":"q","value":"2.55"},{"name":"tp","value":"2460500.5"},
                {"name":"om","value":"80.3"},{"name":"w","value":"73.6"},{"name":"i","value":"10.6"}]}})");
  // A null model_pars, an empty phys_par and null rows leave their member out of the answer
  // altogether, which is how the tests get an answer without that block.
  if (!model_pars.is_null()) a["orbit"]["model_pars"] = model_pars;
  if (!phys_par.empty()) a["phys_par"] = phys_par;
  // The covariance epoch equals the orbit's, so the state stays the one in the orbit's own
  // elements. The block has no labels, so its rows count in the service's order e, q, tp, node,
  // peri, i, followed by the solved parameters.
  if (!rows.is_null()) a["orbit"]["covariance"] = json{{"epoch", "2460600.5"}, {"data", rows}};
  return a;
}

// The optional n is the parameter's 1-based place among the solved parameters, which follow the
// six elements. Its zero-based covariance row is therefore 5 + n: n = 2 means row 7. Without sigma
// or n the member is absent, not null.
json par(const char* name, const char* value, const char* sigma = nullptr, std::optional<int> n = std::nullopt) {
  json p{{"name", name}, {"value", value}};
  if (sigma != nullptr) p["sigma"] = sigma;
  if (n) p["n"] = *n;
  return p;
}

// An n x n covariance whose entry (r, c) = (r, c) = 1 + r + c/100 for r >= c:
// every unordered pair holds its own value.
json rows_of(int n) {
  json rows = json::array();
  for (int r = 0; r < n; ++r) {
    json row = json::array();
    // Taking the larger index first makes the matrix symmetric: (7, 2) and (2, 7) both hold 8.02.
    for (int c = 0; c < n; ++c) row.push_back(1.0 + std::max(r, c) + std::min(r, c) / 100.0);
    rows.push_back(row);
  }
  return rows;
}
// Must stay the same expression as in rows_of, because most comparisons against it are exact and a
// different rounding would fail them.
double entry(int r, int c) { return 1.0 + std::max(r, c) + std::min(r, c) / 100.0; }

orbits::Orbits read(const json& a) {
  std::vector<std::string> warnings;
  auto row = sbdb_orbit_from_answer(a, warnings);
  // An exception makes gtest fail the running test with the converter's message, where
  // dereferencing the refused result would be undefined.
  if (!row) throw std::runtime_error(row.error().to_string());
  return std::move(*row);
}

struct Shape {
  double alpha, r0, m, n, k;
};
// The shape expected when an answer has an A1, A2 or A3 but neither a complete set of shape keys
// nor the inverse-square form.
constexpr Shape kSublimation{0.1113, 2.808, 2.15, 5.093, 4.6142};
// In the Marsden form g(r) = alpha (r/r0)^-m (1 + (r/r0)^n)^-k, a k of 0 turns the bracket into 1
// and leaves r^-2, whatever n is.
constexpr Shape kInverseSquare{1, 1, 2, 0, 0};

TEST(SbdbParameterBlocks, NonGravitationalShapeFollowsTheFirstRuleThatApplies) {
  struct Case {
    const char* name;
    json pars;
    std::optional<std::array<double, 3>> a;  // none: no non-gravitational block
    Shape shape;
  };
  // Without A1, A2 or A3 there is no block. NM 2 with NK absent or 0 gives the inverse square, and
  // five readable shape keys are taken as given. Otherwise the default shape replaces the whole
  // set: in the row without ALN, the given R0 of 4 and NN of 5 are dropped rather than mixed with
  // defaults.
  const Case cases[] = {
      {"DT only", json::array({par("DT", "12.5")}), std::nullopt, {}},
      {"AMRAT only", json::array({par("AMRAT", "0.01")}), std::nullopt, {}},
      {"A2 only", json::array({par("A2", "-2.5E-10")}), std::array{0.0, -2.5e-10, 0.0}, kSublimation},
      {"NM 2 without NK", json::array({par("A1", "1E-9"), par("NM", "2")}), std::array{1e-9, 0.0, 0.0}, kInverseSquare},
      {"NM 2 with NK 0", json::array({par("A3", "3E-11"), par("NM", "2"), par("NK", "0")}), std::array{0.0, 0.0, 3e-11},
       kInverseSquare},
      {"NM 2, NK 3, no ALN", json::array({par("A1", "1E-9"), par("NM", "2"), par("NK", "3"), par("R0", "4"),
                                          par("NN", "5")}),
       std::array{1e-9, 0.0, 0.0}, kSublimation},
      {"all five", json::array({par("A1", "1E-9"), par("A2", "2E-10"), par("A3", "3E-11"), par("ALN", "0.04"),
                                par("R0", "5.5"), par("NM", "2"), par("NN", "2.6"), par("NK", "3")}),
       std::array{1e-9, 2e-10, 3e-11}, Shape{0.04, 5.5, 2, 2.6, 3}},
      {"a shape key unreadable", json::array({par("A1", "1E-9"), par("ALN", "x"), par("R0", "5.5"), par("NM", "2.1"),
                                              par("NN", "2.6"), par("NK", "3")}),
       std::array{1e-9, 0.0, 0.0}, kSublimation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto orbit = read(answer(c.pars));
    // One answer gives one orbit, which makes index 0 valid in the columns read below.
    ASSERT_EQ(orbit.size(), 1u);
    const auto& ng = orbit.non_grav()[0];
    ASSERT_EQ(ng.has_value(), c.a.has_value());
    if (!ng) continue;
    EXPECT_EQ((std::array{ng->a1, ng->a2, ng->a3}), *c.a);
    EXPECT_EQ((std::array{ng->ng_alpha, ng->ng_r0, ng->ng_m, ng->ng_n, ng->ng_k}),
              (std::array{c.shape.alpha, c.shape.r0, c.shape.m, c.shape.n, c.shape.k}));
  }
}

// Variances come from the covariance rows by the parameters' `n`, else from
// the squared sigmas; DT's from its own row or sigma.
TEST(SbdbParameterBlocks, VariancesFromRowsByTheirIndexElseFromSigmas) {
  // Rows 6, 7, 8 are the first, second and third solved parameters.
  const json with_n = json::array({par("A1", "1E-9", "1E-11", 2), par("A2", "2E-10", "2E-12", 1),
                                   par("DT", "12.5", "0.5", 3)});
  // Nine rows are six elements and three parameters. A1 with n = 2 sits in row 7, A2 with n = 1 in
  // row 6 and DT with n = 3 in row 8, so list order and row order differ. The sigmas are given too
  // but must lose: A1's variance is entry(7, 7) = 8.07, not 1e-22.
  auto orbit = read(answer(with_n, json::array(), rows_of(9)));
  auto ng = orbit.non_grav()[0];
  ASSERT_TRUE(ng && ng->covariance);
  // Row-major in the order A1, A2, A3. A3 is not named, so its row and column are zero.
  const std::array<double, 9> a_cov = {entry(7, 7), entry(7, 6), 0, entry(6, 7), entry(6, 6), 0, 0, 0, 0};
  EXPECT_EQ(*ng->covariance, a_cov);
  EXPECT_EQ(ng->non_grav_dt, 12.5);
  EXPECT_EQ(ng->non_grav_dt_variance, entry(8, 8));
  // The cross block: the A1 and A2 columns of the service rows e, q, tp, node,
  // peri, i, reordered into q, e, i, node, peri, tp with the angle rows in radians.
  const auto& state = orbit.coordinates()[0];
  ASSERT_TRUE(state.extended_covariance.has_value());
  // Zero-based position of each element in the service's covariance rows.
  const std::map<std::string, int> service = {{"e", 0}, {"q", 1}, {"tp", 2}, {"node", 3}, {"peri", 4}, {"i", 5}};
  const std::array<std::pair<const char*, double>, 6> cometary = {
      {{"q", 1.0}, {"e", 1.0}, {"i", kDeg}, {"node", kDeg}, {"peri", kDeg}, {"tp", 1.0}}};
  for (int r = 0; r < 6; ++r) {
    const int s = service.at(cometary[r].first);
    // The cross block is 6 x 3, row-major, with one column per A parameter. Only the element side
    // can be an angle, so the factor applies once: for r = 2, the inclination, the service row is
    // 5 and the A1 entry is 8.05 times kDeg.
    EXPECT_EQ(state.extended_covariance->cross[r * 3 + 0], entry(s, 7) * cometary[r].second) << r;
    EXPECT_EQ(state.extended_covariance->cross[r * 3 + 1], entry(s, 6) * cometary[r].second) << r;
    EXPECT_EQ(state.extended_covariance->cross[r * 3 + 2], 0.0) << r;
  }

  // Without usable rows: the sigmas, only the first entry of a name for A1-A3,
  // and no cross block; DT from the first entry with a readable sigma.
  const json sigmas_only = json::array({par("A1", "1E-9", "1E-11"), par("A1", "1E-9", "9E-11"),
                                        par("A3", "3E-11", "n/a"), par("DT", "12.5", "n/a"),
                                        par("DT", "12.5", "0.5"), par("A2", "2E-10", "-2E-12")});
  // Six rows cover the elements alone and no parameter has an n, so the sigmas must serve. The
  // second A1 sigma, the unreadable A3 one and the negative A2 one do not count, which leaves A1's
  // 1e-11. Assigning to orbit also replaces the data that the state reference above points into,
  // so the state is fetched anew below.
  orbit = read(answer(sigmas_only, json::array(), rows_of(6)));
  ng = orbit.non_grav()[0];
  ASSERT_TRUE(ng && ng->covariance);
  // A non-positive sigma is no sigma.
  EXPECT_EQ(*ng->covariance, (std::array<double, 9>{1e-11 * 1e-11, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(ng->non_grav_dt_variance, 0.25);
  EXPECT_FALSE(orbit.coordinates()[0].extended_covariance.has_value());
  // A sigma of any one of A1-A3 alone: a covariance with that one variance.
  for (int a = 0; a < 3; ++a) {
    const char* name = std::array{"A1", "A2", "A3"}[a];
    orbit = read(answer(json::array({par(name, "1E-9", "2E-11")}), json::array(), rows_of(6)));
    ng = orbit.non_grav()[0];
    ASSERT_TRUE(ng && ng->covariance) << name;
    std::array<double, 9> want{};
    // In a 3 x 3 row-major matrix the diagonal sits at 0, 4 and 8, hence a * 4.
    want[a * 4] = 2e-11 * 2e-11;
    EXPECT_EQ(*ng->covariance, want) << name;
  }
  // No sigma at all: no covariance.
  orbit = read(answer(json::array({par("A2", "2E-10")})));
  EXPECT_FALSE(orbit.non_grav()[0]->covariance.has_value());
  EXPECT_FALSE(orbit.non_grav()[0]->non_grav_dt.has_value());
}

// A parameter the answer names twice: its value is the later entry's; its row
// in the covariance is the later entry's for A1-A3 and the earlier one's for
// DT and the area-to-mass ratio.
TEST(SbdbParameterBlocks, ParametersNamedTwiceTakeTheirDocumentedEntry) {
  struct Case {
    const char* name;
    json pars;
    int a_row[3];  // covariance row of A1, A2, A3 (-1: not solved)
    // NAN marks a value the case does not have. It equals nothing, itself included, so these
    // fields may be compared only when the matching row index is not -1.
    double dt, amrat;
    int dt_row, amrat_row;  // -1: none
  };
  // With row = 5 + n, the two A1 entries point to rows 6 and 8, and the later one wins both value
  // and row. For DT the value is the later 13.5 but the row is the earlier entry's 7. For AMRAT
  // the value is the later 0.02 and the row the earlier entry's 8.
  const Case cases[] = {
      {"A1", json::array({par("A1", "1E-9", nullptr, 1), par("A1", "4E-9", nullptr, 3)}), {8, -1, -1}, NAN, NAN, -1,
       -1},
      {"A2", json::array({par("A2", "2E-10", nullptr, 2), par("A2", "5E-10", nullptr, 1)}), {-1, 6, -1}, NAN, NAN, -1,
       -1},
      {"A3", json::array({par("A3", "3E-11", nullptr, 1), par("A3", "6E-11", nullptr, 2)}), {-1, -1, 7}, NAN, NAN, -1,
       -1},
      {"DT", json::array({par("A1", "1E-9", nullptr, 1), par("DT", "12.5", nullptr, 2), par("DT", "13.5", nullptr, 3)}),
       {6, -1, -1}, 13.5, NAN, 7, -1},
      {"AMRAT", json::array({par("AMRAT", "0.01", nullptr, 3), par("AMRAT", "0.02", nullptr, 1)}), {-1, -1, -1}, NAN,
       0.02, -1, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto orbit = read(answer(c.pars, json::array(), rows_of(9)));
    const auto& ng = orbit.non_grav()[0];
    if (c.a_row[0] >= 0 || c.a_row[1] >= 0 || c.a_row[2] >= 0) {
      ASSERT_TRUE(ng && ng->covariance);
      // A1 also appears once in the DT case, where its value is 1e-9; only the case named A1 has
      // the later 4e-9. Building a std::string makes the test compare characters and not pointers.
      const std::array<double, 3> want = {c.name == std::string("A1") ? 4e-9 : c.a_row[0] >= 0 ? 1e-9 : 0.0,
                                          c.a_row[1] >= 0 ? 5e-10 : 0.0, c.a_row[2] >= 0 ? 6e-11 : 0.0};
      EXPECT_EQ((std::array{ng->a1, ng->a2, ng->a3}), want);
      for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) {
          const bool solved = c.a_row[a] >= 0 && c.a_row[b] >= 0;
          EXPECT_EQ((*ng->covariance)[a * 3 + b], solved ? entry(c.a_row[a], c.a_row[b]) : 0.0) << a << "," << b;
        }
      }
      // The cross block with the elements takes the same rows (service row 1 is q).
      const auto& ext = orbit.coordinates()[0].extended_covariance;
      ASSERT_TRUE(ext.has_value());
      // The first three cross entries are the row of q, which needs no angle factor. With A1 in
      // row 8 the expected value is entry(1, 8) = 9.01.
      for (int a = 0; a < 3; ++a) EXPECT_EQ(ext->cross[a], c.a_row[a] >= 0 ? entry(1, c.a_row[a]) : 0.0) << a;
    } else {
      // Only the AMRAT case gets here: an area-to-mass ratio on its own makes no non-gravitational
      // block.
      EXPECT_FALSE(ng.has_value());
    }
    // The DT case also names A1, because DT alone would leave no block to read it from.
    if (c.dt_row >= 0) {
      EXPECT_EQ(ng->non_grav_dt, c.dt);
      EXPECT_EQ(ng->non_grav_dt_variance, entry(c.dt_row, c.dt_row));
    }
    const auto& srp = orbit.srp()[0];
    ASSERT_EQ(srp.has_value(), c.amrat_row >= 0);
    if (srp) {
      EXPECT_EQ(srp->srp_amrat, c.amrat);
      EXPECT_EQ(srp->srp_amrat_variance, entry(c.amrat_row, c.amrat_row));
    }
  }
}

TEST(SbdbParameterBlocks, AreaToMassRatio) {
  struct Case {
    const char* name;
    json pars;
    json rows;
    std::optional<double> amrat, variance;
  };
  // AMR is used only when AMRAT is absent, even if AMR is listed first. With eight rows, n = 2
  // reaches row 7 and its variance 8.07 beats the sigma. n = 3 would need row 8, past the last
  // one, so the variance falls back to the squared sigma.
  const Case cases[] = {
      {"AMR only", json::array({par("AMR", "0.01", "0.002")}), nullptr, 0.01, 0.002 * 0.002},
      {"AMRAT before AMR", json::array({par("AMR", "0.5"), par("AMRAT", "0.02")}), nullptr, 0.02, std::nullopt},
      {"by its row", json::array({par("AMRAT", "0.03", "0.1", 2)}), rows_of(8), 0.03, entry(7, 7)},
      {"index past the rows", json::array({par("AMRAT", "0.03", "0.1", 3)}), rows_of(8), 0.03, 0.1 * 0.1},
      {"none", json::array({par("A1", "1E-9")}), nullptr, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto orbit = read(answer(c.pars, json::array(), c.rows));
    const auto& srp = orbit.srp()[0];
    ASSERT_EQ(srp.has_value(), c.amrat.has_value());
    if (!srp) continue;
    EXPECT_EQ(srp->srp_amrat, *c.amrat);
    // The answers name no such coefficient, and the reader fills in 1.
    EXPECT_EQ(srp->srp_cr, 1.0);
    // Both sides are optional, so an absent variance has to be absent and not zero.
    EXPECT_EQ(srp->srp_amrat_variance, c.variance);
  }
  std::vector<std::string> warnings;
  // An unreadable ratio refuses the whole answer, unlike an unreadable shape key, which only
  // brings back the default shape. The message says AMRAT also when the value came from an AMR
  // entry.
  auto refused = sbdb_orbit_from_answer(answer(json::array({par("AMR", "big")})), warnings);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "API error: sbdb: model_pars AMRAT value 'big' is not a number");
}

// A parameter named twice whose sigma comes only with its second entry: the
// photometric parameters, DT and the area-to-mass ratio take that sigma; the
// Marsden coefficients look at their first entry only, and have none.
TEST(SbdbParameterBlocks, ASigmaOnTheSecondEntryCountsWhereTheFirstNeedNotHaveIt) {
  using orbits::PhotometricModel;
  // The variances are the squared sigmas of H and the two slope parameters: 0.2 gives 0.04 and 0.3
  // gives 0.09. A parameter without a sigma has variance zero in a covariance that exists because
  // of another one.
  const struct {
    const char* name;
    json phys;
    PhotometricModel model;
    std::array<double, 3> variances;
  } phys_cases[] = {
      {"H", json::array({par("H", "3.3"), par("H", "3.3", "0.1")}), PhotometricModel::HG, {0.01, 0.0, 0.0}},
      {"G", json::array({par("H", "3.3"), par("G", "0.12"), par("G", "0.12", "0.2")}), PhotometricModel::HG,
       {0.0, 0.04, 0.0}},
      {"G_12", json::array({par("H", "3.3"), par("G_12", "0.6"), par("G_12", "0.6", "0.4")}), PhotometricModel::HG12,
       {0.0, 0.16, 0.0}},
      {"G_1 and G_2",
       json::array({par("H", "3.3"), par("G_1", "0.25"), par("G_2", "0.35"), par("G_1", "0.25", "0.2"),
                    par("G_2", "0.35", "0.3")}),
       PhotometricModel::HG1G2, {0.0, 0.04, 0.09}},
  };
  for (const auto& c : phys_cases) {
    SCOPED_TRACE(c.name);
    const auto with_phys = read(answer(nullptr, c.phys));
    const auto& p = with_phys.photometry()[0];
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->model, c.model);
    ASSERT_TRUE(p->covariance.has_value());
    // Index k * 4 walks the diagonal of the 3 x 3 matrix. A tolerance is needed because 0.1 * 0.1
    // is not exactly the double 0.01.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR((*p->covariance)[k * 4], c.variances[k], 1e-15) << k;
  }
  const auto orbit = read(answer(json::array({par("A1", "1E-9"), par("A1", "1E-9", "2E-10"), par("DT", "12.5"),
                                              par("DT", "12.5", "0.5"), par("AMRAT", "0.01"),
                                              par("AMRAT", "0.01", "0.002")})));
  const auto& ng = orbit.non_grav()[0];
  ASSERT_TRUE(ng.has_value());
  EXPECT_EQ(ng->a1, 1e-9);
  // A1's first entry has no sigma and the second is not consulted, so there is no covariance at
  // all, while DT in the same answer gets 0.5 squared from its second entry.
  EXPECT_FALSE(ng->covariance.has_value());
  EXPECT_EQ(ng->non_grav_dt_variance, 0.25);
  const auto& srp = orbit.srp()[0];
  ASSERT_TRUE(srp.has_value());
  ASSERT_TRUE(srp->srp_amrat_variance.has_value());
  EXPECT_NEAR(*srp->srp_amrat_variance, 4e-6, 1e-21);
}

TEST(SbdbParameterBlocks, PhotometricModelAndItsVariances) {
  using orbits::PhotometricModel;
  struct Case {
    const char* name;
    json phys;
    std::optional<PhotometricModel> model;
    double h, slope1, slope2;
    std::optional<std::array<double, 3>> variances;
  };
  // G_1 and G_2 together select HG1G2 even with G_12 present. G_1 alone is ignored and G_12 then
  // gives HG12. Otherwise the model is HG, with a slope of 0.15 when no G is given. Without H
  // there is no photometry, whatever else is named.
  const Case cases[] = {
      {"H only", json::array({par("H", "3.3", "0.1")}), PhotometricModel::HG, 3.3, 0.15, 0, std::array{0.01, 0.0, 0.0}},
      {"H without sigma", json::array({par("H", "3.3")}), PhotometricModel::HG, 3.3, 0.15, 0, std::nullopt},
      {"G", json::array({par("H", "3.3"), par("G", "0.12", "0.2")}), PhotometricModel::HG, 3.3, 0.12, 0,
       std::array{0.0, 0.04, 0.0}},
      {"G_1 without G_2, G_12", json::array({par("H", "3.3"), par("G_1", "0.3"), par("G_12", "0.6", "0.3")}),
       PhotometricModel::HG12, 3.3, 0.6, 0, std::array{0.0, 0.09, 0.0}},
      {"G_1 and G_2", json::array({par("H", "3.3", "0.1"), par("G_1", "0.25", "0.2"), par("G_2", "0.35", "0.3"),
                                   par("G_12", "0.6", "0.4")}),
       PhotometricModel::HG1G2, 3.3, 0.25, 0.35, std::array{0.01, 0.04, 0.09}},
      {"no H", json::array({par("G", "0.12", "0.2")}), std::nullopt, 0, 0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto orbit = read(answer(nullptr, c.phys));
    const auto& p = orbit.photometry()[0];
    ASSERT_EQ(p.has_value(), c.model.has_value());
    if (!p) continue;
    EXPECT_EQ(p->model, *c.model);
    EXPECT_EQ((std::array{p->h, p->slope1, p->slope2}), (std::array{c.h, c.slope1, c.slope2}));
    // No sigma means no covariance, whereas one sigma is enough to create it with zeros elsewhere.
    ASSERT_EQ(p->covariance.has_value(), c.variances.has_value());
    if (!p->covariance) continue;
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR((*p->covariance)[k * 4], (*c.variances)[k], 1e-15) << k;
    }
    // Separate sigmas say nothing about correlation, so the entry between H and the first slope is
    // zero.
    EXPECT_EQ((*p->covariance)[1], 0.0);
  }
}

// The 6x6 state covariance: each Cometary entry found by its labels in the
// service's order, angles in degrees turned into radians.
TEST(SbdbCovariance, EachEntryIsFoundByItsLabels) {
  const auto orbit = read(answer(nullptr, json::array(), rows_of(6)));
  const auto& cov = orbit.coordinates()[0].covariance;
  ASSERT_TRUE(cov.has_value());
  const std::map<std::string, int> service = {{"e", 0}, {"q", 1}, {"tp", 2}, {"node", 3}, {"peri", 4}, {"i", 5}};
  const std::array<std::pair<const char*, double>, 6> cometary = {
      {{"q", 1.0}, {"e", 1.0}, {"i", kDeg}, {"node", kDeg}, {"peri", kDeg}, {"tp", 1.0}}};
  for (int r = 0; r < 6; ++r) {
    for (int c = 0; c < 6; ++c) {
      // The factor applies once per angle: q with i takes one kDeg, while i with node is entry(5,
      // 3) = 6.03 times kDeg twice. The multiplications follow one fixed order because the
      // comparison is exact.
      const double want =
          entry(service.at(cometary[r].first), service.at(cometary[c].first)) * cometary[r].second * cometary[c].second;
      EXPECT_EQ((*cov)[r * 6 + c], want) << cometary[r].first << "," << cometary[c].first;
    }
  }
  const auto& s = orbit.coordinates()[0];
  // The order is q, e, i, node, peri, tp. Julian dates become modified ones by subtracting
  // 2400000.5, so tp is 60500 here and the epoch below 60600.
  EXPECT_EQ(s.elements, (std::array{2.55, 0.08, 10.6 * kDeg, 80.3 * kDeg, 73.6 * kDeg, 2460500.5 - 2400000.5}));
  EXPECT_EQ(s.t.mjd, 60600.0);
}

TEST(SbdbAnswerRanges, ElementsAndVariancesOutsideTheirRangeAreRefused) {
  struct Case {
    const char* element;
    const char* value;
    const char* error;
  };
  // These values parse as numbers but break a range: q must be above zero, e may be zero but not
  // less, i ends at 180, and tp has to be a plausible date. The error names the element and its
  // range in the form used for a missing field.
  const Case cases[] = {
      {"q", "0", "sbdb: missing field 'element q (> 0)'"},
      {"e", "-0.1", "sbdb: missing field 'element e (>= 0)'"},
      {"i", "180.5", "sbdb: missing field 'element i (0 to 180)'"},
      {"tp", "1e300", "sbdb: missing field 'element tp (a Julian date)'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    json a = answer(nullptr);
    // The loop variable must be a reference, or the new value would go into a copy and the answer
    // would stay valid.
    for (json& e : a["orbit"]["elements"]) {
      if (e["name"] == c.element) e["value"] = c.value;
    }
    std::vector<std::string> warnings;
    auto row = sbdb_orbit_from_answer(a, warnings);
    ASSERT_FALSE(row.has_value());
    EXPECT_EQ(row.error().to_string(), c.error);
  }
  // A negative variance first, inside or last on the diagonal.
  for (const auto& [n, at] : {std::pair{6, 0}, {6, 2}, {6, 5}, {7, 6}}) {
    SCOPED_TRACE(::testing::Message() << "variance " << at << " of " << n);
    json a = answer(nullptr, json::array(), rows_of(n));
    a["orbit"]["covariance"]["data"][at][at] = -1e-9;
    std::vector<std::string> warnings;
    auto row = sbdb_orbit_from_answer(a, warnings);
    ASSERT_FALSE(row.has_value());
    EXPECT_EQ(row.error().to_string(), "sbdb: missing field 'covariance.data (variances >= 0)'");
  }
  std::vector<std::string> warnings;
  json a = answer(nullptr);
  // A readable number but no possible epoch; it is refused under the same message as an absent
  // field.
  a["orbit"]["epoch"] = "-2e7";
  EXPECT_EQ(sbdb_orbit_from_answer(a, warnings).error().to_string(), "sbdb: missing field 'orbit.epoch'");
}

// Every field of a radar measurement, each with its own value: the delay from
// microseconds to seconds, the station numbers to their codes.
TEST(RadarRecord, FieldsLandInTheirPlaces) {
  // Receiver and transmitter differ, so swapping them would show up in the station codes below.
  const json delay = {{"des", "1566"}, {"epoch", "2015-06-13 01:02:03"}, {"value", "123456789.5"}, {"sigma", "0.75"},
                      {"units", "us"}, {"freq", "8560"},  {"rcvr", "-14"}, {"xmit", "-25"}, {"bp", "C"}};
  auto o = observations::radar_observations_from_json(delay);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->kind, observations::RadarKind::Delay);
  // 123456789.5 microseconds divided by a million.
  EXPECT_EQ(o->value, 123.4567895);
  // Only the measured value changes unit; the sigma stays in microseconds.
  EXPECT_EQ(o->rms, 0.75);
  EXPECT_EQ(o->frq, 8560.0);
  EXPECT_EQ(o->rcv, "253");
  EXPECT_EQ(o->trx, "257");
  // The blank between date and time becomes 'T', and a 'Z' is added at the end.
  EXPECT_EQ(o->obs_time, "2015-06-13T01:02:03Z");
  EXPECT_EQ(o->perm_id, "1566");
  // "C" in bp sets com and "P", in the Doppler record below, clears it.
  EXPECT_EQ(o->com, true);
  json doppler = delay;
  // A Doppler value stays in hertz and may be negative.
  doppler["units"] = "Hz", doppler["value"] = "-4.25", doppler["bp"] = "P";
  o = observations::radar_observations_from_json(doppler);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->kind, observations::RadarKind::Doppler);
  EXPECT_EQ(o->value, -4.25);
  EXPECT_EQ(o->com, false);
  // Values outside their range give no record.
  for (const auto& [key, value] : {std::pair{"sigma", "0"}, {"freq", "-8560"}, {"epoch", "2015-02-30 01:02:03"}}) {
    // Each round starts from the valid delay record, so the one replaced member is the only reason
    // for a refusal. 30 February has the right form but is no calendar date.
    json bad = delay;
    bad[key] = value;
    EXPECT_FALSE(observations::radar_observations_from_json(bad).has_value()) << key;
  }
  json negative_delay = delay;
  // The sign rule depends on the kind: a delay below zero gives no record, although the Doppler
  // record above was accepted with -4.25.
  negative_delay["value"] = "-1";
  EXPECT_FALSE(observations::radar_observations_from_json(negative_delay).has_value());
}

}  // namespace
}  // namespace korvanis::data
