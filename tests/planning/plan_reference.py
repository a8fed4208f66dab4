#!/usr/bin/python3
"""Independent NumPy information update of a 6x6 Cartesian covariance.

Arguments: the 36 entries of the prior covariance P0 (row-major), then
measurement groups:
  o DEC SIGMA_RA SIGMA_DEC RA_ROW(6) DEC_ROW(6)   an optical position (radians)
  r SIGMA H(6)                                    a scalar radar measurement
The whole set is folded in one batch: P = (P0^-1 + sum H^T W H)^-1, with the
optical rows (cos(dec) dRA, dDec) and W = diag(SIGMA_RA^-2, SIGMA_DEC^-2).
Prints "posterior <36 values>" and, when there is a radar measurement, the
sigma of the prior and the posterior along the first one's position partials
("range_sigma <prior> <posterior>", AU).
"""
import sys

import numpy as np

args = sys.argv[1:]
p0 = np.array([float(x) for x in args[:36]]).reshape(6, 6)
information = np.linalg.inv(p0)
rest = args[36:]
first_radar = None
i = 0
while i < len(rest):
    kind = rest[i]
    if kind == "o":
        dec, s_ra, s_dec = (float(x) for x in rest[i + 1:i + 4])
        ra_row = np.array([float(x) for x in rest[i + 4:i + 10]])
        dec_row = np.array([float(x) for x in rest[i + 10:i + 16]])
        h = np.vstack([ra_row * np.cos(dec), dec_row])
        w = np.diag([1.0 / s_ra**2, 1.0 / s_dec**2])
        information = information + h.T @ w @ h
        i += 16
    elif kind == "r":
        sigma = float(rest[i + 1])
        h = np.array([float(x) for x in rest[i + 2:i + 8]])
        information = information + np.outer(h, h) / sigma**2
        if first_radar is None:
            first_radar = h
        i += 8
    else:
        raise SystemExit("unknown measurement kind " + kind)

posterior = np.linalg.inv(information)
print("posterior", " ".join(repr(float(v)) for v in posterior.ravel()))
if first_radar is not None:
    u = first_radar[:3] / np.linalg.norm(first_radar[:3])
    before = np.sqrt(u @ p0[:3, :3] @ u)
    after = np.sqrt(u @ posterior[:3, :3] @ u)
    print("range_sigma", repr(float(before)), repr(float(after)))
