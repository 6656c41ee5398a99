"""The wheel's build step: runs the project's CMake build (Release, through
scripts/build, so ccache and the usual settings apply) for the `_rudivir` module
and puts the module beside the pure-Python package.

Settings, read from the environment:
  RUDIVIR_BUILD_DIR   CMake build directory to build in and take the module from
                      (default: build/ in the source tree); an existing one is reused.
  RUDIVIR_JOBS        compile jobs (default: every core).
  RUDIVIR_SKIP_CMAKE  "1": do not run CMake; take the module already built in
                      RUDIVIR_BUILD_DIR as it is.
"""

import os
import re
import shutil
import subprocess
import sysconfig

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.dist import Distribution

ROOT = os.path.dirname(os.path.abspath(__file__))
SCRATCH = os.path.join("build", "setuptools")
os.makedirs(os.path.join(ROOT, SCRATCH), exist_ok=True)


def _version() -> str:
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        found = re.search(r"project\(rudivir VERSION ([0-9.]+)", f.read())
    if not found:
        raise RuntimeError("CMakeLists.txt does not declare the project version")
    return found.group(1)


def _build_dir() -> str:
    return os.path.abspath(os.environ.get("RUDIVIR_BUILD_DIR") or os.path.join(ROOT, "build"))


class BuildWithCMake(build_py):
    def run(self) -> None:
        super().run()
        build_dir = _build_dir()
        if os.environ.get("RUDIVIR_SKIP_CMAKE") != "1":
            env = dict(os.environ, RUDIVIR_BUILD_DIR=build_dir, RUDIVIR_BUILD_TYPE="Release",
                       RUDIVIR_BUILD_TARGET="_rudivir")
            subprocess.run([os.path.join(ROOT, "scripts", "build")], env=env, check=True)
        # The module must fit the interpreter the wheel is built for.
        suffix = sysconfig.get_config_var("EXT_SUFFIX")
        module = os.path.join(build_dir, "python", "rudivir", "_rudivir" + suffix)
        if not os.path.isfile(module):
            raise RuntimeError(f"no {os.path.basename(module)} in {os.path.dirname(module)}: "
                               "build with the interpreter that runs pip")
        target = os.path.join(self.build_lib, "rudivir")
        os.makedirs(target, exist_ok=True)
        shutil.copy2(module, target)


class NativeDistribution(Distribution):
    # The wheel carries a compiled module: tag it for this interpreter and platform.
    def has_ext_modules(self) -> bool:
        return True


setup(
    version=_version(),
    distclass=NativeDistribution,
    cmdclass={"build_py": BuildWithCMake},
    # setuptools' scratch files stay out of the source folders.
    options={"build": {"build_base": SCRATCH},
             "egg_info": {"egg_base": SCRATCH}},
)
