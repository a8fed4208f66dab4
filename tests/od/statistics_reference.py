#!/usr/bin/python3
"""Independent NumPy reference for the statistics of a fit's result rows.

Synthetic rows from a fixed seed: residuals in arcsec (some NaN), optional
residual covariances (one with a zero RA variance), chi-squares (some NaN),
selection flags and optional along/cross-track residuals. The script prints
each row as "row <selected> <ra> <dec> <chi2> <has_cov> <var_ra> <var_dec>
<has_track> <along> <cross>" and then "stat <name> <value>" for each statistic,
over the selected rows only, with the solved width N = 6:
chi2 = sum of finite chi2, dof = 2 * count(finite chi2) - N (or 0), rms, mean,
sample standard deviation (ddof = 1), weighted rms over rows with a positive
variance of the axis, combined rms over both axes, track rms.
"""
import numpy as np

rng = np.random.RandomState(7)
rows = []
for i in range(23):
    selected = rng.uniform() < 0.8
    ra, dec = rng.normal(0.0, 0.6, size=2)
    if i % 7 == 3:
        ra = float("nan")
    if i % 9 == 4:
        dec = float("nan")
    chi2 = float(rng.chisquare(2)) if i % 5 != 2 else float("nan")
    has_cov = i % 4 != 1
    var = rng.uniform(0.1, 1.5, size=2)
    if i == 6:
        var[0] = 0.0
    has_track = i % 3 != 0
    along, cross = rng.normal(0.0, 0.5, size=2)
    rows.append((selected, ra, dec, chi2, has_cov, var[0], var[1], has_track, along, cross))
    print("row", int(selected), repr(ra), repr(dec), repr(chi2), int(has_cov), repr(var[0]), repr(var[1]),
          int(has_track), repr(along), repr(cross))

sel = [r for r in rows if r[0]]
n_solved = 6
chis = np.array([r[3] for r in sel])
finite = np.isfinite(chis)
chi2 = float(np.sum(chis[finite]))
dof = max(2 * int(np.count_nonzero(finite)) - n_solved, 0)
stats = {"num_obs": len(rows), "num_selected": len(sel), "chi2": chi2, "dof": dof,
         "reduced_chi2": chi2 / dof if dof > 0 else float("nan")}
for axis, name, vi in ((1, "ra", 5), (2, "dec", 6)):
    x = np.array([r[axis] for r in sel])
    ok = np.isfinite(x)
    xs = x[ok]
    stats["mean_" + name] = float(np.mean(xs))
    stats["rms_" + name] = float(np.sqrt(np.mean(xs ** 2)))
    stats["std_" + name] = float(np.std(xs, ddof=1))
    w = [r[axis] ** 2 / r[vi] for r in sel if np.isfinite(r[axis]) and r[4] and r[vi] > 0]
    stats["weighted_rms_" + name] = float(np.sqrt(np.mean(w)))
both = np.array([r[a] for r in sel for a in (1, 2) if np.isfinite(r[a])])
stats["rms_combined"] = float(np.sqrt(np.mean(both ** 2)))
wb = [r[a] ** 2 / r[v] for r in sel for a, v in ((1, 5), (2, 6)) if np.isfinite(r[a]) and r[4] and r[v] > 0]
stats["weighted_rms_combined"] = float(np.sqrt(np.mean(wb)))
tr = [r for r in sel if r[7]]
stats["rms_along_track"] = float(np.sqrt(np.mean([r[8] ** 2 for r in tr])))
stats["rms_cross_track"] = float(np.sqrt(np.mean([r[9] ** 2 for r in tr])))
for k, v in stats.items():
    print("stat", k, repr(float(v)))
