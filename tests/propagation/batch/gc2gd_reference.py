#!/usr/bin/python3
"""Geodetic latitude, longitude (rad) and height (km) on WGS84 of body-fixed
positions given in km on the command line as x,y,z triples, from ERFA's gc2gd."""
import sys

import erfa
import numpy as np

for arg in sys.argv[1:]:
    xyz = np.array([float(v) for v in arg.split(",")]) * 1000.0
    elong, phi, height = erfa.gc2gd(1, xyz)
    print(f"{float(phi)!r} {float(elong)!r} {float(height) / 1000.0!r}")
