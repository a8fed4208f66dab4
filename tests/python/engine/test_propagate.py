"""_propagate on the sample DE405 data set against the C interface called
directly through ctypes with the same records: rows, events and covariance
series equal array for array, for one orbit and for a batch. The records and
options are packed here at the offsets the C header asserts, independently of
the module's own conversion."""
import ctypes
import math
import os
import struct
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from c_orbit import orbit_record  # noqa: E402

SAMPLE = os.environ["KORVANIS_TEST_SAMPLE_DATA"]
NAN = math.nan


@pytest.fixture(scope="module")
def lib():
    lib = ctypes.CDLL(os.environ["KORVANIS_TEST_ENGINE"])
    lib.korvanis_context_new_minimal.restype = ctypes.c_void_p
    lib.korvanis_context_new_minimal.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    lib.korvanis_propagate.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p,
                                       ctypes.c_size_t, ctypes.c_void_p, ctypes.c_void_p]
    lib.korvanis_propagation_result_free.argtypes = [ctypes.c_void_p]
    lib.korvanis_propagation_covariance_series_cartesian.argtypes = [ctypes.c_void_p, ctypes.c_size_t,
                                                                     ctypes.POINTER(ctypes.c_void_p)]
    lib.korvanis_tagged_covariance_series_free.argtypes = [ctypes.c_void_p]
    lib.korvanis_context_free.argtypes = [ctypes.c_void_p]
    lib.korvanis_last_error.restype = ctypes.c_char_p
    context = lib.korvanis_context_new_minimal(os.path.join(SAMPLE, "de405.bsp").encode(),
                                               os.path.join(SAMPLE, "gm_de405.tpc").encode())
    assert context
    lib.context = context
    yield lib
    lib.korvanis_context_free(context)


def options_record(force_model, compute_stm):
    """CPropagationOptions (296 bytes) with the module's defaults for a first-order request."""
    b = bytearray(296)
    struct.pack_into("<I", b, 0, force_model)
    struct.pack_into("<B", b, 112, compute_stm)
    struct.pack_into("<5B", b, 120, 1, 1, 1, 1, 1)
    struct.pack_into("<d", b, 152, 5 / 1440)
    struct.pack_into("<3d", b, 176, NAN, NAN, NAN)
    struct.pack_into("<d3d2QB", b, 216, 1e-9, NAN, NAN, 1000.0, 10000000, 100000, 0)
    struct.pack_into("<Bxxxxxxxd", b, 272, 1, 0.2)
    return bytes(b)


def engine_propagate(lib, orbits, times, force_model, compute_stm):
    empty = ctypes.create_string_buffer(1)
    records = b"".join(orbit_record(*o, empty) for o in orbits)
    buf = ctypes.create_string_buffer(records, len(records))
    epochs = (ctypes.c_double * len(times))(*times)
    opts = ctypes.create_string_buffer(options_record(force_model, compute_stm), 296)
    result = ctypes.create_string_buffer(64)
    status = lib.korvanis_propagate(lib.context, buf, len(orbits), epochs, len(times), opts, result)
    assert status == 0, lib.korvanis_last_error()
    rows_p, n_rows, _, events_p, n_events = struct.unpack_from("<QQQQQ", result.raw, 0)
    rows = ctypes.string_at(rows_p, 2576 * n_rows)
    events = ctypes.string_at(events_p, 304 * n_events) if n_events else b""
    out = {"rows": [rows[i * 2576:(i + 1) * 2576] for i in range(n_rows)], "events": []}
    for j in range(n_events):
        e = events[j * 304:(j + 1) * 304]
        texts = [ctypes.string_at(p).decode() if p else "" for p in struct.unpack_from("<4Q", e, 0)]
        out["events"].append((texts, e))
    series = []
    for kk in range(len(orbits)):
        p = ctypes.c_void_p()
        s = lib.korvanis_propagation_covariance_series_cartesian(result, kk, ctypes.byref(p))
        if s != 0:
            series.append(s)
            continue
        entries_p, count = struct.unpack_from("<QQ", ctypes.string_at(p, 16), 0)
        series.append([ctypes.string_at(entries_p + 528 * i, 528) for i in range(count)])
        lib.korvanis_tagged_covariance_series_free(p)
    out["series"] = series
    lib.korvanis_propagation_result_free(result)
    return out


