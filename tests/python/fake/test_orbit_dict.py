"""The orbit-dict reader and the wide-column writer, through the test probe
built from the module's own sources: row 0 with every key given a distinct
value, the defaults, the refusals (short arrays name their column before any
read) and the wide terms written back under the names they were read from."""
import math

import numpy as np
import pytest

probe = pytest.importorskip("_korvanis_probe")


def orbit_dict(n=2, **changes):
    d = dict(
        epochs=60000.5 + np.arange(n), elements=np.arange(n * 6.0).reshape(n, 6) + 0.5,
        covariances=np.arange(n * 36.0).reshape(n, 6, 6) + 100.0, has_covariance=np.ones(n, dtype=bool),
        representations=np.full(n, 2, dtype=np.int32), frames=np.ones(n, dtype=np.int32),
        origins=np.full(n, 2000433, dtype=np.int32),
        a1s=np.full(n, 1e-8), a2s=np.full(n, 2e-9), a3s=np.full(n, 3e-10),
        ng_alphas=np.full(n, 0.1), ng_r0s=np.full(n, 2.8), ng_ms=np.full(n, 2.15), ng_ns=np.full(n, 5.09),
        ng_ks=np.full(n, 4.6), non_grav_dts=np.full(n, 12.5), non_grav_dt_variances=np.full(n, 0.75),
        has_non_grav_cov=np.ones(n, dtype=bool), non_grav_cov=np.arange(n * 9.0).reshape(n, 3, 3) + 300.0,
        has_srp=np.full(n, 2, dtype=np.uint8), srp_amrat=np.full(n, 0.013), srp_cr=np.full(n, 1.2),
        srp_amrat_variance=np.full(n, 4e-6),
        non_grav_cross=[list(np.arange(18.0) + 200.0)] + [None] * (n - 1),
        wide_columns=[["thrust[+01].z", "A2"]] + [None] * (n - 1),
        wide_state=[list(np.arange(12.0) + 600.0)] + [None] * (n - 1),
        wide_pair_a=[["AMRAT", "DT"]] + [None] * (n - 1), wide_pair_b=[["A1", "A3"]] + [None] * (n - 1),
        wide_pair_value=[[0.5, 0.25]] + [None] * (n - 1),
    )
    d.update(changes)
    return {key: value for key, value in d.items() if value is not ...}


def test_row_zero_with_every_field():
    o = probe.orbit_from_dict(orbit_dict(3))
    assert o["epoch"] == 60000.5 and o["epoch_scale"] == 1
    assert o["elements"] == [0.5, 1.5, 2.5, 3.5, 4.5, 5.5]
    assert o["covariance"] == list(np.arange(36.0) + 100.0)
    assert (o["representation"], o["frame"], o["origin"]) == (2, 1, 2000433)
    assert (o["a1"], o["a2"], o["a3"]) == (1e-8, 2e-9, 3e-10)
    assert o["ng"] == (0.1, 2.8, 2.15, 5.09, 4.6)
    assert (o["non_grav_dt"], o["non_grav_dt_variance"]) == (12.5, 0.75)
    assert o["non_grav_cov"] == list(np.arange(9.0) + 300.0)
    assert o["srp"] == (0.013, 1.2, 4e-6)
    assert o["orbit_id"] is None and o["photometry"] is None and o["thrust"] is None
    # The wide terms come back in column order under the names they were read from.
    assert o["orbit_non_grav_cross"] == [list(np.arange(18.0) + 200.0)]
    assert o["orbit_wide_columns"] == [["A2", "thrust[1].z"]]
    assert o["orbit_wide_state"] == [list(np.arange(6.0) + 606.0) + list(np.arange(6.0) + 600.0)]
    # A pair is one unordered term: stored with its smaller column first (A1 < A2 < A3 < DT < AMRAT < thrust).
    assert o["orbit_wide_pair_a"] == [["A1", "A3"]] and o["orbit_wide_pair_b"] == [["AMRAT", "DT"]]
    assert o["orbit_wide_pair_value"] == [[0.5, 0.25]]


