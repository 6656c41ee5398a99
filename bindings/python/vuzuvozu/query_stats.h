// QueryEngine (execution statistics per query text, reported by the caller), QueryStats
// (one query's record) and CacheStats (a record of cache counters).
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python::vuzuvozu {

namespace py = pybind11;

py::handle query_stats_type(py::module_ module);
py::handle query_engine_type(py::module_ module);
py::handle cache_stats_type(py::module_ module);

}  // namespace rudivir::python::vuzuvozu
