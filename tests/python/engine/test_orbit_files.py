"""Orbit dicts through the engine's three orbit-file formats and back. A file
written from Python must read back as the dict that was written, must be the
file the C writer makes from what the C reader reads (a ctypes harness on
libkorvanis), and a Parquet file must be readable by an independent reader."""
import csv
import ctypes
import json
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

import _korvanis_probe as probe

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from orbit_columns import file_row, plural_columns  # noqa: E402

ORACLES = os.path.join(os.path.dirname(__file__), "..", "..", "oracles")


def spd(n, seed, scale):
    a = np.random.default_rng(seed).normal(size=(n, n))
    return a @ a.T * scale + np.eye(n) * scale


CARTESIAN = np.array([[1.5, -0.25, 0.125, 0.002, 0.015, -0.0005],
                      [0.95, 0.5, -0.0625, -0.01, 0.012, 0.001],
                      [-1.25, 0.75, 0.03125, -0.008, -0.011, 0.0002]])


def full_batch(representation="cartesian", wide=True):
    """Three orbits in one representation and frame, as the CSV and Parquet
    files hold them: a comet with every non-gravitational block, a body with
    radiation pressure and photometry, and a bare asteroid. Cartesian states
    cross the files unchanged; cometary angles are stored in radians."""
    cov = np.zeros((3, 6, 6))
    cov[0], cov[1] = spd(6, 1, 1e-10), spd(6, 2, 1e-12)
    phot = np.zeros((3, 3, 3))
    phot[1] = spd(3, 3, 1e-3)
    ng_cov = np.zeros((3, 3, 3))
    ng_cov[0] = spd(3, 4, 1e-20)
    nan = np.nan
    return {
        "orbit_ids": ["c/2019 q4", "srp-body", "433"], "object_ids": ["2I", None, "Eros"],
        "epoch_mjd_tdb": np.array([60100.5, 60200.25, 60300.125]),
        "elements": CARTESIAN.copy() if representation == "cartesian" else
        np.array([[2.006, 3.356, 44.05, 308.15, 209.12, 59921.42], [0.95, 0.15, 3.5, 120.25, 45.5, 60250.75],
                  [1.133, 0.2228, 10.83, 304.3, 178.8, 60310.5]]),
        "covariance": cov, "has_covariance": np.array([1, 1, 0], np.uint8),
        "representation": [representation] * 3,
        "frame": ["icrf" if representation == "cartesian" else "ecliptic_j2000"] * 3,
        "origin": np.array([10, 10, 10], np.int32),
        "a1": np.array([1.5e-8, 0.0, 0.0]), "a2": np.array([-2.5e-9, 0.0, 0.0]), "a3": np.array([3.0e-10, 0.0, 0.0]),
        "ng_alpha": np.array([0.1112620426, 0.0, 0.0]), "ng_r0": np.array([2.808, 0.0, 0.0]),
        "ng_m": np.array([2.15, 0.0, 0.0]), "ng_n": np.array([5.093, 0.0, 0.0]), "ng_k": np.array([4.6142, 0.0, 0.0]),
        "non_grav_dt": np.array([12.5, nan, nan]), "non_grav_dt_variance": np.array([0.75, nan, nan]),
        "has_srp": np.array([0, 1, 0], np.uint8), "srp_amrat": np.array([nan, 0.0125, nan]),
        "srp_cr": np.array([nan, 1.25, nan]), "srp_amrat_variance": np.array([nan, 1e-6, nan]),
        "phot_h": np.array([nan, 15.5, nan]), "phot_slope1": np.array([0.0, 0.25, 0.0]),
        "phot_slope2": np.array([0.0, 0.375, 0.0]), "phot_system": [None, "HG1G2", None],
        "has_phot_covariance": np.array([False, True, False]), "phot_covariance": phot,
        "has_non_grav_cov": np.array([True, False, False]), "non_grav_cov": ng_cov,
        "non_grav_cross": [list(np.linspace(1e-16, 1.8e-15, 18)), None, None],
        "wide_columns": [["DT"], ["AMRAT"], None],
        "wide_state": [list(np.linspace(-3e-9, 2e-9, 6)), list(np.linspace(1e-10, 6e-10, 6)), None],
        "wide_pair_a": [["A1", "A2"], None, None], "wide_pair_b": [["DT", "DT"], None, None],
        "wide_pair_value": [[4e-12, -5e-12], None, None],
    } | ({} if wide else {"wide_columns": None, "wide_state": None, "wide_pair_a": None, "wide_pair_b": None,
                          "wide_pair_value": None})


