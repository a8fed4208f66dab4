#!/usr/bin/python3
"""Writes a SAMPLE data directory that a strict-offline context accepts at the
Approximate, Basic and Standard tiers.

These are sample files standing in for the real ones, good for examples and
tests, not for science:
- de440.bsp and gm_de440.tpc are the DE405 kernels of de405_to_spk.py under the
  names the catalogue expects (DE405, not DE440).
- The three Earth-orientation kernels (ITRF93 relative to ECLIPJ2000, frame pair
  (3000, 17), binary PCK type 2) hold Euler angles fitted to the IAU 2006/2000A
  celestial-to-terrestrial matrix of python3-erfa WITHOUT Earth-orientation
  parameters: no polar motion, UT1 taken as a smoothed UTC (the leap-second
  table, held flat after its last entry), TT taken as TDB. They cover the windows the three roles
  must cover, no more.
- The Moon-orientation kernel (frame pair (31008, 1)) holds the IAU mean-Earth
  model of the Moon without its periodic terms, turned into principal axes by
  the constant DE440 rotation.
- sb441-n16.bsp holds two-body heliocentric orbits of the sixteen perturbing
  asteroids from rounded osculating elements; the mean anomalies are made up.
- obscodes_extended.json lists a few real MPC sites with their published
  parallax constants; bias.dat is a one-resolution table of zero biases.

Usage: sample_datadir.py --de405-dir DIR --out-dir DIR
"""

import argparse
import os
import shutil
import sys
import warnings

import numpy as np

from daf_file import daf_bytes, write_atomically

J2000_MJD = 51544.5
DAY = 86400.0
ARCSEC = np.pi / (180.0 * 3600.0)
COS_EPS = 0.9174820620691818
SIN_EPS = 0.39777715593191365

# Coverage (MJD TDB) of each Earth kernel: a little beyond each role's window.
EARTH_KERNELS = [
    ("earth_620120_sample.bpc", 37680.0, 55016.0),
    ("earth_latest_high_prec.bpc", 54984.0, 60328.0),
    ("earth_2025_sample_2126_predict.bpc", 60320.0, 97216.0),
]
EARTH_RECORD_DAYS = 8.0
EARTH_COEFFS = 13
MOON_KERNEL = ("moon_pa_de440_sample.bpc", 37680.0, 97216.0)
MOON_RECORD_DAYS = 16.0
MOON_COEFFS = 12
SB_SPAN = (36960.0, 88032.0)
SB_RECORD_DAYS = 32.0
SB_COEFFS = 12

# Number, a (AU), e, i, node, argument of perihelion, mean anomaly (deg), J2000
# ecliptic. The elements are rounded; the mean anomalies are sample values.
ASTEROIDS = [
    (1, 2.7675, 0.0758, 10.59, 80.33, 73.60, 6.0),
    (2, 2.7730, 0.2300, 34.84, 173.08, 310.05, 35.0),
    (3, 2.6690, 0.2570, 12.99, 169.86, 248.14, 70.0),
    (4, 2.3615, 0.0887, 7.14, 103.81, 151.20, 105.0),
    (7, 2.3860, 0.2310, 5.52, 259.56, 145.27, 140.0),
    (10, 3.1420, 0.1120, 3.83, 283.20, 312.32, 175.0),
    (15, 2.6440, 0.1870, 11.75, 293.16, 97.61, 210.0),
    (16, 2.9240, 0.1340, 3.10, 150.03, 229.22, 245.0),
    (31, 3.1550, 0.2220, 26.30, 31.12, 61.47, 280.0),
    (52, 3.0990, 0.1060, 7.48, 128.72, 343.04, 315.0),
    (65, 3.4330, 0.1120, 3.56, 155.64, 102.44, 350.0),
    (87, 3.4890, 0.0920, 10.88, 73.02, 266.20, 25.0),
    (88, 2.7680, 0.1630, 5.22, 276.54, 36.65, 60.0),
    (107, 3.4870, 0.0700, 10.00, 172.56, 305.99, 95.0),
    (511, 3.1660, 0.1880, 15.94, 107.60, 337.98, 130.0),
    (704, 3.0610, 0.1550, 17.31, 280.29, 95.04, 165.0),
]

