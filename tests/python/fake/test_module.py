"""The module's table, argument checks, error mapping, interpreter-lock
release and ownership, against the stand-in engine."""
import inspect
import os
import re
import sys

import numpy as np
from conftest import run_python
import pytest

# _compute_impact_probabilities and _compute_b_planes take the same arguments.
IMPACT_SIGNATURE = ("(epochs, elements, covariances, has_covariance, representations, frames, origins, end_mjd_tdb, a1s, "
                    "a2s, a3s, method_tags, method_sigma_n_sigma, method_sigma_samples_per_plane, method_mc_n_samples, "
                    "method_mc_seed, method_gm_threshold, method_gm_max_depth, method_gm_components_per_split, "
                    "method_auto_threshold_first, method_auto_threshold_mixture, method_auto_threshold_ip_skip, "
                    "method_auto_gmm_max_depth, method_auto_gmm_components_per_split, body_filter_naif=None, "
                    "ng_alphas=None, ng_r0s=None, ng_ms=None, ng_ns=None, ng_ks=None, non_grav_dts=None, "
                    "non_grav_dt_variances=None, has_srp=None, srp_amrat=None, srp_cr=None, srp_amrat_variance=None, "
                    "has_non_grav_cov=None, non_grav_cov=None, non_grav_cross=None, wide_columns=None, wide_state=None, "
                    "wide_pair_a=None, wide_pair_b=None, wide_pair_value=None)")

# Text signatures of the module's function table, in registration order.
TABLE = {
    "_initialize": "(data_dir=None, de440_path=None, gm_path=None, refresh=True)",
    "_download_data": "(data_dir=None)",
    "_default_data_dir": "()",
    "_version_string": "()",
    "_versions": "()",
    "_transform_coordinates": "(epochs, elements, covariances, has_covariance, representations, frames, origins, "
                              "target_rep, target_frame, target_origin)",
    "_query_sbdb": "(names, cache_dir=None)",
    "_query_horizons": "(names, obs_code, times, cache_dir=None)",
    "_query_horizons_vectors": "(command, epoch_mjd_tdb, cache_dir=None)",
    "_query_observations": "(designations, cache_dir=None)",
    "_query_radar": "(designations, cache_dir=None)",
    "_propagate": "(orbit_ids, object_ids, epochs, elements, covariances, has_covariance, representations, frames, "
                  "origins, times_mjd_tdb, force_model, uncertainty_method, a1s, a2s, a3s, phot_h, phot_slope1, "
                  "phot_system, phot_slope2=None, num_threads=None, epsilon=None, thrust_arcs=None, ng_alphas=None, "
                  "ng_r0s=None, ng_ms=None, ng_ns=None, ng_ks=None, non_grav_dts=None, non_grav_dt_variances=None, "
                  "has_srp=None, srp_amrat=None, srp_cr=None, srp_amrat_variance=None, has_non_grav_cov=None, "
                  "non_grav_cov=None, has_phot_cov=None, phot_cov=None, non_grav_cross=None, wide_columns=None, "
                  "wide_state=None, wide_pair_a=None, wide_pair_b=None, wide_pair_value=None, gm_threshold=1.0, "
                  "gm_max_depth=3, gm_components_per_split=3, sigma_n_sigma=1.0, sigma_samples_per_plane=8, "
                  "mc_n_samples=1000, mc_seed=None, auto_threshold_first=0.1, auto_threshold_mixture=10.0, "
                  "auto_threshold_ip_skip=1e-12, auto_gmm_max_depth=3, auto_gmm_components_per_split=3, "
                  "propagation_config_dict=None, with_tagged_covariance=False, builtsystem=None)",
    "_compute_impact_probabilities": IMPACT_SIGNATURE,
    "_compute_b_planes": IMPACT_SIGNATURE,
    "_get_observers": "(obs_codes, epochs_mjd_tdb, frame, origin)",
    "_generate_ephemeris": "(orbit_ids, object_ids, epochs, elements, covariances, has_covariance, representations, frames, "
                           "origins, a1s, a2s, a3s, phot_h, phot_slope1, phot_system, obs_codes, obs_epochs, force_model, "
                           "epsilon=None, uncertainty_method=0, ng_alphas=None, ng_r0s=None, ng_ms=None, ng_ns=None, ng_ks=None, "
                           "non_grav_dts=None, non_grav_dt_variances=None, has_srp=None, srp_amrat=None, srp_cr=None, "
                           "srp_amrat_variance=None, has_non_grav_cov=None, non_grav_cov=None, has_phot_cov=None, phot_cov=None, "
                           "non_grav_cross=None, wide_columns=None, wide_state=None, wide_pair_a=None, wide_pair_b=None, "
                           "wide_pair_value=None, phot_slope2=None, gm_threshold=1.0, gm_max_depth=3, gm_components_per_split=3, "
                           "sigma_n_sigma=1.0, sigma_samples_per_plane=8, mc_n_samples=1000, mc_seed=None, "
                           "auto_threshold_first=0.1, auto_threshold_mixture=10.0, auto_threshold_ip_skip=1e-12, "
                           "auto_gmm_max_depth=3, auto_gmm_components_per_split=3, ephemeris_config_dict=None, builtsystem=None)",
    "_get_states": "(target_naif_id, center_naif_id, epochs_mjd_tdb, frame)",
    "_read_ades": "(path_or_content)",
    "_determine": "(obs_dict, config_dict, initial_orbits_dict=None, radar_dict=None, builtsystem=None)",
    "_evaluate_single": "(orbit_dict, obs_dict, config_dict, builtsystem=None)",
    "_refine_single": "(orbit_dict, obs_dict, config_dict, builtsystem=None)",
    "_evaluate_plan": "(orbit_dict, planned_dict, config_dict, orbit_id=None)",
    "_convert_epochs": "(mjd, from_scale, to_scale)",
    "_iso_to_mjd": "(iso, scale)",
    "_mjd_to_iso": "(mjd, scale)",
    "_split_gaussian": "(mean, covariance, k)",
    "_eigenvector_max_6x6": "(matrix)",
    "_read_orbits_parquet": "(path)",
    "_read_orbits_json": "(path)",
    "_read_orbits_csv": "(path)",
    "_write_orbits_parquet": "(path, batch)",
    "_write_orbits_json": "(path, batch)",
    "_write_orbits_csv": "(path, batch)",
    "_write_ephemeris_parquet": "(path, entries)",
    "_write_ephemeris_json": "(path, entries)",
    "_write_ephemeris_csv": "(path, entries)",
    "_write_events_parquet": "(path, events)",
    "_write_events_json": "(path, events)",
    "_write_events_csv": "(path, events)",
    "_write_residuals_parquet": "(path, residuals)",
    "_write_residuals_json": "(path, residuals)",
    "_write_residuals_csv": "(path, residuals)",
}


