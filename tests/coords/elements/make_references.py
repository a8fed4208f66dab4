#!/usr/bin/python3
"""Writes NumPy reference Keplerian elements into the element-conversion tests.

The elements are computed here from textbook vector formulas of our own (the
eccentric anomaly from the (sqrt(1-e^2) sin nu, e + cos nu) pair, the hyperbolic
one from artanh), independently of the engine's code. The block between
"// BEGIN REFERENCE keplerian" and "// END REFERENCE keplerian" of
elements_test.cpp is regenerated. Run after changing a state:
    /usr/bin/python3 tests/coords/elements/make_references.py
"""
import pathlib
import re

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
MU_SUN = 0.00029591220828411956

# name, heliocentric ecliptic state (AU, AU/day)
STATES = [
    ("main-belt", [-2.2383424716, 1.6419712937, 0.4707361458, -0.0059263544, -0.0082917214, 0.0008466930]),
    ("near-Earth", [0.6914261027, -0.5728419912, 0.0312874419, 0.0158391254, 0.0151223367, -0.0010913381]),
    ("retrograde comet", [3.5108811263, -1.0926617748, -2.2018416635, -0.0032511187, -0.0024155132, -0.0061170993]),
    ("interstellar", [1.0131652941, 0.2409875321, -0.6108813290, -0.0122174325, 0.0269381247, -0.0095128164]),
]


def keplerian(state, mu):
    r = np.array(state[:3], dtype=float)
    v = np.array(state[3:], dtype=float)
    rn = np.linalg.norm(r)
    h = np.cross(r, v)
    node = np.cross([0.0, 0.0, 1.0], h)
    ev = np.cross(v, h) / mu - r / rn
    e = np.linalg.norm(ev)
    energy = v.dot(v) / 2 - mu / rn
    a = -mu / (2 * energy)
    inc = np.arccos(h[2] / np.linalg.norm(h))
    raan = np.mod(np.arctan2(node[1], node[0]), 2 * np.pi)
    ap = np.arccos(np.clip(node.dot(ev) / (np.linalg.norm(node) * e), -1, 1))
    if ev[2] < 0:
        ap = 2 * np.pi - ap
    # True anomaly from the in-plane frame of the eccentricity vector.
    p_hat = ev / e
    q_hat = np.cross(h / np.linalg.norm(h), p_hat)
    nu = np.arctan2(r.dot(q_hat), r.dot(p_hat))
    if e < 1:
        ea = np.arctan2(np.sqrt(1 - e * e) * np.sin(nu), e + np.cos(nu))
        ma = np.mod(ea - e * np.sin(ea), 2 * np.pi)
    else:
        fa = 2 * np.arctanh(np.sqrt((e - 1) / (e + 1)) * np.tan(nu / 2))
        ma = e * np.sinh(fa) - fa
    return [a, e, inc, raan, ap, ma]


def main():
    lines = []
    for name, state in STATES:
        el = keplerian(state, MU_SUN)
        lines.append("    {\"%s\", {%s}, {%s}}," % (
            name, ", ".join(repr(float(x)) for x in state), ", ".join(repr(float(x)) for x in el)))
    path = HERE / "elements_test.cpp"
    src = path.read_text()
    block = "// BEGIN REFERENCE keplerian\n" + "\n".join(lines) + "\n    // END REFERENCE keplerian"
    src, n = re.subn(r"// BEGIN REFERENCE keplerian\n.*?// END REFERENCE keplerian", block, src, flags=re.S)
    assert n == 1
    path.write_text(src)


if __name__ == "__main__":
    main()
