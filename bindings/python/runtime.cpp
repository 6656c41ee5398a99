// The Python Runtime class and the conversions of run results and run errors.
#include "runtime.h"


#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "async_bridge.h"
#include "core/async/blocking_pool.h"
#include "core_exceptions.h"
#include "node_registry.h"
#include "runtime/runtime_error.h"
#include "registration.h"
#include "runtime_object.h"
#include "toolkit/binding.h"
#include "toolkit/fast_method.h"
#include "workflow.h"

namespace rudivir::python {
namespace {

namespace asio = boost::asio;
using RunOutcome = std::expected<runtime::ExecutionResult, runtime::RuntimeError>;

constexpr const char* kRuntimeDoc =
    "The workflow execution engine.\n\n"
    "Owns one engine runtime and one persistent thread pool (started on first use) shared by\n"
    "every call. execute() runs a workflow with the interpreter lock released and returns the\n"
    "result dict; execute_async() returns an awaitable for asyncio; execute_with_opts() adds\n"
    "per-run soft and hard time limits (ExecuteOpts).";

constexpr const char* kExecuteDoc =
    "Runs the workflow to the end with the interpreter lock released; returns the result dict.";

ClassType runtime_class{"Runtime"};

// Results of at least this many nodes are freed with the interpreter lock released.
constexpr std::size_t kFreeUnlockedFrom = 256;

double millis(core::Duration d) { return d.as_secs_f64() * 1000.0; }

py::object exception_instance(PyObject* type, std::string_view message) {
  return py::reinterpret_borrow<py::object>(type)(to_py_str(message));
}

core::ValueMap inputs_argument(py::handle inputs, bool convert = true) {
  if (inputs.is_none()) return {};
  argument("inputs", [&] { (void)extract_dict(inputs); });
  if (!convert) return {};
  return py_dict_to_json_object(inputs);
}

std::optional<runtime::ExecuteOpts> opts_argument(py::handle opts) {
  if (opts.is_none()) return std::nullopt;
  argument("opts", [&] { check_instance(opts, execute_opts_type(), "ExecuteOpts"); });
  auto& object = opts.cast<ExecuteOptsObject&>();
  SharedBorrow borrow(object.borrow);
  return object.opts;
}

// Python strs of node ids, in id order, kept from the last result of execute() or
// execute_with_opts() that held an id they lacked (or far fewer ids): a later result whose ids
// are among them (that workflow run again, or one built anew with the same ids) reuses them
// instead of decoding every id anew. Used with the interpreter lock held; never destroyed, since its
// references must not be released after the interpreter is gone.
struct NodeIdStrs {
  std::vector<std::pair<std::string, py::object>> sorted;
};

NodeIdStrs& node_id_strs() {
  static auto* strs = new NodeIdStrs;
  return *strs;
}

enum class ResultShape { Execute, Named };
// With `large`, also tells whether large_result(result) holds, found on the way.
py::dict result_to_py(const runtime::ExecutionResult& result, bool cache_ids, ResultShape shape = ResultShape::Execute,
                      bool* large = nullptr);

// `cache_ids`: the result is that of a run the caller started, whose ids the cache keeps.
py::object run_outcome_to_py(RunOutcome&& outcome, bool cache_ids, bool* large = nullptr) {
  if (outcome) return result_to_py(*outcome, cache_ids, ResultShape::Execute, large);
  raise_exception_object(run_error_to_py(outcome.error()));
}

}  // namespace

std::expected<RunOutcome, BridgeError> drive_execute(const std::shared_ptr<runtime::Runtime>& engine,
                                                     core::async::ThreadPoolHost& host, core::WorkflowHandle workflow,
                                                     core::ValueMap inputs) {
  // Every exit returns `out`, so it is the caller's object itself: a run taken here is moved
  // once, into it.
  std::expected<RunOutcome, BridgeError> out = std::unexpected(BridgeError{});
  if (bridge_internal::decide().path == bridge_internal::Path::Direct) {
    auto taken = bridge_internal::guarded<bool>([&] {
      std::optional<RunOutcome> here = engine->try_execute_here(workflow, inputs);
      if (!here) return false;
      out.emplace(std::move(*here));
      return true;
    });
    if (!taken) {
      out = std::unexpected(std::move(taken.error()));
      return out;
    }
    if (*taken) return out;
  }
  auto run = engine->execute(std::move(workflow), std::move(inputs));
  out = engine->event_bus() ? bridge_block_on(host, std::move(run)) : bridge_drive_here(host, std::move(run));
  return out;
}

namespace {

py::object execute_common(RuntimeObject& self, py::handle workflow, py::handle inputs,
                          std::optional<py::handle> opts) {
  SharedBorrow borrow(self.borrow);
  core::WorkflowHandle wf = extract_workflow_argument(workflow);
  (void)inputs_argument(inputs, false);
  runtime::ExecuteOpts limits;
  if (opts) {
    if (auto copied = opts_argument(*opts)) limits = *copied;
  }
  core::ValueMap in = inputs_argument(inputs);
  std::shared_ptr<runtime::Runtime> engine = self.engine;
  GuardedRuntime host = self.host;
  // Made in place rather than assigned: the result is not moved once more.
  auto out = [&]() -> std::expected<RunOutcome, BridgeError> {
    GilRelease release;
    // Plain execute() runs inside the engine's "execute" span; execute_with_opts() opens none.
    if (!opts) return drive_execute(engine, host.get(), std::move(wf), std::move(in));
    auto run = engine->execute_with_opts(std::move(wf), std::move(in), limits);
    // The run is driven on this thread, so a small run costs no hand-off to the pool. With an
    // event bus it goes to the pool: the bus starts its subscribers' handlers on the
    // publisher's executor, and they must not wait for the run or for one another.
    return engine->event_bus() ? bridge_block_on(host.get(), std::move(run))
                               : bridge_drive_here(host.get(), std::move(run));
  }();
  if (!out) throw_python(PyExc_RuntimeError, out.error().message);
  bool large = false;
  py::object result = run_outcome_to_py(std::move(*out), true, &large);
  // The engine's copy of a large result is freed while other Python threads run; a small one
  // costs less to free than handing the interpreter lock over and back.
  if (large) {
    GilRelease release;
    out = std::unexpected(BridgeError{});
  }
  return result;
}

// execute(workflow) and execute(workflow, inputs) by position, with a Workflow and None or a
// dict, without pybind11's dispatch (its argument casts look the Runtime's type up on every
// call); any other call takes the bound method, which reports argument errors.
SlowMethod slow_execute;

PyObject* fast_execute(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  RuntimeObject* object = cpp_self<RuntimeObject>(self);
  if (object == nullptr || kwnames != nullptr || nargs < 1 || nargs > 2 ||
      !PyObject_TypeCheck(args[0], reinterpret_cast<PyTypeObject*>(workflow_type().ptr())) ||
      (nargs == 2 && args[1] != Py_None && !PyDict_Check(args[1]))) {
    return call_slow(slow_execute, self, args, nargs, kwnames);
  }
  py::handle inputs = nargs == 2 ? py::handle(args[1]) : py::none();
  return fast_result([&] { return execute_common(*object, args[0], inputs, std::nullopt); });
}

// A run waiting for its first await: the inputs, taken out by the first call of the worker,
// and shares of the engine, its runtime and the workflow, so the Runtime and Workflow
// objects may go away before the await.
struct PendingRun {
  explicit PendingRun(GuardedRuntime h) : host(std::move(h)) {}
  std::shared_ptr<runtime::Runtime> engine;
  GuardedRuntime host;
  core::WorkflowHandle workflow;
  std::mutex mutex;
  std::optional<core::ValueMap> inputs;
};

// Called by asyncio.to_thread on a thread of the loop's default executor: the run of
// execute(), with the interpreter lock released while it works.
py::object execute_async_worker(PendingRun& pending) {
  std::optional<core::ValueMap> inputs;
  {
    std::lock_guard lock(pending.mutex);
    inputs.swap(pending.inputs);
  }
  if (!inputs) throw_python(PyExc_RuntimeError, "execute_async coroutine was awaited more than once");
  std::expected<RunOutcome, BridgeError> out = std::unexpected(BridgeError{});
  {
    GilRelease release;
    out = drive_execute(pending.engine, pending.host.get(), pending.workflow, std::move(*inputs));
  }
  if (!out) throw_python(PyExc_RuntimeError, out.error().message);
  return run_outcome_to_py(std::move(*out), true);
}

py::object execute_async(RuntimeObject& self, py::handle workflow, py::handle inputs) {
  SharedBorrow borrow(self.borrow);
  auto pending = std::make_shared<PendingRun>(self.host);
  pending->workflow = extract_workflow_argument(workflow);
  pending->inputs = inputs_argument(inputs);
  pending->engine = self.engine;
  py::cpp_function worker(
      [pending](const py::args&, const py::kwargs&) { return execute_async_worker(*pending); },
      py::name("execute_async_worker"));
  return cached_module(PyModuleId::Asyncio).attr("to_thread")(worker);
}

py::object make_runtime_type(py::module_ module) {
  DocOptions options;
  py::class_<RuntimeObject> cls(module, "Runtime",
                                signature_doc("Runtime", "registry, config=None", kRuntimeDoc).c_str());
  cls.def(py::init([](py::handle registry, py::handle config) {
            NodeRegistryObject& reg = extract_node_registry_argument(registry, "registry");
            runtime::RuntimeConfig engine_config;
            if (!config.is_none()) {
              argument("config", [&] { check_instance(config, runtime_config_type(), "RuntimeConfig"); });
              auto& object = config.cast<RuntimeConfigObject&>();
              SharedBorrow borrow(object.borrow);
              engine_config = object.config;
            }
            std::shared_ptr<const core::NodeRegistry> shared_registry;
            {
              SharedBorrow borrow(reg.borrow);
              shared_registry = reg.registry;
            }
            // The engine refuses a count beyond its semaphore's limit with its own text.
            auto engine = runtime::Runtime::create(std::move(engine_config), std::move(shared_registry));
            if (!engine) throw_python(PyExc_ValueError, engine.error());
            return std::unique_ptr<RuntimeObject>(
                new RuntimeObject{std::move(*engine), GuardedRuntime::create("rudivir-runtime"), {}});
          }),
          py::arg("registry"), py::arg("config") = py::none(),
          signature_doc("__init__", "self, registry, config=None").c_str());
  cls.def(
      "execute",
      [](RuntimeObject& self, py::handle workflow, py::handle inputs) {
        return execute_common(self, workflow, inputs, std::nullopt);
      },
      py::arg("workflow"), py::arg("inputs") = py::none(),
      signature_doc("execute", "self, workflow, inputs=None", kExecuteDoc).c_str());
  install_fast_method(cls, "execute", fast_execute, slow_execute,
                      signature_doc("execute", "$self, workflow, inputs=None", kExecuteDoc));
  cls.def("execute_async", &execute_async, py::arg("workflow"), py::arg("inputs") = py::none(),
          signature_doc("execute_async", "self, workflow, inputs=None",
                        "An awaitable that runs the workflow without blocking the event loop and resolves "
                        "to the result dict.")
              .c_str());
  cls.def(
      "execute_with_opts",
      [](RuntimeObject& self, py::handle workflow, py::handle inputs, py::handle opts) {
        return execute_common(self, workflow, inputs, opts);
      },
      py::arg("workflow"), py::arg("inputs") = py::none(), py::arg("opts") = py::none(),
      signature_doc("execute_with_opts", "self, workflow, inputs=None, opts=None",
                    "execute() with the soft and hard time limits of an ExecuteOpts.")
          .c_str());
  cls.def(
      "__repr__",
      [](RuntimeObject& self) {
        SharedBorrow borrow(self.borrow);
        return ReprBuilder("Runtime")
            .boolean("debug", self.engine->config().debug)
            .unsigned_integer("max_concurrent", self.engine->config().max_concurrent_nodes)
            .finish();
      },
      signature_doc("__repr__", "self").c_str());
  set_class_module(cls, "builtins");
  return py::object(cls);
}

}  // namespace

[[noreturn]] void raise_exception_object(py::handle exception) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
  throw py::error_already_set();
}

