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


def test_help_lists_the_api_under_the_packages_name(package):
    """pydoc lists every function (their names all start with '_': __all__ names them), and the classes and
    the fault carry the module's own name, the one the package imports it under."""
    out = run_package(package, """
import json, pydoc, korvanis
m = korvanis._korvanis_rs
text = pydoc.render_doc(m, renderer=pydoc.plaintext)
functions = "\\n" + text.split("\\nFUNCTIONS\\n")[1].split("\\nDATA\\n")[0] if "\\nFUNCTIONS\\n" in text else ""
print(json.dumps([sorted(m.__all__), sorted(n for n in vars(m) if not n.startswith("__")),
                  [n for n in m.__all__ if callable(getattr(m, n)) and not isinstance(getattr(m, n), type)
                   and f"\\n    {n}(" not in functions],
                  [c.__module__ for c in (m.Session, m.BuiltSystem, m.PanicException)],
                  repr(m.BuiltSystem), "class Session(builtins.object)" in text]))
""")
    listed, names, unlisted, modules, shown, classes = out[0]
    assert listed == names and len(listed) == 45  # 42 functions, the two classes and the fault
    assert unlisted == []
    assert modules == ["korvanis._korvanis_rs"] * 3
    assert shown == "<class 'korvanis._korvanis_rs.BuiltSystem'>" and classes


def test_the_fault_pickles_through_the_package(package):
    """A process pool sends an exception back pickled: the fault must load again by its module's name."""
    out = run_package(package, """
import json, pickle, korvanis
m = korvanis._korvanis_rs
e = pickle.loads(pickle.dumps(m.PanicException("failed to load libkorvanis from /x: gone")))
print(json.dumps([type(e) is m.PanicException, str(e), isinstance(e, Exception)]))
""")
    assert out == [[True, "failed to load libkorvanis from /x: gone", False]]


HELP = [
    ("korvanis.initialize", ["holds no observatory table", "A context is made once per process",
                             "a new process"]),
    ("_determine", ['"bias_dat_path" (str or os.PathLike)', "KORVANIS_DATA_DIR", '{"debiasing": {"enabled": False}}',
                    "holds no observatory table"]),
    ("_get_observers", ["2 ITRF93 is refused", "one from two kernel files has no observatory table"]),
    ("_propagate", ['barycentric ("origins" 0) whatever the inputs\' origins', "2 ITRF93 is refused",
                    "or uint8 as the orbit readers give it"]),
    ("_generate_ephemeris", ['"has_covariance" (a list of bool, where _propagate gives a bool array)']),
    ("_transform_coordinates", ["2 ITRF93 is refused"]),
    ("BuiltSystem", ["2 ITRF93 is refused"]),
    ("_read_ades", ["Needs _initialize, unlike the orbit readers"]),
]


@pytest.mark.parametrize("name, words", HELP, ids=[h[0] for h in HELP])
def test_help_says_what_a_user_needs(k, name, words):
    import ast
    import pydoc
    import re
    if name.startswith("korvanis."):
        init = ast.parse(INIT.read_text())
        [doc] = [ast.get_docstring(f) for f in init.body if isinstance(f, ast.FunctionDef) and f.name == "initialize"]
    else:
        doc = pydoc.render_doc(getattr(k, name), renderer=pydoc.plaintext)
    flat = re.sub(r"\s+", " ", re.sub(r"\n *\|", "\n", doc))  # without pydoc's gutter of a class
    for w in words:
        assert w in flat, (w, flat)
    # Words of the bindings' own insides, which a user cannot act on.
    assert not any(inner in flat for inner in ("wire int", "discriminant", "PyResult", "Vec<"))
