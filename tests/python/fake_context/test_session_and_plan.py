"""Session, _refine_single, _evaluate_single and _evaluate_plan on the stand-in
engine: every key and column of the plan result against the canned record
(a distinct value per field), the records handed to the engine, the thread
binding and release of a Session, the interpreter lock released during the
long calls, and every engine result freed exactly once, after failures too."""
import math
import os
import sys
import threading

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fake"))
import test_od_result as canned  # noqa: E402  (the canned fit's expected dict)

from conftest import while_blocked

OBS = {"perm_id": ["433", "434"], "prov_id": [None, None], "stn": ["F51", "G96"],
       "obs_time": ["2024-01-02T03:04:05Z", "2024-01-03T03:04:05Z"], "ra": np.array([1.0, 1.1]),
       "dec": np.array([2.0, 2.1]), "rms_ra": np.array([0.1, 0.1]), "rms_dec": np.array([0.1, 0.1])}
ORBIT = dict(epochs=np.array([60000.5]), elements=np.array([[1.5, 0.5, 0.1, 0.001, 0.01, 0.0]]),
             covariances=np.eye(6)[None] * 1e-6, has_covariance=np.ones(1, dtype=bool),
             representations=np.zeros(1, dtype=np.int32), frames=np.zeros(1, dtype=np.int32),
             origins=np.zeros(1, dtype=np.int32))
NAN = float("nan")


def balanced(fake):
    allocs, frees, _ = fake.counts()
    return allocs == frees and allocs > 0


def single_fit():
    """A fit of one object's observations: the canned fit dict, then the designation of its observations
    (OBS's first permID), as each _determine object names its object."""
    return canned.od_result() | {"object_id": "433"}


# ---- single-orbit calls ----

@pytest.mark.parametrize("system", [False, True])
def test_refine_single_is_the_canned_fit_and_frees_it(k, fake, system):
    bs = k.BuiltSystem.for_od(0) if system else None
    with pytest.warns(UserWarning) as said:
        got = k._refine_single(ORBIT, OBS, {}, bs)
    canned.assert_same(got, single_fit())
    # The fit's own warnings are heard too, in order.
    assert [str(w.message) for w in said] == got["warnings"] == ["first warning", "third warning"]
    assert fake.fake_handle_calls() == (1 if system else 0)
    del bs
    assert balanced(fake)


def test_evaluate_single_is_residual_columns_then_summary(k, fake):
    got = k._evaluate_single(ORBIT, {**OBS}, {}, builtsystem=None)
    canned.assert_same(got, {**canned.residual_columns(), **canned.SUMMARY})
    assert balanced(fake)


def test_single_calls_map_identity_guard_codes_only_with_a_builtsystem(k, fake):
    bs = k.BuiltSystem.for_od(0)
    fake.fake_single_status(-22)
    fake.fail(0, "stale")
    with pytest.raises(ValueError, match=r"^BuiltSystem identity guard: "):
        k._refine_single(ORBIT, OBS, {}, bs)
    with pytest.raises(RuntimeError, match=r"^stale \(code -22\)$"):
        k._evaluate_single(ORBIT, OBS, {})


def test_a_bad_config_frees_the_observations_before_any_engine_fit(k, fake):
    with pytest.raises(ValueError):
        k._refine_single(ORBIT, OBS, {"force_model": "warp"})
    allocs, frees, _ = fake.counts()
    assert allocs == frees


@pytest.mark.parametrize("name", ["_refine_single", "_evaluate_single"])
def test_single_calls_release_the_interpreter_lock(k, fake, name):
    got = while_blocked(fake, lambda: getattr(k, name)(ORBIT, OBS, {}))
    assert list(got["chi2s"]) == [canned.v(0, 2), canned.v(1, 2)]


def test_session_refine_releases_the_interpreter_lock(k, fake):
    # Created and used on the same (other) thread, as a session must be.
    got = while_blocked(fake, lambda: k.Session.from_observations_dict(OBS, {}).refine())
    assert got["iterations"] == 31


# ---- Session ----

