// PluginManager and the adapter that makes a Python object a platform plugin. The object
// implements name() and on_register(), and may add dependencies(), on_unload(), on_reload()
// and health_check() (returning "healthy", "degraded:<reason>" or "unhealthy:<reason>").
#include "plugin_manager.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orlan/plugin.h"
#include "orlan/plugin/manager.h"
#include "py_values.h"
#include "toolkit/binding.h"
#include "toolkit/sequence.h"

namespace rudivir::python {
namespace {

using orlan::OrlanError;

// The attribute, or a null object when the object has none; any other lookup failure raises.
py::object optional_attribute(py::handle object, const char* name) {
  PyObject* value = PyObject_GetAttrString(object.ptr(), name);
  if (value != nullptr) return py::reinterpret_steal<py::object>(value);
  if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    return py::object();
  }
  throw_current();
}

// A hook's failure as its plugin error: "<hook> failed: " and the exception as Python prints
// its last line ("ValueError: bad").
OrlanError hook_failure(std::string_view hook, py::error_already_set& error) {
  return OrlanError::plugin(std::string(hook) + " failed: " + render_python_error(error.value()));
}

class PyPlugin final : public orlan::OrlanPlugin {
 public:
  PyPlugin(std::string name, std::vector<std::string> dependencies, py::handle object)
      : name_(std::move(name)), dependencies_(std::move(dependencies)), object_(object) {}

  std::string_view name() const override { return name_; }
  std::vector<std::string_view> dependencies() const override {
    return std::vector<std::string_view>(dependencies_.begin(), dependencies_.end());
  }

  std::expected<void, OrlanError> on_register() override { return call_hook("on_register", true); }
  std::expected<void, OrlanError> on_unload() override { return call_hook("on_unload", false); }
  std::expected<void, OrlanError> on_reload() override {
    auto gil = GilAcquire::try_acquire();
    if (!gil) return std::unexpected(OrlanError::plugin("the Python interpreter is shutting down"));
    try {
      if (!optional_attribute(object_.object(), "on_reload")) {
        return std::unexpected(OrlanError::internal(std::string(orlan::kReloadNotImplemented)));
      }
    } catch (py::error_already_set& e) {
      // A lookup that raises counts as no on_reload(): the manager falls back to its cycle.
      return std::unexpected(OrlanError::internal(std::string(orlan::kReloadNotImplemented)));
    }
    return call_hook("on_reload", true);
  }

  std::expected<orlan::HealthStatus, OrlanError> health_check() const override {
    auto gil = GilAcquire::try_acquire();
    if (!gil) return std::unexpected(OrlanError::plugin("the Python interpreter is shutting down"));
    try {
      py::object check = optional_attribute(object_.object(), "health_check");
      if (!check) return orlan::HealthStatus::healthy();
      py::object result = check();
      if (!PyUnicode_Check(result.ptr())) {
        return std::unexpected(OrlanError::plugin("health_check must return a string: '" + type_name(result) +
                                                  "' object is not an instance of 'str'"));
      }
      return orlan::parse_health_text(extract_str(result));
    } catch (py::error_already_set& e) {
      return std::unexpected(hook_failure("health_check", e));
    }
  }

 private:
  // A hook that is missing does nothing unless `required`.
  std::expected<void, OrlanError> call_hook(const char* hook, bool required) {
    auto gil = GilAcquire::try_acquire();
    if (!gil) return std::unexpected(OrlanError::plugin("the Python interpreter is shutting down"));
    try {
      py::object method = optional_attribute(object_.object(), hook);
      if (!method) {
        if (!required) return {};
        return std::unexpected(OrlanError::plugin(name_ + " has no " + hook + "() method"));
      }
      method();
      return {};
    } catch (py::error_already_set& e) {
      return std::unexpected(hook_failure(hook, e));
    }
  }

