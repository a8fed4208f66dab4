"""The result-table writers against the engine's own C writers: the same rows
built as C records through ctypes must give byte-identical files in all three
formats, and the dict checks refuse what would otherwise be written wrongly."""
import ctypes
import os
import json
import re
import subprocess
import sys

import numpy as np
import pytest

NAN = float("nan")
FORMATS = ("csv", "json", "parquet")


class CEventRecord(ctypes.Structure):
    _fields_ = [("event_type", ctypes.c_char_p), ("orbit_id", ctypes.c_char_p), ("object_id", ctypes.c_char_p),
                ("body", ctypes.c_char_p), ("body_naif_id", ctypes.c_int32), ("epoch_mjd_tdb", ctypes.c_double),
                ("distance_au", ctypes.c_double), ("distance_km", ctypes.c_double),
                ("relative_velocity_au_day", ctypes.c_double), ("previous_kind", ctypes.c_uint8),
                ("regime_resolved_kind", ctypes.c_uint8)] + [
        (name, ctypes.c_double) for name in (
            "kappa", "threshold_below", "threshold_above", "two_body_energy", "jacobi_constant",
            "jacobi_constant_sigma", "jacobi_constant_l1", "jacobi_constant_l2")] + [
        ("n_periapses", ctypes.c_int32)] + [
        (name, ctypes.c_double) for name in (
            "impact_latitude_deg", "impact_longitude_deg", "impact_altitude_km", "shadow_fraction", "illumination",
            "relative_x", "relative_y", "relative_z", "relative_vx", "relative_vy", "relative_vz",
            "effective_radius_au", "effective_radius_km", "sigma_distance_au", "ip_linear", "ip_second_order",
            "nonlinearity", "ip_agm", "ip_mc")]


EPHEMERIS_VALUES = ("ra_deg", "dec_deg", "rho_au", "vrho_au_day", "vra_deg_day", "vdec_deg_day", "light_time_days",
                    "phase_angle_deg", "elongation_deg", "heliocentric_distance_au", "mag", "mag_sigma",
                    "zenith_angle_deg", "azimuth_deg", "hour_angle_deg", "lunar_elongation_deg",
                    "position_angle_deg", "sky_rate_deg_day")


class CEphemerisEntry(ctypes.Structure):
    _fields_ = [("orbit_id", ctypes.c_char_p), ("epoch_mjd_tdb", ctypes.c_double)] + [
        (name, ctypes.c_double) for name in EPHEMERIS_VALUES] + [
        ("obs_code", ctypes.c_char * 4), ("has_covariance", ctypes.c_uint8), ("covariance", ctypes.c_double * 36),
        ("aberrated_state", ctypes.c_double * 6), ("has_aberrated_covariance", ctypes.c_uint8),
        ("aberrated_covariance", ctypes.c_double * 36)]


RESIDUAL_METRICS = ("rejection_criterion", "rejection_threshold", "rejection_effective_threshold",
                    "rejection_information_loss", "cooks_distance", "leverage", "fractional_information",
                    "along_track_arcsec", "cross_track_arcsec", "along_track_error_arcsec",
                    "cross_track_error_arcsec", "track_position_angle_deg", "influence_information_loss",
                    "along_cross_covariance_arcsec2")


class CResidual(ctypes.Structure):
    _fields_ = [("obs_id", ctypes.c_char_p), ("object_id", ctypes.c_char_p), ("obs_code", ctypes.c_char * 4),
                ("ast_cat", ctypes.c_char_p), ("epoch_mjd_tdb", ctypes.c_double),
                ("ra_residual_arcsec", ctypes.c_double), ("dec_residual_arcsec", ctypes.c_double),
                ("chi2", ctypes.c_double), ("dof", ctypes.c_int32), ("probability", ctypes.c_double),
                ("selected", ctypes.c_uint8), ("residual_cov_ra", ctypes.c_double),
                ("residual_cov_dec", ctypes.c_double), ("residual_cov_corr", ctypes.c_double),
                ("rejection_reason", ctypes.c_int32)] + [(m, ctypes.c_double) for m in RESIDUAL_METRICS] + [
        ("radar_residual", ctypes.c_double), ("radar_chi2", ctypes.c_double), ("radar_probability", ctypes.c_double),
        ("radar_variance", ctypes.c_double), ("radar_dof", ctypes.c_int32), ("has_radar", ctypes.c_uint8),
        ("radar_kind", ctypes.c_uint8)]


