// The sampling paths of the dispatcher. Not carried yet: they refuse.
#include "propagation/uncertainty.h"

namespace korvanis::propagation {

PathResult run_monte_carlo(OrbitRun& run, const MonteCarlo&, OrbitPropagationResult&) {
  return std::unexpected(method_unavailable("MonteCarlo", run.orbit_id));
}

}  // namespace korvanis::propagation
