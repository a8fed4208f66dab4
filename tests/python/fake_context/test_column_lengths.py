"""Every per-row column of every function that takes columns, one entry short
and one too many: a ValueError naming the column and both lengths, before the
engine is asked anything. An extra entry would otherwise be dropped without a
word and a missing one read past the end."""
import warnings

import numpy as np
import pytest

from test_ephemeris import args as ephemeris_args
from test_impact import args as impact_args
from test_propagate import args as propagation_args
from test_queries import table

N = 2


def optional_columns(n, photometry):
    """Every optional per-orbit column, each holding one entry per orbit."""
    r = np.arange(n, dtype=float)
    d = dict(ng_alphas=0.1 + r, ng_r0s=2.8 + r, ng_ms=2.15 + r, ng_ns=5.09 + r, ng_ks=4.6 + r,
             non_grav_dts=12.5 + r, non_grav_dt_variances=0.75 + r, has_srp=np.zeros(n, np.uint8),
             srp_amrat=0.01 + r, srp_cr=1.2 + r, srp_amrat_variance=np.zeros(n), has_non_grav_cov=np.zeros(n, bool),
             non_grav_cov=np.zeros((n, 3, 3)), non_grav_cross=[None] * n, wide_columns=[None] * n,
             wide_state=[None] * n, wide_pair_a=[None] * n, wide_pair_b=[None] * n, wide_pair_value=[None] * n)
    if photometry:
        d.update(phot_slope2=np.zeros(n), has_phot_cov=np.zeros(n, bool), phot_cov=np.zeros((n, 3, 3)))
    return d


def resized(column, length):
    """The column with `length` entries: cut, or grown by repeating its first entry."""
    if isinstance(column, np.ndarray):
        return column[:length] if length <= len(column) else np.concatenate([column, column[:1]])
    return list(column)[:length] if length <= len(column) else list(column) + list(column)[:1]


def requests():
    """(function, full arguments as a dict or a list, the per-orbit columns among them)."""
    prop = dict(propagation_args(N), **optional_columns(N, True), thrust_arcs=[None] * N)
    eph = dict(ephemeris_args(N), **optional_columns(N, True))
    imp = dict(impact_args(N), **optional_columns(N, False))
    state = ["elements", "covariances", "has_covariance", "representations", "frames", "origins"]
    orbit = state + ["a1s", "a2s", "a3s"] + list(optional_columns(N, False))
    with_ids = ["orbit_ids", "object_ids"] + orbit + ["phot_h", "phot_slope1", "phot_system", "phot_slope2",
                                                      "has_phot_cov", "phot_cov"]
    return [("_propagate", prop, with_ids + ["thrust_arcs"]), ("_generate_ephemeris", eph, with_ids),
            ("_compute_impact_probabilities", imp, orbit), ("_compute_b_planes", dict(imp), orbit),
            ("_transform_coordinates", table(N) + [0, 0, 10], [1, 2, 3, 4, 5, 6])]


CASES = [(func, request, column, length) for func, request, columns in requests() for column in columns
         for length in (N - 1, N + 1)]


def call(k, func, request):
    f = getattr(k, func)
    return f(*request) if isinstance(request, list) else f(**request)


@pytest.mark.parametrize("func, request_, column, length", CASES,
                         ids=[f"{c[0]}-{c[2]}-{c[3]}" for c in CASES])
def test_every_per_orbit_column_has_the_orbits_length(k, fake, func, request_, column, length):
    changed = list(request_) if isinstance(request_, list) else dict(request_)
    changed[column] = resized(changed[column], length)
    name = ["epochs", "elements", "covariances", "has_covariance", "representations", "frames",
            "origins"][column] if isinstance(column, int) else column
    with pytest.raises(ValueError) as e:
        call(k, func, changed)
    assert str(e.value) == f"{name} has {length} entries but epochs has {N}: one entry per orbit"
    assert fake.counts()[2] == 0


@pytest.mark.parametrize("func, request_", [(f, r) for f, r, _ in requests()], ids=[f for f, _, _ in requests()])
def test_columns_of_the_orbits_length_pass(k, fake, func, request_):
    call(k, func, request_)
    assert fake.counts()[2] > 0


@pytest.mark.parametrize("codes", [("500",), ("500", "F51", "I41", "G96")])
def test_one_observatory_code_per_observer_epoch(k, fake, codes):
    request = ephemeris_args(N, obs_epochs=np.array([60100.0, 60100.5, 60101.0]), codes=codes)
    with pytest.raises(ValueError) as e:
        k._generate_ephemeris(**request)
    assert str(e.value) == f"obs_codes has {len(codes)} entries but obs_epochs has 3: one entry per observer"
    assert fake.counts()[2] == 0


