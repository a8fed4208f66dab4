"""The units the docstrings name, checked against closed-form Kepler motion in
NumPy: every function that takes orbit elements reads angles in degrees, so
one orbit given as Keplerian degrees and as the Cartesian state NumPy makes of
it gives the same answers; the ephemeris rate of right ascension carries no
cos(dec); _iso_to_mjd reads UTC text and returns the scale asked for."""
import math
import os
import re

import numpy as np
import pytest

SAMPLE = os.environ["KORVANIS_TEST_SAMPLE_DATA"]
AU_KM = 149597870.7
ECLIPTIC, SUN = 1, 10


def sun_mu():
    """The Sun's GM of the sample GM kernel in AU^3/day^2."""
    text = open(os.path.join(SAMPLE, "datadir", "gm_de440.tpc")).read()
    gm = float(re.search(r"BODY10_GM\s*=\s*\(\s*([0-9.E+-]+)", text).group(1))
    return gm * 86400.0 ** 2 / AU_KM ** 3


MU = sun_mu()


def kepler_to_cartesian(el, mu=MU):
    """(a, e, i, raan, ap, ma) with angles in degrees to (x, y, z, vx, vy, vz)."""
    a, e = el[0], el[1]
    i, node, peri, m = np.radians(el[2:6])
    big_e = m
    for _ in range(50):
        big_e -= (big_e - e * math.sin(big_e) - m) / (1.0 - e * math.cos(big_e))
    cn, sn, cw, sw, ci, si = (math.cos(node), math.sin(node), math.cos(peri), math.sin(peri), math.cos(i),
                              math.sin(i))
    p = np.array([cn * cw - sn * sw * ci, sn * cw + cn * sw * ci, sw * si])
    q = np.array([-cn * sw - sn * cw * ci, -sn * sw + cn * cw * ci, cw * si])
    b = a * math.sqrt(1.0 - e * e)
    r = a * (math.cos(big_e) - e) * p + b * math.sin(big_e) * q
    rate = math.sqrt(mu / a ** 3) / (1.0 - e * math.cos(big_e))
    v = (-a * math.sin(big_e) * p + b * math.cos(big_e) * q) * rate
    return np.concatenate([r, v])


def cartesian_to_kepler(s, mu=MU):
    r, v = np.array(s[:3]), np.array(s[3:])
    h = np.cross(r, v)
    ev = np.cross(v, h) / mu - r / np.linalg.norm(r)
    e = np.linalg.norm(ev)
    a = 1.0 / (2.0 / np.linalg.norm(r) - v @ v / mu)
    i = math.acos(h[2] / np.linalg.norm(h))
    n = np.array([-h[1], h[0], 0.0])
    node = math.atan2(n[1], n[0]) % (2 * math.pi)
    peri = math.acos(n @ ev / (np.linalg.norm(n) * e))
    if ev[2] < 0:
        peri = 2 * math.pi - peri
    nu = math.acos(np.clip(ev @ r / (e * np.linalg.norm(r)), -1, 1))
    if r @ v < 0:
        nu = 2 * math.pi - nu
    big_e = 2 * math.atan(math.sqrt((1 - e) / (1 + e)) * math.tan(nu / 2))
    m = (big_e - e * math.sin(big_e)) % (2 * math.pi)
    return np.array([a, e, *np.degrees([i, node, peri, m])])


# Inclined 4.45 degrees: read as radians it would be 255 degrees, read as
# degrees taken for radians 0.08 degrees.
KEPLER = np.array([2.5, 0.1, 4.45, 80.0, 73.0, 10.0])
EPOCH = 60000.0


def orbit_pair(kepler=KEPLER, epoch=EPOCH):
    """One orbit twice: Keplerian degrees and NumPy's Cartesian state of it (ecliptic, about the Sun)."""
    return dict(epochs=np.array([epoch, epoch]),
                elements=np.array([kepler, kepler_to_cartesian(kepler)]),
                covariances=np.zeros((2, 6, 6)), has_covariance=np.array([False, False]),
                representations=np.array([1, 0], dtype=np.int32), frames=np.array([ECLIPTIC] * 2, dtype=np.int32),
                origins=np.array([SUN] * 2, dtype=np.int32))


