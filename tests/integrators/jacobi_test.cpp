// The Jacobi constant against the textbook synodic-frame form of the circular
// restricted three-body problem, its standard deviation against a covariance
// propagated through central differences of that form, and the capture-record
// pass: which pair a body is measured against, which record receives the value,
// and the inputs that leave every record as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "forces/propagation_context.h"
#include "integrators/jacobi.h"
#include "math/constants.h"
#include "support/sample_systems.h"

namespace korvanis::integrators {
namespace {

using coords::Origin;

// A capture record of kind R at `epoch` and `body`, the rest empty.
template <class R>
PropagationRecord capture_record(time::Epoch epoch, Origin body) {
  R r;
  r.epoch = epoch;
  r.body = body;
  return r;
}

PropagationRecord with_sigma(PropagationRecord record, double sigma) {
  capture_fields(record)->jacobi_constant_sigma = sigma;
  return record;
}
using forces::PerturberState;
using J6 = math::Jet1<6>;
using J16 = math::Jet1<16>;
constexpr double kT = 60123.25;
using math::kNaN;

// The pass compiles over the engine's own context, as the orbit job will call it.
[[maybe_unused]] constexpr auto* kEngineInstance = &event_primary_geometry<J16, forces::PropagationContext>;

struct Body {
  Origin origin;
  double gm;
  PerturberState state;
};

// A body on a circular orbit of radius a about `centre`, in a plane tilted by
// `tilt` about the x axis, at phase `phase`.
Body circular(Origin origin, double gm, const Body& centre, double a, double tilt, double phase) {
  const double speed = std::sqrt((centre.gm + gm) / a);
  const std::array<double, 3> p{a * std::cos(phase), a * std::sin(phase), 0.0};
  const std::array<double, 3> w{-speed * std::sin(phase), speed * std::cos(phase), 0.0};
  Body b{origin, gm, {}};
  for (int k = 0; k < 3; ++k) {
    const double pk = k == 0 ? p[0] : k == 1 ? p[1] * std::cos(tilt) : p[1] * std::sin(tilt);
    const double wk = k == 0 ? w[0] : k == 1 ? w[1] * std::cos(tilt) : w[1] * std::sin(tilt);
    b.state.position[k] = centre.state.position[k] + pk;
    b.state.velocity[k] = centre.state.velocity[k] + wk;
  }
  return b;
}

const Body kSun{Origin::Sun, 2.9591220828559093e-4, {{0.003, -0.002, 0.0004}, {4e-6, 5e-6, -1e-7}}};
const Body kJupiter = circular(Origin::JupiterBarycenter, 2.825345909524226e-7, kSun, 5.2, 0.023, 1.1);
const Body kEarth = circular(Origin::Earth, 8.887692446707102e-10, kSun, 1.0, 0.409, -0.4);
const Body kMoon = circular(Origin::Moon, 1.0931894624024351e-11, kEarth, 0.00257, 0.5, 2.0);

// Serves a fixed set of bodies and remembers which ones were asked for.
struct FakeBodies {
  std::vector<Body> bodies{kSun, kJupiter, kEarth, kMoon};
  std::vector<Origin> asked;
  std::optional<PerturberState> perturber_state(const Origin& body, double) {
    asked.push_back(body);
    for (const Body& b : bodies) {
      if (b.origin == body) return b.state;
    }
    return std::nullopt;
  }
  std::optional<double> body_gm(const Origin& body) const {
    for (const Body& b : bodies) {
      if (b.origin == body) return b.gm;
    }
    return std::nullopt;
  }
};

// The textbook form: synodic axes (x along the primary–body line, z along the
// orbit normal), C = n²(ξ² + η²) + 2(GM_p/r1 + GM_s/r2) − |v_synodic|², with
// the circular-orbit mean motion n = √(μ/|d|³).
double textbook_jacobi(const Body& p, const Body& s, const std::array<double, 6>& y) {
  const double mu = p.gm + s.gm;
  std::array<double, 3> d, w, rho, u, ex, ey, ez;
  for (int k = 0; k < 3; ++k) {
    d[k] = s.state.position[k] - p.state.position[k];
    w[k] = s.state.velocity[k] - p.state.velocity[k];
    rho[k] = y[k] - (p.gm * p.state.position[k] + s.gm * s.state.position[k]) / mu;
    u[k] = y[3 + k] - (p.gm * p.state.velocity[k] + s.gm * s.state.velocity[k]) / mu;
  }
  const auto cross = [](const std::array<double, 3>& a, const std::array<double, 3>& b) {
    return std::array<double, 3>{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
  };
  const auto dot = [](const std::array<double, 3>& a, const std::array<double, 3>& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
  };
  const double dn = std::sqrt(dot(d, d));
  const auto h = cross(d, w);
  const double hn = std::sqrt(dot(h, h));
  for (int k = 0; k < 3; ++k) {
    ex[k] = d[k] / dn;
    ez[k] = h[k] / hn;
  }
  ey = cross(ez, ex);
  const double n = std::sqrt(mu / (dn * dn * dn));
  const double xi = dot(rho, ex);
  const double eta = dot(rho, ey);
  // Synodic velocity: the inertial velocity in synodic axes less ω × ρ (ω = n ẑ).
  const double vx = dot(u, ex) + n * eta;
  const double vy = dot(u, ey) - n * xi;
  const double vz = dot(u, ez);
  double r1 = 0.0, r2 = 0.0;
  for (int k = 0; k < 3; ++k) {
    r1 += (y[k] - p.state.position[k]) * (y[k] - p.state.position[k]);
    r2 += (y[k] - s.state.position[k]) * (y[k] - s.state.position[k]);
  }
  return n * n * (xi * xi + eta * eta) + 2.0 * (p.gm / std::sqrt(r1) + s.gm / std::sqrt(r2)) -
         (vx * vx + vy * vy + vz * vz);
}

// An object near `s`, offset by (dx, dv) in each axis.
std::array<double, 6> near(const Body& s, const std::array<double, 3>& dx, const std::array<double, 3>& dv) {
  std::array<double, 6> y;
  for (int k = 0; k < 3; ++k) {
    y[k] = s.state.position[k] + dx[k];
    y[3 + k] = s.state.velocity[k] + dv[k];
  }
  return y;
}

// The state at the event as a linear function of the initial state: y0 + Φ δ,
// δ the six initial variables. Φ is fixed and well conditioned; partials 6 to
// 15 hold numbers the pass must not read.
std::array<double, 36> sensitivity() {
  std::array<double, 36> phi{};
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) phi[6 * i + j] = (i == j ? 1.5 : 0.0) + 0.1 * std::sin(1.0 + 7.0 * i + 3.0 * j);
  }
  return phi;
}

std::array<J16, 6> event_jets(const std::array<double, 6>& y) {
  const auto phi = sensitivity();
  std::array<J16, 6> out;
  for (int i = 0; i < 6; ++i) {
    std::array<double, 16> g;
    for (int j = 0; j < 16; ++j) g[j] = j < 6 ? phi[6 * i + j] : 1e3 * (j + 1);
    out[i] = J16(y[i], g);
  }
  return out;
}

// A covariance L Lᵀ of initial-state uncertainties around 1e-6 AU and 1e-8 AU/day.
std::array<double, 36> covariance() {
  std::array<double, 36> l{};
  for (int i = 0; i < 6; ++i) {
    const double scale = i < 3 ? 1e-6 : 1e-8;
    for (int j = 0; j <= i; ++j) l[6 * i + j] = scale * (i == j ? 1.0 : 0.3 * std::cos(2.0 * i + j));
  }
  std::array<double, 36> p{};
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) {
      for (int k = 0; k < 6; ++k) p[6 * i + j] += l[6 * i + k] * l[6 * j + k];
    }
  }
  return p;
}

