// PermissionManager (scopes granting tools) and ElicitationSystem (server-to-client
// elicitation/create through an application send callback), with the four elicitation
// exception types.
#include "mcp/elicitation.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "async_bridge.h"
#include "mcp/advanced/elicitation.h"
#include "mcp/auth/permission_manager.h"
#include "mcp/shared.h"
#include "toolkit/binding.h"
#include "toolkit/sequence.h"

namespace rudivir::python {
namespace {

using mcp::McpError;
using mcp::McpErrorKind;

// ---------------------------------------------------------------------------
// PermissionManager

struct PermissionObject {
  // The bindings below take the wrapper as const and still change grants, because constness stops
  // at the shared pointer. The member is made with the object, so the pointer is never null in the
  // methods, and none of them tests it.
  std::shared_ptr<mcp::PermissionManager> manager = std::make_shared<mcp::PermissionManager>();
};

// One global holds the class, and permission_type builds it inside the function it hands to
// get_or_create.
ClassType permission_class{"PermissionManager"};

// The extraction is passed to argument() as a function, so it runs inside that call, where the
// parameter's name is at hand if the conversion fails.
std::string text_arg(const char* name, py::handle value) {
  return argument(name, [&] { return extract_string(value); });
}
std::vector<std::string> texts_arg(const char* name, py::handle value) {
  return argument(name, [&] { return extract_str_sequence(value); });
}

py::handle permission_type(py::module_ module) {
  return permission_class.get_or_create([&] {
    DocOptions options;
    py::class_<PermissionObject> cls(
        module, "PermissionManager",
        signature_doc("PermissionManager", "",
                      "Per-tool access control for MCP tool calls: scopes grant tools.\n\n"
                      "Fails closed: a new manager grants nothing, a caller without scopes is always\n"
                      "denied, and a tool is allowed only through an explicit grant. Denials are\n"
                      "logged with the number of caller scopes, never their values.")
            .c_str());
    cls.def(py::init([] { return std::make_unique<PermissionObject>(); }));
    cls.def(
        "register",
        [](const PermissionObject& self, py::handle scope, py::handle tool) {
          // Named locals fix the order of conversion: scope is converted before tool, and both
          // before the manager is touched. Written inline as call arguments, the two conversions
          // could run in either order, and with them the error a caller sees when both are bad.
          std::string s = text_arg("scope", scope);
          std::string t = text_arg("tool", tool);
          self.manager->register_grant(std::move(s), std::move(t));
        },
        py::arg("scope"), py::arg("tool"), signature_doc("register", "$self, scope, tool", "Grant `tool` under `scope`.").c_str());
    cls.def(
        "register_many",
        [](const PermissionObject& self, py::handle scope, py::handle tools) {
          std::string s = text_arg("scope", scope);
          std::vector<std::string> t = texts_arg("tools", tools);
          self.manager->register_many(std::move(s), t);
        },
        py::arg("scope"), py::arg("tools"),
        signature_doc("register_many", "$self, scope, tools", "Grant every tool of `tools` under `scope` at once.").c_str());
    cls.def(
        "revoke_tool",
        [](const PermissionObject& self, py::handle tool) { return self.manager->revoke_tool(text_arg("tool", tool)); },
        py::arg("tool"), signature_doc("revoke_tool", "$self, tool", "Remove every grant of `tool`.").c_str());
    cls.def(
        "replace_tool_scopes",
        [](const PermissionObject& self, py::handle tool, py::handle scopes) {
          std::string t = text_arg("tool", tool);
          std::vector<std::string> s = texts_arg("scopes", scopes);
          // Works as a replacement and not as an addition: if scopes a and b grant the tool,
          // passing b and c drops a, adds c and returns True, and repeating the same call returns
          // False.
          return self.manager->replace_tool_scopes(t, s);
        },
        py::arg("tool"), py::arg("scopes"),
        signature_doc("replace_tool_scopes", "$self, tool, scopes",
                      "Make `scopes` exactly the scopes that grant `tool`; True when that changed.")
            .c_str());
    cls.def(
        "is_allowed",
        [](const PermissionObject& self, py::handle scopes, py::handle tool) {
          std::vector<std::string> s = texts_arg("scopes", scopes);
          std::string t = text_arg("tool", tool);
          return self.manager->is_allowed(s, t);
        },
        py::arg("scopes"), py::arg("tool"),
        signature_doc("is_allowed", "$self, scopes, tool", "Whether one of `scopes` grants `tool`.").c_str());
    cls.def(
        "check_or_deny",
        [](const PermissionObject& self, py::handle scopes, py::handle tool) {
          std::vector<std::string> s = texts_arg("scopes", scopes);
          std::string t = text_arg("tool", tool);
          auto checked = self.manager->check(s, t);
          // The logs are forwarded before the result is tested, because throw_python leaves the
          // function. Moved below the throw, this call would be skipped on exactly the denials
          // whose log records matter here.
          forward_engine_logs();
          if (!checked) throw_python(PyExc_PermissionError, checked.error().message());
        },
        py::arg("scopes"), py::arg("tool"),
        signature_doc("check_or_deny", "$self, scopes, tool", "As `is_allowed`, but a denial raises PermissionError.").c_str());
    cls.def(
        "tools_for_scope",
        [](const PermissionObject& self, py::handle scope) {
          py::list out;
          for (const std::string& tool : self.manager->tools_for_scope(text_arg("scope", scope))) out.append(to_py_str(tool));
          return out;
        },
        py::arg("scope"), signature_doc("tools_for_scope", "$self, scope", "The tools `scope` grants, sorted.").c_str());
    cls.def("scope_count", [](const PermissionObject& self) { return self.manager->scope_count(); },
            signature_doc("scope_count", "$self", "The number of scopes with an entry.").c_str());
    cls.def("clear", [](const PermissionObject& self) { self.manager->clear(); },
            signature_doc("clear", "$self", "Remove every grant.").c_str());
    cls.def("__repr__", [](const PermissionObject& self) {
      return to_py_str("PermissionManager(scope_count=" + std::to_string(self.manager->scope_count()) + ")");
    });
    return py::object(cls);
  });
}

// ---------------------------------------------------------------------------
// Elicitation exception types

ExceptionType elicitation_cancelled{
    "ElicitationCancelledError",
    "Raised when an MCP elicitation/create request was cancelled by the client or by a local caller.",
    [] { return PyExc_RuntimeError; }, kMcpExceptionPrefix};
// The base class is given as a function, so PyExc_ValueError is read when that function is called
// and not while this global is being initialised.
ExceptionType elicitation_schema{
    "ElicitationSchemaValidationError",
    "Raised when the answer to an MCP elicitation/create request fails its JSON Schema check.",
    [] { return PyExc_ValueError; }, kMcpExceptionPrefix};
ExceptionType elicitation_timeout{
    "ElicitationTimeoutError", "Raised when an MCP elicitation/create request exceeds its time-out.",
    [] { return PyExc_TimeoutError; }, kMcpExceptionPrefix};
ExceptionType elicitation_rebound{
    "ElicitationTransportReboundError",
    "Raised when an elicitation/create request was pending while the transport was re-bound; the\n"
    "caller must re-issue it on the new transport.",
    [] { return PyExc_RuntimeError; }, kMcpExceptionPrefix};

// Turns an engine error into a Python exception and does not return. The four elicitation kinds
// get their own types, and any other kind leaves the switch and goes to raise_mcp_error. The cases
// carry no break because each raise call throws; a raise that returned would fall into the next
// case.
[[noreturn]] void raise_elicitation_error(const McpError& error) {
  switch (error.kind()) {
    case McpErrorKind::RequestCancelled:
      // For this kind text() carries the request id and detail() the reason, so a request "7"
      // cancelled with "user closed" reads "elicitation cancelled (request_id=7): user closed".
      elicitation_cancelled.raise("elicitation cancelled (request_id=" + std::string(error.text()) +
                                  "): " + std::string(error.detail()));
    case McpErrorKind::SchemaValidation:
      elicitation_schema.raise("schema validation failed (request_id=" + std::string(error.text()) +
                               "): " + std::string(error.detail()));
    case McpErrorKind::ElicitationTimeout:
      elicitation_timeout.raise("elicitation timed out (request_id=" + std::string(error.text()) + ")");
    case McpErrorKind::TransportRebound:
      // A rebind concerns every request that was waiting, so the message gives a count in place of
      // an id, for example "elicitation transport rebound; 2 pending request(s) failed".
      elicitation_rebound.raise("elicitation transport rebound; " + std::to_string(error.pending_count()) +
                                " pending request(s) failed");
    default: break;
  }
  raise_mcp_error(error);
}

// ---------------------------------------------------------------------------
// ElicitationSystem

// The send callback: the request text goes to the Python callable with the interpreter
// lock taken; an exception it raises fails the send.
class PythonSendTransport final : public mcp::ElicitationTransport {
 public:
  explicit PythonSendTransport(py::handle callback) : callback_(callback) {}

