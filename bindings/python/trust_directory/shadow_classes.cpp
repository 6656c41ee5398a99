// Shadow evaluation from Python: the configuration, the report snapshot and the
// enforcer that runs a candidate envelope beside the production one; and the mirror
// manager that writes execution, intervention and escalation records.
#include "trust_directory/shadow_classes.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/float_format.h"
#include "core/record.h"
#include "core/timestamp.h"
#include "toolkit/binding.h"
#include "toolkit/fast_method.h"
#include "trust_directory/envelope_class.h"
#include "trust_directory/mirror.h"
#include "trust_directory/record_classes.h"

namespace rudivir::python {
namespace {

namespace td = rudivir::trust_directory;

// Holds the settings by value. Python sees read-only properties, so a configuration keeps the
// values its constructor stored, and an enforcer built from it takes a copy.
struct ShadowConfigObject {
  td::ShadowConfig value;
};
// A snapshot: the report is copied in when the object is made, so later evaluations don't change
// one that Python already holds.
struct ShadowReportObject {
  td::ShadowReport value;
};
struct ShadowRecordObject {
  td::ShadowRecord value;
};
// The enforcer is held through a shared_ptr so that a method can take its own reference before it
// releases the interpreter lock. That reference keeps the enforcer alive for the whole unlocked
// call.
struct ShadowEnforcerObject {
  std::shared_ptr<td::ShadowEnforcer> enforcer;
};
struct MirrorManagerObject {
  td::MirrorManager manager;
};

// One slot per Python class, filled by the matching *_type function through get_or_create. Code
// that needs the registered class later, such as the config check in ShadowEnforcer's constructor,
// reads it with get().
ClassType shadow_config_class{"ShadowConfig"};
ClassType shadow_report_class{"ShadowReport"};
ClassType shadow_enforcer_class{"ShadowEnforcer"};
ClassType shadow_record_class{"ShadowRecord"};
ClassType mirror_manager_class{"MirrorManager"};

// Reports a failed library result as RuntimeError. Because it never returns, callers can
// dereference the result right after their error check.
[[noreturn]] void raise(const td::TrustDirError& error) { throw_python(PyExc_RuntimeError, error.to_string()); }

// None becomes nullopt, while any other value must convert as a string. The name is passed along
// so that a failed conversion can say which argument was wrong.
std::optional<std::string> optional_string(const char* name, py::handle value) {
  if (value.is_none()) return std::nullopt;
  return argument(name, [&] { return extract_string(value); });
}

template <class E>
std::string enum_text(E value) {
  return std::string(core::enum_name(value));
}

// The text read as the content of one JSON string naming a category, so escapes are
// decoded and the reader's message (with its position) is the ValueError.
td::CompetencyCategory competency(const std::string& text) {
  auto parsed = core::record_from_json<td::CompetencyCategory>("\"" + text + "\"");
  if (!parsed) throw_python(PyExc_ValueError, parsed.error().to_string());
  return *parsed;
}

std::string bool_text(bool b) { return b ? "true" : "false"; }

// Prints a fixed number of decimals for the repr texts: 0.125 with 4 digits gives "0.1250". Output
// is cut to the 64-byte buffer, which is ample for rates between 0 and 1.
std::string fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

// The report is computed under the buffer's lock, so without the interpreter lock.
td::ShadowReport unlocked_report(ShadowEnforcerObject& self) {
  // Declared before the lock release on purpose. Locals are destroyed in reverse order, so the
  // interpreter lock is taken back first and this reference is dropped afterwards.
  std::shared_ptr<td::ShadowEnforcer> enforcer = self.enforcer;
  py::gil_scoped_release unlocked;
  return enforcer->report();
}

}  // namespace

// Used by the bound methods, which build a fresh context for each call. A None argument leaves its
// member empty, and the conversion order decides which error is raised when several arguments are
// bad.
td::EnforcementContext enforcement_context(py::handle resource_path, py::handle channel, py::handle estimated_cost) {
  td::EnforcementContext context;
  context.resource_path = optional_string("resource_path", resource_path);
  context.channel = optional_string("channel", channel);
  if (!estimated_cost.is_none()) {
    context.estimated_cost = argument("estimated_cost", [&] { return extract_f64(estimated_cost); });
  }
  return context;
}

std::string verdict_text(td::Verdict verdict) { return enum_text(verdict); }

namespace {

// A text that is present keeps the string it already holds, so a reused context
// allocates nothing for texts no longer than the ones before.
bool fast_optional_text(PyObject* const* args, Py_ssize_t nargs, Py_ssize_t i, std::optional<std::string>& out) {
  // A position past the end counts as None, so a call with only an action clears both texts.
  // Without the reset, the reused context would carry over the text of an earlier call.
  if (i >= nargs || args[i] == Py_None) {
    out.reset();
    return true;
  }
  std::string_view text;
  if (!fast_text(args[i], text)) return false;
  if (out) {
    out->assign(text);
  } else {
    out.emplace(text);
  }
  return true;
}

}  // namespace

td::EnforcementContext& reused_fast_context() noexcept {
  // Being thread-local, the context can stay in use while the interpreter lock is released:
  // another Python thread that enters evaluate meanwhile fills its own context.
  thread_local td::EnforcementContext context;
  return context;
}

// May return false after it has already changed part of the context. That is harmless as long as
// the caller then goes to the bound method, which builds its own context and never reads this one.
bool fast_check_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, std::string_view& action,
                          td::EnforcementContext& context) noexcept {
  if (kwnames != nullptr || nargs < 1 || nargs > 4 || !fast_text(args[0], action)) return false;
  // Only an exact float or None is taken here. For example ("read", None, "cli", 2.5) passes, but
  // with the int 2 as the cost the call is left to the bound method and its conversion.
  if (nargs == 4 && args[3] != Py_None && !PyFloat_CheckExact(args[3])) return false;
  // Storing the texts can allocate and therefore throw. The function is noexcept, so an exception
  // that got past this block would end the process.
  try {
    if (!fast_optional_text(args, nargs, 1, context.resource_path) ||
        !fast_optional_text(args, nargs, 2, context.channel)) {
      return false;
    }
  } catch (...) {
    return false;  // out of memory: the bound method reports it
  }
  // Cleared on every call, since the context is reused: a call without a cost must not be judged
  // with the cost of the call before it.
  context.estimated_cost.reset();
  if (nargs == 4 && args[3] != Py_None) context.estimated_cost = PyFloat_AS_DOUBLE(args[3]);
  return true;
}

