// Influence diagnostics, the equilibrated inverse and the consider inflation
// against an independent NumPy computation on synthetic inputs
// (fit_reference.py).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/command_output.h"
#include "fit/covariance.h"
#include "fit/influence.h"
#include "text/fault.h"

namespace korvanis::fit {
namespace {

const testing::NamedValues& reference() {
  static const testing::NamedValues table =
      testing::parse_named_values(testing::python_output("tests/fit/fit_reference.py"));
  return table;
}

template <std::size_t K>
std::array<double, K> get(const std::string& name) {
  const std::vector<double>& v = reference().at(name);
  EXPECT_EQ(v.size(), K) << name;
  std::array<double, K> out{};
  std::copy_n(v.begin(), std::min(K, v.size()), out.begin());
  return out;
}

double get1(const std::string& name) { return get<1>(name)[0]; }

void expect_close(double got, double want, double rel, const std::string& what) {
  EXPECT_NEAR(got, want, rel * std::max(1.0, std::fabs(want))) << what;
}

TEST(Influence, AgreesWithNumpy) {
  constexpr std::size_t n = 7;
  std::vector<ObservationRows> h;
  std::vector<Weight2> w;
  std::vector<Residual2> r;
  for (std::size_t i = 0; i < n; ++i) {
    h.push_back(get<12>("H_" + std::to_string(i)));
    w.push_back(get<4>("W_" + std::to_string(i)));
    r.push_back(get<2>("r_" + std::to_string(i)));
  }
  // The caller's normal matrix is the sum of the observations' information.
  math::Matrix<6> normal{};
  for (std::size_t i = 0; i < n; ++i) {
    const auto a = observation_information(h[i], w[i]);
    for (std::size_t k = 0; k < 36; ++k) normal[k] += a[k];
  }
  const auto want_n = get<36>("N");
  for (std::size_t k = 0; k < 36; ++k) EXPECT_NEAR(normal[k], want_n[k], 1e-12 * std::fabs(want_n[k]) + 1e-3);
  EXPECT_NEAR(log_abs_determinant(normal), get1("logdetN"), 1e-10 * std::fabs(get1("logdetN")));

  const auto result = influence_diagnostics(h, w, r, normal);
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->size(), n);
  double frac_sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string s = std::to_string(i);
    const ObservationInfluence& got = (*result)[i];
    const auto a = get<36>("A_" + s);
    for (std::size_t k = 0; k < 36; ++k) EXPECT_NEAR(got.information[k], a[k], 1e-12 * std::fabs(a[k]) + 1e-6);
    const auto m = get<4>("M_" + s);
    for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(got.hat[k], m[k], 1e-8) << "hat " << s;
    expect_close(got.leverage, get1("lev_" + s), 1e-8, "leverage " + s);
    expect_close(got.information_loss, get1("loss_" + s), 1e-8, "information loss " + s);
    // Cook's distances here are of the squared residuals' size (1e-12 to
    // 1e-10): relative, not floored at one.
    EXPECT_NEAR(got.cooks_distance, get1("cook_" + s), 1e-7 * std::fabs(get1("cook_" + s))) << "Cook's distance " << s;
    expect_close(got.fractional_information, get1("frac_" + s), 1e-8, "fractional information " + s);
    // Leverage and fractional information are the same trace.
    EXPECT_NEAR(got.leverage, got.fractional_information, 1e-9);
    frac_sum += got.fractional_information;
  }
  EXPECT_EQ((*result)[n - 1].cooks_distance, 0.0);  // zero residual
  EXPECT_NEAR(frac_sum, 6.0, 1e-9);
}

TEST(Influence, SingularNormalOrDowndateAndLengthChecks) {
  // One observation alone in the x and vx directions: N is diagonal; the
  // observation carries all of two directions, so removing it is singular.
  ObservationRows h{1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0};
  Weight2 w{4, 0, 0, 4};
  Residual2 r{0.5, -0.25};
  math::Matrix<6> n{};
  n[0] = 4.0;
  n[21] = 4.0;
  for (std::size_t k : {7, 14, 28, 35}) n[k] = 1.0;
  const auto got = influence_diagnostics(std::span(&h, 1), std::span(&w, 1), std::span(&r, 1), n);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)[0].information_loss, std::numeric_limits<double>::infinity());
  EXPECT_EQ((*got)[0].cooks_distance, std::numeric_limits<double>::infinity());  // I − M singular
  // A residual just below the floor gives zero whatever the leverage.
  Residual2 tiny{7e-16, 7e-16};
  EXPECT_EQ(influence_diagnostics(std::span(&h, 1), std::span(&w, 1), std::span(&tiny, 1), n)->at(0).cooks_distance,
            0.0);
  // Either side of the floor r0² + r1² = 1e-30, where N − A_i is regular:
  // S = diag(1/8, 1/8), M = S·W = I/2, u = (I − M)⁻¹ r = 2r, T = S·Wᵀ = I/2,
  // so Cook's distance is (r0² + r1²) / 3.
  math::Matrix<6> regular = n;
  regular[0] = regular[21] = 8.0;
  for (const double c : {7e-16, 7.1e-16, 1e-15}) {
    const Residual2 near_floor{c, c};
    const double r2 = 2.0 * c * c;
    const auto at = influence_diagnostics(std::span(&h, 1), std::span(&w, 1), std::span(&near_floor, 1), regular);
    ASSERT_TRUE(at.has_value());
    if (r2 < 1e-30) {
      EXPECT_EQ(at->at(0).cooks_distance, 0.0) << c;
    } else {
      EXPECT_NEAR(at->at(0).cooks_distance, r2 / 3.0, 1e-12 * r2) << c;
    }
  }

  math::Matrix<6> zero_row = n;
  for (std::size_t c = 0; c < 6; ++c) zero_row[c] = 0.0;
  EXPECT_FALSE(influence_diagnostics(std::span(&h, 1), std::span(&w, 1), std::span(&r, 1), zero_row).has_value());
  EXPECT_TRUE(influence_diagnostics({}, {}, {}, n)->empty());
  EXPECT_THROW(influence_diagnostics(std::span(&h, 1), {}, std::span(&r, 1), n), InternalFault);
  EXPECT_THROW(influence_diagnostics(std::span(&h, 1), std::span(&w, 1), {}, n), InternalFault);
}