  std::string name_;
  std::vector<std::string> dependencies_;
  PyRef object_;
};

struct PluginManagerObject {
  orlan::PluginManager manager;
  BorrowFlag borrow;
};
ClassType manager_class{"PluginManager"};

[[noreturn]] void raise_plugin_error(const OrlanError& error) { throw_python(PyExc_RuntimeError, error.message()); }

void define_manager(py::class_<PluginManagerObject>& cls) {
  cls.def(py::init([] { return std::make_unique<PluginManagerObject>(); }));
  cls.def(
      "load",
      [](PluginManagerObject& self, py::handle plugin) {
        ExclusiveBorrow borrow(self.borrow);
        auto loaded = self.manager.load(wrap_python_plugin(plugin));
        if (!loaded) raise_plugin_error(loaded.error());
      },
      py::arg("plugin"),
      signature_doc("load", "self, plugin", "Wraps the Python plugin object, checks its dependencies and registers it.")
          .c_str());
  cls.def(
      "unload",
      [](PluginManagerObject& self, py::handle name) {
        ExclusiveBorrow borrow(self.borrow);
        auto done = self.manager.unload(argument("name", [&] { return extract_str(name); }));
        if (!done) raise_plugin_error(done.error());
      },
      py::arg("name"), signature_doc("unload", "self, name", "Unloads the plugin of that name.").c_str());
  cls.def(
      "reload",
      [](PluginManagerObject& self, py::handle name) {
        ExclusiveBorrow borrow(self.borrow);
        auto done = self.manager.reload(argument("name", [&] { return extract_str(name); }));
        if (!done) raise_plugin_error(done.error());
      },
      py::arg("name"),
      signature_doc("reload", "self, name", "Reloads the plugin in place (on_reload, else on_unload and on_register).")
          .c_str());
  cls.def(
      "is_loaded",
      [](PluginManagerObject& self, py::handle name) {
        SharedBorrow borrow(self.borrow);
        return self.manager.is_loaded(argument("name", [&] { return extract_str(name); }));
      },
      py::arg("name"), signature_doc("is_loaded", "self, name", "Whether a plugin of that name is loaded.").c_str());
  cls.def(
      "list",
      [](PluginManagerObject& self) {
        SharedBorrow borrow(self.borrow);
        py::list out;
        for (const auto& name : self.manager.list()) out.append(to_py_str(name));
        return out;
      },
      signature_doc("list", "self, /", "The loaded plugins' names in load order.").c_str());
  cls.def(
      "plugin_count",
      [](PluginManagerObject& self) {
        SharedBorrow borrow(self.borrow);
        return self.manager.plugin_count();
      },
      signature_doc("plugin_count", "self, /", "The number of loaded plugins.").c_str());
  cls.def(
      "health_check_all",
      [](PluginManagerObject& self) {
        SharedBorrow borrow(self.borrow);
        py::dict out;
        for (const auto& [name, status] : self.manager.health_check_all()) {
          out[to_py_str(name)] = to_py_str(orlan::health_text(status));
        }
        return out;
      },
      signature_doc("health_check_all", "self, /",
                    "Each loaded plugin's health as text; a failing check reads \"unhealthy:health check failed: ...\".")
          .c_str());
  cls.def("__repr__", [](PluginManagerObject& self) {
    SharedBorrow borrow(self.borrow);
    return "PluginManager(plugins=" + std::to_string(self.manager.plugin_count()) + ")";
  });
}

}  // namespace

std::unique_ptr<orlan::OrlanPlugin> wrap_python_plugin(py::handle plugin) {
  py::object name_method = optional_attribute(plugin, "name");
  if (!name_method) throw_python(PyExc_TypeError, "plugin object must implement name() method");
  if (!optional_attribute(plugin, "on_register")) {
    throw_python(PyExc_TypeError, "plugin object must implement on_register() method");
  }
  py::object name_value = name_method();
  std::string name = extract_string(name_value);
  if (name.empty()) throw_python(PyExc_ValueError, "plugin name() must return a non-empty string");
  std::vector<std::string> dependencies;
  if (py::object deps = optional_attribute(plugin, "dependencies")) {
    py::object listed = deps();
    dependencies = extract_str_sequence(listed);
  }
  return std::make_unique<PyPlugin>(std::move(name), std::move(dependencies), plugin);
}

py::handle plugin_manager_type(py::module_ module) {
  return create_value_class<PluginManagerObject>(manager_class, module, "",
                                                 "The lifecycle manager of plugins written in Python: load order, "
                                                 "dependencies, unload, reload and health.",
                                                 define_manager);
}

}  // namespace rudivir::python
