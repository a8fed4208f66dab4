// The wide joint covariance: placement, entry labels, the covariance checks
// (their verdict and factor against NumPy), the carrier rules and the
// transform through a state Jacobian.
#include "propagation/joint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "coords/transform.h"
#include "math/linalg.h"
#include "support/command_output.h"

namespace korvanis::propagation {
namespace {

using orbits::ParameterIdentity;
using orbits::WideCrossCovariance;
// Exercises the joint covariance of an orbit's six state components and its estimated parameters,
// a row-major matrix with stride W even when a layout uses fewer columns. The numerical tests
// compare against matrices that a Python script prints and reference() caches for the whole
// process. The other tests build small joints by hand and compare placement, error text or error
// code. Literal indices follow one column order: state, A1..A3, DT, AMRAT, then three columns per
// thrust segment, so a change to that order invalidates them.
constexpr std::size_t W = kMaxWide;

// Every block is present: A1..A3 take columns 6 to 8, DT 9, AMRAT 10, and the two thrust segments
// 11 to 13 and 14 to 16, which makes 6 + 3 + 1 + 1 + 2*3 columns.
const ParamLayout kFull = ParamLayout::make(true, true, true, 2);  // width 17

// Returns n values even when the input runs short; the stream's fail bit records the shortage, and
// reference() tests it once per line.
std::vector<double> read_numbers(std::istringstream& in, std::size_t n) {
  std::vector<double> v(n);
  for (double& x : v) in >> x;
  return v;
}

// std::copy does not check its destination, so v must hold no more than W*W values. A shorter v
// leaves the remaining entries zero.
JointMatrix to_joint(const std::vector<double>& v) {
  JointMatrix m{};
  std::copy(v.begin(), v.end(), m.begin());
  return m;
}

// psd pairs a smallest eigenvalue with its joint. chol holds a joint, its number of active columns
// m, and the expected factor packed with stride m rather than W. jpj holds a state Jacobian, the
// joint before the transform and the joint after it.
struct Reference {
  std::vector<std::pair<double, JointMatrix>> psd;
  std::vector<std::tuple<JointMatrix, std::size_t, std::vector<double>>> chol;
  std::vector<std::tuple<Matrix6, JointMatrix, JointMatrix>> jpj;
};

// The static local runs the script on the first call only. Each output line becomes one record,
// chosen by its leading word, and the tests assert the number of records so that an empty or
// shortened output cannot pass as a loop over nothing.
const Reference& reference() {
  static const Reference ref = [] {
    Reference r;
    std::istringstream lines(korvanis::testing::python_output("tests/propagation/joint_reference.py"));
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream in(line);
      std::string kind;
      in >> kind;
      if (kind == "psd") {
        double lambda = 0.0;
        in >> lambda;
        r.psd.emplace_back(lambda, to_joint(read_numbers(in, W * W)));
      } else if (kind == "chol") {
        // The joint goes into a local first because m and the factor follow it on the same line,
        // and m has to be known before the m*m factor entries can be read.
        JointMatrix p = to_joint(read_numbers(in, W * W));
        std::size_t m = 0;
        in >> m;
        r.chol.emplace_back(p, m, read_numbers(in, m * m));
      } else if (kind == "jpj") {
        Matrix6 j{};
        const auto jv = read_numbers(in, 36);
        std::copy(jv.begin(), jv.end(), j.begin());
        // Reading both matrices inside the emplace_back call would leave their order open, since
        // C++ does not fix the order in which arguments are evaluated.
        JointMatrix p = to_joint(read_numbers(in, W * W));
        r.jpj.emplace_back(j, p, to_joint(read_numbers(in, W * W)));
      }
      // Reaching the end of the line while reading the last number does not set the fail bit, so a
      // complete line passes. A line with too few numbers fails, and so does a blank one, because
      // no kind can be read from it.
      EXPECT_FALSE(in.fail()) << line.substr(0, 40);
    }
    return r;
  }();
  return ref;
}

TEST(JointCheck, RefusesExactlyWhenTheCorrelationHasAnEigenvalueBelowMinusOneBillionth) {
  ASSERT_EQ(reference().psd.size(), 26u);
  for (const auto& [lambda, joint] : reference().psd) {
    const bool refused = !check_joint_covariance("o", joint, kFull).has_value();
    // The expected bound is inclusive: an eigenvalue of exactly -1e-9 must be refused, while a
    // slightly negative one such as -5e-10 must still be accepted.
    EXPECT_EQ(refused, lambda <= -1e-9) << "smallest eigenvalue " << lambda;
  }
}

TEST(JointCheck, CorrelationFactorMatchesNumpyCholesky) {
  ASSERT_EQ(reference().chol.size(), 4u);
  for (const auto& [joint, m, expected] : reference().chol) {
    auto active = joint_active_columns(joint, W, "o");
    ASSERT_TRUE(active);
    // The factor has one row and column per active column, so this size check keeps the loop over
    // m*m entries within its bounds.
    ASSERT_EQ(active->size(), m);
    const auto factor = correlation_factor(joint, *active);
    ASSERT_TRUE(factor);
    // An absolute tolerance is enough because the rows of a correlation matrix's Cholesky factor
    // have unit length, so no entry is larger than 1 in magnitude.
    for (std::size_t i = 0; i < m * m; ++i) EXPECT_NEAR((*factor)[i], expected[i], 1e-13) << i;
  }
}

TEST(JointCheck, PerfectCorrelationPassesAndBeyondItFails) {
  const auto joint_with = [](double rho) {
    JointMatrix p{};
    for (std::size_t i = 0; i < 17; ++i) p[i * W + i] = 4.0;
    // With both variances at 4, a covariance of 4*rho is a correlation of exactly rho. The
    // eigenvalues of that 2x2 correlation block are 1 + rho and 1 - rho, so rho = 1 gives 0 and
    // passes, while rho = 1.001 gives -0.001, far below the -1e-9 limit.
    p[9 * W + 10] = p[10 * W + 9] = 4.0 * rho;
    return p;
  };
  EXPECT_TRUE(check_joint_covariance("o", joint_with(1.0), kFull));
  const auto refused = check_joint_covariance("o", joint_with(1.001), kFull);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "orbit o: the supplied state↔parameter joint covariance is not a covariance (the assembled "
            "state-parameter joint is not positive semi-definite: its correlation matrix has a negative eigenvalue, "
            "so some combination of the supplied blocks implies a negative variance)");
}

