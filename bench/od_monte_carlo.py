#!/usr/bin/python3
"""Monte Carlo survey of orbit determination: is the truth inside the delivered
covariance, and is a fit that misses it flagged?

Each case (a family and a seed) is synthetic astrometry of a known orbit made
by tools/astrometry_model.py, which does not use the engine (SciPy DOP853 over
the DE405 sample planets, ERFA Earth orientation, light time), fitted through
the Python module's _determine. A delivered fit is judged by the Mahalanobis
distance d^2 of the truth, at the delivered epoch and in the delivered origin,
frame and representation (angle differences wrapped), under the delivered 6x6
state covariance (the state block when more parameters are solved). It is
right when d^2 <= 22.46, the 99.9% point of chi^2(6), else wrong; a wrong fit
is flagged when it carries at least one warning and a covariance verdict other
than "trusted". A fit that is not delivered is refused.

Families (sizes: full / --reduced):
  clean             60-day main-belt arcs as in the example (Mauna Kea, nine
                    nights, three exposures a night), elements near the
                    example's, 0.3" noise declared as 0.3"
  gross             the same with one to three gross errors of 5-60"
  bias_1.5, bias_0.9, bias_0.5
                    two stations (Mauna Kea, Kitt Peak on alternate nights),
                    Kitt Peak's positions moved by a constant offset of that
                    size (arcsec) in a random direction, not modelled
  bias_prior        the 1.5" offset with station biases solved under a prior
                    sigma of 1-100" (log-uniform)
  bias_prior_0.1    the same under a prior of 0.1", which the data contradict
  noise_0.6, noise_0.45
                    the clean arcs with that noise (arcsec), declared as 0.3"
  neo               a = 1.05 AU, e = 0.43, i = 30 deg (the angles vary) seen
                    0.19-0.36 AU from the Earth from Mauna Kea on three nights
                    over 4-7 days, 3-4 exposures a night, 0.3" noise
  neo_noisefree     the same arcs without noise
  neo_gross         the same arcs with one gross error of 5-60"
  neo_keplerian, neo_cometary
                    the neo fits delivered in that representation
                    (output_representation)
  neo_spherical     the neo fits delivered in Cartesian and turned into
                    spherical elements by _transform_coordinates (the
                    determination itself refuses a spherical output); the
                    verdict and warnings are the Cartesian fit's
Cases of one geometry share their orbit and noise across families (seed s of
neo and neo_keplerian are the same observations).

Usage (Debian's /usr/bin/python3; BUILD is a build tree with the Python
module, its libkorvanis.so and the sample data directory):
  od_monte_carlo.py run --build BUILD [--families clean,neo] [--seeds 0-29]
                        [--reduced] [--workers 3] [--out fits.jsonl] [--check]
  od_monte_carlo.py case --build BUILD FAMILY SEED OUTDIR
  od_monte_carlo.py check-generator --build BUILD
  od_monte_carlo.py list
"run" prints the table and writes one JSON line per fit; "--check" makes it
exit 1 when a family has a wrong unflagged fit (neo_spherical aside: its
covariance is transformed after the fit, which gives it no verdict), the clean
family is not calibrated or refused a fit, or the generator disagrees with the
engine.
"case" writes FAMILY-SEED.psv (ADES PSV) and FAMILY-SEED.json (the truth, the
planted errors and the settings the survey fits with). "check-generator"
evaluates the true orbit on noise-free data of every geometry with
_evaluate_single and prints the largest residual.
"""
import argparse
import json
import math
import multiprocessing
import os
import pathlib
import sys
import time
import warnings
import zlib

import erfa
import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "tools"), str(ROOT / "examples")]
import astrometry_model as am  # noqa: E402
import determine_observations as example  # noqa: E402

CHI2_6_999 = 22.458  # 99.9% point of chi^2(6)
CHI2_6_99 = 16.812   # 99% point of chi^2(6)
GENERATOR_LIMIT_MAS = 1.0

# ---- the geometries ----

# The second station of the two-station arcs, and the nights it takes.
BIAS_STATION = "691"
BIAS_NIGHTS = (1, 21, 38, 53)

NEO_ELEMENTS = (1.05, 0.43, 30.0)  # a (AU), e, i (deg)
NEO_DISTANCE = (0.19, 0.36)        # AU from the Earth over the arc
NEO_STATION = "568"


def key(name):
    return zlib.crc32(name.encode())


