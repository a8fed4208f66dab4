// Splitting one 6-dimensional Gaussian into an equally weighted mixture spread
// along its direction of largest variance, with the mixture's total covariance
// equal to the input's; and the two small helpers the mixture code shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "math/linalg.h"

namespace korvanis::math {

// vᵀ·M·v, each term formed as (M_ij·v_i)·v_j and accumulated row by row.
double quadratic_form_6(const Vector<6>& v, const Matrix<6>& m);

// The n values k − (n − 1)/2, k = 0 … n − 1: offsets symmetric about zero.
std::vector<double> centered_index_offsets(std::size_t n);

enum class SplitError : std::uint8_t { InvalidK, InvalidDirection, NonFiniteInput, NegativeVarianceAlongDirection };

// The kind's name: "InvalidK", "InvalidDirection", ...
std::string_view fmt_split_error(SplitError error);

// The mixture: every component has weight 1/n and the same covariance.
struct GaussianSplit {
  double weight;
  std::vector<Vector<6>> means;
  Matrix<6> covariance;
};

// Splits N(mean, covariance) into n components along the dominant eigenvector
// of the covariance. n = 1 gives the input back (after the finiteness and
// direction checks); n = 0 is InvalidK.
std::expected<GaussianSplit, SplitError> split_gaussian(const Vector<6>& mean, const Matrix<6>& covariance,
                                                        std::size_t n);

}  // namespace korvanis::math