TEST(JointCheck, ValidityTextsNameTheFirstOffendingEntry) {
  JointMatrix base{};
  for (std::size_t i = 0; i < 17; ++i) base[i * W + i] = 1.0;
  // v is written at (i, j) and (j, i), and zero_diagonal then clears the variance of column i.
  // checked is the text with block labels; sampler is the text with raw indices, or null where
  // only the first check is run.
  struct Case {
    const char* name;
    std::size_t i, j;
    double v;
    bool zero_diagonal;
    const char* checked;
    const char* sampler;
  };
  // The labels translate columns into blocks. Entry (3, 12) is state row 3 against column 11 + 1,
  // hence thrust[0].y[3], and (7, 4) is state row 4 against the second Marsden column, hence
  // cross[4][1].
  const Case cases[] = {
      {"NaN off the diagonal", 3, 12, NAN, false, "state↔thrust[0].y[3] = NaN is not finite — every entry of the "
       "supplied joint must be a real number",
       "joint[3][12] = NaN is not finite — every entry of the state↔parameter joint the sampler draws from must be "
       "a real number"},
      {"negative AMRAT variance", 10, 10, -0.0025, false, "diagonal entry var(AMRAT) = -2.5e-3 is negative — a "
       "variance cannot be",
       "joint[10][10] = -2.5e-3 is negative — a variance cannot be"},
      {"zero DT variance beside a cross term", 9, 2, 1e-12, true,
       "var(DT) has zero variance but state↔DT[2] = 1e-12 is non-zero — an unestimated parameter cannot correlate "
       "with anything",
       "joint[9][9] has zero variance but joint[9][2] = 1e-12 is non-zero — an unestimated parameter cannot "
       "correlate with anything"},
      {"state x A2", 7, 4, INFINITY, false, "cross[4][1] = inf is not finite — every entry of the supplied joint "
       "must be a real number", nullptr},
      {"two thrust segments", 11, 16, -INFINITY, false, "thrust[0].x↔thrust[1].z = -inf is not finite — every "
       "entry of the supplied joint must be a real number", nullptr},
      {"Marsden block", 6, 8, NAN, false, "params[0][2] = NaN is not finite — every entry of the supplied joint "
       "must be a real number", nullptr},
  };
  for (const Case& c : cases) {
    JointMatrix p = base;
    // Both triangles receive the value so that the matrix stays symmetric and the bad number is
    // the only fault to report. For a diagonal case the two writes hit the same element.
    p[c.i * W + c.j] = p[c.j * W + c.i] = c.v;
    // Clearing var(DT) while joint[9][2] keeps 1e-12 produces a covariance that cannot be scaled
    // to a correlation, because the scaling would divide by a zero standard deviation.
    if (c.zero_diagonal) p[c.i * W + c.i] = 0.0;
    const auto checked = check_joint_covariance("2024 AB", p, kFull);
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().to_string(),
              std::string("orbit 2024 AB: the supplied state↔parameter joint covariance is not a covariance (") +
                  c.checked + ")")
        << c.name;
    if (c.sampler) {
      // The same bad matrix goes to the function that selects columns, which has to refuse it
      // itself and receives no layout from which to build block labels.
      const auto active = joint_active_columns(p, 17, "2024 AB");
      ASSERT_FALSE(active) << c.name;
      EXPECT_EQ(active.error().to_string(),
                std::string("orbit 2024 AB: the supplied state↔parameter joint covariance is not a covariance (") +
                    c.sampler + ")")
          << c.name;
    }
  }
  // A zero row is inactive and passes; entries beyond the width are not read.
  JointMatrix p = base;
  p[9 * W + 9] = 0.0;
  const auto active = joint_active_columns(p, 12, "o");
  ASSERT_TRUE(active);
  // Column 9 drops out and the others keep their original numbers, so the list can still index the
  // full matrix.
  EXPECT_EQ(*active, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11}));
  p[16 * W + 16] = NAN;
  EXPECT_TRUE(joint_active_columns(p, 12, "o"));
}

