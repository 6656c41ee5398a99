// The strict enforcer from Python and the value classes around checks: the check
// context, the detailed verdict, past check records with their diagnostics, action
// results, held-action settings, posture requests, and envelope intersection.
#include "trust_directory/enforcer_classes.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/record.h"
#include "core/timestamp.h"
#include "toolkit/binding.h"
#include "toolkit/fast_method.h"
#include "trust_directory/binding_common.h"
#include "trust_directory/dimension_convert.h"
#include "trust_directory/envelope_class.h"
#include "trust_directory/envelope_compare.h"
#include "trust_directory/shadow_classes.h"
#include "trust_directory/templates.h"

namespace rudivir::python {
namespace {

namespace td = rudivir::trust_directory;
using namespace trust_dir_binding;

// A number of the details text: the fewest digits that read back, as a decimal with a
// fractional digit for magnitudes from 1e-6 up to 1e21, otherwise as 1e21 / 1.5e-7 (no
// plus sign, no leading exponent zeros).
void append_detail_number(std::string& out, double v) {
  // Large enough for both forms: fixed text has at most 21 digits before the point, or at 1e-6
  // some two dozen characters in total.
  char buf[64];
  const double magnitude = std::fabs(v);
  // Zero needs its own test, because its magnitude is below 1e-6 and it would otherwise print in
  // exponent form.
  if (v == 0 || (magnitude >= 1e-6 && magnitude < 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    const std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
    out += text;
    // The shortest fixed form of a whole number has no point, so 100 is written as 100.0 and reads
    // back as a float rather than an integer.
    if (text.find('.') == std::string_view::npos) out += ".0";
    return;
  }
  // to_chars writes a sign and at least two exponent digits, as in 1e+21 or 1.5e-07. The steps
  // below copy everything up to and including the e, keep a minus, drop a plus and strip leading
  // zeros, which gives 1e21 and 1.5e-7.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = text.find('e');
  out += text.substr(0, e + 1);
  std::string_view exponent = text.substr(e + 1);
  if (exponent.front() == '-') out += '-';
  if (exponent.front() == '-' || exponent.front() == '+') exponent.remove_prefix(1);
  while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
  // The loop above stops at one digit, so there is always an exponent to append.
  out += exponent;
}

// The details value as whitespace-free JSON: members in key-byte order (the map's own
// order), non-finite numbers as null.
void append_details(std::string& out, const core::Value& v) {
  // Appends to out and calls itself for array items and object members, so nested values land in
  // one string and the depth of the calls follows the depth of the value.
  switch (v.kind()) {
    case core::ValueKind::Bool:
      out += *v.as_bool() ? "true" : "false";
      return;
    case core::ValueKind::Integer:
      out += std::to_string(*v.as_integer());
      return;
    case core::ValueKind::Float: {
      const double d = *v.as_float();
      // JSON has no way to write infinity or NaN, so both become null instead of breaking the
      // text.
      if (std::isfinite(d)) {
        append_detail_number(out, d);
      } else {
        out += "null";
      }
      return;
    }
    case core::ValueKind::String:
      core::write_json_string(out, *v.as_str());
      return;
    case core::ValueKind::Array: {
      out += '[';
      // The comma goes before every item but the first, so an empty array comes out as [] and no
      // trailing comma can appear. Objects use the same scheme.
      bool first = true;
      for (const core::Value& item : *v.as_array()) {
        if (!first) out += ',';
        first = false;
        append_details(out, item);
      }
      out += ']';
      return;
    }
    case core::ValueKind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : *v.as_object()) {
        if (!first) out += ',';
        first = false;
        // Keys go through the same JSON string writer as text values, so quotes inside a key are
        // escaped.
        core::write_json_string(out, key.view());
        out += ':';
        append_details(out, item);
      }
      out += '}';
      return;
    }
    // Null arrives here, as does any kind without a case of its own.
    default:
      out += "null";
      return;
  }
}

// Shares ownership of the enforcer, so a method can take its own reference before it releases the
// interpreter lock and keep the enforcer alive while it works.
struct StrictEnforcerObject {
  std::shared_ptr<td::StrictEnforcer> enforcer;
};
struct VerdictDetailObject {
  td::VerdictDetail value;
};
struct EnforcementContextObject {
  td::EnforcementContext value;
};
// analyze_constraints reads these in place, without copying the record out of its Python instance.
struct CheckRecordObject {
  td::CheckRecord value;
};
// The defaults are placeholders: the Python constructor requires success, message and verdict and
// overwrites them. details holds the parsed JSON value, not the text that was passed in.
struct ActionResultObject {
  bool success = false;
  std::string message;
  td::Verdict verdict = td::Verdict::AutoApproved;
  std::optional<core::Value> details;
};
// These defaults are repeated in the constructor's arguments and in its signature text further
// down; the three places have to agree.
struct HeldBehaviorObject {
  bool wait_for_approval = true;
  std::optional<std::uint64_t> timeout_seconds;
  bool notify_delegates = true;
};
struct PostureTransitionRequestObject {
  std::string target_posture;
  std::string reason;
};
// envelope and source_count are set together or not at all. Left untouched, the struct means that
// there was nothing to intersect.
struct IntersectionResultObject {
  std::optional<td::ConstraintEnvelope> envelope;
  std::optional<std::size_t> source_count;
  std::vector<std::string> empty_dimensions;
  std::vector<std::string> warnings;
};
struct ConstraintDiagnosticsObject {
  td::ConstraintDiagnostics value;
};

// One handle per Python class. The type functions below create the classes through them, and make
// and analyze_constraints look them up again by the same handles.
ClassType strict_enforcer_class{"StrictEnforcer"};
ClassType verdict_detail_class{"VerdictDetail"};
ClassType enforcement_context_class{"EnforcementContext"};
ClassType check_record_class{"CheckRecord"};
ClassType action_result_class{"ActionResult"};
ClassType held_behavior_class{"HeldBehavior"};
ClassType posture_request_class{"PostureTransitionRequest"};
ClassType intersection_result_class{"IntersectionResult"};
ClassType diagnostics_class{"ConstraintDiagnostics"};

// Slots that add_enforcer_functions hands to add_cached_function, one for each module-level
// function.
PyObject* g_intersect_fn = nullptr;
PyObject* g_analyze_fn = nullptr;

// None gives an absent value, while an empty string stays a present one. name is the Python
// argument to which a conversion error is tied.
std::optional<std::string> optional_text(const char* name, py::handle value) {
  if (value.is_none()) return std::nullopt;
  return argument(name, [&] { return extract_string(value); });
}

// A verdict name read as the content of one JSON string, so the reader's message
// (with its position) is the ValueError.
td::Verdict parse_verdict(const std::string& text) {
  auto parsed = core::record_from_json<td::Verdict>("\"" + text + "\"");
  if (!parsed) throw_python(PyExc_ValueError, parsed.error().to_string());
  return *parsed;
}

// The string_view points into text, which outlives the call, so nothing is copied to print an
// optional string.
std::string debug_text(const std::optional<std::string>& text) {
  return debug_optional_str(text ? std::optional<std::string_view>(*text) : std::nullopt);
}

// Starts a class that Python cannot subclass. analyze_constraints relies on this when it
// recognises a record by comparing exact types.
template <class T>
py::class_<T> final_class(py::module_ module, const char* name, const char* sig, const char* doc) {
  return py::class_<T>(module, name, signature_doc(name, sig, doc).c_str(), py::is_final());
}

// Wraps a finished struct in a new Python instance that owns it. py::cast can only do so for a
// class already registered with pybind11, which is why the handle is asked first and its result
// ignored.
template <class T>
py::object make(T value, ClassType& type) {
  (void)type.get();
  return py::cast(std::make_unique<T>(std::move(value)));
}

// A check never waits for the enforcer's session lock with the interpreter lock held
// (the thread holding it may be waiting for the interpreter lock): it runs in place
// while the session lock is free, and otherwise releases the interpreter lock to wait.
td::VerdictDetail check_in_place_or_wait(const std::shared_ptr<td::StrictEnforcer>& enforcer,
                                         std::string_view action, const td::EnforcementContext& context) {
  // An empty answer means that the check has not been made, so the waiting path below makes it
  // once.
  if (auto done = enforcer->try_check(action, context)) return std::move(*done);
  // The copy is taken while the interpreter lock is still held. It is also declared before the
  // release, so on return the interpreter lock comes back first and the reference is dropped after
  // that.
  std::shared_ptr<td::StrictEnforcer> held = enforcer;
  py::gil_scoped_release unlocked;
  return held->check(action, context);
}

// Shared by check and check_detailed. All arguments become C++ values while the interpreter lock
// is held, so the check itself touches no Python object and may run without the lock. text has to
// outlive the call because the action is passed on as a view.
td::VerdictDetail run_check(StrictEnforcerObject& self, py::handle action, py::handle resource_path,
                            py::handle channel, py::handle estimated_cost) {
  std::string text = argument("action", [&] { return extract_string(action); });
  td::EnforcementContext context = enforcement_context(resource_path, channel, estimated_cost);
  return check_in_place_or_wait(self.enforcer, text, context);
}

// Used in the docs of check, of its fast form and of check_detailed, so the three signatures
// cannot drift apart.
constexpr const char* kCheckSig = "self, action, resource_path=None, channel=None, estimated_cost=None";

// check(...) without pybind11's dispatch, for the arguments fast_check_arguments takes;
// anything else takes the bound method.
SlowMethod slow_check;

// Follows CPython's calling convention for C functions: positional values come first in args, then
// the keyword values named by kwnames. On failure it returns a null pointer with a Python error
// set.
PyObject* fast_check(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto* object = cpp_self<StrictEnforcerObject>(self);
  std::string_view action;
  td::EnforcementContext& context = reused_fast_context();
  // The arguments are tried last, after it is known that there is an enforcer to call. Whichever
  // test fails, the original arguments go to the bound method unchanged, and that method does the
  // conversion and reports any error.
  if (object == nullptr || !object->enforcer || !fast_check_arguments(args, nargs, kwnames, action, context)) {
    return call_slow(slow_check, self, args, nargs, kwnames);
  }
  // The action's text lives in the str, and the enforcer in the instance, both held by
  // the caller through the call.
  const std::shared_ptr<td::StrictEnforcer>& enforcer = object->enforcer;
  // Asks for the verdict alone, since check returns no reason. An empty answer sends the call to
  // the waiting path.
  std::optional<td::Verdict> verdict = enforcer->try_check_verdict(action, context);
  if (!verdict) {
    // A C++ exception must not travel through the interpreter's C frames, so one from the waiting
    // path becomes a Python error. Unwinding destroys unlocked before the handler runs, so the
    // interpreter lock is held again when the error is set.
    try {
      std::shared_ptr<td::StrictEnforcer> held = enforcer;
      py::gil_scoped_release unlocked;
      verdict = held->check_verdict(action, context);
    } catch (...) {
      set_python_error_from_current_exception();
      return nullptr;
    }
  }
  return verdict_str(*verdict);
}

}  // namespace

