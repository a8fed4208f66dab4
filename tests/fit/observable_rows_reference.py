#!/usr/bin/python3
"""Independent NumPy reference for the rows a fit factorises: residual pairs,
chi-squares, the weighted normal equations A = sum J^T W J, g = sum J^T W r,
the considered cross block X = sum J^T W E, and the whitened rows, whitened
by the Cholesky factor of each 2x2 weight (W = L L^T, U = L^T), with radar
rows scaled by 1/sigma.

A solve of width 9: solved columns 6, 7, 8 read propagation columns 6, 8 and
10, the last one not estimated; propagation columns 9 and 12 are considered.
Inputs come from a fixed seed and are printed with the expected outputs, one
"<name> <values...>" line each, in repr form so they read back exactly.
"""
import numpy as np


def out(name, values):
    print(name, " ".join(repr(float(v)) for v in np.ravel(values)))


rng = np.random.RandomState(20261215)
N = 9
columns = [6, 8, 10]
not_estimated = [False, False, True]
considered = [9, 12]
n_opt = 5
n_radar = 3
TWO_PI = 2.0 * np.pi


def solved(row, scale):
    j = np.zeros(N)
    j[:6] = row[:6] * scale
    for k, (c, ne) in enumerate(zip(columns, not_estimated)):
        if not ne:
            j[6 + k] = row[c] * scale
    return j


A = np.zeros((N, N))
g = np.zeros(N)
X = np.zeros((N, 11))
wres, wrows = [], []
chi2_white = 0.0
rowless = 0
for i in range(n_opt):
    ra_pred = rng.uniform(0.0, TWO_PI)
    dec_pred = rng.uniform(-1.2, 1.2)
    if i == 0:
        # Across the 0/2pi seam.
        ra_pred = TWO_PI - 0.001
        ra_obs = 0.001
    else:
        ra_obs = ra_pred + rng.normal() * 2e-6
    dec_obs = dec_pred + rng.normal() * 2e-6
    row0 = rng.normal(size=17) * 1e2
    row1 = rng.normal(size=17) * 1e2
    if i == 3:
        # Only the not-estimated column carries a partial: no usable Jacobian.
        row0 = np.zeros(17)
        row1 = np.zeros(17)
        row0[10] = 5.0
    ra_rate, dec_rate = rng.normal(size=2) * 1e-2
    sig = rng.uniform(0.2, 1.5, size=2) * 4.84813681109536e-6
    rho = rng.uniform(-0.7, 0.7)
    cov = np.array([[sig[0] ** 2, rho * sig[0] * sig[1]], [rho * sig[0] * sig[1], sig[1] ** 2]])
    W = np.linalg.inv(cov)
    W = 0.5 * (W + W.T)
    out("pred_%d" % i, [1.0, ra_rate, dec_rate, ra_pred, dec_pred] + list(row0) + list(row1) + [13.0])
    out("obs_%d" % i, [ra_obs, dec_obs])
    out("W_%d" % i, W)

    d = np.fmod(ra_obs - ra_pred, TWO_PI)
    if d > np.pi:
        d -= TWO_PI
    elif d <= -np.pi:
        d += TWO_PI
    r = np.array([d * np.cos(dec_obs), dec_obs - dec_pred])
    gamma = np.cos(dec_pred)
    J = np.vstack([solved(row0, gamma), solved(row1, 1.0)])
    E = np.array([[row0[c] * gamma for c in considered], [row1[c] for c in considered]])
    usable = np.any(J != 0.0)
    out("r_%d" % i, r)
    if usable:
        A += J.T @ W @ J
        g += J.T @ W @ r
        X[:, : len(considered)] += J.T @ W @ E
        chi2 = r @ W @ r
        out("chi2_%d" % i, [chi2, np.exp(-0.5 * chi2)])
    else:
        out("chi2_%d" % i, [np.nan, np.nan])
    # Along/cross track from the apparent motion, with covariance W^-1.
    v = np.array([ra_rate * gamma, dec_rate])
    u = v / np.linalg.norm(v)
    n = np.array([-u[1], u[0]])
    C = np.linalg.inv(W)
    out("track_%d" % i, [u @ r, n @ r, np.sqrt(u @ C @ u), np.sqrt(n @ C @ n), u @ C @ n,
                         np.arctan2(v[0], v[1])])
    U = np.linalg.cholesky(W).T
    e = -(U @ r)
    chi2_white += e @ e
    if usable:
        wres.extend(e)
        wrows.extend(U @ J)
    else:
        rowless += 1

radar_chi2 = 0.0
for i in range(n_radar):
    kind = [0, 1, 0][i]
    values = [rng.uniform(100.0, 300.0), rng.uniform(-1e4, 1e4)]
    sigma = 1e-6 if kind == 0 else 0.1
    observed = values[kind] + rng.normal() * sigma
    row0 = rng.normal(size=17) * 1e3
    row1 = rng.normal(size=17) * 1e5
    out("rpred_%d" % i, [0.0, 0.0, 0.0] + values + list(row0) + list(row1) + [17.0])
    # kind, observed, sigma, frequency
    out("radar_%d" % i, [kind, observed, sigma, 8.56e9])
    value = values[kind]
    row = row0 if kind == 0 else row1
    L = 1.0 / sigma
    jr = solved(row, L)
    res = L * (value - observed)
    wres.append(res)
    wrows.append(jr)
    chi2_white += res * res
    radar_chi2 += res * res
    for s, c in enumerate(considered):
        X[:, s] += row[c] * L * jr

out("A", A)
out("g", g)
out("X", X)
out("whitened_residuals", wres)
out("whitened_rows", np.array(wrows))
out("whitened_summary", [chi2_white, rowless, radar_chi2])
