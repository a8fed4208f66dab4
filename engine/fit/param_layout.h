// Which parameters one fit solves, and where they sit.
//
// A fit solves the six state elements and up to eleven force parameters: the
// Marsden A1..A3, their time delay DT, the area-to-mass ratio AMRAT and one
// Δv triple per thrust segment. The solved vector has width N (6 to 17, never
// 8); its columns are the state first, then the solved parameters in the order
// Marsden, DT, AMRAT, thrust. The propagation emits a wider Jacobian over every
// parameter the orbit declares a prior for (the "wide" layout, same order);
// the solved layout records where each solved column sits in it, and which
// unsolved parameters are only "considered" (their prior uncertainty enters the
// posterior, they are not estimated).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "fit/errors.h"
#include "orbits/orbits.h"
#include "orbits/params.h"

namespace korvanis::fit {

inline constexpr std::size_t kMaxSolvedWidth = 17;
inline constexpr std::size_t kMaxParameterColumns = kMaxSolvedWidth - 6;  // 11
inline constexpr std::size_t kMaxThrustSegments = 3;

// The disposition of one parameter group in a solve request; the codes cross
// every interface that carries a request.
enum class Disposition : std::uint8_t { Fixed = 0, Solved = 1, Considered = 2 };

// The solve request: Auto (the determination chooses, starting from the state
// alone), or one disposition per group in the order Marsden, DT, AMRAT, thrust
// segment 0, 1, 2.
struct SolveForParams {
  static constexpr std::uint8_t kAutoByte = 255;

  bool is_auto = true;
  std::array<Disposition, 6> dispositions{};

  static SolveForParams automatic() { return SolveForParams{}; }
  static SolveForParams with(std::array<Disposition, 6> d) { return SolveForParams{false, d}; }
  // Six wire bytes: 255 in the first is Auto (the rest ignored); otherwise
  // each must be 0, 1 or 2, else none.
  static std::optional<SolveForParams> from_bytes(const std::array<std::uint8_t, 6>& bytes);

  Disposition marsden() const { return dispositions[0]; }
  Disposition dt() const { return dispositions[1]; }
  Disposition amrat() const { return dispositions[2]; }
  Disposition thrust(std::size_t segment) const { return dispositions[3 + segment]; }

  // "auto", "state_only", or "state" followed by "_and_non_grav", "_and_dt",
  // "_and_amrat", "_and_thrust" for each solved group.
  std::string display_name() const;

  bool operator==(const SolveForParams&) const = default;
};

// The column layout of the wide Jacobian a propagation emits for an orbit:
// state 0..5, Marsden 6..8, DT 9 (only with Marsden), AMRAT next, then one
// triple per thrust segment.
struct WideLayout {
  std::optional<std::uint64_t> marsden;  // column of A1
  std::optional<std::uint64_t> dt;
  std::optional<std::uint64_t> amrat;
  std::array<std::array<std::uint64_t, 3>, kMaxThrustSegments> thrust{};
  std::uint64_t n_thrust = 0;
  std::uint64_t width = 6;

  // DT is laid out only with the Marsden block. More than three segments are
  // counted in the width but get no triple.
  static WideLayout make(bool marsden, bool dt, bool amrat, std::size_t n_thrust_segments);

  bool operator==(const WideLayout&) const = default;
};

struct ThrustSlot {
  std::array<std::uint64_t, 3> columns{};  // solved columns of Δv x, y, z
  std::uint64_t segment = 0;               // the thrust segment the triple belongs to
  bool operator==(const ThrustSlot&) const = default;
};

struct ConsideredParameter {
  orbits::ParameterIdentity identity = orbits::ParameterIdentity::dt();
  std::uint64_t wide_column = 0;
  bool operator==(const ConsideredParameter&) const = default;
};

struct ParamLayout {
  std::optional<std::uint64_t> marsden_slot;  // solved column of A1; A2, A3 follow
  std::optional<std::uint64_t> dt_slot;
  std::optional<std::uint64_t> amrat_slot;
  std::array<ThrustSlot, kMaxThrustSegments> thrust_slots{};
  std::uint64_t n_thrust_slots = 0;
  std::uint64_t width = 6;
  // For solved column 6 + k, the column of the same parameter in the wide
  // layout; 0 where no solved parameter sits.
  std::array<std::uint64_t, kMaxParameterColumns> wide_columns{};
  std::array<ConsideredParameter, kMaxParameterColumns> considered{};
  std::uint64_t n_considered = 0;
  // Set by the fit drivers for columns the data cannot identify.
  std::array<bool, kMaxParameterColumns> unidentifiable{};

  // The layout of one fit of row 0 of `orbit` (which must have a row 0), or the
  // reason the orbit's declared parameter blocks cannot support the request.
  static std::expected<ParamLayout, DetermineError> for_solve(const SolveForParams& solve_for,
                                                              const orbits::Orbits& orbit);

  bool operator==(const ParamLayout&) const = default;
};

}  // namespace korvanis::fit