def main_belt_elements(seed):
    rng = np.random.default_rng([key("mainbelt"), seed])
    spread = np.array([0.1, 0.03, 2.0, 10.0, 10.0, 5.0])
    return tuple(np.array(example.ELEMENTS) + spread * rng.uniform(-1.0, 1.0, 6)), example.EPOCH


def main_belt_exposures(two_stations):
    """(station, UTC) of each exposure: the example's nights, Kitt Peak taking BIAS_NIGHTS when asked."""
    y, mo, d, h, mi = example.FIRST_NIGHT_UTC
    start1, start2 = am.utc(y, mo, d, h, mi, 0.0)
    out = []
    for night in example.NIGHTS:
        station = BIAS_STATION if two_stations and night in BIAS_NIGHTS else example.STATION
        for k in range(example.PER_NIGHT):
            out.append((station, am.utc_to_the_millisecond(start1, start2 + night + k * example.SPACING_MIN / 1440.0)))
    return out


def altitude(ra, dec, gmst, site_lon, site_lat):
    """Altitude (rad) of a direction (RA, Dec in rad) at a Greenwich sidereal time, from a site."""
    hour_angle = gmst + site_lon - ra
    return math.asin(math.sin(site_lat) * math.sin(dec) + math.cos(site_lat) * math.cos(dec) * math.cos(hour_angle))


def radec(v):
    return math.atan2(v[1], v[0]), math.asin(v[2] / np.linalg.norm(v))


def neo_geometry(model, seed):
    """Elements (heliocentric ecliptic J2000), their epoch and the exposures of a short NEO arc.

    The object is put at a drawn distance from the Earth, in a drawn direction at least 30 deg from
    the Sun, at noon UTC of the first day; the orbit with the fixed a, e, i through that point follows
    in closed form (two choices of node and two of true anomaly). Each night's exposures are centred
    on the object's highest point (two-body, geocentric) while the Sun is 12 deg below the horizon.
    Draws are repeated until the object stands 25 deg high on each night and its distance stays
    within NEO_DISTANCE over the arc."""
    rng = np.random.default_rng([key("neo"), seed])
    a, e, inc = NEO_ELEMENTS
    mu = model.gm[10]
    site = model.sites[NEO_STATION]
    site_lon, site_lat = math.radians(site["Longitude"]), math.atan2(site["sin"], site["cos"])
    u1, u2 = am.utc(2026, 1, 1, 0, 0, 0.0)
    n = math.sqrt(mu / a**3)

    def geocentric(elements, epoch, t_utc):
        """Two-body geocentric ICRF position of the object, and the Sun's, at UTC day offset t_utc."""
        t = am.Epoch(u1, u2 + t_utc).tdb
        m = elements[5] + math.degrees(n * (t - epoch))
        pos = am.ecliptic_to_icrf(am.kepler_state(elements[:5] + (m,), mu)[0])
        earth, sun = model.bodies.position(399, am.MJD0 + t), model.bodies.position(10, am.MJD0 + t)
        return pos + sun - earth, sun - earth

    for _ in range(1000):
        day = int(rng.integers(0, 365))
        span = int(rng.integers(4, 8))              # days from the first night to the last
        middle = int(rng.integers(1, span))
        per_night = int(rng.integers(3, 5))
        spacing = float(rng.uniform(20.0, 35.0))    # minutes
        epoch = am.Epoch(u1, u2 + day + 0.5).tdb
        jd = am.MJD0 + epoch
        earth = am.icrf_to_ecliptic(model.bodies.position(399, jd) - model.bodies.position(10, jd))
        anti_sun = math.atan2(earth[1], earth[0])
        lon = anti_sun + math.radians(rng.uniform(-150.0, 150.0))
        lat = math.radians(rng.uniform(-60.0, 60.0))
        delta = rng.uniform(0.21, 0.33)
        p = earth + delta * np.array([math.cos(lat) * math.cos(lon), math.cos(lat) * math.sin(lon), math.sin(lat)])
        r = np.linalg.norm(p)
        sin_u = (p[2] / r) / math.sin(math.radians(inc))
        cos_nu = (a * (1 - e * e) / r - 1.0) / e
        if abs(sin_u) > 1.0 or abs(cos_nu) > 1.0:
            continue
        u = math.asin(sin_u) if rng.integers(0, 2) else math.pi - math.asin(sin_u)
        node = math.atan2(p[1], p[0]) - math.atan2(math.cos(math.radians(inc)) * math.sin(u), math.cos(u))
        nu = math.acos(cos_nu) * (1 if rng.integers(0, 2) else -1)
        big_e = 2.0 * math.atan2(math.sqrt(1 - e) * math.sin(nu / 2), math.sqrt(1 + e) * math.cos(nu / 2))
        elements = (a, e, inc, math.degrees(node) % 360.0, math.degrees(u - nu) % 360.0,
                    math.degrees(big_e - e * math.sin(big_e)) % 360.0)
        assert np.allclose(am.kepler_state(elements, mu)[0], p, atol=1e-9)
        # Each night's exposures about the object's highest point in the dark, on a 10-minute grid.
        starts = []
        for night in (0, middle, span):
            best = None
            for k in range(144):
                t_utc = day + night + k / 144.0
                obj, sun = geocentric(elements, epoch, t_utc)
                gmst = erfa.gmst06(u1, u2 + t_utc, u1, u2 + t_utc)
                if altitude(*radec(sun), gmst, site_lon, site_lat) > math.radians(-12.0):
                    continue
                alt = altitude(*radec(obj), gmst, site_lon, site_lat)
                if best is None or alt > best[0]:
                    best = (alt, t_utc)
            if best is None or best[0] < math.radians(25.0):
                break
            starts.append(best[1] - (per_night - 1) * spacing / 2.0 / 1440.0)
        if len(starts) < 3:
            continue
        distances = [np.linalg.norm(geocentric(elements, epoch, t)[0]) for t in np.linspace(starts[0], starts[-1], 8)]
        if not (NEO_DISTANCE[0] <= min(distances) and max(distances) <= NEO_DISTANCE[1]):
            continue
        times = [am.utc_to_the_millisecond(u1, u2 + start + k * spacing / 1440.0)
                 for start in starts for k in range(per_night)]
        return elements, epoch, [(NEO_STATION, t) for t in times]
    raise RuntimeError("no NEO geometry for seed %d" % seed)


