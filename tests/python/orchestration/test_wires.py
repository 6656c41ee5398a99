"""The loop's result and caller-event wire records."""

import pytest

from rudivir import _rudivir as r

EVENTS = [
    '{"type":"text_delta","text":"Hi"}',
    '{"type":"tool_call_start","name":"search","id":"c1","arguments":{"a":2,"b":1}}',
    '{"type":"tool_call_delta","index":0,"name":"search","id":"c1","arguments_delta":"abc"}',
    '{"type":"tool_call_done","name":"search","id":"c1","result":[1,"x"],"is_error":true}',
    '{"type":"iteration_start","iteration":4294967295}',
    '{"type":"done","final_response":"ok","iterations":2,"tool_calls":["search"],"elapsed_ms":15,'
    '"prompt_tokens":120,"completion_tokens":0}',
    '{"type":"budget_exhausted","budget_usd":1.0,"consumed_usd":1.25}',
    '{"type":"error","message":"boom","code":"E42"}',
]


def test_taod_result_wire():
    w = r.OrchTaodResultWire("ok", 2, ["search"], 15)
    assert w.to_json() == ('{"final_response":"ok","iterations":2,"tool_calls":["search"],"elapsed_ms":15,'
                           '"prompt_tokens":0,"completion_tokens":0}')
    assert repr(r.OrchTaodResultWire("", 0, [], 0)) == "OrchTaodResultWire(iterations=0, tools=0, elapsed_ms=0)"
    back = r.OrchTaodResultWire.from_json('{"final_response":"ok","iterations":1,"tool_calls":[],"elapsed_ms":7,"extra":true}')
    assert back.to_json().endswith('"elapsed_ms":7,"prompt_tokens":0,"completion_tokens":0}')
    kept = r.OrchTaodResultWire.from_json(EVENTS[5].replace('"type":"done",', ''))
    assert '"prompt_tokens":120' in kept.to_json()
    assert '"prompt_tokens":120' in r.OrchCallerEventWire.done(kept).result.to_json()
    with pytest.raises(ValueError, match="^JSON error: missing field `elapsed_ms`"):
        r.OrchTaodResultWire.from_json('{"final_response":"ok","iterations":1,"tool_calls":[]}')
    with pytest.raises(TypeError):
        r.OrchTaodResultWire("ok", 1, "search", 1)
    with pytest.raises(OverflowError):
        r.OrchTaodResultWire("ok", -1, [], 1)
    w.tool_calls.append("x")
    assert w.tool_calls == ["search"]


@pytest.mark.parametrize("text", EVENTS)
def test_every_kind_round_trips(text):
    e = r.OrchCallerEventWire.from_json(text)
    assert e.to_json() == text
    assert r.OrchCallerEventWire.from_json(e.to_json()).to_json() == text


def test_constructors_properties_and_texts():
    w = r.OrchCallerEventWire
    assert repr(w.text_delta("")) == "OrchCallerEventWire(text_delta, 0 chars)"
    assert repr(w.text_delta("ééé")) == "OrchCallerEventWire(text_delta, 3 chars)"
    s = w.tool_call_start("search", "c1", '  {"b": 1, "a": 2}  ')
    assert s.to_json() == '{"type":"tool_call_start","name":"search","id":"c1","arguments":{"a":2,"b":1}}'
    assert (s.tool_name, s.tool_call_id, s.is_terminal(), repr(s)) == \
        ("search", "c1", False, "OrchCallerEventWire(tool_call_start, search, c1)")
    with pytest.raises(ValueError, match="^invalid JSON: "):
        w.tool_call_start("search", "c1", "{} x")
    err = w.error("boom")
    assert (err.error_code, err.error_message, err.is_terminal()) == (None, "boom", True)
    assert err.to_json() == '{"type":"error","message":"boom","code":null}'
    assert repr(w.error("boom", code=None)) == "OrchCallerEventWire(error, code=none, msg=boom)"
    assert repr(w.error("boom", "E42")) == "OrchCallerEventWire(error, code=E42, msg=boom)"
    delta = w.from_json(EVENTS[2])
    assert (delta.event_type, delta.tool_name, delta.tool_call_id, delta.is_terminal()) == \
        ("tool_call_delta", None, None, False)
    assert repr(delta) == "OrchCallerEventWire(tool_call_delta, index=0, search, 3 chars)"
    spent = w.from_json(EVENTS[6])
    assert spent.is_terminal() and repr(spent) == "OrchCallerEventWire(budget_exhausted, $1.25 of $1.00)"
    assert all(getattr(spent, p) is None for p in ("text", "tool_name", "tool_call_id", "iteration", "result",
                                                    "error_message", "error_code"))
    done = w.from_json('{"type":"done","final_response":"ok","iterations":2,"tool_calls":[],"elapsed_ms":10}')
    assert done.to_json().endswith('"prompt_tokens":0,"completion_tokens":0}')
    assert repr(done) == "OrchCallerEventWire(done, 2 iterations, 10ms)"
    assert done.result is not done.result and done.result.iterations == 2
    assert w.iteration_start(4294967295).iteration == 4294967295
    for bad in (-1, 4294967296):
        with pytest.raises(OverflowError):
            w.iteration_start(bad)
    done_by_hand = w.tool_call_done("t", "i", "null", False)
    assert repr(done_by_hand) == "OrchCallerEventWire(tool_call_done, t, i, error=false)"
    with pytest.raises(TypeError):
        w.done("result")
    with pytest.raises(TypeError):
        r.OrchCallerEventWire()


@pytest.mark.parametrize("text", ['{"type":"text_delta"}', '{"type":"finished"}', "[]",
                                  '{"type":"iteration_start","iteration":-1}',
                                  '{"type":"text_delta","text":"a","text":"b"}'])
def test_from_json_refusals(text):
    with pytest.raises(ValueError, match="^JSON error: "):
        r.OrchCallerEventWire.from_json(text)


def test_the_tag_need_not_come_first():
    assert r.OrchCallerEventWire.from_json('{"text":"x","type":"text_delta"}').text == "x"
