"""_propagate on the stand-in engine: the request that reaches the engine
(options and orbit records decoded at the C interface's own offsets), every
field of the canned rows, events, mixtures and covariance series in the result
dictionary, and every engine result freed exactly once, also when reading it
fails."""
import ctypes
import math
import struct
import types

import numpy as np
import pytest


def balanced(fake):
    allocs, frees, _ = fake.counts()
    return allocs == frees


def args(n=2, **changes):
    r = np.arange(n, dtype=float)
    d = dict(
        orbit_ids=[f"id{i}" for i in range(n)], object_ids=[f"obj{i}" for i in range(n)],
        epochs=60000.0 + r, elements=np.tile([1.2, 0.1, 5.0, 30.0, 40.0, 50.0], (n, 1)) + r[:, None],
        covariances=np.tile(np.eye(6) * 1e-10, (n, 1, 1)), has_covariance=np.ones(n, dtype=bool),
        representations=np.ones(n, dtype=np.int32), frames=np.ones(n, dtype=np.int32),
        origins=np.full(n, 10, dtype=np.int32), times_mjd_tdb=np.array([60100.0, 60050.0, 60200.0]),
        force_model=2, uncertainty_method=0, a1s=np.zeros(n), a2s=np.zeros(n), a3s=np.zeros(n),
        phot_h=np.full(n, 18.0), phot_slope1=np.full(n, 0.15), phot_system=np.zeros(n, dtype=np.int32),
    )
    d.update(changes)
    return d


class Options:
    """The options record as the C interface lays it out (its asserted offsets)."""

    def __init__(self, raw):
        self.raw = bytes(raw)

    def get(self, fmt, offset):
        return struct.unpack_from("<" + fmt, self.raw, offset)[0]


def last_request(fake):
    options = ctypes.create_string_buffer(296)
    naif = (ctypes.c_int32 * 16)()
    orbits = ctypes.create_string_buffer(4 * 912)
    n_orbits, n_epochs, used = ctypes.c_size_t(), ctypes.c_size_t(), ctypes.c_int()
    epochs = (ctypes.c_double * 8)()
    fake.fake_last_propagation(options, naif, orbits, ctypes.byref(n_orbits), epochs, ctypes.byref(n_epochs),
                               ctypes.byref(used))
    return (Options(options.raw), list(naif), orbits.raw[:912 * n_orbits.value], list(epochs)[:n_epochs.value],
            used.value)


ROW_KEYS = ["orbit_ids", "object_ids", "epochs", "x", "y", "z", "vx", "vy", "vz", "frames", "origins",
            "covariances", "has_covariance", "stms", "has_stm", "stts", "has_stt", "resolved_kind"]
WIDE_KEYS = ["non_grav_cross", "wide_columns", "wide_state", "wide_pair_a", "wide_pair_b", "wide_pair_value"]
# The doubles of an event record in their C order; None marks the slots of the
# kind bytes and of the periapsis count, which the stand-in numbers past.
EVENT_DOUBLES = ["epochs", "distance_au", "distance_km", "relative_velocity_au_day", None, "kappa",
                 "threshold_below", "threshold_above", "two_body_energy", "jacobi_constant", "jacobi_constant_sigma",
                 "jacobi_constant_l1", "jacobi_constant_l2", None, "impact_latitude_deg", "impact_longitude_deg",
                 "impact_altitude_km", "shadow_fraction", "illumination", "relative_x", "relative_y", "relative_z",
                 "relative_vx", "relative_vy", "relative_vz", "effective_radius_au", "effective_radius_km",
                 "sigma_distance_au", "ip_linear", "ip_second_order", "nonlinearity", "ip_agm", "ip_mc"]
EVENT_KEYS = ["orbit_ids", "object_ids", "event_types", "bodies", "body_naif_ids", "epochs", "distance_au",
              "distance_km", "relative_velocity_au_day", "two_body_energy", "jacobi_constant", "jacobi_constant_sigma",
              "jacobi_constant_l1", "jacobi_constant_l2", "n_periapses", "impact_latitude_deg",
              "impact_longitude_deg", "impact_altitude_km", "shadow_fraction", "illumination", "relative_x",
              "relative_y", "relative_z", "relative_vx", "relative_vy", "relative_vz", "effective_radius_au",
              "effective_radius_km", "sigma_distance_au", "ip_linear", "ip_second_order", "nonlinearity", "ip_agm",
              "ip_mc", "previous_kind", "regime_resolved_kind", "kappa", "threshold_below", "threshold_above"]


