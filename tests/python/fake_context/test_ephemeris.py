"""_generate_ephemeris on the stand-in engine: the request that reaches the
engine (configuration, observers and orbits decoded at the C interface's own
offsets), every field of the canned entries, sensitivity rows and warnings in
the result dictionary, the configuration dictionary's guards, and every engine
result freed exactly once."""
import ctypes
import math
import struct

import numpy as np
import pytest

CONFIG_SIZE, OBSERVER_SIZE, ORBIT_SIZE = 320, 80, 912
SKY_KEYS = ["ra", "dec", "rho", "vrho", "vra", "vdec", "light_time", "phase_angle", "elongation",
            "heliocentric_distance", "mag", "mag_sigma", "zenith_angle", "azimuth", "hour_angle", "lunar_elongation",
            "position_angle", "sky_rate"]
KEYS = (["orbit_id", "object_id", "epoch"] + SKY_KEYS +
        ["obs_code", "covariance", "has_covariance", "aberrated_state", "aberrated_covariance",
         "has_aberrated_covariance", "sensitivity_orbit_id", "sensitivity_object_id", "sensitivity_obs_code",
         "sensitivity_epoch_mjd_tdb", "sensitivity_n_params", "sensitivity_jacobian", "sensitivity_hessian",
         "warnings"])
EVENTS_TEXT = ("ephemeris config: propagation.events was modified, but ephemeris generation runs with event "
               "detection disabled and EphemerisResult carries no events \u2014 the request could only be dropped. "
               "Leave propagation.events at its default and call propagate() when you need event detection.")
DIAGNOSTICS_TEXT = ("ephemeris config: propagation.diagnostics was modified, but ephemeris generation produces no "
                    "diagnostics timeseries \u2014 the request could only be dropped. Leave propagation.diagnostics "
                    "at its default and call propagate() when you need per-trajectory diagnostics.")


def balanced(fake):
    allocs, frees, _ = fake.counts()
    return allocs == frees


def args(n=2, codes=("I41", "500", "F51"), **changes):
    r = np.arange(n, dtype=float)
    d = dict(
        orbit_ids=[f"id{i}" for i in range(n)], object_ids=[f"obj{i}" for i in range(n)],
        epochs=60000.0 + r, elements=np.tile([2.5, 0.1, 5.0, 30.0, 40.0, 50.0], (n, 1)) + r[:, None],
        covariances=np.tile(np.eye(6) * 1e-10, (n, 1, 1)), has_covariance=np.ones(n, dtype=bool),
        representations=np.ones(n, dtype=np.int32), frames=np.ones(n, dtype=np.int32),
        origins=np.full(n, 10, dtype=np.int32), a1s=np.zeros(n), a2s=np.zeros(n), a3s=np.zeros(n),
        phot_h=np.full(n, 15.0), phot_slope1=np.full(n, 0.15), phot_system=np.zeros(n, dtype=np.int32),
        obs_codes=list(codes), obs_epochs=60100.0 + 0.5 * np.arange(len(codes)), force_model=2,
    )
    d.update(changes)
    return d


def last_request(fake):
    config = ctypes.create_string_buffer(CONFIG_SIZE)
    observers = ctypes.create_string_buffer(4 * OBSERVER_SIZE)
    orbits = ctypes.create_string_buffer(4 * ORBIT_SIZE)
    n = (ctypes.c_size_t * 3)()
    used = ctypes.c_int()
    fake.fake_last_ephemeris(config, observers, orbits, n, ctypes.byref(used))
    return config.raw, observers.raw[:OBSERVER_SIZE * n[1]], orbits.raw[:ORBIT_SIZE * n[0]], list(n), used.value


def get(raw, fmt, offset):
    return struct.unpack_from("<" + fmt, raw, offset)[0]


