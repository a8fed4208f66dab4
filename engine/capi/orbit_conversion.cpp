/*
 * Converts orbits between C records, whose angles are in degrees, and the library's orbit table,
 * which holds radians. Inbound, each record's state is decoded and pushed as a row of a builder,
 * its optional parameter blocks are then written into that last row, and finishing the builder
 * yields the table. The entry points differ in where ids come from, whether the state is checked
 * for propagation and whether photometry is read; the first refusal discards the whole table.
 * Outbound, a zeroed batch is filled row by row, and one release routine serves both a failed
 * export and the host's final free.
 */
#include "capi/orbit_conversion.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include "capi/counts.h"
#include "capi/error_state.h"
#include "capi/orbit_validation.h"
#include "data/coordinate_record.h"
#include "coords/transform.h"
#include "math/constants.h"
#include "text/fault.h"
#include "text/format.h"
#include "text/utf8.h"

namespace korvanis::capi {

namespace {

// States cross between the two types by memcpy, here and in `fill_record`. This guards the size
// only, so a reordering of fields that keeps the size would still compile and must be made in both
// types.
static_assert(sizeof(::CoordinateState) == sizeof(data::CoordinateState));
using math::kNaN;

// The index is zero-based, the position in the caller's array: the third record's refusal reads
// "orbit 2: ...".
std::string orbit_prefix(std::size_t i, std::string_view text) {
  return text::fill("orbit {}: {}", text::integer(i), text);
}

// The first 360 bytes of the record's state, elements still in degrees.
std::expected<coords::Coordinate, std::string> decode_state(const COrbit& record) {
  data::CoordinateState state;
  // Copying into a local of the library's own type avoids reading the C struct through a pointer
  // to another type.
  std::memcpy(&state, &record.state, sizeof state);
  auto c = data::frame_origin_from_c_orbit(state);
  if (!c) return std::unexpected(data::fmt_context_error(c.error()));
  return std::move(*c);
}

// The same for a state that is to be propagated: it must be one (finite, inside
// its element set, with a covariance that is a covariance).
std::expected<coords::Coordinate, std::string> decode_propagation_state(const COrbit& record) {
  auto state = decode_state(record);
  if (!state) return state;
  // The check runs on a copy with the extended covariance attached. The state returned is the
  // plain one, because `push` assembles that covariance again from the same record.
  coords::Coordinate checked = *state;
  checked.extended_covariance = assemble_extended_covariance(record);
  if (auto error = propagation_state_error(checked)) return std::unexpected(std::move(*error));
  return state;
}

// The columns of a table under construction; `Orbits::try_new` takes them whole.
class TableBuilder {
 public:
  // Nothing is reserved for the caller's count: the columns grow with the
  // records actually read, so a count that no array backs allocates nothing.
  TableBuilder() = default;

  // Cross blocks, degrees to radians, representation check, then the row with
  // every parameter block absent. A refusal appends nothing.
  std::expected<void, std::string> push(std::string orbit_id, coords::Coordinate state, const COrbit& record) {
    // Attached before the conversion to radians, since the record gives it in degree units like
    // the elements it belongs to.
    state.extended_covariance = assemble_extended_covariance(record);
    auto wide = assemble_wide_cross_covariance(record);
    if (!wide) return std::unexpected(std::move(wide.error()));
    // The cross terms between state and parameters live outside the state, so converting the state
    // does not touch them. Their angular rows are scaled separately here, and `fill_record`
    // applies the inverse factor on the way out.
    const auto angles = coords::angular_indices(state.representation);
    state = coords::orbit_elements_to_radians(state);
    if (*wide) **wide = orbits::scale_state_param_cross(**wide, angles, coords::kDegToRad);
    // The first row fixes the representation for the table and later rows are compared with it.
    // This has to come before the first append, or a refusal would leave the columns with a row
    // too many.
    if (!coords_.empty()) {
      if (auto ok = check_representation(coords_.front().representation, state.representation); !ok) {
        return std::unexpected(std::move(ok.error()));
      }
    }
    // Each push adds exactly one entry to every column, absent blocks included. That keeps index i
    // the same orbit in all of them and makes `back()` in the setters below mean the row just
    // pushed.
    ids_.push_back(std::move(orbit_id));
    object_ids_.emplace_back();
    coords_.push_back(std::move(state));
    non_grav_.emplace_back();
    photometry_.emplace_back();
    thrust_.emplace_back();
    srp_.emplace_back();
    wide_.push_back(std::move(*wide));
    return {};
  }