def test_transform_reads_and_writes_degrees_and_degree_covariances(k):
    o = orbit_pair()
    # A covariance over the Keplerian elements in their units: deg^2 for the angles.
    sig = np.array([1e-4, 1e-5, 0.01, 0.02, 0.03, 0.04])
    o["covariances"][0] = np.diag(sig ** 2)
    o["has_covariance"][0] = True
    got = k._transform_coordinates(**o, target_rep=0, target_frame=ECLIPTIC, target_origin=SUN)
    want = kepler_to_cartesian(KEPLER)
    assert np.abs(got["elements"][0] - want).max() <= 1e-10
    # The Cartesian covariance is J C J^T with J the closed form's Jacobian in degrees.
    jac = np.empty((6, 6))
    for j in range(6):
        h = np.zeros(6)
        h[j] = 1e-6 * max(1.0, abs(KEPLER[j]))
        jac[:, j] = (kepler_to_cartesian(KEPLER + h) - kepler_to_cartesian(KEPLER - h)) / (2 * h[j])
    expected = jac @ o["covariances"][0] @ jac.T
    assert np.abs(got["covariances"][0] - expected).max() <= 1e-6 * np.abs(expected).max()
    back = k._transform_coordinates(**o, target_rep=1, target_frame=ECLIPTIC, target_origin=SUN)
    for row in back["elements"]:
        assert np.abs(row - KEPLER).max() <= 1e-8
    assert np.abs(cartesian_to_kepler(got["elements"][0]) - KEPLER).max() <= 1e-8


def each(o):
    """The pair's two orbits as one-orbit columns (a call takes one representation)."""
    for r in (0, 1):
        yield dict({key: v[r:r + 1] for key, v in o.items()}, a1s=np.zeros(1), a2s=np.zeros(1), a3s=np.zeros(1))


PHOT = dict(phot_h=np.full(1, np.nan), phot_slope1=np.zeros(1), phot_system=np.full(1, -1, dtype=np.int32))


def test_propagate_and_ephemeris_read_degrees(k):
    kep, cart = (k._propagate(orbit_ids=["o"], object_ids=[""], **c, times_mjd_tdb=np.array([EPOCH + 3.0]),
                              force_model=0, uncertainty_method=0, **PHOT) for c in each(orbit_pair()))
    for key in ("x", "y", "z", "vx", "vy", "vz"):
        assert abs(kep[key][0] - cart[key][0]) <= 1e-10, key
    times = EPOCH + 3.0 + np.array([-0.01, 0.0, 0.01])
    kep, e = (k._generate_ephemeris(orbit_ids=["o"], object_ids=[""], **c, **PHOT, obs_codes=["500"] * 3,
                                    obs_epochs=times, force_model=0) for c in each(orbit_pair()))
    assert np.abs(e["ra"] - kep["ra"]).max() <= 1e-8 and np.abs(e["dec"] - kep["dec"]).max() <= 1e-8
    # vra is dRA/dt itself (deg/day), not dRA/dt*cos(dec); sky_rate is the rate on the sky.
    ra, dec = e["ra"], e["dec"]
    dra = (ra[2] - ra[0]) / 0.02
    assert abs(math.cos(math.radians(dec[1])) - 1.0) > 0.01
    assert abs(e["vra"][1] - dra) <= 1e-4 * abs(dra)
    ddec = (dec[2] - dec[0]) / 0.02
    assert abs(e["vdec"][1] - ddec) <= 1e-4 * abs(ddec) + 1e-9
    sky = math.hypot(dra * math.cos(math.radians(dec[1])), ddec)
    assert abs(e["sky_rate"][1] - sky) <= 1e-4 * sky


METHODS = dict(method_tags=[0], method_sigma_n_sigma=[1.0], method_sigma_samples_per_plane=[8],
               method_mc_n_samples=[1000], method_mc_seed=[None], method_gm_threshold=[1.0], method_gm_max_depth=[3],
               method_gm_components_per_split=[3], method_auto_threshold_first=[0.1],
               method_auto_threshold_mixture=[10.0], method_auto_threshold_ip_skip=[1e-12],
               method_auto_gmm_max_depth=[3], method_auto_gmm_components_per_split=[3])


