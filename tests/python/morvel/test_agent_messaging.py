"""Agent cards, the agent registry, the in-memory message bus and the protocol built on both."""
import json
import re
import threading

import pytest

import rudivir._rudivir as r

UUID4 = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")


def test_cards():
    a, b = r.AgentCard("coder", "writes code"), r.AgentCard("coder", "writes code")
    assert UUID4.fullmatch(a.id) and a.id != b.id
    assert (a.name, a.description, a.capabilities) == ("coder", "writes code", [])
    c = a.with_capability("code-gen").with_capability("research").with_capability("research")
    assert c.id == a.id and a.capabilities == [] and c.capabilities == ["code-gen", "research", "research"]
    assert c.has_capability("research") and not c.has_capability("Research") and not c.has_capability("res")
    assert not c.has_capability("") and r.AgentCard("x", "").with_capability("").has_capability("")
    assert repr(a.with_capability("code-gen")) == 'AgentCard("coder", capabilities=["code-gen"])'
    assert repr(r.AgentCard('say "hi"\n', "")) == r'AgentCard("say \"hi\"\n", capabilities=[])'
    assert c.capabilities is not c.capabilities and a != b
    with pytest.raises(TypeError):
        r.AgentCard("x")
    with pytest.raises(TypeError):
        a.with_capability(5)


def test_registry():
    reg = r.AgentRegistry()
    assert (repr(reg), len(reg)) == ("AgentRegistry(count=0)", 0)
    card = r.AgentCard("coder", "d").with_capability("code")
    assert reg.register(card) == card.id
    assert reg.register(card.with_capability("review")) == card.id
    assert len(reg) == 1 and reg.get(card.id).capabilities == ["code", "review"]
    assert reg.get(card.id) is not reg.get(card.id)
    other = r.AgentCard("tester", "d").with_capability("review")
    reg.register(other)
    assert sorted(c.id for c in reg.discover("review")) == sorted([card.id, other.id])
    assert [c.id for c in reg.discover("code")] == [card.id] and reg.discover("none") == []
    assert sorted(c.name for c in reg.list_all()) == ["coder", "tester"]
    assert reg.get("missing") is None
    assert reg.deregister(card.id) is True and reg.deregister(card.id) is False and len(reg) == 1
    with pytest.raises(TypeError):
        reg.register("card")
    with pytest.raises(TypeError):
        r.AgentRegistry(1)


def test_bus_queues():
    bus = r.InMemoryMessageBus()
    assert repr(bus) == "InMemoryMessageBus()"
    bus.send("sender-id", "receiver-id", {"task": "compute"})
    [message] = bus.receive("receiver-id")
    assert list(message) == ["id", "from_agent", "to_agent", "timestamp", "payload"]
    assert message["payload"] == {"task": "compute"} and bus.receive("receiver-id") == []
    assert UUID4.fullmatch(message["id"]) and message["timestamp"].endswith("+00:00")
    for n in (1, 2, 3):
        bus.send("a", "b", n)
    bus.send("b", "a", "back")
    assert (bus.peek("b"), bus.peek("b"), bus.peek("a"), bus.peek("nobody")) == (3, 3, 1, 0)
    got = bus.receive("b")
    assert [m["payload"] for m in got] == [1, 2, 3] and len({m["id"] for m in got}) == 3
    assert bus.peek("b") == 0 and bus.peek("a") == 1
    bus.send("", "Agent", 1)
    assert bus.peek("agent") == 0 and bus.receive("Agent")[0]["from_agent"] == ""


def test_bus_payload_conversion():
    bus = r.InMemoryMessageBus()
    bus.send("a", "b", {"z": 1, "a": (1, 2), 1: None})
    [message] = bus.receive("b")
    assert list(message["payload"]) == ["1", "a", "z"] and message["payload"]["a"] == [1, 2]
    with pytest.raises(TypeError):
        bus.send("a", "b", {1, 2})
    with pytest.raises(RuntimeError, match="^json parse: "):
        bus.send("a", "b", float("nan"))
    assert bus.peek("b") == 0
    with pytest.raises(TypeError):
        bus.send(1, "b", {})


def test_received_messages_go_back_when_they_cannot_be_converted(monkeypatch):
    bus = r.InMemoryMessageBus()
    protocol = r.A2AProtocol(r.AgentRegistry(), bus)
    for n in (1, 2, 3):
        bus.send("a", "b", n)

    def broken(text):
        raise ValueError("loads refused")

    monkeypatch.setattr(json, "loads", broken)
    with pytest.raises(ValueError, match="loads refused"):
        bus.receive("b")
    with pytest.raises(ValueError, match="loads refused"):
        protocol.receive_message("b")
    monkeypatch.undo()
    assert [m["payload"] for m in bus.receive("b")] == [1, 2, 3]


