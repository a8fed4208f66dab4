#!/usr/bin/python3
"""Writes representation_nonlinearity_cases.inc: the departure of element
conversions from their linearisation over a covariance's own spread, computed
here with NumPy and the element conversions of tools/astrometry_model.py (not
the engine's), the Jacobian by Richardson-extrapolated central differences.

At the points x +- sqrt(6 lambda) v along each eigenpair (lambda, v) of the
Cartesian covariance P, the error e = f(x + d) - f(x) - J d (angles wrapped),
carried back through J and measured along P's axes: |diag(lambda)^-1/2 V'
J^-1 e|; the largest over the twelve points. The measure does not depend on
the elements' units, so degrees here and radians in the engine agree.

Usage: representation_nonlinearity_reference.py > representation_nonlinearity_cases.inc
"""
import math
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[3] / "tools"))
import astrometry_model as am  # noqa: E402

GM_SUN_KM3_S2 = 132712440017.987
MU = GM_SUN_KM3_S2 * 2.2297247205467538e-15
T0 = 61000.0


def convert(state, rep):
    if rep == "keplerian":
        return am.cartesian_to_keplerian(state, MU)
    if rep == "cometary":
        return am.cartesian_to_cometary(state, MU, T0)
    return am.cartesian_to_spherical(state)


def wrapped(d, rep):
    d = np.array(d, float)
    for k in am.ANGLES[rep]:
        d[k] = (d[k] + 180.0) % 360.0 - 180.0
    return d


def jacobian(x, rep):
    y0 = convert(x, rep)
    j = np.zeros((6, 6))
    for c in range(6):
        h = 1e-4 * max(abs(x[c]), 1e-2)
        cols = []
        for step in (h, h / 2):
            xp, xm = x.copy(), x.copy()
            xp[c] += step
            xm[c] -= step
            cols.append(wrapped(convert(xp, rep) - convert(xm, rep), rep) / (2 * step))
        j[:, c] = (4 * cols[1] - cols[0]) / 3
    return y0, j


def nonlinearity(x, p, rep):
    y0, j = jacobian(x, rep)
    lam, v = np.linalg.eigh(p)
    worst = 0.0
    for k in range(6):
        if lam[k] <= 1e-12 * lam[-1]:
            continue
        for sign in (-1.0, 1.0):
            d = sign * math.sqrt(6.0 * lam[k]) * v[:, k]
            e = wrapped(convert(x + d, rep) - y0, rep) - j @ d
            u = np.linalg.solve(j, e)
            keep = lam > 1e-12 * lam[-1]
            z = (v.T @ u)[keep] / np.sqrt(lam[keep])
            worst = max(worst, float(np.linalg.norm(z)))
    return worst


def covariance(seed, sigmas, correlation):
    """Position and velocity with the given principal sigmas (three each, AU and AU/day) along random
    axes of their own, the velocity axes correlated with the position ones by `correlation`."""
    rng = np.random.default_rng(seed)
    qp, _ = np.linalg.qr(rng.standard_normal((3, 3)))
    qv, _ = np.linalg.qr(rng.standard_normal((3, 3)))
    sp, sv = np.asarray(sigmas[:3]), np.asarray(sigmas[3:])
    a = np.zeros((6, 6))
    a[:3, :3] = qp * sp
    a[3:, :3] = correlation * (qv * sv)
    a[3:, 3:] = math.sqrt(1.0 - correlation ** 2) * (qv * sv)
    return a @ a.T


def main():
    main_belt = np.array([-0.66, 2.03, 0.88, -0.0107, -0.0045, -0.00055])
    neo = np.array([0.75, 0.62, 0.21, -0.0121, 0.0113, 0.0058])
    cases = [
        ("a well-determined main-belt orbit", main_belt, covariance(1, [1e-6, 3e-7, 1e-7, 1e-8, 3e-9, 1e-9], 0.5)),
        ("a main-belt orbit of a month's arc", main_belt, covariance(4, [2e-5, 3e-6, 1e-7, 2e-7, 3e-8, 1e-9], 0.9)),
        ("a main-belt orbit of a short arc", main_belt, covariance(2, [3e-3, 1e-4, 1e-6, 3e-5, 1e-6, 1e-8], 0.9)),
        ("a near-Earth orbit of a few nights", neo, covariance(3, [1e-2, 1e-3, 1e-4, 2e-4, 2e-5, 2e-6], 0.9)),
    ]
    print("// Written by representation_nonlinearity_reference.py: do not edit.")
    print("// {name, state (AU, AU/day, heliocentric ICRF at MJD %.1f TDB), covariance, representation," % T0)
    print("//  nonlinearity}")
    for name, x, p in cases:
        for rep, code in (("keplerian", "Keplerian"), ("cometary", "Cometary"), ("spherical", "Spherical")):
            eta = nonlinearity(x, p, rep)
            print("{\"%s\", {%s},\n {%s},\n coords::Representation::%s, %.17g}," % (
                name, ", ".join("%.17g" % v for v in x), ", ".join("%.17g" % v for v in p.ravel()), code, eta))


if __name__ == "__main__":
    main()
