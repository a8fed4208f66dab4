"""The module against the stand-in engine: KORVANIS_LIB names it before the
first engine call, and the `fake` fixture reaches its controls through ctypes
(the same library instance, since dlopen hands back the loaded one)."""
import ctypes
import os
import subprocess
import sys
import textwrap

import pytest

FAKE = os.environ["KORVANIS_TEST_FAKE"]
os.environ["KORVANIS_LIB"] = FAKE


class Fake:
    def __init__(self):
        self.lib = ctypes.CDLL(FAKE)
        self.lib.fake_last_path.restype = ctypes.c_char_p

    def __getattr__(self, name):
        return getattr(self.lib, name)

    def counts(self):
        a, f, c = ctypes.c_long(), ctypes.c_long(), ctypes.c_long()
        self.lib.fake_counts(ctypes.byref(a), ctypes.byref(f), ctypes.byref(c))
        return a.value, f.value, c.value

    def fail(self, status, message):
        self.lib.fake_fail(status, None if message is None else message.encode())


@pytest.fixture
def fake():
    f = Fake()
    f.fake_reset()
    yield f
    f.fake_reset()


@pytest.fixture(scope="session")
def k():
    import _korvanis_rs
    return _korvanis_rs


def run_python(code, **env_changes):
    """Runs `code` in a fresh interpreter (a first engine call of its own); returns (rc, stdout, stderr)."""
    env = dict(os.environ)
    for key, value in env_changes.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    p = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True,
                       text=True, timeout=120)
    return p.returncode, p.stdout, p.stderr
