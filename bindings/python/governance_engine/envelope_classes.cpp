// The envelope classes of the governance area: role and task envelopes, the effective
// envelope snapshot, the audit-anchor snapshot of one envelope, and the module function
// that intersects two envelopes with the exception it raises for disjoint allow-lists.
#include <fmt/format.h>

#include <string>
#include <utility>

#include "audit_anchor.h"
#include "core/debug_text.h"
#include "core/record.h"
#include "governance_engine/class_frame.h"
#include "governance_engine/governance_classes.h"
#include "qorv/lineage.h"
#include "zelk/envelope_json.h"

namespace rudivir::python::governance_engine {
namespace {

// The wrappers hold their record by value, so a Python object owns its data and does not point
// into the engine. The member has to be called `value`, because define_envelope_members reads
// `self.value` from both envelope wrappers.
struct RoleEnvelopeObject {
  zelk::RoleEnvelope value;
};
struct TaskEnvelopeObject {
  zelk::TaskEnvelope value;
};
struct EffectiveObject {
  zelk::EffectiveEnvelopeSnapshot value;
};
// The snapshot's time is kept as the text the engine call made.
struct AnchorSnapshotValue {
  std::string envelope_id;
  std::string snapshot_taken_at;
  // Kept as plain entries; Python objects are made from them when anchors() is called.
  std::vector<audit_anchor::CanonicalAnchorEntry> anchors;
};
struct AnchorSnapshotObject {
  AnchorSnapshotValue value;
};

// One cell per Python class, shared by the code that builds the class, the code that makes
// instances and the type check on arguments. Passing the wrong cell would pair a wrapper struct
// with another class's type object.
ClassType role_envelope_class{"ZelkRoleEnvelope"};
ClassType task_envelope_class{"ZelkTaskEnvelope"};
ClassType effective_class{"ZelkEffectiveEnvelopeSnapshot"};
ClassType anchor_snapshot_class{"ZelkEnvelopeSnapshot"};

constexpr const char* kIntersectionErrorDoc =
    "Raised when two constraint envelopes restrict the same allow-list dimension and share no entry, "
    "so their intersection has no satisfiable value.\n"
    "\n"
    "Refusing is fail-closed: an empty allow-list is read downstream as no restriction, so emitting one "
    "from two restrictive parents would widen both. The type subclasses ValueError, so callers written "
    "against the earlier untyped refusal (a plain ValueError) keep working.";

// The base class is given through a function, so PyExc_ValueError is read when that function runs
// and not while the globals of this translation unit are being initialised.
ExceptionType intersection_error{"EnvelopeIntersectionError", kIntersectionErrorDoc, [] { return PyExc_ValueError; }};

// The display text of an intersection failure; a failing random source shows its own text.
std::string intersection_message(const qorv::QorvError& error) {
  if (error.kind == qorv::QorvError::Kind::Internal) return error.text;
  return error.to_string();
}

// Both intersection entry points end here. `typed` decides how disjoint allow-lists are reported:
// the module function passes true and raises EnvelopeIntersectionError, the `intersect` methods
// pass false and raise plain ValueError. Code that catches ValueError handles both.
std::string intersect_or_raise(const qorv::ConstraintEnvelope& a, const qorv::ConstraintEnvelope& b, bool typed) {
  auto result = qorv::intersect_envelopes(a, b, core::Timestamp::now());
  if (!result) {
    // For example, if one envelope allows only "x" and the other only "y" on the same dimension,
    // they share no entry and this branch is taken when `typed` is set. Other failure kinds go on
    // to the plain ValueError below.
    if (typed && result.error().kind == qorv::QorvError::Kind::DisjointAllowList)
      intersection_error.raise(intersection_message(result.error()));
    throw_python(PyExc_ValueError, intersection_message(result.error()));
  }
  return core::record_to_json(*result);
}

// Turns a parse failure into ValueError, with `prefix` in front of the parser's message. The class
// readers pass an empty prefix, while the two-input function uses it to tell which text was bad.
// After the check the record is known to exist and can be moved out.
template <typename Record>
Record record_or_raise(std::string_view text, std::string_view prefix) {
  auto record = core::record_from_json<Record>(text);
  if (!record) throw_python(PyExc_ValueError, std::string(prefix) + record.error().to_string());
  return std::move(*record);
}

std::string hex_of(const zelk::VersionHash& hash) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(hash.size() * 2);
  // Each byte gives two digits, high half first, so small values keep their leading zero: 0x0A
  // becomes "0a" and 0x2F becomes "2f". A hash of 32 bytes therefore gives 64 characters.
  for (std::uint8_t b : hash) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

// Adds the members that role and task envelopes have in common. `cell` must be the cell of the
// class being defined, and it is captured by reference in a method that lives as long as the
// class, so it has to have static lifetime, as the cells above do.
template <typename Object, typename Record>
void define_envelope_members(py::class_<Object>& cls, ClassType& cell) {
  cls.def(
      "to_json", [](const Object& self) { return to_py_str(core::record_to_json(self.value)); },
      signature_doc("to_json", "$self", "The envelope record as JSON text.").c_str());
  cls.def(
      "intersect",
      [&cell](const Object& self, py::handle other) {
        // The other operand must be of the same Python class: a role envelope intersects with a
        // role envelope and a task envelope with a task envelope. To mix the layers, callers can
        // pass the `envelope_json` texts to the module function.
        const auto& o = instance_argument<Object>(other, cell, "other");
        return to_py_str(intersect_or_raise(self.value.envelope, o.value.envelope, false));
      },
      py::arg("other"),
      signature_doc("intersect", "$self, other",
                    "The intersection of the two embedded constraint envelopes, as JSON text.")
          .c_str());
  // Holds just the constraint part, which is the record type zelk_intersect_envelopes parses;
  // to_json also carries the surrounding fields such as the role address.
  text_property(cls, "envelope_json", [](const Record& r) { return core::record_to_json(r.envelope); },
                "The embedded constraint envelope as JSON text.");
}

}  // namespace

py::handle envelope_intersection_error_type() { return intersection_error.handle(); }

// Used both for envelopes handed back by the engine and by from_json, so the two kinds of object
// are built the same way.
py::object make_role_envelope(zelk::RoleEnvelope envelope) {
  return make_instance<RoleEnvelopeObject>(role_envelope_class, std::move(envelope));
}

py::handle role_envelope_type(py::module_ module) {
  // The lambda that defines the class runs when the cell is still empty; later calls return the
  // type already made, so the class is not registered twice.
  return role_envelope_class.get_or_create([&] {
    // Not read again: it works through its lifetime, so it must be declared before the class and
    // stay in scope until the last member has been defined.
    DocOptions options;
    using R = zelk::RoleEnvelope;
    // is_final makes Python refuse subclasses. No py::init is registered here, so instances come
    // from from_json or from make_role_envelope.
    py::class_<RoleEnvelopeObject> cls(
        module, "ZelkRoleEnvelope",
        "The role layer of the envelope model: the standing constraints a supervisor attaches\n"
        "to a D/T/R role position, with who set them, their version and times, and whether the\n"
        "role permits cross-department bridges through it (false unless stated).",
        py::is_final());
    cls.def_static(
        "from_json", [](py::handle s) {
          // Conversion and parsing are separate steps, so an argument that is not text is reported
          // under the name "s", while text that does not parse raises ValueError from
          // record_or_raise.
          std::string_view text = argument("s", [&] { return extract_str(s); });
          return make_role_envelope(record_or_raise<R>(text, ""));
        },
        py::arg("s"), signature_doc("from_json", "s", "Reads a role envelope from its JSON form.").c_str());
    define_envelope_members<RoleEnvelopeObject, R>(cls, role_envelope_class);
    text_property(cls, "role_address", [](const R& r) { return r.role_address.to_string(); });
    text_property(cls, "set_by", [](const R& r) { return r.set_by.to_string(); });
    property(cls, "version", [](const R& r) { return r.version; });
    text_property(cls, "created_at", [](const R& r) { return property_time(r.created_at); });
    text_property(cls, "modified_at", [](const R& r) { return property_time(r.modified_at); });
    property(cls, "allow_bridge", [](const R& r) { return r.allow_bridge; });
    define_repr(cls, [](const R& r) {
      return fmt::format("ZelkRoleEnvelope(address='{}', version={}, allow_bridge={})", r.role_address.to_string(),
                         r.version, bool_text(r.allow_bridge));
    });
    return finish_class(cls, false);
  });
}

py::handle task_envelope_type(py::module_ module) {
  return task_envelope_class.get_or_create([&] {
    DocOptions options;
    using T = zelk::TaskEnvelope;
    py::class_<TaskEnvelopeObject> cls(
        module, "ZelkTaskEnvelope",
        "The task layer of the envelope model: a temporary narrowing of a role's envelope for one\n"
        "task. It may only narrow, never widen, and always carries an expiry.",
        py::is_final());
    cls.def_static(
        "from_json", [](py::handle s) {
          std::string_view text = argument("s", [&] { return extract_str(s); });
          // Built directly from the cell, without a separate make function as the role envelope
          // has.
          return make_instance<TaskEnvelopeObject>(task_envelope_class, record_or_raise<T>(text, ""));
        },
        py::arg("s"), signature_doc("from_json", "s", "Reads a task envelope from its JSON form.").c_str());
    define_envelope_members<TaskEnvelopeObject, T>(cls, task_envelope_class);
    // The explicit return type lets the accessor hand out a reference; without it the lambda would
    // deduce std::string and copy the text on each read.
    text_property(cls, "task_id", [](const T& t) -> const std::string& { return t.task_id; });
    text_property(cls, "role_address", [](const T& t) { return t.role_address.to_string(); });
    text_property(cls, "expires_at", [](const T& t) { return property_time(t.expires_at); });
    text_property(cls, "created_by", [](const T& t) { return t.created_by.to_string(); });
    define_repr(cls, [](const T& t) {
      return fmt::format("ZelkTaskEnvelope(task_id='{}', address='{}', expires_at='{}')", t.task_id,
                         t.role_address.to_string(), property_time(t.expires_at));
    });
    return finish_class(cls, false);
  });
}

py::object make_effective_envelope_snapshot(zelk::EffectiveEnvelopeSnapshot snapshot) {
  return make_instance<EffectiveObject>(effective_class, std::move(snapshot));
}

py::handle effective_envelope_snapshot_type(py::module_ module) {
  return effective_class.get_or_create([&] {
    DocOptions options;
    using S = zelk::EffectiveEnvelopeSnapshot;
    py::class_<EffectiveObject> cls(module, "ZelkEffectiveEnvelopeSnapshot",
                                    "The effective envelope of a role: the envelopes along its ancestor chain\n"
                                    "intersected, root first (and narrowed by a task envelope when asked).");
    // Builds a new list from the stored addresses on each access, so a caller who changes the
    // returned list does not alter the snapshot. Repeated reads in a loop repeat the conversion.
    cls.def_property_readonly("chain", [](const EffectiveObject& self) {
      const auto& chain = self.value.chain;
      py::list out(chain.size());
      for (std::size_t i = 0; i < chain.size(); ++i) out[i] = to_py_str(chain[i].to_string());
      return out;
    });
    text_property(cls, "version_hash", [](const S& s) { return hex_of(s.version_hash); },
                  "The SHA-256 version hash as 64 lower-case hexadecimal characters.");
    cls.def(
        "to_json", [](const EffectiveObject& self) { return to_py_str(zelk::snapshot_to_json(self.value)); },
        signature_doc("to_json", "$self", "The snapshot as JSON text.").c_str());
    define_repr(cls, [](const S& s) {
      // Shows the number of addresses and the first 8 hexadecimal characters, which are the first
      // 4 bytes of the hash. A hash starting with the bytes AB CD 01 2F is shown as 'abcd012f'.
      // The full text is in version_hash.
      return fmt::format("ZelkEffectiveEnvelopeSnapshot(chain_len={}, hash='{}')", s.chain.size(),
                         hex_of(s.version_hash).substr(0, 8));
    });
    return finish_class(cls, false);
  });
}

py::object make_envelope_snapshot(zelk::ZelkEnvelopeSnapshot snapshot) {
  // The id and the anchors are moved out of the by-value parameter, and the time is turned into
  // text once, here. Reading snapshot_taken_at later returns that same text without formatting it
  // again.
  AnchorSnapshotValue value{std::move(snapshot.envelope_id), property_time(snapshot.snapshot_taken_at),
                            std::move(snapshot.anchors)};
  return make_instance<AnchorSnapshotObject>(anchor_snapshot_class, std::move(value));
}

py::handle envelope_snapshot_type(py::module_ module) {
  return anchor_snapshot_class.get_or_create([&] {
    DocOptions options;
    using S = AnchorSnapshotValue;
    py::class_<AnchorSnapshotObject> cls(module, "ZelkEnvelopeSnapshot",
                                         "A frozen, point-in-time copy of the audit anchors recorded for one\n"
                                         "envelope, for forensic use: anchors recorded later never reach it.");
    text_property(cls, "envelope_id", [](const S& s) -> const std::string& { return s.envelope_id; });
    text_property(cls, "snapshot_taken_at", [](const S& s) -> const std::string& { return s.snapshot_taken_at; });
    cls.def(
        "anchors",
        [](const AnchorSnapshotObject& self) {
          const auto& anchors = self.value.anchors;
          py::list out(anchors.size());
          // The entries are const here, so they stay in the snapshot and the method can be called
          // again. Two calls give distinct lists with distinct anchor objects, so identity
          // comparisons between them fail.
          for (std::size_t i = 0; i < anchors.size(); ++i) out[i] = make_audit_anchor(anchors[i]);
          return out;
        },
        signature_doc("anchors", "$self", "A new list of new AuditAnchor objects, in append order.").c_str());
    // Reads the size of the stored vector, which avoids building the Python objects that
    // len(anchors()) would need.
    cls.def(
        "anchor_count", [](const AnchorSnapshotObject& self) { return self.value.anchors.size(); },
        signature_doc("anchor_count", "$self", "The number of anchors held.").c_str());
    define_repr(cls, [](const S& s) {
      std::string out = "ZelkEnvelopeSnapshot(envelope_id=";
      // The id is written by the debug helper and not placed between literal quotes as in the
      // other reprs, so the quoting of the text is left to that helper.
      core::append_debug_str(out, s.envelope_id);
      out += fmt::format(", anchor_count={})", s.anchors.size());
      return out;
    });
    return finish_class(cls, false);
  });
}

void add_intersect_envelopes(py::module_ module) {
  // Static, so the function object put in this cell outlives the call and can be reused when the
  // function is added again.
  static PyObject* cell = nullptr;
  add_cached_function(
      cell, module, "zelk_intersect_envelopes",
      [](py::handle a_json, py::handle b_json) {
        // Both arguments are converted before either is parsed, so a `b_json` of the wrong type is
        // reported even when `a_json` is malformed. If both are text but neither parses, the error
        // names a_json.
        std::string_view a_text = argument("a_json", [&] { return extract_str(a_json); });
        std::string_view b_text = argument("b_json", [&] { return extract_str(b_json); });
        auto a = record_or_raise<qorv::ConstraintEnvelope>(a_text, "invalid a_json: ");
        auto b = record_or_raise<qorv::ConstraintEnvelope>(b_text, "invalid b_json: ");
        // Passes true for `typed`, the one caller to do so, which is why disjoint allow-lists
        // raise the dedicated exception from here.
        return to_py_str(intersect_or_raise(a, b, true));
      },
      py::arg("a_json"), py::arg("b_json"),
      signature_doc("zelk_intersect_envelopes", "a_json, b_json",
                    "The monotonic intersection of two constraint envelopes given as JSON text.\n\n"
                    "The result has a fresh envelope id and is no wider than either input on any\n"
                    "dimension: numeric limits take the minimum, allow-lists the intersection (an empty\n"
                    "list is unrestricted and passes the other through), deny-lists the union,\n"
                    "requirement flags the OR; the signature is cleared.\n\n"
                    "Raises:\n"
                    "    EnvelopeIntersectionError: both inputs restrict the same allow-list and share no\n"
                    "        entry (an empty result would read as no restriction).\n"
                    "    ValueError: an input does not parse (\"invalid a_json: ...\"), or another\n"
                    "        intersection error.")
          .c_str());
}

}  // namespace rudivir::python::governance_engine
