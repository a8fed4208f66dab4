// Instants and the two time scales of the engine.
//
// Everything inside the engine runs on MJD TDB; UTC appears only at the edges
// (timestamps, observation times, calendar dates). A UTC epoch is valid from
// MJD 36934 (1960-01-01, where UTC begins) on; a TDB epoch may hold any MJD.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace korvanis::time {

// One byte; the same codes cross the C interface.
enum class TimeScale : std::uint8_t { UTC = 0, TDB = 1 };

// The scale of a wire code, or none for an unknown code.
std::optional<TimeScale> time_scale_from_code(std::int64_t code);

// "UTC" or "TDB".
std::string fmt_time_scale(TimeScale scale);
inline std::string debug(TimeScale scale) { return fmt_time_scale(scale); }

enum class TimeErrorKind : std::uint8_t {
  Parse = 0,                       // "cannot parse time: {}"
  BeforeUtcDefined = 1,            // "date {} is before 1960-01-01, where UTC is undefined"
  InvalidCalendarField = 2,        // "invalid calendar field: {}"
  LeapSecondNotRepresentable = 3,  // "leap second not representable: {}"
  NonFinite = 4,                   // "non-finite time value: {}"
  LeapTableExpired = 5,            // "leap-second table expired: {}"
};

struct TimeError {
  TimeErrorKind kind;
  std::string text;  // the detail placed into the display text

  bool operator==(const TimeError&) const = default;
};

std::string fmt_time_error(const TimeError& error);
inline std::string to_string(const TimeError& error) { return fmt_time_error(error); }

// UTC MJD at which UTC begins (1960-01-01T00:00:00).
inline constexpr double kFirstUtcMjd = 36934.0;

struct Epoch {
  double mjd = 0.0;  // Modified Julian Date in the epoch's own scale
  TimeScale scale = TimeScale::TDB;

  // A TDB epoch holds any MJD.
  static constexpr Epoch tdb(double mjd) { return Epoch{mjd, TimeScale::TDB}; }

  // Checked constructors for values from outside: an invalid UTC epoch is refused
  // here, so that `mjd_tdb` never meets one.
  static std::expected<Epoch, TimeError> try_from_mjd_utc(double mjd);
  // UTC is checked as by `try_from_mjd_utc`; TDB is taken as it is.
  static std::expected<Epoch, TimeError> try_new(double mjd, TimeScale scale);
  // The RFC 3339 UTC subset; always a valid UTC epoch (see iso.h).
  static std::expected<Epoch, TimeError> from_iso_utc(std::string_view text);

  // The epoch as MJD TDB. Cheap on repeated UTC values (per-thread memo), so it
  // may run inside sort comparators. An invalid UTC epoch is an internal fault.
  double mjd_tdb() const;

  // As `mjd_tdb`, but an invalid UTC epoch is reported instead of faulting.
  std::expected<Epoch, TimeError> to_tdb() const;

  bool operator==(const Epoch&) const = default;
};

// Epoch { mjd: 60000.5, scale: TDB }
std::string debug(const Epoch& epoch);

// "MJD 60000.5 (UTC)": the shortest digits that read back exactly, without an
// exponent below 1e16 in magnitude and with one from there on ("MJD -1e300
// (UTC)"), so that no text spells out hundreds of digits.
std::string fmt_mjd(double mjd, TimeScale scale);

// TAI - UTC in seconds at a UTC MJD (day fraction included); none when the MJD
// is not finite or lies before 1960.
std::optional<double> tai_minus_utc_seconds(double mjd_utc);

namespace detail {
// TDB - UTC in days, NaN where `tdb_minus_utc_days` is none. A plain double comes
// back in a register; the optional's flag byte costs a store-forwarding stall.
double tdb_minus_utc_days_or_nan(double mjd_utc);
[[noreturn]] void invalid_utc_epoch_fault(double mjd);
}  // namespace detail

// TDB - UTC in days at a UTC MJD; none when the MJD is not finite or before 1960.
inline std::optional<double> tdb_minus_utc_days(double mjd_utc) {
  const double d = detail::tdb_minus_utc_days_or_nan(mjd_utc);
  if (d != d) return std::nullopt;
  return d;
}

// The UTC MJD of a TDB MJD (inverse of the forward conversion).
std::expected<double, TimeError> mjd_utc_from_tdb(double mjd_tdb);

inline double Epoch::mjd_tdb() const {
  if (scale == TimeScale::TDB) return mjd;
  const double d = detail::tdb_minus_utc_days_or_nan(mjd);
  if (d != d) [[unlikely]] detail::invalid_utc_epoch_fault(mjd);
  return mjd + d;
}

}  // namespace korvanis::time
