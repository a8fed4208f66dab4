// The linear observable cache: served observables against an exact two-body
// re-evaluation inside and beyond the validity radius, the serving arithmetic
// over all 17 columns, the order of the build checks, the step checks, and
// the error texts.
#include "propagation/linear_observable_cache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace korvanis::propagation::linear_cache_test {
namespace {

using Error = LinearCacheError;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// The epoch keeps its own time scale. The cache takes the epoch in TDB less the light time, and a
// row must have been evaluated at exactly that double.
ObservationGeometry optical_geometry(time::Epoch epoch, double light_time) {
  integrators::OpticalRequest r;
  r.light_time = light_time;
  r.observer.epoch = epoch;
  return r;
}

// The trajectory epoch here is t_rx - down_leg, so only the return leg enters and t_rx is taken as
// TDB as it stands.
ObservationGeometry radar_geometry(double t_rx, double down_leg) {
  integrators::RadarRequest r;
  r.t_rx = t_rx;
  r.light_time = down_leg;
  return r;
}

// ---- an exact model: right ascension and declination of a two-body orbit ----

// k^2 with the Gaussian gravitational constant k = 0.01720209895 (IAU 1976), AU^3/day^2.
constexpr double kGm = 2.959122082855911e-4;
using State = std::array<double, 6>;
using Vec3 = std::array<double, 3>;

// The position dt days after the state (r, v) of a bound orbit, by the f and g
// functions in the eccentric-anomaly difference (Danby, Fundamentals of
// Celestial Mechanics, 2nd ed., section 6.8), Kepler's equation by Newton.
Vec3 kepler_position(const State& s, double dt) {
  const double r0 = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
  const double v2 = s[3] * s[3] + s[4] * s[4] + s[5] * s[5];
  // The vis-viva relation gives the semi-major axis. The orbit must be bound: with v2 / kGm above
  // 2 / r0 the axis turns negative and the square root for n becomes NaN. For kReference, r0 is
  // about 1.1446 and v2 / kGm about 0.828, so a is about 1.088 AU.
  const double a = 1.0 / (2.0 / r0 - v2 / kGm);
  const double n = std::sqrt(kGm / (a * a * a));
  const double sigma = (s[0] * s[3] + s[1] * s[4] + s[2] * s[5]) / std::sqrt(kGm * a);
  const double c = 1.0 - r0 / a;
  const double m = n * dt;
  // The mean anomaly difference is the starting guess, so dt = 0 starts at the root e = 0 and
  // returns the input position unchanged.
  double e = m;
  for (int i = 0; i < 50; ++i) {
    const double f = e - c * std::sin(e) + sigma * (1.0 - std::cos(e)) - m;
    // The denominator is the derivative of f, which equals the current distance over a. It stays
    // positive on a bound orbit that misses the centre, so the division is well defined.
    const double step = f / (1.0 - c * std::cos(e) + sigma * std::sin(e));
    e -= step;
    // The 50 passes are only a ceiling. The last correction is applied before this test, so e is
    // already updated when the loop ends.
    if (std::abs(step) < 1e-15) break;
  }
  const double f = 1.0 - a / r0 * (1.0 - std::cos(e));
  const double g = dt - (e - std::sin(e)) / n;
  return {f * s[0] + g * s[3], f * s[1] + g * s[4], f * s[2] + g * s[5]};
}

constexpr State kReference{1.1, 0.3, 0.1, -0.004, 0.015, 0.002};
constexpr Vec3 kObserver{-0.2, 0.95, 0.0};
constexpr double kT0 = 60000.0;

// The observer stands still and no light time is applied, so dt alone decides the direction.
// Callers subtract these angles without wrapping them, so a reference or observer moved to where
// the direction crosses the ±π cut of atan2 would break both the partials and the error measure.
std::array<double, 2> ra_dec(const State& s, double dt) {
  const Vec3 p = kepler_position(s, dt);
  const double x = p[0] - kObserver[0], y = p[1] - kObserver[1], z = p[2] - kObserver[2];
  return {std::atan2(y, x), std::atan2(z, std::hypot(x, y))};
}

// Only the six state components are moved, and the step must hold at least six values because the
// span is read without a length check.
State offset(const State& s, std::span<const double> step) {
  State out = s;
  for (std::size_t k = 0; k < 6; ++k) out[k] += step[k];
  return out;
}

// An exact evaluation at the reference: values and central-difference partials.
LinearizedRow exact_row(double dt, double epoch) {
  LinearizedRow row;
  row.nominal = ra_dec(kReference, dt);
  for (std::size_t k = 0; k < 6; ++k) {
    // The velocity step is smaller because its effect on position grows with time: 1e-9 AU/day
    // over 80 days moves the body by roughly 8e-8 AU, close to the 1e-7 AU position step.
    const double h = k < 3 ? 1e-7 : 1e-9;
    State plus = kReference, minus = kReference;
    plus[k] += h;
    minus[k] -= h;
    const auto p = ra_dec(plus, dt), m = ra_dec(minus, dt);
    // The symmetric difference cancels the second-order term, leaving an error of order h². A
    // one-sided difference would leave an error of order h in the partials and blur the quadratic
    // scaling checked in the first test.
    row.jacobian_a[k] = (p[0] - m[0]) / (2.0 * h);
    row.jacobian_b[k] = (p[1] - m[1]) / (2.0 * h);
  }
  row.width = 6;
  row.epoch = epoch;
  return row;
}

TEST(LinearObservableCache, ServesTheExactObservablesToFirstOrderInsideTheRadiusAndRefusesBeyond) {
  const std::vector<double> spans{5.0, 20.0, 40.0, 80.0};
  const double tau = 0.0075;
  std::vector<LinearizedRow> rows;
  std::vector<ObservationGeometry> geometries;
  for (double dt : spans) {
    // The parentheses fix the rounding order. The build check compares epochs exactly, so (kT0 +
    // dt) - tau has to be formed as the geometry forms it: observation epoch first, then the light
    // time taken off.
    rows.push_back(exact_row(dt, (kT0 + dt) - tau));
    geometries.push_back(optical_geometry(time::Epoch::tdb(kT0 + dt), tau));
  }
  const double radius = 1e-6;
  const auto cache = LinearObservableCache::build(rows, geometries, coords::Coordinate{}, radius, {});
  ASSERT_TRUE(cache.has_value()) << cache.error().to_string();

  // A direction mixing position (AU) and velocity (AU/day) offsets, unit length.
  State direction{0.3, -0.5, 0.2, 0.6, 0.4, -0.3};
  double n2 = 0.0;
  for (double d : direction) n2 += d * d;
  // The squares sum to 0.99 before this scaling. Afterwards length is the norm of the step up to
  // rounding, which matters at the full radius: another direction could round to one ulp above it
  // and be refused.
  for (double& d : direction) d /= std::sqrt(n2);
  // The largest error of the served values against the exact ones, and the
  // largest change of the exact values from the nominal ones.
  struct Deviation {
    // The infinite start makes a refused step fail the comparisons below, since the early return
    // leaves it in place. It is reset to zero only once values have been served.
    double error = kInf, change = 0.0;
  };
  auto deviation = [&](double length) {
    std::array<double, 6> step;
    for (std::size_t k = 0; k < 6; ++k) step[k] = length * direction[k];
    const auto served = cache->serve(step);
    // An ASSERT cannot be used here because the lambda returns a value, hence the EXPECT followed
    // by an explicit early return.
    EXPECT_TRUE(served.has_value()) << length;
    Deviation d;
    if (!served) return d;
    d.error = 0.0;
    for (std::size_t i = 0; i < spans.size(); ++i) {
      const auto exact = ra_dec(offset(kReference, step), spans[i]);
      for (std::size_t c = 0; c < 2; ++c) {
        d.error = std::max(d.error, std::abs((*served)[i][c] - exact[c]));
        d.change = std::max(d.change, std::abs(exact[c] - rows[i].nominal[c]));
      }
    }
    return d;
  };
  // The linearisation error shrinks quadratically with the step, and at the
  // radius it is a small part of what the step changes: the served values are
  // the exact ones to first order.
  const Deviation quarter = deviation(radius / 4), half = deviation(radius / 2), full = deviation(radius);
  // A zero error would make the ratios below meaningless, and would also mean that the model has
  // no curvature for the test to see.
  EXPECT_GT(quarter.error, 0.0);
  // Doubling the step multiplies a second-order error by 2² = 4. The 0.4 margin leaves room for
  // cubic terms and rounding; a wrong partial would add a linear error and pull the ratio towards
  // 2.
  EXPECT_NEAR(half.error / quarter.error, 4.0, 0.4);
  EXPECT_NEAR(full.error / half.error, 4.0, 0.4);
  EXPECT_LT(full.error, 1e-3 * full.change);

  // A step of the radius along one axis is served; one ulp longer is not.
  std::array<double, 6> edge{0.0, 0.0, 0.0, 0.0, radius, 0.0};
  EXPECT_TRUE(cache->serve(edge).has_value());
  edge[4] = std::nextafter(radius, kInf);
  const auto beyond = cache->serve(edge);
  ASSERT_FALSE(beyond.has_value());
  const auto* outside = std::get_if<Error::OutsideRadius>(&beyond.error().value);
  ASSERT_NE(outside, nullptr);
  // One radius covers the whole cache, so a step that is too long is reported against the first
  // observation.
  EXPECT_EQ(outside->observation, 0u);
  EXPECT_EQ(outside->norm, edge[4]);
  EXPECT_EQ(outside->radius, radius);

  // A zero step gives the nominal values themselves.
  const auto zero = cache->serve(std::array<double, 6>{});
  ASSERT_TRUE(zero.has_value());
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ((*zero)[i], rows[i].nominal);
}

TEST(LinearObservableCache, ServingUsesEveryColumnOfEveryEntryAndNoneBeyondTheWidth) {
  // Integers times dyadic steps: every served value is exact, so a swapped,
  // skipped or extra column shows as an inequality.
  for (std::size_t width : {6u, 9u, 17u}) {
    std::vector<LinearizedRow> rows(3);
    std::vector<ObservationGeometry> geometries;
    std::vector<double> step(width);
    // The steps are (k + 1) / 2^k: 1, 1, 0.75, 0.5, 0.3125 and so on. Each is a small integer over
    // a power of two, so the products and sums fit in a double without rounding.
    for (std::size_t k = 0; k < width; ++k) step[k] = std::ldexp(static_cast<double>(k + 1), -static_cast<int>(k));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      LinearizedRow& r = rows[i];
      r.nominal = {100.0 * static_cast<double>(i + 1), -50.0 * static_cast<double>(i + 1)};
      for (std::size_t k = 0; k < kMaxWide; ++k) {
        // Columns past the width hold NaN in one row and infinity in the other. The build has to
        // ignore them, and reading even one while serving would spoil the sum.
        r.jacobian_a[k] = k < width ? static_cast<double>(3 * k + i + 1) : kNan;
        r.jacobian_b[k] = k < width ? -static_cast<double>(k * k + i) : kInf;
      }
      r.width = width;
      r.epoch = kT0 + static_cast<double>(i);
      // Both terms are exact in binary, so t_rx - 0.25 gives back kT0 + i, the epoch set on the
      // row.
      geometries.push_back(radar_geometry(kT0 + static_cast<double>(i) + 0.25, 0.25));
    }
    // The basis is six state columns plus one per parameter, so widths 6, 9 and 17 need 0, 3 and
    // 11 parameters.
    const std::vector<double> params(width - 6, 1.5);
    const auto cache = LinearObservableCache::build(rows, geometries, coords::Coordinate{}, 1e300, params);
    ASSERT_TRUE(cache.has_value()) << cache.error().to_string();
    EXPECT_EQ(cache->width(), width);
    EXPECT_EQ(cache->reference_params(), params);
    const auto served = cache->serve(step);
    ASSERT_TRUE(served.has_value());
    ASSERT_EQ(served->size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // The expected sums are rebuilt from the formulas, not read from the rows. For entry 0,
      // column 2 adds 7 * 0.75 = 5.25 to a and takes 4 * 0.75 = 3 from b.
      double a = rows[i].nominal[0], b = rows[i].nominal[1];
      for (std::size_t k = 0; k < width; ++k) {
        a += static_cast<double>(3 * k + i + 1) * step[k];
        b -= static_cast<double>(k * k + i) * step[k];
      }
      EXPECT_EQ((*served)[i][0], a) << "width " << width << " entry " << i;
      EXPECT_EQ((*served)[i][1], b) << "width " << width << " entry " << i;
      EXPECT_EQ(cache->entries()[i].index, i);
    }
  }
}

