// Held actions: the engine's methods that settle and re-run them, the read-only record
// ZelkHeldAction and the stand-alone ZelkMemoryHeldActionStore.
#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>

#include "governance_engine/class_frame.h"
#include "governance_engine/governance_classes.h"

namespace rudivir::python::governance_engine {
namespace {

// Gives Python its view of held actions. A record comes out of the engine or a store by value and
// is wrapped in a ZelkHeldAction, whose properties read that private copy, so a later approval or
// rejection does not show in an object already handed out. The engine methods convert their
// arguments, call the shared engine and turn its errors into RuntimeError; the store methods do
// the same through store_result. The file-level ClassType objects keep the two Python types once
// they have been built.
struct HeldActionObject {
  zelk::ZelkHeldAction value;
};
ClassType held_action_class{"ZelkHeldAction"};

struct HeldStoreObject {
  std::shared_ptr<zelk::HeldActionStore> value;
};
ClassType held_store_class{"ZelkMemoryHeldActionStore"};

// Names the state for the repr. Pending and approved are tested by type and whatever else the
// variant holds reads as "rejected", so a new alternative needs its own test before the last
// return.
std::string_view state_name(const zelk::ZelkApprovalState& state) {
  if (std::holds_alternative<zelk::ApprovalPending>(state)) return "pending";
  if (std::holds_alternative<zelk::ApprovalApproved>(state)) return "approved";
  return "rejected";
}

std::uint64_t action_id_arg(py::handle action_id) {
  return argument("action_id", [&] { return extract_u64(action_id); });
}



// Unwraps a store call: an error becomes RuntimeError with the store's message, a success is moved
// out. Unlike engine_result it has no branch for void, so it fits only calls that return a value.
template <typename T>
T store_result(std::expected<T, zelk::StoreError>&& result) {
  if (!result) throw_python(PyExc_RuntimeError, result.error().message());
  return std::move(*result);
}

}  // namespace

py::object make_held_action(zelk::ZelkHeldAction action) {
  return make_instance<HeldActionObject>(held_action_class, std::move(action));
}

// Takes the vector by value so that the records can be moved into their Python objects. The list
// is created at its final size and filled by index, which keeps the input order.
py::list held_action_list(std::vector<zelk::ZelkHeldAction> actions) {
  py::list out(actions.size());
  for (std::size_t i = 0; i < actions.size(); ++i) out[i] = make_held_action(std::move(actions[i]));
  return out;
}

py::handle held_action_type(py::module_ module) {
  return held_action_class.get_or_create([&] {
    DocOptions options;
    using H = zelk::ZelkHeldAction;
    py::class_<HeldActionObject> cls(module, "ZelkHeldAction",
                                     "A governance held action awaiting or past human review.", py::is_final());
    property(cls, "action_id", [](const H& h) { return h.action_id; });
    text_property(cls, "role_address", [](const H& h) -> const std::string& { return h.role_address; });
    text_property(cls, "action", [](const H& h) -> const std::string& { return h.action; });
    cls.def_property_readonly(
        "context",
        [](const HeldActionObject& self) {
          // Built afresh per read, so changing the dict leaves the record alone. The numbers come
          // out as Python floats: a context value of 5 reads back as 5.0.
          py::dict out;
          for (const auto& [k, v] : self.value.context) out[to_py_str(k)] = py::float_(v);
          return out;
        },
        "A new dict of the numeric context the action was verified with.");
    cls.def_property_readonly(
        "original_verdict", [](const HeldActionObject& self) { return make_verdict(self.value.original_verdict); },
        "A copy of the verdict that held the action.");
    cls.def_property_readonly(
        "state", [](const HeldActionObject& self) { return make_approval_state(self.value.state); },
        "The approval state, a new ZelkApprovalState.");
    text_property(cls, "created_at", [](const H& h) { return property_time(h.created_at); });
    cls.def_property_readonly("data_source",
                              [](const HeldActionObject& self) { return optional_text(self.value.data_source); });
    define_repr(cls, [](const H& h) {
      return fmt::format("ZelkHeldAction(id={}, action='{}', role='{}', state='{}')", h.action_id, h.action,
                         h.role_address, state_name(h.state));
    });
    return finish_class(cls, false);
  });
}

py::handle memory_held_action_store_type(py::module_ module) {
  return held_store_class.get_or_create([&] {
    DocOptions options;
    py::class_<HeldStoreObject> cls(module, "ZelkMemoryHeldActionStore",
                                    "ZelkMemoryHeldActionStore()\n--\n\n"
                                    "In-memory store for governance held actions. Thread-safe.");
    cls.def(py::init([] { return HeldStoreObject{zelk::make_memory_held_action_store()}; }));
    cls.def(
        "get",
        [](const HeldStoreObject& self, py::handle action_id) -> py::object {
          const std::uint64_t id = action_id_arg(action_id);
          // A store error raises, while an unknown id is a successful but empty result and gives
          // None; the two cases must stay apart.
          auto found = store_result(self.value->get(id));
          if (!found) return py::none();
          return make_held_action(std::move(*found));
        },
        py::arg("action_id"),
        signature_doc("get", "$self, action_id", "A copy of the held action, or None for an unknown id.").c_str());
    cls.def(
        "list_all", [](const HeldStoreObject& self) { return held_action_list(store_result(self.value->list(false))); },
        signature_doc("list_all", "$self", "Every held action, by ascending id.").c_str());
    cls.def(
        "list_pending",
        [](const HeldStoreObject& self) { return held_action_list(store_result(self.value->list(true))); },
        signature_doc("list_pending", "$self", "The pending held actions, by ascending id.").c_str());
    cls.def(
        "__repr__",
        [](const HeldStoreObject& self) {
          // The result is tested here instead of going through store_result, so a store error does
          // not raise from repr(); it prints actions=0, the same as an empty store.
          auto all = self.value->list(false);
          return to_py_str(fmt::format("ZelkMemoryHeldActionStore(actions={})", all ? all->size() : 0));
        },
        signature_doc("__repr__", "self, /").c_str());
    return finish_class(cls, true);
  });
}

void define_held_action_methods(py::class_<EngineObject>& cls) {
  cls.def(
      "approve_held_action",
      [](const EngineObject& self, py::handle action_id, py::handle approver) {
        // Arguments are converted in signature order before the engine is called, so a wrong type
        // leaves the engine untouched, and with two bad arguments the id is the one reported.
        const std::uint64_t id = action_id_arg(action_id);
        std::string_view who = text_arg("approver", approver);
        engine_result(self.engine->approve_held_action(id, who));
      },
      py::arg("action_id"), py::arg("approver"),
      signature_doc("approve_held_action", "$self, action_id, approver",
                    "Approves a pending held action; the approver (trimmed) is recorded and must name\n"
                    "somebody: anonymous approval is refused.")
          .c_str());
  cls.def(
      "reject_held_action",
      [](const EngineObject& self, py::handle action_id, py::handle rejector, py::handle reason) {
        const std::uint64_t id = action_id_arg(action_id);
        std::string_view who = text_arg("rejector", rejector);
        std::string_view why = text_arg("reason", reason);
        engine_result(self.engine->reject_held_action(id, who, why));
      },
      py::arg("action_id"), py::arg("rejector"), py::arg("reason"),
      signature_doc("reject_held_action", "$self, action_id, rejector, reason",
                    "Rejects a pending held action with a reason.")
          .c_str());
  cls.def(
      "retry_held_action",
      [](const EngineObject& self, py::handle action_id) {
        // Runs from the inside out: the id is converted, the engine verifies, an error raises, and
        // otherwise the verdict is wrapped. A verdict that does not allow the action is still a
        // normal return value, so the caller has to look at `allowed`.
        return make_verdict(engine_result(self.engine->retry_held_action(action_id_arg(action_id))));
      },
      py::arg("action_id"),
      signature_doc("retry_held_action", "$self, action_id",
                    "Verifies an approved held action again and returns the new verdict; the held\n"
                    "action stays approved.")
          .c_str());
}

}  // namespace rudivir::python::governance_engine