TEST(JointLabels, NameEveryBlock) {
  // Without Marsden and DT columns, AMRAT moves up to column 6 and the single thrust segment takes
  // 7 to 9. Column 12 then belongs to nothing and gets the fallback name.
  const ParamLayout amrat_only = ParamLayout::make(false, false, true, 1);
  EXPECT_EQ(joint_entry_label(kFull, 2, 5), "base[2][5]");
  // The parameter index comes first in the call, but the label still puts the state row first:
  // state 3 against Marsden column 7 - 6 = 1.
  EXPECT_EQ(joint_entry_label(kFull, 7, 3), "cross[3][1]");
  EXPECT_EQ(joint_entry_label(kFull, 0, 9), "state↔DT[0]");
  // Inside the Marsden block the label keeps the order of the arguments, with 6 subtracted from
  // each: (8, 6) becomes [2][0].
  EXPECT_EQ(joint_entry_label(kFull, 8, 6), "params[2][0]");
  EXPECT_EQ(joint_entry_label(kFull, 10, 10), "var(AMRAT)");
  EXPECT_EQ(joint_entry_label(kFull, 6, 9), "A1↔DT");
  EXPECT_EQ(joint_entry_label(kFull, 11, 16), "thrust[0].x↔thrust[1].z");
  EXPECT_EQ(joint_entry_label(amrat_only, 6, 6), "var(AMRAT)");
  EXPECT_EQ(joint_entry_label(amrat_only, 12, 12), "var(slot 12)");
}

Matrix6 diagonal6(double v) {
  Matrix6 m{};
  // In a row-major 6x6 matrix, entry (i, i) sits at i*6 + i = i*7.
  for (std::size_t i = 0; i < 6; ++i) m[i * 7] = v;
  return m;
}

