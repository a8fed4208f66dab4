"""_compute_impact_probabilities and _compute_b_planes on the stand-in engine:
the method, filter and orbit records that reach the engine, every field of the
canned impact and B-plane records in the result dictionaries, the refusal of
codes the engine should never send, and every engine result freed exactly
once, also when a record is refused."""
import ctypes
import math
import struct

import numpy as np
import pytest

METHOD_SIZE, ORBIT_SIZE = 88, 912
IMPACT_VALUES = ["miss_distance_au", "miss_distance_km", "effective_radius_au", "effective_radius_km",
                 "sigma_distance_au", "sigma_distance_km", "ip_linear", "relative_velocity_au_day", "ip_second_order",
                 "nonlinearity", "ip_agm", "ip_mc", "mc_n_samples", "mc_n_impacts", "impact_latitude_deg",
                 "impact_longitude_deg", "impact_altitude_km", "mc_confidence_interval",
                 "mean_distance_second_order_au", "sigma_distance_second_order_au", "skewness"]
IMPACT_KEYS = (["method_tag", "orbit_id", "object_id", "body", "body_naif_id", "epoch_mjd_tdb"] + IMPACT_VALUES +
               ["gradient", "distance_hessian", "agm_components"])
BPLANE_VALUES = ["b_dot_t_km", "b_dot_r_km", "b_mag_km", "v_inf_km_s", "effective_radius_km", "body_radius_km",
                 "cov_tt_km2", "cov_tr_km2", "cov_rr_km2", "semi_major_3sig_km", "semi_minor_3sig_km",
                 "ellipse_angle_rad", "ip_linear"]
BPLANE_KEYS = ["method_tag", "orbit_index", "body", "epoch_mjd_tdb"] + BPLANE_VALUES
KNOBS = ["method_sigma_n_sigma", "method_sigma_samples_per_plane", "method_mc_n_samples", "method_mc_seed",
         "method_gm_threshold", "method_gm_max_depth", "method_gm_components_per_split",
         "method_auto_threshold_first", "method_auto_threshold_mixture", "method_auto_threshold_ip_skip",
         "method_auto_gmm_max_depth", "method_auto_gmm_components_per_split"]


def balanced(fake):
    allocs, frees, _ = fake.counts()
    return allocs == frees


def methods(*rows):
    """Method columns from rows of (tag, dict of knob values); unset knobs get distinct fillers."""
    cols = {"method_tags": [r[0] for r in rows]}
    for q, name in enumerate(KNOBS):
        filler = None if name == "method_mc_seed" else (q + 1 if "samples" in name or "depth" in name or
                                                        "split" in name else q + 0.5)
        cols[name] = [r[1].get(name, filler) for r in rows]
    return cols


def args(n=2, method_rows=((0, {}),), **changes):
    r = np.arange(n, dtype=float)
    d = dict(
        epochs=60000.0 + r, elements=np.tile([1.0, 0.1, 0.0, 0.0, 0.017, 0.0], (n, 1)) + r[:, None],
        covariances=np.tile(np.eye(6) * 1e-10, (n, 1, 1)), has_covariance=np.ones(n, dtype=bool),
        representations=np.zeros(n, dtype=np.int32), frames=np.zeros(n, dtype=np.int32),
        origins=np.full(n, 10, dtype=np.int32), end_mjd_tdb=60030.0, a1s=np.zeros(n), a2s=np.zeros(n),
        a3s=np.zeros(n), **methods(*method_rows))
    d.update(changes)
    return d


def last_request(fake):
    m = ctypes.create_string_buffer(4 * METHOD_SIZE)
    filt = (ctypes.c_int32 * 8)()
    n = (ctypes.c_size_t * 3)()
    end = ctypes.c_double()
    orbits = ctypes.create_string_buffer(4 * ORBIT_SIZE)
    fake.fake_last_impact(m, filt, n, ctypes.byref(end), orbits)
    return ([m.raw[i * METHOD_SIZE:(i + 1) * METHOD_SIZE] for i in range(n[1])], list(filt)[:n[2]], list(n), end.value,
            orbits.raw[:ORBIT_SIZE * n[0]])


FUNCS = ["_compute_impact_probabilities", "_compute_b_planes"]


