#include "forces/perturber_states.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "text/fault.h"
#include "text/format.h"

namespace korvanis::forces {

using coords::Frame;
using coords::Origin;
using kernels::SpkError;

namespace {

constexpr double kKmToAu = 6.6845871222684464e-09;          // 1 / 149597870.7
constexpr double kKmPerSecondToAuPerDay = 0.0005775483273639938;  // 86400 / 149597870.7
constexpr double kAuKm = 149597870.7;
constexpr double kInf = std::numeric_limits<double>::infinity();

std::uint64_t key_of(const NaifPair& p) { return kernels::pair_key(p.target, p.center); }

// Turns ICRF components into the integration frame's, in place.
void rotate_into_frame(Frame frame, std::array<double, 3>& p, std::array<double, 3>& v) {
  switch (frame) {
    case Frame::ICRF:
      return;
    case Frame::EclipticJ2000: {
      constexpr double c = 0.9174820620691818, s = 0.39777715593191365;
      for (std::array<double, 3>* w : {&p, &v}) {
        const double y = (*w)[1], z = (*w)[2];
        (*w)[1] = c * y + s * z;
        (*w)[2] = -s * y + c * z;
      }
      return;
    }
    case Frame::ITRF93:
      fault("ITRF93 is not a valid integration frame for DynamicalSystem");
    case Frame::Galactic:
      fault("Galactic is not a valid integration frame for DynamicalSystem");
  }
  fault("unknown integration frame " + text::integer(static_cast<int>(frame)));
}

bool chain_uses(const PerturberNode& node, std::int32_t target, std::int32_t center) {
  const NaifChain chain = body_chain(node.origin);
  for (const NaifPair& p : chain.view()) {
    if (p.target == target && p.center == center) return true;
  }
  return false;
}

const PerturberNode* first_user(const PerturberNode& node, std::int32_t target, std::int32_t center) {
  if (chain_uses(node, target, center)) return &node;
  for (const PerturberNode& satellite : node.satellites) {
    if (const PerturberNode* found = first_user(satellite, target, center)) return found;
  }
  return nullptr;
}

// The not-loaded error of a registered key, naming the first body that needs the pair.
SpkError not_loaded_for_key(const DynamicalSystem& system, std::uint64_t key) {
  const auto target = static_cast<std::int32_t>(static_cast<std::uint32_t>(key >> 32));
  const auto center = static_cast<std::int32_t>(static_cast<std::uint32_t>(key));
  for (const PerturberNode& node : system.perturbers) {
    if (const PerturberNode* user = first_user(node, target, center)) {
      return SpkError::not_loaded(user->name, target, center);
    }
  }
  return SpkError::not_loaded(
      text::fill("<no configured body uses ({}, {})>", text::integer(target), text::integer(center)), target, center);
}

void check_slot(std::uint64_t slot) {
  if (slot >= kMaxStateSlots) fault("state slot " + text::integer(slot) + " out of range 0-31");
}

using v2 = double __attribute__((vector_size(16)));
constexpr std::size_t kLanes = 2;

// Two records at et side by side, each lane the same Clenshaw sums as
// `kernels::spk_segment_state` performs (zero coefficients beyond a record's
// own count leave its sums exactly unchanged), so two latency-bound chains
// overlap. n is the longer record's count. Positions km, velocities km/s (zero
// without WithVelocity).
template <bool WithVelocity>
void evaluate_lanes(const std::array<const UniqueSegment*, kLanes>& r, std::size_t n, double et,
                    const std::array<kernels::State*, kLanes>& out) {
  const UniqueSegment &a = *r[0], &b = *r[1];
  const v2 radius = {a.radius, b.radius};
  const v2 s = v2{et - a.mid, et - b.mid} / radius;
  const v2 two_s = 2.0 * s;
  v2 bx1 = {}, bx2 = {}, by1 = {}, by2 = {}, bz1 = {}, bz2 = {};
  v2 dx1 = {}, dx2 = {}, dy1 = {}, dy2 = {}, dz1 = {}, dz2 = {};
  for (std::size_t k = n - 1; k >= 1; --k) {
    const double kk = static_cast<double>(k);
    const v2 x = {a.x[k], b.x[k]}, y = {a.y[k], b.y[k]}, z = {a.z[k], b.z[k]};
    const v2 bx = x + (two_s * bx1 - bx2);
    const v2 by = y + (two_s * by1 - by2);
    const v2 bz = z + (two_s * bz1 - bz2);
    bx2 = bx1, bx1 = bx, by2 = by1, by1 = by, bz2 = bz1, bz1 = bz;
    if constexpr (WithVelocity) {
      const v2 dx = kk * x + (two_s * dx1 - dx2);
      const v2 dy = kk * y + (two_s * dy1 - dy2);
      const v2 dz = kk * z + (two_s * dz1 - dz2);
      dx2 = dx1, dx1 = dx, dy2 = dy1, dy1 = dy, dz2 = dz1, dz1 = dz;
    }
  }
  const v2 inv = 1.0 / radius;
  const v2 px = v2{a.x[0], b.x[0]} + (s * bx1 - bx2);
  const v2 py = v2{a.y[0], b.y[0]} + (s * by1 - by2);
  const v2 pz = v2{a.z[0], b.z[0]} + (s * bz1 - bz2);
  const v2 vx = inv * dx1, vy = inv * dy1, vz = inv * dz1;
  *out[0] = {px[0], py[0], pz[0], vx[0], vy[0], vz[0]};
  *out[1] = {px[1], py[1], pz[1], vx[1], vy[1], vz[1]};
}

}  // namespace

// The cache's algorithms, with access to the workspace's tables.
struct PerturberCacheAccess {
  using Tables = ForceEvalWorkspace::Tables;

