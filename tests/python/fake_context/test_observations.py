"""_read_ades and the observation dicts on the stand-in engine: every key of
its canned records as the module shows them, what text reaches the engine
(a path object, or a str of one line naming a regular file, opens a file),
and every engine array freed once."""
import ctypes
import gc
import math
import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from conftest import while_blocked
from fake_engine import last_optical, last_radar
from test_session_and_plan import ORBIT

OPTICAL_KEYS = ["perm_id", "prov_id", "trk_sub", "obs_id", "obs_sub_id", "trk_id", "stn", "mode", "prog", "sys", "ctr",
                "pos1", "pos2", "pos3", "obs_time", "ra", "dec", "rms_ra", "rms_dec", "rms_corr", "ast_cat", "mag",
                "rms_mag", "band", "phot_cat", "phot_ap", "log_snr", "seeing", "exp", "rms_fit", "n_stars", "notes",
                "remarks", "radar"]
RADAR_KEYS = ["perm_id", "prov_id", "trk_sub", "trx", "rcv", "obs_time", "observable", "delay", "rms_delay", "doppler",
              "rms_doppler", "frq", "com", "log_snr", "remarks"]
NAN = math.nan

# The canned records of the stand-in's reader, column by column (support/fake_engine.c).
EXPECTED_OPTICAL = {
    "perm_id": ["433", ""], "prov_id": ["1898 DQ", ""], "trk_sub": ["trk1", ""], "obs_id": ["obs-1", ""],
    "obs_sub_id": ["sub-1", ""], "trk_id": ["tid-1", ""], "stn": ["F51", "500"], "mode": ["CCD", ""],
    "prog": ["07", ""], "sys": ["ICRF_KM", ""], "ctr": [399.0, NAN], "pos1": [1.5, NAN], "pos2": [2.5, NAN],
    "pos3": [3.5, NAN], "obs_time": ["2024-01-02T03:04:05.678Z", "2024-01-03T00:00:00\ufffd"],
    "ra": [10.25, 11.0], "dec": [-5.125, NAN], "rms_ra": [0.15, 0.5], "rms_dec": [0.175, 0.75],
    "rms_corr": [0.03125, NAN], "ast_cat": ["Gaia2", ""], "mag": [17.5, NAN], "rms_mag": [0.09, NAN],
    "band": ["G", ""], "phot_cat": ["Gaia3", ""], "phot_ap": [4.5, NAN], "log_snr": [1.75, NAN],
    "seeing": [1.25, NAN], "exp": [30.5, NAN], "rms_fit": [0.0625, NAN], "n_stars": [42, -1], "notes": ["K", ""],
    "remarks": ["r\u00e9mark", ""],
}
EXPECTED_RADAR = {
    "perm_id": ["1566", "", ""], "prov_id": ["1949 MA", "", ""], "trk_sub": ["rt", "", ""],
    "trx": ["253", "253", ""], "rcv": ["251", "2579", "251"], "obs_time": ["2024-01-04T05:06:07Z", "", "t2"],
    "observable": ["delay", "doppler", "delay"], "delay": [123.5, NAN, 5.5], "rms_delay": [0.25, NAN, 0.125],
    "doppler": [NAN, -4.25, NAN], "rms_doppler": [NAN, 0.5, NAN], "frq": [8560.0, 2380.0, NAN],
    "com": [-1, 1, -1], "log_snr": [2.5, NAN, NAN], "remarks": ["rem", "", ""],
}


def same(a, b):
    return a == b or (isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b))


def check_columns(got, expected, keys):
    assert list(got) == keys
    for key, want in expected.items():
        column = got[key]
        if isinstance(want[0], str):
            assert isinstance(column, list) and column == want, key
        else:
            dtype = {"n_stars": np.int32, "com": np.int8}.get(key, np.float64)
            assert isinstance(column, np.ndarray) and column.dtype == dtype and column.ndim == 1, key
            assert all(same(float(x), float(y)) for x, y in zip(column, want)) and len(column) == len(want), key


