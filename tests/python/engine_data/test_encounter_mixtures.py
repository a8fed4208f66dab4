"""Gaussian-mixture and first-order encounter results of
_compute_impact_probabilities and _compute_b_planes on the sample data
directory, against closed forms: a mixture leaves the target plane as it is,
splits into as many components as asked, and agrees with the single
Gaussian's probability where the encounter is close to linear. The runs
last two weeks at most."""
import math

import numpy as np
import pytest

T0 = 60000.0
METHOD_KEYS = ["method_sigma_n_sigma", "method_sigma_samples_per_plane", "method_mc_n_samples", "method_mc_seed",
               "method_gm_threshold", "method_gm_max_depth", "method_gm_components_per_split",
               "method_auto_threshold_first", "method_auto_threshold_mixture", "method_auto_threshold_ip_skip",
               "method_auto_gmm_max_depth", "method_auto_gmm_components_per_split"]
DEFAULTS = [1.0, 8, 1000, None, 1.0, 3, 3, 0.1, 10.0, 1e-12, 3, 3]


def methods(*rows):
    """Method columns from (tag, {knob: value}) rows, the defaults elsewhere."""
    d = {"method_tags": [tag for tag, _ in rows]}
    for key, default in zip(METHOD_KEYS, DEFAULTS):
        d[key] = [knobs.get(key[len("method_"):], default) for _, knobs in rows]
    return d


def mixture(split, depth=1):
    # Threshold 0: every possible impact is split, `split` ways, `depth` deep.
    return 5, {"gm_threshold": 0.0, "gm_max_depth": depth, "gm_components_per_split": split}


def orbit_columns(states, covariances, frame):
    n = len(states)
    return dict(epochs=np.full(n, T0), elements=np.array(states, dtype=float), covariances=np.array(covariances),
                has_covariance=np.ones(n, dtype=bool), representations=np.zeros(n, dtype=np.int32),
                frames=np.full(n, frame, dtype=np.int32), origins=np.full(n, 10 if frame == 0 else 0, dtype=np.int32),
                a1s=np.zeros(n), a2s=np.zeros(n), a3s=np.zeros(n))


def belt():
    return [2.5, 0.3, 0.1, -0.002, 0.0105, 0.001], np.diag([1e-10] * 3 + [1e-14] * 3)


def earth(k, origin, frame):
    e = k._get_states(399, origin, np.array([T0]), frame)
    return np.array([e[c][0] for c in ("x", "y", "z", "vx", "vy", "vz")])


def test_a_mixture_leaves_the_target_plane_of_a_flyby_as_it_is(k):
    # A flyby of the Earth (about 30,000 km) after a main-belt orbit without
    # encounter, so that its rows name orbit 1.
    x = earth(k, 0, 1)
    x[0] += 0.02
    x[1] += 0.0005
    x[3] -= 0.002
    b_state, b_cov = belt()
    d = k._compute_b_planes(end_mjd_tdb=T0 + 12.0,
                            **orbit_columns([b_state, x], [b_cov, np.diag([1e-12] * 3 + [1e-16] * 3)], 1),
                            **methods((0, {}), mixture(3)))
    assert d["method_tag"].tolist() == [0, 5] and d["orbit_index"].tolist() == [1, 1] and d["body"] == ["Earth"] * 2
    for key in list(d)[3:]:
        assert d[key][0] == d[key][1], key
    bt, br = d["b_dot_t_km"][0], d["b_dot_r_km"][0]
    assert math.isclose(d["b_mag_km"][0], math.hypot(bt, br), rel_tol=1e-14)
    assert 20000 < d["b_mag_km"][0] < 40000 and d["body_radius_km"][0] == 6371.0
    # The 3-sigma ellipse: the eigenvalues of the (T, R) covariance, the major axis's angle from T.
    c = np.array([[d["cov_tt_km2"][0], d["cov_tr_km2"][0]], [d["cov_tr_km2"][0], d["cov_rr_km2"][0]]])
    assert len({c[0, 0], c[0, 1], c[1, 1]}) == 3
    values, vectors = np.linalg.eigh(c)
    np.testing.assert_allclose([d["semi_major_3sig_km"][0], d["semi_minor_3sig_km"][0]], 3 * np.sqrt(values[::-1]),
                               rtol=1e-12)
    angle = math.atan2(vectors[1, 1], vectors[0, 1])
    assert math.isclose(math.remainder(d["ellipse_angle_rad"][0] - angle, math.pi), 0.0, abs_tol=1e-12)
    # Far outside the Earth's effective disc: no probability.
    assert d["effective_radius_km"][0] > d["body_radius_km"][0] and d["ip_linear"][0] == 0.0


def test_a_mixture_splits_an_impact_as_asked_and_keeps_its_probability(k):
    # An orbit aimed 3,900 km from the Earth's centre with a 1,200 km spread:
    # a probable impact, mildly nonlinear. A mixture of f components, one
    # level deep, has f leaves; since the split keeps the mean and covariance,
    # its probability is the single Gaussian's to within the nonlinearity.
    x = earth(k, 10, 0)
    r, v = x[:3], x[3:]
    u = r / np.linalg.norm(r)
    w = np.cross(u, v / np.linalg.norm(v))
    aimed = list(r + 0.01 * u + 5e-5 * w) + list(v - 0.005 * u)
    d = k._compute_impact_probabilities(end_mjd_tdb=T0 + 2.5,
                                        **orbit_columns([aimed], [np.diag([1e-10] * 3 + [1e-14] * 3)], 0),
                                        **methods((0, {}), (1, {}), mixture(2), mixture(5)), body_filter_naif=[399])
    assert d["method_tag"].tolist() == [0, 1, 5, 5] and d["body_naif_id"].tolist() == [399] * 4
    for key in ("epoch_mjd_tdb", "miss_distance_km", "effective_radius_km", "sigma_distance_km", "ip_linear"):
        np.testing.assert_allclose(d[key], d[key][0], rtol=1e-12, err_msg=key)
    assert 3000 < d["miss_distance_km"][0] < 5000 and 0.5 < d["ip_linear"][0] < 1.0
    assert d["agm_components"].tolist() == [0, 0, 2, 5]
    assert np.isnan(d["ip_agm"][:2]).all() and np.isnan(d["ip_second_order"][0])
    second, nonlinearity = d["ip_second_order"][1], d["nonlinearity"][1]
    assert 0.05 < nonlinearity < 0.5
    for p in d["ip_agm"][2:]:
        assert abs(p - second) < 0.1 * nonlinearity and abs(p - d["ip_linear"][0]) < 0.1 * nonlinearity
    assert d["ip_agm"][2] != d["ip_agm"][3]
