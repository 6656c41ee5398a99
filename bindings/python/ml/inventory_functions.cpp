/*
 * Shows the estimator registry to Python as a list of registered names and as their number; the
 * add step binds one of the two functions and keeps each in its own cached pointer.
 */
#include "ml/inventory_functions.h"

#include <string_view>

#include "ml/core/registry.h"
#include "toolkit/binding.h"

namespace rudivir::python::ml_area {

namespace {

py::list list_estimators() {
  const auto names = ml::registered_estimator_names();
  // Sized up front, so the loop fills slots by index; an empty registry gives an empty list.
  py::list out(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) out[i] = to_py_str(names[i]);
  return out;
}

std::size_t estimator_count() { return ml::estimator_count(); }

PyObject* g_list = nullptr;
PyObject* g_count = nullptr;

}  // namespace

void add_inventory_function(py::module_& module, const char* name) {
  DocOptions options;
  if (std::string_view(name) == "list_estimators") {
    add_cached_function(g_list, module, name, &list_estimators,
                        signature_doc("list_estimators", "", "List all registered estimator names.").c_str());
  } else {
    // Every name other than list_estimators comes here.
    add_cached_function(g_count, module, name, &estimator_count,
                        signature_doc("estimator_count", "", "Get the total number of registered estimators.").c_str());
  }
}

}  // namespace rudivir::python::ml_area
