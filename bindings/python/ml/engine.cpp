// The ML engine's Python classes: the model registry, the inference server, the
// engine with its workflow, the visualiser, the ONNX bridge, the drift monitor
// and the feature store. Arguments are converted with the interpreter lock held;
// the native work (fits, predictions, searches, file work, statistics) runs
// without it, on views of the caller's arrays.
#include "engine.h"

#include <array>
#include <cstring>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "arrays.h"
#include "core/debug_text.h"
#include "core/timestamp.h"
#include "core/value.h"
#include "estimator_extraction.h"
#include "ml/core/huge_pages.h"
#include "ml/engine/drift_monitor.h"
#include "ml/engine/feature_store.h"
#include "ml/engine/fs_feature_store.h"
#include "ml/engine/fs_registry.h"
#include "ml/engine/inference_server.h"
#include "ml/engine/ml_engine.h"
#include "ml/engine/ml_workflow.h"
#include "ml/engine/model_registry.h"
#include "ml/engine/model_visualizer.h"
#include "ml/engine/onnx_export.h"
#include "ml/selection/search.h"
#include "ml/estimator_class.h"
#include "ml_error.h"
#include "model_selection.h"
#include "toolkit/binding.h"
#include "toolkit/fast_method.h"
#include "toolkit/gil.h"
#include "toolkit/sequence.h"

namespace rudivir::python::ml_area {
namespace {

// ---------------------------------------------------------------------------
// Shared conversions

std::string str_arg(std::string_view name, py::handle value) {
  // The result is an owned copy, so native work can go on reading it after the interpreter lock
  // has been let go.
  return argument(name, [&] { return std::string(extract_str(value)); });
}

// Only None counts as absent. An empty string is passed on as a value, and a method that refuses
// it checks for itself.
std::optional<std::string> optional_str_arg(std::string_view name, py::handle value) {
  if (value.is_none()) return std::nullopt;
  return str_arg(name, value);
}

// The directory arguments of the registry, the engine and the feature store come through here, so
// a change to how directories are read would reach the three of them.
std::optional<std::string> optional_dir_arg(std::string_view name, py::handle value) {
  return optional_str_arg(name, value);
}

// The caller's T sets the accepted range: model versions are read as 32-bit unsigned, feature-set
// versions as 64-bit unsigned and opset numbers as 64-bit signed.
template <std::integral T>
T int_arg(std::string_view name, py::handle value) {
  return argument(name, [&] { return extract_int<T>(value); });
}

// Zero is a value here and not absence. Where 0 should mean "latest", as for registry versions, a
// later step decides that.
template <std::integral T>
std::optional<T> optional_int_arg(std::string_view name, py::handle value) {
  if (value.is_none()) return std::nullopt;
  return int_arg<T>(name, value);
}

// The whole walk runs inside argument(), so a bad element deep in the sequence is still reported
// under the parameter's name.
std::vector<std::string> str_sequence_arg(std::string_view name, py::handle value) {
  return argument(name, [&] { return extract_str_sequence(value); });
}

std::vector<double> float_sequence_arg(std::string_view name, py::handle value) {
  return argument(name, [&] {
    // The elements are collected as owned references first. Converting one may run Python code,
    // and that code cannot free an element still waiting to be read.
    std::vector<py::object> items = sequence_items(value);
    std::vector<double> out;
    out.reserve(items.size());
    for (const py::object& item : items) out.push_back(extract_f64(item));
    return out;
  });
}

// A vector argument as one contiguous span: the caller's memory when it is
// contiguous, else one copy into `storage`.
std::span<const double> contiguous(const ArrayArg& array, std::vector<double>& storage) {
  // The result points either into the caller's array or into `storage`, so both must outlive it.
  // Callers declare the storage vector next to the array and keep both until the native call has
  // returned.
  ml::VectorView v = array.vector();
  // With no element or a single one the stride does not matter, so such a vector is used in place
  // whatever its stride.
  if (v.stride == 1 || v.size <= 1) return {v.data, v.size};
  storage.resize(v.size);
  // The index is made signed before the multiplication so that a negative stride works. With
  // stride 2, elements 0, 1 and 2 come from offsets 0, 2 and 4; with stride -1 they come from 0,
  // -1 and -2.
  for (std::size_t i = 0; i < v.size; ++i) storage[i] = v.data[static_cast<std::ptrdiff_t>(i) * v.stride];
  return storage;
}

// JSON has no NaN or infinity, so records meant to be JSON-shaped carry None in their place.
py::object finite_or_none(double v) { return std::isfinite(v) ? py::object(py::float_(v)) : py::none(); }

// The three-key array object of evaluator records.
template <typename T>
py::dict array_object(const std::vector<T>& data, std::vector<std::size_t> dim) {
  // The values stay flat and the shape goes beside them: the counts 5, 1, 2, 7 with dim {2, 2}
  // give data [5, 1, 2, 7] and dim [2, 2]. The product of the dims has to equal the data length;
  // that is up to the caller.
  py::list values(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    // Floating-point elements may turn into None when they are not finite; integer elements have
    // no such case and become Python ints directly.
    if constexpr (std::is_floating_point_v<T>) {
      values[i] = finite_or_none(data[i]);
    } else {
      values[i] = py::int_(data[i]);
    }
  }
  py::list dims(dim.size());
  for (std::size_t i = 0; i < dim.size(); ++i) dims[i] = py::int_(dim[i]);
  py::dict out;
  out["data"] = values;
  out["dim"] = dims;
  out["v"] = py::int_(1);
  return out;
}

// Unlike array_object, this keeps NaN and infinities as floats. Use it where the result is plain
// Python data and not a JSON-shaped record.
py::list float_list(std::span<const double> values) {
  py::list out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = py::float_(values[i]);
  return out;
}

py::list str_list(std::span<const std::string> values) {
  py::list out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = to_py_str(values[i]);
  return out;
}

// Runs `work` without the interpreter lock and returns its result.
template <typename F>
auto unlocked(F&& work) -> decltype(work()) {
  // The lock stays released until the function returns, also when `work` throws. `work` must not
  // touch Python objects unless it takes the lock itself, so its inputs are converted beforehand
  // and its result afterwards.
  GilRelease released;
  return std::forward<F>(work)();
}

// Takes `mutex` without holding the interpreter lock while waiting for it, so a
// holder that needs the lock back (a Python-defined estimator) can finish.
std::unique_lock<std::mutex> lock_unlocked(std::mutex& mutex) {
  // On return the caller holds both the mutex and the interpreter lock. The mutex is taken first
  // and the interpreter lock is retaken while holding it, so other waiters must come through here
  // too: one that blocked on the mutex with the interpreter lock in hand would deadlock with a
  // holder taking that lock back.
  GilRelease released;
  return std::unique_lock<std::mutex>(mutex);
}

// Gives text the quoted, escaped form that the `__repr__` methods and messages of this area print.
std::string debug_quoted(std::string_view text) {
  std::string out;
  core::append_debug_str(out, text);
  return out;
}

// ---------------------------------------------------------------------------
// ModelRegistry

constexpr const char* kRegistryDoc =
    "Version-controlled model registry.\n"
    "\n"
    "Offers `register`, `get`, `list`, lifecycle-stage management, tagging, version\n"
    "comparison and ONNX export. Each registration auto-assigns an incrementing\n"
    "version number under the model's name. The registry lives in memory (the\n"
    "default) or is backed by a filesystem directory, which outlives the process.";

struct RegistryObject {
  std::unique_ptr<ml::ModelRegistry> registry;
};

ClassType registry_class{"ModelRegistry"};

// The strict conversion of an artifact: None, bool, int (signed, then unsigned
// 64 bits), finite float, str, bytes, dict with str keys, list or tuple.
core::Value artifact_value(py::handle object, int depth = 0) {
  PyObject* o = object.ptr();
  // Bounds the recursion, so a very deep artifact, or a list that contains itself, ends in a
  // Python exception and not in an exhausted C stack. The outermost value has depth 0, so depth
  // 200 is still accepted and 201 is refused.
  if (depth > 200) throw_python(PyExc_RecursionError, "maximum recursion depth exceeded");
  if (object.is_none()) return core::Value();
  // This test must come before the integer one: a Python bool is also an int, and True would be
  // stored as 1. NumPy's bool is not a Python bool, so it is recognised by its type name, which
  // covers both "numpy.bool" and "numpy.bool_".
  if (PyBool_Check(o) || std::string_view(Py_TYPE(o)->tp_name).starts_with("numpy.bool")) {
    return core::Value(PyObject_IsTrue(o) == 1);
  }
  // Integers and objects with `__index__`, such as NumPy integers, take this branch. Floats are
  // kept out so that they reach the float branch unchanged.
  if (PyLong_Check(o) || (PyIndex_Check(o) && !PyFloat_Check(o))) {
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(o));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    // Out-of-range values set `overflow` and raise nothing, so the unsigned attempt below can
    // follow. The -1 test catches a real error, because -1 is also a valid result.
    long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow == 0) return core::Value(static_cast<std::int64_t>(v));
    // Second try for large positive values: 2**63 does not fit signed and is stored as an unsigned
    // 64-bit value. 2**64 fits neither, and neither does a number below -2**63; they go on to the
    // float branch.
    unsigned long long u = PyLong_AsUnsignedLongLong(index.ptr());
    // The all-ones result is also the valid value 2**64 - 1, so it counts as a failure only when
    // an error is pending as well.
    if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
      return core::Value(static_cast<std::uint64_t>(u));
    }
    PyErr_Clear();  // beyond 64 bits: read as a float below
  }
  // The types handled below are ruled out first, and what is left is asked for a float. This takes
  // Python floats, NumPy floats, other objects with `__float__`, and the integers beyond 64 bits
  // from above: 2**64 becomes 18446744073709551616.0.
  if (!PyUnicode_Check(o) && !PyBytes_Check(o) && !PyByteArray_Check(o) && !PyDict_Check(o) && !PyList_Check(o) &&
      !PyTuple_Check(o)) {
    double f = PyFloat_AsDouble(o);
    if (!(f == -1.0 && PyErr_Occurred())) {
      // JSON cannot express NaN or infinity, so such a value is refused here, with a message that
      // names the reason.
      if (!std::isfinite(f)) throw_python(PyExc_ValueError, "non-finite float cannot be JSON-encoded");
      return core::Value(f);
    }
    // The failed float attempt is forgotten, so the TypeError at the end, which names the value's
    // type, is what the caller sees.
    PyErr_Clear();
  }
  if (PyUnicode_Check(o)) return core::Value(extract_str(object));
  if (PyBytes_Check(o)) {  // one copy; the artifact decoder reads it as the list of its byte values
    return core::Value::from_bytes(std::string_view(PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o))));
  }
  if (PyByteArray_Check(o)) {
    return core::Value::from_bytes(
        std::string_view(PyByteArray_AS_STRING(o), static_cast<std::size_t>(PyByteArray_GET_SIZE(o))));
  }
  if (PyDict_Check(o)) {
    core::ValueMap map;
    // Keys must be str: extract_str raises for another type and the conversion stops. Values
    // recurse one level deeper, which feeds the depth limit above.
    walk_dict(o, [&](PyObject* key, PyObject* value) {
      std::string_view name = extract_str(key);
      map.insert(name, artifact_value(value, depth + 1));
    });
    return core::Value(std::move(map));
  }
  if (PyList_Check(o) || PyTuple_Check(o)) {
    py::sequence seq = py::reinterpret_borrow<py::sequence>(object);
    core::ValueArray items;
    // Lists and tuples end up as the same kind of array, so the difference between them is not
    // kept.
    items.reserve(seq.size());
    for (py::handle item : seq) items.push_back(artifact_value(item, depth + 1));
    return core::Value(std::move(items));
  }
  // Reached by what no branch above accepted: a set, for instance, or an integer too large even
  // for a double.
  throw_python(PyExc_TypeError, "unsupported value type for JSON conversion: " + type_name(object));
}

// Works in two stages. artifact_value checks that the object is made of JSON-like values, then the
// engine checks that it has the shape of an artifact; a failure of the second stage becomes a
// ValueError with the engine's reason.
ml::ModelArtifact artifact_arg(py::handle object) {
  core::Value value = artifact_value(object);
  auto artifact = ml::model_artifact_from_value(value);
  if (!artifact) throw_python(PyExc_ValueError, "invalid model artifact: " + artifact.error().message());
  return std::move(*artifact);
}

