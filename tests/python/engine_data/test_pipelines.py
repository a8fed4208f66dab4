"""What one module function returns, the next takes as it is, on the real
engine and the sample data: the events of _propagate and the ephemeris of
_generate_ephemeris go to their table writers, the residual columns of a
_determine object to the residual writers, and the files are read back with
the csv and json modules (and an npm Parquet reader where installed) and
compared cell by cell with the dict."""
import csv
import json
import math
import os
import re
import shutil
import subprocess

import numpy as np
import pytest

from test_determine import CONFIG, flat_dict, observations

ORACLES = os.path.join(os.path.dirname(__file__), "..", "..", "oracles")
FORMATS = ("csv", "json", "parquet")
NAN = math.nan


def read_table(path, fmt):
    """The rows of a written table as dicts of column to value, read by code that is not ours."""
    if fmt == "csv":
        with open(path, newline="") as f:
            return list(csv.DictReader(f))
    if fmt == "json":
        with open(path) as f:
            return json.load(f)
    if shutil.which("node") is None or not os.path.isdir(os.path.join(ORACLES, "node_modules")):
        return None
    script = """
        import { readFileSync } from 'node:fs';
        import { parquetReadObjects } from 'hyparquet';
        import { compressors } from 'hyparquet-compressors';
        const buf = readFileSync(process.argv[1]);
        const file = buf.buffer.slice(buf.byteOffset, buf.byteOffset + buf.byteLength);
        const rows = await parquetReadObjects({ file, compressors });
        const plain = v => typeof v === 'number' && !Number.isFinite(v) ? String(v) : v;
        console.log(JSON.stringify(rows.map(r => Object.fromEntries(Object.entries(r).map(([k, v]) => [k, plain(v)])))));
    """
    p = subprocess.run(["node", "--input-type=module", "-e", script, str(path)], cwd=ORACLES, capture_output=True,
                       text=True, timeout=120)
    assert p.returncode == 0, p.stderr
    return json.loads(p.stdout)


def cell(value, fmt):
    """A written cell as a Python value: CSV writes NaN and infinities as NaN/inf, JSON as null."""
    if value is None or value in ("NaN", "inf", "-inf", "Infinity", "-Infinity"):
        return {"NaN": NAN, "inf": math.inf, "Infinity": math.inf, "-inf": -math.inf,
                "-Infinity": -math.inf}.get(value, NAN)
    if fmt == "csv" and value in ("true", "false"):
        return value == "true"
    return value


def same(got, want, fmt):
    if want is None:  # an absent text is written empty
        return got in ("", None)
    got = cell(got, fmt)
    if isinstance(want, str):
        return got == want
    if isinstance(want, (bool, np.bool_)):
        return got == bool(want)
    want = float(want)
    got = float(got)
    if math.isnan(want):
        return math.isnan(got) or fmt == "json"
    if fmt == "json" and not math.isfinite(want):
        return math.isnan(got)
    return got == want


def check_table(k, tmp_path, table, d, pairs):
    """Writes `d` with each writer of `table` and compares every (column, key) pair row by row."""
    n = len(d[pairs[0][1]])
    assert n > 0
    for fmt in FORMATS:
        path = tmp_path / f"{table}.{fmt}"
        getattr(k, f"_write_{table}_{fmt}")(str(path), d)
        rows = read_table(path, fmt)
        if rows is None:
            continue
        assert len(rows) == n, fmt
        for column, key in pairs:
            for i, row in enumerate(rows):
                assert same(row[column], d[key][i], fmt), (fmt, column, key, i, row[column], d[key][i])


# ---- _propagate -> event writers ----

def flyby_columns(k):
    """Starts 0.02 AU from the Earth and passes it some 75,000 km away ten days later (barycentric ecliptic):
    close-approach and periapsis events with bodies and distances."""
    earth = k._get_states(399, 0, np.array([60000.0]), 1)
    x = np.array([earth[key][0] for key in ("x", "y", "z", "vx", "vy", "vz")])
    x += [0.02, 0.0005, 0.0, -0.002, 0.0, 0.0]
    far = x + [0.0, 0.002, 0.0, 0.0, 0.0, 0.0]
    cov = np.diag([1e-12, 2e-12, 3e-12, 1e-16, 2e-16, 3e-16])
    return dict(orbit_ids=["near", "far"], object_ids=["N1", "F2"], epochs=np.array([60000.0, 60000.0]),
                elements=np.array([x, far]), covariances=np.array([cov, cov]), has_covariance=np.array([True, False]),
                representations=np.zeros(2, np.int32), frames=np.ones(2, np.int32), origins=np.zeros(2, np.int32),
                times_mjd_tdb=np.array([60005.0, 60020.0]), force_model=2, uncertainty_method=0, a1s=np.zeros(2),
                a2s=np.zeros(2), a3s=np.zeros(2), phot_h=np.full(2, NAN), phot_slope1=np.zeros(2),
                phot_system=np.full(2, -1, np.int32))


