// TEMPORARY stand-in; see origin_shift.h.
#include "coords/origin_shift.h"

#include <bit>
#include <cstdint>
#include <utility>
#include <vector>

namespace korvanis::coords {

namespace {
std::vector<std::pair<std::int32_t, std::int32_t>> chain(const Origin& o) {
  switch (o.tag()) {
    case OriginTag::SolarSystemBarycenter: return {};
    case OriginTag::Sun: return {{10, 0}};
    case OriginTag::Mercury: return {{199, 1}, {1, 0}};
    case OriginTag::Venus: return {{299, 2}, {2, 0}};
    case OriginTag::Earth:
    case OriginTag::Observatory: return {{399, 3}, {3, 0}};
    case OriginTag::Moon: return {{301, 3}, {3, 0}};
    case OriginTag::Asteroid:
      return {{static_cast<std::int32_t>(2000000 + o.asteroid_number()), 10}, {10, 0}};
    default: {
      const auto id = static_cast<std::int32_t>(static_cast<int>(o.tag()) - 2);
      return {{id, 0}};
    }
  }
}
}  // namespace

std::expected<std::array<double, 6>, TranslationError> spk_state_between(const Origin& origin,
                                                                         const kernels::SPKSet& spk, double epoch) {
  std::array<double, 6> sum{};
  for (const auto& [target, center] : chain(origin)) {
    const auto* list = spk.find(target, center);
    if (list == nullptr) return std::unexpected(TranslationError{TranslationError::MissingSegment{target, center}});
    auto s = list->state(epoch);
    if (!s) return std::unexpected(TranslationError{TranslationError::Spk{s.error()}});
    for (int k = 0; k < 6; ++k) sum[k] += (*s)[k];
  }
  return sum;
}

std::expected<std::array<double, 6>, TransformError> origin_offset_cached(TransformCache& cache, const Origin& from,
                                                                          const Origin& to, double epoch) {
  for (const auto& slot : cache.translation_slots) {
    if (slot.from && *slot.from == from && slot.to == to &&
        std::bit_cast<std::uint64_t>(slot.epoch) == std::bit_cast<std::uint64_t>(epoch))
      return slot.offset;
  }
  if (cache.spk == nullptr) return std::unexpected(TransformError{TransformError::MissingSPK{from, to}});
  auto a = spk_state_between(from, *cache.spk, epoch);
  if (!a) return std::unexpected(TransformError{TransformError::Translation{a.error()}});
  auto b = spk_state_between(to, *cache.spk, epoch);
  if (!b) return std::unexpected(TransformError{TransformError::Translation{b.error()}});
  std::array<double, 6> off{};
  for (int k = 0; k < 3; ++k) off[k] = ((*a)[k] - (*b)[k]) / 149597870.7;
  for (int k = 3; k < 6; ++k) off[k] = ((*a)[k] - (*b)[k]) / 149597870.7 * 86400.0;
  cache.translation_slots[cache.translation_next] = {from, to, epoch, off};
  cache.translation_next = (cache.translation_next + 1) % 4;
  return off;
}

std::expected<double, TransformError> origin_gm(TransformCache& cache, const Origin& o) {
  for (const auto& slot : cache.gm_slots)
    if (slot.origin && *slot.origin == o) return slot.gm;
  double gm;
  if (auto g = gm_of_origin(*cache.gm_table, o)) {
    gm = *g;
  } else if (o != Origin::SolarSystemBarycenter) {
    return std::unexpected(TransformError{TransformError::MissingGravitationalParameter{o}});
  } else {
    double sum = -0.0;
    for (std::int32_t id : {10, 199, 299, 399, 301, 4, 5, 6, 7, 8, 9})
      if (auto g = cache.gm_table->get(id)) sum += *g;
    if (sum > 0.0) {
      gm = sum;
    } else if (auto s = gm_of_origin(*cache.gm_table, Origin::Sun)) {
      gm = *s;
    } else {
      return std::unexpected(TransformError{TransformError::MissingGravitationalParameter{Origin::Sun}});
    }
  }
  cache.gm_slots[cache.gm_next] = {o, gm};
  cache.gm_next = (cache.gm_next + 1) % 4;
  return gm;
}

}  // namespace korvanis::coords
