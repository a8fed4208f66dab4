"""The module against the stand-in engine: KORVANIS_LIB names it before the
first engine call, and the `fake` fixture reaches its controls through ctypes
(the same library instance, since dlopen hands back the loaded one)."""
import os
import subprocess
import sys
import textwrap

import pytest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from fake_engine import Fake  # noqa: E402

FAKE = os.environ["KORVANIS_TEST_FAKE"]
os.environ["KORVANIS_LIB"] = FAKE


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