// The bytes as a list of ints, filled from the 256 ints made once per call. The
// list's slots are allocated without the zero fill PyList_New gives them, and one
// pass both stores every slot and counts each value's uses; each int then gets all
// the references its slots take in one step. Model bytes repeat a few values (the
// sign and exponent bytes of doubles): the counts of each byte position of a word
// go to a table of their own, so the count of a repeated value waits only for its
// increment one word back. Nothing else can reach the list before every slot is
// written: the held interpreter lock keeps other threads out, and the pass makes
// no Python object (so no collection runs). The ints are shared with the whole
// interpreter, which the lock keeps out meanwhile too.
py::list byte_list(std::span<const std::uint8_t> bytes) {
  std::array<py::object, 256> values;
  // These 256 handles own one reference each until the function returns, so the raw pointers taken
  // from them below stay valid throughout.
  for (std::size_t v = 0; v < values.size(); ++v) values[v] = py::int_(v);
  py::list out;
  // An empty model leaves before the allocation, so the code below can count on at least one slot.
  if (bytes.empty()) return out;
  const auto size = static_cast<Py_ssize_t>(bytes.size());
  // The slots must come from Python's own memory allocator, because the list will later resize or
  // free them with it. The memory is not initialised; the two loops below write every slot.
  PyObject** slots = PyMem_New(PyObject*, bytes.size());
  if (slots == nullptr) throw std::bad_alloc();
  // Eight bytes of slots per byte: a large model's slots are fresh pages every time
  // (the C heap maps them anew), which the kernel then faults in a few huge ones.
  ml::advise_huge_pages(slots, bytes.size() * sizeof(PyObject*));
  std::array<PyObject*, 256> items;
  // Plain pointers for the hot loops, which then store slots without touching reference counts.
  for (std::size_t v = 0; v < values.size(); ++v) items[v] = values[v].ptr();
  std::array<std::array<Py_ssize_t, 256>, 8> uses{};
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    // memcpy reads the eight bytes without needing the source to be aligned.
    std::memcpy(&word, bytes.data() + i, 8);
    for (std::size_t k = 0; k < 8; ++k) {
      // The lowest byte of the word comes first. On a little-endian machine the bytes 01 02 give a
      // word ending in 0201, so k = 0 yields 01 and k = 1 yields 02, and the slots keep the order
      // of the input.
      const std::size_t v = (word >> (8 * k)) & 0xff;
      slots[i + k] = items[v];
      ++uses[k][v];
    }
  }
  // The zero to seven bytes left over, for example the last 3 of 19. Counting them in table 0 is
  // fine because the tables are added up per value afterwards.
  for (; i < bytes.size(); ++i) {
    slots[i] = items[bytes[i]];
    ++uses[0][bytes[i]];
  }
  for (std::size_t v = 0; v < values.size(); ++v) {
    Py_ssize_t total = 0;
    for (const auto& table : uses) total += table[v];
    // Each slot owns one reference, so a value stored 1000 times gets 1000 added. This has to
    // happen before the list can be released: its destructor drops one reference per slot, and a
    // count left too low would free an int still in use.
    Py_SET_REFCNT(items[v], Py_REFCNT(items[v]) + total);
  }
  auto* list = reinterpret_cast<PyListObject*>(out.ptr());
  // The list was made empty and is given the filled slots in place of its own. Freeing a null
  // pointer does nothing, so this holds whether or not the empty list had storage.
  PyMem_Free(list->ob_item);
  list->ob_item = slots;
  list->allocated = size;
  // The size is set last, after the slots and the capacity are in place, so the list does not
  // claim elements it has no storage for.
  Py_SET_SIZE(out.ptr(), size);
  return out;
}

// The nested `artifact` dict has the keys that `register` documents, with the model bytes given as
// a list of ints. Optional metadata is present as None and not left out, so callers can index the
// keys without checking.
py::dict entry_to_py(const ml::ModelEntry& entry) {
  const ml::ModelArtifact& a = entry.artifact;
  const ml::TrainingMetadata& m = a.metadata;
  py::dict metadata;
  metadata["feature_importances"] = m.feature_importances ? py::object(float_list(*m.feature_importances)) : py::none();
  metadata["feature_names"] = m.feature_names ? py::object(str_list(*m.feature_names)) : py::none();
  metadata["fit_time_secs"] = py::float_(m.fit_time_secs);
  metadata["n_features"] = py::int_(m.n_features);
  metadata["n_iterations"] = m.n_iterations ? py::object(py::int_(*m.n_iterations)) : py::none();
  metadata["n_samples"] = py::int_(m.n_samples);
  // The costly part of an entry: a list slot is a pointer, so on a 64-bit machine a model of 10 MB
  // needs about 80 MB of slots.
  py::list bytes = byte_list(a.model_bytes.span());
  py::dict artifact;
  artifact["algorithm_name"] = to_py_str(a.algorithm_name);
  artifact["metadata"] = metadata;
  artifact["model_bytes"] = bytes;
  artifact["version"] = py::int_(a.version);
  py::list tags;
  for (const std::string& tag : entry.tags) tags.append(to_py_str(tag));
  py::dict out;
  out["version"] = py::int_(entry.version);
  out["stage"] = to_py_str(ml::stage_name(entry.stage));
  out["tags"] = tags;
  out["artifact"] = artifact;
  return out;
}

// The version asked for, or the newest one present (both stores agree on that,
// whatever numbers they have handed out before).
std::expected<std::uint32_t, ml::MlError> resolve_version(ml::ModelRegistry& registry, std::string_view name,
                                                          std::optional<std::uint32_t> version) {
  // None and 0 both mean the newest version. A nonzero number is returned unchecked; whether it
  // exists is found out by the registry call that uses it.
  if (version && *version != 0) return *version;
  auto versions = registry.list_versions(name);
  if (!versions) return std::unexpected(std::move(versions.error()));
  // A known name can have an empty version list. That is turned into an error here, because back()
  // on an empty vector is undefined.
  if (versions->empty()) {
    return std::unexpected(ml::MlError::invalid_input("model '" + std::string(name) + "' has no versions"));
  }
  // Relies on list_versions giving ascending numbers: with versions 1, 2 and 5 present the answer
  // is 5.
  return versions->back();
}

// (name, newest version present) per name with a version, ascending by name.
std::vector<std::pair<std::string, std::uint32_t>> newest_versions(ml::ModelRegistry& registry) {
  std::vector<std::pair<std::string, std::uint32_t>> out;
  for (auto& [name, version] : registry.list()) {
    auto versions = registry.list_versions(name);
    // The version that list() reports is not used; the newest one is read again from the versions
    // present. A name whose versions cannot be read, or that has none left, is skipped. The name
    // is moved out only after the lookup that needs it.
    if (versions && !versions->empty()) out.emplace_back(std::move(name), versions->back());
  }
  return out;
}

// Keys are inserted alphabetically, and a dict keeps that order. OnnxMetadata.to_dict has the same
// four keys with `producer` before `opset_version`.
py::dict onnx_metadata_sorted(const ml::OnnxMetadata& meta) {
  py::dict out;
  out["model_name"] = to_py_str(meta.model_name);
  out["model_version"] = py::int_(meta.model_version);
  out["opset_version"] = py::int_(meta.opset_version);
  out["producer"] = to_py_str(meta.producer);
  return out;
}

// Reports a value that is not a str under the name "stage"; text that is no stage name becomes the
// engine's own error, raised through unwrap_ml.
ml::ModelStage stage_arg(py::handle stage) {
  std::string text = str_arg("stage", stage);
  return unwrap_ml(ml::parse_model_stage(text));
}

// The methods share one pattern: convert the arguments while holding the interpreter lock, run the
// registry call without it, then build the Python result with the lock back. A new method should
// keep this order, since the native part must not touch the handles.
void define_registry(py::class_<RegistryObject>& cls) {
  cls.def(py::init([](py::handle dir) {
            std::optional<std::string> root = optional_dir_arg("dir", dir);
            auto self = std::make_unique<RegistryObject>();
            if (root) {
              // Opening a directory is file work, so it runs without the interpreter lock. If it
              // fails, unwrap_ml raises and the half-built object is dropped before Python sees
              // it.
              auto backend = unwrap_ml(unlocked([&] { return ml::FsRegistryBackend::open(*root); }));
              self->registry = std::make_unique<ml::ModelRegistry>(std::move(backend));
            } else {
              self->registry = std::make_unique<ml::ModelRegistry>();
            }
            return self;
          }),
          py::arg("dir") = py::none(), signature_doc("__init__", "self, dir=None").c_str());

  cls.def(
      "register",
      [](RegistryObject& self, py::handle name, py::handle artifact) {
        std::string model = str_arg("name", name);
        ml::ModelArtifact record = artifact_arg(artifact);
        // The check comes after both conversions, so a wrong type or a malformed artifact is
        // reported ahead of an empty name.
        if (model.empty()) error_from_display(ml::MlError::invalid_input("model name must not be empty"));
        // The artifact was converted into native values above, so the registration can run without
        // the lock on data that no Python code can change.
        return unwrap_ml(unlocked([&] { return self.registry->register_model(model, record); }));
      },
      py::arg("name"), py::arg("artifact"),
      signature_doc("register", "$self, name, artifact",
                    "Register a model artifact under `name`, returning the assigned version.\n\n"
                    "`artifact` is a dict matching the `ModelArtifact` shape: `algorithm_name` (str),\n"
                    "`version` (int), `metadata` (dict with `n_samples`, `n_features`, `fit_time_secs`\n"
                    "and the optional `n_iterations`, `feature_importances`, `feature_names`) and\n"
                    "`model_bytes` (bytes or a list of ints 0-255).")
          .c_str());

  cls.def(
      "get",
      [](RegistryObject& self, py::handle name, py::handle version) {
        std::string model = str_arg("name", name);
        std::optional<std::uint32_t> v = optional_int_arg<std::uint32_t>("version", version);
        // Finding the version and reading the entry share one release of the lock. The lambda
        // spells out its return type because its two returns have different types, an error
        // wrapper and the registry's result.
        ml::ModelEntry entry = unwrap_ml(unlocked([&]() -> std::expected<ml::ModelEntry, ml::MlError> {
          auto resolved = resolve_version(*self.registry, model, v);
          if (!resolved) return std::unexpected(std::move(resolved.error()));
          return self.registry->get(model, *resolved);
        }));
        return entry_to_py(entry);
      },
      py::arg("name"), py::arg("version") = py::none(),
      signature_doc("get", "$self, name, version=None",
                    "Get a model entry as a dict. `version=None` (or 0) selects the latest.")
          .c_str());

  cls.def(
      "list",
      [](RegistryObject& self) {
        // Gives one pair per name, with the newest version present. The older versions of a name
        // come from `list_versions`.
        auto models = unlocked([&] { return newest_versions(*self.registry); });
        py::list out(models.size());
        for (std::size_t i = 0; i < models.size(); ++i) {
          out[i] = py::make_tuple(to_py_str(models[i].first), py::int_(models[i].second));
        }
        return out;
      },
      signature_doc("list", "$self", "List all `(name, version)` pairs currently registered.").c_str());

  cls.def(
      "delete",
      [](RegistryObject& self, py::handle name, py::handle version) {
        std::string model = str_arg("name", name);
        // The version is required here, and 0 is not replaced by the newest one as in `get`, so a
        // deletion names exactly what it removes.
        auto v = int_arg<std::uint32_t>("version", version);
        unwrap_ml(unlocked([&] { return self.registry->delete_version(model, v); }));
      },
      py::arg("name"), py::arg("version"),
      signature_doc("delete", "$self, name, version", "Delete a specific version of a model.").c_str());

  cls.def(
      "list_versions",
      [](RegistryObject& self, py::handle name) {
        std::string model = str_arg("name", name);
        auto versions = unwrap_ml(unlocked([&] { return self.registry->list_versions(model); }));
        py::list out(versions.size());
        for (std::size_t i = 0; i < versions.size(); ++i) out[i] = py::int_(versions[i]);
        return out;
      },
      py::arg("name"),
      signature_doc("list_versions", "$self, name", "List the version numbers registered under `name`.").c_str());

  cls.def(
      "set_stage",
      [](RegistryObject& self, py::handle name, py::handle version, py::handle stage) {
        std::string model = str_arg("name", name);
        auto v = int_arg<std::uint32_t>("version", version);
        std::string text = str_arg("stage", stage);
        // The stage text is parsed before the registry is called, so an unknown stage name raises
        // without changing the entry.
        ml::ModelStage target = unwrap_ml(ml::parse_model_stage(text));
        unwrap_ml(unlocked([&] { return self.registry->set_stage(model, v, target); }));
      },
      py::arg("name"), py::arg("version"), py::arg("stage"),
      signature_doc("set_stage", "$self, name, version, stage",
                    "Set the lifecycle stage of a model version.\n\n"
                    "Accepted stage names (case-insensitive): \"development\" or \"dev\", \"staging\",\n"
                    "\"production\" or \"prod\", \"archived\".")
          .c_str());

  cls.def(
      "get_by_stage",
      [](RegistryObject& self, py::handle name, py::handle stage) -> py::object {
        std::string model = str_arg("name", name);
        ml::ModelStage target = stage_arg(stage);
        auto entry = unwrap_ml(unlocked([&] { return self.registry->get_by_stage(model, target); }));
        // An empty optional means that no version is at this stage, and it is returned as None. A
        // failure of the lookup itself has already been raised by unwrap_ml.
        if (!entry) return py::none();
        return entry_to_py(*entry);
      },
      py::arg("name"), py::arg("stage"),
      signature_doc("get_by_stage", "$self, name, stage",
                    "Get the model entry at the given lifecycle stage, or `None` if absent.")
          .c_str());

  cls.def(
      "add_tag",
      [](RegistryObject& self, py::handle name, py::handle version, py::handle tag) {
        std::string model = str_arg("name", name);
        auto v = int_arg<std::uint32_t>("version", version);
        std::string text = str_arg("tag", tag);
        // An empty tag is refused here, before the registry is reached. `remove_tag` has no such
        // check and passes its text on as it is.
        if (text.empty()) error_from_display(ml::MlError::invalid_input("tag must not be empty"));
        unwrap_ml(unlocked([&] { return self.registry->add_tag(model, v, text); }));
      },
      py::arg("name"), py::arg("version"), py::arg("tag"),
      signature_doc("add_tag", "$self, name, version, tag", "Add a tag to a model version.").c_str());

  cls.def(
      "remove_tag",
      [](RegistryObject& self, py::handle name, py::handle version, py::handle tag) {
        std::string model = str_arg("name", name);
        auto v = int_arg<std::uint32_t>("version", version);
        std::string text = str_arg("tag", tag);
        unwrap_ml(unlocked([&] { return self.registry->remove_tag(model, v, text); }));
      },
      py::arg("name"), py::arg("version"), py::arg("tag"),
      signature_doc("remove_tag", "$self, name, version, tag", "Remove a tag from a model version.").c_str());

  cls.def(
      "compare_versions",
      [](RegistryObject& self, py::handle name) {
        std::string model = str_arg("name", name);
        // Full entries come back, model bytes included, so the cost grows with the number of
        // versions times the model size. Where the numbers alone are wanted, `list_versions`
        // avoids building the byte lists.
        auto entries = unwrap_ml(unlocked([&] { return self.registry->compare_versions(model); }));
        py::list out(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) out[i] = entry_to_py(entries[i]);
        return out;
      },
      py::arg("name"),
      signature_doc("compare_versions", "$self, name",
                    "Compare all versions of a model, returning a list of entry dicts.")
          .c_str());

  cls.def(
      "export_to_onnx",
      [](RegistryObject& self, py::handle name, py::handle output_path, py::handle allowed_roots, py::handle version,
         py::handle opset_version) {
        std::string model = str_arg("name", name);
        std::string path = str_arg("output_path", output_path);
        std::vector<std::string> roots = str_sequence_arg("allowed_roots", allowed_roots);
        std::optional<std::uint32_t> v = optional_int_arg<std::uint32_t>("version", version);
        auto opset = int_arg<std::int64_t>("opset_version", opset_version);
        // The version is resolved as in `get`, so None and 0 select the newest. The resolving and
        // the file writing both happen without the interpreter lock, on copies of the path and the
        // roots.
        ml::OnnxMetadata meta = unwrap_ml(unlocked([&]() -> std::expected<ml::OnnxMetadata, ml::MlError> {
          auto resolved = resolve_version(*self.registry, model, v);
          if (!resolved) return std::unexpected(std::move(resolved.error()));
          return self.registry->export_to_onnx(model, *resolved, opset, path, roots);
        }));
        return onnx_metadata_sorted(meta);
      },
      py::arg("name"), py::arg("output_path"), py::arg("allowed_roots"), py::arg("version") = py::none(),
      py::arg("opset_version") = 17,
      signature_doc("export_to_onnx", "$self, name, output_path, allowed_roots, version=None, opset_version=17",
                    "Export a model version to ONNX at `output_path`, returning a metadata dict.\n\n"
                    "`version=None` selects the latest. `allowed_roots` must be non-empty: the\n"
                    "destination is validated against it (fail-closed path validation).")
          .c_str());

  cls.def("__repr__", [](RegistryObject& self) {
    // Even the short text has to list the registry, which may read a directory, so the count is
    // taken without the lock. It counts names that have a version, not versions.
    std::size_t n = unlocked([&] { return newest_versions(*self.registry).size(); });
    return "ModelRegistry(models=" + std::to_string(n) + ")";
  });
}