def test_protocol_messages():
    reg, bus = r.AgentRegistry(), r.InMemoryMessageBus()
    p = r.A2AProtocol(reg, bus)
    assert repr(p) == "A2AProtocol(...)"
    assert p.receive_message("nobody") is None
    p.send_message("a", "b", "hi")
    assert bus.peek("b") == 1
    message = p.receive_message("b")
    assert (message["payload"], message["from_agent"], message["to_agent"]) == ({"content": "hi"}, "a", "b")
    assert p.receive_message("b") is None
    for text in ("one", "two", "three"):
        p.send_message("a", "b", text)
    assert p.receive_message("b")["payload"] == {"content": "one"} and bus.peek("b") == 2
    assert [p.receive_message("b")["payload"]["content"] for _ in range(2)] == ["two", "three"]
    bus.send("x", "b", {"from": "bus"})
    assert p.receive_message("b")["payload"] == {"from": "bus"}
    p.send_message("a", "c", "via protocol")
    assert bus.receive("c")[0]["payload"] == {"content": "via protocol"}


def test_protocol_discovery_and_delegation():
    reg, bus = r.AgentRegistry(), r.InMemoryMessageBus()
    p = r.A2AProtocol(reg, bus)
    first = r.AgentCard("one", "").with_capability("review")
    reg.register(first)
    second = r.AgentCard("two", "").with_capability("review")
    assert p.register_agent(second) is None and len(reg) == 2
    assert [c.id for c in p.discover("review")] == [c.id for c in p.discover_agents("review")]
    assert {c.id for c in p.discover("review")} == {first.id, second.id}
    assert p.discover_and_delegate(first.id, "nothing", "task") == 0
    assert p.discover_and_delegate(first.id, "review", "look") == 2
    to_first, to_second = bus.receive(first.id), bus.receive(second.id)
    assert to_first[0]["payload"] == to_second[0]["payload"] == {"content": "look"}
    assert to_first[0]["id"] != to_second[0]["id"]
    with pytest.raises(RuntimeError) as info:
        p.delegate("xyz", {"task": 1}, "me")
    assert str(info.value) == "delegate failed: tool not found: no agent with capability: xyz"
    solo = r.AgentCard("solo", "").with_capability("solo-work")
    reg.register(solo)
    for task, back in (((1, "a"), [1, "a"]), ("plain", "plain"), ([{"b": 1, "a": 2}], [{"a": 2, "b": 1}])):
        message = p.delegate("solo-work", task, "me")
        assert (message["to_agent"], message["payload"]) == (solo.id, back)
        assert bus.receive(solo.id)[0]["id"] == message["id"]
    with pytest.raises(RuntimeError, match="^json parse: "):
        p.delegate("solo-work", float("inf"), "me")
    with pytest.raises(TypeError):
        p.delegate("solo-work", object(), "me")
    assert bus.peek(solo.id) == 0
    with pytest.raises(TypeError):
        r.A2AProtocol(bus, reg)


def test_eight_senders_and_eight_receivers_lose_and_duplicate_nothing():
    bus = r.InMemoryMessageBus()
    p = r.A2AProtocol(r.AgentRegistry(), bus)
    per_sender = 300
    received = []
    lock = threading.Lock()
    done = threading.Event()

    def send(n):
        for i in range(per_sender):
            if i % 2:
                p.send_message(f"s{n}", "inbox", f"{n}:{i}")
            else:
                bus.send(f"s{n}", "inbox", {"content": f"{n}:{i}"})

    def receive():
        while True:
            finished = done.is_set()
            message = p.receive_message("inbox")
            if message is None:
                if finished:
                    return
                continue
            with lock:
                received.append(message["payload"]["content"])

    receivers = [threading.Thread(target=receive) for _ in range(8)]
    senders = [threading.Thread(target=send, args=(n,)) for n in range(8)]
    for t in receivers + senders:
        t.start()
    for t in senders:
        t.join()
    done.set()
    for t in receivers:
        t.join()
    expected = [f"{n}:{i}" for n in range(8) for i in range(per_sender)]
    assert sorted(received) == sorted(expected)
    # Every sender's messages arrived, each once.
    for n in range(8):
        mine = [int(x.split(":")[1]) for x in received if x.startswith(f"{n}:")]
        assert len(mine) == per_sender
