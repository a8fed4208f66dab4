// Feeds arbitrary bytes to the observation text reader (ADES PSV or MPC
// 80-column, by sniffing): a set of finite observations inside their domains
// (ra in [0, 360), dec in [-90, 90], times that read as instants) or an error,
// never a fault; from UTF-8 input, every text that comes out is UTF-8.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "observations/ades.h"
#include "text/utf8.h"

namespace {

void check_text(bool utf8_in, const std::string& s) {
  if (utf8_in && !korvanis::text::is_utf8(s)) std::abort();
}
void check_text(bool utf8_in, const std::optional<std::string>& s) {
  if (s) check_text(utf8_in, *s);
}
void check_finite(double x) {
  if (!std::isfinite(x)) std::abort();
}
void check_finite(const std::optional<double>& x) {
  if (x) check_finite(*x);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvanis::observations;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const bool utf8 = korvanis::text::is_utf8(in);
  auto set = read_observations_text(in);
  if (!set) {
    check_text(utf8, set.error().to_string());
    return 0;
  }
  for (const std::string& w : set->warnings) check_text(utf8, w);
  for (const OpticalObservation& o : set->optical) {
    check_finite(o.ra);
    check_finite(o.dec);
    if (!(o.ra >= 0.0 && o.ra < 360.0 && o.dec >= -90.0 && o.dec <= 90.0)) std::abort();
    if (obs_time_problem(o.obs_time)) std::abort();
    for (const auto* x : {&o.ctr, &o.pos1, &o.pos2, &o.pos3, &o.rms_ra, &o.rms_dec, &o.rms_corr, &o.mag})
      check_finite(*x);
    if (o.stn.empty() || o.obs_time.empty()) std::abort();
    for (const auto* t : {&o.perm_id, &o.prov_id, &o.trk_sub, &o.mode, &o.band, &o.ast_cat, &o.sys, &o.notes})
      check_text(utf8, *t);
    check_text(utf8, o.stn);
    check_text(utf8, o.obs_time);
  }
  for (const RadarObservation& r : set->radar) {
    check_finite(r.value);
    check_finite(r.rms);
    check_finite(r.frq);
    if (r.trx.empty() || r.rcv.empty() || r.obs_time.empty()) std::abort();
    if (!(r.frq > 0.0 && r.rms >= 0.0) || obs_time_problem(r.obs_time)) std::abort();
    check_text(utf8, r.trx);
    check_text(utf8, r.remarks);
  }
  return 0;
}
