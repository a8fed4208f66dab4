"""Orbit determination through Python on the sample data directory, on
synthetic astrometry of a two-body orbit (Earth from python3-jplephem): the
same observations given as ADES text, as an ADES file and as the flat
observation dict must give bit-identical results, equal to those of the C
interface called directly through ctypes on the same records."""
import ctypes
import math
import os
import pathlib
import sys

import numpy as np
import pytest
from jplephem.spk import SPK

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from fake_engine import COpticalObservation  # noqa: E402  (the C record layout, shared with the fake's tests)

SAMPLE = os.environ["KORVANIS_TEST_SAMPLE_DATA"]
KM_PER_AU = 149597870.7
C_AU_PER_DAY = 299792.458 * 86400.0 / KM_PER_AU
GM_SUN = 0.01720209895 ** 2
EPS = math.radians(84381.448 / 3600.0)
T0 = 60400.0  # MJD of the osculating elements
# Three nights a few days apart, two exposures a night: enough for an initial orbit and a short fit.
EPOCHS = [T0 - 5.0, T0 - 4.98, T0, T0 + 0.02, T0 + 5.0, T0 + 5.02]
CONFIG = {"force_model": "standard", "debiasing": {"enabled": False}, "weighting": {"preset": "none"},
          "output_epoch": {"mode": "explicit", "mjd_tdb": T0}, "origin": {"mode": "explicit", "naif_id": 10}}


def heliocentric(t):
    """A main-belt orbit (a 2.6 AU, e 0.12, i 8 deg) in ICRF equatorial axes, AU."""
    a, e, inc, node, peri, m0 = 2.6, 0.12, math.radians(8.0), math.radians(40.0), math.radians(75.0), 0.3
    m = m0 + math.sqrt(GM_SUN / a ** 3) * (t - T0)
    big_e = m
    for _ in range(30):
        big_e -= (big_e - e * math.sin(big_e) - m) / (1 - e * math.cos(big_e))
    x, y = a * (math.cos(big_e) - e), a * math.sqrt(1 - e * e) * math.sin(big_e)

    def rz(v, ang):
        c, s = math.cos(ang), math.sin(ang)
        return np.array([c * v[0] - s * v[1], s * v[0] + c * v[1], v[2]])

    def rx(v, ang):
        c, s = math.cos(ang), math.sin(ang)
        return np.array([v[0], c * v[1] - s * v[2], s * v[1] + c * v[2]])

    ecliptic = rz(rx(rz(np.array([x, y, 0.0]), peri), inc), node)
    return rx(ecliptic, EPS)


def observations():
    """(obs_time, ra, dec) of geocentric astrometry with light time, from the kernel's Earth and Sun.
    EPOCHS are UTC; 2024 has TT - UTC = 69.184 s, and TDB - TT (below 2 ms) is left out."""
    kernel = SPK.open(os.path.join(SAMPLE, "de405.bsp"))
    try:
        rows = []
        for t_utc in EPOCHS:
            t = t_utc + 69.184 / 86400.0
            jd = t + 2400000.5
            earth = (kernel[0, 3].compute(jd) + kernel[3, 399].compute(jd)) / KM_PER_AU
            tau = 0.0
            for _ in range(4):
                target = heliocentric(t - tau) + kernel[0, 10].compute(jd - tau) / KM_PER_AU
                rho = target - earth
                tau = np.linalg.norm(rho) / C_AU_PER_DAY
            ra = math.degrees(math.atan2(rho[1], rho[0])) % 360.0
            dec = math.degrees(math.asin(rho[2] / np.linalg.norm(rho)))
            seconds = round((t_utc - math.floor(t_utc)) * 86400.0)
            day = np.datetime64("1858-11-17") + np.timedelta64(int(math.floor(t_utc)), "D")
            stamp = f"{day}T{seconds // 3600:02d}:{seconds // 60 % 60:02d}:{seconds % 60:02d}Z"
            rows.append((stamp, round(ra, 7), round(dec, 7)))
        return rows
    finally:
        kernel.close()


def ades_text(rows):
    lines = ["permID|provID|stn|obsTime|ra|dec|rmsRA|rmsDec|mode"]
    lines += [f"|2024 XK1|500|{stamp}|{ra!r}|{dec!r}|0.5|0.5|CCD" for stamp, ra, dec in rows]
    return "\n".join(lines) + "\n"


