// Records of raw astrometry as the readers deliver it, the per-object working
// record that weighting and initial orbit determination read, and the weighting
// configuration and its per-observation results.
//
// Reader records carry ADES quantities under their ADES meaning and units:
// positions in degrees, rmsRA/rmsDec in arcseconds (RA on the sky), radar delay
// in seconds with its rms in microseconds, Doppler and its rms in hertz,
// frequency in megahertz, times as the ISO-8601 UTC text that was read. The
// working record `WorkingObservation` holds angles in radians (ICRF). Weighting sigmas
// are arcseconds; weight matrices are rad^-2. Every record owns its texts, so a
// copy is deep and independent of the input it came from.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "time/epoch.h"

namespace korvanis::observations {

// One optical position. Optional fields stay absent unless the source gives a
// value; `stn` and `obs_time` are always present.
struct OpticalObservation {
  std::optional<std::string> perm_id;
  std::optional<std::string> prov_id;
  std::optional<std::string> trk_sub;
  std::optional<std::string> obs_id;
  std::optional<std::string> obs_sub_id;
  std::optional<std::string> trk_id;
  std::string stn;
  std::optional<std::string> mode;
  std::optional<std::string> prog;
  std::optional<std::string> sys;
  std::optional<double> ctr;
  std::optional<double> pos1;
  std::optional<double> pos2;
  std::optional<double> pos3;
  std::string obs_time;
  double ra = 0.0;   // degrees
  double dec = 0.0;  // degrees
  std::optional<double> rms_ra;    // arcsec on the sky
  std::optional<double> rms_dec;   // arcsec
  std::optional<double> rms_corr;
  std::optional<std::string> ast_cat;
  std::optional<double> mag;
  std::optional<double> rms_mag;
  std::optional<std::string> band;
  std::optional<std::string> phot_cat;
  std::optional<double> phot_ap;
  std::optional<double> log_snr;
  std::optional<double> seeing;
  std::optional<double> exp;
  std::optional<double> rms_fit;
  std::optional<std::uint32_t> n_stars;
  std::optional<std::string> notes;
  std::optional<std::string> remarks;

  bool operator==(const OpticalObservation&) const = default;
};

enum class RadarKind : std::uint8_t { Delay = 0, Doppler = 1 };

// One radar measurement: exactly one of a delay and a Doppler shift.
struct RadarObservation {
  RadarKind kind = RadarKind::Delay;
  double value = 0.0;  // delay in seconds, or Doppler shift in hertz
  double rms = 0.0;    // microseconds for a delay, hertz for a Doppler shift
  std::optional<double> log_snr;
  std::string trx;
  std::string rcv;
  std::string obs_time;
  std::optional<std::string> perm_id;
  std::optional<std::string> prov_id;
  std::optional<std::string> trk_sub;
  std::optional<std::string> remarks;
  double frq = 0.0;  // MHz
  std::optional<bool> com;  // centre of mass; absent when the source does not say

  bool operator==(const RadarObservation&) const = default;
};

// What a text reader returns; each list in the order of the input.
// `warnings` says what the reader passed over (rows it cannot use, ignored
// columns), one text each in the order of the input; empty when nothing was.
struct ObservationSet {
  std::vector<OpticalObservation> optical;
  std::vector<RadarObservation> radar;
  std::vector<std::string> warnings;

  bool operator==(const ObservationSet&) const = default;
};

// The per-object working record of a determination, built from the reader
// records. The codes cross the C interface.
enum class ObservationKind : std::uint8_t {
  Optical = 0,            // without own sigmas
  OpticalWithSigmas = 1,  // with own RA/Dec sigmas
  RadarDelay = 2,
  RadarDoppler = 3,
};

// "optical", "optical with sigmas", "radar delay" or "radar Doppler".
std::string fmt_observation_kind(ObservationKind kind);

struct ObservationPhotometry {
  double mag = 0.0;
  std::string band;  // empty when the source gave none
  std::optional<double> rms_mag;
  std::optional<std::string> phot_cat;

  bool operator==(const ObservationPhotometry&) const = default;
};

// The observer's own position, when the record gives one: `sys` "WGS84"
// (east longitude and geodetic latitude in degrees, altitude in metres) or
// "ICRF_KM" (geocentric ICRF km about the centre `ctr`).
struct ObservationSite {
  double pos1 = 0.0;
  double pos2 = 0.0;
  double pos3 = 0.0;
  std::string sys;
  std::optional<std::int32_t> ctr;

  bool operator==(const ObservationSite&) const = default;
};

// The star-catalogue correction applied to an optical observation: the
// catalogue as named by the record, the RA correction on the sky (already
// × cos Dec; 0 when RA was left alone near a pole) and the Dec correction,
// both arcsec.
struct DebiasRecord {
  std::string catalogue;
  double ra_arcsec = 0.0;
  double dec_arcsec = 0.0;

  bool operator==(const DebiasRecord&) const = default;
};

// The radar side of a working observation: stations by code, the measured
// value in seconds (delay) or hertz (Doppler) with its sigma in the same
// unit, and the transmitter frequency in hertz.
struct RadarMeasurement {
  std::string transmitter;
  std::string receiver;
  bool centre_of_mass = true;
  double value = 0.0;
  double sigma = 0.0;
  double frequency_hz = 0.0;

