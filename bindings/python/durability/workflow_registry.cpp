/*
 * Binds four value-holding classes to Python: a version key, version metadata, a registry of
 * workflow definitions and a workflow template. Definitions enter as JSON text, are held as parsed
 * core objects and leave as JSON text again. The registry finds a definition by name and version,
 * and finds that key again from the hash that registration returned. Templates are not altered
 * once built: the with_ methods hand back changed copies. Methods convert their arguments first
 * and then borrow the object, shared for reads and exclusive for registration. The accessors at
 * the end create each Python class on demand.
 */
#include "durability/workflow_registry.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/template.h"
#include "core/workflow_definition.h"
#include "durability/internal/value_object.h"
#include "runtime/registry_hash.h"
#include "toolkit/binding.h"

namespace rudivir::python::durability {
namespace {

using namespace internal;

using Key = std::pair<std::string, std::string>;  // (name, version)
using KeyObject = ValueObject<Key>;
using InfoObject = ValueObject<runtime::VersionInfo>;

// Definitions by (name, version) and the latest key registered for each hash.
// Registration needs the object exclusively (its borrow flag); reads share it.
struct RegistryObject {
  // Ordered by name and then by version, both compared as plain text, so version 1.10.0 comes
  // before 1.9.0 when this map is walked. Numeric version order must not be assumed from the map
  // alone.
  std::map<Key, core::WorkflowDefinition> definitions;
  // The hash is computed from the definition alone, without the key. Registering the same JSON as
  // (a, 1) and then as (b, 2) therefore leaves two definitions but one entry here, and that entry
  // names (b, 2).
  std::unordered_map<std::string, Key> by_hash;
  // Taken exclusively by register and shared by the reading methods. A new method that changes
  // either map needs the exclusive borrow, since readers hold iterators and references into the
  // maps while they build their results.
  BorrowFlag borrow;
};

// Holds a template by value. The bound methods only take shared borrows of it, because derive
// applies its change to a copy. A method that edited value in place would need an exclusive
// borrow.
struct TemplateObject {
  explicit TemplateObject(core::WorkflowTemplate t) : value(std::move(t)) {}
  core::WorkflowTemplate value;
  BorrowFlag borrow;
};

// One holder per Python class, filled through get_or_create in the accessors at the end. They live
// at file scope because make_object and make_template need the classes outside the functions that
// define them.
ClassType version_key_class{"VersionKey"};
ClassType version_info_class{"VersionInfo"};
ClassType registry_class{"VersionedWorkflowRegistry"};
ClassType template_class{"WorkflowTemplate"};

// Returns an owned std::string, so the text can be moved into a key or a template and outlive the
// call. The JSON arguments use extract_str and a string_view instead, as they are only needed
// until parsing ends.
std::string text_arg(const char* name, py::handle value) {
  return argument(name, [&] { return extract_string(value); });
}

// Shared by register and the template constructor, so both report bad JSON with the same
// ValueError prefix. The parsed value is moved out of the result only after the error case has
// left through the exception.
core::WorkflowDefinition parse_definition(std::string_view json) {
  auto definition = core::WorkflowDefinition::from_json(json);
  if (!definition) throw_python(PyExc_ValueError, "invalid workflow definition: " + definition.error().to_string());
  return std::move(*definition);
}

// ---- VersionKey and VersionInfo --------------------------------------------

py::object define_version_key(py::module_ module) {
  DocOptions options;
  py::class_<KeyObject> cls(module, "VersionKey",
                            signature_doc("VersionKey", "name, version",
                                          "Composite key of a workflow name and a version.\n\n"
                                          "Prints as name@version, e.g. orders@1.2.0.")
                                .c_str());
  cls.def(py::init([](py::handle name, py::handle version) {
            std::string n = text_arg("name", name);
            std::string v = text_arg("version", version);
            auto object = std::make_unique<KeyObject>();
            object->value = Key{std::move(n), std::move(v)};
            return object;
          }),
          py::arg("name"), py::arg("version"), signature_doc("__init__", "self, name, version").c_str());
  getter(cls, "name", "The workflow name.", [](const Key& k) { return to_py_str(k.first); });
  getter(cls, "version", "The version (semantic version text, not validated).",
         [](const Key& k) { return to_py_str(k.second); });
  cls.def(
      "__str__",
      [](KeyObject& self) {
        SharedBorrow borrow(self.borrow);
        // The parts are joined without escaping, so the text cannot always be split back: (a@b, 1)
        // and (a, b@1) both print as a@b@1. Compare key objects, not their printed form.
        return to_py_str(self.value.first + "@" + self.value.second);
      },
      signature_doc("__str__", "self").c_str());
  repr(cls, [](const Key& k) { return "VersionKey(" + debug_quoted(k.first) + ", " + debug_quoted(k.second) + ")"; });
  value_equality(cls, version_key_class);
  set_class_module(cls, "builtins");
  return py::object(cls);
}

// No constructor is bound here, so Python code gets instances from list_versions, where
// make_object wraps records that come from the runtime.
py::object define_version_info(py::module_ module) {
  DocOptions options;
  py::class_<InfoObject> cls(module, "VersionInfo",
                             "Metadata about a registered workflow version (read-only); returned by "
                             "VersionedWorkflowRegistry.list_versions.");
  using I = runtime::VersionInfo;
  getter(cls, "name", [](const I& i) { return to_py_str(i.name); });
  getter(cls, "version", [](const I& i) { return to_py_str(i.version); });
  getter(cls, "workflow_hash", [](const I& i) { return to_py_str(i.workflow_hash); });
  getter(cls, "registered_at", [](const I& i) { return to_py_str(i.registered_at); });
  repr(cls, [](const I& i) {
    return "VersionInfo(name=" + debug_quoted(i.name) + ", version=" + debug_quoted(i.version) +
           ", hash=" + debug_quoted(i.workflow_hash) + ")";
  });
  set_class_module(cls, "builtins");
  forbid_python_construction(cls);
  return py::object(cls);
}

// ---- VersionedWorkflowRegistry ---------------------------------------------

py::object define_registry(py::module_ module) {
  DocOptions options;
  py::class_<RegistryObject> cls(
      module, "VersionedWorkflowRegistry",
      signature_doc("VersionedWorkflowRegistry", "", "Registry for managing multiple versions of workflow definitions.")
          .c_str());
  cls.def(py::init([] { return std::make_unique<RegistryObject>(); }), signature_doc("__init__", "self").c_str());
  cls.def(
      "register",
      [](RegistryObject& self, py::handle name, py::handle version, py::handle definition_json) {
        // Braced initialisation evaluates left to right, so when both arguments are bad the error
        // is about name. Converting before the borrow means a bad argument fails without the
        // registry being claimed.
        Key key{text_arg("name", name), text_arg("version", version)};
        std::string_view json = argument("definition_json", [&] { return extract_str(definition_json); });
        ExclusiveBorrow borrow(self.borrow);
        // Parsing and hashing come before either map is touched, so an invalid definition raises
        // ValueError and leaves the registry as it was.
        core::WorkflowDefinition definition = parse_definition(json);
        std::string hash = runtime::registry_workflow_hash(definition);
        // The key is copied here because the next statement moves it into the other map; swapping
        // the two statements would store a moved-from key under the hash.
        self.by_hash[hash] = key;
        // Registering an existing name and version replaces its definition, so workflow_count
        // stays the same, and no error is raised for the duplicate.
        self.definitions.insert_or_assign(std::move(key), std::move(definition));
        return to_py_str(hash);
      },
      py::arg("name"), py::arg("version"), py::arg("definition_json"),
      signature_doc("register", "self, name, version, definition_json",
                    "Register a workflow definition. Returns the computed hash.")
          .c_str());
  cls.def(
      "get",
      [](RegistryObject& self, py::handle name, py::handle version) -> py::object {
        Key key{text_arg("name", name), text_arg("version", version)};
        SharedBorrow borrow(self.borrow);
        auto found = self.definitions.find(key);
        if (found == self.definitions.end()) return py::none();
        // The text is serialised from the parsed definition, so it need not match the registered
        // JSON character for character.
        return to_py_str(found->second.to_json());
      },
      py::arg("name"), py::arg("version"),
      signature_doc("get", "self, name, version",
                    "Get a workflow definition by name and version as JSON.\nReturns None if not found.")
          .c_str());
  cls.def(
      "list_versions",
      [](RegistryObject& self, py::handle name) {
        std::string n = text_arg("name", name);
        std::vector<runtime::VersionInfo> versions;
        {
          // The borrow covers only the fetching of the records. The Python objects are built
          // afterwards from this separate vector, when the registry is no longer borrowed.
          SharedBorrow borrow(self.borrow);
          versions = runtime::list_versions(self.definitions, n);
        }
        // A list created with a size starts with empty slots, so the loop has to fill each index
        // before the list is returned. An unknown name with no records gives an empty list.
        py::list out(versions.size());
        for (std::size_t i = 0; i < versions.size(); ++i) out[i] = make_object(version_info_class, std::move(versions[i]));
        return out;
      },
      py::arg("name"), signature_doc("list_versions", "self, name", "List all versions of a workflow.").c_str());
  cls.def(
      "latest_version",
      [](RegistryObject& self, py::handle name) -> py::object {
        std::string n = text_arg("name", name);
        SharedBorrow borrow(self.borrow);
        auto versions = runtime::list_versions(self.definitions, n);
        if (versions.empty()) return py::none();
        // No versions are compared here: the latest is whatever list_versions puts last, so the
        // answer rests on its ordering. The lookup uses at(), which throws if the key is absent;
        // the borrow is kept across both steps so the version just listed is still in the map.
        return to_py_str(self.definitions.at(Key{n, versions.back().version}).to_json());
      },
      py::arg("name"),
      signature_doc("latest_version", "self, name", "Get the latest version of a workflow as JSON.").c_str());
  cls.def(
      "lookup_hash",
      [](RegistryObject& self, py::handle hash) -> py::object {
        std::string h = text_arg("hash", hash);
        SharedBorrow borrow(self.borrow);
        auto found = self.by_hash.find(h);
        if (found == self.by_hash.end()) return py::none();
        return make_object(version_key_class, found->second);
      },
      py::arg("hash"),
      signature_doc("lookup_hash", "self, hash", "Look up the workflow name and version for a hash.").c_str());
  // Takes its own shared borrow, which is why __repr__ can call it without borrowing first.
  // Because it also backs __len__, an empty registry is false in a Python truth test.
  auto count = [](RegistryObject& self) {
    SharedBorrow borrow(self.borrow);
    return self.definitions.size();
  };
  cls.def("workflow_count", count,
          signature_doc("workflow_count", "self", "Returns the total number of registered workflow definitions.")
              .c_str());
  cls.def("__len__", count, signature_doc("__len__", "self, /").c_str());
  cls.def(
      "__repr__",
      [count](RegistryObject& self) {
        return to_py_str("VersionedWorkflowRegistry(workflows=" + std::to_string(count(self)) + ")");
      },
      signature_doc("__repr__", "self").c_str());
  set_class_module(cls, "builtins");
  return py::object(cls);
}

// ---- WorkflowTemplate ------------------------------------------------------

py::object make_template(core::WorkflowTemplate value) {
  (void)template_class.get();
  // Casting a unique_ptr passes ownership of the new object to Python. pybind11 can only cast a
  // type that is already registered, hence the class lookup just before.
  return py::cast(std::make_unique<TemplateObject>(std::move(value)));
}

// Has the same parameters as text_arg, so derive can take either one as its convert step.
core::ValueMap dict_arg(const char* name, py::handle value) {
  return argument(name, [&] { return py_dict_to_json_object(extract_dict(value)); });
}

// A copy of the template with one part changed, as a new object.
template <class Convert, class Apply>
void derive(py::class_<TemplateObject>& cls, const char* name, const char* arg, const char* doc, Convert convert,
            Apply apply) {
  // Converts the argument, copies the template under a shared borrow, then changes the copy and
  // wraps it as a new object. The caller's template keeps its values, so calls can be chained from
  // one base. The lambda keeps arg as a bare pointer for the life of the class, so callers must
  // pass a string literal or other static text.
  cls.def(
      name,
      [arg, convert, apply](TemplateObject& self, py::handle value) {
        auto converted = convert(arg, value);
        // An optional lets the copy be made inside the borrowed block and used after it, without
        // needing a default-constructed template.
        std::optional<core::WorkflowTemplate> copy;
        {
          SharedBorrow borrow(self.borrow);
          copy.emplace(self.value);
        }
        apply(*copy, std::move(converted));
        return make_template(std::move(*copy));
      },
      py::arg(arg), signature_doc(name, std::string("self, ") + arg, doc).c_str());
}

// Puts the separator before each name but the first, so an empty vector gives [] and two names are
// joined by a single comma and space.
std::string parameter_list_debug(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    core::append_debug_str(out, names[i]);
  }
  out += ']';
  return out;
}

py::object define_template(py::module_ module) {
  DocOptions options;
  py::class_<TemplateObject> cls(
      module, "WorkflowTemplate",
      signature_doc("WorkflowTemplate", "definition_json",
                    "A parameterised workflow definition with \"{{variable}}\" placeholders.\n\n"
                    "Wraps a workflow definition and substitutes placeholder values in node\n"
                    "configurations with concrete parameters.")
          .c_str());
  cls.def(py::init([](py::handle definition_json) {
            std::string_view json = argument("definition_json", [&] { return extract_str(definition_json); });
            // The argument is the JSON of a plain workflow definition, which is then wrapped. JSON
            // of a whole template goes through from_json instead.
            return std::make_unique<TemplateObject>(core::WorkflowTemplate(parse_definition(json)));
          }),
          py::arg("definition_json"), signature_doc("__init__", "self, definition_json").c_str());
  cls.def_property_readonly(
      "name",
      [](TemplateObject& self) {
        SharedBorrow borrow(self.borrow);
        return to_py_str(self.value.name());
      },
      "The template name.");
  cls.def_property_readonly(
      "description",
      [](TemplateObject& self) {
        SharedBorrow borrow(self.borrow);
        return to_py_str(self.value.description());
      },
      "The template description.");
  cls.def(
      "parameters",
      [](TemplateObject& self) {
        SharedBorrow borrow(self.borrow);
        std::vector<std::string> names = self.value.parameters();
        py::list out(names.size());
        for (std::size_t i = 0; i < names.size(); ++i) out[i] = to_py_str(names[i]);
        return out;
      },
      signature_doc("parameters", "self", "Extract all parameter names found in placeholders.").c_str());
  cls.def(
      "to_json",
      [](TemplateObject& self) {
        SharedBorrow borrow(self.borrow);
        return to_py_str(self.value.to_json());
      },
      signature_doc("to_json", "self", "Serialize the template to JSON.").c_str());
  auto text = [](const char* name, py::handle value) { return text_arg(name, value); };
  derive(cls, "with_name", "name", "Set the template name.", text,
         [](core::WorkflowTemplate& t, std::string v) { t.with_name(std::move(v)); });
  derive(cls, "with_description", "description", "Set the template description.", text,
         [](core::WorkflowTemplate& t, std::string v) { t.with_description(std::move(v)); });
  derive(cls, "with_defaults", "defaults", "Set default parameter values.", dict_arg,
         [](core::WorkflowTemplate& t, core::ValueMap v) { t.with_defaults(std::move(v)); });
  cls.def(
      "instantiate",
      [](TemplateObject& self, py::handle params) {
        // Converted before the borrow, as in derive. The values serve this one call and are not
        // stored as the template's defaults.
        core::ValueMap values = dict_arg("params", params);
        SharedBorrow borrow(self.borrow);
        auto definition = self.value.instantiate(values);
        // A failed instantiation comes back as an error value, not an exception, so it must be
        // checked here before the definition is read; it reaches Python as ValueError.
        if (!definition) {
          throw_python(PyExc_ValueError, "template instantiation failed: " + definition.error().message());
        }
        return to_py_str(definition->to_json());
      },
      py::arg("params"),
      signature_doc("instantiate", "self, params",
                    "Instantiate the template with concrete parameter values.\n\n"
                    "Returns a JSON string of the resulting workflow definition.")
          .c_str());
  cls.def_static(
      "from_json",
      [](py::handle json_str) {
        std::string_view json = argument("json_str", [&] { return extract_str(json_str); });
        auto parsed = core::WorkflowTemplate::from_json(json);
        // Uses its own message prefix, so a template that fails to load can be told apart from a
        // bad definition given to the constructor.
        if (!parsed) throw_python(PyExc_ValueError, "deserialization failed: " + parsed.error().to_string());
        return make_template(std::move(*parsed));
      },
      py::arg("json_str"), signature_doc("from_json", "json_str", "Deserialize a template from JSON.").c_str());
  cls.def(
      "__repr__",
      [](TemplateObject& self) {
        SharedBorrow borrow(self.borrow);
        std::string out = "WorkflowTemplate(name=" + debug_quoted(self.value.name()) +
                          ", params=" + parameter_list_debug(self.value.parameters()) + ")";
        return to_py_str(out);
      },
      signature_doc("__repr__", "self").c_str());
  set_class_module(cls, "builtins");
  return py::object(cls);
}

}  // namespace

// The define function runs inside get_or_create, not on every call. The result is a py::handle,
// which holds no reference of its own, so a caller that stores the class must take one.
py::handle version_key_type(py::module_ module) {
  return version_key_class.get_or_create([&] { return define_version_key(module); });
}
py::handle version_info_type(py::module_ module) {
  return version_info_class.get_or_create([&] { return define_version_info(module); });
}
py::handle versioned_workflow_registry_type(py::module_ module) {
  return registry_class.get_or_create([&] { return define_registry(module); });
}
py::handle workflow_template_type(py::module_ module) {
  return template_class.get_or_create([&] { return define_template(module); });
}

}  // namespace rudivir::python::durability