// √(gᵀ P g) with g the central differences of the textbook form along the initial variables.
double sigma_by_differences(const Body& p, const Body& s, const std::array<double, 6>& y,
                            const std::array<double, 36>& cov) {
  const auto phi = sensitivity();
  std::array<double, 6> g;
  for (int j = 0; j < 6; ++j) {
    const double h = j < 3 ? 1e-7 : 1e-9;
    std::array<double, 6> plus = y, minus = y;
    for (int i = 0; i < 6; ++i) {
      plus[i] += h * phi[6 * i + j];
      minus[i] -= h * phi[6 * i + j];
    }
    g[j] = (textbook_jacobi(p, s, plus) - textbook_jacobi(p, s, minus)) / (2.0 * h);
  }
  double q = 0.0;
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) q += cov[6 * i + j] * g[i] * g[j];
  }
  return std::sqrt(q);
}

PropagationEvent<J16> capture(EventKind kind, double t, Origin body, const std::array<double, 6>& y) {
  return {kind, "o", std::nullopt, t, body, event_jets(y), nullptr};
}

struct Case {
  const char* name;
  Body primary;
  Body body;
  std::array<double, 6> y;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> c{
      {"near Jupiter", kSun, kJupiter, near(kJupiter, {0.05, -0.03, 0.01}, {0.0004, 0.0011, -0.0002})},
      {"far from Jupiter", kSun, kJupiter, near(kJupiter, {-1.3, 2.1, 0.4}, {-0.002, 0.001, 0.0005})},
      {"near the Moon", kEarth, kMoon, near(kMoon, {0.0004, 0.0002, -0.0001}, {0.0002, -0.0003, 0.0001})},
      {"between Earth and Moon", kEarth, kMoon, near(kEarth, {0.0012, -0.0008, 0.0003}, {0.0001, 0.0004, 0.0})},
  };
  return c;
}

