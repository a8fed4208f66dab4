#!/usr/bin/python3
"""Monte Carlo survey of orbit determination: is the truth inside the delivered
covariance, and is a fit that misses it flagged?

Each case (a family and a seed) is synthetic astrometry of a known orbit made
by tools/astrometry_model.py, which does not use the engine (SciPy DOP853 over
the DE405 sample planets, ERFA Earth orientation, light time; for the comet,
two-opposition and radar families also the sixteen asteroid perturbers of the
sample data, the Marsden force and round-trip radar delays), fitted through
the Python module's _determine, each fit in a worker process that is stopped
when the fit runs past --time-limit (a refusal, noted as a timeout). A delivered fit is judged by the Mahalanobis
distance d^2 of the truth, at the delivered epoch and in the delivered origin,
frame and representation (angle differences wrapped), under the delivered 6x6
state covariance (the state block when more parameters are solved). It is
right when d^2 <= 22.46, the 99.9% point of chi^2(6), else wrong; a wrong fit
is flagged when it carries at least one warning and a covariance verdict other
than "trusted". A fit that is not delivered is refused.

Families (sizes: full / --reduced):
  clean             60-day main-belt arcs as in the example (Mauna Kea, nine
                    nights, three exposures a night), elements near the
                    example's, 0.3" noise declared as 0.3"
  gross             the same with one to three gross errors of 5-60"
  bias_1.5, bias_0.9, bias_0.5
                    two stations (Mauna Kea, Kitt Peak on alternate nights),
                    Kitt Peak's positions moved by a constant offset of that
                    size (arcsec) in a random direction, not modelled
  bias_prior        the 1.5" offset with station biases solved under a prior
                    sigma of 1-100" (log-uniform)
  bias_prior_0.1    the same under a prior of 0.1", which the data contradict
  noise_0.6, noise_0.45
                    the clean arcs with that noise (arcsec), declared as 0.3"
  neo               a = 1.05 AU, e = 0.43, i = 30 deg (the angles vary) seen
                    0.19-0.36 AU from the Earth from Mauna Kea on three nights
                    over 4-7 days, 3-4 exposures a night, 0.3" noise
  neo_noisefree     the same arcs without noise
  neo_gross         the same arcs with one gross error of 5-60"
  neo_keplerian, neo_cometary
                    the neo fits delivered in that representation
                    (output_representation)
  neo_spherical     the neo fits delivered in Cartesian and turned into
                    spherical elements by _transform_coordinates (the
                    determination itself refuses a spherical output); the
                    verdict and warnings are the Cartesian fit's
  comet             q 1.2-1.5 AU, e 0.5-0.6, i 3-20 deg, perihelion within 15
                    deg of opposition; 20 nights x 3 exposures from 568 and 807
                    over 120-200 days around perihelion, 0.5"; Marsden force
                    A1 = 1e-8, A2 log-uniform 1e-9..1e-8, A3 = 0 AU/day^2 under
                    the water-ice law; fitted with the default solve_for, and
                    again explicitly state-only, and state-only and with A1..A3
                    without outlier rejection: the last two fits' chi^2
                    difference is the likelihood-ratio statistic of the force
                    (the data show it beyond 16.27, the 99.9% point of chi^2(3))
  two_oppositions   main-belt orbits (a 2.2-3.2 AU, e 0.02-0.25, i 1-25 deg;
                    seeds 0-3 the four orbits of elements TWO_OPPOSITION_ORBITS)
                    on two 60-day apparitions about successive oppositions, nine
                    nights x 3 exposures 25 min apart each, 0.3"; from 568, 568
                    and 807, or 691 and 807 (seed modulo 3)
  radar             near-Earth objects (the neo orbit) 0.08-0.16 AU away, 3-4
                    nights of optical over 6-10 days from 568 and 691 (0.3"),
                    2-4 Goldstone (253) delays on two days (1 us)
Cases of one geometry share their orbit and noise across families (seed s of
neo and neo_keplerian are the same observations).

Usage (Debian's /usr/bin/python3; BUILD is a build tree with the Python
module, its libkorvanis.so and the sample data directory):
  od_monte_carlo.py run --build BUILD [--families clean,neo] [--seeds 0-29]
                        [--reduced] [--workers 3] [--time-limit 60]
                        [--out fits.jsonl] [--check]
  od_monte_carlo.py case --build BUILD FAMILY SEED OUTDIR
  od_monte_carlo.py check-generator --build BUILD
  od_monte_carlo.py list
"run" prints the table and writes one JSON line per fit; "--check" makes it
exit 1 when a family has a wrong unflagged fit (neo_spherical aside: its
covariance is transformed after the fit, which gives it no verdict), the clean
family is not calibrated or refused a fit, a comet whose data show the force
is delivered state-only without a flag (automatic or explicit), a two-
opposition or radar case is refused (a timeout too), a radar fit carries a
station-offset finding, or the generator disagrees with the engine.
"case" writes FAMILY-SEED.psv (ADES PSV, radar delays in a second table) and
FAMILY-SEED.json (the truth, the planted errors and the settings the survey
fits with); tools/survey_cases.py writes a set of them for loading by hand.
"check-generator" evaluates the true orbit on noise-free data of every
geometry with _evaluate_single and prints the largest residual; as single-
orbit evaluation reads no radar rows, a radar case's noise-free data are
fitted instead, and the fit's delay residuals and the truth's d^2 under it are
printed.
"""
import argparse
import json
import math
import multiprocessing
import multiprocessing.connection
import os
import pathlib
import sys
import time
import warnings
import zlib

import erfa
import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "tools"), str(ROOT / "examples")]
import astrometry_model as am  # noqa: E402
import determine_observations as example  # noqa: E402

CHI2_6_999 = 22.458  # 99.9% point of chi^2(6)
CHI2_6_99 = 16.812   # 99% point of chi^2(6)
# The engine's residuals of the true orbit on noise-free data: optical ones within the PSV text's
# rounding (1e-8 deg, 0.018 mas) and a little dynamics; a noise-free optical + radar fit's delay
# residuals (us) and its distance from the truth (d^2).
GENERATOR_LIMIT_MAS = 0.05
GENERATOR_LIMIT_RADAR_US = 0.01
GENERATOR_LIMIT_RADAR_D2 = 0.01

# ---- the geometries ----

# The second station of the two-station arcs, and the nights it takes.
BIAS_STATION = "691"
BIAS_NIGHTS = (1, 21, 38, 53)

NEO_ELEMENTS = (1.05, 0.43, 30.0)  # a (AU), e, i (deg)
NEO_DISTANCE = (0.19, 0.36)        # AU from the Earth over the arc
NEO_STATION = "568"


def key(name):
    return zlib.crc32(name.encode())


def main_belt_elements(seed):
    rng = np.random.default_rng([key("mainbelt"), seed])
    spread = np.array([0.1, 0.03, 2.0, 10.0, 10.0, 5.0])
    return tuple(np.array(example.ELEMENTS) + spread * rng.uniform(-1.0, 1.0, 6)), example.EPOCH


def main_belt_exposures(two_stations):
    """(station, UTC) of each exposure: the example's nights, Kitt Peak taking BIAS_NIGHTS when asked."""
    y, mo, d, h, mi = example.FIRST_NIGHT_UTC
    start1, start2 = am.utc(y, mo, d, h, mi, 0.0)
    out = []
    for night in example.NIGHTS:
        station = BIAS_STATION if two_stations and night in BIAS_NIGHTS else example.STATION
        for k in range(example.PER_NIGHT):
            out.append((station, am.utc_to_the_millisecond(start1, start2 + night + k * example.SPACING_MIN / 1440.0)))
    return out


def altitude(ra, dec, gmst, site_lon, site_lat):
    """Altitude (rad) of a direction (RA, Dec in rad) at a Greenwich sidereal time, from a site."""
    hour_angle = gmst + site_lon - ra
    return math.asin(math.sin(site_lat) * math.sin(dec) + math.cos(site_lat) * math.cos(dec) * math.cos(hour_angle))


