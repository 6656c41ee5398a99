// The extraction table and extract_estimator.
#include "ml/estimator_extraction.h"

#include <array>
#include <string>
#include <vector>

#include "ml/py_estimator_adapter.h"
#include "toolkit/binding.h"

namespace rudivir::python::ml_area {

namespace {

// Turns a Python object into an owned, unfitted engine estimator by matching its type against a
// fixed table of built-in names, then a list of added classes, and last the registered Python
// classes. A row of the fixed table matches nothing until offer_for_extraction gives it a type, so
// the add steps must run before those classes can be extracted. Both tables are process-wide and
// rely on the interpreter lock. The capsule offers the same steps as plain function pointers, with
// C++ exceptions turned into Python errors at that edge.
struct ExtractionRow {
  std::string_view name;
  PyObject* type = nullptr;  // null until the family adds its class
  // Set in the same step as the type, so the type test in extract_estimator is enough before
  // calling it.
  CloneEstimatorFn clone = nullptr;
};

// The built-in classes extraction accepts, in the order it tries them.
std::array<ExtractionRow, 33> g_rows = {{
    {"LinearRegression"}, {"Ridge"}, {"Lasso"}, {"LogisticRegression"}, {"DecisionTreeClassifier"},
    {"DecisionTreeRegressor"}, {"RandomForestRegressor"}, {"ElasticNet"}, {"RidgeCV"}, {"RidgeClassifier"},
    {"SGDClassifier"}, {"SGDRegressor"}, {"Perceptron"}, {"BayesianRidge"}, {"ARDRegression"},
    {"HuberRegressor"}, {"RANSACRegressor"}, {"TheilSenRegressor"}, {"TweedieRegressor"}, {"PoissonRegressor"},
    {"GammaRegressor"}, {"GradientBoostingClassifier"}, {"GradientBoostingRegressor"}, {"DartRegressor"},
    {"HistGradientBoostingRegressor"}, {"HistGradientBoostingClassifier"}, {"SVC"}, {"LinearSVC"}, {"SVR"},
    {"LinearSVR"}, {"NuSVC"}, {"NuSVR"}, {"OneClassSVM"},
}};
// Written and read with the interpreter lock held.
std::vector<ExtractionRow> g_extra;

std::unique_ptr<ml::Estimator> clone_of(const ExtractionRow& row, py::handle object) {
  ml::Estimator* clone = row.clone(object.ptr());
  // A clone function cannot throw, so null is its error signal; the Python error it left set is
  // raised here as a C++ exception.
  if (clone == nullptr) throw_current();
  return std::unique_ptr<ml::Estimator>(clone);
}

int capi_add_extraction_class(PyObject* type, CloneEstimatorFn clone) {
  if (!PyType_Check(type) || clone == nullptr) {
    PyErr_SetString(PyExc_TypeError, "add_extraction_class: a type and a clone function are needed");
    return -1;
  }
  add_extraction_class(type, clone);
  return 0;
}

ml::Estimator* capi_extract(PyObject* object) {
  try {
    // The pointer leaves its unique_ptr only once extraction has succeeded; from then on the
    // caller must delete it.
    return extract_estimator(object).release();
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
}

ml::DynTransformer* capi_extract_py_transformer(PyObject* object) {
  try {
    return py_transformer_from_object(object).release();
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
}

constexpr MlFrameCapi kCapi{1, &capi_add_extraction_class, &capi_extract, &capi_extract_py_transformer};

}  // namespace

std::string type_name_or_unknown(py::handle object) {
  PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object.ptr())), "__name__");
  if (name == nullptr || !PyUnicode_Check(name)) {
    Py_XDECREF(name);
    PyErr_Clear();
    return "<unknown>";
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name, &size);
  std::string out = text != nullptr ? std::string(text, static_cast<std::size_t>(size)) : "<unknown>";
  // A name holding a lone surrogate has no UTF-8 form; the error is dropped because this text only
  // feeds another error message.
  if (text == nullptr) PyErr_Clear();
  Py_DECREF(name);
  return out;
}

void offer_for_extraction(std::string_view name, PyObject* type, CloneEstimatorFn clone) {
  for (ExtractionRow& row : g_rows) {
    if (row.name != name) continue;
    // A repeated offer keeps the type already held and takes no second reference, but still
    // replaces the clone function below.
    if (row.type == nullptr) {
      Py_INCREF(type);  // type objects live for the process
      row.type = type;
    }
    row.clone = clone;
    return;
  }
}

void add_extraction_class(PyObject* type, CloneEstimatorFn clone) {
  // Adding the same type again updates its row, so the list holds one row and one reference per
  // type.
  for (ExtractionRow& row : g_extra) {
    if (row.type == type) {
      row.clone = clone;
      return;
    }
  }
  Py_INCREF(type);
  g_extra.push_back({"", type, clone});
}

std::unique_ptr<ml::Estimator> extract_estimator(py::handle object) {
  PyObject* o = object.ptr();
  for (const ExtractionRow& row : g_rows) {
    // The check also accepts subclasses, so where two rows could match, the earlier one decides
    // which clone function runs.
    if (row.type != nullptr && PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(row.type))) {
      return clone_of(row, object);
    }
  }
  for (const ExtractionRow& row : g_extra) {
    if (PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(row.type))) return clone_of(row, object);
  }
  if (std::unique_ptr<ml::Estimator> adapter = py_estimator_from_object(object)) return adapter;
  const std::string name = type_name_or_unknown(object);
  throw_python(PyExc_TypeError,
               "Pipeline final estimator must be a built-in supervised estimator or a class registered via "
               "`rudivir.ml.register_estimator`. Got '" +
                   name + "'. Register a custom class with: `rudivir.ml.register_estimator(" + name +
                   ")` \xE2\x80\x94 the class must define fit(self, X, y) and predict(self, X).");
}

void add_ml_frame_capsule(py::module_& module) {
  PyObject* capsule = checked(PyCapsule_New(const_cast<MlFrameCapi*>(&kCapi), kMlFrameCapsule, nullptr));
  // PyModule_AddObject takes over the reference only on success, so the failure path must release
  // the capsule itself.
  if (PyModule_AddObject(module.ptr(), kMlFrameCapiAttr, capsule) != 0) {
    Py_DECREF(capsule);
    throw_current();
  }
}

}  // namespace rudivir::python::ml_area
