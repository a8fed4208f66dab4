"""The module on the stand-in engine with the process-wide context built, in
an interpreter of its own (the context, once built, stays for the process)."""
import gc
import os
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from fake_engine import Fake  # noqa: E402

FAKE = os.environ["KORVANIS_TEST_FAKE"]
os.environ["KORVANIS_LIB"] = FAKE


@pytest.fixture(scope="session")
def k():
    import _korvanis_rs
    _korvanis_rs._initialize("/data")
    return _korvanis_rs


@pytest.fixture
def fake(k):
    f = Fake()
    # Engine objects an earlier test left in reference cycles (a traceback
    # holding a session, say) are freed now, not in the middle of this test's count.
    gc.collect()
    f.fake_reset()
    yield f
    f.fake_reset()


def while_blocked(fake, call):
    """Runs call on a thread while the engine waits; returns its result, which
    only arrives if the call let go of the interpreter lock."""
    fake.fake_block(1)
    outcome = []
    t = threading.Thread(target=lambda: outcome.append(call()))
    t.start()
    deadline = time.monotonic() + 10
    while not fake.fake_waiting() and time.monotonic() < deadline:
        time.sleep(0.001)
    waited = fake.fake_waiting()
    fake.fake_release()
    t.join()
    fake.fake_block(0)
    assert waited, "the call never reached the engine with the lock released"
    return outcome[0]
