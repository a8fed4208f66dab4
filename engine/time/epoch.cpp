#include "time/epoch.h"

#include <erfa.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>

#include "text/fault.h"
#include "text/format.h"

namespace korvanis::time {

namespace {

constexpr double kTtMinusTaiSeconds = 32.184;
constexpr double kSecondsPerDay = 86400.0;
constexpr double kJ2000Mjd = 51544.5;
constexpr double kJ2000Jd = 2451545.0;

// Before 1972 UTC drifted against TAI: TAI-UTC = offset + (MJD - reference) * rate.
struct DriftRow {
  double from_mjd;
  double offset_s;
  double reference_mjd;
  double rate_s_per_day;
};

constexpr std::array<DriftRow, 14> kDriftRows{{
    {36934, 1.417818, 37300, 0.001296},
    {37300, 1.422818, 37300, 0.001296},
    {37512, 1.372818, 37300, 0.001296},
    {37665, 1.845858, 37665, 0.0011232},
    {38334, 1.945858, 37665, 0.0011232},
    {38395, 3.24013, 38761, 0.001296},
    {38486, 3.34013, 38761, 0.001296},
    {38639, 3.44013, 38761, 0.001296},
    {38761, 3.54013, 38761, 0.001296},
    {38820, 3.64013, 38761, 0.001296},
    {38942, 3.74013, 38761, 0.001296},
    {39004, 3.84013, 38761, 0.001296},
    {39126, 4.31317, 39126, 0.002592},
    {39887, 4.21317, 39126, 0.002592},
}};

// From 1972 on, whole-second steps; the last value holds for every later date.
struct StepRow {
  double from_mjd;
  double tai_minus_utc_s;
};

constexpr std::array<StepRow, 28> kStepRows{{
    {41317, 10}, {41499, 11}, {41683, 12}, {42048, 13}, {42413, 14}, {42778, 15},
    {43144, 16}, {43509, 17}, {43874, 18}, {44239, 19}, {44786, 20}, {45151, 21},
    {45516, 22}, {46247, 23}, {47161, 24}, {47892, 25}, {48257, 26}, {48804, 27},
    {49169, 28}, {49534, 29}, {50083, 30}, {50630, 31}, {51179, 32}, {53736, 33},
    {54832, 34}, {56109, 35}, {57204, 36}, {57754, 37},
}};

bool utc_defined(double mjd) { return std::isfinite(mjd) && mjd >= kFirstUtcMjd; }

// Requires a defined UTC MJD.
double tai_minus_utc_unchecked(double mjd) {
  if (mjd >= kStepRows.front().from_mjd) {
    std::size_t i = kStepRows.size() - 1;
    while (kStepRows[i].from_mjd > mjd) --i;
    return kStepRows[i].tai_minus_utc_s;
  }
  std::size_t i = kDriftRows.size() - 1;
  while (kDriftRows[i].from_mjd > mjd) --i;
  const DriftRow& row = kDriftRows[i];
  return row.offset_s + (mjd - row.reference_mjd) * row.rate_s_per_day;
}

double compute_tdb_minus_utc_days(double mjd) {
  const double tt_minus_utc = tai_minus_utc_unchecked(mjd) + kTtMinusTaiSeconds;
  // Days of TT since J2000.0 (TT stands in for TDB in the series argument);
  // eraDtdb turns (date1 - J2000 JD) + date2 into Julian millennia itself.
  const double days = tt_minus_utc / kSecondsPerDay + mjd - kJ2000Mjd;
  // Geocentric: the topocentric terms vanish with u = v = 0.
  const double tdb_minus_tt = eraDtdb(kJ2000Jd, days, 0.0, 0.0, 0.0, 0.0);
  return (tt_minus_utc + tdb_minus_tt) / kSecondsPerDay;
}

// Direct-mapped memo of TDB-UTC, one per thread. Sorts and per-step set-up ask
// for the same few UTC MJDs over and over; a hit is one load and compare.
struct MemoSlot {
  std::uint64_t key;
  double value;
};

constexpr std::size_t kMemoBits = 12;
constexpr std::size_t kMemoSlots = std::size_t{1} << kMemoBits;
// A NaN pattern: never the key of a stored (valid) MJD.
constexpr std::uint64_t kEmptyKey = 0xFFFFFFFFFFFFFFFFull;

std::size_t memo_slot(std::uint64_t key) {
  return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - kMemoBits));
}

// The fast path reads a plain pointer (trivially constructed, so no guard on
// access); the owner is touched only when the table is allocated, which
// registers its release at thread exit.
thread_local MemoSlot* t_memo = nullptr;
thread_local bool t_memo_released = false;

struct MemoOwner {
  std::unique_ptr<MemoSlot[]> slots;
  ~MemoOwner() {
    t_memo = nullptr;
    t_memo_released = true;
  }
};
thread_local MemoOwner t_memo_owner;

// Null once the thread's memo has been released (a conversion run by another
// thread-exit destructor then computes without storing).
MemoSlot* allocate_memo() {
  if (t_memo_released) return nullptr;
  auto slots = std::make_unique<MemoSlot[]>(kMemoSlots);
  for (std::size_t i = 0; i < kMemoSlots; ++i) slots[i] = MemoSlot{kEmptyKey, 0.0};
  t_memo = slots.get();
  t_memo_owner.slots = std::move(slots);
  return t_memo;
}

[[gnu::noinline]] double tdb_minus_utc_miss(double mjd, std::uint64_t key) {
  const double value = compute_tdb_minus_utc_days(mjd);
  MemoSlot* memo = t_memo != nullptr ? t_memo : allocate_memo();
  if (memo != nullptr) memo[memo_slot(key)] = MemoSlot{key, value};
  return value;
}

