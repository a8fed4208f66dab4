// The errors of one differential correction and of the least-squares solve
// beneath it, with the stop reasons of that solve.
//
// Every value renders two ways: `to_string`, the fixed one-line text a user
// reads, and `debug`, the one-line structural form (variant name, then the
// fields in declaration order, texts quoted, reals in the debug real form of
// text/format.h) in which nested solver defects reach users inside other
// texts. Variant order is declaration order and is visible: status codes and
// debug forms depend on it.
//
// These types live here, below the determination drivers, because the solver,
// the output-epoch resolution and the trial orbits already return them.
#pragma once

#include "text/special_members.h"
#include <array>
#include <concepts>
#include <type_traits>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "coords/element_sets.h"
#include "coords/origin.h"
#include "coords/transform_error.h"

namespace korvanis::fit {

// An owned value on the heap with value semantics: copies are deep. Lets the
// error types nest themselves.
template <class T>
class Box {
 public:
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT: boxes convert from their content
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;

  const T& operator*() const { return *p_; }
  T& operator*() { return *p_; }
  const T* operator->() const { return p_.get(); }
  T* operator->() { return p_.get(); }

 private:
  std::unique_ptr<T> p_;
};

// How a damped least-squares solve ended without meeting its success test.
struct StopReason {
  struct GradientTolerance {};
  struct StepTolerance {};
  struct CostTolerance {};
  struct MaxIterations {};
  struct DampingExhausted {
    double mu = 0.0;  // the damping when it was given up
  };
  struct InnerTrialsExhausted {
    std::uint64_t trials = 0;
  };
  struct StalledDelivered {};
  struct SchurStepTolerance {};
  struct Unrecognized {};
  using Kind = std::variant<GradientTolerance, StepTolerance, CostTolerance, MaxIterations, DampingExhausted,
                            InnerTrialsExhausted, StalledDelivered, SchurStepTolerance, Unrecognized>;

  template <class V>
    requires(!std::same_as<std::remove_cvref_t<V>, StopReason> && std::is_constructible_v<Kind, V &&>)
  StopReason(V&& v) : kind(std::forward<V>(v)) {}  // NOLINT: errors convert from their variants
  Kind kind;

  std::string to_string() const;
  std::string debug() const;
};

// A solver setting that fails its check.
struct SolverConfigError {
  struct MaxIterationsZero {};
  struct MaxInnerTrialsZero {};
  struct TauNotPositive {
    double value = 0.0;
  };
  struct MuMaxNotPositive {
    double value = 0.0;
  };
  struct TauExceedsMuMax {
    double tau = 0.0;
    double mu_max = 0.0;
  };
  struct MinRelativeDecreaseNegative {
    double value = 0.0;
  };
  struct GtolNegative {
    double value = 0.0;
  };
  struct QtolNegative {
    double value = 0.0;
  };
  struct XtolNegative {
    double value = 0.0;
  };
  struct FtolNegative {
    double value = 0.0;
  };
  struct MaxConsecutiveInvalidZero {};
  struct AvmaxNotPositive {
    double value = 0.0;
  };
  using Kind = std::variant<MaxIterationsZero, MaxInnerTrialsZero, TauNotPositive, MuMaxNotPositive, TauExceedsMuMax,
                            MinRelativeDecreaseNegative, GtolNegative, QtolNegative, XtolNegative, FtolNegative,
                            MaxConsecutiveInvalidZero, AvmaxNotPositive>;

  template <class V>
    requires(!std::same_as<std::remove_cvref_t<V>, SolverConfigError> && std::is_constructible_v<Kind, V &&>)
  SolverConfigError(V&& v) : kind(std::forward<V>(v)) {}  // NOLINT: errors convert from their variants
  Kind kind;

  std::string debug() const;
};

// A defect of the prior block handed to the solver.
struct PriorError {
  struct NonFiniteMean {
    std::uint64_t index = 0;
  };
  struct NonFiniteCovarianceInv {
    std::uint64_t row = 0;
    std::uint64_t col = 0;
  };
  struct NegativeDiagonal {
    std::uint64_t index = 0;
    double value = 0.0;
  };
  using Kind = std::variant<NonFiniteMean, NonFiniteCovarianceInv, NegativeDiagonal>;

  template <class V>
    requires(!std::same_as<std::remove_cvref_t<V>, PriorError> && std::is_constructible_v<Kind, V &&>)
  PriorError(V&& v) : kind(std::forward<V>(v)) {}  // NOLINT: errors convert from their variants
  Kind kind;

