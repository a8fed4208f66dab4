"""The module on the stand-in engine with the process-wide context built, in
an interpreter of its own (the context, once built, stays for the process)."""
import ctypes
import os

import pytest

FAKE = os.environ["KORVANIS_TEST_FAKE"]
os.environ["KORVANIS_LIB"] = FAKE


class Fake:
    def __init__(self):
        self.lib = ctypes.CDLL(FAKE)

    def __getattr__(self, name):
        return getattr(self.lib, name)

    def counts(self):
        a, f, c = ctypes.c_long(), ctypes.c_long(), ctypes.c_long()
        self.lib.fake_counts(ctypes.byref(a), ctypes.byref(f), ctypes.byref(c))
        return a.value, f.value, c.value

    def fail(self, status, message):
        self.lib.fake_fail(status, None if message is None else message.encode())


@pytest.fixture(scope="session")
def k():
    import _korvanis_rs
    _korvanis_rs._initialize("/data")
    return _korvanis_rs


@pytest.fixture
def fake(k):
    f = Fake()
    f.fake_reset()
    yield f
    f.fake_reset()
