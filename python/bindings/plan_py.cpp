// _evaluate_plan: what a list of planned measurements would do to one orbit's
// uncertainty. The plan columns and settings are read with the interpreter
// lock held; the checks, C records and the engine call run without it; the
// engine's result is read and released exactly once before the dict is built.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bindings.h"
#include "orbit_dict.h"
#include "engine/od_config.h"
#include "engine/orbits.h"
#include "single_py.h"
#include "engine/text.h"

namespace korvanis {

using py::Ref;

namespace {

using py::type_name;

// ---- the wrapper's side ----

struct RadarPlan {
  // Codes as read_planned admits them: stations 0 Goldstone DSS-14, 1 Green Bank, 2 Arecibo; modes
  // 0 delay, 1 doppler, 2 both.
  uint8_t transmit = 0, receive = 0, mode = 0;
  double bandwidth_hz = 0.0, freq_resolution_hz = 0.0;
  // An empty optional becomes NaN in the C record. When snr is set, the other five must be empty
  // and integration_s zero, which planned_to_c enforces.
  std::optional<double> snr, h_mag, visual_albedo, radar_albedo, diameter_km, spin_period_hours;
  double integration_s = 0.0;
};

// Whether radar is filled decides the kind of the row. station and the two sigmas are used for
// optical rows and keep their defaults in a radar row.
struct PlannedObservation {
  double epoch_mjd_tdb = 0.0;
  std::optional<RadarPlan> radar;  // optical otherwise
  std::string station;
  double sigma_ra_arcsec = 0.0, sigma_dec_arcsec = 0.0;
};

// force_model and epsilon go on to the engine; 0 is approximate, 1 basic and 2 standard.
// num_threads and n_observatories are kept so that evaluate_plan can refuse them when they are
// set.
struct PlanningConfig {
  std::optional<int32_t> num_threads;
  std::size_t n_observatories = 0;
  double epsilon = 1e-9;
  uint32_t force_model = 2;
};

// plan_result_from_c fills this by position for both the prior and the posterior, so a change in
// the order of the fields must be made there too.
struct Summary {
  double position_sigma_km, velocity_sigma_m_s, semi_major_km, semi_minor_km, log_det;
};

struct Candidate {
  // Position in the caller's planned list, while the candidates themselves stay in the engine's
  // order.
  uint64_t index = 0;
  std::string obs_code;
  bool observable = false, radar = false;
  double optical[7];  // along, cross, ra, dec sigmas, position angle, post along, post cross; NaN for radar
  double marginal_volume_reduction = 0.0, marginal_position_improvement = 0.0;
  // Position sigma, velocity sigma, semi-major axis, semi-minor axis and log determinant, in the
  // order plan_result_to_dict reads them. This array and optical have no initialiser, so both must
  // be filled before a Candidate is stored.
  double cumulative[5];
  uint64_t active_width = 0;
  // The three radar fields keep NaN, NaN and -1 in an optical candidate, which is how the output
  // columns mark them as not applying.
  double radar_snr = NAN, radar_range_km = NAN;
  int32_t radar_mode = -1;
  std::vector<std::string> provenance;
};

// The plan's B-planes as columns: body names, then the record's doubles from
// the epoch to the ellipse angle.
inline constexpr const char* kBPlaneColumns[] = {
    "bplane_epoch_mjd_tdb", "bplane_b_dot_t_km", "bplane_b_dot_r_km", "bplane_b_mag_km",
    "bplane_v_inf_km_s",    "bplane_body_radius_km", "bplane_cov_tt_km2", "bplane_cov_tr_km2",
    "bplane_cov_rr_km2",    "bplane_semi_major_3sig_km", "bplane_semi_minor_3sig_km", "bplane_ellipse_angle_rad"};
// Taken from the name table, so a new name also adds a column to PlanResult. Its value has to be
// added at the same position in plan_result_from_c, or that column would be filled with zeros.
inline constexpr std::size_t kBPlaneDoubles = std::size(kBPlaneColumns);

// Holds its own strings and vectors, so the engine's result can be freed before this is turned
// into a dict.
struct PlanResult {
  std::string orbit_id;
  Summary prior{}, posterior{};
  std::vector<Candidate> candidates;
  std::vector<double> eph_epoch, eph_ra, eph_dec;
  uint64_t active_width = 0;
  std::vector<std::string> bplane_body;
  // Indexed by column first: bplane[k][i] is the value under kBPlaneColumns[k] for the record
  // whose body is bplane_body[i].
  std::vector<std::vector<double>> bplane = std::vector<std::vector<double>>(kBPlaneDoubles);
};


// A C string ends at its first nul, so a text with one inside would reach the engine cut short.
// The message quotes the full text to show where it is.
Error nul_error(const char* label, const std::string& text) {
  return Error::own(std::string(label) + " contains an interior nul byte: " + debug_quoted(text));
}

// Checks one row and translates it into the C record. The record stores the station pointer
// without copying the text, so the string must outlive the engine call. i goes into each message
// so that the caller can find the row.
Result<CPlannedObservation> planned_to_c(const PlannedObservation& p, std::size_t i, const char* station) {
  if (!std::isfinite(p.epoch_mjd_tdb))
    return std::unexpected(Error::own("planned observation " + std::to_string(i) +
                                      ": epoch must be a finite MJD TDB, got " + plain_number(p.epoch_mjd_tdb)));
  CPlannedObservation c;
  // Clears the whole record, padding included, so the fields that belong to the other kind hold
  // zero and not leftover memory.
  std::memset(&c, 0, sizeof c);
  c.epoch_mjd_tdb = p.epoch_mjd_tdb;
  c.obs_code = station;
  if (!p.radar) {
    c.kind = 0;
    c.sigma_ra_arcsec = p.sigma_ra_arcsec;
    c.sigma_dec_arcsec = p.sigma_dec_arcsec;
    // NaN marks these as absent, since a zero would read as a given value.
    c.snr = c.target_h_mag = c.target_visual_albedo = c.target_radar_albedo = c.target_diameter_km =
        c.target_spin_period_hours = NAN;
    return c;
  }
  const RadarPlan& r = *p.radar;
  const std::string at = "planned observation " + std::to_string(i) + ": ";
  // Only the transmit side is tested: Green Bank, code 1, is accepted as the receiver.
  if (r.transmit == 1)
    return std::unexpected(Error::own(at + "Green Bank is receive-only and cannot be the transmit station; pair it "
                                           "with a transmitting dish for a bistatic observation"));
  const std::pair<const char*, const std::optional<double>*> targets[] = {
      {"h_mag", &r.h_mag}, {"visual_albedo", &r.visual_albedo}, {"radar_albedo", &r.radar_albedo},
      {"diameter_km", &r.diameter_km}, {"spin_period_hours", &r.spin_period_hours}};
  // Gathers every conflicting property before failing, so a row with snr, h_mag and an integration
  // time gets one message naming both extras. read_planned leaves these unset when it sets snr, so
  // its rows pass.
  if (r.snr) {
    std::string items;
    for (const auto& [name, v] : targets)
      if (*v) items += (items.empty() ? "" : ", ") + std::string("target.") + name + "=" + plain_number(**v);
    // Zero is the default and counts as not given; a NaN is reported just like a number.
    if (r.integration_s != 0.0 || std::isnan(r.integration_s))
      items += (items.empty() ? "" : ", ") + std::string("integration_s=") + plain_number(r.integration_s);
    if (!items.empty())
      return std::unexpected(Error::own(at + "snr is supplied, so the link budget never runs and " + items +
                                        " would be dropped. Set snr to None to derive the SNR from those "
                                        "properties, or remove them."));
  }
  // NaN means absent in the C record, so a NaN that was given as a value has to be refused here,
  // or it would turn into "absent" unnoticed. The same holds for the target properties below.
  if (r.snr && !std::isfinite(*r.snr))
    return std::unexpected(
        Error::own(at + "radar snr must be finite, got " + plain_number(*r.snr) + "; pass None to leave it absent"));
  for (const auto& [name, v] : targets)
    if (*v && !std::isfinite(**v))
      return std::unexpected(Error::own(at + "radar target " + name + " must be finite, got " + plain_number(**v) +
                                        "; pass None to leave it absent"));
  c.kind = 1;
  c.transmit = r.transmit;
  c.receive = r.receive;
  c.mode = r.mode;
  c.bandwidth_hz = r.bandwidth_hz;
  c.freq_resolution_hz = r.freq_resolution_hz;
  // From here an empty optional and NaN mean the same thing.
  c.snr = r.snr.value_or(NAN);
  c.target_h_mag = r.h_mag.value_or(NAN);
  c.target_visual_albedo = r.visual_albedo.value_or(NAN);
  c.target_radar_albedo = r.radar_albedo.value_or(NAN);
  c.target_diameter_km = r.diameter_km.value_or(NAN);
  c.target_spin_period_hours = r.spin_period_hours.value_or(NAN);
  c.integration_s = r.integration_s;
  return c;
}

// The engine gives candidates in epoch order: each is matched back to the
// closest unused planned row of the same kind, which is its position in the
// caller's list.
Result<PlanResult> plan_result_from_c(const CPlanResult& c, const std::vector<PlannedObservation>& planned) {
  // Copies everything out of c and leaves c to the caller, who frees it whether this succeeds or
  // fails.
  PlanResult r;
  // Marks the planned rows already given to a candidate, so two candidates at the same epoch get
  // two different rows.
  std::vector<bool> used(planned.size(), false);
  // A null array is read as having no entries, whatever its count says; the ephemeris and B-plane
  // loops do the same.
  for (std::size_t i = 0; c.candidates != nullptr && i < c.n_candidates; ++i) {
    const CPlanCandidate& k = c.candidates[i];
    // The tag is checked first because it decides which fields of the record are read.
    if (k.kind > 1)
      return std::unexpected(
          Error::own("C ABI returned an unknown plan-candidate kind: " + std::to_string(k.kind)));
    Candidate out;
    out.radar = k.kind == 1;
    if (out.radar) {
      if (k.radar_mode < 0 || k.radar_mode > 2)
        return std::unexpected(Error::own("C ABI returned an unknown radar mode tag for a radar candidate: " +
                                          std::to_string(k.radar_mode)));
      for (std::size_t n = 0; k.radar_provenance != nullptr && n < k.n_radar_provenance; ++n)
        out.provenance.push_back(engine_text(k.radar_provenance[n]));
      out.radar_snr = k.radar_snr;
      out.radar_range_km = k.radar_range_km;
      out.radar_mode = k.radar_mode;
      std::fill(std::begin(out.optical), std::end(out.optical), NAN);
    } else {
      // The positions fixed here are the ones plan_result_to_dict uses to pick a key: 0 to 4 are
      // the sigmas and angle, 5 and 6 the post-measurement sigmas.
      const double optical[7] = {k.along_track_sigma_arcsec, k.cross_track_sigma_arcsec, k.ra_sigma_arcsec,
                                 k.dec_sigma_arcsec, k.position_angle_deg, k.post_along_track_sigma_arcsec,
                                 k.post_cross_track_sigma_arcsec};
      std::copy(std::begin(optical), std::end(optical), out.optical);
    }
    out.obs_code = engine_text(k.obs_code);
    // planned.size() stands for "none found yet", as it is one past the last valid index.
    std::size_t best = planned.size();
    for (std::size_t j = 0; j < planned.size(); ++j) {
      if (used[j] || planned[j].radar.has_value() != out.radar) continue;
      // The strict comparison keeps the earlier row on a tie, so rows of one kind and epoch are
      // handed out in list order. Planned epochs 60010, 60000, 60005 with candidates at 60000,
      // 60005, 60010 give the indices 1, 2, 0.
      if (best == planned.size() || std::fabs(planned[j].epoch_mjd_tdb - k.epoch_mjd_tdb) <
                                        std::fabs(planned[best].epoch_mjd_tdb - k.epoch_mjd_tdb))
        best = j;
    }
    // Reached when the engine returns more candidates of a kind than the plan has rows of that
    // kind.
    if (best == planned.size())
      return std::unexpected(Error::own("C ABI returned a plan candidate that matches no planned observation"));
    used[best] = true;
    out.index = best;
    out.observable = k.observable != 0;
    out.marginal_volume_reduction = k.marginal_volume_reduction;
    out.marginal_position_improvement = k.marginal_position_improvement;
    const double cumulative[5] = {k.cumulative_position_sigma_km, k.cumulative_velocity_sigma_m_s,
                                  k.cumulative_semi_major_km, k.cumulative_semi_minor_km, k.cumulative_log_det};
    std::copy(std::begin(cumulative), std::end(cumulative), out.cumulative);
    out.active_width = k.active_width;
    r.candidates.push_back(std::move(out));
  }
  for (std::size_t i = 0; c.ephemeris != nullptr && i < c.n_ephemeris; ++i) {
    r.eph_epoch.push_back(c.ephemeris[i].epoch_mjd_tdb);
    r.eph_ra.push_back(c.ephemeris[i].ra_deg);
    r.eph_dec.push_back(c.ephemeris[i].dec_deg);
  }
  for (std::size_t i = 0; c.bplanes != nullptr && i < c.n_bplanes; ++i) {
    const CBPlaneRecord& b = c.bplanes[i];
    r.bplane_body.push_back(engine_text(b.body));
    const double values[kBPlaneDoubles] = {b.epoch_mjd_tdb,      b.b_dot_t_km,         b.b_dot_r_km,
                                           b.b_mag_km,           b.v_inf_km_s,         b.body_radius_km,
                                           b.cov_tt_km2,         b.cov_tr_km2,         b.cov_rr_km2,
                                           b.semi_major_3sig_km, b.semi_minor_3sig_km, b.ellipse_angle_rad};
    // Each record adds one value to every column, so the columns and bplane_body stay equal in
    // length.
    for (std::size_t k = 0; k < kBPlaneDoubles; ++k) r.bplane[k].push_back(values[k]);
  }
  r.orbit_id = engine_text(c.orbit_id);
  // Both lists follow the field order of Summary.
  r.prior = {c.prior_position_sigma_km, c.prior_velocity_sigma_m_s, c.prior_semi_major_km, c.prior_semi_minor_km,
             c.prior_log_det};
  r.posterior = {c.posterior_position_sigma_km, c.posterior_velocity_sigma_m_s, c.posterior_semi_major_km,
                 c.posterior_semi_minor_km, c.posterior_log_det};
  r.active_width = c.active_width;
  return r;
}

// Runs without the interpreter lock, so it must not touch a Python object. Failures are returned
// as Error values, and the caller turns them into exceptions once it holds the lock again.
// Settings that would have no effect are refused first, then the orbit's form, then the strings,
// then the planned rows.
Result<PlanResult> evaluate_plan(const KorvanisContext* context, const Orbit& orbit,
                                 const std::optional<std::string>& orbit_id,
                                 const std::vector<PlannedObservation>& planned, const PlanningConfig& config) {
  if (config.n_observatories != 0)
    return std::unexpected(Error::own(
        "PlanningConfig::observatories is not consulted by evaluate_plan (got " +
        std::to_string(config.n_observatories) +
        " entries); each optical candidate's \u03c3 comes from its own PlannedObservation. Observability filters "
        "are engine-set on this entry point and are not caller-configurable."));
  if (config.num_threads)
    return std::unexpected(Error::own("PlanningConfig::num_threads is not consulted by evaluate_plan (got " +
                                      std::to_string(*config.num_threads) +
                                      "); it evaluates a single orbit and does not shard the work. Leave it as "
                                      "None."));
  // Indexed by the representation code, so a refused orbit with code 1 is named Keplerian.
  static constexpr const char* kNames[] = {"Cartesian", "Keplerian", "Cometary", "Spherical"};
  if (orbit.representation != 0)
    return std::unexpected(Error::own(
        std::string("evaluate_plan requires a Cartesian orbit, got ") +
        (orbit.representation > 0 && orbit.representation < 4 ? kNames[orbit.representation] : "Spherical") +
        ". The covariance is consumed as a 6\u00d76 Cartesian state prior and is never converted, so elements in "
        "any other representation would be reinterpreted rather than rejected. Convert the orbit's columns with "
        "_transform_coordinates(..., target_rep=0, target_frame=0, target_origin=0) first."));
  if (orbit.origin.naif_id() != 0)
    return std::unexpected(Error::own(
        "evaluate_plan requires an orbit with its origin at the Solar System barycenter, got " +
        orbit.origin.debug() + " (NAIF id " + std::to_string(orbit.origin.naif_id()) +
        "). Convert the orbit's columns with _transform_coordinates(..., target_rep=0, target_frame=0, "
        "target_origin=0) first \u2014 an origin shift is a pure translation, so the covariance and its metrics are "
        "unchanged."));
  // The engine receives the address of the record inside this object, so it has to stay in scope
  // until the call returns.
  auto c_orbit = orbit_to_c(orbit);
  if (!c_orbit) return std::unexpected(std::move(c_orbit.error()));
  // Every station string first, so a bad one is named before any record.
  std::vector<std::string> stations;
  // The list is completed before any c_str pointer is taken. Adding a string later could move
  // short texts to new storage and leave records pointing at the old place.
  stations.reserve(planned.size());
  for (const PlannedObservation& p : planned) {
    // A radar row gets an empty string, which keeps stations[i] lined up with planned[i].
    std::string s = p.radar ? std::string() : p.station;
    if (s.find('\0') != std::string::npos) return std::unexpected(nul_error("optical station code", s));
    stations.push_back(std::move(s));
  }
  std::optional<std::string> id;
  // A non-empty argument wins over the orbit's own id. An empty string counts as not given, and
  // with neither one the engine gets a null pointer.
  if (orbit_id && !orbit_id->empty()) id = orbit_id;
  else if (orbit.orbit_id && !orbit.orbit_id->empty()) id = orbit.orbit_id;
  if (id && id->find('\0') != std::string::npos) return std::unexpected(nul_error("orbit_id", *id));
  std::vector<CPlannedObservation> records;
  records.reserve(std::max<std::size_t>(planned.size(), 1));
  for (std::size_t i = 0; i < planned.size(); ++i) {
    auto c = planned_to_c(planned[i], i, stations[i].c_str());
    if (!c) return std::unexpected(std::move(c.error()));
    records.push_back(*c);
  }
  // An empty plan is sent as a count of zero with a pointer to this zeroed record, so the engine
  // is not handed the data pointer of an empty vector, which may be null.
  CPlannedObservation none{};
  CPlanConfig cfg;
  std::memset(&cfg, 0, sizeof cfg);
  cfg.force_model = config.force_model;
  cfg.epsilon = config.epsilon;
  // Any thread count the caller set was refused above, so the field gets a negative value, which
  // read_planning_config also takes as not set.
  cfg.num_threads = -1;
  CPlanResult out;
  // Zeroed so that the array pointers start as null, which plan_result_from_c reads as no entries.
  std::memset(&out, 0, sizeof out);
  const EngineApi& api = engine_api();
  const int32_t status = api.korvanis_evaluate_plan(context, &c_orbit->record, id ? id->c_str() : nullptr,
                                                    records.empty() ? &none : records.data(), records.size(), &cfg,
                                                    &out);
  if (status != 0) return std::unexpected(Error::from_last_error(status));
  // Kept in a variable and not returned at once, because the engine's result must be freed after
  // it is copied, whether the copy gave a plan or an error.
  auto read = plan_result_from_c(out, planned);
  api.korvanis_plan_result_free(&out);
  return read;
}

// ---- the Python side ----

// The item under `key`, borrowed; RuntimeError "missing '{}'" when absent.
PyObject* required_item(PyObject* dict, const char* key) {
  PyObject* v = PyDict_GetItemString(dict, key);
  if (v == nullptr && !PyErr_Occurred()) PyErr_Format(PyExc_RuntimeError, "missing '%s'", key);
  return v;
}

// Every entry of a sequence that is not a str, converted by `one`.
template <class T, class One>
bool column(PyObject* dict, const char* key, std::vector<T>& out, One&& one) {
  PyObject* seq = required_item(dict, key);
  if (seq == nullptr) return false;
  // A str is refused because each of its characters would otherwise count as one entry.
  if (PyUnicode_Check(seq) || !PySequence_Check(seq)) {
    PyErr_Format(PyExc_TypeError, "'%s': expected a sequence, not '%s'", key, type_name(seq).c_str());
    return false;
  }
  // The length is taken once. If converting an entry makes the sequence shorter,
  // PySequence_GetItem fails with an exception and nothing is read past the end.
  const Py_ssize_t n = PySequence_Size(seq);
  if (n < 0) return false;
  out.clear();
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item(PySequence_GetItem(seq, i));
    if (!item) return false;
    T v;
    if (!one(item.get(), v)) return false;
    out.push_back(std::move(v));
  }
  return true;
}

bool to_u8(PyObject* obj, uint8_t& out) {
  // Takes integers and objects that act as integers, such as NumPy integer scalars; a float such
  // as 1.0 is a TypeError.
  Ref index(PyNumber_Index(obj));
  if (!index) return false;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) return false;
  // A number too large for long long gives -1 with overflow set and no exception, so it needs its
  // own test. 256 and -1 fail the range test.
  if (overflow != 0 || v < 0 || v > 255) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out = static_cast<uint8_t>(v);
  return true;
}

