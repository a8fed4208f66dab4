// One object's input records made into the working observations a fit reads,
// in the order the determination runs the steps: optical records converted and
// split by mode, radar records converted, star-catalogue biases removed, an
// observer built for every observation, the accepted ones put in time order,
// and duplicate identifiers refused.
//
// Angles of working observations are radians; the records' are degrees.
// Station codes are refused where they enter, so that no later step cuts a
// code or keys a station by part of one.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "coords/observer.h"
#include "fit/rejection.h"
#include "kernels/ephemeris_data.h"
#include "observations/debias.h"
#include "observations/records.h"
#include "od/failure.h"

namespace korvanis::od {

// Why an input record could not become a working observation. `index` counts
// in the record list it came from (optical or radar).
struct ObservationInputError {
  // The time text did not parse: "time conversion failed for '{}': {}".
  struct Time {
    std::string time_text;
    std::string detail;
  };
  // A station code that is not 1 to 4 printable ASCII characters (a space is
  // not one): a longer one would key another station, a multi-byte one would
  // break every text that quotes it.
  struct StationCode {
    std::uint64_t index = 0;
    bool radar = false;
    std::string role;  // "station", "transmitting station" or "receiving station"
    std::string code;
  };
  // A right ascension that is not finite or outside [0, 360) degrees, or a
  // declination that is not finite or outside [-90, 90].
  struct Direction {
    std::uint64_t index = 0;
    bool declination = false;
    double degrees = 0.0;
  };
  std::variant<Time, StationCode, Direction> kind;

  // The text that "observation conversion failed: {}" wraps.
  std::string to_string() const;
  // A time failure is the object's `ObservationInput` failure; a refused
  // code or direction ends it as a refused input of the correction.
  OdFailure to_od_failure() const;
};

// The optical records of one object, by mode, each list in input order: the
// fit reads `optical`; mode "RAD" and "OCC" (ASCII case ignored) are set apart.
struct ObservationSplit {
  std::vector<observations::WorkingObservation> optical;
  std::vector<observations::WorkingObservation> radar_mode;
  std::vector<observations::WorkingObservation> occultation;
};

// Converts every record in order; the first refusal ends the call. The
// identifier is obsID, else obsSubID, else "{stn}_{obsTime}_{hash}" with the
// 16-bit hash of `synthesized_id_hash`.
std::expected<ObservationSplit, ObservationInputError> convert_optical_observations(
    std::span<const observations::OpticalObservation> records);

// The low 16 bits of bits(ra) ^ (bits(dec) >> 32), the angles in degrees as
// the record holds them, as four lowercase hexadecimal digits.
std::string synthesized_id_hash(double ra_deg, double dec_deg);

// One radar record as a working observation of delay or Doppler kind: value
// as given, sigma rmsDelay x 1e-6 s or rmsDoppler Hz, frequency frq x 1e6 Hz,
// `com` absent counted as centre of mass, `stn` the receiving station, and the
// identifier "{designation}_{trx}_{rcv}_{obsTime}_{delay|doppler}" (permID,
// else provID, else trkSub, else "radar"). `index` names the record in a
// refusal.
std::expected<observations::WorkingObservation, ObservationInputError> radar_working_observation(
    const observations::RadarObservation& record, std::uint64_t index);

// Every radar record in order; the first refusal ends the call.
std::expected<std::vector<observations::WorkingObservation>, ObservationInputError> radar_working_observations(
    std::span<const observations::RadarObservation> records);

// Subtracts the table's star-catalogue bias (at the observation's epoch) from
// the RA and Dec of every optical observation whose `ast_cat` names a
// catalogue of the table, and records what was applied in `debias`. Radar
// observations, unknown catalogues, catalogues outside the table, cells
// outside it, a zero correction, a Dec outside [-pi/2, pi/2] and tables
// deeper than the HEALPix lookup leave an observation as it was.
void apply_star_catalogue_debias(const observations::DebiasTable& table,
                                 std::span<observations::WorkingObservation> observations);

// The observers of a determination's observations, and those set aside.
struct ObserverAssignment {
  std::vector<observations::WorkingObservation> accepted;  // input order
  std::vector<coords::ObserverState> observers;            // one per accepted observation
  std::vector<std::pair<observations::WorkingObservation, fit::RejectionReason>> failed;  // input order
  std::vector<std::string> failed_stations;  // distinct, in order of first failure
};

// An optical observation with its own site is placed from it ("WGS84" on the
// ellipsoid, "ICRF_KM" geocentric about ctr 399); any other by its station
// code, a radar one by its receiving station. A per-observation failure sets
// the observation aside with its verdict; only missing or incomplete
// Earth-orientation data fail the call.
std::expected<ObserverAssignment, OdFailure> build_observers(
    std::span<const observations::WorkingObservation> observations, const kernels::EphemerisData& data);

// Puts both lists in the stable TDB order of the observations, permuted alike.
// Lists of different lengths or an epoch that is not a number are internal
// faults (parsed times are finite).
void sort_by_epoch_with_observers(std::vector<observations::WorkingObservation>& observations,
                                  std::vector<coords::ObserverState>& observers);

// `DuplicateObsIds` with every identifier that occurs more than once, in the
// order of its second occurrence; none when all differ.
std::optional<OdFailure> check_duplicate_obs_ids(std::span<const observations::WorkingObservation> observations);

}  // namespace korvanis::od
