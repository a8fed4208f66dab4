"""Orbit-determination results read from the stand-in engine's canned records
(a distinct value in every field, see fake_engine.c) and written as dicts:
every key in its order with its value and dtype, and every engine record
freed exactly once, after a failed read too."""
import ctypes
import math

import numpy as np
import pytest

probe = pytest.importorskip("_korvanis_probe")

NAN = float("nan")


@pytest.fixture(autouse=True)
def full_records(fake):
    """The stand-in's determine answers with its fully filled canned records."""
    fake.fake_full_od_results(1)


def v(row, j):
    """Field j of canned residual row `row` (the fake's own formula)."""
    return 100.0 * (row + 1) + j + 0.5


# Residual doubles in the record's order, by the column that carries them.
RESIDUAL_FIELDS = {
    "ra_residuals": 0, "dec_residuals": 1, "chi2s": 2, "probabilities": 3, "residual_cov_ras": 4,
    "residual_cov_decs": 5, "residual_cov_corrs": 6, "rejection_criterions": 7, "rejection_thresholds": 8,
    "rejection_effective_thresholds": 9, "rejection_information_losses": 10, "cooks_distances": 11,
    "leverages": 12, "fractional_informations": 13, "along_tracks": 14, "cross_tracks": 15,
    "along_track_errors": 16, "cross_track_errors": 17, "track_position_angles": 18,
    "influence_information_losses": 19, "along_cross_covariances": 20,
}


def f64(values):
    return np.array(values, dtype=np.float64)


def residual_columns():
    cols = {
        "obs_ids": ["obs-a", ""],
        "object_ids": ["2024 AB", None],
        "obs_codes": ["I41", "2530"],
        "ast_cats": ["Gaia2", None],
        "obs_epochs": f64([60100.25, 60101.25]),
    }
    for key in ["ra_residuals", "dec_residuals", "chi2s"]:
        cols[key] = f64([v(0, RESIDUAL_FIELDS[key]), v(1, RESIDUAL_FIELDS[key])])
    cols["dofs"] = np.array([2, 3], dtype=np.uint32)
    cols["probabilities"] = f64([v(0, 3), v(1, 3)])
    cols["selecteds"] = np.array([True, False])
    for key in ["residual_cov_ras", "residual_cov_decs", "residual_cov_corrs"]:
        cols[key] = f64([v(0, RESIDUAL_FIELDS[key]), v(1, RESIDUAL_FIELDS[key])])
    # Code 14 keeps its own name; -1 (no decision) is not evaluated.
    cols["rejection_reasons"] = ["never_absorbed", "not_evaluated"]
    for key, j in RESIDUAL_FIELDS.items():
        if j >= 7:
            cols[key] = f64([v(0, j), v(1, j)])
    cols.update({
        "radar_kinds": [None, "doppler"],
        "radar_residuals": f64([NAN, v(1, 21)]),
        "radar_chi2s": f64([NAN, v(1, 22)]),
        "radar_dofs": [None, 8],
        "radar_probabilities": f64([NAN, v(1, 23)]),
        "radar_variances": f64([NAN, NAN]),  # the engine's variance is infinite
    })
    return cols


SUMMARY = {
    "summary_num_obs": 2**63 + 5, "summary_num_selected": 11, "summary_num_rejected": 12, "summary_chi2": 13.5,
    "summary_dof": -14, "summary_reduced_chi2": NAN,
    **{f"summary_{name}": 20.25 + j for j, name in enumerate(
        ["reduced_chi2", "rms_ra", "rms_dec", "rms_combined", "weighted_rms_ra", "weighted_rms_dec",
         "weighted_rms_combined", "mean_ra", "mean_dec", "std_ra", "std_dec", "rms_along_track",
         "rms_cross_track"]) if j > 0},
}