def bool_arrays(value, path="result"):
    """(path, array) of every bool array in a result, however deeply nested."""
    if isinstance(value, dict):
        return [found for key, v in value.items() for found in bool_arrays(v, f"{path}[{key!r}]")]
    if isinstance(value, (list, tuple)):
        return [found for i, v in enumerate(value) for found in bool_arrays(v, f"{path}[{i}]")]
    return [(path, value)] if isinstance(value, np.ndarray) and value.dtype == np.bool_ else []


def assert_canonical_bools(result):
    # A bool array is one byte an entry: only 0 and 1 are False and True. Any
    # other byte reads as True in tolist() yet counts as itself in sum().
    found = bool_arrays(result)
    assert found
    for path, a in found:
        assert set(np.unique(a.view(np.uint8)).tolist()) <= {0, 1}, path


def test_rows_carry_every_field(k, fake):
    times = np.array([60100.0, 60050.0, 60200.0])
    d = k._propagate(**args(2, times_mjd_tdb=times))
    assert_canonical_bools(d)
    assert list(d) == ROW_KEYS + WIDE_KEYS + ["mixtures", "events"]
    n, kk, jj = 6, np.repeat([0, 1], 3), np.tile([0, 1, 2], 2)
    r = np.arange(n)
    assert d["orbit_ids"] == ["id0"] * 3 + ["id1"] * 3 and d["object_ids"] == ["obj0"] * 3 + ["obj1"] * 3
    np.testing.assert_array_equal(d["epochs"], times[jj] + 0.001 * kk)
    for m, key in enumerate(["x", "y", "z", "vx", "vy", "vz"]):
        np.testing.assert_array_equal(d[key], 1000.0 * kk + 10.0 * jj + m + 0.5)
    assert d["origins"].dtype == np.int32 and d["origins"].tolist() == [10, 399, 2000433] * 2
    assert d["frames"].dtype == np.int32 and d["frames"].tolist() == ((kk + jj) % 3).tolist()
    assert d["has_covariance"].tolist() == (r % 2 == 0).tolist()
    for i in range(n):
        expected = (1000.0 * i + np.arange(36) + 0.25).reshape(6, 6) if i % 2 == 0 else np.zeros((6, 6))
        np.testing.assert_array_equal(d["covariances"][i], expected)
    assert d["has_stm"].tolist() == [True, True, False, True, False, True]
    np.testing.assert_array_equal(d["stms"][1], (-1000.0 - np.arange(36) - 0.75).reshape(6, 6))
    assert np.isnan(d["stms"][2]).all()
    assert d["has_stt"].tolist() == [True] + [False] * 5
    np.testing.assert_array_equal(d["stts"][0], (0.5 * np.arange(216) + 7.0).reshape(6, 6, 6))
    assert np.isnan(d["stts"][1:]).all() and d["stts"].shape == (6, 6, 6, 6)
    assert d["resolved_kind"].dtype == np.uint8 and d["resolved_kind"].tolist() == [0, 1, 2, 3, 4, 5]
    assert d["non_grav_cross"] == [None, list(300.0 + np.arange(18.0))] + [None] * 4
    assert d["wide_columns"] == [["thrust[1].z"]] + [None] * 5
    assert d["wide_state"] == [list(40.0 + np.arange(6.0))] + [None] * 5
    assert (d["wide_pair_a"], d["wide_pair_b"], d["wide_pair_value"]) == (
        [["DT"]] + [None] * 5, [["AMRAT"]] + [None] * 5, [[0.125]] + [None] * 5)
    assert "tagged_covariance" not in d
    # The target epochs reach the engine as given, in their order.
    _, _, _, epochs, used = last_request(fake)
    assert epochs == times.tolist() and used == 0
    del d
    assert balanced(fake)


