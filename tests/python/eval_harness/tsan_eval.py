"""Runs the eight-thread scenario of test_eval_threads.py against a ThreadSanitizer build of
the extension. Not a pytest module (the report goes to stderr; the exit status is 66 when
ThreadSanitizer reported a race):

    RUDIVIR_BUILD_DIR=build-tsan RUDIVIR_BUILD_TARGET=_rudivir scripts/build -DRUDIVIR_TSAN=ON
    TSAN_OPTIONS="suppressions=scripts/tsan.supp exitcode=66" \\
      LD_PRELOAD=$(gcc -print-file-name=libtsan.so) \\
      PYTHONPATH=build-tsan/python:tests/python/eval_harness \\
      /usr/bin/python3 tests/python/eval_harness/tsan_eval.py
"""

import test_eval_threads


def main():
    test_eval_threads.scenario()
    print("ok")


if __name__ == "__main__":
    main()
