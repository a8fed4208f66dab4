// Every field of a C propagation options record, and of the ephemeris block
// around it, into the engine's configuration, as tables: each bound with one
// step either side, and the value each "not set" reading takes (0, a negative
// number, NaN or infinity), as the header's rules give them.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "capi/ephemeris_request.h"
#include "capi/propagation_options.h"
#include "korvanis.h"
#include "parallel/pool.h"

namespace korvanis::capi {
namespace {

using propagation::PropagationConfig;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One row of the table: set changes a zero-filled record, and the row then expects either a
// refusal or a configuration that passes check. A present refusal decides which, so a row should
// carry one of the two and not both.
struct OptionCase {
  std::string what;
  std::function<void(CPropagationOptions&)> set;
  // Either the refusal's text or a check of the configuration.
  std::optional<std::string> refusal;
  std::function<bool(const PropagationConfig&)> check;
};

// An accepted row has no refusal text, which is what sends the loop to its check.
OptionCase accepted(std::string what, std::function<void(CPropagationOptions&)> set,
                    std::function<bool(const PropagationConfig&)> check) {
  return {std::move(what), std::move(set), std::nullopt, std::move(check)};
}
// The check stays an empty std::function, which would throw if called; the loop looks at the
// refusal first and does not get to it.
OptionCase refused(std::string what, std::function<void(CPropagationOptions&)> set, std::string text) {
  return {std::move(what), std::move(set), std::move(text), {}};
}

TEST(PropagationOptionValues, EveryFieldAtItsBoundsAndDefaults) {
  using forces::ForceModelTier;
  using integrators::IntegratorKind;
  // nextafter gives the smallest double above the bound, 100.00000000000001 for 100 days and
  // 0.0010000000000000002 for the tolerance. Together with the rows at the bounds themselves this
  // pins each inclusive limit to one step, so a comparison with some slack would be caught.
  const double above_floor = std::nextafter(kLargestStepDays, kInf);
  const double above_tolerance = std::nextafter(kLargestTolerance, kInf);
  // The number of CPUs varies between machines, so the thread rows take it at run time. A request
  // for usable is kept and one for usable + 1 is cut back to usable without a refusal, while 0
  // passes through as 0.
  const std::uint64_t usable = parallel::usable_threads();
  const std::string full_tier =
      "ForceModelTier::Full is reserved for a future release pending its catalog-scale validation campaign — pass 2 "
      "for Standard tier";
  // Each row sets what it needs on a zero-filled record, and its check reads the fields concerned
  // and no others. The order of the rows does not matter, as the loop starts each from a new
  // record.
  const OptionCase cases[] = {
      // Tiers 0 to 2; Full is reserved and anything above unknown.
      accepted("tier 0", [](auto& o) { o.force_model = 0; }, [](auto& c) { return c.force_model == ForceModelTier::Approximate; }),
      accepted("tier 2", [](auto& o) { o.force_model = 2; }, [](auto& c) { return c.force_model == ForceModelTier::Standard; }),
      refused("tier 3", [](auto& o) { o.force_model = 3; }, full_tier),
      refused("tier 4", [](auto& o) { o.force_model = 4; }, "unknown force model tier: 4"),
      // Frames 0 to 3.
      accepted("frame 3", [](auto& o) { o.frame = 3; }, [](auto& c) { return c.frame == coords::Frame::Galactic; }),
      refused("frame 4", [](auto& o) { o.frame = 4; }, "Invalid argument: unknown frame code: 4"),
      // The overlap policy: 0 and 1.
      accepted("policy 1", [](auto& o) { o.ephemeris_overlap_policy = 1; },
               [](auto& c) { return c.ephemeris_overlap_policy == propagation::EphemerisOverlapPolicy(1); }),
      refused("policy 2", [](auto& o) { o.ephemeris_overlap_policy = 2; },
              "unknown ephemeris_overlap_policy: 2 (expected 0 = SUBSTITUTE_SPK or 1 = EXCLUDE_AND_INTEGRATE)"),
      // Monte Carlo takes at least two samples.
      refused("1 sample",
              [](auto& o) {
                o.uncertainty_method.tag = KORVANIS_UNCERTAINTY_MONTE_CARLO;
                // A sample covariance divides by n - 1, which is 0 for a single sample, so a count
                // of 1 has no meaningful result and is refused.
                o.uncertainty_method.n_samples = 1;
              },
              "MONTE_CARLO n_samples is 1: a sample covariance needs at least 2 samples"),
      accepted("2 samples",
               [](auto& o) {
                 o.uncertainty_method.tag = KORVANIS_UNCERTAINTY_MONTE_CARLO;
                 // The smallest count accepted: with 2 samples the divisor is 1. In the check
                 // std::get throws if the method became anything other than MonteCarlo, so the tag
                 // is tested along with the count.
                 o.uncertainty_method.n_samples = 2;
               },
               [](auto& c) { return std::get<propagation::MonteCarlo>(c.uncertainty_method).n_samples == 2; }),
      // The first step: unset at 0 and when not finite, refused below 0.
      accepted("first step 0", [](auto& o) { o.advanced.dt_initial = 0.0; }, [](auto& c) { return !c.dt_initial; }),
      accepted("first step NaN", [](auto& o) { o.advanced.dt_initial = kNaN; }, [](auto& c) { return !c.dt_initial; }),
      accepted("first step inf", [](auto& o) { o.advanced.dt_initial = kInf; }, [](auto& c) { return !c.dt_initial; }),
      accepted("first step 1e-9", [](auto& o) { o.advanced.dt_initial = 1e-9; },
               [](auto& c) { return c.dt_initial == 1e-9; }),
      refused("first step -1e-9", [](auto& o) { o.advanced.dt_initial = -1e-9; },
              "initial step -0.000000001 days is not positive"),
      // The least step: at most 100 days.
      accepted("least step 100", [](auto& o) { o.advanced.dt_min = 100.0; }, [](auto& c) { return c.dt_min == 100.0; }),
      refused("least step past 100", [above_floor](auto& o) { o.advanced.dt_min = above_floor; },
              "minimum step 100.00000000000001 days is above the largest step of 100 days"),
      refused("least step -1", [](auto& o) { o.advanced.dt_min = -1.0; }, "minimum step -1 days is not positive"),
      accepted("least step 0", [](auto& o) { o.advanced.dt_min = 0.0; }, [](auto& c) { return !c.dt_min; }),
      // The tolerance: 1e-9 unless above 0, at most 1e-3.
      accepted("tolerance 0", [](auto& o) { o.advanced.epsilon = 0.0; }, [](auto& c) { return c.epsilon == 1e-9; }),
      accepted("tolerance -1", [](auto& o) { o.advanced.epsilon = -1.0; }, [](auto& c) { return c.epsilon == 1e-9; }),
      accepted("tolerance NaN", [](auto& o) { o.advanced.epsilon = kNaN; }, [](auto& c) { return c.epsilon == 1e-9; }),
      accepted("tolerance 1e-3", [](auto& o) { o.advanced.epsilon = 1e-3; }, [](auto& c) { return c.epsilon == 1e-3; }),
      refused("tolerance past 1e-3", [above_tolerance](auto& o) { o.advanced.epsilon = above_tolerance; },
              "tolerance 0.0010000000000000002 is not usable: it must lie in (0, 0.001]"),
      // Values that fall back when not above 0.
      accepted("cadence 0", [](auto& o) { o.events.dense_output_cadence_days = 0.0; },
               [](auto& c) { return c.events.dense_output_cadence_days == 1.0 / 288.0; }),
      accepted("cadence 0.5", [](auto& o) { o.events.dense_output_cadence_days = 0.5; },
               [](auto& c) { return c.events.dense_output_cadence_days == 0.5; }),
      accepted("divisor -3", [](auto& o) { o.advanced.encounter_timescale_divisor = -3.0; },
               [](auto& c) { return c.encounter_timescale_divisor == 1000.0; }),
      accepted("divisor 7", [](auto& o) { o.advanced.encounter_timescale_divisor = 7.0; },
               [](auto& c) { return c.encounter_timescale_divisor == 7.0; }),
      accepted("hysteresis NaN", [](auto& o) { o.advanced.origin_switching.hysteresis = kNaN; },
               [](auto& c) { return c.origin_switch_hysteresis == 0.2; }),
      accepted("hysteresis 0.3", [](auto& o) { o.advanced.origin_switching.hysteresis = 0.3; },
               [](auto& c) { return c.origin_switch_hysteresis == 0.3; }),
      // Counts that fall back at 0.
      accepted("max steps 0", [](auto& o) { o.advanced.max_steps = 0; }, [](auto& c) { return c.max_steps == 10000000; }),
      accepted("max steps 1", [](auto& o) { o.advanced.max_steps = 1; }, [](auto& c) { return c.max_steps == 1; }),
      accepted("dense steps 0", [](auto& o) { o.advanced.max_dense_steps = 0; },
               [](auto& c) { return c.max_dense_steps == 100000; }),
      accepted("dense steps 1", [](auto& o) { o.advanced.max_dense_steps = 1; },
               [](auto& c) { return c.max_dense_steps == 1; }),
      accepted("stride 0", [](auto& o) { o.diagnostics.sample_stride = 0; },
               [](auto& c) { return c.diagnostics.sample_stride == 1; }),
      accepted("stride 3", [](auto& o) { o.diagnostics.sample_stride = 3; },
               [](auto& c) { return c.diagnostics.sample_stride == 3; }),
      // Thresholds: absent unless finite.
      accepted("thresholds", [](auto& o) {
                 // Three readings in one row: infinity and NaN both leave a threshold unset, while
                 // -2.0 is finite and is kept as given. Unlike the first and least steps above,
                 // where a negative number is refused, the sign plays no part here.
                 o.diagnostics.sensitivity_threshold = kInf;
                 o.diagnostics.lyapunov_threshold = kNaN;
                 o.diagnostics.nonlinearity_threshold = -2.0;
               },
               [](auto& c) {
                 return !c.diagnostics.sensitivity_threshold && !c.diagnostics.lyapunov_threshold &&
                        c.diagnostics.nonlinearity_threshold == -2.0;
               }),
      // Codes and flags.
      accepted("integrator 1", [](auto& o) { o.advanced.integrator = 1; },
               [](auto& c) { return c.integrator == IntegratorKind::Dop853; }),
      accepted("integrator 2", [](auto& o) { o.advanced.integrator = 2; },
               [](auto& c) { return c.integrator == IntegratorKind::Gr15; }),
      accepted("switching 1", [](auto& o) { o.advanced.origin_switching.enabled = 1; },
               [](auto& c) { return c.origin_switching; }),
      accepted("switching 2", [](auto& o) { o.advanced.origin_switching.enabled = 2; },
               [](auto& c) { return !c.origin_switching; }),
      accepted("flags 255", [](auto& o) {
                 // 255 has all its bits set and reads as -1 if taken for a signed byte, so a flag
                 // compared with 1, or tested as a signed number above 0, would fail this row.
                 o.compute_stm = 255;
                 o.events.close_approaches = o.events.impacts = o.events.atmospheric = 255;
                 o.events.possible_impacts = o.events.shadow_events = o.events.dense_output = 255;
                 o.advanced.cache_integrator_steps = 255;
               },
               [](auto& c) {
                 return c.compute_stm && c.events.close_approaches && c.events.impacts && c.events.atmospheric &&
                        c.events.possible_impacts && c.events.shadow_events && c.events.dense_output &&
                        c.cache_integrator_steps;
               }),
      accepted("flags 0", [](auto&) {},
               [](auto& c) {
                 // check_ephemeris_overlap is expected to be on although nothing in the record was
                 // set, so it must not be treated like the other flags here, where a zero means
                 // off.
                 return !c.compute_stm && !c.events.close_approaches && !c.events.impacts && !c.events.atmospheric &&
                        !c.events.possible_impacts && !c.events.shadow_events && !c.events.dense_output &&
                        !c.cache_integrator_steps && c.check_ephemeris_overlap;
               }),
      // Threads: at most the CPUs the process may use.
      accepted("threads usable", [usable](auto& o) { o.num_threads = usable; },
               [usable](auto& c) { return c.num_threads == usable; }),
      accepted("threads past usable", [usable](auto& o) { o.num_threads = usable + 1; },
               [usable](auto& c) { return c.num_threads == usable; }),
      accepted("threads 0", [](auto& o) { o.num_threads = 0; }, [](auto& c) { return c.num_threads == 0; }),
  };
  for (const OptionCase& c : cases) {
    // The rows share the same few assertions, so the trace adds the row's name to a failure's
    // message.
    SCOPED_TRACE(c.what);
    CPropagationOptions o{};
    c.set(o);
    const auto request = propagation_options_from_c(o);
    if (c.refusal) {
      // An ASSERT ends the whole test at the first row with the wrong kind of outcome, because
      // reading the error of a result that holds a value, or the value of one that holds an error,
      // is undefined. A wrong text or value is an EXPECT and lets the later rows run.
      ASSERT_FALSE(request.has_value());
      EXPECT_EQ(request.error(), *c.refusal);
    } else {
      ASSERT_TRUE(request.has_value()) << request.error();
      EXPECT_TRUE(c.check(request->config));
    }
  }
}

// The ephemeris block: each event and diagnostics field that generation could
// not honour, set alone, is refused by its name (a threshold counts when it is
// finite and not 0); the light-time fields at their bound and defaults.
TEST(EphemerisConfigValues, EachUnhonouredFieldByItsNameAndTheLightTimeBounds) {
  // Static so that the lambda without captures below can take its address; the records of this
  // test keep that pointer.
  static const std::int32_t kEarth = 399;
  // The order matters: the refusal lists names in a fixed order, and the joined text checked after
  // the loop follows this table, so a new field goes in where the conversion names it. The values
  // 1e-300 and -2.0 show that neither size nor sign excuses a threshold, and a stride of 1 is
  // refused although 1 is also what a stride of 0 resolves to in plain propagation options.
  const std::pair<const char*, std::function<void(CPropagationOptions&)>> fields[] = {
      {"events.close_approaches", [](auto& p) { p.events.close_approaches = 1; }},
      {"events.impacts", [](auto& p) { p.events.impacts = 1; }},
      {"events.atmospheric", [](auto& p) { p.events.atmospheric = 1; }},
      {"events.possible_impacts", [](auto& p) { p.events.possible_impacts = 1; }},
      {"events.shadow_events", [](auto& p) { p.events.shadow_events = 1; }},
      {"events.dense_output", [](auto& p) { p.events.dense_output = 1; }},
      {"events.dense_output_cadence_days", [](auto& p) { p.events.dense_output_cadence_days = -1.0; }},
      {"events.body_filter_naif", [](auto& p) { p.events.n_body_filter = 1, p.events.body_filter_naif = &kEarth; }},
      {"diagnostics.sensitivity", [](auto& p) { p.diagnostics.sensitivity = 1; }},
      {"diagnostics.nonlinearity", [](auto& p) { p.diagnostics.nonlinearity = 1; }},
      {"diagnostics.lyapunov", [](auto& p) { p.diagnostics.lyapunov = 1; }},
      {"diagnostics.keyholes", [](auto& p) { p.diagnostics.keyholes = 1; }},
      {"diagnostics.bifurcations", [](auto& p) { p.diagnostics.bifurcations = 1; }},
      {"diagnostics.sample_stride", [](auto& p) { p.diagnostics.sample_stride = 1; }},
      {"diagnostics.sensitivity_threshold", [](auto& p) { p.diagnostics.sensitivity_threshold = 1e-300; }},
      {"diagnostics.lyapunov_threshold", [](auto& p) { p.diagnostics.lyapunov_threshold = -2.0; }},
      {"diagnostics.nonlinearity_threshold", [](auto& p) { p.diagnostics.nonlinearity_threshold = 0.5; }},
  };
  // Builds the complete message around a list of names, so the single-field cases and the one with
  // all fields set compare against the same wording.
  const auto refusal = [](const std::string& names) {
    return "ephemeris config sets propagation field(s) ephemeris generation cannot honour: " + names +
           ". Ephemeris generation runs with event detection and timeseries diagnostics off and returns no channel "
           "for either, so these would be accepted and discarded. Leave the `events` and `diagnostics` blocks "
           "zeroed on an ephemeris config; call korvanis_propagate when you need them.";
  };
  // Gathers the change of each turn, so that after the loop one record has all the fields of the
  // table set and all_names has their names in table order.
  CEphemerisConfig all{};
  std::string all_names;
  for (const auto& [name, set] : fields) {
    SCOPED_TRACE(name);
    CEphemerisConfig c{};
    set(c.propagation);
    set(all.propagation);
    // The separator goes before each name but the first: the text is "events.close_approaches"
    // after one turn and "events.close_approaches, events.impacts" after two.
    all_names += (all_names.empty() ? "" : ", ") + std::string(name);
    const auto config = ephemeris_config_from_c(c);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error(), refusal(name));
  }
  // The conversion must collect the fields instead of stopping at the first, so that a caller sees
  // the full list in a single refusal.
  EXPECT_EQ(ephemeris_config_from_c(all).error(), refusal(all_names));
  // Unset readings: thresholds and a cadence of 0, NaN or infinity, a filter
  // pointer without a count or a count without a pointer (that one the array
  // check refuses before the conversion runs).
  CEphemerisConfig unset{};
  // An infinite cadence counts as unset, while the -1.0 in the table is finite, counts as set and
  // is refused.
  unset.propagation.events.dense_output_cadence_days = std::numeric_limits<double>::infinity();
  unset.propagation.diagnostics.sensitivity_threshold = kNaN;
  unset.propagation.diagnostics.lyapunov_threshold = 0.0;
  unset.propagation.events.body_filter_naif = &kEarth;
  EXPECT_TRUE(ephemeris_config_from_c(unset).has_value());

