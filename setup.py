"""Builds the engine and the extension module with CMake and puts both in the
package `korvanis`: the module opens the engine beside itself at run time.

KORVANIS_BUILD_DIR names the CMake build folder. Without it, the release tree
that scripts/example.sh and scripts/build.sh build (build/ in the source tree)
is used when it is configured for a release with the module, so that nothing
built there is compiled again; otherwise build/python. A folder that is
already configured is built as it is, and only the engine and the module are
built. The build's progress goes to standard error (pip shows it with -v).
"""
import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


def build_folder():
    if "KORVANIS_BUILD_DIR" in os.environ:
        return Path(os.environ["KORVANIS_BUILD_DIR"])
    release = ROOT / "build"
    try:
        cache = (release / "CMakeCache.txt").read_text(encoding="utf-8", errors="replace").splitlines()
    except OSError:
        cache = []
    if "CMAKE_BUILD_TYPE:STRING=Release" in cache and "KORVANIS_PYTHON_MODULE:BOOL=ON" in cache:
        return release
    return ROOT / "build" / "python"


def say(text):
    print(f"korvanis: {text}", file=sys.stderr, flush=True)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = build_folder()
        say(f"building the engine and the module in {build}")
        if not (build / "CMakeCache.txt").exists():
            subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja",
                            "-DCMAKE_BUILD_TYPE=Release", "-DPython3_EXECUTABLE=/usr/bin/python3",
                            "-DKORVANIS_PYTHON_MODULE=ON", "-DKORVANIS_TESTS=OFF", "-DKORVANIS_BENCH=OFF",
                            "-DKORVANIS_EXAMPLES=OFF"], check=True)
        # As many jobs as cores: the tree's job pool holds them to what its memory allows.
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 2))
        subprocess.run(["cmake", "--build", str(build), "--target", "korvanis", "_korvanis_rs", "-j", jobs],
                       check=True)
        say("built")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(build / "python" / "_korvanis_rs.abi3.so", target)
        shutil.copyfile((build / "engine" / "libkorvanis.so").resolve(), target.parent / "libkorvanis.so")


setup(
    packages=["korvanis"],
    package_dir={"": "python"},
    ext_modules=[Extension("korvanis._korvanis_rs", sources=[], py_limited_api=True)],
    cmdclass={"build_ext": CMakeBuild},
    options={"bdist_wheel": {"py_limited_api": "cp311"}},
)