def near_earth_orbits(k, t0):
    """Orbits that meet the Earth within days: Earth's state plus a closing offset."""
    e = k._get_states(399, 10, np.array([t0]), 0)
    r = np.array([e["x"][0], e["y"][0], e["z"][0]])
    v = np.array([e["vx"][0], e["vy"][0], e["vz"][0]])
    u = r / np.linalg.norm(r)
    w = np.cross(u, v / np.linalg.norm(v))
    cov = np.diag([1e-12] * 3 + [1e-16] * 3)
    close = (t0, list(r + 0.05 * u + 0.004 * w) + list(v - 0.005 * u), cov, 0, 0, 10)
    belt = (t0 - 3.0, [2.5, 0.3, 0.1, -0.002, 0.0105, 0.001], 0.5 * cov, 0, 1, 10)  # ecliptic
    bare = (t0, list(r + 0.06 * u - 0.003 * w) + list(v - 0.006 * u), None, 0, 0, 10)
    return [close, belt, bare]


def columns(orbits):
    n = len(orbits)
    return dict(
        epochs=np.array([o[0] for o in orbits]), elements=np.array([o[1] for o in orbits], dtype=float),
        covariances=np.array([o[2] if o[2] is not None else np.full((6, 6), 7.0) for o in orbits]),
        has_covariance=np.array([o[2] is not None for o in orbits]),
        representations=np.array([o[3] for o in orbits], dtype=np.int32),
        frames=np.array([o[4] for o in orbits], dtype=np.int32), origins=np.array([o[5] for o in orbits], dtype=np.int32),
        a1s=np.zeros(n), a2s=np.zeros(n), a3s=np.zeros(n), phot_h=np.full(n, NAN), phot_slope1=np.zeros(n),
        phot_system=np.full(n, -1, dtype=np.int32))


