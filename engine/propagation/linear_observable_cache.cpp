/*
 * Keeps observations linearized about a reference state and predicts their two components for a
 * small step away from it, without evaluating the observables again. Building pairs rows with
 * geometries by position and refuses input whose widths, epochs, radius or values do not fit, so
 * serving can rely on entries of one width with finite contents. Serving checks the step against
 * that width and the validity radius, then adds Jacobian times step to each nominal pair. Failures
 * travel as one variant error type, which is turned into text separately.
 */
#include "propagation/linear_observable_cache.h"

#include <bit>
#include <cmath>

#include "text/format.h"
#include "text/overloaded.h"

namespace korvanis::propagation {

namespace {

std::string_view cache_component_name(CacheComponent component) { return component == CacheComponent::A ? "a" : "b"; }

// Bitwise equality, except that a NaN never matches.
bool same_epoch_bits(double row, double geometry) {
  // Needed because two NaNs with the same bits would pass the comparison below. `evaluation_epoch`
  // returns NaN when it cannot derive an epoch, and that must count as a mismatch.
  if (std::isnan(row) || std::isnan(geometry)) return false;
  // No tolerance is applied: epochs that differ in the last bit are taken to come from different
  // solves. Even 0.0 and −0.0 differ here.
  return std::bit_cast<std::uint64_t>(row) == std::bit_cast<std::uint64_t>(geometry);
}

// The first non-finite value of an entry, in the order a, row a, b, row b.
std::optional<LinearCacheError> first_non_finite(const CachedObservation& entry, std::uint64_t width) {
  const std::array<const WideVector*, 2> rows{&entry.jacobian_a, &entry.jacobian_b};
  for (const CacheComponent component : {CacheComponent::A, CacheComponent::B}) {
    // The enumerator serves as an index into `nominal` and `rows`, so A and B must keep the values
    // 0 and 1.
    const auto c = static_cast<std::size_t>(component);
    if (!std::isfinite(entry.nominal[c])) return LinearCacheError::NonFinite{std::nullopt, entry.index, component};
    // Only the active columns are examined; whatever stands at or beyond `width` is neither
    // checked here nor read by `serve`.
    for (std::uint64_t k = 0; k < width; ++k) {
      if (!std::isfinite((*rows[c])[k])) return LinearCacheError::NonFinite{k, entry.index, component};
    }
  }
  return std::nullopt;
}

}  // namespace

std::string LinearCacheError::to_string() const {
  using text::integer;
  // The visitor needs a handler for each alternative of the variant, so adding an error kind
  // without a text here does not compile.
  return std::visit(
      Overloaded{
          [](const WidthUnusable& e) {
            return text::fill(
                "emitted basis width {} is unusable: it must be at least 6 (the state columns) and at most {} (the "
                "engine column budget)",
                integer(e.width), integer(kMaxWide));
          },
          [](const InvalidRadius& e) {
            return text::fill("validity radius {} is not a trust-region size: it must be finite and non-negative",
                              text::plain(e.radius));
          },
          [](const RowsGeometriesMismatch& e) {
            return text::fill(
                "{} rows against {} geometries: the pairing is positional, so a row would be filed under another "
                "observation's epoch and station",
                integer(e.rows), integer(e.geometries));
          },
          [](const RowWidthMismatch& e) {
            return text::fill(
                "observation {}: row publishes {} active columns but the reference state declares an emitted basis "
                "of width {}",
                integer(e.observation), integer(e.row_columns), integer(e.basis_width));
          },
          [](const JetWidthMismatch& e) {
            return text::fill(
                "the pairs were differentiated with Jet1<{}> but the reference state declares an emitted basis of "
                "width {}",
                integer(e.jet_width), integer(e.basis_width));
          },
          [](const EpochMismatch& e) {
            return text::fill(
                "observation {}: row evaluated at MJD TDB {} but its geometry derives {} — the row and the geometry "
                "come from different solves",
                integer(e.observation), text::fixed(e.row_epoch, 12), text::fixed(e.geometry_epoch, 12));
          },
          [](const NonFinite& e) {
            // An absent column means that the nominal value itself was not finite, as set by
            // `first_non_finite`.
            if (!e.column) {
              return text::fill("observation {}: component {} has a non-finite value", integer(e.observation),
                                cache_component_name(e.component));
            }
            return text::fill("observation {}: component {} has a non-finite Jacobian entry in emitted column {}",
                              integer(e.observation), cache_component_name(e.component), integer(*e.column));
          },
          [](const StepLengthMismatch& e) {
            return text::fill("step has {} components but the emitted basis has {}", integer(e.step_len),
                              integer(e.basis_width));
          },
          [](const NonFiniteStep& e) {
            return text::fill(
                "step component {} is not finite; a radius check alone would admit it and serve non-finite "
                "observables",
                integer(e.component));
          },
          [](const OutsideRadius& e) {
            return text::fill(
                "observation {}: step of norm {} is outside the validity radius {}; refresh the cache at the new "
                "state rather than trusting the linearization there",
                integer(e.observation), text::sci(e.norm, 6), text::sci(e.radius, 6));
          },
          [](const IndexPastEnd& e) {
            return text::fill("observation index {} is past the end of a cache holding {} observations",
                              integer(e.index), integer(e.count));
          },
      },
      value);
}

// The epoch is the reception time less the light time, for radar and optical requests alike. A
// `t_rx` of 60000.5 with a light time of 0.25 gives 60000.25. `build` compares the result bit for
// bit with the row's epoch, so even a rearrangement of this arithmetic can make matching pairs
// fail.
double evaluation_epoch(const ObservationGeometry& geometry) {
  if (const auto* radar = std::get_if<integrators::RadarRequest>(&geometry)) return radar->t_rx - radar->light_time;
  const auto& optical = std::get<integrators::OpticalRequest>(geometry);
  const auto tdb = optical.observer.epoch.to_tdb();
  // A failed time conversion becomes NaN, which `build` then reports as an epoch mismatch for that
  // observation.
  return tdb ? tdb->mjd - optical.light_time : std::nan("");
}

// Checks run from the shape of the input to its contents, and the first failure is returned. The
// cache is a local object until the end, so a caller never receives a partly filled one.
std::expected<LinearObservableCache, LinearCacheError> LinearObservableCache::build(
    std::span<const LinearizedRow> rows, std::span<const ObservationGeometry> geometries,
    const coords::Coordinate& reference_state, double validity_radius, std::span<const double> reference_params) {
  // At most 11 parameters fit beside the six state columns; 12 would give width 18. The lower
  // limit of 6 holds by construction, as the parameter count cannot be negative.
  if (reference_params.size() > kMaxWide - 6) {
    return std::unexpected(LinearCacheError::WidthUnusable{reference_params.size() + 6});
  }
  const std::uint64_t width = reference_params.size() + 6;
  // Must precede the loop, which indexes `geometries` with the row number.
  if (rows.size() != geometries.size()) {
    return std::unexpected(LinearCacheError::RowsGeometriesMismatch{rows.size(), geometries.size()});
  }
  LinearObservableCache cache;
  cache.entries_.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const LinearizedRow& row = rows[i];
    if (row.width != width) return std::unexpected(LinearCacheError::RowWidthMismatch{i, width, row.width});
    const double geometry_epoch = evaluation_epoch(geometries[i]);
    if (!same_epoch_bits(row.epoch, geometry_epoch)) {
      return std::unexpected(LinearCacheError::EpochMismatch{i, row.epoch, geometry_epoch});
    }
    // The position `i` is stored with the entry so that later errors can name the observation.
    cache.entries_.push_back({row.head, row.nominal, row.jacobian_a, row.jacobian_b, row.epoch, i});
  }
  cache.geometries_.assign(geometries.begin(), geometries.end());
  // Zero is accepted and admits only a step of zero norm. The finiteness test is needed for NaN,
  // which would pass the comparison with zero.
  if (!std::isfinite(validity_radius) || validity_radius < 0.0) {
    return std::unexpected(LinearCacheError::InvalidRadius{validity_radius});
  }
  // A separate pass after the loop, so a width or epoch mismatch in any row, or a bad radius, is
  // reported ahead of a non-finite value.
  for (const CachedObservation& entry : cache.entries_) {
    if (auto error = first_non_finite(entry, width)) return std::unexpected(std::move(*error));
  }
  cache.reference_params_.assign(reference_params.begin(), reference_params.end());
  cache.reference_state_ = reference_state;
  cache.width_ = width;
  cache.validity_radius_ = validity_radius;
  return cache;
}

