"""Runs one piece of work on several Python threads at once, for the engine
classes' thread tests."""

import threading


def run_threads(work, count=8, timeout=120):
    """Calls work(i) for i in range(count), each on its own thread; returns what
    the calls raised, once every thread has finished (a hang fails the test)."""
    errors = []

    def body(i):
        try:
            work(i)
        except Exception as e:  # handed to the caller
            errors.append(e)
    threads = [threading.Thread(target=body, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout)
    assert not any(t.is_alive() for t in threads), "a thread did not finish (deadlock?)"
    return errors