// Creates the StrictEnforcer class. Its methods fall into two groups: checks, which try to run in
// place first, and session calls, which release the interpreter lock straight away.
py::handle strict_enforcer_type(py::module_ module) {
  return strict_enforcer_class.get_or_create([&] {
    auto cls = final_class<StrictEnforcerObject>(module, "StrictEnforcer", "envelope",
                                                 "Constraint enforcer that checks actions against a "
                                                 "ConstraintEnvelope.\n\nThe envelope is copied at construction.");
    cls.def(py::init([](py::handle envelope) {
              // Declared outside the inner block so that the borrow on the Python envelope ends
              // before the enforcer is built. Changes made to that envelope later do not reach the
              // enforcer.
              td::ConstraintEnvelope copy;
              {
                auto& object = envelope_argument("envelope", envelope);
                SharedBorrow borrow(object.borrow);
                copy = object.value;
              }
              auto built = td::StrictEnforcer::build(std::move(copy));
              // A build failure is a RuntimeError carrying the engine's own message.
              if (!built) throw_python(PyExc_RuntimeError, built.error().to_string());
              return std::make_unique<StrictEnforcerObject>(StrictEnforcerObject{std::move(*built)});
            }),
            py::arg("envelope"));
    // The general form of check. It computes the full detail and keeps just the verdict name; use
    // check_detailed when the reason matters.
    cls.def(
        "check",
        [](StrictEnforcerObject& self, py::handle action, py::handle resource_path, py::handle channel,
           py::handle estimated_cost) {
          return verdict_text(run_check(self, action, resource_path, channel, estimated_cost).verdict);
        },
        py::arg("action"), py::arg("resource_path") = py::none(), py::arg("channel") = py::none(),
        py::arg("estimated_cost") = py::none(),
        signature_doc("check", kCheckSig,
                      "Check an action; returns \"auto_approved\", \"flagged\", \"held\" or \"blocked\".")
            .c_str());
    // Has to follow the definition above, because the fast form falls back to that bound method
    // through slow_check. Both must accept the same arguments and return the same names, since a
    // caller cannot tell which one ran.
    install_fast_method(cls, "check", fast_check, slow_check,
                        signature_doc("check", kCheckSig,
                                      "Check an action; returns \"auto_approved\", \"flagged\", \"held\" or "
                                      "\"blocked\"."));
    cls.def(
        "check_detailed",
        [](StrictEnforcerObject& self, py::handle action, py::handle resource_path, py::handle channel,
           py::handle estimated_cost) {
          // The detail is moved into a VerdictDetail instance of its own, so it stays as it was
          // when later checks change the session.
          return make(VerdictDetailObject{run_check(self, action, resource_path, channel, estimated_cost)},
                      verdict_detail_class);
        },
        py::arg("action"), py::arg("resource_path") = py::none(), py::arg("channel") = py::none(),
        py::arg("estimated_cost") = py::none(),
        signature_doc("check_detailed", kCheckSig, "Check an action; returns a VerdictDetail with the reason.")
            .c_str());
    cls.def(
        "reset_session",
        [](StrictEnforcerObject& self) {
          // Taking the reference first and releasing the lock second matters: another thread may
          // run Python code during the release, and the enforcer must outlive the call. The
          // session getters and __repr__ below do the same.
          std::shared_ptr<td::StrictEnforcer> enforcer = self.enforcer;
          py::gil_scoped_release unlocked;
          enforcer->reset_session();
        },
        signature_doc("reset_session", "self", "Reset the session: start, cost and cool-downs.").c_str());
    cls.def_property_readonly(
        "session_cost",
        [](StrictEnforcerObject& self) {
          std::shared_ptr<td::StrictEnforcer> enforcer = self.enforcer;
          py::gil_scoped_release unlocked;
          // The result is a plain double. The interpreter lock is back by the time pybind11 turns
          // it into a Python float.
          return enforcer->session_cost();
        },
        "Get the cumulative session cost tracked so far.");
    cls.def_property_readonly(
        "session_start",
        [](StrictEnforcerObject& self) -> py::object {
          // The inner block ends before None or the string is made, because creating Python
          // objects needs the interpreter lock again.
          std::optional<core::Timestamp> start;
          {
            std::shared_ptr<td::StrictEnforcer> enforcer = self.enforcer;
            py::gil_scoped_release unlocked;
            start = enforcer->session_start();
          }
          // A session without a start time gives None, not an empty string.
          if (!start) return py::none();
          return to_py_str(time_text(*start));
        },
        "Get the session start time in ISO 8601 format.");
    cls.def("__repr__", [](StrictEnforcerObject& self) {
      double cost = 0;
      {
        std::shared_ptr<td::StrictEnforcer> enforcer = self.enforcer;
        py::gil_scoped_release unlocked;
        cost = enforcer->session_cost();
      }
      char buf[64];
      // Two decimals are for display: a cost of 1.5 shows as 1.50 and one of 0.001 as 0.00. Read
      // session_cost for the full value.
      std::snprintf(buf, sizeof buf, "%.2f", cost);
      return "StrictEnforcer(session_cost=" + std::string(buf) + ")";
    });
    return finish_class(cls, true);
  });
}

