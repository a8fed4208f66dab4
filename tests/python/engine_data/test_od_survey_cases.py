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


# ---- comets, two oppositions, optical + radar (the survey's comet, two_oppositions and radar
# families; their generator adds the asteroid perturbers, the Marsden force and radar delays) ----

def fit_with(k, model, case, **settings):
    return fit_case(k, model, dict(case, config=dict(case["config"], **settings)))[0]


# Seed 30: the score at the state-only fit, which rejected three observations, falls short of its
# threshold, and the fit with A1..A3 decides.
@pytest.mark.parametrize("seed", [0, 2, 30])
def test_a_comet_whose_data_show_the_force_is_not_delivered_trusted_state_only(k, model, seed):
    """The data show the force: explicit fits with and without A1..A3 (over the same observations,
    none rejected) differ in chi^2 by more than the 99.9% point of chi^2(3), and the fit with them
    finds the truth. Then neither the automatic mode nor an explicit state-only request may deliver
    a state-only fit trusted without a word."""
    case = survey.make_case(model, "comet", seed)
    with_force = fit_with(k, model, case, solve_for="state_and_nongrav")
    assert with_force["delivered"] and with_force["right"], (with_force.get("error"), with_force.get("d2"))
    chi2 = [fit_with(k, model, case, solve_for=mode, rejection={"enabled": False})["chi2"]
            for mode in ("state", "state_and_nongrav")]
    assert chi2[0] - chi2[1] > survey.CHI2_3_999, chi2
    state_only = fit_with(k, model, case, solve_for="state")
    assert state_only["delivered"], state_only.get("error")
    auto, _ = fit_case(k, model, case)
    assert auto["delivered"], auto.get("error")
    if auto["solve_for_used"] in ("state", "state_only"):
        assert auto["flagged"], (auto["d2"], auto["verdict"], auto["warnings"])
    else:
        assert auto["right"], auto["d2"]
    assert state_only["flagged"], (state_only["d2"], state_only["verdict"], state_only["warnings"])
    assert state_only["verdict"] == "statistics_inconsistent"
    test = ("the likelihood-ratio test of Marsden's A1, A2, A3 (the fit with them over the same observations)"
            if seed == 30 else "the score test of Marsden's A1, A2, A3 at the fit")
    assert any(test + " gives a chi-square of" in w for w in state_only["warnings"]), state_only["warnings"]


# (orbit of the four, stations): clean arcs over two oppositions that the true orbit fits.
TWO_OPPOSITIONS = [
    pytest.param(0, ("568",), id="orbit1-568"),
    pytest.param(3, ("691", "807"), id="orbit4-691+807"),
    # The initial orbit over both oppositions takes this one for a co-orbital object.
    pytest.param(1, ("568",), id="orbit2-568"),
    pytest.param(1, ("568", "807"), id="orbit2-568+807"),
]


@pytest.mark.parametrize("seed,stations", TWO_OPPOSITIONS)
def test_a_clean_two_opposition_arc_is_linked_and_delivered_right(k, model, seed, stations):
    case = survey.make_case(model, "two_oppositions", seed, stations=stations)
    rec, _ = fit_case(k, model, case)
    assert rec["delivered"], rec.get("error")
    assert rec["n_used"] == len(case["rows"]) == 54
    assert rec["right"] and rec["verdict"] == "trusted" and rec["warnings"] == [], (rec["d2"], rec["warnings"])


@pytest.mark.parametrize("seed", [0, 2])
def test_a_clean_optical_and_radar_fit_is_right_and_carries_no_station_offset_finding(k, model, seed):
    case = survey.make_case(model, "radar", seed)
    rec, obj = fit_case(k, model, case)
    assert rec["delivered"], rec.get("error")
    assert rec["n_radar"] == len(case["radar"]) >= 2
    # The delays are fitted: each residual within five declared sigmas (1 us; the engine's unit is s).
    kinds = [bool(kind) for kind in obj["radar_kinds"]]
    delays = [res for res, kind in zip(obj["radar_residuals"], kinds) if kind]
    assert max(abs(x) for x in delays) < 5e-6, delays
    assert rec["right"], rec["d2"]
    assert rec["offset_findings"] == [] and rec["verdict"] == "trusted", (rec["verdict"], rec["warnings"])
