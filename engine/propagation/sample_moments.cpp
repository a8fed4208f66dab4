/*
 * Keeps a running mean and scatter for each epoch, updated by add and divided by n - 1 only when
 * covariance is asked for. An epoch index past the constructed count throws.
 */
#include "propagation/sample_moments.h"

namespace korvanis::propagation {

SampleMoments::SampleMoments(std::size_t epochs) : epochs_(epochs) {}

void SampleMoments::add(std::size_t epoch, const std::array<double, 6>& state) {
  Accumulator& a = epochs_.at(epoch);
  a.n += 1;
  const double n = static_cast<double>(a.n);
  std::array<double, 6> before{};
  for (std::size_t i = 0; i < 6; ++i) {
    before[i] = state[i] - a.mean[i];
    a.mean[i] += before[i] / n;
  }
  // Runs after all six means have moved, since each product pairs an old-mean deviation with a
  // new-mean one: samples 1 then 3 add (3 - 1)(3 - 2) = 2.
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = i; j < 6; ++j) a.scatter[i * 6 + j] += before[i] * (state[j] - a.mean[j]);
}

std::uint64_t SampleMoments::count(std::size_t epoch) const { return epochs_.at(epoch).n; }

std::optional<Matrix6> SampleMoments::covariance(std::size_t epoch) const {
  const Accumulator& a = epochs_.at(epoch);
  if (a.n < 2) return std::nullopt;
  const double divisor = static_cast<double>(a.n - 1);
  Matrix6 c{};
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = i; j < 6; ++j) c[i * 6 + j] = c[j * 6 + i] = a.scatter[i * 6 + j] / divisor;
  return c;
}

}  // namespace korvanis::propagation
