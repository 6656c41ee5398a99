"""Settings an Orlan application takes before start(): plugins, the auth plugin, the
middleware stack and the built-in root route, with the platform lock that a plugin's
on_register() runs under."""

import threading
import time

import pytest

from app_serving import CONSUMED, serve, start_failure  # noqa: F401  (serve is a fixture)
from rudivir._rudivir import (AuthGuard, EntAuthConfig, EnterpriseMiddlewareConfig, HttpMethod, JwtConfig,
                              MiddlewareConfig, Orlan, OrlanAsgiEngine, OrlanAuthPlugin, Preset)

REENTERED = ("Orlan is locked by a plugin's on_register() on this thread; call Orlan methods outside "
             "on_register()")


class Plugin:
    def __init__(self, name="p", on_register=None, dependencies=None):
        self.calls = []
        self._name, self._on_register, self._dependencies = name, on_register, dependencies
        if dependencies is not None:
            self.dependencies = lambda: (self.calls.append("dependencies"), self._dependencies)[1]

    def name(self):
        self.calls.append("name")
        return self._name

    def on_register(self):
        self.calls.append("on_register")
        if self._on_register:
            self._on_register()


def raises(exc):
    def hook():
        raise exc
    return hook


class NoRegister:
    def __init__(self):
        self.called = False

    def name(self):
        self.called = True
        return "n"


class NoName:
    def on_register(self):
        pass


class BadName(Plugin):
    def name(self):
        raise KeyError("name")


class Nameless(Plugin):
    def name(self):
        return ""


@pytest.mark.parametrize("plugin, error, text", [
    (NoName(), TypeError, "plugin object must implement name() method"),
    (NoRegister(), TypeError, "plugin object must implement on_register() method"),
    (Nameless(), ValueError, "plugin name() must return a non-empty string"),
])
def test_malformed_plugins_are_refused_before_and_after_start(plugin, error, text):
    fresh, started = Orlan(), Orlan()
    OrlanAsgiEngine(started)  # takes the platform, as start() does
    for app in (fresh, started):
        with pytest.raises(error) as raised:
            app.add_plugin(plugin)
        assert str(raised.value) == text
    assert fresh.plugin_count() == 0
    if isinstance(plugin, NoRegister):
        assert not plugin.called


def test_plugin_registration_and_its_failures():
    app = Orlan()
    good = Plugin("good", dependencies=["not-checked"])
    app.add_plugin(good)
    assert good.calls == ["name", "dependencies", "on_register"]
    with pytest.raises(KeyError):
        app.add_plugin(BadName())
    with pytest.raises(TypeError):
        app.add_plugin(Plugin("d", dependencies=[1]))
    failing = Plugin("p", on_register=raises(ValueError("bad")))
    with pytest.raises(RuntimeError) as raised:
        app.add_plugin(failing)
    assert str(raised.value) == ("plugin registration failed: plugin error: plugin p failed to register: "
                                 "plugin error: on_register failed: ValueError: bad")
    assert (app.plugin_count(), app.plugin_names()) == (1, ["good"])


def test_a_well_formed_plugin_after_start_is_read_but_not_registered():
    app = Orlan()
    OrlanAsgiEngine(app)
    plugin = Plugin("late", dependencies=["x"])
    with pytest.raises(RuntimeError) as raised:
        app.add_plugin(plugin)
    assert str(raised.value) == CONSUMED
    assert plugin.calls == ["name", "dependencies"]


def test_on_register_calling_back_into_the_application_is_refused_not_hung():
    app = Orlan()
    outcome = {}

    def hook():
        try:
            app.handler("inner", lambda d: d)
        except RuntimeError as e:
            outcome["inner"] = str(e)

    app.add_plugin(Plugin("re", on_register=hook))
    assert outcome == {"inner": REENTERED}
    # An uncaught re-entry fails the registration instead.
    with pytest.raises(RuntimeError, match="plugin re2 failed to register: .*Orlan is locked by a plugin"):
        app.add_plugin(Plugin("re2", on_register=lambda: app.plugin_count()))
    assert app.plugin_names() == ["re"] and app.handler_count() == 0
    # The lock is free again.
    app.handler("after", lambda d: d)


