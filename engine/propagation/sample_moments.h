// The sample covariance of Monte Carlo states: one running mean and scatter
// matrix per output epoch, fed one sample state at a time.
//
// Welford's update (B. P. Welford, "Note on a method for calculating corrected
// sums of squares and products", Technometrics 4(3), 1962): with d = x - mean
// before the update, mean += d / n and S += d (x - mean)ᵀ after it. Unlike the
// sums of x and x xᵀ it loses nothing when the spread is tiny beside the
// values (a few km about a state of 1 AU). The upper triangle is accumulated
// and mirrored, so the result is exactly symmetric.
//
// Every bit of the result depends on the order of the additions: callers feed
// the samples in their index order, whichever thread integrated them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "propagation/joint.h"

namespace korvanis::propagation {

class SampleMoments {
 public:
  explicit SampleMoments(std::size_t epochs);

  void add(std::size_t epoch, const std::array<double, 6>& state);

  std::uint64_t count(std::size_t epoch) const;

  // The unbiased sample covariance (divisor n - 1) at the epoch; none with
  // fewer than two samples.
  std::optional<Matrix6> covariance(std::size_t epoch) const;

 private:
  struct Accumulator {
    std::uint64_t n = 0;
    std::array<double, 6> mean{};
    Matrix6 scatter{};  // upper triangle only
  };
  std::vector<Accumulator> epochs_;
};

}  // namespace korvanis::propagation