// Has no Python constructor: instances come from check_detailed, and the properties are read-only.
py::handle verdict_detail_type(py::module_ module) {
  return verdict_detail_class.get_or_create([&] {
    auto cls = final_class<VerdictDetailObject>(module, "VerdictDetail", "",
                                                "A verdict together with an optional human-readable reason.");
    using O = VerdictDetailObject;
    cls.def_property_readonly(
        "verdict", [](const O& s) { return verdict_text(s.value.verdict); },
        "The enforcement verdict (\"auto_approved\", \"flagged\", \"held\", \"blocked\").");
    cls.def_property_readonly(
        "reason", [](const O& s) { return optional_py(s.value.reason); },
        "Human-readable explanation for the verdict, if any.");
    // The verdict is quoted here by hand, while debug_text takes care of a reason that may be
    // absent.
    cls.def("__repr__", [](const O& s) {
      return "VerdictDetail(verdict='" + verdict_text(s.value.verdict) + "', reason=" + debug_text(s.value.reason) +
             ")";
    });
    // The flag is false for the three classes here without an __init__ (VerdictDetail,
    // IntersectionResult and ConstraintDiagnostics) and true for the others. Change it when adding
    // or removing a constructor.
    return finish_class(cls, false);
  });
}

// Takes channel before resource_path, whereas check takes resource_path before channel. Passing
// these by keyword avoids mixing them up.
py::handle enforcement_context_type(py::module_ module) {
  return enforcement_context_class.get_or_create([&] {
    auto cls = final_class<EnforcementContextObject>(module, "EnforcementContext",
                                                     "channel=None, resource_path=None, estimated_cost=None",
                                                     "Context provided to the enforcer for each action check.");
    using O = EnforcementContextObject;
    cls.def(py::init([](py::handle channel, py::handle resource_path, py::handle estimated_cost) {
              auto object = std::make_unique<O>();
              object->value.channel = optional_text("channel", channel);
              object->value.resource_path = optional_text("resource_path", resource_path);
              // None leaves the cost absent, while 0 is stored as a known cost of zero. The getter
              // keeps the two apart in the same way.
              if (!estimated_cost.is_none()) {
                object->value.estimated_cost = argument("estimated_cost", [&] { return extract_f64(estimated_cost); });
              }
              return object;
            }),
            py::arg("channel") = py::none(), py::arg("resource_path") = py::none(),
            py::arg("estimated_cost") = py::none());
    // There are no setters, so the value stays fixed after construction and the getters need no
    // borrow flag, unlike those of the dimension classes.
    cls.def_property_readonly(
        "channel", [](const O& s) { return optional_py(s.value.channel); }, "Communication channel being used.");
    cls.def_property_readonly(
        "resource_path", [](const O& s) { return optional_py(s.value.resource_path); },
        "File/resource path being accessed.");
    cls.def_property_readonly(
        "estimated_cost",
        [](const O& s) -> py::object {
          if (!s.value.estimated_cost) return py::none();
          return py::float_(*s.value.estimated_cost);
        },
        "Estimated cost of the action.");
    cls.def("__repr__", [](const O& s) {
      return "EnforcementContext(channel=" + debug_text(s.value.channel) +
             ", resource_path=" + debug_text(s.value.resource_path) +
             ", estimated_cost=" + debug_optional_float(s.value.estimated_cost) + ")";
    });
    return finish_class(cls, true);
  });
}

