// The small-body database client: one orbit solution per name, as a Cometary
// row with its covariance and the parameter blocks the answer carries.
//
// Answer layout (SBDB API, ssd-api.jpl.nasa.gov/doc/sbdb.html): values are
// often text ("n": "1"); the covariance object holds its own `epoch`, `labels`
// (e, q, tp, node, peri, i, then the solved parameters) and `data`, row-major in
// that order, with angles in degrees and tp as a Julian date.
#include <array>
#include <cmath>
#include <map>
#include <string>

#include "data/http.h"
#include "data/web_clients.h"
#include "math/constants.h"
#include "observations/radar_json.h"
#include "text/format.h"
#include "text/parse.h"

namespace korvanis::data {

namespace {

using WebJson = nlohmann::json;
using SbdbRows = std::vector<std::vector<double>>;
using NameValues = std::map<std::string, std::string, std::less<>>;
constexpr double kJdToMjd = 2400000.5;
// Julian dates beyond this bound name no date (the database covers a few millennia).
constexpr double kMaxAbsJd = 1e7;

QueryError sbdb_missing(std::string field) { return QueryError{QueryError::MissingField{"sbdb", std::move(field)}}; }

// A finite number from decimal text.
std::optional<double> sbdb_number_text(std::string_view t) {
  // A parse that yields infinity or NaN counts as no number, so the range checks and products
  // further on start from finite values.
  auto v = text::parse_double(t);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return *v;
}

// A finite number from a JSON number or its text.
std::optional<double> sbdb_number(const WebJson& v) {
  if (v.is_number()) {
    const double d = v.get<double>();
    return std::isfinite(d) ? std::optional(d) : std::nullopt;
  }
  if (v.is_string()) return sbdb_number_text(v.get_ref<const std::string&>());
  return std::nullopt;
}

// Looks a field up without throwing: a non-object or an absent name gives null, which lets lookups
// run through a broken answer. The pointer borrows from the document and must not outlive it. A
// field holding JSON null still gives a non-null pointer, so the type has to be tested too.
const WebJson* member(const WebJson& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// Turns numbers into text so that map_number can read both forms alike. A null or non-array input
// gives an empty map. When a name repeats, the last entry with a text or number value wins;
// entries with other values are passed over and leave an earlier one in place.
NameValues name_value_map(const WebJson* array) {
  NameValues out;
  if (array == nullptr || !array->is_array()) return out;
  for (const WebJson& e : *array) {
    const WebJson* name = member(e, "name");
    const WebJson* value = member(e, "value");
    if (name == nullptr || !name->is_string() || value == nullptr) continue;
    if (value->is_string()) {
      out[name->get<std::string>()] = value->get<std::string>();
    } else if (value->is_number()) {
      out[name->get<std::string>()] = text::plain(value->get<double>());
    }
  }
  return out;
}

std::optional<double> map_number(const NameValues& map, std::string_view key) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return sbdb_number_text(it->second);
}

// The parameter's position after the six elements (`n`, from 1, as a JSON
// integer or its text) as a covariance index; last or first entry of the name.
std::optional<std::size_t> param_index(const WebJson* pars, std::initializer_list<std::string_view> names, bool last) {
  if (pars == nullptr || !pars->is_array()) return std::nullopt;
  std::optional<std::size_t> found;
  for (const WebJson& e : *pars) {
    const WebJson* name = member(e, "name");
    if (name == nullptr || !name->is_string()) continue;
    bool match = false;
    for (auto n : names) match = match || name->get_ref<const std::string&>() == n;
    if (!match || !e.is_object()) continue;
    auto n = observations::json_integer_field(e, "n");
    // An entry without a usable `n` is skipped rather than failing the answer. The limits also
    // keep the conversion to an unsigned index and the addition below from wrapping.
    if (!n || *n <= 0 || *n > 1'000'000) continue;
    // The six elements occupy indexes 0 to 5 and `n` starts at 1, so n = 1 maps to 6 and n = 3 to
    // 8.
    found = static_cast<std::size_t>(*n) + 5;
    if (!last) return found;
  }
  return found;
}

// The square of the first readable `sigma` of the names (only the first entry when `first_only`).
std::optional<double> sigma_variance(const WebJson* pars, std::initializer_list<std::string_view> names,
                                     bool first_only) {
  if (pars == nullptr || !pars->is_array()) return std::nullopt;
  for (const WebJson& e : *pars) {
    const WebJson* name = member(e, "name");
    if (name == nullptr || !name->is_string()) continue;
    bool match = false;
    for (auto n : names) match = match || name->get_ref<const std::string&>() == n;
    if (!match) continue;
    const WebJson* sigma = member(e, "sigma");
    // A one-sigma uncertainty is positive: any other value is no sigma.
    if (sigma != nullptr && sigma->is_string()) {
      // A sigma of "0.5" gives a variance of 0.25; zero, negative or unreadable text falls through
      // to the check below.
      if (auto s = sbdb_number_text(sigma->get_ref<const std::string&>()); s && *s > 0.0) return *s * *s;
    }
    // With `first_only`, a first match without a usable sigma ends the search, even if a later
    // entry of that name has one.
    if (first_only) return std::nullopt;
  }
  return std::nullopt;
}

// rows are square (checked on reading), so every index below the count is in bounds.
bool usable(const std::optional<SbdbRows>& rows, std::optional<std::size_t> index) {
  return rows && index && *index < rows->size();
}

// Without A1, A2 or A3 the result is empty, even when DT or the distance-law constants are
// present. Variances come from the covariance matrix when at least one of the three has an index
// inside it, and otherwise from the entries' own sigmas.
std::optional<orbits::NonGravParams> parse_model_pars(const WebJson* pars, const std::optional<SbdbRows>& rows) {
  const NameValues map = name_value_map(pars);
  if (!map.contains("A1") && !map.contains("A2") && !map.contains("A3")) return std::nullopt;
  orbits::NonGravParams p;
  p.a1 = map_number(map, "A1").value_or(0.0);
  p.a2 = map_number(map, "A2").value_or(0.0);
  p.a3 = map_number(map, "A3").value_or(0.0);
  const auto nm = map_number(map, "NM"), nk = map_number(map, "NK"), aln = map_number(map, "ALN"),
             r0 = map_number(map, "R0"), nn = map_number(map, "NN");
  // With k = 0 the factor [1 + (r/r0)^n]^-k of the Marsden law is 1, so alpha = 1, r0 = 1 and m =
  // 2 leave a plain inverse square: 0.25 at r = 2. ALN, R0 and NN are not consulted here, even if
  // given.
  if (nm && *nm == 2.0 && (!nk || *nk == 0.0)) {
    p.ng_alpha = 1.0, p.ng_r0 = 1.0, p.ng_m = 2.0, p.ng_n = 0.0, p.ng_k = 0.0;
  } else if (aln && r0 && nm && nn && nk) {
    // All five constants must be readable; a partial set is dropped as a whole for the default law
    // below, so constants of two laws are not mixed.
    p.ng_alpha = *aln, p.ng_r0 = *r0, p.ng_m = *nm, p.ng_n = *nn, p.ng_k = *nk;
  } else {
    // Marsden, Sekanina and Yeomans (1973), AJ 78, 211: the water-ice sublimation law.
    p.ng_alpha = 0.1113, p.ng_r0 = 2.808, p.ng_m = 2.15, p.ng_n = 5.093, p.ng_k = 4.6142;
  }
  p.non_grav_dt = map_number(map, "DT");
  const std::array<std::optional<std::size_t>, 3> idx = {param_index(pars, {"A1"}, true),
                                                          param_index(pars, {"A2"}, true),
                                                          param_index(pars, {"A3"}, true)};
  // One usable index is enough to take the matrix route. A component without one keeps a zero row
  // and column, and its sigma is not consulted.
  if (usable(rows, idx[0]) || usable(rows, idx[1]) || usable(rows, idx[2])) {
    orbits::Matrix3 c{};
    for (int a = 0; a < 3; ++a) {
      for (int b = 0; b < 3; ++b) {
        // Row-major entry (a, b): with A1 at n = 1 and A2 at n = 2, c[1] is rows[6][7]. These
        // parameters are not angles and take no degree factor.
        if (usable(rows, idx[a]) && usable(rows, idx[b])) c[a * 3 + b] = (*rows)[*idx[a]][*idx[b]];
      }
    }
    p.covariance = c;
  } else {
    const std::array<std::optional<double>, 3> v = {sigma_variance(pars, {"A1"}, true),
                                                     sigma_variance(pars, {"A2"}, true),
                                                     sigma_variance(pars, {"A3"}, true)};
    if (v[0] || v[1] || v[2]) {
      orbits::Matrix3 c{};
      // The step of 4 walks the diagonal of the 3x3 matrix (0, 4, 8); sigmas say nothing of
      // correlations, so the rest stays zero.
      for (int a = 0; a < 3; ++a) c[a * 4] = v[a].value_or(0.0);
      p.covariance = c;
    }
  }
  // The DT variance is chosen on its own, matrix diagonal first and sigma second, whichever route
  // A1 to A3 took.
  if (p.non_grav_dt) {
    const auto dt_index = param_index(pars, {"DT"}, false);
    if (usable(rows, dt_index)) {
      p.non_grav_dt_variance = (*rows)[*dt_index][*dt_index];
    } else {
      p.non_grav_dt_variance = sigma_variance(pars, {"DT"}, false);
    }
  }
  return p;
}

// The two layers of the result differ: an empty optional means the answer has neither AMRAT nor
// AMR, while an error means a value was given that cannot be read. That error makes
// sbdb_orbit_from_answer reject the whole orbit.
std::expected<std::optional<orbits::SRPForceParams>, QueryError> parse_srp_params(
    const WebJson* pars, const std::optional<SbdbRows>& rows) {
  const NameValues map = name_value_map(pars);
  auto it = map.find("AMRAT");
  if (it == map.end()) it = map.find("AMR");
  if (it == map.end()) return std::nullopt;
  auto value = sbdb_number_text(it->second);
  if (!value) {
    return std::unexpected(
        QueryError{QueryError::Api{"sbdb: model_pars AMRAT value '" + it->second + "' is not a number"}});
  }
  orbits::SRPForceParams p;
  p.srp_amrat = *value;
  p.srp_cr = 1.0;
  const auto index = param_index(pars, {"AMRAT", "AMR"}, false);
  if (usable(rows, index)) {
    p.srp_amrat_variance = (*rows)[*index][*index];
  } else {
    p.srp_amrat_variance = sigma_variance(pars, {"AMRAT", "AMR"}, false);
  }
  return p;
}

// Service order e, q, tp, node, peri, i; Cometary order q, e, i, node, peri, tp.
constexpr std::array<std::size_t, 6> kServiceIndex = {1, 0, 5, 3, 4, 2};
constexpr std::array<double, 6> kAngleFactor = {1.0, 1.0, math::kDegree, math::kDegree, math::kDegree, 1.0};

// Fills a 6x3 row-major block, Cometary elements down and A1, A2, A3 across. A parameter without
// an index inside the matrix leaves its column zero; if none has one, there is no block.
std::optional<std::array<double, 18>> nongrav_cross_covariance(const WebJson* pars, const SbdbRows& rows) {
  if (pars == nullptr || !pars->is_array()) return std::nullopt;
  std::array<double, 18> cross{};
  bool filled = false;
  for (std::size_t col = 0; col < 3; ++col) {
    const auto idx = param_index(pars, {std::array<std::string_view, 3>{"A1", "A2", "A3"}[col]}, true);
    if (!idx || *idx >= rows.size()) continue;
    // The factor applies once, because only the element side can be an angle. With A2 at n = 2
    // (index 7), the inclination entry is cross[7] = rows[5][7] * kDegree.
    for (std::size_t r = 0; r < 6; ++r) cross[r * 3 + col] = rows[kServiceIndex[r]][*idx] * kAngleFactor[r];
    filled = true;
  }
  if (!filled) return std::nullopt;
  return cross;
}

// Without a readable H there is no photometry. Otherwise the slope model follows from what is
// present, tried in order: G_1 together with G_2, then G_12, then G. A lone G_1 is therefore
// ignored.
std::optional<orbits::PhotometricParams> parse_phys_par(const WebJson* phys) {
  const NameValues map = name_value_map(phys);
  const auto h = map_number(map, "H");
  if (!h) return std::nullopt;
  orbits::PhotometricParams p;
  p.h = *h;
  std::array<double, 3> var = {sigma_variance(phys, {"H"}, false).value_or(0.0), 0.0, 0.0};
  const auto g1 = map_number(map, "G_1"), g2 = map_number(map, "G_2"), g12 = map_number(map, "G_12"),
             g = map_number(map, "G");
  if (g1 && g2) {
    p.model = orbits::PhotometricModel::HG1G2, p.slope1 = *g1, p.slope2 = *g2;
    var[1] = sigma_variance(phys, {"G_1"}, false).value_or(0.0);
    var[2] = sigma_variance(phys, {"G_2"}, false).value_or(0.0);
  } else if (g12) {
    p.model = orbits::PhotometricModel::HG12, p.slope1 = *g12, p.slope2 = 0.0;
    var[1] = sigma_variance(phys, {"G_12"}, false).value_or(0.0);
  } else {
    // Bowell et al. (1989), Asteroids II: G = 0.15 when the slope is unknown.
    p.model = orbits::PhotometricModel::HG, p.slope1 = g.value_or(0.15), p.slope2 = 0.0;
    if (g) var[1] = sigma_variance(phys, {"G"}, false).value_or(0.0);
  }
  // With no variance found the covariance is left unset instead of being a zero matrix. If just
  // some are found, the others stand as zero on the diagonal.
  if (var[0] != 0.0 || var[1] != 0.0 || var[2] != 0.0) p.covariance = orbits::Matrix3{var[0], 0, 0, 0, var[1], 0, 0, 0, var[2]};
  return p;
}

// The covariance rows: at least 6, square, every value a number; labels, when
// given, e, q, tp, node, peri, i and then the solved parameters by their `n`.
std::expected<std::optional<SbdbRows>, QueryError> read_covariance_rows(const WebJson* covariance, const WebJson* pars) {
  // Absent data is not an error, and the orbit goes on without a covariance. Data that is present
  // but malformed, an empty array included, fails the whole answer.
  const WebJson* data = covariance == nullptr ? nullptr : member(*covariance, "data");
  if (data == nullptr || !data->is_array()) return std::nullopt;
  SbdbRows rows;
  rows.reserve(data->size());
  for (const WebJson& row : *data) {
    if (!row.is_array()) return std::unexpected(sbdb_missing("covariance.data row"));
    std::vector<double> values;
    values.reserve(row.size());
    for (const WebJson& v : row) {
      auto d = sbdb_number(v);
      if (!d) return std::unexpected(sbdb_missing("covariance.data value"));
      values.push_back(*d);
    }
    rows.push_back(std::move(values));
  }
  bool square = rows.size() >= 6;
  for (const auto& row : rows) square = square && row.size() == rows.size();
  if (!square) return std::unexpected(sbdb_missing("covariance.data (square, 6x6 or larger)"));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!(rows[i][i] >= 0.0)) return std::unexpected(sbdb_missing("covariance.data (variances >= 0)"));
  }
  if (const WebJson* labels = member(*covariance, "labels")) {
    static constexpr std::array<std::string_view, 6> kElementLabels = {"e", "q", "tp", "node", "peri", "i"};
    if (!labels->is_array() || labels->size() != rows.size()) return std::unexpected(sbdb_missing("covariance.labels"));
    for (std::size_t i = 0; i < labels->size(); ++i) {
      const WebJson& l = (*labels)[i];
      if (!l.is_string()) return std::unexpected(sbdb_missing("covariance.labels"));
      // The conversion to Cometary order reads these six by fixed position through kServiceIndex,
      // so another order would assign variances to the wrong elements.
      if (i < 6 && l.get_ref<const std::string&>() != kElementLabels[i]) {
        return std::unexpected(sbdb_missing("covariance.labels"));
      }
      if (i >= 6) {
        const std::string& name = l.get_ref<const std::string&>();
        // The choice among repeated names mirrors the functions that later read the matrix: last
        // entry for A1 to A3, first entry for the others.
        auto index = param_index(pars, {name}, name == "A1" || name == "A2" || name == "A3");
        // An unknown name gives an empty index, which also differs from i. A label at position 7
        // passes when its entry has n = 2, since 2 + 5 = 7.
        if (index != i) return std::unexpected(sbdb_missing("covariance.labels"));
      }
    }
  }
  return rows;
}

