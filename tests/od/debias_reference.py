#!/usr/bin/python3
"""Star-catalogue debiasing of optical positions, computed independently: the
HEALPix nested cell from healpy (the reference library) and the correction
from NumPy, for directions over the whole sky including the poles, the 0.01
degree caps where RA is left alone, and RA next to 0 and 2 pi. The table's
entries follow `entry` below, which the C++ test repeats (float32 storage).
Writes C++ initialisers
{depth, column, ra, dec, mjd_tdb, ra_after, dec_after, ra_correction, dec_correction, corrected}:

    /usr/bin/python3 debias_reference.py > debias_cases.inc
"""
import math

import healpy
import numpy as np

HALF_PI = 1.5707963267948966
ARCSEC = 4.84813681109536e-06
POLE_LIMIT = 1.570621793869697
COLUMNS = 2


def entry(cell, column):
    return np.array([((cell * 7 + column * 3) % 41 - 20) * 0.013,
                     ((cell * 5 + column * 11) % 37 - 18) * 0.011,
                     ((cell * 3 + column) % 23 - 11) * 0.7,
                     ((cell * 13 + column * 5) % 29 - 14) * 0.9], dtype=np.float32)


def directions(rng):
    fixed = [
        (0.0, HALF_PI), (0.0, -HALF_PI), (1.0, HALF_PI - 1e-9), (5.0, -HALF_PI + 1e-9),
        (2.0, POLE_LIMIT), (2.5, -POLE_LIMIT), (3.0, math.nextafter(POLE_LIMIT, 0.0)),
        (4.0, math.radians(89.995)), (0.0, 0.0), (2 * math.pi - 1e-15, 0.3), (2 * math.pi - 1e-9, -0.4),
        (1e-15, -0.2), (1e-9, 1.1), (0.0, -1.3), (math.pi, math.asin(2.0 / 3.0)),
    ]
    for _ in range(140):
        fixed.append((rng.uniform(0.0, 2 * math.pi), math.asin(rng.uniform(-1.0, 1.0))))
    return fixed


def main():
    rng = np.random.default_rng(37112)
    print("// Made by debias_reference.py with healpy " + healpy.__version__ + " and NumPy " + np.__version__ + ".")
    for depth in (2, 5):
        nside = 1 << depth
        for ra, dec in directions(rng):
            column = int(rng.integers(0, COLUMNS))
            mjd = float(rng.uniform(40000.0, 62000.0))
            cell = int(healpy.ang2pix(nside, HALF_PI - dec, ra, nest=True))
            e = entry(cell, column).astype(np.float64)
            years = (2000.0 + (mjd - 51544.5) / 365.25) - 2000.0
            d_ra = e[0] + e[2] * years / 1000.0
            d_dec = e[1] + e[3] * years / 1000.0
            corrected = not (d_ra == 0.0 and d_dec == 0.0)
            ra_after, dec_after, applied_ra = ra, dec, d_ra
            if corrected:
                if abs(dec) < POLE_LIMIT:
                    ra_after = float(np.float64(ra) - np.float64(d_ra) * ARCSEC / np.cos(np.float64(dec)))
                else:
                    applied_ra = 0.0
                dec_after = float(np.float64(dec) - np.float64(d_dec) * ARCSEC)
            else:
                applied_ra, d_dec = 0.0, 0.0
            print(f"    {{{depth}, {column}, {ra!r}, {dec!r}, {mjd!r}, {ra_after!r}, {dec_after!r}, "
                  f"{float(applied_ra)!r}, {float(d_dec)!r}, {str(corrected).lower()}}},")


if __name__ == "__main__":
    main()
