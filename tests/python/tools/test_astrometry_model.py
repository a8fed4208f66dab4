"""The synthetic-astrometry model of tools/astrometry_model.py, the reference of
the orbit-determination survey: its element sets against closed forms and
ERFA, its light time by a round trip, its trajectory against a direct
integration. It must not depend on the engine, and does not load it."""
import math
import os
import pathlib
import subprocess
import sys

import erfa
import numpy as np
import pytest
from jplephem.spk import SPK
from scipy.integrate import solve_ivp

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[3] / "tools"))
import astrometry_model as am  # noqa: E402

GM = 2.9591220828559115e-04  # the Sun's, AU^3/day^2 (any positive value serves the closed forms)


@pytest.fixture(scope="module")
def model():
    return am.Model(os.path.join(os.environ["KORVANIS_TEST_SAMPLE_DATA"], "datadir"))


ELLIPSES = [  # a, e, i, node, peri, M (deg)
    (2.4512, 0.1386, 7.214, 112.37, 63.95, 310.62),
    (1.05, 0.43, 30.0, 289.5, 80.7, 261.0),
    (0.8, 0.02, 150.0, 10.0, 350.0, 5.0),     # retrograde, nearly circular
    (5.2, 0.7, 89.0, 359.0, 1.0, 179.0),
]


@pytest.mark.parametrize("elements", ELLIPSES)
def test_keplerian_elements_of_an_ellipse_read_back_and_meet_the_closed_forms(elements):
    r, v = am.kepler_state(elements, GM)
    got = am.cartesian_to_keplerian(np.concatenate([r, v]), GM)
    np.testing.assert_allclose(got[:2], elements[:2], rtol=1e-12)
    np.testing.assert_allclose(am.element_difference(got, elements, "keplerian"), 0.0, atol=1e-9)
    # Vis-viva and the angular momentum, independently of the conversion.
    a, e, i = elements[:3]
    assert got[0] == pytest.approx(1.0 / (2.0 / np.linalg.norm(r) - v @ v / GM), rel=1e-14)
    h = np.cross(r, v)
    assert np.linalg.norm(h) == pytest.approx(math.sqrt(GM * a * (1 - e * e)), rel=1e-12)
    assert h[2] / np.linalg.norm(h) == pytest.approx(math.cos(math.radians(i)), abs=1e-12)


@pytest.mark.parametrize("a, e, big_h", [(-0.5, 1.8, 0.7), (-2.0, 4.4, -1.3)])
def test_a_hyperbola_has_a_negative_a_and_the_hyperbolic_mean_anomaly(a, e, big_h):
    # Perifocal state from the hyperbolic anomaly H: M = e sinh H - H.
    n = math.sqrt(GM / abs(a) ** 3)
    h_rate = n / (e * math.cosh(big_h) - 1.0)
    b = abs(a) * math.sqrt(e * e - 1.0)
    state = np.array([abs(a) * (e - math.cosh(big_h)), b * math.sinh(big_h), 0.0,
                      -abs(a) * math.sinh(big_h) * h_rate, b * math.cosh(big_h) * h_rate, 0.0])
    got = am.cartesian_to_keplerian(state, GM)
    assert got[0] == pytest.approx(a, rel=1e-12) and got[1] == pytest.approx(e, rel=1e-12)
    assert math.radians(got[5]) == pytest.approx(e * math.sinh(big_h) - big_h, rel=1e-10)


@pytest.mark.parametrize("elements", ELLIPSES)
def test_the_cometary_periapsis_time_is_the_last_one_and_two_body_motion_returns_to_the_state(elements):
    t = 61000.0
    r, v = am.kepler_state(elements, GM)
    q, e, i, node, peri, tp = am.cartesian_to_cometary(np.concatenate([r, v]), GM, t)
    a = elements[0]
    period = 2.0 * math.pi * math.sqrt(a**3 / GM)
    assert q == pytest.approx(a * (1 - e), rel=1e-12) and tp <= t < tp + period
    # From the periapsis at tp, two-body motion over t - tp reaches the state again.
    n = math.degrees(math.sqrt(GM / a**3))
    again = am.kepler_state((a, e, i, node, peri, n * (t - tp)), GM)
    np.testing.assert_allclose(again[0], r, atol=1e-12)