def radec(v):
    return math.atan2(v[1], v[0]), math.asin(v[2] / np.linalg.norm(v))


def neo_geometry(model, seed, name="neo", spans=(4, 8), nights=3, stations=(NEO_STATION,), distance=(0.21, 0.33),
                 limits=NEO_DISTANCE):
    """Elements (heliocentric ecliptic J2000), their epoch and the exposures of a short NEO arc.

    The object is put at a drawn distance from the Earth, in a drawn direction at least 30 deg from
    the Sun, at noon UTC of the first day; the orbit with the fixed a, e, i through that point follows
    in closed form (two choices of node and two of true anomaly). Each night's exposures are centred
    on the object's highest point (two-body, geocentric) while the Sun is 12 deg below the horizon.
    Draws are repeated until the object stands 25 deg high on each night and its distance stays
    within the limits over the arc. Another family gives its own name (its own draws), the span's
    range (integers, the upper bound excluded), the number of nights (three or four), the stations
    (taking the nights in turn) and the ranges of the drawn and kept distances."""
    rng = np.random.default_rng([key(name), seed])
    a, e, inc = NEO_ELEMENTS
    mu = model.gm[10]
    sites = []
    for station in stations:
        site = model.sites[station]
        sites.append((math.radians(site["Longitude"]), math.atan2(site["sin"], site["cos"])))
    u1, u2 = am.utc(2026, 1, 1, 0, 0, 0.0)
    n = math.sqrt(mu / a**3)

    def geocentric(elements, epoch, t_utc):
        """Two-body geocentric ICRF position of the object, and the Sun's, at UTC day offset t_utc."""
        t = am.Epoch(u1, u2 + t_utc).tdb
        m = elements[5] + math.degrees(n * (t - epoch))
        pos = am.ecliptic_to_icrf(am.kepler_state(elements[:5] + (m,), mu)[0])
        earth, sun = model.bodies.position(399, am.MJD0 + t), model.bodies.position(10, am.MJD0 + t)
        return pos + sun - earth, sun - earth

    for _ in range(1000):
        day = int(rng.integers(0, 365))
        span = int(rng.integers(*spans))            # days from the first night to the last
        middle = int(rng.integers(1, span))
        per_night = int(rng.integers(3, 5))
        spacing = float(rng.uniform(20.0, 35.0))    # minutes
        epoch = am.Epoch(u1, u2 + day + 0.5).tdb
        jd = am.MJD0 + epoch
        earth = am.icrf_to_ecliptic(model.bodies.position(399, jd) - model.bodies.position(10, jd))
        anti_sun = math.atan2(earth[1], earth[0])
        lon = anti_sun + math.radians(rng.uniform(-150.0, 150.0))
        lat = math.radians(rng.uniform(-60.0, 60.0))
        delta = rng.uniform(*distance)
        p = earth + delta * np.array([math.cos(lat) * math.cos(lon), math.cos(lat) * math.sin(lon), math.sin(lat)])
        r = np.linalg.norm(p)
        sin_u = (p[2] / r) / math.sin(math.radians(inc))
        cos_nu = (a * (1 - e * e) / r - 1.0) / e
        if abs(sin_u) > 1.0 or abs(cos_nu) > 1.0:
            continue
        u = math.asin(sin_u) if rng.integers(0, 2) else math.pi - math.asin(sin_u)
        node = math.atan2(p[1], p[0]) - math.atan2(math.cos(math.radians(inc)) * math.sin(u), math.cos(u))
        nu = math.acos(cos_nu) * (1 if rng.integers(0, 2) else -1)
        big_e = 2.0 * math.atan2(math.sqrt(1 - e) * math.sin(nu / 2), math.sqrt(1 + e) * math.cos(nu / 2))
        elements = (a, e, inc, math.degrees(node) % 360.0, math.degrees(u - nu) % 360.0,
                    math.degrees(big_e - e * math.sin(big_e)) % 360.0)
        assert np.allclose(am.kepler_state(elements, mu)[0], p, atol=1e-9)
        # Each night's exposures about the object's highest point in the dark, on a 10-minute grid.
        starts = []
        night_days = (0, middle, span)
        if nights == 4:
            night_days = tuple(sorted({0, middle, int(rng.integers(1, span)), span}))
        for j, night in enumerate(night_days):
            site_lon, site_lat = sites[j % len(sites)]
            best = None
            for k in range(144):
                t_utc = day + night + k / 144.0
                obj, sun = geocentric(elements, epoch, t_utc)
                gmst = erfa.gmst06(u1, u2 + t_utc, u1, u2 + t_utc)
                if altitude(*radec(sun), gmst, site_lon, site_lat) > math.radians(-12.0):
                    continue
                alt = altitude(*radec(obj), gmst, site_lon, site_lat)
                if best is None or alt > best[0]:
                    best = (alt, t_utc)
            if best is None or best[0] < math.radians(25.0):
                break
            starts.append(best[1] - (per_night - 1) * spacing / 2.0 / 1440.0)
        if len(starts) < len(night_days):
            continue
        distances = [np.linalg.norm(geocentric(elements, epoch, t)[0]) for t in np.linspace(starts[0], starts[-1], 8)]
        if not (limits[0] <= min(distances) and max(distances) <= limits[1]):
            continue
        exposures = [(stations[j % len(stations)], am.utc_to_the_millisecond(u1, u2 + start + k * spacing / 1440.0))
                     for j, start in enumerate(starts) for k in range(per_night)]
        return elements, epoch, exposures
    raise RuntimeError("no NEO geometry for seed %d" % seed)


# ---- comets, two oppositions and radar ----

# The generator of these families adds the sixteen perturbing asteroids (as the engine's Standard
# tier has them), the Marsden acceleration and the radar delays.
_asteroid_models = {}


def with_asteroids(model):
    """The model of the same data directory with the asteroid perturbers."""
    if model.asteroids:
        return model
    found = _asteroid_models.get(str(model.data_dir))
    if found is None:
        found = _asteroid_models[str(model.data_dir)] = am.Model(model.data_dir, asteroids=True)
    return found


def local_midnight_utc(station_lon_deg):
    """Fraction of the UTC day at which a site at that east longitude has its mean midnight."""
    return (-station_lon_deg / 360.0) % 1.0


def night_exposures(model, station, day_mjd_utc, per_night=3, spacing_min=25.0):
    """(station, UTC) of the exposures of one night: per_night exposures spacing_min apart, centred
    on the site's mean midnight after the UTC day MJD day_mjd_utc begins."""
    centre = day_mjd_utc + local_midnight_utc(model.sites[station]["Longitude"])
    first = centre - (per_night - 1) * spacing_min / 2.0 / 1440.0
    return [(station, am.utc_to_the_millisecond(am.MJD0, first + k * spacing_min / 1440.0))
            for k in range(per_night)]


def heliocentric_longitude(model, elements, epoch, t):
    """Ecliptic longitudes (rad) of the object (two-body) and of the Earth at MJD TDB t."""
    mu = model.gm[10]
    n = math.degrees(math.sqrt(mu / elements[0] ** 3))
    obj = am.kepler_state(tuple(elements[:5]) + (elements[5] + n * (t - epoch),), mu)[0]
    jd = am.MJD0 + t
    earth = am.icrf_to_ecliptic(model.bodies.position(399, jd) - model.bodies.position(10, jd))
    return math.atan2(obj[1], obj[0]), math.atan2(earth[1], earth[0])


def opposition_after(model, elements, epoch, t0):
    """The first MJD TDB at or after t0 at which the Earth passes the object's heliocentric
    longitude (two-body), to a day's hundredth."""
    def gap(t):
        lon, earth = heliocentric_longitude(model, elements, epoch, t)
        return (earth - lon + math.pi) % (2.0 * math.pi) - math.pi

    t, g = t0, gap(t0)
    while True:
        nxt = gap(t + 5.0)
        if g < 0.0 <= nxt and nxt - g < math.pi:
            lo, hi = t, t + 5.0
            while hi - lo > 0.01:
                mid = (lo + hi) / 2.0
                lo, hi = (mid, hi) if gap(mid) < 0.0 else (lo, mid)
            return (lo + hi) / 2.0
        t, g = t + 5.0, nxt