def test_events_and_mixtures(k, fake):
    d = k._propagate(**args(3, orbit_ids=["a", "b", "c"], object_ids=["A", "B", "C"]))
    ev = d["events"]
    assert list(ev) == EVENT_KEYS
    assert ev["orbit_ids"] == ["b", "mystery"] and ev["object_ids"] == ["B", ""]
    assert ev["event_types"] == ["periapsis", "covariance_regime_change"]
    assert ev["bodies"] == ["asteroid_433", ""] and ev["body_naif_ids"].tolist() == [2000433, -1]
    for slot, key in enumerate(EVENT_DOUBLES):
        if key is not None:
            assert ev[key].dtype == np.float64 and ev[key].tolist() == [slot + 0.5, 100.0 + slot + 0.5], key
    assert ev["n_periapses"].dtype == np.int32 and ev["n_periapses"].tolist() == [3, -1]
    assert ev["previous_kind"].dtype == np.int16 and ev["previous_kind"].tolist() == [2, -1]
    assert ev["regime_resolved_kind"].tolist() == [5, -1]
    m = d["mixtures"]
    assert list(m) == ["mixture_orbit_index", "mixture_orbit_id", "mixture_ca_epoch_mjd_tdb",
                       "mixture_component_index", "mixture_weight", "mixture_mean", "mixture_covariance",
                       "mixture_frame", "mixture_origin"]
    # Only the last chain has components: two groups, the first of two taken from offset 1.
    assert m["mixture_orbit_index"].dtype == np.uint32 and m["mixture_orbit_index"].tolist() == [2, 2, 2]
    assert m["mixture_orbit_id"] == ["c"] * 3
    assert m["mixture_ca_epoch_mjd_tdb"].tolist() == [60010.25, 60010.25, 60020.75]
    assert m["mixture_component_index"].tolist() == [0, 1, 0]
    assert m["mixture_weight"].tolist() == [0.2, 0.30000000000000004, 0.1]
    np.testing.assert_array_equal(m["mixture_mean"], [10.0 * i + np.arange(6.0) for i in (1, 2, 0)])
    np.testing.assert_array_equal(m["mixture_covariance"],
                                  [(100.0 * i + np.arange(36.0)).reshape(6, 6) for i in (1, 2, 0)])
    assert m["mixture_frame"].tolist() == [1, 2, 0] and m["mixture_origin"].tolist() == [399, 2000433, 10]
    del d
    # Fewer caller ids than orbits would leave rows without theirs: refused before the engine.
    fake.fake_reset()
    with pytest.raises(ValueError, match="^orbit_ids has 1 entries but epochs has 3: one entry per orbit$"):
        k._propagate(**args(3, orbit_ids=["a"], object_ids=[]))
    assert fake.counts()[2] == 0 and balanced(fake)


def test_tagged_covariance_series(k, fake):
    d = k._propagate(**args(2), with_tagged_covariance=True)
    assert list(d)[-3:] == ["tagged_covariance", "mixtures", "events"]
    t = d["tagged_covariance"]
    assert list(t) == ["matrix", "state", "kind", "mc_seed", "has_mc_seed", "mean_shift_prop", "has_mean_shift_prop",
                       "mean_shift_input", "has_mean_shift_input", "quality", "quality_min_eig",
                       "quality_kappa_state", "non_grav", "thrust_segments", "solved_width", "target_functional",
                       "origin", "frame", "has_tagged"] + WIDE_KEYS
    # Orbit 1's series is one entry short: its last row has no entry.
    rows = [(0, 0), (0, 1), (0, 2), (1, 0), (1, 1)]
    assert t["has_tagged"].tolist() == [True] * 5 + [False]
    for r, (kk, i) in enumerate(rows):
        base = 10000.0 * kk + 100.0 * i
        np.testing.assert_array_equal(t["matrix"][r], (base + np.arange(36) + 0.25).reshape(6, 6))
        np.testing.assert_array_equal(t["state"][r], base + np.arange(6) + 0.5)
    assert not t["matrix"][5].any() and not t["state"][5].any()
    assert t["kind"].dtype == np.uint8 and t["kind"].tolist() == [0, 1, 2, 1, 2, 0]
    assert t["mc_seed"].dtype == np.uint64
    assert t["mc_seed"].tolist() == [12345678901234567, 0, 0, 12345678901234568, 0, 0]
    assert t["has_mc_seed"].tolist() == [True, False, False, True, False, False]
    assert t["has_mean_shift_prop"].tolist() == [False, True, False, False, True, False]
    np.testing.assert_array_equal(t["mean_shift_prop"][1], 150.0 + np.arange(6))
    assert not t["mean_shift_prop"][0].any()
    assert t["has_mean_shift_input"].tolist() == [True, False, False, True, False, False]
    np.testing.assert_array_equal(t["mean_shift_input"][3], 10060.0 + np.arange(6))
    assert t["quality"].tolist() == [0, 1, 2, 0, 1, 0]
    q_min, q_kappa = t["quality_min_eig"], t["quality_kappa_state"]
    assert np.isnan(q_min[[0, 3, 5]]).all() and q_min[[1, 2, 4]].tolist() == [100.125, 200.125, 10100.125]
    assert np.isnan(q_kappa).all()  # no code 3 among three entries per orbit
    assert t["non_grav"].shape == (6, 3)
    assert t["non_grav"].tolist() == [[True, False, False], [True, False, True], [True, False, False],
                                      [True, False, False], [True, False, True], [False, False, False]]
    assert t["thrust_segments"].dtype == np.uint32 and t["thrust_segments"].tolist() == [1, 1, 1, 2, 2, 0]
    assert t["solved_width"].tolist() == [8, 9, 10, 8, 9, 0]
    assert t["target_functional"].tolist() == [0, 1, 0, 0, 1, 0]
    assert t["origin"].tolist() == [399, 0, 2000007, 399, 0, 0]
    assert t["frame"].tolist() == [0, 1, 2, 0, 1, 0]
    # Joint records: a cross block at each orbit's first epoch, a DT column on every row with an entry.
    assert t["non_grav_cross"] == [list(500.0 + np.arange(18.0)), None, None, list(600.0 + np.arange(18.0)), None,
                                   None]
    assert t["wide_columns"] == [["DT"]] * 5 + [None]
    assert t["wide_state"][4] == [70.0 + 10.0 * 1 + 1 + 0.01 * m for m in range(6)]
    del d, t
    assert balanced(fake)