def test_spherical_elements_are_erfa_pv2s_in_degrees():
    rng = np.random.default_rng(7)
    for state in rng.normal(0.0, 1.0, (20, 6)) * [1, 1, 1, 0.01, 0.01, 0.01]:
        pv = np.zeros((), erfa.dt_pv)
        pv["p"], pv["v"] = state[:3], state[3:]
        theta, phi, r, td, pd, rd = erfa.pv2s(pv)
        want = [r, math.degrees(theta) % 360.0, math.degrees(phi), rd, math.degrees(td), math.degrees(pd)]
        np.testing.assert_allclose(am.cartesian_to_spherical(state), want, rtol=1e-12, atol=1e-15)


@pytest.mark.parametrize("representation, fit, truth, want", [
    ("keplerian", (1, 0.1, 10, 359.9, 0.2, 180.0), (1, 0.1, 10, 0.1, 359.8, 179.0), (0, 0, 0, -0.2, 0.4, 1.0)),
    ("spherical", (1, 0.05, 10, 0, 0, 0), (1, 359.95, 10, 0, 0, 0), (0, 0.1, 0, 0, 0, 0)),
    ("cartesian", (0, 359, 0, 0, 0, 0), (0, 1, 0, 0, 0, 0), (0, 358, 0, 0, 0, 0)),
    # A hyperbolic mean anomaly is not an angle.
    ("keplerian", (-1, 1.5, 10, 0, 0, 350.0), (1, 0.5, 10, 0, 0, 10.0), (-2, 1, 0, 0, 0, 340.0)),
])
def test_differences_wrap_the_angles_of_the_representation_only(representation, fit, truth, want):
    np.testing.assert_allclose(am.element_difference(fit, truth, representation), want, atol=1e-9)


def test_a_cometary_periapsis_time_one_period_off_is_no_difference():
    q, e = 1.0, 0.5
    period = 2.0 * math.pi * math.sqrt((q / (1 - e)) ** 3 / GM)
    d = am.element_difference((q, e, 5, 6, 7, 61000.0 + period + 0.25), (q, e, 5, 6, 7, 61000.0), "cometary", GM)
    assert d[5] == pytest.approx(0.25, abs=1e-6)


@pytest.mark.parametrize("e", [1.0, 1.5, 2.5])
def test_a_parabolic_or_hyperbolic_periapsis_time_is_not_wrapped(e):
    """One periapsis only: a difference of 300 days stays 300 days."""
    d = am.element_difference((1.0, e, 5, 6, 7, 61300.0), (1.0, e, 5, 6, 7, 61000.0), "cometary", GM)
    assert d[5] == 300.0


def test_the_light_time_is_the_travel_time_from_emission_to_reception(model):
    """Forward from the emission: the light leaves the object at t - lt and reaches the moving site at
    t, so a fixed-point solve for the reception epoch from the emission gives t back."""
    state0 = model.state_from_elements((1.05, 0.43, 30.0, 289.5, 80.7, 261.0), 61100.0)
    epochs = model.epochs("568", [am.utc(2026, 3, 1, 10, 0, 0.0)])
    trajectory = model.integrate(state0, 61100.0, epochs)
    epoch = epochs[0]
    rho, lt = model.light_time_vector(trajectory, "568", epoch)
    emitted = trajectory.position(epoch.tdb - lt)
    reception = epoch.tdb - lt
    for _ in range(8):
        shifted = am.Epoch(epoch.u1, epoch.u2 + (reception - epoch.tdb))
        reception = (epoch.tdb - lt) + np.linalg.norm(model.observer("568", shifted) - emitted) / am.C_AU_D
    assert abs(reception - epoch.tdb) < 1e-11
    assert np.linalg.norm(rho) == pytest.approx(lt * am.C_AU_D, rel=1e-14)


def test_the_trajectory_agrees_with_an_integration_straight_to_the_epoch(model):
    state0 = model.state_from_elements((2.4512, 0.1386, 7.214, 112.37, 63.95, 310.62), 61079.0)
    epochs = model.epochs("568", [am.utc(2026, 1, 10, 9, 30, 0.0), am.utc(2026, 3, 11, 9, 30, 0.0)])
    trajectory = model.integrate(state0, 61079.0, epochs)
    np.testing.assert_array_equal(trajectory.state(61079.0), state0)
    for t in (61051.25, 61101.75, 61130.0):  # the last outside the integrated span
        direct = solve_ivp(model.rhs, (61079.0, t), state0, method="DOP853", rtol=1e-13, atol=1e-16).y[:, -1]
        np.testing.assert_allclose(trajectory.state(t)[:3], direct[:3], rtol=0, atol=1e-12)


