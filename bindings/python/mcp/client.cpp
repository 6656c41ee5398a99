// The MCP client area: the transport handle McpTransport with its three factories
// (stdio_transport, http_transport, sse_transport), the client McpClient, and the
// exception type McpHttpError. Every client call runs on one process-wide MCP runtime,
// on which stdio children are spawned too, with the interpreter lock released.
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async_bridge.h"
#include "core/log.h"
#include "mcp/client/drive_call.h"
#include "mcp/client/session.h"
#include "mcp/shared.h"
#include "mcp/transport/command_validator.h"
#include "mcp/transport/http.h"
#include "mcp/transport/sse.h"
#include "mcp/transport/stdio.h"
#include "redact/url_mask.h"
#include "registration.h"
#include "toolkit/binding.h"
#include "toolkit/sequence.h"

namespace rudivir::python {
namespace {

using mcp::McpClientSession;
using mcp::McpError;
using Host = core::async::ThreadPoolHost;

// Lets Python open an MCP transport and talk to a server through it, with blocking methods and
// awaitable twins. A factory converts its arguments, builds an engine transport and wraps it in a
// one-use handle; the McpClient constructor empties that handle and puts the connection into a
// shared session. Each method that contacts the server packs a Call, which either runs at once or
// is handed to asyncio.to_thread, and both ways end in Call::run and run_mcp. Python values are
// converted before and after the engine work, while the interpreter lock is held.
constexpr std::string_view kTarget = "_rudivir::rudivir_mcp_client";

// ---------------------------------------------------------------------------
// The shared MCP runtime

std::atomic<Host*> mcp_runtime_cell{nullptr};

// Built on first use and never torn down. Concurrent first callers may each build one;
// one is kept and the others are shut down off the calling thread.
Host& mcp_shared_runtime() {
  // The acquire load pairs with the release half of the exchange below, so a thread that sees the
  // pointer also sees a fully constructed host. After the first call this is the whole cost.
  if (Host* host = mcp_runtime_cell.load(std::memory_order_acquire)) return *host;
  std::unique_ptr<Host> built;
  try {
    built = std::make_unique<Host>("rudivir-mcp");
  } catch (const std::exception& e) {
    throw_python(PyExc_RuntimeError, std::string("failed to build the shared MCP asynchronous runtime: ") + e.what());
  }
  // The exchange succeeds only while the cell is still null. When another thread was faster, it
  // writes that thread's pointer into expected, which is why the losing path can return *expected
  // without loading again.
  Host* expected = nullptr;
  if (mcp_runtime_cell.compare_exchange_strong(expected, built.get(), std::memory_order_acq_rel)) {
    // Ownership is given up on purpose: the cell now refers to the host for the rest of the
    // process, and the unique_ptr must not destroy it on return.
    return *built.release();
  }
  drop_runtime_on_thread(std::move(built));
  return *expected;
}

// Runs `work` to completion with the interpreter lock released, on the calling thread
// when it is a plain one (the transports' I/O completes back to it, saving a hand-off to
// the pool and back per request), else through the bridge on the shared runtime; an
// engine error becomes its Python exception.
template <typename T>
T run_mcp(Host& host, boost::asio::awaitable<std::expected<T, McpError>> work) {
  // Declared outside the block so that the result outlives the lock release, and filled with a
  // placeholder error because the real value is assigned only inside. Raising and converting wait
  // until the block has ended and the interpreter lock is held again.
  std::expected<std::expected<T, McpError>, BridgeError> done = std::unexpected(BridgeError{"not run"});
  {
    // Other Python threads can run while the request is pending. Nothing in this block may touch a
    // Python object.
    GilRelease release;
    // One session operation: driven here, it is alone on this thread's loop.
    const mcp::DriveAloneScope lone;
    done = bridge_drive_here(host, std::move(work));
  }
  // There are two layers of failure. The outer one means the bridge could not run the work and
  // becomes a RuntimeError; the inner one is the engine's answer and goes to raise_mcp_error. Only
  // after both checks may the value be taken.
  if (!done) throw_python(PyExc_RuntimeError, done.error().message);
  if (!*done) raise_mcp_error(done->error());
  return std::move(**done);
}

// ---------------------------------------------------------------------------
// McpTransport

enum class TransportKind { Stdio, Http, Sse, Consumed };

// The state behind a handle. connection holds a value exactly while kind is not Consumed once a
// factory has filled it in, and the mutex guards that pair when a client takes the connection.
// Because of the mutex the object can be neither copied nor moved, so it lives behind a
// unique_ptr.
struct TransportObject {
  std::mutex mutex;
  std::optional<mcp::McpTransport> connection;
  TransportKind kind = TransportKind::Consumed;
  std::string shown;  // the endpoint or base, credentials masked
};

ClassType transport_class{"McpTransport"};

// Takes the lock because a client constructor may be changing kind. A used handle reports only
// kind='consumed' and no longer shows its address.
std::string transport_repr(TransportObject& self) {
  std::lock_guard lock(self.mutex);
  switch (self.kind) {
    case TransportKind::Stdio: return "McpTransport(kind='stdio')";
    case TransportKind::Http: return "McpTransport(kind='http', endpoint='" + self.shown + "')";
    case TransportKind::Sse: return "McpTransport(kind='sse', base='" + self.shown + "')";
    case TransportKind::Consumed: break;
  }
  return "McpTransport(kind='consumed')";
}

py::handle transport_type(py::module_ module) {
  return transport_class.get_or_create([&] {
    DocOptions options;
    py::class_<TransportObject> cls(
        module, "McpTransport",
        "An opaque handle to an MCP transport.\n"
        "\n"
        "Built only by `stdio_transport`, `http_transport` and `sse_transport`, and consumed by\n"
        "`McpClient(transport)`: after that the client owns the connection and the handle\n"
        "cannot be reused.");
    cls.def("__repr__", [](TransportObject& self) { return to_py_str(transport_repr(self)); });
    // Handles come from the factories alone, so Python code cannot create one that never held a
    // connection.
    forbid_python_construction(cls);
    return py::object(cls);
  });
}

// Fills every field before Python can see the object, then passes the unique_ptr to pybind11,
// which takes ownership. The shown text has to be masked already, since repr prints it unchanged.
py::object transport_into_py(mcp::McpTransport connection, TransportKind kind, std::string shown) {
  (void)transport_class.get();
  auto object = std::make_unique<TransportObject>();
  object->connection = std::move(connection);
  object->kind = kind;
  object->shown = std::move(shown);
  return py::cast(std::move(object));
}

// Converts to an owned std::string, so the text stays valid when the interpreter lock is released
// later.
std::string text_arg(const char* name, py::handle value) {
  return argument(name, [&] { return extract_string(value); });
}

// All arguments are converted first, so a bad one raises before the runtime is built or a process
// is started. None for args or pass_env leaves an empty vector, the same as an empty list.
py::object stdio_transport(py::handle command, py::handle args, py::handle pass_env) {
  std::string program = text_arg("command", command);
  std::vector<std::string> arguments;
  if (!args.is_none()) arguments = argument("args", [&] { return extract_str_sequence(args); });
  std::vector<std::string> passed;
  if (!pass_env.is_none()) passed = argument("pass_env", [&] { return extract_str_sequence(pass_env); });
  Host& host = mcp_shared_runtime();
  // Needs an initial value because the real result is assigned inside the block below; the
  // placeholder is overwritten by spawn.
  std::expected<std::shared_ptr<mcp::StdioTransport>, McpError> spawned = std::unexpected(McpError::not_connected());
  {
    // Starting a process can take time, so other Python threads may run meanwhile. The inputs are
    // plain C++ values by now, and the executor ties the child to the shared runtime.
    GilRelease release;
    spawned = mcp::StdioTransport::spawn(mcp::CommandValidator(), program, arguments, host.executor(), passed);
  }
  if (!spawned) raise_mcp_error(spawned.error());
  return transport_into_py(mcp::McpTransport(std::move(*spawned)), TransportKind::Stdio, {});
}

// Masks credentials before the URL reaches the log record. The masked string is a named local so
// that it outlives the log statement, and the engine's logs are forwarded straight afterwards.
void log_trusted(std::string_view event, std::string_view transport, std::string_view field, std::string_view url) {
  const std::string masked = redact::mask_url_credentials(url);
  RUDIVIR_LOG(core::LogLevel::Warn, kTarget, event, {"transport", transport}, {field, masked});
  forward_engine_logs();
}

// The flag chooses between two engine constructors, guarded by default. Either may refuse the URL,
// and that error is raised before anything is logged or wrapped.
py::object http_transport(py::handle url, py::handle trusted) {
  std::string endpoint = text_arg("url", url);
  const bool is_trusted = argument("trusted", [&] { return extract_bool(trusted); });
  auto built = is_trusted ? mcp::HttpTransport::trusted(endpoint) : mcp::HttpTransport::guarded(endpoint);
  if (!built) raise_mcp_error(built.error());
  // Logged only after construction has succeeded, so a refused endpoint does not leave a message
  // saying it was admitted.
  if (is_trusted) {
    log_trusted("mcp.http_transport.trusted: internal endpoint admitted by caller (DNS guard off, internal "
                "redirects followed; metadata addresses still refused)",
                "http", "endpoint", endpoint);
  }
  // Must be read before the next statement moves the transport away. It uses the URL held by the
  // transport rather than the text the caller typed.
  std::string shown = redact::mask_url_credentials(built->url());
  return transport_into_py(mcp::McpTransport(std::move(*built)), TransportKind::Http, std::move(shown));
}

// Works like http_transport, except that the caller gives a base address and the handle shows a
// base address, while the transport reports the full message URL.
py::object sse_transport(py::handle base_url, py::handle trusted) {
  std::string base = text_arg("base_url", base_url);
  const bool is_trusted = argument("trusted", [&] { return extract_bool(trusted); });
  auto built = is_trusted ? mcp::SseTransport::trusted(base) : mcp::SseTransport::guarded(base);
  if (!built) raise_mcp_error(built.error());
  if (is_trusted) {
    log_trusted("mcp.sse_transport.trusted: internal endpoint admitted by caller (DNS guard off, internal "
                "redirects followed; metadata addresses still refused)",
                "sse", "base", base);
  }
  // The base is recovered by cutting the eight characters of "/message" from the end, so a URL
  // ending in /mcp/message is shown ending in /mcp. A URL without that ending is shown whole.
  // Masking comes last and covers whatever remains.
  std::string shown = built->message_url();
  constexpr std::string_view kMessage = "/message";
  if (shown.size() >= kMessage.size() && shown.ends_with(kMessage)) shown.resize(shown.size() - kMessage.size());
  shown = redact::mask_url_credentials(shown);
  return transport_into_py(mcp::McpTransport(std::move(*built)), TransportKind::Sse, std::move(shown));
}

// ---------------------------------------------------------------------------
// McpClient

struct ClientObject {
  // Shared with every Call made from this client, so a pending awaitable keeps the connection
  // alive after the client object is gone. The raw runtime pointer needs no owner because the
  // shared runtime is never destroyed. timeout_ms is a copy kept for repr; the session has its
  // own.
  std::shared_ptr<const McpClientSession> session;
  Host* runtime = nullptr;
  std::uint64_t timeout_ms = 0;
};

ClassType client_class{"McpClient"};

// One engine operation of the client, run to completion and converted. Each captures
// its own share of the session, so an awaitable outlives the Python object safely.
struct Call {
  // Selects the branch in run(). Operations that need neither text nor arguments leave those
  // members empty.
  enum class Op { Initialize, ListTools, CallTool, ListResources, ReadResource, Ping } op;
  std::shared_ptr<const McpClientSession> session;
  Host* runtime;
  std::string text;  // tool name or uri
  core::JsonText arguments;

