#!/usr/bin/python3
"""Geocentric astrometry of a main-belt orbit over four oppositions under the
Approximate tier, for tests/od/fit_solve_test.cpp: the truth the fits there
must recover.

The orbit starts from a heliocentric ICRF state at MJD TDB 60000 (the engine
tests' main-belt orbit), made barycentric with the Sun of the sample kernels,
and follows tests/forces/rhs_reference.py's acceleration (written
independently of the engine) under SciPy's DOP853 at rtol 1e-13 with dense
output. Each observation is the direction from the Earth's centre at the
observation epoch to the object at the emission epoch t - tau, with the
Newtonian light time tau = |r(t - tau) - E(t)| / c iterated to 1e-15 day;
astrometric (no aberration, no light deflection), ICRF. A run at rtol 1e-12
is compared and the largest difference printed as a comment: it bounds the
integration error of the table.

With --radar it writes instead round-trip radar echoes of the same
trajectory, transmitted and received at the Earth's centre: the bounce epoch
t_b = t_r - |X(t_b) - E(t_r)| / c and the transmit epoch
t_t = t_b - |X(t_b) - E(t_t)| / c as fixed points, the delay with the Sun's
Shapiro delay on each leg and the Doppler shift
f (c - up rate) / (c + down rate) - f, as tests/ephemerides/radar_reference.py
defines them (its routines are reused here).

Its output is committed as astrometry_reference.inc (three nights per
opposition), astrometry_dense.inc (twelve, for the rejection passes) and
radar_echo_reference.inc, so that the C++ tests need neither Python nor SciPy:
  tests/od/astrometry_reference.py --datadir build/sample-data/datadir \\
      > tests/od/astrometry_reference.inc
  tests/od/astrometry_reference.py --datadir build/sample-data/datadir \\
      --nights 0,1,3,6,10,15,21,28,36,45,55,66 > tests/od/astrometry_dense.inc
  tests/od/astrometry_reference.py --datadir build/sample-data/datadir --radar \\
      > tests/od/radar_echo_reference.inc
Units: MJD TDB, radians, seconds, hertz.
"""

import argparse
import math
import os
import sys

import numpy as np
from scipy.integrate import solve_ivp

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "forces"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ephemerides"))
import rhs_reference as rr  # noqa: E402
import radar_reference as radar  # noqa: E402

T0 = 60000.0
HELIOCENTRIC = (-2.1, 1.6, 0.2, -0.0068, -0.0079, 0.0009)  # AU, AU/day


def epochs(nights):
    return [T0 + 20.0 + 400.0 * k + night for k in range(4) for night in nights]

EPOCHS = epochs((0.0, 1.0, 3.0))
C_AU_PER_DAY = 173.1446326742403
# (receive epoch, transmit frequency Hz) of each echo
ECHOES = [(EPOCHS[1], 8.56e9), (EPOCHS[4], 2.38e9), (EPOCHS[8], 8.56e9)]
RAD_TO_MAS = 180.0 / math.pi * 3600.0e3


def trajectory(system, y0, rtol, end):
    def f(t, y):
        case = rr._case("mainbelt", "Approximate", "ICRF", float(t), tuple(float(q) for q in y))
        a = rr.acceleration(system, case)
        return np.array([y[3], y[4], y[5], a[0], a[1], a[2]])

    sol = solve_ivp(f, (T0, end), np.array(y0), method="DOP853", rtol=rtol, atol=rtol * 1e-3,
                    max_step=4.0, dense_output=True)
    if not sol.success:
        sys.exit("astrometry_reference: %s" % sol.message)
    return sol.sol


def astrometry(system, path, t):
    earth = system.states(t)[0][system.find("Earth").slot]
    tau = 0.0
    for _ in range(50):
        r = path(t - tau)[:3]
        rho = [r[i] - earth[i] for i in range(3)]
        d = math.sqrt(sum(q * q for q in rho))
        tau_next = d / C_AU_PER_DAY
        converged = abs(tau_next - tau) < 1e-15
        tau = tau_next
        if converged:
            break
    ra = math.atan2(rho[1], rho[0]) % (2.0 * math.pi)
    return ra, math.asin(rho[2] / d)


