// Every text of the observable and light-time errors, one row each.
#include "propagation/observable_errors.h"

#include <gtest/gtest.h>

#include <string>

namespace korvanis::propagation {
namespace {

using L = LightTimeError;
using O = ObservableError;

// Each row sets a to_string() result beside its full expected text, so a changed word, unit or
// digit count fails. Wrapping errors are written as their own prefix plus the complete inner text.
TEST(ObservableTexts, EveryObservableAndLightTimeErrorText) {
  // The context text prints the epoch with nine decimals: 60000.123456789 survives whole, and
  // 59000.5 in the radar context becomes 59000.500000000.
  const ObservationContext optical{"568", 12, 60000.123456789, ObservationKind::Optical};
  const ObservationContext radar{"-14", 3, 59000.5, ObservationKind::Radar};
  // The kernel error text comes from its own formatter, so the Spk row pins the prefix and leaves
  // the kernel wording free to change.
  const std::string spk = kernels::fmt_spk_error(kernels::SpkError::no_path(301, 3));
  const std::pair<std::string, std::string> rows[] = {
      {L(L::NoConvergence{10, 1.234e-9}).to_string(),
       "light-time did not converge in 10 iterations (last |dtau| = 1.234e-9 days)"},
      {L(L::Diverged{4, 12.5}).to_string(),
       "light-time diverged after 4 iterations (propagated distance 1.250e1x the geometric one, guard trips above "
       "10x)"},
      {L(L::Propagation{"out of coverage at MJD TDB 60001"}).to_string(),
       "propagation failed during light-time correction: out of coverage at MJD TDB 60001"},
      {radar.to_string(), "radar observation 3 (station -14) at MJD TDB 59000.500000000"},
      {O(O::Propagation{PropagationError::EmptyTimes{}}).to_string(), "propagation error: Times array is empty"},
      {O(O::Aberration{L::Diverged{1, 0.25}}).to_string(),
       "aberration error: light-time diverged after 1 iterations (propagated distance 2.500e-1x the geometric one, "
       "guard trips above 10x)"},
      {O(O::Spk{kernels::SpkError::no_path(301, 3)}).to_string(), "SPK evaluation error: " + spk},
      {O(O::ThreadPool{"cannot start a worker"}).to_string(), "thread pool error: cannot start a worker"},
      {O(O::Observation{optical, L::NoConvergence{10, 1.234e-9}}).to_string(),
       "optical observation 12 (station 568) at MJD TDB 60000.123456789: light-time did not converge in 10 "
       "iterations (last |dtau| = 1.234e-9 days)"},
  };
  for (const auto& [got, want] : rows) EXPECT_EQ(got, want);
  // The texts do not show which alternative holds an error. Pinning the variant positions, 1 for
  // Aberration and 4 for Observation, makes a reordering of the alternatives fail here.
  EXPECT_EQ(O(O::Aberration{L::Propagation{"x"}}).value.index(), 1u);
  EXPECT_EQ(O(O::Observation{radar, L::Propagation{"x"}}).value.index(), 4u);
}

}  // namespace
}  // namespace korvanis::propagation
