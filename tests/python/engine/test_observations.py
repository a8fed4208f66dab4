"""_read_ades on the engine of this tree, against the values written in the
ADES fixture of the observation reader's tests: the text's own numbers and
codes must come out of the dict unchanged, whether the text is given as a str
or its file is named by a path object or a str."""
import math
import os
import pathlib
import re
import warnings

import numpy as np
import pytest

SAMPLE = os.environ["KORVANIS_TEST_SAMPLE_DATA"]
FIXTURE = pathlib.Path(__file__).resolve().parents[2] / "observations" / "fixtures" / "ades_blocks.psv"


@pytest.fixture(scope="module")
def ctx(k):
    # Kernel files named by path objects, as a str names them.
    k._initialize(de440_path=pathlib.Path(SAMPLE, "de405.bsp"), gm_path=pathlib.Path(SAMPLE) / "gm_de405.tpc")
    return k


def test_fixture_values_come_through(ctx):
    with pytest.warns(UserWarning, match="^1 row under the header of line 28 passed over: the header has neither ra "
                                         "and dec nor delay or doppler$"):
        d = ctx._read_ades(FIXTURE)
    first = {key: (v[0] if isinstance(v, list) else float(v[0])) for key, v in d.items() if key != "radar"}
    assert {key: first[key] for key in ("perm_id", "prov_id", "stn", "mode", "obs_time", "ast_cat", "band",
                                        "phot_cat")} == {
        "perm_id": "", "prov_id": "2016 QL44", "stn": "568", "mode": "CCD", "obs_time": "2016-08-25T10:37:35.62Z",
        "ast_cat": "Gaia1", "band": "r", "phot_cat": "Gaia1"}
    assert [first[key] for key in ("ra", "dec", "rms_ra", "rms_dec", "rms_corr", "mag", "rms_mag", "n_stars")] == [
        215.03325, -23.66386, 0.109, 0.109, -0.25, 23.12, 0.08, 12.0]
    assert math.isnan(first["ctr"]) and math.isnan(first["seeing"])
    assert d["perm_id"][1:3] == ["433", "434"] and d["remarks"][1] == "remark, with comma"
    # The last block's observer position and photometry columns.
    assert [float(d[key][3]) for key in ("ctr", "pos1", "pos2", "pos3", "phot_ap", "log_snr", "seeing", "exp",
                                          "rms_fit")] == [399.0, -1234.5, 2345.25, -3456.125, 1.5, 1.25, 2.5, 30.0,
                                                          0.125]
    assert (d["sys"][3], d["prog"][3], d["obs_id"][3], d["trk_id"][3], d["obs_sub_id"][3]) == (
        "ICRF_KM", "01", "obs1", "trk1", "sub1")
    r = d["radar"]
    assert (r["perm_id"], r["trx"], r["rcv"], r["observable"], r["remarks"]) == (
        ["101955"] * 2, ["253"] * 2, ["253"] * 2, ["delay", "doppler"], ["delay", ""])
    assert r["delay"][0] == 1234.5678901 and r["rms_delay"][0] == 0.5 and np.isnan(r["doppler"][0])
    assert r["doppler"][1] == -1234.5 and r["rms_doppler"][1] == 0.1 and np.isnan(r["delay"][1])
    assert r["com"].tolist() == [1, 0] and r["frq"].tolist() == [8560.0] * 2 and r["log_snr"][1] == 1.5
    # The same text given as a str, and the file named by a str, give the same dict.
    for source in (FIXTURE.read_text(), str(FIXTURE)):
        with pytest.warns(UserWarning, match="^1 row under the header of line 28 passed over"):
            again = ctx._read_ades(source)
        assert same_dict(again, d) and same_dict(again["radar"], r)


def same_dict(a, b):
    """The same keys in the same order, each column equal entry by entry (NaN equal to NaN)."""
    if list(a) != list(b):
        return False
    for key in a:
        if key == "radar":
            continue
        x, y = a[key], b[key]
        if isinstance(x, list):
            if x != y:
                return False
        elif not (x.dtype == y.dtype and np.array_equal(x, y, equal_nan=x.dtype.kind == "f")):
            return False
    return True


