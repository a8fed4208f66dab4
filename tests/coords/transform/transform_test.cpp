// The coordinate-state transform engine: round trips through every pair of
// representations, frames and origins, Jacobians against finite differences,
// covariance and cross-block mapping, the degree interface, the failure order,
// and elements against an independent NumPy implementation (make_references.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "coords/transform.h"
#include "kernels/gm_table.h"
#include "kernels/spk.h"
#include "kernels/tpc.h"
#include "sample_kernel.h"

namespace korvanis::coords {
namespace {

using kernels::GmTable;
using R = Representation;
using testing::de405;
using testing::kEpoch;

const std::string kDir = KORVANIS_SAMPLE_DATA_DIR;

const GmTable& de405_gm() {
  static const GmTable* table = [] {
    std::ifstream in(kDir + "/gm_de405.tpc");
    std::stringstream text;
    text << in.rdbuf();
    auto entries = kernels::parse_text_pck(text.str());
    if (!entries) std::abort();
    return new GmTable(std::move(*entries), kernels::kGmScaleAuDay);
  }();
  return *table;
}

// A main-belt state about the Sun, ICRF.
Coordinate base_state() {
  Coordinate c;
  c.representation = R::Cartesian;
  c.t = time::Epoch::tdb(kEpoch);
  c.origin = Origin::Sun;
  c.frame = Frame::ICRF;
  c.elements = {2.1183424716, -1.5419712937, -0.7707361458, 0.0061263544, 0.0072917214, 0.0021466930};
  return c;
}

// A full, well-conditioned covariance: 1e-8 AU and 1e-10 AU/day sigmas with
// correlations.
StateCovariance base_covariance() {
  const double sig[6] = {1e-8, 2e-8, 1.5e-8, 1e-10, 3e-10, 2e-10};
  StateCovariance p{};
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) p[i * 6 + j] = sig[i] * sig[j] * (i == j ? 1.0 : 0.3 / (1 + std::abs(i - j)));
  return p;
}

ExtendedCovariance base_extended() {
  ExtendedCovariance x;
  for (int i = 0; i < 6; ++i)
    for (int k = 0; k < 3; ++k) x.cross[i * 3 + k] = (i < 3 ? 1e-8 : 1e-10) * 1e-9 * (0.1 * (i + 1) - 0.05 * k);
  x.params = {1e-18, 1e-20, 0.0, 1e-20, 4e-18, 0.0, 0.0, 0.0, 9e-18};
  return x;
}

void expect_state_near(const std::array<double, 6>& got, const std::array<double, 6>& want, double rel,
                       const std::string& where) {
  const double pos = std::hypot(want[0], want[1], want[2]);
  const double vel = std::hypot(want[3], want[4], want[5]);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(got[i], want[i], rel * (i < 3 ? pos : vel)) << where << " element " << i;
}

// Element [i][j] within rel * sqrt(P_ii P_jj).
void expect_covariance_near(const StateCovariance& got, const StateCovariance& want, double rel,
                            const std::string& where) {
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j)
      EXPECT_NEAR(got[i * 6 + j], want[i * 6 + j], rel * std::sqrt(want[i * 7] * want[j * 7]))
          << where << " [" << i << "][" << j << "]";
}

struct Target {
  R representation;
  Frame frame;
  Origin origin;
};

std::string describe(const Target& t) {
  return debug(t.representation) + " " + fmt_frame_debug(t.frame) + " " + fmt_origin_debug(t.origin);
}

std::vector<Target> all_targets() {
  std::vector<Target> out;
  for (R r : {R::Cartesian, R::Keplerian, R::Cometary, R::Spherical})
    for (Frame f : {Frame::ICRF, Frame::EclipticJ2000})
      for (Origin o : {Origin::Sun, Origin::SolarSystemBarycenter, Origin::Earth}) out.push_back({r, f, o});
  return out;
}

// Every target reached from the base, then every target from there, and back:
// states to 1e-12 and covariances to 1e-10, with degrees at the interface.
TEST(TransformRoundTrip, EveryPairOfTargetsWithCovariances) {
  const auto targets = all_targets();
  Coordinate start = base_state();
  start.covariance = base_covariance();
  start.extended_covariance = base_extended();
  const Target home{R::Cartesian, Frame::ICRF, Origin::Sun};
  for (const Target& a : targets) {
    auto first = transform_coordinate_single(de405_gm(), de405(), start, a.representation, a.frame, a.origin);
    ASSERT_TRUE(first) << describe(a) << ": " << first.error().to_string();
    for (const Target& b : targets) {
      const std::string where = describe(a) + " -> " + describe(b);
      auto second = transform_coordinate_single(de405_gm(), de405(), *first, b.representation, b.frame, b.origin);
      ASSERT_TRUE(second) << where << ": " << second.error().to_string();
      auto back = transform_coordinates_batch(de405_gm(), de405(), std::span(&*second, 1), home.representation,
                                              home.frame, home.origin);
      ASSERT_TRUE(back) << where << ": " << back.error().to_string();
      const Coordinate& c = (*back)[0];
      EXPECT_EQ(c.representation, R::Cartesian);
      EXPECT_EQ(c.origin, Origin::Sun);
      expect_state_near(c.elements, start.elements, 1e-12, where);
      ASSERT_TRUE(c.covariance && c.extended_covariance) << where;
      expect_covariance_near(*c.covariance, *start.covariance, 1e-10, where);
      // Cross terms relative to sqrt(P_ii Q_kk).
      const auto& x0 = *start.extended_covariance;
      for (int i = 0; i < 18; ++i)
        EXPECT_NEAR(c.extended_covariance->cross[i], x0.cross[i],
                    1e-10 * std::sqrt((*start.covariance)[(i / 3) * 7] * x0.params[(i % 3) * 4]))
            << where << " cross " << i;
      EXPECT_EQ(c.extended_covariance->params, start.extended_covariance->params) << where;
    }
  }
}