@pytest.fixture(scope="module")
def lib():
    return ctypes.CDLL(os.environ["KORVANIS_TEST_ENGINE"])


def c_write(lib, table, fmt, path, records):
    array = (type(records[0]) * len(records))(*records) if records else None
    fn = getattr(lib, f"korvanis_{table}_write_{fmt}")
    fn.argtypes = [ctypes.c_char_p, ctypes.c_void_p, ctypes.c_size_t]
    assert fn(str(path).encode(), ctypes.cast(array, ctypes.c_void_p) if array is not None else None,
              len(records)) == 0


def same_bytes(k, lib, tmp_path, table, records, python_dict):
    for fmt in FORMATS:
        ours, theirs = tmp_path / f"py.{fmt}", tmp_path / f"c.{fmt}"
        getattr(k, f"_write_{table}_{fmt}")(str(ours), python_dict)
        c_write(lib, table, fmt, theirs, records)
        assert ours.read_bytes() == theirs.read_bytes(), fmt


EVENT_FLOATS = [name for name, kind in CEventRecord._fields_ if kind is ctypes.c_double and name != "epoch_mjd_tdb"]


def test_events_carry_every_column_the_dict_gives(k, lib, tmp_path):
    n = 3
    events = {"orbit_ids": ["o0", "o1", "o2"], "event_types": ["close_approach", "impact", "shadow_entry"],
              "bodies": ["x", "mars", ""], "body_naif_ids": np.array([399, 0, 2000433], np.int32),
              "epochs": np.array([60000.25, 60001.5, 60002.75]), "object_ids": ["a", "b", "c"],
              "n_periapses": np.array([2, -1, 0], np.int32), "previous_kind": np.array([1, -1, 3], np.int16),
              "regime_resolved_kind": np.array([-1, 4, 0], np.int16)}
    for j, name in enumerate(EVENT_FLOATS):
        events[name] = np.array([j + 0.5 + i / 8 for i in range(n)])
    events["ip_mc"][1] = NAN
    bodies = [(b"Earth", 399), (b"Mars Barycenter", 4), (b"asteroid_433", 2000433)]
    records = []
    for i in range(n):
        r = CEventRecord(event_type=events["event_types"][i].encode(), orbit_id=events["orbit_ids"][i].encode(),
                         object_id=events["object_ids"][i].encode(), body=bodies[i][0], body_naif_id=bodies[i][1],
                         epoch_mjd_tdb=events["epochs"][i], n_periapses=int(events["n_periapses"][i]),
                         previous_kind=[1, 255, 3][i], regime_resolved_kind=[255, 4, 0][i])
        for name in EVENT_FLOATS:
            setattr(r, name, events[name][i])
        records.append(r)
    same_bytes(k, lib, tmp_path, "events", records, events)
    # The kinds as int32 and under the table's own name for the new kind write the same file.
    table_named = {key: value for key, value in events.items() if key != "regime_resolved_kind"}
    table_named.update(previous_kind=events["previous_kind"].astype(np.int32),
                       resolved_kind=events["regime_resolved_kind"].astype(np.int32))
    same_bytes(k, lib, tmp_path, "events", records, table_named)


def minimal_events(**changes):
    d = {"orbit_ids": ["o0"], "event_types": ["impact"], "bodies": [""], "body_naif_ids": np.array([399], np.int32),
         "epochs": np.array([60000.0])}
    d.update(changes)
    return d


