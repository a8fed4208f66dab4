"""B-plane rows of encounters with the Earth and the Moon that hit near the
centre, deep, grazing, just miss and miss, against the two-body hyperbola in
NumPy: each row's B.T, B.R, v_inf and capture radius from the relative state
of the run's own record of the encounter (its periapsis, or its surface entry
when it hits) by the textbook construction (eccentricity vector, angular
momentum, incoming asymptote), with the GMs read from the sample data's text
kernel; and |B| against the aim the encounter was built with. The encounters
are built from the B-plane outward and started a day back through the
engine's own propagation."""
import math
import os
import re

import numpy as np
import pytest

SAMPLE = os.environ["KORVANIS_TEST_SAMPLE_DATA"]
KM = 149597870.7
DAY = 86400.0
T_DESIGN = 60010.0
# The B-plane rows' radii (the mean radii by name) and the radii the detectors
# decide a hit with.
ROW_RADIUS = {399: 6371.0, 301: 1737.4}
HIT_RADIUS = {399: 6378.137, 301: 1737.4}
NAMES = {399: "Earth", 301: "Moon"}
METHOD_KEYS = ["method_sigma_n_sigma", "method_sigma_samples_per_plane", "method_mc_n_samples", "method_mc_seed",
               "method_gm_threshold", "method_gm_max_depth", "method_gm_components_per_split",
               "method_auto_threshold_first", "method_auto_threshold_mixture", "method_auto_threshold_ip_skip",
               "method_auto_gmm_max_depth", "method_auto_gmm_components_per_split"]
FIRST_ORDER = dict({"method_tags": [0]}, **{key: [v] for key, v in zip(
    METHOD_KEYS, [1.0, 8, 1000, None, 1.0, 3, 3, 0.1, 10.0, 1e-12, 3, 3])})


def gm(naif):
    """km^3/s^2 from the data directory's text kernel."""
    text = open(os.path.join(SAMPLE, "datadir", "gm_de440.tpc")).read()
    return float(re.search(r"BODY%d_GM\s*=\s*\(\s*([0-9.E+-]+)" % naif, text).group(1))


def state(k, naif, t):
    s = k._get_states(naif, 0, np.array([t]), 1)
    return np.array([s[c][0] for c in ("x", "y", "z", "vx", "vy", "vz")])


def hyperbola(mu, v_inf, b, s, b_hat, r):
    """km, km/s on the incoming branch at distance r (radial when b = 0)."""
    if b == 0.0:
        return np.concatenate([-r * s, math.sqrt(v_inf ** 2 + 2 * mu / r) * s])
    e = math.sqrt(1 + (b * v_inf ** 2 / mu) ** 2)
    root = math.sqrt(e * e - 1)
    p_hat, q_hat = s / e + root / e * b_hat, root / e * s - b_hat / e
    p = (b * v_inf) ** 2 / mu
    f = -math.acos((p / r - 1) / e)
    rr = p / (1 + e * math.cos(f))
    return np.concatenate([rr * (math.cos(f) * p_hat + math.sin(f) * q_hat),
                           math.sqrt(mu / p) * (-math.sin(f) * p_hat + (e + math.cos(f)) * q_hat)])


def orbit(x, t):
    return dict(epochs=np.array([t]), elements=np.array([x]), covariances=np.array([np.diag([1e-12] * 3 + [1e-20] * 3)]),
                has_covariance=np.ones(1, dtype=bool), representations=np.zeros(1, dtype=np.int32),
                frames=np.ones(1, dtype=np.int32), origins=np.zeros(1, dtype=np.int32),
                a1s=np.zeros(1), a2s=np.zeros(1), a3s=np.zeros(1))


def propagate(k, x, t, times, events=None):
    columns = orbit(x, t)
    del columns["a1s"], columns["a2s"], columns["a3s"]
    config = {"frame": "eclipticj2000", "force_model": "standard"}
    if events:
        config["events"] = events
    return k._propagate(orbit_ids=["o"], object_ids=[""], times_mjd_tdb=np.array(times), force_model=2,
                        uncertainty_method=0, a1s=np.zeros(1), a2s=np.zeros(1), a3s=np.zeros(1),
                        phot_h=np.full(1, np.nan), phot_slope1=np.full(1, np.nan), phot_system=np.zeros(1, dtype=np.int32),
                        propagation_config_dict=config, **columns)


