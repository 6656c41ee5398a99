// NumPy float64 views and result arrays of the ML area, and the array borrow
// registry. The only translation unit that includes NumPy's C interface.
#include "ml/arrays.h"

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "toolkit/errors.h"
#include "toolkit/extract.h"

namespace rudivir::python::ml_area {

namespace {

// The memory of a copied answer: the values follow the object's header in the same
// allocation, 16-byte aligned. Nothing but an array's base refers to one.
constexpr std::size_t kAnswerHeader = (sizeof(PyObject) + 15) / 16 * 16;

void free_answer_memory(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_Free(self);
  Py_DECREF(type);
}

PyTypeObject* g_answer_memory = nullptr;  // kept for the process; made under the interpreter lock

PyTypeObject* make_answer_memory_type() {
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(&free_answer_memory)},
      {Py_tp_doc, const_cast<char*>("The memory of an answer array (its base).")},
      {0, nullptr}};
  static PyType_Spec spec = {"rudivir._rudivir.AnswerMemory", static_cast<int>(kAnswerHeader), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  return reinterpret_cast<PyTypeObject*>(checked(PyType_FromSpec(&spec)));
}

// NumPy's C interface, loaded on the first array argument rather than at module
// import: importing NumPy may start its BLAS threads. The answers' memory type is
// made here too: making a type may run a collection, and with it any Python code,
// which an answer made under a lock of the engine must not.
void ensure_numpy() {
  static bool loaded = false;  // written under the interpreter lock
  if (loaded) return;
  if (_import_array() < 0) throw_current();
  if (g_answer_memory == nullptr) g_answer_memory = make_answer_memory_type();
  loaded = true;
}

// The registry of array borrows. Native extensions that read or write NumPy
// memory without the interpreter lock register their borrows here, so that one
// writing an array never overlaps another reading it. The first extension to
// need it publishes its registry as a capsule on the numpy module; every later
// one (this module in another interpreter, a test module) uses that one.
struct BorrowRegistryApi {
  std::uint64_t version;  // 1
  // 0 and a token on success, -1 when an overlapping borrow conflicts.
  int (*acquire)(PyObject* array, int exclusive, void** token);
  void (*release)(void* token);
};
constexpr const char* kRegistryAttr = "_array_borrow_registry_v1";
constexpr const char* kRegistryCapsule = "numpy._array_borrow_registry_v1";

struct Borrow {
  const void* owner;  // the object that owns the memory
  std::uintptr_t lo;
  std::uintptr_t hi;  // one past the last byte
  bool exclusive;
};

std::mutex g_registry_mutex;
std::unordered_map<const void*, std::vector<Borrow*>> g_borrows;
// Borrows for writing held now (changed under g_registry_mutex): while there is
// none, a reader needs no look at the table.
std::atomic<std::size_t> g_exclusive_borrows{0};

// The owner of an array's memory: its chain of array bases followed to the end.
const void* memory_owner(PyArrayObject* array) {
  PyObject* current = reinterpret_cast<PyObject*>(array);
  while (PyArray_Check(current)) {
    PyObject* base = PyArray_BASE(reinterpret_cast<PyArrayObject*>(current));
    if (base == nullptr) break;
    current = base;
  }
  return current;
}

int registry_acquire(PyObject* object, int exclusive, void** token) {
  *token = nullptr;
  auto* array = reinterpret_cast<PyArrayObject*>(object);
  if (PyArray_SIZE(array) == 0) return 0;  // no memory to share
  auto lo = reinterpret_cast<std::uintptr_t>(PyArray_DATA(array));
  std::uintptr_t hi = lo + static_cast<std::uintptr_t>(PyArray_ITEMSIZE(array));
  for (int d = 0; d < PyArray_NDIM(array); ++d) {
    const npy_intp extent = (PyArray_DIM(array, d) - 1) * PyArray_STRIDE(array, d);
    if (extent >= 0) {
      hi += static_cast<std::uintptr_t>(extent);
    } else {
      lo -= static_cast<std::uintptr_t>(-extent);
    }
  }
  const void* owner = memory_owner(array);
  std::lock_guard lock(g_registry_mutex);
  auto& list = g_borrows[owner];
  for (const Borrow* held : list) {
    const bool overlaps = held->lo < hi && lo < held->hi;
    if (overlaps && (held->exclusive || exclusive != 0)) return -1;
  }
  auto* borrow = new Borrow{owner, lo, hi, exclusive != 0};
  list.push_back(borrow);
  if (borrow->exclusive) g_exclusive_borrows.fetch_add(1, std::memory_order_relaxed);
  *token = borrow;
  return 0;
}

void registry_release(void* token) {
  if (token == nullptr) return;
  auto* borrow = static_cast<Borrow*>(token);
  {
    std::lock_guard lock(g_registry_mutex);
    auto found = g_borrows.find(borrow->owner);
    if (found != g_borrows.end()) {
      auto& list = found->second;
      list.erase(std::remove(list.begin(), list.end(), borrow), list.end());
      if (list.empty()) g_borrows.erase(found);
    }
    if (borrow->exclusive) g_exclusive_borrows.fetch_sub(1, std::memory_order_relaxed);
  }
  delete borrow;
}

constexpr BorrowRegistryApi kOwnRegistry{1, &registry_acquire, &registry_release};

const BorrowRegistryApi* g_registry = nullptr;  // set under the interpreter lock

const BorrowRegistryApi& registry() {
  if (g_registry != nullptr) return *g_registry;
  py::module_ numpy = py::module_::import("numpy");
  if (py::hasattr(numpy, kRegistryAttr)) {
    py::object capsule = numpy.attr(kRegistryAttr);
    auto* api = static_cast<const BorrowRegistryApi*>(PyCapsule_GetPointer(capsule.ptr(), kRegistryCapsule));
    if (api == nullptr) throw_current();
    if (api->version < 1) throw_python(PyExc_RuntimeError, "unsupported NumPy array borrow registry");
    g_registry = api;
  } else {
    py::object capsule = py::reinterpret_steal<py::object>(
        checked(PyCapsule_New(const_cast<BorrowRegistryApi*>(&kOwnRegistry), kRegistryCapsule, nullptr)));
    numpy.attr(kRegistryAttr) = capsule;
    g_registry = &kOwnRegistry;
  }
  return *g_registry;
}

PyArray_Descr* native_float64() {
  static PyArray_Descr* descr = nullptr;  // immortal once made; lock held
  if (descr == nullptr) descr = PyArray_DescrFromType(NPY_DOUBLE);
  return descr;
}

[[noreturn]] void refuse(py::handle object, NoneText none) {
  if (none == NoneText::TypeName && object.is_none()) {
    throw_python(PyExc_TypeError, "'NoneType' object is not an instance of 'ndarray'");
  }
  throw_not_instance(object, "ndarray");
}

// "an" where the rank is read aloud with a vowel first (8, 11, 18, the eighties).
const char* article(int rank) noexcept {
  return rank == 8 || rank == 11 || rank == 18 || (rank >= 80 && rank < 90) ? "an" : "a";
}

// An ndarray of another rank or element type: what was asked for and what came, and the
// conversion when one keeps the values (nothing is converted here).
[[noreturn]] void refuse_array(std::string_view name, py::handle object, PyArrayObject* array, int ndim) {
  PyArray_Descr* descr = PyArray_DESCR(array);
  const int rank = PyArray_NDIM(array);
  std::string message(name);
  message += ": expected a " + std::to_string(ndim) + "-dimensional float64 numpy.ndarray, got ";
  message += article(rank);
  message += " " + std::to_string(rank) + "-dimensional " +
             std::string(py::str(reinterpret_cast<PyObject*>(descr))) + " " + type_name(object);
  if (!PyArray_EquivTypes(descr, native_float64())) {
    if (descr->kind == 'f' && descr->elsize == 8 && PyArray_ISBYTESWAPPED(array)) {
      message += " (not in native byte order; convert with .astype(numpy.float64))";
    } else if (descr->kind == 'b' || descr->kind == 'i' || descr->kind == 'u' || descr->kind == 'f') {
      message += " (convert with .astype(numpy.float64))";
    }
  }
  throw_python(PyExc_TypeError, message);
}

}  // namespace

