"""_generate_ephemeris, _compute_impact_probabilities and _compute_b_planes on
the sample data directory against the C interface called directly through
ctypes with the same records: every value equal bit for bit. The records are
packed here at the offsets the C header asserts, independently of the
module's own conversion. Observatory sites and the asteroid masses of the
Standard tier come with the data directory, so the module runs in a child
interpreter with a context of its own; the flyby runs last three weeks."""
import ctypes
import math
import os
import pickle
import re
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from c_orbit import orbit_record  # noqa: E402

SAMPLE = os.environ["KORVANIS_TEST_SAMPLE_DATA"]
NAN = math.nan
ENTRY, IMPACT, BPLANE = 800, 560, 128


@pytest.fixture(scope="module")
def lib():
    lib = ctypes.CDLL(os.environ["KORVANIS_TEST_ENGINE"])
    lib.korvanis_context_free.argtypes = [ctypes.c_void_p]
    lib.korvanis_last_error.restype = ctypes.c_char_p
    vp, sz = ctypes.c_void_p, ctypes.c_size_t
    lib.korvanis_get_observers.argtypes = [vp, vp, sz, vp, sz, ctypes.c_uint32, ctypes.c_int32, vp]
    lib.korvanis_observer_result_free.argtypes = [vp]
    lib.korvanis_generate_ephemeris.argtypes = [vp, vp, sz, vp, sz, vp, vp]
    lib.korvanis_ephemeris_result_free.argtypes = [vp]
    for name in ("korvanis_compute_impact_probabilities", "korvanis_compute_b_planes"):
        getattr(lib, name).argtypes = [vp, vp, sz, vp, sz, vp, ctypes.c_double, sz, vp]
        getattr(lib, name + "_result_free").argtypes = [vp]
    lib.korvanis_context_from_data_dir_with.restype = ctypes.c_void_p
    lib.korvanis_context_from_data_dir_with.argtypes = [ctypes.c_char_p, ctypes.c_void_p]
    lib.korvanis_get_states.argtypes = [vp, ctypes.c_int32, ctypes.c_int32, vp, sz, ctypes.c_uint32, vp]
    lib.korvanis_state_result_free.argtypes = [vp]
    options = ctypes.create_string_buffer(struct.pack("<B3xi", 2, 3), 8)  # refresh off, Standard tier
    context = lib.korvanis_context_from_data_dir_with(os.path.join(SAMPLE, "datadir").encode(), options)
    assert context, lib.korvanis_last_error()
    lib.context = context
    yield lib
    lib.korvanis_context_free(context)


def orbit_buffer(orbits):
    empty = ctypes.create_string_buffer(1)
    records = b"".join(orbit_record(*o[:6], empty, phot=o[6]) for o in orbits)
    return ctypes.create_string_buffer(records, max(len(records), 1)), empty


def columns(orbits, photometry):
    n = len(orbits)
    d = dict(
        epochs=np.array([o[0] for o in orbits]), elements=np.array([o[1] for o in orbits], dtype=float),
        covariances=np.array([o[2] if o[2] is not None else np.full((6, 6), 7.0) for o in orbits]),
        has_covariance=np.array([o[2] is not None for o in orbits]),
        representations=np.array([o[3] for o in orbits], dtype=np.int32),
        frames=np.array([o[4] for o in orbits], dtype=np.int32), origins=np.array([o[5] for o in orbits], dtype=np.int32),
        a1s=np.zeros(n), a2s=np.zeros(n), a3s=np.zeros(n))
    if photometry:
        d.update(phot_h=np.array([o[6][0] if o[6] else NAN for o in orbits]),
                 phot_slope1=np.array([o[6][1] if o[6] else 0.0 for o in orbits]),
                 phot_system=np.array([0 if o[6] else -1 for o in orbits], dtype=np.int32))
    return d


def doubles(values):
    return struct.pack(f"<{len(values)}d", *values)


# ---- ephemerides ----

def engine_observer(lib, code, epoch):
    codes = (ctypes.c_char_p * 1)(code.encode())
    epochs = (ctypes.c_double * 1)(epoch)
    result = ctypes.create_string_buffer(16)
    assert lib.korvanis_get_observers(lib.context, codes, 1, epochs, 1, 0, 0, result) == 0
    p, count = struct.unpack_from("<QQ", result.raw, 0)
    assert count == 1
    rec = ctypes.string_at(p, 80)
    lib.korvanis_observer_result_free(result)
    state, night = struct.unpack_from("<6d", rec, 16), struct.unpack_from("<i", rec, 64)[0]
    return struct.pack("<4s4xd6diIi4x", code.encode(), epoch, *state, night, 0, 0)


