// The tool classes: parameters, definitions and the registry, the executor and its output
// limits, the path sandbox of the file tools, and the hydrator's configuration and results.
#include <cstdint>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async_bridge.h"
#include "core/debug_text.h"
#include "governance_area.h"
#include "agent_area.h"
#include "llm_area.h"
#include "morvel/path_sandbox.h"
#include "morvel/tool_def.h"
#include "morvel/tool_executor.h"
#include "morvel/tool_registry.h"
#include "morvel_executor_core/tool_hydrator.h"
#include "python_tool_handler.h"
#include "team_area.h"
#include "toolkit/sequence.h"

namespace rudivir::python::governance_area {
namespace {

// ---- parameters, definitions, registry -----------------------------------------------

struct ToolParamObject {
  morvel::ToolParam value;
};
struct ToolDefObject {
  // One definition is shared by the Python object, the registries it is put in and the executors
  // built from them. It is const because a change through one holder would show in all the others.
  std::shared_ptr<const morvel::ToolDef> value;
};
// Changed only by register, under the exclusive borrow.
struct ToolRegistryObject {
  BorrowFlag borrow;
  // Holds shared pointers to the definitions, so a tool stays usable here after its Python ToolDef
  // object is gone.
  morvel::ToolRegistry registry;
};

ClassType tool_param_class{"ToolParam"};
ClassType tool_def_class{"ToolDef"};
ClassType tool_registry_class{"ToolRegistry"};

// Names in reprs and error messages go through this one function, so they are quoted the same way
// throughout.
std::string quoted_text(std::string_view text) { return core::debug_str(text); }

// Returns an owned string, for values that outlive the call. Where the text is needed only during
// the call, the code below uses extract_str, whose string_view owns nothing and must not be
// stored.
std::string text_argument(std::string_view name, py::handle value) {
  return argument(name, [&] { return extract_string(value); });
}

// Only None means absent; an empty string stays a present value, so optional_text gives it back as
// an empty string and not as None.
std::optional<std::string> optional_text_argument(std::string_view name, py::handle value) {
  if (value.is_none()) return std::nullopt;
  return text_argument(name, value);
}

py::object optional_text(const std::optional<std::string>& text) {
  if (!text) return py::none();
  return to_py_str(*text);
}

// The exact spellings a parameter type may be given in; anything else is refused.
morvel::ToolParamType param_type_named(std::string_view text) {
  using T = morvel::ToolParamType;
  struct Alias {
    std::string_view text;
    T type;
  };
  // Several spellings share one type and the spelling itself is not kept: "int" and "integer" both
  // become Integer, and the param_type property then gives the same name for both.
  static constexpr Alias kAliases[] = {
      {"string", T::String}, {"int", T::Integer},   {"integer", T::Integer}, {"float", T::Number},
      {"number", T::Number}, {"bool", T::Boolean},  {"boolean", T::Boolean}, {"object", T::Object},
      {"list", T::Array},    {"array", T::Array},
  };
  // The comparison is exact, so "String" matches nothing and ends in the ValueError below.
  for (const Alias& alias : kAliases) {
    if (alias.text == text) return alias.type;
  }
  throw_python(PyExc_ValueError, "unknown param type: " + quoted_text(text));
}

void define_tool_param(py::class_<ToolParamObject>& cls) {
  cls.def(py::init([](py::handle name, py::handle param_type, py::handle description, py::handle required) {
            morvel::ToolParam param;
            param.name = text_argument("name", name);
            // Only the conversion to text is inside argument(). A value that is not a string is
            // thus reported against param_type, while an unknown spelling raises its ValueError
            // with the message unchanged.
            param.param_type =
                param_type_named(argument("param_type", [&] { return extract_str(param_type); }));
            param.description = optional_text_argument("description", description);
            param.required = argument("required", [&] { return extract_bool(required); });
            return ToolParamObject{std::move(param)};
          }),
          py::arg("name"), py::arg("param_type") = "string", py::arg("description") = py::none(),
          py::arg("required") = false);
  // The properties have no setters, so a ToolParam stays as its constructor made it.
  cls.def_property_readonly("name", [](const ToolParamObject& self) { return to_py_str(self.value.name); });
  cls.def_property_readonly("param_type", [](const ToolParamObject& self) {
    return to_py_str(morvel::tool_param_type_name(self.value.param_type));
  });
  cls.def_property_readonly("description",
                            [](const ToolParamObject& self) { return optional_text(self.value.description); });
  cls.def_property_readonly("required", [](const ToolParamObject& self) { return self.value.required; });
  define_repr(cls, [](const ToolParamObject& self) {
    return "ToolParam(" + quoted_text(self.value.name) + ", " + quoted_text(morvel::tool_param_type_name(self.value.param_type)) +
           ", required=" + (self.value.required ? "true" : "false") + ")";
  });
}

// Wraps the shared definition in a new Python object on each call. Two lookups of one tool
// therefore share the same data but are different objects to Python's "is".
py::object make_tool_def(std::shared_ptr<const morvel::ToolDef> tool) {
  return make_object(tool_def_class, ToolDefObject{std::move(tool)});
}

void define_tool_def(py::class_<ToolDefObject>& cls) {
  cls.def(py::init([](py::handle name, py::handle description, py::handle handler, py::handle params) {
            // The only place where a definition is written. It is filled through this non-const
            // pointer and becomes const when it moves into the ToolDefObject.
            auto tool = std::make_shared<morvel::ToolDef>();
            // Has to be set before the handler is made, because python_tool_handler is given this
            // name.
            tool->name = text_argument("name", name);
            tool->description = text_argument("description", description);
            // Stored as given: whether it can be called shows when the tool runs.
            tool->handler = python_tool_handler(handler, tool->name);
            if (!params.is_none()) {
              // The whole loop runs inside argument(), so an error about any single item is
              // reported against params.
              argument("params", [&] {
                for (const py::object& item : sequence_items(params)) {
                  // Checked before the cast, which would otherwise fail with pybind11's own cast
                  // error and not with one that names ToolParam.
                  if (!is_instance_of(item, tool_param_class)) throw_not_instance(item, "ToolParam");
                  // Parameters are copied in the order given, and repeated names are not looked
                  // for here.
                  tool->params.push_back(item.cast<const ToolParamObject&>().value);
                }
              });
            }
            return ToolDefObject{std::move(tool)};
          }),
          py::arg("name"), py::arg("description"), py::arg("handler"), py::arg("params") = py::none());
  cls.def_property_readonly("name", [](const ToolDefObject& self) { return to_py_str(self.value->name); });
  cls.def_property_readonly("description",
                            [](const ToolDefObject& self) { return to_py_str(self.value->description); });
  cls.def_property_readonly("param_count", [](const ToolDefObject& self) { return self.value->params.size(); });
  // The schema is built from the definition on each call, so the caller gets a value of its own to
  // change.
  cls.def("to_openai_schema",
          [](const ToolDefObject& self) { return json_value_to_py(morvel::to_openai_schema(*self.value)); });
  cls.def("to_anthropic_schema",
          [](const ToolDefObject& self) { return json_value_to_py(morvel::to_anthropic_schema(*self.value)); });
  define_repr(cls, [](const ToolDefObject& self) {
    return "ToolDef(" + quoted_text(self.value->name) + ", params=" + std::to_string(self.value->params.size()) + ")";
  });
}

void define_tool_registry(py::class_<ToolRegistryObject>& cls) {
  cls.def(py::init([] { return std::make_unique<ToolRegistryObject>(); }));
  cls.def(
      "register",
      [](ToolRegistryObject& self, py::handle tool) {
        // The type is checked before the borrow is taken, so a wrong argument leaves the registry
        // untouched.
        const auto& def = instance_argument<ToolDefObject>(tool, tool_def_class, "tool");
        ExclusiveBorrow borrow(self.borrow);
        self.registry.insert(def.value);
      },
      py::arg("tool"));
  cls.def(
      "get",
      [](ToolRegistryObject& self, py::handle name) -> py::object {
        // A view is enough because the name is used only for the lookup within this call.
        std::string_view text = argument("name", [&] { return extract_str(name); });
        SharedBorrow borrow(self.borrow);
        auto tool = self.registry.find(text);
        // An unknown name gives None and raises nothing, so callers have to test the result.
        if (!tool) return py::none();
        return make_tool_def(std::move(tool));
      },
      py::arg("name"));
  // Returns a new list built under the shared borrow; changing it does not alter the registry.
  cls.def("list_tools", [](ToolRegistryObject& self) {
    SharedBorrow borrow(self.borrow);
    py::list out;
    for (const std::string& name : self.registry.names()) out.append(to_py_str(name));
    return out;
  });
  cls.def("count", [](ToolRegistryObject& self) {
    SharedBorrow borrow(self.borrow);
    return self.registry.size();
  });
  cls.def("__repr__", [](ToolRegistryObject& self) {
    SharedBorrow borrow(self.borrow);
    return to_py_str("ToolRegistry(count=" + std::to_string(self.registry.size()) + ")");
  });
  // Binds str() to the same function as repr(), so both read the count under the shared borrow and
  // give the same text.
  cls.attr("__str__") = cls.attr("__repr__");
}

// ---- execution -------------------------------------------------------------------------

struct ToolOutputConfigObject {
  morvel::ToolOutputConfig value;
};

// The executor's own copy of the registry taken at construction, its own runtime, and,
// when governed, the governance pair's interceptor.
struct ToolExecutorObject {
  // Shared so that a running coroutine can hold its own reference, and const because calls only
  // use the executor.
  std::shared_ptr<const morvel::ToolExecutor> executor;
  GuardedRuntime runtime;
  // Null means ungoverned. run_calls picks its path by this pointer, and the repr shows
  // governed=True by it.
  std::shared_ptr<const morvel::OutboundEffectInterceptor> governance;
};

ClassType tool_output_config_class{"ToolOutputConfig"};
ClassType tool_executor_class{"ToolExecutor"};

void define_tool_output_config(py::class_<ToolOutputConfigObject>& cls) {
  cls.def(py::init([](py::handle max_output_bytes, py::handle wrap_delimiters) {
            morvel::ToolOutputConfig config;
            // The limit counts bytes, not characters, so text outside ASCII reaches it sooner:
            // 5000 two-byte characters in UTF-8 already fill the default of 10000.
            config.max_output_bytes = argument("max_output_bytes", [&] { return extract_u64(max_output_bytes); });
            config.wrap_delimiters = argument("wrap_delimiters", [&] { return extract_bool(wrap_delimiters); });
            return ToolOutputConfigObject{config};
          }),
          py::arg("max_output_bytes") = 10000, py::arg("wrap_delimiters") = true);
  cls.def_property_readonly("max_output_bytes",
                            [](const ToolOutputConfigObject& self) { return self.value.max_output_bytes; });
  cls.def_property_readonly("wrap_delimiters",
                            [](const ToolOutputConfigObject& self) { return self.value.wrap_delimiters; });
  cls.def(
      "process",
      [](const ToolOutputConfigObject& self, py::handle tool_name, py::handle tool_call_id, py::handle raw_output) {
        // The three views stay valid because the caller's arguments live until the call returns,
        // and the processed text is turned into a new Python string.
        std::string_view name = argument("tool_name", [&] { return extract_str(tool_name); });
        std::string_view id = argument("tool_call_id", [&] { return extract_str(tool_call_id); });
        std::string_view raw = argument("raw_output", [&] { return extract_str(raw_output); });
        return to_py_str(self.value.process(name, id, raw));
      },
      py::arg("tool_name"), py::arg("tool_call_id"), py::arg("raw_output"));
  define_repr(cls, [](const ToolOutputConfigObject& self) {
    return fmt::format("ToolOutputConfig(max_output_bytes={}, wrap_delimiters={})", self.value.max_output_bytes,
                       self.value.wrap_delimiters ? "true" : "false");
  });
}

// Converts the whole batch before anything runs: a single item of the wrong type raises, and none
// of the other calls is started. The requests are plain C++ values afterwards, usable without the
// interpreter lock.
std::vector<morvel::ToolCallRequest> call_requests(py::handle calls) {
  return argument("calls", [&] {
    std::vector<morvel::ToolCallRequest> out;
    for (const py::object& item : sequence_items(calls)) {
      auto request = llm_area::tool_call_request_of(item);
      if (!request) throw_not_instance(item, "ToolCallRequest");
      out.push_back(std::move(*request));
    }
    return out;
  });
}

// Every call put to the governance gate first, in request order; refused calls get their
// error result in place and never run, the admitted ones run together afterwards and their
// results go back into their requests' places.
boost::asio::awaitable<std::vector<morvel::ToolCallResult>> governed_calls(
    std::shared_ptr<const morvel::ToolExecutor> executor,
    std::shared_ptr<const morvel::OutboundEffectInterceptor> governance, std::vector<morvel::ToolCallRequest> requests,
    bool parallel) {
  // One slot for each request, empty until it has a result, so the answers can be put together in
  // request order whatever was refused.
  std::vector<std::optional<morvel::ToolCallResult>> slots(requests.size());
  std::vector<morvel::ToolCallRequest> admitted;
  // Maps a place in admitted back to its place in requests. With three requests and the second
  // refused, positions is 0, 2: the first result goes to slot 0, the second to slot 2, and slot 1
  // already holds the refusal.
  std::vector<std::size_t> positions;
  // The gate is awaited for one request at a time and for the whole batch before any tool runs, so
  // a decision cannot depend on the outcome of another call in the same batch.
  for (std::size_t i = 0; i < requests.size(); ++i) {
    morvel::OutboundEffect effect;
    effect.kind = morvel::OutboundEffectKind::ToolCall;
    // Points into requests, which must not be resized or moved from while the gate is awaited. The
    // vector is a by-value parameter, so it lives in the coroutine's frame for as long as the
    // coroutine does.
    effect.tool_call = &requests[i];
    auto gating = morvel::outbound_effect_guard(governance, effect);
    morvel::OutboundGate gate = co_await std::move(gating);
    if (gate.allowed()) {
      // Copied and not moved, because the id and tool name in requests may be needed again for the
      // fallback result at the end.
      admitted.push_back(requests[i]);
      positions.push_back(i);
      continue;
    }
    // The gate may refuse without giving an error, in which case the fixed text is used.
    const std::string text = gate.error ? gate.error->message() : std::string("tool call refused");
    // A refusal becomes an ordinary result with the error flag set, so the rest of the batch goes
    // on and the caller sees no exception.
    slots[i] = morvel::ToolCallResult{requests[i].id, requests[i].tool_name, core::Value(text), true};
  }
  std::vector<morvel::ToolCallResult> ran;
  // When everything was refused the executor is not called, and ran stays empty.
  if (!admitted.empty()) {
    auto running = parallel ? executor->execute_parallel(std::move(admitted)) : executor->execute(std::move(admitted));
    ran = co_await std::move(running);
  }
  // Results are matched by position, not by id, so repeated ids in a batch do not mix up their
  // answers. This relies on the executor answering in the order of its input. The two bounds cover
  // a result count that differs from the number of admitted calls.
  for (std::size_t j = 0; j < ran.size() && j < positions.size(); ++j) slots[positions[j]] = std::move(ran[j]);
  std::vector<morvel::ToolCallResult> out;
  out.reserve(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i]) {
      out.push_back(std::move(*slots[i]));
    } else {
      // Fills a slot that neither the gate nor the executor filled, so the caller gets exactly one
      // result for each request even when the executor returns too few.
      out.push_back(morvel::ToolCallResult{requests[i].id, requests[i].tool_name,
                                           core::Value("internal error: tool result slot unfilled"), true});
    }
  }
  co_return out;
}

