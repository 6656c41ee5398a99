/*
 * Exposes five engine records to Python as read-only classes built from one shared template. A
 * dict enters through from_dict, is read by the record's engine reader and, if accepted, moved
 * into a new Python instance; to_dict and to_json go back through the record's writer and Python's
 * json module. Each type function adds its own properties and repr to that shared shape. Engine
 * code that already holds a record uses the make_ functions, which wrap it without reading it
 * again. The class cells tie these paths together: registration, instance creation and argument
 * checks all refer to the same cell.
 */
#include "records.h"

#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "class_shape.h"
#include "wire_dict.h"
#include "toolkit/fast_method.h"
#include "core/timestamp.h"
#include "qorv/binding_forms.h"
#include "qorv/lineage.h"
#include "qorv/record_dict.h"
#include "qorv/tightening.h"

namespace rudivir::python {
namespace {

using namespace qorv_area;

// A separate C++ type for each record, which pybind11 needs to bind each one as its own Python
// class. The record is held by value and owned by the instance.
template <class Record>
struct RecordObject {
  Record record;
};
using DelegationObject = RecordObject<qorv::DelegationRecord>;
using AnchorObject = RecordObject<qorv::AuditAnchor>;
using AttestationObject = RecordObject<qorv::CapabilityAttestation>;
using GenesisObject = RecordObject<qorv::GenesisRecord>;
using EnvelopeObject = RecordObject<qorv::ConstraintEnvelope>;

// One cell for each bound type. The same cell must be used in its type function, its make_
// function and its argument function, or a record would be checked against the wrong class.
ClassType delegation_class{"QorvDelegationRecord"};
ClassType anchor_class{"QorvAuditAnchor"};
ClassType attestation_class{"QorvCapabilityAttestation"};
ClassType genesis_class{"QorvGenesisRecord"};
ClassType envelope_class{"QorvConstraintEnvelope"};

// Parses anew on each call, so the caller gets its own Python objects and may change them without
// affecting the record.
py::object json_loads(std::string_view text) {
  return cached_module(PyModuleId::Json).attr("loads")(to_py_str(text));
}

// For writers that can fail. The error is a RuntimeError, not a ValueError, because the record was
// accepted earlier and the fault does not lie in an argument of the caller.
template <class T>
py::object loads_or_raise(std::expected<std::string, T> text) {
  if (!text) throw_python(PyExc_RuntimeError, "serialization failed: " + text.error().to_string());
  return json_loads(*text);
}

// Used for every timestamp exposed here as text, so created_at, valid_from and valid_until share
// one format.
std::string offset_time(core::Timestamp t) {
  return core::format_rfc3339(t, core::Rfc3339Fraction::Auto, core::Rfc3339Zone::PlusZero);
}

py::str hex_text(const qorv::Signature64& signature) { return to_py_str(qorv::to_hex(crypto::ByteView(signature))); }

py::list action_names(const std::vector<qorv::ActionType>& capabilities) {
  // The list is created at its final length with unset slots, so the loop has to fill every index
  // before the list is handed out. No capabilities gives an empty list.
  py::list out(capabilities.size());
  for (std::size_t i = 0; i < capabilities.size(); ++i) out[i] = to_py_str(qorv::action_type_text(capabilities[i]));
  return out;
}

// Records are values: nothing hands them out by reference, so instances skip pybind11's
// registry both ways.
template <class Record>
py::object adopt_record(Record record) {
  // The record is moved to the heap and the unique_ptr passes its ownership on to the Python
  // instance.
  return adopt_value(std::make_unique<RecordObject<Record>>(RecordObject<Record>{std::move(record)}));
}

// The shared path of both from_dict entries, so the fast and the ordinary call accept the same
// dicts and fail with the same ValueError. The record is wrapped only after the reader has
// accepted it, so a refused dict never yields an instance.
template <class Record, class Read>
py::object read_record_dict(py::handle data, const Read& read) {
  auto record = read_wire_dict(data, read);
  if (!record) throw_python(PyExc_ValueError, record.error());
  return adopt_record(std::move(*record));
}

// from_dict(data) with one dict by position, the common call, skips pybind11's dispatch;
// any other call takes the bound static method, which reports argument errors.
template <class Record, class Read>
struct FastFromDict {
  // Static, so there is one for each pair of Record and Read. call is a plain C function without a
  // closure and has nowhere else to keep its fallback.
  static inline SlowMethod slow;
  static PyObject* call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The test is for an exact dict: a dict subclass, a keyword call such as from_dict(data=d),
    // which has no positional argument, and a wrong argument count all take the slow way.
    if (nargs != 1 || kwnames != nullptr || !PyDict_CheckExact(args[0])) return call_slow_static(slow, args, nargs, kwnames);
    PyObject* out = nullptr;
    // out stays null if the reader throws, which is how a C function tells Python that an
    // exception is set. Read{} rebuilds the reader from its type alone, which works only for
    // lambdas without captures; a capturing reader would not compile.
    run_guarded([&] { out = read_record_dict<Record>(args[0], Read{}).release().ptr(); });
    return out;
  }
};

// The shared shape: no constructor, a static from_dict through the wire-dict reader,
// to_dict through the engine writer and json.loads, to_json as json.dumps of to_dict.
template <class Record, class Read, class Write>
py::class_<RecordObject<Record>> record_class(py::module_ module, ClassType& cell, const char* doc, Read read,
                                              Write write) {
  using Object = RecordObject<Record>;
  py::class_<Object> cls(module, cell.name(), doc, py::is_final());
  const std::string from_dict_doc =
      signature_doc("from_dict", "data",
                    "Reads a wire dict that carries an active top-level alg_id, re-verifying\n"
                    "the record's signature where it has one. Raises ValueError on any failure.");
  // The ordinary static method has to be defined before the fast one is installed over it, since
  // the fast one falls back on it.
  cls.def_static(
      "from_dict", [read](py::handle data) { return read_record_dict<Record>(data, read); }, py::arg("data"),
      from_dict_doc.c_str());
  using Fast = FastFromDict<Record, Read>;
  install_fast_static_method(cls, "from_dict", &Fast::call, Fast::slow, from_dict_doc);
  // Goes with adopt_value in adopt_record: instances that were never entered in the registry must
  // not be looked up there when they are freed.
  use_value_dealloc<Object>(cls);
  cls.def(
      "to_dict", [write](const Object& self) { return loads_or_raise(write(self.record)); },
      signature_doc("to_dict", "self", "The record's wire dict.").c_str());
  cls.def(
      "to_json",
      [write](const Object& self) {
        // The writer's text is not returned directly. It is parsed and dumped again so that
        // spacing and escaping are those of json.dumps, for example a space after each colon and
        // non-ASCII characters escaped.
        py::object dict = loads_or_raise(write(self.record));
        return cached_module(PyModuleId::Json).attr("dumps")(dict);
      },
      signature_doc("to_json", "self", "The record's wire dict as JSON text (json.dumps defaults).").c_str());
  return cls;
}

// Binds one read-only property. The getter sees the bare record, not the wrapper, and its result
// is converted to py::object, so one class can mix strings, lists, bools and None. The value is
// rebuilt on every read.
template <class Object, class Get>
void property(py::class_<Object>& cls, const char* name, Get get, const char* doc = nullptr) {
  cls.def_property_readonly(
      name, [get](const Object& self) -> py::object { return get(self.record); }, doc);
}

// render returns plain C++ text from the record; the conversion to a Python string happens here.
template <class Record, class Render>
void record_repr(py::class_<RecordObject<Record>>& cls, Render render) {
  cls.def(
      "__repr__", [render](const RecordObject<Record>& self) { return to_py_str(render(self.record)); },
      signature_doc("__repr__", "self, /").c_str());
}

// Projection records are written by their own writer, keys in field order.
template <class Record>
std::expected<std::string, qorv::QorvError> projection_json(const Record& record) {
  // This writer returns its text without an error path. Wrapping it in std::expected gives it the
  // same form as the writers that can fail, so record_class can pass either to loads_or_raise.
  return core::record_to_json(record);
}

constexpr const char* kDelegationDoc =
    "A signed QORV delegation lineage record (L2 parity).\n"
    "\n"
    "`from_dict` re-verifies the record under its embedded delegator key and refuses\n"
    "v1-legacy records. The `revoked` flag is outside the signed bytes: it reflects the\n"
    "state at projection time, and the delegation chain is the authoritative source of\n"
    "revocation. Verification does not establish that the delegator key is trusted:\n"
    "callers anchor keys out of band.";
constexpr const char* kAnchorDoc =
    "A signed QORV per-action audit anchor (L2 parity).\n"
    "\n"
    "Verification proves only that `signer_public_key` signed the anchor; callers\n"
    "anchor that key against a trusted root.";
constexpr const char* kAttestationDoc =
    "A signed QORV capability attestation (L2 parity).\n"
    "\n"
    "One attestation carries the whole capability list of one agent. `from_dict`\n"
    "checks the signature, not the validity window; callers anchor `issuer` and\n"
    "`signer_public_key` against a trusted root.";
constexpr const char* kGenesisDoc =
    "A signed QORV genesis lineage record (L2 parity).\n"
    "\n"
    "The record must be self-signed by the chain owner (`signer_public_key` equal to\n"
    "`public_key_hex`); callers anchor that key against a trusted root.";
constexpr const char* kEnvelopeDoc =
    "An QORV constraint envelope (L2 parity).\n"
    "\n"
    "`from_dict` verifies nothing: an envelope is accepted with or without a\n"
    "signature, and a signature it carries is not checked.";

}  // namespace