def test_registered_functions_match_the_table(k):
    registered = [n for n in vars(k) if n.startswith("_") and not n.startswith("__")]
    assert registered == list(TABLE)
    for name, sig in TABLE.items():
        fn = getattr(k, name)
        assert str(inspect.signature(fn)) == sig, name
        assert fn.__module__ == "_korvanis_rs"


def undocumented(name, obj):
    """What the docstring of obj lacks: a summary line, a parameter of its signature, short lines."""
    doc = obj.__doc__ or ""
    params = []
    header, sep, body = doc.partition("\n--\n\n")
    if sep and "(" in header:
        # A class keeps its signature header in __doc__; a function's is moved to __text_signature__.
        params = [p.split("=")[0].strip() for p in header[header.index("(") + 1:header.rindex(")")].split(",")]
        doc = body
    elif getattr(obj, "__text_signature__", None):
        params = list(inspect.signature(obj).parameters)
    params = [p for p in params if p and p not in ("$self", "self", "$module", "/", "*")]
    lines = doc.splitlines()
    if not lines or not lines[0].strip():
        return [f"{name}: no summary line"]
    words = set(re.findall(r"[A-Za-z_][A-Za-z0-9_]*", doc))
    absent = [p for p in params if p not in words]
    missing = [f"{name}: {absent}"] if absent else []
    return missing + [f"{name}: line of {len(line)} chars" for line in lines if len(line) > 100]


def test_every_function_and_class_documents_its_parameters(k):
    missing = []
    for name, obj in vars(k).items():
        if name.startswith("__") or not callable(obj):
            continue
        missing += undocumented(name, obj)
        if isinstance(obj, type) and obj.__module__ == k.__name__:
            # Its methods and read-only attributes (the exception type has none of its own).
            for member in vars(obj):
                if not member.startswith("__"):
                    missing += undocumented(f"{name}.{member}", getattr(obj, member))
    assert not missing, "\n".join(missing)


def test_module_docstring_says_how_to_start_and_what_errors_mean(k):
    doc = k.__doc__ or ""
    lines = doc.splitlines()
    assert lines and lines[0].strip() and all(len(line) <= 100 for line in lines)
    words = set(re.findall(r"[A-Za-z_][A-Za-z0-9_.]*", doc))
    # Where to start, where the engine comes from, and every exception the module raises.
    assert {"_initialize", "korvanis.initialize", "KORVANIS_LIB", "libkorvanis.so", "RuntimeError", "ValueError",
            "TypeError", "FileNotFoundError", "UserWarning", "PanicException"} <= words


