// The agent and application manifests and their governance section.
#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/debug_text.h"
#include "governance_area.h"
#include "team_area.h"
#include "morvel/manifest.h"
#include "morvel/path_sandbox.h"
#include "toolkit/sequence.h"

namespace rudivir::python::governance_area {
namespace {

// Exposes agent and application manifests, and the governance section an agent manifest may carry,
// as read-only Python classes. Each Python object holds an engine struct by value. A constructor
// converts its arguments one by one and then, for the two manifests, validates the result; the
// TOML entry points parse text into the same struct and wrap it. Getters build fresh Python values
// from the struct, and serialization goes back through the engine. The class cells below are
// shared by registration, by instance checks and by the code that wraps new objects.
struct GovernanceSectionObject {
  morvel::GovernanceSection value;
};
struct AgentManifestObject {
  morvel::AgentManifest value;
};
struct AppManifestObject {
  morvel::AppManifest value;
};

// Each cell ties one Python class to its wrapper struct. Code that pairs a cell with an Object
// type must keep the two matched, because instance_value casts without checking.
ClassType governance_section_class{"GovernanceSection"};
ClassType agent_manifest_class{"AgentManifest"};
ClassType app_manifest_class{"AppManifest"};

std::string quoted_text(std::string_view text) { return core::debug_str(text); }

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  // The separator goes in front of each item but the first, so an empty list gives "[]" and a
  // single item has no comma.
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted_text(items[i]);
  }
  return out + "]";
}

// The Some(...) wrapper keeps a present but empty string distinct from an absent one, which prints
// as a bare None.
std::string debug_optional_text(const std::optional<std::string>& text) {
  return text ? "Some(" + quoted_text(*text) + ")" : "None";
}

// Conversion runs inside argument() so that a failure is reported against the named parameter.
std::string text_argument(std::string_view name, py::handle value) {
  return argument(name, [&] { return extract_string(value); });
}

std::optional<std::string> optional_text_argument(std::string_view name, py::handle value) {
  // Only None means absent. An empty string is converted and stored as a present value.
  if (value.is_none()) return std::nullopt;
  return text_argument(name, value);
}

std::vector<std::string> text_list_argument(std::string_view name, py::handle value) {
  // None and an empty sequence both give an empty vector, so the getter later returns [] in either
  // case and the difference is lost.
  if (value.is_none()) return {};
  return argument(name, [&] { return extract_str_sequence(value); });
}

py::object optional_text(const std::optional<std::string>& text) {
  if (!text) return py::none();
  return to_py_str(*text);
}

// Builds a new list on each call. Appending to the list a getter returned changes only that list,
// not the manifest.
py::list text_list(const std::vector<std::string>& texts) {
  py::list out;
  for (const std::string& text : texts) out.append(to_py_str(text));
  return out;
}

// Called by the two manifest constructors once their fields are filled. Text input takes the other
// route, through Manifest::from_toml_str in manifest_from_text.
template <typename Manifest>
void check_manifest(const Manifest& manifest) {
  if (auto valid = manifest.validate(); !valid) {
    throw_python(PyExc_ValueError, "manifest validation failed: " + valid.error().message());
  }
}

// The file's text; the reading error as a manifest error's text.
std::string read_manifest_file(py::handle path) {
  std::string name = text_argument("path", path);
  // Binary mode hands the parser the file's bytes as they are, with no newline translation on
  // platforms that would do it.
  std::ifstream in(name, std::ios::binary);
  if (!in) {
    // Saved before anything else runs, because building the message below can allocate and call
    // library code that overwrites errno.
    const int error = errno;
    // A file that cannot be opened raises ValueError with the same prefix as a parse failure, not
    // OSError, so callers of from_toml handle both in one place.
    throw_python(PyExc_ValueError,
                 "failed to parse manifest: " +
                     morvel::ManifestError{morvel::ManifestError::Kind::Io, morvel::os_error_text(error)}.message());
  }
  std::ostringstream text;
  // For an empty file this insertion sets the fail bit on the string stream, but str() still
  // returns an empty string, which then goes to the parser like other text.
  text << in.rdbuf();
  return std::move(text).str();
}

