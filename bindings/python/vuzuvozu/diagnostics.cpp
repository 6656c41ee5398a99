#include "vuzuvozu/diagnostics.h"

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "dudirar_evuvozaz/error_enhancer.h"
#include "dudirar_evuvozaz/strict.h"
#include "toolkit/binding.h"
#include "toolkit/sequence.h"
#include "vuzuvozu/errors.h"
#include "vuzuvozu/model.h"

namespace rudivir::python::vuzuvozu {

namespace dz = dudirar_evuvozaz;
using Err = dz::VuzuvozuError;

namespace {

ClassType strict_class{"StrictMode"};
ClassType enhancer_class{"ErrorEnhancer"};

// Read by nothing but is_enabled and the repr: it guards no state.
std::atomic<bool> g_strict{false};

std::optional<std::string> optional_text(const char* name, py::handle value) {
  if (value.is_none()) return std::nullopt;
  return std::string(argument(name, [&] { return extract_str(value); }));
}

// The message's kind by case-sensitive words, the first match winning.
Err heuristic_error(const std::string& message) {
  auto has = [&](std::string_view word) { return message.find(word) != std::string::npos; };
  if (has("not found")) return Err::not_found(message);
  if (has("conflict") || has("duplicate")) return Err::conflict(message);
  if (has("configuration") || has("url")) return Err::config(message);
  if (has("model definition")) return Err::model_definition(message);
  return Err::query_build(message);
}

py::dict enhanced_to_py(const dz::EnhancedError& e, const char* classification) {
  py::dict out;
  out["original_message"] = to_py_str(e.original_message);
  out["context"] = to_py_str(e.context);
  out["suggestion"] = e.suggestion ? py::object(to_py_str(*e.suggestion)) : py::object(py::none());
  out["classification"] = classification;
  return out;
}

template <bool Insert>
void strict_validate(py::handle model, py::handle data) {
  ModelObject& m = model_arg("model", model);
  py::dict dict = argument("data", [&] { return extract_dict(data); });
  SharedBorrow hold(m.borrow);
  const core::ValueMap record = py_dict_to_value_map(dict);
  auto ok = Insert ? dz::validate_insert(m.model, record) : dz::validate_update(m.model, record);
  if (!ok) raise_with_message("strict validation failed: ", ok.error());
}

}  // namespace

py::handle strict_mode_type(py::module_ module) {
  return strict_class.get_or_create([&] {
    DocOptions options;
    struct StrictTag {};
    py::class_<StrictTag> cls(
        module, strict_class.name(),
        "Caller-invoked PRE-FLIGHT schema conformance for Vuzuvozu writes.\n"
        "\n"
        "validate_insert and validate_update check value types, required fields, unknown fields\n"
        "and read-only fields whenever they are called, whether or not the flag is set: the flag\n"
        "gates nothing. The framework's write paths refuse an input key that reaches no column\n"
        "whatever the flag says.",
        py::is_final());
    cls.def_static("enable", [] { g_strict.store(true, std::memory_order_relaxed); },
                   signature_doc("enable", "", "Set the process-wide strict-mode flag.").c_str());
    cls.def_static("disable", [] { g_strict.store(false, std::memory_order_relaxed); },
                   signature_doc("disable", "", "Clear the process-wide strict-mode flag.").c_str());
    cls.def_static("is_enabled", [] { return g_strict.load(std::memory_order_relaxed); },
                   signature_doc("is_enabled", "", "Whether the strict-mode flag is set.").c_str());
    cls.def_static("validate_insert", &strict_validate<true>, py::arg("model"), py::arg("data"),
                   signature_doc("validate_insert", "model, data",
                                 "Validate data for an INSERT against the model; raises RuntimeError listing\n"
                                 "every problem.")
                       .c_str());
    cls.def_static("validate_update", &strict_validate<false>, py::arg("model"), py::arg("data"),
                   signature_doc("validate_update", "model, data",
                                 "Validate data for an UPDATE against the model; raises RuntimeError listing\n"
                                 "every problem.")
                       .c_str());
    cls.def("__repr__", [](py::handle) {
      return to_py_str(g_strict.load(std::memory_order_relaxed) ? "StrictMode(enabled=true)"
                                                                 : "StrictMode(enabled=false)");
    });
    set_class_module(cls, "builtins");
    forbid_python_construction(cls);
    return py::object(cls);
  });
}

py::handle error_enhancer_type(py::module_ module) {
  return enhancer_class.get_or_create([&] {
    DocOptions options;
    struct EnhancerTag {};
    py::class_<EnhancerTag> cls(module, enhancer_class.name(),
                                "Enhanced error messages with context and fix suggestions.\n"
                                "\n"
                                "Example::\n"
                                "\n"
                                "    ErrorEnhancer.enhance(\"query build error: unknown column 'nme'\", model=\"User\",\n"
                                "                          table=\"users\", known_columns=[\"id\", \"name\", \"email\"])\n"
                                "    # suggestion: \"Did you mean column 'name'?\"",
                                py::is_final());
    cls.def_static(
        "enhance",
        [](py::handle error_message, py::handle model, py::handle table, py::handle sql, py::handle known_columns,
           py::handle sqlstate, py::handle constraint) {
          const std::string message(argument("error_message", [&] { return extract_str(error_message); }));
          dz::ErrorContext context;
          context.model = optional_text("model", model);
          context.table = optional_text("table", table);
          context.sql = optional_text("sql", sql);
          if (!known_columns.is_none()) {
            context.known_columns = argument("known_columns", [&] { return extract_str_sequence(known_columns); });
          }
          const auto state = optional_text("sqlstate", sqlstate);
          const auto constraint_name = optional_text("constraint", constraint);
          if (state) {
            auto typed = dz::enhance_sqlstate(
                message, *state, constraint_name ? std::optional<std::string_view>(*constraint_name) : std::nullopt,
                context.table ? std::optional<std::string_view>(*context.table) : std::nullopt, context);
            if (typed) return enhanced_to_py(*typed, "sqlstate");
          }
          return enhanced_to_py(dz::ErrorEnhancer::enhance(heuristic_error(message), context), "message_heuristic");
        },
        py::arg("error_message"), py::arg("model") = py::none(), py::arg("table") = py::none(),
        py::arg("sql") = py::none(), py::arg("known_columns") = py::none(), py::arg("sqlstate") = py::none(),
        py::arg("constraint") = py::none(),
        signature_doc("enhance", "error_message, model=None, table=None, sql=None, known_columns=None, sqlstate=None, constraint=None",
                      "Explain an error message: a dict with \"original_message\", \"context\",\n"
                      "\"suggestion\" (or None) and \"classification\".\n"
                      "\n"
                      "sqlstate is the driver's code as a caught ConstraintViolationError carries it (its\n"
                      "sqlstate attribute) and constraint the violated constraint's name (its constraint\n"
                      "attribute). With a class-23 SQLSTATE the classification is \"sqlstate\", typed and\n"
                      "independent of the server's language; otherwise \"message_heuristic\", guessed from\n"
                      "words in the message.")
            .c_str());
    cls.def("__repr__", [](py::handle) { return to_py_str("ErrorEnhancer()"); });
    set_class_module(cls, "builtins");
    forbid_python_construction(cls);
    return py::object(cls);
  });
}

}  // namespace rudivir::python::vuzuvozu
