/*
 * Converts between canonical-anchor JSON, the engine's CanonicalAnchorEntry and a Python object
 * that owns one entry. `from_json` reads the text into private record structs, moves their fields
 * into an entry and wraps it with make_audit_anchor; canonical_json writes the opposite direction
 * by hand. Parsing leaves the hash unchecked, and verify_hash is the step that recomputes it. The
 * class must have been created through audit_anchor_type before make_audit_anchor runs. Methods of
 * an instance only read its entry, under a shared borrow of the object's flag.
 */
#include "audit_anchor.h"

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/json.h"
#include "core/json_text.h"
#include "core/record.h"
#include "registration.h"
#include "toolkit/binding.h"

namespace rudivir::python {
namespace {

// The JSON shape of an anchor: {"input": {...ten fields...}, "hash": "..."}.
struct AnchorInputRecord {
  std::string anchor_id;
  std::uint64_t sequence = 0;
  std::string previous_hash;
  std::string agent_id;
  std::string action;
  std::string verification_level;
  std::string envelope_id;
  std::string result;
  std::string timestamp;
  std::optional<core::JsonText> metadata;  // exact text: u64 integers are kept
};

// The outer level of the JSON. It lives only during from_json; entry_from_record empties it into
// the flat engine entry.
struct AnchorRecord {
  AnchorInputRecord input;
  std::string hash;
};

}  // namespace
}  // namespace rudivir::python

// Explicit specializations must be declared before the first use that would instantiate the
// template, so both traits come ahead of from_json, which instantiates the reader for
// AnchorRecord. They stand outside the unnamed namespace because they belong to rudivir::core.
template <>
struct rudivir::core::RecordTraits<rudivir::python::AnchorInputRecord> {
  using R = rudivir::python::AnchorInputRecord;
  static constexpr std::string_view name = "AnchorInput";
  // Pairs each JSON member name with the struct field it fills. A new field needs an entry here as
  // well as a line in entry_from_record and in canonical_json, or it is lost on the way in or out.
  static constexpr auto fields = std::make_tuple(
      field("anchor_id", &R::anchor_id), field("sequence", &R::sequence),
      field("previous_hash", &R::previous_hash), field("agent_id", &R::agent_id),
      field("action", &R::action), field("verification_level", &R::verification_level),
      field("envelope_id", &R::envelope_id), field("result", &R::result),
      field("timestamp", &R::timestamp), field("metadata", &R::metadata));
};

template <>
struct rudivir::core::RecordTraits<rudivir::python::AnchorRecord> {
  using R = rudivir::python::AnchorRecord;
  static constexpr std::string_view name = "AuditAnchor";
  // Declared for the outer object only; the traits of the inner input record do not set it.
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::make_tuple(field("input", &R::input), field("hash", &R::hash));
};

// Built by appending: GCC 12 reports a false -Warray-bounds on the generic
// "struct " + name concatenation when it is inlined here.
template <>
std::string rudivir::core::internal::struct_expected<rudivir::python::AnchorInputRecord>() {
  // Yields "struct AnchorInput". The name is read from the traits, so the two cannot drift apart.
  std::string text = "struct ";
  text += RecordTraits<rudivir::python::AnchorInputRecord>::name;
  return text;
}
template <>
std::string rudivir::core::internal::struct_expected<rudivir::python::AnchorRecord>() {
  std::string text = "struct ";
  text += RecordTraits<rudivir::python::AnchorRecord>::name;
  return text;
}

