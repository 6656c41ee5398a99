import types

import pytest

_rudivir_testhooks = pytest.importorskip("_rudivir_testhooks")
run = _rudivir_testhooks.a2a_executor_run

GENERIC = ("error", -32603, "A2A Python handler failed or returned an unsupported result",
           [("type.googleapis.com/google.rpc.ErrorInfo", "INTERNAL_ERROR")])
DISCLOSURE_TYPE = "https://rudivir.dev/errors/required-field-disclosure/v1"


class RequiredFieldUnavailableReason:
    def __init__(self, name):
        self.name = name


class RequiredFieldUnavailableError(Exception):
    pass


def test_output_modes_are_plain_text():
    assert _rudivir_testhooks.a2a_executor_output_modes() == ["text/plain"]


def test_handler_sees_the_message_and_a_read_only_context():
    seen = {}

    def handler(message, context):
        seen["message"] = message
        seen["context"] = context
        return "reply"

    assert run(handler, context_id="ctx-7", task_id="task-3", extensions=["urn:x"], blocking=False,
               accepted_output_modes=["text/plain", "application/json"],
               principal=("alice", ["a2a:send", "a2a:read"], "acme")) == ("message", "reply")
    ctx = seen["context"]
    assert seen["message"] == "incoming-1"
    assert isinstance(ctx, types.MappingProxyType)
    assert list(ctx) == ["task_id", "context_id", "extensions", "blocking", "accepted_output_modes", "principal"]
    assert ctx["task_id"] == "task-3" and ctx["context_id"] == "ctx-7"
    assert ctx["extensions"] == ("urn:x",) and ctx["blocking"] is False
    assert ctx["accepted_output_modes"] == ("text/plain", "application/json")
    principal = ctx["principal"]
    assert isinstance(principal, types.MappingProxyType)
    assert list(principal) == ["subject", "scopes", "tenant"]
    assert principal["subject"] == "alice" and principal["scopes"] == ("a2a:read", "a2a:send")
    assert principal["tenant"] == "acme"

    run(handler)
    anonymous = seen["context"]
    assert anonymous["task_id"] is None and anonymous["principal"] is None
    assert anonymous["extensions"] == () and anonymous["blocking"] is True


def test_task_results_pass_through():
    assert run(lambda m, c: ("task", "t-1")) == ("task", "t-1")


def test_failures_become_the_generic_internal_error(recwarn):
    async def coroutine():
        return "never"

    def mutate_context(message, context):
        context["task_id"] = "x"  # read-only: TypeError inside the handler

    def mutate_principal(message, context):
        context["principal"]["subject"] = "mallory"

    def raises(message, context):
        raise RuntimeError("secret detail")

    for handler in [lambda m, c: None, lambda m, c: {"reply": 1}, lambda m, c: coroutine(),
                    mutate_context, raises]:
        assert run(handler) == GENERIC
    assert run(mutate_principal, principal=("a", [], None)) == GENERIC
    assert not [w for w in recwarn if "never awaited" in str(w.message)]


def test_refused_required_read_is_its_own_error():
    def refuse(reason_factory):
        def handler(message, context):
            error = RequiredFieldUnavailableError("field 'ssn' withheld")
            reason_factory(error)
            raise error
        return handler

    def typed(error):
        error.reason = RequiredFieldUnavailableReason("INSUFFICIENT_CLEARANCE")

    def untyped(error):
        error.reason = "INSUFFICIENT_CLEARANCE"

    class Unreadable(RequiredFieldUnavailableError):
        @property
        def reason(self):
            raise AttributeError("gone")

    assert run(refuse(typed)) == ("error", -32603, "Required field disclosure refused",
                                  [(DISCLOSURE_TYPE, "INSUFFICIENT_CLEARANCE")])
    assert run(refuse(untyped)) == GENERIC
    assert run(refuse(lambda e: None)) == GENERIC

    def unreadable(message, context):
        raise Unreadable()

    assert run(unreadable) == GENERIC
