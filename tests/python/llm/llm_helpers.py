"""Helpers of the language-model client tests."""
import time


def logged(caplog, text, timeout=5.0):
    """Whether a record containing `text` arrives; engine events logged while the interpreter
    lock is held reach `logging` from the background forwarder."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if any(text in r.getMessage() for r in caplog.records):
            return True
        time.sleep(0.01)
    return False
