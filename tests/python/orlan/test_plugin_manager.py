"""PluginManager with plugins written in Python."""

import pytest

from rudivir._rudivir import PluginManager


class Plugin:
    def __init__(self, name, health=None, deps=None, raises=False):
        self._name, self._health, self._deps, self._raises = name, health, deps, raises
        self.events = []

    def name(self):
        return self._name

    def on_register(self):
        self.events.append("register")

    def on_unload(self):
        self.events.append("unload")

    def dependencies(self):
        return self._deps or []

    def health_check(self):
        if self._raises:
            raise RuntimeError("disk gone")
        return self._health


class Bare:
    def name(self):
        return "bare"

    def on_register(self):
        pass


def test_health_of_every_kind():
    manager = PluginManager()
    assert manager.health_check_all() == {} and repr(manager) == "PluginManager(plugins=0)"
    manager.load(Plugin("slow", "degraded:slow disk"))
    manager.load(Bare())
    manager.load(Plugin("bad", "ok"))
    manager.load(Plugin("boom", raises=True))
    manager.load(Plugin("fine", "healthy"))
    health = manager.health_check_all()
    assert health["slow"] == "degraded:slow disk" and health["bare"] == "healthy" and health["fine"] == "healthy"
    assert health["bad"] == ("unhealthy:health check failed: invalid input: invalid plugin health string: \"ok\", "
                             "expected 'healthy', 'degraded:reason', or 'unhealthy:reason'")
    assert health["boom"].startswith("unhealthy:health check failed: ") and "disk gone" in health["boom"]
    assert manager.list() == ["slow", "bare", "bad", "boom", "fine"] and manager.plugin_count() == 5
    assert repr(manager) == "PluginManager(plugins=5)"


def test_lifecycle_and_dependencies():
    manager = PluginManager()
    base = Plugin("base")
    manager.load(base)
    manager.load(Plugin("child", deps=["base"]))
    assert base.events == ["register"] and manager.is_loaded("child")
    with pytest.raises(RuntimeError):
        manager.load(Plugin("orphan", deps=["missing"]))
    with pytest.raises(RuntimeError):
        manager.unload("base")  # child depends on it
    manager.reload("base")
    assert base.events == ["register", "unload", "register"]
    manager.unload("child")
    manager.unload("base")
    assert manager.list() == [] and base.events[-1] == "unload"


def test_objects_that_are_no_plugins():
    manager = PluginManager()

    class NoName:
        def on_register(self):
            pass

    class NoRegister:
        def name(self):
            raise AssertionError("name() is not called before on_register is found")

    class Empty(Bare):
        def name(self):
            return ""

    class NotText(Bare):
        def name(self):
            return 5

    class TextDeps(Bare):
        def dependencies(self):
            return "base"

    class Raising(Bare):
        def name(self):
            raise KeyError("own")

    with pytest.raises(TypeError, match="^plugin object must implement name\\(\\) method$"):
        manager.load(NoName())
    with pytest.raises(TypeError, match="^plugin object must implement on_register\\(\\) method$"):
        manager.load(NoRegister())
    with pytest.raises(ValueError, match="^plugin name\\(\\) must return a non-empty string$"):
        manager.load(Empty())
    with pytest.raises(TypeError):
        manager.load(NotText())
    with pytest.raises(TypeError):
        manager.load(TextDeps())
    with pytest.raises(KeyError, match="own"):
        manager.load(Raising())
    assert manager.plugin_count() == 0


class Hooked:
    """A plugin recording its hook calls in a shared log; `fail` names hooks that raise."""

    def __init__(self, name, log, deps=(), fail=(), reload=True):
        self._name, self._log, self._deps, self._fail = name, log, list(deps), set(fail)
        if reload:
            self.on_reload = self._on_reload

    def name(self):
        return self._name

    def dependencies(self):
        return self._deps

    def _hook(self, hook):
        self._log.append((self._name, hook))
        if hook in self._fail:
            raise ValueError("bad")

    def on_register(self):
        self._hook("register")

    def on_unload(self):
        self._hook("unload")

    def _on_reload(self):
        self._hook("reload")