  // This and the decoders below write to the last row, so they need a successful `push` first; on
  // an empty builder `back()` is undefined.
  void set_object_id(std::optional<std::string> id) { object_ids_.back() = std::move(id); }
  void decode_non_grav(const COrbit& record) { non_grav_.back() = decode_non_grav_block(record); }
  std::expected<void, std::string> decode_photometry(const COrbit& record, bool by_system) {
    return store(photometry_, decode_photometry_block(record, by_system));
  }
  std::expected<void, std::string> decode_thrust(const COrbit& record) {
    return store(thrust_, decode_thrust_block(record));
  }
  std::expected<void, std::string> decode_srp(const COrbit& record) { return store(srp_, decode_srp_block(record)); }

  // Callable on an rvalue only, because it moves the columns out and leaves the builder spent.
  orbits::Orbits finish() && {
    auto table = orbits::Orbits::try_new(std::move(ids_), std::move(object_ids_), std::move(coords_));
    // Lengths match by construction and every row passed the representation check.
    if (!table) fault("orbit table columns out of step: " + table.error().to_string());
    // The table is created from ids and states alone, so the parameter blocks are moved in
    // afterwards. Thrust and wide cross-covariance go through setters, called only for rows that
    // have them.
    for (std::size_t i = 0; i < table->size(); ++i) {
      table->non_grav()[i] = std::move(non_grav_[i]);
      table->photometry()[i] = std::move(photometry_[i]);
      table->srp()[i] = std::move(srp_[i]);
      if (thrust_[i]) table->set_thrust_params(i, std::move(thrust_[i]));
      if (wide_[i]) table->set_wide_cross_covariance(i, std::move(wide_[i]));
    }
    return std::move(*table);
  }

 private:
  template <class T>
  static std::expected<void, std::string> store(std::vector<std::optional<T>>& column, Decoded<T> decoded) {
    // A refused block returns before the column is touched, so the row keeps the absent value that
    // `push` gave it.
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    column.back() = std::move(*decoded);
    return {};
  }