  bool operator==(const RadarMeasurement&) const = default;
};

// One observation as a determination works on it. Optical ones carry the
// station code `stn`, the angles and, for `OpticalWithSigmas`, the reported
// sigmas; radar ones carry `radar`, and `stn` is their receiving station
// (the station that keys weighting rules and bias models).
struct WorkingObservation {
  ObservationKind kind = ObservationKind::Optical;
  std::string stn;
  time::Epoch epoch;  // in the scale the source gave (UTC for ADES times)
  double ra_rad = 0.0;   // ICRF
  double dec_rad = 0.0;  // ICRF
  double sigma_ra_arcsec = 0.0;   // OpticalWithSigmas only
  double sigma_dec_arcsec = 0.0;  // OpticalWithSigmas only
  std::optional<double> correlation;  // rmsCorr as given
  std::optional<ObservationPhotometry> photometry;
  std::string obs_id;
  std::optional<ObservationSite> site;
  std::optional<std::string> ast_cat;
  std::optional<DebiasRecord> debias;
  std::optional<RadarMeasurement> radar;  // radar kinds only

  bool is_optical() const {
    return kind == ObservationKind::Optical || kind == ObservationKind::OpticalWithSigmas;
  }
  // The optical accessors fault on a radar observation: callers keep radar
  // observations apart, so meeting one here is a broken precondition.
  double ra() const;
  double dec() const;
  // The own (RA, Dec) sigmas in arcsec; none for an observation without them.
  std::optional<std::pair<double, double>> sigma() const;
  // The RA/Dec correlation, none when the source gave none.
  std::optional<double> sigma_corr() const;

  bool operator==(const WorkingObservation&) const = default;
};

// A station's sigmas, valid inside an inclusive window of TDB epochs (an
// absent bound leaves that side open), and a weight multiplier.
struct ObservatoryRule {
  std::string obs_code;  // matched exactly, case included
  std::optional<time::Epoch> start_epoch_mjd_tdb;
  std::optional<time::Epoch> end_epoch_mjd_tdb;
  double sigma_ra_arcsec = 1.0;
  double sigma_dec_arcsec = 1.0;
  double scale = 1.0;

  bool operator==(const ObservatoryRule&) const = default;
};

// Observations of one station and night beyond four share the weight of four.
struct NightlyDeweighting {
  double max_gap_days = 0.5;  // finite and > 0

  bool operator==(const NightlyDeweighting&) const = default;
};

using WeightLayer = std::variant<ObservatoryRule, NightlyDeweighting>;

// Where the preset rules of a configuration came from; the weighting itself
// does not read it.
struct RuleSource {
  enum class Kind : std::uint8_t { None = 0, BuiltIn = 1, File = 2 };
  Kind kind = Kind::None;
  std::string path;  // File only

  bool operator==(const RuleSource&) const = default;
};

enum class SigmaPolicy : std::uint8_t { DefaultOnly = 0, Floor = 1 };

struct WeightingConfig {
  std::vector<WeightLayer> layers;  // the first matching rule supplies sigmas
  RuleSource rule_source;
  double default_sigma_arcsec = 1.0;  // > 0
  SigmaPolicy sigma_policy = SigmaPolicy::DefaultOnly;

  bool operator==(const WeightingConfig&) const = default;
};

// How an observation's sigmas were assigned; absent from a record when its own
// sigmas were kept.
struct SigmaSource {
  enum class Kind : std::uint8_t { FlooredByRule = 0, FlooredByDefault = 1, StationRule = 2, DefaultSigma = 3 };
  Kind kind = Kind::DefaultSigma;
  std::string obs_code;  // FlooredByRule and StationRule

  bool operator==(const SigmaSource&) const = default;
};

struct RuleScaling {
  std::vector<std::string> obs_codes;  // one per applied layer, in layer order
  double scale_product = 1.0;
  double sigma_factor = 1.0;  // 1/sqrt(scale_product)

  bool operator==(const RuleScaling&) const = default;
};

struct NightlyWeight {
  std::uint64_t n_in_night = 0;
  double sigma_factor = 1.0;
  double weight_factor = 1.0;
  double max_gap_days = 0.0;
  std::uint64_t passes = 0;

  bool operator==(const NightlyWeight&) const = default;
};

struct ObservationWeight {
  std::optional<SigmaSource> sigma_source;
  // Meaningful only with a sigma source; before scale and nightly factors.
  double sigma_ra_arcsec = 0.0;
  double sigma_dec_arcsec = 0.0;
  bool ra_assigned = false;
  bool dec_assigned = false;
  std::optional<RuleScaling> rule_scaling;
  std::optional<NightlyWeight> nightly;

  bool operator==(const ObservationWeight&) const = default;
};

// Row-major 2x2 information matrix (W_ra_ra, W_ra_dec, W_ra_dec, W_dec_dec) in
// rad^-2, for residuals in radians.
using WeightMatrix = std::array<double, 4>;

struct WeightAssignment {
  std::vector<WeightMatrix> weights;       // one per observation, input order
  std::vector<ObservationWeight> records;  // likewise

  bool operator==(const WeightAssignment&) const = default;
};

}  // namespace korvanis::observations
