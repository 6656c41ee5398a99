// The adapters between the engine's estimator interface and a user's Python
// estimator instance.
#include "ml/py_estimator_adapter.h"

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ml/arrays.h"
#include "ml/estimator_class.h"
#include "ml/py_estimator_registry.h"
#include "toolkit/binding.h"

namespace rudivir::python::ml_area {

namespace {

using ml::MlError;

// The text of the Python error in flight (str() of the exception, without its type
// name), which is cleared; a placeholder naming the type when str() fails.
std::string take_error_text() {
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  // Normalizing turns a fetched value that may still be a bare message into a real exception
  // instance, so that str() gives the message the user would see.
  PyErr_NormalizeException(&type, &value, &trace);
  std::string text;
  if (value != nullptr) {
    PyObject* str = PyObject_Str(value);
    Py_ssize_t size = 0;
    const char* utf8 = str != nullptr ? PyUnicode_AsUTF8AndSize(str, &size) : nullptr;
    if (utf8 != nullptr) {
      text.assign(utf8, static_cast<std::size_t>(size));
    } else {
      // The failure of str() is itself a pending Python error and is dropped, or it would surface
      // in some later, unrelated call.
      PyErr_Clear();
      text = "<" + type_name_of_type(reinterpret_cast<PyTypeObject*>(type)) + " str() failed>";
    }
    Py_XDECREF(str);
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(trace);
  return text;
}

// The Python error a C++ helper threw, as text.
std::string caught_error_text(py::error_already_set& error) {
  // restore() makes the error held by the C++ exception the pending Python error again, which is
  // the form take_error_text fetches and clears.
  error.restore();
  return take_error_text();
}

// A new float64 array holding x: column-major when x is laid out so, row-major
// otherwise.
py::object matrix_copy(ml::MatrixView x) {
  // Strides count elements: a 3 x 2 matrix is column-major when row_stride is 1 and col_stride is
  // 3, so that element (i, j) lies at i + 3 * j. A matrix with fewer than two rows or columns
  // takes the row-major way below.
  const bool fortran = x.rows > 1 && x.cols > 1 && x.row_stride == 1 &&
                       x.col_stride == static_cast<std::ptrdiff_t>(x.rows);
  if (fortran) {
    NewArray out = new_matrix_fortran(x.rows, x.cols);
    std::memcpy(out.data, x.data, x.rows * x.cols * sizeof(double));
    return std::move(out.array);
  }
  NewArray out = new_matrix(x.rows, x.cols);
  if (x.is_contiguous_row_major()) {
    // memcpy must not be given null pointers even for zero bytes, and an empty view may hold one.
    if (x.rows * x.cols > 0) std::memcpy(out.data, x.data, x.rows * x.cols * sizeof(double));
  } else {
    // Other stride patterns, such as a slice of a wider matrix, are gathered element by element in
    // row-major order: (0,0), (0,1), (1,0), (1,1) for 2 x 2.
    double* dst = out.data;
    for (std::size_t i = 0; i < x.rows; ++i)
      for (std::size_t j = 0; j < x.cols; ++j) *dst++ = x(i, j);
  }
  return std::move(out.array);
}

py::object vector_copy(ml::VectorView y) {
  NewArray out = new_vector(y.size);
  for (std::size_t i = 0; i < y.size; ++i) out.data[i] = y[i];
  return std::move(out.array);
}

// Takes the interpreter lock for the caller's scope. An empty result is treated by the adapters as
// an interpreter shutting down: they must then return without touching a Python object. The
// methods declare the lock ahead of their Python references, so it is destroyed last and the
// references are released while it is still held.
std::optional<GilAcquire> interpreter_lock() { return GilAcquire::try_acquire(); }

MlError interpreter_gone(const std::string& name) {
  return MlError::invalid_input(name + ": the Python interpreter is shutting down");
}

// numpy's boolean scalar is no subclass of Python's bool, so it is recognized by its type name,
// whose spelling differs between numpy releases.
bool is_bool_like(PyObject* o) {
  if (PyBool_Check(o)) return true;
  const char* name = Py_TYPE(o)->tp_name;
  return std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0;
}

// A Python value as a parameter: Bool, Int (64-bit), Float, Text or None, tried in
// that order; any other value is left out.
std::optional<ml::ParamValue> param_of(PyObject* o) {
  // Booleans go first because Python's bool is an int: True would otherwise pass the integer
  // branch and come out as Int 1.
  if (is_bool_like(o)) {
    const int truth = PyObject_IsTrue(o);
    if (truth < 0) {
      PyErr_Clear();
      return std::nullopt;
    }
    return ml::ParamValue(truth != 0);
  }
  // Integers go before floats, since PyFloat_AsDouble also accepts an int and would turn 3 into
  // 3.0. The index test lets in numpy integers as well.
  if (PyIndex_Check(o)) {
    PyObject* index = PyNumber_Index(o);
    if (index != nullptr) {
      int overflow = 0;
      const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
      Py_DECREF(index);
      // -1 is both a legal value and the error mark, so only a pending error tells them apart. An
      // integer beyond 64 bits falls through to the float branch: 2**70 becomes a Float of about
      // 1.18e21.
      if (!(v == -1 && PyErr_Occurred()) && overflow == 0) return ml::ParamValue(static_cast<std::int64_t>(v));
    }
    PyErr_Clear();
  }
  if (!PyUnicode_Check(o) && o != Py_None) {
    const double f = PyFloat_AsDouble(o);
    if (!(f == -1.0 && PyErr_Occurred())) return ml::ParamValue(f);
    PyErr_Clear();
  }
  if (PyUnicode_Check(o)) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(o, &size);
    if (text == nullptr) {
      PyErr_Clear();
      return std::nullopt;
    }
    return ml::ParamValue(std::string(text, static_cast<std::size_t>(size)));
  }
  if (o == Py_None) return ml::ParamValue(ml::ParamNull{});
  return std::nullopt;
}

// Calls the user's fit with copies of x (and y when given) and returns what it
// returned, which must have the attribute `method` ("predict" or "transform").
std::expected<PyRef, MlError> call_user_fit(const std::string& name, PyObject* object, ml::MatrixView x,
                                            std::optional<ml::VectorView> y, const char* method) {
  // Needs the interpreter lock held. Two kinds of failure meet here: the C++ array helpers throw,
  // while PyObject_CallMethod returns null and leaves the error pending, so each is turned into
  // text by its own function.
  PyObject* result = nullptr;
  try {
    py::object x_copy = matrix_copy(x);
    if (y) {
      py::object y_copy = vector_copy(*y);
      result = PyObject_CallMethod(object, "fit", "OO", x_copy.ptr(), y_copy.ptr());
    } else {
      // Without y the argument is omitted, not passed as None, so the user's fit falls back on its
      // own default for y.
      result = PyObject_CallMethod(object, "fit", "O", x_copy.ptr());
    }
  } catch (py::error_already_set& error) {
    return std::unexpected(MlError::invalid_input(name + ".fit() raised: " + caught_error_text(error)));
  }
  if (result == nullptr) return std::unexpected(MlError::invalid_input(name + ".fit() raised: " + take_error_text()));
  PyRef fitted = PyRef::steal(result);
  // Checked right after fit, so a fit that forgets to return self, and thus returns None, is
  // reported here rather than at the first predict or transform. Only the attribute's existence is
  // tested, not whether it can be called.
  PyObject* found = PyObject_GetAttrString(result, method);
  if (found == nullptr) {
    PyErr_Clear();
    return std::unexpected(MlError::invalid_input(name + ".fit() must return an object with a " + method +
                                                  "() method (sklearn returns self)"));
  }
  Py_DECREF(found);
  return fitted;
}

// The predictor that PyEstimatorAdapter::fit returns. It holds whatever the user's fit returned,
// which is the wrapped instance itself when fit returns self.
class PyFittedModel final : public ml::Predictor {
 public:
  PyFittedModel(std::string name, PyRef fitted) : name_(std::move(name)), fitted_(std::move(fitted)) {}