py::list run_calls(const ToolExecutorObject& self, py::handle calls, bool parallel) {
  // Read while the interpreter lock is still held; from here on the work uses only C++ values.
  std::vector<morvel::ToolCallRequest> requests = call_requests(calls);
  // The governed path is a coroutine that receives its shared pointers by value, so its frame
  // keeps the executor and the interceptor alive. It does not begin until drive_team_work awaits
  // it, so the offload scope set up below is in place by then.
  auto work = self.governance ? governed_calls(self.executor, self.governance, std::move(requests), parallel)
              : parallel      ? self.executor->execute_parallel(std::move(requests))
                              : self.executor->execute(std::move(requests));
  // Sequential calls run their handlers on this thread; parallel ones hand each handler
  // to the blocking pool so that handlers which wait overlap.
  std::optional<team_area::OffloadPythonCalls> offload;
  // Uses the default Overlap mode. The scope applies to the thread it is created on, so it must be
  // opened here, on the thread that goes on to drive the work, and before the driving starts.
  if (parallel) offload.emplace();
  auto results = team_area::drive_team_work(self.runtime, std::move(work));
  // Ends the scope as soon as the work is done, so later calls on this thread are placed as usual.
  // If driving throws, the optional's destructor ends it.
  offload.reset();
  py::list out;
  for (morvel::ToolCallResult& result : results) out.append(llm_area::make_tool_call_result(std::move(result)));
  return out;
}