def test_tagged_series_longer_than_its_epochs_keeps_to_its_rows(k, fake):
    # Orbits 0 and 2 have two entries beyond their four epochs; orbit 1 none at all.
    fake.fake_propagation_mode(7)
    times = np.array([60100.0, 60050.0, 60200.0, 60300.0])
    t = k._propagate(**args(3, times_mjd_tdb=times), with_tagged_covariance=True)["tagged_covariance"]
    assert len(t["has_tagged"]) == 12
    assert t["has_tagged"].tolist() == [True] * 4 + [False] * 4 + [True] * 4
    assert not t["matrix"][4:8].any() and not t["state"][4:8].any() and t["kind"][4:8].tolist() == [0] * 4
    np.testing.assert_array_equal(t["state"][11], 20300.0 + np.arange(6) + 0.5)
    # Quality codes 0 to 3 along each orbit's epochs: 1 and 2 give the smallest eigenvalue, 3 the kappa index.
    assert t["quality"].tolist() == [0, 1, 2, 3, 0, 0, 0, 0, 0, 1, 2, 3]
    q_min, q_kappa = t["quality_min_eig"], t["quality_kappa_state"]
    assert q_min[[1, 2, 9, 10]].tolist() == [100.125, 200.125, 20100.125, 20200.125]
    assert np.isnan(q_min[[0, 3, 4, 5, 6, 7, 8, 11]]).all()
    assert q_kappa[[3, 11]].tolist() == [300.375, 20300.375]
    assert np.isnan(np.delete(q_kappa, [3, 11])).all()
    assert t["wide_columns"] == [["DT"]] * 4 + [None] * 4 + [["DT"]] * 4
    del t
    assert balanced(fake)


def test_request_reaches_the_engine(k, fake):
    config = {
        "force_model": "BASIC", "excluded_perturbers_naif": [399, 2000433], "uncertainty_method": "Gaussian_Mixture",
        "compute_stm": True, "frame": "Ecliptic_J2000",
        "events": {"close_approaches": False, "impacts": np.bool_(False), "atmospheric": True,
                   "possible_impacts": False, "shadow_events": False, "body_filter_naif": [301],
                   "dense_output": True, "dense_output_cadence_days": 0.5},
        "diagnostics": {"sensitivity": True, "keyholes": True, "sample_stride": 4, "lyapunov_threshold": 3,
                        "sensitivity_threshold": None},
        "num_threads": 3,
        "advanced": {"integrator": "DOP853", "epsilon": 1e-11, "dt_initial": 0.25, "encounter_timescale_divisor": 7.5,
                     "max_steps": 11, "max_dense_steps": 12, "cache_integrator_steps": True,
                     "origin_switching": {"enabled": False, "hysteresis": 0.375}},
        "ephemeris_overlap_policy": "Exclude_And_Integrate",
    }
    k._propagate(**args(1, force_model=1, uncertainty_method=5, gm_threshold=2.5, gm_max_depth=4,
                        gm_components_per_split=6, epsilon=1e-10, num_threads=9), propagation_config_dict=config)
    o, naif, orbits, _, _ = last_request(fake)
    assert (o.get("I", 0), o.get("Q", 8), o.get("B", 112), o.get("I", 116)) == (1, 2, 1, 1)
    assert naif[:2] == [399, 2000433] and naif[8] == 301 and o.get("Q", 128) == 1
    # The method the arguments and the dictionary both name: mixture, with the arguments' three knobs only.
    assert o.get("B", 24) == 5 and (o.get("d", 24 + 56), o.get("Q", 24 + 72), o.get("Q", 24 + 80)) == (2.5, 4, 6)
    assert (o.get("d", 24 + 8), o.get("Q", 24 + 24), o.get("B", 24 + 32)) == (0.0, 0, 0)
    assert [o.get("B", 120 + i) for i in range(5)] == [0, 0, 1, 0, 0]
    assert (o.get("B", 144), o.get("d", 152)) == (1, 0.5)
    assert [o.get("B", 160 + i) for i in range(5)] == [1, 0, 0, 1, 0] and o.get("Q", 168) == 4
    assert math.isnan(o.get("d", 176)) and o.get("d", 184) == 3.0 and math.isnan(o.get("d", 192))
    assert o.get("Q", 200) == 3
    assert (o.get("I", 208), o.get("d", 216), o.get("d", 224)) == (1, 1e-11, 0.25) and math.isnan(o.get("d", 232))
    assert (o.get("d", 240), o.get("Q", 248), o.get("Q", 256), o.get("B", 264)) == (7.5, 11, 12, 1)
    assert (o.get("B", 272), o.get("d", 280), o.get("I", 288)) == (2, 0.375, 1)
    # The orbit record: TDB epoch, elements, photometry (HG for system 0).
    assert struct.unpack_from("<7d", orbits, 0) == (60000.0, 1.2, 0.1, 5.0, 30.0, 40.0, 50.0)
    assert struct.unpack_from("<i", orbits, 688)[0] == 0 and struct.unpack_from("<3d", orbits, 696) == (18.0, 0.15, 0.0)
    assert balanced(fake)