@pytest.mark.parametrize("changes, message", [
    ({"body_naif_ids": np.array([3], np.int32)}, "row 0: body_naif_ids 3 names no body"),
    ({"body_naif_ids": np.array([0], np.int32), "bodies": ["vulcan"]}, "row 0: "),
    ({"previous_kind": np.array([255], np.int32)}, "row 0: previous_kind 255 is neither"),
    ({"regime_resolved_kind": np.array([-2], np.int16)}, "row 0: regime_resolved_kind -2 is neither"),
    ({"regime_resolved_kind": np.array([1], np.int16), "resolved_kind": np.array([1], np.int32)},
     "'regime_resolved_kind' and 'resolved_kind' name the same column: give one of them"),
    ({"previous_kind": np.array([1, 2], np.int16)}, "previous_kind has 2 entries but orbit_ids has 1: one entry per event"),
    ({"kappa": np.array([1.0, 2.0])}, "kappa has 2 entries but orbit_ids has 1: one entry per event"),
    ({"epochs": np.array([], np.float64)}, "epochs has 0 entries but orbit_ids has 1: one entry per event"),
    ({"event_types": ["close_approach", "impact"]}, "event_types has 2 entries but orbit_ids has 1"),
    ({"n_periapses": np.array([-2], np.int32)}, "row 0: n_periapses -2 is neither a count nor -1"),
])
def test_events_refuse_what_the_table_cannot_carry(k, tmp_path, changes, message):
    path = tmp_path / "e.csv"
    with pytest.raises(ValueError, match="^" + message.replace("(", r"\(")):
        k._write_events_csv(str(path), minimal_events(**changes))
    assert not path.exists()


def test_ephemeris_matches_the_c_writer_and_leaves_absent_ranges_unknown(k, lib, tmp_path):
    entries = {"orbit_ids": ["o0", "o1"], "obs_codes": ["I41", "XY1"],
               "epoch_mjd_tdb": np.array([60000.5, 60010.25]), "ra_deg": np.array([10.5, 20.25]),
               "dec_deg": np.array([-5.5, 7.75])[::-1].copy()[::-1], "mag": np.array([18.5, NAN]),
               "zenith_angle": np.array([30.0, 40.0])}
    records = []
    for i in range(2):
        e = CEphemerisEntry(orbit_id=[b"o0", b"o1"][i], epoch_mjd_tdb=entries["epoch_mjd_tdb"][i],
                            obs_code=[b"I41", b"XY1"][i])
        for name in EPHEMERIS_VALUES:
            setattr(e, name, NAN)
        e.ra_deg, e.dec_deg = entries["ra_deg"][i], entries["dec_deg"][i]
        e.mag, e.zenith_angle_deg = entries["mag"][i], entries["zenith_angle"][i]
        for j in range(36):
            e.covariance[j] = NAN
            e.aberrated_covariance[j] = NAN
        for j in range(6):
            e.aberrated_state[j] = NAN
        records.append(e)
    same_bytes(k, lib, tmp_path, "ephemeris", records, entries)
    k._write_ephemeris_csv(str(tmp_path / "e.csv"), entries)
    header, first = (tmp_path / "e.csv").read_text().splitlines()[:2]
    row = dict(zip(header.split(","), first.split(",")))
    assert row["rho_au"] != "0" and row["vra_deg_day"] != "0", row
    # An id holding a NUL byte is refused, not written as "".
    with pytest.raises(RuntimeError, match=r"^orbit_id contains a NUL byte: o\x001 \(code -1\)$"):
        k._write_ephemeris_csv(str(tmp_path / "nul.csv"), dict(entries, orbit_ids=["o0", "o\x001"]))
    assert not (tmp_path / "nul.csv").exists()


def residuals_dict(**changes):
    n = 3
    d = {"ra_residuals_arcsec": np.array([0.5, -0.25, 1.5]), "dec_residuals_arcsec": np.array([0.125, 0.0, -2.0]),
         "chi2": np.array([1.0, 2.0, 3.0]), "probability": np.array([0.9, 0.8, 0.7]),
         "selected": np.array([1, 0, 1], np.uint8), "obs_ids": ["a1", "", None], "object_ids": ["433", "", "433"],
         "obs_codes": ["F51", "W84", ""], "ast_cats": ["Gaia2", None, ""],
         "rejection_reasons": ["accepted", "Accepted", "never_absorbed"], "radar_kinds": ["", "DOPPLER", "delay"],
         "epochs": np.array([60000.0, 60001.0, 60002.0]), "dofs": [2, 1, 2], "radar_dofs": [0, 1, 1],
         "radar_residuals": np.array([9.0, 0.5, 1.5]), "radar_chi2s": np.array([9.0, 0.25, 2.25]),
         "radar_probabilities": np.array([9.0, 0.6, 0.4]), "radar_variances": np.array([9.0, NAN, 4.0])}
    keys = ["residual_cov_ras", "residual_cov_decs", "residual_cov_corrs", "rejection_criterions",
            "rejection_thresholds", "rejection_effective_thresholds", "rejection_information_losses",
            "cooks_distances", "leverages", "fractional_informations", "along_tracks", "cross_tracks",
            "along_track_errors", "cross_track_errors", "track_position_angles", "influence_information_losses",
            "along_cross_covariances"]
    for j, key in enumerate(keys):
        d[key] = np.array([j + 0.25 * i for i in range(n)])
    d.update(changes)
    return {key: value for key, value in d.items() if value is not None}, keys


