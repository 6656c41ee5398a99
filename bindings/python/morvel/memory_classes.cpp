// Agent memory from Python: SessionMemory, SharedMemory and PersistentMemory (any JSON-like
// value per key), UnifiedMemory (text values over one chosen back-end) and AgentInterrupt,
// whose checkpoints write into a UnifiedMemory. Each memory object owns a pool whose
// threads start only when a call from inside another runtime needs them; a call from a plain
// thread runs right there with the interpreter lock released.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_state_area.h"
#include "core/debug_text.h"
#include "llm_area.h"
#include "morvel/memory_backend.h"
#include "morvel/persistent_memory.h"
#include "morvel_agents/dx/interrupt.h"
#include "morvel_agents/dx/unified_memory.h"
#include "toolkit/dict_walk.h"
#include "toolkit/fast_method.h"
#include "toolkit/json_values.h"

namespace rudivir::python::agent_state {
namespace {

// Starts with a blank line because it is appended directly to a class doc that ends without a
// newline. The session, shared and persistent classes use it; UnifiedMemory carries its own
// wording.
constexpr const char* kGovernanceSection =
    "\n\nGovernance boundary (by design):\n"
    "    This class is a raw data endpoint, not an egress driver: ``store`` is not\n"
    "    governed. The governance seam gates agent-loop memory writes at the runner\n"
    "    layer (``OutboundEffectKind::MemoryWrite``, fail-closed) before a governed\n"
    "    runner calls ``store``. Use the governed agent for governed memory writes.";

constexpr const char* kSessionDoc =
    "In-memory session-scoped memory backed by a HashMap.\n"
    "\n"
    "Data is lost when the memory instance is dropped.\n"
    "\n"
    "Example:\n"
    "    >>> mem = SessionMemory()\n"
    "    >>> mem.store(\"key\", \"value\")\n"
    "    >>> mem.recall(\"key\")\n"
    "    'value'\n"
    "    >>> mem.clear()";

constexpr const char* kSharedDoc =
    "Thread-safe shared memory for multi-agent orchestration.\n"
    "\n"
    "The map sits behind an asynchronous read-write lock, so several agents can read\n"
    "and write it concurrently.\n"
    "\n"
    "Example:\n"
    "    >>> mem = SharedMemory()\n"
    "    >>> mem.store(\"plan\", {\"step\": 1})\n"
    "    >>> mem.recall(\"plan\")\n"
    "    {'step': 1}";

// Only the middle part of the final text: persistent_memory_type puts the signature in front and
// appends the governance section and then kPersistentRaises.
constexpr const char* kPersistentDoc =
    "Cross-session persistent memory backed by file storage (JSON or SQLite).\n"
    "\n"
    "The data survives process restarts: every mutation (``store``, ``remove``,\n"
    "``clear``) is flushed to disk at once.\n"
    "\n"
    "Args:\n"
    "    path: File path for the persistent storage.\n"
    "    format: \"json\" (the default) or \"sqlite\".\n"
    "\n"
    "Example:\n"
    "    >>> mem = PersistentMemory(\"/tmp/agent.json\")\n"
    "    >>> mem.store(\"user\", \"alice\")\n"
    "    >>> PersistentMemory(\"/tmp/agent.json\").recall(\"user\")\n"
    "    'alice'\n"
    "    >>> db = PersistentMemory(\"/tmp/agent.db\", format=\"sqlite\")\n"
    "    >>> db.store(\"profile\", {\"name\": \"alice\", \"tags\": [\"a\", \"b\"]})";

constexpr const char* kPersistentRaises =
    "\n\nRaises:\n"
    "    ValueError: ``format`` is neither \"json\" nor \"sqlite\".\n"
    "    RuntimeError: the file cannot be opened or the database cannot be initialised.";

// One memory class over an engine store; Tag keeps the three classes apart for pybind11.
template <int Tag>
struct MemoryObject {
  // Shared ownership lets a method hold its own reference during a call, so the store survives
  // even if another Python thread drops the object while the interpreter lock is released.
  std::shared_ptr<morvel::AgentMemory> memory;
  // Members are destroyed in reverse order, so the runtime goes before this object's reference to
  // the store. Keep the declaration order if fields are added.
  GuardedRuntime runtime;
};
using SessionObject = MemoryObject<0>;
using SharedObject = MemoryObject<1>;
struct PersistentObject {
  // The path and format are kept only for the repr. The format is the normalised word from
  // lower_format, not the caller's spelling.
  std::string path;
  std::string format;
  // Held as the concrete type and not as AgentMemory, because the direct path calls store_now and
  // retrieve_now on it.
  std::shared_ptr<morvel::PersistentMemory> memory;
  GuardedRuntime runtime;
};

// One Python class covers every back-end, since the choice is hidden inside the engine's
// UnifiedMemory. The store pointer may outlive this object: unified_memory_of hands a copy to
// interrupts that write checkpoints.
struct UnifiedObject {
  std::shared_ptr<morvel_agents::UnifiedMemory> memory;
  GuardedRuntime runtime;
};

// The interrupt is held by value, so operations that link two interrupts work on references into
// the Python-owned objects.
struct InterruptObject {
  morvel_agents::AgentInterrupt interrupt;
};

// Each cell holds the class built by its matching type function through get_or_create.
// unified_class and interrupt_class are also used to check arguments before a cast.
ClassType session_class{"SessionMemory"};
ClassType shared_class{"SharedMemory"};
ClassType persistent_class{"PersistentMemory"};
ClassType unified_class{"UnifiedMemory"};
ClassType interrupt_class{"AgentInterrupt"};

// Called once for each memory object built, so every object gets a runtime of its own under the
// same name.
GuardedRuntime memory_runtime() { return GuardedRuntime::create("rudivir-memory"); }

std::string key_argument(py::handle key) {
  return argument("key", [&] { return extract_string(key); });
}

// Joins the signature and the doc with the "--" marker that CPython uses to split off a text
// signature. The signature must begin with the class name for that to work.
std::string class_doc(std::string_view signature, std::string_view doc) {
  return std::string(signature) + "\n--\n\n" + std::string(doc);
}

// Turns a parse failure into a ValueError with the parser's message. Some callers discard the
// result and use the function purely as a check, so it must go on raising and not fall back to a
// default.
morvel::PersistenceFormat storage_format(std::string_view text) {
  auto parsed = morvel::parse_persistence_format(text);
  if (!parsed) throw_python(PyExc_ValueError, parsed.error().message());
  return *parsed;
}

// Parses the text again so that the repr shows one fixed spelling. Everything other than Json maps
// to "sqlite", so a further format would need its own branch here.
std::string lower_format(std::string_view text) {
  return storage_format(text) == morvel::PersistenceFormat::Json ? "json" : "sqlite";
}

// A persistent memory's file or database work on a plain thread runs right here with the
// interpreter lock released, past the coroutine and runtime machinery of every other
// memory: the memory when that is so; null for other memories and on a runtime's thread.
template <typename Object>
morvel::PersistentMemory* persistent_here(Object& self) {
  // The test has to be at compile time: the other memory objects hold an AgentMemory pointer,
  // which would not convert to the return type, so this branch must not be instantiated for them.
  if constexpr (std::is_same_v<Object, PersistentObject>) {
    // The returned pointer is borrowed. Callers copy the shared_ptr first, so the store stays
    // alive while the call runs without the interpreter lock.
    if (bridge_internal::decide().path == bridge_internal::Path::Direct) return self.memory.get();
  }
  return nullptr;
}

// store and recall, once the key is read.
template <typename Object>
void store_value(Object& self, std::string key, py::handle value) {
  // Conversion comes first because it reads Python objects and needs the interpreter lock. What
  // follows works on C++ data only, and a value that cannot be converted fails before the store is
  // touched.
  core::Value converted = py_any_to_json_value_tuples_as_lists(value);
  constexpr std::string_view prefix = "memory store failed: ";
  auto memory = self.memory;  // kept while the interpreter lock is released
  if (auto* persistent = persistent_here(self)) {
    // The work finishes before run_now returns, so the key can be passed by reference. The return
    // that follows matters: falling through would store a second time, with a value that has
    // already been moved from.
    run_now<void>([&] { return persistent->store_now(key, std::move(converted)); }, prefix);
    return;
  }
  // Here the key and value are moved into the operation, which may run on another thread and so
  // must not refer to this function's locals.
  run_engine<void>(self.runtime, memory->store(std::move(key), std::move(converted)), prefix);
}

template <typename Object>
py::object recall_value(Object& self, std::string key) {
  constexpr std::string_view prefix = "memory recall failed: ";
  auto memory = self.memory;  // kept while the interpreter lock is released
  std::optional<core::Value> value;
  if (auto* persistent = persistent_here(self)) {
    value = run_now<std::optional<core::Value>>([&] { return persistent->retrieve_now(key); }, prefix);
  } else {
    value = run_engine<std::optional<core::Value>>(self.runtime, memory->retrieve(std::move(key)), prefix);
  }
  // A missing key is a normal result and becomes None; failures inside the engine are reported by
  // the run calls above with the recall prefix. The Python value is built only after the engine
  // call has returned, when the interpreter lock is held again.
  if (!value) return py::none();
  return json_value_to_py(*value);
}

// PersistentMemory's store and recall on the interpreter's vectorcall road (the calls an
// agent's loop makes most): an exact str key by position; other calls take the bound methods.
SlowMethod slow_persistent_store;
// Each slot belongs to one fast function. It is handed to install_fast_method together with that
// function and used by call_slow whenever the fast conditions are not met.
SlowMethod slow_persistent_recall;

PyObject* fast_persistent_store(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PersistentObject* object = cpp_self<PersistentObject>(self);
  std::string_view key;
  // The count is tested before args[0] is read, so a call without arguments never touches the
  // array. Keyword arguments are not counted in nargs: store(key="a", value=1) arrives with nargs
  // 0 and a kwnames tuple, and takes the bound method, which also produces the usual argument
  // errors.
  if (object == nullptr || nargs != 2 || kwnames != nullptr || !fast_text(args[0], key)) {
    return call_slow(slow_persistent_store, self, args, nargs, kwnames);
  }
  return fast_result([&] {
    // The view does not own its characters, so the key is copied into a string before store_value
    // can release the interpreter lock.
    store_value(*object, std::string(key), args[1]);
    return py::none();
  });
}

// The same scheme as the store version with one positional argument. Both paths end in
// recall_value, so they give the same results and differ only in how the arguments are read.
PyObject* fast_persistent_recall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PersistentObject* object = cpp_self<PersistentObject>(self);
  std::string_view key;
  if (object == nullptr || nargs != 1 || kwnames != nullptr || !fast_text(args[0], key)) {
    return call_slow(slow_persistent_recall, self, args, nargs, kwnames);
  }
  return fast_result([&] { return recall_value(*object, std::string(key)); });
}

// Shared by the ordinary bindings and the fast replacements, so help() shows the same text
// whichever is installed.
constexpr const char* kStoreDoc = "Store a value under the given key.";
constexpr const char* kRecallDoc = "Retrieve a value by key. Returns None if not found.";

// The five methods of the three value memories.
template <typename Object>
void define_value_methods(py::class_<Object>& cls) {
  // The key is read before store_value converts the value, so a bad key is reported first. The
  // c_str() pointer is valid only until def returns, which is enough because pybind11 copies the
  // doc text.
  cls.def(
      "store",
      [](Object& self, py::handle key, py::handle value) { store_value(self, key_argument(key), value); },
      py::arg("key"), py::arg("value"), signature_doc("store", "$self, key, value", kStoreDoc).c_str());
  cls.def(
      "recall", [](Object& self, py::handle key) { return recall_value(self, key_argument(key)); },
      py::arg("key"), signature_doc("recall", "$self, key", kRecallDoc).c_str());
  cls.def(
      "remove",
      [](Object& self, py::handle key) {
        std::string text = key_argument(key);
        // Copied for the same reason as in store_value: the operation must keep its store even if
        // the Python object goes away while the lock is released.
        auto memory = self.memory;
        run_engine<void>(self.runtime, memory->remove(std::move(text)), "memory remove failed: ");
      },
      py::arg("key"), signature_doc("remove", "$self, key", "Remove a value by key.").c_str());
  cls.def(
      "keys",
      [](Object& self) {
        auto memory = self.memory;
        // The keys arrive as a C++ vector and become Python strings only after the engine call is
        // over. The list is a snapshot that later stores or removes do not alter.
        auto keys = run_engine<std::vector<std::string>>(self.runtime, memory->keys(), "memory keys failed: ");
        py::list out;
        for (const auto& key : keys) out.append(to_py_str(key));
        return out;
      },
      signature_doc("keys", "$self", "List all keys in memory.").c_str());
  cls.def(
      "clear",
      [](Object& self) {
        auto memory = self.memory;
        run_engine<void>(self.runtime, memory->clear(), "memory clear failed: ");
      },
      signature_doc("clear", "$self", "Clear all data in memory.").c_str());
}

// Object is the wrapper registered with pybind11 and Store the engine class behind it. Only stores
// with a default constructor fit, which is why PersistentMemory has its own function.
template <typename Object, typename Store>
py::handle plain_memory_type(ClassType& cell, py::module_ module, const char* name, const char* doc) {
  return cell.get_or_create([&] {
    DocOptions options;
    std::string text = class_doc(std::string(name) + "()", std::string(doc) + kGovernanceSection);
    py::class_<Object> cls(module, name, text.c_str(), py::is_final());
    cls.def(py::init([] {
      // The object is first built with a null store and filled on the next line. No method can see
      // the null, since Python receives the object only after both steps.
      auto object = std::make_unique<Object>(Object{nullptr, memory_runtime()});
      object->memory = std::make_shared<Store>();
      return object;
    }));
    define_value_methods(cls);
    // The lambda keeps its own copy of the name because it lives as long as the class, whereas the
    // parameter is only a pointer from the caller.
    cls.def("__repr__", [name = std::string(name)](Object&) { return name + "()"; });
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

// ---- UnifiedMemory ----

py::object make_unified(std::shared_ptr<morvel_agents::UnifiedMemory> memory) {
  (void)unified_class.get();
  // py::cast takes over ownership from the unique_ptr, and it can wrap a UnifiedObject only once
  // that class has been registered with pybind11, hence the class lookup just before.
  auto object = std::make_unique<UnifiedObject>(UnifiedObject{std::move(memory), memory_runtime()});
  return py::cast(std::move(object));
}

// For the factories that can fail: an engine error becomes a RuntimeError with its message. The
// result is taken by value so that its pointer can be moved on without another reference.
py::object unified_or_raise(std::expected<std::shared_ptr<morvel_agents::UnifiedMemory>, morvel::AgentError> made) {
  if (!made) throw_python(PyExc_RuntimeError, made.error().message());
  return make_unified(std::move(*made));
}

constexpr const char* kUnifiedDoc =
    "Unified memory over one back-end, chosen by a factory.\n"
    "\n"
    "Factories:\n"
    "    UnifiedMemory.session()     in-memory, single owner\n"
    "    UnifiedMemory.shared()      thread-safe, multi-agent\n"
    "    UnifiedMemory.persistent()  file-backed (JSON or SQLite)\n"
    "    UnifiedMemory.auto()        auto-select from the settings\n"
    "\n"
    "Example:\n"
    "    >>> mem = UnifiedMemory.session()\n"
    "    >>> mem.store(\"key\", \"value\")\n"
    "    >>> mem.retrieve(\"key\")\n"
    "    'value'\n"
    "\n"
    "This class is a raw data endpoint: ``store`` is not governed; the agent loop puts\n"
    "a governed agent's memory writes to governance before it writes.";

// ---- AgentInterrupt ----

constexpr const char* kInterruptDoc =
    "AgentInterrupt(governance=None, role_address=None)\n--\n\n"
    "Unified interrupt interface with graceful shutdown and checkpointing.\n"
    "\n"
    "Example:\n"
    "    >>> interrupt = AgentInterrupt()\n"
    "    >>> interrupt.is_interrupted\n"
    "    False\n"
    "    >>> interrupt.request_interrupt()\n"
    "    >>> interrupt.is_interrupted\n"
    "    True\n"
    "\n"
    "Governance is optional and fail-closed: with both ``governance`` and\n"
    "``role_address`` every checkpoint snapshot write is gated against that engine;\n"
    "with neither the behaviour is ungoverned; one without the other raises ValueError.";

// Passed through signature_doc when bound, so it has no signature line of its own, unlike
// kInterruptDoc, which goes to the class directly and must contain one.
constexpr const char* kCheckpointOnInterruptDoc =
    "Configures automatic checkpointing (W1f): when this interrupt fires,\n"
    "every key of ``data`` is saved to ``memory`` under the ``_checkpoint`` prefix.\n"
    "\n"
    "With governance, the whole snapshot is gated as one memory-write effect named\n"
    "``memory_write:checkpoint`` before any key is written; a refusal skips the whole\n"
    "snapshot.\n"
    "\n"
    "Example:\n"
    "    >>> mem = UnifiedMemory.session()\n"
    "    >>> interrupt = AgentInterrupt()\n"
    "    >>> interrupt.checkpoint_on_interrupt(mem, {\"state\": \"active\", \"step\": \"3\"})\n"
    "    >>> interrupt.request_interrupt()\n"
    "    >>> mem.retrieve(\"_checkpoint.state\")\n"
    "    'active'";

constexpr const char* kGracefulDoc =
    "Request a graceful shutdown after the given number of seconds.\n"
    "\n"
    "Returns at once; the interrupt fires when the time has passed. A pending\n"
    "shutdown cannot be cancelled. A ``timeout_secs`` not representable as a\n"
    "duration (negative, NaN, infinite or too large) raises ValueError.";

// The type check runs first so that a wrong argument is reported under its parameter name and not
// as a cast error. The reference points into the Python object, so it must not be kept beyond the
// life of that object.
InterruptObject& interrupt_of(const char* name, py::handle value) {
  argument(name, [&] { check_instance(value, interrupt_class.get(), "AgentInterrupt"); });
  return value.cast<InterruptObject&>();
}

}  // namespace

py::handle session_memory_type(py::module_ module) {
  return plain_memory_type<SessionObject, morvel::SessionMemory>(session_class, module, "SessionMemory", kSessionDoc);
}

py::handle shared_memory_type(py::module_ module) {
  return plain_memory_type<SharedObject, morvel::SharedMemory>(shared_class, module, "SharedMemory", kSharedDoc);
}

// Separate from plain_memory_type because construction takes arguments and can fail, and because
// store and recall get fast versions.
py::handle persistent_memory_type(py::module_ module) {
  return persistent_class.get_or_create([&] {
    DocOptions options;
    std::string text = class_doc("PersistentMemory(path, format=\"json\")",
                                 std::string(kPersistentDoc) + kGovernanceSection + kPersistentRaises);
    py::class_<PersistentObject> cls(module, "PersistentMemory", text.c_str(), py::is_final());
    cls.def(py::init([](py::handle path, py::handle format) {
              std::string path_text = argument("path", [&] { return extract_string(path); });
              std::string format_text = argument("format", [&] { return extract_string(format); });
              // The format is checked before anything is opened, so an unknown one raises
              // ValueError without touching the file at the given path.
              const morvel::PersistenceFormat parsed = storage_format(format_text);
              // Created before the store is opened, so a failure here would also leave the file
              // alone.
              GuardedRuntime runtime = memory_runtime();
              auto backend = morvel::open_persistent_memory(path_text, parsed);
              if (!backend) {
                // The message still needs path_text, which is why the path is moved into the
                // object only after this check.
                throw_python(PyExc_RuntimeError, "failed to create PersistentMemory at " + core::debug_str(path_text) +
                                                     ": " + backend.error().message());
              }
              // The path and the opened store are moved into the object. format_text is left
              // intact for lower_format, which parses text that has already passed storage_format
              // above.
              auto object = std::make_unique<PersistentObject>(PersistentObject{
                  std::move(path_text), lower_format(format_text),
                  std::make_shared<morvel::PersistentMemory>(std::move(*backend)), std::move(runtime)});
              return object;
            }),
            py::arg("path"), py::arg_v("format", py::str("json"), "\"json\""));
    define_value_methods(cls);
    // Runs after define_value_methods, which has already bound the ordinary store. Calls that do
    // not fit the fast form go back through the slot passed here, so each fast function must be
    // paired with its own slot.
    install_fast_method(cls, "store", fast_persistent_store, slow_persistent_store,
                        signature_doc("store", "$self, key, value", kStoreDoc));
    install_fast_method(cls, "recall", fast_persistent_recall, slow_persistent_recall,
                        signature_doc("recall", "$self, key", kRecallDoc));
    cls.def("__repr__", [](PersistentObject& self) {
      return ReprBuilder("PersistentMemory").str("path", self.path).str("format", self.format).finish();
    });
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

py::handle unified_memory_type(py::module_ module) {
  return unified_class.get_or_create([&] {
    DocOptions options;
    py::class_<UnifiedObject> cls(module, "UnifiedMemory", kUnifiedDoc, py::is_final());
    // The session and shared factories return a pointer directly and have no error to translate,
    // so they skip unified_or_raise, which the persistent and auto factories need.
    cls.def_static(
        "session", [] { return make_unified(morvel_agents::UnifiedMemory::session()); },
        signature_doc("session", "", "Creates a session-backed UnifiedMemory.").c_str());
    cls.def_static(
        "shared", [] { return make_unified(morvel_agents::UnifiedMemory::shared()); },
        signature_doc("shared", "", "Creates a shared-backed UnifiedMemory.").c_str());
    cls.def_static(
        "persistent",
        [](py::handle path, py::handle format) {
          std::string path_text = argument("path", [&] { return extract_string(path); });
          std::string format_text = argument("format", [&] { return extract_string(format); });
          (void)storage_format(format_text);
          // The format was parsed just above only for its ValueError. Errors from opening the
          // store itself surface as RuntimeError, so the two kinds of failure stay distinct for
          // Python callers.
          return unified_or_raise(morvel_agents::UnifiedMemory::persistent(std::move(path_text), format_text));
        },
        py::arg("path"), py::arg_v("format", py::str("json"), "\"json\""),
        signature_doc("persistent", "path, format=\"json\"", "Creates a persistent-backed UnifiedMemory.").c_str());
    cls.def_static(
        "auto",
        [](py::handle persistence, py::handle shared, py::handle path, py::handle format) {
          morvel_agents::UnifiedMemoryConfig config;
          config.persistence = argument("persistence", [&] { return extract_bool(persistence); });
          config.shared = argument("shared", [&] { return extract_bool(shared); });
          // None becomes an empty optional, so the engine can tell a path that was not given from
          // an empty one.
          config.path = argument("path", [&] { return extract_optional(path, extract_string); });
          config.format = argument("format", [&] { return extract_string(format); });
          (void)storage_format(config.format);
          // The format is checked whatever the other settings are: auto(format="xml") raises
          // ValueError even with persistence left at False. The choice of back-end is made by the
          // engine from the whole config.
          return unified_or_raise(morvel_agents::UnifiedMemory::automatic(config));
        },
        py::arg_v("persistence", py::bool_(false), "False"), py::arg_v("shared", py::bool_(false), "False"),
        py::arg_v("path", py::none(), "None"), py::arg_v("format", py::str("json"), "\"json\""),
        signature_doc("auto", "persistence=False, shared=False, path=None, format=\"json\"",
                      "Auto-select backend based on configuration.")
            .c_str());
    cls.def(
        "store",
        [](UnifiedObject& self, py::handle key, py::handle value) {
          std::string key_text = key_argument(key);
          // Only text is accepted here, while SessionMemory and the other value classes convert
          // any JSON-like value. A dict must be serialised by the caller first.
          std::string value_text = argument("value", [&] { return extract_string(value); });
          auto memory = self.memory;
          run_engine<void>(self.runtime, memory->store(std::move(key_text), core::Value(value_text)), "");
        },
        py::arg("key"), py::arg("value"), signature_doc("store", "$self, key, value", "Store a key-value pair.").c_str());
    cls.def(
        "retrieve",
        [](UnifiedObject& self, py::handle key) -> py::object {
          // The lambda above names its return type because one path returns None and the other a
          // string object.
          std::string key_text = key_argument(key);
          auto memory = self.memory;
          auto value = run_engine<std::optional<core::Value>>(self.runtime, memory->retrieve(std::move(key_text)), "");
          // Only text is this class's to give back; other kinds (a checkpoint's numbers,
          // another writer's objects) read as absent.
          if (!value || !value->is_string()) return py::none();
          // Dereferencing as_str relies on the is_string test above; keep the two together if this
          // is rearranged.
          return to_py_str(*value->as_str());
        },
        py::arg("key"),
        signature_doc("retrieve", "$self, key", "Retrieve a value by key. Returns None if not found.").c_str());
    cls.def(
        "remove",
        [](UnifiedObject& self, py::handle key) {
          std::string key_text = key_argument(key);
          auto memory = self.memory;
          run_engine<void>(self.runtime, memory->remove(std::move(key_text)), "");
        },
        py::arg("key"), signature_doc("remove", "$self, key", "Remove a key.").c_str());
    cls.def(
        "keys",
        [](UnifiedObject& self) {
          auto memory = self.memory;
          // Keys are not filtered by the kind of value behind them, so a listed key can still
          // retrieve as None. A checkpoint entry holding the number 3 is one such case.
          auto keys = run_engine<std::vector<std::string>>(self.runtime, memory->keys(), "");
          py::list out;
          for (const auto& key : keys) out.append(to_py_str(key));
          return out;
        },
        signature_doc("keys", "$self", "List all keys.").c_str());
    cls.def(
        "clear",
        [](UnifiedObject& self) {
          auto memory = self.memory;
          run_engine<void>(self.runtime, memory->clear(), "");
        },
        signature_doc("clear", "$self", "Clear all data.").c_str());
    cls.def_property_readonly(
        "backend_name", [](UnifiedObject& self) { return std::string(self.memory->backend_name()); },
        "The backend name: \"session\", \"shared\", or \"persistent\".");
    cls.def("__repr__", [](UnifiedObject& self) {
      return "UnifiedMemory(backend=" + std::string(self.memory->backend_name()) + ")";
    });
    set_class_module(cls, "builtins");
    // Blocks construction by calling the class from Python, which leaves the factories as the way
    // in. They are unaffected because make_unified wraps a finished C++ object through py::cast.
    forbid_python_construction(cls);
    return py::object(cls);
  });
}

// Returns a share of the store as its base type, so an interrupt can go on writing after the
// Python memory object is gone. The object's runtime is not passed along.
std::shared_ptr<morvel::AgentMemory> unified_memory_of(const char* name, py::handle memory) {
  argument(name, [&] { check_instance(memory, unified_class.get(), "UnifiedMemory"); });
  return memory.cast<UnifiedObject&>().memory;
}

py::handle agent_interrupt_type(py::module_ module) {
  return interrupt_class.get_or_create([&] {
    DocOptions options;
    py::class_<InterruptObject> cls(module, "AgentInterrupt", kInterruptDoc, py::is_final());
    cls.def(py::init([](py::handle governance, py::handle role_address) {
              // The role is read and the governance argument checked before the interrupt is
              // created; the rule that the two belong together is applied after that, on values
              // already known to be of the right kind.
              auto role = argument("role_address", [&] { return extract_optional(role_address, extract_string); });
              llm_area::check_governance_argument(governance);
              auto object = std::make_unique<InterruptObject>();
              // A null interceptor means that no governance was requested, and set_governance is
              // then not called at all.
              if (auto interceptor = llm_area::validate_governance_role_pair(governance, role)) {
                object->interrupt.set_governance(std::move(interceptor));
              }
              return object;
            }),
            py::arg_v("governance", py::none(), "None"), py::arg_v("role_address", py::none(), "None"));
    cls.def(
        "request_interrupt",
        [](InterruptObject& self) {
          // A firing waits for its snapshots, which never need the interpreter lock.
          GilRelease release;
          self.interrupt.request_interrupt();
        },
        signature_doc("request_interrupt", "$self", "Signal an interrupt.").c_str());
    cls.def(
        "clear", [](InterruptObject& self) { self.interrupt.clear(); },
        signature_doc("clear", "$self", "Clear the interrupt flag.").c_str());
    cls.def(
        "chain",
        [](InterruptObject& self, py::handle other) {
          // Both interrupts are used in place and neither is copied, so the link concerns the very
          // object that Python holds as other.
          InterruptObject& chained = interrupt_of("other", other);
          self.interrupt.chain(chained.interrupt);
        },
        py::arg("other"),
        signature_doc("chain", "$self, other", "Chain another interrupt: when this fires, the other also fires.")
            .c_str());
    cls.def(
        "checkpoint_on_interrupt",
        [](InterruptObject& self, py::handle memory, py::handle data) {
          auto target = unified_memory_of("memory", memory);
          py::dict dict = argument("data", [&] { return extract_dict(data); });
          morvel_agents::CheckpointSnapshot snapshot;
          walk_dict(dict.ptr(), [&](PyObject* key, PyObject* value) {
            std::string key_text = argument("data", [&] { return extract_string(py::handle(key)); });
            // Every value is converted at the time of this call, so later changes to the caller's
            // dict do not reach the snapshot. A bad key or value fails here, before the interrupt
            // has been told anything, and leaves its earlier setup as it was.
            snapshot.emplace_back(std::move(key_text), py_any_to_json_value_tuples_as_lists(py::handle(value)));
          });
          // The lock is released only once all Python data has been converted. Being declared
          // after dict, this guard is destroyed first, so the lock is held again when dict drops
          // its reference; moving it above dict would break that.
          GilRelease release;
          self.interrupt.checkpoint_on_interrupt(std::move(target), std::move(snapshot));
        },
        py::arg("memory"), py::arg("data"),
        signature_doc("checkpoint_on_interrupt", "$self, memory, data", kCheckpointOnInterruptDoc).c_str());
    cls.def(
        "request_graceful_shutdown",
        [](InterruptObject& self, py::handle timeout_secs) {
          const double secs = argument("timeout_secs", [&] { return extract_f64(timeout_secs); });
          // Converted and range-checked before scheduling, so a value that is no valid duration
          // never reaches the interrupt. For example, 1.5 becomes a delay of one and a half
          // seconds.
          const core::Duration delay = secs_to_duration("timeout_secs", secs);
          auto scheduled = self.interrupt.request_graceful_shutdown(delay.to_chrono());
          // Reports only a failure to schedule. Since the call does not wait for the delay,
          // nothing that happens when the interrupt fires can be raised from here.
          if (!scheduled) throw_python(PyExc_RuntimeError, scheduled.error());
        },
        py::arg("timeout_secs"),
        signature_doc("request_graceful_shutdown", "$self, timeout_secs", kGracefulDoc).c_str());
    cls.def_property_readonly(
        "is_interrupted", [](InterruptObject& self) { return self.interrupt.is_interrupted(); },
        "Whether the interrupt has been signaled.");
    // Reads the flag at the time of the call and prints it in lower case, so a new object shows
    // interrupted=false while the is_interrupted property returns Python's False.
    cls.def("__repr__", [](InterruptObject& self) {
      return std::string("AgentInterrupt(interrupted=") + (self.interrupt.is_interrupted() ? "true" : "false") + ")";
    });
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

}  // namespace rudivir::python::agent_state
