"""The orbit-determination config_dict as it reaches the engine: the stand-in
keeps the configuration record that _determine hands it, read here byte by
byte at the offsets the C header asserts, and every refused value with its
exception and text."""
import ctypes
import math
import struct

import numpy as np
import pytest

from fake_engine import last_config_bytes, last_layer_bytes

NAN = math.nan
OBS = {"perm_id": ["433"], "prov_id": [None], "stn": ["F51"], "obs_time": ["2024-01-02T03:04:05Z"],
       "ra": np.array([1.0]), "dec": np.array([2.0]), "rms_ra": np.array([0.1]), "rms_dec": np.array([0.1])}

# Offsets and formats of the record's fields (include/korvanis.h).
FIELDS = {
    "force_model": (0, "i"), "epsilon": (8, "d"), "max_light_time_iterations": (16, "Q"), "num_threads": (24, "Q"),
    "frame": (32, "i"), "w.enabled": (40, "B"), "w.preset": (41, "B"), "w.default_sigma": (48, "d"),
    "w.sigma_policy": (56, "i"), "w.n_layers": (72, "Q"), "d.enabled": (80, "B"), "d.table_id": (84, "i"),
    "d.resolution": (88, "i"), "d.path_ptr": (96, "Q"), "n_excluded": (104, "Q"), "origin.policy": (120, "i"),
    "origin.naif": (124, "i"), "iod.attempts": (128, "i"), "iod.span": (136, "d"), "iod.gap": (144, "d"),
    "iod.arc": (152, "d"), "iod.snr": (160, "d"), "iod.frac_a": (168, "d"), "epoch.mode": (176, "i"),
    "epoch.mjd": (184, "d"), "max_iterations": (192, "i"), "convergence_tol": (200, "d"),
    "allow_arc_truncation": (208, "b"), "coorbital_enabled": (209, "b"), "solve_for": (212, "i"),
    "esc.chi2": (216, "d"), "esc.atct": (224, "d"), "esc.arc": (232, "d"), "esc.n_obs": (240, "i"),
    "acc.chi2": (248, "d"), "acc.rms": (256, "d"), "acc.atct": (264, "d"), "acc.arc": (272, "d"),
    "acc.frac_a": (280, "d"), "fit_station_biases": (288, "B"), "radec.sigma": (296, "d"),
    "radec.min_obs": (304, "Q"), "use_span_grouping": (312, "B"), "rej.enabled": (320, "B"), "rej.kind": (321, "B"),
    "rej.chi2_base": (328, "d"), "rej.lambda": (336, "d"), "rej.max_threshold": (344, "d"),
    "rej.chi2_rej": (352, "d"), "rej.chi2_rec": (360, "d"), "rej.max_passes": (368, "i"),
    "auto_force_model": (376, "B"), "output_representation": (380, "i"), "flags": (384, "6B"),
    "allow_unbracketed_maneuvers": (390, "B"), "has_photometry": (391, "B"), "phot.model": (392, "i"),
    "phot.sigma": (400, "d"), "phot.include_rejected": (408, "B"), "phot.max_irls": (412, "i"),
    "phot.huber_k": (416, "d"),
}
LAYER = ["kind", "obs_code", "sigma_ra", "sigma_dec", "start", "end", "scale", "max_gap"]