// Manifest is the engine type that parses and Object the wrapper stored in the Python instance;
// the cell must be the one that belongs to Object. The text only has to live until this returns,
// which lets from_toml pass the temporary string from read_manifest_file.
template <typename Manifest, typename Object>
py::object manifest_from_text(ClassType& cell, std::string_view text) {
  auto manifest = Manifest::from_toml_str(text);
  if (!manifest) throw_python(PyExc_ValueError, "failed to parse manifest: " + manifest.error().message());
  // The parsed manifest is moved into the wrapper, so the result must not be read after this line.
  return make_object(cell, Object{std::move(*manifest)});
}

template <typename Manifest>
py::str manifest_toml(const Manifest& manifest) {
  auto text = manifest.to_toml();
  // RuntimeError here, unlike the ValueError used for parsing: the failure concerns an object
  // already held, not the caller's input.
  if (!text) throw_python(PyExc_RuntimeError, "failed to serialize manifest: " + text.error().message());
  return to_py_str(*text);
}

void define_governance_section(py::class_<GovernanceSectionObject>& cls) {
  // The parameters are plain handles, so pybind11 accepts whatever is passed and the helpers below
  // do the type checks and word the errors.
  cls.def(py::init([](py::handle posture, py::handle constraints, py::handle budget) {
            morvel::GovernanceSection section;
            section.posture = optional_text_argument("posture", posture);
            section.constraints = optional_text_argument("constraints", constraints);
            // Leaving the budget unset is different from setting it to 0; the optional keeps the
            // two apart.
            if (!budget.is_none()) {
              section.max_budget_microdollars = argument("max_budget_microdollars", [&] { return extract_u64(budget); });
            }
            return GovernanceSectionObject{std::move(section)};
          }),
          py::arg("posture") = py::none(), py::arg("constraints") = py::none(),
          py::arg("max_budget_microdollars") = py::none());
  cls.def_property_readonly("posture", [](const GovernanceSectionObject& self) { return optional_text(self.value.posture); });
  cls.def_property_readonly("constraints",
                            [](const GovernanceSectionObject& self) { return optional_text(self.value.constraints); });
  cls.def_property_readonly("max_budget_microdollars", [](const GovernanceSectionObject& self) -> py::object {
    // Tests whether a value is present, not whether it is nonzero: a budget of 0 comes back as 0,
    // and only an unset one as None.
    if (!self.value.max_budget_microdollars) return py::none();
    return py::int_(*self.value.max_budget_microdollars);
  });
  // With only a posture given, the text has posture=Some(...) followed by constraints=None.
  define_repr(cls, [](const GovernanceSectionObject& self) {
    return "GovernanceSection(posture=" + debug_optional_text(self.value.posture) +
           ", constraints=" + debug_optional_text(self.value.constraints) + ", max_budget_microdollars=" +
           debug_optional_uint(self.value.max_budget_microdollars) + ")";
  });
}