# The dicts of columns: an orbit dict (its rows set by "epochs"), the orbit
# writers' batch (by "orbit_ids") and the three result tables.
ORBIT_DICT = dict(epochs=np.array([60000.5, 60001.5]), elements=np.ones((2, 6)), covariances=np.zeros((2, 6, 6)),
                  has_covariance=np.zeros(2, bool), representations=np.zeros(2, np.int32),
                  frames=np.zeros(2, np.int32), origins=np.full(2, 10, np.int32), a1s=np.zeros(2), a2s=np.zeros(2),
                  a3s=np.zeros(2), **{k: v for k, v in optional_columns(2, False).items()})
OBS = {"perm_id": ["433"], "prov_id": [None], "stn": ["F51"], "obs_time": ["2024-01-02T03:04:05Z"],
       "ra": np.array([1.0]), "dec": np.array([2.0]), "rms_ra": np.array([0.1]), "rms_dec": np.array([0.1])}
BATCH = {"orbit_ids": ["a", "b"], "object_ids": [None, "433"], "epoch_mjd_tdb": np.array([60000.0, 60001.0]),
         "elements": np.ones((2, 6)), "covariance": np.zeros((2, 6, 6)), "has_covariance": np.zeros(2, np.uint8),
         "representation": ["keplerian"] * 2, "frame": ["icrf"] * 2, "origin": np.full(2, 10, np.int32),
         **{key: np.zeros(2) for key in ("a1", "a2", "a3", "ng_alpha", "ng_r0", "ng_m", "ng_n", "ng_k",
                                         "non_grav_dt", "non_grav_dt_variance", "srp_amrat", "srp_cr",
                                         "srp_amrat_variance", "phot_h", "phot_slope1", "phot_slope2")},
         "has_srp": np.zeros(2, np.uint8), "phot_system": [None, None], "has_phot_covariance": np.zeros(2, bool),
         "phot_covariance": np.zeros((2, 3, 3)), "has_non_grav_cov": np.zeros(2, bool),
         "non_grav_cov": np.zeros((2, 3, 3)), **{key: [None, None] for key in ("non_grav_cross", "wide_columns",
                                                                                "wide_state", "wide_pair_a",
                                                                                "wide_pair_b", "wide_pair_value")}}
EVENT_FLOATS = ["distance_au", "distance_km", "relative_velocity_au_day", "kappa", "ip_linear"]
EVENTS = {"orbit_ids": ["a", "b"], "event_types": ["close_approach"] * 2, "bodies": ["Earth"] * 2,
          "body_naif_ids": np.full(2, 399, np.int32), "epochs": np.array([60000.0, 60001.0]),
          "object_ids": ["A", "B"], "n_periapses": np.zeros(2, np.int32), "previous_kind": np.zeros(2, np.int16),
          "regime_resolved_kind": np.zeros(2, np.int16), **{key: np.zeros(2) for key in EVENT_FLOATS}}
EPHEMERIS = {"orbit_ids": ["a", "b"], "obs_codes": ["500", "F51"], "epoch_mjd_tdb": np.array([60000.0, 60001.0]),
             "ra_deg": np.zeros(2), "dec_deg": np.zeros(2), **{key: np.zeros(2) for key in (
                 "rho_au", "vrho_au_day", "vra_deg_day", "light_time_days", "mag", "zenith_angle", "sky_rate")}}
RESIDUALS = {"ra_residuals_arcsec": np.zeros(2), "selected": np.ones(2, np.uint8), "dec_residuals_arcsec": np.zeros(2),
             "chi2": np.zeros(2), "probability": np.zeros(2), "obs_ids": ["o1", "o2"], "object_ids": ["433", ""],
             "obs_codes": ["F51", "G96"], "ast_cats": ["", ""], "rejection_reasons": ["", ""],
             "epochs": np.zeros(2), "dofs": [2, 2], "radar_kinds": ["", ""], "radar_dofs": [None, None],
             **{key: np.zeros(2) for key in ("residual_cov_ras", "radar_residuals", "radar_variances",
                                              "cooks_distances", "leverages")}}
# Every column the residual table reads, so that no absent one is looked up after any other.
RESIDUALS_FULL = dict(RESIDUALS, radar_dofs=[1, None], **{key: np.zeros(2) for key in (
    "residual_cov_decs", "residual_cov_corrs", "radar_chi2s", "radar_probabilities", "rejection_criterions",
    "rejection_thresholds", "rejection_effective_thresholds", "rejection_information_losses",
    "fractional_informations", "along_tracks", "cross_tracks", "along_track_errors", "cross_track_errors",
    "track_position_angles", "influence_information_losses", "along_cross_covariances")})
TABLES = [("_refine_single", ORBIT_DICT, "epochs", "orbit"), ("_write_orbits_csv", BATCH, "orbit_ids", "orbit"),
          ("_write_events_csv", EVENTS, "orbit_ids", "event"), ("_write_ephemeris_csv", EPHEMERIS, "orbit_ids", "row"),
          ("_write_residuals_csv", RESIDUALS, "ra_residuals_arcsec", "residual"),
          ("_write_residuals_csv", RESIDUALS_FULL, "ra_residuals_arcsec", "residual")]