void define_tool_executor(py::class_<ToolExecutorObject>& cls) {
  cls.def(py::init([](py::handle registry, py::handle governance, py::handle role_address) {
            (void)instance_argument<ToolRegistryObject>(registry, tool_registry_class, "registry");
            // The checks that need only the arguments come first, so a wrong governance or role
            // type fails before a runtime is created.
            llm_area::check_governance_argument(governance);
            std::optional<std::string> role = optional_text_argument("role_address", role_address);
            // Initialises the runtime through a lambda called on the spot, so that an exception
            // from its creation can be turned into a Python RuntimeError that includes the cause.
            GuardedRuntime runtime = [] {
              try {
                return GuardedRuntime::create("rudivir-tools");
              } catch (const std::exception& e) {
                throw_python(PyExc_RuntimeError, std::string("the asynchronous runtime cannot be created: ") + e.what());
              }
            }();
            // The executor works on this copy, so a tool registered after construction is not
            // visible to it and a new executor is needed. Only the table is copied; the
            // definitions are shared.
            auto snapshot = std::make_shared<morvel::ToolRegistry>();
            // registry_tools_of answers an empty list for an object of another class, which cannot
            // happen here because the type was checked at the start of the constructor.
            for (auto& tool : registry_tools_of(registry)) snapshot->insert(std::move(tool));
            auto hook = llm_area::validate_governance_role_pair(governance, role);
            return ToolExecutorObject{std::make_shared<const morvel::ToolExecutor>(std::move(snapshot)),
                                      std::move(runtime), std::move(hook)};
          }),
          py::arg("registry"), py::arg("governance") = py::none(), py::arg("role_address") = py::none());
  // This method and execute_parallel differ only in the flag given to run_calls; both return
  // results in the same form.
  cls.def(
      "execute", [](const ToolExecutorObject& self, py::handle calls) { return run_calls(self, calls, false); },
      py::arg("calls"));
  cls.def(
      "execute_parallel", [](const ToolExecutorObject& self, py::handle calls) { return run_calls(self, calls, true); },
      py::arg("calls"));
  define_repr(cls, [](const ToolExecutorObject& self) {
    return std::string(self.governance ? "ToolExecutor(governed=True)" : "ToolExecutor()");
  });
}

