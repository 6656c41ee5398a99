/*
 * Builds six immutable Python classes over the durability engine's value types and carries those
 * values across the language border. Constructors convert their arguments first and then store an
 * engine value in a ValueObject, from which getters build fresh Python objects at each read.
 * Values coming in pass through the extract functions, which hand out copies; values going out are
 * moved into new instances by the make and list functions. Both directions look the class up in
 * its ClassType, so the matching type function has to run first. No method changes a stored value:
 * the query's with_ methods return altered copies.
 */
#include "durability/record_classes.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "durability/internal/value_object.h"
#include "toolkit/binding.h"

namespace rudivir::python::durability {
namespace {

using stores::ExecutionStatus;
using runtime::CheckpointPolicy;
using namespace internal;

using StatusObject = ValueObject<ExecutionStatus>;
using RecordObject = ValueObject<stores::ExecutionRecord>;
using QueryObject = ValueObject<stores::ExecutionQuery>;
using PolicyObject = ValueObject<CheckpointPolicy>;
using CheckpointObject = ValueObject<core::WorkflowCheckpoint>;
using EntryObject = ValueObject<stores::DeadLetterEntry>;

// One slot per class, filled by the type functions near the end of the file. value_equality
// captures two of them by reference while their class is still being defined; this works because
// they have static storage and are read only when Python compares two objects.
ClassType execution_status_class{"ExecutionStatus"};
ClassType execution_record_class{"ExecutionRecord"};
ClassType execution_query_class{"ExecutionQuery"};
ClassType checkpoint_policy_class{"CheckpointPolicy"};
ClassType workflow_checkpoint_class{"WorkflowCheckpoint"};
ClassType dead_letter_entry_class{"DeadLetterEntry"};

// ---- ExecutionStatus -------------------------------------------------------

// The lower-case word or the capitalised name, exactly.
std::optional<ExecutionStatus> parse_status_word(std::string_view text) {
  // Only the lower-case spellings are listed here. "running" matches the first row, while
  // "Running" matches none and is left to the engine's parser after the loop, whose empty result
  // means an unknown word.
  static constexpr std::array<std::pair<std::string_view, ExecutionStatus>, 4> kLower = {{
      {"running", ExecutionStatus::Running},
      {"completed", ExecutionStatus::Completed},
      {"failed", ExecutionStatus::Failed},
      {"cancelled", ExecutionStatus::Cancelled},
  }};
  for (const auto& [word, status] : kLower) {
    if (text == word) return status;
  }
  return stores::parse_execution_status(text);
}

py::object define_execution_status(py::module_ module) {
  DocOptions options;
  py::class_<StatusObject> cls(
      module, "ExecutionStatus",
      signature_doc("ExecutionStatus", "kind",
                    "Status of a workflow execution.\n\n"
                    "Variants: \"running\", \"completed\", \"failed\", \"cancelled\".")
          .c_str());
  cls.def(py::init([](py::handle kind) {
            // The view points at text owned by the Python string, so it is used only within this
            // call, while the caller still holds the argument. What gets stored is the parsed
            // enum, not the text.
            std::string_view text = argument("kind", [&] { return extract_str(kind); });
            auto status = parse_status_word(text);
            if (!status) {
              // The rejected text is quoted through debug_quoted, so an empty word or stray
              // whitespace stays visible in the message.
              throw_python(PyExc_ValueError,
                           "execution status must be 'running', 'completed', 'failed', or 'cancelled', got " +
                               debug_quoted(text));
            }
            auto object = std::make_unique<StatusObject>();
            object->value = *status;
            return object;
          }),
          py::arg("kind"), signature_doc("__init__", "self, kind").c_str());
  getter(cls, "kind", "The status kind as a lowercase string.",
         [](ExecutionStatus s) { return to_py_str(stores::execution_status_text(s)); });
  // Written out by hand because the getter helper makes properties and the repr helper is tied to
  // __repr__; it therefore takes its own shared borrow, as those helpers do.
  cls.def(
      "__str__",
      [](StatusObject& self) {
        SharedBorrow borrow(self.borrow);
        return to_py_str(stores::execution_status_text(self.value));
      },
      signature_doc("__str__", "self").c_str());
  repr(cls, [](ExecutionStatus s) {
    return "ExecutionStatus(" + debug_quoted(stores::execution_status_text(s)) + ")";
  });
  // Equality compares the enum, not the word it came from, so ExecutionStatus("Failed") equals
  // ExecutionStatus("failed"). Against a plain str the method returns NotImplemented, and a
  // comparison with "failed" ends up False.
  value_equality(cls, execution_status_class);
  set_class_module(cls, "builtins");
  return py::object(cls);
}

// ---- ExecutionRecord -------------------------------------------------------

py::object optional_text(const std::optional<std::string>& text) {
  // Keeps "not set" apart from "set but empty": the first becomes None, the second an empty str.
  if (!text) return py::none();
  return to_py_str(*text);
}

py::object define_execution_record(py::module_ module) {
  DocOptions options;
  py::class_<RecordObject> cls(module, "ExecutionRecord",
                               signature_doc("ExecutionRecord", "run_id, workflow_hash, status, node_count",
                                             "A record of a single workflow execution.")
                                   .c_str());
  cls.def(py::init([](py::handle run_id, py::handle workflow_hash, py::handle status, py::handle node_count) {
            // Arguments are converted in signature order and the status word is parsed last. A
            // call with both an unknown status word and a node_count that cannot be converted
            // therefore reports node_count.
            std::string run = argument("run_id", [&] { return extract_string(run_id); });
            std::string hash = argument("workflow_hash", [&] { return extract_string(workflow_hash); });
            // The status is taken as text, not as an ExecutionStatus object, and the status getter
            // returns text as well. Both spellings that ExecutionStatus takes work here, since the
            // same parser is used.
            std::string_view word = argument("status", [&] { return extract_str(status); });
            std::uint64_t nodes = argument("node_count", [&] { return extract_u64(node_count); });
            auto parsed = parse_status_word(word);
            if (!parsed) throw_python(PyExc_ValueError, "invalid status: " + debug_quoted(word));
            auto object = std::make_unique<RecordObject>();
            // The engine's create builds the whole record from these four values; the constructor
            // sets no other field, so the remaining getters show whatever create left there.
            object->value = stores::ExecutionRecord::create(std::move(run), std::move(hash), *parsed, nodes);
            return object;
          }),
          py::arg("run_id"), py::arg("workflow_hash"), py::arg("status"), py::arg("node_count"),
          signature_doc("__init__", "self, run_id, workflow_hash, status, node_count").c_str());
  using R = stores::ExecutionRecord;
  getter(cls, "run_id", [](const R& r) { return to_py_str(r.run_id); });
  getter(cls, "workflow_hash", [](const R& r) { return to_py_str(r.workflow_hash); });
  getter(cls, "status", [](const R& r) { return to_py_str(stores::execution_status_text(r.status)); });
  getter(cls, "started_at", [](const R& r) { return to_py_str(r.started_at); });
  getter(cls, "completed_at", [](const R& r) { return optional_text(r.completed_at); });
  // The return type is spelled out because the two branches yield different pybind11 types, none
  // and int_, from which a lambda cannot deduce a common one. Testing the optional keeps a
  // duration of 0 as 0 instead of None.
  getter(cls, "duration_us", [](const R& r) -> py::object {
    if (!r.duration_us) return py::none();
    return py::int_(*r.duration_us);
  });
  getter(cls, "node_count", [](const R& r) { return py::int_(r.node_count); });
  getter(cls, "error", [](const R& r) { return optional_text(r.error); });
  // Each read builds a new dict, so changing the returned one leaves the record untouched, and a
  // loop over many keys does better to read the property once.
  getter(cls, "metadata", [](const R& r) {
    py::dict out;
    for (const auto& [key, value] : r.metadata) out[to_py_str(key)] = to_py_str(value);
    return out;
  });
  repr(cls, [](const R& r) {
    return "ExecutionRecord(run_id=" + debug_quoted(r.run_id) +
           ", status=" + debug_quoted(stores::execution_status_text(r.status)) +
           ", nodes=" + std::to_string(r.node_count) + ")";
  });
  set_class_module(cls, "builtins");
  return py::object(cls);
}

// ---- ExecutionQuery --------------------------------------------------------

using Query = stores::ExecutionQuery;

// A builder method: converts its one argument, then returns a changed copy.
template <class Convert, class Apply>
void builder(py::class_<QueryObject>& cls, const char* name, const char* arg, const char* doc, Convert convert,
             Apply apply) {
  // The lambda keeps the arg pointer for as long as the class lives, so callers must pass a string
  // literal or other static text. name and doc are needed only during the registration.
  cls.def(
      name,
      [arg, convert, apply](QueryObject& self, py::handle value) {
        // Conversion comes first and outside the borrow: a bad argument raises before anything is
        // copied, with the argument's name available to the error.
        auto converted = argument(arg, [&] { return convert(value); });
        // Declared outside the block so that it survives the borrow, which ends as soon as the
        // copy is made. The change is then applied to the copy alone: in
        // q.with_status("failed").with_limit(10), q keeps its own filters and two new queries are
        // made.
        Query copy;
        {
          SharedBorrow borrow(self.borrow);
          copy = self.value;
        }
        apply(copy, std::move(converted));
        return make_object(execution_query_class, std::move(copy));
      },
      py::arg(arg), signature_doc(name, std::string("self, ") + arg, doc).c_str());
}

py::object define_execution_query(py::module_ module) {
  DocOptions options;
  py::class_<QueryObject> cls(module, "ExecutionQuery",
                              signature_doc("ExecutionQuery", "",
                                            "Query parameters for searching execution records.\n\n"
                                            "All fields are optional filters (logical AND). An empty query "
                                            "matches all.")
                                  .c_str());
  // Starts from the engine's default query, so its default limit applies until with_limit replaces
  // it.
  cls.def(py::init([] { return std::make_unique<QueryObject>(); }), signature_doc("__init__", "self").c_str());
  builder(
      cls, "with_status", "status", "Filter by execution status.",
      [](py::handle v) {
        // Parsing inside the conversion step means an unknown word raises before the query is
        // copied. A second with_status replaces the first instead of adding an alternative,
        // because the field holds one status.
        std::string_view text = extract_str(v);
        auto status = parse_status_word(text);
        if (!status) throw_python(PyExc_ValueError, "invalid status: " + std::string(text));
        return *status;
      },
      [](Query& q, ExecutionStatus s) { q.status = s; });
  // The text is stored as given; this step requires a string but does not parse it as a time. The
  // same holds for with_until.
  builder(cls, "with_since", "since", "Filter by start time lower bound (ISO 8601 string).",
          [](py::handle v) { return extract_string(v); }, [](Query& q, std::string s) { q.since = std::move(s); });
  builder(cls, "with_until", "until", "Filter by start time upper bound (ISO 8601 string).",
          [](py::handle v) { return extract_string(v); }, [](Query& q, std::string s) { q.until = std::move(s); });
  builder(cls, "with_limit", "limit", "Set the maximum number of results.",
          [](py::handle v) { return extract_u64(v); },
          [](Query& q, std::uint64_t limit) { q.limit = static_cast<std::size_t>(limit); });
  builder(cls, "with_workflow_hash", "hash", "Filter by workflow hash.",
          [](py::handle v) { return extract_string(v); },
          [](Query& q, std::string h) { q.workflow_hash = std::move(h); });
  // Shows only the limit, so two queries with different filters can print the same text.
  repr(cls, [](const Query& q) { return "ExecutionQuery(limit=" + std::to_string(q.limit) + ")"; });
  set_class_module(cls, "builtins");
  return py::object(cls);
}

// ---- CheckpointPolicy ------------------------------------------------------

constexpr std::array<std::pair<std::string_view, CheckpointPolicy>, 3> kPolicies = {{
    {"never", CheckpointPolicy::Never},
    {"per_level", CheckpointPolicy::PerLevel},
    {"per_node", CheckpointPolicy::PerNode},
}};

// Reads the table in the opposite direction to the constructor, so both share one list of
// spellings. PerLevel, for instance, matches the second row and gives "per_level".
std::string_view policy_name(CheckpointPolicy policy) {
  for (const auto& [name, value] : kPolicies) {
    if (value == policy) return name;
  }
  // Reached only by a value with no row in the table. A new policy needs its row there, or it will
  // read back as "never" in kind, str and repr.
  return "never";
}

py::object define_checkpoint_policy(py::module_ module) {
  DocOptions options;
  py::class_<PolicyObject> cls(module, "CheckpointPolicy",
                               signature_doc("CheckpointPolicy", "kind",
                                             "Controls when the runtime persists workflow checkpoints.\n\n"
                                             "Kinds:\n"
                                             "    \"never\": no checkpoints (the runtime's default).\n"
                                             "    \"per_level\": after every execution level.\n"
                                             "    \"per_node\": after every node.")
                                   .c_str());
  cls.def(py::init([](py::handle kind) {
            std::string_view text = argument("kind", [&] { return extract_str(kind); });
            // The match is exact and case-sensitive: "per_node" is found in the third row, whereas
            // "Per_Node" runs through all three and falls to the error below.
            for (const auto& [name, value] : kPolicies) {
              if (text == name) {
                auto object = std::make_unique<PolicyObject>();
                object->value = value;
                return object;
              }
            }
            // This message lists the words by hand, as does the class doc, so both must be updated
            // along with the table. The throw also ends the lambda, which has no value to return
            // once the loop finds nothing.
            throw_python(PyExc_ValueError,
                         "checkpoint policy must be 'never', 'per_level', or 'per_node', got " + debug_quoted(text));
          }),
          py::arg("kind"), signature_doc("__init__", "self, kind").c_str());
  getter(cls, "kind", "The policy kind as a string.", [](CheckpointPolicy p) { return to_py_str(policy_name(p)); });
  cls.def(
      "__str__",
      [](PolicyObject& self) {
        SharedBorrow borrow(self.borrow);
        return to_py_str(policy_name(self.value));
      },
      signature_doc("__str__", "self").c_str());
  repr(cls, [](CheckpointPolicy p) { return "CheckpointPolicy(" + debug_quoted(policy_name(p)) + ")"; });
  // Makes policies comparable by value, as with ExecutionStatus. The record, query, checkpoint and
  // dead letter classes do not call this and keep Python's default comparison by identity.
  value_equality(cls, checkpoint_policy_class);
  set_class_module(cls, "builtins");
  return py::object(cls);
}

// ---- WorkflowCheckpoint ----------------------------------------------------

py::object define_workflow_checkpoint(py::module_ module) {
  DocOptions options;
  py::class_<CheckpointObject> cls(
      module, "WorkflowCheckpoint",
      signature_doc("WorkflowCheckpoint", "run_id, workflow_hash",
                    "Captured state of a workflow execution at a point in time.\n\n"
                    "Holds enough to resume execution from the exact point where it was taken.")
          .c_str());
  cls.def(py::init([](py::handle run_id, py::handle workflow_hash) {
            std::string run = argument("run_id", [&] { return extract_string(run_id); });
            std::string hash = argument("workflow_hash", [&] { return extract_string(workflow_hash); });
            auto object = std::make_unique<CheckpointObject>();
            // Only the two identifiers come from Python. The level, the node lists and the other
            // fields start as the engine's create leaves them, since the class offers no way to
            // set them.
            object->value = core::WorkflowCheckpoint::create(std::move(run), std::move(hash));
            return object;
          }),
          py::arg("run_id"), py::arg("workflow_hash"),
          signature_doc("__init__", "self, run_id, workflow_hash").c_str());
  using C = core::WorkflowCheckpoint;
  getter(cls, "checkpoint_id", "The checkpoint ID (UUID).", [](const C& c) { return to_py_str(c.checkpoint_id); });
  getter(cls, "run_id", "The workflow run ID.", [](const C& c) { return to_py_str(c.run_id); });
  getter(cls, "workflow_hash", "The workflow definition hash.", [](const C& c) { return to_py_str(c.workflow_hash); });
  getter(cls, "current_level", "The current execution level.", [](const C& c) { return py::int_(c.current_level); });
  getter(cls, "version", "The schema version.", [](const C& c) { return py::int_(c.version); });
  getter(cls, "created_at", "ISO 8601 timestamp of when the checkpoint was created.",
         [](const C& c) { return to_py_str(c.created_at); });
  getter(cls, "pending_node_ids", "Node IDs that are still pending.", [](const C& c) {
    // The list is created at full length with empty slots, so the loop must fill each index before
    // the list is returned. With no pending nodes the loop is skipped and Python gets an empty
    // list.
    py::list out(c.pending_node_ids.size());
    for (std::size_t i = 0; i < c.pending_node_ids.size(); ++i) out[i] = to_py_str(c.pending_node_ids[i]);
    return out;
  });
  // Converts the outputs of all completed nodes on each access, so the cost grows with the
  // checkpoint. The result is a separate copy, and editing it does not alter what a resume would
  // read.
  getter(cls, "completed_nodes", "Completed node outputs as a dict of dicts.", [](const C& c) {
    py::dict out;
    for (const auto& [node, outputs] : c.completed_nodes) out[to_py_str(node)] = json_object_to_py_dict(outputs);
    return out;
  });
  // Prints the sizes of the two node collections instead of their contents, which keeps the text
  // short for large workflows.
  repr(cls, [](const C& c) {
    return "WorkflowCheckpoint(run_id=" + debug_quoted(c.run_id) + ", level=" + std::to_string(c.current_level) +
           ", completed=" + std::to_string(c.completed_nodes.size()) +
           ", pending=" + std::to_string(c.pending_node_ids.size()) + ")";
  });
  set_class_module(cls, "builtins");
  return py::object(cls);
}

// ---- DeadLetterEntry -------------------------------------------------------

py::object define_dead_letter_entry(py::module_ module) {
  DocOptions options;
  py::class_<EntryObject> cls(module, "DeadLetterEntry",
                              signature_doc("DeadLetterEntry", "run_id, workflow_hash, error",
                                            "A single entry in the dead letter queue representing a failed "
                                            "execution.")
                                  .c_str());
  cls.def(py::init([](py::handle run_id, py::handle workflow_hash, py::handle error) {
            std::string run = argument("run_id", [&] { return extract_string(run_id); });
            std::string hash = argument("workflow_hash", [&] { return extract_string(workflow_hash); });
            std::string message = argument("error", [&] { return extract_string(error); });
            auto object = std::make_unique<EntryObject>();
            // The engine's create fills in what is not passed here, such as the id, failure time
            // and retry count read by the getters below. The strings are moved because they are
            // not used again.
            object->value = stores::DeadLetterEntry::create(std::move(run), std::move(hash), std::move(message));
            return object;
          }),
          py::arg("run_id"), py::arg("workflow_hash"), py::arg("error"),
          signature_doc("__init__", "self, run_id, workflow_hash, error").c_str());
  using E = stores::DeadLetterEntry;
  getter(cls, "id", [](const E& e) { return to_py_str(e.id); });
  getter(cls, "run_id", [](const E& e) { return to_py_str(e.run_id); });
  getter(cls, "workflow_hash", [](const E& e) { return to_py_str(e.workflow_hash); });
  getter(cls, "error", [](const E& e) { return to_py_str(e.error); });
  getter(cls, "failed_at", [](const E& e) { return to_py_str(e.failed_at); });
  getter(cls, "retry_count", [](const E& e) { return py::int_(e.retry_count); });
  // Includes the full error text, quoted and not shortened, so a long engine message gives an
  // equally long repr.
  repr(cls, [](const E& e) {
    return "DeadLetterEntry(run_id=" + debug_quoted(e.run_id) + ", error=" + debug_quoted(e.error) +
           ", retries=" + std::to_string(e.retry_count) + ")";
  });
  set_class_module(cls, "builtins");
  return py::object(cls);
}

// Takes the vector by value so that its elements can be moved into their Python wrappers one by
// one without copying; callers should move their vector in.
template <class V>
py::list to_py_list(ClassType& cls, std::vector<V> values) {
  py::list out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // PyList_SET_ITEM takes over the reference, which is why release() gives it up; without that
    // the wrapper would be freed twice. The macro skips bounds checks and does not drop an old
    // item, so it suits only a new list with empty slots. If wrapping fails at index 1 of 3, the
    // list's destructor frees item 0 and passes over the empty slots.
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), make_object(cls, std::move(values[i])).release().ptr());
  }
  return out;
}

}  // namespace