namespace rudivir::python {
namespace {

constexpr const char* kAuditAnchorDoc =
    "A canonical-anchor audit entry — the cross-SDK form of a single anchor in\n"
    "the ZELK audit chain.\n"
    "\n"
    "Each anchor pins its anchor id, sequence number, previous hash, agent id,\n"
    "action, verification level, envelope id, result, timestamp and optional\n"
    "metadata, together with the SHA-256 of their canonical input string. The\n"
    "hash is computed by the shared canonical-anchor routine, so every SDK\n"
    "agrees on it byte for byte.\n"
    "\n"
    "Parse anchors from their canonical JSON with `AuditAnchor.from_json`; parsing\n"
    "does not check the hash, `verify_hash()` does.";

// What a Python instance holds. The entry is owned by value, so an anchor stays valid whatever
// becomes of the source it was made from; `borrow` is the flag each method takes before it touches
// the entry.
struct AuditAnchorObject {
  audit_anchor::CanonicalAnchorEntry entry;
  BorrowFlag borrow;
};

ClassType audit_anchor_class{"AuditAnchor"};

// Consumes the record: the strings are moved, not copied, so the caller must not read them
// afterwards. The nested input and the outer hash end up side by side in one entry.
audit_anchor::CanonicalAnchorEntry entry_from_record(AnchorRecord&& record) {
  audit_anchor::CanonicalAnchorEntry entry;
  AnchorInputRecord& in = record.input;
  entry.anchor_id = std::move(in.anchor_id);
  entry.sequence = in.sequence;
  entry.previous_hash = std::move(in.previous_hash);
  entry.agent_id = std::move(in.agent_id);
  entry.action = std::move(in.action);
  entry.verification_level = std::move(in.verification_level);
  entry.envelope_id = std::move(in.envelope_id);
  entry.result = std::move(in.result);
  entry.timestamp = std::move(in.timestamp);
  // JSON null and an absent member both mean no metadata.
  if (in.metadata && !in.metadata->is_null()) entry.metadata = std::move(in.metadata);
  entry.hash = std::move(record.hash);
  return entry;
}

// Writes one string member with a trailing comma, for example "action":"read", and so must always
// be followed by another member. Both name and text are escaped as JSON strings.
void append_member(std::string& out, std::string_view name, std::string_view text) {
  core::write_json_string(out, name);
  out += ':';
  core::write_json_string(out, text);
  out += ',';
}

// {"input":{...},"hash":...}: members in declaration order, metadata always present.
std::string canonical_json(const audit_anchor::CanonicalAnchorEntry& e) {
  std::string out = "{\"input\":{";
  append_member(out, "anchor_id", e.anchor_id);
  // Written by hand because append_member would quote the value: sequence 7 has to come out as the
  // number 7, not as the string "7".
  out += "\"sequence\":";
  out += std::to_string(e.sequence);
  out += ',';
  append_member(out, "previous_hash", e.previous_hash);
  append_member(out, "agent_id", e.agent_id);
  append_member(out, "action", e.action);
  append_member(out, "verification_level", e.verification_level);
  append_member(out, "envelope_id", e.envelope_id);
  append_member(out, "result", e.result);
  append_member(out, "timestamp", e.timestamp);
  out += "\"metadata\":";
  if (e.metadata) {
    // The metadata is already JSON text, so it goes in unquoted; passing it through
    // write_json_string would turn an object into a string.
    out += e.metadata->text();
  } else {
    // Reading this null back gives an entry without metadata again, since entry_from_record treats
    // null as absent.
    out += "null";
  }
  out += "},\"hash\":";
  core::write_json_string(out, e.hash);
  out += '}';
  return out;
}

// The first eight bytes of the hash when they end on a character boundary, else
// nothing.
std::string_view hash_prefix(std::string_view hash) {
  // from_json accepts a hash of any length, so a short one can get here; the repr then shows only
  // the ellipsis.
  if (hash.size() < 8) return {};
  // UTF-8 continuation bytes have the top bits 10, so a byte 0xA9 masked with 0xC0 gives 0x80 and
  // means that a cut at eight would split a character. The hex digit 'a' is 0x61, which gives 0x40
  // and passes. The size test comes first because a hash of exactly eight bytes has no byte at
  // index 8.
  if (hash.size() > 8 && (static_cast<unsigned char>(hash[8]) & 0xC0) == 0x80) return {};
  return hash.substr(0, 8);
}

// Defines one read-only str property. `get` is captured by copy because the property outlives this
// call, and the Python string is built while the borrow is still held, since `get` hands back a
// reference into the entry.
template <typename Getter>
void text_getter(py::class_<AuditAnchorObject>& cls, const char* name, const char* doc, Getter get) {
  cls.def_property_readonly(
      name,
      [get](AuditAnchorObject& self) {
        SharedBorrow borrow(self.borrow);
        return to_py_str(get(self.entry));
      },
      doc);
}

void define_members(py::class_<AuditAnchorObject>& cls) {
  using Entry = audit_anchor::CanonicalAnchorEntry;
  // The explicit reference return type matters in this and the following getters: without it the
  // lambda would return a copy of the string.
  text_getter(cls, "hash", "Lowercase-hex SHA-256 of this anchor's canonical input string.",
              [](const Entry& e) -> const std::string& { return e.hash; });
  text_getter(cls, "previous_hash", "Lowercase-hex SHA-256 of the previous anchor in the chain.",
              [](const Entry& e) -> const std::string& { return e.previous_hash; });
  text_getter(cls, "anchor_id", "Anchor identifier.",
              [](const Entry& e) -> const std::string& { return e.anchor_id; });
  text_getter(cls, "agent_id", "The agent identifier captured at anchor time.",
              [](const Entry& e) -> const std::string& { return e.agent_id; });
  text_getter(cls, "action", "The action name captured at anchor time.",
              [](const Entry& e) -> const std::string& { return e.action; });
  text_getter(cls, "verification_level",
              "The verification level captured at anchor time (e.g. \"AUTO_APPROVED\").",
              [](const Entry& e) -> const std::string& { return e.verification_level; });
  text_getter(cls, "envelope_id", "Envelope identifier (empty string renders an empty positional slot).",
              [](const Entry& e) -> const std::string& { return e.envelope_id; });
  text_getter(cls, "result", "The result captured at anchor time (e.g. \"success\").",
              [](const Entry& e) -> const std::string& { return e.result; });
  text_getter(cls, "timestamp", "ISO 8601 timestamp in UTC with explicit `+00:00` offset.",
              [](const Entry& e) -> const std::string& { return e.timestamp; });
  cls.def_property_readonly(
      "sequence",
      [](AuditAnchorObject& self) {
        SharedBorrow borrow(self.borrow);
        return self.entry.sequence;
      },
      "Monotonic sequence number within the chain.");

  cls.def(
      "metadata_json",
      [](AuditAnchorObject& self) {
        SharedBorrow borrow(self.borrow);
        // Absent metadata gives the four-character text null, not Python's None, so the result is
        // a str in both cases and can be handed to a JSON parser.
        if (!self.entry.metadata) return to_py_str("null");
        return to_py_str(self.entry.metadata->text());
      },
      signature_doc("metadata_json", "self", "The metadata as JSON text, or \"null\" when absent.").c_str());

  cls.def(
      "to_json",
      [](AuditAnchorObject& self) {
        SharedBorrow borrow(self.borrow);
        return to_py_str(canonical_json(self.entry));
      },
      signature_doc("to_json", "self", "The anchor's canonical JSON text.").c_str());

  cls.def_static(
      "from_json",
      [](py::handle json_str) {
        // Extraction runs inside `argument` so that a failure is reported against the parameter
        // json_str.
        std::string_view text = argument("json_str", [&] { return extract_str(json_str); });
        auto record = core::record_from_json<AnchorRecord>(text);
        // Malformed text and a wrong shape both end here as ValueError, with the reader's own
        // message appended.
        if (!record) throw_python(PyExc_ValueError, "invalid AuditAnchor JSON: " + record.error().to_string());
        return make_audit_anchor(entry_from_record(std::move(*record)));
      },
      py::arg("json_str"),
      signature_doc("from_json", "json_str",
                    "Parses an anchor from its canonical JSON. The hash is kept as given; use "
                    "`verify_hash()` to check it.")
          .c_str());

  cls.def(
      "verify_hash",
      [](AuditAnchorObject& self) {
        SharedBorrow borrow(self.borrow);
        const audit_anchor::CanonicalAnchorEntry& e = self.entry;
        // A rejected shape raises before any hash is computed, so the two ValueErrors of this
        // method can be told apart by their text.
        auto preimage = audit_anchor::canonical_anchor_preimage(e.anchor_id, e);
        if (!preimage) {
          throw_python(PyExc_ValueError,
                       "AuditAnchor canonical-input shape rejected: " + preimage.error().to_string());
        }
        // An exact text comparison: a stored hash with the same digits in another letter case
        // counts as a mismatch.
        if (audit_anchor::sha256_hex(*preimage) != e.hash) {
          std::string message = "AuditAnchor hash mismatch for anchor_id=";
          core::append_debug_str(message, e.anchor_id);
          message += " sequence=" + std::to_string(e.sequence);
          message += " — stored hash does not match sha256(canonical_input(input))";
          throw_python(PyExc_ValueError, message);
        }
        // False is never returned; a caller learns of a failure only through the exception.
        return true;
      },
      signature_doc("verify_hash", "self",
                    "Recomputes the canonical hash and compares it with the stored one.\n\nReturns True, "
                    "or raises ValueError on a mismatch or a metadata value that is not an object.")
          .c_str());

  cls.def(
      "__repr__",
      [](AuditAnchorObject& self) {
        SharedBorrow borrow(self.borrow);
        // Sequence 7, action read and a hash starting 0a1b2c3d4e give AuditAnchor(seq=7,
        // action='read', hash='0a1b2c3d…').
        std::string out = "AuditAnchor(seq=" + std::to_string(self.entry.sequence) + ", action='";
        out += self.entry.action;
        out += "', hash='";
        out += hash_prefix(self.entry.hash);
        out += "\u2026')";
        return to_py_str(out);
      },
      signature_doc("__repr__", "self").c_str());
}

}  // namespace

py::handle audit_anchor_type(py::module_ module) {
  return audit_anchor_class.get_or_create([&] {
    DocOptions options;
    py::class_<AuditAnchorObject> cls(module, "AuditAnchor", kAuditAnchorDoc);
    define_members(cls);
    set_class_module(cls, "builtins");
    // Leaves from_json and make_audit_anchor as the ways to obtain an instance, so each one starts
    // with a filled entry.
    forbid_python_construction(cls);
    return py::object(cls);
  });
}

py::object make_audit_anchor(audit_anchor::CanonicalAnchorEntry entry) {
  (void)audit_anchor_class.get();  // the type must exist before its first instance
  // The unique_ptr passes ownership to the Python object, which frees the entry when it is
  // collected.
  auto object = std::make_unique<AuditAnchorObject>();
  object->entry = std::move(entry);
  return py::cast(std::move(object));
}

audit_anchor::ConformanceVectorInput audit_anchor_record(std::string_view name, py::handle object) {
  return argument(name, [&] {
    // Checked ahead of the cast so that a wrong object raises the TypeError built here rather than
    // pybind11's own cast error.
    if (!py::isinstance<AuditAnchorObject>(object)) throw_not_instance(object, "AuditAnchor");
    auto& anchor = object.cast<AuditAnchorObject&>();
    SharedBorrow borrow(anchor.borrow);
    // The lambda's return type is deduced by value, so this copies the input part of the entry,
    // and does so before the borrow ends. The caller's copy is independent of the Python object.
    return static_cast<const audit_anchor::ConformanceVectorInput&>(anchor.entry);
  });
}

void register_audit_anchor_class(py::module_& module) {
  add_to_module(module, "AuditAnchor", audit_anchor_type(module));
}

}  // namespace rudivir::python
