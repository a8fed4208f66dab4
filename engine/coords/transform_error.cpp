/*
 * Turns the failures of coordinate transforms, origin shifts and body-state queries into readable
 * text, and supplies the body names and GM lookup for origins. Each to_string visits its error's
 * variant and fills one message per alternative, and the messages nest: a transform error can wrap
 * a translation error, which in turn may name an origin through fmt_perturber, or wrap another
 * transform error from a batch element. The functions read only their arguments and one constant
 * table, so they keep no state between calls and need no call order.
 */
#include "coords/transform_error.h"

#include <array>
#include <string_view>
#include <utility>

#include "text/format.h"
#include "text/overloaded.h"
#include "text/utf8.h"

namespace korvanis::coords {

KORVANIS_DEFAULT_SPECIAL_MEMBERS(TransformError);

namespace {

struct NamedAsteroid {
  std::uint32_t number;
  std::string_view name;
};

// The sixteen perturbing asteroids of the force model.
constexpr std::array<NamedAsteroid, 16> kPerturbingAsteroids{{
    {1, "Ceres"},       {2, "Pallas"},   {3, "Juno"},    {4, "Vesta"},    {7, "Iris"},       {10, "Hygiea"},
    {15, "Eunomia"},    {16, "Psyche"},  {31, "Euphrosyne"}, {52, "Europa"}, {65, "Cybele"},  {87, "Sylvia"},
    {88, "Thisbe"},     {107, "Camilla"}, {511, "Davida"}, {704, "Interamnia"},
}};

// Copies the code by its length, so no terminator is needed and a zero byte would be kept. The
// result need not be valid UTF-8, which is why the callers below pass it through a check or
// through text::quoted before it reaches a message.
std::string code_bytes(const Origin::Code& code) {
  return std::string(reinterpret_cast<const char*>(code.data()), code.size());
}

// The two-body failure inside a transform error writes its number in exponent
// form; the solver's own text (math::fmt_kepler_error) keeps the plain form.
std::string kepler_text(const math::KeplerError& e) {
  if (e.kind == math::KeplerError::Kind::NonConvergence) {
    return text::fill("Newton-Raphson did not converge after {} iterations (residual: {})", text::integer(e.iterations),
                      text::sci(e.residual));
  }
  // Reached for every kind other than NonConvergence, so a kind added to KeplerError would get
  // this wording until it has a branch of its own. The arguments follow the placeholders: residual
  // first, then iterations, the reverse of the message above.
  return text::fill(
      "Lagrange invariant f*g_dot - f_dot*g = 1 violated by {} (absolute) after {} iterations \u2014 the universal "
      "anomaly converged, but the state it was solved for is outside the two-body domain (a very large |r| or |v| "
      "drives the Stumpff functions exponential and the identity dies to cancellation). From an iterative fit, "
      "reject the trial step; from an elements conversion, the orbit cannot be represented at this precision "
      "\u2014 re-examine the elements",
      text::sci(e.residual), text::integer(e.iterations));
}

}  // namespace

std::string fmt_perturber(const Origin& origin) {
  switch (origin.tag()) {
    case OriginTag::SolarSystemBarycenter:
      return "Solar System Barycenter";
    case OriginTag::Sun:
      return "Sun";
    case OriginTag::Mercury:
      return "Mercury";
    case OriginTag::Venus:
      return "Venus";
    case OriginTag::Earth:
      return "Earth";
    case OriginTag::Moon:
      return "Moon";
    case OriginTag::MarsBarycenter:
      return "Mars Barycenter";
    case OriginTag::JupiterBarycenter:
      return "Jupiter Barycenter";
    case OriginTag::SaturnBarycenter:
      return "Saturn Barycenter";
    case OriginTag::UranusBarycenter:
      return "Uranus Barycenter";
    case OriginTag::NeptuneBarycenter:
      return "Neptune Barycenter";
    case OriginTag::PlutoBarycenter:
      return "Pluto Barycenter";
    case OriginTag::Asteroid: {
      // Stands when the table has no such number: asteroid 5 gives "Asteroid 5 (Unknown)", so the
      // number still identifies the body.
      std::string_view name = "Unknown";
      for (const auto& a : kPerturbingAsteroids) {
        if (a.number == origin.asteroid_number()) name = a.name;
      }
      return text::fill("Asteroid {} ({})", text::integer(origin.asteroid_number()), name);
    }
    case OriginTag::Observatory: {
      const std::string code = code_bytes(origin.observatory_code());
      return text::fill("Observatory({})", text::is_utf8(code) ? code : std::string("???"));
    }
  }
  // Reached only when the tag holds a value outside the cases above. The switch has no default
  // label, so a compiler's switch warning can still point out an enumerator without a case.
  return "Unknown";
}

std::optional<double> gm_of_origin(const kernels::GmTable& table, const Origin& origin) {
  const std::optional<std::int32_t> id = origin.try_naif_id();
  // An origin without an id ends here before the table is asked. The caller sees the same empty
  // result as for an id the table lacks, and must test the origin itself to tell the two apart.
  if (!id) return std::nullopt;
  return table.get(*id);
}

std::string TranslationError::to_string() const {
  // std::visit compiles only if the lambdas cover every alternative of kind and agree on one
  // return type, so a new alternative needs its own branch here.
  return std::visit(Overloaded{
                        [](const MissingSegment& e) {
                          return text::fill("SPK missing segment for target={}, center={}", text::integer(e.target),
                                            text::integer(e.center));
                        },
                        [](const SameOrigin& e) {
                          return "Origin and target are the same: " + fmt_perturber(e.origin);
                        },
                        [](const Spk& e) { return "SPK evaluation error: " + e.error.to_string(); },
                        [](const ObservatoryOrigin& e) {
                          return text::fill(
                              "origin is MPC observatory {}, which has no NAIF ID and no SPK chain — resolve "
                              "ground sites through Observer, not through the SPK chain",
                              text::quoted(code_bytes(e.origin.observatory_code())));
                        },
                    },
                    kind);
}

TransformError TransformError::element(std::size_t index, TransformError source) {
  // The source is held by pointer because a class cannot contain itself by value. Copies of the
  // resulting error share one source, which is const and so cannot change under any of them.
  return TransformError(Element{index, std::make_shared<const TransformError>(std::move(source))});
}

std::string TransformError::to_string() const {
  return std::visit(
      Overloaded{
          [](const Propagation& e) { return "Propagation error: " + kepler_text(e.error); },
          [](const Translation& e) { return "Translation error: " + e.error.to_string(); },
          [](const UnsupportedFrameRotation& e) {
            return text::fill("Unsupported frame rotation: {} → {}", fmt_frame_debug(e.from), fmt_frame_debug(e.to));
          },
          [](const MissingGravitationalParameter& e) {
            return "No gravitational parameter found for origin " + fmt_origin_debug(e.origin);
          },
          [](const MissingSPK& e) {
            return text::fill("Origin translation {} → {} requires SPK data but none was provided",
                               fmt_origin_debug(e.from), fmt_origin_debug(e.to));
          },
          [](const ExtendedCovarianceWithoutState&) {
            // The explicit std::string is required: the bare literal would make this lambda return
            // const char*, and std::visit rejects branches with differing return types.
            return std::string(
                "the coordinate carries an extended covariance (state↔parameter cross terms) but no 6×6 state "
                "covariance to anchor it to");
          },
          [](const Element& e) {
            // Recurses into the source, so nested batches read from the outside in: "batch element
            // 3 failed to transform: batch element 2 failed to transform: ...". The index is
            // written as stored. A default-constructed Element has a null source, and its text
            // then ends after the colon.
            return text::fill("batch element {} failed to transform: {}", text::integer(e.index),
                               e.source ? e.source->to_string() : std::string());
          },
          [](const InvalidState& e) { return e.message; },
      },
      kind);
}

std::string BodyStateError::to_string() const {
  return std::visit(
      Overloaded{
          [](const Spk& e) { return e.error.to_string(); },
          [](const UnsupportedFrameRotation& e) {
            const std::string from = fmt_frame_debug(e.from);
            // The source frame fills the first, third and fourth placeholders and the target frame
            // the second, so the argument order must change together with the wording.
            return text::fill(
                "Unsupported frame rotation: {} → {} — SPK states are {} and this path applies no Earth orientation "
                "model; request {} and rotate through the body-fixed transform instead",
                from, fmt_frame_debug(e.to), from, from);
          },
          [](const TargetObservatory& e) {
            // The code is already text in this error type, unlike the raw origin code in
            // TranslationError, so it needs no code_bytes.
            return text::fill(
                "target origin is MPC observatory {}, which has no NAIF ID — resolve ground sites through Observer, "
                "not through the SPK chain",
                text::quoted(e.code));
          },
          [](const CenterObservatory& e) {
            return text::fill(
                "center origin is MPC observatory {}, which has no NAIF ID — resolve ground sites through Observer, "
                "not through the SPK chain",
                text::quoted(e.code));
          },
      },
      kind);
}

}  // namespace korvanis::coords