def test_truth_elements_are_about_the_origin_in_the_frame_asked_for(model):
    elements = (2.4512, 0.1386, 7.214, 112.37, 63.95, 310.62)
    state0 = model.state_from_elements(elements, 61079.0)
    trajectory = model.integrate(state0, 61079.0, model.epochs("568", [am.utc(2026, 2, 8, 0, 0, 0.0)]))
    ecliptic = model.truth(trajectory, 61079.0, 10, "keplerian", "ecliptic")
    np.testing.assert_allclose(am.element_difference(ecliptic, elements, "keplerian"), 0.0, atol=1e-9)
    # In the ICRF the orbit plane is tilted by the obliquity: the pole's z component changes.
    icrf = model.truth(trajectory, 61079.0, 10, "keplerian", "icrf")
    pole = am.ecliptic_to_icrf(np.array([0.0, 0.0, 1.0]))
    i, node = math.radians(elements[2]), math.radians(elements[3])
    orbit_pole = am.ecliptic_to_icrf(
        np.array([math.sin(i) * math.sin(node), -math.sin(i) * math.cos(node), math.cos(i)]))
    assert icrf[0] == pytest.approx(elements[0], rel=1e-12) and pole[2] == pytest.approx(math.cos(am.OBLIQUITY))
    assert math.cos(math.radians(icrf[2])) == pytest.approx(orbit_pole[2], abs=1e-12)
    # A barycentric state is the heliocentric one plus the Sun's.
    sun = model.origin_state(10, 61079.0)
    np.testing.assert_allclose(model.truth(trajectory, 61079.0, 0), model.truth(trajectory, 61079.0, 10) + sun,
                               rtol=0, atol=1e-15)


def test_a_position_is_the_direction_of_the_light_time_vector_and_offsets_move_it_by_their_size(model):
    state0 = model.state_from_elements((2.4512, 0.1386, 7.214, 112.37, 63.95, 310.62), 61079.0)
    epoch = model.epochs("568", [am.utc(2026, 2, 8, 10, 0, 0.0)])[0]
    trajectory = model.integrate(state0, 61079.0, [epoch])
    ra, dec = model.astrometry(trajectory, "568", epoch)
    rho, _ = model.light_time_vector(trajectory, "568", epoch)
    np.testing.assert_allclose(erfa.s2c(ra, dec), rho / np.linalg.norm(rho), rtol=0, atol=1e-15)
    # The site sits on the Earth's surface, as far from the geocentre as its parallax constants say.
    site = model.sites["568"]
    geocentre = model.bodies.position(399, am.MJD0 + epoch.tdb)
    assert np.linalg.norm(model.observer("568", epoch) - geocentre) == pytest.approx(
        am.EARTH_RADIUS_KM / am.DE405_AU_KM * math.hypot(site["cos"], site["sin"]), rel=1e-12)
    # ... on its meridian: the right ascension of its zenith is the local sidereal time (to the
    # precession since J2000, a fraction of a degree).
    zenith = model.observer("568", epoch) - geocentre
    sidereal = erfa.gst06a(epoch.u1, epoch.u2, epoch.tt1, epoch.tt2) + math.radians(site["Longitude"])
    hour = (math.atan2(zenith[1], zenith[0]) - sidereal + math.pi) % (2 * math.pi) - math.pi
    assert abs(math.degrees(hour)) < 0.5
    # 3" along RA and -4" in Dec: 5" away, at position angle atan2(3, -4).
    moved = [math.radians(x) for x in am.offset_position(ra, dec, 3.0, -4.0)]
    assert erfa.seps(ra, dec, *moved) / am.ARCSEC == pytest.approx(5.0, rel=1e-5)
    assert erfa.pas(ra, dec, *moved) % (2 * math.pi) == pytest.approx(math.atan2(3.0, -4.0) % (2 * math.pi), abs=1e-5)


def test_the_example_observations_are_what_the_model_writes():
    """The example's observation file comes from this model: a change to the model that moves any
    of its numbers shows here (and the example's fit would need checking again)."""
    root = pathlib.Path(__file__).resolve().parents[3]
    written = subprocess.run([sys.executable, str(root / "examples" / "determine_observations.py"),
                              os.path.join(os.environ["KORVANIS_TEST_SAMPLE_DATA"], "datadir")],
                             check=True, capture_output=True).stdout
    assert written == (root / "examples" / "determine_observations.psv").read_bytes()