PyObject* verdict_str(td::Verdict verdict) {
  // Each slot starts null and keeps its own reference once filled, so the strings live until the
  // process ends. The interpreter lock must be held here, as it is what guards the table.
  static PyObject* strs[4] = {};
  // The mask keeps the index within the four slots. If a verdict is added, the array and the mask
  // must grow together, or two verdicts could share one cached string.
  PyObject*& str = strs[static_cast<std::size_t>(verdict) & 3];
  if (str == nullptr) {
    try {
      // A failure leaves the slot null with the Python error set, so the next call for this
      // verdict tries again.
      str = PyUnicode_InternFromString(verdict_text(verdict).c_str());
    } catch (...) {
      set_python_error_from_current_exception();
      return nullptr;
    }
    if (str == nullptr) return nullptr;
  }
  // The table keeps its own reference, so the caller needs another one to own. Without this,
  // callers releasing their result would eventually free the cached string.
  Py_INCREF(str);
  return str;
}

namespace {

// evaluate(...) without pybind11's dispatch, for the arguments fast_check_arguments
// takes; anything else takes the bound method.
SlowMethod slow_evaluate;

// The interpreter calls this directly, with no pybind11 layer to translate exceptions, so C++
// exceptions are caught here and turned into a Python error with a null return.
PyObject* fast_evaluate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto* object = cpp_self<ShadowEnforcerObject>(self);
  std::string_view action;
  td::EnforcementContext& context = reused_fast_context();
  // Any doubt about the object or the arguments leads to the bound method, which does the full
  // conversion and raises the proper error. No Python error is set at this point.
  if (object == nullptr || !object->enforcer || !fast_check_arguments(args, nargs, kwnames, action, context)) {
    return call_slow(slow_evaluate, self, args, nargs, kwnames);
  }
  // A placeholder only: evaluate either overwrites it or throws, and a throw returns null before
  // the value is read.
  td::Verdict verdict = td::Verdict::Held;
  try {
    // The action's text lives in the str, which the caller holds through the call.
    std::shared_ptr<td::ShadowEnforcer> enforcer = object->enforcer;
    // The release ends with the try block, also when evaluate throws. The handler below therefore
    // runs with the interpreter lock held again, which setting a Python error requires.
    py::gil_scoped_release unlocked;
    verdict = enforcer->evaluate(action, context);
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
  return verdict_str(verdict);
}

}  // namespace

