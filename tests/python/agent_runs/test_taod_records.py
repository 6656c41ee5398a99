"""TaodConfig, TaodResultWire and CallerEventWire: arguments, reprs, dict and JSON forms."""
import json

import pytest

from rudivir import _rudivir

TaodConfig = _rudivir.TaodConfig
TaodResultWire = _rudivir.TaodResultWire
CallerEventWire = _rudivir.CallerEventWire

TAGS = ("`text_delta`, `tool_call_start`, `tool_call_delta`, `tool_call_done`, `iteration_start`, `done`, "
        "`budget_exhausted`, `error`")


class TestTaodConfig:
    def test_defaults_attributes_and_repr(self):
        c = TaodConfig("gpt-4o")
        assert (c.model, c.max_iterations, c.timeout_secs, c.system_prompt) == ("gpt-4o", 10, 120, None)
        assert repr(c) == 'TaodConfig(model="gpt-4o", max_iterations=10, timeout_secs=120)'
        c = TaodConfig('a"b', 3, 7, system_prompt="be brief", temperature=1, max_tokens=5, api_key="sk-secret",
                       base_url="https://example.invalid")
        assert repr(c) == 'TaodConfig(model="a\\"b", max_iterations=3, timeout_secs=7)'
        assert c.system_prompt == "be brief"
        for hidden in ("temperature", "max_tokens", "api_key", "base_url"):
            assert not hasattr(c, hidden)

    def test_empty_model_and_zero_limits_are_accepted_here(self):
        c = TaodConfig("", max_iterations=0, timeout_secs=0)
        assert (c.model, c.max_iterations, c.timeout_secs) == ("", 0, 0)

    @pytest.mark.parametrize("kwargs, error", [
        ({"max_iterations": -1}, OverflowError),
        ({"max_iterations": 2**32}, OverflowError),
        ({"timeout_secs": 2**64}, OverflowError),
        ({"max_iterations": None}, TypeError),
        ({"timeout_secs": None}, TypeError),
        ({"max_iterations": 1.5}, TypeError),
        ({"temperature": "hot"}, TypeError),
        ({"system_prompt": 5}, TypeError),
    ])
    def test_bad_arguments(self, kwargs, error):
        with pytest.raises(error):
            TaodConfig("m", **kwargs)

    def test_model_is_required_and_must_be_str(self):
        with pytest.raises(TypeError):
            TaodConfig()
        with pytest.raises(TypeError):
            TaodConfig(b"m")

    def test_read_only(self):
        with pytest.raises(AttributeError):
            TaodConfig("m").model = "x"


