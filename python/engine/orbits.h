// The wrapper's orbit record and its C form. An Orbit owns all its parts; its
// COrbit (912 bytes) is built just before an engine call and points into an
// OrbitCStorage that the caller keeps alive until the call returns. The reverse
// reads an engine-filled COrbitsBatch into owned orbits (the caller then frees
// the batch). Also the vocabulary of the wide cross-covariance columns: Marsden
// A1-A3, DT, AMRAT and thrust axes, with their C descriptor, tags and labels.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bodies.h"
#include "korvanis.h"
#include "wrapper.h"

namespace korvanis {

// One non-state column of the wide layout; ordered by kind (Marsden, DT,
// AMRAT, thrust), then Marsden index, then thrust segment and component.
struct ParamColumn {
  enum Kind : uint8_t { Marsden, DT, AMRAT, Thrust };
  Kind kind = Marsden;
  uint64_t index = 0;      // Marsden: 0..2
  uint64_t segment = 0;    // thrust
  uint64_t component = 0;  // thrust: 0 x, 1 y, 2 z
  friend auto operator<=>(const ParamColumn&, const ParamColumn&) = default;
};

// The key of a pair term: its smaller column first, so that (a, b) and (b, a) are one term.
inline std::pair<ParamColumn, ParamColumn> pair_key(const ParamColumn& a, const ParamColumn& b) {
  return b < a ? std::pair{b, a} : std::pair{a, b};
}

struct WideCross {
  std::map<ParamColumn, std::array<double, 6>> state_param_cross;
  std::map<std::pair<ParamColumn, ParamColumn>, double> param_pair_cross;
  friend bool operator==(const WideCross&, const WideCross&) = default;
};

struct ThrustArc {
  double start_mjd_tdb = 0.0, end_mjd_tdb = 0.0, thrust_n = 0.0, mass_kg = 0.0;
  std::optional<double> isp_s;
  int32_t steering_law = 0;  // 0 ConstantRTN, 1 VelocityTangent, 2 InertialFixed
  double alpha_rad = 0.0, beta_rad = 0.0;  // ConstantRTN
  std::array<double, 3> direction{};       // InertialFixed
  double sharpness = 0.0;
  Body central_body{Body::Sun, 0};
  friend bool operator==(const ThrustArc&, const ThrustArc&) = default;
};

struct ThrustParams {
  std::vector<ThrustArc> arcs;
  std::vector<std::array<double, 3>> dv_corrections;
  std::vector<std::array<double, 9>> correction_covariances;
  friend bool operator==(const ThrustParams&, const ThrustParams&) = default;
};

struct Srp {
  double amrat = 0.0, cr = 0.0;
  std::optional<double> amrat_variance;
  friend bool operator==(const Srp&, const Srp&) = default;
};

struct Photometry {
  uint32_t system = 0;  // 0 HG, 1 HG1G2, 2 HG12
  double h_mag = 0.0, slope1 = 0.0, slope2 = 0.0;
  friend bool operator==(const Photometry&, const Photometry&) = default;
};

struct Orbit {
  std::optional<std::string> orbit_id, object_id;
  double epoch = 0.0;
  int32_t epoch_scale = 1;  // 0 UTC, 1 TDB
  std::array<double, 6> elements{};
  int32_t representation = 0, frame = 0;
  Body origin{Body::Sun, 0};
  std::optional<std::array<double, 36>> covariance;
  std::optional<std::array<double, 18>> non_grav_cross;
  double a1 = 0.0, a2 = 0.0, a3 = 0.0;
  double ng_alpha = 0.0, ng_r0 = 0.0, ng_m = 0.0, ng_n = 0.0, ng_k = 0.0;
  std::optional<double> non_grav_dt, non_grav_dt_variance;
  std::optional<std::array<double, 9>> non_grav_cov;
  std::optional<Srp> srp;
  std::optional<Photometry> photometry;
  std::optional<std::array<double, 9>> phot_covariance;
  std::optional<ThrustParams> thrust;
  std::optional<WideCross> wide_cross;
  friend bool operator==(const Orbit&, const Orbit&) = default;
};

// What one COrbit points into; its address never changes once the record is built.
struct OrbitCStorage {
  std::string orbit_id, object_id;
  std::vector<CThrustArc> arcs;
  std::vector<std::array<double, 3>> dv_corrections;
  std::vector<std::array<double, 9>> correction_covariances;
  std::vector<CStateParamCross> state_param_cross;
  std::vector<CParamPairCross> param_pair_cross;
};

struct OrbitC {
  COrbit record;
  std::unique_ptr<OrbitCStorage> storage;
};

// Refuses ids holding a NUL byte and photometry the engine would misread; a UTC
// epoch goes through the engine's ISO round trip (the only engine call).
Result<OrbitC> orbit_to_c(const Orbit& orbit);
// The first failing orbit ends the list; nothing partial is returned.
Result<std::vector<OrbitC>> orbits_to_c(const std::vector<Orbit>& orbits);

// The state fields of an orbit from its C state; codes are checked.
Result<Orbit> orbit_state_from_c(const CoordinateState& state);

struct OrbitBatch {
  std::vector<Orbit> orbits;
  std::vector<std::string> orbit_ids;
  std::vector<std::optional<std::string>> object_ids;
  static Result<OrbitBatch> make(std::vector<Orbit> orbits, std::vector<std::string> orbit_ids,
                                 std::vector<std::optional<std::string>> object_ids);
  friend bool operator==(const OrbitBatch&, const OrbitBatch&) = default;
};
// Reads every record of an engine-filled batch, the non-gravitational
// covariance and the thrust block included; the batch is not freed here.
Result<OrbitBatch> orbits_from_c(const COrbitsBatch& batch);

// The C side of a batch for the engine's orbit writers; `batch` points into it.
struct OrbitBatchC {
  std::vector<OrbitC> orbits;
  std::vector<COrbit> records;
  std::vector<std::string> id_texts;
  std::vector<std::optional<std::string>> object_texts;
  std::vector<char*> orbit_ids, object_ids;
  COrbitsBatch batch{};
};
Result<std::unique_ptr<OrbitBatchC>> orbit_batch_to_c(const OrbitBatch& batch);

Result<std::optional<WideCross>> read_param_columns(const CStateParamCross* state, std::size_t n_state,
                                                    const CParamPairCross* pairs, std::size_t n_pairs);
Result<ParamColumn> parse_param_tag(std::string_view tag);
std::string wide_column_label(const ParamColumn& column);

}  // namespace korvanis
