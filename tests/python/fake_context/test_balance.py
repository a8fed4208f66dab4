"""Every entry point of the module, called a few thousand times on the stand-in
engine along each of its roads: a result, an engine failure and a refused
argument. Afterwards no live object, traced byte, reference to an argument or
engine record is left over, so one missing DECREF or free on any road shows."""
import gc
import sys
import tracemalloc

import numpy as np
import pytest

from test_ephemeris import args as ephemeris_args
from test_impact import args as impact_args
from test_propagate import args as propagation_args

ROUNDS = 400  # per window
WINDOWS = 3
WARM_UP = 20

OBS = {"perm_id": ["433", "434"], "prov_id": [None, "1898 DQ"], "stn": ["F51", "G96"],
       "obs_time": ["2024-01-02T03:04:05Z", "2024-01-03T03:04:05Z"], "ra": np.array([1.0, 1.1]),
       "dec": np.array([2.0, 2.1]), "rms_ra": np.array([0.1, 0.2]), "rms_dec": np.array([0.3, 0.4])}
RADAR = {"obs_time": ["2024-01-02T03:04:05Z"], "trx": ["253"], "rcv": ["251"], "perm_id": ["433"],
         "prov_id": [None], "trk_sub": [None], "remarks": ["r"], "observable": ["delay"],
         "delay": np.array([1.5]), "rms_delay": np.array([0.5])}


def orbit(origin=10):
    return dict(epochs=np.array([60000.5]), elements=np.array([[1.5, 0.5, 0.1, 0.001, 0.01, 0.0]]),
                covariances=np.eye(6)[None] * 1e-6, has_covariance=np.ones(1, dtype=bool),
                representations=np.zeros(1, dtype=np.int32), frames=np.zeros(1, dtype=np.int32),
                origins=np.full(1, origin, dtype=np.int32))


def planned():
    nan = float("nan")
    return {"kinds": [0, 0], "epochs": np.array([60010.5, 60011.5]), "optical_codes": ["F51", "G96"],
            "optical_sigma_ra_arcsec": [0.1, 0.2], "optical_sigma_dec_arcsec": [0.2, 0.3],
            "radar_transmit_stations": [0, 0], "radar_receive_stations": [0, 0], "radar_modes": [0, 0],
            "radar_bandwidth_hz": [0.0] * 2, "radar_freq_resolution_hz": [0.0] * 2, "radar_snr": [nan] * 2,
            "radar_target_h_mag": [nan] * 2, "radar_target_visual_albedo": [nan] * 2,
            "radar_target_radar_albedo": [nan] * 2, "radar_target_diameter_km": [nan] * 2,
            "radar_target_spin_period_hours": [nan] * 2, "radar_integration_s": [0.0] * 2}


def orbit_file_dict():
    return {"orbit_ids": ["a", "b"], "object_ids": [None, "433"], "epoch_mjd_tdb": np.array([60000.0, 60001.0]),
            "elements": np.array([[1.0, 0.1, 2.0, 3.0, 4.0, 5.0], [1.5, 0.2, 2.5, 3.5, 4.5, 5.5]]),
            "representation": ["keplerian", "cartesian"], "frame": ["ICRF", "EclipticJ2000"],
            "origin": np.array([10, 0], np.int32)}


EVENTS = {"orbit_ids": ["a", "b"], "event_types": ["close_approach", "periapsis"], "bodies": ["Earth", "Moon"],
          "body_naif_ids": np.array([399, 301], np.int32), "epochs": np.array([60000.0, 60001.0])}
EPHEMERIS = {"orbit_ids": ["a", "b"], "obs_codes": ["500", "F51"], "epoch_mjd_tdb": np.array([60000.0, 60001.0]),
             "ra_deg": np.array([1.0, 3.0]), "dec_deg": np.array([2.0, 4.0])}
