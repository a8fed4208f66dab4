"""Sessions, single-orbit refine and evaluate, and plan evaluation through
Python on the sample data directory, on the synthetic astrometry of
test_determine: each result equals the C interface's for the same input
(ctypes on the engine library, own context), and a session keeps its history
and its thread."""
import ctypes
import os
import sys
import threading

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from c_orbit import SIZE as c_orbit_size, orbit_record  # noqa: E402
from fake_engine import CPlanConfig, CPlannedObservation  # noqa: E402  (C record layouts)
from test_determine import CONFIG, T0, ades_text, c_inputs, flat_dict, heliocentric, observations  # noqa: E402

STATE_KEYS = ["orbit_x", "orbit_y", "orbit_z", "orbit_vx", "orbit_vy", "orbit_vz"]
NAN = float("nan")


@pytest.fixture(scope="module")
def rows():
    return observations()


def start_state():
    """The two-body state the astrometry was made from, at T0 (velocity by a central difference)."""
    h = 1e-3
    return np.concatenate([heliocentric(T0), (heliocentric(T0 + h) - heliocentric(T0 - h)) / (2 * h)])


# A loose prior: 1e-3 AU in position, 1e-5 AU/day in velocity.
PRIOR = list(np.diag([1e-6] * 3 + [1e-10] * 3).ravel())


def orbit_dict(state, origin=10, covariance=PRIOR):
    return dict(epochs=np.array([T0]), elements=np.array([state], dtype=np.float64),
                covariances=(np.zeros((1, 6, 6)) if covariance is None else np.array([covariance]).reshape(1, 6, 6)),
                has_covariance=np.array([covariance is not None]), representations=np.zeros(1, dtype=np.int32),
                frames=np.zeros(1, dtype=np.int32), origins=np.full(1, origin, dtype=np.int32))


def c_orbit(state, origin=10, covariance=PRIOR):
    """A COrbit as the C interface takes it (Cartesian, ICRF): no ids, no optional blocks."""
    empty = ctypes.create_string_buffer(1)
    return ctypes.create_string_buffer(orbit_record(T0, state, covariance, 0, 0, origin, empty), c_orbit_size), empty


def doubles(buf, offset, count):
    return list(np.frombuffer(ctypes.string_at(ctypes.addressof(buf) + offset, 8 * count), np.float64))


def c_fit(rows, kind, state, output_representation=0, origin=10):
    """korvanis_refine or korvanis_evaluate on the C inputs: state, covariance, summary and residuals."""
    lib, context, records, config, keep = c_inputs(rows, output_representation, origin)
    orbit, ids = c_orbit(state)
    call, free, size = ((lib.korvanis_refine, lib.korvanis_od_result_free, 8192) if kind == "refine" else
                        (lib.korvanis_evaluate, lib.korvanis_evaluate_result_free, 160))
    out = ctypes.create_string_buffer(size)
    status = call(ctypes.c_void_p(context), orbit, records, ctypes.c_size_t(len(rows)), config, out)
    try:
        assert status == 0
        at = 2576 if kind == "refine" else 0  # residual array, count, statistics
        residuals = ctypes.c_void_p.from_buffer(out, at).value
        n = ctypes.c_size_t.from_buffer(out, at + 8).value
        raw = ctypes.string_at(residuals, 272 * n)
        got = {"ra": [np.frombuffer(raw, np.float64, 1, 272 * i + 40)[0] for i in range(n)],
               "dec": [np.frombuffer(raw, np.float64, 1, 272 * i + 48)[0] for i in range(n)],
               "chi2": doubles(out, at + 16 + 24, 1)[0], "reduced_chi2": doubles(out, at + 16 + 40, 1)[0]}
        if kind == "refine":
            got.update(state=doubles(out, 8, 6), covariance=doubles(out, 2760, 36),
                       iterations=ctypes.c_int32.from_buffer(out, 2736).value,
                       representation=ctypes.c_int32.from_buffer(out, 3048).value)
        return got
    finally:
        if status == 0:
            free(out)
        lib.korvanis_context_free(ctypes.c_void_p(context))
        del keep, ids