void define_agent_manifest(py::class_<AgentManifestObject>& cls) {
  // Arguments are converted in declaration order, so when several are wrong the first one is
  // reported. The order of the py::arg entries below must match the lambda's parameters, because
  // they are paired by position.
  cls.def(py::init([](py::handle name, py::handle version, py::handle module, py::handle class_name,
                      py::handle description, py::handle capabilities, py::handle tools, py::handle models,
                      py::handle governance) {
            morvel::AgentManifest manifest;
            manifest.name = text_argument("name", name);
            manifest.version = text_argument("version", version);
            manifest.module = text_argument("module", module);
            manifest.class_name = text_argument("class_name", class_name);
            manifest.description = optional_text_argument("description", description);
            manifest.capabilities = text_list_argument("capabilities", capabilities);
            manifest.tools = text_list_argument("tools", tools);
            manifest.models = text_list_argument("models", models);
            if (!governance.is_none()) {
              // Copies the section out of the Python object, so the caller's GovernanceSection
              // stays usable and can be given to several manifests.
              manifest.governance =
                  instance_argument<GovernanceSectionObject>(governance, governance_section_class, "governance").value;
            }
            // Runs after the last field is set, so validation sees the whole manifest, and before
            // the move, which would leave nothing to check. A failure means no Python object is
            // created.
            check_manifest(manifest);
            return AgentManifestObject{std::move(manifest)};
          }),
          py::arg("name"), py::arg("version"), py::arg("module"), py::arg("class_name"),
          py::arg("description") = py::none(), py::arg("capabilities") = py::none(), py::arg("tools") = py::none(),
          py::arg("models") = py::none(), py::arg("governance") = py::none());
  using Self = const AgentManifestObject&;
  cls.def_property_readonly("name", [](Self self) { return to_py_str(self.value.name); });
  cls.def_property_readonly("version", [](Self self) { return to_py_str(self.value.version); });
  cls.def_property_readonly("module", [](Self self) { return to_py_str(self.value.module); });
  cls.def_property_readonly("class_name", [](Self self) { return to_py_str(self.value.class_name); });
  cls.def_property_readonly("description", [](Self self) { return optional_text(self.value.description); });
  cls.def_property_readonly("capabilities", [](Self self) { return text_list(self.value.capabilities); });
  cls.def_property_readonly("tools", [](Self self) { return text_list(self.value.tools); });
  cls.def_property_readonly("models", [](Self self) { return text_list(self.value.models); });
  cls.def_property_readonly("governance", [](Self self) -> py::object {
    if (!self.value.governance) return py::none();
    // Each access wraps a new copy of the section. The class defines no equality, so two reads of
    // the property compare unequal even though their fields match.
    return make_object(governance_section_class, GovernanceSectionObject{*self.value.governance});
  });
  cls.def_static(
      "from_toml",
      [](py::handle path) {
        // Reading and parsing are separate steps: the file's text goes through the same function
        // as from_toml_str, so both entry points accept the same content.
        return manifest_from_text<morvel::AgentManifest, AgentManifestObject>(agent_manifest_class,
                                                                              read_manifest_file(path));
      },
      py::arg("path"));
  cls.def_static(
      "from_toml_str",
      [](py::handle content) {
        return manifest_from_text<morvel::AgentManifest, AgentManifestObject>(
            agent_manifest_class, argument("content", [&] { return extract_str(content); }));
      },
      py::arg("content"));
  cls.def("to_toml", [](Self self) { return manifest_toml(self.value); });
  cls.def("to_agent_card", [](Self self) {
    auto card = self.value.to_agent_card();
    // The engine's message is passed on without a prefix, unlike the parse and serialize errors in
    // this file.
    if (!card) throw_python(PyExc_RuntimeError, card.error().message());
    // The card is moved to the team area, which owns the Python class for it; this file only hands
    // over the engine value.
    return team_area::make_agent_card(std::move(*card));
  });
  // Shows the four required fields only. Manifests that differ just in tools, models or governance
  // print the same text.
  define_repr(cls, [](Self self) {
    return "AgentManifest(name=" + quoted_text(self.value.name) + ", version=" + quoted_text(self.value.version) +
           ", module=" + quoted_text(self.value.module) + ", class_name=" + quoted_text(self.value.class_name) + ")";
  });
}