def test_propagate_doc_says_what_each_uncertainty_method_gives(k):
    doc = " ".join(k._propagate.__doc__.split())
    assert doc.startswith("Propagate orbits to target epochs.")
    assert ("3 MONTE_CARLO (mc_n_samples, at least 2; mc_seed, None for a seed drawn from the system), whose rows "
            "carry the sample covariance of its propagated samples at each epoch (its tagged covariance names the "
            "seed) and which delivers its impact probability on the events;") in doc
    assert "without a state covariance" not in doc


def test_reimport_returns_the_same_module(k):
    del sys.modules["_korvanis_rs"]
    import _korvanis_rs
    assert _korvanis_rs is k
    sys.modules["_korvanis_rs"] = k


def test_fault_type_escapes_exception_handlers(k):
    assert issubclass(k.PanicException, BaseException)
    assert not issubclass(k.PanicException, Exception)


@pytest.mark.parametrize("call, exc, text", [
    (lambda k: k._version_string(1), TypeError, None),
    (lambda k: k._convert_epochs([1.0], "utc", "tdb"), TypeError,
     "argument 'mjd': expected a 1-D float64 numpy array, got 'list'"),
    (lambda k: k._convert_epochs(np.zeros((2, 2)), "utc", "tdb"), TypeError, "argument 'mjd': "),
    (lambda k: k._convert_epochs(np.zeros(2, dtype=np.float32), "utc", "tdb"), TypeError,
     "argument 'mjd': expected a 1-D float64 numpy array, got a 1-D float32 numpy array"),
    (lambda k: k._convert_epochs(np.zeros(2, dtype=">f8"), "utc", "tdb"), TypeError, "argument 'mjd': "),
    (lambda k: k._convert_epochs(np.zeros(2), 1, "tdb"), TypeError, "argument 'from_scale': "),
    (lambda k: k._convert_epochs(np.zeros(2), "Tai", "x"), ValueError,
     'unknown time scale: "tai" (expected "utc" or "tdb") (code -1)'),
    (lambda k: k._convert_epochs(np.zeros(2), "utc", "x"), ValueError, 'unknown time scale: "x"'),
    # The name is quoted with escapes, so a quote or a control character in it cannot forge the message.
    (lambda k: k._mjd_to_iso(np.zeros(1), 'U"T\\C\n'), ValueError,
     'unknown time scale: "u\\"t\\\\c\\n" (expected "utc" or "tdb") (code -1)'),
    (lambda k: k._iso_to_mjd("2020-01-01T00:00:00Z", "utc"), TypeError, "argument 'iso': "),
    (lambda k: k._iso_to_mjd(["a"], "utc", 3), TypeError, None),
    (lambda k: k._iso_to_mjd(iso=["a"], scal="utc"), TypeError, "unexpected keyword argument 'scal'"),
    (lambda k: k._initialize(data_dir=3), TypeError, "argument 'data_dir': "),
    (lambda k: k._initialize(refresh=None), TypeError, "argument 'refresh': "),
    (lambda k: k._initialize(de440_path="/a.bsp"), ValueError, "de440_path and gm_path must be given together"),
    (lambda k: k._initialize(gm_path="/gm.tpc"), ValueError, "de440_path and gm_path must be given together"),
    (lambda k: k._download_data("a\0b"), ValueError, "argument 'data_dir': embedded null byte"),
    (lambda k: k._iso_to_mjd(["2020\0"], "utc"), RuntimeError, "ISO string contains an interior NUL byte (code -1)"),
    (lambda k: k._eigenvector_max_6x6(np.zeros((5, 6))), ValueError, "matrix must be 6x6"),
    (lambda k: k._split_gaussian(np.zeros(5), np.zeros((5, 5)), 2), ValueError, "mean must have 6 elements"),
    (lambda k: k._split_gaussian(np.zeros(6), np.zeros((6, 5)), 2), ValueError, "covariance must be 6x6"),
    (lambda k: k._split_gaussian(np.zeros(6), np.eye(6), -1), ValueError,
     "argument 'k': must be a non-negative int, got -1"),
    (lambda k: k._split_gaussian(np.zeros(6), np.eye(6), 2.0), TypeError, "argument 'k': "),
    # k·36 doubles cannot exist: refused before anything is allocated.
    (lambda k: k._split_gaussian(np.zeros(6), np.eye(6), 2**62), MemoryError, None),
    (lambda k: k._split_gaussian(np.zeros(6), np.eye(6), 2**70), OverflowError,
     "argument 'k': 1180591620717411303424 is too large"),
    # Queries and the transform: types are judged before the context is looked at.
    (lambda k: k._get_states(10.0, 399, np.zeros(1), 0), TypeError,
     "argument 'target_naif_id': 'float' object cannot be interpreted as an integer"),
    (lambda k: k._get_states(10, 399, np.zeros(1, dtype=np.int64), 0), TypeError, "argument 'epochs_mjd_tdb': "),
    (lambda k: k._get_states(10, 399, np.zeros((1, 1)), 0), TypeError, "argument 'epochs_mjd_tdb': "),
    (lambda k: k._get_states(10, 399, np.zeros(1), 2**31), OverflowError,
     "argument 'frame': out of range integral type conversion attempted"),
    (lambda k: k._get_states(10, 399, np.zeros(1), 2**70), OverflowError, "argument 'frame': "),
    (lambda k: k._get_states(10, 399, np.zeros(1)), TypeError, "missing required positional argument: 'frame'"),
    (lambda k: k._get_observers("500", np.zeros(1), 0, 0), TypeError, "argument 'obs_codes': "),
    (lambda k: k._get_observers(["500", 3], np.zeros(1), 0, 0), TypeError, "argument 'obs_codes': "),
    (lambda k: k._get_observers({"500": 1}, np.zeros(1), 0, 0), TypeError,
     "argument 'obs_codes': 'dict' object is not a sequence"),
    (lambda k: k._get_observers(["500"], np.zeros(1), 0, None), TypeError, "argument 'origin': "),
    (lambda k: k._transform_coordinates(*transform_args(representations=np.zeros(1, dtype=np.int64))), TypeError,
     "argument 'representations': "),
    (lambda k: k._transform_coordinates(*transform_args(elements=np.zeros(6))), TypeError, "argument 'elements': "),
    (lambda k: k._transform_coordinates(*transform_args(has_covariance=np.zeros(1, dtype=np.int64))), TypeError,
     "argument 'has_covariance': expected a 1-D bool or uint8 numpy array, got a 1-D int64 numpy array"),
    (lambda k: k._transform_coordinates(*transform_args(target_rep=1.0)), TypeError, "argument 'target_rep': "),
    (lambda k: k._transform_coordinates(*transform_args(target_frame=2**31)), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda k: k._transform_coordinates(*transform_args()[:9]), TypeError, "'target_origin'"),
    (lambda k: k._read_ades(b"433|F51\n"), TypeError, "argument 'path_or_content': 'bytes' object is neither"),
    (lambda k: k._determine([], {}), TypeError,
     "argument 'obs_dict': 'list' object is not a dict"),
    (lambda k: k._determine({}, None), TypeError,
     "argument 'config_dict': 'NoneType' object is not a dict"),
    (lambda k: k._determine({}, {}, 1), TypeError,
     "argument 'initial_orbits_dict': 'int' object is not a dict"),
    (lambda k: k._determine({}, {}, None, "r"), TypeError,
     "argument 'radar_dict': 'str' object is not a dict"),
    (lambda k: k._determine({}, {}, builtsystem={}), TypeError,
     "argument 'builtsystem': 'dict' object is not a BuiltSystem"),
    (lambda k: k._determine({}), TypeError, "missing required positional argument: 'config_dict'"),
    (lambda k: k._refine_single({}, [], {}), TypeError,
     "argument 'obs_dict': 'list' object is not a dict"),
    (lambda k: k._evaluate_single({}, {}, {}, k.Session), TypeError,
     "argument 'builtsystem': 'type' object is not a BuiltSystem"),
    (lambda k: k._evaluate_plan({}, {}, None), TypeError,
     "argument 'config_dict': 'NoneType' object is not a dict"),
    (lambda k: k._evaluate_plan({}, {}, {}, 7), TypeError, "argument 'orbit_id': "),
    (lambda k: k.Session(b"x\n", {}), TypeError, "argument 'ades_path_or_content': "),
    (lambda k: k.Session.from_observations_dict({}, []), TypeError,
     "argument 'config_dict': 'list' object is not a dict"),
])
def test_bad_arguments(k, fake, call, exc, text):
    with pytest.raises(exc) as info:
        call(k)
    assert type(info.value) is exc
    if text is not None:
        assert str(info.value).startswith(text) if text.endswith(": ") else text in str(info.value)
    assert fake.counts()[2] == 0  # refused before any engine call