bool to_f64(PyObject* obj, double& out) {
  // Refused here so that the message has this wording; the -1.0 test below tells an error from a
  // real -1.0.
  if (PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "must be real number, not %s", type_name(obj).c_str());
    return false;
  }
  out = PyFloat_AsDouble(obj);
  return !(out == -1.0 && PyErr_Occurred());
}

bool to_str(PyObject* obj, std::string& out) {
  if (!PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "'%s' object is not a str", type_name(obj).c_str());
    return false;
  }
  return py::unicode_to_utf8(obj, out);
}

// The length of kinds sets the count n for every other column.
template <class T>
bool aligned(const char* key, const std::vector<T>& column, std::size_t n) {
  if (column.size() == n) return true;
  PyErr_Format(PyExc_ValueError,
               "%s must be positionally aligned with kinds: got %zu entries for %zu planned observations", key,
               column.size(), n);
  return false;
}

// The entries are converted before they are counted, so a bad entry is reported ahead of a wrong
// length.
bool f64_column(PyObject* dict, const char* key, std::size_t n, std::vector<double>& out) {
  return column(dict, key, out, to_f64) && aligned(key, out, n);
}
bool u8_column(PyObject* dict, const char* key, std::size_t n, std::vector<uint8_t>& out) {
  return column(dict, key, out, to_u8) && aligned(key, out, n);
}

