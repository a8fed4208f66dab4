// Residual records, weighted normal equations and whitened rows against an
// independent NumPy computation (observable_rows_reference.py: Cholesky
// whitening of each 2×2 weight), and the refusals of the row assembly.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "fit/observable_rows.h"
#include "math/constants.h"
#include "observations/weighting.h"
#include "support/command_output.h"
#include "text/fault.h"

namespace korvanis::fit {
namespace {

// Runs the row assembly of a fit and compares its stages with numbers printed by a Python script.
// The parsed output feeds both sides: builders turn it into predictions, observations, weights and
// radar inputs, and the checks read the expected results from the same table. Data goes through
// optical assembly first, then weight screening and whitening, and last the radar rows, which
// extend the whitened rows and the cross block. Other tests spoil that fixture or use small
// hand-made inputs to pin error texts, angle wrapping, singular weights and list handling. The
// nine columns are six for the state and three solved parameters.
constexpr std::size_t kWidth = 9;

// The function-local static runs the script on the first call and keeps the parsed table until the
// process ends, so references into it stay valid across tests.
const testing::NamedValues& rows_reference() {
  static const testing::NamedValues table =
      testing::parse_named_values(testing::python_output("tests/fit/observable_rows_reference.py"));
  return table;
}

const std::vector<double>& row_ref(const std::string& name) { return rows_reference().at(name); }

// Unpacks one flat record of 40 numbers: 0 is the rate flag, 1 and 2 the rates, 3 and 4 the value,
// 5 to 21 the first partial row, 22 to 38 the second, 39 the active width. The indexing is
// unchecked, so a shorter vector would be read past its end, and a change of order here must be
// matched in the script.
ObservablePrediction prediction_from(const std::vector<double>& v) {
  ObservablePrediction p;
  p.rate_flag = static_cast<std::uint64_t>(v[0]);
  p.ra_rate = v[1];
  p.dec_rate = v[2];
  p.value = {v[3], v[4]};
  for (std::size_t k = 0; k < 17; ++k) {
    p.row0[k] = v[5 + k];
    p.row1[k] = v[22 + k];
  }
  p.active_width = static_cast<std::uint64_t>(v[39]);
  return p;
}

// Solved columns 6, 7, 8 read propagation columns 6, 8, 10 (the last not
// estimated); columns 9 and 12 are considered.
SolveColumnMap reference_map() {
  SolveColumnMap map;
  // Entries are indexed from the first column after the six state ones, so entry 0 belongs to
  // solved column 6, entry 1 to column 7 and entry 2 to column 8.
  map.columns[0] = 6;
  map.columns[1] = 8;
  map.columns[2] = 10;
  map.not_estimated[2] = true;
  map.considered[0] = 9;
  map.considered[1] = 12;
  map.n_considered = 2;
  return map;
}

// NaN compares unequal to everything, itself included, so an expected NaN is handled apart and
// must be met by a NaN. Otherwise the bound is relative with no floor at one: for an expected 2e-6
// and rel 1e-9 it is 2e-15. The 1e-300 only keeps the bound above zero when the expected value is
// zero.
void expect_rel(double got, double want, double rel, const std::string& what) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << what;
    return;
  }
  EXPECT_NEAR(got, want, rel * std::fabs(want) + 1e-300) << what;
}

// Holds parallel lists: index i in optical, ra, dec and weights is one observation, and index i in
// radar goes with index i in each list of radar_inputs. A new observation must be pushed to every
// list of its group.
struct RowsFixture {
  std::vector<ObservablePrediction> optical;
  std::vector<ObservablePrediction> radar;
  std::vector<double> ra, dec;
  std::vector<Weight2> weights;
  RadarInputs radar_inputs;
};