TEST(JacobiConstant, MatchesTheSynodicFormAndTheJetRunAgreesInValue) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const JacobiFrame frame = jacobi_frame(c.primary.gm, c.primary.state, c.body.gm, c.body.state);
    const Vec3<double> x{c.y[0], c.y[1], c.y[2]};
    const Vec3<double> v{c.y[3], c.y[4], c.y[5]};
    const double expected = textbook_jacobi(c.primary, c.body, c.y);
    const double got = jacobi_constant<double>(frame, x, v);
    EXPECT_NEAR(got, expected, 1e-11 * std::abs(expected));
    Vec3<J6> xj, vj;
    for (int k = 0; k < 3; ++k) {
      xj[k] = J6(c.y[k], {});
      vj[k] = J6(c.y[3 + k], {});
    }
    EXPECT_EQ(jacobi_constant<J6>(frame, xj, vj).value(), got);
  }
}

// The mean motion of a pair on a non-circular relative orbit comes from its
// semi-major axis, whatever the phase: built at apocentre of an ellipse and at
// pericentre of a hyperbola (|a| there) with the speeds of the conic.
TEST(JacobiConstant, MeanMotionFollowsTheSemiMajorAxisOfTheRelativeOrbit) {
  const double mu = kSun.gm + kJupiter.gm;
  struct Row {
    double a;  // negative: hyperbola
    double e;
  };
  for (const Row row : {Row{5.2, 0.3}, Row{5.2, 0.0}, Row{-2.0, 1.5}}) {
    SCOPED_TRACE(row.e);
    const double r = row.e < 1.0 ? row.a * (1.0 + row.e) : row.a * (1.0 - row.e);
    const double speed = std::sqrt(mu * (2.0 / r - 1.0 / row.a));
    const PerturberState body{{kSun.state.position[0], kSun.state.position[1] + r, kSun.state.position[2]},
                              {kSun.state.velocity[0] - speed, kSun.state.velocity[1], kSun.state.velocity[2]}};
    const JacobiFrame frame = jacobi_frame(kSun.gm, kSun.state, kJupiter.gm, body);
    const double a = std::abs(row.a);
    EXPECT_NEAR(frame.mean_motion, std::sqrt(mu / (a * a * a)), 1e-12 * std::sqrt(mu / (a * a * a)));
    EXPECT_NEAR(frame.normal[2], 1.0, 1e-15);
  }
}

