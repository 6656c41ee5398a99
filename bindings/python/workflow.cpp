/*
 * Exposes the engine's workflow builder and the finished workflow to Python through pybind11.
 * Python calls fill a builder with nodes and connections; build() moves the engine builder out of
 * its wrapper, runs it against a node registry and wraps the result as a Workflow, which has
 * reading methods only. Both wrappers carry a borrow flag that the bound instance methods take
 * before touching the state: exclusive for changes, shared for reads. Other bindings get the
 * engine handle back out of a Python argument through extract_workflow_argument, which needs the
 * Workflow class to be registered first.
 */
#include "workflow.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/nodes/control_flow/gate_predicate.h"
#include "core/workflow_definition.h"
#include "node_registry.h"
#include "runtime/runtime_error.h"
#include "registration.h"
#include "runtime.h"
#include "toolkit/binding.h"

namespace rudivir::python {
namespace {

constexpr const char* kBuilderDoc = "Builder for constructing validated workflow DAGs.";
constexpr const char* kWorkflowDoc =
    "An immutable, validated, pre-optimized workflow DAG.\n\nCreated by `WorkflowBuilder.build()`. "
    "Cannot be modified after creation.";
// Shared by active() and build(), so a used-up builder gives the same text whichever method is
// called on it.
constexpr std::string_view kConsumed = "WorkflowBuilder has already been consumed by build()";

ClassType builder_class{"WorkflowBuilder"};
ClassType workflow_class{"Workflow"};

// The way to the engine builder for methods that need it present: an empty optional becomes a
// RuntimeError here instead of an invalid dereference. The reference points into the optional and
// ends when build() resets it, so callers hold a borrow for as long as they use it.
core::WorkflowBuilder& active(WorkflowBuilderObject& self) {
  if (!self.builder) throw_python(PyExc_RuntimeError, kConsumed);
  return *self.builder;
}

// Extraction runs inside argument() so that a failure is reported under the parameter's name. The
// result is a view and owns no text; the callers here use it only within the same call, while the
// Python argument is still alive.
std::string_view str_argument(std::string_view name, py::handle object) {
  return argument(name, [&] { return extract_str(object); });
}

// Only the type is checked here; conversion comes after the consumed check.
void check_optional_dict(std::string_view name, py::handle object) {
  if (object.is_none()) return;
  // The extracted dict is thrown away; the call is made for the type error it raises.
  argument(name, [&] { (void)extract_dict(object); });
}

// None counts as no configuration and gives an empty map. Callers run check_optional_dict first,
// so what arrives here is None or a dict.
core::ValueMap config_map(py::handle config) {
  if (config.is_none()) return {};
  return py_dict_to_json_object(config);
}

// The gate predicate in its engine form, or ValueError naming the connection.
core::Value gate_predicate(py::handle when, std::string_view source, std::string_view source_output,
                           std::string_view target, std::string_view target_input) {
  // The dict is converted, parsed as a predicate and then written back from the parsed form, so
  // the connection stores what the parser understood and not the caller's dict as it was typed.
  core::Value value(py_dict_to_json_object(when));
  auto predicate = core::nodes::parse_gate_predicate(value, 0);
  if (!predicate) {
    // For source "a", output "out", target "b" and input "in" the text starts "invalid `when`
    // predicate for the a.out -> b.in connection: ", followed by the parser's own message.
    std::string message = "invalid `when` predicate for the ";
    message.append(source).append(".").append(source_output).append(" -> ");
    message.append(target).append(".").append(target_input).append(" connection: ");
    message += predicate.error().message();
    throw_python(PyExc_ValueError, message);
  }
  return core::nodes::gate_predicate_to_value(*predicate);
}

// RuntimeError "workflow build failed: <text>"; a factory's refusal of a node's
// configuration is its __cause__ (log-safe: configurations may carry credentials).
[[noreturn]] void raise_build_error(const core::BuildError& error) {
  // Calling the exception class yields an instance. One is needed here because __cause__ can only
  // be attached to an object that exists before it is raised.
  py::object exc = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(to_py_str(runtime::build_failure_report(error)));
  if (auto cause = runtime::build_failure_cause(error)) {
    // Has the effect of Python's `raise ... from cause`: the traceback shows the cause as a second
    // RuntimeError above the build failure. Without a cause the attribute stays untouched.
    exc.attr("__cause__") = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(to_py_str(*cause));
  }
  raise_exception_object(exc);
}

// Goes through Python's own json.loads, so the result consists of ordinary dicts, lists and
// scalars that the caller may change without reaching the engine's data.
py::object definition_to_py_dict(const std::string& json_text) {
  return cached_module(PyModuleId::Json).attr("loads")(to_py_str(json_text));
}

// The changing methods keep one order: take the borrow, check the argument types, check that the
// builder is not consumed, and only then convert dict contents. A wrong type is therefore a
// TypeError even on a consumed builder. The doc strings are temporaries, which works because
// pybind11 copies the text while the definition runs.
void define_builder_methods(py::class_<WorkflowBuilderObject>& cls) {
  cls.def(py::init([] {
            auto object = std::make_unique<WorkflowBuilderObject>();
            // The optional starts empty, and empty means consumed; without this line a new builder
            // would refuse its first call.
            object->builder.emplace();
            return object;
          }),
          signature_doc("__init__", "self").c_str());

  cls.def(
      "add_node",
      [](WorkflowBuilderObject& self, py::handle type_name, py::handle node_id, py::handle config) {
        ExclusiveBorrow borrow(self.borrow);
        std::string_view type = str_argument("type_name", type_name);
        std::string_view id = str_argument("node_id", node_id);
        check_optional_dict("config", config);
        // Fetched before config_map runs, so a consumed builder is reported ahead of any trouble
        // with values inside the dict.
        core::WorkflowBuilder& builder = active(self);
        builder.add_node(type, id, config_map(config));
      },
      py::arg("type_name"), py::arg("node_id"), py::arg("config") = py::none(),
      signature_doc("add_node", "self, type_name, node_id, config=None",
                    "Adds a node of a registered type under a unique id; `config` is a dict or None.")
          .c_str());

  cls.def(
      "add_node_auto_id",
      [](WorkflowBuilderObject& self, py::handle type_name, py::handle config) {
        ExclusiveBorrow borrow(self.borrow);
        std::string_view type = str_argument("type_name", type_name);
        check_optional_dict("config", config);
        core::WorkflowBuilder& builder = active(self);
        // Converted before the engine is called: if a value cannot be converted, the exception
        // leaves the builder without a half-added node.
        core::ValueMap map = config_map(config);
        return to_py_str(builder.add_node_auto_id(type, std::move(map)));
      },
      py::arg("type_name"), py::arg("config") = py::none(),
      signature_doc("add_node_auto_id", "self, type_name, config=None",
                    "Adds a node under a generated id (the type name in snake case, \"_\" and a counter) "
                    "and returns the id.")
          .c_str());

  // One lambda serves both `connect` and `add_connection`, so the alias cannot drift from the
  // original. The argument checks run in parameter order, and the first wrong one is the one
  // reported.
  auto connect = [](WorkflowBuilderObject& self, py::handle source, py::handle source_output,
                    py::handle target, py::handle target_input) {
    ExclusiveBorrow borrow(self.borrow);
    std::string_view s = str_argument("source", source);
    std::string_view so = str_argument("source_output", source_output);
    std::string_view t = str_argument("target", target);
    std::string_view ti = str_argument("target_input", target_input);
    active(self).connect(s, so, t, ti);
  };
  cls.def("connect", connect, py::arg("source"), py::arg("source_output"), py::arg("target"),
          py::arg("target_input"),
          signature_doc("connect", "self, source, source_output, target, target_input",
                        "Connects an output port of one node to an input port of another.")
              .c_str());
  cls.def("add_connection", connect, py::arg("source"), py::arg("source_output"), py::arg("target"),
          py::arg("target_input"),
          signature_doc("add_connection", "self, source, source_output, target, target_input",
                        "Alias of `connect`.")
              .c_str());

  cls.def(
      "connect_when",
      [](WorkflowBuilderObject& self, py::handle source, py::handle source_output, py::handle target,
         py::handle target_input, py::handle when) {
        ExclusiveBorrow borrow(self.borrow);
        std::string_view s = str_argument("source", source);
        std::string_view so = str_argument("source_output", source_output);
        std::string_view t = str_argument("target", target);
        std::string_view ti = str_argument("target_input", target_input);
        // Unlike `config`, None gets no exemption here: the predicate has to be a dict.
        argument("when", [&] { (void)extract_dict(when); });
        core::WorkflowBuilder& builder = active(self);
        // gate_predicate finishes before connect_when is entered, so an invalid predicate raises
        // ValueError and adds neither gate nor connection.
        builder.connect_when(s, so, t, ti, gate_predicate(when, s, so, t, ti));
      },
      py::arg("source"), py::arg("source_output"), py::arg("target"), py::arg("target_input"),
      py::arg("when"),
      signature_doc("connect_when", "self, source, source_output, target, target_input, when",
                    "Connects through an inserted gate node that passes the value only while the `when` "
                    "predicate holds.\n\nThe predicate names the source output, the key under which "
                    "the value reaches the gate.")
          .c_str());

  cls.def(
      "enable_cycles",
      [](WorkflowBuilderObject& self, py::handle enabled) {
        ExclusiveBorrow borrow(self.borrow);
        // The flag is extracted before active() is asked, which keeps the order used by the other
        // changing methods.
        bool on = argument("enabled", [&] { return extract_bool(enabled); });
        active(self).enable_cycles(on);
      },
      py::arg("enabled"),
      signature_doc("enable_cycles", "self, enabled", "Allows or forbids cycles in the built workflow.")
          .c_str());

  cls.def(
      "build",
      [](WorkflowBuilderObject& self, py::handle registry) {
        ExclusiveBorrow borrow(self.borrow);
        // A wrong registry argument or a refused borrow throws before the builder is moved, so in
        // those cases it stays usable and build() can be called again.
        NodeRegistryObject& reg = extract_node_registry_argument(registry, "registry");
        // Held until the lambda returns, so the registry stays borrowed for the whole engine
        // build.
        SharedBorrow registry_borrow(reg.borrow);
        // Consumed from here on, whatever the outcome.
        if (!self.builder) throw_python(PyExc_RuntimeError, kConsumed);
        core::WorkflowBuilder builder = std::move(*self.builder);
        // Moving out of an optional leaves it engaged around a moved-from builder. The reset is
        // what makes later calls see it as consumed, and it comes before the engine build so that
        // a failed build leaves the same state as a successful one.
        self.builder.reset();
        auto built = std::move(builder).build(*reg.registry);
        // raise_build_error does not return, so the dereference below is reached only with a value
        // present.
        if (!built) raise_build_error(built.error());
        return make_workflow_object(std::move(*built));
      },
      py::arg("registry"),
      signature_doc("build", "self, registry",
                    "Validates the workflow against the registry and returns the immutable Workflow.\n\n"
                    "The builder is consumed, whether or not the build succeeds.")
          .c_str());

  cls.def(
      "get_node_ids",
      [](WorkflowBuilderObject& self) {
        SharedBorrow borrow(self.borrow);
        py::list out;
        // active() runs once, before the first iteration, so a consumed builder raises instead of
        // returning an empty list.
        for (const core::NodeDefinition& node : active(self).nodes()) out.append(to_py_str(node.node_id));
        return out;
      },
      signature_doc("get_node_ids", "self", "The node ids in insertion order.").c_str());

  cls.def(
      "get_connections",
      [](WorkflowBuilderObject& self) {
        SharedBorrow borrow(self.borrow);
        py::list out;
        for (const core::ConnectionDefinition& c : active(self).connections()) {
          // A new dict for each connection: entries do not share state, and editing one in Python
          // does not change the builder.
          py::dict entry;
          entry["source"] = to_py_str(c.source_node);
          entry["source_output"] = to_py_str(c.source_output);
          entry["target"] = to_py_str(c.target_node);
          entry["target_input"] = to_py_str(c.target_input);
          out.append(std::move(entry));
        }
        return out;
      },
      signature_doc("get_connections", "self",
                    "The connections in insertion order, as dicts with the keys \"source\", "
                    "\"source_output\", \"target\" and \"target_input\".")
          .c_str());

  cls.def(
      "to_json",
      [](WorkflowBuilderObject& self) {
        SharedBorrow borrow(self.borrow);
        // Works from the unfinished definition and does not consume the builder, so it can be
        // called between additions.
        return to_py_str(active(self).to_definition().to_json());
      },
      signature_doc("to_json", "self", "The JSON text of the workflow definition built so far.").c_str());

  // Static, so there is no existing object to borrow; the new one is invisible to Python until it
  // is returned. Text that cannot be read raises RuntimeError, while a non-string argument fails
  // earlier, under the name "json_str".
  cls.def_static(
      "from_json",
      [](py::handle json_str) {
        std::string_view text = str_argument("json_str", json_str);
        auto definition = core::WorkflowDefinition::from_json(text);
        if (!definition) {
          throw_python(PyExc_RuntimeError, "deserialization failed: " + definition.error().to_string());
        }
        auto object = std::make_unique<WorkflowBuilderObject>();
        // Filled just as in the constructor, so the result is an active builder that accepts more
        // nodes and still has to go through build().
        object->builder.emplace(core::WorkflowBuilder::from_definition(*definition));
        return object;
      },
      py::arg("json_str"),
      signature_doc("from_json", "json_str", "A new builder holding the workflow definition in the JSON text.")
          .c_str());

  cls.def(
      "__repr__",
      [](WorkflowBuilderObject& self) {
        SharedBorrow borrow(self.borrow);
        // Tests the optional directly instead of going through active(), so a consumed builder can
        // still be printed.
        return self.builder ? "WorkflowBuilder(active)" : "WorkflowBuilder(consumed)";
      },
      signature_doc("__repr__", "self").c_str());
}

// These methods dereference self.workflow without a null test, so an instance must hold a real
// workflow; make_workflow_object stores whatever handle it is given. They take shared borrows
// only, as nothing here changes the workflow.
void define_workflow_methods(py::class_<WorkflowObject>& cls) {
  cls.def(
      "node_count",
      [](WorkflowObject& self) {
        SharedBorrow borrow(self.borrow);
        return self.workflow->node_count();
      },
      signature_doc("node_count", "self", "Number of nodes.").c_str());
  cls.def(
      "connection_count",
      [](WorkflowObject& self) {
        SharedBorrow borrow(self.borrow);
        return self.workflow->connection_count();
      },
      signature_doc("connection_count", "self", "Number of connections.").c_str());
  cls.def(
      "level_count",
      [](WorkflowObject& self) {
        SharedBorrow borrow(self.borrow);
        return self.workflow->level_count();
      },
      signature_doc("level_count", "self", "Number of execution levels.").c_str());
  cls.def(
      "has_cycles",
      [](WorkflowObject& self) {
        SharedBorrow borrow(self.borrow);
        return self.workflow->has_cycles();
      },
      signature_doc("has_cycles", "self",
                    "Whether the graph contains cycles (built after `enable_cycles(True)`).")
          .c_str());
  cls.def(
      "to_json",
      [](WorkflowObject& self) {
        SharedBorrow borrow(self.borrow);
        return to_py_str(self.workflow->to_definition().to_json());
      },
      signature_doc("to_json", "self", "The JSON text of the workflow's definition.").c_str());
  cls.def(
      "to_definition",
      [](WorkflowObject& self) {
        SharedBorrow borrow(self.borrow);
        // Built from the same text that to_json returns, so the two methods describe the same
        // definition.
        return definition_to_py_dict(self.workflow->to_definition().to_json());
      },
      signature_doc("to_definition", "self", "The workflow's definition as a dict.").c_str());
  cls.def(
      "__repr__",
      [](WorkflowObject& self) {
        SharedBorrow borrow(self.borrow);
        const core::Workflow& w = *self.workflow;
        // A workflow with 3 nodes, 2 connections and 3 levels prints as "Workflow(nodes=3,
        // connections=2, levels=3)".
        return "Workflow(nodes=" + std::to_string(w.node_count()) +
               ", connections=" + std::to_string(w.connection_count()) +
               ", levels=" + std::to_string(w.level_count()) + ")";
      },
      signature_doc("__repr__", "self").c_str());
}

}  // namespace

// The class is defined inside the callback, methods included, so whoever receives the type gets it
// complete.
py::handle workflow_builder_type(py::module_ module) {
  return builder_class.get_or_create([&] {
    DocOptions options;
    py::class_<WorkflowBuilderObject> cls(module, "WorkflowBuilder",
                                          signature_doc("WorkflowBuilder", "", kBuilderDoc).c_str());
    define_builder_methods(cls);
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

py::handle workflow_type(py::module_ module) {
  return workflow_class.get_or_create([&] {
    DocOptions options;
    // No Python constructor: calling the class raises the interpreter's TypeError.
    py::class_<WorkflowObject> cls(module, "Workflow", kWorkflowDoc);
    define_workflow_methods(cls);
    set_class_module(cls, "builtins");
    forbid_python_construction(cls);
    return py::object(cls);
  });
}

// Takes no module and so cannot create the class; it relies on workflow_type(module) having run.
py::handle workflow_type() { return workflow_class.get(); }

// The cast hands the unique_ptr over, so the Python object owns the wrapper from then on. pybind11
// must already know WorkflowObject, otherwise the cast throws.
py::object make_workflow_object(core::WorkflowHandle workflow) {
  auto object = std::make_unique<WorkflowObject>();
  object->workflow = std::move(workflow);
  return py::cast(std::move(object));
}

namespace {

// An instance of exactly Workflow (nearly every call) is read through the type's record,
// found once, instead of pybind11's lookup by C++ type on every call.
WorkflowObject& workflow_object(py::handle object) {
  // Looked up on the first call and kept for good. A lookup made before the class was registered
  // would keep a null here, and each later call would then take the general cast below.
  static py::detail::type_info* const info = py::detail::get_type_info(typeid(WorkflowObject));
  // Compares for the exact type, so an instance of a Python subclass goes to the general cast,
  // which handles inheritance.
  if (info != nullptr && Py_TYPE(object.ptr()) == info->type) {
    auto held = reinterpret_cast<py::detail::instance*>(object.ptr())->get_value_and_holder(info, false);
    // The value pointer is null when the Python object exists but its C++ part was never
    // constructed; such an object is left to the cast instead of being dereferenced.
    if (held && held.value_ptr() != nullptr) return *held.value_ptr<WorkflowObject>();
  }
  return object.cast<WorkflowObject&>();
}

}  // namespace

// The instance check must come first: it turns a wrong type into an error naming "workflow", and
// workflow_object relies on it. The handle is copied into the return value before the borrow ends,
// so the caller keeps its own handle and does not hold the Python object borrowed.
core::WorkflowHandle extract_workflow_argument(py::handle object) {
  argument("workflow", [&] { check_instance(object, workflow_type(), "Workflow"); });
  WorkflowObject& self = workflow_object(object);
  SharedBorrow borrow(self.borrow);
  return self.workflow;
}

// Creates the class if needed and then publishes it under its Python name.
void register_workflow_builder_class(py::module_& module) {
  add_to_module(module, "WorkflowBuilder", workflow_builder_type(module));
}

void register_workflow_class(py::module_& module) { add_to_module(module, "Workflow", workflow_type(module)); }

}  // namespace rudivir::python