RowsFixture rows_fixture() {
  RowsFixture f;
  for (int i = 0; i < 5; ++i) {
    const std::string s = std::to_string(i);
    f.optical.push_back(prediction_from(row_ref("pred_" + s)));
    f.ra.push_back(row_ref("obs_" + s)[0]);
    f.dec.push_back(row_ref("obs_" + s)[1]);
    const auto& w = row_ref("W_" + s);
    f.weights.push_back({w[0], w[1], w[2], w[3]});
  }
  for (int i = 0; i < 3; ++i) {
    const std::string s = std::to_string(i);
    f.radar.push_back(prediction_from(row_ref("rpred_" + s)));
    // Each radar entry is kind, observed value, sigma and the number that ends the request. The
    // table holds doubles, so the kind is cast back to a byte.
    const auto& r = row_ref("radar_" + s);
    f.radar_inputs.kinds.push_back(static_cast<std::uint8_t>(r[0]));
    f.radar_inputs.observed.push_back(r[1]);
    f.radar_inputs.sigmas.push_back(r[2]);
    f.radar_inputs.requests.push_back(RadarRequest{"253", "253", time::Epoch{}, r[3]});
  }
  return f;
}

TEST(ObservableRows, AgreeWithNumpyCholeskyWhitening) {
  const RowsFixture f = rows_fixture();
  const SolveColumnMap map = reference_map();
  const auto assembly = assemble_optical_rows<kWidth>(f.optical, f.ra, f.dec, f.weights, map);
  ASSERT_TRUE(assembly.has_value()) << assembly.error().to_string();

  for (std::size_t i = 0; i < 5; ++i) {
    const std::string s = std::to_string(i);
    const OpticalResidualRecord& rec = assembly->records[i];
    expect_rel(rec.ra_residual, row_ref("r_" + s)[0], 1e-9, "ra residual " + s);
    expect_rel(rec.dec_residual, row_ref("r_" + s)[1], 1e-9, "dec residual " + s);
    expect_rel(rec.chi2, row_ref("chi2_" + s)[0], 1e-9, "chi2 " + s);
    expect_rel(rec.probability, row_ref("chi2_" + s)[1], 1e-9, "probability " + s);
    // Observation 3 keeps its record, with residuals and two degrees of freedom, but is marked
    // invalid because no solved column has a partial for it.
    EXPECT_EQ(rec.valid, i != 3) << s;
    EXPECT_EQ(rec.dof, 2u);
    ASSERT_TRUE(rec.weight_inverse_ok);
    const auto& t = row_ref("track_" + s);
    ASSERT_EQ(rec.track.tag, AlongCrossTrack::Tag::WithCovariance);
    expect_rel(rec.track.along, t[0], 1e-9, "along " + s);
    expect_rel(rec.track.cross, t[1], 1e-9, "cross " + s);
    expect_rel(rec.track.sigma_along, t[2], 1e-9, "sigma along " + s);
    expect_rel(rec.track.sigma_cross, t[3], 1e-9, "sigma cross " + s);
    // The off-diagonal term may be close to zero, where a relative bound would be too strict.
    // Scaling by the product of the two sigmas bounds the error of the correlation at 1e-8
    // instead.
    EXPECT_NEAR(rec.track.covariance[1], t[4], 1e-8 * t[2] * t[3]) << s;
    expect_rel(rec.track.position_angle, t[5], 1e-12, "position angle " + s);
  }
  // The seam: 0.001 observed against 2π − 0.001 predicted is +0.002.
  EXPECT_NEAR(assembly->records[0].ra_residual / std::cos(f.dec[0]), 0.002, 1e-15);
  // The observation whose only partial sits in a not-estimated column is
  // present everywhere, with zero rows and NaN chi-square.
  EXPECT_EQ(assembly->rows[3], RowPair<kWidth>{});
  EXPECT_TRUE(std::isnan(assembly->chi2[3]));
  EXPECT_EQ(assembly->records.size(), 5u);
  EXPECT_EQ(assembly->considered.size(), 5u);

  const auto& a = row_ref("A");
  const auto& g = row_ref("g");
  for (std::size_t p = 0; p < kWidth; ++p) {
    // In a normal matrix an entry is at most the square root of the product of its two diagonals,
    // so that product is the natural scale for columns of very different units. The not-estimated
    // column has a zero diagonal, which makes the tolerance zero and demands an exact match there.
    const double scale = std::sqrt(a[p * kWidth + p]);
    for (std::size_t q = 0; q < kWidth; ++q) {
      EXPECT_NEAR(assembly->normal[p * kWidth + q], a[p * kWidth + q], 1e-11 * scale * std::sqrt(a[q * kWidth + q]))
          << p << "," << q;
    }
    // Terms of a gradient can cancel, so a relative bound alone would fail near zero. The second
    // term adds slack in the units of column p, through the root of its diagonal.
    EXPECT_NEAR(assembly->gradient[p], g[p], 1e-9 * std::fabs(g[p]) + 1e-6 * scale) << p;
  }
  // Nothing outside the solved columns: the not-estimated one is zero.
  EXPECT_EQ(assembly->normal[8 * kWidth + 8], 0.0);

  const WhitenedRows<kWidth> before = [&] {
    // The factor list holds kept weights only, so a dropped weight would leave fewer factors than
    // assembled observations. The empty exclusion list shows that factor i still belongs to
    // observation i.
    const auto screen = screen_optical_weights(f.weights);
    EXPECT_TRUE(screen.excluded.empty());
    return whiten_optical_rows<kWidth>(screen.factors, *assembly);
  }();
  EXPECT_EQ(before.rowless, 1u);
  // Four of the five observations have partials and give two rows each, 4 · 2 = 8. The one without
  // is counted in rowless and adds no residual.
  EXPECT_EQ(before.residuals.size(), 8u);

  // The radar step writes into the rows and the cross block it is given, so it works on copies
  // that start from the optical results. Starting from empty ones would lose the optical share
  // that the reference values include.
  OpticalAssembly<kWidth> with_radar = *assembly;
  WhitenedRows<kWidth> rows = before;
  const auto radar_chi2 = append_radar_rows<kWidth>(f.radar_inputs, map, f.radar, rows, with_radar.cross);
  ASSERT_TRUE(radar_chi2.has_value()) << radar_chi2.error().to_string();

  const auto& wres = row_ref("whitened_residuals");
  const auto& wrows = row_ref("whitened_rows");
  ASSERT_EQ(rows.residuals.size(), wres.size());
  ASSERT_EQ(rows.rows.size() * kWidth, wrows.size());
  for (std::size_t i = 0; i < wres.size(); ++i) {
    expect_rel(rows.residuals[i], wres[i], 1e-8, "whitened residual " + std::to_string(i));
    // Entries of a row can be tiny beside their neighbours after whitening mixes the two
    // components, so each is held to the largest entry of its row.
    double row_scale = 0.0;
    for (std::size_t k = 0; k < kWidth; ++k) row_scale = std::fmax(row_scale, std::fabs(wrows[i * kWidth + k]));
    for (std::size_t k = 0; k < kWidth; ++k) {
      EXPECT_NEAR(rows.rows[i][k], wrows[i * kWidth + k], 1e-12 * row_scale) << i << "," << k;
    }
  }
  const auto& summary = row_ref("whitened_summary");
  expect_rel(rows.chi2, summary[0], 1e-9, "whitened chi2");
  EXPECT_EQ(rows.rowless, static_cast<std::uint64_t>(summary[1]));
  expect_rel(*radar_chi2, summary[2], 1e-9, "radar chi2");

  const auto& x = row_ref("X");
  for (std::size_t k = 0; k < kWidth; ++k) {
    // The block is stored row by row, one row of 11 slots for each solved column. Two slots are in
    // use, but all 11 are compared, so a value written to a wrong slot would show. The scale is
    // taken per row because rows differ in units.
    double scale = 0.0;
    for (std::size_t s = 0; s < 11; ++s) scale = std::fmax(scale, std::fabs(x[k * 11 + s]));
    for (std::size_t s = 0; s < 11; ++s) {
      EXPECT_NEAR(with_radar.cross[k * 11 + s], x[k * 11 + s], 1e-11 * scale) << k << "," << s;
    }
  }
}