RESIDUALS = {"ra_residuals_arcsec": np.array([0.5, 0.75]), "dec_residuals_arcsec": np.array([0.25, 0.125]),
             "selected": np.array([1, 0], np.uint8), "obs_ids": ["o1", "o2"], "object_ids": ["433", "434"],
             "ast_cats": ["Gaia2", "UCAC4"]}


class Case:
    """An entry point's three roads. `ok(k, a)` succeeds; the same call fails
    with `engine` (None: it asks the engine nothing that can fail) while every
    engine call fails; `bad(k, a)` raises `refused` before the engine. `make()`
    builds the arguments `a` once, whose references are counted."""

    def __init__(self, name, make, ok, bad, refused, engine=RuntimeError):
        self.name, self.make, self.ok, self.bad, self.refused, self.engine = name, make, ok, bad, refused, engine

    def __repr__(self):
        return self.name


def session(k, a):
    return k.Session.from_observations_dict(a["obs"], a["config"])


def refined_session(k, a):
    s = session(k, a)
    s.refine()
    return s


def held_session(k, a):
    """One session for every round, made on first use, so that its refits fail by themselves."""
    if "session" not in a:
        a["session"] = session(k, a)
    return a["session"]


SESSION_ARGS = lambda: {"obs": OBS, "config": {"force_model": "basic"}}  # noqa: E731

