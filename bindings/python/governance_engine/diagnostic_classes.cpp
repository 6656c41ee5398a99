// Governance problems as plain values (ZelkGovernanceError, ZelkMonotonicTighteningError,
// ZelkEnvelopeWarning, ZelkDegenerateWarning) and the engine's envelope diagnostics that
// return them: health, degenerate and pass-through checks, gradient dereliction and the
// bootstrap envelope of each posture.
#include <fmt/format.h>

#include <string>
#include <utility>

#include "core/record.h"
#include "governance_engine/class_frame.h"
#include "governance_engine/governance_classes.h"
#include "toolkit/sequence.h"
#include "zelk/envelope_health.h"

namespace rudivir::python::governance_engine {
namespace {

// Two texts, stored as given: a kind (or dimension) and a message.
struct TextPair {
  // Read under the name passed as first_name to text_pair_type: "variant" for three of the classes
  // and "dimension" for the degenerate warning.
  std::string first;
  std::string message;
};
// pybind11 ties one C++ type to one Python class, so four classes with the same content need four
// wrapper types. Each keeps its data in a member called `value`, the name that make_instance and
// the property helpers use.
struct GovernanceErrorObject {
  TextPair value;
};
struct TighteningErrorObject {
  TextPair value;
};
struct EnvelopeWarningObject {
  TextPair value;
};
struct DegenerateWarningObject {
  TextPair value;
};
ClassType governance_error_class{"ZelkGovernanceError"};
ClassType tightening_error_class{"ZelkMonotonicTighteningError"};
// This cell and the next are also read by the diagnostic methods, which make their warnings
// through make_instance; the types have to be created before those methods return a warning.
ClassType envelope_warning_class{"ZelkEnvelopeWarning"};
ClassType degenerate_warning_class{"ZelkDegenerateWarning"};

// A class of two text fields: constructor (first_name, message), read-only properties,
// repr "<Name>(<first_name>='..', message='..')" and str the message (or "dim: message").
template <typename Object>
py::handle text_pair_type(py::module_ module, ClassType& cell, const char* name, const char* first_name,
                          const char* doc, bool joined_str) {
  // Each caller passes its own wrapper type and cell, so the four classes share this code but stay
  // unrelated types in Python: an isinstance check for one does not accept another.
  return cell.get_or_create([&] {
    DocOptions options;
    // Puts the signature in front of the text in the form Python's inspect tools read, for example
    // "ZelkDegenerateWarning(dimension, message)" followed by the "--" line. The string is local,
    // which is enough because pybind11 copies a class docstring.
    const std::string full_doc = fmt::format("{}({}, message)\n--\n\n{}", name, first_name, doc);
    // Final, unlike ZelkBridge: Python code cannot derive from these classes.
    py::class_<Object> cls(module, name, full_doc.c_str(), py::is_final());
    // Copied into a string so that the lambdas below own the name; they stay in the class long
    // after this function has returned.
    const std::string first(first_name);
    cls.def(py::init([first](py::handle a, py::handle message) {
              Object o;
              // The error names the argument as the caller knows it, "variant" or "dimension", and
              // not by the C++ field.
              o.value.first = argument(first, [&] { return extract_string(a); });
              o.value.message = argument("message", [&] { return extract_string(message); });
              return o;
            }),
            py::arg(first_name), py::arg("message"));
    // The reference return type spares a copy of the text at each read; it refers to the pair held
    // by the object.
    text_property(cls, first_name, [](const TextPair& p) -> const std::string& { return p.first; });
    text_property(cls, "message", [](const TextPair& p) -> const std::string& { return p.message; });
    const std::string class_name(name);
    // Gives, for a first text x and a message m, ZelkGovernanceError(variant='x', message='m').
    define_repr(cls, [class_name, first](const TextPair& p) {
      return fmt::format("{}({}='{}', message='{}')", class_name, first, p.first, p.message);
    });
    // Decided once, while the class is built. With dimension d and message m, str() gives "d: m"
    // for the joined form and just "m" for the other.
    if (joined_str)
      define_str(cls, [](const TextPair& p) { return fmt::format("{}: {}", p.first, p.message); });
    else
      define_str(cls, [](const TextPair& p) { return p.message; });
    return finish_class(cls, true);
  });
}

// Shared by the three envelope checks, so they fail alike: a wrong argument type is reported under
// envelope_json, and text that does not parse as an envelope raises ValueError with the parser's
// message.
qorv::ConstraintEnvelope envelope_arg(py::handle envelope_json) {
  std::string_view text = argument("envelope_json", [&] { return extract_str(envelope_json); });
  auto envelope = core::record_from_json<qorv::ConstraintEnvelope>(text);
  if (!envelope) throw_python(PyExc_ValueError, envelope.error().to_string());
  return std::move(*envelope);
}

// Common end of three checks. The warnings come by value so that their texts can be moved out;
// their order is kept, and no warnings give an empty list rather than None.
py::list degenerate_list(std::vector<zelk::DegenerateWarning> warnings) {
  py::list out(warnings.size());
  for (std::size_t i = 0; i < warnings.size(); ++i)
    out[i] = make_instance<DegenerateWarningObject>(
        degenerate_warning_class, TextPair{std::move(warnings[i].dimension), std::move(warnings[i].message)});
  return out;
}

// Exact names only: the zones as the engine writes them.
zelk::GradientZone exact_zone(std::string_view text) {
  using Z = zelk::GradientZone;
  // Compares against zone_text, so the accepted spelling follows the engine's own. There is no
  // lowering: "held" is found, "Held" is refused. A new zone has to be added to this list and to
  // the names written out in the message below.
  for (Z zone : {Z::AutoApproved, Z::Flagged, Z::Held, Z::Blocked})
    if (text == zelk::zone_text(zone)) return zone;
  throw_python(PyExc_ValueError,
               fmt::format("invalid zone '{}': must be one of auto_approved, flagged, held, blocked", text));
}

// Only splits the pairs and leaves the zones as text; exact_zone judges them later. The whole loop
// runs inside argument, so a fault in a nested item is still reported under action_zones.
std::vector<std::pair<std::string, std::string>> zone_pairs_arg(py::handle action_zones) {
  return argument("action_zones", [&] {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const py::object& item : sequence_items(action_zones)) {
      std::vector<py::object> pair = sequence_items(item);
      // Checked before the two reads below, which would otherwise go past the end of a short item.
      // An item of three raises TypeError with "got 3 items".
      if (pair.size() != 2)
        throw_python(PyExc_TypeError, fmt::format("expected a pair (action, zone), got {} items", pair.size()));
      // Pairs are appended in the given order and nothing is merged, so an action listed twice
      // stays in twice.
      pairs.emplace_back(extract_string(pair[0]), extract_string(pair[1]));
    }
    return pairs;
  });
}

}  // namespace