// UᵀU reproduces a correlated weight from the weighting.
TEST(ObservableRows, SquareRootInformationFactorsTheWeight) {
  const Weight2 w = observations::weight_matrix(0.4, 0.9, -0.35);
  const auto u = square_root_information(w);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->lower_left, 0.0);
  // UᵀU = W.
  EXPECT_NEAR(u->u00 * u->u00, w[0], 1e-12 * w[0]);
  // With a zero lower left entry, UᵀU has u00² in the first corner, u00·u01 off the diagonal and
  // u01² + u11² in the last corner, which is what the three checks compare.
  EXPECT_NEAR(u->u00 * u->u01, w[1], 1e-12 * w[0]);
  EXPECT_NEAR(u->u01 * u->u01 + u->u11 * u->u11, w[3], 1e-12 * w[3]);
}

TEST(ObservableRows, WeightsThatCannotBeFactoredLeaveTheFitWithAReason) {
  const Weight2 good = observations::weight_matrix(0.5, 0.5, 0.0);
  // The text is matched in full, so it pins how the four entries are printed, row by row,
  // including NaN, inf and negative zero.
  struct Case {
    const char* what;
    Weight2 w;
    const char* text;
  };
  // The indefinite case has a positive diagonal and finite entries, so testing those is not
  // enough: its determinant, 1·1 − 2·2 = −3, is what rules it out.
  const std::vector<Case> cases = {
      // A finite rms so large that its square overflows: a NaN weight, or a
      // zero one where a NaN correlation is dropped.
      {"huge rms", observations::weight_matrix(1e200, 1e200, 0.0),
       "non-positive-definite weight matrix: [[NaN, -0], [-0, NaN]]"},
      {"huge rms, NaN correlation", observations::weight_matrix(1e200, 1e200, math::kNaN),
       "non-positive-definite weight matrix: [[0, 0], [0, 0]]"},
      {"NaN entry", {math::kNaN, 0.0, 0.0, 1.0}, "non-positive-definite weight matrix: [[NaN, 0], [0, 1]]"},
      {"infinite off-diagonal", {1.0, std::numeric_limits<double>::infinity(), 0.5, 1.0},
       "non-positive-definite weight matrix: [[1, inf], [0.5, 1]]"},
      // |ρ| > 1 written straight into a matrix: indefinite.
      {"indefinite", {1.0, 2.0, 2.0, 1.0}, "non-positive-definite weight matrix: [[1, 2], [2, 1]]"},
      {"negative diagonal", {-1.0, 0.0, 0.0, 1.0}, "non-positive-definite weight matrix: [[-1, 0], [0, 1]]"},
  };
  std::vector<Weight2> weights{good};
  for (const Case& c : cases) weights.push_back(c.w);
  weights.push_back(good);
  const OpticalWeightScreen screen = screen_optical_weights(weights);
  // Six bad weights sit between two good ones, eight in all, so the kept indices are 0 and 7 and
  // bad case i is reported at i + 1. Indices refer to the input list, whereas the two factors are
  // stored without gaps.
  EXPECT_EQ(screen.kept, (std::vector<std::size_t>{0, weights.size() - 1}));
  ASSERT_EQ(screen.factors.size(), 2u);
  ASSERT_EQ(screen.excluded.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(screen.excluded[i].index, i + 1) << cases[i].what;
    EXPECT_EQ(screen.excluded[i].reason.name(), "invalid_weight");
    EXPECT_EQ(screen.excluded[i].reason.detail, cases[i].text) << cases[i].what;
  }
}

