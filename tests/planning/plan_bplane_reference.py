#!/usr/bin/python3
"""Reference B-planes of a plan, written with NumPy independently of the engine.

Arguments: the relative state at the close approach (6: AU, AU/day, ecliptic),
the transition matrix to it (36, row order, ecliptic initial state), the frame
of the covariances ("icrf" or "ecliptic"), then any number of 6x6 covariances
(36 entries each, AU-based). Each covariance is rotated into the ecliptic by
the J2000 obliquity 84381.448" (IAU 1976) computed here, mapped to the approach
as Phi P Phi^T, and its B-plane taken with the Earth's GM 398600.4415 km^3/s^2
by ../events/b_plane_reference.py. Prints one line "plane_<k> B.T B.R |B|
v_inf sigma_TT sigma_TR sigma_RR semi-major semi-minor angle" per covariance.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "events"))
from b_plane_reference import b_plane  # noqa: E402

args = sys.argv[1:]
state = [float(x) for x in args[:6]]
phi = np.array([float(x) for x in args[6:42]]).reshape(6, 6)
frame = args[42]
eps = np.radians(84381.448 / 3600.0)
rx = np.array([[1.0, 0.0, 0.0], [0.0, np.cos(eps), np.sin(eps)], [0.0, -np.sin(eps), np.cos(eps)]])
rotation = np.kron(np.eye(2), rx) if frame == "icrf" else np.eye(6)
rest = [float(x) for x in args[43:]]
for k in range(len(rest) // 36):
    p = np.array(rest[36 * k:36 * (k + 1)]).reshape(6, 6)
    p_ca = phi @ rotation @ p @ rotation.T @ phi.T
    values = b_plane(state + [398600.4415] + list(p_ca.ravel()))
    print("plane_%d" % k, " ".join(repr(float(v)) for v in values))