def echo(system, path, t_r, frequency):
    """Delay (s), Doppler shift (Hz) of an echo at the geocentre."""
    def earth(t):
        pos, vel = system.states(t)
        slot = system.find("Earth").slot
        return np.array(pos[slot]), np.array(vel[slot])

    r_p, r_v = earth(t_r)
    t_b = radar.fixed_point(lambda t: t_r - np.linalg.norm(path(t)[:3] - r_p) / radar.C, t_r)
    x = path(t_b)
    x_p, x_v = x[:3], x[3:]
    t_t = radar.fixed_point(lambda t: t_b - np.linalg.norm(x_p - earth(t)[0]) / radar.C, t_b)
    t_p, t_v = earth(t_t)
    sun = np.array(system.states(t_b)[0][system.find("Sun").slot])
    up, down = x_p - t_p, x_p - r_p
    delay = ((np.linalg.norm(up) + np.linalg.norm(down)) / radar.C + radar.shapiro(t_p, x_p, sun) +
             radar.shapiro(x_p, r_p, sun)) * radar.DAY
    up_rate = np.dot(up, x_v - t_v) / np.linalg.norm(up)
    down_rate = np.dot(down, x_v - r_v) / np.linalg.norm(down)
    doppler = frequency * (radar.C - up_rate) / (radar.C + down_rate) - frequency
    return delay, doppler


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--datadir", required=True, help="the sample data directory")
    parser.add_argument("--nights", default="0,1,3", help="day offsets of the nights in each opposition")
    parser.add_argument("--radar", action="store_true", help="write the radar echoes instead")
    args = parser.parse_args()
    times = epochs([float(n) for n in args.nights.split(",")])
    system = rr.System(rr.Data(args.datadir), "Approximate", "ICRF")
    pos, vel = system.states(T0)
    sun = system.find("Sun").slot
    y0 = [HELIOCENTRIC[i] + pos[sun][i] for i in range(3)] + [HELIOCENTRIC[3 + i] + vel[sun][i] for i in range(3)]
    fine = trajectory(system, y0, 1e-13, times[-1])
    coarse = trajectory(system, y0, 1e-12, times[-1])
    if args.radar:
        rows = [(t, f) + echo(system, fine, t, f) for t, f in ECHOES]
        worst_delay = worst_doppler = 0.0
        for t, f, delay, doppler in rows:
            delay_c, doppler_c = echo(system, coarse, t, f)
            worst_delay = max(worst_delay, abs(delay - delay_c))
            worst_doppler = max(worst_doppler, abs(doppler - doppler_c))
        print("// Generated by tests/od/astrometry_reference.py --radar; do not edit.")
        print("// { t_r (MJD TDB), frequency (Hz), delay (s), Doppler (Hz) }, geocentric; rtol 1e-12 differs by "
              "%.3g s and %.3g Hz" % (worst_delay, worst_doppler))
        for row in rows:
            print("{%r, %r, %r, %r}," % tuple(float(x) for x in row))
        return
    rows = [(t,) + astrometry(system, fine, t) for t in times]
    worst = 0.0
    for t, ra, dec in rows:
        ra_c, dec_c = astrometry(system, coarse, t)
        worst = max(worst, abs(ra - ra_c) * math.cos(dec) * RAD_TO_MAS, abs(dec - dec_c) * RAD_TO_MAS)
    print("// Generated by tests/od/astrometry_reference.py; do not edit.")
    print("// { t (MJD TDB), RA, Dec (rad, ICRF, geocentric astrometric) }; rtol 1e-12 differs by %.3g mas" % worst)
    for t, ra, dec in rows:
        print("{%r, %r, %r}," % (t, ra, dec))


if __name__ == "__main__":
    main()