def without_none(d):
    return {key: value for key, value in d.items() if value is not None}


def csv_batch(**kw):
    """The CSV holds the 9x9 state and Marsden covariance but no wider cross terms."""
    return without_none(full_batch(wide=False, **kw))


def parquet_batch(**kw):
    return without_none(full_batch(**kw))


def cometary_csv():
    return csv_batch(representation="cometary")


def cometary_parquet():
    return parquet_batch(representation="cometary")


def empty_batch():
    return {"orbit_ids": [], "object_ids": [], "epoch_mjd_tdb": np.zeros(0), "elements": np.zeros((0, 6)),
            "representation": [], "frame": [], "origin": np.zeros(0, np.int32)}


def plain_batch():
    """What the JSON orbit document holds: elements, covariance and the
    Marsden and g(r) constants."""
    d = parquet_batch(representation="cometary")
    keep = ("orbit_ids", "object_ids", "epoch_mjd_tdb", "elements", "covariance", "has_covariance", "representation",
            "frame", "origin", "a1", "a2", "a3", "ng_alpha", "ng_r0", "ng_m", "ng_n", "ng_k")
    d = {key: d[key] for key in keep}
    d["representation"] = ["cometary", "cartesian", "keplerian"]
    d["frame"] = ["ecliptic_j2000", "ICRF", "Ecliptic"]
    d["origin"] = np.array([10, 0, 2000433], np.int32)
    return d


# Angles are stored in radians by the CSV and Parquet formats: each value and
# covariance entry is scaled by a rounded pi/180 on the way in and by a rounded
# 180/pi on the way out, four roundings of at most half an ulp each plus the
# product of the two constants differing from 1 by at most two ulps, so
# 1e-15 relative (about 4.5 ulp) bounds the round trip. JSON keeps degrees.
def assert_same(read, written, rtol):
    for key, want in written.items():
        got = read[key]
        if isinstance(want, np.ndarray):
            assert got.dtype == want.dtype and got.shape == want.shape, key
            if want.dtype == np.float64:
                np.testing.assert_allclose(got, want, rtol=rtol, atol=0, err_msg=key)
            else:
                np.testing.assert_array_equal(got, want, err_msg=key)
        elif key in ("non_grav_cross", "wide_state", "wide_pair_value"):
            for g, w in zip(got, want):
                assert (g is None) == (w is None), key
                if w is not None:
                    np.testing.assert_allclose(g, w, rtol=rtol, atol=0, err_msg=key)
        else:
            frames = {"ICRF": "icrf", "Ecliptic": "ecliptic_j2000"}
            assert got == [frames.get(w, w) if key == "frame" else w for w in want], key


@pytest.mark.parametrize("fmt, make, rtol", [
    ("csv", csv_batch, 0.0), ("parquet", parquet_batch, 0.0), ("json", plain_batch, 0.0),
    ("csv", cometary_csv, 1e-15), ("parquet", cometary_parquet, 1e-15),
    ("csv", empty_batch, 0.0), ("json", empty_batch, 0.0), ("parquet", empty_batch, 0.0)])
def test_orbit_dict_survives_each_format(k, tmp_path, fmt, make, rtol):
    written = make()
    path = str(tmp_path / f"orbits.{fmt}")
    assert getattr(k, f"_write_orbits_{fmt}")(path, written) is None
    read = getattr(k, f"_read_orbits_{fmt}")(path)
    assert_same(read, written, rtol)
    if rtol == 0.0:
        # A dict read from a file writes the same file again.
        again = str(tmp_path / f"again.{fmt}")
        getattr(k, f"_write_orbits_{fmt}")(again, read)
        with open(path, "rb") as a, open(again, "rb") as b:
            assert a.read() == b.read()