TEST(ObservableRows, RadarInputsThatCannotEnterTheFitAreRefusedByIndex) {
  const RowsFixture base = rows_fixture();
  // Each spoil function damages one field of one observation. A plain function pointer is enough
  // because the lambdas capture nothing.
  struct Case {
    std::size_t index;
    void (*spoil)(RadarInputs&, std::size_t);
    const char* text;
  };
  // The expected texts depend on the kinds in the reference data: observations 0 and 2 must be
  // delays and observation 1 a Doppler, or the quantity named in the message changes.
  const std::vector<Case> cases = {
      {0, [](RadarInputs& r, std::size_t i) { r.observed[i] = math::kNaN; },
       "observation conversion failed: radar observation 0: delay is not finite (NaN)"},
      {1, [](RadarInputs& r, std::size_t i) { r.observed[i] = -std::numeric_limits<double>::infinity(); },
       "observation conversion failed: radar observation 1: Doppler is not finite (-inf)"},
      {2, [](RadarInputs& r, std::size_t i) { r.requests[i].frequency_hz = math::kNaN; },
       "observation conversion failed: radar observation 2: frequency is not finite (NaN)"},
      {1, [](RadarInputs& r, std::size_t i) { r.sigmas[i] = std::numeric_limits<double>::infinity(); },
       "observation conversion failed: radar observation 1: Doppler sigma is not finite (inf)"},
      {2, [](RadarInputs& r, std::size_t i) { r.sigmas[i] = 0.0; },
       "observation conversion failed: radar observation 2: delay sigma must be > 0, got 0 (a zero sigma is an "
       "infinite weight)"},
      {0, [](RadarInputs& r, std::size_t i) { r.kinds[i] = 7; },
       "observation conversion failed: radar observation 0: unknown radar kind 7 (0 delay, 1 Doppler)"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps the damage of earlier cases out of the later ones.
    RadarInputs radar = base.radar_inputs;
    c.spoil(radar, c.index);
    // Here a held value is the refusal and an empty result means the inputs are accepted, the
    // reverse of the assembly functions, where a held value is success.
    const auto refused = check_radar_inputs(radar);
    ASSERT_TRUE(refused.has_value()) << c.text;
    EXPECT_EQ(refused->to_string(), c.text);
    WhitenedRows<kWidth> rows;
    ConsiderBlock<kWidth> cross{};
    const auto appended = append_radar_rows<kWidth>(radar, reference_map(), base.radar, rows, cross);
    ASSERT_FALSE(appended.has_value());
    EXPECT_EQ(appended.error().to_string(), c.text);
    // No row is left behind even when the bad entry is the second or third, so a caller does not
    // get a half-appended set from bad inputs.
    EXPECT_TRUE(rows.residuals.empty());
  }
  EXPECT_FALSE(check_radar_inputs(base.radar_inputs).has_value());
}

TEST(ObservableRows, ContractRefusals) {
  const RowsFixture f = rows_fixture();
  const SolveColumnMap map = reference_map();
  // The highest propagation column in the map is the considered column 12, and columns count from
  // zero, so 13 are needed.
  EXPECT_EQ(columns_needed<kWidth>(map), 13u);

  std::vector<ObservablePrediction> narrow = f.optical;
  // One column short of the 13 needed: the considered column 12 is not covered, although each
  // solved column is.
  narrow[2].active_width = 12;
  const auto refused = assemble_optical_rows<kWidth>(narrow, f.ra, f.dec, f.weights, map);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "solver contract violation (internal bug): observable Jacobian active_width 12 does not cover the solved "
            "layout (needs 13 columns) — the propagation solved for fewer parameters than the fit is estimating");

  const auto empty = assemble_optical_rows<kWidth>({}, {}, {}, {}, map);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().to_string(), "no observations with valid Jacobians and STMs");

  WhitenedRows<kWidth> rows;
  ConsiderBlock<kWidth> cross{};
  const std::vector<ObservablePrediction> two(f.radar.begin(), f.radar.begin() + 2);
  // Two predictions meet three radar inputs. The same rows object goes into the next call, and its
  // final size of one also shows that this refusal appended nothing.
  const auto mismatch = append_radar_rows<kWidth>(f.radar_inputs, map, two, rows, cross);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().to_string(),
            "solver contract violation (internal bug): unified radar rows (2) do not match radar requests (3)");

  std::vector<ObservablePrediction> narrow_radar = f.radar;
  narrow_radar[1].active_width = 6;
  const auto width = append_radar_rows<kWidth>(f.radar_inputs, map, narrow_radar, rows, cross);
  ASSERT_FALSE(width.has_value());
  EXPECT_EQ(width.error().to_string(),
            "solver contract violation (internal bug): radar observable Jacobian active_width 6 does not cover the "
            "solved layout (needs 13 columns)");
  EXPECT_EQ(rows.residuals.size(), 1u);  // the rows before the offender stay

  // Width 6 with nothing considered needs no column at all.
  std::vector<ObservablePrediction> bare = f.optical;
  for (auto& p : bare) p.active_width = 0;
  EXPECT_TRUE((assemble_optical_rows<6>(bare, f.ra, f.dec, f.weights, SolveColumnMap{}).has_value()));
}

