// One object's delivered determination: the fitted orbit with its covariances,
// the result rows and their statistics, and the acceptability report.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "coords/od_transform.h"
#include "fit/errors.h"
#include "fit/nuisance.h"
#include "fit/param_layout.h"
#include "fit/photometry.h"
#include "iod/driver.h"
#include "forces/system.h"
#include "od/acceptability.h"
#include "od/consistency.h"
#include "od/fit_observation.h"
#include "od/summary.h"
#include "orbits/orbits.h"

namespace korvanis::od {

// What the last, structural escalation of a determination decided. With
// `NotApplicable` nothing else is filled.
struct StructuralEscalationReport {
  enum class Status : std::uint8_t { NotApplicable = 0, NotTriggered = 1, Escalated = 2, Kept = 3, Failed = 4 };
  Status status = Status::NotApplicable;
  std::optional<double> new_fraction{};  // Escalated and Kept
  std::optional<std::string> message{};  // Kept and Failed
  std::uint64_t structural_count = 0;
  std::uint64_t row_count = 0;
  double structural_fraction = 0.0;
  double min_fraction = 0.0;
  std::uint64_t min_count = 0;
  bool acceptable = false;
  bool triggered = false;
};

// How far the delivered covariance may be trusted over the observation arc
// (od/covariance_trust.h). An encounter names the event that breaks the
// linear picture: a close approach or a nonlinearity above its threshold.
// Every verdict keeps the solved width N it was given for; second order can
// recover the covariance exactly when N = 6.
struct CovarianceTrust {
  struct Trusted {
    std::uint32_t solved_width = 0;
    bool second_order_recoverable = false;
    bool operator==(const Trusted&) const = default;
  };
  struct CloseApproach {
    std::string body;
    double epoch_mjd_tdb = 0.0;
    double distance_au = 0.0;
    bool operator==(const CloseApproach&) const = default;
  };
  struct HighNonlinearity {
    double epoch_mjd_tdb = 0.0;
    double nonlinearity = 0.0;
    double threshold = 0.0;
    bool operator==(const HighNonlinearity&) const = default;
  };
  struct EncounterIntervenes {
    std::uint32_t solved_width = 0;
    bool second_order_recoverable = false;
    std::variant<CloseApproach, HighNonlinearity> event;
    bool operator==(const EncounterIntervenes&) const = default;
  };
  struct WeaklyDeterminedHighN {
    std::uint32_t solved_width = 0;
    bool operator==(const WeaklyDeterminedHighN&) const = default;
  };
  // The fit itself cannot stand for the orbit (no degrees of freedom, a
  // reduced chi-square beyond the acceptability limit): why.
  struct PoorFit {
    std::string reason;
    bool operator==(const PoorFit&) const = default;
  };
  // The fit's statistics contradict the uncertainties its observations
  // declare (od/consistency.h): which.
  struct StatisticsInconsistent {
    std::string reason;
    bool operator==(const StatisticsInconsistent&) const = default;
  };
  // The covariance, delivered in elements, does not map linearly from the
  // Cartesian one over its own spread: the largest departure of a sigma point
  // from its linear image, in the image's standard deviations, and the
  // threshold it passed.
  struct NonlinearRepresentation {
    double nonlinearity = 0.0;
    double threshold = 0.0;
    bool operator==(const NonlinearRepresentation&) const = default;
  };
  // Another orbit, outside this one's covariance, fits the same observations
  // as well: which.
  struct MultipleSolutions {
    std::string rival;
    bool operator==(const MultipleSolutions&) const = default;
  };
  std::variant<Trusted, EncounterIntervenes, WeaklyDeterminedHighN, PoorFit, StatisticsInconsistent,
               NonlinearRepresentation, MultipleSolutions>
      verdict;
  bool operator==(const CovarianceTrust&) const = default;
};

// The numbers behind a fit delivered after its solver stalled (the stop it
// covers is `ODResult::underlying_stop`).
struct StallDelivery {
  double gn_qnorm = 0.0;
  double convergence_tol = 0.0;
  double optical_reduced_chi2 = 0.0;
};

struct ODResult {
  orbits::Orbits orbit;  // one row
  coords::StateCovariance state_covariance{};
  std::optional<coords::Covariance9> state_and_marsden_covariance{};  // state, then A1..A3
  std::optional<coords::SolvedCovariance> solved_covariance{};
  coords::Representation output_representation = coords::Representation::Cartesian;
  FitStatistics statistics{};
  std::vector<FitObservation> observations{};
  std::optional<FitAcceptability> acceptability{};
  std::array<std::uint8_t, 6> solved_dispositions{};
  std::vector<std::string> warnings{};

  // Filled by the fit driver (a refine leaves what it does not know at its
  // default).
  FitSummaryTables summary_tables{};
  // Rows that ended outside the fit without any rejection decision.
  std::vector<std::size_t> unexplained_rows{};
  // The solver of the accepted fit: why it stopped, its iterations, accepted
  // steps, last update norm, last damping and Gauss-Newton step norm.
  fit::StopReason termination = fit::StopReason::Unrecognized{};
  std::optional<fit::StopReason> underlying_stop{};  // behind a stalled delivery
  std::uint64_t iterations = 0;
  std::uint64_t accepted_steps = 0;
  double update_norm = 0.0;
  double mu_final = 0.0;
  std::optional<double> gn_step_qnorm{};
  std::uint64_t rejection_passes = 0;
  std::uint64_t num_oppositions_fit = 0;  // opposition groups the delivered fit holds
  std::optional<std::vector<fit::StationBiasEstimate>> station_biases{};
  // The offset each station's residuals hold that the orbit cannot absorb
  // (od/consistency.h); none when the fit solved station biases.
  std::vector<StationOffsetTest> station_offsets{};
  // The score test of Marsden's A1..A3 at a state-only fit
  // (od/non_grav_score.h); none unless the configuration asked for it.
  std::optional<NonGravScore> non_grav_score{};
  // The corrections this fit found: Marsden A1–A3, DT and the area-to-mass
  // ratio, absent when not solved; one Δv (AU/day, in the fit's integration
  // frame) and 3×3 covariance per thrust segment of the orbit, absent for a
  // segment not solved.
  std::optional<std::array<double, 3>> non_grav_delta{};
  std::optional<double> dt_delta{};
  std::optional<double> amrat_delta{};
  std::vector<std::optional<std::array<double, 3>>> thrust_delta{};
  std::vector<std::optional<std::array<double, 9>>> thrust_correction_covariances{};
  std::optional<fit::PhotometryFit> photometry{};

  // Filled by the determination of an object: its structural-escalation
  // verdict, the initial orbit determination it started from (none when the
  // caller supplied the orbit) and the stations whose observers could not be
  // built.
  std::optional<StructuralEscalationReport> escalation{};
  std::optional<iod::IodResult> iod{};
  std::vector<std::string> failed_stations{};
  // The frame of the thrust corrections; none without a thrust block.
  std::optional<coords::Frame> thrust_frame{};
  // What the fit ran with: its tier and its solve-for selection.
  forces::ForceModelTier force_model_used = forces::ForceModelTier::Standard;
  fit::SolveForParams solve_for_used = fit::SolveForParams::automatic();
  std::optional<std::uint64_t> final_solve_iterations{};
  std::optional<StallDelivery> stall_delivery{};
  std::optional<CovarianceTrust> covariance_trust{};  // none: not assessed
};

}  // namespace korvanis::od