py::handle qorv_delegation_record_type(py::module_ module) {
  return delegation_class.get_or_create([&] {
    DocOptions options;
    // The first lambda is the reader, also used by type in FastFromDict, so it must stay free of
    // captures; the second is the writer behind to_dict and to_json. The record type is spelled
    // out because the reader takes auto.
    auto cls = record_class<qorv::DelegationRecord>(
        module, delegation_class, kDelegationDoc,
        [](auto json) { return qorv::delegation_record_from_dict_json(std::move(json)); },
        [](const qorv::DelegationRecord& r) { return qorv::delegation_record_dict_json(r); });
    using R = qorv::DelegationRecord;
    property(cls, "delegation_id", [](const R& r) { return to_py_str(r.delegation_id.hyphenated()); });
    property(cls, "delegator", [](const R& r) { return to_py_str(r.delegator); });
    property(cls, "delegate", [](const R& r) { return to_py_str(r.delegate); });
    property(cls, "capabilities", [](const R& r) { return action_names(r.capabilities); });
    // Not a stored field: each read builds a new envelope from the legacy constraints and resource
    // limits, using the current time. Two reads therefore give separate objects and may differ in
    // what depends on that time. A failed conversion raises RuntimeError from the property itself.
    property(cls, "constraints", [](const R& r) {
      auto envelope = qorv::envelope_from_legacy(r.constraints, r.resource_limits, core::Timestamp::now());
      if (!envelope) throw_python(PyExc_RuntimeError, envelope.error().to_string());
      return make_qorv_constraint_envelope(std::move(*envelope));
    });
    property(cls, "revoked", [](const R& r) { return py::bool_(r.revoked); });
    // The return type is written out because the two branches yield different types, None for a
    // delegation without a parent and a string otherwise.
    property(cls, "parent_delegation_id", [](const R& r) -> py::object {
      if (!r.parent_delegation_id) return py::none();
      return to_py_str(r.parent_delegation_id->hyphenated());
    });
    property(cls, "signature", [](const R& r) { return hex_text(r.signature); });
    property(cls, "signing_payload_version",
             [](const R& r) { return to_py_str(qorv::enum_name(r.signing_payload_version)); });
    // revoked is printed as lower-case true or false, unlike Python's own True and False, so the
    // text is for reading and not for evaluation.
    record_repr(cls, [](const R& r) {
      return "QorvDelegationRecord(delegation_id='" + r.delegation_id.hyphenated() + "', delegator='" + r.delegator +
             "', delegate='" + r.delegate + "', revoked=" + (r.revoked ? "true" : "false") + ")";
    });
    return finish_area_class(cls, false);
  });
}