EVENT_FLOATS = ["distance_au", "distance_km", "relative_velocity_au_day", "two_body_energy", "jacobi_constant",
                "jacobi_constant_sigma", "jacobi_constant_l1", "jacobi_constant_l2", "impact_latitude_deg",
                "impact_longitude_deg", "impact_altitude_km", "shadow_fraction", "illumination", "relative_x",
                "relative_y", "relative_z", "relative_vx", "relative_vy", "relative_vz", "effective_radius_au",
                "effective_radius_km", "sigma_distance_au", "ip_linear", "ip_second_order", "nonlinearity", "ip_agm",
                "ip_mc", "kappa", "threshold_below", "threshold_above"]
EVENT_PAIRS = [("orbit_id", "orbit_ids"), ("event_type", "event_types"), ("body", "bodies"),
               ("body_naif_id", "body_naif_ids"), ("epoch_mjd_tdb", "epochs"), ("n_periapses", "n_periapses"),
               ("previous_kind", "previous_kind"), ("resolved_kind", "regime_resolved_kind")] + [
               (name, name) for name in EVENT_FLOATS]


def test_propagation_events_reach_the_event_tables(k, tmp_path):
    events = k._propagate(**flyby_columns(k))["events"]
    assert events["previous_kind"].dtype == np.int16 and events["regime_resolved_kind"].dtype == np.int16
    # Periapses and shadow passages at the Earth for both orbits, and central periapses without a body.
    assert {"periapsis", "shadow_entry", "central_periapse"} <= set(events["event_types"]), events["event_types"]
    assert {"Earth", ""} <= set(events["bodies"]) and {"near", "far"} <= set(events["orbit_ids"])
    check_table(k, tmp_path, "events", events, EVENT_PAIRS)


# ---- _generate_ephemeris -> ephemeris writers ----

EPHEMERIS_PAIRS = [("orbit_id", "orbit_id"), ("obs_code", "obs_code"), ("epoch_mjd_tdb", "epoch"), ("ra_deg", "ra"),
                   ("dec_deg", "dec"), ("rho_au", "rho"), ("vrho_au_day", "vrho"), ("vra_deg_day", "vra"),
                   ("vdec_deg_day", "vdec"), ("light_time_days", "light_time"), ("phase_angle_deg", "phase_angle"),
                   ("elongation_deg", "elongation"), ("heliocentric_distance_au", "heliocentric_distance"),
                   ("mag", "mag"), ("mag_sigma", "mag_sigma"), ("zenith_angle_deg", "zenith_angle"),
                   ("azimuth_deg", "azimuth"), ("hour_angle_deg", "hour_angle"),
                   ("lunar_elongation_deg", "lunar_elongation"), ("position_angle_deg", "position_angle"),
                   ("sky_rate_deg_day", "sky_rate")]


def ephemeris(k):
    cov = np.diag([1e-10, 2e-10, 3e-10, 1e-14, 2e-14, 3e-14])
    return k._generate_ephemeris(
        orbit_ids=["belt", "other"], object_ids=["B1", "O2"], epochs=np.array([60000.0, 60010.0]),
        elements=np.array([[2.5, 0.3, 0.1, -0.002, 0.0105, 0.001], [-1.9, 2.1, 0.2, -0.0072, -0.0061, 0.0004]]),
        covariances=np.array([cov, cov]), has_covariance=np.array([True, False]),
        representations=np.zeros(2, np.int32), frames=np.array([1, 0], np.int32), origins=np.full(2, 10, np.int32),
        a1s=np.zeros(2), a2s=np.zeros(2), a3s=np.zeros(2), phot_h=np.array([12.5, NAN]),
        phot_slope1=np.array([0.15, 0.0]), phot_system=np.array([0, -1], np.int32), obs_codes=["568", "500"],
        obs_epochs=np.array([60020.25, 60035.75]), force_model=2)


def test_generated_ephemeris_reaches_the_ephemeris_tables(k, tmp_path):
    d = ephemeris(k)
    assert len(d["epoch"]) == 4 and np.isfinite(d["rho"]).all() and np.isfinite(d["sky_rate"]).all()
    check_table(k, tmp_path, "ephemeris", d, EPHEMERIS_PAIRS)


