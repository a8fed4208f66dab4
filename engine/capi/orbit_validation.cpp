/*
 * Decodes the optional blocks of a raw COrbit into engine types and words the refusal when a
 * record contradicts itself. The decoders that can fail have three outcomes: a refusal text, an
 * empty optional when the block was not supplied, or the decoded value, so callers must tell
 * "absent" from "refused". Within a block, pointer and count pairs are checked before the entries
 * are read, and the first problem found ends the decoding. The cross-covariance assembly turns
 * column tags into parameter identities, which also serve as the keys for finding duplicates. The
 * code keeps no state between calls. Two further checks work on engine values instead of raw
 * records: whether a state can be propagated, and whether two representations agree.
 */
#include "capi/orbit_validation.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <utility>

#include "capi/counts.h"
#include "coords/element_domain.h"
#include "coords/origin.h"
#include "propagation/joint.h"
#include "text/format.h"

namespace korvanis::capi {

namespace {

using orbits::ParameterIdentity;

// Wrapping the text as std::unexpected lets the same call serve functions whose success types
// differ, since it converts to any std::expected with a string error.
std::unexpected<std::string> reject(std::string message) { return std::unexpected(std::move(message)); }

// A count whose entries could not exist in memory, or a non-zero count beside
// a NULL pointer: the entries cannot be read. Checked before anything is read
// or allocated for them.
template <class T>
std::optional<std::string> null_array(const char* field, const T* pointer, std::size_t count) {
  return array_refusal(field, pointer, count);
}

// Taking the array by reference keeps its length in the type, so N is deduced and a source whose
// size differs from the destination field fails to compile instead of being read past its end.
template <std::size_t N>
std::array<double, N> copy_array(const double (&values)[N]) {
  std::array<double, N> out;
  std::copy(std::begin(values), std::end(values), out.begin());
  return out;
}

// False for NaN, infinities, zero and negatives alike. Callers give that different meanings: for a
// variance it can mean "not supplied", for the SRP ratio and coefficient it is a refusal.
bool positive_finite(double x) { return std::isfinite(x) && x > 0.0; }

// Only an unknown steering tag or central body refuses an arc; the times, thrust, mass and
// sharpness pass through as given. k is used for nothing but naming the arc in the message.
std::expected<orbits::ThrustArc, std::string> decode_thrust_arc(const CThrustArc& c, std::size_t k) {
  orbits::ThrustArc arc;
  // The tag decides which steering fields are read: the two angles for 0, none for 1, the
  // direction for 2. Values left in the fields of another law are ignored, not refused.
  switch (c.steering_law) {
    case 0:
      arc.steering = orbits::ConstantRTN{c.alpha_rad, c.beta_rad};
      break;
    case 1:
      arc.steering = orbits::VelocityTangent{};
      break;
    case 2:
      arc.steering = orbits::InertialFixed{copy_array(c.direction)};
      break;
    default:
      return reject(text::fill("thrust arc {}: unknown steering_law tag {}", text::integer(k),
                               text::integer(c.steering_law)));
  }
  const std::optional<coords::Origin> body = coords::origin_from_naif(c.central_body);
  if (!body) {
    return reject(text::fill("thrust arc {}: unknown central_body NAIF id {}", text::integer(k),
                             text::integer(c.central_body)));
  }
  arc.central_body = *body;
  // NaN or an infinity leaves isp_s at the default of a fresh arc. Zero is finite, so it is stored
  // as a value and does not mean "unset".
  if (std::isfinite(c.isp_s)) arc.isp_s = c.isp_s;
  arc.start_mjd_tdb = c.start_mjd_tdb;
  arc.end_mjd_tdb = c.end_mjd_tdb;
  arc.thrust_n = c.thrust_n;
  arc.mass_kg = c.mass_kg;
  arc.sharpness = c.sharpness;
  return arc;
}

// Indexed by the row and column of the 3x3 photometric covariance, so flat entry 5, which is
// [1][2], is reported as slope1-slope2.
constexpr const char* kPhotLabels[3] = {"H", "slope1", "slope2"};

// Finiteness is tested over the whole matrix before symmetry. A NaN would fail the symmetry
// comparison too, and the caller would then be told of an asymmetry instead of the non-finite
// entry.
std::optional<std::string> check_phot_covariance(const double (&m)[9]) {
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      const double v = m[3 * i + j];
      if (std::isfinite(v)) continue;
      return text::fill(
          "photometric covariance entry [{}][{}] ({}-{}) is {}, not a finite number. A non-finite entry "
          "contracts to a NaN sigma_V, which reads downstream as 'no photometric uncertainty was supplied' — "
          "supply the real variance, or set has_phot_covariance = 0.",
          text::integer(i), text::integer(j), kPhotLabels[i], kPhotLabels[j], text::plain(v));
    }
  }
  static constexpr std::pair<std::size_t, std::size_t> kPairs[] = {{0, 1}, {0, 2}, {1, 2}};
  for (const auto& [i, j] : kPairs) {
    const double upper = m[3 * i + j];
    const double lower = m[3 * j + i];
    // The tolerance is relative to the larger magnitude: 0.04 against 0.04 + 1e-15 passes, being
    // within 4e-14, while 0 against 1e-20 is refused. The comparison must be <= because two exact
    // zeros give 0 <= 0.
    if (std::abs(upper - lower) <= 1e-12 * std::max(std::abs(upper), std::abs(lower))) continue;
    return text::fill(
        "photometric covariance is not symmetric: [{}][{}] = {} ({}-{}) but [{}][{}] = {}. It is a covariance "
        "over (H, slope1, slope2), and the orbit file formats store only its lower triangle, so an asymmetric "
        "matrix cannot round-trip — mirror the term you meant onto both sides.",
        text::integer(i), text::integer(j), text::plain(upper), kPhotLabels[i], kPhotLabels[j], text::integer(j),
        text::integer(i), text::plain(lower));
  }
  return std::nullopt;
}