FLAGS = ("has_covariance", "has_srp", "has_phot_covariance", "has_non_grav_cov")


@pytest.mark.parametrize("fmt, make", [("csv", csv_batch), ("parquet", parquet_batch), ("json", plain_batch)])
@pytest.mark.parametrize("dtype", [np.bool_, np.uint8])
def test_flags_are_bool_or_uint8(k, tmp_path, fmt, make, dtype):
    # _propagate gives has_covariance as bool, the readers as uint8: either
    # writes the same file, each set flag keeping its block and no other.
    given = make()
    flipped = dict(given, **{key: given[key].astype(dtype) for key in FLAGS if key in given})
    path, again = tmp_path / f"given.{fmt}", tmp_path / f"flipped.{fmt}"
    getattr(k, f"_write_orbits_{fmt}")(str(path), given)
    getattr(k, f"_write_orbits_{fmt}")(str(again), flipped)
    assert path.read_bytes() == again.read_bytes()
    with pytest.raises(TypeError, match="^argument 'has_covariance': expected a 1-D bool or uint8 numpy array, got "
                                        "a 1-D int32 numpy array$"):
        getattr(k, f"_write_orbits_{fmt}")(str(again), dict(given, has_covariance=given["has_covariance"].astype(
            np.int32)))


class COrbitsBatch(ctypes.Structure):
    _fields_ = [("orbits", ctypes.c_void_p), ("orbit_ids", ctypes.c_void_p), ("object_ids", ctypes.c_void_p),
                ("count", ctypes.c_size_t)]


@pytest.mark.parametrize("fmt, make", [("csv", csv_batch), ("parquet", parquet_batch), ("json", plain_batch)])
def test_python_writes_the_file_the_c_writer_writes(k, tmp_path, fmt, make):
    lib = ctypes.CDLL(os.environ["KORVANIS_TEST_ENGINE"])
    ours, theirs = tmp_path / f"py.{fmt}", tmp_path / f"c.{fmt}"
    getattr(k, f"_write_orbits_{fmt}")(str(ours), make())
    batch = COrbitsBatch()
    assert getattr(lib, f"korvanis_orbits_read_{fmt}")(str(ours).encode(), ctypes.byref(batch)) == 0
    try:
        assert batch.count == 3
        assert getattr(lib, f"korvanis_orbits_write_{fmt}")(str(theirs).encode(), ctypes.byref(batch)) == 0
    finally:
        lib.korvanis_orbits_batch_free(ctypes.byref(batch))
    assert ours.read_bytes() == theirs.read_bytes()


def test_parquet_file_reads_in_an_independent_reader(k, tmp_path):
    if shutil.which("node") is None or not os.path.isdir(os.path.join(ORACLES, "node_modules")):
        pytest.skip("the npm Parquet oracles are not installed (scripts/install-packages.sh)")
    written = parquet_batch()
    path = tmp_path / "orbits.parquet"
    k._write_orbits_parquet(str(path), written)
    script = """
        import { readFileSync } from 'node:fs';
        import { parquetReadObjects } from 'hyparquet';
        import { compressors } from 'hyparquet-compressors';
        const buf = readFileSync(process.argv[1]);
        const file = buf.buffer.slice(buf.byteOffset, buf.byteOffset + buf.byteLength);
        const rows = await parquetReadObjects({ file, compressors });
        console.log(JSON.stringify(rows.map(r => [r.orbit_id, r.object_id, r.t, r.x, r.vy, r.z, r.h_mag,
                                                  r.srp_amrat, r.a2, r.cov_dim])));
    """
    p = subprocess.run(["node", "--input-type=module", "-e", script, str(path)], cwd=ORACLES, capture_output=True,
                       text=True, timeout=120)
    assert p.returncode == 0, p.stderr
    rows = json.loads(p.stdout)
    assert [r[0] for r in rows] == written["orbit_ids"]
    assert [r[1] for r in rows] == written["object_ids"]
    assert [r[2] for r in rows] == list(written["epoch_mjd_tdb"])
    assert [r[3] for r in rows] == list(written["elements"][:, 0])
    assert [r[4] for r in rows] == list(written["elements"][:, 4])
    assert [r[5] for r in rows] == list(written["elements"][:, 2])
    assert rows[1][6] == 15.5 and rows[1][7] == 0.0125 and rows[0][8] == -2.5e-9
    # The A1-A3 block makes the comet's covariance 9 wide, and the filled wide
    # cross columns add 10 to it; the bare asteroid has none.
    assert [r[9] for r in rows] == [19, 16, None]