// Reorders and rescales the leading 6x6 block; solved parameters beyond it are left out. Both
// sides of a pair take their factor: the variance of i, out[14], is rows[5][5] * kDegree *
// kDegree, and the q-i term, out[2], is rows[1][5] * kDegree. Moving tp from JD to MJD is a
// constant shift, so it changes no covariance.
coords::StateCovariance sbdb_covariance_to_cometary(const SbdbRows& rows) {
  coords::StateCovariance out{};
  for (std::size_t r = 0; r < 6; ++r) {
    for (std::size_t c = 0; c < 6; ++c) {
      out[r * 6 + c] = rows[kServiceIndex[r]][kServiceIndex[c]] * kAngleFactor[r] * kAngleFactor[c];
    }
  }
  return out;
}

std::expected<double, QueryError> julian_date(const WebJson* value, std::string_view field) {
  auto jd = value == nullptr ? std::nullopt : sbdb_number(*value);
  if (!jd || !(std::abs(*jd) < kMaxAbsJd)) return std::unexpected(sbdb_missing(std::string(field)));
  return *jd;
}

// The casts to unsigned char are needed because isspace is undefined for negative values, which
// bytes of non-ASCII text can be as plain char. Blank input gives an empty string.
std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// The six Cometary elements of an `elements` array (degrees and JD turned into radians and MJD).
std::expected<std::array<double, 6>, QueryError> cometary_elements(const WebJson* elements) {
  if (elements == nullptr || !elements->is_array()) return std::unexpected(sbdb_missing("orbit.elements"));
  const NameValues map = name_value_map(elements);
  std::array<double, 6> v{};
  static constexpr std::array<std::string_view, 6> kNames = {"q", "e", "i", "om", "w", "tp"};
  for (std::size_t k = 0; k < 6; ++k) {
    auto x = map_number(map, kNames[k]);
    if (!x) return std::unexpected(sbdb_missing("element " + std::string(kNames[k])));
    v[k] = *x;
  }
  // Only elements of a conic are handed on: a value outside its range is a
  // broken answer, whatever a later conversion would make of it.
  if (!(v[0] > 0.0)) return std::unexpected(sbdb_missing("element q (> 0)"));
  if (!(v[1] >= 0.0)) return std::unexpected(sbdb_missing("element e (>= 0)"));
  // The check runs while the value is still in degrees. The angles om and w have no range check,
  // so any finite value passes.
  if (!(v[2] >= 0.0 && v[2] <= 180.0)) return std::unexpected(sbdb_missing("element i (0 to 180)"));
  if (!(std::abs(v[5]) < kMaxAbsJd)) return std::unexpected(sbdb_missing("element tp (a Julian date)"));
  // For example, i = 90 becomes pi/2 and tp = 2451545.0 becomes 51544.5.
  return std::array<double, 6>{v[0], v[1], v[2] * math::kDegree, v[3] * math::kDegree, v[4] * math::kDegree,
                               v[5] - kJdToMjd};
}

}  // namespace

