"""Orbit-file readers and the web queries against the stand-in engine: every
field of its canned records reaches the dict, every engine result is freed
exactly once (also when reading it fails), nothing is freed after a failed
call, and argument faults stop the call before the engine sees it."""
import pathlib
import threading
import time

import numpy as np
import pytest

from conftest import run_python

import _korvanis_probe as probe
from orbit_columns import file_row, plural_columns



def balanced(fake):
    allocs, frees, _ = fake.counts()
    return allocs == frees


def expected_row(k):
    """The stand-in's record k (tests/support/fake_engine.c, fill_orbit) as the dict gives it."""
    b = 1000.0 * k
    return {
        "orbit_ids": ["orbit-a", "orbit-b"][k], "object_ids": ["2001 AB", None][k], "epoch_mjd_tdb": 60000.5 + b,
        "elements": b + 1.0 + np.arange(6), "covariance": (b + 10.0 + np.arange(36)).reshape(6, 6),
        "has_covariance": 1, "representation": ["cometary", "spherical"][k], "frame": ["ecliptic_j2000", "itrf93"][k],
        "origin": [10, 2000433][k], "a1": b + 101, "a2": b + 102, "a3": b + 103, "ng_alpha": b + 104,
        "ng_r0": b + 105, "ng_m": b + 106, "ng_n": b + 107, "ng_k": b + 108, "non_grav_dt": b + 109,
        "non_grav_dt_variance": b + 110, "has_srp": 1, "srp_amrat": b + 141, "srp_cr": b + 142,
        "srp_amrat_variance": b + 143, "phot_h": b + 131, "phot_slope1": b + 132, "phot_slope2": b + 133,
        "phot_system": ["HG", "HG1G2"][k], "has_phot_covariance": True,
        "phot_covariance": (b + 150.0 + np.arange(9)).reshape(3, 3), "has_non_grav_cov": True,
        "non_grav_cov": (b + 120.0 + np.arange(9)).reshape(3, 3), "non_grav_cross": list(b + 50.0 + np.arange(18)),
    }


DTYPES = {"epoch_mjd_tdb": np.float64, "elements": np.float64, "covariance": np.float64, "has_covariance": np.uint8,
          "origin": np.int32, "has_srp": np.uint8, "has_phot_covariance": np.bool_, "phot_covariance": np.float64,
          "has_non_grav_cov": np.bool_, "non_grav_cov": np.float64}


@pytest.mark.parametrize("reader", ["_read_orbits_csv", "_read_orbits_json", "_read_orbits_parquet"])
def test_readers_carry_every_field_and_free_the_batch_once(k, fake, reader):
    d = getattr(k, reader)("some/orbits.file")
    assert fake.fake_last_path(0) == b"some/orbits.file"
    assert list(d)[:29] == [
        "orbit_ids", "object_ids", "epoch_mjd_tdb", "elements", "covariance", "has_covariance", "representation",
        "frame", "origin", "a1", "a2", "a3", "ng_alpha", "ng_r0", "ng_m", "ng_n", "ng_k", "non_grav_dt",
        "non_grav_dt_variance", "has_srp", "srp_amrat", "srp_cr", "srp_amrat_variance", "phot_h", "phot_slope1",
        "phot_slope2", "phot_system", "has_phot_covariance", "phot_covariance"]
    for row in range(2):
        for key, want in expected_row(row).items():
            got = d[key][row]
            if key in DTYPES:
                assert d[key].dtype == DTYPES[key], key
            if isinstance(want, np.ndarray):
                np.testing.assert_array_equal(got, want, err_msg=key)
            else:
                assert got == want, (key, row, got, want)
    assert d["wide_columns"] == [None, None]
    assert balanced(fake)


@pytest.mark.parametrize("mode, error, message", [
    (1, RuntimeError, r"\(code -1\)$"),
    (2, ValueError, "^orbit 'orbit-a' carries thrust arcs"),
])
def test_a_batch_that_cannot_be_read_is_still_freed(k, fake, mode, error, message):
    fake.fake_orbits_mode(mode)
    with pytest.raises(error, match=message):
        k._read_orbits_parquet("x.parquet")
    allocs, frees, _ = fake.counts()
    assert allocs > 0 and allocs == frees


