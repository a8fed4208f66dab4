"""Body states, observer states and coordinate transforms through Python on
the sample DE405 kernel, against python3-jplephem reading the same file and
an independent NumPy two-body conversion."""
import json
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from jplephem.spk import SPK

SAMPLE = os.environ["KORVANIS_TEST_SAMPLE_DATA"]
KM_PER_AU = 149597870.7
DAY = 86400.0
MJD_TO_JD = 2400000.5


@pytest.fixture(scope="module")
def spk():
    kernel = SPK.open(os.path.join(SAMPLE, "de405.bsp"))
    yield kernel
    kernel.close()


def barycentric(spk, body, mjd):
    """Position (km) and velocity (km/day) of a body about the barycentre, from the kernel's segments."""
    jd = mjd + MJD_TO_JD
    chain = {10: [(0, 10)], 399: [(0, 3), (3, 399)], 301: [(0, 3), (3, 301)], 0: []}[body]
    p, v = np.zeros((3, len(mjd))), np.zeros((3, len(mjd)))
    for c, t in chain:
        pp, vv = spk[c, t].compute_and_differentiate(jd)
        p, v = p + pp, v + vv
    return p, v


@pytest.mark.parametrize("target, center", [(399, 10), (301, 399), (10, 0)])
def test_states_match_jplephem(ctx, spk, target, center):
    mjd = np.linspace(40000.0, 70000.0, 41)[::-2]  # strided and descending
    d = ctx._get_states(target, center, mjd, 0)
    pt, vt = barycentric(spk, target, mjd)
    pc, vc = barycentric(spk, center, mjd)
    pos, vel = (pt - pc) / KM_PER_AU, (vt - vc) / KM_PER_AU
    got_pos = np.array([d["x"], d["y"], d["z"]])
    got_vel = np.array([d["vx"], d["vy"], d["vz"]])
    # Both read the same Chebyshev records; what is left is rounding (~1e-16 AU).
    assert np.abs(got_pos - pos).max() <= 1e-12
    assert np.abs(got_vel - vel).max() <= 1e-12
    np.testing.assert_array_equal(d["epoch"], mjd)
    assert d["frame"].tolist() == [0] * len(mjd) and d["origin"].tolist() == [center] * len(mjd)


def test_ecliptic_states_are_a_rotation_about_x(ctx):
    mjd = np.array([51544.5, 60000.0])
    eq = ctx._get_states(399, 10, mjd, 0)
    ec = ctx._get_states(399, 10, mjd, 1)
    assert ec["frame"].tolist() == [1, 1]
    norm = lambda d: np.sqrt(d["x"] ** 2 + d["y"] ** 2 + d["z"] ** 2)
    np.testing.assert_allclose(norm(ec), norm(eq), rtol=1e-14)
    np.testing.assert_allclose(ec["x"], eq["x"], rtol=1e-7)
    # The Earth stays within a few 1e-5 AU of the ecliptic; in ICRF it is 0.4 AU off.
    assert np.abs(ec["z"]).max() < 1e-4 < np.abs(eq["z"]).max()


def test_state_edge_cases(ctx):
    same = ctx._get_states(399, 399, np.array([55000.0]), 0)
    assert [same[n][0] for n in ("x", "y", "z", "vx", "vy", "vz")] == [0.0] * 6
    empty = ctx._get_states(10, 0, np.zeros(0), 1)
    assert [v.shape for v in empty.values()] == [(0,)] * 9
    with pytest.raises(RuntimeError, match=r"\(code -2\)$"):
        ctx._get_states(10, 0, np.array([55000.0]), 2)
    with pytest.raises(RuntimeError, match=r"\(code -2\)$"):
        ctx._get_states(10, 0, np.array([55000.0, 10000.0]), 0)  # 1886: before the kernel


def test_observers_on_the_sample_data_directory():
    # The observatory list comes with a data directory: a context of its own, so an interpreter of its own.
    code = textwrap.dedent(f"""
        import json, numpy as np, _korvanis_rs as k
        k._initialize({os.path.join(SAMPLE, "datadir")!r}, refresh=False)
        mjd = np.array([55000.0, 55000.5, 60000.25])
        obs = k._get_observers(["500", "568"], mjd, 0, 10)
        earth = k._get_states(399, 10, mjd, 0)
        out = {{key: (v.tolist() if hasattr(v, "tolist") else v) for key, v in obs.items()}}
        out["earth"] = [earth[n].tolist() for n in ("x", "y", "z", "vx", "vy", "vz")]
        print(json.dumps(out))
    """)
    p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert p.returncode == 0, p.stderr
    d = json.loads(p.stdout)
    assert d["obs_code"] == ["500"] * 3 + ["568"] * 3
    assert d["frame"] == [0] * 6 and d["origin"] == [10] * 6
    state = np.array([d[n] for n in ("x", "y", "z", "vx", "vy", "vz")])
    earth = np.array(d["earth"])
    # The geocentre is the Earth; Mauna Kea is an Earth radius away from it.
    np.testing.assert_allclose(state[:, :3], earth, rtol=0, atol=1e-12)
    site_km = np.linalg.norm(state[:3, 3:] - earth[:3], axis=0) * KM_PER_AU
    assert np.all((site_km > 6370.0) & (site_km < 6385.0))
    assert d["observing_night"][:3] == [-1] * 3
    nights = d["observing_night"][3:]
    assert all(19000101 < n < 21000101 for n in nights)


def gm_sun():
    text = open(os.path.join(SAMPLE, "gm_de405.tpc")).read()
    km3_s2 = float(re.search(r"BODY10_GM\s*=\s*\(?\s*([-+0-9.EeDd]+)", text).group(1).replace("D", "E"))
    return km3_s2 * DAY ** 2 / KM_PER_AU ** 3