// The columns of each kind of row: a plan without rows of a kind needs none of its columns.
constexpr const char* kOpticalColumns[] = {"optical_codes", "optical_sigma_ra_arcsec", "optical_sigma_dec_arcsec"};
// Has to name each key read_planned reads for radar rows. One left out of this list would be
// replaced by its filler value without an error.
constexpr const char* kRadarColumns[] = {
    "radar_transmit_stations", "radar_receive_stations", "radar_modes", "radar_bandwidth_hz",
    "radar_freq_resolution_hz", "radar_snr", "radar_target_h_mag", "radar_target_visual_albedo",
    "radar_target_radar_albedo", "radar_target_diameter_km", "radar_target_spin_period_hours", "radar_integration_s"};

// The columns that the rows' kinds need and the dict lacks, named together:
// RuntimeError "missing 'a', 'b' (needed by the rows of kind 1, radar)".
bool needed_columns_present(PyObject* d, const std::vector<uint8_t>& kinds) {
  // Both kinds are scanned before anything is raised. With kinds [0, 1] and neither optical_codes
  // nor radar_snr in the dict, one message names both columns and both kinds.
  std::string missing;
  std::vector<std::string> kinds_named;
  for (uint8_t kind : {uint8_t{0}, uint8_t{1}}) {
    // A kind that no row has needs no columns. An unknown kind such as 5 asks for nothing here and
    // is refused later by read_planned.
    if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) continue;
    bool lacks = false;
    for (const char* key : kind == 0 ? std::span<const char* const>(kOpticalColumns) : std::span<const char* const>(kRadarColumns))
      if (PyDict_GetItemString(d, key) == nullptr) {
        missing += (missing.empty() ? "'" : ", '") + std::string(key) + "'";
        lacks = true;
      }
    if (lacks) kinds_named.push_back(kind == 0 ? "kind 0, optical" : "kind 1, radar");
  }
  if (missing.empty()) return true;
  // Not empty at this point, because the loop adds a kind whenever it adds a missing column.
  std::string rows = kinds_named[0];
  if (kinds_named.size() > 1) rows += "; " + kinds_named[1];
  py::set_error(PyExc_RuntimeError, "missing " + missing + " (needed by the planned rows of " + rows + ")");
  return false;
}

