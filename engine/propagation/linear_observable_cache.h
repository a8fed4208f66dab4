// One exact evaluation of a fit, frozen: the observables predicted at a
// reference solution with their partials by the solved parameters, served for
// trial steps near that reference as value + Jacobian · step.
//
// A row is an observation sample (integrators/dense_trajectory.h) with its two
// gradients written out as two rows over the emitted columns: the six state
// components first, then the solved parameters in wide-layout order
// (layout.h), at most kMaxWide. Components a and b are right ascension and
// declination (rad) or round-trip delay (s) and Doppler shift (Hz). Every
// entry keeps both rows at the full 17 columns, so one entry layout serves
// every width and serving reads no row width.
//
// A row is paired with its observation's geometry by position; the pairing is
// checked through the epoch at which the geometry reads the trajectory, which
// must equal the row's evaluation epoch bit for bit. Serving refuses a step
// longer (Euclidean norm) than the validity radius: there the linearisation is
// not trusted and the caller re-evaluates exactly and builds a new cache.
//
// A cache is immutable once built and belongs to the thread that fits its
// orbit; serving only reads, so concurrent serving would be safe.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "coords/coordinate.h"
#include "integrators/dense_trajectory.h"
#include "math/jet.h"
#include "propagation/errors.h"
#include "propagation/layout.h"

namespace korvanis::propagation {

// The first or the second observable of an observation: "a" or "b".
enum class CacheComponent : std::uint8_t { A = 0, B = 1 };

struct LinearCacheError {
  struct WidthUnusable {
    std::uint64_t width = 0;
  };
  struct InvalidRadius {
    double radius = 0.0;
  };
  struct RowsGeometriesMismatch {
    std::uint64_t rows = 0;
    std::uint64_t geometries = 0;
  };
  struct RowWidthMismatch {
    std::uint64_t observation = 0;
    std::uint64_t basis_width = 0;
    std::uint64_t row_columns = 0;
  };
  // The fit's check that its jets match the cache's basis.
  struct JetWidthMismatch {
    std::uint64_t basis_width = 0;
    std::uint64_t jet_width = 0;
  };
  struct EpochMismatch {
    std::uint64_t observation = 0;
    double row_epoch = 0.0;
    double geometry_epoch = 0.0;
  };
  // No column: the nominal value is not finite.
  struct NonFinite {
    std::optional<std::uint64_t> column;
    std::uint64_t observation = 0;
    CacheComponent component = CacheComponent::A;
  };
  struct StepLengthMismatch {
    std::uint64_t basis_width = 0;
    std::uint64_t step_len = 0;
  };
  struct NonFiniteStep {
    std::uint64_t component = 0;
  };
  struct OutsideRadius {
    std::uint64_t observation = 0;
    double norm = 0.0;
    double radius = 0.0;
  };
  // The fit's lookup of one entry past the end.
  struct IndexPastEnd {
    std::uint64_t index = 0;
    std::uint64_t count = 0;
  };
  using Value = std::variant<WidthUnusable, InvalidRadius, RowsGeometriesMismatch, RowWidthMismatch, JetWidthMismatch,
                             EpochMismatch, NonFinite, StepLengthMismatch, NonFiniteStep, OutsideRadius, IndexPastEnd>;
  Value value;

  template <class T>
    requires detail::is_alternative_v<T, Value>
  LinearCacheError(T v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)

  std::string to_string() const;
};

// The eight leading words of an observation sample, carried bit for bit and
// never read here: their meaning is the fit's.
struct RowHead {
  integrators::SampleKind kind = integrators::SampleKind::None;
  double aux_1 = 0.0, aux_2 = 0.0;
  std::uint64_t radar_request = 0;
  std::array<double, 4> timing{};
};
static_assert(sizeof(RowHead) == 8 * sizeof(std::uint64_t));

// One observation of an exact evaluation. Columns from `width` on are not read.
struct LinearizedRow {
  RowHead head;
  std::array<double, 2> nominal{};  // a, b
  WideVector jacobian_a{}, jacobian_b{};
  std::uint64_t width = 0;  // active columns
  double epoch = 0.0;       // MJD TDB at which the trajectory was read
};

// The row of a sample whose gradients run over the jet's variables.
template <int N>
LinearizedRow linearized_row(const integrators::ObservationSample<math::Jet1<N>>& sample) {
  static_assert(N <= static_cast<int>(kMaxWide));
  LinearizedRow row;
  row.head = {sample.kind, sample.aux_1, sample.aux_2, sample.radar_request, sample.timing};
  row.nominal = {sample.value_1, sample.value_2};
  for (int k = 0; k < N; ++k) {
    row.jacobian_a[k] = sample.gradient_1.grad(k);
    row.jacobian_b[k] = sample.gradient_2.grad(k);
  }
  row.width = sample.count;
  row.epoch = sample.t_e;
  return row;
}

// The geometry of an observation is its request to the trajectory: an optical
// observer with the light time, or a radar echo.
using ObservationGeometry = integrators::ObservationRequest;

// The epoch (MJD TDB) at which a geometry reads the trajectory: a radar echo's
// reception epoch less its down-leg light time; an optical observation's epoch
// in TDB less its light time. An optical epoch that cannot be read as TDB (an
// invalid UTC epoch) gives NaN, which no row epoch matches.
double evaluation_epoch(const ObservationGeometry& geometry);

struct CachedObservation {
  RowHead head;
  std::array<double, 2> nominal{};
  WideVector jacobian_a{}, jacobian_b{};
  double epoch = 0.0;
  std::uint64_t index = 0;  // position in the build's input
};

class LinearObservableCache {
 public:
  // `reference_params` are the solved non-state parameters at the reference
  // (n of them, width n + 6). Checks run in a fixed order and the first failure
  // is returned: width, row and geometry counts, each row's width and epoch in
  // turn, the radius (finite, not negative; -0 passes), then each entry's
  // values (a, its row, b, its row).
  static std::expected<LinearObservableCache, LinearCacheError> build(std::span<const LinearizedRow> rows,
                                                                      std::span<const ObservationGeometry> geometries,
                                                                      const coords::Coordinate& reference_state,
                                                                      double validity_radius,
                                                                      std::span<const double> reference_params);

  // One (a, b) per entry, in entry order: the nominal value plus the row times
  // `step` (summed from zero in column order, the nominal added last). The
  // step's length must be the width and its components finite; an empty cache
  // serves any such step, a non-empty one only steps of norm <= the radius.
  std::expected<std::vector<std::array<double, 2>>, LinearCacheError> serve(std::span<const double> step) const;

  const std::vector<double>& reference_params() const noexcept { return reference_params_; }
  const std::vector<CachedObservation>& entries() const noexcept { return entries_; }
  const std::vector<ObservationGeometry>& geometries() const noexcept { return geometries_; }
  const coords::Coordinate& reference_state() const noexcept { return reference_state_; }
  std::uint64_t width() const noexcept { return width_; }
  double validity_radius() const noexcept { return validity_radius_; }

 private:
  LinearObservableCache() = default;

  std::vector<double> reference_params_;
  std::vector<CachedObservation> entries_;
  std::vector<ObservationGeometry> geometries_;
  coords::Coordinate reference_state_;
  std::uint64_t width_ = 0;
  double validity_radius_ = 0.0;
};

}  // namespace korvanis::propagation
