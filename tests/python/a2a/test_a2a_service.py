import logging
import types
import uuid

import pytest
from serving import on_a_free_port

from rudivir import _rudivir as r

hooks = pytest.importorskip("_rudivir_testhooks")

GENERIC = "A2A Python handler failed or returned an unsupported result"


def echo(message, context):
    return r.A2AMessage("r-" + message.message_id, "ROLE_AGENT", message.parts, context_id=context["context_id"])


def refused(message, *args, **kw):
    with pytest.raises(ValueError) as caught:
        r.A2AService(*args, **kw)
    assert str(caught.value) == message or str(caught.value).startswith(message), str(caught.value)


def test_construction_and_properties():
    s = r.A2AService("agent", "does things", "https://agent.example.com/a2a/rpc", echo)
    assert (s.authentication, s.auth_enforced, s.authorization_policy) == ("UNENFORCED", False, "DENY_ALL")
    auth = r.A2AService("agent", "d", "https://a.test/rpc", echo, authenticator=lambda c: None)
    assert (auth.authentication, auth.auth_enforced, auth.authorization_policy) == ("ENFORCED", True, "DENY_ALL")
    scoped = r.A2AService("agent", "d", "https://a.test/rpc", echo, authenticator=lambda c: None,
                          policy="require_scopes")
    assert scoped.authorization_policy == "REQUIRE_SCOPES"
    assert r.A2AService("a", "d", "http://a.test/", echo, skill_tags=("x", " y ")).auth_enforced is False


def test_construction_refusals():
    async def coroutine_handler(m, c):
        return None

    async def generator(c):
        yield None

    base = "https://a.test/rpc"
    combined = "name must be nonempty; base_url must be HTTP(S) without credentials, query or fragment"
    cases = [
        ("handler must be a synchronous `def`, not an `async def` or an async generator", ("a", "d", "::bad", coroutine_handler), {}),
        ("authenticator must be a synchronous `def`, not an `async def` or an async generator",
         ("a", "d", "::bad", echo), {"authenticator": generator}),
        ("handler must be callable", ("a", "d", base, 3), {}),
        ("authenticator must be callable", ("a", "d", base, echo), {"authenticator": "x"}),
        ("base_url must be an absolute HTTP(S) URL", ("a", "d", "/relative", echo), {}),
        ("policy requires an authenticator: without one no operation is authenticated and the policy is never consulted",
         ("a", "d", base, echo), {"policy": "REQUIRE_SCOPES"}),
        ("skill_tags must contain at least one nonblank string", ("a", "d", base, echo), {"skill_tags": []}),
        ("skill_tags must contain at least one nonblank string", ("a", "d", base, echo), {"skill_tags": ["x", "  "]}),
        ('\'bogus\' is not an A2A AuthorizationPolicy; expected one of ["DENY_ALL", "REQUIRE_SCOPES", '
         '"ALLOW_AUTHENTICATED"]', ("a", "d", base, echo), {"authenticator": lambda c: None, "policy": "bogus"}),
    ]
    for bad in ("https://u@a.test/", "https://u:p@a.test/", "https://a.test/?q=1", "https://a.test/#f",
                "ftp://a.test/"):
        cases.append((combined, ("a", "d", bad, echo), {}))
    cases.append((combined, ("   ", "d", base, echo), {}))
    for message, args, kw in cases:
        refused(message, *args, **kw)
    with pytest.raises(TypeError):
        r.A2AService("a", "d", base, echo, skill_tags="tag")
    with pytest.raises(TypeError):
        r.A2AService("a", "d", base, echo, None)  # the options are keyword-only
    with pytest.raises(TypeError):
        r.A2AService(1, "d", base, echo)


def test_policy_constants():
    P = r.A2AAuthorizationPolicy
    assert P.all() == ["DENY_ALL", "REQUIRE_SCOPES", "ALLOW_AUTHENTICATED"]
    assert (P.DENY_ALL, P.REQUIRE_SCOPES, P.ALLOW_AUTHENTICATED) == tuple(P.all())
    for spelling, valid in [("allow_authenticated", True), ("DenyAll", True), ("denyall", True),
                            ("allow-authenticated", False), ("", False), (" DENY_ALL", False)]:
        assert P.is_valid(spelling) is valid, spelling
    with pytest.raises(TypeError):
        P.is_valid(None)
    with pytest.raises(TypeError):
        P()


# ---------------------------------------------------------------------------
# Served on 127.0.0.1 (the port is chosen first: the card carries it)


def serve_service(handler, name="py-agent", description="a Python agent", **kw):
    """An A2AService of `handler` served on a free port its card names: (served, base URL)."""
    def at(port):
        base = f"http://127.0.0.1:{port}"
        service = r.A2AService(name, description, base + "/a2a/rpc", handler, **kw)
        return hooks.a2a_serve_service(service, port), base

    return on_a_free_port(at)