  std::string debug() const;
};

// A defect of the assembled normal equations.
struct NormalSystemError {
  struct NonFiniteCost {};
  struct NonFiniteNormal {
    std::uint64_t row = 0;
    std::uint64_t col = 0;
  };
  struct NonFiniteRhs {
    std::uint64_t index = 0;
  };
  struct NegativeCost {
    double value = 0.0;
  };
  struct NegativeDiagonal {
    std::uint64_t index = 0;
    double value = 0.0;
  };
  using Kind = std::variant<NonFiniteCost, NonFiniteNormal, NonFiniteRhs, NegativeCost, NegativeDiagonal>;

  template <class V>
    requires(!std::same_as<std::remove_cvref_t<V>, NormalSystemError> && std::is_constructible_v<Kind, V &&>)
  NormalSystemError(V&& v) : kind(std::forward<V>(v)) {}  // NOLINT: errors convert from their variants
  Kind kind;

  std::string debug() const;
};

// A defect of one model evaluation (residuals, cost and Jacobian).
struct EvaluationError {
  struct Cost {};
  struct NegativeCost {
    double value = 0.0;
  };
  struct Residual {
    std::uint64_t index = 0;
  };
  struct JacobianEntry {
    std::uint64_t row = 0;
    std::uint64_t col = 0;
  };
  using Kind = std::variant<Cost, NegativeCost, Residual, JacobianEntry>;

  template <class V>
    requires(!std::same_as<std::remove_cvref_t<V>, EvaluationError> && std::is_constructible_v<Kind, V &&>)
  EvaluationError(V&& v) : kind(std::forward<V>(v)) {}  // NOLINT: errors convert from their variants
  Kind kind;

  std::string debug() const;
};

// The photometric models; texts show them by their configuration names
// ("h_only", "hg", "hg12", "hg1g2"), debug forms by these names.
enum class PhotometryModel : std::uint8_t { HOnly = 0, HG = 1, HG12 = 2, HG1G2 = 3 };
std::string photometry_model_name(PhotometryModel model);

struct PhotometryError {
  struct UnknownBand {
    std::vector<std::string> bands;
    std::vector<std::string> obs_ids;
  };
  struct CometMagnitude {
    std::vector<std::string> bands;
    std::vector<std::string> obs_ids;
  };
  struct NoPhotometricObservations {
    std::uint64_t n_obs_considered = 0;
  };
  struct GateFailed {
    PhotometryModel model = PhotometryModel::HG;
    std::string gate;
  };
  struct NonFiniteInput {
    std::string obs_id;
    std::string detail;
  };
  struct SingularNormalMatrix {
    PhotometryModel model = PhotometryModel::HG;
  };
  struct NotConverged {
    PhotometryModel model = PhotometryModel::HG;
    std::uint64_t iterations = 0;
    double last_step = 0.0;
  };
  struct TooFewAfterRejection {
    PhotometryModel model = PhotometryModel::HG;
    std::uint64_t n_left = 0;
    std::uint64_t n_needed = 0;
  };
  struct InvalidConfig {
    std::string detail;
  };
  using Kind = std::variant<UnknownBand, CometMagnitude, NoPhotometricObservations, GateFailed, NonFiniteInput,
                            SingularNormalMatrix, NotConverged, TooFewAfterRejection, InvalidConfig>;

  template <class V>
    requires(!std::same_as<std::remove_cvref_t<V>, PhotometryError> && std::is_constructible_v<Kind, V &&>)
  PhotometryError(V&& v) : kind(std::forward<V>(v)) {}  // NOLINT: errors convert from their variants
  Kind kind;

  std::string to_string() const;
  std::string debug() const;
};

// A reported uncertainty of an input observation that cannot become a weight.
// `component` names the reported field: 0 rmsRA, 1 rmsDec, 2 rmsCorr (the
// correlation of the two), 3 rms_delay and 4 rms_doppler of a radar
// measurement; any other value reads as rmsDec.
struct ReportedSigmaError {
  enum class Kind : std::uint8_t {
    NonFiniteReportedSigma = 0,
    NonPositiveReportedSigma = 1,
    // A correlation on or outside ±1: the 2x2 covariance is singular or indefinite.
    CorrelationOutOfRange = 2,
  };
  Kind kind = Kind::NonFiniteReportedSigma;
  std::uint64_t row = 0;
  std::optional<std::string> obs_id;
  std::uint64_t component = 0;
  double value = 0.0;