def test_the_water_ice_law_is_one_at_one_au_and_falls_off_as_its_formula_says():
    """Marsden et al. (1973) normalise alpha so that g(1 AU) = 1; near 2.808 AU the sublimation
    term takes over and g drops far below r^-2."""
    ng = am.NonGrav(1.0, 0.0, 0.0)
    assert ng.g(1.0) == pytest.approx(1.0, abs=2e-4)
    for r in (0.7, 1.3, 2.808, 4.0):
        u = r / 2.808
        assert ng.g(r) == pytest.approx(0.1112620426 * u**-2.15 * (1.0 + u**5.093) ** -4.6142, rel=1e-14)
    assert ng.g(4.0) < 0.01 / 16.0


@pytest.mark.parametrize("law", [
    {"alpha": 2.0, "r0": 1.5, "m": 1.0, "n": 2.0, "k": 1.0},
    {"alpha": 0.5, "r0": 3.0, "m": 3.0, "n": 4.0, "k": 0.0},   # k = 0: the second factor is one
    am.INVERSE_SQUARE,
])
def test_any_law_is_alpha_times_the_two_factors(law):
    ng = am.NonGrav(1.0, 0.0, 0.0, law=law)
    for r in (0.5, 1.0, 2.2):
        u = r / law["r0"]
        assert ng.g(r) == pytest.approx(law["alpha"] * u ** -law["m"] * (1.0 + u ** law["n"]) ** -law["k"], rel=1e-14)


@pytest.mark.parametrize("a", [(1e-8, 0.0, 0.0), (0.0, 1e-8, 0.0), (0.0, 0.0, 1e-8), (2e-8, -3e-8, 5e-9)])
def test_the_marsden_components_lie_along_the_radial_transverse_and_normal_directions(a):
    """On a prograde circular orbit in the xy plane at x = r: radial is +x, transverse is the
    direction of motion (+y) and normal is +z."""
    r = 1.7
    ng = am.NonGrav(*a, law=am.INVERSE_SQUARE)
    got = ng.acceleration(np.array([r, 0.0, 0.0]), np.array([0.0, 0.013, 0.0]))
    np.testing.assert_allclose(got, np.array(a) / r**2, rtol=1e-14, atol=0)
    # Rotated anywhere, the components stay the projections on those directions.
    rot = erfa.rxr(erfa.rx(0.4, erfa.rz(1.1, np.eye(3))), erfa.ry(-0.7, np.eye(3)))
    got = ng.acceleration(rot @ [r, 0.0, 0.0], rot @ [0.0, 0.013, 0.0])
    np.testing.assert_allclose(rot.T @ got, np.array(a) / r**2, rtol=1e-12, atol=1e-24)


def test_a_transverse_force_changes_the_semi_major_axis_at_the_gauss_rate(model):
    """Gauss's equation for a circular orbit: da/dt = 2 T / n. The difference between trajectories
    with and without the force is the force's alone (the planets pull on both alike)."""
    elements = (1.9, 0.001, 2.0, 40.0, 10.0, 0.0)
    t0, days = 61100.0, 20.0
    state0 = model.state_from_elements(elements, t0)
    epochs = model.epochs("568", [am.utc(2026, 3, 20, 0, 0, 0.0)])
    ng = am.NonGrav(0.0, 1e-9, 0.0, law=am.INVERSE_SQUARE)
    with_force = model.integrate(state0, t0, epochs, nongrav=ng)
    without = model.integrate(state0, t0, epochs)
    mu = model.gm[10]
    da = (model.truth(with_force, t0 + days, 10, "keplerian")[0] - model.truth(without, t0 + days, 10, "keplerian")[0])
    n = math.sqrt(mu / elements[0] ** 3)
    assert da == pytest.approx(2.0 * 1e-9 / elements[0] ** 2 / n * days, rel=0.01)


def test_an_epoch_of_a_tdb_instant_reads_back_as_that_instant():
    for tdb in (51544.5, 61079.123456789, 61700.9):
        assert am.epoch_of_tdb(tdb).tdb == pytest.approx(tdb, abs=1e-12)