@pytest.fixture
def serve():
    running = []

    def start(handler, **kw):
        served, base = serve_service(handler, **kw)
        running.append(served)
        return r.A2AClient(base, allow_private_card_endpoints=True, allow_private_network_transport=True), \
            base + "/a2a/rpc"

    yield start
    for served in running:
        served.stop()


def message(text, mid="m1"):
    return {"messageId": mid, "role": "ROLE_USER", "parts": [{"text": text}]}


def test_served_handler_answers(serve):
    seen = []

    def handler(m, context):
        seen.append((m, context))
        text = m.parts[0].text_value
        if text == "task":
            return r.A2ATask.from_dict({"id": "t-" + m.message_id, "contextId": context["context_id"],
                                        "status": {"state": "TASK_STATE_COMPLETED"}})
        return echo(m, context)

    client, endpoint = serve(handler)
    fetched = client.fetch_agent_card()
    assert client.rpc_endpoint(fetched) == endpoint
    assert fetched["skills"] == [{"description": "a Python agent", "id": "py-agent", "name": "py-agent",
                                  "tags": ["py-agent"]}]
    assert fetched["version"] == "0.1.0" and fetched["defaultOutputModes"] == ["text/plain"]
    reply = client.send_message(endpoint, message("hi"))
    assert reply["messageId"] == "r-m1" and reply["parts"] == [{"text": "hi"}]
    m, context = seen[0]
    assert isinstance(m, r.A2AMessage) and isinstance(context, types.MappingProxyType)
    assert context["principal"] is None and context["task_id"] is None
    task = client.send_message(endpoint, message("task", "m2"))
    assert task["id"] == "t-m2" and task["status"]["state"] == "TASK_STATE_COMPLETED"
    assert client.get_task(endpoint, "t-m2")["id"] == "t-m2"
    assert "t-m2" in [t["id"] for t in client.list_tasks(endpoint)["tasks"]]
    with pytest.raises(r.A2AValidationError) as caught:
        client.cancel_task(endpoint, "t-m2")
    assert caught.value.code == -32002


def test_served_handler_failures(serve, caplog):
    caplog.set_level(logging.DEBUG)
    async def coroutine():
        return None

    def disclosing(m, c):
        error = r.RequiredFieldUnavailableError("ssn withheld")
        error.reason = r.RequiredFieldUnavailableReason.InsufficientClearance
        raise error

    def untyped(m, c):
        raise r.RequiredFieldUnavailableError("no reason attached")

    outcomes = {"none": None, "dict": {"reply": 1}, "coroutine": "coroutine", "raise": "raise"}

    def handler(m, c):
        kind = m.parts[0].text_value
        if kind == "disclose":
            disclosing(m, c)
        if kind == "untyped":
            untyped(m, c)
        if kind == "raise":
            raise RuntimeError("secret detail")
        if kind == "coroutine":
            return coroutine()
        return outcomes[kind]

    client, endpoint = serve(handler)
    for kind in ("none", "dict", "coroutine", "raise", "untyped"):
        with pytest.raises(r.A2AValidationError) as caught:
            client.send_message(endpoint, message(kind))
        assert type(caught.value) is r.A2AValidationError
        assert (str(caught.value), caught.value.code) == (GENERIC, -32603)
        assert "secret" not in str(caught.value)
    with pytest.raises(r.RequiredFieldDisclosureError) as caught:
        client.send_message(endpoint, message("disclose"))
    assert caught.value.disclosure_reason is r.RequiredFieldUnavailableReason.InsufficientClearance
    client.fetch_raw(endpoint.rsplit("/", 2)[0] + "/")  # one more call hands the engine's events over
    disclosure = [(rec.levelname, rec.getMessage()) for rec in caplog.records if rec.name == "a2a.python.disclosure"]
    assert disclosure == [("WARNING", "required read exception lacked a typed reason"),
                          ("DEBUG", "required read refused")]
    assert not [rec for rec in caplog.records if "secret detail" in rec.getMessage()]