// The lambda captures module by reference, which is enough because get_or_create receives it for
// this call. The five functions below follow the same pattern, each pairing a slot with its own
// define function.
py::handle execution_status_type(py::module_ module) {
  return execution_status_class.get_or_create([&] { return define_execution_status(module); });
}
py::handle execution_record_type(py::module_ module) {
  return execution_record_class.get_or_create([&] { return define_execution_record(module); });
}
py::handle execution_query_type(py::module_ module) {
  return execution_query_class.get_or_create([&] { return define_execution_query(module); });
}
py::handle checkpoint_policy_type(py::module_ module) {
  return checkpoint_policy_class.get_or_create([&] { return define_checkpoint_policy(module); });
}
py::handle workflow_checkpoint_type(py::module_ module) {
  return workflow_checkpoint_class.get_or_create([&] { return define_workflow_checkpoint(module); });
}
py::handle dead_letter_entry_type(py::module_ module) {
  return dead_letter_entry_class.get_or_create([&] { return define_dead_letter_entry(module); });
}

// The result is a copy made under a shared borrow, so engine code can keep or change it, even on
// another thread, without touching the Python object. name is the parameter name to show if the
// object is of the wrong class. The other extract functions work the same way.
stores::ExecutionQuery extract_execution_query_arg(py::handle object, std::string_view name) {
  return extract_value<stores::ExecutionQuery>(execution_query_class, object, name);
}
stores::DeadLetterEntry extract_dead_letter_entry_arg(py::handle object, std::string_view name) {
  return extract_value<stores::DeadLetterEntry>(dead_letter_entry_class, object, name);
}
stores::ExecutionRecord extract_execution_record_arg(py::handle object, std::string_view name) {
  return extract_value<stores::ExecutionRecord>(execution_record_class, object, name);
}
core::WorkflowCheckpoint extract_checkpoint_arg(py::handle object, std::string_view name) {
  return extract_value<core::WorkflowCheckpoint>(workflow_checkpoint_class, object, name);
}
runtime::CheckpointPolicy extract_checkpoint_policy_arg(py::handle object, std::string_view name) {
  return extract_value<runtime::CheckpointPolicy>(checkpoint_policy_class, object, name);
}