def test_defaults_reach_the_engine(k, fake):
    k._propagate(**args(1, uncertainty_method=3, mc_seed=None, epsilon=0.0))
    o, naif, _, _, _ = last_request(fake)
    assert (o.get("I", 0), o.get("Q", 8), o.get("Q", 16), o.get("I", 116)) == (2, 0, 0, 0)
    assert (o.get("B", 24), o.get("Q", 24 + 24), o.get("B", 24 + 32), o.get("Q", 24 + 40)) == (3, 1000, 0, 0)
    assert [o.get("B", 120 + i) for i in range(5)] == [1] * 5 and o.get("Q", 128) == 0 and o.get("Q", 136) == 0
    assert (o.get("B", 144), o.get("d", 152)) == (0, 5 / 1440)
    assert (o.get("I", 208), o.get("d", 216), o.get("d", 240)) == (0, 1e-9, 1000.0)
    assert math.isnan(o.get("d", 224)) and math.isnan(o.get("d", 232)) and math.isnan(o.get("d", 176))
    assert (o.get("Q", 248), o.get("Q", 256), o.get("B", 264)) == (10000000, 100000, 0)
    assert (o.get("B", 272), o.get("d", 280), o.get("I", 288), o.get("Q", 200)) == (1, 0.2, 0, 0)


class NoModule(type):
    @property
    def __module__(cls):
        raise AttributeError("no module")


class bool_(metaclass=NoModule):  # noqa: N801 named as NumPy's boolean scalar, with no __module__ to tell it apart
    pass


class RaisingLower(str):
    def lower(self):
        raise KeyError("no lower case here")


class NumberLower(str):
    def lower(self):
        return 15