// ---- path sandbox ----------------------------------------------------------------------

struct PathSandboxObject {
  morvel::PathSandbox value;
};

ClassType path_sandbox_class{"PathSandbox"};

void define_path_sandbox(py::class_<PathSandboxObject>& cls) {
  cls.def(py::init([](py::handle project_root) {
            std::string_view root = argument("project_root", [&] { return extract_str(project_root); });
            auto sandbox = morvel::PathSandbox::create(root);
            // A root that cannot be used is refused at construction, so a PathSandbox that exists
            // has a root to check against.
            if (!sandbox) throw_python(PyExc_RuntimeError, "sandbox creation failed: " + sandbox.error().message());
            return PathSandboxObject{std::move(*sandbox)};
          }),
          py::arg("project_root"));
  cls.def_property_readonly("project_root", [](const PathSandboxObject& self) {
    return to_py_str(morvel::path_text(self.value.project_root()));
  });
  cls.def(
      "validate",
      [](const PathSandboxObject& self, py::handle path) {
        std::string_view text = argument("path", [&] { return extract_str(path); });
        auto checked_path = self.value.validate(text);
        if (!checked_path) {
          // Lets Python callers tell two cases apart: RuntimeError means the path could not be
          // resolved, PermissionError covers every other error, where validate turned the path
          // down.
          const bool resolution = checked_path.error().kind == morvel::PathSandboxError::Kind::ResolutionFailed;
          throw_python(resolution ? PyExc_RuntimeError : PyExc_PermissionError, checked_path.error().message());
        }
        // Returns the path that validate produced, which can differ from the text passed in, so
        // callers should go on with this value and not with their own.
        return to_py_str(morvel::path_text(*checked_path));
      },
      py::arg("path"));
  define_repr(cls, [](const PathSandboxObject& self) {
    return "PathSandbox('" + morvel::path_text(self.value.project_root()) + "')";
  });
}

