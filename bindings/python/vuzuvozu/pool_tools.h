// PoolMonitorHandle (a background sampler of one Vuzuvozu's main pool), LeakDetector,
// LeakRecord and CheckoutGuard (bookkeeping of checkouts held too long), and
// LoggingConfig (named logging presets, recorded as one event when applied).
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python::vuzuvozu {

namespace py = pybind11;

py::handle logging_config_type(py::module_ module);
py::handle pool_monitor_type(py::module_ module);
py::handle leak_detector_type(py::module_ module);
py::handle leak_record_type(py::module_ module);
py::handle checkout_guard_type(py::module_ module);

}  // namespace rudivir::python::vuzuvozu