def ephemeris_config(epsilon):
    """CEphemerisConfig (320 bytes): Standard tier, EclipticJ2000, first order, events and diagnostics cleared."""
    b = bytearray(320)
    struct.pack_into("<I", b, 0, 2)
    struct.pack_into("<I", b, 116, 1)
    struct.pack_into("<3d", b, 176, NAN, NAN, NAN)
    struct.pack_into("<d3d2QB", b, 216, epsilon, NAN, NAN, 1000.0, 10000000, 100000, 0)
    struct.pack_into("<Bxxxxxxxd", b, 272, 1, 0.2)
    struct.pack_into("<QdB", b, 296, 0, 0.0, 1)
    return bytes(b)


def engine_ephemeris(lib, orbits, requests, epsilon=1e-9):
    buf, _keep = orbit_buffer(orbits)
    observers = b"".join(engine_observer(lib, c, t) for c, t in requests)
    obs = ctypes.create_string_buffer(observers, max(len(observers), 1))
    config = ctypes.create_string_buffer(ephemeris_config(epsilon), 320)
    result = ctypes.create_string_buffer(48)
    status = lib.korvanis_generate_ephemeris(lib.context, buf, len(orbits), obs, len(requests), config, result)
    assert status == 0, lib.korvanis_last_error()
    entries_p, n, sens_p, n_sens, warn_p, n_warn = struct.unpack_from("<6Q", result.raw, 0)
    entries = ctypes.string_at(entries_p, ENTRY * n) if n else b""
    out = []
    for i in range(n):
        e = entries[i * ENTRY:(i + 1) * ENTRY]
        out.append((ctypes.string_at(struct.unpack_from("<Q", e, 0)[0]).decode(), e))
    warnings = [ctypes.string_at(p).decode() for p in
                struct.unpack_from(f"<{n_warn}Q", ctypes.string_at(warn_p, 8 * n_warn), 0)] if n_warn else []
    lib.korvanis_ephemeris_result_free(result)
    return out, n_sens, warnings


SKY = ["ra", "dec", "rho", "vrho", "vra", "vdec", "light_time", "phase_angle", "elongation", "heliocentric_distance",
       "mag", "mag_sigma", "zenith_angle", "azimuth", "hour_angle", "lunar_elongation", "position_angle", "sky_rate"]


def main_belt_orbits():
    cov = np.diag([1e-10] * 3 + [1e-14] * 3)
    cov[0, 3] = cov[3, 0] = 2e-13
    belt = (60000.0, [2.5, 0.3, 0.1, -0.002, 0.0105, 0.001], cov, 0, 1, 10, (12.5, 0.15))    # ecliptic, Sun
    other = (60010.0, [-1.9, 2.1, 0.2, -0.0072, -0.0061, 0.0004], None, 0, 0, 10, None)     # ICRF, no photometry
    return [belt, other]


REQUESTS = [("568", 60020.25), ("500", 60020.25), ("568", 60035.75)]


def entry_sky(entry):
    """The entry's epoch and sky columns (the SKY names, degrees and days) as a dict."""
    values = struct.unpack_from("<19d", entry, 8)
    return dict(zip(["epoch"] + SKY, values))


def test_sky_rate_and_position_angle_equal_erfa_at_high_declination(lib):
    # An object 0.4 AU from the Earth at declination +74 degrees, where a
    # change of right ascension moves it only 0.27 of that on the sky. The
    # entry's total rate and position angle of the motion against ERFA's
    # separation and position angle of the entries 0.002 days before and after.
    import erfa
    t0 = (ctypes.c_double * 1)(60000.0)
    result = ctypes.create_string_buffer(16)
    assert lib.korvanis_get_states(lib.context, 399, 0, t0, 1, 0, result) == 0, lib.korvanis_last_error()
    p, _ = struct.unpack_from("<QQ", result.raw, 0)
    earth = np.array(struct.unpack_from("<6d", ctypes.string_at(p, 64), 8))
    lib.korvanis_state_result_free(result)
    ra, dec = 1.0, 1.3
    x = earth + np.array([0.4 * math.cos(dec) * math.cos(ra), 0.4 * math.cos(dec) * math.sin(ra), 0.4 * math.sin(dec),
                          0.004, -0.006, 0.002])
    t, h = 60001.0, 0.002
    entries, _, _ = engine_ephemeris(lib, [(60000.0, list(x), None, 0, 0, 0, None)],
                                     [("500", t - h), ("500", t), ("500", t + h)])
    before, now, after = (entry_sky(e) for _, e in entries)
    assert now["dec"] > 70.0
    a1, d1, a2, d2 = (math.radians(v) for v in (before["ra"], before["dec"], after["ra"], after["dec"]))
    rate = math.degrees(erfa.seps(a1, d1, a2, d2)) / (2 * h)
    angle = math.degrees(erfa.pas(a1, d1, a2, d2)) % 360.0
    assert rate > 0.5
    assert abs(now["sky_rate"] - rate) <= 1e-4 * rate
    assert abs((now["position_angle"] - angle + 180.0) % 360.0 - 180.0) <= 0.01