@pytest.mark.parametrize("kind", ["refine", "evaluate"])
def test_single_orbit_calls_equal_the_c_interface(k, rows, kind):
    state = start_state()
    call = k._refine_single if kind == "refine" else k._evaluate_single
    got = call(orbit_dict(state), {"ades": ades_text(rows)}, CONFIG)
    want = c_fit(rows, kind, state)
    assert list(got["ra_residuals"]) == want["ra"] and list(got["dec_residuals"]) == want["dec"]
    assert (got["summary_chi2"], got["summary_reduced_chi2"]) == (want["chi2"], want["reduced_chi2"])
    if kind == "refine":
        assert [got[key] for key in STATE_KEYS] == want["state"]
        assert got["covariance"] == want["covariance"] and got["iterations"] == want["iterations"]
        # Through a handle the same engine fit comes back.
        again = call(orbit_dict(state), flat_dict(rows), CONFIG, k.BuiltSystem.for_od(2))
        assert [again[key] for key in STATE_KEYS] == want["state"]


def test_a_keplerian_fit_reads_as_the_engines_keplerian_orbit(k, rows):
    state = start_state()
    got = k._refine_single(orbit_dict(state), flat_dict(rows), {**CONFIG, "output_representation": "keplerian"})
    want = c_fit(rows, "refine", state, output_representation=1)
    assert want["representation"] == 1 and got["covariance_representation"] == "keplerian"
    # The elements come under their own names, so that none can be taken for a position.
    assert got["orbit_representation"] == "keplerian" and not set(STATE_KEYS) & set(got)
    assert [got[f"orbit_{key}"] for key in ("a", "e", "i", "raan", "ap", "ma")] == want["state"]
    assert got["orbit_covariance"] == want["covariance"]
    # The elements are those of the 2.6 AU, e 0.12 orbit the astrometry came from.
    assert abs(got["orbit_a"] - 2.6) < 1e-3 and abs(got["orbit_e"] - 0.12) < 1e-3


def test_session_refine_mask_refine_diff_and_history(k, rows):
    s = k.Session(ades_text(rows), CONFIG)
    assert (s.n_observations(), s.n_masked(), s.n_active(), s.history_len()) == (6, 0, 6, 0)
    first = s.refine()
    s.mask(5)
    second = s.refine()
    assert s.history_len() == 2 and s.n_active() == 5
    d = s.diff(0)
    assert d["n_observations_delta"] == -1
    assert d["reduced_chi2_delta"] == second["summary_reduced_chi2"] - first["summary_reduced_chi2"]
    assert d["iterations_delta"] == second["iterations"] - first["iterations"]
    assert (d["update_norm_current"], d["update_norm_prior"]) == (second["update_norm"], first["update_norm"])
    # The masked observation is out of the second fit.
    assert second["summary_num_selected"] == first["summary_num_selected"] - 1
    h0 = s.history(0)
    assert list(h0) == list(first)
    for key, value in first.items():
        if isinstance(value, np.ndarray):
            np.testing.assert_array_equal(h0[key], value, err_msg=key)
        else:
            assert h0[key] == value or (value != value and h0[key] != h0[key]), key
    # The first fit started from initial orbit determination and found the orbit.
    assert np.linalg.norm(np.array([first[key] for key in STATE_KEYS[:3]]) - heliocentric(T0)) < 1e-4


@pytest.mark.parametrize("representation", ["keplerian", "cometary"])
def test_a_session_delivering_elements_refits_from_its_latest_fit(k, rows, representation):
    """Each refit starts from the latest fit's Cartesian elements: three refits in a row succeed, each delivered
    in the representation asked for, with the eccentricity of the astrometry's orbit."""
    s = k.Session(ades_text(rows), {**CONFIG, "output_representation": representation})
    fits = []
    for masked in (None, 5, 4):
        if masked is not None:
            s.mask(masked)
        fits.append(s.refine())
    assert s.history_len() == 3
    for fit in fits:
        assert fit["covariance_representation"] == representation
        assert fit["orbit_representation"] == representation and abs(fit["orbit_e"] - 0.12) < 1e-3
    assert [fit["summary_num_selected"] for fit in fits] == [6, 5, 4]