# ---- the families ----

BASE_CONFIG = {"force_model": "standard", "debiasing": {"enabled": False}, "weighting": {"enabled": False},
               "num_threads": 1}


class Family:
    def __init__(self, name, geometry, full, reduced, noise=0.3, declared=0.3, gross=(0, 0), offset=0.0,
                 prior=None, representation="cartesian", transformed=False):
        self.name, self.geometry, self.full, self.reduced = name, geometry, full, reduced
        self.noise, self.declared, self.gross, self.offset = noise, declared, gross, offset
        self.prior, self.representation, self.transformed = prior, representation, transformed


FAMILIES = {f.name: f for f in [
    Family("clean", "mainbelt", 120, 20),
    Family("gross", "mainbelt", 120, 20, gross=(1, 3)),
    Family("bias_1.5", "twostation", 30, 8, offset=1.5),
    Family("bias_0.9", "twostation", 30, 8, offset=0.9),
    Family("bias_0.5", "twostation", 30, 8, offset=0.5),
    Family("bias_prior", "twostation", 40, 8, offset=1.5, prior=(1.0, 100.0)),
    Family("bias_prior_0.1", "twostation", 30, 8, offset=1.5, prior=(0.1, 0.1)),
    Family("noise_0.6", "mainbelt", 40, 8, noise=0.6),
    Family("noise_0.45", "mainbelt", 40, 8, noise=0.45),
    Family("neo", "neo", 40, 8),
    Family("neo_noisefree", "neo", 30, 8, noise=0.0),
    Family("neo_gross", "neo", 30, 8, gross=(1, 1)),
    Family("neo_keplerian", "neo", 40, 8, representation="keplerian"),
    Family("neo_cometary", "neo", 40, 8, representation="cometary"),
    Family("neo_spherical", "neo", 40, 8, representation="spherical", transformed=True),
]}


