"""Errors in Python's terms, as one table of cases: the call, the exception
type it must raise and the words its text must hold. The stand-in engine is
scripted where the engine's own text is what the module rewords; nothing of a
refused call reaches the engine."""
import os
import pathlib

import numpy as np
import pytest

from test_ephemeris import args as ephemeris_args
from test_propagate import args as propagation_args
from test_session_and_plan import OBS, ORBIT

NAN = float("nan")


class RaisingPath:
    def __fspath__(self):
        raise KeyError("the caller's own failure")


class BytesPath:
    def __fspath__(self):
        return b"/tmp/orbits.csv"


def a_file(tmp_path):
    path = tmp_path / "orbits.csv"
    path.write_text("not an orbit table\n")
    return path


OPTICAL_PLAN = {"kinds": [0, 0], "epochs": np.array([60010.5, 60011.5]), "optical_codes": ["F51", "G96"],
                "optical_sigma_ra_arcsec": [0.1, 0.2], "optical_sigma_dec_arcsec": [0.2, 0.3]}
RADAR_ROW = {"kinds": [1], "epochs": np.array([60010.5]), "radar_transmit_stations": [0],
             "radar_receive_stations": [0], "radar_modes": [0], "radar_bandwidth_hz": [1.0]}

# (call, scripted engine failure or None, exception type, words the text holds, whether the engine may be asked:
# observations and observers are read through it before a setting is refused)
CASES = [
    # The dtype and dimensions that were given, beside the wanted ones.
    ("dtype", lambda k, p: k._mjd_to_iso(np.arange(3), "utc"), None, TypeError,
     ["argument 'mjd': expected a 1-D float64 numpy array, got a 1-D int64 numpy array"], False),
    ("ndim", lambda k, p: k._convert_epochs(np.zeros((2, 2)), "utc", "tdb"), None, TypeError,
     ["argument 'mjd': expected a 1-D float64 numpy array, got a 2-D float64 numpy array"], False),
    ("flags", lambda k, p: k._propagate(**propagation_args(1, has_covariance=np.ones(1, np.int16))), None, TypeError,
     ["argument 'has_covariance': expected a 1-D bool or uint8 numpy array, got a 1-D int16 numpy array"], False),
    ("codes", lambda k, p: k._propagate(**propagation_args(1, frames=np.ones(1, np.int64))), None, TypeError,
     ["argument 'frames': expected a 1-D int32 numpy array of codes or a sequence of names, "
      "got a 1-D int64 numpy array"], False),
    ("names", lambda k, p: k._propagate(**propagation_args(1, frames=["galactic"])), None, ValueError,
     ['frames[0]: unknown frame "galactic" (expected icrf, ecliptic_j2000 or itrf93)'], False),
    # A negative count or index names its argument, a NumPy integer is an integer.
    ("negative k", lambda k, p: k._split_gaussian(np.zeros(6), np.eye(6), np.int64(-2)), None, ValueError,
     ["argument 'k': must be a non-negative int, got -2"], False),
    ("negative knob", lambda k, p: k._propagate(**propagation_args(1, mc_n_samples=-5)), None, ValueError,
     ["argument 'mc_n_samples': must be a non-negative int, got -5"], False),
    ("huge knob", lambda k, p: k._propagate(**propagation_args(1, gm_max_depth=2**64)), None, OverflowError,
     ["argument 'gm_max_depth': 18446744073709551616 is too large"], False),
    ("negative index", lambda k, p: k.Session.from_observations_dict(OBS, {}).history(-1), None, ValueError,
     ["argument 'idx': must be a non-negative int, got -1"], True),
    # Paths as open() takes them.
    ("nul path", lambda k, p: k._read_orbits_csv("a\0b"), None, ValueError, ["argument 'path': embedded null byte"],
     False),
    ("nul cache", lambda k, p: k._query_sbdb(["433"], "c\0"), None, ValueError,
     ["argument 'cache_dir': embedded null byte"], False),
    ("fspath raises", lambda k, p: k._write_events_csv(RaisingPath(), {}), None, KeyError,
     ["the caller's own failure"], False),
    ("fspath bytes", lambda k, p: k._read_orbits_json(BytesPath()), None, TypeError,
     ["argument 'path': 'BytesPath'.__fspath__() gave 'bytes'; a path is taken as str"], False),
    ("bias path", lambda k, p: k._determine(OBS, {"debiasing": {"bias_dat_path": 3}}), None, TypeError,
     ["config_dict['debiasing']['bias_dat_path']: 'int' object is not a path"], True),
    # A file the system refuses, as open() says it.
    ("missing file", lambda k, p: k._read_orbits_parquet(p / "absent.parquet"), (-2, "parquet read failed: Io(...)"),
     FileNotFoundError, ["[Errno 2] No such file or directory: ", "absent.parquet"], True),
    ("folder", lambda k, p: k._read_orbits_json(p), (-2, "open: is a directory, not a regular file"),
     IsADirectoryError, ["[Errno 21] Is a directory"], True),
    ("no folder", lambda k, p: k._write_orbits_csv(p / "none" / "o.csv", {"orbit_ids": [], "object_ids": [],
                                                                         "epoch_mjd_tdb": np.zeros(0),
                                                                         "elements": np.zeros((0, 6)),
                                                                         "representation": [], "frame": [],
                                                                         "origin": np.zeros(0, np.int32)}),
     (-2, 'csv write failed: Io(Os { code: 2, message: "No such file or directory" })'), FileNotFoundError,
     ["[Errno 2] No such file or directory: ", "o.csv"], True),
    ("denied", lambda k, p: k._read_orbits_csv(a_file(p)),
     (-2, 'csv read failed: Io(Os { code: 13, message: "Permission denied" })'), PermissionError,
     ["[Errno 13] Permission denied: ", "orbits.csv"], True),
    ("denied json", lambda k, p: k._read_orbits_json(a_file(p)), (-2, "open: Permission denied (os error 13)"),
     PermissionError, ["[Errno 13] Permission denied: "], True),
    # A file of another kind: the message, not the debug form of the engine's error value.
    ("other table", lambda k, p: k._read_orbits_csv(a_file(p)),
     (-2, 'csv read failed: UnsupportedObserverFrame { frame: "cannot infer orbit representation from CSV header", '
          'origin: "" }'),
     RuntimeError, ["csv read failed: cannot infer orbit representation from CSV header (code -2)"], True),
    ("quoted", lambda k, p: k._read_orbits_csv(a_file(p)), (-2, 'csv read failed: Csv("bad \\"row\\" 3\\n")'),
     RuntimeError, ['csv read failed: bad "row" 3\n (code -2)'], True),
    ("parquet", lambda k, p: k._read_orbits_parquet(a_file(p)), (-2, 'parquet read failed: Parquet("no PAR1")'),
     RuntimeError, ["parquet read failed: no PAR1 (code -2)"], True),
    # Each NAIF id named by its own argument.
    ("target", lambda k, p: k._get_states(12345678, 0, np.zeros(1), 0), None, ValueError,
     ["unknown NAIF id for target_naif_id: 12345678"], False),
    ("centre", lambda k, p: k._get_states(10, 3, np.zeros(1), 0), None, ValueError,
     ["unknown NAIF id for center_naif_id: 3"], False),
    # The ways out of a missing debiasing table, with this process's data directory.
    ("bias.dat", lambda k, p: k._determine(OBS, {}),
     (-1, "failed to load the default debiasing table: debiasing I/O error: /home/x/bias.dat: No such file"),
     RuntimeError, ["failed to load the default debiasing table: ", "'bias_dat_path': '/data/bias.dat'",
                    "KORVANIS_DATA_DIR", "{'debiasing': {'enabled': False}}", "(code -1)"], True),
    ("bias.dat refine", lambda k, p: k._refine_single(ORBIT, OBS, {}),
     (-1, "failed to load the default debiasing table: x"), RuntimeError, ["'bias_dat_path'", "KORVANIS_DATA_DIR"],
     True),
    # Settings that would be overruled without a word, refused.
    ("force model", lambda k, p: k._propagate(**propagation_args(1), propagation_config_dict={"force_model": "basic"}),
     None, ValueError, ["propagation_config_dict['force_model'] is 'basic' (1) but the force_model argument is 2"],
     False),
    ("method", lambda k, p: k._propagate(**propagation_args(1), propagation_config_dict={"uncertainty_method":
                                                                                         "monte_carlo"}),
     None, ValueError, ["propagation_config_dict['uncertainty_method'] is 'monte_carlo' (3) but the "
                        "uncertainty_method argument is 0"], False),
    ("ephemeris tier", lambda k, p: k._generate_ephemeris(**ephemeris_args(
        1, ephemeris_config_dict={"propagation": {"force_model": "approximate"}})), None, ValueError,
     ["ephemeris_config_dict['propagation']['force_model'] is 'approximate' (0) but the force_model argument is 2"],
     True),
    ("ephemeris frame", lambda k, p: k._generate_ephemeris(**ephemeris_args(
        1, ephemeris_config_dict={"propagation": {"frame": "icrf"}})), None, ValueError,
     ["ephemeris_config_dict['propagation']['frame'] is 0 but this call propagates in frame 1 (EclipticJ2000)"],
     True),
    ("spherical", lambda k, p: k._determine(OBS, {"output_representation": "spherical"}), None, ValueError,
     ["'spherical' is not a representation a fit is delivered in", "_transform_coordinates"], True),
    # A plan's columns: only those its rows need, the missing ones named at once.
    ("radar columns", lambda k, p: k._evaluate_plan(ORBIT, RADAR_ROW, {}), None, RuntimeError,
     ["missing 'radar_freq_resolution_hz', 'radar_snr', 'radar_target_h_mag', 'radar_target_visual_albedo', "
      "'radar_target_radar_albedo', 'radar_target_diameter_km', 'radar_target_spin_period_hours', "
      "'radar_integration_s' (needed by the planned rows of kind 1, radar)"], False),
    ("both kinds", lambda k, p: k._evaluate_plan(ORBIT, {"kinds": [1, 0], "epochs": np.zeros(2)}, {}), None,
     RuntimeError, ["missing 'optical_codes', ", "'radar_integration_s' (needed by the planned rows of kind 0, "
                    "optical; kind 1, radar)"], False),
]