def transform_args(**changes):
    """One valid row of _transform_coordinates' arguments, with `changes` applied."""
    args = dict(epochs=np.zeros(1), elements=np.ones((1, 6)), covariances=np.zeros((1, 6, 6)),
                has_covariance=np.zeros(1, dtype=bool), representations=np.zeros(1, dtype=np.int32),
                frames=np.zeros(1, dtype=np.int32), origins=np.full(1, 10, dtype=np.int32),
                target_rep=1, target_frame=0, target_origin=10)
    args.update(changes)
    return list(args.values())


@pytest.mark.parametrize("call", [
    lambda k: k._get_states(499, 3, np.zeros(1), 7),
    lambda k: k._get_observers(["500"], np.zeros(1), 3, 1),
    lambda k: k._transform_coordinates(*transform_args(target_rep=9)),
    lambda k: k._read_ades("433|F51\n"),
    lambda k: k._read_ades(__import__("pathlib").Path("/nonexistent/obs.psv")),
    lambda k: k._determine({"stn": 5}, {"force_model": "warp"}, radar_dict={"obs_time": 1}),
    # Dicts are checked for type only: their contents wait for the context.
    lambda k: k._refine_single({"epochs": 1}, {"stn": 5}, {"force_model": "warp"}),
    lambda k: k._evaluate_single({}, {}, {}, None),
    lambda k: k._evaluate_plan({}, {"kinds": "x"}, {}, "id"),
    lambda k: k.Session("433|F51\n", {"force_model": "warp"}),
    lambda k: k.Session.from_observations_dict({"stn": 5}, {}),
])
def test_queries_need_the_context_once_arguments_convert(k, fake, call):
    with pytest.raises(RuntimeError, match=r"^korvanis not initialized\. Call korvanis\.initialize\(\) first\.$"):
        call(k)
    assert fake.counts()[2] == 0


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer's throwing operator new reports and exits instead of throwing")
def test_failed_allocation_is_memory_error(k, fake):
    # Addressable but beyond any machine: a MemoryError that says why, not an abort.
    with pytest.raises(MemoryError, match=f"^k = {2**44} components take {2**44 * 43 * 8} bytes, more than can be "
                                          "allocated$"):
        k._split_gaussian(np.zeros(6), np.eye(6), 2**44)