@pytest.mark.parametrize("func", FUNCS)
def test_methods_filter_and_orbits_reach_the_engine(k, fake, func):
    rows = ((3, {"method_mc_n_samples": 500, "method_mc_seed": None}),
            (4, {"method_auto_threshold_first": 0.25, "method_auto_threshold_mixture": 7.5,
                 "method_auto_threshold_ip_skip": 1e-9, "method_auto_gmm_max_depth": 6,
                 "method_auto_gmm_components_per_split": 9}),
            (5, {"method_gm_threshold": 2.5, "method_gm_max_depth": 4, "method_gm_components_per_split": 2}),
            (2, {"method_sigma_n_sigma": 3.0, "method_sigma_samples_per_plane": 16}))
    getattr(k, func)(**args(3, rows, end_mjd_tdb=60045, body_filter_naif=(399, 301, 2000433)))
    recs, filt, n, end, orbits = last_request(fake)
    assert n == [3, 4, 3] and end == 60045.0 and filt == [399, 301, 2000433]
    u = lambda rec, fmt, off: struct.unpack_from("<" + fmt, rec, off)[0]  # noqa: E731
    mc, auto, gm, sigma = recs
    # Each record carries its own knobs and zeros elsewhere.
    assert (u(mc, "B", 0), u(mc, "Q", 24), u(mc, "B", 32), u(mc, "Q", 40)) == (3, 500, 0, 0)
    assert mc[48:] == bytes(40) and u(mc, "d", 8) == 0.0
    assert [u(auto, f, o) for f, o in (("B", 0), ("d", 48), ("d", 56), ("d", 64), ("Q", 72), ("Q", 80))] == \
        [4, 0.25, 7.5, 1e-9, 6, 9]
    assert [u(gm, f, o) for f, o in (("B", 0), ("d", 48), ("d", 56), ("Q", 72), ("Q", 80))] == [5, 0.0, 2.5, 4, 2]
    assert [u(sigma, f, o) for f, o in (("B", 0), ("d", 8), ("Q", 16), ("Q", 24))] == [2, 3.0, 16, 0]
    for i in range(3):
        o = orbits[i * ORBIT_SIZE:(i + 1) * ORBIT_SIZE]
        assert u(o, "d", 0) == 60000.0 + i and u(o, "d", 8) == 1.0 + i and u(o, "i", 356) == 10
    assert balanced(fake)


@pytest.mark.parametrize("func", FUNCS)
@pytest.mark.parametrize("filt", [None, []])
def test_no_filter_is_a_null_pointer(k, fake, func, filt):
    getattr(k, func)(**args(1, body_filter_naif=filt))
    assert last_request(fake)[2][2] == 0 and balanced(fake)


def test_impact_records_carry_every_field(k, fake):
    d = k._compute_impact_probabilities(**args(3, ((1, {}), (5, {}))))
    assert list(d) == IMPACT_KEYS
    n = 6
    r = np.arange(n)
    assert d["method_tag"].dtype == np.int32 and list(d["method_tag"]) == [1, 1, 1, 5, 5, 5]
    assert d["orbit_id"] == [f"orbit_{i}" for i in (0, 1, 2, 0, 1, 2)]
    assert d["object_id"] == ["", "engine-object", "engine-object"] * 2
    assert d["body"] == ["Earth", "asteroid_433", "Sun"] * 2
    assert list(d["body_naif_id"]) == [399, 2000433, 10] * 2 and d["body_naif_id"].dtype == np.int32
    assert np.array_equal(d["epoch_mjd_tdb"], 60000.5 + r)
    for q, key in enumerate(IMPACT_VALUES):
        if key == "mc_n_samples":
            assert d[key].dtype == np.uint64 and list(d[key]) == list(1000 + r)
        elif key == "mc_n_impacts":
            assert d[key].dtype == np.uint64 and list(d[key]) == list(7 + r)
        else:
            assert d[key].dtype == np.float64 and np.array_equal(d[key], 1000.0 * r + q + 1 + 0.25), key
    assert d["gradient"].shape == (n, 6) and np.array_equal(d["gradient"], -10.0 * r[:, None] - np.arange(6) - 0.5)
    assert d["distance_hessian"].shape == (n, 6, 6)
    assert np.array_equal(d["distance_hessian"].reshape(n, 36), 0.001 * np.arange(36) + r[:, None])
    assert d["agm_components"].dtype == np.uint64 and list(d["agm_components"]) == list(40 + r)
    assert balanced(fake)


def test_b_plane_records_carry_every_field_and_their_orbit(k, fake):
    d = k._compute_b_planes(**args(2, ((0, {}), (4, {}))))
    assert list(d) == BPLANE_KEYS
    r = np.arange(4)
    assert list(d["method_tag"]) == [0, 0, 4, 4] and d["method_tag"].dtype == np.int32
    assert list(d["orbit_index"]) == [0, 1, 0, 1] and d["orbit_index"].dtype == np.int32
    assert d["body"] == ["Earth", "Moon", "asteroid_433", "Earth"]
    assert np.array_equal(d["epoch_mjd_tdb"], 60000.75 + r)
    for q, key in enumerate(BPLANE_VALUES):
        assert d[key].dtype == np.float64 and np.array_equal(d[key], 100.0 * r + q + 0.125), key
    assert balanced(fake)


