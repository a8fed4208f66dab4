#!/usr/bin/python3
"""Writes nongrav_reference.inc: the Marsden, radiation-pressure and thrust
accelerations of a few cases, from the textbook formulas in NumPy, for
nongrav_test.cpp.

- Marsden (Marsden, Sekanina and Yeomans, AJ 78, 211, 1973): (A1 r^ + A2 t^ +
  A3 n^) g(r) with r^ = r/|r|, n^ = r x v/|r x v|, t^ = n^ x r^ and
  g = alpha (r/r0)^-m (1 + (r/r0)^n)^-k. With a time delay DT (Yeomans and
  Chodas, AJ 98, 1083, 1989) the distance is the heliocentric distance DT days
  earlier on the osculating two-body orbit, found here from the classical
  elements and Kepler's equation (elliptic: E - e sin E = M; hyperbolic:
  e sinh F - F = M), solved by Newton's method to machine precision.
- Radiation pressure of a flat plate: cr * 4.56e-6 N/m^2 (at 1 AU) * A/m,
  along r^, falling off as 1/r^2, in AU/day^2 (86400^2 / 149597870700 per m/s^2).
- Thrust arcs switched by 0.5 (tanh(k (t - t0)) - tanh(k (t - t1))), with the
  mass falling by thrust / (Isp g0) per second of the arc, steered in the
  radial/transverse/normal frame of the state relative to the central body,
  along the relative velocity, or along a fixed direction; a delta-v
  correction spread over its arc as sigma / (t1 - t0) * dv.

Usage: make_nongrav_reference.py > nongrav_reference.inc
"""

import math

import numpy as np

MU_SUN = 2.9591220828559115e-04  # AU^3/day^2
SRP_AT_1AU = 4.56e-6 * 86400.0**2 / 149597870700.0
MS2_TO_AU_DAY2 = 86400.0**2 / 149597870700.0
G0 = 9.80665

COMET = (0.1112620426, 2.808, 2.15, 5.093, 4.6142)  # alpha, r0, m, n, k
ASTEROID = (1.0, 1.0, 2.0, 0.0, 0.0)

# name, r, v, (a1, a2, a3), law, dt (None: no delay)
MARSDEN = [
    ("asteroid law, radial only", (1.1, 0.3, -0.2), (-0.004, 0.016, 0.002), (1e-9, 0.0, 0.0), ASTEROID, None),
    ("asteroid law, transverse only", (1.1, 0.3, -0.2), (-0.004, 0.016, 0.002), (0.0, 1e-9, 0.0), ASTEROID, None),
    ("comet law, three components", (0.8712, -0.5519, -0.2441), (0.0121, 0.0149, 0.0037),
     (2.1e-8, -3.4e-9, 7.0e-10), COMET, None),
    ("comet law, 25 days earlier", (0.8712, -0.5519, -0.2441), (0.0121, 0.0149, 0.0037),
     (2.1e-8, -3.4e-9, 7.0e-10), COMET, 25.0),
    ("a delay of -12.5 days", (2.4411, 0.6634, 0.5521), (-0.0031, 0.0099, 0.0026),
     (5.0e-9, 1.0e-9, -2.0e-10), COMET, -12.5),
    ("hyperbolic, 40 days earlier", (0.9, 0.4, 0.1), (0.02, -0.015, 0.005), (3.0e-8, 2.0e-9, 1.0e-9), COMET, 40.0),
]

# name, r, amrat, cr
SRP = [
    ("one square metre per kilogram at 1 AU", (1.0, 0.0, 0.0), 1.0, 1.0),
    ("a small body at 0.96 AU", (-0.3812, 0.8541, 0.3801), 0.02, 1.3),
]