def test_a_failed_read_frees_nothing_and_a_nul_path_reaches_no_engine(k, fake, tmp_path):
    present = tmp_path / "present.csv"
    present.write_text("x\n")
    fake.fail(-2, "csv read failed: no such file")
    with pytest.raises(RuntimeError, match=r"^csv read failed: no such file \(code -2\)$"):
        k._read_orbits_csv(str(present))
    assert fake.counts()[:2] == (0, 0)
    # A file that is not there is said as open() says it, whatever the engine's text.
    with pytest.raises(FileNotFoundError) as missing:
        k._read_orbits_csv(tmp_path / "missing.csv")
    assert (missing.value.errno, missing.value.filename) == (2, str(tmp_path / "missing.csv"))
    fake.fake_reset()
    with pytest.raises(ValueError, match=r"^argument 'path': embedded null byte$"):
        k._read_orbits_json("a\x00b")
    with pytest.raises(TypeError, match="argument 'path'"):
        k._read_orbits_json(b"orbits.json")
    assert fake.counts()[2] == 0


def test_a_file_orbit_reaches_the_propagation_columns_without_loss(k, fake):
    d = k._read_orbits_csv("x.csv")
    for row in range(2):
        assert probe.file_orbit_differences(file_row(d, row), plural_columns(d, row)) == []
    # The comparison sees a loss: the A1-A3 covariance dropped on the way.
    columns = plural_columns(d, 0)
    del columns["has_non_grav_cov"]
    assert probe.file_orbit_differences(file_row(d, 0), columns) == ["non_grav_cov"]


def orbit_dict(**changes):
    d = {"orbit_ids": ["a"], "object_ids": [None], "epoch_mjd_tdb": np.array([60000.0]),
         "elements": np.array([[1.0, 0.1, 2.0, 3.0, 4.0, 5.0]]), "representation": ["keplerian"],
         "frame": ["ICRF"], "origin": np.array([10], np.int32)}
    d.update(changes)
    return {key: value for key, value in d.items() if value is not None}


@pytest.mark.parametrize("changes, error, message", [
    ({"has_covariance": np.array([1], np.uint8)}, ValueError,
     "^'has_covariance' is set for row 0 but the dict has no 'covariance'$"),
    ({"has_non_grav_cov": np.array([True])}, ValueError,
     "^'has_non_grav_cov' is set for row 0 but the dict has no 'non_grav_cov'$"),
    ({"has_srp": np.array([1], np.uint8)}, ValueError, "^row 0: has_srp is set, so srp_amrat and srp_cr must both"),
    ({"has_srp": np.array([1], np.uint8), "srp_amrat": np.array([0.01]), "srp_cr": np.array([0.0])}, ValueError,
     "^row 0: has_srp is set"),
    ({"frame": ["galactic"]}, ValueError, "^unknown frame 'galactic'$"),
    ({"representation": ["Equinoctial"]}, ValueError, "^unknown representation 'equinoctial'$"),
    ({"origin": np.array([2000000], np.int32)}, ValueError, "^unknown NAIF id for origin: 2000000$"),
    ({"phot_system": ["hg2"], "phot_h": np.array([15.0])}, ValueError,
     r"^unknown phase function 'HG2' \(expected HG, HG1G2 or HG12\)$"),
    ({"a1": np.array([1.0, 2.0])}, ValueError, "^a1 has 2 entries but orbit_ids has 1: one entry per orbit$"),
    ({"phot_h": np.array([1.0, 2.0])}, ValueError, "^phot_h has 2 entries but orbit_ids has 1: one entry per orbit$"),
    ({"origin": np.array([10], np.int64)}, TypeError, "argument 'origin'"),
    ({"has_srp": np.array([True])}, ValueError, "^row 0: has_srp is set, so srp_amrat and srp_cr must both"),
    ({"has_srp": np.array([1], np.int32)}, TypeError, "argument 'has_srp'"),
    ({"has_covariance": np.array([True])}, ValueError, "^'has_covariance' is set for row 0 but the dict has no"),
    ({"epoch_mjd_tdb": np.array([], np.float64)}, ValueError, "^epoch_mjd_tdb has 0 entries but orbit_ids has 1"),
    # Extra entries are refused as missing ones are: they would be dropped without a word.
    ({"elements": np.zeros((2, 6))}, ValueError, "^elements has 2 entries but orbit_ids has 1"),
    ({"covariance": np.zeros((3, 6, 6))}, ValueError, "^covariance has 3 entries but orbit_ids has 1"),
    ({"elements": np.zeros((1, 5))}, ValueError, "^'elements' has 5 columns but an orbit has six$"),
    ({"object_ids": None}, ValueError, "^missing 'object_ids' key$"),
    ({"object_ids": ["x", "y"]}, ValueError, "^object_ids has 2 entries but orbit_ids has 1: one entry per orbit$"),
    # A flag column is read row by row, so it must cover the batch even when its blocks are absent.
    ({"has_phot_covariance": np.array([], np.bool_)}, ValueError,
     r"^has_phot_covariance has 0 entries but orbit_ids has 1: one entry per orbit$"),
    ({"has_phot_covariance": np.array([], np.bool_), "phot_covariance": np.zeros((1, 3, 3))}, ValueError,
     r"^has_phot_covariance has 0 entries but orbit_ids has 1: one entry per orbit$"),
])
def test_the_orbit_dict_is_refused_before_the_engine_sees_it(k, fake, changes, error, message):
    with pytest.raises(error, match=message):
        k._write_orbits_csv("out.csv", orbit_dict(**changes))
    assert fake.counts()[2] == 0