@pytest.mark.parametrize("config, exc, text", [
    ({"advanced": {"epsilon": -1e-9}}, ValueError, "advanced.epsilon must be a non-negative number"),
    # A name whose lower case cannot be had or is no text is refused with what went wrong.
    ({"advanced": {"integrator": RaisingLower("GR15")}}, KeyError, "no lower case here"),
    ({"advanced": {"integrator": NumberLower("GR15")}}, TypeError, None),
    ({"advanced": {"epsilon": math.nan}}, ValueError, "advanced.epsilon must be a non-negative number"),
    ({"events": {"dense_output_cadence_days": -0.5}}, ValueError, "events.dense_output_cadence_days must be"),
    ({"advanced": {"origin_switching": {"hysteresis": math.nan}}}, ValueError,
     "advanced.origin_switching.hysteresis must be"),
    ({"force_model": "Full"}, ValueError, "unknown force_model: full"),
    ({"force_model": ""}, ValueError, "unknown force_model: "),
    ({"uncertainty_method": "magic"}, ValueError, "unknown uncertainty_method: magic"),
    ({"frame": "ecliptic j2000"}, ValueError, "unknown frame: ecliptic j2000"),
    ({"advanced": {"integrator": "IAS15"}}, ValueError,
     'advanced.integrator = "ias15"; valid choices are "GR15" (default) and "DOP853". IAS15 is not built into the '
     'korvanis distribution.'),
    ({"ephemeris_overlap_policy": "x"}, ValueError,
     'unknown ephemeris_overlap_policy: "x"; valid choices are "substitute_spk" and "exclude_and_integrate"'),
    ({"excluded_perturbers_naif": [399, 3]}, ValueError, "unknown NAIF id in excluded_perturbers: 3"),
    ({"events": {"body_filter_naif": [2000000]}}, ValueError, "unknown NAIF id in body_filter: 2000000"),
    ({"excluded_perturbers_naif": "399"}, TypeError,
     "propagation_config_dict['excluded_perturbers_naif']: expected a sequence such as a list, not a single str"),
    ({"excluded_perturbers_naif": None}, TypeError,
     "propagation_config_dict['excluded_perturbers_naif']: 'NoneType' object is not a sequence"),
    ({"excluded_perturbers_naif": [2 ** 40]}, OverflowError, "out of range integral type conversion attempted"),
    ({"events": None}, TypeError,
     "propagation_config_dict['events'] must be a dict (keys: 'close_approaches', 'impacts', 'atmospheric', "
     "'possible_impacts', 'shadow_events', 'body_filter_naif', 'dense_output', 'dense_output_cadence_days'), "
     "not 'NoneType'"),
    ({"advanced": {"origin_switching": 1.5}}, TypeError,
     "propagation_config_dict['advanced']['origin_switching'] must be a dict (keys: 'enabled', 'hysteresis'), "
     "not 'float'"),
    ({"compute_stm": bool_()}, TypeError,
     "propagation_config_dict['compute_stm']: 'bool_' object is not a bool"),
    ({"compute_stm": 1}, TypeError,
     "propagation_config_dict['compute_stm']: 'int' object is not a bool"),
    ({"num_threads": -1}, ValueError, "propagation_config_dict['num_threads']: must be a non-negative int, got -1"),
    ({"force_model": 2}, TypeError,
     "propagation_config_dict['force_model']: 'int' object is not a str"),
])
def test_config_refusals(k, fake, config, exc, text):
    with pytest.raises(exc) as info:
        k._propagate(**args(1), propagation_config_dict=config)
    assert type(info.value) is exc and (text is None or text in str(info.value))
    assert fake.counts()[2] == 0  # nothing reached the engine


def test_config_none_values_leave_fields(k, fake):
    k._propagate(**args(1, num_threads=5), propagation_config_dict={"num_threads": None,
                                                                    "advanced": {"epsilon": None}})
    o = last_request(fake)[0]
    assert o.get("Q", 200) == 5 and o.get("d", 216) == 1e-9


@pytest.mark.parametrize("changes, exc, text", [
    (dict(epsilon=-1e-9), ValueError, "epsilon must be a non-negative number"),
    (dict(epsilon=math.nan), ValueError, "epsilon must be a non-negative number"),
    (dict(force_model=3), RuntimeError, "unknown or unsupported force model tier: 3"),
    (dict(force_model=-1), RuntimeError, "unknown or unsupported force model tier: -1"),
    (dict(uncertainty_method=6), ValueError, "unsupported uncertainty_method 6; expected 0 (FIRST_ORDER)"),
    (dict(force_model=2 ** 31), OverflowError, "out of range integral type conversion attempted"),
    (dict(representations=np.ones(1, dtype=np.int64)), TypeError, "argument 'representations': "),
    (dict(orbit_ids="id0"), TypeError, "argument 'orbit_ids': "),
    (dict(gm_threshold=None), TypeError, "argument 'gm_threshold': "),
    (dict(with_tagged_covariance=1), TypeError, "argument 'with_tagged_covariance': "),
    (dict(builtsystem=object()), TypeError, "argument 'builtsystem': "),
    (dict(propagation_config_dict=[]), TypeError, "argument 'propagation_config_dict': "),
    (dict(thrust_arcs=[None, None]), ValueError, "thrust_arcs has 2 entries but epochs has 1: one entry per orbit"),
    (dict(wide_state=[None, None]), ValueError, "wide_state has 2 entries but epochs has 1: one entry per orbit"),
    (dict(frames=np.array([3], dtype=np.int32)), RuntimeError, "unknown frame code: 3 (code -1)"),
    (dict(phot_system=np.array([3], dtype=np.int32)), ValueError, "phot_system[0] is 3"),
])
def test_argument_refusals(k, fake, changes, exc, text):
    with pytest.raises(exc) as info:
        k._propagate(**args(1, **changes))
    assert type(info.value) is exc and text in str(info.value)
    assert fake.counts()[2] == 0


