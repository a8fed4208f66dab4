/*
 * Converts orbits between the wrapper's Orbit and the engine's COrbit, singly and in batches, and
 * parameter columns to and from their text tags. On the way out, orbit_to_c validates, copies the
 * variable-length parts into an OrbitCStorage and points the record at them, so a record is usable
 * only while its storage lives. On the way back, orbits_from_c copies borrowed arrays into owned
 * values, building on orbit_state_from_c and read_param_columns. Absent values travel as NaN, a
 * zero flag, a null pointer or an empty string, and both directions must agree on which. A failure
 * anywhere returns an error and no partial batch.
 */
#include "orbits.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "text.h"

namespace korvanis {

namespace {

// Stands for an absent optional number in the engine's records; orbits_from_c turns it back into
// nullopt with isfinite.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Row and column names of the 3x3 photometric covariance, indexed by r and c in the error texts.
constexpr const char* kPhotLabels[] = {"H", "slope1", "slope2"};

// Returns the first problem found, or nullopt when the photometry can go to the engine. An orbit
// without photometry or its covariance passes.
std::optional<Error> check_photometry(const Orbit& o) {
  if (o.phot_covariance) {
    const auto& m = *o.phot_covariance;
    // Finiteness comes first because the symmetry test below cannot catch a NaN: any comparison
    // with NaN is false, so the entry would pass as symmetric.
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) {
        const double v = m[static_cast<std::size_t>(3 * r + c)];
        if (!std::isfinite(v))
          return Error::own("photometric covariance entry [" + std::to_string(r) + "][" + std::to_string(c) + "] (" +
                            kPhotLabels[r] + "\u2013" + kPhotLabels[c] + ") is " + plain_number(v) +
                            ", not a finite number. A non-finite entry contracts to a NaN \u03c3_V, which reads "
                            "downstream as 'no photometric uncertainty was supplied' \u2014 supply the real variance, "
                            "or leave the covariance absent.");
      }
    for (auto [r, c] : {std::pair{0, 1}, std::pair{0, 2}, std::pair{1, 2}}) {
      const double a = m[static_cast<std::size_t>(3 * r + c)], b = m[static_cast<std::size_t>(3 * c + r)];
      // The tolerance is relative to the larger of the two entries. 0.04 against 0.05 differs by
      // 0.01, far above 5e-14, and is refused; two zeros give 0 > 0 and pass; zero against any
      // non-zero value is refused, however small.
      if (std::abs(a - b) > 1e-12 * std::max(std::abs(a), std::abs(b))) {
        const std::string rs = std::to_string(r), cs = std::to_string(c);
        return Error::own("photometric covariance is not symmetric: [" + rs + "][" + cs + "] = " + plain_number(a) + " (" +
                          kPhotLabels[r] + "\u2013" + kPhotLabels[c] + ") but [" + cs + "][" + rs + "] = " + plain_number(b) +
                          ". It is a covariance over (H, slope1, slope2), and the orbit file formats store only its "
                          "lower triangle, so an asymmetric matrix cannot round-trip \u2014 mirror the term you meant "
                          "onto both sides.");
      }
    }
  }
  if (o.photometry && o.photometry->h_mag == 0.0)
    return Error::own(
        "photometry was attached with h_mag = 0.0, which the C ABI reads as 'no absolute magnitude supplied' (it is "
        "the memset(0) value). No solar-system minor body has H = 0 \u2014 supply the real absolute magnitude, or "
        "attach no photometry at all.");
  return std::nullopt;
}

// An absent id becomes an empty string, which nonempty_text maps back to absent on the way in.
// `what` names the field in the error text.
Result<std::string> id_cstring(const std::optional<std::string>& id, const char* what) {
  if (!id) return std::string();
  // The engine gets these ids as C strings, so an embedded NUL would silently cut the id short at
  // that point.
  if (id->find('\0') != std::string::npos)
    return std::unexpected(Error::own(std::string(what) + " contains a NUL byte: " + utf8_lossy(*id)));
  if (!valid_utf8(*id)) return std::unexpected(Error::own(std::string(what) + " is not valid UTF-8"));
  return *id;
}

// Fills only the fields that the kind uses and leaves the others zero. The cast relies on the
// enumerators having the same codes that column_from_c switches on, 0 to 3.
CParamColumn column_to_c(const ParamColumn& p) {
  CParamColumn c{};
  c.kind = static_cast<int32_t>(p.kind);
  if (p.kind == ParamColumn::Marsden) c.index = static_cast<uint32_t>(p.index);
  if (p.kind == ParamColumn::Thrust) {
    c.segment = static_cast<uint32_t>(p.segment);
    c.component = static_cast<uint32_t>(p.component);
  }
  return c;
}

// Inverse of column_to_c. An unknown kind is an error and not a default, since a guessed column
// would attach the values to the wrong parameter.
Result<ParamColumn> column_from_c(const CParamColumn& c) {
  switch (c.kind) {
    case 0: return ParamColumn{ParamColumn::Marsden, c.index, 0, 0};
    case 1: return ParamColumn{ParamColumn::DT, 0, 0, 0};
    case 2: return ParamColumn{ParamColumn::AMRAT, 0, 0, 0};
    case 3: return ParamColumn{ParamColumn::Thrust, 0, c.segment, c.component};
    default:
      return std::unexpected(Error::own("the engine returned an unknown parameter-column kind " + std::to_string(c.kind)));
  }
}

// Copies N doubles out of a borrowed array, so the result outlives the engine's record. `p` must
// point to at least N values.
template <std::size_t N>
std::array<double, N> copy_array(const double* p) {
  std::array<double, N> out;
  std::memcpy(out.data(), p, sizeof(double) * N);
  return out;
}

// Null and empty both mean absent, because orbit_to_c sends a missing id as an empty string.
std::optional<std::string> nonempty_text(const char* p) {
  if (p == nullptr || *p == '\0') return std::nullopt;
  return utf8_lossy(p);
}

}  // namespace

