// Timestamp text from outside: the parser must refuse or yield a valid UTC epoch
// whose formatted text reads back to the same instant; the formatter must take
// any double in either scale without faulting.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "time/epoch.h"
#include "time/iso.h"

using korvanis::time::Epoch;
using korvanis::time::TimeScale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (const auto epoch = Epoch::from_iso_utc(input)) {
    if (epoch->scale != TimeScale::UTC || !(epoch->mjd >= korvanis::time::kFirstUtcMjd)) std::abort();
    (void)epoch->mjd_tdb();
    const auto text = korvanis::time::format_iso_utc(epoch->mjd, TimeScale::UTC);
    if (!text) std::abort();
    const auto again = Epoch::from_iso_utc(*text);
    if (!again || std::fabs(again->mjd - epoch->mjd) > 1e-6 / 86400.0) std::abort();
  }
  if (size >= sizeof(double)) {
    double mjd;
    std::memcpy(&mjd, data, sizeof mjd);
    (void)korvanis::time::format_iso_utc(mjd, TimeScale::UTC);
    (void)korvanis::time::format_iso_utc(mjd, TimeScale::TDB);
  }
  return 0;
}
