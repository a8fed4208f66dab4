// The orbit table: one row per orbit, held as parallel columns.
//
// Everything that handles several orbits at once passes an `Orbits`. It is built
// whole, then updated row by row, and released whole; rows are never added or
// removed, so every column always has one entry per orbit.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <expected>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "coords/coordinate.h"
#include "coords/element_sets.h"
#include "orbits/params.h"

namespace korvanis::orbits {

struct OrbitsError {
  struct MixedRepresentation {
    coords::Representation expected;
    coords::Representation got;
    bool operator==(const MixedRepresentation&) const = default;
  };
  struct LengthMismatch {
    std::size_t ids = 0;
    std::size_t coords = 0;
    bool operator==(const LengthMismatch&) const = default;
  };
  // For operations that need at least one orbit; the constructors never raise it.
  struct Empty {
    bool operator==(const Empty&) const = default;
  };
  using Kind = std::variant<MixedRepresentation, LengthMismatch, Empty>;

  OrbitsError(Kind kind) : kind(kind) {}  // NOLINT: errors convert from their variants

  Kind kind;

  bool operator==(const OrbitsError&) const = default;
  std::string to_string() const;
  // The structural form the orbit-file messages embed: "Empty",
  // "LengthMismatch { ids: 3, coords: 2 }", "MixedRepresentation { expected:
  // Cartesian, got: Keplerian }".
  std::string debug() const;
};

// n independent copies of an optional text.
std::vector<std::optional<std::string>> repeat_optional_text(const std::optional<std::string>& value,
                                                             std::size_t n);

// Storage of a parameter column whose slots are plain data: fresh memory from
// calloc, in which a slot of all-zero bytes already reads as absent (the empty
// std::optional of libstdc++; a test checks it). Building the slots then writes
// nothing, so a large table pays neither the writes nor the first touch of the
// pages for the columns that most of its rows leave empty (calloc takes large
// blocks from the kernel already zeroed).
template <class T>
struct ZeroedSlots {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  using value_type = T;
  ZeroedSlots() = default;
  template <class U>
  ZeroedSlots(const ZeroedSlots<U>&) {}  // NOLINT: allocators convert implicitly
  T* allocate(std::size_t n) {
    if (n > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
    void* p = std::calloc(n, sizeof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) { std::free(p); }
  // A slot built without a value is the zero bytes it already holds.
  void construct(T*) {}
  template <class... A>
  void construct(T* p, A&&... args) {
    ::new (static_cast<void*>(p)) T(std::forward<A>(args)...);
  }
  template <class U>
  bool operator==(const ZeroedSlots<U>&) const { return true; }
};

class Orbits {
 public:
  // Checks, in order: ids against coordinates, object ids against ids, then one
  // representation throughout (frames, origins and epochs may differ). Every
  // parameter column starts absent. The lists are consumed either way.
  static std::expected<Orbits, OrbitsError> try_new(std::vector<std::string> ids,
                                                    std::vector<std::optional<std::string>> object_ids,
                                                    std::vector<coords::Coordinate> coordinates);
  // As `try_new` with every object id absent.
  static std::expected<Orbits, OrbitsError> new_(std::vector<std::string> ids,
                                                 std::vector<coords::Coordinate> coordinates);

  Orbits(Orbits&&) noexcept = default;
  Orbits& operator=(Orbits&&) noexcept = default;

  std::size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }

  // Columns. Rows of the mutable ones are written in place by their users; thrust
  // and the wide cross-covariances change only through the setters.
  std::span<const std::string> ids() const { return ids_; }
  std::span<const std::optional<std::string>> object_ids() const { return object_ids_; }
  std::span<const coords::Coordinate> coordinates() const { return coordinates_; }
  std::span<coords::Coordinate> coordinates() { return coordinates_; }
  std::span<const std::optional<NonGravParams>> non_grav() const { return non_grav_; }
  std::span<std::optional<NonGravParams>> non_grav() { return non_grav_; }
  std::span<const std::optional<PhotometricParams>> photometry() const { return photometry_; }
  std::span<std::optional<PhotometricParams>> photometry() { return photometry_; }
  std::span<const std::optional<ThrustParams>> thrust() const { return thrust_; }
  std::span<const std::optional<SRPForceParams>> srp() const { return srp_; }
  std::span<std::optional<SRPForceParams>> srp() { return srp_; }
  // Row i of the boxed column, or null when absent. Row i >= size() is an internal fault.
  const WideCrossCovariance* wide_cross_covariance(std::size_t i) const;

  // Replace row i; the old value is released. Row i >= size() is an internal fault.
  void set_thrust_params(std::size_t i, std::optional<ThrustParams> value);
  void set_wide_cross_covariance(std::size_t i, std::optional<WideCrossCovariance> value);

 private:
  Orbits() = default;

  std::vector<std::string> ids_;
  std::vector<std::optional<std::string>> object_ids_;
  std::vector<coords::Coordinate> coordinates_;
  std::vector<std::optional<NonGravParams>, ZeroedSlots<std::optional<NonGravParams>>> non_grav_;
  std::vector<std::optional<PhotometricParams>, ZeroedSlots<std::optional<PhotometricParams>>> photometry_;
  std::vector<std::optional<ThrustParams>> thrust_;
  std::vector<std::optional<SRPForceParams>, ZeroedSlots<std::optional<SRPForceParams>>> srp_;
  // Boxed: most rows have none, and a present one is large.
  std::vector<std::unique_ptr<WideCrossCovariance>> wide_cross_covariance_;
};

}  // namespace korvanis::orbits
