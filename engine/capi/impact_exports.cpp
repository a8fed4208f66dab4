// Impact probabilities and B-planes for C hosts. For each uncertainty method
// the orbits are propagated through the context to one end epoch with every
// encounter detector on; the possible-impact events of that run, or the
// B-planes of its periapses, become rows, method by method in the caller's
// order and within a method in event (epoch) order.
//
// Every encounter has one B-plane row: a path that misses the body at its
// periapsis, one that hits it at its surface entry (the impact record; past it
// the path runs through a point mass, and its periapsis record is not kept).
// The row's covariance comes from a second, first-order run to the distinct
// epochs of those records (epochs within 1e-9 day are one), so that it is the
// state covariance at the very epoch of the encounter; it is carried through
// the Jacobian of the impact parameter, so that the ellipse and the linear
// probability are those of B itself, compared with the capture radius.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "capi/c_text.h"
#include "capi/context_handle.h"
#include "capi/counts.h"
#include "capi/error_state.h"
#include "capi/guard.h"
#include "capi/orbit_conversion.h"
#include "capi/propagation_options.h"
#include "capi/propagation_run.h"
#include "coords/origin.h"
#include "data/context.h"
#include "data/context_error.h"
#include "events/b_plane.h"
#include "events/impact_probability.h"
#include "events/records.h"
#include "integrators/propagation_record.h"
#include "kernels/gm_table.h"
#include "korvanis.h"
#include "text/format.h"
#include "time/epoch.h"

