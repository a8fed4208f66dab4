// From predicted observables to what the least-squares solve factorises: the
// residual record of each optical observation, the weighted normal equations,
// and the whitened residuals and Jacobian rows (two per optical observation,
// one per radar measurement).
//
// Conventions. Angles in radians, radar values in the units of the radar
// inputs (seconds, hertz). Reported residuals are observed − predicted, the RA
// difference wrapped into (−π, π] and multiplied by cos δ_obs; whitened
// residuals are predicted − observed, scaled by the square-root information
// (optical) or by 1/σ (radar), so that both families share one sign. RA rows
// carry cos δ_pred. A prediction's rows span the 17 propagation columns
// (0..5 the orbit state); a solve of width N reads N of them through its
// `SolveColumnMap`, and up to 11 further "considered" columns whose prior
// uncertainty enters the covariance without being solved.
//
// Everything is generic over the solved width N (6, 7, 9 to 17) and is
// instantiated once per width in observable_rows.cpp. Per observation nothing
// is allocated beyond the appended list elements.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fit/covariance.h"
#include "fit/errors.h"
#include "fit/influence.h"
#include "fit/param_layout.h"
#include "fit/rejection.h"
#include "observations/records.h"
#include "time/epoch.h"

namespace korvanis::fit {

inline constexpr std::size_t kPropagationColumns = 17;
// Considered partials of one observation: 11 for RA, then 11 for Dec.
inline constexpr std::size_t kConsideredPartials = 2 * kMaxParameterColumns;
using ConsideredPartials = std::array<double, kConsideredPartials>;

// One predicted observable pair with its partials: (RA, Dec) of an optical
// observation, or (delay, Doppler) of a radar one.
struct ObservablePrediction {
  std::uint64_t rate_flag = 0;  // 1 when the two apparent rates are present
  double ra_rate = 0.0;         // rad/day; only the direction of motion is used
  double dec_rate = 0.0;        // rad/day
  std::array<double, 2> value{};
  std::array<double, kPropagationColumns> row0{};  // ∂value[0]/∂(propagation column)
  std::array<double, kPropagationColumns> row1{};  // ∂value[1]/∂(propagation column)
  std::uint64_t active_width = 0;  // leading propagation columns actually differentiated

  bool operator==(const ObservablePrediction&) const = default;
};

// Where the solved and considered columns of a solve sit among the
// propagation columns.
struct SolveColumnMap {
  // For solved column 6 + k: its propagation column, and whether it is not
  // estimated (then it reads as 0 in every row).
  std::array<std::uint64_t, kMaxParameterColumns> columns{};
  std::array<bool, kMaxParameterColumns> not_estimated{};
  std::array<std::uint64_t, kMaxParameterColumns> considered{};
  std::uint64_t n_considered = 0;