  // Parallel columns, one entry per row, in the order the records were read.
  std::vector<std::string> ids_;
  std::vector<std::optional<std::string>> object_ids_;
  std::vector<coords::Coordinate> coords_;
  std::vector<std::optional<orbits::NonGravParams>> non_grav_;
  std::vector<std::optional<orbits::PhotometricParams>> photometry_;
  std::vector<std::optional<orbits::ThrustParams>> thrust_;
  std::vector<std::optional<orbits::SRPForceParams>> srp_;
  std::vector<std::optional<orbits::WideCrossCovariance>> wide_;
};

// The decoding steps after `push` that some variants run; the first refusal stops.
struct Steps {
  // Off by default: variants that pass empty steps leave photometry absent in the table even when
  // the record carries it.
  bool photometry = false;
  bool photometry_by_system = false;  // see decode_photometry_block
};

// The row already exists when these run, so a refusal leaves it half decoded. Callers must then
// drop the builder rather than finish it, as all the callers here do by returning at once.
std::expected<void, std::string> decode_blocks(TableBuilder& builder, const COrbit& record, Steps steps) {
  builder.decode_non_grav(record);
  if (steps.photometry) {
    if (auto ok = builder.decode_photometry(record, steps.photometry_by_system); !ok) return ok;
  }
  if (auto ok = builder.decode_thrust(record); !ok) return ok;
  return builder.decode_srp(record);
}

std::string default_orbit_id(std::size_t i) { return text::fill("orbit_{}", text::integer(i)); }

// The record's orbit id (invalid UTF-8 replaced), or "orbit_{i}" when it has none.
std::string record_orbit_id(const COrbit& record, std::size_t i) {
  // A NULL id and an empty one are treated alike: record 3 with either becomes "orbit_3".
  std::string id = record.orbit_id != nullptr ? text::decode_lossy(record.orbit_id) : std::string();
  return id.empty() ? default_orbit_id(i) : id;
}

// `Generated` ignores the ids in the records and needs no uniqueness check, as the index already
// makes each one distinct.
enum class Ids { Generated, Caller };

// The ephemeris and impact variants: ids generated from the index, or the
// records' own (then unique: the ephemeris names its rows and sensitivity
// chains by them, and two orbits under one id would share a chain).
std::expected<orbits::Orbits, std::string> indexed_orbits(const COrbit* records, std::size_t count, Steps steps,
                                                          Ids ids) {
  TableBuilder builder;
  // Maps each id to the record that used it first, so that a refusal can name both orbits.
  std::unordered_map<std::string, std::size_t> first_index;
  for (std::size_t i = 0; i < count; ++i) {
    const COrbit& record = records[i];
    auto state = decode_propagation_state(record);
    if (!state) return std::unexpected(orbit_prefix(i, state.error()));
    std::string id = ids == Ids::Caller ? record_orbit_id(record, i) : default_orbit_id(i);
    if (ids == Ids::Caller) {
      // Default ids take part in the check too. If record 0 is called "orbit_1" and record 1 has
      // no id, record 1 also becomes "orbit_1" and is refused as a duplicate of orbit 0. The map
      // keeps its own copy of the id, which is moved into the table just below.
      const auto [first, fresh] = first_index.emplace(id, i);
      if (!fresh) {
        return std::unexpected(orbit_prefix(
            i, text::fill("orbit_id {} is also that of orbit {}; give each orbit its own id",
                          text::quoted(id), text::integer(first->second))));
      }
    }
    if (auto ok = builder.push(std::move(id), std::move(*state), record); !ok) {
      return std::unexpected(orbit_prefix(i, ok.error()));
    }
    if (auto ok = decode_blocks(builder, record, steps); !ok) return std::unexpected(orbit_prefix(i, ok.error()));
  }
  return std::move(builder).finish();
}

// --- outbound ----------------------------------------------------------------

template <class T>
T* allocate_array(std::size_t n) {
  // The memory must come from the C allocator, as the release code uses `free`. Zeroing matters as
  // well: entries not yet filled hold NULL pointers, which the cleanup paths rely on. For n of
  // zero `calloc` may return NULL, so callers deal with empty arrays before they get here.
  return static_cast<T*>(std::calloc(n, sizeof(T)));
}

// The central body arrives as an id already looked up, because that lookup can fail and this
// conversion cannot.
CThrustArc thrust_arc_to_c(const orbits::ThrustArc& arc, std::int32_t central_body) {
  CThrustArc c;
  // Clears padding as well as fields, so members the chosen steering law does not use read as
  // zero.
  std::memset(&c, 0, sizeof c);
  c.start_mjd_tdb = arc.start_mjd_tdb;
  c.end_mjd_tdb = arc.end_mjd_tdb;
  c.thrust_n = arc.thrust_n;
  c.mass_kg = arc.mass_kg;
  // NaN marks an absent value, since zero would read as a number that was given.
  c.isp_s = arc.isp_s.value_or(kNaN);
  if (const auto* rtn = std::get_if<orbits::ConstantRTN>(&arc.steering)) {
    c.steering_law = 0;
    c.alpha_rad = rtn->alpha_rad;
    c.beta_rad = rtn->beta_rad;
  } else if (std::holds_alternative<orbits::VelocityTangent>(arc.steering)) {
    c.steering_law = 1;
  } else {
    c.steering_law = 2;
    // The last branch assumes the one remaining alternative. If another steering type joined the
    // variant, `std::get` would throw here, so a new type needs its own branch and code.
    const auto& direction = std::get<orbits::InertialFixed>(arc.steering).direction;
    std::copy(direction.begin(), direction.end(), c.direction);
  }
  c.sharpness = arc.sharpness;
  c.central_body = central_body;
  return c;
}

// The row's thrust arcs, corrections and their covariances into the record's
// three arrays; a row without them leaves the arrays NULL.
std::expected<void, std::string> thrust_to_c(const orbits::ThrustParams& thrust, COrbit& record) {
  // All central bodies are resolved before anything is allocated, so an arc without an id can be
  // refused with nothing to free.
  std::vector<std::int32_t> bodies;
  bodies.reserve(thrust.arcs.size());
  for (std::size_t k = 0; k < thrust.arcs.size(); ++k) {
    const auto id = thrust.arcs[k].central_body.try_naif_id();
    if (!id) {
      return std::unexpected(text::fill("thrust arc {}: central body {} has no NAIF ID", text::integer(k),
                                        coords::fmt_origin_debug(thrust.arcs[k].central_body)));
    }
    bodies.push_back(*id);
  }
  const std::size_t n_arcs = thrust.arcs.size();
  const std::size_t n_dv = thrust.dv_corrections.size();
  const std::size_t n_cov = thrust.correction_covariances.size();
  auto* arcs = n_arcs ? allocate_array<CThrustArc>(n_arcs) : nullptr;
  auto* dv = n_dv ? static_cast<double(*)[3]>(std::calloc(n_dv, sizeof(double[3]))) : nullptr;
  auto* cov = n_cov ? static_cast<double(*)[9]>(std::calloc(n_cov, sizeof(double[9]))) : nullptr;
  // A NULL pointer is a failure only where its count is nonzero; otherwise it just means an empty
  // array. Freeing all three is fine, because `free` accepts NULL.
  if ((n_arcs && !arcs) || (n_dv && !dv) || (n_cov && !cov)) {
    std::free(arcs);
    std::free(dv);
    std::free(cov);
    return std::unexpected(std::string("allocation failed for the thrust arrays"));
  }
  for (std::size_t k = 0; k < n_arcs; ++k) arcs[k] = thrust_arc_to_c(thrust.arcs[k], bodies[k]);
  for (std::size_t k = 0; k < n_dv; ++k) std::copy_n(thrust.dv_corrections[k].begin(), 3, dv[k]);
  for (std::size_t k = 0; k < n_cov; ++k) std::copy_n(thrust.correction_covariances[k].begin(), 9, cov[k]);
  // The record receives the pointers only once all three arrays are complete, so a failure above
  // leaves its thrust members as they were.
  record.thrust_arcs = arcs;
  record.thrust_arcs_len = n_arcs;
  record.dv_corrections = dv;
  record.dv_corrections_len = n_dv;
  record.correction_covariances = cov;
  record.correction_covariances_len = n_cov;
  return {};
}

// Everything a filled record points to (never its two identifier fields, which
// a library-filled record leaves NULL).
void release_record_arrays(COrbit& record) noexcept {
  // Use this only on records the library filled: in a record passed in by a host these arrays
  // belong to the host. The casts are needed because the record holds pointers to const.
  if (record.state_param_cross != nullptr && record.state_param_cross_len != 0) {
    std::free(const_cast<CStateParamCross*>(record.state_param_cross));
  }
  if (record.param_pair_cross != nullptr && record.param_pair_cross_len != 0) {
    std::free(const_cast<CParamPairCross*>(record.param_pair_cross));
  }
  if (record.thrust_arcs != nullptr && record.thrust_arcs_len != 0) {
    std::free(const_cast<CThrustArc*>(record.thrust_arcs));
  }
  if (record.dv_corrections != nullptr && record.dv_corrections_len != 0) {
    std::free(const_cast<double(*)[3]>(record.dv_corrections));
  }
  if (record.correction_covariances != nullptr && record.correction_covariances_len != 0) {
    std::free(const_cast<double(*)[9]>(record.correction_covariances));
  }
  // Pointers and lengths are reset so that a second release does nothing. `orbits_to_c_batch`
  // depends on this when a row that has already cleaned up after itself is released again with its
  // batch.
  record.state_param_cross = nullptr;
  record.state_param_cross_len = 0;
  record.param_pair_cross = nullptr;
  record.param_pair_cross_len = 0;
  record.thrust_arcs = nullptr;
  record.thrust_arcs_len = 0;
  record.dv_corrections = nullptr;
  record.dv_corrections_len = 0;
  record.correction_covariances = nullptr;
  record.correction_covariances_len = 0;
}

// Fills every field of record t except the batch's identifier arrays. On a
// refusal whatever the record already points to is released.
std::expected<void, std::string> fill_record(const orbits::Orbits& table, std::size_t t, COrbit& record) {
  // With every pointer NULL and every flag zero from the start, the record can be released at any
  // later step, and blocks the row lacks need no code to mark them absent.
  std::memset(&record, 0, sizeof record);
  const coords::Coordinate& row = table.coordinates()[t];
  const auto angles = coords::angular_indices(row.representation);

  // The state is the first thing that can be refused, at a point where the record owns no memory
  // yet.
  auto state = data::marshal_coordinate_record(coords::orbit_elements_to_degrees(row));
  if (!state) return std::unexpected(orbit_prefix(t, data::fmt_context_error(state.error())));
  std::memcpy(&record.state, &*state, sizeof record.state);

  if (const orbits::WideCrossCovariance* wide = table.wide_cross_covariance(t)) {
    const auto arrays = covariance_to_c(orbits::scale_state_param_cross(*wide, angles, coords::kRadToDeg));
    if (!arrays) return std::unexpected(orbit_prefix(t, "allocation failed for the wide cross-covariance arrays"));
    // From here on the record owns two heap arrays, so any later refusal has to release them.
    record.state_param_cross = arrays->state_param_cross;
    record.state_param_cross_len = arrays->state_param_cross_len;
    record.param_pair_cross = arrays->param_pair_cross;
    record.param_pair_cross_len = arrays->param_pair_cross_len;
  }

  if (const auto& phot = table.photometry()[t]) {
    record.phot_system = static_cast<std::int32_t>(phot->model);
    record.h_mag = phot->h;
    record.slope1 = phot->slope1;
    record.slope2 = phot->slope2;
    if (phot->covariance) {
      record.has_phot_covariance = 1;
      std::copy(phot->covariance->begin(), phot->covariance->end(), record.phot_covariance);
    }
  } else {
    // System -1 says the row has no photometry, because 0 could be taken for a model code. The
    // magnitude is NaN, while both slopes stay at the zero set above.
    record.phot_system = -1;
    record.h_mag = kNaN;
  }

  // Set before the test so that a row without the block also reports these two as absent instead
  // of zero.
  record.non_grav_dt = kNaN;
  record.non_grav_dt_variance = kNaN;
  if (const auto& ng = table.non_grav()[t]) {
    record.a1 = ng->a1;
    record.a2 = ng->a2;
    record.a3 = ng->a3;
    record.ng_alpha = ng->ng_alpha;
    record.ng_r0 = ng->ng_r0;
    record.ng_m = ng->ng_m;
    record.ng_n = ng->ng_n;
    record.ng_k = ng->ng_k;
    record.non_grav_dt = ng->non_grav_dt.value_or(kNaN);
    record.non_grav_dt_variance = ng->non_grav_dt_variance.value_or(kNaN);
    // A row without a Marsden block gets no A1-A3 covariance: read back, the
    // flag alone would give it a block it never had.
    const orbits::Matrix3* covariance = ng->covariance ? &*ng->covariance : nullptr;
    // The block's own matrix takes precedence; the parameter part of the extended covariance is
    // used only when there is none. The pointer refers into the table, and the values are copied
    // once, below.
    if (!covariance && row.extended_covariance) covariance = &row.extended_covariance->params;
    if (covariance) {
      record.has_non_grav_cov = 1;
      std::copy(covariance->begin(), covariance->end(), record.non_grav_cov);
    }
  }

  // Outside the test for the same reason: without a block the variance must read as absent, not as
  // an exact zero.
  record.srp_amrat_variance = kNaN;
  if (const auto& srp = table.srp()[t]) {
    record.has_srp = 1;
    record.srp_amrat = srp->srp_amrat;
    record.srp_cr = srp->srp_cr;
    record.srp_amrat_variance = srp->srp_amrat_variance.value_or(kNaN);
  }

  if (const auto& thrust = table.thrust()[t]) {
    if (auto ok = thrust_to_c(*thrust, record); !ok) {
      // `thrust_to_c` frees only its own arrays when it fails. The cross-covariance arrays stored
      // earlier are still attached to the record and would leak without this call.
      release_record_arrays(record);
      return std::unexpected(orbit_prefix(t, ok.error()));
    }
  }
  return {};
}

}  // namespace

char* c_identifier(std::string_view id) {
  // An id with a NUL inside becomes an empty string instead of being cut short: "ab", NUL, "cd"
  // would otherwise reach a C reader as "ab", which may be another orbit's id. A NULL result means
  // the allocation failed.
  return try_c_string(id.find('\0') == std::string_view::npos ? id : std::string_view());
}

// --- inbound -----------------------------------------------------------------

std::expected<PropagateOrbits, std::string> propagate_orbits_from_c_records(const COrbit* records,
                                                                            std::size_t count) {
  TableBuilder builder;
  // The ids are also returned beside the table, entry i belonging to row i. Object ids travel only
  // in this list: the table's own column stays absent, and a record without one gives an empty
  // string. Repeated orbit ids are accepted here.
  std::vector<std::string> orbit_ids;
  std::vector<std::string> object_ids;
  for (std::size_t i = 0; i < count; ++i) {
    const COrbit& record = records[i];
    auto state = decode_propagation_state(record);
    if (!state) return std::unexpected(orbit_prefix(i, state.error()));
    std::string orbit_id = record_orbit_id(record, i);
    std::string object_id = record.object_id != nullptr ? text::decode_lossy(record.object_id) : std::string();
    if (auto ok = builder.push(orbit_id, std::move(*state), record); !ok) {
      return std::unexpected(orbit_prefix(i, ok.error()));
    }
    if (auto ok = decode_blocks(builder, record, {}); !ok) return std::unexpected(orbit_prefix(i, ok.error()));
    // Appended only after the row has been fully decoded, which keeps both lists in step with the
    // table.
    orbit_ids.push_back(std::move(orbit_id));
    object_ids.push_back(std::move(object_id));
  }
  return PropagateOrbits{std::move(builder).finish(), std::move(orbit_ids), std::move(object_ids)};
}

std::expected<orbits::Orbits, std::string> ephemeris_orbits_from_c_records(const COrbit* records,
                                                                           std::size_t count) {
  // Rows are named by the caller's ids, so duplicates are refused, and photometry is decoded as
  // well.
  return indexed_orbits(records, count, {.photometry = true}, Ids::Caller);
}

std::expected<orbits::Orbits, std::string> impact_orbits_from_c_records(const COrbit* records, std::size_t count) {
  // Rows are named "orbit_0", "orbit_1" and so on, whatever ids the records hold, and photometry
  // is left out.
  return indexed_orbits(records, count, {}, Ids::Generated);
}

std::expected<orbits::Orbits, std::string> od_orbits_from_c_records(const COrbit& record, std::string orbit_id) {
  TableBuilder builder;
  // Plain decoding: the propagation check on the state is not part of this path. With a single
  // record there is no index to report, so the messages name the step that failed instead.
  auto state = decode_state(record);
  if (!state) return std::unexpected("orbit conversion: " + state.error());
  if (auto ok = builder.push(std::move(orbit_id), std::move(*state), record); !ok) {
    return std::unexpected("orbit push: " + ok.error());
  }
  if (auto ok = decode_blocks(builder, record, {}); !ok) return std::unexpected(std::move(ok.error()));
  return std::move(builder).finish();
}

std::expected<orbits::Orbits, BatchRefusal> orbits_from_c_batch(const COrbitsBatch& batch) {
  // The two kinds let the caller tell a missing pointer from a record whose contents were refused.
  const auto null_pointer = [](std::string text) {
    return std::unexpected(BatchRefusal{BatchRefusal::Kind::NullPointer, std::move(text)});
  };
  const auto refused = [](std::string text) {
    return std::unexpected(BatchRefusal{BatchRefusal::Kind::Record, std::move(text)});
  };
  const std::size_t count = batch.count;
  // Every pointer is checked before any record is read.
  if (auto refusal = ArrayCheck().batch(batch).refusal()) return null_pointer(*refusal);

  TableBuilder builder;
  for (std::size_t i = 0; i < count; ++i) {
    const COrbit& record = batch.orbits[i];
    // The ids come from the batch's parallel arrays. Building the view reads up to the terminating
    // NUL, so it depends on the pointer check above.
    const std::string_view orbit_id(batch.orbit_ids[i]);
    // Ids are validated strictly here, whereas `record_orbit_id` replaces bad bytes. The table
    // therefore holds exactly the bytes the host supplied.
    if (auto valid = text::validate_utf8(orbit_id); !valid) {
      return refused(text::fill("invalid UTF-8 in orbit_id[{}]: {}", text::integer(i), valid.error().to_string()));
    }
    std::optional<std::string> object_id;
    // An object id can be missing in two ways: no array at all, or a NULL entry in it. An empty
    // string is neither and is kept as an empty id.
    if (batch.object_ids != nullptr && batch.object_ids[i] != nullptr) {
      const std::string_view bytes(batch.object_ids[i]);
      if (auto valid = text::validate_utf8(bytes); !valid) {
        return refused(
            text::fill("invalid UTF-8 in object_id[{}]: {}", text::integer(i), valid.error().to_string()));
      }
      object_id = std::string(bytes);
    }
    auto state = decode_state(record);
    if (!state) return refused(orbit_prefix(i, state.error()));
    if (auto ok = builder.push(std::string(orbit_id), std::move(*state), record); !ok) {
      return refused(orbit_prefix(i, ok.error()));
    }
    // Has to follow `push`, since it writes to the last row; earlier it would name the previous
    // orbit.
    builder.set_object_id(std::move(object_id));
    if (auto ok = decode_blocks(builder, record, {.photometry = true, .photometry_by_system = true}); !ok) {
      return refused(orbit_prefix(i, ok.error()));
    }
  }
  return std::move(builder).finish();
}

// --- outbound ----------------------------------------------------------------

std::optional<CCrossArrays> covariance_to_c(const orbits::WideCrossCovariance& cross) {
  const auto column = [](const orbits::ParameterIdentity& p) {
    // Starts zeroed, so a reader must look at `kind` first: index 0 or segment 0 is meaningful
    // only for the kinds that set it.
    CParamColumn c{};
    c.kind = static_cast<std::int32_t>(p.kind());
    switch (p.kind()) {
      case orbits::ParameterKind::Marsden:
        c.index = p.marsden_index();
        break;
      case orbits::ParameterKind::Thrust:
        c.segment = static_cast<std::uint32_t>(p.segment());
        c.component = p.component();
        break;
      case orbits::ParameterKind::DT:
      case orbits::ParameterKind::AMRAT:
        break;
    }
    return c;
  };
  CCrossArrays out;
  // Empty lists are a valid result with no array allocated; only a failed allocation returns
  // nothing.
  const std::size_t n_state = cross.state_param_cross.size();
  const std::size_t n_pair = cross.param_pair_cross.size();
  if (n_state != 0) {
    out.state_param_cross = allocate_array<CStateParamCross>(n_state);
    if (out.state_param_cross == nullptr) return std::nullopt;
  }
  if (n_pair != 0) {
    out.param_pair_cross = allocate_array<CParamPairCross>(n_pair);
    if (out.param_pair_cross == nullptr) {
      // The first array has no other owner yet, so it must be freed before giving up.
      std::free(out.state_param_cross);
      return std::nullopt;
    }
  }
  for (std::size_t k = 0; k < n_state; ++k) {
    const orbits::StateParamCross& entry = cross.state_param_cross[k];
    out.state_param_cross[k].column = column(entry.parameter);
    std::copy(entry.terms.begin(), entry.terms.end(), out.state_param_cross[k].values);
  }
  for (std::size_t k = 0; k < n_pair; ++k) {
    const orbits::ParamPairCross& entry = cross.param_pair_cross[k];
    out.param_pair_cross[k].a = column(entry.a);
    out.param_pair_cross[k].b = column(entry.b);
    out.param_pair_cross[k].value = entry.value;
  }
  out.state_param_cross_len = n_state;
  out.param_pair_cross_len = n_pair;
  return out;
}

std::expected<COrbitsBatch, std::string> orbits_to_c_batch(const orbits::Orbits& table) {
  COrbitsBatch batch{nullptr, nullptr, nullptr, 0};
  const std::size_t count = table.size();
  // An empty table succeeds with a batch of NULL pointers and count 0, which the release routine
  // accepts.
  if (count == 0) return batch;
  batch.orbits = allocate_array<COrbit>(count);
  batch.orbit_ids = allocate_array<char*>(count);
  batch.object_ids = allocate_array<char*>(count);
  if (batch.orbits == nullptr || batch.orbit_ids == nullptr || batch.object_ids == nullptr) {
    std::free(batch.orbits);
    std::free(batch.orbit_ids);
    std::free(batch.object_ids);
    return std::unexpected(std::string("allocation failed for orbit batch"));
  }
  // The arrays start zeroed, so releasing the whole batch frees exactly the
  // rows filled so far.
  batch.count = count;
  for (std::size_t t = 0; t < count; ++t) {
    auto filled = fill_record(table, t, batch.orbits[t]);
    if (filled) {
      batch.orbit_ids[t] = c_identifier(table.ids()[t]);
      const auto& object_id = table.object_ids()[t];
      if (object_id) batch.object_ids[t] = c_identifier(*object_id);
      // A NULL object id is normal for a row that has none, and means a failed allocation only
      // when the table holds one.
      if (batch.orbit_ids[t] == nullptr || (object_id && batch.object_ids[t] == nullptr)) {
        filled = std::unexpected(orbit_prefix(t, "allocation failed for the identifiers"));
      }
    }
    if (!filled) {
      // If row 2 of 5 is refused, rows 0 and 1 are freed in full, row 2 has at most one identifier
      // to free, and rows 3 and 4 are still zero, so freeing them has no effect.
      release_c_orbits_batch(batch);
      return std::unexpected(std::move(filled.error()));
    }
  }
  return batch;
}

void release_c_orbits_batch(COrbitsBatch& batch) noexcept {
  // The count must still be the one the batch was built with, as it bounds all three loops. The
  // batch struct itself stays with the caller.
  const std::size_t count = batch.count;
  if (count > 0 && batch.orbit_ids != nullptr) {
    for (std::size_t i = 0; i < count; ++i) std::free(batch.orbit_ids[i]);
    std::free(batch.orbit_ids);
  }
  if (count > 0 && batch.object_ids != nullptr) {
    for (std::size_t i = 0; i < count; ++i) std::free(batch.object_ids[i]);
    std::free(batch.object_ids);
  }
  if (count > 0 && batch.orbits != nullptr) {
    // The arrays inside each record have to go before the block of records that holds the pointers
    // to them.
    for (std::size_t i = 0; i < count; ++i) release_record_arrays(batch.orbits[i]);
    std::free(batch.orbits);
  }
  batch.orbits = nullptr;
  batch.orbit_ids = nullptr;
  batch.object_ids = nullptr;
  // The emptied batch can be released again without effect.
  batch.count = 0;
}

std::expected<CPropagationRow, std::string> orbit_to_icrf(const orbits::Orbits& table,
                                                          const double (&covariance)[36]) {
  // Tested first, because the row reference below needs at least one row; any further rows are
  // ignored.
  if (table.empty()) return std::unexpected(std::string("OD result orbit is empty"));
  const coords::Coordinate& row = table.coordinates()[0];
  // Cartesian elements contain no angles, so they and the covariance can be copied without a
  // change of units.
  if (row.representation != coords::Representation::Cartesian) {
    return std::unexpected(std::string("OD result orbit is not in Cartesian representation"));
  }
  // An observatory has no NAIF id to put in the row.
  const auto origin = row.origin.try_naif_id();
  if (!origin) {
    return std::unexpected(text::fill("OD result orbit has origin {}, which has no NAIF ID",
                                      coords::fmt_origin_debug(row.origin)));
  }
  CPropagationRow out;
  // Members not assigned below are returned as zero, and padding is cleared too.
  std::memset(&out, 0, sizeof out);
  out.epoch_mjd_tdb = row.t.mjd_tdb();
  std::copy(row.elements.begin(), row.elements.end(), out.elements);
  out.origin = *origin;
  // The row keeps the frame it is in and reports that frame's code; no rotation happens here.
  out.frame = static_cast<std::int32_t>(coords::frame_code(row.frame));
  // This is the matrix passed by the caller, not the one attached to the row, so it must already
  // match the row's frame and units.
  std::copy(std::begin(covariance), std::end(covariance), out.covariance);
  out.has_covariance = 1;
  return out;
}

}  // namespace korvanis::capi