// ---------------------------------------------------------------------------
// InferenceServer

constexpr const char* kServerDoc =
    "Classical-ML model serving with input-hash caching and latency metrics.\n"
    "\n"
    "The server is internally thread-safe. `config=None` uses the engine defaults\n"
    "(`batch_size=32`, `cache_ttl_secs=300`, `max_models=10`); a dict with any subset\n"
    "of those keys overrides them, and `cache_ttl_secs=0` disables caching. Models are\n"
    "loaded by supplying an UNFITTED estimator and training data, which the server\n"
    "fits before it serves predictions.";

struct ServerObject {
  std::unique_ptr<ml::InferenceServer> server;
};

ClassType server_class{"InferenceServer"};

// Starts from the engine's defaults and overwrites the fields whose keys are present, so
// {"max_models": 3} leaves the others as they were. Keys not read below are ignored without an
// error.
ml::InferenceConfig server_config(py::handle config) {
  ml::InferenceConfig out;
  if (config.is_none()) return out;
  if (!PyDict_Check(config.ptr())) throw_python(PyExc_TypeError, "config must be a dict");
  auto read = [&](const char* key, std::uint64_t& field) {
    // A missing key gives null without an exception. A key that is present with the value None is
    // not treated as missing: it goes to extract_u64 like other values.
    PyObject* value = PyDict_GetItemString(config.ptr(), key);  // borrowed
    if (value != nullptr) field = extract_u64(value);
  };
  read("batch_size", out.batch_size);
  read("cache_ttl_secs", out.cache_ttl_secs);
  read("max_models", out.max_models);
  // The cache's two bounds, by the same rules.
  read("max_cache_entries", out.max_cache_entries);
  read("max_cache_bytes", out.max_cache_bytes);
  return out;
}

constexpr const char* kPredictDoc =
    "Predict values for `features` (2D float array) via the loaded `model`.\n\n"
    "The result is a new writable array, also on a cache hit.";

// Cache hits on small inputs are answered with the interpreter lock held all along:
// such a hit costs less than letting the lock go and taking it back. Anything else
// (a miss, a larger input, a busy lock, arguments to convert or refuse) goes to the
// bound method.
constexpr std::size_t kHeldHitElements = 4096;

// Holds the ordinary bound `predict`, which fast_predict calls for whatever it does not answer
// itself. define_server fills it when the class is built.
SlowMethod slow_predict;

// A shortcut in front of the bound method. It answers a cache hit given as two positional
// arguments and hands other calls on with their arguments unchanged, so errors, keywords and
// conversions behave as the bound method defines them.
PyObject* fast_predict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string_view name;
  // The checks run from left to right, so args[0] is read only once the argument count is known to
  // be 2.
  ServerObject* server =
      nargs == 2 && kwnames == nullptr && fast_text(args[0], name) ? cpp_self<ServerObject>(self) : nullptr;
  std::optional<ml::MatrixView> features;
  // The inner pointer is tested as well, since the Python object can exist without a server in it.
  // The element limit bounds how long other threads wait for the interpreter lock; a 64 by 64
  // matrix has 4096 elements.
  if (server != nullptr && server->server) features = held_matrix_view(args[1], kHeldHitElements);
  if (!features) return call_slow(slow_predict, self, args, nargs, kwnames);
  return fast_result([&]() -> py::object {
    py::object answer;
    // Under the entry's read lock: the caller gets a new array copied from the cached
    // answer. Making it runs no Python code (no collection either: the array is not
    // tracked), so nothing can reach the server meanwhile.
    const bool hit = server->server->predict_cached(
        name, *features, [&](std::span<const double> predictions) { answer = answer_from(predictions); });
    if (hit) return answer;
    // On a miss nothing has been predicted yet, so the bound method does the whole job from the
    // original arguments. Its result is already a new reference, which is why it is taken over and
    // not borrowed.
    return py::reinterpret_steal<py::object>(call_slow(slow_predict, self, args, nargs, kwnames));
  });
}

// Converts through double so that fractions survive: 1500000 ns gives 1.5 ms.
double millis(std::chrono::nanoseconds ns) { return static_cast<double>(ns.count()) / 1e6; }

void define_server(py::class_<ServerObject>& cls) {
  cls.def(py::init([](py::handle config) {
            auto self = std::make_unique<ServerObject>();
            // The configuration is converted first, so a bad entry raises before the server
            // exists.
            self->server = std::make_unique<ml::InferenceServer>(server_config(config));
            return self;
          }),
          py::arg("config") = py::none(), signature_doc("__init__", "self, config=None").c_str());

  cls.def(
      "load_model",
      [](ServerObject& self, py::handle name, py::handle estimator, py::handle x, py::handle y, py::handle version) {
        std::string model = str_arg("name", name);
        ArrayArg xs = matrix_arg("x", x);
        ArrayArg ys = vector_arg("y", y);
        std::optional<std::uint64_t> v = optional_int_arg<std::uint64_t>("version", version);
        // Turning the Python object into a native estimator needs the interpreter lock, so it is
        // done here; the fit below then runs without it. The arrays stay referenced by `xs` and
        // `ys` until the call ends.
        std::unique_ptr<ml::Estimator> unfitted = extract_estimator(estimator);
        unwrap_ml(unlocked([&]() -> std::expected<void, ml::MlError> {
          auto fitted = unfitted->fit(xs.matrix(), ys.vector(), {});
          // A failed fit returns before load_model is reached, so a model already served under
          // this name stays as it was.
          if (!fitted) return std::unexpected(std::move(fitted.error()));
          return self.server->load_model(model, std::move(*fitted), v);
        }));
      },
      py::arg("name"), py::arg("estimator"), py::arg("x"), py::arg("y"), py::arg("version") = py::none(),
      signature_doc("load_model", "$self, name, estimator, x, y, version=None",
                    "Fit an UNFITTED `estimator` on `(x, y)` and register it under `name`.\n\n"
                    "A built-in estimator object is not changed: the server fits its own copy.\n"
                    "Loading a name again replaces the model and drops its cached predictions.")
          .c_str());

  // One row per bound method. `predict` and `predict_batch` have the same signature in the server,
  // so a member function pointer is all that separates them and the binding code is written once.
  struct Predict {
    const char* name;
    const char* doc;
    std::expected<std::vector<double>, ml::MlError> (ml::InferenceServer::*op)(std::string_view, ml::MatrixView);
  };
  for (const Predict& p : {Predict{"predict", kPredictDoc, &ml::InferenceServer::predict},
                           Predict{"predict_batch",
                                   "Predict in configured `batch_size` chunks (same result as `predict`).\n\n"
                                   "The result is a new writable array.",
                                   &ml::InferenceServer::predict_batch}}) {
    cls.def(
        p.name,
        [op = p.op](ServerObject& self, py::handle model, py::handle features) {
          // The name becomes an owned string and the features an array argument before the lock is
          // let go; the native call below sees nothing of the Python arguments beyond the array's
          // memory.
          std::string name = str_arg("model", model);
          ArrayArg xs = matrix_arg("features", features);
          // Always without the lock: a Python-defined model predicts under the
          // server's shard lock and takes the interpreter lock there.
          std::vector<double> out = unwrap_ml(unlocked([&] { return (*self.server.*op)(name, xs.matrix()); }));
          // The vector is moved in, since it is not needed after this point.
          return answer_from(std::move(out));
        },
        py::arg("model"), py::arg("features"), signature_doc(p.name, "$self, model, features", p.doc).c_str());
  }
  // This has to follow the loop, which defines the `predict` that is kept as the slow path. The
  // fast function then answers under the same name, with the same signature text.
  install_fast_method(cls, "predict", fast_predict, slow_predict,
                      signature_doc("predict", "$self, model, features", kPredictDoc));

  cls.def(
      "get_metrics",
      [](ServerObject& self) {
        // The counters and percentiles are taken in one call, so they come from one snapshot;
        // reading them through several calls could mix two moments.
        ml::InferenceMetrics m = self.server->get_metrics();
        py::dict out;
        out["request_count"] = py::int_(m.request_count);
        out["cache_hits"] = py::int_(m.cache_hits);
        out["cache_misses"] = py::int_(m.cache_misses);
        out["cache_hit_rate"] = py::float_(m.cache_hit_rate);
        out["p50_latency_ms"] = py::float_(millis(m.p50_latency));
        out["p95_latency_ms"] = py::float_(millis(m.p95_latency));
        out["p99_latency_ms"] = py::float_(millis(m.p99_latency));
        return out;
      },
      signature_doc("get_metrics", "$self", "Snapshot of request/cache counters and p50/p95/p99 latencies (ms).")
          .c_str());

  cls.def(
      "unload_model",
      [](ServerObject& self, py::handle name) {
        std::string model = str_arg("name", name);
        // The removal runs without the lock, because releasing a Python-defined model may need to
        // take it.
        unwrap_ml(unlocked([&] { return self.server->unload_model(model); }));
      },
      py::arg("name"),
      signature_doc("unload_model", "$self, name", "Remove a loaded model; raises if `name` is not loaded.").c_str());

  cls.def(
      "list_models",
      [](ServerObject& self) {
        std::vector<ml::LoadedModelInfo> models = self.server->list_models();
        py::list out(models.size());
        for (std::size_t i = 0; i < models.size(); ++i) {
          py::dict d;
          d["name"] = to_py_str(models[i].name);
          // The version is the number given to `load_model`, or None if none was given; the server
          // object does not make one up here.
          d["version"] = models[i].version ? py::object(py::int_(*models[i].version)) : py::none();
          // The uptime is counted in nanoseconds, so 2500000000 becomes 2.5 seconds.
          d["uptime_secs"] = py::float_(static_cast<double>(models[i].uptime.count()) / 1e9);
          out[i] = d;
        }
        return out;
      },
      signature_doc("list_models", "$self", "List loaded models as `{name, version, uptime_secs}` dicts.").c_str());

  cls.def(
      "model_count", [](ServerObject& self) { return self.server->model_count(); },
      signature_doc("model_count", "$self", "Number of currently-loaded models.").c_str());
  cls.def(
      "cache_size", [](ServerObject& self) { return self.server->cache_size(); },
      signature_doc("cache_size", "$self", "Number of cached prediction entries (0 when caching is disabled).")
          .c_str());
  cls.def(
      "cache_bytes", [](ServerObject& self) { return self.server->cache_bytes(); },
      signature_doc("cache_bytes", "$self",
                    "Bytes charged to the cached prediction entries now, against max_cache_bytes (0 when "
                    "caching is disabled).")
          .c_str());
  cls.def(
      "config",
      [](ServerObject& self) {
        // Returns a copy of the settings in use. It gives three of the five keys that the
        // constructor reads; the two cache bounds are not part of this dict.
        ml::InferenceConfig c = self.server->config();
        py::dict out;
        out["batch_size"] = py::int_(c.batch_size);
        out["cache_ttl_secs"] = py::int_(c.cache_ttl_secs);
        out["max_models"] = py::int_(c.max_models);
        return out;
      },
      signature_doc("config", "$self", "The active config as `{batch_size, cache_ttl_secs, max_models}`.").c_str());

  cls.def("__repr__", [](ServerObject& self) {
    return "InferenceServer(models=" + std::to_string(self.server->model_count()) +
           ", cache_size=" + std::to_string(self.server->cache_size()) + ")";
  });
}

