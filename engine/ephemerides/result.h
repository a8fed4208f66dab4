// The optical ephemeris as a table: one entry per row in each of twenty row
// columns, rows grouped by orbit in input order and each group in request
// order; beside them the sensitivity chains (one per orbit and observatory)
// and the warnings.
//
// Inside the engine angles are radians and rates radians per day;
// `finish_ephemeris_output` turns them into degrees once, before a result
// leaves the engine. Sky states are (rho AU, RA, Dec, rho rate AU/day, RA rate,
// Dec rate) at the request's epoch (its own time scale), ICRF, with the
// observatory's origin; RA rate is d(RA)/dt, not multiplied by cos Dec.
//
// A generation fills one `EphemerisColumns` per orbit on that orbit's thread;
// the batch appends them in orbit order and `assemble_ephemeris` turns the
// concatenation into the result. The large per-row blocks (wide Jacobians,
// Hessians) are boxed, so that a row without them costs a null word.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "coords/frame.h"
#include "coords/origin.h"
#include "ephemerides/request.h"
#include "fit/errors.h"
#include "orbits/orbits.h"
#include "propagation/epoch_output.h"
#include "propagation/errors.h"
#include "propagation/sensitivity.h"

namespace korvanis::ephemerides {

using Matrix6 = std::array<double, 36>;  // row-major
// A state with its epoch, origin and frame: spherical for a sky state,
// Cartesian (AU, AU/day, barycentric, TDB) for a light-time state.
using StateRecord = propagation::EpochState;
// Six observables against up to 17 solved parameters (row stride 17), the
// first `active_width` columns meaningful.
using WideJacobian = propagation::WideStm;
// Second partials of the six observables, observable first: [q][i][j] over the
// six topocentric state components, or over nine variables for the wide form.
using Hessian = std::array<double, 216>;
using WideHessian = std::array<double, 486>;

template <class T>
using OptionalBox = std::optional<fit::Box<T>>;

// The partials of one row: the Jacobian of the observables with respect to the
// orbit's initial Cartesian state (in the orbit's frame), its wide form over
// the solved parameters, and the Hessians with respect to the row's
// topocentric state (never chained to the initial state).
struct RowSensitivity {
  std::optional<Matrix6> jacobian;
  OptionalBox<WideJacobian> jacobian_wide;
  OptionalBox<Hessian> hessian;
  OptionalBox<WideHessian> hessian_wide;
};

// Shell of geocentric distances at which an observer counts as a site on the
// ground (km): the Earth's polar radius less 25 km to its equatorial radius
// plus 100 km.
inline constexpr double kGroundShellMinKm = 6331.752314245179;
inline constexpr double kGroundShellMaxKm = 6478.137;

struct EphemerisWarning {
  struct Propagation {
    propagation::PropagationWarning warning;
  };
  struct ChainRowSkipped {
    std::string orbit_id;
    std::optional<std::string> obs_code;
    std::string_view reason;
  };
  struct CachePlaceholderRow {
    std::optional<std::string> obs_code;
    std::string reason;
  };
  struct CacheMarginalCovariance {
    std::uint64_t width = 0;
  };
  struct OffGroundShell {
    std::string obs_code;
    double distance_km = 0.0;
    double shell_min_km = kGroundShellMinKm;
    double shell_max_km = kGroundShellMaxKm;
  };
  // The variant's index is its code.
  using Value =
      std::variant<Propagation, ChainRowSkipped, CachePlaceholderRow, CacheMarginalCovariance, OffGroundShell>;
  Value value;

  template <class T>
  requires propagation::detail::is_alternative_v<T, Value> EphemerisWarning(T v)
      : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)

  std::size_t code() const noexcept { return value.index(); }
  std::string to_string() const;
};

// Why a row has no place in a sensitivity chain.
inline constexpr std::string_view kRowHasNoObserver = "row has no observer";
inline constexpr std::string_view kOrbitNotInInput = "orbit_id not present in input Orbits (no basis lookup)";

// The rows of one (orbit id, observatory code): their epochs (MJD TDB) and
// partials in row order. The initial-state basis of the Jacobians is the
// orbit's own frame about the barycentre.
struct ObservableSensitivityChain {
  std::string orbit_id;
  std::string obs_code;
  std::vector<double> epochs;
  std::vector<std::optional<Matrix6>> jacobians;
  std::vector<OptionalBox<WideJacobian>> jacobians_wide;
  std::vector<OptionalBox<Hessian>> hessians;
  std::vector<OptionalBox<WideHessian>> hessians_wide;
  std::optional<std::string> object_id;
  coords::Origin basis_origin = coords::Origin::SolarSystemBarycenter;
  coords::Frame basis_frame = coords::Frame::ICRF;
};