TEST(JacobiConstant, SigmaMatchesTheCovarianceMappedThroughCentralDifferences) {
  const auto cov = covariance();
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    FakeBodies bodies;
    const std::vector<PropagationEvent<J16>> events{capture(EventKind::CaptureStart, kT, c.body.origin, c.y)};
    std::vector<PropagationRecord> records{capture_record<CaptureStartRecord>(time::Epoch::tdb(kT), c.body.origin)};
    event_primary_geometry<J16>(true, cov, events, records, bodies);
    const auto sigma = std::get<CaptureStartRecord>(records[0]).jacobi_constant_sigma;
    ASSERT_TRUE(sigma.has_value());
    const double expected = sigma_by_differences(c.primary, c.body, c.y, cov);
    EXPECT_GT(expected, 0.0);
    EXPECT_NEAR(*sigma, expected, 1e-6 * expected);
  }
}

TEST(JacobiConstant, TheMoonIsMeasuredAgainstTheEarthAndEveryOtherBodyAgainstTheSun) {
  EXPECT_EQ(capture_primary(Origin::Moon), Origin::Earth);
  for (Origin o : {Origin::JupiterBarycenter, Origin::Earth, Origin::MarsBarycenter, Origin::asteroid(4)}) {
    EXPECT_EQ(capture_primary(o), Origin::Sun);
  }
  const auto cov = covariance();
  for (const Case& c : {cases()[0], cases()[2]}) {
    SCOPED_TRACE(c.name);
    FakeBodies bodies;
    const std::vector<PropagationEvent<J16>> events{capture(EventKind::CaptureEnd, kT, c.body.origin, c.y)};
    std::vector<PropagationRecord> records{capture_record<CaptureEndRecord>(time::Epoch::tdb(kT), c.body.origin)};
    event_primary_geometry<J16>(true, cov, events, records, bodies);
    EXPECT_EQ(bodies.asked, (std::vector<Origin>{c.primary.origin, c.body.origin}));
    ASSERT_TRUE(std::get<CaptureEndRecord>(records[0]).jacobi_constant_sigma.has_value());
  }
}

// The engine's own context holds the Moon as the Earth's satellite: the pass
// finds it there, with the kernels' states of the pair.
TEST(JacobiConstant, ALunarCaptureOnTheEnginesContextGetsItsSigma) {
  const forces::DynamicalSystem& system = forces::testing::sample_system(forces::ForceModelTier::Standard);
  auto context = forces::PropagationContext::create(system, forces::OrbitParams{});
  ASSERT_TRUE(context.has_value());
  const auto pair_body = [&](Origin origin, int naif) {
    const auto state = context->perturber_state(origin, kT);
    const auto gm = system.gm_table->get(naif);
    EXPECT_TRUE(state && gm);
    return Body{origin, gm.value_or(kNaN), state.value_or(PerturberState{})};
  };
  const Body earth = pair_body(Origin::Earth, 399), moon = pair_body(Origin::Moon, 301);
  const auto y = near(moon, {0.0004, 0.0002, -0.0001}, {0.0002, -0.0003, 0.0001});
  const auto cov = covariance();
  const std::vector<PropagationEvent<J16>> events{capture(EventKind::CaptureStart, kT, Origin::Moon, y)};
  std::vector<PropagationRecord> records{capture_record<CaptureStartRecord>(time::Epoch::tdb(kT), Origin::Moon)};
  event_primary_geometry<J16>(true, cov, events, records, *context);
  const auto sigma = std::get<CaptureStartRecord>(records[0]).jacobi_constant_sigma;
  ASSERT_TRUE(sigma.has_value());
  // The Moon's orbit about the Earth is not circular, so the mean motion is the
  // relative orbit's, not the textbook's: differences of the engine's own C_J.
  const JacobiFrame frame = jacobi_frame(earth.gm, earth.state, moon.gm, moon.state);
  const auto phi = sensitivity();
  std::array<double, 6> g;
  for (int j = 0; j < 6; ++j) {
    const double h = j < 3 ? 1e-7 : 1e-9;
    Vec3<double> xp, vp, xm, vm;
    for (int i = 0; i < 3; ++i) {
      xp[i] = y[i] + h * phi[6 * i + j], xm[i] = y[i] - h * phi[6 * i + j];
      vp[i] = y[3 + i] + h * phi[6 * (3 + i) + j], vm[i] = y[3 + i] - h * phi[6 * (3 + i) + j];
    }
    g[j] = (jacobi_constant<double>(frame, xp, vp) - jacobi_constant<double>(frame, xm, vm)) / (2.0 * h);
  }
  double q = 0.0;
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) q += cov[6 * i + j] * g[i] * g[j];
  EXPECT_GT(q, 0.0);
  EXPECT_NEAR(*sigma, std::sqrt(q), 1e-6 * std::sqrt(q));
}