# Thrust: the perturber table (barycentric) of the Sun (slot 0) and the Earth
# (slot 1), an integration origin at the Earth.
SUN_P, SUN_V = (-0.0071, 0.0023, 0.00015), (1.1e-6, -6.3e-6, 2.0e-8)
EARTH_P, EARTH_V = (0.6325854840012038, 0.7717547112881715, -0.05202388523608368), (-0.01397, 0.01014, 0.00041)
T = 58500.4
# name, r, v (relative to the Earth), arcs, corrections
# arc: t0, t1, thrust N, mass kg, sharpness 1/day, isp s or None, body, steering, p1, p2, p3
THRUST = [
    ("RTN about the Earth with mass flow", (0.0031, -0.0012, 0.0004), (0.0002, 0.0005, -0.0001),
     [(T - 0.5, T + 1.2, 0.2, 500.0, 40.0, 3000.0, "Earth", "ConstantRTN", 0.3, 0.1, 0.0)], []),
    ("velocity tangent about the Sun, switching on", (0.0031, -0.0012, 0.0004), (0.0002, 0.0005, -0.0001),
     [(T - 0.02, T + 2.0, 0.05, 800.0, 25.0, None, "Sun", "VelocityTangent", 0.0, 0.0, 0.0)], []),
    ("fixed direction with a correction, switching off", (0.0031, -0.0012, 0.0004), (0.0002, 0.0005, -0.0001),
     [(T - 3.0, T + 0.05, 0.1, 300.0, 30.0, None, "Earth", "InertialFixed", 0.2, -0.5, 0.8)],
     [(1.1e-6, -2.3e-6, 4.0e-7)]),
    ("a body that is no node steers about the origin", (0.0031, -0.0012, 0.0004), (0.0002, 0.0005, -0.0001),
     [(T - 0.5, T + 0.5, 0.3, 400.0, 50.0, None, "Moon", "VelocityTangent", 0.0, 0.0, 0.0)], []),
    ("spent propellant and a correction beyond the arcs", (0.0031, -0.0012, 0.0004), (0.0002, 0.0005, -0.0001),
     [(T - 0.5, T + 0.5, 1.0, 10.0, 50.0, 100.0, "Earth", "ConstantRTN", 0.0, 0.0, 0.0),
      (T - 1.0, T + 1.0, 0.1, 600.0, 20.0, 2500.0, "Sun", "ConstantRTN", -1.2, 0.4, 0.0)],
     [(2.0e-7, 1.0e-7, -3.0e-7), (5.0e-7, 0.0, 0.0), (9.0e-7, 9.0e-7, 9.0e-7)]),
]


def unit(x):
    return x / np.linalg.norm(x)


def delayed_position(r, v, dt, mu):
    """The position dt days before, on the two-body orbit through (r, v)."""
    r, v = np.array(r), np.array(v)
    rn, v2 = np.linalg.norm(r), v @ v
    h = np.cross(r, v)
    e_vec = np.cross(v, h) / mu - r / rn
    e = np.linalg.norm(e_vec)
    a = 1.0 / (2.0 / rn - v2 / mu)
    p_hat = unit(e_vec)
    q_hat = unit(np.cross(h, p_hat))
    cos_nu = (p_hat @ r) / rn
    sin_nu = (q_hat @ r) / rn
    if e < 1.0:
        big_e = math.atan2(math.sqrt(1 - e * e) * sin_nu, e + cos_nu)
        n = math.sqrt(mu / a**3)
        m = big_e - e * math.sin(big_e) - n * dt
        x = m
        for _ in range(100):
            x -= (x - e * math.sin(x) - m) / (1 - e * math.cos(x))
        return a * (math.cos(x) - e) * p_hat + a * math.sqrt(1 - e * e) * math.sin(x) * q_hat
    big_f = math.asinh(math.sqrt(e * e - 1) * sin_nu / (1 + e * cos_nu))
    n = math.sqrt(mu / (-a) ** 3)
    m = e * math.sinh(big_f) - big_f - n * dt
    x = math.asinh(m / e)
    for _ in range(100):
        x -= (e * math.sinh(x) - x - m) / (e * math.cosh(x) - 1)
    return -a * (e - math.cosh(x)) * p_hat + -a * math.sqrt(e * e - 1) * math.sinh(x) * q_hat


def marsden(r, v, coeffs, law, dt):
    alpha, r0, m, n, k = law
    rv, vv = np.array(r), np.array(v)
    r_hat = unit(rv)
    n_hat = unit(np.cross(rv, vv))
    t_hat = np.cross(n_hat, r_hat)
    rho = np.linalg.norm(delayed_position(r, v, dt, MU_SUN)) if dt is not None else np.linalg.norm(rv)
    u = rho / r0
    g = alpha * u ** (-m) * (1 + u**n) ** (-k)
    return g * (coeffs[0] * r_hat + coeffs[1] * t_hat + coeffs[2] * n_hat)


def srp(r, amrat, cr):
    rv = np.array(r)
    return cr * SRP_AT_1AU * amrat / (rv @ rv) * unit(rv)


