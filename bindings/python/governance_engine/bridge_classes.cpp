// ZelkBridge, the Python copy of a cross-boundary bridge, and the engine's bridge and
// share-policy methods: create, request, approve, reject, remove and list bridges, their
// lowest common ancestor, the cross-department access check, and share policies.
#include <fmt/format.h>

#include <string>
#include <utility>

#include "core/record.h"
#include "core/unicode_case.h"
#include "governance_engine/class_frame.h"
#include "governance_engine/governance_classes.h"
#include "toolkit/borrow.h"
#include "toolkit/sequence.h"
#include "validation.h"

namespace rudivir::python::governance_engine {
namespace {

// Not final: engine methods take instances of subclasses too. The path scopes are the
// only fields Python may change, under the exclusive borrow.
struct BridgeObject {
  // The record is held by value, so each Python object has its own copy and no tie to a bridge
  // stored in the engine.
  zelk::ZelkBridge value;
  // Mutable because reads take it too: the getters and tests receive a const object and still have
  // to mark it as borrowed.
  mutable BorrowFlag borrow;
};
// Shared by bridge_type, which fills the cell, and make_bridge, which needs it filled before it
// can make an instance.
ClassType bridge_class{"ZelkBridge"};

// The part up to the "--" line is the signature that Python's inspect tools read. The bindings do
// not check it against the py::arg defaults in bridge_type, so a changed default has to be changed
// in both places.
constexpr const char* kBridgeDoc =
    "ZelkBridge(id, role_a_address, role_b_address, bridge_type='Standing', bilateral=True, "
    "max_classification='Confidential')\n--\n\n"
    "A cross-boundary access bridge between two roles in different parts of the\n"
    "organisation, one-way or bilateral, up to a classification ceiling. A new bridge is\n"
    "active and approved, with no path scopes, review schedule, expiry or single use.\n"
    "\n"
    "The object is a copy: changing its read_paths or write_paths does not change a bridge\n"
    "the engine stores. A path scope is None (not path-scoped), an empty list (nothing is\n"
    "allowed) or a list of glob patterns (\"*\" within a segment, \"**\" across them).";

// The inverse of parse_bridge_type: each of the three texts returned here is accepted there.
std::string_view bridge_type_text(zelk::BridgeType type) {
  switch (type) {
    case zelk::BridgeType::Standing: return "standing";
    case zelk::BridgeType::Scoped: return "scoped";
    // AdHoc leaves the switch to share the last return, which also gives a result for a value
    // outside the enumerators. With no default label, a compiler can still warn when a new
    // enumerator is not handled; until then it would read as "ad_hoc".
    case zelk::BridgeType::AdHoc: break;
  }
  return "ad_hoc";
}

// Matches without regard to case. "Standing" is lowered to "standing" and matches, and "AdHoc"
// becomes "adhoc", the second spelling of that type; "ad-hoc" matches nothing and raises
// ValueError.
zelk::BridgeType parse_bridge_type(std::string_view text) {
  auto lowered = core::unicode_to_lower(text);
  // The view points into `lowered`, which therefore has to stay alive through the comparisons.
  // When lowering yields no value, the text is compared as it was given.
  const std::string_view lower = lowered ? std::string_view(*lowered) : text;
  if (lower == "standing") return zelk::BridgeType::Standing;
  if (lower == "scoped") return zelk::BridgeType::Scoped;
  if (lower == "ad_hoc" || lower == "adhoc") return zelk::BridgeType::AdHoc;
  // Quotes the caller's own spelling, not the lowered one. No return follows, so throw_python must
  // not come back.
  throw_python(PyExc_ValueError, fmt::format("unknown bridge type: '{}'", text));
}

// Turns a failed parse into a ValueError that carries the parser's message alone, without the name
// of the argument it came from.
governance::Address parsed_address(std::string_view text) {
  auto address = governance::Address::parse(text);
  if (!address) throw_python(PyExc_ValueError, address.error().message());
  return std::move(*address);
}

py::object optional_time(const std::optional<core::Timestamp>& t) {
  if (!t) return py::none();
  return to_py_str(property_time(*t));
}

// Keeps the two empty cases apart: an absent scope reads as None, while a present scope without
// patterns reads as an empty list, which allows nothing.
py::object optional_paths(const std::optional<std::vector<std::string>>& paths) {
  if (!paths) return py::none();
  return text_list(*paths);
}

// A read of the bridge under its shared borrow.
template <typename Get>
void bridge_getter(py::class_<BridgeObject>& cls, const char* name, Get get, const char* doc = "") {
  cls.def_property_readonly(
      name,
      [get](const BridgeObject& self) -> py::object {
        // Held until the Python object has been built from the record, so no setter can replace a
        // field halfway through the read.
        SharedBorrow borrow(self.borrow);
        return get(self.value);
      },
      doc);
}

using PathsMember = std::optional<std::vector<std::string>> zelk::ZelkBridge::*;

// One getter and setter pair serves both scopes, with the pointer to member choosing the field.
// The getter builds its list from the stored patterns, so appending to that list leaves the bridge
// as it was; a change needs an assignment such as bridge.read_paths = [...].
void path_scope(py::class_<BridgeObject>& cls, const char* name, PathsMember member, const char* doc) {
  cls.def_property(
      name,
      [member](const BridgeObject& self) -> py::object {
        SharedBorrow borrow(self.borrow);
        return optional_paths(self.value.*member);
      },
      [member](BridgeObject& self, py::handle paths) {
        std::optional<std::vector<std::string>> scope;
        // None skips the extraction and leaves `scope` empty, which removes the path scoping. An
        // empty list gives a present but empty scope, the opposite effect.
        if (!paths.is_none()) scope = argument("paths", [&] { return extract_str_sequence(paths); });
        // Taken only after the sequence has been read. Reading it can run Python code that looks
        // at this same bridge, which would clash with an exclusive borrow, and a failed extraction
        // leaves the old scope in place.
        ExclusiveBorrow borrow(self.borrow);
        self.value.*member = std::move(scope);
      },
      doc);
}

// Like bridge_getter, but for questions asked by a method call. The docstring is a temporary that
// lives to the end of the statement, which is enough because pybind11 copies it.
template <typename Test>
void bridge_test(py::class_<BridgeObject>& cls, const char* name, Test test, const char* doc) {
  cls.def(
      name,
      [test](const BridgeObject& self) {
        SharedBorrow borrow(self.borrow);
        return test(self.value);
      },
      signature_doc(name, "$self", doc).c_str());
}

template <typename Test>
void path_test(py::class_<BridgeObject>& cls, const char* name, Test test, const char* doc) {
  cls.def(
      name,
      [test](const BridgeObject& self, py::handle path) {
        // Extracted before the borrow, so a wrong argument type fails without touching the bridge.
        // The view does not own its text; the argument object outlives the call.
        std::string_view text = argument("path", [&] { return extract_str(path); });
        SharedBorrow borrow(self.borrow);
        return test(self.value, text);
      },
      py::arg("path"), signature_doc(name, "$self, path", doc).c_str());
}

// Takes the vector by value so that each record can be moved into its Python object. The order of
// the vector is kept, and an empty vector gives an empty list.
py::list bridge_list(std::vector<zelk::ZelkBridge> bridges) {
  py::list out(bridges.size());
  for (std::size_t i = 0; i < bridges.size(); ++i) out[i] = make_bridge(std::move(bridges[i]));
  return out;
}



}  // namespace

// The new object starts with a fresh borrow flag of its own. The type has to exist first, so
// bridge_type must have run before any engine method returns a bridge.
py::object make_bridge(zelk::ZelkBridge bridge) { return make_instance<BridgeObject>(bridge_class, std::move(bridge)); }

// Returns a reference into the Python object, valid only while that object lives. No borrow is
// taken here: a caller that reads the record takes the shared borrow itself, as request_bridge
// does.
const zelk::ZelkBridge& bridge_argument(std::string_view name, py::handle object) {
  // The lambda's explicit reference return type matters. Without it the lambda would return a
  // copy, and the function would hand out a reference to a temporary.
  return argument(name, [&]() -> const zelk::ZelkBridge& {
    if (!py::isinstance<BridgeObject>(object)) throw_not_instance(object, "ZelkBridge");
    return object.cast<const BridgeObject&>().value;
  });
}

py::handle bridge_type(py::module_ module) {
  return bridge_class.get_or_create([&] {
    DocOptions options;
    using B = zelk::ZelkBridge;
    py::class_<BridgeObject> cls(module, "ZelkBridge", kBridgeDoc);
    // All six arguments are first converted to plain values, and only then are the addresses, type
    // and level parsed. A max_classification that is not a string is thus reported before a
    // malformed role_a_address. The parameters are bare handles so that each conversion can name
    // its argument in the error.
    cls.def(py::init([](py::handle id, py::handle role_a_address, py::handle role_b_address, py::handle bridge_type,
                        py::handle bilateral, py::handle max_classification) {
              // Built on the heap and handed to pybind11 as the instance's holder, so the record
              // is not copied again. If a later step throws, the half-filled object is freed here.
              auto object = std::make_unique<BridgeObject>();
              B& b = object->value;
              b.id = argument("id", [&] { return extract_string(id); });
              std::string_view a_text = text_arg("role_a_address", role_a_address);
              std::string_view b_text = text_arg("role_b_address", role_b_address);
              std::string_view type_text = text_arg("bridge_type", bridge_type);
              b.bilateral = argument("bilateral", [&] { return extract_bool(bilateral); });
              std::string_view level_text = text_arg("max_classification", max_classification);
              b.role_a_address = parsed_address(a_text);
              b.role_b_address = parsed_address(b_text);
              b.bridge_type = parse_bridge_type(type_text);
              b.max_classification = py_parse_classification_level(level_text);
              // These two are set by hand, since a bridge built in Python starts usable. Fields
              // not assigned in this constructor keep the defaults of the record.
              b.active = true;
              b.approval_status = zelk::BridgeApprovalStatus::approved();
              return object;
            }),
            py::arg("id"), py::arg("role_a_address"), py::arg("role_b_address"), py::arg("bridge_type") = "Standing",
            py::arg("bilateral") = true, py::arg("max_classification") = "Confidential");
    bridge_getter(cls, "id", [](const B& b) -> py::object { return to_py_str(b.id); });
    // Rendered from the parsed address, not from the text given to the constructor.
    bridge_getter(cls, "role_a_address", [](const B& b) -> py::object { return to_py_str(b.role_a_address.to_string()); });
    bridge_getter(cls, "role_b_address", [](const B& b) -> py::object { return to_py_str(b.role_b_address.to_string()); });
    bridge_getter(cls, "bilateral", [](const B& b) -> py::object { return py::bool_(b.bilateral); });
    bridge_getter(cls, "active", [](const B& b) -> py::object { return py::bool_(b.active); });
    // The text is the canonical one, so a bridge made with the default 'Standing' reads back as
    // "standing".
    bridge_getter(cls, "bridge_type", [](const B& b) -> py::object { return to_py_str(bridge_type_text(b.bridge_type)); },
                  "\"standing\", \"scoped\" or \"ad_hoc\".");
    bridge_getter(cls, "approval_status",
                  [](const B& b) -> py::object { return make_bridge_approval_status(b.approval_status); });
    bridge_getter(cls, "approved_by", [](const B& b) -> py::object { return optional_text(b.approved_by); });
    bridge_getter(cls, "approved_at", [](const B& b) -> py::object { return optional_time(b.approved_at); });
    // The return type is spelled out because None and a string are different C++ types, and a
    // lambda cannot deduce one type from both. The same holds for review_interval_days.
    bridge_getter(cls, "lca_address", [](const B& b) -> py::object {
      if (!b.lca_address) return py::none();
      return to_py_str(b.lca_address->to_string());
    });
    path_scope(cls, "read_paths", &B::read_paths, "Glob patterns of the paths readable through the bridge, or None.");
    path_scope(cls, "write_paths", &B::write_paths, "Glob patterns of the paths writable through the bridge, or None.");
    bridge_getter(cls, "one_time_use", [](const B& b) -> py::object { return py::bool_(b.one_time_use); });
    bridge_getter(cls, "review_interval_days", [](const B& b) -> py::object {
      if (!b.review_interval_days) return py::none();
      return py::int_(*b.review_interval_days);
    });
    bridge_getter(cls, "last_reviewed_at", [](const B& b) -> py::object { return optional_time(b.last_reviewed_at); });
    // Looks only at next_review_at, not at the last review plus the interval. A bridge with no
    // next review is never overdue, and one due at exactly this moment is not overdue yet.
    bridge_test(
        cls, "is_review_overdue",
        [](const B& b) { return b.next_review_at && *b.next_review_at < core::Timestamp::now(); },
        "Whether the next review is due before now.");
    // Both parts are needed: a recorded use does not expire a bridge that may be used many times.
    bridge_test(
        cls, "is_one_time_expired", [](const B& b) { return b.one_time_use && b.used_at.has_value(); },
        "Whether a single-use bridge has been used.");
    // The clock is read at each call, so the answer can change between two calls on an unchanged
    // object.
    bridge_test(
        cls, "is_usable", [](const B& b) { return b.is_usable(core::Timestamp::now()); },
        "Active, approved, not expired, not a spent single use, not suspended by an overdue review.");
    path_test(
        cls, "path_allowed_for_read", [](const B& b, std::string_view path) { return b.path_allowed_for_read(path); },
        "Whether read_paths allows the path; a path with a '..' segment never.");
    path_test(
        cls, "path_allowed_for_write", [](const B& b, std::string_view path) { return b.path_allowed_for_write(path); },
        "Whether write_paths allows the path; a path with a '..' segment never.");
    cls.def(
        "__repr__",
        [](const BridgeObject& self) {
          SharedBorrow borrow(self.borrow);
          const B& b = self.value;
          // The flags print as true and false, not as Python's True and False, so a new bilateral
          // bridge shows bilateral=true, active=true.
          return to_py_str(fmt::format("ZelkBridge(id='{}', bilateral={}, active={}, status='{}')", b.id,
                                       bool_text(b.bilateral), bool_text(b.active), zelk::display_text(b.approval_status)));
        },
        signature_doc("__repr__", "self, /").c_str());
    return finish_class(cls, true);
  });
}

// Called while the engine class is being built. The methods share one pattern: convert the
// arguments, call the engine, and let engine_result unwrap the outcome. They take a const
// EngineObject even where they change stored bridges, because the wrapper holds only a pointer and
// its constness does not reach the engine.
void define_bridge_methods(py::class_<EngineObject>& cls) {
  cls.def(
      "create_bridge",
      [](const EngineObject& self, py::handle bridge_json) {
        auto bridge = core::record_from_json<zelk::ZelkBridge>(text_arg("bridge_json", bridge_json));
        // Malformed JSON stops here, before the engine is called, and the prefix sets it apart
        // from an error of the engine itself.
        if (!bridge) throw_python(PyExc_ValueError, "invalid bridge JSON: " + bridge.error().to_string());
        engine_result(self.engine->create_bridge(std::move(*bridge)));
      },
      py::arg("bridge_json"),
      signature_doc("create_bridge", "$self, bridge_json",
                    "Stores an already approved bridge given as JSON; a pending one goes through\n"
                    "request_bridge instead.")
          .c_str());
  cls.def(
      "request_bridge",
      [](const EngineObject& self, py::handle bridge) {
        // Declared outside the inner block so that it outlives the borrow taken there.
        zelk::ZelkBridge copy;
        {
          // The type check has to come before the cast on the next line, which assumes a bridge
          // object.
          const zelk::ZelkBridge& given = bridge_argument("bridge", bridge);
          // Covers just the copy, since a setter could otherwise replace a path scope during it.
          // The block ends the borrow before the engine is called, so the object is free again
          // while the engine works.
          SharedBorrow borrow(bridge.cast<const BridgeObject&>().borrow);
          copy = given;
        }
        return to_py_str(engine_result(self.engine->request_bridge(std::move(copy))));
      },
      py::arg("bridge"),
      signature_doc("request_bridge", "$self, bridge",
                    "Stores a copy of the bridge as pending approval, with the lowest common ancestor of\n"
                    "its two roles; returns its id. The object passed in is not changed.")
          .c_str());
  cls.def(
      "approve_bridge",
      [](const EngineObject& self, py::handle bridge_id, py::handle approver_address) {
        std::string_view id = text_arg("bridge_id", bridge_id);
        std::string_view approver = text_arg("approver_address", approver_address);
        engine_result(self.engine->approve_bridge(id, approver));
      },
      py::arg("bridge_id"), py::arg("approver_address"),
      signature_doc("approve_bridge", "$self, bridge_id, approver_address",
                    "Approves a pending bridge; the approver must sit at or above its LCA.")
          .c_str());
  cls.def(
      "reject_bridge",
      [](const EngineObject& self, py::handle bridge_id, py::handle rejector_address, py::handle reason) {
        // The texts are read in the order of the parameters, so with several wrong types the first
        // one is reported and the engine is not called.
        std::string_view id = text_arg("bridge_id", bridge_id);
        std::string_view rejector = text_arg("rejector_address", rejector_address);
        std::string_view why = text_arg("reason", reason);
        engine_result(self.engine->reject_bridge(id, rejector, why));
      },
      py::arg("bridge_id"), py::arg("rejector_address"), py::arg("reason"),
      signature_doc("reject_bridge", "$self, bridge_id, rejector_address, reason",
                    "Rejects a pending bridge with a reason; the rejector must sit at or above its LCA.")
          .c_str());
  cls.def(
      "remove_bridge",
      [](const EngineObject& self, py::handle bridge_id) {
        engine_result(self.engine->remove_bridge(text_arg("bridge_id", bridge_id)));
      },
      py::arg("bridge_id"),
      signature_doc("remove_bridge", "$self, bridge_id", "Removes the bridge; an unknown id is not an error.").c_str());
  cls.def(
      "list_bridges", [](const EngineObject& self) { return bridge_list(engine_result(self.engine->list_bridges())); },
      signature_doc("list_bridges", "$self", "Copies of every stored bridge, by ascending id.").c_str());
  // The engine makes this choice. It is narrower than is_review_overdue on a copy, which does not
  // look at whether the bridge is active.
  cls.def(
      "overdue_bridges",
      [](const EngineObject& self) { return bridge_list(engine_result(self.engine->overdue_bridges())); },
      signature_doc("overdue_bridges", "$self", "The active bridges whose next review is in the past.").c_str());
  cls.def(
      "compute_bridge_lca",
      [](const EngineObject& self, py::handle role_a, py::handle role_b) {
        std::string_view a = text_arg("role_a", role_a);
        std::string_view b = text_arg("role_b", role_b);
        // Gives an address object, whereas lca_address of a bridge gives the same kind of address
        // as text.
        return make_address(engine_result(self.engine->compute_bridge_lca(a, b)));
      },
      py::arg("role_a"), py::arg("role_b"),
      signature_doc("compute_bridge_lca", "$self, role_a, role_b",
                    "The lowest common ancestor of two roles of the organisation, as a ZelkAddress.")
          .c_str());
  cls.def(
      "verify_bridge_access",
      [](const EngineObject& self, py::handle source_address, py::handle target_address, py::handle action) {
        std::string_view source = text_arg("source_address", source_address);
        std::string_view target = text_arg("target_address", target_address);
        std::string_view act = text_arg("action", action);
        // Both addresses are checked by name before the engine sees them, the source first, so two
        // bad addresses report source_address. The action gets no check here beyond being text.
        validate_dtr_address("source_address", source);
        validate_dtr_address("target_address", target);
        return make_verdict(engine_result(self.engine->verify_bridge_access(source, target, act)));
      },
      py::arg("source_address"), py::arg("target_address"), py::arg("action"),
      signature_doc("verify_bridge_access", "$self, source_address, target_address, action",
                    "Whether an action may cross from the source role's department to the target's:\n"
                    "the same department passes; otherwise the role envelope stored at their LCA must\n"
                    "allow bridges. No stored bridge is consulted.")
          .c_str());
  cls.def(
      "create_ksp",
      [](const EngineObject& self, py::handle ksp_json) {
        auto policy = core::record_from_json<zelk::KnowledgeSharePolicy>(text_arg("ksp_json", ksp_json));
        if (!policy) throw_python(PyExc_ValueError, "invalid KSP JSON: " + policy.error().to_string());
        engine_result(self.engine->create_ksp(std::move(*policy)));
      },
      py::arg("ksp_json"),
      signature_doc("create_ksp", "$self, ksp_json",
                    "Stores a knowledge-share policy given as JSON; both units must hold a node.")
          .c_str());
  cls.def(
      "get_ksps",
      [](const EngineObject& self) {
        auto policies = engine_result(self.engine->list_ksps());
        std::string out;
        // Only a guess at the size, to save reallocations: three policies reserve 64 + 256 * 3 =
        // 832 bytes. Longer output still grows the string as needed.
        out.reserve(64 + 256 * policies.size());
        out += '[';
        for (std::size_t i = 0; i < policies.size(); ++i) {
          // A comma goes before each element but the first, so no policies give "[]" and two give
          // "[A,B]".
          if (i) out += ',';
          core::record_to_json(out, policies[i]);
        }
        out += ']';
        return to_py_str(out);
      },
      signature_doc("get_ksps", "$self", "Every stored share policy as one JSON array, by ascending id.").c_str());
}

}  // namespace rudivir::python::governance_engine
