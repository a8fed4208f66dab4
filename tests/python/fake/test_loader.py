"""Locating, binding and checking the engine library, each case in its own
interpreter so that it makes the process's first engine call."""
import os
import shutil

import pytest

from conftest import FAKE, run_python

FAULT_PROBE = """
    import _korvanis_rs as k
    try:
        k._versions()
    except Exception as e:
        print("EXCEPTION", type(e).__name__)
    except BaseException as e:
        assert not isinstance(e, Exception)
        print("FAULT", type(e).__name__)
        print(str(e), end="")
    else:
        print("LOADED")
"""


def probe(**env):
    rc, out, err = run_python(FAULT_PROBE, **env)
    assert rc == 0, err
    return out


def test_missing_library_names_path_and_loader_text():
    out = probe(KORVANIS_LIB="/nonexistent/dir/libkorvanis.so")
    head, text = out.split("\n", 1)
    assert head == "FAULT PanicException"
    assert text.startswith("failed to load libkorvanis from /nonexistent/dir/libkorvanis.so: ")
    assert "No such file or directory" in text


def test_empty_variable_is_refused_not_opened_as_the_main_program():
    out = probe(KORVANIS_LIB="")
    assert out.startswith("FAULT PanicException\nfailed to load libkorvanis from : ")


def test_missing_export_is_refused_with_the_loader_text():
    out = probe(KORVANIS_LIB=os.environ["KORVANIS_TEST_FAKE_MISSING"])
    assert out.startswith("FAULT PanicException\nfailed to load libkorvanis from ")
    assert "korvanis_context_with_spk" in out


def test_abi_mismatch_then_a_matching_library_loads_in_the_same_process():
    rc, out, err = run_python("""
        import os, _korvanis_rs as k
        try:
            k._versions()
        except BaseException as e:
            print(str(e))
        os.environ["KORVANIS_FAKE_ABI"] = "1000"
        print(k._versions()[0])
    """, KORVANIS_LIB=FAKE, KORVANIS_FAKE_ABI="999")
    assert rc == 0, err
    assert out.startswith("assertion `left == right` failed: libkorvanis ABI mismatch: " + FAKE +
                          " reports ABI version 999, but this build of korvanis-sys was compiled against version 1000.")
    assert "\n  left: 999\n right: 1000\n" in out
    assert out.endswith("core-1.2.3\n")


def test_later_success_after_a_failed_load():
    rc, out, err = run_python(f"""
        import os, _korvanis_rs as k
        for lib in ("/nonexistent/libkorvanis.so", {FAKE!r}):
            os.environ["KORVANIS_LIB"] = lib
            try:
                print(k._versions()[1])
            except BaseException as e:
                print(type(e).__name__)
    """)
    assert rc == 0, err
    assert out == "PanicException\npelmondrie-4.5.6\n"


def test_two_first_callers_bind_once():
    # _download_data lets go of the interpreter lock before its first engine
    # call, so both threads reach the loader together.
    rc, out, err = run_python(f"""
        import ctypes, threading, _korvanis_rs as k
        fake = ctypes.CDLL({FAKE!r})
        barrier = threading.Barrier(2)
        results = []
        def call():
            barrier.wait()
            results.append(k._download_data("/dir"))
        ts = [threading.Thread(target=call) for _ in range(2)]
        for t in ts: t.start()
        for t in ts: t.join()
        print(results, fake.fake_abi_calls())
    """, KORVANIS_LIB=FAKE)
    assert rc == 0, err
    assert out == "['/dir', '/dir'] 1\n"


@pytest.mark.parametrize("link", ["fake", "dangling"])
def test_library_beside_the_module(tmp_path, link):
    import _korvanis_rs
    shutil.copy(_korvanis_rs.__file__, tmp_path)
    target = FAKE if link == "fake" else str(tmp_path / "no-such-library.so")
    os.symlink(target, tmp_path / "libkorvanis.so")
    rc, out, err = run_python(f"""
        import sys
        sys.path.insert(0, {str(tmp_path)!r})
        import _korvanis_rs as k
        assert k.__file__.startswith({str(tmp_path)!r})
        print(k._versions()[0])
    """, KORVANIS_LIB=None)
    assert rc == 0, err
    # A dangling link does not qualify: the build tree's engine is used instead.
    assert (out == "core-1.2.3\n") == (link == "fake")