# Heliocentric ecliptic J2000 elements at MJD 61079.0 TDB (a AU, e, i, node, peri, M deg) of four
# two-opposition orbits whose clean arcs a fit from the initial orbit did not link: seeds 0-3.
TWO_OPPOSITION_EPOCH = 61079.0
TWO_OPPOSITION_ORBITS = (
    (2.2440, 0.2214, 7.15, 117.29, 127.58, 279.50),
    (2.7526, 0.2164, 22.88, 302.89, 134.96, 42.00),
    (2.4856, 0.2443, 14.36, 114.71, 154.35, 254.75),
    (2.8391, 0.1928, 24.43, 122.09, 36.44, 348.00),
)
# The stations of a two-opposition case, by seed modulo 3.
TWO_OPPOSITION_STATIONS = (("568",), ("568", "807"), ("691", "807"))
# Days from 30 days before opposition of the nine nights of an apparition (60 days first to last).
APPARITION_NIGHTS = (0, 1, 9, 21, 22, 38, 52, 53, 60)


def two_opposition_geometry(model, seed, stations=None):
    """Elements, epoch and exposures of two 60-day apparitions: around the opposition nearest the
    epoch and around the next one, nine nights each, three exposures 25 minutes apart at the site's
    midnight, the nights taken in turn by the stations."""
    if seed < len(TWO_OPPOSITION_ORBITS):
        elements = TWO_OPPOSITION_ORBITS[seed]
    else:
        rng = np.random.default_rng([key("twoopp"), seed])
        elements = (rng.uniform(2.2, 3.2), rng.uniform(0.02, 0.25), rng.uniform(1.0, 25.0),
                    rng.uniform(0.0, 360.0), rng.uniform(0.0, 360.0), rng.uniform(0.0, 360.0))
    stations = stations or TWO_OPPOSITION_STATIONS[seed % 3]
    epoch = TWO_OPPOSITION_EPOCH
    first = opposition_after(model, elements, epoch, epoch - 300.0)
    if first < epoch - 200.0:  # the one nearest the epoch
        later = opposition_after(model, elements, epoch, first + 300.0)
        first = later if later - epoch < epoch - first else first
    second = opposition_after(model, elements, epoch, first + 300.0)
    exposures = []
    n = 0
    for centre in (first, second):
        for night in APPARITION_NIGHTS:
            day = math.floor(centre - 30.0 + night)
            exposures += night_exposures(model, stations[n % len(stations)], day)
            n += 1
    return tuple(float(x) for x in elements), epoch, exposures


COMET_STATIONS = ("568", "807")


def comet_geometry(model, seed):
    """Elements (at perihelion), their epoch, the exposures and the Marsden coefficients of a comet:
    q 1.2-1.5 AU, e 0.5-0.6, i 3-20 deg, perihelion within 15 deg of the Earth's heliocentric
    longitude (near opposition); 20 nights over 120-200 days around perihelion, three exposures a
    night 25 minutes apart, the nights taken in turn by 568 and 807; A1 = 1e-8, A2 log-uniform in
    1e-9 ... 1e-8, A3 = 0 (AU/day^2, water-ice law)."""
    rng = np.random.default_rng([key("comet"), seed])
    t_p = float(math.floor(rng.uniform(61150.0, 61800.0)))
    q, e, inc, node = rng.uniform(1.2, 1.5), rng.uniform(0.5, 0.6), rng.uniform(3.0, 20.0), rng.uniform(0.0, 360.0)
    jd = am.MJD0 + t_p
    earth = am.icrf_to_ecliptic(model.bodies.position(399, jd) - model.bodies.position(10, jd))
    beta = math.atan2(earth[1], earth[0]) + math.radians(rng.uniform(-15.0, 15.0)) - math.radians(node)
    peri = math.degrees(math.atan2(math.sin(beta), math.cos(math.radians(inc)) * math.cos(beta))) % 360.0
    elements = (q / (1.0 - e), e, inc, node, peri, 0.0)
    span = rng.uniform(120.0, 200.0)
    start = t_p - span * rng.uniform(0.35, 0.65)
    days = sorted({math.floor(start + span * k / 19.0 + rng.uniform(-1.0, 1.0)) for k in range(20)})
    exposures = []
    for n, day in enumerate(days):
        exposures += night_exposures(model, COMET_STATIONS[n % 2], day)
    a2 = float(math.exp(rng.uniform(math.log(1e-9), math.log(1e-8))))
    return tuple(float(x) for x in elements), t_p, exposures, am.NonGrav(1e-8, a2, 0.0)


RADAR_STATION = "253"
RADAR_OPTICAL_STATIONS = ("568", "691")


def radar_geometry(model, seed):
    """Elements, epoch and optical exposures of a near-Earth object 0.08-0.16 AU away (the neo
    family's orbit and draw, three or four nights over 6-10 days from 568 and 691 in turn), and the
    UTC receive instants of two to four Goldstone delays on two days: one or two a day 20 minutes
    apart, centred on the object's highest point there, above 25 deg."""
    rng = np.random.default_rng([key("radar"), seed, 1])
    nights = int(rng.integers(3, 5))
    elements, epoch, exposures = neo_geometry(model, seed, "radar", spans=(6, 11), nights=nights,
                                              stations=RADAR_OPTICAL_STATIONS, distance=(0.08, 0.16),
                                              limits=(0.05, 0.25))
    mu = model.gm[10]
    n = math.sqrt(mu / elements[0] ** 3)
    site = model.sites[RADAR_STATION]
    site_lon, site_lat = math.radians(site["Longitude"]), math.atan2(site["sin"], site["cos"])
    first_day = math.floor(exposures[0][1][0] - am.MJD0 + exposures[0][1][1])
    last_day = math.floor(exposures[-1][1][0] - am.MJD0 + exposures[-1][1][1])
    receives, days = [], 0
    for day in [first_day + 1 + int(rng.integers(0, max(1, last_day - first_day - 1)))] + list(
            range(last_day, first_day - 1, -1)):
        if days == 2 or (days == 1 and receives and math.floor(receives[0][1] - am.MJD0 + receives[0][0]) == day):
            continue
        best = None
        for k in range(144):
            t_utc = day + k / 144.0
            tdb = am.Epoch(am.MJD0, t_utc).tdb
            m = elements[5] + math.degrees(n * (tdb - epoch))
            pos = am.ecliptic_to_icrf(am.kepler_state(elements[:5] + (m,), mu)[0])
            jd = am.MJD0 + tdb
            geo = pos + model.bodies.position(10, jd) - model.bodies.position(399, jd)
            gmst = erfa.gmst06(am.MJD0, t_utc, am.MJD0, t_utc)
            alt = altitude(*radec(geo), gmst, site_lon, site_lat)
            if best is None or alt > best[0]:
                best = (alt, t_utc)
        if best[0] < math.radians(25.0):
            continue
        days += 1
        count = int(rng.integers(1, 3))
        for j in range(count):
            receives.append(am.utc_to_the_millisecond(am.MJD0, best[1] + (j - (count - 1) / 2.0) * 20.0 / 1440.0))
    return elements, epoch, exposures, receives


# ---- the families ----

BASE_CONFIG = {"force_model": "standard", "debiasing": {"enabled": False}, "weighting": {"enabled": False},
               "num_threads": 1}


class Family:
    def __init__(self, name, geometry, full, reduced, noise=0.3, declared=0.3, gross=(0, 0), offset=0.0,
                 prior=None, representation="cartesian", transformed=False, radar_sigma_us=1.0):
        self.name, self.geometry, self.full, self.reduced = name, geometry, full, reduced
        self.noise, self.declared, self.gross, self.offset = noise, declared, gross, offset
        self.prior, self.representation, self.transformed = prior, representation, transformed
        self.radar_sigma_us = radar_sigma_us


