/*
 * Gives Python three helpers that examine database work: a pre-flight check of records against a
 * model, an explainer for error messages, and an agent bound to one framework object. Calls follow
 * a common path: arguments are converted to C++ values, an engine function does the work, and the
 * result returns as a plain dict, or as nothing when a record passes validation. Where the engine
 * function returns an error, it is raised as a Python exception with a prefix naming the
 * operation. The record check and the explainer are static methods and need no connection, while
 * the agent keeps the framework object and its engine together.
 */
#include "vuzuvozu/diagnostics.h"

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "dudirar_evuvozaz/engine.h"
#include "dudirar_evuvozaz/error_enhancer.h"
#include "dudirar_evuvozaz/express/debug_agent.h"
#include "dudirar_evuvozaz/express/express.h"
#include "dudirar_evuvozaz/strict.h"
#include "toolkit/binding.h"
#include "toolkit/sequence.h"
#include "vuzuvozu/errors.h"
#include "vuzuvozu/framework.h"
#include "vuzuvozu/model.h"

namespace rudivir::python::vuzuvozu {

namespace dz = dudirar_evuvozaz;
using Err = dz::VuzuvozuError;

namespace {

ClassType strict_class{"StrictMode"};
ClassType enhancer_class{"ErrorEnhancer"};
ClassType agent_class{"DebugAgent"};
// Declared ahead of its definition because operation_args below already calls it.
std::optional<std::string> optional_text(const char* name, py::handle value);

// Holds the framework object itself, so its engine lives as long as the agent.
struct AgentObject {
  // Declared before `engine` so that it is destroyed after it: members go in reverse order, and
  // the framework object is released only once the agent's engine handle is gone.
  PyRef framework;
  dz::Vuzuvozu engine;
};

py::list texts_to_py(const std::vector<std::string>& items) {
  py::list out;
  for (const auto& s : items) out.append(to_py_str(s));
  return out;
}

// Owns copies of the text, so nothing in it points into Python objects. The view made by
// tenant_view refers to `tenant` here, so the struct has to outlive the engine call that uses the
// view.
struct OperationArgs {
  std::string model;
  std::string operation;
  core::ValueMap data;
  std::optional<std::string> tenant;
};

// Shared by explain_query and dry_run, so both read their arguments in the same way and report the
// same errors for bad ones.
OperationArgs operation_args(py::handle model_name, py::handle operation, py::handle data, py::handle tenant_id) {
  OperationArgs a;
  a.model = std::string(argument("model_name", [&] { return extract_str(model_name); }));
  a.operation = std::string(argument("operation", [&] { return extract_str(operation); }));
  py::dict dict = argument("data", [&] { return extract_dict(data); });
  a.tenant = optional_text("tenant_id", tenant_id);
  // The contents are converted last, after all four arguments have passed their own type checks. A
  // wrong tenant_id is therefore reported before an unsupported value inside `data`.
  a.data = py_dict_to_framework_map(dict);
  return a;
}

// The result points into `t` and is valid only while that string lives, so a temporary must not be
// passed if the view is kept. An empty string still counts as a given tenant; only an unset
// optional gives nullopt.
std::optional<std::string_view> tenant_view(const std::optional<std::string>& t) {
  if (!t) return std::nullopt;
  return std::string_view(*t);
}

// None means "not given", while an empty string is kept as a value. Any other object has to pass
// extract_str, with the failure tied to `name`.
std::optional<std::string> optional_text(const char* name, py::handle value) {
  if (value.is_none()) return std::nullopt;
  return std::string(argument(name, [&] { return extract_str(value); }));
}

// Read by nothing but is_enabled and the repr: it guards no state.
std::atomic<bool> g_strict{false};


// All four keys are set each time, so Python code can index them without testing for presence; a
// missing suggestion is None. The classification is a separate parameter because the enhance
// method receives it beside the EnhancedError, not inside it.
py::dict enhanced_to_py(const dz::EnhancedError& e, std::string_view classification) {
  py::dict out;
  out["original_message"] = to_py_str(e.original_message);
  out["context"] = to_py_str(e.context);
  // Both branches are wrapped as py::object because the conditional operator needs one common type
  // for a str and None.
  out["suggestion"] = e.suggestion ? py::object(to_py_str(*e.suggestion)) : py::object(py::none());
  out["classification"] = to_py_str(classification);
  return out;
}

// The template argument selects the insert or the update rules at compile time, which gives two
// plain functions whose addresses can be bound below. The strict-mode flag is not consulted here.
template <bool Insert>
void strict_validate(py::handle model, py::handle data) {
  ModelObject& m = model_arg("model", model);
  py::dict dict = argument("data", [&] { return extract_dict(data); });
  // Held until the function returns, so the model stays borrowed while the record is converted and
  // checked against it. It is taken after both arguments are accepted, so a bad argument never
  // starts a borrow.
  SharedBorrow hold(m.borrow);
  const core::ValueMap record = py_dict_to_framework_map(dict);
  auto ok = Insert ? dz::validate_insert(m.model, record) : dz::validate_update(m.model, record);
  // Success returns None to Python; there is no boolean result for a caller to overlook.
  if (!ok) raise_with_message("strict validation failed: ", ok.error());
}

}  // namespace

py::handle strict_mode_type(py::module_ module) {
  return strict_class.get_or_create([&] {
    DocOptions options;
    // An empty type whose only use is to give pybind11 something to register, since it ties each
    // Python class to a distinct C++ type. The enhancer below has its own tag for the same reason.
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
    // Relaxed order is enough because no other data is published through the flag. The setting is
    // shared by all threads of the process, so enabling it in one is seen in the others.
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
    // Every operation is a static method and the class has no instance state, so an object of it
    // would have no use.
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
    // Works on the given text and names alone: no framework object is passed in, so it can be used
    // after a connection has failed or closed.
    cls.def_static(
        "enhance",
        [](py::handle error_message, py::handle model, py::handle table, py::handle sql, py::handle known_columns,
           py::handle sqlstate, py::handle constraint) {
          const std::string message(argument("error_message", [&] { return extract_str(error_message); }));
          // Fields for arguments left as None stay unset, which lets the engine function tell
          // missing context from an empty string.
          dz::ErrorContext context;
          context.model = optional_text("model", model);
          context.table = optional_text("table", table);
          context.sql = optional_text("sql", sql);
          // None is tested by hand because optional_text handles single strings only. Leaving the
          // argument out keeps the context's default.
          if (!known_columns.is_none()) {
            context.known_columns = argument("known_columns", [&] { return extract_str_sequence(known_columns); });
          }
          // These two need names of their own: the string views passed below point into them, so
          // they have to live until enhance_error_text has returned.
          const auto state = optional_text("sqlstate", sqlstate);
          const auto constraint_name = optional_text("constraint", constraint);
          // Each optional string is turned into an optional view, with an unset one staying
          // nullopt, as tenant_view does for tenants.
          const auto enhanced = dz::enhance_error_text(message, context, state ? std::optional<std::string_view>(*state) : std::nullopt,
                                                       constraint_name ? std::optional<std::string_view>(*constraint_name)
                                                                       : std::nullopt);
          return enhanced_to_py(enhanced.enhanced, enhanced.classification);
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

namespace rudivir::python::vuzuvozu {

py::handle debug_agent_type(py::module_ module) {
  return agent_class.get_or_create([&] {
    DocOptions options;
    py::class_<AgentObject> cls(
        module, agent_class.name(),
        signature_doc("DebugAgent", "vuzuvozu",
                      "Interactive debugging helper for Vuzuvozu operations.\n"
                      "\n"
                      "Inspects, validates and diagnoses operations without executing them against the\n"
                      "database::\n"
                      "\n"
                      "    agent = DebugAgent(vz)\n"
                      "    agent.explain_query(\"User\", \"insert\", {\"name\": \"Alice\"})[\"sql\"]\n"
                      "    agent.dry_run(\"User\", \"insert\", {})[\"valid\"], [\"warnings\"]\n"
                      "    agent.health_check()[\"connected\"]\n"
                      "\n"
                      "explain_query parameters are shown as the values are, unescaped.")
            .c_str(),
        py::is_final());
    cls.def(py::init([](py::handle vuzuvozu) {
              // The engine is taken from the argument first, so an unsuitable object is refused
              // before the agent is built or a reference to it is kept.
              dz::Vuzuvozu engine = framework_engine_arg("vuzuvozu", vuzuvozu);
              return std::make_unique<AgentObject>(AgentObject{PyRef(vuzuvozu), std::move(engine)});
            }),
            py::arg("vuzuvozu"), signature_doc("__init__", "self, vuzuvozu").c_str());
    cls.def(
        "explain_query",
        [](AgentObject& self, py::handle model_name, py::handle operation, py::handle data, py::handle tenant_id) {
          OperationArgs a = operation_args(model_name, operation, data, tenant_id);
          // The data map is passed for every operation, also when the dict is empty. The pointer
          // and the tenant view both refer to the local `a`, which lives until the result dict is
          // complete.
          auto e = dz::explain_query(self.engine, a.model, a.operation, &a.data, tenant_view(a.tenant));
          // Has to leave the function by throwing, because the lines after it read the value that
          // `e` holds only on success.
          if (!e) raise_with_message("explain_query failed: ", e.error());
          py::dict out;
          out["sql"] = to_py_str(e->sql);
          out["params"] = texts_to_py(e->params);
          out["estimated_rows"] = py::int_(e->estimated_rows);
          return out;
        },
        py::arg("model_name"), py::arg("operation"), py::arg("data"), py::arg("tenant_id") = py::none(),
        signature_doc("explain_query", "$self, model_name, operation, data, tenant_id=None",
                      "Explain what SQL would be generated for an operation.\n"
                      "\n"
                      "operation: \"insert\", \"select\", \"update\" or \"delete\". The explanation is what the\n"
                      "executing surface would run, tenant scoping included: pass the same tenant_id as to\n"
                      "the *_with_tenant methods; for a multi_tenant model omitting it raises.")
            .c_str());
    cls.def(
        "dry_run",
        [](AgentObject& self, py::handle model_name, py::handle operation, py::handle data, py::handle tenant_id) {
          OperationArgs a = operation_args(model_name, operation, data, tenant_id);
          auto r = dz::dry_run(self.engine, a.model, a.operation, &a.data, tenant_view(a.tenant));
          // Two outcomes must be kept apart: an error from the engine function raises here, while
          // a verdict that came back is returned to the caller, with `valid` False if the input
          // was refused.
          if (!r) raise_with_message("dry_run failed: ", r.error());
          py::dict out;
          out["valid"] = py::bool_(r->valid);
          // An explanation may be absent from the result. The dict then carries "" for the SQL and
          // an empty list for the parameters, so its shape does not depend on the verdict.
          out["sql"] = to_py_str(r->explanation ? r->explanation->sql : std::string());
          out["params"] = r->explanation ? texts_to_py(r->explanation->params) : py::list();
          out["warnings"] = texts_to_py(r->warnings);
          return out;
        },
        py::arg("model_name"), py::arg("operation"), py::arg("data"), py::arg("tenant_id") = py::none(),
        signature_doc("dry_run", "$self, model_name, operation, data, tenant_id=None",
                      "Validate inputs and show planned SQL without executing.\n"
                      "\n"
                      "operation: \"insert\", \"select\", \"update\" or \"delete\". valid is False for exactly\n"
                      "the inputs the executing surface refuses (a multi_tenant model without tenant_id\n"
                      "included); the verdict comes from that surface's own statement construction.")
            .c_str());
    cls.def(
        "diagnose",
        [](AgentObject& self, py::handle error_message) {
          const std::string message(argument("error_message", [&] { return extract_str(error_message); }));
          // Only the message text arrives from Python, so it is wrapped as a query-build error
          // whatever kind of error it came from. The diagnosis has the text to work with, not the
          // original type.
          const dz::Diagnosis d = dz::diagnose(self.engine, Err::query_build(message));
          py::dict out;
          out["root_cause"] = to_py_str(d.root_cause);
          out["details"] = to_py_str(d.details);
          out["suggested_fix"] = to_py_str(d.suggested_fix);
          return out;
        },
        py::arg("error_message"),
        signature_doc("diagnose", "$self, error_message", "Analyze an error and provide root cause analysis.").c_str());
    cls.def(
        "health_check",
        [](AgentObject& self) {
          // The lambda limits how long the interpreter lock is released: other Python threads can
          // run during the database work, and the lock is back before the first Python object is
          // made below. Nothing inside it may touch Python objects. `release` is declared first,
          // so the Express object is destroyed before the lock is taken again.
          auto report = [&] {
            GilRelease release;
            dz::Express express(self.engine);
            return dz::health_check(express);
          }();
          // Raised only when the check itself returns an error. A report that says the database is
          // not connected is an ordinary result and reaches the caller as connected=False.
          if (!report) raise_with_message("health_check failed: ", report.error());
          py::list tables;
          for (const auto& t : report->tables) {
            py::dict d;
            d["name"] = to_py_str(t.name);
            d["exists"] = py::bool_(t.exists);
            // None means that no count is available, which differs from 0 for a table that was
            // counted and found empty.
            d["row_count"] = t.row_count ? py::object(py::int_(*t.row_count)) : py::object(py::none());
            d["issues"] = texts_to_py(t.issues);
            // A fresh dict is made for each table, so moving it into the list leaves no sharing
            // between entries.
            tables.append(std::move(d));
          }
          py::dict out;
          out["connected"] = py::bool_(report->connected);
          out["tables"] = std::move(tables);
          out["issues"] = texts_to_py(report->issues);
          return out;
        },
        signature_doc("health_check", "$self", "Check database connectivity and schema consistency.").c_str());
    // Shows nothing about the framework object or its connection, so printing an agent gives away
    // no settings.
    cls.def("__repr__", [](AgentObject&) { return to_py_str("DebugAgent()"); });
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

}  // namespace rudivir::python::vuzuvozu
