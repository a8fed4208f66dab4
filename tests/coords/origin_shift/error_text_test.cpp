// Display texts of the transform, translation and body-state errors.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>

#include "coords/transform_error.h"
#include "kernels/spk.h"
#include "math/kepler.h"

namespace korvanis::coords {
namespace {

// Wraps one alternative of Kind, so the table below can write a plain error in one call; nested
// ones go through TransformError::element.
TransformError E(TransformError::Kind kind) { return TransformError(std::move(kind)); }

// Everything after the size of the violation, which the case below puts in front. The 7 in this
// text is the iteration count passed there, so the two have to change together.
const std::string kLagrangeTail =
    " (absolute) after 7 iterations \u2014 the universal anomaly converged, but the state it was solved for is "
    "outside the two-body domain (a very large |r| or |v| drives the Stumpff functions exponential and the identity "
    "dies to cancellation). From an iterative fit, reject the trial step; from an elements conversion, the orbit "
    "cannot be represented at this precision \u2014 re-examine the elements";

TEST(ErrorTexts, TransformError) {
  using math::KeplerError;
  // The arguments are epoch, target and centre, in that order: the text reads 60000.5, target=3,
  // center=0.
  const auto no_coverage = kernels::SpkError::no_coverage(60000.5, 3, 0);
  // Residuals are written with an exponent, 0.00012 as 1.2e-4, and a NaN as NaN. An observatory
  // appears as the bytes of its code, so F51 is [70, 53, 49], its ASCII values. Each element level
  // adds its own prefix, outermost first: 12 around 0 gives two prefixes in that order. Origins
  // are spelt as identifiers, JupiterBarycenter without a space, unlike in the translation texts
  // below.
  const std::pair<TransformError, std::string> cases[] = {
      // The two-body residual in exponent form, where the solver's own text writes it plainly.
      {E(TransformError::Propagation{KeplerError::non_convergence(50, 0.00012)}),
       "Propagation error: Newton-Raphson did not converge after 50 iterations (residual: 1.2e-4)"},
      {E(TransformError::Propagation{KeplerError::non_convergence(258, std::nan(""))}),
       "Propagation error: Newton-Raphson did not converge after 258 iterations (residual: NaN)"},
      {TransformError::element(3, E(TransformError::Propagation{KeplerError::lagrange_invariant_violated(1.5e-7, 7)})),
       "batch element 3 failed to transform: Propagation error: Lagrange invariant f*g_dot - f_dot*g = 1 violated by "
       "1.5e-7" + kLagrangeTail},
      {E(TransformError::Translation{{TranslationError::MissingSegment{399, 3}}}),
       "Translation error: SPK missing segment for target=399, center=3"},
      {E(TransformError::UnsupportedFrameRotation{Frame::ICRF, Frame::Galactic}),
       "Unsupported frame rotation: ICRF → Galactic"},
      {E(TransformError::MissingGravitationalParameter{Origin::asteroid(433)}),
       "No gravitational parameter found for origin Asteroid(433)"},
      {E(TransformError::MissingGravitationalParameter{Origin::observatory("F51")}),
       "No gravitational parameter found for origin Observatory([70, 53, 49])"},
      {E(TransformError::MissingSPK{Origin::Sun, Origin::Earth}),
       "Origin translation Sun → Earth requires SPK data but none was provided"},
      {E(TransformError::MissingSPK{Origin::SolarSystemBarycenter, Origin::JupiterBarycenter}),
       "Origin translation SolarSystemBarycenter → JupiterBarycenter requires SPK data but none was provided"},
      {E(TransformError::ExtendedCovarianceWithoutState{}),
       "the coordinate carries an extended covariance (state↔parameter cross terms) but no 6×6 state covariance "
       "to anchor it to"},
      {TransformError::element(3, E(TransformError::MissingSPK{Origin::Sun, Origin::Earth})),
       "batch element 3 failed to transform: Origin translation Sun → Earth requires SPK data but none was provided"},
      {TransformError::element(
           12, TransformError::element(0, E(TransformError::Translation{{TranslationError::Spk{no_coverage}}}))),
       "batch element 12 failed to transform: batch element 0 failed to transform: Translation error: SPK "
       "evaluation error: No SPK segment covers epoch MJD TDB 60000.5 for target=3, center=0"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

TEST(ErrorTexts, TranslationErrorNamesBodiesByTheirPerturberNames) {
  const std::pair<TranslationError, std::string> cases[] = {
      {{TranslationError::MissingSegment{2000001, 10}}, "SPK missing segment for target=2000001, center=10"},
      {{TranslationError::SameOrigin{Origin::Sun}}, "Origin and target are the same: Sun"},
      {{TranslationError::SameOrigin{Origin::SolarSystemBarycenter}},
       "Origin and target are the same: Solar System Barycenter"},
      {{TranslationError::SameOrigin{Origin::NeptuneBarycenter}}, "Origin and target are the same: Neptune Barycenter"},
      {{TranslationError::SameOrigin{Origin::asteroid(704)}},
       "Origin and target are the same: Asteroid 704 (Interamnia)"},
      {{TranslationError::SameOrigin{Origin::asteroid(433)}}, "Origin and target are the same: Asteroid 433 (Unknown)"},
      {{TranslationError::SameOrigin{Origin::observatory("703")}}, "Origin and target are the same: Observatory(703)"},
      {{TranslationError::SameOrigin{Origin::observatory(Origin::Code{0x37, 0xff, 0x33})}},
       "Origin and target are the same: Observatory(??" "?)"},
      {{TranslationError::Spk{kernels::SpkError::no_path(2000004, 0)}},
       "SPK evaluation error: No SPK segment path found for target=2000004, center=0"},
      {{TranslationError::ObservatoryOrigin{Origin::observatory("F51")}},
       "origin is MPC observatory \"F51\", which has no NAIF ID and no SPK chain — resolve ground sites through "
       "Observer, not through the SPK chain"},
      {{TranslationError::ObservatoryOrigin{Origin::observatory(Origin::Code{0x37, 0xff, 0x33})}},
       "origin is MPC observatory \"7\uFFFD3\", which has no NAIF ID and no SPK chain — resolve ground sites "
       "through Observer, not through the SPK chain"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

// Unlike TranslationError, this type passes a kernel error on without the prefix "SPK evaluation
// error: ", so its text equals the kernel's own.
TEST(ErrorTexts, BodyStateError) {
  // Compared with its own to_string, so this case checks that the text is passed on, not how the
  // kernel words it; the case after it spells a kernel text out.
  const auto chebyshev = kernels::SpkError::chebyshev_normalization(60000.5, 1.5);
  // The source frame appears three times in the rotation text: before the arrow, as the frame of
  // the SPK states and as the frame to request. The ICRF case alone could not tell a substituted
  // name from a fixed one; the EclipticJ2000 case can. The observatory cases hold the code as
  // text, and the quote and tab in the last one must come out escaped.
  const std::pair<BodyStateError, std::string> cases[] = {
      {{BodyStateError::Spk{chebyshev}}, chebyshev.to_string()},
      {{BodyStateError::Spk{kernels::SpkError::no_coverage(30000, 399, 3)}},
       "No SPK segment covers epoch MJD TDB 30000 for target=399, center=3"},
      {{BodyStateError::UnsupportedFrameRotation{Frame::ICRF, Frame::ITRF93}},
       "Unsupported frame rotation: ICRF → ITRF93 — SPK states are ICRF and this path applies no Earth orientation "
       "model; request ICRF and rotate through the body-fixed transform instead"},
      {{BodyStateError::UnsupportedFrameRotation{Frame::EclipticJ2000, Frame::Galactic}},
       "Unsupported frame rotation: EclipticJ2000 → Galactic — SPK states are EclipticJ2000 and this path applies "
       "no Earth orientation model; request EclipticJ2000 and rotate through the body-fixed transform instead"},
      {{BodyStateError::TargetObservatory{"703"}},
       "target origin is MPC observatory \"703\", which has no NAIF ID — resolve ground sites through Observer, "
       "not through the SPK chain"},
      {{BodyStateError::CenterObservatory{"F51"}},
       "center origin is MPC observatory \"F51\", which has no NAIF ID — resolve ground sites through Observer, "
       "not through the SPK chain"},
      // The debug form of a text, not just quotes around it.
      {{BodyStateError::TargetObservatory{"7\"\t"}},
       "target origin is MPC observatory \"7\\\"\\t\", which has no NAIF ID — resolve ground sites through "
       "Observer, not through the SPK chain"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.to_string(), text);
    // The free function must give the same text as the member for each of these kinds, since the
    // refusal tests for origin shifts compare through it.
    EXPECT_EQ(fmt_naif_origin_error(error), text);
  }
}

}  // namespace
}  // namespace korvanis::coords
