#!/usr/bin/python3
"""Writes the synthetic astrometry of the orbit-determination example.

A main-belt orbit with fixed osculating elements (ELEMENTS, heliocentric
ecliptic J2000 at MJD 61079.0 TDB) is integrated by tools/astrometry_model.py,
independently of the engine: SciPy's DOP853 on the Newtonian pull of the Sun, the eight planetary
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
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tools"))
import astrometry_model as am  # noqa: E402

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


def main():
    model = am.Model(sys.argv[1])
    # Heliocentric ecliptic elements -> barycentric ICRF state.
    state0 = model.state_from_elements(ELEMENTS, EPOCH)

    # The exposures (UTC), then their TT and TDB.
    y, mo, d, h, mi = FIRST_NIGHT_UTC
    start1, start2 = am.utc(y, mo, d, h, mi, 0.0)
    times = []
    for night in NIGHTS:
        for k in range(PER_NIGHT):
            times.append((start1, start2 + night + k * SPACING_MIN / 1440.0))
    epochs = model.epochs(STATION, times)
    orbit = model.integrate(state0, EPOCH, epochs)

    rng = np.random.default_rng(SEED)
    outliers = {i: (dra, ddec) for i, dra, ddec in OUTLIERS}
    rows = []
    for n, epoch in enumerate(epochs):
        ra, dec = model.astrometry(orbit, STATION, epoch)
        e_ra, e_dec = rng.normal(0.0, SIGMA_ARCSEC, 2)
        if n in outliers:
            e_ra += outliers[n][0]
            e_dec += outliers[n][1]
        rows.append((epoch.stamp(), *am.offset_position(ra, dec, e_ra, e_dec)))

    print("# version=2017")
    print("# observatory")
    print("! mpcCode %s" % STATION)
    print("# comment")
    print("! line SYNTHETIC observations made by examples/determine_observations.py (seed %d):" % SEED)
    print("! line osculating a e i node peri M = %s (heliocentric ecliptic J2000, MJD %.1f TDB)"
          % (" ".join("%g" % x for x in ELEMENTS), EPOCH))
    print("! line noise %.1f arcsec; gross errors at rows %s" % (SIGMA_ARCSEC, ", ".join(str(i) for i, _, _ in OUTLIERS)))
    print(am.ADES_HEADER)
    for n, (stamp, ra, dec) in enumerate(rows):
        print(am.ades_row("SYNTH01", "o%02d" % n, STATION, stamp, ra, dec, SIGMA_ARCSEC, SIGMA_ARCSEC))


if __name__ == "__main__":
    main()
