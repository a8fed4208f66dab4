"""The geometries of the survey's comet, two-opposition and radar families (bench/od_monte_carlo.py)
against what its help says of them, checked with the model's own two-body motion and ERFA, and its
case writer. No engine is loaded."""
import importlib.util
import json
import math
import os
import pathlib
import warnings

import erfa
import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[3]
_spec = importlib.util.spec_from_file_location("od_monte_carlo", ROOT / "bench" / "od_monte_carlo.py")
survey = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(survey)
am = survey.am
DATA = os.path.join(os.environ["KORVANIS_TEST_SAMPLE_DATA"], "datadir")


@pytest.fixture(scope="module")
def model():
    warnings.simplefilter("ignore")
    return am.Model(DATA)


def mjd_utc(t):
    return t[0] - am.MJD0 + t[1]


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_radar_delays_come_on_two_days_twenty_minutes_apart_with_the_object_high_at_goldstone(model, seed):
    elements, epoch, exposures, receives = survey.radar_geometry(survey.with_asteroids(model), seed)
    assert 2 <= len(receives) <= 4
    days = sorted({math.floor(mjd_utc(t)) for t in receives})
    assert len(days) == 2
    for day in days:
        same = sorted(mjd_utc(t) for t in receives if math.floor(mjd_utc(t)) == day)
        assert np.allclose(np.diff(same) * 1440.0, 20.0, atol=1e-3)
    nights = sorted({math.floor(mjd_utc(t)) for _, t in exposures})
    assert 3 <= len(nights) <= 4 and 6 <= nights[-1] - nights[0] <= 10
    site = model.sites["253"]
    lat, lon = math.atan2(site["sin"], site["cos"]), math.radians(site["Longitude"])
    case = survey.make_case(model, "radar", seed)
    for ep in case["radar_epochs"]:
        rho, _ = case["model"].light_time_vector(case["trajectory"], "253", ep)
        ra, dec = math.atan2(rho[1], rho[0]), math.asin(rho[2] / np.linalg.norm(rho))
        gmst = erfa.gmst06(ep.u1, ep.u2, ep.tt1, ep.tt2)
        assert survey.altitude(ra, dec, gmst, lon, lat) > math.radians(20.0)  # 25 deg two-body, at a grid point
        assert 0.05 < np.linalg.norm(rho) < 0.25


@pytest.mark.parametrize("seed", [0, 5])
def test_two_apparitions_are_centred_on_successive_oppositions(model, seed):
    elements, epoch, exposures = survey.two_opposition_geometry(model, seed)
    days = sorted({math.floor(mjd_utc(t)) for _, t in exposures})
    assert len(days) == 18 and len(exposures) == 54
    first, second = days[:9], days[9:]
    assert first[-1] - first[0] == 60 and second[-1] - second[0] == 60
    for apparition in (first, second):
        t = apparition[0] + 30.0
        lon, earth = survey.heliocentric_longitude(model, elements, epoch, t)
        assert abs((earth - lon + math.pi) % (2 * math.pi) - math.pi) < math.radians(2.0)
    assert abs(first[0] + 30.0 - epoch) < 300.0


@pytest.mark.parametrize("seed", [0, 7])
def test_a_comet_is_at_perihelion_near_opposition_and_observed_around_it(model, seed):
    elements, epoch, exposures, nongrav = survey.comet_geometry(model, seed)
    a, e, inc = elements[:3]
    assert 1.2 <= a * (1 - e) <= 1.5 and 0.5 <= e <= 0.6 and 3.0 <= inc <= 20.0 and elements[5] == 0.0
    lon, earth = survey.heliocentric_longitude(model, elements, epoch, epoch)
    assert abs((earth - lon + math.pi) % (2 * math.pi) - math.pi) < math.radians(16.0)
    days = sorted({math.floor(mjd_utc(t)) for _, t in exposures})
    assert 18 <= len(days) <= 20 and 118 <= days[-1] - days[0] <= 202 and days[0] < epoch < days[-1]
    assert nongrav.a[0] == 1e-8 and 1e-9 <= nongrav.a[1] <= 1e-8 and nongrav.a[2] == 0.0


def test_the_case_command_writes_the_observations_and_the_truth_it_fits(tmp_path, model):
    assert survey.main(["case", "--data-dir", DATA, "--lib", "unused", "--module-dir", "unused", "radar", "1",
                        str(tmp_path)]) == 0
    text = (tmp_path / "radar-1.psv").read_text()
    description = json.loads((tmp_path / "radar-1.json").read_text())
    radar_lines = text.split(am.ADES_RADAR_HEADER + "\n")[1].splitlines()
    delays = [float(line.split("|")[4]) for line in radar_lines]
    assert delays == pytest.approx([row["delay_s"] for row in description["radar"]["rows"]], abs=1e-10)
    # Round trips of 0.05-0.25 AU at the speed of light.
    assert all(2 * 0.05 * am.DE405_AU_KM / am.C_KM_S < d < 2 * 0.25 * am.DE405_AU_KM / am.C_KM_S for d in delays)
    helio = np.array(description["truth"][0]["heliocentric_cartesian"])
    assert description["truth"][0]["epoch_mjd_tdb"] == description["elements"]["epoch_mjd_tdb"]
    r, _ = am.kepler_state(description["elements"]["heliocentric_ecliptic_keplerian"], model.gm[10])
    np.testing.assert_allclose(helio[:3], am.in_engine_au(am.ecliptic_to_icrf(r)), rtol=0, atol=1e-12)
