// ConstraintEnvelope: setters replace whole fields, getters return fresh Python
// objects, and hashing, comparison, intersection and the JSON form are the
// engine's.
#include "trust_directory/envelope_class.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/timestamp.h"
#include "toolkit/binding.h"
#include "toolkit/fast_method.h"
#include "trust_directory/dimension_convert.h"
#include "trust_directory/envelope_compare.h"
#include "trust_directory/legacy_envelope.h"
#include "toolkit/sequence.h"

namespace rudivir::python {
namespace {

using trust_directory::ConstraintEnvelope;
using trust_directory::TextList;

constexpr const char* kEnvelopeDoc =
    "A signed container for all five constraint dimensions.\n"
    "\n"
    "A new envelope restricts nothing; narrow it with the setters, or build one\n"
    "from its JSON form or from legacy constraint strings:\n"
    "\n"
    "    from rudivir._rudivir import ConstraintEnvelope\n"
    "    env = ConstraintEnvelope()\n"
    "    env.set_blocked_actions([\"deploy\"])\n"
    "    env.set_max_cost_per_session(25.0)\n"
    "    env.envelope_hash()  # 64 lowercase hex digits";

ClassType constraint_envelope_class{"ConstraintEnvelope"};

using Envelope = ConstraintEnvelopeObject;

// Setters convert the argument completely before taking the object alone.
template <typename Convert, typename Store>
void define_setter(py::class_<Envelope>& cls, const char* name, const char* arg, const char* doc, Convert convert,
                   Store store) {
  cls.def(
      name,
      [arg, convert, store](Envelope& self, py::handle value) {
        auto converted = argument(arg, [&] { return convert(value); });
        ExclusiveBorrow borrow(self.borrow);
        store(self.value, std::move(converted));
      },
      py::arg(arg), signature_doc(name, std::string("self, ") + arg, doc).c_str());
}

template <typename Read>
void define_getter(py::class_<Envelope>& cls, const char* name, const char* doc, Read read) {
  cls.def(
      name,
      [read](Envelope& self) -> py::object {
        SharedBorrow borrow(self.borrow);
        return read(self.value);
      },
      signature_doc(name, "self", doc).c_str());
}

TextList str_list(py::handle value) { return extract_str_sequence(value); }
std::optional<TextList> optional_str_list(py::handle value) {
  if (value.is_none()) return std::nullopt;
  return extract_str_sequence(value);
}
std::optional<double> optional_number(py::handle value) {
  if (value.is_none()) return std::nullopt;
  return extract_f64(value);
}

py::object signed_at_text(const std::optional<core::Timestamp>& at) {
  if (!at) return py::none();
  return to_py_str(core::format_rfc3339(*at, core::Rfc3339Fraction::Auto, core::Rfc3339Zone::PlusZero));
}

void define_setters(py::class_<Envelope>& cls) {
  define_setter(cls, "set_blocked_actions", "actions", "Replace the blocked actions.", str_list,
                [](ConstraintEnvelope& e, TextList v) { e.operational.blocked_actions = std::move(v); });
  define_setter(cls, "set_allowed_actions", "actions",
                "Replace the allowed actions; None removes the allowlist (every action permitted).",
                optional_str_list,
                [](ConstraintEnvelope& e, std::optional<TextList> v) { e.operational.allowed_actions = std::move(v); });
  define_setter(cls, "set_blocked_paths", "paths", "Replace the blocked paths.", str_list,
                [](ConstraintEnvelope& e, TextList v) { e.data_access.blocked_paths = std::move(v); });
  define_setter(cls, "set_blocked_patterns", "patterns", "Replace the blocked glob patterns.", str_list,
                [](ConstraintEnvelope& e, TextList v) { e.data_access.blocked_patterns = std::move(v); });
  define_setter(cls, "set_max_cost_per_session", "limit", "Set the session cost limit; None means unlimited.",
                optional_number,
                [](ConstraintEnvelope& e, std::optional<double> v) { e.financial.max_cost_per_session = v; });
  define_setter(cls, "set_max_cost_per_action", "limit", "Set the per-action cost limit; None means unlimited.",
                optional_number,
                [](ConstraintEnvelope& e, std::optional<double> v) { e.financial.max_cost_per_action = v; });
  define_setter(cls, "set_budget_tracking", "enabled", "Enable or disable budget tracking.",
                [](py::handle v) { return extract_bool(v); },
                [](ConstraintEnvelope& e, bool v) { e.financial.budget_tracking = v; });
  define_setter(cls, "set_max_session_hours", "hours", "Set the longest session in hours; None means unlimited.",
                optional_number,
                [](ConstraintEnvelope& e, std::optional<double> v) { e.temporal.max_session_hours = v; });
  define_setter(cls, "set_requires_review", "required", "Require human review of outgoing communication.",
                [](py::handle v) { return extract_bool(v); },
                [](ConstraintEnvelope& e, bool v) { e.communication.requires_review = v; });
  define_setter(cls, "set_blocked_channels", "channels", "Replace the blocked channels.", str_list,
                [](ConstraintEnvelope& e, TextList v) { e.communication.blocked_channels = std::move(v); });
}

void define_getters(py::class_<Envelope>& cls) {
  define_getter(cls, "get_blocked_actions", "The blocked actions.",
                [](const ConstraintEnvelope& e) { return text_list_to_py(e.operational.blocked_actions); });
  define_getter(cls, "get_allowed_actions", "The allowed actions, or None when every action is permitted.",
                [](const ConstraintEnvelope& e) { return optional_text_list_to_py(e.operational.allowed_actions); });
  define_getter(cls, "get_operational", "The operational dimension as a dict.",
                [](const ConstraintEnvelope& e) { return operational_to_dict(e.operational); });
  define_getter(cls, "get_blocked_paths", "The blocked paths.",
                [](const ConstraintEnvelope& e) { return text_list_to_py(e.data_access.blocked_paths); });
  define_getter(cls, "get_blocked_patterns", "The blocked glob patterns.",
                [](const ConstraintEnvelope& e) { return text_list_to_py(e.data_access.blocked_patterns); });
  define_getter(cls, "get_read_paths", "The readable paths, or None when every path is readable.",
                [](const ConstraintEnvelope& e) { return optional_text_list_to_py(e.data_access.read_paths); });
  define_getter(cls, "get_write_paths", "The writable paths, or None when every path is writable.",
                [](const ConstraintEnvelope& e) { return optional_text_list_to_py(e.data_access.write_paths); });
  define_getter(cls, "get_data_access", "The data-access dimension as a dict.",
                [](const ConstraintEnvelope& e) { return data_access_to_dict(e.data_access); });
  define_getter(cls, "get_max_cost_per_session", "The session cost limit, or None when unlimited.",
                [](const ConstraintEnvelope& e) { return optional_float_to_py(e.financial.max_cost_per_session); });
  define_getter(cls, "get_max_cost_per_action", "The per-action cost limit, or None when unlimited.",
                [](const ConstraintEnvelope& e) { return optional_float_to_py(e.financial.max_cost_per_action); });
  define_getter(cls, "get_budget_tracking", "Whether spending is tracked against the budget.",
                [](const ConstraintEnvelope& e) { return py::object(py::bool_(e.financial.budget_tracking)); });
  define_getter(cls, "get_financial", "The financial dimension as a dict.",
                [](const ConstraintEnvelope& e) { return financial_to_dict(e.financial); });
  define_getter(cls, "get_max_session_hours", "The longest session in hours, or None when unlimited.",
                [](const ConstraintEnvelope& e) { return optional_float_to_py(e.temporal.max_session_hours); });
  define_getter(cls, "get_allowed_hours", "The allowed (start_hour, end_hour) windows, or None for every hour.",
                [](const ConstraintEnvelope& e) { return hour_windows_to_py(e.temporal.allowed_hours); });
  define_getter(cls, "get_cooldown_minutes", "The cooldown in minutes, or None.",
                [](const ConstraintEnvelope& e) { return optional_u64_to_py(e.temporal.cooldown_minutes); });
  define_getter(cls, "get_temporal", "The temporal dimension as a dict.",
                [](const ConstraintEnvelope& e) { return temporal_to_dict(e.temporal); });
  define_getter(cls, "get_allowed_channels", "The allowed channels, or None when every channel is permitted.",
                [](const ConstraintEnvelope& e) {
                  return optional_text_list_to_py(e.communication.allowed_channels);
                });
  define_getter(cls, "get_blocked_channels", "The blocked channels.",
                [](const ConstraintEnvelope& e) { return text_list_to_py(e.communication.blocked_channels); });
  define_getter(cls, "get_requires_review", "Whether outgoing communication needs human review.",
                [](const ConstraintEnvelope& e) { return py::object(py::bool_(e.communication.requires_review)); });
  define_getter(cls, "get_communication", "The communication dimension as a dict.",
                [](const ConstraintEnvelope& e) { return communication_to_dict(e.communication); });
  define_getter(cls, "get_signed_by", "The signer's identity, or None when unsigned.", [](const ConstraintEnvelope& e) {
    return e.signed_by ? py::object(to_py_str(*e.signed_by)) : py::object(py::none());
  });
  define_getter(cls, "get_signed_at", "The signing time (RFC 3339, +00:00), or None when unsigned.",
                [](const ConstraintEnvelope& e) { return signed_at_text(e.signed_at); });
}

void define_operations(py::class_<Envelope>& cls) {
  cls.def(py::init([] { return std::make_unique<Envelope>(); }), signature_doc("__init__", "self").c_str());

  define_getter(cls, "envelope_hash",
                "The content hash of the five dimensions (signature fields excluded), as 64 lowercase hex digits.",
                [](const ConstraintEnvelope& e) { return py::object(to_py_str(e.envelope_hash())); });

  cls.def(
      "is_tighter_than",
      [](Envelope& self, py::handle other) {
        Envelope& reference = envelope_argument("other", other);
        SharedBorrow own(self.borrow);
        SharedBorrow theirs(reference.borrow);
        return trust_directory::is_tighter_or_equal(self.value, reference.value);
      },
      py::arg("other"),
      signature_doc("is_tighter_than", "self, other",
                    "Whether this envelope permits nothing that `other` forbids (tighter than or equal).")
          .c_str());

  cls.def(
      "intersect",
      [](Envelope& self, py::handle other) {
        Envelope& b = envelope_argument("other", other);
        ConstraintEnvelope result;
        {
          SharedBorrow own(self.borrow);
          SharedBorrow theirs(b.borrow);
          result = trust_directory::intersect_with(self.value, b.value);
        }
        return make_constraint_envelope(std::move(result));
      },
      py::arg("other"),
      signature_doc("intersect", "self, other", "A new envelope satisfying both this envelope and `other`.").c_str());

  define_getter(cls, "to_json", "The JSON form (two-space indentation).",
                [](const ConstraintEnvelope& e) { return py::object(to_py_str(e.to_json())); });

  cls.def_static(
      "from_json",
      [](py::handle s) {
        std::string_view text = argument("s", [&] { return extract_str(s); });
        return make_constraint_envelope(unwrap(ConstraintEnvelope::from_json(text)));
      },
      py::arg("s"), signature_doc("from_json", "s", "Parse an envelope from its JSON form.").c_str());

  cls.def_static(
      "from_legacy",
      [](py::handle constraints) {
        std::vector<std::string> texts = argument("constraints", [&] { return extract_str_sequence(constraints); });
        return make_constraint_envelope(trust_directory::envelope_from_legacy_strings(texts));
      },
      py::arg("constraints"),
      signature_doc("from_legacy", "constraints",
                    "Build an envelope from legacy constraint strings: paths, costs and channels go to their "
                    "blocked lists, anything else to the blocked actions.")
          .c_str());

  cls.def(
      "__repr__",
      [](Envelope& self) {
        SharedBorrow borrow(self.borrow);
        return to_py_str("ConstraintEnvelope(blocked_actions=" +
                         std::to_string(self.value.operational.blocked_actions.size()) +
                         ", blocked_paths=" + std::to_string(self.value.data_access.blocked_paths.size()) + ")");
      },
      signature_doc("__repr__", "self").c_str());
}

}  // namespace

py::handle constraint_envelope_type(py::module_ module) {
  return constraint_envelope_class.get_or_create([&] {
    DocOptions options;
    py::class_<Envelope> cls(module, "ConstraintEnvelope",
                             signature_doc("ConstraintEnvelope", "", kEnvelopeDoc).c_str(),
                             py::is_final());
    define_operations(cls);
    define_setters(cls);
    define_getters(cls);
    set_class_module(cls, "builtins");
    use_value_dealloc<Envelope>(cls);
    return py::object(cls);
  });
}

py::object make_constraint_envelope(ConstraintEnvelope envelope) {
  return make_constraint_envelope(std::unique_ptr<Envelope>(new Envelope{std::move(envelope), {}}));
}

py::object make_constraint_envelope(std::unique_ptr<ConstraintEnvelopeObject> object) {
  (void)constraint_envelope_class.get();  // the type must exist before its first instance
  // No C++ code hands an envelope object out by reference, so it needs no registration.
  return adopt_value(std::move(object));
}

ConstraintEnvelopeObject& envelope_argument(std::string_view name, py::handle object) {
  // An exact, initialised envelope needs no conversion; anything else goes the checked way.
  if (Envelope* exact = exact_cpp_value<Envelope>(object.ptr(), constraint_envelope_class.get())) return *exact;
  return argument(name, [&]() -> Envelope& {
    py::handle type = constraint_envelope_class.get();
    if (!py::isinstance(object, type)) throw_not_instance(object, "ConstraintEnvelope");
    return object.cast<Envelope&>();
  });
}

}  // namespace rudivir::python