  std::string to_string() const;
  std::string debug() const;
};

// Component numbers of `ReportedSigmaError`.
inline constexpr std::uint64_t kReportedRa = 0;
inline constexpr std::uint64_t kReportedDec = 1;
inline constexpr std::uint64_t kReportedCorrelation = 2;
inline constexpr std::uint64_t kReportedRadarDelay = 3;
inline constexpr std::uint64_t kReportedRadarDoppler = 4;

// Checks one reported uncertainty triple of an input row, in the order RA
// sigma, Dec sigma, correlation; each may be absent. A sigma must be finite and
// strictly positive, a correlation finite and strictly inside (−1, 1).
std::optional<ReportedSigmaError> check_reported_uncertainty(std::uint64_t row, const std::optional<std::string>& obs_id,
                                                             std::optional<double> sigma_ra,
                                                             std::optional<double> sigma_dec,
                                                             std::optional<double> correlation);

// The same for one sigma alone (a radar rms), reported as `component`.
std::optional<ReportedSigmaError> check_reported_sigma(std::uint64_t row, const std::optional<std::string>& obs_id,
                                                       std::uint64_t component, double value);

// The last iterate of a fit that stopped moving without meeting a criterion.
struct StalledFit {
  coords::CartesianCoordinates<double> state;
  std::array<double, 36> state_cov{};
  double reduced_chi2 = 0.0;
  double optical_reduced_chi2 = 0.0;
  std::optional<double> radar_reduced_chi2;

  std::string debug() const;
};

class DetermineError;

struct RetryRung {
  std::string name;
  Box<DetermineError> error;
};

class DetermineError {
 public:
  struct NotCartesian {};
  struct NoCovarianceOnOrbit {};
  struct NotSingleOrbit {};
  struct EphemerisGeneration {
    std::string text;
  };
  struct SingularNormalMatrix {};
  // `cause`, when known, is said in place of the generic text.
  struct NoValidObservations {
    std::string cause;
  };
  struct NoObservationsForOrbit {
    std::string orbit_id;
  };
  struct NotConverged {
    std::uint64_t iterations = 0;
    double last_update_norm = 0.0;
    StopReason stop = StopReason::Unrecognized{};
    std::optional<double> gn_step_qnorm;
    std::optional<Box<StalledFit>> stalled;
  };
  struct RetryLadderExhausted {
    std::string ladder;
    std::vector<RetryRung> rungs;
  };
  struct NonFiniteTrialCosts {
    std::uint64_t consecutive = 0;
  };
  struct NonFiniteEvaluation {
    std::string detail;
  };
  struct PerihelionEpochRequiresHeliocentric {
    coords::Origin origin;
  };
  struct PerihelionEpochNonFinite {
    double eccentricity = 0.0;
  };
  struct SolverContractViolation {
    std::string detail;
  };
  struct InvalidSolverConfig {
    std::string detail;
  };
  struct RetiredSolverKnob {
    std::string knob;
    std::string detail;
  };
  struct PriorConstruction {
    std::string detail;
  };
  struct ThrustParamsMissing {};
  struct ThrustPriorMismatch {
    std::uint64_t requested = 0;
    std::uint64_t declared = 0;
  };
  struct ConsiderPriorUnavailable {
    std::string axes;
  };
  struct ManeuverNotBracketed {
    std::uint64_t segment = 0;
    double arc_start_mjd_tdb = 0.0;
    double arc_end_mjd_tdb = 0.0;
  };
  struct NonGravDTMissing {};
  struct DTPriorMissing {};
  struct UnsupportedSolvedWidth {
    std::uint64_t width = 0;
  };
  struct SRPParamsMissing {};
  struct AMRATPriorMissing {};
  struct AMRATNotPhysical {
    double amrat = 0.0;
  };
  struct ArcTruncationDisabled {
    std::uint64_t group_index = 0;
    std::optional<Box<DetermineError>> source;
  };
  struct InvalidObservationUncertainty {
    ReportedSigmaError error;
  };
  struct ObservationConversion {
    std::string text;
  };
  struct ObserverConstruction {
    std::string text;
  };
  struct EarthOrientationCoverageIncomplete {
    std::string loaded;
    std::string required;
  };
  struct PathologicalIOD {
    double a = 0.0;
    double e = 0.0;
    std::string reason;
  };
  struct PropagationOutOfCoverage {
    double epoch_mjd_tdb = 0.0;
    std::string detail;
  };
  struct UnsupportedOutputRepresentation {
    coords::Representation representation = coords::Representation::Spherical;
  };
  struct DegenerateRepresentation {
    coords::Representation target = coords::Representation::Cartesian;
    coords::TransformError source;
  };
  struct PhotometricFit {
    PhotometryError error;
  };