// Makes a one-row table from a parsed answer without any request, so cached and fresh answers pass
// the same checks. Name, epoch and elements are required. Covariance, model parameters and
// photometry may be absent, though a malformed covariance or AMRAT value still fails the row.
std::expected<orbits::Orbits, QueryError> sbdb_orbit_from_answer(const WebJson& answer, std::vector<std::string>& warnings) {
  const WebJson* object = member(answer, "object");
  const WebJson* fullname = object == nullptr ? nullptr : member(*object, "fullname");
  if (fullname == nullptr || !fullname->is_string()) return std::unexpected(sbdb_missing("object.fullname"));
  const std::string name = trimmed(fullname->get_ref<const std::string&>());
  const WebJson* orbit = member(answer, "orbit");
  // With an empty object the lookups below need no null test, and an absent orbit surfaces as a
  // missing orbit.epoch. It lives at function level because `orbit` may point at it until the end.
  const WebJson empty = WebJson::object();
  if (orbit == nullptr) orbit = &empty;
  const WebJson* solution = member(*orbit, "orbit_id");
  // A name "X" with orbit_id "12" gives "X#12"; an absent or non-text orbit_id gives "X#0".
  const std::string orbit_id =
      name + "#" + (solution != nullptr && solution->is_string() ? trimmed(solution->get_ref<const std::string&>()) : "0");
  auto jd = julian_date(member(*orbit, "epoch"), "orbit.epoch");
  if (!jd) return std::unexpected(jd.error());
  auto elements = cometary_elements(member(*orbit, "elements"));
  if (!elements) return std::unexpected(elements.error());
  const WebJson* pars = member(*orbit, "model_pars");
  const WebJson* covariance = member(*orbit, "covariance");
  auto rows = read_covariance_rows(covariance, pars);
  if (!rows) return std::unexpected(rows.error());

  coords::Coordinate state;
  state.representation = coords::Representation::Cometary;
  state.t = time::Epoch::tdb(*jd - kJdToMjd);
  state.elements = *elements;
  state.frame = coords::Frame::EclipticJ2000;
  state.origin = coords::Origin::Sun;
  if (*rows) {
    // A covariance belongs to the state of its own epoch: with another epoch
    // than the orbit's, the state is taken from the covariance's own elements,
    // or, without them, the covariance is left off.
    auto cov_jd = julian_date(member(*covariance, "epoch"), "covariance.epoch");
    // The comparison is exact. A missing or unreadable covariance epoch does not count as a
    // different one, and the covariance then stays with the orbit's own state.
    if (cov_jd && *cov_jd != *jd) {
      auto cov_elements = cometary_elements(member(*covariance, "elements"));
      if (cov_elements) {
        state.t = time::Epoch::tdb(*cov_jd - kJdToMjd);
        state.elements = *cov_elements;
        warnings.push_back(orbit_id + ": the covariance is given at JD " + text::plain(*cov_jd) +
                           ", not at the orbit's JD " + text::plain(*jd) + "; the state is the covariance's");
      } else {
        warnings.push_back(orbit_id + ": the covariance is given at JD " + text::plain(*cov_jd) +
                           ", not at the orbit's JD " + text::plain(*jd) + ", without its elements; left off");
        *rows = std::nullopt;
      }
    }
  }
  if (*rows) state.covariance = sbdb_covariance_to_cometary(**rows);

  // This must follow the epoch check: if the covariance was left off, the rows are empty by now
  // and the parameter variances come from the sigmas instead.
  auto non_grav = parse_model_pars(pars, *rows);
  auto srp = parse_srp_params(pars, *rows);
  if (!srp) return std::unexpected(srp.error());
  // The extension joins the 6x3 cross block to the 3x3 parameter block. If the latter came from
  // sigmas, no index of A1 to A3 fits the matrix, so there is no cross block and no extension is
  // set.
  if (*rows && non_grav && non_grav->covariance) {
    if (auto cross = nongrav_cross_covariance(pars, **rows)) {
      state.extended_covariance = coords::ExtendedCovariance{*cross, *non_grav->covariance};
    }
  }
  auto photometry = parse_phys_par(member(answer, "phys_par"));

  auto table = orbits::Orbits::try_new({orbit_id}, {name}, {state});
  if (!table) return std::unexpected(QueryError{QueryError::OrbitTable{table.error().to_string()}});
  table->non_grav()[0] = non_grav;
  table->srp()[0] = *srp;
  table->photometry()[0] = photometry;
  return std::move(*table);
}

