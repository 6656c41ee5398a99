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