// A field the column's kind does not read must be 0, so that a column naming one
// parameter with another's index is refused rather than resolved silently.
std::optional<std::string> unread_field(std::string_view label, const char* field, std::uint32_t value,
                                        const char* kind) {
  if (value == 0) return std::nullopt;
  return text::fill(
      "{}: {} = {} is set on a {} column, which does not read it (it must be 0). A column that names one "
      "parameter and carries another's index is refused rather than silently resolved.",
      label, field, text::integer(value), kind);
}

}  // namespace

// Cannot refuse a record: it returns either a block or nothing. Non-finite DT and a DT variance
// that is not positive and finite are dropped as unset, while the covariance and the coefficients
// are copied as they are.
std::optional<orbits::NonGravParams> decode_non_grav_block(const COrbit& r) {
  const bool has_dt = std::isfinite(r.non_grav_dt);
  const bool has_dt_variance = positive_finite(r.non_grav_dt_variance);
  // NaN compares unequal to zero, so a NaN coefficient counts as set and is carried into the block
  // instead of making it vanish.
  const bool coefficients_zero = r.a1 == 0.0 && r.a2 == 0.0 && r.a3 == 0.0;
  // The g(r) fields take no part in this test. A record that sets ng_m but has zero coefficients
  // and no DT, DT variance or covariance yields no block.
  if (!has_dt && coefficients_zero && !r.has_non_grav_cov && !has_dt_variance) return std::nullopt;

  orbits::NonGravParams p;
  if (r.has_non_grav_cov) p.covariance = copy_array(r.non_grav_cov);
  if (has_dt) p.non_grav_dt = r.non_grav_dt;
  if (has_dt_variance) p.non_grav_dt_variance = r.non_grav_dt_variance;
  p.a1 = r.a1;
  p.a2 = r.a2;
  p.a3 = r.a3;
  // All five zero is a record that never set g(r): the defaults (inverse square).
  // Any NaN counts as set and is kept.
  const bool law_unset = r.ng_alpha == 0.0 && r.ng_r0 == 0.0 && r.ng_m == 0.0 && r.ng_n == 0.0 && r.ng_k == 0.0;
  // The five constants are taken together or not at all. If only ng_m is non-zero, the other four
  // are copied as zeros and do not fall back to their defaults.
  if (!law_unset) {
    p.ng_alpha = r.ng_alpha;
    p.ng_r0 = r.ng_r0;
    p.ng_m = r.ng_m;
    p.ng_n = r.ng_n;
    p.ng_k = r.ng_k;
  }
  return p;
}