ArrayArg::ArrayArg(ArrayArg&& other) noexcept
    : array_(std::move(other.array_)),
      borrow_(std::exchange(other.borrow_, nullptr)),
      ndim_(other.ndim_),
      matrix_(other.matrix_),
      copy_(std::move(other.copy_)) {}  // a moved vector keeps its buffer, so the view stays valid

ArrayArg::~ArrayArg() {
  if (borrow_ != nullptr && g_registry != nullptr) g_registry->release(borrow_);
}

ArrayArg borrowed_array(std::string_view name, py::handle object, int ndim, bool exclusive, NoneText none) {
  return argument(name, [&] {
    ensure_numpy();
    PyObject* o = object.ptr();
    if (!PyArray_Check(o)) refuse(object, none);
    auto* array = reinterpret_cast<PyArrayObject*>(o);
    if (PyArray_NDIM(array) != ndim || !PyArray_EquivTypes(PyArray_DESCR(array), native_float64())) {
      refuse_array(name, object, array, ndim);
    }

    const BorrowRegistryApi& api = registry();
    ArrayArg arg;
    arg.ndim_ = ndim;
    if (api.acquire(o, exclusive ? 1 : 0, &arg.borrow_) != 0) {
      throw_python(PyExc_RuntimeError, exclusive ? "Already borrowed" : "Already mutably borrowed");
    }
    arg.array_ = py::reinterpret_borrow<py::object>(object);

    const std::size_t rows = static_cast<std::size_t>(PyArray_DIM(array, 0));
    const std::size_t cols = ndim == 2 ? static_cast<std::size_t>(PyArray_DIM(array, 1)) : 1;
    const npy_intp row_bytes = PyArray_STRIDE(array, 0);
    const npy_intp col_bytes = ndim == 2 ? PyArray_STRIDE(array, 1) : 8;
    const auto* base = static_cast<const char*>(PyArray_DATA(array));
    const bool whole = row_bytes % 8 == 0 && col_bytes % 8 == 0 &&
                       reinterpret_cast<std::uintptr_t>(base) % alignof(double) == 0;
    arg.matrix_.rows = rows;
    arg.matrix_.cols = cols;
    if (whole) {
      arg.matrix_.data = reinterpret_cast<const double*>(base);
      arg.matrix_.row_stride = row_bytes / 8;
      arg.matrix_.col_stride = col_bytes / 8;
    } else if (rows * cols > 0) {
      // Strides that are not whole elements (a field of a record array, an
      // unaligned buffer): one row-major copy, read byte-wise.
      arg.copy_.resize(rows * cols);
      for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < cols; ++c) {
          std::memcpy(&arg.copy_[r * cols + c],
                      base + static_cast<npy_intp>(r) * row_bytes + static_cast<npy_intp>(c) * col_bytes,
                      sizeof(double));
        }
      }
      arg.matrix_.data = arg.copy_.data();
      arg.matrix_.row_stride = static_cast<std::ptrdiff_t>(cols);
      arg.matrix_.col_stride = 1;
    }
    return arg;
  });
}

