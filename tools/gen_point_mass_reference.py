#!/usr/bin/python3
"""Writes the reference table of the point-mass tests (tests/forces) with NumPy.

Usage:
  /usr/bin/python3 tools/gen_point_mass_reference.py > tests/forces/point_mass_reference.inc

Each case is a list of attracting bodies (GM in AU^3/day^2, barycentric position
in AU and velocity in AU/day, the Sun first) and an object's barycentric state.
The reference values are

- the Newtonian attraction of every body, -GM (R - r_k)/|R - r_k|^3, and
- the post-Newtonian correction of the Sun's field from the parametrised
  Einstein-Infeld-Hoffmann equations of motion of a massless body as in
  Moyer, Formulation for Observed and Computed Values of Deep Space Network Data
  Types for Navigation (JPL 2000), eq. 4-61, with the sum over attracting bodies
  restricted to the Sun and the Newtonian 1 of the bracket left out, at
  PPN beta = gamma = 1,

evaluated in extended precision from the general beta/gamma form (not from the
engine's pre-multiplied coefficients), with c = 173.1446326742403 AU/day.
"""

import numpy as np

LD = np.longdouble
C_AU_PER_DAY = LD("173.1446326742403")


def newtonian(obj_r, gm, pos):
    d = obj_r - pos
    return -gm * d / np.sqrt(d @ d) ** 3


def sun_correction(obj_r, obj_v, gms, pos, vel, beta=LD(1), gamma=LD(1)):
    """Moyer 4-61 for the massless body i with j = the Sun (entry 0) only."""
    c2 = C_AU_PER_DAY * C_AU_PER_DAY
    mu_j, r_j, v_j = gms[0], pos[0], vel[0]
    r_ij = np.sqrt((r_j - obj_r) @ (r_j - obj_r))
    # Newtonian acceleration of the Sun due to the other bodies.
    a_j = np.zeros(3, dtype=LD)
    sum_jk = LD(0)
    for k in range(1, len(gms)):
        d = pos[k] - r_j
        dist = np.sqrt(d @ d)
        a_j += gms[k] * d / dist**3
        sum_jk += gms[k] / dist
    sum_ik = LD(0)
    for k in range(len(gms)):
        d = obj_r - pos[k]
        sum_ik += gms[k] / np.sqrt(d @ d)
    bracket = (
        -2 * (beta + gamma) / c2 * sum_ik
        - (2 * beta - 1) / c2 * sum_jk
        + gamma * (obj_v @ obj_v) / c2
        + (1 + gamma) * (v_j @ v_j) / c2
        - 2 * (1 + gamma) / c2 * (obj_v @ v_j)
        - LD(3) / (2 * c2) * (((obj_r - r_j) @ v_j) / r_ij) ** 2
        + 1 / (2 * c2) * ((r_j - obj_r) @ a_j)
    )
    term1 = mu_j * (r_j - obj_r) / r_ij**3 * bracket
    term2 = (
        mu_j / r_ij**3 / c2
        * ((obj_r - r_j) @ ((2 + 2 * gamma) * obj_v - (1 + 2 * gamma) * v_j))
        * (obj_v - v_j)
    )
    term3 = (3 + 4 * gamma) / (2 * c2) * mu_j * a_j / r_ij
    return term1 + term2 + term3


# Sun, planets (Mercury, Venus, Earth-Moon, Mars to Pluto barycentres) and the
# 16 asteroid perturbers: GM in AU^3/day^2 (DE-era values, rounded), mean
# distance in AU.
SUN_GM = 2.9591220828559115e-04
BODIES = [
    (4.9125474514508118e-11, 0.3871), (7.2434524861627027e-10, 0.7233),
    (8.9970116036316091e-10, 1.0), (9.5495351057792580e-11, 1.5237),
    (2.8253458420837780e-07, 5.2034), (8.4597151856806587e-08, 9.5371),
    (1.2920249167819693e-08, 19.1913), (1.5243589007842762e-08, 30.069),
    (2.1750964648933581e-12, 39.482),
    (1.3964518123081070e-13, 2.769), (3.0471146330043200e-14, 2.773),
    (4.2823439677995011e-15, 2.669), (3.8548000225257904e-14, 2.362),
    (2.5e-15, 2.386), (1.2542530761640810e-14, 2.4), (4.5e-15, 2.644),
    (3.5e-15, 2.921), (2.5e-15, 2.568), (3.5e-15, 3.151), (2.0e-15, 3.141),
    (2.2e-15, 2.767), (2.4e-15, 2.588), (1.7e-15, 3.015), (5.8e-15, 2.638),
    (5.5e-15, 3.064),
]