  std::expected<std::vector<double>, MlError> predict(ml::MatrixView x) const override {
    auto gil = interpreter_lock();
    if (!gil) return std::unexpected(interpreter_gone(name_));
    try {
      py::object input = matrix_copy(x);
      PyObject* result = PyObject_CallMethod(fitted_.get(), "predict", "O", input.ptr());
      if (result == nullptr) return std::unexpected(MlError::invalid_input(name_ + ".predict() raised: " + take_error_text()));
      // values_of stays inside this try because it can throw as well: its reading of ndim has no
      // handler of its own.
      return values_of(py::reinterpret_steal<py::object>(result));
    } catch (py::error_already_set& error) {
      return std::unexpected(MlError::invalid_input(name_ + ".predict() raised: " + caught_error_text(error)));
    }
  }

 private:
  MlError bad_result(const std::string& detail) const {
    return MlError::invalid_input(name_ + ".predict() must return a 1-D numpy.ndarray (n_samples,) of float64: " +
                                  detail);
  }

  // A 1-D float64 array is read as it is; anything else goes through
  // numpy.asarray(...).astype("float64") and must then be one-dimensional.
  std::expected<std::vector<double>, MlError> values_of(py::object result) const {
    py::object array = result;
    // A failure here is not final: its error is dropped and the conversion is tried. A list such
    // as [1, 2] goes that way and becomes 1.0, 2.0.
    try {
      const ArrayArg values = vector_arg("predict", array);
      return copy_out(values);
    } catch (py::error_already_set&) {
      // not an array of that form: converted below
    }
    try {
      py::object numpy = py::reinterpret_borrow<py::object>(cached_module(PyModuleId::Numpy));
      array = numpy.attr("asarray")(result).attr("astype")("float64");
    } catch (py::error_already_set& error) {
      return std::unexpected(bad_result(caught_error_text(error)));
    }
    const int ndim = py::int_(array.attr("ndim"));
    // After conversion a column of shape (5, 1) has ndim 2 and is refused rather than flattened.
    if (ndim != 1) return std::unexpected(bad_result("expected 1-D array"));
    try {
      const ArrayArg values = vector_arg("predict", array);
      return copy_out(values);
    } catch (py::error_already_set& error) {
      return std::unexpected(bad_result(caught_error_text(error)));
    }
  }

