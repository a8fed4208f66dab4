// The dense trajectory of the first-order runs over the other widths of the
// wide layout (the state alone, 7, 10 to 15 and 17 variables).
#include "integrators/dense_trajectory_impl.h"

namespace korvanis::integrators {

template class DenseTrajectory<math::Jet1<6>>;
template class DenseTrajectory<math::Jet1<7>>;
template class DenseTrajectory<math::Jet1<10>>;
template class DenseTrajectory<math::Jet1<11>>;
template class DenseTrajectory<math::Jet1<12>>;
template class DenseTrajectory<math::Jet1<13>>;
template class DenseTrajectory<math::Jet1<14>>;
template class DenseTrajectory<math::Jet1<15>>;
template class DenseTrajectory<math::Jet1<17>>;

}  // namespace korvanis::integrators