py::handle governance_error_type(py::module_ module) {
  return text_pair_type<GovernanceErrorObject>(
      module, governance_error_class, "ZelkGovernanceError", "variant",
      "A governance error as data: the kind of error and its message. Not an exception;\n"
      "the engine raises its errors as ValueError or RuntimeError.",
      false);
}

py::handle monotonic_tightening_error_type(py::module_ module) {
  return text_pair_type<TighteningErrorObject>(
      module, tightening_error_class, "ZelkMonotonicTighteningError", "variant",
      "An error stating that a child envelope widens its parent, as data (never raised).", false);
}

py::handle envelope_warning_type(py::module_ module) {
  return text_pair_type<EnvelopeWarningObject>(
      module, envelope_warning_class, "ZelkEnvelopeWarning", "variant",
      "An advisory warning about a likely misconfigured envelope. Such an envelope can be\n"
      "valid (a deny-all role, for instance); the warning points at a probable mistake.",
      false);
}

// The one class here with the joined str form, as its message alone would not say which dimension
// is meant.
py::handle degenerate_warning_type(py::module_ module) {
  return text_pair_type<DegenerateWarningObject>(
      module, degenerate_warning_class, "ZelkDegenerateWarning", "dimension",
      "A warning that an envelope is so restrictive in one dimension that the agent cannot\n"
      "do useful work there.",
      true);
}

