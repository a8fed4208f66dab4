#!/usr/bin/python3
"""Optical ephemeris rows computed independently of the engine's geometry, for
the ephemeris reference test.

Input (a file): one line "kernel PATH" naming the SPK file of the planets, then
per row a line "row INDEX T OX OY OZ OVX OVY OVZ ITERATIONS TOLERANCE" (request
epoch MJD TDB, observer barycentric ICRF state in AU and AU/day, the light-time
settings) followed by lines "grid T X Y Z VX VY VZ": the object's barycentric
ICRF states around the row, on an ascending grid that covers its light time.

Between grid epochs the object is interpolated by cubic Hermite polynomials of
position and velocity; the light time is the same Newton iteration on
tau - |r(t - tau) - o| / c the engine documents (with its guard and linearised
fallback). The topocentric state goes through python3-erfa's pv2s for range,
right ascension, declination and their rates; phase angle, elongation and lunar
elongation are erfa's sepp between vectors from python3-jplephem's states of
the Sun (10 about 0), the Earth (399 about 3 plus 3 about 0) and the Moon (301
about 3 plus 3 about 0) at the request epoch.

Output, one line per row:
  INDEX RHO RA DEC RHO_RATE RA_RATE DEC_RATE LIGHT_TIME PHASE ELONGATION LUNAR_ELONGATION
(AU, radians, AU/day, radians/day, days; RA in [0, 2 pi)).

Usage: ephemeris_reference.py INPUT
"""

import sys

import erfa
import numpy as np
from jplephem.spk import SPK

C = 173.1446326742403  # AU/day
AU_KM = 149597870.7
MJD_TO_JD = 2400000.5


def hermite(grid, t):
    """Position and velocity at t from the bracketing grid states."""
    epochs = grid[:, 0]
    k = int(np.searchsorted(epochs, t))
    k = min(max(k, 1), len(epochs) - 1)
    t0, t1 = epochs[k - 1], epochs[k]
    if not (t0 - 1e-12 <= t <= t1 + 1e-12):
        raise SystemExit("epoch %r outside the grid" % t)
    h = t1 - t0
    s = (t - t0) / h
    p0, v0 = grid[k - 1, 1:4], grid[k - 1, 4:7]
    p1, v1 = grid[k, 1:4], grid[k, 4:7]
    h00 = 2 * s**3 - 3 * s**2 + 1
    h10 = s**3 - 2 * s**2 + s
    h01 = -2 * s**3 + 3 * s**2
    h11 = s**3 - s**2
    pos = h00 * p0 + h10 * h * v0 + h01 * p1 + h11 * h * v1
    d00 = (6 * s**2 - 6 * s) / h
    d10 = 3 * s**2 - 4 * s + 1
    d01 = (-6 * s**2 + 6 * s) / h
    d11 = 3 * s**2 - 2 * s
    vel = d00 * p0 + d10 * v0 + d01 * p1 + d11 * v1
    return pos, vel


def newton(tau, d, rho, vel):
    return tau - (tau - rho / C) / (1.0 + np.dot(d, vel) / (rho * C))


def light_time(grid, t, obs, iterations, tolerance):
    r_t, v_t = hermite(grid, t)
    rho0 = np.linalg.norm(r_t - obs)
    tau0 = rho0 / C
    tau = tau0
    for _ in range(iterations):
        r, v = hermite(grid, t - tau)
        d = r - obs
        rho = np.linalg.norm(d)
        if rho > 10.0 * rho0:
            break
        nxt = newton(tau, d, rho, v)
        if tolerance > abs(nxt - tau):
            return nxt, r, v
        tau = nxt
    r_lin = r_t - tau0 * v_t
    d = r_lin - obs
    return newton(tau0, d, np.linalg.norm(d), v_t), r_lin, v_t


def body(kernel, chain, t):
    """Barycentric position (AU) from a chain of (center, target) legs; the
    Julian date goes in two parts, so that no digit of t is lost."""
    return sum(kernel[c, b].compute(MJD_TO_JD, t) for c, b in chain) / AU_KM


def main():
    lines = open(sys.argv[1]).read().split("\n")
    kernel = None
    rows = []
    for line in lines:
        f = line.split()
        if not f:
            continue
        if f[0] == "kernel":
            kernel = SPK.open(f[1])
        elif f[0] == "row":
            rows.append((int(f[1]), [float(x) for x in f[2:9]], int(f[9]), float(f[10]), []))
        elif f[0] == "grid":
            rows[-1][4].append([float(x) for x in f[1:8]])
    for index, values, iterations, tolerance, grid in rows:
        t = values[0]
        obs, obs_v = np.array(values[1:4]), np.array(values[4:7])
        tau, r, v = light_time(np.array(grid), t, obs, iterations, tolerance)
        pv = np.zeros((), dtype=erfa.dt_pv)
        pv["p"] = r - obs
        pv["v"] = v - obs_v
        ra, dec, rho, ra_rate, dec_rate, rho_rate = erfa.pv2s(pv)
        ra = float(ra) % (2.0 * np.pi)
        sun = body(kernel, [(0, 10)], t)
        moon = body(kernel, [(0, 3), (3, 301)], t)
        phase = erfa.sepp(sun - r, obs - r)
        elongation = erfa.sepp(sun - obs, r - obs)
        lunar = erfa.sepp(moon - obs, r - obs)
        out = [rho, ra, dec, rho_rate, ra_rate, dec_rate, tau, phase, elongation, lunar]
        print(index, " ".join(repr(float(x)) for x in out))
    kernel.close()


if __name__ == "__main__":
    main()