def flyby_orbits(lib):
    """Starts 0.02 AU from the Earth at MJD 60000 and passes it at about 75,000 km ten days later
    (barycentric ecliptic), with a covariance; the second, without one, passes farther out."""
    t0 = (ctypes.c_double * 1)(60000.0)
    result = ctypes.create_string_buffer(16)
    assert lib.korvanis_get_states(lib.context, 399, 0, t0, 1, 1, result) == 0, lib.korvanis_last_error()
    p, _ = struct.unpack_from("<QQ", result.raw, 0)
    x = list(struct.unpack_from("<6d", ctypes.string_at(p, 64), 8))
    lib.korvanis_state_result_free(result)
    x[0] += 0.02
    x[1] += 0.0005
    x[3] -= 0.002
    far = list(x)
    far[1] += 0.002
    cov = np.diag([1e-12] * 3 + [1e-16] * 3)
    return [(60000.0, x, cov, 0, 1, 0, None), (60000.0, far, None, 0, 1, 0, None)]


END = 60020.0


@pytest.fixture(scope="module")
def child(lib):
    """The module's results, computed in a child interpreter on the data directory."""
    belt = main_belt_orbits()
    eph = dict(orbit_ids=["belt", "other"], object_ids=["B1", ""], obs_codes=[c for c, _ in REQUESTS],
               obs_epochs=np.array([t for _, t in REQUESTS]), force_model=2, **columns(belt, True))
    one = dict(orbit_ids=["belt"], object_ids=[""], obs_codes=["500"], obs_epochs=np.array([60400.0]),
               force_model=2, **columns(belt[:1], True))
    fly = dict(end_mjd_tdb=END, **columns(flyby_orbits(lib), False), **method_columns(METHODS))
    mc = dict(eph, orbit_ids=["belt"], object_ids=[""], uncertainty_method=3, mc_n_samples=40, mc_seed=3,
              **columns(belt[:1], True))
    calls = {"eph": ("_generate_ephemeris", eph), "mc": ("_generate_ephemeris", mc), "tight": ("_generate_ephemeris", one),
             "loose": ("_generate_ephemeris", dict(one, epsilon=1e-4)),
             "bplanes": ("_compute_b_planes", fly),
             "impacts": ("_compute_impact_probabilities", dict(fly, body_filter_naif=[399]))}
    code = textwrap.dedent(f"""
        import pickle, sys, _korvanis_rs as k
        calls = pickle.load(sys.stdin.buffer)
        k._initialize({os.path.join(SAMPLE, "datadir")!r}, refresh=False)
        pickle.dump({{name: getattr(k, f)(**kw) for name, (f, kw) in calls.items()}}, sys.stdout.buffer)
    """)
    p = subprocess.run([sys.executable, "-c", code], input=pickle.dumps(calls), capture_output=True, timeout=300)
    assert p.returncode == 0, p.stderr.decode()
    return pickle.loads(p.stdout)


def test_main_belt_ephemeris_equals_the_c_interface(lib, child):
    expected, n_sens, warnings = engine_ephemeris(lib, main_belt_orbits(), REQUESTS)
    d = child["eph"]
    assert len(expected) == len(d["epoch"]) == 6
    assert d["orbit_id"] == ["belt"] * 3 + ["other"] * 3 and d["object_id"] == ["B1"] * 3 + [""] * 3
    assert len(d["sensitivity_orbit_id"]) == n_sens and d["warnings"] == warnings
    for i, (label, e) in enumerate(expected):
        assert label == f"orbit_{i // 3}"
        assert doubles([d["epoch"][i]] + [d[key][i] for key in SKY]) == e[8:160]
        assert d["obs_code"][i] == e[160:164].rstrip(b"\0").decode() == REQUESTS[i % 3][0]
        has_cov, has_ab = e[164], e[504]
        assert (d["has_covariance"][i], d["has_aberrated_covariance"][i]) == (bool(has_cov), bool(has_ab))
        if has_cov:
            assert d["covariance"][i].tobytes() == e[168:456]
        else:
            assert np.isnan(d["covariance"][i]).all()
        assert d["aberrated_state"][i].tobytes() == e[456:504]
        if has_ab:
            assert d["aberrated_covariance"][i].tobytes() == e[512:800]
    # The orbit with a covariance and photometry has both on the sky; the other has neither.
    assert d["has_covariance"] == [True] * 3 + [False] * 3
    assert np.isfinite(d["mag"][:3]).all() and np.isnan(d["mag"][3:]).all()


