/*
 * Maps origins to NAIF ids and back, and renders them as debug text. The twelve origins without a
 * payload share one constant table, indexed by tag on the way to an id and searched by id on the
 * way back. Asteroid ids are computed from the number instead. An observatory has no id, so asking
 * for one ends in an empty result or a fault, depending on the entry point.
 */
#include "coords/origin.h"

#include <array>
#include <string_view>

#include "text/fault.h"
#include "text/format.h"
#include "text/utf8.h"

namespace korvanis::coords {

namespace {

struct Fixed {
  Origin origin;
  const char* name;
  std::int32_t naif_id;
};

// Tags 0 to 11, in tag order.
constexpr std::array<Fixed, 12> kFixed{{
    {Origin::SolarSystemBarycenter, "SolarSystemBarycenter", 0},
    {Origin::Sun, "Sun", 10},
    {Origin::Mercury, "Mercury", 199},
    {Origin::Venus, "Venus", 299},
    {Origin::Earth, "Earth", 399},
    {Origin::Moon, "Moon", 301},
    {Origin::MarsBarycenter, "MarsBarycenter", 4},
    {Origin::JupiterBarycenter, "JupiterBarycenter", 5},
    {Origin::SaturnBarycenter, "SaturnBarycenter", 6},
    {Origin::UranusBarycenter, "UranusBarycenter", 7},
    {Origin::NeptuneBarycenter, "NeptuneBarycenter", 8},
    {Origin::PlutoBarycenter, "PlutoBarycenter", 9},
}};

// Asteroid number n has the id 2000000 + n, so 433 becomes 2000433.
constexpr std::int32_t kAsteroidBase = 2000000;

std::string code_text(const Origin::Code& code) {
  const std::string_view bytes(reinterpret_cast<const char*>(code.data()), code.size());
  return text::is_utf8(bytes) ? std::string(bytes) : std::string("???");
}

}  // namespace

std::optional<std::int32_t> Origin::try_naif_id() const {
  const auto tag = static_cast<std::size_t>(tag_);
  // The tag serves as the index, so a row out of tag order would hand out another body's id: Earth
  // has tag 4, and row 4 holds 399.
  if (tag < kFixed.size()) return kFixed[tag].naif_id;
  if (tag_ == OriginTag::Asteroid) {
    // 32-bit wrap-around, as the id field is 32 bits wide.
    return static_cast<std::int32_t>(number_ + static_cast<std::uint32_t>(kAsteroidBase));
  }
  return std::nullopt;
}

std::int32_t Origin::naif_id() const {
  if (const auto id = try_naif_id()) return *id;
  if (tag_ == OriginTag::Observatory) fault("Observatory " + code_text(code_) + " does not have a NAIF ID");
  fault("origin tag " + text::integer(static_cast<int>(tag_)) + " out of range");
}

std::optional<Origin> origin_from_naif(std::int32_t naif_id) {
  // Both ends are excluded. Asteroid numbers 0 and 1000000 give the ids 2000000 and 3000000 in
  // try_naif_id, yet neither id maps back to an asteroid.
  if (naif_id > kAsteroidBase && naif_id < kAsteroidBase + 1000000) {
    return Origin::asteroid(static_cast<std::uint32_t>(naif_id - kAsteroidBase));
  }
  for (const Fixed& fixed : kFixed)
    if (fixed.naif_id == naif_id) return fixed.origin;
  return std::nullopt;
}

std::string fmt_origin_debug(const Origin& origin, bool pretty) {
  const auto tag = static_cast<std::size_t>(origin.tag());
  if (tag < kFixed.size()) return kFixed[tag].name;
  if (origin.tag() == OriginTag::Asteroid) {
    const std::string n = text::integer(origin.asteroid_number());
    return pretty ? "Asteroid(\n    " + n + ",\n)" : text::tuple("Asteroid", n);
  }
  if (origin.tag() == OriginTag::Observatory) {
    const Origin::Code& code = origin.observatory_code();
    // The unary plus widens the byte to int, so text::integer receives an int rather than a
    // character type.
    if (!pretty) return text::tuple("Observatory", text::list(code, [](std::uint8_t b) { return text::integer(+b); }));
    std::string out = "Observatory(\n    [\n";
    for (std::uint8_t b : code) out += "        " + text::integer(+b) + ",\n";
    return out + "    ],\n)";
  }
  fault("origin tag " + text::integer(static_cast<int>(origin.tag())) + " out of range");
}

}  // namespace korvanis::coords