CASES = [
    Case("_initialize", lambda: {"dir": "/data"}, lambda k, a: k._initialize(a["dir"]),
         lambda k, a: k._initialize(a["dir"], unknown=1), TypeError, engine=None),
    Case("_download_data", lambda: {"dir": "/tmp/korvanis-balance"}, lambda k, a: k._download_data(a["dir"]),
         lambda k, a: k._download_data(a["dir"] + "\0"), ValueError),
    Case("_default_data_dir", dict, lambda k, a: k._default_data_dir(), lambda k, a: k._default_data_dir(1),
         TypeError),
    Case("_version_string", dict, lambda k, a: k._version_string(), lambda k, a: k._version_string(1), TypeError),
    Case("_versions", dict, lambda k, a: k._versions(), lambda k, a: k._versions(1), TypeError),
    Case("_transform_coordinates",
         lambda: {"cols": [60000.0 + np.arange(2), np.arange(12.0).reshape(2, 6) + 1, np.arange(72.0).reshape(2, 6, 6),
                           np.array([True, False]), np.array([1, 2], np.int32), np.array([0, 1], np.int32),
                           np.array([10, 399], np.int32)]},
         lambda k, a: k._transform_coordinates(*a["cols"], 1, 0, 10),
         lambda k, a: k._transform_coordinates(*a["cols"], 1, 0, 3), ValueError),
    Case("_query_sbdb", lambda: {"names": ["433", "1P"], "cache": "/cache"},
         lambda k, a: k._query_sbdb(a["names"], a["cache"]),
         lambda k, a: k._query_sbdb(a["names"], a["cache"] + "\0"), ValueError),
    Case("_query_horizons", lambda: {"names": ["433", "Ceres"], "times": np.array([60000.0, 60001.5])},
         lambda k, a: k._query_horizons(a["names"], "I41", a["times"]),
         lambda k, a: k._query_horizons(a["names"], "I41", list(a["times"])), TypeError),
    Case("_query_horizons_vectors", lambda: {"command": "499"},
         lambda k, a: k._query_horizons_vectors(a["command"], 60000.25),
         lambda k, a: k._query_horizons_vectors(a["command"], "later"), TypeError),
    Case("_query_observations", lambda: {"names": ["433", "1P"]}, lambda k, a: k._query_observations(a["names"]),
         lambda k, a: k._query_observations(a["names"] + [7]), TypeError),
    Case("_query_radar", lambda: {"names": ["433", "1P"]}, lambda k, a: k._query_radar(a["names"]),
         lambda k, a: k._query_radar(a["names"] + [7]), TypeError),
    Case("_propagate", lambda: {"kw": propagation_args(2)}, lambda k, a: k._propagate(**a["kw"]),
         lambda k, a: k._propagate(**a["kw"], wide_state=[None]), ValueError),
    Case("_compute_impact_probabilities", lambda: {"kw": impact_args(2, ((1, {}), (5, {})))},
         lambda k, a: k._compute_impact_probabilities(**a["kw"]),
         lambda k, a: k._compute_impact_probabilities(**dict(a["kw"], a2s=a["kw"]["a2s"][:1])), ValueError),
    Case("_compute_b_planes", lambda: {"kw": impact_args(2, ((0, {}), (4, {})))},
         lambda k, a: k._compute_b_planes(**a["kw"]),
         lambda k, a: k._compute_b_planes(**dict(a["kw"], a3s=a["kw"]["a3s"][:1])), ValueError),
    Case("_get_observers", lambda: {"codes": ["500", "F51"], "epochs": np.array([60000.0, 60001.0])},
         lambda k, a: k._get_observers(a["codes"], a["epochs"], 1, 399),
         lambda k, a: k._get_observers(a["codes"], a["epochs"], 0, 3), ValueError),
    Case("_generate_ephemeris", lambda: {"kw": ephemeris_args(2)}, lambda k, a: k._generate_ephemeris(**a["kw"]),
         lambda k, a: k._generate_ephemeris(**dict(a["kw"], epsilon="fine")), TypeError),
    Case("_get_states", lambda: {"epochs": np.array([60000.0, 60003.0, 60006.0])},
         lambda k, a: k._get_states(399, 2000433, a["epochs"], 1),
         lambda k, a: k._get_states(10, 3, a["epochs"], 0), ValueError),
    Case("_read_ades", lambda: {"text": "permID|stn\n433|F51\n"}, lambda k, a: k._read_ades(a["text"]),
         lambda k, a: k._read_ades(a["text"].encode()), TypeError),
    Case("_determine", lambda: {"obs": OBS, "initial": {"a": orbit(), "b": orbit(0)}, "radar": RADAR},
         lambda k, a: k._determine(a["obs"], {}, a["initial"], a["radar"]),
         lambda k, a: k._determine(a["obs"], {"force_model": "warp"}, a["initial"], a["radar"]), ValueError),
    Case("_evaluate_single", lambda: {"orbit": orbit(), "obs": OBS},
         lambda k, a: k._evaluate_single(a["orbit"], a["obs"], {}),
         lambda k, a: k._evaluate_single(a["orbit"], a["obs"], {"force_model": "warp"}), ValueError),
    Case("_refine_single", lambda: {"orbit": orbit(), "obs": OBS},
         lambda k, a: k._refine_single(a["orbit"], a["obs"], {}),
         lambda k, a: k._refine_single(a["orbit"], a["obs"], {"force_model": "warp"}), ValueError),
    Case("_evaluate_plan", lambda: {"orbit": orbit(0), "plan": planned()},
         lambda k, a: k._evaluate_plan(a["orbit"], a["plan"], {}, "plan-a"),
         lambda k, a: k._evaluate_plan(a["orbit"], a["plan"], {"force_model": "warp"}), ValueError),
    Case("_convert_epochs", lambda: {"mjd": np.array([60000.0, 60000.5, 60001.0])},
         lambda k, a: k._convert_epochs(a["mjd"], "utc", "tdb"),
         lambda k, a: k._convert_epochs(a["mjd"], "utc", "xyz"), ValueError),
    Case("_iso_to_mjd", lambda: {"iso": ["2020-01-01T00:00:00Z", "2021-02-03T04:05:06Z"]},
         lambda k, a: k._iso_to_mjd(a["iso"], "utc"), lambda k, a: k._iso_to_mjd(a["iso"][0], "utc"), TypeError),
    Case("_mjd_to_iso", lambda: {"mjd": np.array([60000.0, 60000.5])}, lambda k, a: k._mjd_to_iso(a["mjd"], "tdb"),
         lambda k, a: k._mjd_to_iso(a["mjd"], "x"), ValueError),
    Case("_split_gaussian", lambda: {"mean": np.arange(6.0), "cov": np.diag([9.0, 4, 1, 1, 1, 1])},
         lambda k, a: k._split_gaussian(a["mean"], a["cov"], 3),
         lambda k, a: k._split_gaussian(a["mean"][:5], a["cov"], 3), ValueError),
    Case("_eigenvector_max_6x6", lambda: {"m": np.diag([1.0, 2, 3, 4, 5, 6])},
         lambda k, a: k._eigenvector_max_6x6(a["m"]), lambda k, a: k._eigenvector_max_6x6(a["m"][:5]), ValueError),
    # A file that is there, so that the engine's failure is what the failing road meets.
    *[Case(f"_read_orbits_{fmt}", lambda: {"path": __file__}, lambda k, a, r=f"_read_orbits_{fmt}":
           getattr(k, r)(a["path"]), lambda k, a, r=f"_read_orbits_{fmt}": getattr(k, r)(a["path"].encode()),
           TypeError) for fmt in ("parquet", "json", "csv")],
    *[Case(f"_write_{kind}_{fmt}", lambda table=table: {"path": "/tmp/korvanis-balance.t", "table": table},
           lambda k, a, w=f"_write_{kind}_{fmt}": getattr(k, w)(a["path"], a["table"]),
           lambda k, a, w=f"_write_{kind}_{fmt}", key=key: getattr(k, w)(a["path"], dict(a["table"], **{key: ["x\0"] * 2})),
           err)
      for kind, table, key, err in (("orbits", orbit_file_dict(), "frame", ValueError),
                                    ("ephemeris", EPHEMERIS, "orbit_ids", RuntimeError),
                                    ("events", EVENTS, "event_types", RuntimeError),
                                    ("residuals", RESIDUALS, "obs_ids", RuntimeError))
      for fmt in ("parquet", "json", "csv")],
    Case("Session", lambda: {"text": "permID|stn\n433|F51\n", "config": {"force_model": "basic"}},
         lambda k, a: k.Session(a["text"], a["config"]), lambda k, a: k.Session(a["text"], {"force_model": 7}),
         TypeError),
    Case("Session.from_observations_dict", SESSION_ARGS, session,
         lambda k, a: k.Session.from_observations_dict(dict(a["obs"], ra=list(a["obs"]["ra"])), a["config"]),
         TypeError),
    # The methods on a session made afresh each round (its record is freed each round too).
    *[Case(f"Session.{method}", SESSION_ARGS, lambda k, a, m=method: getattr(refined_session(k, a), m)(),
           lambda k, a, m=method: getattr(refined_session(k, a), m)(0), TypeError, engine=RuntimeError)
      for method in ("n_observations", "n_masked", "n_active", "unmask_all", "history_len")],
    # A refit that fails on a session that lives on, round after round.
    Case("Session.refine", SESSION_ARGS, lambda k, a: held_session(k, a).refine(),
         lambda k, a: held_session(k, a).refine(0), TypeError),
    *[Case(f"Session.{method}", SESSION_ARGS, lambda k, a, m=method: getattr(refined_session(k, a), m)(0),
           lambda k, a, m=method: getattr(refined_session(k, a), m)(-1), ValueError, engine=RuntimeError)
      for method in ("mask", "unmask", "is_masked", "history", "diff")],
    Case("BuiltSystem", lambda: {"divisor": 250.5}, lambda k, a: k.BuiltSystem(1, 2, a["divisor"]).frame,
         lambda k, a: k.BuiltSystem(1, 2, str(a["divisor"])), TypeError),
    Case("BuiltSystem.describe", lambda: {"divisor": 250.5},
         lambda k, a: k.BuiltSystem(1, 2, a["divisor"]).describe(),
         lambda k, a: k.BuiltSystem(1, 2, a["divisor"]).describe(a["divisor"]), TypeError),
    Case("BuiltSystem.for_od", dict, lambda k, a: k.BuiltSystem.for_od(2).frame,
         lambda k, a: k.BuiltSystem.for_od("standard"), TypeError),
]