TEST(JacobiConstant, OnlyTheFirstCaptureRecordOfTheBodyWithinATenthOfANanodayReceivesTheValue) {
  const Case& c = cases()[0];
  const auto cov = covariance();
  const double expected = sigma_by_differences(c.primary, c.body, c.y, cov);
  const auto utc = time::mjd_utc_from_tdb(kT);
  ASSERT_TRUE(utc.has_value());
  struct Row {
    const char* name;
    std::vector<PropagationRecord> records;
    int receiver;  // index of the record that gets the value, -1 for none
  };
  const Origin jup = Origin::JupiterBarycenter;
  const std::vector<Row> rows{
      {"later by 2e-10 days", {capture_record<CaptureStartRecord>(time::Epoch::tdb(kT + 2e-10), jup)}, -1},
      {"earlier by 2e-10 days", {capture_record<CaptureStartRecord>(time::Epoch::tdb(kT - 2e-10), jup)}, -1},
      {"later by 5e-11 days", {capture_record<CaptureStartRecord>(time::Epoch::tdb(kT + 5e-11), jup)}, 0},
      {"a UTC epoch", {capture_record<CaptureStartRecord>({*utc, time::TimeScale::UTC}, jup)}, 0},
      {"another body first",
       {capture_record<CaptureStartRecord>(time::Epoch::tdb(kT), Origin::SaturnBarycenter),
        capture_record<CaptureStartRecord>(time::Epoch::tdb(kT), jup)},
       1},
      {"two records for the body",
       {capture_record<CaptureEndRecord>(time::Epoch::tdb(kT), jup), capture_record<CaptureStartRecord>(time::Epoch::tdb(kT), jup)},
       0},
      {"a periapsis at the body first",
       {[&] {
          PeriapsisRecord p;
          p.epoch = time::Epoch::tdb(kT);
          p.body = jup;
          return PropagationRecord(p);
        }(),
        capture_record<CaptureStartRecord>(time::Epoch::tdb(kT), jup)},
       1},
      {"a UTC epoch before 1960", {capture_record<CaptureStartRecord>({1000.0, time::TimeScale::UTC}, jup)}, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeBodies bodies;
    const std::vector<PropagationEvent<J16>> events{capture(EventKind::CaptureStart, kT, jup, c.y)};
    std::vector<PropagationRecord> records = row.records;
    event_primary_geometry<J16>(true, cov, events, records, bodies);
    for (std::size_t i = 0; i < records.size(); ++i) {
      const CaptureFields* fields = capture_fields(records[i]);
      const auto sigma = fields ? fields->jacobi_constant_sigma : std::nullopt;
      if (static_cast<int>(i) == row.receiver) {
        ASSERT_TRUE(sigma.has_value());
        EXPECT_NEAR(*sigma, expected, 1e-6 * expected);
      } else {
        EXPECT_FALSE(sigma.has_value()) << "record " << i;
      }
    }
  }
}

TEST(JacobiConstant, AnIndefiniteCovarianceStillGivesANonNegativeSigma) {
  const Case& c = cases()[2];
  auto cov = covariance();
  const double expected = sigma_by_differences(c.primary, c.body, c.y, cov);
  for (double& p : cov) p = -p;
  FakeBodies bodies;
  const std::vector<PropagationEvent<J16>> events{capture(EventKind::CaptureStart, kT, Origin::Moon, c.y)};
  std::vector<PropagationRecord> records{capture_record<CaptureStartRecord>(time::Epoch::tdb(kT), Origin::Moon)};
  event_primary_geometry<J16>(true, cov, events, records, bodies);
  const auto sigma = std::get<CaptureStartRecord>(records[0]).jacobi_constant_sigma;
  ASSERT_TRUE(sigma.has_value());
  EXPECT_NEAR(*sigma, expected, 1e-6 * expected);
}

TEST(JacobiConstant, InputsThatGiveNoSigmaLeaveEveryRecordAsItWas) {
  const Case& c = cases()[0];
  const Origin jup = Origin::JupiterBarycenter;
  const auto good_cov = covariance();
  auto nan_cov = good_cov;
  nan_cov[7] = kNaN;
  auto nan_jets = c.y;
  nan_jets[4] = kNaN;
  struct Row {
    const char* name;
    bool has_covariance;
    std::array<double, 36> cov;
    std::vector<PropagationEvent<J16>> events;
    std::vector<Origin> missing;  // bodies the context does not know
    std::optional<Body> moved;    // replaces the body of the same origin
  };
  auto with_body = [&](PropagationEvent<J16> e, std::optional<Origin> body) {
    e.body = body;
    return e;
  };
  const auto start = capture(EventKind::CaptureStart, kT, jup, c.y);
  Body on_sun = kJupiter;
  on_sun.state = kSun.state;  // coincident with its primary: no orbit plane
  const std::vector<Row> rows{
      {"no covariance", false, good_cov, {start}, {}, std::nullopt},
      {"no events", true, good_cov, {}, {}, std::nullopt},
      {"other kinds only", true, good_cov,
       {capture(EventKind::CloseApproach, kT, jup, c.y), capture(EventKind::ZoneEntry, kT, jup, c.y)},
       {},
       std::nullopt},
      {"no body on the event", true, good_cov, {with_body(start, std::nullopt)}, {}, std::nullopt},
      {"no state of the body", true, good_cov, {start}, {jup}, std::nullopt},
      {"no state of the primary", true, good_cov, {start}, {Origin::Sun}, std::nullopt},
      {"epoch NaN", true, good_cov, {capture(EventKind::CaptureStart, kNaN, jup, c.y)}, {}, std::nullopt},
      {"covariance with NaN", true, nan_cov, {start}, {}, std::nullopt},
      {"state with NaN", true, good_cov, {capture(EventKind::CaptureStart, kT, jup, nan_jets)}, {}, std::nullopt},
      {"body on its primary", true, good_cov, {start}, {}, on_sun},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeBodies bodies;
    std::erase_if(bodies.bodies, [&](const Body& b) {
      return std::find(row.missing.begin(), row.missing.end(), b.origin) != row.missing.end();
    });
    for (Body& b : bodies.bodies) {
      if (row.moved && b.origin == row.moved->origin) b = *row.moved;
    }
    const std::vector<PropagationRecord> before{capture_record<CaptureStartRecord>(time::Epoch::tdb(kT), jup),
                                                with_sigma(capture_record<CaptureEndRecord>(time::Epoch::tdb(kT), jup), 7.0)};
    std::vector<PropagationRecord> records = before;
    event_primary_geometry<J16>(row.has_covariance, row.cov, row.events, records, bodies);
    EXPECT_EQ(records, before);
  }
}

}  // namespace
}  // namespace korvanis::integrators
