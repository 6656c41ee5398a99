// LlmAgentBuilder and BuiltAgent: agents minted from AgentSpecs over one client, governed
// per AgentSpec under its own role address when the builder holds a governance engine.
#include <string>
#include <utility>

#include "agent_area.h"
#include "async_bridge.h"
#include "core/json_text.h"
#include "plan_runtime/plan_area.h"
#include "utf8/utf8.h"

namespace rudivir::python::agent_area {

namespace {

// Python callers get a builder that turns specs into runnable agents, and the agents it hands
// back. The constructor checks its arguments and settles where gating comes from: an interceptor
// derived for each spec when an engine is passed, otherwise whatever governance the client already
// carries. build() runs the engine's builder, installs the client's interceptor where one was
// kept, and wraps the result for Python. Builder and agents share one runtime through a
// shared_ptr, so an agent stays usable after its builder is gone. The two functions at the end
// supply the Python types.
constexpr std::string_view kBuilderSite = "LlmAgentBuilder(...)";

// Derives the interceptor of one AgentSpec from the builder's governance engine. Runs inside
// build(), with the interpreter lock held; the builder (which owns this) is released
// under the lock as well.
class SpecInterceptorDeriver final : public morvel_agents::SpecGovernance {
 public:
  explicit SpecInterceptorDeriver(py::object engine) : engine_(std::move(engine)) {}

  // A spec without a usable role address comes back as an error value, not an exception, and the
  // engine is not consulted for it. Otherwise the engine and the address are validated as a pair,
  // and that result is passed on unchanged.
  std::expected<std::shared_ptr<const morvel::OutboundEffectInterceptor>, morvel::MorvelError> derive_outbound_interceptor(
      const morvel::AgentSpec& spec) const override {
    auto role = role_address_of(spec);
    if (!role) {
      return std::unexpected(morvel::MorvelError::other(
          "AgentSpec '" + spec.spec_id +
          "' carries no 'role_address' metadata, so no governed interceptor can be derived for it. Governance is "
          "scoped to each AgentSpec: construct it with `AgentSpec(..., metadata={\"role_address\": \"<D/T/R "
          "address>\"})`, or build an ungoverned agent by omitting the `governance` argument to "
          "LlmAgentBuilder(...)."));
    }
    return llm_area::validate_governance_role_pair(engine_, *role);
  }

 private:
  // The trimmed "role_address" metadata when it is a non-blank JSON string.
  static std::optional<std::string> role_address_of(const morvel::AgentSpec& spec) {
    // A missing key, a value that is not a JSON string, text that does not decode and a blank
    // string all end in nullopt, which leaves the caller a single refusal path. The metadata holds
    // JSON text, so the quoted value "  D1-R1 " is first decoded and then trimmed to D1-R1.
    auto it = spec.metadata.find("role_address");
    if (it == spec.metadata.end() || !it->second.is_string()) return std::nullopt;
    auto text = core::record_from_json<std::string>(it->second.text());
    if (!text) return std::nullopt;
    std::string trimmed(utf8::trim_white_space(*text));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
  }

