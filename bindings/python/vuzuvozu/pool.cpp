#include "vuzuvozu/pool.h"

#include <cstdio>
#include <string>

#include "toolkit/binding.h"

namespace rudivir::python::vuzuvozu {

namespace dz = dudirar_evuvozaz;

namespace {

struct PoolSizeObject {
  dz::PoolSize value;
};
struct PoolMetricsObject {
  dz::PoolMetrics value;
};

ClassType pool_size_class{"PoolSize"};
ClassType pool_metrics_class{"PoolMetrics"};

std::uint32_t count_arg(py::handle n) {
  return argument("n", [&] { return extract_int<std::uint32_t>(n); });
}

}  // namespace

std::string pool_size_text(const dz::PoolSize& size) {
  switch (size.kind) {
    case dz::PoolSize::Kind::Auto: return "PoolSize.Auto";
    case dz::PoolSize::Kind::Fixed: return "PoolSize.fixed(" + std::to_string(size.number) + ")";
    case dz::PoolSize::Kind::PerWorker: return "PoolSize.per_worker(" + std::to_string(size.number) + ")";
  }
  return "PoolSize.Auto";
}

py::object pool_size_to_py(const dz::PoolSize& size) {
  pool_size_class.get();
  return py::cast(PoolSizeObject{size});
}

py::object pool_metrics_to_py(const dz::PoolMetrics& metrics) {
  pool_metrics_class.get();
  return py::cast(PoolMetricsObject{metrics});
}

std::optional<dz::PoolSize> pool_size_of(py::handle value) {
  if (!py::isinstance<PoolSizeObject>(value)) return std::nullopt;
  return value.cast<const PoolSizeObject&>().value;
}

py::handle pool_size_type(py::module_ module) {
  return pool_size_class.get_or_create([&] {
    DocOptions options;
    py::class_<PoolSizeObject> cls(module, pool_size_class.name(),
                                   "Pool sizing strategy.\n"
                                   "\n"
                                   "Strategies:\n"
                                   "    \"auto\": detect the size (SQLite = 5, PostgreSQL and MySQL = 10).\n"
                                   "    (\"fixed\", n): a fixed number of connections.\n"
                                   "    (\"per_worker\", n): n connections per detected worker process.\n"
                                   "\n"
                                   "Example:\n"
                                   "    PoolSize.auto_()\n"
                                   "    PoolSize.fixed(20)\n"
                                   "    PoolSize.per_worker(5)",
                                   py::is_final());
    cls.def_static(
        "auto_", [] { return PoolSizeObject{dz::PoolSize::automatic()}; },
        signature_doc("auto_", "", "Auto-detect pool size (SQLite = 5, PG/MySQL = 10).").c_str());
    cls.def_static(
        "fixed", [](py::handle n) { return PoolSizeObject{dz::PoolSize::fixed(count_arg(n))}; }, py::arg("n"),
        signature_doc("fixed", "n", "Fixed number of pool connections.").c_str());
    cls.def_static(
        "per_worker", [](py::handle n) { return PoolSizeObject{dz::PoolSize::per_worker(count_arg(n))}; },
        py::arg("n"), signature_doc("per_worker", "n", "Per-worker connections (multiplied by detected worker count).").c_str());
    cls.def(
        "__repr__", [](const PoolSizeObject& self) { return to_py_str(pool_size_text(self.value)); },
        signature_doc("__repr__", "self, /").c_str());
    cls.def(
        "__str__", [](const PoolSizeObject& self) { return to_py_str(pool_size_text(self.value)); },
        signature_doc("__str__", "self, /").c_str());
    set_class_module(cls, "builtins");
    forbid_python_construction(cls);
    cls.attr("Auto") = py::cast(PoolSizeObject{dz::PoolSize::automatic()});
    return py::object(cls);
  });
}

py::handle pool_metrics_type(py::module_ module) {
  return pool_metrics_class.get_or_create([&] {
    DocOptions options;
    py::class_<PoolMetricsObject> cls(module, pool_metrics_class.name(),
                                      "Point-in-time snapshot of connection pool statistics.\n"
                                      "\n"
                                      "Attributes:\n"
                                      "    active: connections checked out.\n"
                                      "    idle: connections idle in the pool.\n"
                                      "    max_connections: the pool's configured maximum.\n"
                                      "    min_connections: the idle connections the pool tries to keep.\n"
                                      "    utilization_pct: active as a percentage of max_connections.",
                                      py::is_final());
    cls.def_property_readonly(
        "active", [](const PoolMetricsObject& self) { return self.value.active; },
        "Number of connections currently checked out (active).");
    cls.def_property_readonly(
        "idle", [](const PoolMetricsObject& self) { return self.value.idle; },
        "Number of connections sitting idle in the pool.");
    cls.def_property_readonly(
        "max_connections", [](const PoolMetricsObject& self) { return self.value.max_connections; },
        "Maximum number of connections the pool is configured to hold.");
    cls.def_property_readonly(
        "min_connections", [](const PoolMetricsObject& self) { return self.value.min_connections; },
        "Minimum number of idle connections the pool tries to maintain.");
    cls.def_property_readonly(
        "utilization_pct", [](const PoolMetricsObject& self) { return self.value.utilization_pct; },
        "Percentage of max connections currently active.");
    cls.def(
        "__repr__",
        [](const PoolMetricsObject& self) {
          char pct[64];
          std::snprintf(pct, sizeof pct, "%.1f", self.value.utilization_pct);
          return to_py_str("PoolMetrics(active=" + std::to_string(self.value.active) +
                           ", idle=" + std::to_string(self.value.idle) +
                           ", max=" + std::to_string(self.value.max_connections) + ", utilization=" + pct + "%)");
        },
        signature_doc("__repr__", "self, /").c_str());
    set_class_module(cls, "builtins");
    forbid_python_construction(cls);
    return py::object(cls);
  });
}

}  // namespace rudivir::python::vuzuvozu