// The twenty row columns, in this order; each holds one entry per row.
struct EphemerisRows {
  std::vector<std::string> orbit_ids;
  std::vector<std::optional<std::string>> object_ids;
  std::vector<StateRecord> sky_states;
  std::vector<std::optional<Matrix6>> sky_covariances;
  std::vector<std::optional<ObserverRequest>> observers;
  std::vector<std::optional<double>> light_times;             // day
  std::vector<std::optional<double>> phase_angles;            // Sun-object-observer
  std::vector<std::optional<double>> elongations;             // Sun-observer-object
  std::vector<std::optional<double>> heliocentric_distances;  // AU
  std::vector<std::optional<double>> observer_distances;      // AU, to the light-time-corrected object
  std::vector<std::optional<double>> magnitudes;
  std::vector<std::optional<double>> magnitude_sigmas;
  std::vector<std::optional<double>> zenith_angles;           // geocentric vertical
  std::vector<std::optional<double>> azimuths;                // from north through west, [0, 2pi)
  std::vector<std::optional<double>> hour_angles;             // (-pi, pi]
  std::vector<std::optional<double>> lunar_elongations;       // Moon-observer-object
  std::vector<std::optional<double>> position_angles;         // of the motion, [0, 2pi)
  std::vector<std::optional<double>> sky_rates;               // total rate on the sky
  std::vector<std::optional<StateRecord>> light_time_states;  // the object at emission, SSB, ICRF
  std::vector<std::optional<Matrix6>> state_covariances;      // at the observation epoch, ICRF

  std::size_t size() const noexcept { return orbit_ids.size(); }
  // Room for `rows` rows in every column.
  void reserve(std::size_t rows);
  // Appends `other`'s rows, column by column.
  void append(EphemerisRows&& other);
};

// One orbit's rows as a generation fills them: the row columns, one
// sensitivity record per row, and the orbit's warnings.
struct EphemerisColumns {
  EphemerisRows rows;
  std::vector<RowSensitivity> sensitivities;
  std::vector<EphemerisWarning> warnings;

  std::size_t size() const noexcept { return rows.size(); }
  void reserve(std::size_t n) {
    rows.reserve(n);
    sensitivities.reserve(n);
  }
  // A row with its sky state, optional covariance, observer, light time and
  // Jacobian; the object id and the diagnostic, light-time-state and
  // state-covariance columns absent, for the caller to fill at the row's index.
  void push_row(const std::string& orbit_id, const StateRecord& sky, const std::optional<Matrix6>& covariance,
                const ObserverRequest& observer, const std::optional<Matrix6>& jacobian, double light_time);
  // Each of a run's propagation warnings as the propagation variant.
  void push_propagation_warnings(std::span<const propagation::PropagationWarning> warnings);
  // The observer-outside-the-ground-shell warning for `code` at `distance_km`
  // from the geocentre, unless one for the same code is already there.
  void warn_off_ground_shell(const coords::ObsCode& code, double distance_km);
  // Another orbit's rows, sensitivities and warnings after these.
  void append(EphemerisColumns&& other);
};

// The borrowed view of one row that orbit determination reads.
struct EphemerisRowView {
  const std::string& orbit_id;
  const StateRecord& sky_state;
  const std::optional<Matrix6>& sky_covariance;
  const std::optional<ObserverRequest>& observer;
  const std::optional<double>& light_time;
};

struct EphemerisResult {
  EphemerisRows rows;
  std::vector<ObservableSensitivityChain> chains;  // by orbit id, then code (byte order)
  std::vector<EphemerisWarning> warnings;

  std::size_t size() const noexcept { return rows.size(); }
  // None when `index` is not below the row count.
  std::optional<EphemerisRowView> row(std::size_t index) const;
};

// The result of concatenated columns: the chains of every row with an observer
// whose orbit id is in `orbits` (its frame and object id from the last orbit of
// that id), the columns' warnings, then one ChainRowSkipped per row that has no
// place in a chain, in row order. A sensitivity list of another length than the
// rows is an internal fault.
EphemerisResult assemble_ephemeris(EphemerisColumns&& columns, const orbits::Orbits& orbits);

// Every angle and angular rate of `result` in degrees (57.29577951308232 per
// radian): the sky states' angles and rates, their covariances, the angular
// diagnostic columns and the chains' angular rows and Hessian slices.
EphemerisResult finish_ephemeris_output(EphemerisResult result);

}  // namespace korvanis::ephemerides
