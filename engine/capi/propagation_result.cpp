/*
 * Turns a finished propagation into one C record whose arrays and texts are copies held in
 * malloc'ed memory, so C callers can read them without touching C++ types. The filler builds a
 * zeroed local record in stages: rows, sensitivity data, events, mixtures, and last the moved
 * engine result kept behind an opaque pointer. The caller's record is written once, at the end. A
 * failed allocation is thrown as a private exception, which the filler turns into a status and a
 * stored text. The release function undoes a partly built record as well as a complete one,
 * because unfilled pointers are null and unfilled counts are zero.
 */
#include "capi/propagation_result.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <string_view>
#include <variant>

#include "capi/error_state.h"
#include "capi/orbit_conversion.h"
#include "events/records.h"
#include "math/constants.h"
#include "propagation/records.h"
#include "propagation/sample_epoch.h"
#include "text/format.h"

namespace korvanis::capi {

namespace {

namespace ig = integrators;
using propagation::PropagationResult;

using math::kNaN;
constexpr double kKmPerAu = 149597870.7;

// Thrown inside the filler to end it with -5 and a text.
struct AllocationFailure {
  std::string text;
};

// Zeroed memory matters here: pointers and has_ flags not yet filled read as null and 0, which the
// release function and the optional row fields rely on. calloc also refuses a count times size
// that overflows.
template <class T>
T* allocate_array(std::size_t count, std::string_view text) {
  // An empty array is a null pointer and no error, so null here is told apart from a failed
  // allocation, which throws.
  if (count == 0) return nullptr;
  void* p = std::calloc(count, sizeof(T));
  if (p == nullptr) throw AllocationFailure{std::string(text)};
  return static_cast<T*>(p);
}

// A malloc'ed copy; "?" for a text holding a NUL.
char* c_text(std::string_view text) {
  // The search for a NUL comes first because a C reader would stop at it and see a silently
  // shortened text.
  char* p = try_c_string(text.find('\0') == std::string_view::npos ? text : std::string_view("?"));
  if (p == nullptr) throw AllocationFailure{"allocation failed for result text"};
  return p;
}

double norm3(const std::array<double, 3>& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// Gives the fields an event kind may leave out a value that cannot be taken for a measurement. The
// array comes zeroed, and a distance of 0 would read as a real one. It must run before the kind's
// own fields are set, since it overwrites them.
void blank_event(CEventRecord& e) {
  double* doubles[] = {&e.distance_au, &e.distance_km, &e.relative_velocity_au_day, &e.kappa, &e.threshold_below,
                       &e.threshold_above, &e.two_body_energy, &e.jacobi_constant, &e.jacobi_constant_sigma,
                       &e.jacobi_constant_l1, &e.jacobi_constant_l2, &e.impact_latitude_deg,
                       &e.impact_longitude_deg, &e.impact_altitude_km, &e.shadow_fraction, &e.illumination,
                       &e.relative_x, &e.relative_y, &e.relative_z, &e.relative_vx, &e.relative_vy, &e.relative_vz,
                       &e.effective_radius_au, &e.effective_radius_km, &e.sigma_distance_au, &e.ip_linear,
                       &e.ip_second_order, &e.nonlinearity, &e.ip_agm, &e.ip_mc};
  for (double* d : doubles) *d = kNaN;
  // 255 marks a kind that does not apply and -1 an absent periapsis count, as integers have no NaN
  // and 0 could be a real value.
  e.previous_kind = 255;
  e.regime_resolved_kind = 255;
  e.n_periapses = -1;
}

// An absent value becomes the same NaN that blank_event leaves. NaN is not equal to itself, so a
// reader has to test it with isnan.
double value_or_nan(const std::optional<double>& v) { return v ? *v : kNaN; }

// The body-relative state (AU, AU/day) of a periapsis or an impact.
void set_relative_state(CEventRecord& e, const std::array<double, 3>& r, const std::array<double, 3>& v) {
  e.relative_x = r[0];
  e.relative_y = r[1];
  e.relative_z = r[2];
  e.relative_vx = v[0];
  e.relative_vy = v[1];
  e.relative_vz = v[2];
}

// Without a point the three fields keep the NaN from blank_event.
void set_impact_point(CEventRecord& e, const std::optional<ig::ImpactPoint>& point) {
  if (!point) return;
  e.impact_latitude_deg = point->latitude_deg;
  e.impact_longitude_deg = point->longitude_deg;
  e.impact_altitude_km = point->altitude_km;
}

// Shared by capture start and capture end, so both report the same quantities. The four Jacobi
// values are optional and turn into NaN when absent.
void set_capture(CEventRecord& e, const ig::CaptureFields& c) {
  e.distance_au = c.distance_au;
  e.distance_km = c.distance_km;
  e.relative_velocity_au_day = c.relative_speed;
  e.two_body_energy = c.two_body_energy;
  e.jacobi_constant = value_or_nan(c.jacobi_constant);
  e.jacobi_constant_sigma = value_or_nan(c.jacobi_constant_sigma);
  e.jacobi_constant_l1 = value_or_nan(c.jacobi_constant_l1);
  e.jacobi_constant_l2 = value_or_nan(c.jacobi_constant_l2);
}

// The diagnostic kinds have no C form.
bool has_c_form(const ig::PropagationRecord& record) {
  // The counting pass and the filling pass both ask this test, which keeps the number of events
  // written equal to the length allocated. A new record kind without a C form has to be added
  // here, or it reaches fill_event.
  return !(std::holds_alternative<ig::SensitivityThresholdRecord>(record) ||
           std::holds_alternative<ig::LyapunovThresholdRecord>(record) ||
           std::holds_alternative<ig::NonlinearityThresholdRecord>(record) ||
           std::holds_alternative<ig::KeyholeRecord>(record) || std::holds_alternative<ig::BifurcationRecord>(record));
}

// The orbit id, body name and body of a record with a C form.
struct RecordNames {
  // The views own no text: they are valid while the record they came from lives, and fill_event
  // copies them at once.
  std::string_view orbit_id;
  std::optional<std::string_view> body_name;  // none: the record has no body (NULL)
};

RecordNames record_names(const ig::PropagationRecord& record) {
  return std::visit(
      [](const auto& r) -> RecordNames {
        using R = std::decay_t<decltype(r)>;
        // The kinds that need their own treatment come before the general body_name test, as the
        // first matching branch wins. A possible impact keeps its names one level down, behind
        // r.impact.
        if constexpr (std::is_same_v<R, ig::PossibleImpactRecord>) {
          return {r.impact->orbit_id, std::string_view(r.impact->body_name)};
        } else if constexpr (std::is_same_v<R, ig::CovarianceRegimeChangeRecord>) {
          // An empty view gives the C caller an empty string, whereas nullopt in the next branch
          // gives NULL.
          return {r.orbit_id, std::string_view()};
        } else if constexpr (std::is_same_v<R, ig::CentralPeriapseRecord>) {
          return {r.orbit_id, std::nullopt};
        } else if constexpr (requires { r.body_name; }) {
          // Checked at compile time: a kind that has a body_name member uses it, and the remaining
          // kinds fall through to an empty name.
          return {r.orbit_id, std::string_view(r.body_name)};
        } else {
          return {r.orbit_id, std::string_view()};
        }
      },
      record);
}

void fill_event(CEventRecord& e, const ig::PropagationRecord& record,
                const std::map<std::string, std::string, std::less<>>& object_ids) {
  blank_event(e);
  // The text is dereferenced without a check, so a record has to pass has_c_form before it comes
  // here.
  std::string type = *propagation::record_event_text(record);
  // Index 15 is the capital L that ends the 16-character prefix, so "lagrange_point_L1" would
  // become "lagrange_point_l1".
  if (type.starts_with("lagrange_point_L")) type[15] = 'l';
  e.event_type = c_text(type);
  const RecordNames names = record_names(record);
  e.orbit_id = c_text(names.orbit_id);
  // std::less<> lets the map be searched with a string_view without building a string. An orbit id
  // with no entry gets an empty object id, not NULL.
  const auto object = object_ids.find(names.orbit_id);
  e.object_id = c_text(object == object_ids.end() ? std::string_view() : std::string_view(object->second));
  e.body = names.body_name ? c_text(*names.body_name) : nullptr;
  const std::optional<coords::Origin> body = propagation::record_body(record);
  // -1 stands for a record without a body. The branch for covariance regime changes below replaces
  // this value with 0.
  e.body_naif_id = body ? body->naif_id() : -1;
  e.epoch_mjd_tdb = propagation::record_epoch_tdb(record);

  std::visit(
      [&e](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, ig::CloseApproachStartRecord> ||
                      std::is_same_v<R, ig::CloseApproachEndRecord> ||
                      std::is_same_v<R, ig::CentralPeriapseRecord>) {
          e.distance_au = r.distance_au;
          e.distance_km = r.distance_km;
        } else if constexpr (std::is_same_v<R, ig::PeriapsisRecord>) {
          e.distance_au = r.distance_au;
          e.distance_km = r.distance_km;
          e.relative_velocity_au_day = r.relative_speed;
          set_relative_state(e, r.relative_position, r.relative_velocity);
        } else if constexpr (std::is_same_v<R, ig::AtmosphericEntryRecord>) {
          e.distance_au = r.distance_au;
          e.distance_km = r.distance_au * kKmPerAu;
          e.relative_velocity_au_day = norm3(r.relative_velocity);
          set_impact_point(e, r.impact_point);
        } else if constexpr (std::is_same_v<R, ig::AtmosphericExitRecord>) {
          e.distance_au = r.distance_au;
        } else if constexpr (std::is_same_v<R, ig::ImpactRecord>) {
          // The distance is the length of the relative position: (3, 4, 0) would give 5. The
          // kilometre value is then derived from it, so the two agree.
          e.distance_au = norm3(r.relative_position);
          e.distance_km = e.distance_au * kKmPerAu;
          e.relative_velocity_au_day = norm3(r.relative_velocity);
          // The state a B-plane row of the hit is computed from.
          set_relative_state(e, r.relative_position, r.relative_velocity);
          set_impact_point(e, r.impact_point);
        } else if constexpr (std::is_same_v<R, ig::PossibleImpactRecord>) {
          const events::PossibleImpact& p = *r.impact;
          e.distance_au = p.distance_au;
          e.distance_km = p.distance_km;
          e.relative_velocity_au_day = p.relative_velocity_au_day;
          e.effective_radius_au = p.effective_radius_au;
          e.effective_radius_km = p.effective_radius_km;
          e.sigma_distance_au = p.sigma_distance_au;
          e.ip_linear = p.ip_linear;
          e.ip_second_order = value_or_nan(p.ip_second_order);
          e.nonlinearity = value_or_nan(p.nonlinearity);
          e.ip_agm = value_or_nan(p.ip_agm);
          e.ip_mc = value_or_nan(p.ip_mc);
        } else if constexpr (std::is_same_v<R, ig::CovarianceRegimeChangeRecord>) {
          // A regime change reports 0 for body, distances and speed instead of the NaN and -1 set
          // earlier, so this has to stay after the general assignments.
          e.body_naif_id = 0;
          e.distance_au = 0.0;
          e.distance_km = 0.0;
          e.relative_velocity_au_day = 0.0;
          e.previous_kind = r.previous_kind;
          e.regime_resolved_kind = r.resolved_kind;
          e.kappa = r.kappa;
          e.threshold_below = r.threshold_below;
          e.threshold_above = r.threshold_above;
        } else if constexpr (std::is_same_v<R, ig::CaptureStartRecord>) {
          set_capture(e, r);
        } else if constexpr (std::is_same_v<R, ig::CaptureEndRecord>) {
          set_capture(e, r);
          // Replaces the -1 from blank_event, so a count of 0 or more marks a finished capture.
          e.n_periapses = static_cast<std::int32_t>(r.n_periapses);
        } else if constexpr (std::is_same_v<R, ig::ShadowEntryRecord> || std::is_same_v<R, ig::ShadowExitRecord>) {
          e.shadow_fraction = r.shadow_fraction;
          e.illumination = r.illumination;
        } else if constexpr (std::is_same_v<R, ig::LagrangeEntryRecord> ||
                             std::is_same_v<R, ig::LagrangeExitRecord>) {
          e.distance_au = r.distance_au;
          e.distance_km = r.distance_au * kKmPerAu;
        } else if constexpr (std::is_same_v<R, ig::EphemerisOverlapRecord>) {
          e.distance_au = r.distance_au;
          e.distance_km = r.distance_au * kKmPerAu;
          e.relative_velocity_au_day = r.relative_speed;
        }
      },
      record);
}

// Row r's sensitivity data from its orbit's chain at the row's slot.
void fill_sensitivity(::CPropagationRow& row, const propagation::OrbitSensitivityChain& chain, std::size_t slot) {
  // A slot past the end of the chain leaves the row as allocated, with has_stm and has_stt at 0.
  if (slot >= chain.epochs.size()) return;
  // The Monte Carlo path carries no derivatives: its chain holds zeros.
  const bool sampled = slot < chain.resolved_kinds.size() &&
                       chain.resolved_kinds[slot].code == KORVANIS_COVARIANCE_MONTE_CARLO;
  // The chain's lists may be shorter than its epochs, so each one is checked against its own
  // length before it is read.
  if (slot < chain.stms.size() && !sampled) {
    std::copy(chain.stms[slot].begin(), chain.stms[slot].end(), row.stm);
    row.has_stm = 1;
  }
  if (slot < chain.stts.size() && chain.stts[slot]) {
    std::copy(chain.stts[slot]->begin(), chain.stts[slot]->end(), row.stt);
    row.has_stt = 1;
  }
  if (slot < chain.resolved_kinds.size()) row.resolved_kind = static_cast<std::uint8_t>(chain.resolved_kinds[slot].code);
}

}  // namespace

// An orbit's rows start after those of the orbits before it. With counts 3, 2 and 4, orbit 2 has
// first 5 and count 4, and needs at least 9 states. An orbit beyond the list, or a range that runs
// past the states, gives none.
std::optional<OrbitRows> orbit_rows(const PropagationResult& result, std::size_t orbit) {
  if (orbit >= result.rows_per_orbit.size()) return std::nullopt;
  std::size_t first = 0;
  for (std::size_t i = 0; i < orbit; ++i) first += result.rows_per_orbit[i];
  const std::size_t count = result.rows_per_orbit[orbit];
  // The first test guards the subtraction: with first no larger than the size, the unsigned
  // difference cannot wrap. Adding first and count instead could overflow.
  if (first > result.states.size() || count > result.states.size() - first) return std::nullopt;
  return OrbitRows{first, count};
}

// Takes ownership of the result but moves from it at the very end. On success the caller's record
// owns the memory and must go through release_propagation_result. On a failed array or text
// allocation the call returns a status with a stored message, and other exceptions are passed on
// after cleanup; in both cases *out is untouched.
std::int32_t fill_propagation_result(PropagationResult&& result, std::size_t n_epochs,
                                     const std::vector<std::string>& orbit_ids,
                                     const std::vector<std::string>& object_ids, CPropagationResult* out) {
  CPropagationResult built;
  // Null pointers and zero counts from the start let either catch block release the record
  // whatever stage was reached.
  std::memset(&built, 0, sizeof built);
  try {
    const propagation::States& states = result.states;
    const std::size_t n_rows = states.orbit_ids.size();
    built.rows = allocate_array<::CPropagationRow>(n_rows, "allocation failed for states array");
    built.n_rows = n_rows;
    built.object_ids = allocate_array<char*>(n_rows, "allocation failed for object_ids array");
    if (built.object_ids == nullptr) built.n_rows = 0;

    // Orbit by orbit through the per-orbit row counts.
    for (std::size_t orbit = 0; orbit < result.rows_per_orbit.size(); ++orbit) {
      const std::optional<OrbitRows> rows = orbit_rows(result, orbit);
      const std::optional<std::size_t> chain = propagation::chain_of_orbit(result, orbit);
      // An orbit without a valid row range or without a chain is skipped, and its rows keep their
      // zeroed sensitivity fields.
      if (!rows || !chain) continue;
      for (std::size_t k = 0; k < rows->count; ++k) {
        // k counts from the orbit's first row and is also the slot in its chain; adding
        // rows->first gives the row in the shared array.
        fill_sensitivity(built.rows[rows->first + k], result.sensitivity[*chain], k);
      }
    }
    for (std::size_t r = 0; r < n_rows; ++r) {
      ::CPropagationRow& row = built.rows[r];
      const propagation::EpochState& s = states.coordinates[r];
      row.epoch_mjd_tdb = s.epoch.mjd_tdb();
      std::copy(s.elements.begin(), s.elements.end(), row.state);
      row.origin_naif_id = s.origin.naif_id();
      row.frame = coords::frame_code(s.frame);
      // The optional blocks follow one pattern: the list may be short or the entry empty, and the
      // has_ flag is set only after the data is copied. A zero matrix with flag 0 means absent.
      if (r < states.covariances.size() && states.covariances[r]) {
        std::copy(states.covariances[r]->begin(), states.covariances[r]->end(), row.covariance);
        row.has_covariance = 1;
      }
      if (r < states.extended_covariances.size() && states.extended_covariances[r]) {
        const auto& cross = states.extended_covariances[r]->cross;
        std::copy(cross.begin(), cross.end(), row.non_grav_cross);
        row.has_non_grav_cross = 1;
      }
      if (r < states.wide_cross_covariances.size() && states.wide_cross_covariances[r]) {
        const orbits::WideCrossCovariance& wide = *states.wide_cross_covariances[r];
        const std::optional<CCrossArrays> arrays = covariance_to_c(wide);
        if (!arrays) {
          throw AllocationFailure{text::fill(
              "allocation failed for the {} wide cross-covariance arrays ({} state column(s), {} parameter pair(s))",
              "propagated state", text::integer(wide.state_param_cross.size()), text::integer(wide.param_pair_cross.size()))};
        }
        // The row takes over both arrays here; release_propagation_result frees them row by row.
        row.state_param_cross = arrays->state_param_cross;
        row.n_state_param_cross = arrays->state_param_cross_len;
        row.param_pair_cross = arrays->param_pair_cross;
        row.n_param_pair_cross = arrays->param_pair_cross_len;
      }
      built.object_ids[r] = c_text(states.orbit_ids[r]);
    }

    std::map<std::string, std::string, std::less<>> object_map;
    // Pairs the two lists by position and ignores the surplus of the longer one. When an orbit id
    // repeats, its last object id wins.
    for (std::size_t i = 0; i < orbit_ids.size() && i < object_ids.size(); ++i) object_map[orbit_ids[i]] = object_ids[i];
    std::size_t n_events = 0;
    for (const auto& record : result.records) n_events += has_c_form(record) ? 1 : 0;
    built.events = allocate_array<CEventRecord>(n_events, "allocation failed for events array");
    for (const auto& record : result.records) {
      if (!has_c_form(record)) continue;
      fill_event(built.events[built.n_events], record, object_map);
      ++built.n_events;
    }

    // One record per entry of the engine's mixture list, in input order.
    built.mixtures = allocate_array<CMixtureRecord>(result.mixtures.size(), "allocation failed for mixtures array");
    for (std::size_t u = 0; u < result.mixtures.size(); ++u) {
      CMixtureRecord& m = built.mixtures[u];
      // Counted before anything is allocated for it, so a failure further down still lets the
      // release function free this partly filled record.
      ++built.n_mixtures;
      m.orbit_id = c_text(u < orbit_ids.size() ? std::string_view(orbit_ids[u]) : std::string_view());
      // An orbit without a mixture keeps its place in the list, with its id, null arrays and zero
      // counts.
      if (!result.mixtures[u]) continue;
      const auto& chains = *result.mixtures[u];
      std::size_t total = 0;
      for (const auto& c : chains) total += c.components.size();
      m.ca_epochs_mjd_tdb = allocate_array<double>(chains.size(), "allocation failed for mixture chain arrays");
      m.component_counts = allocate_array<std::size_t>(chains.size(), "allocation failed for mixture chain arrays");
      m.component_offsets = allocate_array<std::size_t>(chains.size(), "allocation failed for mixture chain arrays");
      m.n_chains = chains.size();
      m.components = allocate_array<CMixtureComponent>(total, "allocation failed for mixture components array");
      m.n_components = total;
      // Components of all chains lie end to end in one array, and offset runs on across chains.
      // Chains with 3, 0 and 2 components get offsets 0, 3 and 3 in an array of 5.
      std::size_t offset = 0;
      for (std::size_t c = 0; c < chains.size(); ++c) {
        m.ca_epochs_mjd_tdb[c] = chains[c].t_ca.mjd_tdb();
        m.component_counts[c] = chains[c].components.size();
        m.component_offsets[c] = offset;
        for (const propagation::MixtureComponent& x : chains[c].components) {
          CMixtureComponent& y = m.components[offset++];
          y.weight = x.weight;
          std::copy(x.mean.begin(), x.mean.end(), y.mean);
          std::copy(x.covariance.begin(), x.covariance.end(), y.covariance);
          y.frame = coords::frame_code(x.frame);
          y.origin_naif_id = x.origin.naif_id();
        }
      }
    }

    // The move comes last because the stages above still read result. The retained object belongs
    // to the record and keeps the epoch count beside the engine data.
    built.retained = new RetainedPropagation{std::move(result), n_epochs};
  } catch (const AllocationFailure& failure) {
    release_propagation_result(built);
    set_last_error(failure.text);
    return KORVANIS_ALLOCATION_FAILED;
  } catch (...) {
    release_propagation_result(built);
    throw;
  }
  *out = built;
  return KORVANIS_OK;
}

// Frees inner pointers before the arrays that hold them. Null pointers need no care, since free
// and delete accept them.
void release_propagation_result(CPropagationResult& result) noexcept {
  if (result.object_ids != nullptr) {
    for (std::size_t r = 0; r < result.n_rows; ++r) std::free(result.object_ids[r]);
    std::free(result.object_ids);
  }
  if (result.rows != nullptr) {
    for (std::size_t r = 0; r < result.n_rows; ++r) {
      std::free(result.rows[r].state_param_cross);
      std::free(result.rows[r].param_pair_cross);
    }
    std::free(result.rows);
  }
  if (result.events != nullptr) {
    for (std::size_t i = 0; i < result.n_events; ++i) {
      std::free(result.events[i].event_type);
      std::free(result.events[i].orbit_id);
      std::free(result.events[i].object_id);
      std::free(result.events[i].body);
    }
    std::free(result.events);
  }
  if (result.mixtures != nullptr) {
    for (std::size_t i = 0; i < result.n_mixtures; ++i) {
      CMixtureRecord& m = result.mixtures[i];
      std::free(m.orbit_id);
      std::free(m.ca_epochs_mjd_tdb);
      std::free(m.component_counts);
      std::free(m.component_offsets);
      std::free(m.components);
    }
    std::free(result.mixtures);
  }
  // This one came from new, so it takes delete, and the cast must name the type it was created
  // with for its destructor to run.
  delete static_cast<RetainedPropagation*>(result.retained);
  // Clearing the record leaves null pointers and zero counts, so releasing it a second time does
  // nothing.
  std::memset(&result, 0, sizeof result);
}

}  // namespace korvanis::capi