def test_writer_order_of_refusals(k, tmp_path):
    with pytest.raises(TypeError, match="^argument 'path': 'int' object is not a path \\(expected str or os.PathLike\\)$"):
        k._write_orbits_csv(3, [])
    with pytest.raises(TypeError, match="argument 'batch'"):
        k._write_orbits_csv(str(tmp_path / "o.csv"), [])
    # A path holding a NUL is no path, as open() has it, whatever the batch.
    with pytest.raises(ValueError, match="^argument 'path': embedded null byte$"):
        k._write_orbits_csv("o\x00.csv", {})
    with pytest.raises(ValueError, match="^missing 'orbit_ids' key$"):
        k._write_orbits_csv(str(tmp_path / "o.csv"), {})
    with pytest.raises(FileNotFoundError) as missing:
        k._read_orbits_csv(str(tmp_path / "missing.csv"))
    assert (missing.value.errno, missing.value.filename) == (2, str(tmp_path / "missing.csv"))
    with pytest.raises(RuntimeError, match=r"cannot represent.*\(code -2\)$"):
        k._write_orbits_json(str(tmp_path / "o.json"), csv_batch())
    assert not (tmp_path / "o.json").exists()


def test_a_parquet_orbit_reaches_the_propagation_columns_without_loss(k, tmp_path):
    path = str(tmp_path / "orbits.parquet")
    k._write_orbits_parquet(path, parquet_batch())
    d = k._read_orbits_parquet(path)
    for row in range(3):
        assert probe.file_orbit_differences(file_row(d, row), plural_columns(d, row)) == [], row


# ---- every cell of a written file, read by a reader of our own choosing ----

ELEMENT_NAMES = ("x", "y", "z", "vx", "vy", "vz")
NON_GRAV = ("a1", "a2", "a3", "non_grav_dt", "non_grav_dt_variance", "ng_alpha", "ng_r0", "ng_m", "ng_n", "ng_k")
WIDE_STATE = {"DT": "wcs_dt_", "AMRAT": "wcs_amrat_"}
WIDE_PAIRS = [f"wcp_{a}_{b}" for b in ("dt", "amrat") for a in ("a1", "a2", "a3")] + ["wcp_dt_amrat"]


def lower_triangle(prefix, m, n):
    return {f"{prefix}{r}{c}": (None if m is None else float(m[r, c])) for r in range(n) for c in range(r + 1)}


