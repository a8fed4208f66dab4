"""Body states, observer states and the coordinate transform on the stand-in
engine: every field of every record crosses (the stand-in makes each a distinct
function of its inputs), codes are checked both ways, and every engine result
is freed exactly once, also when reading it fails."""
import ctypes

import numpy as np
import pytest


def balanced(fake):
    allocs, frees, _ = fake.counts()
    return allocs == frees


def test_states_carry_every_field(k, fake):
    epochs = np.arange(10.0)[::3]  # strided: 0, 3, 6, 9
    d = k._get_states(399, 2000433, epochs, 1)
    assert list(d) == ["epoch", "x", "y", "z", "vx", "vy", "vz", "frame", "origin"]
    np.testing.assert_array_equal(d["epoch"], epochs + 0.5)
    for c, name in enumerate(["x", "y", "z", "vx", "vy", "vz"]):
        np.testing.assert_array_equal(d[name], 399 * 1000.0 + 2000433 + 0.125 * c + 0.0625 * np.arange(4))
        assert d[name].dtype == np.float64 and d[name].flags.writeable and d[name].flags.owndata is False
    assert d["frame"].dtype == np.int32 and d["frame"].tolist() == [1] * 4
    assert d["origin"].dtype == np.int32 and d["origin"].tolist() == [2000433] * 4
    assert balanced(fake)


@pytest.mark.parametrize("frame", [0, 1, 2])
def test_states_come_back_in_every_frame_the_module_takes(k, fake, frame):
    # The records the engine answers in the frame asked for are taken, the highest code (ITRF93) included.
    assert k._get_states(10, 399, np.arange(2.0), frame)["frame"].tolist() == [frame] * 2
    assert balanced(fake)


def test_states_of_no_epoch_reach_the_engine(k, fake):
    d = k._get_states(10, 0, np.zeros(0), 0)
    assert [v.shape for v in d.values()] == [(0,)] * 9
    assert [v.dtype for v in d.values()] == [np.float64] * 7 + [np.int32] * 2
    assert fake.counts()[2] == 1


@pytest.mark.parametrize("call, exc, text", [
    # Each id is named by its own argument: a bad target is not blamed on the centre.
    (lambda k: k._get_states(499, 3, np.zeros(1), 7), ValueError, "unknown NAIF id for target_naif_id: 499"),
    (lambda k: k._get_states(12345678, 0, np.zeros(1), 0), ValueError,
     "unknown NAIF id for target_naif_id: 12345678"),
    (lambda k: k._get_states(10, 3, np.zeros(1), 0), ValueError, "unknown NAIF id for center_naif_id: 3"),
    (lambda k: k._get_states(10, 399, np.zeros(1), 3), RuntimeError, "unknown frame code: 3 (code -1)"),
    (lambda k: k._get_states(10, 399, np.zeros(1), -1), RuntimeError, "unknown frame code: -1 (code -1)"),
    (lambda k: k._get_states(10, 2000000, np.zeros(1), 0), ValueError, "unknown NAIF id for center_naif_id: 2000000"),
    (lambda k: k._get_observers(["500"], np.zeros(1), 3, 1), RuntimeError, "unknown frame code: 3 (code -1)"),
    (lambda k: k._get_observers(["500"], np.zeros(1), 0, 3), ValueError, "unknown NAIF id for origin: 3"),
    (lambda k: k._get_observers(["5\x000"], np.zeros(1), 0, 0), RuntimeError,
     "observatory code has NUL byte (code -1)"),
])
def test_refusals_before_the_engine(k, fake, call, exc, text):
    with pytest.raises(exc) as info:
        call(k)
    assert type(info.value) is exc and str(info.value) == text
    assert fake.counts()[2] == 0


@pytest.mark.parametrize("mode, text", [
    (1, "unknown frame code: 3 (code -1)"),
    (2, "C ABI returned unknown NAIF id for origin: 1 (code -1)"),
])
def test_states_read_back_are_checked_and_still_freed(k, fake, mode, text):
    fake.fake_query_mode(mode)
    with pytest.raises(RuntimeError) as info:
        k._get_states(10, 399, np.arange(3.0), 0)
    assert str(info.value) == text
    assert fake.counts()[0] == 1 and balanced(fake)


