// Observations on the wrapper's side: owned optical and radar records, the
// engine arrays that every orbit-determination call takes (ObservationHandles)
// and the engine's ADES / MPC 80-column reader. Nothing here touches Python.
//
// A str from Python is text or the name of a file, told apart as the
// observation formats allow: observation text of more than one line has a
// line feed, so one line that names an existing regular file is that file.
// A path object always names a file (read_ades_file).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvanis.h"
#include "wrapper.h"

namespace korvanis {

struct OpticalObservation {
  std::optional<std::string> perm_id, prov_id, trk_sub, obs_id, obs_sub_id, trk_id;
  std::string stn;  // at most 3 bytes reach the engine
  std::optional<std::string> mode, prog, sys;
  std::optional<double> ctr, pos1, pos2, pos3;
  std::string obs_time;
  double ra = 0.0, dec = 0.0, rms_ra = 0.0, rms_dec = 0.0;
  std::optional<double> rms_corr;
  std::optional<std::string> ast_cat;
  std::optional<double> mag, rms_mag;
  std::optional<std::string> band, phot_cat;
  std::optional<double> phot_ap, log_snr, seeing, exp, rms_fit;
  std::optional<int32_t> n_stars;
  std::optional<std::string> notes, remarks;
};

struct RadarObservation {
  bool doppler = false;  // else a round-trip delay
  double value = 0.0, sigma = 0.0;
  std::optional<std::string> perm_id, prov_id, trk_sub;
  std::string trx, rcv;  // at most 3 bytes each
  std::string obs_time;
  double frq = 0.0;
  std::optional<bool> com;
  std::optional<double> log_snr;
  std::optional<std::string> remarks;
};

// Two engine-allocated arrays (null when empty), released exactly once by
// their owner's destructor with the engine's free functions. Move-only.
class ObservationHandles {
 public:
  ObservationHandles() = default;
  ObservationHandles(const ObservationHandles&) = delete;
  ObservationHandles& operator=(const ObservationHandles&) = delete;
  ObservationHandles(ObservationHandles&& o) noexcept { take(o); }
  ObservationHandles& operator=(ObservationHandles&& o) noexcept {
    if (this != &o) { reset(); take(o); }
    return *this;
  }
  ~ObservationHandles() { reset(); }
  void reset();

  COpticalObservation* optical = nullptr;
  std::size_t n_optical = 0;
  CRadarObservation* radar = nullptr;
  std::size_t n_radar = 0;

 private:
  void take(ObservationHandles& o) noexcept;
};

// Observations from `source` (ADES pipe-separated or MPC 80-column; the
// engine tells them apart): without a line feed and naming an existing
// regular file (symbolic links followed, relative to the working directory),
// that file as read_ades_file reads it; otherwise `source` is the text itself,
// a single 80-column line included. Refuses a NUL byte in the text before the
// engine sees it. On success `warnings` holds one text per thing the reader
// passed over (rows of a table without positions, unknown columns, 80-column
// radar lines), which the caller must pass on: those rows are not in the
// result.
Result<ObservationHandles> read_ades_source(const std::string& source, std::vector<std::string>& warnings);
// The whole named file, which must be UTF-8, read as observation text.
Result<ObservationHandles> read_ades_file(const std::string& path, std::vector<std::string>& warnings);

// Engine copies of both lists; empty lists make no engine call. The first
// refused record ends the call and nothing stays allocated.
Result<ObservationHandles> observations_to_c(const std::vector<OpticalObservation>& optical,
                                             const std::vector<RadarObservation>& radar);

OpticalObservation observation_from_c(const COpticalObservation& c);
// The designation of the first optical observation, as the engine groups
// observations into objects (permID, else provID, else trkSub); "" for none.
std::string first_designation(const ObservationHandles& observations);
std::vector<RadarObservation> radar_observations_from_c(const CRadarObservation* records, std::size_t n);

}  // namespace korvanis