def sky(p):
    """(rho, RA, Dec, rho rate, RA rate, Dec rate) of a topocentric state, degrees and days."""
    x, y, z, vx, vy, vz = p
    rho = math.sqrt(x * x + y * y + z * z)
    rho_dot = (x * vx + y * vy + z * vz) / rho
    return np.array([rho, math.degrees(math.atan2(y, x)), math.degrees(math.asin(z / rho)), rho_dot,
                     math.degrees((x * vy - y * vx) / (x * x + y * y)),
                     math.degrees((vz - z * rho_dot / rho) / math.hypot(x, y))])


def test_monte_carlo_ephemeris_maps_the_sample_covariance_to_the_sky(lib, child):
    # Each entry's sky covariance is its state covariance (the samples', in
    # ICRF) carried by the partials of the sky coordinates at its topocentric
    # state, here by central differences.
    d = child["mc"]
    assert d["has_covariance"] == [True] * 3 and d["has_aberrated_covariance"] == [True] * 3
    for i, (code, t) in enumerate(REQUESTS):
        observer = np.array(struct.unpack_from("<6d", engine_observer(lib, code, t), 16))
        p = d["aberrated_state"][i] - observer
        jacobian = np.empty((6, 6))
        for k in range(6):
            h = np.zeros(6)
            h[k] = 1e-7 if k < 3 else 1e-9
            jacobian[:, k] = (sky(p + h) - sky(p - h)) / (2 * h[k])
        want = jacobian @ d["aberrated_covariance"][i] @ jacobian.T
        scale = np.sqrt(np.outer(np.diag(want), np.diag(want)))
        assert (np.abs(d["covariance"][i] - want) <= 1e-6 * scale).all(), i


def test_epsilon_argument_reaches_the_integrator(lib, child):
    orbits = main_belt_orbits()[:1]
    loose, _, _ = engine_ephemeris(lib, orbits, [("500", 60400.0)], epsilon=1e-4)
    tight, _, _ = engine_ephemeris(lib, orbits, [("500", 60400.0)])
    assert loose[0][1][16:24] != tight[0][1][16:24]  # the tolerance shows in the right ascension
    assert doubles([child["loose"]["ra"][0]]) == loose[0][1][16:24]
    assert doubles([child["tight"]["ra"][0]]) == tight[0][1][16:24]


METHODS = [(0, {}), (1, {})]


def method_records(rows):
    return b"".join(struct.pack("<B7x", tag) + bytes(80) for tag, _ in rows)


def method_columns(rows):
    m = len(rows)
    return dict(method_tags=[t for t, _ in rows], method_sigma_n_sigma=[1.0] * m,
                method_sigma_samples_per_plane=[8] * m, method_mc_n_samples=[1000] * m, method_mc_seed=[None] * m,
                method_gm_threshold=[1.0] * m, method_gm_max_depth=[3] * m, method_gm_components_per_split=[3] * m,
                method_auto_threshold_first=[0.1] * m, method_auto_threshold_mixture=[10.0] * m,
                method_auto_threshold_ip_skip=[1e-12] * m, method_auto_gmm_max_depth=[3] * m,
                method_auto_gmm_components_per_split=[3] * m)


def engine_records(lib, name, size, orbits, rows, end, body_filter=()):
    buf, _keep = orbit_buffer(orbits)
    methods = ctypes.create_string_buffer(method_records(rows), 88 * len(rows))
    ids = (ctypes.c_int32 * max(len(body_filter), 1))(*body_filter)
    result = ctypes.create_string_buffer(16)
    status = getattr(lib, name)(lib.context, buf, len(orbits), methods, len(rows), ids if body_filter else None,
                                end, len(body_filter), result)
    assert status == 0, lib.korvanis_last_error()
    p, n = struct.unpack_from("<QQ", result.raw, 0)
    raw = ctypes.string_at(p, size * n) if n else b""
    records = [raw[i * size:(i + 1) * size] for i in range(n)]
    texts = [[ctypes.string_at(q).decode() if q else "" for q in struct.unpack_from("<3Q", r, 8)]
             if size == IMPACT else ctypes.string_at(struct.unpack_from("<Q", r, 8)[0]).decode() for r in records]
    getattr(lib, name + "_result_free")(result)
    return records, texts