FAMILIES = {f.name: f for f in [
    Family("clean", "mainbelt", 120, 20),
    Family("gross", "mainbelt", 120, 20, gross=(1, 3)),
    Family("bias_1.5", "twostation", 30, 8, offset=1.5),
    Family("bias_0.9", "twostation", 30, 8, offset=0.9),
    Family("bias_0.5", "twostation", 30, 8, offset=0.5),
    Family("bias_prior", "twostation", 40, 8, offset=1.5, prior=(1.0, 100.0)),
    Family("bias_prior_0.1", "twostation", 30, 8, offset=1.5, prior=(0.1, 0.1)),
    Family("noise_0.6", "mainbelt", 40, 8, noise=0.6),
    Family("noise_0.45", "mainbelt", 40, 8, noise=0.45),
    Family("neo", "neo", 40, 8),
    Family("neo_noisefree", "neo", 30, 8, noise=0.0),
    Family("neo_gross", "neo", 30, 8, gross=(1, 1)),
    Family("neo_keplerian", "neo", 40, 8, representation="keplerian"),
    Family("neo_cometary", "neo", 40, 8, representation="cometary"),
    Family("neo_spherical", "neo", 40, 8, representation="spherical", transformed=True),
    Family("comet", "comet", 40, 3, noise=0.5, declared=0.5),
    Family("two_oppositions", "twoopp", 60, 4),
    Family("radar", "radar", 40, 3),
]}


def make_case(model, family_name, seed, noise=None, stations=None):
    """Everything of one case: the truth's trajectory, the observation rows, the planted errors and
    the settings of its fit. noise (arcsec) replaces the family's when given: 0 gives the exact
    positions and delays, without noise, gross errors or station offsets. stations replaces the
    stations of a two-opposition case."""
    family = FAMILIES[family_name]
    nongrav, receives = None, []
    if family.geometry == "neo":
        elements, epoch, exposures = neo_geometry(model, seed)
    elif family.geometry == "comet":
        model = with_asteroids(model)
        elements, epoch, exposures, nongrav = comet_geometry(model, seed)
    elif family.geometry == "twoopp":
        model = with_asteroids(model)
        elements, epoch, exposures = two_opposition_geometry(model, seed, stations)
    elif family.geometry == "radar":
        model = with_asteroids(model)
        elements, epoch, exposures, receives = radar_geometry(model, seed)
    else:
        elements, epoch = main_belt_elements(seed)
        exposures = main_belt_exposures(family.geometry == "twostation")
    state0 = model.state_from_elements(elements, epoch)
    epochs = [model.epochs(station, [t])[0] for station, t in exposures]
    radar_epochs = model.epochs(RADAR_STATION, receives) if receives else []
    trajectory = model.integrate(state0, epoch, epochs + radar_epochs, nongrav=nongrav)
    noise_sigma = family.noise if noise is None else noise
    exact = noise == 0.0
    # The noise is shared by the families of a geometry; the planted errors are each family's own.
    noise = np.random.default_rng([key(family.geometry), seed, 1]).standard_normal((len(exposures), 2))
    rng = np.random.default_rng([key(family.name), seed])
    gross = []
    if family.gross[1] > 0:
        count = int(rng.integers(family.gross[0], family.gross[1] + 1))
        for index in sorted(rng.choice(len(exposures), count, replace=False)):
            size, angle = rng.uniform(5.0, 60.0), rng.uniform(0.0, 2.0 * math.pi)
            gross.append((int(index), size * math.sin(angle), size * math.cos(angle)))
    offsets = {}
    if family.offset > 0.0:
        angle = rng.uniform(0.0, 2.0 * math.pi)
        offsets[BIAS_STATION] = (family.offset * math.sin(angle), family.offset * math.cos(angle))
    config = dict(BASE_CONFIG)
    if family.prior is not None:
        lo, hi = family.prior
        sigma = float(math.exp(rng.uniform(math.log(lo), math.log(hi)))) if hi > lo else lo
        config["fit_station_biases"] = True
        config["station_radec"] = {"sigma_prior_arcsec": sigma, "min_obs_per_station": 5}
    if family.representation != "cartesian" and not family.transformed:
        config["output_representation"] = family.representation
    planted = dict((i, (dra, ddec)) for i, dra, ddec in gross)
    rows = []
    for n, ((station, _), ep) in enumerate(zip(exposures, epochs)):
        ra, dec = model.astrometry(trajectory, station, ep)
        dra, ddec = noise_sigma * noise[n]
        ox, oy = (0.0, 0.0) if exact else offsets.get(station, (0.0, 0.0))
        gx, gy = (0.0, 0.0) if exact else planted.get(n, (0.0, 0.0))
        rows.append((station, ep.stamp(), *am.offset_position(ra, dec, dra + ox + gx, ddec + oy + gy)))
    # Delays (s) with Gaussian noise of the declared sigma (us), their own draws.
    radar = []
    radar_noise = np.random.default_rng([key(family.geometry), seed, 2]).standard_normal(len(radar_epochs))
    radar_sigma = family.radar_sigma_us if noise_sigma > 0.0 else 0.0
    for ep, z in zip(radar_epochs, radar_noise):
        echo = model.radar(trajectory, RADAR_STATION, RADAR_STATION, ep)
        radar.append((RADAR_STATION, ep.stamp(), echo["delay"] + radar_sigma * 1e-6 * z))
    return {"family": family_name, "seed": seed, "elements": elements, "epoch": epoch, "state0": state0,
            "trajectory": trajectory, "epochs": epochs, "rows": rows, "gross": gross, "offsets": offsets,
            "config": config, "representation": family.representation, "transformed": family.transformed,
            "declared": family.declared, "noise": noise_sigma, "nongrav": nongrav, "radar": radar,
            "radar_epochs": radar_epochs, "radar_sigma_us": family.radar_sigma_us,
            "stations": sorted({station for station, _ in exposures}), "model": model}


def ades_text(case):
    lines = ["# version=2017", "# comment",
             "! line SYNTHETIC observations of od_monte_carlo.py, family %s seed %d" % (case["family"], case["seed"]),
             am.ADES_HEADER]
    s = case["declared"]
    for n, (station, stamp, ra, dec) in enumerate(case["rows"]):
        lines.append(am.ades_row("MC%05d" % case["seed"], "o%02d" % n, station, stamp, ra, dec, s, s))
    if case.get("radar"):
        lines.append(am.ADES_RADAR_HEADER)
        for station, stamp, delay in case["radar"]:
            lines.append(am.ades_radar_row("MC%05d" % case["seed"], station, station, stamp, delay=delay,
                                           rms_delay_us=case["radar_sigma_us"]))
    return "\n".join(lines) + "\n"


# ---- judging a fit ----

STATE_KEYS = {
    "cartesian": ("orbit_x", "orbit_y", "orbit_z", "orbit_vx", "orbit_vy", "orbit_vz"),
    "keplerian": ("orbit_a", "orbit_e", "orbit_i", "orbit_raan", "orbit_ap", "orbit_ma"),
    "cometary": ("orbit_q", "orbit_e", "orbit_i", "orbit_raan", "orbit_ap", "orbit_tp"),
    "spherical": ("orbit_r", "orbit_lon", "orbit_lat", "orbit_vr", "orbit_vlon", "orbit_vlat"),
}
FRAMES = {0: "icrf", 1: "ecliptic"}


def mahalanobis(diff, covariance):
    """d^2 = diff' C^-1 diff on the correlation matrix (the element scales differ by many orders);
    None when C is not a positive-definite covariance."""
    c = np.asarray(covariance, float).reshape(6, 6)
    scale = np.sqrt(np.diag(c))
    if not np.all(np.isfinite(c)) or not np.all(scale > 0.0):
        return None
    corr = c / np.outer(scale, scale)
    try:
        chol = np.linalg.cholesky(corr)
    except np.linalg.LinAlgError:
        return None
    z = np.linalg.solve(chol, np.asarray(diff, float) / scale)
    return float(z @ z)


def finite(x):
    if isinstance(x, float) and not math.isfinite(x):
        return None
    return x


