#!/usr/bin/python3
"""Barycentric body states of the DE405 sample kernel from python3-jplephem,
for the origin-shift and body-state tests.

Each body's state is the sum of jplephem's segment states along the kernel's
pairs down to the barycentre (Earth: (399, 3) + (3, 0)), converted to AU and
AU/day and rotated with NumPy into the ecliptic and galactic frames.

Lines (frame code 0 ICRF, 1 EclipticJ2000, 3 Galactic; epochs MJD TDB):
  body frame mjd x y z vx vy vz

Usage: body_state_reference.py --spk FILE
"""

import argparse
import sys

import numpy as np
from jplephem.spk import SPK

AU_KM = 149597870.7
J2000_MJD = 51544.5
COS_EPS = 0.9174820620691818
SIN_EPS = 0.39777715593191365
ECLIPTIC = np.array([[1.0, 0.0, 0.0], [0.0, COS_EPS, SIN_EPS], [0.0, -SIN_EPS, COS_EPS]])
GALACTIC = np.array([
    [-0.0548755604, -0.8734370902, -0.4838350155],
    [0.4941094279, -0.44482963, 0.7469822445],
    [-0.867666149, -0.1980763734, 0.4559837762],
])
# Body -> its parent in the kernel.
PARENT = {1: 0, 2: 0, 3: 0, 4: 0, 5: 0, 6: 0, 7: 0, 8: 0, 9: 0, 10: 0, 199: 1, 299: 2, 399: 3, 301: 3}

# Epochs on a 1/1024-day grid (exact in decimal round trips) across the
# kernel's span, 1960 to 2060, plus J2000 itself.
EPOCHS = [51544.5, 36913.0, 40400.25, 44238.875, 48000.5, 51000.125, 55197.0,
          58849.75, 60676.0, 62502.5, 66154.0625, 69806.25, 73487.0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--spk", required=True)
    args = parser.parse_args()

    kernel = SPK.open(args.spk)
    try:
        epochs = np.array(EPOCHS)
        legs = {}
        for (center, target), segment in kernel.pairs.items():
            pos, vel = segment.compute_and_differentiate(2451545.0, epochs - J2000_MJD)
            legs[target] = (pos, np.broadcast_to(vel, pos.shape))
        out = []
        for body in sorted(PARENT):
            pos = np.zeros((3, len(epochs)))
            vel = np.zeros((3, len(epochs)))
            b = body
            while b != 0:
                p, v = legs[b]
                pos = pos + p
                vel = vel + v
                b = PARENT[b]
            pos_au = pos / AU_KM
            vel_au = vel / AU_KM  # km/day -> AU/day
            for frame, rot in ((0, np.eye(3)), (1, ECLIPTIC), (3, GALACTIC)):
                p = rot @ pos_au
                v = rot @ vel_au
                for i, mjd in enumerate(epochs):
                    values = [repr(float(x)) for x in (*p[:, i], *v[:, i])]
                    out.append(" ".join([str(body), str(frame), repr(float(mjd))] + values))
    finally:
        kernel.close()
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