// ---------------------------------------------------------------------------
// MlEngine and MlWorkflow

constexpr const char* kEngineDoc =
    "High-level ML environment composing a model registry + experiment tracker.\n"
    "\n"
    "`model_dir=None` gives an in-memory registry, a path a filesystem-backed one.\n"
    "The two structured evaluators return JSON-shaped dicts and log headline metrics\n"
    "to the engine's experiment tracker when a `tracker_run_id` is given. `workflow`\n"
    "returns an `MlWorkflow` handle (grid search, evaluate, optionally register and\n"
    "track) accepting the same live estimator objects as `GridSearchCV`.";

constexpr const char* kWorkflowDoc =
    "A configured declarative ML workflow produced by `MlEngine.workflow`.\n"
    "\n"
    "It composes grid search, cross-validation, optional registration and optional\n"
    "tracking into one `.run(x, y, engine)` call and keeps the fitted best model so\n"
    "that `.predict(x)` works afterwards.";

// `model_dir` is kept for the `model_dir` method and `__repr__`. The engine received the path
// while it was being built, so changing this field later would not move the registry.
struct EngineObject {
  std::optional<std::string> model_dir;
  std::unique_ptr<ml::MlEngine> engine;
};

// MlEngine.workflow fills the settings once, and `run` and `predict` then only read them. `fitted`
// is the one field that changes later, and it is read and replaced under `fitted_mutex`. The mutex
// also makes the type immovable, so it lives behind a unique_ptr.
struct WorkflowObject {
  std::unique_ptr<ml::Estimator> estimator;
  std::string estimator_class;  // its Python class name
  ml::ParamGrid param_grid;
  std::string scoring;
  std::size_t cv = 5;
  bool cv_shuffle = true;
  std::optional<std::uint64_t> cv_seed;
  std::optional<std::string> register_as;
  std::optional<std::string> track_experiment;
  std::mutex fitted_mutex;
  // Null until a run has succeeded. `predict` uses that to refuse and `__repr__` to print
  // "not-run".
  std::unique_ptr<ml::Predictor> fitted;
};

ClassType engine_class{"MlEngine"};
ClassType workflow_class{"MlWorkflow"};

// The two vectors belong to the caller, who keeps them until the evaluation is over, so the
// returned value stays valid even if it only refers to them.
std::optional<ml::MlEngine::Importances> importances_arg(py::handle object, std::vector<double>& values,
                                                         std::vector<std::string>& names) {
  if (object.is_none()) return std::nullopt;
  argument("feature_importances", [&] {
    // A real tuple of exactly two items is required. A two-element list is refused, and a wrong
    // length gets a message that states the length found.
    if (!PyTuple_Check(object.ptr())) throw_not_instance(object, "tuple");
    if (PyTuple_GET_SIZE(object.ptr()) != 2) {
      throw_python(PyExc_ValueError, "expected a tuple of 2 elements (importances, feature_names), got " +
                                         std::to_string(PyTuple_GET_SIZE(object.ptr())));
    }
    py::tuple pair = py::reinterpret_borrow<py::tuple>(object);
    values = float_sequence_arg("importances", pair[0]);
    names = str_sequence_arg("feature_names", pair[1]);
  });
  return ml::MlEngine::Importances{values, names};
}

// None means that no importances were given; an empty list means that they were given and had no
// entries.
py::object importance_list(const std::optional<std::vector<ml::FeatureImportanceEntry>>& entries) {
  if (!entries) return py::none();
  py::list out(entries->size());
  for (std::size_t i = 0; i < entries->size(); ++i) {
    py::dict d;
    d["importance"] = finite_or_none((*entries)[i].importance);
    d["name"] = to_py_str((*entries)[i].feature);
    d["rank"] = py::int_((*entries)[i].rank);
    out[i] = d;
  }
  return out;
}

// Builds the JSON-shaped form of the evaluation. Floating-point results go through finite_or_none,
// so an undefined score appears as None, and the keys of each dict are inserted in alphabetical
// order.
py::dict classification_to_py(const ml::ClassificationEvaluation& e) {
  const ml::ClassificationReport& r = e.classification_report;
  py::list classes(r.classes.size());
  for (std::size_t i = 0; i < r.classes.size(); ++i) {
    const ml::ClassMetrics& c = r.classes[i];
    py::dict d;
    d["f1_score"] = finite_or_none(c.f1_score);
    d["label"] = finite_or_none(c.label);
    d["precision"] = finite_or_none(c.precision);
    d["recall"] = finite_or_none(c.recall);
    d["support"] = py::int_(c.support);
    classes[i] = d;
  }
  py::dict report;
  report["accuracy"] = finite_or_none(r.accuracy);
  report["classes"] = classes;
  report["macro_f1"] = finite_or_none(r.macro_f1);
  report["macro_precision"] = finite_or_none(r.macro_precision);
  report["macro_recall"] = finite_or_none(r.macro_recall);
  report["total_support"] = py::int_(r.total_support);
  report["weighted_f1"] = finite_or_none(r.weighted_f1);
  report["weighted_precision"] = finite_or_none(r.weighted_precision);
  report["weighted_recall"] = finite_or_none(r.weighted_recall);

  const ml::ConfusionMatrix& cm = e.confusion_matrix;
  std::vector<std::uint64_t> counts;
  counts.reserve(cm.labels.size() * cm.labels.size());
  // The rows are appended one after another, so the matrix [[5, 1], [2, 7]] becomes the flat list
  // 5, 1, 2, 7 with dim [2, 2].
  for (const auto& row : cm.matrix) counts.insert(counts.end(), row.begin(), row.end());
  py::list labels(cm.labels.size());
  for (std::size_t i = 0; i < cm.labels.size(); ++i) labels[i] = finite_or_none(cm.labels[i]);
  py::dict confusion;
  confusion["labels"] = labels;
  // The column count is taken from the first row, so an empty matrix is tested for before that row
  // is read; it then gets dim [0, 0].
  confusion["matrix"] = array_object(counts, {cm.matrix.size(), cm.matrix.empty() ? 0 : cm.matrix[0].size()});

  py::dict out;
  // Two reasons lead to None here: no scores were evaluated, so there is no AUC, or the AUC is not
  // a finite number.
  out["auc"] = e.auc ? finite_or_none(*e.auc) : py::none();
  out["classification_report"] = report;
  out["confusion_matrix"] = confusion;
  out["feature_importance"] = importance_list(e.feature_importance);
  // The key is present either way, with None when there is no curve, so readers can index it
  // without a check. An infinite threshold inside the curve would also come out as None.
  if (e.roc_curve) {
    py::dict roc;
    roc["fpr"] = array_object(e.roc_curve->fpr, {e.roc_curve->fpr.size()});
    roc["thresholds"] = array_object(e.roc_curve->thresholds, {e.roc_curve->thresholds.size()});
    roc["tpr"] = array_object(e.roc_curve->tpr, {e.roc_curve->tpr.size()});
    out["roc_curve"] = roc;
  } else {
    out["roc_curve"] = py::none();
  }
  return out;
}

// Follows the same rules as classification_to_py: None for values that are not finite and
// alphabetical keys. The scatter carries both full vectors, so the result grows with the number of
// samples.
py::dict regression_to_py(const ml::RegressionEvaluation& e) {
  const ml::PredictionScatter& s = e.prediction_scatter;
  py::dict scatter;
  scatter["r_squared"] = finite_or_none(s.r_squared);
  scatter["rmse"] = finite_or_none(s.rmse);
  scatter["y_pred"] = array_object(s.y_pred, {s.y_pred.size()});
  scatter["y_true"] = array_object(s.y_true, {s.y_true.size()});
  const ml::ResidualDistribution& r = e.residual_distribution;
  py::list bins(r.bins.size());
  for (std::size_t i = 0; i < r.bins.size(); ++i) {
    py::dict b;
    b["count"] = py::int_(r.bins[i].count);
    b["left"] = finite_or_none(r.bins[i].left);
    b["right"] = finite_or_none(r.bins[i].right);
    bins[i] = b;
  }
  py::dict residuals;
  residuals["bins"] = bins;
  residuals["max"] = finite_or_none(r.max);
  residuals["mean"] = finite_or_none(r.mean);
  residuals["min"] = finite_or_none(r.min);
  residuals["std_dev"] = finite_or_none(r.std_dev);
  py::dict out;
  out["feature_importance"] = importance_list(e.feature_importance);
  out["prediction_scatter"] = scatter;
  out["residual_distribution"] = residuals;
  return out;
}

// bool, 64-bit int, float, str, None: in that order.
ml::ParamValue grid_value(py::handle value) {
  PyObject* o = value.ptr();
  // This comes before the integer test because a Python bool is also an int; otherwise True would
  // reach the estimator as the number 1.
  if (PyBool_Check(o)) return PyObject_IsTrue(o) == 1;
  if (PyLong_Check(o) || (PyIndex_Check(o) && !PyFloat_Check(o))) {
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(o));
    if (index) {
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
      // Returned only when the value fits a signed 64-bit integer. There is no unsigned step as
      // there is for artifacts, so 2**63 goes on and becomes the float 9223372036854775808.0.
      if (!(v == -1 && PyErr_Occurred()) && overflow == 0) return static_cast<std::int64_t>(v);
    }
    // Clears what a failed index or integer conversion may have left behind, because a pending
    // error would make the float test below misread a valid -1.0.
    PyErr_Clear();
  }
  // Text and None are kept away from the float attempt, since they have branches of their own. NaN
  // and infinities are accepted here, unlike in an artifact.
  if (!PyUnicode_Check(o) && !value.is_none()) {
    double f = PyFloat_AsDouble(o);
    if (!(f == -1.0 && PyErr_Occurred())) return f;
    PyErr_Clear();
  }
  if (PyUnicode_Check(o)) return std::string(extract_str(value));
  if (value.is_none()) return ml::ParamNull{};
  // Reached by lists, dicts and other objects that offer no number. The message names the type, as
  // the value itself may be large.
  throw_python(PyExc_TypeError, "unsupported parameter value type: " + type_name_or_unknown(value));
}

// Builds a map from parameter name to its candidates, kept in the order of the Python list. The
// dict type was already checked by the caller.
ml::ParamGrid grid_arg(py::handle dict) {
  ml::ParamGrid grid;
  walk_dict(dict.ptr(), [&](PyObject* key, PyObject* value) {
    std::string name(extract_str(key));
    py::handle list(value);
    // Exactly a list is asked for, so a tuple or a bare value is refused with the key named. A str
    // would otherwise be easy to pass by mistake as a sequence of characters.
    if (!PyList_Check(value)) {
      throw_python(PyExc_TypeError, "param_grid values must be lists, got " + type_name_or_unknown(list) +
                                        " for key '" + name + "'");
    }
    std::vector<ml::ParamValue> values;
    for (py::handle item : py::reinterpret_borrow<py::list>(list)) values.push_back(grid_value(item));
    grid.insert_or_assign(std::move(name), std::move(values));
  });
  return grid;
}

py::handle workflow_type(py::module_ module);

