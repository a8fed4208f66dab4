"""The package korvanis as setup.py lays it out (its __init__.py beside the
extension module), driving the stand-in engine in interpreters of their own:
the context that initialize builds stays for the process."""
import json
import os
import pathlib

import pytest

from conftest import run_python

INIT = pathlib.Path(__file__).resolve().parents[3] / "python" / "korvanis" / "__init__.py"


@pytest.fixture
def package(k, tmp_path):
    """A folder holding the package korvanis: the source __init__.py and the built module."""
    pkg = tmp_path / "korvanis"
    pkg.mkdir()
    (pkg / "__init__.py").symlink_to(INIT)
    (pkg / "_korvanis_rs.abi3.so").symlink_to(k.__file__)
    return tmp_path


def run_package(package, code, **env):
    rc, out, err = run_python(f"import sys; sys.path.insert(0, {str(package)!r})\n" + code, **env)
    assert rc == 0, err
    return [json.loads(line) for line in out.splitlines()]


def test_initialize_takes_the_arguments_of_the_module_function(k, package):
    import inspect
    out = run_package(package, """
import ctypes, inspect, json, os, re, korvanis
fake = ctypes.CDLL(os.environ["KORVANIS_LIB"])
fake.fake_last_path.restype = ctypes.c_char_p
def state():
    return [fake.fake_last_path(0).decode(), fake.fake_last_path(1).decode(), fake.fake_last_refresh()]
def attempt(*args, **kwargs):
    try:
        korvanis.initialize(*args, **kwargs)
        return ["ok"] + state()
    except Exception as e:
        return [type(e).__name__, getattr(e, "missing_data_files", None)] + state()
doc = korvanis.initialize.__doc__
print(json.dumps([str(inspect.signature(korvanis.initialize)), korvanis.__all__, korvanis._korvanis_rs.__name__,
                  [p for p in inspect.signature(korvanis.initialize).parameters
                   if p not in re.findall(r"[A-Za-z_][A-Za-z0-9_]*", doc)]]))
fake.fake_fail(-1, b"cannot")
fake.fake_set_missing(b"de440.bsp")
print(json.dumps(attempt("/by/position", None, None, False)))
fake.fake_set_missing(None)
print(json.dumps(attempt(data_dir="/by/keyword")))
print(json.dumps(attempt("/ignored", "/k/de.bsp", "/k/gm.tpc")))
print(json.dumps(attempt(gm_path="/k/gm.tpc")))
print(json.dumps(attempt(refresh=None)))
fake.fake_fail(0, None)
print(json.dumps(attempt(data_dir="/data", refresh=False)))
# Built once: a second call looks at nothing, not even a missing directory.
print(json.dumps(attempt("/does/not/exist")))
""")
    # The same signature as the module function, and a docstring that names each argument.
    assert out[0] == [str(inspect.signature(k._initialize)), ["_korvanis_rs", "initialize"], "korvanis._korvanis_rs",
                      []]
    assert out[1:] == [
        ["FileNotFoundError", ["de440.bsp"], "/by/position", "", 2],
        ["RuntimeError", None, "/by/keyword", "", 1],
        ["RuntimeError", None, "/k/de.bsp", "/k/gm.tpc", 1],
        # Refused before the engine: the state is the previous call's.
        ["ValueError", None, "/k/de.bsp", "/k/gm.tpc", 1],
        ["TypeError", None, "/k/de.bsp", "/k/gm.tpc", 1],
        ["ok", "/data", "/k/gm.tpc", 2],
        ["ok", "/data", "/k/gm.tpc", 2],
    ]


def test_the_engine_text_names_a_function_that_exists(package):
    out = run_package(package, """
import json, korvanis
try:
    korvanis._korvanis_rs.BuiltSystem(2, 0)
except RuntimeError as e:
    name = str(e).split("Call ")[1].split("(")[0]
    print(json.dumps([name, callable(eval(name))]))
""")
    assert out == [["korvanis.initialize", True]]