// Names are resolved one at a time, so row i belongs to names[i]. The first refusal, failed
// exchange or bad answer ends the call without a partial table, but answers already stored or held
// for earlier names remain so.
std::expected<SbdbOrbits, QueryError> query_sbdb_orbit(std::span<const std::string> names, QueryCache* cache,
                                                       PendingStores* pending) {
  std::vector<std::string> ids;
  std::vector<std::optional<std::string>> object_ids;
  std::vector<coords::Coordinate> states;
  std::vector<std::optional<orbits::NonGravParams>> non_grav;
  std::vector<std::optional<orbits::SRPForceParams>> srp;
  std::vector<std::optional<orbits::PhotometricParams>> photometry;
  std::vector<std::string> warnings;
  // Read once, so a change of settings during the loop does not split the names between two
  // services.
  const std::string base = web_service_settings().small_body_database;
  for (const std::string& name : names) {
    if (auto refusal = name_refusal(name)) {
      return std::unexpected(QueryError{QueryError::Api{name + ": name " + *refusal}});
    }
    // The key must list the same options as the address below; if they differed, a cached answer
    // to another question could be returned. The key takes the raw name, the address the encoded
    // one.
    const std::string key = query_cache_key(
        "sbdb", {{"sstr", name}, {"cov", "mat"}, {"phys-par", "true"}, {"full-prec", "true"}});
    auto answer = detail::web_answer(
        cache, key, base + "/sbdb.api?sstr=" + detail::percent_encode(name) + "&cov=mat&phys-par=true&full-prec=true");
    if (!answer) {
      return std::unexpected(detail::query_error(answer.error()));
    }
    const WebJson& doc = answer->document;
    if (doc.is_object() && !doc.empty()) {
      // A `code` field marks an API error whatever else the answer holds. Returning here also
      // keeps such an answer out of the cache.
      if (auto code = doc.find("code"); code != doc.end()) {
        auto message = doc.find("message");
        return std::unexpected(QueryError{QueryError::Api{
            name + ": " + (message != doc.end() && message->is_string() ? message->get<std::string>() : "unknown API error") +
            " (code " + code->dump() + ")"}});
      }
    }
    auto row = sbdb_orbit_from_answer(doc, warnings);
    if (!row) return std::unexpected(row.error());
    // Storing waits until the conversion has succeeded, so an answer that cannot be used is not
    // kept and a later call can ask again.
    detail::store_answer(cache, key, *answer, pending);
    ids.push_back(row->ids()[0]);
    object_ids.push_back(row->object_ids()[0]);
    states.push_back(row->coordinates()[0]);
    non_grav.push_back(row->non_grav()[0]);
    srp.push_back(row->srp()[0]);
    photometry.push_back(row->photometry()[0]);
  }
  auto table = orbits::Orbits::try_new(std::move(ids), std::move(object_ids), std::move(states));
  if (!table) return std::unexpected(QueryError{QueryError::OrbitTable{table.error().to_string()}});
  for (std::size_t i = 0; i < table->size(); ++i) {
    table->non_grav()[i] = non_grav[i];
    table->srp()[i] = srp[i];
    table->photometry()[i] = photometry[i];
  }
  return SbdbOrbits{std::move(*table), std::move(warnings)};
}

}  // namespace korvanis::data