TEST(ObservableRows, EdgeCasesOfOneObservation) {
  ObservablePrediction p;
  p.value = {1.0, 0.3};
  // One non-zero partial in a state column gives the observation something to solve for; with none
  // it would count as invalid, like observation 3 of the fixture.
  p.row0[0] = 1.0;
  p.rate_flag = 1;
  p.ra_rate = 1e-21;
  p.dec_rate = 0.0;
  const Weight2 w{4.0, 0.0, 0.0, 9.0};
  const double dec = 0.3;
  // An RA difference of exactly −π becomes +π.
  const double ra = 1.0 - std::numbers::pi;
  // Each span views a single local variable, so the later changes to p are seen by the next call
  // without building new lists.
  auto one = assemble_optical_rows<6>({&p, 1}, {&ra, 1}, {&dec, 1}, {&w, 1}, SolveColumnMap{});
  ASSERT_TRUE(one.has_value());
  // The wrapped difference lies in (−π, π], and the residual is that difference times the cosine
  // of the declination, about 3.0013 here. Exact comparison works because 1 − π and then −π are
  // formed without rounding.
  EXPECT_EQ(one->records[0].ra_residual, std::numbers::pi * std::cos(dec));
  EXPECT_EQ(one->records[0].track.tag, AlongCrossTrack::Tag::Absent);  // sky rate below 1e-20

  // A singular weight: no covariance, NaN sigmas, residual view still there.
  p.ra_rate = 0.0;
  p.dec_rate = 0.01;
  // The determinant is 1·1 − 1·1 = 0, so there is no inverse to take sigmas from. The along and
  // cross components need only the residual and the direction of motion, and remain.
  const Weight2 singular{1.0, 1.0, 1.0, 1.0};
  const double ra_near = 1.0 + 1e-6;
  auto flat = assemble_optical_rows<6>({&p, 1}, {&ra_near, 1}, {&dec, 1}, {&singular, 1}, SolveColumnMap{});
  ASSERT_TRUE(flat.has_value());
  const AlongCrossTrack& t = flat->records[0].track;
  EXPECT_FALSE(flat->records[0].weight_inverse_ok);
  EXPECT_EQ(t.tag, AlongCrossTrack::Tag::WithoutCovariance);
  EXPECT_TRUE(std::isnan(t.sigma_along) && std::isnan(t.sigma_cross));
  EXPECT_NEAR(t.cross, -1e-6 * std::cos(dec), 1e-16);  // motion due north: cross-track is −RA
  EXPECT_EQ(t.position_angle, 0.0);
}

