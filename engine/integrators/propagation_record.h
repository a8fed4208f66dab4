// The records in which a propagation reports everything besides its per-epoch
// states: detected events, possible impacts, diagnostic threshold crossings
// and changes of the covariance regime. Each record names its orbit and keeps
// its own epoch, so the records of a whole batch share one list.
//
// The type lives here, below the event and propagation code that fills it,
// because the integrators write into it after a run (the Jacobi-constant
// deviation of the capture records, jacobi.h). The one kind that holds a record
// of a higher module, the possible impact, keeps it through OwnedRecord, which
// copies and frees it through functions captured where the type is complete;
// propagation/records.h holds the routines on records (epochs, event texts,
// the time mirror).
//
// Units: distances AU unless the name says km, velocities AU/day; every
// producer stores its epochs in TDB.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "coords/origin.h"
#include "time/epoch.h"

namespace korvanis::events {
struct PossibleImpact;
}  // namespace korvanis::events

namespace korvanis::integrators {

// An owning pointer to a T that may be incomplete where the pointer is used:
// copy, release and comparison go through functions fixed by the constructor,
// which needs the complete type. Copying copies the T.
template <class T>
class OwnedRecord {
 public:
  OwnedRecord() = default;
  template <class U>
    requires std::same_as<U, T>
  explicit OwnedRecord(U value)
      : p_(new U(std::move(value))),
        clone_([](const T* p) -> T* { return new U(*p); }),
        release_([](T* p) { delete p; }),
        equal_([](const T* a, const T* b) { return *a == *b; }) {}
  OwnedRecord(const OwnedRecord& o)
      : p_(o.p_ ? o.clone_(o.p_) : nullptr), clone_(o.clone_), release_(o.release_), equal_(o.equal_) {}
  OwnedRecord(OwnedRecord&& o) noexcept
      : p_(std::exchange(o.p_, nullptr)), clone_(o.clone_), release_(o.release_), equal_(o.equal_) {}
  OwnedRecord& operator=(OwnedRecord o) noexcept {
    std::swap(p_, o.p_);
    std::swap(clone_, o.clone_);
    std::swap(release_, o.release_);
    std::swap(equal_, o.equal_);
    return *this;
  }
  ~OwnedRecord() {
    if (p_) release_(p_);
  }

  T* get() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  T* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  friend bool operator==(const OwnedRecord& a, const OwnedRecord& b) {
    if (!a.p_ || !b.p_) return a.p_ == b.p_;
    return a.equal_(a.p_, b.p_);
  }

