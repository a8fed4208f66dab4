// The fit dispatch refuses what no fit can take, in order, and reaches the
// driver of the solved width with the right weighting block.
#include <gtest/gtest.h>

#include "od/dispatch.h"

namespace korvanis::od {
namespace {

// Checks, with a stub in place of a real fit, which orbits the dispatch turns away and which width
// it picks for the others. The dispatch calls `run` with the width as a template argument; the
// stub checks that the layout carries the same number and hands it back with the weighting's
// neutral flag. Refusals travel through the same `std::expected`, so the test reads them from
// `.error()`.
struct RecordingDriver {
  struct Outcome {
    std::size_t width;
    bool neutral;
  };
  template <std::size_t N>
  std::expected<Outcome, fit::DetermineError> run(const fit::ParamLayout& layout, const DispatchWeighting& w) {
    EXPECT_EQ(layout.width, N);
    return Outcome{N, w.neutral};
  }
};

orbits::Orbits orbits_of(std::size_t n, coords::Representation rep, bool covariance) {
  std::vector<std::string> ids;
  std::vector<coords::Coordinate> rows;
  for (std::size_t i = 0; i < n; ++i) {
    coords::Coordinate c;
    c.representation = rep;
    if (covariance) c.covariance = coords::StateCovariance{};
    ids.push_back("o" + std::to_string(i));
    rows.push_back(c);
  }
  // The result is dereferenced at once, so ids and rows have to form a valid collection; the index
  // keeps the ids distinct ("o0", "o1").
  return std::move(*orbits::Orbits::new_(ids, rows));
}

TEST(FitDispatch, RefusalsInOrderAndTheWidthJump) {
  const ODConfig config;
  const auto error_text = [&](const orbits::Orbits& o) {
    return solve_dispatch_by_width(o, config, RecordingDriver{}).error().to_string();
  };
  EXPECT_EQ(error_text(orbits_of(2, coords::Representation::Cartesian, true)),
            "orbits collection must contain exactly one orbit");
  // Two conditions fail here and the representation is the one reported, which fixes its check
  // ahead of the covariance check.
  EXPECT_EQ(error_text(orbits_of(1, coords::Representation::Keplerian, false)), "initial orbit must be Cartesian");
  EXPECT_EQ(error_text(orbits_of(1, coords::Representation::Cartesian, false)),
            "initial orbit must carry a covariance matrix");

  const auto autofit = solve_dispatch_by_width(orbits_of(1, coords::Representation::Cartesian, true), config,
                                               RecordingDriver{});
  EXPECT_EQ(autofit->width, 6u);
  EXPECT_FALSE(autofit->neutral);

  orbits::Orbits declared = orbits_of(1, coords::Representation::Cartesian, true);
  orbits::NonGravParams ng;
  ng.covariance = orbits::Matrix3{};
  ng.non_grav_dt = 0.0;
  ng.non_grav_dt_variance = 1.0;
  declared.non_grav()[0] = ng;
  declared.srp()[0] = orbits::SRPForceParams{1.0, 0.01, 1.0};
  ODConfig explicit_config;
  explicit_config.solve_for = fit::SolveForParams::with({fit::Disposition::Solved, fit::Disposition::Solved,
                                                         fit::Disposition::Solved, fit::Disposition::Fixed,
                                                         fit::Disposition::Fixed, fit::Disposition::Fixed});
  explicit_config.weighting_enabled = false;
  const auto wide = solve_dispatch_by_width(declared, explicit_config, RecordingDriver{});
  // Six for the state, as in the autofit, plus 3 for the non-gravitational block, 1 for DT and 1
  // for AMRAT: 6 + 3 + 1 + 1 = 11.
  EXPECT_EQ(wide->width, 11u);
  EXPECT_TRUE(wide->neutral);
}

}  // namespace
}  // namespace korvanis::od