// The returned OrbitC pairs the record with the storage its pointers lead into. The storage is
// filled completely before any pointer is taken, since growing a vector or assigning a string
// afterwards could leave the record pointing at freed memory.
Result<OrbitC> orbit_to_c(const Orbit& o) {
  if (auto e = check_photometry(o)) return std::unexpected(std::move(*e));
  // Allocated on the heap so that moving the OrbitC, for instance into a vector, leaves the
  // strings and arrays at the same addresses.
  auto storage = std::make_unique<OrbitCStorage>();
  auto oid = id_cstring(o.orbit_id, "orbit_id");
  if (!oid) return std::unexpected(std::move(oid.error()));
  auto obj = id_cstring(o.object_id, "object_id");
  if (!obj) return std::unexpected(std::move(obj.error()));
  storage->orbit_id = std::move(*oid);
  storage->object_id = std::move(*obj);
  if (o.thrust) {
    for (const ThrustArc& a : o.thrust->arcs) {
      CThrustArc c{};
      c.start_mjd_tdb = a.start_mjd_tdb;
      c.end_mjd_tdb = a.end_mjd_tdb;
      c.thrust_n = a.thrust_n;
      c.mass_kg = a.mass_kg;
      c.isp_s = a.isp_s.value_or(kNaN);
      c.steering_law = a.steering_law;
      // Steering fields are set only for the law that uses them: the angles for law 0, the
      // direction for law 2. For law 1 they stay zero. orbits_from_c applies the same rule.
      if (a.steering_law == 0) c.alpha_rad = a.alpha_rad, c.beta_rad = a.beta_rad;
      if (a.steering_law == 2) std::memcpy(c.direction, a.direction.data(), sizeof c.direction);
      c.sharpness = a.sharpness;
      c.central_body = a.central_body.naif_id();
      storage->arcs.push_back(c);
    }
    storage->dv_corrections = o.thrust->dv_corrections;
    storage->correction_covariances = o.thrust->correction_covariances;
  }
  if (o.wide_cross) {
    for (const auto& [col, values] : o.wide_cross->state_param_cross) {
      CStateParamCross c{};
      c.column = column_to_c(col);
      std::memcpy(c.values, values.data(), sizeof c.values);
      storage->state_param_cross.push_back(c);
    }
    for (const auto& [pair, value] : o.wide_cross->param_pair_cross)
      storage->param_pair_cross.push_back(CParamPairCross{column_to_c(pair.first), column_to_c(pair.second), value});
  }
  // The record holds TDB only, so an epoch in another scale is converted here, and a failed
  // conversion fails the orbit.
  auto epoch = epoch_to_mjd_tdb(o.epoch_scale, o.epoch);
  if (!epoch) return std::unexpected(std::move(epoch.error()));

  COrbit c{};
  CoordinateState& s = c.state;
  s.epoch_mjd_tdb = *epoch;
  std::memcpy(s.elements, o.elements.data(), sizeof s.elements);
  // The flag is set together with the matrix. Without it the zeroed matrix would be
  // indistinguishable from a real covariance of zeros.
  if (o.covariance) std::memcpy(s.covariance, o.covariance->data(), sizeof s.covariance), s.has_covariance = 1;
  s.representation = o.representation;
  s.frame = o.frame;
  s.origin = o.origin.naif_id();
  if (o.non_grav_cross)
    std::memcpy(s.non_grav_cross, o.non_grav_cross->data(), sizeof s.non_grav_cross), s.has_non_grav_cross = 1;
  c.orbit_id = storage->orbit_id.c_str();
  c.object_id = storage->object_id.c_str();
  c.a1 = o.a1, c.a2 = o.a2, c.a3 = o.a3;
  c.ng_alpha = o.ng_alpha, c.ng_r0 = o.ng_r0, c.ng_m = o.ng_m, c.ng_n = o.ng_n, c.ng_k = o.ng_k;
  c.non_grav_dt = o.non_grav_dt.value_or(kNaN);
  c.non_grav_dt_variance = o.non_grav_dt_variance.value_or(kNaN);
  if (o.non_grav_cov) std::memcpy(c.non_grav_cov, o.non_grav_cov->data(), sizeof c.non_grav_cov), c.has_non_grav_cov = 1;
  if (o.photometry) {
    c.phot_system = static_cast<int32_t>(o.photometry->system);
    c.h_mag = o.photometry->h_mag, c.slope1 = o.photometry->slope1, c.slope2 = o.photometry->slope2;
  } else {
    // Zero is a valid system code, so the zeroed record would otherwise read as photometry in
    // system 0.
    c.phot_system = -1;  // all bits set: no photometry
    c.h_mag = kNaN;
  }
  if (o.phot_covariance)
    std::memcpy(c.phot_covariance, o.phot_covariance->data(), sizeof c.phot_covariance), c.has_phot_covariance = 1;
  if (o.srp) {
    c.has_srp = 1;
    c.srp_amrat = o.srp->amrat, c.srp_cr = o.srp->cr;
    c.srp_amrat_variance = o.srp->amrat_variance.value_or(kNaN);
  } else {
    c.srp_amrat_variance = kNaN;
  }
  // Sets pointer and length together and gives an explicit null for an empty vector, whose data()
  // may be non-null.
  auto attach = [](auto& vec, auto& ptr, std::size_t& len) {
    len = vec.size();
    ptr = vec.empty() ? nullptr : vec.data();
  };
  attach(storage->arcs, c.thrust_arcs, c.thrust_arcs_len);
  c.dv_corrections_len = storage->dv_corrections.size();
  // A vector of std::array<double, 3> is read as contiguous rows of double[3]. The pointer types
  // differ, so attach cannot be used here or for the covariances below.
  c.dv_corrections = storage->dv_corrections.empty()
                         ? nullptr
                         : reinterpret_cast<const double(*)[3]>(storage->dv_corrections.data());
  c.correction_covariances_len = storage->correction_covariances.size();
  c.correction_covariances = storage->correction_covariances.empty()
                                 ? nullptr
                                 : reinterpret_cast<const double(*)[9]>(storage->correction_covariances.data());
  attach(storage->state_param_cross, c.state_param_cross, c.state_param_cross_len);
  attach(storage->param_pair_cross, c.param_pair_cross, c.param_pair_cross_len);
  // Only the owning pointer moves; the storage stays in place, so the addresses already written
  // into the record remain valid.
  return OrbitC{c, std::move(storage)};
}