  // One row of light-time inputs with the results expected of them; for a refused row
  // want_tolerance is not read, so its 0 says nothing.
  struct LightTime {
    std::uint64_t iterations;
    double tolerance;
    std::optional<std::uint64_t> want_iterations;  // none: refused
    double want_tolerance;
  };
  // Zero iterations take 3, and a tolerance of 0, -1 or NaN takes 1e-10, each field by itself: the
  // row {1, -1.0} keeps its count and replaces its tolerance. 1000 is the last count accepted and
  // 1001 the first refused, and {7, 1e-8} goes through unchanged.
  const LightTime cases[] = {
      {0, 0.0, 3, 1e-10},       {1, -1.0, 1, 1e-10},  {1000, kNaN, 1000, 1e-10},
      {1001, 1e-8, std::nullopt, 0}, {7, 1e-8, 7, 1e-8},
  };
  for (const LightTime& c : cases) {
    SCOPED_TRACE(c.iterations);
    CEphemerisConfig e{};
    e.max_light_time_iterations = c.iterations;
    e.light_time_tolerance_days = c.tolerance;
    // This flag belongs to the ephemeris block itself and is accepted, unlike the diagnostics
    // fields inside propagation, which the table above expects to be refused. As with the other
    // flags, 255 means on.
    e.compute_diagnostics = 255;
    const auto config = ephemeris_config_from_c(e);
    // After a refusal there is no configuration to read, so the row ends inside this branch.
    if (!c.want_iterations) {
      ASSERT_FALSE(config.has_value());
      EXPECT_EQ(config.error(), "max_light_time_iterations = 1001 exceeds the limit of 1000");
      continue;
    }
    ASSERT_TRUE(config.has_value()) << config.error();
    EXPECT_EQ(config->max_light_time_iterations, *c.want_iterations);
    EXPECT_EQ(config->light_time_tolerance_days, c.want_tolerance);
    EXPECT_TRUE(config->compute_diagnostics);
  }
}

}  // namespace
}  // namespace korvanis::capi