def check_rows(d, expected, n_orbits, ids):
    rows = expected["rows"]
    assert len(d["epochs"]) == len(rows)
    for i, row in enumerate(rows):
        epoch, *state = struct.unpack_from("<7d", row, 0)
        origin, frame = struct.unpack_from("<iI", row, 56)
        assert d["epochs"][i] == epoch and [d[c][i] for c in ("x", "y", "z", "vx", "vy", "vz")] == state
        assert (d["origins"][i], d["frames"][i]) == (origin, frame)
        for key, flag_key, off, flag_off, shape in (("covariances", "has_covariance", 64, 352, (6, 6)),
                                                    ("stms", "has_stm", 360, 648, (6, 6)),
                                                    ("stts", "has_stt", 656, 2384, (6, 6, 6))):
            has = row[flag_off] != 0
            assert d[flag_key][i] == has
            if has:
                block = np.frombuffer(row, dtype="<f8", count=int(np.prod(shape)), offset=off).reshape(shape)
                np.testing.assert_array_equal(d[key][i], block)
        assert d["resolved_kind"][i] == row[2385]
        assert d["orbit_ids"][i] == ids[i // (len(rows) // n_orbits)]


EVENT_FIELDS = [("distance_au", 48), ("distance_km", 56), ("relative_velocity_au_day", 64), ("kappa", 80),
                ("two_body_energy", 104), ("jacobi_constant", 112), ("impact_latitude_deg", 152),
                ("relative_x", 192), ("relative_vz", 232), ("effective_radius_km", 248), ("sigma_distance_au", 256),
                ("ip_linear", 264), ("ip_second_order", 272), ("ip_mc", 296)]


def check_events(ev, expected, ids):
    assert len(ev["event_types"]) == len(expected["events"]) > 0
    for j, (texts, e) in enumerate(expected["events"]):
        assert ev["event_types"][j] == texts[0]
        assert ev["orbit_ids"][j] == ids[int(texts[1][len("orbit_"):])]
        assert ev["body_naif_ids"][j] == struct.unpack_from("<i", e, 32)[0]
        assert ev["epochs"][j] == struct.unpack_from("<d", e, 40)[0]
        for key, off in EVENT_FIELDS:
            got, want = ev[key][j], struct.unpack_from("<d", e, off)[0]
            assert got == want or (math.isnan(got) and math.isnan(want)), key
        assert ev["n_periapses"][j] == max(struct.unpack_from("<i", e, 144)[0], -1)


def check_series(t, expected, n_epochs):
    for kk, series in enumerate(expected["series"]):
        rows = range(kk * n_epochs, (kk + 1) * n_epochs)
        if isinstance(series, int):  # refused: no entries for this orbit
            assert not t["has_tagged"][list(rows)].any()
            continue
        assert len(series) == n_epochs
        for r, entry in zip(rows, series):
            assert t["has_tagged"][r]
            np.testing.assert_array_equal(t["state"][r], struct.unpack_from("<6d", entry, 8))
            np.testing.assert_array_equal(t["matrix"][r].ravel(), struct.unpack_from("<36d", entry, 56))
            assert t["kind"][r] == entry[344] and t["quality"][r] == entry[473]
            assert (t["frame"][r], t["origin"][r]) == struct.unpack_from("<Ii", entry, 492)
            assert t["solved_width"][r] == struct.unpack_from("<i", entry, 508)[0]


def test_batch_matches_the_c_interface(ctx, lib):
    t0 = 60000.0
    orbits = near_earth_orbits(ctx, t0)
    times = [t0 + 4.0, t0 + 12.0, t0 + 25.0]
    ids = ["close", "belt", "bare"]
    d = ctx._propagate(ids, ["C", "B", "X"], **columns(orbits), times_mjd_tdb=np.array(times), force_model=1,
                       uncertainty_method=0, propagation_config_dict={"compute_stm": True},
                       with_tagged_covariance=True)
    expected = engine_propagate(lib, orbits, times, 1, 1)
    check_rows(d, expected, 3, ids)
    assert d["has_stm"].all() and d["has_covariance"].tolist() == [True] * 6 + [False] * 3
    check_events(d["events"], expected, ids)
    assert "periapsis" in d["events"]["event_types"]
    check_series(d["tagged_covariance"], expected, len(times))
    # The orbit without an initial covariance has no series; the call still succeeds.
    assert isinstance(expected["series"][2], int) and expected["series"][2] == -3


def test_single_orbit_matches_the_c_interface(ctx, lib):
    t0 = 60000.0
    orbit = near_earth_orbits(ctx, t0)[:1]
    times = [t0 + 25.0, t0 + 2.0]  # descending targets reach the engine as given
    d = ctx._propagate(["one"], ["O"], **columns(orbit), times_mjd_tdb=np.array(times), force_model=1,
                       uncertainty_method=0, with_tagged_covariance=True)
    expected = engine_propagate(lib, orbit, times, 1, 0)
    check_rows(d, expected, 1, ["one"])
    check_events(d["events"], expected, ["one"])
    check_series(d["tagged_covariance"], expected, len(times))


def test_engine_refusals_surface(ctx):
    orbit = near_earth_orbits(ctx, 60000.0)[:1]
    with pytest.raises(RuntimeError) as info:
        ctx._propagate(["one"], ["O"], **columns(orbit), times_mjd_tdb=np.zeros(0), force_model=1,
                       uncertainty_method=0)
    assert str(info.value).endswith("(code -1)")
    b = ctx.BuiltSystem(1, 1)
    with pytest.raises(ValueError, match="^BuiltSystem identity guard: frame mismatch"):
        ctx._propagate(["one"], ["O"], **columns(orbit), times_mjd_tdb=np.array([60001.0]), force_model=1,
                       uncertainty_method=0, builtsystem=b)


def test_a_misspelt_setting_is_refused_not_run_with_its_default(ctx):
    orbit = near_earth_orbits(ctx, 60000.0)[:1]

    def run(config):
        return ctx._propagate(["one"], ["O"], **columns(orbit), times_mjd_tdb=np.array([60001.0]), force_model=1,
                              uncertainty_method=0, propagation_config_dict=config)

    assert run({"compute_stm": True})["has_stm"].all()
    with pytest.raises(ValueError) as info:
        run({"computestm": True})
    assert str(info.value).startswith(
        "propagation_config_dict has an unknown key 'computestm' (known keys: 'force_model', ")
    with pytest.raises(ValueError) as info:
        run({"advanced": {"origin_switching": {"enable": False}}})
    assert str(info.value) == ("propagation_config_dict['advanced']['origin_switching'] has an unknown key "
                               "'enable' (known keys: 'enabled', 'hysteresis')")


def test_monte_carlo_rows_carry_the_sample_covariance(ctx):
    # Each row holds its samples' covariance; the series reads it back tagged
    # MONTE_CARLO with the seed of the draws.
    orbit = near_earth_orbits(ctx, 60000.0)[:1]
    d = ctx._propagate(["one"], ["O"], **columns(orbit), times_mjd_tdb=np.array([60004.0, 59998.0]), force_model=1,
                       uncertainty_method=3, mc_n_samples=8, mc_seed=5, with_tagged_covariance=True)
    t = d["tagged_covariance"]
    assert d["has_covariance"].all() and not d["has_stm"].any() and (d["resolved_kind"] == 4).all()
    assert t["has_tagged"].all() and (t["kind"] == 4).all() and t["has_mc_seed"].all() and (t["mc_seed"] == 5).all()
    assert np.array_equal(t["matrix"], d["covariances"])
    assert (np.linalg.eigvalsh(d["covariances"]) > 0).all()


@pytest.mark.parametrize("n", [0, 1])
def test_monte_carlo_needs_two_samples(ctx, n):
    orbit = near_earth_orbits(ctx, 60000.0)[:1]
    with pytest.raises(RuntimeError) as info:
        ctx._propagate(["one"], ["O"], **columns(orbit), times_mjd_tdb=np.array([60004.0]), force_model=1,
                       uncertainty_method=3, mc_n_samples=n, mc_seed=5)
    assert str(info.value) == f"MONTE_CARLO n_samples is {n}: a sample covariance needs at least 2 samples (code -1)"


def test_gaussian_mixture_components_keep_the_first_order_covariance_across_the_encounter(ctx):
    # One split of three (threshold 0, depth 1) at the Earth passage of the
    # close orbit, given second so that its chain is not the first. The
    # components sit at their own close-approach epochs, so their mixture
    # equals the first-order covariance at the nominal one along the normal to
    # both the heliocentric and the Earth-relative velocity (timing shifts move
    # a state along those two only), and their mean equals the nominal state.
    t0 = 60000.0
    close, belt, _ = near_earth_orbits(ctx, t0)
    d = ctx._propagate(["belt", "close"], ["B", "C"], **columns([belt, close]), times_mjd_tdb=np.array([t0 + 12.0]),
                       force_model=1, uncertainty_method=5, gm_threshold=0.0, gm_max_depth=1,
                       gm_components_per_split=3)
    m, ev = d["mixtures"], d["events"]
    impacts = [j for j, t in enumerate(ev["event_types"]) if t == "possible_impact"]
    assert len(impacts) == 1 and ev["orbit_ids"][impacts[0]] == "close"
    t_ca = ev["epochs"][impacts[0]]
    assert m["mixture_orbit_index"].tolist() == [1, 1, 1] and m["mixture_orbit_id"] == ["close"] * 3
    assert m["mixture_component_index"].tolist() == [0, 1, 2]
    assert m["mixture_ca_epoch_mjd_tdb"].tolist() == [t_ca] * 3
    w, means, covs = m["mixture_weight"], m["mixture_mean"], m["mixture_covariance"]
    # Gauss–Hermite weights of three nodes (probabilists' Hermite, normalised).
    np.testing.assert_allclose(w, np.polynomial.hermite_e.hermegauss(3)[1] / math.sqrt(2 * math.pi), rtol=1e-14)
    assert math.isclose(w.sum(), 1.0, rel_tol=1e-15)
    nominal = ctx._propagate(["close"], ["C"], **columns([close]), times_mjd_tdb=np.array([t_ca]), force_model=1,
                             uncertainty_method=0)
    assert m["mixture_frame"].tolist() == [nominal["frames"][0]] * 3
    assert m["mixture_origin"].tolist() == [nominal["origins"][0]] * 3
    state = np.array([nominal[c][0] for c in ("x", "y", "z", "vx", "vy", "vz")])
    first = nominal["covariances"][0]
    for c in covs:
        np.testing.assert_allclose(c, c.T, rtol=0, atol=1e-14 * np.abs(c).max())
        assert np.linalg.eigvalsh(c).min() > -1e-12 * np.abs(c).max()
    mean = w @ means
    assert (np.abs(mean - state) < 1e-3 * np.sqrt(np.diag(first))).all()
    spread = sum(wi * np.outer(mi - mean, mi - mean) for wi, mi in zip(w, means))
    mixture = np.einsum("i,ijk->jk", w, covs) + spread
    earth = ctx._get_states(399, nominal["origins"][0], np.array([t_ca]), nominal["frames"][0])
    v_rel = state[3:] - [earth[c][0] for c in ("vx", "vy", "vz")]
    normal = np.cross(v_rel, state[3:])
    normal /= np.linalg.norm(normal)
    assert math.isclose(normal @ mixture[:3, :3] @ normal, normal @ first[:3, :3] @ normal, rel_tol=1e-7)
    # The split itself is not small: the spread of the means carries a large
    # share of the mixture's covariance.
    assert np.abs(spread).max() > 0.2 * np.abs(first[:3, :3]).max()


def test_tagged_series_rows_are_the_rows_covariances(ctx):
    # First order: each tagged entry is its row's state and covariance; an
    # orbit without initial covariance has neither. The ecliptic orbit's
    # entries are in its rows' frame and origin.
    t0 = 60000.0
    orbits = near_earth_orbits(ctx, t0)
    d = ctx._propagate(["close", "belt", "bare"], ["C", "B", "X"], **columns(orbits),
                       times_mjd_tdb=np.array([t0 + 3.0, t0 + 5.0]), force_model=1, uncertainty_method=0,
                       with_tagged_covariance=True)
    t = d["tagged_covariance"]
    assert t["has_tagged"].tolist() == d["has_covariance"].tolist() == [True] * 4 + [False] * 2
    for r in range(4):
        scale = np.abs(d["covariances"][r]).max()
        np.testing.assert_allclose(t["matrix"][r], d["covariances"][r], rtol=0, atol=1e-13 * scale)
        np.testing.assert_array_equal(t["state"][r], [d[c][r] for c in ("x", "y", "z", "vx", "vy", "vz")])
        assert (t["frame"][r], t["origin"][r]) == (d["frames"][r], d["origins"][r])
        assert (t["kind"][r], t["solved_width"][r]) == (d["resolved_kind"][r], 6)


def test_an_all_zero_g_law_is_the_standard_law_not_no_force(ctx):
    # Four copies of a main-belt orbit pushed outward by A1 = 1e-8 AU/day²:
    # the g(r) constants all 0, the standard law written out (alpha 1, r0 1 AU,
    # m 2, n 0, k 0), alpha 0 alone (no force), and no A1 at all. Over ten
    # days the push moves the orbit by about A1 (1 AU / r)² t² / 2 along the radius.
    t0, days, a1 = 60000.0, 10.0, 1e-8
    state = [2.5, 0.3, 0.1, -0.002, 0.0105, 0.001]
    laws = [(0, 0, 0, 0, 0), (1, 1, 2, 0, 0), (0, 1, 2, 0, 0), (0, 0, 0, 0, 0)]
    cols = columns([(t0, state, None, 0, 1, 10)] * 4)
    cols["a1s"] = np.array([a1, a1, a1, 0.0])
    law = np.array(laws, dtype=float).T
    d = ctx._propagate(list("abcd"), list("abcd"), **cols, times_mjd_tdb=np.array([t0 + days]), force_model=0,
                       uncertainty_method=0, ng_alphas=law[0], ng_r0s=law[1], ng_ms=law[2], ng_ns=law[3],
                       ng_ks=law[4])
    r = np.array([d["x"], d["y"], d["z"]]).T
    assert (r[0] == r[1]).all()
    np.testing.assert_allclose(r[2], r[3], rtol=0, atol=1e-15)
    radius = np.linalg.norm(state[:3])
    push = r[0] - r[3]
    expected = 0.5 * a1 / radius ** 2 * (days ** 2)
    assert np.linalg.norm(push) == pytest.approx(expected, rel=0.05)
    assert np.dot(push, r[3]) / (np.linalg.norm(push) * np.linalg.norm(r[3])) > 0.99  # outward