def test_waiting_for_the_platform_lock_lets_the_interpreter_lock_go():
    app = Orlan()
    inside, release = threading.Event(), threading.Event()

    def slow_hook():
        inside.set()
        # Waits with the interpreter lock released; the other thread must not hold it
        # while it waits for the platform lock.
        assert release.wait(10)
        time.sleep(0.05)

    registering = threading.Thread(target=app.add_plugin, args=(Plugin("slow", on_register=slow_hook),))
    registering.start()
    assert inside.wait(10)
    # Exclusive methods meet the plugin's shared hold of the object at once.
    for call in (lambda: app.emit_event("t"),
                 lambda: app.endpoint("/e", [HttpMethod.GET], lambda d: d),
                 lambda: app.register_sse("/s", lambda ctx: [])):
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            call()
    done = []
    waiter = threading.Thread(target=lambda: (app.handler("h", lambda d: d), done.append(time.monotonic())))
    waiter.start()
    time.sleep(0.2)
    assert not done  # still waiting for the platform lock
    released_at = time.monotonic()
    release.set()
    registering.join(10)
    waiter.join(10)
    assert not registering.is_alive() and not waiter.is_alive()
    assert done and done[0] >= released_at
    assert app.plugin_names() == ["slow"] and app.handler_count() == 1


def test_with_auth_refusal_text_and_what_it_installs():
    app = Orlan()
    with pytest.raises(RuntimeError) as raised:
        app.with_auth(OrlanAuthPlugin(jwt=JwtConfig(secret="k" * 31)))
    assert str(raised.value) == (
        "auth plugin registration failed: plugin error: plugin orlan-auth failed to register: plugin error: "
        "OrlanAuthPlugin JWT validation failed: JWT secret too weak: must be at least 32 bytes for HS256")
    assert app.plugin_count() == 0
    # Twice: both registered, the second installed.
    app.with_auth(OrlanAuthPlugin(jwt=JwtConfig(secret="k" * 32)))
    app.with_auth(OrlanAuthPlugin(jwt=JwtConfig(secret="q" * 32)))
    assert app.plugin_names() == ["orlan-auth", "orlan-auth"]
    with pytest.raises(TypeError):
        app.with_auth(Plugin("orlan-auth"))


def test_an_auth_plugin_only_registered_through_add_plugin_fails_guards_at_start():
    app = Orlan()
    app.add_plugin(Plugin("orlan-auth"))
    app.handler("guarded", lambda d: d, guard=AuthGuard.require_auth())
    text = start_failure(app)
    assert "was only REGISTERED via bare orlan.add_plugin(..)" in text


def enterprise_headers():
    return MiddlewareConfig().with_enterprise(EnterpriseMiddlewareConfig(auth=EntAuthConfig(required=False)))


def test_set_middleware_wins_at_start_over_a_later_preset(serve):
    def setup(app):
        app.set_middleware(enterprise_headers())
        app.preset(Preset.none_preset())
        app.handler("echo", lambda d: d)

    served = serve(setup)
    r = served.client.post("/api/echo", json={"a": 1})
    assert r.json() == {"a": 1} and r.headers["x-frame-options"] == "DENY"


def test_add_middleware_replaces_a_preset_whole(serve):
    def setup(app):
        app.preset(Preset.enterprise())
        app.add_middleware(MiddlewareConfig())
        app.handler("echo", lambda d: d)

    served = serve(setup)
    r = served.client.post("/api/echo", json={"a": 1})
    assert r.json() == {"a": 1} and "x-frame-options" not in r.headers


def test_builtin_root_route_can_be_left_to_the_application(serve):
    def root(app):
        app.endpoint("/", [HttpMethod.GET], lambda d: {"mine": True}, json_response=True)

    clash = Orlan()
    root(clash)
    assert "route conflict" in start_failure(clash)
    served = serve(lambda app: (root(app), app.set_builtin_root_route(False)))
    assert served.client.get("/").json() == {"mine": True}
    assert served.client.get("/health").status_code == 200
    with pytest.raises(TypeError) as raised:
        Orlan().set_builtin_root_route(0)
    assert "while processing 'enabled'" in raised.value.__notes__
    with pytest.raises(RuntimeError) as raised:
        served.app.set_builtin_root_route(True)
    assert str(raised.value) == CONSUMED
