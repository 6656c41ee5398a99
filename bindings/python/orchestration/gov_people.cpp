// Who did what under governance, for Python: the accountability tracker, the dereliction
// detector, the bypass manager with its held actions and approvals, the cascade and
// vacancy managers with their events and enumerations, and the layered verdict records.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "orchestration/gov_area.h"
#include "toolkit/fast_method.h"

namespace rudivir::python::orch_area {

// Binds the engine's governance components and their result records to Python. These five manager
// and detector handles are the ones visible outside this source file; the record and enumeration
// handles sit in the unnamed namespace below. A type function at the end hands gov_class a handle
// together with the define function that adds the members. From then on a bound method converts
// its Python arguments, calls the engine object, and turns a refusal into a Python error or a
// result into one of the wrapper structs. Enumeration names cross by position, so a name table and
// its enum have to keep the same order.
ClassType accountability_tracker_class{"OrchAccountabilityTracker"};
ClassType dereliction_detector_class{"OrchDerelictionDetector"};
ClassType bypass_manager_class{"OrchBypassManager"};
ClassType cascade_manager_class{"OrchCascadeManager"};
ClassType vacancy_manager_class{"OrchVacancyManager"};

namespace {

namespace ma = morvel_agents;

// The wrappers here hold an engine value directly, so a Python object owns its record outright and
// keeps no pointer into the manager that produced it. Later changes in that manager do not show
// through a record already handed out.
struct OutcomeObject {
  ma::AccountabilityOutcome value;
};
struct AccountabilityRecordObject {
  ma::AccountabilityRecord value;
};
struct DerelictionConfigObject {
  ma::DerelictionConfig value;
};
struct DerelictionWarningObject {
  ma::DerelictionWarning value;
};
// The initial value only fills the gap between make_unique and the assignment in the constructor
// binding. If the name is refused, the half-built wrapper is dropped by its unique_ptr and does
// not reach Python. The other enumeration wrappers with a default work the same way.
struct SeverityObject {
  ma::DerelictionSeverity value = ma::DerelictionSeverity::Warning;
};
struct DutyObject {
  ma::DutyType value = ma::DutyType::RespondToMessages;
};
struct HeldActionObject {
  ma::HeldAction value;
};
struct BypassRecordObject {
  ma::BypassRecord value;
};
struct CascadeEventObject {
  ma::CascadeEvent value;
};
struct CascadeTriggerObject {
  ma::CascadeTrigger value = ma::CascadeTrigger::ManualOverride;
};
struct VacancyEventObject {
  ma::VacancyRecord value;
};
struct OrphanTypeObject {
  ma::OrphanType value = ma::OrphanType::ParentTerminated;
};
struct VacancyActionObject {
  ma::VacancyAction value;
};
// The layered verdict records have no producer in the engine; they are plain values here.
enum class L3Source : std::uint8_t { Qorv, Envelope, Enforcer, AllPassed };
// Python sees the source as an object with a name, not as a number. The enumerators of L3Source
// are used as indexes into kSources further down, so adding or moving one means changing that
// table in the same place.
struct L3SourceObject {
  L3Source value = L3Source::AllPassed;
};
// The outcome of one layer. An empty detail optional reads as None in Python, which stays distinct
// from a detail that is present but has no characters.
struct L3LayerResult {
  std::optional<std::string> detail;
  L3Source source = L3Source::AllPassed;
  zelk::GradientZone zone = zelk::GradientZone::AutoApproved;
};
struct L3LayerResultObject {
  L3LayerResult value;
};
// Unlike the other wrappers this one holds its fields directly instead of a single value member. A
// default-built verdict has no layers, no hold id, the AutoApproved zone and the AllPassed source.
struct L3VerdictObject {
  std::vector<L3LayerResult> per_layer;
  // Empty when no held action belongs to the verdict; the hold_id property then gives None.
  std::optional<core::Uuid> hold_id;
  zelk::GradientZone zone = zelk::GradientZone::AutoApproved;
  L3Source source = L3Source::AllPassed;
};

ClassType outcome_class{"OrchAccountabilityOutcome"};
ClassType accountability_record_class{"OrchAccountabilityRecord"};
ClassType dereliction_config_class{"OrchDerelictionConfig"};
ClassType dereliction_warning_class{"OrchDerelictionWarning"};
ClassType severity_class{"OrchDerelictionSeverity"};
ClassType duty_class{"OrchDutyType"};
ClassType held_action_class{"OrchHeldAction"};
ClassType bypass_record_class{"OrchBypassRecord"};
ClassType cascade_event_class{"OrchCascadeEvent"};
ClassType cascade_trigger_class{"OrchCascadeTrigger"};
ClassType vacancy_event_class{"OrchVacancyEvent"};
ClassType orphan_type_class{"OrchOrphanType"};
ClassType vacancy_action_class{"OrchVacancyAction"};
ClassType l3_source_class{"OrchL3VerdictSource"};
ClassType l3_layer_result_class{"OrchL3LayerResult"};
ClassType l3_verdict_class{"OrchL3Verdict"};

// The index of the text among `names`, compared exactly; ValueError "unknown <what>: '<text>'".
std::size_t exact_name(std::string_view what, std::string_view text, std::span<const std::string_view> names) {
  // Scans in order and returns the first match, so the result is below names.size() and can be
  // cast to an enum whose values follow the table. For example "failure" against kOutcomes fails
  // at index 0, matches at index 1 and returns 1, while "Failure" matches nothing and raises.
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return i;
  // No return follows, so this call has to leave by exception. The message quotes the caller's
  // text as given, which makes stray spaces or capitals visible.
  throw_python(PyExc_ValueError, fmt::format("unknown {}: '{}'", what, text));
}

// Governance refusals of these components reach Python as ValueError or RuntimeError.
template <typename T>
T or_raise(std::expected<T, ma::ExecutorError>&& result, PyObject* type) {
  // Fixes the error type to ExecutorError and lets T be deduced from the engine call. It serves
  // the calls whose result is used afterwards; calls made only for their effect use
  // executor_or_raise directly. The type argument picks the Python exception: ValueError for the
  // accountability tracker, RuntimeError for the bypass and cascade managers.
  return executor_or_raise(std::move(result), type);
}

// ---- accountability -------------------------------------------------------------------------

constexpr std::string_view kOutcomes[] = {"success", "failure", "escalated", "cascaded"};

// Takes the vector by value so that the records can be moved into their Python wrappers instead of
// being copied string by string. The order of the engine's result is kept, and an empty vector
// gives an empty list.
py::list accountability_records(std::vector<ma::AccountabilityRecord> records) {
  py::list out;
  for (auto& r : records) out.append(make_value<AccountabilityRecordObject>(accountability_record_class, std::move(r)));
  return out;
}

// Creates the cache on first use, so a tracker that is not called through the fast paths does not
// pay for the two slot tables. The allocation can throw, which is why both fast methods call this
// inside their try block.
AgentIdTexts& id_texts_of(AccountabilityTrackerObject& object) {
  if (!object.id_texts) object.id_texts = std::make_unique<AgentIdTexts>();
  return *object.id_texts;
}

// Multiplicative hashing: the product wraps modulo 2^64, the shift keeps its top 24 bits and the
// mask cuts those down to a slot index. The mask only works when slots is a power of two, and
// tables beyond 2^24 slots would not be filled. With 64 slots, key 1 gives 0x9E3779 after the
// shift, and 0x9E3779 & 63 is 57.
std::size_t slot_of(std::uint64_t key, std::size_t slots) {
  return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 40) & (slots - 1);
}

// The id an exact str spells, read once per str held in the cache.
std::optional<core::Uuid> agent_id_of(AgentIdTexts& cache, PyObject* text, std::string_view spelled) {
  // The key is the address of the str object, not its text, so no characters need hashing.
  // Shifting by 4 drops low address bits that vary little between aligned objects.
  auto& slot = cache.parsed[slot_of(reinterpret_cast<std::uintptr_t>(text) >> 4, AgentIdTexts::kParsedSlots)];
  // Identity is enough for a hit because a str does not change and the slot holds a reference to
  // it. While that reference lives, Python cannot free the object and give its address to another
  // str. Caching the bare pointer without the reference would break this.
  if (slot.text.ptr() == text) return slot.id;
  auto id = core::Uuid::parse(spelled);
  // A text that does not parse leaves the slot untouched, so the earlier entry stays usable and
  // the failure is not remembered. The caller then goes to the slow method, which reports the
  // error.
  if (!id) return std::nullopt;
  slot.id = *id;
  // Borrowing adds a reference that belongs to the cache; the caller's own is left alone.
  // Assigning also releases the str that held the slot before, so two strs that hash to one slot
  // simply displace each other and are parsed again on their next use.
  slot.text = py::reinterpret_borrow<py::object>(text);
  return *id;
}

// A new reference to the hyphenated str of `id`, or null with the Python error set.
PyObject* agent_text_of(AgentIdTexts& cache, const core::Uuid& id) {
  // This table works in the other direction and is keyed by the id's hash, so equal ids find the
  // same slot whichever address they came from.
  auto& slot = cache.texts[slot_of(std::hash<core::Uuid>()(id), AgentIdTexts::kTextSlots)];
  // The test on slot.text comes first because an unfilled slot still has some id value, and that
  // must not count as a match. On a hit the added reference goes to the caller while the cache
  // keeps its own.
  if (slot.text && slot.id == id) return slot.text.inc_ref().ptr();
  std::string text;
  try {
    id.append_hyphenated(text);
  } catch (const std::bad_alloc&) {
    // fast_lookup calls this outside its try block and is itself called through Python's C
    // interface, so running out of memory has to become a Python error here and not leave as a C++
    // exception.
    return PyErr_NoMemory();
  }
  PyObject* item = new_ascii_str(text);
  if (item == nullptr) return nullptr;
  slot.id = id;
  // new_ascii_str gives one reference, which is returned to the caller. The borrow takes a second
  // one for the slot, so the cached str outlives whatever the caller does with its result.
  slot.text = py::reinterpret_borrow<py::object>(item);
  return item;
}

// assign(str, str) and lookup(str) by position read here; any other shape, and every
// refusal (which changes nothing), takes the bound method for its conversion and text.
SlowMethod slow_assign;
// Handles the plain case of two positional strs without pybind11's argument conversion. Whatever
// it cannot finish is passed on with the original arguments to slow_assign, so error types and
// messages are produced in one place, the bound lambda in define_accountability_tracker.
PyObject* fast_assign(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string_view address, agent_text;
  // The checks run before the object is looked at, so an odd call shape costs little and changes
  // nothing. The two views point into the argument strs, which the caller keeps alive during the
  // call; they must not be stored beyond it.
  if (kwnames != nullptr || nargs != 2 || !fast_text(args[0], address) || !fast_text(args[1], agent_text))
    return call_slow(slow_assign, self, args, nargs, kwnames);
  AccountabilityTrackerObject* object = cpp_self<AccountabilityTrackerObject>(self);
  if (object == nullptr) return call_slow(slow_assign, self, args, nargs, kwnames);
  try {
    auto agent = agent_id_of(id_texts_of(*object), args[1], agent_text);
    // Two failures share this exit: the id text did not parse, or the tracker refused the
    // assignment. Repeating the call on the slow path relies on a refusal leaving the tracker
    // unchanged; a partly applied assignment would otherwise be made twice.
    if (!agent || !object->tracker->assign(address, *agent)) return call_slow(slow_assign, self, args, nargs, kwnames);
  } catch (...) {
    // This function is called from C, and a C++ exception must not cross that boundary. The slow
    // method runs under pybind11, which translates what it throws.
    return call_slow(slow_assign, self, args, nargs, kwnames);
  }
  Py_RETURN_NONE;
}

SlowMethod slow_lookup;
// Works in two stages: the ids are copied out of the tracker first, and only then are Python strs
// made from them. The address is the one argument read here; another shape goes to slow_lookup.
PyObject* fast_lookup(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string_view address;
  if (kwnames != nullptr || nargs != 1 || !fast_text(args[0], address))
    return call_slow(slow_lookup, self, args, nargs, kwnames);
  AccountabilityTrackerObject* object = cpp_self<AccountabilityTrackerObject>(self);
  if (object == nullptr) return call_slow(slow_lookup, self, args, nargs, kwnames);
  // A position holds a few agents: they are copied to the stack, not into a new vector.
  std::array<core::Uuid, 16> few;
  // Filled only when a position has more than 16 agents. It is declared outside the visitor
  // because the agents span may point into it until the list is finished.
  std::vector<core::Uuid> many;
  std::span<const core::Uuid> agents;
  AgentIdTexts* cache = nullptr;
  try {
    cache = &id_texts_of(*object);
    // The ids are copied inside the visitor because the span it receives is only lent for that
    // call. Three ids land in few and need no heap allocation; twenty go into many. If the visitor
    // does not run, agents keeps its size of 0 and the method returns an empty list. No Python
    // object is made in here.
    object->tracker->visit_assigned(address, [&](std::span<const core::Uuid> ids) {
      if (ids.size() <= few.size()) {
        std::copy(ids.begin(), ids.end(), few.begin());
        agents = std::span<const core::Uuid>(few.data(), ids.size());
      } else {
        many.assign(ids.begin(), ids.end());
        agents = many;
      }
    });
  } catch (...) {
    return call_slow(slow_lookup, self, args, nargs, kwnames);
  }
  // The new list has empty entries that are filled below before the list is returned, so Python
  // code does not get to see it half built.
  PyObject* out = PyList_New(static_cast<Py_ssize_t>(agents.size()));
  if (out == nullptr) return nullptr;
  for (std::size_t i = 0; i < agents.size(); ++i) {
    PyObject* item = agent_text_of(*cache, agents[i]);
    if (item == nullptr) {
      // Dropping a partly filled list is allowed: its deallocation releases the entries already
      // set and skips the empty ones. The error set by agent_text_of stays in place for the
      // caller.
      Py_DECREF(out);
      return nullptr;
    }
    // PyList_SET_ITEM takes over the reference in item, so there is no Py_DECREF here. It does not
    // release an old entry, which is right only because the entry is still empty.
    PyList_SET_ITEM(out, static_cast<Py_ssize_t>(i), item);
  }
  return out;
}

// assign and lookup are bound twice: first as ordinary pybind11 methods and then through
// install_fast_method, with the same doc text for both. Keep a pair in step, because a call may
// take either route and must give the same result.
void define_accountability_tracker(py::class_<AccountabilityTrackerObject>& cls) {
  cls.def(py::init([] {
    auto self = std::make_unique<AccountabilityTrackerObject>();
    self->tracker = std::make_shared<ma::AccountabilityTracker>();
    return self;
  }));
  const std::string assign_doc =
      signature_doc("assign", "$self, address, agent_id", "Assign an agent to a D/T/R address.");
  cls.def(
      "assign",
      [](AccountabilityTrackerObject& self, py::handle address, py::handle agent_id) {
        std::string where = text_arg("address", address);
        const core::Uuid agent = uuid_argument("agent_id", agent_id);
        // A refused assignment becomes ValueError here. This is also where a refusal met in
        // fast_assign ends up, after the address and id have been converted a second time.
        executor_or_raise(self.tracker->assign(where, agent), PyExc_ValueError);
      },
      py::arg("address"), py::arg("agent_id"), assign_doc.c_str());
  // Comes after the cls.def of the same name, whose binding serves as the slow path kept in
  // slow_assign.
  install_fast_method(cls, "assign", fast_assign, slow_assign, assign_doc);
  cls.def(
      "unassign",
      [](AccountabilityTrackerObject& self, py::handle address, py::handle agent_id) {
        std::string where = text_arg("address", address);
        return self.tracker->unassign(where, uuid_argument("agent_id", agent_id));
      },
      py::arg("address"), py::arg("agent_id"),
      signature_doc("unassign", "$self, address, agent_id", "Remove an agent from an address. Returns True if removed.")
          .c_str());
  const std::string lookup_doc = signature_doc("lookup", "$self, address", "Look up agents assigned to an address.");
  // The slow counterpart of fast_lookup. It makes new text for the ids without using the cache,
  // and gives the same kind of list of id strs.
  cls.def(
      "lookup",
      [](AccountabilityTrackerObject& self, py::handle address) {
        py::list out;
        for (const core::Uuid& id : self.tracker->lookup(text_arg("address", address))) out.append(uuid_text(id));
        return out;
      },
      py::arg("address"), lookup_doc.c_str());
  install_fast_method(cls, "lookup", fast_lookup, slow_lookup, lookup_doc);
  // Kept as a named lambda because record_action binds it directly and record_outcome calls it
  // with its arguments reordered. A change to the conversion or the error type therefore reaches
  // both methods.
  auto record = [](AccountabilityTrackerObject& self, py::handle address, py::handle agent_id, py::handle action,
                   py::handle outcome) {
    std::string where = text_arg("address", address);
    // Called only for its check; the returned text is dropped. The arguments are checked in
    // parameter order first and the UUID is parsed last, so a wrong action or outcome is reported
    // before an agent_id that is text but not a UUID.
    text_arg("agent_id", agent_id);
    std::string what = text_arg("action", action);
    // Copies the outcome out of the Python object. The copy is then moved into the tracker, and
    // the caller's OrchAccountabilityOutcome stays intact and can be used for another record.
    ma::AccountabilityOutcome result = instance_argument<OutcomeObject>(outcome_class, "outcome", outcome).value;
    const core::Uuid agent = uuid_argument("agent_id", agent_id);
    executor_or_raise(self.tracker->record_action(where, agent, std::move(what), std::move(result)),
                      PyExc_ValueError);
  };
  cls.def("record_action", record, py::arg("address"), py::arg("agent_id"), py::arg("action"), py::arg("outcome"),
          signature_doc("record_action", "$self, address, agent_id, action, outcome", "Record an action at an address.")
              .c_str());
  cls.def(
      "record_outcome",
      [record](AccountabilityTrackerObject& self, py::handle agent_id, py::handle outcome, py::handle address,
               py::handle action) {
        // Converted in this method's own parameter order.
        text_arg("agent_id", agent_id);
        // These four calls drop their results; record converts the same arguments again below.
        // They exist for the order of errors: with both outcome and address wrong, this method
        // complains about outcome, while record alone would complain about address.
        instance_argument<OutcomeObject>(outcome_class, "outcome", outcome);
        text_arg("address", address);
        text_arg("action", action);
        record(self, address, agent_id, action, outcome);
      },
      py::arg("agent_id"), py::arg("outcome"), py::arg("address"), py::arg("action"),
      signature_doc("record_outcome", "$self, agent_id, outcome, address, action",
                    "Convenience alias: record an outcome for an agent at an address.\n\n"
                    "Equivalent to record_action(address, agent_id, action, outcome).")
          .c_str());
  cls.def(
      "records_for_agent",
      [](AccountabilityTrackerObject& self, py::handle agent_id) {
        return accountability_records(self.tracker->records_for_agent(uuid_argument("agent_id", agent_id)));
      },
      py::arg("agent_id"), signature_doc("records_for_agent", "$self, agent_id", "Records for a specific agent.").c_str());
  cls.def(
      "records_for_address",
      [](AccountabilityTrackerObject& self, py::handle address) {
        return accountability_records(self.tracker->records_for_address(text_arg("address", address)));
      },
      py::arg("address"),
      signature_doc("records_for_address", "$self, address", "Records for a specific D/T/R address.").c_str());
  cls.def("record_count", [](AccountabilityTrackerObject& self) { return self.tracker->record_count(); },
          signature_doc("record_count", "$self", "Total number of recorded actions.").c_str());
  cls.def("assignment_count", [](AccountabilityTrackerObject& self) { return self.tracker->assignment_count(); },
          signature_doc("assignment_count", "$self", "Total addresses with assignments.").c_str());
  define_repr(cls, [](AccountabilityTrackerObject& self) {
    return "OrchAccountabilityTracker(records=" + std::to_string(self.tracker->record_count()) +
           ", assignments=" + std::to_string(self.tracker->assignment_count()) + ")";
  });
}

void define_outcome(py::class_<OutcomeObject>& cls) {
  cls.def(py::init([](py::handle variant, py::handle detail) {
            std::string name = text_arg("variant", variant);
            std::optional<std::string> text = optional_text_arg("detail", detail);
            auto self = std::make_unique<OutcomeObject>();
            // The position in kOutcomes becomes the Kind, so the table must follow the order of
            // that enum. "escalated" is found at index 2, stored as the Kind with value 2, and
            // read back by the variant property from kOutcomes[2].
            self->value.kind = static_cast<ma::AccountabilityOutcome::Kind>(exact_name("outcome", name, kOutcomes));
            // A detail of None is stored as an empty string, so the engine value does not tell a
            // missing detail from an empty one.
            self->value.detail = text.value_or("");
            return self;
          }),
          py::arg("variant"), py::arg("detail") = py::none());
  cls.def_property_readonly("variant", [](OutcomeObject& o) {
    return to_py_str(kOutcomes[static_cast<std::size_t>(o.value.kind)]);
  });
  define_repr(cls, [](OutcomeObject& o) {
    return "OrchAccountabilityOutcome('" + std::string(kOutcomes[static_cast<std::size_t>(o.value.kind)]) + "')";
  });
}

void define_accountability_record(py::class_<AccountabilityRecordObject>& cls) {
  cls.def_property_readonly("address", [](AccountabilityRecordObject& r) { return to_py_str(r.value.address); });
  cls.def_property_readonly("agent_id", [](AccountabilityRecordObject& r) { return uuid_text(r.value.agent_id); });
  cls.def_property_readonly("action", [](AccountabilityRecordObject& r) { return to_py_str(r.value.action); });
  cls.def_property_readonly("timestamp", [](AccountabilityRecordObject& r) { return time_text(r.value.timestamp); });
  define_repr(cls, [](AccountabilityRecordObject& r) {
    // The repr names the address and agent only. Action and timestamp have their own properties.
    return "OrchAccountabilityRecord(address='" + r.value.address + "', agent=" + r.value.agent_id.hyphenated() + ")";
  });
}

// ---- dereliction -------------------------------------------------------------------------------

void define_dereliction_config(py::class_<DerelictionConfigObject>& cls) {
  cls.def(py::init([](py::handle heartbeat, py::handle progress, py::handle idle, py::handle overspend) {
            const double heartbeat_secs = f64_arg("heartbeat_timeout_secs", heartbeat);
            const double progress_secs = f64_arg("progress_interval_secs", progress);
            const double idle_secs = f64_arg("max_idle_time_secs", idle);
            const double ratio = f64_arg("budget_overspend_threshold", overspend);
            // A NaN ratio would make every comparison against it false, so a threshold of that
            // kind could not work as a limit. The check stands before the three duration
            // conversions, so a bad ratio is reported ahead of a bad number of seconds.
            if (!std::isfinite(ratio))
              throw_python(PyExc_ValueError, "budget_overspend_threshold must be finite (not NaN or Inf)");
            auto self = std::make_unique<DerelictionConfigObject>();
            // Seconds arrive as doubles and are stored as durations. The conversion gets the
            // parameter's name as well, so that an error can point to the argument that caused it.
            self->value.heartbeat_timeout = secs_to_duration("heartbeat_timeout_secs", heartbeat_secs);
            self->value.progress_interval = secs_to_duration("progress_interval_secs", progress_secs);
            self->value.max_idle_time = secs_to_duration("max_idle_time_secs", idle_secs);
            self->value.budget_overspend_threshold = ratio;
            return self;
          }),
          py::arg("heartbeat_timeout_secs") = 60.0, py::arg("progress_interval_secs") = 300.0,
          py::arg("max_idle_time_secs") = 600.0, py::arg("budget_overspend_threshold") = 1.1);
  cls.def_property_readonly("budget_overspend_threshold",
                            [](DerelictionConfigObject& c) { return c.value.budget_overspend_threshold; });
  define_repr(cls, [](DerelictionConfigObject& c) {
    return "OrchDerelictionConfig(heartbeat=" + fixed_float(plan_area::duration_secs(c.value.heartbeat_timeout), 0) +
           "s, overspend=" + fixed_float(c.value.budget_overspend_threshold, 2) + ")";
  });
}

void define_dereliction_detector(py::class_<DerelictionDetectorObject>& cls) {
  cls.def(py::init([](py::handle config) {
            // Passing None keeps this default-constructed engine configuration. It does not run
            // the OrchDerelictionConfig constructor, so the Python defaults listed there and the
            // engine's own defaults are two separate sets that have to be kept in agreement.
            ma::DerelictionConfig settings;
            if (!config.is_none())
              settings = instance_argument<DerelictionConfigObject>(dereliction_config_class, "config", config).value;
            auto made = ma::DerelictionDetector::create(settings);
            // The detector is made through a factory that can refuse its settings, so a
            // configuration object that was built without error may still be turned down here,
            // with the engine's message as the ValueError text.
            if (!made) throw_python(PyExc_ValueError, made.error());
            auto self = std::make_unique<DerelictionDetectorObject>();
            self->detector = std::move(*made);
            return self;
          }),
          py::arg("config") = py::none());
  cls.def(
      "record_activity",
      [](DerelictionDetectorObject& self, py::handle agent_id) {
        self.detector->record_activity(uuid_argument("agent_id", agent_id));
      },
      py::arg("agent_id"), signature_doc("record_activity", "$self, agent_id", "Record activity for an agent.").c_str());
  cls.def(
      "check_agent",
      [](DerelictionDetectorObject& self, py::handle agent_id) {
        py::list out;
        // Runs the check at the moment of the call and wraps what it returns. An empty list means
        // that the check gave no warnings for this agent. The warnings are moved, so evidence
        // strings are not copied.
        for (auto& w : self.detector->check_agent_now(uuid_argument("agent_id", agent_id)))
          out.append(make_value<DerelictionWarningObject>(dereliction_warning_class, std::move(w)));
        return out;
      },
      py::arg("agent_id"),
      signature_doc("check_agent", "$self, agent_id", "Check agent for derelictions, returns list of warnings.").c_str());
  define_repr(cls, [](DerelictionDetectorObject&) { return std::string("OrchDerelictionDetector()"); });
}

void define_dereliction_warning(py::class_<DerelictionWarningObject>& cls) {
  cls.def_property_readonly("agent_id", [](DerelictionWarningObject& w) { return uuid_text(w.value.agent_id); });
  cls.def_property_readonly("evidence", [](DerelictionWarningObject& w) { return to_py_str(w.value.evidence); });
  cls.def_property_readonly("detected_at", [](DerelictionWarningObject& w) { return time_text(w.value.detected_at); });
  define_repr(cls, [](DerelictionWarningObject& w) {
    return "OrchDerelictionWarning(agent=" + w.value.agent_id.hyphenated() + ", evidence='" + w.value.evidence + "')";
  });
}

void define_severity(py::class_<SeverityObject>& cls) {
  // Input names go through parse_name here and not exact_name, so the matching rule is the one of
  // that shared helper. The position is cast to the enum: "serious" is index 1 and becomes the
  // severity with value 1. kInputs must keep the enum's order.
  cls.def(py::init([](py::handle variant) {
            static constexpr std::string_view kInputs[] = {"warning", "serious", "critical"};
            auto self = std::make_unique<SeverityObject>();
            self->value =
                static_cast<ma::DerelictionSeverity>(parse_name("dereliction severity", text_arg("variant", variant), kInputs));
            return self;
          }),
          py::arg("variant"));
  // Read back through the engine's severity_text, not through kInputs. The spelling Python sees is
  // therefore set by the engine and is not tied to the spelling accepted by the constructor.
  cls.def_property_readonly("name", [](SeverityObject& s) { return to_py_str(ma::severity_text(s.value)); });
  define_repr(cls, [](SeverityObject& s) {
    return "OrchDerelictionSeverity('" + std::string(ma::severity_text(s.value)) + "')";
  });
}

void define_duty(py::class_<DutyObject>& cls) {
  cls.def(py::init([](py::handle variant) {
            // The position in this table is the DutyType value, so "respect_budget" at index 2
            // becomes the duty with value 2. Inserting a name in the middle without doing the same
            // in the enum would silently shift the ones after it.
            static constexpr std::string_view kDuties[] = {"respond_to_messages", "report_progress", "respect_budget",
                                                           "complete_assigned_tasks"};
            auto self = std::make_unique<DutyObject>();
            self->value = static_cast<ma::DutyType>(exact_name("duty type", text_arg("variant", variant), kDuties));
            return self;
          }),
          py::arg("variant"));
  cls.def_property_readonly("name", [](DutyObject& d) { return to_py_str(ma::duty_text(d.value)); });
  define_repr(cls, [](DutyObject& d) { return "OrchDutyType('" + std::string(ma::duty_text(d.value)) + "')"; });
}

// ---- bypass --------------------------------------------------------------------------------------

void define_bypass_manager(py::class_<BypassManagerObject>& cls) {
  // Starts with a manager of its own, so holds placed through one OrchBypassManager are not found
  // through another one made in Python.
  cls.def(py::init([] {
    auto self = std::make_unique<BypassManagerObject>();
    self->manager = std::make_shared<ma::BypassManager>();
    return self;
  }));
  cls.def(
      "hold",
      [](BypassManagerObject& self, py::handle agent_id, py::handle action_description, py::handle timeout_secs) {
        // Only checks that agent_id is text; the result is dropped. The UUID is parsed after the
        // description and timeout have been converted, so errors about the kind of an argument
        // come before errors about its content.
        text_arg("agent_id", agent_id);
        std::string description = text_arg("action_description", action_description);
        const double secs = f64_arg("timeout_secs", timeout_secs);
        const core::Uuid agent = uuid_argument("agent_id", agent_id);
        const core::Duration timeout = secs_to_duration("timeout_secs", secs);
        // Returns the new hold's id as text. That text is what approve and reject take as held_id,
        // so the caller has to keep it or find it again through pending_holds.
        return uuid_text(
            or_raise(self.manager->hold(agent, std::move(description), timeout), PyExc_RuntimeError));
      },
      py::arg("agent_id"), py::arg("action_description"), py::arg("timeout_secs"),
      signature_doc("hold", "$self, agent_id, action_description, timeout_secs",
                    "Place an action on hold. Returns the held action UUID.")
          .c_str());
  cls.def(
      "approve",
      [](BypassManagerObject& self, py::handle held_id, py::handle approved_by, py::handle justification) {
        text_arg("held_id", held_id);
        std::string by = text_arg("approved_by", approved_by);
        std::string why = text_arg("justification", justification);
        // Parsed after the other two arguments have been checked, in the same way as in hold. A
        // held_id that is not a UUID fails here, before the manager is asked; an id the manager
        // refuses comes back as RuntimeError.
        const core::Uuid id = uuid_argument("held_id", held_id);
        return make_value<BypassRecordObject>(
            bypass_record_class, or_raise(self.manager->approve(id, by, std::move(why)), PyExc_RuntimeError));
      },
      py::arg("held_id"), py::arg("approved_by"), py::arg("justification"),
      signature_doc("approve", "$self, held_id, approved_by, justification", "Approve a held action.").c_str());
  cls.def(
      "reject",
      [](BypassManagerObject& self, py::handle held_id, py::handle rejected_by, py::handle reason) {
        text_arg("held_id", held_id);
        std::string by = text_arg("rejected_by", rejected_by);
        std::string why = text_arg("reason", reason);
        const core::Uuid id = uuid_argument("held_id", held_id);
        // There is no record to hand back, so success returns None. An approval, by contrast,
        // yields an OrchBypassRecord that names the approver and the justification.
        executor_or_raise(self.manager->reject(id, by, std::move(why)), PyExc_RuntimeError);
      },
      py::arg("held_id"), py::arg("rejected_by"), py::arg("reason"),
      signature_doc("reject", "$self, held_id, rejected_by, reason", "Reject a held action.").c_str());
  cls.def(
      "pending_holds",
      [](BypassManagerObject& self) {
        py::list out;
        // Moving the elements out relies on pending_holds returning a collection of its own. Were
        // it changed to return a reference into the manager, this loop would empty the manager's
        // held actions.
        for (auto& h : self.manager->pending_holds()) out.append(make_value<HeldActionObject>(held_action_class, std::move(h)));
        return out;
      },
      signature_doc("pending_holds", "$self", "Currently pending held actions.").c_str());
  cls.def("pending_count", [](BypassManagerObject& self) { return self.manager->pending_count(); });
  cls.def("approved_count", [](BypassManagerObject& self) { return self.manager->approved_count(); });
  cls.def("rejected_count", [](BypassManagerObject& self) { return self.manager->rejected_count(); });
  // Makes three separate calls to the manager, so the three counts are not one combined snapshot.
  define_repr(cls, [](BypassManagerObject& self) {
    return "OrchBypassManager(pending=" + std::to_string(self.manager->pending_count()) +
           ", approved=" + std::to_string(self.manager->approved_count()) +
           ", rejected=" + std::to_string(self.manager->rejected_count()) + ")";
  });
}

void define_held_action(py::class_<HeldActionObject>& cls) {
  cls.def_property_readonly("id", [](HeldActionObject& h) { return uuid_text(h.value.id); });
  cls.def_property_readonly("agent_id", [](HeldActionObject& h) { return uuid_text(h.value.agent_id); });
  cls.def_property_readonly("action_description",
                            [](HeldActionObject& h) { return to_py_str(h.value.action_description); });
  cls.def_property_readonly("held_at", [](HeldActionObject& h) { return time_text(h.value.held_at); });
  // None stands for a held action without a timeout, as opposed to 0.0, which would be a timeout
  // of no length. The value is the whole timeout in seconds, not the time that is left.
  cls.def_property_readonly("timeout_secs", [](HeldActionObject& h) -> py::object {
    if (!h.value.timeout) return py::none();
    return py::float_(plan_area::duration_secs(*h.value.timeout));
  });
  define_repr(cls, [](HeldActionObject& h) {
    return "OrchHeldAction(id=" + h.value.id.hyphenated() + ", agent=" + h.value.agent_id.hyphenated() + ")";
  });
}

// The record is what approve returns. held_action_id ties it to the hold it answers, so it can be
// matched with an id given out by hold.
void define_bypass_record(py::class_<BypassRecordObject>& cls) {
  cls.def_property_readonly("held_action_id", [](BypassRecordObject& r) { return uuid_text(r.value.held_action_id); });
  cls.def_property_readonly("approved_by", [](BypassRecordObject& r) { return to_py_str(r.value.approved_by); });
  cls.def_property_readonly("justification", [](BypassRecordObject& r) { return to_py_str(r.value.justification); });
  cls.def_property_readonly("approved_at", [](BypassRecordObject& r) { return time_text(r.value.approved_at); });
  define_repr(cls, [](BypassRecordObject& r) {
    return "OrchBypassRecord(held=" + r.value.held_action_id.hyphenated() + ", by='" + r.value.approved_by + "')";
  });
}

// ---- cascade and vacancy ---------------------------------------------------------------------------

constexpr std::string_view kTriggers[] = {"trust_revocation", "envelope_violation", "parent_termination",
                                          "dereliction_critical", "manual_override"};
// The position is the OrphanType value: "parent_terminated" is 0, "parent_failed" 1 and
// "parent_unreachable" 2.
constexpr std::string_view kOrphanTypes[] = {"parent_terminated", "parent_failed", "parent_unreachable"};
// The order matters twice here. The position becomes the Kind, and the constructor of
// OrchVacancyAction then compares that Kind with Reassigned, so "reassigned" at index 1 has to be
// the value of that enumerator. Otherwise the demand for a new parent would fall on another name.
constexpr std::string_view kVacancyActions[] = {"cascade_terminated", "reassigned", "frozen"};

void define_cascade_manager(py::class_<CascadeManagerObject>& cls) {
  cls.def(py::init([](py::handle lifecycle) {
            auto& manager = instance_argument<LifecycleManagerObject>(lifecycle_manager_class, "lifecycle", lifecycle);
            auto self = std::make_unique<CascadeManagerObject>();
            // The wrapper and the engine's cascade manager both receive the lifecycle manager held
            // by the Python argument. Cascades therefore work on that same manager, not on a fresh
            // one.
            self->lifecycle = manager.manager;
            self->manager = std::make_shared<ma::CascadeManager>(manager.manager);
            return self;
          }),
          py::arg("lifecycle"));
  cls.def(
      "trigger_cascade",
      [](CascadeManagerObject& self, py::handle source_agent, py::handle trigger, py::handle reason) {
        // Checks the text first and parses the UUID only after trigger and reason, so a wrong
        // trigger object is reported before a malformed source_agent.
        text_arg("source_agent", source_agent);
        const ma::CascadeTrigger kind =
            instance_argument<CascadeTriggerObject>(cascade_trigger_class, "trigger", trigger).value;
        std::string why = text_arg("reason", reason);
        const core::Uuid source = uuid_argument("source_agent", source_agent);
        // The caller gets the event of this cascade straight away as its own object. A refusal by
        // the engine raises RuntimeError and gives no event.
        return make_value<CascadeEventObject>(
            cascade_event_class, or_raise(self.manager->trigger_cascade(source, kind, std::move(why)), PyExc_RuntimeError));
      },
      py::arg("source_agent"), py::arg("trigger"), py::arg("reason"),
      signature_doc("trigger_cascade", "$self, source_agent, trigger, reason", "Trigger a cascade termination.").c_str());
  cls.def(
      "events",
      [](CascadeManagerObject& self) {
        py::list out;
        // Builds new wrapper objects for the list on a call, so appending to or clearing the list
        // in Python does not alter the manager.
        for (auto& e : self.manager->events()) out.append(make_value<CascadeEventObject>(cascade_event_class, std::move(e)));
        return out;
      },
      signature_doc("events", "$self", "All cascade events.").c_str());
  define_repr(cls, [](CascadeManagerObject& self) {
    return "OrchCascadeManager(events=" + std::to_string(self.manager->event_count()) + ")";
  });
}

void define_cascade_event(py::class_<CascadeEventObject>& cls) {
  cls.def_property_readonly("id", [](CascadeEventObject& e) { return uuid_text(e.value.id); });
  cls.def_property_readonly("timestamp", [](CascadeEventObject& e) { return time_text(e.value.timestamp); });
  cls.def_property_readonly("source_agent", [](CascadeEventObject& e) { return uuid_text(e.value.source_agent); });
  // Makes a new list on a read. Code that goes over the agents several times should keep the list,
  // since reading the property again repeats the text conversion.
  cls.def_property_readonly("affected_agents", [](CascadeEventObject& e) {
    py::list out;
    for (const core::Uuid& id : e.value.affected_agents) out.append(uuid_text(id));
    return out;
  });
  // Passed on as the engine's count of microdollars without scaling. One dollar is 1,000,000
  // microdollars, so a value of 2500000 means 2.50 dollars.
  cls.def_property_readonly("budget_reclaimed_microdollars",
                            [](CascadeEventObject& e) { return e.value.budget_reclaimed_microdollars; });
  cls.def_property_readonly("reason", [](CascadeEventObject& e) { return to_py_str(e.value.reason); });
  define_repr(cls, [](CascadeEventObject& e) {
    return "OrchCascadeEvent(source=" + e.value.source_agent.hyphenated() +
           ", affected=" + std::to_string(e.value.affected_agents.size()) + ")";
  });
}

void define_cascade_trigger(py::class_<CascadeTriggerObject>& cls) {
  cls.def(py::init([](py::handle variant) {
            auto self = std::make_unique<CascadeTriggerObject>();
            // kTriggers is matched exactly and its position becomes the enum value, so
            // "parent_termination" is index 2. The name property reads the other way through the
            // engine's cascade_trigger_text and does not use the table.
            self->value =
                static_cast<ma::CascadeTrigger>(exact_name("cascade trigger", text_arg("variant", variant), kTriggers));
            return self;
          }),
          py::arg("variant"));
  cls.def_property_readonly("name", [](CascadeTriggerObject& t) { return to_py_str(ma::cascade_trigger_text(t.value)); });
  // str() gives the bare trigger name, which suits messages and logs, while repr wraps the same
  // name in the class name.
  cls.def("__str__", [](CascadeTriggerObject& t) { return to_py_str(ma::cascade_trigger_text(t.value)); });
  define_repr(cls, [](CascadeTriggerObject& t) {
    return "OrchCascadeTrigger('" + std::string(ma::cascade_trigger_text(t.value)) + "')";
  });
}

// The Python side of this manager only reads: it can ask about one agent and list the recorded
// events. No method bound here adds a record.
void define_vacancy_manager(py::class_<VacancyManagerObject>& cls) {
  cls.def(py::init([] {
    auto self = std::make_unique<VacancyManagerObject>();
    self->manager = std::make_shared<ma::VacancyManager>();
    return self;
  }));
  cls.def(
      "is_known_orphan",
      [](VacancyManagerObject& self, py::handle agent_id) {
        return self.manager->is_known_orphan(uuid_argument("agent_id", agent_id));
      },
      py::arg("agent_id"),
      signature_doc("is_known_orphan", "$self, agent_id", "Check if an agent is a known orphan.").c_str());
  cls.def(
      "events",
      [](VacancyManagerObject& self) {
        py::list out;
        for (auto& e : self.manager->records()) out.append(make_value<VacancyEventObject>(vacancy_event_class, std::move(e)));
        return out;
      },
      signature_doc("events", "$self", "Get all vacancy events.").c_str());
  define_repr(cls, [](VacancyManagerObject& self) {
    // Counts by fetching the records and taking the size, so the repr costs as much as reading the
    // whole set once.
    return "OrchVacancyManager(events=" + std::to_string(self.manager->records().size()) + ")";
  });
}

void define_vacancy_event(py::class_<VacancyEventObject>& cls) {
  cls.def_property_readonly("id", [](VacancyEventObject& e) { return uuid_text(e.value.id); });
  cls.def_property_readonly("timestamp", [](VacancyEventObject& e) { return time_text(e.value.timestamp); });
  cls.def_property_readonly("orphaned_agent_id", [](VacancyEventObject& e) { return uuid_text(e.value.agent_id); });
  // None means that the record names no parent for the orphaned agent. Python code has to test for
  // it before using the value as an id.
  cls.def_property_readonly("parent_id", [](VacancyEventObject& e) -> py::object {
    if (!e.value.parent_id) return py::none();
    return uuid_text(*e.value.parent_id);
  });
  define_repr(cls, [](VacancyEventObject& e) {
    return "OrchVacancyEvent(orphan=" + e.value.agent_id.hyphenated() + ")";
  });
}

void define_orphan_type(py::class_<OrphanTypeObject>& cls) {
  cls.def(py::init([](py::handle variant) {
            auto self = std::make_unique<OrphanTypeObject>();
            self->value = static_cast<ma::OrphanType>(exact_name("orphan type", text_arg("variant", variant), kOrphanTypes));
            return self;
          }),
          py::arg("variant"));
  cls.def_property_readonly("name", [](OrphanTypeObject& t) { return to_py_str(ma::orphan_type_text(t.value)); });
  define_repr(cls, [](OrphanTypeObject& t) {
    return "OrchOrphanType('" + std::string(ma::orphan_type_text(t.value)) + "')";
  });
}

void define_vacancy_action(py::class_<VacancyActionObject>& cls) {
  cls.def(py::init([](py::handle variant, py::handle detail) {
            std::string name = text_arg("variant", variant);
            // Converted for every variant, so a detail of the wrong type is refused even where its
            // content is not used.
            std::optional<std::string> text = optional_text_arg("detail", detail);
            auto self = std::make_unique<VacancyActionObject>();
            self->value.kind =
                static_cast<ma::VacancyAction::Kind>(exact_name("vacancy action", name, kVacancyActions));
            // Only a reassignment uses the detail. ("reassigned", None) raises ValueError,
            // ("reassigned", a UUID str) stores that id as the new parent, and ("frozen", some
            // text) is accepted with the text left out of the value.
            if (self->value.kind == ma::VacancyAction::Kind::Reassigned) {
              if (!text) throw_python(PyExc_ValueError, "'reassigned' requires a new_parent UUID string as detail");
              // Dereferencing is valid because the line before leaves by exception when the
              // optional is empty. The id is parsed here and not earlier, so that free text stays
              // acceptable for the other variants.
              self->value.reassigned_to = parse_uuid(*text);
            }
            return self;
          }),
          py::arg("variant"), py::arg("detail") = py::none());
  cls.def_property_readonly("variant", [](VacancyActionObject& a) { return to_py_str(ma::vacancy_action_text(a.value)); });
  define_repr(cls, [](VacancyActionObject& a) {
    return "OrchVacancyAction('" + std::string(ma::vacancy_action_text(a.value)) + "')";
  });
}

// ---- layered verdicts ----------------------------------------------------------------------------------

constexpr std::string_view kSources[] = {"qorv", "envelope", "enforcer", "all_passed"};

// Indexes the table without a bounds check. That holds as long as kSources has one entry for each
// enumerator in the same order: Qorv 0, Envelope 1, Enforcer 2, AllPassed 3.
std::string_view source_text(L3Source source) { return kSources[static_cast<std::size_t>(source)]; }

// Shared by the layer result and the verdict, so both give their source as the same Python class.
// It makes an object for a read, so two reads should be compared by name and not by identity.
py::object source_object(L3Source source) { return make_value<L3SourceObject>(l3_source_class, source); }

void define_l3_source(py::class_<L3SourceObject>& cls) {
  cls.def(py::init([](py::handle name) {
            auto self = std::make_unique<L3SourceObject>();
            // Uses parse_name with the table that source_text reads, so here the accepted names
            // and the reported names come from one list.
            self->value = static_cast<L3Source>(parse_name("verdict source", text_arg("name", name), kSources));
            return self;
          }),
          py::arg("name"));
  cls.def_property_readonly("name", [](L3SourceObject& s) { return to_py_str(source_text(s.value)); });
  define_repr(cls, [](L3SourceObject& s) { return "OrchL3VerdictSource('" + std::string(source_text(s.value)) + "')"; });
}

// There is no constructor binding, so Python gets these objects from a verdict's
// per_layer_results.
void define_l3_layer_result(py::class_<L3LayerResultObject>& cls) {
  cls.def_property_readonly("zone", [](L3LayerResultObject& r) { return to_py_str(zelk::zone_text(r.value.zone)); });
  cls.def_property_readonly("source", [](L3LayerResultObject& r) { return source_object(r.value.source); });
  // Returns None when the layer gave no detail, and a str otherwise, even if that str is empty.
  cls.def_property_readonly("detail", [](L3LayerResultObject& r) -> py::object {
    if (!r.value.detail) return py::none();
    return to_py_str(*r.value.detail);
  });
  define_repr(cls, [](L3LayerResultObject& r) {
    return "OrchL3LayerResult(source='" + std::string(source_text(r.value.source)) + "', zone='" +
           std::string(zelk::zone_text(r.value.zone)) + "')";
  });
}

void define_l3_verdict(py::class_<L3VerdictObject>& cls) {
  cls.def_property_readonly("zone", [](L3VerdictObject& v) { return to_py_str(zelk::zone_text(v.zone)); });
  cls.def_property_readonly("source", [](L3VerdictObject& v) { return source_object(v.source); });
  // Gives the id as text, the form in which approve and reject take a held_id, or None when the
  // verdict carries no hold.
  cls.def_property_readonly("hold_id", [](L3VerdictObject& v) -> py::object {
    if (!v.hold_id) return py::none();
    return uuid_text(*v.hold_id);
  });
  cls.def_property_readonly("per_layer_results", [](L3VerdictObject& v) {
    py::list out;
    // The results are copied, not moved, because the verdict stays alive and the property can be
    // read again. The list order is the order of per_layer.
    for (const L3LayerResult& r : v.per_layer) out.append(make_value<L3LayerResultObject>(l3_layer_result_class, r));
    return out;
  });
  // The answer depends on the verdict's overall zone alone. The zones of the single layers are not
  // consulted, so whoever fills a verdict has to make its zone reflect them.
  cls.def("is_allowed", [](L3VerdictObject& v) { return zelk::zone_allowed(v.zone); },
          signature_doc("is_allowed", "$self", "Whether the action is allowed to proceed.").c_str());
  define_repr(cls, [](L3VerdictObject& v) {
    return "OrchL3Verdict(zone='" + std::string(zelk::zone_text(v.zone)) +
           "', allowed=" + std::string(bool_text(zelk::zone_allowed(v.zone))) + ")";
  });
}

}  // namespace