def system(rng, count):
    """The Sun near the barycentre and `count` bodies on near-circular orbits."""
    gms = [SUN_GM]
    pos = [rng.uniform(-5e-3, 5e-3, 3)]
    vel = [rng.uniform(-7e-6, 7e-6, 3)]
    for gm, a in BODIES[:count]:
        lon = rng.uniform(0, 2 * np.pi)
        lat = rng.uniform(-0.1, 0.1)
        u = np.array([np.cos(lat) * np.cos(lon), np.cos(lat) * np.sin(lon), np.sin(lat)])
        t = np.array([-np.sin(lon), np.cos(lon), 0.0])
        gms.append(gm)
        pos.append(a * u * rng.uniform(0.97, 1.03))
        vel.append(np.sqrt(SUN_GM / a) * t * rng.uniform(0.97, 1.03))
    return gms, pos, vel


def fmt(x):
    return repr(float(x))


def vec(v):
    return "{" + ", ".join(fmt(x) for x in v) + "}"


def main():
    rng = np.random.RandomState(20261214)
    cases = []
    # (name, number of bodies after the Sun, object placement)
    for name, count, where in [
        ("sun alone", 0, "inner"),
        ("sun and three planets", 3, "belt"),
        ("sun and planets", 10, "inner"),
        ("standard set, main belt", 25, "belt"),
        ("standard set, near the earth", 25, "earth"),
        ("standard set, near the sun", 25, "sun"),
    ]:
        gms, pos, vel = system(rng, count)
        if where == "inner":
            r = rng.uniform(-1.3, 1.3, 3)
            v = rng.uniform(-0.015, 0.015, 3)
        elif where == "belt":
            r = np.array([2.1, -1.4, 0.3]) + rng.uniform(-0.2, 0.2, 3)
            v = np.array([0.004, 0.008, -0.001]) + rng.uniform(-1e-3, 1e-3, 3)
        elif where == "earth":
            r = pos[3] + rng.uniform(-2e-3, 2e-3, 3)
            v = vel[3] + rng.uniform(-1e-3, 1e-3, 3)
        else:
            r = pos[0] + np.array([0.08, -0.05, 0.02])
            v = vel[0] + np.array([0.02, 0.045, -0.01])
        cases.append((name, gms, pos, vel, r, v))

    print("// Generated by tools/gen_point_mass_reference.py; do not edit.")
    print("// {name, {GM, position, velocity} per body (Sun first), R, V,")
    print("//  Newtonian attraction of each body on R, relativistic correction}")
    for name, gms, pos, vel, r, v in cases:
        ld = lambda a: np.array(a, dtype=LD)
        rl, vl = ld(r), ld(v)
        gl = [LD(g) for g in gms]
        pl = [ld(p) for p in pos]
        vll = [ld(w) for w in vel]
        newt = [newtonian(rl, g, p) for g, p in zip(gl, pl)]
        corr = sun_correction(rl, vl, gl, pl, vll)
        bodies = ", ".join("{" + fmt(g) + ", " + vec(p) + ", " + vec(w) + "}" for g, p, w in zip(gms, pos, vel))
        print('{"%s",' % name)
        print(" {" + bodies + "},")
        print(" " + vec(r) + ", " + vec(v) + ",")
        print(" {" + ", ".join(vec(a) for a in newt) + "},")
        print(" " + vec(corr) + "},")


if __name__ == "__main__":
    main()
