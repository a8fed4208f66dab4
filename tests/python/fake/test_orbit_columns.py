"""The orbit-column reader shared by propagation, ephemerides, B-planes and
impact probabilities, through the test probe: every field of every orbit from
columns holding a distinct value in each entry, the presence rules, the
thrust objects, and the refusals that must come before any entry is read."""
import math
import types

import numpy as np
import pytest

probe = pytest.importorskip("_korvanis_probe")


def columns(n=2, **changes):
    r = np.arange(n, dtype=float)
    d = dict(
        epochs=60000.5 + r, elements=np.arange(n * 6.0).reshape(n, 6) + 0.5,
        covariances=np.arange(n * 36.0).reshape(n, 6, 6) + 100.0, has_covariance=np.ones(n, dtype=bool),
        representations=np.array([2, 0, 1, 3][:n] * (n // 4 + 1), dtype=np.int32)[:n],
        frames=(np.arange(n) % 3).astype(np.int32), origins=np.array([2000433, 10, 399][:n] * n, dtype=np.int32)[:n],
        a1s=1e-8 + r, a2s=2e-9 + r, a3s=3e-10 + r,
        ng_alphas=0.1 + r, ng_r0s=2.8 + r, ng_ms=2.15 + r, ng_ns=5.09 + r, ng_ks=4.6 + r,
        non_grav_dts=12.5 + r, non_grav_dt_variances=0.75 + r,
        has_non_grav_cov=np.ones(n, dtype=bool), non_grav_cov=np.arange(n * 9.0).reshape(n, 3, 3) + 300.0,
        has_srp=np.full(n, 2, dtype=np.uint8), srp_amrat=0.013 + r, srp_cr=1.2 + r, srp_amrat_variance=4e-6 + r,
        non_grav_cross=[list(np.arange(18.0) + 200.0 + 100 * i) for i in range(n)],
        wide_columns=[["thrust[+01].z", "A2"]] + [None] * (n - 1),
        wide_state=[list(np.arange(12.0) + 600.0)] + [None] * (n - 1),
        wide_pair_a=[["AMRAT", "DT"]] + [None] * (n - 1), wide_pair_b=[["A1", "A3"]] + [None] * (n - 1),
        wide_pair_value=[[0.5, 0.25]] + [None] * (n - 1),
        phot_h=17.5 + r, phot_slope1=0.15 + r, phot_system=np.array([1, 2, 0][:n] * n, dtype=np.int32)[:n],
        phot_slope2=0.25 + r, has_phot_cov=np.ones(n, dtype=bool), phot_cov=np.arange(n * 9.0).reshape(n, 3, 3) + 900.0,
    )
    d.update(changes)
    return {key: value for key, value in d.items() if value is not ...}


def read(n=2, phot=True, **changes):
    return probe.orbits_from_columns(columns(n, **changes), phot)


def test_every_field_of_every_orbit():
    orbits = read(3)
    assert len(orbits) == 3
    for i, o in enumerate(orbits):
        assert o["epoch"] == 60000.5 + i and o["epoch_scale"] == 1
        assert o["elements"] == list(np.arange(6.0) + 6 * i + 0.5)
        assert o["covariance"] == list(np.arange(36.0) + 36 * i + 100.0)
        assert (o["representation"], o["frame"], o["origin"]) == ([2, 0, 1][i], i, [2000433, 10, 399][i])
        assert (o["a1"], o["a2"], o["a3"]) == (1e-8 + i, 2e-9 + i, 3e-10 + i)
        assert o["ng"] == (0.1 + i, 2.8 + i, 2.15 + i, 5.09 + i, 4.6 + i)
        assert (o["non_grav_dt"], o["non_grav_dt_variance"]) == (12.5 + i, 0.75 + i)
        assert o["non_grav_cov"] == list(np.arange(9.0) + 9 * i + 300.0)
        assert o["srp"] == (0.013 + i, 1.2 + i, 4e-6 + i)
        assert o["photometry"] == ([1, 2, 0][i], 17.5 + i, 0.15 + i, 0.25 + i)
        assert o["phot_covariance"] == list(np.arange(9.0) + 9 * i + 900.0)
        assert o["orbit_id"] is None and o["object_id"] is None and o["thrust"] is None
        assert o["orbit_non_grav_cross"] == [list(np.arange(18.0) + 200.0 + 100 * i)]
    assert orbits[0]["orbit_wide_columns"] == [["A2", "thrust[1].z"]]
    assert orbits[0]["orbit_wide_state"] == [list(np.arange(6.0) + 606.0) + list(np.arange(6.0) + 600.0)]
    # Each pair with its smaller column first.
    assert orbits[0]["orbit_wide_pair_a"] == [["A1", "A3"]] and orbits[0]["orbit_wide_pair_b"] == [["AMRAT", "DT"]]
    assert orbits[0]["orbit_wide_pair_value"] == [[0.5, 0.25]]
    assert "orbit_wide_columns" not in orbits[1] or orbits[1]["orbit_wide_columns"] == [None]


def test_strided_views():
    # Transposed covariance blocks come back in logical order; a strided view reads as viewed.
    cov = np.ascontiguousarray(np.arange(2 * 36.0).reshape(2, 6, 6).transpose(0, 2, 1)).transpose(0, 2, 1)
    elements = np.arange(2 * 12.0).reshape(2, 12)[:, ::2]
    o = read(2, covariances=cov, elements=elements, a1s=np.arange(4.0)[::2])
    assert o[1]["covariance"] == list(np.arange(36.0) + 36)
    assert o[1]["elements"] == list(np.arange(12.0, 24.0, 2.0)) and o[1]["a1"] == 2.0


def test_presence_rules():
    o = read(2, phot=False, has_covariance=np.array([False, True]), covariances=np.zeros((2, 6, 6)),
             non_grav_dts=np.array([math.nan, 1.0]), non_grav_dt_variances=np.array([0.0, -1.0]),
             has_srp=np.array([0, 1], dtype=np.uint8), srp_amrat=..., srp_cr=..., srp_amrat_variance=np.full(2, math.nan),
             has_non_grav_cov=np.array([True, False]), non_grav_cross=[None, None])
    assert o[0]["covariance"] is None and o[1]["covariance"] == [0.0] * 36
    assert o[0]["non_grav_dt"] is None and o[1]["non_grav_dt"] == 1.0
    assert o[0]["non_grav_dt_variance"] is None and o[1]["non_grav_dt_variance"] is None
    assert o[0]["srp"] is None and o[1]["srp"] == (0.0, 0.0, None)
    assert o[0]["non_grav_cov"] is not None and o[1]["non_grav_cov"] is None
    assert o[0]["photometry"] is None  # photometry columns not taken
    # No g(r) arrays, no DT arrays, no SRP flags: nothing, whatever the other SRP columns hold.
    o = read(1, ng_alphas=..., ng_r0s=..., ng_ms=..., ng_ns=..., ng_ks=..., non_grav_dts=...,
             non_grav_dt_variances=..., has_srp=..., srp_amrat=np.zeros(1), has_non_grav_cov=...)
    assert o[0]["ng"] == (0.0,) * 5 and o[0]["non_grav_dt"] is None and o[0]["srp"] is None
    assert o[0]["non_grav_cov"] is None
    # Photometry needs a non-negative system and a finite H; slope2 defaults to 0.
    o = read(3, phot_system=np.array([-1, 0, 2], dtype=np.int32), phot_h=np.array([17.0, math.nan, 18.0]),
             phot_slope2=..., has_phot_cov=np.array([True, True, False]))
    assert o[0]["photometry"] is None and o[1]["photometry"] is None
    assert o[2]["photometry"] == (2, 18.0, 2.15, 0.0) and o[2]["phot_covariance"] is None


def test_zero_marsden_parameters_hide_nothing():
    o = read(1, a1s=np.zeros(1), a2s=np.zeros(1), a3s=np.zeros(1))[0]
    assert (o["a1"], o["a2"], o["a3"]) == (0.0, 0.0, 0.0)
    assert o["ng"] == (0.1, 2.8, 2.15, 5.09, 4.6) and o["non_grav_dt"] == 12.5 and o["non_grav_dt_variance"] == 0.75
    assert o["non_grav_cov"] == list(np.arange(9.0) + 300.0) and o["orbit_non_grav_cross"] is not None


class ConstantRTN:
    def __init__(self, alpha, beta):
        self.alpha_rad, self.beta_rad = alpha, beta


class VelocityTangent:
    pass


class InertialFixed:
    def __init__(self, d):
        self.direction = d


class Named:
    def __init__(self, name):
        self.name = name


def arc(steering, body=399, isp=310.0, thrust=0.5):
    return types.SimpleNamespace(steering=steering, central_body=body, isp_s=isp, start_mjd_tdb=60001.0,
                                 end_mjd_tdb=60002.5, thrust_n=thrust, mass_kg=1200.0, sharpness=40.0)


def thrust(arcs, dv=(), cov=()):
    return types.SimpleNamespace(arcs=list(arcs), dv_corrections=list(dv), correction_covariances=list(cov))


def test_thrust_objects():
    t = thrust([arc(ConstantRTN(0.25, -0.5)), arc(VelocityTangent(), Named("Earth"), None),
                arc(InertialFixed((1.0, 2.0, 3.0)), 2000000 + 433)],
               dv=[(1e-3, 2e-3, 3e-3)], cov=[[[1.0, 2.0, 3.0], [4.0, 5.0, 6.0], [7.0, 8.0, 9.0]]])
    o = read(3, thrust_arcs=[t, None, thrust([])])
    got = o[0]["thrust"]
    assert [a["law"] for a in got["arcs"]] == [0, 1, 2]
    assert (got["arcs"][0]["alpha"], got["arcs"][0]["beta"]) == (0.25, -0.5)
    assert got["arcs"][2]["direction"] == (1.0, 2.0, 3.0)
    assert [a["body"] for a in got["arcs"]] == [399, 399, 2000433]
    assert [a["isp_s"] for a in got["arcs"]] == [310.0, None, 310.0]
    assert got["arcs"][0]["start"] == 60001.0 and got["arcs"][0]["end"] == 60002.5
    assert (got["arcs"][0]["thrust_n"], got["arcs"][0]["mass_kg"], got["arcs"][0]["sharpness"]) == (0.5, 1200.0, 40.0)
    assert got["dv"] == [(1e-3, 2e-3, 3e-3)] and got["cov"] == [list(np.arange(1.0, 10.0))]
    assert o[1]["thrust"] is None
    assert o[2]["thrust"] == {"arcs": [], "dv": [], "cov": []}


class RenamedRTN(ConstantRTN):
    pass


@pytest.mark.parametrize("arcs, exc, text", [
    ([None], ValueError, "thrust_arcs has 1 entries but epochs has 2: one entry per orbit"),
    ([thrust([arc(RenamedRTN(0, 0))]), None], ValueError,
     "unknown steering law 'RenamedRTN'; expected ConstantRTN, VelocityTangent, or InertialFixed"),
    ([thrust([arc(InertialFixed((1.0, 2.0)))]), None], ValueError, "expected a sequence of length 3 (got 2)"),
    ([thrust([arc(VelocityTangent(), 3)]), None], ValueError, "unknown NAIF id for central_body: 3"),
    # The ends of a NAIF id's range are still ids; past them the value is read as a name.
    ([thrust([arc(VelocityTangent(), 2**31 - 1)]), None], ValueError, "unknown NAIF id for central_body: 2147483647"),
    ([thrust([arc(VelocityTangent(), -2**31)]), None], ValueError, "unknown NAIF id for central_body: -2147483648"),
    ([thrust([arc(VelocityTangent(), 2**31)]), None], ValueError, "unknown central_body 2147483648: "),
    ([thrust([arc(VelocityTangent(), Named("Vulcan"))]), None], ValueError, "unknown central_body Vulcan: "),
    ([thrust([arc(VelocityTangent(), thrust=None)]), None], TypeError, None),
    # An isp_s that is no number is refused, not read as -1.
    ([thrust([arc(VelocityTangent(), isp="310")]), None], TypeError, "must be real number, not str"),
    ([None, thrust([arc(VelocityTangent()), arc(VelocityTangent(), isp=[310.0])])], TypeError,
     "must be real number, not list"),
    ([thrust([], cov=[[[1.0] * 3] * 2]), None], ValueError, "expected a sequence of length 3 (got 2)"),
    ([types.SimpleNamespace(arcs=[]), None], AttributeError, "dv_corrections"),
    ([types.SimpleNamespace(arcs="abc", dv_corrections=[], correction_covariances=[]), None], TypeError,
     "arcs must be a sequence, not 'str'"),
])
def test_thrust_refusals(arcs, exc, text):
    with pytest.raises(exc) as info:
        read(2, thrust_arcs=arcs)
    assert type(info.value) is exc
    assert text is None or text in str(info.value)


@pytest.mark.parametrize("changes, exc, text", [
    # Short columns name themselves before any entry is read.
    (dict(representations=np.zeros(1, dtype=np.int32)), ValueError,
     "representations has 1 entries but epochs has 2: one entry per orbit"),
    (dict(origins=np.zeros(0, dtype=np.int32)), ValueError, "origins has 0 entries"),
    (dict(frames=np.zeros(1, dtype=np.int32), origins=np.full(2, 3, dtype=np.int32)), ValueError, "frames has 1"),
    (dict(elements=np.zeros((2, 5))), ValueError, "elements has 5 entries along dimension 1 but one orbit's block has 6"),
    (dict(elements=np.zeros((2, 7))), ValueError, "elements has 7 entries along dimension 1 but one orbit's block has 6"),
    (dict(covariances=np.zeros((2, 6, 5))), ValueError, "covariances has 5 entries along dimension 2"),
    (dict(covariances=np.zeros((1, 6, 6))), ValueError, "covariances has 1 entries"),
    (dict(non_grav_cov=np.zeros((2, 2, 3))), ValueError, "non_grav_cov has 2 entries along dimension 1"),
    (dict(phot_cov=np.zeros((2, 3, 2))), ValueError, "phot_cov has 2 entries along dimension 2"),
    (dict(ng_ks=np.zeros(1)), ValueError, "ng_ks has 1 entries"),
    (dict(non_grav_dt_variances=np.zeros(1)), ValueError, "non_grav_dt_variances has 1"),
    (dict(srp_amrat_variance=np.zeros(1)), ValueError, "srp_amrat_variance has 1"),
    (dict(phot_slope2=np.zeros(1)), ValueError, "phot_slope2 has 1"),
    (dict(wide_pair_b=[None] * 3), ValueError, "wide_pair_b has 3 entries but epochs has 2: one entry per orbit"),
    (dict(non_grav_cross=[None]), ValueError, "non_grav_cross has 1 entries but epochs has 2"),
    # A partial g(r) law is refused rather than zeroed.
    (dict(ng_ms=...), ValueError, "got ng_alphas, ng_r0s, ng_ns, ng_ks but not ng_ms"),
    (dict(ng_r0s=..., ng_ms=..., ng_ns=..., ng_ks=...), ValueError, "got ng_alphas but not ng_r0s, ng_ms"),
    # Photometric systems past HG12 are refused rather than read as HG.
    (dict(phot_system=np.array([0, 3], dtype=np.int32)), ValueError, "phot_system[1] is 3; expected"),
    (dict(representations=np.array([0, -1], dtype=np.int32)), RuntimeError, "unknown representation code: -1 (code -1)"),
    (dict(frames=np.array([3, 0], dtype=np.int32)), RuntimeError, "unknown frame code: 3 (code -1)"),
    (dict(origins=np.array([10, 2000000], dtype=np.int32)), ValueError, "unknown NAIF id for origin: 2000000"),
    (dict(non_grav_cross=[None, [1.0] * 17]), ValueError, "non_grav_cross[1] has 17 values"),
    (dict(wide_state=[[1.0] * 6, None]), ValueError, "row 0: wide_state has 6 values but wide_columns names 2"),
    (dict(wide_columns=[["A1", "Q"], None]), RuntimeError, 'unknown parameter-column tag "Q"'),
    (dict(wide_columns="A1"), TypeError, "'wide_columns'"),
])
def test_refusals(changes, exc, text):
    with pytest.raises(exc) as info:
        read(2, **changes)
    assert type(info.value) is exc
    assert text in str(info.value)


@pytest.mark.parametrize("block", ["covariances", "non_grav_cov", "phot_cov"])
def test_block_columns_hold_one_block_per_orbit_whatever_the_flags(block):
    # A block column of another length is refused, flagged rows or not: it is one of the orbits' columns.
    flags = {"covariances": "has_covariance", "non_grav_cov": "has_non_grav_cov", "phot_cov": "has_phot_cov"}[block]
    dim = 6 if block == "covariances" else 3
    with pytest.raises(ValueError, match=f"^{block} has 0 entries but epochs has 2: one entry per orbit$"):
        read(2, **{flags: np.zeros(2, dtype=bool), block: np.zeros((0, dim, dim))})
    assert read(0, phot=True, non_grav_cross=[], wide_columns=[], wide_state=[], wide_pair_a=[], wide_pair_b=[],
                wide_pair_value=[]) == []


def test_phot_covariance_rows():
    # The leading 3x3 of each flagged row, row-major, from any strides; an unflagged row has none.
    cov = np.arange(2 * 9.0).reshape(2, 3, 3) + 16.0
    flags = np.array([False, True])
    o = read(2, has_phot_cov=flags, phot_cov=cov)
    assert o[0]["phot_covariance"] is None and o[1]["phot_covariance"] == list(np.arange(25.0, 34.0))
    t = np.ascontiguousarray(cov.transpose(0, 2, 1)).transpose(0, 2, 1)
    assert read(2, has_phot_cov=flags, phot_cov=t)[1]["phot_covariance"] == list(np.arange(25.0, 34.0))
    assert read(2, has_phot_cov=..., phot_cov=cov)[1]["phot_covariance"] is None
    assert read(2, has_phot_cov=flags, phot_cov=...)[1]["phot_covariance"] is None
    with pytest.raises(ValueError, match="has_phot_cov has 3 entries but epochs has 2"):
        read(2, has_phot_cov=np.ones(3, dtype=bool), phot_cov=cov)
    with pytest.raises(ValueError, match="phot_cov has 4 entries along dimension 1"):
        read(2, has_phot_cov=flags, phot_cov=np.zeros((2, 4, 3)))


KNOBS = (8, 1000, 77, 1.5, 2.5, 0.1, 10.0, 4, 5, 6, 7)


@pytest.mark.parametrize("code, expected", [
    (0, {}),
    (1, {}),
    (2, dict(n_sigma=1.5, samples_per_plane=8)),
    (3, dict(n_samples=1000, has_seed=1, seed=77)),
    (4, dict(threshold_first=0.1, threshold_mixture=10.0, threshold_ip_skip=7e-13, gmm_max_depth=6,
             gmm_components_per_split=7)),
    (5, dict(threshold_mixture=2.5, gmm_max_depth=4, gmm_components_per_split=5)),
])
def test_method_keeps_only_its_knobs(code, expected):
    m = probe.method(code, *KNOBS)
    assert m.pop("tag") == code
    assert {k: v for k, v in m.items() if v} == expected


def test_method_without_seed_and_bad_codes():
    m = probe.method(3, 8, 1000, None, *KNOBS[3:])
    assert (m["has_seed"], m["n_samples"]) == (0, 1000)
    for code in (6, 7, -1):
        with pytest.raises(ValueError) as info:
            probe.method(code, *KNOBS)
        assert str(info.value) == (f"unsupported uncertainty_method {code}; expected 0 (FIRST_ORDER), 1 (SECOND_ORDER), "
                                   "2 (SIGMA_POINT), 3 (MONTE_CARLO), 4 (AUTO), or 5 (GAUSSIAN_MIXTURE)")


@pytest.mark.parametrize("text, index", [
    ("orbit_7", 7), ("orbit_+7", 7), ("orbit_007", 7), ("orbit_18446744073709551615", 2 ** 64 - 1),
    ("orbit_", None), ("orbit_+", None), ("orbit_-7", None), ("orbit_7a", None), ("Orbit_7", None),
    ("orbit_18446744073709551616", None), ("orbit_++7", None), ("orbit_ 7", None),
])
def test_engine_orbit_names(text, index):
    assert probe.orbit_index(text) == index
