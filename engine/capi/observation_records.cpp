/*
 * Moves observations across the C boundary in three ways: host records into engine values with
 * their fields checked, engine values into arrays the library owns, and host arrays into deep
 * copies that are not checked. Tables of member pointers pair the optional texts and the optional
 * optical numbers with their engine members, and the conversion, copy and release loops share
 * them, so a new text row reaches all of these together. Outbound arrays start zeroed, which lets
 * one release routine free a record that was filled only in part. The first refusal or exception
 * ends the whole call, and no partial list is returned.
 */
#include "capi/observation_records.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string_view>

#include "capi/c_text.h"
#include "capi/counts.h"
#include "capi/error_state.h"
#include "text/format.h"
#include "text/utf8.h"
#include "time/epoch.h"

namespace korvanis::capi {

namespace {

using observations::OpticalObservation;
using observations::RadarKind;
using observations::RadarObservation;

// NaN marks an absent number in the C records. It compares unequal to itself, so it has to be
// found with std::isnan and not with ==.
constexpr double kAbsent = std::numeric_limits<double>::quiet_NaN();

// Ties a record's text pointer to its engine member and to the name used in refusals. one_optical,
// fill_optical, copy_optical_records and free_optical_records loop over these rows, so a text
// field left out of the table would be neither converted, copied nor released.
struct OpticalTextField {
  const char* COpticalObservation::*c;
  std::optional<std::string> OpticalObservation::*engine;
  const char* name;
};

// The optional texts in the order they are checked.
constexpr OpticalTextField kOpticalTexts[] = {
    {&COpticalObservation::perm_id, &OpticalObservation::perm_id, "perm_id"},
    {&COpticalObservation::prov_id, &OpticalObservation::prov_id, "prov_id"},
    {&COpticalObservation::trk_sub, &OpticalObservation::trk_sub, "trk_sub"},
    {&COpticalObservation::obs_id, &OpticalObservation::obs_id, "obs_id"},
    {&COpticalObservation::obs_sub_id, &OpticalObservation::obs_sub_id, "obs_sub_id"},
    {&COpticalObservation::trk_id, &OpticalObservation::trk_id, "trk_id"},
    {&COpticalObservation::mode, &OpticalObservation::mode, "mode"},
    {&COpticalObservation::prog, &OpticalObservation::prog, "prog"},
    {&COpticalObservation::sys, &OpticalObservation::sys, "sys"},
    {&COpticalObservation::ast_cat, &OpticalObservation::ast_cat, "ast_cat"},
    {&COpticalObservation::band, &OpticalObservation::band, "band"},
    {&COpticalObservation::phot_cat, &OpticalObservation::phot_cat, "phot_cat"},
    {&COpticalObservation::notes, &OpticalObservation::notes, "notes"},
    {&COpticalObservation::remarks, &OpticalObservation::remarks, "remarks"},
};

// The number counterpart of the text rows. Release has no use for it, as the numbers own no
// memory. The names also steer checks: one_optical compares them with rms_ra, rms_dec and
// rms_corr, so renaming one of those rows would switch its check off.
struct OpticalNumberField {
  double COpticalObservation::*c;
  std::optional<double> OpticalObservation::*engine;
  const char* name;
};

// NaN is absent; rms_ra, rms_dec and rms_corr are checked beyond that.
constexpr OpticalNumberField kOpticalNumbers[] = {
    {&COpticalObservation::ctr, &OpticalObservation::ctr, "ctr"},
    {&COpticalObservation::pos1, &OpticalObservation::pos1, "pos1"},
    {&COpticalObservation::pos2, &OpticalObservation::pos2, "pos2"},
    {&COpticalObservation::pos3, &OpticalObservation::pos3, "pos3"},
    {&COpticalObservation::rms_ra, &OpticalObservation::rms_ra, "rms_ra"},
    {&COpticalObservation::rms_dec, &OpticalObservation::rms_dec, "rms_dec"},
    {&COpticalObservation::rms_corr, &OpticalObservation::rms_corr, "rms_corr"},
    {&COpticalObservation::mag, &OpticalObservation::mag, "mag"},
    {&COpticalObservation::rms_mag, &OpticalObservation::rms_mag, "rms_mag"},
    {&COpticalObservation::phot_ap, &OpticalObservation::phot_ap, "phot_ap"},
    {&COpticalObservation::log_snr, &OpticalObservation::log_snr, "log_snr"},
    {&COpticalObservation::seeing, &OpticalObservation::seeing, "seeing"},
    {&COpticalObservation::exp, &OpticalObservation::exp, "exp"},
    {&COpticalObservation::rms_fit, &OpticalObservation::rms_fit, "rms_fit"},
};

struct RadarTextField {
  const char* CRadarObservation::*c;
  std::optional<std::string> RadarObservation::*engine;
  const char* name;
};

// Each name must keep its six-character prefix, the word `radar` and a blank: inbound refusals
// show it in full, while fill_radar cuts it off with substr(6), so that `radar perm_id` becomes
// `perm_id`.
constexpr RadarTextField kRadarTexts[] = {
    {&CRadarObservation::perm_id, &RadarObservation::perm_id, "radar perm_id"},
    {&CRadarObservation::prov_id, &RadarObservation::prov_id, "radar prov_id"},
    {&CRadarObservation::trk_sub, &RadarObservation::trk_sub, "radar trk_sub"},
    {&CRadarObservation::remarks, &RadarObservation::remarks, "radar remarks"},
};

std::string at(std::string_view family, std::size_t index, std::string_view what) {
  return text::fill("{} {}: {}", family, text::integer(index), what);
}

// An optional text: NULL or empty is absent.
std::expected<std::optional<std::string>, std::string> optional_text(const char* c, std::string_view name) {
  // The NULL test has to come first, since the second test reads the byte. Empty text and NULL
  // become the same absent value, so the difference between them is lost on the way in.
  if (c == nullptr || *c == '\0') return std::nullopt;
  const std::string_view bytes(c);
  if (auto valid = text::validate_utf8(bytes); !valid) {
    return std::unexpected(text::fill("invalid UTF-8 in {}: {}", name, valid.error().to_string()));
  }
  return std::string(bytes);
}

// A station code of up to three bytes: the bytes before the first NUL, trailing
// white space removed. A fourth byte that is not NUL is a longer code.
std::expected<std::string, std::string> code_from_c(const char (&field)[4], std::string_view name) {
  if (field[3] != '\0') {
    return std::unexpected(text::fill("{} is longer than 3 bytes (its fourth byte is not NUL)", name));
  }
  // The fourth byte is known to be NUL here, so three bytes are all there is to scan. `G9`
  // followed by a blank is trimmed to `G9` below; a leading blank stays and is refused later by
  // must_be_station.
  std::string_view code(field, ::strnlen(field, 3));
  if (!text::is_utf8(code)) return std::unexpected(text::fill("{} is not valid UTF-8", name));
  while (!code.empty() && (code.back() == ' ' || code.back() == '\t')) code.remove_suffix(1);
  return std::string(code);
}

// Returns the refusal text, or nullopt when the value is usable. The other must_be_ helpers share
// this convention, so `if (auto refused = ...)` enters its body on failure.
std::optional<std::string> must_be_finite(double value, std::string_view name) {
  if (std::isfinite(value)) return std::nullopt;
  return text::fill("{} must be finite, got {}", name, text::plain(value));
}

// `absent_note` tells the host how to leave an optional sigma out. A zero
// sigma would be an infinite weight, which every fit refuses.
std::optional<std::string> must_be_sigma(double value, std::string_view name, std::string_view absent_note = "") {
  if (std::isfinite(value) && value > 0.0) return std::nullopt;
  return text::fill("{} must be finite and > 0{}, got {}", name, absent_note, text::plain(value));
}

// A station code a fit can key a station by.
std::optional<std::string> must_be_station(std::string_view code, std::string_view name) {
  // The bounds leave 0x21 to 0x7e. A byte of 0x80 or above fails whether plain char is signed,
  // where it is negative, or unsigned, where it is too large. The length limit of 3 is not tested
  // here; code_from_c has already set it.
  const bool printable = std::all_of(code.begin(), code.end(), [](char c) { return c > 0x20 && c < 0x7f; });
  if (!code.empty() && printable) return std::nullopt;
  return text::fill("{} {} must be 1 to 3 printable ASCII characters", name, text::quoted(code));
}

// The UTC instant a fit reads the time as; the parser's own reason otherwise.
std::optional<std::string> must_be_instant(std::string_view time) {
  auto epoch = time::Epoch::from_iso_utc(time);
  if (epoch) return std::nullopt;
  return text::fill("obs_time {} is not a usable UTC instant: {}", text::quoted(time),
                    time::fmt_time_error(epoch.error()));
}

// The first failed check decides the message, in this order: time pointer and encoding, station
// bytes, instant, station characters, texts, angles, optional numbers. `o` is a local value, so a
// refusal midway leaves nothing behind. `i` is used for messages only.
std::expected<OpticalObservation, std::string> one_optical(const COpticalObservation& c, std::size_t i) {
  OpticalObservation o;
  if (c.obs_time == nullptr) return std::unexpected(std::string("null obs_time pointer in observation"));
  const std::string_view time(c.obs_time);
  if (auto valid = text::validate_utf8(time); !valid) {
    return std::unexpected("invalid UTF-8 in obs_time: " + valid.error().to_string());
  }
  o.obs_time = std::string(time);
  auto stn = code_from_c(c.stn, "stn");
  if (!stn) return std::unexpected(at("observation", i, stn.error()));
  if (auto refused = must_be_instant(time)) return std::unexpected(at("observation", i, *refused));
  if (auto refused = must_be_station(*stn, "stn")) return std::unexpected(at("observation", i, *refused));
  o.stn = std::move(*stn);
  for (const OpticalTextField& f : kOpticalTexts) {
    auto value = optional_text(c.*f.c, f.name);
    if (!value) return std::unexpected(value.error());
    o.*f.engine = std::move(*value);
  }
  if (auto refused = must_be_finite(c.ra, "ra")) return std::unexpected(at("observation", i, *refused));
  if (auto refused = must_be_finite(c.dec, "dec")) return std::unexpected(at("observation", i, *refused));
  // The ADES domains, which every fit holds a direction to.
  if (!(c.ra >= 0.0 && c.ra < 360.0)) {
    return std::unexpected(at("observation", i, text::fill("ra must lie in [0, 360) degrees, got {}", text::plain(c.ra))));
  }
  // The dec range is closed at both ends, so -90.0 and 90.0 are valid. The ra range above is
  // half-open: 0.0 passes and 360.0, the same direction again, does not.
  if (!(c.dec >= -90.0 && c.dec <= 90.0)) {
    return std::unexpected(at("observation", i, text::fill("dec must lie in [-90, 90] degrees, got {}", text::plain(c.dec))));
  }
  o.ra = c.ra;
  o.dec = c.dec;
  for (const OpticalNumberField& f : kOpticalNumbers) {
    const double value = c.*f.c;
    if (std::isnan(value)) continue;
    const std::string_view name(f.name);
    if (name == "rms_ra" || name == "rms_dec") {
      if (auto refused = must_be_sigma(value, name, " (NaN for none)")) return std::unexpected(at("observation", i, *refused));
    } else if (name == "rms_corr" && !(value >= -1.0 && value <= 1.0)) {
      // The closed range is enough while the correlation stands alone: 1.0 passes here and meets
      // the stricter test after the loop only if both sigmas are given. Infinity fails this
      // comparison as well.
      return std::unexpected(
          at("observation", i, text::fill("rms_corr must lie in [-1, 1] (NaN for none), got {}", text::plain(value))));
    }
    o.*f.engine = value;
  }
  // With both sigmas given a fit inverts the full covariance, singular at a
  // correlation of +-1.
  if (o.rms_ra && o.rms_dec && o.rms_corr && !(*o.rms_corr > -1.0 && *o.rms_corr < 1.0)) {
    // With sigmas s and t and correlation r the determinant is s*s*t*t*(1 - r*r). For 0.5, 0.5 and
    // r = 1 that is 0.0625 * 0 = 0, so there is no inverse. The test waits for the end of the loop
    // because all three members have to be read first.
    return std::unexpected(at("observation", i,
                              text::fill("rms_corr must lie in (-1, 1) when rms_ra and rms_dec are given, got {}",
                                         text::plain(*o.rms_corr))));
  }
  // A negative count leaves n_stars empty, so 0 stays a real count; fill_optical writes -1 for the
  // empty case.
  if (c.n_stars >= 0) o.n_stars = static_cast<std::uint32_t>(c.n_stars);
  return o;
}

// Follows one_optical, with two station codes and with the measured value and its sigma picked by
// kind. The sigma is required here, not optional, so NaN is refused.
std::expected<RadarObservation, std::string> one_radar(const CRadarObservation& c, std::size_t i) {
  RadarObservation r;
  if (c.obs_time == nullptr) return std::unexpected(std::string("null obs_time pointer in radar observation"));
  const std::string_view time(c.obs_time);
  if (auto valid = text::validate_utf8(time); !valid) {
    return std::unexpected("invalid UTF-8 in radar obs_time: " + valid.error().to_string());
  }
  r.obs_time = std::string(time);
  auto trx = code_from_c(c.trx, "trx");
  if (!trx) return std::unexpected(at("radar observation", i, trx.error()));
  auto rcv = code_from_c(c.rcv, "rcv");
  if (!rcv) return std::unexpected(at("radar observation", i, rcv.error()));
  if (auto refused = must_be_instant(time)) return std::unexpected(at("radar observation", i, *refused));
  if (auto refused = must_be_station(*trx, "trx")) return std::unexpected(at("radar observation", i, *refused));
  if (auto refused = must_be_station(*rcv, "rcv")) return std::unexpected(at("radar observation", i, *refused));
  r.trx = std::move(*trx);
  r.rcv = std::move(*rcv);
  // Tested before the kind is used, because the lines below read anything other than DELAY as
  // Doppler.
  if (c.kind > KORVANIS_RADAR_KIND_DOPPLER) {
    return std::unexpected(text::fill(
        "unsupported radar kind = {} (expected KORVANIS_RADAR_KIND_DELAY = {} or KORVANIS_RADAR_KIND_DOPPLER = {})",
        text::integer(c.kind), text::integer(KORVANIS_RADAR_KIND_DELAY),
        text::integer(KORVANIS_RADAR_KIND_DOPPLER)));
  }
  const bool delay = c.kind == KORVANIS_RADAR_KIND_DELAY;
  r.kind = delay ? RadarKind::Delay : RadarKind::Doppler;
  // Only the pair of the chosen kind is read. With DELAY the record's doppler and rms_doppler may
  // hold anything, NaN included, and cause no refusal.
  r.value = delay ? c.delay : c.doppler;
  r.rms = delay ? c.rms_delay : c.rms_doppler;
  if (auto refused = must_be_finite(r.value, delay ? "delay" : "doppler")) {
    return std::unexpected(at("radar observation", i, *refused));
  }
  if (auto refused = must_be_sigma(r.rms, delay ? "rms_delay" : "rms_doppler")) {
    return std::unexpected(at("radar observation", i, *refused));
  }
  // com has three states: 0 is false, 1 is true, and a value above 1 leaves r.com empty.
  // fill_radar writes the empty state as 255.
  if (c.com <= 1) r.com = c.com == 1;
  for (const RadarTextField& f : kRadarTexts) {
    auto value = optional_text(c.*f.c, f.name);
    if (!value) return std::unexpected(value.error());
    r.*f.engine = std::move(*value);
  }
  if (!(std::isfinite(c.frq) && c.frq > 0.0)) {
    return std::unexpected(at("radar observation", i, text::fill("frq must be finite and > 0, got {}", text::plain(c.frq))));
  }
  r.frq = c.frq;
  // NaN means no value here, so it must not be stored: a NaN inside the optional would count as
  // present.
  if (!std::isnan(c.log_snr)) r.log_snr = c.log_snr;
  return r;
}

// The code into its 4-byte field, NUL-padded; a longer code is refused.
std::optional<std::string> code_to_c(std::string_view code, char (&field)[4], std::string_view name) {
  // Three is the limit because the field's fourth byte has to stay NUL, as code_from_c demands on
  // the way back. `G96` fills bytes 0 to 2 and the memset supplies the last one.
  if (code.size() > 3) {
    return text::fill("{} \"{}\" is longer than 3 bytes", name, text::decode_lossy(code));
  }
  std::memset(field, 0, sizeof field);
  std::memcpy(field, code.data(), code.size());
  return std::nullopt;
}

// An optional engine text into a record field: absent or empty gives NULL.
std::optional<std::string> text_to_c(const std::optional<std::string>& value, const char*& field,
                                     std::string_view name) {
  field = nullptr;
  if (!value) return std::nullopt;
  auto copy = owned_text_or_null(name, *value);
  if (!copy) return copy.error();
  field = *copy;
  return std::nullopt;
}

// Each text is stored in the record as soon as it is made, not at the end. When a later field is
// refused, the release routine can then find the earlier texts through the record.
std::optional<std::string> fill_optical(const OpticalObservation& o, COpticalObservation& c) {
  auto time = owned_text("obs_time", o.obs_time);
  if (!time) return time.error();
  c.obs_time = *time;
  if (auto refused = code_to_c(o.stn, c.stn, "stn")) return refused;
  for (const OpticalTextField& f : kOpticalTexts) {
    if (auto refused = text_to_c(o.*f.engine, c.*f.c, f.name)) return refused;
  }
  c.ra = o.ra;
  c.dec = o.dec;
  for (const OpticalNumberField& f : kOpticalNumbers) c.*f.c = (o.*f.engine).value_or(kAbsent);
  // The count is unsigned in the engine and signed in the record: 2147483648 would come out
  // negative and read as absent.
  if (o.n_stars && *o.n_stars > static_cast<std::uint32_t>(INT32_MAX)) {
    return text::fill("n_stars {} does not fit the record's int32", text::integer(*o.n_stars));
  }
  c.n_stars = o.n_stars ? static_cast<std::int32_t>(*o.n_stars) : -1;
  return std::nullopt;
}

std::optional<std::string> fill_radar(const RadarObservation& r, CRadarObservation& c) {
  auto time = owned_text("obs_time", r.obs_time);
  if (!time) return time.error();
  c.obs_time = *time;
  if (auto refused = code_to_c(r.trx, c.trx, "trx")) return refused;
  if (auto refused = code_to_c(r.rcv, c.rcv, "rcv")) return refused;
  for (const RadarTextField& f : kRadarTexts) {
    if (auto refused = text_to_c(r.*f.engine, c.*f.c, std::string_view(f.name).substr(6))) return refused;
  }
  const bool delay = r.kind == RadarKind::Delay;
  c.kind = delay ? KORVANIS_RADAR_KIND_DELAY : KORVANIS_RADAR_KIND_DOPPLER;
  // Both value pairs are written, with NaN in the pair the kind does not use, so a host that reads
  // the wrong pair does not find the 0.0 of the zeroed array and take it for a measurement.
  c.delay = delay ? r.value : kAbsent;
  c.rms_delay = delay ? r.rms : kAbsent;
  c.doppler = delay ? kAbsent : r.value;
  c.rms_doppler = delay ? kAbsent : r.rms;
  c.frq = r.frq;
  c.com = r.com ? static_cast<std::uint8_t>(*r.com ? 1 : 0) : std::uint8_t{255};
  c.log_snr = r.log_snr.value_or(kAbsent);
  return std::nullopt;
}

template <class Record>
Record* allocate_zeroed(std::size_t count) {
  if (count == 0) return nullptr;
  if (!fits_in_memory(count, sizeof(Record))) throw std::bad_alloc();
  // calloc, not new[], because the arrays are released with std::free. Zeroed memory also gives
  // the text pointers a NULL start, which the release routines need when they meet a record not
  // yet filled.
  auto* records = static_cast<Record*>(std::calloc(count, sizeof(Record)));
  if (records == nullptr) throw std::bad_alloc();
  return records;
}

// Engine values into a fresh zeroed array; on any failure the array is released
// with `release`, which copes with records filled only in part.
template <class Record, class Value, class Fill, class Release>
std::expected<Record*, std::string> to_c_array(const std::vector<Value>& values, std::string_view family,
                                               Fill fill, Release release) {
  Record* records = allocate_zeroed<Record>(values.size());
  try {
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (auto refused = fill(values[i], records[i])) {
        release(records, values.size());
        return std::unexpected(at(family, i, *refused));
      }
    }
  } catch (...) {
    release(records, values.size());
    throw;
  }
  return records;
}

char* duplicate(const char* text) {
  return text == nullptr ? nullptr : c_string(text);
}

void free_text(const char* text) noexcept { std::free(const_cast<char*>(text)); }

}  // namespace