# MPC code: longitude (deg east), rho cos phi', rho sin phi', name.
OBSERVATORIES = {
    "000": (0.0, 0.62411, 0.77873, "Greenwich"),
    "500": (0.0, 0.0, 0.0, "Geocentric"),
    "568": (204.5278, 0.94171, 0.33725, "Mauna Kea"),
    "691": (248.39967, 0.845111, 0.533614, "Spacewatch, Kitt Peak"),
    "807": (289.19340, 0.86560, -0.49980, "Cerro Tololo Observatory, La Serena"),
    "F51": (203.744090, 0.936241, 0.351543, "Pan-STARRS 1, Haleakala"),
}
SPACE_OBSERVATORIES = {"250": "Hubble Space Telescope"}


def r1(a):
    c, s = np.cos(a), np.sin(a)
    m = np.zeros(np.shape(a) + (3, 3))
    m[..., 0, 0] = 1.0
    m[..., 1, 1], m[..., 1, 2], m[..., 2, 1], m[..., 2, 2] = c, s, -s, c
    return m


def r2(a):
    c, s = np.cos(a), np.sin(a)
    m = np.zeros(np.shape(a) + (3, 3))
    m[..., 1, 1] = 1.0
    m[..., 0, 0], m[..., 0, 2], m[..., 2, 0], m[..., 2, 2] = c, -s, s, c
    return m


def r3(a):
    c, s = np.cos(a), np.sin(a)
    m = np.zeros(np.shape(a) + (3, 3))
    m[..., 2, 2] = 1.0
    m[..., 0, 0], m[..., 0, 1], m[..., 1, 0], m[..., 1, 1] = c, s, -s, c
    return m


# ICRF components -> EclipticJ2000 components.
ICRF_TO_ECLIPTIC = np.array([[1.0, 0.0, 0.0], [0.0, COS_EPS, SIN_EPS], [0.0, -SIN_EPS, COS_EPS]])


def euler_313(m):
    """(phi, delta, w) with m = R3(w) R1(delta) R3(phi)."""
    delta = np.arccos(np.clip(m[..., 2, 2], -1.0, 1.0))
    phi = np.arctan2(m[..., 2, 0], -m[..., 2, 1])
    w = np.arctan2(m[..., 0, 2], m[..., 1, 2])
    return phi, delta, w


def cheb_nodes(n):
    return np.cos(np.pi * (np.arange(n) + 0.5) / n)


def cheb_fit(values, n):
    """Coefficients from samples at the n Chebyshev nodes (last axis)."""
    k = np.arange(n)
    t = np.cos(np.pi * np.outer(np.arange(n) + 0.5, k) / n)  # [node, k]
    c = 2.0 / n * values @ t
    c[..., 0] *= 0.5
    return c


def cheb_eval(c, x):
    return np.polynomial.chebyshev.chebval(x, c.T).T if c.ndim > 1 else np.polynomial.chebyshev.chebval(x, c)


def record_grid(start_mjd, end_mjd, days, ncoef):
    count = int(np.ceil((end_mjd - start_mjd) / days))
    mids = start_mjd + (np.arange(count) + 0.5) * days
    x = cheb_nodes(ncoef)
    mjd = mids[:, None] + x[None, :] * days / 2
    return count, mids, mjd


def type2_words(start_mjd, days, mids, coeffs):
    """coeffs[record, component, k] -> type 2 segment words."""
    count, _, n = coeffs.shape
    rec = np.empty((count, 2 + 3 * n))
    rec[:, 0] = (mids - J2000_MJD) * DAY
    rec[:, 1] = days * DAY / 2
    rec[:, 2:] = coeffs.reshape(count, 3 * n)
    trailer = [(start_mjd - J2000_MJD) * DAY, days * DAY, float(2 + 3 * n), float(count)]
    return np.concatenate([rec.ravel(), trailer])


def follow(angle, reference):
    """`angle` made continuous by following a smooth `reference` that stays
    within a slowly drifting offset of it."""
    offset = np.angle(np.exp(1j * (angle - reference)))
    centre = np.angle(np.mean(np.exp(1j * offset)))
    return reference + centre + np.angle(np.exp(1j * (offset - centre)))


