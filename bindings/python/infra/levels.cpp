// InfraLevel and IdempotencyKeyStrategy: immutable values naming infrastructure choices.
#include <string>

#include "core/idempotency_key.h"
#include "infra/classes.h"
#include "infra/common.h"

namespace rudivir::python::infra {
namespace {

// Wraps the engine's enum in a class type of its own, which is what pybind11 registers and what
// add_value_equality tests with isinstance.
struct InfraLevelObject {
  stores::InfraLevel level;
};

struct StrategyObject {
  core::IdempotencyKeyStrategy strategy;
};

ClassType infra_level_class{"InfraLevel"};
ClassType strategy_class{"IdempotencyKeyStrategy"};

constexpr const char* kInfraLevelDoc =
    "Detected infrastructure level.\n\n"
    "Tells which stores are attached to a runtime: Level 0 keeps everything in memory,\n"
    "Level 0.5 uses an SQLite file, Level 1 a shared database (PostgreSQL or MySQL), and\n"
    "Level 2 a shared database plus multi-worker coordination.";

// Used as the class documentation without a signature line, since instances are made through the
// static factories below and not through a constructor.
constexpr const char* kStrategyDoc =
    "Strategy for generating idempotency keys for node executions.\n\n"
    "- `execution_scoped`: keys are `exec:{tenant}/{workflow_hash}/{run_id}/{node_id}`.\n"
    "- `input_scoped`: keys are `input:{tenant}/{workflow_hash}/{node_id}/{hash(config+inputs)}`.\n"
    "- `from_input`: keys are `custom:{tenant}/{workflow_hash}/{node_id}/{field_value}`, the value\n"
    "  taken from one input field.\n"
    "- `none` (the default): idempotency checking is disabled.\n\n"
    "The tenant comes from the engine's runtime extension. Without a declared tenant,\n"
    "`input_scoped` and `from_input` are refused fail-closed (nothing is cached, the node\n"
    "executes), and `execution_scoped` lands in a shared `*` namespace. This binding offers\n"
    "no way to declare a tenant.";

}  // namespace

py::handle infra_level_type(py::module_ module) {
  return infra_level_class.get_or_create([&] {
    DocOptions options;
    py::class_<InfraLevelObject> cls(module, "InfraLevel", kInfraLevelDoc);
    struct Member {
      const char* name;
      stores::InfraLevel level;
      const char* doc;
    };
    static constexpr Member kMembers[] = {
        {"in_memory", stores::InfraLevel::InMemory, "Creates an `InMemory` (Level 0) level."},
        {"local_file", stores::InfraLevel::LocalFile, "Creates a `LocalFile` (Level 0.5) level."},
        {"shared_state", stores::InfraLevel::SharedState, "Creates a `SharedState` (Level 1) level."},
        {"multi_worker", stores::InfraLevel::MultiWorker, "Creates a `MultiWorker` (Level 2) level."},
    };
    // One static factory is added per table row, so a new level needs a row here. Each call
    // returns a fresh object: two results of InfraLevel.in_memory() are equal by ==, but are not
    // the same object under `is`.
    for (const Member& m : kMembers) {
      // Copied out of the row so that each closure carries its own level by value and refers to
      // nothing in the loop.
      const stores::InfraLevel level = m.level;
      cls.def_static(m.name, [level] { return InfraLevelObject{level}; }, signature_doc(m.name, "", m.doc).c_str());
    }
    cls.def_property_readonly(
        "kind", [](const InfraLevelObject& self) { return to_py_str(stores::infra_level_kind(self.level)); },
        "The level's kind as a snake_case string.");
    cls.def_property_readonly(
        "description",
        [](const InfraLevelObject& self) { return to_py_str(stores::infra_level_description(self.level)); },
        "Human-readable description of the level.");
    // The representation is shaped like the factory call, so the level's kind text and the names
    // in the table above should be kept in step. A kind of "in_memory" gives
    // InfraLevel.in_memory().
    cls.def(
        "__repr__",
        [](const InfraLevelObject& self) {
          return to_py_str("InfraLevel." + std::string(stores::infra_level_kind(self.level)) + "()");
        },
        signature_doc("__repr__", "self, /").c_str());
    // Here str() gives the readable description, not the kind; code that needs the short
    // identifier reads `kind`.
    cls.def(
        "__str__",
        [](const InfraLevelObject& self) { return to_py_str(stores::infra_level_description(self.level)); },
        signature_doc("__str__", "self, /").c_str());
    // Defining equality this way also makes the instances unhashable, so a level cannot serve as a
    // dict key or set member. Compared with an object of another class it yields NotImplemented,
    // and Python then settles the answer, normally False.
    add_value_equality(cls, [](const InfraLevelObject& a, const InfraLevelObject& b) { return a.level == b.level; });
    return finish_class(cls, false);
  });
}

// pybind11 can cast only registered types, so infra_level_type must have run before this is
// called; register_infrastructure does that while filling the module.
py::object infra_level_to_py(stores::InfraLevel level) { return py::cast(InfraLevelObject{level}); }

py::handle idempotency_strategy_type(py::module_ module) {
  return strategy_class.get_or_create([&] {
    DocOptions options;
    py::class_<StrategyObject> cls(module, "IdempotencyKeyStrategy", kStrategyDoc);
    cls.def_static(
        "none", [] { return StrategyObject{core::IdempotencyKeyStrategy::none()}; },
        signature_doc("none", "", "Creates a `None` strategy (no idempotency checking).").c_str());
    cls.def_static(
        "execution_scoped", [] { return StrategyObject{core::IdempotencyKeyStrategy::execution_scoped()}; },
        signature_doc("execution_scoped", "", "Creates an `ExecutionScoped` strategy.").c_str());
    cls.def_static(
        "input_scoped", [] { return StrategyObject{core::IdempotencyKeyStrategy::input_scoped()}; },
        signature_doc("input_scoped", "", "Creates an `InputScoped` strategy.").c_str());
    cls.def_static(
        "from_input",
        [](py::handle key) {
          // The key arrives as a plain handle, which accepts every Python object, so a wrong type
          // is reported by str_argument under the name `key` and not by pybind11's overload
          // matching.
          return StrategyObject{core::IdempotencyKeyStrategy::from_input(str_argument(key, "key"))};
        },
        py::arg("key"),
        signature_doc("from_input", "key", "Creates a `FromInput` strategy with the given field name.").c_str());
    cls.def_property_readonly(
        "kind", [](const StrategyObject& self) { return to_py_str(self.strategy.kind_name()); },
        "Returns the variant kind as a lowercase string.");
    cls.def_property_readonly(
        "input_key",
        [](const StrategyObject& self) -> py::object {
          // The field name is requested only for the FromInput kind; the other strategies answer
          // None without touching input_key().
          if (self.strategy.kind() != core::IdempotencyKeyStrategy::Kind::FromInput) return py::none();
          return to_py_str(self.strategy.input_key());
        },
        "The input field name of a `from_input` strategy, else `None`.");
    cls.def(
        "__repr__",
        [](const StrategyObject& self) {
          std::string out = "IdempotencyKeyStrategy.";
          out += self.strategy.kind_name();
          out += '(';
          // Only FromInput has something to show between the parentheses. A field name of order_id
          // is printed there as "order_id", quotes included, while the other strategies leave the
          // parentheses empty.
          if (self.strategy.kind() == core::IdempotencyKeyStrategy::Kind::FromInput) {
            out += quoted(self.strategy.input_key());
          }
          out += ')';
          return to_py_str(out);
        },
        signature_doc("__repr__", "self, /").c_str());
    // The field name is not added here, so two from_input strategies with different keys are told
    // apart by repr() or `input_key`, not by str().
    cls.def(
        "__str__", [](const StrategyObject& self) { return to_py_str(self.strategy.kind_name()); },
        signature_doc("__str__", "self, /").c_str());
    // The comparison is left to the engine type's own ==, so this class follows whatever that
    // operator counts as equal.
    add_value_equality(cls,
                       [](const StrategyObject& a, const StrategyObject& b) { return a.strategy == b.strategy; });
    return finish_class(cls, false);
  });
}

}  // namespace rudivir::python::infra
