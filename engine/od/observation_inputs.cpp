/*
 * Turns optical and radar records into working observations and attaches an observer state to
 * those that can be placed. Conversion checks the inputs, fixes units and identifiers and stops at
 * the first bad record; optical records are also split by mode. Catalogue bias can then be removed
 * in place, build_observers separates placed observations from rejected ones, and the epoch sort
 * reorders both lists together. Entry k of the observations and entry k of the observers must keep
 * describing the same measurement.
 */
#include "od/observation_inputs.h"

#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <unordered_set>

#include "coords/origin_shift.h"
#include "coords/transform_error.h"
#include "observations/epoch_order.h"
#include "observations/healpix.h"
#include "od/inputs.h"
#include "text/fault.h"
#include "text/format.h"
#include "text/overloaded.h"
#include "text/utf8.h"

namespace korvanis::od {

namespace {

using observations::WorkingObservation;

constexpr double kRadPerDeg = std::numbers::pi / 180.0;
constexpr double kKmPerAuInputs = 149597870.7;  // IAU 2012 Resolution B2

// A station code as it may key a station: 1 to 4 printable ASCII characters.
bool valid_station_code(std::string_view code) {
  if (code.empty() || code.size() > 4) return false;
  for (char c : code) {
    // Space is 0x20 and is refused along with the control characters. Bytes above 0x7f fail either
    // way: they are negative where char is signed and above the limit where it is not.
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

std::optional<ObservationInputError> check_station(std::uint64_t index, bool radar, const char* role,
                                                   const std::string& code) {
  if (valid_station_code(code)) return std::nullopt;
  return ObservationInputError{ObservationInputError::StationCode{index, radar, role, code}};
}

// ADES ranges: 0 <= ra < 360, -90 <= dec <= 90; anything else would reach
// the debiasing cell lookup and the fit as a direction that is not one.
std::optional<ObservationInputError> check_direction(std::uint64_t index, double ra_deg, double dec_deg) {
  using Direction = ObservationInputError::Direction;
  // Negated ranges refuse NaN too. No wrapping is done: 359.9 passes and 360 is an error.
  if (!(ra_deg >= 0.0 && ra_deg < 360.0)) return ObservationInputError{Direction{index, false, ra_deg}};
  if (!(dec_deg >= -90.0 && dec_deg <= 90.0)) return ObservationInputError{Direction{index, true, dec_deg}};
  return std::nullopt;
}

std::expected<time::Epoch, ObservationInputError> parse_time(const std::string& text) {
  auto epoch = time::Epoch::from_iso_utc(text);
  if (!epoch) {
    using Time = ObservationInputError::Time;
    // The original text travels with the reason because to_od_failure reports the two separately.
    return std::unexpected(ObservationInputError{Time{text, time::fmt_time_error(epoch.error())}});
  }
  return *epoch;
}

// `ctr` as a 32-bit integer: saturated at the limits, NaN as 0.
std::int32_t centre_code(double ctr) {
  using Limits = std::numeric_limits<std::int32_t>;
  // These tests must precede the cast, since converting NaN or an out-of-range double to an
  // integer is undefined. 1e12 becomes 2147483647.
  if (std::isnan(ctr)) return 0;
  if (ctr <= static_cast<double>(Limits::min())) return Limits::min();
  if (ctr >= static_cast<double>(Limits::max())) return Limits::max();
  return static_cast<std::int32_t>(ctr);
}

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  // Only the bytes a to z change, whatever the locale.
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::expected<WorkingObservation, ObservationInputError> convert_optical(const observations::OpticalObservation& r,
                                                                         std::uint64_t index) {
  // Time, station, direction: a record with several defects reports the first in this order.
  auto epoch = parse_time(r.obs_time);
  if (!epoch) return std::unexpected(std::move(epoch.error()));
  if (auto e = check_station(index, false, "station", r.stn)) return std::unexpected(std::move(*e));
  if (auto e = check_direction(index, r.ra, r.dec)) return std::unexpected(std::move(*e));

  WorkingObservation o;
  o.stn = r.stn;
  o.epoch = *epoch;
  // Without both sigmas the kind and the sigmas keep their defaults, though a reported correlation
  // is still stored below.
  if (r.rms_ra && r.rms_dec) {
    o.kind = observations::ObservationKind::OpticalWithSigmas;
    o.sigma_ra_arcsec = *r.rms_ra;
    o.sigma_dec_arcsec = *r.rms_dec;
  }
  o.correlation = r.rms_corr;
  // A site needs its system and all three positions. With any of them missing it stays empty, and
  // observer_of goes by the station code instead.
  if (r.sys && r.pos1 && r.pos2 && r.pos3) {
    std::optional<std::int32_t> ctr;
    if (r.ctr) ctr = centre_code(*r.ctr);
    o.site = observations::ObservationSite{*r.pos1, *r.pos2, *r.pos3, *r.sys, ctr};
  }
  // A reported identifier wins. Otherwise one is built from the station, the time text and a hash
  // of the position, so the same record gets the same id on each run.
  if (r.obs_id) {
    o.obs_id = *r.obs_id;
  } else if (r.obs_sub_id) {
    o.obs_id = *r.obs_sub_id;
  } else {
    o.obs_id = text::fill("{}_{}_{}", r.stn, r.obs_time, synthesized_id_hash(r.ra, r.dec));
  }
  o.ra_rad = r.ra * kRadPerDeg;
  o.dec_rad = r.dec * kRadPerDeg;
  if (r.mag) {
    o.photometry = observations::ObservationPhotometry{*r.mag, r.band.value_or(std::string()), r.rms_mag, r.phot_cat};
  }
  o.ast_cat = r.ast_cat;
  return o;
}

// Why an observation's own site cannot place it, or none.
std::optional<std::string> site_defect(const observations::ObservationSite& site, const std::string& stn) {
  // Conversion accepts codes of four characters, so the length can still be refused below; that
  // sets this observation aside and does not stop the list.
  if (!std::isfinite(site.pos1) || !std::isfinite(site.pos2) || !std::isfinite(site.pos3)) {
    return text::fill("{} site position ({}, {}, {}) is not finite", site.sys, text::plain(site.pos1),
                      text::plain(site.pos2), text::plain(site.pos3));
  }
  // The observer keeps three bytes of its code: a longer one is refused, not cut.
  if (auto ok = coords::check_observer_code(stn); !ok) return std::move(ok.error());
  return std::nullopt;
}

// A geocentric ICRF position in km about the Earth (ctr 399) placed about the
// barycentre: Earth's barycentric state plus the offset, Earth's velocity.
std::variant<coords::ObserverState, fit::RejectionReason> icrf_km_observer(const WorkingObservation& o,
                                                                          const kernels::EphemerisData& data) {
  const observations::ObservationSite& site = *o.site;
  auto earth = coords::transform_state_origin(data.spk(), coords::Origin::Earth, coords::Origin::SolarSystemBarycenter,
                                              o.epoch, coords::Frame::ICRF);
  if (!earth) return fit::RejectionReason::observer_construction_failed(coords::fmt_naif_origin_error(earth.error()));
  const auto& s = earth->state;
  coords::ObserverState state;
  state.epoch = o.epoch;
  state.frame = coords::Frame::ICRF;
  state.origin = coords::Origin::SolarSystemBarycenter;
  // Earth's state is in AU, so the kilometres are divided first: 6378.137 km is about 4.26e-5 AU.
  state.position = {site.pos1 / kKmPerAuInputs + s[0], site.pos2 / kKmPerAuInputs + s[1],
                    site.pos3 / kKmPerAuInputs + s[2]};
  state.velocity = {s[3], s[4], s[5]};
  state.code = coords::obs_code_from_text(o.stn);
  return state;
}

// The observer of one observation, its verdict, or the failure of the object.
std::variant<coords::ObserverState, fit::RejectionReason, OdFailure> observer_of(const WorkingObservation& o,
                                                                                const kernels::EphemerisData& data) {
  using Result = std::variant<coords::ObserverState, fit::RejectionReason, OdFailure>;
  // An optical observation's own site takes precedence over its station code. System and centre
  // are settled first because they decide what the three positions mean.
  if (o.is_optical() && o.site) {
    const observations::ObservationSite& site = *o.site;
    if (site.sys != "WGS84" && site.sys != "ICRF_KM") {
      return fit::RejectionReason::observer_construction_failed(
          text::fill("unsupported coordinate system: {}", text::decode_lossy(site.sys)));
    }
    // An unstated centre is accepted as the Earth. A NaN centre became 0 in centre_code and is
    // refused here.
    if (site.sys == "ICRF_KM" && site.ctr && *site.ctr != 399) {
      return fit::RejectionReason::observer_construction_failed(
          text::fill("ICRF_KM with ctr={} (only ctr=399 supported)", text::integer(*site.ctr)));
    }
    if (auto defect = site_defect(site, o.stn)) return fit::RejectionReason::observer_construction_failed(*defect);
    if (site.sys == "ICRF_KM") {
      // The helper returns two alternatives and this function three, so the value is rebuilt in
      // the wider variant.
      return std::visit([](auto&& v) -> Result { return std::move(v); }, icrf_km_observer(o, data));
    }
    return equip_observer(coords::Observer::from_geodetic(o.stn, site.pos1, site.pos2, site.pos3), o.epoch, data);
  }
  // For radar the observer is the receiving station; the transmitter plays no part in this state.
  const std::string& code = o.radar ? o.radar->receiver : o.stn;
  return equip_observer(coords::Observer::by_code(code), o.epoch, data);
}

}  // namespace

std::string ObservationInputError::to_string() const {
  return std::visit(
      Overloaded{
          [](const Time& v) { return text::fill("time conversion failed for '{}': {}", v.time_text, v.detail); },
          [](const StationCode& v) {
            return text::fill("{} {}: {} code {} is not 1 to 4 printable ASCII characters",
                              v.radar ? "radar observation" : "observation", text::integer(v.index), v.role,
                              text::quoted(v.code));
          },
          [](const Direction& v) {
            return v.declination
                       ? text::fill("observation {}: declination {} degrees is not a finite angle in [-90, 90]",
                                    text::integer(v.index), text::plain(v.degrees))
                       : text::fill("observation {}: right ascension {} degrees is not a finite angle in [0, 360)",
                                    text::integer(v.index), text::plain(v.degrees));
          },
      },
      kind);
}

OdFailure ObservationInputError::to_od_failure() const {
  // A time failure keeps its text and detail apart, while the other kinds are rendered into one
  // conversion message.
  if (const auto* time = std::get_if<Time>(&kind)) return OdFailure::ObservationInput{time->time_text, time->detail};
  return OdFailure::DifferentialCorrection{fit::DetermineError::ObservationConversion{to_string()}};
}

std::string synthesized_id_hash(double ra_deg, double dec_deg) {
  // Only the low 16 bits are used below: the last mantissa bits of RA mixed with bits 32 to 47 of
  // Dec. For RA 10.0 and Dec 10.1 the upper half of Dec is 0x40243333 and RA contributes zeros,
  // giving "3333".
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(ra_deg) ^ (std::bit_cast<std::uint64_t>(dec_deg) >> 32);
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string out(4, '0');
  // Digits are taken from the low end and written from the right, so leading zeros are kept.
  for (int k = 0; k < 4; ++k) out[3 - k] = kHexDigits[(bits >> (4 * k)) & 0xf];
  return out;
}

std::expected<ObservationSplit, ObservationInputError> convert_optical_observations(
    std::span<const observations::OpticalObservation> records) {
  ObservationSplit split;
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto o = convert_optical(records[i], i);
    if (!o) return std::unexpected(std::move(o.error()));
    // Case is ignored, so "rad" goes with "RAD". A record with no mode, or one not named here,
    // counts as optical. Each list keeps the input order.
    const std::string mode = upper_ascii(records[i].mode.value_or(std::string()));
    if (mode == "RAD") {
      split.radar_mode.push_back(std::move(*o));
    } else if (mode == "OCC") {
      split.occultation.push_back(std::move(*o));
    } else {
      split.optical.push_back(std::move(*o));
    }
  }
  return split;
}

std::expected<WorkingObservation, ObservationInputError> radar_working_observation(
    const observations::RadarObservation& record, std::uint64_t index) {
  auto epoch = parse_time(record.obs_time);
  if (!epoch) return std::unexpected(std::move(epoch.error()));
  if (auto e = check_station(index, true, "transmitting station", record.trx)) return std::unexpected(std::move(*e));
  if (auto e = check_station(index, true, "receiving station", record.rcv)) return std::unexpected(std::move(*e));

  const bool delay = record.kind == observations::RadarKind::Delay;
  WorkingObservation o;
  o.kind = delay ? observations::ObservationKind::RadarDelay : observations::ObservationKind::RadarDoppler;
  o.stn = record.rcv;
  o.epoch = *epoch;
  // rmsDelay is in microseconds, frq in MHz; an unstated centre counts as the centre of mass.
  const double sigma = delay ? record.rms * 1e-6 : record.rms;
  // A delay rms of 0.5 becomes 5e-7 s and a frq of 8560 becomes 8.56e9 Hz; a Doppler rms and the
  // measured value pass unscaled.
  o.radar = observations::RadarMeasurement{
      record.trx, record.rcv, record.com.value_or(true), record.value, sigma, record.frq * 1000000.0};
  // The last arm makes a new string, so the whole expression yields a temporary whose life this
  // reference extends.
  const std::string& label = record.perm_id   ? *record.perm_id
                             : record.prov_id ? *record.prov_id
                             : record.trk_sub ? *record.trk_sub
                                              : std::string("radar");
  // The suffix keeps a delay and a Doppler value of the same stations and time from sharing an id,
  // which check_duplicate_obs_ids would refuse.
  o.obs_id = text::fill("{}_{}_{}_{}_{}", label, record.trx, record.rcv, record.obs_time, delay ? "delay" : "doppler");
  return o;
}

std::expected<std::vector<WorkingObservation>, ObservationInputError> radar_working_observations(
    std::span<const observations::RadarObservation> records) {
  std::vector<WorkingObservation> out;
  out.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto o = radar_working_observation(records[i], i);
    // One bad record discards those already converted; its index is the position in this list.
    if (!o) return std::unexpected(std::move(o.error()));
    out.push_back(std::move(*o));
  }
  return out;
}

// Shifts positions in place by the bias of their star catalogue. The depth is the base-2 logarithm
// of nside: 64 has bit width 7, hence depth 6. A table with nside 0 or too great a depth changes
// nothing. An existing debias record is not consulted, so a second call would shift the positions
// again.
void apply_star_catalogue_debias(const observations::DebiasTable& table, std::span<WorkingObservation> observations) {
  constexpr double kHalfPi = std::numbers::pi / 2.0;
  // The HEALPix lookup serves depths up to kHealpixMaxDepth only.
  if (table.nside == 0 || static_cast<unsigned>(std::bit_width(table.nside) - 1) > observations::kHealpixMaxDepth)
    return;
  for (WorkingObservation& o : observations) {
    if (!o.is_optical() || !o.ast_cat) continue;
    const int code = mpc_catalogue_code(*o.ast_cat);
    if (code < 0) continue;
    // A NaN declination, or one beyond a pole, has no sky cell to look up.
    if (!(std::fabs(o.dec_rad) <= kHalfPi)) continue;
    const auto correction =
        observations::debias_correction(table, o.ra_rad, o.dec_rad, o.epoch.mjd_tdb(), static_cast<char>(code));
    // Zero corrections leave no record, so a record means that a nonzero correction was found.
    if (!correction || (correction->ra_arcsec == 0.0 && correction->dec_arcsec == 0.0)) continue;
    const observations::DebiasedPosition moved = observations::apply_debias(o.ra_rad, o.dec_rad, *correction);
    // apply_debias leaves RA alone near a pole; the record says so with a 0.
    const double ra_applied = std::fabs(o.dec_rad) < observations::kDebiasPoleLimit ? correction->ra_arcsec : 0.0;
    // Position is overwritten only after `ra_applied` is set, because the pole test must see the
    // declination before the move.
    o.ra_rad = moved.ra;
    o.dec_rad = moved.dec;
    o.debias = observations::DebiasRecord{*o.ast_cat, ra_applied, correction->dec_arcsec};
  }
}

std::expected<ObserverAssignment, OdFailure> build_observers(std::span<const WorkingObservation> observations,
                                                             const kernels::EphemerisData& data) {
  ObserverAssignment out;
  std::unordered_set<std::string> failed_codes;
  for (const WorkingObservation& o : observations) {
    auto placed = observer_of(o, data);
    // This failure concerns the object, so the assignment gathered so far is dropped.
    if (auto* failure = std::get_if<OdFailure>(&placed)) return std::unexpected(std::move(*failure));
    if (auto* state = std::get_if<coords::ObserverState>(&placed)) {
      // Both lists grow together, so accepted[k] belongs to observers[k].
      out.accepted.push_back(o);
      out.observers.push_back(*state);
      continue;
    }
    const std::string& code = o.radar ? o.radar->receiver : o.stn;
    // insert tells whether the code is new: three failures at one station give three entries in
    // `failed` and one in `failed_stations`.
    if (failed_codes.insert(code).second) out.failed_stations.push_back(code);
    out.failed.emplace_back(o, std::move(std::get<fit::RejectionReason>(placed)));
  }
  return out;
}

void sort_by_epoch_with_observers(std::vector<WorkingObservation>& observations,
                                  std::vector<coords::ObserverState>& observers) {
  if (observations.size() != observers.size()) {
    fault(text::fill("sort_by_epoch_with_observers: {} observations with {} observers",
                     text::integer(observations.size()), text::integer(observers.size())));
  }
  for (std::size_t i = 0; i < observations.size(); ++i) {
    // NaN compares false with every number and would break the ordering, so it is refused before
    // the sort.
    if (std::isnan(observations[i].epoch.mjd)) {
      fault(text::fill("sort_by_epoch_with_observers: observation {} has an epoch that is not a number",
                       text::integer(i)));
    }
  }
  // The order is found once, from the observations, and applied to both lists; sorting each by
  // itself could break the pairing. A list already in order is not copied.
  const std::vector<std::size_t> order = observations::epoch_order(observations);
  if (observations::is_identity_order(order)) return;
  observations = observations::permuted<WorkingObservation>(observations, order);
  observers = observations::permuted<coords::ObserverState>(observers, order);
}

std::optional<OdFailure> check_duplicate_obs_ids(std::span<const WorkingObservation> observations) {
  // The views point at ids inside `observations`, which does not change during the scan.
  std::unordered_set<std::string_view> seen, reported;
  std::vector<std::string> duplicates;
  for (const WorkingObservation& o : observations) {
    if (seen.insert(o.obs_id).second) continue;
    // Later repeats are not listed again: ids a, b, a, a give the single entry a.
    if (reported.insert(o.obs_id).second) duplicates.push_back(o.obs_id);
  }
  if (duplicates.empty()) return std::nullopt;
  return OdFailure::DuplicateObsIds{std::move(duplicates)};
}

}  // namespace korvanis::od