def test_session_from_a_file_and_from_the_flat_dict(k, rows, tmp_path):
    path = tmp_path / "obs.psv"
    path.write_text(ades_text(rows))
    assert k.Session(path, CONFIG).n_observations() == 6
    # A str of one line naming a regular file is that file; with a line feed it is text, whatever it names.
    assert k.Session(str(path), CONFIG).n_observations() == 6
    with pytest.raises(RuntimeError, match=r"^observation text is neither ADES .*\) \(code -2\)$"):
        k.Session(str(path) + "\n", CONFIG)
    assert k.Session.from_observations_dict(flat_dict(rows), CONFIG).n_observations() == 6
    with pytest.raises(RuntimeError, match=r"^null pointer argument \(code -1\)$"):
        k.Session.from_observations_dict(flat_dict([]), CONFIG)


def test_a_session_used_from_another_thread_raises_an_ordinary_error(k, rows):
    s = k.Session(ades_text(rows), CONFIG)
    caught = []

    def use():
        try:
            s.refine()
        except Exception as e:  # a usage error, not a fault: `except Exception` catches it
            caught.append(e)

    t = threading.Thread(target=use)
    t.start()
    t.join()
    [e] = caught
    assert type(e) is RuntimeError and str(e).startswith("a Session is used only on the thread that made it")
    assert s.history_len() == 0  # nothing ran
    assert s.n_observations() == 6


# ---- plan evaluation ----

class CPlanCandidate(ctypes.Structure):
    _fields_ = [("epoch_mjd_tdb", ctypes.c_double), ("obs_code", ctypes.c_char_p), ("kind", ctypes.c_uint8),
                ("observable", ctypes.c_uint8)] + [
        (name, ctypes.c_double) for name in (
            "along", "cross", "ra", "dec", "pa", "mvr", "mpi", "post_along", "post_cross", "cum_pos", "cum_vel",
            "cum_major", "cum_minor", "cum_log_det")] + [
        ("active_width", ctypes.c_uint64), ("snr", ctypes.c_double), ("range_km", ctypes.c_double),
        ("provenance", ctypes.POINTER(ctypes.c_char_p)), ("n_provenance", ctypes.c_size_t),
        ("mode", ctypes.c_int32)]


BPLANE_FIELDS = ["epoch_mjd_tdb", "b_dot_t_km", "b_dot_r_km", "b_mag_km", "v_inf_km_s", "effective_radius_km",
                 "body_radius_km", "cov_tt_km2", "cov_tr_km2", "cov_rr_km2", "semi_major_3sig_km",
                 "semi_minor_3sig_km", "ellipse_angle_rad", "ip_linear"]


class CBPlaneRecord(ctypes.Structure):
    _fields_ = [("method_tag", ctypes.c_uint8), ("orbit_index", ctypes.c_int32), ("body", ctypes.c_char_p)] + [
        (name, ctypes.c_double) for name in BPLANE_FIELDS]


class CPlanResult(ctypes.Structure):
    _fields_ = [("orbit_id", ctypes.c_char_p)] + [("summary", ctypes.c_double * 10)] + [
        ("candidates", ctypes.POINTER(CPlanCandidate)), ("n_candidates", ctypes.c_size_t),
        ("active_width", ctypes.c_uint64), ("ephemeris", ctypes.POINTER(ctypes.c_double * 3)),
        ("n_ephemeris", ctypes.c_size_t), ("bplanes", ctypes.POINTER(CBPlaneRecord)), ("n_bplanes", ctypes.c_size_t)]


