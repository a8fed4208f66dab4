// The maps from an orbit's sensitivities and covariance to the sky: checked
// against the chain they stand for, built from the element-set frame rotation
// and differences of the direction.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <string>

#include "coords/elements.h"
#include "coords/observable_maps.h"
#include "coords/observation_geometry.h"
#include "text/fault.h"

namespace korvanis::coords {
namespace {

using time::Epoch;
using V6 = std::array<double, 6>;

V6 rotated(const V6& v, Frame from, Frame to) {
  const CartesianCoordinates<double> c{Epoch::tdb(60000.0), v[0], v[1], v[2], v[3], v[4], v[5], from, Origin::Sun};
  const auto r = rotate_state_frame(c, to);
  return r ? V6{r->x, r->y, r->z, r->vx, r->vy, r->vz} : v;  // other frames: unrotated
}

// The order of the returned values fixes the row order of every Jacobian compared in these tests:
// distance, right ascension, declination, then their rates.
V6 sky(const V6& topocentric) {
  const auto s = direction_to_ra_dec(CartesianCoordinates<double>{
      Epoch::tdb(60000.0), topocentric[0], topocentric[1], topocentric[2], topocentric[3], topocentric[4],
      topocentric[5], Frame::ICRF, Origin::observatory("F51")});
  return {s.r, s.lon, s.lat, s.vr, s.vlon, s.vlat};
}

// d f / d x by central differences, row = output.
Matrix6 differences(const std::function<V6(const V6&)>& f, const V6& x) {
  Matrix6 out{};
  for (int k = 0; k < 6; ++k) {
    // The step follows the size of the component but never drops below 1e-9, so a zero component
    // still works. For x = 1.2 it is 1.2e-6, for -0.002 it is 2e-9.
    const double h = 1e-6 * std::fmax(std::fabs(x[k]), 1e-3);
    V6 up = x, down = x;
    up[k] += h;
    down[k] -= h;
    const V6 fu = f(up), fd = f(down);
    for (int q = 0; q < 6; ++q) out[q * 6 + k] = (fu[q] - fd[q]) / (2.0 * h);
  }
  return out;
}

Matrix6 product(const Matrix6& a, const Matrix6& b) {
  Matrix6 out{};
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) {
      for (int k = 0; k < 6; ++k) out[i * 6 + j] += a[i * 6 + k] * b[k * 6 + j];
    }
  }
  return out;
}

Matrix6 transposed(const Matrix6& a) {
  Matrix6 out;
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) out[j * 6 + i] = a[i * 6 + j];
  }
  return out;
}

// One scale, the largest expected entry, serves the whole matrix. Difference noise in small
// entries is tolerated, but small entries are therefore checked only to that absolute level.
void expect_close(const Matrix6& got, const Matrix6& want, double relative, const std::string& label) {
  double scale = 0.0;
  for (double w : want) scale = std::fmax(scale, std::fabs(w));
  for (int k = 0; k < 36; ++k) EXPECT_NEAR(got[k], want[k], relative * scale) << label << " entry " << k;
}

// A transition matrix of a drifting, slightly sheared state over 30 days.
Matrix6 sample_stm() {
  Matrix6 m{};
  for (int i = 0; i < 6; ++i) m[i * 6 + i] = 1.0 + 0.01 * i;
  // Couples each position to its own velocity over 30 days. Together with the three lone
  // off-diagonal entries below, this makes the matrix asymmetric, so a transposed factor in the
  // chain cannot go unnoticed.
  for (int i = 0; i < 3; ++i) m[i * 6 + i + 3] = 30.0;
  m[1 * 6 + 0] = 0.02;
  m[5 * 6 + 2] = -0.003;
  m[4 * 6 + 1] = 0.001;
  return m;
}

// The same six numbers are read in the orbit frame of whichever pair is under test, so they stand
// for a different physical state when that frame changes.
const V6 kInitial{1.2, -0.7, 0.3, 0.004, 0.013, -0.002};  // orbit frame
const V6 kObserver{0.9, 0.4, 0.17, -0.008, 0.015, 0.006};   // ICRF

struct FramePair {
  Frame orbit, propagation;
};
const FramePair kPairs[] = {{Frame::ICRF, Frame::ICRF},
                            {Frame::EclipticJ2000, Frame::ICRF},
                            {Frame::ICRF, Frame::EclipticJ2000},
                            {Frame::EclipticJ2000, Frame::EclipticJ2000}};

