// The plugin manifest classes: PluginManifest, PluginParamDef, PluginWasiCapabilities
// and PluginError. Plain read-only value classes over the manifest records; none is an
// exception type, and nothing in the module creates a PluginError.
#include "plugin_classes.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/debug_text.h"
#include "orlan/plugin/manifest.h"
#include "toolkit/binding.h"
#include "toolkit/sequence.h"

namespace rudivir::python::plugin_area {
namespace {

struct ParamObject {
  orlan::PluginParamDef value;
};
struct CapabilitiesObject {
  orlan::WasiCapabilities value;
};
struct ManifestObject {
  orlan::PluginManifest value;
};
struct ErrorObject {
  std::string variant;
  std::string message;
};

ClassType manifest_class{"PluginManifest"};
ClassType param_class{"PluginParamDef"};
ClassType capabilities_class{"PluginWasiCapabilities"};
ClassType error_class{"PluginError"};

std::string str_arg(const char* name, py::handle value) {
  return argument(name, [&] { return std::string(extract_str(value)); });
}
bool bool_arg(const char* name, py::handle value) {
  return argument(name, [&] { return extract_bool(value); });
}
std::optional<std::uint64_t> optional_u64_arg(const char* name, py::handle value) {
  if (value.is_none()) return std::nullopt;
  return argument(name, [&] { return extract_u64(value); });
}
const char* flag(bool value) { return value ? "true" : "false"; }

py::object param_to_py(const orlan::PluginParamDef& param) {
  return py::cast(std::make_unique<ParamObject>(ParamObject{param}));
}
py::list params_to_py(const std::vector<orlan::PluginParamDef>& params) {
  py::list out;
  for (const auto& p : params) out.append(param_to_py(p));
  return out;
}
std::vector<orlan::PluginParamDef> params_arg(const char* name, py::handle value) {
  if (value.is_none()) return {};
  return argument(name, [&] {
    std::vector<orlan::PluginParamDef> out;
    for (const py::object& item : sequence_items(value)) {
      if (!py::isinstance<ParamObject>(item))
        throw_python(PyExc_TypeError, "'" + type_name(item) + "' object is not an instance of 'PluginParamDef'");
      out.push_back(item.cast<ParamObject&>().value);
    }
    return out;
  });
}
py::list strings_to_py(const std::vector<std::string>& items) {
  py::list out;
  for (const auto& s : items) out.append(to_py_str(s));
  return out;
}

py::object param_type(py::module_ module) {
  DocOptions options;
  py::class_<ParamObject> cls(module, "PluginParamDef",
                              signature_doc("PluginParamDef", "name, param_type, required=False, description=None",
                                            "A typed input or output parameter of a plugin.")
                                  .c_str());
  cls.def(py::init([](py::handle name, py::handle param_type, py::handle required, py::handle description) {
            orlan::PluginParamDef p;
            p.name = str_arg("name", name);
            p.param_type = str_arg("param_type", param_type);
            p.required = bool_arg("required", required);
            if (!description.is_none()) p.description = str_arg("description", description);
            return std::make_unique<ParamObject>(ParamObject{std::move(p)});
          }),
          py::arg("name"), py::arg("param_type"), py::arg("required") = false, py::arg("description") = py::none(),
          signature_doc("__init__", "self, name, param_type, required=False, description=None").c_str());
  cls.def_property_readonly("name", [](const ParamObject& self) { return to_py_str(self.value.name); }, "Parameter name.");
  cls.def_property_readonly(
      "param_type", [](const ParamObject& self) { return to_py_str(self.value.param_type); },
      "Type name, e.g. \"String\", \"Integer\" or \"Object\".");
  cls.def_property_readonly("required", [](const ParamObject& self) { return self.value.required; },
                            "Whether the parameter must be supplied.");
  cls.def_property_readonly(
      "description",
      [](const ParamObject& self) -> py::object {
        if (!self.value.description) return py::none();
        return to_py_str(*self.value.description);
      },
      "Description, or None.");
  auto text = [](const ParamObject& self) {
    return to_py_str("PluginParamDef(name='" + self.value.name + "', type='" + self.value.param_type +
                     "', required=" + flag(self.value.required) + ")");
  };
  cls.def("__repr__", text, signature_doc("__repr__", "self").c_str());
  cls.def("__str__", text, signature_doc("__str__", "self").c_str());
  set_class_module(cls, "builtins");
  return py::object(cls);
}

py::object capabilities_type(py::module_ module) {
  DocOptions options;
  py::class_<CapabilitiesObject> cls(
      module, "PluginWasiCapabilities",
      signature_doc("PluginWasiCapabilities", "filesystem=False, network=False, clock=False, env_vars=None",
                    "The WASI capabilities a plugin's sandbox may grant; all disabled by default.")
          .c_str());
  cls.def(py::init([](py::handle filesystem, py::handle network, py::handle clock, py::handle env_vars) {
            orlan::WasiCapabilities c;
            c.filesystem = bool_arg("filesystem", filesystem);
            c.network = bool_arg("network", network);
            c.clock = bool_arg("clock", clock);
            if (!env_vars.is_none()) c.env_vars = argument("env_vars", [&] { return extract_str_sequence(env_vars); });
            return std::make_unique<CapabilitiesObject>(CapabilitiesObject{std::move(c)});
          }),
          py::arg("filesystem") = false, py::arg("network") = false, py::arg("clock") = false,
          py::arg("env_vars") = py::none(),
          signature_doc("__init__", "self, filesystem=False, network=False, clock=False, env_vars=None").c_str());
  cls.def_property_readonly("filesystem", [](const CapabilitiesObject& self) { return self.value.filesystem; },
                            "Whether the plugin may use the file system.");
  cls.def_property_readonly("network", [](const CapabilitiesObject& self) { return self.value.network; },
                            "Whether the plugin may use the network.");
  cls.def_property_readonly("clock", [](const CapabilitiesObject& self) { return self.value.clock; },
                            "Whether the plugin may read clocks.");
  cls.def_property_readonly("env_vars", [](const CapabilitiesObject& self) { return strings_to_py(self.value.env_vars); },
                            "Names of the environment variables the plugin may read.");
  auto text = [](const CapabilitiesObject& self) {
    const auto& c = self.value;
    std::string out = std::string("WasiCapabilities(filesystem=") + flag(c.filesystem) + ", network=" +
                      flag(c.network) + ", clock=" + flag(c.clock) + ", env_vars=[";
    for (std::size_t i = 0; i < c.env_vars.size(); ++i) {
      if (i > 0) out += ", ";
      core::append_debug_str(out, c.env_vars[i]);
    }
    out += "])";
    return to_py_str(out);
  };
  cls.def("__repr__", text, signature_doc("__repr__", "self").c_str());
  cls.def("__str__", text, signature_doc("__str__", "self").c_str());
  set_class_module(cls, "builtins");
  return py::object(cls);
}

py::object manifest_type(py::module_ module) {
  DocOptions options;
  constexpr const char* kSignature =
      "name, version, description, abi_version=None, inputs=None, outputs=None, memory_limit_bytes=None, "
      "fuel_limit=None, wasi_capabilities=None";
  py::class_<ManifestObject> cls(
      module, "PluginManifest",
      signature_doc("PluginManifest", kSignature, "The manifest of a WebAssembly plugin.").c_str());
  cls.def(py::init([](py::handle name, py::handle version, py::handle description, py::handle abi_version,
                      py::handle inputs, py::handle outputs, py::handle memory_limit_bytes, py::handle fuel_limit,
                      py::handle wasi_capabilities) {
            orlan::PluginManifest m;
            m.name = str_arg("name", name);
            m.version = str_arg("version", version);
            m.description = str_arg("description", description);
            if (!abi_version.is_none())
              m.abi_version = argument("abi_version", [&] { return extract_int<std::uint32_t>(abi_version); });
            m.inputs = params_arg("inputs", inputs);
            m.outputs = params_arg("outputs", outputs);
            m.memory_limit_bytes = optional_u64_arg("memory_limit_bytes", memory_limit_bytes);
            m.fuel_limit = optional_u64_arg("fuel_limit", fuel_limit);
            if (!wasi_capabilities.is_none()) {
              m.wasi_capabilities = argument("wasi_capabilities", [&] {
                if (!py::isinstance<CapabilitiesObject>(wasi_capabilities))
                  throw_python(PyExc_TypeError, "'" + type_name(wasi_capabilities) +
                                                    "' object is not an instance of 'PluginWasiCapabilities'");
                return wasi_capabilities.cast<CapabilitiesObject&>().value;
              });
            }
            return std::make_unique<ManifestObject>(ManifestObject{std::move(m)});
          }),
          py::arg("name"), py::arg("version"), py::arg("description"), py::arg("abi_version") = py::none(),
          py::arg("inputs") = py::none(), py::arg("outputs") = py::none(), py::arg("memory_limit_bytes") = py::none(),
          py::arg("fuel_limit") = py::none(), py::arg("wasi_capabilities") = py::none(),
          signature_doc("__init__", std::string("self, ") + kSignature).c_str());
  cls.def_static(
      "from_json",
      [](py::handle json) {
        std::string text = str_arg("json", json);
        auto manifest = orlan::manifest_from_json(text);
        if (!manifest) throw_python(PyExc_ValueError, manifest.error().to_string());
        return std::make_unique<ManifestObject>(ManifestObject{std::move(*manifest)});
      },
      py::arg("json"), signature_doc("from_json", "json", "Parse and validate a manifest from JSON text.").c_str());
  cls.def(
      "to_json", [](const ManifestObject& self) { return to_py_str(orlan::manifest_to_json(self.value)); },
      signature_doc("to_json", "self", "The manifest as JSON text.").c_str());
  cls.def_static(
      "current_abi_version", [] { return orlan::kPluginAbiVersion; },
      signature_doc("current_abi_version", "", "The host's plugin ABI version.").c_str());
  cls.def_static(
      "default_memory_limit", [] { return orlan::kDefaultPluginMemoryLimit; },
      signature_doc("default_memory_limit", "", "Memory limit in bytes when none is given (64 MiB).").c_str());
  cls.def_static(
      "default_fuel_limit", [] { return orlan::kDefaultPluginFuelLimit; },
      signature_doc("default_fuel_limit", "", "Fuel of one run when none is given.").c_str());
  cls.def_property_readonly("name", [](const ManifestObject& self) { return to_py_str(self.value.name); },
                            "Node type name the plugin registers under.");
  cls.def_property_readonly("version", [](const ManifestObject& self) { return to_py_str(self.value.version); },
                            "Plugin version.");
  cls.def_property_readonly("description",
                            [](const ManifestObject& self) { return to_py_str(self.value.description); },
                            "Description.");
  cls.def_property_readonly("abi_version", [](const ManifestObject& self) { return self.value.abi_version; },
                            "Host ABI version the plugin targets.");
  cls.def_property_readonly("inputs", [](const ManifestObject& self) { return params_to_py(self.value.inputs); },
                            "Input parameters (a new list of copies).");
  cls.def_property_readonly("outputs", [](const ManifestObject& self) { return params_to_py(self.value.outputs); },
                            "Output parameters (a new list of copies).");
  cls.def_property_readonly(
      "memory_limit_bytes",
      [](const ManifestObject& self) -> py::object {
        if (!self.value.memory_limit_bytes) return py::none();
        return py::int_(*self.value.memory_limit_bytes);
      },
      "Memory limit in bytes, or None for the default.");
  cls.def_property_readonly(
      "fuel_limit",
      [](const ManifestObject& self) -> py::object {
        if (!self.value.fuel_limit) return py::none();
        return py::int_(*self.value.fuel_limit);
      },
      "Fuel limit, or None for the default.");
  cls.def_property_readonly(
      "wasi_capabilities",
      [](const ManifestObject& self) {
        return std::make_unique<CapabilitiesObject>(CapabilitiesObject{self.value.wasi_capabilities});
      },
      "The WASI capabilities (a copy).");
  auto text = [](const ManifestObject& self) {
    const auto& m = self.value;
    return to_py_str("PluginManifest(name='" + m.name + "', version='" + m.version +
                     "', inputs=" + std::to_string(m.inputs.size()) + ", outputs=" + std::to_string(m.outputs.size()) +
                     ")");
  };
  cls.def("__repr__", text, signature_doc("__repr__", "self").c_str());
  cls.def("__str__", text, signature_doc("__str__", "self").c_str());
  set_class_module(cls, "builtins");
  return py::object(cls);
}

py::object error_type(py::module_ module) {
  DocOptions options;
  py::class_<ErrorObject> cls(module, "PluginError",
                              signature_doc("PluginError", "variant, message", "A plugin error: its kind and message.")
                                  .c_str());
  cls.def(py::init([](py::handle variant, py::handle message) {
            return std::make_unique<ErrorObject>(ErrorObject{str_arg("variant", variant), str_arg("message", message)});
          }),
          py::arg("variant"), py::arg("message"), signature_doc("__init__", "self, variant, message").c_str());
  cls.def_property_readonly("variant", [](const ErrorObject& self) { return to_py_str(self.variant); },
                            "The error kind.");
  cls.def_property_readonly("message", [](const ErrorObject& self) { return to_py_str(self.message); },
                            "The error message.");
  cls.def(
      "__repr__",
      [](const ErrorObject& self) {
        return to_py_str("PluginError(variant='" + self.variant + "', message='" + self.message + "')");
      },
      signature_doc("__repr__", "self").c_str());
  cls.def(
      "__str__", [](const ErrorObject& self) { return to_py_str(self.message); }, signature_doc("__str__", "self").c_str());
  set_class_module(cls, "builtins");
  return py::object(cls);
}

}  // namespace

void add_plugin_classes(py::module_& module) {
  add_to_module(module, "PluginManifest", manifest_class.get_or_create([&] { return manifest_type(module); }));
  add_to_module(module, "PluginParamDef", param_class.get_or_create([&] { return param_type(module); }));
  add_to_module(module, "PluginWasiCapabilities",
                capabilities_class.get_or_create([&] { return capabilities_type(module); }));
  add_to_module(module, "PluginError", error_class.get_or_create([&] { return error_type(module); }));
}

}  // namespace rudivir::python::plugin_area
