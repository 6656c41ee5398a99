// Python-implemented nodes: NodeRegistry.register_callback, the node adapter that calls
// the Python callable, and the ExecutionContext class the callable may receive.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/async/cancellation_token.h"
#include "core/async_node.h"
#include "core_exceptions.h"
#include "node_registry.h"
#include "registration.h"
#include "toolkit/binding.h"
#include "toolkit/python_calls.h"

namespace rudivir::python {
namespace {

namespace asio = boost::asio;

struct ExecutionContextObject {
  std::string run_id;
  std::string node_id;
  core::CancellationToken cancellation;
  std::optional<core::CancellationToken> soft_time_limit;
};

ClassType execution_context_class{"ExecutionContext"};

core::NodeError failed(std::string text) { return core::NodeError::execution_failed(std::move(text)); }

std::string exception_str(py::handle exc) {
  PyObject* text = PyObject_Str(exc.ptr());
  if (text == nullptr) {
    PyErr_Clear();
    return "<exception str() failed>";
  }
  py::object owned = py::reinterpret_steal<py::object>(text);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return "<exception str() failed>";
  }
  return std::string(data, static_cast<std::size_t>(size));
}

// The node error of a raised Python exception (lock held).
core::NodeError error_of_exception(py::error_already_set& error) {
  py::object value = error.value();
  int is_soft = PyObject_IsInstance(value.ptr(), soft_time_limit_exceeded().get());
  if (is_soft < 0) PyErr_Clear();
  if (is_soft == 1) return core::NodeError::soft_time_limit_exceeded();
  return failed("Python callback raised: " + exception_str(value));
}

// The node's outputs from the callable's result (lock held).
std::expected<core::ValueMap, core::NodeError> outputs_of(py::handle result) {
  if (!PyDict_Check(result.ptr())) {
    std::string name = "<unknown>";
    try {
      name = py::str(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(result.ptr()))).attr("__name__"));
    } catch (py::error_already_set&) {
    }
    return std::unexpected(failed("Python callback must return a dict, got " + name));
  }
  try {
    return py_dict_to_json_object(result);
  } catch (py::error_already_set& e) {
    return std::unexpected(failed("failed to convert Python result to ValueMap: " + render_python_error(e.value())));
  }
}

class PythonCallbackNode final : public core::AsyncNode {
 public:
  PythonCallbackNode(std::string type, std::vector<core::ParamDef> inputs, std::vector<core::ParamDef> outputs,
                     std::shared_ptr<PyRef> callable, bool accepts_ctx)
      : type_(std::move(type)),
        inputs_(std::move(inputs)),
        outputs_(std::move(outputs)),
        callable_(std::move(callable)),
        accepts_ctx_(accepts_ctx) {}

  std::string_view type_name() const noexcept override { return type_; }
  std::span<const core::ParamDef> input_params() const noexcept override { return inputs_; }
  std::span<const core::ParamDef> output_params() const noexcept override { return outputs_; }

  asio::awaitable<std::expected<core::ValueMap, core::NodeError>> execute_async(
      const core::ExecutionContext& ctx, core::ValueMap inputs) const override {
    // The callback's token: the run's cancellation reaches it, and so does the end of this
    // node's wait (its time-out dropping the node, the run's hard limit), after which the
    // callback runs on unwatched and its next check_cancellation() raises.
    core::CancellationToken token(ctx.cancellation.async_token().child());
    std::optional<ExecutionContextObject> context;
    if (accepts_ctx_) context = ExecutionContextObject{ctx.run_id, ctx.node_id, token, ctx.soft_time_limit};
    auto call = std::make_shared<PythonCall>(fmt::format("node '{}'", ctx.node_id), [token] { token.cancel(); });
    // The callable runs on a thread of the Python call pool, never on the run's strand, so
    // the run's timers (soft and hard limits) fire while it runs and a long callback stalls no
    // runtime worker.
    auto outcome = std::make_shared<std::optional<std::expected<core::ValueMap, core::NodeError>>>();
    auto calling = run_python_call_on_pool(
        call, [callable = callable_, inputs = std::move(inputs), context = std::move(context), outcome]() mutable {
          outcome->emplace(PythonCallbackNode::call(*callable, std::move(inputs), std::move(context)));
        });
    auto refused = co_await std::move(calling);
    if (refused && *refused == kPythonCallAbandoned) co_return std::unexpected(core::NodeError::cancelled());
    if (refused) co_return std::unexpected(failed(std::move(*refused)));
    if (!*outcome) co_return std::unexpected(failed("the callback did not run"));
    co_return std::move(**outcome);
  }