def test_served_authentication_and_policies(serve, caplog):
    caplog.set_level(logging.DEBUG)
    seen = []

    def handler(m, context):
        seen.append(context["principal"])
        return echo(m, context)

    def authenticator(credential):
        if credential == "Bearer good":
            return {"subject": "alice", "scopes": ["a2a:send"], "tenant": "acme"}
        if credential == "Bearer empty":
            return {"subject": "bob", "scopes": []}
        if credential == "Bearer blank":
            return {"subject": "  ", "scopes": []}
        raise RuntimeError("unknown credential " + str(credential))

    cases = [
        ("ALLOW_AUTHENTICATED", "Bearer good", None),
        ("ALLOW_AUTHENTICATED", "Bearer empty", None),
        ("ALLOW_AUTHENTICATED", "Bearer blank", -32004),
        ("ALLOW_AUTHENTICATED", "Bearer nope", -32004),
        ("ALLOW_AUTHENTICATED", None, -32004),
        ("REQUIRE_SCOPES", "Bearer good", None),
        ("REQUIRE_SCOPES", "Bearer empty", "refused"),
        ("DENY_ALL", "Bearer good", "refused"),
    ]
    for policy, credential, expected in cases:
        served, base = serve_service(handler, name="a", description="d", authenticator=authenticator,
                                     policy=policy)
        try:
            client = r.A2AClient(base, credential=credential, allow_private_card_endpoints=True,
                                 allow_private_network_transport=True)
            if expected is None:
                assert client.send_message(base + "/a2a/rpc", message("hi"))["parts"] == [{"text": "hi"}]
            else:
                with pytest.raises(r.A2AValidationError) as caught:
                    client.send_message(base + "/a2a/rpc", message("hi"))
                if expected == -32004:
                    assert (str(caught.value), caught.value.code, caught.value.reason) == (
                        "A2A credentials were not authenticated", -32004, "UNSUPPORTED_OPERATION")
                else:
                    assert "credentials were not authenticated" not in str(caught.value)
        finally:
            served.stop()
    # Neither the credential nor what the authenticator raised reaches the log.
    for rec in caplog.records:
        assert "Bearer" not in rec.getMessage() and "unknown credential" not in rec.getMessage()
        assert not [v for v in vars(rec).values() if isinstance(v, str) and "Bearer" in v]
    principal = seen[0]
    assert isinstance(principal, types.MappingProxyType)
    assert dict(principal) == {"subject": "alice", "scopes": ("a2a:send",), "tenant": "acme"}
    assert dict(seen[1]) == {"subject": "bob", "scopes": (), "tenant": None}


def test_served_handlers_on_many_pool_threads_then_interpreter_exit():
    # Pool threads keep their interpreter state between handler calls; many of them at once
    # must still answer each call as its own, and the interpreter must end cleanly while they
    # hold those states (the service is left serving on purpose).
    import os
    import subprocess
    import sys
    script = r'''
import threading
from rudivir import _rudivir as r
import _rudivir_testhooks as hooks
from serving import on_a_free_port
def handler(m, context):
    return r.A2AMessage("r-" + m.message_id, "ROLE_AGENT", m.parts, context_id=context["context_id"])
def at(port):
    base = "http://127.0.0.1:%d" % port
    return hooks.a2a_serve_service(r.A2AService("a", "d", base + "/a2a/rpc", handler), port), base
served, base = on_a_free_port(at)
client = r.A2AClient(base, allow_private_card_endpoints=True, allow_private_network_transport=True)
wrong = []
def work(t):
    for i in range(10):
        mid = "m-%d-%d" % (t, i)
        reply = client.send_message(base + "/a2a/rpc", {"messageId": mid, "role": "ROLE_USER", "parts": [{"text": mid}]})
        if reply["messageId"] != "r-" + mid or reply["parts"] != [{"text": mid}]:
            wrong.append(reply)
threads = [threading.Thread(target=work, args=(t,)) for t in range(16)]
for t in threads: t.start()
for t in threads: t.join()
print("wrong", len(wrong))
'''
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120, env=env)
    assert (done.returncode, done.stdout) == (0, "wrong 0\n"), done.stderr[-2000:]


def test_served_contexts_belong_to_their_first_caller():
    seen = []

    def handler(m, context):
        seen.append((context["principal"]["subject"], context["context_id"]))
        return echo(m, context)

    served, base = serve_service(handler, name="a", description="d", policy="ALLOW_AUTHENTICATED",
                                 authenticator=lambda c: {"subject": c.split()[1], "scopes": []})
    endpoint = base + "/a2a/rpc"
    try:
        def client(who):
            return r.A2AClient(base, credential="Bearer " + who, allow_private_card_endpoints=True,
                               allow_private_network_transport=True)
        alice, mallory = client("alice"), client("mallory")
        assert alice.send_message(endpoint, dict(message("hi"), contextId="conv-1"))["contextId"] == "conv-1"
        with pytest.raises(r.A2AValidationError) as caught:
            mallory.send_message(endpoint, dict(message("hi", "m2"), contextId="conv-1"))
        assert caught.value.code == -32001 and "no context with id 'conv-1'" in str(caught.value)
        assert seen == [("alice", "conv-1")]
        # A generated context is a random UUID after "ctx-", and its maker's alone.
        made = alice.send_message(endpoint, message("hi", "m3"))["contextId"]
        assert made.startswith("ctx-") and str(uuid.UUID(made[4:])) == made[4:] and uuid.UUID(made[4:]).version == 4
        with pytest.raises(r.A2AValidationError):
            mallory.send_message(endpoint, dict(message("hi", "m4"), contextId=made))
        assert len(seen) == 2
    finally:
        served.stop()
