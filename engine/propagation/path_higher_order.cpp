// The second- and third-order paths of the dispatcher. Not carried yet: they refuse.
#include "propagation/uncertainty.h"

namespace korvanis::propagation {

namespace {
std::string_view requested_name(const UncertaintyMethod& method) {
  if (std::holds_alternative<GaussianMixture>(method)) return "GaussianMixture";
  if (std::holds_alternative<Auto>(method)) return "Auto";
  return "SecondOrder";
}
}  // namespace

PathResult run_second_order_wide(OrbitRun& run, OrbitPropagationResult&) {
  return std::unexpected(method_unavailable(requested_name(run.config.uncertainty_method), run.orbit_id));
}
PathResult run_third_order_wide(OrbitRun& run, OrbitPropagationResult&) {
  return std::unexpected(method_unavailable("ThirdOrder", run.orbit_id));
}
PathResult run_third_order(OrbitRun& run, OrbitPropagationResult&) {
  return std::unexpected(method_unavailable("ThirdOrder", run.orbit_id));
}
PathResult run_second_order(OrbitRun& run, const UncertaintyMethod& method, OrbitPropagationResult&) {
  return std::unexpected(method_unavailable(requested_name(method), run.orbit_id));
}

}  // namespace korvanis::propagation