// Creates the class whose instances make up the history given to analyze_constraints.
py::handle check_record_type(py::module_ module) {
  return check_record_class.get_or_create([&] {
    auto cls = final_class<CheckRecordObject>(module, "CheckRecord", "action, verdict, dimension_triggered=None",
                                              "A single check record for constraint diagnostics.");
    using O = CheckRecordObject;
    cls.def(py::init([](py::handle action, py::handle verdict, py::handle dimension) {
              auto object = std::make_unique<O>();
              object->value.action = argument("action", [&] { return extract_string(action); });
              // The name is only extracted here and is parsed after dimension_triggered has been
              // converted. With both an unknown verdict and an unusable dimension, the caller
              // therefore sees the error about the dimension.
              std::string name = argument("verdict", [&] { return extract_string(verdict); });
              object->value.dimension_triggered = optional_text("dimension_triggered", dimension);
              object->value.verdict = parse_verdict(name);
              // The time is that of construction; the constructor has no argument for another one.
              object->value.timestamp = core::Timestamp::now();
              return object;
            }),
            py::arg("action"), py::arg("verdict"), py::arg("dimension_triggered") = py::none());
    cls.def_property_readonly("action", [](const O& s) { return s.value.action; }, "The action that was evaluated.");
    cls.def_property_readonly(
        "verdict", [](const O& s) { return verdict_text(s.value.verdict); }, "The verdict that was applied.");
    cls.def_property_readonly(
        "dimension_triggered", [](const O& s) { return optional_py(s.value.dimension_triggered); },
        "Which constraint dimension triggered the verdict.");
    cls.def_property_readonly(
        "timestamp", [](const O& s) { return time_text(s.value.timestamp); },
        "When the check was performed (ISO 8601).");
    // A missing dimension still prints, through debug_text, so the three parts are present in
    // every record's text.
    cls.def("__repr__", [](const O& s) {
      return "CheckRecord(action='" + s.value.action + "', verdict='" + verdict_text(s.value.verdict) +
             "', dim=" + debug_text(s.value.dimension_triggered) + ")";
    });
    return finish_class(cls, true);
  });
}