DEFAULTS = {
    "force_model": 2, "epsilon": 1e-9, "max_light_time_iterations": 3, "num_threads": 0, "frame": 0,
    "w.enabled": 1, "w.preset": 1, "w.default_sigma": 1.0, "w.sigma_policy": -1, "w.n_layers": 1, "d.enabled": 1,
    "d.table_id": 0, "d.resolution": 0, "d.path_ptr": 0, "n_excluded": 0, "origin.policy": 0, "origin.naif": 0,
    "iod.attempts": 10, "iod.span": 30.0, "iod.gap": 90.0, "iod.arc": 30.0, "iod.snr": 3.0, "iod.frac_a": 1.0,
    "epoch.mode": 0, "epoch.mjd": 0.0, "max_iterations": 100, "convergence_tol": 1e-5, "allow_arc_truncation": 1,
    "coorbital_enabled": 1, "solve_for": 2, "esc.chi2": 10.0, "esc.atct": 3.0, "esc.arc": 30.0, "esc.n_obs": 50,
    "acc.chi2": 3.0, "acc.rms": 1.0, "acc.atct": 3.0, "acc.arc": 7.0, "acc.frac_a": 0.1, "fit_station_biases": 0,
    "radec.sigma": 0.3, "radec.min_obs": 5, "use_span_grouping": 0, "rej.enabled": 1, "rej.kind": 0,
    "rej.chi2_base": 9.21, "rej.lambda": 1.0, "rej.max_threshold": 100.0, "rej.chi2_rej": 8.0, "rej.chi2_rec": 7.0,
    "rej.max_passes": 4, "auto_force_model": 0, "output_representation": 0, "flags": (0,) * 6,
    "allow_unbracketed_maneuvers": 0, "has_photometry": 0, "phot.model": 0, "phot.sigma": 0.0,
    "phot.include_rejected": 0, "phot.max_irls": 0, "phot.huber_k": 0.0,
}


def record(fake):
    raw = last_config_bytes(fake)
    out = {}
    for name, (offset, fmt) in FIELDS.items():
        v = struct.unpack_from("<" + fmt, raw, offset)
        out[name] = v if len(v) > 1 else v[0]
    return out


def layers(fake, n):
    return [dict(zip(LAYER, struct.unpack("<i4s6d", last_layer_bytes(fake, i)))) for i in range(n)]


def perturbers(fake, n):
    return [fake.fake_last_perturber(i) for i in range(n)]


def run(k, fake, config):
    k._determine(OBS, config)
    return record(fake)


def same(a, b):
    return a == b or (isinstance(a, float) and math.isnan(a) and math.isnan(b))


NIGHTLY = {"kind": 1, "obs_code": bytes(4), "sigma_ra": 0.0, "sigma_dec": 0.0, "start": NAN, "end": NAN,
           "scale": 0.0}


def test_an_empty_dict_is_the_default_record(k, fake):
    got = run(k, fake, {})
    assert got == DEFAULTS
    [layer] = layers(fake, 1)
    assert all(same(layer[key], v) for key, v in {**NIGHTLY, "max_gap": 0.5}.items())
    assert fake.fake_last_bias_path() is None


FULL = {
    "force_model": "BASIC", "epsilon": 2e-10, "max_light_time_iterations": 5, "num_threads": 4, "frame": "ICRF",
    "weighting": {"enabled": False, "preset": "NeoDys", "default_sigma_arcsec": 0.7, "sigma_policy": "floor",
                  "additional_layers": [
                      {"kind": "Observatory_Rule", "obs_code": "G96", "sigma": [0.2, 0.3],
                       "start_epoch_mjd_tdb": 59000, "end_epoch_mjd_tdb": None, "scale": 2.5,
                       "max_gap_days": None},
                      {"kind": "nightly_deweighting", "max_gap_days": 0.25, "obs_code": "", "sigma": None}]},
    "debiasing": {"enabled": np.bool_(False), "resolution": "HiRes", "bias_dat_path": "/data/bias_hires.dat"},
    "excluded_perturbers_naif": [301, 2000433, 10],
    "origin": {"mode": "Explicit", "naif_id": 399},
    "iod": {"max_triplet_attempts": 12, "max_triplet_span_days": 20.5, "opposition_gap_days": -1,
            "max_iod_arc_days": 40.0, "curvature_snr_threshold": 4.5, "max_iod_fractional_sigma_a": 0.5},
    "output_epoch": {"mode": "EPOCH", "mjd_tdb": 60123.25},
    "max_iterations": 55, "convergence_tol": 1e-7, "allow_arc_truncation": False, "coorbital_enabled": False,
    "solve_for": "STATE", "solve_for_flags": {"thrust": ["solved", "considered"], "marsden": "considered",
                                               "dt": "solved", "amrat": "fixed"},
    "allow_unbracketed_maneuvers": True,
    "photometry": {"model": "hg12", "sigma_lightcurve": 0.15, "include_rejected": True, "max_irls_iterations": 9,
                   "huber_k": 1.25},
    "auto_escalation": {"reduced_chi2": 11.0, "at_ct_ratio": 3.5, "min_arc_days": 31.0, "min_n_obs": 60},
    "acceptability": {"reduced_chi2": 2.5, "rms_arcsec": 0.8, "at_ct_ratio": 2.75, "min_arc_days": 6.5,
                      "fractional_sigma_a": 0.05},
    "fit_station_biases": True, "station_radec": {"sigma_prior_arcsec": 0.45, "min_obs_per_station": 8},
    "use_span_grouping": True,
    "rejection": {"enabled": False, "kind": "CMC2003", "chi2_base": 9.5, "lambda": 1.5, "max_threshold": 90.0,
                  "chi2_rej": 8.5, "chi2_rec": 6.5, "max_passes": 6},
    "auto_force_model": True, "output_representation": "Keplerian",
}