// Each record is copied into an object of its own, and casting the unique_ptr hands that object to
// Python. The list thus stays as it is when the enforcer's buffer is later cleared. An empty
// vector gives an empty list.
py::list shadow_records_to_list(const std::vector<td::ShadowRecord>& records) {
  (void)shadow_record_class.get();
  // The list is created at its full length with empty slots, so each index has to be filled before
  // the list reaches Python code.
  py::list out(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto object = std::make_unique<ShadowRecordObject>();
    object->value = records[i];
    out[i] = py::cast(std::move(object));
  }
  return out;
}

py::handle shadow_record_type(py::module_ module) {
  // The lambda builds the class only when the slot has none yet; the other *_type functions follow
  // the same pattern.
  return shadow_record_class.get_or_create([&] {
    py::class_<ShadowRecordObject> cls(
        module, "ShadowRecord",
        signature_doc("ShadowRecord", "",
                      "A single shadow evaluation record capturing production and candidate verdicts.")
            .c_str(),
        py::is_final());
    using R = ShadowRecordObject;
    // The text is formatted anew at each read from the stored timestamp; the object keeps no
    // string for it.
    cls.def_property_readonly(
        "timestamp",
        [](const R& s) {
          return core::format_rfc3339(s.value.timestamp, core::Rfc3339Fraction::Auto, core::Rfc3339Zone::PlusZero);
        },
        "Timestamp of the evaluation in ISO 8601 format.");
    cls.def_property_readonly("action", [](const R& s) { return s.value.action; }, "The action that was evaluated.");
    cls.def_property_readonly(
        "production_verdict", [](const R& s) { return verdict_text(s.value.production_verdict); },
        "The verdict from the production enforcer.");
    cls.def_property_readonly(
        "candidate_verdict", [](const R& s) { return verdict_text(s.value.candidate_verdict); },
        "The verdict from the candidate enforcer.");
    cls.def_property_readonly(
        "divergent", [](const R& s) { return s.value.divergent; },
        "Whether the production and candidate verdicts diverged.");
    cls.def("__repr__", [](const R& s) {
      return "ShadowRecord(action='" + s.value.action + "', production='" + verdict_text(s.value.production_verdict) +
             "', candidate='" + verdict_text(s.value.candidate_verdict) + "', divergent=" +
             bool_text(s.value.divergent) + ")";
    });
    // Records come from shadow_records_to_list, not from a Python constructor, so the class has no
    // init and creating one from Python is refused.
    forbid_python_construction(cls);
    forbid_weak_references(cls);
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

// Copies the report into a new object that Python owns. ShadowReport defines no constructor, so
// this function is how the report method gets its result.
py::object make_shadow_report(const td::ShadowReport& report) {
  (void)shadow_report_class.get();
  auto object = std::make_unique<ShadowReportObject>();
  object->value = report;
  return py::cast(std::move(object));
}

py::handle shadow_config_type(py::module_ module) {
  return shadow_config_class.get_or_create([&] {
    // This text is what Python shows as the signature, while the py::arg values below are what a
    // call really uses. Change a default in both places.
    constexpr const char* sig =
        "max_records=10000, persist_records=True, min_samples_for_recommend=100, promote_threshold=0.05, "
        "revert_threshold=0.20";
    py::class_<ShadowConfigObject> cls(
        module, "ShadowConfig",
        signature_doc("ShadowConfig", sig, "Configuration for shadow mode constraint rollout.").c_str(),
        py::is_final());
    // The arguments arrive as plain handles, so the conversions here, not pybind11's, decide what
    // is accepted. They run in signature order and the first failure leaves the constructor, so no
    // half-filled object reaches Python.
    cls.def(py::init([](py::handle max_records, py::handle persist, py::handle min_samples, py::handle promote,
                        py::handle revert) {
              auto object = std::make_unique<ShadowConfigObject>();
              object->value.max_records = argument("max_records", [&] { return extract_u64(max_records); });
              object->value.persist_records = argument("persist_records", [&] { return extract_bool(persist); });
              object->value.min_samples_for_recommend =
                  argument("min_samples_for_recommend", [&] { return extract_u64(min_samples); });
              object->value.promote_threshold = argument("promote_threshold", [&] { return extract_f64(promote); });
              object->value.revert_threshold = argument("revert_threshold", [&] { return extract_f64(revert); });
              return object;
            }),
            py::arg("max_records") = 10000, py::arg("persist_records") = true,
            py::arg("min_samples_for_recommend") = 100, py::arg("promote_threshold") = 0.05,
            py::arg("revert_threshold") = 0.20);
    cls.def_property_readonly("max_records", [](const ShadowConfigObject& s) { return s.value.max_records; },
                              "Maximum number of shadow evaluation records to keep.");
    cls.def_property_readonly("persist_records", [](const ShadowConfigObject& s) { return s.value.persist_records; });
    cls.def_property_readonly("min_samples_for_recommend",
                              [](const ShadowConfigObject& s) { return s.value.min_samples_for_recommend; });
    cls.def_property_readonly("promote_threshold",
                              [](const ShadowConfigObject& s) { return s.value.promote_threshold; });
    cls.def_property_readonly("revert_threshold", [](const ShadowConfigObject& s) { return s.value.revert_threshold; });
    cls.def("__repr__", [](const ShadowConfigObject& s) {
      const auto& c = s.value;
      return "ShadowConfig(max_records=" + std::to_string(c.max_records) +
             ", persist_records=" + bool_text(c.persist_records) +
             ", min_samples_for_recommend=" + std::to_string(c.min_samples_for_recommend) +
             ", promote_threshold=" + core::display_float(c.promote_threshold) +
             ", revert_threshold=" + core::display_float(c.revert_threshold) + ")";
    });
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

py::handle shadow_report_type(py::module_ module) {
  return shadow_report_class.get_or_create([&] {
    py::class_<ShadowReportObject> cls(
        module, "ShadowReport",
        signature_doc("ShadowReport", "", "Shadow evaluation report with divergence statistics and a recommendation.")
            .c_str(),
        py::is_final());
    using R = ShadowReportObject;
    cls.def_property_readonly("total_evaluated", [](const R& s) { return s.value.total_evaluated; },
                              "Total number of evaluations recorded.");
    cls.def_property_readonly("divergent_count", [](const R& s) { return s.value.divergent_count; },
                              "Number of evaluations where verdicts diverged.");
    cls.def_property_readonly("divergence_rate", [](const R& s) { return s.value.divergence_rate; },
                              "Divergence rate (0.0 to 1.0).");
    cls.def_property_readonly("false_positive_increase", [](const R& s) { return s.value.false_positive_increase; },
                              "Fraction of divergent records where the candidate was more permissive.");
    cls.def_property_readonly("false_negative_decrease", [](const R& s) { return s.value.false_negative_decrease; },
                              "Fraction of divergent records where the candidate was more restrictive.");
    cls.def_property_readonly("recommendation", [](const R& s) { return enum_text(s.value.recommendation); },
                              "Recommendation: \"promote\", \"keep\", or \"revert\".");
    cls.def_property_readonly("lifetime_evaluations", [](const R& s) { return s.value.lifetime_evaluations; },
                              "Total lifetime evaluations (survives FIFO eviction).");
    cls.def_property_readonly("lifetime_divergences", [](const R& s) { return s.value.lifetime_divergences; },
                              "Total lifetime divergences (survives FIFO eviction).");
    cls.def_property_readonly("lifetime_divergence_rate", [](const R& s) { return s.value.lifetime_divergence_rate; },
                              "Lifetime divergence rate (survives FIFO eviction).");
    cls.def("__repr__", [](const R& s) {
      const auto& r = s.value;
      return "ShadowReport(total=" + std::to_string(r.total_evaluated) +
             ", divergent=" + std::to_string(r.divergent_count) + ", rate=" + fixed(r.divergence_rate, 4) +
             ", lifetime_evals=" + std::to_string(r.lifetime_evaluations) + ", recommendation='" +
             enum_text(r.recommendation) + "')";
    });
    forbid_python_construction(cls);
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

// Builds the class whose evaluate, report, records and clear_records all follow one pattern:
// convert the arguments, take a reference to the enforcer, release the interpreter lock for the
// library call, and take it back before making Python objects.
py::handle shadow_enforcer_type(py::module_ module) {
  return shadow_enforcer_class.get_or_create([&] {
    py::class_<ShadowEnforcerObject> cls(
        module, "ShadowEnforcer",
        signature_doc("ShadowEnforcer", "production_envelope, candidate_envelope, config=None",
                      "Shadow enforcer for safe constraint rollout.")
            .c_str(),
        py::is_final());
    cls.def(py::init([](py::handle production, py::handle candidate, py::handle config) {
              // Both envelopes are copied out of their Python objects. Each shared borrow lasts
              // only for its own copy, so neither envelope stays borrowed while the enforcer is
              // built.
              td::ConstraintEnvelope prod, cand;
              {
                auto& object = envelope_argument("production_envelope", production);
                SharedBorrow borrow(object.borrow);
                prod = object.value;
              }
              {
                auto& object = envelope_argument("candidate_envelope", candidate);
                SharedBorrow borrow(object.borrow);
                cand = object.value;
              }
              // With config=None the enforcer gets a default-constructed td::ShadowConfig, not the
              // py::arg defaults of the Python ShadowConfig class. The two sets of defaults are
              // separate and need to agree.
              td::ShadowConfig settings;
              if (!config.is_none()) {
                // Checked before the cast so that a wrong type is reported against the config
                // argument instead of as pybind11's general cast error.
                argument("config", [&] { check_instance(config, shadow_config_class.get(), "ShadowConfig"); });
                settings = config.cast<ShadowConfigObject&>().value;
              }
              // The envelopes are moved because the local copies aren't needed again. If the build
              // fails, the constructor raises RuntimeError and no Python object is created.
              auto built = td::ShadowEnforcer::build(std::move(prod), std::move(cand), settings);
              if (!built) raise(built.error());
              auto object = std::make_unique<ShadowEnforcerObject>();
              object->enforcer = std::move(*built);
              return object;
            }),
            py::arg("production_envelope"), py::arg("candidate_envelope"), py::arg("config") = py::none());
    cls.def(
        "evaluate",
        [](ShadowEnforcerObject& self, py::handle action, py::handle resource_path, py::handle channel,
           py::handle estimated_cost) {
          // The action is copied into a std::string here, so the unlocked evaluation doesn't
          // depend on the Python str. The fast call instead views the caller's str.
          std::string text = argument("action", [&] { return extract_string(action); });
          td::EnforcementContext context = enforcement_context(resource_path, channel, estimated_cost);
          std::shared_ptr<td::ShadowEnforcer> enforcer = self.enforcer;
          td::Verdict verdict;
          {
            py::gil_scoped_release unlocked;
            verdict = enforcer->evaluate(text, context);
          }
          return verdict_text(verdict);
        },
        py::arg("action"), py::arg("resource_path") = py::none(), py::arg("channel") = py::none(),
        py::arg("estimated_cost") = py::none(),
        signature_doc("evaluate", "self, action, resource_path=None, channel=None, estimated_cost=None",
                      "Evaluate an action against both enforcers.\n\nReturns the production verdict string "
                      "(\"auto_approved\", \"flagged\", \"held\", \"blocked\").")
            .c_str());
    // Covers the same method as the def above, which remains the route for keyword calls and
    // inexact types. The signature and doc text appear twice and should be kept equal.
    install_fast_method(cls, "evaluate", fast_evaluate, slow_evaluate,
                        signature_doc("evaluate", "self, action, resource_path=None, channel=None, estimated_cost=None",
                                      "Evaluate an action against both enforcers.\n\nReturns the production verdict "
                                      "string (\"auto_approved\", \"flagged\", \"held\", \"blocked\")."));
    cls.def(
        "report", [](ShadowEnforcerObject& self) { return make_shadow_report(unlocked_report(self)); },
        signature_doc("report", "self", "The divergence report over the buffered records.").c_str());
    cls.def(
        "records",
        [](ShadowEnforcerObject& self) {
          // Declared outside the inner block so that the copy is made without the interpreter
          // lock, while the Python list is built after the lock is back.
          std::vector<td::ShadowRecord> records;
          {
            std::shared_ptr<td::ShadowEnforcer> enforcer = self.enforcer;
            py::gil_scoped_release unlocked;
            records = enforcer->records();
          }
          return shadow_records_to_list(records);
        },
        signature_doc("records", "self", "A copy of the buffered shadow records, oldest first.").c_str());
    cls.def(
        "clear_records",
        [](ShadowEnforcerObject& self) {
          std::shared_ptr<td::ShadowEnforcer> enforcer = self.enforcer;
          py::gil_scoped_release unlocked;
          enforcer->clear_records();
        },
        signature_doc("clear_records", "self", "Empty the record buffer; the lifetime counters keep their values.")
            .c_str());
    // Computes a complete report just to print two numbers, so a repr also waits for the buffer's
    // lock.
    cls.def("__repr__", [](ShadowEnforcerObject& self) {
      const td::ShadowReport r = unlocked_report(self);
      return "ShadowEnforcer(records=" + std::to_string(r.total_evaluated) + ", divergence_rate=" +
             fixed(r.divergence_rate, 4) + ")";
    });
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

py::handle mirror_manager_type(py::module_ module) {
  return mirror_manager_class.get_or_create([&] {
    py::class_<MirrorManagerObject> cls(
        module, "MirrorManager",
        signature_doc("MirrorManager", "trust_dir", "Manages mirror records (execution, escalation, intervention).")
            .c_str(),
        py::is_final());
    // The constructor takes the directory as a str; other path-like objects must be turned into a
    // str by the caller first.
    cls.def(py::init([](py::handle trust_dir) {
              std::string dir = argument("trust_dir", [&] { return extract_string(trust_dir); });
              return std::make_unique<MirrorManagerObject>(MirrorManagerObject{td::MirrorManager(dir)});
            }),
            py::arg("trust_dir"));
    cls.def(
        "record_execution",
        [](MirrorManagerObject& self, py::handle action, py::handle outcome, py::handle competency_arg,
           py::handle notes) {
          // All conversions, including the category lookup, come before the record is created, so
          // a bad argument raises without anything being written.
          std::string a = argument("action", [&] { return extract_string(action); });
          std::string o = argument("outcome", [&] { return extract_string(outcome); });
          std::string c = argument("competency", [&] { return extract_string(competency_arg); });
          std::optional<std::string> n = optional_string("notes", notes);
          const td::CompetencyCategory category = competency(c);
          auto id = self.manager.record_execution(
              td::ExecutionRecord::create(std::move(a), std::move(o), category, std::move(n), core::Timestamp::now()));
          if (!id) raise(id.error());
          return *id;
        },
        py::arg("action"), py::arg("outcome"), py::arg("competency"), py::arg("notes") = py::none(),
        signature_doc("record_execution", "self, action, outcome, competency, notes=None",
                      "Record an execution event.\n\nReturns:\n    The record ID string.")
            .c_str());
    cls.def(
        "record_intervention",
        [](MirrorManagerObject& self, py::handle action_taken, py::handle context, py::handle competency_arg,
           py::handle outcome) {
          std::string a = argument("action_taken", [&] { return extract_string(action_taken); });
          std::string ctx = argument("context", [&] { return extract_string(context); });
          std::string c = argument("competency", [&] { return extract_string(competency_arg); });
          std::optional<std::string> o = optional_string("outcome", outcome);
          const td::CompetencyCategory category = competency(c);
          // Mind the order: Python passes competency before outcome, but create takes the outcome
          // before the category.
          auto id = self.manager.record_intervention(td::InterventionRecord::create(
              std::move(a), std::move(ctx), std::move(o), category, core::Timestamp::now()));
          if (!id) raise(id.error());
          return *id;
        },
        py::arg("action_taken"), py::arg("context"), py::arg("competency"), py::arg("outcome") = py::none(),
        signature_doc("record_intervention", "self, action_taken, context, competency, outcome=None",
                      "Record a human intervention event.\n\nReturns:\n    The record ID string.")
            .c_str());
    cls.def(
        "record_escalation",
        [](MirrorManagerObject& self, py::handle reason, py::handle escalated_to, py::handle resolution) {
          std::string r = argument("reason", [&] { return extract_string(reason); });
          std::string to = argument("escalated_to", [&] { return extract_string(escalated_to); });
          std::optional<std::string> res = optional_string("resolution", resolution);
          auto id = self.manager.record_escalation(
              td::EscalationRecord::create(std::move(r), std::move(res), std::move(to), core::Timestamp::now()));
          if (!id) raise(id.error());
          return *id;
        },
        py::arg("reason"), py::arg("escalated_to"), py::arg("resolution") = py::none(),
        signature_doc("record_escalation", "self, reason, escalated_to, resolution=None",
                      "Record an escalation event.\n\nReturns:\n    The record ID string.")
            .c_str());
    cls.def(
        "competency_map",
        [](MirrorManagerObject& self) {
          td::CompetencyMap map;
          {
            py::gil_scoped_release unlocked;
            // The records are loaded again from the trust directory at every call, so the counts
            // don't come from a cache in this object. The interpreter lock is free during the
            // reading and counting, and is held again for building the dict.
            map = td::build_competency_map(td::MirrorManager::load_all(self.manager.trust_dir()));
          }
          return competency_map_dict(map);
        },
        signature_doc("competency_map", "self",
                      "Records per competency category, plus \"total_records\" (escalations count only there).")
            .c_str());
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

}  // namespace rudivir::python
