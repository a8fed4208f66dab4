"""Cases of the orbit-determination survey (bench/od_monte_carlo.py): synthetic astrometry from an
integrator that is not the engine (tools/astrometry_model.py), each fit judged by the truth's
Mahalanobis distance under the delivered covariance. A fit beyond the 99.9% point of chi^2(6) must
carry a warning and a verdict other than "trusted"; these are the hard cases of each family."""
import importlib.util
import os
import pathlib
import warnings

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[3]
SAMPLE = os.environ["KORVANIS_TEST_SAMPLE_DATA"]
_spec = importlib.util.spec_from_file_location("od_monte_carlo", ROOT / "bench" / "od_monte_carlo.py")
survey = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(survey)


@pytest.fixture(scope="module")
def model():
    return survey.am.Model(os.path.join(SAMPLE, "datadir"))


def fit(k, model, family, seed):
    return fit_case(k, model, survey.make_case(model, family, seed))


def fit_case(k, model, case):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        [obj] = k._determine({"ades": survey.ades_text(case)}, case["config"])["objects"]
    return survey.judge(model, case, obj), obj


# (family, seed, what the fit must be). Each was wrong without a word before: a false hyperbolic
# orbit of a short arc, a gross error that dragged a short arc's fit, a station bias, noise or a
# bias prior the weights misstate, a covariance in elements far from linear; or refused: three gross
# errors among the first nights, which left the staged fit without observations (gross 39).
CASES = [
    ("clean", 0, "right and trusted"),
    ("neo", 0, "right and trusted"),
    ("neo", 17, "right and trusted"),
    ("neo_noisefree", 0, "right and trusted"),
    ("neo_gross", 2, "right and trusted"),
    ("gross", 39, "right and trusted"),
    ("bias_1.5", 0, "statistics_inconsistent"),
    ("noise_0.6", 3, "statistics_inconsistent"),
    ("bias_prior_0.1", 0, "statistics_inconsistent"),
    ("neo_keplerian", 26, "nonlinear_representation"),
]


@pytest.mark.parametrize("family,seed,expected", CASES, ids=["%s-%d" % c[:2] for c in CASES])
def test_survey_case(k, model, family, seed, expected):
    rec, obj = fit(k, model, family, seed)
    assert rec["delivered"], rec.get("error")
    if expected == "right and trusted":
        assert rec["right"], rec["d2"]
        assert rec["verdict"] == "trusted" and rec["warnings"] == [], rec["warnings"]
        return
    # A verdict that withholds trust, with the warning that says why.
    assert rec["verdict"] == expected, (rec["verdict"], rec["warnings"])
    if expected == "statistics_inconsistent":
        assert any(w.startswith("the fit's statistics contradict the declared uncertainties of its observations: ")
                   for w in rec["warnings"]), rec["warnings"]
    if family == "bias_prior_0.1":
        assert any("the prior is too tight for these data" in w for w in rec["warnings"]), rec["warnings"]
    if expected == "nonlinear_representation":
        trust = obj["covariance_trust"]
        assert trust["nonlinearity"] > trust["threshold"] == 2.0
        assert any(w.startswith("the covariance in Keplerian elements does not describe the orbit's uncertainty")
                   for w in rec["warnings"]), rec["warnings"]


def test_a_short_arc_whose_initial_orbit_is_refused_starts_from_an_alternative(k, model):
    """On a short arc an initial orbit that the IOD itself refuses (here any, by a fractional sigma-a
    limit no orbit of four days meets) still leaves the alternatives it offered: the fit starts from
    the first usable one and finds the truth."""
    case = survey.make_case(model, "neo", 0)
    case["config"] = dict(case["config"], iod={"max_iod_fractional_sigma_a": 1e-12})
    rec, _ = fit_case(k, model, case)
    assert rec["delivered"], rec.get("error")
    assert rec["right"], rec["d2"]