void define_engine(py::class_<EngineObject>& cls) {
  cls.def(py::init([](py::handle model_dir) {
            auto self = std::make_unique<EngineObject>();
            self->model_dir = optional_dir_arg("model_dir", model_dir);
            ml::MlEngineBuilder builder;
            // The builder is told about a directory only when one was given; without one it keeps
            // its default, the in-memory registry.
            if (self->model_dir) builder.model_dir(*self->model_dir);
            // Building may open the directory, so it runs without the lock. The EngineObject
            // reaches Python only if that succeeds.
            self->engine = std::make_unique<ml::MlEngine>(unwrap_ml(unlocked([&] { return builder.build(); })));
            return self;
          }),
          py::arg("model_dir") = py::none(), signature_doc("__init__", "self, model_dir=None").c_str());

  cls.def(
      "evaluate_classification",
      [](EngineObject& self, py::handle y_true, py::handle y_pred, py::handle labels, py::handle y_scores,
         py::handle feature_importances, py::handle tracker_run_id) {
        ArrayArg t = vector_arg("y_true", y_true);
        ArrayArg p = vector_arg("y_pred", y_pred);
        std::vector<double> label_values = float_sequence_arg("labels", labels);
        std::optional<ArrayArg> s;
        if (!y_scores.is_none()) s.emplace(vector_arg("y_scores", y_scores));
        std::vector<double> imp_values;
        std::vector<std::string> imp_names;
        auto importances = importances_arg(feature_importances, imp_values, imp_names);
        std::optional<std::string> run_id = optional_str_arg("tracker_run_id", tracker_run_id);
        // Storage for vectors that are not contiguous. These are declared in the method's scope
        // because the spans made from them are read inside the unlocked call further down.
        std::vector<double> t_copy, p_copy, s_copy;
        std::span<const double> ts = contiguous(t, t_copy), ps = contiguous(p, p_copy);
        std::optional<std::span<const double>> ss;
        // The optional stays empty when no scores were given, and the engine then has nothing to
        // compute a ROC curve or AUC from.
        if (s) ss = contiguous(*s, s_copy);
        auto result = unwrap_ml(unlocked([&] {
          std::optional<std::string_view> id;
          // The view refers to `run_id`, which lives in the enclosing method, so it stays valid
          // for the whole evaluation.
          if (run_id) id = *run_id;
          return self.engine->evaluate_classification(ts, ps, label_values, ss, importances, id);
        }));
        return classification_to_py(result);
      },
      py::arg("y_true"), py::arg("y_pred"), py::arg("labels"), py::arg("y_scores") = py::none(),
      py::arg("feature_importances") = py::none(), py::arg("tracker_run_id") = py::none(),
      signature_doc("evaluate_classification",
                    "$self, y_true, y_pred, labels, y_scores=None, feature_importances=None, tracker_run_id=None",
                    "Full classification evaluation: {auc, classification_report, confusion_matrix,\n"
                    "feature_importance, roc_curve}.\n\n"
                    "`y_scores` (probabilities) enables ROC/AUC. A `tracker_run_id` that does not\n"
                    "exist raises (fail-closed).")
          .c_str());

  cls.def(
      "evaluate_regression",
      [](EngineObject& self, py::handle y_true, py::handle y_pred, py::handle n_bins, py::handle feature_importances,
         py::handle tracker_run_id) {
        ArrayArg t = vector_arg("y_true", y_true);
        ArrayArg p = vector_arg("y_pred", y_pred);
        // Read as unsigned, so a negative bin count fails as an argument error before the engine
        // is called.
        auto bins = int_arg<std::uint64_t>("n_bins", n_bins);
        std::vector<double> imp_values;
        std::vector<std::string> imp_names;
        auto importances = importances_arg(feature_importances, imp_values, imp_names);
        std::optional<std::string> run_id = optional_str_arg("tracker_run_id", tracker_run_id);
        std::vector<double> t_copy, p_copy;
        // The spans are made while the lock is held, since a strided array is copied at this
        // point. The evaluation then reads native memory alone.
        std::span<const double> ts = contiguous(t, t_copy), ps = contiguous(p, p_copy);
        auto result = unwrap_ml(unlocked([&] {
          std::optional<std::string_view> id;
          if (run_id) id = *run_id;
          return self.engine->evaluate_regression(ts, ps, bins, importances, id);
        }));
        return regression_to_py(result);
      },
      py::arg("y_true"), py::arg("y_pred"), py::arg("n_bins") = 16, py::arg("feature_importances") = py::none(),
      py::arg("tracker_run_id") = py::none(),
      signature_doc("evaluate_regression",
                    "$self, y_true, y_pred, n_bins=16, feature_importances=None, tracker_run_id=None",
                    "Full regression evaluation: {feature_importance, prediction_scatter,\n"
                    "residual_distribution}. `n_bins` controls the residual histogram.")
          .c_str());

  cls.def(
      "model_dir",
      [](EngineObject& self) -> py::object {
        if (!self.model_dir) return py::none();
        return to_py_str(*self.model_dir);
      },
      signature_doc("model_dir", "$self", "The filesystem model directory, or `None` for an in-memory engine.")
          .c_str());

  cls.def(
      "workflow",
      [](EngineObject&, py::handle estimator, py::handle param_grid, py::handle scoring, py::handle cv,
         py::handle cv_shuffle, py::handle cv_seed, py::handle register_as, py::handle track_experiment) {
        // Only the type is checked here, ahead of the other arguments; the entries are read at the
        // end by grid_arg. Something that is not a dict is therefore reported first, and a bad
        // candidate last.
        argument("param_grid", [&] { return extract_dict(param_grid); });
        auto wf = std::make_unique<WorkflowObject>();
        wf->scoring = str_arg("scoring", scoring);
        wf->cv = static_cast<std::size_t>(int_arg<std::uint64_t>("cv", cv));
        wf->cv_shuffle = argument("cv_shuffle", [&] { return extract_bool(cv_shuffle); });
        wf->cv_seed = optional_int_arg<std::uint64_t>("cv_seed", cv_seed);
        wf->register_as = optional_str_arg("register_as", register_as);
        wf->track_experiment = optional_str_arg("track_experiment", track_experiment);
        // The estimator is extracted when the workflow is made and not when it runs, so an
        // unsupported object raises here. The engine object itself is not stored: `run` is given
        // the engine to use.
        wf->estimator = extract_estimator(estimator);
        // The class name is taken from the Python object, because the native estimator no longer
        // has it; `run` passes it on when the candidates are checked.
        wf->estimator_class = type_name(estimator);
        wf->param_grid = grid_arg(param_grid);
        // The cast hands ownership to Python. It needs MlWorkflow to be a registered type by now,
        // which engine_type_by_name sees to before it builds MlEngine.
        return py::cast(std::move(wf));
      },
      py::arg("estimator"), py::arg("param_grid"), py::arg("scoring") = "accuracy", py::arg("cv") = 5,
      py::arg("cv_shuffle") = true, py::arg("cv_seed") = py::none(), py::arg("register_as") = py::none(),
      py::arg("track_experiment") = py::none(),
      signature_doc("workflow",
                    "$self, estimator, param_grid, scoring='accuracy', cv=5, cv_shuffle=True, cv_seed=None, "
                    "register_as=None, track_experiment=None",
                    "Build a declarative ML workflow: grid-search -> evaluate -> optionally\n"
                    "register & track.\n\n"
                    "`estimator` is a live estimator object (built-in estimators or classes\n"
                    "registered with `register_py_estimator`); `param_grid` maps each\n"
                    "hyper-parameter name to a list of candidates. Run the result with\n"
                    "`.run(x, y, engine)`. With `register_as` and `track_experiment` left None the\n"
                    "result's `registered_version` and `tracker_run_id` are None (no id is made up).\n\n"
                    "`scoring` defaults to \"accuracy\" whereas `GridSearchCV` defaults to \"r2\": give a\n"
                    "regression estimator `scoring=\"r2\"` or another regression metric, since the\n"
                    "default compares continuous predictions by exact float equality and yields\n"
                    "scores near zero without raising.")
          .c_str());

  cls.def("__repr__", [](EngineObject& self) {
    // The directory prints as Some("...") or None, with the path quoted and escaped.
    std::string dir = self.model_dir ? "Some(" + debug_quoted(*self.model_dir) + ")" : "None";
    // Both counts are taken in one release of the lock, since listing models and runs may have to
    // read files.
    auto [models, runs] = unlocked([&] {
      return std::pair{newest_versions(self.engine->registry()).size(), self.engine->tracker().list_runs().size()};
    });
    return "MlEngine(model_dir=" + dir + ", models=" + std::to_string(models) + ", runs=" + std::to_string(runs) + ")";
  });
}

void define_workflow(py::class_<WorkflowObject>& cls) {
  cls.def(
      "run",
      [](WorkflowObject& self, py::handle x, py::handle y, py::handle engine) {
        ArrayArg xs = matrix_arg("x", x);
        ArrayArg ys = vector_arg("y", y);
        EngineObject* target = argument("engine", [&]() -> EngineObject* {
          if (!py::isinstance<EngineObject>(engine)) throw_not_instance(engine, "MlEngine");
          // The pointer is not owning. It stays valid because the caller's argument keeps the
          // engine object alive until this method returns, and that covers the unlocked run below.
          return &engine.cast<EngineObject&>();
        });
        // A grid value the estimator does not apply is refused before anything
        // runs, as a search refuses it.
        std::vector<ml::ParamMap> candidates = ml::expand_grid(self.param_grid);
        // Done while the interpreter lock is held and before training starts, so a misspelt
        // parameter costs no fitting time.
        make_candidates_settable(*self.estimator, self.estimator_class, candidates);
        ml::MlWorkflowResult result = unwrap_ml(unlocked([&]() -> std::expected<ml::MlWorkflowResult, ml::MlError> {
          ml::MlWorkflowBuilder builder;
          // A clone goes into the builder, so the workflow keeps its own unfitted estimator and
          // can be run again, also with other data.
          builder.estimator(self.estimator->clone_box())
              .param_grid(self.param_grid)
              .scoring(self.scoring)
              .cv(ml::KFoldSettings{self.cv, self.cv_shuffle, self.cv_seed})
              .data(xs.matrix(), ys.vector());
          // These two are set only when they were given, so by default the run neither registers a
          // model nor tracks an experiment.
          if (self.register_as) builder.register_as(*self.register_as);
          if (self.track_experiment) builder.track_experiment(*self.track_experiment);
          auto workflow = builder.build();
          if (!workflow) return std::unexpected(std::move(workflow.error()));
          // The engine runs the search, the evaluation and the optional registration without the
          // interpreter lock. An error raises in unwrap_ml before `fitted` is touched, so the
          // model of an earlier run stays usable.
          return workflow->run(*target->engine);
        }));
        py::dict params;
        for (const auto& [key, value] : result.best_params) params[to_py_str(key)] = param_to_py(value);
        py::dict out;
        out["best_params"] = params;
        out["best_score"] = py::float_(result.best_score);
        out["scoring"] = to_py_str(self.scoring);
        out["registered_model_name"] =
            result.registered_model_name ? py::object(to_py_str(*result.registered_model_name)) : py::none();
        out["registered_version"] =
            result.registered_version ? py::object(py::int_(*result.registered_version)) : py::none();
        out["tracker_run_id"] = result.tracker_run_id ? py::object(to_py_str(*result.tracker_run_id)) : py::none();
        {
          auto lock = lock_unlocked(self.fitted_mutex);
          // The old model is moved aside and the new one installed while the mutex is held, but
          // the old one is destroyed later, with neither the mutex nor the interpreter lock in
          // hand. Destroying it under the mutex could block a `predict` that is waiting for it.
          std::unique_ptr<ml::Predictor> old = std::move(self.fitted);
          self.fitted = std::move(result.best_model);
          lock.unlock();
          GilRelease released;  // a Python-defined model's release may need the lock; drop it here
          old.reset();
        }
        return out;
      },
      py::arg("x"), py::arg("y"), py::arg("engine"),
      signature_doc("run", "$self, x, y, engine",
                    "Execute the workflow against `x`, `y` and `engine`.\n\n"
                    "Returns {best_params, best_score, scoring, registered_model_name,\n"
                    "registered_version, tracker_run_id}. The fitted best model is retained for\n"
                    "`predict`.")
          .c_str());

  cls.def(
      "predict",
      [](WorkflowObject& self, py::handle x) {
        ArrayArg xs = matrix_arg("x", x);
        // Raising a Python exception needs the interpreter lock, which the lambda below does not
        // have. It therefore notes the case in this flag, and the exception is raised once the
        // lock is back.
        bool was_run = true;
        auto out = unwrap_ml(unlocked([&]() -> std::expected<std::vector<double>, ml::MlError> {
          // The plain lock is fine here because the interpreter lock has already been released. It
          // is held for the whole prediction so that a `run` on another thread cannot replace the
          // model in use; predictions on one workflow therefore wait for each other.
          std::lock_guard lock(self.fitted_mutex);
          if (!self.fitted) {
            was_run = false;
            // An empty vector counts as success for unwrap_ml. It is discarded below, where the
            // flag turns this case into the RuntimeError.
            return std::vector<double>{};
          }
          return self.fitted->predict(xs.matrix());
        }));
        if (!was_run) {
          throw_python(PyExc_RuntimeError, "MlWorkflow has not been run yet -- call run(x, y, engine) first");
        }
        return vector_from(std::move(out));
      },
      py::arg("x"),
      signature_doc("predict", "$self, x",
                    "Predict using the best model found by `run`.\n\n"
                    "Raises `RuntimeError` if `run` has not yet been called.")
          .c_str());

  cls.def("__repr__", [](WorkflowObject& self) {
    bool run = false;
    {
      auto lock = lock_unlocked(self.fitted_mutex);
      // Only the answer is copied out, so the mutex is free again before the text is put together.
      run = self.fitted != nullptr;
    }
    return "MlWorkflow(scoring='" + self.scoring + "', cv=" + std::to_string(self.cv) +
           ", register=" + debug_optional_str(self.register_as) +
           ", track=" + debug_optional_str(self.track_experiment) + ", " + (run ? "run" : "not-run") + ")";
  });
}

// ---------------------------------------------------------------------------
// ModelVisualizer

constexpr const char* kVisualizerDoc =
    "Pure-data model evaluation visualizer.\n"
    "\n"
    "Produces structured, JSON-serializable dictionaries for confusion matrices, ROC\n"
    "curves and feature importance. Rendering them into charts (PNG, SVG, interactive\n"
    "plots) is the consumer's responsibility, for instance a plotting library in the\n"
    "user's notebook; cross-language ONNX-style serving downstream consumes the same\n"
    "shape. All methods are static (no instance state) and take NumPy arrays as input.";

