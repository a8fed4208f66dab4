// The errors of coordinate transforms and origin shifts, and the body names and
// GMs of origins that their texts and element conversions need.
#pragma once

#include "text/special_members.h"
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "coords/frame.h"
#include "coords/origin.h"
#include "kernels/gm_table.h"
#include "kernels/spk.h"
#include "math/kepler.h"

namespace korvanis::coords {

// Body name of an origin: "Sun", "Mars Barycenter", "Asteroid 4 (Vesta)",
// "Observatory(703)".
std::string fmt_perturber(const Origin& origin);

// GM (AU^3/day^2) of an origin from the table, or none when the table lacks
// its NAIF id; an observatory has none.
std::optional<double> gm_of_origin(const kernels::GmTable& table, const Origin& origin);

struct TranslationError {
  struct MissingSegment {
    std::int32_t target = 0;
    std::int32_t center = 0;
  };
  struct SameOrigin {
    Origin origin;
  };
  struct Spk {
    kernels::SpkError error;
  };
  // An observatory has no NAIF id and so no chain to the barycentre; following
  // the Earth's instead would silently drop the site offset.
  struct ObservatoryOrigin {
    Origin origin;
  };
  std::variant<MissingSegment, SameOrigin, Spk, ObservatoryOrigin> kind;

  std::string to_string() const;
};

class TransformError {
 public:
  struct Propagation {
    math::KeplerError error;
  };
  struct Translation {
    TranslationError error;
  };
  struct UnsupportedFrameRotation {
    Frame from;
    Frame to;
  };
  struct MissingGravitationalParameter {
    Origin origin;
  };
  struct MissingSPK {
    Origin from;
    Origin to;
  };
  struct ExtendedCovarianceWithoutState {};
  // The failure of one element of a batch; owns its source.
  struct Element {
    std::size_t index = 0;
    std::shared_ptr<const TransformError> source;
  };
  // A state with a non-finite number or an element outside its set's domain,
  // or one without elements of the target set (element_domain.h); the text
  // names the element.
  struct InvalidState {
    std::string message;
  };
  using Kind = std::variant<Propagation, Translation, UnsupportedFrameRotation, MissingGravitationalParameter,
                            MissingSPK, ExtendedCovarianceWithoutState, Element, InvalidState>;

  TransformError(Kind kind) : kind(std::move(kind)) {}  // NOLINT: errors convert from their variants
  static TransformError element(std::size_t index, TransformError source);

  Kind kind;

  KORVANIS_OUT_OF_LINE_SPECIAL_MEMBERS(TransformError);

  std::string to_string() const;
};

struct BodyStateError {
  struct Spk {
    kernels::SpkError error;
  };
  struct UnsupportedFrameRotation {
    Frame from;
    Frame to;
  };
  // The observatory code as text (invalid UTF-8 shown as U+FFFD); the display
  // writes it quoted.
  struct TargetObservatory {
    std::string code;
  };
  struct CenterObservatory {
    std::string code;
  };
  std::variant<Spk, UnsupportedFrameRotation, TargetObservatory, CenterObservatory> kind;

  std::string to_string() const;
};

// Display of a `BodyStateError`.
inline std::string fmt_naif_origin_error(const BodyStateError& e) { return e.to_string(); }

}  // namespace korvanis::coords