def test_observers_are_code_major_with_every_field(k, fake):
    d = k._get_observers(("I41", "500"), np.array([1.0, 2.0, 3.0]), 1, 399)
    assert list(d) == ["obs_code", "epoch", "x", "y", "z", "vx", "vy", "vz", "observing_night", "frame", "origin"]
    assert d["obs_code"] == ["I41"] * 3 + ["500"] * 3
    np.testing.assert_array_equal(d["epoch"], np.tile([1.25, 2.25, 3.25], 2))
    c, j = np.repeat([0, 1], 3), np.tile([0, 1, 2], 2)
    for kk, name in enumerate(["x", "y", "z", "vx", "vy", "vz"]):
        np.testing.assert_array_equal(d[name], 100.0 * c + 10.0 * j + 0.5 * kk + 0.03125)
    assert d["observing_night"].tolist() == [20260101, 20260102, 20260103, -1, -1, -1]
    assert d["frame"].tolist() == [1] * 6 and d["origin"].tolist() == [399] * 6
    assert [d[n].dtype for n in ("observing_night", "frame", "origin")] == [np.int32] * 3
    assert balanced(fake)
    empty = k._get_observers([], np.zeros(2), 2, 0)
    assert empty["obs_code"] == [] and [v.shape for v in list(empty.values())[1:]] == [(0,)] * 10


@pytest.mark.parametrize("mode, text", [
    (1, "unknown frame code: 3 (code -1)"),
    (2, "libkorvanis returned an unknown origin NAIF id: 1 (code -1)"),
])
def test_observers_read_back_are_checked_and_still_freed(k, fake, mode, text):
    fake.fake_query_mode(mode)
    with pytest.raises(RuntimeError) as info:
        k._get_observers(["I41"], np.arange(2.0), 0, 0)
    assert str(info.value) == text
    assert fake.counts()[0] == 1 and balanced(fake)


def test_engine_failures_keep_their_text_and_status(k, fake):
    fake.fail(-2, "kernels cannot serve epoch 1")
    for call in (lambda: k._get_states(10, 0, np.zeros(1), 0), lambda: k._get_observers(["500"], np.zeros(1), 0, 0),
                 lambda: k._transform_coordinates(*table(1)[:7], 1, 0, 10)):
        with pytest.raises(RuntimeError, match=r"^kernels cannot serve epoch 1 \(code -2\)$"):
            call()
    assert fake.counts()[0] == 0