// ---- hydrator configuration and results -------------------------------------------------

struct ToolHydratorConfigObject {
  // An ordered set, so repeated names collapse and the names are kept in sorted order.
  std::set<std::string> always_active;
  // This default and the next repeat those of the Python constructor below and should change
  // together with them.
  std::uint64_t max_hydrated = 50;
  bool auto_include_search_tool = true;
};

ClassType hydrator_config_class{"ToolHydratorConfig"};
ClassType search_result_class{"ToolSearchResult"};

void define_hydrator_config(py::class_<ToolHydratorConfigObject>& cls) {
  cls.def(py::init([](py::handle always_active, py::handle max_hydrated, py::handle auto_include) {
            ToolHydratorConfigObject out;
            // PySet_Check accepts a set or a subclass of it but not a frozenset, so a frozenset,
            // list or tuple of names is refused. The check comes first, so its error wins over one
            // in the other arguments.
            if (!always_active.is_none() && !PySet_Check(always_active.ptr())) {
              argument("always_active", [&] { throw_not_instance(always_active, "PySet"); });
            }
            out.max_hydrated = argument("max_hydrated", [&] { return extract_u64(max_hydrated); });
            out.auto_include_search_tool = argument("auto_include_search_tool", [&] { return extract_bool(auto_include); });
            // The members are read last, their type errors without the argument's name.
            if (!always_active.is_none()) {
              // The names are copied, so later changes to the caller's set have no effect here. A
              // member that is not a string raises before the object exists, and nothing
              // half-filled is left behind.
              for (py::handle name : always_active) out.always_active.insert(extract_string(name));
            }
            return out;
          }),
          py::arg("always_active") = py::none(), py::arg("max_hydrated") = 50,
          py::arg("auto_include_search_tool") = true);
  // Each read builds a new Python set, so adding to it does not change the configuration.
  cls.def_property_readonly("always_active", [](const ToolHydratorConfigObject& self) {
    py::set out;
    for (const std::string& name : self.always_active) out.add(to_py_str(name));
    return out;
  });
  cls.def_property_readonly("max_hydrated", [](const ToolHydratorConfigObject& self) { return self.max_hydrated; });
  cls.def_property_readonly("auto_include_search_tool",
                            [](const ToolHydratorConfigObject& self) { return self.auto_include_search_tool; });
  define_repr(cls, [](const ToolHydratorConfigObject& self) {
    return fmt::format("ToolHydratorConfig(always_active={}, max_hydrated={}, auto_search={})",
                       self.always_active.size(), self.max_hydrated, self.auto_include_search_tool ? "true" : "false");
  });
}