// Creates the class for an action's outcome. Its details go in as JSON text, are kept as a parsed
// value and come out as newly written JSON text.
py::handle action_result_type(py::module_ module) {
  return action_result_class.get_or_create([&] {
    auto cls = final_class<ActionResultObject>(module, "ActionResult", "success, message, verdict, details=None",
                                               "Result of evaluating or executing a trust-directory action.");
    using O = ActionResultObject;
    cls.def(py::init([](py::handle success, py::handle message, py::handle verdict, py::handle details) {
              auto object = std::make_unique<O>();
              object->success = argument("success", [&] { return extract_bool(success); });
              object->message = argument("message", [&] { return extract_string(message); });
              std::string name = argument("verdict", [&] { return extract_string(verdict); });
              // All four arguments are converted before the verdict name and then the JSON are
              // parsed, so a wrong type is reported ahead of wrong content.
              std::optional<std::string> text = optional_text("details", details);
              object->verdict = parse_verdict(name);
              // None skips parsing and leaves details absent. The JSON text null is parsed and
              // kept as a present value, so the getter later returns the string null rather than
              // None.
              if (text) {
                auto value = core::read_json_value(*text);
                // Malformed JSON is a ValueError with the reader's message, and no object is
                // created.
                if (!value) throw_python(PyExc_ValueError, value.error().to_string());
                object->details = std::move(*value);
              }
              return object;
            }),
            py::arg("success"), py::arg("message"), py::arg("verdict"), py::arg("details") = py::none());
    cls.def_property_readonly("success", [](const O& s) { return s.success; }, "Whether the action succeeded.");
    cls.def_property_readonly("message", [](const O& s) { return s.message; }, "Human-readable result message.");
    cls.def_property_readonly(
        "verdict", [](const O& s) { return verdict_text(s.verdict); }, "The verdict that was applied.");
    cls.def_property_readonly(
        "details",
        [](const O& s) -> py::object {
          if (!s.details) return py::none();
          std::string text;
          // Written afresh on every read, so the text may differ from what was passed in: {"b":
          // true, "a": false} comes back as {"a":false,"b":true}.
          append_details(text, *s.details);
          return to_py_str(text);
        },
        "Optional structured details as JSON string.");
    cls.def("__repr__", [](const O& s) {
      return std::string("ActionResult(success=") + (s.success ? "true" : "false") + ", verdict='" +
             verdict_text(s.verdict) + "', message='" + s.message + "')";
    });
    return finish_class(cls, true);
  });
}