void add_gate_report_keys(py::dict& out, const runtime::ExecutionResult& result) {
  if (!result.skipped.empty()) {
    py::dict skipped;
    for (const auto& [node, reason] : result.skipped) {
      py::dict entry;
      if (reason.kind == runtime::SkipReason::Kind::GateClosed) {
        entry["reason"] = "gate_closed";
      } else {
        entry["reason"] = "transitively_gated";
        entry["via"] = to_py_str(reason.via);
      }
      skipped[to_py_str(node)] = entry;
    }
    out["skipped"] = skipped;
  }
  if (result.inert_gates.incomplete_below_resume || !result.inert_gates.known.empty()) {
    py::dict inert;
    inert["state"] = result.inert_gates.incomplete_below_resume ? "incomplete_below_resume" : "complete";
    py::list known;
    for (const std::string& id : result.inert_gates.known) known.append(to_py_str(id));
    inert["known"] = known;
    out["inert_gates"] = inert;
  }
}

namespace {

// A dict with room for `size` entries, so filling it never resizes.
py::dict presized_dict(std::size_t size) {
  return py::reinterpret_steal<py::dict>(checked(_PyDict_NewPresized(static_cast<Py_ssize_t>(size))));
}

void set_item(py::dict& dict, PyObject* key, PyObject* value) {
  if (PyDict_SetItem(dict.ptr(), key, value) != 0) throw_current();
}

void set_item(py::dict& dict, PyObject* key, const py::object& value) { set_item(dict, key, value.ptr()); }
void set_item(py::dict& dict, const py::object& key, const py::object& value) {
  set_item(dict, key.ptr(), value.ptr());
}

// The keys of every result dict, made once (interned, kept for the process) rather than
// decoded anew for each run.
struct ResultKeys {
  PyObject* results = intern("results");
  PyObject* run_id = intern("run_id");
  PyObject* metadata = intern("metadata");
  PyObject* total_duration_ms = intern("total_duration_ms");
  PyObject* duration_ms = intern("duration_ms");
  PyObject* nodes_executed = intern("nodes_executed");
  PyObject* levels_executed = intern("levels_executed");
  PyObject* node_durations_ms = intern("node_durations_ms");

