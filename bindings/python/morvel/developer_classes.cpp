// Developer-experience classes: the advisory DxTrustManager, the UXHelper text formatters,
// and journeys (JourneyStep, JourneyOrchestrator, JourneyResult) run against an Agent.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_state_area.h"
#include "core/debug_text.h"
#include "llm_area.h"
#include "morvel_agents/dx/journey.h"
#include "morvel_agents/dx/trust.h"
#include "morvel_agents/dx/ux.h"
#include "toolkit/dict_walk.h"
#include "toolkit/sequence.h"

namespace rudivir::python::agent_state {
namespace {

// Pairs the manager with the flag that guards it. Methods that read take the flag shared, while
// set_posture, grant_capability and revoke_capability take it exclusively. A new method that
// touches manager needs the matching borrow.
struct TrustManagerObject {
  morvel_agents::DxTrustManager manager;
  BorrowFlag borrow;
};
// Holds no state. It exists because pybind11 needs a C++ type to bind, and since there is nothing
// to guard it carries no borrow flag.
struct UxHelperObject {};

// Filled in by the constructor binding and exposed through read-only properties, so it needs no
// borrow flag. Adding a setter would change that.
struct StepObject {
  std::string name;
  std::string prompt_template;
  std::vector<std::string> required_fields;
};
// add_step takes the flag exclusively and run holds it shared until the journey ends, so the list
// of steps stays fixed under a running journey.
struct OrchestratorObject {
  // Both arguments are taken by value and moved on. The journey is built in place with its
  // interceptor, and no binding here replaces that interceptor later, so governance is settled at
  // construction.
  OrchestratorObject(std::string name, std::shared_ptr<const morvel::OutboundEffectInterceptor> interceptor)
      : journey(std::move(name), std::move(interceptor)) {}
  morvel_agents::JourneyOrchestrator journey;
  BorrowFlag borrow;
};
// Owns a finished result. The bindings read from it and offer no way to change it, hence no borrow
// flag.
struct ResultObject {
  morvel_agents::JourneyResult result;
};

// These file-level slots are shared between the registration functions below, which fill them
// through get_or_create, and the code that needs a class at call time: make_result uses
// result_class, and add_step uses step_class.
ClassType trust_class{"DxTrustManager"};
ClassType ux_class{"UXHelper"};
ClassType step_class{"JourneyStep"};
ClassType result_class{"JourneyResult"};
ClassType orchestrator_class{"JourneyOrchestrator"};

// Runs the string conversion inside argument(), which receives the parameter name along with it.
// Pass the same name that py::arg declares, so that what is reported matches what the Python
// caller wrote.
std::string text_of(const char* name, py::handle value) {
  return argument(name, [&] { return extract_string(value); });
}

// "[", each as a quoted literal, joined by ", ", "]".
std::string text_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The separator goes before each item except the first, so an empty list gives [] and a single
    // item gets no comma.
    if (i > 0) out += ", ";
    core::append_debug_str(out, items[i]);
  }
  return out + "]";
}

// Journeys of every orchestrator share one pool, started by the first run.
const GuardedRuntime& journey_runtime() {
  // A function-local static is initialised once even when several threads arrive together, and if
  // creation throws, the next call tries again. The object is allocated with new and not deleted,
  // so no destructor runs at process exit and the returned reference stays valid throughout.
  static const GuardedRuntime* runtime = new GuardedRuntime(GuardedRuntime::create("rudivir-journey"));
  return *runtime;
}

// The first line, ended by the -- marker and a blank line, follows CPython's text signature
// convention: it is split off from the visible docstring and feeds inspect.signature. It has to
// start with the class name to be recognised.
constexpr const char* kTrustDoc =
    "DxTrustManager()\n--\n\n"
    "Simplified trust management for agents.\n"
    "\n"
    "Advisory only: nothing else consults it to permit or refuse anything, and\n"
    "``evaluate_trust`` returns a score and the posture, never a verdict key. The\n"
    "default posture is \"cautious\"; widening it takes an explicit ``set_posture``.\n"
    "\n"
    "Example:\n"
    "    >>> tm = DxTrustManager()\n"
    "    >>> tm.grant_capability(\"agent-1\", \"file_read\")\n"
    "    >>> tm.check_capability(\"agent-1\", \"file_read\")\n"
    "    True\n"
    "    >>> result = tm.evaluate_trust(\"agent-1\")\n"
    "    >>> result[\"posture\"]\n"
    "    'cautious'\n"
    "    >>> 0.0 <= result[\"score\"] <= 1.0\n"
    "    True";

