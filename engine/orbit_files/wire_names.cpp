/*
 * Translates between the texts of orbit files and the engine's values, in both directions. Readers
 * return nullopt for an unknown text, and the *_field variants and epoch_from_wire wrap that into
 * an OrbitIoError carrying the text. Origins and frames use one table each for reading and
 * writing, which keeps the two directions in step. The functions share no mutable state and can be
 * called in any order.
 */
#include "orbit_files/wire_names.h"

#include "text/parse.h"

namespace korvanis::orbit_files {

namespace {

using coords::Frame;
using coords::Origin;

struct NamedOrigin {
  std::string_view name;
  Origin origin;
};

// Used for reading and writing. "Sun" is answered before the table is searched when reading, but
// its entry is still needed for writing.
constexpr NamedOrigin kOriginNames[] = {
    {"SolarSystemBarycenter", Origin::SolarSystemBarycenter},
    {"Sun", Origin::Sun},
    {"Mercury", Origin::Mercury},
    {"Venus", Origin::Venus},
    {"Earth", Origin::Earth},
    {"Moon", Origin::Moon},
    {"MarsBarycenter", Origin::MarsBarycenter},
    {"JupiterBarycenter", Origin::JupiterBarycenter},
    {"SaturnBarycenter", Origin::SaturnBarycenter},
    {"UranusBarycenter", Origin::UranusBarycenter},
    {"NeptuneBarycenter", Origin::NeptuneBarycenter},
    {"PlutoBarycenter", Origin::PlutoBarycenter},
};

// The order is part of the contract: parse_frame_name casts the position to Frame and
// frame_wire_name indexes by the frame's code, so a reordered entry would swap frames silently.
constexpr std::string_view kFrameNames[] = {"ICRF", "EclipticJ2000", "ITRF93", "Galactic"};

bool ascii(std::string_view s) {
  for (char c : s) {
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there and would
    // pass the comparison.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::optional<Origin> parse_asteroid(std::string_view text) {
  constexpr std::string_view open = "Asteroid(";
  // "Asteroid(" has 9 characters, so at least 11 are required: the opening, one character inside
  // and the closing bracket. This makes inner non-empty, and reading inner[0] below valid.
  if (text.size() <= open.size() + 1 || !text.starts_with(open) || !text.ends_with(')')) return std::nullopt;
  const auto inner = text.substr(open.size(), text.size() - open.size() - 1);
  // An optional sign, then decimal digits only: no spaces, no empty number.
  std::size_t digits = inner[0] == '+' || inner[0] == '-' ? 1 : 0;
  // A sign with nothing after it is no number.
  if (digits == inner.size()) return std::nullopt;
  for (std::size_t i = digits; i < inner.size(); ++i) {
    if (inner[i] < '0' || inner[i] > '9') return std::nullopt;
  }
  const auto n = text::parse_i32(inner);
  // The test for *n < 1 comes before the cast, since a negative number would otherwise wrap to a
  // large unsigned one.
  if (!n || *n < 1 || static_cast<std::uint32_t>(*n) > kMaxAsteroidNumber) return std::nullopt;
  return Origin::asteroid(static_cast<std::uint32_t>(*n));
}

}  // namespace

std::optional<Origin> parse_origin_name(std::string_view text) {
  // A three-byte text is either "Sun" or an observatory code and never reaches the table. The code
  // is not looked up in any list, so every other three-byte ASCII text is accepted.
  if (text.size() == 3) {
    if (text == "Sun") return Origin::Sun;
    if (!ascii(text)) return std::nullopt;
    return Origin::observatory(text);
  }
  for (const auto& named : kOriginNames) {
    if (named.name == text) return named.origin;
  }
  return parse_asteroid(text);
}

std::optional<std::string> origin_wire_name(const Origin& origin) {
  switch (origin.tag()) {
    case coords::OriginTag::Asteroid: {
      const std::uint32_t n = origin.asteroid_number();
      if (n < 1 || n > kMaxAsteroidNumber) return std::nullopt;
      return "Asteroid(" + std::to_string(n) + ")";
    }
    case coords::OriginTag::Observatory: {
      const auto& code = origin.observatory_code();
      // Built with an explicit length, so the code needs no terminating null.
      const std::string text(reinterpret_cast<const char*>(code.data()), code.size());
      // An observatory coded "Sun" would read back as the Sun itself, because parse_origin_name
      // tests that name first.
      if (!ascii(text) || text == "Sun") return std::nullopt;
      return text;
    }
    default: break;
  }
  for (const auto& named : kOriginNames) {
    if (named.origin == origin) return std::string(named.name);
  }
  return std::nullopt;
}

// Gives out-of-range asteroid numbers the usual form, such as "Asteroid(1000000)", so a message
// shows the refused number. It is for messages only, as parse_origin_name may not accept the
// result.
std::string unwritable_origin_text(const Origin& origin) {
  if (origin.tag() == coords::OriginTag::Asteroid) return "Asteroid(" + std::to_string(origin.asteroid_number()) + ")";
  return coords::fmt_origin_debug(origin);
}

std::expected<Origin, OrbitIoError> parse_origin_field(std::string_view text) {
  if (auto origin = parse_origin_name(text)) return *origin;
  return std::unexpected(OrbitIoError::UnsupportedObserverFrame{{}, std::string(text)});
}

std::optional<Frame> parse_frame_name(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kFrameNames); ++i) {
    if (kFrameNames[i] == text) return static_cast<Frame>(i);
  }
  return std::nullopt;
}