py::handle qorv_audit_anchor_type(py::module_ module) {
  return anchor_class.get_or_create([&] {
    DocOptions options;
    // Here the writer is the record's general projection, so to_dict lists the fields in the order
    // that projection defines, while the reader is specific to anchors.
    auto cls = record_class<qorv::AuditAnchor>(
        module, anchor_class, kAnchorDoc,
        [](auto json) { return qorv::audit_anchor_from_dict_json(std::move(json)); },
        [](const qorv::AuditAnchor& r) { return projection_json(r); });
    using R = qorv::AuditAnchor;
    property(cls, "alg_id", [](const R& r) { return to_py_str(r.alg_id); });
    // event_id, actor, action, resource and prev_hash come from the nested event; Python sees them
    // flat beside the anchor's own fields.
    property(cls, "event_id", [](const R& r) { return to_py_str(r.event.event_id); });
    property(cls, "actor", [](const R& r) { return to_py_str(r.event.actor); });
    property(cls, "action", [](const R& r) { return to_py_str(r.event.action); });
    property(cls, "resource", [](const R& r) { return to_py_str(r.event.resource); });
    property(cls, "prev_hash", [](const R& r) { return optional_text(r.event.prev_hash); });
    property(cls, "reasoning_trace_hash", [](const R& r) { return optional_text(r.reasoning_trace_hash); });
    property(cls, "signer_public_key", [](const R& r) { return to_py_str(r.signer_public_key); });
    property(cls, "signature", [](const R& r) { return hex_text(r.signature); });
    record_repr(cls, [](const R& r) {
      return "QorvAuditAnchor(event_id='" + r.event.event_id + "', action='" + r.event.action + "', alg_id='" +
             r.alg_id + "')";
    });
    return finish_area_class(cls, false);
  });
}

