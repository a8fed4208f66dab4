#!/usr/bin/python3
"""Reference solutions of Lambert's problem, written independently of the
engine: the single-revolution prograde transfer between two heliocentric
positions in a given time, from the universal-variable time equation (Bate,
Mueller and White, Fundamentals of Astrodynamics, 1971, 5.3)

    sqrt(mu) t(z) = (y/C)^(3/2) S + A sqrt(y),  y = r1 + r2 + A (z S - 1)/sqrt(C),

with C, S the Stumpff functions c2, c3, solved by SciPy's brentq over the whole
single-revolution range of z instead of Newton's method. t(z) rises with z; where
y < 0 the arc does not exist, below the root the short way round (t -> 0 at the
edge) and above it the long way round. The velocities follow from the Lagrange
coefficients f = 1 - y/r1, g = A sqrt(y/mu), g_dot = 1 - y/r2.

Output, one case a line: name, the relative tolerance the engine must meet, the
two positions, the transfer time (days), z, then the velocities at both ends.
"""
import math

import numpy as np
from scipy.optimize import brentq

MU = 0.00029591220828411956


def stumpff(z):
    if z > 1e-2:
        s = math.sqrt(z)
        return (1.0 - math.cos(s)) / z, (s - math.sin(s)) / s**3
    if z < -1e-2:
        s = math.sqrt(-z)
        return (math.cosh(s) - 1.0) / -z, (math.sinh(s) - s) / s**3
    return (sum((-z) ** k / math.factorial(2 * k + 2) for k in range(10)),
            sum((-z) ** k / math.factorial(2 * k + 3) for k in range(10)))


def solve(r1, r2, dt):
    n1, n2 = np.linalg.norm(r1), np.linalg.norm(r2)
    cos_t = float(np.clip(r1 @ r2 / (n1 * n2), -1.0, 1.0))
    sin_t = math.sqrt(1.0 - cos_t * cos_t) * (1.0 if np.cross(r1, r2)[2] >= 0.0 else -1.0)
    a = sin_t * math.sqrt(n1 * n2 / (1.0 - cos_t))

    def y_of(z):
        c, s = stumpff(z)
        return n1 + n2 + a * (z * s - 1.0) / math.sqrt(c)

    def f(z):
        c, s = stumpff(z)
        y = y_of(z)
        if y < 0.0:
            return -dt if a > 0.0 else 1e300
        return ((y / c) ** 1.5 * s + a * math.sqrt(y)) / math.sqrt(MU) - dt

    lo, hi = -1.0, 4.0 * math.pi**2 * (1.0 - 1e-6)
    while f(lo) > 0.0:
        lo *= 2.0
    z = brentq(f, lo, hi, xtol=1e-15, rtol=4.0 * np.finfo(float).eps, maxiter=1000)
    y = y_of(z)
    g = a * math.sqrt(y / MU)
    v1 = (r2 - (1.0 - y / n1) * r1) / g
    v2 = ((1.0 - y / n2) * r2 - r1) / g
    return z, v1, v2


def rotated(r, degrees, scale):
    t = math.radians(degrees)
    return scale * np.array([math.cos(t) * r[0] - math.sin(t) * r[1], math.sin(t) * r[0] + math.cos(t) * r[1], r[2]])


FIRST = np.array([1.0, 0.1, 0.02])
CASES = [
    # name, second position, transfer time, tolerance
    ("short_way_elliptic", rotated(FIRST, 100.0, 1.4), 150.0, 1e-11),
    ("long_way_elliptic", rotated(FIRST, 230.0, 1.3), 400.0, 1e-11),
    ("near_180_short_way", rotated(FIRST, 179.9, 1.2), 200.0, 1e-9),
    ("near_180_long_way", rotated(FIRST, 180.1, 1.2), 200.0, 1e-9),
    ("near_parabolic", rotated(FIRST, 90.0, 1.5), 81.45, 1e-10),
    ("short_way_hyperbolic", rotated(FIRST, 60.0, 2.0), 30.0, 1e-11),
    ("long_way_hyperbolic", rotated(FIRST, 200.0, 2.5), 80.0, 1e-11),
    ("tiny_time", rotated(FIRST, 0.5, 1.0001), 0.2, 1e-9),
    ("large_time_short_way", rotated(FIRST, 40.0, 1.1), 700.0, 1e-9),
]


def main():
    for name, second, dt, tol in CASES:
        z, v1, v2 = solve(FIRST, second, dt)
        values = [*FIRST, *second, dt, z, *v1, *v2]
        print(name, repr(tol), " ".join(repr(float(v)) for v in values))


if __name__ == "__main__":
    main()
