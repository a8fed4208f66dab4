// Gravitational parameters by NAIF body id, as a text PCK states them (km^3/s^2),
// handed out through a scale so that consumers see the engine's units.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>

namespace korvanis::kernels {

using GmEntries = std::unordered_map<std::int32_t, double>;

// km^3/s^2 -> au^3/day^2: 86400^2 / 149597870.7^3.
inline constexpr double kGmScaleAuDay = 2.2297247205467538e-15;

class GmTable {
 public:
  GmTable() = default;
  GmTable(GmEntries entries, double scale) : entries_(std::move(entries)), scale_(scale) {}

  // entries[id] x scale, or none when the id is absent.
  std::optional<double> get(std::int32_t id) const {
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    return it->second * scale_;
  }

  const GmEntries& entries() const { return entries_; }
  double scale() const { return scale_; }

 private:
  GmEntries entries_;
  double scale_ = kGmScaleAuDay;
};

}  // namespace korvanis::kernels