py::handle qorv_capability_attestation_type(py::module_ module) {
  return attestation_class.get_or_create([&] {
    DocOptions options;
    auto cls = record_class<qorv::CapabilityAttestation>(
        module, attestation_class, kAttestationDoc,
        [](auto json) { return qorv::attestation_from_dict_json(std::move(json)); },
        [](const qorv::CapabilityAttestation& r) { return projection_json(r); });
    using R = qorv::CapabilityAttestation;
    property(cls, "alg_id", [](const R& r) { return to_py_str(r.alg_id); });
    property(cls, "agent_id", [](const R& r) { return to_py_str(r.agent_id); });
    property(cls, "capabilities", [](const R& r) { return text_list(r.capabilities); });
    // Unlike the other properties this one goes through JSON text, so the constraints arrive as
    // ordinary Python values. Changing the returned object does not change the attestation.
    property(cls, "constraints", [](const R& r) { return json_loads(core::record_to_json(r.constraints)); });
    property(cls, "issuer", [](const R& r) { return to_py_str(r.issuer); });
    // Both ends of the window are given as text and neither is compared with the current time
    // here; a caller who cares about expiry has to do that.
    property(cls, "valid_from", [](const R& r) { return to_py_str(offset_time(r.valid_from)); });
    property(cls, "valid_until", [](const R& r) { return to_py_str(offset_time(r.valid_until)); });
    property(cls, "signer_public_key", [](const R& r) { return to_py_str(r.signer_public_key); });
    property(cls, "signature", [](const R& r) { return hex_text(r.signature); });
    // Shows the number of capabilities instead of their names, so an attestation with three of
    // them prints capabilities=3.
    record_repr(cls, [](const R& r) {
      return "QorvCapabilityAttestation(agent_id='" + r.agent_id +
             "', capabilities=" + std::to_string(r.capabilities.size()) + ", alg_id='" + r.alg_id + "')";
    });
    return finish_area_class(cls, false);
  });
}

