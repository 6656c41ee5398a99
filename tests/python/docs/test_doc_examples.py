"""Every example in docs/ runs as written.

A fenced block whose info string is `python runnable` is an example; words after it
of the form `needs=VAR` name test-server URLs it reads from the environment. Without
them the example is skipped, except under CI=true, where that is a failure. Each
example runs in a fresh interpreter in an empty folder and must exit 0."""

import os
import re
import subprocess
import sys

import pytest

import rudivir

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
DOCS = os.path.join(ROOT, "docs")
FENCE = re.compile(r"^```python runnable([^\n]*)\n(.*?)^```\s*$", re.M | re.S)


def examples():
    found = []
    for name in sorted(os.listdir(DOCS)):
        if not name.endswith(".md"):
            continue
        with open(os.path.join(DOCS, name), encoding="utf-8") as f:
            text = f.read()
        for number, match in enumerate(FENCE.finditer(text), 1):
            needs = [word[len("needs="):] for word in match.group(1).split() if word.startswith("needs=")]
            found.append(pytest.param(match.group(2), needs, id=f"{name}#{number}"))
    return found


def test_every_page_has_an_example():
    pages = {name for name in os.listdir(DOCS) if name.endswith(".md") and name != "README.md"}
    with_examples = {param.id.split("#")[0] for param in examples()}
    assert pages <= with_examples, f"pages without a runnable example: {sorted(pages - with_examples)}"


@pytest.mark.parametrize("code, needs", examples())
def test_example_runs(code, needs, tmp_path):
    missing = [var for var in needs if not os.environ.get(var)]
    if missing:
        if os.environ.get("CI") == "true":
            pytest.fail(f"{', '.join(missing)} not set under CI=true")
        pytest.skip(f"{', '.join(missing)} not set")
    # The examples import the same package as the tests.
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(rudivir.__file__)))
    # Temporary folders the examples make land in the test's own folder, which
    # pytest's rotation removes, instead of piling up in /tmp.
    env = dict(os.environ, PYTHONPATH=package_root, TMPDIR=str(tmp_path))
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, f"stdout:\n{done.stdout}\nstderr:\n{done.stderr}"