TEST(JointAssembly, PlacesBlocksCrossBlockAndCarrier) {
  CrossBlock cross{};
  // All 18 entries differ, so a transposed or shifted cross block cannot match by accident.
  for (std::size_t i = 0; i < 18; ++i) cross[i] = 0.01 * static_cast<double>(i + 1);
  // The first number of each block is its starting column. The flag is false for a 3x3 block given
  // row by row and true for a single variance.
  std::vector<ParameterBlock> blocks = {{6, false, {1, 0.1, 0.2, 0.1, 2, 0.3, 0.2, 0.3, 3}}, {9, true, {5}},
                                        {10, true, {6}}};
  WideCrossCovariance carrier;
  orbits::insert_state_param_cross(carrier.state_param_cross, ParameterIdentity::dt(), {1, 2, 3, 4, 5, 6});
  // The pair is inserted with AMRAT before DT, and the checks below expect it in both triangles,
  // so the order of insertion must not matter.
  orbits::insert_param_pair_cross(carrier.param_pair_cross, ParameterIdentity::amrat(), ParameterIdentity::dt(), 0.5);
  const JointMatrix m = assemble_joint_with_carrier(diagonal6(10.0), blocks, cross, kFull, carrier);
  EXPECT_EQ(m[3 * W + 3], 10.0);
  EXPECT_EQ(m[7 * W + 8], 0.3);
  // Index 7 of the 6x3 cross block is 2*3 + 1, that is state row 2 against the second Marsden
  // parameter, which occupies column 6 + 1 = 7.
  EXPECT_EQ(m[2 * W + 7], cross[7]);
  EXPECT_EQ(m[7 * W + 2], cross[7]);
  EXPECT_EQ(m[9 * W + 4], 5.0);
  EXPECT_EQ(m[4 * W + 9], 5.0);
  EXPECT_EQ(m[9 * W + 10], 0.5);
  EXPECT_EQ(m[10 * W + 9], 0.5);
  // The layout has thrust columns, but no thrust block was supplied, so their variances stay zero.
  EXPECT_EQ(m[11 * W + 11], 0.0);
  // Without Marsden columns the cross block is ignored.
  const JointMatrix plain =
      assemble_wide_joint_matrix(diagonal6(1.0), {}, cross, ParamLayout::make(false, false, true, 0));
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 6; j < W; ++j) EXPECT_EQ(plain[i * W + j], 0.0);
}

// Each reference joint is split into state covariance, cross block, parameter blocks and carrier,
// then put together again, first as it is and then through the Jacobian. The exact comparison in
// the middle shows that the splitting lost nothing, so a later mismatch points to the transform.
TEST(JointAssembly, TransformMatchesNumpyCongruence) {
  ASSERT_EQ(reference().jpj.size(), 4u);
  for (const auto& [j, p, expected] : reference().jpj) {
    // The same joint taken apart into the pieces an orbit carries.
    Matrix6 s{};
    for (std::size_t a = 0; a < 6; ++a)
      for (std::size_t b = 0; b < 6; ++b) s[a * 6 + b] = p[a * W + b];
    CrossBlock cross{};
    for (std::size_t a = 0; a < 6; ++a)
      for (std::size_t k = 0; k < 3; ++k) cross[a * 3 + k] = p[a * W + 6 + k];
    std::vector<ParameterBlock> blocks;
    ParameterBlock marsden{6, false, {}};
    for (std::size_t r = 0; r < 3; ++r)
      for (std::size_t q = 0; q < 3; ++q) marsden.values[r * 3 + q] = p[(6 + r) * W + 6 + q];
    blocks.push_back(marsden);
    blocks.push_back({9, true, {p[9 * W + 9]}});
    blocks.push_back({10, true, {p[10 * W + 10]}});
    for (std::size_t t = 0; t < 2; ++t) {
      // Segment t starts at column 11 + 3t, so the two blocks begin at columns 11 and 14.
      ParameterBlock b{11 + 3 * t, false, {}};
      for (std::size_t r = 0; r < 3; ++r)
        for (std::size_t q = 0; q < 3; ++q) b.values[r * 3 + q] = p[(11 + 3 * t + r) * W + 11 + 3 * t + q];
      blocks.push_back(b);
    }
    const auto ids = extended_parameter_slots(kFull);
    WideCrossCovariance carrier;
    // Slots 0 to 2 are A1..A3, whose state terms already travel in the cross block. The carrier
    // therefore starts at slot 3, which is DT.
    for (std::size_t n = 3; n < ids.size(); ++n) {
      const std::size_t col = 6 + n;
      std::array<double, 6> terms{};
      for (std::size_t a = 0; a < 6; ++a) terms[a] = p[a * W + col];
      orbits::insert_state_param_cross(carrier.state_param_cross, ids[n], terms);
      // Running o only up to n visits each unordered pair once; the assembly fills in the mirrored
      // entry.
      for (std::size_t o = 0; o < n; ++o) {
        const std::size_t other = 6 + o;
        const bool both_marsden = o < 3 && n < 3;
        // Thrust components begin at slot 5, so (slot - 5) / 3 is the segment number. Slots 5 and
        // 7 both give 0 and are skipped, because the segment's own 3x3 block holds that term.
        // Slots 7 and 8 give 0 and 1, so their term goes into the carrier.
        const bool same_segment = o >= 5 && n >= 5 && (o - 5) / 3 == (n - 5) / 3;
        if (!both_marsden && !same_segment)
          orbits::insert_param_pair_cross(carrier.param_pair_cross, ids[o], ids[n], p[other * W + col]);
      }
    }
    // The reassembled joint is the input, bit for bit.
    EXPECT_EQ(assemble_joint_with_carrier(s, blocks, cross, kFull, carrier), p);
    // The transform pairs the Jacobian with the state covariance already mapped through it, so
    // both must come from the same j and s.
    const StateTransform t{j, math::covariance_congruence_6x6(j, s)};
    const auto mapped = assemble_orbit_joint_covariance("o", s, kFull, blocks, cross, carrier, t);
    ASSERT_TRUE(mapped) << mapped.error().to_string();
    double scale = 0.0;
    // Rounding errors in a matrix product grow with the largest terms that enter it, so the
    // tolerance is relative to the largest expected entry instead of to each entry.
    for (double v : expected) scale = std::max(scale, std::fabs(v));
    for (std::size_t i = 0; i < W * W; ++i) EXPECT_NEAR((*mapped)[i], expected[i], 1e-14 * scale) << i;
    // The coordinates' own 9x9 transform (state and A1..A3) is the leading block.
    std::array<double, 81> p9{};
    for (std::size_t a = 0; a < 9; ++a)
      for (std::size_t b = 0; b < 9; ++b) p9[a * 9 + b] = p[a * W + b];
    const auto t9 = coords::transform_extended_covariance(j, p9);
    for (std::size_t a = 0; a < 9; ++a)
      for (std::size_t b = 0; b < 9; ++b) EXPECT_NEAR(t9[a * 9 + b], expected[a * W + b], 1e-14 * scale);
    // The parameter blocks pass unchanged.
    for (std::size_t a = 6; a < W; ++a)
      for (std::size_t b = 6; b < W; ++b) EXPECT_EQ((*mapped)[a * W + b], p[a * W + b]);
  }
}

