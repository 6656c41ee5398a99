// Test hooks of the Python-backed agent executor: its media types, and one run
// of a handler through the blocking pool with a plain-text message bridge (the
// handler receives the message id as a str; a returned str is a reply message,
// a returned ("task", id) tuple a task). An error comes back as ("error", code,
// message, [(detail type, reason), ...]).
#include <pybind11/pybind11.h>

#include "a2a/python_handler_executor.h"
#include "core/async/block_on.h"
#include "toolkit/binding.h"

namespace rudivir::python {
namespace {

a2a_area::HandlerMessageBridge text_bridge() {
  a2a_area::HandlerMessageBridge bridge;
  bridge.wrap_message = [](const a2a::Message& m) -> py::object { return to_py_str(m.message_id); };
  bridge.unwrap_result = [](py::handle result) -> std::optional<a2a::ExecutorOutcome> {
    if (PyUnicode_Check(result.ptr())) {
      a2a::Message reply;
      reply.message_id = std::string(extract_str(result));
      reply.role = a2a::Role::Agent;
      return reply;
    }
    if (PyTuple_Check(result.ptr()) && PyTuple_GET_SIZE(result.ptr()) == 2) {
      py::tuple t = py::reinterpret_borrow<py::tuple>(result);
      if (PyUnicode_Check(t[0].ptr()) && extract_str(t[0]) == "task") {
        a2a::Task task;
        task.id = std::string(extract_str(t[1]));
        return task;
      }
    }
    return std::nullopt;
  };
  // Stand-ins matched by class name: RequiredFieldUnavailableError (or a subclass) with a
  // `reason` of class RequiredFieldUnavailableReason, whose `name` is the reason.
  bridge.disclosure_refusal = [](py::handle exception) -> std::optional<a2a_area::DisclosureRefusal> {
    bool matches = false;
    for (py::handle base : py::reinterpret_borrow<py::tuple>(Py_TYPE(exception.ptr())->tp_mro)) {
      matches = matches || type_name_of_type(reinterpret_cast<PyTypeObject*>(base.ptr())) ==
                               "RequiredFieldUnavailableError";
    }
    if (!matches) return std::nullopt;
    a2a_area::DisclosureRefusal refusal;
    PyObject* reason = PyObject_GetAttrString(exception.ptr(), "reason");
    if (reason == nullptr) {
      PyErr_Clear();
      return refusal;
    }
    py::object held = py::reinterpret_steal<py::object>(reason);
    if (type_name(held) == "RequiredFieldUnavailableReason") refusal.reason = extract_string(held.attr("name"));
    return refusal;
  };
  return bridge;
}

std::vector<std::string> str_list(py::handle seq) {
  std::vector<std::string> out;
  for (py::handle item : seq) out.emplace_back(extract_str(item));
  return out;
}

py::tuple run_executor(py::handle handler, py::handle context_id, py::handle task_id, py::handle extensions,
                       py::handle blocking, py::handle accepted, py::handle principal) {
  auto executor = std::make_shared<a2a_area::PythonHandlerExecutor>(handler, text_bridge());
  a2a::RequestContext context;
  context.context_id = std::string(extract_str(context_id));
  if (!task_id.is_none()) context.task_id = std::string(extract_str(task_id));
  context.extensions = str_list(extensions);
  context.blocking = extract_bool(blocking);
  context.accepted_output_modes = str_list(accepted);
  std::optional<a2a::A2aPrincipal> caller;
  if (!principal.is_none()) {
    py::tuple p = py::reinterpret_borrow<py::tuple>(principal);
    caller = a2a::A2aPrincipal{std::string(extract_str(p[0])), std::nullopt, {}};
    for (const std::string& scope : str_list(p[1])) caller->scopes.insert(scope);
    if (!p[2].is_none()) caller->tenant = std::string(extract_str(p[2]));
  }
  a2a::Message message;
  message.message_id = "incoming-1";
  message.role = a2a::Role::User;

  std::expected<a2a::ExecutorResult, core::async::AsyncError> finished;
  {
    GilRelease unlocked;
    a2a::DroppingEventSink sink;
    finished = core::async::block_on(core::async::ThreadPoolHost::shared(),
                                     executor->execute_as(std::move(context), std::move(message), sink, caller));
  }
  if (!finished) throw_python(PyExc_RuntimeError, "executor run did not finish");
  const a2a::ExecutorResult& result = *finished;
  if (!result) {
    const a2a::A2aError& e = result.error();
    py::list details;
    for (const a2a::ErrorDetail& d : e.details) {
      const core::Value& reason = d.members.at("reason");
      details.append(py::make_tuple(d.type, reason.as_str() ? std::string(*reason.as_str()) : std::string()));
    }
    return py::make_tuple("error", a2a::jsonrpc_code(e.kind), e.message, details);
  }
  if (const auto* m = std::get_if<a2a::Message>(&*result)) return py::make_tuple("message", m->message_id);
  return py::make_tuple("task", std::get<a2a::Task>(*result).id);
}

}  // namespace

void add_a2a_executor_hooks(py::module_& m) {
  m.def("a2a_executor_output_modes", [] {
    a2a_area::PythonHandlerExecutor executor(py::none(), text_bridge());
    py::list out;
    for (const std::string& mode : executor.output_modes()) out.append(to_py_str(mode));
    return out;
  });
  m.def("a2a_executor_run", &run_executor, py::arg("handler"), py::arg("context_id") = "ctx-1",
        py::arg("task_id") = py::none(), py::arg("extensions") = py::tuple(), py::arg("blocking") = true,
        py::arg("accepted_output_modes") = py::tuple(), py::arg("principal") = py::none());
}

}  // namespace rudivir::python