def plain(x):
    """A JSON value of a column entry (NumPy scalars become Python ones, NaN None)."""
    if isinstance(x, (np.floating, float)):
        return finite(float(x))
    if isinstance(x, np.integer):
        return int(x)
    return x


def judge(model, case, obj):
    """The record of one _determine object."""
    rec = {"family": case["family"], "seed": case["seed"], "delivered": bool(obj.get("delivered"))}
    if not rec["delivered"]:
        rec.update(error=obj.get("error"), error_kind=obj.get("error_kind"))
        return rec
    representation = obj["orbit_representation"]
    frame, origin, epoch = obj["orbit_frame"], obj["orbit_origin"], obj["orbit_epoch"]
    state = [obj[k] for k in STATE_KEYS[representation]]
    covariance = list(obj["covariance"])
    truth = am.in_engine_au(model.truth(case["trajectory"], epoch, origin, representation, FRAMES[frame]),
                            representation)
    mu = model.origin_gm(origin) if origin in (0, 10, 399) else None
    diff = am.element_difference(state, truth, representation, mu)
    d2 = mahalanobis(diff, covariance)
    trust = obj.get("covariance_trust") or {}
    selected = np.asarray(obj["selecteds"], bool)
    rec.update(
        epoch=epoch, representation=representation, frame=frame, origin=origin, state=state,
        covariance=covariance, truth=truth.tolist(), d2=d2, right=d2 is not None and d2 <= CHI2_6_999,
        n_obs=int(selected.size), n_used=int(selected.sum()), n_rejected=int(selected.size - selected.sum()),
        reduced_chi2=finite(obj["summary_reduced_chi2"]), converged=bool(obj["converged"]),
        termination=obj.get("termination"), fit_acceptable=obj.get("acceptability_fit_acceptable"),
        extrapolation_acceptable=obj.get("acceptability_extrapolation_acceptable"),
        acceptability={k[len("acceptability_"):]: finite(v) for k, v in obj.items()
                       if k.startswith("acceptability_") and not isinstance(v, (list, dict))},
        verdict=trust.get("verdict", "none"), trust=trust, warnings=list(obj.get("warnings", [])),
        rejected_rows=[int(i) for i in np.flatnonzero(~selected)], planted_gross=[g[0] for g in case["gross"]])
    if "station_bias_obs_codes" in obj and len(obj["station_bias_obs_codes"]):
        rec["station_biases"] = {k[len("station_bias_"):]: [plain(x) for x in obj[k]]
                                 for k in obj if k.startswith("station_bias_")}
    rec["flagged"] = len(rec["warnings"]) > 0 and rec["verdict"] != "trusted"
    rec["chi2"] = finite(obj.get("summary_chi2"))
    rec["solve_for_used"] = obj.get("solve_for_used")
    if obj.get("solve_for_used") not in (None, "state", "state_only"):
        rec["a"] = [finite(obj.get(k)) for k in ("orbit_a1", "orbit_a2", "orbit_a3")]
    rec["offset_findings"] = [w for w in rec["warnings"] if OFFSET_FINDING in w]
    if "radar_kinds" in obj:
        rec["n_radar"] = sum(1 for kind in obj["radar_kinds"] if kind)
    return rec


def transformed(engine, obj, representation):
    """A delivered Cartesian fit with its orbit and covariance turned into another representation by
    _transform_coordinates (same epoch, frame and origin)."""
    code = am.REPRESENTATIONS.index(representation)
    t = engine._transform_coordinates(
        np.array([obj["orbit_epoch"]]), np.array([[obj[k] for k in STATE_KEYS["cartesian"]]]),
        np.array(obj["covariance"]).reshape(1, 6, 6), np.array([True]), np.array([0], np.int32),
        np.array([obj["orbit_frame"]], np.int32), np.array([obj["orbit_origin"]], np.int32), code,
        obj["orbit_frame"], obj["orbit_origin"])
    out = dict(obj, orbit_representation=representation, covariance=t["covariances"][0].ravel().tolist())
    for k, v in zip(STATE_KEYS[representation], t["elements"][0]):
        out[k] = float(v)
    return out


# ---- the worker processes ----

_engine = None
_model = None


def open_build(paths):
    """The module of a build tree, its engine initialised on the sample data directory."""
    os.environ["KORVANIS_LIB"] = str(paths["lib"])
    sys.path.insert(0, str(paths["module_dir"]))
    import _korvanis_rs
    _korvanis_rs._initialize(str(paths["data_dir"]), refresh=False)
    return _korvanis_rs


def build_paths(args):
    """The engine library, module folder and sample data directory of --build, each overridable."""
    if args.build is None and not (args.lib and args.module_dir and args.data_dir):
        sys.exit("--build is needed unless --lib, --module-dir and --data-dir are all given")
    build = pathlib.Path(args.build or ".").resolve()
    return {"lib": pathlib.Path(args.lib or build / "engine" / "libkorvanis.so").resolve(),
            "module_dir": pathlib.Path(args.module_dir or build / "python").resolve(),
            "data_dir": pathlib.Path(args.data_dir or build / "sample-data" / "datadir").resolve()}


def worker_init(paths, origin):
    global _engine, _model
    warnings.simplefilter("ignore")
    _engine = open_build(paths)
    _model = am.Model(paths["data_dir"])
    if origin != "auto":
        BASE_CONFIG["origin"] = {"mode": "explicit", "naif_id": int(origin)}


CHI2_3_999 = 16.266  # 99.9% point of chi^2(3): the likelihood-ratio test of A1..A3
OFFSET_FINDING = "hold an offset"  # the words of a station-offset finding


def determine(case, config):
    """The judged record of one _determine call on a case (a raised error is a refusal too, recorded
    with its text), with its time."""
    started = time.monotonic()
    try:
        result = _engine._determine({"ades": ades_text(case)}, config)
        [obj] = result["objects"]
        if case["transformed"] and obj.get("delivered"):
            obj = transformed(_engine, obj, case["representation"])
        rec = judge(case["model"], case, obj)
    except Exception as e:  # noqa: BLE001
        rec = {"family": case["family"], "seed": case["seed"], "delivered": False,
               "error": "%s: %s" % (type(e).__name__, e), "error_kind": "exception"}
    rec["seconds"] = round(time.monotonic() - started, 3)
    return rec


def run_case(task, report=lambda message: None):
    """The record of one case. report(("fit", label)) is called as each fit starts and
    report(("partial", record)) once the survey's own fit is judged, so that a supervisor can stop
    a fit that runs too long and keep what was done. A comet also gets an explicit state-only fit
    (judged like the survey's own), and state-only and state-and-Marsden fits without outlier
    rejection, so that both see the same observations: their chi^2 difference is the
    likelihood-ratio statistic of A1..A3 (beyond CHI2_3_999 the data show the force)."""
    family, seed = task
    case = make_case(_model, family, seed)
    report(("fit", "determination"))
    rec = determine(case, case["config"])
    rec["case"] = {"elements": list(case["elements"]), "epoch": case["epoch"], "noise": case["noise"],
                   "declared": case["declared"], "gross": case["gross"], "offsets": case["offsets"],
                   "config": case["config"], "stations": case["stations"]}
    if case["nongrav"] is not None:
        rec["case"]["a"] = case["nongrav"].a.tolist()
    if case["radar"]:
        rec["case"]["radar_delays"] = len(case["radar"])
    if FAMILIES[family].geometry == "comet":
        report(("partial", rec))
        keep = ("delivered", "right", "flagged", "verdict", "d2", "warnings", "chi2", "n_used", "solve_for_used",
                "seconds", "error")
        report(("fit", "explicit state-only fit"))
        explicit = determine(case, dict(case["config"], solve_for="state"))
        rec["explicit_state"] = {k: explicit.get(k) for k in keep}
        # The statistic compares the two models on the same observations: no rejection in either.
        chi2 = {}
        for mode in ("state", "state_and_nongrav"):
            report(("fit", "%s fit of the likelihood ratio" % mode))
            fit = determine(case, dict(case["config"], solve_for=mode, rejection={"enabled": False}))
            chi2[mode] = fit.get("chi2") if fit["delivered"] else None
            rec["lr_" + mode] = {k: fit.get(k) for k in keep}
        if chi2["state"] is not None and chi2["state_and_nongrav"] is not None:
            rec["likelihood_ratio"] = chi2["state"] - chi2["state_and_nongrav"]
    return rec