def expected_cells(batch, row, wide):
    """What row `row` of a Cartesian ICRF heliocentric batch must hold in the
    file's columns, built from the dict alone: the 9x9 joint covariance is the
    state block, the A1-A3 block and the 6x3 cross block (row i element i,
    column j A(j+1)); absent blocks are empty cells."""
    get = lambda key, default=None: batch[key][row] if key in batch else default  # noqa: E731
    has_ng = any(get(a, 0.0) != 0.0 for a in ("a1", "a2", "a3"))
    cells = {"orbit_id": batch["orbit_ids"][row], "object_id": batch["object_ids"][row],
             "t": float(batch["epoch_mjd_tdb"][row]), "time_scale": "TDB", "frame": "ICRF", "origin": "Sun"}
    cells.update(zip(ELEMENT_NAMES, map(float, batch["elements"][row])))
    joint, dim = None, None
    if get("has_covariance", 0):
        dim = 9 if has_ng else 6
        joint = np.full((9, 9), np.nan)
        joint[:6, :6] = batch["covariance"][row]
        if has_ng:
            joint[6:, 6:] = batch["non_grav_cov"][row] if get("has_non_grav_cov", False) else 0.0
            cross = np.array(get("non_grav_cross") or np.zeros(18)).reshape(6, 3)
            joint[6:, :6] = cross.T
    cells.update(lower_triangle("cov_", joint, 9))
    for key in list(cells):
        if key.startswith("cov_") and cells[key] is not None and np.isnan(cells[key]):
            cells[key] = None
    cells["covariance_representation"] = "cartesian" if joint is not None else None
    cells.update({key: (float(get(key)) if has_ng and np.isfinite(get(key, np.nan)) else None) for key in NON_GRAV})
    system = get("phot_system")
    cells["phot_system"] = system.lower() if system else None
    cells["h_mag"] = float(get("phot_h")) if system else None
    cells["slope1"] = float(get("phot_slope1")) if system else None
    cells["slope2"] = float(get("phot_slope2")) if system == "HG1G2" else None
    cells.update(lower_triangle("phot_cov_", batch["phot_covariance"][row] if get("has_phot_covariance", False)
                                else None, 3))
    srp = bool(get("has_srp", 0))
    cells.update({key: (float(get(key)) if srp else None) for key in ("srp_amrat", "srp_cr", "srp_amrat_variance")})
    if wide:
        cells.update({f"{p}{k}": None for p in WIDE_STATE.values() for k in range(6)} | dict.fromkeys(WIDE_PAIRS))
        columns, state = get("wide_columns") or [], get("wide_state") or []
        for j, name in enumerate(columns):
            for k in range(6):
                cells[f"{WIDE_STATE[name]}{k}"] = state[6 * j + k]
        for a, b, value in zip(get("wide_pair_a") or [], get("wide_pair_b") or [], get("wide_pair_value") or []):
            cells[f"wcp_{a.lower()}_{b.lower()}"] = value
    cells["cov_dim"] = None if dim is None else dim + (10 if wide and get("wide_columns") else 0)
    return cells


def read_parquet_rows(path):
    script = """
        import { readFileSync } from 'node:fs';
        import { parquetReadObjects } from 'hyparquet';
        import { compressors } from 'hyparquet-compressors';
        const buf = readFileSync(process.argv[1]);
        const file = buf.buffer.slice(buf.byteOffset, buf.byteOffset + buf.byteLength);
        const rows = await parquetReadObjects({ file, compressors });
        console.log(JSON.stringify(rows, (key, v) => typeof v === 'bigint' ? Number(v) : v));
    """
    p = subprocess.run(["node", "--input-type=module", "-e", script, str(path)], cwd=ORACLES, capture_output=True,
                       text=True, timeout=120)
    assert p.returncode == 0, p.stderr
    return json.loads(p.stdout)


def read_csv_rows(path):
    """Empty cells are None, numeric columns numbers."""
    texts = ("orbit_id", "object_id", "time_scale", "frame", "origin", "covariance_representation", "phot_system")
    with open(path, newline="") as f:
        return [{key: None if value == "" else value if key in texts else float(value) for key, value in row.items()}
                for row in csv.DictReader(f)]


def minimal_batch():
    return {"orbit_ids": ["a", "b"], "object_ids": [None, "B"], "epoch_mjd_tdb": np.array([60000.5, 60001.25]),
            "elements": CARTESIAN[:2].copy(), "representation": ["cartesian"] * 2, "frame": ["icrf"] * 2,
            "origin": np.array([10, 10], np.int32)}


@pytest.mark.parametrize("fmt, make", [("parquet", parquet_batch), ("csv", csv_batch), ("parquet", minimal_batch),
                                       ("csv", minimal_batch)])
def test_every_cell_of_a_written_file_is_its_dict_field(k, tmp_path, fmt, make):
    # Read by hyparquet or Python's csv, never by the engine: a column written
    # under another's name, a transposed cross block or a lost default shows.
    if fmt == "parquet" and (shutil.which("node") is None or not os.path.isdir(os.path.join(ORACLES, "node_modules"))):
        pytest.skip("the npm Parquet oracles are not installed (scripts/install-packages.sh)")
    batch = make()
    path = tmp_path / f"orbits.{fmt}"
    getattr(k, f"_write_orbits_{fmt}")(str(path), batch)
    rows = read_parquet_rows(path) if fmt == "parquet" else read_csv_rows(path)
    assert len(rows) == len(batch["orbit_ids"])
    for i, row in enumerate(rows):
        want = expected_cells(batch, i, wide=fmt == "parquet")
        assert set(row) == set(want), sorted(set(row) ^ set(want))
        assert {key: row[key] for key in want if row[key] != want[key]} == {}, i