def make_case(model, family_name, seed):
    """Everything of one case: the truth's trajectory, the observation rows, the planted errors and
    the settings of its fit."""
    family = FAMILIES[family_name]
    if family.geometry == "neo":
        elements, epoch, exposures = neo_geometry(model, seed)
    else:
        elements, epoch = main_belt_elements(seed)
        exposures = main_belt_exposures(family.geometry == "twostation")
    state0 = model.state_from_elements(elements, epoch)
    epochs = [model.epochs(station, [t])[0] for station, t in exposures]
    trajectory = model.integrate(state0, epoch, epochs)
    # The noise is shared by the families of a geometry; the planted errors are each family's own.
    noise = np.random.default_rng([key(family.geometry), seed, 1]).standard_normal((len(exposures), 2))
    rng = np.random.default_rng([key(family.name), seed])
    gross = []
    if family.gross[1] > 0:
        count = int(rng.integers(family.gross[0], family.gross[1] + 1))
        for index in sorted(rng.choice(len(exposures), count, replace=False)):
            size, angle = rng.uniform(5.0, 60.0), rng.uniform(0.0, 2.0 * math.pi)
            gross.append((int(index), size * math.sin(angle), size * math.cos(angle)))
    offsets = {}
    if family.offset > 0.0:
        angle = rng.uniform(0.0, 2.0 * math.pi)
        offsets[BIAS_STATION] = (family.offset * math.sin(angle), family.offset * math.cos(angle))
    config = dict(BASE_CONFIG)
    if family.prior is not None:
        lo, hi = family.prior
        sigma = float(math.exp(rng.uniform(math.log(lo), math.log(hi)))) if hi > lo else lo
        config["fit_station_biases"] = True
        config["station_radec"] = {"sigma_prior_arcsec": sigma, "min_obs_per_station": 5}
    if family.representation != "cartesian" and not family.transformed:
        config["output_representation"] = family.representation
    planted = dict((i, (dra, ddec)) for i, dra, ddec in gross)
    rows = []
    for n, ((station, _), ep) in enumerate(zip(exposures, epochs)):
        ra, dec = model.astrometry(trajectory, station, ep)
        dra, ddec = family.noise * noise[n]
        ox, oy = offsets.get(station, (0.0, 0.0))
        gx, gy = planted.get(n, (0.0, 0.0))
        rows.append((station, ep.stamp(), *am.offset_position(ra, dec, dra + ox + gx, ddec + oy + gy)))
    return {"family": family_name, "seed": seed, "elements": elements, "epoch": epoch, "state0": state0,
            "trajectory": trajectory, "epochs": epochs, "rows": rows, "gross": gross, "offsets": offsets,
            "config": config, "representation": family.representation, "transformed": family.transformed,
            "declared": family.declared, "noise": family.noise}


def ades_text(case):
    lines = ["# version=2017", "# comment",
             "! line SYNTHETIC observations of od_monte_carlo.py, family %s seed %d" % (case["family"], case["seed"]),
             am.ADES_HEADER]
    s = case["declared"]
    for n, (station, stamp, ra, dec) in enumerate(case["rows"]):
        lines.append(am.ades_row("MC%05d" % case["seed"], "o%02d" % n, station, stamp, ra, dec, s, s))
    return "\n".join(lines) + "\n"


# ---- judging a fit ----

STATE_KEYS = {
    "cartesian": ("orbit_x", "orbit_y", "orbit_z", "orbit_vx", "orbit_vy", "orbit_vz"),
    "keplerian": ("orbit_a", "orbit_e", "orbit_i", "orbit_raan", "orbit_ap", "orbit_ma"),
    "cometary": ("orbit_q", "orbit_e", "orbit_i", "orbit_raan", "orbit_ap", "orbit_tp"),
    "spherical": ("orbit_r", "orbit_lon", "orbit_lat", "orbit_vr", "orbit_vlon", "orbit_vlat"),
}
FRAMES = {0: "icrf", 1: "ecliptic"}


def mahalanobis(diff, covariance):
    """d^2 = diff' C^-1 diff on the correlation matrix (the element scales differ by many orders);
    None when C is not a positive-definite covariance."""
    c = np.asarray(covariance, float).reshape(6, 6)
    scale = np.sqrt(np.diag(c))
    if not np.all(np.isfinite(c)) or not np.all(scale > 0.0):
        return None
    corr = c / np.outer(scale, scale)
    try:
        chol = np.linalg.cholesky(corr)
    except np.linalg.LinAlgError:
        return None
    z = np.linalg.solve(chol, np.asarray(diff, float) / scale)
    return float(z @ z)


def finite(x):
    if isinstance(x, float) and not math.isfinite(x):
        return None
    return x


def plain(x):
    """A JSON value of a column entry (NumPy scalars become Python ones, NaN None)."""
    if isinstance(x, (np.floating, float)):
        return finite(float(x))
    if isinstance(x, np.integer):
        return int(x)
    return x