// Without covariances the same trips take the plain path and agree with the
// jet path's values.
TEST(TransformRoundTrip, PlainPathMatchesJetPathValues) {
  Coordinate plain = base_state();
  Coordinate jet = plain;
  jet.covariance = base_covariance();
  for (const Target& a : all_targets()) {
    auto p = transform_coordinate_single(de405_gm(), de405(), plain, a.representation, a.frame, a.origin);
    auto j = transform_coordinate_single(de405_gm(), de405(), jet, a.representation, a.frame, a.origin);
    ASSERT_TRUE(p && j) << describe(a);
    EXPECT_FALSE(p->covariance);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(p->elements[i], j->elements[i]) << describe(a) << " element " << i;
  }
}

// Jacobians (radians) against central differences of the plain path, for every
// source representation into every target.
TEST(TransformJacobian, AgreesWithFiniteDifferences) {
  for (const Target& src : all_targets()) {
    Coordinate s = base_state();
    {
      TransformCache cache(de405_gm(), &de405());
      auto moved = transform_coordinate_state(s, src.representation, src.frame, src.origin, cache);
      ASSERT_TRUE(moved);
      s = moved->coordinate;
    }
    Coordinate seeded = s;
    seeded.covariance = base_covariance();
    std::array<double, 6> scale{};
    for (int j = 0; j < 6; ++j) {
      // Steps relative to the element (a geocentric hyperbola has |a| near 2e-6 AU).
      scale[j] = std::abs(s.elements[j]) > 1e-9 ? std::abs(s.elements[j]) : 1e-4;
      if (s.representation == R::Cometary && j == 5) scale[j] = 1e3;  // tp: steps of 0.01 day
    }
    for (const Target& dst : all_targets()) {
      const std::string where = describe(src) + " -> " + describe(dst);
      TransformCache cache(de405_gm(), &de405());
      auto jet = transform_coordinate_state(seeded, dst.representation, dst.frame, dst.origin, cache);
      ASSERT_TRUE(jet) << where;
      const auto& jac = jet->jacobian;
      const auto angles = angular_indices(dst.representation);
      // Central difference of output i along input j with step h.
      auto central = [&](int j, double h, std::array<double, 6>& out) {
        Coordinate up = s, down = s;
        up.elements[j] += h;
        down.elements[j] -= h;
        auto fu = transform_coordinate_state(up, dst.representation, dst.frame, dst.origin, cache);
        auto fd = transform_coordinate_state(down, dst.representation, dst.frame, dst.origin, cache);
        if (!fu || !fd) return false;
        for (int i = 0; i < 6; ++i) {
          double du = fu->coordinate.elements[i];
          const double dd = fd->coordinate.elements[i];
          // An angle that wrapped through 0 between the two steps (not a large
          // hyperbolic mean anomaly that simply moved far).
          const double unwrapped = du + (du < dd ? 2.0 : -2.0) * M_PI;
          const bool angle = std::find(angles.begin(), angles.end(), std::size_t(i)) != angles.end();
          if (angle && std::abs(unwrapped - dd) < 1e-3) du = unwrapped;
          out[i] = (du - dd) / (2 * h);
        }
        return true;
      };
      for (int j = 0; j < 6; ++j) {
        // Richardson: (4 D(h/2) - D(h)) / 3 removes the h^2 term, which is large
        // for the strongly curved geocentric hyperbola.
        std::array<double, 6> coarse, fine;
        ASSERT_TRUE(central(j, 1e-5 * scale[j], coarse) && central(j, 0.5e-5 * scale[j], fine)) << where;
        for (int i = 0; i < 6; ++i) {
          // The row's size in units of this column: sum_k |J_ik| s_k / s_j.
          double row = 0.0;
          for (int k = 0; k < 6; ++k) row += std::abs(jac[i * 6 + k]) * scale[k];
          EXPECT_NEAR(jac[i * 6 + j], (4 * fine[i] - coarse[i]) / 3, 1e-6 * row / scale[j] + 1e-12)
              << where << " J[" << i << "][" << j << "]";
        }
      }
    }
  }
}

struct Reference {
  const char* name;
  std::array<double, 6> icrf;       // heliocentric ICRF state at kEpoch
  std::array<double, 6> keplerian;  // ecliptic; a, e, then degrees
  std::array<double, 6> cometary;   // ecliptic; q, e, degrees, then days since periapsis in place of tp
};

