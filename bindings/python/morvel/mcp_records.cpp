// What an agent learns about an MCP server: its identity and capabilities, and the tools
// and resources it offers.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json_text.h"
#include "governance_area.h"
#include "mcp/protocol/records.h"

namespace rudivir::python::governance_area {
namespace {

// Each Python class in this file is bound to a wrapper struct like this one, which holds a single
// engine record by value. The constructor lambdas build the record from Python arguments, and the
// getters convert one field at a time back to Python. The define functions bind no setters.
struct McpServerCapabilitiesObject {
  mcp::ServerCapabilities value;
};
struct McpServerInfoObject {
  mcp::ServerInfo value;
};
struct McpToolInfoObject {
  mcp::McpToolInfo value;
};
// Both description and mime_type are optional in the engine record, but the getters treat an
// absent value differently: one reads as an empty string, the other as None.
struct McpResourceInfoObject {
  mcp::McpResourceInfo value;
};

// These cells are passed to area_class at registration. capabilities_class is also used by
// McpServerInfo, to check its constructor argument and to wrap the record its getter returns.
ClassType capabilities_class{"McpServerCapabilities"};
ClassType server_info_class{"McpServerInfo"};
ClassType tool_info_class{"McpToolInfo"};
ClassType resource_info_class{"McpResourceInfo"};

// Returns an owned string, so the record built from it does not depend on the Python object
// staying alive. The name passed in should match the py::arg keyword of the same parameter.
std::string text_argument(std::string_view name, py::handle value) {
  return argument(name, [&] { return extract_string(value); });
}

// Gives lower-case words for the repr, so it shows tools=true where Python itself would print
// True.
const char* flag(bool value) { return value ? "true" : "false"; }

void define_capabilities(py::class_<McpServerCapabilitiesObject>& cls) {
  // The parameters are plain handles, so pybind11 converts nothing by itself and each value goes
  // through extract_bool under its own parameter name.
  cls.def(py::init([](py::handle tools, py::handle resources, py::handle prompts, py::handle logging,
                      py::handle completions, py::handle elicitation) {
            auto given = [](std::string_view name, py::handle value) {
              return argument(name, [&] { return extract_bool(value); });
            };
            mcp::ServerCapabilities caps;
            // A capability is an optional sub-record, and its presence is the whole signal: True
            // emplaces a default-constructed one, False leaves the optional empty. With tools=True
            // and nothing else, caps.tools is engaged and the repr starts with "tools=true,
            // resources=false".
            if (given("tools", tools)) caps.tools.emplace();
            if (given("resources", resources)) caps.resources.emplace();
            if (given("prompts", prompts)) caps.prompts.emplace();
            if (given("logging", logging)) caps.logging.emplace();
            if (given("completions", completions)) caps.completions.emplace();
            if (given("elicitation", elicitation)) caps.elicitation.emplace();
            return McpServerCapabilitiesObject{caps};
          }),
          py::arg("tools") = false, py::arg("resources") = false, py::arg("prompts") = false,
          py::arg("logging") = false, py::arg("completions") = false, py::arg("elicitation") = false);
  using Self = const McpServerCapabilitiesObject&;
  // The getters report presence only. If a sub-record carries settings of its own, they are not
  // visible from Python through these properties.
  cls.def_property_readonly("tools", [](Self self) { return self.value.tools.has_value(); });
  cls.def_property_readonly("resources", [](Self self) { return self.value.resources.has_value(); });
  cls.def_property_readonly("prompts", [](Self self) { return self.value.prompts.has_value(); });
  cls.def_property_readonly("logging", [](Self self) { return self.value.logging.has_value(); });
  cls.def_property_readonly("completions", [](Self self) { return self.value.completions.has_value(); });
  cls.def_property_readonly("elicitation", [](Self self) { return self.value.elicitation.has_value(); });
  define_repr(cls, [](Self self) {
    const auto& c = self.value;
    return std::string("McpServerCapabilities(tools=") + flag(c.tools.has_value()) +
           ", resources=" + flag(c.resources.has_value()) + ", prompts=" + flag(c.prompts.has_value()) +
           ", logging=" + flag(c.logging.has_value()) + ", completions=" + flag(c.completions.has_value()) +
           ", elicitation=" + flag(c.elicitation.has_value()) + ")";
  });
}

void define_server_info(py::class_<McpServerInfoObject>& cls) {
  cls.def(py::init([](py::handle name, py::handle version, py::handle capabilities) {
            mcp::ServerInfo info;
            // Arguments are read in declaration order, so when both name and version are unusable
            // it is the name that gets reported.
            info.name = text_argument("name", name);
            info.version = text_argument("version", version);
            // None leaves the default-constructed capabilities in place. The getter therefore
            // still returns a McpServerCapabilities object, not None, for a server built without
            // the argument.
            if (!capabilities.is_none()) {
              // Only the inner record is taken and stored by value, so the new info object does
              // not refer back to the Python capabilities object it was given.
              info.capabilities =
                  instance_argument<McpServerCapabilitiesObject>(capabilities, capabilities_class, "capabilities").value;
            }
            return McpServerInfoObject{std::move(info)};
          }),
          py::arg("name"), py::arg("version"), py::arg("capabilities") = py::none());
  using Self = const McpServerInfoObject&;
  cls.def_property_readonly("name", [](Self self) { return to_py_str(self.value.name); });
  cls.def_property_readonly("version", [](Self self) { return to_py_str(self.value.version); });
  // Each read wraps a new copy of the stored record, so callers should compare the flags and not
  // rely on object identity between two reads.
  cls.def_property_readonly("capabilities", [](Self self) {
    return make_object(capabilities_class, McpServerCapabilitiesObject{self.value.capabilities});
  });
  define_repr(cls, [](Self self) {
    return "McpServerInfo(name='" + self.value.name + "', version='" + self.value.version + "')";
  });
}

// The schema through the interpreter's json module, then read into the shared JSON model
// (members sorted, integers beyond 64 bits as floats).
core::JsonText schema_from_python(py::handle schema) {
  // The literal is already in normal form, so it skips both the json module and the parser. A tool
  // built without a schema reads back as an empty dict.
  if (schema.is_none()) return core::JsonText::from_normalised("{}");
  // A value that json.dumps cannot encode, such as a set, raises Python's own TypeError here,
  // before the shared JSON reader is involved.
  py::object text = py::module_::import("json").attr("dumps")(schema);
  auto value = core::read_json_value(extract_str(text));
  // A successful dumps does not guarantee parseable text: by default Python writes NaN and
  // Infinity, which standard JSON lacks. Whatever the reader refuses becomes a ValueError carrying
  // the reader's own message.
  if (!value) throw_python(PyExc_ValueError, "invalid JSON: " + value.error().to_string());
  // The text is produced again from the parsed value, so the record holds the normal form and not
  // what dumps wrote. For example, {"b": 1, "a": 2} is kept with "a" first.
  return core::JsonText::of(*value);
}

void define_tool_info(py::class_<McpToolInfoObject>& cls) {
  cls.def(py::init([](py::handle name, py::handle description, py::handle input_schema) {
            mcp::McpToolInfo info;
            info.name = text_argument("name", name);
            info.description = text_argument("description", description);
            // The schema is converted last and outside text_argument, so its errors come straight
            // from schema_from_python or the json module, without the parameter name being added
            // here.
            info.input_schema = schema_from_python(input_schema);
            return McpToolInfoObject{std::move(info)};
          }),
          py::arg("name"), py::arg("description") = "", py::arg("input_schema") = py::none());
  using Self = const McpToolInfoObject&;
  cls.def_property_readonly("name", [](Self self) { return to_py_str(self.value.name); });
  cls.def_property_readonly("description", [](Self self) { return to_py_str(self.value.description); });
  // The stored text is parsed again on every read, so the caller gets a new Python object each
  // time. Setting info.input_schema["x"] = 1 changes only that temporary dict, and the next read
  // does not show it.
  cls.def_property_readonly("input_schema", [](Self self) {
    return py::module_::import("json").attr("loads")(to_py_str(self.value.input_schema.text()));
  });
  // The schema is left out of the repr, which shows only the name and description.
  define_repr(cls, [](Self self) {
    return "McpToolInfo(name='" + self.value.name + "', description='" + self.value.description + "')";
  });
}

void define_resource_info(py::class_<McpResourceInfoObject>& cls) {
  cls.def(py::init([](py::handle uri, py::handle name, py::handle description, py::handle mime_type) {
            mcp::McpResourceInfo info;
            info.uri = text_argument("uri", uri);
            info.name = text_argument("name", name);
            // The description is a required argument although the record's field is optional, so a
            // resource built from Python has one even when it is an empty string.
            info.description = text_argument("description", description);
            // None leaves the field empty, while an empty string is stored as given. The getter
            // keeps the two apart, returning None for the first and "" for the second.
            if (!mime_type.is_none()) info.mime_type = text_argument("mime_type", mime_type);
            return McpResourceInfoObject{std::move(info)};
          }),
          py::arg("uri"), py::arg("name"), py::arg("description"), py::arg("mime_type") = py::none());
  using Self = const McpResourceInfoObject&;
  cls.def_property_readonly("uri", [](Self self) { return to_py_str(self.value.uri); });
  cls.def_property_readonly("name", [](Self self) { return to_py_str(self.value.name); });
  // An absent description reads as "", so Python callers can treat this property as a string
  // without testing for None.
  cls.def_property_readonly("description",
                            [](Self self) { return to_py_str(self.value.description.value_or(std::string())); });
  // The return type is spelled out because the two branches return different Python wrapper types,
  // from which a lambda cannot deduce a single one.
  cls.def_property_readonly("mime_type", [](Self self) -> py::object {
    if (!self.value.mime_type) return py::none();
    return to_py_str(*self.value.mime_type);
  });
  define_repr(cls, [](Self self) {
    return "McpResourceInfo(uri='" + self.value.uri + "', name='" + self.value.name + "')";
  });
}

// CPython takes the first line, up to the "--" marker, as the class's text signature. It must
// begin with the class name, and its defaults must be kept in step with the py::arg list in
// define_capabilities.
const std::string kCapabilitiesDoc =
    "McpServerCapabilities(tools=False, resources=False, prompts=False, logging=False, completions=False, "
    "elicitation=False)\n--\n\nCapabilities advertised by an MCP server.\n\n"
    "Every capability dimension of the engine's ServerCapabilities record can be set and read\n"
    "through this class, so nothing a server can declare is out of reach of Python callers.\n\n"
    "Attributes:\n    tools (bool): Whether the server supports tools.\n"
    "    resources (bool): Whether the server supports resources.\n"
    "    prompts (bool): Whether the server supports prompts.\n"
    "    logging (bool): Whether the server emits `notifications/message` and\n        honours `logging/setLevel`.\n"
    "    completions (bool): Whether the server answers `completion/complete`.\n"
    "    elicitation (bool): Whether the server may issue `elicitation/create`\n        requests to the client.";
const std::string kServerInfoDoc =
    "McpServerInfo(name, version, capabilities=None)\n--\n\n"
    "Information about an MCP server, returned by the initialize handshake.\n\n"
    "Attributes:\n    name (str): Server name.\n    version (str): Server version.\n"
    "    capabilities (McpServerCapabilities): What the server supports.";
const std::string kToolInfoDoc =
    "McpToolInfo(name, description=\"\", input_schema=None)\n--\n\n"
    "Information about a tool available on an MCP server.\n\n"
    "Attributes:\n    name (str): Tool name.\n    description (str): Tool description.\n"
    "    input_schema (dict): JSON Schema for tool input parameters.";
const std::string kResourceInfoDoc =
    "McpResourceInfo(uri, name, description, mime_type=None)\n--\n\n"
    "Information about a resource available on an MCP server.\n\n"
    "Attributes:\n    uri (str): Resource URI.\n    name (str): Human-readable name.\n"
    "    description (str): Resource description.\n    mime_type (str or None): MIME type of the resource content.";

}  // namespace

// The name given to add_to_module is written separately from the one inside each ClassType cell,
// so renaming a class means changing both, along with its doc signature and repr.
void register_mcp_records(py::module_& module) {
  add_to_module(module, "McpServerCapabilities",
                area_class<McpServerCapabilitiesObject>(capabilities_class, module, kCapabilitiesDoc,
                                                        define_capabilities, true));
  add_to_module(module, "McpServerInfo",
                area_class<McpServerInfoObject>(server_info_class, module, kServerInfoDoc, define_server_info, true));
  add_to_module(module, "McpToolInfo",
                area_class<McpToolInfoObject>(tool_info_class, module, kToolInfoDoc, define_tool_info, true));
  add_to_module(module, "McpResourceInfo", area_class<McpResourceInfoObject>(resource_info_class, module,
                                                                             kResourceInfoDoc, define_resource_info, true));
}

}  // namespace rudivir::python::governance_area