  static std::vector<double> copy_out(const ArrayArg& values) {
    const ml::VectorView v = values.vector();
    std::vector<double> out(v.size);
    for (std::size_t i = 0; i < v.size; ++i) out[i] = v[i];
    return out;
  }

  std::string name_;
  PyRef fitted_;
};

// Wraps an unfitted user instance: get_params reads its settings, set_params yields another
// adapter with changed settings, and fit yields a PyFittedModel. Errors come back as MlError
// values, except in get_params, which has no error channel and answers with an empty map.
class PyEstimatorAdapter final : public ml::Estimator {
 public:
  PyEstimatorAdapter(std::string name, PyRef object, RegistrationKind kind)
      : name_(std::move(name)), object_(std::move(object)), kind_(kind) {}

  std::expected<std::unique_ptr<ml::Predictor>, MlError> fit(ml::MatrixView x, ml::VectorView y,
                                                             const ml::FitOptions&) const override {
    auto gil = interpreter_lock();
    if (!gil) return std::unexpected(interpreter_gone(name_));
    auto fitted = call_user_fit(name_, object_.get(), x, y, "predict");
    if (!fitted) return std::unexpected(fitted.error());
    return std::make_unique<PyFittedModel>(name_, std::move(*fitted));
  }

  ml::ParamMap get_params() const override {
    auto gil = interpreter_lock();
    if (!gil) return {};
    PyObject* result = PyObject_CallMethod(object_.get(), "get_params", nullptr);
    if (result == nullptr) {
      PyErr_Clear();
      return {};
    }
    // PyDict_Next hands out borrowed keys and values, so held must keep the dict alive through the
    // loop.
    py::object held = py::reinterpret_steal<py::object>(result);
    if (!PyDict_Check(result)) return {};
    ml::ParamMap out;
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(result, &pos, &key, &value)) {
      // One key that is not text discards the whole map, while a value param_of cannot represent
      // drops just its own entry: {"alpha": 0.5, "items": [1, 2]} gives alpha alone.
      if (!PyUnicode_Check(key)) return {};
      Py_ssize_t size = 0;
      const char* text = PyUnicode_AsUTF8AndSize(key, &size);
      if (text == nullptr) {
        PyErr_Clear();
        return {};
      }
      if (auto param = param_of(value)) out.insert_or_assign(std::string(text, static_cast<std::size_t>(size)), *param);
    }
    return out;
  }

