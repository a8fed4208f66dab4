#!/usr/bin/python3
"""Barycentric states of the Standard tier's bodies in the sample data
directory from python3-jplephem, for the perturber-state cache tests.

Each body's state is the sum of jplephem's segment states along its chain
(Earth: (399, 3) + (3, 0); asteroid n: (2000000 + n, 10) + (10, 0)), in AU and
AU/day, in ICRF and rotated with NumPy into EclipticJ2000.

Lines (frame code 0 ICRF, 1 EclipticJ2000; epochs MJD TDB):
  naif frame mjd x y z vx vy vz

Usage: perturber_states_reference.py --spk FILE [--spk FILE ...] --mjd T [--mjd T ...]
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
ASTEROIDS = [1, 2, 3, 4, 7, 10, 15, 16, 31, 52, 65, 87, 88, 107, 511, 704]
CHAINS = {10: [(10, 0)], 199: [(199, 1), (1, 0)], 299: [(299, 2), (2, 0)], 399: [(399, 3), (3, 0)],
          301: [(301, 3), (3, 0)]}
CHAINS.update({b: [(b, 0)] for b in range(4, 10)})
CHAINS.update({2000000 + n: [(2000000 + n, 10), (10, 0)] for n in ASTEROIDS})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--spk", action="append", required=True)
    parser.add_argument("--mjd", action="append", type=float, required=True)
    args = parser.parse_args()
    kernels = [SPK.open(path) for path in args.spk]
    try:
        segments = {}
        for kernel in kernels:
            for segment in kernel.segments:
                segments.setdefault((segment.target, segment.center), []).append(segment)
        epochs = np.array(args.mjd)
        out = []
        for body, chain in CHAINS.items():
            pos = np.zeros((3, len(epochs)))
            vel = np.zeros((3, len(epochs)))
            for pair in chain:
                # The first segment covering each epoch answers for it.
                todo = np.ones(len(epochs), dtype=bool)
                for segment in segments[pair]:
                    jd = epochs + 2400000.5
                    mine = todo & (segment.start_jd <= jd) & (jd <= segment.end_jd)
                    if not mine.any():
                        continue
                    p, v = segment.compute_and_differentiate(2451545.0, epochs[mine] - J2000_MJD)
                    pos[:, mine] += p
                    vel[:, mine] += np.broadcast_to(v, p.shape)
                    todo &= ~mine
                if todo.any():
                    sys.exit("no segment of %r covers MJD %r" % (pair, epochs[todo]))
            for frame, rot in ((0, np.eye(3)), (1, ECLIPTIC)):
                p = rot @ (pos / AU_KM)
                v = rot @ (vel / AU_KM)  # km/day -> AU/day
                for i, mjd in enumerate(epochs):
                    values = [repr(float(x)) for x in (*p[:, i], *v[:, i])]
                    out.append(" ".join([str(body), str(frame), repr(float(mjd))] + values))
    finally:
        for kernel in kernels:
            kernel.close()
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