def worker_main(conn, paths, origin):
    """A worker process: cases from the pipe, each fit announced and its record sent back."""
    worker_init(paths, origin)
    while True:
        task = conn.recv()
        if task is None:
            return
        conn.send(("done", run_case(task, conn.send)))


class Worker:
    """One worker process and the case it runs: the fit under way must end before its deadline, or
    the process is stopped (and replaced) and the case recorded as a timeout."""

    def __init__(self, ctx, paths, origin):
        self.conn, child = ctx.Pipe()
        self.process = ctx.Process(target=worker_main, args=(child, paths, origin), daemon=True)
        self.process.start()
        child.close()
        self.task = self.partial = self.deadline = self.label = None

    def give(self, task):
        self.task, self.partial, self.deadline, self.label = task, None, None, None
        self.conn.send(task)

    def stop(self):
        self.process.kill()
        self.process.join()
        self.conn.close()


def timeout_record(worker, limit):
    """The record of a case whose fit ran past the limit: a refusal of the survey's own fit, or its
    record (kept) with a note when an extra fit ran over."""
    family, seed = worker.task
    text = "no result within %g s: the %s was stopped" % (limit, worker.label)
    if worker.partial is not None:
        rec = dict(worker.partial)
        rec.setdefault("notes", []).append(text)
        return rec
    return {"family": family, "seed": seed, "delivered": False, "error": text, "error_kind": "timeout",
            "timeout": True, "seconds": limit}


def run_supervised(tasks, paths, origin, workers, limit, on_record):
    """Runs the cases on worker processes, each fit stopped after `limit` seconds."""
    ctx = multiprocessing.get_context("spawn")
    pool = [Worker(ctx, paths, origin) for _ in range(max(1, min(workers, len(tasks))))]
    pending = list(tasks)
    try:
        while pending or any(w.task is not None for w in pool):
            for w in pool:
                if w.task is None and pending:
                    w.give(pending.pop(0))
            busy = [w for w in pool if w.task is not None]
            deadlines = [w.deadline for w in busy if w.deadline is not None]
            wait = max(0.0, min(deadlines) - time.monotonic()) if deadlines else None
            ready = multiprocessing.connection.wait([w.conn for w in busy], timeout=wait)
            for w in busy:
                if w.conn in ready:
                    try:
                        kind, value = w.conn.recv()
                    except EOFError:  # the worker died: a refusal with that text
                        family, seed = w.task
                        on_record({"family": family, "seed": seed, "delivered": False, "error_kind": "crash",
                                   "error": "the worker process died (exit code %s)" % w.process.exitcode})
                        w.stop()
                        pool[pool.index(w)] = Worker(ctx, paths, origin)
                        continue
                    if kind == "fit":
                        w.label, w.deadline = value, time.monotonic() + limit
                    elif kind == "partial":
                        w.partial = value
                    else:
                        w.task = None
                        on_record(value)
                elif w.deadline is not None and time.monotonic() >= w.deadline:
                    on_record(timeout_record(w, limit))
                    w.stop()
                    pool[pool.index(w)] = Worker(ctx, paths, origin)
    finally:
        for w in pool:
            if w.process.is_alive():
                w.conn.send(None)
                w.process.join(5)
                if w.process.is_alive():
                    w.process.kill()


# ---- the table ----

def summarise(records):
    rows = []
    for name in FAMILIES:
        recs = [r for r in records if r["family"] == name]
        if not recs:
            continue
        delivered = [r for r in recs if r["delivered"]]
        wrong = [r for r in delivered if not r["right"]]
        d2 = np.array([r["d2"] for r in delivered if r["d2"] is not None])
        seconds = [r["seconds"] for r in recs if r.get("seconds") is not None]
        row = {
            "family": name, "fits": len(recs), "right": len(delivered) - len(wrong),
            "wrong_flagged": sum(r["flagged"] for r in wrong), "wrong_unflagged": sum(not r["flagged"] for r in wrong),
            "refused": len(recs) - len(delivered),
            "timeouts": sum(1 for r in recs if r.get("timeout")),
            "max_seconds": max(seconds) if seconds else None,
            "right_flagged": sum(r["flagged"] for r in delivered if r["right"]),
            "mean_d2": float(d2.mean()) if d2.size else None,
            "median_d2": float(np.median(d2)) if d2.size else None,
            "beyond_99": float(np.mean(d2 > CHI2_6_99)) if d2.size else None,
            "beyond_999": float(np.mean(d2 > CHI2_6_999)) if d2.size else None,
            "mean_rejected": float(np.mean([r["n_rejected"] for r in delivered])) if delivered else None,
            "offset_findings": sum(1 for r in delivered if r.get("offset_findings"))}
        if FAMILIES[name].geometry == "comet":
            shows = [r for r in recs if (r.get("likelihood_ratio") or 0.0) > CHI2_3_999]
            row.update(
                force_shown=len(shows),
                lr_known=sum(1 for r in recs if r.get("likelihood_ratio") is not None),
                escalated=sum(1 for r in delivered if r.get("solve_for_used") not in (None, "state", "state_only")),
                wrong_trusted=sum(1 for r in wrong if r["verdict"] == "trusted"),
                # Data that show the force, delivered state-only and trusted without a warning.
                unseen_force=sum(1 for r in shows if r["delivered"] and r.get("solve_for_used") in ("state", "state_only")
                                 and not r["flagged"]),
                explicit_state_unflagged=sum(
                    1 for r in shows if (r.get("explicit_state") or {}).get("delivered")
                    and not r["explicit_state"].get("flagged")),
                # Wrong, unflagged, state-only, on data that do not show the force: the force the
                # state absorbed is beyond what these observations can tell.
                wrong_unflagged_hidden=sum(
                    1 for r in wrong if not r["flagged"] and r not in shows
                    and r.get("solve_for_used") in ("state", "state_only")))
        rows.append(row)
    return rows


def family_notes(r):
    """What a family's row says beyond the common columns."""
    notes = []
    if r["timeouts"]:
        notes.append("%d timeouts" % r["timeouts"])
    if r["max_seconds"] is not None and r["max_seconds"] > 10.0:
        notes.append("slowest %.0f s" % r["max_seconds"])
    if r["right_flagged"]:
        notes.append("%d right but flagged" % r["right_flagged"])
    if r["offset_findings"]:
        notes.append("%d with a station-offset finding" % r["offset_findings"])
    if "force_shown" in r:
        notes.append("force shown (LR > %.2f) %d of %d, escalated %d, wrong and trusted %d, force shown but "
                     "state-only unflagged %d (explicit state-only: %d), wrong unflagged on data that do not "
                     "show the force %d"
                     % (CHI2_3_999, r["force_shown"], r["lr_known"], r["escalated"], r["wrong_trusted"],
                        r["unseen_force"], r["explicit_state_unflagged"], r["wrong_unflagged_hidden"]))
    return "; ".join(notes)


def print_table(rows, out=sys.stdout):
    fmt = "%-15s %5s %6s %8s %10s %8s %9s %9s %7s %7s %6s  %s"
    print(fmt % ("family", "fits", "right", "wrong+f", "wrong-unf", "refused", "mean d2", "median", ">99%",
                 ">99.9%", "rej", "notes"), file=out)
    num = lambda x, f: "-" if x is None else f % x  # noqa: E731
    for r in rows:
        print(fmt % (r["family"], r["fits"], r["right"], r["wrong_flagged"], r["wrong_unflagged"], r["refused"],
                     num(r["mean_d2"], "%.2f"), num(r["median_d2"], "%.2f"), num(r["beyond_99"], "%.3f"),
                     num(r["beyond_999"], "%.3f"), num(r["mean_rejected"], "%.2f"), family_notes(r)), file=out)


