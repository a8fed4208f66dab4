// The refit of a stalled fit on a selected arc, with stub services in place
// of the determination core's arc selection and fit dispatch.
#include "od/arc_refit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ephemerides/ephemeris_fixtures.h"

namespace korvanis::od::arc_refit_testing {
namespace {

using fit::DetermineError;
using Outcome = std::expected<int, DetermineError>;

// One path through refit_selected_arc(). The first false flag among stalled, arc_found and
// refit_ok marks the step at which it gives up.
struct ArcRefitCase {
  const char* name;
  bool stalled;
  bool arc_found;
  bool refit_ok;
  bool delivered;  // the refit's outcome, else the given error
};

TEST(RefitSelectedArc, ReturnsTheGivenErrorUnlessTheRefitSucceeds) {
  const ArcRefitCase cases[] = {
      {"no stalled state", false, true, true, false},
      {"no arc", true, false, true, false},
      {"refit fails", true, true, false, false},
      {"refit succeeds", true, true, true, true},
  };
  std::vector<observations::WorkingObservation> observations(5);
  // The ids show which observations reach the dispatch.
  for (std::size_t i = 0; i < observations.size(); ++i) observations[i].obs_id = "o" + std::to_string(i);
  ODConfig config;
  // Starts as true so that the change made by adjust shows in the copy and would also show if it
  // leaked into the caller's configuration.
  config.allow_arc_truncation = true;
  const orbits::Orbits orbit = ephemerides::testing::table(
      {"stalled"}, {ephemerides::testing::main_belt(ephemerides::testing::kT0)});
  for (const ArcRefitCase& c : cases) {
    std::optional<StalledState> stalled;
    // The stubs never look into the state, so a default one will do; only its presence counts.
    if (c.stalled) stalled = StalledState{};
    int selections = 0, dispatches = 0;
    auto select = [&](const StalledState&, std::span<const observations::WorkingObservation> all)
        -> std::optional<std::vector<observations::WorkingObservation>> {
      ++selections;
      if (!c.arc_found) return std::nullopt;
      // Keeps o1 and o2 of the five, so the dispatch can tell the arc from the full list by both
      // size and first id.
      return std::vector<observations::WorkingObservation>(all.begin() + 1, all.begin() + 3);
    };
    auto adjust = [](ODConfig& copy) { copy.allow_arc_truncation = false; };
    auto dispatch = [&](const std::vector<observations::WorkingObservation>& arc, const ODConfig& arc_config,
                        const orbits::Orbits& fitted) -> Outcome {
      ++dispatches;
      EXPECT_EQ(arc.size(), 2u);
      EXPECT_EQ(arc[0].obs_id, "o1");
      EXPECT_FALSE(arc_config.allow_arc_truncation);  // the adjusted copy
      // Compares addresses: the caller's orbit has to arrive itself, not a copy of it.
      EXPECT_EQ(&fitted, &orbit);
      // Differs in kind from the given error, so the check at the end can tell which of the two
      // came back.
      if (!c.refit_ok) return std::unexpected(DetermineError{DetermineError::SingularNormalMatrix{}});
      return 42;
    };
    const DetermineError given{DetermineError::NotSingleOrbit{}};
    const Outcome out = refit_selected_arc(stalled, observations, config, orbit, select, adjust, dispatch, given);
    // Each service runs at most once, and only if the step before it succeeded: no state means no
    // selection, and no arc means no dispatch.
    EXPECT_EQ(selections, c.stalled ? 1 : 0) << c.name;
    EXPECT_EQ(dispatches, c.stalled && c.arc_found ? 1 : 0) << c.name;
    EXPECT_TRUE(config.allow_arc_truncation) << c.name;  // the caller's configuration is untouched
    if (c.delivered) {
      ASSERT_TRUE(out.has_value()) << c.name;
      EXPECT_EQ(*out, 42);
    } else {
      ASSERT_FALSE(out.has_value()) << c.name;
      // When the refit fails too, its own error is discarded and the caller sees the one it passed
      // in.
      EXPECT_TRUE(std::holds_alternative<DetermineError::NotSingleOrbit>(out.error().kind)) << c.name;
    }
  }
}

}  // namespace
}  // namespace korvanis::od::arc_refit_testing
