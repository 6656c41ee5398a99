"""StreamEvent, StreamHandler and its two final subclasses, and StreamingAgent over an agent
backed by the mock client (the test hooks' MockAgent stands in for Agent)."""
import importlib
import logging
import threading

import pytest

from rudivir import _rudivir as r

hooks = importlib.import_module("_rudivir_testhooks")
hooks.record_mock_agent()

RESULT_KEYS = {"response", "iterations", "tool_calls_made", "total_tokens", "prompt_tokens", "completion_tokens",
               "duration_ms", "session_id", "tool_names_invoked"}


def test_stream_events():
    start = r.StreamEvent.start()
    assert start.text == "" and repr(start) == "StreamEvent.Start"
    token = r.StreamEvent.token("hello")
    assert (token.is_start, token.is_token, token.is_end, token.is_error) == (False, True, False, False)
    assert token.text == "hello" and repr(token) == 'StreamEvent.Token("hello")'
    assert repr(r.StreamEvent.error('a"b')) == 'StreamEvent.Error("a\\"b")'
    assert repr(r.StreamEvent.end("x\ny")) == 'StreamEvent.End("x\\ny")'
    with pytest.raises(TypeError):
        r.StreamEvent.token(5)
    with pytest.raises(TypeError):
        r.StreamEvent()
    with pytest.raises(TypeError):
        type("Sub", (r.StreamEvent,), {})


def test_base_handler_and_subclasses():
    handler = r.StreamHandler()
    assert handler.on_start() is None and handler.on_token("x") is None
    assert handler.on_end(_full_text="x") is None and handler.on_error("e") is None
    for call in (lambda: handler.on_token(5), lambda: handler.on_end(None), lambda: r.StreamHandler("x"),
                 lambda: handler.on_token(), lambda: handler.on_token("a", "b"), lambda: handler.on_token(token="x")):
        with pytest.raises(TypeError):
            call()

    class NoSuperInit(r.StreamHandler):
        def __init__(self):
            self.seen = []

        def on_token(self, token):
            self.seen.append(token)

    sub = NoSuperInit()
    sub.on_token("t")
    assert sub.seen == ["t"] and sub.on_end("t") is None
    for final in (r.TokenCollector, r.ChannelStreamHandler):
        assert issubclass(final, r.StreamHandler)
        with pytest.raises(TypeError):
            type("Sub", (final,), {})
    assert isinstance(r.TokenCollector(), r.StreamHandler)
    assert r.StreamHandler.__module__ == "builtins" and r.StreamHandler.__name__ == "StreamHandler"


def test_token_collector():
    c = r.TokenCollector()
    assert c.full_text == "" and c.token_count == 0 and repr(c) == "TokenCollector(token_count=0, text_len=0)"
    for token in ("Hello", "", " world!"):
        c.on_token(token)
    c.on_end("something else")
    c.on_start()
    c.on_error("ignored")
    assert c.full_text == "Hello world!" and c.token_count == 3
    c.reset()
    assert (c.full_text, c.token_count) == ("", 0)
    c.on_token("é")
    assert repr(c) == "TokenCollector(token_count=1, text_len=2)"
    with pytest.raises(TypeError):
        c.on_token(b"bytes")
    with pytest.raises(TypeError):
        r.TokenCollector(1)


def test_channel_handler():
    h = r.ChannelStreamHandler()
    assert h.events == [] and h.event_count == 0 and repr(h) == "ChannelStreamHandler(event_count=0)"
    h.on_start()
    h.on_token("a")
    h.on_end("a")
    h.on_error("boom: raw")
    events = h.events
    assert [repr(e) for e in events] == ['StreamEvent.Start', 'StreamEvent.Token("a")', 'StreamEvent.End("a")',
                                         'StreamEvent.Error("boom: raw")']
    events.clear()
    assert h.event_count == 4 and repr(h) == "ChannelStreamHandler(event_count=4)"
    with pytest.raises(TypeError):
        h.on_error(RuntimeError("x"))
    assert h.event_count == 4