struct ToolHydratorObject {
  // The methods below take a const object and still change the hydrator: const applies to the
  // pointer, not to what it points at.
  std::shared_ptr<morvel_executor_core::TfIdfToolHydrator> hydrator;
};

ClassType hydrator_class{"ToolHydrator"};

// Binds no constructor. Within this code a ToolHydrator comes from make_hydrator, which is reached
// through the capsule.
void define_hydrator(py::class_<ToolHydratorObject>& cls) {
  using Self = const ToolHydratorObject&;
  cls.def(
      "search",
      [](Self self, py::handle query, py::handle limit) {
        std::string text = text_argument("query", query);
        const auto n = argument("limit", [&] { return extract_u64(limit); });
        py::list out;
        // Hits become Python objects in the order the search returned them. The strings are moved
        // out, since the hit list is a temporary of this call.
        for (auto& hit : self.hydrator->search(text, static_cast<std::size_t>(n))) {
          out.append(make_tool_search_result({std::move(hit.name), std::move(hit.description), hit.relevance}));
        }
        return out;
      },
      py::arg("query"), py::arg("limit") = 10);
  cls.def(
      "hydrate",
      [](Self self, py::handle tool_names) {
        // All names are read before hydrate is called, so a bad item raises while the set of
        // active tools is still unchanged.
        self.hydrator->hydrate(argument("tool_names", [&] { return extract_str_sequence(tool_names); }));
      },
      py::arg("tool_names"));
  // Takes no names, unlike hydrate, so single tools cannot be picked out here.
  cls.def("dehydrate", [](Self self) { self.hydrator->dehydrate(); });
  cls.def_property_readonly("total_tool_count", [](Self self) { return self.hydrator->total_tool_count(); });
  cls.def_property_readonly("active_tool_count", [](Self self) { return self.hydrator->active_tool_count(); });
  define_repr(cls, [](Self self) {
    return fmt::format("ToolHydrator(active={}, total={})", self.hydrator->active_tool_count(),
                       self.hydrator->total_tool_count());
  });
}

