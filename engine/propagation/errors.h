// The failures and warnings of a propagation, with their display texts.
//
// `PropagationError` is the error value of every propagation call and of each
// orbit's run; the texts are what callers of the C interface read as the last
// error, so each variant keeps the fields its text shows, in that order. A
// propagation result carries `PropagationWarning`s for what a run could not do
// completely without failing; their text form is the debug record form
// (`Name { field: value }`). `SensitivityError` is the failure of reading a
// covariance back from a finished result.
#pragma once

#include "text/special_members.h"
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "coords/frame.h"
#include "coords/origin.h"
#include "coords/transform_error.h"
#include "forces/system.h"
#include "integrators/driver_error.h"
#include "kernels/spk.h"
#include "orbits/orbits.h"

namespace korvanis::propagation {

namespace detail {
template <class T, class V>
struct is_alternative : std::false_type {};
template <class T, class... A>
struct is_alternative<T, std::variant<A...>> : std::bool_constant<(std::is_same_v<T, A> || ...)> {};
template <class T, class V>
inline constexpr bool is_alternative_v = is_alternative<T, V>::value;
}  // namespace detail

// Which key of a pre-built system disagrees with the request.
struct FrameKeyMismatch {
  coords::Frame built = coords::Frame::ICRF;
  coords::Frame requested = coords::Frame::ICRF;
};
struct ForceModelKeyMismatch {
  forces::ForceModelTier built = forces::ForceModelTier::Standard;
  forces::ForceModelTier requested = forces::ForceModelTier::Standard;
};
struct DivisorKeyMismatch {
  double built = 0.0;
  double requested = 0.0;
};
using BuiltSystemKeyMismatch = std::variant<FrameKeyMismatch, ForceModelKeyMismatch, DivisorKeyMismatch>;
std::string to_string(const BuiltSystemKeyMismatch& mismatch);

// A diagnostic the selected uncertainty method cannot produce; both texts are
// fixed names ("sensitivity", "Jet2 or higher", ...).
struct DiagnosticRequirement {
  std::string_view flag;
  std::string_view requirement;
};
std::string to_string(const DiagnosticRequirement& requirement);

struct PropagationError {
  struct Integration {
    std::string orbit_id;
    integrators::DriverError error;
  };
  struct KeplerDtBackprop {
    std::string orbit_id;
    double dt_days = 0.0;
    std::uint32_t iterations = 0;
    double residual = 0.0;
  };
  struct Transform {
    std::string orbit_id;
    coords::TransformError error;
  };
  struct NoGm {
    coords::Origin origin = coords::Origin::SolarSystemBarycenter;
  };
  struct Orbits {
    orbits::OrbitsError error;
  };
  struct EmptyTimes {};
  struct NotImplemented {
    std::string message;
  };
  struct NonGravDtConfig {
    std::string orbit_id;
    std::string message;
  };
  struct ExtendedCovarianceWithoutStateCovariance {
    std::string orbit_id;
  };
  struct CrossCovarianceWithoutNonGravCovariance {
    std::string orbit_id;
  };
  struct JointCovarianceNotPsd {
    std::string orbit_id;
    std::string detail;
  };
  struct WideCarrierDuplicateTerm {
    std::string orbit_id;
    std::string detail;
  };
  struct WideCarrierUnsolvedParameter {
    std::string orbit_id;
    std::string term;
    std::string parameter;
  };
  struct WideCarrierNeedsCartesian {
    std::string orbit_id;
    std::string representation;
  };
  struct ExtendedCovarianceDisagrees {
    std::string orbit_id;
    std::string detail;
  };
  struct OutputAssembly {
    std::string orbit_id;  // empty: the whole batch
    std::string message;
  };
  struct DuplicateOrbitId {
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    std::string orbit_id;
  };
  struct SigmaPointConstruction {
    std::string orbit_id;
    std::string message;
  };
  struct SampleOutOfDomain {
    std::string orbit_id;
    std::string detail;
  };
  struct Spk {
    kernels::SpkError error;
  };
  struct SystemBuild {
    std::string message;
  };
  struct ThreadPool {
    std::string message;
  };
  struct DiagnosticRequires {
    DiagnosticRequirement requirement;
  };
  struct NonGravIndicesAndDirection {};
  struct FrameMismatch {
    coords::Frame built = coords::Frame::ICRF;
    coords::Frame requested = coords::Frame::ICRF;
  };
  struct KeyMismatch {
    BuiltSystemKeyMismatch mismatch;
  };
  struct StaleEphemerisData {
    std::uint64_t built_generation = 0;
    std::uint64_t current_generation = 0;
  };
  struct UnsupportedSampleRetention {
    std::string message;
  };
  // The initial state lies below the surface of a body of the force model.
  struct StartsInsideBody {
    std::string orbit_id;
    std::string body;
    double epoch_mjd_tdb = 0.0;
    double distance_km = 0.0;  // from the body's centre
    double radius_km = 0.0;    // its radius (the polar one of an ellipsoid)
  };

