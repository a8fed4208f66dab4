#!/usr/bin/python3
"""Writes NumPy reference elements into the coordinate-transform tests.

Each heliocentric ICRF state is rotated into the ecliptic frame with the two
obliquity constants and turned into Keplerian and cometary elements in degrees
by textbook vector formulas written here, independently of the engine. The
block between "// BEGIN REFERENCE elements" and "// END REFERENCE elements" of
transform_test.cpp is regenerated. Run after changing a state:
    /usr/bin/python3 tests/coords/transform/make_references.py
"""
import pathlib
import re

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
# The Sun's GM of the test's table: km^3/s^2 times the engine's scale to AU^3/day^2.
MU = 1.3271244001798698e11 * 2.2297247205467538e-15
COS_EPS = 0.9174820620691818
SIN_EPS = 0.39777715593191365
EPOCH = 60000.5

# name, heliocentric ICRF state (AU, AU/day) at MJD TDB 60000.5
STATES = [
    ("main-belt", [2.1183424716, -1.5419712937, -0.7707361458, 0.0061263544, 0.0072917214, 0.0021466930]),
    ("near-Earth", [-0.7914261027, 0.5028419912, 0.2312874419, -0.0128391254, -0.0141223367, -0.0050913381]),
    ("trojan", [-4.1290518833, 2.8807762145, 1.5521408710, -0.0048817002, -0.0055812040, -0.0006291118]),
    ("trans-Neptunian", [30.218847216, 25.101144310, 3.3381422981, -0.0019021451, 0.0021844077, 0.0011008801]),
    ("retrograde comet", [3.5108811263, -1.0926617748, -2.2018416635, -0.0032511187, -0.0024155132, -0.0061170993]),
    ("past aphelion", [-2.6103361820, -1.6013844215, -0.3021908413, 0.0064125401, -0.0072531104, -0.0035012249]),
    ("hyperbolic", [1.0131652941, 0.2409875321, -0.6108813290, -0.0122174325, 0.0269381247, -0.0095128164]),
]


def to_ecliptic(s):
    x, y, z, vx, vy, vz = s
    return np.array([x, COS_EPS * y + SIN_EPS * z, -SIN_EPS * y + COS_EPS * z,
                     vx, COS_EPS * vy + SIN_EPS * vz, -SIN_EPS * vy + COS_EPS * vz])


def elements(state):
    r = state[:3]
    v = state[3:]
    rn = np.linalg.norm(r)
    h = np.cross(r, v)
    hn = np.linalg.norm(h)
    node = np.array([-h[1], h[0], 0.0])
    ev = np.cross(v, h) / MU - r / rn
    e = np.linalg.norm(ev)
    a = 1.0 / (2.0 / rn - v.dot(v) / MU)
    inc = np.arccos(h[2] / hn)
    raan = np.mod(np.arctan2(node[1], node[0]), 2 * np.pi)
    # Argument of periapsis and true anomaly in the orbit plane: angles from the
    # node line, measured towards h x node.
    n_hat = node / np.linalg.norm(node)
    m_hat = np.cross(h / hn, n_hat)
    ap = np.mod(np.arctan2(ev.dot(m_hat), ev.dot(n_hat)), 2 * np.pi)
    p_hat = ev / e
    q_hat = np.cross(h / hn, p_hat)
    nu = np.arctan2(r.dot(q_hat), r.dot(p_hat))
    q = hn * hn / (MU * (1 + e))
    if e < 1:
        ea = np.arctan2(np.sqrt(1 - e * e) * np.sin(nu), e + np.cos(nu))
        ma = np.mod(ea - e * np.sin(ea), 2 * np.pi)
        n = np.sqrt(MU / a ** 3)
    else:
        hyp = np.arcsinh(np.sqrt(e * e - 1) * np.sin(nu) / (1 + e * np.cos(nu)))
        ma = e * np.sinh(hyp) - hyp
        n = np.sqrt(MU / (-a) ** 3)
    since = ma / n  # days since periapsis (the previous one of an ellipse)
    deg = np.degrees
    kep = [a, e, deg(inc), deg(raan), deg(ap), deg(ma)]
    com = [q, e, deg(inc), deg(raan), deg(ap), since]
    return kep, com


def main():
    lines = []
    for name, state in STATES:
        kep, com = elements(to_ecliptic(np.array(state, dtype=float)))
        def fmt(xs):
            numbers = [repr(float(x)) for x in xs]
            return "{" + ", ".join(numbers[:3]) + ",\n      " + ", ".join(numbers[3:]) + "}"
        lines.append(f'    {{"{name}",\n     {fmt(state)},\n     {fmt(kep)},\n     {fmt(com)}}},')
    path = HERE / "transform_test.cpp"
    source = path.read_text()
    block = "// BEGIN REFERENCE elements\n" + "\n".join(lines) + "\n    // END REFERENCE elements"
    source = re.sub(r"// BEGIN REFERENCE elements.*?// END REFERENCE elements", lambda _: block, source, flags=re.S)
    path.write_text(source)


if __name__ == "__main__":
    main()