def table(n, **changes):
    t = dict(epochs=60000.0 + np.arange(n), elements=np.arange(n * 6.0).reshape(n, 6) + 1.0,
             covariances=np.arange(n * 36.0).reshape(n, 6, 6), has_covariance=np.arange(n) % 2 == 0,
             representations=np.arange(n, dtype=np.int32) % 4, frames=np.arange(n, dtype=np.int32) % 3,
             origins=np.array([10, 399, 2000001, 0, 301][:n] * (n // 5 + 1), dtype=np.int32)[:n])
    t.update(changes)
    return list(t.values())


def last_target(fake):
    target, count = (ctypes.c_int32 * 3)(), ctypes.c_size_t()
    fake.fake_last_transform(target, ctypes.byref(count))
    return list(target), count.value


def test_transform_carries_every_field(k, fake):
    args = table(5)
    d = k._transform_coordinates(*args, 2, 1, 2999999)
    assert list(d) == ["epochs", "elements", "covariances", "has_covariance", "representations", "frames", "origins"]
    assert last_target(fake) == ([2, 1, 2999999], 5)
    np.testing.assert_array_equal(d["epochs"], args[0] + 0.25)
    np.testing.assert_array_equal(d["elements"], args[1] + 1000.0)
    flags = args[3]
    np.testing.assert_array_equal(d["has_covariance"], flags)
    np.testing.assert_array_equal(d["covariances"][flags], 2.0 * args[2][flags])
    assert not d["covariances"][~flags].any()
    assert d["representations"].tolist() == [2] * 5 and d["frames"].tolist() == [1] * 5
    assert d["origins"].tolist() == [2999999] * 5
    assert [v.dtype for v in d.values()] == [np.float64] * 3 + [np.bool_] + [np.int32] * 3
    assert d["covariances"].shape == (5, 6, 6) and d["covariances"].flags.c_contiguous


def test_transform_takes_the_columns_as_the_orbit_readers_give_them(k, fake):
    # Flags as uint8, representations and frames as names: the same request as bool flags and codes.
    want = k._transform_coordinates(*table(3), 0, 0, 10)
    t = table(3)
    t[3] = t[3].astype(np.uint8)
    t[4] = [["cartesian", "keplerian", "cometary", "spherical"][c] for c in t[4]]
    t[5] = [["ICRF", "Ecliptic_J2000", "itrf93"][c] for c in t[5]]
    got = k._transform_coordinates(*t, 0, 0, 10)
    for key in want:
        np.testing.assert_array_equal(got[key], want[key], err_msg=key)


def test_empty_transform_makes_no_engine_call(k, fake):
    d = k._transform_coordinates(*table(0), 1, 0, 10)
    assert [v.shape for v in d.values()] == [(0,), (0, 6), (0, 6, 6), (0,), (0,), (0,), (0,)]
    assert fake.counts()[2] == 0
    with pytest.raises(RuntimeError, match=r"^unknown frame code: 3 \(code -1\)$"):
        k._transform_coordinates(*table(0), 1, 3, 10)


@pytest.mark.parametrize("args, exc, text", [
    (lambda: table(1) + [4, 0, 10], RuntimeError, "unknown representation code: 4 (code -1)"),
    (lambda: table(1) + [-1, 0, 10], RuntimeError, "unknown representation code: -1 (code -1)"),
    (lambda: table(1) + [0, 3, 10], RuntimeError, "unknown frame code: 3 (code -1)"),
    (lambda: table(1) + [0, 0, 499], ValueError, "unknown NAIF id for target_origin: 499"),
    (lambda: table(2, representations=np.array([0, -1], dtype=np.int32)) + [0, 0, 10], RuntimeError,
     "unknown representation code: -1 (code -1)"),
    (lambda: table(2, frames=np.array([0, 3], dtype=np.int32)) + [0, 0, 10], RuntimeError,
     "unknown frame code: 3 (code -1)"),
    (lambda: table(2, origins=np.array([0, 1], dtype=np.int32)) + [0, 0, 10], ValueError,
     "unknown NAIF id for origin: 1"),
    # Columns of another length than epochs are refused, naming the column, before anything is read.
    (lambda: table(2, elements=np.ones((3, 6))) + [0, 0, 10], ValueError, "elements has 3 entries but epochs has 2"),
    (lambda: table(2, elements=np.ones((2, 7))) + [0, 0, 10], ValueError, "elements has 7 entries along dimension 1"),
    (lambda: table(2, frames=np.zeros(4, dtype=np.int32)) + [0, 0, 10], ValueError, "frames has 4 entries"),
    (lambda: table(2, representations=["cartesian", "polar"]) + [0, 0, 10], ValueError,
     'representations[1]: unknown representation "polar"'),
    (lambda: table(2, elements=np.ones((2, 5))) + [0, 0, 10], ValueError, "elements"),
    (lambda: table(2, elements=np.ones((1, 6))) + [0, 0, 10], ValueError, "elements"),
    (lambda: table(2, has_covariance=np.zeros(1, dtype=bool)) + [0, 0, 10], ValueError, "has_covariance"),
    (lambda: table(2, representations=np.zeros(1, dtype=np.int32)) + [0, 0, 10], ValueError, "representations"),
    (lambda: table(2, frames=np.zeros(1, dtype=np.int32)) + [0, 0, 10], ValueError, "frames"),
    (lambda: table(2, origins=np.zeros(1, dtype=np.int32)) + [0, 0, 10], ValueError, "origins"),
    (lambda: table(2, covariances=np.ones((2, 5, 6))) + [0, 0, 10], ValueError, "covariances"),
    (lambda: table(3, covariances=np.ones((2, 6, 6))) + [0, 0, 10], ValueError, "covariances"),
    # Unflagged rows or not, the covariances are one of the rows' columns.
    (lambda: table(3, covariances=np.ones((2, 6, 6)), has_covariance=np.array([False, False, False])) + [0, 0, 10],
     ValueError, "covariances has 2 entries but epochs has 3: one entry per orbit"),
])
def test_transform_refusals_before_the_engine(k, fake, args, exc, text):
    with pytest.raises(exc) as info:
        k._transform_coordinates(*args())
    assert type(info.value) is exc
    assert str(info.value) == text if exc is not ValueError or "NAIF" in text else str(info.value).startswith(text)
    assert fake.counts()[2] == 0


def test_transformed_records_are_checked(k, fake):
    fake.fake_query_mode(1)
    with pytest.raises(RuntimeError, match=r"^batch element 2: unknown representation code: 7 \(code -1\)$"):
        k._transform_coordinates(*table(3), 0, 0, 10)
