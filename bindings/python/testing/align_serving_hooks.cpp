// Inference engines over the scripted mock backend, for the tests of InferenceEngine's
// methods: align_mock_engine(...) returns the engine, wrapped by _rudivir's own class
// through its private capsule, and the control of its backend.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include "adapter_serving/checksum.h"
#include "adapter_serving/inference_engine.h"
#include "align_serving/align_serving_capi.h"
#include "mock_backend.h"
#include "testing/capsule_api.h"
#include "toolkit/sequence.h"

namespace rudivir::python {
namespace {

namespace serving = rudivir::adapter_serving;

struct MockControl {
  std::shared_ptr<serving::testing::MockBackend> backend;
};

serving::EngineError failure(const std::string& detail) {
  return serving::EngineError::of(serving::EngineErrorKind::InferenceFailed, detail);
}

}  // namespace

void add_align_serving_hooks(py::module_& m) {
  py::class_<MockControl>(m, "AlignMockControl")
      .def("close_gate", [](MockControl& c) { c.backend->close_gate(); })
      .def("open_gate", [](MockControl& c, std::size_t n) { c.backend->open_gate(n); })
      .def("waiting_at_gate", [](MockControl& c) { return c.backend->waiting_at_gate(); })
      .def("fail_next_generate", [](MockControl& c, std::string detail) { c.backend->fail_next_generate(failure(detail)); })
      .def("fail_next_load_adapter",
           [](MockControl& c, std::string detail) {
             c.backend->fail_next_load_adapter(
                 serving::EngineError::of(serving::EngineErrorKind::AdapterLoadFailed, std::move(detail)));
           })
      // Items: (index, text, token_id, is_final) tuples, or a str for an error item.
      .def("script_stream",
           [](MockControl& c, py::list items) {
             std::vector<serving::StreamItem> script;
             for (py::handle item : items) {
               if (py::isinstance<py::str>(item)) {
                 script.push_back(std::unexpected(failure(item.cast<std::string>())));
               } else {
                 auto t = item.cast<py::tuple>();
                 serving::StreamToken token;
                 token.index = t[0].cast<std::uint32_t>();
                 token.text = t[1].cast<std::string>();
                 token.token_id = t[2].cast<std::uint32_t>();
                 token.is_final = t[3].cast<bool>();
                 if (token.is_final) token.finish_reason = serving::InferenceFinishReason::MaxTokens;
                 script.push_back(std::move(token));
               }
             }
             c.backend->script_stream(std::move(script));
           })
      .def("generate_calls", [](MockControl& c) { return c.backend->generate_calls(); })
      .def("max_concurrent_generations", [](MockControl& c) { return c.backend->max_concurrent_generations(); })
      .def("prompts_seen", [](MockControl& c) { return c.backend->prompts_seen(); })
      .def("scales_seen", [](MockControl& c) {
        std::vector<double> out;
        for (float s : c.backend->scales_seen()) out.push_back(s);
        return out;
      })
      .def("holds_adapter",
           [](MockControl& c, std::string id) {
             auto parsed = serving::AdapterId::parse(id);
             return parsed && c.backend->holds_adapter(*parsed);
           })
      .def("adopt_adapter", [](MockControl& c) { return c.backend->adopt_adapter().text(); });

  // The adapter registry's file digest; RuntimeError with the engine's text.
  m.def("align_file_checksum", [](std::string path) {
    std::expected<std::string, serving::EngineError> digest;
    {
      py::gil_scoped_release release;
      digest = serving::file_checksum_blocking(path);
    }
    if (!digest) throw_python(PyExc_RuntimeError, digest.error().message());
    return *digest;
  });
  m.def(
      "align_mock_engine",
      [](std::uint64_t max_concurrent_requests, std::uint64_t drain_timeout_secs, py::handle allowed_model_roots) {
        serving::EngineConfig config;
        config.max_concurrent_requests = max_concurrent_requests;
        config.drain_timeout = core::Duration::from_secs(drain_timeout_secs);
        if (!allowed_model_roots.is_none()) {
          auto policy = serving::PathPolicy::with_roots(extract_str_sequence(allowed_model_roots));
          if (!policy) throw_python(PyExc_ValueError, policy.error().message());
          config.path_policy = std::move(*policy);
        }
        auto backend = std::make_shared<serving::testing::MockBackend>();
        auto engine = serving::InferenceEngine::create(backend, std::move(config));
        const auto& api = capsule_api<AlignServingTestApi>("_align_serving_capi", kAlignServingCapsule);
        py::object wrapped = steal_or_throw(api.wrap_engine(&engine));
        return py::make_tuple(wrapped, MockControl{std::move(backend)});
      },
      py::arg("max_concurrent_requests") = 8, py::arg("drain_timeout_secs") = 30,
      py::arg("allowed_model_roots") = py::none());
}

}  // namespace rudivir::python
