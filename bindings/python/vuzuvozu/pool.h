// Pool sizing and pool samples as Python values: PoolSize and PoolMetrics.
#pragma once

#include <pybind11/pybind11.h>

#include "dudirar_evuvozaz/connection.h"
#include "dudirar_evuvozaz/pool_monitor.h"

namespace rudivir::python::vuzuvozu {

namespace py = pybind11;

py::handle pool_size_type(py::module_ module);
py::handle pool_metrics_type(py::module_ module);

// "PoolSize.Auto", "PoolSize.fixed(n)", "PoolSize.per_worker(n)".
std::string pool_size_text(const dudirar_evuvozaz::PoolSize& size);
py::object pool_size_to_py(const dudirar_evuvozaz::PoolSize& size);
py::object pool_metrics_to_py(const dudirar_evuvozaz::PoolMetrics& metrics);
// The strategy of a PoolSize object, or none when `value` is not one.
std::optional<dudirar_evuvozaz::PoolSize> pool_size_of(py::handle value);

}  // namespace rudivir::python::vuzuvozu