class VelocityTangent:  # a steering law is told by its class name
    pass


def thrust_with_isp(isp):
    arc = types.SimpleNamespace(steering=VelocityTangent(), central_body=399, isp_s=isp, start_mjd_tdb=60001.0,
                                end_mjd_tdb=60002.5, thrust_n=0.5, mass_kg=1200.0, sharpness=40.0)
    return types.SimpleNamespace(arcs=[arc], dv_corrections=[], correction_covariances=[])


@pytest.mark.parametrize("isp, text", [("310", "must be real number, not str"), ([310.0], "not list")])
def test_an_isp_that_is_no_number_stops_before_the_engine(k, fake, isp, text):
    with pytest.raises(TypeError) as info:
        k._propagate(**args(2, thrust_arcs=[None, thrust_with_isp(isp)]))
    assert type(info.value) is TypeError and text in str(info.value)
    assert fake.counts()[2] == 0


class ConstantRTN:
    def __init__(self):
        self.alpha_rad, self.beta_rad = 0.25, -0.5


class InertialFixed:
    def __init__(self):
        self.direction = [0.0, 0.6, 0.8]


def thrust_missing(steering, where, name):
    thrust = thrust_with_isp(310.0)
    arc = thrust.arcs[0]
    arc.steering = steering
    delattr(arc.steering if where == "steering" else arc, name)
    return thrust


# Every attribute a thrust arc or its steering law is read through, missing:
# the AttributeError of that attribute, before the engine is asked anything.
MISSING = [(VelocityTangent, "arc", name) for name in ("steering", "central_body", "isp_s", "start_mjd_tdb",
                                                       "end_mjd_tdb", "thrust_n", "mass_kg", "sharpness")] + [
    (ConstantRTN, "steering", "alpha_rad"), (ConstantRTN, "steering", "beta_rad"),
    (InertialFixed, "steering", "direction")]


@pytest.mark.parametrize("law, where, name", MISSING, ids=[f"{c[0].__name__}-{c[2]}" for c in MISSING])
def test_a_missing_thrust_attribute_is_refused_naming_it(k, fake, law, where, name):
    with pytest.raises(AttributeError) as info:
        k._propagate(**args(2, thrust_arcs=[None, thrust_missing(law(), where, name)]))
    assert type(info.value) is AttributeError and f"'{name}'" in str(info.value)
    assert fake.counts()[2] == 0


@pytest.mark.parametrize("law", [VelocityTangent, ConstantRTN, InertialFixed])
def test_every_steering_law_with_its_attributes_reaches_the_engine(k, fake, law):
    thrust = thrust_with_isp(310.0)
    thrust.arcs[0].steering = law()
    k._propagate(**args(2, thrust_arcs=[None, thrust]))
    assert fake.counts()[2] > 0


@pytest.mark.parametrize("mode, exc, text", [
    (1, RuntimeError, "C ABI returned unknown covariance kind tag: 6 (code -1)"),
    (2, RuntimeError, "C ABI returned 1 mixture chains for 2 input orbits; the contract is one chain per orbit"),
    (4, RuntimeError, "sensitivity data do not match (code -2)"),
    (8, RuntimeError, "sensitivity data do not match (code -7)"),
    (9, RuntimeError, "sensitivity data do not match (code -9)"),
    (5, RuntimeError, "C ABI returned unknown covariance kind tag: 9 (code -1)"),
    (6, RuntimeError, "orbit or epoch index out of range (code -8)"),
])
def test_failed_reads_free_everything_once(k, fake, mode, exc, text):
    fake.fake_propagation_mode(mode)
    with pytest.raises(exc) as info:
        k._propagate(**args(2), with_tagged_covariance=True)
    assert type(info.value) is exc and text in str(info.value)
    assert balanced(fake)


@pytest.mark.parametrize("mode", [4, 8, 9], ids=["code -2", "code -7", "code -9"])
def test_sampling_methods_refusal_leaves_rows_without_series(k, fake, mode):
    # The same refusal that raises for a first-order request (above) means
    # "no series" for Monte Carlo, whose covariance may not have been sampled.
    fake.fake_propagation_mode(mode)
    result = k._propagate(**args(2, uncertainty_method=3), with_tagged_covariance=True)
    assert_canonical_bools(result)
    t = result["tagged_covariance"]
    assert t["has_tagged"].tolist() == [False] * 3 + [True, True, False]
    assert balanced(fake)


