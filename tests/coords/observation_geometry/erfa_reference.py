#!/usr/bin/python3
"""Directions and observing angles from python3-erfa, for the observation
geometry tests.

Each case is 18 numbers: the object's barycentric state at emission (AU,
AU/day), the observer's (AU, AU/day), the Sun's and the Moon's barycentric
positions (AU). For each case one line:
  rho ra dec rho_dot ra_dot dec_dot phase elongation lunar_elongation
with ERFA's pv2s on the topocentric state (right ascension wrapped into
[0, 2pi)) and sepp for the angles between the directions from the object to
the Sun and to the observer, from the observer to the Sun and to the object,
and from the observer to the Moon and to the object.

Usage: erfa_reference.py N1 N2 ... (a multiple of 18 numbers)
"""

import sys

import erfa
import numpy as np


def main():
    values = np.array([float(v) for v in sys.argv[1:]])
    if values.size % 18 != 0:
        sys.exit("expected a multiple of 18 numbers")
    for case in values.reshape(-1, 18):
        obj, obs, sun, moon = case[0:6], case[6:12], case[12:15], case[15:18]
        pv = np.zeros((), dtype=erfa.dt_pv)
        pv["p"] = obj[0:3] - obs[0:3]
        pv["v"] = obj[3:6] - obs[3:6]
        theta, phi, r, td, pd, rd = erfa.pv2s(pv)
        ra = np.mod(theta, 2.0 * np.pi)
        phase = erfa.sepp(sun - obj[0:3], obs[0:3] - obj[0:3])
        elongation = erfa.sepp(sun - obs[0:3], obj[0:3] - obs[0:3])
        lunar = erfa.sepp(moon - obs[0:3], obj[0:3] - obs[0:3])
        print(" ".join(repr(float(x)) for x in (r, ra, phi, rd, td, pd, phase, elongation, lunar)))


if __name__ == "__main__":
    main()