// Stops at the first refused record and returns its message; the values converted so far are
// dropped with `out`. There is no NULL test, so `records` must point at `count` records unless
// `count` is 0.
std::expected<std::vector<OpticalObservation>, std::string> optical_from_c(const COpticalObservation* records,
                                                                           std::size_t count) {
  std::vector<OpticalObservation> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto o = one_optical(records[i], i);
    if (!o) return std::unexpected(std::move(o.error()));
    out.push_back(std::move(*o));
  }
  return out;
}

std::expected<std::vector<RadarObservation>, std::string> radar_from_c(const CRadarObservation* records,
                                                                       std::size_t count) {
  std::vector<RadarObservation> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto r = one_radar(records[i], i);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

std::expected<COpticalObservation*, std::string> optical_to_c(const std::vector<OpticalObservation>& values) {
  return to_c_array<COpticalObservation>(values, "observation", fill_optical, free_optical_records);
}

std::expected<CRadarObservation*, std::string> radar_to_c(const std::vector<RadarObservation>& values) {
  return to_c_array<CRadarObservation>(values, "radar observation", fill_radar, free_radar_records);
}

COpticalObservation* copy_optical_records(const COpticalObservation* records, std::size_t count) {
  COpticalObservation* out = allocate_zeroed<COpticalObservation>(count);
  try {
    for (std::size_t i = 0; i < count; ++i) {
      const COpticalObservation& from = records[i];
      COpticalObservation& to = out[i];
      // The whole four-byte field is copied, with a non-NUL fourth byte kept, so optical_from_c
      // judges the copy's code just as it would the source's.
      std::memcpy(to.stn, from.stn, sizeof to.stn);
      to.obs_time = duplicate(from.obs_time);
      for (const OpticalTextField& f : kOpticalTexts) to.*f.c = duplicate(from.*f.c);
      to.ra = from.ra;
      to.dec = from.dec;
      for (const OpticalNumberField& f : kOpticalNumbers) to.*f.c = from.*f.c;
      to.n_stars = from.n_stars;
    }
  } catch (...) {
    // Records after the failing one are still zeroed, so freeing all `count` of them is right even
    // if the failure came in the first.
    free_optical_records(out, count);
    throw;
  }
  return out;
}

CRadarObservation* copy_radar_records(const CRadarObservation* records, std::size_t count) {
  CRadarObservation* out = allocate_zeroed<CRadarObservation>(count);
  try {
    for (std::size_t i = 0; i < count; ++i) {
      const CRadarObservation& from = records[i];
      CRadarObservation& to = out[i];
      std::memcpy(to.trx, from.trx, sizeof to.trx);
      std::memcpy(to.rcv, from.rcv, sizeof to.rcv);
      to.obs_time = duplicate(from.obs_time);
      for (const RadarTextField& f : kRadarTexts) to.*f.c = duplicate(from.*f.c);
      to.kind = from.kind;
      to.delay = from.delay;
      to.rms_delay = from.rms_delay;
      to.doppler = from.doppler;
      to.rms_doppler = from.rms_doppler;
      to.frq = from.frq;
      to.com = from.com;
      to.log_snr = from.log_snr;
    }
  } catch (...) {
    free_radar_records(out, count);
    throw;
  }
  return out;
}

void free_optical_records(COpticalObservation* records, std::size_t count) noexcept {
  // Without a count the texts could not be reached, so count 0 releases nothing, not even a
  // non-NULL array. allocate_zeroed does not make such a pair, since it returns NULL for 0.
  if (records == nullptr || count == 0) return;
  for (std::size_t i = 0; i < count; ++i) {
    free_text(records[i].obs_time);
    for (const OpticalTextField& f : kOpticalTexts) free_text(records[i].*f.c);
  }
  std::free(records);
}

// Frees obs_time and the texts of kRadarTexts, so a text field added to the radar record needs a
// row there to be released.
void free_radar_records(CRadarObservation* records, std::size_t count) noexcept {
  if (records == nullptr || count == 0) return;
  for (std::size_t i = 0; i < count; ++i) {
    free_text(records[i].obs_time);
    for (const RadarTextField& f : kRadarTexts) free_text(records[i].*f.c);
  }
  std::free(records);
}

}  // namespace korvanis::capi