  // The request is taken by value, so it lives in the coroutine frame. The body never suspends,
  // which means the interpreter lock is released on the same thread that took it; adding a
  // co_await while gil is held would break that.
  boost::asio::awaitable<std::expected<void, McpError>> send(mcp::JsonRpcRequest request) override {
    const std::string text = request.to_json();
    auto gil = GilAcquire::try_acquire();
    // Taking the lock can fail at interpreter shutdown. No Python call has been made by then, so
    // the failure goes back as an ordinary transport error.
    if (!gil) co_return std::unexpected(McpError::transport("python send callback: the interpreter is finalising"));
    // The temporary string lives until the end of this full expression, long enough for the call.
    // A null result means that the callable raised.
    PyObject* result = PyObject_CallOneArg(callback_.get(), py::str(text).ptr());
    if (result == nullptr) {
      PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
      // Fetching moves the exception out of the interpreter and clears the error indicator, so
      // none is left set when the coroutine returns. The three references now belong to this code.
      // Normalising makes value a real exception instance, and it is rendered to text before the
      // references are dropped.
      PyErr_Fetch(&type, &value, &trace);
      PyErr_NormalizeException(&type, &value, &trace);
      std::string rendered = value != nullptr ? render_python_error(value) : std::string("unknown error");
      Py_XDECREF(type);
      Py_XDECREF(value);
      Py_XDECREF(trace);
      co_return std::unexpected(McpError::transport("python send callback: " + rendered));
    }
    // What the callable returns is ignored: any value, None or False included, counts as sent. The
    // answer to the request has to come through provide_input.
    Py_DECREF(result);
    co_return std::expected<void, McpError>{};
  }