def judge(model, case, obj):
    """The record of one _determine object."""
    rec = {"family": case["family"], "seed": case["seed"], "delivered": bool(obj.get("delivered"))}
    if not rec["delivered"]:
        rec.update(error=obj.get("error"), error_kind=obj.get("error_kind"))
        return rec
    representation = obj["orbit_representation"]
    frame, origin, epoch = obj["orbit_frame"], obj["orbit_origin"], obj["orbit_epoch"]
    state = [obj[k] for k in STATE_KEYS[representation]]
    covariance = list(obj["covariance"])
    truth = model.truth(case["trajectory"], epoch, origin, representation, FRAMES[frame])
    mu = model.origin_gm(origin) if origin in (0, 10, 399) else None
    diff = am.element_difference(state, truth, representation, mu)
    d2 = mahalanobis(diff, covariance)
    trust = obj.get("covariance_trust") or {}
    selected = np.asarray(obj["selecteds"], bool)
    rec.update(
        epoch=epoch, representation=representation, frame=frame, origin=origin, state=state,
        covariance=covariance, truth=truth.tolist(), d2=d2, right=d2 is not None and d2 <= CHI2_6_999,
        n_obs=int(selected.size), n_used=int(selected.sum()), n_rejected=int(selected.size - selected.sum()),
        reduced_chi2=finite(obj["summary_reduced_chi2"]), converged=bool(obj["converged"]),
        termination=obj.get("termination"), fit_acceptable=obj.get("acceptability_fit_acceptable"),
        extrapolation_acceptable=obj.get("acceptability_extrapolation_acceptable"),
        acceptability={k[len("acceptability_"):]: finite(v) for k, v in obj.items()
                       if k.startswith("acceptability_") and not isinstance(v, (list, dict))},
        verdict=trust.get("verdict", "none"), trust=trust, warnings=list(obj.get("warnings", [])),
        rejected_rows=[int(i) for i in np.flatnonzero(~selected)], planted_gross=[g[0] for g in case["gross"]])
    if "station_bias_obs_codes" in obj and len(obj["station_bias_obs_codes"]):
        rec["station_biases"] = {k[len("station_bias_"):]: [plain(x) for x in obj[k]]
                                 for k in obj if k.startswith("station_bias_")}
    rec["flagged"] = len(rec["warnings"]) > 0 and rec["verdict"] != "trusted"
    return rec


def transformed(engine, obj, representation):
    """A delivered Cartesian fit with its orbit and covariance turned into another representation by
    _transform_coordinates (same epoch, frame and origin)."""
    code = am.REPRESENTATIONS.index(representation)
    t = engine._transform_coordinates(
        np.array([obj["orbit_epoch"]]), np.array([[obj[k] for k in STATE_KEYS["cartesian"]]]),
        np.array(obj["covariance"]).reshape(1, 6, 6), np.array([True]), np.array([0], np.int32),
        np.array([obj["orbit_frame"]], np.int32), np.array([obj["orbit_origin"]], np.int32), code,
        obj["orbit_frame"], obj["orbit_origin"])
    out = dict(obj, orbit_representation=representation, covariance=t["covariances"][0].ravel().tolist())
    for k, v in zip(STATE_KEYS[representation], t["elements"][0]):
        out[k] = float(v)
    return out


# ---- the worker processes ----

_engine = None
_model = None


def open_build(paths):
    """The module of a build tree, its engine initialised on the sample data directory."""
    os.environ["KORVANIS_LIB"] = str(paths["lib"])
    sys.path.insert(0, str(paths["module_dir"]))
    import _korvanis_rs
    _korvanis_rs._initialize(str(paths["data_dir"]), refresh=False)
    return _korvanis_rs


def build_paths(args):
    """The engine library, module folder and sample data directory of --build, each overridable."""
    if args.build is None and not (args.lib and args.module_dir and args.data_dir):
        sys.exit("--build is needed unless --lib, --module-dir and --data-dir are all given")
    build = pathlib.Path(args.build or ".").resolve()
    return {"lib": pathlib.Path(args.lib or build / "engine" / "libkorvanis.so").resolve(),
            "module_dir": pathlib.Path(args.module_dir or build / "python").resolve(),
            "data_dir": pathlib.Path(args.data_dir or build / "sample-data" / "datadir").resolve()}


