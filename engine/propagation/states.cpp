/*
 * Builds the output table from columns that the caller hands over and fills in its optional
 * per-row data. Both factories check column lengths first and then move the columns in, with the
 * extended variant delegating to the plain one. A length mismatch or a row beyond the table ends
 * in a fault, not in a returned error.
 */
#include "propagation/states.h"

#include "text/fault.h"
#include "text/format.h"

namespace korvanis::propagation {

namespace {
void check_length(std::size_t ids, std::size_t other, const char* what) {
  if (ids != other)
    fault(text::fill("orbit_ids and {} must have the same length (left: {}, right: {})", what, text::integer(ids),
                     text::integer(other)));
}
}  // namespace

States States::make(std::vector<std::string> orbit_ids, std::vector<EpochState> coordinates,
                    std::vector<std::optional<std::array<double, 36>>> covariances) {
  check_length(orbit_ids.size(), coordinates.size(), "coordinates");
  check_length(orbit_ids.size(), covariances.size(), "covariances");
  States s;
  // The count is taken before orbit_ids is moved from, since its size cannot be relied on
  // afterwards. The columns not passed in get n empty entries, so all six stay equally long.
  const std::size_t n = orbit_ids.size();
  s.object_ids = repeat_optional_text(std::nullopt, n);
  s.extended_covariances.resize(n);
  s.wide_cross_covariances.resize(n);
  s.orbit_ids = std::move(orbit_ids);
  s.coordinates = std::move(coordinates);
  s.covariances = std::move(covariances);
  return s;
}

States States::with_extended_covariances(std::vector<std::string> orbit_ids, std::vector<EpochState> coordinates,
                                         std::vector<std::optional<std::array<double, 36>>> covariances,
                                         std::vector<std::optional<coords::ExtendedCovariance>> extended) {
  // This check must come before make, which takes orbit_ids away.
  check_length(orbit_ids.size(), extended.size(), "extended covariances");
  States s = make(std::move(orbit_ids), std::move(coordinates), std::move(covariances));
  s.extended_covariances = std::move(extended);
  return s;
}

void States::set_wide_cross_covariance(std::size_t row, std::optional<orbits::WideCrossCovariance> value) {
  if (row >= wide_cross_covariances.size())
    fault("wide cross-covariance row " + text::integer(row) + " beyond the table of " +
          text::integer(wide_cross_covariances.size()) + " rows");
  // Assigning the pointer frees any carrier the row held before.
  wide_cross_covariances[row] = value ? std::make_unique<orbits::WideCrossCovariance>(std::move(*value)) : nullptr;
}

std::vector<std::optional<std::string>> repeat_optional_text(std::optional<std::string> value, std::size_t n) {
  std::vector<std::optional<std::string>> out;
  if (n == 0) return out;
  out.reserve(n);
  // For n = 3 this copies twice and the last entry is moved. The early return for n = 0 keeps that
  // final push from adding an entry.
  for (std::size_t i = 0; i + 1 < n; ++i) out.push_back(value);
  out.push_back(std::move(value));
  return out;
}

}  // namespace korvanis::propagation
