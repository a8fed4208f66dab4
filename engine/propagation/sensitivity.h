// Per-epoch sensitivities of a propagation: the state transition matrix from
// the initial epoch and, for the higher-order methods, the transition tensors,
// kept so that a covariance can be rebuilt at any stored epoch later.
//
// SensitivityChain is a row store, one row per output epoch: a run pushes one
// row per output row, the batch reorders, appends and cuts them, and each orbit
// with data gets an OrbitSensitivityChain in the result. Element order inside
// every block is row-major with the output component first: STM (i, j) at
// 6i + j, STT (i, a, b) at 36i + 6a + b, STT3 at 216i + 36a + 6b + c; the wide
// STM is 6 x 17 of which the first `active_width` columns are meaningful, the
// wide tensors run over the nine variables state plus A1..A3.
//
// Storage: `epochs` and `stms` hold one entry per row; every other per-row list
// is either empty (no row has that block) or full, with an optional block per
// row. A run that keeps only STMs therefore stores 36 doubles a row, not the
// 6,511 of a row with every block. Broken lockstep (a list of another length, a
// reused permutation index, a row range beyond the rows) is an internal fault.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "coords/frame.h"
#include "coords/origin.h"

namespace korvanis::propagation {

using Stm = std::array<double, 36>;
using Stt = std::array<double, 216>;
using SttWide = std::array<double, 486>;
using Stt3 = std::array<double, 1296>;
using Stt3Wide = std::array<double, 4374>;

struct WideStm {
  std::array<double, 6 * 17> matrix{};
  std::uint64_t active_width = 0;
  bool operator==(const WideStm&) const = default;
};

// Which parameter columns the wide blocks of a chain carry.
struct SolvedShape {
  std::uint64_t n_thrust_corr = 0;
  bool has_a1 = false, has_a2 = false, has_a3 = false;
  bool has_dt = false;
  bool has_amrat = false;
  bool operator==(const SolvedShape&) const = default;
};

// What resolves the covariance of an epoch: code 0 first order (the chain),
// 1 second order, 2 third order, 3 Gaussian mixture, 5 sigma point (the sample
// covariance on the result's rows); the payload is the writer's.
struct ResolvedKind {
  std::uint64_t code = 0;
  std::uint64_t payload = 0;
  bool operator==(const ResolvedKind&) const = default;
};

struct SensitivityChain {
  std::vector<double> epochs;  // MJD TDB
  std::vector<Stm> stms;
  std::vector<std::optional<WideStm>> stms_wide;
  std::vector<std::optional<Stt>> stts;
  std::vector<std::optional<SttWide>> stts_wide;
  std::vector<std::optional<Stt3>> stts3;
  std::vector<std::optional<Stt3Wide>> stts3_wide;
  std::vector<std::optional<SolvedShape>> row_shapes;
  std::vector<ResolvedKind> resolved_kinds;  // empty or one per row
  std::optional<SolvedShape> current_shape;

  static SensitivityChain with_capacity(std::size_t n);
  std::size_t rows() const noexcept { return epochs.size(); }

  // Each appends one row with the named blocks and every other block absent.
  void push_epoch_nominal(double epoch);  // a zero STM: no partials were carried
  void push_epoch_stm_only(const Stm& stm, double epoch);
  void push_epoch_first_order(const Stm& stm, const std::array<double, 102>& wide, std::uint64_t active_width,
                              double epoch);
  void push_epoch_second_order(const Stm& stm, const Stt& stt, double epoch);
  void push_epoch_second_order_wide(const Stm& stm, const std::array<double, 102>& wide, const Stt& stt,
                                    const SttWide& stt_wide, double epoch);
  void push_epoch_third_order(const Stm& stm, const Stt& stt, const Stt3& stt3, double epoch);
  void push_epoch_third_order_wide(const Stm& stm, const std::array<double, 102>& wide, const Stt& stt,
                                   const SttWide& stt_wide, const Stt3& stt3, const Stt3Wide& stt3_wide,
                                   double epoch);

  // New row i = old row perm[i] in every list.
  void apply_row_permutation(std::span<const std::size_t> perm);
  // Whether any STM entry of rows [first, first + count) is not 0.0 (a NaN counts).
  bool stm_rows_any_nonzero(std::size_t first, std::size_t count) const;
  // The rows of `other` after these; this chain's current shape stays.
  void append(SensitivityChain&& other);
  // The matrix and tensor blocks of row src over those of row dst.
  void move_row(std::size_t src, std::size_t dst);
  // Replaces the resolved kinds; another length than the rows is a fault.
  void set_resolved_kinds(std::vector<ResolvedKind> kinds);
  // Keeps the rows whose mask entry is true, in every list.
  void retain_rows(const std::vector<bool>& mask);

 private:
  void push_row(double epoch, const Stm& stm, const std::array<double, 102>* wide, std::uint64_t active_width,
                const Stt* stt, const SttWide* stt_wide, const Stt3* stt3, const Stt3Wide* stt3_wide);
};

// The joint covariance of the initial state and the solved parameters, 17 x 17
// in layout order (the columns beyond the orbit's width are zero).
using InitialJoint = std::array<double, 17 * 17>;

// One orbit's chain inside a propagation result.
struct OrbitSensitivityChain {
  std::optional<Stm> initial_covariance;
  // Present when the orbit solves for parameters: its wide blocks map this
  // forward, so that the parameters' uncertainty reaches the covariance.
  std::optional<InitialJoint> initial_joint;
  std::vector<double> epochs;
  std::vector<Stm> stms;
  std::vector<std::optional<WideStm>> stms_wide;
  std::vector<std::optional<Stt>> stts;
  std::vector<std::optional<SttWide>> stts_wide;
  std::vector<std::optional<Stt3>> stts3;
  std::vector<std::optional<Stt3Wide>> stts3_wide;
  std::vector<ResolvedKind> resolved_kinds;  // one per epoch
  std::optional<SolvedShape> solved_shape;
  coords::Origin origin = coords::Origin::SolarSystemBarycenter;
  coords::Frame frame = coords::Frame::ICRF;
};

// Rows [first, first + count) of `chain` with the orbit's Σ₀ and frame, about
// the barycentre; the solved shape is the first present row shape.
OrbitSensitivityChain slice_for_orbit(const SensitivityChain& chain, std::size_t first, std::size_t count,
                                      const std::optional<Stm>& initial_covariance, coords::Frame frame);

// A per-orbit chain from its lists (each empty or one per epoch), every epoch
// resolved by the chain itself (kind 0).
OrbitSensitivityChain check_sensitivity_layout(std::vector<double> epochs, std::vector<Stm> stms,
                                               std::vector<std::optional<WideStm>> stms_wide,
                                               std::vector<std::optional<Stt>> stts,
                                               std::vector<std::optional<SttWide>> stts_wide,
                                               std::vector<std::optional<Stt3>> stts3,
                                               std::vector<std::optional<Stt3Wide>> stts3_wide,
                                               const std::optional<Stm>& initial_covariance, coords::Frame frame,
                                               const coords::Origin& origin);

// n copies of a resolved kind.
std::vector<ResolvedKind> repeat_resolved_kind(const ResolvedKind& kind, std::size_t n);

// P' = J P Jᵀ for 6x6 matrices.
Stm covariance_congruence_6x6(const Stm& p, const Stm& j);

}  // namespace korvanis::propagation