def test_b_planes_of_an_earth_flyby_equal_the_c_interface(lib, child):
    records, bodies = engine_records(lib, "korvanis_compute_b_planes", BPLANE, flyby_orbits(lib), METHODS, END)
    d = child["bplanes"]
    assert len(records) == len(d["epoch_mjd_tdb"]) > 0
    keys = ["epoch_mjd_tdb", "b_dot_t_km", "b_dot_r_km", "b_mag_km", "v_inf_km_s", "effective_radius_km",
            "body_radius_km", "cov_tt_km2", "cov_tr_km2", "cov_rr_km2", "semi_major_3sig_km", "semi_minor_3sig_km",
            "ellipse_angle_rad", "ip_linear"]
    for i, rec in enumerate(records):
        tag, index = struct.unpack_from("<Bxxxi", rec, 0)
        assert (d["method_tag"][i], d["orbit_index"][i], d["body"][i]) == (tag, index, bodies[i])
        assert doubles([d[key][i] for key in keys]) == rec[16:128]
    # Both methods over both orbits, told apart by their columns; the Earth passage among them.
    assert set(zip(d["method_tag"], d["orbit_index"])) == {(0, 0), (0, 1), (1, 0), (1, 1)}
    assert list(d["method_tag"]) == sorted(d["method_tag"])  # all rows of the first method first
    assert "Earth" in d["body"]


def test_the_radius_of_an_impact_row_and_of_a_b_plane_row(child):
    # Impact rows name the Earth's WGS-84 equatorial radius; B-plane rows its
    # mean radius and the capture radius that focusing makes of it at v∞
    # (Öpik: R sqrt(1 + 2 GM / (R v∞²)), GM from the sample kernel).
    with open(os.path.join(SAMPLE, "datadir", "gm_de440.tpc")) as f:
        gm = float(re.search(r"BODY399_GM\s*=\s*\(\s*([0-9.E+-]+)", f.read()).group(1))
    imp = child["impacts"]
    assert len(imp["effective_radius_km"]) > 0 and set(imp["effective_radius_km"]) == {6378.137}
    np.testing.assert_allclose(imp["effective_radius_au"] * 149597870.7, 6378.137, rtol=1e-15)
    bp = child["bplanes"]
    earth = [i for i, body in enumerate(bp["body"]) if body == "Earth"]
    assert earth
    for i in earth:
        radius, v_inf = bp["body_radius_km"][i], bp["v_inf_km_s"][i]
        assert radius == 6371.0
        assert bp["effective_radius_km"][i] == pytest.approx(radius * math.sqrt(1 + 2 * gm / (radius * v_inf ** 2)),
                                                             rel=1e-9)


def test_impact_probabilities_of_an_earth_flyby_equal_the_c_interface(lib, child):
    records, texts = engine_records(lib, "korvanis_compute_impact_probabilities", IMPACT, flyby_orbits(lib),
                                    METHODS, END, body_filter=(399,))
    d = child["impacts"]
    assert len(records) == len(d["epoch_mjd_tdb"]) > 0
    values = ["epoch_mjd_tdb", "miss_distance_au", "miss_distance_km", "effective_radius_au", "effective_radius_km",
              "sigma_distance_au", "sigma_distance_km", "ip_linear", "relative_velocity_au_day", "ip_second_order",
              "nonlinearity", "ip_agm", "ip_mc"]
    tail = ["impact_latitude_deg", "impact_longitude_deg", "impact_altitude_km", "mc_confidence_interval",
            "mean_distance_second_order_au", "sigma_distance_second_order_au", "skewness"]
    for i, rec in enumerate(records):
        assert d["method_tag"][i] == rec[0]
        assert [d["orbit_id"][i], d["object_id"][i]] == texts[i][:2]
        assert d["body"][i] == "Earth" and d["body_naif_id"][i] == struct.unpack_from("<i", rec, 32)[0] == 399
        assert doubles([d[key][i] for key in values]) == rec[40:144]
        assert (d["mc_n_samples"][i], d["mc_n_impacts"][i]) == struct.unpack_from("<QQ", rec, 144)
        assert doubles([d[key][i] for key in tail]) == rec[160:216]
        assert d["gradient"][i].tobytes() == rec[216:264] and d["distance_hessian"][i].tobytes() == rec[264:552]
        assert d["agm_components"][i] == struct.unpack_from("<Q", rec, 552)[0]
    assert list(d["method_tag"]) == sorted(d["method_tag"])  # all rows of the first method first