  // Copies the covering record of `list` at t into `record`.
  static std::expected<void, SpkError> load_record(const kernels::SpkSegmentList& list, double t, double et,
                                                   UniqueSegment& record) {
    const kernels::SpkSegment* segment = list.covering(et);
    if (segment == nullptr) return std::unexpected(SpkError::no_coverage(t, list.target, list.center));
    auto found = segment->resolve_record(t);
    if (!found) return std::unexpected(std::move(found.error()));
    const kernels::ChebyshevRecord& r = *found;
    const std::size_t n = r.x.size();
    if (n > kMaxChebyshevCoeffs) {
      fault(text::fill("Chebyshev coefficient count {} exceeds MAX_CHEBYSHEV_COEFFS 32", text::integer(n)));
    }
    if (r.y.size() != n || r.z.size() != n) fault("Chebyshev record with coefficient lists of unequal length");
    for (auto [from, to] : {std::pair{r.x, &record.x}, std::pair{r.y, &record.y}, std::pair{r.z, &record.z}}) {
      std::fill(std::copy(from.begin(), from.end(), to->begin()), to->end(), 0.0);
    }
    record.mid = r.mid;
    record.radius = r.radius;
    record.n = n;
    return {};
  }

  static void sort_by_length(ForceEvalWorkspace& w) {
    Tables& tables = w.tables();
    for (std::size_t i = 0; i < w.count_; ++i) {
      std::size_t j = i;
      const auto r = static_cast<std::uint8_t>(i);
      for (; j > 0 && tables.records[tables.by_length[j - 1]].n < tables.records[r].n; --j) {
        tables.by_length[j] = tables.by_length[j - 1];
      }
      tables.by_length[j] = r;
    }
  }

  static void narrow(double& lower, double& upper, const UniqueSegment& r) {
    const double lo = r.mid - r.radius, hi = r.mid + r.radius;
    if (!std::isnan(lo)) lower = std::max(lower, lo);
    if (!std::isnan(hi)) upper = std::min(upper, hi);
  }