// These methods sit on the engine class but leave their engine parameter unnamed and unused: the
// answer depends on the arguments, and for the posture envelope also on the clock and random
// bytes, not on the organisation loaded.
void define_diagnostic_methods(py::class_<EngineObject>& cls) {
  cls.def(
      "validate_envelope_health",
      [](const EngineObject&, py::handle envelope_json) {
        auto warnings = zelk::validate_envelope_health(envelope_arg(envelope_json));
        py::list out(warnings.size());
        // The kind name is copied into a string and the message is moved out, which is fine
        // because `warnings` is local and each entry is visited once.
        for (std::size_t i = 0; i < warnings.size(); ++i)
          out[i] = make_instance<EnvelopeWarningObject>(
              envelope_warning_class, TextPair{std::string(warnings[i].kind_name()), std::move(warnings[i].message)});
        return out;
      },
      py::arg("envelope_json"),
      signature_doc("validate_envelope_health", "$self, envelope_json",
                    "Advisory warnings about likely misconfiguration of the envelope (JSON text).")
          .c_str());
  cls.def(
      "check_degenerate_envelope",
      [](const EngineObject&, py::handle envelope_json) {
        return degenerate_list(zelk::check_degenerate_envelope(envelope_arg(envelope_json)));
      },
      py::arg("envelope_json"),
      signature_doc("check_degenerate_envelope", "$self, envelope_json",
                    "The dimensions too restrictive for useful work; empty means operationally viable.")
          .c_str());
  cls.def(
      "check_passthrough_envelope",
      [](const EngineObject&, py::handle envelope_json) {
        return degenerate_list(zelk::check_passthrough_envelope(envelope_arg(envelope_json)));
      },
      py::arg("envelope_json"),
      signature_doc("check_passthrough_envelope", "$self, envelope_json",
                    "One warning when the envelope constrains no dimension at all, else none.")
          .c_str());
  cls.def(
      "check_gradient_dereliction",
      [](const EngineObject&, py::handle action_zones, py::handle never_delegated) {
        auto pairs = zone_pairs_arg(action_zones);
        // Both arguments are converted before any zone name is judged, so a never_delegated of the
        // wrong type is reported ahead of an unknown zone.
        auto never = argument("never_delegated", [&] { return extract_str_sequence(never_delegated); });
        std::vector<std::pair<std::string, zelk::GradientZone>> zones;
        zones.reserve(pairs.size());
        // The action text is moved out of `pairs`, which is not read again. An unknown zone raises
        // ValueError here, before the check runs.
        for (auto& [action, zone] : pairs) zones.emplace_back(std::move(action), exact_zone(zone));
        return degenerate_list(zelk::check_gradient_dereliction(zones, never));
      },
      py::arg("action_zones"), py::arg("never_delegated"),
      signature_doc("check_gradient_dereliction", "$self, action_zones, never_delegated",
                    "Warnings for never-delegated actions placed in auto_approved or blocked instead\n"
                    "of held. action_zones: (action, zone) pairs.")
          .c_str());
  cls.def(
      "default_envelope_for_posture",
      [](const EngineObject&, py::handle posture) {
        // Only the extraction is wrapped in argument; the level is parsed outside it, so an error
        // from parsing the name does not pass through that wrapper.
        const auto level = parse_posture_level(argument("posture", [&] { return extract_str(posture); }));
        // The current time goes into the call and random bytes are needed for a uuid, so two calls
        // with the same posture need not return the same text.
        auto envelope = zelk::default_envelope_for_posture(level, core::Timestamp::now());
        if (!envelope)
          throw_python(PyExc_RuntimeError, fmt::format("could not retrieve random bytes for uuid: {}", envelope.error()));
        // Returned as text, which can be given to the envelope checks above as their
        // envelope_json.
        return to_py_str(core::record_to_json_pretty(*envelope));
      },
      py::arg("posture"),
      signature_doc("default_envelope_for_posture", "$self, posture",
                    "The bootstrap envelope proposed for a trust posture, as pretty-printed JSON.")
          .c_str());
}

}  // namespace rudivir::python::governance_engine