def test_residuals_match_the_c_writer(k, lib, tmp_path):
    d, keys = residuals_dict()
    records = []
    for i in range(3):
        r = CResidual(obs_id=[b"a1", None, None][i], object_id=[b"433", None, b"433"][i],
                      obs_code=[b"F51", b"W84", b""][i], ast_cat=[b"Gaia2", None, None][i],
                      epoch_mjd_tdb=d["epochs"][i], ra_residual_arcsec=d["ra_residuals_arcsec"][i],
                      dec_residual_arcsec=d["dec_residuals_arcsec"][i], chi2=d["chi2"][i], dof=d["dofs"][i],
                      probability=d["probability"][i], selected=int(d["selected"][i]),
                      rejection_reason=[0, -1, 14][i])
        r.residual_cov_ra, r.residual_cov_dec, r.residual_cov_corr = (d[key][i] for key in keys[:3])
        for m, key in zip(RESIDUAL_METRICS, keys[3:]):
            setattr(r, m, d[key][i])
        if i == 0:
            r.radar_residual = r.radar_chi2 = r.radar_probability = r.radar_variance = NAN
        else:
            r.has_radar, r.radar_kind, r.radar_dof = 1, [0, 1, 0][i], d["radar_dofs"][i]
            r.radar_residual, r.radar_chi2 = d["radar_residuals"][i], d["radar_chi2s"][i]
            r.radar_probability, r.radar_variance = d["radar_probabilities"][i], d["radar_variances"][i]
        records.append(r)
    same_bytes(k, lib, tmp_path, "residuals", records, d)


def test_absent_residual_columns_take_their_defaults(k, lib, tmp_path):
    # Only the required columns: two degrees of freedom a row, NaN for every
    # absent value, no ids, not evaluated, and no radar block.
    d = {"ra_residuals_arcsec": np.array([0.5, -0.25]), "dec_residuals_arcsec": np.array([0.125, 3.0]),
         "selected": np.array([0, 1], np.uint8)}
    records = []
    for i in range(2):
        r = CResidual(obs_code=b"", epoch_mjd_tdb=NAN, ra_residual_arcsec=d["ra_residuals_arcsec"][i],
                      dec_residual_arcsec=d["dec_residuals_arcsec"][i], chi2=NAN, dof=2, probability=NAN,
                      selected=int(d["selected"][i]), residual_cov_ra=NAN, residual_cov_dec=NAN,
                      residual_cov_corr=NAN, rejection_reason=-1)
        for m in RESIDUAL_METRICS:
            setattr(r, m, NAN)
        r.radar_residual = r.radar_chi2 = r.radar_probability = r.radar_variance = NAN
        records.append(r)
    same_bytes(k, lib, tmp_path, "residuals", records, d)


@pytest.mark.parametrize("changes, error, message", [
    ({"ra_residuals_arcsec": None}, ValueError, "missing 'ra_residuals_arcsec'"),
    ({"ra_residuals_arcsec": None, "ra_residual_arcsec": np.array([0.5, 0.5, 0.5])}, ValueError,
     "missing 'ra_residuals_arcsec'"),
    ({"selected": None}, ValueError, "missing 'selected'"),
    ({"chi2": np.array([1.0, 2.0])}, ValueError,
     "chi2 has 2 entries but ra_residuals_arcsec has 3: one entry per residual"),
    ({"obs_codes": ["F51"]}, ValueError, "obs_codes has 1 entries but ra_residuals_arcsec has 3"),
    ({"selected": np.array([1.0, 0.0, 1.0])}, TypeError, "argument 'selected': expected a 1-D uint8 or bool array"),
    ({"selecteds": np.array([True, False, True])}, ValueError,
     "'selected' and 'selecteds' name the same column: give one of them"),
    ({"radar_dofs": [0, None, 1], "dofs": [2, None, 2]}, TypeError, "argument 'dofs'"),
    ({"dofs": [2, 2 ** 31, 2]}, OverflowError, "argument 'dofs': out of range"),
])
def test_residuals_refuse_missing_and_uneven_columns(k, tmp_path, changes, error, message):
    d, _ = residuals_dict(**changes)
    path = tmp_path / "r.csv"
    with pytest.raises(error, match="^" + message):
        k._write_residuals_csv(str(path), d)
    assert not path.exists()