def test_every_key_reaches_its_field(k, fake):
    got = run(k, fake, FULL)
    want = dict(DEFAULTS)
    want.update({
        "force_model": 1, "epsilon": 2e-10, "max_light_time_iterations": 5, "num_threads": 4, "frame": 0,
        "w.enabled": 0, "w.preset": 2, "w.default_sigma": 0.7, "w.sigma_policy": 1, "w.n_layers": 2,
        "d.enabled": 0, "d.resolution": 1, "n_excluded": 3, "origin.policy": 1, "origin.naif": 399,
        "iod.attempts": 12, "iod.span": 20.5, "iod.gap": -1.0, "iod.arc": 40.0, "iod.snr": 4.5, "iod.frac_a": 0.5,
        "epoch.mode": 2, "epoch.mjd": 60123.25, "max_iterations": 55, "convergence_tol": 1e-7,
        "allow_arc_truncation": 0, "coorbital_enabled": 0, "solve_for": 3, "flags": (2, 1, 0, 1, 2, 0),
        "allow_unbracketed_maneuvers": 1, "has_photometry": 1, "phot.model": 3, "phot.sigma": 0.15,
        "phot.include_rejected": 1, "phot.max_irls": 9, "phot.huber_k": 1.25, "esc.chi2": 11.0, "esc.atct": 3.5,
        "esc.arc": 31.0, "esc.n_obs": 60, "acc.chi2": 2.5, "acc.rms": 0.8, "acc.atct": 2.75, "acc.arc": 6.5,
        "acc.frac_a": 0.05, "fit_station_biases": 1, "radec.sigma": 0.45, "radec.min_obs": 8,
        "use_span_grouping": 1, "rej.enabled": 0, "rej.kind": 1, "rej.chi2_base": 9.5, "rej.lambda": 1.5,
        "rej.max_threshold": 90.0, "rej.chi2_rej": 8.5, "rej.chi2_rec": 6.5, "rej.max_passes": 6,
        "auto_force_model": 1, "output_representation": 1,
    })
    got.pop("d.path_ptr")
    want.pop("d.path_ptr")
    assert got == want
    rule, nightly = layers(fake, 2)
    assert all(same(rule[key], v) for key, v in {"kind": 0, "obs_code": b"G96\0", "sigma_ra": 0.2, "sigma_dec": 0.3,
                                                   "start": 59000.0, "end": NAN, "scale": 2.5,
                                                   "max_gap": 0.0}.items())
    assert all(same(nightly[key], v) for key, v in {**NIGHTLY, "max_gap": 0.25}.items())
    assert fake.fake_last_bias_path() == b"/data/bias_hires.dat"
    assert perturbers(fake, 3) == [301, 2000433, 10]


def gen_layers():
    yield {"kind": "observatory_rule", "obs_code": "f51", "sigma": (0.5, 0.25)}


