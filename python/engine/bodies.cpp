/*
 * Translates between NAIF ids, body names and the Body value, using one table for the fixed bodies
 * and plain arithmetic for numbered asteroids. A row's index doubles as its Kind code: lookups
 * cast the index to a Kind, and the accessors index the table with it. Name parsing trims white
 * space, lowers ASCII letters and tries the asteroid prefix before the table. Frame and
 * representation codes are range-checked before the cast to their enums.
 */
#include "bodies.h"

#include <array>
#include <charconv>

namespace korvanis {
namespace {

// A lowered display text is accepted by parse_body_name ("Mars Barycenter" gives "mars
// barycenter"); a debug text may not be ("marsbarycenter" matches nothing).
struct Row {
  const char* debug;
  const char* display;
  int32_t naif;
  const char* base;  // lowered name; "<base> barycenter"/"<base>_barycenter" are accepted where `bary`
  bool bary;
};

// Rows must stay in the order of Body::Kind, since the index is cast to a Kind and back. Asteroid
// has no row, so it must not be used as an index here.
constexpr std::array<Row, 12> kRows = {{
    {"SolarSystemBarycenter", "SSB", 0, "ssb", false},
    {"Sun", "Sun", 10, "sun", false},
    {"Mercury", "Mercury", 199, "mercury", false},
    {"Venus", "Venus", 299, "venus", false},
    {"Earth", "Earth", 399, "earth", false},
    {"Moon", "Moon", 301, "moon", false},
    {"MarsBarycenter", "Mars Barycenter", 4, "mars", true},
    {"JupiterBarycenter", "Jupiter Barycenter", 5, "jupiter", true},
    {"SaturnBarycenter", "Saturn Barycenter", 6, "saturn", true},
    {"UranusBarycenter", "Uranus Barycenter", 7, "uranus", true},
    {"NeptuneBarycenter", "Neptune Barycenter", 8, "neptune", true},
    {"PlutoBarycenter", "Pluto Barycenter", 9, "pluto", true},
}};

// Length of the Unicode White_Space character at the front of s (UTF-8), or 0.
std::size_t space_at_front(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  auto starts = [&](std::string_view p) { return s.starts_with(p); };
  if (starts("\xC2\x85") || starts("\xC2\xA0")) return 2;
  if (starts("\xE1\x9A\x80") || starts("\xE2\x80\xA8") || starts("\xE2\x80\xA9") || starts("\xE2\x80\xAF") ||
      starts("\xE2\x81\x9F") || starts("\xE3\x80\x80"))
    return 3;
  if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8A)
    return 3;  // U+2000 to U+200A
  return 0;
}

std::size_t space_at_back(std::string_view s) {
  // Tries the last one, two and three bytes and accepts a suffix only when a single space
  // character fills it: for "x y" the suffix " y" reports 1, not 2, so the inner space stays.
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    const std::size_t len = space_at_front(s.substr(s.size() - n));
    if (len == n) return n;
  }
  return 0;
}

}  // namespace

std::optional<Body> Body::from_naif_id(int32_t id) {
  for (std::size_t i = 0; i < kRows.size(); ++i)
    if (kRows[i].naif == id) return Body{static_cast<Kind>(i), 0};
  // Asteroid 1 is 2000001 and asteroid 999999 is 2999999; 2000000 itself is refused because
  // numbers start at 1.
  if (id >= 2000001 && id <= 2000000 + kMaxAsteroid) return Body{Asteroid, id - 2000000};
  return std::nullopt;
}

int32_t Body::naif_id() const { return kind == Asteroid ? 2000000 + number : kRows[kind].naif; }

std::string Body::display_name() const {
  return kind == Asteroid ? "asteroid_" + std::to_string(number) : kRows[kind].display;
}

std::string Body::debug() const {
  return kind == Asteroid ? "Asteroid(" + std::to_string(number) + ")" : kRows[kind].debug;
}

Result<Body> parse_body_name(std::string_view name) {
  std::string_view t = name;
  while (std::size_t n = space_at_front(t)) t.remove_prefix(n);
  while (std::size_t n = space_at_back(t)) t.remove_suffix(n);
  // The accepted names are ASCII and no non-ASCII character lowers to an ASCII
  // letter of them (the Kelvin sign gives 'k', which none contains), so lowering
  // ASCII alone decides every match exactly as the full mapping would.
  std::string lowered(t);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const std::string shown(name);
  constexpr std::string_view kPrefix = "asteroid_";
  // Once the prefix matches, the result is decided here: a bad number is an error and never falls
  // through to the table.
  if (std::string_view(lowered).starts_with(kPrefix)) {
    std::string_view rest = std::string_view(lowered).substr(kPrefix.size());
    std::string_view digits = rest;
    if (digits.starts_with('+')) digits.remove_prefix(1);  // from_chars takes '-' itself, not '+'
    int32_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The number must fill the rest of the name, so "asteroid_12x", a bare prefix and a value
    // beyond int32_t all fail. The last test refuses "+-5", which would otherwise reach from_chars
    // as "-5".
    const bool whole = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size() &&
                       !(rest.starts_with('+') && digits.starts_with('-'));
    if (!whole) return std::unexpected(Error::own("asteroid number must be a positive integer: " + shown));
    // "asteroid_0" and "asteroid_-5" parse as integers and are refused here, with a different
    // message.
    if (n <= 0) return std::unexpected(Error::own("asteroid number must be positive: " + shown));
    if (n > Body::kMaxAsteroid)
      return std::unexpected(Error::own("asteroid number must be at most 999999: " + shown));
    return Body{Body::Asteroid, n};
  }
  for (std::size_t i = 0; i < kRows.size(); ++i) {
    const std::string base = kRows[i].base;
    if (lowered == base) return Body{static_cast<Body::Kind>(i), 0};
    // "mars", "mars barycenter" and "mars_barycenter" give the same Body, while "earth barycenter"
    // matches nothing because that row's flag is false.
    if (kRows[i].bary && (lowered == base + " barycenter" || lowered == base + "_barycenter"))
      return Body{static_cast<Body::Kind>(i), 0};
  }
  if (lowered == "solar system barycenter" || lowered == "solar_system_barycenter")
    return Body{Body::SolarSystemBarycenter, 0};
  return std::unexpected(Error::own("unknown origin: " + shown));
}

Error unrecognized_body_error(std::string_view name, Error) {
  return Error::own("C ABI returned unrecognized body name: " + std::string(name));
}

Result<Frame> frame_from_code(int32_t code) {
  // The bound is the last enumerator, ITRF93; a new frame must raise it too.
  if (code >= 0 && code <= 2) return static_cast<Frame>(code);
  return std::unexpected(Error::own("unknown frame code: " + std::to_string(code)));
}

Result<Representation> representation_from_code(int32_t code) {
  if (code >= 0 && code <= 3) return static_cast<Representation>(code);
  return std::unexpected(Error::own("unknown representation code: " + std::to_string(code)));
}

}  // namespace korvanis
