"""The Python stream handler of a streaming agent run: every callback failure is logged
at error level and the run goes on."""
import importlib
import logging

import pytest

import rudivir  # noqa: F401  (loads the engine before the test hooks)

hooks = importlib.import_module("_rudivir_testhooks")


def failures(caplog):
    return [r for r in caplog.records if r.getMessage() == "Python stream handler callback raised an exception"]


class Recorder:
    def __init__(self):
        self.calls = []

    def on_start(self):
        self.calls.append(("start",))

    def on_token(self, token):
        self.calls.append(("token", token))

    def on_end(self, text):
        self.calls.append(("end", text))

    def on_error(self, message):
        self.calls.append(("error", message))


def test_callbacks_receive_tokens_in_order(caplog):
    caplog.set_level(logging.ERROR)
    handler = Recorder()
    assert hooks.run_mock_stream(handler, "Hel lo") == "Hello"
    assert handler.calls == [("start",), ("token", "Hel"), ("token", "lo"), ("end", "Hello")]
    assert failures(caplog) == []


def test_missing_on_token_logs_once_per_token_and_the_run_completes(caplog):
    caplog.set_level(logging.ERROR)

    class NoTokens:
        def __init__(self):
            self.ended = None

        def on_start(self):
            pass

        def on_end(self, text):
            self.ended = text

        def on_error(self, message):
            pass

    handler = NoTokens()
    assert hooks.run_mock_stream(handler, "a b c") == "abc"
    assert handler.ended == "abc"
    logged = failures(caplog)
    assert [r.callback for r in logged] == ["on_token"] * 3
    assert all(r.levelno == logging.ERROR for r in logged)
    assert "AttributeError" in logged[0].error


def test_raising_callbacks_do_not_stop_the_run(caplog):
    caplog.set_level(logging.ERROR)

    class Raising(Recorder):
        def on_start(self):
            raise ValueError("start broke")

        def on_end(self, text):
            raise RuntimeError("end broke")

    handler = Raising()
    assert hooks.run_mock_stream(handler, "x y") == "xy"
    assert handler.calls == [("token", "x"), ("token", "y")]
    logged = failures(caplog)
    assert [r.callback for r in logged] == ["on_start", "on_end"]
    assert logged[0].error == "ValueError: start broke"
    assert logged[0].name == "_rudivir.morvel_agents.streaming"