def test_orbit_without_initial_covariance_has_no_series(k, fake):
    fake.fake_propagation_mode(3)
    t = k._propagate(**args(2), with_tagged_covariance=True)["tagged_covariance"]
    assert t["has_tagged"].tolist() == [False] * 3 + [True, True, False]
    assert np.isnan(t["quality_min_eig"][:3]).all() and not t["matrix"][:3].any()
    assert balanced(fake)


def test_engine_failure_and_builtsystem(k, fake):
    fake.fail(-2, "Propagation error: boom")
    with pytest.raises(RuntimeError) as info:
        k._propagate(**args(1))
    assert str(info.value) == "Propagation error: boom (code -2)"
    fake.fail(0, None)
    bs = k.BuiltSystem(2, 0)
    k._propagate(**args(1), builtsystem=bs)
    assert last_request(fake)[4] == 1
    fake.fail(-21, "frame differs")
    with pytest.raises(ValueError, match="^BuiltSystem identity guard: frame mismatch"):
        k._propagate(**args(1), builtsystem=bs)
    fake.fail(0, None)
    del bs
    assert balanced(fake)


def test_empty_batch_still_calls_the_engine(k, fake):
    d = k._propagate(**args(0, orbit_ids=[], object_ids=[]))
    assert fake.counts()[2] == 1
    assert d["covariances"].shape == (0, 6, 6) and d["stts"].shape == (0, 6, 6, 6) and d["orbit_ids"] == []
    assert not [key for key in WIDE_KEYS if key in d]
    assert d["mixtures"]["mixture_mean"].shape == (0, 6) and list(d["events"]) == EVENT_KEYS
    del d
    assert balanced(fake)


# Every flag and number of the configuration dict with its offset in the options
# record: (path of the key, value given, offset, format, value the record then holds).
CONFIG_FIELDS = [
    ("compute_stm", True, 112, "B", 1),
    ("events.close_approaches", False, 120, "B", 0),
    ("events.impacts", False, 121, "B", 0),
    ("events.atmospheric", False, 122, "B", 0),
    ("events.possible_impacts", False, 123, "B", 0),
    ("events.shadow_events", False, 124, "B", 0),
    ("events.dense_output", True, 144, "B", 1),
    ("events.dense_output_cadence_days", 0.5, 152, "d", 0.5),
    ("diagnostics.sensitivity", True, 160, "B", 1),
    ("diagnostics.nonlinearity", True, 161, "B", 1),
    ("diagnostics.lyapunov", True, 162, "B", 1),
    ("diagnostics.keyholes", True, 163, "B", 1),
    ("diagnostics.bifurcations", True, 164, "B", 1),
    ("diagnostics.sample_stride", 7, 168, "Q", 7),
    ("diagnostics.sensitivity_threshold", 1.25, 176, "d", 1.25),
    ("diagnostics.lyapunov_threshold", 2.25, 184, "d", 2.25),
    ("diagnostics.nonlinearity_threshold", 3.25, 192, "d", 3.25),
    ("num_threads", 3, 200, "Q", 3),
    ("advanced.dt_initial", 0.375, 224, "d", 0.375),
    ("advanced.dt_min", 0.0625, 232, "d", 0.0625),
    ("advanced.encounter_timescale_divisor", 7.5, 240, "d", 7.5),
    ("advanced.max_steps", 11, 248, "Q", 11),
    ("advanced.max_dense_steps", 13, 256, "Q", 13),
    ("advanced.cache_integrator_steps", True, 264, "B", 1),
    ("advanced.origin_switching.enabled", False, 272, "B", 2),
    ("advanced.origin_switching.hysteresis", 0.875, 280, "d", 0.875),
]


def options_raw(k, fake, config):
    k._propagate(**args(1), propagation_config_dict=config)
    return last_request(fake)[0].raw


@pytest.mark.parametrize("path, value, offset, fmt, expected", CONFIG_FIELDS, ids=[f[0] for f in CONFIG_FIELDS])
def test_each_config_key_sets_its_own_field_alone(k, fake, path, value, offset, fmt, expected):
    # A misspelt key would leave the default; a key routed to another field
    # would change that field: every other field must keep its default bytes.
    defaults = options_raw(k, fake, {})
    config = value
    for part in reversed(path.split(".")):
        config = {part: config}
    raw = options_raw(k, fake, config)
    got = struct.unpack_from("<" + fmt, raw, offset)[0]
    assert got == expected and raw[offset:offset + struct.calcsize(fmt)] != defaults[
        offset:offset + struct.calcsize(fmt)]
    for _, _, other, other_fmt, _ in CONFIG_FIELDS:
        if other != offset:
            size = struct.calcsize(other_fmt)
            assert raw[other:other + size] == defaults[other:other + size], other
    assert balanced(fake)
