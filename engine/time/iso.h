// ISO-8601 timestamps (a strict RFC 3339 subset in UTC) and the Gregorian calendar.
//
// Accepted: optional surrounding white space around YYYY-MM-DDThh:mm:ss[.frac]
// followed by 'Z', 'z' or "+00:00". Parsing is `Epoch::from_iso_utc` (epoch.h).
// Produced: YYYY-MM-DDThh:mm:ss[.fraction]Z with at most nine fraction digits.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "time/epoch.h"

namespace korvanis::time {

// True when a positive leap second ends the UTC day starting at this MJD.
bool is_leap_second_day(std::int64_t day_mjd);

// MJD at 0h of a proleptic Gregorian date.
std::int64_t day_number(std::int64_t year, std::int64_t month, std::int64_t day);

// The proleptic Gregorian date of an MJD day number (the inverse of
// `day_number`). |d| must stay below about 2^60 so that 4·d does not overflow.
struct CivilDate {
  std::int64_t year, month, day;
};
CivilDate civil_from_day(std::int64_t d);

// The UTC text of an instant given as MJD in either scale. Instants after
// 9999-12-31T23:59:59.999999999Z are refused: the parser reads four-digit years.
std::expected<std::string, TimeError> format_iso_utc(double mjd, TimeScale scale);

}  // namespace korvanis::time