TEST(ObservableRows, PriorRowsAndPredictionLists) {
  const math::Vector<6> row{1.0, -2.0, 0.5, 0.0, 3.0, 1.0};
  const math::Vector<6> x{1.0, 1.0, 1.0, 1.0, 1.0, 1.0};
  const math::Vector<6> x_ref{0.0, 2.0, 1.0, 5.0, 0.0, 1.0};
  // The residual is the row times x − x_ref. The differences are 1, −1, 0, −4, 1 and 0, which give
  // the products 1, 2, 0, 0, 3 and 0, in total 6; small whole numbers make the comparison exact.
  EXPECT_EQ(prior_row_residual<6>(row, x, x_ref), 1.0 + 2.0 + 0.0 + 0.0 + 3.0 + 0.0);

  std::vector<ObservablePrediction> list(5);
  for (std::size_t i = 0; i < list.size(); ++i) list[i].value[0] = static_cast<double>(i);
  // The split shortens its argument in place and returns the rest: values 0 to 4 cut at 3 leave 0,
  // 1, 2 in list and put 3, 4 in tail.
  std::vector<ObservablePrediction> tail = split_predictions(list, 3);
  ASSERT_EQ(list.size(), 3u);
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[0].value[0], 3.0);
  const auto joined = concat_predictions(list, tail);
  ASSERT_EQ(joined.size(), 5u);
  EXPECT_EQ(joined[4].value[0], 4.0);
  // The second list may be the longer one, or the first empty.
  const auto tail_first = concat_predictions(tail, list);
  ASSERT_EQ(tail_first.size(), 5u);
  EXPECT_EQ(tail_first[0].value[0], 3.0);
  EXPECT_EQ(tail_first[4].value[0], 2.0);
  // The size of three also shows that the two joins above left list as it was.
  EXPECT_EQ(concat_predictions({}, list).size(), 3u);
  // The list now has three entries, so a cut at 4 lies past its end and is a caller error, raised
  // as an exception.
  EXPECT_THROW(split_predictions(list, 4), InternalFault);
}

}  // namespace
}  // namespace korvanis::fit