def flat_dict(rows):
    n = len(rows)
    return {"perm_id": [None] * n, "prov_id": ["2024 XK1"] * n, "stn": ["500"] * n,
            "obs_time": [r[0] for r in rows], "ra": np.array([r[1] for r in rows]),
            "dec": np.array([r[2] for r in rows]), "rms_ra": np.full(n, 0.5), "rms_dec": np.full(n, 0.5),
            "mode": ["CCD"] * n}


def c_inputs(rows, output_representation=0, origin=10, station_biases=None):
    """The engine library, a context of its own over the same data directory, hand-built C records of `rows`
    and the C configuration that CONFIG means (with the output representation and origin given, and with
    station biases fitted when `station_biases` gives their prior sigma and minimum count), plus the
    buffers those point into, to be kept alive while they are used."""
    lib = ctypes.CDLL(os.environ["KORVANIS_TEST_ENGINE"])
    lib.korvanis_context_from_data_dir_with.restype = ctypes.c_void_p
    lib.korvanis_context_from_data_dir_with.argtypes = [ctypes.c_char_p, ctypes.c_void_p]
    lib.korvanis_context_free.argtypes = [ctypes.c_void_p]
    lib.korvanis_determine.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p,
                                       ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p,
                                       ctypes.c_void_p]
    lib.korvanis_determine_results_free.argtypes = [ctypes.c_void_p]
    options = ctypes.create_string_buffer(8)  # refresh off (2), tier standard (3)
    ctypes.memmove(options, bytes([2, 0, 0, 0, 3, 0, 0, 0]), 8)
    context = lib.korvanis_context_from_data_dir_with(os.path.join(SAMPLE, "datadir").encode(), options)
    assert context
    records = (COpticalObservation * len(rows))()
    for rec, (stamp, ra, dec) in zip(records, rows):
        for name in ("ctr", "pos1", "pos2", "pos3", "rms_corr", "mag", "rms_mag", "phot_ap", "log_snr", "seeing",
                     "exp", "rms_fit"):
            setattr(rec, name, math.nan)
        rec.prov_id, rec.stn, rec.obs_time, rec.mode = b"2024 XK1", b"500", stamp.encode(), b"CCD"
        rec.ra, rec.dec, rec.rms_ra, rec.rms_dec, rec.n_stars = ra, dec, 0.5, 0.5, -1
    layer = ctypes.create_string_buffer(56)
    ctypes.memmove(layer, (ctypes.c_int32 * 1)(1), 4)  # nightly de-weighting
    for offset, value in ((24, math.nan), (32, math.nan), (48, 0.5)):
        ctypes.memmove(ctypes.addressof(layer) + offset, (ctypes.c_double * 1)(value), 8)
    config = ctypes.create_string_buffer(424)

    def put(offset, ctype, value):
        ctypes.memmove(ctypes.addressof(config) + offset, (ctype * 1)(value), ctypes.sizeof(ctype))

    u8, i32, u64, f64 = ctypes.c_uint8, ctypes.c_int32, ctypes.c_uint64, ctypes.c_double
    for offset, ctype, value in [
            (0, i32, 2), (8, f64, 1e-9), (16, u64, 3), (40, u8, 1), (41, u8, 0), (48, f64, 1.0), (56, i32, -1),
            (64, u64, ctypes.addressof(layer)), (72, u64, 1), (120, i32, 1), (124, i32, 10), (128, i32, 10),
            (136, f64, 30.0), (144, f64, 90.0), (152, f64, 30.0), (160, f64, 3.0), (168, f64, 1.0), (176, i32, 2),
            (184, f64, T0), (192, i32, 100), (200, f64, 1e-5), (208, u8, 1), (209, u8, 1), (212, i32, 2),
            (216, f64, 10.0), (224, f64, 3.0), (232, f64, 30.0), (240, i32, 50), (248, f64, 3.0), (256, f64, 1.0),
            (264, f64, 3.0), (272, f64, 7.0), (280, f64, 0.1), (296, f64, 0.3), (304, u64, 5), (320, u8, 1),
            (328, f64, 9.21), (336, f64, 1.0), (344, f64, 100.0), (352, f64, 8.0), (360, f64, 7.0),
            (368, i32, 4), (380, i32, output_representation), (124, i32, origin)]:
        put(offset, ctype, value)
    if station_biases is not None:
        put(288, u8, 1)
        put(296, f64, station_biases[0])
        put(304, u64, station_biases[1])
    return lib, context, records, config, (records, layer)