class TestTaodResultWire:
    def make(self):
        return TaodResultWire("ok \u00e9", 2, ["a", "b"], 15, prompt_tokens=3, completion_tokens=4)

    def test_attributes_and_repr(self):
        w = self.make()
        assert repr(w) == ('TaodResultWire(response="ok \u00e9", iterations=2, tool_calls=2, elapsed_ms=15, '
                           'prompt_tokens=3, completion_tokens=4)')
        calls = w.tool_calls
        calls.append("c")
        assert w.tool_calls == ["a", "b"]
        assert TaodResultWire("r", 0, ("x",), 0).tool_calls == ["x"]

    def test_dict_and_json_forms(self):
        w = self.make()
        d = w.to_dict()
        assert list(d) == ["completion_tokens", "elapsed_ms", "final_response", "iterations", "prompt_tokens",
                           "tool_calls"]
        assert w.to_json() == ('{"final_response":"ok \u00e9","iterations":2,"tool_calls":["a","b"],'
                               '"elapsed_ms":15,"prompt_tokens":3,"completion_tokens":4}')
        back = TaodResultWire.from_dict(d)
        assert back.to_dict() == d
        assert json.loads(w.to_json()) == d

    def test_from_dict_defaults_and_unknown_keys(self):
        w = TaodResultWire.from_dict({"final_response": "x", "iterations": 1, "tool_calls": [], "elapsed_ms": 5,
                                      "extra": [1, 2]})
        assert (w.prompt_tokens, w.completion_tokens) == (0, 0)

    @pytest.mark.parametrize("d, message", [
        ({"final_response": "x", "tool_calls": [], "elapsed_ms": 5},
         "deserialization failed: missing field `iterations`"),
        ({"final_response": "x", "iterations": 1, "tool_calls": [], "elapsed_ms": 5, "prompt_tokens": None},
         "deserialization failed: invalid type"),
        ({"final_response": "x", "iterations": -1, "tool_calls": [], "elapsed_ms": 5},
         "deserialization failed: invalid value"),
        ({"final_response": "x", "iterations": 2**32, "tool_calls": [], "elapsed_ms": 5},
         "deserialization failed: invalid value"),
        ({"final_response": "x", "iterations": 1.0, "tool_calls": [], "elapsed_ms": 5},
         "deserialization failed: invalid type"),
        ({"final_response": "x", "iterations": True, "tool_calls": [], "elapsed_ms": 5},
         "deserialization failed: invalid type"),
        ({"final_response": "x", "iterations": 1, "tool_calls": "ab", "elapsed_ms": 5},
         "deserialization failed: invalid type"),
        ({"final_response": "x", "iterations": 1, "tool_calls": [1], "elapsed_ms": 5},
         "deserialization failed: invalid type"),
    ])
    def test_from_dict_refusals(self, d, message):
        with pytest.raises(ValueError) as info:
            TaodResultWire.from_dict(d)
        assert str(info.value).startswith(message)

    def test_from_dict_type_errors(self):
        with pytest.raises(TypeError):
            TaodResultWire.from_dict([("final_response", "x")])
        with pytest.raises(TypeError):
            TaodResultWire.from_dict({1: "x"})

    @pytest.mark.parametrize("args, kwargs, error", [
        (("r", 1, "ab", 0), {}, TypeError),
        (("r", 1, [1], 0), {}, TypeError),
        (("r", -1, [], 0), {}, OverflowError),
        (("r", 1, [], 0), {"prompt_tokens": None}, TypeError),
        (("r", 1, [], 0), {"completion_tokens": None}, TypeError),
    ])
    def test_constructor_refusals(self, args, kwargs, error):
        with pytest.raises(error):
            TaodResultWire(*args, **kwargs)