def reachable(a):
    """The argument objects and every list, tuple and dict item inside them."""
    seen, stack = {}, [a]
    while stack:
        o = stack.pop()
        if id(o) in seen:
            continue
        seen[id(o)] = o
        if isinstance(o, dict):
            stack += list(o.keys()) + list(o.values())
        elif isinstance(o, (list, tuple)):
            stack += list(o)
    return list(seen.values())


def attempt(call, k, a, exc):
    try:
        call(k, a)
    except exc:
        return True
    return False


def one_round(k, fake, case, a):
    case.ok(k, a)
    if case.engine is not None:
        fake.fail(-7, "scripted failure")
        failed = attempt(case.ok, k, a, case.engine)
        fake.fail(0, None)
        assert failed, "the engine failure was not raised"
    assert attempt(case.bad, k, a, case.refused), "the argument was not refused"


def test_the_table_names_every_entry_point(k):
    functions = {name for name in dir(k) if name.startswith("_") and not name.startswith("__")}
    types = {"Session": k.Session, "BuiltSystem": k.BuiltSystem}
    methods = {f"{t}.{m}" for t, cls in types.items() for m in vars(cls)
               if not m.startswith("_") and callable(getattr(cls, m))}
    assert {c.name for c in CASES} == functions | set(types) | methods