class Unread(list):
    """A column that may be measured but not read."""
    def __iter__(self):
        raise AssertionError("a column was read before every length was checked")

    def __getitem__(self, i):
        raise AssertionError("a column was read before every length was checked")


NO_IDS = ["a", "b"]


@pytest.mark.parametrize("writer, table, message", [
    ("_write_orbits_csv", orbit_dict(orbit_ids=Unread(["a"]), a1=np.zeros(2)), r"^a1 has 2 entries but orbit_ids has 1"),
    ("_write_orbits_csv", orbit_dict(orbit_ids=Unread(["a"]), wide_state=[None, None]), "^wide_state has 2 entries"),
    ("_write_events_csv", {"orbit_ids": Unread(NO_IDS), "event_types": ["x"], "bodies": NO_IDS,
                           "body_naif_ids": np.zeros(2, np.int32), "epochs": np.zeros(2)},
     "^event_types has 1 entries but orbit_ids has 2: one entry per event$"),
    ("_write_events_csv", {"orbit_ids": Unread(NO_IDS), "event_types": NO_IDS, "bodies": NO_IDS,
                           "body_naif_ids": np.zeros(2, np.int32), "epochs": np.zeros(2),
                           "n_periapses": np.zeros(3, np.int32)}, "^n_periapses has 3 entries but orbit_ids has 2"),
    ("_write_ephemeris_csv", {"orbit_ids": Unread(NO_IDS), "obs_codes": NO_IDS, "epoch_mjd_tdb": np.zeros(2),
                              "ra_deg": np.zeros(1), "dec_deg": np.zeros(2)},
     "^ra_deg has 1 entries but orbit_ids has 2: one entry per row$"),
    ("_write_residuals_csv", {"ra_residuals_arcsec": np.zeros(2), "dec_residuals_arcsec": np.zeros(2),
                              "selected": np.ones(2, np.uint8), "obs_ids": Unread(NO_IDS), "dofs": [2]},
     "^dofs has 1 entries but ra_residuals_arcsec has 2: one entry per residual$"),
])
def test_every_column_length_is_checked_before_any_column_is_read(k, tmp_path, writer, table, message):
    # A long id column beside a short one costs nothing: the ids are never copied.
    with pytest.raises(ValueError, match=message):
        getattr(k, writer)(str(tmp_path / "t"), table)


EVENTS = {"orbit_ids": ["a"], "event_types": ["close_approach"], "bodies": ["Earth"],
          "body_naif_ids": np.array([399], np.int32), "epochs": np.array([60000.0])}
EPHEMERIS = {"orbit_ids": ["a"], "obs_codes": ["500"], "epoch_mjd_tdb": np.array([60000.0]),
             "ra_deg": np.array([1.0]), "dec_deg": np.array([2.0])}
RESIDUALS = {"ra_residuals_arcsec": np.array([0.5]), "dec_residuals_arcsec": np.array([0.25]),
             "selected": np.ones(1, np.uint8), "obs_ids": ["o1"], "object_ids": ["433"], "ast_cats": ["Gaia2"]}