  // Registers the records of one node's chain (those not yet registered).
  static std::expected<void, SpkError> register_node(const kernels::SPKSet& spk, const PerturberNode& node,
                                                     Tables& tables, std::size_t& count, double& lower,
                                                     double& upper, double t, double et) {
    check_slot(node.state_slot);
    const NaifChain chain = body_chain(node.origin);
    BodyChain& entry = tables.chains[node.state_slot];
    entry.pair_count = chain.count;
    for (std::size_t i = 0; i < chain.count; ++i) {
      const NaifPair& pair = chain.pairs[i];
      const std::uint64_t key = key_of(pair);
      std::uint64_t& index = i == 0 ? entry.first : entry.second;
      const auto known = std::find(tables.keys.begin(), tables.keys.begin() + static_cast<std::ptrdiff_t>(count), key);
      if (known != tables.keys.begin() + static_cast<std::ptrdiff_t>(count)) {
        index = static_cast<std::uint64_t>(known - tables.keys.begin());
        continue;
      }
      if (spk.pair_count() == 0) return std::unexpected(SpkError::not_loaded(node.name, pair.target, pair.center));
      if (count >= kMaxUniqueSegments) fault("Unique segment count exceeds MAX_UNIQUE_SEGMENTS (48)");
      const kernels::SpkSegmentList* list = spk.find(pair.target, pair.center);
      if (list == nullptr) return std::unexpected(SpkError::not_loaded(node.name, pair.target, pair.center));
      if (auto loaded = load_record(*list, t, et, tables.records[count]); !loaded) return loaded;
      narrow(lower, upper, tables.records[count]);
      tables.keys[count] = key;
      index = count++;
    }
    return {};
  }

  static std::expected<void, SpkError> register_all(const DynamicalSystem& system, ForceEvalWorkspace& w, double t,
                                                    double et) {
    Tables& tables = w.tables();
    std::size_t count = 0;
    double lower = -kInf, upper = kInf;
    tables.chains.fill(BodyChain{});
    tables.row_count = 0;
    tables.row_mask = 0;
    auto add = [&](const PerturberNode& node) {
      auto done = register_node(*system.spk, node, tables, count, lower, upper, t, et);
      if (done) {
        if (tables.row_count >= kMaxStateSlots) fault("more than 32 bodies in the perturber-state cache");
        tables.rows[tables.row_count++] = static_cast<std::uint8_t>(node.state_slot);
        tables.row_mask |= std::uint32_t{1} << node.state_slot;
      }
      return done;
    };
    for (const PerturberNode& node : system.perturbers) {
      auto done = add(node);
      for (std::size_t i = 0; done && i < node.satellites.size(); ++i) done = add(node.satellites[i]);
      if (!done) {
        // Nothing registered: the next call starts again.
        w.count_ = 0;
        tables.row_count = 0;
        tables.row_mask = 0;
        return done;
      }
    }
    w.count_ = count;
    w.lower_ = lower;
    w.upper_ = upper;
    w.registered_ = true;
    sort_by_length(w);
    return {};
  }

  // Reloads every record whose interval misses et and recomputes the window.
  static std::expected<void, SpkError> refresh(const DynamicalSystem& system, ForceEvalWorkspace& w, double t,
                                               double et) {
    Tables& tables = w.tables();
    for (std::size_t r = 0; r < w.count_; ++r) {
      UniqueSegment& record = tables.records[r];
      std::expected<void, SpkError> outcome;
      if (record.n == 0) {
        outcome = std::unexpected(not_loaded_for_key(system, tables.keys[r]));
      } else if (et < record.mid - record.radius || et > record.mid + record.radius) {
        const std::uint64_t key = tables.keys[r];
        const kernels::SpkSegmentList* list =
            system.spk->pair_count() == 0
                ? nullptr
                : system.spk->find(static_cast<std::int32_t>(static_cast<std::uint32_t>(key >> 32)),
                                   static_cast<std::int32_t>(static_cast<std::uint32_t>(key)));
        outcome = list == nullptr ? std::unexpected(not_loaded_for_key(system, key)) : load_record(*list, t, et, record);
      }
      if (!outcome) {
        // Some records may already be replaced: the old window no longer
        // holds for all of them, so every record is checked next time.
        w.lower_ = kInf;
        w.upper_ = -kInf;
        return outcome;
      }
    }
    double lower = -kInf, upper = kInf;
    for (std::size_t r = 0; r < w.count_; ++r) narrow(lower, upper, tables.records[r]);
    w.lower_ = lower;
    w.upper_ = upper;
    sort_by_length(w);
    return {};
  }