std::optional<ml::MatrixView> held_matrix_view(py::handle object, std::size_t max_elements) {
  // Only once an ArrayArg has loaded NumPy's interface and found the registry, and
  // only with this module's own registry, whose borrows can be looked at in place.
  if (g_registry != &kOwnRegistry) return std::nullopt;
  PyObject* o = object.ptr();
  if (!PyArray_Check(o)) return std::nullopt;
  auto* array = reinterpret_cast<PyArrayObject*>(o);
  if (PyArray_NDIM(array) != 2) return std::nullopt;
  PyArray_Descr* descr = PyArray_DESCR(array);
  if (descr != native_float64() && !PyArray_EquivTypes(descr, native_float64())) return std::nullopt;
  const auto rows = static_cast<std::size_t>(PyArray_DIM(array, 0));
  const auto cols = static_cast<std::size_t>(PyArray_DIM(array, 1));
  if (rows * cols > max_elements || rows * cols == 0) return std::nullopt;
  const npy_intp row_bytes = PyArray_STRIDE(array, 0);
  const npy_intp col_bytes = PyArray_STRIDE(array, 1);
  const auto* base = static_cast<const char*>(PyArray_DATA(array));
  if (row_bytes % 8 != 0 || col_bytes % 8 != 0 || reinterpret_cast<std::uintptr_t>(base) % alignof(double) != 0) {
    return std::nullopt;
  }
  if (g_exclusive_borrows.load(std::memory_order_relaxed) != 0) {
    std::lock_guard lock(g_registry_mutex);
    auto found = g_borrows.find(memory_owner(array));
    if (found != g_borrows.end()) {
      for (const Borrow* held : found->second) {
        if (held->exclusive) return std::nullopt;  // array_arg reports the conflict
      }
    }
  }
  ml::MatrixView view;
  view.data = reinterpret_cast<const double*>(base);
  view.rows = rows;
  view.cols = cols;
  view.row_stride = row_bytes / 8;
  view.col_stride = col_bytes / 8;
  return view;
}

ArrayArg array_arg(std::string_view name, py::handle object, int ndim, NoneText none) {
  return borrowed_array(name, object, ndim, false, none);
}

ArrayArg writable_array_arg(std::string_view name, py::handle object, int ndim) {
  return borrowed_array(name, object, ndim, true, NoneText::NoneWord);
}

NewArray new_vector(std::size_t size) {
  ensure_numpy();
  npy_intp dims[1] = {static_cast<npy_intp>(size)};
  PyObject* array = checked(PyArray_SimpleNew(1, dims, NPY_DOUBLE));
  return {py::reinterpret_steal<py::object>(array),
          static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)))};
}

NewArray new_matrix(std::size_t rows, std::size_t cols) {
  ensure_numpy();
  npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
  PyObject* array = checked(PyArray_SimpleNew(2, dims, NPY_DOUBLE));
  return {py::reinterpret_steal<py::object>(array),
          static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)))};
}

