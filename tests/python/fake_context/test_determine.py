"""_determine on the stand-in engine: the per-object entries and unmatched
orbit ids of its canned result, statuses that are not failures, engine errors
(identity-guard codes through a BuiltSystem), the interpreter lock released
during the call, and every engine array freed exactly once."""
import numpy as np
import pytest

from conftest import while_blocked

OBS = {"perm_id": ["433", "434"], "prov_id": [None, None], "stn": ["F51", "G96"],
       "obs_time": ["2024-01-02T03:04:05Z", "2024-01-03T03:04:05Z"], "ra": np.array([1.0, 1.1]),
       "dec": np.array([2.0, 2.1]), "rms_ra": np.array([0.1, 0.1]), "rms_dec": np.array([0.1, 0.1])}


def orbit(x):
    return dict(epochs=np.array([60000.5]), elements=np.array([[x, 0.5, 0.1, 0.001, 0.01, 0.0]]),
                covariances=np.eye(6)[None] * 1e-6, has_covariance=np.ones(1, dtype=bool),
                representations=np.zeros(1, dtype=np.int32), frames=np.zeros(1, dtype=np.int32),
                origins=np.full(1, 10, dtype=np.int32))


def balanced(fake):
    allocs, frees, _ = fake.counts()
    return allocs == frees and allocs > 0


@pytest.mark.parametrize("status", [0, -4])
def test_entries_and_unmatched_ids(k, fake, status):
    # -4 (no object received an orbit) is a result like any other, not an error.
    fake.fake_determine_status(status)
    d = k._determine(OBS, {})
    assert list(d) == ["objects", "unmatched_orbit_ids"]
    a, b, c = d["objects"]
    assert (a["delivered"], a["object_id"], a["orbit_epoch"]) == (True, "2024 AA", 60000.5)
    assert [a[key] for key in ("orbit_x", "orbit_y", "orbit_z", "orbit_vx", "orbit_vy", "orbit_vz")] == [
        1.5, -0.25, 0.125, 0.01, -0.02, 0.005]
    assert list(a)[-2:] == ["delivered", "object_id"]
    assert b == {"delivered": False, "error": "initial orbit determination failed: no triplet", "error_kind": "iod",
                 "object_id": "2024 BB"}
    assert list(b) == ["delivered", "error", "error_kind", "object_id"]
    assert c == {"delivered": False, "error": "", "error_kind": "unknown_12", "object_id": "2024 CC"}
    assert d["unmatched_orbit_ids"] == ["orbit-7", ""]
    assert balanced(fake)


def test_initial_orbits_are_the_dict_values_in_order(k, fake):
    k._determine(OBS, {}, {"b": orbit(1.5), "a": orbit(2.5)})
    assert fake.fake_last_count(2) == 2
    k._determine(OBS, {}, {})
    assert fake.fake_last_count(2) == 0
    with pytest.raises(TypeError, match="^'list' object is not a dict$"):
        k._determine(OBS, {}, {"a": orbit(1.5), "b": [1]})
    with pytest.raises(RuntimeError, match="missing"):
        k._determine(OBS, {}, {"a": {"epochs": np.zeros(1)}})
    assert fake.counts()[0] == fake.counts()[1]


def fail_determination(fake, status, message):
    """The determination alone fails (the observation copies before it succeed)."""
    fake.fake_determine_status(status)
    fake.fail(0, message)


def test_engine_errors(k, fake):
    fail_determination(fake, -3, "batch could not run")
    with pytest.raises(RuntimeError, match=r"^batch could not run \(code -3\)$"):
        k._determine(OBS, {})
    # Identity-guard codes are ValueErrors only for calls given a handle.
    fail_determination(fake, -22, "frame mismatch")
    with pytest.raises(RuntimeError, match=r"^frame mismatch \(code -22\)$"):
        k._determine(OBS, {})
    system = k.BuiltSystem(2, 0)
    with pytest.raises(ValueError) as e:
        k._determine(OBS, {}, builtsystem=system)
    assert str(e.value).startswith("BuiltSystem identity guard: ") and str(e.value).endswith(
        "(frame mismatch (code -22))")
    assert fake.fake_last_had_system() == 1
    # Nothing of a failed call is released by the caller; the observation copies are.
    del system
    assert fake.counts()[0] == fake.counts()[1]
    fake.fake_reset()
    k._determine(OBS, {}, builtsystem=None)
    assert fake.fake_last_had_system() == 0


def test_no_optical_rows_reach_the_engine_as_null(k, fake):
    empty = {key: (value[:0] if isinstance(value, np.ndarray) else []) for key, value in OBS.items()}
    k._determine(empty, {})
    assert [fake.fake_last_count(i) for i in range(3)] == [0, 0, 0]


def test_interpreter_lock_is_released_during_the_determination(k, fake):
    # Only a released lock lets this thread run while the engine call waits;
    # a call that fails before the engine fails here, it does not hang.
    result = while_blocked(fake, lambda: k._determine(OBS, {}))
    assert len(result["objects"]) == 3