# Two names of one column at once are refused rather than one of them dropped.
@pytest.mark.parametrize("extra, message", [
    ({"rho_au": None}, "'rho_au' and 'rho' name the same column: give one of them"),
    ({"zenith_angle_deg": None}, "'zenith_angle' and 'zenith_angle_deg' name the same column"),
    ({"orbit_ids": None}, "'orbit_ids' and 'orbit_id' name the same column"),
])
def test_an_ephemeris_dict_naming_a_column_twice_is_refused(k, tmp_path, extra, message):
    d = ephemeris(k)
    for key in extra:
        d[key] = d[{"rho_au": "rho", "zenith_angle_deg": "zenith_angle", "orbit_ids": "orbit_id"}[key]]
    path = tmp_path / "e.csv"
    with pytest.raises(ValueError, match="^" + message):
        k._write_ephemeris_csv(str(path), d)
    assert not path.exists()


# ---- _determine -> residual writers ----

RESIDUAL_PAIRS = [("object_id", "object_ids"), ("obs_id", "obs_ids"), ("obs_code", "obs_codes"),
                  ("ast_cat", "ast_cats"), ("epoch_mjd_tdb", "obs_epochs"), ("ra_residual_arcsec", "ra_residuals"),
                  ("dec_residual_arcsec", "dec_residuals"), ("chi2", "chi2s"), ("dof", "dofs"),
                  ("probability", "probabilities"), ("selected", "selecteds"), ("residual_cov_ra", "residual_cov_ras"),
                  ("residual_cov_dec", "residual_cov_decs"), ("residual_cov_corr", "residual_cov_corrs"),
                  ("rejection_reason", "rejection_reasons"), ("rejection_criterion", "rejection_criterions"),
                  ("rejection_threshold", "rejection_thresholds"),
                  ("rejection_effective_threshold", "rejection_effective_thresholds"),
                  ("rejection_information_loss", "rejection_information_losses"),
                  ("cooks_distance", "cooks_distances"), ("leverage", "leverages"),
                  ("fractional_information", "fractional_informations"), ("along_track_arcsec", "along_tracks"),
                  ("cross_track_arcsec", "cross_tracks"), ("along_track_error_arcsec", "along_track_errors"),
                  ("cross_track_error_arcsec", "cross_track_errors"),
                  ("track_position_angle_deg", "track_position_angles"),
                  ("influence_information_loss", "influence_information_losses"),
                  ("along_cross_covariance_arcsec2", "along_cross_covariances")]


def test_determined_residuals_reach_the_residual_tables(k, tmp_path):
    [obj] = k._determine(flat_dict(observations()), CONFIG)["objects"]
    assert obj["delivered"] and len(obj["ra_residuals"]) == 6
    assert obj["selecteds"].dtype == np.bool_ and obj["radar_dofs"] == [None] * 6
    # Distinct values per row, so that a column written from its neighbour shows.
    assert len(set(obj["ra_residuals"])) == 6 and len(set(obj["obs_epochs"])) == 6
    check_table(k, tmp_path, "residuals", obj, RESIDUAL_PAIRS)
    rows = read_table(tmp_path / "residuals.csv", "csv")
    assert [row["has_radar"] for row in rows] == ["false"] * 6 and [row["radar_kind"] for row in rows] == [""] * 6


# ---- empty batches on the engine: a count of 0 is an answer, not a null pointer ----

def without_rows(d, keys):
    return {key: (value[:0] if key in keys else value) for key, value in d.items()}


ORBIT_KEYS = ("orbit_ids", "object_ids", "epochs", "elements", "covariances", "has_covariance", "representations",
              "frames", "origins", "a1s", "a2s", "a3s", "phot_h", "phot_slope1", "phot_system")
ONE_METHOD = dict(method_tags=[0], method_sigma_n_sigma=[1.0], method_sigma_samples_per_plane=[8],
                  method_mc_n_samples=[100], method_mc_seed=[None], method_gm_threshold=[1.0], method_gm_max_depth=[3],
                  method_gm_components_per_split=[3], method_auto_threshold_first=[0.1],
                  method_auto_threshold_mixture=[10.0], method_auto_threshold_ip_skip=[1e-12],
                  method_auto_gmm_max_depth=[3], method_auto_gmm_components_per_split=[3])


def ephemeris_request(k):
    d = flyby_columns(k)
    del d["times_mjd_tdb"], d["uncertainty_method"]
    return dict(d, obs_codes=["500"], obs_epochs=np.array([60010.0]))


def impact_request(k):
    d = without_rows(flyby_columns(k), ORBIT_KEYS)
    for key in ("orbit_ids", "object_ids", "phot_h", "phot_slope1", "phot_system", "times_mjd_tdb", "force_model",
                "uncertainty_method"):
        del d[key]
    return dict(d, end_mjd_tdb=60020.0, **ONE_METHOD)