namespace korvanis::fit {
namespace {

// X[k][s] = Σ_ab J[a][k]·W[a][b]·E[b][s] for the first `count` slots only: every
// partial is non-zero, so a slot past the count would show.
TEST(ObservableRows, ConsideredCrossFillsExactlyItsSlots) {
  constexpr std::size_t kN = 7;
  RowPair<kN> j{};
  for (std::size_t a = 0; a < 2; ++a)
    for (std::size_t k = 0; k < kN; ++k) j[a][k] = 0.5 + 0.25 * static_cast<double>(a * kN + k);
  ConsideredPartials e{};
  // The remainder runs from 0 to 16, so the partials lie between 1 and 3 and none is zero.
  for (std::size_t i = 0; i < e.size(); ++i) e[i] = 1.0 + 0.125 * static_cast<double>(i * i % 17);
  Weight2 w{};
  w[0] = 3.0, w[1] = 0.5, w[2] = 0.5, w[3] = 2.0;
  // The counts cover nothing at all, a single slot, the middle, one short of a full row and the
  // full row of 11.
  for (const std::uint64_t count : {0u, 1u, 6u, 10u, 11u}) {
    ConsiderBlock<kN> x{};
    accumulate_considered_cross<kN>(x, j, e, w, count);
    for (std::size_t k = 0; k < kN; ++k) {
      for (std::size_t s = 0; s < kMaxParameterColumns; ++s) {
        // For k = 0 and s = 0 the partials are 0.5 and 2.25 and the considered ones 1 and 1.25, so
        // the sum is 0.5 · (3 + 0.625) + 2.25 · (0.5 + 2.5) = 8.5625. With count 1, slot 1 must
        // stay at zero.
        double want = 0.0;
        if (s < count) {
          const double es[2] = {e[s], e[kMaxParameterColumns + s]};
          for (std::size_t a = 0; a < 2; ++a)
            for (std::size_t b = 0; b < 2; ++b) want += j[a][k] * w[a * 2 + b] * es[b];
        }
        EXPECT_DOUBLE_EQ(x[k * kMaxParameterColumns + s], want) << "count " << count << " k " << k << " s " << s;
      }
    }
  }
}

}  // namespace
}  // namespace korvanis::fit