// has_srp decides whether the block exists. The fields are still looked at when it is 0, so that
// values set without the flag are refused and not silently lost.
Decoded<orbits::SRPForceParams> decode_srp_block(const COrbit& r) {
  const double variance = r.srp_amrat_variance;
  if (!r.has_srp) {
    // NaN, an infinity and zero all read as "no variance". A finite negative one counts as set, so
    // with has_srp = 0 it leads to the refusal below.
    const bool variance_unset = variance == 0.0 || !std::isfinite(variance);
    if (r.srp_amrat == 0.0 && r.srp_cr == 0.0 && variance_unset) return std::nullopt;
    return reject(
        "has_srp = 0 but SRP fields (srp_amrat / srp_cr / srp_amrat_variance) are set — set has_srp = 1 to "
        "apply the SRP slot, or clear the fields");
  }
  if (!positive_finite(r.srp_amrat)) {
    return reject(text::fill("srp_amrat must be finite and > 0 (area-to-mass ratio, m^2/kg); got {}",
                             text::plain(r.srp_amrat)));
  }
  if (!positive_finite(r.srp_cr)) {
    return reject(text::fill("srp_cr must be finite and > 0 (radiation-pressure coefficient); got {}",
                             text::plain(r.srp_cr)));
  }
  orbits::SRPForceParams p;
  if (std::isfinite(variance) && variance < 0.0) {
    return reject(text::fill(
        "srp_amrat_variance must be > 0 when set (AMRAT prior variance, (m^2/kg)^2); got {} — use NaN or 0.0 "
        "(the zero-init default) for no prior",
        text::plain(variance)));
  }
  // Finite negatives have already been refused, so what fails this test is zero, NaN or an
  // infinity, and the prior stays unset. A variance of 0.0 gives no prior, 1e-6 gives one, and
  // -1e-6 never gets here.
  if (positive_finite(variance)) p.srp_amrat_variance = variance;
  p.srp_amrat = r.srp_amrat;
  p.srp_cr = r.srp_cr;
  return p;
}

// The three pointer and count pairs are checked first, even when there are no arcs, because the
// loops below index the arrays without further tests.
Decoded<orbits::ThrustParams> decode_thrust_block(const COrbit& r) {
  if (auto e = null_array("thrust_arcs", r.thrust_arcs, r.thrust_arcs_len)) return reject(*e);
  if (auto e = null_array("dv_corrections", r.dv_corrections, r.dv_corrections_len)) return reject(*e);
  if (auto e = null_array("correction_covariances", r.correction_covariances, r.correction_covariances_len)) {
    return reject(*e);
  }
  if (r.thrust_arcs_len == 0) {
    // Corrections have no meaning without arcs, so leftovers here are refused instead of being
    // dropped by the empty return that follows.
    if (r.dv_corrections_len != 0 || r.correction_covariances_len != 0) {
      return reject("dv_corrections / correction_covariances supplied without any thrust_arcs");
    }
    return std::nullopt;
  }
  // Covariances are optional as a whole but not one by one: with three corrections, either zero or
  // three covariances are accepted.
  if (r.correction_covariances_len != 0 && r.correction_covariances_len != r.dv_corrections_len) {
    return reject(text::fill("correction_covariances length ({}) must match dv_corrections length ({})",
                             text::integer(r.correction_covariances_len), text::integer(r.dv_corrections_len)));
  }
  orbits::ThrustParams p;
  for (std::size_t k = 0; k < r.thrust_arcs_len; ++k) {
    auto arc = decode_thrust_arc(r.thrust_arcs[k], k);
    if (!arc) return reject(std::move(arc.error()));
    p.arcs.push_back(*arc);
  }
  for (std::size_t k = 0; k < r.dv_corrections_len; ++k) p.dv_corrections.push_back(copy_array(r.dv_corrections[k]));
  for (std::size_t k = 0; k < r.correction_covariances_len; ++k) {
    p.correction_covariances.push_back(copy_array(r.correction_covariances[k]));
  }
  return p;
}

// by_system chooses what marks photometry as present. When false, an h_mag of zero or a non-finite
// one means none was given; when true, phot_system alone decides, so an object with H = 0.0 keeps
// its photometry.
Decoded<orbits::PhotometricParams> decode_photometry_block(const COrbit& r, bool by_system) {
  if (!by_system && (r.h_mag == 0.0 || !std::isfinite(r.h_mag))) return std::nullopt;
  // -1 is the documented "none"; any other code outside 0..2 reads the same.
  if (r.phot_system < 0 || r.phot_system > 2) return std::nullopt;
  // The range test above must come first, since it limits the cast to the codes 0, 1 and 2.
  const auto model = static_cast<orbits::PhotometricModel>(r.phot_system);

  orbits::PhotometricParams p;
  // Reached only once photometry is known to be present, so a malformed covariance on a record
  // without photometry is not reported.
  if (r.has_phot_covariance) {
    if (auto e = check_phot_covariance(r.phot_covariance)) return reject(*e);
    p.covariance = copy_array(r.phot_covariance);
  }
  p.h = r.h_mag;
  p.slope1 = r.slope1;
  // Only HG1G2 reads a second slope. For the other models whatever the caller left in slope2 is
  // replaced by zero, not refused.
  p.slope2 = model == orbits::PhotometricModel::HG1G2 ? r.slope2 : 0.0;
  p.model = model;
  return p;
}

