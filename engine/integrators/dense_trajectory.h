// The dense output of one orbit's run, sampled at any epoch it covers: states
// with their partials, covariances mapped through the transition blocks, and
// optical or radar observables at a light time the caller has solved.
//
// The scalar S is a first-order jet over the solved parameters (the six
// initial-state components first); the trajectory keeps their covariance. A
// record's states are relative to its integration origin and in the
// integration frame; observables are formed barycentric ICRF. Epochs MJD TDB,
// AU, AU/day. The caller's light time is that of the nominal geometry: this
// module adds only its dependence on the parameters (the light-time partials),
// to second order in the epoch shift. No stellar aberration is applied.
//
// Sampling allocates nothing; epochs outside the run by more than 1e-10 day,
// NaN epochs and gaps give none (kind None for observations).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "coords/frame.h"
#include "coords/observation_geometry.h"
#include "coords/observer.h"
#include "coords/origin.h"
#include "integrators/dense_step.h"
#include "kernels/gm_table.h"
#include "kernels/spk.h"

namespace korvanis::integrators {

using coords::JetStateRecord;

// Which solved parameters follow the six state components.
struct DenseSettings {
  std::uint64_t thrust_triples = 0;
  std::array<std::uint8_t, 3> marsden{};  // 1: A1, A2, A3 solved
  std::uint8_t dt = 0;                    // 1: the time delay solved
  std::uint8_t amrat = 0;                 // 1: the area-to-mass ratio solved
};
static_assert(sizeof(DenseSettings) == 16);

template <class S>
inline constexpr int jet_variables = S::width;

// A sampled state with its covariance and partials; W = number of parameters.
template <class S>
struct StateCovarianceRecord {
  double epoch = 0.0;
  time::TimeScale scale = time::TimeScale::TDB;
  coords::Origin origin = coords::Origin::SolarSystemBarycenter;
  std::array<double, 6> state{};
  coords::Frame frame = coords::Frame::ICRF;
  std::array<double, 36> covariance{};  // row-major
  std::array<double, 36> stm{};         // d state / d initial state, row = state component
  std::array<double, 6 * jet_variables<S>> partials{};
};

// The state covariance P Sigma P^T, formed through the correlation matrix so
// that a zero or negative variance drops its parameter instead of spreading
// NaN; stm and partials are P's blocks.
template <class S>
StateCovarianceRecord<S> covariance_record_from_jets(
    const JetStateRecord<S>& record, const std::array<double, jet_variables<S> * jet_variables<S>>& covariance);

struct OpticalRequest {
  double light_time = 0.0;  // day
  coords::ObserverState observer;
};

// Transmitter states are those at the nominal transmit epoch; the receiver's at
// t_rx. Barycentric ICRF.
struct RadarRequest {
  std::array<double, 3> transmitter_acceleration{};  // AU/day^2
  std::array<double, 3> transmitter_jerk{};          // AU/day^3
  std::array<double, 3> sun{};                       // AU, barycentric
  double frequency = 0.0;                            // Hz
  double echo_1 = 0.0;
  double light_time = 0.0;  // down leg, day
  double echo_2 = 0.0;
  double t_rx = 0.0;
  std::array<double, 6> transmitter{};
  std::array<double, 6> receiver{};
};

using ObservationRequest = std::variant<OpticalRequest, RadarRequest>;

enum class SampleKind : std::uint64_t { Radar = 0, Optical = 1, None = 2 };

template <class S>
struct ObservationSample {
  SampleKind kind = SampleKind::None;
  double aux_1 = 0.0, aux_2 = 0.0;  // optical: RA and Dec rates (rad/day) without light-time partials
  std::uint64_t radar_request = 0;
  // optical: tau, observation epoch, observation epoch, 0; radar: echo_1, tau, echo_2, t_rx.
  std::array<double, 4> timing{};
  double value_1 = 0.0, value_2 = 0.0;  // RA, Dec (rad) or delay (s), Doppler (Hz)
  S gradient_1{}, gradient_2{};         // partials of the values; value parts 0
  std::uint64_t count = jet_variables<S>;
  double t_e = 0.0;  // epoch at which the trajectory was read
};

// A trajectory state read at an emission epoch t_e seen from a station:
// barycentric ICRF, with t_e, TDB and the caller's origin label. `fixed` holds
// the epoch; in `shifted` the epoch moves with the parameters as the light time
// t_obs - t_e = |r(t_e) - station| / c does (to second order about the nominal
// geometry, whose value it keeps), so its partials are those of the observed
// state. `eta` is that epoch shift (value 0).
template <class S>
struct ApparentState {
  JetStateRecord<S> shifted;
  JetStateRecord<S> fixed;
  S eta{};
};

template <class S>
struct CovarianceAndStm {
  std::array<double, 36> covariance{};
  std::array<double, 36> stm{};
};

template <class S>
class DenseTrajectory {
 public:
  static constexpr int kVariables = jet_variables<S>;
  using Covariance = std::array<double, kVariables * kVariables>;

