"""_read_ades and the observation dicts on the stand-in engine: every key of
its canned records as the module shows them, what text reaches the engine
(only a path object opens a file), and every engine array freed once."""
import math
import pathlib

import numpy as np
import pytest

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


def test_a_str_is_always_text_and_only_a_path_object_opens_a_file(k, fake, tmp_path):
    content = b"permID|stn\n433|F51\n"
    f = tmp_path / "obs.psv"
    f.write_bytes(content)
    # A single line naming an existing file is still the text itself.
    k._read_ades(str(f))
    assert fake.fake_last_text() == str(f).encode()
    k._read_ades(f)
    assert fake.fake_last_text() == content
    assert balanced(fake)


@pytest.mark.parametrize("make, text", [
    (lambda p: p / "bad.txt", "stream did not contain valid UTF-8"),
    (lambda p: p, "Is a directory"),
    (lambda p: p / "absent.txt", "No such file or directory"),
])
def test_unreadable_files_name_the_path_and_the_reason(k, fake, tmp_path, make, text):
    (tmp_path / "bad.txt").write_bytes(b"433|F51\xff\n")
    path = make(tmp_path)
    with pytest.raises(RuntimeError) as e:
        k._read_ades(path)
    assert str(e.value) == f"failed to read {path}: {text} (code -1)"
    assert fake.counts()[2] == 0


def test_refusals_before_the_engine(k, fake):
    with pytest.raises(RuntimeError, match=r"^input contains a NUL byte \(code -1\)$"):
        k._read_ades("433\0|F51\n")
    with pytest.raises(TypeError, match="argument 'path_or_content'"):
        k._read_ades(5)
    with pytest.raises(TypeError, match="argument 'path_or_content'"):
        k._read_ades(b"433|F51\n")
    assert fake.counts()[2] == 0


def test_engine_refusal_reaches_python_with_its_status(k, fake):
    fake.fail(-2, "ADES parse error: line 3")
    with pytest.raises(RuntimeError, match=r"^ADES parse error: line 3 \(code -2\)$"):
        k._read_ades("garbage\n")
    assert fake.counts()[0] == 0 and balanced(fake)
