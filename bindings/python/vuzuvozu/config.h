// VuzuvozuConfig: every setting of one framework connection, as an immutable Python value.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#include "dudirar_evuvozaz/engine.h"

namespace rudivir::python::vuzuvozu {

namespace py = pybind11;

// The engine's configuration plus the settings only the Python layer reads.
struct FrameworkConfig {
  dudirar_evuvozaz::VuzuvozuConfig engine;
  bool auto_migrate = false;
  bool enable_query_cache = false;
  std::uint64_t query_cache_ttl_secs = 60;
  std::uint64_t query_cache_max_entries = 10000;
};

// The defaults for a URL (MySQL TLS policy read from the environment now).
FrameworkConfig default_framework_config(std::string database_url);

py::handle config_type(py::module_ module);
// A copy of a VuzuvozuConfig object's value; TypeError naming `name` otherwise.
FrameworkConfig config_arg(const char* name, py::handle value);
py::object config_to_py(const FrameworkConfig& config);

}  // namespace rudivir::python::vuzuvozu
