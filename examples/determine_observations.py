#!/usr/bin/python3
"""Writes the synthetic astrometry of the orbit-determination example.

A main-belt orbit with fixed osculating elements (ELEMENTS, heliocentric
ecliptic J2000 at MJD 61079.0 TDB) is integrated here, independently of the
engine: SciPy's DOP853 on the Newtonian pull of the Sun, the eight planetary
barycentres (Mercury, Venus, Mars ... Pluto), the Earth and the Moon, with
the Sun's post-Newtonian term, every body read from the DE405 sample kernel
with jplephem. The site is Mauna Kea (568) of the sample obscodes_extended.json,
turned into the celestial frame by ERFA's IAU 2006/2000A Earth orientation
with UT1 = UTC and no polar motion (as the sample Earth-orientation files
have it). Each position is astrometric: the object at the light-time
corrected epoch seen from the site's barycentric position at the observation
epoch, without aberration or light deflection.

What remains between this model and the engine's Standard tier: the sixteen
perturbing asteroids (two-body stand-ins on the sample data), whose pull
moves a main-belt orbit by at most a few km over these two months, nearly
all of it absorbed by the fitted state, and light deflection by the Sun (a
few milliarcseconds at these elongations). Both stay far below the 0.3"
noise, so the fit is limited by the noise alone.

The noise is Gaussian, 0.3" in each coordinate, from NumPy's generator with
a fixed seed; three observations get gross errors of several arcseconds.

Usage: determine_observations.py DATA_DIR > examples/determine_observations.psv
"""
import json
import math
import pathlib
import re
import sys

import erfa
import numpy as np
from jplephem.spk import SPK
from scipy.integrate import solve_ivp

SEED = 20260208
EPOCH = 61079.0  # MJD TDB of the elements: 2026-02-08, near opposition
# a (AU), e, i, node, argument of perihelion, mean anomaly (deg), heliocentric
# ecliptic J2000.
ELEMENTS = (2.4512, 0.1386, 7.214, 112.37, 63.95, 310.62)
STATION = "568"
SIGMA_ARCSEC = 0.3
# Days after 2026-01-10 of the nights, three exposures a night 25 min apart.
NIGHTS = (0, 1, 9, 21, 22, 38, 52, 53, 60)
FIRST_NIGHT_UTC = (2026, 1, 10, 9, 30)  # 09:30 UTC, just before local midnight
PER_NIGHT = 3
SPACING_MIN = 25.0
# (index, RA*cos(Dec) offset, Dec offset) in arcsec: the gross errors.
OUTLIERS = ((7, 6.0, -2.0), (13, 0.0, 9.0), (22, -7.5, 4.0))

DE405_AU_KM = 149597870.691
C_KM_S = 299792.458
C_AU_D = C_KM_S * 86400.0 / DE405_AU_KM
OBLIQUITY = math.radians(84381.448 / 3600.0)  # J2000, IAU 1976
EARTH_RADIUS_KM = 6378.137
MJD0 = 2400000.5


def read_gm(path):
    """GMs (AU^3/day^2) by NAIF id from the text kernel."""
    gm = {}
    for m in re.finditer(r"BODY(\d+)_GM\s*=\s*\(\s*([0-9.Ee+-]+)\s*\)", path.read_text()):
        gm[int(m.group(1))] = float(m.group(2)) * 86400.0**2 / DE405_AU_KM**3
    return gm


class Bodies:
    def __init__(self, kernel):
        self.kernel = kernel

    def position(self, naif, jd):
        """Barycentric ICRF position (AU) of a body at TDB Julian date jd."""
        k = self.kernel
        if naif in (399, 301):
            return (k[0, 3].compute(jd) + k[3, naif].compute(jd)) / DE405_AU_KM
        return k[0, naif].compute(jd) / DE405_AU_KM


PERTURBERS = (10, 1, 2, 399, 301, 4, 5, 6, 7, 8, 9)


def ecliptic_to_icrf(v):
    c, s = math.cos(OBLIQUITY), math.sin(OBLIQUITY)
    return np.array([v[0], c * v[1] - s * v[2], s * v[1] + c * v[2]])


def kepler_state(elements, gm):
    a, e, i, node, peri, m = elements
    i, node, peri, m = (math.radians(x) for x in (i, node, peri, m))
    E = m
    for _ in range(50):
        E -= (E - e * math.sin(E) - m) / (1.0 - e * math.cos(E))
    nu = 2.0 * math.atan2(math.sqrt(1 + e) * math.sin(E / 2), math.sqrt(1 - e) * math.cos(E / 2))
    p = a * (1 - e * e)
    r = p / (1 + e * math.cos(nu))
    rp = np.array([r * math.cos(nu), r * math.sin(nu), 0.0])
    vp = math.sqrt(gm / p) * np.array([-math.sin(nu), e + math.cos(nu), 0.0])
    cO, sO, ci, si, cw, sw = math.cos(node), math.sin(node), math.cos(i), math.sin(i), math.cos(peri), math.sin(peri)
    rot = np.array([[cO * cw - sO * sw * ci, -cO * sw - sO * cw * ci, sO * si],
                    [sO * cw + cO * sw * ci, -sO * sw + cO * cw * ci, -cO * si],
                    [sw * si, cw * si, ci]])
    return rot @ rp, rot @ vp


