// EnvelopeTracker, the continuous budget account of one constraint envelope under one
// plan gradient, with its records: CostEntry, EnvelopeVerdict, DimensionUsage,
// BudgetRemaining, ReclaimResult, and the ResourceSnapshot that messages carry.
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "morvel/envelope_tracker.h"
#include "plan_runtime/plan_area.h"
#include "toolkit/errors.h"
#include "toolkit/fast_method.h"
#include "trust_directory/envelope_class.h"

namespace rudivir::python::plan_area {

// Exposes the engine's budget tracker and its records to Python. Each class joins a holder struct
// around an engine value, a ClassType slot, a define function that adds the members, and a type
// function that hands these to final_class. A CostEntry is converted from Python arguments once,
// then passed by shared pointer into the tracker, whose verdict comes back wrapped as an
// EnvelopeVerdict. The tracker works on its own copies of the envelope and gradient, taken when it
// is constructed. Refusals by the engine surface as ValueError. This slot has external linkage,
// unlike the six in the unnamed namespace below.
ClassType resource_snapshot_class{"ResourceSnapshot"};

namespace {

// Never changed once made: a tracker's history shares the entry instead of copying it.
struct CostEntryObject {
  // Set by the constructor before the object is handed to Python; value() dereferences it without
  // a check, so a CostEntryObject must not be published with this pointer empty. An entry held by
  // a tracker outlives the Python object that introduced it.
  std::shared_ptr<const morvel::CostEntry> shared;
  const morvel::CostEntry& value() const noexcept { return *shared; }
};
// Holds one of three outcomes. The engine's approved(), held() and blocked() return a pointer to
// the matching alternative, or null for another outcome, so the properties test the pointer before
// reading a field.
struct VerdictObject {
  morvel::EnvelopeVerdict value;
};
struct UsageObject {
  morvel::DimensionUsage value;
};
struct RemainingObject {
  morvel::BudgetRemaining value;
};
struct ReclaimObject {
  morvel::ReclaimResult value;
};
// The engine tracker is shared and locks itself; the Python object only holds it.
struct TrackerObject {
  // Methods call through this pointer without taking a SharedBorrow, unlike the envelope and
  // gradient objects, because the engine tracker does its own locking.
  std::shared_ptr<morvel::EnvelopeTracker> tracker;
};

ClassType cost_entry_class{"CostEntry"};
ClassType envelope_verdict_class{"EnvelopeVerdict"};
ClassType dimension_usage_class{"DimensionUsage"};
ClassType budget_remaining_class{"BudgetRemaining"};
ClassType reclaim_result_class{"ReclaimResult"};
ClassType envelope_tracker_class{"EnvelopeTracker"};

// Being noreturn lets callers use a result directly after their error check, with no else branch.
[[noreturn]] void raise_envelope_error(const morvel::EnvelopeError& error) {
  throw_python(PyExc_ValueError, error.to_string());
}

// Unwraps an engine result or raises its error as ValueError. It takes the result as an rvalue
// because the value is moved out: wrapping EnvelopeTracker::create yields the tracker itself,
// while a call whose success carries no value is wrapped as a bare statement, purely for its
// check.
template <typename T>
T checked(std::expected<T, morvel::EnvelopeError>&& result) {
  if (!result) raise_envelope_error(result.error());
  // For a void T there is no value to move, and the return would not compile, so the branch is
  // discarded at compile time and the function simply ends after the error check.
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Shared by the integer parameters below, so that each is converted by the same extract_u64 and
// differs only in the name passed along with it.
std::uint64_t u64_argument(const char* name, py::handle value) {
  return argument(name, [&] { return extract_u64(value); });
}

// Turns a Python dict into the engine's value map. Keys must convert as strings, while values go
// through py_object_to_value. An empty dict gives an empty map. The caller handles None
// beforehand, since this function expects a dict.
core::ValueMap metadata_argument(py::handle metadata) {
  // The local py::dict keeps a reference for the whole walk, so the dict stays alive while its
  // items are converted.
  py::dict dict = argument("metadata", [&] { return extract_dict(metadata); });
  core::ValueMap map;
  // The key is copied into a std::string before its value is converted, so the map owns its key
  // text and does not point into a Python string. Assignment through the index means that a
  // repeated key text keeps the later value.
  walk_dict(dict.ptr(), [&](PyObject* key, PyObject* value) {
    std::string key_text(argument("metadata", [&] { return extract_str(py::handle(key)); }));
    map[key_text] = py_object_to_value(py::handle(value));
  });
  return map;
}

void define_cost_entry(py::class_<CostEntryObject>& cls) {
  // The parameters arrive as plain handles and are converted in signature order, so with several
  // bad arguments the first one in the signature decides which error is raised. The entry is
  // filled as a local value and becomes const only when it is complete.
  cls.def(py::init([](py::handle action, py::handle dimension, py::handle cost_microdollars,
                      py::handle agent_instance_id, py::handle metadata) {
            auto self = std::make_unique<CostEntryObject>();
            morvel::CostEntry e;
            e.action = argument("action", [&] { return extract_string(action); });
            e.dimension = argument("dimension", [&] { return extract_string(dimension); });
            e.cost_microdollars = u64_argument("cost_microdollars", cost_microdollars);
            e.agent_instance_id = uuid_argument("agent_instance_id", agent_instance_id);
            // None, the default, leaves the metadata member as the engine type initializes it; a
            // dict replaces it.
            if (!metadata.is_none()) e.metadata = metadata_argument(metadata);
            // Stamped at construction, not when a tracker records the entry. The cast is needed
            // because the tick of system_clock differs between standard libraries, while the
            // engine field is assigned a nanosecond time point.
            e.created = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
            // From here on the entry is immutable, which is what allows trackers to share it
            // without copying or locking it.
            self->shared = std::make_shared<const morvel::CostEntry>(std::move(e));
            return self;
          }),
          py::arg("action"), py::arg("dimension"), py::arg("cost_microdollars"), py::arg("agent_instance_id"),
          py::arg("metadata") = py::none(),
          signature_doc("__init__", "self, action, dimension, cost_microdollars, agent_instance_id, metadata=None")
              .c_str());
  cls.def_property_readonly(
      "action", [](CostEntryObject& self) { return to_py_str(self.value().action); }, "The action performed.");
  cls.def_property_readonly(
      "dimension", [](CostEntryObject& self) { return to_py_str(self.value().dimension); },
      "The depletable dimension (checked when recorded).");
  cls.def_property_readonly(
      "cost_microdollars", [](CostEntryObject& self) { return self.value().cost_microdollars; },
      "The amount consumed, in microdollars.");
  cls.def_property_readonly(
      "agent_instance_id", [](CostEntryObject& self) { return uuid_text(self.value().agent_instance_id); },
      "The agent instance's UUID.");
  // Strings appear without quotes, and the cost is the raw microdollar count: action "search",
  // dimension "financial" and cost 250000 print as CostEntry(action=search, dimension=financial,
  // cost=250000).
  define_repr(cls, [](CostEntryObject& self) {
    return "CostEntry(action=" + self.value().action + ", dimension=" + self.value().dimension +
           ", cost=" + std::to_string(self.value().cost_microdollars) + ")";
  });
}

// No py::init is defined, so Python code cannot construct a verdict; here they come out of
// record_consumption. The properties that do not apply to an outcome return None instead of
// raising.
void define_verdict(py::class_<VerdictObject>& cls) {
  cls.def_property_readonly(
      "variant", [](VerdictObject& self) { return to_py_str(self.value.name()); },
      "\"Approved\", \"Held\" or \"Blocked\".");
  // Only an approved verdict carries a gradient zone. The other two outcomes repeat their own
  // name, so callers can read this property without first looking at the variant. The final
  // "Blocked" relies on there being just three outcomes.
  cls.def_property_readonly(
      "zone",
      [](VerdictObject& self) {
        if (const auto* a = self.value.approved()) return to_py_str(morvel::gradient_zone_name(a->zone));
        return to_py_str(self.value.held() ? "Held" : "Blocked");
      },
      "The zone: the approved zone, \"Held\" or \"Blocked\".");
  cls.def_property_readonly(
      "is_allowed", [](VerdictObject& self) { return self.value.allows_action(); }, "True when approved.");
  // The explicit py::object return type is required because the branches return different types, a
  // string or None, which a lambda cannot deduce by itself. An approved verdict falls through both
  // tests and gives None.
  cls.def_property_readonly(
      "dimension",
      [](VerdictObject& self) -> py::object {
        if (const auto* h = self.value.held()) return to_py_str(h->dimension);
        if (const auto* b = self.value.blocked()) return to_py_str(b->dimension);
        return py::none();
      },
      "The dimension of a held or blocked verdict.");
  cls.def_property_readonly(
      "detail",
      [](VerdictObject& self) -> py::object {
        if (const auto* b = self.value.blocked()) return to_py_str(b->detail);
        return py::none();
      },
      "Why a verdict is blocked.");
  // Only held verdicts have an identifier; blocked ones give None here and explain themselves
  // through detail instead.
  cls.def_property_readonly(
      "hold_id",
      [](VerdictObject& self) -> py::object {
        if (const auto* h = self.value.held()) return uuid_text(h->hold_id);
        return py::none();
      },
      "The hold's UUID for a held verdict.");
  define_repr(cls, [](VerdictObject& self) { return "EnvelopeVerdict(" + std::string(self.value.name()) + ")"; });
  use_value_dealloc<VerdictObject>(cls);  // verdicts are made by make_result
}

// A usage object holds figures taken when usage_pct() was called. Consumption recorded later does
// not change it, so a caller wanting current numbers must ask the tracker again.
void define_usage(py::class_<UsageObject>& cls) {
  cls.def_property_readonly(
      "financial_pct", [](UsageObject& self) { return optional_f64(self.value.financial_pct); },
      "Committed / limit; None without a financial limit.");
  cls.def_property_readonly(
      "operational_pct", [](UsageObject& self) { return optional_f64(self.value.operational_pct); },
      "Always None.");
  cls.def_property_readonly(
      "temporal_pct", [](UsageObject& self) { return optional_f64(self.value.temporal_pct); }, "Always None.");
  // A new dict is built on each access, so editing the returned dict leaves the record as it was.
  // Code that reads several dimensions should keep the dict instead of fetching the property
  // repeatedly.
  cls.def_property_readonly(
      "per_dimension",
      [](UsageObject& self) {
        py::dict out;
        for (const auto& [name, fraction] : self.value.per_dimension()) out[to_py_str(name)] = fraction;
        return out;
      },
      "Dimension name to usage fraction.");
  cls.def_property_readonly(
      "highest_zone", [](UsageObject& self) { return to_py_str(morvel::gradient_zone_name(self.value.highest_zone)); },
      "The zone of the financial fraction.");
  define_repr(cls, [](UsageObject& self) {
    return "DimensionUsage(financial=" + debug_optional_float(self.value.financial_pct) +
           ", zone=" + std::string(morvel::gradient_zone_name(self.value.highest_zone)) + ")";
  });
}

// Like the usage record, this is a picture of the moment remaining() was called. An absent limit
// is reported as None, which must not be confused with 0, meaning that nothing is left.
void define_remaining(py::class_<RemainingObject>& cls) {
  cls.def_property_readonly(
      "financial_remaining_microdollars",
      [](RemainingObject& self) { return optional_u64(self.value.financial_remaining_microdollars); },
      "The available amount; None without a financial limit.");
  cls.def_property_readonly(
      "actions_remaining", [](RemainingObject& self) { return optional_u64(self.value.actions_remaining); },
      "Always None.");
  cls.def_property_readonly(
      "temporal_remaining_secs", [](RemainingObject& self) { return optional_f64(self.value.temporal_remaining_secs); },
      "Always None.");
  // Here per_dimension is a stored field, whereas DimensionUsage computes its own through a method
  // call. Either way Python receives a separate dict on each access.
  cls.def_property_readonly(
      "per_dimension",
      [](RemainingObject& self) {
        py::dict out;
        for (const auto& [name, amount] : self.value.per_dimension) out[to_py_str(name)] = amount;
        return out;
      },
      "Dimension name to available microdollars.");
  define_repr(cls, [](RemainingObject& self) {
    return "BudgetRemaining(financial=" + debug_optional_uint(self.value.financial_remaining_microdollars) +
           ", actions=" + debug_optional_uint(self.value.actions_remaining) + ")";
  });
}

// The three amounts belong together: a child allocated 5000000 microdollars that consumed 3200000
// gives back 1800000. The repr shows only the child and the amount given back.
void define_reclaim(py::class_<ReclaimObject>& cls) {
  cls.def_property_readonly(
      "child_id", [](ReclaimObject& self) { return uuid_text(self.value.child_id); }, "The child's UUID.");
  cls.def_property_readonly(
      "reclaimed_financial_microdollars",
      [](ReclaimObject& self) { return self.value.reclaimed_financial_microdollars; },
      "Allocated minus consumed, returned to the parent.");
  cls.def_property_readonly(
      "child_total_consumed_microdollars",
      [](ReclaimObject& self) { return self.value.child_total_consumed_microdollars; }, "What the child spent.");
  cls.def_property_readonly(
      "child_total_allocated_microdollars",
      [](ReclaimObject& self) { return self.value.child_total_allocated_microdollars; },
      "What the child had been allocated.");
  define_repr(cls, [](ReclaimObject& self) {
    return "ReclaimResult(child=" + self.value.child_id.hyphenated() +
           ", reclaimed=" + std::to_string(self.value.reclaimed_financial_microdollars) + ")";
  });
}

// Both call roads end here, so they give the same results. The shared pointer is passed on, not
// the entry's contents. Held and Blocked are ordinary return values; an exception is raised only
// when the engine could not record the entry at all, so callers have to inspect the verdict.
py::object record_consumption(TrackerObject& self, const CostEntryObject& entry) {
  auto verdict = self.tracker->record_consumption(entry.shared);
  if (!verdict) raise_envelope_error(verdict.error());
  return make_result<VerdictObject>(envelope_verdict_class, std::move(*verdict));
}

// A tracker records at about the cost of a Python lock, less than pybind11's dispatch;
// the common call (one CostEntry by position) takes the vectorcall road, every other
// call the bound method, which converts and reports errors as before.
SlowMethod slow_record_consumption;

// Follows CPython's vectorcall convention: positional arguments come as an array and keyword names
// in kwnames, and the result is a new reference or null with a Python error set. out therefore
// starts as null and stays so if the guarded body is left early by an exception.
PyObject* fast_record_consumption(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* out = nullptr;
  run_guarded([&] {
    TrackerObject* tracker = cpp_self<TrackerObject>(self);
    // The fast road needs a usable self, exactly one positional argument, no keywords, and an
    // object that exact_cpp_value accepts as a CostEntry. A call such as
    // record_consumption(entry=e) carries kwnames and goes the slow way, as does an argument of a
    // wrong type, whose error is then raised by the bound method.
    const CostEntryObject* entry = tracker != nullptr && nargs == 1 && kwnames == nullptr
                                       ? exact_cpp_value<CostEntryObject>(args[0], cost_entry_class.get())
                                       : nullptr;
    // release() gives up the C++ wrapper's ownership, so the reference passes to the interpreter
    // and is not dropped when the temporary dies.
    out = entry != nullptr ? record_consumption(*tracker, *entry).release().ptr()
                           : call_slow(slow_record_consumption, self, args, nargs, kwnames);
  });
  return out;
}

void define_tracker(py::class_<TrackerObject>& cls) {
  // Both arguments are checked for their type before either is copied. Each copy is then made
  // under its own short borrow, so the two objects are not held at the same time and neither is
  // held while the engine builds the tracker.
  cls.def(py::init([](py::handle envelope, py::handle gradient) {
            ConstraintEnvelopeObject& env = envelope_argument("envelope", envelope);
            PlanGradientObject& grad = instance_argument<PlanGradientObject>(plan_gradient_class, "gradient", gradient);
            trust_directory::ConstraintEnvelope env_copy;
            {
              // The enclosing block ends the borrow right after the copy. Later changes to the
              // Python envelope do not reach the tracker, which keeps the limits it was created
              // with.
              SharedBorrow borrow(env.borrow);
              env_copy = env.value;
            }
            zelk::PlanGradient grad_copy;
            {
              SharedBorrow borrow(grad.borrow);
              grad_copy = grad.value;
            }
            // The engine may refuse the pair, and checked() then raises before any holder exists.
            // The copies are moved because they are not needed again.
            auto tracker = checked(morvel::EnvelopeTracker::create(std::move(env_copy), std::move(grad_copy)));
            auto self = std::make_unique<TrackerObject>();
            self->tracker = std::make_shared<morvel::EnvelopeTracker>(std::move(tracker));
            return self;
          }),
          py::arg("envelope"), py::arg("gradient"), signature_doc("__init__", "self, envelope, gradient").c_str());
  // Kept in a variable because the bound method and the fast method must show the same text. The
  // $self marker belongs to CPython's text-signature format and names the parameter that is
  // already bound on an instance. pybind11 copies the docstrings given to def, which is why
  // temporaries suffice for the other methods.
  const std::string record_doc = signature_doc("record_consumption", "$self, entry",
                                               "Records a cost entry and returns the verdict: Approved, Held or Blocked.");
  cls.def(
      "record_consumption",
      [](TrackerObject& self, py::handle entry) {
        return record_consumption(self, instance_argument<CostEntryObject>(cost_entry_class, "entry", entry));
      },
      py::arg("entry"), record_doc.c_str());
  // Must come after the def above: slow_record_consumption stands for that bound method, and the
  // fast function falls back on it for each call it does not handle itself.
  install_fast_method(cls, "record_consumption", fast_record_consumption, slow_record_consumption, record_doc);
  // Nothing is reserved by a positive answer. Another thread may record consumption between this
  // call and the next, so the verdict of record_consumption is the one that counts.
  cls.def(
      "can_afford",
      [](TrackerObject& self, py::handle estimated_cost_microdollars, py::handle agent_instance_id) {
        morvel::CostEstimate estimate;
        estimate.estimated_cost_microdollars = u64_argument("estimated_cost_microdollars", estimated_cost_microdollars);
        (void)uuid_argument("agent_instance_id", agent_instance_id);  // must be valid; plays no part
        return self.tracker->can_afford(estimate);
      },
      py::arg("estimated_cost_microdollars"), py::arg("agent_instance_id") = "00000000-0000-0000-0000-000000000000",
      signature_doc("can_afford",
                    "$self, estimated_cost_microdollars, agent_instance_id=\"00000000-0000-0000-0000-000000000000\"",
                    "Whether the estimated financial cost fits the remaining budget (advisory).")
          .c_str());
  // The UUID text is parsed only after the amount has been converted. With a malformed UUID and an
  // amount of the wrong type, the error is therefore about the amount. The string view stays valid
  // because the caller's argument keeps the Python string alive throughout the call.
  cls.def(
      "allocate_to_child",
      [](TrackerObject& self, py::handle child_id, py::handle financial_microdollars) {
        std::string_view child_text = argument("child_id", [&] { return extract_str(child_id); });
        std::uint64_t amount = u64_argument("financial_microdollars", financial_microdollars);
        checked(self.tracker->allocate_to_child(parse_uuid(child_text), amount));
      },
      py::arg("child_id"), py::arg("financial_microdollars"),
      signature_doc("allocate_to_child", "$self, child_id, financial_microdollars",
                    "Reserves budget for a child agent.")
          .c_str());
  // Conversion follows the same order as allocate_to_child, and the UUID is parsed before the sign
  // is examined, so a malformed child id is reported ahead of a negative amount.
  cls.def(
      "allocate_to_child_dollars",
      [](TrackerObject& self, py::handle child_id, py::handle dollars) {
        std::string_view child_text = argument("child_id", [&] { return extract_str(child_id); });
        double amount = argument("dollars", [&] { return extract_f64(dollars); });
        core::Uuid child = parse_uuid(child_text);
        // The comparison catches -0.5 and negative infinity. NaN compares false, and positive
        // infinity and -0.0 are not below zero, so those pass on to the engine call, which makes
        // its own decision about them.
        if (amount < 0.0) {
          // A negative amount is refused like a non-finite one, not taken as zero.
          morvel::EnvelopeError error{morvel::EnvelopeErrorKind::AllocationNonFinite};
          // The rejected number travels with the error, so it is available when
          // raise_envelope_error turns the error into text.
          error.value = amount;
          raise_envelope_error(error);
        }
        checked(self.tracker->allocate_to_child_dollars(child, amount));
      },
      py::arg("child_id"), py::arg("dollars"),
      signature_doc("allocate_to_child_dollars", "$self, child_id, dollars",
                    "Reserves budget for a child agent, given in dollars.")
          .c_str());
  // Unlike the allocation methods, this one parses the UUID completely before it looks at the
  // second argument. The consumed figure is the caller's statement: nothing here looks it up in
  // the child's own tracker.
  cls.def(
      "reclaim",
      [](TrackerObject& self, py::handle child_id, py::handle child_consumed_microdollars) {
        core::Uuid child = uuid_argument("child_id", child_id);
        std::uint64_t consumed = u64_argument("child_consumed_microdollars", child_consumed_microdollars);
        return make_value<ReclaimObject>(reclaim_result_class, checked(self.tracker->reclaim(child, consumed)));
      },
      py::arg("child_id"), py::arg("child_consumed_microdollars"),
      signature_doc("reclaim", "$self, child_id, child_consumed_microdollars",
                    "Ends a child's allocation and returns what it did not spend.")
          .c_str());
  // Usage and remaining are two separate engine calls. If other threads record in between, the two
  // results may describe different moments.
  cls.def(
      "usage_pct", [](TrackerObject& self) { return make_value<UsageObject>(dimension_usage_class, self.tracker->usage_pct()); },
      signature_doc("usage_pct", "$self", "The usage of each dimension.").c_str());
  cls.def(
      "remaining",
      [](TrackerObject& self) { return make_value<RemainingObject>(budget_remaining_class, self.tracker->remaining()); },
      signature_doc("remaining", "$self", "The remaining budget of each dimension.").c_str());
  cls.def_property_readonly(
      "cost_history_len", [](TrackerObject& self) { return self.tracker->cost_history_len(); },
      "The number of recorded entries.");
  // Shows the history length only, for instance EnvelopeTracker(entries=3) after three recorded
  // entries; limits and balances do not appear.
  define_repr(cls, [](TrackerObject& self) {
    return "EnvelopeTracker(entries=" + std::to_string(self.tracker->cost_history_len()) + ")";
  });
}

void define_resource_snapshot(py::class_<ResourceSnapshotObject>& cls) {
  // The four figures are written straight into the new object's value through the reference s, and
  // validated together once all are set. If a conversion or the validation throws, the unique_ptr
  // frees the half-built object and Python never sees it.
  cls.def(py::init([](py::handle financial_spent, py::handle actions_executed, py::handle elapsed_seconds,
                      py::handle messages_sent) {
            auto self = std::make_unique<ResourceSnapshotObject>();
            morvel::ResourceSnapshot& s = self->value;
            s.financial_spent = argument("financial_spent", [&] { return extract_f64(financial_spent); });
            s.actions_executed = u64_argument("actions_executed", actions_executed);
            s.elapsed_seconds = argument("elapsed_seconds", [&] { return extract_f64(elapsed_seconds); });
            s.messages_sent = u64_argument("messages_sent", messages_sent);
            // A non-finite figure could not be read back once written.
            if (auto ok = morvel::validate(s); !ok) throw_python(PyExc_ValueError, ok.error());
            return self;
          }),
          py::arg("financial_spent") = 0.0, py::arg("actions_executed") = 0, py::arg("elapsed_seconds") = 0.0,
          py::arg("messages_sent") = 0,
          signature_doc("__init__",
                        "self, financial_spent=0.0, actions_executed=0, elapsed_seconds=0.0, messages_sent=0")
              .c_str());
  // The properties have no setters, so the figures that passed validation in the constructor
  // cannot be replaced from Python afterwards.
  cls.def_property_readonly(
      "financial_spent", [](ResourceSnapshotObject& self) { return self.value.financial_spent; },
      "Cumulative monetary spend.");
  cls.def_property_readonly(
      "actions_executed", [](ResourceSnapshotObject& self) { return self.value.actions_executed; },
      "Cumulative action count.");
  cls.def_property_readonly(
      "elapsed_seconds", [](ResourceSnapshotObject& self) { return self.value.elapsed_seconds; },
      "Wall-clock seconds since the task started.");
  cls.def_property_readonly(
      "messages_sent", [](ResourceSnapshotObject& self) { return self.value.messages_sent; }, "Messages sent.");
  // Rounds for display and leaves out messages_sent: 12.5 spent, 3 actions and 90.04 seconds give
  // ResourceSnapshot(spent=12.50, actions=3, elapsed=90.0s). Two snapshots with the same repr may
  // therefore still differ.
  define_repr(cls, [](ResourceSnapshotObject& self) {
    const morvel::ResourceSnapshot& s = self.value;
    return fmt::format("ResourceSnapshot(spent={:.2f}, actions={}, elapsed={:.1f}s)", s.financial_spent,
                       s.actions_executed, s.elapsed_seconds);
  });
}

}  // namespace

// In this group of functions the last argument to final_class is true exactly where the define
// function adds a constructor: CostEntry, EnvelopeTracker and ResourceSnapshot. A class that gains
// or loses its py::init needs this flag changed with it.
py::handle cost_entry_type(py::module_ module) {
  return final_class<CostEntryObject>(
      cost_entry_class, module,
      signature_doc("CostEntry", "action, dimension, cost_microdollars, agent_instance_id, metadata=None",
                    "One consumption record against a depletable dimension (\"financial\", \"operational\" or\n"
                    "\"temporal\"), in microdollars."),
      define_cost_entry, true);
}

py::handle envelope_verdict_type(py::module_ module) {
  return final_class<VerdictObject>(envelope_verdict_class, module,
                                    "The verdict on a recorded consumption: Approved, Held or Blocked.",
                                    define_verdict, false);
}

py::handle dimension_usage_type(py::module_ module) {
  return final_class<UsageObject>(dimension_usage_class, module, "Usage fractions of an envelope's dimensions.",
                                  define_usage, false);
}

py::handle budget_remaining_type(py::module_ module) {
  return final_class<RemainingObject>(budget_remaining_class, module, "The remaining budget of an envelope.",
                                      define_remaining, false);
}

py::handle reclaim_result_type(py::module_ module) {
  return final_class<ReclaimObject>(reclaim_result_class, module, "What reclaiming a child's allocation returned.",
                                    define_reclaim, false);
}

// The tracker's methods read the slots of the other classes when they are called, not while they
// are being defined. That is why EnvelopeVerdict can stand after EnvelopeTracker in the
// registration table.
py::handle envelope_tracker_type(py::module_ module) {
  return final_class<TrackerObject>(
      envelope_tracker_class, module,
      signature_doc("EnvelopeTracker", "envelope, gradient",
                    "Continuous budget tracking of a constraint envelope under a plan gradient: records\n"
                    "consumption with a verdict, allocates budget to children and reclaims what they left."),
      define_tracker, true);
}

// The defaults in this signature text are written by hand and repeat those of the constructor's
// py::arg list, so a changed default has to be edited in both places and in the __init__ text.
py::handle resource_snapshot_type(py::module_ module) {
  return final_class<ResourceSnapshotObject>(
      resource_snapshot_class, module,
      signature_doc("ResourceSnapshot", "financial_spent=0.0, actions_executed=0, elapsed_seconds=0.0, messages_sent=0",
                    "Cumulative resource consumption of one agent."),
      define_resource_snapshot, true);
}

}  // namespace rudivir::python::plan_area
