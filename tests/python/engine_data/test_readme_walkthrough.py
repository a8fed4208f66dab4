"""The README's Python walkthrough, run as it stands there from a folder laid
out as the repository's top (build/sample-data, examples), and what it made
checked against what is known without the engine: the orbit the synthetic
observations were made from, the orbit file read by Python's csv module, and
the published geometry of Apophis's 2029 approach."""
import contextlib
import csv
import io
import math
import os
import pathlib
import sys
import warnings

import erfa
import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[3]
sys.path.insert(0, str(ROOT / "tests" / "readme"))
from readme_blocks import block  # noqa: E402

SAMPLE = os.environ["KORVANIS_TEST_SAMPLE_DATA"]
# examples/determine_observations.py: heliocentric ecliptic J2000 a (AU), e, i, node, peri, M (deg) at MJD 61079.0 TDB.
TRUTH = np.array([2.4512, 0.1386, 7.214, 112.37, 63.95, 310.62])


@pytest.fixture(scope="module")
def walked(k, tmp_path_factory):
    here = tmp_path_factory.mktemp("walkthrough")
    (here / "build").mkdir()
    (here / "build" / "sample-data").symlink_to(SAMPLE)
    (here / "examples").symlink_to(ROOT / "examples")
    code = block((ROOT / "README.md").read_text(encoding="utf-8"), "## A Python walkthrough", "python")
    names, printed = {"__name__": "__main__"}, io.StringIO()
    cwd = os.getcwd()
    os.chdir(here)
    try:
        with contextlib.redirect_stdout(printed):
            exec(compile(code, str(ROOT / "README.md"), "exec"), names)
    finally:
        os.chdir(cwd)
    return names, printed.getvalue().splitlines(), here


def test_the_fit_holds_the_orbit_the_observations_were_made_from(walked):
    names, lines, _ = walked
    fit, kep = names["fit"], names["kep"]
    assert fit["delivered"] and fit["summary_num_rejected"] == 3  # the three gross errors
    # The truth's Mahalanobis distance under the delivered covariance, in the
    # ecliptic Keplerian elements the walkthrough turns the fit into.
    d = kep["elements"][0] - TRUTH
    d[3:] = (d[3:] + 180.0) % 360.0 - 180.0
    d2 = d @ np.linalg.solve(kep["covariances"][0], d)
    assert d2 < 22.46  # the 99.9% point of chi-square with six degrees of freedom
    assert len(lines) == 8 and lines[0] == "27 observations from ['568']"


def test_the_orbit_file_holds_the_fit_in_the_layout_the_readme_gives(walked):
    names, _, here = walked
    fit = names["fit"]
    with open(here / "fit.csv", newline="") as f:
        [row] = list(csv.DictReader(f))
    assert (row["orbit_id"], row["t"], row["time_scale"], row["frame"], row["origin"], row["cov_dim"],
            row["covariance_representation"]) == (fit["object_id"], "61079.0", "TDB", "ICRF", "Sun", "6", "cartesian")
    assert [float(row[c]) for c in ("x", "y", "z", "vx", "vy", "vz")] == [
        fit["orbit_" + c] for c in ("x", "y", "z", "vx", "vy", "vz")]
    cov = np.array(fit["orbit_covariance"]).reshape(6, 6)
    assert [float(row[f"cov_{i}{j}"]) for i in range(6) for j in range(i + 1)] == [
        cov[i, j] for i in range(6) for j in range(i + 1)]
    assert all(row[f"cov_{i}{j}"] == "" for i in range(6, 9) for j in range(i + 1))


def test_the_impact_row_is_the_published_approach(walked):
    ip = walked[0]["ip"]
    # 2029-04-13 21:46 UTC, 38,000 km from the Earth's centre.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", erfa.ErfaWarning)  # a year beyond the leap-second table's
        tt = erfa.taitt(*erfa.utctai(*erfa.dtf2d("UTC", 2029, 4, 13, 21, 46, 0.0)))
    closest = tt[0] - 2400000.5 + tt[1]
    assert ip["body"] == ["Earth"]
    assert abs(ip["epoch_mjd_tdb"][0] - closest) < 2.0 / 1440
    assert ip["miss_distance_km"][0] == pytest.approx(38000.0, abs=50.0)
    assert ip["ip_linear"][0] == 0.0 and ip["effective_radius_km"][0] == 6378.137


def test_propagation_and_ephemeris_rows(walked):
    names = walked[0]
    states, eph = names["states"], names["eph"]
    np.testing.assert_array_equal(states["epochs"], names["times"])
    assert list(states["origins"]) == [0, 0] and all(states["has_covariance"])
    assert eph["obs_code"] == ["568", "568"] and eph["has_covariance"] == [True, True]
    assert all(math.isfinite(x) for x in eph["ra"])