TABLE_CASES = [(func, d, reference, row, key, length) for func, d, reference, row in TABLES for key in d
               if key != reference for length in (1, 3)]


def write(k, tmp_path, func, d):
    if func == "_refine_single":
        return k._refine_single(d, OBS, {})
    return getattr(k, func)(tmp_path / "t", d)


@pytest.mark.parametrize("func, d, reference, row, key, length", TABLE_CASES,
                         ids=[f"{c[0]}-{c[4]}-{c[5]}" for c in TABLE_CASES])
def test_every_column_of_a_dict_has_the_rows_length(k, fake, tmp_path, func, d, reference, row, key, length):
    with pytest.raises(ValueError) as e:
        write(k, tmp_path, func, dict(d, **{key: resized(d[key], length)}))
    assert str(e.value) == f"{key} has {length} entries but {reference} has 2: one entry per {row}"
    assert fake.counts()[2] == 0 and not (tmp_path / "t").exists()


@pytest.mark.parametrize("func, d", [(t[0], t[1]) for t in TABLES], ids=[t[0] for t in TABLES])
def test_dicts_of_the_rows_length_pass(k, fake, tmp_path, func, d):
    write(k, tmp_path, func, d)
    assert fake.counts()[2] > 0


class Misreported(np.ndarray):
    """An array whose len() claims more rows than it holds."""

    def __len__(self):
        return 2


class MisreportedList(list):
    """A list whose len() claims more entries than it holds."""

    def __len__(self):
        return 2


def misreported(column):
    """The column's first entry alone, in a container whose len() says 2."""
    return column[:1].view(Misreported) if isinstance(column, np.ndarray) else MisreportedList(column[:1])


MISREPORTED = [(func, d, reference, row, key) for func, d, reference, row in TABLES for key in d
               if key != reference and isinstance(d[key], (np.ndarray, list))]


@pytest.mark.parametrize("func, d, reference, row, key", MISREPORTED, ids=[f"{c[0]}-{c[4]}" for c in MISREPORTED])
def test_rows_are_counted_in_the_array_read(k, fake, tmp_path, func, d, reference, row, key):
    # The rows read are those of the array or list itself, whatever its len()
    # says: a short column is refused, never read past its end. Every flag is set so
    # that every optional column is read.
    if func == "_refine_single":
        d = dict(d, has_srp=np.ones(2, np.uint8), has_non_grav_cov=np.ones(2, bool))
    with pytest.raises(ValueError) as e:
        write(k, tmp_path, func, dict(d, **{key: misreported(d[key])}))
    assert str(e.value) == f"{key} has 1 entries but {reference} has 2: one entry per {row}"
    assert fake.counts()[2] == 0 and not (tmp_path / "t").exists()


class LookupTrap(Exception):
    pass


class Treacherous:
    """A key hashed as `name` whose comparison raises once armed: looking
    `name` up in a dict holding it raises LookupTrap."""

    def __init__(self, name):
        self.name, self.armed = name, False

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if self.armed:
            raise LookupTrap(self.name)
        return False


# The orbit dict, and the orbit writers' cross and wide columns, read a
# lookup that fails as an absent column (the same outcome as the key left
# out); every other column passes the lookup's own error on.
def read_as_absent(func, key):
    return func == "_refine_single" or key in ("non_grav_cross", "wide_columns", "wide_state", "wide_pair_a",
                                               "wide_pair_b", "wide_pair_value")


def outcome(call):
    with warnings.catch_warnings(record=True) as caught:
        try:
            call()
        except Exception as e:  # noqa: BLE001 - the outcome compared is the exception itself
            return type(e), str(e)
    return [str(w.message) for w in caught]


TRAPS = [(func, d, key) for func, d, _, _ in TABLES for key in d]


@pytest.mark.parametrize("func, d, key", TRAPS, ids=[f"{c[0]}-{c[2]}" for c in TRAPS])
def test_a_column_lookup_that_raises(k, fake, tmp_path, func, d, key):
    without = {name: value for name, value in d.items() if name != key}
    trap = Treacherous(key)
    changed = dict(without)
    changed[trap] = None
    trap.armed = True
    if read_as_absent(func, key):
        (tmp_path / "trap").mkdir()
        (tmp_path / "plain").mkdir()
        got = outcome(lambda: write(k, tmp_path / "trap", func, changed))
        assert got == outcome(lambda: write(k, tmp_path / "plain", func, without))
        return
    with pytest.raises(LookupTrap):
        write(k, tmp_path, func, changed)
    assert fake.counts()[2] == 0 and not (tmp_path / "t").exists()