  // Must be entered with the interpreter lock held, because each result is turned into Python
  // objects; run_mcp gives the lock up just for the request. It is const and blocks until the
  // operation ends, on whichever thread calls it.
  py::object run() const {
    switch (op) {
      case Op::Initialize: return server_info_into_py(run_mcp(*runtime, session->initialize()));
      case Op::ListTools: {
        // The complete list is fetched before a Python object is made, so a failed request raises
        // without a partial list. Each record is then moved out of the vector into its wrapper.
        auto tools = run_mcp(*runtime, session->list_tools());
        py::list out;
        for (auto& tool : tools) out.append(tool_info_into_py(std::move(tool)));
        return out;
      }
      case Op::CallTool: return json_text_to_py(run_mcp(*runtime, session->call_tool(text, arguments)));
      case Op::ListResources: {
        auto resources = run_mcp(*runtime, session->list_resources());
        py::list out;
        for (auto& resource : resources) out.append(resource_info_into_py(std::move(resource)));
        return out;
      }
      case Op::ReadResource: return json_text_to_py(run_mcp(*runtime, session->read_resource(text)));
      case Op::Ping: run_mcp(*runtime, session->ping()); return py::none();
    }
    // Every enumerator returns above; this satisfies the compiler for a value outside the
    // enumeration.
    return py::none();
  }