// Two well-formed width-6 rows with their geometries.
struct Fixture {
  std::vector<LinearizedRow> rows;
  std::vector<ObservationGeometry> geometries;
  std::vector<double> params;
  double radius = 1.0;

  Fixture() {
    for (int i = 0; i < 3; ++i) {
      LinearizedRow r;
      r.nominal = {1.0, 2.0};
      // The fill reaches the columns past width 6 too, so a case that widens the rows to 17 finds
      // finite values there.
      r.jacobian_a.fill(0.5);
      r.jacobian_b.fill(-0.5);
      r.width = 6;
      r.epoch = (kT0 + i) - 0.01;
      rows.push_back(r);
      geometries.push_back(optical_geometry(time::Epoch::tdb(kT0 + i), 0.01));
    }
  }
  std::expected<LinearObservableCache, Error> build() const {
    return LinearObservableCache::build(rows, geometries, coords::Coordinate{}, radius, params);
  }
};

// Each case with two defects pins which one is reported: a row's width before its epoch and before
// the radius, the radius before the values, and all of component a before component b.
TEST(LinearObservableCache, BuildChecksRunInTheirOrder) {
  struct Case {
    const char* name;
    void (*spoil)(Fixture&);
    std::string text;  // empty: builds
  };
  // The radius -1e-300 is printed in plain decimals: the 1 stands in the 300th place, after 299
  // zeros. Negative zero builds because it compares equal to zero.
  const Case cases[] = {
      {"eleven parameters",
       [](Fixture& f) {
         f.params.assign(11, 0.0);
         // Eleven parameters make a basis of 17, the upper limit. The rows have to follow, or the
         // width comparison would refuse them.
         for (auto& r : f.rows) r.width = 17;
       },
       ""},
      {"twelve parameters", [](Fixture& f) { f.params.assign(12, 0.0); },
       "emitted basis width 18 is unusable: it must be at least 6 (the state columns) and at most 17 (the engine "
       "column budget)"},
      {"counts", [](Fixture& f) { f.geometries.pop_back(); },
       "3 rows against 2 geometries: the pairing is positional, so a row would be filed under another "
       "observation's epoch and station"},
      {"negative zero radius", [](Fixture& f) { f.radius = -0.0; }, ""},
      {"negative radius", [](Fixture& f) { f.radius = -1e-300; },
       "validity radius -0." + std::string(299, '0') +
           "1 is not a trust-region size: it must be finite and non-negative"},
      {"infinite radius", [](Fixture& f) { f.radius = kInf; },
       "validity radius inf is not a trust-region size: it must be finite and non-negative"},
      {"rows before radius",
       [](Fixture& f) {
         f.radius = kNan;
         f.rows[1].width = 7;
       },
       "observation 1: row publishes 7 active columns but the reference state declares an emitted basis of width 6"},
      {"epoch one ulp off", [](Fixture& f) { f.rows[2].epoch = std::nextafter(f.rows[2].epoch, kInf); },
       "observation 2: row evaluated at MJD TDB 60001.990000000005 but its geometry derives 60001.989999999998 — the "
       "row and the geometry come from different solves"},
      {"NaN row epoch", [](Fixture& f) { f.rows[0].epoch = kNan; },
       "observation 0: row evaluated at MJD TDB NaN but its geometry derives 59999.989999999998 — the row and the "
       "geometry come from different solves"},
      {"invalid UTC geometry",
       [](Fixture& f) {
         f.geometries[0] = optical_geometry({kNan, time::TimeScale::UTC}, 0.01);
       },
       "observation 0: row evaluated at MJD TDB 59999.989999999998 but its geometry derives NaN — the row and the "
       "geometry come from different solves"},
      {"width before epoch",
       [](Fixture& f) {
         f.rows[0].epoch = 0.0;
         f.rows[0].width = 5;
       },
       "observation 0: row publishes 5 active columns but the reference state declares an emitted basis of width 6"},
      {"radius before values",
       [](Fixture& f) {
         f.radius = -1.0;
         f.rows[0].nominal[0] = kNan;
       },
       "validity radius -1 is not a trust-region size: it must be finite and non-negative"},
      {"NaN nominal b", [](Fixture& f) { f.rows[1].nominal[1] = kNan; },
       "observation 1: component b has a non-finite value"},
      {"a's row before b",
       [](Fixture& f) {
         f.rows[1].nominal[1] = kNan;
         f.rows[1].jacobian_a[5] = -kInf;
       },
       "observation 1: component a has a non-finite Jacobian entry in emitted column 5"},
      {"NaN in row b", [](Fixture& f) { f.rows[2].jacobian_b[3] = kNan; },
       "observation 2: component b has a non-finite Jacobian entry in emitted column 3"},
      {"NaN past the width", [](Fixture& f) { f.rows[2].jacobian_b[6] = kNan; }, ""},
  };
  for (const Case& c : cases) {
    // A new fixture for each case keeps one defect from leaking into the next.
    Fixture f;
    c.spoil(f);
    const auto cache = f.build();
    if (c.text.empty()) {
      EXPECT_TRUE(cache.has_value()) << c.name << ": " << cache.error().to_string();
    } else {
      // Reading error() from a cache that was built is undefined, so the test has to stop here if
      // the build succeeded.
      ASSERT_FALSE(cache.has_value()) << c.name;
      EXPECT_EQ(cache.error().to_string(), c.text) << c.name;
    }
  }
}