def balanced(fake):
    allocs, frees, _ = fake.counts()
    return allocs == frees


def test_read_ades_shows_every_field_of_the_engine_records(k, fake):
    d = k._read_ades("x|y\n")
    check_columns(d, EXPECTED_OPTICAL, OPTICAL_KEYS)
    check_columns(d["radar"], EXPECTED_RADAR, RADAR_KEYS)
    assert fake.fake_last_text() == b"x|y\n"
    assert fake.counts()[0] > 0 and balanced(fake)


# What reaches the engine for each way of naming observations: a str without
# a line feed that names an existing regular file (through a symbolic link,
# relative to the working directory) is that file's content; any other str is
# the text itself; a path object always names a file.
@pytest.mark.parametrize("make, what", [
    (lambda d: str(d / "obs.psv"), "content"),
    (lambda d: d / "obs.psv", "content"),
    (lambda d: str(d / "link.psv"), "content"),
    (lambda d: "obs.psv", "content"),
    (lambda d: str(d / "obs.psv") + "\n", "itself"),
    (lambda d: "\n" + str(d / "obs.psv"), "itself"),
    (lambda d: str(d / "absent.psv"), "itself"),
    (lambda d: str(d), "itself"),
    (lambda d: str(d / "fifo"), "itself"),
    (lambda d: "     K19A12B  C2019 03 05.52345 12 30 15.123-05 45 12.34         18.5 VL     F51", "itself"),
], ids=["str", "path object", "symbolic link", "relative str", "line feed after", "line feed before",
        "no such file", "directory", "fifo", "one 80-column line"])
def test_what_a_str_or_a_path_names_reaches_the_engine(k, fake, tmp_path, monkeypatch, make, what):
    content = b"permID|stn\n433|F51\n"
    (tmp_path / "obs.psv").write_bytes(content)
    (tmp_path / "link.psv").symlink_to(tmp_path / "obs.psv")
    os.mkfifo(tmp_path / "fifo")
    monkeypatch.chdir(tmp_path)
    source = make(tmp_path)
    want = content if what == "content" else source.encode()
    key = "ades" if isinstance(source, str) else "ades_path"  # "ades" takes a str only
    for call in (lambda: k._read_ades(source), lambda: k.Session(source, {}),
                 lambda: k._determine({key: source}, {}), lambda: k._evaluate_single(ORBIT, {key: source}, {})):
        call()
        assert fake.fake_last_text() == want
    gc.collect()
    assert balanced(fake)


def test_ades_path_always_names_a_file_and_ades_wins(k, fake, tmp_path):
    content = b"permID|stn\n433|F51\n"
    f = tmp_path / "obs.psv"
    f.write_bytes(content)
    for path in (f, str(f)):
        k._determine({"ades_path": path}, {})
        assert fake.fake_last_text() == content
    k._determine({"ades": "433|F51 text\n", "ades_path": f}, {})
    assert fake.fake_last_text() == b"433|F51 text\n"
    assert balanced(fake)


# A file the system cannot open is said as open() says it: the OSError of its
# errno, with the path as its filename; one that opens but is no text names both.
@pytest.mark.parametrize("make, error, text", [
    (lambda p: p / "bad.txt", RuntimeError, "failed to read {}: stream did not contain valid UTF-8 (code -1)"),
    (lambda p: str(p / "bad.txt"), RuntimeError, "failed to read {}: stream did not contain valid UTF-8 (code -1)"),
    (lambda p: p, IsADirectoryError, "[Errno 21] Is a directory: '{}'"),
    (lambda p: p / "absent.txt", FileNotFoundError, "[Errno 2] No such file or directory: '{}'"),
])
def test_unreadable_files_name_the_path_and_the_reason(k, fake, tmp_path, make, error, text):
    (tmp_path / "bad.txt").write_bytes(b"433|F51\xff\n")
    path = make(tmp_path)
    for call in (lambda: k._read_ades(path), lambda: k._determine({"ades_path": path}, {}),
                 lambda: k.Session(path, {})):
        with pytest.raises(error) as e:
            call()
        assert type(e.value) is error and str(e.value) == text.format(path)
        if error is not RuntimeError:
            assert e.value.filename == str(path)
    assert fake.counts()[2] == 0