 private:
  T* p_ = nullptr;
  T* (*clone_)(const T*) = nullptr;
  void (*release_)(T*) = nullptr;
  bool (*equal_)(const T*, const T*) = nullptr;
};

// A body-fixed surface fix of an event (filled by the event enrichment).
struct SurfacePoint {
  std::string ellipsoid;
  double latitude_deg = 0.0;
  double longitude_deg = 0.0;
  double altitude_km = 0.0;
  double latitude_rate_deg_s = 0.0;
  double longitude_rate_deg_s = 0.0;
  double vertical_speed_km_s = 0.0;
  bool operator==(const SurfacePoint&) const = default;
};

struct ImpactPoint {
  double latitude_deg = 0.0;
  double longitude_deg = 0.0;
  double altitude_km = 0.0;
  bool operator==(const ImpactPoint&) const = default;
};

// Where a path that hits crossed the body's surface on its way in: the epoch,
// the relative speed there, and the periapsis of the relative two-body conic
// through that point (below the surface).
struct SurfaceCrossing {
  time::Epoch epoch;
  double relative_speed = 0.0;  // AU/day
  double periapsis_au = 0.0;
  bool operator==(const SurfaceCrossing&) const = default;
};

// The closest approach of one encounter. `surface_entry` is the engine's own
// (what the Monte Carlo estimate reports for an encounter that hits); no
// writer carries it.
struct PeriapsisRecord {
  std::optional<double> body_radius_km;
  // Filled by the event enrichment; absent from the builders.
  std::optional<std::array<double, 3>> body_fixed_position_km;
  std::optional<std::array<double, 3>> body_fixed_velocity_km_s;
  std::optional<SurfacePoint> surface_point;
  std::string orbit_id;
  std::string body_name;
  std::optional<std::string> object_id;
  time::Epoch epoch;
  coords::Origin body = coords::Origin::Sun;
  double distance_au = 0.0;
  double distance_km = 0.0;
  double relative_speed = 0.0;
  std::array<double, 3> relative_position{};
  std::array<double, 3> relative_velocity{};
  std::optional<SurfaceCrossing> surface_entry;
  bool operator==(const PeriapsisRecord&) const = default;
};

struct CloseApproachFields {
  std::string orbit_id;
  std::string body_name;
  std::optional<std::string> object_id;
  time::Epoch epoch;
  coords::Origin body = coords::Origin::Sun;
  double distance_au = 0.0;
  double distance_km = 0.0;
  bool operator==(const CloseApproachFields&) const = default;
};
struct CloseApproachStartRecord : CloseApproachFields {};
struct CloseApproachEndRecord : CloseApproachFields {};

struct AtmosphericEntryRecord {
  std::optional<std::array<double, 3>> body_fixed_position_km;
  std::optional<std::array<double, 3>> body_fixed_velocity_km_s;
  std::string orbit_id;
  std::string body_name;
  std::optional<std::string> object_id;
  time::Epoch epoch;
  coords::Origin body = coords::Origin::Sun;
  double distance_au = 0.0;  // from the body's centre
  std::array<double, 3> relative_position{};
  std::array<double, 3> relative_velocity{};
  std::optional<ImpactPoint> impact_point;
  bool operator==(const AtmosphericEntryRecord&) const = default;
};

struct AtmosphericExitRecord {
  std::string orbit_id;
  std::string body_name;
  std::optional<std::string> object_id;
  time::Epoch epoch;
  coords::Origin body = coords::Origin::Sun;
  double distance_au = 0.0;
  bool operator==(const AtmosphericExitRecord&) const = default;
};

struct ImpactRecord {
  std::string orbit_id;
  std::string body_name;
  std::optional<std::string> object_id;
  time::Epoch epoch;
  coords::Origin body = coords::Origin::Sun;
  std::array<double, 3> relative_position{};
  std::array<double, 3> relative_velocity{};
  std::optional<ImpactPoint> impact_point;
  bool operator==(const ImpactRecord&) const = default;
};

// Its epoch, body and texts are those of the possible impact it owns.
struct PossibleImpactRecord {
  OwnedRecord<events::PossibleImpact> impact;
  bool operator==(const PossibleImpactRecord&) const = default;
};

// A diagnostic exceeded its configured threshold at a sampled step.
struct ThresholdFields {
  std::string orbit_id;
  std::optional<std::string> object_id;
  time::Epoch epoch;
  double value = 0.0;
  double threshold = 0.0;
  bool operator==(const ThresholdFields&) const = default;
};
struct SensitivityThresholdRecord : ThresholdFields {};  // value: Frobenius norm of the STM
struct LyapunovThresholdRecord : ThresholdFields {};     // value: finite-time Lyapunov exponent
struct NonlinearityThresholdRecord : ThresholdFields {};

struct KeyholeRecord {
  std::string orbit_id;
  std::string body_name;
  std::optional<std::string> object_id;
  time::Epoch epoch;
  coords::Origin body = coords::Origin::Sun;
  double indicator = 0.0;  // above 1
  double distance_km = 0.0;
  bool operator==(const KeyholeRecord&) const = default;
};

struct BifurcationRecord {
  std::string orbit_id;
  std::string body_name;
  std::string kind;  // "fold" or "cusp"
  std::optional<std::string> object_id;
  time::Epoch epoch;
  coords::Origin body = coords::Origin::Sun;
  double value_1 = 0.0;  // the detection's two numbers, carried unread
  double value_2 = 0.0;
  bool operator==(const BifurcationRecord&) const = default;
};

// Resolved-kind codes: 0 first order, 1 second order, 2 third order, 3 mixture.
struct CovarianceRegimeChangeRecord {
  std::uint8_t previous_kind = 0;
  std::uint8_t resolved_kind = 0;
  std::string orbit_id;
  std::optional<std::string> object_id;
  time::Epoch epoch;
  double kappa = 0.0;
  double threshold_below = 0.0;
  double threshold_above = 0.0;  // +inf for the last
  bool operator==(const CovarianceRegimeChangeRecord&) const = default;
};

// The object entered (start) or left (end) a body's capture region at `epoch`.
struct CaptureFields {
  time::Epoch epoch;
  coords::Origin body = coords::Origin::Sun;
  std::optional<double> jacobi_constant_sigma;  // none until a covariance is mapped
  std::optional<double> jacobi_constant;
  std::optional<double> jacobi_constant_l1;
  std::optional<double> jacobi_constant_l2;
  std::string orbit_id;
  std::string body_name;
  std::optional<std::string> object_id;
  double distance_au = 0.0;
  double distance_km = 0.0;
  double two_body_energy = 0.0;
  double relative_speed = 0.0;
  bool operator==(const CaptureFields&) const = default;
};
struct CaptureStartRecord : CaptureFields {};
struct CaptureEndRecord : CaptureFields {
  std::uint32_t n_periapses = 0;
  bool operator==(const CaptureEndRecord&) const = default;
};

struct ShadowFields {
  std::string orbit_id;
  std::string body_name;
  std::optional<std::string> object_id;
  time::Epoch epoch;
  coords::Origin body = coords::Origin::Sun;
  double shadow_fraction = 0.0;
  double illumination = 1.0;  // 1 - shadow_fraction
  std::uint8_t shadow_kind = 0;
  bool operator==(const ShadowFields&) const = default;
};
struct ShadowEntryRecord : ShadowFields {};
struct ShadowExitRecord : ShadowFields {};

struct LagrangeFields {
  std::uint64_t detector_word_1 = 0;  // set by the zone detector, carried unread
  std::uint64_t detector_word_2 = 0;
  std::string orbit_id;
  std::string body_name;
  std::optional<std::string> object_id;
  time::Epoch epoch;
  coords::Origin body = coords::Origin::Sun;
  double detector_value = 0.0;
  double distance_au = 0.0;
  std::uint8_t lagrange_point = 0;  // 0..4 for L1..L5
  bool operator==(const LagrangeFields&) const = default;
};
struct LagrangeEntryRecord : LagrangeFields {};
struct LagrangeExitRecord : LagrangeFields {};

// The initial state overlaps a perturber.
struct EphemerisOverlapRecord {
  std::string orbit_id;
  std::string body_name;
  std::optional<std::string> object_id;
  time::Epoch epoch;
  coords::Origin body = coords::Origin::Sun;
  double distance_au = 0.0;
  double relative_speed = 0.0;
  bool operator==(const EphemerisOverlapRecord&) const = default;
};

// A periapsis about the integration centre; it has no body.
struct CentralPeriapseRecord {
  std::string orbit_id;
  std::optional<std::string> object_id;
  time::Epoch epoch;
  std::uint64_t detector_word = 0;
  double distance_au = 0.0;
  double distance_km = 0.0;
  bool operator==(const CentralPeriapseRecord&) const = default;
};

// The kinds in declaration order; record_tag (propagation/records.h) gives the
// tag of each (0, then 2 to 22 without 4).
using PropagationRecord =
    std::variant<PeriapsisRecord, CloseApproachStartRecord, CloseApproachEndRecord, AtmosphericEntryRecord,
                 AtmosphericExitRecord, ImpactRecord, PossibleImpactRecord, SensitivityThresholdRecord,
                 LyapunovThresholdRecord, NonlinearityThresholdRecord, KeyholeRecord, BifurcationRecord,
                 CovarianceRegimeChangeRecord, CaptureStartRecord, CaptureEndRecord, ShadowEntryRecord,
                 ShadowExitRecord, LagrangeEntryRecord, LagrangeExitRecord, EphemerisOverlapRecord,
                 CentralPeriapseRecord>;

// The shared fields of a capture record, none for the other kinds.
inline CaptureFields* capture_fields(PropagationRecord& record) noexcept {
  if (auto* s = std::get_if<CaptureStartRecord>(&record)) return s;
  if (auto* e = std::get_if<CaptureEndRecord>(&record)) return e;
  return nullptr;
}

}  // namespace korvanis::integrators
