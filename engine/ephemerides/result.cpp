/*
 * Collects ephemeris rows as parallel columns, then regroups their sensitivities into one chain
 * per orbit and observatory code, and finally turns angles from radians into degrees. Index k
 * means the same row in every column and in the sensitivity list, so whatever adds rows must
 * extend them all together. Rows are pushed or appended first, assemble_ephemeris then consumes
 * the columns, and finish_ephemeris_output rescales the result. That last step multiplies in
 * place, so it must run exactly once per result.
 */
#include "ephemerides/result.h"

#include <map>
#include <unordered_map>
#include <utility>

#include "text/fault.h"
#include "text/format.h"
#include "text/overloaded.h"
#include "text/utf8.h"

namespace korvanis::ephemerides {

namespace {

// Moves the elements rather than the vector, so what `to` already holds stays in front and the
// source is left with moved-from elements.
template <class T>
void append_column(std::vector<T>& to, std::vector<T>&& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// Degrees per radian.
constexpr double kDegrees = 57.29577951308232;
// Which of the six observables are angles or angular rates.
constexpr std::array<double, 6> kAngularScale = {1.0, kDegrees, kDegrees, 1.0, kDegrees, kDegrees};

// The block is stored row by row, one row of `stride` entries per observable, so entry k of
// observable q sits at q * stride + k. Only the observable's unit changes; the parameters a
// derivative is taken by keep theirs.
void scale_rows(double* block, std::size_t stride) {
  for (std::size_t q = 0; q < 6; ++q)
    for (std::size_t k = 0; k < stride; ++k) block[q * stride + k] *= kAngularScale[q];
}

void to_degrees(std::optional<double>& angle) {
  if (angle) *angle *= kDegrees;
}

// Takes raw code bytes that need not have passed through ObserverRequest, so the decoding must
// cope with invalid UTF-8.
std::string code_as_text(const coords::ObsCode& code) {
  return text::decode_lossy(std::string_view(reinterpret_cast<const char*>(code.data()), code.size()));
}

}  // namespace

// The visitor has one lambda per kind of warning, and std::visit needs them all covered: a new
// kind without a lambda here does not compile.
std::string EphemerisWarning::to_string() const {
  auto code = [](const std::optional<std::string>& c) { return text::optional(c); };
  return std::visit(
      Overloaded{
          [](const Propagation& w) { return "propagation warning: " + w.warning.to_string(); },
          [&](const ChainRowSkipped& w) {
            return text::fill("sensitivity-chain row skipped (orbit_id = {}, obs_code = {}): {}", w.orbit_id,
                              code(w.obs_code), w.reason);
          },
          [&](const CachePlaceholderRow& w) {
            return text::fill("cache update: placeholder row (unusable astrometry) pushed for obs_code = {}: {}",
                              code(w.obs_code), w.reason);
          },
          [](const CacheMarginalCovariance& w) {
            return text::fill(
                "cache update: the sky covariances are marginal over the cache's own {}-wide state-parameter joint; "
                "the `input_cov` argument did not enter them (a 6x6 cannot express the state-parameter cross block "
                "or the parameter block)",
                text::integer(w.width));
          },
          [](const OffGroundShell& w) {
            return text::fill(
                "obs code {} sits {} km from Earth's center — neither the geocenter nor the {}–{} km shell a site on "
                "Earth occupies — and is not a registered spacecraft, so zenith angle, azimuth and hour angle were "
                "left unset for its rows (RA/Dec and the rest are unaffected). If this is a space-based observatory, "
                "register its code in SPACECRAFT_OBSERVERS; if it should be a ground site, check the observer state "
                "— a position supplied in metres rather than kilometres lands about here",
                w.obs_code, text::fixed(w.distance_km, 1), text::fixed(w.shell_min_km, 1),
                text::fixed(w.shell_max_km, 1));
          },
      },
      value);
}

void EphemerisRows::reserve(std::size_t n) {
  orbit_ids.reserve(n);
  object_ids.reserve(n);
  sky_states.reserve(n);
  sky_covariances.reserve(n);
  observers.reserve(n);
  // The loop over addresses works because these columns all share one element type; a column of
  // another type needs its own line.
  for (auto* column :
       {&light_times, &phase_angles, &elongations, &heliocentric_distances, &observer_distances, &magnitudes,
        &magnitude_sigmas, &zenith_angles, &azimuths, &hour_angles, &lunar_elongations, &position_angles, &sky_rates}) {
    column->reserve(n);
  }
  light_time_states.reserve(n);
  state_covariances.reserve(n);
}

// Each column must be listed here: one left out would fall behind the others, and later rows would
// pair with the wrong values.
void EphemerisRows::append(EphemerisRows&& o) {
  append_column(orbit_ids, std::move(o.orbit_ids));
  append_column(object_ids, std::move(o.object_ids));
  append_column(sky_states, std::move(o.sky_states));
  append_column(sky_covariances, std::move(o.sky_covariances));
  append_column(observers, std::move(o.observers));
  append_column(light_times, std::move(o.light_times));
  append_column(phase_angles, std::move(o.phase_angles));
  append_column(elongations, std::move(o.elongations));
  append_column(heliocentric_distances, std::move(o.heliocentric_distances));
  append_column(observer_distances, std::move(o.observer_distances));
  append_column(magnitudes, std::move(o.magnitudes));
  append_column(magnitude_sigmas, std::move(o.magnitude_sigmas));
  append_column(zenith_angles, std::move(o.zenith_angles));
  append_column(azimuths, std::move(o.azimuths));
  append_column(hour_angles, std::move(o.hour_angles));
  append_column(lunar_elongations, std::move(o.lunar_elongations));
  append_column(position_angles, std::move(o.position_angles));
  append_column(sky_rates, std::move(o.sky_rates));
  append_column(light_time_states, std::move(o.light_time_states));
  append_column(state_covariances, std::move(o.state_covariances));
}

// Adds exactly one entry to every column and one sensitivity record. Values not known at this
// point get an empty entry, which keeps the row's index the same everywhere.
void EphemerisColumns::push_row(const std::string& orbit_id, const StateRecord& sky,
                                const std::optional<Matrix6>& covariance, const ObserverRequest& observer,
                                const std::optional<Matrix6>& jacobian, double light_time) {
  EphemerisRows& r = rows;
  r.orbit_ids.push_back(orbit_id);
  r.object_ids.emplace_back();
  r.sky_states.push_back(sky);
  r.sky_covariances.push_back(covariance);
  r.observers.emplace_back(observer);
  r.light_times.emplace_back(light_time);
  for (auto* column : {&r.phase_angles, &r.elongations, &r.heliocentric_distances, &r.observer_distances, &r.magnitudes,
                       &r.magnitude_sigmas, &r.zenith_angles, &r.azimuths, &r.hour_angles, &r.lunar_elongations,
                       &r.position_angles, &r.sky_rates}) {
    column->emplace_back();
  }
  r.light_time_states.emplace_back();
  r.state_covariances.emplace_back();
  // Only the 6x6 Jacobian is supplied; the wide Jacobian and both Hessians keep their defaults.
  RowSensitivity s;
  s.jacobian = jacobian;
  sensitivities.push_back(std::move(s));
}

void EphemerisColumns::push_propagation_warnings(std::span<const propagation::PropagationWarning> list) {
  warnings.reserve(warnings.size() + list.size());
  for (const auto& w : list) warnings.push_back(EphemerisWarning::Propagation{w});
}

// Warns once per code: the first distance seen is kept and later rows of that code add nothing.
// The scan covers this object's own warnings only, while append joins two lists without comparing
// them.
void EphemerisColumns::warn_off_ground_shell(const coords::ObsCode& code, double distance_km) {
  std::string text = code_as_text(code);
  for (const EphemerisWarning& w : warnings) {
    const auto* off = std::get_if<EphemerisWarning::OffGroundShell>(&w.value);
    if (off != nullptr && off->obs_code == text) return;
  }
  warnings.push_back(EphemerisWarning::OffGroundShell{std::move(text), distance_km});
}

// Rows and sensitivities must be joined in the same order, since assemble_ephemeris pairs them by
// index.
void EphemerisColumns::append(EphemerisColumns&& o) {
  rows.append(std::move(o.rows));
  append_column(sensitivities, std::move(o.sensitivities));
  append_column(warnings, std::move(o.warnings));
}

std::optional<EphemerisRowView> EphemerisResult::row(std::size_t index) const {
  if (index >= rows.size()) return std::nullopt;
  return EphemerisRowView{rows.orbit_ids[index], rows.sky_states[index], rows.sky_covariances[index],
                          rows.observers[index], rows.light_times[index]};
}

EphemerisResult assemble_ephemeris(EphemerisColumns&& columns, const orbits::Orbits& orbits) {
  const std::size_t n = columns.rows.size();
  // The loop below reads both lists with the same k, so unequal lengths would pair rows with
  // foreign partials or read past the end.
  if (columns.sensitivities.size() != n) fault("one sensitivity record per ephemeris row");
  struct Basis {
    coords::Frame frame;
    const std::optional<std::string>* object_id;
  };
  std::unordered_map<std::string_view, Basis> basis;
  for (std::size_t i = 0; i < orbits.size(); ++i) {
    // If an id occurs twice, the later orbit wins: with the same id at positions 0 and 2, the
    // chains take the frame and object id of position 2.
    basis.insert_or_assign(orbits.ids()[i], Basis{orbits.coordinates()[i].frame, &orbits.object_ids()[i]});
  }
  // Chains by (orbit id, code), byte order; the keys view the rows' own texts
  // (a request's code is UTF-8 by construction).
  std::map<std::pair<std::string_view, std::string_view>, std::size_t> order;
  std::vector<ObservableSensitivityChain> chains;
  std::vector<EphemerisWarning> skipped;
  for (std::size_t k = 0; k < n; ++k) {
    const std::string& id = columns.rows.orbit_ids[k];
    const auto& observer = columns.rows.observers[k];
    // A skipped row is missing from the chains only; it stays in the result's rows, and a warning
    // records the reason.
    if (!observer) {
      skipped.push_back(EphemerisWarning::ChainRowSkipped{id, std::nullopt, kRowHasNoObserver});
      continue;
    }
    const coords::ObsCode& bytes = observer->obs_code();
    const std::string_view code(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const auto found = basis.find(id);
    if (found == basis.end()) {
      skipped.push_back(EphemerisWarning::ChainRowSkipped{id, std::string(code), kOrbitNotInInput});
      continue;
    }
    // The map stores a position in `chains`, not a pointer, because growing the vector may move
    // its elements. For rows (B, 500), (A, 500), (B, 500) the positions are 0, 1 and again 0, as
    // try_emplace leaves an existing entry alone.
    auto [slot, created] = order.try_emplace({id, code}, chains.size());
    if (created) {
      ObservableSensitivityChain& fresh = chains.emplace_back();
      fresh.orbit_id = id;
      fresh.obs_code = code;
      fresh.object_id = *found->second.object_id;
      fresh.basis_frame = found->second.frame;
    }
    // Taken after the possible emplace_back above, which could invalidate an earlier reference.
    // The five pushes below keep the chain's lists equally long, in row order.
    ObservableSensitivityChain& chain = chains[slot->second];
    RowSensitivity& s = columns.sensitivities[k];
    chain.epochs.push_back(columns.rows.sky_states[k].epoch.mjd_tdb());
    chain.jacobians.push_back(s.jacobian);
    chain.jacobians_wide.push_back(std::move(s.jacobian_wide));
    chain.hessians.push_back(std::move(s.hessian));
    chain.hessians_wide.push_back(std::move(s.hessian_wide));
  }
  EphemerisResult result;
  result.chains.reserve(chains.size());
  // Walking the map gives the sorted order whatever order the rows came in: in the example above,
  // A's chain comes out before B's. Each position occurs once in the map, so no chain is moved
  // twice.
  for (const auto& [key, index] : order) result.chains.push_back(std::move(chains[index]));
  result.warnings = std::move(columns.warnings);
  append_column(result.warnings, std::move(skipped));
  // The rows go last because the map's keys view their texts and the loops above still read them.
  result.rows = std::move(columns.rows);
  return result;
}

// Expects angles in radians and changes values only, never the number or order of rows, chains or
// warnings.
EphemerisResult finish_ephemeris_output(EphemerisResult result) {
  EphemerisRows& r = result.rows;
  for (StateRecord& s : r.sky_states)
    for (int q = 0; q < 6; ++q) s.elements[q] *= kAngularScale[q];
  for (auto& c : r.sky_covariances) {
    if (!c) continue;
    // A covariance entry carries the units of both its observables, so it takes both factors:
    // entry (0, 1) is multiplied by about 57.3, entry (1, 2) by about 3282.8, and (0, 3) stays as
    // it is.
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 6; ++j) (*c)[i * 6 + j] *= kAngularScale[i] * kAngularScale[j];
  }
  // Holds just the columns that are angles or angular rates. Light times, distances, magnitudes
  // and their sigmas are left out on purpose, and a new angular column must be added here.
  for (auto* column : {&r.phase_angles, &r.elongations, &r.zenith_angles, &r.azimuths, &r.hour_angles,
                       &r.lunar_elongations, &r.position_angles, &r.sky_rates}) {
    for (auto& angle : *column) to_degrees(angle);
  }
  // The second argument is the number of entries per observable and must match how each block is
  // stored: 6, 17, 36 and 81 make 36, 102, 216 and 486 scaled entries. Empty optionals are passed
  // over, so a chain keeps its gaps.
  for (ObservableSensitivityChain& chain : result.chains) {
    for (auto& j : chain.jacobians)
      if (j) scale_rows(j->data(), 6);
    for (auto& j : chain.jacobians_wide)
      if (j) scale_rows((*j)->matrix.data(), 17);
    for (auto& h : chain.hessians)
      if (h) scale_rows((*h)->data(), 36);
    for (auto& h : chain.hessians_wide)
      if (h) scale_rows((*h)->data(), 81);
  }
  return result;
}

}  // namespace korvanis::ephemerides