std::string label(const FramePair& p) { return debug(p.orbit) + " orbit, " + debug(p.propagation) + " run"; }

// The observation's state in the propagation frame at the epoch.
V6 propagated(const V6& initial, const FramePair& p) {
  // The rotation has to come first, because the transition matrix acts on states in the
  // propagation frame.
  const V6 x = rotated(initial, p.orbit, p.propagation);
  V6 out{};
  const Matrix6 stm = sample_stm();
  for (int i = 0; i < 6; ++i) {
    for (int k = 0; k < 6; ++k) out[i] += stm[i * 6 + k] * x[k];
  }
  return out;
}

V6 topocentric_of(const V6& at_epoch, const FramePair& p) {
  // Rotates to the ICRF before subtracting, since the observer's state is given there; a
  // difference taken across two frames would have no meaning.
  V6 t = rotated(at_epoch, p.propagation, Frame::ICRF);
  for (int i = 0; i < 6; ++i) t[i] -= kObserver[i];
  return t;
}

CartesianCoordinates<double> observed(const V6& v) {
  return {Epoch::tdb(60000.0), v[0], v[1], v[2], v[3], v[4], v[5], Frame::ICRF, Origin::observatory("F51")};
}

TEST(SkyCovarianceAndJacobian, ChainTheDirectionThroughBothFrameRotationsAndTheTransitionMatrix) {
  Matrix6 q{};  // a correlated covariance
  for (int i = 0; i < 6; ++i) {
    // Position variances are 1e-8 and velocity variances 1e-12, with covariances of 2e-10 between
    // positions and 2e-14 elsewhere. The nonzero covariances make the result depend on more than
    // the diagonal.
    for (int j = 0; j < 6; ++j) q[i * 6 + j] = (i == j ? 1e-8 : 2e-10) * (i < 3 && j < 3 ? 1.0 : 1e-4);
  }
  for (const FramePair& p : kPairs) {
    const V6 at_epoch = propagated(kInitial, p);
    const auto topo = observed(topocentric_of(at_epoch, p));
    // Differentiates the full chain from the initial state in the orbit frame: rotation,
    // transition matrix, rotation to the ICRF, direction.
    const Matrix6 t_fd = differences([&](const V6& x) { return sky(topocentric_of(propagated(x, p), p)); }, kInitial);
    // Differentiates only the last part, from the propagated state onward, with neither the
    // transition matrix nor the orbit frame in it.
    const Matrix6 jb_fd = differences([&](const V6& x) { return sky(topocentric_of(x, p)); }, at_epoch);

    const auto initial = sky_covariance_and_jacobian(p.orbit, p.propagation, topo, sample_stm(),
                                                     SkyCovarianceMode::Initial, q);
    expect_close(initial.jacobian, t_fd, 1e-7, label(p));
    ASSERT_TRUE(initial.covariance.has_value());
    // In Initial mode q belongs to the initial state, so it is carried by the full Jacobian T as T
    // q T^T. T enters twice, and the tolerance is looser than for T itself.
    expect_close(*initial.covariance, product(product(t_fd, q), transposed(t_fd)), 1e-6, label(p) + " initial");

    const auto at = sky_covariance_and_jacobian(p.orbit, p.propagation, topo, sample_stm(),
                                                SkyCovarianceMode::AtEpoch, q);
    // In AtEpoch mode q already belongs to the state at the epoch, so only the short Jacobian
    // carries it. The returned Jacobian still refers to the initial state, whatever the mode.
    EXPECT_EQ(at.jacobian, initial.jacobian);
    ASSERT_TRUE(at.covariance.has_value());
    expect_close(*at.covariance, product(product(jb_fd, q), transposed(jb_fd)), 1e-6, label(p) + " at epoch");

    // A covariance needs both a mode that asks for one and a matrix to map. Leaving out either
    // gives an empty covariance and the same Jacobian.
    for (const auto& [mode, cov] : {std::pair{SkyCovarianceMode::None, std::optional<Matrix6>(q)},
                                    std::pair{SkyCovarianceMode::Initial, std::optional<Matrix6>()}}) {
      const auto bare = sky_covariance_and_jacobian(p.orbit, p.propagation, topo, sample_stm(), mode, cov);
      EXPECT_FALSE(bare.covariance.has_value()) << label(p);
      EXPECT_EQ(bare.jacobian, initial.jacobian) << label(p);
    }
  }
}