// Takes ownership of the engine value and moves it into a new instance, bypassing the Python
// constructor. Fields that Python code cannot set, such as completed_at or error, therefore reach
// Python intact.
py::object make_execution_record(stores::ExecutionRecord record) {
  return make_object(execution_record_class, std::move(record));
}
py::object make_workflow_checkpoint(core::WorkflowCheckpoint checkpoint) {
  return make_object(workflow_checkpoint_class, std::move(checkpoint));
}
py::object make_dead_letter_entry(stores::DeadLetterEntry entry) {
  return make_object(dead_letter_entry_class, std::move(entry));
}
// Passed without a move because the policy is a plain enum.
py::object make_checkpoint_policy(runtime::CheckpointPolicy policy) {
  return make_object(checkpoint_policy_class, policy);
}

// Keeps the order of the vector, and an empty vector gives an empty list, never None. The two
// functions below do the same for their types.
py::list execution_records_to_py_list(std::vector<stores::ExecutionRecord> records) {
  return to_py_list(execution_record_class, std::move(records));
}
py::list checkpoints_to_py_list(std::vector<core::WorkflowCheckpoint> checkpoints) {
  return to_py_list(workflow_checkpoint_class, std::move(checkpoints));
}
py::list dead_letters_to_py_list(std::vector<stores::DeadLetterEntry> entries) {
  return to_py_list(dead_letter_entry_class, std::move(entries));
}

}  // namespace rudivir::python::durability