def c_interface(rows):
    """korvanis_determine on the C inputs of `rows`."""
    lib, context, records, config, keep = c_inputs(rows)
    out = ctypes.create_string_buffer(32)
    status = lib.korvanis_determine(context, records, len(rows), None, 0, None, 0, config, out)
    try:
        assert status == 0
        entries, n = ctypes.c_void_p.from_buffer(out, 0).value, ctypes.c_size_t.from_buffer(out, 8).value
        assert n == 1
        entry = ctypes.string_at(entries, 8224)
        as_doubles = lambda offset, count: list(np.frombuffer(entry, np.float64, count, offset))  # noqa: E731
        return {"delivered": entry[8] == 1, "orbit_epoch": as_doubles(16, 1)[0], "state": as_doubles(24, 6),
                "covariance": as_doubles(16 + 2760, 36),
                "iterations": int(np.frombuffer(entry, np.int32, 1, 16 + 2736)[0])}
    finally:
        lib.korvanis_determine_results_free(out)
        lib.korvanis_context_free(context)


STATE_KEYS = ["orbit_x", "orbit_y", "orbit_z", "orbit_vx", "orbit_vy", "orbit_vz"]


def test_text_file_and_flat_dict_give_the_c_interface_result(k, tmp_path):
    ctx = k
    rows = observations()
    text = ades_text(rows)
    path = tmp_path / "obs.psv"
    path.write_text(text)
    results = [ctx._determine({"ades": text}, CONFIG), ctx._determine({"ades_path": path}, CONFIG),
               ctx._determine(flat_dict(rows), CONFIG), ctx._determine(ctx._read_ades(text), CONFIG)]
    want = c_interface(rows)
    assert want["delivered"] and want["orbit_epoch"] == T0
    for got in results:
        assert got["unmatched_orbit_ids"] == []
        [obj] = got["objects"]
        assert obj["delivered"] and obj["object_id"] == "2024 XK1"
        assert obj["orbit_epoch"] == want["orbit_epoch"]
        assert [obj[key] for key in STATE_KEYS] == want["state"]
        assert obj["covariance"] == want["covariance"]
        assert obj["iterations"] == want["iterations"]
    # The fit found the orbit the astrometry was made from: ten days of geocentric
    # astrometry leave the distance loose (2e-5 AU off here, with a position sigma
    # near 4e-3 AU), while a wrong epoch, frame or origin would be 1e-2 AU off or more.
    truth = heliocentric(T0)
    fitted = np.array([results[0]["objects"][0][key] for key in STATE_KEYS[:3]])
    assert np.linalg.norm(fitted - truth) < 1e-4


STATION_BIAS_KEYS = ["station_bias_ra_arcsec", "station_bias_sigma_ra_arcsec", "station_bias_dec_arcsec",
                     "station_bias_sigma_dec_arcsec", "station_bias_significance"]


def c_station_biases(rows, sigma, min_obs):
    """korvanis_determine with station biases: (code, n_obs, ra, sigma_ra, dec, sigma_dec, significance) each."""
    lib, context, records, config, keep = c_inputs(rows, station_biases=(sigma, min_obs))
    out = ctypes.create_string_buffer(32)
    status = lib.korvanis_determine(context, records, len(rows), None, 0, None, 0, config, out)
    try:
        assert status == 0
        entry = ctypes.c_void_p.from_buffer(out, 0).value
        biases = ctypes.c_void_p.from_buffer_copy(ctypes.string_at(entry + 16 + 4144, 8)).value
        n = ctypes.c_size_t.from_buffer_copy(ctypes.string_at(entry + 16 + 4152, 8)).value
        got = []
        for i in range(n):
            raw = ctypes.string_at(biases + 80 * i, 80)
            code = ctypes.string_at(ctypes.c_void_p.from_buffer_copy(raw[:8]).value).decode()
            values = np.frombuffer(raw, np.float64, 4, 16)
            got.append((code, int(np.frombuffer(raw, np.uint64, 1, 8)[0]), *values,
                        np.frombuffer(raw, np.float64, 1, 72)[0]))
        return got
    finally:
        lib.korvanis_determine_results_free(out)
        lib.korvanis_context_free(context)