// All or nothing: the first orbit that fails ends the conversion with its error, and the output
// keeps the input order.
Result<std::vector<OrbitC>> orbits_to_c(const std::vector<Orbit>& orbits) {
  std::vector<OrbitC> out;
  out.reserve(orbits.size());
  for (const Orbit& o : orbits) {
    auto c = orbit_to_c(o);
    if (!c) return std::unexpected(std::move(c.error()));
    out.push_back(std::move(*c));
  }
  return out;
}

// Reads only the coordinate state; ids, non-gravitational terms, photometry and thrust are left at
// their defaults for the caller to fill. Representation must be 0 to 3, frame 0 to 2 and the
// origin a known NAIF id, since a wrong code would mislabel the elements.
Result<Orbit> orbit_state_from_c(const CoordinateState& s) {
  if (s.representation < 0 || s.representation > 3)
    return std::unexpected(Error::own("unknown representation code: " + std::to_string(s.representation)));
  if (s.frame < 0 || s.frame > 2) return std::unexpected(Error::own("unknown frame code: " + std::to_string(s.frame)));
  auto origin = Body::from_naif_id(s.origin);
  if (!origin)
    return std::unexpected(Error::own("C ABI returned unknown NAIF id for origin: " + std::to_string(s.origin)));
  Orbit o;
  o.epoch = s.epoch_mjd_tdb;
  // Scale 1 is TDB, matching the record's epoch_mjd_tdb.
  o.epoch_scale = 1;
  std::memcpy(o.elements.data(), s.elements, sizeof s.elements);
  o.representation = s.representation;
  o.frame = s.frame;
  o.origin = *origin;
  if (s.has_covariance != 0) o.covariance = copy_array<36>(s.covariance);
  if (s.has_non_grav_cross != 0) o.non_grav_cross = copy_array<18>(s.non_grav_cross);
  return o;
}