def test_encounter_searches_read_degrees(k):
    # An Earth flyby at some 75,000 km after ten days, given about the Sun as
    # NumPy's Keplerian degrees and as the Cartesian state itself.
    earth = k._get_states(399, SUN, np.array([EPOCH]), ECLIPTIC)
    x = np.array([earth[c][0] for c in ("x", "y", "z", "vx", "vy", "vz")])
    x += [0.02, 0.0005, 0.0, -0.002, 0.0, 0.0]
    o = orbit_pair(cartesian_to_kepler(x))
    assert np.abs(o["elements"][1] - x).max() <= 1e-10
    # The same covariance in both: over the Keplerian elements (deg for the angles) through NumPy's Jacobian.
    cov = np.diag([1e-12] * 3 + [1e-16] * 3)
    jac = np.empty((6, 6))
    for j in range(6):
        h = np.zeros(6)
        h[j] = 1e-7 * (1.0 if j < 3 else 0.01)
        jac[:, j] = (cartesian_to_kepler(x + h) - cartesian_to_kepler(x - h)) / (2 * h[j])
    o["covariances"][:] = [jac @ cov @ jac.T, cov]
    o["has_covariance"][:] = True
    kep, cart = (k._compute_b_planes(**c, end_mjd_tdb=EPOCH + 20.0, **METHODS) for c in each(o))
    assert len(cart["epoch_mjd_tdb"]) >= 1 and len(kep["epoch_mjd_tdb"]) == len(cart["epoch_mjd_tdb"])
    for key in ("epoch_mjd_tdb", "b_dot_t_km", "b_dot_r_km", "v_inf_km_s"):
        assert np.abs(kep[key] - cart[key]).max() <= 1e-6 * max(1.0, np.abs(cart[key]).max()), key
    kep, cart = (k._compute_impact_probabilities(**c, end_mjd_tdb=EPOCH + 20.0, body_filter_naif=[399], **METHODS)
                 for c in each(o))
    assert len(cart["epoch_mjd_tdb"]) >= 1 and len(kep["epoch_mjd_tdb"]) == len(cart["epoch_mjd_tdb"])
    for key, tol in (("epoch_mjd_tdb", 1e-6), ("miss_distance_km", 1e-6), ("sigma_distance_km", 1e-4)):
        assert np.abs(kep[key] - cart[key]).max() <= tol * max(1.0, np.abs(cart[key]).max()), key


def test_iso_to_mjd_reads_utc_text_and_returns_the_scale_asked_for(k):
    import erfa
    utc1, utc2 = erfa.dtf2d("UTC", 2024, 3, 1, 12, 0, 0.0)
    tai1, tai2 = erfa.utctai(utc1, utc2)
    tt1, tt2 = erfa.taitt(tai1, tai2)
    tdb1, tdb2 = erfa.tttdb(tt1, tt2, erfa.dtdb(tt1, tt2, 0.0, 0.0, 0.0, 0.0))
    utc, tdb = (k._iso_to_mjd(["2024-03-01T12:00:00Z"], scale)[0] for scale in ("utc", "tdb"))
    assert utc == 60370.5
    assert abs(tdb - ((tdb1 - 2400000.5) + tdb2)) * 86400.0 <= 1e-5
    with pytest.raises(TypeError, match="^argument 'iso': expected a sequence such as a list, not a single str$"):
        k._iso_to_mjd("2024-03-01T12:00:00Z", "utc")


def test_docstrings_name_degrees_for_elements(k):
    for name in ("_transform_coordinates", "_propagate", "_generate_ephemeris", "_compute_b_planes",
                 "_compute_impact_probabilities"):
        doc = getattr(k, name).__doc__
        assert "radians" not in doc.replace("(never radians)", "").replace("numpy.radians", ""), name
        assert "angles in degrees" in doc and "ma (deg)" in doc, name
    for name in ("_generate_ephemeris", "_query_horizons"):
        assert "not multiplied by cos(dec)" in getattr(k, name).__doc__, name
    assert "instant in UTC" in k._iso_to_mjd.__doc__