def worker_init(paths, origin):
    global _engine, _model
    warnings.simplefilter("ignore")
    _engine = open_build(paths)
    _model = am.Model(paths["data_dir"])
    if origin != "auto":
        BASE_CONFIG["origin"] = {"mode": "explicit", "naif_id": int(origin)}


def run_case(task):
    family, seed = task
    case = make_case(_model, family, seed)
    started = time.monotonic()
    try:
        result = _engine._determine({"ades": ades_text(case)}, case["config"])
        [obj] = result["objects"]
        if case["transformed"] and obj.get("delivered"):
            obj = transformed(_engine, obj, case["representation"])
        rec = judge(_model, case, obj)
    except Exception as e:  # noqa: BLE001  (a raised error is a refusal too, recorded with its text)
        rec = {"family": family, "seed": seed, "delivered": False, "error": "%s: %s" % (type(e).__name__, e),
               "error_kind": "exception"}
    rec["seconds"] = round(time.monotonic() - started, 3)
    rec["case"] = {"elements": list(case["elements"]), "epoch": case["epoch"], "noise": case["noise"],
                   "declared": case["declared"], "gross": case["gross"], "offsets": case["offsets"],
                   "config": case["config"]}
    return rec


# ---- the table ----

def summarise(records):
    rows = []
    for name in FAMILIES:
        recs = [r for r in records if r["family"] == name]
        if not recs:
            continue
        delivered = [r for r in recs if r["delivered"]]
        wrong = [r for r in delivered if not r["right"]]
        d2 = np.array([r["d2"] for r in delivered if r["d2"] is not None])
        rows.append({
            "family": name, "fits": len(recs), "right": len(delivered) - len(wrong),
            "wrong_flagged": sum(r["flagged"] for r in wrong), "wrong_unflagged": sum(not r["flagged"] for r in wrong),
            "refused": len(recs) - len(delivered),
            "mean_d2": float(d2.mean()) if d2.size else None,
            "median_d2": float(np.median(d2)) if d2.size else None,
            "beyond_99": float(np.mean(d2 > CHI2_6_99)) if d2.size else None,
            "beyond_999": float(np.mean(d2 > CHI2_6_999)) if d2.size else None,
            "mean_rejected": float(np.mean([r["n_rejected"] for r in delivered])) if delivered else None})
    return rows


def print_table(rows, out=sys.stdout):
    fmt = "%-15s %5s %6s %8s %10s %8s %9s %9s %7s %7s %6s"
    print(fmt % ("family", "fits", "right", "wrong+f", "wrong-unf", "refused", "mean d2", "median", ">99%",
                 ">99.9%", "rej"), file=out)
    num = lambda x, f: "-" if x is None else f % x  # noqa: E731
    for r in rows:
        print(fmt % (r["family"], r["fits"], r["right"], r["wrong_flagged"], r["wrong_unflagged"], r["refused"],
                     num(r["mean_d2"], "%.2f"), num(r["median_d2"], "%.2f"), num(r["beyond_99"], "%.3f"),
                     num(r["beyond_999"], "%.3f"), num(r["mean_rejected"], "%.2f")), file=out)


# Families whose misstatement is at the edge of what the data can show: a 0.5" bias the orbit
# absorbs nearly whole, and noise 1.5 times the declared. Their own statistics cannot flag every
# fit it moves out of the covariance; a fifth may go unflagged (measured: 5 of 30 and 1 of 40).
AT_THE_EDGE = {"bias_0.5": 0.2, "noise_0.45": 0.2}


def check_failures(rows, generator_mas):
    """What --check refuses: a wrong unflagged fit of a determination (a covariance turned into
    another representation afterwards has no verdict of its own, so neo_spherical only shows the
    nonlinearity; the families AT_THE_EDGE may have their share); a clean family whose mean d^2 is
    more than four standard errors from 6 (chi^2(6) has variance 12), with more fits beyond 99.9%
    than max(1, 0.3% of them), or with a refusal; a generator that disagrees with the engine."""
    failures = []
    for r in rows:
        allowed = AT_THE_EDGE.get(r["family"], 0.0) * r["fits"]
        if r["wrong_unflagged"] > allowed and not FAMILIES[r["family"]].transformed:
            failures.append("%s: %d wrong unflagged fits" % (r["family"], r["wrong_unflagged"]))
        if r["family"] == "clean":
            n = r["fits"] - r["refused"]
            if r["refused"]:
                failures.append("clean: %d refused" % r["refused"])
            if n and abs(r["mean_d2"] - 6.0) > 4.0 * math.sqrt(12.0 / n):
                failures.append("clean: mean d2 %.2f over %d fits" % (r["mean_d2"], n))
            if n and r["beyond_999"] * n > max(1.0, 0.003 * n):
                failures.append("clean: %d fits beyond the 99.9%% point" % round(r["beyond_999"] * n))
    if generator_mas is not None and generator_mas > GENERATOR_LIMIT_MAS:
        failures.append("generator: residual of the true orbit %.3f mas" % generator_mas)
    return failures