// Called through a plain C function pointer, so no C++ exception may leave it: any failure is
// turned into the current Python error and a null result. The caller must hold the interpreter
// lock and owns the returned reference.
PyObject* make_hydrator(PyObject* registry, PyObject* config) {
  try {
    auto& tools = instance_argument<ToolRegistryObject>(registry, tool_registry_class, "registry");
    const auto& settings = instance_argument<ToolHydratorConfigObject>(config, hydrator_config_class, "config");
    // Copies the settings, so one ToolHydratorConfig can serve for several hydrators.
    morvel_executor_core::ToolHydratorSettings engine{settings.always_active, settings.max_hydrated,
                                                      settings.auto_include_search_tool};
    // Keeps the registry from being changed while the hydrator is built from it. The borrow ends
    // with this function and does not last for the hydrator's life.
    SharedBorrow borrow(tools.borrow);
    auto hydrator = std::make_shared<morvel_executor_core::TfIdfToolHydrator>(tools.registry, std::move(engine));
    // release() gives up ownership without dropping the count, which passes the new reference to
    // the caller.
    return make_object(hydrator_class, ToolHydratorObject{std::move(hydrator)}).release().ptr();
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
}

py::object hydrator_capsule() {
  // Static because the capsule stores only its address and has no destructor: the table has to
  // outlive every user of the capsule.
  static const ToolHydratorApi api{&make_hydrator};
  // PyCapsule_New returns a new reference, hence the steal. Whoever opens the capsule must pass
  // the same name, kToolHydratorCapsule, or Python refuses to hand out the pointer.
  return py::reinterpret_steal<py::object>(
      checked(PyCapsule_New(const_cast<ToolHydratorApi*>(&api), kToolHydratorCapsule, nullptr)));
}

void define_search_result(py::class_<ToolSearchResultObject>& cls) {
  cls.def_property_readonly("name", [](const ToolSearchResultObject& self) { return to_py_str(self.name); });
  cls.def_property_readonly("description",
                            [](const ToolSearchResultObject& self) { return to_py_str(self.description); });
  // Gives the full value, while the repr rounds it to three decimals: 0.12345 prints as 0.123.
  cls.def_property_readonly("relevance", [](const ToolSearchResultObject& self) { return self.relevance; });
  define_repr(cls, [](const ToolSearchResultObject& self) {
    return fmt::format("ToolSearchResult(name={}, relevance={:.3f})", quoted_text(self.name), self.relevance);
  });
}

// Has no signature line, in keeping with a class that Python code cannot construct directly.
const std::string kHydratorDoc =
    "Controls which tool schemas are sent to the LLM on each request.\n\n"
    "Provides search, hydrate and dehydrate operations for progressive tool disclosure. Always-active\n"
    "tools are always included; searched tools are added via hydrate(), the oldest evicted when\n"
    "max_hydrated is exceeded.\n\n"
    ">>> results = hydrator.search(\"database\", 5)\n>>> hydrator.hydrate([r.name for r in results])\n"
    ">>> hydrator.active_tool_count";
// The first line up to the "--" marker is what CPython splits off as the text signature that
// help() and inspect show. The defaults in it are typed by hand, so they have to be kept equal to
// the py::arg defaults in define_tool_param.
const std::string kToolParamDoc =
    "ToolParam(name, param_type=\"string\", description=None, required=False)\n--\n\nA tool parameter definition.\n\n"
    "Args:\n    name: Parameter name.\n    param_type: Type as a string: \"string\", \"integer\", \"float\", \"bool\", "
    "\"object\", \"array\".\n    description: Optional description.\n    required: Whether the parameter is required "
    "(default: False).\n\n>>> ToolParam(\"query\", \"string\", description=\"Search query\", required=True)";
const std::string kToolDefDoc =
    "ToolDef(name, description, handler, params=None)\n--\n\n"
    "A tool definition that can be registered with an agent or tool registry.\n\n"
    "Args:\n    name: Unique tool name.\n    description: Description of what the tool does.\n"
    "    handler: A Python callable that implements the tool. It receives a dict of arguments\n"
    "        and should return a value.\n    params: Optional list of ToolParam definitions.\n\n"
    ">>> def search(args):\n...     return {\"results\": []}\n"
    ">>> ToolDef(\"search\", \"Search the web\", search, [ToolParam(\"query\", \"string\", required=True)])";
const std::string kToolRegistryDoc =
    "ToolRegistry()\n--\n\nA registry of tool definitions keyed by name.\n\n"
    ">>> registry = ToolRegistry()\n>>> registry.register(ToolDef(\"echo\", \"Echo input\", lambda args: args))\n"
    ">>> registry.count()\n1\n>>> \"echo\" in registry.list_tools()\nTrue";
// The two defaults appear here in the signature and again in the argument list, besides the
// py::arg values, so a change has to reach all three places.
const std::string kToolOutputConfigDoc =
    "ToolOutputConfig(max_output_bytes=10000, wrap_delimiters=True)\n--\n\nConfiguration for tool output processing.\n\n"
    "Controls truncation limits and delimiter wrapping for tool outputs before they enter the\n"
    "LLM conversation context.\n\n"
    "Args:\n    max_output_bytes: Maximum output length in bytes per tool (default: 10000).\n"
    "    wrap_delimiters: Whether to wrap outputs in delimiter markers (default: True).\n\n"
    ">>> config = ToolOutputConfig(max_output_bytes=5000, wrap_delimiters=True)\n"
    ">>> config.process(\"file_read\", \"call-1\", \"some file contents\")";
const std::string kToolExecutorDoc =
    "ToolExecutor(registry, governance=None, role_address=None)\n--\n\n"
    "Executes tool calls from LLM responses using a ToolRegistry.\n\n"
    "Handles tool lookup, argument parsing, error capture and result formatting. Tool errors are\n"
    "captured as results with is_error=True rather than raised, so the model can observe and recover.\n\n"
    "Args:\n    registry: A ToolRegistry instance containing available tools.\n\n"
    ">>> executor = ToolExecutor(registry)\n"
    ">>> requests = [ToolCallRequest(\"call-1\", \"echo\", {\"message\": \"hi\"})]\n"
    ">>> results = executor.execute(requests)";
const std::string kPathSandboxDoc =
    "PathSandbox(project_root)\n--\n\nValidates file paths against a project root and deny patterns.\n\n"
    "Used by file tools (read, write, edit, glob, grep) to prevent path traversal\n"
    "attacks. All paths are canonicalized before checking.\n\n"
    "Args:\n    project_root: The root directory to sandbox paths within.\n\n"
    ">>> sandbox = PathSandbox(\"/home/user/project\")\n"
    ">>> sandbox.validate(\"/home/user/project/src/main.rs\")\n'/home/user/project/src/main.rs'\n\n"
    "Raises:\n    RuntimeError: If the project root does not exist or cannot be resolved.";
// The example passes a set on purpose: the constructor refuses a list for always_active.
const std::string kHydratorConfigDoc =
    "ToolHydratorConfig(always_active=None, max_hydrated=50, auto_include_search_tool=True)\n--\n\n"
    "Configuration for creating a ToolHydrator.\n\n"
    "Args:\n    always_active: Tool names always included in LLM requests.\n"
    "    max_hydrated: Maximum number of searched tools to keep active (default: 50).\n"
    "    auto_include_search_tool: Whether the search_tools meta-tool is registered automatically\n"
    "        (default: True).\n\n"
    ">>> ToolHydratorConfig(always_active={\"read_file\", \"execute_code\"}, max_hydrated=20)";
const std::string kSearchResultDoc =
    "A search result from ToolHydrator.search() with TF-IDF relevance score.\n\n"
    "Attributes:\n    name: The tool name.\n    description: The tool description.\n"
    "    relevance: TF-IDF relevance score (higher is more relevant).\n\n"
    ">>> for r in results:\n...     print(f\"{r.name}: {r.relevance:.3f}\")";

}  // namespace

