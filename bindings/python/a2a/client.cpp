// A2AClient: calls one remote agent over the A2A JSON-RPC binding. Every method is a
// blocking call run with the interpreter lock released on the object's own runtime
// (or on the calling thread when it is a plain one); every engine error reaches Python
// through one mapping, a2a_client_error_to_pyerr, which also reads the disclosure
// detail of a refused required-field read and the client-failure detail.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "a2a/card.h"
#include "a2a/client.h"
#include "a2a/client_failure.h"
#include "a2a/records_json.h"
#include "a2a/shared.h"
#include "a2a/validation.h"
#include "async_bridge.h"
#include "toolkit/binding.h"
#include "toolkit/sequence.h"
#include "vuzuvozu/governance.h"

namespace rudivir::python::a2a_area {
namespace {

using a2a::A2aError;

// Methods that talk to the remote agent convert their Python arguments first, with the interpreter
// lock held, then let run_client drive the engine's coroutine without it, and build the Python
// result once the lock is back. The Python object owns a runtime and a shared engine client, and
// each such method takes its own reference to the client before starting. Failures come back as
// values and are turned into exceptions only under the lock. The error mapping chooses among the
// three exception types declared here and the general validation error, looking at disclosure
// details before client failures.
ExceptionType transport_error{
    "A2ATransportError",
    "Raised when an A2A client operation could not reach a protocol verdict.\n"
    "\n"
    "`failure_kind` names the operational class: POLICY_DENIED, DNS_FAILED,\n"
    "CONNECTION_FAILED, TIMED_OUT, NETWORK_FAILED or UNDETERMINED.",
    [] { return validation_error_type().ptr(); }};
// Used only when a single, well-formed detail names a known reason. Like its two neighbours it
// gives the validation error type as its base, so Python code that catches that one catches this
// too.
ExceptionType disclosure_error{
    "RequiredFieldDisclosureError",
    "Raised when the agent refused to disclose an opted-in required field.\n"
    "\n"
    "`disclosure_reason` is the RequiredFieldUnavailableReason member that says why.",
    [] { return validation_error_type().ptr(); }};
// Takes the place of RequiredFieldDisclosureError when the reason cannot be settled; its
// disclosure_reason attribute is then None.
ExceptionType disclosure_metadata_error{
    "A2ADisclosureMetadataError",
    "Raised when a remote disclosure detail was present but malformed, duplicated or unknown.",
    [] { return validation_error_type().ptr(); }};

// Every type of the disclosure family shares the text up to the slash before its version.
std::string_view disclosure_family() {
  // A type such as "x/name/v1" gives "x/name/". The constant must contain a slash: without one,
  // rfind returns npos, adding 1 wraps to 0, and the empty prefix would match the type of every
  // detail.
  const std::string_view type = a2a::kRequiredFieldDisclosureType;
  return type.substr(0, type.rfind('/') + 1);
}

// The attributes are the mapping's own additions: a failure to set one is dropped, the
// exception is raised all the same.
void set_quietly(py::handle exception, const char* name, py::handle value) {
  // A failed call leaves a Python error pending, which would get in the way of the calls that
  // follow, so it has to be cleared here.
  if (PyObject_SetAttrString(exception.ptr(), name, value.ptr()) != 0) PyErr_Clear();
}

// Builds the exception instance without raising it, so the caller can still add attributes.
// failure_kind is set only when a failure is passed; reason and code both come from error.kind and
// so agree with each other.
py::object mapped(py::handle type, std::string_view message, const A2aError& error,
                  std::optional<a2a::ClientFailureKind> failure = std::nullopt) {
  py::object exception = type(to_py_str(message));
  if (failure) set_quietly(exception, "failure_kind", to_py_str(a2a::wire_name(*failure)));
  set_quietly(exception, "reason", to_py_str(a2a::kind_name(error.kind)));
  set_quietly(exception, "code", py::int_(a2a::jsonrpc_code(error.kind)));
  // Client errors carry no violations, but the empty list lets a handler written for validation
  // errors read the attribute without testing for it.
  set_quietly(exception, "violations", py::list());
  return exception;
}

// Returns the position of the detail's reason in kDisclosureReasons, or nothing if the detail is
// not exactly as expected. The caller uses the position as the number of the Python enum member,
// so the order of that table matters: its third entry gives 2.
std::optional<std::size_t> disclosure_reason_index(const a2a::ErrorDetail& detail) {
  // This compares the full type, version included, while the caller selects details by family. A
  // detail of another version is therefore found there and rejected here, which leads to the
  // metadata error. An extra member beside the reason is rejected as well.
  if (detail.type != a2a::kRequiredFieldDisclosureType || detail.members.size() != 1) return std::nullopt;
  auto reason = detail.members.find("reason");
  if (reason == detail.members.end() || !reason->second.as_str()) return std::nullopt;
  for (std::size_t i = 0; i < std::size(kDisclosureReasons); ++i)
    if (kDisclosureReasons[i] == *reason->second.as_str()) return i;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// A2AClient

using Host = core::async::ThreadPoolHost;

struct ClientObject {
  // Declared first and so destroyed last: the object's reference to the client is released while
  // the runtime still exists.
  GuardedRuntime runtime;
  // Shared and const: methods copy the pointer, so a call in progress has its own hold on the
  // client.
  std::shared_ptr<const a2a::A2aClient> client;
};

ClassType client_class{"A2AClient"};

// The name goes along so that a failed conversion can be tied to its argument; callers pass the
// names used in the py::arg bindings.
std::string text_arg(const char* name, py::handle value) {
  return argument(name, [&] { return extract_string(value); });
}

// Runs one engine call with the interpreter lock released; an engine error becomes the
// mapped exception, a failure of the bridge itself RuntimeError.
template <typename T, typename E>
T run_client(const ClientObject& self, boost::asio::awaitable<std::expected<T, E>> work) {
  // There are two layers: the outer result says whether the bridge could run the work, the inner
  // one whether the engine succeeded. The starting value is only a placeholder, needed because the
  // result is assigned inside the scope below and read after it.
  std::expected<std::expected<T, E>, BridgeError> done = std::unexpected(BridgeError{"not run"});
  {
    // This scope must close before the checks that follow, since creating and raising Python
    // exceptions needs the interpreter lock.
    GilRelease release;
    done = bridge_drive_here(self.runtime.get(), std::move(work));
  }
  if (!done) throw_python(PyExc_RuntimeError, done.error().message);
  if (!*done) {
    // Engine calls that fail with plain text have no error kind or details to map, so they become
    // ValueError. The choice is made at compile time because the mapping accepts only an A2aError.
    if constexpr (std::is_same_v<E, std::string>) {
      throw_python(PyExc_ValueError, done->error());
    } else {
      raise_instance(a2a_client_error_to_pyerr(done->error()));
    }
  }
  // Both layers have been checked by now; the first dereference opens the bridge's result, the
  // second the engine's.
  return std::move(**done);
}

template <class T>
py::object record_to_py(const T& record) {
  return a2a_json_to_py(core::JsonText::from_normalised(a2a::to_json(record)));
}

// All arguments are converted before the runtime is started, so a bad one raises without any
// threads having been created.
std::unique_ptr<ClientObject> make_client(py::handle base_url, py::handle credential, py::handle extensions,
                                          py::handle allow_private_card_endpoints,
                                          py::handle allow_private_network_transport) {
  const std::string base = text_arg("base_url", base_url);
  a2a::ClientOptions options;
  options.credential =
      argument("credential", [&] { return extract_optional(credential, [](py::handle v) { return extract_string(v); }); });
  // None leaves the default of ClientOptions in place, whereas an empty sequence replaces it.
  if (!extensions.is_none()) options.extensions = argument("extensions", [&] { return extract_str_sequence(extensions); });
  // Two separate permissions: this one concerns the endpoint a card names, the next the network
  // the transport may reach. Setting one does not set the other.
  options.allow_private_card_endpoints =
      argument("allow_private_card_endpoints", [&] { return extract_bool(allow_private_card_endpoints); });
  options.transport.allow_private_network =
      argument("allow_private_network_transport", [&] { return extract_bool(allow_private_network_transport); });

  // An optional lets the runtime be created inside the try block and still be moved into the
  // object at the end.
  std::optional<GuardedRuntime> runtime;
  try {
    runtime = GuardedRuntime::create("rudivir-a2a");
  } catch (const std::exception& e) {
    throw_python(PyExc_ValueError, std::string("the asynchronous runtime could not be started: ") + e.what());
  }
  // If this fails, the exception raised below unwinds the function and the runtime created above
  // is destroyed with it.
  auto client = a2a::A2aClient::create(base, std::move(options));
  if (!client) {
    // Only the HTTP client's construction fails with an internal error here.
    if (client.error().kind == a2a::A2aErrorKind::InternalError) throw_python(PyExc_ValueError, client.error().message);
    raise_instance(a2a_client_error_to_pyerr(client.error()));
  }
  return std::make_unique<ClientObject>(
      ClientObject{std::move(*runtime), std::make_shared<const a2a::A2aClient>(std::move(*client))});
}

py::object fetch_agent_card(const ClientObject& self) {
  // This copy keeps the client alive until the coroutine has finished, whatever happens to self
  // while the lock is released.
  std::shared_ptr<const a2a::A2aClient> client = self.client;
  a2a::AgentCard card = run_client(self, client->fetch_agent_card());
  return a2a_json_to_py(a2a::serialize(card));
}

// Unlike its neighbours this is a plain synchronous call that does not go through run_client, so
// the interpreter lock stays held. A dict that is not a card gives ValueError; a card whose
// endpoint is refused gives the mapped client error.
py::str rpc_endpoint(const ClientObject& self, py::handle card) {
  auto read = a2a::from_value<a2a::AgentCard>(a2a_py_to_json(card));
  if (!read) throw_python(PyExc_ValueError, "not a valid AgentCard: " + read.error());
  auto endpoint = self.client->rpc_endpoint(*read);
  if (!endpoint) raise_instance(a2a_client_error_to_pyerr(endpoint.error()));
  return to_py_str(*endpoint);
}

py::object send_message(const ClientObject& self, py::handle endpoint, py::handle message) {
  std::string url = text_arg("endpoint", endpoint);
  // The message is validated before anything is sent. A failure here is about the caller's input,
  // so it goes through a2a_validation_error and not the client mapping.
  auto record = a2a::read_validated_message(a2a_py_to_json(message));
  if (!record) raise_instance(a2a_validation_error(record.error()));
  std::shared_ptr<const a2a::A2aClient> client = self.client;
  return a2a_json_to_py(run_client(self, client->send_message(std::move(url), std::move(*record))));
}

// Fetching and cancelling take the same arguments and both yield a Task, so they share this body
// and differ only in the engine call.
py::object task_method(const ClientObject& self, py::handle endpoint, py::handle task_id, bool cancel) {
  std::string url = text_arg("endpoint", endpoint);
  std::string id = text_arg("task_id", task_id);
  std::shared_ptr<const a2a::A2aClient> client = self.client;
  a2a::Task task = cancel ? run_client(self, client->cancel_task(std::move(url), std::move(id)))
                          : run_client(self, client->get_task(std::move(url), std::move(id)));
  return record_to_py(task);
}

py::object list_tasks(const ClientObject& self, py::handle endpoint, py::handle params) {
  std::string url = text_arg("endpoint", endpoint);
  // Left empty when params is None, which keeps "no params" apart from an empty dict the caller
  // passed on purpose.
  std::optional<core::JsonText> sent;
  if (!params.is_none()) sent = a2a_py_to_json(params);
  std::shared_ptr<const a2a::A2aClient> client = self.client;
  return a2a_json_to_py(run_client(self, client->list_tasks(std::move(url), std::move(sent))));
}

py::object call(const ClientObject& self, py::handle endpoint, py::handle method, py::handle params) {
  std::string url = text_arg("endpoint", endpoint);
  const std::string name = text_arg("method", method);
  // Converted before the method name is looked up, so with both arguments bad the caller hears
  // about params first.
  core::JsonText sent = a2a_py_to_json(params);
  auto known = a2a::method_from_name(name);
  if (!known) {
    throw_python(PyExc_ValueError, "'" + name +
                                       "' is not an A2A v1.0 method name; v1.0 uses PascalCase (SendMessage, GetTask, "
                                       "ListTasks, CancelTask, ...), not the 0.3 spellings");
  }
  std::shared_ptr<const a2a::A2aClient> client = self.client;
  return a2a_json_to_py(run_client(self, client->call(std::move(url), *known, std::move(sent))));
}

py::dict fetch_raw(const ClientObject& self, py::handle url, py::handle method) {
  std::string target = text_arg("url", url);
  std::string verb = text_arg("method", method);
  // Raises ASCII letters only, without regard to the locale, so "get" and "Post" are accepted; all
  // other bytes stay as they are and fail the comparison below.
  for (char& c : verb)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // GET is assumed and only POST changes it; any other verb raises before the round trip starts.
  a2a::TransportMethod chosen = a2a::TransportMethod::Get;
  if (verb == "POST") {
    chosen = a2a::TransportMethod::Post;
  } else if (verb != "GET") {
    throw_python(PyExc_ValueError,
                 "unsupported HTTP method '" + verb + "'; the A2A JSON-RPC binding uses GET and POST");
  }
  std::shared_ptr<const a2a::A2aClient> client = self.client;
  a2a::TransportResponse response = run_client(self, client->fetch_raw(std::move(target), chosen));
  py::dict out;
  out["status"] = py::int_(response.status);
  out["body"] = to_py_str(response.body);
  return out;
}

py::handle make_client_type(py::module_ module) {
  // The class is defined inside the callback, so client_class decides when that happens and holds
  // the result for later calls.
  return client_class.get_or_create([&] {
    DocOptions options;
    py::class_<ClientObject> cls(
        module, "A2AClient",
        signature_doc("A2AClient",
                      "base_url, *, credential=None, extensions=None, allow_private_card_endpoints=False, "
                      "allow_private_network_transport=False",
                      "An A2A client: fetches an agent card and invokes the JSON-RPC methods.")
            .c_str());
    // Everything after base_url is keyword-only. The defaults are Python objects because
    // make_client takes raw handles and does its own conversion and error reporting.
    cls.def(py::init(&make_client), py::arg("base_url"), py::kw_only(), py::arg("credential") = py::none(),
            py::arg("extensions") = py::none(), py::arg("allow_private_card_endpoints") = py::bool_(false),
            py::arg("allow_private_network_transport") = py::bool_(false));
    cls.def_property_readonly(
        "agent_card_url", [](const ClientObject& self) { return to_py_str(self.client->agent_card_url()); },
        "The URL this client fetches the agent card from.\n"
        "\n"
        "The card location is origin-rooted: an agent whose base URL has a path (such as\n"
        "/a2a/v1) serves its card at /.well-known/agent-card.json of the same origin, not\n"
        "under the base path.");
    cls.def("fetch_agent_card", &fetch_agent_card,
            signature_doc("fetch_agent_card", "$self", "Fetch and parse the agent card, returning it as a dict.").c_str());
    cls.def("rpc_endpoint", &rpc_endpoint, py::arg("card"),
            signature_doc("rpc_endpoint", "$self, card",
                          "The JSON-RPC endpoint a card advertises, refusing an unsafe one.\n"
                          "\n"
                          "Raises when the card declares no JSON-RPC interface, or names an internal host\n"
                          "while allow_private_card_endpoints is off.")
                .c_str());
    cls.def("send_message", &send_message, py::arg("endpoint"), py::arg("message"),
            signature_doc("send_message", "$self, endpoint, message",
                          "Send a message (`SendMessage`); returns the raw result, a Task or a Message.")
                .c_str());
    // The lambdas here and for cancel_task fix the cancel flag, so it is not visible from Python.
    cls.def(
        "get_task",
        [](const ClientObject& self, py::handle endpoint, py::handle task_id) {
          return task_method(self, endpoint, task_id, false);
        },
        py::arg("endpoint"), py::arg("task_id"),
        signature_doc("get_task", "$self, endpoint, task_id", "Fetch one task by id (`GetTask`).").c_str());
    cls.def(
        "cancel_task",
        [](const ClientObject& self, py::handle endpoint, py::handle task_id) {
          return task_method(self, endpoint, task_id, true);
        },
        py::arg("endpoint"), py::arg("task_id"),
        signature_doc("cancel_task", "$self, endpoint, task_id", "Cancel a task (`CancelTask`).").c_str());
    cls.def("list_tasks", &list_tasks, py::arg("endpoint"), py::arg("params") = py::none(),
            signature_doc("list_tasks", "$self, endpoint, params=None",
                          "List tasks (`ListTasks`).\n"
                          "\n"
                          "`params` is passed through, so the caller controls cursor pagination.")
                .c_str());
    cls.def("call", &call, py::arg("endpoint"), py::arg("method"), py::arg("params"),
            signature_doc("call", "$self, endpoint, method, params",
                          "Invoke one JSON-RPC method by its A2A name and return its `result`.\n"
                          "\n"
                          "A2A 1.0 uses PascalCase method names (SendMessage, GetTask, ...), not the\n"
                          "names of protocol version 0.3 such as `message/send`; an unknown name is\n"
                          "refused rather than sent.")
                .c_str());
    cls.def("fetch_raw", &fetch_raw, py::arg("url"), py::arg("method") = py::str("GET"),
            signature_doc("fetch_raw", "$self, url, method=\"GET\"",
                          "Perform one raw HTTP round trip through this client's transport.\n"
                          "\n"
                          "It lets a caller observe the transport's own refusals (a redirect that was not\n"
                          "followed, a resolution that was blocked) without going through a protocol method.")
                .c_str());
    return py::object(cls);
  });
}

}  // namespace

// The type objects above are local to this file; these accessors let other code register or raise
// them.
py::handle transport_error_type() { return transport_error.handle(); }
py::handle disclosure_error_type() { return disclosure_error.handle(); }
py::handle disclosure_metadata_error_type() { return disclosure_metadata_error.handle(); }

// Returns the exception for the caller to raise. Any detail of the disclosure family settles the
// outcome, as either a disclosure or a metadata error; only without one does the client failure
// kind matter.
py::object a2a_client_error_to_pyerr(const A2aError& error) {
  const std::string_view family = disclosure_family();
  const a2a::ErrorDetail* first = nullptr;
  bool repeated = false;
  // The loop goes on after the first match, because a second detail of the family makes the answer
  // ambiguous even if both name the same reason.
  for (const a2a::ErrorDetail& detail : error.details) {
    if (!detail.type.starts_with(family)) continue;
    if (first == nullptr) {
      first = &detail;
    } else {
      repeated = true;
    }
  }
  if (first != nullptr) {
    const auto index = disclosure_reason_index(*first);
    // A disclosure error needs exactly one family detail, an InternalError and a known reason. One
    // valid detail on an error of another kind still ends up here, as do two valid details on an
    // InternalError.
    if (repeated || error.kind != a2a::A2aErrorKind::InternalError || !index) {
      py::object exception =
          mapped(disclosure_metadata_error_type(), "Disclosure refusal metadata could not be determined", error);
      // Set explicitly so that a handler finds the attribute on both disclosure exceptions. Both
      // also use fixed wording instead of error.message.
      set_quietly(exception, "disclosure_reason", py::none());
      return exception;
    }
    py::object exception = mapped(disclosure_error_type(), "Required field disclosure refused", error);
    // The table position becomes the enum value here, so kDisclosureReasons and the enum must list
    // the reasons in the same order.
    set_quietly(exception, "disclosure_reason", vuzuvozu::required_field_reason_member(static_cast<std::uint8_t>(*index)));
    return exception;
  }
  // Without a failure kind the agent did give a verdict or the input was refused, so the general
  // validation type is used and no failure_kind attribute is set.
  const auto failure = a2a::client_failure_kind(error);
  return mapped(failure ? transport_error_type() : validation_error_type(), error.message, error, failure);
}

py::handle client_type(py::module_ module) { return make_client_type(module); }

}  // namespace rudivir::python::a2a_area
