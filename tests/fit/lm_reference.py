#!/usr/bin/python3
"""Independent SciPy reference for the damped least-squares solver: the
minimum and the covariance (JᵀJ)⁻¹ at the minimum of three toy problems,
solved with scipy.optimize.least_squares (MINPACK's Levenberg-Marquardt).

- rosen: an extended Rosenbrock function of six parameters with two coupling
  residuals, so the minimum has non-zero residuals;
- twobody: a heliocentric two-body orbit (six state components) fitted to
  synthetic geocentric right ascensions and declinations with noise; the Earth
  moves on a circle of 1 AU. Kepler's equation in the difference of eccentric
  anomalies with the f and g functions (Danby, "Fundamentals of Celestial
  Mechanics", 1988, ch. 6.8). Jacobians by complex-step differentiation
  (Squire & Trapp, SIAM Review 40, 1998);
- schur: the same orbit observed from two stations, each with a constant
  bias in right ascension and declination (whitened units) under a Gaussian
  prior, plus a third modelled bias no observation sees, fitted jointly;
- rankdef: a linear model of seven parameters whose last two columns are
  equal, made identifiable by a prior precision on the last parameter.

Data, start points and results are printed one "<name> <values...>" line each,
in repr form so they read back exactly.
"""
import numpy as np
from scipy.optimize import least_squares
from scipy.linalg import qr, solve_triangular

GM = 0.01720209895 ** 2
STEP = 1e-30


def out(name, values):
    print(name, " ".join(repr(float(v)) for v in np.ravel(values)))


def complex_jacobian(f, p):
    cols = []
    for j in range(len(p)):
        q = np.array(p, dtype=complex)
        q[j] += 1j * STEP
        cols.append(np.imag(f(q)) / STEP)
    return np.array(cols).T


def covariance(jac):
    r = qr(jac, mode="r")[0][: jac.shape[1]]
    rinv = solve_triangular(r, np.eye(jac.shape[1]))
    return rinv @ rinv.T


def solve(name, f, p0):
    res = least_squares(lambda p: np.real(f(p)), p0, jac=lambda p: complex_jacobian(f, p), method="lm",
                        xtol=1e-15, ftol=1e-15, gtol=1e-15, max_nfev=20000)
    out(name + "_min", res.x)
    out(name + "_cov", covariance(complex_jacobian(f, res.x)))


# --- rosen
def rosen(p):
    r = []
    for k in range(3):
        r.append(10.0 * (p[2 * k + 1] - p[2 * k] * p[2 * k]))
        r.append(1.0 - p[2 * k])
    r.append(0.5 * (p[0] + p[2] + p[4] - 1.0))
    r.append(0.3 * (p[1] - p[3]))
    return np.array(r)


rosen_start = np.array([-1.2, 1.0, -1.2, 1.0, -1.2, 1.0])
out("rosen_start", rosen_start)
solve("rosen", rosen, rosen_start)


# --- twobody
def atan2c(y, x):
    # atan2 of complex arguments: the angle of the real parts, with the
    # derivative carried in the imaginary part.
    yr, yi, xr, xi = np.real(y), np.imag(y), np.real(x), np.imag(x)
    return np.arctan2(yr, xr) + 1j * (xr * yi - yr * xi) / (xr * xr + yr * yr)


def kepler_fg(state, dt):
    r0v = state[:3]
    v0v = state[3:]
    r0 = np.sqrt(r0v @ r0v)
    v2 = v0v @ v0v
    a = 1.0 / (2.0 / r0 - v2 / GM)
    n = np.sqrt(GM / (a * a * a))
    s0 = (r0v @ v0v) / np.sqrt(GM * a)
    c0 = 1.0 - r0 / a
    de = n * dt
    for _ in range(50):
        f = de - c0 * np.sin(de) + s0 * (1.0 - np.cos(de)) - n * dt
        fp = 1.0 - c0 * np.cos(de) + s0 * np.sin(de)
        step = f / fp
        de = de - step
        if abs(np.real(step)) < 1e-15 and abs(np.imag(step)) < 1e-300:
            break
    ff = 1.0 - a / r0 * (1.0 - np.cos(de))
    gg = dt + (np.sin(de) - de) / n
    return ff * r0v + gg * v0v