def test_session_mask_history_and_diff(k, fake):
    s = k.Session.from_observations_dict(OBS, {})
    assert (s.n_observations(), s.n_masked(), s.n_active(), s.history_len()) == (2, 0, 2, 0)
    with pytest.raises(RuntimeError, match=r"^prior_idx 0 out of bounds \(history has 0\) \(code -1\)$"):
        s.diff(0)
    s.mask(1)
    s.mask(idx=1)
    assert (s.n_masked(), s.n_active(), s.is_masked(1), s.is_masked(0), s.is_masked(2)) == (1, 1, True, False, False)
    with pytest.raises(RuntimeError, match=r"^mask index 2 out of bounds \(session has 2 observations\) \(code -1\)$"):
        s.mask(2)
    with pytest.raises(ValueError, match=r"^argument 'idx': must be a non-negative int, got -1$"):
        s.mask(-1)
    # A NumPy integer is an index like an int.
    s.mask(np.int64(1))
    assert s.is_masked(np.uint8(1)) and s.n_masked() == 1
    s.unmask(np.int32(1))
    with pytest.raises(TypeError, match=r"^argument 'idx': "):
        s.unmask("0")
    first = s.refine()
    canned.assert_same(first, single_fit())
    canned.assert_same(s.history(0), first)
    with pytest.raises(RuntimeError, match=r"^history index 1 out of bounds \(history has 1\) \(code -1\)$"):
        s.history(1)
    assert s.diff(prior_idx=0) == {"reduced_chi2_delta": 0.5, "iterations_delta": 2, "n_observations_delta": -3,
                                   "update_norm_current": 0.25, "update_norm_prior": 0.125}
    assert s.diff(np.int64(0)) == s.diff(0) and s.history(np.uint64(0))["object_id"] == first["object_id"]
    assert list(s.diff(0)) == ["reduced_chi2_delta", "iterations_delta", "n_observations_delta",
                               "update_norm_current", "update_norm_prior"]
    s.unmask_all()
    assert s.n_masked() == 0
    live = fake.fake_sessions_live()
    del s
    assert fake.fake_sessions_live() == live - 1
    assert balanced(fake)


def test_session_class_and_signatures(k):
    assert (k.Session.__module__, k.Session.__name__) == (k.__name__, "Session")
    assert k.Session.mask.__text_signature__ == "($self, idx)"
    assert k.Session.from_observations_dict.__text_signature__ == "(obs_dict, config_dict)"
    assert k.Session.__text_signature__ == "(ades_path_or_content, config_dict)"


def test_a_failed_session_construction_leaves_nothing_behind(k, fake):
    fake.fail(-1, "null pointer argument")
    with pytest.raises(RuntimeError, match=r"^null pointer argument \(code -1\)$"):
        k.Session.from_observations_dict(OBS, {})
    fake.fail(0, None)
    allocs, frees, _ = fake.counts()
    assert allocs == frees


def test_a_failed_refine_keeps_the_history(k, fake):
    s = k.Session.from_observations_dict(OBS, {})
    fake.fail(-2, "session.refine failed: no arc")
    with pytest.raises(RuntimeError, match=r"^session.refine failed: no arc \(code -2\)$"):
        s.refine()
    fake.fail(0, None)
    assert s.history_len() == 0


def test_a_session_used_from_another_thread_is_an_ordinary_error(k, fake):
    s = k.Session.from_observations_dict(OBS, {})
    caught = []

    def use():
        try:
            s.n_observations()
        except BaseException as e:  # noqa: B902  (the fault derives from BaseException only)
            caught.append(e)

    t = threading.Thread(target=use)
    t.start()
    t.join()
    [e] = caught
    # A usage error of the caller, caught by `except Exception`, that says what to do.
    assert type(e) is RuntimeError
    assert str(e) == ("a Session is used only on the thread that made it; make one Session per thread, or run each "
                      "in its own process")
    assert s.n_observations() == 2  # still usable on its own thread


def test_a_session_dropped_on_another_thread_is_freed_without_a_report(k, fake):
    reports = []
    live = fake.fake_sessions_live()
    hook, sys.unraisablehook = sys.unraisablehook, reports.append
    try:
        holder = [k.Session.from_observations_dict(OBS, {})]
        assert fake.fake_sessions_live() == live + 1
        t = threading.Thread(target=holder.clear)
        t.start()
        t.join()
    finally:
        sys.unraisablehook = hook
    assert fake.fake_sessions_live() == live
    assert reports == []
    assert balanced(fake)


# ---- plan evaluation ----