def main():
    data = pathlib.Path(sys.argv[1])
    kernel = SPK.open(str(data / "de440.bsp"))
    gm = read_gm(data / "gm_de440.tpc")
    bodies = Bodies(kernel)
    site = json.loads((data / "obscodes_extended.json").read_text())[STATION]

    # Heliocentric ecliptic elements -> barycentric ICRF state.
    jd0 = MJD0 + EPOCH
    r, v = kepler_state(ELEMENTS, gm[10])
    sun_p, sun_v = kernel[0, 10].compute_and_differentiate(jd0)
    state0 = np.concatenate([ecliptic_to_icrf(r) + sun_p / DE405_AU_KM, ecliptic_to_icrf(v) + sun_v / DE405_AU_KM])

    def rhs(t, y):
        jd = MJD0 + t
        pos, vel = y[:3], y[3:]
        acc = np.zeros(3)
        for naif in PERTURBERS:
            d = bodies.position(naif, jd) - pos
            acc += gm[naif] * d / np.dot(d, d) ** 1.5
        # The Sun's post-Newtonian term (PPN beta = gamma = 1), heliocentric.
        sp, sv = kernel[0, 10].compute_and_differentiate(jd)
        rh, vh = pos - sp / DE405_AU_KM, vel - sv / DE405_AU_KM
        rn = np.linalg.norm(rh)
        mu = gm[10]
        acc += mu / (C_AU_D**2 * rn**3) * ((4 * mu / rn - vh @ vh) * rh + 4 * (rh @ vh) * vh)
        return np.concatenate([vel, acc])

    # The exposures (UTC), then their TT and TDB.
    y, mo, d, h, mi = FIRST_NIGHT_UTC
    start1, start2 = erfa.dtf2d("UTC", y, mo, d, h, mi, 0.0)
    times = []
    for night in NIGHTS:
        for k in range(PER_NIGHT):
            times.append((start1, start2 + night + k * SPACING_MIN / 1440.0))

    lon = math.radians(site["Longitude"])
    itrs = EARTH_RADIUS_KM / DE405_AU_KM * np.array(
        [site["cos"] * math.cos(lon), site["cos"] * math.sin(lon), site["sin"]])

    epochs = []
    for u1, u2 in times:
        t1, t2 = erfa.utctai(u1, u2)
        tt1, tt2 = erfa.taitt(t1, t2)
        tdb2 = tt2 + erfa.dtdb(tt1, tt2, ((u1 - 0.5) + u2) % 1.0, lon, 0.0, 0.0) / 86400.0
        epochs.append((u1, u2, tt1, tt2, (tt1 - MJD0) + tdb2))

    t_lo = min(e[4] for e in epochs) - 1.0
    t_hi = max(e[4] for e in epochs) + 1.0
    legs = [solve_ivp(rhs, (EPOCH, t), state0, method="DOP853", rtol=1e-13, atol=1e-16, dense_output=True)
            for t in (t_lo, t_hi)]

    def asteroid(t):
        return (legs[0] if t < EPOCH else legs[1]).sol(t)[:3]

    rng = np.random.default_rng(SEED)
    outliers = {i: (dra, ddec) for i, dra, ddec in OUTLIERS}
    rows = []
    for n, (u1, u2, tt1, tt2, tdb) in enumerate(epochs):
        c2t = erfa.c2t06a(tt1, tt2, u1, u2, 0.0, 0.0)  # UT1 = UTC, no polar motion
        obs = bodies.position(399, MJD0 + tdb) + c2t.T @ itrs
        lt = 0.0
        for _ in range(6):
            rho = asteroid(tdb - lt) - obs
            lt = np.linalg.norm(rho) / C_AU_D
        ra = math.atan2(rho[1], rho[0])
        dec = math.asin(rho[2] / np.linalg.norm(rho))
        e_ra, e_dec = rng.normal(0.0, SIGMA_ARCSEC, 2)
        if n in outliers:
            e_ra += outliers[n][0]
            e_dec += outliers[n][1]
        dec_out = dec + math.radians(e_dec / 3600.0)
        ra_out = (math.degrees(ra) + e_ra / 3600.0 / math.cos(dec_out)) % 360.0
        iy, im, id_, ihmsf = erfa.d2dtf("UTC", 3, u1, u2)
        stamp = "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ" % (iy, im, id_, *ihmsf)
        rows.append((stamp, ra_out, math.degrees(dec_out)))

    print("# version=2017")
    print("# observatory")
    print("! mpcCode %s" % STATION)
    print("# comment")
    print("! line SYNTHETIC observations made by examples/determine_observations.py (seed %d):" % SEED)
    print("! line osculating a e i node peri M = %s (heliocentric ecliptic J2000, MJD %.1f TDB)"
          % (" ".join("%g" % x for x in ELEMENTS), EPOCH))
    print("! line noise %.1f arcsec; gross errors at rows %s" % (SIGMA_ARCSEC, ", ".join(str(i) for i, _, _ in OUTLIERS)))
    print("trkSub |obsID |mode|stn |obsTime                 |ra          |dec         |rmsRA|rmsDec|astCat")
    for n, (stamp, ra, dec) in enumerate(rows):
        print("SYNTH01|o%02d   |CCD |%s |%s|%12.8f|%+12.8f|%5.3f|%6.3f|Gaia2" % (
            n, STATION, stamp, ra, dec, SIGMA_ARCSEC, SIGMA_ARCSEC))


if __name__ == "__main__":
    main()