class TestCallerEventWire:
    def test_text_delta_round_trip(self):
        e = CallerEventWire.text_delta("Hello")
        assert e.to_dict() == {"text": "Hello", "type": "text_delta"}
        assert list(e.to_dict()) == ["text", "type"]
        assert e.to_json() == '{"type":"text_delta","text":"Hello"}'
        assert (e.event_type, e.text, e.is_text_delta, e.is_terminal) == ("text_delta", "Hello", True, False)
        assert repr(e) == 'CallerEventWire(type="text_delta")'
        assert CallerEventWire.from_dict(e.to_dict()).text == "Hello"

    def test_tool_call_events_hold_parsed_json(self):
        start = CallerEventWire.tool_call_start("search", "call_1", '{"q": 1}')
        assert start.to_dict()["arguments"] == {"q": 1}
        assert start.text is None
        assert CallerEventWire.tool_call_start("s", "c", "  {}  ").to_dict()["arguments"] == {}
        done = CallerEventWire.tool_call_done("search", "call_1", "[1, \"a\"]", False)
        assert done.to_json() == '{"type":"tool_call_done","name":"search","id":"call_1","result":[1,"a"],"is_error":false}'
        assert not done.is_terminal

    @pytest.mark.parametrize("text", ["not json", "{} x", ""])
    def test_tool_call_json_refused(self, text):
        with pytest.raises(ValueError, match="^invalid JSON arguments: "):
            CallerEventWire.tool_call_start("s", "c", text)
        with pytest.raises(ValueError, match="^invalid JSON result: "):
            CallerEventWire.tool_call_done("s", "c", text, True)

    def test_error_event(self):
        e = CallerEventWire.error("boom")
        assert e.to_json() == '{"type":"error","message":"boom","code":null}'
        assert e.is_terminal
        assert CallerEventWire.error("x", code="timeout").to_dict() == {"code": "timeout", "message": "x",
                                                                       "type": "error"}
        assert CallerEventWire.from_dict({"type": "error", "message": "boom"}).to_dict()["code"] is None

    def test_iteration_start_range(self):
        assert CallerEventWire.iteration_start(2**32 - 1).to_dict()["iteration"] == 2**32 - 1
        for bad in (2**32, -1):
            with pytest.raises(OverflowError):
                CallerEventWire.iteration_start(bad)
        with pytest.raises(ValueError, match="^deserialization failed: "):
            CallerEventWire.from_dict({"type": "iteration_start", "iteration": 4294967296})

    def test_done_event_is_flat(self):
        w = TaodResultWire("ok", 1, ["t"], 5, 2, 3)
        e = CallerEventWire.done(w)
        assert e.to_json() == ('{"type":"done","final_response":"ok","iterations":1,"tool_calls":["t"],'
                               '"elapsed_ms":5,"prompt_tokens":2,"completion_tokens":3}')
        assert e.is_terminal
        with pytest.raises(TypeError):
            CallerEventWire.done({"final_response": "ok"})
        d = CallerEventWire.from_dict({"type": "done", "final_response": "ok", "iterations": 1, "tool_calls": [],
                                       "elapsed_ms": 5}).to_dict()
        assert (d["prompt_tokens"], d["completion_tokens"]) == (0, 0)
        with pytest.raises(ValueError, match="^deserialization failed: missing field `elapsed_ms`$"):
            CallerEventWire.from_dict({"type": "done", "final_response": "ok", "iterations": 1, "tool_calls": []})

    def test_events_only_from_dict(self):
        delta = CallerEventWire.from_dict({"type": "tool_call_delta", "index": 0, "name": "n", "id": "i",
                                           "arguments_delta": "{\"a"})
        assert delta.event_type == "tool_call_delta" and not delta.is_terminal
        budget = CallerEventWire.from_dict({"type": "budget_exhausted", "budget_usd": 1, "consumed_usd": 1.5})
        assert budget.is_terminal
        assert budget.to_dict() == {"budget_usd": 1.0, "consumed_usd": 1.5, "type": "budget_exhausted"}

    def test_extra_keys_are_dropped(self):
        e = CallerEventWire.from_dict({"type": "text_delta", "text": "x", "extra": 1})
        assert e.to_dict() == {"text": "x", "type": "text_delta"}

    @pytest.mark.parametrize("d, message", [
        ({"text": "x"}, "deserialization failed: missing field `type`"),
        ({"type": "TEXT_DELTA", "text": "x"}, "deserialization failed: unknown variant `TEXT_DELTA`, expected one of "
         + TAGS),
        ({"type": "text_delta"}, "deserialization failed: missing field `text`"),
        ({"type": "text_delta", "text": None}, "deserialization failed: invalid type"),
        ({"type": "iteration_start", "iteration": 1.5}, "deserialization failed: invalid type"),
    ])
    def test_from_dict_refusals(self, d, message):
        with pytest.raises(ValueError) as info:
            CallerEventWire.from_dict(d)
        assert str(info.value).startswith(message)

    def test_no_constructor_no_subclass_no_equality(self):
        with pytest.raises(TypeError):
            CallerEventWire()
        with pytest.raises(TypeError):
            type("Sub", (CallerEventWire,), {})
        with pytest.raises(TypeError):
            CallerEventWire.from_dict("{}")
        assert CallerEventWire.text_delta("a") != CallerEventWire.text_delta("a")


def test_run_classes_are_listed_together_in_order():
    names = ["TaodResultWire", "CallerEventWire", "TaodConfig", "TaodRunner", "CallerEventStream", "DelegateEngine"]
    listed = _rudivir.__all__
    start = listed.index(names[0])
    assert listed[start:start + len(names)] == names
    for name in names:
        assert getattr(_rudivir, name).__module__ == "builtins"