@pytest.mark.parametrize("writer, table, key, what", [
    ("_write_events_csv", EVENTS, "orbit_ids", "orbit_id"),
    ("_write_events_json", EVENTS, "event_types", "event_type"),
    ("_write_events_parquet", dict(EVENTS, object_ids=["433"]), "object_ids", "object_id"),
    ("_write_ephemeris_csv", EPHEMERIS, "orbit_ids", "orbit_id"),
    ("_write_residuals_csv", RESIDUALS, "obs_ids", "obs_id"),
    ("_write_residuals_json", RESIDUALS, "object_ids", "object_id"),
    ("_write_residuals_parquet", RESIDUALS, "ast_cats", "ast_cat"),
])
def test_writers_refuse_an_id_holding_a_nul_byte(k, fake, tmp_path, writer, table, key, what):
    # Written as "" or as nothing it would lose the row's identity without a word.
    with pytest.raises(RuntimeError) as e:
        getattr(k, writer)(str(tmp_path / "t"), dict(table, **{key: ["x\0y"]}))
    assert str(e.value) == f"{what} contains a NUL byte: x\0y (code -1)"
    assert fake.counts()[2] == 0


def test_an_accepted_orbit_dict_reads_its_absent_markers_as_absent(k):
    d = orbit_dict(frame=["Ecliptic"], phot_system=["HG"], phot_h=np.array([np.nan]),
                   non_grav_dt_variance=np.array([0.0]), covariance=np.ones((1, 6, 6)))
    assert probe.file_orbit_differences(d, plural_columns_for_minimal()) == []


def plural_columns_for_minimal():
    return {"epochs": np.array([60000.0]), "elements": np.array([[1.0, 0.1, 2.0, 3.0, 4.0, 5.0]]),
            "covariances": np.zeros((1, 6, 6)), "has_covariance": np.array([False]),
            "representations": np.array([1], np.int32), "frames": np.array([1], np.int32),
            "origins": np.array([10], np.int32)}


def test_sbdb_query_arguments_and_lock(k, fake):
    empty = k._query_sbdb([], cache_dir="dir")
    assert empty["orbit_ids"] == [] and empty["elements"].shape == (0, 6) and fake.counts()[2] == 0
    with pytest.raises(TypeError, match="argument 'names'"):
        k._query_sbdb("433")
    with pytest.raises(TypeError, match="argument 'cache_dir'"):
        k._query_sbdb(["433"], cache_dir=b"/tmp")
    with pytest.raises(RuntimeError, match=r"^object_id contains a NUL byte: 4\x003 \(code -1\)$"):
        k._query_sbdb(["4\x003", "x\x00"])
    # A path holding a NUL is refused as open() refuses it, before any name is looked at.
    for names in (["433"], [], ["4\x003"]):
        with pytest.raises(ValueError, match=r"^argument 'cache_dir': embedded null byte$"):
            k._query_sbdb(names, "c\x00")
    assert fake.counts()[2] == 0
    # The engine's exchange runs without the interpreter lock.
    fake.fake_block(1)
    out = []
    t = threading.Thread(target=lambda: out.append(k._query_sbdb(["433", "1P"])))
    t.start()
    deadline = time.monotonic() + 10  # a call that fails early fails the test rather than hanging it
    while not fake.fake_waiting() and time.monotonic() < deadline:
        time.sleep(0.001)
    fake.fake_release()
    t.join()
    fake.fake_block(0)
    assert out[0]["orbit_ids"] == ["orbit-a", "orbit-b"] and fake.fake_last_names() == 2
    assert fake.fake_last_cache_null() == 1 and balanced(fake)
    fake.fake_reset()
    k._query_sbdb(names=["433"], cache_dir="/cache")
    assert fake.fake_last_cache_null() == 0 and balanced(fake)
    k._query_sbdb(names=["433"], cache_dir=pathlib.Path("/cache/sbdb"))
    assert fake.fake_last_cache() == b"/cache/sbdb"


def test_sbdb_warnings_become_user_warnings(k, fake):
    import warnings
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        d = k._query_sbdb(["warn"])
        assert [(w.category, str(w.message)) for w in caught] == [(UserWarning, "first"), (UserWarning, "second")]
        caught.clear()
        k._query_sbdb(["433"])
        assert caught == []
    assert d["orbit_ids"] == ["orbit-a", "orbit-b"] and balanced(fake)
    # A filter that turns warnings into errors stops the call, with nothing left held.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="^first$"):
            k._query_sbdb(["warn"])
    assert balanced(fake)