 private:
  static std::expected<core::ValueMap, core::NodeError> call(const PyRef& callable, core::ValueMap inputs,
                                                             std::optional<ExecutionContextObject> context) {
    auto gil = GilAcquire::try_acquire();
    if (!gil) return std::unexpected(failed("the Python interpreter is shutting down; the callback was not called"));
    py::dict py_inputs;
    try {
      py_inputs = json_object_to_py_dict(inputs);
    } catch (py::error_already_set& e) {
      return std::unexpected(failed("failed to convert inputs to Python dict: " + render_python_error(e.value())));
    }
    py::object result;
    try {
      py::object fn = callable.object();
      if (context) {
        py::object ctx_obj;
        try {
          ctx_obj = py::cast(std::make_unique<ExecutionContextObject>(std::move(*context)));
        } catch (py::error_already_set& e) {
          return std::unexpected(
              failed("failed to allocate PyExecutionContext: " + render_python_error(e.value())));
        }
        result = call_with(fn, {py_inputs, ctx_obj});
      } else {
        result = call_with(fn, {py_inputs});
      }
    } catch (py::error_already_set& e) {
      return std::unexpected(error_of_exception(e));
    }
    // Callbacks are synchronous: the coroutine of an `async def` callback is refused like
    // any other non-dict, and closed so it never warns that it was not awaited.
    if (PyCoro_CheckExact(result.ptr())) {
      PyObject* closed = PyObject_CallMethod(result.ptr(), "close", nullptr);
      if (closed == nullptr) {
        PyErr_Clear();
      } else {
        Py_DECREF(closed);
      }
    }
    return outputs_of(result);
  }

  std::string type_;
  std::vector<core::ParamDef> inputs_;
  std::vector<core::ParamDef> outputs_;
  std::shared_ptr<PyRef> callable_;
  bool accepts_ctx_;
};

class PythonCallbackFactory final : public core::NodeFactory {
 public:
  PythonCallbackFactory(core::NodeMetadata metadata, std::shared_ptr<PyRef> callable, bool accepts_ctx)
      : metadata_(std::move(metadata)), callable_(std::move(callable)), accepts_ctx_(accepts_ctx) {}

  std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap) const override {
    return std::make_unique<PythonCallbackNode>(metadata_.type_name, metadata_.inputs, metadata_.outputs, callable_,
                                                accepts_ctx_);
  }
  const core::NodeMetadata& metadata() const noexcept override { return metadata_; }

 private:
  core::NodeMetadata metadata_;
  std::shared_ptr<PyRef> callable_;
  bool accepts_ctx_;
};

// Whether the callable takes a second positional parameter; any failure means no.
bool accepts_context(py::handle callback) {
  try {
    py::handle inspect = cached_module(PyModuleId::Inspect);
    py::object signature = inspect.attr("signature")(callback);
    py::object parameter = inspect.attr("Parameter");
    py::object positional_only = parameter.attr("POSITIONAL_ONLY");
    py::object positional_or_keyword = parameter.attr("POSITIONAL_OR_KEYWORD");
    int positional = 0;
    for (py::handle p : signature.attr("parameters").attr("values")()) {
      py::object kind = p.attr("kind");
      auto equal = [&](py::handle other) {
        int r = PyObject_RichCompareBool(kind.ptr(), other.ptr(), Py_EQ);
        if (r < 0) PyErr_Clear();
        return r == 1;
      };
      if (equal(positional_only) || equal(positional_or_keyword)) {
        if (++positional == 2) return true;
      }
    }
  } catch (py::error_already_set&) {
  }
  return false;
}

