// The wrapper's side of the orbit files, the result-table writers and the
// web-service queries. Rows of the three result tables are built by the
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

// The queries; an empty name list makes no engine call.
Result<OrbitBatch> query_sbdb(const std::vector<std::string>& names, const std::optional<std::string>& cache_dir);
struct HorizonsRow {
  std::string orbit_id, obs_code;
  double epoch = 0.0;
  std::array<double, 12> values{};  // ra_deg .. mag_sigma
};
Result<std::vector<HorizonsRow>> query_horizons(const std::vector<std::string>& names, const std::string& obs_code,
                                                const std::vector<double>& times,
                                                const std::optional<std::string>& cache_dir);
Result<std::array<double, 6>> query_horizons_vectors(const std::string& command, double epoch_mjd_tdb,
                                                     const std::optional<std::string>& cache_dir);

}  // namespace korvanis