@pytest.mark.parametrize("status, message, text", [
    (-3, None, "korvanis error (code -3)"),
    (-2, "bad \xff bytes", "bad \ufffd bytes (code -2)"),
])
def test_engine_failure_becomes_runtime_error(k, fake, status, message, text):
    fake.lib.fake_fail(status, None if message is None else message.encode("latin-1"))
    with pytest.raises(RuntimeError) as info:
        k._mjd_to_iso(np.array([1.0]), "utc")
    assert str(info.value) == text


def test_versions_and_version_string(k, fake):
    assert k._versions() == ("core-1.2.3", "pelmondrie-4.5.6", "tarsk-7.8.9", "fesko-10.11.12")
    assert k._version_string() == "korvanis fake 0.0.0\n  engine: stand-in\n"
    fake.fake_version_null(2)
    with pytest.raises(RuntimeError, match=r"^version field is null \(code -1\)$"):
        k._versions()
    a, f, _ = fake.counts()
    assert a == f == 8  # the record is released also when a field fails


def test_lone_kernel_path_is_refused_and_pairs_reach_the_engine(k, fake):
    fake.fail(-1, "no kernel here")
    with pytest.raises(RuntimeError, match=r"^no kernel here \(code -1\)$"):
        k._initialize("/ignored", de440_path="/k/de.bsp", gm_path="/k/gm.tpc")
    assert (fake.fake_last_path(0), fake.fake_last_path(1)) == (b"/k/de.bsp", b"/k/gm.tpc")


def test_missing_files_raise_file_not_found(k, fake, tmp_path):
    fake.fail(-1, "Data download failed: Data download failed: I/O error: timeout")
    fake.fake_set_missing(b"de440.bsp\ngm_de440.tpc")
    with pytest.raises(FileNotFoundError) as info:
        k._initialize(str(tmp_path), refresh=False)
    assert str(info.value) == "Data download failed: I/O error: timeout (code -2)"
    assert info.value.missing_data_files == ["de440.bsp", "gm_de440.tpc"]
    assert fake.fake_last_refresh() == 2 and fake.fake_last_tier() == 3


def test_offline_variable_turns_refresh_into_strict_offline(k, fake, tmp_path, monkeypatch, capfd):
    fake.fail(-1, "cannot")
    for value, mode in (("true", 1), ("1", 2)):
        monkeypatch.setenv("KORVANIS_OFFLINE", value)
        with pytest.raises(RuntimeError):
            k._initialize(str(tmp_path))
        assert fake.fake_last_refresh() == mode
    assert capfd.readouterr().err.count("KORVANIS_OFFLINE=1 \u2014 building the context in strict-offline") == 1