  // The coroutine asyncio.to_thread makes of this call: one function built once, handed
  // the call in a capsule (building a function per call costs more than the call's own
  // conversions).
  py::object awaitable() &&;
};

// Callable only on an expiring Call, because its contents are moved to the heap. Nothing is sent
// yet: to_thread returns a coroutine, and the request starts when that is awaited, on a worker
// thread that leaves the event loop free.
py::object Call::awaitable() && {
  // Never released: it may be used until the interpreter ends.
  static py::object* const run_call = new py::object(py::cpp_function(
      [](py::capsule held) { return static_cast<const Call*>(held.get_pointer())->run(); }, py::name("mcp_client_call")));
  auto owned = std::make_unique<Call>(std::move(*this));
  // The capsule's destructor deletes the Call. The unique_ptr lets go only after the capsule
  // exists, so a failure while creating it still frees the Call, and after success there is
  // exactly one owner.
  py::capsule held(owned.get(), [](void* call) { delete static_cast<Call*>(call); });
  owned.release();
  // The coroutine holds the capsule, and through it the session, until it has finished or is
  // discarded.
  return cached_module(PyModuleId::Asyncio).attr("to_thread")(*run_call, held);
}

// A missing argument becomes "{}", so the tool receives an empty object and not null. Conversion
// happens when the method is called, so for call_tool_async a value that cannot be serialised
// raises at once and not at the await.
core::JsonText tool_arguments(py::handle arguments) {
  if (arguments.is_none()) return core::JsonText::from_normalised("{}");
  return py_to_json_text(arguments, "argument not JSON-serializable: ");
}

// Copies the session pointer, which adds one holder. The initialiser is positional and follows the
// order of the members of Call.
Call make_call(const ClientObject& self, Call::Op op, std::string text = {},
               core::JsonText arguments = core::JsonText()) {
  return Call{op, self.session, self.runtime, std::move(text), std::move(arguments)};
}

py::handle client_type(py::module_ module) {
  return client_class.get_or_create([&] {
    DocOptions options;
    py::class_<ClientObject> cls(module, "McpClient",
                                 signature_doc("McpClient", "transport, timeout_ms=None", "MCP client over any transport.")
                                     .c_str());
    // The handle's type and the timeout are checked before the connection is taken, so a bad
    // timeout_ms raises and leaves the transport usable. None means 30,000 milliseconds.
    cls.def(py::init([](py::handle transport, py::handle timeout_ms) {
              argument("transport", [&] { check_instance(transport, transport_class.get(), "McpTransport"); });
              const std::uint64_t millis =
                  timeout_ms.is_none() ? 30'000 : argument("timeout_ms", [&] { return extract_u64(timeout_ms); });
              auto& handle = transport.cast<TransportObject&>();
              // The lambda limits the lock to the hand-over. Testing and emptying happen under one
              // lock, so of two clients built from the same handle only one gets the connection
              // and the other raises ValueError.
              mcp::McpTransport connection = [&] {
                std::lock_guard lock(handle.mutex);
                if (!handle.connection) {
                  throw_python(PyExc_ValueError,
                               "McpTransport already consumed — each transport may back only one McpClient");
                }
                mcp::McpTransport taken = std::move(*handle.connection);
                // Moving out of an optional leaves it holding a moved-from value, so without
                // reset() a second client would pass the test above.
                handle.connection.reset();
                handle.kind = TransportKind::Consumed;
                return taken;
              }();
              Host& host = mcp_shared_runtime();
              // From here the session owns the connection; the client and its calls merely share
              // the session.
              auto session = std::make_shared<const McpClientSession>(std::move(connection),
                                                                      mcp::RequestTimeout::from_millis(millis));
              return std::make_unique<ClientObject>(ClientObject{std::move(session), &host, millis});
            }),
            py::arg("transport"), py::arg("timeout_ms") = py::none());

    struct Method {
      const char* name;
      const char* doc;
      Call::Op op;
    };
    // These three operations take no arguments, so one loop defines each with its async twin:
    // list_tools also yields list_tools_async. The blocking form runs the Call and the async form
    // wraps the same Call.
    for (const Method& m : {Method{"initialize", "Perform the MCP initialize handshake.", Call::Op::Initialize},
                            Method{"list_tools", "List all tools exposed by the server.", Call::Op::ListTools},
                            Method{"list_resources", "List all resources exposed by the server.",
                                   Call::Op::ListResources}}) {
      // Copied out because the lambdas live as long as the class, while m refers to a table that
      // is gone after the loop.
      const Call::Op op = m.op;
      cls.def(
          m.name, [op](const ClientObject& self) { return make_call(self, op).run(); },
          signature_doc(m.name, "$self", m.doc).c_str());
      const std::string async_name = std::string(m.name) + "_async";
      const std::string async_doc = std::string("Async variant of `") + m.name + "()` — returns a Python awaitable.";
      cls.def(
          async_name.c_str(), [op](const ClientObject& self) { return make_call(self, op).awaitable(); },
          signature_doc(async_name, "$self", async_doc).c_str());
    }
    // The name is converted before the arguments, and both before the Call exists, so no request
    // is sent if either is unusable.
    cls.def(
        "call_tool",
        [](const ClientObject& self, py::handle name, py::handle arguments) {
          std::string tool = text_arg("name", name);
          core::JsonText args = tool_arguments(arguments);
          return make_call(self, Call::Op::CallTool, std::move(tool), std::move(args)).run();
        },
        py::arg("name"), py::arg("arguments") = py::none(),
        signature_doc("call_tool", "$self, name, arguments=None", "Call a tool by name.").c_str());
    // Shares the conversion steps of call_tool, so argument errors appear at the call; errors from
    // the server appear at the await.
    cls.def(
        "call_tool_async",
        [](const ClientObject& self, py::handle name, py::handle arguments) {
          std::string tool = text_arg("name", name);
          core::JsonText args = tool_arguments(arguments);
          return make_call(self, Call::Op::CallTool, std::move(tool), std::move(args)).awaitable();
        },
        py::arg("name"), py::arg("arguments") = py::none(),
        signature_doc("call_tool_async", "$self, name, arguments=None",
                      "Async variant of `call_tool()` — returns a Python awaitable.")
            .c_str());
    cls.def(
        "read_resource",
        [](const ClientObject& self, py::handle uri) {
          return make_call(self, Call::Op::ReadResource, text_arg("uri", uri)).run();
        },
        py::arg("uri"), signature_doc("read_resource", "$self, uri", "Read a resource by URI.").c_str());
    // The URI is copied into the Call, so the awaitable does not depend on the Python string.
    cls.def(
        "read_resource_async",
        [](const ClientObject& self, py::handle uri) {
          return make_call(self, Call::Op::ReadResource, text_arg("uri", uri)).awaitable();
        },
        py::arg("uri"),
        signature_doc("read_resource_async", "$self, uri",
                      "Async variant of `read_resource()` — returns a Python awaitable.")
            .c_str());
    cls.def(
        "ping", [](const ClientObject& self) { return make_call(self, Call::Op::Ping).run(); },
        signature_doc("ping", "$self", "Ping the server for liveness.").c_str());
    // The connection is released with the last holder of the session (the object and
    // every awaitable built from it), not here.
    cls.def(
        "close", [](const ClientObject&) {}, signature_doc("close", "$self", "Close the client.").c_str());
    // Shows the timeout in milliseconds; a client built with the default prints
    // McpClient(timeout_ms=30000).
    cls.def("__repr__", [](const ClientObject& self) {
      return to_py_str("McpClient(timeout_ms=" + std::to_string(self.timeout_ms) + ")");
    });
    return py::object(cls);
  });
}

// One pointer per module function, passed to add_cached_function below. They sit at namespace
// scope because they must outlast registration.
PyObject* stdio_transport_function = nullptr;
PyObject* http_transport_function = nullptr;
PyObject* sse_transport_function = nullptr;

}  // namespace

// Both classes are set up before the factory functions are added, since the factories return
// McpTransport objects and the client constructor checks against that class. The initialize and
// list methods also need the canonical record classes registered by the time they return results.
void register_mcp_client(py::module_& module) {
  DocOptions options;
  add_to_module(module, "McpTransport", transport_type(module));
  add_to_module(module, "McpClient", client_type(module));
  add_cached_function(stdio_transport_function, module, "stdio_transport", &stdio_transport, py::arg("command"),
                      py::arg("args") = py::none(), py::arg("pass_env") = py::none(),
                      signature_doc("stdio_transport", "command, args=None, pass_env=None",
                                    "Spawn an MCP server as a child process and talk to it over its standard\n"
                                    "input and output. `command` is a bare launcher name (python, python3, uv,\n"
                                    "uvx, node, npx, deno, bun, docker; found through PATH) or an absolute path\n"
                                    "in a system binary directory; no shell is involved. The child gets only\n"
                                    "PATH, HOME, LANG, LC_ALL, TERM, USER, LOGNAME, SHELL and TMPDIR of this\n"
                                    "process's environment, plus the variables `pass_env` names (each when set).\n"
                                    "A released transport stops its child.")
                          .c_str());
  // trusted defaults to false, so the guarded constructor is used unless the caller asks
  // otherwise.
  add_cached_function(http_transport_function, module, "http_transport", &http_transport, py::arg("url"),
                      py::arg("trusted") = false,
                      signature_doc("http_transport", "url, trusted=False",
                                    "An MCP transport over streamable HTTP to `url`. Private and loopback\n"
                                    "addresses are refused unless `trusted` is True; link-local, CGNAT and\n"
                                    "cloud-metadata addresses are refused always.")
                          .c_str());
  add_cached_function(sse_transport_function, module, "sse_transport", &sse_transport, py::arg("base_url"),
                      py::arg("trusted") = false,
                      signature_doc("sse_transport", "base_url, trusted=False",
                                    "An MCP transport that posts to `base_url` + \"/message\" and reads the\n"
                                    "answers as server-sent events. Address rules as for `http_transport`.")
                          .c_str());
  add_to_module(module, "McpHttpError", mcp_http_error_type());
}

}  // namespace rudivir::python
