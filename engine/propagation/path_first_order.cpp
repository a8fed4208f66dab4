// The first-order and plain-number paths of the dispatcher.
#include "propagation/uncertainty.h"

namespace korvanis::propagation {

PathResult run_first_order_wide(OrbitRun& run, OrbitPropagationResult&) {
  return std::unexpected(method_unavailable("FirstOrder", run.orbit_id));
}
PathResult run_first_order(OrbitRun& run, OrbitPropagationResult&) {
  return std::unexpected(method_unavailable("FirstOrder", run.orbit_id));
}
PathResult run_plain(OrbitRun& run, OrbitPropagationResult&) {
  return std::unexpected(method_unavailable("FirstOrder", run.orbit_id));
}

}  // namespace korvanis::propagation
