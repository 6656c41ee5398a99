// The canonical MCP record classes: McpCanonicalToolInfo, McpCanonicalResourceInfo,
// McpCanonicalServerCapabilities and McpCanonicalServerInfo. Each holds one engine record
// by value; the wire JSON is the engine's.
#include <memory>
#include <string>
#include <utility>

#include "mcp/canonical.h"
#include "mcp/shared.h"
#include "toolkit/binding.h"

namespace rudivir::python {
namespace {

using mcp::McpResourceInfo;
using mcp::McpToolInfo;
using mcp::ServerCapabilities;
using mcp::ServerInfo;

// Exposes four engine records to Python as pybind11 classes with read-only attributes. Each class
// is built on request by its own type function through a ClassType cell, and
// add_canonical_record_classes requests all four and adds them to the module; this has to happen
// before the into_py functions can wrap engine results. Data enters through a constructor that
// converts each Python argument, or through from_json, where the engine parses the text. It leaves
// through accessors, to_json and repr, and nothing here alters a record once its wrapper is built.
struct ToolInfoObject {
  McpToolInfo info;
};
struct ResourceInfoObject {
  McpResourceInfo info;
};
struct CapabilitiesObject {
  ServerCapabilities caps;
};
struct ServerInfoObject {
  ServerInfo info;
};

// One cell per Python class, at namespace scope so that registration, instance checks and later
// conversions all reach the same class. The builder passed to get_or_create supplies the class,
// while get() reads it without needing a module.
ClassType tool_info_class{"McpCanonicalToolInfo"};
ClassType resource_info_class{"McpCanonicalResourceInfo"};
ClassType capabilities_class{"McpCanonicalServerCapabilities"};
ClassType server_info_class{"McpCanonicalServerInfo"};

// Turns the engine's parse result into a plain value, or into a Python ValueError whose message
// starts with "deserialization failed: ". The std::move on return is needed because *read is a
// part of the parameter, not a local that the language would move by itself.
template <class T>
T from_json_or_raise(std::expected<T, core::JsonError> read) {
  if (!read) throw_python(PyExc_ValueError, "deserialization failed: " + read.error().to_string());
  return std::move(*read);
}

// Reads a required string. The conversion runs inside argument(), which is given the parameter
// name, so callers must pass the name that Python users see in the signature.
std::string text_arg(const char* name, py::handle value) {
  return argument(name, [&] { return extract_string(value); });
}
// Same scheme for a string that may be absent: absence is an empty optional, not an empty string,
// and the inner lambda converts the value when there is one.
std::optional<std::string> optional_text_arg(const char* name, py::handle value) {
  return argument(name, [&] { return extract_optional(value, [](py::handle v) { return extract_string(v); }); });
}
// Flags arrive as raw handles rather than as bool parameters, which keeps their conversion and its
// errors here instead of in pybind11's overload matching.
bool flag_arg(const char* name, py::handle value) {
  return argument(name, [&] { return extract_bool(value); });
}


// Values are inserted as they are, without escaping, so the text is for reading and not for
// parsing back. A tool named add with no description gives McpCanonicalToolInfo(name='add',
// description=''). The input schema is left out.
std::string tool_repr(const McpToolInfo& info) {
  return "McpCanonicalToolInfo(name='" + info.name + "', description='" + info.description + "')";
}
// Shows the two required fields only. Resources that differ just in description or mime_type print
// alike although they are separate records.
std::string resource_repr(const McpResourceInfo& info) {
  return "McpCanonicalResourceInfo(uri='" + info.uri + "', name='" + info.name + "')";
}
// Prints the presence of each capability, in lowercase true or false and not in Python's spelling.
// Sub-flags do not appear: tools=True with tools_list_changed=True prints tools=true, exactly as
// it does without the second flag.
std::string capabilities_repr(const ServerCapabilities& c) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  std::string out = "McpCanonicalServerCapabilities(tools=";
  out += b(c.tools.has_value());
  out += ", resources=";
  out += b(c.resources.has_value());
  out += ", prompts=";
  out += b(c.prompts.has_value());
  out += ", logging=";
  out += b(c.logging.has_value());
  out += ", completions=";
  out += b(c.completions.has_value());
  out += ", elicitation=";
  out += b(c.elicitation.has_value());
  out += ')';
  return out;
}

// The module is needed only while the builder runs, as the scope that pybind11 attaches the class
// to. All members are defined before the builder returns, so the cell receives a complete class.
py::handle tool_info_type(py::module_ module) {
  return tool_info_class.get_or_create([&] {
    // Declared ahead of the class and held to the end of the builder, so its scope spans every
    // definition below.
    DocOptions options;
    // The string behind c_str() is a temporary that lives until the end of this declaration; that
    // is enough because pybind11 copies the docstring when it creates the type.
    py::class_<ToolInfoObject> cls(
        module, "McpCanonicalToolInfo",
        signature_doc("McpCanonicalToolInfo", "name, description=\"\", input_schema=None",
                      "Information about an MCP tool, as returned by `tools/list`.")
            .c_str());
    // The factory takes untyped handles and converts them itself, in signature order, so with
    // several bad arguments the first one is reported. The returned unique_ptr passes ownership of
    // the wrapper to the new Python instance.
    cls.def(py::init([](py::handle name, py::handle description, py::handle input_schema) {
              McpToolInfo info;
              info.name = text_arg("name", name);
              info.description = text_arg("description", description);
              // A schema of None is stored as the empty object "{}", so the record still carries
              // JSON text and the getter has something to convert. Any other value is serialised,
              // with "invalid JSON: " supplied as the error prefix.
              if (input_schema.is_none()) {
                info.input_schema = core::JsonText::from_normalised("{}");
              } else {
                info.input_schema = py_to_json_text(input_schema, "invalid JSON: ");
              }
              return std::make_unique<ToolInfoObject>(ToolInfoObject{std::move(info)});
            }),
            py::arg("name"), py::arg("description") = py::str(""), py::arg("input_schema") = py::none());
    cls.def_property_readonly("name", [](const ToolInfoObject& self) { return to_py_str(self.info.name); });
    cls.def_property_readonly("description",
                              [](const ToolInfoObject& self) { return to_py_str(self.info.description); });
    // Converted from the stored JSON text when read. Changing the returned Python value therefore
    // does not change the record.
    cls.def_property_readonly("input_schema",
                              [](const ToolInfoObject& self) { return json_text_to_py(self.info.input_schema); });
    cls.def(
        "to_json", [](const ToolInfoObject& self) { return to_py_str(self.info.to_json()); },
        signature_doc("to_json", "self").c_str());
    // Goes through the JSON text instead of listing fields, so the dictionary has the same keys
    // and the same omissions as to_json.
    cls.def(
        "to_dict", [](const ToolInfoObject& self) { return json_to_py(self.info.to_json()); },
        signature_doc("to_dict", "self").c_str());
    // A static factory: the lambda returns the wrapper by value and pybind11 moves it into a new
    // Python instance. A wrong argument type fails in text_arg, before the engine sees the text;
    // malformed content becomes the ValueError of from_json_or_raise.
    cls.def_static(
        "from_json",
        [](py::handle json_str) {
          std::string text = text_arg("json_str", json_str);
          return ToolInfoObject{from_json_or_raise(McpToolInfo::from_json(text))};
        },
        py::arg("json_str"), signature_doc("from_json", "json_str").c_str());
    cls.def("__repr__", [](const ToolInfoObject& self) { return to_py_str(tool_repr(self.info)); });
    // Equality is the engine's own comparison of the whole record, so it also covers the input
    // schema that repr leaves out.
    define_value_equality(cls, [](const ToolInfoObject& a, const ToolInfoObject& b) { return a.info == b.info; });
    return py::object(cls);
  });
}

// Follows the pattern of tool_info_type; the difference lies in the two optional strings, which
// need a representation for absence in both directions.
py::handle resource_info_type(py::module_ module) {
  return resource_info_class.get_or_create([&] {
    DocOptions options;
    py::class_<ResourceInfoObject> cls(
        module, "McpCanonicalResourceInfo",
        signature_doc("McpCanonicalResourceInfo", "uri, name, description=None, mime_type=None",
                      "Information about an MCP resource, as returned by `resources/list`.")
            .c_str());
    // description and mime_type keep None apart from an empty string: None leaves the optional
    // empty, while "" fills it with a string of length zero. The getters below preserve that
    // difference.
    cls.def(py::init([](py::handle uri, py::handle name, py::handle description, py::handle mime_type) {
              McpResourceInfo info;
              info.uri = text_arg("uri", uri);
              info.name = text_arg("name", name);
              info.description = optional_text_arg("description", description);
              info.mime_type = optional_text_arg("mime_type", mime_type);
              return std::make_unique<ResourceInfoObject>(ResourceInfoObject{std::move(info)});
            }),
            py::arg("uri"), py::arg("name"), py::arg("description") = py::none(), py::arg("mime_type") = py::none());
    cls.def_property_readonly("uri", [](const ResourceInfoObject& self) { return to_py_str(self.info.uri); });
    cls.def_property_readonly("name", [](const ResourceInfoObject& self) { return to_py_str(self.info.name); });
    // The explicit return type is required because the two branches return different types, None
    // and a string, and a lambda cannot deduce one type from both.
    cls.def_property_readonly("description", [](const ResourceInfoObject& self) -> py::object {
      if (!self.info.description) return py::none();
      return to_py_str(*self.info.description);
    });
    cls.def_property_readonly("mime_type", [](const ResourceInfoObject& self) -> py::object {
      if (!self.info.mime_type) return py::none();
      return to_py_str(*self.info.mime_type);
    });
    cls.def(
        "to_json", [](const ResourceInfoObject& self) { return to_py_str(self.info.to_json()); },
        signature_doc("to_json", "self").c_str());
    cls.def(
        "to_dict", [](const ResourceInfoObject& self) { return json_to_py(self.info.to_json()); },
        signature_doc("to_dict", "self").c_str());
    cls.def_static(
        "from_json",
        [](py::handle json_str) {
          std::string text = text_arg("json_str", json_str);
          return ResourceInfoObject{from_json_or_raise(McpResourceInfo::from_json(text))};
        },
        py::arg("json_str"), signature_doc("from_json", "json_str").c_str());
    cls.def("__repr__", [](const ResourceInfoObject& self) { return to_py_str(resource_repr(self.info)); });
    // Compares the optional fields as well, so a missing description and an empty one make two
    // resources unequal.
    define_value_equality(cls,
                          [](const ResourceInfoObject& a, const ResourceInfoObject& b) { return a.info == b.info; });
    return py::object(cls);
  });
}

// Maps ten flat Python flags onto nested optional capabilities and offers presence tests for
// reading them back. The sub-flags are visible to Python only through to_json.
py::handle capabilities_type(py::module_ module) {
  return capabilities_class.get_or_create([&] {
    DocOptions options;
    py::class_<CapabilitiesObject> cls(
        module, "McpCanonicalServerCapabilities",
        signature_doc("McpCanonicalServerCapabilities",
                      "tools=False, tools_list_changed=False, resources=False, resources_list_changed=False, "
                      "resources_subscribe=False, prompts=False, prompts_list_changed=False, logging=False, "
                      "completions=False, elicitation=False",
                      "MCP server capabilities (canonical, from rudivir-mcp).")
            .c_str());
    // All ten flags are converted before one is used. A sub-flag of the wrong type is therefore
    // rejected even when its parent capability is off.
    cls.def(py::init([](py::handle tools, py::handle tools_list_changed, py::handle resources,
                        py::handle resources_list_changed, py::handle resources_subscribe, py::handle prompts,
                        py::handle prompts_list_changed, py::handle logging, py::handle completions,
                        py::handle elicitation) {
              const bool t = flag_arg("tools", tools);
              const bool tl = flag_arg("tools_list_changed", tools_list_changed);
              const bool r = flag_arg("resources", resources);
              const bool rl = flag_arg("resources_list_changed", resources_list_changed);
              const bool rs = flag_arg("resources_subscribe", resources_subscribe);
              const bool p = flag_arg("prompts", prompts);
              const bool pl = flag_arg("prompts_list_changed", prompts_list_changed);
              const bool l = flag_arg("logging", logging);
              const bool c = flag_arg("completions", completions);
              const bool e = flag_arg("elicitation", elicitation);
              ServerCapabilities caps;
              // A capability exists only if its main flag is set, and its sub-flags count only
              // then. With tools=False and tools_list_changed=True the tools field stays empty, so
              // the result equals a record built with no arguments.
              if (t) caps.tools = mcp::ToolsCapability{tl};
              // These initialisers are positional: the list-changed flag comes first and the
              // subscribe flag second, and both are bool, so a swap would compile without
              // complaint.
              if (r) caps.resources = mcp::ResourcesCapability{rl, rs};
              if (p) caps.prompts = mcp::PromptsCapability{pl};
              if (l) caps.logging = mcp::LoggingCapability{};
              if (c) caps.completions = mcp::CompletionsCapability{};
              if (e) caps.elicitation = mcp::ElicitationCapability{};
              return std::make_unique<CapabilitiesObject>(CapabilitiesObject{caps});
            }),
            py::arg("tools") = false, py::arg("tools_list_changed") = false, py::arg("resources") = false,
            py::arg("resources_list_changed") = false, py::arg("resources_subscribe") = false,
            py::arg("prompts") = false, py::arg("prompts_list_changed") = false, py::arg("logging") = false,
            py::arg("completions") = false, py::arg("elicitation") = false);
    // Defines one presence test. The parameter present is auto because each lambda passed in has
    // its own type, and the local doc string may die on return because pybind11 copies names and
    // docstrings.
    auto has = [&](const char* name, const char* what, auto present) {
      std::string doc = std::string("Whether the server has ") + what + " capability.";
      cls.def(name, present, signature_doc(name, "self", doc).c_str());
    };
    has("has_tools", "tools", [](const CapabilitiesObject& s) { return s.caps.tools.has_value(); });
    has("has_resources", "resources", [](const CapabilitiesObject& s) { return s.caps.resources.has_value(); });
    has("has_prompts", "prompts", [](const CapabilitiesObject& s) { return s.caps.prompts.has_value(); });
    has("has_logging", "logging", [](const CapabilitiesObject& s) { return s.caps.logging.has_value(); });
    has("has_completions", "completions",
        [](const CapabilitiesObject& s) { return s.caps.completions.has_value(); });
    has("has_elicitation", "elicitation",
        [](const CapabilitiesObject& s) { return s.caps.elicitation.has_value(); });
    cls.def(
        "to_json", [](const CapabilitiesObject& self) { return to_py_str(self.caps.to_json()); },
        signature_doc("to_json", "self").c_str());
    // Parsing can set sub-flags without the constructor's rule being applied here; what is
    // accepted is decided by the engine's reader.
    cls.def_static(
        "from_json",
        [](py::handle json_str) {
          std::string text = text_arg("json_str", json_str);
          return CapabilitiesObject{from_json_or_raise(ServerCapabilities::from_json(text))};
        },
        py::arg("json_str"), signature_doc("from_json", "json_str").c_str());
    cls.def("__repr__", [](const CapabilitiesObject& self) { return to_py_str(capabilities_repr(self.caps)); });
    define_value_equality(cls,
                          [](const CapabilitiesObject& a, const CapabilitiesObject& b) { return a.caps == b.caps; });
    return py::object(cls);
  });
}

// Unlike the other three records, this one contains another record, so its constructor and getter
// translate between the Python capabilities object and the engine value inside it.
py::handle server_info_type(py::module_ module) {
  return server_info_class.get_or_create([&] {
    DocOptions options;
    py::class_<ServerInfoObject> cls(module, "McpCanonicalServerInfo",
                                     signature_doc("McpCanonicalServerInfo", "name, version, capabilities=None",
                                                   "MCP server info (canonical, from rudivir-mcp).")
                                         .c_str());
    cls.def(py::init([](py::handle name, py::handle version, py::handle capabilities) {
              ServerInfo info;
              info.name = text_arg("name", name);
              info.version = text_arg("version", version);
              // With None the capabilities member keeps the value that ServerInfo gives it by
              // default.
              if (!capabilities.is_none()) {
                info.capabilities = argument("capabilities", [&] {
                  // The instance check comes before the cast so that a wrong object is reported
                  // through the argument machinery under the class's Python name, and not as a
                  // pybind11 cast error.
                  check_instance(capabilities, capabilities_class.get(), "McpCanonicalServerCapabilities");
                  // The lambda returns by value, so the capabilities are copied and the new record
                  // does not depend on the lifetime of the Python object passed in.
                  return capabilities.cast<const CapabilitiesObject&>().caps;
                });
              }
              return std::make_unique<ServerInfoObject>(ServerInfoObject{std::move(info)});
            }),
            py::arg("name"), py::arg("version"), py::arg("capabilities") = py::none());
    cls.def_property_readonly("name", [](const ServerInfoObject& self) { return to_py_str(self.info.name); });
    cls.def_property_readonly("version", [](const ServerInfoObject& self) { return to_py_str(self.info.version); });
    // Builds a new wrapper around a copy at every read, even when the constructor was given None.
    // Two reads compare equal but are not the same Python object.
    cls.def_property_readonly("capabilities", [](const ServerInfoObject& self) {
      return CapabilitiesObject{self.info.capabilities};
    });
    cls.def(
        "to_json", [](const ServerInfoObject& self) { return to_py_str(self.info.to_json()); },
        signature_doc("to_json", "self").c_str());
    cls.def_static(
        "from_json",
        [](py::handle json_str) {
          std::string text = text_arg("json_str", json_str);
          return ServerInfoObject{from_json_or_raise(ServerInfo::from_json(text))};
        },
        py::arg("json_str"), signature_doc("from_json", "json_str").c_str());
    cls.def("__repr__", [](const ServerInfoObject& self) {
      return to_py_str("McpCanonicalServerInfo(name='" + self.info.name + "', version='" + self.info.version + "')");
    });
    define_value_equality(cls, [](const ServerInfoObject& a, const ServerInfoObject& b) { return a.info == b.info; });
    return py::object(cls);
  });
}

}  // namespace

