// The private door through which the test-hooks module reaches MetricsStore objects: no
// public operation hands one out. The capsule sits on _rudivir as "_orlan_metrics_capi".
#pragma once

#include <Python.h>

namespace rudivir::python {

inline constexpr const char* kMetricsStoreCapsule = "_rudivir._orlan_metrics_capi";

struct MetricsStoreApi {
  // A MetricsStore reading the counters of an Orlan application's routers (taken before
  // start); a new reference, or null with the Python error set.
  PyObject* (*of_orlan)(PyObject* orlan);
  // A MetricsStore holding the records of a list of (path, status, duration_us) tuples.
  PyObject* (*recorded)(PyObject* records);
};

}  // namespace rudivir::python