# A cut code would name another station, so both writers refuse it whole.
@pytest.mark.parametrize("write, code, reason", [
    ("_write_residuals_csv", "W84A", "is longer than 3 bytes; 4-character MPC codes are not yet supported by the "
                                     "engine's observatory registry"),
    ("_write_residuals_json", "W\x008", "contains a NUL byte"),
    ("_write_ephemeris_csv", "XY12", "is longer than 3 bytes; 4-character MPC codes"),
])
def test_writers_refuse_codes_they_would_cut(k, tmp_path, write, code, reason):
    if "residuals" in write:
        d, _ = residuals_dict(obs_codes=["F51", code, ""])
    else:
        d = {"orbit_ids": ["o0", "o1"], "obs_codes": ["I41", code], "epoch_mjd_tdb": np.array([60000.5, 60010.25]),
             "ra_deg": np.array([10.5, 20.25]), "dec_deg": np.array([-5.5, 7.75])}
    path = tmp_path / "t.out"
    with pytest.raises(RuntimeError, match="^" + re.escape(f'observatory code "{code}" {reason}')):
        getattr(k, write)(str(path), d)
    assert not path.exists()


def test_events_without_the_optional_columns_write_none_and_nan(k, tmp_path):
    path = tmp_path / "e.csv"
    k._write_events_csv(str(path), minimal_events(body_naif_ids=np.array([-1], np.int32), bodies=["Mars"]))
    header, row = path.read_text().splitlines()
    row = dict(zip(header.split(","), row.split(",")))
    assert (row["body"], row["body_naif_id"]) == ("Mars Barycenter", "4")
    assert (row["n_periapses"], row["previous_kind"], row["resolved_kind"]) == ("-1", "-1", "-1")
    assert {row[name] for name in EVENT_FLOATS} == {"NaN"}


def test_writers_report_paths_and_engine_failures(k, tmp_path):
    d, _ = residuals_dict()
    with pytest.raises(TypeError, match="argument 'path'"):
        k._write_residuals_csv(b"r.csv", d)
    with pytest.raises(TypeError, match="argument 'residuals'"):
        k._write_residuals_csv(str(tmp_path / "r.csv"), list(d.items()))
    with pytest.raises(ValueError, match=r"^argument 'path': embedded null byte$"):
        k._write_residuals_json(str(tmp_path / "r\x00.json"), d)
    # A file that cannot be made is said as open() says it: the errno's OSError naming the file.
    for path, error in ((tmp_path / "missing" / "e.parquet", FileNotFoundError), (tmp_path, IsADirectoryError)):
        with pytest.raises(error) as e:
            k._write_events_parquet(path, minimal_events())
        assert type(e.value) is error and e.value.filename == str(path)
    assert k._write_events_csv(path=str(tmp_path / "e.csv"), events=minimal_events()) is None


# _query_horizons answers under its own keys; the ephemeris writers take the
# table's. Each pair, pinned: the answer's key, then the writer's.
HORIZONS_TO_WRITER = [("orbit_id", "orbit_ids"), ("obs_code", "obs_codes"), ("epoch", "epoch_mjd_tdb"),
                      ("ra", "ra_deg"), ("dec", "dec_deg"), ("rho", "rho_au"), ("vrho", "vrho_au_day"),
                      ("vra", "vra_deg_day"), ("vdec", "vdec_deg_day"), ("light_time", "light_time_days"),
                      ("phase_angle", "phase_angle_deg"), ("elongation", "elongation_deg"),
                      ("heliocentric_distance", "heliocentric_distance_au"), ("mag", "mag"),
                      ("mag_sigma", "mag_sigma")]


