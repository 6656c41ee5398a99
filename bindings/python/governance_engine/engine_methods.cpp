// The methods of ZelkGovernanceEngine: action verification, access checks and
// explanations, envelopes, clearances and contexts, organisation queries and vacancy
// designations. Each converts its arguments, runs the binding's own checks, calls one
// engine operation and wraps the copied result; the interpreter lock stays held (these
// are short in-memory calls), and no engine lock is held while Python objects are built.
#include <fmt/format.h>

#include <string>
#include <utility>

#include "governance_engine/class_frame.h"
#include "governance_engine/governance_classes.h"
#include "toolkit/sequence.h"
#include "validation.h"
#include "zelk/envelope_json.h"

namespace rudivir::python::governance_engine {
namespace {

using Engine = zelk::ZelkGovernanceEngine;



// None becomes nullopt, so the engine can tell "not given" from a given text. The returned view
// does not own its characters, so it is meant for use within the call that received the object.
std::optional<std::string_view> optional_text_arg(const char* name, py::handle object) {
  if (object.is_none()) return std::nullopt;
  return text_arg(name, object);
}

// A checked address argument: converted, then put to the text check under its name.
std::string_view address_arg(const char* name, py::handle object) {
  // The type conversion runs before the address check, so an object of the wrong type is reported
  // as such and the check is not reached.
  std::string_view text = text_arg(name, object);
  validate_dtr_address(name, text);
  return text;
}

// None yields an empty context, the same as passing an empty dict. Anything else is converted
// inside `argument`, so a bad container, key or value is reported under the name "context".
zelk::VerdictContext context_arg(py::handle context) {
  zelk::VerdictContext out;
  if (context.is_none()) return out;
  return argument("context", [&] {
    py::dict dict = extract_dict(context);
    // Keys are compared after conversion to text. If two dict keys convert to the same text,
    // insert_or_assign keeps the value met last in the dict's order.
    for (auto [key, value] : dict) out.insert_or_assign(extract_string(key), extract_f64(value));
    return out;
  });
}

// Keeps three outcomes apart for Python: True, False and None. Both False and None are falsy
// there, so a caller that needs to know whether the role exists has to test for None explicitly.
py::object optional_bool(std::optional<bool> value) {
  if (!value) return py::none();
  return py::bool_(*value);
}

// Takes the optional by value so that the node can be moved into the Python object instead of
// being copied a second time.
py::object optional_node(std::optional<zelk::OrgNode> node) {
  if (!node) return py::none();
  return make_org_node(std::move(*node));
}

const char* const kCheckAccessDoc =
    "Whether the role (a D/T/R address or a configured role id) may access the knowledge item\n"
    "under the given trust posture, evaluated at the current time.";

// The arguments of verify_action and verify_action_chain, converted in signature order.
struct ActionArgs {
  // The three text members are non-owning views, while the context is an owned map. An ActionArgs
  // therefore belongs on the stack of the binding call, whose Python arguments stay alive until it
  // returns, and must not be stored.
  std::string_view role;
  std::string_view action;
  zelk::VerdictContext context;
  std::optional<std::string_view> resource;
};

// The conversion order decides which error a caller sees when several arguments are bad: with a
// wrong `action` and a wrong `context`, the `action` error is raised and the context is not looked
// at.
ActionArgs action_args(py::handle role_address, py::handle action, py::handle context, py::handle resource) {
  ActionArgs a;
  a.role = text_arg("role_address", role_address);
  a.action = text_arg("action", action);
  a.context = context_arg(context);
  a.resource = optional_text_arg("resource", resource);
  return a;
}

const char* const kCheckAccessWithEnvDoc =
    "check_access, with the share policies' time windows evaluated at `now` (RFC 3339 with an\n"
    "offset) instead of the wall clock; None gives check_access.\n"
    "\n"
    "`now` must come from a trusted server clock, never from client input: a forward-dated time\n"
    "would make an expired policy count as live.";

}  // namespace

// The lambdas take py::handle, which pybind11 fills with whatever object is passed, None included.
// Type errors thus come from the conversion helpers, with the argument's name, and not from
// pybind11's overload matching. The signature strings repeat the names and defaults given to
// py::arg by hand, so both have to change together. The c_str() of a temporary is fine as a
// docstring because pybind11 copies the text during the def call.
void define_engine_methods(py::class_<EngineObject>& cls) {
  // ---- action verification ------------------------------------------------------------
  cls.def(
      "verify_action",
      [](const EngineObject& self, py::handle role_address, py::handle action, py::handle context,
         py::handle resource) {
        const ActionArgs a = action_args(role_address, action, context, resource);
        // engine_result unwraps the engine's answer or raises. A blocked action is an ordinary
        // verdict and is returned; an exception means the engine refused to evaluate the request.
        return make_verdict(engine_result(self.engine->verify_action(a.role, a.action, a.context, nullptr, a.resource)));
      },
      py::arg("role_address"), py::arg("action"), py::arg("context") = py::none(), py::arg("resource") = py::none(),
      signature_doc("verify_action", "$self, role_address, action, context=None, resource=None",
                    "Verifies an action of the role against its effective envelope.\n\n"
                    "context: numeric facts about the action (str keys, float values), for example a\n"
                    "cost. resource: the data source or path the action touches; None declares none,\n"
                    "which a restrictive allow-list of data sources blocks.\n\n"
                    "Returns a ZelkGovernanceVerdict; RuntimeError for an action or address the\n"
                    "engine refuses.")
          .c_str());

  // Shares action_args with verify_action, so both methods accept the same arguments and report
  // bad ones in the same order.
  cls.def(
      "verify_action_chain",
      [](const EngineObject& self, py::handle role_address, py::handle action, py::handle context,
         py::handle resource) {
        const ActionArgs a = action_args(role_address, action, context, resource);
        auto verdicts = engine_result(self.engine->verify_action_chain(a.role, a.action, a.context, a.resource));
        // The list is created at its final length and filled by index, which keeps the engine's
        // order from shallowest to deepest. If building a verdict throws midway, the list's
        // destructor releases the slots filled so far.
        py::list out(verdicts.size());
        for (std::size_t i = 0; i < verdicts.size(); ++i) out[i] = make_verdict(std::move(verdicts[i]));
        return out;
      },
      py::arg("role_address"), py::arg("action"), py::arg("context") = py::none(), py::arg("resource") = py::none(),
      signature_doc("verify_action_chain", "$self, role_address, action, context=None, resource=None",
                    "verify_action at every role of the address's accountability chain, shallowest\n"
                    "first; a level that cannot be verified is a blocked verdict.")
          .c_str());

  // ---- access checks and explanations ---------------------------------------------------
  cls.def(
      "check_access",
      [](const EngineObject& self, py::handle role_id, py::handle knowledge_item, py::handle posture) {
        // The arguments are converted in signature order, and the posture text is parsed before
        // the engine is called. `item` is a reference, so it relies on the caller's argument
        // staying alive during the call.
        std::string_view role = text_arg("role_id", role_id);
        const zelk::KnowledgeItem& item = knowledge_item_argument("knowledge_item", knowledge_item);
        const auto level = parse_posture_level(text_arg("posture", posture));
        // The clock is read on each call, so the same question can get a different answer once a
        // time window has passed. The result is wrapped without engine_result: a denial comes back
        // as a decision, not as an exception.
        return make_access_decision(self.engine->check_access(role, item, level, core::Timestamp::now()));
      },
      py::arg("role_id"), py::arg("knowledge_item"), py::arg("posture"),
      signature_doc("check_access", "$self, role_id, knowledge_item, posture", kCheckAccessDoc).c_str());
  cls.def(
      "check_access_with_env",
      [](const EngineObject& self, py::handle role_id, py::handle knowledge_item, py::handle posture,
         py::handle now) {
        // All four arguments are converted before the posture text is interpreted. A `now` of the
        // wrong type is therefore reported ahead of an unknown posture name.
        std::string_view role = text_arg("role_id", role_id);
        const zelk::KnowledgeItem& item = knowledge_item_argument("knowledge_item", knowledge_item);
        std::string_view posture_text = text_arg("posture", posture);
        std::optional<std::string_view> now_text = optional_text_arg("now", now);
        // Parsed before the time text, so when both the posture and `now` are malformed, the
        // posture error is the one raised.
        const auto level = parse_posture_level(posture_text);
        // Starts from the wall clock and is replaced only when `now` was given, which makes None
        // behave like check_access.
        core::Timestamp at = core::Timestamp::now();
        if (now_text) {
          // A text that does not parse raises ValueError instead of falling back to the wall
          // clock, so a caller cannot mistake an answer for the current time for one at the
          // requested time.
          auto parsed = core::parse_rfc3339(*now_text);
          if (!parsed)
            throw_python(PyExc_ValueError,
                         fmt::format("invalid RFC3339 `now` request time: {}", core::to_string(parsed.error())));
          at = *parsed;
        }
        return make_access_decision(self.engine->check_access(role, item, level, at));
      },
      py::arg("role_id"), py::arg("knowledge_item"), py::arg("posture"), py::arg("now") = py::none(),
      signature_doc("check_access_with_env", "$self, role_id, knowledge_item, posture, now=None",
                    kCheckAccessWithEnvDoc)
          .c_str());
  cls.def(
      "explain_access",
      [](const EngineObject& self, py::handle role_id, py::handle knowledge_item, py::handle posture) {
        std::string_view role = text_arg("role_id", role_id);
        const zelk::KnowledgeItem& item = knowledge_item_argument("knowledge_item", knowledge_item);
        const auto level = parse_posture_level(text_arg("posture", posture));
        // Unlike the two checks above, this call hands the engine no timestamp.
        return make_explained_access_decision(self.engine->explain_access(role, item, level));
      },
      py::arg("role_id"), py::arg("knowledge_item"), py::arg("posture"),
      signature_doc("explain_access", "$self, role_id, knowledge_item, posture",
                    "The access decision with one explanation step per enforcement phase.")
          .c_str());
  cls.def(
      "explain_envelope",
      [](const EngineObject& self, py::handle role_address) {
        // The address text is checked in the binding first, so a malformed one is reported under
        // its argument name before the engine is asked.
        std::string_view role = address_arg("role_address", role_address);
        return to_py_str(engine_result(self.engine->explain_envelope(role)));
      },
      py::arg("role_address"),
      signature_doc("explain_envelope", "$self, role_address",
                    "How the role's effective envelope is built from the root down, in words.")
          .c_str());
  cls.def(
      "describe_address",
      [](const EngineObject& self, py::handle address) {
        std::string_view text = address_arg("address", address);
        return to_py_str(engine_result(self.engine->describe_address(text)));
      },
      py::arg("address"),
      signature_doc("describe_address", "$self, address",
                    "The role and its enclosing units named, with the address in parentheses.")
          .c_str());

  // ---- envelopes, clearances and contexts -----------------------------------------------
  cls.def(
      "compute_envelope",
      [](const EngineObject& self, py::handle role_address, py::handle task_id) {
        std::string_view role = text_arg("role_address", role_address);
        // Converted before the address check on purpose of order: a `task_id` of the wrong type is
        // reported even when the address is also malformed. Using address_arg for the role would
        // reverse these two errors.
        std::optional<std::string_view> task = optional_text_arg("task_id", task_id);
        validate_dtr_address("role_address", role);
        // With no task the engine receives nullopt and the role's envelope is not narrowed
        // further. The snapshot is moved into its Python object, which then owns it.
        return make_effective_envelope_snapshot(engine_result(self.engine->compute_envelope(role, task)));
      },
      py::arg("role_address"), py::arg("task_id") = py::none(),
      signature_doc("compute_envelope", "$self, role_address, task_id=None",
                    "The role's effective envelope, narrowed by the task's envelope when task_id is given.")
          .c_str());
  cls.def(
      "get_context",
      [](const EngineObject& self, py::handle role_address, py::handle posture) {
        std::string_view role = text_arg("role_address", role_address);
        std::string_view posture_text = text_arg("posture", posture);
        // Errors surface in this order: the types of both arguments, the address text, the posture
        // name. Both checks are done before the engine call.
        validate_dtr_address("role_address", role);
        const auto level = parse_posture_level(posture_text);
        return make_context(engine_result(self.engine->get_context(role, level)));
      },
      py::arg("role_address"), py::arg("posture"),
      signature_doc("get_context", "$self, role_address, posture", "The frozen governance context of the role.")
          .c_str());
  cls.def(
      "get_role_envelope",
      [](const EngineObject& self, py::handle role_address) -> py::object {
        std::string_view role = text_arg("role_address", role_address);
        // Two layers are unwrapped here. engine_result raises if the lookup itself failed; the
        // optional inside it is empty when the lookup worked but no envelope is stored, which
        // becomes None. The address text goes to the engine without the binding's address check.
        auto stored = engine_result(self.engine->get_role_envelope(role));
        if (!stored) return py::none();
        return make_role_envelope(std::move(*stored));
      },
      py::arg("role_address"),
      signature_doc("get_role_envelope", "$self, role_address", "The stored role envelope, or None.").c_str());
  cls.def(
      "envelope_snapshot",
      [](const EngineObject& self, py::handle envelope_id) {
        std::string_view id = text_arg("envelope_id", envelope_id);
        // There is no None case: whatever snapshot the engine builds for the id is wrapped, and
        // its anchors are moved into the Python object.
        return make_envelope_snapshot(self.engine->envelope_snapshot(id));
      },
      py::arg("envelope_id"),
      signature_doc("envelope_snapshot", "$self, envelope_id",
                    "A frozen copy of the audit anchors recorded for the envelope id (matched exactly).")
          .c_str());
  cls.def(
      "grant_clearance",
      [](const EngineObject& self, py::handle role_id, py::handle max_clearance, py::handle compartments) {
        std::string_view role = text_arg("role_id", role_id);
        std::string_view level_text = text_arg("max_clearance", max_clearance);
        // Left empty for None and filled for a sequence, even one with no elements. The difference
        // picks the path below: None uses the engine's grant by identifier, while [] builds a full
        // clearance record with an empty compartment set.
        std::optional<std::vector<std::string>> parts;
        if (!compartments.is_none())
          parts = argument("compartments", [&] { return extract_str_sequence(compartments); });
        // The level name is interpreted after all three arguments have been converted and before
        // the engine changes anything, so a bad name leaves the clearances as they were.
        const zelk::ClassificationLevel level = py_parse_classification_level(level_text);
        if (!parts) {
          engine_result(self.engine->grant_clearance_by_identifier(role, level));
          return;
        }
        // The record stores the configured role id, so an address has to be resolved to that id
        // first. An identifier that resolves to nothing raises RuntimeError and no clearance is
        // stored.
        auto resolved = self.engine->resolve_role_id(role);
        if (!resolved) throw_python(PyExc_RuntimeError, fmt::format("role not found: '{}'", role));
        zelk::RoleClearance clearance;
        clearance.role_id = std::move(*resolved);
        clearance.max_clearance = level;
        // The set drops duplicates and sorts: ["b", "a", "b"] becomes {"a", "b"}. The strings are
        // moved out of `parts`, which must not be read after this.
        clearance.compartments = std::set<std::string>(std::make_move_iterator(parts->begin()),
                                                       std::make_move_iterator(parts->end()));
        clearance.vetting_status = zelk::VettingStatus::Active;
        clearance.nda_signed = true;
        engine_result(self.engine->grant_clearance(std::move(clearance)));
      },
      py::arg("role_id"), py::arg("max_clearance"), py::arg("compartments") = py::none(),
      signature_doc("grant_clearance", "$self, role_id, max_clearance, compartments=None",
                    "Grants the role (an address or configured role id) an active clearance.")
          .c_str());
  cls.def(
      "revoke_clearance",
      [](const EngineObject& self, py::handle role_id) {
        // The identifier is passed on as given; unlike the compartment path of grant_clearance,
        // the binding does not resolve it itself. A failure raises, and success returns None to
        // Python.
        engine_result(self.engine->revoke_clearance(text_arg("role_id", role_id)));
      },
      py::arg("role_id"), signature_doc("revoke_clearance", "$self, role_id", "Removes the role's clearance.").c_str());
  cls.def(
      "set_role_envelope",
      [](const EngineObject& self, py::handle envelope_json) {
        // Parsing and storing fail separately: text that does not form a role envelope raises
        // ValueError here, before the engine is touched, while a refusal by the engine is raised
        // by engine_result.
        auto envelope = zelk::role_envelope_from_json(text_arg("envelope_json", envelope_json));
        if (!envelope) throw_python(PyExc_ValueError, envelope.error());
        engine_result(self.engine->set_role_envelope(std::move(*envelope)));
      },
      py::arg("envelope_json"),
      signature_doc("set_role_envelope", "$self, envelope_json",
                    "Validates and stores a role envelope given as JSON text.")
          .c_str());
  cls.def(
      "set_task_envelope",
      [](const EngineObject& self, py::handle envelope_json) {
        // Follows the same two steps as set_role_envelope, with the task reader, so a parse
        // failure leaves the stored task envelopes unchanged.
        auto envelope = zelk::task_envelope_from_json(text_arg("envelope_json", envelope_json));
        if (!envelope) throw_python(PyExc_ValueError, envelope.error());
        engine_result(self.engine->set_task_envelope(std::move(*envelope)));
      },
      py::arg("envelope_json"),
      signature_doc("set_task_envelope", "$self, envelope_json",
                    "Validates and stores a task envelope given as JSON text.")
          .c_str());
  cls.def(
      "delete_task_envelope",
      [](const EngineObject& self, py::handle task_id) {
        engine_result(self.engine->delete_task_envelope(text_arg("task_id", task_id)));
      },
      py::arg("task_id"), signature_doc("delete_task_envelope", "$self, task_id").c_str());

  // ---- organisation queries and vacancies -------------------------------------------------
  cls.def(
      "is_role_vacant",
      [](const EngineObject& self, py::handle role_address) {
        // The address check raises for malformed text, so None is left to mean that a well-formed
        // address has no role.
        return optional_bool(self.engine->is_role_vacant(address_arg("role_address", role_address)));
      },
      py::arg("role_address"),
      signature_doc("is_role_vacant", "$self, role_address",
                    "True when the role is vacant and no live designation covers it; None for no role.")
          .c_str());
  cls.def(
      "is_role_suspended",
      [](const EngineObject& self, py::handle role_address) {
        return optional_bool(self.engine->is_role_suspended(address_arg("role_address", role_address)));
      },
      py::arg("role_address"),
      signature_doc("is_role_suspended", "$self, role_address",
                    "True when a vacant parent suspends the role; None for no role.")
          .c_str());
  cls.def(
      "get_node",
      [](const EngineObject& self, py::handle address) {
        // A missing node is an ordinary answer here and becomes None; only a failed conversion or
        // address check in address_arg raises ahead of the lookup.
        return optional_node(self.engine->get_node(address_arg("address", address)));
      },
      py::arg("address"),
      signature_doc("get_node", "$self, address", "The node at the exact address text, or None.").c_str());
  cls.def(
      "get_node_by_role_id",
      [](const EngineObject& self, py::handle role_id) -> py::object {
        std::string_view id = text_arg("role_id", role_id);
        // The node pointer refers into the compiled organisation. Holding this shared_ptr until
        // the node has been wrapped keeps the pointer valid even if the engine switches to another
        // compiled organisation; taking the node from a temporary shared_ptr would lose that.
        std::shared_ptr<const zelk::CompiledOrg> org = self.engine->shared_compiled();
        const zelk::OrgNode* node = org->node_by_role_id(id);
        if (node == nullptr) return py::none();
        return make_org_node(*node);
      },
      py::arg("role_id"),
      signature_doc("get_node_by_role_id", "$self, role_id", "The node of a configured role id, or None.").c_str());
  cls.def(
      "resolve_role_id",
      [](const EngineObject& self, py::handle identifier) -> py::object {
        // Uses the same engine lookup as grant_clearance, but an unknown identifier gives None
        // here and not an exception.
        auto id = self.engine->resolve_role_id(text_arg("identifier", identifier));
        if (!id) return py::none();
        return to_py_str(*id);
      },
      py::arg("identifier"),
      signature_doc("resolve_role_id", "$self, identifier",
                    "The configured role id of an address or role id, or None.")
          .c_str());
  cls.def(
      "list_roles",
      [](const EngineObject& self) {
        // The engine returns its own vector, so the summaries can be moved one by one into the
        // list, which keeps their order.
        auto roles = self.engine->list_roles();
        py::list out(roles.size());
        for (std::size_t i = 0; i < roles.size(); ++i) out[i] = make_role_summary(std::move(roles[i]));
        return out;
      },
      signature_doc("list_roles", "$self", "One summary per role, in byte order of the addresses.").c_str());
  cls.def(
      "get_vacancy_status", [](const EngineObject& self) { return make_vacancy_status(self.engine->get_vacancy_status()); },
      signature_doc("get_vacancy_status", "$self", "The organisation's vacancy summary.").c_str());
  cls.def(
      "set_vacancy_designation",
      [](const EngineObject& self, py::handle role_address, py::handle acting_occupant, py::handle designated_by,
         py::handle expiry_hours) {
        // The shared helper converts the four arguments into one designation before the engine is
        // called. The default of 24 reaches it as a Python int, so it takes the same path as a
        // value the caller passes.
        auto designation = designation_from_args(role_address, acting_occupant, designated_by, expiry_hours);
        engine_result(self.engine->set_vacancy_designation(std::move(designation)));
      },
      py::arg("role_address"), py::arg("acting_occupant"), py::arg("designated_by"), py::arg("expiry_hours") = 24,
      signature_doc("set_vacancy_designation", "$self, role_address, acting_occupant, designated_by, expiry_hours=24",
                    "Lets the acting occupant (a configured role id) act for a vacant or suspended role\n"
                    "for expiry_hours hours.")
          .c_str());
  cls.def(
      "get_vacancy_designation",
      [](const EngineObject& self, py::handle role_address) -> py::object {
        // As with get_role_envelope, a failed lookup raises and a successful one that finds
        // nothing returns None.
        auto stored = engine_result(self.engine->get_vacancy_designation(text_arg("role_address", role_address)));
        if (!stored) return py::none();
        return make_vacancy_designation(std::move(*stored));
      },
      py::arg("role_address"),
      signature_doc("get_vacancy_designation", "$self, role_address", "The stored designation, or None.").c_str());
  cls.def(
      "remove_vacancy_designation",
      [](const EngineObject& self, py::handle role_address) {
        // The binding does not first look for a stored designation; it leaves that to the engine
        // and raises only if the engine reports an error.
        engine_result(self.engine->remove_vacancy_designation(text_arg("role_address", role_address)));
      },
      py::arg("role_address"),
      signature_doc("remove_vacancy_designation", "$self, role_address", "Removes the designation, if any.").c_str());
}

}  // namespace rudivir::python::governance_engine