// Returns one pair per observation, in the order of the rows given to `build`. The step must cover
// all emitted columns, the six state elements first and then the parameters.
std::expected<std::vector<std::array<double, 2>>, LinearCacheError> LinearObservableCache::serve(
    std::span<const double> step) const {
  if (step.size() != width_) return std::unexpected(LinearCacheError::StepLengthMismatch{width_, step.size()});
  double sum_squares = 0.0;
  for (std::size_t k = 0; k < step.size(); ++k) {
    // A NaN would make the norm NaN, and the comparison with the radius below would then be false
    // and let the step through.
    if (!std::isfinite(step[k])) return std::unexpected(LinearCacheError::NonFiniteStep{k});
    // State and parameter components enter the norm unweighted, each in its own unit. If finite
    // components are so large that a square overflows, the norm becomes infinite and the step is
    // refused as outside the radius.
    sum_squares += step[k] * step[k];
  }
  // Placed after the step checks, so a malformed step is refused even by an empty cache, and
  // before the radius check, whose error reads the first entry.
  if (entries_.empty()) return std::vector<std::array<double, 2>>{};
  const double norm = std::sqrt(sum_squares);
  // A norm equal to the radius is still served: components 3 and 4 with the rest zero have norm 5
  // and pass a radius of 5.
  if (norm > validity_radius_) {
    return std::unexpected(LinearCacheError::OutsideRadius{entries_.front().index, norm, validity_radius_});
  }
  std::vector<std::array<double, 2>> out;
  out.reserve(entries_.size());
  for (const CachedObservation& entry : entries_) {
    // First-order prediction: a nominal of 10 with a single non-zero derivative of 2 and a step of
    // 0.5 in that column gives 11.
    double da = 0.0, db = 0.0;
    for (std::size_t k = 0; k < step.size(); ++k) {
      da += entry.jacobian_a[k] * step[k];
      db += entry.jacobian_b[k] * step[k];
    }
    out.push_back({entry.nominal[0] + da, entry.nominal[1] + db});
  }
  return out;
}

}  // namespace korvanis::propagation