// The mask keeps the index within the four names; adding a fifth frame means changing it too, as
// code 4 would wrap to "ICRF".
std::string_view frame_wire_name(Frame frame) { return kFrameNames[coords::frame_code(frame) & 3]; }

std::expected<Frame, OrbitIoError> parse_frame_field(std::string_view text) {
  if (auto frame = parse_frame_name(text)) return *frame;
  return std::unexpected(unsupported(std::string(text)));
}

// Every scale other than TDB is written as "UTC", so a new scale would need its own case here.
std::string_view time_scale_wire_name(time::TimeScale scale) {
  return scale == time::TimeScale::TDB ? "TDB" : "UTC";
}

std::optional<time::TimeScale> parse_time_scale_name(std::string_view text) {
  if (text == "TDB") return time::TimeScale::TDB;
  if (text == "UTC") return time::TimeScale::UTC;
  return std::nullopt;
}

std::expected<time::Epoch, OrbitIoError> epoch_from_wire(std::string_view time_scale, double t) {
  if (auto scale = parse_time_scale_name(time_scale)) return time::Epoch{t, *scale};
  return std::unexpected(unsupported("time_scale=" + std::string(time_scale)));
}

std::string_view representation_wire_name(coords::Representation representation) {
  switch (representation) {
    case coords::Representation::Keplerian: return "keplerian";
    case coords::Representation::Cometary: return "cometary";
    case coords::Representation::Spherical: return "spherical";
    case coords::Representation::Cartesian: break;
  }
  return "cartesian";
}

// Splits the code into a block dimension and a carrier flag: 16 becomes dimension 6 with the flag,
// 19 dimension 9 with it. An absent code is a success with no dimension, distinct from an unknown
// code such as 7, which is an error.
std::expected<CovDim, OrbitIoError> parse_cov_dim(std::string_view orbit_id, std::optional<std::uint8_t> cov_dim) {
  if (!cov_dim) return CovDim{};
  switch (*cov_dim) {
    case 6: return CovDim{6, false};
    case 9: return CovDim{9, false};
    case 16: return CovDim{6, true};
    case 19: return CovDim{9, true};
    default: return std::unexpected(OrbitIoError::UnknownCovDim{std::string(orbit_id), *cov_dim});
  }
}

std::optional<coords::StateCovariance> covariance_from_lower_triangle(
    const std::array<std::optional<double>, 21>& cells) {
  coords::StateCovariance p{};
  std::size_t k = 0;
  for (std::size_t i = 0; i < 6; ++i) {
    // k runs on through the packed cells while i and j restart, so it must advance with every j.
    // Cell 4 is reached at (2, 1) and fills p[13] and its mirror p[8]; on the diagonal both writes
    // hit the same entry.
    for (std::size_t j = 0; j <= i; ++j, ++k) {
      if (!cells[k]) return std::nullopt;
      p[6 * i + j] = *cells[k];
      p[6 * j + i] = *cells[k];
    }
  }
  return p;
}

}  // namespace korvanis::orbit_files
