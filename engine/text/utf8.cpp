#include "text/utf8.h"

namespace korvanis::text {
namespace {

constexpr bool continuation(unsigned char b) { return (b & 0xc0) == 0x80; }

// Length of the sequence a lead byte announces; 0 for a byte that cannot lead.
constexpr int sequence_width(unsigned char b) {
  if (b < 0x80) return 1;
  if (b >= 0xc2 && b <= 0xdf) return 2;
  if (b >= 0xe0 && b <= 0xef) return 3;
  if (b >= 0xf0 && b <= 0xf4) return 4;
  return 0;
}

// Allowed range of the second byte, which rules out overlong forms, surrogates
// and code points beyond U+10FFFF.
constexpr bool second_ok(unsigned char lead, unsigned char b) {
  switch (lead) {
    case 0xe0: return b >= 0xa0 && b <= 0xbf;
    case 0xed: return b >= 0x80 && b <= 0x9f;
    case 0xf0: return b >= 0x90 && b <= 0xbf;
    case 0xf4: return b >= 0x80 && b <= 0x8f;
    default: return continuation(b);
  }
}

// Checks the sequence at s[i]: its length when valid, else the error at i.
std::expected<std::size_t, Utf8Error> check_at(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char lead = byte(0);
  int width = sequence_width(lead);
  if (width == 1) return 1;
  if (width == 0) return std::unexpected(Utf8Error{i, 1});
  for (int k = 1; k < width; ++k) {
    if (i + k >= s.size()) return std::unexpected(Utf8Error{i, std::nullopt});
    bool ok = k == 1 ? second_ok(lead, byte(k)) : continuation(byte(k));
    if (!ok) return std::unexpected(Utf8Error{i, static_cast<std::uint8_t>(k)});
  }
  return static_cast<std::size_t>(width);
}

}  // namespace

std::string Utf8Error::to_string() const {
  if (error_len) {
    return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
           std::to_string(valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

std::expected<std::string_view, Utf8Error> validate_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto step = check_at(bytes, i);
    if (!step) return std::unexpected(step.error());
    i += *step;
  }
  return bytes;
}

std::string decode_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xef\xbf\xbd";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto step = check_at(bytes, i);
    if (step) {
      out.append(bytes, i, *step);
      i += *step;
    } else {
      out += kReplacement;
      i = step.error().error_len ? i + *step.error().error_len : bytes.size();
    }
  }
  return out;
}

}  // namespace korvanis::text