@pytest.mark.parametrize("func, mode, text", [
    ("_compute_impact_probabilities", 1, "C ABI returned unknown uncertainty method tag: 6 (code -1)"),
    ("_compute_impact_probabilities", 2, "C ABI returned unknown NAIF id for body: 3 (code -1)"),
    ("_compute_b_planes", 1, "C ABI returned unknown uncertainty method tag: 6 (code -1)"),
    ("_compute_b_planes", 2, "C ABI returned unrecognized body name: Vulcan"),
    ("_compute_b_planes", 3, "C ABI returned orbit_index 2 for 2 input orbits (code -1)"),
])
def test_refused_records_fail_the_call_and_the_result_is_still_freed(k, fake, func, mode, text):
    fake.fake_impact_mode(mode)
    with pytest.raises(RuntimeError) as e:
        getattr(k, func)(**args(2, ((0, {}), (1, {}))))
    assert str(e.value).startswith(text)
    allocs, frees, _ = fake.counts()
    assert allocs > 0 and allocs == frees


@pytest.mark.parametrize("func", FUNCS)
def test_empty_result_has_every_key(k, fake, func):
    d = getattr(k, func)(**args(0))
    assert list(d) == (IMPACT_KEYS if func == FUNCS[0] else BPLANE_KEYS)
    if func == FUNCS[0]:
        assert d["gradient"].shape == (0, 6) and d["distance_hessian"].shape == (0, 6, 6) and d["body"] == []
    assert d["epoch_mjd_tdb"].shape == (0,) and balanced(fake)


@pytest.mark.parametrize("func", FUNCS)
@pytest.mark.parametrize("changes, exc, text", [
    (methods((0, {}), (6, {})), ValueError, "unsupported uncertainty_method 6; expected 0 (FIRST_ORDER)"),
    (dict(method_tags=[-2]), ValueError, "unsupported uncertainty_method -2;"),
    (dict(method_mc_seed=[None, 7]), ValueError,
     "method_mc_seed must be positionally aligned with method_tags: got 2 entries for 1 method tags"),
    (dict(method_mc_seed=[None, 7], method_gm_threshold=[]), ValueError, "method_mc_seed must be"),
    (dict(body_filter_naif=[3]), ValueError, "unknown NAIF id for origin: 3"),
    (dict(body_filter_naif=[2000000]), ValueError, "unknown NAIF id for origin: 2000000"),
    (dict(frames=np.full(1, 3, dtype=np.int32)), RuntimeError, "unknown frame code: 3 (code -1)"),
    (dict(representations=np.full(1, -1, dtype=np.int32)), RuntimeError, "unknown representation code: -1"),
    (dict(method_mc_seed=[-1]), ValueError, "argument 'method_mc_seed': must be a non-negative int, got -1"),
    (dict(method_tags="0"), TypeError, "argument 'method_tags': "),
    (dict(has_srp=np.ones(1, dtype=bool)), TypeError, "argument 'has_srp': "),
    (dict(end_mjd_tdb="x"), TypeError, "argument 'end_mjd_tdb': "),
    (dict(wide_columns=["A1"]), TypeError, "argument 'wide_columns': "),
])
def test_refusals_reach_no_engine(k, fake, func, changes, exc, text):
    with pytest.raises(exc) as e:
        getattr(k, func)(**args(1, **changes))
    if text is not None:
        assert str(e.value).startswith(text)
    assert fake.counts() == (0, 0, 0)


@pytest.mark.parametrize("func", FUNCS)
def test_empty_method_list_is_the_engines_refusal(k, fake, func):
    with pytest.raises(RuntimeError) as e:
        getattr(k, func)(**args(1, ()))
    assert str(e.value) == "methods array must be non-empty (code -1)"
    assert fake.counts()[:2] == (0, 0)


@pytest.mark.parametrize("func", FUNCS)
def test_text_signature(k, func):
    sig = getattr(k, func).__text_signature__
    assert sig.startswith("(epochs, elements, covariances, has_covariance,") and sig.count(",") == 43
    assert sig.endswith(" wide_pair_b=None, wide_pair_value=None)") and ", , " not in sig


def test_interpreter_lock_is_released_around_the_engine_call(k, fake):
    assert fake.returns_when_released(lambda: k._compute_impact_probabilities(**args(1)))
