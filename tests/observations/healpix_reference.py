#!/usr/bin/python3
"""Nested HEALPix pixels from healpy (the reference library) for directions
that exercise every region of the scheme: the poles and their 0.01 rad caps,
the equatorial-polar boundary, longitude 0 and 2 pi, negative and large
longitudes, and seeded random directions. Writes C++ initialisers
{depth, dec, ra, pixel}, the direction as declination and right ascension in
radians (colatitude = pi/2 - dec, as the lookup forms it):

    /usr/bin/python3 healpix_reference.py > healpix_cells.inc
"""
import math

import healpy
import numpy as np

HALF_PI = 1.5707963267948966


def directions():
    fixed = [
        (HALF_PI, 0.0), (-HALF_PI, 0.0), (HALF_PI, 1.0), (-HALF_PI, 5.0),
        (HALF_PI - 1e-9, 0.3), (-HALF_PI + 1e-9, 2.0), (HALF_PI - 0.005, 4.0), (-HALF_PI + 0.0099, 6.0),
        (0.0, 0.0), (0.0, 2 * math.pi), (0.3, 2 * math.pi), (-0.3, 0.0), (0.2, -0.1), (-1.2, 100.0),
        (math.asin(2.0 / 3.0), 0.7), (-math.asin(2.0 / 3.0), 2.9), (math.asin(2.0 / 3.0) + 1e-12, 1.3),
        (0.0, math.pi / 2), (0.0, math.pi), (1.0, 3 * math.pi / 2), (0.5, 2 * math.pi - 1e-15),
    ]
    rng = np.random.default_rng(20240611)
    for _ in range(40):
        z = rng.uniform(-1.0, 1.0)
        fixed.append((math.asin(z), rng.uniform(0.0, 2 * math.pi)))
    return fixed


def main():
    print("// Made by healpix_reference.py with healpy " + healpy.__version__ + ".")
    for depth in (0, 1, 3, 6, 10, 20, 29):
        nside = 1 << depth
        for dec, ra in directions():
            theta = HALF_PI - dec
            pixel = int(healpy.ang2pix(nside, theta, ra, nest=True))
            print(f"    {{{depth}, {dec!r}, {ra!r}, {pixel}}},")


if __name__ == "__main__":
    main()
