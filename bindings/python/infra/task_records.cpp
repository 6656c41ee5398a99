// WorkflowTask, TaskStatus and TaskInfo: the task queues' records, held by value.
#include <string>
#include <utility>

#include "infra/classes.h"
#include "infra/common.h"

namespace rudivir::python::infra {
namespace {

using task_queue::TaskStatus;

// Lets Python build and read task-queue tasks, statuses and task records through classes that each
// wrap one engine struct by value. Values coming in pass through make_task at construction, or
// through extract_task_arg when a call takes a finished task; values going out pass through
// task_to_py and task_info_to_py. Property getters convert on each read, so what Python receives
// is a copy and changing it leaves the wrapped struct as it was. The type functions create the
// classes, and a class must exist before an engine value can be cast to it.
struct WorkflowTaskObject {
  task_queue::WorkflowTask task;
};
struct TaskStatusObject {
  TaskStatus status;
};
struct TaskInfoObject {
  task_queue::TaskRecord record;
};

// These cells are shared by the whole file: the type functions fill them, and extract_task_arg
// later reads this one through get(), where no module is at hand.
ClassType workflow_task_class{"WorkflowTask"};
ClassType task_status_class{"TaskStatus"};
ClassType task_info_class{"TaskInfo"};

// Parameters are plain handles, so pybind11 accepts any object and the helpers below raise the
// errors under the argument's own name. All arguments are checked in signature order before the
// contents of the two dicts are converted.
WorkflowTaskObject make_task(py::handle task_id, py::handle workflow_hash, py::handle inputs, py::handle priority,
                             py::handle queue, py::handle metadata) {
  task_queue::WorkflowTask task;
  task.task_id = str_argument(task_id, "task_id");
  task.workflow_hash = str_argument(workflow_hash, "workflow_hash");
  const bool has_inputs = !inputs.is_none();
  // Called only for its type check; the result is dropped. The conversion waits until the other
  // arguments have passed, so a wrong priority is reported before a value inside inputs that
  // cannot be converted.
  if (has_inputs) argument("inputs", [&] { (void)extract_dict(inputs); });
  task.priority = argument("priority", [&] { return extract_int<std::int32_t>(priority); });
  // None leaves the field as the default-constructed task has it. Omitted inputs and metadata are
  // treated the same way.
  if (!queue.is_none()) task.queue = str_argument(queue, "queue");
  const bool has_metadata = !metadata.is_none();
  if (has_metadata) argument("metadata", [&] { (void)extract_dict(metadata); });
  if (has_inputs) task.inputs = py_dict_to_json_object_tuples_as_lists(inputs);
  if (has_metadata) {
    // Entries are checked and copied one at a time, so the first bad entry raises. The task is
    // still a local then, and the entries already copied are discarded with it.
    walk_dict(metadata.ptr(), [&](PyObject* key, PyObject* value) {
      // PyUnicode_Check also accepts subclasses of str. The key is tested before the value, so an
      // entry with both wrong is reported as a key error.
      if (!PyUnicode_Check(key)) throw_python(PyExc_TypeError, "metadata keys must be strings");
      if (!PyUnicode_Check(value)) throw_python(PyExc_TypeError, "metadata values must be strings");
      task.metadata.insert_or_assign(extract_string(key), extract_string(value));
    });
  }
  return WorkflowTaskObject{std::move(task)};
}

// Shows only the ID, hash and priority; queue, inputs and metadata are left out, so two different
// tasks can print alike.
std::string task_repr(const WorkflowTaskObject& self) {
  return "WorkflowTask(task_id=" + quoted(self.task.task_id) + ", workflow_hash=" + quoted(self.task.workflow_hash) +
         ", priority=" + std::to_string(self.task.priority) + ")";
}

// Builds a new dict on each call. The source is a std::map, so the entries come out sorted by key:
// metadata given as {"b": "1", "a": "2"} reads back with "a" first.
py::dict metadata_to_py(const std::map<std::string, std::string>& metadata) {
  py::dict out;
  for (const auto& [key, value] : metadata) out[to_py_str(key)] = to_py_str(value);
  return out;
}

// The one source of the kind text: the kind property, str() and both the status and task-info
// reprs use it, so they cannot drift apart.
std::string_view status_kind(const TaskStatus& status) { return status.column_text(); }

// A status has a single detail string whose meaning depends on its kind, so each getter names the
// kind it stands for. A Running status with detail "w1" gives worker_id "w1", while run_id and
// error are None. An empty detail of the right kind comes back as "", not None.
py::object carried(const TaskStatus& status, TaskStatus::Kind kind) {
  if (status.kind != kind) return py::none();
  return to_py_str(status.detail);
}

std::string status_repr(const TaskStatus& status) {
  std::string out = "TaskStatus.";
  out += status_kind(status);
  out += '(';
  // Pending takes no detail, so its parentheses stay empty. Other kinds print theirs even when it
  // is an empty string.
  if (status.kind != TaskStatus::Kind::Pending) out += quoted(status.detail);
  out += ')';
  return out;
}

}  // namespace

py::handle workflow_task_type(py::module_ module) {
  return workflow_task_class.get_or_create([&] {
    // Nothing refers to this local again, so it can act only through its constructor and
    // destructor. Keep it ahead of the class definition and in the same scope.
    DocOptions options;
    py::class_<WorkflowTaskObject> cls(
        module, "WorkflowTask",
        signature_doc("WorkflowTask", "task_id, workflow_hash, inputs=None, priority=0, queue=None, metadata=None",
                      "A unit of work submitted to a task queue.")
            .c_str());
    // The defaults run through make_task like passed values: 0 is converted as a priority, and
    // None takes the branches that leave a field alone.
    cls.def(py::init(&make_task), py::arg("task_id"), py::arg("workflow_hash"), py::arg("inputs") = py::none(),
            py::arg("priority") = 0, py::arg("queue") = py::none(), py::arg("metadata") = py::none(),
            signature_doc("__init__", "self, task_id, workflow_hash, inputs=None, priority=0, queue=None, metadata=None")
                .c_str());
    cls.def_property_readonly(
        "task_id", [](const WorkflowTaskObject& self) { return to_py_str(self.task.task_id); }, "The task ID.");
    cls.def_property_readonly(
        "workflow_hash", [](const WorkflowTaskObject& self) { return to_py_str(self.task.workflow_hash); },
        "The workflow hash.");
    cls.def_property_readonly(
        "inputs", [](const WorkflowTaskObject& self) { return json_object_to_py_dict(self.task.inputs); },
        "The workflow inputs as a dict.");
    cls.def_property_readonly(
        "priority", [](const WorkflowTaskObject& self) { return self.task.priority; },
        "The task priority (lower = higher priority).");
    cls.def_property_readonly(
        "queue", [](const WorkflowTaskObject& self) { return to_py_str(self.task.queue); },
        "The named queue this task is routed to.\n\n"
        "Workers configured for this queue, or workers with no explicit queue map, will claim it.");
    cls.def_property_readonly(
        "metadata", [](const WorkflowTaskObject& self) { return metadata_to_py(self.task.metadata); },
        "The metadata dict.");
    add_repr_and_str(cls, &task_repr);
    // The flag is true here, where the class has a py::init, and false for the two classes below,
    // which have none.
    return finish_class(cls, true);
  });
}

py::handle task_status_type(py::module_ module) {
  return task_status_class.get_or_create([&] {
    DocOptions options;
    py::class_<TaskStatusObject> cls(module, "TaskStatus", "Status of a task in the queue.");
    // With no py::init on this class, Python code makes a status through these four factories.
    // Each one except pending takes the one string that becomes the detail.
    cls.def_static(
        "pending", [] { return TaskStatusObject{TaskStatus::pending()}; },
        signature_doc("pending", "", "Creates a `Pending` status.").c_str());
    cls.def_static(
        "running",
        [](py::handle worker_id) { return TaskStatusObject{TaskStatus::running(str_argument(worker_id, "worker_id"))}; },
        py::arg("worker_id"), signature_doc("running", "worker_id", "Creates a `Running` status.").c_str());
    cls.def_static(
        "completed",
        [](py::handle run_id) { return TaskStatusObject{TaskStatus::completed(str_argument(run_id, "run_id"))}; },
        py::arg("run_id"), signature_doc("completed", "run_id", "Creates a `Completed` status.").c_str());
    cls.def_static(
        "failed", [](py::handle error) { return TaskStatusObject{TaskStatus::failed(str_argument(error, "error"))}; },
        py::arg("error"), signature_doc("failed", "error", "Creates a `Failed` status.").c_str());
    cls.def_property_readonly(
        "kind", [](const TaskStatusObject& self) { return to_py_str(status_kind(self.status)); },
        "Returns the variant kind as a lowercase string.");
    cls.def_property_readonly(
        "worker_id", [](const TaskStatusObject& self) { return carried(self.status, TaskStatus::Kind::Running); },
        "The worker ID of a `Running` status, else `None`.");
    cls.def_property_readonly(
        "run_id", [](const TaskStatusObject& self) { return carried(self.status, TaskStatus::Kind::Completed); },
        "The run ID of a `Completed` status, else `None`.");
    cls.def_property_readonly(
        "error", [](const TaskStatusObject& self) { return carried(self.status, TaskStatus::Kind::Failed); },
        "The error message of a `Failed` status, else `None`.");
    // Unlike the other two classes, repr and str differ here: repr includes the detail, str gives
    // the bare kind.
    cls.def(
        "__repr__", [](const TaskStatusObject& self) { return to_py_str(status_repr(self.status)); },
        signature_doc("__repr__", "self, /").c_str());
    cls.def(
        "__str__", [](const TaskStatusObject& self) { return to_py_str(status_kind(self.status)); },
        signature_doc("__str__", "self, /").c_str());
    add_value_equality(cls, [](const TaskStatusObject& a, const TaskStatusObject& b) { return a.status == b.status; });
    return finish_class(cls, false);
  });
}

py::handle task_info_type(py::module_ module) {
  return task_info_class.get_or_create([&] {
    DocOptions options;
    py::class_<TaskInfoObject> cls(module, "TaskInfo",
                                   "Full information about a task including its current status.");
    cls.def_property_readonly(
        "task", [](const TaskInfoObject& self) { return task_to_py(self.record.task); },
        "The task as submitted.");
    // Wraps a copy of the stored status on each read, so two reads give distinct objects; compare
    // them with ==, not `is`. The cast needs the TaskStatus class to be registered already.
    cls.def_property_readonly(
        "status", [](const TaskInfoObject& self) { return py::cast(TaskStatusObject{self.record.status}); },
        "The current task status.");
    cls.def_property_readonly(
        "submitted_at", [](const TaskInfoObject& self) { return to_py_str(self.record.submitted_at); },
        "ISO 8601 timestamp of when the task was submitted.");
    cls.def_property_readonly(
        "claimed_at",
        [](const TaskInfoObject& self) -> py::object {
          // An empty optional becomes None. A present timestamp is handed over as the stored text,
          // without parsing.
          if (!self.record.claimed_at) return py::none();
          return to_py_str(*self.record.claimed_at);
        },
        "ISO 8601 timestamp of when the task was claimed, or `None`.");
    cls.def_property_readonly(
        "finished_at",
        [](const TaskInfoObject& self) -> py::object {
          if (!self.record.finished_at) return py::none();
          return to_py_str(*self.record.finished_at);
        },
        "ISO 8601 timestamp of when the task completed or failed, or `None`.");
    add_repr_and_str(cls, [](const TaskInfoObject& self) {
      return "TaskInfo(task_id=" + quoted(self.record.task.task_id) +
             ", status=" + quoted(status_kind(self.record.status)) + ")";
    });
    return finish_class(cls, false);
  });
}

// The instance check comes first, so that a wrong object raises an error naming "task" and the
// cast below sees only a WorkflowTask. The result is a copy, which the caller may change or move
// from without touching the Python object.
task_queue::WorkflowTask extract_task_arg(py::handle task) {
  argument("task", [&] { check_instance(task, workflow_task_class.get(), "WorkflowTask"); });
  return task.cast<const WorkflowTaskObject&>().task;
}

// Takes the task by value and moves it into a new Python-owned object; a caller that passes an
// lvalue keeps its own copy.
py::object task_to_py(task_queue::WorkflowTask task) { return py::cast(WorkflowTaskObject{std::move(task)}); }

py::object task_info_to_py(task_queue::TaskRecord record) { return py::cast(TaskInfoObject{std::move(record)}); }

}  // namespace rudivir::python::infra
