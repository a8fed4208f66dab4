// The wrapper's side of a propagation: the configuration record and its C
// options, the engine call, and the engine's result read back and validated.
// Nothing here touches Python, so all of it runs with the interpreter lock
// released, except the covariance queries, which only read the kept result.
//
// The engine's 64-byte result record is kept whole in a heap box (the
// covariance queries need its retained handle) and freed exactly once, by the
// PropagateResult destructor. Rows are validated once on reading and then
// read straight from the engine's array when the columns are filled; events
// and mixture chains are copied out, since they carry texts.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bodies.h"
#include "engine_api.h"
#include "korvanis.h"
#include "orbits.h"
#include "wrapper.h"

namespace korvanis {

// Codes 0 FIRST_ORDER .. 5 GAUSSIAN_MIXTURE, as on the C side.
struct UncertaintyMethodConfig {
  CUncertaintyMethod c{};
};

struct PropagationConfig {
  int32_t force_model = 0;
  std::vector<Body> excluded_perturbers;
  UncertaintyMethodConfig uncertainty_method;
  bool compute_stm = false;
  int32_t frame = 0;
  struct Events {
    bool close_approaches = true, impacts = true, atmospheric = true, possible_impacts = true, shadow_events = true;
    std::vector<Body> body_filter;
    bool dense_output = false;
    double dense_output_cadence_days = 5.0 / 1440.0;
  } events;
  struct Diagnostics {
    bool sensitivity = false, nonlinearity = false, lyapunov = false, keyholes = false, bifurcations = false;
    uint64_t sample_stride = 0;
    std::optional<double> sensitivity_threshold, lyapunov_threshold, nonlinearity_threshold;
  } diagnostics;
  uint64_t num_threads = 0;
  struct Advanced {
    bool dop853 = false;
    double epsilon = 1e-9;
    std::optional<double> dt_initial, dt_min;
    double encounter_timescale_divisor = 1000.0;
    uint64_t max_steps = 10000000, max_dense_steps = 100000;
    bool cache_integrator_steps = false;
    bool origin_switching = true;
    double hysteresis = 0.2;
  } advanced;
  bool exclude_and_integrate = false;  // ephemeris_overlap_policy
};

// The C options with the two NAIF-id arrays they point into.
struct PropagationOptionsC {
  CPropagationOptions options{};
  std::vector<int32_t> excluded, body_filter;
};
std::unique_ptr<PropagationOptionsC> propagation_config_to_c(const PropagationConfig& config);

struct PropagateEvent {
  std::string event_type, orbit_id, object_id;
  std::optional<Body> body;
  std::optional<int32_t> n_periapses;
  std::optional<uint8_t> previous_kind, resolved_kind;
  CEventRecord numbers{};  // the doubles and the epoch; its texts are null
};

struct MixtureComponent {
  double weight = 0.0;
  std::array<double, 6> mean{};
  std::array<double, 36> covariance{};
  int32_t frame = 0;
  Body origin{Body::SolarSystemBarycenter, 0};
};
struct MixtureChain {
  std::string orbit_id;
  std::vector<double> ca_epochs;
  std::vector<std::vector<MixtureComponent>> groups;  // one per CA epoch
};

class PropagateResult {
 public:
  PropagateResult() = default;
  PropagateResult(const PropagateResult&) = delete;
  PropagateResult& operator=(const PropagateResult&) = delete;
  PropagateResult(PropagateResult&&) = default;
  PropagateResult& operator=(PropagateResult&&) = default;
  ~PropagateResult();

  const CPropagationResult& record() const { return *record_; }
  std::size_t row_count() const { return record_ ? record_->n_rows : 0; }
  const CPropagationRow& row(std::size_t i) const { return record_->rows[i]; }

  std::vector<std::optional<WideCross>> wide;  // per row
  std::vector<PropagateEvent> events;
  std::vector<MixtureChain> chains;            // one per input orbit

 private:
  friend Result<PropagateResult> read_propagation_result(std::unique_ptr<CPropagationResult> record,
                                                         std::size_t n_orbits);
  std::unique_ptr<CPropagationResult> record_;
};

// Takes over the engine's record: on failure it is freed before the error returns.
Result<PropagateResult> read_propagation_result(std::unique_ptr<CPropagationResult> record, std::size_t n_orbits);

// Converts, calls the engine (through `handle` when given) and reads the result.
// A non-zero status is the engine's last error with that status.
Result<PropagateResult> propagate_orbits(const KorvanisContext* context, const KorvanisBuiltSystem* handle,
                                         const std::vector<Orbit>& orbits, const std::vector<double>& epochs_mjd_tdb,
                                         const PropagationConfig& config);

struct TaggedCovariance {
  std::array<double, 6> state{};
  std::array<double, 36> matrix{};
  uint8_t kind = 0;
  std::optional<uint64_t> mc_seed;
  std::optional<std::array<double, 6>> mean_shift_prop, mean_shift_input;
  uint8_t quality = 0;
  double quality_value = 0.0;
  int32_t frame = 0;
  Body origin{Body::SolarSystemBarycenter, 0};
  bool solves_a1 = false, solves_a2 = false, solves_a3 = false;
  int32_t thrust_segments = 0;
  uint32_t solved_width = 0;
  uint8_t target_functional = 0;
};
Result<TaggedCovariance> read_tagged_covariance(const CTaggedCovariance& c);

}  // namespace korvanis