assert ctypes.sizeof(CPlanCandidate) == 184 and ctypes.sizeof(CPlanResult) == 144
assert ctypes.sizeof(CBPlaneRecord) == 128

PLAN_EPOCHS = [T0 + 20.0, T0 + 10.0]


def planned_dict():
    return {"kinds": [0, 0], "epochs": np.array(PLAN_EPOCHS), "optical_codes": ["500", "500"],
            "optical_sigma_ra_arcsec": [0.3, 0.2], "optical_sigma_dec_arcsec": [0.3, 0.2],
            "radar_transmit_stations": [0, 0], "radar_receive_stations": [0, 0], "radar_modes": [0, 0],
            **{key: [0.0, 0.0] for key in ("radar_bandwidth_hz", "radar_freq_resolution_hz", "radar_integration_s")},
            **{key: [NAN, NAN] for key in ("radar_snr", "radar_target_h_mag", "radar_target_visual_albedo",
                                           "radar_target_radar_albedo", "radar_target_diameter_km",
                                           "radar_target_spin_period_hours")}}


def test_plan_evaluation_equals_the_c_interface(k, rows):
    # A fit started from a barycentric state gives the orbit and covariance the plan needs.
    from jplephem.spk import SPK
    kernel = SPK.open(os.path.join(os.environ["KORVANIS_TEST_SAMPLE_DATA"], "de405.bsp"))
    try:
        sun, sun_rate = kernel[0, 10].compute_and_differentiate(T0 + 2400000.5 + 69.184 / 86400.0)
    finally:
        kernel.close()
    km_per_au = 149597870.7
    fit = k._refine_single(orbit_dict(start_state() + np.concatenate([sun, sun_rate]) / km_per_au, origin=0),
                           flat_dict(rows), CONFIG)
    assert fit["orbit_origin"] == 0
    state = [fit[key] for key in STATE_KEYS]
    got = k._evaluate_plan(orbit_dict(state, 0, fit["orbit_covariance"]), planned_dict(), {}, "xk1")

    lib, context, records, config, keep = c_inputs(rows)
    orbit, ids = c_orbit(state, 0, fit["orbit_covariance"])
    plan = (CPlannedObservation * 2)()
    for p, epoch, sigma in zip(plan, PLAN_EPOCHS, (0.3, 0.2)):
        p.epoch_mjd_tdb, p.kind, p.obs_code, p.sigma_ra_arcsec, p.sigma_dec_arcsec = epoch, 0, b"500", sigma, sigma
        for name in ("snr", "target_h_mag", "target_visual_albedo", "target_radar_albedo", "target_diameter_km",
                     "target_spin_period_hours"):
            setattr(p, name, NAN)
    cfg = CPlanConfig(2, 1e-9, None, 0, -1)
    out = CPlanResult()
    status = lib.korvanis_evaluate_plan(ctypes.c_void_p(context), orbit, b"xk1", plan, ctypes.c_size_t(2),
                                        ctypes.byref(cfg), ctypes.byref(out))
    try:
        assert status == 0
        assert got["orbit_id"] == out.orbit_id.decode() == "xk1" and got["active_width"] == out.active_width
        names = ["position_sigma_km", "velocity_sigma_m_s", "semi_major_km", "semi_minor_km", "log_det"]
        assert [got["prior_" + n] for n in names] + [got["posterior_" + n] for n in names] == list(out.summary)
        cands = [out.candidates[i] for i in range(out.n_candidates)]
        assert len(cands) == 2
        # Candidates come back in epoch order; the index is the position in the caller's list.
        assert list(got["candidate_index"]) == [PLAN_EPOCHS.index(c.epoch_mjd_tdb) for c in cands] == [1, 0]
        for key, field in [("along_track_sigma_arcsec", "along"), ("ra_sigma_arcsec", "ra"),
                           ("marginal_volume_reduction", "mvr"), ("post_cross_track_sigma_arcsec", "post_cross"),
                           ("cumulative_log_det", "cum_log_det"), ("cumulative_semi_major_km", "cum_major")]:
            assert list(got["candidate_" + key]) == [getattr(c, field) for c in cands], key
        assert got["candidate_observable"] == [c.observable != 0 for c in cands]
        assert list(got["candidate_radar_mode"]) == [-1, -1] and got["candidate_radar_provenance"] == [[], []]
        assert list(got["ephemeris_ra_deg"]) == [out.ephemeris[i][1] for i in range(out.n_ephemeris)]
        # More astrometry can only shrink the uncertainty.
        assert got["posterior_position_sigma_km"] <= got["prior_position_sigma_km"]
    finally:
        if status == 0:
            lib.korvanis_plan_result_free(ctypes.byref(out))
        lib.korvanis_context_free(ctypes.c_void_p(context))
        del keep, ids