def switching(t, t0, t1, k):
    return 0.5 * (math.tanh(k * (t - t0)) - math.tanh(k * (t - t1)))


def thrust(r, v, arcs, dvs):
    table = {"Sun": (np.array(SUN_P), np.array(SUN_V)), "Earth": (np.array(EARTH_P), np.array(EARTH_V))}
    o, w = table["Earth"]
    total = np.zeros(3)
    for t0, t1, f_n, mass, k, isp, body, steering, p1, p2, p3 in arcs:
        s = switching(T, t0, t1, k)
        if s < 1e-15:
            continue
        elapsed = min(max(T - t0, 0.0), t1 - t0) * 86400.0
        m = mass - (f_n / (isp * G0)) * elapsed if isp is not None else mass
        if m <= 0:
            continue
        b, bd = (table[body][0] - o, table[body][1] - w) if body in table else (np.zeros(3), np.zeros(3))
        rr, vr = np.array(r) - b, np.array(v) - bd
        if steering == "ConstantRTN":
            r_hat, n_hat = unit(rr), unit(np.cross(rr, vr))
            u = (math.cos(p1) * math.cos(p2) * r_hat + math.sin(p1) * math.cos(p2) * np.cross(n_hat, r_hat)
                 + math.sin(p2) * n_hat)
        elif steering == "VelocityTangent":
            u = unit(vr)
        else:
            u = unit(np.array([p1, p2, p3]))
        total += s * f_n / m * MS2_TO_AU_DAY2 * u
    for (t0, t1, _f, _m, k, *_rest), dv in zip(arcs, dvs):
        s = switching(T, t0, t1, k)
        if s > 1e-15:
            total += s / (t1 - t0) * np.array(dv)
    return total


def num(x):
    if x is None or (isinstance(x, float) and math.isnan(x)):
        return "kNone"
    return repr(float(x))


def vec(x):
    return "{" + ", ".join(num(c) for c in x) + "}"


def main():
    print("// Generated by tests/forces/eom/make_nongrav_reference.py; do not edit.")
    print("// Marsden: {name, r, v, {a1, a2, a3}, {alpha, r0, m, n, k}, dt, acceleration}")
    print("#ifdef KORVANIS_MARSDEN_CASES")
    for name, r, v, coeffs, law, dt in MARSDEN:
        print('{"%s", %s, %s, %s, %s, %s, %s},' % (name, vec(r), vec(v), vec(coeffs), vec(law), num(dt),
                                                    vec(marsden(r, v, coeffs, law, dt))))
    print("#endif")
    print("// Radiation pressure: {name, r, amrat, cr, acceleration}")
    print("#ifdef KORVANIS_SRP_CASES")
    for name, r, amrat, cr in SRP:
        print('{"%s", %s, %s, %s, %s},' % (name, vec(r), num(amrat), num(cr), vec(srp(r, amrat, cr))))
    print("#endif")
    print("// Thrust at t = %r about the Earth: {name, r, v, {arcs}, {corrections}, acceleration}," % T)
    print("// an arc {t0, t1, thrust, mass, sharpness, isp, body, steering, p1, p2, p3}")
    print("#ifdef KORVANIS_THRUST_CASES")
    for name, r, v, arcs, dvs in THRUST:
        arc_text = ", ".join("{%s, %s, %s, %s, %s, %s, Origin::%s, Steer::%s, %s, %s, %s}" % (
            num(a[0]), num(a[1]), num(a[2]), num(a[3]), num(a[4]), num(a[5]), a[6], a[7], num(a[8]), num(a[9]),
            num(a[10])) for a in arcs)
        print('{"%s", %s, %s, {%s}, {%s}, %s},' % (name, vec(r), vec(v), arc_text, ", ".join(vec(d) for d in dvs),
                                                   vec(thrust(r, v, arcs, dvs))))
    print("#endif")
    print("#ifdef KORVANIS_NONGRAV_CONSTANTS")
    print("constexpr double kThrustEpoch = %r;" % T)
    print("constexpr Vec3<double> kSunPosition = %s, kSunVelocity = %s;" % (vec(SUN_P), vec(SUN_V)))
    print("constexpr Vec3<double> kEarthPosition = %s, kEarthVelocity = %s;" % (vec(EARTH_P), vec(EARTH_V)))
    print("#endif")


if __name__ == "__main__":
    main()