// Reads whole columns first and then builds the rows, so a column with a bad entry or length fails
// before any row is judged.
std::optional<std::vector<PlannedObservation>> read_planned(PyObject* caller_dict) {
  const Ref copy = py::private_copy(caller_dict);
  if (!copy) return std::nullopt;
  PyObject* d = copy.get();
  std::vector<uint8_t> kinds, tx, rx, modes;
  std::vector<double> epochs, sra, sdec, bw, fres, snr, h, valb, ralb, diam, spin, integ;
  std::vector<std::string> codes;
  // kinds comes first because its length is the n that the other columns are held to.
  if (!column(d, "kinds", kinds, to_u8)) return std::nullopt;
  const std::size_t n = kinds.size();
  if (!f64_column(d, "epochs", n, epochs) || !needed_columns_present(d, kinds)) return std::nullopt;
  // A column no row's kind needs may be left out; given, it is read and aligned all the same.
  auto optional = [&](const char* key, auto read, auto& out, auto fill) {
    if (PyDict_GetItemString(d, key) == nullptr) {
      // Rows that need the column do not meet this filler, since needed_columns_present has
      // already passed. It only keeps the vector long enough to be indexed by i.
      out.assign(n, fill);
      return true;
    }
    return read(d, key, n, out);
  };
  // Gives a text column the same call form as f64_column and u8_column, so that optional can take
  // any of the three.
  auto texts = [](PyObject* dict, const char* key, std::size_t rows, std::vector<std::string>& out) {
    return column(dict, key, out, to_str) && aligned(key, out, rows);
  };
  const double none = NAN;
  if (!optional("optical_codes", texts, codes, std::string()) ||
      !optional("optical_sigma_ra_arcsec", f64_column, sra, none) ||
      !optional("optical_sigma_dec_arcsec", f64_column, sdec, none) ||
      !optional("radar_transmit_stations", u8_column, tx, uint8_t{0}) ||
      !optional("radar_receive_stations", u8_column, rx, uint8_t{0}) ||
      !optional("radar_modes", u8_column, modes, uint8_t{0}) || !optional("radar_bandwidth_hz", f64_column, bw, none) ||
      !optional("radar_freq_resolution_hz", f64_column, fres, none) ||
      !optional("radar_snr", f64_column, snr, none) || !optional("radar_target_h_mag", f64_column, h, none) ||
      !optional("radar_target_visual_albedo", f64_column, valb, none) ||
      !optional("radar_target_radar_albedo", f64_column, ralb, none) ||
      !optional("radar_target_diameter_km", f64_column, diam, none) ||
      !optional("radar_target_spin_period_hours", f64_column, spin, none) ||
      !optional("radar_integration_s", f64_column, integ, 0.0))
    return std::nullopt;
  // In a column of numbers NaN is how one row says "not given", so it becomes an empty optional
  // here.
  auto given = [](double v) { return std::isnan(v) ? std::nullopt : std::optional<double>(v); };
  std::vector<PlannedObservation> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    PlannedObservation& p = out[i];
    p.epoch_mjd_tdb = epochs[i];
    if (kinds[i] == 0) {
      // An optical row takes nothing from the radar columns, even if they hold values at this
      // position.
      p.station = codes[i];
      p.sigma_ra_arcsec = sra[i];
      p.sigma_dec_arcsec = sdec[i];
      continue;
    }
    // Checked before the mode and the stations, which have a meaning for radar rows alone.
    if (kinds[i] != 1) {
      PyErr_Format(PyExc_ValueError, "planned observation %zu: unknown kind %d (0=optical, 1=radar)", i, kinds[i]);
      return std::nullopt;
    }
    if (modes[i] > 2) {
      PyErr_Format(PyExc_ValueError, "planned observation %zu: unknown radar mode %d (0=delay, 1=doppler, 2=both)", i,
                   modes[i]);
      return std::nullopt;
    }
    for (const auto& [role, code] : {std::pair{"transmit", tx[i]}, std::pair{"receive", rx[i]}})
      if (code > 2) {
        PyErr_Format(PyExc_ValueError,
                     "planned observation %zu: unknown radar %s station %d (0=Goldstone DSS-14, 1=Green Bank, "
                     "2=Arecibo)",
                     i, role, code);
        return std::nullopt;
      }
    RadarPlan r;
    r.transmit = tx[i], r.receive = rx[i], r.mode = modes[i];
    r.bandwidth_hz = bw[i], r.freq_resolution_hz = fres[i];
    // With an SNR the target properties and the integration time are not carried over, because
    // planned_to_c refuses a row that has both. A row with snr 25 and h_mag 21 becomes a plan with
    // the snr alone.
    if (!std::isnan(snr[i])) {
      r.snr = snr[i];
    } else {
      r.h_mag = given(h[i]), r.visual_albedo = given(valb[i]), r.radar_albedo = given(ralb[i]);
      r.diameter_km = given(diam[i]), r.spin_period_hours = given(spin[i]);
      r.integration_s = integ[i];
    }
    p.radar = r;
  }
  return out;
}