// ---- class types ------------------------------------------------------------------------------------------

py::handle accountability_tracker_type(py::module_ m) {
  // Gives gov_class the handle, the module, the doc text and the function that adds the members.
  // The other type functions follow the same pattern.
  return gov_class<AccountabilityTrackerObject>(
      accountability_tracker_class, m,
      signature_doc("OrchAccountabilityTracker", "",
                    "Tracks D/T/R address-to-agent assignments and records actions.\n\n"
                    "Thread-safe: backed by a concurrent map."),
      define_accountability_tracker);
}
py::handle accountability_outcome_type(py::module_ m) {
  return gov_class<OutcomeObject>(
      outcome_class, m,
      signature_doc("OrchAccountabilityOutcome", "variant, detail=None",
                    "Outcome of an action recorded against an accountability address.\n\n"
                    "Variants: \"success\", \"failure\", \"escalated\", \"cascaded\"."),
      define_outcome);
}
py::handle accountability_record_type(py::module_ m) {
  // The trailing false goes with the classes whose define function binds no constructor: the
  // records, events and results that Python receives but does not build. Classes with a py::init
  // leave the argument out. Adding a constructor to one of them means looking at this flag too.
  return gov_class<AccountabilityRecordObject>(accountability_record_class, m,
                                               "A record of an action taken by an agent at an organizational address.",
                                               define_accountability_record, false);
}
py::handle dereliction_config_type(py::module_ m) {
  // The signature text repeats the defaults given to py::arg in define_dereliction_config. The two
  // are separate literals, so a changed default has to be edited in both places and in the
  // argument list of the doc.
  return gov_class<DerelictionConfigObject>(
      dereliction_config_class, m,
      signature_doc("OrchDerelictionConfig",
                    "heartbeat_timeout_secs=60.0, progress_interval_secs=300.0, max_idle_time_secs=600.0, "
                    "budget_overspend_threshold=1.1",
                    "Configuration for dereliction detection thresholds.\n\nArgs:\n"
                    "    heartbeat_timeout_secs: Max time without heartbeat (default 60).\n"
                    "    progress_interval_secs: Max time between progress reports (default 300).\n"
                    "    max_idle_time_secs: Max idle time (default 600).\n"
                    "    budget_overspend_threshold: Overspend ratio (default 1.1)."),
      define_dereliction_config);
}
py::handle dereliction_detector_type(py::module_ m) {
  return gov_class<DerelictionDetectorObject>(
      dereliction_detector_class, m,
      signature_doc("OrchDerelictionDetector", "config=None", "Monitors agent behavior and detects duty derelictions."),
      define_dereliction_detector);
}
py::handle dereliction_warning_type(py::module_ m) {
  return gov_class<DerelictionWarningObject>(dereliction_warning_class, m,
                                             "A structured warning for a detected duty dereliction.",
                                             define_dereliction_warning, false);
}
py::handle dereliction_severity_type(py::module_ m) {
  return gov_class<SeverityObject>(
      severity_class, m,
      signature_doc("OrchDerelictionSeverity", "variant", "Severity of a dereliction warning: Warning, Serious, Critical."),
      define_severity);
}
py::handle duty_type_type(py::module_ m) {
  // The variants listed in the doc are a hand-kept copy of kDuties; a new duty name has to be
  // added to both.
  return gov_class<DutyObject>(
      duty_class, m,
      signature_doc("OrchDutyType", "variant",
                    "Types of duties agents are expected to fulfill.\n\nVariants: \"respond_to_messages\", "
                    "\"report_progress\", \"respect_budget\", \"complete_assigned_tasks\"."),
      define_duty);
}
py::handle bypass_manager_type(py::module_ m) {
  return gov_class<BypassManagerObject>(
      bypass_manager_class, m,
      signature_doc("OrchBypassManager", "", "Manages the queue of held actions and bypass approvals/rejections."),
      define_bypass_manager);
}
py::handle held_action_type(py::module_ m) {
  return gov_class<HeldActionObject>(held_action_class, m, "An action that has been held pending human approval.",
                                     define_held_action, false);
}
py::handle bypass_record_type(py::module_ m) {
  return gov_class<BypassRecordObject>(bypass_record_class, m, "A record of a bypass approval for a held action.",
                                       define_bypass_record, false);
}
py::handle cascade_manager_type(py::module_ m) {
  // The signature shows lifecycle without a default: a cascade manager cannot be made without an
  // existing lifecycle manager to act on.
  return gov_class<CascadeManagerObject>(
      cascade_manager_class, m,
      signature_doc("OrchCascadeManager", "lifecycle", "Manages cascade terminations across agent hierarchies."),
      define_cascade_manager);
}
py::handle cascade_event_type(py::module_ m) {
  return gov_class<CascadeEventObject>(cascade_event_class, m, "A recorded cascade event.", define_cascade_event, false);
}
py::handle cascade_trigger_type(py::module_ m) {
  return gov_class<CascadeTriggerObject>(
      cascade_trigger_class, m, signature_doc("OrchCascadeTrigger", "variant", "What triggered a cascade termination."),
      define_cascade_trigger);
}
py::handle vacancy_manager_type(py::module_ m) {
  return gov_class<VacancyManagerObject>(
      vacancy_manager_class, m,
      signature_doc("OrchVacancyManager", "", "Detects orphaned agents and records remediation actions."),
      define_vacancy_manager);
}
py::handle vacancy_event_type(py::module_ m) {
  return gov_class<VacancyEventObject>(vacancy_event_class, m, "Record of an orphan detection and action taken.",
                                       define_vacancy_event, false);
}
py::handle orphan_type_type(py::module_ m) {
  return gov_class<OrphanTypeObject>(
      orphan_type_class, m, signature_doc("OrchOrphanType", "variant", "Reason an agent became orphaned."),
      define_orphan_type);
}
py::handle vacancy_action_type(py::module_ m) {
  // The signature shows detail as optional, although the constructor demands it for "reassigned".
  return gov_class<VacancyActionObject>(
      vacancy_action_class, m,
      signature_doc("OrchVacancyAction", "variant, detail=None", "Remediation action taken for an orphaned agent."),
      define_vacancy_action);
}
py::handle l3_verdict_source_type(py::module_ m) {
  return gov_class<L3SourceObject>(
      l3_source_class, m,
      signature_doc("OrchL3VerdictSource", "name",
                    "Which enforcement layer produced the verdict.\n\nValues: \"qorv\", \"envelope\", \"enforcer\", "
                    "\"all_passed\"."),
      define_l3_source);
}
py::handle l3_layer_result_type(py::module_ m) {
  return gov_class<L3LayerResultObject>(l3_layer_result_class, m, "Per-layer enforcement result.",
                                        define_l3_layer_result, false);
}
py::handle l3_verdict_type(py::module_ m) {
  // Registered without a constructor, like the layer result, so its fields are set from C++ and
  // are read-only in Python.
  return gov_class<L3VerdictObject>(l3_verdict_class, m, "Unified L3 enforcement verdict.", define_l3_verdict, false);
}

}  // namespace rudivir::python::orch_area