  // Bit r: registered record r feeds the velocity of a body in `bodies`.
  static std::uint64_t records_of(const Tables& tables, std::uint32_t bodies) {
    std::uint64_t m = 0;
    for (std::size_t i = 0; i < tables.row_count; ++i) {
      const std::size_t k = tables.rows[i];
      if (((bodies >> k) & 1u) == 0) continue;
      const BodyChain& c = tables.chains[k];
      if (c.pair_count > 2) fault("body chain with " + text::integer(c.pair_count) + " pairs");
      if (c.pair_count >= 1) m |= std::uint64_t{1} << c.first;
      if (c.pair_count >= 2) m |= std::uint64_t{1} << c.second;
    }
    return m;
  }

  // Evaluates the registered records at et, two at a time in length order:
  // positions of all, velocities of those in `with_velocity` (a pair with one
  // such record takes both). Returns the records whose velocities were formed.
  static std::uint64_t evaluate_records(ForceEvalWorkspace& w, double et, std::uint64_t with_velocity,
                                        bool positions, std::array<kernels::State, kMaxUniqueSegments + 1>& out) {
    Tables& tables = w.tables();
    std::uint64_t formed = 0;
    kernels::State spare;
    for (std::size_t i = 0; i < w.count_; i += kLanes) {
      std::array<const UniqueSegment*, kLanes> group;
      std::array<kernels::State*, kLanes> into;
      std::uint64_t bits = 0;
      for (std::size_t l = 0; l < kLanes; ++l) {
        // An odd last record is paired with itself, into a spare state.
        const bool real = i + l < w.count_;
        const std::size_t k = tables.by_length[real ? i + l : i];
        group[l] = &tables.records[k];
        into[l] = real ? &out[k] : &spare;
        if (real) bits |= std::uint64_t{1} << k;
      }
      const bool velocity = (with_velocity & bits) != 0;
      if (!positions && !velocity) continue;
      const std::size_t n = group[0]->n;
      if (n == 0 || n > kMaxChebyshevCoeffs) {
        fault("segment record " + text::integer(tables.by_length[i]) + " holds " + text::integer(n) + " coefficients");
      }
      if (velocity) {
        evaluate_lanes<true>(group, n, et, into);
        formed |= bits;
      } else {
        evaluate_lanes<false>(group, n, et, into);
      }
      for (kernels::State* st : into) {
        for (std::size_t c = 0; c < 3; ++c) {
          (*st)[c] *= kKmToAu;
          (*st)[c + 3] *= kKmPerSecondToAuPerDay;
        }
      }
    }
    return formed;
  }

  // Sums the velocities of the bodies in `bodies` whose records all have
  // theirs in `formed`, into the integration frame; returns those bodies.
  static std::uint32_t fill_velocities(const DynamicalSystem& system, const Tables& tables, std::uint32_t bodies,
                                       std::uint64_t formed,
                                       const std::array<kernels::State, kMaxUniqueSegments + 1>& states,
                                       EpochSlot& slot) {
    std::uint32_t filled = 0;
    for (std::size_t i = 0; i < tables.row_count; ++i) {
      const std::size_t k = tables.rows[i];
      if (((bodies >> k) & 1u) == 0) continue;
      const BodyChain& chain = tables.chains[k];
      std::array<double, 3> v{};
      bool complete = true;
      for (std::uint64_t j = 0; j < chain.pair_count; ++j) {
        const std::uint64_t r = j == 0 ? chain.first : chain.second;
        if (((formed >> r) & 1u) == 0) complete = false;
        const kernels::State& c = states[r];
        v = {v[0] + c[3], v[1] + c[4], v[2] + c[5]};
      }
      if (!complete) continue;
      std::array<double, 3> unused{};
      rotate_into_frame(system.frame, unused, v);
      slot.velocities[k] = v;
      filled |= std::uint32_t{1} << k;
    }
    return filled;
  }

