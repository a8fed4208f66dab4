#!/usr/bin/python3
"""Writes JPL's DE405 planetary ephemeris, as Debian's casacore-data-jpl-de405
ships it, as an SPK type 2 kernel and a text GM kernel.

The casacore table holds one row per 32-day block: the block's start (MJD TDB)
and the block's Chebyshev coefficients in JPL's order (km). The kernel lays the
bodies out as JPL's own kernels do: the Mercury to Pluto barycentres, the
Earth-Moon barycentre (3) and the Sun (10) about the Solar-System barycentre,
Mercury (199) and Venus (299) about their barycentres, and the Earth (399) and
the Moon (301) about the Earth-Moon barycentre. DE405 itself gives the Moon
relative to the Earth; the Earth and Moon about their barycentre are that
series scaled by -1/(1 + EMRAT) and EMRAT/(1 + EMRAT).

Usage: de405_to_spk.py --out-dir DIR [--table DIR]
"""

import argparse
import os
import sys

import numpy as np

from daf_file import daf_bytes, write_atomically

DEFAULT_TABLE = "/usr/share/casacore/data/ephemerides/DE405"
J2000_MJD = 51544.5
DAY = 86400.0
BLOCK_DAYS = 32.0

# (first coefficient in the table row, coefficients per component, sub-intervals
# per block) of each series, from DE405's header with the two date words removed.
SERIES = {
    "mercury": (0, 14, 4),
    "venus": (168, 10, 2),
    "emb": (228, 13, 2),
    "mars": (306, 11, 1),
    "jupiter": (339, 8, 1),
    "saturn": (363, 7, 1),
    "uranus": (384, 6, 1),
    "neptune": (402, 6, 1),
    "pluto": (420, 6, 1),
    "moon": (438, 13, 8),
    "sun": (750, 11, 2),
}

# (target, center, series, scale of the series or None for a zero offset).
SEGMENTS = [
    (1, 0, "mercury", 1.0),
    (2, 0, "venus", 1.0),
    (3, 0, "emb", 1.0),
    (4, 0, "mars", 1.0),
    (5, 0, "jupiter", 1.0),
    (6, 0, "saturn", 1.0),
    (7, 0, "uranus", 1.0),
    (8, 0, "neptune", 1.0),
    (9, 0, "pluto", 1.0),
    (10, 0, "sun", 1.0),
    (301, 3, "moon", "moon_about_emb"),
    (399, 3, "moon", "earth_about_emb"),
    (199, 1, None, None),
    (299, 2, None, None),
]


def read_table(path):
    import casacore.tables as tables

    tb = tables.table(path, ack=False)
    try:
        keywords = tb.getkeywords()
        start = np.asarray(tb.getcol("MJD"), dtype=np.float64)
        coeffs = np.asarray(tb.getcol("x"), dtype=np.float64)
    finally:
        tb.close()
    steps = np.diff(start)
    if not np.all(steps == BLOCK_DAYS):
        sys.exit("de405_to_spk: the table's blocks are not contiguous 32-day blocks")
    return keywords, start, coeffs


def series_records(start_mjd, coeffs, series, scale):
    """Type 2 records (MID, RADIUS, x, y, z) of one series, one per sub-interval."""
    first, n, k = SERIES[series]
    rows = len(start_mjd)
    block = coeffs[:, first:first + 3 * n * k].reshape(rows, k, 3 * n) * scale
    length = BLOCK_DAYS * DAY / k
    block_start = (start_mjd - J2000_MJD) * DAY
    mid = block_start[:, None] + (np.arange(k)[None, :] + 0.5) * length
    records = np.empty((rows, k, 2 + 3 * n))
    records[:, :, 0] = mid
    records[:, :, 1] = length / 2
    records[:, :, 2:] = block
    return records.reshape(rows * k, 2 + 3 * n), length


def segment_words(init, intlen, records):
    rsize = records.shape[1]
    trailer = np.array([init, intlen, float(rsize), float(records.shape[0])])
    return np.concatenate([records.ravel(), trailer])


def build_spk(keywords, start_mjd, coeffs):
    emrat = float(keywords["EMRAT"])
    scales = {"moon_about_emb": emrat / (1.0 + emrat), "earth_about_emb": -1.0 / (1.0 + emrat)}
    init = (start_mjd[0] - J2000_MJD) * DAY
    end = (start_mjd[-1] + BLOCK_DAYS - J2000_MJD) * DAY
    arrays = []
    for target, center, series, scale in SEGMENTS:
        if series is None:
            # The planet sits at its system's barycentre: one constant zero record.
            records = np.array([[(init + end) / 2, (end - init) / 2, 0.0, 0.0, 0.0]])
            words = segment_words(init, end - init, records)
        else:
            factor = scales.get(scale, scale)
            records, length = series_records(start_mjd, coeffs, series, factor)
            words = segment_words(init, length, records)
        arrays.append(((init, end), (target, center, 1, 2), words))
    return daf_bytes(
        "SPK",
        [(span, ints, "DE-0405LE-0405 %d/%d" % ints[:2], words) for span, ints, words in arrays],
        "NIO2SPK DE405 from casacore-data-jpl-de405",
    )


def gm_text(keywords):
    """A NAIF text PCK of the table's GMs, converted from AU^3/day^2 to km^3/s^2
    with DE405's own astronomical unit."""
    au = float(keywords["AU"])
    emrat = float(keywords["EMRAT"])
    scale = au ** 3 / DAY ** 2
    gmb = float(keywords["GMB"])
    values = [
        (1, keywords["GM1"]),
        (2, keywords["GM2"]),
        (3, gmb),
        (4, keywords["GM4"]),
        (5, keywords["GM5"]),
        (6, keywords["GM6"]),
        (7, keywords["GM7"]),
        (8, keywords["GM8"]),
        (9, keywords["GM9"]),
        (10, keywords["GMS"]),
        (199, keywords["GM1"]),
        (299, keywords["GM2"]),
        (301, gmb / (1.0 + emrat)),
        (399, gmb * emrat / (1.0 + emrat)),
        # DE405's own masses of Ceres, Pallas and Vesta. Its GMAST1-GMAST3 are
        # other constants of the asteroid model, not the GMs of these bodies.
        (2000001, keywords["MA0001"]),
        (2000002, keywords["MA0002"]),
        (2000004, keywords["MA0004"]),
    ]
    lines = [
        "KPL/PCK",
        "",
        "GM values (km^3/s^2) of the JPL DE405 planetary ephemeris, converted from",
        "the constants of Debian's casacore-data-jpl-de405 table (AU^3/day^2) with",
        "DE405's astronomical unit of %r km." % au,
        "",
        "\\begindata",
        "",
    ]
    for body, gm in values:
        lines.append("BODY%-8s = ( %.16E )" % ("%d_GM" % body, float(gm) * scale))
    lines += ["", "\\begintext", ""]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--table", default=DEFAULT_TABLE)
    parser.add_argument("--out-dir", required=True)
    args = parser.parse_args()
    keywords, start_mjd, coeffs = read_table(args.table)
    os.makedirs(args.out_dir, exist_ok=True)
    write_atomically(os.path.join(args.out_dir, "de405.bsp"), build_spk(keywords, start_mjd, coeffs))
    write_atomically(os.path.join(args.out_dir, "gm_de405.tpc"), gm_text(keywords).encode("ascii"))


if __name__ == "__main__":
    main()