@pytest.mark.parametrize("special", ["fifo", "/dev/zero"])
def test_only_a_regular_file_is_read(tmp_path, special):
    # In an interpreter of its own with a deadline: a regression would hang on
    # the FIFO or read /dev/zero until memory runs out.
    path = tmp_path / "fifo" if special == "fifo" else pathlib.Path(special)
    if special == "fifo":
        os.mkfifo(path)
    script = textwrap.dedent(f"""
        import pathlib, _korvanis_rs as k
        k._initialize("/data")
        p = pathlib.Path({str(path)!r})
        for call in (lambda: k._read_ades(p), lambda: k.Session(p, {{}}), lambda: k._determine({{"ades_path": p}}, {{}})):
            try:
                call()
            except RuntimeError as e:
                print(e)
        # Named by a str, it is no file to read: the name is the text.
        for call in (lambda: k._read_ades(str(p)), lambda: k.Session(str(p), {{}}),
                     lambda: k._determine({{"ades": str(p)}}, {{}})):
            call()
            print("text")
    """)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.splitlines() == [f"failed to read {path}: not a regular file (code -1)"] * 3 + ["text"] * 3


@pytest.mark.parametrize("call", [
    lambda k, f: k._read_ades(f),
    lambda k, f: k._read_ades(f.read_text()),
    lambda k, f: k.Session(f, {}),
    lambda k, f: k._determine({"ades_path": f}, {}),
])
def test_reading_observations_lets_other_threads_run(k, fake, tmp_path, call):
    f = tmp_path / "obs.psv"
    f.write_text("permID|stn\n433|F51\n")
    assert while_blocked(fake, lambda: call(k, f)) is not None


@pytest.mark.parametrize("call", [
    lambda k, f: k._read_ades(f),
    lambda k, f: k._read_ades(f.read_text()),
    lambda k, f: k.Session(f, {}),
    lambda k, f: k.Session(f.read_text(), {}),
    lambda k, f: k._determine({"ades_path": f}, {}),
    lambda k, f: k._determine({"ades": f.read_text()}, {}),
    lambda k, f: k._evaluate_single(ORBIT, {"ades": f.read_text()}, {}),
])
def test_what_the_reader_passed_over_is_said(k, fake, tmp_path, call):
    import warnings
    f = tmp_path / "obs.psv"
    f.write_text("permID|stn\n433|F51\n")
    passed = tmp_path / "passed.psv"
    passed.write_text("permID|stn\n433|F51\npassed over\n")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        call(k, f)
        assert caught == []
        call(k, passed)
        assert [(w.category, str(w.message)) for w in caught] == [
            (UserWarning, "line 3: passed over"), (UserWarning, "line 7: passed over")]
    gc.collect()
    assert balanced(fake)
    # A filter that turns warnings into errors stops the call, with nothing left held.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="^line 3: passed over$"):
            call(k, passed)
    gc.collect()
    assert balanced(fake)


def test_refusals_before_the_engine(k, fake):
    with pytest.raises(RuntimeError, match=r"^input contains a NUL byte \(code -1\)$"):
        k._read_ades("433\0|F51\n")
    with pytest.raises(TypeError, match="argument 'path_or_content'"):
        k._read_ades(5)
    with pytest.raises(TypeError, match="argument 'path_or_content'"):
        k._read_ades(b"433|F51\n")
    with pytest.raises(TypeError):
        k._determine({"ades": None}, {})
    assert fake.counts()[2] == 0