def test_station_biases_reach_python_as_the_c_interface_gives_them(k):
    """fit_station_biases with a station's minimum count met gives that station its estimate, in Python as in
    C; one more than the station's six observations gives none."""
    rows = observations()
    for min_obs, n_biases in ((6, 1), (7, 0)):
        config = dict(CONFIG, fit_station_biases=True,
                      station_radec={"sigma_prior_arcsec": 0.5, "min_obs_per_station": min_obs})
        [obj] = k._determine(flat_dict(rows), config)["objects"]
        assert obj["delivered"], obj.get("error")
        want = c_station_biases(rows, 0.5, min_obs)
        assert len(want) == n_biases
        assert obj["station_bias_obs_codes"] == [w[0] for w in want]
        assert obj["station_bias_n_obs"] == [w[1] for w in want]
        for j, key in enumerate(STATION_BIAS_KEYS):
            assert list(obj[key]) == [w[2 + j] for w in want], key
        assert obj["station_bias_timing_sec"] == [None] * n_biases
        if n_biases:
            # Six observations of one station over ten days cannot tell its bias from a shift of the orbit:
            # the estimate keeps (to rounding) the 0.5" of its prior, never more.
            [(code, n_obs, _, sigma_ra, _, sigma_dec, _)] = want
            assert (code, n_obs) == ("500", 6)
            assert 0 < sigma_ra <= 0.5 * (1 + 1e-9) and 0 < sigma_dec <= 0.5 * (1 + 1e-9)


def test_failed_objects_are_data(k):
    ctx = k
    rows = observations()[:2]  # one night: no initial orbit
    d = ctx._determine(flat_dict(rows), CONFIG)
    [obj] = d["objects"]
    assert obj["delivered"] is False and obj["object_id"] == "2024 XK1" and obj["error"]
    assert obj["error_kind"] in ("iod", "od")


def test_an_empty_observation_set_determines_no_object(k):
    empty = {key: (value[:0] if isinstance(value, np.ndarray) else []) for key, value in flat_dict([]).items()}
    assert k._determine(empty, CONFIG) == {"objects": [], "unmatched_orbit_ids": []}


def test_observations_from_unlisted_stations_are_set_aside_and_said_so(k):
    """G96 is a real site the sample's observatory list lacks: its records take no part in the fit, keep their
    rows with the reason, and the object's warnings count them."""
    d = flat_dict(observations())
    for key, value in list(d.items()):
        d[key] = np.concatenate([value, value[:2]]) if isinstance(value, np.ndarray) else value + value[:2]
    d["stn"][-2:] = ["G96", "G96"]
    with pytest.warns(UserWarning) as said:
        [obj] = k._determine(d, CONFIG)["objects"]
    assert obj["delivered"]
    assert obj["warnings"][0] == "2 of 8 observations set aside: unsupported_observatory (1 station: G96)"
    # Six angles over ten days from the geocentre, without parallax, fit an object riding 0.034 AU from
    # the Earth as well as the truth: the fit says so.
    assert [w.split(" (")[0] for w in obj["warnings"][1:]] == ["another orbit"]
    assert obj["covariance_trust"]["verdict"] == "multiple_solutions"
    # Heard as the reader's notes are, naming the object.
    assert [str(w.message) for w in said] == [f"{obj['object_id']}: {w}" for w in obj["warnings"]]


def test_a_determination_and_a_fit_go_to_the_orbit_writers_as_they_come(k, tmp_path):
    result = k._determine(flat_dict(observations()), dict(CONFIG, output_representation="keplerian"))
    [fit] = result["objects"]
    assert fit["delivered"] and fit["orbit_representation"] == "keplerian"
    failed = {"delivered": False, "object_id": "lost", "error": "x", "error_kind": "iod"}
    for write, read, given in ((k._write_orbits_csv, k._read_orbits_csv, dict(result, objects=[fit, failed])),
                               (k._write_orbits_json, k._read_orbits_json, fit),
                               (k._write_orbits_parquet, k._read_orbits_parquet, fit)):
        path = tmp_path / ("o." + write.__name__.rsplit("_", 1)[1])
        write(path, given)
        back = read(path)
        # The delivered object only, under its id, in its representation with the fitted numbers.
        assert back["orbit_ids"] == [fit["object_id"]] and back["object_ids"] == [fit["object_id"]]
        assert back["representation"] == ["keplerian"] and back["origin"][0] == fit["orbit_origin"]
        assert back["epoch_mjd_tdb"][0] == fit["orbit_epoch"]
        want = [fit[f"orbit_{c}"] for c in ("a", "e", "i", "raan", "ap", "ma")]
        assert np.allclose(back["elements"][0], want, rtol=1e-12, atol=0)
        assert np.allclose(back["covariance"][0], np.reshape(fit["orbit_covariance"], (6, 6)), rtol=1e-12, atol=0)
        assert back["has_covariance"][0] == 1