  using Kind =
      std::variant<NotCartesian, NoCovarianceOnOrbit, NotSingleOrbit, EphemerisGeneration, SingularNormalMatrix,
                   NoValidObservations, NoObservationsForOrbit, NotConverged, RetryLadderExhausted, NonFiniteTrialCosts,
                   NonFiniteEvaluation, PerihelionEpochRequiresHeliocentric, PerihelionEpochNonFinite,
                   SolverContractViolation, InvalidSolverConfig, RetiredSolverKnob, PriorConstruction,
                   ThrustParamsMissing, ThrustPriorMismatch, ConsiderPriorUnavailable, ManeuverNotBracketed,
                   NonGravDTMissing, DTPriorMissing, UnsupportedSolvedWidth, SRPParamsMissing, AMRATPriorMissing,
                   AMRATNotPhysical, ArcTruncationDisabled, InvalidObservationUncertainty, ObservationConversion,
                   ObserverConstruction, EarthOrientationCoverageIncomplete, PathologicalIOD,
                   PropagationOutOfCoverage, UnsupportedOutputRepresentation, DegenerateRepresentation,
                   PhotometricFit>;

  template <class V>
    requires(!std::same_as<std::remove_cvref_t<V>, DetermineError> && std::is_constructible_v<Kind, V &&>)
  DetermineError(V&& v) : kind(std::forward<V>(v)) {}  // NOLINT: errors convert from their variants
  Kind kind;

  KORVANIS_OUT_OF_LINE_SPECIAL_MEMBERS(DetermineError);

  std::string to_string() const;
  std::string debug() const;
};

// Reasons with which the determination core refuses an unphysical initial orbit.
inline constexpr std::string_view kPathologicalEccentricityReason =
    "eccentricity > 100 — IOD converged to an unphysical orbit";
inline constexpr std::string_view kPathologicalSemiMajorAxisReason =
    "|a| > 1000 AU — IOD converged to an unphysical orbit";

// The failure of a damped least-squares solve. Users see it only converted to
// a `DetermineError` (`to_determine_error`).
struct SolverError {
  struct InvalidConfig {
    SolverConfigError defect;
  };
  struct InvalidPrior {
    PriorError defect;
  };
  struct InvalidSystem {
    std::uint64_t iteration = 0;
    NormalSystemError defect;
  };
  struct EmptyResiduals {
    std::uint64_t iteration = 0;
  };
  struct DimensionMismatch {
    std::uint64_t iteration = 0;
    std::uint64_t residuals = 0;
    std::uint64_t jacobian = 0;
  };
  struct ZeroDampingDiagonal {
    std::uint64_t iteration = 0;
  };
  struct InitialEvaluationFailed {
    DetermineError source;
  };
  struct ModelRefreshFailed {
    std::uint64_t iteration = 0;
    DetermineError source;
  };
  struct InexactAssemblyPersisted {
    std::uint64_t iteration = 0;
  };
  struct InvalidEvaluation {
    std::uint64_t iteration = 0;
    EvaluationError defect;
  };
  struct SquareRootSystemUnavailable {
    std::uint64_t iteration = 0;
  };
  struct PersistentInvalidTrials {
    std::uint64_t iteration = 0;
    std::uint64_t consecutive = 0;
    std::optional<DetermineError> last_source;
    std::vector<double> best_x;
    double best_cost = 0.0;
  };
  using Kind = std::variant<InvalidConfig, InvalidPrior, InvalidSystem, EmptyResiduals, DimensionMismatch,
                            ZeroDampingDiagonal, InitialEvaluationFailed, ModelRefreshFailed,
                            InexactAssemblyPersisted, InvalidEvaluation, SquareRootSystemUnavailable,
                            PersistentInvalidTrials>;

  template <class V>
    requires(!std::same_as<std::remove_cvref_t<V>, SolverError> && std::is_constructible_v<Kind, V &&>)
  SolverError(V&& v) : kind(std::forward<V>(v)) {}  // NOLINT: errors convert from their variants
  Kind kind;

  KORVANIS_OUT_OF_LINE_SPECIAL_MEMBERS(SolverError);

  std::string debug() const;
};

// The determination error a user reads for a failed solve.
DetermineError to_determine_error(SolverError error);

// A failed ephemeris generation or propagation, by its text: an epoch outside
// the loaded coverage becomes `PropagationOutOfCoverage` with the epoch read
// after the last "MJD TDB ", anything else `EphemerisGeneration`.
DetermineError classify_coverage_failure(std::string message);

// Debug forms of the neighbour values that occur nested in these errors.
std::string debug_transform_error(const coords::TransformError& error);
std::string debug_cartesian(const coords::CartesianCoordinates<double>& state);

}  // namespace korvanis::fit