def test_request_reaches_the_engine_as_the_header_lays_it_out(k, fake):
    k._generate_ephemeris(**args(2, epsilon=1e-3, uncertainty_method=5, gm_threshold=0.75, gm_max_depth=4,
                                 gm_components_per_split=5,
                                 ephemeris_config_dict={"max_light_time_iterations": 7,
                                                        "light_time_tolerance_days": 1e-11,
                                                        "compute_diagnostics": False,
                                                        "propagation": {"frame": "ecliptic", "num_threads": 3,
                                                                        "force_model": "standard"}}))
    config, observers, orbits, n, used = last_request(fake)
    assert n[:2] == [2, 3] and used == 0
    # The tier of the argument, and the frame ephemerides propagate in, which the dictionary may only repeat.
    assert get(config, "I", 0) == 2 and get(config, "I", 116) == 1
    assert get(config, "Q", 200) == 3
    assert get(config, "B", 24) == 5 and get(config, "d", 24 + 56) == 0.75
    assert (get(config, "Q", 24 + 72), get(config, "Q", 24 + 80)) == (4, 5)
    # The events and diagnostics blocks go out cleared.
    assert struct.unpack_from("<5B", config, 120) == (0,) * 5 and get(config, "B", 144) == 0
    assert (get(config, "Q", 128), get(config, "Q", 136), get(config, "d", 152)) == (0, 0, 0.0)
    assert struct.unpack_from("<5B", config, 160) == (0,) * 5 and get(config, "Q", 168) == 0
    assert all(math.isnan(v) for v in struct.unpack_from("<3d", config, 176))
    assert (get(config, "Q", 296), get(config, "d", 304), get(config, "B", 312)) == (7, 1e-11, 0)
    # The epsilon argument sets the integrator tolerance.
    assert get(config, "d", 216) == 1e-3
    # Observer j: the lookup's state for its code and epoch, barycentric ICRF.
    for j, code in enumerate(["I41", "500", "F51"]):
        o = observers[j * OBSERVER_SIZE:(j + 1) * OBSERVER_SIZE]
        assert o[:4] == code.encode() + b"\0"
        assert get(o, "d", 8) == 60100.0 + 0.5 * j
        assert struct.unpack_from("<6d", o, 16) == tuple(0.5 * q + 0.03125 for q in range(6))
        assert (get(o, "i", 64), get(o, "I", 68), get(o, "i", 72)) == ((-1 if code == "500" else 20260101), 0, 0)
    # Orbits carry their photometry.
    for i in range(2):
        o = orbits[i * ORBIT_SIZE:(i + 1) * ORBIT_SIZE]
        assert get(o, "d", 0) == 60000.0 + i and (get(o, "i", 688), get(o, "d", 696)) == (0, 15.0)
    assert balanced(fake)


@pytest.mark.parametrize("epsilon, config, expected", [
    (None, None, 1e-9), (0.0, None, 1e-9), (1e-12, None, 1e-12),
    (1e-3, {"propagation": {"advanced": {"epsilon": 1e-7}}}, 1e-7)])
def test_epsilon_sets_the_tolerance_and_the_dictionary_has_the_last_word(k, fake, epsilon, config, expected):
    k._generate_ephemeris(**args(1, epsilon=epsilon, ephemeris_config_dict=config))
    assert get(last_request(fake)[0], "d", 216) == expected


def test_entries_sensitivity_rows_and_warnings_carry_every_field(k, fake):
    d = k._generate_ephemeris(**args(2, orbit_ids=["a", "b"], object_ids=["", "B"]))
    assert list(d) == KEYS
    m = 6
    kk, jj = np.repeat([0, 1], 3), np.tile([0, 1, 2], 2)
    assert d["orbit_id"] == ["a"] * 3 + ["b"] * 3 and d["object_id"] == [""] * 3 + ["B"] * 3
    assert np.array_equal(d["epoch"], 60100.0 + 0.5 * jj + 0.001 * kk)
    for q, key in enumerate(SKY_KEYS):
        assert d[key].dtype == np.float64 and np.array_equal(d[key], 1000.0 * np.arange(m) + q + 0.5), key
    assert d["obs_code"] == ["I41", "500", "F51"] * 2
    assert d["has_covariance"] == [r % 2 == 0 for r in range(m)]
    assert d["has_aberrated_covariance"] == [r % 2 == 1 for r in range(m)]
    assert d["covariance"].shape == d["aberrated_covariance"].shape == (m, 6, 6)
    for r in range(m):
        cov, ab = d["covariance"][r].ravel(), d["aberrated_covariance"][r].ravel()
        if r % 2 == 0:
            assert np.array_equal(cov, 100.0 * r + np.arange(36) + 0.25) and np.isnan(ab).all()
        else:
            assert np.array_equal(ab, -100.0 * r - np.arange(36) - 0.75) and np.isnan(cov).all()
        assert np.array_equal(d["aberrated_state"][r], 50.0 * r + np.arange(6) + 0.125)
    # Row 0 is labelled "orbit_+0": the caller's id; its object id is empty, the
    # engine gave none, so None. Row 1's "orbit_9" lies outside the batch.
    assert d["sensitivity_orbit_id"] == ["a", "orbit_9"]
    assert d["sensitivity_object_id"] == [None, "engine-object"]
    assert d["sensitivity_obs_code"] == ["I41", "500"]
    assert d["sensitivity_epoch_mjd_tdb"] == [60100.5, 60101.5]
    assert d["sensitivity_n_params"] == [7, 8]
    assert d["sensitivity_jacobian"] == [[0.5, 1.5, 2.5], None]
    assert d["sensitivity_hessian"] == [None, [-0.5, -1.5]]
    assert d["warnings"] == ["light time did not converge", ""]
    assert balanced(fake)


def test_no_observers_and_no_orbits_still_call_the_engine(k, fake):
    d = k._generate_ephemeris(**args(0, codes=()))
    assert last_request(fake)[3][:2] == [0, 0]
    assert d["covariance"].shape == (0, 6, 6) and d["aberrated_state"].shape == (0, 6) and d["ra"].shape == (0,)
    assert balanced(fake)


