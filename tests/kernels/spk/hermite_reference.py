#!/usr/bin/python3
"""Hermite reference states for the type 13 window test, from SciPy.

The trajectory is a heliocentric Keplerian orbit (a = 1.6 AU, e = 0.3),
sampled at irregular steps of 15 to 30 days over more than one revolution, so
that no window reproduces it exactly: near perihelion a window placed one
record off moves the interpolated position by up to 160 km for four states
and far more for two. For each degree, every query is interpolated with
scipy.interpolate.KroghInterpolator over the window the type 13 rule picks: m =
(degree + 1) / 2 states starting at min(max(e - floor(m / 2), 0), N - m), e
being the index of an epoch equal to the query, else the count of epochs below
it. Each node is repeated, so that Krogh takes the velocity as its derivative.

Epochs lie on a 1/128-day grid and queries on a 1/256-day grid, so MJD and
seconds past J2000 convert both ways exactly.

Lines (positions km, velocities km/s, epochs seconds past J2000 TDB):
  S et x y z vx vy vz             the samples, in order
  Q degree mjd x y z vx vy vz     the reference states

The script fails unless, for every degree, moving a window by one record
changes some reference position by more than 100 m: the fixture must be able
to show a misplaced window.

Usage: hermite_reference.py
"""

import bisect
import math
import sys

import numpy as np
from scipy.interpolate import KroghInterpolator

AU_KM = 149597870.7
GM_SUN = 1.32712440018e11  # km^3/s^2
J2000_MJD = 51544.5
DAY = 86400.0
DEGREES = (3, 5, 7, 11)  # windows of 2, 3, 4 and 6 states

A, ECC, INC, RAAN, ARGP = 1.6 * AU_KM, 0.3, 0.4, 1.1, 0.7
T0, M0 = 7.0e8, 5.5  # mean anomaly M0 at T0, shortly before perihelion
N = 40


def rotation():
    def rz(a):
        return np.array([[math.cos(a), -math.sin(a), 0.0], [math.sin(a), math.cos(a), 0.0], [0.0, 0.0, 1.0]])

    rx = np.array([[1.0, 0.0, 0.0], [0.0, math.cos(INC), -math.sin(INC)], [0.0, math.sin(INC), math.cos(INC)]])
    return rz(RAAN) @ rx @ rz(ARGP)


ROT = rotation()
MEAN_MOTION = math.sqrt(GM_SUN / A**3)


def kepler_state(t):
    m = M0 + MEAN_MOTION * (t - T0)
    e_anom = m
    for _ in range(50):
        e_anom -= (e_anom - ECC * math.sin(e_anom) - m) / (1.0 - ECC * math.cos(e_anom))
    b = A * math.sqrt(1.0 - ECC * ECC)
    r = A * (1.0 - ECC * math.cos(e_anom))
    e_dot = MEAN_MOTION * A / r
    p = np.array([A * (math.cos(e_anom) - ECC), b * math.sin(e_anom), 0.0])
    v = np.array([-A * math.sin(e_anom) * e_dot, b * math.cos(e_anom) * e_dot, 0.0])
    return np.concatenate([ROT @ p, ROT @ v])


def samples():
    grid = DAY / 128.0
    epochs = []
    j = round(T0 / grid)
    for k in range(N):
        epochs.append(j * grid)
        step_days = 15.0 + 15.0 * ((k * 0.6180339887) % 1.0)
        j += int(128 * step_days)
    return epochs, [kepler_state(t) for t in epochs]


def window_start(epochs, et, m, shift=0):
    e = bisect.bisect_left(epochs, et)
    return min(max(e - m // 2 + shift, 0), len(epochs) - m)


def hermite(epochs, states, et, first, m):
    nodes = np.repeat(np.array(epochs[first:first + m]), 2)
    values = np.empty((2 * m, 3))
    for i in range(m):
        values[2 * i] = states[first + i][:3]
        values[2 * i + 1] = states[first + i][3:]
    k = KroghInterpolator(nodes, values)
    return np.concatenate([k(et), k.derivative(et)])


def queries(epochs):
    """MJD TDB of the queries: mid-interval and quarter points, and three epochs."""
    out = []
    for k in range(N - 1):
        for f in (0.25, 0.5):
            out.append(J2000_MJD + (epochs[k] + f * (epochs[k + 1] - epochs[k])) / DAY)
    for k in (0, N // 2, N - 1):
        out.append(J2000_MJD + epochs[k] / DAY)
    return out


def main():
    epochs, states = samples()
    for t, s in zip(epochs, states):
        print("S", repr(t), " ".join(repr(float(v)) for v in s))
    for degree in DEGREES:
        m = (degree + 1) // 2
        moved = 0.0
        for mjd in queries(epochs):
            et = (mjd - J2000_MJD) * DAY
            first = window_start(epochs, et, m)
            ref = hermite(epochs, states, et, first, m)
            print("Q", degree, repr(mjd), " ".join(repr(float(v)) for v in ref))
            for shift in (-1, 1):
                other = window_start(epochs, et, m, shift)
                if other != first:
                    off = hermite(epochs, states, et, other, m)
                    moved = max(moved, float(np.linalg.norm(off[:3] - ref[:3])))
        if moved <= 0.1:
            sys.exit(f"degree {degree}: a window one record off moves no position by more than 100 m ({moved} km)")


if __name__ == "__main__":
    main()
