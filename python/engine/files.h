// The wrapper's side of the orbit files and the result-table writers. Rows of the three result tables are built by the
// bindings, turned into C records whose texts live in a TextStore, written by
// one engine call and dropped. Engine-filled results are read into owned
// values and released exactly once, also when reading fails; nothing is
// released after a failed call. Nothing here touches Python.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "bodies.h"
#include "korvanis.h"
#include "od_records.h"
#include "orbits.h"
#include "wrapper.h"

namespace korvanis {

// NUL-terminated copies the C records point into; a deque never moves its
// elements, so the pointers stay valid while the store lives.
class TextStore {
 public:
  // A copy of `text`, or the empty text when it holds a zero byte.
  char* add(const std::string& text);
  std::size_t size() const { return texts_.size(); }
  ~TextStore();

 private:
  std::deque<std::string> texts_;
};

// The event record's float columns, in the order of the table and of the
// propagation dict (which sets n_periapses after the first
// kEventFloatsBeforePeriapses and the two kinds before the last
// kEventFloatsAfterKinds), with the field each fills.
struct EventFloatColumn {
  const char* key;
  double CEventRecord::*field;
};
inline constexpr EventFloatColumn kEventFloatColumns[] = {
    {"distance_au", &CEventRecord::distance_au},
    {"distance_km", &CEventRecord::distance_km},
    {"relative_velocity_au_day", &CEventRecord::relative_velocity_au_day},
    {"two_body_energy", &CEventRecord::two_body_energy},
    {"jacobi_constant", &CEventRecord::jacobi_constant},
    {"jacobi_constant_sigma", &CEventRecord::jacobi_constant_sigma},
    {"jacobi_constant_l1", &CEventRecord::jacobi_constant_l1},
    {"jacobi_constant_l2", &CEventRecord::jacobi_constant_l2},
    {"impact_latitude_deg", &CEventRecord::impact_latitude_deg},
    {"impact_longitude_deg", &CEventRecord::impact_longitude_deg},
    {"impact_altitude_km", &CEventRecord::impact_altitude_km},
    {"shadow_fraction", &CEventRecord::shadow_fraction},
    {"illumination", &CEventRecord::illumination},
    {"relative_x", &CEventRecord::relative_x},
    {"relative_y", &CEventRecord::relative_y},
    {"relative_z", &CEventRecord::relative_z},
    {"relative_vx", &CEventRecord::relative_vx},
    {"relative_vy", &CEventRecord::relative_vy},
    {"relative_vz", &CEventRecord::relative_vz},
    {"effective_radius_au", &CEventRecord::effective_radius_au},
    {"effective_radius_km", &CEventRecord::effective_radius_km},
    {"sigma_distance_au", &CEventRecord::sigma_distance_au},
    {"ip_linear", &CEventRecord::ip_linear},
    {"ip_second_order", &CEventRecord::ip_second_order},
    {"nonlinearity", &CEventRecord::nonlinearity},
    {"ip_agm", &CEventRecord::ip_agm},
    {"ip_mc", &CEventRecord::ip_mc},
    {"kappa", &CEventRecord::kappa},
    {"threshold_below", &CEventRecord::threshold_below},
    {"threshold_above", &CEventRecord::threshold_above},
};
inline constexpr std::size_t kEventFloatsBeforePeriapses = 8;
inline constexpr std::size_t kEventFloatsAfterKinds = 3;

struct EventRow {
  std::string event_type, orbit_id, object_id;
  Epoch epoch;
  std::optional<Body> body;
  // Every number of the record (texts, body and epoch ignored); absent: NaN,
  // n_periapses -1, kinds 255.
  CEventRecord values;
  EventRow();
};

struct EphemerisEntry {
  std::string orbit_id, obs_code;
  Epoch epoch;
  std::array<double, 18> values;  // ra_deg .. sky_rate_deg_day, in record order
  std::optional<std::array<double, 36>> covariance;
  std::array<double, 6> aberrated_state;
  std::optional<std::array<double, 36>> aberrated_covariance;
  EphemerisEntry();
};

struct ResidualRow {
  std::string obs_id, obs_code;
  std::optional<std::string> object_id, ast_cat;
  Epoch epoch;
  double ra_residual_arcsec, dec_residual_arcsec, chi2, probability;
  int32_t dof = 2;
  bool selected = false;
  double residual_cov_ra, residual_cov_dec, residual_cov_corr;
  int32_t reason = -1;  // the engine's rejection code; -1 no decision
  std::array<double, 14> metrics;  // rejection_criterion .. along_cross_covariance_arcsec2
  std::optional<RadarResidual> radar;
  ResidualRow();
};

template <class Record>
struct CTable {
  std::vector<Record> records;
  TextStore texts;
};

Result<std::unique_ptr<CTable<CEventRecord>>> events_to_c(const std::vector<EventRow>& rows);
Result<std::unique_ptr<CTable<CEphemerisEntry>>> ephemeris_entries_to_c(const std::vector<EphemerisEntry>& rows);
Result<std::unique_ptr<CTable<CResidual>>> residuals_to_c(const std::vector<ResidualRow>& rows);

enum class TableFormat { csv, json, parquet };
Result<void> write_events(TableFormat format, const std::string& path, const std::vector<EventRow>& rows);
Result<void> write_ephemeris(TableFormat format, const std::string& path, const std::vector<EphemerisEntry>& rows);
Result<void> write_residuals(TableFormat format, const std::string& path, const std::vector<ResidualRow>& rows);

Result<OrbitBatch> read_orbits(TableFormat format, const std::string& path);
Result<void> write_orbits(TableFormat format, const std::string& path, const OrbitBatch& batch);

}  // namespace korvanis