def test_handlers_fed_from_threads_lose_nothing():
    c, h = r.TokenCollector(), r.ChannelStreamHandler()

    def feed():
        for _ in range(500):
            c.on_token("ab")
            h.on_token("x")

    threads = [threading.Thread(target=feed) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert c.token_count == 4000 and len(c.full_text) == 8000 and h.event_count == 4000


def test_streaming_agent_feeds_the_collector():
    collector = r.TokenCollector()
    streaming = r.StreamingAgent(hooks.MockAgent(["Hello world!", "Again"]), handler=collector)
    assert repr(streaming) == 'StreamingAgent(model="mock")' and streaming.model == "mock"
    result = streaming.run("Hello")
    assert set(result) == RESULT_KEYS
    assert result["response"] == "Hello world!" == collector.full_text and collector.token_count == 1
    assert result["iterations"] == 1 and result["tool_names_invoked"] == []
    assert result["total_tokens"] == result["prompt_tokens"] == result["completion_tokens"] == 0
    assert len(result["session_id"]) == 36
    second = streaming.run("Hello")
    assert collector.full_text == "Hello world!Again" and second["session_id"] != result["session_id"]


def test_streaming_agent_channel_events():
    handler = r.ChannelStreamHandler()
    streaming = r.StreamingAgent(hooks.MockAgent(["Hi there", ""]), handler)
    streaming.run("x")
    assert [repr(e) for e in handler.events] == ['StreamEvent.Start', 'StreamEvent.Token("Hi there")',
                                                 'StreamEvent.End("Hi there")']
    streaming.run("x")
    assert [repr(e) for e in handler.events[3:]] == ['StreamEvent.Start', 'StreamEvent.End("")']


def test_streaming_agent_python_handlers(caplog):
    caplog.set_level(logging.WARNING)

    class OnlyTokens(r.StreamHandler):
        def __init__(self):
            super().__init__()
            self.tokens = []

        def on_token(self, token):
            self.tokens.append(token)

    only = OnlyTokens()
    assert r.StreamingAgent(hooks.MockAgent(["whole answer"]), only).run("go")["response"] == "whole answer"
    assert only.tokens == ["whole answer"]

    class Raises:
        def on_start(self):
            pass

        def on_token(self, token):
            raise ValueError("handler broke")

        def on_end(self, text):
            self.ended = text

    raising = Raises()
    assert r.StreamingAgent(hooks.MockAgent(["ok"]), raising).run("go")["response"] == "ok"
    assert raising.ended == "ok"
    failures = [rec for rec in caplog.records if rec.getMessage() == "Python stream handler callback raised an exception"]
    assert len(failures) == 1
    caplog.clear()
    assert r.StreamingAgent(hooks.MockAgent(["ok"]), object()).run("go")["response"] == "ok"
    failures = [rec for rec in caplog.records if rec.getMessage() == "Python stream handler callback raised an exception"]
    assert len(failures) == 3
    assert r.StreamingAgent(hooks.MockAgent(["ok"])).run("go")["response"] == "ok"


def test_streaming_agent_failures_leave_the_handler_alone():
    with pytest.raises(TypeError):
        r.StreamingAgent("not an agent")
    with pytest.raises(RuntimeError) as e:
        r.StreamingAgent(hooks.MockAgent([], model=None))
    assert str(e.value).startswith("failed to clone agent: ")
    handler = r.ChannelStreamHandler()
    refused = hooks.MockAgent(["never sent"], deny=True)
    streaming = r.StreamingAgent(refused, handler)
    with pytest.raises(TypeError):
        streaming.run(1)
    with pytest.raises(RuntimeError) as e:
        streaming.run("go")
    assert str(e.value).startswith("streaming agent run failed: hook blocked execution: ")
    assert handler.event_count == 0 and refused.calls == 0

    class Recorder(r.StreamHandler):
        calls = []

        def on_start(self):
            self.calls.append("start")

        def on_error(self, error):
            self.calls.append("error")

    recorder = Recorder()
    with pytest.raises(RuntimeError):
        r.StreamingAgent(refused, recorder).run("go")
    assert recorder.calls == []