  // Yields a new adapter under the same name and kind. A set_params of the user's class is called
  // on the wrapped instance, and the new adapter holds what it returns; when that is self, both
  // adapters hold the one changed instance.
  std::expected<std::unique_ptr<ml::Estimator>, MlError> set_params(const ml::ParamMap& params) const override {
    auto gil = interpreter_lock();
    if (!gil) return std::unexpected(interpreter_gone(name_));
    py::dict kwargs;
    try {
      kwargs = param_dict(params);
    } catch (py::error_already_set& error) {
      return std::unexpected(MlError::invalid_input("set_params: " + caught_error_text(error)));
    }
    PyObject* method = PyObject_GetAttrString(object_.get(), "set_params");
    if (method != nullptr) {
      py::object bound = py::reinterpret_steal<py::object>(method);
      py::tuple no_args;
      PyObject* result = PyObject_Call(method, no_args.ptr(), kwargs.ptr());
      if (result == nullptr) return std::unexpected(MlError::invalid_input("set_params raised: " + take_error_text()));
      return std::make_unique<PyEstimatorAdapter>(name_, PyRef::steal(result), kind_);
    }
    PyErr_Clear();
    // No set_params of its own: a shallow copy with the parameters set as
    // attributes, in ascending name order; the wrapped instance stays untouched.
    PyObject* copy_module = PyImport_ImportModule("copy");
    if (copy_module == nullptr) return std::unexpected(MlError::invalid_input("copy import failed: " + take_error_text()));
    py::object copy_held = py::reinterpret_steal<py::object>(copy_module);
    PyObject* copied = PyObject_CallMethod(copy_module, "copy", "O", object_.get());
    if (copied == nullptr) return std::unexpected(MlError::invalid_input("copy.copy failed: " + take_error_text()));
    PyRef copy = PyRef::steal(copied);
    // params gives the names and their order; the values are taken from kwargs, where param_dict
    // has already made Python objects of them.
    for (const auto& [name, value] : params) {
      (void)value;
      PyObject* key = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
      if (key == nullptr) return std::unexpected(MlError::invalid_input("set_params key: " + take_error_text()));
      py::object key_held = py::reinterpret_steal<py::object>(key);
      PyObject* v = PyDict_GetItem(kwargs.ptr(), key);
      if (v == nullptr || PyObject_SetAttr(copied, key, v) != 0) {
        return std::unexpected(MlError::invalid_input("setattr " + name + ": " + take_error_text()));
      }
    }
    return std::make_unique<PyEstimatorAdapter>(name_, std::move(copy), kind_);
  }

  std::unique_ptr<ml::Estimator> clone_box() const override {
    auto gil = interpreter_lock();
    // With no interpreter a new reference cannot be taken, so the clone holds none. Its methods
    // that use the object ask for the lock first and stop there, before they would reach the empty
    // reference.
    if (!gil) return std::make_unique<PyEstimatorAdapter>(name_, PyRef(), kind_);
    return std::make_unique<PyEstimatorAdapter>(name_, PyRef(py::handle(object_.get())), kind_);
  }

  ml::EstimatorKind kind() const override { return ml::EstimatorKind::Regressor; }
  bool serial_only() const override { return true; }

 private:
  std::string name_;
  PyRef object_;
  RegistrationKind kind_;  // recorded from the registry; fit does not read it
};

// A 2-D float64 array is copied out; anything else goes through
// numpy.asarray(...).astype("float64") and must then be two-dimensional.
std::expected<ml::Matrix, std::string> py_to_matrix(py::handle result) {
  try {
    const ArrayArg values = matrix_arg("transform", result);
    return ml::Matrix::copy_of(values.matrix());
  } catch (py::error_already_set&) {
    // not an array of that form: converted below
  }
  py::object array;
  try {
    py::object numpy = py::reinterpret_borrow<py::object>(cached_module(PyModuleId::Numpy));
    array = numpy.attr("asarray")(result).attr("astype")("float64");
    // Checked before matrix_arg so that a wrong shape gets this short message: a 1-D result of 5
    // values stops here and is not read as a single row or column.
    if (py::int_(array.attr("ndim")).cast<int>() != 2) return std::unexpected(std::string("expected 2-D array"));
    const ArrayArg values = matrix_arg("transform", array);
    return ml::Matrix::copy_of(values.matrix());
  } catch (py::error_already_set& error) {
    return std::unexpected(caught_error_text(error));
  }
}

// transform of a fitted Python object on x, converted to a dataset.
std::expected<ml::Dataset, MlError> py_transform(const std::string& name, PyObject* fitted, ml::MatrixView x) {
  PyObject* result = nullptr;
  try {
    py::object input = matrix_copy(x);
    result = PyObject_CallMethod(fitted, "transform", "O", input.ptr());
  } catch (py::error_already_set& error) {
    return std::unexpected(MlError::invalid_input(name + ".transform() raised: " + caught_error_text(error)));
  }
  if (result == nullptr) return std::unexpected(MlError::invalid_input(name + ".transform() raised: " + take_error_text()));
  py::object held = py::reinterpret_steal<py::object>(result);
  auto matrix = py_to_matrix(held);
  if (!matrix) {
    return std::unexpected(MlError::invalid_input(
        name + ".transform() must return a 2-D numpy.ndarray (n_samples, n_features) of float64: " + matrix.error()));
  }
  return ml::Dataset::dense(std::move(*matrix));
}

class PyFittedTransformer final : public ml::DynTransformer {
 public:
  PyFittedTransformer(std::string name, PyRef fitted) : name_(std::move(name)), fitted_(std::move(fitted)) {}

