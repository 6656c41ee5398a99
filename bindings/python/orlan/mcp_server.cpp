// McpServer: the platform's MCP server object from Python. Tools, resources and prompts are
// Python callables kept in the engine's server record; the transport and authentication
// settings live beside it. serve_stdio serves the record over this process's standard input
// and output until the input ends.
#include "mcp_server.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dudirar_evuvozaz/caller_clearance.h"
#include "orlan/mcp/server.h"
#include "orlan/mcp_auth.h"
#include "orlan/pipeline/mcp_transport.h"
#include "orlan/platform/mcp_server.h"
#include "py_values.h"
#include "toolkit/binding.h"
#include "toolkit/json_values.h"
#include "toolkit/sequence.h"

namespace rudivir::python {
namespace {

using core::Value;
using orlan::McpTransport;
using orlan::OrlanError;

// The switch is kept apart from the methods so that disable_auth can turn checking off without
// losing them.
struct AuthSetting {
  bool enabled = false;
  std::vector<orlan::McpAuthMethod> methods;
};

struct McpServerObject {
  // Shared so that read_resource and get_prompt can hold a reference of their own while they run
  // without the GIL.
  std::shared_ptr<orlan::McpServer> server;
  McpTransport transport = McpTransport::Stdio;
  // Host and port change together: set_transport resets both and the address setters replace both.
  // get_transport_config reads them back.
  std::string host = "127.0.0.1";
  std::uint16_t port = 3000;
  std::optional<AuthSetting> auth;
  // Methods that change the object take this exclusively and readers share it. The GIL alone is
  // not enough, since read_resource, get_prompt and serve_stdio release it while their shared
  // borrow is still held.
  BorrowFlag borrow;
};
ClassType server_class{"McpServer"};

// HTTP gets 8080; the other transports, stdio included, get 3000.
std::uint16_t default_port(McpTransport t) { return t == McpTransport::Http ? 8080 : 3000; }

std::string_view transport_name(McpTransport t) {
  // Has no default case, so a compiler can warn when a new transport is added but not named here.
  // The return after the switch covers a value outside the enumerators.
  switch (t) {
    case McpTransport::Stdio: return "stdio";
    case McpTransport::Sse: return "sse";
    case McpTransport::Http: return "http";
  }
  return "stdio";
}

// Translates between two enums: the pipeline's parser decides which names are valid, and its kind
// is mapped to the engine's transport. A name the parser rejects becomes a ValueError with the
// parser's message.
McpTransport parse_transport(std::string_view text) {
  auto kind = orlan::pipeline::parse_mcp_transport(text);
  if (!kind) throw_python(PyExc_ValueError, kind.error().message());
  switch (*kind) {
    case orlan::pipeline::McpTransportKind::Stdio: return McpTransport::Stdio;
    case orlan::pipeline::McpTransportKind::Sse: return McpTransport::Sse;
    case orlan::pipeline::McpTransportKind::Http: return McpTransport::Http;
  }
  return McpTransport::Stdio;
}

// The text of the exception in flight: its str(), with its type name in front when asked.
std::string exception_text(py::error_already_set& error, bool with_type) {
  std::string text;
  // str() of an exception runs Python code that may raise as well. That second error is caught
  // here, so building a message does not replace the failure being reported.
  try {
    text = std::string(py::str(error.value()));
  } catch (py::error_already_set&) {
    text = "<exception str() failed>";
  }
  if (!with_type) return text;
  // With the type asked for, a text such as "bad value" gets the exception's type name and a colon
  // in front; without it the text stands alone.
  return type_name_of_type(reinterpret_cast<PyTypeObject*>(error.type().ptr())) + ": " + text;
}

// The adapters below answer with this error when the GIL cannot be taken, and touch no Python
// object in that case.
constexpr const char* kFinalising = "the Python interpreter is shutting down";

// ---- the adapters of the Python callables -----------------------------------------------

std::expected<Value, OrlanError> call_python_tool(const PyRef& handler, const Value& arguments) {
  // The caller may be a thread that does not hold the GIL. The guard is declared before the Python
  // locals, so it is destroyed after them and their references are dropped while the GIL is still
  // held.
  auto gil = GilAcquire::try_acquire();
  if (!gil) return std::unexpected(OrlanError::mcp(kFinalising));
  py::dict args;
  // Arguments that are not a JSON object, such as null or a list, leave args empty; the handler is
  // still called, with an empty dict.
  if (const core::ValueMap* object = arguments.as_object()) {
    for (const auto& [key, value] : *object) {
      py::object item;
      try {
        // Conversion, insertion, the call and the result have separate try blocks, so the error
        // text tells which step failed. No Python exception leaves this function from these steps.
        item = json_value_to_py(value);
      } catch (py::error_already_set& e) {
        return std::unexpected(OrlanError::mcp("input conversion: " + exception_text(e, true)));
      }
      try {
        args[to_py_str(key.view())] = item;
      } catch (py::error_already_set& e) {
        return std::unexpected(OrlanError::mcp("dict set_item: " + exception_text(e, true)));
      }
    }
  }
  py::object result;
  try {
    // The handler gets one positional dict, not keyword arguments.
    result = handler.object()(args);
  } catch (py::error_already_set& e) {
    // An exception from the handler is reported by its text alone, while the conversion errors
    // around it also carry the type name.
    return std::unexpected(OrlanError::mcp("Python callback raised: " + exception_text(e, false)));
  }
  try {
    return py_any_to_json_value(result);
  } catch (py::error_already_set& e) {
    return std::unexpected(OrlanError::mcp("output conversion: " + exception_text(e, true)));
  }
}

// Takes its parameters by value so that they live in the coroutine frame; references could dangle,
// because the body starts only when the awaitable is resumed.
boost::asio::awaitable<std::expected<Value, OrlanError>> run_python_tool(std::shared_ptr<PyRef> handler,
                                                                         Value arguments) {
  // There is no co_await, so the Python call runs to its end on the thread that resumes the
  // coroutine and blocks it for that time.
  co_return call_python_tool(*handler, arguments);
}

orlan::McpToolHandler python_tool_handler(std::shared_ptr<PyRef> handler) {
  // The lambda holds a shared pointer, so copies of the handler, such as those serving_copy makes,
  // share one PyRef and do not change the Python reference count.
  return [handler](Value arguments) { return run_python_tool(handler, std::move(arguments)); };
}

orlan::ResourceProvider python_resource_handler(std::shared_ptr<PyRef> handler) {
  // Unlike a tool this is a plain function, so the Python call happens on the thread that reads
  // the resource.
  return [handler](std::string_view uri) -> std::expected<std::string, OrlanError> {
    auto gil = GilAcquire::try_acquire();
    if (!gil) return std::unexpected(OrlanError::mcp(kFinalising));
    py::object result;
    try {
      result = handler->object()(to_py_str(uri));
    } catch (py::error_already_set& e) {
      return std::unexpected(OrlanError::mcp("Python resource handler raised: " + exception_text(e, false)));
    }
    try {
      // Bytes or other objects are not turned into text here: a result that extract_string refuses
      // becomes the error below.
      return extract_string(result);
    } catch (py::error_already_set& e) {
      return std::unexpected(OrlanError::mcp("resource handler must return str, got: " + exception_text(e, true)));
    }
  };
}

// The entry under `key`, or a null object; a failing lookup (a key whose comparison raises)
// is the error in flight.
py::object dict_item(py::handle dict, const char* key) {
  // The handle must be a real dict and the GIL must be held, as the C call requires.
  // PyDict_GetItemWithError returns null both for a missing key and for a failed lookup.
  py::str name(key);
  PyObject* value = PyDict_GetItemWithError(dict.ptr(), name.ptr());
  // The error indicator separates the two null cases; without this test an exception from a key
  // comparison would pass as a missing key.
  if (value == nullptr && PyErr_Occurred()) throw_current();
  // The C call lends its reference, so a new one is taken. For a missing key this gives an empty
  // object, which the callers test as false.
  return py::reinterpret_borrow<py::object>(value);
}

std::expected<std::string, OrlanError> message_field(py::handle message, const char* key) {
  py::object held;
  try {
    held = dict_item(message, key);
  } catch (py::error_already_set& e) {
    return std::unexpected(OrlanError::mcp("message dict lookup failed: " + exception_text(e, true)));
  }
  // A missing key ends here. A key whose value is None is present, so it goes on to the string
  // check and gets that message instead.
  if (!held) return std::unexpected(OrlanError::mcp(std::string("message dict must have '") + key + "' key"));
  try {
    return extract_string(held);
  } catch (py::error_already_set& e) {
    return std::unexpected(
        OrlanError::mcp(std::string("message '") + key + "' must be a string: " + exception_text(e, true)));
  }
}

orlan::PromptRenderer python_prompt_handler(std::shared_ptr<PyRef> handler) {
  return [handler](const orlan::PromptArguments& arguments)
             -> std::expected<std::vector<orlan::McpPromptMessage>, OrlanError> {
    auto gil = GilAcquire::try_acquire();
    if (!gil) return std::unexpected(OrlanError::mcp(kFinalising));
    py::dict args;
    try {
      // Prompt arguments are plain text on both sides, so no JSON conversion is needed here.
      for (const auto& [k, v] : arguments) args[to_py_str(k)] = to_py_str(v);
    } catch (py::error_already_set& e) {
      return std::unexpected(OrlanError::mcp("failed to build arguments dict: " + exception_text(e, true)));
    }
    py::object result;
    try {
      result = handler->object()(args);
    } catch (py::error_already_set& e) {
      return std::unexpected(OrlanError::mcp("Python prompt handler raised: " + exception_text(e, false)));
    }
    // Only a list or a list subclass passes; a tuple or a generator is refused even if its items
    // are valid messages.
    if (!PyList_Check(result.ptr())) {
      return std::unexpected(OrlanError::mcp("prompt handler must return a list of message dicts"));
    }
    std::vector<orlan::McpPromptMessage> out;
    py::list items = py::reinterpret_borrow<py::list>(result);
    // The first bad message ends the call with an error, so a partly converted prompt is never
    // returned. An empty list is accepted and gives no messages.
    for (py::handle item : items) {
      if (!PyDict_Check(item.ptr())) {
        return std::unexpected(OrlanError::mcp("each message must be a dict with 'role' and 'content'"));
      }
      auto role = message_field(item, "role");
      if (!role) return std::unexpected(std::move(role.error()));
      auto content = message_field(item, "content");
      if (!content) return std::unexpected(std::move(content.error()));
      out.push_back(orlan::McpPromptMessage{std::move(*role), std::move(*content)});
    }
    return out;
  };
}

std::shared_ptr<PyRef> shared_ref(py::handle object) { return std::make_shared<PyRef>(object); }

// ---- settings ---------------------------------------------------------------------------

AuthSetting parse_auth(py::handle config) {
  py::dict dict = argument("config", [&] { return extract_dict(config); });
  AuthSetting out;
  py::object enabled = dict_item(dict, "enabled");
  if (!enabled) throw_python(PyExc_ValueError, "auth config missing required field: 'enabled'");
  out.enabled = extract_bool(enabled);
  py::object methods = dict_item(dict, "methods");
  if (!methods) throw_python(PyExc_ValueError, "auth config missing required field: 'methods'");
  // Goes through Python iteration, so a tuple or a generator of dicts works as well as a list. An
  // empty one gives a setting without methods.
  for (py::handle item : py::iter(methods)) {
    py::dict method = extract_dict(item);
    py::object type = dict_item(method, "type");
    if (!type) throw_python(PyExc_ValueError, "auth method missing required field: 'type'");
    std::string kind = extract_string(type);
    if (kind == "jwt") {
      py::object secret = dict_item(method, "secret");
      if (!secret) throw_python(PyExc_ValueError, "jwt method missing required field: 'secret'");
      std::optional<std::string> issuer, audience;
      // A missing issuer and an issuer of None mean the same: no value is passed on. The audience
      // follows the same rule.
      if (py::object v = dict_item(method, "issuer"); v && !v.is_none()) issuer = extract_string(v);
      if (py::object v = dict_item(method, "audience"); v && !v.is_none()) audience = extract_string(v);
      out.methods.push_back(orlan::McpAuthMethod::jwt(extract_string(secret), std::move(issuer), std::move(audience)));
    } else if (kind == "api_key") {
      py::object keys = dict_item(method, "keys");
      if (!keys) throw_python(PyExc_ValueError, "api_key method missing required field: 'keys'");
      out.methods.push_back(orlan::McpAuthMethod::api_keys(extract_str_sequence(keys)));
    } else {
      // An unknown type raises instead of being skipped, so a misspelt method cannot silently drop
      // out of the setting.
      throw_python(PyExc_ValueError,
                   "unknown auth method type: " + quoted(kind) + ", expected 'api_key' or 'jwt'");
    }
  }
  return out;
}

std::vector<orlan::McpPromptArgument> prompt_arguments(py::handle arguments) {
  std::vector<orlan::McpPromptArgument> out;
  if (arguments.is_none()) return out;
  // Works on a list of owned references, so the items stay alive while the loop runs extraction
  // code on them.
  std::vector<py::object> items = argument("arguments", [&] { return sequence_items(arguments); });
  for (const py::object& item : items) {
    py::dict dict = argument("arguments", [&] { return extract_dict(item); });
    py::object name = dict_item(dict, "name");
    if (!name) throw_python(PyExc_ValueError, "prompt argument dict must have 'name' key");
    orlan::McpPromptArgument arg;
    arg.name = extract_string(name);
    // Unlike the name, a description that is not a str is ignored without an error, and the field
    // keeps its default.
    if (py::object d = dict_item(dict, "description"); d && PyUnicode_Check(d.ptr())) arg.description = extract_string(d);
    py::object required = dict_item(dict, "required");
    // Only a real bool is honoured; a missing or other value counts as required. So required=False
    // gives false, but required=0 gives true, because 0 is an int and not a bool.
    arg.required = required && PyBool_Check(required.ptr()) ? required.ptr() == Py_True : true;
    out.push_back(std::move(arg));
  }
  return out;
}

// A copy of the server whose Python calls run under the clearance of the thread that serves
// it, wherever the transport runs them.
std::shared_ptr<orlan::McpServer> serving_copy(const orlan::McpServer& source, std::uint8_t clearance) {
  auto info = source.server_info();
  // Builds a separate server, so tools, resources and prompts registered on the source later do
  // not appear in the one being served.
  auto copy = std::make_shared<orlan::McpServer>(info.name, info.version, source.transport());
  for (const auto& t : source.tools()) {
    // Copied into a local so that the new lambda owns the original handler and does not refer to
    // the source server.
    orlan::McpToolHandler inner = t.handler;
    copy->register_tool(
        t.name,
        [inner, clearance](Value args) -> boost::asio::awaitable<std::expected<Value, OrlanError>> {
          // The clearance applies to the thread that runs this body. The Python tool coroutine
          // inside does not suspend, so the scope opens and closes on one thread; a tool that did
          // suspend could break that.
          dudirar_evuvozaz::ScopedThreadClearance scope(clearance);
          // A coroutine lambda reaches its captures through the closure object, so the registered
          // handler must outlive the call.
          co_return co_await inner(std::move(args));
        },
        t.info.description, t.info.input_schema);
  }
  for (const auto& r : source.resources()) {
    orlan::ResourceProvider inner = r.provider;
    // Static and dynamic resources are treated alike: both are registered again through their
    // provider, so reads of either run under the clearance.
    copy->register_dynamic_resource(
        r.uri, r.name,
        [inner, clearance](std::string_view uri) {
          dudirar_evuvozaz::ScopedThreadClearance scope(clearance);
          return inner(uri);
        },
        r.description, r.mime_type);
  }
  for (const auto& p : source.prompts()) {
    orlan::PromptRenderer inner = p.renderer;
    copy->register_prompt(
        p.name,
        [inner, clearance](const orlan::PromptArguments& args) {
          dudirar_evuvozaz::ScopedThreadClearance scope(clearance);
          return inner(args);
        },
        p.description, p.arguments);
  }
  // The copy starts without the source's governance, permissions and caller rule, so they are
  // carried over explicitly. A new setting on the engine server would need the same care here.
  copy->set_governance(source.governance(), source.permissions(), source.allow_self_asserted_caller());
  return copy;
}

py::dict resource_dict(const orlan::McpRegisteredResource& r) {
  py::dict d;
  d["uri"] = to_py_str(r.uri);
  d["name"] = to_py_str(r.name);
  d["description"] = py_optional_str(r.description);
  // Spelled as the MCP field name, unlike the Python argument mime_type.
  d["mimeType"] = py_optional_str(r.mime_type);
  return d;
}

py::dict prompt_dict(const orlan::McpRegisteredPrompt& p) {
  py::dict d;
  d["name"] = to_py_str(p.name);
  d["description"] = py_optional_str(p.description);
  py::list args;
  for (const auto& a : p.arguments) {
    py::dict item;
    item["name"] = to_py_str(a.name);
    item["description"] = py_optional_str(a.description);
    item["required"] = py::bool_(a.required);
    args.append(item);
  }
  d["arguments"] = args;
  return d;
}

// Only None means absent; an empty str is passed on as a present, empty text.
std::optional<std::string> optional_text(std::string_view name, py::handle value) {
  if (value.is_none()) return std::nullopt;
  return argument(name, [&] { return extract_string(value); });
}

void define_server(py::class_<McpServerObject>& cls) {
  cls.def(py::init([](py::handle name, py::handle version, py::handle transport) {
            std::string n = argument("name", [&] { return extract_string(name); });
            std::string v = argument("version", [&] { return extract_string(version); });
            McpTransport kind = McpTransport::Stdio;
            // Without a transport argument the server uses stdio, and the parser is not run.
            if (!transport.is_none()) kind = parse_transport(argument("transport", [&] { return extract_str(transport); }));
            auto out = std::make_unique<McpServerObject>();
            out->server = std::make_shared<orlan::McpServer>(std::move(n), std::move(v), kind);
            out->transport = kind;
            // The port follows the chosen transport, so a server made with "http" starts at 8080
            // and not at the field's initial 3000.
            out->port = default_port(kind);
            return out;
          }),
          py::arg("name"), py::arg("version"), py::arg("transport") = py::none());
  cls.def_property_readonly("name", [](McpServerObject& self) {
    SharedBorrow borrow(self.borrow);
    return to_py_str(self.server->server_info().name);
  });
  cls.def_property_readonly("version", [](McpServerObject& self) {
    SharedBorrow borrow(self.borrow);
    return to_py_str(self.server->server_info().version);
  });
  cls.def(
      "register_tool",
      [](McpServerObject& self, py::handle name, py::handle description, py::handle handler, py::handle schema) {
        ExclusiveBorrow borrow(self.borrow);
        std::string n = argument("name", [&] { return extract_string(name); });
        std::string d = argument("description", [&] { return extract_string(description); });
        // Without a schema the tool advertises an object with no declared properties: {"type":
        // "object", "properties": {}}.
        Value input_schema(core::ValueMap{{"type", Value(std::string("object"))}, {"properties", Value(core::ValueMap{})}});
        if (!schema.is_none()) {
          py::dict dict = argument("schema", [&] { return extract_dict(schema); });
          input_schema = py_object_to_value(dict);
        }
        // The handler is not tested for being callable here. An object that cannot be called
        // registers normally and fails at the first call, with the "Python callback raised" error.
        self.server->register_tool(std::move(n), python_tool_handler(shared_ref(handler)), std::move(d),
                                   std::move(input_schema));
      },
      py::arg("name"), py::arg("description"), py::arg("handler"), py::arg("schema") = py::none(),
      signature_doc("register_tool", "self, name, description, handler, schema=None",
                    "Registers a tool: handler(arguments_dict) returns its JSON-convertible result.")
          .c_str());
  cls.def(
      "register_resource",
      [](McpServerObject& self, py::handle uri, py::handle name, py::handle content, py::handle description,
         py::handle mime_type) {
        ExclusiveBorrow borrow(self.borrow);
        std::string u = argument("uri", [&] { return extract_string(uri); });
        std::string n = argument("name", [&] { return extract_string(name); });
        std::string c = argument("content", [&] { return extract_string(content); });
        auto d = optional_text("description", description);
        auto m = optional_text("mime_type", mime_type);
        self.server->register_resource(std::move(u), std::move(n), std::move(c), std::move(d), std::move(m));
      },
      py::arg("uri"), py::arg("name"), py::arg("content"), py::arg("description") = py::none(),
      py::arg("mime_type") = py::none(),
      signature_doc("register_resource", "self, uri, name, content, description=None, mime_type=None",
                    "Registers a resource with static text content.")
          .c_str());
  cls.def(
      "register_dynamic_resource",
      [](McpServerObject& self, py::handle uri, py::handle name, py::handle handler, py::handle description,
         py::handle mime_type) {
        ExclusiveBorrow borrow(self.borrow);
        std::string u = argument("uri", [&] { return extract_string(uri); });
        std::string n = argument("name", [&] { return extract_string(name); });
        auto d = optional_text("description", description);
        auto m = optional_text("mime_type", mime_type);
        // The handler runs again for each read of the resource, not at registration.
        self.server->register_dynamic_resource(std::move(u), std::move(n), python_resource_handler(shared_ref(handler)),
                                               std::move(d), std::move(m));
      },
      py::arg("uri"), py::arg("name"), py::arg("handler"), py::arg("description") = py::none(),
      py::arg("mime_type") = py::none(),
      signature_doc("register_dynamic_resource", "self, uri, name, handler, description=None, mime_type=None",
                    "Registers a resource whose content handler(uri) computes (a str).")
          .c_str());
  cls.def(
      "remove_resource",
      [](McpServerObject& self, py::handle uri) {
        ExclusiveBorrow borrow(self.borrow);
        return self.server->remove_resource(argument("uri", [&] { return extract_str(uri); }));
      },
      py::arg("uri"), signature_doc("remove_resource", "self, uri", "Removes every resource of the URI.").c_str());
  cls.def(
      "register_prompt",
      [](McpServerObject& self, py::handle name, py::handle handler, py::handle description, py::handle arguments) {
        ExclusiveBorrow borrow(self.borrow);
        std::string n = argument("name", [&] { return extract_string(name); });
        auto d = optional_text("description", description);
        // Parsed in full before the registration below, so a malformed argument dict raises and
        // leaves the prompt unregistered.
        auto args = prompt_arguments(arguments);
        self.server->register_prompt(std::move(n), python_prompt_handler(shared_ref(handler)), std::move(d),
                                     std::move(args));
      },
      py::arg("name"), py::arg("handler"), py::arg("description") = py::none(), py::arg("arguments") = py::none(),
      signature_doc("register_prompt", "self, name, handler, description=None, arguments=None",
                    "Registers a prompt: handler(arguments_dict) returns a list of {'role', 'content'} dicts.")
          .c_str());
  cls.def(
      "remove_prompt",
      [](McpServerObject& self, py::handle name) {
        ExclusiveBorrow borrow(self.borrow);
        return self.server->remove_prompt(argument("name", [&] { return extract_str(name); }));
      },
      py::arg("name"), signature_doc("remove_prompt", "self, name", "Removes every prompt of the name.").c_str());
  cls.def(
      "read_resource",
      [](McpServerObject& self, py::handle uri) {
        SharedBorrow borrow(self.borrow);
        std::string u = argument("uri", [&] { return extract_string(uri); });
        // A reference of its own keeps the engine server alive through the read, when other Python
        // threads may run.
        std::shared_ptr<const orlan::McpServer> server = self.server;
        // std::expected needs a value to start with; this placeholder error is overwritten by the
        // read below.
        std::expected<orlan::McpResourceContents, OrlanError> read = std::unexpected(OrlanError::internal({}));
        {
          // The provider takes the GIL itself, so it is given up here and other Python threads can
          // run during the read. The inner block ends the release before any Python object or
          // exception is made.
          GilRelease release;
          read = server->read_resource(u);
        }
        if (!read) throw_python(PyExc_ValueError, read.error().message());
        // Contents without a text part are returned as an empty str, not as None.
        return to_py_str(read->text.value_or(""));
      },
      py::arg("uri"), signature_doc("read_resource", "self, uri", "The content of the first resource of the URI.").c_str());
  cls.def(
      "get_prompt",
      [](McpServerObject& self, py::handle name, py::handle arguments) {
        SharedBorrow borrow(self.borrow);
        std::string n = argument("name", [&] { return extract_string(name); });
        orlan::PromptArguments args;
        if (!arguments.is_none()) {
          argument("arguments", [&] {
            py::dict dict = extract_dict(arguments);
            walk_dict(dict.ptr(), [&](PyObject* k, PyObject* v) {
              // Keys and values must both be str; numbers are not converted. The text is copied
              // into std::string, so nothing points into Python objects once the GIL is released.
              args.insert_or_assign(std::string(extract_str(py::handle(k))), std::string(extract_str(py::handle(v))));
            });
          });
        }
        std::shared_ptr<const orlan::McpServer> server = self.server;
        std::expected<std::vector<orlan::McpPromptMessage>, OrlanError> rendered =
            std::unexpected(OrlanError::internal({}));
        {
          GilRelease release;
          rendered = server->get_prompt(n, args);
        }
        // Stands after the inner block because raising a Python exception needs the GIL back. A
        // failed handler reaches Python as ValueError, whatever type it raised.
        if (!rendered) throw_python(PyExc_ValueError, rendered.error().message());
        py::list out;
        for (const auto& m : *rendered) {
          py::dict d;
          d["role"] = to_py_str(m.role);
          d["content"] = to_py_str(m.content);
          out.append(d);
        }
        return out;
      },
      py::arg("name"), py::arg("arguments") = py::none(),
      signature_doc("get_prompt", "self, name, arguments=None", "Renders the prompt: a list of message dicts.").c_str());
  cls.def(
      "set_transport",
      [](McpServerObject& self, py::handle transport) {
        ExclusiveBorrow borrow(self.borrow);
        // Parsed before any field is written, so an unknown name leaves transport, host and port
        // unchanged.
        McpTransport kind = parse_transport(argument("transport", [&] { return extract_str(transport); }));
        self.transport = kind;
        // Discards an address set earlier, so set_sse_config or set_http_config has to come after
        // set_transport to take effect.
        self.host = "127.0.0.1";
        self.port = default_port(kind);
      },
      py::arg("transport"),
      signature_doc("set_transport", "self, transport",
                    "Sets the transport (stdio, sse or http) and resets host and port to its defaults.")
          .c_str());
  auto set_address = [](McpServerObject& self, py::handle host, py::handle port) {
    ExclusiveBorrow borrow(self.borrow);
    // Host and port are both converted before either is stored, so a bad port does not leave a new
    // host beside the old port.
    std::string h = argument("host", [&] { return extract_string(host); });
    std::uint16_t p = argument("port", [&] { return extract_int<std::uint16_t>(port); });
    self.host = std::move(h);
    self.port = p;
  };
  // Both names run the same function and neither looks at the current transport, so calling one
  // does not switch to SSE or HTTP.
  cls.def("set_sse_config", set_address, py::arg("host"), py::arg("port"),
          signature_doc("set_sse_config", "self, host, port", "Sets the host and port.").c_str());
  cls.def("set_http_config", set_address, py::arg("host"), py::arg("port"),
          signature_doc("set_http_config", "self, host, port", "Sets the host and port.").c_str());
  cls.def(
      "with_auth",
      [](McpServerObject& self, py::handle config) {
        ExclusiveBorrow borrow(self.borrow);
        // The assignment happens only once parse_auth has succeeded, so a faulty config keeps the
        // previous setting in force.
        self.auth = parse_auth(config);
      },
      py::arg("config"),
      signature_doc("with_auth", "self, config",
                    "Replaces the authentication setting: {'enabled': bool, 'methods': [{'type': 'api_key', 'keys': "
                    "[...]}, {'type': 'jwt', 'secret': ..., 'issuer': ..., 'audience': ...}]}.")
          .c_str());
  cls.def(
      "disable_auth",
      [](McpServerObject& self) {
        ExclusiveBorrow borrow(self.borrow);
        // If nothing was configured, an empty setting is created so that there is a switch to turn
        // off. Turning authentication on again takes a new with_auth call.
        if (!self.auth) self.auth = AuthSetting{};
        self.auth->enabled = false;
      },
      signature_doc("disable_auth", "self, /", "Turns authentication off, keeping the configured methods.").c_str());
  cls.def(
      "authenticate",
      [](McpServerObject& self, py::handle auth_header) {
        SharedBorrow borrow(self.borrow);
        std::optional<std::string> header = optional_text("auth_header", auth_header);
        py::dict out;
        // No setting, or a disabled one: every caller passes, without an identity (and without
        // the engine's warning about a disabled authenticator that has methods, on every call).
        if (!self.auth || !self.auth->enabled) {
          out["authenticated"] = py::bool_(true);
          out["identity"] = py::none();
          out["method"] = py::none();
          return out;
        }
        // Built from the current setting on each call, so a change made by with_auth applies to
        // the next check.
        orlan::McpAuthenticator authenticator(self.auth->enabled, self.auth->methods);
        // The view points into header, which lives until the function returns. A missing header is
        // passed on as absent, not as an empty text.
        auto result = authenticator.authenticate(header ? std::optional<std::string_view>(*header) : std::nullopt);
        // The message is the same for every failure; the engine's own reason is not passed on to
        // the Python caller.
        if (!result) throw_python(PyExc_ValueError, "Authentication failed");
        out["authenticated"] = py::bool_(result->authenticated);
        out["identity"] = py_optional_str(result->identity);
        out["method"] = py_optional_str(result->method);
        return out;
      },
      py::arg("auth_header") = py::none(),
      signature_doc("authenticate", "self, auth_header=None",
                    "Checks an Authorization header value: {'authenticated', 'identity', 'method'}.")
          .c_str());
  cls.def(
      "serve_stdio",
      [](McpServerObject& self, py::handle caller) {
        SharedBorrow borrow(self.borrow);
        std::string_view posture = argument("caller", [&] { return extract_str(caller); });
        // Known but unavailable, so it raises RuntimeError with advice, while a word outside the
        // two postures raises ValueError below.
        if (posture == "verified") {
          throw_python(PyExc_RuntimeError,
                       "McpServer.serve_stdio(caller='verified') is not available from Python: a verified caller "
                       "identity cannot be built here; use caller='unauthenticated' instead");
        }
        if (posture != "unauthenticated") {
          throw_python(PyExc_ValueError, "McpServer.serve_stdio(caller=" + quoted(posture) +
                                             "): unknown caller posture. Expected 'unauthenticated' or 'verified'.");
        }
        // The clearance is read on the calling thread, before any transport thread is involved,
        // and stays fixed for the whole session.
        std::shared_ptr<orlan::McpServer> copy = serving_copy(*self.server, dudirar_evuvozaz::thread_clearance());
        std::expected<void, mcp::McpError> served;
        {
          // The call blocks until the input ends and the handlers need the GIL, possibly on other
          // threads, so keeping it here could leave them waiting for good. The shared borrow stays
          // held all this time.
          GilRelease release;
          served = orlan::serve_mcp_stdio(std::move(copy));
        }
        if (!served) throw_python(PyExc_RuntimeError, "McpServer.serve_stdio: " + served.error().message());
      },
      py::arg("caller"),
      signature_doc("serve_stdio", "self, caller",
                    "Serves the tools, resources and prompts over standard input and output until the input ends; "
                    "caller must be 'unauthenticated'.")
          .c_str());
  // Makes a reader from a pointer to one of the engine's count functions. The returned lambda
  // copies the pointer, so it stays valid after this setup function ends.
  auto count = [](std::size_t (orlan::McpServer::*of)() const noexcept) {
    return [of](McpServerObject& self) {
      SharedBorrow borrow(self.borrow);
      return ((*self.server).*of)();
    };
  };
  cls.def("tool_count", count(&orlan::McpServer::tool_count),
          signature_doc("tool_count", "self, /", "The number of registered tools.").c_str());
  cls.def("resource_count", count(&orlan::McpServer::resource_count),
          signature_doc("resource_count", "self, /", "The number of registered resources.").c_str());
  cls.def("prompt_count", count(&orlan::McpServer::prompt_count),
          signature_doc("prompt_count", "self, /", "The number of registered prompts.").c_str());
  cls.def(
      "transport",
      [](McpServerObject& self) {
        SharedBorrow borrow(self.borrow);
        return to_py_str(transport_name(self.transport));
      },
      signature_doc("transport", "self, /", "\"stdio\", \"sse\" or \"http\".").c_str());
  cls.def(
      "get_transport_config",
      [](McpServerObject& self) {
        SharedBorrow borrow(self.borrow);
        py::dict d;
        // The dict is new on each call; editing it does not change the server's address.
        d["host"] = to_py_str(self.host);
        d["port"] = py::int_(self.port);
        return d;
      },
      signature_doc("get_transport_config", "self, /", "{'host': str, 'port': int}.").c_str());
  cls.def(
      "list_resources",
      [](McpServerObject& self) {
        SharedBorrow borrow(self.borrow);
        py::list out;
        for (const auto& r : self.server->resources()) out.append(resource_dict(r));
        return out;
      },
      signature_doc("list_resources", "self, /", "One dict per resource, in registration order.").c_str());
  cls.def(
      "list_prompts",
      [](McpServerObject& self) {
        SharedBorrow borrow(self.borrow);
        py::list out;
        for (const auto& p : self.server->prompts()) out.append(prompt_dict(p));
        return out;
      },
      signature_doc("list_prompts", "self, /", "One dict per prompt, in registration order.").c_str());
  cls.def("__repr__", [](McpServerObject& self) {
    SharedBorrow borrow(self.borrow);
    // Takes the transport from this object's own field, so the text agrees with transport() after
    // set_transport.
    return "McpServer(name=" + quoted(self.server->server_info().name) +
           ", tools=" + std::to_string(self.server->tool_count()) +
           ", resources=" + std::to_string(self.server->resource_count()) +
           ", prompts=" + std::to_string(self.server->prompt_count()) + ", transport=" +
           quoted(transport_name(self.transport)) + ")";
  });
}

}  // namespace

// The signature text shows transport=None, which must stay in step with the py::arg defaults of
// the constructor in define_server.
py::handle mcp_server_type(py::module_ module) {
  return create_value_class<McpServerObject>(server_class, module, "name, version, transport=None",
                                             "A Model Context Protocol server: tools, resources and prompts as Python "
                                             "callables, with transport and authentication settings.",
                                             define_server);
}

}  // namespace rudivir::python
