"""Builds the engine and the extension module with CMake and puts both in the
package `korvanis`: the module opens the engine beside itself at run time.

KORVANIS_BUILD_DIR names the CMake build folder (default: build/python in the
source tree); a folder that is already configured is built as it is.
"""
import os
import shutil
import subprocess
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = Path(os.environ.get("KORVANIS_BUILD_DIR", ROOT / "build" / "python"))
        if not (build / "CMakeCache.txt").exists():
            subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja",
                            "-DCMAKE_BUILD_TYPE=Release", "-DPython3_EXECUTABLE=/usr/bin/python3",
                            "-DKORVANIS_PYTHON_MODULE=ON", "-DKORVANIS_TESTS=OFF", "-DKORVANIS_BENCH=OFF",
                            "-DKORVANIS_EXAMPLES=OFF"], check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "2")
        subprocess.run(["cmake", "--build", str(build), "--target", "korvanis", "_korvanis_rs", "-j", jobs],
                       check=True)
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