  // A counted reference, which keeps the Python engine alive for as long as this deriver exists.
  py::object engine_;
};

// State behind one Python LlmAgentBuilder. new_builder fills either builder.governance or
// client_governance, not both, so a built agent has one source of gating.
struct BuilderObject {
  morvel_agents::LlmAgentBuilder builder;
  // Gates the built agents of a builder without governance of its own when its client is
  // governed, so building never sheds the client's governance.
  std::shared_ptr<const morvel::OutboundEffectInterceptor> client_governance;
  // Handed on to each agent that build() returns, so all of them run on this one runtime.
  std::shared_ptr<GuardedRuntime> runtime;
  // Each method and property bound below holds a shared borrow of this flag while it runs.
  BorrowFlag borrow;
};

// One built agent plus its own share of the builder's runtime, so run() does not need the builder
// to be alive.
struct BuiltAgentObject {
  std::shared_ptr<morvel_agents::BuiltAgent> built;
  std::shared_ptr<GuardedRuntime> runtime;
  BorrowFlag borrow;
};

ClassType builder_class{"LlmAgentBuilder"};
ClassType built_agent_class{"BuiltAgent"};

// Arguments are converted first, then checked against each other, and the runtime is created last,
// so a rejected call never starts one.
std::unique_ptr<BuilderObject> new_builder(py::handle llm_client, py::handle tools, py::handle governance,
                                           py::handle ungoverned) {
  auto client = argument("llm_client", [&] {
    auto found = llm_area::client_handles(llm_client);
    if (!found) throw_not_instance(llm_client, "LlmClient");
    return std::move(*found);
  });
  auto registry = tool_registry_argument("tools", tools);
  llm_area::check_governance_argument(governance);
  // Three states matter here: None leaves this empty, which is passed on as distinct from an
  // explicit False.
  std::optional<bool> opt_out;
  if (!ungoverned.is_none()) opt_out = argument("ungoverned", [&] { return extract_bool(ungoverned); });
  const bool governed = !governance.is_none();
  // An empty optional does not compare equal to true, so only an explicit ungoverned=True
  // conflicts with an engine. Passing ungoverned=False together with governance gets through.
  if (opt_out == true && governed) {
    throw_python(PyExc_ValueError, "cannot pass both ungoverned=True and governance to LlmAgentBuilder(...)");
  }
  // Governance on the client counts as much as an engine passed here, so a builder without its own
  // engine still qualifies when its client is governed. Whether the client has a mock is passed
  // along as a separate fact.
  llm_area::check_governance_required(opt_out, governed || client.governance != nullptr, client.client->mock != nullptr,
                                      kBuilderSite);
  auto object = std::make_unique<BuilderObject>();
  object->builder.client = client.client;
  // Without a registry the engine builder keeps its default tools value.
  if (registry) object->builder.tools = std::move(registry);
  if (governed) {
    // The handle is only borrowed from the call, so a new reference is taken for the deriver to
    // keep after the constructor returns.
    object->builder.governance =
        std::make_shared<SpecInterceptorDeriver>(py::reinterpret_borrow<py::object>(governance));
  } else {
    // This may be null, in which case build() installs no interceptor.
    object->client_governance = client.governance;
  }
  try {
    object->runtime = std::make_shared<GuardedRuntime>(GuardedRuntime::create("rudivir-builder"));
  } catch (const std::exception& e) {
    throw_python(PyExc_RuntimeError, std::string("failed to create the asynchronous runtime: ") + e.what());
  }
  return object;
}

void define_builder(py::class_<BuilderObject>& cls) {
  cls.def(py::init(&new_builder), py::arg("llm_client"), py::arg_v("tools", py::none(), "None"),
          py::arg_v("governance", py::none(), "None"), py::arg_v("ungoverned", py::none(), "None"));
  cls.def(
      "build",
      [](BuilderObject& self, py::handle spec) {
        SharedBorrow borrow(self.borrow);
        // The explicit reference return type matters: with a deduced type the lambda would copy
        // the whole spec object. The reference stays valid because the caller holds the spec
        // during the call.
        auto& object = argument("spec", [&]() -> plan_area::AgentSpecObject& {
          if (!py::isinstance(spec, plan_area::agent_spec_class.get())) throw_not_instance(spec, "AgentSpec");
          return spec.cast<plan_area::AgentSpecObject&>();
        });
        auto built = self.builder.build(object.value);
        if (!built) throw_python(PyExc_RuntimeError, "agent build failed: " + built.error().message());
        // Done before the agent reaches Python, so no run can start without the client's gate.
        // With an engine of its own the builder has left this pointer null, and the interceptor
        // derived for the spec is not replaced.
        if (self.client_governance) (*built)->agent->set_interceptor(self.client_governance);
        (void)built_agent_class.get();
        auto out = std::make_unique<BuiltAgentObject>();
        out->built = std::move(*built);
        out->runtime = self.runtime;
        // pybind11 can only cast a registered type, so the class lookup above has to come first.
        // The new Python object takes ownership of the wrapper.
        return py::cast(std::move(out));
      },
      py::arg("spec"),
      signature_doc("build", "$self, spec",
                    "Builds a runnable agent from the AgentSpec `spec`.\n\n"
                    "A governed builder requires the AgentSpec's metadata \"role_address\". A failed\n"
                    "build, an AgentSpec without a role address included, raises RuntimeError.")
          .c_str());
  cls.def_property_readonly(
      "is_governed",
      [](BuilderObject& self) {
        SharedBorrow borrow(self.borrow);
        return self.builder.governance != nullptr;
      },
      "Whether this builder produces GOVERNED agents.");
  cls.def("__repr__", [](BuilderObject& self) {
    SharedBorrow borrow(self.borrow);
    return to_py_str(std::string("LlmAgentBuilder(is_governed=") + (self.builder.governance ? "true" : "false") + ")");
  });
}

// No constructor is bound, so Python code cannot create a BuiltAgent directly and has to go
// through build().
void define_built_agent(py::class_<BuiltAgentObject>& cls) {
  cls.def(
      "run",
      [](BuiltAgentObject& self, py::handle input) {
        SharedBorrow borrow(self.borrow);
        // The input is copied into a C++ string up front, so the task does not depend on the
        // Python object.
        std::string task = argument("input", [&] { return extract_string(input); });
        auto outcome = run_on_agent_runtime(self.runtime->get(), self.built->agent->run_task(std::move(task)),
                                            self.built->agent->tools()->empty());
        // Two layers can fail. The outer result belongs to running the task on the runtime and its
        // message is raised as it stands; the inner one is the agent's own failure and gets the
        // "agent run failed: " prefix. Both must be checked before the result is read.
        if (!outcome) throw_python(PyExc_RuntimeError, outcome.error().message);
        if (!*outcome) throw_python(PyExc_RuntimeError, "agent run failed: " + outcome->error().message());
        return agent_result_to_py_dict((*outcome)->result);
      },
      py::arg("input"),
      signature_doc("run", "$self, input",
                    "Runs the agent against `input` and returns the result dict.\n\n"
                    "A failed run raises RuntimeError, a governed denial of the egress included, in\n"
                    "which case the model is never reached.")
          .c_str());
  cls.def_property_readonly(
      "name",
      [](BuiltAgentObject& self) {
        SharedBorrow borrow(self.borrow);
        return to_py_str(self.built->name);
      },
      "The agent's human-readable name (from its spec).");
  cls.def_property_readonly(
      "description",
      [](BuiltAgentObject& self) {
        SharedBorrow borrow(self.borrow);
        return to_py_str(self.built->description);
      },
      "The agent's description (from its spec).");
  cls.def("__repr__", [](BuiltAgentObject& self) {
    SharedBorrow borrow(self.borrow);
    ReprBuilder r("BuiltAgent");
    r.str("name", self.built->name);
    return to_py_str(r.finish());
  });
}

constexpr const char* kBuilderDoc =
    "Builds real LLM-backed agents from an AgentSpec.\n"
    "\n"
    "Args:\n"
    "    llm_client: the LlmClient every built agent egresses through.\n"
    "    tools: an optional ToolRegistry scoping the tools; an AgentSpec's tool_ids narrow\n"
    "        them further (an empty list means no tools).\n"
    "    governance: an optional governance engine; every built agent then gates every\n"
    "        outbound effect fail-closed under the role address of the AgentSpec it was\n"
    "        built from, read from its metadata key \"role_address\". An AgentSpec without\n"
    "        one fails to build.\n"
    "    ungoverned: True opts the builder out of governance under the\n"
    "        RUDIVIR_GOVERNANCE_REQUIRED posture; it contradicts governance.\n"
    "\n"
    "Unlike Agent and LlmClient this constructor takes no role_address: one builder mints\n"
    "agents for many AgentSpecs, and each address belongs to its AgentSpec.\n"
    "\n"
    "Example:\n"
    "    spec = AgentSpec(\"s1\", \"analyst\", metadata={\"model\": \"gpt-4o\", \"role_address\": \"D1-R1\"})\n"
    "    builder = LlmAgentBuilder(client, governance=engine)\n"
    "    agent = builder.build(spec)\n"
    "    agent.run(\"Summarise the report\")";

constexpr const char* kBuiltAgentDoc =
    "A runnable agent produced by LlmAgentBuilder.build.\n"
    "\n"
    "Exposes only its name, its description and run(). When the producing builder was\n"
    "governed, every outbound effect of the agent, including those of the nested TAOD\n"
    "runner, is adjudicated fail-closed before it leaves.";

}  // namespace

py::handle llm_agent_builder_type(py::module_ module) {
  return agent_class_type<BuilderObject>(
      builder_class, module, signature_doc("LlmAgentBuilder", "llm_client, tools=None, governance=None, ungoverned=None", kBuilderDoc),
      define_builder);
}

// This type gets a plain doc without a signature line, in keeping with its lack of a constructor.
py::handle built_agent_type(py::module_ module) {
  return agent_class_type<BuiltAgentObject>(built_agent_class, module, kBuiltAgentDoc, define_built_agent,
                                                         false);
}

}  // namespace rudivir::python::agent_area
