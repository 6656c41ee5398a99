"""The wheel `pip install .` builds: it holds the package and its native module, and
installs into a fresh virtual environment where the quickstart runs outside the
source tree.

The wheel is built from a copy of the packaging files in a temporary folder, taking
the module the build tree already holds (RUDIVIR_SKIP_CMAKE=1), so the test never
writes to the build tree while other tests import from it."""

import os
import shutil
import subprocess
import sys
import sysconfig
import zipfile

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
BUILD = os.environ.get("RUDIVIR_BUILD_DIR") or os.path.join(ROOT, "build")
MODULE = "_rudivir" + sysconfig.get_config_var("EXT_SUFFIX")


def run(args, **kwargs):
    done = subprocess.run(args, capture_output=True, text=True, timeout=300, **kwargs)
    assert done.returncode == 0, f"{args}\nstdout:\n{done.stdout}\nstderr:\n{done.stderr}"
    return done.stdout


def build_wheel(tmp):
    if not os.path.isfile(os.path.join(BUILD, "python", "rudivir", MODULE)):
        pytest.fail(f"no {MODULE} in {BUILD}: build first")
    source = tmp / "source"
    source.mkdir()
    for name in ("pyproject.toml", "setup.py", "README.md", "CMakeLists.txt"):
        shutil.copy(os.path.join(ROOT, name), source)
    shutil.copytree(os.path.join(ROOT, "python"), source / "python",
                    ignore=shutil.ignore_patterns("__pycache__", "*.egg-info"))
    env = dict(os.environ, RUDIVIR_BUILD_DIR=BUILD, RUDIVIR_SKIP_CMAKE="1")
    env.pop("PYTHONPATH", None)
    run([sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "--no-index",
         "--wheel-dir", str(tmp / "dist"), str(source)], env=env)
    (built,) = (tmp / "dist").iterdir()
    return built


# One test: under xdist a shared fixture would build the wheel once per worker.
def test_wheel_installs_into_a_fresh_environment(tmp_path):
    wheel = build_wheel(tmp_path)
    assert wheel.name.startswith("rudivir-") and "-cp311-cp311-linux_" in wheel.name
    names = zipfile.ZipFile(wheel).namelist()
    package = sorted(n for n in names if not n.startswith("rudivir-"))
    assert package == ["rudivir/__init__.py", "rudivir/_areas.py", f"rudivir/{MODULE}", "rudivir/a2a.py",
                       "rudivir/distill.py", "rudivir/mcp.py", "rudivir/ml/__init__.py", "rudivir/ml/dl_diagnostics.py",
                       "rudivir/rag_diagnostics.py", "rudivir/rag_provenance.py", "rudivir/vuzuvozu.py"]

    venv = tmp_path / "venv"
    run([sys.executable, "-m", "venv", "--system-site-packages", "--without-pip", str(venv)])
    python = str(venv / "bin" / "python")
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "RUDIVIR_BUILD_DIR")}
    run([python, "-m", "pip", "install", "--no-index", "--no-deps", str(wheel)], env=env)
    where = tmp_path / "elsewhere"
    where.mkdir()
    location = run([python, "-c", "import rudivir; print(rudivir.__file__, rudivir.__version__)"],
                   cwd=where, env=env)
    assert location.startswith(str(venv)), location
    out = run([python, os.path.join(ROOT, "examples", "quickstart.py")], cwd=where, env=env)
    assert "JSON round trip" in out