  // The map of a solve's layout: its wide columns, its unidentifiable flags and
  // its considered parameters.
  static SolveColumnMap from_layout(const ParamLayout& layout);
  bool operator==(const SolveColumnMap&) const = default;
};

// 1 + the largest propagation column the map names for a solve of width N (its
// N − 6 parameter columns, estimated or not, and its considered columns); 0
// when it names none. A considered count above 11 or a column above 16 is an
// internal fault.
template <std::size_t N>
std::uint64_t columns_needed(const SolveColumnMap& map);

// The upper-triangular U with UᵀU = W, stored column by column:
// u00 = √w00, u01 = w10/u00, u11 = √(w11 − u01²); W is read as symmetric.
struct SquareRootInformation {
  double u00 = 0.0;
  double lower_left = 0.0;  // always 0, never read
  double u01 = 0.0;
  double u11 = 0.0;
  bool operator==(const SquareRootInformation&) const = default;
};

// U of one weight matrix, or why it has none: an entry that is not finite, or
// a matrix that is not positive definite (w00 or w11 − u01² not a finite
// positive value). The text shows the matrix as [[w00, w01], [w10, w11]].
std::expected<SquareRootInformation, std::string> square_root_information(const Weight2& w);

// The weight matrices of a fit's optical observations sorted into those that
// give a factor and those that cannot be weighted. A weight built from outside
// input (a huge finite rms that squares to infinity, a NaN correlation, a
// caller's own matrix) may not be positive definite; such an observation
// leaves the fit with reason `invalid_weight` and the defect's text instead of
// faulting the solve.
struct ExcludedWeight {
  std::size_t index = 0;  // into the input list
  RejectionReason reason;
};
struct OpticalWeightScreen {
  std::vector<std::size_t> kept;                 // input indices, ascending
  std::vector<SquareRootInformation> factors;    // one per kept observation
  std::vector<ExcludedWeight> excluded;          // ascending
};
OpticalWeightScreen screen_optical_weights(std::span<const Weight2> weights);

// A radar measurement as the fit predicts it.
struct RadarRequest {
  std::string transmitter;  // station code
  std::string receiver;     // station code
  time::Epoch epoch;
  double frequency_hz = 0.0;
  bool operator==(const RadarRequest&) const = default;
};

inline constexpr std::uint8_t kRadarDelay = 0;
inline constexpr std::uint8_t kRadarDoppler = 1;

// The radar measurements of one fit: four lists of one length, in input order.
struct RadarInputs {
  std::vector<RadarRequest> requests;
  std::vector<double> observed;      // s (delay) or Hz (Doppler)
  std::vector<std::uint8_t> kinds;   // kRadarDelay or kRadarDoppler
  std::vector<double> sigmas;        // in the unit of the value

  // The radar working observations in order; an optical one among them is
  // refused as `EphemerisGeneration`.
  static std::expected<RadarInputs, DetermineError> from_radar_observations(
      std::span<const observations::WorkingObservation> observations);

