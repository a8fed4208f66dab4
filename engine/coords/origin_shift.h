// TEMPORARY stand-in for the origin-shift memo being written on another branch;
// replaced by that branch's file on merge.
#pragma once

#include <array>
#include <expected>
#include <optional>

#include "coords/origin.h"
#include "coords/transform_error.h"
#include "kernels/gm_table.h"
#include "kernels/spk.h"

namespace korvanis::coords {

struct TransformCache {
  struct GmSlot {
    std::optional<Origin> origin;
    double gm = 0.0;
  };
  struct TranslationSlot {
    std::optional<Origin> from;
    Origin to = Origin::SolarSystemBarycenter;
    double epoch = 0.0;
    std::array<double, 6> offset{};
  };
  std::array<GmSlot, 4> gm_slots{};
  std::array<TranslationSlot, 4> translation_slots{};
  const kernels::GmTable* gm_table = nullptr;
  const kernels::SPKSet* spk = nullptr;
  unsigned gm_next = 0;
  unsigned translation_next = 0;

  TransformCache(const kernels::GmTable& gm, const kernels::SPKSet* spk_set) : gm_table(&gm), spk(spk_set) {}
};

std::expected<std::array<double, 6>, TranslationError> spk_state_between(const Origin& origin,
                                                                         const kernels::SPKSet& spk, double epoch);
std::expected<std::array<double, 6>, TransformError> origin_offset_cached(TransformCache& cache, const Origin& from,
                                                                          const Origin& to, double epoch);
std::expected<double, TransformError> origin_gm(TransformCache& cache, const Origin& origin);

}  // namespace korvanis::coords
