#!/usr/bin/python3
"""Independent NumPy reference for the chi-square with which an excluded
observation asks to return to a fit: r^T (W^-1 + C)^-1 r, W the measurement's
weight (2x2, correlated), C the fit's predicted covariance of the residual
(J P J^T for a 2x6 partials block J and a 6x6 covariance P).

Prints "case<k> r0 r1 w00 w01 w10 w11 c00 c01 c10 c11 chi2" lines, in repr
form so they read back exactly.
"""
import numpy as np

rng = np.random.default_rng(61)
for k in range(6):
    sigma = 10.0 ** rng.uniform(-7, -5, 2)  # radians, 0.02-2 arcsec
    rho = rng.uniform(-0.8, 0.8)
    cov = np.array([[sigma[0] ** 2, rho * sigma[0] * sigma[1]], [rho * sigma[0] * sigma[1], sigma[1] ** 2]])
    w = np.linalg.inv(cov)
    a = rng.normal(size=(6, 6))
    p = a @ a.T * 10.0 ** rng.uniform(-14, -10)
    j = rng.normal(size=(2, 6))
    c = j @ p @ j.T
    r = rng.normal(size=2) * np.sqrt(np.diag(cov + c)) * 3.0
    chi2 = r @ np.linalg.solve(np.linalg.inv(w) + c, r)
    print(f"case{k}", " ".join(repr(float(v)) for v in np.concatenate([r, w.ravel(), c.ravel(), [chi2]])))
