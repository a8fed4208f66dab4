/*
 * Builds the matrix chain that takes partials by an orbit's initial state to ICRF sky coordinates
 * or ICRF states. The frame rotations sit at both ends of that chain: sky_covariance_and_jacobian
 * multiplies them with the sky Jacobian and the transition matrix, while sensitivity_to_icrf
 * applies them to a wide block and leaves the left product to chain_sensitivity. The functions
 * share no mutable state.
 */
#include "coords/observable_maps.h"

#include "coords/observation_geometry.h"
#include "math/jet.h"
#include "text/fault.h"
#include "text/format.h"

namespace korvanis::coords {

namespace {

void check_sensitivity_width(std::uint64_t width) {
  // A larger width would make r * 17 + j run into the next row, and past the array on the last
  // row.
  if (width > kWideColumns) {
    fault(text::fill("sensitivity block width {} exceeds its {} columns", text::integer(width),
                     text::integer(kWideColumns)));
  }
}

}  // namespace

Matrix6 frame_rotation_6x6(Frame from, Frame to) {
  // y' = c y - s z, z' = s y + c z into the ICRF; the transpose out of it.
  double s = 0.0;
  if (from == Frame::EclipticJ2000 && to == Frame::ICRF) s = kSinObliquity;
  if (from == Frame::ICRF && to == Frame::EclipticJ2000) s = -kSinObliquity;
  Matrix6 m{};
  for (int b = 0; b < 6; b += 3) {
    m[b * 6 + b] = 1.0;
    // s is exactly 0.0 unless one of the two pairs above matched, so this picks the identity.
    if (s == 0.0) {
      m[(b + 1) * 6 + b + 1] = 1.0;
      m[(b + 2) * 6 + b + 2] = 1.0;
    } else {
      m[(b + 1) * 6 + b + 1] = kCosObliquity;
      m[(b + 1) * 6 + b + 2] = -s;
      m[(b + 2) * 6 + b + 1] = s;
      m[(b + 2) * 6 + b + 2] = kCosObliquity;
    }
  }
  return m;
}

Matrix6 sky_jacobian(const CartesianCoordinates<double>& topocentric) {
  using J6 = math::Jet1<6>;
  const auto s = direction_to_ra_dec(seeded_cartesian<J6>(topocentric));
  const J6* rows[6] = {&s.r, &s.lon, &s.lat, &s.vr, &s.vlon, &s.vlat};
  Matrix6 j;
  for (int q = 0; q < 6; ++q) {
    for (int k = 0; k < 6; ++k) j[q * 6 + k] = rows[q]->grad(k);
  }
  return j;
}

SkyCovariance sky_covariance_and_jacobian(Frame orbit_frame, Frame propagation_frame,
                                          const CartesianCoordinates<double>& topocentric, const Matrix6& stm,
                                          SkyCovarianceMode mode, const std::optional<Matrix6>& covariance) {
  const Matrix6 j_icrf =
      math::matmul_6x6(sky_jacobian(topocentric), frame_rotation_6x6(propagation_frame, Frame::ICRF));
  SkyCovariance out;
  out.jacobian = math::matmul_6x6(math::matmul_6x6(j_icrf, stm), frame_rotation_6x6(orbit_frame, propagation_frame));
  if (covariance && mode == SkyCovarianceMode::Initial) {
    out.covariance = math::covariance_congruence_6x6(out.jacobian, *covariance);
  } else if (covariance && mode == SkyCovarianceMode::AtEpoch) {
    // This covariance is already at the epoch in the propagation frame, so stm and the orbit-frame
    // rotation must stay out.
    out.covariance = math::covariance_congruence_6x6(j_icrf, *covariance);
  }
  return out;
}

WideSensitivity chain_sensitivity(const Matrix6& p, const WideSensitivity& block, std::uint64_t width) {
  check_sensitivity_width(width);
  WideSensitivity out{};
  for (std::uint64_t r = 0; r < 6; ++r) {
    for (std::uint64_t j = 0; j < width; ++j) {
      double sum = 0.0;
      // The stride is 17 whatever the width: k = 2, j = 3 reads element 37.
      for (std::uint64_t k = 0; k < 6; ++k) sum += p[r * 6 + k] * block[k * kWideColumns + j];
      out[r * kWideColumns + j] = sum;
    }
  }
  return out;
}

WideSensitivity sensitivity_to_icrf(Frame orbit_frame, Frame propagation_frame, const WideSensitivity& block,
                                    std::uint64_t width) {
  check_sensitivity_width(width);
  const Matrix6 m_a = frame_rotation_6x6(orbit_frame, propagation_frame);
  WideSensitivity turned{};
  for (std::uint64_t r = 0; r < 6; ++r) {
    // All six state columns are turned even when width is below 6, since the rotation mixes
    // columns: with width 5, column 4 still needs column 5 of the block. chain_sensitivity then
    // drops those from width on.
    for (std::uint64_t j = 0; j < 6; ++j) {
      double sum = 0.0;
      for (std::uint64_t k = 0; k < 6; ++k) sum += block[r * kWideColumns + k] * m_a[k * 6 + j];
      turned[r * kWideColumns + j] = sum;
    }
    for (std::uint64_t j = 6; j < width; ++j) turned[r * kWideColumns + j] = block[r * kWideColumns + j];
  }
  return chain_sensitivity(frame_rotation_6x6(propagation_frame, Frame::ICRF), turned, width);
}

}  // namespace korvanis::coords