namespace korvanis::capi {

namespace {

namespace ig = integrators;

// Turns C orbits, uncertainty methods and an end epoch into rows the caller owns. Both compute
// functions first have impact_request check the input and build one set of run options per method,
// then propagate method by method and gather the findings in a vector, and touch the caller's
// result only through write_rows at the end. A failure in any method therefore drops the rows of
// the earlier ones too. The body filter is borrowed from the caller and read again after the runs,
// so it must stay valid for the whole call. The matching release functions free the rows.
constexpr double kImpactNaN = std::numeric_limits<double>::quiet_NaN();
// Two periapsis epochs closer than this (days) are one epoch of the covariance run.
constexpr double kSameEpochDays = 1e-9;

// Everything the two exports check before the first run.
struct ImpactRequest {
  orbits::Orbits orbits;
  std::vector<PropagationRequest> runs;  // one per method, in order
  // Filled in step with `runs`: tags[i] is the tag of the method behind runs[i], and rows carry it
  // to tell the methods apart.
  std::vector<std::uint8_t> tags;
  CPropagationOptions base{};           // the event run's options, without a method
  // Holds a placeholder until impact_request has found the caller's end epoch finite.
  time::Epoch end;
};

// The event run's options: Standard tier, EclipticJ2000, transition matrices
// and all five encounter switches on, everything else zero (the defaults).
CPropagationOptions event_run_options(const std::int32_t* filter, std::size_t n_filter) {
  CPropagationOptions o;
  // Zeroing the whole struct gives every switch and pointer not set below its default, the
  // uncertainty method included, which the callers fill in on a copy.
  std::memset(&o, 0, sizeof o);
  o.force_model = 2;
  o.frame = 1;
  o.compute_stm = 1;
  o.events.close_approaches = 1;
  o.events.impacts = 1;
  o.events.atmospheric = 1;
  o.events.possible_impacts = 1;
  o.events.shadow_events = 1;
  // Only the pointer is stored, not the ids, so these options are valid no longer than the
  // caller's array.
  o.events.body_filter_naif = filter;
  o.events.n_body_filter = n_filter;
  return o;
}

std::expected<ImpactRequest, std::string> impact_request(const COrbit* orbits, std::size_t n_orbits,
                                                         const CUncertaintyMethod* methods, std::size_t n_methods,
                                                         const std::int32_t* filter, std::size_t n_filter,
                                                         double end_mjd_tdb) {
  // Checked ahead of the arrays, so a call without methods gets this text whatever else is wrong
  // with it.
  if (n_methods == 0) return std::unexpected(std::string("methods array must be non-empty"));
  if (auto refused = ArrayCheck()
                         .orbits("orbits", orbits, n_orbits)
                         .array("methods", methods, n_methods)
                         .array("body_filter", filter, n_filter)
                         .refusal()) {
    return std::unexpected(std::move(*refused));
  }
  // Must come before the reserve below: a count that no memory could hold is refused here with its
  // own text instead of ending as an exception in the guard.
  if (!fits_in_memory(n_methods, sizeof(PropagationRequest))) {
    return std::unexpected(text::fill("n_methods = {} is too large", text::integer(n_methods)));
  }
  auto table = impact_orbits_from_c_records(orbits, n_orbits);
  if (!table) return std::unexpected(std::move(table.error()));
  // One unknown id refuses the whole call before any propagation, rather than being skipped.
  for (std::size_t i = 0; i < n_filter; ++i) {
    if (!coords::origin_from_naif(filter[i])) {
      return std::unexpected(text::fill("unknown NAIF id in body_filter: {}", text::integer(filter[i])));
    }
  }
  ImpactRequest request{std::move(*table), {}, {}, event_run_options(filter, n_filter), time::Epoch::tdb(0.0)};
  request.runs.reserve(n_methods);
  for (std::size_t i = 0; i < n_methods; ++i) {
    // Each method starts from a fresh copy of the base options, so nothing carries over from one
    // method to the next and only the uncertainty method differs between runs.
    CPropagationOptions options = request.base;
    options.uncertainty_method = methods[i];
    auto run = propagation_options_from_c(options);
    if (!run) return std::unexpected(std::move(run.error()));
    request.runs.push_back(std::move(*run));
    request.tags.push_back(methods[i].tag);
  }
  // A NaN or infinite end epoch is refused before it can become an Epoch. This check is last, so a
  // bad method is reported ahead of a bad end.
  if (!std::isfinite(end_mjd_tdb)) {
    return std::unexpected(text::fill("end_mjd_tdb must be finite, got {}", text::plain(end_mjd_tdb)));
  }
  request.end = time::Epoch::tdb(end_mjd_tdb);
  return request;
}

// A run through the context; a failure or an orbit that starts inside its own
// perturber (no integration, so no approach to report) is the call's -2 text.
std::expected<propagation::PropagationResult, std::string> checked_run(const data::EngineContext& context,
                                                                       const orbits::Orbits& orbits,
                                                                       const std::vector<time::Epoch>& epochs,
                                                                       const PropagationRequest& run) {
  auto result = run_on_context(context, orbits, epochs, run);
  if (!result) return result;
  // The first overlap found fails the run for all its orbits, even if the others were propagated
  // to the end.
  for (const auto& record : result->records) {
    if (const auto* overlap = std::get_if<ig::EphemerisOverlapRecord>(&record)) {
      return std::unexpected(data::fmt_context_error(data::ContextError::EphemerisOverlap{
          overlap->orbit_id, overlap->body_name, overlap->distance_au, overlap->relative_speed}));
    }
  }
  return result;
}


// One row per kept value into the caller's result (NULL and 0 for none); a
// value no row can hold is -2 and an allocation failure -5 with `failure`, the
// result untouched and nothing left allocated.
template <class Record, class Kept, class Fill, class Free>
std::int32_t write_rows(const std::vector<Kept>& kept, Record*& out_records, std::size_t& out_count,
                        std::string_view failure, Fill fill, Free release) {
  Record* rows = nullptr;
  if (!kept.empty()) {
    // calloc matters here: zeroed rows have null string pointers, so `release` can walk the full
    // count even when filling stopped partway, as freeing a null pointer does nothing. A size that
    // does not fit gets the same status as a failed calloc.
    if (fits_in_memory(kept.size(), sizeof(Record))) rows = static_cast<Record*>(std::calloc(kept.size(), sizeof(Record)));
    if (rows == nullptr) return refuse(failure, KORVANIS_ALLOCATION_FAILED);
  }
  // Covers allocations made while filling, such as a refusal text. With 5 rows and a refusal at i
  // = 2, rows 0 and 1 are complete, row 2 may be partly filled and rows 3 and 4 are still zero;
  // all 5 go to `release`.
  const std::int32_t status = on_allocation_failure(KORVANIS_ALLOCATION_FAILED, failure, [&] {
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (auto refused = fill(kept[i], rows[i])) return refuse(*refused, KORVANIS_OPERATION_FAILED);
    }
    return std::int32_t{KORVANIS_OK};
  });
  if (status != KORVANIS_OK) {
    release(rows, kept.size());
    return status;
  }
  // Ownership passes to the caller here, after the last step that can fail. For an empty list this
  // stores NULL and 0 and still returns success.
  out_records = rows;
  out_count = kept.size();
  return KORVANIS_OK;
}

// ---- impact probabilities --------------------------------------------------

struct KeptImpact {
  // Tag of the method whose run found this event; it ends up in the row's method_tag.
  std::uint8_t tag = 0;
  events::PossibleImpact impact;
};

// Frees the strings before the array that holds their pointers. Serves both write_rows after a
// failure and the exported release function, so it has to accept partly filled rows, whose missing
// strings are null.
void free_impact_rows(CImpactRecord* rows, std::size_t count) noexcept {
  if (rows == nullptr || count == 0) return;
  for (std::size_t i = 0; i < count; ++i) {
    std::free(rows[i].orbit_id);
    std::free(rows[i].object_id);
    std::free(rows[i].body);
  }
  std::free(rows);
}

// Returns the refusal text, or nullopt when the row is complete. On a refusal the strings already
// copied stay in the row, and write_rows releases them.
std::optional<std::string> fill_impact(const KeptImpact& kept, CImpactRecord& row) {
  const events::PossibleImpact& p = kept.impact;
  row.method_tag = kept.tag;
  // Each copy is stored in the row as soon as it is made, so a refusal at `body` still lets the
  // two earlier strings be found and freed. A missing object id is passed on as empty text.
  for (auto [field, name, value] : {std::tuple{&row.orbit_id, "orbit_id", std::string_view(p.orbit_id)},
                                    std::tuple{&row.object_id, "object_id", std::string_view(p.object_id.value_or(""))},
                                    std::tuple{&row.body, "body", std::string_view(p.body_name)}}) {
    auto copy = owned_text(name, value);
    if (!copy) return copy.error();
    *field = *copy;
  }
  // A quantity the method did not supply becomes NaN, so a host can tell it from a computed zero.
  const auto value = [](const std::optional<double>& v) { return v.value_or(kImpactNaN); };
  row.body_naif_id = p.body.naif_id();
  row.epoch_mjd_tdb = p.t_ca.mjd_tdb();
  row.miss_distance_au = p.distance_au;
  row.miss_distance_km = p.distance_km;
  row.effective_radius_au = p.effective_radius_au;
  row.effective_radius_km = p.effective_radius_km;
  row.sigma_distance_au = p.sigma_distance_au;
  row.sigma_distance_km = p.sigma_distance_km;
  row.ip_linear = p.ip_linear;
  row.relative_velocity_au_day = p.relative_velocity_au_day;
  row.ip_second_order = value(p.ip_second_order);
  row.nonlinearity = value(p.nonlinearity);
  row.ip_agm = value(p.ip_agm);
  row.ip_mc = value(p.ip_mc);
  // The integer counts have no NaN, so an absent count is written as 0, as is agm_components
  // below.
  row.mc_n_samples = p.mc_n_samples.value_or(0);
  row.mc_n_impacts = p.mc_n_impacts.value_or(0);
  // The surface point is present or absent as a whole, so latitude, longitude and altitude are
  // either all taken from it or all NaN.
  const auto& surface = p.linked_surface_point;
  row.impact_latitude_deg = surface ? surface->latitude_deg : kImpactNaN;
  row.impact_longitude_deg = surface ? surface->longitude_deg : kImpactNaN;
  row.impact_altitude_km = surface ? surface->altitude_km : kImpactNaN;
  row.mc_confidence_interval = value(p.mc_confidence_interval);
  row.mean_distance_second_order_au = value(p.mean_distance_second_order_au);
  row.sigma_distance_second_order_au = value(p.sigma_distance_second_order_au);
  row.skewness = value(p.skewness);
  std::copy(p.gradient.begin(), p.gradient.end(), row.gradient);
  // Without a Hessian every element is set to NaN; left alone, the zeroed row would read as a
  // Hessian of zeros.
  if (p.distance_hessian) {
    std::copy(p.distance_hessian->begin(), p.distance_hessian->end(), row.distance_hessian);
  } else {
    std::fill(std::begin(row.distance_hessian), std::end(row.distance_hessian), kImpactNaN);
  }
  row.agm_components = p.agm_components.value_or(0);
  return std::nullopt;
}

int32_t compute_impact_probabilities(const KorvanisContext* ctx, const COrbit* orbits, std::size_t n_orbits,
                                     const CUncertaintyMethod* methods, std::size_t n_methods,
                                     const std::int32_t* filter, double end_mjd_tdb, std::size_t n_filter,
                                     CImpactResult* out) {
  // A null array passes here when its count is zero; impact_request then decides whether an empty
  // array is acceptable, and for methods it is not.
  if (ctx == nullptr || (orbits == nullptr && n_orbits != 0) || (methods == nullptr && n_methods != 0) ||
      out == nullptr) {
    return refuse("null pointer argument");
  }
  auto request = impact_request(orbits, n_orbits, methods, n_methods, filter, n_filter, end_mjd_tdb);
  if (!request) return refuse(request.error());
  const data::EngineContext& context = engine_context(ctx);

  std::vector<KeptImpact> kept;
  for (std::size_t m = 0; m < request->runs.size(); ++m) {
    auto result = checked_run(context, request->orbits, {request->end}, request->runs[m]);
    if (!result) return refuse(result.error(), KORVANIS_OPERATION_FAILED);
    for (const auto& record : result->records) {
      const auto* possible = std::get_if<ig::PossibleImpactRecord>(&record);
      // Other record kinds are skipped, and so is a possible-impact record that carries no impact.
      // The order of the records is kept.
      if (possible != nullptr && possible->impact) kept.push_back({request->tags[m], *possible->impact});
    }
  }
  return write_rows(kept, out->records, out->count, "allocation failed for IP records", fill_impact,
                    free_impact_rows);
}

// ---- B-planes ---------------------------------------------------------------

struct KeptBPlane {
  std::uint8_t tag = 0;
  // Position of the orbit in the caller's input, or -1 when its id is not found there.
  std::int32_t orbit_index = -1;
  events::BPlane plane;
  // Stays NaN for a body without a tabulated radius.
  double effective_radius_km = kImpactNaN;
  double body_radius_km = 0.0;
  // Needs both a capture radius and a covariance; without either it stays NaN.
  double ip_linear = kImpactNaN;
};

// The relative state of an encounter's B-plane: a periapsis, or the surface
// entry of a path that hit.
struct EncounterState {
  // The two string pointers refer into the propagation record, so the run's result must outlive
  // this struct.
  const std::string* orbit_id;
  const std::string* body_name;
  coords::Origin body;
  double epoch;
  std::array<double, 3> relative_position;
  std::array<double, 3> relative_velocity;
};

// An impact is reported whatever the body filter names; a B-plane row only
// for the bodies it names.
std::optional<EncounterState> encounter_state(const ig::PropagationRecord& record, const CPropagationOptions& run) {
  // A periapsis is passed on without looking at the filter; only the impact branch below compares
  // the body with it.
  if (const auto* p = std::get_if<ig::PeriapsisRecord>(&record)) {
    return EncounterState{&p->orbit_id, &p->body_name, p->body, p->epoch.mjd_tdb(), p->relative_position,
                          p->relative_velocity};
  }
  if (const auto* i = std::get_if<ig::ImpactRecord>(&record)) {
    const auto* filter = run.events.body_filter_naif;
    const std::size_t n = run.events.n_body_filter;
    // A null or empty filter admits every body. Otherwise the impact's body id must be listed, or
    // the record gives no B-plane.
    if (filter != nullptr && n > 0 && std::find(filter, filter + n, i->body.naif_id()) == filter + n) return std::nullopt;
    return EncounterState{&i->orbit_id, &i->body_name, i->body, i->epoch.mjd_tdb(), i->relative_position,
                          i->relative_velocity};
  }
  return std::nullopt;
}

// The distinct encounter epochs of a run, ascending; the first met of two
// epochs within kSameEpochDays stands for both.
std::vector<double> encounter_epochs(const propagation::PropagationResult& result, const CPropagationOptions& run) {
  std::vector<double> epochs;
  for (const auto& record : result.records) {
    const auto e = encounter_state(record, run);
    if (!e) continue;
    const double t = e->epoch;
    // Epochs 60000.0 and 60000.0000000005 are 5e-10 day apart and count as one, so the covariance
    // run is asked for a single state that serves both encounters.
    const bool known = std::any_of(epochs.begin(), epochs.end(),
                                   [t](double x) { return std::fabs(x - t) < kSameEpochDays; });
    if (!known) epochs.push_back(t);
  }
  // Sorting waits until the end because records arrive in their own order, and that order decides
  // which of two close epochs is kept.
  std::sort(epochs.begin(), epochs.end());
  return epochs;
}

// The orbit's state covariance at an encounter epoch from the covariance run.
const std::optional<std::array<double, 36>>* covariance_at(const propagation::PropagationResult& run,
                                                          std::string_view orbit_id, double epoch) {
  const auto& states = run.states;
  for (std::size_t i = 0; i < states.size(); ++i) {
    // Uses the same tolerance as encounter_epochs, so an encounter merged into a neighbour's epoch
    // can still find its state. nullptr means no state matched, while a pointer to an empty
    // optional means a state without covariance. The pointer refers into `run`.
    if (states.orbit_ids[i] == orbit_id && std::fabs(states.coordinates[i].epoch.mjd_tdb() - epoch) < kSameEpochDays) {
      return &states.covariances[i];
    }
  }
  return nullptr;
}

// Computes the plane first and then, if the body has a radius, the capture radius and the linear
// impact probability. It leaves tag and orbit index at their defaults for the caller to set.
std::expected<KeptBPlane, std::string> b_plane_of(const EncounterState& e,
                                                  const std::optional<std::array<double, 36>>& covariance,
                                                  const kernels::GmTable& gm_table) {
  KeptBPlane kept;
  const std::optional<double> gm = gm_table.get(e.body.naif_id());
  // Dividing by the scale brings the table's value to km³/s². A body missing from the table gets
  // 0, which rules out the hyperbolic case below.
  const double gm_km3_s2 = gm ? *gm / kernels::kGmScaleAuDay : 0.0;
  const std::optional<double> radius = events::b_plane_body_radius(*e.body_name);
  events::BPlaneInput in;
  in.relative_position = e.relative_position;
  in.relative_velocity = e.relative_velocity;
  in.body_name = *e.body_name;
  in.epoch = e.epoch;
  in.gm = gm_km3_s2;
  // A body without a tabulated radius still has a plane; its radius is 0 and
  // the quantities that need one stay NaN.
  in.radius_optional = true;
  in.covariance = covariance;
  in.map_state_covariance = true;
  auto plane = events::compute_b_plane(in);
  if (!plane) return std::unexpected("B-plane failed: " + plane.error().text);
  kept.plane = std::move(*plane);
  kept.body_radius_km = kept.plane.radius_lookup;
  // An early but successful return: the plane is complete, while the effective radius and the
  // probability keep their NaN.
  if (!radius) return kept;
  const double d_km = std::hypot(e.relative_position[0], e.relative_position[1], e.relative_position[2]) *
                      events::kKmPerAu;
  // The relative velocity is in AU per day, so it is scaled by km per AU and divided by 86400
  // seconds. For example, 0.01 AU/day is about 17.3 km/s.
  const double v_km_s = std::hypot(e.relative_velocity[0], e.relative_velocity[1], e.relative_velocity[2]) *
                        events::kKmPerAu / 86400.0;
  // Energy conservation gives the speed far from the body: v_inf² = v² − 2GM/d. With v = 12 km/s,
  // GM = 398600 km³/s² and d = 10000 km this is 144 − 79.7 = 64.3, so v_inf is about 8.0 km/s. A
  // value of zero or less means the path is not hyperbolic.
  const double v_inf_sq = v_km_s * v_km_s - 2.0 * gm_km3_s2 / d_km;
  const bool hyperbolic = gm_km3_s2 > 0.0 && v_inf_sq > 0.0;
  kept.effective_radius_km = events::capture_radius(*radius, gm_km3_s2, std::sqrt(v_inf_sq), hyperbolic);
  if (kept.plane.has_covariance) {
    // The probability is taken over a disc of the capture radius, with the B vector and its
    // covariance in the same T, R order and in km.
    kept.ip_linear = events::disc_probability({kept.plane.b_dot_t, kept.plane.b_dot_r}, kept.plane.sigma_tt,
                                              kept.plane.sigma_tr, kept.plane.sigma_rr, kept.effective_radius_km);
  }
  return kept;
}

// The body name is the one owned string of a B-plane row. As with the impact rows, a null name in
// an unfilled row is harmless.
void free_b_plane_rows(CBPlaneRecord* rows, std::size_t count) noexcept {
  if (rows == nullptr || count == 0) return;
  for (std::size_t i = 0; i < count; ++i) std::free(rows[i].body);
  std::free(rows);
}

std::optional<std::string> fill_b_plane(const KeptBPlane& kept, CBPlaneRecord& row) {
  // The only step that can fail comes first, so a refused row is left without any field written.
  auto body = owned_text("body", kept.plane.body_name);
  if (!body) return body.error();
  const events::BPlane& b = kept.plane;
  row.method_tag = kept.tag;
  row.orbit_index = kept.orbit_index;
  row.body = *body;
  row.epoch_mjd_tdb = b.epoch;
  row.b_dot_t_km = b.b_dot_t;
  row.b_dot_r_km = b.b_dot_r;
  row.b_mag_km = b.b_magnitude;
  row.v_inf_km_s = b.encounter_speed;
  row.effective_radius_km = kept.effective_radius_km;
  row.body_radius_km = kept.body_radius_km;
  // Tests the flag because the sigma fields are plain numbers that cannot show by themselves that
  // no covariance was given.
  row.cov_tt_km2 = b.has_covariance ? b.sigma_tt : kImpactNaN;
  row.cov_tr_km2 = b.has_covariance ? b.sigma_tr : kImpactNaN;
  row.cov_rr_km2 = b.has_covariance ? b.sigma_rr : kImpactNaN;
  row.semi_major_3sig_km = b.semi_major_3sigma.value_or(kImpactNaN);
  row.semi_minor_3sig_km = b.semi_minor_3sigma.value_or(kImpactNaN);
  row.ellipse_angle_rad = b.ellipse_angle.value_or(kImpactNaN);
  row.ip_linear = kept.ip_linear;
  return std::nullopt;
}

// The B-planes of one method's event run.
std::expected<std::vector<KeptBPlane>, std::string> method_b_planes(const data::EngineContext& context,
                                                                    const ImpactRequest& request, std::size_t m) {
  auto run = checked_run(context, request.orbits, {request.end}, request.runs[m]);
  if (!run) return std::unexpected(std::move(run.error()));
  const auto& coordinates = request.orbits.coordinates();
  const auto ids = request.orbits.ids();
  // Finds the first input orbit with this id by a linear search, or gives -1.
  const auto index_of = [&](std::string_view id) -> std::int32_t {
    const auto it = std::find(ids.begin(), ids.end(), id);
    return it == ids.end() ? -1 : static_cast<std::int32_t>(it - ids.begin());
  };
  // One orbit with a covariance is enough to need the second run; if none has one, or nothing was
  // encountered, that run is skipped and the planes come without ellipses.
  const bool any_covariance =
      std::any_of(coordinates.begin(), coordinates.end(), [](const auto& c) { return c.covariance.has_value(); });
  const std::vector<double> epochs = encounter_epochs(*run, request.base);

  std::optional<propagation::PropagationResult> covariance_run;
  if (any_covariance && !epochs.empty()) {
    // Starts from the base options, not from runs[m], so the covariances are first-order whichever
    // method found the encounters. Transition matrices and detectors are switched off because only
    // the states at the requested epochs are read.
    CPropagationOptions options = request.base;
    options.compute_stm = 0;
    options.events.close_approaches = options.events.impacts = options.events.atmospheric = 0;
    options.events.possible_impacts = options.events.shadow_events = 0;
    options.uncertainty_method.tag = KORVANIS_UNCERTAINTY_FIRST_ORDER;
    auto first_order = propagation_options_from_c(options);
    if (!first_order) return std::unexpected(std::move(first_order.error()));
    std::vector<time::Epoch> times;
    for (double t : epochs) times.push_back(time::Epoch::tdb(t));
    auto second = checked_run(context, request.orbits, times, *first_order);
    if (!second) return std::unexpected(std::move(second.error()));
    covariance_run = std::move(*second);
  }

  const auto gm = context.ephemeris();
  std::vector<KeptBPlane> kept;
  for (const auto& record : run->records) {
    // Called with the same options as in encounter_epochs, so exactly the records whose epochs
    // were gathered there become planes.
    const auto e = encounter_state(record, request.base);
    if (!e) continue;
    const std::int32_t orbit = index_of(*e->orbit_id);
    const bool has_covariance = orbit >= 0 && coordinates[static_cast<std::size_t>(orbit)].covariance.has_value();
    std::optional<std::array<double, 36>> covariance;
    if (covariance_run) {
      const auto* found = covariance_at(*covariance_run, *e->orbit_id, e->epoch);
      if (found != nullptr) {
        // An orbit that supplied no covariance may have a state with an empty one. That is copied
        // as it is and gives a plane without covariance.
        covariance = *found;
      } else if (has_covariance) {
        return std::unexpected(text::fill(
            "Propagation error: internal: no propagated covariance at close-approach epoch {} for orbit {} — the "
            "FirstOrder covariance pass should carry per-epoch covariance for every orbit that supplied one",
            text::plain(e->epoch), *e->orbit_id));
      }
    }
    auto plane = b_plane_of(*e, covariance, gm->gm());
    if (!plane) return std::unexpected(std::move(plane.error()));
    // b_plane_of knows neither the method nor the caller's orbit list, so both are added here.
    plane->tag = request.tags[m];
    plane->orbit_index = orbit;
    kept.push_back(std::move(*plane));
  }
  return kept;
}

int32_t compute_b_planes(const KorvanisContext* ctx, const COrbit* orbits, std::size_t n_orbits,
                         const CUncertaintyMethod* methods, std::size_t n_methods, const std::int32_t* filter,
                         double end_mjd_tdb, std::size_t n_filter, CBPlaneResult* out) {
  if (ctx == nullptr || (orbits == nullptr && n_orbits != 0) || (methods == nullptr && n_methods != 0) ||
      out == nullptr) {
    return refuse("null pointer argument");
  }
  auto request = impact_request(orbits, n_orbits, methods, n_methods, filter, n_filter, end_mjd_tdb);
  if (!request) return refuse(request.error());
  const data::EngineContext& context = engine_context(ctx);

  std::vector<KeptBPlane> kept;
  // Appending whole methods in turn keeps the rows in the caller's method order. The first method
  // that fails ends the call with nothing written to `out`.
  for (std::size_t m = 0; m < request->runs.size(); ++m) {
    auto planes = method_b_planes(context, *request, m);
    if (!planes) return refuse(planes.error(), KORVANIS_OPERATION_FAILED);
    kept.insert(kept.end(), planes->begin(), planes->end());
  }
  return write_rows(kept, out->records, out->count, "allocation failed for B-plane records", fill_b_plane,
                    free_b_plane_rows);
}

}  // namespace

}  // namespace korvanis::capi