def test_a_horizons_answer_reaches_the_ephemeris_table_as_it_is(k, tmp_path):
    answer = {"orbit_id": ["433", "433"], "object_id": ["", ""], "obs_code": ["I41", "I41"]}
    for j, (key, _) in enumerate(HORIZONS_TO_WRITER[2:]):
        answer[key] = np.array([0.1 * (j + 1), 0.1 * (j + 1) + 0.5])
    k._write_ephemeris_csv(str(tmp_path / "as_is.csv"), answer)
    entries = {writer: answer[key] for key, writer in HORIZONS_TO_WRITER}
    path = tmp_path / "e.csv"
    k._write_ephemeris_csv(str(path), entries)
    assert (tmp_path / "as_is.csv").read_bytes() == path.read_bytes()
    header, *rows = path.read_text().splitlines()
    columns = header.split(",")
    table = [dict(zip(columns, row.split(","))) for row in rows]
    for key, writer in HORIZONS_TO_WRITER:
        column = "orbit_id" if writer == "orbit_ids" else "obs_code" if writer == "obs_codes" else writer
        for i, row in enumerate(table):
            want = answer[key][i]
            assert (row[column] == want) if isinstance(want, str) else (float(row[column]) == want), (key, writer)


def test_residuals_without_the_optional_columns_write_the_table_defaults(k, lib, tmp_path):
    # Only the rows' residual in RA and the selection: every other cell is the
    # table's default (two degrees of freedom, reason not evaluated, NaN, no
    # radar part), and any nonzero selection code counts as selected.
    d = {"ra_residuals_arcsec": np.array([0.5, -0.25, 1.5]), "selected": np.array([3, 0, 1], np.uint8)}
    records = []
    for i in range(3):
        r = CResidual(ra_residual_arcsec=d["ra_residuals_arcsec"][i], selected=[1, 0, 1][i], dof=2,
                      rejection_reason=-1)
        for name, kind in CResidual._fields_:
            if kind is ctypes.c_double and name != "ra_residual_arcsec":
                setattr(r, name, NAN)
        records.append(r)
    same_bytes(k, lib, tmp_path, "residuals", records, d)


def test_every_table_writer_takes_a_path_object(k, tmp_path):
    d, _ = residuals_dict()
    k._write_residuals_csv(tmp_path / "r.csv", d)
    k._write_events_json(tmp_path / "e.json", minimal_events())
    k._write_ephemeris_csv(tmp_path / "p.csv", {"orbit_ids": ["o"], "obs_codes": ["500"],
                                               "epoch_mjd_tdb": np.array([60000.0]), "ra_deg": np.array([1.5]),
                                               "dec_deg": np.array([-2.5])})
    assert (tmp_path / "r.csv").read_text().count("\n") == len(d["ra_residuals_arcsec"]) + 1
    assert json.loads((tmp_path / "e.json").read_text())[0]["epoch_mjd_tdb"] == 60000.0
    assert "1.5" in (tmp_path / "p.csv").read_text()


# A column that passes for an ndarray and empties the caller's dict when its
# class is asked (isinstance asks a foreign object): a writer reading the
# caller's dict finds its later columns gone (or, once the values are freed,
# reads freed memory); one reading its own copy writes what it was given. In
# an interpreter of its own under the debug allocator, so a crash fails this test.
HOSTILE = """
import array, pathlib, sys, numpy as np, _korvanis_rs as k
class Clearing(array.array):
    @property
    def __class__(self):
        d.clear()
        return np.ndarray
out = pathlib.Path(sys.argv[1])
for write, d, key, typecode, value in (
        (k._write_events_json, {"orbit_ids": ["o0"], "event_types": ["impact"], "bodies": [""],
                                "epochs": np.array([60000.25])}, "body_naif_ids", "i", 399),
        (k._write_orbits_json, {"orbit_ids": ["a"], "object_ids": [None], "elements": np.ones((1, 6)),
                                "representation": ["cartesian"], "frame": ["icrf"], "origin": np.array([10], np.int32)},
         "epoch_mjd_tdb", "d", 60000.25)):
    d[key] = Clearing(typecode, [value])
    write(out, d)
    assert d == {}
    print(out.read_text().count("60000.25"))
"""


def test_writers_read_a_private_copy_of_their_dict(k, tmp_path):
    p = subprocess.run([sys.executable, "-c", HOSTILE, str(tmp_path / "x.csv")], capture_output=True, text=True,
                       timeout=120, env=dict(os.environ, PYTHONMALLOC="malloc_debug"))
    assert p.returncode == 0, p.stderr
    assert p.stdout.split() == ["1", "1"], p.stdout
