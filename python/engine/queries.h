// The wrapper's side of the queries that read a context's kernels without
// propagating (body states, observer states) and of the batch coordinate
// transform. Each makes the whole engine call: converts its arguments, calls
// through the function table, reads the result and releases it exactly once,
// also when reading fails. Nothing here touches Python, so the bindings run
// these with the interpreter lock released.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bodies.h"
#include "korvanis.h"
#include "wrapper.h"

namespace korvanis {

// One state of a kernel body; epochs are always TDB.
struct BodyState {
  double epoch_mjd_tdb = 0.0;
  Body origin;
  std::array<double, 6> state{};
  int32_t frame = 0;
};

// One observatory at one epoch: a request of an ephemeris call (any scale) or
// a result of get_observers (always TDB).
struct ObserverState {
  std::string obs_code;
  double epoch = 0.0;
  int32_t epoch_scale = 1;
  Body origin;
  std::array<double, 6> state{};
  int32_t frame = 0;
  std::optional<int32_t> observing_night;
};

// One row of a coordinate table: elements in `representation`, angles in degrees.
struct CoordinateRow {
  double epoch_mjd_tdb = 0.0;
  std::array<double, 6> elements{};
  std::optional<std::array<double, 36>> covariance;  // 6x6, row-major
  int32_t representation = 0;
  int32_t frame = 0;
  Body origin;
};

Result<std::vector<BodyState>> get_states(const KorvanisContext* context, Body target, Body center,
                                          const std::vector<Epoch>& epochs, int32_t frame);
// One state per (code, epoch), code-major, as the engine orders them.
Result<std::vector<ObserverState>> get_observers(const KorvanisContext* context, const std::vector<std::string>& codes,
                                                 const std::vector<Epoch>& epochs, int32_t frame, Body origin);

// Observer requests of an ephemeris call: codes of at most 3 bytes (longer
// ones are refused, never cut), epochs to MJD TDB; the first failure ends the list.
Result<std::vector<CObserverState>> observer_requests_to_c(const std::vector<ObserverState>& observers);

CoordinateState coordinate_state_to_c(const CoordinateRow& row);
// Checks the codes the engine wrote: representation 0..3, frame 0..2, a known origin.
Result<CoordinateRow> coordinate_state_from_c(const CoordinateState& c);
// Row i of the result is row i of the input; an empty table makes no engine call.
Result<std::vector<CoordinateRow>> transform_states(const KorvanisContext* context, const std::vector<CoordinateRow>& rows,
                                                    int32_t representation, int32_t frame, Body origin);

}  // namespace korvanis
