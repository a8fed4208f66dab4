// Origin switches through the step driver: a detector of the test's own asks,
// after the third accepted step, to centre the integration on a Sun that
// drifts uniformly through the barycentric frame, and after the sixth to go
// back to the barycentre. Every kept state, added to the origin it is
// relative to, must lie on the conic about the moving Sun; the switch itself
// must leave the barycentric state as it was; the records carry the origin
// each step was taken about; the transition matrix is the conic's.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "integrators/driver.h"
#include "integrators/stepping.h"

namespace korvanis::integrators {
namespace {

using namespace testing;
using J6 = math::Jet1<6>;

// A lone Sun moving uniformly through the barycentric frame; the integration
// origin is none (the barycentre) or the Sun. The Sun is unaccelerated, so the
// heliocentric equations carry no indirect term.
template <class S>
struct MovingSunContext {
  static constexpr std::array<double, 3> kSun0{0.3, -0.2, 0.1}, kSunVelocity{2e-3, 1e-3, -5e-4};
  std::optional<coords::Origin> origin;

  static std::array<double, 3> sun(double t) {
    std::array<double, 3> s;
    for (int i = 0; i < 3; ++i) s[i] = kSun0[i] + kSunVelocity[i] * (t - kT0);
    return s;
  }
  static std::optional<forces::PerturberState> barycentric(const coords::Origin& body, double t) {
    if (body == coords::Origin::Sun) return forces::PerturberState{sun(t), kSunVelocity};
    if (body == coords::Origin::SolarSystemBarycenter) return forces::PerturberState{};
    return std::nullopt;
  }

  std::expected<void, std::string> derivatives(Vec3<S>& a, const Vec3<S>& x, const Vec3<S>& v, double t) {
    Vec3<S> relative = x;
    if (!origin) {
      const auto s = sun(t);
      for (int i = 0; i < 3; ++i) relative[i] = x[i] - S(s[i]);
    }
    return TwoBody<S>{}(t, relative, v, a);
  }
  double encounter_step_limit(const std::array<double, 3>&, double) { return 0.0; }
  std::optional<double> thrust_active_ahead(double, double) const { return std::nullopt; }
  const std::optional<coords::Origin>& current_origin() const { return origin; }
  void set_current_origin(const std::optional<coords::Origin>& o) { origin = o; }
  std::optional<forces::PerturberState> perturber_state(const coords::Origin& body, double t) {
    auto state = barycentric(body, t);
    if (!state || !origin) return state;
    const auto centre = barycentric(*origin, t);
    for (int i = 0; i < 3; ++i) {
      state->position[i] -= centre->position[i];
      state->velocity[i] -= centre->velocity[i];
    }
    return state;
  }
  std::optional<double> find_perturber(const coords::Origin& body) const {
    return body == coords::Origin::Sun ? std::optional<double>(kMu) : std::nullopt;
  }
};

// Counts accepted steps in its state; asks for the Sun after the third and
// for the barycentre after the sixth.
template <class S>
class SwitchAfterSteps final : public EventDetector<S> {
 public:
  static constexpr StateTypeId kStateId{0x6f726967696e, 0x737769746368};
  struct Count final : DetectorState {
    int steps = 0;
    StateTypeId type_id() const noexcept override { return kStateId; }
  };