def test_offline_download_is_refused_before_the_engine(k, fake, monkeypatch):
    monkeypatch.setenv("KORVANIS_OFFLINE", "1")
    with pytest.raises(RuntimeError, match="^KORVANIS_OFFLINE=1 is set \u2014 refusing to provision kernels"):
        k._download_data("/some/dir")
    # An argument that is no path at all is said first, as for any call.
    with pytest.raises(ValueError, match="^argument 'data_dir': embedded null byte$"):
        k._download_data("a\0b")
    assert fake.counts()[2] == 0


def test_data_directory_annotations(k, fake, tmp_path):
    fake.fail(-5, "Data download failed: Data download failed: boom")
    missing = str(tmp_path / "absent")
    with pytest.raises(RuntimeError) as info:
        k._download_data(missing)
    assert str(info.value) == f"Data download failed: boom (data directory: '{missing}') (code -2)"
    fake.fail(-5, "disk full")
    (tmp_path / "file").write_text("x")
    with pytest.raises(RuntimeError) as info:
        k._download_data(str(tmp_path / "file"))
    assert str(info.value) == (f"disk full \u2014 the korvanis data directory '{tmp_path / 'file'}' exists but is not "
                               "a directory. Repoint or remove that path, or set KORVANIS_DATA_DIR to a directory "
                               "that already contains the kernels. (code -5)")
    os.symlink(tmp_path / "nowhere", tmp_path / "link")
    with pytest.raises(RuntimeError) as info:
        k._download_data(str(tmp_path / "link"))
    assert f"symbolic link to '{tmp_path / 'nowhere'}' that does not resolve to a directory: No such file" \
        in str(info.value)
    (tmp_path / "d").mkdir()
    (tmp_path / "d" / "de440.bsp").write_text("")
    with pytest.raises(RuntimeError) as info:
        k._download_data(tmp_path / "d")  # a pathlib.Path names the folder as a str does
    # The remedy names functions that exist: the C export and the module's own.
    assert str(info.value) == (f"disk full \u2014 korvanis data directory '{tmp_path / 'd'}' may be incompletely "
                               "provisioned (required kernel 'gm_de440.tpc' is absent). Run korvanis_download_data "
                               "(from Python: korvanis._korvanis_rs._download_data(data_dir)) to provision it, or set "
                               "KORVANIS_DATA_DIR to a directory that already contains the kernels. (code -2)")
    assert callable(k._download_data)


def test_download_returns_the_directory(k, fake):
    assert k._download_data("/some/dir") == "/some/dir"
    assert k._download_data() == "/fake/default/data"
    assert k._default_data_dir() == "/fake/default/data"


def test_interpreter_lock_is_released_around_long_engine_calls(k, fake):
    # The blocked engine call returns in time only when this thread can run
    # Python code meanwhile; it gives up after 10 s otherwise.
    for call in (lambda: k._download_data("/blocked"), lambda: k._initialize("/blocked")):
        outcome = fake.released_outcome(call)
        assert outcome and outcome[0].startswith("after release")
        fake.fake_reset()


def test_output_arrays_own_their_memory_and_are_writeable(k, fake):
    value, vec = k._eigenvector_max_6x6(np.eye(6) * 2.0)
    assert value == 2.0 and vec.dtype == np.float64 and vec.flags.writeable and vec.flags.c_contiguous
    vec[0] = 5.0
    split = k._split_gaussian(np.arange(6.0), np.diag([9.0, 1, 1, 1, 1, 1]), 3)
    assert list(split) == ["weights", "means", "covariances"]
    assert split["means"].shape == (3, 6) and split["covariances"].shape == (3, 6, 6)
    assert split["covariances"].flags.writeable
    empty = k._split_gaussian(np.zeros(6), np.eye(6), 0)
    assert [a.shape for a in empty.values()] == [(0,), (0, 6), (0, 6, 6)]


def test_strided_input_reads_only_the_viewed_elements(k, fake):
    base = np.arange(10.0)
    assert k._mjd_to_iso(base[1::3], "tdb") == ["fake:1:1", "fake:1:4", "fake:1:7"]
    assert np.array_equal(k._convert_epochs(base[::-2], "UTC", "utc"), base[::-2])


