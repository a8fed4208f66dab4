#!/usr/bin/python3
"""Along- and cross-track sigmas of a sky-plane covariance, by eigen-projection.

Arguments: groups of six numbers, one per case:
  C_AA C_AD C_DD DEC EAST NORTH
the (RA, Dec) covariance in radians^2 (RA itself, not RA cos Dec), the
declination (radians) and the direction of the sky motion as (east, north)
components of any length; a zero direction stands for north.

The covariance is taken to the tangent plane, C = diag(cos Dec, 1) C_radec
diag(cos Dec, 1), decomposed as V diag(lambda) V^T by NumPy, and each sigma is
the square root of sum_i lambda_i (u . v_i)^2 for the unit vector u along the
motion and the one perpendicular to it, in arcseconds.

Prints "track_k <along> <cross>" for case k.
"""
import sys

import numpy as np

ARCSEC_PER_RADIAN = 206264.806247


def main():
    values = [float(v) for v in sys.argv[1:]]
    if len(values) % 6:
        sys.exit("six numbers a case")
    for k in range(len(values) // 6):
        c_aa, c_ad, c_dd, dec, east, north = values[6 * k:6 * k + 6]
        scale = np.diag([np.cos(dec), 1.0])
        c = scale @ np.array([[c_aa, c_ad], [c_ad, c_dd]]) @ scale
        lam, vec = np.linalg.eigh(c)
        m = np.array([east, north])
        m = np.array([0.0, 1.0]) if np.hypot(*m) == 0.0 else m / np.hypot(*m)
        n = np.array([m[1], -m[0]])
        sig = [np.sqrt(abs(np.sum(lam * (u @ vec) ** 2))) * ARCSEC_PER_RADIAN for u in (m, n)]
        print("track_%d" % k, " ".join(repr(float(s)) for s in sig))


main()
