// InferenceEngine: serving a model with low-rank adapters. No model backend is built into
// this package, so the constructor always refuses (it never falls back to invented
// output); the methods act on engines made with a backend elsewhere (the test hooks wrap a
// mock-backed one) and run every engine operation on the object's own runtime with the
// interpreter lock released.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adapter_serving/inference_engine.h"
#include "async_bridge.h"
#include "serving_objects.h"
#include "toolkit/fast_method.h"
#include "toolkit/sequence.h"

namespace rudivir::python::align_serving_area {
namespace {

// Filled by inference_engine_type, which hands the cell a lambda that builds and completes the
// class. Go through that function rather than creating the class directly, so that define_members
// has run before the type is used.
ClassType engine_class{"InferenceEngine"};

constexpr const char* kNoBackend =
    "real GGUF inference is not available in this wheel. Install the native variant (bundles llama.cpp): "
    "`pip install 'rudivir[align-native]'`. For tests, build the binding with `--features align-mock` and use "
    "`InferenceEngine.mock()`.";

constexpr const char* kEngineDoc =
    "Inference engine for serving models with adapter hot-swapping.\n"
    "\n"
    "This package carries no model backend: the constructor raises RuntimeError rather than\n"
    "return fake tokens. align_backend_available() tells whether a backend is built in.";

// Members are destroyed in reverse order, so the runtime goes before this object's share of the
// engine. wrap_inference_engine also fills them by position, so the two declarations must keep
// this order.
struct EngineObject {
  std::shared_ptr<serving::InferenceEngine> engine;
  GuardedRuntime runtime;
};

// The engine's result, or RuntimeError with the bridge's or the engine's text.
template <typename T>
T run(EngineObject& self, boost::asio::awaitable<T> work) {
  // Two layers of failure can be stacked here. block_on's own expected is opened in this function,
  // while T is often itself an expected holding an EngineError, which is returned unopened for
  // engine_result to handle.
  auto done = python::block_on(self.runtime.get(), std::move(work));
  // Relies on throw_python leaving by exception, since the dereference that follows has no guard
  // of its own.
  if (!done) throw_python(PyExc_RuntimeError, done.error().message);
  return std::move(*done);
}

// Second half of the usual pair engine_result(run(...)). The constexpr test lets it also accept an
// expected<void, EngineError>, where success has no value to move out and the call stands as a
// plain statement.
template <typename T>
T engine_result(std::expected<T, serving::EngineError> result) {
  if (!result) throw_python(PyExc_RuntimeError, result.error().message());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Called before run, so a malformed ID gives ValueError without starting any engine work. A
// well-formed ID that the engine does not accept surfaces later as RuntimeError through
// engine_result.
serving::AdapterId adapter_id_or_raise(std::string_view text) {
  auto id = serving::AdapterId::parse(text);
  if (!id) throw_python(PyExc_ValueError, "invalid adapter ID: " + id.error());
  return *id;
}

// Parameters arrive as raw py::handle and are converted in the bodies. The named helpers thus
// decide which error a bad value raises, instead of pybind11's overload matching.
void define_members(py::class_<EngineObject>& cls) {
  using Self = EngineObject&;
  using E = serving::InferenceEngine;
  // The arguments are converted and dropped, so a wrong type is reported ahead of the backend
  // refusal. The lambda needs no return statement because each path ends in an exception; its
  // return type is there only for py::init.
  cls.def(py::init([](py::handle max_concurrent_requests, py::handle drain_timeout_secs,
                      py::handle allowed_model_roots) -> std::unique_ptr<EngineObject> {
            (void)u64_arg("max_concurrent_requests", max_concurrent_requests);
            (void)u64_arg("drain_timeout_secs", drain_timeout_secs);
            if (!allowed_model_roots.is_none()) {
              (void)argument("allowed_model_roots", [&] { return extract_str_sequence(allowed_model_roots); });
            }
            throw_python(PyExc_RuntimeError, kNoBackend);
          }),
          py::arg("max_concurrent_requests") = 8, py::arg("drain_timeout_secs") = 30,
          py::arg("allowed_model_roots") = py::none(),
          signature_doc("__init__", "self, max_concurrent_requests=8, drain_timeout_secs=30, allowed_model_roots=None")
              .c_str());
  // Sets three fields of ModelParams. The others, such as threads, use_mlock and batch_size, keep
  // the defaults of the struct and cannot be changed through this method.
  cls.def(
      "load_model",
      [](Self self, py::handle path, py::handle context_length, py::handle gpu_layers, py::handle use_mmap) {
        std::string file(str_arg("path", path));
        serving::ModelParams params;
        params.context_length = u32_arg("context_length", context_length);
        params.gpu_layers = u32_arg("gpu_layers", gpu_layers);
        params.use_mmap = bool_arg("use_mmap", use_mmap);
        engine_result(run(self, self.engine->load_model(std::move(file), params)));
      },
      py::arg("path"), py::arg("context_length") = 0, py::arg("gpu_layers") = 0, py::arg("use_mmap") = true,
      signature_doc("load_model", "$self, path, context_length=0, gpu_layers=0, use_mmap=True",
                    "Load a model from a GGUF file path.")
          .c_str());
  // The returned text is the handle for later calls: remove_adapter and hot_swap_adapter parse it
  // back with adapter_id_or_raise.
  cls.def(
      "load_adapter",
      [](Self self, py::handle path, py::handle scale) {
        std::string file(str_arg("path", path));
        const float s = f32_arg("scale", scale);
        return engine_result(run(self, self.engine->load_adapter(std::move(file), s))).text();
      },
      py::arg("path"), py::arg("scale"),
      signature_doc("load_adapter", "$self, path, scale", "Load a LoRA adapter and return its ID.").c_str());
  cls.def(
      "remove_adapter",
      [](Self self, py::handle adapter_id) {
        const serving::AdapterId id = adapter_id_or_raise(str_arg("adapter_id", adapter_id));
        engine_result(run(self, self.engine->remove_adapter(id)));
      },
      py::arg("adapter_id"),
      signature_doc("remove_adapter", "$self, adapter_id",
                    "Remove a loaded adapter by its ID string.\n"
                    "\n"
                    "Raises:\n"
                    "    RuntimeError: If the adapter is not loaded or removal fails.\n"
                    "    ValueError: If the adapter ID is not a valid UUID.")
          .c_str());
  cls.def(
      "hot_swap_adapter",
      [](Self self, py::handle old_adapter_id, py::handle new_adapter_path, py::handle new_scale,
         py::handle timeout_secs) {
        // Borrowed view into the caller's str, which stays alive for the call. It is parsed last,
        // after the other conversions, so a wrongly typed argument is reported before a malformed
        // ID, and the view is no longer needed once run starts.
        const std::string_view old_text = str_arg("old_adapter_id", old_adapter_id);
        std::string path(str_arg("new_adapter_path", new_adapter_path));
        const float scale = f32_arg("new_scale", new_scale);
        // Stays empty for None, so the engine can tell "no timeout given" from zero:
        // timeout_secs=0 passes an engaged duration of 0 seconds.
        std::optional<core::Duration> timeout;
        if (!timeout_secs.is_none()) timeout = core::Duration::from_secs(u64_arg("timeout_secs", timeout_secs));
        const serving::AdapterId old_id = adapter_id_or_raise(old_text);
        return engine_result(run(self, self.engine->hot_swap_adapter(old_id, std::move(path), scale, timeout))).text();
      },
      py::arg("old_adapter_id"), py::arg("new_adapter_path"), py::arg("new_scale") = 1.0,
      py::arg("timeout_secs") = py::none(),
      signature_doc("hot_swap_adapter", "$self, old_adapter_id, new_adapter_path, new_scale=1.0, timeout_secs=None",
                    "Hot-swap an adapter (drain + replace).")
          .c_str());
  cls.def(
      "model_info",
      [](Self self) -> py::object {
        // An empty optional means no model and becomes None. There is no EngineError layer here,
        // so engine_result is not needed and only run can raise.
        auto info = run(self, self.engine->model_info());
        if (!info) return py::none();
        return make_model_info(std::move(*info));
      },
      signature_doc("model_info", "$self", "Return model info if a model is loaded.").c_str());
  cls.def(
      "is_ready", [](Self self) { return run(self, self.engine->is_ready()); },
      signature_doc("is_ready", "$self", "Check if the engine is ready (model loaded).").c_str());
  // Read directly on the calling thread, without run, so it does not wait for the object's
  // runtime.
  cls.def(
      "in_flight_count", [](Self self) { return self.engine->in_flight_count(); },
      signature_doc("in_flight_count", "$self", "Return the count of in-flight requests.").c_str());
  // The flag goes through run, so even repr can block or raise RuntimeError. The count is read
  // afterwards, so the two values may belong to different moments. The flag prints as lower-case
  // true or false, for example InferenceEngine(ready=true, in_flight=0).
  cls.def("__repr__", [](Self self) {
    const bool ready = run(self, self.engine->is_ready());
    return std::string("InferenceEngine(ready=") + (ready ? "true" : "false") +
           ", in_flight=" + std::to_string(self.engine->in_flight_count()) + ")";
  });
  cls.def(
      "generate",
      [](Self self, py::handle prompt, py::handle sampling) {
        std::string text(str_arg("prompt", prompt));
        serving::SamplingParams params = sampling_from(sampling, "sampling");
        auto request = serving::InferenceRequest::create(std::move(text), std::move(params));
        // Reads from the inside out: run waits for the generation, engine_result raises its error,
        // and only then is the Python object built, back on the calling thread.
        return make_inference_response(engine_result(run(self, self.engine->generate(std::move(request)))));
      },
      py::arg("prompt"), py::arg("sampling") = py::none(),
      signature_doc("generate", "$self, prompt, sampling=None", "Generate text from a prompt.").c_str());
  // Unlike generate, sampling has no default here and must be passed, though an explicit None is
  // still accepted because sampling_from maps it to default parameters.
  cls.def(
      "batch_generate",
      [](Self self, py::handle prompts, py::handle sampling) {
        std::vector<std::string> texts = argument("prompts", [&] { return extract_str_sequence(prompts); });
        const serving::SamplingParams params = sampling_from(sampling, "sampling");
        std::vector<serving::InferenceRequest> requests;
        requests.reserve(texts.size());
        // Each text is moved out while params is copied, as all the requests need the same
        // sampling values. The strings in texts must not be read after this loop.
        for (std::string& text : texts) requests.push_back(serving::InferenceRequest::create(std::move(text), params));
        auto results = run(self, self.engine->batch_generate(std::move(requests)));
        py::list out;
        // The whole batch has finished before the first result is opened. With three prompts whose
        // second fails, the first response is built, the second raises, and the list is dropped,
        // so the caller gets no partial result.
        for (auto& result : results) out.append(make_inference_response(engine_result(std::move(result))));
        return out;
      },
      py::arg("prompts"), py::arg("sampling"),
      signature_doc("batch_generate", "$self, prompts, sampling",
                    "Generate text for multiple prompts concurrently.\n"
                    "\n"
                    "Returns a list of responses, one per prompt in order; raises the first error encountered\n"
                    "when a generation fails.")
          .c_str());
  cls.def(
      "generate_stream",
      [](Self self, py::handle prompt, py::handle sampling) {
        std::string text(str_arg("prompt", prompt));
        serving::SamplingParams params = sampling_from(sampling, "sampling");
        auto request = serving::InferenceRequest::create(std::move(text), std::move(params));
        auto engine = self.engine;
        // The lambda captures nothing and takes the engine and request as parameters, because a
        // coroutine keeps its parameters in its own frame while captures would live in the
        // temporary closure. The frame thus shares ownership of the engine until the work ends.
        auto collected = run(self, [](std::shared_ptr<E> e, serving::InferenceRequest r)
                                       -> boost::asio::awaitable<std::expected<std::vector<serving::StreamToken>,
                                                                               serving::EngineError>> {
          auto receiver = co_await e->generate_stream(std::move(r));
          // A stream that fails to open is returned as a value and not thrown, so it reaches
          // Python through engine_result like the other engine errors.
          if (!receiver) co_return std::unexpected(std::move(receiver.error()));
          co_return co_await receiver->collect();
        }(std::move(engine), std::move(request)));
        auto tokens = engine_result(std::move(collected));
        py::list out;
        for (auto& token : tokens) out.append(make_stream_token(std::move(token)));
        return out;
      },
      py::arg("prompt"), py::arg("sampling") = py::none(),
      signature_doc("generate_stream", "$self, prompt, sampling=None",
                    "Generate text with streaming, collecting all tokens into a list.\n"
                    "\n"
                    "Returns a list of StreamToken objects, each with its incremental text, token ID and whether\n"
                    "it is the final token. Blocks until all tokens are collected; true asynchronous streaming\n"
                    "is offered by the service platform's completions endpoint with streaming turned on.")
          .c_str());
}

// The void pointer is cast without a check, so the caller must pass exactly a shared_ptr to
// InferenceEngine. The pointer is copied, so the caller keeps its own share.
PyObject* capi_wrap_engine(const void* engine) {
  return fast_result([&] {
    return wrap_inference_engine(*static_cast<const std::shared_ptr<serving::InferenceEngine>*>(engine));
  });
}

}  // namespace

// Each call creates a fresh runtime, so wrapping one engine twice gives two Python objects that
// share the engine but not the runtime. The cast needs the class registered, so
// inference_engine_type must have run before.
py::object wrap_inference_engine(std::shared_ptr<serving::InferenceEngine> engine) {
  auto self = std::make_unique<EngineObject>(EngineObject{std::move(engine), GuardedRuntime::create("rudivir-infer")});
  return py::cast(std::move(self));
}

// The defaults in this docstring are plain text and repeat the py::arg values in define_members;
// change both together.
py::handle inference_engine_type(py::module_ module) {
  return engine_class.get_or_create([&] {
    py::class_<EngineObject> cls(
        module, "InferenceEngine",
        signature_doc("InferenceEngine", "max_concurrent_requests=8, drain_timeout_secs=30, allowed_model_roots=None",
                      kEngineDoc)
            .c_str());
    define_members(cls);
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

void add_align_serving_capsule(py::module_ module) {
  // Static because the capsule stores just the address and has no destructor; the table must
  // outlive each importer.
  static const AlignServingTestApi api{&capi_wrap_engine};
  // PyCapsule_Import looks up the capsule by its dotted name, so this attribute must equal the
  // last part of kAlignServingCapsule. The const_cast only satisfies the void* parameter.
  module.attr("_align_serving_capi") = py::reinterpret_steal<py::object>(
      checked(PyCapsule_New(const_cast<AlignServingTestApi*>(&api), kAlignServingCapsule, nullptr)));
}

}  // namespace rudivir::python::align_serving_area
