// The saga classes (SagaStepDef, SagaDefinition, SagaStepStatus, SagaStepState,
// SagaStatus, SagaState) and InMemorySagaStore.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "infra/classes.h"
#include "infra/common.h"
#include "stores/in_memory_saga_store.h"
#include "toolkit/sequence.h"

namespace rudivir::python::infra {
namespace {

// Each Python class of this file wraps its engine value in a struct of its own, giving pybind11 a
// distinct type to register. The value classes hold their record by value, so a Python object
// stays valid whatever later happens to the store or to the object it was read from.
struct StepDefObject {
  stores::SagaStepDef def;
};
struct DefinitionObject {
  stores::SagaDefinition def;
};
struct StepStatusObject {
  stores::SagaStepStatus status;
};
struct StepStateObject {
  stores::SagaStepState state;
};
struct SagaStatusObject {
  stores::SagaStatus status;
};
struct SagaStateObject {
  stores::SagaState state;
};
// Shared ownership lets an operation running on the pool hold the store independently of the
// Python object.
struct SagaStoreObject {
  std::shared_ptr<stores::SagaStore> store;
};

ClassType step_def_class{"SagaStepDef"};
ClassType definition_class{"SagaDefinition"};
ClassType step_status_class{"SagaStepStatus"};
ClassType step_state_class{"SagaStepState"};
ClassType saga_status_class{"SagaStatus"};
ClassType saga_state_class{"SagaState"};
ClassType saga_store_class{"InMemorySagaStore"};

// The switch has no default, and a kind without a case of its own falls out of it and reads as
// "compensated". A new kind therefore needs its own case here, because `kind` and the
// representations all take their text from this function.
std::string_view step_status_kind(const stores::SagaStepStatus& status) {
  switch (status.kind) {
    case stores::SagaStepStatus::Kind::Pending:
      return "pending";
    case stores::SagaStepStatus::Kind::Completed:
      return "completed";
    case stores::SagaStepStatus::Kind::Failed:
      return "failed";
    case stores::SagaStepStatus::Kind::Compensated:
      break;
  }
  return "compensated";
}

// An absent text prints as the bare word None; a present one is formatted by debug_optional_str.
std::string optional_text(const std::optional<std::string>& text) {
  if (!text) return "None";
  return debug_optional_str(std::string_view(*text));
}

// A step named charge without a compensation prints as SagaStepDef(step_name="charge",
// compensation_action=None).
std::string step_def_repr(const StepDefObject& self) {
  return "SagaStepDef(step_name=" + quoted(self.def.step_name) +
         ", compensation_action=" + optional_text(self.def.compensation_action) + ")";
}

// Builds a new list of new objects on every call. Appending to the list that Python receives, or
// clearing it, leaves the definition unchanged, and two reads of `steps` give different list
// objects.
py::list step_defs_to_py(const std::vector<stores::SagaStepDef>& steps) {
  py::list out;
  for (const auto& step : steps) out.append(py::cast(StepDefObject{step}));
  return out;
}

// Works like step_defs_to_py, with the status of each step copied as it stood in the state that
// was read.
py::list step_states_to_py(const std::vector<stores::SagaStepState>& steps) {
  py::list out;
  for (const auto& step : steps) out.append(py::cast(StepStateObject{step}));
  return out;
}

py::object saga_state_to_py(stores::SagaState state) { return py::cast(SagaStateObject{std::move(state)}); }

// Arguments are converted in signature order and the first bad one raises, so no partly filled
// definition reaches Python. An empty `steps` adds nothing and passes here; this function sets no
// minimum.
stores::SagaDefinition make_definition(py::handle saga_id, py::handle workflow_run_id, py::handle steps) {
  stores::SagaDefinition def;
  def.saga_id = str_argument(saga_id, "saga_id");
  def.workflow_run_id = str_argument(workflow_run_id, "workflow_run_id");
  argument("steps", [&] {
    for (const py::object& item : sequence_items(steps)) {
      // The check must precede the cast: on a foreign object the cast would throw pybind11's
      // generic cast error, which Python sees as a RuntimeError, instead of a message about
      // SagaStepDef.
      check_instance(item, step_def_class.get(), "SagaStepDef");
      // The step is copied, so the caller's SagaStepDef objects can be reused in other
      // definitions.
      def.steps.push_back(item.cast<const StepDefObject&>().def);
    }
  });
  return def;
}

// Gives the store methods below one conversion and one argument name for the saga ID.
std::string saga_id_argument(py::handle saga_id) { return str_argument(saga_id, "saga_id"); }

// Runs one store operation on the infra pool while the store is kept alive.
template <typename Op>
auto run_store_op(const SagaStoreObject& self, Op op) {
  // A second owner next to the Python object's own. One copy stays in this frame and another goes
  // into keep_alive, whose coroutine holds it until the operation has ended.
  std::shared_ptr<stores::SagaStore> store = self.store;
  // `op` is called exactly once, on the calling thread, which is why `create` may move its
  // definition inside the callback. Callbacks can also pass on references to their caller's
  // locals, since this function does not return before run_on does.
  auto pending = op(*store);
  // run_on releases the interpreter lock while it waits, so other Python threads can start
  // operations on the same store meanwhile. It raises if the bridge fails; unwrap_runtime_error
  // then raises for the store's own errors. For operations without a value the deduced return type
  // is void.
  return unwrap_runtime_error(run_on(infra_shared_runtime(), keep_alive(store, std::move(pending))));
}

}  // namespace

py::handle saga_status_type(py::module_ module) {
  return saga_status_class.get_or_create([&] {
    DocOptions options;
    py::class_<SagaStatusObject> cls(module, "SagaStatus", "Overall status of a saga.");
    struct Member {
      const char* name;
      stores::SagaStatus status;
    };
    static constexpr Member kMembers[] = {{"running", stores::SagaStatus::Running},
                                          {"completed", stores::SagaStatus::Completed},
                                          {"failed", stores::SagaStatus::Failed},
                                          {"compensated", stores::SagaStatus::Compensated}};
    for (const Member& m : kMembers) {
      // Captured by value, so each factory closure owns its status and holds no reference into the
      // loop.
      const stores::SagaStatus status = m.status;
      cls.def_static(m.name, [status] { return SagaStatusObject{status}; }, signature_doc(m.name, "").c_str());
    }
    cls.def_property_readonly(
        "kind", [](const SagaStatusObject& self) { return to_py_str(stores::saga_status_text(self.status)); },
        "The status kind as a lowercase string.");
    cls.def(
        "__repr__",
        [](const SagaStatusObject& self) {
          return to_py_str("SagaStatus." + std::string(stores::saga_status_text(self.status)) + "()");
        },
        signature_doc("__repr__", "self, /").c_str());
    cls.def(
        "__str__", [](const SagaStatusObject& self) { return to_py_str(stores::saga_status_text(self.status)); },
        signature_doc("__str__", "self, /").c_str());
    // Status objects are created anew by every factory call and every `status` read, so they are
    // meant to be compared with ==, as in state.status == SagaStatus.running(), and not with `is`.
    add_value_equality(cls, [](const SagaStatusObject& a, const SagaStatusObject& b) { return a.status == b.status; });
    return finish_class(cls, false);
  });
}

py::handle saga_step_status_type(py::module_ module) {
  return step_status_class.get_or_create([&] {
    DocOptions options;
    py::class_<StepStatusObject> cls(module, "SagaStepStatus", "Status of an individual saga step.");
    cls.def_static(
        "pending", [] { return StepStatusObject{stores::SagaStepStatus::pending()}; },
        signature_doc("pending", "").c_str());
    cls.def_static(
        "completed", [] { return StepStatusObject{stores::SagaStepStatus::completed()}; },
        signature_doc("completed", "").c_str());
    cls.def_static(
        "compensated", [] { return StepStatusObject{stores::SagaStepStatus::compensated()}; },
        signature_doc("compensated", "").c_str());
    // The one factory with an argument: a failed status carries its error text, while the other
    // three are complete by kind alone.
    cls.def_static(
        "failed",
        [](py::handle error) { return StepStatusObject{stores::SagaStepStatus::failed(str_argument(error, "error"))}; },
        py::arg("error"), signature_doc("failed", "error").c_str());
    cls.def_property_readonly(
        "kind", [](const StepStatusObject& self) { return to_py_str(step_status_kind(self.status)); },
        "The status kind as a lowercase string.");
    cls.def_property_readonly(
        "error",
        [](const StepStatusObject& self) -> py::object {
          // The error field is consulted only for the Failed kind, so whatever it holds under
          // another kind never reaches Python.
          if (self.status.kind != stores::SagaStepStatus::Kind::Failed) return py::none();
          return to_py_str(self.status.error);
        },
        "The error message of a failed step, else `None`.");
    // Shaped like the factory call: failed("boom") prints as SagaStepStatus.failed("boom") and
    // pending() as SagaStepStatus.pending(). The error is quoted, which keeps its own quotes apart
    // from the surrounding text.
    cls.def(
        "__repr__",
        [](const StepStatusObject& self) {
          std::string out = "SagaStepStatus.";
          out += step_status_kind(self.status);
          out += '(';
          if (self.status.kind == stores::SagaStepStatus::Kind::Failed) out += quoted(self.status.error);
          out += ')';
          return to_py_str(out);
        },
        signature_doc("__repr__", "self, /").c_str());
    // The kind alone, so the error message of a failed step has to be read from `error` or repr().
    cls.def(
        "__str__", [](const StepStatusObject& self) { return to_py_str(step_status_kind(self.status)); },
        signature_doc("__str__", "self, /").c_str());
    add_value_equality(cls, [](const StepStatusObject& a, const StepStatusObject& b) { return a.status == b.status; });
    return finish_class(cls, false);
  });
}

py::handle saga_step_def_type(py::module_ module) {
  return step_def_class.get_or_create([&] {
    DocOptions options;
    py::class_<StepDefObject> cls(
        module, "SagaStepDef",
        signature_doc("SagaStepDef", "step_name, compensation_action=None", "Definition of a single saga step.")
            .c_str());
    // Both parameters are plain handles, so any object gets past pybind11's overload matching and
    // a wrong type is reported by str_argument under the parameter's name.
    cls.def(py::init([](py::handle step_name, py::handle compensation_action) {
              stores::SagaStepDef def;
              def.step_name = str_argument(step_name, "step_name");
              // Leaving the argument out and passing None mean the same. An empty string is not
              // None, so it is converted like any other text and does not count as a missing
              // compensation.
              if (!compensation_action.is_none()) {
                def.compensation_action = str_argument(compensation_action, "compensation_action");
              }
              return StepDefObject{std::move(def)};
            }),
            py::arg("step_name"), py::arg("compensation_action") = py::none(),
            signature_doc("__init__", "self, step_name, compensation_action=None").c_str());
    cls.def_property_readonly(
        "step_name", [](const StepDefObject& self) { return to_py_str(self.def.step_name); }, "The step name.");
    cls.def_property_readonly(
        "compensation_action",
        [](const StepDefObject& self) -> py::object {
          if (!self.def.compensation_action) return py::none();
          return to_py_str(*self.def.compensation_action);
        },
        "The compensation action, or `None`.");
    // No value equality is added here, unlike for the two status classes: step definitions compare
    // and hash by identity, so two built from the same arguments are unequal.
    add_repr_and_str(cls, &step_def_repr);
    return finish_class(cls, true);
  });
}

py::handle saga_definition_type(py::module_ module) {
  return definition_class.get_or_create([&] {
    DocOptions options;
    py::class_<DefinitionObject> cls(
        module, "SagaDefinition",
        signature_doc("SagaDefinition", "saga_id, workflow_run_id, steps",
                      "Initial definition of a saga, provided at creation time.")
            .c_str());
    cls.def(py::init([](py::handle saga_id, py::handle workflow_run_id, py::handle steps) {
              return DefinitionObject{make_definition(saga_id, workflow_run_id, steps)};
            }),
            py::arg("saga_id"), py::arg("workflow_run_id"), py::arg("steps"),
            signature_doc("__init__", "self, saga_id, workflow_run_id, steps").c_str());
    cls.def_property_readonly(
        "saga_id", [](const DefinitionObject& self) { return to_py_str(self.def.saga_id); }, "The saga ID.");
    cls.def_property_readonly(
        "workflow_run_id", [](const DefinitionObject& self) { return to_py_str(self.def.workflow_run_id); },
        "The owning workflow run ID.");
    cls.def_property_readonly(
        "steps", [](const DefinitionObject& self) { return step_defs_to_py(self.def.steps); },
        "The step definitions, in order.");
    // Steps are given as a count, which keeps the text short for long sagas: two steps end it in
    // `steps=2)`. The definitions themselves are available through `steps`.
    add_repr_and_str(cls, [](const DefinitionObject& self) {
      return "SagaDefinition(saga_id=" + quoted(self.def.saga_id) + ", workflow_run_id=" +
             quoted(self.def.workflow_run_id) + ", steps=" + std::to_string(self.def.steps.size()) + ")";
    });
    return finish_class(cls, true);
  });
}

py::handle saga_step_state_type(py::module_ module) {
  return step_state_class.get_or_create([&] {
    DocOptions options;
    py::class_<StepStateObject> cls(module, "SagaStepState", "A saga step with its current status.");
    cls.def_property_readonly(
        "step_name", [](const StepStateObject& self) { return to_py_str(self.state.step_name); }, "The step name.");
    cls.def_property_readonly(
        "compensation_action",
        [](const StepStateObject& self) -> py::object {
          if (!self.state.compensation_action) return py::none();
          return to_py_str(*self.state.compensation_action);
        },
        "The compensation action, or `None`.");
    // Wraps a copy of the status in a new object on each read, so it does not follow later changes
    // in the store.
    cls.def_property_readonly(
        "status", [](const StepStateObject& self) { return py::cast(StepStatusObject{self.state.status}); },
        "The step's current status.");
    // Shows the status by its kind only, as in SagaStepState(step_name="charge", status="failed").
    // The error text and the compensation action are left out and must be read from the
    // properties.
    add_repr_and_str(cls, [](const StepStateObject& self) {
      return "SagaStepState(step_name=" + quoted(self.state.step_name) +
             ", status=" + quoted(step_status_kind(self.state.status)) + ")";
    });
    return finish_class(cls, false);
  });
}

// Instances come from the store's `get` and `list_active`. Each one owns the state it was given,
// so after a further step operation the caller has to fetch the saga again to see the change.
py::handle saga_state_type(py::module_ module) {
  return saga_state_class.get_or_create([&] {
    DocOptions options;
    py::class_<SagaStateObject> cls(module, "SagaState", "Full state of a saga, including step-level status.");
    cls.def_property_readonly(
        "saga_id", [](const SagaStateObject& self) { return to_py_str(self.state.saga_id); }, "The saga ID.");
    cls.def_property_readonly(
        "workflow_run_id", [](const SagaStateObject& self) { return to_py_str(self.state.workflow_run_id); },
        "The owning workflow run ID.");
    cls.def_property_readonly(
        "status", [](const SagaStateObject& self) { return py::cast(SagaStatusObject{self.state.status}); },
        "The overall status.");
    cls.def_property_readonly(
        "steps", [](const SagaStateObject& self) { return step_states_to_py(self.state.steps); },
        "The steps with their status, in order.");
    // The timestamps are passed on as the text the engine holds, not converted into datetime
    // objects.
    cls.def_property_readonly(
        "created_at", [](const SagaStateObject& self) { return to_py_str(self.state.created_at); },
        "Timestamp of creation.");
    cls.def_property_readonly(
        "updated_at", [](const SagaStateObject& self) { return to_py_str(self.state.updated_at); },
        "Timestamp of the last change.");
    // As in SagaDefinition, the steps are only counted: a running saga s1 with three steps ends in
    // `steps=3)`, whatever state those steps are in.
    add_repr_and_str(cls, [](const SagaStateObject& self) {
      return "SagaState(saga_id=" + quoted(self.state.saga_id) +
             ", status=" + quoted(stores::saga_status_text(self.state.status)) +
             ", steps=" + std::to_string(self.state.steps.size()) + ")";
    });
    return finish_class(cls, false);
  });
}

py::handle in_memory_saga_store_type(py::module_ module) {
  return saga_store_class.get_or_create([&] {
    DocOptions options;
    py::class_<SagaStoreObject> cls(
        module, "InMemorySagaStore",
        signature_doc("InMemorySagaStore", "", "In-memory saga store for managing saga state.").c_str());
    // Every construction makes a new engine store, so code that should see the same sagas has to
    // share one Python object.
    cls.def(py::init([] { return SagaStoreObject{std::make_shared<stores::InMemorySagaStore>()}; }),
            signature_doc("__init__", "self").c_str());
    cls.def(
        "create",
        [](const SagaStoreObject& self, py::handle definition) {
          argument("definition", [&] { check_instance(definition, definition_class.get(), "SagaDefinition"); });
          // Copied while the interpreter lock is still held, because the Python definition keeps
          // its own record and may be used again. The copy is then moved into the operation.
          stores::SagaDefinition def = definition.cast<const DefinitionObject&>().def;
          run_store_op(self, [&](stores::SagaStore& s) { return s.create(std::move(def)); });
        },
        py::arg("definition"),
        signature_doc("create", "self, definition", "Creates a new saga with the given definition.").c_str());
    cls.def(
        "get",
        [](const SagaStoreObject& self, py::handle saga_id) -> py::object {
          std::string id = saga_id_argument(saga_id);
          auto state = run_store_op(self, [&](stores::SagaStore& s) { return s.get(id); });
          // A saga the store does not find comes back as None and not as an exception.
          // RuntimeError remains for a failing store or bridge, so callers have both cases to
          // handle.
          if (!state) return py::none();
          return saga_state_to_py(std::move(*state));
        },
        py::arg("saga_id"), signature_doc("get", "self, saga_id", "Retrieves the current state of a saga by ID.").c_str());
    cls.def(
        "step_completed",
        [](const SagaStoreObject& self, py::handle saga_id, py::handle step_index) {
          // All arguments are converted before the store is touched, so a bad index raises with
          // the saga unchanged. The other step methods keep the same order.
          std::string id = saga_id_argument(saga_id);
          const std::uint64_t index = u64_argument(step_index, "step_index");
          run_store_op(self, [&](stores::SagaStore& s) { return s.step_completed(id, index); });
        },
        py::arg("saga_id"), py::arg("step_index"),
        signature_doc("step_completed", "self, saga_id, step_index", "Marks a step as completed.").c_str());
    cls.def(
        "step_failed",
        [](const SagaStoreObject& self, py::handle saga_id, py::handle step_index, py::handle error) {
          std::string id = saga_id_argument(saga_id);
          const std::uint64_t index = u64_argument(step_index, "step_index");
          // The text lives in this frame until the operation has finished, so the callback can
          // pass it on by name.
          std::string text = str_argument(error, "error");
          run_store_op(self, [&](stores::SagaStore& s) { return s.step_failed(id, index, text); });
        },
        py::arg("saga_id"), py::arg("step_index"), py::arg("error"),
        signature_doc("step_failed", "self, saga_id, step_index, error",
                      "Marks a step as failed, transitioning the saga to `Failed` status.")
            .c_str());
    cls.def(
        "steps_to_compensate",
        [](const SagaStoreObject& self, py::handle saga_id) {
          std::string id = saga_id_argument(saga_id);
          auto steps = run_store_op(self, [&](stores::SagaStore& s) { return s.steps_to_compensate(id); });
          py::list out;
          for (auto& [index, state] : steps) {
            // The index is returned beside the state because SagaStepState does not expose one. A
            // caller that receives (2, state) runs the compensation and then reports
            // step_compensated(saga_id, 2). The state is moved out of the local result, which is
            // not read again.
            out.append(py::make_tuple(py::int_(index), py::cast(StepStateObject{std::move(state)})));
          }
          return out;
        },
        py::arg("saga_id"),
        signature_doc("steps_to_compensate", "self, saga_id", "Returns the list of steps that need compensation.")
            .c_str());
    cls.def(
        "step_compensated",
        [](const SagaStoreObject& self, py::handle saga_id, py::handle step_index) {
          std::string id = saga_id_argument(saga_id);
          const std::uint64_t index = u64_argument(step_index, "step_index");
          run_store_op(self, [&](stores::SagaStore& s) { return s.step_compensated(id, index); });
        },
        py::arg("saga_id"), py::arg("step_index"),
        signature_doc("step_compensated", "self, saga_id, step_index", "Marks a step as compensated.").c_str());
    cls.def(
        "mark_compensated",
        [](const SagaStoreObject& self, py::handle saga_id) {
          std::string id = saga_id_argument(saga_id);
          // Forwards a single operation. Nothing here calls it after the last step_compensated,
          // nor checks that the steps were compensated first, so the caller issues it and any such
          // condition is the store's to apply.
          run_store_op(self, [&](stores::SagaStore& s) { return s.mark_compensated(id); });
        },
        py::arg("saga_id"),
        signature_doc("mark_compensated", "self, saga_id", "Marks the entire saga as compensated.").c_str());
    cls.def(
        "list_active",
        [](const SagaStoreObject& self) {
          auto states = run_store_op(self, [](stores::SagaStore& s) { return s.list_active(); });
          py::list out;
          // Each state is moved into its Python object, in the order the store returned them. With
          // no active saga the result is an empty list, not None.
          for (auto& state : states) out.append(saga_state_to_py(std::move(state)));
          return out;
        },
        signature_doc("list_active", "self", "Lists all active (Running or Failed) sagas.").c_str());
    // A fixed text that never consults the store, so printing one neither waits for the pool nor
    // fails with a store error.
    cls.def(
        "__repr__", [](const SagaStoreObject&) { return to_py_str("InMemorySagaStore()"); },
        signature_doc("__repr__", "self, /").c_str());
    return finish_class(cls, true);
  });
}

}  // namespace rudivir::python::infra
