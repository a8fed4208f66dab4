// ISO-8601 timestamps to MJD and back for hosts without leap-second arithmetic.
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "capi/error_state.h"
#include "capi/guard.h"
#include "korvanis.h"
#include "text/format.h"
#include "text/utf8.h"
#include "time/epoch.h"
#include "time/iso.h"

namespace korvanis::capi {

namespace {

// Turns a scale code into the engine's enum and stores the message for an unknown one itself. An
// empty result therefore means the error is already set, and the callers only return their status.
std::optional<time::TimeScale> scale_or_report(int32_t code) {
  const std::optional<time::TimeScale> scale = time::time_scale_from_code(code);
  if (!scale) {
    set_last_error(text::fill("unknown time scale: {} (expected 0=UTC, 1=TDB)", text::integer(code)));
  }
  return scale;
}

// The text is parsed as UTC whatever the code says; the code only picks the scale of the returned
// MJD. `*out` is written on the two success paths alone, so a failing call leaves the caller's
// value as it was.
int32_t iso_to_mjd(const char* iso, int32_t code, double* out) {
  if (iso == nullptr || out == nullptr) {
    set_last_error("null pointer argument");
    return KORVANIS_INVALID_ARGUMENT;
  }
  const std::string_view bytes(iso);
  // Checked ahead of the parser, so malformed bytes count as an invalid argument, while valid text
  // that is no timestamp is a failed operation.
  if (const auto valid = text::validate_utf8(bytes); !valid) {
    set_last_error("invalid UTF-8 in iso: " + valid.error().to_string());
    return KORVANIS_INVALID_ARGUMENT;
  }
  const std::optional<time::TimeScale> scale = scale_or_report(code);
  if (!scale) return KORVANIS_INVALID_ARGUMENT;
  const auto epoch = time::Epoch::from_iso_utc(bytes);
  if (!epoch) {
    set_last_error("ISO parse failed: " + time::fmt_time_error(epoch.error()));
    return KORVANIS_OPERATION_FAILED;
  }
  // The parsed epoch is already in UTC, so this case skips the conversion and the failure it can
  // report.
  if (*scale == time::TimeScale::UTC) {
    *out = epoch->mjd;
    return KORVANIS_OK;
  }
  const auto tdb = epoch->to_tdb();
  if (!tdb) {
    set_last_error("UTC→TDB conversion failed: " + time::fmt_time_error(tdb.error()));
    return KORVANIS_COMPUTATION_FAILED;
  }
  *out = tdb->mjd;
  return KORVANIS_OK;
}

// Here the code names the scale in which `mjd` is given; the text that comes out is UTC. The
// buffer is written only after the complete text is known to fit, so no failure leaves a truncated
// string in it.
int32_t mjd_to_iso(double mjd, int32_t code, char* out, std::size_t out_len) {
  if (out == nullptr || out_len == 0) {
    set_last_error("null or zero-length output buffer");
    return KORVANIS_INVALID_ARGUMENT;
  }
  const std::optional<time::TimeScale> scale = scale_or_report(code);
  if (!scale) return KORVANIS_INVALID_ARGUMENT;
  // What can fail here depends on the caller's number and scale, hence the invalid-argument
  // status.
  const auto iso = time::format_iso_utc(mjd, *scale);
  if (!iso) {
    set_last_error(time::fmt_time_error(iso.error()));
    return KORVANIS_INVALID_ARGUMENT;
  }
  // The extra byte is the terminator: a 24-character text needs 25 bytes, so an `out_len` of 24 is
  // refused and 25 is enough.
  const std::size_t needed = iso->size() + 1;
  if (out_len < needed) {
    set_last_error(text::fill("buffer too small: need {} bytes (incl. NUL), got {}", text::integer(needed),
                              text::integer(out_len)));
    return KORVANIS_OPERATION_FAILED;
  }
  // `needed` counts the terminator, so this one copy also ends the string.
  std::memcpy(out, iso->c_str(), needed);
  return KORVANIS_OK;
}

}  // namespace

}  // namespace korvanis::capi

extern "C" int32_t korvanis_iso_to_mjd(const char* iso, int32_t scale, double* out) {
  return korvanis::capi::guard("korvanis_iso_to_mjd", int32_t{KORVANIS_PANIC},
                               [&] { return korvanis::capi::iso_to_mjd(iso, scale, out); });
}

extern "C" int32_t korvanis_mjd_to_iso(double mjd, int32_t scale, char* out, size_t out_len) {
  return korvanis::capi::guard("korvanis_mjd_to_iso", int32_t{KORVANIS_PANIC},
                               [&] { return korvanis::capi::mjd_to_iso(mjd, scale, out, out_len); });
}
