"""Runs the eight-thread distiller scenario of test_threads.py against a ThreadSanitizer
build of the extension. Not a pytest module (the report goes to stderr; the exit status is
66 when ThreadSanitizer reported a race):

    RUDIVIR_BUILD_DIR=build-tsan RUDIVIR_BUILD_TARGET=_rudivir scripts/build -DRUDIVIR_TSAN=ON
    TSAN_OPTIONS="suppressions=scripts/tsan.supp exitcode=66 history_size=7" \\
      LD_PRELOAD=$(gcc -print-file-name=libtsan.so) \\
      PYTHONPATH=build-tsan/python:tests/python/distill \\
      /usr/bin/python3 tests/python/distill/tsan_distiller.py
"""

import os
import tempfile

import test_threads


def main():
    with tempfile.TemporaryDirectory() as folder:
        test_threads.scenario("sqlite:" + os.path.join(folder, "rag.db"))
    print("ok")


if __name__ == "__main__":
    main()
