"""Caller objects that change a dict while the module reads it: a sequence
whose __getitem__ pops its own key, a number whose __float__ or __index__
empties the dict that holds it. Each case runs in an interpreter of its own
under the debug allocator, which fills freed memory, so an item used after
the caller dropped it crashes there instead of passing by luck; the module
reads what the dict held when the call began."""
import os
import subprocess
import sys
import textwrap

import pytest

PRELUDE = '''
import numpy as np, _korvanis_rs as k
k._initialize("/data")
NAN = float("nan")

class Popping:
    """A sequence that takes itself out of `owner` when first read."""
    def __init__(self, owner, key, items):
        self.owner, self.key, self.items = owner, key, list(items)
    def __len__(self):
        return len(self.items)
    def __getitem__(self, i):
        self.owner.pop(self.key, None)
        return self.items[i]

class Clearing:
    """A number that empties `owner` when read."""
    def __init__(self, owner, value):
        self.owner, self.value = owner, value
    def __float__(self):
        self.owner.clear()
        return float(self.value)
    def __index__(self):
        self.owner.clear()
        return int(self.value)

def obs():
    return {"perm_id": ["433", "434", "435"], "prov_id": [None, None, None], "stn": ["F51", "G96", "703"],
            "obs_time": ["2024-01-02T03:04:05Z", "2024-01-03T03:04:05Z", "2024-01-04T03:04:05Z"],
            "ra": np.array([1.0, 1.1, 1.2]), "dec": np.array([2.0, 2.1, 2.2]),
            "rms_ra": np.array([0.1, 0.1, 0.1]), "rms_dec": np.array([0.1, 0.1, 0.1])}

def orbit(origin=10):
    return dict(epochs=np.array([60000.5]), elements=np.array([[1.5, 0.5, 0.1, 0.001, 0.01, 0.0]]),
                covariances=np.eye(6)[None] * 1e-6, has_covariance=np.ones(1, dtype=bool),
                representations=np.zeros(1, dtype=np.int32), frames=np.zeros(1, dtype=np.int32),
                origins=np.full(1, origin, dtype=np.int32))

def planned():
    return {"kinds": [0, 0, 0], "epochs": np.array([60010.5, 60011.5, 60012.5]),
            "optical_codes": ["F51", "G96", "703"], "optical_sigma_ra_arcsec": [0.1, 0.2, 0.3],
            "optical_sigma_dec_arcsec": [0.2, 0.3, 0.4], "radar_transmit_stations": [0, 0, 0],
            "radar_receive_stations": [0, 0, 0], "radar_modes": [0, 0, 0], "radar_bandwidth_hz": [0.0] * 3,
            "radar_freq_resolution_hz": [0.0] * 3, "radar_snr": [NAN] * 3, "radar_target_h_mag": [NAN] * 3,
            "radar_target_visual_albedo": [NAN] * 3, "radar_target_radar_albedo": [NAN] * 3,
            "radar_target_diameter_km": [NAN] * 3, "radar_target_spin_period_hours": [NAN] * 3,
            "radar_integration_s": [0.0] * 3}
'''

# Each case builds its hostile argument with no other reference to it, so the
# caller's pop or clear drops the last one, and prints what the call gave.
CASES = {
    "obs column": '''
        o = obs(); o["stn"] = Popping(o, "stn", ["F51", "G96", "703"])
        print(len(k._determine(o, {})["objects"]))
    ''',
    "radar column": '''
        r = {"obs_time": ["2024-01-02T03:04:05Z"] * 3, "trx": ["253"] * 3, "rcv": ["253"] * 3,
             "perm_id": ["433"] * 3, "prov_id": [None] * 3, "trk_sub": [None] * 3, "remarks": [None] * 3,
             "delay": np.array([1.0, 2.0, 3.0]), "rms_delay": np.array([0.5, 0.5, 0.5])}
        r["observable"] = Popping(r, "observable", ["delay", "delay", "delay"])
        print(len(k._determine(obs(), {}, None, r)["objects"]))
    ''',
    "initial orbit read while its dict is cleared": '''
        initial = {}
        o = orbit(); o["non_grav_cross"] = [[Clearing(initial, 0.5)] + [0.0] * 17]
        initial["a"] = o; initial["b"] = orbit()
        del o
        print(len(k._determine(obs(), {}, initial)["objects"]))
    ''',
    "thrust dispositions": '''
        flags = {}; flags["thrust"] = Popping(flags, "thrust", ["solved", "considered", "fixed"])
        print(len(k._determine(obs(), {"solve_for_flags": flags})["objects"]))
    ''',
    "layer sigma": '''
        layer = {"kind": "observatory_rule", "obs_code": "F51"}
        layer["sigma"] = Popping(layer, "sigma", [0.5, 0.6])
        print(len(k._determine(obs(), {"weighting": {"additional_layers": [layer]}})["objects"]))
    ''',
    "perturbers": '''
        c = {}; c["excluded_perturbers_naif"] = Popping(c, "excluded_perturbers_naif", [301, 399])
        print(len(k._determine(obs(), c)["objects"]))
    ''',
    "block dict": '''
        c = {}; c["iod"] = {"max_triplet_span_days": Clearing(c, 30.0), "opposition_gap_days": 40.0,
                            "max_iod_arc_days": Clearing(c, 50.0)}
        print(len(k._determine(obs(), c)["objects"]))
    ''',
    "plan column": '''
        p = planned(); p["optical_codes"] = Popping(p, "optical_codes", ["F51", "G96", "703"])
        print(len(k._evaluate_plan(orbit(0), p, {})["candidate_index"]))
    ''',
    "plan observatories": '''
        c = {"force_model": "basic"}
        site = lambda code: {"obs_code": code, "sigma_ra_arcsec": 0.1, "sigma_dec_arcsec": 0.1,
                             "max_apparent_mag": 21.0, "min_elongation_deg": 60.0}
        c["observatories"] = Popping(c, "observatories", [site("F51"), site("G96")])
        c["num_threads"] = Clearing(c, 2)
        try:
            k._evaluate_plan(orbit(0), planned(), c)
        except RuntimeError as e:  # read to the end, then refused by the engine
            print(str(e).split(" ")[0])
    ''',
}

EXPECTED = {"obs column": "3", "radar column": "3", "initial orbit read while its dict is cleared": "3",
            "thrust dispositions": "3", "layer sigma": "3", "perturbers": "3", "block dict": "3",
            "plan column": "3", "plan observatories": "PlanningConfig::observatories"}


@pytest.mark.parametrize("case", sorted(CASES))
def test_a_caller_that_changes_the_dict_being_read(case):
    env = dict(os.environ, PYTHONMALLOC="malloc_debug")
    script = PRELUDE + textwrap.dedent(CASES[case])
    run = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, f"{case}: exit {run.returncode}\n{run.stderr[-3000:]}"
    assert run.stdout.strip() == EXPECTED[case], run.stdout