def test_the_asteroid_perturbers_take_the_gms_of_the_sample_kernel(model):
    """The sixteen bodies with their GMs (km^3/s^2 in the text kernel) and heliocentric segments."""
    ast = am.Model(model.data_dir, asteroids=True)
    # The sixteen are those of the sample kernel, each once.
    in_kernel = sorted(segment.target - 2000000 for segment in ast.asteroid_kernel.segments)
    assert sorted(am.ASTEROIDS) == in_kernel and len(in_kernel) == 16
    text = (model.data_dir / "gm_de440.tpc").read_text()
    for number, (segment, gm) in zip(am.ASTEROIDS, ast.asteroids):
        km3s2 = float(text.split("BODY%d_GM" % (2000000 + number))[1].split("(")[1].split(")")[0])
        assert gm == pytest.approx(km3s2 * 86400.0**2 / am.DE405_AU_KM**3, rel=1e-15)
        assert (segment.center, segment.target) == (10, 2000000 + number)
    # Ceres's pull, at 0.05 AU from its stand-in, is its GM over the distance squared.
    jd = am.MJD0 + 61100.0
    ceres = ast.bodies.position(10, jd) + ast.asteroids[0][0].compute(jd) / am.DE405_AU_KM
    y = np.concatenate([ceres + [0.05, 0.0, 0.0], [0.0, 0.01, 0.0]])
    extra = ast.rhs(61100.0, y)[3:] - model.rhs(61100.0, y)[3:]
    assert extra[0] == pytest.approx(-ast.asteroids[0][1] / 0.05**2, rel=0.02)


def test_a_radar_echo_closes_its_legs_and_its_doppler_shift_is_the_delay_rate(model):
    """Each leg's light time is its length over c (to the 1e-11 day an MJD resolves), the delay is
    the legs' lengths over c plus the two legs' Shapiro terms, and the Doppler shift of a frequency
    f is -f d(delay)/dt to first order in v/c."""
    state0 = model.state_from_elements((1.05, 0.43, 30.0, 289.5, 80.7, 261.0), 61100.0)
    epochs = model.epochs("253", [am.utc(2026, 3, 1, 10, 0, 0.0)])
    trajectory = model.integrate(state0, 61100.0, epochs)
    epoch = epochs[0]
    echo = model.radar(trajectory, "253", "253", epoch, 8560e6)
    x = trajectory.position(echo["bounce"])
    rx = model.observer("253", epoch)
    tx = model.observer("253", am.epoch_of_tdb(echo["transmit"]))
    down, up = np.linalg.norm(x - rx), np.linalg.norm(x - tx)
    assert epoch.tdb - echo["bounce"] == pytest.approx(down / am.C_AU_D, abs=2e-11)
    assert echo["bounce"] - echo["transmit"] == pytest.approx(up / am.C_AU_D, abs=2e-11)
    shapiro = echo["delay"] - (up + down) / am.C_AU_D * 86400.0
    sun = model.bodies.position(10, am.MJD0 + echo["bounce"])
    r1, r2 = np.linalg.norm(x - sun), np.linalg.norm(rx - sun)
    one_leg = am.SHAPIRO_SCALE_DAYS * 86400.0 * math.log((r1 + r2 + down) / (r1 + r2 - down))
    assert 1e-7 < one_leg and shapiro == pytest.approx(2.0 * one_leg, rel=1e-3)
    h = 30.0 / 86400.0
    rate = (model.radar(trajectory, "253", "253", am.Epoch(epoch.u1, epoch.u2 + h))["delay"]
            - model.radar(trajectory, "253", "253", am.Epoch(epoch.u1, epoch.u2 - h))["delay"]) / (2 * h * 86400.0)
    assert echo["doppler"] == pytest.approx(-8560e6 * rate, rel=1e-5)


def test_a_geocentric_truth_is_the_barycentric_one_less_the_earths_state(model):
    state0 = model.state_from_elements((1.05, 0.43, 30.0, 289.5, 80.7, 261.0), 61100.0)
    trajectory = model.integrate(state0, 61100.0, model.epochs("568", [am.utc(2026, 3, 1, 10, 0, 0.0)]))
    t = 61102.25
    kernel = SPK.open(str(model.data_dir / "de440.bsp"))
    p1, v1 = kernel[0, 3].compute_and_differentiate(am.MJD0 + t)
    p2, v2 = kernel[3, 399].compute_and_differentiate(am.MJD0 + t)
    earth = np.concatenate([p1 + p2, v1 + v2]) / am.DE405_AU_KM
    np.testing.assert_allclose(model.truth(trajectory, t, 399), model.truth(trajectory, t, 0) - earth,
                               rtol=0, atol=1e-15)