def tt_minus_ut1(mjd):
    """TT - UT1 (s) as TT - UTC smoothed: a cubic spline through yearly values
    of the leap-second table, so that UT1 has no steps."""
    import erfa
    from scipy.interpolate import CubicSpline

    years = np.arange(1961, 2131)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # "dubious year" beyond the leap-second table
        tai_utc = np.array([erfa.dat(int(y), 7, 1, 0.0) for y in years])
    year_mjd = np.array([erfa.cal2jd(int(y), 7, 1)[1] for y in years])
    return CubicSpline(year_mjd, 32.184 + tai_utc)(mjd)


def earth_matrix(mjd_tdb):
    """ECLIPJ2000 -> ITRF93 at MJD TDB (TT taken as TDB, UT1 as UTC, no polar motion)."""
    import erfa

    tt1 = np.full_like(mjd_tdb, 2400000.5)
    ut1 = mjd_tdb - tt_minus_ut1(mjd_tdb) / DAY
    c2t = erfa.c2t06a(tt1, mjd_tdb, tt1, ut1, 0.0, 0.0)  # GCRS -> ITRS
    return c2t @ ICRF_TO_ECLIPTIC.T, ut1


def earth_angles(mjd_tdb):
    m, ut1 = earth_matrix(mjd_tdb)
    phi, delta, w = euler_313(m)
    # w turns once a sidereal day: follow it from the unwrapped Earth rotation angle.
    era = 2.0 * np.pi * (0.7790572732640 + 1.00273781191135448 * (ut1 - J2000_MJD))
    return phi, delta, follow(w, era)


def moon_angles(mjd_tdb):
    d = mjd_tdb - J2000_MJD
    t = d / 36525.0
    deg = np.pi / 180.0
    alpha0 = (269.9949 + 0.0031 * t) * deg
    delta0 = (66.5392 + 0.0130 * t) * deg
    w_me = (38.3213 + 13.17635815 * d - 1.4e-12 * d * d) * deg
    me = r3(w_me) @ r1(np.pi / 2 - delta0) @ r3(np.pi / 2 + alpha0)  # ICRF -> mean Earth
    me_to_pa = r3(67.8526 * ARCSEC) @ r2(78.6944 * ARCSEC) @ r1(0.2785 * ARCSEC)
    phi, delta, w = euler_313(me_to_pa @ me)
    return phi, delta, follow(w, w_me)


