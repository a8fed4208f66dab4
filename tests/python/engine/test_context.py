"""The process-wide context and a BuiltSystem on the sample data set (DE405)."""
import os
import re

import pytest

SAMPLE = os.environ["KORVANIS_TEST_SAMPLE_DATA"]


def test_empty_data_directory_names_its_missing_files(k, tmp_path):
    # Runs before the context below exists: a failed call leaves the cell empty.
    with pytest.raises(FileNotFoundError) as info:
        k._initialize(str(tmp_path), refresh=False)
    names = info.value.missing_data_files
    assert names[:2] == ["de440.bsp", "gm_de440.tpc"] and "bias.dat" in names
    assert str(info.value) == "Missing data files: " + ", ".join(names) + " (code -2)"
    with pytest.raises(ValueError, match=r"^argument 'de440_path': embedded null byte$"):
        k._initialize(de440_path="a\0b", gm_path="gm")


def test_builtsystem_on_the_sample_kernels(k):
    with pytest.raises(RuntimeError, match=r"^korvanis not initialized\. Call korvanis\.initialize\(\) first\.$"):
        k.BuiltSystem(0, 0)
    k._initialize(de440_path=os.path.join(SAMPLE, "de405.bsp"), gm_path=os.path.join(SAMPLE, "gm_de405.tpc"))
    # A second call does nothing, whatever it is given: not even a lone kernel path is looked at.
    for later in ({"data_dir": "/no/such/dir"}, {"de440_path": "/a.bsp"}, {"gm_path": "/gm.tpc", "refresh": False}):
        assert k._initialize(**later) is None
    # The arguments are still converted first.
    with pytest.raises(TypeError, match="argument 'de440_path'"):
        k._initialize(de440_path=5)
    b = k.BuiltSystem(0, 0)
    assert repr(b) == "BuiltSystem(force_model=0, frame=0, encounter_timescale_divisor=1000)"
    d = b.describe()
    assert (d["force_model"], d["frame"], d["encounter_timescale_divisor"]) == (0, 0, 1000.0)
    assert d["relativistic"] is False and d["asteroids"] is False
    spk = [e for e in d["kernels"] if e["kind"] == "spk"]
    assert spk and spk[0]["provenance"] == "file" and spk[0]["path"].endswith("de405.bsp")
    assert re.fullmatch("[0-9a-f]{64}", spk[0]["sha256"])
    assert spk[0]["bytes"] == os.path.getsize(spk[0]["path"])
    assert 10 in d["perturber_origins"]
    od = k.BuiltSystem.for_od(0)
    assert (od.force_model, od.frame, od.encounter_timescale_divisor) == (0, 1, 1000.0)


def test_the_package_initialize_builds_the_context(k, tmp_path):
    # The package as setup.py lays it out, the engine beside the module and no
    # KORVANIS_LIB: initialize builds the context from the sample kernels, each
    # path reaching the engine as the kernel it names.
    import pathlib
    import subprocess
    import sys
    import textwrap
    pkg = tmp_path / "korvanis"
    pkg.mkdir()
    (pkg / "__init__.py").symlink_to(pathlib.Path(__file__).resolve().parents[3] / "python" / "korvanis" / "__init__.py")
    (pkg / "_korvanis_rs.abi3.so").symlink_to(k.__file__)
    (pkg / "libkorvanis.so").symlink_to(os.environ["KORVANIS_TEST_ENGINE"])
    script = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {str(tmp_path)!r})
        import korvanis
        korvanis.initialize(gm_path={os.path.join(SAMPLE, "gm_de405.tpc")!r},
                            de440_path={os.path.join(SAMPLE, "de405.bsp")!r})
        kernels = korvanis._korvanis_rs.BuiltSystem(0, 0).describe()["kernels"]
        print(sorted(e["path"].rsplit("/", 1)[1] for e in kernels if e["kind"] in ("spk", "tpc")))
    """)
    env = {key: value for key, value in os.environ.items() if key != "KORVANIS_LIB"}
    run = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout == "['de405.bsp', 'gm_de405.tpc']\n"