namespace {

NewArray dense_matrix(std::size_t rows, std::size_t cols, bool zeroed) {
  ensure_numpy();
  constexpr auto kMaxBytes = static_cast<std::size_t>(std::numeric_limits<npy_intp>::max());
  if (cols != 0 && rows > kMaxBytes / sizeof(double) / cols)
    throw_python(PyExc_MemoryError, "cannot allocate a dense " + std::to_string(rows) + " x " + std::to_string(cols) +
                                        " float64 matrix");
  npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
  PyObject* array = checked(zeroed ? PyArray_ZEROS(2, dims, NPY_DOUBLE, 0) : PyArray_EMPTY(2, dims, NPY_DOUBLE, 0));
  return {py::reinterpret_steal<py::object>(array),
          static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)))};
}

}  // namespace

NewArray new_zeroed_matrix(std::size_t rows, std::size_t cols) { return dense_matrix(rows, cols, true); }

NewArray new_unset_matrix(std::size_t rows, std::size_t cols) { return dense_matrix(rows, cols, false); }

NewArray new_matrix_fortran(std::size_t rows, std::size_t cols) {
  ensure_numpy();
  npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
  PyObject* array = checked(PyArray_EMPTY(2, dims, NPY_DOUBLE, 1));
  return {py::reinterpret_steal<py::object>(array),
          static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)))};
}

py::object vector_from(std::span<const double> values) {
  NewArray out = new_vector(values.size());
  if (!values.empty()) std::memcpy(out.data, values.data(), values.size() * sizeof(double));
  return std::move(out.array);
}

namespace {

template <typename Values>
void free_owned_values(PyObject* capsule) {
  delete static_cast<Values*>(PyCapsule_GetPointer(capsule, nullptr));
}

// An array over values' own buffer, which the array's base capsule frees.
template <typename Values>
py::object owned_array(Values&& values, int ndim, npy_intp* dims) {
  ensure_numpy();
  auto owner = std::make_unique<Values>(std::move(values));
  double* data = owner->data();
  py::object base =
      py::reinterpret_steal<py::object>(checked(PyCapsule_New(owner.get(), nullptr, &free_owned_values<Values>)));
  owner.release();  // the capsule frees it now
  PyObject* array = checked(PyArray_SimpleNewFromData(ndim, dims, NPY_DOUBLE, data));
  py::object result = py::reinterpret_steal<py::object>(array);
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), base.release().ptr()) != 0) {
    throw py::error_already_set();
  }
  return result;
}

}  // namespace

py::object vector_from(std::vector<double>&& values) {
  if (values.empty()) return std::move(new_vector(0).array);
  npy_intp dims[1] = {static_cast<npy_intp>(values.size())};
  return owned_array(std::move(values), 1, dims);
}

py::object answer_from(std::span<const double> values) {
  ensure_numpy();
  constexpr std::size_t kMaxValues = (static_cast<std::size_t>(PY_SSIZE_T_MAX) - kAnswerHeader) / sizeof(double);
  if (values.size() > kMaxValues) throw_python(PyExc_MemoryError, "answer too large");
  // One allocation for the values and their owner, where NumPy's own would look up
  // its memory handler (a context variable and a capsule) on creation and again on
  // release.
  void* memory = PyObject_Malloc(kAnswerHeader + values.size() * sizeof(double));
  if (memory == nullptr) throw_python(PyExc_MemoryError, "cannot allocate an answer array");
  auto owner = py::reinterpret_steal<py::object>(PyObject_Init(static_cast<PyObject*>(memory), g_answer_memory));
  double* data = reinterpret_cast<double*>(static_cast<char*>(memory) + kAnswerHeader);
  for (std::size_t i = 0; i < values.size(); ++i) data[i] = values[i];
  npy_intp dims[1] = {static_cast<npy_intp>(values.size())};
  PyArray_Descr* descr = native_float64();
  Py_INCREF(descr);  // stolen by the array
  auto array = py::reinterpret_steal<py::object>(
      checked(PyArray_NewFromDescr(&PyArray_Type, descr, 1, dims, nullptr, data, NPY_ARRAY_CARRAY, nullptr)));
  // Stolen, also on failure.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.ptr()), owner.release().ptr()) != 0) {
    throw py::error_already_set();
  }
  return array;
}

py::object answer_from(std::vector<double>&& values) {
  constexpr std::size_t kCopiedAnswer = 1024;
  return values.size() <= kCopiedAnswer ? answer_from(std::span<const double>(values)) : vector_from(std::move(values));
}

py::object matrix_from(ml::Matrix&& matrix) {
  if (matrix.data.empty()) return std::move(new_matrix(matrix.rows, matrix.cols).array);
  npy_intp dims[2] = {static_cast<npy_intp>(matrix.rows), static_cast<npy_intp>(matrix.cols)};
  return owned_array(std::move(matrix.data), 2, dims);
}

}  // namespace rudivir::python::ml_area
