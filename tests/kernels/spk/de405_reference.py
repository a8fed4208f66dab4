#!/usr/bin/python3
"""Reference states for the DE405 sample kernel test, from code independent of
the engine: python3-jplephem reading the kernel, the casacore table's
Chebyshev coefficients evaluated with NumPy, and DE405's initial conditions.

Lines (km, km/s, epochs MJD TDB as exact decimal round trips):
  J target center mjd x y z vx vy vz   jplephem, one segment of the kernel
  C body mjd x y z vx vy vz            casacore, body about the barycentre
  I body mjd x y z vx vy vz            DE405 initial conditions (Moon: geocentric)

Usage: de405_reference.py --spk FILE --out FILE [--table DIR]
"""

import argparse
import os

import numpy as np
from numpy.polynomial import chebyshev

from jplephem.spk import SPK

DAY = 86400.0
J2000_MJD = 51544.5
BLOCK = 32.0
SERIES = {  # first coefficient, coefficients per component, sub-intervals (DE405 header)
    1: (0, 14, 4), 2: (168, 10, 2), 3: (228, 13, 2), 4: (306, 11, 1), 5: (339, 8, 1),
    6: (363, 7, 1), 7: (384, 6, 1), 8: (402, 6, 1), 9: (420, 6, 1), "moon": (438, 13, 8),
    10: (750, 11, 2),
}


def casacore_series(start, coeffs, series, mjd):
    first, n, k = SERIES[series]
    row = int(min(max(np.floor((mjd - start[0]) / BLOCK), 0), len(start) - 1))
    dt = mjd - start[row]
    length = BLOCK / k
    sub = int(min(np.floor(dt / length), k - 1))
    s = 2.0 * (dt - sub * length) / length - 1.0
    c = coeffs[row, first + sub * 3 * n:first + (sub + 1) * 3 * n].reshape(3, n)
    pos = np.array([chebyshev.chebval(s, c[i]) for i in range(3)])
    vel = np.array([chebyshev.chebval(s, chebyshev.chebder(c[i])) for i in range(3)])
    return np.concatenate([pos, vel * 2.0 / (length * DAY)])


def casacore_barycentric(start, coeffs, emrat, body, mjd):
    if body in (199, 299):
        body = body // 100
    if body in (399, 301, 3):
        emb = casacore_series(start, coeffs, 3, mjd)
        moon = casacore_series(start, coeffs, "moon", mjd)
        if body == 3:
            return emb
        if body == 399:
            return emb - moon / (1.0 + emrat)
        return emb + moon * (emrat / (1.0 + emrat))
    return casacore_series(start, coeffs, body, mjd)


def line(tag, ids, mjd, state):
    return " ".join([tag] + [str(i) for i in ids] + [repr(float(mjd))] + [repr(float(v)) for v in state])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--spk", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--table", default="/usr/share/casacore/data/ephemerides/DE405")
    args = parser.parse_args()

    import casacore.tables as tables

    tb = tables.table(args.table, ack=False)
    keywords = tb.getkeywords()
    start = np.asarray(tb.getcol("MJD"), dtype=np.float64)
    coeffs = np.asarray(tb.getcol("x"), dtype=np.float64)
    tb.close()
    emrat = float(keywords["EMRAT"])
    first, last = start[0], start[-1] + BLOCK

    # Epochs on a 1/1024-day grid read back exactly, so every reader starts from
    # the same instant; the span's ends and a few block boundaries are included.
    rng = np.random.default_rng(405)
    epochs = np.round(rng.uniform(first, last, 300) * 1024.0) / 1024.0
    epochs = np.concatenate([[first, last, 51544.5, 40400.0, start[500], start[500] + 4.0], epochs])

    out = []
    kernel = SPK.open(args.spk)
    try:
        for segment in kernel.segments:
            pos, vel = segment.compute_and_differentiate(2451545.0, epochs - J2000_MJD)
            vel = np.broadcast_to(vel, pos.shape)  # a constant record gives a scalar rate
            for i, mjd in enumerate(epochs):
                state = np.concatenate([pos[:, i], vel[:, i] / DAY])
                out.append(line("J", (segment.target, segment.center), mjd, state))
    finally:
        kernel.close()

    for body in (1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 199, 299, 399, 301):
        for mjd in epochs:
            out.append(line("C", (body,), mjd, casacore_barycentric(start, coeffs, emrat, body, mjd)))

    au = float(keywords["AU"])
    jdepoc_mjd = float(keywords["JDEPOC"]) - 2400000.5
    for body, key in ((1, "1"), (2, "2"), (3, "B"), (4, "4"), (5, "5"), (6, "6"), (7, "7"),
                      (8, "8"), (9, "9"), (10, "S"), (301, "M")):
        pos = [float(keywords[c + key]) * au for c in ("X", "Y", "Z")]
        vel = [float(keywords[c + key]) * au / DAY for c in ("XD", "YD", "ZD")]
        out.append(line("I", (body,), jdepoc_mjd, pos + vel))

    tmp = args.out + ".tmp"
    with open(tmp, "w") as f:
        f.write("\n".join(out) + "\n")
    os.replace(tmp, args.out)


if __name__ == "__main__":
    main()