  // Refused because the held object already carries fitted state; fitting is the part of
  // PyTransformerAdapter.
  std::expected<Fitted, MlError> dyn_fit_transform(const ml::Dataset&, std::optional<ml::VectorView>) const override {
    return std::unexpected(MlError::invalid_input(name_ + " is already fitted \xE2\x80\x94 create a new instance to refit"));
  }
  std::expected<ml::Dataset, MlError> dyn_transform(const ml::Dataset& data) const override {
    auto x = data.as_dense();
    if (!x) return std::unexpected(x.error());
    auto gil = interpreter_lock();
    if (!gil) return std::unexpected(interpreter_gone(name_));
    return py_transform(name_, fitted_.get(), *x);
  }
  std::unique_ptr<ml::DynTransformer> clone_box() const override {
    auto gil = interpreter_lock();
    if (!gil) return std::make_unique<PyFittedTransformer>(name_, PyRef());
    return std::make_unique<PyFittedTransformer>(name_, PyRef(py::handle(fitted_.get())));
  }
  bool serial_only() const override { return true; }

 private:
  std::string name_;
  PyRef fitted_;
};

// The unfitted counterpart of PyFittedTransformer, which dyn_fit_transform produces. The adapter
// itself never counts as fitted, so dyn_transform answers not_fitted even after a successful fit.
class PyTransformerAdapter final : public ml::DynTransformer {
 public:
  PyTransformerAdapter(std::string name, PyRef object) : name_(std::move(name)), object_(std::move(object)) {}

  std::expected<Fitted, MlError> dyn_fit_transform(const ml::Dataset& data,
                                                   std::optional<ml::VectorView> y) const override {
    auto x = data.as_dense();
    if (!x) return std::unexpected(x.error());
    auto gil = interpreter_lock();
    if (!gil) return std::unexpected(interpreter_gone(name_));
    // Calls fit, then transform on what fit returned, each with its own copy of x; a fit_transform
    // method of the user's class is not used.
    auto fitted = call_user_fit(name_, object_.get(), *x, y, "transform");
    if (!fitted) return std::unexpected(fitted.error());
    auto transformed = py_transform(name_, fitted->get(), *x);
    if (!transformed) return std::unexpected(transformed.error());
    return Fitted{std::make_unique<PyFittedTransformer>(name_, std::move(*fitted)), std::move(*transformed)};
  }
  std::expected<ml::Dataset, MlError> dyn_transform(const ml::Dataset&) const override {
    return std::unexpected(MlError::not_fitted(name_));
  }
  std::unique_ptr<ml::DynTransformer> clone_box() const override {
    auto gil = interpreter_lock();
    if (!gil) return std::make_unique<PyTransformerAdapter>(name_, PyRef());
    return std::make_unique<PyTransformerAdapter>(name_, PyRef(py::handle(object_.get())));
  }
  bool serial_only() const override { return true; }

 private:
  std::string name_;
  PyRef object_;
};

// The bare class name that opens the error messages, as in "MyModel.fit() raised: ...". Trouble in
// reading it gives the placeholder and leaves no error pending.
std::string class_name_of(py::handle instance) {
  PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(instance.ptr())), "__name__");
  if (name == nullptr) {
    PyErr_Clear();
    return "<custom>";
  }
  py::object held = py::reinterpret_steal<py::object>(name);
  Py_ssize_t size = 0;
  const char* text = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &size) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return "<custom>";
  }
  return std::string(text, static_cast<std::size_t>(size));
}

}  // namespace

std::unique_ptr<ml::Estimator> py_estimator_from_object(py::handle instance) {
  const std::optional<RegistrationKind> kind = lookup_registered_kind(instance);
  // A class with both methods passes here and in py_transformer_from_object, so its instances can
  // serve as either. The kind is read once: unregistering the class later does not affect adapters
  // already made.
  if (!kind || *kind == RegistrationKind::TransformOnly) return nullptr;
  return std::make_unique<PyEstimatorAdapter>(class_name_of(instance), PyRef(instance), *kind);
}

std::unique_ptr<ml::DynTransformer> py_transformer_from_object(py::handle instance) {
  const std::optional<RegistrationKind> kind = lookup_registered_kind(instance);
  if (!kind || *kind == RegistrationKind::PredictOnly) return nullptr;
  return std::make_unique<PyTransformerAdapter>(class_name_of(instance), PyRef(instance));
}

}  // namespace rudivir::python::ml_area