  // The variant's index is its code.
  using Value = std::variant<Integration, KeplerDtBackprop, Transform, NoGm, Orbits, EmptyTimes, NotImplemented,
                             NonGravDtConfig, ExtendedCovarianceWithoutStateCovariance,
                             CrossCovarianceWithoutNonGravCovariance, JointCovarianceNotPsd, WideCarrierDuplicateTerm,
                             WideCarrierUnsolvedParameter, WideCarrierNeedsCartesian, ExtendedCovarianceDisagrees,
                             OutputAssembly, DuplicateOrbitId, SigmaPointConstruction, SampleOutOfDomain, Spk,
                             SystemBuild, ThreadPool, DiagnosticRequires, NonGravIndicesAndDirection, FrameMismatch,
                             KeyMismatch, StaleEphemerisData, UnsupportedSampleRetention, StartsInsideBody>;
  Value value;

  KORVANIS_OUT_OF_LINE_SPECIAL_MEMBERS(PropagationError);

  // From one of the alternatives only: an unconstrained converting
  // constructor makes std::expected's constraints on this type recursive.
  template <class T>
    requires detail::is_alternative_v<T, Value>
  PropagationError(T v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)

  std::size_t code() const noexcept { return value.index(); }
  std::string to_string() const;
};

// The event a stop condition waits for; the codes are those of the request.
enum class StopEvent : std::uint8_t {
  Impact = 0,
  AtmosphericEntry = 1,
  Periapsis = 2,
  CloseApproachStart = 3,
  CloseApproachEnd = 4,
};
std::string_view stop_event_name(StopEvent event);

struct PropagationWarning {
  struct BPCFallbackToIAU {
    std::int32_t body = 0;
    std::int32_t frame = 0;
    double first_epoch_mjd_tdb = 0.0;
    double last_epoch_mjd_tdb = 0.0;
    std::uint64_t sample_count = 0;
  };
  struct EnrichmentBPCOutOfRange {
    std::string orbit_id;
    coords::Origin body = coords::Origin::SolarSystemBarycenter;
    double event_epoch_mjd_tdb = 0.0;
  };
  struct EnrichmentBodyNotInCatalog {
    coords::Origin body = coords::Origin::SolarSystemBarycenter;
    std::uint64_t n_events = 0;
  };
  struct EnrichmentDistanceThresholdSkip {
    coords::Origin body = coords::Origin::SolarSystemBarycenter;
    std::uint64_t n_events = 0;
    double threshold_radii = 0.0;
  };
  struct EnrichmentPossibleImpactUnmatched {
    std::string orbit_id;
    coords::Origin body = coords::Origin::SolarSystemBarycenter;
    double epoch_mjd_tdb = 0.0;
  };
  struct ResolvedKindLengthMismatch {
    std::string orbit_id;
    std::uint64_t expected_chain_len = 0;
    std::uint64_t got_kinds_len = 0;
  };
  // A backward-leg event met the stop condition after a forward-leg stop
  // was applied. `applied_trigger_epoch_mjd_tdb` is NaN when none was.
  struct BackwardTriggerNotApplied {
    std::string orbit_id;
    StopEvent event = StopEvent::Impact;
    double epoch_mjd_tdb = 0.0;
    double applied_trigger_epoch_mjd_tdb = 0.0;
  };
  struct SigmaPointCloudIncomplete {
    std::string orbit_id;
    double epoch_mjd_tdb = 0.0;
    std::uint64_t nodes_delivered = 0;
    std::uint64_t nodes_expected = 0;
  };
  struct AutoSecondOrderUnavailableForSolvedShape {
    std::string orbit_id;
    bool has_amrat = false;
    bool has_dt = false;
    std::uint64_t n_thrust_corr = 0;
  };
  // A Monte Carlo orbit whose covariance admits no sampling factor at all; its
  // result holds the nominal orbit only.
  struct MonteCarloCovarianceNotSampled {
    std::string orbit_id;
    std::string detail;
  };
  // The detectors of `body` gave up `searches` searches inside steps because
  // the body's state could not be had there: its events of those steps (an
  // approach, an impact) may be missing.
  struct EventBodyUnassessed {
    std::string orbit_id;
    coords::Origin body = coords::Origin::SolarSystemBarycenter;
    std::uint64_t searches = 0;
  };
  // Monte Carlo samples whose run failed: drawn, but in no estimate.
  struct MonteCarloSamplesFailed {
    std::string orbit_id;
    std::uint64_t failed = 0;
    std::uint64_t drawn = 0;
  };
  // Steps the minimum step made the integrator keep although their error
  // estimate asked for a smaller one: the orbit is not held to its tolerance.
  struct StepsAboveTolerance {
    std::string orbit_id;
    std::uint64_t steps = 0;
    double dt_min_days = 0.0;
    double epsilon = 0.0;
  };