  static PyObject* intern(const char* text) { return checked(PyUnicode_InternFromString(text)); }
};

const ResultKeys& result_keys() {
  static const auto* keys = new ResultKeys;
  return *keys;
}

}  // namespace

py::dict run_result_to_py(const runtime::ExecutionResult& result) { return result_to_py(result, false); }
py::dict named_run_result_to_py(const runtime::ExecutionResult& result, bool* large) {
  return result_to_py(result, true, ResultShape::Named, large);
}

namespace {

bool holds_large_value(const core::ValueMap& outputs) {
  for (const auto& [key, value] : outputs) {
    if (const core::ValueArray* items = value.as_array(); items != nullptr && items->size() >= kFreeUnlockedFrom) {
      return true;
    }
    if (const core::ValueMap* map = value.as_object(); map != nullptr && map->size() >= kFreeUnlockedFrom) return true;
  }
  return false;
}

}  // namespace

bool large_result(const runtime::ExecutionResult& result) {
  if (result.results.size() >= kFreeUnlockedFrom) return true;
  for (const auto& [node, outputs] : result.results) {
    if (holds_large_value(outputs)) return true;
  }
  return false;
}

namespace {

using CachedId = std::pair<std::string, py::object>;

// Moves `at` to the first cached id not below `node` and tells whether it is `node`: one
// comparison for the id that follows the last, an exponential then binary search over a gap
// (the ids of a small workflow among those of a large one).
bool seek_cached_id(const CachedId*& at, const CachedId* end, std::string_view node) {
  if (at == end) return false;
  const int order = at->first.compare(node);
  if (order >= 0) return order == 0;
  const auto below = [node](const CachedId& cached) { return cached.first.compare(node) < 0; };
  const CachedId* low = at;  // below `node`
  std::size_t step = 1;
  const CachedId* high = low + 1;
  while (high != end && below(*high)) {
    low = high;
    step *= 2;
    high = static_cast<std::size_t>(end - low) > step ? low + step : end;
  }
  at = std::partition_point(low + 1, high, below);
  return at != end && at->first == node;
}

std::uint64_t whole_millis(core::Duration d) {
  unsigned __int128 ms = d.as_millis();
  return ms > std::numeric_limits<std::int64_t>::max() ? std::numeric_limits<std::int64_t>::max()
                                                       : static_cast<std::uint64_t>(ms);
}

py::dict result_to_py(const runtime::ExecutionResult& result, bool cache_ids, ResultShape shape, bool* large) {
  const bool with_durations = shape == ResultShape::Execute;
  NodeIdStrs* cache = cache_ids ? &node_id_strs() : nullptr;
  const CachedId* known = cache != nullptr ? cache->sorted.data() : nullptr;
  const CachedId* const known_end = cache != nullptr ? known + cache->sorted.size() : nullptr;
  bool all_known = true;
  static const std::remove_cvref_t<decltype(result.metadata.node_durations)> kNoDurations;
  const auto& durations_in = with_durations ? result.metadata.node_durations : kNoDurations;
  py::dict results = presized_dict(result.results.size());
  // Only execute()'s shape reports node durations; a run by name makes no dict for them.
  py::dict durations =
      with_durations ? presized_dict(durations_in.size()) : py::reinterpret_steal<py::dict>(py::handle());
  const auto duration_ms = [](core::Duration d) {
    return py::reinterpret_steal<py::object>(checked(PyFloat_FromDouble(millis(d))));
  };
  // Both maps are sorted by node id and a node with a duration nearly always has a result, so
  // one walk over both gives one str per node id for both dicts.
  auto duration = durations_in.begin();
  // Also tells, from each node's outputs while they are at hand, whether the result is large.
  MapsToPy outputs_to_py(kFreeUnlockedFrom);
  for (const auto& [node, outputs] : result.results) {
    const bool hit = seek_cached_id(known, known_end, node);
    all_known = all_known && hit;
    py::object made_id;
    PyObject* id = nullptr;
    if (hit) {
      id = known->second.ptr();
      ++known;  // the next node's id is most often the next one kept
    } else {
      made_id = to_py_str(node);
      id = made_id.ptr();
    }
    py::dict converted = outputs_to_py.convert(outputs);
    set_item(results, id, converted.ptr());
    for (; duration != durations_in.end(); ++duration) {
      const int placed = duration->first.compare(node);
      if (placed > 0) break;
      set_item(durations, placed == 0 ? py::reinterpret_borrow<py::object>(id) : py::object(to_py_str(duration->first)),
               duration_ms(duration->second));
    }
  }
  for (; duration != durations_in.end(); ++duration) {
    set_item(durations, to_py_str(duration->first), duration_ms(duration->second));
  }
  // Kept while it holds every id of the result and not many more: a small workflow run again
  // and again after a large one would otherwise search the large one's ids on every run.
  if (cache != nullptr && (!all_known || cache->sorted.size() > 2 * result.results.size())) {
    // The results dict holds this result's id strs, in the result's order (one insert each).
    std::vector<CachedId> fresh;
    fresh.reserve(result.results.size());
    Py_ssize_t at = 0;
    PyObject* id = nullptr;
    PyObject* outputs = nullptr;
    for (const auto& entry : result.results) {
      if (PyDict_Next(results.ptr(), &at, &id, &outputs) == 0) break;
      fresh.emplace_back(entry.first, py::reinterpret_borrow<py::object>(id));
    }
    cache->sorted.swap(fresh);
  }
  const ResultKeys& keys = result_keys();
  py::dict out = presized_dict(5);  // room for the gate report's keys as well
  set_item(out, keys.results, results);
  set_item(out, keys.run_id, to_py_str(result.run_id));
  py::dict metadata = presized_dict(4);
  const auto count = [](std::uint64_t n) { return py::reinterpret_steal<py::object>(checked(PyLong_FromUnsignedLongLong(n))); };
  if (with_durations) {
    set_item(metadata, keys.total_duration_ms, duration_ms(result.metadata.total_duration));
  } else {
    set_item(metadata, keys.duration_ms, count(whole_millis(result.metadata.total_duration)));
  }
  set_item(metadata, keys.nodes_executed, count(result.metadata.nodes_executed));
  set_item(metadata, keys.levels_executed, count(result.metadata.levels_executed));
  if (with_durations) set_item(metadata, keys.node_durations_ms, durations);
  set_item(out, keys.metadata, metadata);
  add_gate_report_keys(out, result);
  if (large != nullptr) *large = result.results.size() >= kFreeUnlockedFrom || outputs_to_py.saw_large();
  return out;
}

}  // namespace