TEST(LinearObservableCache, ARadarGeometryReadsTheTrajectoryAtReceptionLessTheDownLeg) {
  Fixture f;
  f.geometries[1] = radar_geometry(kT0 + 1.5, 0.51);
  f.rows[1].epoch = (kT0 + 1.5) - 0.51;
  EXPECT_TRUE(f.build().has_value());
  // The row epoch moves one ulp down here, while the build cases move it up, so the comparison is
  // shown to be exact on both sides.
  f.rows[1].epoch = std::nextafter(f.rows[1].epoch, -kInf);
  const auto cache = f.build();
  ASSERT_FALSE(cache.has_value());
  EXPECT_TRUE(std::holds_alternative<Error::EpochMismatch>(cache.error().value));
  // A UTC observation is read at its TDB epoch.
  Fixture g;
  const time::Epoch utc{kT0 + 0.5, time::TimeScale::UTC};
  g.geometries[0] = optical_geometry(utc, 0.01);
  g.rows[0].epoch = utc.mjd_tdb() - 0.01;
  // This gap gives the case its force: a cache that took the UTC number as TDB would be off by
  // more than a minute and refuse the row.
  EXPECT_GT(utc.mjd_tdb() - utc.mjd, 60.0 / 86400.0);  // TDB - UTC is more than a minute
  EXPECT_TRUE(g.build().has_value());
}