// A missing key leaves the default from PlanningConfig. Known keys are read first and unknown ones
// refused last, so a bad value under a known key is the error reported when both occur.
std::optional<PlanningConfig> read_planning_config(PyObject* caller_dict) {
  const Ref copy = py::private_copy(caller_dict);
  if (!copy) return std::nullopt;
  const py::Settings settings{copy.get(), "config_dict"};
  PyObject* d = settings.dict;
  // A wrong value type names its key.
  auto failed = [](const py::Settings& where, const char* key) {
    py::name_key_type_error(where, key);
    return std::nullopt;
  };
  PlanningConfig c;
  if (PyObject* v = PyDict_GetItemString(d, "force_model")) {
    std::string s;
    if (!to_str(v, s)) return failed(settings, "force_model");
    // Lowered so that "Standard" matches "standard"; the error below therefore shows the lowered
    // text.
    s = ascii_lower(std::move(s));
    if (s == "approximate") c.force_model = 0;
    else if (s == "basic") c.force_model = 1;
    else if (s == "standard") c.force_model = 2;
    else {
      PyErr_Format(PyExc_ValueError, "unknown force_model: %s", s.c_str());
      return std::nullopt;
    }
  }
  if (PyObject* v = PyDict_GetItemString(d, "epsilon"))
    if (!to_f64(v, c.epsilon)) return failed(settings, "epsilon");
  if (PyObject* v = PyDict_GetItemString(d, "num_threads")) {
    int32_t t = 0;
    // Requires an integer, so 2.5 is refused and not rounded.
    Ref index(PyNumber_Index(v));
    if (!index) return failed(settings, "num_threads");
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (x == -1 && PyErr_Occurred()) return std::nullopt;
    if (overflow != 0) {
      PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
      return std::nullopt;
    }
    if (!py::narrow_to_i32(x, t)) return std::nullopt;
    // A negative number means not set. Zero and above are kept, and evaluate_plan then refuses
    // them.
    if (t >= 0) c.num_threads = t;
  }
  // Each entry is checked in full although only the count is kept. A malformed entry is thus
  // reported as such, before evaluate_plan refuses any count above zero.
  if (PyObject* v = PyDict_GetItemString(d, "observatories")) {
    if (PyUnicode_Check(v) || !PySequence_Check(v)) {
      PyErr_Format(PyExc_TypeError, "config_dict['observatories']: expected a sequence, not '%s'",
                   type_name(v).c_str());
      return std::nullopt;
    }
    const Py_ssize_t n = PySequence_Size(v);
    if (n < 0) return std::nullopt;
    for (Py_ssize_t i = 0; i < n; ++i) {
      Ref given(PySequence_GetItem(v, i));
      if (!given) return std::nullopt;
      const std::string path = settings.key_path("observatories") + "[" + std::to_string(i) + "]";
      // Used both to describe the expected dict and to refuse unknown keys, so a key added to the
      // loop below has to be added here as well.
      static constexpr std::initializer_list<const char*> kStationKeys = {
          "obs_code", "sigma_ra_arcsec", "sigma_dec_arcsec", "max_apparent_mag", "min_elongation_deg",
          "min_elevation_deg", "max_sun_altitude_deg"};
      if (!PyDict_Check(given.get())) return py::settings_dict_expected(path, given.get(), kStationKeys), std::nullopt;
      const Ref entry = py::private_copy(given.get());
      if (!entry) return std::nullopt;
      const py::Settings station{entry.get(), path};
      PyObject* code = PyDict_GetItemString(entry.get(), "obs_code");
      std::string s;
      if (code == nullptr) {
        PyErr_Format(PyExc_ValueError, "observatories[%zd] is missing obs_code", i);
        return std::nullopt;
      }
      if (!to_str(code, s)) return failed(station, "obs_code");
      for (const char* key : {"sigma_ra_arcsec", "sigma_dec_arcsec", "max_apparent_mag", "min_elongation_deg",
                              "min_elevation_deg", "max_sun_altitude_deg"}) {
        PyObject* x = PyDict_GetItemString(entry.get(), key);
        // These two may be left out of an entry; the other four numbers must be there.
        const bool optional = std::strcmp(key, "min_elevation_deg") == 0 || std::strcmp(key, "max_sun_altitude_deg") == 0;
        if (x == nullptr) {
          if (optional) continue;
          PyErr_Format(PyExc_ValueError, "observatories[%zd] is missing %s", i, key);
          return std::nullopt;
        }
        // Converted only to check its type; the number itself is dropped.
        double value = 0.0;
        if (!to_f64(x, value)) return failed(station, key);
      }
      if (!py::refuse_unknown_keys(station, kStationKeys)) return std::nullopt;
    }
    // An empty sequence gives zero, which evaluate_plan treats the same as a missing key.
    c.n_observatories = static_cast<std::size_t>(n);
  }
  if (!py::refuse_unknown_keys(settings, {"force_model", "epsilon", "num_threads", "observatories"}))
    return std::nullopt;
  return c;
}

