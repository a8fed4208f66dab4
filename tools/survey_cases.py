#!/usr/bin/python3
"""Writes cases of the orbit-determination survey (bench/od_monte_carlo.py) to files, one folder a
case, for loading into _determine by hand:

  OUT/comet/comet-S/             comets with the Marsden force (seeds 0-2)
  OUT/two_oppositions/orbitN-ST/ the four two-opposition orbits of the survey's seeds 0-3, each seen
                                 from 568, from 568 and 807, and from 691 and 807 (ST)
  OUT/radar/radar-S/             near-Earth objects with optical and Goldstone radar rows (seeds 0-2)

Each folder holds observations.psv (ADES PSV with the family's noise: 0.5" for comets, 0.3"
otherwise, radar delays with 1 us), observations_noisefree.psv (the same rows without noise),
config.json (the settings the survey fits with) and truth.json (the truth at stated epochs,
origins and frame; the Marsden coefficients and law of a comet; see describe() in the survey).
OUT/README.txt says how to load them. The astrometry is made without the engine
(tools/astrometry_model.py with the sixteen asteroid perturbers).

Usage: survey_cases.py DATA_DIR [OUT]   (OUT defaults to /work/cases; Debian's /usr/bin/python3)
"""
import importlib.util
import json
import pathlib
import sys
import warnings

ROOT = pathlib.Path(__file__).resolve().parent.parent
_spec = importlib.util.spec_from_file_location("od_monte_carlo", ROOT / "bench" / "od_monte_carlo.py")
survey = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(survey)
am = survey.am

README = """Cases of the orbit-determination survey (bench/od_monte_carlo.py), written by
tools/survey_cases.py from synthetic astrometry made without the engine (tools/astrometry_model.py:
SciPy DOP853 over the DE405 sample planets and the sixteen asteroid stand-ins of the sample data,
the Sun's post-Newtonian term, the Marsden force for comets, ERFA Earth orientation, light time;
round-trip radar delays with each leg's light time and Shapiro delay).

  comet/comet-S/              q 1.2-1.5 AU, e 0.5-0.6, i 3-20 deg, perihelion near opposition;
                              20 nights x 3 from 568 and 807 over 120-200 days, 0.5"; A1 = 1e-8,
                              A2 1e-9..1e-8, A3 = 0 AU/day^2 under the water-ice law
  two_oppositions/orbitN-ST/  the four main-belt orbits (N = 1..4, elements at MJD 61079.0 TDB in
                              truth.json) on two 60-day apparitions, 9 nights x 3 each, 0.3",
                              from the stations ST (568; 568+807; 691+807)
  radar/radar-S/              near-Earth objects 0.08-0.16 AU away, 3-4 nights of optical over
                              6-10 days from 568 and 691 (0.3"), 2-4 Goldstone (253) delays on
                              two days (1 us) in the radar table of the same PSV text

Each folder: observations.psv (with noise), observations_noisefree.psv, config.json (the survey's
settings), truth.json (the true Cartesian ICRF state about the Sun (NAIF 10) and the barycentre
(NAIF 0) at the elements' epoch and mid-arc, AU and AU/day, MJD TDB; for comets A1..A3 and the
law, also as the engine's orbit columns).

Loading a case into _determine (a build tree BUILD with the module and the sample data):

    import json, os, pathlib, sys
    BUILD = pathlib.Path("/work/wtA/build")
    os.environ["KORVANIS_LIB"] = str(BUILD / "engine" / "libkorvanis.so")
    sys.path.insert(0, str(BUILD / "python"))
    import numpy as np
    import _korvanis_rs as k
    k._initialize(str(BUILD / "sample-data" / "datadir"), refresh=False)

    case = pathlib.Path("/work/cases/two_oppositions/orbit1-568")
    config = json.loads((case / "config.json").read_text())
    text = (case / "observations.psv").read_text()          # radar rows come with the text
    [fit] = k._determine({"ades": text}, config)["objects"]
    print(fit["delivered"], fit.get("error"), fit.get("warnings"))

    # The truth against the same observations, without fitting (residuals in arcsec; radar
    # residuals in "radar_residuals"):
    truth = json.loads((case / "truth.json").read_text())
    t0 = truth["truth"][0]
    orbit = {"epochs": np.array([t0["epoch_mjd_tdb"]]),
             "elements": np.array([t0["heliocentric_cartesian"]]),
             "covariances": np.zeros((1, 6, 6)), "has_covariance": np.array([False]),
             "representations": np.array([0], np.int32), "frames": np.array([0], np.int32),
             "origins": np.array([10], np.int32)}
    ng = truth.get("non_gravitational")       # a comet: A1..A3 and the water-ice law
    if ng:
        orbit.update({key: np.array([v]) for key, v in ng["orbit_columns"].items()})
    free = (case / "observations_noisefree.psv").read_text()
    r = k._evaluate_single(orbit, {"ades": free}, config)
    print(np.max(np.abs(r["ra_residuals"])), np.max(np.abs(r["dec_residuals"])))

A fit is judged as the survey judges it: the Mahalanobis distance d^2 of the truth (at the fit's
epoch, origin and frame: bench/od_monte_carlo.py's judge()) under the delivered 6x6 "covariance";
right when d^2 <= 22.46. The survey itself fits them with
    /usr/bin/python3 bench/od_monte_carlo.py run --build BUILD --families comet,two_oppositions,radar
"""


def write_case(model, folder, family, seed, stations=None):
    folder.mkdir(parents=True, exist_ok=True)
    case = survey.make_case(model, family, seed, stations=stations)
    free = survey.make_case(model, family, seed, noise=0.0, stations=stations)
    (folder / "observations.psv").write_text(survey.ades_text(case))
    (folder / "observations_noisefree.psv").write_text(survey.ades_text(free))
    (folder / "config.json").write_text(json.dumps(case["config"], indent=1) + "\n")
    (folder / "truth.json").write_text(json.dumps(survey.describe(case["model"], case), indent=1) + "\n")
    print(folder)


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    warnings.simplefilter("ignore")
    model = am.Model(argv[1])
    out = pathlib.Path(argv[2] if len(argv) > 2 else "/work/cases")
    out.mkdir(parents=True, exist_ok=True)
    (out / "README.txt").write_text(README)
    for seed in range(3):
        write_case(model, out / "comet" / ("comet-%d" % seed), "comet", seed)
    for n in range(len(survey.TWO_OPPOSITION_ORBITS)):
        for stations in survey.TWO_OPPOSITION_STATIONS:
            write_case(model, out / "two_oppositions" / ("orbit%d-%s" % (n + 1, "+".join(stations))),
                       "two_oppositions", n, stations)
    for seed in range(3):
        write_case(model, out / "radar" / ("radar-%d" % seed), "radar", seed)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