def planned(**changes):
    """Three rows: optical, radar with snr, optical; every column distinct."""
    d = {"kinds": [0, 1, 0], "epochs": np.array([60010.5, 60011.5, 60012.5]),
         "optical_codes": ["F51", "", "G96"], "optical_sigma_ra_arcsec": [0.1, 0.0, 0.3],
         "optical_sigma_dec_arcsec": [0.2, 0.0, 0.4], "radar_transmit_stations": [0, 2, 0],
         "radar_receive_stations": [0, 1, 0], "radar_modes": [0, 1, 0], "radar_bandwidth_hz": [0.0, 5.0, 0.0],
         "radar_freq_resolution_hz": [0.0, 0.25, 0.0], "radar_snr": [NAN, 12.0, NAN],
         "radar_target_h_mag": [NAN, 18.5, NAN], "radar_target_visual_albedo": [NAN] * 3,
         "radar_target_radar_albedo": [NAN] * 3, "radar_target_diameter_km": [NAN] * 3,
         "radar_target_spin_period_hours": [NAN] * 3, "radar_integration_s": [0.0, 600.0, 0.0]}
    d.update(changes)
    return d


def expected_plan(orbit_id="plan-orbit"):
    # The stand-in answers in reverse order: candidate i is planned row 2 - i.
    rows = [2, 1, 0]
    value = lambda i, j: 1000.0 * (i + 1) + j  # noqa: E731
    radar = [rows[i] == 1 for i in range(3)]
    opt = lambda j: np.array([NAN if radar[i] else value(i, j) for i in range(3)])  # noqa: E731
    col = lambda j: np.array([value(i, j) for i in range(3)])  # noqa: E731
    rad = lambda j: np.array([value(i, j) if radar[i] else NAN for i in range(3)])  # noqa: E731
    out = {"orbit_id": orbit_id, "active_width": 6}
    for p, base in (("prior_", 0), ("posterior_", 5)):
        for j, name in enumerate(["position_sigma_km", "velocity_sigma_m_s", "semi_major_km", "semi_minor_km",
                                  "log_det"]):
            out[p + name] = 0.5 + base + j
    out.update({
        "candidate_index": np.array(rows, dtype=np.uint64), "candidate_obs_code": ["S0", "S1", "S2"],
        "candidate_kind": np.array([1 if r else 0 for r in radar], dtype=np.uint8),
        "candidate_observable": [True, False, True],
        "candidate_along_track_sigma_arcsec": opt(0), "candidate_cross_track_sigma_arcsec": opt(1),
        "candidate_ra_sigma_arcsec": opt(2), "candidate_dec_sigma_arcsec": opt(3),
        "candidate_position_angle_deg": opt(4), "candidate_marginal_volume_reduction": col(5),
        "candidate_marginal_position_improvement": col(6), "candidate_post_along_track_sigma_arcsec": opt(7),
        "candidate_post_cross_track_sigma_arcsec": opt(8), "candidate_cumulative_position_sigma_km": col(9),
        "candidate_cumulative_velocity_sigma_m_s": col(10), "candidate_cumulative_semi_major_km": col(11),
        "candidate_cumulative_semi_minor_km": col(12), "candidate_cumulative_log_det": col(13),
        "candidate_active_width": np.array([40, 41, 42], dtype=np.uint64),
        "candidate_radar_snr": rad(14), "candidate_radar_range_km": rad(15),
        "candidate_radar_mode": np.array([2 if r else -1 for r in radar], dtype=np.int32),
        "candidate_radar_provenance": [["p1a", "p1b"] if r else [] for i, r in enumerate(radar)],
        "ephemeris_epoch_mjd_tdb": np.array([60000.25, 60001.25]), "ephemeris_ra_deg": np.array([10.0, 11.0]),
        "ephemeris_dec_deg": np.array([-20.0, -21.0]),
        # The prior's B-plane and one after each candidate; the record's capture
        # radius and probability (fields 5 and 13) are not read.
        "bplane_body": ["Earth", "Moon", "Moon", "Moon"],
    })
    plane = lambda j: np.array([100.0 * (i + 1) + j for i in range(4)])  # noqa: E731
    for j, name in ((0, "epoch_mjd_tdb"), (1, "b_dot_t_km"), (2, "b_dot_r_km"), (3, "b_mag_km"), (4, "v_inf_km_s"),
                    (6, "body_radius_km"), (7, "cov_tt_km2"), (8, "cov_tr_km2"), (9, "cov_rr_km2"),
                    (10, "semi_major_3sig_km"), (11, "semi_minor_3sig_km"), (12, "ellipse_angle_rad")):
        out["bplane_" + name] = plane(j)
    return out