  bool operator==(const RadarInputs&) const = default;
};

// Refuses, at the first offending measurement and naming its index, a kind
// that is neither delay nor Doppler, and a value, frequency or sigma that is
// not finite or a sigma that is not positive: 1/σ would put infinities or
// NaNs into the solve's rows. `ObservationConversion` carries the text. Lists
// of different lengths are an internal fault.
std::optional<DetermineError> check_radar_inputs(const RadarInputs& radar);

// The along-track/cross-track view of one residual pair.
struct AlongCrossTrack {
  enum class Tag : std::uint64_t { WithoutCovariance = 0, WithCovariance = 1, Absent = 2 };
  Tag tag = Tag::Absent;
  std::array<double, 4> covariance{};  // σ_AT², ρ, ρ, σ_CT² (with covariance)
  double along = 0.0;
  double cross = 0.0;
  double sigma_along = 0.0;     // NaN without covariance
  double sigma_cross = 0.0;     // NaN without covariance
  double position_angle = 0.0;  // of the apparent motion, from north through east
  bool operator==(const AlongCrossTrack&) const = default;
};

// α_obs − α_pred wrapped into (−π, π]: fmod keeps the dividend's sign, then
// one turn is added or taken away (exactly π stays, −π becomes π).
double wrapped_ra_difference(double observed, double predicted);

// The residual pair r (Δα cos δ_obs, Δδ) on the apparent motion (va, vd) =
// (dα/dt · cos δ_pred, dδ/dt): along u = v/|v|, across u turned by +90°, and
// the position angle atan2(va, vd). Absent below a rate of 1e-20 (a NaN rate
// passes and gives NaN values); without `covariance` the two errors are NaN.
AlongCrossTrack along_cross_track(double va, double vd, const Residual2& r, const std::optional<Weight2>& covariance);

struct OpticalResidualRecord {
  bool weight_inverse_ok = false;
  Weight2 covariance{};  // W⁻¹ when inverted
  AlongCrossTrack track;
  double ra_residual = 0.0;   // (α_obs − α_pred) wrapped, × cos δ_obs
  double dec_residual = 0.0;  // δ_obs − δ_pred
  double chi2 = 0.0;          // rᵀWr; NaN without a usable Jacobian
  std::uint64_t dof = 2;
  double probability = 0.0;  // 2-degree upper tail of chi2; NaN without a usable Jacobian
  bool valid = false;        // the observation's rows are not all zero
  bool operator==(const OpticalResidualRecord&) const = default;
};

template <std::size_t N>
using RowPair = std::array<std::array<double, N>, 2>;

// The evaluation payload of the optical observations at one point.
template <std::size_t N>
struct OpticalAssembly {
  std::vector<OpticalResidualRecord> records;
  std::vector<RowPair<N>> rows;  // zero for an observation without a usable Jacobian
  std::vector<Residual2> residuals;
  std::vector<double> chi2;
  std::vector<ConsideredPartials> considered;
  NormalMatrix<N> normal{};  // Σ JᵀWJ over the usable observations
  math::Vector<N> gradient{};  // Σ JᵀWr
  std::array<double, 2> extra{};  // written 0 here; kept for the evaluation's consumers
  ConsiderBlock<N> cross{};  // Σ JᵀWE
};

template <std::size_t N>
struct WhitenedRows {
  std::vector<double> residuals;
  std::vector<std::array<double, N>> rows;  // one per residual
  double chi2 = 0.0;
  std::uint64_t rowless = 0;  // optical observations that produced no rows
};

// Turns the optical predictions into their records, rows and accumulators.
// The observed angles and weights must be at least as long as the predictions
// (else an internal fault). Errors: a prediction whose active width does not
// cover the map (`SolverContractViolation`), and no usable observation at all
// (`NoValidObservations`).
template <std::size_t N>
std::expected<OpticalAssembly<N>, DetermineError> assemble_optical_rows(
    std::span<const ObservablePrediction> predictions, std::span<const double> ra_observed,
    std::span<const double> dec_observed, std::span<const Weight2> weights, const SolveColumnMap& map);

// Slot j < n_considered: RA entry row0[considered j]·γ, Dec entry
// row1[considered j]; other slots 0.
ConsideredPartials considered_partials(double gamma, const std::array<double, kPropagationColumns>& row0,
                                       const std::array<double, kPropagationColumns>& row1,
                                       const SolveColumnMap& map);

// A += JᵀWJ, g += JᵀWr.
template <std::size_t N>
void accumulate_normal_equations(const Residual2& r, NormalMatrix<N>& a, math::Vector<N>& g, const RowPair<N>& j,
                                 const Weight2& w);

// X[·][s] += JᵀW·E_s for each slot s < count (at most 11, else a fault).
template <std::size_t N>
void accumulate_considered_cross(ConsiderBlock<N>& x, const RowPair<N>& j, const ConsideredPartials& e,
                                 const Weight2& w, std::uint64_t count);

// The whitened residuals and rows of an optical assembly, one factor per
// observation of the assembly (a shorter factor list is an internal fault).
template <std::size_t N>
WhitenedRows<N> whiten_optical_rows(std::span<const SquareRootInformation> factors, const OpticalAssembly<N>& assembly);

// Appends one whitened row per radar prediction and extends the considered
// cross block; returns the radar chi-square. Errors: radar inputs refused by
// `check_radar_inputs`, a prediction count different from the requests, or a
// prediction whose active width does not cover the map; rows appended before
// the error stay (the caller discards the evaluation).
template <std::size_t N>
std::expected<double, DetermineError> append_radar_rows(const RadarInputs& radar, const SolveColumnMap& map,
                                                        std::span<const ObservablePrediction> predictions,
                                                        WhitenedRows<N>& rows, ConsiderBlock<N>& cross);

// Σ row[i]·(x[i] − x_ref[i]); the residual of a prior pseudo-row is its negation.
template <std::size_t N>
double prior_row_residual(const math::Vector<N>& row, const math::Vector<N>& x, const math::Vector<N>& x_ref);

// Moves the elements from `index` on into the returned list; an index beyond
// the length is an internal fault.
std::vector<ObservablePrediction> split_predictions(std::vector<ObservablePrediction>& list, std::size_t index);

std::vector<ObservablePrediction> concat_predictions(std::span<const ObservablePrediction> first,
                                                     std::span<const ObservablePrediction> second);

}  // namespace korvanis::fit