@pytest.mark.parametrize("a, b, values, pairs", [
    # Either order is one key, and a later duplicate replaces the earlier value.
    (["A2", "A1", "DT"], ["A1", "A2", "DT"], [0.125, 0.375, 0.5], [("A1", "A2", 0.375), ("DT", "DT", 0.5)]),
    (["A1", "A2"], ["A2", "A1"], [0.75, 0.625], [("A1", "A2", 0.625)]),
    (["thrust[0].x", "thrust[1].x", "AMRAT"], ["A3", "thrust[0].y", "thrust[0].y"], [1.5, 2.5, 3.5],
     [("A3", "thrust[0].x", 1.5), ("AMRAT", "thrust[0].y", 3.5), ("thrust[0].y", "thrust[1].x", 2.5)]),
])
def test_a_parameter_pair_is_one_key_whatever_its_order(a, b, values, pairs):
    o = probe.orbit_from_dict(orbit_dict(wide_pair_a=[a, None], wide_pair_b=[b, None], wide_pair_value=[values, None]))
    got = list(zip(o["orbit_wide_pair_a"][0], o["orbit_wide_pair_b"][0], o["orbit_wide_pair_value"][0]))
    assert got == pairs


def test_defaults_and_the_marsden_gate():
    # Without all three of a1s..a3s, nothing after them is read, even when malformed.
    # (Their lengths are the orbits', as every per-orbit column's.)
    o = probe.orbit_from_dict(orbit_dict(a3s=..., ng_alphas="junk", non_grav_cov=[1, 2], has_non_grav_cov=None,
                                         has_srp=..., non_grav_cross=..., wide_columns=..., wide_state=...,
                                         wide_pair_a=..., wide_pair_b=..., wide_pair_value=...,
                                         has_covariance=np.zeros(2, dtype=bool), covariances=np.zeros((2, 6, 6))))
    assert (o["a1"], o["a2"], o["a3"], o["ng"]) == (0.0, 0.0, 0.0, (0.0,) * 5)
    assert o["non_grav_dt"] is None and o["non_grav_cov"] is None and o["srp"] is None
    assert o["covariance"] is None
    assert not [key for key in o if key.startswith("orbit_") and key != "orbit_id"]  # no terms: no wide keys
    o = probe.orbit_from_dict(orbit_dict(ng_ks=..., non_grav_dts=np.array([math.nan, 1.0]),
                                         non_grav_dt_variances=np.array([-1.0, 1.0]), srp_amrat=...,
                                         srp_amrat_variance=np.zeros(2)))
    assert o["ng"] == (0.0,) * 5 and o["non_grav_dt"] is None and o["non_grav_dt_variance"] is None
    assert o["srp"] == (0.0, 1.2, None)
    # A1 = A2 = A3 = 0 given explicitly hides nothing that follows them.
    o = probe.orbit_from_dict(orbit_dict(a1s=np.zeros(2), a2s=np.zeros(2), a3s=np.zeros(2)))
    assert o["non_grav_dt"] == 12.5 and o["ng"][0] == 0.1 and o["non_grav_cov"][0] == 300.0


