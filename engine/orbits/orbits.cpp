/*
 * Builds the orbit collection, a set of parallel columns in which index i means the same orbit
 * everywhere. try_new establishes what the rest relies on, equal column lengths and a single
 * representation, and reports violations as an OrbitsError value. The indexed accessors here
 * instead treat a bad index as a programming error and call fault. Optional parameter columns
 * start empty and are filled per orbit afterwards.
 */
#include "orbits/orbits.h"

#include <utility>

#include "text/fault.h"
#include "text/format.h"
#include "text/overloaded.h"

namespace korvanis::orbits {

namespace {

// Runs before the vectors are indexed, since operator[] does no bounds check of its own. Index n
// is already out of range, so an empty collection refuses every index.
void check_row(const char* setter, std::size_t i, std::size_t n) {
  if (i >= n) {
    fault(text::fill("{}: index out of bounds: the len is {} but the index is {}", setter, text::integer(n),
                     text::integer(i)));
  }
}

}  // namespace

std::string OrbitsError::to_string() const {
  // Each alternative of kind has its own lambda and there is no catch-all, so a new alternative
  // fails to compile until it is handled here and in debug().
  return std::visit(
      Overloaded{
          [](const MixedRepresentation& e) {
            return text::fill("mixed representations: expected {}, got {}", coords::debug(e.expected),
                              coords::debug(e.got));
          },
          [](const LengthMismatch& e) {
            return text::fill("length mismatch: {} orbit IDs but {} coordinates", text::integer(e.ids),
                              text::integer(e.coords));
          },
          [](const Empty&) { return std::string("empty orbits collection"); },
      },
      kind);
}

std::string OrbitsError::debug() const {
  // The lambdas spell out std::string because std::visit needs one common return type, and the
  // Record chains would otherwise deduce a different one from the plain literal.
  return std::visit(
      Overloaded{
          [](const MixedRepresentation& e) -> std::string {
            return text::Record("MixedRepresentation")
                .raw("expected", coords::debug(e.expected))
                .raw("got", coords::debug(e.got));
          },
          [](const LengthMismatch& e) -> std::string {
            return text::Record("LengthMismatch").field("ids", e.ids).field("coords", e.coords);
          },
          [](const Empty&) -> std::string { return "Empty"; },
      },
      kind);
}

std::vector<std::optional<std::string>> repeat_optional_text(const std::optional<std::string>& value,
                                                             std::size_t n) {
  return std::vector<std::optional<std::string>>(n, value);
}

std::expected<Orbits, OrbitsError> Orbits::try_new(std::vector<std::string> ids,
                                                   std::vector<std::optional<std::string>> object_ids,
                                                   std::vector<coords::Coordinate> coordinates) {
  // Counts are compared before representations, so input with both faults reports the length
  // mismatch.
  if (ids.size() != coordinates.size()) {
    return std::unexpected(OrbitsError(OrbitsError::LengthMismatch{ids.size(), coordinates.size()}));
  }
  // No caller builds object ids apart from the ids; should one, the error still
  // names both counts (object ids first).
  if (object_ids.size() != ids.size()) {
    return std::unexpected(OrbitsError(OrbitsError::LengthMismatch{object_ids.size(), ids.size()}));
  }
  // Every row is compared with row 0, and the first that differs is reported as "got". Starting at
  // 1 also lets an empty collection through without touching coordinates[0], so no rows is a
  // success here.
  for (std::size_t i = 1; i < coordinates.size(); ++i) {
    if (coordinates[i].representation != coordinates[0].representation) {
      return std::unexpected(OrbitsError(
          OrbitsError::MixedRepresentation{coordinates[0].representation, coordinates[i].representation}));
    }
  }
  // Taken before the moves below, after which the size of ids can no longer be relied on.
  const std::size_t n = ids.size();
  Orbits out;
  out.ids_ = std::move(ids);
  out.object_ids_ = std::move(object_ids);
  out.coordinates_ = std::move(coordinates);
  // Every optional column gets n empty entries at once, so later code can index any of them by
  // orbit without checking its length.
  out.non_grav_.resize(n);
  out.photometry_.resize(n);
  out.thrust_.resize(n);
  out.srp_.resize(n);
  out.wide_cross_covariance_.resize(n);
  return out;
}

std::expected<Orbits, OrbitsError> Orbits::new_(std::vector<std::string> ids,
                                                std::vector<coords::Coordinate> coordinates) {
  // Sized from ids before ids is moved, so the object id count check in try_new cannot fail on
  // this path.
  auto object_ids = repeat_optional_text(std::nullopt, ids.size());
  return try_new(std::move(ids), std::move(object_ids), std::move(coordinates));
}

const WideCrossCovariance* Orbits::wide_cross_covariance(std::size_t i) const {
  check_row("wide_cross_covariance", i, size());
  // Null when orbit i has none. The collection keeps ownership, so the caller must not delete the
  // pointer.
  return wide_cross_covariance_[i].get();
}

// Passing nullopt removes the orbit's thrust parameters.
void Orbits::set_thrust_params(std::size_t i, std::optional<ThrustParams> value) {
  check_row("set_thrust_params", i, size());
  thrust_[i] = std::move(value);
}

void Orbits::set_wide_cross_covariance(std::size_t i, std::optional<WideCrossCovariance> value) {
  check_row("set_wide_cross_covariance", i, size());
  // Puts a newly allocated object in the slot, or null for nullopt. A pointer obtained earlier
  // from wide_cross_covariance(i) must not be used after this call.
  wide_cross_covariance_[i] = value ? std::make_unique<WideCrossCovariance>(std::move(*value)) : nullptr;
}

}  // namespace korvanis::orbits
