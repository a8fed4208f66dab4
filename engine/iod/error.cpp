/*
 * Builds the IOD errors that carry several values and turns an error into its display text. The
 * builders start from of(), so a field they leave alone keeps its default, and the kind set there
 * decides which fields to_string prints.
 */
#include "iod/error.h"

#include "text/format.h"

namespace korvanis::iod {

// n goes into the shared count field, which holds refinement passes under FgNotConverged, so count
// means nothing without kind.
IodError IodError::insufficient_curvature(double snr, double threshold, std::uint64_t n, double arc_days) {
  IodError e = of(Kind::InsufficientCurvature);
  e.snr = snr;
  e.threshold = threshold;
  e.count = n;
  e.arc_days = arc_days;
  return e;
}

// The ratio is stored as given, not computed here, so the caller must keep the three values
// consistent: sigma_a 3.0 and abs_a 2.0 go with 1.5.
IodError IodError::poorly_constrained(double ratio, double sigma_a, double abs_a, double threshold,
                                      std::shared_ptr<const IodResult> result, std::uint64_t opposition_groups) {
  IodError e = of(Kind::PoorlyConstrained);
  e.ratio = ratio;
  e.sigma_a = sigma_a;
  e.abs_a = abs_a;
  e.threshold = threshold;
  // IodResult is only forward-declared here; that suffices because a shared_ptr carries its
  // deleter from where it was created.
  e.result = std::move(result);
  e.opposition_groups = opposition_groups;
  return e;
}

IodError IodError::origin_mismatch(coords::Origin required, coords::Origin gauss, coords::Origin herget) {
  IodError e = of(Kind::OriginMismatch);
  e.required = required;
  e.gauss = gauss;
  e.herget = herget;
  return e;
}

std::string to_string(const IodError& e) {
  using K = IodError::Kind;
  switch (e.kind) {
    case K::Degenerate:
      return "degenerate geometry: line-of-sight vectors are nearly coplanar";
    case K::NoPositiveRoot:
      return "no positive real root for r₂";
    case K::NegativeSlantRange:
      return "negative slant range: object behind observer";
    case K::FgNotConverged:
      return text::fill("f,g refinement did not converge after {} iterations", text::integer(e.count));
    case K::UniversalAnomalyFailed:
      return "universal anomaly solve failed: " + e.text;
    case K::TooFewObservations:
      return text::fill("need at least 3 observations, got {}", text::integer(e.count));
    case K::AllMethodsFailed:
      return "all IOD methods failed: " + e.text;
    case K::InsufficientCurvature:
      return text::fill(
          "insufficient curvature: S/N {} < {} ({} obs over {} days) — track too linear for Gauss/Herget, "
          "ranging also failed",
          text::fixed(e.snr, 1), text::fixed(e.threshold, 1), text::integer(e.count), text::fixed(e.arc_days, 2));
    case K::PoorlyConstrained:
      // The text leaves out result and opposition_groups; a caller that wants to start from the
      // rejected orbit reads the fields.
      return text::fill("poorly constrained orbit: σ_a/|a| = {} (σ_a = {} AU, |a| = {} AU) exceeds threshold {}",
                        text::fixed(e.ratio, 2), text::fixed(e.sigma_a, 2), text::fixed(e.abs_a, 2),
                        text::fixed(e.threshold, 1));
    case K::TwoBodyRefinementFailed:
      return "two-body refinement failed: " + e.text;
    case K::OriginMismatch:
      return text::fill(
          "origin config mismatch: heliocentric IOD requires {} but GaussConfig.origin={}, HergetConfig.origin={} — "
          "would emit a mistagged state",
          coords::debug(e.required), coords::debug(e.gauss), coords::debug(e.herget));
  }
  // Reached only when kind holds a value outside the enumerators. The switch has no default label,
  // so compilers can warn when a new kind lacks a case.
  return "unknown IOD error";
}

}  // namespace korvanis::iod
