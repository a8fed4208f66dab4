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
  for (const NaifPair& p : body_chain(node.origin).view()) {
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
    std::copy(r.x.begin(), r.x.end(), record.x.begin());
    std::copy(r.y.begin(), r.y.end(), record.y.begin());
    std::copy(r.z.begin(), r.z.end(), record.z.begin());
    record.mid = r.mid;
    record.radius = r.radius;
    record.n = n;
    return {};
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
    for (const PerturberNode& node : system.perturbers) {
      auto done = register_node(*system.spk, node, tables, count, lower, upper, t, et);
      for (std::size_t i = 0; done && i < node.satellites.size(); ++i) {
        done = register_node(*system.spk, node.satellites[i], tables, count, lower, upper, t, et);
      }
      if (!done) {
        // Nothing registered: the next call starts again.
        w.count_ = 0;
        return done;
      }
    }
    w.count_ = count;
    w.lower_ = lower;
    w.upper_ = upper;
    w.registered_ = true;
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
    return {};
  }

  static std::expected<std::size_t, SpkError> states_at(const DynamicalSystem& system, ForceEvalWorkspace& w,
                                                        double t) {
    if (w.ring_count_ > 0 && std::bit_cast<std::uint64_t>(t) == std::bit_cast<std::uint64_t>(w.last_epoch_)) {
      return w.last_slot_;
    }
    for (std::size_t k = 1; k <= w.ring_count_; ++k) {
      const std::size_t i = (w.ring_head_ + kEpochSlots - k) % kEpochSlots;
      if (w.slot_epochs_[i] == t) {
        w.last_epoch_ = t;
        w.last_slot_ = i;
        return i;
      }
    }
    const double et = kernels::et_from_mjd(t);
    if (w.registered_) {
      if (!(w.lower_ <= et && et <= w.upper_)) {
        if (auto ok = refresh(system, w, t, et); !ok) return std::unexpected(std::move(ok.error()));
      }
    } else if (auto ok = register_all(system, w, t, et); !ok) {
      return std::unexpected(std::move(ok.error()));
    }

    const std::size_t s = w.ring_head_;
    w.ring_head_ = (w.ring_head_ + 1) % kEpochSlots;
    w.ring_count_ = std::min(w.ring_count_ + 1, kEpochSlots);
    w.slot_epochs_[s] = t;

    Tables& tables = w.tables();
    std::array<kernels::State, kMaxUniqueSegments> converted;
    for (std::size_t r = 0; r < w.count_; ++r) {
      const UniqueSegment& rec = tables.records[r];
      const std::size_t n = rec.n;
      kernels::State st = kernels::spk_segment_state({rec.x.data(), n}, {rec.y.data(), n}, {rec.z.data(), n},
                                                     rec.mid, rec.radius, et);
      for (std::size_t i = 0; i < 3; ++i) {
        st[i] *= kKmToAu;
        st[i + 3] *= kKmPerSecondToAuPerDay;
      }
      converted[r] = st;
    }

    EpochSlot& slot = tables.slots[s];
    slot.epoch = t;
    auto fill_row = [&](const PerturberNode& node) {
      check_slot(node.state_slot);
      const BodyChain& chain = tables.chains[node.state_slot];
      if (chain.pair_count > 2) fault("body chain with " + text::integer(chain.pair_count) + " pairs");
      std::array<double, 3> p{}, v{};
      for (std::uint64_t i = 0; i < chain.pair_count; ++i) {
        const std::uint64_t r = i == 0 ? chain.first : chain.second;
        if (r >= w.count_) fault("segment record " + text::integer(r) + " is not registered");
        for (std::size_t c = 0; c < 3; ++c) {
          p[c] += converted[r][c];
          v[c] += converted[r][c + 3];
        }
      }
      rotate_into_frame(system.frame, p, v);
      slot.positions[node.state_slot] = p;
      slot.velocities[node.state_slot] = v;
    };
    for (const PerturberNode& node : system.perturbers) {
      fill_row(node);
      for (const PerturberNode& satellite : node.satellites) fill_row(satellite);
    }
    w.last_epoch_ = t;
    w.last_slot_ = s;
    return s;
  }
};

std::expected<std::size_t, SpkError> perturber_states_at(const DynamicalSystem& system, ForceEvalWorkspace& workspace,
                                                         double t) {
  return PerturberCacheAccess::states_at(system, workspace, t);
}

std::optional<PerturberState> body_state_ssb_spk(const DynamicalSystem& system, const Origin& body, double t) {
  if (origins_match(body, Origin::SolarSystemBarycenter)) return std::nullopt;
  const kernels::SPKSet& spk = *system.spk;
  const double et = kernels::et_from_mjd(t);
  PerturberState out;
  for (const NaifPair& pair : body_chain(body).view()) {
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
  auto s = perturber_states_at(system, workspace, t);
  if (!s) return std::nullopt;
  check_slot(origin->state_slot);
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