// Both calls receive the same blocks with var(DT) = -1. Only the cross block differs, absent in
// the first call and all zeros in the second, so its presence rather than its content decides
// whether the joint is checked.
TEST(JointAssembly, CasesOfTheOrbitAssembly) {
  const ParamLayout dt_amrat = ParamLayout::make(true, true, true, 0);
  std::vector<ParameterBlock> blocks = {{6, false, {1, 0, 0, 0, 1, 0, 0, 0, 1}}, {9, true, {-1.0}}, {10, true, {1}}};
  // Nothing to cross-check: placed and returned unchecked, negative variance and all.
  auto unchecked = assemble_orbit_joint_covariance("o", diagonal6(1.0), dt_amrat, blocks, std::nullopt,
                                                   WideCrossCovariance{}, std::nullopt);
  ASSERT_TRUE(unchecked);
  EXPECT_EQ((*unchecked)[9 * W + 9], -1.0);
  // An empty carrier beside a cross block is checked.
  auto checked = assemble_orbit_joint_covariance("o", diagonal6(1.0), dt_amrat, blocks, CrossBlock{},
                                                 WideCrossCovariance{}, std::nullopt);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().to_string(),
            "orbit o: the supplied state↔parameter joint covariance is not a covariance (diagonal entry var(DT) = "
            "-1e0 is negative — a variance cannot be)");
}