def encounter(k, body, v_inf, aim):
    """The initial state a day back (AU, AU/day, ecliptic) and the capture radius (km)."""
    mu, radius = gm(body), HIT_RADIUS[body]
    reff = radius * math.sqrt(1 + 2 * mu / (radius * v_inf ** 2))
    earth, moon = state(k, 399, T_DESIGN), state(k, 301, T_DESIGN)
    line = (moon[:3] - earth[:3]) / np.linalg.norm(moon[:3] - earth[:3])
    across = np.cross([0.0, 0.0, 1.0], line)
    across /= np.linalg.norm(across)
    s = np.array([math.cos(math.pi / 6) * across[0], math.cos(math.pi / 6) * across[1], math.sin(math.pi / 6)])
    s /= np.linalg.norm(s)
    b_hat = np.cross(s, line)
    b_hat /= np.linalg.norm(b_hat)
    rel = hyperbola(mu, v_inf, aim * reff, s, b_hat, 12 * reff)
    x = state(k, body, T_DESIGN) + np.concatenate([rel[:3] / KM, rel[3:] / KM * DAY])
    back = propagate(k, x, T_DESIGN, [T_DESIGN - 1.0])
    return np.array([back[c][0] for c in ("x", "y", "z", "vx", "vy", "vz")]), reff


def b_plane(r, v, mu):
    """B.T, B.R, |B|, v_inf (km, km/s) of the relative hyperbola."""
    h = np.cross(r, v)
    e_vec = np.cross(v, h) / mu - r / np.linalg.norm(r)
    e = np.linalg.norm(e_vec)
    e_hat, h_hat = e_vec / e, h / np.linalg.norm(h)
    s = e_hat / e + math.sqrt(e * e - 1) / e * np.cross(h_hat, e_hat)
    v_inf = math.sqrt(v @ v - 2 * mu / np.linalg.norm(r))
    b = np.linalg.norm(h) / v_inf * np.cross(s, h_hat)
    t_hat = np.array([s[1], -s[0], 0.0]) / math.hypot(s[0], s[1])
    r_hat = np.cross(s, t_hat)
    return b @ t_hat, b @ r_hat, np.linalg.norm(b), v_inf


CASES = [(399, 10.0, 0.01), (399, 3.0, 0.3), (399, 30.0, 0.97), (399, 10.0, 1.03), (399, 10.0, 3.0),
         (301, 3.0, 0.01), (301, 10.0, 0.7), (301, 3.0, 0.98), (301, 30.0, 1.3)]


@pytest.mark.parametrize("body,v_inf,aim", CASES)
def test_every_encounter_has_its_b_plane_row_as_the_hyperbola_gives_it(k, body, v_inf, aim):
    x, reff = encounter(k, body, v_inf, aim)
    end = T_DESIGN + 1.0
    rows = k._compute_b_planes(end_mjd_tdb=end, **orbit(x, T_DESIGN - 1.0), **FIRST_ORDER, body_filter_naif=[body])
    events = propagate(k, x, T_DESIGN - 1.0, [end],
                       {"close_approaches": True, "impacts": True, "body_filter_naif": [body]})["events"]
    kinds = [(kind, i) for i, kind in enumerate(events["event_types"]) if kind in ("periapsis", "impact")]
    # One encounter, one record of it: the surface entry when the path hits.
    assert [kind for kind, _ in kinds] == ["impact" if aim < 1 else "periapsis"]
    i = kinds[0][1]
    assert rows["body"] == [NAMES[body]] and rows["epoch_mjd_tdb"][0] == events["epochs"][i]
    r = np.array([events["relative_" + c][i] for c in ("x", "y", "z")]) * KM
    v = np.array([events["relative_v" + c][i] for c in ("x", "y", "z")]) * KM / DAY
    mu = gm(body)
    bt, br, b, v_inf_row = b_plane(r, v, mu)
    assert rows["b_dot_t_km"][0] == pytest.approx(bt, rel=1e-9, abs=1e-9 * b + 1e-6)
    assert rows["b_dot_r_km"][0] == pytest.approx(br, rel=1e-9, abs=1e-9 * b + 1e-6)
    assert rows["b_mag_km"][0] == pytest.approx(b, rel=1e-9, abs=1e-6)
    assert rows["v_inf_km_s"][0] == pytest.approx(v_inf_row, rel=1e-12)
    radius = ROW_RADIUS[body]
    assert rows["body_radius_km"][0] == radius
    assert rows["effective_radius_km"][0] == pytest.approx(
        radius * math.sqrt(1 + 2 * mu / (radius * v_inf_row ** 2)), rel=1e-12)
    # The encounter the grid asked for: the aim within a percent of the capture
    # radius (the Sun's and the other body's pull over the last hours).
    assert abs(b - aim * reff) < 0.01 * reff
    assert v_inf_row == pytest.approx(v_inf, rel=1e-3)
