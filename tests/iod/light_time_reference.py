#!/usr/bin/python3
"""Reference solution of the light-time problem of a Gauss triplet, written
independently of the engine: a heliocentric two-body orbit is observed at three
epochs from three observer positions, with the object's position taken at the
emission time t - rho/c. Given the three unit lines of sight, the unknowns are
the state x at the middle observation (at its emission time) and the three
ranges; they satisfy

    kepler(x, (t_m - rho_m/c) - (t_j - rho_j/c)) = R_m + rho_m L_m,  m = i, j, k.

Two-body motion uses Kepler's equation in the eccentric-anomaly difference with
the f and g functions (Danby, Fundamentals of Celestial Mechanics, 1988, 6.8);
the nine equations are solved by Newton's method with a central-difference
Jacobian from a perturbed start until the correction is at round-off.

Output, one record per line: "L" and nine numbers, "t" three, "R" nine, "start"
six (the perturbed state handed to the refinement), "solution" six and "rho"
three, "tau" three (rho/c in days).
"""
import numpy as np

MU = 0.00029591220828411956
C = 173.1446326742403


def kepler(r0, v0, dt):
    r = np.linalg.norm(r0)
    a = 1.0 / (2.0 / r - v0 @ v0 / MU)
    n = np.sqrt(MU / a**3)
    sig = r0 @ v0 / np.sqrt(MU * a)
    x = n * dt
    for _ in range(60):
        s, c = np.sin(x), np.cos(x)
        f = x - (1 - r / a) * s + sig * (1 - c) - n * dt
        fp = 1 - (1 - r / a) * c + sig * s
        step = f / fp
        x -= step
        if abs(step) < 1e-16:
            break
    s, c = np.sin(x), np.cos(x)
    f = 1 - a / r * (1 - c)
    g = dt + (np.sin(x) - x) / n
    return f * r0 + g * v0


def equations(z, L, t, R):
    x, v, rho = z[:3], z[3:6], z[6:]
    out = []
    for m in range(3):
        d = (t[m] - rho[m] / C) - (t[1] - rho[1] / C)
        out.append(kepler(x, v, d) - R[m] - rho[m] * L[m])
    return np.concatenate(out)


def main():
    # A main-belt orbit seen from three observer positions near 1 AU.
    t = np.array([60000.0, 60004.5, 60011.25])
    x0 = np.array([2.1, -1.3, -0.4])
    v0 = np.array([0.0052, 0.0081, 0.0021])
    R = np.array([[-0.18, 0.89, 0.386], [-0.25, 0.875, 0.379], [-0.36, 0.85, 0.368]])
    # Lines of sight with light time: the truth is x0, v0 at the middle emission time.
    truth = np.concatenate([x0, v0])
    rho = np.zeros(3)
    L = np.zeros((3, 3))
    rho[1] = np.linalg.norm(x0 - R[1])
    L[1] = (x0 - R[1]) / rho[1]
    for m in (0, 2):
        r = rho[1]
        for _ in range(50):
            p = kepler(x0, v0, (t[m] - r / C) - (t[1] - rho[1] / C))
            r = np.linalg.norm(p - R[m])
        rho[m] = r
        L[m] = (p - R[m]) / r
    # Newton from a start 1e-3 AU and 1e-5 AU/day off.
    start = truth + np.array([1e-3, -2e-3, 1.5e-3, 1e-5, -2e-5, 1e-5])
    z = np.concatenate([start, [np.linalg.norm(start[:3] - R[1])] * 3])
    for _ in range(40):
        F = equations(z, L, t, R)
        Jac = np.zeros((9, 9))
        for k in range(9):
            h = 1e-7 * max(1.0, abs(z[k]))
            e = np.zeros(9)
            e[k] = h
            Jac[:, k] = (equations(z + e, L, t, R) - equations(z - e, L, t, R)) / (2 * h)
        dz = np.linalg.solve(Jac, F)
        z -= dz
        if np.max(np.abs(dz)) < 1e-15:
            break
    fmt = lambda name, xs: print(name, " ".join(repr(float(v)) for v in xs))
    fmt("L", L.ravel())
    fmt("t", t)
    fmt("R", R.ravel())
    fmt("start", start)
    fmt("solution", z[:6])
    fmt("rho", z[6:])
    fmt("tau", z[6:] / C)


if __name__ == "__main__":
    main()
