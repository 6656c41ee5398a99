// Agent checkpoints from Python: the AgentCheckpoint record, whose JSON-valued attributes go
// through Python's json module, and the in-memory and file storages that keep records by id.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_state_area.h"
#include "core/json.h"
#include "morvel/checkpoint.h"
#include "toolkit/py_json.h"

namespace rudivir::python::agent_state {
namespace {

// Python gets a checkpoint object that owns an engine record by value, and two storage classes
// that save, load, list and delete such records. One template supplies the methods of both
// storages. Saving and loading files on a plain thread takes a direct path; other work goes
// through the runtime each storage object owns. Loaded and listed records come back as new Python
// objects, so changing one leaves the stored data alone until it is saved again.
struct CheckpointObject {
  morvel::AgentCheckpoint record;
};

// Tag carries no data. It only makes the two storages distinct C++ types, because pybind11 ties a
// Python class to a C++ type and both would otherwise be the same one.
template <int Tag>
struct StorageObject {
  // The bound methods copy this pointer before they start work, so the storage outlives the call.
  // It is declared before the runtime and is therefore destroyed after it.
  std::shared_ptr<morvel::CheckpointStorage> storage;
  GuardedRuntime runtime;
};
using InMemoryStorageObject = StorageObject<0>;
using FileStorageObject = StorageObject<1>;

ClassType checkpoint_class{"AgentCheckpoint"};
ClassType in_memory_storage_class{"InMemoryCheckpointStorage"};
ClassType file_storage_class{"FileCheckpointStorage"};

// The first line and the "--" after it follow CPython's text signature convention: Python strips
// them from the visible doc and offers them as the signature.
constexpr const char* kCheckpointDoc =
    "AgentCheckpoint(agent_name, model)\n--\n\n"
    "A serializable snapshot of an agent's state at a point in time.\n"
    "\n"
    "Args:\n"
    "    agent_name: The name of the agent.\n"
    "    model: The model name the agent was using.\n"
    "\n"
    "``checkpoint_id`` (a UUID v4) and ``created_at`` are generated automatically.\n"
    "\n"
    "Example:\n"
    "    >>> cp = AgentCheckpoint(\"my-agent\", \"gpt-4o\")\n"
    "    >>> print(cp.checkpoint_id)  # UUID\n"
    "    >>> print(cp.created_at)     # ISO 8601";

// Appended to the docs of both storage classes, hence the blank line at its start.
constexpr const char* kStorageGovernance =
    "\n\nGovernance boundary (by design):\n"
    "    A raw storage endpoint: no operation asks governance for a verdict and\n"
    "    ``save`` is not governed. Checkpoint persistence is gated at the agent layer,\n"
    "    whose own checkpoint saving fails closed; code that uses this class directly\n"
    "    chooses the raw primitive.";

constexpr const char* kFileStorageDoc =
    "FileCheckpointStorage(directory)\n--\n\n"
    "File-based checkpoint storage. Each checkpoint is stored as a JSON file\n"
    "named by its id in the directory.\n"
    "\n"
    "Args:\n"
    "    directory: Path of the directory where checkpoint files are stored.\n"
    "\n"
    "Example:\n"
    "    >>> storage = FileCheckpointStorage(\"/tmp/checkpoints\")\n"
    "    >>> cp_id = storage.save(AgentCheckpoint(\"my-agent\", \"gpt-4o\"))\n"
    "    >>> # written to /tmp/checkpoints/<cp_id>.json";

constexpr const char* kInMemoryStorageDoc =
    "InMemoryCheckpointStorage()\n--\n\n"
    "In-memory checkpoint storage: a map held in process memory.\n"
    "\n"
    "Its data is lost when the process exits; good for testing.\n"
    "\n"
    "Example:\n"
    "    >>> storage = InMemoryCheckpointStorage()\n"
    "    >>> cp_id = storage.save(AgentCheckpoint(\"my-agent\", \"gpt-4o\"))\n"
    "    >>> storage.load(cp_id).agent_name\n"
    "    'my-agent'";

// Each read serializes the value and parses it again, so Python receives a fresh object. Changing
// that object in place, as in cp.metadata["k"] = 1, does not reach the record; the whole attribute
// has to be assigned.
py::object json_property(const core::Value& value) {
  return py_json_loads(core::to_json(value));
}

// json.dumps decides what is accepted; its text is then read as the engine's value. The
// stored value changes only when both succeed.
core::Value json_argument(py::handle value) {
  // Values take their JSON shape on the way in: a tuple (1, 2) is stored as the array [1, 2] and
  // reads back as a list, and a dict key 1 becomes "1".
  std::string text = py_json_dumps(value);
  auto parsed = core::read_json_value(text);
  // The text comes from one JSON implementation and is read by another, so a refusal by the second
  // is reported here, before the caller assigns anything.
  if (!parsed) throw_python(PyExc_RuntimeError, "json parse: " + parsed.error().to_string());
  return std::move(*parsed);
}

// Moves a record into a new Python object that owns it. The class lookup comes first because
// pybind11 cannot cast to an unregistered type, and a storage may load a record before Python code
// has touched AgentCheckpoint.
py::object make_checkpoint(morvel::AgentCheckpoint record) {
  (void)checkpoint_class.get();
  return py::cast(std::make_unique<CheckpointObject>(CheckpointObject{std::move(record)}));
}

// The type is checked before the cast so that the error names the argument and the expected class.
// The result refers into the Python object, so it must not be kept beyond the call that holds that
// object.
const morvel::AgentCheckpoint& checkpoint_argument(py::handle checkpoint) {
  argument("checkpoint", [&] { check_instance(checkpoint, checkpoint_class.get(), "AgentCheckpoint"); });
  return checkpoint.cast<CheckpointObject&>().record;
}

// The member pointer lets one helper serve each JSON-valued attribute. The lambdas capture it by
// value because they outlive this function.
void define_json_property(py::class_<CheckpointObject>& cls, const char* name, core::Value morvel::AgentCheckpoint::*field,
                          const char* get_doc, const char* set_doc) {
  // A Python property has a single docstring, so the getter and setter texts are joined.
  std::string doc = std::string(get_doc) + "\n\n" + set_doc;
  cls.def_property(
      name, [field](CheckpointObject& self) { return json_property(self.record.*field); },
      [field](CheckpointObject& self, py::handle value) { self.record.*field = json_argument(value); }, doc.c_str());
}

// A file storage's file work on a plain thread runs right here with the interpreter lock
// released, rather than handed to the blocking pool and back for every save and load: the
// storage when that is so; null on a runtime's thread (or for another storage), where the
// caller goes through the runtime.
const morvel::FileCheckpointStorage* file_here(const std::shared_ptr<morvel::CheckpointStorage>& storage) {
  // The cast gives null for the in-memory storage, which therefore always takes the runtime path.
  // The returned pointer owns nothing; callers keep their shared_ptr while they use it.
  const auto* file = dynamic_cast<const morvel::FileCheckpointStorage*>(storage.get());
  // Asked anew on each call, since the answer depends on the thread making the call and not on the
  // storage.
  if (file == nullptr || bridge_internal::decide().path != bridge_internal::Path::Direct) return nullptr;
  return file;
}

template <typename Object>
void define_storage_methods(py::class_<Object>& cls, const char* save_doc, const char* load_doc) {
  cls.def(
      "save",
      [](Object& self, py::handle checkpoint) {
        const morvel::AgentCheckpoint& record = checkpoint_argument(checkpoint);
        // Shared by both branches, so a failed save reads the same whichever path it took.
        constexpr std::string_view prefix = "checkpoint save failed: ";
        auto storage = self.storage;
        if (const auto* file = file_here(storage)) {
          // Written out while the interpreter lock keeps the record from changing, so the
          // file work needs no copy of it.
          std::string id = record.checkpoint_id;
          std::string json = morvel::agent_checkpoint_to_json(record);
          // The lambda may capture locals by reference because run_now finishes the work before
          // returning. It uses only the C++ strings prepared above and touches no Python object,
          // as it must with the lock released.
          return run_now<std::string>([&] { return file->save_json_now(id, json); }, prefix);
        }
        // The engine's task gets its own copy, so later changes to the Python checkpoint cannot
        // alter what is being saved.
        morvel::AgentCheckpoint copy = record;
        return run_engine<std::string>(self.runtime, storage->save(std::move(copy)), prefix);
      },
      py::arg("checkpoint"), signature_doc("save", "$self, checkpoint", save_doc).c_str());
  cls.def(
      "load",
      [](Object& self, py::handle checkpoint_id) {
        std::string id = argument("checkpoint_id", [&] { return extract_string(checkpoint_id); });
        constexpr std::string_view prefix = "checkpoint load failed: ";
        auto storage = self.storage;
        if (const auto* file = file_here(storage)) {
          // The file is read into a C++ record first, and only then is the Python object made,
          // which needs the interpreter lock.
          return make_checkpoint(run_now<morvel::AgentCheckpoint>([&] { return file->load_now(id); }, prefix));
        }
        // The id can be moved here because the direct branch has already returned.
        return make_checkpoint(run_engine<morvel::AgentCheckpoint>(self.runtime, storage->load(std::move(id)), prefix));
      },
      py::arg("checkpoint_id"), signature_doc("load", "$self, checkpoint_id", load_doc).c_str());
  cls.def(
      "list",
      [](Object& self, py::handle agent_name) {
        std::string name = argument("agent_name", [&] { return extract_string(agent_name); });
        auto storage = self.storage;
        // Listing has no direct path, so even a file storage on a plain thread goes through the
        // runtime.
        auto records = run_engine<std::vector<morvel::AgentCheckpoint>>(self.runtime, storage->list(std::move(name)),
                                                                        "checkpoint list failed: ");
        py::list out;
        // Each record is moved into its own Python object once the engine has finished. An agent
        // without checkpoints gives an empty list.
        for (auto& record : records) out.append(make_checkpoint(std::move(record)));
        return out;
      },
      py::arg("agent_name"),
      signature_doc("list", "$self, agent_name", "List all checkpoints for a given agent name.").c_str());
  cls.def(
      "delete",
      [](Object& self, py::handle checkpoint_id) {
        std::string id = argument("checkpoint_id", [&] { return extract_string(checkpoint_id); });
        auto storage = self.storage;
        // Like list, this goes through the runtime for both storages. Nothing is returned, so
        // Python sees None.
        run_engine<void>(self.runtime, storage->remove(std::move(id)), "checkpoint delete failed: ");
      },
      py::arg("checkpoint_id"),
      signature_doc("delete", "$self, checkpoint_id", "Delete a checkpoint by its ID.").c_str());
}

}  // namespace

py::handle agent_checkpoint_type(py::module_ module) {
  return checkpoint_class.get_or_create([&] {
    DocOptions options;
    // Marked final, so Python code cannot subclass it. The storage classes below are closed in the
    // same way.
    py::class_<CheckpointObject> cls(module, "AgentCheckpoint", kCheckpointDoc, py::is_final());
    // Parameters are taken as raw handles and converted inside argument(), which ties a conversion
    // error to the parameter's name.
    cls.def(py::init([](py::handle agent_name, py::handle model) {
              std::string name = argument("agent_name", [&] { return extract_string(agent_name); });
              std::string model_name = argument("model", [&] { return extract_string(model); });
              // Creation can fail, and then no Python object is made and the engine's message is
              // raised as a RuntimeError.
              auto record = morvel::AgentCheckpoint::create(std::move(name), std::move(model_name));
              if (!record) throw_python(PyExc_RuntimeError, record.error().message());
              return std::make_unique<CheckpointObject>(CheckpointObject{std::move(*record)});
            }),
            py::arg("agent_name"), py::arg("model"));
    cls.def_property_readonly(
        "checkpoint_id", [](CheckpointObject& self) { return self.record.checkpoint_id; },
        "Unique identifier for this checkpoint (UUID v4).");
    cls.def_property_readonly(
        "agent_name", [](CheckpointObject& self) { return self.record.agent_name; },
        "Name of the agent that created this checkpoint.");
    cls.def_property_readonly(
        "model", [](CheckpointObject& self) { return self.record.model; }, "The model name the agent was using.");
    cls.def_property_readonly(
        "created_at", [](CheckpointObject& self) { return self.record.created_at; },
        "ISO 8601 timestamp of when the checkpoint was created.");
    // These attributes are the writable part of a checkpoint. The id, agent name, model and
    // creation time above have no setter and stay as the record was created or loaded.
    define_json_property(cls, "memory_snapshot", &morvel::AgentCheckpoint::memory_snapshot,
                         "Serialized memory snapshot as a Python dict/value.", "Set the memory snapshot from a Python dict.");
    define_json_property(cls, "tool_state", &morvel::AgentCheckpoint::tool_state,
                         "Serialized tool state as a Python dict/value.", "Set the tool state from a Python dict.");
    define_json_property(cls, "metadata", &morvel::AgentCheckpoint::metadata, "Arbitrary metadata as a Python dict/value.",
                         "Set metadata from a Python dict.");
    // Uses the same serializer as the direct file save, so for an unchanged record this is the
    // text that path hands to the storage.
    cls.def(
        "to_json", [](CheckpointObject& self) { return morvel::agent_checkpoint_to_json(self.record); },
        signature_doc("to_json", "$self", "Serialize the checkpoint to a JSON string.").c_str());
    cls.def("__repr__", [](CheckpointObject& self) {
      return ReprBuilder("AgentCheckpoint")
          .str("id", self.record.checkpoint_id)
          .str("agent", self.record.agent_name)
          .str("model", self.record.model)
          .finish();
    });
    // Makes the class report builtins as its module instead of the extension module it is defined
    // in.
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

py::handle in_memory_checkpoint_storage_type(py::module_ module) {
  return in_memory_storage_class.get_or_create([&] {
    DocOptions options;
    // A local string is enough here because pybind11 copies the class doc when it creates the
    // type.
    std::string doc = std::string(kInMemoryStorageDoc) + kStorageGovernance;
    py::class_<InMemoryStorageObject> cls(module, "InMemoryCheckpointStorage", doc.c_str(), py::is_final());
    cls.def(py::init([] {
      // Each Python object gets a new storage and a new runtime, so two instances do not share
      // checkpoints. An exception from creating the runtime is not caught here and is left to
      // pybind11's own translation.
      return std::make_unique<InMemoryStorageObject>(InMemoryStorageObject{
          std::make_shared<morvel::InMemoryCheckpointStorage>(), GuardedRuntime::create("rudivir-checkpoint")});
    }));
    // Both storage classes get the same four methods; only the save and load docs differ.
    define_storage_methods(cls, "Save a checkpoint. Returns the checkpoint ID.",
                           "Load a checkpoint by its ID.\n\nRaises:\n    RuntimeError: If the checkpoint is not found.");
    cls.def("__repr__", [](InMemoryStorageObject&) { return "InMemoryCheckpointStorage()"; });
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

py::handle file_checkpoint_storage_type(py::module_ module) {
  return file_storage_class.get_or_create([&] {
    DocOptions options;
    std::string doc = std::string(kFileStorageDoc) + kStorageGovernance;
    py::class_<FileStorageObject> cls(module, "FileCheckpointStorage", doc.c_str(), py::is_final());
    cls.def(py::init([](py::handle directory) {
              std::string path = argument("directory", [&] { return extract_string(directory); });
              // The path is passed on as given, with no check here that the directory exists.
              return std::make_unique<FileStorageObject>(FileStorageObject{
                  std::make_shared<morvel::FileCheckpointStorage>(std::move(path)),
                  GuardedRuntime::create("rudivir-checkpoint")});
            }),
            py::arg("directory"));
    define_storage_methods(cls, "Save a checkpoint to a file. Returns the checkpoint ID.", "Load a checkpoint by its ID.");
    // The directory is left out of the text, so two file storages look alike when printed.
    cls.def("__repr__", [](FileStorageObject&) { return "FileCheckpointStorage(...)"; });
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

}  // namespace rudivir::python::agent_state