def acceptability():
    flags = ["fit_acceptable", "extrapolation_acceptable", "converged_ok", "reduced_chi2_ok", "rms_ok",
             "residual_isotropy_ok", "covariance_ok", "arc_coverage_ok", "fractional_sigma_a_ok",
             "selection_fraction_ok", "selected_arc_coverage_ok", "trailing_gap_ok"]
    values = ["reduced_chi2_value", "reduced_chi2_threshold", "rms_value_arcsec", "rms_threshold_arcsec",
              "at_ct_ratio_value", "at_ct_ratio_threshold", "arc_days_value", "arc_days_threshold",
              "fractional_sigma_a_value", "fractional_sigma_a_threshold", "selection_fraction_value",
              "selection_fraction_threshold", "selected_arc_days_value", "selected_arc_fraction_value",
              "selected_arc_fraction_threshold", "trailing_gap_days_value", "trailing_gap_threshold"]
    got = {**{k: i % 3 != 0 for i, k in enumerate(flags)}, **{k: 1700.5 + i for i, k in enumerate(values)}}
    order = ["fit_acceptable", "extrapolation_acceptable", "converged_ok", "reduced_chi2_ok", "reduced_chi2_value",
             "reduced_chi2_threshold", "rms_ok", "rms_value_arcsec", "rms_threshold_arcsec", "residual_isotropy_ok",
             "at_ct_ratio_value", "at_ct_ratio_threshold", "covariance_ok", "arc_coverage_ok", "arc_days_value",
             "arc_days_threshold", "fractional_sigma_a_ok", "fractional_sigma_a_value",
             "fractional_sigma_a_threshold", "selection_fraction_ok", "selection_fraction_value",
             "selection_fraction_threshold", "selected_arc_coverage_ok", "selected_arc_days_value",
             "selected_arc_fraction_value", "selected_arc_fraction_threshold", "trailing_gap_ok",
             "trailing_gap_days_value", "trailing_gap_threshold"]
    out = {f"acceptability_{k}": got[k] for k in order}
    out["acceptability_radar_fit_ok"] = False  # the record's 0 is a failed radar check
    return out


PHOTOMETRY = {
    "h": 17.25, "slope1": 0.15, "slope2": 0.35, "covariance": [60.0 + i for i in range(9)],
    "model_used": "hg1g2", "reduced_chi2": 1.125, "constraint_active": True, "n_mags_used": 70,
    "n_mags_rejected_photometric": 71, "n_obs_without_mags": 72, "n_mags_from_astrometric_selected": 73,
    "n_mags_from_astrometric_rejected": 74, "alpha_min_deg": 2.5, "alpha_max_deg": 25.5, "alpha_span_deg": 23.0,
    "n_mags_dropped_unconvertible": 75, "dropped_bands": ["", "u"], "band": ["G", ""], "band_n": [80, 81],
    "band_offset_applied": f64([0.25, 1.25]), "band_mean_residual": f64([-0.125, -1.125]),
    "band_rms": f64([0.5, 1.5]), "gate_model": ["hg12", "auto"], "gate_passed": [True, False],
    "gate_reason": ["ok", ""],
}


ELEMENT_NAMES = {"cartesian": ["x", "y", "z", "vx", "vy", "vz"], "keplerian": ["a", "e", "i", "raan", "ap", "ma"]}