// Checks that the three lists have equal length, because entry i of each describes the same orbit.
// orbit_batch_to_c depends on this when it takes its count from the orbits alone.
Result<OrbitBatch> OrbitBatch::make(std::vector<Orbit> orbits, std::vector<std::string> orbit_ids,
                                    std::vector<std::optional<std::string>> object_ids) {
  if (orbits.size() != orbit_ids.size() || orbits.size() != object_ids.size())
    return std::unexpected(Error::own("orbits, orbit_ids, and object_ids must have the same length"));
  return OrbitBatch{std::move(orbits), std::move(orbit_ids), std::move(object_ids)};
}

// Copies a borrowed batch and frees nothing. A bad code in any orbit fails the whole read.
Result<OrbitBatch> orbits_from_c(const COrbitsBatch& batch) {
  OrbitBatch out;
  if (batch.count > 0 && batch.orbits == nullptr)
    return std::unexpected(Error::own("orbits: non-zero length (" + std::to_string(batch.count) + ") with a null pointer"));
  out.orbits.reserve(batch.count);
  for (std::size_t i = 0; i < batch.count; ++i) {
    const COrbit& c = batch.orbits[i];
    auto read = orbit_state_from_c(c.state);
    if (!read) return std::unexpected(std::move(read.error()));
    Orbit& o = *read;
    o.orbit_id = nonempty_text(c.orbit_id);
    o.object_id = nonempty_text(c.object_id);
    o.a1 = c.a1, o.a2 = c.a2, o.a3 = c.a3;
    o.ng_alpha = c.ng_alpha, o.ng_r0 = c.ng_r0, o.ng_m = c.ng_m, o.ng_n = c.ng_n, o.ng_k = c.ng_k;
    if (std::isfinite(c.non_grav_dt)) o.non_grav_dt = c.non_grav_dt;
    // A variance must be finite and above zero to count as supplied, so both the NaN marker and a
    // zero-filled field read as absent. The AMRAT variance below follows the same rule.
    if (std::isfinite(c.non_grav_dt_variance) && c.non_grav_dt_variance > 0.0)
      o.non_grav_dt_variance = c.non_grav_dt_variance;
    if (c.has_non_grav_cov != 0) o.non_grav_cov = copy_array<9>(c.non_grav_cov);
    // Any code outside 0 to 2 means no photometry, including the -1 that orbit_to_c writes.
    if (c.phot_system >= 0 && c.phot_system <= 2)
      o.photometry = Photometry{static_cast<uint32_t>(c.phot_system), c.h_mag, c.slope1, c.slope2};
    if (c.has_phot_covariance != 0) o.phot_covariance = copy_array<9>(c.phot_covariance);
    if (c.has_srp != 0) {
      Srp srp{c.srp_amrat, c.srp_cr, std::nullopt};
      if (std::isfinite(c.srp_amrat_variance) && c.srp_amrat_variance > 0.0) srp.amrat_variance = c.srp_amrat_variance;
      o.srp = srp;
    }
    // One non-empty array is enough to create the thrust block, so corrections without arcs are
    // kept.
    if (c.thrust_arcs_len + c.dv_corrections_len + c.correction_covariances_len > 0) {
      ThrustParams t;
      for (std::size_t k = 0; k < c.thrust_arcs_len && c.thrust_arcs != nullptr; ++k) {
        const CThrustArc& a = c.thrust_arcs[k];
        if (a.steering_law < 0 || a.steering_law > 2)
          return std::unexpected(Error::own("thrust arc " + std::to_string(k) + ": unknown steering_law tag " +
                                            std::to_string(a.steering_law)));
        auto body = Body::from_naif_id(a.central_body);
        if (!body)
          return std::unexpected(Error::own("thrust arc " + std::to_string(k) + ": unknown central_body NAIF id " +
                                            std::to_string(a.central_body)));
        ThrustArc arc;
        arc.start_mjd_tdb = a.start_mjd_tdb, arc.end_mjd_tdb = a.end_mjd_tdb;
        arc.thrust_n = a.thrust_n, arc.mass_kg = a.mass_kg;
        if (std::isfinite(a.isp_s)) arc.isp_s = a.isp_s;
        arc.steering_law = a.steering_law;
        if (a.steering_law == 0) arc.alpha_rad = a.alpha_rad, arc.beta_rad = a.beta_rad;
        if (a.steering_law == 2) arc.direction = copy_array<3>(a.direction);
        arc.sharpness = a.sharpness;
        arc.central_body = *body;
        t.arcs.push_back(arc);
      }
      for (std::size_t k = 0; k < c.dv_corrections_len && c.dv_corrections != nullptr; ++k)
        t.dv_corrections.push_back(copy_array<3>(c.dv_corrections[k]));
      for (std::size_t k = 0; k < c.correction_covariances_len && c.correction_covariances != nullptr; ++k)
        t.correction_covariances.push_back(copy_array<9>(c.correction_covariances[k]));
      o.thrust = std::move(t);
    }
    auto wide = read_param_columns(c.state_param_cross, c.state_param_cross_len, c.param_pair_cross,
                                   c.param_pair_cross_len);
    if (!wide) return std::unexpected(std::move(wide.error()));
    o.wide_cross = std::move(*wide);
    // The batch carries its own id arrays beside the ids inside each record, and the two are read
    // independently. Either array may be null.
    const char* id = batch.orbit_ids != nullptr ? batch.orbit_ids[i] : nullptr;
    out.orbit_ids.push_back(engine_text(id));
    const char* obj = batch.object_ids != nullptr ? batch.object_ids[i] : nullptr;
    // Only null means absent here; an empty string stays an empty id, unlike the record's own
    // object_id.
    out.object_ids.push_back(obj != nullptr ? std::optional<std::string>(utf8_lossy(obj)) : std::nullopt);
    out.orbits.push_back(std::move(o));
  }
  return out;
}

