#!/usr/bin/python3
"""Reference B-plane of an encounter state, written with NumPy independently of
the engine: the incoming asymptote from the perifocal frame of the relative
hyperbola (P along the eccentricity vector, Q = h x P; the velocity direction
at true anomaly -nu_inf with cos nu_inf = -1/e; Vallado, "Fundamentals of
astrodynamics", 4th ed., sec. 12.7), T = S x K / |S x K|, R = S x T (Kizner
1961), and the covariance ellipse from the eigen-decomposition of the projected
2 x 2 covariance.

Arguments: rx ry rz (AU) vx vy vz (AU/day) gm (km^3/s^2), then 36 covariance
entries (AU-based, row order) or none. Prints: B.T B.R |B| speed, and with a
covariance sigma_TT sigma_TR sigma_RR semi-major semi-minor angle (km, km/s,
km^2, radians in (-pi/2, pi/2]).
"""
import sys

import numpy as np

KM_PER_AU = 149597870.7


def b_plane(vals):
    r = np.array(vals[0:3]) * KM_PER_AU
    v = np.array(vals[3:6]) * KM_PER_AU / 86400.0
    gm = vals[6]
    cov = np.array(vals[7:43]).reshape(6, 6) if len(vals) >= 43 else None
    h = np.cross(r, v)
    energy = 0.5 * v @ v - (gm / np.linalg.norm(r) if gm > 0 else 0.0)
    if gm > 0 and h @ h > 0 and energy > 0:
        e_vec = ((v @ v - gm / np.linalg.norm(r)) * r - (r @ v) * v) / gm
        e = np.linalg.norm(e_vec)
        p_hat = e_vec / e
        q_hat = np.cross(h / np.linalg.norm(h), p_hat)
        nu = -np.arccos(-1.0 / e)  # incoming branch
        s = -np.sin(nu) * p_hat + (e + np.cos(nu)) * q_hat
        s = s / np.linalg.norm(s)
        v_inf = np.sqrt(2 * energy)
        b_len = np.linalg.norm(h) / v_inf
        b_vec = b_len * np.cross(s, h / np.linalg.norm(h))
        speed = v_inf
    else:
        s = v / np.linalg.norm(v)
        b_vec = r - (r @ s) * s
        speed = np.linalg.norm(v)
    k = np.array([0.0, 0.0, 1.0])
    t = np.cross(s, k)
    if np.linalg.norm(t) < 1e-14:
        t = np.cross(s, np.array([1.0, 0.0, 0.0]))
    t = t / np.linalg.norm(t)
    rr = np.cross(s, t)
    out = [b_vec @ t, b_vec @ rr, np.hypot(b_vec @ t, b_vec @ rr), speed]
    if cov is not None:
        p = cov[:3, :3] * KM_PER_AU**2
        jac = np.vstack([t, rr])
        pb = jac @ p @ jac.T
        w, vec = np.linalg.eigh(pb)
        major = vec[:, 1]
        angle = np.arctan2(major[1], major[0])
        if angle > np.pi / 2:
            angle -= np.pi
        if angle <= -np.pi / 2:
            angle += np.pi
        out += [pb[0, 0], pb[0, 1], pb[1, 1], 3 * np.sqrt(w[1]), 3 * np.sqrt(max(w[0], 0.0)), angle]
    return out


def main(argv):
    print(" ".join(repr(float(x)) for x in b_plane([float(a) for a in argv])))


if __name__ == "__main__":
    main(sys.argv[1:])
