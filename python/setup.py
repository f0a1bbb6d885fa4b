"""The package's version is the library's: the project version of the CMake build. The public
header goes into the package, so the bindings take the result codes from it."""
import os
import pathlib
import re
import shutil

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = pathlib.Path(__file__).resolve().parent
HEADER = "tarn_portraitlowlighten.h"


def _version():
    cmake = HERE.parent / "CMakeLists.txt"
    if cmake.is_file():
        m = re.search(r"project\(\s*tarn_portraitlowlighten\s+VERSION\s+([0-9.]+)", cmake.read_text())
        if m:
            return m.group(1)
    pkg_info = HERE / "PKG-INFO"  # an unpacked source distribution
    if pkg_info.is_file():
        m = re.search(r"^Version: (\S+)$", pkg_info.read_text(), re.M)
        if m:
            return m.group(1)
    raise RuntimeError("no version: build from the source tree (python/ beside CMakeLists.txt)")


class BuildWithHeader(build_py):
    """Copies the public header into the built package (the source tree's, else one an unpacked
    source distribution carries beside the package)."""

    def run(self):
        super().run()
        for src in (HERE.parent / "include" / HEADER, HERE / "tarn_lowlight" / HEADER):
            if src.is_file():
                dst = os.path.join(self.build_lib, "tarn_lowlight", HEADER)
                self.mkpath(os.path.dirname(dst))
                shutil.copyfile(src, dst)
                return
        raise RuntimeError(f"no {HEADER}: build from the source tree (python/ beside include/)")


setup(version=_version(), cmdclass={"build_py": BuildWithHeader})
