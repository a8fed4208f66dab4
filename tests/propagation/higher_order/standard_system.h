// The Standard force model of the sample kernels with the built-in Earth field
// and no Earth-orientation kernel, built once for the higher-order run tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "forces/fixtures.h"
#include "forces/system.h"

namespace korvanis::propagation::testing {

inline const forces::DynamicalSystem& standard_system() {
  static const forces::DynamicalSystem system = [] {
    kernels::EphemerisData::GravityMap fields{
        {kernels::kGravityBodyEarth,
         std::make_shared<const kernels::GravityField>(kernels::GravityField::builtin_earth())}};
    auto s = forces::build_dynamical_system(forces::testing::sample_spk(),
                                            forces::testing::gm_table(forces::testing::sample_gm_entries()),
                                            forces::ForceModelTier::Standard, coords::Frame::ICRF, fields, nullptr);
    if (!s) ADD_FAILURE() << s.error().message;
    return std::move(*s);
  }();
  return system;
}

}  // namespace korvanis::propagation::testing