// Creates a plain settings holder: it stores the three values and starts no timer and sends no
// notice itself.
py::handle held_behavior_type(py::module_ module) {
  return held_behavior_class.get_or_create([&] {
    auto cls = final_class<HeldBehaviorObject>(
        module, "HeldBehavior", "wait_for_approval=True, timeout_seconds=None, notify_delegates=True",
        "Configuration for what happens when an action is held for review.");
    using O = HeldBehaviorObject;
    cls.def(py::init([](py::handle wait, py::handle timeout, py::handle notify) {
              auto object = std::make_unique<O>();
              object->wait_for_approval = argument("wait_for_approval", [&] { return extract_bool(wait); });
              // None means that no timeout is set, while 0 is stored as a timeout of zero seconds.
              // The value has to fit an unsigned 64-bit integer.
              if (!timeout.is_none()) {
                object->timeout_seconds = argument("timeout_seconds", [&] { return extract_u64(timeout); });
              }
              object->notify_delegates = argument("notify_delegates", [&] { return extract_bool(notify); });
              return object;
            }),
            py::arg("wait_for_approval") = true, py::arg("timeout_seconds") = py::none(),
            py::arg("notify_delegates") = true);
    cls.def_property_readonly(
        "wait_for_approval", [](const O& s) { return s.wait_for_approval; },
        "Whether to block execution until human approval.");
    cls.def_property_readonly(
        "timeout_seconds",
        [](const O& s) -> py::object {
          // Tests whether a value is present, not whether it is nonzero, so a timeout of 0 is
          // returned as 0.
          if (!s.timeout_seconds) return py::none();
          return py::int_(*s.timeout_seconds);
        },
        "Maximum seconds to wait before timing out.");
    cls.def_property_readonly(
        "notify_delegates", [](const O& s) { return s.notify_delegates; },
        "Whether to notify delegates when an action is held.");
    cls.def("__repr__", [](const O& s) {
      return std::string("HeldBehavior(wait=") + (s.wait_for_approval ? "true" : "false") +
             ", timeout=" + debug_optional_uint(s.timeout_seconds) +
             ", notify=" + (s.notify_delegates ? "true" : "false") + ")";
    });
    return finish_class(cls, true);
  });
}

// Creates a holder for two required strings. target_posture is stored as given, without comparing
// it with a list of postures.
py::handle posture_transition_request_type(py::module_ module) {
  return posture_request_class.get_or_create([&] {
    auto cls = final_class<PostureTransitionRequestObject>(module, "PostureTransitionRequest", "target_posture, reason",
                                                           "Request to transition to a different trust posture.");
    using O = PostureTransitionRequestObject;
    cls.def(py::init([](py::handle target, py::handle reason) {
              auto object = std::make_unique<O>();
              object->target_posture = argument("target_posture", [&] { return extract_string(target); });
              object->reason = argument("reason", [&] { return extract_string(reason); });
              return object;
            }),
            py::arg("target_posture"), py::arg("reason"));
    cls.def_property_readonly("target_posture", [](const O& s) { return s.target_posture; }, "The target posture.");
    cls.def_property_readonly("reason", [](const O& s) { return s.reason; }, "Reason for the transition.");
    cls.def("__repr__", [](const O& s) {
      return "PostureTransitionRequest(target='" + s.target_posture + "', reason='" + s.reason + "')";
    });
    return finish_class(cls, true);
  });
}

