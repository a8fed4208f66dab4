#!/usr/bin/python3
"""Independent NumPy reference for the fit's matrix arithmetic: influence
diagnostics of synthetic observations (information, leverage block, leverage,
information loss from log-determinants, Cook's distance, fractional
information), the equilibrated inverse of a badly scaled normal matrix, and the
consider-parameter inflation of a covariance.

Inputs are drawn from a fixed seed and printed with the expected outputs, one
"<name> <values...>" line each, values in repr form so they read back exactly.
The formulas follow the fit's definitions: A = H^T W H, S = H P H^T with
P = N^-1, M = S^T W, loss = ln det N - ln det(N - A), Cook's distance
u^T (S W^T) u / 6 with u = (I - M)^-1 r, fractional information trace(P A);
consider inflation with S = -P H, X' = S Pcc + P L Psc,
P' = P + S X'^T + X' S^T - S Pcc S^T (Bierman, "Factorization methods for
discrete sequential estimation", 1977, ch. VI).
"""
import numpy as np


def out(name, values):
    print(name, " ".join(repr(float(v)) for v in np.ravel(values)))


rng = np.random.RandomState(20261214)

# Influence: seven observations, the last with a zero residual.
n_obs = 7
hs, ws, rs = [], [], []
for i in range(n_obs):
    h = rng.normal(size=(2, 6)) * np.array([1e3, 1e3, 1e3, 1e5, 1e5, 1e5])
    sig = rng.uniform(0.5, 2.0, size=2) * 4.8e-6
    rho = rng.uniform(-0.6, 0.6)
    cov = np.array([[sig[0] ** 2, rho * sig[0] * sig[1]], [rho * sig[0] * sig[1], sig[1] ** 2]])
    w = np.linalg.inv(cov)
    w = 0.5 * (w + w.T)
    r = rng.normal(size=2) * sig
    if i == n_obs - 1:
        r = np.zeros(2)
    hs.append(h), ws.append(w), rs.append(r)
    out("H_%d" % i, h)
    out("W_%d" % i, w)
    out("r_%d" % i, r)
N = sum(h.T @ w @ h for h, w in zip(hs, ws))
out("N", N)
P = np.linalg.inv(N)
sign, logdet_n = np.linalg.slogdet(N)
out("logdetN", [logdet_n])
for i, (h, w, r) in enumerate(zip(hs, ws, rs)):
    a = h.T @ w @ h
    s = h @ P @ h.T
    m = s.T @ w
    _, logdet_down = np.linalg.slogdet(N - a)
    loss = logdet_n - logdet_down
    if r @ r < 1e-30:
        cook = 0.0
    else:
        u = np.linalg.inv(np.eye(2) - m) @ r
        cook = u @ (s @ w.T) @ u / 6.0
    out("A_%d" % i, a)
    out("M_%d" % i, m)
    out("lev_%d" % i, [np.trace(m)])
    out("loss_%d" % i, [loss])
    out("cook_%d" % i, [cook])
    out("frac_%d" % i, [np.trace(P @ a)])

# Equilibrated inverse: a 9x9 normal matrix with diagonal over twenty orders.
q, _ = np.linalg.qr(rng.normal(size=(9, 9)))
core = q @ np.diag(rng.uniform(0.5, 3.0, size=9)) @ q.T
d = 10.0 ** np.linspace(-10, 10, 9)
A = np.diag(d) @ core @ np.diag(d)
A = 0.5 * (A + A.T)
out("invA_in", A)
out("invA_out", np.linalg.inv(A))

# Consider inflation: nine solved, four considered of eleven columns.
n, k = 9, 4
g = rng.normal(size=(n, n))
Pm = g @ g.T + n * np.eye(n)
Hc = np.zeros((n, 11))
Hc[:, :k] = rng.normal(size=(n, k))
g = rng.normal(size=(n, n))
Lam = g @ g.T + np.eye(n)
Pcc = np.zeros((11, 11))
g = rng.normal(size=(k, k))
Pcc[:k, :k] = g @ g.T + np.eye(k)
Psc = np.zeros((n, 11))
Psc[:, :k] = 0.1 * rng.normal(size=(n, k))
S = -Pm @ Hc[:, :k]
X = S @ Pcc[:k, :k] + Pm @ Lam @ Psc[:, :k]
Pp = Pm + S @ X.T + X @ S.T - S @ Pcc[:k, :k] @ S.T
Xp = np.zeros((n, 11))
Xp[:, :k] = X
for name, v in (("cons_P", Pm), ("cons_H", Hc), ("cons_L", Lam), ("cons_Pcc", Pcc), ("cons_Psc", Psc),
                ("cons_Pp", Pp), ("cons_Xp", Xp)):
    out(name, v)
