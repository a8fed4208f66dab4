// The DOP853 dense-output weight table is built once per process: threads
// that ask for it first, together, all receive the one table.
#include <gtest/gtest.h>

#include <thread>

#include "integrators/dop853_tableau.h"

namespace korvanis::integrators {
namespace {

TEST(Dop853DenseTable, ConcurrentFirstCallersShareOneTable) {
  const Dop853DenseTable* seen[4] = {};
  std::thread threads[4];
  for (int i = 0; i < 4; ++i) threads[i] = std::thread([&seen, i] { seen[i] = &dop853_dense_coefficients(); });
  for (auto& t : threads) t.join();
  for (int i = 1; i < 4; ++i) EXPECT_EQ(seen[i], seen[0]);
  EXPECT_NEAR((*seen[0])[0][1], 1.0, 1e-12);  // built: b_1(theta) = theta + O(theta^2)
}

}  // namespace
}  // namespace korvanis::integrators