// Meaningful only after register_tool_definitions has given the handle its class; the same holds
// for the registry's function below.
PyObject* tool_def_type_object() { return tool_def_class.get().ptr(); }
PyObject* tool_registry_type_object() { return tool_registry_class.get().ptr(); }

// Answers null for an object of another class and raises nothing, so a caller can go on to try
// another kind of tool.
std::shared_ptr<const morvel::ToolDef> tool_def_of(py::handle object) {
  if (!is_instance_of(object, tool_def_class)) return nullptr;
  return instance_value<ToolDefObject>(object).value;
}

// An empty result means either an empty registry or an object that is not a registry. A caller
// that must tell these apart has to check the type first, as the ToolExecutor constructor does.
std::vector<std::shared_ptr<const morvel::ToolDef>> registry_tools_of(py::handle object) {
  if (!is_instance_of(object, tool_registry_class)) return {};
  auto& registry = instance_value<ToolRegistryObject>(object);
  // Held over the whole loop, so each name that was listed is still present when it is looked up.
  SharedBorrow borrow(registry.borrow);
  std::vector<std::shared_ptr<const morvel::ToolDef>> out;
  for (const std::string& name : registry.registry.names()) out.push_back(registry.registry.find(name));
  return out;
}

py::object make_tool_search_result(ToolSearchResultObject result) {
  return make_object(search_result_class, std::move(result));
}

// The order counts: the record at the end passes on the type objects of ToolDef and ToolRegistry,
// so both classes must have been added by then.
void register_tool_definitions(py::module_& module) {
  add_to_module(module, "ToolParam",
                area_class<ToolParamObject>(tool_param_class, module, kToolParamDoc, define_tool_param, true));
  add_to_module(module, "ToolDef", area_class<ToolDefObject>(tool_def_class, module, kToolDefDoc, define_tool_def, true));
  add_to_module(module, "ToolRegistry", area_class<ToolRegistryObject>(tool_registry_class, module, kToolRegistryDoc,
                                                                       define_tool_registry, true));
  // An Agent takes these classes as its tools.
  agent_area::record_tool_classes(
      agent_area::ToolClassRecord{tool_def_type_object(), &tool_def_of, tool_registry_type_object(), &registry_tools_of});
}

// The final false goes with the two classes that bind no constructor, the search result and the
// hydrator. The configuration is built by Python code and is passed true.
void register_tool_hydration(py::module_& module) {
  add_to_module(module, "ToolSearchResult", area_class<ToolSearchResultObject>(search_result_class, module,
                                                                               kSearchResultDoc, define_search_result, false));
  add_to_module(module, "ToolHydratorConfig",
                area_class<ToolHydratorConfigObject>(hydrator_config_class, module, kHydratorConfigDoc,
                                                     define_hydrator_config, true));
  add_to_module(module, "ToolHydrator",
                area_class<ToolHydratorObject>(hydrator_class, module, kHydratorDoc, define_hydrator, false));
  // Not in __all__: the native entry through which the test hooks make a hydrator.
  module.attr("_tool_hydrator_capi") = hydrator_capsule();
}

// A ToolExecutor checks its registry argument against the class set up in
// register_tool_definitions, so that function must have run before one is constructed.
void register_tool_execution(py::module_& module) {
  add_to_module(module, "ToolOutputConfig",
                area_class<ToolOutputConfigObject>(tool_output_config_class, module, kToolOutputConfigDoc,
                                                   define_tool_output_config, true));
  add_to_module(module, "PathSandbox", area_class<PathSandboxObject>(path_sandbox_class, module, kPathSandboxDoc,
                                                                     define_path_sandbox, true));
  add_to_module(module, "ToolExecutor", area_class<ToolExecutorObject>(tool_executor_class, module, kToolExecutorDoc,
                                                                       define_tool_executor, true));
}

}  // namespace rudivir::python::governance_area