// The filter's count comes after the end epoch, not next to its pointer, so take care with the
// argument order. A caught fault is reported under the name without its prefix, as in "panic in
// compute_impact_probabilities".
extern "C" int32_t korvanis_compute_impact_probabilities(const KorvanisContext* ctx, const COrbit* orbits,
                                                         size_t n_orbits, const CUncertaintyMethod* methods,
                                                         size_t n_methods, const int32_t* body_filter_naif,
                                                         double end_mjd_tdb, size_t n_body_filter,
                                                         CImpactResult* out) {
  return korvanis::capi::guard("compute_impact_probabilities", int32_t{KORVANIS_PANIC}, [&] {
    return korvanis::capi::compute_impact_probabilities(ctx, orbits, n_orbits, methods, n_methods, body_filter_naif,
                                                        end_mjd_tdb, n_body_filter, out);
  });
}

// The body returns statuses, so under the guard a failed allocation that escapes it gives -5 and
// any other fault -99.
extern "C" int32_t korvanis_compute_b_planes(const KorvanisContext* ctx, const COrbit* orbits, size_t n_orbits,
                                             const CUncertaintyMethod* methods, size_t n_methods,
                                             const int32_t* body_filter_naif, double end_mjd_tdb,
                                             size_t n_body_filter, CBPlaneResult* out) {
  return korvanis::capi::guard("compute_b_planes", int32_t{KORVANIS_PANIC}, [&] {
    return korvanis::capi::compute_b_planes(ctx, orbits, n_orbits, methods, n_methods, body_filter_naif, end_mjd_tdb,
                                            n_body_filter, out);
  });
}

// Frees the rows and their strings but not the result struct, which stays the caller's. Clearing
// both fields makes a second call on the same struct do nothing. The count must still be the one
// the compute call stored, since it tells how many rows have strings to free.
extern "C" void korvanis_compute_impact_probabilities_result_free(CImpactResult* result) {
  if (result == nullptr) return;
  korvanis::capi::free_impact_rows(result->records, result->count);
  result->records = nullptr;
  result->count = 0;
}

// Follows the same rules as the impact release. It must be given a B-plane result, because the two
// row types hold different owned strings.
extern "C" void korvanis_compute_b_planes_result_free(CBPlaneResult* result) {
  if (result == nullptr) return;
  korvanis::capi::free_b_plane_rows(result->records, result->count);
  result->records = nullptr;
  result->count = 0;
}