def od_result(iterations=31, representation="cartesian"):
    d = {
        "orbit_orbit_id": "", "orbit_object_id": "", "orbit_epoch": 60200.5, "orbit_representation": representation,
        **{f"orbit_{c}": 0.125 * (i + 1) for i, c in enumerate(ELEMENT_NAMES[representation])},
        "orbit_frame": 1, "orbit_origin": 2000433, "orbit_covariance": [1300.0 + i for i in range(36)],
        # A2 = 0 alone keeps the block.
        "orbit_a1": 1e-8, "orbit_a2": 0.0, "orbit_a3": 3e-10, "orbit_ng_alpha": 0.1113, "orbit_ng_r0": 2.808,
        "orbit_ng_m": 2.15, "orbit_ng_n": 5.093, "orbit_ng_k": 4.6142, "orbit_non_grav_dt": 12.5,
        "orbit_non_grav_dt_variance": 0.0625, "orbit_non_grav_cov": [1600.0 + i for i in range(9)],
        "orbit_srp_amrat": 0.0125, "orbit_srp_cr": 1.25, "orbit_srp_amrat_variance": 4e-6,
        "orbit_non_grav_cross": [[1100.0 + i for i in range(18)]], "orbit_wide_columns": [["thrust[1].z"]],
        "orbit_wide_state": [[1200.0 + i for i in range(6)]], "orbit_wide_pair_a": [["DT"]],
        "orbit_wide_pair_b": [["AMRAT"]], "orbit_wide_pair_value": [[0.375]],
        **residual_columns(), **SUMMARY, **acceptability(),
        "iterations": iterations, "update_norm": 3.25e-9, "converged": True, "mu_final": 1e-3, "accepted_steps": 34,
        "final_solve_iterations": 0, "covariance": [1300.0 + i for i in range(36)],
        "covariance_representation": representation, "covariance_9x9": [1400.0 + i for i in range(81)],
        "non_grav_delta": [1500.0, 1501.0, 1502.0], "rejection_passes": 32, "num_oppositions_fit": 33,
        "force_model_used": "basic", "solve_for_used": "explicit",
        "station_bias_obs_codes": ["F51", ""], "station_bias_n_obs": [40, 41],
        "station_bias_ra_arcsec": f64([41.5, 42.5]), "station_bias_sigma_ra_arcsec": f64([42.5, 43.5]),
        "station_bias_dec_arcsec": f64([43.5, 44.5]), "station_bias_sigma_dec_arcsec": f64([44.5, 45.5]),
        "station_bias_timing_sec": [45.5, None], "station_bias_sigma_timing_sec": [46.5, None],
        "station_bias_significance": f64([47.5, 48.5]),
        "solved_covariance": {"matrix": [2000.0 + 20 * i + j for i in range(13) for j in range(13)], "width": 13,
                              "marsden_slot": 6, "amrat_slot": 9, "thrust_slots": [[10, 11, 12]]},
        "dt_delta": 0.75, "amrat_delta": 0.875, "thrust_delta_m_per_s": [[50.0, 51.0, 52.0], None],
        "thrust_correction_covariances": [None, [99.0 + i for i in range(9)]],
        "dispositions": {"marsden": "solved", "dt": "fixed", "amrat": "considered",
                         "thrust": ["solved", "considered", "fixed"]},
        "warnings": ["first warning", "third warning"], "dv_frame": "itrf93", "photometry": PHOTOMETRY,
        "covariance_trust": {"verdict": "encounter_intervenes", "solved_width": 13, "second_order_recoverable": True,
                             "event": {"kind": "close_approach", "body": "Earth", "epoch_mjd_tdb": 60300.75,
                                       "distance_au": 0.0025}},
        "stall_delivery": {"underlying_stop": "schur_step_tolerance", "gn_qnorm": 0.03125,
                           "convergence_tol": 1e-10, "optical_reduced_chi2": 1.75},
    }
    return d


def assert_same(got, want, path="result"):
    if isinstance(want, np.ndarray):
        assert isinstance(got, np.ndarray), path
        assert got.dtype == want.dtype and got.ndim == 1 and got.flags.writeable, path
        np.testing.assert_array_equal(got, want, err_msg=path)
    elif isinstance(want, dict):
        assert isinstance(got, dict), path
        assert list(got) == list(want), path
        for k in want:
            assert_same(got[k], want[k], f"{path}[{k!r}]")
    elif isinstance(want, list):
        assert isinstance(got, list) and len(got) == len(want), path
        for i, (g, w) in enumerate(zip(got, want)):
            assert_same(g, w, f"{path}[{i}]")
    elif isinstance(want, float) and math.isnan(want):
        assert isinstance(got, float) and math.isnan(got), path
    else:
        assert type(got) is type(want) and got == want, f"{path}: {got!r} != {want!r}"