def test_refusal_texts_leave_the_manager_as_it_was():
    log = []
    manager = PluginManager()
    failing = [
        (lambda: manager.load(Hooked("b", log, deps=["a"])),
         "plugin error: Plugin 'b' requires plugin 'a' which is not loaded"),
        (lambda: manager.load(Hooked("p", log, fail={"register"})),
         "plugin error: plugin 'p' failed to register: plugin error: on_register failed: ValueError: bad"),
        (lambda: manager.unload("a"), "plugin error: plugin 'a' is not loaded"),
        (lambda: manager.reload("a"), "plugin error: plugin 'a' is not loaded"),
    ]
    for call, text in failing:
        with pytest.raises(RuntimeError) as raised:
            call()
        assert str(raised.value) == text
    assert manager.list() == [] and not manager.is_loaded("p") and not manager.is_loaded("b")

    manager.load(Hooked("a", log))
    manager.load(Hooked("b", log, deps=["a"]))
    manager.load(Hooked("c", log, deps=["a"], fail={"unload"}))
    for call, text in [
        (lambda: manager.load(Hooked("a", log)), "plugin error: plugin 'a' is already loaded"),
        (lambda: manager.unload("a"), "plugin error: Cannot unload 'a': plugin 'b' depends on it"),
        (lambda: manager.unload("c"), "plugin error: plugin 'c' on_unload failed: plugin error: on_unload failed: "
                                      "ValueError: bad"),
    ]:
        with pytest.raises(RuntimeError) as raised:
            call()
        assert str(raised.value) == text
    assert manager.list() == ["a", "b", "c"]
    # Names are compared exactly; a non-str name is refused by name.
    assert not manager.is_loaded("A")
    for method in (manager.unload, manager.reload, manager.is_loaded):
        with pytest.raises(TypeError) as raised:
            method(b"a")
        assert raised.value.__notes__ == ["while processing 'name'"]


def test_unload_and_reload_keep_the_order():
    log = []
    manager = PluginManager()
    for name in ("a", "b", "c"):
        manager.load(Hooked(name, log, reload=name != "b"))
    manager.reload("a")  # its own on_reload
    manager.reload("b")  # none: on_unload, then on_register
    assert log[3:] == [("a", "reload"), ("b", "unload"), ("b", "register")]
    assert manager.list() == ["a", "b", "c"]
    manager.unload("b")
    assert manager.list() == ["a", "c"] and not manager.is_loaded("b") and manager.plugin_count() == 2
    manager.load(Hooked("b", log))
    assert manager.list() == ["a", "c", "b"]


@pytest.mark.parametrize("fail, calls, text", [
    # A failing on_reload is not reported: the cycle runs instead.
    ({"reload"}, ["reload", "unload", "register"], None),
    ({"reload", "unload"}, ["reload", "unload"],
     "plugin error: plugin 'p' on_unload during reload failed: plugin error: on_unload failed: ValueError: bad"),
    ({"reload", "register"}, ["reload", "unload", "register"],
     "plugin error: plugin 'p' on_register during reload failed: plugin error: on_register failed: ValueError: bad"),
])
def test_reload_falls_back_to_the_cycle(fail, calls, text):
    log = []
    manager = PluginManager()
    manager.load(Hooked("first", log))
    plugin = Hooked("p", log)
    manager.load(plugin)
    manager.load(Hooked("last", log))
    plugin._fail = fail
    del log[:]
    if text is None:
        manager.reload("p")
    else:
        with pytest.raises(RuntimeError) as raised:
            manager.reload("p")
        assert str(raised.value) == text
    assert log == [("p", c) for c in calls]
    assert manager.list() == ["first", "p", "last"]


def test_a_hook_calling_back_into_its_manager_is_refused():
    manager = PluginManager()
    seen = {}

    class Nosy(Bare):
        def name(self):
            return "nosy"

        def on_register(self):
            for label, call in [("load", lambda: manager.load(Bare())), ("loaded", lambda: manager.is_loaded("x"))]:
                try:
                    call()
                except RuntimeError as e:
                    seen[label] = str(e)

    manager.load(Nosy())
    assert seen == {"load": "Already borrowed", "loaded": "Already mutably borrowed"}
    assert manager.list() == ["nosy"]


def test_hook_results_that_are_no_health():
    class Odd(Bare):
        def __init__(self, name, result):
            self._name, self._result = name, result

        def name(self):
            return self._name

        def health_check(self):
            return self._result

    class NotCallable(Bare):
        on_unload = None

    manager = PluginManager()
    manager.load(Odd("num", 3))
    manager.load(Odd("partial", "degraded:"))
    health = manager.health_check_all()
    assert health["num"] == ("unhealthy:health check failed: plugin error: health_check must return a string: "
                             "'int' object is not an instance of 'str'")
    assert health["partial"] == "degraded:"
    manager.load(NotCallable())
    with pytest.raises(RuntimeError, match="^plugin error: plugin 'bare' on_unload failed: plugin error: on_unload "
                                           "failed: TypeError: 'NoneType' object is not callable$"):
        manager.unload("bare")
    assert manager.is_loaded("bare")
