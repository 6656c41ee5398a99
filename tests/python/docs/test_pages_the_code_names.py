"""Pages that the system's own messages send a user to exist in docs/."""

import os
import re
import subprocess
import sys

import rudivir

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


def test_the_legacy_handler_notice_names_the_page_with_the_migration():
    # The notice is written once per process, to standard error, at the first legacy registration.
    code = "import rudivir\nrudivir.Orlan().handler('greet', lambda d: d)\n"
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(rudivir.__file__)))
    done = subprocess.run([sys.executable, "-c", code], env=dict(os.environ, PYTHONPATH=package_root),
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    notice = [line for line in done.stderr.splitlines() if line.startswith("[rudivir] DeprecationWarning:")]
    assert len(notice) == 1, done.stderr
    named = re.findall(r"Migrate to OrlanExtract-based handlers: (docs/[\w.-]+\.md)\.", notice[0])
    assert named == ["docs/platform-asgi.md"], notice[0]
    with open(os.path.join(ROOT, named[0]), encoding="utf-8") as page:
        assert "handler_extract" in page.read()
