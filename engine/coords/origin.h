// Origins of states and their NAIF ids, the form in which origins cross the C
// and Python interfaces and are looked up in SPK kernels.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvanis::coords {

enum class OriginTag : std::uint8_t {
  SolarSystemBarycenter = 0,
  Sun = 1,
  Mercury = 2,
  Venus = 3,
  Earth = 4,
  Moon = 5,
  MarsBarycenter = 6,
  JupiterBarycenter = 7,
  SaturnBarycenter = 8,
  UranusBarycenter = 9,
  NeptuneBarycenter = 10,
  PlutoBarycenter = 11,
  Asteroid = 12,     // payload: the asteroid number
  Observatory = 13,  // payload: the three bytes of an MPC observatory code
};

// The tag byte that stands for "no origin" where a record needs an optional one.
inline constexpr std::uint8_t kNoOriginTag = 255;

// A tagged value: the tag, plus the payload of `Asteroid` or `Observatory`
// (unused payload fields are zero, so equality compares whole values).
class Origin {
 public:
  using Code = std::array<std::uint8_t, 3>;

  static const Origin SolarSystemBarycenter, Sun, Mercury, Venus, Earth, Moon, MarsBarycenter,
      JupiterBarycenter, SaturnBarycenter, UranusBarycenter, NeptuneBarycenter, PlutoBarycenter;

  static constexpr Origin asteroid(std::uint32_t number) { return Origin(OriginTag::Asteroid, number, {}); }
  static constexpr Origin observatory(Code code) { return Origin(OriginTag::Observatory, 0, code); }
  // The first three bytes of `code` (zero-filled when shorter).
  static constexpr Origin observatory(std::string_view code) {
    Code bytes{};
    for (std::size_t i = 0; i < bytes.size() && i < code.size(); ++i) bytes[i] = static_cast<std::uint8_t>(code[i]);
    return observatory(bytes);
  }

  constexpr OriginTag tag() const { return tag_; }
  constexpr std::uint32_t asteroid_number() const { return number_; }  // 0 unless Asteroid
  constexpr const Code& observatory_code() const { return code_; }     // zeros unless Observatory
  constexpr bool is_observatory() const { return tag_ == OriginTag::Observatory; }

  // The NAIF id. An observatory has none: asking is an internal fault, so callers
  // refuse observatory origins first (or use `try_naif_id`).
  std::int32_t naif_id() const;
  // The NAIF id, or none for an observatory.
  std::optional<std::int32_t> try_naif_id() const;

  // Every field, the code byte by byte (the per-step look-ups by body compare
  // origins often; a library call for three bytes would cost more than all).
  constexpr bool operator==(const Origin& o) const {
    return tag_ == o.tag_ && number_ == o.number_ && code_[0] == o.code_[0] && code_[1] == o.code_[1] &&
           code_[2] == o.code_[2];
  }

 private:
  constexpr Origin(OriginTag tag, std::uint32_t number, Code code) : tag_(tag), number_(number), code_(code) {}

  OriginTag tag_;
  std::uint32_t number_;
  Code code_;
};

inline constexpr Origin Origin::SolarSystemBarycenter{OriginTag::SolarSystemBarycenter, 0, {}};
inline constexpr Origin Origin::Sun{OriginTag::Sun, 0, {}};
inline constexpr Origin Origin::Mercury{OriginTag::Mercury, 0, {}};
inline constexpr Origin Origin::Venus{OriginTag::Venus, 0, {}};
inline constexpr Origin Origin::Earth{OriginTag::Earth, 0, {}};
inline constexpr Origin Origin::Moon{OriginTag::Moon, 0, {}};
inline constexpr Origin Origin::MarsBarycenter{OriginTag::MarsBarycenter, 0, {}};
inline constexpr Origin Origin::JupiterBarycenter{OriginTag::JupiterBarycenter, 0, {}};
inline constexpr Origin Origin::SaturnBarycenter{OriginTag::SaturnBarycenter, 0, {}};
inline constexpr Origin Origin::UranusBarycenter{OriginTag::UranusBarycenter, 0, {}};
inline constexpr Origin Origin::NeptuneBarycenter{OriginTag::NeptuneBarycenter, 0, {}};
inline constexpr Origin Origin::PlutoBarycenter{OriginTag::PlutoBarycenter, 0, {}};

// The origin of a NAIF id, or none: only the ids above map (2000001 to 2999999
// are asteroids); 1-3, 2000000, planet-centre ids such as 499 and negative ids do not.
std::optional<Origin> origin_from_naif(std::int32_t naif_id);

// Debug text: the variant name, Asteroid(n), or Observatory([55, 48, 51]) for "703".
// The pretty form puts the payload on its own indented lines.
std::string fmt_origin_debug(const Origin& origin, bool pretty = false);
inline std::string debug(const Origin& origin) { return fmt_origin_debug(origin); }

}  // namespace korvanis::coords