using py::set_item;

// The prefix is joined to each name, so "prior_" gives the key prior_position_sigma_km.
bool plan_summary_to_dict(PyObject* d, const Summary& s, const std::string& prefix) {
  const std::pair<const char*, double> items[] = {{"position_sigma_km", s.position_sigma_km},
                                                  {"velocity_sigma_m_s", s.velocity_sigma_m_s},
                                                  {"semi_major_km", s.semi_major_km},
                                                  {"semi_minor_km", s.semi_minor_km},
                                                  {"log_det", s.log_det}};
  for (const auto& [name, v] : items)
    if (!set_item(d, (prefix + name).c_str(), PyFloat_FromDouble(v))) return false;
  return true;
}

// Turns the candidates into columns: entry i of each candidate_ column describes candidate i, and
// candidate_index leads back to the planned row. The ephemeris and B-plane number vectors are
// moved out of r, so r should not be read afterwards.
PyObject* plan_result_to_dict(PlanResult& r) {
  const std::size_t n = r.candidates.size();
  std::vector<uint64_t> index(n), width(n);
  std::vector<uint8_t> kind(n);
  // The outer index is the position in Candidate's array, the inner one the candidate.
  std::vector<std::vector<double>> optical(7, std::vector<double>(n, NAN)), cumulative(5, std::vector<double>(n));
  std::vector<double> mvr(n), mpi(n), snr(n, NAN), range(n, NAN);
  std::vector<int32_t> mode(n, -1);
  std::vector<std::string> codes(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Candidate& c = r.candidates[i];
    index[i] = c.index, width[i] = c.active_width, kind[i] = c.radar ? 1 : 0, codes[i] = c.obs_code;
    for (int k = 0; k < 7; ++k) optical[k][i] = c.optical[k];
    for (int k = 0; k < 5; ++k) cumulative[k][i] = c.cumulative[k];
    mvr[i] = c.marginal_volume_reduction, mpi[i] = c.marginal_position_improvement;
    snr[i] = c.radar_snr, range[i] = c.radar_range_km, mode[i] = c.radar_mode;
  }
  // Held by Refs until they are released into the dict, so an early return frees them and whatever
  // they already contain.
  Ref observable(PyList_New(static_cast<Py_ssize_t>(n))), provenance(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!observable || !provenance) return nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    PyList_SetItem(observable.get(), static_cast<Py_ssize_t>(i), PyBool_FromLong(r.candidates[i].observable));
    PyObject* notes = str_list(r.candidates[i].provenance);
    if (notes == nullptr) return nullptr;
    PyList_SetItem(provenance.get(), static_cast<Py_ssize_t>(i), notes);
  }
  Ref d(PyDict_New());
  if (!d) return nullptr;
  PyObject* dict = d.get();
  // The chain stops at the first failure, so no further item is built with an exception pending.
  // The keys need not follow the array order: optical[5] and optical[6] come after the two
  // marginal columns.
  const bool ok =
      set_item(dict, "orbit_id", str_from(r.orbit_id)) &&
      set_item(dict, "active_width", PyLong_FromUnsignedLongLong(r.active_width)) &&
      plan_summary_to_dict(dict, r.prior, "prior_") && plan_summary_to_dict(dict, r.posterior, "posterior_") &&
      set_item(dict, "candidate_index", py::u64_array(std::move(index))) &&
      set_item(dict, "candidate_obs_code", str_list(codes)) && set_item(dict, "candidate_kind", py::u8_array(std::move(kind))) &&
      set_item(dict, "candidate_observable", observable.release()) &&
      set_item(dict, "candidate_along_track_sigma_arcsec", py::f64_array(std::move(optical[0]))) &&
      set_item(dict, "candidate_cross_track_sigma_arcsec", py::f64_array(std::move(optical[1]))) &&
      set_item(dict, "candidate_ra_sigma_arcsec", py::f64_array(std::move(optical[2]))) &&
      set_item(dict, "candidate_dec_sigma_arcsec", py::f64_array(std::move(optical[3]))) &&
      set_item(dict, "candidate_position_angle_deg", py::f64_array(std::move(optical[4]))) &&
      set_item(dict, "candidate_marginal_volume_reduction", py::f64_array(std::move(mvr))) &&
      set_item(dict, "candidate_marginal_position_improvement", py::f64_array(std::move(mpi))) &&
      set_item(dict, "candidate_post_along_track_sigma_arcsec", py::f64_array(std::move(optical[5]))) &&
      set_item(dict, "candidate_post_cross_track_sigma_arcsec", py::f64_array(std::move(optical[6]))) &&
      set_item(dict, "candidate_cumulative_position_sigma_km", py::f64_array(std::move(cumulative[0]))) &&
      set_item(dict, "candidate_cumulative_velocity_sigma_m_s", py::f64_array(std::move(cumulative[1]))) &&
      set_item(dict, "candidate_cumulative_semi_major_km", py::f64_array(std::move(cumulative[2]))) &&
      set_item(dict, "candidate_cumulative_semi_minor_km", py::f64_array(std::move(cumulative[3]))) &&
      set_item(dict, "candidate_cumulative_log_det", py::f64_array(std::move(cumulative[4]))) &&
      set_item(dict, "candidate_active_width", py::u64_array(std::move(width))) &&
      set_item(dict, "candidate_radar_snr", py::f64_array(std::move(snr))) &&
      set_item(dict, "candidate_radar_range_km", py::f64_array(std::move(range))) &&
      set_item(dict, "candidate_radar_mode", py::i32_array(std::move(mode))) &&
      set_item(dict, "candidate_radar_provenance", provenance.release()) &&
      set_item(dict, "ephemeris_epoch_mjd_tdb", py::f64_array(std::move(r.eph_epoch))) &&
      set_item(dict, "ephemeris_ra_deg", py::f64_array(std::move(r.eph_ra))) &&
      set_item(dict, "ephemeris_dec_deg", py::f64_array(std::move(r.eph_dec))) &&
      set_item(dict, "bplane_body", str_list(r.bplane_body));
  if (!ok) return nullptr;
  // Written in a loop over the name table, so key k and column k stay paired.
  for (std::size_t k = 0; k < kBPlaneDoubles; ++k)
    if (!set_item(dict, kBPlaneColumns[k], py::f64_array(std::move(r.bplane[k])))) return nullptr;
  return d.release();
}

