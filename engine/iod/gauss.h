// Gauss's method on observation triplets, with the Lagrange coefficients
// improved through Lambert arcs (Escobal, Methods of Orbit Determination, 1965,
// chapter 7; Vallado, Fundamentals of Astrodynamics and Applications, 4th ed.,
// algorithm 52, with B carrying no D factor).
//
// Angles in radians (ICRF), epochs MJD TDB, observer positions relative to the
// centre in AU, GM in AU^3/day^2. Every function is pure.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "iod/config.h"
#include "iod/error.h"
#include "kernels/ephemeris_data.h"

namespace korvanis::iod {

using Triplet = std::array<std::size_t, 3>;

// Unit line of sight (cos d cos a, cos d sin a, sin d).
Vec3<double> line_of_sight(double ra, double dec);

// Triplets for Gauss's method, best first: windows of at most
// max_span_days, scored by |L_i . (L_j x L_k)|, at most max_attempts.
std::vector<Triplet> select_triplets(std::span<const double> ra, std::span<const double> dec,
                                     std::span<const double> t, double max_span_days,
                                     std::uint64_t max_attempts);

struct GaussSolution {
  IodState state;  // at the middle epoch
  std::uint64_t iterations = 0;
  bool converged = false;
};

// One triplet: ra, dec, t and R hold its three observations in order.
std::expected<GaussSolution, IodError> gauss_iod(double mu, const std::array<double, 3>& ra,
                                                 const std::array<double, 3>& dec, const std::array<double, 3>& t,
                                                 const std::array<Vec3<double>, 3>& observer,
                                                 const GaussConfig& config);

// Every solution of Gauss's method for one triplet, the farthest first: one
// per positive root of Gauss's eighth-degree polynomial in the classical
// form (Escobal, chapter 7), whose ranges are all positive, each improved
// through Lambert arcs as gauss_iod does about the Sun. A short arc seen
// near quadrature has two or three such roots, of which the fixed-point
// iteration of gauss_iod finds one.
std::vector<GaussSolution> gauss_iod_all_roots(double mu, const std::array<double, 3>& ra,
                                               const std::array<double, 3>& dec, const std::array<double, 3>& t,
                                               const std::array<Vec3<double>, 3>& observer,
                                               const GaussConfig& config);

// Every distance r in [1e-8, 100] AU with r^2 = rho^2 + 2 rho E + F and
// rho = A + B/r^3 > 0, the largest first: the positive roots of Gauss's
// eighth-degree polynomial, found as sign changes on a logarithmic grid and
// bisected.
std::vector<double> positive_distance_roots(double A, double B, double E, double F);

// The velocity at t[1] from three positions at the epochs t (Herrick-Gibbs);
// none when a position lies within 1e-30 AU of the centre.
std::optional<Vec3<double>> herrick_gibbs_velocity(double mu, const std::array<double, 3>& t,
                                                   const std::array<Vec3<double>, 3>& r);

// (f, g) with r ≈ f r2 + g v2: least squares over the three components, or over
// the two dominant axes when r2 and v2 are nearly parallel; (1, 0) when even
// that is singular.
std::pair<double, double> lagrange_fg_by_projection(const Vec3<double>& r2, const Vec3<double>& v2,
                                                    const Vec3<double>& r);

// The GM of an origin's body from the loaded table, or none (also for an
// observatory).
std::optional<double> ephemeris_has_origin(const kernels::GmTable& gm, const Origin& origin);

struct OriginGaussResult {
  GaussSolution solution;
  Triplet triplet{};
  std::vector<Vec3<double>> observer_positions;  // relative to the origin
  double gm = 0.0;
};

// Gauss relative to a body other than the Sun; observer positions are given
// relative to the Sun.
std::expected<OriginGaussResult, IodError> try_origin_gauss(const Origin& origin, std::span<const double> ra,
                                                            std::span<const double> dec, std::span<const double> t,
                                                            std::span<const Vec3<double>> observer_sun,
                                                            const IodConfig& config,
                                                            const kernels::EphemerisData& ephemeris);

}  // namespace korvanis::iod
