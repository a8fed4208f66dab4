// The one error type of initial orbit determination and its display texts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "coords/origin.h"

namespace korvanis::iod {

struct IodResult;  // driver.h

// A failed IOD step. Which fields mean something depends on `kind`; the
// constructors below set exactly those.
struct IodError {
  enum class Kind : std::uint8_t {
    Degenerate = 0,
    NoPositiveRoot = 1,
    NegativeSlantRange = 2,
    FgNotConverged = 3,           // count: the passes made
    UniversalAnomalyFailed = 4,   // text
    TooFewObservations = 5,       // count: n
    AllMethodsFailed = 6,         // text
    InsufficientCurvature = 7,    // snr, threshold, arc_days, count: n
    PoorlyConstrained = 8,        // ratio, sigma_a, abs_a, threshold, result, opposition_groups
    TwoBodyRefinementFailed = 9,  // text
    OriginMismatch = 10,          // required, gauss, herget
  };
  Kind kind = Kind::Degenerate;
  std::uint64_t count = 0;
  std::string text;
  double snr = 0.0, threshold = 0.0, arc_days = 0.0;
  double ratio = 0.0, sigma_a = 0.0, abs_a = 0.0;
  // The result that failed the semi-major-axis gate, and the number of
  // opposition groups (1 when the arc was not split): the caller may still
  // start from it when there was more than one group.
  std::shared_ptr<const IodResult> result;
  std::uint64_t opposition_groups = 0;
  coords::Origin required = coords::Origin::Sun, gauss = coords::Origin::Sun, herget = coords::Origin::Sun;

  static IodError degenerate() { return of(Kind::Degenerate); }
  static IodError no_positive_root() { return of(Kind::NoPositiveRoot); }
  static IodError negative_slant_range() { return of(Kind::NegativeSlantRange); }
  static IodError fg_not_converged(std::uint64_t passes) { return with_count(Kind::FgNotConverged, passes); }
  static IodError too_few_observations(std::uint64_t n) { return with_count(Kind::TooFewObservations, n); }
  static IodError universal_anomaly_failed(std::string t) { return with_text(Kind::UniversalAnomalyFailed, std::move(t)); }
  static IodError all_methods_failed(std::string t) { return with_text(Kind::AllMethodsFailed, std::move(t)); }
  static IodError two_body_refinement_failed(std::string t) {
    return with_text(Kind::TwoBodyRefinementFailed, std::move(t));
  }
  static IodError insufficient_curvature(double snr, double threshold, std::uint64_t n, double arc_days);
  static IodError poorly_constrained(double ratio, double sigma_a, double abs_a, double threshold,
                                     std::shared_ptr<const IodResult> result, std::uint64_t opposition_groups);
  static IodError origin_mismatch(coords::Origin required, coords::Origin gauss, coords::Origin herget);

  static IodError of(Kind kind) {
    IodError e;
    e.kind = kind;
    return e;
  }

 private:
  static IodError with_count(Kind kind, std::uint64_t n) {
    IodError e = of(kind);
    e.count = n;
    return e;
  }
  static IodError with_text(Kind kind, std::string t) {
    IodError e = of(kind);
    e.text = std::move(t);
    return e;
  }
};

// The display text, e.g. "need at least 3 observations, got 2".
std::string to_string(const IodError& error);

}  // namespace korvanis::iod