@pytest.mark.parametrize("changes, exc, text", [
    (dict(epochs=...), RuntimeError, "missing epochs"),
    (dict(origins=...), RuntimeError, "missing origins"),
    (dict(epochs=np.zeros(0)), RuntimeError, "orbit dict is empty"),
    (dict(origins=np.full(2, 10, dtype=np.int64)), TypeError, "'origins'"),
    (dict(has_srp=np.ones(2, dtype=bool)), TypeError, "'has_srp'"),
    (dict(elements=[[0.0] * 6] * 2), TypeError, "'elements'"),
    (dict(representations=np.array([4, 0], dtype=np.int32)), RuntimeError, "unknown representation code: 4 (code -1)"),
    (dict(frames=np.array([3, 0], dtype=np.int32)), RuntimeError, "unknown frame code: 3 (code -1)"),
    (dict(origins=np.array([3, 0], dtype=np.int32)), ValueError, "unknown NAIF id for origin: 3"),
    (dict(wide_state=[None, None, None]), ValueError,
     "wide_state has 3 entries but epochs has 2: one entry per orbit"),
    (dict(non_grav_cross=[[1.0] * 17, None]), ValueError,
     "non_grav_cross[0] has 17 values but the state-Marsden border is 6x3 = 18"),
    (dict(wide_columns=[None, None]), ValueError,
     "row 0: wide_columns and wide_state must be supplied together \u2014 got no tags and values."),
    (dict(wide_state=[[1.0] * 6, None]), ValueError, "row 0: wide_state has 6 values but wide_columns names 2"),
    (dict(wide_pair_value=..., wide_pair_a=[["DT"], None]), ValueError,
     "row 0: wide_pair_a, wide_pair_b and wide_pair_value must be supplied together"),
    (dict(wide_pair_value=[[1.0], None]), ValueError,
     "row 0: wide_pair_a / wide_pair_b / wide_pair_value have lengths 2 / 2 / 1."),
    (dict(wide_columns=[["A4", "A1"], None]), RuntimeError, 'unknown parameter-column tag "A4"; expected'),
    (dict(wide_columns="A1"), TypeError, "'wide_columns'"),
    (dict(wide_pair_a=[["DT", 3], None]), TypeError, "'wide_pair_a'"),
    # Columns of another length than epochs are refused, naming the column, before any read.
    (dict(elements=np.zeros((2, 5))), ValueError, "elements has 5 entries along dimension 1 but one orbit's block has 6"),
    (dict(elements=np.zeros((0, 6))), ValueError, "elements has 0 entries but epochs has 2: one entry per orbit"),
    (dict(covariances=np.zeros((2, 6, 5))), ValueError, "covariances has 5 entries along dimension 2"),
    (dict(has_covariance=np.zeros(0, dtype=bool)), ValueError, "has_covariance has 0 entries but epochs has 2"),
    (dict(frames=np.zeros(0, dtype=np.int32)), ValueError, "frames has 0 entries but epochs has 2"),
    (dict(a2s=np.zeros(0)), ValueError, "a2s has 0 entries but epochs has 2"),
    (dict(a2s=np.zeros(3)), ValueError, "a2s has 3 entries but epochs has 2"),
    (dict(non_grav_cov=np.zeros((2, 2, 3))), ValueError, "non_grav_cov has 2 entries along dimension 1"),
    (dict(has_srp=np.zeros(0, dtype=np.uint8)), ValueError, "has_srp has 0 entries but epochs has 2"),
    (dict(srp_cr=np.zeros(0)), ValueError, "srp_cr has 0 entries but epochs has 2"),
])
def test_refusals(changes, exc, text):
    with pytest.raises(exc) as info:
        probe.orbit_from_dict(orbit_dict(**changes))
    assert type(info.value) is exc
    assert text in str(info.value)


def test_epochs_follow_the_view():
    base = np.arange(10.0)
    assert probe.tdb_epochs(base[::-3]) == [(9.0, 1), (6.0, 1), (3.0, 1), (0.0, 1)]
    assert probe.tdb_epochs(np.zeros(0)) == []


LABELS = {
    -20: "data mismatch \u2014 this handle was built from different ephemeris data than the active context; rebuild "
         "the handle after any data (re)load",
    -21: "frame mismatch \u2014 the call's frame differs from the handle's frozen frame; rebuild the handle for this "
         "frame",
    -22: "force-model mismatch \u2014 the call's force model differs from the handle's frozen force model; rebuild "
         "the handle for this force model",
    -23: "divisor mismatch \u2014 the call's encounter-timescale divisor differs from the handle's frozen divisor; "
         "rebuild the handle",
    -24: "stale handle \u2014 the context's data changed after this handle was built; rebuild the handle",
    -25: "the config would move the frozen key mid-call \u2014 ODConfig.auto_force_model lets the fit re-pick its own "
         "force-model tier part-way through, which no frozen handle can follow; clear auto_force_model, or drop the "
         "handle and use the module-level call, which is free to choose the tier",
}