TEST(JointAssembly, CarrierTermsThatHaveAnotherHomeOrNoColumnAreRefused) {
  // Builds a carrier that holds a single parameter pair, so each case has just one term that can
  // be refused.
  const auto pair = [](ParameterIdentity a, ParameterIdentity b) {
    WideCrossCovariance c;
    orbits::insert_param_pair_cross(c.param_pair_cross, a, b, 0.1);
    return c;
  };
  const auto state = [](ParameterIdentity a) {
    WideCrossCovariance c;
    orbits::insert_state_param_cross(c.state_param_cross, a, {0.1, 0, 0, 0, 0, 0});
    return c;
  };
  using P = ParameterIdentity;
  const std::string dup = "orbit o: the wide cross-covariance carrier supplies a term that is already supplied "
                          "elsewhere (the wide cross-covariance carrier holds ";
  const std::string unsolved = "orbit o: the wide cross-covariance carrier supplies ";
  // This layout has no AMRAT column, so DT stays at 9 and the segments start at 10, for a width of
  // 16.
  const ParamLayout two_segments = ParamLayout::make(true, true, false, 2);
  struct Case {
    WideCrossCovariance carrier;
    ParamLayout layout;
    std::string text;  // empty: accepted
  };
  // The thrust pair is given as y then x, but its expected text names x first, so labels follow
  // column order. Pairs across segments and pairs of a Marsden parameter with DT have no other
  // home, and these two cases are accepted.
  const Case cases[] = {
      {state(P::marsden(1)), kFull,
       dup + "state↔A2, but every Marsden (A1/A2/A3) cross term belongs to the coordinate's ExtendedCovariance — "
             "supplying it in both places gives one covariance entry two homes. Move it to "
             "Coordinates::extended_covariance, or drop it here)"},
      {pair(P::marsden(0), P::marsden(2)), kFull,
       dup + "A1↔A3, but every Marsden (A1/A2/A3) cross term belongs to the coordinate's ExtendedCovariance — "
             "supplying it in both places gives one covariance entry two homes. Move it to "
             "Coordinates::extended_covariance, or drop it here)"},
      {pair(P::dt(), P::dt()), kFull,
       dup + "DT↔DT, which is a variance rather than a cross term — supply it through that parameter's own "
             "covariance block instead)"},
      {pair(P::thrust(0, 1), P::thrust(0, 0)), kFull,
       dup + "thrust[0].x↔thrust[0].y, but both components belong to thrust segment 0, whose own 3x3 "
             "ThrustParams::correction_covariances[0] already supplies that entry — supplying it here too gives "
             "one covariance entry two homes. Cross-segment pairs have no other home and are carried here)"},
      {pair(P::thrust(0, 0), P::thrust(1, 1)), kFull, ""},
      {pair(P::marsden(0), P::dt()), kFull, ""},
      {state(P::amrat()), two_segments,
       unsolved + "state↔AMRAT, but this orbit does not solve for AMRAT, so the term has no column to occupy and "
                  "would be silently dropped. Attach that parameter's own variance (which is what puts its column "
                  "in the wide layout), or remove the cross term"},
      {state(P::thrust(2, 0)), two_segments,
       unsolved + "state↔thrust[2].x, but this orbit does not solve for thrust[2].x, so the term has no column to "
                  "occupy and would be silently dropped. Attach that parameter's own variance (which is what puts "
                  "its column in the wide layout), or remove the cross term"},
      {pair(P::dt(), P::amrat()), two_segments,
       unsolved + "DT↔AMRAT, but this orbit does not solve for AMRAT, so the term has no column to occupy and would "
                  "be silently dropped. Attach that parameter's own variance (which is what puts its column in the "
                  "wide layout), or remove the cross term"},
  };
  JointMatrix identity{};
  for (std::size_t i = 0; i < W; ++i) identity[i * W + i] = 1.0;
  std::vector<ParameterBlock> blocks;
  // Every parameter column gets a variance of 1, as do the six state components. A carried term of
  // 0.1 is then a correlation of 0.1, which keeps the accepted cases positive definite.
  for (std::size_t c = 6; c < W; ++c) blocks.push_back({c, true, {1.0}});
  for (const Case& c : cases) {
    const auto r = assemble_orbit_joint_covariance("o", diagonal6(1.0), c.layout, blocks, std::nullopt, c.carrier,
                                                   std::nullopt);
    if (c.text.empty()) {
      EXPECT_TRUE(r) << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().to_string(), c.text);
    }
  }
}

