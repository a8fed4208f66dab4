// What a run on jets yields at one output epoch: the state values, the
// transition matrix and tensors spread from the jets' packed symmetric storage
// to every index order (element orders of sensitivity.h), and the covariance
// mapped from the initial one; and the variational diagnostics of a
// second-order run (how far the STM stretches and the Hessians bend the
// initial uncertainty).
//
// Jet coefficients are true partials, copied without factors. Nothing here
// allocates except the diagnostics' output lists; the tensor records are large
// (a wide STT3 is 4,374 doubles), so callers keep them in heap workspaces, not
// on a thread's stack.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "integrators/propagation_record.h"
#include "math/jet.h"
#include "propagation/config.h"
#include "propagation/sensitivity.h"

namespace korvanis::propagation {

// Row i = the first six partials of jet i.
template <class J>
Stm stm_from_jets(const std::array<J, 6>& jets);
// (i, a, b) = ∂²x_i/∂v_a∂v_b over the first six variables.
template <class J>
Stt stt_from_jets(const std::array<J, 6>& jets);
// (i, a, b, c) over the first six variables.
template <class J>
Stt3 stt3_from_jets(const std::array<J, 6>& jets);
// Over all nine variables (6×9×9 and 6×9×9×9).
template <class J>
SttWide stt_wide_from_jets(const std::array<J, 6>& jets);
template <class J>
Stt3Wide stt3_wide_from_jets(const std::array<J, 6>& jets);
// The 6×17 wide STM: columns 0..8 the nine partials, the rest zero.
template <class J>
std::array<double, 102> wide_stm_from_jets(const std::array<J, 6>& jets);

// The per-epoch products of a third-order run over six variables.
struct ThirdOrderEpoch {
  std::array<double, 6> state{};
  Stm stm{};
  Stm covariance{};  // Φ P Φᵀ, P as given
  Stt stt{};
  Stt3 stt3{};
};
void third_order_epoch_sensitivities(const std::array<math::Jet3<6>, 6>& jets, const Stm& p, ThirdOrderEpoch& out);

// Over nine variables (state, A1..A3): the 6×6 blocks as above plus the wide
// ones; the covariance is W P9 Wᵀ, the cross block W P9[0..8][6..8] and the
// parameter block P9[6..8][6..8].
struct ThirdOrderEpochWide {
  ThirdOrderEpoch six;
  std::array<double, 102> stm_wide{};
  SttWide stt_wide{};
  Stt3Wide stt3_wide{};
  std::array<double, 18> cross{};      // 6×3
  std::array<double, 9> param_cov{};   // 3×3
};
void third_order_epoch_sensitivities_wide(const std::array<math::Jet3<9>, 6>& jets, const std::array<double, 81>& p9,
                                          ThirdOrderEpochWide& out);

// First order over six variables: Φ P Φᵀ through the correlation form of P,
// so a component with a non-positive (or NaN) variance contributes nothing.
struct FirstOrderEpoch {
  std::array<double, 6> state{};
  Stm stm{};
  Stm covariance{};
  Stm stm_copy{};
};
FirstOrderEpoch first_order_epoch_sensitivities(const std::array<math::Jet1<6>, 6>& jets, const Stm& p);

// One epoch state of a second-order six-variable run as the diagnostics read
// it: the six state jets first.
struct SecondOrderEpochState {
  double epoch = 0.0;  // MJD TDB
  std::array<math::Jet2<6>, 9> jets{};
};

struct DiagnosticEntry {
  std::optional<double> sensitivity;
  std::optional<double> nonlinearity;
  std::optional<double> lyapunov;
  time::Epoch epoch;
  bool operator==(const DiagnosticEntry&) const = default;
};

struct VariationalDiagnostics {
  std::vector<integrators::PropagationRecord> records;  // threshold records
  std::vector<DiagnosticEntry> entries;
};

// Every max(sample_stride, 1)-th record from the first: ‖Φ‖_F, the finite-time
// Lyapunov exponent ln σ_max(Φ)/|t − t0| (none within 1e-15 day of t0), and
// the index √Σ‖H_i P‖²_F / ‖Φ‖_F; a record per value strictly above its
// threshold.
VariationalDiagnostics diagnostics_for_variant(std::span<const SecondOrderEpochState> states, const Stm& p,
                                               const std::string& orbit_id, double t0,
                                               const std::optional<std::string>& object_id,
                                               const DiagnosticsConfig& config);

}  // namespace korvanis::propagation
