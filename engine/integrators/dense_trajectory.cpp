// The dense trajectory of the nine- and sixteen-variable runs.
#include "integrators/dense_trajectory_impl.h"

namespace korvanis::integrators {

template class DenseTrajectory<math::Jet1<9>>;
template class DenseTrajectory<math::Jet1<16>>;
template StateCovarianceRecord<math::Jet1<16>> covariance_record_from_jets(const JetStateRecord<math::Jet1<16>>&,
                                                                          const std::array<double, 256>&);

}  // namespace korvanis::integrators