@pytest.mark.parametrize("call", [
    lambda k: k._generate_ephemeris(**without_rows(ephemeris_request(k), ORBIT_KEYS)),
    lambda k: k._generate_ephemeris(**without_rows(ephemeris_request(k), ("obs_codes", "obs_epochs"))),
    lambda k: k._compute_b_planes(**impact_request(k)),
    lambda k: k._compute_impact_probabilities(**impact_request(k)),
    lambda k: k._get_states(399, 10, np.zeros(0), 0),
    lambda k: k._get_observers([], np.array([60000.0]), 0, 0),
    lambda k: k._get_observers(["500"], np.zeros(0), 0, 0),
], ids=["ephemeris without orbits", "ephemeris without observers", "b-planes without orbits",
        "impacts without orbits", "states without epochs", "observers without codes", "observers without epochs"])
def test_an_empty_batch_gives_an_empty_answer(k, call):
    d = call(k)
    columns = [value for key, value in d.items() if key != "warnings" and not isinstance(value, dict)]
    assert columns and all(len(value) == 0 for value in columns), d


@pytest.mark.parametrize("changes, message", [
    ({key: None for key in ORBIT_KEYS}, "orbit count is 0: a propagation needs at least one orbit"),
    ({"times_mjd_tdb": None}, "output epoch count is 0: a propagation needs at least one output epoch"),
])
def test_a_propagation_without_orbits_or_epochs_is_refused_by_its_own_rule(k, changes, message):
    with pytest.raises(RuntimeError, match="^" + re.escape(message + " (code -1)") + "$"):
        k._propagate(**without_rows(flyby_columns(k), changes))


# ---- orbit files -> _propagate and _generate_ephemeris ----

REPRESENTATION_CODES = {"cartesian": 0, "keplerian": 1, "cometary": 2, "spherical": 3}
FRAME_CODES = {"icrf": 0, "ecliptic_j2000": 1, "itrf93": 2}


def as_columns(d):
    """An orbit file's dict as the orbit columns of _propagate: the caller's translation of names and codes."""
    return dict(orbit_ids=d["orbit_ids"], object_ids=d["object_ids"], epochs=d["epoch_mjd_tdb"],
                elements=d["elements"], covariances=d["covariance"], has_covariance=d["has_covariance"].astype(bool),
                representations=np.array([REPRESENTATION_CODES[r] for r in d["representation"]], np.int32),
                frames=np.array([FRAME_CODES[f] for f in d["frame"]], np.int32), origins=d["origin"],
                a1s=d["a1"], a2s=d["a2"], a3s=d["a3"], phot_h=d["phot_h"], phot_slope1=d["phot_slope1"],
                phot_system=np.array([-1 if s is None else ["HG", "HG1G2", "HG12"].index(s) for s in d["phot_system"]],
                                     np.int32))


@pytest.mark.parametrize("fmt", ["parquet", "csv"])
def test_orbits_read_back_from_a_file_propagate_and_observe_as_the_originals(k, tmp_path, fmt):
    direct = flyby_columns(k)
    batch = {"orbit_ids": direct["orbit_ids"], "object_ids": direct["object_ids"],
             "epoch_mjd_tdb": direct["epochs"], "elements": direct["elements"], "covariance": direct["covariances"],
             "has_covariance": direct["has_covariance"].astype(np.uint8), "representation": ["cartesian"] * 2,
             "frame": ["ecliptic_j2000"] * 2, "origin": direct["origins"]}
    path = str(tmp_path / f"orbits.{fmt}")
    getattr(k, f"_write_orbits_{fmt}")(path, batch)
    columns = as_columns(getattr(k, f"_read_orbits_{fmt}")(path))
    extra = {key: direct[key] for key in ("times_mjd_tdb", "force_model", "uncertainty_method")}
    want, got = k._propagate(**direct), k._propagate(**columns, **extra)
    for key in ("epochs", "x", "y", "z", "vx", "vy", "vz", "covariances", "has_covariance"):
        np.testing.assert_array_equal(got[key], want[key], err_msg=key)
    assert got["orbit_ids"] == want["orbit_ids"] and got["events"]["epochs"].tolist() == want["events"]["epochs"].tolist()
    request = {key: direct[key] for key in ("orbit_ids", "object_ids")} | ephemeris_request(k)
    want = k._generate_ephemeris(**request)
    got = k._generate_ephemeris(**(request | columns))
    for key in ("ra", "dec", "rho", "covariance"):
        np.testing.assert_array_equal(got[key], want[key], err_msg=key)