def test_a_str_holding_a_nul_byte_is_text_even_when_what_precedes_it_names_a_file(k, fake, tmp_path):
    # The system would read the name only up to the NUL: that file must not be read in its place.
    f = tmp_path / "obs.psv"
    f.write_text("permID|stn\n433|F51\n")
    for call in (lambda s: k._read_ades(s), lambda s: k.Session(s, {}), lambda s: k._determine({"ades": s}, {})):
        with pytest.raises(RuntimeError, match=r"^input contains a NUL byte \(code -1\)$"):
            call(str(f) + "\0")
    assert fake.counts()[2] == 0


def test_engine_refusal_reaches_python_with_its_status(k, fake):
    fake.fail(-2, "ADES parse error: line 3")
    with pytest.raises(RuntimeError, match=r"^ADES parse error: line 3 \(code -2\)$"):
        k._read_ades("garbage\n")
    assert fake.counts()[0] == 0 and balanced(fake)


def flat_dict():
    """Two observations: the first with a value in every column, the second with every optional one absent."""
    stride = np.array([10.5, 0.0, 11.5, 0.0])[::2]  # a strided float64 view
    return {
        "perm_id": ["433", None], "prov_id": ["1898 DQ", ""], "stn": ["F51", ""],
        "obs_time": ["2024-01-02T03:04:05Z", "2024-01-03T00:00:00Z"], "ra": stride, "dec": np.array([-5.5, NAN]),
        "rms_ra": np.array([0.1, 0.2]), "rms_dec": np.array([0.3, 0.4]),
        **{key: [f"{key}-0", ""] for key in ("trk_sub", "mode", "sys", "ast_cat", "band", "phot_cat", "obs_id",
                                              "obs_sub_id", "trk_id", "prog", "notes", "remarks")},
        **{key: np.array([float(i + 1) / 8, NAN, 99.0]) for i, key in enumerate(
            ("ctr", "pos1", "pos2", "pos3", "rms_corr", "mag", "rms_mag", "phot_ap", "log_snr", "seeing", "exp",
             "rms_fit"))},
        "n_stars": np.array([7, -3, 5], dtype=np.int32), "radar": "ignored", "unknown": 1,
    }


OPTIONAL_TEXTS = ("trk_sub", "mode", "sys", "ast_cat", "band", "phot_cat", "obs_id", "obs_sub_id", "trk_id", "prog",
                  "notes", "remarks")
OPTIONAL_FLOATS = ("ctr", "pos1", "pos2", "pos3", "rms_corr", "mag", "rms_mag", "phot_ap", "log_snr", "seeing", "exp",
                   "rms_fit")


def test_flat_dict_reaches_the_engine_field_by_field(k, fake):
    k._determine(flat_dict(), {})
    assert [fake.fake_last_count(i) for i in range(3)] == [2, 0, 0]
    a, b = last_optical(fake, 0), last_optical(fake, 1)
    assert (a.perm_id, a.prov_id, a.stn, a.obs_time) == (b"433", b"1898 DQ", b"F51", b"2024-01-02T03:04:05Z")
    assert (a.ra, a.dec, a.rms_ra, a.rms_dec, a.n_stars) == (10.5, -5.5, 0.1, 0.3, 7)
    for key in OPTIONAL_TEXTS:
        assert getattr(a, key) == f"{key}-0".encode() and getattr(b, key) is None, key
    for i, key in enumerate(OPTIONAL_FLOATS):
        assert getattr(a, key) == (i + 1) / 8 and math.isnan(getattr(b, key)), key
    # None and "" are absent; an empty station is four zero bytes; NaN in dec passes.
    assert (b.perm_id, b.prov_id, bytes(b.stn), b.n_stars, b.ra) == (None, None, b"", -1, 11.5)
    assert ctypes.string_at(ctypes.addressof(b) + 48, 4) == bytes(4) and math.isnan(b.dec)
    assert balanced(fake)


