// The right-hand side of one small body's equations of motion: its acceleration
// at an epoch, relative to the integration origin in force, evaluated on jets.
// The position and velocity jets carry the partials with respect to the initial
// state and the solved force parameters enter as jet variables, so the
// acceleration carries its own partials and no variational equations are
// written separately.
//
// Units: AU, days, AU/day, AU/day², MJD TDB; vectors in the system's
// integration frame. The terms, summed into one accumulator in this order:
//  1. the post-Newtonian correction of the Sun's field at the barycentric state
//     (point_mass.h), less the origin body's own correction when an origin body
//     is in force (the origin's list without the entries at its own position);
//  2. the Marsden, radiation-pressure and thrust terms (nongrav.h), the first
//     two about the Sun node's state;
//  3. the gravity of each acting top-level node in list order, in the form the
//     plan gave it (forces/orbit_params.h; full: harmonics.h) and, with an origin
//     body, minus that body's acceleration due to the node (each mass once: the
//     node's own GM at its position and each satellite's at its position).
// An origin that names no top-level node (the Moon) counts as the barycentre.
//
// Perturber states are plain doubles from the workspace's cache, fetched once
// per distinct epoch; origin shifts and indirect terms move only value parts.
// On first-order jets every Newtonian point-mass term is formed on doubles with
// its Jacobian and the sum of the Jacobians meets the object's gradients once.
// Values are formed by the same operations on every scalar, so a jet's value
// equals the double result bit for bit. Nothing allocates; an error result
// carries an allocated text.
#pragma once

#include <expected>
#include <string>

#include "forces/orbit_params.h"
#include "forces/scalars.h"
#include "forces/system.h"
#include "forces/workspace.h"
#include "math/jet_vec3.h"

namespace korvanis::forces {

using math::Vec3;

// Writes the acceleration of the body at r, v (relative to params.origin) at t
// into out, or returns an error text: the SPK error's text when the perturber
// states cannot be had at t, the Kepler back-propagation's text when the
// Marsden time delay fails. `plan` must come from plan_forces(system, params)
// with the current excluded perturbers and thrust arcs; anything else, and a
// parameter index at or above the jet's width, is an internal fault.
template <ForceScalar S>
std::expected<void, std::string> variational_dynamics(Vec3<S>& out, const DynamicalSystem& system, const Vec3<S>& r,
                                                      const Vec3<S>& v, const OrbitParams& params,
                                                      const ForcePlan& plan, ForceEvalWorkspace& workspace, double t);

#define KORVANIS_FORCES_EOM_EXTERN(T)                                                                         \
  extern template std::expected<void, std::string> variational_dynamics<T>(                                  \
      Vec3<T>&, const DynamicalSystem&, const Vec3<T>&, const Vec3<T>&, const OrbitParams&, const ForcePlan&, \
      ForceEvalWorkspace&, double);
KORVANIS_FORCES_EOM_EXTERN(double)
KORVANIS_FORCE_SCALARS_FIRST_ORDER(KORVANIS_FORCES_EOM_EXTERN)
KORVANIS_FORCE_SCALARS_SECOND_ORDER(KORVANIS_FORCES_EOM_EXTERN)
KORVANIS_FORCE_SCALARS_THIRD_ORDER(KORVANIS_FORCES_EOM_EXTERN)
#undef KORVANIS_FORCES_EOM_EXTERN

}  // namespace korvanis::forces