constexpr const char* kUxDoc =
    "UXHelper()\n--\n\n"
    "UX formatting utilities for agent interfaces.\n"
    "\n"
    "All methods are static.\n"
    "\n"
    "Example:\n"
    "    >>> UXHelper.format_response(\"Hello world\", 5)\n"
    "    'Hello...'\n"
    "    >>> UXHelper.format_progress(50, 100)\n"
    "    '[=========>          ] 50% (50/100)'\n"
    "    >>> UXHelper.format_error(\"Configuration error: bad config\")\n"
    "    'Error: Configuration error: bad config'";

// Body text without a signature line, unlike the class docstrings above, because signature_doc is
// given the method name and parameters separately where run is bound.
constexpr const char* kRunDoc =
    "Runs the journey using the given agent.\n"
    "\n"
    "Args:\n"
    "    agent: An Agent instance to execute each step.\n"
    "    initial_context: Pre-filled context (for resume).\n"
    "    resume_from_step: Step index to resume from (optional).\n"
    "\n"
    "Returns:\n"
    "    JourneyResult with completed steps and context.";

// Wraps a finished result for Python. pybind11 refuses to cast a type that has not been
// registered, so the class slot is consulted first and its return value is deliberately discarded.
py::object make_result(morvel_agents::JourneyResult result) {
  (void)result_class.get();
  // Casting a unique_ptr hands ownership to the new Python object, so the result is moved in
  // rather than copied and is freed together with that object.
  return py::cast(std::make_unique<ResultObject>(ResultObject{std::move(result)}));
}

// Copies the caller's dict into a C++ context, so the journey works on its own strings and later
// changes to the dict do not reach it. None gives an empty context, the same as passing an empty
// dict.
morvel_agents::JourneyContext context_argument(py::handle initial_context) {
  morvel_agents::JourneyContext context;
  if (initial_context.is_none()) return context;
  // The whole walk sits inside one argument() call, so a wrong container, a bad key and a bad
  // value are all handled under the name initial_context.
  argument("initial_context", [&] {
    py::dict dict = extract_dict(initial_context);
    walk_dict(dict.ptr(), [&](PyObject* key, PyObject* value) {
      // The key is converted into a local first because C++ leaves the evaluation order of
      // function arguments unspecified. This way a bad key is always met before its value is
      // looked at.
      std::string key_text = extract_string(py::handle(key));
      context.insert(std::move(key_text), extract_string(py::handle(value)));
    });
  });
  return context;
}

}  // namespace