def test_a_plan_over_an_earth_approach_carries_the_c_interfaces_b_planes(k, rows):
    """An asteroid 0.01 AU from the Earth closing at 8.7 km/s passes it within the plan: the dict holds the
    C result's B-planes column by column, the prior's first and one after each candidate."""
    from jplephem.spk import SPK
    kernel = SPK.open(os.path.join(os.environ["KORVANIS_TEST_SAMPLE_DATA"], "de405.bsp"))
    try:
        jd = T0 + 2400000.5
        earth = [a + b for a, b in zip(kernel[0, 3].compute_and_differentiate(jd),
                                        kernel[3, 399].compute_and_differentiate(jd))]
    finally:
        kernel.close()
    km_per_au = 149597870.7
    u = np.array([0.3, 1.0, 0.2]) / np.linalg.norm([0.3, 1.0, 0.2])
    w = np.array([u[1], -u[0], 0.0]) / np.hypot(u[0], u[1])
    state = np.concatenate([earth[0] / km_per_au + 0.01 * u + 0.0002 * w, earth[1] / km_per_au - 0.005 * u])
    covariance = list(np.diag([1e-12] * 3 + [1e-16] * 3).ravel())
    epochs = [T0 + 3.0, T0 + 0.5]
    planned = dict(planned_dict(), epochs=np.array(epochs), optical_codes=["568", "807"])
    got = k._evaluate_plan(orbit_dict(state, 0, covariance), planned, {}, "neo")

    lib, context, records, config, keep = c_inputs(rows)
    orbit, ids = c_orbit(state, 0, covariance)
    plan = (CPlannedObservation * 2)()
    for p, epoch, code, sigma in zip(plan, epochs, (b"568", b"807"), (0.3, 0.2)):
        p.epoch_mjd_tdb, p.kind, p.obs_code, p.sigma_ra_arcsec, p.sigma_dec_arcsec = epoch, 0, code, sigma, sigma
        for name in ("snr", "target_h_mag", "target_visual_albedo", "target_radar_albedo", "target_diameter_km",
                     "target_spin_period_hours"):
            setattr(p, name, NAN)
    cfg = CPlanConfig(2, 1e-9, None, 0, -1)
    out = CPlanResult()
    status = lib.korvanis_evaluate_plan(ctypes.c_void_p(context), orbit, b"neo", plan, ctypes.c_size_t(2),
                                        ctypes.byref(cfg), ctypes.byref(out))
    try:
        assert status == 0
        planes = [out.bplanes[i] for i in range(out.n_bplanes)]
        assert len(planes) == 3 and got["bplane_body"] == [b.body.decode() for b in planes] == ["Earth"] * 3
        for name in BPLANE_FIELDS:
            if name in ("effective_radius_km", "ip_linear"):
                assert "bplane_" + name not in got
                continue
            assert got["bplane_" + name].dtype == np.float64
            assert list(got["bplane_" + name]) == [getattr(b, name) for b in planes], name
        assert T0 + 0.5 < got["bplane_epoch_mjd_tdb"][0] < T0 + 3.0
        assert got["bplane_semi_major_3sig_km"][2] < got["bplane_semi_major_3sig_km"][0]
        # Keys in order: the B-plane columns follow the ephemeris.
        keys = list(got)
        assert keys[keys.index("ephemeris_dec_deg") + 1:] == ["bplane_body"] + [
            "bplane_" + n for n in BPLANE_FIELDS if n not in ("effective_radius_km", "ip_linear")]
    finally:
        if status == 0:
            lib.korvanis_plan_result_free(ctypes.byref(out))
        lib.korvanis_context_free(ctypes.c_void_p(context))
        del keep, ids


