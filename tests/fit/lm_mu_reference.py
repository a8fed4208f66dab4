#!/usr/bin/python3
"""Independent NumPy reference for the damping trajectory of the damped
least-squares solver, trial by trial, on a small problem: seven parameters,
six of them fitted exactly at the start (r_j = p_j - ref_j), the seventh
through a flat arctangent r = atan(5 (p - 2)) and a weak pull 0.1 p, so that
undamped steps overshoot and trials are both rejected and accepted.

The rules, written out from their descriptions (Marquardt scaling by the
running maximum of the column norms; H. B. Nielsen, "Damping parameter in
Marquardt's method", IMM-REP-1999-05, DTU):
- start: D_j = sqrt(N_jj), mu = tau * max_j N_jj / D_j^2, nu = 2;
- step: delta = -(J^T J + mu diag(D^2))^-1 J^T r; predicted reduction
  |r|^2 - |r + J delta|^2;
- accepted when the predicted reduction is positive and the actual one
  exceeds 1e-4 of it: rho = actual / predicted,
  mu = min(mu * max(1/3, 1 - (2 rho - 1)^3), 1e32), nu = 2, D_j = max(D_j, sqrt(N_jj));
- rejected: mu = max(mu, 1e-12) * nu, nu = 2 nu.

Prints "trial<k> p6 accepted mu" for the first trials (p6 the trial point's
seventh parameter, mu the damping after the trial's decision) and "tau".
"""
import numpy as np

TAU = 1e-3
REF = np.array([1.0, 0.0, 0.0, 0.0, 0.01, 0.0, 0.0])


def residuals(p):
    return np.concatenate([p[:6] - REF[:6], [np.arctan(5.0 * (p[6] - 2.0)), 0.1 * p[6]]])


def jacobian(p):
    j = np.zeros((8, 7))
    j[:6, :6] = np.eye(6)
    j[6, 6] = 5.0 / (1.0 + 25.0 * (p[6] - 2.0) ** 2)
    j[7, 6] = 0.1
    return j


def out(name, values):
    print(name, " ".join(repr(float(v)) for v in values))


p = REF.copy()
r, j = residuals(p), jacobian(p)
cost = r @ r
d = np.sqrt(np.diag(j.T @ j))
mu = TAU * np.max(np.diag(j.T @ j) / d ** 2)
nu = 2.0
out("tau", [TAU])
for k in range(24):
    n = j.T @ j
    delta = -np.linalg.solve(n + mu * np.diag(d ** 2), j.T @ r)
    predicted = r @ r - (r + j @ delta) @ (r + j @ delta)
    trial = p + delta
    rt = residuals(trial)
    actual = cost - rt @ rt
    accepted = predicted > 0.0 and actual > 1e-4 * predicted
    if accepted:
        rho = actual / predicted
        mu = min(mu * max(1.0 / 3.0, 1.0 - (2.0 * rho - 1.0) ** 3), 1e32)
        nu = 2.0
        p, r, j, cost = trial, rt, jacobian(trial), rt @ rt
        d = np.maximum(d, np.sqrt(np.diag(j.T @ j)))
    else:
        mu = max(mu, 1e-12) * nu
        nu *= 2.0
    out(f"trial{k:02d}", [trial[6], 1.0 if accepted else 0.0, mu])
