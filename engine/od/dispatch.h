// The one entry of every differential correction: checks the orbit, picks the
// weighting block, asks the layout how many parameters the request solves and
// jumps to the fit driver compiled for exactly that width.
//
// The fit machinery exists once per solved width N (6, 7, 9 to 17; never 8),
// so the choice is a jump on N. A driver is any callable object whose
// `run<N>(layout, weighting)` member template returns
// std::expected<Outcome, fit::DetermineError>.
#pragma once

#include <expected>
#include <utility>

#include "fit/param_layout.h"
#include "od/config.h"
#include "orbits/orbits.h"
#include "text/fault.h"
#include "text/format.h"

namespace korvanis::od {

// The weighting of one call (`weighting_of`): the configuration's block, the
// default one when weighting is on without a block, or the neutral block (no
// layers, default sigma 1 arcsec) when it is off. Never null.
struct DispatchWeighting {
  const observations::WeightingConfig* block = nullptr;
  bool neutral = false;
};

template <class Driver>
auto solve_dispatch_by_width(const orbits::Orbits& orbit, const ODConfig& config, Driver&& driver)
    -> decltype(driver.template run<6>(std::declval<const fit::ParamLayout&>(),
                                       std::declval<const DispatchWeighting&>())) {
  using D = fit::DetermineError;
  if (orbit.size() != 1) return std::unexpected(D::NotSingleOrbit{});
  const coords::Coordinate& row = orbit.coordinates()[0];
  if (row.representation != coords::Representation::Cartesian) return std::unexpected(D::NotCartesian{});
  if (!row.covariance) return std::unexpected(D::NoCovarianceOnOrbit{});

  const DispatchWeighting weighting{&weighting_of(config), !config.weighting_enabled};

  auto layout = fit::ParamLayout::for_solve(config.solve_for, orbit);
  if (!layout) return std::unexpected(std::move(layout.error()));
  switch (layout->width) {
    case 6: return driver.template run<6>(*layout, weighting);
    case 7: return driver.template run<7>(*layout, weighting);
    case 9: return driver.template run<9>(*layout, weighting);
    case 10: return driver.template run<10>(*layout, weighting);
    case 11: return driver.template run<11>(*layout, weighting);
    case 12: return driver.template run<12>(*layout, weighting);
    case 13: return driver.template run<13>(*layout, weighting);
    case 14: return driver.template run<14>(*layout, weighting);
    case 15: return driver.template run<15>(*layout, weighting);
    case 16: return driver.template run<16>(*layout, weighting);
    case 17: return driver.template run<17>(*layout, weighting);
    default:
      fault(text::fill("internal error: entered unreachable code: ParamLayout::for_solve emits only widths 6–17, got {}",
                       text::integer(layout->width)));
  }
}

}  // namespace korvanis::od