@pytest.mark.parametrize("change, error, text", [
    (lambda d: d.pop("prov_id"), RuntimeError, "missing 'prov_id'"),
    (lambda d: d.pop("stn"), RuntimeError, "missing 'stn'"),
    (lambda d: d.pop("rms_dec"), RuntimeError, "missing 'rms_dec'"),
    (lambda d: d.update(ra=np.array([1.0])), RuntimeError, "observations dict has mismatched column lengths"),
    (lambda d: d.update(mag=np.array([1.0])), RuntimeError, "observations dict has mismatched column lengths"),
    (lambda d: d.update(perm_id=["a", "b", "c"]), RuntimeError, "observations dict has mismatched column lengths"),
    (lambda d: d.update(perm_id="433"), TypeError, "perm_id"),
    (lambda d: d.update(mode=None), TypeError, "mode"),
    (lambda d: d.update(stn=["F51", None]), TypeError, "stn"),
    (lambda d: d.update(band=["G", 5]), TypeError, "band"),
    (lambda d: d.update(ra=[1.0, 2.0]), TypeError, "ra"),
    (lambda d: d.update(mag=np.array([1, 2], dtype=np.float32)), TypeError, "mag"),
    (lambda d: d.update(n_stars=np.array([1, 2])), TypeError, "n_stars"),
    (lambda d: d.update(stn=["F51X", "500"]), RuntimeError,
     'observatory code "F51X" is longer than 3 bytes; 4-character MPC codes are not yet supported by the '
     "engine's observatory registry (code -1)"),
    (lambda d: d.update(notes=["a\0b", ""]), RuntimeError, "notes contains a NUL byte (code -1)"),
])
def test_flat_dict_refusals(k, fake, change, error, text):
    d = flat_dict()
    change(d)
    with pytest.raises(error) as e:
        k._determine(d, {})
    assert text in str(e.value)
    if error is RuntimeError:
        assert str(e.value) == text
    assert fake.fake_last_count(0) == 0 and balanced(fake)


def radar_rows():
    return {
        "obs_time": ["2024-01-04T05:06:07Z", "2024-01-05T00:00:00Z"], "observable": ["delay", "doppler"],
        "trx": ["253", "-14"], "rcv": ["251", "-14"], "perm_id": ["1566", None], "prov_id": ["", "1949 MA"],
        "trk_sub": [None, "t"], "remarks": ["r", ""], "delay": np.array([123.5, 9.0]),
        "rms_delay": np.array([0.25, 9.5]), "doppler": np.array([8.0, -4.25]), "rms_doppler": np.array([8.5, 0.5]),
        "frq": np.array([8560.0, 2380.0]), "log_snr": np.array([NAN, 2.5]), "com": np.array([1, 7], dtype=np.int8),
    }


def test_radar_rows_reach_the_engine_field_by_field(k, fake):
    k._determine(flat_dict(), {}, radar_dict=radar_rows())
    assert [fake.fake_last_count(i) for i in range(3)] == [2, 2, 0]
    a, b = last_radar(fake, 0), last_radar(fake, 1)
    assert (a.kind, a.delay, a.rms_delay, a.frq, a.com, a.perm_id, a.prov_id, a.trk_sub, a.remarks) == (
        0, 123.5, 0.25, 8560.0, 1, b"1566", None, None, b"r")
    assert math.isnan(a.doppler) and math.isnan(a.rms_doppler) and math.isnan(a.log_snr)
    assert (bytes(a.trx), bytes(a.rcv), a.obs_time) == (b"253", b"251", b"2024-01-04T05:06:07Z")
    assert (b.kind, b.doppler, b.rms_doppler, b.frq, b.com, b.log_snr, b.perm_id, b.prov_id, b.trk_sub) == (
        1, -4.25, 0.5, 2380.0, 255, 2.5, None, b"1949 MA", b"t")
    assert math.isnan(b.delay) and math.isnan(b.rms_delay) and bytes(b.trx) == b"-14"
    assert balanced(fake)