// Builds a batch whose pointers all lead into the returned object: `records` copies the COrbit
// structs, while the data they point at stays owned by `orbits`. The result must therefore outlive
// every use of its `batch`.
Result<std::unique_ptr<OrbitBatchC>> orbit_batch_to_c(const OrbitBatch& batch) {
  auto out = std::make_unique<OrbitBatchC>();
  auto converted = orbits_to_c(batch.orbits);
  if (!converted) return std::unexpected(std::move(converted.error()));
  out->orbits = std::move(*converted);
  for (const OrbitC& c : out->orbits) out->records.push_back(c.record);
  for (const std::string& id : batch.orbit_ids) {
    auto c = id_cstring(id, "orbit_id");
    if (!c) return std::unexpected(std::move(c.error()));
    out->id_texts.push_back(std::move(*c));
  }
  for (const auto& id : batch.object_ids) {
    if (!id) {
      // An empty optional keeps the position aligned with the orbits and becomes a null pointer
      // below.
      out->object_texts.emplace_back();
      continue;
    }
    auto c = id_cstring(id, "object_id");
    if (!c) return std::unexpected(std::move(c.error()));
    out->object_texts.emplace_back(std::move(*c));
  }
  // Pointers are taken only once both text lists are complete. A growing vector relocates its
  // strings, and a short string may keep its characters inside the object, so an earlier pointer
  // could dangle.
  for (std::string& t : out->id_texts) out->orbit_ids.push_back(t.data());
  for (auto& t : out->object_texts) out->object_ids.push_back(t ? t->data() : nullptr);
  out->batch.orbits = out->records.empty() ? nullptr : out->records.data();
  out->batch.orbit_ids = out->orbit_ids.empty() ? nullptr : out->orbit_ids.data();
  out->batch.object_ids = out->object_ids.empty() ? nullptr : out->object_ids.data();
  out->batch.count = out->records.size();
  return out;
}