// Each type function runs before its class is added under the same name. This must precede a call
// to the into_py functions and the construction of a McpCanonicalServerInfo with capabilities,
// since both read the cells.
void add_canonical_record_classes(py::module_ module) {
  add_to_module(module, "McpCanonicalToolInfo", tool_info_type(module));
  add_to_module(module, "McpCanonicalResourceInfo", resource_info_type(module));
  add_to_module(module, "McpCanonicalServerCapabilities", capabilities_type(module));
  add_to_module(module, "McpCanonicalServerInfo", server_info_type(module));
}

// Takes the record by value so that a caller can move it in, then moves it on into the Python
// instance. pybind11 can cast only a registered type, which is why the class cell is consulted
// first.
py::object tool_info_into_py(McpToolInfo info) {
  (void)tool_info_class.get();
  return py::cast(ToolInfoObject{std::move(info)});
}
// Same contract as tool_info_into_py: the interpreter lock must be held, since a Python object is
// created.
py::object resource_info_into_py(McpResourceInfo info) {
  (void)resource_info_class.get();
  return py::cast(ResourceInfoObject{std::move(info)});
}
// Used for the answer to a handshake; the nested capabilities move along with the record and are
// wrapped only when Python reads them.
py::object server_info_into_py(ServerInfo info) {
  (void)server_info_class.get();
  return py::cast(ServerInfoObject{std::move(info)});
}

}  // namespace rudivir::python