// Starts from one full and valid declaration, then copies it and breaks one rule at a time, so
// each error can be traced to a single change.
TEST(WideJoint, RefineDeclarations) {
  JointInputs in;
  in.state_covariance = diagonal6(1e-8);
  in.marsden_covariance = orbits::Matrix3{1e-18, 0, 0, 0, 1e-18, 0, 0, 0, 1e-18};
  in.dt_variance = 4.0;
  in.amrat_variance = 1e-4;
  in.correction_covariances = {orbits::Matrix3{1, 0, 0, 0, 1, 0, 0, 0, 1}, orbits::Matrix3{1, 0, 0, 0, 1, 0, 0, 0, 1}};
  auto full = build_wide_joint_covariance("o", in);
  ASSERT_TRUE(full) << full.error().to_string();
  EXPECT_EQ(full->layout.width, 17u);
  EXPECT_EQ(full->joint[9 * W + 9], 4.0);
  EXPECT_EQ(full->joint[16 * W + 16], 1.0);

  JointInputs wide = in;
  // A third segment raises the width to 6 + 3 + 1 + 1 + 3*3 = 20, past the 17 columns available.
  wide.correction_covariances.push_back(orbits::Matrix3{1, 0, 0, 0, 1, 0, 0, 0, 1});
  EXPECT_EQ(build_wide_joint_covariance("o", wide).error().to_string(),
            "Not implemented: orbit o: declared-parameter width 20 exceeds the requested joint width 17 (6 state + 3 "
            "thrust segments x 3 + non-grav/DT/AMRAT columns)");

  JointInputs orphan = in;
  // ParamLayout::make gives DT no column when the Marsden block is absent, so a DT variance
  // without that block has to be an error or it would vanish from the joint.
  orphan.marsden_covariance.reset();
  EXPECT_EQ(build_wide_joint_covariance("o", orphan).error().to_string(),
            "orbit o: invalid non-grav DT configuration: dt_variance is Some but the Marsden covariance is None — the "
            "DT column is only emitted alongside the A-block");

  JointInputs disagree = in;
  disagree.extended_covariance = coords::ExtendedCovariance{};
  disagree.extended_covariance->params = *in.marsden_covariance;
  // The two 3x3 copies now differ by one unit in the last place of a single entry. That is enough
  // for refusal, so the comparison is exact and has no tolerance.
  disagree.extended_covariance->params[8] = std::nextafter(1e-18, 1.0);
  EXPECT_EQ(build_wide_joint_covariance("o", disagree).error().to_string(),
            "orbit o: ExtendedCovariance.params disagrees with NonGravParams.covariance ([[1e-18, 0.0, 0.0], [0.0, "
            "1e-18, 0.0], [0.0, 0.0, 1.0000000000000003e-18]] vs [[1e-18, 0.0, 0.0], [0.0, 1e-18, 0.0], [0.0, 0.0, "
            "1e-18]]) — these are two copies of the same 3×3 and must be identical");

  JointInputs without_marsden;
  without_marsden.state_covariance = diagonal6(1.0);
  without_marsden.extended_covariance = coords::ExtendedCovariance{};
  // Here the extended covariance is present but there is no Marsden covariance to compare it with,
  // which has its own error code.
  EXPECT_EQ(build_wide_joint_covariance("o", without_marsden).error().code(), 9u);

  JointInputs carried = in;
  carried.carrier = WideCrossCovariance{};
  // With variances 4 and 1e-4 the product of the standard deviations is 0.02, so a cross term of
  // 0.01 is a correlation of 0.5 and is accepted.
  orbits::insert_param_pair_cross(carried.carrier->param_pair_cross, ParameterIdentity::dt(),
                                  ParameterIdentity::amrat(), 0.01);
  auto with_pair = build_wide_joint_covariance("o", carried);
  ASSERT_TRUE(with_pair);
  EXPECT_EQ(with_pair->joint[9 * W + 10], 0.01);
  EXPECT_EQ(with_pair->joint[10 * W + 9], 0.01);

  // Individually valid blocks that are jointly inconsistent.
  carried.carrier->param_pair_cross[0].value = 2.0 * std::sqrt(4.0 * 1e-4);
  // The cross term is now 2 * 0.02 = 0.04, a correlation of 2. The smallest eigenvalue of that
  // pair is 1 - 2 = -1, so the joint is refused although each variance is valid alone.
  EXPECT_EQ(build_wide_joint_covariance("o", carried).error().code(), 10u);
}

}  // namespace
}  // namespace korvanis::propagation