@pytest.mark.parametrize("config, want", [
    ({"frame": "Icrf"}, {"frame": 0}),
    ({"solve_for": "Auto"}, {"solve_for": 2}),
    ({"force_model": "approximate", "epsilon": 1}, {"force_model": 0, "epsilon": 1.0}),
    ({"solve_for": "state_only"}, {"solve_for": 0}),
    ({"solve_for": "State_And_Non_Grav"}, {"solve_for": 1, "flags": (1, 0, 0, 0, 0, 0)}),
    ({"solve_for": "state_and_nongrav", "solve_for_flags": {}}, {"solve_for": 3}),
    ({"solve_for_flags": {"dt": "solved"}}, {"solve_for": 3, "flags": (0, 1, 0, 0, 0, 0)}),
    ({"solve_for_flags": {"thrust": ("considered",), "amrat": "considered"}},
     {"solve_for": 3, "flags": (0, 0, 2, 2, 0, 0)}),
    ({"output_epoch": {"mode": "Last_Observation", "mjd_tdb": "not read"}}, {"epoch.mode": 1}),
    ({"output_epoch": {"mode": "last"}}, {"epoch.mode": 1}),
    ({"output_epoch": {"mode": "iod"}}, {"epoch.mode": 3}),
    ({"output_epoch": {"mode": "IOD_EPOCH"}}, {"epoch.mode": 3}),
    ({"output_epoch": {"mode": "midarc"}}, {"epoch.mode": 0}),
    ({"output_epoch": {"mode": "explicit", "mjd_tdb": 60000}}, {"epoch.mode": 2, "epoch.mjd": 60000.0}),
    ({"origin": {"mode": "AUTO", "naif_id": "not read"}}, {}),
    ({"origin": {"mode": "explicit", "naif_id": 2000433}}, {"origin.policy": 1, "origin.naif": 2000433}),
    ({"origin": {"mode": "explicit", "naif_id": 2999999}}, {"origin.policy": 1, "origin.naif": 2999999}),
    ({"origin": {"mode": "explicit", "naif_id": np.int64(5)}}, {"origin.policy": 1, "origin.naif": 5}),
    ({"weighting": {}}, {}),
    ({"weighting": {"additional_layers": None, "sigma_policy": None}}, {}),
    ({"weighting": {"additional_layers": []}}, {"w.n_layers": 0}),
    ({"weighting": {"additional_layers": gen_layers(), "preset": "NONE", "sigma_policy": "default_only"}},
     {"w.n_layers": 1, "w.preset": 0, "w.sigma_policy": 0}),
    ({"debiasing": {"resolution": "standard", "bias_dat_path": None}}, {}),
    ({"photometry": {"model": "HG1G2"}}, {"has_photometry": 1, "phot.model": 4}),
    ({"photometry": {"model": "Hg"}}, {"has_photometry": 1, "phot.model": 2}),
    ({"weighting": {"sigma_policy": "FLOOR"}}, {"w.sigma_policy": 1}),
    ({"origin": {"mode": "Explicit", "naif_id": 301}}, {"origin.policy": 1, "origin.naif": 301}),
    ({"photometry": {"model": "h"}}, {"has_photometry": 1, "phot.model": 1}),
    ({"photometry": {}}, {"has_photometry": 1}),
    ({"rejection": {"kind": "Adaptive"}}, {}),
    ({"allow_arc_truncation": np.bool_(False)}, {"allow_arc_truncation": 0}),
    ({"max_iterations": 7, "num_threads": 2**63}, {"max_iterations": 7, "num_threads": 2**63}),
    ({"output_representation": "KEPLERIAN"}, {"output_representation": 1}),
    ({"output_representation": "cometary"}, {"output_representation": 2}),
])
def test_spellings_and_variants(k, fake, config, want):
    assert run(k, fake, config) == {**DEFAULTS, **want}


def test_generated_layers_keep_their_code_as_given(k, fake):
    run(k, fake, {"weighting": {"additional_layers": gen_layers()}})
    [rule] = layers(fake, 1)
    assert (rule["obs_code"], rule["sigma_ra"], rule["sigma_dec"], rule["scale"]) == (b"f51\0", 0.5, 0.25, 1.0)
    assert math.isnan(rule["start"]) and math.isnan(rule["end"])