// The error a UTC MJD is refused with, when it is.
std::optional<TimeError> utc_mjd_error(double mjd) {
  if (!std::isfinite(mjd)) return TimeError{TimeErrorKind::NonFinite, fmt_mjd(mjd, TimeScale::UTC)};
  if (mjd < kFirstUtcMjd) return TimeError{TimeErrorKind::BeforeUtcDefined, fmt_mjd(mjd, TimeScale::UTC)};
  return std::nullopt;
}

}  // namespace

std::optional<TimeScale> time_scale_from_code(std::int64_t code) {
  switch (code) {
    case 0: return TimeScale::UTC;
    case 1: return TimeScale::TDB;
    default: return std::nullopt;
  }
}

std::string fmt_time_scale(TimeScale scale) {
  switch (scale) {
    case TimeScale::UTC: return "UTC";
    case TimeScale::TDB: return "TDB";
  }
  fault("time scale code " + text::integer(static_cast<int>(scale)) + " out of range");
}

std::string fmt_time_error(const TimeError& error) {
  const std::string& t = error.text;
  switch (error.kind) {
    case TimeErrorKind::Parse: return "cannot parse time: " + t;
    case TimeErrorKind::BeforeUtcDefined: return "date " + t + " is before 1960-01-01, where UTC is undefined";
    case TimeErrorKind::InvalidCalendarField: return "invalid calendar field: " + t;
    case TimeErrorKind::LeapSecondNotRepresentable: return "leap second not representable: " + t;
    case TimeErrorKind::NonFinite: return "non-finite time value: " + t;
    case TimeErrorKind::LeapTableExpired: return "leap-second table expired: " + t;
  }
  fault("time error kind " + text::integer(static_cast<int>(error.kind)) + " out of range");
}

std::string fmt_mjd(double mjd, TimeScale scale) {
  const std::string number = std::isfinite(mjd) && std::fabs(mjd) >= 1e16 ? text::sci(mjd) : text::plain(mjd);
  return "MJD " + number + " (" + fmt_time_scale(scale) + ")";
}

std::string debug(const Epoch& epoch) {
  return text::Record("Epoch").raw("mjd", text::debug(epoch.mjd)).raw("scale", fmt_time_scale(epoch.scale));
}

std::optional<double> tai_minus_utc_seconds(double mjd_utc) {
  if (!utc_defined(mjd_utc)) return std::nullopt;
  return tai_minus_utc_unchecked(mjd_utc);
}

namespace detail {

double tdb_minus_utc_days_or_nan(double mjd_utc) {
  if (!utc_defined(mjd_utc)) return std::numeric_limits<double>::quiet_NaN();
  const auto key = std::bit_cast<std::uint64_t>(mjd_utc);
  if (const MemoSlot* memo = t_memo) {
    const MemoSlot& slot = memo[memo_slot(key)];
    if (slot.key == key) return slot.value;
  }
  return tdb_minus_utc_miss(mjd_utc, key);
}

}  // namespace detail

std::expected<double, TimeError> mjd_utc_from_tdb(double mjd_tdb) {
  const double t = mjd_tdb;
  if (!std::isfinite(t)) return std::unexpected(TimeError{TimeErrorKind::NonFinite, fmt_mjd(t, TimeScale::TDB)});
  auto before = [](double u) { return std::unexpected(TimeError{TimeErrorKind::BeforeUtcDefined, fmt_mjd(u, TimeScale::UTC)}); };
  double u = t;
  for (int k = 0; k < 4; ++k) {
    const std::optional<double> d = tdb_minus_utc_days(u);
    if (!d) return before(u);
    const double next = t - *d;
    if (next == u) break;
    u = next;
  }
  const std::optional<double> d = tdb_minus_utc_days(u);
  if (!d) return before(u);
  // Inside a positive leap second no UTC MJD maps onto T: the iteration settles
  // on an MJD that lands a whole second away.
  if (std::fabs(*d + u - t) > std::fabs(t) * 2.220446049250313e-16) {
    return std::unexpected(TimeError{
        TimeErrorKind::LeapSecondNotRepresentable,
        fmt_mjd(t, TimeScale::TDB) + " falls within a positive leap second; no f64 MJD (UTC) representation exists"});
  }
  return u;
}

std::expected<Epoch, TimeError> Epoch::try_from_mjd_utc(double mjd) {
  if (auto error = utc_mjd_error(mjd)) return std::unexpected(std::move(*error));
  return Epoch{mjd, TimeScale::UTC};
}

std::expected<Epoch, TimeError> Epoch::try_new(double mjd, TimeScale scale) {
  if (scale == TimeScale::TDB) return tdb(mjd);
  return try_from_mjd_utc(mjd);
}

std::expected<Epoch, TimeError> Epoch::to_tdb() const {
  if (scale == TimeScale::TDB) return *this;
  if (auto error = utc_mjd_error(mjd)) return std::unexpected(std::move(*error));
  return tdb(mjd + *tdb_minus_utc_days(mjd));
}

namespace detail {

void invalid_utc_epoch_fault(double mjd) {
  const std::optional<TimeError> error = utc_mjd_error(mjd);
  fault("mjd_tdb() on an invalid UTC epoch (" + (error ? fmt_time_error(*error) : fmt_mjd(mjd, TimeScale::UTC)) +
        "); construct UTC epochs with try_from_mjd_utc()/from_iso_utc(), or use to_tdb()");
}

}  // namespace detail

}  // namespace korvanis::time
