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
- gm_de440.tpc adds the GMs of the thirteen perturbing asteroids that DE405
  does not estimate, from DE440, so that the Standard tier finds all sixteen.
- sb441-n16.bsp holds two-body heliocentric orbits of the sixteen perturbing
  asteroids from their osculating elements at one epoch.
- obscodes_extended.json lists a few real MPC sites with their published
  parallax constants; bias.dat is a one-resolution table of zero biases.
- README.txt says all this to whoever opens the directory.

Usage: sample_datadir.py --de405-dir DIR --out-dir DIR
"""

import argparse
import datetime
import os
import shutil
import sys
import textwrap
import warnings

import numpy as np

from daf_file import daf_bytes, daf_coverage, write_atomically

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

# Number, a (AU), e, i, node, argument of perihelion, mean anomaly (deg):
# osculating heliocentric elements, ecliptic and equinox J2000, at epoch
# JD 2460200.5 (2023 September 13.0 TDB), after the JPL Small-Body Database,
# rounded. Two-body motion about the Sun from that epoch.
ASTEROID_EPOCH_MJD = 60200.0
ASTEROIDS = [
    (1, 2.7658, 0.0785, 10.588, 80.255, 73.424, 60.08),
    (2, 2.7702, 0.2303, 34.929, 172.889, 310.933, 211.53),
    (3, 2.6698, 0.2564, 12.991, 169.818, 247.884, 217.59),
    (4, 2.3617, 0.0894, 7.144, 103.703, 151.538, 169.40),
    (7, 2.3871, 0.2297, 5.519, 259.490, 145.412, 297.10),
    (10, 3.1465, 0.1108, 3.831, 283.143, 312.552, 86.23),
    (15, 2.6433, 0.1869, 11.753, 292.909, 98.476, 13.42),
    (16, 2.9237, 0.1340, 3.097, 150.023, 229.230, 122.80),
    (31, 3.1545, 0.2218, 26.284, 30.922, 61.583, 330.56),
    (52, 3.0946, 0.1081, 7.475, 128.590, 343.900, 220.37),
    (65, 3.4389, 0.1114, 3.563, 155.606, 104.230, 41.10),
    (87, 3.4812, 0.0938, 10.875, 73.001, 263.310, 300.36),
    (88, 2.7688, 0.1619, 5.214, 276.535, 36.700, 100.59),
    (107, 3.4850, 0.0672, 10.003, 172.600, 305.900, 200.12),
    (511, 3.1660, 0.1870, 15.940, 107.600, 337.900, 150.44),
    (704, 3.0570, 0.1560, 17.310, 280.200, 94.900, 50.92),
]

# GMs (km^3/s^2) of the perturbing asteroids DE405 lacks: the DE440 values
# (Park et al. 2021, AJ 161, 105; JPL's gm_de440.tpc), rounded to six digits.
DE440_ASTEROID_GMS = [
    (3, 1.92057),
    (7, 1.13987),
    (10, 5.62515),
    (15, 2.02302),
    (16, 1.58966),
    (31, 1.07937),
    (52, 2.68304),
    (65, 0.938106),
    (87, 2.16823),
    (88, 1.18981),
    (107, 1.46442),
    (511, 2.20541),
    (704, 2.45771),
]

# MPC code: longitude (deg east), rho cos phi', rho sin phi', name.
OBSERVATORIES = {
    "000": (0.0, 0.62411, 0.77873, "Greenwich"),
    "500": (0.0, 0.0, 0.0, "Geocentric"),
    "568": (204.5278, 0.94171, 0.33725, "Mauna Kea"),
    "691": (248.39967, 0.845111, 0.533614, "Spacewatch, Kitt Peak"),
    "807": (289.19340, 0.86560, -0.49980, "Cerro Tololo Observatory, La Serena"),
    "F51": (203.744090, 0.936241, 0.351543, "Pan-STARRS 1, Haleakala"),
    # The radar stations of plan evaluation's presets.
    "251": (293.24692, 0.949577, 0.312734, "Arecibo"),
    "253": (243.11047, 0.836244, 0.546877, "Goldstone DSS 14, Fort Irwin"),
    "256": (280.16017, 0.784451, 0.618320, "Green Bank Telescope"),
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
    m = m0 * deg + n * (mjd - ASTEROID_EPOCH_MJD)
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


def gm_kernel(de405_gm_path):
    """The DE405 GM kernel with a second data block for the asteroids it lacks."""
    with open(de405_gm_path) as f:
        text = f.read()
    lines = ["", "GMs of the perturbing asteroids that DE405 does not estimate, from DE440.", "",
             "\\begindata", ""]
    for number, gm in DE440_ASTEROID_GMS:
        lines.append("BODY%-8s = ( %r )" % ("%d_GM" % (2000000 + number), gm))
    lines += ["", "\\begintext", ""]
    return (text.rstrip("\n") + "\n" + "\n".join(lines)).encode("ascii")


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


ASTEROID_NAMES = {1: "Ceres", 2: "Pallas", 3: "Juno", 4: "Vesta", 7: "Iris", 10: "Hygiea", 15: "Eunomia",
                  16: "Psyche", 31: "Euphrosyne", 52: "Europa", 65: "Cybele", 87: "Sylvia", 88: "Thisbe",
                  107: "Camilla", 511: "Davida", 704: "Interamnia"}


def calendar_date(mjd):
    return (datetime.date(1858, 11, 17) + datetime.timedelta(days=int(np.floor(mjd)))).isoformat()


def readme_text(planets_path):
    start, end = (J2000_MJD + t / DAY for t in daf_coverage(planets_path))
    first = ASTEROIDS[0][0]
    paragraphs = [
        "SAMPLE DATA DIRECTORY: these are not the real data files.",
        "tools/sample_datadir.py of libkorvanis wrote this directory for its examples and tests. The files carry "
        "the names of the real data set, so that an engine context accepts the directory, but they hold other data:",
        "- de440.bsp is JPL's DE405, not DE440 (Debian's casacore-data-jpl-de405 written as an SPK kernel). It "
        "covers %s to %s TDB (MJD %.1f to %.1f): no epoch outside that span can be propagated on it. gm_de440.tpc "
        "holds DE405's GMs and DE440's for the thirteen perturbing asteroids that DE405 lacks."
        % (calendar_date(start), calendar_date(end), start, end),
        "- sb441-n16.bsp holds stand-ins for the sixteen perturbing asteroids of the Standard tier: two-body "
        "heliocentric orbits from rounded osculating elements at MJD %.1f TDB, not their integrated ephemerides."
        % ASTEROID_EPOCH_MJD,
        "- earth_620120_sample.bpc, earth_latest_high_prec.bpc and earth_2025_sample_2126_predict.bpc hold the "
        "IAU 2006/2000A Earth orientation without measured Earth-orientation parameters (no polar motion, UT1 "
        "taken as a smoothed UTC); moon_pa_de440_sample.bpc holds the IAU mean-Earth model of the Moon without "
        "its periodic terms.",
        "- obscodes_extended.json lists a few real observatory sites; bias.dat is a table of zero star-catalogue "
        "biases.",
        "Results computed on this directory show how the engine is used; they are not predictions.",
        "The Standard tier is meaningless for the sixteen perturbing asteroids themselves (%s). Such an orbit "
        "starts near its own stand-in, which pulls on it with the asteroid's GM from wherever the two-body orbit "
        "puts it (or, within 1000 km and 100 m/s, answers for it): on this directory, ten years of Ceres from "
        "elements a little off its stand-in's end hundreds of thousands to millions of km from the same run with "
        "the stand-in excluded. Name the asteroid among the excluded perturbers of the request (NAIF id 2000000 "
        "plus its number, %d for %s) or use the Basic tier."
        % (", ".join("%d %s" % (n, ASTEROID_NAMES[n]) for n, *_ in ASTEROIDS), 2000000 + first,
           ASTEROID_NAMES[first]),
    ]
    wrap = textwrap.TextWrapper(width=80)
    blocks = []
    for text in paragraphs:
        if text.startswith("- "):
            wrap.initial_indent, wrap.subsequent_indent = "", "  "
            blocks.append(("item", wrap.fill(text)))
        else:
            wrap.initial_indent = wrap.subsequent_indent = ""
            blocks.append(("text", wrap.fill(text)))
    out = blocks[0][1]
    for (kind, block), (previous, _) in zip(blocks[1:], blocks):
        out += ("\n" if kind == previous == "item" else "\n\n") + block
    return out + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--de405-dir", required=True)
    parser.add_argument("--out-dir", required=True)
    args = parser.parse_args()
    out = args.out_dir
    os.makedirs(out, exist_ok=True)
    shutil.copyfile(os.path.join(args.de405_dir, "de405.bsp"), os.path.join(out, "de440.bsp.tmp"))
    os.replace(os.path.join(out, "de440.bsp.tmp"), os.path.join(out, "de440.bsp"))
    write_atomically(os.path.join(out, "gm_de440.tpc"), gm_kernel(os.path.join(args.de405_dir, "gm_de405.tpc")))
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
    write_atomically(os.path.join(out, "README.txt"), readme_text(os.path.join(out, "de440.bsp")).encode("ascii"))


if __name__ == "__main__":
    main()