std::vector<core::ParamDef> param_list(py::handle list) {
  std::vector<core::ParamDef> params;
  py::list items = py::reinterpret_borrow<py::list>(list);
  for (py::handle item : items) {
    core::ParamDef def;
    def.name = core::SharedText(extract_str(item));
    params.push_back(std::move(def));
  }
  return params;
}

void register_callback(NodeRegistryObject& self, py::handle name, py::handle callback, py::handle inputs,
                       py::handle outputs) {
  ExclusiveBorrow borrow(self.borrow);
  std::string type(argument("name", [&] { return extract_str(name); }));
  argument("inputs", [&] { (void)extract_list(inputs); });
  argument("outputs", [&] { (void)extract_list(outputs); });
  std::vector<core::ParamDef> in = param_list(inputs);
  std::vector<core::ParamDef> out = param_list(outputs);
  bool ctx = accepts_context(callback);
  core::NodeMetadata metadata{type, "Python callback node: " + type, "callback", in, out, "0.1.0", "user",
                              {"python", "callback"}};
  if (self.registry.use_count() > 1) {
    throw_python(PyExc_RuntimeError,
                 "cannot register callback: registry is already shared with a Runtime. Register callbacks "
                 "before creating a Runtime.");
  }
  auto registered = self.registry->register_factory(
      std::make_unique<PythonCallbackFactory>(std::move(metadata), std::make_shared<PyRef>(callback), ctx));
  if (!registered) {
    throw_python(PyExc_ValueError,
                 "cannot register callback: " + registered.error().message() +
                     ". The registry is first-wins, so the existing factory for '" + type +
                     "' is kept and this callback was NOT installed. Choose a name that is not in "
                     "`NodeRegistry().list_types()`.");
  }
}

py::object make_execution_context_type(py::module_ module) {
  DocOptions options;
  py::class_<ExecutionContextObject> cls(
      module, "ExecutionContext",
      "What a Python node callback sees of its run: the run and node ids, and a poll for "
      "cancellation and the run's soft time limit.");
  cls.def_property_readonly(
      "run_id", [](ExecutionContextObject& self) { return to_py_str(self.run_id); },
      "The unique run identifier for this workflow execution.");
  cls.def_property_readonly(
      "node_id", [](ExecutionContextObject& self) { return to_py_str(self.node_id); },
      "The id of the node whose callback is currently executing.");
  cls.def(
      "check_cancellation",
      [](ExecutionContextObject& self) {
        if (self.soft_time_limit && self.soft_time_limit->is_cancelled()) {
          soft_time_limit_exceeded().raise("workflow soft time-limit exceeded");
        }
        if (self.cancellation.is_cancelled()) throw_python(PyExc_RuntimeError, "node execution was cancelled");
      },
      signature_doc("check_cancellation", "self", "Poll the soft-watchdog and external-cancel tokens.").c_str());
  set_class_module(cls, "rudivir");
  forbid_python_construction(cls);
  return py::object(cls);
}

}  // namespace

void register_execution_context_class(py::module_& module) {
  add_to_module(module, "ExecutionContext",
                execution_context_class.get_or_create([&] { return make_execution_context_type(module); }));
  // register_callback belongs to NodeRegistry; it is attached here, beside the adapter it installs.
  py::handle registry_type = node_registry_type(module);
  if (!py::hasattr(registry_type, "register_callback")) {
    DocOptions options;
    py::class_<NodeRegistryObject> cls = py::reinterpret_borrow<py::class_<NodeRegistryObject>>(registry_type);
    cls.def("register_callback", &register_callback, py::arg("name"), py::arg("callback"), py::arg("inputs"),
            py::arg("outputs"),
            signature_doc("register_callback", "$self, name, callback, inputs, outputs",
                          "Register a Python callable as a workflow node type.")
                .c_str());
  }
}

}  // namespace rudivir::python