def test_many_calls_balance_allocations_and_references(k, fake, tmp_path):
    mjd = np.arange(4.0)
    iso = ["2020-01-01T00:00:00Z"] * 3
    mean, cov, scale = np.zeros(6), np.eye(6), "utc"
    before = [sys.getrefcount(o) for o in (mjd, iso, mean, cov, scale)]
    for _ in range(1000):
        k._versions()
        k._version_string()
        k._default_data_dir()
        k._download_data()
        k._mjd_to_iso(mjd, scale)
        k._iso_to_mjd(iso, scale)
        k._convert_epochs(mjd, scale, "tdb")
        k._split_gaussian(mean, cov, 3)
    fake.fail(-1, "Data download failed: x")
    fake.fake_set_missing(b"de440.bsp")
    for _ in range(1000):
        with pytest.raises(RuntimeError):
            k._download_data(str(tmp_path))
        with pytest.raises(RuntimeError):
            k._versions()
    allocs, frees, _ = fake.counts()
    assert allocs == frees == 9000
    assert [sys.getrefcount(o) for o in (mjd, iso, mean, cov, scale)] == before


@pytest.mark.parametrize("member, sig", [
    (None, "(ades_path_or_content, config_dict)"), ("from_observations_dict", "(obs_dict, config_dict)"),
    ("n_observations", "(self, /)"), ("n_masked", "(self, /)"), ("n_active", "(self, /)"),
    ("mask", "(self, /, idx)"), ("unmask", "(self, /, idx)"), ("unmask_all", "(self, /)"),
    ("is_masked", "(self, /, idx)"), ("refine", "(self, /)"), ("history_len", "(self, /)"),
    ("history", "(self, /, idx)"), ("diff", "(self, /, prior_idx)"),
])
def test_session_members(k, member, sig):
    assert k.Session.__module__ == k.__name__ and k.Session.__name__ == "Session"
    target = k.Session if member is None else getattr(k.Session, member)
    assert str(inspect.signature(target)) == sig


def test_builtsystem_type(k):
    assert k.BuiltSystem.__module__ == k.__name__ and k.BuiltSystem.__name__ == "BuiltSystem"
    assert str(inspect.signature(k.BuiltSystem)) == "(force_model, frame, encounter_timescale_divisor=0.0)"
    assert str(inspect.signature(k.BuiltSystem.for_od)) == "(force_model)"
    assert str(inspect.signature(k.BuiltSystem.describe)) == "(self, /)"
    with pytest.raises(RuntimeError, match=r"^korvanis not initialized\. Call korvanis\.initialize\(\) first\.$"):
        k.BuiltSystem(2, 0)


def test_builtsystem_objects_release_their_handles():
    # Needs a built context, which stays for the process: a fresh interpreter.
    rc, out, err = run_python("""
        import ctypes, gc, threading, _korvanis_rs as k
        fake = ctypes.CDLL(__import__("os").environ["KORVANIS_LIB"])
        k._initialize("/data")
        a = k.BuiltSystem(2, 0, 1000.0)
        b = k.BuiltSystem(force_model=1, frame=1, encounter_timescale_divisor=1e-7)
        c = k.BuiltSystem.for_od(0)
        d = k.BuiltSystem(1, 0, -3.0)
        print(repr(a), repr(b), repr(c), repr(d), sep="\\n")
        try:
            a.frame = 3
        except AttributeError:
            print("read-only", a.frame)
        t = threading.Thread(target=lambda objs: objs.clear(), args=([b, c],))
        del b, c
        t.start(); t.join()
        del a, d
        gc.collect()
        allocs, frees, calls = ctypes.c_long(), ctypes.c_long(), ctypes.c_long()
        fake.fake_counts(ctypes.byref(allocs), ctypes.byref(frees), ctypes.byref(calls))
        print(allocs.value - 1 == frees.value)  # the context itself is never freed
    """)
    assert rc == 0, err
    assert out.splitlines() == [
        "BuiltSystem(force_model=2, frame=0, encounter_timescale_divisor=1000)",
        "BuiltSystem(force_model=1, frame=1, encounter_timescale_divisor=0.0000001)",
        "BuiltSystem(force_model=0, frame=1, encounter_timescale_divisor=1000)",
        "BuiltSystem(force_model=1, frame=0, encounter_timescale_divisor=1000)",
        "read-only 0",
        "True",
    ]


def test_sub_interpreter_import_is_refused():
    rc, out, err = run_python("""
        import _xxsubinterpreters as sub, _korvanis_rs as k
        interp = sub.create()
        try:
            sub.run_string(interp, "import _korvanis_rs")
        except Exception as e:
            print("ImportError" in str(e), "sub-interpreters" in str(e))
        print(k._versions()[3])
    """)
    assert rc == 0, err
    assert out == "True True\nfesko-10.11.12\n"


