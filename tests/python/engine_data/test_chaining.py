"""What one function returns goes into the next as it comes, on the real
engine and the sample data: a fit of every kind as the orbit of every function
that takes one, whole results into the table and orbit writers, the orbit
readers' columns into the functions that take orbit columns, NumPy integers
wherever an int is taken and paths wherever a path is. Each chained call is
compared with the same call given its input the long way round (the fit's
orbit retyped as columns, the reader's names turned into codes by hand, the
part of a result the writer used to ask for), which is what a caller had to
write before."""
import csv
import os
import warnings
import pathlib
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_determine import CONFIG, T0, ades_text, flat_dict, observations  # noqa: E402
from test_pipelines import as_columns, ephemeris_request, flyby_columns  # noqa: E402
from test_session import PLAN_EPOCHS, STATE_KEYS, planned_dict  # noqa: E402

SAMPLE = os.environ["KORVANIS_TEST_SAMPLE_DATA"]
@pytest.fixture(scope="module")
def rows():
    return observations()


@pytest.fixture(scope="module")
def fits(k, rows):
    """One fit of the same arc from each function that delivers one, about the Sun; and a refit of that
    fit moved to the barycentre, as the plan takes it (refine keeps its orbit's origin)."""
    obs = flat_dict(rows)
    [determined] = k._determine(obs, CONFIG)["objects"]
    session = k.Session.from_observations_dict(obs, CONFIG)
    refined = session.refine()
    moved = k._transform_coordinates(**as_orbit_columns(determined), target_rep=0, target_frame=0, target_origin=0)
    return {"_determine": determined, "_refine_single": k._refine_single(determined, obs, CONFIG),
            "Session.refine": refined, "Session.history": session.history(0),
            "_refine_single about the barycentre": k._refine_single(moved, obs, CONFIG)}


def as_orbit_columns(fit):
    """The fit's orbit retyped as one row of orbit columns (Cartesian), the way a caller had to."""
    assert fit["orbit_representation"] == "cartesian"
    return dict(epochs=np.array([fit["orbit_epoch"]]), elements=np.array([[fit[key] for key in STATE_KEYS]]),
                covariances=np.array(fit["orbit_covariance"]).reshape(1, 6, 6), has_covariance=np.array([True]),
                representations=np.zeros(1, np.int32), frames=np.array([fit["orbit_frame"]], np.int32),
                origins=np.array([fit["orbit_origin"]], np.int32))


def consumers(k, rows):
    obs = flat_dict(rows)
    plan = {key: value for key, value in planned_dict().items() if not key.startswith("radar_")}
    return {
        "_refine_single": lambda orbit: k._refine_single(orbit, obs, CONFIG),
        "_evaluate_single": lambda orbit: k._evaluate_single(orbit, obs, CONFIG),
        # An optical plan: no radar column asked for.
        "_evaluate_plan": lambda orbit: k._evaluate_plan(orbit, plan, {}, "xk1"),
        "_determine": lambda orbit: k._determine(obs, CONFIG, {"2024 XK1": orbit}),
    }


SOURCES = ["_determine", "_refine_single", "Session.refine", "Session.history"]
PAIRS = [(source, consumer) for source in SOURCES for consumer in ("_refine_single", "_evaluate_single", "_determine")]
PAIRS += [("_refine_single about the barycentre", consumer)
          for consumer in ("_refine_single", "_evaluate_single", "_evaluate_plan", "_determine")]


def same(got, want, path="result"):
    if isinstance(want, dict):
        assert list(got) == list(want), path
        for key in want:
            same(got[key], want[key], f"{path}[{key!r}]")
    elif isinstance(want, list) and any(isinstance(w, (dict, list)) for w in want):
        assert isinstance(got, list) and len(got) == len(want), path
        for i, (g, w) in enumerate(zip(got, want)):
            same(g, w, f"{path}[{i}]")
    elif isinstance(want, (np.ndarray, list, float)):
        np.testing.assert_array_equal(np.asarray(got), np.asarray(want), err_msg=path)
    else:
        assert got == want, path


@pytest.mark.parametrize("source, consumer", PAIRS)
def test_a_fit_goes_in_as_the_orbit_it_holds(k, rows, fits, source, consumer):
    call = consumers(k, rows)[consumer]
    fit = fits[source]

    def recorded(orbit):
        # The consumer's own warnings, whatever they are, must be the same both ways.
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            out = call(orbit)
        return out, [(w.category, str(w.message)) for w in caught]

    got, got_warnings = recorded(fit)
    want, want_warnings = recorded(as_orbit_columns(fit))
    assert got_warnings == want_warnings
    same(got, want)
    if consumer == "_determine":
        assert got["unmatched_orbit_ids"] == [] and got["objects"][0]["delivered"]
    if consumer == "_evaluate_plan":
        assert 0 < got["posterior_position_sigma_km"] <= got["prior_position_sigma_km"]


class nullcontext:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