 private:
  PyRef callback_;
};

std::shared_ptr<mcp::ElicitationTransport> callback_arg(py::handle send) {
  // None is not callable either, so bind_transport(None) raises ValueError and does not unbind.
  // Only the constructor accepts None, which it tests before calling this function.
  if (!PyCallable_Check(send.ptr())) throw_python(PyExc_ValueError, "send callback must be callable");
  return std::make_shared<PythonSendTransport>(send);
}

// The declared destructor suppresses the implicit move, so building the object from a temporary
// copies its members: the copy shares the same system, and GuardedRuntime and ThreadOwner must
// stay copyable. Members are destroyed in reverse order, so this object's runtime handle goes
// before its reference to the system.
struct ElicitationObject {
  std::shared_ptr<mcp::ElicitationSystem> system;
  GuardedRuntime runtime;
  ThreadOwner owner;

  ~ElicitationObject() {
    // A destructor must not throw, so the wrong thread is reported as an unraisable error and the
    // members are still released afterwards.
    if (!owner.is_current()) {
      // Reported, then freed all the same: the engine state is safe to release anywhere.
      PyErr_SetString(PyExc_RuntimeError, "ElicitationSystem is unsendable and is being dropped on another thread");
      // This prints the error that was just set and clears it, so it does not surface in whatever
      // Python code happened to drop the object.
      PyErr_WriteUnraisable(nullptr);
    }
  }
};

ClassType elicitation_class{"ElicitationSystem"};
constexpr std::string_view kElicitationName = "ElicitationSystem";

std::chrono::milliseconds timeout_arg(py::handle value) {
  double seconds = argument("timeout_secs", [&] { return extract_f64(value); });
  // NaN, negative values and minus infinity all become an immediate deadline of zero, so -5 is
  // accepted and behaves as 0. This has to come before the next test, which would otherwise reject
  // NaN and minus infinity.
  if (std::isnan(seconds) || seconds < 0) seconds = 0;
  // What is left to refuse is plus infinity and anything from 2 to the 64th seconds upwards. The
  // value is shown through Python's own repr, so infinity reads "(got inf)".
  if (!std::isfinite(seconds) || seconds >= 18446744073709551616.0) {
    std::string message = "timeout_secs must be a finite, non-negative duration value representable as a Duration (got ";
    message += extract_string(py::repr(py::float_(seconds)));
    message += ')';
    throw_python(PyExc_ValueError, message);
  }
  // Saturates at about thirty years: a deadline that far ahead is as good as none.
  constexpr double kLongest = 30.0 * 365 * 86400 * 1000;
  // Rounding up keeps a tiny positive time-out from turning into zero: 0.0001 s is 0.1 ms and
  // gives 1 ms, while 1.5 s gives 1500 ms. The cap is applied while the value is still a double,
  // because 1e19 s passes the test above but is 1e22 ms, more than a 64-bit integer holds, and the
  // cast would be undefined.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(std::ceil(seconds * 1000), kLongest)));
}

// All parameters are taken by value so that the coroutine frame owns them. The frame also holds
// its own share of the system, which therefore outlives the wait whatever happens to the Python
// object.
boost::asio::awaitable<std::expected<core::JsonText, McpError>> request_op(
    std::shared_ptr<mcp::ElicitationSystem> system, std::string prompt, std::optional<core::JsonText> schema,
    std::chrono::milliseconds timeout) {
  auto pending = system->request_input(std::move(prompt), std::move(schema), timeout);
  co_return co_await std::move(pending);
}

py::handle elicitation_type(py::module_ module) {
  return elicitation_class.get_or_create([&] {
    DocOptions options;
    py::class_<ElicitationObject> cls(
        module, "ElicitationSystem",
        signature_doc("ElicitationSystem", "send=None", "Server-to-client MCP elicitation/create system.").c_str());
    cls.def(py::init([](py::handle send) {
              GuardedRuntime runtime = GuardedRuntime::create("rudivir-elicit", 2);
              std::shared_ptr<mcp::ElicitationTransport> transport;
              // With send left as None the pointer stays null and the system starts without a
              // transport, to be given one later by bind_transport. A send that is not callable
              // throws here, before any object exists.
              if (!send.is_none()) transport = callback_arg(send);
              return std::make_unique<ElicitationObject>(
                  ElicitationObject{std::make_shared<mcp::ElicitationSystem>(std::move(transport)), std::move(runtime), {}});
            }),
            py::arg("send") = py::none());
    cls.def(
        "bind_transport",
        [](const ElicitationObject& self, py::handle send) {
          // The owner check comes first in this and the other methods, so a call from a foreign
          // thread fails before an argument is converted or the system is touched.
          self.owner.check(kElicitationName);
          auto transport = callback_arg(send);
          // The send callback can reach this while request_input is still waiting, since it runs
          // on the owning thread. Requests caught by such a rebind end as
          // ElicitationTransportReboundError in their caller.
          self.system->bind_transport(std::move(transport));
          forward_engine_logs();
        },
        py::arg("send"),
        signature_doc("bind_transport", "$self, send", "Install (or replace) the transport send-callback.").c_str());
    cls.def(
        "unbind_transport",
        [](const ElicitationObject& self) {
          self.owner.check(kElicitationName);
          self.system->unbind_transport();
          forward_engine_logs();
        },
        signature_doc("unbind_transport", "$self", "Remove the transport send-callback.").c_str());
    cls.def(
        "is_transport_bound",
        [](const ElicitationObject& self) {
          self.owner.check(kElicitationName);
          return self.system->is_transport_bound();
        },
        signature_doc("is_transport_bound", "$self",
                      "Returns True if a transport send-callback is currently installed.")
            .c_str());
    cls.def(
        "pending_count",
        [](const ElicitationObject& self) {
          self.owner.check(kElicitationName);
          return self.system->pending_count();
        },
        signature_doc("pending_count", "$self", "Returns the number of currently pending requests.").c_str());
    cls.def(
        "request_input",
        [](const ElicitationObject& self, py::handle prompt, py::handle schema, py::handle timeout_secs) {
          self.owner.check(kElicitationName);
          std::string text = text_arg("prompt", prompt);
          // The time-out, like the prompt and the schema, is converted while the interpreter lock
          // is held. Nothing after GilRelease may touch a Python object, so each argument must be
          // plain C++ data by then.
          const std::chrono::milliseconds timeout = timeout_arg(timeout_secs);
          std::optional<core::JsonText> schema_value;
          if (!schema.is_none()) schema_value = py_to_json_text(schema, "not JSON-serializable: ");
          // A local copy of the runtime handle is held across the wait, so the drive does not
          // depend on the wrapper's member while other Python threads are free to run.
          GuardedRuntime runtime = self.runtime;
          // There are two layers of failure: the outer one means that the bridge could not drive
          // the coroutine, the inner one that the elicitation itself failed. The placeholder only
          // gives the variable a value before the block assigns it.
          std::expected<std::expected<core::JsonText, McpError>, BridgeError> done =
              std::unexpected(BridgeError{"not run"});
          {
            // Driven on this thread, so the send callback runs here and may answer at once.
            GilRelease release;
            done = bridge_drive_here(runtime.get(),
                                     request_op(self.system, std::move(text), std::move(schema_value), timeout));
          }
          // The lock is held again once the block has closed, which the throwing calls and the
          // conversion below need. The outer layer must be tested first, since the inner one
          // exists only when the drive succeeded.
          if (!done) throw_python(PyExc_RuntimeError, done.error().message);
          if (!*done) raise_elicitation_error(done->error());
          return json_text_to_py(**done);
        },
        py::arg("prompt"), py::arg("schema") = py::none(), py::arg("timeout_secs") = 30.0,
        signature_doc("request_input", "$self, prompt, schema=None, timeout_secs=30.0",
                      "Send an elicitation/create request and block until it is resolved.")
            .c_str());
    cls.def(
        "provide_input",
        [](const ElicitationObject& self, py::handle request_id, py::handle content) {
          self.owner.check(kElicitationName);
          std::string id = text_arg("request_id", request_id);
          core::JsonText value = py_to_json_text(content, "not JSON-serializable: ");
          // Because the send callback runs on the owning thread, it passes the owner check and can
          // answer the request from inside request_input. The content is turned into JSON text
          // first, so an unserialisable answer raises and leaves the request pending.
          const bool delivered = self.system->provide_input(id, std::move(value));
          forward_engine_logs();
          return delivered;
        },
        py::arg("request_id"), py::arg("content"),
        signature_doc("provide_input", "$self, request_id, content", "Resolve a pending request with `content`.").c_str());
    cls.def(
        "cancel_request",
        [](const ElicitationObject& self, py::handle request_id, py::handle reason) {
          self.owner.check(kElicitationName);
          std::string id = text_arg("request_id", request_id);
          std::string why = text_arg("reason", reason);
          // The reason travels with the cancellation as the error's detail, and the waiting
          // request_input call raises it as ElicitationCancelledError.
          const bool delivered = self.system->cancel_request(id, std::move(why));
          forward_engine_logs();
          return delivered;
        },
        py::arg("request_id"), py::arg("reason") = py::str("cancelled"),
        signature_doc("cancel_request", "$self, request_id, reason=\"cancelled\"", "Cancel a pending request.").c_str());
    return py::object(cls);
  });
}

}  // namespace

void add_permission_and_elicitation(py::module_ module) {
  add_to_module(module, "PermissionManager", permission_type(module));
  add_to_module(module, "ElicitationSystem", elicitation_type(module));
  // The module attribute and raise_elicitation_error use the same global, so an except clause
  // naming this attribute catches what request_input raises.
  add_to_module(module, "ElicitationCancelledError", elicitation_cancelled.handle());
  add_to_module(module, "ElicitationSchemaValidationError", elicitation_schema.handle());
  add_to_module(module, "ElicitationTimeoutError", elicitation_timeout.handle());
  add_to_module(module, "ElicitationTransportReboundError", elicitation_rebound.handle());
}

}  // namespace rudivir::python