def parse_seeds(text, count):
    if text is None:
        return list(range(count))
    seeds = []
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        seeds.extend(range(int(lo), int(hi or lo) + 1))
    return seeds


def generator_check(engine, model, out=sys.stdout):
    """The largest residual (mas) of the true orbit, evaluated by the engine, on noise-free data of
    each geometry (three seeds each)."""
    worst = 0.0
    for family in ("clean", "bias_1.5", "neo"):
        for seed in range(3):
            case = make_case(model, family, seed)
            case_free = dict(case, rows=[])
            for (station, stamp, _, _), ep in zip(case["rows"], case["epochs"]):
                ra, dec = model.astrometry(case["trajectory"], station, ep)
                case_free["rows"].append((station, stamp, *am.offset_position(ra, dec, 0.0, 0.0)))
            truth = model.truth(case["trajectory"], case["epoch"], 10)
            orbit = {"epochs": np.array([case["epoch"]]), "elements": truth.reshape(1, 6),
                     "covariances": np.zeros((1, 6, 6)), "has_covariance": np.array([False]),
                     "representations": np.array([0], np.int32), "frames": np.array([0], np.int32),
                     "origins": np.array([10], np.int32)}
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                r = engine._evaluate_single(orbit, {"ades": ades_text(case_free)}, BASE_CONFIG)
            mas = 1000.0 * max(np.max(np.abs(r["ra_residuals"])), np.max(np.abs(r["dec_residuals"])))
            worst = max(worst, mas)
            print("generator %-9s seed %d: %2d observations, largest residual of the truth %.4f mas"
                  % (FAMILIES[family].geometry, seed, len(case["rows"]), mas), file=out)
    return worst


# ---- commands ----

def command_run(args):
    paths = build_paths(args)
    names = args.families.split(",") if args.families else list(FAMILIES)
    for name in names:
        if name not in FAMILIES:
            sys.exit("unknown family: %s (known: %s)" % (name, ", ".join(FAMILIES)))
    tasks = []
    for name in names:
        f = FAMILIES[name]
        tasks += [(name, s) for s in parse_seeds(args.seeds, f.reduced if args.reduced else f.full)]
    generator_mas = None
    if args.check:
        worker_init(paths, args.origin)
        generator_mas = generator_check(_engine, _model)
    started = time.monotonic()
    records = []
    out = open(args.out, "w") if args.out else None
    ctx = multiprocessing.get_context("spawn")
    with ctx.Pool(max(1, args.workers), worker_init, (paths, args.origin)) as pool:
        for n, rec in enumerate(pool.imap_unordered(run_case, tasks), 1):
            records.append(rec)
            if out:
                out.write(json.dumps(rec) + "\n")
                out.flush()
            if args.verbose:
                print("%4d/%d %-15s seed %4d  %s" % (
                    n, len(tasks), rec["family"], rec["seed"],
                    "refused: %s" % rec["error"] if not rec["delivered"] else
                    "d2 %10.3g %s verdict %s, %d warnings, %d rejected" % (
                        rec["d2"] if rec["d2"] is not None else float("nan"),
                        "right" if rec["right"] else "WRONG", rec["verdict"], len(rec["warnings"]),
                        rec["n_rejected"])), file=sys.stderr)
    if out:
        out.close()
    records.sort(key=lambda r: (list(FAMILIES).index(r["family"]), r["seed"]))
    rows = summarise(records)
    print("%d fits in %.0f s on %d workers (engine %s)" % (len(records), time.monotonic() - started, args.workers,
                                                           paths["lib"]))
    print_table(rows)
    if args.check:
        failures = check_failures(rows, generator_mas)
        for f in failures:
            print("CHECK FAILED: " + f)
        return 1 if failures else 0
    return 0