WideSensitivity sample_block() {
  WideSensitivity b{};
  for (int r = 0; r < 6; ++r) {
    // The sine varies from entry to entry, so a swapped row or column shows. Columns past the six
    // state ones are a thousand times smaller.
    for (int c = 0; c < 17; ++c) b[r * 17 + c] = std::sin(1.0 + r * 17 + c) * (c < 6 ? 1.0 : 1e-3);
  }
  return b;
}

TEST(SensitivityToIcrf, TurnsRowsIntoTheIcrfAndStateColumnsIntoTheOrbitFrame) {
  const WideSensitivity b = sample_block();
  // Six state columns and three further ones, leaving eight unused columns in the 17-column block.
  constexpr std::uint64_t width = 9;
  for (const FramePair& p : kPairs) {
    const WideSensitivity got = sensitivity_to_icrf(p.orbit, p.propagation, b, width);
    // Rows: d(state at the epoch, ICRF) = rotation of the propagation-frame
    // column. State columns: d/d(initial, orbit frame) = row times the
    // orbit-to-propagation rotation, i.e. each row turned back into the orbit
    // frame as a state.
    WideSensitivity want{};
    for (int r = 0; r < 6; ++r) {
      V6 row;
      for (int c = 0; c < 6; ++c) row[c] = b[r * 17 + c];
      const V6 turned = rotated(row, p.propagation, p.orbit);
      for (int c = 0; c < 6; ++c) want[r * 17 + c] = turned[c];
      // The further columns are not derivatives by the initial state, so the turn into the orbit
      // frame leaves them alone. The loop below still turns them, since their rows are state
      // components.
      for (int c = 6; c < 9; ++c) want[r * 17 + c] = b[r * 17 + c];
    }
    for (int c = 0; c < 9; ++c) {
      V6 column;
      for (int r = 0; r < 6; ++r) column[r] = want[r * 17 + c];
      const V6 turned = rotated(column, p.propagation, Frame::ICRF);
      for (int r = 0; r < 6; ++r) want[r * 17 + c] = turned[r];
    }
    // Runs over the full block: want is zero past column 8, so the unused columns must come back
    // cleared although the input holds values there.
    for (int k = 0; k < 6 * 17; ++k) EXPECT_NEAR(got[k], want[k], 1e-15) << label(p) << " entry " << k;
    if (p.orbit == Frame::ICRF && p.propagation == Frame::ICRF) {
      for (int r = 0; r < 6; ++r) {
        // With no rotation to apply, the values must pass through without rounding.
        for (int c = 0; c < 17; ++c) EXPECT_EQ(got[r * 17 + c], c < 9 ? b[r * 17 + c] : 0.0);
      }
    }
  }
}

TEST(ChainSensitivity, UsesTheFirstWidthColumnsAndRefusesMoreThanSeventeen) {
  const WideSensitivity b = sample_block();
  Matrix6 p{};
  for (int i = 0; i < 36; ++i) p[i] = std::cos(0.3 * i);
  // Covers an empty block, a width that stops inside the state columns, and the full block.
  for (const std::uint64_t width : {0u, 4u, 17u}) {
    const WideSensitivity got = chain_sensitivity(p, b, width);
    for (std::uint64_t r = 0; r < 6; ++r) {
      for (std::uint64_t c = 0; c < 17; ++c) {
        double want = 0.0;
        if (c < width) {
          for (int k = 0; k < 6; ++k) want += p[r * 6 + k] * b[k * 17 + c];
        }
        EXPECT_NEAR(got[r * 17 + c], want, 1e-15) << width << " " << r << " " << c;
      }
    }
  }
  // Width 4 ends inside the velocity columns. Columns 4 and 5 hold values in the input, yet they
  // must not leak into the result through the rotation of the state columns.
  const WideSensitivity short_state = sensitivity_to_icrf(Frame::ICRF, Frame::EclipticJ2000, b, 4);
  for (int r = 0; r < 6; ++r) {
    for (int c = 4; c < 17; ++c) EXPECT_EQ(short_state[r * 17 + c], 0.0);
  }
  for (const auto& call : {std::function<void()>([&] { chain_sensitivity(p, b, 18); }),
                           std::function<void()>([&] { sensitivity_to_icrf(Frame::ICRF, Frame::ICRF, b, 18); })}) {
    try {
      call();
      // Reached only if the call returns, so a width that is accepted counts as a failure.
      ADD_FAILURE() << "no fault";
    } catch (const InternalFault& f) {
      EXPECT_STREQ(f.what(), "sensitivity block width 18 exceeds its 17 columns");
    }
  }
}

}  // namespace
}  // namespace korvanis::coords