// Has no data. The class exists to carry the static methods, and an instance adds nothing to them.
struct VisualizerObject {};

ClassType visualizer_class{"ModelVisualizer"};

// Bin edges are passed on as plain floats, without the None replacement that the engine's
// evaluation records use.
py::list bins_to_py(const std::vector<ml::HistogramBin>& bins) {
  py::list out(bins.size());
  for (std::size_t i = 0; i < bins.size(); ++i) {
    py::dict b;
    b["left"] = py::float_(bins[i].left);
    b["right"] = py::float_(bins[i].right);
    b["count"] = py::int_(bins[i].count);
    out[i] = b;
  }
  return out;
}

// These methods differ from MlEngine's evaluators in two ways: they compute while holding the
// interpreter lock, and they return plain floats and nested lists, so a NaN stays a NaN and is not
// replaced by None.
void define_visualizer(py::class_<VisualizerObject>& cls) {
  cls.def(py::init([] { return VisualizerObject{}; }), signature_doc("__init__", "self").c_str());

  cls.def_static(
      "confusion_matrix",
      [](py::handle y_true, py::handle y_pred, py::handle labels) {
        ArrayArg t = vector_arg("y_true", y_true);
        ArrayArg p = vector_arg("y_pred", y_pred);
        std::vector<double> ls = float_sequence_arg("labels", labels);
        // One storage vector per array, each used only if its array is strided. They must be
        // declared before the call, because the spans passed to it may point into them.
        std::vector<double> tc, pc;
        ml::ConfusionMatrix cm = unwrap_ml(ml::confusion_matrix(contiguous(t, tc), contiguous(p, pc), ls));
        py::list matrix(cm.matrix.size());
        for (std::size_t i = 0; i < cm.matrix.size(); ++i) {
          // Each row becomes a list of its own, so the result is indexed as
          // matrix[actual][predicted]. The engine's evaluator gives the same counts as one flat
          // list with a shape.
          py::list row(cm.matrix[i].size());
          for (std::size_t j = 0; j < cm.matrix[i].size(); ++j) row[j] = py::int_(cm.matrix[i][j]);
          matrix[i] = row;
        }
        py::dict out;
        out["matrix"] = matrix;
        // The labels come from the result and not from the argument, so they match the rows and
        // columns as they were computed.
        out["labels"] = float_list(cm.labels);
        return out;
      },
      py::arg("y_true"), py::arg("y_pred"), py::arg("labels"),
      signature_doc("confusion_matrix", "y_true, y_pred, labels",
                    "Compute a confusion matrix (rows = actual, columns = predicted).\n\n"
                    "Args:\n"
                    "    y_true: 1-D float64 array of true labels.\n"
                    "    y_pred: 1-D float64 array of predicted labels.\n"
                    "    labels: the labels, in the order of the rows and columns.\n\n"
                    "Returns:\n"
                    "    {matrix: list of rows of ints, labels: list of floats}.")
          .c_str());

  cls.def_static(
      "roc_curve",
      [](py::handle y_true, py::handle y_scores) {
        ArrayArg t = vector_arg("y_true", y_true);
        ArrayArg s = vector_arg("y_scores", y_scores);
        std::vector<double> tc, sc;
        ml::RocCurve curve = unwrap_ml(ml::roc_curve(contiguous(t, tc), contiguous(s, sc)));
        py::dict out;
        out["fpr"] = float_list(curve.fpr);
        out["tpr"] = float_list(curve.tpr);
        out["thresholds"] = float_list(curve.thresholds);
        // The area is computed from the curve just returned, so it agrees with the points in the
        // same dict.
        out["auc"] = py::float_(ml::roc_auc(curve));
        return out;
      },
      py::arg("y_true"), py::arg("y_scores"),
      signature_doc("roc_curve", "y_true, y_scores",
                    "Compute ROC curve points + AUC for binary classification.\n\n"
                    "Args:\n"
                    "    y_true: 1-D float64 array; values within 1e-10 of 1.0 are positive.\n"
                    "    y_scores: 1-D float64 array of scores, higher meaning more positive.\n\n"
                    "Returns:\n"
                    "    {fpr, tpr, thresholds: lists of floats, auc: float}.")
          .c_str());

  cls.def_static(
      "feature_importance",
      [](py::handle importances, py::handle feature_names) {
        std::vector<double> values = float_sequence_arg("importances", importances);
        std::vector<std::string> names = str_sequence_arg("feature_names", feature_names);
        // The names and values are passed on together; the engine pairs, sorts and ranks them, and
        // the loop below keeps its order.
        auto entries = unwrap_ml(ml::feature_importance(values, names));
        py::list out(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
          py::dict d;
          d["feature"] = to_py_str(entries[i].feature);
          d["importance"] = py::float_(entries[i].importance);
          d["rank"] = py::int_(entries[i].rank);
          out[i] = d;
        }
        return out;
      },
      py::arg("importances"), py::arg("feature_names"),
      signature_doc("feature_importance", "importances, feature_names",
                    "Rank features by importance, sorted descending.\n\n"
                    "Args:\n"
                    "    importances: one float per feature.\n"
                    "    feature_names: one str per feature.\n\n"
                    "Returns:\n"
                    "    A list of {feature, importance, rank} dicts, most important first.")
          .c_str());

  cls.def_static(
      "classification_report",
      [](py::handle y_true, py::handle y_pred, py::handle labels) {
        ArrayArg t = vector_arg("y_true", y_true);
        ArrayArg p = vector_arg("y_pred", y_pred);
        std::vector<double> ls = float_sequence_arg("labels", labels);
        std::vector<double> tc, pc;
        // One call yields the per-class rows and the averages together, so they rest on the same
        // counts.
        ml::ClassificationReport r = unwrap_ml(ml::classification_report(contiguous(t, tc), contiguous(p, pc), ls));
        py::list classes(r.classes.size());
        for (std::size_t i = 0; i < r.classes.size(); ++i) {
          py::dict d;
          d["label"] = py::float_(r.classes[i].label);
          d["precision"] = py::float_(r.classes[i].precision);
          d["recall"] = py::float_(r.classes[i].recall);
          d["f1_score"] = py::float_(r.classes[i].f1_score);
          d["support"] = py::int_(r.classes[i].support);
          classes[i] = d;
        }
        py::dict out;
        out["classes"] = classes;
        out["macro_precision"] = py::float_(r.macro_precision);
        out["macro_recall"] = py::float_(r.macro_recall);
        out["macro_f1"] = py::float_(r.macro_f1);
        out["weighted_precision"] = py::float_(r.weighted_precision);
        out["weighted_recall"] = py::float_(r.weighted_recall);
        out["weighted_f1"] = py::float_(r.weighted_f1);
        out["accuracy"] = py::float_(r.accuracy);
        out["total_support"] = py::int_(r.total_support);
        return out;
      },
      py::arg("y_true"), py::arg("y_pred"), py::arg("labels"),
      signature_doc("classification_report", "y_true, y_pred, labels",
                    "Per-class precision / recall / F1 plus macro / weighted aggregates.\n\n"
                    "Args:\n"
                    "    y_true: 1-D float64 array of true labels.\n"
                    "    y_pred: 1-D float64 array of predicted labels.\n"
                    "    labels: the labels to report on.\n\n"
                    "Returns:\n"
                    "    {classes, macro_precision, macro_recall, macro_f1, weighted_precision,\n"
                    "    weighted_recall, weighted_f1, accuracy, total_support}.")
          .c_str());

  cls.def_static(
      "prediction_scatter",
      [](py::handle y_true, py::handle y_pred) {
        ArrayArg t = vector_arg("y_true", y_true);
        ArrayArg p = vector_arg("y_pred", y_pred);
        std::vector<double> tc, pc;
        ml::PredictionScatter s = unwrap_ml(ml::prediction_scatter(contiguous(t, tc), contiguous(p, pc)));
        py::dict out;
        // The two vectors are returned along with the scores, so a plot can be drawn from the dict
        // without the original arrays.
        out["y_true"] = float_list(s.y_true);
        out["y_pred"] = float_list(s.y_pred);
        out["r_squared"] = py::float_(s.r_squared);
        out["rmse"] = py::float_(s.rmse);
        return out;
      },
      py::arg("y_true"), py::arg("y_pred"),
      signature_doc("prediction_scatter", "y_true, y_pred",
                    "Predicted-vs-actual scatter + R\xC2\xB2 + RMSE for regression evaluation.\n\n"
                    "Args:\n"
                    "    y_true: 1-D float64 array of true values.\n"
                    "    y_pred: 1-D float64 array of predictions.\n\n"
                    "Returns:\n"
                    "    {y_true, y_pred: lists of floats, r_squared, rmse: floats}.")
          .c_str());

  cls.def_static(
      "residual_distribution",
      [](py::handle y_true, py::handle y_pred, py::handle n_bins) {
        ArrayArg t = vector_arg("y_true", y_true);
        ArrayArg p = vector_arg("y_pred", y_pred);
        // A negative number cannot be read as an unsigned integer and is refused as an argument
        // error. Zero passes this step and is left for the engine to judge.
        auto bins = int_arg<std::uint64_t>("n_bins", n_bins);
        std::vector<double> tc, pc;
        ml::ResidualDistribution r =
            unwrap_ml(ml::residual_distribution(contiguous(t, tc), contiguous(p, pc), bins));
        py::dict out;
        out["bins"] = bins_to_py(r.bins);
        out["mean"] = py::float_(r.mean);
        out["std_dev"] = py::float_(r.std_dev);
        out["min"] = py::float_(r.min);
        out["max"] = py::float_(r.max);
        return out;
      },
      py::arg("y_true"), py::arg("y_pred"), py::arg("n_bins"),
      signature_doc("residual_distribution", "y_true, y_pred, n_bins",
                    "Histogram + summary statistics of residuals (y_true - y_pred).\n\n"
                    "Args:\n"
                    "    y_true: 1-D float64 array of true values.\n"
                    "    y_pred: 1-D float64 array of predictions.\n"
                    "    n_bins: number of histogram bins (> 0).\n\n"
                    "Returns:\n"
                    "    {bins: list of {left, right, count}, mean, std_dev, min, max}.")
          .c_str());
}

// ---------------------------------------------------------------------------
// OnnxBridge and OnnxMetadata

struct BridgeObject {};
// Wraps the native record, so that Python reads its fields through properties. There are no
// setters.
struct MetadataObject {
  ml::OnnxMetadata meta;
};

ClassType bridge_class{"OnnxBridge"};
ClassType metadata_class{"OnnxMetadata"};

// Export failures become a ValueError with the prefix "onnx export: ", whatever their kind,
// instead of going through unwrap_ml. It creates a Python object, so it must be called with the
// interpreter lock held; the callers release the lock only around the export itself.
py::object wrap_metadata(std::expected<ml::OnnxMetadata, ml::MlError>&& result) {
  if (!result) throw_python(PyExc_ValueError, "onnx export: " + result.error().to_string());
  return py::cast(std::make_unique<MetadataObject>(MetadataObject{std::move(*result)}));
}

// Raises a KeyError that names the missing key. A key present with the value None counts as
// present and is passed to `convert`. The value is borrowed from the dict, so `convert` has to
// return a native copy.
template <typename T, typename F>
T required_key(py::dict dict, const char* key, F&& convert) {
  PyObject* value = PyDict_GetItemString(dict.ptr(), key);  // borrowed
  if (value == nullptr) throw_python(PyExc_KeyError, std::string("artifact missing '") + key + "'");
  return convert(py::handle(value));
}