def test_plan_result_every_key_in_order_and_freed_once(k, fake):
    got = while_blocked(fake, lambda: k._evaluate_plan(ORBIT, planned(), {"force_model": "Basic", "epsilon": 1e-7,
                                                                          "num_threads": -1}))
    canned.assert_same(got, expected_plan())
    assert balanced(fake)
    # The records the engine was handed.
    assert fake.fake_last_n_planned() == 3 and fake.fake_last_plan_id_null() == 1
    import ctypes
    from fake_engine import CPlanConfig, CPlannedObservation
    fake.lib.fake_last_planned.restype = ctypes.POINTER(CPlannedObservation)
    fake.lib.fake_last_plan_config.restype = ctypes.POINTER(CPlanConfig)
    rows = [fake.lib.fake_last_planned(i).contents for i in range(3)]
    assert [(r.epoch_mjd_tdb, r.kind) for r in rows] == [(60010.5, 0), (60011.5, 1), (60012.5, 0)]
    assert (rows[0].sigma_ra_arcsec, rows[2].sigma_dec_arcsec) == (0.1, 0.4)
    # snr given: the target values and integration time of that row are not sent.
    assert (rows[1].transmit, rows[1].receive, rows[1].mode, rows[1].bandwidth_hz, rows[1].freq_resolution_hz,
            rows[1].snr, rows[1].integration_s) == (2, 1, 1, 5.0, 0.25, 12.0, 0.0)
    assert math.isnan(rows[1].target_h_mag) and math.isnan(rows[0].snr)
    cfg = fake.lib.fake_last_plan_config().contents
    assert (cfg.force_model, cfg.epsilon, cfg.n_observatories, cfg.num_threads) == (1, 1e-7, 0, -1)


def test_every_planned_column_reaches_its_record(k, fake):
    # Row 1 derives its SNR from the target: its target values and integration time are sent, an absent one as NaN.
    k._evaluate_plan(ORBIT, planned(radar_snr=[NAN] * 3, radar_target_visual_albedo=[NAN, 0.25, NAN],
                                    radar_target_radar_albedo=[NAN, 0.125, NAN],
                                    radar_target_diameter_km=[NAN, 0.75, NAN]), {})
    import ctypes
    from fake_engine import CPlannedObservation
    fake.lib.fake_last_planned.restype = ctypes.POINTER(CPlannedObservation)
    fake.lib.fake_last_planned_code.restype = ctypes.c_char_p
    rows = [fake.lib.fake_last_planned(i).contents for i in range(3)]
    assert [fake.lib.fake_last_planned_code(i) for i in range(3)] == [b"F51", b"", b"G96"]
    assert [(r.sigma_ra_arcsec, r.sigma_dec_arcsec) for r in (rows[0], rows[2])] == [(0.1, 0.2), (0.3, 0.4)]
    r = rows[1]
    assert (r.transmit, r.receive, r.mode, r.bandwidth_hz, r.freq_resolution_hz) == (2, 1, 1, 5.0, 0.25)
    assert (r.target_h_mag, r.target_visual_albedo, r.target_radar_albedo, r.target_diameter_km,
            r.integration_s) == (18.5, 0.25, 0.125, 0.75, 600.0)
    assert math.isnan(r.snr) and math.isnan(r.target_spin_period_hours)
    # The optical rows carry no radar values.
    assert all(math.isnan(getattr(o, f)) for o in (rows[0], rows[2])
               for f in ("snr", "target_h_mag", "target_visual_albedo", "target_radar_albedo",
                         "target_diameter_km", "target_spin_period_hours"))
    assert balanced(fake)


def test_plan_orbit_id_given_or_left_to_the_engine(k, fake):
    assert k._evaluate_plan(ORBIT, planned(), {}, orbit_id="given")["orbit_id"] == "given"
    assert fake.fake_last_plan_id_null() == 0
    # An empty id, or None, is no id: the engine names the orbit itself.
    for none in ("", None):
        assert k._evaluate_plan(ORBIT, planned(), {}, none)["orbit_id"] == "plan-orbit"
        assert fake.fake_last_plan_id_null() == 1


def test_an_empty_plan_reaches_the_engine_with_count_zero(k, fake):
    empty = {key: [] for key in planned()}
    got = k._evaluate_plan(ORBIT, empty, {})
    assert fake.fake_last_n_planned() == 0 and got["candidate_index"].dtype == np.uint64
    assert len(got["candidate_obs_code"]) == 0 and balanced(fake)


@pytest.mark.parametrize("mode, message", [
    (1, "C ABI returned an unknown plan-candidate kind: 2 (code -1)"),
    (2, "C ABI returned an unknown radar mode tag for a radar candidate: 5 (code -1)"),
])
def test_a_refused_plan_record_is_still_freed_once(k, fake, mode, message):
    fake.fake_plan_mode(mode)
    with pytest.raises(RuntimeError) as e:
        k._evaluate_plan(ORBIT, planned(), {})
    assert str(e.value) == message
    assert balanced(fake)


