// A Python callable of one text argument used as a native routing predicate (the
// multi-agent orchestrator's custom routes). The predicate never fails: a callable
// that raises, or returns anything but a bool (a NumPy bool counts), does not match.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string_view>

namespace rudivir::python {

using RoutePredicate = std::function<bool(std::string_view)>;

// Takes a reference to `callable` (interpreter lock held). The predicate may be
// called from any thread, with or without the lock; after interpreter finalisation
// has begun it answers false without calling into Python.
RoutePredicate make_route_predicate(pybind11::handle callable);

}  // namespace rudivir::python
