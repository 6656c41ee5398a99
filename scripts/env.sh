# Shared settings of the build and test scripts; sourced, not run.
RUDIVIR_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
RUDIVIR_BUILD_DIR="${RUDIVIR_BUILD_DIR:-$RUDIVIR_ROOT/build}"
RUDIVIR_PYTHON=/usr/bin/python3
# ccache: objects carry no absolute paths, so a clone in another folder reuses them.
export CCACHE_BASEDIR="$RUDIVIR_ROOT"
export CCACHE_NOHASHDIR=true
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-10G}"
export PYTHONPATH="$RUDIVIR_BUILD_DIR/python${PYTHONPATH:+:$PYTHONPATH}"