  // Makes every registered record cover et (the window check first).
  static std::expected<void, SpkError> cover(const DynamicalSystem& system, ForceEvalWorkspace& w, double t,
                                             double et) {
    if (w.registered_) {
      if (!(w.lower_ <= et && et <= w.upper_)) return refresh(system, w, t, et);
      return {};
    }
    return register_all(system, w, t, et);
  }

  // Adds the velocities in `missing` to epoch slot i.
  static std::expected<void, SpkError> add_velocities(const DynamicalSystem& system, ForceEvalWorkspace& w,
                                                      std::size_t i, std::uint32_t missing) {
    Tables& tables = w.tables();
    EpochSlot& slot = tables.slots[i];
    const double t = slot.epoch;
    const double et = kernels::et_from_mjd(t);
    if (auto ok = cover(system, w, t, et); !ok) return ok;
    std::array<kernels::State, kMaxUniqueSegments + 1> states;
    const std::uint64_t formed = evaluate_records(w, et, records_of(tables, missing), false, states);
    slot.velocities_filled |= fill_velocities(system, tables, missing, formed, states, slot);
    return {};
  }

  static std::expected<std::size_t, SpkError> states_at(const DynamicalSystem& system, ForceEvalWorkspace& w,
                                                        double t, VelocityMask velocities) {
    const auto settled = [&](std::size_t i) -> std::expected<std::size_t, SpkError> {
      Tables& tables = w.tables();
      const std::uint32_t missing = velocities & tables.row_mask & ~tables.slots[i].velocities_filled;
      if (missing != 0) {
        if (auto ok = add_velocities(system, w, i, missing); !ok) return std::unexpected(std::move(ok.error()));
      }
      w.last_epoch_ = t;
      w.last_slot_ = i;
      return i;
    };
    if (w.ring_count_ > 0 && std::bit_cast<std::uint64_t>(t) == std::bit_cast<std::uint64_t>(w.last_epoch_)) {
      const EpochSlot& last = w.tables_->slots[w.last_slot_];
      if ((velocities & w.tables_->row_mask & ~last.velocities_filled) == 0) return w.last_slot_;
      return settled(w.last_slot_);
    }
    for (std::size_t k = 1; k <= w.ring_count_; ++k) {
      const std::size_t i = (w.ring_head_ + kEpochSlots - k) % kEpochSlots;
      if (w.slot_epochs_[i] == t) return settled(i);
    }
    const double et = kernels::et_from_mjd(t);
    if (auto ok = cover(system, w, t, et); !ok) return std::unexpected(std::move(ok.error()));

    const std::size_t s = w.ring_head_;
    w.ring_head_ = (w.ring_head_ + 1) % kEpochSlots;
    w.ring_count_ = std::min(w.ring_count_ + 1, kEpochSlots);
    w.slot_epochs_[s] = t;

    Tables& tables = w.tables();
    const std::uint32_t wanted = velocities & tables.row_mask;
    std::array<kernels::State, kMaxUniqueSegments + 1> converted;
    const std::uint64_t formed = evaluate_records(w, et, records_of(tables, wanted), true, converted);

    EpochSlot& slot = tables.slots[s];
    slot.epoch = t;
    for (std::size_t i = 0; i < tables.row_count; ++i) {
      const std::size_t k = tables.rows[i];
      const BodyChain& chain = tables.chains[k];
      std::array<double, 3> p{};
      if (chain.pair_count > 2) fault("body chain with " + text::integer(chain.pair_count) + " pairs");
      for (std::uint64_t j = 0; j < chain.pair_count; ++j) {
        const kernels::State& c = converted[j == 0 ? chain.first : chain.second];
        p = {p[0] + c[0], p[1] + c[1], p[2] + c[2]};
      }
      std::array<double, 3> unused{};
      rotate_into_frame(system.frame, p, unused);
      slot.positions[k] = p;
    }
    slot.velocities_filled = fill_velocities(system, tables, wanted, formed, converted, slot);
    w.last_epoch_ = t;
    w.last_slot_ = s;
    return s;
  }
};

std::expected<std::size_t, SpkError> perturber_states_at(const DynamicalSystem& system, ForceEvalWorkspace& workspace,
                                                         double t, VelocityMask velocities) {
  return PerturberCacheAccess::states_at(system, workspace, t, velocities);
}

std::optional<PerturberState> body_state_ssb_spk(const DynamicalSystem& system, const Origin& body, double t) {
  if (origins_match(body, Origin::SolarSystemBarycenter)) return std::nullopt;
  const kernels::SPKSet& spk = *system.spk;
  const double et = kernels::et_from_mjd(t);
  PerturberState out;
  const NaifChain chain = body_chain(body);
  for (const NaifPair& pair : chain.view()) {
    if (spk.pair_count() == 0) return std::nullopt;
    const kernels::SpkSegmentList* list = spk.find(pair.target, pair.center);
    if (list == nullptr) return std::nullopt;
    const kernels::SpkSegment* segment = list->covering(et);
    if (segment == nullptr) return std::nullopt;
    auto state = segment->state_at(t);
    if (!state) return std::nullopt;
    for (std::size_t c = 0; c < 3; ++c) {
      out.position[c] += (*state)[c] / kAuKm;
      out.velocity[c] += (*state)[c + 3] / kAuKm * 86400.0;
    }
  }
  rotate_into_frame(system.frame, out.position, out.velocity);
  return out;
}

std::optional<PerturberState> perturber_state_at(const DynamicalSystem& system, const Origin& body,
                                                 const std::optional<Origin>& current_origin,
                                                 ForceEvalWorkspace& workspace, double t) {
  const bool barycentre = origins_match(body, Origin::SolarSystemBarycenter);
  if (!current_origin) {
    if (barycentre) return PerturberState{};
    return body_state_ssb_spk(system, body, t);
  }
  std::optional<PerturberState> b;
  if (!barycentre) {
    b = body_state_ssb_spk(system, body, t);
    if (!b) return std::nullopt;
  }
  const PerturberNode* origin = find_top_level(system.perturbers, *current_origin);
  if (origin == nullptr) return b;
  check_slot(origin->state_slot);
  auto s = perturber_states_at(system, workspace, t, VelocityMask{1} << origin->state_slot);
  if (!s) return std::nullopt;
  const EpochSlot& slot = workspace.epoch_slot(*s);
  PerturberState out = b.value_or(PerturberState{});
  for (std::size_t c = 0; c < 3; ++c) {
    out.position[c] -= slot.positions[origin->state_slot][c];
    out.velocity[c] -= slot.velocities[origin->state_slot][c];
  }
  return out;
}

std::size_t collect_perturber_gms(const DynamicalSystem& system, const EpochSlot& slot,
                                  std::span<PointMassItem, kMaxStateSlots> items) {
  auto item = [&](std::uint64_t state_slot, double gm) {
    check_slot(state_slot);
    const auto& p = slot.positions[state_slot];
    const auto& v = slot.velocities[state_slot];
    return PointMassItem{gm, p[0], p[1], p[2], v[0], v[1], v[2]};
  };
  if (system.gm_list_len != 0) {
    if (system.gm_list_len > kMaxStateSlots) fault("GM list of " + text::integer(system.gm_list_len) + " entries");
    for (std::size_t i = 0; i < system.gm_list_len; ++i) {
      items[i] = item(system.gm_list[i].state_slot, system.gm_list[i].gm);
    }
    return system.gm_list_len;
  }
  std::size_t n = 0;
  auto push = [&](const PerturberNode& node) {
    if (n >= kMaxStateSlots) fault("more than 32 point-mass perturbers");
    items[n++] = item(node.state_slot, body_tree_total_gm(node));
  };
  const PerturberNode* sun = find_top_level(system.perturbers, Origin::Sun);
  if (sun != nullptr) push(*sun);
  for (const PerturberNode& node : system.perturbers) {
    if (!origins_match(node.origin, Origin::Sun)) push(node);
  }
  return n;
}

}  // namespace korvanis::forces