py::object run_error_to_py(const runtime::RuntimeError& error) {
  using RE = runtime::RuntimeError;
  const std::string message = runtime::failure_report(error);
  if (const auto* failed = error.get_if<RE::NodeFailed>()) {
    if (failed->source.kind() == core::NodeError::Kind::SoftTimeLimitExceeded) {
      return exception_instance(soft_time_limit_exceeded().get(), message);
    }
  }
  if (const auto* gate = error.get_if<RE::GateUndetermined>()) {
    py::object input_key = py::none();
    py::object detail = py::none();
    if (const auto* absent = std::get_if<core::GateInputAbsent>(&gate->reason)) {
      input_key = to_py_str(absent->input.view());
    } else {
      detail = to_py_str(std::get<core::GateMalformedPredicate>(gate->reason).detail);
    }
    py::object exc = exception_instance(gate_undetermined().get(), message);
    exc.attr("kind") = to_py_str(core::gate_undetermined_token(gate->reason));
    exc.attr("node_id") = to_py_str(gate->node_id);
    exc.attr("input_key") = input_key;
    exc.attr("detail") = detail;
    return exc;
  }
  if (const auto* terminal = error.get_if<RE::TerminalRecordNotWritten>()) {
    // The runtime hands over the store's text already made log-safe.
    const std::string& store_error = terminal->source;
    py::object run_result = py::none();
    py::object run_error = py::none();
    if (terminal->run_result) {
      if (const auto* ok = std::get_if<runtime::ExecutionResult>(&terminal->run_result->value)) {
        run_result = run_result_to_py(*ok);
      } else {
        run_error = run_error_to_py(std::get<RE>(terminal->run_result->value));
      }
    }
    py::object exc = exception_instance(terminal_record_not_written().get(), message);
    exc.attr("run_id") = to_py_str(terminal->run_id);
    exc.attr("run_result") = run_result;
    exc.attr("run_error") = run_error;
    exc.attr("killed_at") = terminal->killed_at ? py::object(to_py_str(*terminal->killed_at)) : py::none();
    exc.attr("store_error") = to_py_str(store_error);
    if (!run_error.is_none()) exc.attr("__cause__") = run_error;
    return exc;
  }
  // Typed database-framework exceptions join here once that framework's errors reach runs.
  return exception_instance(PyExc_RuntimeError, message);
}

namespace {

// Once per process: at interpreter exit, a synchronous node that a time limit or a
// cancellation left running on the blocking pool gets a few seconds to notice and return,
// so it does not run on while the process's statics are destroyed around it.
void wait_for_blocking_calls_at_exit() {
  static std::once_flag once;
  std::call_once(once, [] {
    py::cpp_function at_exit([] {
      py::gil_scoped_release unlocked;
      core::async::BlockingPool::shared().wait_idle(std::chrono::seconds(5));
    });
    py::module_::import("atexit").attr("register")(at_exit);
  });
}

}  // namespace

void register_runtime_class(py::module_& module) {
  add_to_module(module, "Runtime", runtime_class.get_or_create([&] { return make_runtime_type(module); }));
  wait_for_blocking_calls_at_exit();
}

}  // namespace rudivir::python