def rule(**changes):
    layer = {"kind": "observatory_rule", "obs_code": "F51", "sigma": [0.2, 0.2]}
    layer.update(changes)
    return {"weighting": {"additional_layers": [layer]}}


def nightly(**changes):
    return {"weighting": {"additional_layers": [{"kind": "nightly_deweighting", **changes}]}}


DISPOSITIONS = '; expected "fixed", "solved" or "considered"'
BAD = [
    ({"force_model": "Fast"}, ValueError, "unknown force_model: fast"),
    ({"force_model": ["standard"]}, TypeError, None),
    ({"epsilon": None}, TypeError, None),
    ({"epsilon": "1e-9"}, TypeError, None),
    ({"max_light_time_iterations": -1}, ValueError,
     "config_dict['max_light_time_iterations']: must be a non-negative int, got -1"),
    ({"num_threads": 4.0}, TypeError, None),
    ({"num_threads": "4"}, TypeError, None),
    ({"frame": "ecliptic-j2000"}, ValueError, "unknown frame: ecliptic-j2000"),
    # The engine delivers no other frame: asking for one is refused with the way to it.
    ({"frame": "Ecliptic_J2000"}, ValueError,
     "config_dict['frame'] = 'eclipticj2000' is not applied: a determined orbit is delivered in ICRF and a refined or "
     "evaluated one in its own frame; pass its elements to _transform_coordinates with target_frame=1 for that frame"),
    ({"frame": "ITRF_93"}, ValueError,
     "config_dict['frame'] = 'itrf93' is not applied: a determined orbit is delivered in ICRF and a refined or "
     "evaluated one in its own frame; pass its elements to _transform_coordinates with target_frame=2 for that frame"),
    ({"weighting": None}, TypeError,
     "config_dict['weighting'] must be a dict (keys: 'enabled', 'preset', 'default_sigma_arcsec', 'sigma_policy', "
     "'additional_layers'), not 'NoneType'"),
    ({"weighting": {"enabled": 1}}, TypeError, None),
    ({"weighting": {"preset": "VFCC"}}, ValueError, "unknown weighting preset: vfcc"),
    ({"weighting": {"preset": None}}, TypeError, None),
    ({"weighting": {"default_sigma_arcsec": "1"}}, TypeError, None),
    ({"weighting": {"sigma_policy": "Ceiling"}}, ValueError, "unknown sigma_policy: ceiling"),
    ({"weighting": {"additional_layers": 5}}, TypeError, None),
    ({"weighting": {"additional_layers": ["x"]}}, TypeError, None),
    ({"weighting": {"additional_layers": [{"kind": "nightly_deweighting"}, {"obs_code": "F51"}]}}, ValueError,
     "weighting layer missing 'kind'"),
    ({"weighting": {"additional_layers": [{"kind": "station"}]}}, ValueError, "unknown weighting layer kind: station"),
    (nightly(obs_code="703"), ValueError,
     'weighting layer 0 (nightly_deweighting): obs_code "703" is not supported \u2014 nightly de-weighting groups '
     "per station internally and always applies to every station; use an observatory_rule layer for per-station "
     "sigmas"),
    (nightly(obs_code=None), TypeError, None),
    (nightly(scale=1.0), ValueError,
     'weighting layer 0 (nightly_deweighting): field "scale" is not read by this layer kind; remove it or use an '
     "observatory_rule layer"),
    (nightly(start_epoch_mjd_tdb=1.0, sigma=[1, 1]), ValueError,
     'weighting layer 0 (nightly_deweighting): field "sigma" is not read'),
    (rule(max_gap_days=0.5), ValueError,
     'weighting layer 0 (observatory_rule): field "max_gap_days" is not read by this layer kind; remove it or use '
     "a nightly_deweighting layer"),
    ({"weighting": {"additional_layers": [{"kind": "observatory_rule", "sigma": [1, 1]}]}}, ValueError,
     "observatory_rule layer missing obs_code"),
    ({"weighting": {"additional_layers": [{"kind": "observatory_rule", "obs_code": "F51"}]}}, ValueError,
     "observatory_rule layer missing sigma"),
    (rule(sigma=[0.2]), ValueError, "observatory_rule sigma must be 2-element list, got 1"),
    (rule(sigma="0.2"), TypeError, None),
    (rule(sigma=None), TypeError, None),
    (rule(sigma=[0.2, 0.0]), ValueError,
     'weighting layer 0 (observatory_rule, obs_code "F51"): sigma must be finite and > 0 arcsec, got [0.2, 0.0]'),
    (rule(sigma=[0.2, NAN]), ValueError, "got [0.2, NaN]"),
    (rule(sigma=[-1e-5, math.inf]), ValueError, "got [-1e-5, inf]"),
    (rule(sigma=[1e16, 0]), ValueError, "got [1e16, 0.0]"),
    (rule(scale=None), TypeError, None),
    # The wrapper's checks of station codes, with the layer's position.
    (rule(obs_code="F51XY"), RuntimeError,
     'weighting.additional_layers[0]: obs_code "F51XY" is longer than the 4-byte MPC station field; truncating '
     "would match the wrong station (code -1)"),
    (rule(obs_code=""), RuntimeError, "weighting.additional_layers[0]: ObservatoryRule has empty obs_code (code -1)"),
    (rule(obs_code="F 1"), RuntimeError,
     'weighting.additional_layers[0]: obs_code "F 1" must be printable ASCII with no whitespace \u2014 MPC station '
     "matching is exact and case-sensitive (code -1)"),
    ({"debiasing": {"resolution": "high"}}, ValueError, "unknown debiasing resolution: high"),
    ({"debiasing": {"bias_dat_path": 5}}, TypeError, None),
    # A path holding a NUL byte would otherwise reach the engine as no path at all.
    ({"debiasing": {"bias_dat_path": "/data/bias.dat\0x"}}, ValueError,
     "config_dict['debiasing']['bias_dat_path']: embedded null byte"),
    ({"excluded_perturbers_naif": "399"}, TypeError, None),
    ({"excluded_perturbers_naif": None}, TypeError, None),
    ({"excluded_perturbers_naif": [399, 3]}, ValueError, "unknown NAIF id in excluded_perturbers: 3"),
    ({"excluded_perturbers_naif": [-10]}, ValueError, "unknown NAIF id in excluded_perturbers: -10"),
    ({"excluded_perturbers_naif": [2**31]}, OverflowError, None),
    ({"origin": {}}, ValueError, "origin.mode is required"),
    ({"origin": {"mode": "Fixed"}}, ValueError, "unknown origin.mode: fixed"),
    ({"origin": {"mode": "explicit"}}, ValueError, "origin.naif_id is required when mode = 'explicit'"),
    ({"origin": {"mode": "explicit", "naif_id": None}}, ValueError,
     "origin.naif_id is required when mode = 'explicit'"),
    ({"origin": {"mode": "explicit", "naif_id": 3}}, ValueError, "unknown NAIF id in origin.naif_id: 3"),
    ({"origin": {"mode": "explicit", "naif_id": 2000000}}, ValueError, "unknown NAIF id in origin.naif_id: 2000000"),
    ({"origin": {"mode": "explicit", "naif_id": 3000000}}, ValueError, "unknown NAIF id in origin.naif_id: 3000000"),
    ({"origin": {"mode": "explicit", "naif_id": "399"}}, TypeError, None),
    ({"origin": {"mode": "explicit", "naif_id": 2**31}}, OverflowError, "out of range integral type conversion"),
    ({"iod": {"max_triplet_attempts": 2**32}}, OverflowError,
     "config_dict['iod']['max_triplet_attempts']: out of range integral type conversion attempted"),
    ({"output_epoch": {}}, ValueError, "output_epoch.mode is required"),
    ({"output_epoch": {"mode": "Perihelion"}}, ValueError, "unknown output_epoch.mode: perihelion"),
    ({"output_epoch": {"mode": "epoch"}}, ValueError, "output_epoch.mjd_tdb is required when mode = 'explicit'"),
    ({"output_epoch": {"mode": "explicit", "mjd_tdb": None}}, TypeError, None),
    ({"max_iterations": -1}, ValueError, "config_dict['max_iterations']: must be a non-negative int, got -1"),
    # The C record holds counts in 32-bit signed fields: 2**31 would arrive negative.
    ({"rejection": {"max_passes": 2**31}}, OverflowError,
     "config_dict['rejection']['max_passes']: out of range integral type conversion attempted"),
    ({"max_iterations": 2**32}, OverflowError, "config_dict['max_iterations']: out of range integral type conversion attempted"),
    ({"allow_arc_truncation": 0}, TypeError, None),
    ({"solve_for": "everything", "solve_for_flags": {"dt": "solved"}}, ValueError, "unknown solve_for: everything"),
    ({"solve_for_flags": {"thrust": ["solved"] * 4}}, ValueError,
     "solve_for_flags['thrust'] has 4 entries but the engine's maximum is 3 \u2014 the 17-column wide budget is "
     "shared across the state, Marsden, DT, AMRAT and thrust axes"),
    ({"solve_for_flags": {"thrust": ["solved", "Solved"]}}, ValueError,
     "solve_for_flags['thrust'][1]: unknown disposition \"Solved\"" + DISPOSITIONS),
    ({"solve_for_flags": {"thrust": "solved"}}, TypeError, None),
    ({"solve_for_flags": {"thrust": [True]}}, TypeError, None),
    ({"solve_for_flags": {"marsden": True}}, ValueError,
     'solve_for_flags[marsden] is a bool; pass "solved", "considered" or "fixed" \u2014 True/False cannot say '
     "whether an unsolved axis is considered (its uncertainty reaches the posterior) or fixed (it contributes "
     "nothing)"),
    ({"solve_for_flags": {"dt": "Solved"}}, ValueError,
     'solve_for_flags[dt]: unknown disposition "Solved"' + DISPOSITIONS),
    ({"solve_for_flags": {"amrat": 1}}, TypeError, None),
    ({"photometry": {"model": "HG5"}}, ValueError, "unknown photometry model: hg5"),
    ({"photometry": {"include_rejected": 1}}, TypeError, None),
    ({"auto_escalation": {"min_n_obs": -5}}, ValueError,
     "config_dict['auto_escalation']['min_n_obs']: must be a non-negative int, got -5"),
    ({"acceptability": {"rms_arcsec": None}}, TypeError, None),
    ({"station_radec": {"min_obs_per_station": -1}}, ValueError,
     "config_dict['station_radec']['min_obs_per_station']: must be a non-negative int, got -1"),
    ({"rejection": {"kind": "chi2"}}, ValueError, "rejection.kind must be 'adaptive' or 'cmc2003' (got 'chi2')"),
    ({"rejection": {"max_passes": 1.5}}, TypeError, None),
    ({"output_representation": "Equinoctial"}, ValueError, "unknown output_representation: equinoctial"),
    # The engine fits in the other three only, and would say so after the whole fit.
    ({"output_representation": "Spherical"}, ValueError,
     "config_dict['output_representation'] = 'spherical' is not a representation a fit is delivered in (cartesian, "
     "keplerian or cometary); pass the fit's elements to _transform_coordinates with target_rep=3 for spherical ones"),
    # The first bad key in reading order is the one reported.
    ({"output_representation": "x", "force_model": "y"}, ValueError, "unknown force_model: y"),
]


@pytest.mark.parametrize("config, error, text", BAD)
def test_refused_values(k, fake, config, error, text):
    with pytest.raises(error) as e:
        k._determine(OBS, config)
    assert type(e.value) is error
    if text is not None and (text.startswith("got ") or text.endswith(("is not read", "conversion"))):
        assert text in str(e.value)
    elif text is not None:
        assert str(e.value) == text
    assert fake.fake_last_count(0) == 0
    allocs, frees, _ = fake.counts()
    assert allocs == frees