def balanced(fake):
    allocs, frees, _ = fake.counts()
    return allocs > 0 and allocs == frees


def test_refine_result_dict_carries_every_field_in_order(fake):
    assert_same(probe.od_call("refine", 0), od_result())
    assert balanced(fake)


NON_GRAV_KEYS = ["orbit_a1", "orbit_a2", "orbit_a3", "orbit_ng_alpha", "orbit_ng_r0", "orbit_ng_m", "orbit_ng_n",
                 "orbit_ng_k", "orbit_non_grav_dt", "orbit_non_grav_dt_variance", "orbit_non_grav_cov"]


# Only three exact zeros mean "no non-gravitational model": any one of A1..A3
# set alone, or NaN, keeps the whole block.
@pytest.mark.parametrize("a1, a2, a3", [(0.0, 0.0, 0.0), (-0.0, 0.0, -0.0), (2e-9, 0.0, 0.0), (0.0, 1.0, 0.0),
                                        (0.0, -3e-12, 0.0), (0.0, 0.0, 5e-10), (NAN, 0.0, 0.0), (0.0, 0.0, NAN)])
def test_the_non_grav_block_is_present_unless_a1_to_a3_are_all_zero(fake, a1, a2, a3):
    fake.fake_od_marsden(ctypes.c_double(a1), ctypes.c_double(a2), ctypes.c_double(a3))
    want = od_result()
    if a1 == 0.0 and a2 == 0.0 and a3 == 0.0:
        for key in NON_GRAV_KEYS:
            del want[key]
    else:
        want |= {"orbit_a1": a1, "orbit_a2": a2, "orbit_a3": a3}
    assert_same(probe.od_call("refine", 0), want)
    assert balanced(fake)


# A thrust column's axis by its code; a code past z (an engine out of
# contract) reads as "?", never past the table of names.
@pytest.mark.parametrize("component, axis", [(0, "x"), (1, "y"), (2, "z"), (3, "?"), (255, "?")])
def test_a_thrust_cross_column_is_named_by_its_axis(fake, component, axis):
    fake.fake_cross_component(component)
    assert probe.od_call("refine", 0)["orbit_wide_columns"] == [[f"thrust[1].{axis}"]]
    assert balanced(fake)


def test_evaluate_result_is_the_residual_columns_then_the_summary(fake):
    assert_same(probe.od_call("evaluate", 0), {**residual_columns(), **SUMMARY})
    assert balanced(fake)


def test_determine_entries_in_engine_order_with_failure_kinds(fake):
    got = probe.od_call("determine", 2)
    delivered = od_result(iterations=2)  # the fake echoes the number of initial orbits here
    delivered["object_id"] = "obj-0"
    assert_same(got, {"entries": [
        delivered,
        {"kind": "iod", "message": "iod: too few observations", "status": 5, "object_id": "obj-1"},
        {"kind": "unknown_10", "message": "", "status": 10, "object_id": ""},
    ], "warnings": ["orbit-x", ""]})
    assert balanced(fake)
    # No list: a null array and count 0.
    assert probe.od_call("determine", -1)["entries"][0]["iterations"] == 0


def test_determine_without_any_orbit_still_returns_its_entries(fake):
    fake.fake_od_mode(2)
    got = probe.od_call("determine", 0)
    assert [(e["object_id"], e["kind"], e["status"]) for e in got["entries"]] == [
        ("obj-0", "od", 6), ("obj-1", "iod", 5), ("", "unknown_10", 10)]
    assert balanced(fake)


def test_a_keplerian_fit_reads_as_one_orbit_in_that_representation(fake):
    # The engine writes the state and its covariance together in the output
    # representation, so the fit reads whole rather than being refused, and
    # its elements come under Keplerian names: none reads as a position.
    fake.fake_od_mode(3)
    got = probe.od_call("refine", 0)
    assert_same(got, od_result(representation="keplerian"))
    assert "orbit_x" not in got and got["orbit_a"] == 0.125 and got["orbit_ma"] == 0.75
    assert balanced(fake)