HORIZONS_KEYS = ["orbit_id", "object_id", "obs_code", "epoch", "ra", "dec", "rho", "vrho", "vra", "vdec",
                 "light_time", "phase_angle", "elongation", "heliocentric_distance", "mag", "mag_sigma"]


def test_horizons_rows_and_their_release(k, fake):
    times = np.array([60000.0, 99.0, 60001.0, 99.0])[::2]
    d = k._query_horizons(["433", "Ceres"], "I41x", times)
    assert list(d) == HORIZONS_KEYS
    assert d["orbit_id"] == ["433", "433", "Ceres", "Ceres"] and d["object_id"] == [""] * 4
    assert d["obs_code"] == ["I41"] * 4
    t = np.tile(times, 2)
    np.testing.assert_array_equal(d["epoch"], t + 0.0008)
    for j, key in enumerate(HORIZONS_KEYS[4:]):
        np.testing.assert_array_equal(d[key], t + 0.25 * (j + 1), err_msg=key)
    assert balanced(fake)
    with pytest.raises(TypeError, match="argument 'times'"):
        k._query_horizons(["433"], "I41", [60000.0])
    with pytest.raises(RuntimeError, match=r"^object_id contains a NUL byte"):
        k._query_horizons(["4\x00"], "I\x00", times, "c")
    with pytest.raises(RuntimeError, match=r"^obs_code contains a NUL byte \(code -1\)$"):
        k._query_horizons(["433"], "I\x00", times, "c")
    with pytest.raises(ValueError, match=r"^argument 'cache_dir': embedded null byte$"):
        k._query_horizons(["433"], "I41", times, "c\x00")
    empty = k._query_horizons([], "I\x00", np.array([]), cache_dir="c")
    assert list(empty) == HORIZONS_KEYS and all(len(v) == 0 for v in empty.values())
    fake.fake_reset()
    fake.fail(-2, "Horizons query failed: 503")
    with pytest.raises(RuntimeError, match=r"^Horizons query failed: 503 \(code -2\)$"):
        k._query_horizons(["433"], "I41", times)
    assert fake.counts()[:2] == (0, 0)


def test_horizons_vectors(k, fake):
    pos, vel = k._query_horizons_vectors("499", 60000)
    np.testing.assert_array_equal(pos, [60000.0, 60001.0, 60002.0])
    np.testing.assert_array_equal(vel, [-60000.0, -60001.0, -60002.0])
    assert pos.dtype == np.float64 and fake.fake_last_cache_null() == 1
    # -1.0 is the conversion's failure value, but as a float it is an epoch like any other.
    pos, _ = k._query_horizons_vectors("499", -1.0)
    np.testing.assert_array_equal(pos, [-1.0, 0.0, 1.0])
    with pytest.raises(TypeError, match="argument 'epoch_mjd_tdb'"):
        k._query_horizons_vectors("499", "60000")
    with pytest.raises(RuntimeError, match=r"^command contains a NUL byte: 4\x0099 \(code -1\)$"):
        k._query_horizons_vectors("4\x0099", 60000.0)


def test_files_writers_and_queries_need_no_initialize(tmp_path):
    rc, out, err = run_python(f"""
        import numpy as np, _korvanis_rs as k
        d = k._read_orbits_csv("x.csv")
        print(len(d["orbit_ids"]), k._query_horizons_vectors("499", 1.0)[0][0])
        try:
            k._write_events_csv({str(tmp_path / "e.csv")!r}, {{"orbit_ids": []}})
        except ValueError as e:
            print(e)
        try:
            k._get_states(10, 0, np.array([60000.0]), 0)
        except RuntimeError as e:
            print(e)
    """)
    assert rc == 0, err
    assert out.splitlines() == ["2 1.0", "missing 'event_types'",
                                "korvanis not initialized. Call korvanis.initialize() first."]


OPTICAL_KEYS = ["perm_id", "prov_id", "trk_sub", "obs_id", "obs_sub_id", "trk_id", "stn", "mode", "prog", "sys", "ctr",
                "pos1", "pos2", "pos3", "obs_time", "ra", "dec", "rms_ra", "rms_dec", "rms_corr", "ast_cat", "mag",
                "rms_mag", "band", "phot_cat", "phot_ap", "log_snr", "seeing", "exp", "rms_fit", "n_stars", "notes",
                "remarks"]
