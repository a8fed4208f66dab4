#!/usr/bin/python3
"""Independent check of Lambert arcs: each input line holds a name, mu, the
first position, the velocity the engine solved there, the time of flight and
the second position. The state is carried over the time of flight by a
two-body propagation written here from scratch (universal anomaly chi found
by SciPy's brentq on the universal Kepler equation, Lagrange f and g; Vallado,
Fundamentals of Astrodynamics, 4th ed., algorithm 8), and the line printed back
is the name and the miss |r(dt) - r2| / |r2|.

Usage: lambert_arc_check.py FILE
"""
import math
import sys

import numpy as np
from scipy.optimize import brentq


def stumpff(z):
    if z > 1e-3:
        s = math.sqrt(z)
        return (1.0 - math.cos(s)) / z, (s - math.sin(s)) / s**3
    if z < -1e-3:
        s = math.sqrt(-z)
        return (math.cosh(s) - 1.0) / -z, (math.sinh(s) - s) / s**3
    return (sum((-z) ** k / math.factorial(2 * k + 2) for k in range(12)),
            sum((-z) ** k / math.factorial(2 * k + 3) for k in range(12)))


def propagate(mu, r0, v0, dt):
    n0 = float(np.linalg.norm(r0))
    rv = float(r0 @ v0)
    alpha = 2.0 / n0 - float(v0 @ v0) / mu  # 1/a
    sqrt_mu = math.sqrt(mu)

    def kepler(chi):
        z = alpha * chi * chi
        try:
            c, s = stumpff(z)
            return (rv / sqrt_mu * chi * chi * c + (1.0 - alpha * n0) * chi**3 * s + n0 * chi) - sqrt_mu * dt
        except OverflowError:
            return math.inf

    # The left side rises with chi; widen the bracket until it holds the root,
    # then pull its upper end back from where the hyperbolic functions overflow.
    lo, hi = 0.0, max(sqrt_mu * dt / n0, 1e-8)
    while kepler(hi) < 0.0:
        lo, hi = hi, 2.0 * hi
    while math.isinf(kepler(hi)):
        mid = 0.5 * (lo + hi)
        if kepler(mid) < 0.0:
            lo = mid
        else:
            hi = mid
    chi = brentq(kepler, lo, hi, xtol=1e-16, rtol=4.0 * np.finfo(float).eps, maxiter=2000)
    z = alpha * chi * chi
    c, s = stumpff(z)
    f = 1.0 - chi * chi / n0 * c
    g = dt - chi**3 / sqrt_mu * s
    return f * r0 + g * v0


def main():
    with open(sys.argv[1]) as source:
        for line in source:
            words = line.split()
            if not words:
                continue
            name, values = words[0], [float(w) for w in words[1:]]
            mu = values[0]
            r1, v1 = np.array(values[1:4]), np.array(values[4:7])
            dt, r2 = values[7], np.array(values[8:11])
            end = propagate(mu, r1, v1, dt)
            miss = np.linalg.norm(end - r2) / np.linalg.norm(r2)
            # How much the arc amplifies a relative change of v1 into one of
            # r(dt), by central differences: the solved v1 carries rounding at
            # the 1e-16 level, so a miss of 1e-16 times this is no fault.
            speed = np.linalg.norm(v1)
            gain = 0.0
            for k in range(3):
                step = np.zeros(3)
                step[k] = 1e-6 * speed
                diff = propagate(mu, r1, v1 + step, dt) - propagate(mu, r1, v1 - step, dt)
                gain = max(gain, np.linalg.norm(diff) / (2e-6 * np.linalg.norm(r2)))
            print(name, repr(float(miss)), repr(float(gain)))


if __name__ == "__main__":
    main()