def test_a_radar_rows_centre_of_mass_flag_reaches_the_engine_as_given(k, fake):
    # 1 the centre of mass, 0 not, anything else unknown (255 in the record).
    d = radar_rows()
    for i in (0, 1):
        for given, want in ((0, 0), (1, 1), (-1, 255)):
            d["com"][i] = given
            k._determine(flat_dict(), {}, radar_dict=d)
            assert last_radar(fake, i).com == want, (i, given)
    assert balanced(fake)


@pytest.mark.parametrize("change, error, text", [
    (lambda d: d.pop("trx"), RuntimeError, "missing radar 'trx'"),
    (lambda d: d.pop("remarks"), RuntimeError, "missing radar 'remarks'"),
    (lambda d: d.update(delay=np.array([1.0, 2.0, 3.0])), RuntimeError, "radar dict has mismatched column lengths"),
    (lambda d: d.update(com=np.array([1], dtype=np.int8)), RuntimeError, "radar dict has mismatched column lengths"),
    (lambda d: d.update(observable=["Delay", "doppler"]), ValueError,
     "radar row 0: unknown observable 'Delay' (expected 'delay' or 'doppler')"),
    (lambda d: d.update(com=np.array([1, 0])), TypeError, "com"),
    # The observable and the station codes are required in every row: None is a wrong type there.
    (lambda d: d.update(observable=[None, "doppler"]), TypeError, "'observable'[0]: expected str, not 'NoneType'"),
    (lambda d: d.update(trx=[None, "-14"]), TypeError, "'trx'[0]: expected str, not 'NoneType'"),
    (lambda d: d.update(rcv=["251", None]), TypeError, "'rcv'[1]: expected str, not 'NoneType'"),
    # Codes are refused whole, never cut to another station's code.
    (lambda d: d.update(trx=["253", "DSS14"]), RuntimeError,
     'radar transmitter code "DSS14" is longer than 3 bytes; cutting it would name another station (code -1)'),
    (lambda d: d.update(rcv=["2579", "251"]), RuntimeError,
     'radar receiver code "2579" is longer than 3 bytes; cutting it would name another station (code -1)'),
])
def test_radar_refusals_leave_nothing_allocated(k, fake, change, error, text):
    d = radar_rows()
    change(d)
    with pytest.raises(error) as e:
        k._determine(flat_dict(), {}, radar_dict=d)
    assert text in str(e.value)
    if error is not TypeError:
        assert str(e.value) == text
    # The optical array made before a refused radar row is released too.
    assert fake.fake_last_count(0) == 0 and balanced(fake)


def test_radar_dict_without_rows_is_not_read_further(k, fake):
    for radar in ({"trx": 5}, {"obs_time": [], "observable": None}):
        k._determine(flat_dict(), {}, radar_dict=radar)
        assert fake.fake_last_count(1) == 0
    # A source in obs_dict brings its own radar rows; radar_dict is not looked at.
    k._determine({"ades": "x\n", "stn": 5}, {}, radar_dict={"obs_time": ["t"]})
    assert [fake.fake_last_count(i) for i in range(2)] == [2, 3]
    assert balanced(fake)


def test_the_read_dict_goes_back_as_obs_and_radar_dicts(k, fake):
    d = k._read_ades("x\n")
    d["radar"]["rcv"][1] = "257"  # the canned 4-byte code would be refused
    k._determine(d, {}, radar_dict=d["radar"])
    assert [fake.fake_last_count(i) for i in range(3)] == [2, 3, 0]
    a = last_optical(fake, 0)
    assert (a.perm_id, a.remarks, a.n_stars, a.mag, bytes(a.stn)) == (b"433", "r\u00e9mark".encode(), 42, 17.5, b"F51")
    assert last_optical(fake, 1).obs_time == "2024-01-03T00:00:00\ufffd".encode()
    r = last_radar(fake, 2)
    assert (r.kind, r.delay, r.rms_delay, r.com, bytes(r.trx)) == (0, 5.5, 0.125, 255, b"")
    assert balanced(fake)
