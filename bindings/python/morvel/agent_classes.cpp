// AgentConfig, Agent and AgentResult: one model-backed agent built from Python settings,
// run on its own runtime with the interpreter lock released; the governed-runtime
// exception pair; the slot through which the tool classes become arguments.
#include <string>
#include <utility>
#include <vector>

#include "agent_area.h"
#include "async_bridge.h"
#include "core/governance_posture.h"
#include "governed/error_conversions.h"

namespace rudivir::python::agent_area {

namespace {

// Binds agent settings, agents and run results to Python classes, and lends the agents to
// neighbouring code as shared handles. Settings pass from AgentConfig through new_agent, which
// checks the arguments, settles governance and builds the engine agent; run then drives that agent
// and turns the outcome into a dict. Methods of Agent and AgentResult take a borrow on the object
// they read or change, because a run may let other Python threads in. The tool classes must be
// recorded in the tool slot before a tool or registry argument can be accepted.
struct AgentConfigObject {
  morvel_agents::AgentConfig value;
};

// What a Python Agent owns. The agent and the client are shared pointers, so agent_argument can
// hand both out and they may outlive this object. Members are destroyed in reverse order of
// declaration: the runtime goes first, while this object still holds the agent and client that
// work on it may use.
struct AgentObject {
  AgentObject(std::shared_ptr<morvel_agents::ConcreteAgent> a, std::shared_ptr<const morvel::LlmClient> c,
              GuardedRuntime rt)
      : agent(std::move(a)), client(std::move(c)), runtime(std::move(rt)) {}
  std::shared_ptr<morvel_agents::ConcreteAgent> agent;
  std::shared_ptr<const morvel::LlmClient> client;
  GuardedRuntime runtime;
  // register_tool takes this exclusively, while run, the getters and agent_argument take it
  // shared. That keeps the tools from changing under a run that has let go of the interpreter
  // lock.
  BorrowFlag borrow;
};

// Holds its own copy of the engine's result, put there by make_agent_result; no Python constructor
// is bound for it.
struct AgentResultObject {
  morvel::AgentResult value;
  BorrowFlag borrow;
};

ClassType agent_config_class{"AgentConfig"};
ClassType agent_class{"Agent"};
ClassType agent_result_class{"AgentResult"};

ExceptionType egress_denied_type{
    "GovernedEgressDenied",
    "Raised when the governed runtime DENIES an outbound egress (fail-closed).\n"
    "\n"
    "The egress interceptor adjudicates every model and tool call of the loop; a runtime\n"
    "at the lowest posture denies its first egress. The denied egress does not execute.\n"
    "The message carries the opaque loop code (EGRESS_DENIED or EGRESS_HELD) with the\n"
    "effect kind and the caller-supplied target name (for example\n"
    "\"outbound llm_call to '<model>'\"); the classified audit detail (constraint dimension,\n"
    "clearance level, policy reason) goes to the audit chain and never into the exception.",
    [] { return governed_runtime_error().get(); }};

// ---- the tool slot -----------------------------------------------------------------

ToolClassRecord& tool_record() {
  // Built on the first call, so the slot does not depend on the order in which static objects of
  // other files are initialised. A null type pointer in it is read as "not recorded yet".
  static ToolClassRecord record;
  return record;
}

// Adapter that gives record_tool_classes the pointer signature the capsule's ToolRecordApi needs.
// The record is dereferenced without a test, so the caller must pass a non-null pointer.
void record_from_capsule(const ToolClassRecord* record) { record_tool_classes(*record); }

// ---- AgentConfig -------------------------------------------------------------------

std::optional<std::string> optional_text(const char* name, py::handle value) {
  // None alone maps to the empty optional; an empty Python string goes on to extract_string as a
  // value.
  if (value.is_none()) return std::nullopt;
  return argument(name, [&] { return extract_string(value); });
}

void define_config(py::class_<AgentConfigObject>& cls) {
  // The parameters are bare handles, so pybind11 accepts any object and the extract functions
  // below decide what converts. The fields are read in order, so the first bad argument is the one
  // reported. Each default carries its text beside the value for the generated signature.
  cls.def(py::init([](py::handle model, py::handle system_prompt, py::handle max_iterations, py::handle temperature,
                      py::handle max_tokens) {
            AgentConfigObject object;
            auto& c = object.value;
            c.model = optional_text("model", model);
            c.system_prompt = optional_text("system_prompt", system_prompt);
            // Unlike its neighbours this setting has no None case: None goes to extract_int like
            // any other object. The target is an unsigned 32-bit integer, so neither -1 nor
            // 4294967296 can be represented in it.
            c.max_iterations = argument("max_iterations", [&] { return extract_int<std::uint32_t>(max_iterations); });
            // None leaves the optional empty, meaning nothing was chosen; 0.0 is a real
            // temperature and is stored.
            if (!temperature.is_none()) c.temperature = argument("temperature", [&] { return extract_f64(temperature); });
            if (!max_tokens.is_none()) {
              c.max_tokens = argument("max_tokens", [&] { return extract_int<std::uint32_t>(max_tokens); });
            }
            return object;
          }),
          py::arg_v("model", py::none(), "None"), py::arg_v("system_prompt", py::none(), "None"),
          py::arg_v("max_iterations", py::int_(10), "10"), py::arg_v("temperature", py::none(), "None"),
          py::arg_v("max_tokens", py::none(), "None"));
  cls.def_property_readonly(
      "model", [](AgentConfigObject& self) -> py::object {
        // The optional is tested for presence, not content, so an empty model name would still
        // come back as a string. The other optional getters work the same way. With no setters
        // bound, the object is not changed after construction and carries no borrow flag.
        if (!self.value.model) return py::none();
        return to_py_str(*self.value.model);
      },
      "The model name, or None (read from DEFAULT_LLM_MODEL).");
  cls.def_property_readonly(
      "system_prompt", [](AgentConfigObject& self) -> py::object {
        if (!self.value.system_prompt) return py::none();
        return to_py_str(*self.value.system_prompt);
      },
      "The system prompt of every model call, or None.");
  cls.def_property_readonly(
      "max_iterations", [](AgentConfigObject& self) { return self.value.max_iterations; },
      "The ceiling on TAOD iterations of one run.");
  cls.def_property_readonly(
      "temperature", [](AgentConfigObject& self) -> py::object {
        if (!self.value.temperature) return py::none();
        return py::float_(*self.value.temperature);
      },
      "The sampling temperature, or None (provider default).");
  cls.def_property_readonly(
      "max_tokens", [](AgentConfigObject& self) -> py::object {
        if (!self.value.max_tokens) return py::none();
        return py::int_(*self.value.max_tokens);
      },
      "The ceiling on response tokens, or None.");
  cls.def("__repr__", [](AgentConfigObject& self) {
    const auto& c = self.value;
    ReprBuilder r("AgentConfig");
    r.raw("model", debug_optional_str(c.model));
    r.raw("system_prompt", debug_optional_str(c.system_prompt));
    r.unsigned_integer("max_iterations", c.max_iterations);
    r.raw("temperature", debug_optional_float(c.temperature));
    r.raw("max_tokens", debug_optional_uint(c.max_tokens));
    return to_py_str(r.finish());
  });
}

// ---- Agent -------------------------------------------------------------------------

GuardedRuntime agent_runtime(const char* prefix) {
  // A C++ exception from starting the runtime becomes a Python RuntimeError here, with its text
  // kept behind the prefix.
  try {
    return GuardedRuntime::create(prefix);
  } catch (const std::exception& e) {
    throw_python(PyExc_RuntimeError, std::string("failed to create the asynchronous runtime: ") + e.what());
  }
}

// Construction runs in a fixed order: convert the arguments, settle governance, start the runtime,
// find a client, build the agent, then attach schema, tools and interceptor. Conversion and
// governance errors, apart from those of output_schema, therefore surface before a runtime or an
// environment client exists. If a later step throws, the local owners release what was built.
std::unique_ptr<AgentObject> new_agent(py::handle config, py::handle llm_client, py::handle output_schema,
                                       py::handle tools, py::handle governance, py::handle role_address,
                                       py::handle ungoverned) {
  // The lambda spells out a reference as its return type, so the AgentConfig is read in place and
  // not copied. The reference points into the Python object, which the call's arguments keep alive
  // until the constructor returns.
  auto& config_object = argument("config", [&]() -> AgentConfigObject& {
    if (!py::isinstance(config, agent_config_class.get())) throw_not_instance(config, "AgentConfig");
    return config.cast<AgentConfigObject&>();
  });
  std::optional<llm_area::ClientHandles> client;
  if (!llm_client.is_none()) {
    client = argument("llm_client", [&] {
      // An empty answer means the object is not an LlmClient and becomes the not-an-instance
      // error. The handles carry the engine client and its interceptor, if it has one, which is
      // needed again at the end of construction.
      auto found = llm_area::client_handles(llm_client);
      if (!found) throw_not_instance(llm_client, "LlmClient");
      return std::move(*found);
    });
  }
  std::shared_ptr<const morvel::ToolRegistry> registry = tool_registry_argument("tools", tools);
  llm_area::check_governance_argument(governance);
  std::optional<std::string> role = optional_text("role_address", role_address);
  std::optional<bool> opt_out;
  if (!ungoverned.is_none()) opt_out = argument("ungoverned", [&] { return extract_bool(ungoverned); });

  // Non-null when governance and role_address were both given, null when neither was; a lone half
  // raises ValueError.
  auto pair = llm_area::validate_governance_role_pair(governance, role);
  // An optional equals true just for an explicit ungoverned=True; an absent value and False both
  // compare unequal. So ungoverned=False together with a pair passes this test, and
  // ungoverned=True with a pair is refused.
  if (opt_out == true && pair) {
    throw_python(PyExc_ValueError, "cannot pass both ungoverned=True and a (governance, role_address) pair");
  }
  // Asked when no client was passed, since this constructor then makes one from the environment
  // itself. It comes before from_env, so a refusal leaves no client behind.
  if (!client) llm_area::check_governance_required(opt_out, pair != nullptr, false, llm_area::kClientSite);

  GuardedRuntime runtime = agent_runtime("rudivir-agent");
  // client_governance stays null for a client read from the environment, so for such an agent the
  // steps below set an interceptor only from an explicit pair.
  std::shared_ptr<const morvel::LlmClient> engine_client;
  std::shared_ptr<const morvel::OutboundEffectInterceptor> client_governance;
  if (client) {
    engine_client = client->client;
    client_governance = client->governance;
  } else {
    auto configured = morvel::LlmClient::from_env();
    if (!configured) throw_python(PyExc_RuntimeError, "failed to create LLM client from env: " + configured.error().message());
    // The pool settings are applied while the client is still a mutable local; the next step
    // shares it as const.
    configured->apply_pool_settings();
    engine_client = std::make_shared<const morvel::LlmClient>(std::move(*configured));
  }
  auto built = morvel_agents::ConcreteAgent::from_config(config_object.value, engine_client);
  if (!built) throw_python(PyExc_RuntimeError, "failed to create agent: " + built.error().message());
  auto agent = std::move(*built);
  // With None the agent stays as from_config built it. A bad schema raises here, after the agent
  // exists, and unwinding then frees the agent and the runtime.
  if (!output_schema.is_none()) agent->set_output_schema(schema_argument(output_schema));
  // A null registry means tools=None, and the agent keeps the tools it was built with. An empty
  // ToolRegistry gives a non-null pointer and is installed.
  if (registry) agent->set_tools(registry);
  // An explicit pairing wins; otherwise a governed client's interceptor gates the agent's
  // loop as well as its calls, so passing a governed client never drops governance.
  if (pair) {
    agent->set_interceptor(std::move(pair));
  } else if (client_governance) {
    agent->set_interceptor(std::move(client_governance));
  }
  return std::make_unique<AgentObject>(std::move(agent), std::move(engine_client), std::move(runtime));
}

py::list str_list(const std::vector<std::string>& names) {
  py::list out;
  for (const auto& name : names) out.append(to_py_str(name));
  return out;
}

void define_agent(py::class_<AgentObject>& cls) {
  cls.def(py::init(&new_agent), py::arg("config"), py::arg_v("llm_client", py::none(), "None"),
          py::arg_v("output_schema", py::none(), "None"), py::arg_v("tools", py::none(), "None"),
          py::arg_v("governance", py::none(), "None"), py::arg_v("role_address", py::none(), "None"),
          py::arg_v("ungoverned", py::none(), "None"));
  cls.def(
      "register_tool",
      [](AgentObject& self, py::handle tool) {
        // Taken before the tool is converted and held until it is registered.
        ExclusiveBorrow borrow(self.borrow);
        self.agent->register_tool(tool_def_argument("tool", tool));
      },
      py::arg("tool"),
      signature_doc("register_tool", "$self, tool", "Register a tool this agent may call, AFTER construction.").c_str());
  cls.def(
      "run",
      [](AgentObject& self, py::handle input) {
        SharedBorrow borrow(self.borrow);
        // The prompt is copied into a C++ string first, because the run goes on without the
        // interpreter lock and must not read a Python object.
        std::string task = argument("input", [&] { return extract_string(input); });
        // The last argument is true when the agent has no tools, which is the single-shot case.
        // The shared borrow lasts for the whole run, until the result dict is built.
        auto outcome = run_on_agent_runtime(self.runtime.get(), self.agent->run_task(std::move(task)),
                                            self.agent->tools()->empty());
        // Two layers can fail. The outer one is the driving of the work on the runtime, whose
        // message is passed on bare; the inner one is the agent's own error, which gets the
        // prefix. The result may be read once both tests have passed.
        if (!outcome) throw_python(PyExc_RuntimeError, outcome.error().message);
        if (!*outcome) throw_python(PyExc_RuntimeError, "agent run failed: " + outcome->error().message());
        return agent_result_to_py_dict((*outcome)->result, (*outcome)->tool_names_invoked);
      },
      py::arg("input"),
      signature_doc("run", "$self, input",
                    "Run the agent with a prompt.\n"
                    "\n"
                    "Args:\n"
                    "    input: the user prompt.\n"
                    "\n"
                    "Returns a dict with \"response\" (the final text), \"iterations\", \"tool_calls_made\",\n"
                    "\"total_tokens\", \"prompt_tokens\", \"completion_tokens\", \"duration_ms\",\n"
                    "\"session_id\" (a UUID) and \"tool_names_invoked\".\n"
                    "\n"
                    "With tools (a ToolRegistry passed to the constructor or register_tool) the run\n"
                    "drives the agentic tool-execution loop: requested tool calls run against the\n"
                    "registered tools, calls outside the registered set are refused at run time, and\n"
                    "\"tool_names_invoked\" records each attempt, and the run has a fixed limit of 120 s,\n"
                    "which holds while a Python tool is still running. Without tools it is a single-shot\n"
                    "completion.")
          .c_str());
  cls.def_property_readonly(
      "model",
      [](AgentObject& self) {
        SharedBorrow borrow(self.borrow);
        return to_py_str(self.agent->model());
      },
      "Get the agent's model name.");
  cls.def_property_readonly(
      "tool_names",
      [](AgentObject& self) {
        SharedBorrow borrow(self.borrow);
        std::vector<std::string> names;
        for (const auto& definition : self.agent->tools()->definitions()) names.push_back(definition.name);
        // Sorting by byte value makes the list independent of the registry's own order; "Zip"
        // comes before "add".
        std::sort(names.begin(), names.end());
        return str_list(names);
      },
      "The names of every tool currently registered on this agent.");
  cls.def("__repr__", [](AgentObject& self) {
    SharedBorrow borrow(self.borrow);
    ReprBuilder r("Agent");
    r.str("model", self.agent->model());
    return to_py_str(r.finish());
  });
}

// ---- AgentResult -------------------------------------------------------------------

void define_result(py::class_<AgentResultObject>& cls) {
  // Binds one read-only property. cls is captured by reference because read is used only within
  // this function, whereas get is copied into the getter, which lives on with the class.
  auto read = [&cls](const char* name, const char* doc, auto get) {
    cls.def_property_readonly(
        name,
        [get](AgentResultObject& self) {
          SharedBorrow borrow(self.borrow);
          return get(self.value);
        },
        doc);
  };
  read("response", "The final response text.", [](const morvel::AgentResult& r) { return to_py_str(r.response); });
  read("session_id", "UUID of the execution session.",
       [](const morvel::AgentResult& r) { return to_py_str(r.session_id.hyphenated()); });
  read("iterations", "Number of TAOD iterations executed.", [](const morvel::AgentResult& r) { return r.iterations; });
  read("tool_calls_made", "Total tool calls across all iterations.",
       [](const morvel::AgentResult& r) { return r.tool_calls_made; });
  read("total_tokens", "Total tokens used across all LLM calls.", [](const morvel::AgentResult& r) { return r.total_tokens; });
  read("prompt_tokens", "Total prompt tokens used.", [](const morvel::AgentResult& r) { return r.prompt_tokens; });
  read("completion_tokens", "Total completion tokens used.",
       [](const morvel::AgentResult& r) { return r.completion_tokens; });
  read("duration_ms", "Total execution duration in milliseconds.", [](const morvel::AgentResult& r) { return r.duration_ms; });
  cls.def(
      "to_dict",
      [](AgentResultObject& self) {
        SharedBorrow borrow(self.borrow);
        // The keys match those of agent_result_fields, but session_id comes second here and last
        // there, which shows when the dict is printed or iterated. tool_names_invoked is absent,
        // as agent_result_to_py_dict is what adds it.
        const auto& r = self.value;
        py::dict out;
        out["response"] = to_py_str(r.response);
        out["session_id"] = to_py_str(r.session_id.hyphenated());
        out["iterations"] = r.iterations;
        out["tool_calls_made"] = r.tool_calls_made;
        out["total_tokens"] = r.total_tokens;
        out["prompt_tokens"] = r.prompt_tokens;
        out["completion_tokens"] = r.completion_tokens;
        out["duration_ms"] = r.duration_ms;
        return out;
      },
      signature_doc("to_dict", "$self", "Convert to a Python dict.").c_str());
  cls.def("__repr__", [](AgentResultObject& self) {
    SharedBorrow borrow(self.borrow);
    const auto& r = self.value;
    // Cuts the text to at most 30 bytes without splitting a UTF-8 character. The loop steps back
    // while the byte at the cut is a continuation byte (10xxxxxx). With 29 ASCII bytes and then a
    // three-byte character, byte 30 is a continuation, so the cut moves to 29 and the character is
    // dropped whole. A text of 30 bytes or fewer is kept entire, and the dots still follow it.
    std::size_t cut = std::min<std::size_t>(r.response.size(), 30);
    while (cut > 0 && cut < r.response.size() && (static_cast<unsigned char>(r.response[cut]) & 0xC0) == 0x80) --cut;
    return to_py_str("AgentResult(response='" + r.response.substr(0, cut) + "...', iterations=" +
                     std::to_string(r.iterations) + ", tokens=" + std::to_string(r.total_tokens) + ")");
  });
}

constexpr const char* kConfigDoc =
    "Configuration for an AI agent.\n"
    "\n"
    "Args:\n"
    "    model: the model name; None reads it from DEFAULT_LLM_MODEL.\n"
    "    system_prompt: the system prompt of every model call.\n"
    "    max_iterations: the ceiling on TAOD iterations of one run (default 10).\n"
    "    temperature: the sampling temperature; None keeps the provider's default.\n"
    "    max_tokens: the ceiling on response tokens; None means no limit.\n"
    "\n"
    "Example:\n"
    "    config = AgentConfig(system_prompt=\"You are a helpful assistant.\")\n"
    "    config = AgentConfig(model=\"mock\", max_iterations=5)";

constexpr const char* kAgentDoc =
    "An AI agent with the Think-Act-Observe-Decide (TAOD) loop.\n"
    "\n"
    "Example:\n"
    "    config = AgentConfig(system_prompt=\"You are a helpful assistant.\")\n"
    "    client = LlmClient()\n"
    "    agent = Agent(config, llm_client=client)\n"
    "    print(agent.run(\"Hello\")[\"response\"])\n"
    "\n"
    "Governance:\n"
    "    Without a (governance, role_address) pair the agent makes no governance claim of\n"
    "    its own (a governed llm_client still gates it). Passing both governance and\n"
    "    role_address attaches a fail-closed interceptor that gates every model and tool\n"
    "    egress; passing only one of them raises ValueError. A streaming agent wrapping\n"
    "    this agent inherits its interceptor.";

constexpr const char* kResultDoc =
    "The result of an agent run.\n"
    "\n"
    "Attributes:\n"
    "    response (str): The final response text.\n"
    "    session_id (str): UUID of the execution session.\n"
    "    iterations (int): Number of TAOD iterations executed.\n"
    "    tool_calls_made (int): Total tool calls across all iterations.\n"
    "    total_tokens (int): Total tokens used across all LLM calls.\n"
    "    prompt_tokens (int): Total prompt tokens used.\n"
    "    completion_tokens (int): Total completion tokens used.\n"
    "    duration_ms (int): Total execution duration in milliseconds.";

}  // namespace

// Gives other files access to the exception type, whose object has internal linkage here.
ExceptionType& governed_egress_denied() { return egress_denied_type; }

// ---- shared helpers ----------------------------------------------------------------

py::dict agent_result_fields(const morvel::AgentResult& result) {
  py::dict out;
  out["response"] = to_py_str(result.response);
  out["iterations"] = result.iterations;
  out["tool_calls_made"] = result.tool_calls_made;
  out["total_tokens"] = result.total_tokens;
  out["prompt_tokens"] = result.prompt_tokens;
  out["completion_tokens"] = result.completion_tokens;
  out["duration_ms"] = result.duration_ms;
  // The id is written as hyphenated text, so Python gets a plain str and not a uuid.UUID.
  out["session_id"] = to_py_str(result.session_id.hyphenated());
  return out;
}

// Adds the tool names to the plain fields in the vector's own order and with its repeats, since
// str_list neither sorts nor removes duplicates.
py::dict agent_result_to_py_dict(const morvel::AgentResult& result, const std::vector<std::string>& tool_names) {
  py::dict out = agent_result_fields(result);
  out["tool_names_invoked"] = str_list(tool_names);
  return out;
}

py::object make_agent_result(const morvel::AgentResult& result) {
  (void)agent_result_class.get();
  // The class is asked for just before this because pybind11 can cast only to a registered type.
  // The result is copied into a new object whose ownership passes to Python, so the caller's
  // result may go away afterwards.
  auto object = std::make_unique<AgentResultObject>();
  object->value = result;
  return py::cast(std::move(object));
}

AgentHandles agent_argument(std::string_view name, py::handle agent) {
  return argument(name, [&] {
    if (!py::isinstance(agent, agent_class.get())) throw_not_instance(agent, "Agent");
    auto& self = agent.cast<AgentObject&>();
    // The borrow covers the handing out of the two pointers and ends on return. The caller then
    // shares the live agent, so a tool registered later shows through these handles too; to hold
    // off changes for longer, a caller can borrow through agent_borrow_flag.
    SharedBorrow borrow(self.borrow);
    return AgentHandles{self.agent, self.client};
  });
}

// Makes no instance test of its own, so call it with an object that agent_argument has already
// accepted. The reference lies inside the Python object and is valid as long as that object lives.
BorrowFlag& agent_borrow_flag(py::handle agent) { return agent.cast<AgentObject&>().borrow; }

// Rebuilds an agent from the source's parts. from_config wants a client, so a default one fills
// the place until set_client puts in the source's. The interceptor is carried over as well;
// leaving it out would give a clone without the source's governance.
std::shared_ptr<morvel_agents::ConcreteAgent> build_agent_from_config(const AgentHandles& source) {
  auto built = morvel_agents::ConcreteAgent::from_config(source.agent->config(),
                                                         std::make_shared<const morvel::LlmClient>());
  if (!built) throw_python(PyExc_RuntimeError, "failed to clone agent: " + built.error().message());
  auto clone = std::move(*built);
  clone->set_client(source.client);
  if (const auto& structured = source.agent->output_schema()) clone->set_output_schema(structured->schema);
  auto tools = source.agent->tools();
  // The registry is copied, so a tool registered later on one of the two agents does not appear on
  // the other. An empty registry is skipped, and the clone keeps the one it was built with.
  if (!tools->empty()) clone->set_tools(std::make_shared<const morvel::ToolRegistry>(*tools));
  if (auto interceptor = source.agent->interceptor()) clone->set_interceptor(std::move(interceptor));
  return clone;
}

// Each half is taken over only if its type pointer is set, so the two tool classes may be recorded
// by separate calls in either order. The slot holds a reference to each type, and the accessor
// function is replaced together with the type it belongs to.
void record_tool_classes(const ToolClassRecord& record) {
  ToolClassRecord& slot = tool_record();
  if (record.tool_def_type != nullptr) {
    Py_XDECREF(slot.tool_def_type);
    slot.tool_def_type = py::handle(record.tool_def_type).inc_ref().ptr();
    slot.tool_def_of = record.tool_def_of;
  }
  if (record.tool_registry_type != nullptr) {
    Py_XDECREF(slot.tool_registry_type);
    slot.tool_registry_type = py::handle(record.tool_registry_type).inc_ref().ptr();
    slot.registry_tools_of = record.registry_tools_of;
  }
}

py::object tool_record_capsule() {
  // The capsule stores a bare pointer to api and has no destructor, so api must be static to
  // outlive it. A reader has to ask for the pointer under the same capsule name, or Python refuses
  // it.
  static const ToolRecordApi api{&record_from_capsule};
  return py::reinterpret_steal<py::object>(
      checked(PyCapsule_New(const_cast<ToolRecordApi*>(&api), kToolRecordCapsule, nullptr)));
}

std::shared_ptr<const morvel::ToolDef> tool_def_argument(std::string_view name, py::handle tool) {
  return argument(name, [&] {
    const ToolClassRecord& slot = tool_record();
    // Until the tool classes are recorded no object can match, so even a real ToolDef gets the
    // not-an-instance error. The null test comes first because isinstance needs a type.
    if (slot.tool_def_type == nullptr || !py::isinstance(tool, py::handle(slot.tool_def_type))) {
      throw_not_instance(tool, "ToolDef");
    }
    return slot.tool_def_of(tool);
  });
}

std::shared_ptr<const morvel::ToolRegistry> tool_registry_argument(std::string_view name, py::handle tools) {
  if (tools.is_none()) return nullptr;
  return argument(name, [&] {
    const ToolClassRecord& slot = tool_record();
    if (slot.tool_registry_type == nullptr || !py::isinstance(tools, py::handle(slot.tool_registry_type))) {
      throw_not_instance(tools, "ToolRegistry");
    }
    // A new registry is filled from the Python object's tools, so the agent does not hold that
    // object's own registry. It is mutable for the inserts and leaves as a pointer to const.
    auto registry = std::make_shared<morvel::ToolRegistry>();
    for (auto& tool : slot.registry_tools_of(tools)) registry->insert(std::move(tool));
    return std::shared_ptr<const morvel::ToolRegistry>(std::move(registry));
  });
}

agent_runs::AgentRunSource agent_run_source(py::handle agent) {
  AgentHandles handles = agent_argument("agent", agent);
  agent_runs::AgentRunSource source;
  source.client = {handles.client, nullptr};  // the agent's interceptor carries the client's
  // Passes on the agent's current registry pointer, where build_agent_from_config makes a copy.
  source.tools = handles.agent->tools();
  source.governance = handles.agent->interceptor();
  const auto& config = handles.agent->config();
  // model stays empty when the config named none, while resolved_model below takes the name the
  // agent itself reports. The config reference holds for this call because handles keeps the agent
  // alive.
  source.model = config.model;
  source.system_prompt = config.system_prompt;
  source.max_iterations = config.max_iterations;
  source.temperature = config.temperature;
  source.max_tokens = config.max_tokens;
  source.resolved_model = handles.agent->model();
  return source;
}

py::handle agent_config_type(py::module_ module) {
  return agent_class_type<AgentConfigObject>(
      agent_config_class, module,
      signature_doc("AgentConfig", "model=None, system_prompt=None, max_iterations=10, temperature=None, max_tokens=None",
                    kConfigDoc),
      define_config);
}

py::handle agent_type(py::module_ module) {
  return agent_class_type<AgentObject>(
      agent_class, module,
      signature_doc("Agent",
                    "config, llm_client=None, output_schema=None, tools=None, governance=None, role_address=None, "
                    "ungoverned=None",
                    kAgentDoc),
      define_agent);
}

py::handle agent_result_type(py::module_ module) {
  // The doc text goes in without a signature line, as define_result binds no constructor.
  return agent_class_type<AgentResultObject>(agent_result_class, module, kResultDoc, define_result, false);
}

}  // namespace rudivir::python::agent_area