def cart_to_kep(s, mu):
    """Two-body elements (a, e, i, raan, ap, ma), degrees, of an elliptic state."""
    r, v = s[:3], s[3:]
    h = np.cross(r, v)
    ev = np.cross(v, h) / mu - r / np.linalg.norm(r)
    e = np.linalg.norm(ev)
    a = 1.0 / (2.0 / np.linalg.norm(r) - v @ v / mu)
    inc = np.arccos(h[2] / np.linalg.norm(h))
    node = np.cross([0.0, 0.0, 1.0], h)
    raan = np.arctan2(node[1], node[0])
    ap = np.arccos(node @ ev / (np.linalg.norm(node) * e))
    if ev[2] < 0:
        ap = 2 * np.pi - ap
    nu = np.arccos(ev @ r / (e * np.linalg.norm(r)))
    if r @ v < 0:
        nu = 2 * np.pi - nu
    ea = 2 * np.arctan(np.sqrt((1 - e) / (1 + e)) * np.tan(nu / 2))
    ma = ea - e * np.sin(ea)
    return np.array([a, e, *np.degrees([inc, raan % (2 * np.pi), ap, ma % (2 * np.pi)])])


STATES = np.array([
    # A main-belt orbit, a near-Earth one and an inclined, eccentric one (AU, AU/day).
    [2.1, 1.3, 0.4, -0.0061, 0.0083, 0.0012],
    [0.9, -0.5, 0.1, 0.0081, 0.0145, -0.0021],
    [-1.4, 0.6, -0.9, -0.0052, -0.0097, 0.0068],
])
EPOCH = 59000.5


def table(states, rep, cov=None):
    n = len(states)
    covs = np.zeros((n, 6, 6)) if cov is None else cov
    return [np.full(n, EPOCH), np.asarray(states, dtype=float), covs, np.full(n, cov is not None),
            np.full(n, rep, dtype=np.int32), np.zeros(n, dtype=np.int32), np.full(n, 10, dtype=np.int32)]


def angle_diff(a, b):
    return (a - b + 180.0) % 360.0 - 180.0


def test_transform_between_representations_matches_two_body(ctx):
    mu = gm_sun()
    kep_ref = np.array([cart_to_kep(s, mu) for s in STATES])
    n_mean = np.sqrt(mu / kep_ref[:, 0] ** 3)
    com_ref = np.column_stack([kep_ref[:, 0] * (1 - kep_ref[:, 1]), kep_ref[:, 1:5],
                               EPOCH - np.radians(kep_ref[:, 5]) / n_mean])

    kep = ctx._transform_coordinates(*table(STATES, 0), 1, 0, 10)
    assert kep["representations"].tolist() == [1] * 3 and kep["origins"].tolist() == [10] * 3
    np.testing.assert_allclose(kep["elements"][:, :2], kep_ref[:, :2], rtol=1e-9)
    assert np.abs(angle_diff(kep["elements"][:, 2:], kep_ref[:, 2:])).max() <= 1e-9 * 360

    com = ctx._transform_coordinates(*table(kep["elements"], 1), 2, 0, 10)
    np.testing.assert_allclose(com["elements"][:, :2], com_ref[:, :2], rtol=1e-9)
    assert np.abs(angle_diff(com["elements"][:, 2:5], com_ref[:, 2:5])).max() <= 1e-9 * 360
    np.testing.assert_allclose(com["elements"][:, 5], com_ref[:, 5], rtol=1e-9)

    back = ctx._transform_coordinates(*table(com["elements"], 2), 0, 0, 10)
    np.testing.assert_allclose(back["elements"], STATES, rtol=1e-9, atol=1e-9 * np.abs(STATES).max())
    np.testing.assert_array_equal(back["epochs"], np.full(3, EPOCH))


def test_transform_carries_the_covariance_by_the_jacobian(ctx):
    mu = gm_sun()
    s = STATES[0]
    rng = np.random.default_rng(7)
    a = rng.normal(size=(6, 6)) * np.array([1e-6] * 3 + [1e-8] * 3)
    cov = a @ a.T
    out = ctx._transform_coordinates(*table([s], 0, cov[None]), 1, 0, 10)
    assert out["has_covariance"].tolist() == [True]
    # Central differences of the independent conversion: truncation and rounding ~1e-7 relative.
    jac = np.zeros((6, 6))
    for j in range(6):
        step = 1e-6 * max(abs(s[j]), 1e-3)
        d = np.zeros(6)
        d[j] = step
        jac[:, j] = angle_diff(cart_to_kep(s + d, mu), cart_to_kep(s - d, mu)) / (2 * step)
        jac[:2, j] = (cart_to_kep(s + d, mu)[:2] - cart_to_kep(s - d, mu)[:2]) / (2 * step)
    expected = jac @ cov @ jac.T
    np.testing.assert_allclose(out["covariances"][0], expected, rtol=1e-5, atol=1e-6 * np.abs(expected).max())


def test_origin_shift_goes_through_the_kernel(ctx, spk):
    mjd = np.array([EPOCH])
    pe, ve = barycentric(spk, 399, mjd)
    ps, vs = barycentric(spk, 10, mjd)
    sun_from_earth = np.concatenate([(ps - pe)[:, 0], (vs - ve)[:, 0]]) / KM_PER_AU
    rows = table(STATES[:1], 0)
    out = ctx._transform_coordinates(*rows, 0, 0, 399)
    assert out["origins"].tolist() == [399]
    np.testing.assert_allclose(out["elements"][0], STATES[0] + sun_from_earth, rtol=0, atol=1e-12)