def orientation_kernel(angles, frame, reference, start, end, days, ncoef, name):
    count, mids, mjd = record_grid(start, end, days, ncoef)
    phi, delta, w = angles(mjd.ravel())
    values = np.stack([np.unwrap(phi), delta, w]).reshape(3, count, ncoef)
    # Keep each record's angles near zero: whole turns are dropped per record.
    turns = 2.0 * np.pi * np.round(values[:, :, ncoef // 2] / (2.0 * np.pi))
    values -= turns[:, :, None]
    coeffs = cheb_fit(values, ncoef).transpose(1, 0, 2)
    # Check the fit between the nodes.
    x = np.linspace(-1.0, 1.0, 7)
    check_mjd = (mids[:, None] + x[None, :] * days / 2).ravel()
    exact = np.stack(angles(check_mjd)).reshape(3, count, 7)
    fitted = np.stack([np.polynomial.chebyshev.chebval(x, coeffs[r, c]) for c in range(3) for r in range(count)])
    diff = np.angle(np.exp(1j * (fitted.reshape(3, count, 7) - exact)))
    worst = np.max(np.abs(diff)) / ARCSEC
    if worst > 1e-3:
        sys.exit("sample_datadir: %s fits to %.3g arcsec only" % (name, worst))
    words = type2_words(start, days, mids, coeffs)
    span = ((start - J2000_MJD) * DAY, (start + count * days - J2000_MJD) * DAY)
    return daf_bytes("PCK", [(span, (frame, reference, 2), name, words)], "SAMPLE %s" % name)


def kepler_positions(elements, mjd, gm_au):
    number, a, e, i, node, peri, m0 = elements
    deg = np.pi / 180.0
    n = np.sqrt(gm_au / a**3)
    m = m0 * deg + n * (mjd - J2000_MJD)
    ea = m.copy()
    for _ in range(30):
        ea -= (ea - e * np.sin(ea) - m) / (1.0 - e * np.cos(ea))
    xp = a * (np.cos(ea) - e)
    yp = a * np.sqrt(1.0 - e * e) * np.sin(ea)
    orbit_to_ecliptic = r3(-node * deg) @ r1(-i * deg) @ r3(-peri * deg)
    ecl = np.einsum("ij,...j->...i", orbit_to_ecliptic, np.stack([xp, yp, np.zeros_like(xp)], axis=-1))
    return np.einsum("ij,...j->...i", ICRF_TO_ECLIPTIC.T, ecl)  # AU, ICRF


def small_body_kernel(gm_sun_km3s2):
    au_km = 149597870.7
    gm_au = gm_sun_km3s2 * DAY**2 / au_km**3
    start, end = SB_SPAN
    arrays = []
    for elements in ASTEROIDS:
        count, mids, mjd = record_grid(start, end, SB_RECORD_DAYS, SB_COEFFS)
        pos = kepler_positions(elements, mjd, gm_au) * au_km  # [record, node, xyz]
        coeffs = cheb_fit(pos.transpose(0, 2, 1), SB_COEFFS)
        words = type2_words(start, SB_RECORD_DAYS, mids, coeffs)
        span = ((start - J2000_MJD) * DAY, (start + count * SB_RECORD_DAYS - J2000_MJD) * DAY)
        target = 2000000 + elements[0]
        arrays.append((span, (target, 10, 1, 2), "SAMPLE %d" % target, words))
    return daf_bytes("SPK", arrays, "SAMPLE two-body asteroid perturbers")


def read_gm(path, body):
    key = "BODY%d_GM" % body
    with open(path) as f:
        for line in f:
            if line.strip().startswith(key):
                return float(line.split("(")[1].split(")")[0])
    sys.exit("sample_datadir: %s has no %s" % (path, key))


def obscodes_json():
    lines = []
    for code, (lon, c, s, name) in OBSERVATORIES.items():
        lines.append('  "%s": {"Longitude": %r, "cos": %r, "sin": %r, "Name": "%s"}' % (code, lon, c, s, name))
    for code, name in SPACE_OBSERVATORIES.items():
        lines.append('  "%s": {"Name": "%s"}' % (code, name))
    return "{\n" + ",\n".join(sorted(lines)) + "\n}\n"


def bias_table():
    codes = "a b c d e f"
    rows = ["! SAMPLE debiasing table: every bias is zero", "! NSIDE=1", "! " + codes]
    rows += [" ".join(["0.0"] * 24)] * 12
    return "\n".join(rows) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--de405-dir", required=True)
    parser.add_argument("--out-dir", required=True)
    args = parser.parse_args()
    out = args.out_dir
    os.makedirs(out, exist_ok=True)
    for source, target in (("de405.bsp", "de440.bsp"), ("gm_de405.tpc", "gm_de440.tpc")):
        shutil.copyfile(os.path.join(args.de405_dir, source), os.path.join(out, target + ".tmp"))
        os.replace(os.path.join(out, target + ".tmp"), os.path.join(out, target))
    for name, start, end in EARTH_KERNELS:
        data = orientation_kernel(earth_angles, 3000, 17, start, end, EARTH_RECORD_DAYS, EARTH_COEFFS, name)
        write_atomically(os.path.join(out, name), data)
    name, start, end = MOON_KERNEL
    write_atomically(os.path.join(out, name),
                     orientation_kernel(moon_angles, 31008, 1, start, end, MOON_RECORD_DAYS, MOON_COEFFS, name))
    gm_sun = read_gm(os.path.join(args.de405_dir, "gm_de405.tpc"), 10)
    write_atomically(os.path.join(out, "sb441-n16.bsp"), small_body_kernel(gm_sun))
    write_atomically(os.path.join(out, "obscodes_extended.json"), obscodes_json().encode("ascii"))
    write_atomically(os.path.join(out, "bias.dat"), bias_table().encode("ascii"))


if __name__ == "__main__":
    main()