def command_case(args):
    model = am.Model(build_paths(args)["data_dir"])
    case = make_case(model, args.family, args.seed)
    out = pathlib.Path(args.outdir)
    out.mkdir(parents=True, exist_ok=True)
    stem = "%s-%d" % (args.family, args.seed)
    (out / (stem + ".psv")).write_text(ades_text(case))
    tdb = [e.tdb for e in case["epochs"]]
    epochs = [case["epoch"], (min(tdb) + max(tdb)) / 2.0] + list(args.epoch or [])
    truth = []
    for t in epochs:
        entry = {"epoch_mjd_tdb": t, "frame": "icrf",
                 "barycentric_cartesian": model.truth(case["trajectory"], t, 0).tolist(),
                 "heliocentric_cartesian": model.truth(case["trajectory"], t, 10).tolist()}
        for rep in am.REPRESENTATIONS[1:]:
            entry["heliocentric_" + rep] = model.truth(case["trajectory"], t, 10, rep).tolist()
        truth.append(entry)
    description = {
        "family": args.family, "seed": args.seed,
        "elements": {"heliocentric_ecliptic_keplerian": list(case["elements"]), "epoch_mjd_tdb": case["epoch"]},
        "truth": truth, "truth_epochs": "the elements' epoch, the middle of the arc (TDB), then those asked for",
        "noise_arcsec": case["noise"], "declared_arcsec": case["declared"],
        "gross_errors": [{"row": i, "ra_cos_dec_arcsec": x, "dec_arcsec": y} for i, x, y in case["gross"]],
        "station_offsets": {s: {"ra_cos_dec_arcsec": x, "dec_arcsec": y} for s, (x, y) in case["offsets"].items()},
        "config": case["config"]}
    (out / (stem + ".json")).write_text(json.dumps(description, indent=1) + "\n")
    print(out / (stem + ".psv"))
    print(out / (stem + ".json"))
    return 0


def command_check_generator(args):
    paths = build_paths(args)
    worst = generator_check(open_build(paths), am.Model(paths["data_dir"]))
    print("largest: %.4f mas (limit %.1f)" % (worst, GENERATOR_LIMIT_MAS))
    return 0 if worst <= GENERATOR_LIMIT_MAS else 1


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)

    def common(p):
        p.add_argument("--build", help="build tree with python/_korvanis_rs and engine/libkorvanis.so")
        p.add_argument("--data-dir", help="sample data directory (default BUILD/sample-data/datadir)")
        p.add_argument("--lib", help="the engine library (default BUILD/engine/libkorvanis.so)")
        p.add_argument("--module-dir", help="folder of _korvanis_rs (default BUILD/python)")

    run = sub.add_parser("run", help="fit the families and print the table")
    common(run)
    run.add_argument("--families", help="comma-separated family names (default all)")
    run.add_argument("--seeds", help="seeds, e.g. 0-29 or 3,7,10-12 (default: the family's size)")
    run.add_argument("--reduced", action="store_true", help="the reduced sizes (a few fits a family)")
    run.add_argument("--workers", type=int, default=min(3, os.cpu_count() or 1), help="worker processes (default 3)")
    run.add_argument("--origin", default="auto", choices=("auto", "10", "0", "399"),
                     help="origin of the fits: the engine's choice, or a NAIF id")
    run.add_argument("--out", help="JSON lines file, one record per fit")
    run.add_argument("--check", action="store_true", help="exit 1 when a check fails (see the module's help)")
    run.add_argument("-v", "--verbose", action="store_true", help="one line per fit on standard error")
    run.set_defaults(func=command_run)

    case = sub.add_parser("case", help="write one case as ADES PSV plus its truth")
    common(case)
    case.add_argument("family", choices=list(FAMILIES))
    case.add_argument("seed", type=int)
    case.add_argument("outdir")
    case.add_argument("--epoch", type=float, action="append", help="another MJD TDB for the truth")
    case.set_defaults(func=command_case)

    gen = sub.add_parser("check-generator", help="the true orbit's residuals on noise-free data")
    common(gen)
    gen.set_defaults(func=command_check_generator)

    lst = sub.add_parser("list", help="the families and their sizes")
    lst.set_defaults(func=lambda a: print("\n".join("%-15s %4d %3d" % (f.name, f.full, f.reduced)
                                                     for f in FAMILIES.values())) or 0)
    args = parser.parse_args(argv)
    return args.func(args)


if __name__ == "__main__":
    sys.exit(main())