py::handle qorv_genesis_record_type(py::module_ module) {
  return genesis_class.get_or_create([&] {
    DocOptions options;
    auto cls = record_class<qorv::GenesisRecord>(
        module, genesis_class, kGenesisDoc,
        [](auto json) { return qorv::genesis_record_from_dict_json(std::move(json)); },
        [](const qorv::GenesisRecord& r) { return projection_json(r); });
    using R = qorv::GenesisRecord;
    property(cls, "alg_id", [](const R& r) { return to_py_str(r.alg_id); });
    property(cls, "org_id", [](const R& r) { return to_py_str(r.org_id); });
    property(cls, "public_key_hex", [](const R& r) { return to_py_str(r.public_key_hex); });
    property(cls, "created_at", [](const R& r) { return to_py_str(offset_time(r.created_at)); });
    // Genesis and delegation capabilities are action types and need action_names to become text,
    // whereas an attestation's are already strings and use text_list.
    property(cls, "capabilities", [](const R& r) { return action_names(r.capabilities); });
    property(cls, "signer_public_key", [](const R& r) { return to_py_str(r.signer_public_key); });
    property(cls, "signature", [](const R& r) { return hex_text(r.signature); });
    record_repr(cls, [](const R& r) { return "QorvGenesisRecord(org_id='" + r.org_id + "', alg_id='" + r.alg_id + "')"; });
    return finish_area_class(cls, false);
  });
}

py::handle qorv_constraint_envelope_type(py::module_ module) {
  return envelope_class.get_or_create([&] {
    DocOptions options;
    // The envelope has its own reader and writer pair, and its writer can fail, so to_dict and
    // to_json may raise RuntimeError. The same class also serves the constraints property of a
    // delegation.
    auto cls = record_class<qorv::ConstraintEnvelope>(
        module, envelope_class, kEnvelopeDoc,
        [](auto json) { return qorv::envelope_from_dict_json(std::move(json)); },
        [](const qorv::ConstraintEnvelope& e) { return qorv::envelope_dict_json(e); });
    using E = qorv::ConstraintEnvelope;
    property(cls, "envelope_id", [](const E& e) { return to_py_str(e.envelope_id.hyphenated()); });
    property(cls, "version", [](const E& e) { return to_py_str(e.version); });
    property(cls, "issuer", [](const E& e) { return to_py_str(e.issuer); });
    // Only the subject's id is exposed as a property; to_dict is the way to the envelope's full
    // wire form.
    property(cls, "subject_id", [](const E& e) { return to_py_str(e.subject.id); });
    property(cls, "context", [](const E& e) { return optional_text(e.context); });
    record_repr(cls, [](const E& e) {
      return "QorvConstraintEnvelope(envelope_id='" + e.envelope_id.hyphenated() + "', version='" + e.version +
             "', issuer='" + e.issuer + "')";
    });
    return finish_area_class(cls, false);
  });
}

namespace {

// Wraps a record the engine side already holds. No reader runs, so nothing is verified again on
// this path; the caller answers for the record being acceptable. The cell must be the one
// belonging to Record, which the compiler cannot check.
template <class Record>
py::object make_record(ClassType& cell, Record record) {
  (void)cell.get();  // the type must exist before its first instance
  return adopt_record(std::move(record));
}

}  // namespace

// Gives the caller a copy of the record, so engine code can keep or move it after the Python
// object is gone. The name identifies the argument in errors.
qorv::DelegationRecord qorv_delegation_record_argument(py::handle object, std::string_view name) {
  return instance_argument<DelegationObject>(object, delegation_class, name).record;
}
qorv::AuditAnchor qorv_audit_anchor_argument(py::handle object, std::string_view name) {
  return instance_argument<AnchorObject>(object, anchor_class, name).record;
}

// The make_ functions take their record by value and move it on, so a caller that is finished with
// its record can pass it with std::move and avoid a copy.
py::object make_qorv_delegation_record(qorv::DelegationRecord r) { return make_record(delegation_class, std::move(r)); }
py::object make_qorv_audit_anchor(qorv::AuditAnchor r) { return make_record(anchor_class, std::move(r)); }
py::object make_qorv_capability_attestation(qorv::CapabilityAttestation r) {
  return make_record(attestation_class, std::move(r));
}
py::object make_qorv_genesis_record(qorv::GenesisRecord r) { return make_record(genesis_class, std::move(r)); }
py::object make_qorv_constraint_envelope(qorv::ConstraintEnvelope e) { return make_record(envelope_class, std::move(e)); }

}  // namespace rudivir::python
