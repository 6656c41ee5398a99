import os
import sys

# Tests import the package from the build tree unless PYTHONPATH says otherwise.
# RUDIVIR_BUILD_DIR (as used by scripts/build) names another build tree.
_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
_BUILD_PY = os.path.join(os.environ.get("RUDIVIR_BUILD_DIR") or os.path.join(_ROOT, "build"), "python")
if os.path.isdir(_BUILD_PY) and _BUILD_PY not in sys.path:
    sys.path.insert(0, _BUILD_PY)

# Test doubles shared by several suites (provider_double, ...).
_SHARED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "shared")
if _SHARED not in sys.path:
    sys.path.insert(0, _SHARED)