PyObject* _evaluate_plan_impl(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[4];
  if (!py::parse_args("_evaluate_plan", args, nargs, kwnames, {"orbit_dict", "planned_dict", "config_dict", "orbit_id"},
                      3, a))
    return nullptr;
  bool has_id = false;
  std::string id;
  // a[3] is null when orbit_id was left out, so it is tested before it is read as a str.
  if (!required_dict_arg("orbit_dict", a[0]) || !required_dict_arg("planned_dict", a[1]) ||
      !required_dict_arg("config_dict", a[2]) || (a[3] != nullptr && !py::optional_str("orbit_id", a[3], has_id, id)))
    return nullptr;
  KorvanisContext* context = context_or_raise();
  if (context == nullptr) return nullptr;
  // Everything needed from Python is read into C++ values here, in the order orbit, plan,
  // settings, so the first bad argument decides the error.
  auto orbit = read_orbit_dict(a[0]);
  if (!orbit) return nullptr;
  auto planned = read_planned(a[1]);
  if (!planned) return nullptr;
  auto config = read_planning_config(a[2]);
  if (!config) return nullptr;
  // An id that was not given stays empty, which lets evaluate_plan fall back on the orbit's own.
  const std::optional<std::string> orbit_id = has_id ? std::optional<std::string>(id) : std::nullopt;
  // Declared outside the block so that it outlives the unlocked part, and starts as an error until
  // the call assigns it.
  Result<PlanResult> result = std::unexpected(Error{});
  {
    // The guard's scope ends right after the engine call, so the interpreter lock is held again
    // before an exception is set or the dict is built.
    py::ReleaseGil unlocked;
    result = evaluate_plan(context, *orbit, orbit_id, *planned, *config);
  }
  if (!result) return to_py_err(result.error());
  return plan_result_to_dict(*result);
}

}  // namespace

KORVANIS_FAST(_evaluate_plan)

}  // namespace korvanis