# Families whose misstatement is at the edge of what the data can show: a 0.5" bias the orbit
# absorbs nearly whole, and noise 1.5 times the declared. Their own statistics cannot flag every
# fit it moves out of the covariance; a fifth may go unflagged (measured: 5 of 30 and 1 of 40).
AT_THE_EDGE = {"bias_0.5": 0.2, "noise_0.45": 0.2}


def check_failures(rows, generator):
    """What --check refuses: a wrong unflagged fit of a determination (a covariance turned into
    another representation afterwards has no verdict of its own, so neo_spherical only shows the
    nonlinearity; the families AT_THE_EDGE may have their share); a clean family whose mean d^2 is
    more than four standard errors from 6 (chi^2(6) has variance 12), with more fits beyond 99.9%
    than max(1, 0.3% of them), or with a refusal; a comet whose data show the force (likelihood
    ratio beyond the 99.9% point of chi^2(3)) delivered state-only without a flag, by the automatic
    mode or an explicit state-only request (a wrong unflagged state-only comet on data that do not
    show the force is counted, not refused: no test of these data can see it); a two-opposition or optical + radar case refused (a fit
    stopped at the time limit counts); a radar case with a station-offset finding; a generator that
    disagrees with the engine."""
    failures = []
    for r in rows:
        allowed = AT_THE_EDGE.get(r["family"], 0.0) * r["fits"] + r.get("wrong_unflagged_hidden", 0)
        if r["wrong_unflagged"] > allowed and not FAMILIES[r["family"]].transformed:
            failures.append("%s: %d wrong unflagged fits" % (r["family"], r["wrong_unflagged"]))
        if r["family"] == "clean":
            n = r["fits"] - r["refused"]
            if r["refused"]:
                failures.append("clean: %d refused" % r["refused"])
            if n and abs(r["mean_d2"] - 6.0) > 4.0 * math.sqrt(12.0 / n):
                failures.append("clean: mean d2 %.2f over %d fits" % (r["mean_d2"], n))
            if n and r["beyond_999"] * n > max(1.0, 0.003 * n):
                failures.append("clean: %d fits beyond the 99.9%% point" % round(r["beyond_999"] * n))
        geometry = FAMILIES[r["family"]].geometry
        if geometry == "comet":
            if r["unseen_force"]:
                failures.append("%s: %d fits whose data show the force delivered state-only unflagged"
                                % (r["family"], r["unseen_force"]))
            if r["explicit_state_unflagged"]:
                failures.append("%s: %d explicit state-only fits whose data show the force unflagged"
                                % (r["family"], r["explicit_state_unflagged"]))
        if geometry in ("twoopp", "radar") and r["refused"]:
            failures.append("%s: %d refused (%d at the time limit)" % (r["family"], r["refused"], r["timeouts"]))
        if geometry == "radar" and r["offset_findings"]:
            failures.append("%s: %d fits with a station-offset finding" % (r["family"], r["offset_findings"]))
    if generator is not None:
        failures += generator_failures(generator)
    return failures


def parse_seeds(text, count):
    if text is None:
        return list(range(count))
    seeds = []
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        seeds.extend(range(int(lo), int(hi or lo) + 1))
    return seeds


def truth_residuals(engine, model, family, seed, stations=None):
    """The engine's residuals of the true orbit on the noise-free data of a case: the largest optical
    one (mas), the largest radar one (the engine's unit, us for delays) or None, and the counts."""
    case = make_case(model, family, seed, noise=0.0, stations=stations)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        r = engine._evaluate_single(truth_orbit(case["model"], case), {"ades": ades_text(case)}, BASE_CONFIG)
    optical = np.array([not kind for kind in r["radar_kinds"]])
    ra, dec = np.asarray(r["ra_residuals"], float)[optical], np.asarray(r["dec_residuals"], float)[optical]
    mas = 1000.0 * max(np.max(np.abs(ra)), np.max(np.abs(dec)))
    # Single-orbit evaluation reads no radar rows: the radar check fits the noise-free data and
    # takes the fit's delay residuals, with the truth's d^2 under the fit's covariance.
    radar = None
    if case["radar"]:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            [obj] = engine._determine({"ades": ades_text(case)}, BASE_CONFIG)["objects"]
        rec = judge(case["model"], case, obj)
        if rec["delivered"]:
            kinds = np.array([bool(kind) for kind in obj["radar_kinds"]])
            radar = (float(np.max(np.abs(np.asarray(obj["radar_residuals"], float)[kinds]))) * 1e6, rec["d2"])
        else:
            radar = (float("nan"), None)
    return mas, radar, len(case["rows"]), len(case["radar"])


GENERATOR_FAMILIES = ("clean", "bias_1.5", "neo", "comet", "two_oppositions", "radar")


def generator_check(engine, model, out=sys.stdout, families=GENERATOR_FAMILIES, seeds=range(3)):
    """On noise-free data of each geometry (three seeds each): the largest optical residual (mas) of
    the true orbit, evaluated by the engine, and for radar the largest delay residual (us) of the
    engine's fit and the truth's d^2 under it (NaN when the fit is refused)."""
    worst = {"mas": 0.0, "radar_us": 0.0, "radar_d2": 0.0}
    for family in families:
        for seed in seeds:
            mas, radar, n, n_radar = truth_residuals(engine, model, family, seed)
            worst["mas"] = max(worst["mas"], mas)
            note = ""
            if radar is not None:
                us, d2 = radar
                d2 = float("nan") if d2 is None else d2
                worst["radar_us"] = max(worst["radar_us"], us) if math.isfinite(us) else float("nan")
                worst["radar_d2"] = max(worst["radar_d2"], d2) if math.isfinite(d2) else float("nan")
                note = "; its fit with %d delays: largest delay residual %.2g us, truth's d2 %.2g" % (n_radar, us, d2)
            print("generator %-9s seed %d: %2d observations, largest residual of the truth %.4f mas%s"
                  % (FAMILIES[family].geometry, seed, n, mas, note), file=out)
    return worst


def generator_failures(worst):
    """What the generator check refuses (NaN fails too)."""
    failures = []
    if not worst["mas"] <= GENERATOR_LIMIT_MAS:
        failures.append("generator: residual of the true orbit %.3f mas" % worst["mas"])
    if not worst["radar_us"] <= GENERATOR_LIMIT_RADAR_US:
        failures.append("generator: delay residual of a noise-free fit %.3g us" % worst["radar_us"])
    if not worst["radar_d2"] <= GENERATOR_LIMIT_RADAR_D2:
        failures.append("generator: truth's d2 under a noise-free optical + radar fit %.3g" % worst["radar_d2"])
    return failures


# ---- commands ----

def command_run(args):
    paths = build_paths(args)
    names = args.families.split(",") if args.families else list(FAMILIES)
    for name in names:
        if name not in FAMILIES:
            sys.exit("unknown family: %s (known: %s)" % (name, ", ".join(FAMILIES)))
    tasks = []
    for name in names:
        f = FAMILIES[name]
        tasks += [(name, s) for s in parse_seeds(args.seeds, f.reduced if args.reduced else f.full)]
    generator = None
    if args.check:
        worker_init(paths, args.origin)
        generator = generator_check(_engine, _model)
    started = time.monotonic()
    records = []
    out = open(args.out, "w") if args.out else None
    def on_record(rec):
        records.append(rec)
        if out:
            out.write(json.dumps(rec) + "\n")
            out.flush()
        if args.verbose:
            print("%4d/%d %-15s seed %4d %7.2f s  %s%s" % (
                len(records), len(tasks), rec["family"], rec["seed"], rec.get("seconds", float("nan")),
                "refused: %s" % rec["error"] if not rec["delivered"] else
                "d2 %10.3g %s verdict %s, %d warnings, %d rejected, %s" % (
                    rec["d2"] if rec["d2"] is not None else float("nan"),
                    "right" if rec["right"] else "WRONG", rec["verdict"], len(rec["warnings"]),
                    rec["n_rejected"], rec.get("solve_for_used")),
                "" if rec.get("likelihood_ratio") is None else ", LR %.1f" % rec["likelihood_ratio"]),
                file=sys.stderr)

    run_supervised(tasks, paths, args.origin, args.workers, args.time_limit, on_record)
    if out:
        out.close()
    records.sort(key=lambda r: (list(FAMILIES).index(r["family"]), r["seed"]))
    rows = summarise(records)
    print("%d fits in %.0f s on %d workers (engine %s)" % (len(records), time.monotonic() - started, args.workers,
                                                           paths["lib"]))
    print_table(rows)
    if args.check:
        failures = check_failures(rows, generator)
        for f in failures:
            print("CHECK FAILED: " + f)
        return 1 if failures else 0
    return 0


