// The registry of Python-defined estimator classes and its module functions.
#include "ml/py_estimator_registry.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "ml/identity_registry.h"
#include "toolkit/binding.h"

namespace rudivir::python::ml_area {

namespace {

using Registry = IdentityRegistry<PyRef, RegistrationKind>;

// Made on first use and never destroyed: the process ends with it.
Registry& registry() {
  // Held through a pointer so that no static destructor runs at exit, where releasing the class
  // references could come after the interpreter is finalized. The initialization of a local static
  // happens once, even with several threads.
  static Registry* instance = new Registry();
  return *instance;
}

// Whether `cls` has the attribute; an AttributeError means no, any other error
// raised by the lookup propagates.
bool has_attribute(py::handle cls, const char* name) {
  // The lookup goes through the class, so inherited methods count. Only presence matters: a class
  // with predict = None passes as having predict.
  PyObject* value = PyObject_GetAttrString(cls.ptr(), name);
  if (value != nullptr) {
    Py_DECREF(value);
    return true;
  }
  if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    return false;
  }
  throw_current();
}

py::object register_py_estimator(py::handle cls) {
  if (!PyType_Check(cls.ptr())) throw_python(PyExc_TypeError, "register_estimator: argument must be a class");
  // All three lookups run before any verdict, so an unusual error raised by one of them comes out
  // ahead of the messages below.
  const bool fit = has_attribute(cls, "fit");
  const bool predict = has_attribute(cls, "predict");
  const bool transform = has_attribute(cls, "transform");
  if (!fit) throw_python(PyExc_TypeError, "register_estimator: class must define a fit(self, X, y=None) method");
  if (!predict && !transform) {
    throw_python(PyExc_TypeError, "register_estimator: class must define predict(self, X) and/or transform(self, X)");
  }
  const RegistrationKind kind = predict && transform ? RegistrationKind::PredictAndTransform
                                : predict            ? RegistrationKind::PredictOnly
                                                     : RegistrationKind::TransformOnly;
  // Reached only after every check, so a refused class leaves the registry as it was.
  registry().put(cls.ptr(), PyRef(cls), kind);
  // Handing back the same class matters for decorator use: otherwise the decorated name would be
  // bound to something else.
  return py::reinterpret_borrow<py::object>(cls);
}

bool unregister_py_estimator(py::handle cls) {
  if (!PyType_Check(cls.ptr())) throw_python(PyExc_TypeError, "unregister_estimator: argument must be a class");
  // Removes the entry of exactly this class. Its instances may still be accepted afterwards
  // through a registered base class, since lookup_registered_kind walks the __mro__.
  return registry().remove(cls.ptr());
}

py::list registered_estimator_ids() {
  const std::vector<const void*> keys = registry().keys();
  py::list out(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // In CPython id() is the object's address, so the key pointer turned into an int equals
    // id(cls).
    out[i] = py::reinterpret_steal<py::object>(checked(PyLong_FromVoidPtr(const_cast<void*>(keys[i]))));
  }
  return out;
}

// One slot per module function, picked by fixed index in add_py_estimator_function; a further
// function needs a larger array and an index of its own.
PyObject* g_functions[3] = {};

}  // namespace

std::optional<RegistrationKind> registry_kind_of(PyObject* cls) { return registry().find(cls); }

std::optional<RegistrationKind> lookup_registered_kind(py::handle instance) {
  PyTypeObject* type = Py_TYPE(instance.ptr());
  if (auto kind = registry_kind_of(reinterpret_cast<PyObject*>(type))) return kind;
  PyObject* mro = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__mro__");
  if (mro == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  // The entries read below are borrowed from the tuple, so held keeps it alive during the walk.
  py::object held = py::reinterpret_steal<py::object>(mro);
  if (!PyTuple_Check(mro)) return std::nullopt;
  std::vector<PyObject*> seen;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    PyObject* cls = PyTuple_GET_ITEM(mro, i);
    if (std::find(seen.begin(), seen.end(), cls) != seen.end()) continue;
    seen.push_back(cls);
    // The nearest registered base wins: for class C(B, A) with B and A registered, B's kind is
    // returned. It is the kind recorded for that base, so a subclass that adds transform to a
    // PredictOnly base still counts as PredictOnly until it is registered itself.
    if (auto kind = registry_kind_of(cls)) return kind;
  }
  return std::nullopt;
}

void add_py_estimator_function(py::module_& module, const char* name) {
  DocOptions options;
  // As a string_view the name is compared by content, not by pointer; a name that matches none of
  // the three adds nothing.
  const std::string_view which(name);
  if (which == "register_py_estimator") {
    add_cached_function(g_functions[0], module, "register_py_estimator", &register_py_estimator, py::arg("cls"),
                        signature_doc("register_py_estimator", "cls",
                                      "Register a user-defined Python estimator or transformer class.\n\n"
                                      "The class must define fit(self, X, y=None) and predict(self, X) and/or\n"
                                      "transform(self, X). Instances of a registered class (or of a subclass)\n"
                                      "can then be passed as pipeline steps to `rudivir.ml.Pipeline`,\n"
                                      "`rudivir.ml.FeatureUnion` and `rudivir.ml.ColumnTransformer`, and\n"
                                      "wherever an estimator is expected. Returns the class, so the function\n"
                                      "works as a class decorator.")
                            .c_str());
  } else if (which == "unregister_py_estimator") {
    add_cached_function(g_functions[1], module, "unregister_py_estimator", &unregister_py_estimator, py::arg("cls"),
                        signature_doc("unregister_py_estimator", "cls",
                                      "Unregister a previously registered class. Primarily for test isolation.\n\n"
                                      "Returns True if the class was registered, False otherwise.")
                            .c_str());
  } else if (which == "registered_estimator_ids") {
    add_cached_function(g_functions[2], module, "registered_estimator_ids", &registered_estimator_ids,
                        signature_doc("registered_estimator_ids", "",
                                      "List the registered custom classes as a set of class `id()` values\n"
                                      "(a list of int, in no particular order).")
                            .c_str());
  }
}

}  // namespace rudivir::python::ml_area