// Creates the result class of intersect_constraints, which fills it completely before Python sees
// it. It has no constructor and no setters.
py::handle intersection_result_type(py::module_ module) {
  return intersection_result_class.get_or_create([&] {
    auto cls = final_class<IntersectionResultObject>(module, "IntersectionResult", "",
                                                     "Result of intersecting multiple constraint envelopes.");
    using O = IntersectionResultObject;
    cls.def_property_readonly(
        "envelope",
        [](const O& s) -> py::object {
          if (!s.envelope) return py::none();
          // Since each read gives a new object, changing what was returned affects neither this
          // result nor a later read.
          return make_constraint_envelope(*s.envelope);
        },
        "The intersected envelope (a new copy on every read), or None.\n\n"
        "None is not a maximally permissive envelope: it means that no constraint could be determined, "
        "and the caller must decide how to proceed.");
    cls.def_property_readonly(
        "source_count",
        [](const O& s) -> py::object {
          // Present whenever envelope is, so it can tell a result without basis from one built
          // from a single envelope, whose count is 1.
          if (!s.source_count) return py::none();
          return py::int_(*s.source_count);
        },
        "How many envelopes were folded; None when there was no basis.");
    cls.def_property_readonly(
        "empty_dimensions", [](const O& s) { return text_list_to_py(s.empty_dimensions); },
        "Dimension fields that became empty after intersection.");
    cls.def_property_readonly(
        "warnings", [](const O& s) { return text_list_to_py(s.warnings); },
        "Warnings generated during intersection (e.g., a dimension intersected to empty).\n\n"
        "Non-finite numeric limits are sanitised silently, without a warning.");
    cls.def(
        "has_basis", [](const O& s) { return s.envelope.has_value(); },
        signature_doc("has_basis", "self", "Whether any envelope was intersected.").c_str());
    // Speaks of the fields, not of the result as a whole. For an empty input list both has_basis
    // and is_empty are False, so callers should test has_basis first.
    cls.def(
        "is_empty", [](const O& s) { return !s.empty_dimensions.empty(); },
        signature_doc("is_empty", "self", "Whether some dimension field became empty.").c_str());
    cls.def("__repr__", [](const O& s) {
      // Three envelopes print as basis=3 envelope(s); an empty input prints as basis=no_basis.
      std::string basis = s.source_count ? std::to_string(*s.source_count) + " envelope(s)" : "no_basis";
      return "IntersectionResult(basis=" + basis + ", empty_dimensions=" + std::to_string(s.empty_dimensions.size()) +
             ", warnings=" + std::to_string(s.warnings.size()) + ")";
    });
    return finish_class(cls, false);
  });
}

// Creates the class that analyze_constraints returns. It exposes a finished analysis and computes
// nothing new, apart from the dict and the Markdown text built on request.
py::handle constraint_diagnostics_type(py::module_ module) {
  return diagnostics_class.get_or_create([&] {
    auto cls = final_class<ConstraintDiagnosticsObject>(module, "ConstraintDiagnostics", "",
                                                        "Diagnostic analysis of constraint effectiveness.");
    using O = ConstraintDiagnosticsObject;
    cls.def_property_readonly(
        "quality_score", [](const O& s) { return s.value.quality_score; }, "Quality score from 0 to 100.");
    cls.def_property_readonly(
        "quality_level", [](const O& s) { return std::string(td::quality_level_name(s.value.quality_level)); },
        "Quality level: \"well_tuned\", \"needs_attention\" or \"major_issues\".");
    cls.def_property_readonly(
        "boundary_pressure", [](const O& s) { return text_list_to_py(s.value.boundary_pressure); },
        "Dimensions with utilization above 80%.");
    cls.def_property_readonly(
        "uncovered_dimensions", [](const O& s) { return text_list_to_py(s.value.uncovered_dimensions); },
        "Dimensions configured but never triggered.");
    cls.def_property_readonly(
        "suggestions", [](const O& s) { return text_list_to_py(s.value.suggestions); }, "Suggestions for tuning the constraints.");
    cls.def(
        "utilization",
        [](const O& s) {
          // Built on every call, so a caller may change the dict without touching the stored
          // rates.
          py::dict out;
          for (const auto& [name, rate] : s.value.utilization) out[to_py_str(name)] = py::float_(rate);
          return out;
        },
        signature_doc("utilization", "self", "Utilization rate per dimension, as a new dict.").c_str());
    cls.def(
        "to_markdown", [](const O& s) { return td::diagnostics_markdown(s.value); },
        signature_doc("to_markdown", "self", "The diagnostics as a Markdown section.").c_str());
    // Gives the sizes of the two dimension lists rather than their names, and does not mention
    // suggestions or utilization.
    cls.def("__repr__", [](const O& s) {
      return "ConstraintDiagnostics(quality_score=" + std::to_string(s.value.quality_score) + ", level='" +
             std::string(td::quality_level_name(s.value.quality_level)) +
             "', pressure=" + std::to_string(s.value.boundary_pressure.size()) +
             ", uncovered=" + std::to_string(s.value.uncovered_dimensions.size()) + ")";
    });
    return finish_class(cls, false);
  });
}