  using Value = std::variant<BPCFallbackToIAU, EnrichmentBPCOutOfRange, EnrichmentBodyNotInCatalog,
                             EnrichmentDistanceThresholdSkip, EnrichmentPossibleImpactUnmatched,
                             ResolvedKindLengthMismatch, BackwardTriggerNotApplied, SigmaPointCloudIncomplete,
                             AutoSecondOrderUnavailableForSolvedShape, MonteCarloCovarianceNotSampled,
                             EventBodyUnassessed, MonteCarloSamplesFailed, StepsAboveTolerance>;
  Value value;

  // From one of the alternatives only: an unconstrained converting
  // constructor makes std::expected's constraints on this type recursive.
  template <class T>
    requires detail::is_alternative_v<T, Value>
  PropagationWarning(T v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)

  std::size_t code() const noexcept { return value.index(); }
  std::string to_string() const;
};

enum class CovarianceOrder : std::uint8_t { Linear = 0, SecondOrder = 1, ThirdOrder = 2 };
std::string_view covariance_order_name(CovarianceOrder order);

struct SensitivityError {
  struct NoInitialCovariance {};
  struct NoStm {};
  struct OrderUnavailable {
    CovarianceOrder order = CovarianceOrder::Linear;
    std::string_view reason;
  };
  struct WidthUnavailable {
    std::uint64_t width = 0;
    std::uint64_t max_width = 0;
    std::string_view reason;
  };
  struct MixtureWithoutComponents {};
  struct MonteCarloElsewhere {};
  struct SigmaPointElsewhere {};
  struct BasisMismatch {
    coords::Frame component_frame = coords::Frame::ICRF;
    coords::Origin component_origin = coords::Origin::SolarSystemBarycenter;
    coords::Frame chain_frame = coords::Frame::ICRF;
    coords::Origin chain_origin = coords::Origin::SolarSystemBarycenter;
  };

  using Value = std::variant<NoInitialCovariance, NoStm, OrderUnavailable, WidthUnavailable, MixtureWithoutComponents,
                             MonteCarloElsewhere, SigmaPointElsewhere, BasisMismatch>;
  Value value;

  // From one of the alternatives only: an unconstrained converting
  // constructor makes std::expected's constraints on this type recursive.
  template <class T>
    requires detail::is_alternative_v<T, Value>
  SensitivityError(T v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)

  std::size_t code() const noexcept { return value.index(); }
  std::string to_string() const;
};

}  // namespace korvanis::propagation