def test_a_failed_plan_call_frees_nothing(k, fake):
    fake.fail(-3, "planning failed: singular")
    with pytest.raises(RuntimeError, match=r"^planning failed: singular \(code -3\)$"):
        k._evaluate_plan(ORBIT, planned(), {})
    allocs, _, calls = fake.counts()
    assert (allocs, calls) == (0, 1)


@pytest.mark.parametrize("changes, config, exc, text", [
    ({"kinds": [0, 3, 0]}, {}, ValueError, "planned observation 1: unknown kind 3 (0=optical, 1=radar)"),
    ({"radar_modes": [3, 3, 0]}, {}, ValueError,
     "planned observation 1: unknown radar mode 3 (0=delay, 1=doppler, 2=both)"),
    ({"radar_receive_stations": [0, 4, 0]}, {}, ValueError,
     "planned observation 1: unknown radar receive station 4 (0=Goldstone DSS-14, 1=Green Bank, 2=Arecibo)"),
    ({"radar_snr": [NAN, NAN]}, {}, ValueError,
     "radar_snr must be positionally aligned with kinds: got 2 entries for 3 planned observations"),
    ({"optical_codes": "abc"}, {}, TypeError, None),
    ({"kinds": [0, 256, 0]}, {}, OverflowError, "out of range integral type conversion attempted"),
    *[({key: [0, -1, 0]}, {}, OverflowError, "out of range integral type conversion attempted")
      for key in ("kinds", "radar_transmit_stations", "radar_receive_stations", "radar_modes")],
    ({}, {"force_model": "full"}, ValueError, "unknown force_model: full"),
    ({}, {"num_threads": 2 ** 31}, OverflowError, "out of range integral type conversion attempted"),
    ({}, {"observatories": [{"obs_code": "F51", "sigma_ra_arcsec": 1.0, "sigma_dec_arcsec": 1.0,
                             "max_apparent_mag": 22.0, "min_elongation_deg": 60.0}, {"obs_code": "G96"}]},
     ValueError, "observatories[1] is missing sigma_ra_arcsec"),
    ({}, {"num_threads": 0}, RuntimeError,
     "PlanningConfig::num_threads is not consulted by evaluate_plan (got 0); it evaluates a single orbit and does "
     "not shard the work. Leave it as None. (code -1)"),
    ({}, {"num_threads": 4, "observatories": [{"obs_code": "F51", "sigma_ra_arcsec": 1.0, "sigma_dec_arcsec": 1.0,
                                               "max_apparent_mag": 22.0, "min_elongation_deg": 60.0}]},
     RuntimeError, "PlanningConfig::observatories is not consulted by evaluate_plan (got 1 entries)"),
    ({"radar_snr": [NAN, NAN, NAN], "radar_target_h_mag": [NAN, math.inf, NAN]}, {}, RuntimeError,
     "planned observation 1: radar target h_mag must be finite, got inf; pass None to leave it absent (code -1)"),
    ({"radar_transmit_stations": [0, 1, 0]}, {}, RuntimeError,
     "planned observation 1: Green Bank is receive-only"),
    ({"epochs": [60010.5, 60011.5, NAN], "optical_codes": ["F51", "", "G\x0096"]}, {}, RuntimeError,
     'optical station code contains an interior nul byte: "G\\096" (code -1)'),
])
def test_plan_refusals(k, fake, changes, config, exc, text):
    with pytest.raises(exc) as e:
        k._evaluate_plan(ORBIT, planned(**changes), config)
    assert type(e.value) is exc
    if text is not None:
        assert str(e.value).startswith(text)
    assert fake.counts()[2] == 0  # refused before the engine


def test_plan_refuses_a_keplerian_or_heliocentric_orbit(k, fake):
    kep = {**ORBIT, "representations": np.ones(1, dtype=np.int32), "origins": np.full(1, 10, dtype=np.int32)}
    with pytest.raises(RuntimeError, match=r"^evaluate_plan requires a Cartesian orbit, got Keplerian\. "):
        k._evaluate_plan(kep, planned(), {})
    helio = {**ORBIT, "origins": np.full(1, 10, dtype=np.int32)}
    with pytest.raises(RuntimeError, match=r"^evaluate_plan requires an orbit with its origin at the Solar System "
                                           r"barycenter, got "):
        k._evaluate_plan(helio, planned(), {})
    assert fake.counts()[2] == 0
