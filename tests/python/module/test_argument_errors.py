"""Calls that do not bind raise the interpreter's messages, not pybind11's overload list."""

import pytest

import rudivir._rudivir as r


def builder():
    return r.WorkflowBuilder()


@pytest.mark.parametrize("call, error, message, notes", [
    # Constructors are named __new__, methods by their class.
    (lambda: r.AgentConfig(bogus=1), TypeError,
     "AgentConfig.__new__() got an unexpected keyword argument 'bogus'", None),
    (lambda: r.AgentConfig("a", "b", "c", "d", "e", "f"), TypeError,
     "AgentConfig.__new__() takes 5 positional arguments but 6 given", None),
    (lambda: builder().add_node(), TypeError,
     "WorkflowBuilder.add_node() missing 2 required positional arguments: 'type_name' and 'node_id'", None),
    (lambda: builder().add_node("A"), TypeError,
     "WorkflowBuilder.add_node() missing 1 required positional argument: 'node_id'", None),
    (lambda: builder().add_node("A", "n", type_name="B"), TypeError,
     "WorkflowBuilder.add_node() got multiple values for argument 'type_name'", None),
    (lambda: builder().add_node("A", "n", None, None), TypeError,
     "WorkflowBuilder.add_node() takes 3 positional arguments but 4 given", None),
    # A conversion failure is the conversion's own message, with the argument in a note.
    (lambda: builder().add_node(1, "n"), TypeError,
     "'int' object is not an instance of 'str'", ["while processing 'type_name'"]),
    (lambda: r.AgentConfig(model=1), TypeError,
     "'int' object is not an instance of 'str'", ["while processing 'model'"]),
    # Module functions carry no class name.
    (lambda: r.delegate_is_legal_transition(), TypeError,
     "delegate_is_legal_transition() missing 2 required positional arguments: 'from' and 'to'", None),
    (lambda: r.format_record_id_for_event(model="m", bogus=2), TypeError,
     "format_record_id_for_event() got an unexpected keyword argument 'bogus'", None),
])
def test_binding_failures_read_like_the_interpreters(call, error, message, notes):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == message
    assert getattr(info.value, "__notes__", None) == notes


def test_hand_written_fast_methods_use_the_same_messages():
    posture = r.PostureSystem(r.TrustLevel.supervised())
    for call, message in [
            (lambda: posture.check_capability(), "missing 1 required positional argument: 'capability'"),
            (lambda: posture.check_capability(1, 2), "takes 1 positional arguments but 2 given"),
            (lambda: posture.transition_to(bogus=1), "got an unexpected keyword argument 'bogus'"),
            (lambda: posture.transition_to(1, target=2), "got multiple values for argument 'target'")]:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value).endswith(message) and str(info.value).startswith("PostureSystem.")


def test_three_missing_names_are_listed_with_a_final_and():
    with pytest.raises(TypeError) as info:
        r.AbacEvaluator([]).evaluate({})
    assert str(info.value) == (
        "AbacEvaluator.evaluate() missing 3 required positional arguments: 'resource', 'action', and 'environment'")


def test_errors_raised_by_a_function_body_are_left_alone():
    # The function bound its arguments; its own refusal is what the caller sees.
    with pytest.raises(TypeError) as info:
        r.delegate_is_legal_transition("x", "y")
    assert str(info.value) == "'str' object is not an instance of 'DelegateLifecycleState'"


def uninitialised_instances():
    for name in r.__all__:
        cls = getattr(r, name)
        # Hand-written types need no C++ value to answer.
        if not isinstance(cls, type) or type(cls).__name__ != "pybind11_type":
            continue
        try:
            yield cls, cls.__new__(cls)
        except TypeError:
            continue  # not instantiable from Python


def test_an_instance_made_by_new_without_init_refuses_every_method():
    # Without the check these calls read storage nobody initialised (bad_alloc, "Already
    # borrowed" or a crash, depending on the garbage).
    checked = 0
    for cls, obj in uninitialised_instances():
        for attr, value in vars(cls).items():
            if attr.startswith("__") and attr not in ("__repr__", "__len__", "__iter__"):
                continue
            if isinstance(value, (staticmethod, classmethod)) or (isinstance(value, property) and value.fget is None):
                continue
            if not isinstance(value, property) and not callable(value):
                continue  # class constants
            # Hand-written fast methods read their arguments before their instance.
            message = None if type(value).__name__ == "method_descriptor" else "was made by __new__ without __init__"
            with pytest.raises(TypeError, match=message):
                if isinstance(value, property):
                    getattr(obj, attr)
                else:
                    getattr(obj, attr)()
            checked += 1
    assert checked > 500
