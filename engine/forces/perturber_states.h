// Perturber states for force evaluations, from an orbit's workspace, and the
// single-body queries that do without one.
//
// States are relative to the Solar-System barycentre unless said otherwise, in
// AU and AU/day, in the system's integration frame; epochs are MJD TDB. Records
// and rows are filled once per distinct epoch: a repeated epoch costs one
// comparison, any of the 16 latest a short scan, a new epoch inside every
// record's interval one Chebyshev sum per distinct SPK pair (30 at Standard).
// The SPK set is searched only when an epoch leaves a record's interval.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "coords/origin.h"
#include "forces/system.h"
#include "forces/workspace.h"
#include "kernels/spk.h"

namespace korvanis::forces {

// Bit k: the velocity of the body in state slot k.
using VelocityMask = std::uint32_t;
inline constexpr VelocityMask kAllVelocities = 0xFFFFFFFFu;

// The index (0 to 15) of the workspace's epoch slot holding every body's
// position at t and the velocities of at least the bodies in `velocities`
// (bits of slots that hold no body are ignored), or the SPK error that kept it
// from being filled (a pair not loaded, no segment covering t, a segment's own
// error). Velocities cost as much again as positions, so a force evaluation
// asks only for those its terms read; a later call that needs more at a cached
// epoch adds them. A failure leaves the epoch ring as it was.
std::expected<std::size_t, kernels::SpkError> perturber_states_at(const DynamicalSystem& system,
                                                                  ForceEvalWorkspace& workspace, double t,
                                                                  VelocityMask velocities = kAllVelocities);

// The widest vector code the Chebyshev sums of perturber_states_at use; every
// level gives the same values bit for bit, and the processor's widest is the
// default. Lowering it lets tests reach the narrower paths; it must not change
// while another thread evaluates states. Returns the level set, capped at what
// the processor has.
enum class VectorLevel { Scalar, Avx2, Avx512 };
VectorLevel set_vector_level(VectorLevel wanted);

struct PerturberState {
  std::array<double, 3> position{};
  std::array<double, 3> velocity{};
};

// The state of `body` relative to the current integration origin (none: the
// barycentre) at t; none when it cannot be had. An origin that is no top-level
// node (the Moon, say) leaves the barycentric state unchanged.
std::optional<PerturberState> perturber_state_at(const DynamicalSystem& system, const coords::Origin& body,
                                                 const std::optional<coords::Origin>& current_origin,
                                                 ForceEvalWorkspace& workspace, double t);

// The nodes of a system by origin, for the look-ups made at every step: the
// first node matching each origin among the top-level nodes, each followed by
// its satellites (one level), and the first among the top-level nodes alone.
// Holds pointers into the system, which must outlive it.
class NodeIndex {
 public:
  explicit NodeIndex(const DynamicalSystem& system);
  const PerturberNode* any(const coords::Origin& origin) const { return find(origin).any; }
  const PerturberNode* top_level(const coords::Origin& origin) const { return find(origin).top; }

 private:
  struct Entry {
    const PerturberNode* any = nullptr;
    const PerturberNode* top = nullptr;
  };
  Entry find(const coords::Origin& origin) const;
  static constexpr std::size_t kTags = 12;  // the origins without a payload
  std::array<Entry, kTags> by_tag_{};
  std::vector<std::pair<std::uint32_t, Entry>> asteroids_;  // by number, ascending
};

// The position of `body` relative to the current integration origin at t from
// the workspace's epoch slots: a new epoch fills a slot (positions only), a
// recent one costs a look-up. Within a few units in the last place of
// perturber_state_at's position (the cache converts kilometres with a
// reciprocal). A body that is no node of the system, or whose row the cache
// does not hold, is read from the kernels as perturber_state_at reads it;
// none when it cannot be had.
// The epoch slot of the last call, kept by the caller for the next: the
// switch check asks for every watched body at one epoch. A slot that the ring
// has since given to another epoch is not used.
struct PositionMemo {
  const EpochSlot* slot = nullptr;  // in the workspace's tables: a copy starts empty
  std::uint32_t rows = 0;           // the rows the cache holds
  PositionMemo() = default;
  PositionMemo(const PositionMemo&) noexcept {}
  PositionMemo& operator=(const PositionMemo&) noexcept {
    slot = nullptr;
    return *this;
  }
};
std::optional<std::array<double, 3>> perturber_position_at(const DynamicalSystem& system, const NodeIndex& nodes,
                                                           PositionMemo& memo, const coords::Origin& body,
                                                           const std::optional<coords::Origin>& current_origin,
                                                           ForceEvalWorkspace& workspace, double t);

// The barycentric state of `body` straight from the SPK segments of its
// chain; none for the barycentre itself or when a segment cannot answer.
std::optional<PerturberState> body_state_ssb_spk(const DynamicalSystem& system, const coords::Origin& body,
                                                 double t);

// {GM, x, y, z, vx, vy, vz} of one point-mass perturber.
using PointMassItem = std::array<double, 7>;

// The point-mass perturbers with their states from one epoch slot (filled with
// every velocity), the Sun first, each with its tree GM; returns how many were
// written.
std::size_t collect_perturber_gms(const DynamicalSystem& system, const EpochSlot& slot,
                                  std::span<PointMassItem, kMaxStateSlots> items);

}  // namespace korvanis::forces