@pytest.mark.parametrize("fmt", ["csv", "json", "parquet"])
def test_a_minimal_dict_reads_back_with_the_absent_markers(k, tmp_path, fmt):
    path = str(tmp_path / f"orbits.{fmt}")
    getattr(k, f"_write_orbits_{fmt}")(path, minimal_batch())
    d = getattr(k, f"_read_orbits_{fmt}")(path)
    zeros = ("a1", "a2", "a3", "ng_alpha", "ng_r0", "ng_m", "ng_n", "ng_k", "phot_slope1", "phot_slope2")
    nans = ("non_grav_dt", "non_grav_dt_variance", "srp_amrat", "srp_cr", "srp_amrat_variance", "phot_h")
    for key in zeros:
        assert d[key].tolist() == [0.0, 0.0], key
    for key in nans:
        assert np.isnan(d[key]).all() and d[key].shape == (2,), key
    for key, shape in (("covariance", (2, 6, 6)), ("phot_covariance", (2, 3, 3)), ("non_grav_cov", (2, 3, 3))):
        assert d[key].shape == shape and not d[key].any(), key
    assert d["has_covariance"].tolist() == d["has_srp"].tolist() == [0, 0]
    assert d["has_phot_covariance"].tolist() == d["has_non_grav_cov"].tolist() == [False, False]
    assert d["phot_system"] == [None, None] and d["object_ids"] == [None, "B"]
    np.testing.assert_array_equal(d["elements"], CARTESIAN[:2])


def test_paths_may_be_path_objects(k, tmp_path):
    written = minimal_batch()
    for fmt in ("csv", "json", "parquet"):
        path = tmp_path / f"o.{fmt}"
        getattr(k, f"_write_orbits_{fmt}")(path, written)
        assert getattr(k, f"_read_orbits_{fmt}")(path)["orbit_ids"] == ["a", "b"]


def test_covariance_blocks_hold_one_block_per_orbit(k, tmp_path):
    d = dict(minimal_batch(), has_covariance=np.array([0, 1], np.uint8), covariance=spd(6, 3, 1e-8)[None])
    with pytest.raises(ValueError, match="^covariance has 1 entries but orbit_ids has 2: one entry per orbit$"):
        k._write_orbits_csv(tmp_path / "o.csv", d)
    assert not (tmp_path / "o.csv").exists()



def fit_dict(**changes):
    """A fit as _refine_single gives it (hand-set numbers), cometary, with every optional orbit key."""
    d = {"orbit_orbit_id": "", "orbit_object_id": "", "object_id": "C/2001 X1", "orbit_epoch": 60200.5,
         "orbit_representation": "cometary", "orbit_q": 1.25, "orbit_e": 0.75, "orbit_i": 12.5, "orbit_raan": 80.25,
         "orbit_ap": 140.5, "orbit_tp": 60250.125, "orbit_frame": 1, "orbit_origin": 10,
         "orbit_covariance": list(spd(6, 5, 1e-9).ravel()), "orbit_a1": 1e-8, "orbit_a2": 0.0, "orbit_a3": 3e-10,
         "orbit_ng_alpha": 0.1113, "orbit_ng_r0": 2.808, "orbit_ng_m": 2.15, "orbit_ng_n": 5.093,
         "orbit_ng_k": 4.6142, "orbit_non_grav_dt": 12.5, "orbit_non_grav_dt_variance": 0.0625,
         "orbit_non_grav_cov": list(spd(3, 6, 1e-20).ravel()), "orbit_srp_amrat": 0.0125, "orbit_srp_cr": 1.25,
         "orbit_srp_amrat_variance": 4e-6, "converged": True, "warnings": []}
    d.update(changes)
    return d


