#!/usr/bin/python3
"""ICRF vectors turned into the J2000 ecliptic frame by python3-erfa, for the
frame-change tests of predicted observables.

The rotation is ERFA's rx (a rotation of the axes about x) through the
obliquity of the IAU 1976 precession model at J2000.0 (ERFA obl80, 84381.448
arcseconds). The arguments are 3-vectors, three numbers each; one line per
vector with its three ecliptic components.

Usage: obliquity_reference.py X1 Y1 Z1 X2 Y2 Z2 ... (a multiple of 3 numbers)
"""

import sys

import erfa
import numpy as np


def main():
    values = np.array([float(v) for v in sys.argv[1:]])
    if values.size % 3 != 0:
        sys.exit("expected a multiple of 3 numbers")
    epsilon = erfa.obl80(2451545.0, 0.0)
    rotation = erfa.rx(epsilon, np.identity(3))
    for vector in values.reshape(-1, 3):
        print(" ".join(repr(float(x)) for x in rotation @ vector))


if __name__ == "__main__":
    main()