// The Sun's GM of make_references.py: DE405's, in km^3/s^2.
const GmTable& sun_only_gm() {
  static const GmTable table(kernels::GmEntries{{10, 1.3271244001798698e11}}, kernels::kGmScaleAuDay);
  return table;
}

const Reference kReferences[] = {
    // BEGIN REFERENCE elements
    {"main-belt",
     {2.1183424716, -1.5419712937, -0.7707361458,
      0.0061263544, 0.0072917214, 0.002146693},
     {2.437780715512122, 0.12037202608585432, 5.8113491913829565,
      121.17501818185268, 21.07197284754994, 178.42019969420434},
     {2.144340111632904, 0.12037202608585432, 5.8113491913829565,
      121.17501818185268, 21.07197284754994, 689.0201186007106}},
    {"near-Earth",
     {-0.7914261027, 0.5028419912, 0.2312874419,
      -0.0128391254, -0.0141223367, -0.0050913381},
     {1.3293485284735693, 0.28950478933449886, 2.783268650235319,
      129.99887211646382, 349.46806464263767, 13.69912490741165},
     {0.944495762785702, 0.28950478933449886, 2.783268650235319,
      129.99887211646382, 349.46806464263767, 21.303307708188736}},
    {"trojan",
     {-4.1290518833, 2.8807762145, 1.552140871,
      -0.0048817002, -0.005581204, -0.0006291118},
     {5.195450495243419, 0.08035594255316002, 12.920396594123332,
      128.37959735610494, 269.0742823176237, 95.54404275869037},
     {4.777965173709852, 0.08035594255316002, 12.920396594123332,
      128.37959735610494, 269.0742823176237, 1147.9800909906005}},
    {"trans-Neptunian",
     {30.218847216, 25.10114431, 3.3381422981,
      -0.0019021451, 0.0021844077, 0.0011008801},
     {54.70347786976441, 0.27939892424736246, 10.472141487488475,
      113.63507225421769, 282.7905982735769, 1.1911837775296021},
     {39.41938500036283, 0.27939892424736246, 10.472141487488475,
      113.63507225421769, 282.7905982735769, 488.98676403276136}},
    {"retrograde comet",
     {3.5108811263, -1.0926617748, -2.2018416635,
      -0.0032511187, -0.0024155132, -0.0061170993},
     {3.511669587473292, 0.26420119897173217, 136.17475740419871,
      176.36390963665966, 58.112524370371524, 138.21160826908087},
     {2.58388227207028, 0.26420119897173217, 136.17475740419871,
      176.36390963665966, 58.112524370371524, 922.8070768351113}},
    {"past aphelion",
     {-2.610336182, -1.6013844215, -0.3021908413,
      0.0064125401, -0.0072531104, -0.0035012249},
     {3.4275187427738087, 0.16352639346660702, 6.7836106211433655,
      113.04540420162431, 157.31228252180404, 315.98910691842224},
     {2.8670289642288083, 0.16352639346660702, 6.7836106211433655,
      113.04540420162431, 157.31228252180404, 2034.4067826486378}},
    {"hyperbolic",
     {1.0131652941, 0.2409875321, -0.610881329,
      -0.0122174325, 0.0269381247, -0.0095128164},
     {-0.6226486398411267, 2.9390903193488307, 56.070941079715766,
      152.93347177880779, 221.0856838677528, -0.20976886497212868},
     {1.2073719498716455, 2.9390903193488307, 56.070941079715766,
      152.93347177880779, 221.0856838677528, -0.10456865452923822}},
    // END REFERENCE elements
};

// Keplerian and cometary elements in degrees of real-looking orbits (an ellipse
// past aphelion keeps its previous perihelion; a hyperbola its one perihelion).
TEST(TransformReference, ElementsAgreeWithNumPy) {
  for (const Reference& ref : kReferences) {
    Coordinate c = base_state();
    c.elements = ref.icrf;
    for (R r : {R::Keplerian, R::Cometary}) {
      auto out = transform_coordinate_single(sun_only_gm(), de405(), c, r, Frame::EclipticJ2000, Origin::Sun);
      ASSERT_TRUE(out) << ref.name;
      const auto& want = r == R::Keplerian ? ref.keplerian : ref.cometary;
      for (int i = 0; i < 5; ++i)
        EXPECT_NEAR(out->elements[i], want[i], 1e-12 * std::max(1.0, std::abs(want[i])))
            << ref.name << " " << debug(r) << " element " << i;
      if (r == R::Keplerian) {
        EXPECT_NEAR(out->elements[5], want[5], 1e-12 * std::max(1.0, std::abs(want[5]))) << ref.name;
      } else {
        // Time since periapsis, plus the rounding of an MJD near 60000.
        EXPECT_NEAR(kEpoch - out->elements[5], want[5], 1e-12 * std::abs(want[5]) + 2e-11) << ref.name;
      }
    }
  }
}

}  // namespace
}  // namespace korvanis::coords
