import os
import sys

# Tests import the package from the build tree unless PYTHONPATH says otherwise.
_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
_BUILD_PY = os.path.join(_ROOT, "build", "python")
if os.path.isdir(_BUILD_PY) and _BUILD_PY not in sys.path:
    sys.path.insert(0, _BUILD_PY)
