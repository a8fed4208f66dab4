#!/usr/bin/python3
"""Writes 40-digit reference states of Keplerian element sets into the element tests.

Kepler's equation is solved here in mpmath at 40 digits, and the state follows
from the textbook perifocal formulas, independently of the engine's code. The
block between "// BEGIN REFERENCE cartesian" and "// END REFERENCE cartesian" of
elements_test.cpp is regenerated. Run after changing a case:
    /usr/bin/python3 tests/coords/elements/make_cartesian_references.py
"""
import pathlib
import re

import mpmath as mp

mp.mp.dps = 40
HERE = pathlib.Path(__file__).resolve().parent
MU_SUN = mp.mpf(0.00029591220828411956)

# (a, e, i, raan, ap, ma): every eccentricity band, mean anomalies of both signs
# and beyond one revolution, and both sides of e = 1.
CASES = [
    (2.7, 0.0, 0.3, 1.2, 4.0, 2.5),
    (2.7, 0.12, 0.3, 1.2, 4.0, 2.5),
    (2.7, 0.12, 0.3, 1.2, 4.0, -3.1),
    (1.1, 0.45, 0.2, 5.0, 0.3, 1e-9),
    (1.1, 0.45, 0.2, 5.0, 0.3, 37.0),
    (17.8, 0.8, 2.9, 0.6, 3.0, 3.14159),
    (17.8, 0.8, 2.9, 0.6, 3.0, -0.02),
    (3.0, 0.94, 1.0, 2.0, 2.0, 0.01),
    (3.0, 0.94, 1.0, 2.0, 2.0, 6.2),
    (30.0, 0.97, 1.0, 2.0, 2.0, 0.003),
    (-2.0, 1.03, 0.4, 1.0, 1.0, 0.2),
    (-1.4, 1.06, 0.5, 0.3, 0.2, -0.05),
    (-1.4, 1.8, 0.5, 0.3, 0.2, 1.1),
    (-0.2, 6.0, 1.4, 6.0, 3.3, -4.0),
    (-0.5, 40.0, 0.1, 0.1, 0.1, 900.0),
]


def cartesian(a, e, i, raan, ap, ma):
    a, e, i, raan, ap, ma = (mp.mpf(x) for x in (a, e, i, raan, ap, ma))
    if e < 1:
        x = mp.findroot(lambda E: E - e * mp.sin(E) - ma, ma + 0.85 * e * mp.sign(mp.sin(ma)))
        b = mp.sqrt(1 - e * e)
        r = a * (1 - e * mp.cos(x))
        pq = (a * (mp.cos(x) - e), a * b * mp.sin(x))
        k = mp.sqrt(MU_SUN * a) / r
        vpq = (-k * mp.sin(x), k * b * mp.cos(x))
    else:
        aa = -a
        x = mp.findroot(lambda H: e * mp.sinh(H) - H - ma, mp.sign(ma) * mp.log(2 * abs(ma) / e + 1.8))
        b = mp.sqrt(e * e - 1)
        r = aa * (e * mp.cosh(x) - 1)
        pq = (aa * (e - mp.cosh(x)), aa * b * mp.sinh(x))
        k = mp.sqrt(MU_SUN * aa) / r
        vpq = (-k * mp.sinh(x), k * b * mp.cosh(x))
    co, so, ci, si, cw, sw = mp.cos(raan), mp.sin(raan), mp.cos(i), mp.sin(i), mp.cos(ap), mp.sin(ap)
    p = (co * cw - so * sw * ci, so * cw + co * sw * ci, sw * si)
    q = (-co * sw - so * cw * ci, -so * sw + co * cw * ci, cw * si)
    pos = [p[j] * pq[0] + q[j] * pq[1] for j in range(3)]
    vel = [p[j] * vpq[0] + q[j] * vpq[1] for j in range(3)]
    return pos + vel


def main():
    lines = []
    for case in CASES:
        state = cartesian(*case)
        kep = ", ".join(repr(float(v)) for v in case)
        cart = ", ".join(mp.nstr(v, 20, strip_zeros=False) for v in state)
        lines.append(f"    {{{{{kep}}},\n     {{{cart}}}}},")
    path = HERE / "elements_test.cpp"
    text = path.read_text()
    block = "// BEGIN REFERENCE cartesian\n" + "\n".join(lines) + "\n    // END REFERENCE cartesian"
    new, n = re.subn(r"// BEGIN REFERENCE cartesian\n.*?// END REFERENCE cartesian", block, text, flags=re.S)
    if n != 1:
        raise SystemExit("reference block not found")
    path.write_text(new)


if __name__ == "__main__":
    main()
