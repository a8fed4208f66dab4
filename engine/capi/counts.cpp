/*
 * Refuses pointer-and-count arguments that cannot be read, and walks the input records of the C
 * interface to apply that test to the arrays they hold. The walks go through `array`, which does
 * nothing once `refusal_` is set, so chained calls keep the first refusal without testing between
 * steps. An outer array has to be checked before its entries are read, because the nested checks
 * dereference them.
 */
#include "capi/counts.h"

#include "text/format.h"

namespace korvanis::capi {

std::optional<std::string> array_refusal(std::string_view field, const void* pointer, std::size_t count,
                                         std::size_t bytes_per_entry) {
  if (count == 0) return std::nullopt;
  // Tested before the pointer, so an oversized count with a null pointer is reported by its
  // length. With 8-byte entries and the 2^48-byte limit, 2^45 entries pass and one more is
  // refused.
  if (!fits_in_memory(count, bytes_per_entry)) {
    return text::fill("{}: length {} cannot be held in memory", field, text::integer(count));
  }
  if (pointer != nullptr) return std::nullopt;
  return text::fill("{}: non-zero length ({}) with a null pointer", field, text::integer(count));
}

namespace {

std::string named(std::string_view prefix, std::string_view field) {
  std::string out(prefix);
  out += field;
  return out;
}

}  // namespace

ArrayCheck& ArrayCheck::orbits(std::string_view field, const COrbit* records, std::size_t count) {
  array(field, records, count);
  // `refusal_` is tested before `records[i]` is read: three records behind a null pointer set it
  // in the call above, and the loop body never runs.
  for (std::size_t i = 0; i < count && !refusal_; ++i) {
    orbit(records[i], text::fill("orbit {}: ", text::integer(i)));
  }
  return *this;
}

ArrayCheck& ArrayCheck::orbit(const COrbit& r, std::string_view prefix) {
  // The temporary name outlives the call, and a refusal copies it into its own text, such as
  // "orbit 2: thrust_arcs: non-zero length (4) with a null pointer".
  array(named(prefix, "thrust_arcs"), r.thrust_arcs, r.thrust_arcs_len);
  array(named(prefix, "dv_corrections"), r.dv_corrections, r.dv_corrections_len);
  array(named(prefix, "correction_covariances"), r.correction_covariances, r.correction_covariances_len);
  array(named(prefix, "state_param_cross"), r.state_param_cross, r.state_param_cross_len);
  array(named(prefix, "param_pair_cross"), r.param_pair_cross, r.param_pair_cross_len);
  return *this;
}

ArrayCheck& ArrayCheck::options(const CPropagationOptions& o, std::string_view prefix) {
  array(named(prefix, "excluded_perturbers_naif"), o.excluded_perturbers_naif, o.n_excluded_perturbers);
  array(named(prefix, "events.body_filter_naif"), o.events.body_filter_naif, o.events.n_body_filter);
  return *this;
}

ArrayCheck& ArrayCheck::config(const CEphemerisConfig& c) { return options(c.propagation, "propagation."); }

ArrayCheck& ArrayCheck::config(const COdConfig& c) {
  array("weighting.additional_layers", c.weighting.additional_layers, c.weighting.n_additional_layers);
  array("excluded_perturbers", c.excluded_perturbers, c.n_excluded_perturbers);
  return *this;
}

ArrayCheck& ArrayCheck::config(const CPlanConfig& c) { return array("observatories", c.observatories, c.n_observatories); }

ArrayCheck& ArrayCheck::batch(const COrbitsBatch& b) {
  array("orbits", b.orbits, b.count);
  array("orbit_ids", b.orbit_ids, b.count);
  if (b.object_ids != nullptr) array("object_ids", b.object_ids, b.count);
  // Reading `orbit_ids[i]` relies on the array checks above having passed. This loop finishes
  // before the next begins, so a null identifier in a late record is reported ahead of a bad array
  // in an early one.
  for (std::size_t i = 0; i < b.count && !refusal_; ++i) {
    if (b.orbit_ids[i] == nullptr) refusal_ = text::fill("orbit_ids[{}]: null pointer", text::integer(i));
  }
  for (std::size_t i = 0; i < b.count && !refusal_; ++i) {
    orbit(b.orbits[i], text::fill("orbit {}: ", text::integer(i)));
  }
  return *this;
}

}  // namespace korvanis::capi