@pytest.mark.parametrize("code", sorted(LABELS))
def test_identity_guard_codes_are_value_errors(code):
    with pytest.raises(ValueError) as info:
        probe.guard_error(code, "guarded")
    assert str(info.value) == f"BuiltSystem identity guard: {LABELS[code]} (guarded (code {code}))"


@pytest.mark.parametrize("code, message, text", [
    (-4, "propagation failed", "propagation failed (code -4)"),
    (-19, "x", "x (code -19)"),
    (-26, "", "korvanis error (code -26)"),
])
def test_other_codes_stay_runtime_errors(code, message, text):
    with pytest.raises(RuntimeError) as info:
        probe.guard_error(code, message)
    assert type(info.value) is RuntimeError and str(info.value) == text


def test_photometry_columns():
    d = probe.photometry_columns()
    assert d["band"] == ["G", "r"] and d["band_n"] == [12, 3]
    assert d["band_offset_applied"].tolist() == [0.25, -0.5] and d["band_rms"].tolist() == [0.3, 0.125]
    assert d["band_mean_residual"].dtype == np.float64 and d["band_mean_residual"].tolist() == [-0.01, 0.02]
    assert d["gate_model"] == ["honly", "hg1g2", "auto"]
    assert d["gate_passed"] == [True, False, True] and d["gate_reason"] == ["ok", "few", ""]


@pytest.mark.parametrize("kind, value, expected", [
    ("vec", (1.0, 2, np.float32(0.5)), [1.0, 2.0, 0.5]),
    ("vec", np.arange(3.0)[::-1], [2.0, 1.0, 0.0]),
    ("u64", [True, 2, np.int64(3), 2**64 - 1], [1, 2, 3, -1]),  # the probe shows them as int64
    ("seed", [None, 7, 2**64 - 1], [None, 7, 2**64 - 1]),
    ("tags", range(3), [0, 1, 2]),
    ("threads", None, None),
    ("threads", "<omitted>", None),
    ("threads", 4, 4),
    ("method", "<omitted>", 0),
    ("arcs", None, None),
    ("arcs", ["a", None], ["a", None]),
    ("three", [1, 2.5, 3], (1.0, 2.5, 3.0)),
    ("excluded", [2000001, 399, 399], [2000001, 399, 399]),
    ("filter", [], []),
])
def test_extractors_accept(kind, value, expected):
    got = probe.extract(kind, value)
    assert (got.tolist() if isinstance(got, np.ndarray) else got) == expected


@pytest.mark.parametrize("kind, value, exc, text", [
    ("vec", "1.0", TypeError, "argument 'method_sigma_n_sigma': "),
    ("vec", {"a": 1}, TypeError, "argument 'method_sigma_n_sigma': 'dict' object is not a sequence"),
    ("vec", [1.0, "x"], TypeError, "argument 'method_sigma_n_sigma': "),
    ("u64", [1.5], TypeError, "argument 'method_mc_n_samples': "),
    # A count or code out of range names its argument as a wrong type does.
    ("u64", [-1], ValueError, "argument 'method_mc_n_samples': must be a non-negative int, got -1"),
    ("u64", [2**64], OverflowError, "argument 'method_mc_n_samples': 18446744073709551616 is too large"),
    ("seed", [-1], ValueError, "argument 'method_mc_seed': must be a non-negative int, got -1"),
    ("tags", [2**31], OverflowError, "argument 'method_tags': out of range integral type conversion attempted"),
    ("method", None, TypeError, "argument 'uncertainty_method': "),
    ("threads", -1, ValueError, "argument 'num_threads': must be a non-negative int, got -1"),
    ("three", [1, 2, 3, 4], ValueError, "expected a sequence of length 3 (got 4)"),
    ("excluded", [399, 3], ValueError, "unknown NAIF id in excluded_perturbers: 3"),
    ("filter", [1], ValueError, "unknown NAIF id in body_filter: 1"),
    ("filter_arg", [399, 3], ValueError, "unknown NAIF id for origin: 3"),
])
def test_extractors_refuse(kind, value, exc, text):
    with pytest.raises(exc) as info:
        probe.extract(kind, value)
    assert type(info.value) is exc
    if text is not None:
        assert str(info.value).startswith(text)
