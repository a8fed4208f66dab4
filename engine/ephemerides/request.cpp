/*
 * Refuses unusable input before any ephemeris work starts and wraps each refusal in the error type
 * the caller expects. The configuration checks return ObservableError, while the request factory
 * returns plain text naming what was wrong. ObserverRequest::try_new is the gate for observer
 * states, and code that later reads a request's code as text relies on its UTF-8 check.
 */
#include "ephemerides/request.h"

#include <string_view>

#include "propagation/guards.h"
#include "text/format.h"
#include "text/utf8.h"

namespace korvanis::ephemerides {

// The cap itself is allowed: 1000 iterations pass and 1001 are refused. Zero passes too, as it
// selects the one-step solution.
std::expected<void, ObservableError> check_light_time_iterations(std::uint64_t max_iterations) {
  if (max_iterations > kMaxLightTimeIterations) {
    return std::unexpected(ObservableError::Propagation{propagation::PropagationError::NotImplemented{text::fill(
        "max_light_time_iterations = {} is more than the {} light-time iterations a request may take; a light "
        "time still moving after that many is replaced by its linearised solution, so ask for at most {}",
        text::integer(max_iterations), text::integer(kMaxLightTimeIterations),
        text::integer(kMaxLightTimeIterations))}});
  }
  return {};
}

std::expected<void, ObservableError> check_ephemeris_config(const EphemerisConfig& config) {
  return check_light_time_iterations(config.max_light_time_iterations);
}

std::expected<void, ObservableError> check_built_system(const forces::BuiltSystemCore& built,
                                                        const EphemerisConfig& config) {
  const propagation::PropagationConfig& p = config.propagation;
  // The propagation layer does the comparison; only its error is rewrapped here, so its own detail
  // reaches the caller intact.
  auto ok = propagation::check_built_system(built, p.frame, p.force_model, p.encounter_timescale_divisor);
  if (!ok) return std::unexpected(ObservableError::Propagation{std::move(ok.error())});
  return {};
}

// Works byte by byte and emits only printable ASCII, so a code that failed UTF-8 validation can
// still be quoted in a message. A tab (0x09) becomes \x09: the high four bits pick the first digit
// and the low four the second.
std::string escaped_code(const coords::ObsCode& code) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::uint8_t b : code) {
    if (b == '"' || b == '\\') {
      out += '\\';
      out += static_cast<char>(b);
    } else if (b >= 0x20 && b < 0x7f) {
      out += static_cast<char>(b);
    } else {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    }
  }
  return out + "\"";
}

// Tests run in the order frame, origin, UTF-8, NUL, and the first failure decides the message. The
// state is never converted here: a caller holding another frame or origin must transform it first.
std::expected<ObserverRequest, std::string> ObserverRequest::try_new(std::optional<std::int32_t> tag, time::Epoch epoch,
                                                                     const coords::Origin& origin,
                                                                     const coords::Vector3& position,
                                                                     const coords::Vector3& velocity,
                                                                     coords::Frame frame, const coords::ObsCode& code) {
  if (frame != coords::Frame::ICRF) {
    return std::unexpected(
        text::fill("Observer::position requires ICRF state (got {}); call .transform(Frame::ICRF, "
                   "Origin::SolarSystemBarycenter, &spk) first",
                   coords::fmt_frame_debug(frame)));
  }
  if (origin != coords::Origin::SolarSystemBarycenter) {
    return std::unexpected(
        text::fill("Observer::position requires SSB-relative state (got {}); call "
                   ".transform(Frame::ICRF, Origin::SolarSystemBarycenter, &spk) first",
                   coords::fmt_origin_debug(origin)));
  }
  // The code array has no terminator, so the view takes its length from the array.
  const std::string_view bytes(reinterpret_cast<const char*>(code.data()), code.size());
  if (auto valid = text::validate_utf8(bytes); !valid) {
    return std::unexpected(
        text::fill("observatory code {} is not valid UTF-8 ({}); a code is three characters, "
                   "space-padded",
                   escaped_code(code), valid.error().to_string()));
  }
  // NUL is a valid one-byte UTF-8 character, so the validation above lets it through and it needs
  // its own test.
  if (bytes.find('\0') != std::string_view::npos) {
    return std::unexpected(
        text::fill("observatory code {} holds a NUL byte; a code is three characters, "
                   "space-padded",
                   escaped_code(code)));
  }
  // The default constructor is private, so outside code cannot make an unchecked request; the
  // fields are filled only once all four tests have passed.
  ObserverRequest r;
  r.tag_ = tag;
  r.state_ = coords::ObserverState{std::nullopt, epoch, frame, position, velocity, origin, code};
  return r;
}

// Copies all the code's bytes, so padding spaces stay in the text.
std::string ObserverRequest::code_text() const {
  return std::string(reinterpret_cast<const char*>(state_.code.data()), state_.code.size());
}

}  // namespace korvanis::ephemerides