def truth_orbit(model, case, t=None, origin=10):
    """The true orbit as the engine's orbit columns (Cartesian ICRF about the origin at MJD TDB t,
    the elements' epoch by default), with its Marsden coefficients and law when it has them."""
    t = case["epoch"] if t is None else t
    orbit = {"epochs": np.array([t]),
             "elements": am.in_engine_au(model.truth(case["trajectory"], t, origin)).reshape(1, 6),
             "covariances": np.zeros((1, 6, 6)), "has_covariance": np.array([False]),
             "representations": np.array([0], np.int32), "frames": np.array([0], np.int32),
             "origins": np.array([origin], np.int32)}
    if case.get("nongrav") is not None:
        orbit.update(case["nongrav"].columns())
    return orbit


def describe(model, case, extra_epochs=()):
    """The JSON description of a case: its truth at the elements' epoch, the middle of the arc and
    any other epochs, the planted errors and the settings of its fit."""
    tdb = [e.tdb for e in case["epochs"]]
    epochs = [case["epoch"], (min(tdb) + max(tdb)) / 2.0] + list(extra_epochs)
    truth = []
    for t in epochs:
        entry = {"epoch_mjd_tdb": t, "frame": "icrf",
                 "barycentric_cartesian": am.in_engine_au(model.truth(case["trajectory"], t, 0)).tolist(),
                 "heliocentric_cartesian": am.in_engine_au(model.truth(case["trajectory"], t, 10)).tolist()}
        for rep in am.REPRESENTATIONS[1:]:
            entry["heliocentric_" + rep] = am.in_engine_au(model.truth(case["trajectory"], t, 10, rep), rep).tolist()
        truth.append(entry)
    description = {
        "family": case["family"], "seed": case["seed"],
        "elements": {"heliocentric_ecliptic_keplerian": list(case["elements"]), "epoch_mjd_tdb": case["epoch"]},
        "truth": truth, "truth_epochs": "the elements' epoch, the middle of the arc (TDB), then those asked for",
        "units": "AU (149597870.7 km, the engine's), AU/day, degrees, MJD TDB; Cartesian states in the ICRF; "
                 "heliocentric about NAIF 10, barycentric about NAIF 0",
        "stations": case["stations"], "noise_arcsec": case["noise"], "declared_arcsec": case["declared"],
        "gross_errors": [{"row": i, "ra_cos_dec_arcsec": x, "dec_arcsec": y} for i, x, y in case["gross"]],
        "station_offsets": {s: {"ra_cos_dec_arcsec": x, "dec_arcsec": y} for s, (x, y) in case["offsets"].items()},
        "config": case["config"],
        "generator": "tools/astrometry_model.py" + (" with the sixteen asteroid perturbers" if case["model"].asteroids
                                                     else "")}
    if case.get("nongrav") is not None:
        ng = case["nongrav"]
        description["non_gravitational"] = {
            "a1": ng.a[0], "a2": ng.a[1], "a3": ng.a[2], "units": "AU/day^2",
            "law": dict(ng.law), "law_formula": "g(r) = alpha (r/r0)^-m (1 + (r/r0)^n)^-k, r in AU",
            "orbit_columns": {k: float(v[0]) for k, v in ng.columns().items()}}
    if case.get("radar"):
        description["radar"] = {
            "transmitter": RADAR_STATION, "receiver": RADAR_STATION, "frequency_mhz": 8560.0,
            "sigma_us": case["radar_sigma_us"] if case["noise"] > 0.0 else 0.0, "declared_us": case["radar_sigma_us"],
            "rows": [{"obs_time_utc": stamp, "delay_s": delay} for _, stamp, delay in case["radar"]],
            "note": "round-trip delays (s, TDB seconds) in the ADES text's radar table, received at that UTC"}
    return description


def command_case(args):
    model = am.Model(build_paths(args)["data_dir"])
    case = make_case(model, args.family, args.seed)
    out = pathlib.Path(args.outdir)
    out.mkdir(parents=True, exist_ok=True)
    stem = "%s-%d" % (args.family, args.seed)
    (out / (stem + ".psv")).write_text(ades_text(case))
    description = describe(case["model"], case, args.epoch or [])
    (out / (stem + ".json")).write_text(json.dumps(description, indent=1) + "\n")
    print(out / (stem + ".psv"))
    print(out / (stem + ".json"))
    return 0


def command_check_generator(args):
    paths = build_paths(args)
    worst = generator_check(open_build(paths), am.Model(paths["data_dir"]))
    print("largest: %.4f mas (limit %.2f); radar fits: %.3g us (limit %.2g), truth's d2 %.3g (limit %.2g)"
          % (worst["mas"], GENERATOR_LIMIT_MAS, worst["radar_us"], GENERATOR_LIMIT_RADAR_US, worst["radar_d2"],
             GENERATOR_LIMIT_RADAR_D2))
    failures = generator_failures(worst)
    for f in failures:
        print("CHECK FAILED: " + f)
    return 1 if failures else 0


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)

    def common(p):
        p.add_argument("--build", help="build tree with python/_korvanis_rs and engine/libkorvanis.so")
        p.add_argument("--data-dir", help="sample data directory (default BUILD/sample-data/datadir)")
        p.add_argument("--lib", help="the engine library (default BUILD/engine/libkorvanis.so)")
        p.add_argument("--module-dir", help="folder of _korvanis_rs (default BUILD/python)")

    run = sub.add_parser("run", help="fit the families and print the table")
    common(run)
    run.add_argument("--families", help="comma-separated family names (default all)")
    run.add_argument("--seeds", help="seeds, e.g. 0-29 or 3,7,10-12 (default: the family's size)")
    run.add_argument("--reduced", action="store_true", help="the reduced sizes (a few fits a family)")
    run.add_argument("--workers", type=int, default=min(3, os.cpu_count() or 1), help="worker processes (default 3)")
    run.add_argument("--origin", default="auto", choices=("auto", "10", "0", "399"),
                     help="origin of the fits: the engine's choice, or a NAIF id")
    run.add_argument("--out", help="JSON lines file, one record per fit")
    run.add_argument("--time-limit", type=float, default=60.0,
                     help="seconds a fit may take before its worker is stopped (default 60): a refusal")
    run.add_argument("--check", action="store_true", help="exit 1 when a check fails (see the module's help)")
    run.add_argument("-v", "--verbose", action="store_true", help="one line per fit on standard error")
    run.set_defaults(func=command_run)

    case = sub.add_parser("case", help="write one case as ADES PSV plus its truth")
    common(case)
    case.add_argument("family", choices=list(FAMILIES))
    case.add_argument("seed", type=int)
    case.add_argument("outdir")
    case.add_argument("--epoch", type=float, action="append", help="another MJD TDB for the truth")
    case.set_defaults(func=command_case)

    gen = sub.add_parser("check-generator", help="the true orbit's residuals on noise-free data")
    common(gen)
    gen.set_defaults(func=command_check_generator)

    lst = sub.add_parser("list", help="the families and their sizes")
    lst.set_defaults(func=lambda a: print("\n".join("%-15s %4d %3d" % (f.name, f.full, f.reduced)
                                                     for f in FAMILIES.values())) or 0)
    args = parser.parse_args(argv)
    return args.func(args)


if __name__ == "__main__":
    sys.exit(main())
