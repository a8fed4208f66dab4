/*
 * Copies orbit tables and writes a fit's covariance into row 0 of one. The solved matrix is read
 * by column slots and split up: blocks belonging to one parameter group go into copies of the
 * row's parameter records, state terms into the coordinate, and the remaining cross terms into a
 * new sparse record. Considered parameters add their terms from separate blocks. The table is then
 * rebuilt from the edited copies and replaced by the last statement, so the steps before it read
 * the old contents.
 */
#include "od/fit_covariance.h"

#include <vector>

#include "text/fault.h"

namespace korvanis::od {

namespace {

using orbits::ParameterIdentity;
using orbits::ParameterKind;

using coords::kSolvedDim;
// Row stride of both consider blocks: element (r, t) of either one sits at r * C + t.
constexpr std::size_t C = fit::kMaxParameterColumns;

bool non_zero(double v) { return !(v == 0.0); }  // NaN counts as non-zero

// Ties a solved parameter to its column in the solved matrix. The same number is its row in the
// solved-versus-considered block.
struct SolvedKey {
  ParameterIdentity id;
  std::uint64_t column;
};

// Two axes of one segment already share a 3×3 block in the thrust record, so the pair loops use
// this test to avoid storing their covariance a second time.
bool same_thrust_segment(const ParameterIdentity& a, const ParameterIdentity& b) {
  return a.kind() == ParameterKind::Thrust && b.kind() == ParameterKind::Thrust && a.segment() == b.segment();
}

}  // namespace

// The table is rebuilt from ids, object ids and coordinates, and the other per-row columns are
// then copied one by one. A column added to the table type has to be copied here too, or clones
// lose it.
orbits::Orbits clone_orbits(const orbits::Orbits& src) {
  std::vector<std::string> ids(src.ids().begin(), src.ids().end());
  std::vector<std::optional<std::string>> object_ids(src.object_ids().begin(), src.object_ids().end());
  std::vector<coords::Coordinate> rows(src.coordinates().begin(), src.coordinates().end());
  auto out = orbits::Orbits::try_new(std::move(ids), std::move(object_ids), std::move(rows));
  if (!out) fault("copying an orbit table preserves its schema");
  for (std::size_t i = 0; i < src.size(); ++i) {
    out->non_grav()[i] = src.non_grav()[i];
    out->srp()[i] = src.srp()[i];
    out->photometry()[i] = src.photometry()[i];
    out->set_thrust_params(i, src.thrust()[i]);
    const orbits::WideCrossCovariance* w = src.wide_cross_covariance(i);
    out->set_wide_cross_covariance(i, w ? std::optional<orbits::WideCrossCovariance>(*w) : std::nullopt);
  }
  return std::move(*out);
}

// Edits copies of row 0's records and leaves `table` untouched until the final assignment. A
// record the row does not have is not created for the sake of its variance.
void attach_fit_covariance(orbits::Orbits& table, const std::optional<coords::SolvedCovariance>& covariance,
                           const ConsiderCovariance* consider) {
  if (!covariance) return;
  const coords::SolvedCovariance& pc = *covariance;
  const auto& m = pc.matrix;
  // The matrix keeps the full stride kSolvedDim however few columns the fit solved, so an index is
  // checked against that frame and not against the width of the fit.
  const auto at = [&m](std::uint64_t r, std::uint64_t c) {
    if (r >= kSolvedDim || c >= kSolvedDim) fault("attach_fit_covariance: a column lies beyond the solved frame");
    return m[r * kSolvedDim + c];
  };
  if (table.empty()) fault("attach_fit_covariance: the orbit table has no row 0");

  std::optional<orbits::NonGravParams> ng = table.non_grav()[0];
  std::optional<orbits::SRPForceParams> srp = table.srp()[0];
  std::optional<orbits::ThrustParams> thrust = table.thrust()[0];

  if (pc.marsden_slot && ng) {
    const std::uint64_t a = *pc.marsden_slot;
    // The block covers columns a to a + 2. A start of 14 ends at column 16, the highest column
    // accepted for the other solved parameters below.
    if (a > 14) fault("attach_fit_covariance: the Marsden block lies beyond the solved frame");
    orbits::Matrix3 block{};
    for (std::size_t i = 0; i < 3; ++i) {
      for (std::size_t j = 0; j < 3; ++j) block[i * 3 + j] = at(a + i, a + j);
    }
    ng->covariance = block;
  }
  if (pc.dt_slot && ng) ng->non_grav_dt_variance = at(*pc.dt_slot, *pc.dt_slot);
  if (pc.n_thrust_segments > 3) fault("attach_fit_covariance: at most three thrust triples");
  if (pc.n_thrust_segments > 0 && thrust) {
    for (std::size_t k = 0; k < pc.n_thrust_segments; ++k) {
      // Slot k counts solved segments, while s is the segment's place in the thrust record. When
      // just the second correction was solved, k = 0 leads to s = 1. An s without a covariance
      // entry is passed over.
      const std::uint64_t s = pc.thrust_correction_index[k];
      if (s >= thrust->correction_covariances.size()) continue;
      const auto& cols = pc.thrust_slots[k];
      orbits::Matrix3 block{};
      for (std::size_t p = 0; p < 3; ++p) {
        for (std::size_t q = 0; q < 3; ++q) block[p * 3 + q] = at(cols[p], cols[q]);
      }
      thrust->correction_covariances[s] = block;
    }
  }
  if (pc.amrat_slot && srp) srp->srp_amrat_variance = at(*pc.amrat_slot, *pc.amrat_slot);

  // Extended covariance of row 0.
  std::optional<coords::ExtendedCovariance> extended;
  // Gives the column t that a considered parameter has in both consider blocks. It dereferences
  // `consider`, so it may be called only where that pointer is known to be set.
  const auto consider_index = [consider](const ParameterIdentity& id) -> std::optional<std::size_t> {
    for (std::size_t t = 0; t < consider->n_considered && t < C; ++t) {
      if (consider->considered[t] && *consider->considered[t] == id) return t;
    }
    return std::nullopt;
  };
  // The Marsden parameters count as considered only when all three are found; one missing sends
  // the code to the solved-slot branch below.
  bool considers_marsden = false;
  std::array<std::size_t, 3> marsden_t{};
  if (consider) {
    considers_marsden = true;
    for (std::uint32_t i = 0; i < 3; ++i) {
      const auto t = consider_index(ParameterIdentity::marsden(i));
      if (!t) considers_marsden = false;
      else marsden_t[i] = *t;
    }
  }
  const bool ng_has_cov = ng && ng->covariance;
  if (considers_marsden) {
    if (ng_has_cov && consider->solved_cross && consider->solved_cross_rows >= 1) {
      coords::ExtendedCovariance x;
      for (std::size_t i = 0; i < 6; ++i) {
        for (std::size_t j = 0; j < 3; ++j) {
          // Rows that the block does not have are read as zero: with four rows, the terms of state
          // components 4 and 5 become 0.
          x.cross[i * 3 + j] = i < consider->solved_cross_rows ? (*consider->solved_cross)[i * C + marsden_t[j]] : 0.0;
        }
      }
      x.params = *ng->covariance;
      extended = x;
    }
  } else if (pc.marsden_slot && ng_has_cov) {
    coords::ExtendedCovariance x;
    for (std::size_t i = 0; i < 6; ++i) {
      for (std::size_t j = 0; j < 3; ++j) x.cross[i * 3 + j] = at(i, *pc.marsden_slot + j);
    }
    x.params = *ng->covariance;
    extended = x;
  }
  if (extended) {
    // An extended covariance whose cross terms are all zero is dropped. The 3×3 parameter block is
    // not lost, because it also stands in the non-gravitational record.
    bool any = false;
    for (double v : extended->cross) any = any || non_zero(v);
    if (!any) extended.reset();
  }

  // Solved keys: DT, AMRAT, thrust axes, then Marsden last.
  std::vector<SolvedKey> keys;
  // The order of the keys decides which parameter comes first when a pair is inserted below, so
  // Marsden entries end up second in pairs with other solved parameters.
  if (pc.dt_slot) keys.push_back({ParameterIdentity::dt(), *pc.dt_slot});
  if (pc.amrat_slot) keys.push_back({ParameterIdentity::amrat(), *pc.amrat_slot});
  for (std::size_t k = 0; k < pc.n_thrust_segments; ++k) {
    for (std::uint32_t axis = 0; axis < 3; ++axis) {
      keys.push_back({ParameterIdentity::thrust(pc.thrust_correction_index[k], axis), pc.thrust_slots[k][axis]});
    }
  }
  if (pc.marsden_slot) {
    for (std::uint32_t i = 0; i < 3; ++i) keys.push_back({ParameterIdentity::marsden(i), *pc.marsden_slot + i});
  }

  orbits::WideCrossCovariance cross;
  for (const SolvedKey& key : keys) {
    // State × Marsden terms belong to the extended covariance of the coordinate and are left out
    // here.
    if (key.id.kind() == ParameterKind::Marsden) continue;
    if (key.column > 16) fault("attach_fit_covariance: a solved column lies beyond the solved frame");
    std::array<double, 6> terms{};
    bool any = false;
    // The six terms are stored together as soon as one is non-zero, zeros included.
    for (std::size_t i = 0; i < 6; ++i) {
      terms[i] = at(i, key.column);
      any = any || non_zero(terms[i]);
    }
    if (any) orbits::insert_state_param_cross(cross.state_param_cross, key.id, terms);
  }
  // Starting j at i + 1 visits each unordered pair once and leaves out the diagonal, whose
  // variances are in the parameter records.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    for (std::size_t j = i + 1; j < keys.size(); ++j) {
      const auto& a = keys[i].id;
      const auto& b = keys[j].id;
      if (a.kind() == ParameterKind::Marsden && b.kind() == ParameterKind::Marsden) continue;
      if (same_thrust_segment(a, b)) continue;
      const double v = at(keys[i].column, keys[j].column);
      if (non_zero(v)) orbits::insert_param_pair_cross(cross.param_pair_cross, a, b, v);
    }
  }
  if (consider) {
    const std::size_t k = std::min<std::uint64_t>(consider->n_considered, C);
    for (std::size_t t = 0; t < k; ++t) {
      const auto& entry = consider->considered[t];
      if (!entry || entry->kind() == ParameterKind::Marsden) continue;
      if (consider->solved_cross) {
        const auto& b = *consider->solved_cross;
        const std::uint64_t rows = consider->solved_cross_rows;
        std::array<double, 6> terms{};
        bool any = false;
        for (std::size_t r = 0; r < 6; ++r) {
          terms[r] = r < rows ? b[r * C + t] : 0.0;
          any = any || non_zero(terms[r]);
        }
        if (any) orbits::insert_state_param_cross(cross.state_param_cross, *entry, terms);
        for (const SolvedKey& key : keys) {
          // A solved column without a row in the block has no cross term to read.
          if (key.column >= rows) continue;
          if (same_thrust_segment(*entry, key.id)) continue;
          const double v = b[key.column * C + t];
          if (non_zero(v)) orbits::insert_param_pair_cross(cross.param_pair_cross, *entry, key.id, v);
        }
      }
      // Reads the part of the considered block above the diagonal, so a pair is not entered twice.
      for (std::size_t u = t + 1; u < k; ++u) {
        const auto& other = consider->considered[u];
        if (!other || same_thrust_segment(*entry, *other)) continue;
        const double v = consider->considered_block[t * C + u];
        if (non_zero(v)) orbits::insert_param_pair_cross(cross.param_pair_cross, *entry, *other, v);
      }
    }
  }

  // Rebuild with row 0's covariance and extended covariance replaced.
  std::vector<std::string> ids(table.ids().begin(), table.ids().end());
  std::vector<std::optional<std::string>> object_ids(table.object_ids().begin(), table.object_ids().end());
  std::vector<coords::Coordinate> rows(table.coordinates().begin(), table.coordinates().end());
  if (!rows.empty()) {
    coords::StateCovariance state{};
    // Takes the leading 6×6 corner out of the wide matrix: element (1, 0) moves from index
    // kSolvedDim to index 6.
    for (std::size_t i = 0; i < 6; ++i) {
      for (std::size_t j = 0; j < 6; ++j) state[i * 6 + j] = m[i * kSolvedDim + j];
    }
    rows[0].covariance = state;
    rows[0].extended_covariance = extended;
  }
  auto rebuilt = orbits::Orbits::try_new(std::move(ids), std::move(object_ids), std::move(rows));
  if (!rebuilt) fault("replacing a coordinate with one of the same representation preserves the schema");
  // Row 0 takes the edited copies; the rows after it are carried over as they were.
  for (std::size_t i = 0; i < table.size(); ++i) {
    rebuilt->non_grav()[i] = i == 0 ? ng : table.non_grav()[i];
    rebuilt->srp()[i] = i == 0 ? srp : table.srp()[i];
    rebuilt->photometry()[i] = table.photometry()[i];
    rebuilt->set_thrust_params(i, i == 0 ? thrust : table.thrust()[i]);
    const orbits::WideCrossCovariance* w = table.wide_cross_covariance(i);
    rebuilt->set_wide_cross_covariance(i, w ? std::optional<orbits::WideCrossCovariance>(*w) : std::nullopt);
  }
  // Replaces the cross terms the loop has just copied for row 0. Without any term the row gets no
  // record at all, not an empty one.
  const bool has_terms = !cross.state_param_cross.empty() || !cross.param_pair_cross.empty();
  rebuilt->set_wide_cross_covariance(0, has_terms ? std::optional(std::move(cross)) : std::nullopt);
  table = std::move(*rebuilt);
}

}  // namespace korvanis::od