// Turns a tagged column into the identity it names. Each kind reads only some of index, segment
// and component, and the rest must be zero, so one parameter has a single accepted spelling and
// duplicates can be found by comparing identities.
std::expected<ParameterIdentity, std::string> parse_param_column(const CParamColumn& c, std::string_view label,
                                                                 std::size_t correction_covariance_count) {
  const auto all_unread = [&](const char* kind) -> std::optional<std::string> {
    if (auto e = unread_field(label, "index", c.index, kind)) return e;
    if (auto e = unread_field(label, "segment", c.segment, kind)) return e;
    return unread_field(label, "component", c.component, kind);
  };
  switch (c.kind) {
    case 0:
      if (c.index > 2) {
        return reject(text::fill("{}: Marsden index = {} is out of range; it selects A1/A2/A3 and must be 0, 1 or 2",
                                 label, text::integer(c.index)));
      }
      if (auto e = unread_field(label, "segment", c.segment, "Marsden")) return reject(*e);
      if (auto e = unread_field(label, "component", c.component, "Marsden")) return reject(*e);
      return ParameterIdentity::marsden(c.index);
    case 1:
      if (auto e = all_unread("DT")) return reject(*e);
      return ParameterIdentity::dt();
    case 2:
      if (auto e = all_unread("AMRAT")) return reject(*e);
      return ParameterIdentity::amrat();
    case 3:
      if (auto e = unread_field(label, "index", c.index, "thrust")) return reject(*e);
      if (c.component > 2) {
        return reject(text::fill("{}: thrust component = {} is out of range; it selects x/y/z and must be 0, 1 or 2",
                                 label, text::integer(c.component)));
      }
      // With two correction covariances the segments 0 and 1 are legal and 2 is refused. With
      // none, every thrust column is refused.
      if (c.segment >= correction_covariance_count) {
        return reject(text::fill(
            "{}: thrust segment = {} but the orbit declares {} correction covariance(s); the segment index is an "
            "index into correction_covariances",
            label, text::integer(c.segment), text::integer(correction_covariance_count)));
      }
      return ParameterIdentity::thrust(c.segment, c.component);
    default:
      return reject(text::fill(
          "{}: unknown parameter-column kind {}; the legal tags are {} (Marsden), {} (DT), {} (AMRAT) and {} (thrust)",
          label, text::integer(c.kind), "0", "1", "2", "3"));
  }
}

// The cross block decides whether there is a result at all. A parameter covariance without it
// gives nothing here; decode_non_grav_block carries that covariance on its own.
std::optional<coords::ExtendedCovariance> assemble_extended_covariance(const COrbit& r) {
  if (!r.state.has_non_grav_cross) return std::nullopt;
  coords::ExtendedCovariance out;
  out.cross = copy_array(r.state.non_grav_cross);
  if (r.has_non_grav_cov) out.params = copy_array(r.non_grav_cov);
  return out;
}