RADAR_KEYS = ["perm_id", "prov_id", "trk_sub", "trx", "rcv", "obs_time", "observable", "delay", "rms_delay", "doppler",
              "rms_doppler", "frq", "com", "log_snr", "remarks"]


def test_observation_query_rows(k, fake):
    d = k._query_observations(["433", "1P"], cache_dir="/cache")
    assert list(d) == OPTICAL_KEYS and fake.fake_last_names() == 2 and fake.fake_last_cache() == b"/cache"
    texts = {"perm_id": "perm0", "prov_id": "prov0", "trk_sub": "sub0", "obs_id": "obs0", "obs_sub_id": "obssub0",
             "trk_id": "trk0", "mode": "CCD0", "prog": "prog0", "sys": "ICRF_KM0", "ast_cat": "Gaia0", "band": "G0",
             "phot_cat": "phot0", "notes": "K0", "remarks": "\ufffd0"}
    for key, want in texts.items():
        assert d[key] == [want, ""], key
    assert d["stn"] == ["F51", "W84"] and d["obs_time"] == ["2024-01-01", "2024-01-02"]
    for j, key in enumerate(("ra", "dec", "rms_ra", "rms_dec")):
        np.testing.assert_array_equal(d[key], [10 * (j + 1) + 0.5, 10 * (j + 1) + 1.5], err_msg=key)
    optional = ["ctr", "pos1", "pos2", "pos3", "rms_corr", "mag", "rms_mag", "phot_ap", "log_snr", "seeing", "exp",
                "rms_fit"]
    wants = [50.5, 51.5, 52.5, 53.5, 1.0, 60.5, 61.5, 62.5, 63.5, 64.5, 65.5, 66.5]
    for key, want in zip(optional, wants):
        assert d[key].dtype == np.float64 and d[key][0] == want and np.isnan(d[key][1]), key
    assert d["n_stars"].dtype == np.int32 and list(d["n_stars"]) == [67, -1]
    assert balanced(fake)


def test_radar_query_rows(k, fake):
    d = k._query_radar(designations=["433"])
    assert list(d) == RADAR_KEYS and fake.fake_last_cache_null() == 1
    assert d["perm_id"] == ["433-0", "", ""] and d["trk_sub"] == ["", "", ""] and d["remarks"] == ["r0", "", ""]
    assert d["trx"] == ["-14"] * 3 and d["rcv"] == ["-25X"] * 3
    assert d["observable"] == ["delay", "doppler", "delay"]
    np.testing.assert_array_equal(d["delay"], [100.0, np.nan, 102.0])
    np.testing.assert_array_equal(d["rms_delay"], [1.0, np.nan, 3.0])
    np.testing.assert_array_equal(d["doppler"], [np.nan, 201.0, np.nan])
    np.testing.assert_array_equal(d["rms_doppler"], [np.nan, 3.0, np.nan])
    np.testing.assert_array_equal(d["frq"], [8560.0, 8561.0, 8562.0])
    assert d["com"].dtype == np.int8 and list(d["com"]) == [1, 0, -1]
    np.testing.assert_array_equal(d["log_snr"], [3.0, 4.0, np.nan])
    assert balanced(fake)


@pytest.mark.parametrize("query, keys", [("_query_observations", OPTICAL_KEYS), ("_query_radar", RADAR_KEYS)])
def test_observation_queries_empty_and_refused(k, fake, query, keys):
    q = getattr(k, query)
    with pytest.raises(ValueError, match=r"^argument 'cache_dir': embedded null byte$"):
        q([], "bad\x00")
    empty = q([], "bad")
    assert list(empty) == keys and all(len(v) == 0 for v in empty.values()) and fake.counts()[2] == 0
    with pytest.raises(TypeError, match="argument 'designations'"):
        q("433")
    with pytest.raises(RuntimeError, match=r"^designation contains a NUL byte: 4\x0033 \(code -1\)$"):
        q(["4\x0033", "\x00"])
    assert fake.counts()[2] == 0
    fake.fake_query_mode(4)
    nothing = q(["433"], None)
    assert all(len(v) == 0 for v in nothing.values()) and fake.counts()[:2] == (0, 0)
    fake.fake_reset()
    fake.fail(-2, "MPC query failed: 500")
    with pytest.raises(RuntimeError, match=r"^MPC query failed: 500 \(code -2\)$"):
        q(["433"])
    assert fake.counts()[:2] == (0, 0)