def test_observer_lookup_failure_names_the_first_request(k, fake):
    fake.fail(-3, "unknown observatory")
    with pytest.raises(RuntimeError) as e:
        k._generate_ephemeris(**args(1, force_model=7, uncertainty_method=2))
    assert str(e.value) == "observer lookup for code I41 at MJD TDB 60100 failed: unknown observatory (code -3)"
    assert fake.counts()[2] == 1 and balanced(fake)


@pytest.mark.parametrize("changes, exc, text", [
    (dict(force_model=3), RuntimeError, "unknown or unsupported force model tier: 3"),
    (dict(force_model=-1), RuntimeError, "unknown or unsupported force model tier: -1"),
    (dict(uncertainty_method=2), ValueError, "the sigma-point uncertainty method (SIGMA_POINT) is not supported"),
    (dict(uncertainty_method=6), ValueError, "unsupported uncertainty_method 6; expected 0 (FIRST_ORDER)"),
    (dict(epsilon=-1e-9), ValueError, "epsilon must be a non-negative number"),
    (dict(obs_codes=["I41"]), ValueError, "obs_codes has 1 entries but obs_epochs has 3"),
    # The text after a NUL byte is kept, the engine's reason included.
    (dict(obs_codes=["I4\0", "500", "F51"]), RuntimeError,
     "observer lookup for code I4\0 at MJD TDB 60100 failed: observatory code has NUL byte (code -1)"),
    (dict(obs_codes=["I41X", "500", "F51"]), RuntimeError,
     "observatory code \"I41X\" is longer than 3 bytes; 4-character MPC codes are not yet supported by the "
     "engine's observatory registry (code -1)"),
    (dict(ephemeris_config_dict={"propagation": {"events": {"impacts": False}}}), ValueError, EVENTS_TEXT),
    (dict(ephemeris_config_dict={"propagation": {"events": {"dense_output_cadence_days": 0.0034}}}), ValueError,
     EVENTS_TEXT),
    (dict(ephemeris_config_dict={"propagation": {"diagnostics": {"sample_stride": 5}}}), ValueError,
     DIAGNOSTICS_TEXT),
    (dict(ephemeris_config_dict={"propagation": {"events": {"impacts": False}, "frame": "galactic"}}), ValueError,
     "unknown frame: galactic"),
    (dict(ephemeris_config_dict={"max_light_time_iterations": None}), TypeError, None),
])
def test_refusals_reach_no_ephemeris_call(k, fake, changes, exc, text):
    with pytest.raises(exc) as e:
        k._generate_ephemeris(**args(1, **changes))
    if text is not None:
        assert str(e.value).startswith(text)
    assert last_request(fake)[3][:2] == [0, 0]  # the stand-in kept no request
    assert balanced(fake)


def test_defaults_that_repeat_their_value_are_no_modification(k, fake):
    k._generate_ephemeris(**args(1, ephemeris_config_dict={
        "propagation": {"events": {"impacts": True, "dense_output_cadence_days": 0.003472222222222222}}}))
    assert last_request(fake)[3][:2] == [1, 3] and balanced(fake)


def test_engine_failure_is_raised_and_nothing_is_freed(k, fake):
    fake.fail(-4, "Propagation error: boom")
    with pytest.raises(RuntimeError) as e:
        k._generate_ephemeris(**args(1, codes=()))
    assert str(e.value) == "Propagation error: boom (code -4)"
    assert fake.counts()[:2] == (0, 0)


def test_builtsystem_route_and_identity_guard(k, fake):
    bs = k.BuiltSystem(2, 1)
    k._generate_ephemeris(**args(1, codes=(), builtsystem=bs))
    assert last_request(fake)[4] == 1
    fake.fail(-21, "BuiltSystem key mismatch: frame")
    with pytest.raises(ValueError) as e:
        k._generate_ephemeris(**args(1, codes=(), builtsystem=bs))
    assert str(e.value).startswith("BuiltSystem identity guard: ")
    fake.fail(0, None)
    with pytest.raises(TypeError, match="argument 'builtsystem'"):
        k._generate_ephemeris(**args(1, codes=(), builtsystem=object()))
    del bs  # its handle is the one allocation left
    assert balanced(fake)


@pytest.mark.parametrize("name, value", [
    ("epochs", [60000.0]), ("epochs", np.zeros(1, dtype=np.float32)), ("representations", np.ones(1)),
    ("has_srp", np.ones(1, dtype=bool)), ("obs_codes", "I41"), ("epsilon", "x"), ("gm_threshold", None)])
def test_argument_kinds_are_refused_by_name(k, fake, name, value):
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        k._generate_ephemeris(**args(1, **{name: value}))


def test_text_signature(k):
    sig = k._generate_ephemeris.__text_signature__
    assert sig.startswith("(orbit_ids, object_ids, epochs,") and sig.endswith(
        "auto_gmm_components_per_split=3, ephemeris_config_dict=None, builtsystem=None)")
    assert ", , " not in sig and sig.count(",") == 55


def test_interpreter_lock_is_released_around_the_engine_call(k, fake):
    assert fake.returns_when_released(lambda: k._generate_ephemeris(**args(1, codes=())))