def test_initial_orbits_are_matched_by_their_dict_keys(k, rows):
    """The key of initial_orbits_dict is the orbit's id: an orbit keyed by the
    object's designation seeds its fit, one keyed by anything else is unmatched."""
    seed = orbit_dict(start_state())
    got = k._determine(flat_dict(rows), CONFIG, {"2024 XK1": seed, "1999 ZZ9": seed})
    # Without the key as id the first would be matched by position, with a warning saying so.
    assert got["unmatched_orbit_ids"] == ["initial orbit 1999 ZZ9 matches no observed object and was not used"]
    [obj] = got["objects"]
    assert obj["delivered"] and obj["object_id"] == "2024 XK1"
    assert np.linalg.norm(np.array([obj[key] for key in ("orbit_x", "orbit_y", "orbit_z")]) - heliocentric(T0)) < 1e-4
    with pytest.raises(TypeError, match=r"^initial_orbits_dict keys must be str \(the orbit ids\), got 'int'$"):
        k._determine(flat_dict(rows), CONFIG, {7: seed})


@pytest.mark.parametrize("fmt", ["csv", "json", "parquet"])
def test_an_orbit_read_from_a_file_seeds_and_is_refined_as_its_columns(k, rows, tmp_path, fmt):
    """The dict an orbit reader returns goes to the single-orbit fits and to
    _determine's initial orbits as it comes: its first orbit, with its
    covariance, gives exactly the fit of the same orbit given as columns."""
    state = start_state()
    prior = np.array(PRIOR).reshape(6, 6) + np.diag(np.arange(1.0, 7.0)) * 1e-12  # not one repeated value
    prior[0, 1] = prior[1, 0] = 2e-8
    other = state * [2.0, -1.0, 0.5, 3.0, 1.0, -2.0]  # a second orbit the readers' first-row rule passes over
    path = str(tmp_path / f"seed.{fmt}")
    getattr(k, f"_write_orbits_{fmt}")(path, {
        "orbit_ids": ["seed", "other"], "object_ids": ["2024 XK1", None], "epoch_mjd_tdb": np.array([T0, T0 + 3]),
        "elements": np.array([state, other]), "covariance": np.array([prior, np.eye(6)]),
        "has_covariance": np.array([1, 0], np.uint8), "representation": ["cartesian"] * 2, "frame": ["icrf"] * 2,
        "origin": np.array([10, 399], np.int32)})
    from_file = getattr(k, f"_read_orbits_{fmt}")(path)
    columns = orbit_dict(state, covariance=list(prior.ravel()))
    for call in (k._refine_single, k._evaluate_single):
        want, got = call(columns, flat_dict(rows), CONFIG), call(from_file, flat_dict(rows), CONFIG)
        for key in ("ra_residuals", "dec_residuals", "summary_chi2") + (
                tuple(STATE_KEYS) + ("covariance", "iterations") if call is k._refine_single else ()):
            np.testing.assert_array_equal(np.asarray(got[key]), np.asarray(want[key]), err_msg=f"{call.__name__} {key}")
    want = k._determine(flat_dict(rows), CONFIG, {"2024 XK1": columns})["objects"][0]
    got = k._determine(flat_dict(rows), CONFIG, {"2024 XK1": from_file})["objects"][0]
    assert got["delivered"] and [got[key] for key in STATE_KEYS] == [want[key] for key in STATE_KEYS]