TEST(LinearObservableCache, StepChecksAndTheEmptyCache) {
  Fixture f;
  const auto cache = f.build();
  ASSERT_TRUE(cache.has_value());
  const std::vector<double> seven(7, 0.0);
  EXPECT_EQ(cache->serve(seven).error().to_string(), "step has 7 components but the emitted basis has 6");
  // Components 2 and 3 are both bad and the first is named. A NaN norm compares false against any
  // radius, so finiteness needs its own check.
  EXPECT_EQ(cache->serve(std::vector<double>{0.0, 0.0, kNan, kInf, 0.0, 0.0}).error().to_string(),
            "step component 2 is not finite; a radius check alone would admit it and serve non-finite observables");
  EXPECT_EQ(cache->serve(std::vector<double>{0.0, 2.0, 0.0, 0.0, 0.0, 0.0}).error().to_string(),
            "observation 0: step of norm 2.000000e0 is outside the validity radius 1.000000e0; refresh the cache at "
            "the new state rather than trusting the linearization there");
  // A huge finite step whose squares overflow is still refused, not served.
  EXPECT_TRUE(std::holds_alternative<Error::OutsideRadius>(
      cache->serve(std::vector<double>{1e300, 0.0, 0.0, 0.0, 0.0, 0.0}).error().value));

  // No rows are needed to fix the width: three parameters give 6 + 3 = 9.
  const auto empty = LinearObservableCache::build({}, {}, coords::Coordinate{}, 0.0, std::vector<double>(3, 0.0));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->width(), 9u);
  // The squares overflow to infinity and the radius is zero, yet the step is served, because there
  // is no observation for it to be outside of.
  const auto served = empty->serve(std::vector<double>(9, 1e200));
  ASSERT_TRUE(served.has_value());
  EXPECT_TRUE(served->empty());
  EXPECT_EQ(empty->serve(seven).error().to_string(), "step has 7 components but the emitted basis has 9");
  std::vector<double> nan_step(9, 0.0);
  // The length and finiteness checks still run without entries, and the last component is covered
  // as well.
  nan_step[8] = kNan;
  EXPECT_TRUE(std::holds_alternative<Error::NonFiniteStep>(empty->serve(nan_step).error().value));
}