py::handle dx_trust_manager_type(py::module_ module) {
  // The builder lambda captures module by reference, so it has to run before this function
  // returns. The result is a plain handle, which does not own a reference; the class is kept alive
  // elsewhere.
  return trust_class.get_or_create([&] {
    // Must be declared before the class and stay in scope to the end of the builder, so that it
    // covers the definitions that follow. The other registration functions do the same.
    DocOptions options;
    // is_final makes Python reject subclasses, so code here does not have to allow for overridden
    // methods or extra instance state.
    py::class_<TrustManagerObject> cls(module, "DxTrustManager", kTrustDoc, py::is_final());
    cls.def(py::init([] { return std::make_unique<TrustManagerObject>(); }));
    cls.def_property_readonly(
        "posture",
        [](TrustManagerObject& self) {
          // The returned string is built before the borrow is released, because locals are
          // destroyed after the return value is made. The caller therefore gets a copy taken under
          // the borrow.
          SharedBorrow borrow(self.borrow);
          return std::string(self.manager.posture());
        },
        "Get the current posture name.");
    cls.def(
        "set_posture",
        [](TrustManagerObject& self, py::handle posture) {
          // Arguments are converted before the borrow is taken, here and in the methods below. A
          // failed conversion then leaves the manager untouched, and the exclusive section covers
          // just the call that changes it.
          std::string name = text_of("posture", posture);
          ExclusiveBorrow borrow(self.borrow);
          // A refused posture comes back as an error value, not a C++ exception, and is turned
          // into a ValueError carrying the manager's own message.
          if (auto set = self.manager.set_posture(name); !set) throw_python(PyExc_ValueError, set.error());
        },
        py::arg("posture"),
        signature_doc("set_posture", "$self, posture",
                      "Set the trust posture: \"cautious\", \"balanced\", or \"trusting\".")
            .c_str());
    cls.def(
        "grant_capability",
        [](TrustManagerObject& self, py::handle agent_name, py::handle capability) {
          std::string agent = text_of("agent_name", agent_name);
          std::string cap = text_of("capability", capability);
          ExclusiveBorrow borrow(self.borrow);
          self.manager.grant_capability(agent, cap);
        },
        py::arg("agent_name"), py::arg("capability"),
        signature_doc("grant_capability", "$self, agent_name, capability", "Grant a capability to an agent.").c_str());
    cls.def(
        "revoke_capability",
        [](TrustManagerObject& self, py::handle agent_name, py::handle capability) {
          std::string agent = text_of("agent_name", agent_name);
          std::string cap = text_of("capability", capability);
          ExclusiveBorrow borrow(self.borrow);
          self.manager.revoke_capability(agent, cap);
        },
        py::arg("agent_name"), py::arg("capability"),
        signature_doc("revoke_capability", "$self, agent_name, capability", "Revoke a capability from an agent.")
            .c_str());
    cls.def(
        "check_capability",
        [](TrustManagerObject& self, py::handle agent_name, py::handle capability) {
          std::string agent = text_of("agent_name", agent_name);
          std::string cap = text_of("capability", capability);
          SharedBorrow borrow(self.borrow);
          return self.manager.check_capability(agent, cap);
        },
        py::arg("agent_name"), py::arg("capability"),
        signature_doc("check_capability", "$self, agent_name, capability", "Check if an agent has a capability.")
            .c_str());
    cls.def(
        "agent_capabilities",
        [](TrustManagerObject& self, py::handle agent_name) {
          std::string agent = text_of("agent_name", agent_name);
          SharedBorrow borrow(self.borrow);
          py::list out;
          // The borrow spans the loop, so the capabilities cannot change while they are being
          // copied. Python receives a fresh list, and editing it does not grant or revoke
          // anything.
          for (const auto& cap : self.manager.agent_capabilities(agent)) out.append(to_py_str(cap));
          return out;
        },
        py::arg("agent_name"),
        signature_doc("agent_capabilities", "$self, agent_name", "List all capabilities for an agent.").c_str());
    cls.def(
        "evaluate_trust",
        [](TrustManagerObject& self, py::handle agent_name) {
          std::string agent = text_of("agent_name", agent_name);
          SharedBorrow borrow(self.borrow);
          // The pair arrives as posture first and score second. The dict names them, so Python
          // callers do not depend on that order, but swapping the two bindings here would break
          // both entries.
          auto [posture, score] = self.manager.evaluate_trust(agent);
          py::dict out;
          out["score"] = py::float_(score);
          out["posture"] = to_py_str(posture);
          return out;
        },
        py::arg("agent_name"),
        signature_doc("evaluate_trust", "$self, agent_name",
                      "Evaluate trust for an agent. Returns a dict with ``score`` and\n``posture`` (advisory only).")
            .c_str());
    cls.def("__repr__", [](TrustManagerObject& self) {
      SharedBorrow borrow(self.borrow);
      // The posture is written without quotes, so a new manager with the documented default shows
      // as DxTrustManager(posture=cautious).
      return "DxTrustManager(posture=" + std::string(self.manager.posture()) + ")";
    });
    // Overrides the module name that pybind11 assigned when the class was created, so this has to
    // come after the class_ constructor. The class stays an attribute of module; just its reported
    // origin changes, and Python prints builtins types without a module prefix.
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

py::handle ux_helper_type(py::module_ module) {
  return ux_class.get_or_create([&] {
    DocOptions options;
    py::class_<UxHelperObject> cls(module, "UXHelper", kUxDoc, py::is_final());
    cls.def(py::init([] { return std::make_unique<UxHelperObject>(); }));
    cls.def_static(
        "format_response",
        [](py::handle response, py::handle max_length) {
          // Conversions run in parameter order as separate statements, so when both arguments are
          // bad it is response that gets reported.
          std::string text = text_of("response", response);
          auto limit = argument("max_length", [&] { return extract_int<std::uint64_t>(max_length); });
          return morvel_agents::format_response(text, static_cast<std::size_t>(limit));
        },
        py::arg("response"), py::arg("max_length"),
        signature_doc("format_response", "response, max_length",
                      "Truncate response at word boundary with \"...\" suffix.")
            .c_str());
    cls.def_static(
        "format_progress",
        [](py::handle current, py::handle total) {
          // Both counts are unsigned 32-bit values, so the accepted range ends at 4294967295. This
          // is narrower than the 64-bit limits used by format_response and summarize_long_text.
          auto done = argument("current", [&] { return extract_int<std::uint32_t>(current); });
          auto all = argument("total", [&] { return extract_int<std::uint32_t>(total); });
          return morvel_agents::format_progress(done, all);
        },
        py::arg("current"), py::arg("total"),
        signature_doc("format_progress", "current, total", "Format a progress bar string.").c_str());
    cls.def_static(
        "format_agent_card",
        [](py::handle name, py::handle description, py::handle model) {
          std::string n = text_of("name", name);
          std::string d = text_of("description", description);
          std::string m = text_of("model", model);
          return morvel_agents::format_agent_card(n, d, m);
        },
        py::arg("name"), py::arg("description"), py::arg("model"),
        signature_doc("format_agent_card", "name, description, model", "Format an agent info card.").c_str());
    cls.def_static(
        "summarize_long_text",
        [](py::handle text, py::handle max_sentences) {
          std::string t = text_of("text", text);
          auto limit = argument("max_sentences", [&] { return extract_int<std::uint64_t>(max_sentences); });
          return morvel_agents::summarize_long_text(t, static_cast<std::size_t>(limit));
        },
        py::arg("text"), py::arg("max_sentences"),
        signature_doc("summarize_long_text", "text, max_sentences", "Extract first N sentences from text.").c_str());
    cls.def_static(
        "format_error",
        [](py::handle error_message) { return morvel_agents::format_error(text_of("error_message", error_message)); },
        py::arg("error_message"),
        signature_doc("format_error", "error_message", "Format an error string for display.").c_str());
    cls.def("__repr__", [](UxHelperObject&) { return "UXHelper()"; });
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

py::handle journey_step_type(py::module_ module) {
  return step_class.get_or_create([&] {
    DocOptions options;
    py::class_<StepObject> cls(module, "JourneyStep",
                               "JourneyStep(name, prompt_template, required_fields=None)\n--\n\n"
                               "A single step in a user journey.\n"
                               "\n"
                               "Args:\n"
                               "    name: Step name; used as key prefix for context propagation.\n"
                               "    prompt_template: Prompt with ``{step_name.field}`` placeholders.\n"
                               "    required_fields: Fields that must be present in the step's parsed response.",
                               py::is_final());
    cls.def(py::init([](py::handle name, py::handle prompt_template, py::handle required_fields) {
              // The object is filled field by field under a unique_ptr. If a later conversion
              // throws, the half-built step is freed and no Python object ever holds it.
              auto object = std::make_unique<StepObject>();
              object->name = text_of("name", name);
              object->prompt_template = text_of("prompt_template", prompt_template);
              // None leaves the vector empty, so omitting required_fields and passing an empty
              // sequence produce the same step, and the property returns an empty list rather than
              // None.
              if (!required_fields.is_none()) {
                object->required_fields = argument("required_fields", [&] { return extract_str_sequence(required_fields); });
              }
              return object;
            }),
            py::arg("name"), py::arg("prompt_template"), py::arg_v("required_fields", py::none(), "None"));
    cls.def_property_readonly(
        "name", [](StepObject& self) { return self.name; }, "The step name.");
    cls.def_property_readonly(
        "prompt_template", [](StepObject& self) { return self.prompt_template; }, "The prompt template.");
    cls.def_property_readonly(
        "required_fields",
        [](StepObject& self) {
          py::list out;
          for (const auto& field : self.required_fields) out.append(to_py_str(field));
          return out;
        },
        "Required fields for this step's output.");
    cls.def("__repr__", [](StepObject& self) {
      // The name and fields go through the debug quoting helpers, so quotes or line breaks inside
      // them cannot blur the output. The prompt template is left out of this text.
      return "JourneyStep(name=" + core::debug_str(self.name) + ", required_fields=" + text_list(self.required_fields) +
             ")";
    });
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

py::handle journey_result_type(py::module_ module) {
  return result_class.get_or_create([&] {
    DocOptions options;
    py::class_<ResultObject> cls(module, "JourneyResult", "Result of executing a journey.", py::is_final());
    cls.def_property_readonly(
        "completed", [](ResultObject& self) { return self.result.completed; },
        "Whether all steps completed successfully.");
    cls.def_property_readonly(
        "context",
        [](ResultObject& self) {
          // Builds a new dict on each access. Editing it does not alter the stored result, and
          // callers reading many keys do better to keep one copy. Such a dict can be passed back
          // to run as initial_context, since its keys and values are strings.
          py::dict out;
          for (const auto& [key, value] : self.result.context) out[to_py_str(key)] = to_py_str(value);
          return out;
        },
        "The accumulated context from all steps.");
    cls.def_property_readonly(
        "step_count", [](ResultObject& self) { return self.result.steps.size(); }, "Number of completed steps.");
    cls.def_property_readonly(
        "step_names",
        [](ResultObject& self) {
          py::list out;
          for (const auto& step : self.result.steps) out.append(to_py_str(step.name));
          return out;
        },
        "Names of the completed steps.");
    cls.def("__repr__", [](ResultObject& self) {
      // Booleans are spelled in lower case here, unlike Python's True and False: a completed
      // journey of two steps shows as JourneyResult(completed=true, steps=2).
      return std::string("JourneyResult(completed=") + (self.result.completed ? "true" : "false") +
             ", steps=" + std::to_string(self.result.steps.size()) + ")";
    });
    set_class_module(cls, "builtins");
    // No constructor is bound for this class. Instances come from make_result at the end of a run,
    // so the properties can rely on a real result being present.
    forbid_python_construction(cls);
    return py::object(cls);
  });
}

py::handle journey_orchestrator_type(py::module_ module) {
  return orchestrator_class.get_or_create([&] {
    DocOptions options;
    py::class_<OrchestratorObject> cls(module, "JourneyOrchestrator",
                                       "JourneyOrchestrator(name, governance=None, role_address=None)\n--\n\n"
                                       "Orchestrates multi-step user journeys with context propagation.\n"
                                       "\n"
                                       "With ``governance`` and ``role_address`` every run is first put to\n"
                                       "governance as a model call targeting the journey's name (fail-closed).",
                                       py::is_final());
    cls.def(py::init([](py::handle name, py::handle governance, py::handle role_address) {
              std::string journey_name = text_of("name", name);
              // The governance object is checked before role_address is converted, which settles
              // the error a caller sees when both are wrong.
              llm_area::check_governance_argument(governance);
              auto role = argument("role_address", [&] { return extract_optional(role_address, extract_string); });
              // The pair can be judged just here, once both values are known. Everything that may
              // throw has run before the orchestrator is allocated, so a rejected pair leaves no
              // object without its intended governance.
              auto interceptor = llm_area::validate_governance_role_pair(governance, role);
              return std::make_unique<OrchestratorObject>(std::move(journey_name), std::move(interceptor));
            }),
            py::arg("name"), py::arg_v("governance", py::none(), "None"), py::arg_v("role_address", py::none(), "None"));
    cls.def(
        "add_step",
        [](OrchestratorObject& self, py::handle step) {
          // Checking the type first gives an error tied to the step parameter. Without it, the
          // cast below would fail with pybind11's generic cast error.
          argument("step", [&] { check_instance(step, step_class.get(), "JourneyStep"); });
          const StepObject& source = step.cast<StepObject&>();
          // The fields are copied, so the journey does not depend on how long the Python step
          // lives, and the same JourneyStep can be added to several orchestrators. The copy is
          // made before the exclusive borrow, which then covers just the move into the journey.
          morvel_agents::JourneyStep copy;
          copy.name = source.name;
          copy.prompt_template = source.prompt_template;
          copy.required_fields = source.required_fields;
          ExclusiveBorrow borrow(self.borrow);
          self.journey.add_step(std::move(copy));
        },
        py::arg("step"), signature_doc("add_step", "$self, step", "Adds a step to the journey.").c_str());
    cls.def(
        "run",
        [](OrchestratorObject& self, py::handle agent, py::handle initial_context, py::handle resume_from_step) {
          // engine_agent_of fills in this pointer as well as returning the engine. The record is
          // used further down to find the agent's borrow flag, so that lookup has to come first.
          const AgentClassRecord* record = nullptr;
          std::shared_ptr<morvel_agents::BaseAgent> engine = engine_agent_of("agent", agent, &record);
          morvel_agents::JourneyContext context = context_argument(initial_context);
          std::optional<std::size_t> start;
          // None leaves start unset, while 0 is passed on as an explicit index. The two reach the
          // journey as different values.
          if (!resume_from_step.is_none()) {
            start = argument("resume_from_step", [&] { return extract_int<std::uint64_t>(resume_from_step); });
          }
          // Held until the function returns, so it covers the whole run. Being shared, it lets
          // several runs of one orchestrator overlap while add_step is kept out.
          SharedBorrow borrow(self.borrow);
          // The agent is in use until the last step ends, as during its own run.
          std::optional<SharedBorrow> agent_borrow;
          // Some agent classes have no borrow flag to offer, and their record then holds a null
          // borrow_of. The optional stays empty in that case; otherwise the guard is built in
          // place and lives as long as the journey's own borrow.
          if (record->borrow_of != nullptr) agent_borrow.emplace(*record->borrow_of(agent));
          // The engine and context are moved into the journey and must not be used after this
          // statement. The shared engine pointer keeps the agent's engine alive for the run, which
          // uses the common pool, and the last argument is the prefix for failure messages.
          auto result = run_engine<morvel_agents::JourneyResult>(
              journey_runtime(), self.journey.run(std::move(engine), std::move(context), start), "journey failed: ");
          return make_result(std::move(result));
        },
        py::arg("agent"), py::arg_v("initial_context", py::none(), "None"),
        py::arg_v("resume_from_step", py::none(), "None"),
        signature_doc("run", "$self, agent, initial_context=None, resume_from_step=None", kRunDoc).c_str());
    cls.def_property_readonly(
        "name", [](OrchestratorObject& self) { return self.journey.name(); }, "The journey name.");
    cls.def_property_readonly(
        "step_count", [](OrchestratorObject& self) { return self.journey.step_count(); }, "Number of steps.");
    cls.def("__repr__", [](OrchestratorObject& self) {
      // Here steps counts the steps added so far, whereas the same word in the JourneyResult text
      // counts the steps recorded by a run.
      return "JourneyOrchestrator(name=" + core::debug_str(self.journey.name()) +
             ", steps=" + std::to_string(self.journey.step_count()) + ")";
    });
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

}  // namespace rudivir::python::agent_state