  std::string_view type_name() const override { return "SwitchAfterSteps"; }
  EventTarget target() const override { return CentralTarget{}; }
  DetectorOutcome<S> evaluate(const EventStepContext<S>& context, DetectorState& state) const override {
    EXPECT_FALSE(context.dense.origin().has_value());  // detectors see the record without its origin
    auto& count = static_cast<Count&>(state);
    ++count.steps;
    if (count.steps == 3) return OriginSwitch{coords::Origin::Sun};
    if (count.steps == 6) return OriginSwitch{coords::Origin::SolarSystemBarycenter};
    return NoEvent{};
  }
  std::unique_ptr<DetectorState> new_state() const override { return std::make_unique<Count>(); }
  StateTypeId state_type_id() const noexcept override { return kStateId; }
};

// Heliocentric start: perihelion of a = 1 AU, e = 0.3; the run starts
// barycentric, so the Sun's state is added.
std::array<double, 6> heliocentric_start() { return perihelion_state(1.0, 0.3); }
std::array<double, 6> barycentric(const std::array<double, 6>& helio, double t) {
  auto y = helio;
  const auto s = MovingSunContext<double>::sun(t);
  for (int i = 0; i < 3; ++i) {
    y[i] += s[i];
    y[i + 3] += MovingSunContext<double>::kSunVelocity[i];
  }
  return y;
}

template <class S>
struct SwitchRun {
  std::expected<StepRun<S>, DriverError> result;
  std::optional<coords::Origin> final_origin;
};

template <class S>
SwitchRun<S> run(IntegratorKind kind, double epsilon, bool with_detector, double span) {
  const auto y = barycentric(heliocentric_start(), kT0);
  const auto y0 = seed<S>(y);
  MovingSunContext<S> context;
  IntegratorConfig config;
  config.integrator = kind;
  config.epsilon = epsilon;
  auto state = integrator_state_new<S>(config, context, "orbit", std::nullopt, {y[0], y[1], y[2]},
                                       {y[3], y[4], y[5]});
  EXPECT_TRUE(state.has_value());
  if (with_detector) state->registry.add(std::make_unique<SwitchAfterSteps<S>>());
  const auto p = evaluate_force_model<S>(kT0, {y0[0], y0[1], y0[2]}, {y0[3], y0[4], y0[5]}, context);
  EXPECT_TRUE(p.has_value());
  StepOptions options;
  options.keep_states = true;
  options.keep_dense = true;
  auto result = step_adaptive(*state, *p, context, options, kT0 + span);
  return {std::move(result), context.origin};
}

TEST(OriginSwitch, IntegrationGoesOnAboutTheNewOriginWithTheBarycentricStateUnchanged) {
  const double span = 3.0 * period(1.0);
  for (const auto kind : {IntegratorKind::Gr15, IntegratorKind::Dop853}) {
    SCOPED_TRACE(kind == IntegratorKind::Gr15 ? "GR15" : "DOP853");
    const double epsilon = kind == IntegratorKind::Gr15 ? 1e-9 : 1e-12;
    const auto switched = run<double>(kind, epsilon, true, span);
    const auto plain = run<double>(kind, epsilon, false, span);
    ASSERT_TRUE(switched.result.has_value()) << to_string(switched.result.error());
    ASSERT_TRUE(plain.result.has_value());
    const auto& states = *switched.result->states;
    const auto& dense = *switched.result->dense;
    ASSERT_GT(states.size(), 8u);
    ASSERT_EQ(dense.size() + 1, states.size());
    EXPECT_FALSE(switched.final_origin.has_value());

    // Steps 4 to 6 are taken about the Sun: their records say so, and so do
    // the states after steps 3 to 5 (kept after the switch of their step).
    for (std::size_t k = 0; k < dense.size(); ++k) {
      const bool about_sun = k >= 3 && k < 6;
      EXPECT_EQ(dense[k].origin(), about_sun ? std::optional<std::int32_t>(10) : std::nullopt) << k;
    }
    const auto helio0 = heliocentric_start();
    for (std::size_t k = 0; k < states.size(); ++k) {
      const TrajectoryPoint<double>& p = states[k];
      const bool about_sun = k >= 3 && k < 6;
      const auto sun = MovingSunContext<double>::sun(p.t);
      const auto conic = barycentric(two_body_reference(helio0, p.t - kT0), p.t);
      for (int i = 0; i < 3; ++i) {
        const double x = p.x[i] + (about_sun ? sun[i] : 0.0);
        const double v = p.v[i] + (about_sun ? MovingSunContext<double>::kSunVelocity[i] : 0.0);
        EXPECT_NEAR(x, conic[i], 1e-10) << "state " << k << " axis " << i;
        EXPECT_NEAR(v, conic[i + 3], 1e-12) << "state " << k << " axis " << i;
      }
    }
    // Up to the first switch both runs take the same steps: the switch moves
    // the state by the Sun's and nothing else.
    const auto& before = (*plain.result->states)[3];
    const auto& after = states[3];
    ASSERT_EQ(before.t, after.t);
    const auto sun = MovingSunContext<double>::sun(after.t);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(after.x[i] + sun[i], before.x[i], 4e-16);
      EXPECT_NEAR(after.v[i] + MovingSunContext<double>::kSunVelocity[i], before.v[i], 1e-17);
    }
    EXPECT_EQ(switched.result->point.t, kT0 + span);
  }
}

// The partials are the initial state's whatever the origin: after two
// switches the transition matrix is the conic's.
TEST(OriginSwitch, TransitionMatrixIsUnchangedBySwitches) {
  const double span = 3.0 * period(1.0);
  const auto switched = run<J6>(IntegratorKind::Gr15, 1e-9, true, span);
  ASSERT_TRUE(switched.result.has_value());
  const auto want = two_body_reference(seed<J6>(heliocentric_start()), span);
  const auto& p = switched.result->point;
  const std::array<J6, 6> got{p.x[0], p.x[1], p.x[2], p.v[0], p.v[1], p.v[2]};
  EXPECT_LT(matrix_error(got, want), 1e-8);
}

// Each switch writes its trace line when SWITCH_TRACE is set.
TEST(OriginSwitch, EachSwitchIsTraced) {
  ::setenv("SWITCH_TRACE", "1", 1);
  ::testing::internal::CaptureStderr();
  const auto switched = run<double>(IntegratorKind::Gr15, 1e-9, true, 100.0);
  const std::string trace = ::testing::internal::GetCapturedStderr();
  ::unsetenv("SWITCH_TRACE");
  ASSERT_TRUE(switched.result.has_value());
  const auto& states = *switched.result->states;
  ASSERT_GT(states.size(), 6u);
  EXPECT_EQ(trace, text::fill("[switch_origin] t = {} MJD: SSB -> Sun\n[switch_origin] t = {} MJD: Sun -> SSB\n",
                              text::fixed(states[3].t, 6), text::fixed(states[6].t, 6)));
}

}  // namespace
}  // namespace korvanis::integrators
