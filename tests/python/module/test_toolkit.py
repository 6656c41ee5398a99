"""The binding toolkit: strict extraction, borrow flags, text signatures,
warnings, deferred reference release and repr helpers."""

import gc
import inspect
import threading
import warnings
import weakref

import pytest

hooks = pytest.importorskip("_rudivir_testhooks")


class Index:
    def __index__(self):
        return 5


@pytest.mark.parametrize(
    "kind, obj, expected",
    [
        ("str", "h\u00e9", "h\u00e9"),
        ("bool", True, True),
        ("bool", False, False),
        ("f64", 2, 2.0),
        ("f64", 1.5, 1.5),
        ("i64", -(2**63), -(2**63)),
        ("i64", Index(), 5),
        ("i64", True, 1),
        ("u64", 2**64 - 1, 2**64 - 1),
        ("u32", 2**32 - 1, 2**32 - 1),
        ("i32", -(2**31), -(2**31)),
        ("u8", 255, 255),
        ("dict", {"a": 1}, {"a": 1}),
        ("list", [1], [1]),
        ("optional_str", None, None),
        ("optional_str", "x", "x"),
    ],
)
def test_extraction_accepts(kind, obj, expected):
    result = hooks.extract(kind, obj)
    assert result == expected
    assert type(result) is type(expected)


@pytest.mark.parametrize(
    "kind, obj, exc, message",
    [
        ("str", b"x", TypeError, "'bytes' object is not an instance of 'str'"),
        ("str", None, TypeError, "'None' is not an instance of 'str'"),
        ("str", "\ud800", UnicodeEncodeError, None),
        ("bool", 1, TypeError, "'int' object is not an instance of 'bool'"),
        ("bool", None, TypeError, "'None' is not an instance of 'bool'"),
        ("f64", "1.0", TypeError, "must be real number, not str"),
        ("i64", 1.5, TypeError, "'float' object cannot be interpreted as an integer"),
        ("i64", "1", TypeError, "'str' object cannot be interpreted as an integer"),
        ("i64", 2**63, OverflowError, "Python int too large to convert to C long"),
        ("u64", -1, OverflowError, "can't convert negative int to unsigned"),
        ("u64", 2**64, OverflowError, "int too big to convert"),
        ("u32", 2**32, OverflowError, "out of range integral type conversion attempted"),
        ("i32", 2**31, OverflowError, "out of range integral type conversion attempted"),
        # The narrow unsigned widths refuse below their range as above it, with one text.
        ("u8", -1, OverflowError, "out of range integral type conversion attempted"),
        ("u32", -(2**70), OverflowError, "out of range integral type conversion attempted"),
        ("dict", [], TypeError, "'list' object is not an instance of 'dict'"),
        ("list", (1,), TypeError, "'tuple' object is not an instance of 'list'"),
        ("optional_str", 3, TypeError, "'int' object is not an instance of 'str'"),
    ],
)
def test_extraction_refuses_with_argument_note(kind, obj, exc, message):
    with pytest.raises(exc) as info:
        hooks.extract(kind, obj)
    if message is not None:
        assert str(info.value) == message
    assert not getattr(info.value, "__notes__", None)

    with pytest.raises(exc) as info:
        hooks.extract(kind, obj, "threshold")
    if message is not None:
        assert str(info.value) == message
    assert info.value.__notes__ == ["while processing 'threshold'"]


def test_numpy_bool_is_a_bool():
    np = pytest.importorskip("numpy")
    assert hooks.extract("bool", np.bool_(True)) is True
    with pytest.raises(TypeError):
        hooks.extract("bool", np.int64(1))


def test_borrow_flags():
    probe = hooks.BorrowProbe()
    # Shared uses may overlap; an exclusive use may not overlap anything.
    assert probe.read(lambda: probe.read(lambda: "nested")) == "nested"
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        probe.write(lambda: probe.read(lambda: None))
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        probe.read(lambda: probe.write(lambda: None))
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        probe.write(lambda: probe.write(lambda: None))
    # Flags are released after failures.
    assert probe.write(lambda: 1) == 1
    assert probe.read(lambda: 2) == 2


def test_text_signatures():
    assert str(inspect.signature(hooks.Signed)) == "(count=0)"
    assert hooks.Signed.__doc__ == "A class with a text signature."
    assert hooks.Signed.__text_signature__ == "(count=0)"
    assert str(inspect.signature(hooks.signed_function)) == "(a, b=None)"
    assert hooks.signed_function.__doc__ == "Returns its arguments."
    assert hooks.signed_function(1) == (1, None)
    assert "signed_function" in hooks.__all__
    assert hooks.Signed(count=4).count == 4
    with pytest.raises(TypeError) as info:
        hooks.Signed("x")
    assert info.value.__notes__ == ["while processing 'count'"]