@pytest.mark.parametrize("mode, kind, message", [
    (1, "refine", "the engine returned 3 for the thrust[1] disposition, which is not fixed (0), solved (1) or "
                  "considered (2) (code -1)"),
    (1, "determine", "the engine returned 3 for the thrust[1] disposition"),
    (5, "refine", "unknown representation code: 7"),
])
def test_a_failed_read_still_frees_the_record_once(fake, mode, kind, message):
    fake.fake_od_mode(mode)
    with pytest.raises(RuntimeError) as e:
        probe.od_call(kind, 0)
    assert str(e.value).startswith(message) and str(e.value).endswith("(code -1)")
    assert balanced(fake)


@pytest.mark.parametrize("kind", ["refine", "evaluate", "determine"])
def test_a_failed_call_releases_nothing(fake, kind):
    fake.fail(-3, f"{kind} failed: no arc")
    with pytest.raises(RuntimeError, match=rf"^{kind} failed: no arc \(code -3\)$"):
        probe.od_call(kind, 0)
    assert fake.counts() == (0, 0, 1)


@pytest.mark.parametrize("kind", ["refine", "evaluate", "determine"])
def test_the_handle_form_calls_the_handle_export_with_the_same_result(fake, kind):
    plain = probe.od_call(kind, 1)
    assert fake.fake_handle_calls() == 0
    assert_same(probe.od_call("system_" + kind, 1), plain)
    assert fake.fake_handle_calls() == 1
    assert balanced(fake)


def empty_residual_columns():
    cols = {}
    for key, value in residual_columns().items():
        cols[key] = value[:0] if isinstance(value, np.ndarray) else []
    return cols


def test_a_sparse_fit_writes_every_column_and_no_absent_block(fake):
    fake.fake_od_mode(4)
    accept = {k: (False if isinstance(x, bool) else 0.0) for k, x in acceptability().items()}
    del accept["acceptability_radar_fit_ok"]  # 255: no radar verdict
    want = {
        "orbit_orbit_id": "", "orbit_object_id": "", "orbit_epoch": 60400.5, "orbit_representation": "cartesian",
        **{f"orbit_{c}": 0.0 for c in ["x", "y", "z", "vx", "vy", "vz"]},
        "orbit_frame": 0, "orbit_origin": 0, "orbit_covariance": [0.0] * 36,
        **empty_residual_columns(),
        **{k: (0 if isinstance(x, int) else 0.0) for k, x in SUMMARY.items()},
        **accept,
        "iterations": 0, "update_norm": 0.0, "converged": False, "termination": "unrecognized",
        "gn_step_qnorm": 0.5, "accepted_steps": 0, "covariance": [0.0] * 36,
        "covariance_representation": "cartesian", "rejection_passes": 0, "num_oppositions_fit": 0,
        "force_model_used": "standard", "solve_for_used": "auto",
        "station_bias_obs_codes": [], "station_bias_n_obs": [], "station_bias_ra_arcsec": f64([]),
        "station_bias_sigma_ra_arcsec": f64([]), "station_bias_dec_arcsec": f64([]),
        "station_bias_sigma_dec_arcsec": f64([]), "station_bias_timing_sec": [],
        "station_bias_sigma_timing_sec": [], "station_bias_significance": f64([]),
        "dispositions": {"marsden": "fixed", "dt": "fixed", "amrat": "fixed", "thrust": ["fixed"] * 3},
        "warnings": [],
        "photometry": {k: (x[:0] if isinstance(x, (list, np.ndarray)) else type(x)())
                       for k, x in PHOTOMETRY.items() if k != "covariance"} | {"model_used": "auto"},
        "covariance_trust": {"verdict": "trusted"},
    }
    assert_same(probe.od_call("refine", 0), want)
    assert_same(probe.od_call("evaluate", 0), {**empty_residual_columns(), **SUMMARY})
    allocs, frees, _ = fake.counts()
    assert allocs == frees == 0