// Absent when both lists are empty, where a null pointer counts as empty whatever its length.
// Otherwise each record is stored under its column or column pair, and a later record with the
// same key replaces the earlier one.
Result<std::optional<WideCross>> read_param_columns(const CStateParamCross* state, std::size_t n_state,
                                                    const CParamPairCross* pairs, std::size_t n_pairs) {
  if ((state == nullptr || n_state == 0) && (pairs == nullptr || n_pairs == 0)) return std::optional<WideCross>();
  WideCross w;
  for (std::size_t i = 0; state != nullptr && i < n_state; ++i) {
    auto col = column_from_c(state[i].column);
    if (!col) return std::unexpected(std::move(col.error()));
    w.state_param_cross[*col] = copy_array<6>(state[i].values);
  }
  for (std::size_t i = 0; pairs != nullptr && i < n_pairs; ++i) {
    auto a = column_from_c(pairs[i].a);
    if (!a) return std::unexpected(std::move(a.error()));
    auto b = column_from_c(pairs[i].b);
    if (!b) return std::unexpected(std::move(b.error()));
    w.param_pair_cross[pair_key(*a, *b)] = pairs[i].value;
  }
  return std::optional<WideCross>(std::move(w));
}

// Accepts the tags that wide_column_label writes. For "thrust[12].y" the tail is "].y" and the
// digits are "12", giving segment 12 and component 1.
Result<ParamColumn> parse_param_tag(std::string_view tag) {
  auto refuse = [&] {
    return std::unexpected(Error::own("unknown parameter-column tag " + debug_quoted(tag) +
                                      "; expected A1/A2/A3, DT, AMRAT, or thrust[<segment>].<x|y|z>"));
  };
  if (tag == "A1" || tag == "A2" || tag == "A3")
    return ParamColumn{ParamColumn::Marsden, static_cast<uint64_t>(tag[1] - '1'), 0, 0};
  if (tag == "DT") return ParamColumn{ParamColumn::DT, 0, 0, 0};
  if (tag == "AMRAT") return ParamColumn{ParamColumn::AMRAT, 0, 0, 0};
  constexpr std::string_view kOpen = "thrust[";
  // At least four characters must follow the bracket, one digit and the three of the tail, which
  // also keeps the `size() - 3` below from wrapping.
  if (!tag.starts_with(kOpen) || tag.size() < kOpen.size() + 4) return refuse();
  std::string_view rest = tag.substr(kOpen.size());
  const std::string_view tail = rest.substr(rest.size() - 3);  // "].x"
  if (tail[0] != ']' || tail[1] != '.') return refuse();
  std::string_view digits = rest.substr(0, rest.size() - 3);
  // One leading plus sign is allowed, so "thrust[+3].x" is segment 3; a plus with no digits after
  // it is refused by the next check.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return refuse();
  uint64_t segment = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return refuse();
    const uint64_t d = static_cast<uint64_t>(ch - '0');
    // Tests for overflow before multiplying, as unsigned arithmetic would wrap silently. With
    // 1844674407370955161 so far, a next digit of 5 gives exactly the 64-bit maximum and passes,
    // while 6 is refused.
    if (segment > (std::numeric_limits<uint64_t>::max() - d) / 10) return refuse();
    segment = segment * 10 + d;
  }
  const char axis = tail[2];
  if (axis < 'x' || axis > 'z') return refuse();
  return ParamColumn{ParamColumn::Thrust, 0, segment, static_cast<uint64_t>(axis - 'x')};
}

// Inverse of parse_param_tag: Marsden index 0 prints as "A1". A component above 2 prints as "?",
// which avoids reading past the axis names and gives a label that parse_param_tag refuses.
std::string wide_column_label(const ParamColumn& c) {
  switch (c.kind) {
    case ParamColumn::Marsden: return "A" + std::to_string(c.index + 1);
    case ParamColumn::DT: return "DT";
    case ParamColumn::AMRAT: return "AMRAT";
    case ParamColumn::Thrust: break;
  }
  static constexpr const char* kAxes[] = {"x", "y", "z"};
  return "thrust[" + std::to_string(c.segment) + "]." + (c.component < 3 ? kAxes[c.component] : "?");
}

}  // namespace korvanis