def test_what_the_reader_passes_over_comes_as_warnings(ctx, tmp_path):
    import warnings
    # Offset astrometry (a table without ra and dec) and a column the reader does not know.
    text = ("# version=2017\n"
            "permID|stn|obsTime|raStar|decStar|deltaRA|deltaDec\n"
            "433|568|2016-08-25T11:00:00Z|10|5|0.1|0.2\n"
            "433|568|2016-08-25T11:10:00Z|10|5|0.1|0.2\n"
            "permID|stn|obsTime|ra|dec|myNote\n"
            "433|568|2016-08-25T11:20:00Z|10.5|5|n\n")
    path = tmp_path / "offsets.psv"
    path.write_text(text)
    for source in (text, path):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            d = ctx._read_ades(source)
        assert [(w.category, str(w.message)) for w in caught] == [
            (UserWarning, "2 rows under the header of line 2 passed over: the header has neither ra and dec nor "
                          "delay or doppler"),
            (UserWarning, "line 5: columns that are not ADES fields ignored: 'myNote'")]
        assert d["obs_time"] == ["2016-08-25T11:20:00Z"]
    # Nothing passed over, nothing said.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert ctx._read_ades("permID|stn|obsTime|ra|dec\n433|568|2016-08-25T11:00:00Z|10.5|5\n")["ra"] == [10.5]


NEITHER = ('^observation text is neither ADES \\(no line begins with "# version=", "# observatory", "permID\\|", '
           '"provID\\|" or "trkSub\\|"\\) nor MPC 80-column text \\(MPC 80-col line {line}: {detail}\\){hint} '
           '\\(code -2\\)$')


# One line that names no file was likely meant as a path: the text says that no file has that name.
@pytest.mark.parametrize("text, line, detail, hint", [
    ("/no/such/folder/obs.psv", 1, "no observation read: every record is a radar record ('R' or 'r' in column 15), "
                                   "which this reader passes over", "; no regular file has that name"),
    ('\n{"obs": [{"ra": 1.5, "dec": -2.25, "obsTime": "2024-01-01T00:00:00Z"}]}', 2, "bad year: ' 1.5'", ""),
    ("# a comment\nC:\\\\obs\\\\data.txt", 2, "bad year: 'xt  '", ""),
])
def test_text_that_is_neither_format_says_so(ctx, text, line, detail, hint):
    with pytest.raises(RuntimeError, match=NEITHER.format(line=line, detail=re.escape(detail), hint=hint)):
        ctx._read_ades(text)


def test_a_file_of_one_line_read_by_name_is_not_said_to_be_missing(ctx, tmp_path):
    path = tmp_path / "one.txt"
    path.write_text("/no/such/folder/obs.psv")
    for source in (path, str(path)):
        with pytest.raises(RuntimeError, match=NEITHER.format(line=1, detail=".*", hint="")):
            ctx._read_ades(source)


def test_a_bad_line_after_good_ones_keeps_the_readers_text(ctx):
    good = "     K19A12B  C2019 03 05.52345 12 30 15.123-05 45 12.34         18.5 VL     F51"
    with pytest.raises(RuntimeError, match=r"^ADES parse error: MPC80 parse error: MPC 80-col line 2: bad year"):
        ctx._read_ades(good + "\n" + "x" * 40)


def one_orbit():
    """A main-belt orbit as one row of orbit columns (Keplerian, about the Sun)."""
    return dict(orbit_ids=["a"], object_ids=["a"], epochs=np.array([60000.0]),
                elements=np.array([[2.5, 0.1, 5.0, 80.0, 70.0, 10.0]]), covariances=np.zeros((1, 6, 6)),
                has_covariance=np.zeros(1, bool), representations=np.ones(1, np.int32), frames=np.ones(1, np.int32),
                origins=np.full(1, 10, np.int32), a1s=np.zeros(1), a2s=np.zeros(1), a3s=np.zeros(1),
                phot_h=np.full(1, 15.0), phot_slope1=np.full(1, 0.15), phot_system=np.zeros(1, np.int32))


NO_TABLE = ("This process's context was made from two kernel files (initialize(de440_path=..., gm_path=...)), which "
            "hold no observatory table: observations and observers at stations need a context made from a data "
            "directory holding obscodes_extended.json, initialize(data_dir), in a new process (a context is made once "
            "per process)")


@pytest.mark.parametrize("call", [
    lambda k: k._get_observers(["568"], np.array([60000.0]), 0, 10),
    lambda k: k._generate_ephemeris(**one_orbit(), obs_codes=["568"], obs_epochs=np.array([60000.0]),
                                    force_model=0),
    lambda k: k._determine({"ades_path": FIXTURE}, {"debiasing": {"enabled": False}}),
], ids=["_get_observers", "_generate_ephemeris", "_determine"])
def test_a_context_of_two_kernel_files_says_it_has_no_observatory_table(ctx, call):
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)  # the fixture's row without positions
            failures = [fit["error"] for fit in call(ctx)["objects"] if "568" in fit["error"]]
    except RuntimeError as e:
        failures = [str(e)]
    assert failures and all(NO_TABLE in text for text in failures), failures
