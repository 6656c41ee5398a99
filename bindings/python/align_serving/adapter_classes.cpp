// AdapterId, TrainingMethod, AdapterMetadata and DefaultAdapterManager: the adapter
// registry's Python face. The manager owns a one-thread runtime (started by its first
// checked registration) on which checked registrations run with the interpreter lock
// released; everything else runs on the caller's thread.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "adapter_serving/adapter_manager.h"
#include "async_bridge.h"
#include "crypto/siphash.h"
#include "serving_objects.h"
#include "toolkit/fast_method.h"

namespace rudivir::python::align_serving_area {
namespace {

// Exposes the engine's adapter ids, training methods, metadata records and registry to Python as
// thin structs around engine values. Each class lives in a ClassType slot: the matching type
// function at the end builds it on first request, a define function fills in its methods, and
// later requests return the stored class. Arguments arrive as untyped handles and are converted by
// named helpers before any engine call. Metadata is built first, copied out of its Python object
// and handed to the manager, which answers with the new id as UUID text; that text, not an
// AdapterId object, is what contains and remove take.
ClassType adapter_id_class{"AdapterId"};
ClassType training_method_class{"TrainingMethod"};
ClassType adapter_metadata_class{"AdapterMetadata"};
ClassType manager_class{"DefaultAdapterManager"};

struct AdapterIdObject {
  serving::AdapterId id;
};

struct TrainingMethodObject {
  serving::TrainingMethod method = serving::TrainingMethod::LoRA;
};

// Members are destroyed in reverse order, so the runtime goes down while this object still holds
// its reference to the manager. Keep the manager declared before the runtime, since work on the
// runtime uses it. The borrow flag is taken in shared mode by the methods below for the length of
// their engine call.
struct ManagerObject {
  std::shared_ptr<serving::DefaultAdapterManager> manager;
  GuardedRuntime runtime;
  BorrowFlag borrow;
};

// The constructors of TrainingMethod and AdapterMetadata both go through here, so they accept the
// same spellings and raise the same ValueError, whose message is the parser's own.
serving::TrainingMethod method_or_raise(std::string_view text) {
  auto method = serving::parse_training_method(text);
  if (!method) throw_python(PyExc_ValueError, method.error());
  return *method;
}

// A malformed id is a ValueError wherever it enters: from_string, contains and remove share this
// parser. That keeps it apart from a well-formed id that is not registered, which contains answers
// with False.
serving::AdapterId parse_id_or_raise(std::string_view text) {
  auto id = serving::AdapterId::parse(text);
  if (!id) throw_python(PyExc_ValueError, "invalid UUID: " + id.error());
  return *id;
}

// The interpreter's hash of the 16 bytes with a zero key: SipHash-1-3, -1 read as -2.
std::int64_t id_hash(const serving::AdapterId& id) {
  static constexpr crypto::SipHashKey kZeroKey{};
  const auto& bytes = id.uuid().bytes();
  const auto h = static_cast<std::int64_t>(crypto::siphash13(kZeroKey, crypto::ByteView(bytes.data(), bytes.size())));
  // Python reads -1 from a hash slot as "an exception is set", so a real hash must not have that
  // value. If all 64 bits come out as ones, the cast gives -1 and the result becomes -2; other
  // values pass unchanged.
  return h == -1 ? -2 : h;
}

// from_string and hash on the interpreter's own roads: ids are parsed and hashed far more
// often than the generic method dispatch is worth. Anything but one exact str, and every
// parse failure, goes to the bound method, which converts and reports as usual.
SlowMethod slow_from_string;

// Called with the interpreter's array-and-count convention, so the usual call builds no argument
// tuple. It never reports a bad argument itself; it repeats the call on the bound method, so both
// roads give the same errors.
PyObject* fast_from_string(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string_view text;
  // The count is tested first because args[0] may be read only when there is an argument. With
  // from_string() the first test already decides, and the bound method reports the missing
  // argument.
  if (nargs != 1 || kwnames != nullptr || !fast_text(args[0], text)) {
    return call_slow_static(slow_from_string, args, nargs, kwnames);
  }
  auto id = serving::AdapterId::parse(text);
  // The parse error is dropped here on purpose: the bound method parses the text again and raises
  // the ValueError with its "invalid UUID: " prefix. Only failing input pays for the second parse.
  if (!id) return call_slow_static(slow_from_string, args, nargs, kwnames);
  return fast_result([&] { return adopt_instance(std::make_unique<AdapterIdObject>(AdapterIdObject{*id})); });
}

// The hash slot is called by the interpreter directly, for instance on a dict lookup, without
// pybind11 converting self or translating exceptions. Failure must therefore be reported in the C
// manner: set the Python error, then return -1. Both steps are needed, as -1 without an error is
// itself an error to the interpreter.
Py_hash_t adapter_id_tp_hash(PyObject* self) {
  const AdapterIdObject* value = cpp_self<AdapterIdObject>(self);
  if (value == nullptr) {
    PyErr_SetString(PyExc_TypeError, "AdapterId instance is not initialised");
    return -1;
  }
  return static_cast<Py_hash_t>(id_hash(value->id));
}

void define_adapter_id(py::class_<AdapterIdObject>& cls) {
  using Self = const AdapterIdObject&;
  // Calling AdapterId() takes no text and draws a new random id, so two calls give ids that are
  // not expected to be equal. An id with a known value comes from from_string.
  cls.def(py::init([] { return AdapterIdObject{serving::AdapterId::generate()}; }),
          signature_doc("__init__", "self").c_str());
  cls.def_static(
      "from_string",
      [](py::handle uuid_str) {
        const std::string_view text = str_arg("uuid_str", uuid_str);
        return AdapterIdObject{parse_id_or_raise(text)};
      },
      py::arg("uuid_str"), signature_doc("from_string", "uuid_str", "Parse an adapter ID from a UUID string.").c_str());
  cls.def("__str__", [](Self self) { return self.id.text(); });
  cls.def("__repr__", [](Self self) { return "AdapterId(" + self.id.text() + ")"; });
  // This bound method and the slot function above share id_hash, so an explicit __hash__ call and
  // hash() agree. The hash covers the same UUID that equality is defined on, as dict and set
  // lookups require; a field added to equality must not break that.
  cls.def("__hash__", [](Self self) { return id_hash(self.id); });
  define_field_equality(cls, &AdapterIdObject::id);
}

void define_training_method(py::class_<TrainingMethodObject>& cls) {
  using Self = const TrainingMethodObject&;
  cls.def(py::init([](py::handle method) { return TrainingMethodObject{method_or_raise(str_arg("method", method))}; }),
          py::arg("method"), signature_doc("__init__", "self, method").c_str());
  // Input goes through the parser and output through the display function, so value, str and repr
  // show the engine's spelling of the method, not necessarily the text the caller typed.
  cls.def_property_readonly(
      "value", [](Self self) { return std::string(serving::training_method_display(self.method)); },
      "The method's display name.");
  cls.def("__str__", [](Self self) { return std::string(serving::training_method_display(self.method)); });
  cls.def("__repr__", [](Self self) {
    return "TrainingMethod(" + std::string(serving::training_method_display(self.method)) + ")";
  });
  define_field_equality(cls, &TrainingMethodObject::method);
  // Setting __hash__ to None is Python's way to mark a type unhashable: hash() raises TypeError,
  // and instances cannot be dict keys or set members, although they compare equal by method.
  cls.attr("__hash__") = py::none();
}

void define_adapter_metadata(py::class_<AdapterMetadataObject>& cls) {
  using Self = const AdapterMetadataObject&;
  // Arguments are converted one after the other and the first bad one raises, so no half-filled
  // record reaches Python. The path and the creation time are stored for the engine but have no
  // Python property here.
  cls.def(py::init([](py::handle name, py::handle rank, py::handle alpha, py::handle base_model, py::handle path,
                      py::handle method) {
            AdapterMetadataObject self;
            serving::AdapterMetadata& m = self.metadata;
            m.name = std::string(str_arg("name", name));
            m.rank = u32_arg("rank", rank);
            m.alpha = f32_arg("alpha", alpha);
            m.base_model = std::string(str_arg("base_model", base_model));
            m.path = std::string(str_arg("path", path));
            m.method = method_or_raise(str_arg("method", method));
            // The time is taken when the Python object is built, not when it is registered, so
            // metadata prepared early carries the earlier time.
            m.created_at = core::Timestamp::now();
            return self;
          }),
          py::arg("name"), py::arg("rank") = 16, py::arg("alpha") = 32.0, py::arg("base_model") = "",
          py::arg("path") = "", py::arg("method") = "lora",
          signature_doc("__init__", "self, name, rank=16, alpha=32.0, base_model=\"\", path=\"\", method=\"lora\"")
              .c_str());
  cls.def_property_readonly("name", [](Self self) { return self.metadata.name; }, "Adapter name.");
  cls.def_property_readonly("rank", [](Self self) { return self.metadata.rank; }, "Low-rank dimension.");
  // Alpha is stored as a 32-bit float and widened again on reading. The default 32.0 survives
  // exactly, but 0.1 comes back as 0.10000000149011612, so callers should not compare it for
  // equality with the double they passed.
  cls.def_property_readonly(
      "alpha", [](Self self) { return static_cast<double>(self.metadata.alpha); }, "Scaling numerator.");
  cls.def_property_readonly(
      "base_model", [](Self self) { return self.metadata.base_model; }, "Model the adapter was trained for.");
  cls.def_property_readonly(
      "method", [](Self self) { return std::string(serving::training_method_display(self.metadata.method)); },
      "Display name of the training method.");
  cls.def("__repr__", [](Self self) {
    return "AdapterMetadata(name=" + self.metadata.name + ", rank=" + std::to_string(self.metadata.rank) +
           ", method=" + std::string(serving::training_method_display(self.metadata.method)) + ")";
  });
}

// Returns a copy of the record. The registration methods move from that copy, so the caller's
// AdapterMetadata stays intact and can be registered again. The type check comes before the cast
// so that a wrong object is reported under the argument's name.
serving::AdapterMetadata metadata_arg(py::handle metadata) {
  return argument("metadata", [&] {
    check_instance(metadata, adapter_metadata_class.get(), "AdapterMetadata");
    return metadata.cast<const AdapterMetadataObject&>().metadata;
  });
}

// Runs one short engine call under a shared borrow, which is released on return and also when the
// callback throws. The plain auto return type yields a value, so no reference into the manager
// outlives the borrow.
template <typename F>
auto with_manager(ManagerObject& self, F&& f) {
  SharedBorrow borrow(self.borrow);
  return f(*self.manager);
}

void define_manager(py::class_<ManagerObject>& cls) {
  using Self = ManagerObject&;
  using M = serving::DefaultAdapterManager;
  cls.def(py::init([] {
            return std::unique_ptr<ManagerObject>(
                new ManagerObject{std::make_shared<M>(), GuardedRuntime::create("rudivir-adapters", 1), {}});
          }),
          signature_doc("__init__", "self").c_str());
  cls.def(
      "register_from_metadata",
      [](Self self, py::handle metadata) {
        // The record is copied out while the interpreter lock is still held and before the borrow
        // begins; the work that follows no longer needs the Python object.
        serving::AdapterMetadata record = metadata_arg(metadata);
        SharedBorrow borrow(self.borrow);
        // Other Python threads can enter this manager while this one waits, which is why the
        // borrow is a shared one. The result has two layers: the outer one fails when block_on
        // could not finish the work, the inner one when the registration itself was refused. Both
        // become RuntimeError, and the id may be read only after both tests.
        auto done = python::block_on(self.runtime.get(), self.manager->register_from_metadata(std::move(record)));
        if (!done) throw_python(PyExc_RuntimeError, done.error().message);
        if (!*done) throw_python(PyExc_RuntimeError, done->error().message());
        return (*done)->text();
      },
      py::arg("metadata"),
      signature_doc("register_from_metadata", "$self, metadata",
                    "Register an adapter, checking its file's SHA-256 checksum when the metadata carries one; "
                    "returns the new adapter's ID.")
          .c_str());
  cls.def(
      "register_from_metadata_unchecked",
      [](Self self, py::handle metadata) {
        serving::AdapterMetadata record = metadata_arg(metadata);
        // This road has no error to unwrap and needs no runtime: the engine returns the id
        // directly, on the caller's thread.
        return with_manager(self, [&](M& m) { return m.register_from_metadata_unchecked(std::move(record)).text(); });
      },
      py::arg("metadata"),
      signature_doc("register_from_metadata_unchecked", "$self, metadata",
                    "Register an adapter without any file access; returns the new adapter's ID.")
          .c_str());
  cls.def(
      "contains",
      [](Self self, py::handle adapter_id) {
        const serving::AdapterId id = parse_id_or_raise(str_arg("adapter_id", adapter_id));
        return with_manager(self, [&](M& m) { return m.contains(id); });
      },
      py::arg("adapter_id"),
      signature_doc("contains", "$self, adapter_id", "Whether an adapter with this ID is registered.").c_str());
  cls.def(
      "remove",
      [](Self self, py::handle adapter_id) {
        // Two kinds of failure stay distinct: text that is not a UUID raises ValueError before the
        // manager is touched, while a removal the manager refuses raises RuntimeError from inside
        // the callback.
        const serving::AdapterId id = parse_id_or_raise(str_arg("adapter_id", adapter_id));
        with_manager(self, [&](M& m) {
          auto removed = m.remove(id);
          if (!removed) throw_python(PyExc_RuntimeError, removed.error().message());
        });
      },
      py::arg("adapter_id"), signature_doc("remove", "$self, adapter_id", "Remove a registered adapter.").c_str());
  cls.def(
      "len", [](Self self) { return with_manager(self, [](M& m) { return m.len(); }); },
      signature_doc("len", "$self", "Number of registered adapters.").c_str());
  cls.def(
      "is_empty", [](Self self) { return with_manager(self, [](M& m) { return m.is_empty(); }); },
      signature_doc("is_empty", "$self", "Whether no adapter is registered.").c_str());
  // Besides len(manager), this gives the object a truth value: an empty manager is false in a
  // Python condition, so test for None explicitly where that is what is meant.
  cls.def("__len__", [](Self self) { return with_manager(self, [](M& m) { return m.len(); }); });
  cls.def("__repr__", [](Self self) {
    return with_manager(self, [](M& m) { return "DefaultAdapterManager(adapters=" + std::to_string(m.len()) + ")"; });
  });
}

constexpr const char* kAdapterIdDoc = "Identifier of a registered adapter: a random version-4 UUID.";
constexpr const char* kTrainingMethodDoc =
    "The fine-tuning method that produced an adapter: lora, qlora, prompt_tuning, prefix_tuning,\n"
    "full_fine_tune, ia3, adalora or other.";
constexpr const char* kAdapterMetadataDoc = "Provenance of an adapter, handed to DefaultAdapterManager for registration.";
constexpr const char* kManagerDoc =
    "Concurrent registry of adapters keyed by ID.\n"
    "\n"
    "Example:\n"
    "    manager = DefaultAdapterManager()\n"
    "    adapter_id = manager.register_from_metadata(AdapterMetadata(\"style\", path=\"style.gguf\"))\n"
    "    assert manager.contains(adapter_id)";

}  // namespace

py::handle adapter_id_type(py::module_ module) {
  return adapter_id_class.get_or_create([&] {
    py::class_<AdapterIdObject> cls(module, "AdapterId", signature_doc("AdapterId", "", kAdapterIdDoc).c_str());
    define_adapter_id(cls);
    set_class_module(cls, "builtins");
    // Must follow define_adapter_id, since the fast function replaces the from_string defined
    // there and relies on slow_from_string for whatever it does not handle itself.
    install_fast_static_method(cls, "from_string", fast_from_string, slow_from_string,
                               signature_doc("from_string", "uuid_str", "Parse an adapter ID from a UUID string."));
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    // Written after the methods are defined, because assigning __hash__ on a class makes the
    // interpreter point this slot at its generic dispatcher, which would overwrite an earlier
    // value. Since the write bypasses attribute assignment, PyType_Modified has to tell the
    // interpreter to drop what it cached about the type.
    type->tp_hash = &adapter_id_tp_hash;
    PyType_Modified(type);
    return py::object(cls);
  });
}

py::handle training_method_type(py::module_ module) {
  return training_method_class.get_or_create([&] {
    py::class_<TrainingMethodObject> cls(module, "TrainingMethod",
                                         signature_doc("TrainingMethod", "method", kTrainingMethodDoc).c_str());
    define_training_method(cls);
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

py::handle adapter_metadata_type(py::module_ module) {
  return adapter_metadata_class.get_or_create([&] {
    py::class_<AdapterMetadataObject> cls(
        module, "AdapterMetadata",
        signature_doc("AdapterMetadata", "name, rank=16, alpha=32.0, base_model=\"\", path=\"\", method=\"lora\"",
                      kAdapterMetadataDoc)
            .c_str());
    define_adapter_metadata(cls);
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

py::handle default_adapter_manager_type(py::module_ module) {
  return manager_class.get_or_create([&] {
    py::class_<ManagerObject> cls(module, "DefaultAdapterManager",
                                  signature_doc("DefaultAdapterManager", "", kManagerDoc).c_str());
    define_manager(cls);
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

}  // namespace rudivir::python::align_serving_area