def test_module_exports_only_its_entry_and_links_no_libpython(k):
    import subprocess
    syms = subprocess.run(["nm", "-D", "--defined-only", k.__file__], capture_output=True, text=True, check=True)
    assert [line.split()[-1] for line in syms.stdout.splitlines()] == ["PyInit__korvanis_rs"]
    deps = subprocess.run(["objdump", "-p", k.__file__], capture_output=True, text=True, check=True).stdout
    needed = [line.split()[1] for line in deps.splitlines() if line.strip().startswith("NEEDED")]
    assert needed and not [n for n in needed if "python" in n or "korvanis" in n]
    assert k.__file__.endswith("_korvanis_rs.abi3.so")


def test_builtsystem_describe():
    rc, out, err = run_python("""
        import ctypes, json, _korvanis_rs as k
        fake = ctypes.CDLL(__import__("os").environ["KORVANIS_LIB"])
        k._initialize("/data")
        b = k.BuiltSystem(1, 2, 250.5)
        print(json.dumps(b.describe()))
        for mode in (1, 2, 3):
            fake.fake_describe_mode(mode)
            try:
                b.describe()
            except RuntimeError as e:
                print(e)
        fake.fake_describe_mode(4)
        d = b.describe()
        print(d["perturber_origins"], d["kernels"])
        # A handle whose description cannot be read is refused and freed.
        fake.fake_describe_mode(2)
        try:
            k.BuiltSystem(0, 0, 0.0)
        except RuntimeError as e:
            print(e)
        del b
        allocs, frees, calls = ctypes.c_long(), ctypes.c_long(), ctypes.c_long()
        fake.fake_counts(ctypes.byref(allocs), ctypes.byref(frees), ctypes.byref(calls))
        print(allocs.value - 1 - frees.value)  # only the context is alive
    """)
    assert rc == 0, err
    lines = out.splitlines()
    import json
    assert json.loads(lines[0]) == {
        "force_model": 1, "frame": 2, "encounter_timescale_divisor": 250.5,
        "relativistic": True, "asteroids": False, "has_bpc": True, "perturber_origins": [10, 399, 5],
        "kernels": [
            {"kind": "spk", "provenance": "file", "path": "/k/de440.bsp", "sha256": "ab12", "bytes": 123456789,
             "name": None},
            {"kind": "obscodes", "provenance": "built_in", "path": None, "sha256": None, "bytes": None,
             "name": "observatories"},
            {"kind": "tpc", "provenance": "in_memory", "path": None, "sha256": None, "bytes": None, "name": None},
        ]}
    assert list(json.loads(lines[0])) == ["force_model", "frame", "encounter_timescale_divisor", "relativistic",
                                          "asteroids", "has_bpc", "perturber_origins", "kernels"]
    assert lines[1:] == [
        "FILE kernel record has a null sha256 (code -1)",
        "korvanis error (code -5)",
        "unknown force-model tier code 3 (code -1)",
        "[] []",
        "korvanis error (code -5)",
        "0",
    ]


@pytest.mark.parametrize("call", [
    "k._mjd_to_iso(mjd, 'utc')",
    "k._iso_to_mjd(iso, 'tdb')",
    "k._convert_epochs(mjd, 'utc', 'tdb')",
])
def test_a_pending_interrupt_stops_a_long_time_conversion(call):
    # The interrupting thread holds off until the call lets go of the lock (the
    # switch interval keeps it from taking the lock earlier); the call must
    # then notice the signal between blocks instead of finishing its rows.
    rc, out, err = run_python(f"""
        import _thread, sys, threading
        import numpy as np
        import _korvanis_rs as k
        sys.path.insert(0, {os.path.dirname(os.path.dirname(os.path.abspath(__file__)))!r})
        from fake_engine import Fake
        N = 1 << 20
        mjd, iso = np.full(N, 60000.5), ["2024-01-02T03:04:05Z"] * N  # made before the gate opens
        gate = threading.Lock()
        gate.acquire()
        t = threading.Thread(target=lambda: (gate.acquire(), _thread.interrupt_main()))
        t.start()
        # Counted before the gate opens: a ctypes call lets go of the lock too.
        calls = Fake().counts()[2]
        sys.setswitchinterval(1000)
        gate.release()
        try:
            {call}
            print("completed")
        except KeyboardInterrupt:
            print("interrupted")
        # Stopped within a few blocks, not after converting every row.
        print(Fake().counts()[2] - calls < N // 4)
        sys.setswitchinterval(0.005)
        try:
            t.join()
        except KeyboardInterrupt:
            pass
    """)
    assert (rc, out.split()) == (0, ["interrupted", "True"]), err[-2000:]