TEST(LinearObservableCache, ErrorTexts) {
  // The expected width comes first and the received one second, though the text names them the
  // other way round. An empty column in NonFinite selects the wording for the value instead of a
  // Jacobian entry.
  const std::pair<Error, const char*> cases[] = {
      {Error::StepLengthMismatch{9, 7}, "step has 7 components but the emitted basis has 9"},
      {Error::OutsideRadius{0, 0.5, 0.1},
       "observation 0: step of norm 5.000000e-1 is outside the validity radius 1.000000e-1; refresh the cache at the "
       "new state rather than trusting the linearization there"},
      {Error::JetWidthMismatch{9, 6},
       "the pairs were differentiated with Jet1<6> but the reference state declares an emitted basis of width 9"},
      {Error::IndexPastEnd{4, 3}, "observation index 4 is past the end of a cache holding 3 observations"},
      {Error::NonFinite{std::nullopt, 7, CacheComponent::A}, "observation 7: component a has a non-finite value"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

TEST(LinearObservableCache, ARowFromASampleCarriesItsWordsValuesPartialsAndEpoch) {
  integrators::ObservationSample<math::Jet1<9>> s;
  s.kind = integrators::SampleKind::Radar;
  s.aux_1 = 1.25;
  s.aux_2 = -2.5;
  s.radar_request = 1;
  s.timing = {0.001, 0.002, 0.003, 60000.5};
  s.value_1 = 12.5;
  s.value_2 = -3.75;
  for (int k = 0; k < 9; ++k) {
    // The two gradients have opposite signs, so exchanged components would show in every column.
    s.gradient_1.grad(k) = k + 1.0;
    s.gradient_2.grad(k) = -(k + 1.0);
  }
  // This differs from the 60000.5 in timing, so the check on the row's epoch shows that it comes
  // from t_e.
  s.t_e = 60000.49;
  const LinearizedRow r = linearized_row(s);
  EXPECT_EQ(r.head.kind, s.kind);
  EXPECT_EQ(r.head.aux_1, 1.25);
  EXPECT_EQ(r.head.aux_2, -2.5);
  EXPECT_EQ(r.head.radar_request, 1u);
  EXPECT_EQ(r.head.timing, s.timing);
  EXPECT_EQ(r.nominal, (std::array<double, 2>{12.5, -3.75}));
  EXPECT_EQ(r.width, 9u);
  EXPECT_EQ(r.epoch, 60000.49);
  // Columns past the jet's nine must be zero, not leftover values.
  for (std::size_t k = 0; k < kMaxWide; ++k) {
    EXPECT_EQ(r.jacobian_a[k], k < 9 ? k + 1.0 : 0.0);
    EXPECT_EQ(r.jacobian_b[k], k < 9 ? -(k + 1.0) : 0.0);
  }
}

}  // namespace
}  // namespace korvanis::propagation::linear_cache_test