@pytest.mark.parametrize("source", SOURCES)
def test_the_plan_says_how_to_move_a_fit_to_the_barycentre(k, fits, source):
    heliocentric = fits[source]
    assert heliocentric["orbit_origin"] == 10
    plan = {key: value for key, value in planned_dict().items() if not key.startswith("radar_")}
    with pytest.raises(RuntimeError) as e:
        k._evaluate_plan(heliocentric, plan, {})
    assert "_transform_coordinates(..., target_rep=0, target_frame=0, target_origin=0)" in str(e.value)
    assert "Context::" not in str(e.value)
    # Its way out, taken: the same orbit moved to the barycentre goes in.
    moved = k._transform_coordinates(**as_orbit_columns(heliocentric), target_rep=0, target_frame=0, target_origin=0)
    got = k._evaluate_plan(moved, plan, {})
    assert len(got["candidate_index"]) == len(PLAN_EPOCHS)


# ---- whole results into the writers ----

def read_csv(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


@pytest.mark.parametrize("fmt", ["csv", "json", "parquet"])
def test_whole_results_go_to_the_writers(k, rows, fits, tmp_path, fmt):
    # Beside the arc, one observation of another object, whose determination fails: it has nothing to write.
    obs = flat_dict(rows + rows[:1])
    obs["prov_id"][-1] = "2024 ZZ9"
    determined = k._determine(obs, CONFIG)
    assert [(o["object_id"], o["delivered"]) for o in determined["objects"]] == [("2024 XK1", True),
                                                                                  ("2024 ZZ9", False)]
    obj = determined["objects"][0]
    propagated = k._propagate(**flyby_columns(k))
    pairs = [("residuals", determined, obj), ("events", propagated, propagated["events"]),
             ("orbits", determined, {key: value for key, value in obj.items()}),
             ("orbits", fits["Session.refine"], fits["Session.refine"]),
             ("residuals", fits["_refine_single"], fits["_refine_single"])]
    for i, (table, whole, part) in enumerate(pairs):
        writer = getattr(k, f"_write_{table}_{fmt}")
        writer(tmp_path / f"whole{i}", whole)
        writer(tmp_path / f"part{i}", part)
        assert (tmp_path / f"whole{i}").read_bytes() == (tmp_path / f"part{i}").read_bytes(), (table, i)
    if fmt == "csv":
        # Every residual row names its object; a session's orbit is written under its object's id.
        assert {row["object_id"] for row in read_csv(tmp_path / "whole0")} == {"2024 XK1"}
        assert len(read_csv(tmp_path / "whole0")) == len(obj["ra_residuals"])
        assert [(r["orbit_id"], r["object_id"]) for r in read_csv(tmp_path / "whole3")] == [("2024 XK1", "2024 XK1")]


def test_a_sessions_fit_names_its_object(k, rows, fits, tmp_path):
    assert fits["Session.refine"]["object_id"] == fits["_refine_single"]["object_id"] == "2024 XK1"
    k._write_orbits_csv(tmp_path / "o.csv", fits["Session.refine"])
    d = k._read_orbits_csv(tmp_path / "o.csv")
    assert (d["orbit_ids"], d["object_ids"]) == (["2024 XK1"], ["2024 XK1"])


# ---- the orbit readers' columns into the orbit-column functions ----

READER_TO_COLUMNS = {"orbit_ids": "orbit_ids", "object_ids": "object_ids", "epoch_mjd_tdb": "epochs",
                     "elements": "elements", "covariance": "covariances", "has_covariance": "has_covariance",
                     "representation": "representations", "frame": "frames", "origin": "origins", "a1": "a1s",
                     "a2": "a2s", "a3": "a3s", "phot_h": "phot_h", "phot_slope1": "phot_slope1",
                     "phot_system": "phot_system"}


@pytest.mark.parametrize("fmt", ["csv", "json", "parquet"])
def test_the_orbit_readers_columns_go_in_as_they_come(k, tmp_path, fmt):
    direct = flyby_columns(k)
    batch = {"orbit_ids": direct["orbit_ids"], "object_ids": [None, "F2"], "epoch_mjd_tdb": direct["epochs"],
             "elements": direct["elements"], "covariance": direct["covariances"],
             "has_covariance": direct["has_covariance"].astype(np.uint8), "representation": ["cartesian"] * 2,
             "frame": ["ecliptic_j2000"] * 2, "origin": direct["origins"]}
    if fmt != "json":  # the orbit JSON document carries no photometry
        batch.update(phot_h=np.array([17.5, np.nan]), phot_slope1=np.array([0.15, 0.0]), phot_system=["HG", None])
    path = tmp_path / f"orbits.{fmt}"
    getattr(k, f"_write_orbits_{fmt}")(path, batch)
    read = getattr(k, f"_read_orbits_{fmt}")(path)
    assert read["has_covariance"].dtype == np.uint8 and read["frame"] == ["ecliptic_j2000"] * 2
    as_they_come = {name: read[key] for key, name in READER_TO_COLUMNS.items()}
    by_hand = as_columns(read)
    extra = {key: direct[key] for key in ("times_mjd_tdb", "force_model", "uncertainty_method")}
    same(k._propagate(**as_they_come, **extra), k._propagate(**by_hand, **extra))
    request = {key: value for key, value in ephemeris_request(k).items() if key in ("obs_codes", "obs_epochs")}
    same(k._generate_ephemeris(**as_they_come, **request, force_model=2),
         k._generate_ephemeris(**by_hand, **request, force_model=2))
    state = ["epochs", "elements", "covariances", "has_covariance", "representations", "frames", "origins"]
    target = dict(target_rep=1, target_frame=0, target_origin=10)
    same(k._transform_coordinates(**{key: as_they_come[key] for key in state}, **target),
         k._transform_coordinates(**{key: by_hand[key] for key in state}, **target))


# ---- NumPy integers and paths ----

def test_numpy_integers_are_taken_wherever_an_int_is(k, rows):
    i64, i32, u8 = np.int64, np.int32, np.uint8
    cov = np.diag([9.0, 4.0, 1.0, 1.0, 1.0, 1.0])
    epochs = np.array([60000.0, 60001.0])
    cases = [
        (lambda n: k._split_gaussian(np.zeros(6), cov, n(3)), i64),
        (lambda n: k._get_states(n(301), n(399), epochs, n(1)), i32),
        (lambda n: k._get_observers(["500"], epochs, n(0), n(10)), i64),
        (lambda n: k._transform_coordinates(epochs[:1], np.array([[1.0, 0.1, 5.0, 30.0, 40.0, 50.0]]),
                                            np.zeros((1, 6, 6)), np.zeros(1, bool), np.ones(1, np.int32),
                                            np.zeros(1, np.int32), np.full(1, 10, np.int32), n(0), n(1), n(0)), u8),
        (lambda n: k._propagate(**dict(flyby_columns(k), force_model=n(2), uncertainty_method=n(3),
                                       mc_n_samples=n(20), mc_seed=n(4), num_threads=n(1))), i64),
        (lambda n: k.BuiltSystem(n(1), n(1)).describe(), i32),
    ]
    for call, n in cases:
        same(call(n), call(int))
    s = k.Session.from_observations_dict(flat_dict(rows), CONFIG)
    s.mask(u8(2))
    assert s.is_masked(i64(2)) and not s.is_masked(2 - 1)
    s.unmask(i32(2))
    s.refine()
    same(s.history(np.uint64(0)), s.history(0))
    assert s.diff(i64(0)) == s.diff(0)


def test_paths_are_taken_wherever_a_path_is(k, rows, tmp_path):
    text = ades_text(rows)
    (tmp_path / "obs.psv").write_text(text)
    path = tmp_path / "obs.psv"
    same(k._read_ades(path), k._read_ades(text))
    [by_path] = k._determine({"ades_path": path}, CONFIG)["objects"]
    [by_text] = k._determine({"ades": text}, CONFIG)["objects"]
    same(by_path, by_text)
    assert k.Session(path, CONFIG).n_observations() == k.Session(text, CONFIG).n_observations() == len(rows)
    # The debiasing table by a path object, as by its text.
    table = pathlib.Path(SAMPLE) / "datadir" / "bias.dat"
    debiased = dict(CONFIG, debiasing={"enabled": True, "bias_dat_path": table})
    [as_path] = k._determine(flat_dict(rows), debiased)["objects"]
    [as_str] = k._determine(flat_dict(rows), dict(debiased, debiasing={"bias_dat_path": str(table)}))["objects"]
    assert as_path["delivered"] and [as_path[key] for key in STATE_KEYS] == [as_str[key] for key in STATE_KEYS]


# ---- a start inside a body, at its centre too ----

@pytest.mark.parametrize("origin, body", [(10, "Sun"), (399, "Earth"), (301, "Moon")])
def test_an_orbit_starting_at_a_bodys_centre_is_refused(k, origin, body):
    # A small speed relative to the body: the engine would answer with the body's own ephemeris.
    at_centre = dict(flyby_columns(k), orbit_ids=["c", "f"], elements=np.array([[0, 0, 0, 1e-5, 0, 0],
                                                                                [0, 0, 0, 1e-5, 0, 0]], float),
                     origins=np.full(2, origin, np.int32), frames=np.zeros(2, np.int32))
    with pytest.raises(RuntimeError) as e:
        k._propagate(**at_centre)
    assert str(e.value) == (f"orbit c: the initial state at MJD TDB 60000 lies 0.000 km from the centre of {body} "
                            "\u2014 no trajectory starts below a body's surface, and the body's own ephemeris is not "
                            "the orbit's")
    # 1,496 km off centre, beyond the overlap's 1,000 km and still below each surface, the engine refuses it.
    off = dict(at_centre, elements=at_centre["elements"] + [1e-5, 0, 0, 0, 0, 0])
    with pytest.raises(RuntimeError, match=f"lies inside {body}, "):
        k._propagate(**off)
