#!/usr/bin/python3
"""Reference values for the joint-covariance checks, computed with NumPy alone.

Three kinds of line, every number in repr form (it reads back exactly):
- "psd <lambda_min> <289 entries>": a 17x17 joint whose active correlation
  matrix (the rows with positive variance, R = D^-1/2 P D^-1/2) has the smallest
  eigenvalue lambda_min (numpy.linalg.eigvalsh). Some joints have one parameter
  row and column zeroed (an inactive column).
- "chol <289 entries> <m> <m*m entries>": a valid joint and the lower Cholesky
  factor (numpy.linalg.cholesky) of its active correlation matrix plus 1e-9 I.
- "jpj <36 entries of J> <289 entries of P> <289 entries>": a joint P and
  diag(J, I11) P diag(J, I11)^T.
"""
import numpy as np

W = 17
rng = np.random.RandomState(20261214)


def fmt(values):
    return " ".join(repr(float(v)) for v in np.ravel(values))


def random_correlation(n):
    a = rng.normal(size=(n, n + 3))
    p = a @ a.T
    d = np.sqrt(np.diag(p))
    return p / np.outer(d, d)


def correlation_with_min_eigenvalue(n, target):
    """A unit-diagonal symmetric matrix whose smallest eigenvalue is near `target`."""
    r0 = random_correlation(n)
    mu = np.linalg.eigvalsh(r0)[0]
    c = mu - target * (1.0 - mu) / (1.0 + target)
    return (r0 - c * np.eye(n)) / (1.0 - c)


def active_min_eigenvalue(p):
    active = [i for i in range(W) if p[i, i] > 0.0]
    sub = p[np.ix_(active, active)]
    d = np.sqrt(np.diag(sub))
    return np.linalg.eigvalsh(sub / np.outer(d, d))[0], active


def scaled(r):
    d = np.exp(rng.uniform(-12.0, 2.0, size=W))
    return r * np.outer(d, d)


targets = [-0.2, -1e-3, -1e-5, -1e-7, -5e-9, -2e-9, -1e-10, 0.0, 1e-10, 1e-8, 1e-5, 1e-3, 0.2]
for target in targets:
    for inactive in (None, 9):
        n = W if inactive is None else W - 1
        r = correlation_with_min_eigenvalue(n, target)
        if inactive is not None:
            full = np.zeros((W, W))
            keep = [i for i in range(W) if i != inactive]
            full[np.ix_(keep, keep)] = r
            r = full
        p = scaled(r)
        lam, _ = active_min_eigenvalue(p)
        print("psd", repr(float(lam)), fmt(p))

for _ in range(4):
    p = scaled(random_correlation(W))
    p[10, :] = 0.0
    p[:, 10] = 0.0
    lam, active = active_min_eigenvalue(p)
    sub = p[np.ix_(active, active)]
    d = np.sqrt(np.diag(sub))
    l = np.linalg.cholesky(sub / np.outer(d, d) + 1e-9 * np.eye(len(active)))
    print("chol", fmt(p), len(active), fmt(l))

for _ in range(4):
    p = scaled(random_correlation(W))
    j = rng.normal(size=(6, 6))
    big = np.eye(W)
    big[:6, :6] = j
    print("jpj", fmt(j), fmt(p), fmt(big @ p @ big.T))