  // Sorts the steps by start epoch. A missing GM table makes every sample of a
  // bodycentric step fault.
  DenseTrajectory(std::vector<DenseStep<S>> steps, double t_first, double t_last, DenseSettings settings,
                  std::shared_ptr<const kernels::GmTable> gm, const Covariance& covariance);

  // The interpolated state at t labelled with t (TDB), `origin` and `frame`; it
  // stays relative to the record's own integration origin and frame.
  std::optional<JetStateRecord<S>> state_record_at(coords::Frame frame, const coords::Origin& origin,
                                                   double t) const;
  std::optional<CovarianceAndStm<S>> state_and_stm_at(coords::Frame frame, const coords::Origin& origin,
                                                      double t) const;
  // Six elements carrying the state partials, value parts 0.
  std::optional<std::array<S, 6>> state_jets_at(coords::Frame frame, const coords::Origin& origin, double t) const;

  // The state at emission epoch t_e (MJD TDB) seen from `station` (barycentric
  // ICRF, AU), or none where the trajectory has no state.
  std::optional<ApparentState<S>> apparent_state(coords::Frame trajectory_frame, const coords::Origin& origin,
                                                 const kernels::SPKSet& spk, double t_e,
                                                 const std::array<double, 3>& station) const;

  // The observable of `request` with its light-time partials. The trajectory
  // frame says how the states are stored; gradients with respect to the initial
  // state are given in `parameter_frame` (ICRF or EclipticJ2000, else as stored).
  ObservationSample<S> observe(coords::Frame trajectory_frame, coords::Frame parameter_frame,
                               const coords::Origin& origin, const kernels::SPKSet& spk,
                               const ObservationRequest& request) const;

  const DenseSettings& settings() const noexcept { return settings_; }
  // Element i carries row i of the covariance as partials (value 0); one more all-zero element.
  std::array<S, kVariables + 1> jets_from_partials() const;

  const std::vector<DenseStep<S>>& steps() const noexcept { return steps_; }
  const Covariance& covariance() const noexcept { return covariance_; }

 private:
  // The covering step and the fraction of it at t, or none.
  std::optional<std::pair<const DenseStep<S>*, double>> locate(double t) const;

  std::vector<DenseStep<S>> steps_;
  double t_first_ = 0.0, t_last_ = 0.0;
  DenseSettings settings_;
  std::shared_ptr<const kernels::GmTable> gm_;
  Covariance covariance_{};
};

// One instance per first-order width a run uses (6, 7 and 9 to 17).
extern template class DenseTrajectory<math::Jet1<6>>;
extern template class DenseTrajectory<math::Jet1<7>>;
extern template class DenseTrajectory<math::Jet1<9>>;
extern template class DenseTrajectory<math::Jet1<10>>;
extern template class DenseTrajectory<math::Jet1<11>>;
extern template class DenseTrajectory<math::Jet1<12>>;
extern template class DenseTrajectory<math::Jet1<13>>;
extern template class DenseTrajectory<math::Jet1<14>>;
extern template class DenseTrajectory<math::Jet1<15>>;
extern template class DenseTrajectory<math::Jet1<16>>;
extern template class DenseTrajectory<math::Jet1<17>>;
extern template StateCovarianceRecord<math::Jet1<16>> covariance_record_from_jets(
    const JetStateRecord<math::Jet1<16>>&, const std::array<double, 256>&);

}  // namespace korvanis::integrators