def test_a_tolerance_looser_than_propagation_takes_is_refused(k):
    with pytest.raises(RuntimeError, match=r"^epsilon: tolerance 1 is not usable: it must lie in \(0, 0\.001\] "
                                           r"\(code -1\)$"):
        k._determine(flat_dict(observations()), dict(CONFIG, epsilon=1.0))


@pytest.mark.parametrize("tol, text", [(math.nan, "must be finite, got NaN"), (-1.0, "must not be negative, got -1")])
def test_a_convergence_tolerance_that_is_not_a_tolerance_is_refused(k, tol, text):
    with pytest.raises(RuntimeError, match=rf"^convergence_tol {text} \(code -1\)$"):
        k._determine(flat_dict(observations()), dict(CONFIG, convergence_tol=tol))


def test_an_observation_without_a_usable_weight_says_so(k):
    """An rms of 1e300 arcsec squares beyond the doubles: that observation cannot be weighted, and its row
    says so rather than reporting a non-finite chi-square; the rest is fitted."""
    d = flat_dict(observations())
    d["rms_ra"][3] = d["rms_dec"][3] = 1e300
    [obj] = k._determine(d, CONFIG)["objects"]
    assert obj["delivered"], obj["error"]
    reasons = obj["rejection_reasons"]
    assert reasons.count("invalid_weight") == 1 and "non_finite_chi2" not in reasons
    assert not obj["selecteds"][reasons.index("invalid_weight")]



# ---- the ways out of a missing default debiasing table ----

@pytest.mark.parametrize("way", ["bias_dat_path", "KORVANIS_DATA_DIR", "enabled False"])
def test_a_missing_default_debiasing_table_names_the_ways_out_and_each_works(k, tmp_path, monkeypatch, way):
    table = pathlib.Path(SAMPLE) / "datadir" / "bias.dat"
    empty, holding = tmp_path / "empty", tmp_path / "holding"
    empty.mkdir()
    holding.mkdir()
    (holding / "bias.dat").write_bytes(table.read_bytes())
    monkeypatch.setenv("KORVANIS_DATA_DIR", str(empty))
    settings = {key: value for key, value in CONFIG.items() if key != "debiasing"}
    obs = flat_dict(observations())
    with pytest.raises(RuntimeError) as e:
        k._determine(obs, settings)
    text = str(e.value)
    for words in ("failed to load the default debiasing table: ", str(empty / "bias.dat"),
                  "{'debiasing': {'bias_dat_path': '" + str(table) + "'}}",
                  "set KORVANIS_DATA_DIR to a directory that holds bias.dat", "{'debiasing': {'enabled': False}}"):
        assert words in text, (words, text)
    if way == "bias_dat_path":
        settings["debiasing"] = {"bias_dat_path": table}
    elif way == "KORVANIS_DATA_DIR":
        monkeypatch.setenv("KORVANIS_DATA_DIR", str(holding))
    else:
        settings["debiasing"] = {"enabled": False}
    [fit] = k._determine(obs, settings)["objects"]
    assert fit["delivered"], fit


def test_the_debiasing_table_is_the_one_beside_the_file_named(k, tmp_path):
    """bias_dat_path names a file in the table's folder, whatever its own name; the folder's own path looks for
    the table in the folder above it."""
    table = pathlib.Path(SAMPLE) / "datadir" / "bias.dat"
    holding = tmp_path / "holding"
    holding.mkdir()
    (holding / "bias.dat").write_bytes(table.read_bytes())
    obs = flat_dict(observations())
    [fit] = k._determine(obs, dict(CONFIG, debiasing={"bias_dat_path": holding / "any name"}))["objects"]
    assert fit["delivered"], fit
    with pytest.raises(RuntimeError) as e:
        k._determine(obs, dict(CONFIG, debiasing={"bias_dat_path": holding}))
    assert str(e.value).startswith(f"failed to load debiasing table from {holding}: ") and str(tmp_path) in str(e.value)
