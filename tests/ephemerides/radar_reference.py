#!/usr/bin/python3
"""Radar echoes computed independently of the engine, for the radar reference
test.

Input (a file): one line "kernel PATH" naming the SPK file of the planets, then
per echo a line "echo INDEX T_R TX_LON TX_LAT TX_HEIGHT RX_LON RX_LAT RX_HEIGHT
FREQUENCY" (receive epoch MJD TDB, geodetic WGS84 stations in degrees and
metres, transmit frequency in Hz) followed by lines "grid T X Y Z VX VY VZ":
the object's barycentric ICRF states around the echo on an ascending grid that
covers its round trip, interpolated by cubic Hermite polynomials
(ephemeris_reference.py).

Stations: erfa.gd2gc on WGS84, turned into the GCRS by the transpose of
erfa.c2t06a (IAU 2006/2000A, no polar motion) with the sample data's time
conventions (TT taken as TDB, UT1 from the smoothed TT - UTC of
tools/sample_datadir.py), velocity from the matrix's central difference over
one second (the epoch split into day and fraction, so that no bit of it is
lost); plus the Earth of python3-jplephem (399 about 3, 3 about 0). The Sun is
jplephem's body 10 at the bounce epoch.

Both light times are iterated as fixed points to the last bit: the bounce
epoch t_b = t_r - |X(t_b) - R(t_r)| / c, then the transmit epoch
t_t = t_b - |X(t_b) - T(t_t)| / c. The delay adds the Shapiro delay of each leg,
2 GM / c^3 ln((r1 + r2 + r12) / (r1 + r2 - r12)) with the IAU 2015 nominal
solar mass parameter; the Doppler shift is f (c - up rate) / (c + down rate) - f.

Output, one line per echo: INDEX DELAY_S DOPPLER_HZ T_BOUNCE T_TRANSMIT.

Usage: radar_reference.py INPUT
"""

import os
import sys

import erfa
import numpy as np
from jplephem.spk import SPK

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from ephemeris_reference import hermite  # noqa: E402
from sample_datadir import tt_minus_ut1  # noqa: E402

AU_M = 149597870700.0
C_M_S = 299792458.0
DAY = 86400.0
C = C_M_S * DAY / AU_M  # AU/day
GM_SUN = 1.3271244e20  # m^3/s^2, IAU 2015 Resolution B3
SHAPIRO_DAYS = 2.0 * GM_SUN / C_M_S**3 / DAY
MJD_TO_JD = 2400000.5


def earth(kernel, t):
    """Barycentric position (AU) and velocity (AU/day) of the Earth."""
    p1, v1 = kernel[3, 399].compute_and_differentiate(MJD_TO_JD, t)
    p2, v2 = kernel[0, 3].compute_and_differentiate(MJD_TO_JD, t)
    return (p1 + p2) / (AU_M / 1000.0), (v1 + v2) / (AU_M / 1000.0)


def itrs_to_gcrs(day, fraction):
    """At MJD day + fraction, the day whole: the epoch keeps its last bits
    through the one-second steps of the rate."""
    ut1 = fraction - float(tt_minus_ut1(np.array([day + fraction]))[0]) / DAY
    return erfa.c2t06a(MJD_TO_JD + day, fraction, MJD_TO_JD + day, ut1, 0.0, 0.0).T


def station(kernel, site, t):
    lon, lat, height = site
    itrs = erfa.gd2gc(1, np.radians(lon), np.radians(lat), height) / AU_M
    h = 1.0 / DAY
    day = np.floor(t)
    fraction = t - day
    rate = (itrs_to_gcrs(day, fraction + h) - itrs_to_gcrs(day, fraction - h)) / (2.0 * h)
    e_p, e_v = earth(kernel, t)
    return e_p + itrs_to_gcrs(day, fraction) @ itrs, e_v + rate @ itrs


def fixed_point(f, t):
    for _ in range(50):
        nxt = f(t)
        if nxt == t:
            break
        t = nxt
    return t


def shapiro(a, b, sun):
    ra, rb, rab = np.linalg.norm(a - sun), np.linalg.norm(b - sun), np.linalg.norm(a - b)
    return SHAPIRO_DAYS * np.log((ra + rb + rab) / (ra + rb - rab))


def echo(kernel, grid, t_r, tx_site, rx_site, frequency):
    r_p, r_v = station(kernel, rx_site, t_r)
    t_b = fixed_point(lambda t: t_r - np.linalg.norm(hermite(grid, t)[0] - r_p) / C, t_r)
    x_p, x_v = hermite(grid, t_b)
    t_t = fixed_point(lambda t: t_b - np.linalg.norm(x_p - station(kernel, tx_site, t)[0]) / C, t_b)
    t_p, t_v = station(kernel, tx_site, t_t)
    sun = kernel[0, 10].compute(MJD_TO_JD, t_b) / (AU_M / 1000.0)
    up, down = x_p - t_p, x_p - r_p
    delay = ((np.linalg.norm(up) + np.linalg.norm(down)) / C + shapiro(t_p, x_p, sun) + shapiro(x_p, r_p, sun)) * DAY
    up_rate = np.dot(up, x_v - t_v) / np.linalg.norm(up)
    down_rate = np.dot(down, x_v - r_v) / np.linalg.norm(down)
    doppler = frequency * (C - up_rate) / (C + down_rate) - frequency
    return delay, doppler, t_b, t_t


def main():
    kernel = None
    echoes = []
    for line in open(sys.argv[1]).read().split("\n"):
        f = line.split()
        if not f:
            continue
        if f[0] == "kernel":
            kernel = SPK.open(f[1])
        elif f[0] == "echo":
            v = [float(x) for x in f[2:10]]
            echoes.append((int(f[1]), v[0], v[1:4], v[4:7], float(f[9]), []))
        elif f[0] == "grid":
            echoes[-1][5].append([float(x) for x in f[1:8]])
    for index, t_r, tx, rx, frequency, grid in echoes:
        out = echo(kernel, np.array(grid), t_r, tx, rx, frequency)
        print(index, " ".join(repr(float(x)) for x in out))
    kernel.close()


if __name__ == "__main__":
    main()