Decoded<orbits::WideCrossCovariance> assemble_wide_cross_covariance(const COrbit& r) {
  if (auto e = null_array("state_param_cross", r.state_param_cross, r.state_param_cross_len)) return reject(*e);
  if (auto e = null_array("param_pair_cross", r.param_pair_cross, r.param_pair_cross_len)) return reject(*e);
  if (r.state_param_cross_len == 0 && r.param_pair_cross_len == 0) return std::nullopt;

  // Only the count is used here, as the bound on thrust segments. Its agreement with the arcs and
  // corrections is checked by decode_thrust_block, not in this function.
  const std::size_t n = r.correction_covariances_len;
  orbits::WideCrossCovariance out;

  // Maps each parameter to the index of the entry that first supplied it, so that a repeat can be
  // refused by naming both entries.
  std::map<ParameterIdentity, std::size_t> first_state_entry;
  for (std::size_t i = 0; i < r.state_param_cross_len; ++i) {
    const CStateParamCross& entry = r.state_param_cross[i];
    auto parameter = parse_param_column(entry.column, text::fill("state_param_cross[{}]", text::integer(i)), n);
    if (!parameter) return reject(std::move(parameter.error()));
    // emplace leaves an existing key untouched and returns an iterator to it, so on a repeat
    // at->second is the earlier index, not i.
    const auto [at, fresh] = first_state_entry.emplace(*parameter, i);
    if (!fresh) {
      return reject(text::fill(
          "state_param_cross[{}]: parameter {} is already supplied at entry {}. Entries are identified by their "
          "column tag, so a repeat is two values for one term rather than an ordering — supply it once.",
          text::integer(i), orbits::fmt_parameter_identity(*parameter), text::integer(at->second)));
    }
    orbits::insert_state_param_cross(out.state_param_cross, *parameter, copy_array(entry.values));
  }

  std::map<std::pair<ParameterIdentity, ParameterIdentity>, std::size_t> first_pair_entry;
  for (std::size_t i = 0; i < r.param_pair_cross_len; ++i) {
    const CParamPairCross& entry = r.param_pair_cross[i];
    const std::string index = text::integer(i);
    auto a = parse_param_column(entry.a, text::fill("param_pair_cross[{}].a", index), n);
    if (!a) return reject(std::move(a.error()));
    auto b = parse_param_column(entry.b, text::fill("param_pair_cross[{}].b", index), n);
    if (!b) return reject(std::move(b.error()));
    // The term is symmetric: (a, b) and (b, a) are one key.
    const auto key = std::minmax(*a, *b);
    // minmax returns references to a and b, which last only for this iteration, so the pair built
    // here copies them into the map. If entry 0 is (A2, DT) and entry 3 is (DT, A2), both give the
    // same key and entry 3 is refused, naming entry 0.
    const auto [at, fresh] = first_pair_entry.emplace(std::pair(key.first, key.second), i);
    if (!fresh) {
      return reject(text::fill(
          "param_pair_cross[{}]: the pair ({}, {}) is already supplied at entry {} (in either order — the term is "
          "symmetric). Supply it once.",
          index, orbits::fmt_parameter_identity(*a), orbits::fmt_parameter_identity(*b), text::integer(at->second)));
    }
    orbits::insert_param_pair_cross(out.param_pair_cross, key.first, key.second, entry.value);
  }
  return out;
}

// Returns the reason a state cannot be propagated, or nothing if no problem is found. The
// coordinate itself is checked first, and a state without a covariance needs no more than that.
std::optional<std::string> propagation_state_error(const coords::Coordinate& state) {
  if (auto error = coords::coordinate_input_error(state)) return error;
  if (!state.covariance) return std::nullopt;
  // The checker takes the wide joint matrix, so the 6x6 block is copied to its top left corner
  // with the row stride changed: entry [2][3] moves from flat index 15 to 2 * kMaxWide + 3. The
  // braces zero the rest, and the 6 passed below limits the check to the block.
  propagation::JointMatrix m{};
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) m[i * propagation::kMaxWide + j] = (*state.covariance)[i * 6 + j];
  const auto problem = propagation::covariance_problem(m, 6);
  if (!problem) return std::nullopt;
  const auto entry = [&](std::size_t i, std::size_t j) {
    return text::fill("covariance entry [{}][{}] = {}", text::integer(i), text::integer(j),
                      text::debug(m[i * propagation::kMaxWide + j]));
  };
  // What row and column mean depends on the kind: a negative variance is reported from the
  // diagonal at the row alone, asymmetry prints both mirrored entries, and the semi-definiteness
  // message names no entry because it concerns the matrix as a whole.
  const std::size_t i = problem->row, j = problem->column;
  std::string detail;
  using Kind = propagation::CovarianceProblem::Kind;
  switch (problem->kind) {
    case Kind::NotFinite:
      detail = entry(i, j) + " is not finite";
      break;
    case Kind::TooLarge:
      detail = entry(i, j) + " is too large: its square, which every use of a covariance forms, overflows";
      break;
    case Kind::NegativeVariance:
      detail = entry(i, i) + " is a negative variance";
      break;
    case Kind::UncorrelatableZeroVariance:
      detail = entry(i, j) + text::fill(" correlates element {} (element {}), whose variance is zero",
                                        coords::element_name(state.representation, i), text::integer(i));
      break;
    case Kind::Asymmetric:
      detail = entry(i, j) + " differs from " + entry(j, i) + ": the covariance is not symmetric";
      break;
    case Kind::NotPositiveSemidefinite:
      detail =
          "the covariance is not positive semi-definite: its correlation matrix has an eigenvalue below -1e-9, so "
          "some combination of the elements would have a negative variance";
      break;
  }
  return "invalid " + coords::debug(state.representation) + " state: " + detail;
}

// The comparison is symmetric but the message is not: the first argument is printed as the
// expected representation, so swapping the two would blame the wrong side.
std::expected<void, std::string> check_representation(coords::Representation table, coords::Representation record) {
  if (table == record) return {};
  return reject(text::fill("mixed representations: expected {}, got {}", coords::debug(table), coords::debug(record)));
}

}  // namespace korvanis::capi