def state(objects):
    """What a leak would grow: live objects, traced bytes, the references to
    the argument objects and to the shared singletons."""
    gc.collect()
    return ([len(gc.get_objects()), tracemalloc.get_traced_memory()[0]] +
            [sys.getrefcount(o) for o in objects] + [sys.getrefcount(o) for o in (None, True, False)])


@pytest.mark.parametrize("case", CASES, ids=repr)
def test_every_road_of_an_entry_point_leaves_nothing_behind(k, fake, case):
    a = case.make()
    for _ in range(WARM_UP):  # caches, interned names and free lists fill here
        one_round(k, fake, case, a)
    # Objects the interpreter never frees (statically allocated constants)
    # count references from everywhere; they are no sign of a leak here.
    objects = [o for o in reachable(a) if sys.getrefcount(o) < 1 << 29]
    tracemalloc.start()
    try:
        states = [state(objects)]
        for _ in range(WINDOWS):
            for _ in range(ROUNDS):
                one_round(k, fake, case, a)
            states.append(state(objects))
    finally:
        tracemalloc.stop()
    # A leak grows in every window, by at least one object, reference or 16
    # bytes a round; a one-time step (a resized table of interned names, a
    # cache filling) shows in one window.
    growth = [[after - before for before, after in zip(states[w], states[w + 1])] for w in range(WINDOWS)]
    bounds = [ROUNDS // 10, 16 * ROUNDS] + [ROUNDS // 10] * (len(states[0]) - 2)
    grown = [(i, [g[i] for g in growth]) for i, bound in enumerate(bounds) if min(abs(g[i]) for g in growth) >= bound]
    assert not grown, f"grew in every window (metric, growths): {grown}"
    a.clear()
    del objects
    gc.collect()
    allocs, frees, calls = fake.counts()
    assert allocs == frees and fake.fake_sessions_live() == 0
    assert calls > 0 or case.engine is None


def test_a_session_whose_refit_fails_frees_every_engine_record(k, fake):
    s = k.Session.from_observations_dict(OBS, {"force_model": "basic"})
    first = s.refine()
    fake.fail(-2, "session.refine failed: no arc")
    with pytest.raises(RuntimeError, match=r"^session.refine failed: no arc \(code -2\)$"):
        s.refine()
    fake.fail(0, None)
    # The failed refit left the history as it was, and reads back the kept fit.
    assert s.history_len() == 1 and s.history(0)["iterations"] == first["iterations"]
    assert fake.fake_sessions_live() == 1
    del s, first
    allocs, frees, _ = fake.counts()
    assert allocs == frees > 0 and fake.fake_sessions_live() == 0