void define_app_manifest(py::class_<AppManifestObject>& cls) {
  // Follows the AgentManifest constructor: convert each argument, validate the whole, then move it
  // into the wrapper. Agents are stored as plain strings, not as AgentManifest objects.
  cls.def(py::init([](py::handle name, py::handle version, py::handle description, py::handle agents) {
            morvel::AppManifest manifest;
            manifest.name = text_argument("name", name);
            manifest.version = text_argument("version", version);
            manifest.description = optional_text_argument("description", description);
            manifest.agents = text_list_argument("agents", agents);
            check_manifest(manifest);
            return AppManifestObject{std::move(manifest)};
          }),
          py::arg("name"), py::arg("version"), py::arg("description") = py::none(), py::arg("agents") = py::none());
  using Self = const AppManifestObject&;
  cls.def_property_readonly("name", [](Self self) { return to_py_str(self.value.name); });
  cls.def_property_readonly("version", [](Self self) { return to_py_str(self.value.version); });
  cls.def_property_readonly("description", [](Self self) { return optional_text(self.value.description); });
  cls.def_property_readonly("agents", [](Self self) { return text_list(self.value.agents); });
  cls.def_static(
      "from_toml",
      [](py::handle path) {
        // The cell, the engine type and the wrapper must all be the App variants; the explicit
        // template arguments select which parser runs.
        return manifest_from_text<morvel::AppManifest, AppManifestObject>(app_manifest_class, read_manifest_file(path));
      },
      py::arg("path"));
  cls.def_static(
      "from_toml_str",
      [](py::handle content) {
        return manifest_from_text<morvel::AppManifest, AppManifestObject>(
            app_manifest_class, argument("content", [&] { return extract_str(content); }));
      },
      py::arg("content"));
  cls.def("to_toml", [](Self self) { return manifest_toml(self.value); });
  // Unlike the agent form, this prints a list field, and it leaves out the description.
  define_repr(cls, [](Self self) {
    return "AppManifest(name=" + quoted_text(self.value.name) + ", version=" + quoted_text(self.value.version) +
           ", agents=" + quoted_list(self.value.agents) + ")";
  });
}

// The signature line followed by "--" and a blank line is CPython's layout for a text signature.
// It is written by hand, so a change to the constructor's parameters or defaults has to be
// repeated here; the same goes for the two texts below.
const std::string kGovernanceSectionDoc =
    "GovernanceSection(posture=None, constraints=None, max_budget_microdollars=None)\n--\n\n"
    "Governance constraints for an agent manifest.\n\n"
    "Args:\n    posture: Trust posture name (for example \"Supervised\", \"Delegated\").\n"
    "    constraints: Path or name of constraint envelope file.\n"
    "    max_budget_microdollars: Maximum budget in microdollars.\n\n"
    ">>> GovernanceSection(posture=\"Supervised\", max_budget_microdollars=5000000)";
const std::string kAgentManifestDoc =
    "AgentManifest(name, version, module, class_name, description=None, capabilities=None, tools=None, "
    "models=None, governance=None)\n--\n\nAgent manifest parsed from TOML.\n\n"
    "Describes an agent's identity, module location, capabilities, tools,\n"
    "supported models, and optional governance constraints.\n\n"
    ">>> manifest = AgentManifest.from_toml(\"agent.toml\")\n>>> print(manifest.name, manifest.version)\n"
    ">>> card = manifest.to_agent_card()\n>>> text = manifest.to_toml()";
const std::string kAppManifestDoc =
    "AppManifest(name, version, description=None, agents=None)\n--\n\nApplication manifest parsed from TOML.\n\n"
    "Declares a multi-agent application, listing the agents it contains.\n\n"
    ">>> manifest = AppManifest.from_toml(\"app.toml\")\n>>> print(manifest.name, manifest.agents)";

}  // namespace

// The final true in each call keeps the Python constructor; without it area_class would forbid
// construction from Python. The class is made under its cell's name, while the string given to
// add_to_module is written separately, so a rename has to change both.
void register_manifests(py::module_& module) {
  add_to_module(module, "GovernanceSection",
                area_class<GovernanceSectionObject>(governance_section_class, module, kGovernanceSectionDoc,
                                                    define_governance_section, true));
  add_to_module(module, "AgentManifest", area_class<AgentManifestObject>(agent_manifest_class, module,
                                                                         kAgentManifestDoc, define_agent_manifest, true));
  add_to_module(module, "AppManifest", area_class<AppManifestObject>(app_manifest_class, module, kAppManifestDoc,
                                                                     define_app_manifest, true));
}

}  // namespace rudivir::python::governance_area