def test_a_fit_dict_is_written_with_every_orbit_key(k, tmp_path):
    fit = fit_dict()
    k._write_orbits_parquet(tmp_path / "o.parquet", fit)
    back = k._read_orbits_parquet(tmp_path / "o.parquet")
    assert back["orbit_ids"] == back["object_ids"] == ["C/2001 X1"]
    assert back["representation"] == ["cometary"] and back["frame"] == ["ecliptic_j2000"]
    assert list(back["origin"]) == [10] and list(back["epoch_mjd_tdb"]) == [60200.5]
    want = [fit[f"orbit_{c}"] for c in ("q", "e", "i", "raan", "ap", "tp")]
    assert np.allclose(back["elements"][0], want, rtol=1e-15, atol=0)
    assert np.allclose(back["covariance"][0], np.reshape(fit["orbit_covariance"], (6, 6)), rtol=1e-14, atol=0)
    for key in ("a1", "a2", "a3", "ng_alpha", "ng_r0", "ng_m", "ng_n", "ng_k", "non_grav_dt",
                "non_grav_dt_variance", "srp_amrat", "srp_cr", "srp_amrat_variance"):
        assert back[key][0] == fit[f"orbit_{key}"], key
    assert back["has_srp"][0] == 1 and back["has_non_grav_cov"][0]
    assert np.array_equal(back["non_grav_cov"][0], np.reshape(fit["orbit_non_grav_cov"], (3, 3)))


@pytest.mark.parametrize("given, error, text", [
    (fit_dict(orbit_epoch=None), TypeError, "'orbit_epoch': must be real number, not NoneType"),
    ({k: v for k, v in fit_dict().items() if k != "orbit_tp"}, ValueError, "the fit dict has no 'orbit_tp' key"),
    (fit_dict(orbit_covariance=[0.0] * 35), ValueError, "'orbit_covariance' has 35 values, not 36"),
    (fit_dict(orbit_representation="polar"), ValueError, "unknown representation 'polar'"),
    (fit_dict(orbit_frame=3), ValueError, "unknown frame code 3"),
    (fit_dict(orbit_origin=3), ValueError, "unknown NAIF id for origin: 3"),
    (fit_dict(orbit_srp_cr=None), TypeError, "'orbit_srp_cr': must be real number, not NoneType"),
    ({"objects": "fits", "unmatched_orbit_ids": []}, TypeError,
     "argument 'batch': 'objects' must be the list of fit dicts _determine returns"),
    ({"objects": [fit_dict(), 3]}, TypeError, "argument 'batch': 'objects' entry 1 is not a dict"),
])
def test_a_malformed_fit_dict_is_refused(k, tmp_path, given, error, text):
    with pytest.raises(error) as e:
        k._write_orbits_csv(tmp_path / "o.csv", given)
    assert str(e.value) == text
    assert not (tmp_path / "o.csv").exists()


class CollidingKey:
    """A dict key that hashes as the column name 'a1' and fails the comparison."""
    def __hash__(self):
        return hash("a1")

    def __eq__(self, other):
        raise LookupError("no comparing")


# In a dict that holds every column, so that no later lookup stops the read on its own.
@pytest.mark.parametrize("changes, error, text", [
    ({"phot_slope2": [0.0] * 3}, TypeError, "argument 'phot_slope2': expected a 1-D float64 numpy array, got 'list'"),
    ({"srp_cr": np.zeros(3, np.float32)}, TypeError,
     "argument 'srp_cr': expected a 1-D float64 numpy array, got a 1-D float32 numpy array"),
    ({CollidingKey(): 1}, LookupError, "no comparing"),
])
def test_an_optional_column_of_the_wrong_kind_is_refused(k, tmp_path, changes, error, text):
    batch = {key: v for key, v in full_batch().items() if key != "a1"} if CollidingKey in map(type, changes) else \
        full_batch()
    with pytest.raises(error) as e:
        k._write_orbits_csv(tmp_path / "o.csv", {**batch, **changes})
    assert str(e.value) == text
    assert not (tmp_path / "o.csv").exists()