TEST(FitCovariance, EquilibratedInverseAgreesWithNumpy) {
  const auto a = get<81>("invA_in");
  const auto want = get<81>("invA_out");
  const auto got = invert_normal_matrix<9>(symmetrize_normal_matrix<9>(a));
  ASSERT_TRUE(got.has_value());
  // Compared on the scale of each entry's pair of variances: the diagonal of
  // A spans twenty orders of magnitude.
  for (std::size_t i = 0; i < 9; ++i) {
    for (std::size_t j = 0; j < 9; ++j) {
      const double scale = std::sqrt(std::fabs(want[i * 9 + i] * want[j * 9 + j]));
      EXPECT_NEAR((*got)[i * 9 + j], want[i * 9 + j], 1e-10 * scale) << i << "," << j;
    }
  }
}

TEST(FitCovariance, ZeroDiagonalSkipsEquilibrationAndSymmetrisation) {
  // [[0, 1], [1, 0]] padded: not positive on the diagonal, inverted as it is.
  NormalMatrix<6> a{};
  a[1] = a[6] = 1.0;
  for (std::size_t i = 2; i < 6; ++i) a[i * 7] = 2.0;
  const auto inv = invert_normal_matrix<6>(a);
  ASSERT_TRUE(inv.has_value());
  EXPECT_EQ((*inv)[1], 1.0);
  EXPECT_EQ((*inv)[14], 0.5);
  NormalMatrix<6> singular = a;
  singular[1] = singular[6] = 0.0;
  EXPECT_FALSE(invert_normal_matrix<6>(singular).has_value());

  NormalMatrix<6> asym{};
  for (std::size_t k = 0; k < 36; ++k) asym[k] = static_cast<double>(k);
  const auto s = symmetrize_normal_matrix<6>(asym);
  EXPECT_EQ(s[1], (1.0 + 6.0) * 0.5);
  EXPECT_EQ(s[6], s[1]);
  EXPECT_EQ(s[7], 7.0);
}

TEST(FitCovariance, ConsiderInflationAgreesWithNumpy) {
  constexpr std::size_t N = 9;
  OrbitPrior<N> prior;
  prior.precision = get<81>("cons_L");
  prior.p_cc = get<121>("cons_Pcc");
  prior.p_sc = get<99>("cons_Psc");
  prior.k = 4;
  const auto p = get<81>("cons_P");
  const auto h = get<99>("cons_H");
  const auto got = consider_covariance<N>(p, h, &prior);
  const auto want_p = get<81>("cons_Pp");
  const auto want_x = get<99>("cons_Xp");
  for (std::size_t k = 0; k < 81; ++k) EXPECT_NEAR(got.covariance[k], want_p[k], 1e-11 * (1.0 + std::fabs(want_p[k])));
  for (std::size_t k = 0; k < 99; ++k) EXPECT_NEAR(got.cross[k], want_x[k], 1e-11 * (1.0 + std::fabs(want_x[k])));

  // No prior, or none considered: P exactly, X zero.
  OrbitPrior<N> empty = prior;
  empty.k = 0;
  for (const OrbitPrior<N>* none : {static_cast<const OrbitPrior<N>*>(nullptr), static_cast<const OrbitPrior<N>*>(&empty)}) {
    const auto same = consider_covariance<N>(p, h, none);
    EXPECT_EQ(same.covariance, p);
    for (double v : same.cross) EXPECT_EQ(v, 0.0);
  }
  OrbitPrior<N> too_many = prior;
  too_many.k = 12;
  EXPECT_THROW(consider_covariance<N>(p, h, &too_many), InternalFault);
}

TEST(FitCovariance, PackageCarriesTheLayoutAndASymmetricMatrix) {
  ParamLayout layout;
  layout.marsden_slot = 6;
  layout.amrat_slot = 9;
  layout.n_thrust_slots = 1;
  layout.thrust_slots[0] = ThrustSlot{{10, 11, 12}, 1};
  layout.width = 13;
  NormalMatrix<13> c{};
  for (std::size_t i = 0; i < 13; ++i) {
    for (std::size_t j = 0; j < 13; ++j) c[i * 13 + j] = i == j ? 1.0 + i : (i < j ? 0.25 : 0.75);
  }
  const auto pc = package_fit_covariance<13>(c, layout);
  EXPECT_EQ(pc.width, 13u);
  EXPECT_EQ(pc.marsden_slot, std::optional<std::uint64_t>(6));
  EXPECT_EQ(pc.amrat_slot, std::optional<std::uint64_t>(9));
  EXPECT_FALSE(pc.dt_slot.has_value());
  EXPECT_EQ(pc.n_thrust_segments, 1u);
  EXPECT_EQ(pc.thrust_correction_index[0], 1u);
  EXPECT_EQ(pc.matrix[0 * 17 + 1], 0.5);
  EXPECT_EQ(pc.matrix[1 * 17 + 0], 0.5);
  EXPECT_EQ(pc.matrix[12 * 17 + 12], 13.0);
  EXPECT_EQ(pc.matrix[13 * 17 + 13], 0.0);
}

}  // namespace
}  // namespace korvanis::fit
