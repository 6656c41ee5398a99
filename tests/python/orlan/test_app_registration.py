"""How a Python callable becomes a handler of an Orlan application, and the refusals around
it: argument kinds, registration once start() has taken the platform, the inspection of
extractor handlers, and registration from many threads at once."""

import threading

import pytest

from app_serving import CONSUMED, serve, wait_for  # noqa: F401  (serve is a fixture)
from rudivir._rudivir import AuthGuard, HandlerParam, HttpMethod, Orlan, OrlanConfig


def noop(d):
    return d


@pytest.mark.parametrize("call, argument", [
    (lambda app: app.handler("h", noop, params="x"), "params"),
    (lambda app: app.handler("h", noop, description=3), "description"),
    (lambda app: app.handler("h", noop, guard="auth"), "guard"),
    (lambda app: app.endpoint("/e", [HttpMethod.GET], noop, json_response=1), "json_response"),
    (lambda app: app.endpoint(5, [HttpMethod.GET], noop), "path"),
    (lambda app: app.handler_extract(5, noop), "name"),
])
def test_wrong_argument_kinds_name_the_argument(call, argument):
    app = Orlan()
    with pytest.raises(TypeError) as raised:
        call(app)
    assert f"while processing '{argument}'" in raised.value.__notes__
    assert (app.handler_count(), app.endpoint_count(), app.extract_handler_count()) == (0, 0, 0)


def test_the_three_names_register_alike_and_nothing_is_validated():
    apps = [Orlan(), Orlan(), Orlan()]
    params = [HandlerParam("a", "int")]
    for app, method in zip(apps, ("handler", "register", "register_handler")):
        getattr(app, method)("same", noop, params=params, description="d")
        # Neither the name nor the callable is looked at; a duplicate is the router's problem.
        getattr(app, method)("same", 42, params=[])
        getattr(app, method)("", None, params=None)
    records = [app.get_registered_handlers() for app in apps]
    assert records[0] == records[1] == records[2] == [
        {"name": "same", "description": "d", "param_count": 1},
        {"name": "same", "description": None, "param_count": 0},
        {"name": "", "description": None, "param_count": 0},
    ]


def test_after_start_registration_is_refused_and_publishes_nothing(serve):
    seen = []
    served = serve(lambda app: (app.on("handler_registered", lambda e: seen.append(e["name"])),
                                app.handler("before", noop)))
    app = served.app
    assert wait_for(lambda: seen == ["before"])
    refusals = [
        lambda: app.handler("late", noop),
        lambda: app.register("late", noop),
        lambda: app.register_handler("late", noop, guard=AuthGuard.require_auth()),
        lambda: app.endpoint_extract("late", "/late", [HttpMethod.GET], lambda: 1),
        lambda: app.handler_extract("late", lambda: 1),
    ]
    for refusal in refusals:
        with pytest.raises(RuntimeError) as raised:
            refusal()
        assert str(raised.value) == CONSUMED
    # Inspection comes first: an object that cannot be inspected is reported as such.
    with pytest.raises(TypeError, match="is not a callable object"):
        app.handler_extract("h", 5)
    # A running start() holds the object shared; endpoint wants it alone.
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        app.endpoint("/late", [HttpMethod.GET], noop)
    assert served.client.post("/api/before", json={"k": 1}).json() == {"k": 1}
    served.stop()
    with pytest.raises(RuntimeError) as raised:
        app.endpoint("/late", [HttpMethod.GET], noop)
    assert str(raised.value) == CONSUMED
    assert seen == ["before"]


def test_eight_threads_registering_at_once_lose_nothing():
    app = Orlan(OrlanConfig(event_bus_capacity=4096))
    seen = []
    app.on("handler_registered", lambda e: seen.append(e["name"]))
    barrier = threading.Barrier(8)
    failures = []

    def register(i):
        try:
            barrier.wait(10)
            for j in range(60):
                method = (app.handler, app.register, app.register_handler)[j % 3]
                method(f"h{i}-{j}", noop)
                app.handler_extract(f"x{i}-{j}", lambda: j)
        except BaseException as e:  # reported below
            failures.append(e)

    threads = [threading.Thread(target=register, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not failures, failures
    expected = {f"h{i}-{j}" for i in range(8) for j in range(60)}
    assert {h["name"] for h in app.get_registered_handlers()} == expected
    assert app.handler_count() == 480 and app.extract_handler_count() == 480
    assert wait_for(lambda: len(seen) == 960)
    assert set(seen) == expected | {f"x{i}-{j}" for i in range(8) for j in range(60)}
