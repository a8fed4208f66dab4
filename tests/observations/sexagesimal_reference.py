#!/usr/bin/python3
"""Right ascension and declination in degrees of the observation lines of an
MPC 80-column fixture, read by astropy's sexagesimal parser (an independent
reader of the same columns). Writes C++ initialisers, one {ra, dec} per
observation in line order:

    /usr/bin/python3 sexagesimal_reference.py fixtures/mpc80_lines.txt > mpc80_positions.inc
"""
import sys

from astropy.coordinates import Angle
import astropy.units as u


def main(path):
    print("// Made by sexagesimal_reference.py from fixtures/mpc80_lines.txt.")
    for raw in open(path, encoding="ascii").read().split("\n"):
        line = raw.ljust(80)
        if not raw.strip() or line[0] in "!#" or line[14] in ("s", "v", "r", "R"):
            continue
        ra = Angle(f"{line[32:34]}h{line[35:37]}m{line[38:44].strip()}s").to_value(u.deg)
        dec = Angle(f"{line[44] if line[44] == '-' else '+'}{line[45:47]}d{line[48:50]}m{line[50:56].strip()}s")
        print(f"    {{{ra!r}, {dec.to_value(u.deg)!r}}},")


if __name__ == "__main__":
    main(sys.argv[1])