void define_bridge(py::class_<BridgeObject>& cls) {
  cls.def(py::init([] { return BridgeObject{}; }), signature_doc("__init__", "self").c_str());

  cls.def_static(
      "export_to_onnx_metadata",
      [](py::handle model_name, py::handle n_features, py::handle opset_version, py::handle output_path,
         py::handle allowed_roots) {
        std::string name = str_arg("model_name", model_name);
        auto width = int_arg<std::uint64_t>("n_features", n_features);
        // The width is read as unsigned but becomes a signed tensor dimension below. 2**63 - 1
        // still passes; 2**63 would turn negative in the cast, so it is refused as an overflow of
        // `n_features`.
        if (width > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          argument("n_features",
                   [] { throw_python(PyExc_OverflowError, "out of range integral type conversion attempted"); });
        }
        auto opset = int_arg<std::int64_t>("opset_version", opset_version);
        std::string path = str_arg("output_path", output_path);
        std::vector<std::string> roots = str_sequence_arg("allowed_roots", allowed_roots);
        // The model is built and written without the interpreter lock, from owned strings and
        // numbers. wrap_metadata then runs with the lock back.
        return wrap_metadata(unlocked([&] {
          ml::OnnxModel model = ml::OnnxModel::metadata_only(name, static_cast<std::int64_t>(width), opset);
          return ml::export_to_onnx(model, opset, path, roots);
        }));
      },
      py::arg("model_name"), py::arg("n_features"), py::arg("opset_version"), py::arg("output_path"),
      py::arg("allowed_roots"),
      signature_doc("export_to_onnx_metadata", "model_name, n_features, opset_version, output_path, allowed_roots",
                    "Exports a Phase-1 metadata-only ONNX model to `output_path`.\n\n"
                    "Validation (fail-closed): `output_path` must canonicalise under one of\n"
                    "`allowed_roots`; the file name must end in \".tmlx\" or \".onnx\"; `opset_version`\n"
                    "must be > 0; an empty `allowed_roots` is refused. `n_features` sets the input\n"
                    "tensor shape [-1, n_features]; a model without a well-defined feature count\n"
                    "should pass 1.")
          .c_str());

  cls.def_static(
      "export_from_artifact_dict",
      [](py::handle artifact, py::handle opset_version, py::handle output_path, py::handle allowed_roots) {
        py::dict dict = argument("artifact", [&] { return extract_dict(artifact); });
        auto opset = int_arg<std::int64_t>("opset_version", opset_version);
        std::string path = str_arg("output_path", output_path);
        std::vector<std::string> roots = str_sequence_arg("allowed_roots", allowed_roots);
        // This dict is flat, with `n_samples` and `n_features` at the top level, whereas
        // `register` expects them inside `metadata`. The record gets the fixed version 1 and no
        // model bytes, because neither is read from the dict.
        ml::ModelArtifact record;
        record.version = 1;
        record.algorithm_name =
            required_key<std::string>(dict, "algorithm_name", [](py::handle v) { return extract_string(v); });
        record.metadata.n_samples =
            required_key<std::uint64_t>(dict, "n_samples", [](py::handle v) { return extract_u64(v); });
        record.metadata.n_features =
            required_key<std::uint64_t>(dict, "n_features", [](py::handle v) { return extract_u64(v); });
        // An absent key leaves the default in place. A present value is converted even if it is
        // None, unlike the two optional keys below, for which None means absent.
        if (PyObject* v = PyDict_GetItemString(dict.ptr(), "fit_time_secs")) {
          record.metadata.fit_time_secs = extract_f64(v);
        }
        if (PyObject* v = PyDict_GetItemString(dict.ptr(), "n_iterations"); v != nullptr && v != Py_None) {
          record.metadata.n_iterations = extract_u64(v);
        }
        if (PyObject* v = PyDict_GetItemString(dict.ptr(), "feature_names"); v != nullptr && v != Py_None) {
          record.metadata.feature_names = extract_str_sequence(v);
        }
        return wrap_metadata(unlocked([&] { return ml::export_artifact_to_onnx(record, opset, path, roots); }));
      },
      py::arg("artifact"), py::arg("opset_version"), py::arg("output_path"), py::arg("allowed_roots"),
      signature_doc("export_from_artifact_dict", "artifact, opset_version, output_path, allowed_roots",
                    "Exports a registry-stored artifact (passed as a Python dict matching\n"
                    "the artifact shape): required keys `algorithm_name` (str), `n_samples` (int) and\n"
                    "`n_features` (int); optional keys `feature_names` (list of str),\n"
                    "`fit_time_secs` (float, default 0.0) and `n_iterations` (int).")
          .c_str());
}

// Values are copied out on each access, so nothing Python does with them can alter the record.
void define_metadata(py::class_<MetadataObject>& cls) {
  cls.def_property_readonly(
      "model_name", [](const MetadataObject& self) -> py::str { return to_py_str(self.meta.model_name); },
      "Human-readable model identifier (typically the algorithm name).");
  cls.def_property_readonly(
      "model_version", [](const MetadataObject& self) -> std::uint64_t { return self.meta.model_version; },
      "Sequential model version recorded at export time.");
  cls.def_property_readonly(
      "producer", [](const MetadataObject& self) -> py::str { return to_py_str(self.meta.producer); },
      "Producer string; always \"rudivir-ml\".");
  cls.def_property_readonly(
      "opset_version", [](const MetadataObject& self) -> std::int64_t { return self.meta.opset_version; },
      "ONNX opset version targeted.");
  cls.def(
      "to_dict",
      [](const MetadataObject& self) {
        py::dict out;
        out["model_name"] = to_py_str(self.meta.model_name);
        out["model_version"] = py::int_(self.meta.model_version);
        out["producer"] = to_py_str(self.meta.producer);
        out["opset_version"] = py::int_(self.meta.opset_version);
        return out;
      },
      signature_doc("to_dict", "$self", "Returns the metadata as a plain Python dict").c_str());
  cls.def("__repr__", [](const MetadataObject& self) {
    // The two texts are quoted and escaped, the two numbers are printed as they are.
    return "OnnxMetadata(model_name=" + debug_quoted(self.meta.model_name) +
           ", model_version=" + std::to_string(self.meta.model_version) + ", producer=" + debug_quoted(self.meta.producer) +
           ", opset_version=" + std::to_string(self.meta.opset_version) + ")";
  });
}

// ---------------------------------------------------------------------------
// DriftMonitor

constexpr const char* kDriftDoc =
    "Distribution-drift monitor\n"
    "\n"
    "Detects production data shift against a reference. Built from a reference\n"
    "matrix, per-column `feature_names` and an optional config dict with the keys\n"
    "`psi_threshold`, `ks_threshold`, `num_bins` and `window_size` (absent keys take\n"
    "0.2, 0.05, 10 and 100). `check` and `check_predictions` return drift dicts; the\n"
    "engine's timestamps are omitted.";

// The mutex guards the monitor: the methods take it with lock_unlocked and keep it until their
// result is built. Because a mutex cannot be moved, the object is created through a unique_ptr.
struct DriftObject {
  std::mutex mutex;
  std::unique_ptr<ml::DriftMonitor> monitor;
};

ClassType drift_class{"DriftMonitor"};

// Keys that are absent keep the engine's defaults, and unknown keys are ignored. Only the types
// are checked here; whether the numbers make sense is left to DriftMonitor::create.
ml::DriftConfig drift_config(py::handle config) {
  ml::DriftConfig out;
  if (config.is_none()) return out;
  if (!PyDict_Check(config.ptr())) throw_python(PyExc_TypeError, "config must be a dict");
  if (PyObject* v = PyDict_GetItemString(config.ptr(), "psi_threshold")) out.psi_threshold = extract_f64(v);
  if (PyObject* v = PyDict_GetItemString(config.ptr(), "ks_threshold")) out.ks_threshold = extract_f64(v);
  if (PyObject* v = PyDict_GetItemString(config.ptr(), "num_bins")) out.num_bins = extract_u64(v);
  if (PyObject* v = PyDict_GetItemString(config.ptr(), "window_size")) out.window_size = extract_u64(v);
  return out;
}

// Used for features and for predictions alike, so both kinds of result have the same keys.
py::dict drift_result_to_py(const ml::FeatureDriftResult& r) {
  py::dict out;
  out["feature_name"] = to_py_str(r.feature_name);
  out["psi"] = py::float_(r.psi);
  out["ks_statistic"] = py::float_(r.ks_statistic);
  out["ks_p_value"] = py::float_(r.ks_p_value);
  out["drifted"] = py::bool_(r.drifted);
  return out;
}

py::dict drift_report_to_py(const ml::DriftReport& report) {
  py::dict features;
  for (const auto& [name, result] : report.features) features[to_py_str(name)] = drift_result_to_py(result);
  py::dict out;
  out["features"] = features;
  // None says that this report has no prediction result; it does not mean that no drift was found,
  // which shows as `drifted` being False inside a result.
  out["prediction_drift"] = report.prediction_drift ? py::object(drift_result_to_py(*report.prediction_drift))
                                                     : py::none();
  out["overall_drifted"] = py::bool_(report.overall_drifted);
  return out;
}

// Floats are passed on unchanged, so an unusual value in the reference stays visible and is not
// replaced by None.
py::dict distribution_to_py(const ml::FeatureDistribution& d) {
  py::list counts(d.counts.size());
  for (std::size_t i = 0; i < d.counts.size(); ++i) counts[i] = py::int_(d.counts[i]);
  py::dict out;
  out["bins"] = float_list(d.bins);
  out["counts"] = counts;
  out["mean"] = py::float_(d.mean);
  out["std_dev"] = py::float_(d.std_dev);
  out["min"] = py::float_(d.min);
  out["max"] = py::float_(d.max);
  return out;
}

void define_drift(py::class_<DriftObject>& cls) {
  cls.def(py::init([](py::handle reference, py::handle feature_names, py::handle config) {
            ArrayArg ref = matrix_arg("reference", reference);
            std::vector<std::string> names = str_sequence_arg("feature_names", feature_names);
            ml::DriftConfig settings = drift_config(config);
            auto monitor = unwrap_ml(unlocked([&] { return ml::DriftMonitor::create(ref.matrix(), names, settings); }));
            // The object is created after the monitor has been built, so a refused reference or
            // setting leaves no DriftObject without a monitor.
            auto self = std::make_unique<DriftObject>();
            self->monitor = std::make_unique<ml::DriftMonitor>(std::move(monitor));
            return self;
          }),
          py::arg("reference"), py::arg("feature_names"), py::arg("config") = py::none(),
          signature_doc("__init__", "self, reference, feature_names, config=None").c_str());

  cls.def(
      "check",
      [](DriftObject& self, py::handle current) {
        ArrayArg xs = matrix_arg("current", current);
        // The array is converted before the mutex is taken, so a bad argument raises without
        // waiting. The mutex then stays held while the native check runs without the interpreter
        // lock, and until the report has been turned into a dict.
        auto lock = lock_unlocked(self.mutex);
        auto report = unwrap_ml(unlocked([&] { return self.monitor->check(xs.matrix()); }));
        return drift_report_to_py(report);
      },
      py::arg("current"),
      signature_doc("check", "$self, current",
                    "Check `current` (2D float, columns aligned to `feature_names`) for drift.\n\n"
                    "Returns {features: {<name>: result}, prediction_drift, overall_drifted}.")
          .c_str());

  cls.def(
      "check_predictions",
      [](DriftObject& self, py::handle predictions) {
        ArrayArg ps = vector_arg("predictions", predictions);
        std::vector<double> copy;
        // The span is made while the interpreter lock is held and may point into `copy`, which is
        // why `copy` has to stay in scope until the check has returned.
        std::span<const double> values = contiguous(ps, copy);
        auto lock = lock_unlocked(self.mutex);
        auto result = unwrap_ml(unlocked([&] { return self.monitor->check_predictions(values); }));
        return drift_result_to_py(result);
      },
      py::arg("predictions"),
      signature_doc("check_predictions", "$self, predictions",
                    "Check a 1D prediction distribution against the prediction reference.\n\n"
                    "Raises if `set_prediction_reference` was not called first (fail-closed).")
          .c_str());

  cls.def(
      "set_prediction_reference",
      [](DriftObject& self, py::handle predictions) {
        ArrayArg ps = vector_arg("predictions", predictions);
        std::vector<double> copy;
        std::span<const double> values = contiguous(ps, copy);
        auto lock = lock_unlocked(self.mutex);
        // `check_predictions` depends on this having been called first. Both take the same mutex,
        // so a check sees either the old reference or the new one complete.
        unwrap_ml(unlocked([&] { return self.monitor->set_prediction_reference(values); }));
      },
      py::arg("predictions"),
      signature_doc("set_prediction_reference", "$self, predictions",
                    "Set the reference prediction distribution for `check_predictions`.")
          .c_str());

  cls.def(
      "history",
      [](DriftObject& self) {
        auto lock = lock_unlocked(self.mutex);
        // A reference into the monitor, not a copy. The mutex must stay held until the loop is
        // done, or a `check` on another thread could change the history while it is being read.
        const auto& history = self.monitor->history();
        py::list out(history.size());
        for (std::size_t i = 0; i < history.size(); ++i) out[i] = drift_report_to_py(history[i]);
        return out;
      },
      signature_doc("history", "$self", "All retained drift reports (oldest first), each as a report dict.").c_str());

  cls.def(
      "reference_snapshot",
      [](DriftObject& self) {
        auto lock = lock_unlocked(self.mutex);
        // The snapshot is read in place too, so the whole conversion happens under the mutex and
        // cannot mix two references.
        const ml::ReferenceSnapshot& snap = self.monitor->reference();
        py::dict features;
        for (const auto& [name, d] : snap.feature_distributions) features[to_py_str(name)] = distribution_to_py(d);
        py::dict out;
        out["feature_distributions"] = features;
        out["prediction_distribution"] =
            snap.prediction_distribution ? py::object(distribution_to_py(*snap.prediction_distribution)) : py::none();
        out["sample_count"] = py::int_(snap.sample_count);
        return out;
      },
      signature_doc("reference_snapshot", "$self",
                    "The reference snapshot as `{feature_distributions, prediction_distribution, sample_count}`.")
          .c_str());

  cls.def(
      "reset_reference",
      [](DriftObject& self, py::handle data) {
        ArrayArg xs = matrix_arg("data", data);
        auto lock = lock_unlocked(self.mutex);
        // The new reference is computed without the interpreter lock but under the mutex, so other
        // methods wait and do not see a half-replaced reference.
        unwrap_ml(unlocked([&] { return self.monitor->reset_reference(xs.matrix()); }));
      },
      py::arg("data"),
      signature_doc("reset_reference", "$self, data",
                    "Replace the reference distribution with `data` (clears history).")
          .c_str());

  cls.def(
      "config",
      [](DriftObject& self) {
        auto lock = lock_unlocked(self.mutex);
        // Also a reference into the monitor; the four values are copied into the dict before the
        // mutex is released.
        const ml::DriftConfig& c = self.monitor->config();
        py::dict out;
        out["psi_threshold"] = py::float_(c.psi_threshold);
        out["ks_threshold"] = py::float_(c.ks_threshold);
        out["num_bins"] = py::int_(c.num_bins);
        out["window_size"] = py::int_(c.window_size);
        return out;
      },
      signature_doc("config", "$self",
                    "The active config as `{psi_threshold, ks_threshold, num_bins, window_size}`.")
          .c_str());

  cls.def(
      "feature_names",
      [](DriftObject& self) {
        auto lock = lock_unlocked(self.mutex);
        // The names are copied into Python strings before the lock object goes out of scope, so
        // the list does not depend on the monitor afterwards.
        return str_list(self.monitor->feature_names());
      },
      signature_doc("feature_names", "$self", "The feature names in construction order.").c_str());

  cls.def("__repr__", [](DriftObject& self) {
    // Both counts are read under one hold of the mutex, so they describe the same moment.
    auto lock = lock_unlocked(self.mutex);
    return "DriftMonitor(features=" + std::to_string(self.monitor->feature_names().size()) +
           ", history=" + std::to_string(self.monitor->history().size()) + ")";
  });
}