// Adds the two module-level functions. Their results are made through the handles of
// IntersectionResult and ConstraintDiagnostics, and the history is matched against the CheckRecord
// class.
void add_enforcer_functions(py::module_ module) {
  DocOptions options;
  add_cached_function(
      g_intersect_fn, module, "intersect_constraints",
      [](py::handle envelopes) {
        py::list items = argument("envelopes", [&] { return extract_list(envelopes); });
        // The fold works on copies. Each borrow ends with its loop step, so the same envelope may
        // appear twice in the list and no borrow is held while intersecting.
        std::vector<td::ConstraintEnvelope> copies;
        copies.reserve(items.size());
        for (py::handle item : items) {
          auto& object = envelope_argument("envelopes", item);
          SharedBorrow borrow(object.borrow);
          copies.push_back(object.value);
        }
        IntersectionResultObject result;
        // An empty list leaves the result at its defaults, which is the no-basis answer. The test
        // also protects front and subspan(1), which need at least one element.
        if (!copies.empty()) {
          // The first envelope is the starting point and the rest are folded into it. With one
          // envelope the span is empty; with three it holds two.
          auto folded = td::intersect_constraint_envelopes(
              copies.front(), std::span<const td::ConstraintEnvelope>(copies).subspan(1));
          // One name per emptied field, whichever steps emptied it.
          std::sort(folded.empty_dimensions.begin(), folded.empty_dimensions.end());
          // unique removes only neighbouring duplicates, so the sort has to come first:
          // read_paths, allowed_hours, read_paths becomes allowed_hours, read_paths.
          folded.empty_dimensions.erase(std::unique(folded.empty_dimensions.begin(), folded.empty_dimensions.end()),
                                        folded.empty_dimensions.end());
          result.envelope = std::move(folded.envelope);
          // Counts the list items as passed, so an envelope given twice counts twice.
          result.source_count = copies.size();
          result.empty_dimensions = std::move(folded.empty_dimensions);
          result.warnings = std::move(folded.warnings);
        }
        return make(std::move(result), intersection_result_class);
      },
      py::arg("envelopes"),
      signature_doc("intersect_constraints", "envelopes",
                    "Intersect multiple constraint envelopes into the tightest single envelope.")
          .c_str());
  add_cached_function(
      g_analyze_fn, module, "analyze_constraints",
      [](py::handle envelope, py::handle check_history) {
        // The envelope is checked before the history, so a wrong envelope is reported first.
        auto& envelope_object = envelope_argument("envelope", envelope);
        // Held through the count: the envelope is read in place rather than copied.
        SharedBorrow borrow(envelope_object.borrow);
        py::list items = argument("check_history", [&] { return extract_list(check_history); });
        // The records are read in place, with the interpreter lock held throughout: no
        // Python code runs meanwhile, so none can change a record or the list, and the
        // count takes no lock.
        td::DimensionTally tally;
        // Looked up once, so that recognising an item in the loop costs one pointer comparison.
        auto* record_type = reinterpret_cast<PyTypeObject*>(check_record_class.get().ptr());
        // Points straight into the list's storage. It stays valid only while the list is neither
        // resized nor released, and items keeps it alive to the end of the function.
        PyObject* const* listed = PySequence_Fast_ITEMS(items.ptr());
        const Py_ssize_t size = PyList_GET_SIZE(items.ptr());
        // Answers with a null pointer instead of throwing, because it serves both for looking
        // ahead, where a wrong item must not raise yet, and for the item in turn.
        auto record_of = [&](py::handle item) -> const CheckRecordObject* {
          return Py_TYPE(item.ptr()) == record_type ? cpp_self<const CheckRecordObject>(item.ptr()) : nullptr;
        };
        for (Py_ssize_t i = 0; i < size; ++i) {
          // Long histories are read from memory, not cache: the instances are fetched
          // ahead, and the records of the instances already fetched.
          if (i + 16 < size) __builtin_prefetch(listed[i + 16]);
          if (i + 8 < size) {
            // Reading the type of the item 8 ahead is cheap by now, as that instance was requested
            // 8 steps earlier.
            if (const auto* ahead = record_of(listed[i + 8])) __builtin_prefetch(&ahead->value.dimension_triggered);
          }
          py::handle item = listed[i];
          const CheckRecordObject* record = record_of(item);
          // The slow path, for an item that record_of did not accept. An item of another type
          // raises an error that names check_history and CheckRecord, and the counts so far are
          // dropped with the tally.
          if (record == nullptr) {
            argument("check_history", [&] { check_instance(item, py::handle(reinterpret_cast<PyObject*>(record_type)), "CheckRecord"); });
            record = &item.cast<CheckRecordObject&>();
          }
          tally.add(record->value);
        }
        ConstraintDiagnosticsObject result;
        // An empty history is not a special case: the diagnosis then runs on a tally to which
        // nothing was added. The shared borrow is still held here, because the envelope's limits
        // are read again.
        result.value = td::diagnose_tally(envelope_object.value, tally);
        return make(std::move(result), diagnostics_class);
      },
      py::arg("envelope"), py::arg("check_history"),
      signature_doc("analyze_constraints", "envelope, check_history",
                    "Analyze constraint effectiveness from historical check records.")
          .c_str());
}

}  // namespace rudivir::python
