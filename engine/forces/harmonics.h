// Spherical-harmonic gravity of one perturber node, as the object feels it when
// close to the node: the node's central attraction, the non-spherical part of
// its field when it carries a harmonics model, and the point-mass attraction of
// each of its satellites (one level).
//
// The field part is Cunningham's recursion for the unnormalised solid harmonics
// V_nm, W_nm of the body-fixed position and the gradient of
// U = (GM/R) Σ_{n=2..N} Σ_m (C_nm V_nm + S_nm W_nm) built from them
// (Montenbruck & Gill, Satellite Orbits, 2000, sec. 3.2.4-3.2.5, eqs. 3.30-3.33),
// rotated back into the integration frame. Degrees 0 and 1 of the field are never
// used: the central term is the node's own GM.
//
// Units: positions AU in the integration frame, epoch MJD TDB, result AU/day².
// The field's GM (km³/s²) and radius (km) are converted with 149597870.7 km per
// AU and 86400 s per day (149597870.7³ = 3.347928975810748e24 as a double).
//
// Only the object's position carries partials; perturber positions, rotations
// and coefficients are plain doubles. On first-order jets the term is evaluated
// on plain doubles with its 3×3 Jacobian (the central terms' in closed form,
// the field's from the harmonics one degree further, Cunningham's relations
// applied twice), which is chained onto the object's gradients, so the wide
// gradients are touched once; the values are those on doubles bit for bit.
//
// Internal faults (invariants the system builder keeps): a node or satellite
// state slot of 32 or more, a harmonics model without a field or of a degree
// above its field's, and a body rotation that cannot be evaluated ("Harmonics
// rotation should never fail").
#pragma once

#include <span>

#include "forces/harmonics_cache.h"
#include "forces/perturber.h"
#include "forces/point_mass.h"
#include "forces/scalars.h"

namespace korvanis::forces {

// The barycentric positions of the perturbers at one epoch, by state slot (AU).
using PerturberPositions = std::span<const Vec3<double>, kMaxStateSlots>;

// Overwrites out with the acceleration the node exerts on an object at r, given
// relative to the integration origin whose position is origin (same frame and
// reference as positions). A body rotation goes through the orbit's cache
// (harmonics_cache.h): a hit needs both the epoch's bit pattern and the node's
// state slot, and a miss evaluates the orientation and takes the slot filled
// longest ago. A fixed pole is evaluated
// on every call and leaves the cache alone. Degrees above 10 take their working
// arrays from the heap; up to 10 nothing is allocated.
template <ForceScalar S>
void spherical_harmonics_acceleration(Vec3<S>& out, const PerturberNode& node, PerturberPositions positions,
                                      const Vec3<S>& r, const Vec3<double>& origin, HarmonicsRotationCache& cache,
                                      double t);

#define KORVANIS_FORCES_HARMONICS_EXTERN(T)                                                                   \
  extern template void spherical_harmonics_acceleration<T>(Vec3<T>&, const PerturberNode&, PerturberPositions, \
                                                           const Vec3<T>&, const Vec3<double>&,               \
                                                           HarmonicsRotationCache&, double);
KORVANIS_FORCES_HARMONICS_EXTERN(double)
KORVANIS_FORCE_SCALARS_FIRST_ORDER(KORVANIS_FORCES_HARMONICS_EXTERN)
KORVANIS_FORCE_SCALARS_SECOND_ORDER(KORVANIS_FORCES_HARMONICS_EXTERN)
KORVANIS_FORCE_SCALARS_THIRD_ORDER(KORVANIS_FORCES_HARMONICS_EXTERN)
#undef KORVANIS_FORCES_HARMONICS_EXTERN

}  // namespace korvanis::forces