// ---------------------------------------------------------------------------
// FeatureStore

constexpr const char* kFeatureStoreDoc =
    "Versioned feature persistence for ML pipelines.\n"
    "\n"
    "`dir=None` keeps feature sets in memory; a path gives a filesystem-backed store\n"
    "with versioning. Features are 2D float64 arrays. `save` returns an\n"
    "auto-incrementing version when `version=None`; `load` returns `(features,\n"
    "metadata)` where metadata holds `feature_names`, `created_at` (a\n"
    "`{secs_since_epoch, nanos_since_epoch}` dict), `row_count`, `col_count`, `source`\n"
    "and `pipeline_hash`; `list` returns `{name, version, metadata}` dicts.";

struct FeatureStoreObject {
  std::unique_ptr<ml::FeatureStore> store;
};

ClassType feature_store_class{"FeatureStore"};

// `what` names the operation in the error text, so a failed `load` can be told from a failed
// `list`.
py::dict feature_metadata_to_py(const ml::FeatureMetadata& m, const char* what) {
  // Times before 1970 have negative seconds and cannot go into the unsigned field: -1 would become
  // 18446744073709551615. They are refused before the cast.
  if (m.created_at.secs < 0) {
    throw_python(PyExc_RuntimeError, std::string(what) + ": SystemTime must be later than UNIX_EPOCH");
  }
  py::dict created;
  created["secs_since_epoch"] = py::int_(static_cast<std::uint64_t>(m.created_at.secs));
  created["nanos_since_epoch"] = py::int_(m.created_at.nanos);
  py::dict out;
  out["feature_names"] = str_list(m.feature_names);
  out["created_at"] = created;
  out["row_count"] = py::int_(m.row_count);
  out["col_count"] = py::int_(m.col_count);
  out["source"] = m.source ? py::object(to_py_str(*m.source)) : py::none();
  out["pipeline_hash"] = m.pipeline_hash ? py::object(to_py_str(*m.pipeline_hash)) : py::none();
  return out;
}

void define_feature_store(py::class_<FeatureStoreObject>& cls) {
  cls.def(py::init([](py::handle dir) {
            std::optional<std::string> root = optional_dir_arg("dir", dir);
            auto self = std::make_unique<FeatureStoreObject>();
            if (root) {
              // Opening the directory is file work and runs without the lock. With no directory
              // the other branch builds a store in memory, and the methods below work on both in
              // the same way.
              auto backend = unwrap_ml(unlocked([&] { return ml::FsFeatureStoreBackend::open(*root); }));
              self->store = std::make_unique<ml::FeatureStore>(std::move(backend));
            } else {
              self->store = std::make_unique<ml::FeatureStore>();
            }
            return self;
          }),
          py::arg("dir") = py::none(), signature_doc("__init__", "self, dir=None").c_str());

  cls.def(
      "save",
      [](FeatureStoreObject& self, py::handle name, py::handle features, py::handle feature_names, py::handle version,
         py::handle source, py::handle pipeline_hash) {
        std::string set = str_arg("name", name);
        ArrayArg xs = matrix_arg("features", features);
        ml::FeatureMetadata meta;
        meta.feature_names = str_sequence_arg("feature_names", feature_names);
        // Left empty, the version is chosen by the store, and the number it picked is what `save`
        // returns.
        std::optional<std::uint64_t> v = optional_int_arg<std::uint64_t>("version", version);
        meta.source = optional_str_arg("source", source);
        meta.pipeline_hash = optional_str_arg("pipeline_hash", pipeline_hash);
        // The counts are read from the array and not from the caller, so the metadata cannot
        // disagree with the stored matrix.
        meta.row_count = xs.matrix().rows;
        meta.col_count = xs.matrix().cols;
        // The time is taken here, before the store is called, so it marks the request and not the
        // end of the write.
        meta.created_at = core::Timestamp::now();
        // The matrix is a view of the caller's array, and `xs` keeps that array referenced while
        // the store reads it without the interpreter lock.
        return unwrap_ml(unlocked([&] { return self.store->save(set, xs.matrix(), meta, v); }));
      },
      py::arg("name"), py::arg("features"), py::arg("feature_names"), py::arg("version") = py::none(),
      py::arg("source") = py::none(), py::arg("pipeline_hash") = py::none(),
      signature_doc("save", "$self, name, features, feature_names, version=None, source=None, pipeline_hash=None",
                    "Save a 2D float feature array under `name`; returns the assigned version.\n\n"
                    "The length of `feature_names` must equal the column count (fail-closed);\n"
                    "`row_count` and `col_count` of the metadata are derived from the array.")
          .c_str());

  cls.def(
      "load",
      [](FeatureStoreObject& self, py::handle name, py::handle version) {
        std::string set = str_arg("name", name);
        std::optional<std::uint64_t> v = optional_int_arg<std::uint64_t>("version", version);
        auto [matrix, meta] = unwrap_ml(unlocked([&] { return self.store->load(set, v); }));
        // The metadata is converted before the array is made, so a timestamp that cannot be shown
        // raises before that work is done.
        py::dict metadata = feature_metadata_to_py(meta, "metadata serialization");
        // The matrix is moved into the array, since the native copy is not needed any more.
        return py::make_tuple(matrix_from(std::move(matrix)), metadata);
      },
      py::arg("name"), py::arg("version") = py::none(),
      signature_doc("load", "$self, name, version=None",
                    "Load `(features, metadata)` for `name`; `version=None` selects latest.")
          .c_str());

  cls.def(
      "list",
      [](FeatureStoreObject& self) {
        // The sets are fetched in one call without the lock, and the dicts are then built from
        // that native copy, so a concurrent `save` does not disturb the loop.
        std::vector<ml::FeatureSetInfo> sets = unlocked([&] { return self.store->list(); });
        py::list out(sets.size());
        for (std::size_t i = 0; i < sets.size(); ++i) {
          py::dict d;
          d["name"] = to_py_str(sets[i].name);
          d["version"] = py::int_(sets[i].version);
          d["metadata"] = feature_metadata_to_py(sets[i].metadata, "feature set info serialization");
          out[i] = d;
        }
        return out;
      },
      signature_doc("list", "$self", "List all feature sets as `{name, version, metadata}` dicts.").c_str());

  cls.def(
      "delete",
      [](FeatureStoreObject& self, py::handle name, py::handle version) {
        std::string set = str_arg("name", name);
        // None has a different meaning here than in `load`: it does not pick the latest version
        // but stands for the whole set. The empty optional is passed on as it is.
        std::optional<std::uint64_t> v = optional_int_arg<std::uint64_t>("version", version);
        unwrap_ml(unlocked([&] { return self.store->delete_features(set, v); }));
      },
      py::arg("name"), py::arg("version") = py::none(),
      signature_doc("delete", "$self, name, version=None",
                    "Delete a feature set; `version=None` deletes ALL versions.")
          .c_str());

  cls.def(
      "latest_version",
      [](FeatureStoreObject& self, py::handle name) -> py::object {
        std::string set = str_arg("name", name);
        auto latest = unlocked([&] { return self.store->latest_version(set); });
        // Two levels are tested, the outer result and the optional inside it. Either being empty
        // gives None, so this method does not raise for an unknown name and a caller cannot tell
        // the two cases apart.
        if (!latest || !*latest) return py::none();
        return py::int_(**latest);
      },
      py::arg("name"),
      signature_doc("latest_version", "$self, name", "The latest version of `name`, or `None` if it does not exist.")
          .c_str());

  cls.def("__repr__", [](FeatureStoreObject& self) {
    // The whole listing is fetched just to be counted, which may read files, so it runs without
    // the lock. The number is the length of what `list` returns.
    std::size_t n = unlocked([&] { return self.store->list().size(); });
    return "FeatureStore(feature_sets=" + std::to_string(n) + ")";
  });
}

// ---------------------------------------------------------------------------
// Types

template <typename Object, typename Define>
py::handle make_type(ClassType& cell, py::module_ module, const char* name, const char* signature, const char* doc,
                     Define define, const char* module_name = "rudivir.ml") {
  // The lambda builds the class, and the cell keeps the result. Asking for a type by name and
  // needing it for another class therefore go through the same cell and share one Python type.
  return cell.get_or_create([&] {
    DocOptions options;
    // A null signature means that the docstring has no signature line, as for the classes Python
    // code cannot construct. An empty string is different: it gives a signature without
    // parameters.
    std::string full = signature ? signature_doc(name, signature, doc) : std::string(doc);
    py::class_<Object> cls(module, name, full.c_str());
    // The members are added before the class leaves this function, so a half-defined type is not
    // handed out.
    define(cls);
    set_class_module(cls, module_name);
    return py::object(cls);
  });
}

// Instances come from `MlEngine.workflow`, which fills the settings and the estimator.
// Construction from Python is forbidden because a WorkflowObject without an estimator could not
// run.
py::handle workflow_type(py::module_ module) {
  return make_type<WorkflowObject>(workflow_class, module, "MlWorkflow", nullptr, kWorkflowDoc, [](auto& cls) {
    define_workflow(cls);
    forbid_python_construction(cls);
  });
}

// Instances are made by wrap_metadata after an export. Forbidding construction from Python keeps
// the class to records that describe a real one.
py::handle metadata_type(py::module_ module) {
  return make_type<MetadataObject>(
      metadata_class, module, "OnnxMetadata", nullptr,
      "Cross-SDK metadata returned by an ONNX export.\n\n"
      "The four fields (`model_name`, `model_version`, `producer`, `opset_version`) have a\n"
      "fixed shape shared with the other language bindings.",
      [](auto& cls) {
        define_metadata(cls);
        forbid_python_construction(cls);
      });
}

// Maps a public name to its type and builds it on demand. The texts passed along are the
// constructor signature for the docstring and must be kept in step with the py::arg lists in the
// define functions.
py::handle engine_type_by_name(py::module_ module, std::string_view name) {
  if (name == "ModelRegistry") {
    return make_type<RegistryObject>(registry_class, module, "ModelRegistry", "dir=None", kRegistryDoc,
                                     [](auto& cls) { define_registry(cls); });
  }
  if (name == "InferenceServer") {
    return make_type<ServerObject>(server_class, module, "InferenceServer", "config=None", kServerDoc,
                                   [](auto& cls) { define_server(cls); });
  }
  if (name == "MlEngine") {
    // `workflow` returns a WorkflowObject, and pybind11 can convert that only once its class is
    // registered. Registering it here makes this work for a caller who asked for MlEngine alone.
    workflow_type(module);
    return make_type<EngineObject>(engine_class, module, "MlEngine", "model_dir=None", kEngineDoc,
                                   [](auto& cls) { define_engine(cls); });
  }
  if (name == "MlWorkflow") return workflow_type(module);
  if (name == "ModelVisualizer") {
    // This class reports the extension module as its `__module__`, where the others take the
    // default "rudivir.ml".
    return make_type<VisualizerObject>(visualizer_class, module, "ModelVisualizer", "", kVisualizerDoc,
                                       [](auto& cls) { define_visualizer(cls); }, "rudivir._rudivir");
  }
  if (name == "OnnxBridge") {
    // The export methods return OnnxMetadata objects, so that type has to be registered before the
    // bridge can be used.
    metadata_type(module);
    return make_type<BridgeObject>(bridge_class, module, "OnnxBridge", "", "Cross-language ONNX export bridge.",
                                   [](auto& cls) { define_bridge(cls); });
  }
  if (name == "OnnxMetadata") return metadata_type(module);
  if (name == "DriftMonitor") {
    return make_type<DriftObject>(drift_class, module, "DriftMonitor", "reference, feature_names, config=None",
                                  kDriftDoc, [](auto& cls) { define_drift(cls); });
  }
  if (name == "FeatureStore") {
    return make_type<FeatureStoreObject>(feature_store_class, module, "FeatureStore", "dir=None", kFeatureStoreDoc,
                                         [](auto& cls) { define_feature_store(cls); });
  }
  // Reached by a name that no branch above knows, so a mismatch between the caller's names and
  // this chain raises at once.
  throw_python(PyExc_RuntimeError, "no engine class named " + std::string(name));
}

}  // namespace

void add_engine_class(py::module_& module, const char* name) {
  add_to_module(module, name, engine_type_by_name(module, name));
}

}  // namespace rudivir::python::ml_area