def test_py_warn_through_warnings_module():
    with pytest.warns(DeprecationWarning, match="^old argument$"):
        hooks.warn("old argument")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning, match="^old argument$"):
            hooks.warn("old argument")


def test_reference_dropped_without_lock_is_released_later():
    class Payload:
        pass

    obj = Payload()
    released = threading.Event()
    ref = weakref.ref(obj, lambda _: released.set())
    queued = hooks.drop_on_other_thread(obj)
    assert queued >= 1
    del obj
    gc.collect()
    assert ref() is None and released.is_set()
    assert hooks.pending_releases() == 0


def test_native_thread_keeps_its_thread_state_between_calls():
    local = threading.local()

    def call():
        local.calls = getattr(local, "calls", 0) + 1
        return (threading.get_ident(), local.calls)

    (first, second, third), = hooks.call_on_native_threads(call, 1, 3)
    # One thread state for all three calls: the same ident, and the thread-local lives on.
    assert first[0] == second[0] == third[0]
    assert [first[1], second[1], third[1]] == [1, 2, 3]


def test_short_lived_native_threads_leave_no_thread_states():
    hooks.call_on_native_threads(lambda: None, 1, 1)
    before = hooks.thread_states()
    rows = hooks.call_on_native_threads(lambda: threading.get_ident(), 64, 2)
    assert all(len(set(row)) == 1 for row in rows)
    # Another test's thread may end meanwhile (the count is process-wide), never
    # one more state per native thread.
    assert hooks.thread_states() <= before


def test_lock_released_while_waiting():
    results = []
    worker = threading.Thread(target=lambda: results.append(sum(range(1000))))
    worker.start()
    hooks.sleep_unlocked(50)
    worker.join(timeout=30)
    assert results == [499500]


EXIT_WHILE_UNLOCKED = """
import gc, threading, time
import _rudivir_testhooks as hooks

gc.set_threshold(0)  # the cycle below is left to the interpreter's last collection


class Late:
    def __init__(self):
        self.me = self

    def __del__(self):
        time.sleep(1.0)  # finalisation has begun; the daemon thread's wait ends meanwhile


Late()
threading.Thread(target=hooks.sleep_unlocked, args=(300,), daemon=True).start()
time.sleep(0.05)
print("exiting", flush=True)
"""


def test_daemon_thread_taking_the_lock_back_during_finalisation():
    # CPython ends such a thread by unwinding it; through the lock's scope guard that ended
    # the whole process ("terminate called without an active exception").
    import os
    import subprocess
    import sys

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", EXIT_WHILE_UNLOCKED], capture_output=True, text=True,
                          timeout=60, env=env)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout == "exiting\n"


def test_render_python_error():
    class Unprintable(Exception):
        def __str__(self):
            raise ValueError("no")

    assert hooks.render_error(ValueError("bad input")) == "ValueError: bad input"
    assert hooks.render_error(Unprintable()).endswith("Unprintable: <exception str() failed>")


def test_exception_type_in_module():
    error = hooks.hook_error()
    assert error is hooks.hook_error()
    assert error.__module__ == "_rudivir"
    assert error.__name__ == "HookError"
    assert issubclass(error, ValueError)
    assert error.__doc__ == "An exception type of the test hooks."


def test_repr_helpers():
    assert hooks.repr_sample() == 'Sample(name="a\\"b\\n", flag=true, ratio=0.5, limit=Some(3), missing=None)'


def test_exception_type_created_once_under_contention():
    barrier = threading.Barrier(8)
    seen = []

    def worker():
        barrier.wait()
        seen.append(hooks.race_error())

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(seen) == 8 and all(t is seen[0] for t in seen)
    assert seen[0].__module__ == "_rudivir"


def test_exception_type_creation_failure():
    for _ in range(2):  # a failed creation is retried, and fails the same way
        # The binding's panic exception: a BaseException, so `except Exception` does not hide it.
        with pytest.raises(BaseException, match=r"^Failed to initialize new exception type\.$") as info:
            hooks.broken_error()
        assert type(info.value).__name__ == "PanicException" and not isinstance(info.value, Exception)
        assert info.value.__cause__ is not None