@pytest.mark.parametrize("name, call, engine, error, words, asks", CASES, ids=[c[0] for c in CASES])
def test_errors_in_pythons_terms(k, fake, tmp_path, name, call, engine, error, words, asks):
    if engine is not None:
        fake.fail(*engine)
    with pytest.raises(BaseException) as e:
        call(k, tmp_path)
    assert type(e.value) is error, (type(e.value), e.value)
    text = str(e.value) if not isinstance(e.value, KeyError) else e.value.args[0]
    for w in words:
        assert w in text, (w, text)
    if isinstance(e.value, OSError):
        assert e.value.filename is not None and os.path.basename(str(e.value.filename)) in text
    if not asks:
        assert fake.counts()[2] == 0


def test_an_optical_plan_needs_no_radar_column(k, fake):
    got = k._evaluate_plan(ORBIT, OPTICAL_PLAN, {})
    assert len(got["candidate_index"]) > 0 and fake.counts()[2] > 0


@pytest.mark.parametrize("ids, want", [
    (dict(perm_id=["433", None], prov_id=["1898 DQ", "2024 AB"]), "433"),
    (dict(perm_id=[None, "433"], prov_id=["2024 AB", None]), "2024 AB"),
    (dict(perm_id=[None, None], prov_id=[None, None], trk_sub=["trk1", None]), "trk1"),
    (dict(perm_id=[None, None], prov_id=[None, None]), ""),
])
def test_a_single_fit_is_named_after_its_observations(k, fake, ids, want):
    obs = dict(OBS, **ids)
    assert k._refine_single(ORBIT, obs, {})["object_id"] == want
    s = k.Session.from_observations_dict(obs, {})
    assert s.refine()["object_id"] == want and s.history(0)["object_id"] == want


def test_a_path_object_is_a_path(k, fake, tmp_path):
    path = a_file(tmp_path)
    assert k._read_orbits_csv(path)["orbit_ids"] == k._read_orbits_csv(str(path))["orbit_ids"]
    assert fake.fake_last_path(0) == str(path).encode()
    k._determine(OBS, {"debiasing": {"bias_dat_path": pathlib.Path("/data/bias.dat")}})
