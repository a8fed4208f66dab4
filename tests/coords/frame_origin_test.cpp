/*
 * Checks that reference frames and state origins keep their identity through integer codes, NAIF
 * ids and debug text. Expected values sit in small tables whose row position is itself part of the
 * expectation, being the frame's code or the origin's tag, so reordering a table breaks the tests.
 * Lookups from an integer report an unknown value as an empty result, while a request that a value
 * cannot meet ends in an InternalFault.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <string>

#include "coords/frame.h"
#include "coords/origin.h"
#include "text/fault.h"
#include "text/format.h"

namespace korvanis::coords {
namespace {

TEST(Frame, CodesAndDebugTexts) {
  const std::pair<Frame, std::string> frames[] = {
      {Frame::ICRF, "ICRF"}, {Frame::EclipticJ2000, "EclipticJ2000"}, {Frame::ITRF93, "ITRF93"}, {Frame::Galactic, "Galactic"}};
  for (std::size_t code = 0; code < std::size(frames); ++code) {
    const auto& [frame, name] = frames[code];
    EXPECT_EQ(frame_code(frame), code);
    EXPECT_EQ(frame_from_code(static_cast<std::int64_t>(code)), frame);
    EXPECT_EQ(fmt_frame_debug(frame), name);
    EXPECT_EQ(text::Record("S").field("frame", frame).str(), "S { frame: " + name + " }");
  }
  // The range check has to see the full 64-bit value: cut down to one byte, 256 would become 0 and
  // pass for ICRF.
  for (std::int64_t bad : {-1, 4, 255, 256}) EXPECT_FALSE(frame_from_code(bad)) << bad;
  EXPECT_THROW(fmt_frame_debug(static_cast<Frame>(9)), InternalFault);
}

TEST(Frame, ObliquityConstantsAreTheStoredLiterals) {
  EXPECT_EQ(kCosObliquity, 0.9174820620691818);
  EXPECT_EQ(kSinObliquity, 0.39777715593191365);
  // Both describe 84381.448" to the last digits; the sine is the stored one, not the recomputed one.
  const double eps = 84381.448 / 3600.0 * (std::numbers::pi / 180.0);
  EXPECT_EQ(kCosObliquity, std::cos(eps));
  // Neighbouring doubles near 0.398 lie about 5.6e-17 apart, so this bound lets the stored sine
  // differ from the computed one by a single step, while the cosine above must match bit for bit.
  EXPECT_NEAR(kSinObliquity, std::sin(eps), 1e-16);
  EXPECT_NEAR(kCosObliquity * kCosObliquity + kSinObliquity * kSinObliquity, 1.0, 2e-16);
}

struct NaifCase {
  Origin origin;
  std::int32_t naif;
  std::string debug;
};

const NaifCase kNamed[] = {
    {Origin::SolarSystemBarycenter, 0, "SolarSystemBarycenter"},
    {Origin::Sun, 10, "Sun"},
    {Origin::Mercury, 199, "Mercury"},
    {Origin::Venus, 299, "Venus"},
    {Origin::Earth, 399, "Earth"},
    {Origin::Moon, 301, "Moon"},
    {Origin::MarsBarycenter, 4, "MarsBarycenter"},
    {Origin::JupiterBarycenter, 5, "JupiterBarycenter"},
    {Origin::SaturnBarycenter, 6, "SaturnBarycenter"},
    {Origin::UranusBarycenter, 7, "UranusBarycenter"},
    {Origin::NeptuneBarycenter, 8, "NeptuneBarycenter"},
    {Origin::PlutoBarycenter, 9, "PlutoBarycenter"},
    {Origin::asteroid(1), 2000001, "Asteroid(1)"},
    {Origin::asteroid(433), 2000433, "Asteroid(433)"},
    {Origin::asteroid(999999), 2999999, "Asteroid(999999)"},
};

TEST(Origin, NaifIdsTagsAndDebugTextsRoundTrip) {
  for (std::size_t i = 0; i < std::size(kNamed); ++i) {
    const NaifCase& c = kNamed[i];
    // The twelve named bodies have tags 0 to 11 in table order. The asteroid rows at indexes 12 to
    // 14 share tag 12, hence the cap.
    EXPECT_EQ(static_cast<std::size_t>(c.origin.tag()), std::min<std::size_t>(i, 12)) << c.debug;
    EXPECT_EQ(c.origin.naif_id(), c.naif) << c.debug;
    EXPECT_EQ(c.origin.try_naif_id(), c.naif) << c.debug;
    EXPECT_EQ(origin_from_naif(c.naif), c.origin) << c.debug;
    EXPECT_EQ(fmt_origin_debug(c.origin), c.debug);
  }
  for (std::uint32_t n = 1; n <= 999999; n += 997) {
    EXPECT_EQ(origin_from_naif(Origin::asteroid(n).naif_id()), Origin::asteroid(n)) << n;
  }
}

TEST(Origin, UnknownNaifIds) {
  // 2000000 and 3000000 lie just outside the accepted asteroid ids, 2000001 to 2999999.
  for (std::int32_t id : {1, 2, 3, 11, 399999, 499, 599, 2000000, 3000000, -1, -82, INT32_MIN, INT32_MAX}) {
    EXPECT_EQ(origin_from_naif(id), std::nullopt) << id;
  }
  // Number 0 still converts to an id, but the lookup above refuses that id, so it does not
  // round-trip. In the next case the sum 4002000000 passes the signed 32-bit limit and reads as
  // -292967296.
  EXPECT_EQ(Origin::asteroid(0).naif_id(), 2000000);
  // 32-bit arithmetic, as on the wire.
  EXPECT_EQ(Origin::asteroid(4000000000u).naif_id(), static_cast<std::int32_t>(4002000000u));
}

TEST(Origin, Observatory) {
  const Origin mauna = Origin::observatory("F51");
  EXPECT_EQ(mauna.tag(), OriginTag::Observatory);
  EXPECT_EQ(mauna, Origin::observatory(Origin::Code{70, 53, 49}));
  EXPECT_NE(mauna, Origin::observatory("703"));
  EXPECT_EQ(fmt_origin_debug(mauna), "Observatory([70, 53, 49])");
  EXPECT_EQ(fmt_origin_debug(Origin::observatory("703")), "Observatory([55, 48, 51])");
  EXPECT_EQ(mauna.try_naif_id(), std::nullopt);

  // Turns a thrown fault into its text, so a call that wrongly succeeds shows up as "no fault" in
  // the comparison.
  auto fault_text = [](const Origin& o) -> std::string {
    try {
      (void)o.naif_id();
    } catch (const InternalFault& f) {
      return f.what();
    }
    return "no fault";
  };
  EXPECT_EQ(fault_text(mauna), "Observatory F51 does not have a NAIF ID");
  // One byte that is not valid UTF-8 hides the whole code, including the readable '0' and '3'.
  EXPECT_EQ(fault_text(Origin::observatory(Origin::Code{0xFF, '0', '3'})), "Observatory ??? does not have a NAIF ID");
}

TEST(Origin, PrettyDebugTexts) {
  EXPECT_EQ(fmt_origin_debug(Origin::Sun, true), "Sun");
  EXPECT_EQ(fmt_origin_debug(Origin::asteroid(433), true), "Asteroid(\n    433,\n)");
  // Each nesting level goes on its own lines with four more spaces and a trailing comma, while an
  // origin without a payload, such as Sun, stays a single word.
  EXPECT_EQ(fmt_origin_debug(Origin::observatory("703"), true),
            "Observatory(\n    [\n        55,\n        48,\n        51,\n    ],\n)");
  EXPECT_EQ(text::Record("S").field("origin", Origin::asteroid(7)).str(), "S { origin: Asteroid(7) }");
}

}  // namespace
}  // namespace korvanis::coords