def earth(t):
    w = 2.0 * np.pi / 365.25
    return np.array([np.cos(w * t), np.sin(w * t), 0.0])


def angles(state, t):
    rho = kepler_fg(state, t) - earth(t)
    ra = atan2c(rho[1], rho[0])
    dec = np.arcsin(rho[2] / np.sqrt(rho @ rho))
    return ra, dec


rng = np.random.RandomState(3601)
true_state = np.array([1.9, 0.9, 0.25, -0.0045, 0.0098, 0.0012])
times = np.sort(rng.uniform(-60.0, 60.0, size=40))
sigma = 2.0e-6
ras, decs = [], []
for t in times:
    ra, dec = angles(true_state, t)
    ras.append(np.real(ra) + rng.normal() * sigma)
    decs.append(np.real(dec) + rng.normal() * sigma)
ras, decs = np.array(ras), np.array(decs)
out("twobody_t", times)
out("twobody_ra", ras)
out("twobody_dec", decs)
out("twobody_sigma", [sigma])
twobody_start = true_state + np.array([2e-3, -1e-3, 5e-4, 1e-5, -2e-5, 1e-5])
out("twobody_start", twobody_start)


def twobody(p):
    r = []
    for t, ra_o, dec_o in zip(times, ras, decs):
        ra, dec = angles(p, t)
        d = ra - ra_o
        d = d - 2.0 * np.pi * np.round(np.real(d) / (2.0 * np.pi))
        r.append(d * np.cos(dec_o) / sigma)
        r.append((dec - dec_o) / sigma)
    return np.array(r)


solve("twobody", twobody, twobody_start)

# --- schur: biases in whitened units, station = observation index mod 2
bias_true = np.array([1.5, -0.8, -0.5, 0.0])
prior_sigma = 2.0
s_ras, s_decs = [], []
for i, t in enumerate(times):
    ra, dec = angles(true_state, t)
    st = i % 2
    dec_o = np.real(dec) + (rng.normal() + bias_true[2 * st + 1]) * sigma
    s_decs.append(dec_o)
    s_ras.append(np.real(ra) + (rng.normal() + bias_true[2 * st]) * sigma / np.cos(dec_o))
s_ras, s_decs = np.array(s_ras), np.array(s_decs)
out("schur_ra", s_ras)
out("schur_dec", s_decs)
out("schur_prior_sigma", [prior_sigma])


def schur(p):
    state, b = p[:6], p[6:]
    r = []
    for i, (t, ra_o, dec_o) in enumerate(zip(times, s_ras, s_decs)):
        ra, dec = angles(state, t)
        d = ra - ra_o
        d = d - 2.0 * np.pi * np.round(np.real(d) / (2.0 * np.pi))
        st = i % 2
        r.append(d * np.cos(dec_o) / sigma + b[2 * st])
        r.append((dec - dec_o) / sigma + b[2 * st + 1])
    return np.concatenate([np.array(r), b / prior_sigma])


solve("schur", schur, np.concatenate([twobody_start, np.zeros(5)]))

# --- rankdef
rng = np.random.RandomState(3602)
A = rng.normal(size=(30, 7))
A[:, 6] = A[:, 5]
y = rng.normal(size=30)
rank_ref = np.array([1.0, 0.5, -0.5, 0.2, 0.1, -0.3, 0.0])
prior_sqrt = 2.0  # precision 4 on the last parameter
out("rankdef_A", A)
out("rankdef_y", y)
out("rankdef_ref", rank_ref)
out("rankdef_prior", [prior_sqrt * prior_sqrt])


def rankdef(p):
    return np.concatenate([A @ p - y, [prior_sqrt * (p[6] - rank_ref[6])]])


solve("rankdef", rankdef, rank_ref)
