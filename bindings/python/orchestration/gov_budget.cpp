// Governed orchestration's money, clearances and audit for Python: the governance and
// budget snapshots, the budget tracker with its events and value classes, the budget
// evaluator, the clearance enforcer and its levels, and the audit trail.
#include <fmt/format.h>

#include <cmath>
#include <memory>
#include <string>
#include <utility>

#include "core/json.h"
#include "morvel_agents/budget_warnings.h"
#include "orchestration/gov_area.h"
#include "toolkit/fast_method.h"

namespace rudivir::python::orch_area {

// Exposes the engine's budget, clearance and audit parts to Python. A wrapper struct holds either
// a plain engine value or a shared pointer to a live engine object; the tracker, enforcer and
// trail are the live ones, and what they report comes back wrapped as new value objects that later
// recording does not touch. One define function fills each class, and the functions at the end
// pass it to gov_class with its cell and doc text. Bound functions mostly take raw handles and
// convert them in the body, so the order of the conversion lines decides which error a caller with
// several bad arguments sees.
ClassType budget_tracker_class{"OrchGovernanceBudgetTracker"};
ClassType clearance_enforcer_class{"OrchClearanceEnforcer"};
ClassType audit_trail_class{"OrchAuditTrail"};

namespace {

namespace ma = morvel_agents;

// The engine value is held by value, not by pointer, so a Python object made from it keeps showing
// the state of the moment it was made. The other value wrappers below follow the same pattern.
struct GovernanceSnapshotObject {
  ma::GovernanceSnapshot value;
};
struct BudgetSnapshotObject {
  ma::BudgetSnapshot value;
};
struct DimensionSnapshotObject {
  ma::DimensionSnapshot value;
};
struct BudgetEventObject {
  ma::BudgetEvent value;
};
struct BudgetEventTypeObject {
  ma::BudgetEventType value;
};
// Carries no state: evaluate is a static method, and an instance exists only so that Python code
// may construct one.
struct BudgetEvaluatorObject {};
struct BudgetWarningObject {
  ma::BudgetWarning value;
};
struct BudgetWarningConfigObject {
  ma::BudgetWarningConfig value;
};
struct BudgetWarningZoneObject {
  ma::BudgetWarningZone value = ma::BudgetWarningZone::Flagged;
};
// Plain fields with no engine type behind them. The constructor overwrites all three, so the
// defaults Python callers see are those in its py::arg list; the same numbers stand here, there
// and in the class's signature text, and should change together.
struct BudgetPolicyObject {
  double default_reserve_pct = 0.05;
  double min_child_budget_dollars = 0.01;
  bool complexity_weight_enabled = true;
};
// The initial level is only a placeholder: the constructor replaces it with the parsed one before
// Python sees the object, and a name that does not parse raises instead of leaving Public behind.
struct ClearanceLevelObject {
  zelk::ClassificationLevel value = zelk::ClassificationLevel::Public;
};
struct AuditRecordObject {
  ma::AuditRecord value;
};
struct AuditEventTypeObject {
  ma::AuditEventType value = ma::AuditEventType::AgentSpawned;
};

// These cells are private to this translation unit, unlike the three above, which the shared
// header declares extern. Code elsewhere therefore cannot name them and has to go through a
// function such as make_governance_snapshot.
ClassType governance_snapshot_class{"OrchGovernanceSnapshot"};
ClassType budget_snapshot_class{"OrchBudgetSnapshot"};
ClassType dimension_snapshot_class{"OrchDimensionSnapshot"};
ClassType budget_event_class{"OrchBudgetEvent"};
ClassType budget_event_type_class{"OrchBudgetEventType"};
ClassType budget_evaluator_class{"OrchBudgetEvaluator"};
ClassType budget_warning_class{"OrchBudgetWarning"};
ClassType budget_warning_config_class{"OrchBudgetWarningConfig"};
ClassType budget_warning_zone_class{"OrchBudgetWarningZone"};
ClassType budget_policy_class{"OrchBudgetPolicy"};
ClassType clearance_level_class{"OrchClearanceLevel"};
ClassType audit_record_class{"OrchAuditRecord"};
ClassType audit_event_type_class{"OrchAuditEventType"};

// Binds a method that takes nothing but self. The signature text is a temporary that lives until
// the def call ends, which is enough because pybind11 keeps its own copy of a doc string.
template <typename Object>
void method(py::class_<Object>& cls, const char* name, auto fn, std::string_view doc) {
  cls.def(name, fn, signature_doc(name, "$self", doc).c_str());
}

// ---- snapshots ----------------------------------------------------------------------------

void define_governance_snapshot(py::class_<GovernanceSnapshotObject>& cls) {
  // Every field can be left out. The defaults describe a plan that has not begun: the whole budget
  // remaining (100.0) and all counts at zero. Each value, default or given, passes through f64_arg
  // or u64_arg under its own name, in parameter order, so the first bad one is the one reported.
  cls.def(py::init([](py::handle budget_remaining_pct, py::handle budget_consumed_microdollars,
                      py::handle plan_progress_pct, py::handle nodes_completed, py::handle nodes_total,
                      py::handle held_actions_count, py::handle active_agents_count, py::handle cascade_events_count) {
            auto self = std::make_unique<GovernanceSnapshotObject>();
            ma::GovernanceSnapshot& s = self->value;
            s.budget_remaining_pct = f64_arg("budget_remaining_pct", budget_remaining_pct);
            s.budget_consumed_microdollars = u64_arg("budget_consumed_microdollars", budget_consumed_microdollars);
            s.plan_progress_pct = f64_arg("plan_progress_pct", plan_progress_pct);
            s.nodes_completed = u64_arg("nodes_completed", nodes_completed);
            s.nodes_total = u64_arg("nodes_total", nodes_total);
            s.held_actions_count = u64_arg("held_actions_count", held_actions_count);
            s.active_agents_count = u64_arg("active_agents_count", active_agents_count);
            s.cascade_events_count = u64_arg("cascade_events_count", cascade_events_count);
            return self;
          }),
          py::arg("budget_remaining_pct") = 100.0, py::arg("budget_consumed_microdollars") = 0,
          py::arg("plan_progress_pct") = 0.0, py::arg("nodes_completed") = 0, py::arg("nodes_total") = 0,
          py::arg("held_actions_count") = 0, py::arg("active_agents_count") = 0, py::arg("cascade_events_count") = 0);
  cls.def_property_readonly("budget_remaining_pct",
                            [](GovernanceSnapshotObject& s) { return s.value.budget_remaining_pct; });
  cls.def_property_readonly("budget_consumed_microdollars",
                            [](GovernanceSnapshotObject& s) { return s.value.budget_consumed_microdollars; });
  cls.def_property_readonly("plan_progress_pct", [](GovernanceSnapshotObject& s) { return s.value.plan_progress_pct; });
  cls.def_property_readonly("nodes_completed", [](GovernanceSnapshotObject& s) { return s.value.nodes_completed; });
  cls.def_property_readonly("nodes_total", [](GovernanceSnapshotObject& s) { return s.value.nodes_total; });
  cls.def_property_readonly("held_actions_count",
                            [](GovernanceSnapshotObject& s) { return s.value.held_actions_count; });
  cls.def_property_readonly("active_agents_count",
                            [](GovernanceSnapshotObject& s) { return s.value.active_agents_count; });
  cls.def_property_readonly("cascade_events_count",
                            [](GovernanceSnapshotObject& s) { return s.value.cascade_events_count; });
  method(cls, "to_json", [](GovernanceSnapshotObject& s) { return to_py_str(s.value.serialize()); },
         "Serialize to JSON string.");
  // Both figures are already percentages and are printed unscaled with one decimal: 87.5 and 40.0
  // give "OrchGovernanceSnapshot(budget=87.5%, progress=40.0%)".
  define_repr(cls, [](GovernanceSnapshotObject& s) {
    return "OrchGovernanceSnapshot(budget=" + fixed_float(s.value.budget_remaining_pct, 1) +
           "%, progress=" + fixed_float(s.value.plan_progress_pct, 1) + "%)";
  });
}

void define_dimension_snapshot(py::class_<DimensionSnapshotObject>& cls) {
  cls.def_property_readonly("name", [](DimensionSnapshotObject& s) { return to_py_str(s.value.name); });
  cls.def_property_readonly("zone", [](DimensionSnapshotObject& s) { return to_py_str(s.value.zone); });
  cls.def_property_readonly("allocated", [](DimensionSnapshotObject& s) { return s.value.allocated; });
  cls.def_property_readonly("consumed", [](DimensionSnapshotObject& s) { return s.value.consumed; });
  cls.def_property_readonly("remaining_pct", [](DimensionSnapshotObject& s) { return s.value.remaining_pct; });
  define_repr(cls, [](DimensionSnapshotObject& s) {
    return "OrchDimensionSnapshot(name='" + s.value.name + "', remaining=" + fixed_float(s.value.remaining_pct, 1) +
           "%)";
  });
}

void define_budget_snapshot(py::class_<BudgetSnapshotObject>& cls) {
  // Builds a new list with new element objects on every read, so changing the list in Python
  // leaves the snapshot as it was, and two reads give equal contents but not the same objects. A
  // loop in Python should read the property once and keep the result.
  cls.def_property_readonly("dimensions", [](BudgetSnapshotObject& s) {
    py::list out;
    for (const ma::DimensionSnapshot& d : s.value.dimensions)
      out.append(make_value<DimensionSnapshotObject>(dimension_snapshot_class, d));
    return out;
  });
  cls.def_property_readonly("total_cost_microdollars",
                            [](BudgetSnapshotObject& s) { return s.value.total_cost_microdollars; });
  cls.def_property_readonly("is_exhausted", [](BudgetSnapshotObject& s) { return s.value.is_exhausted; });
  cls.def_property_readonly("timestamp", [](BudgetSnapshotObject& s) { return time_text(s.value.timestamp); });
  define_repr(cls, [](BudgetSnapshotObject& s) {
    return "OrchBudgetSnapshot(cost_microdollars=" + std::to_string(s.value.total_cost_microdollars) +
           ", exhausted=" + std::string(bool_text(s.value.is_exhausted)) + ")";
  });
}

// ---- the budget tracker -----------------------------------------------------------------

// The three recording methods: dimension, amount, agent converted in that order, the agent
// parsed, then the engine checks the amount.
template <typename Record>
auto recording(Record record) {
  // Builds the body shared by the recording methods; `record` is the one engine call that differs.
  // It must return an expected-like result with an error that has message(), since that is what
  // the lines below unpack. All conversions come before the engine call, so an argument that fails
  // to convert records nothing.
  return [record](BudgetTrackerObject& self, py::handle dimension, py::handle amount_usd, py::handle agent_id) {
    std::string dim = text_arg("dimension", dimension);
    const double amount = f64_arg("amount_usd", amount_usd);
    // Called for its check alone and its text dropped: an agent id that is not a str is refused
    // here, before any attempt to parse it as a UUID. None skips the check and becomes an event
    // without an agent.
    if (!agent_id.is_none()) text_arg("agent_id", agent_id);
    std::optional<core::Uuid> agent = optional_uuid_arg("agent_id", agent_id);
    auto result = record(*self.tracker, dim, amount, agent);
    // An amount the engine refuses becomes a ValueError with the engine's own message.
    // throw_python does not return, so the dereference below it is reached only with a value
    // present.
    if (!result) throw_python(PyExc_ValueError, result.error().message());
    // For an engine call whose success carries no value this branch is compiled out and the lambda
    // returns void; otherwise the value is moved out to the binding, which picks what Python gets.
    if constexpr (!std::is_void_v<typename decltype(result)::value_type>) return std::move(*result);
  };
}

// record_consumption(str, float) and (str, float, None) read here; every other shape, and
// every refusal (which changes nothing), takes the bound method for its conversion and text.
SlowMethod slow_record_consumption;
// The argument array starts after self, so args[0] is the dimension and args[1] the amount. The
// float check is exact: record_consumption("llm", 0.25) is served here, while
// record_consumption("llm", 1), a call with keywords, or one with an agent id goes to the bound
// method. Both routes have to give the same answers, so a change to one needs the same change in
// the other.
PyObject* fast_record_consumption(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string_view dimension;
  if (kwnames != nullptr || nargs < 2 || nargs > 3 || !fast_text(args[0], dimension) || !PyFloat_CheckExact(args[1]) ||
      (nargs == 3 && args[2] != Py_None))
    return call_slow(slow_record_consumption, self, args, nargs, kwnames);
  // With no tracker object to be had from self, the bound method is left to raise the error, so
  // its wording stays in one place.
  BudgetTrackerObject* object = cpp_self<BudgetTrackerObject>(self);
  if (object == nullptr) return call_slow(slow_record_consumption, self, args, nargs, kwnames);
  try {
    // PyFloat_AS_DOUBLE does no type check of its own and relies on the PyFloat_CheckExact above.
    // The agent argument is left out because only an absent or None agent gets this far.
    auto answer = object->tracker->record_consumption(dimension, PyFloat_AS_DOUBLE(args[1]));
    // An empty answer is a refused amount, such as NaN, and the bound method repeats the call to
    // raise the ValueError. That second call is sound only while a refusal leaves the tracker
    // unchanged. A spend over the allocation is no refusal: it is an answer whose within_budget is
    // false, returned as False below.
    if (!answer) return call_slow(slow_record_consumption, self, args, nargs, kwnames);
    return PyBool_FromLong(answer->within_budget ? 1 : 0);
  } catch (...) {
    // The caller is the interpreter's C code, through which no C++ exception may pass, so all of
    // them end here. The bound method then runs the call again, and pybind11 turns whatever it
    // throws into a Python exception.
    return call_slow(slow_record_consumption, self, args, nargs, kwnames);
  }
}

void define_budget_tracker(py::class_<BudgetTrackerObject>& cls) {
  cls.def(py::init([](py::handle budget_usd) {
            // Each Python tracker starts with an engine tracker of its own. It sits in a
            // shared_ptr so that other components can hold the same one and see the same totals.
            auto self = std::make_unique<BudgetTrackerObject>();
            self->tracker = std::make_shared<ma::GovernanceBudgetTracker>(f64_arg("budget_usd", budget_usd));
            return self;
          }),
          py::arg("budget_usd"));
  // The outer lambda drops whatever the engine call returned, so Python gets None. It also carries
  // the captured `rec`, built once at class definition and reused for each call.
  cls.def("record_allocation",
          [rec = recording([](ma::GovernanceBudgetTracker& t, const std::string& d, double a,
                              std::optional<core::Uuid> id) { return t.record_allocation(d, a, id); })](
              BudgetTrackerObject& self, py::handle dimension, py::handle amount_usd, py::handle agent_id) {
            rec(self, dimension, amount_usd, agent_id);
          },
          py::arg("dimension"), py::arg("amount_usd"), py::arg("agent_id") = py::none(),
          signature_doc("record_allocation", "$self, dimension, amount_usd, agent_id=None",
                        "Record a budget allocation event.")
              .c_str());
  // Kept in a named string because it is used twice, for the bound method and for the fast one
  // that stands in front of it; help() should read the same either way.
  const std::string consumption_doc =
      signature_doc("record_consumption", "$self, dimension, amount_usd, agent_id=None",
                    "Record a consumption event. Returns True if within budget.\n\n"
                    "Raises ValueError when amount_usd is not a bookable amount (NaN, infinite, negative, or\n"
                    "past the microdollar domain); that is distinct from returning False, which means a\n"
                    "well-formed spend that would exceed the allocation.");
  // The full form, which also takes keywords, amounts that are not exact floats, and agent ids. It
  // doubles as the fallback of fast_record_consumption, so it has to stay able to handle every
  // call shape by itself.
  cls.def("record_consumption",
          [rec = recording([](ma::GovernanceBudgetTracker& t, const std::string& d, double a,
                              std::optional<core::Uuid> id) { return t.record_consumption(d, a, id); })](
              BudgetTrackerObject& self, py::handle dimension, py::handle amount_usd, py::handle agent_id) {
            return rec(self, dimension, amount_usd, agent_id).within_budget;
          },
          py::arg("dimension"), py::arg("amount_usd"), py::arg("agent_id") = py::none(), consumption_doc.c_str());
  // Has to follow the def above: the fast function hands its unusual cases to the bound method
  // through slow_record_consumption, so that method must exist first. Reversing the two would
  // leave nothing to fall back on.
  install_fast_method(cls, "record_consumption", fast_record_consumption, slow_record_consumption, consumption_doc);
  cls.def("record_reclamation",
          [rec = recording([](ma::GovernanceBudgetTracker& t, const std::string& d, double a,
                              std::optional<core::Uuid> id) { return t.record_reclamation(d, a, id); })](
              BudgetTrackerObject& self, py::handle dimension, py::handle amount_usd, py::handle agent_id) {
            rec(self, dimension, amount_usd, agent_id);
          },
          py::arg("dimension"), py::arg("amount_usd"), py::arg("agent_id") = py::none(),
          signature_doc("record_reclamation", "$self, dimension, amount_usd, agent_id=None",
                        "Record a reclamation event.")
              .c_str());
  method(cls, "snapshot",
         [](BudgetTrackerObject& self) {
           return make_value<BudgetSnapshotObject>(budget_snapshot_class, self.tracker->snapshot());
         },
         "Get a point-in-time budget snapshot.");
  method(cls, "is_exhausted", [](BudgetTrackerObject& self) { return self.tracker->is_exhausted(); },
         "Whether the budget is exhausted.");
  // A microdollar is a millionth of a dollar, so 250000 here stands for 0.25 dollars. The
  // recording methods take dollars, while the totals and events read back are in microdollars.
  method(cls, "total_consumed", [](BudgetTrackerObject& self) { return self.tracker->total_consumed(); },
         "Total consumed in microdollars.");
  method(cls, "total_allocated", [](BudgetTrackerObject& self) { return self.tracker->total_allocated(); },
         "Total allocated in microdollars.");
  method(cls, "remaining_pct", [](BudgetTrackerObject& self) { return self.tracker->remaining_pct(); },
         "Remaining budget as a percentage.");
  method(cls, "events",
         [](BudgetTrackerObject& self) {
           py::list out;
           // Each event is moved, not copied, into its Python object. That relies on events()
           // handing over a list of its own; if it ever returned a reference to the tracker's log,
           // this loop would empty the logged strings.
           for (ma::BudgetEvent& e : self.tracker->events())
             out.append(make_value<BudgetEventObject>(budget_event_class, std::move(e)));
           return out;
         },
         "All budget events.");
  define_repr(cls, [](BudgetTrackerObject& self) {
    return "OrchGovernanceBudgetTracker(remaining=" + fixed_float(self.tracker->remaining_pct(), 1) + "%)";
  });
}

void define_budget_event(py::class_<BudgetEventObject>& cls) {
  cls.def_property_readonly("dimension", [](BudgetEventObject& e) { return to_py_str(e.value.dimension); });
  cls.def_property_readonly("amount_microdollars", [](BudgetEventObject& e) { return e.value.amount_microdollars; });
  cls.def_property_readonly("timestamp", [](BudgetEventObject& e) { return time_text(e.value.timestamp); });
  // The return type is spelled out because the two returns have different types, None and a str,
  // and a lambda cannot deduce one type from both. The other optional properties below do the
  // same.
  cls.def_property_readonly("agent_id", [](BudgetEventObject& e) -> py::object {
    if (!e.value.agent_id) return py::none();
    return uuid_text(*e.value.agent_id);
  });
  define_repr(cls, [](BudgetEventObject& e) {
    return "OrchBudgetEvent(dimension='" + e.value.dimension +
           "', amount=" + std::to_string(e.value.amount_microdollars) + ")";
  });
}

// The position of a name is the numeric value of its BudgetEventType::Kind. The constructor casts
// an index to a kind and the properties index by kind, so the order must follow the enum:
// "consumption" is found at 1, stored as Kind 1, and read back from kEventKinds[1].
constexpr std::string_view kEventKinds[] = {"allocation", "consumption", "reclamation", "warning_triggered"};

void define_budget_event_type(py::class_<BudgetEventTypeObject>& cls) {
  cls.def(py::init([](py::handle variant, py::handle zone) {
            // The zone is converted before the variant, so when both are of the wrong type the
            // error names the zone, although it is the second parameter.
            std::optional<std::string> zone_text = optional_text_arg("zone", zone);
            std::string name = text_arg("variant", variant);
            auto self = std::make_unique<BudgetEventTypeObject>();
            for (std::size_t i = 0; i < std::size(kEventKinds); ++i) {
              // The comparison is exact: "consumption" matches, "Consumption" does not and ends in
              // the ValueError after the loop.
              if (kEventKinds[i] != name) continue;
              self->value.kind = static_cast<ma::BudgetEventType::Kind>(i);
              // Only a warning carries a zone, "unknown" when none was given. For the other kinds
              // a zone argument is still type-checked above but then dropped.
              if (self->value.kind == ma::BudgetEventType::Kind::WarningTriggered)
                self->value.zone = zone_text.value_or("unknown");
              return self;
            }
            // Reached only when no name matched. Since throw_python does not return, the lambda
            // needs no return statement after it.
            throw_python(PyExc_ValueError, fmt::format("unknown budget event type: '{}'", name));
          }),
          py::arg("variant"), py::arg("zone") = py::none());
  cls.def_property_readonly("variant", [](BudgetEventTypeObject& t) {
    return to_py_str(kEventKinds[static_cast<std::size_t>(t.value.kind)]);
  });
  define_repr(cls, [](BudgetEventTypeObject& t) {
    return "OrchBudgetEventType('" + std::string(kEventKinds[static_cast<std::size_t>(t.value.kind)]) + "')";
  });
}

// ---- warnings and their evaluation ----------------------------------------------------------

void check_threshold(const char* name, double value) {
  // Both ends are allowed, so 0.0 and 1.0 pass and 1.01 raises. The test asks for what is valid
  // instead of what is not, because every comparison with NaN is false: NaN fails it and is
  // refused, while a test for value < 0.0 || value > 1.0 would let it through.
  if (value >= 0.0 && value <= 1.0) return;
  throw_python(PyExc_ValueError,
               fmt::format("{} out of range: {} (must be within [0.0, 1.0])", name, plain_float(value)));
}

py::object evaluate(py::handle dimension, py::handle usage_pct, py::handle flag_threshold, py::handle hold_threshold,
                    py::handle node_id) {
  // All five arguments are converted before either threshold is range-checked, so a node_id of the
  // wrong type is reported ahead of a flag_threshold of 1.5.
  std::string dim = text_arg("dimension", dimension);
  const double usage = f64_arg("usage_pct", usage_pct);
  // Braced initialisers are evaluated left to right, so the flag threshold is converted first and
  // its error wins. The order of the two values must also match the order of the fields in
  // BudgetWarningConfig.
  ma::BudgetWarningConfig config{f64_arg("flag_threshold", flag_threshold), f64_arg("hold_threshold", hold_threshold)};
  std::optional<std::string> node = optional_text_arg("node_id", node_id);
  check_threshold("flag_threshold", config.flag_threshold);
  check_threshold("hold_threshold", config.hold_threshold);
  auto warning = ma::evaluate_budget(dim, usage, config, std::move(node));
  // No warning is a normal outcome, not an error: with the default thresholds a usage of 0.5 lies
  // below 0.80 and gives None.
  if (!warning) return py::none();
  // The answer is a plain dict, not an OrchBudgetWarning. node_id is passed to the engine but is
  // not among the keys, so a caller that needs it has to keep its own copy.
  py::dict out;
  out["zone"] = to_py_str(ma::budget_zone_name(warning->zone));
  out["dimension"] = to_py_str(warning->dimension);
  out["message"] = to_py_str(warning->message);
  out["usage_pct"] = py::float_(warning->usage_pct);
  out["threshold"] = py::float_(warning->threshold);
  return out;
}

void define_budget_evaluator(py::class_<BudgetEvaluatorObject>& cls) {
  cls.def(py::init([] { return std::make_unique<BudgetEvaluatorObject>(); }));
  // The defaults 0.80 and 0.95 appear here, in the signature text below and in
  // OrchBudgetWarningConfig. A change to one needs the others changed too, or the two ways of
  // stating thresholds will disagree.
  cls.def_static("evaluate", &evaluate, py::arg("dimension"), py::arg("usage_pct"), py::arg("flag_threshold") = 0.80,
                 py::arg("hold_threshold") = 0.95, py::arg("node_id") = py::none(),
                 signature_doc("evaluate", "dimension, usage_pct, flag_threshold=0.80, hold_threshold=0.95, node_id=None",
                               "Evaluate a single budget dimension.\n\n"
                               "Returns None below the flag threshold, else a dict with the keys zone, dimension,\n"
                               "message, usage_pct and threshold. Raises ValueError for thresholds outside [0.0, 1.0].")
                     .c_str());
  define_repr(cls, [](BudgetEvaluatorObject&) { return std::string("OrchBudgetEvaluator()"); });
}

void define_budget_warning(py::class_<BudgetWarningObject>& cls) {
  cls.def_property_readonly("dimension", [](BudgetWarningObject& w) { return to_py_str(w.value.dimension); });
  cls.def_property_readonly("usage_pct", [](BudgetWarningObject& w) { return w.value.usage_pct; });
  cls.def_property_readonly("threshold", [](BudgetWarningObject& w) { return w.value.threshold; });
  cls.def_property_readonly("message", [](BudgetWarningObject& w) { return to_py_str(w.value.message); });
  cls.def_property_readonly("node_id", [](BudgetWarningObject& w) -> py::object {
    if (!w.value.node_id) return py::none();
    return to_py_str(*w.value.node_id);
  });
  // usage_pct is a fraction in spite of its name, hence the factor of 100: 0.85 prints as "85.0%".
  // The remaining_pct values printed elsewhere are already percentages and are not scaled.
  define_repr(cls, [](BudgetWarningObject& w) {
    return "OrchBudgetWarning(dim='" + w.value.dimension + "', usage=" + fixed_float(w.value.usage_pct * 100.0, 1) +
           "%)";
  });
}

void define_budget_warning_config(py::class_<BudgetWarningConfigObject>& cls) {
  // Both thresholds are converted before either is checked. A raise from any of these lines
  // destroys the unique_ptr on the way out, so Python never receives a config with an out-of-range
  // threshold.
  cls.def(py::init([](py::handle flag_threshold, py::handle hold_threshold) {
            auto self = std::make_unique<BudgetWarningConfigObject>();
            self->value.flag_threshold = f64_arg("flag_threshold", flag_threshold);
            self->value.hold_threshold = f64_arg("hold_threshold", hold_threshold);
            check_threshold("flag_threshold", self->value.flag_threshold);
            check_threshold("hold_threshold", self->value.hold_threshold);
            return self;
          }),
          py::arg("flag_threshold") = 0.80, py::arg("hold_threshold") = 0.95);
  cls.def_property_readonly("flag_threshold", [](BudgetWarningConfigObject& c) { return c.value.flag_threshold; });
  cls.def_property_readonly("hold_threshold", [](BudgetWarningConfigObject& c) { return c.value.hold_threshold; });
  define_repr(cls, [](BudgetWarningConfigObject& c) {
    return "OrchBudgetWarningConfig(flag=" + plain_float(c.value.flag_threshold) +
           ", hold=" + plain_float(c.value.hold_threshold) + ")";
  });
}

// Display names, indexed by the enum value, so their order must follow BudgetWarningZone and match
// the lower-case input list in the constructor below.
constexpr std::string_view kZoneNames[] = {"Flagged", "Held", "Exhausted"};

void define_budget_warning_zone(py::class_<BudgetWarningZoneObject>& cls) {
  cls.def(py::init([](py::handle variant) {
            static constexpr std::string_view kInputs[] = {"flagged", "held", "exhausted"};
            std::string text = text_arg("variant", variant);
            auto self = std::make_unique<BudgetWarningZoneObject>();
            // parse_name gives the position of the text in kInputs, and that position is the enum
            // value: "held" is at 1, becomes zone 1 and shows as "Held". The first argument is the
            // wording used in the error for an unknown name.
            self->value = static_cast<ma::BudgetWarningZone>(parse_name("budget warning zone", text, kInputs));
            return self;
          }),
          py::arg("variant"));
  cls.def_property_readonly("name", [](BudgetWarningZoneObject& z) {
    return to_py_str(kZoneNames[static_cast<std::size_t>(z.value)]);
  });
  define_repr(cls, [](BudgetWarningZoneObject& z) {
    return "OrchBudgetWarningZone('" + std::string(kZoneNames[static_cast<std::size_t>(z.value)]) + "')";
  });
}

void define_budget_policy(py::class_<BudgetPolicyObject>& cls) {
  // The two amounts go through f64_arg and the switch through bool_arg, each under its own name
  // for the error text. The values are stored just as converted.
  cls.def(py::init([](py::handle default_reserve_pct, py::handle min_child_budget_dollars,
                      py::handle complexity_weight_enabled) {
            auto self = std::make_unique<BudgetPolicyObject>();
            self->default_reserve_pct = f64_arg("default_reserve_pct", default_reserve_pct);
            self->min_child_budget_dollars = f64_arg("min_child_budget_dollars", min_child_budget_dollars);
            self->complexity_weight_enabled = bool_arg("complexity_weight_enabled", complexity_weight_enabled);
            return self;
          }),
          py::arg("default_reserve_pct") = 0.05, py::arg("min_child_budget_dollars") = 0.01,
          py::arg("complexity_weight_enabled") = true);
  cls.def_property_readonly("default_reserve_pct", [](BudgetPolicyObject& p) { return p.default_reserve_pct; });
  cls.def_property_readonly("min_child_budget_dollars",
                            [](BudgetPolicyObject& p) { return p.min_child_budget_dollars; });
  cls.def_property_readonly("complexity_weight_enabled",
                            [](BudgetPolicyObject& p) { return p.complexity_weight_enabled; });
  define_repr(cls, [](BudgetPolicyObject& p) {
    return "OrchBudgetPolicy(reserve=" + plain_float(p.default_reserve_pct) +
           ", min_child=" + plain_float(p.min_child_budget_dollars) + ")";
  });
}

// ---- clearance ------------------------------------------------------------------------------

void define_clearance_level(py::class_<ClearanceLevelObject>& cls) {
  cls.def(py::init([](py::handle name) {
            auto self = std::make_unique<ClearanceLevelObject>();
            self->value = parse_clearance_level(text_arg("name", name));
            return self;
          }),
          py::arg("name"));
  cls.def_property_readonly("name", [](ClearanceLevelObject& l) { return to_py_str(clearance_name(l.value)); },
                            "The level name.");
  // Gives the number behind the enum, Public 0 up to TopSecret 4. check_access compares by the
  // same order, so Python code can compare these values and reach the same verdict.
  cls.def_property_readonly("value", [](ClearanceLevelObject& l) { return static_cast<int>(l.value); },
                            "The numeric value (0-4).");
  // str() gives the lower-case form and name the capitalised one: "top_secret" against
  // "TopSecret". Both are accepted back by the constructor, as it ignores case and knows the
  // spelling without the underscore.
  cls.def("__str__", [](ClearanceLevelObject& l) { return to_py_str(clearance_text(l.value)); });
  define_repr(cls, [](ClearanceLevelObject& l) {
    return "OrchClearanceLevel('" + std::string(clearance_name(l.value)) + "')";
  });
}

void define_clearance_enforcer(py::class_<ClearanceEnforcerObject>& cls) {
  cls.def(py::init([] {
    auto self = std::make_unique<ClearanceEnforcerObject>();
    self->enforcer = std::make_shared<ma::ClearanceEnforcer>();
    return self;
  }));
  cls.def(
      "set_clearance",
      [](ClearanceEnforcerObject& self, py::handle agent_id, py::handle level) {
        // Both arguments are checked to be str before either is parsed, and the UUID is parsed in
        // a statement of its own before the level. So a malformed id is reported ahead of an
        // unknown level, and a failure in either leaves the enforcer unchanged. check_access keeps
        // the same order.
        text_arg("agent_id", agent_id);
        std::string name = text_arg("level", level);
        const core::Uuid agent = uuid_argument("agent_id", agent_id);
        self.enforcer->set_clearance(agent, parse_clearance_level(name));
      },
      py::arg("agent_id"), py::arg("level"),
      signature_doc("set_clearance", "$self, agent_id, level",
                    "Set clearance for an agent (only raises, never lowers).")
          .c_str());
  cls.def(
      "get_clearance",
      [](ClearanceEnforcerObject& self, py::handle agent_id) -> py::object {
        auto level = self.enforcer->get_clearance(uuid_argument("agent_id", agent_id));
        // An agent that was never given a clearance yields None, which is distinct from "Public".
        if (!level) return py::none();
        return to_py_str(clearance_name(*level));
      },
      py::arg("agent_id"), signature_doc("get_clearance", "$self, agent_id", "Get clearance for an agent.").c_str());
  cls.def(
      "check_access",
      [](ClearanceEnforcerObject& self, py::handle agent_id, py::handle required) {
        text_arg("agent_id", agent_id);
        std::string name = text_arg("required", required);
        const core::Uuid agent = uuid_argument("agent_id", agent_id);
        const zelk::ClassificationLevel needed = parse_clearance_level(name);
        auto held = self.enforcer->get_clearance(agent);
        // The verdict is reached here, from the level read out of the enforcer, and relies on the
        // enum rising with secrecy. An agent holding Secret (3) passes for "confidential" (2); one
        // holding Restricted (1) fails for "secret" (3). An agent with no clearance fails every
        // check, even for "public".
        return held.has_value() && *held >= needed;
      },
      py::arg("agent_id"), py::arg("required"),
      signature_doc("check_access", "$self, agent_id, required", "Check if agent has sufficient clearance.").c_str());
  method(cls, "agent_count", [](ClearanceEnforcerObject& self) { return self.enforcer->agent_count(); },
         "Number of agents with clearance set.");
  define_repr(cls, [](ClearanceEnforcerObject& self) {
    return "OrchClearanceEnforcer(agents=" + std::to_string(self.enforcer->agent_count()) + ")";
  });
}

// ---- the audit trail --------------------------------------------------------------------------

py::list audit_records(std::vector<ma::AuditRecord> records) {
  py::list out;
  // The list is taken by value so that its records can be moved into their Python objects. The
  // order of the trail is kept, and no records gives an empty list, not None.
  for (ma::AuditRecord& r : records) out.append(make_value<AuditRecordObject>(audit_record_class, std::move(r)));
  return out;
}

void define_audit_trail(py::class_<AuditTrailObject>& cls) {
  cls.def(py::init([] {
    auto self = std::make_unique<AuditTrailObject>();
    self->trail = std::make_shared<ma::AuditTrail>();
    return self;
  }));
  cls.def(
      "record",
      [](AuditTrailObject& self, py::handle event_type, py::handle action, py::handle context_json,
         py::handle agent_id) {
        // Takes an OrchAuditEventType object, not its name as a str, and is checked first.
        // Everything from here to the JSON parse comes before the call on the trail, so a bad
        // argument leaves no partial record behind.
        const ma::AuditEventType type =
            instance_argument<AuditEventTypeObject>(audit_event_type_class, "event_type", event_type).value;
        std::string what = text_arg("action", action);
        std::string context = text_arg("context_json", context_json);
        if (!agent_id.is_none()) text_arg("agent_id", agent_id);
        std::optional<core::Uuid> agent = optional_uuid_arg("agent_id", agent_id);
        // The text is parsed up front so that the trail stores a JSON value, not an unchecked
        // string. Malformed text raises ValueError with the parser's reason; the default "{}"
        // gives an empty object.
        auto value = core::read_json_value(context);
        if (!value) throw_python(PyExc_ValueError, "invalid JSON: " + value.error().to_string());
        auto record = self.trail->record(type, std::move(what), agent, std::nullopt, std::move(*value));
        // A failure inside the trail raises RuntimeError, which lets Python callers tell it from
        // the ValueError that bad ids or bad JSON give.
        return make_value<AuditRecordObject>(audit_record_class,
                                             executor_or_raise(std::move(record), PyExc_RuntimeError));
      },
      py::arg("event_type"), py::arg("action"), py::arg("context_json") = "{}", py::arg("agent_id") = py::none(),
      signature_doc("record", "$self, event_type, action, context_json=\"{}\", agent_id=None",
                    "Record an audit event. Returns the created record.")
          .c_str());
  method(cls, "records", [](AuditTrailObject& self) { return audit_records(self.trail->records()); }, "All records.");
  cls.def(
      "records_for_agent",
      [](AuditTrailObject& self, py::handle agent_id) {
        return audit_records(self.trail->records_for_agent(uuid_argument("agent_id", agent_id)));
      },
      py::arg("agent_id"), signature_doc("records_for_agent", "$self, agent_id", "Records for a specific agent.").c_str());
  // Bound under the plain name len, so Python code calls trail.len().
  cls.def("len", [](AuditTrailObject& self) { return self.trail->len(); });
  cls.def("is_empty", [](AuditTrailObject& self) { return self.trail->is_empty(); });
  define_repr(cls, [](AuditTrailObject& self) {
    return "OrchAuditTrail(records=" + std::to_string(self.trail->len()) + ")";
  });
}

void define_audit_record(py::class_<AuditRecordObject>& cls) {
  cls.def_property_readonly("id", [](AuditRecordObject& r) { return uuid_text(r.value.id); });
  cls.def_property_readonly("timestamp", [](AuditRecordObject& r) { return time_text(r.value.timestamp); });
  cls.def_property_readonly("agent_id", [](AuditRecordObject& r) -> py::object {
    if (!r.value.agent_id) return py::none();
    return uuid_text(*r.value.agent_id);
  });
  cls.def_property_readonly("action", [](AuditRecordObject& r) { return to_py_str(r.value.action); });
  cls.def_property_readonly("reasoning_trace_id", [](AuditRecordObject& r) -> py::object {
    if (!r.value.reasoning_trace_id) return py::none();
    return uuid_text(*r.value.reasoning_trace_id);
  });
  // The stored value is written out as JSON text on every read. As the text passed to record was
  // parsed and is written anew here, spacing may differ from what the caller gave; compare parsed
  // values, not strings.
  cls.def_property_readonly("context",
                            [](AuditRecordObject& r) { return to_py_str(core::JsonText::of(r.value.context).text()); });
  define_repr(cls, [](AuditRecordObject& r) {
    return "OrchAuditRecord(id=" + r.value.id.hyphenated() + ", action='" + r.value.action + "')";
  });
}

void define_audit_event_type(py::class_<AuditEventTypeObject>& cls) {
  cls.def(py::init([](py::handle variant) {
            auto parsed = ma::parse_audit_event_type(text_arg("variant", variant));
            // The error is itself the message, unlike the tracker's errors, which need message().
            // The accepted names belong to the engine's parser, so no table is kept here.
            if (!parsed) throw_python(PyExc_ValueError, parsed.error());
            auto self = std::make_unique<AuditEventTypeObject>();
            self->value = *parsed;
            return self;
          }),
          py::arg("variant"));
  cls.def_property_readonly("name",
                            [](AuditEventTypeObject& t) { return to_py_str(ma::audit_event_type_text(t.value)); });
  define_repr(cls, [](AuditEventTypeObject& t) {
    return "OrchAuditEventType('" + std::string(ma::audit_event_type_text(t.value)) + "')";
  });
}

}  // namespace

// ---- shared helpers --------------------------------------------------------------------------

std::optional<core::Uuid> optional_uuid_arg(const char* name, py::handle value) {
  // None has to be taken out first, because uuid_argument is meant for a value that must be an id.
  // An empty result means no agent was named; malformed text still raises.
  if (value.is_none()) return std::nullopt;
  return uuid_argument(name, value);
}

zelk::ClassificationLevel parse_clearance_level(std::string_view text) {
  // The first five positions are the enum values in order. Another spelling of a level must be
  // added after them and mapped in the return below, or it would shift the levels or be cast to a
  // value the enum does not have.
  static constexpr std::string_view kNames[] = {"public", "restricted", "confidential", "secret", "top_secret",
                                                "topsecret"};
  const std::size_t index = parse_name("clearance level", text, kNames);
  // Index 5 is the second spelling of the top level and folds onto 4: "topsecret" gives 5 and then
  // 4, "top_secret" gives 4 directly, "secret" gives 3.
  return static_cast<zelk::ClassificationLevel>(index == 5 ? 4 : index);
}

std::string_view clearance_name(zelk::ClassificationLevel level) {
  static constexpr std::string_view kNames[] = {"Public", "Restricted", "Confidential", "Secret", "TopSecret"};
  // Indexes without a bounds check, so the level must be one of the five enum values. A new level
  // needs an entry here, in clearance_text and in parse_clearance_level, all at the same position.
  return kNames[static_cast<std::size_t>(level)];
}

std::string_view clearance_text(zelk::ClassificationLevel level) {
  static constexpr std::string_view kTexts[] = {"public", "restricted", "confidential", "secret", "top_secret"};
  return kTexts[static_cast<std::size_t>(level)];
}

py::object make_governance_snapshot(const ma::GovernanceSnapshot& snapshot) {
  // The object keeps its own copy of the snapshot, so the caller's may change or go away
  // afterwards.
  return make_value<GovernanceSnapshotObject>(governance_snapshot_class, snapshot);
}

// ---- class types ------------------------------------------------------------------------------

py::handle governance_snapshot_type(py::module_ m) {
  // The signature text is written by hand and is not derived from the py::arg list in
  // define_governance_snapshot, so a changed default or a new parameter has to be entered in both.
  // The same holds for the other constructible classes below.
  return gov_class<GovernanceSnapshotObject>(
      governance_snapshot_class, m,
      signature_doc("OrchGovernanceSnapshot",
                    "budget_remaining_pct=100.0, budget_consumed_microdollars=0, plan_progress_pct=0.0, "
                    "nodes_completed=0, nodes_total=0, held_actions_count=0, active_agents_count=0, "
                    "cascade_events_count=0",
                    "Snapshot of governance state for anti-amnesia injection."),
      define_governance_snapshot);
}
py::handle budget_snapshot_type(py::module_ m) {
  // The final false makes the class one that Python cannot construct; instances come from the
  // tracker's snapshot().
  return gov_class<BudgetSnapshotObject>(budget_snapshot_class, m, "Point-in-time view of the entire budget.",
                                         define_budget_snapshot, false);
}
py::handle dimension_snapshot_type(py::module_ m) {
  // Not constructible from Python either: instances come out of the dimensions property of a
  // budget snapshot.
  return gov_class<DimensionSnapshotObject>(dimension_snapshot_class, m,
                                            "Point-in-time view of a single budget dimension.",
                                            define_dimension_snapshot, false);
}
py::handle budget_tracker_type(py::module_ m) {
  return gov_class<BudgetTrackerObject>(
      budget_tracker_class, m,
      signature_doc("OrchGovernanceBudgetTracker", "budget_usd", "Thread-safe budget tracker for orchestration governance."),
      define_budget_tracker);
}
py::handle budget_event_type(py::module_ m) {
  // Python code gets these only through the tracker's events(), so each one stands for something
  // the engine recorded.
  return gov_class<BudgetEventObject>(budget_event_class, m, "A single budget event in the append-only log.",
                                      define_budget_event, false);
}
py::handle budget_event_type_type(py::module_ m) {
  return gov_class<BudgetEventTypeObject>(
      budget_event_type_class, m, signature_doc("OrchBudgetEventType", "variant, zone=None", "Type of budget event."),
      define_budget_event_type);
}
py::handle budget_evaluator_type(py::module_ m) {
  return gov_class<BudgetEvaluatorObject>(budget_evaluator_class, m,
                                          signature_doc("OrchBudgetEvaluator", "", "Evaluate budget and return warnings."),
                                          define_budget_evaluator);
}
py::handle budget_warning_type(py::module_ m) {
  return gov_class<BudgetWarningObject>(budget_warning_class, m, "A structured budget warning.", define_budget_warning,
                                        false);
}
py::handle budget_warning_config_type(py::module_ m) {
  return gov_class<BudgetWarningConfigObject>(
      budget_warning_config_class, m,
      signature_doc("OrchBudgetWarningConfig", "flag_threshold=0.80, hold_threshold=0.95",
                    "Configuration for budget warning thresholds."),
      define_budget_warning_config);
}
py::handle budget_warning_zone_type(py::module_ m) {
  return gov_class<BudgetWarningZoneObject>(
      budget_warning_zone_class, m,
      signature_doc("OrchBudgetWarningZone", "variant", "Budget warning zone: Flagged, Held, Exhausted."),
      define_budget_warning_zone);
}
py::handle budget_policy_type(py::module_ m) {
  return gov_class<BudgetPolicyObject>(
      budget_policy_class, m,
      signature_doc("OrchBudgetPolicy",
                    "default_reserve_pct=0.05, min_child_budget_dollars=0.01, complexity_weight_enabled=True",
                    "Budget allocation policy configuration."),
      define_budget_policy);
}
py::handle clearance_level_type(py::module_ m) {
  // The numbers in this text are those the value property returns, so they must follow the enum if
  // it changes.
  return gov_class<ClearanceLevelObject>(
      clearance_level_class, m,
      signature_doc("OrchClearanceLevel", "name",
                    "Clearance levels for data access control.\n\nFive levels: Public (0), Restricted (1), "
                    "Confidential (2), Secret (3), TopSecret (4)."),
      define_clearance_level);
}
py::handle clearance_enforcer_type(py::module_ m) {
  return gov_class<ClearanceEnforcerObject>(
      clearance_enforcer_class, m,
      signature_doc("OrchClearanceEnforcer", "", "Enforces clearance-based access control for agents."),
      define_clearance_enforcer);
}
py::handle audit_trail_type(py::module_ m) {
  return gov_class<AuditTrailObject>(
      audit_trail_class, m,
      signature_doc("OrchAuditTrail", "", "Append-only, thread-safe audit trail for orchestration governance."),
      define_audit_trail);
}
py::handle audit_record_type(py::module_ m) {
  // Closed to construction, so that a record in Python's hands came from the trail: as the answer
  // of record, or from records and records_for_agent.
  return gov_class<AuditRecordObject>(audit_record_class, m, "An immutable audit record.", define_audit_record, false);
}
py::handle audit_event_type_type(py::module_ m) {
  // The list of variants is only documentation; what is accepted is decided by the engine's
  // parse_audit_event_type. A variant added there has to be added to this text by hand.
  return gov_class<AuditEventTypeObject>(
      audit_event_type_class, m,
      signature_doc("OrchAuditEventType", "variant",
                    "Classification of audit events.\n\nVariants:\n    agent_spawned, agent_terminated, plan_created, "
                    "plan_modified, cascade_triggered,\n    bypass_approved, bypass_rejected, escalation_raised, "
                    "clearance_violation,\n    dereliction_detected, budget_warning, governance_decision"),
      define_audit_event_type);
}

}  // namespace rudivir::python::orch_area
