// The records of generation and of the engine's configuration: SamplingParams,
// InferenceRequest, InferenceResponse, StreamToken, InferenceTiming,
// InferenceFinishReason, ModelParams, ModelInfo, AdapterInfo, EngineConfig and
// InFlightCounter. Immutable from Python; every value is checked where the engine uses
// it, not here (EngineConfig's roots excepted).
#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adapter_serving/inference_engine.h"
#include "core/debug_text.h"
#include "core/float32_text.h"
#include "serving_objects.h"
#include "toolkit/json_values.h"
#include "toolkit/sequence.h"

namespace rudivir::python::align_serving_area {
namespace {

// One cell for each Python type, filled by the matching function at the end of the file through
// make_type. sampling_class has a second use: sampling_from checks arguments against it.
ClassType sampling_class{"SamplingParams"};
ClassType request_class{"InferenceRequest"};
ClassType response_class{"InferenceResponse"};
ClassType token_class{"StreamToken"};
ClassType timing_class{"InferenceTiming"};
ClassType reason_class{"InferenceFinishReason"};
ClassType model_params_class{"ModelParams"};
ClassType model_info_class{"ModelInfo"};
ClassType adapter_info_class{"AdapterInfo"};
ClassType engine_config_class{"EngineConfig"};
ClassType counter_class{"InFlightCounter"};

// These wrappers hold the serving value itself, so a Python object owns its data. pybind11 binds
// the wrapper types, and the serving types need no registration of their own.
struct InferenceRequestObject {
  serving::InferenceRequest request;
};
struct TimingObject {
  serving::InferenceTiming timing;
};
struct FinishReasonObject {
  // The initializer keeps a default-made object from holding an indeterminate value; the Python
  // constructor replaces it with a parsed reason.
  serving::InferenceFinishReason reason = serving::InferenceFinishReason::MaxTokens;
};
struct ModelParamsObject {
  serving::ModelParams params;
};
struct AdapterInfoObject {
  serving::AdapterInfo info;
};
struct EngineConfigObject {
  serving::EngineConfig config;
};
// Held by pointer so that moving the wrapper into its Python object leaves the counter in place.
// Constness of the wrapper does not reach the pointee, which is why define_counter can increment
// through a const reference.
struct CounterObject {
  std::shared_ptr<serving::InFlightCounter> counter = std::make_shared<serving::InFlightCounter>();
};

// Formats at float width, for use in repr. The getters widen to double instead, so the digits they
// show can differ from these.
std::string f32_text(float v) { return core::display_float32(v); }

// ---- SamplingParams ----

void define_sampling(py::class_<SamplingParamsObject>& cls) {
  using Self = const SamplingParamsObject&;
  // Arguments are converted in signature order, so when several are bad the first one is reported.
  // The defaults appear again as text in signature_doc here and in sampling_params_type; keep the
  // three in step.
  cls.def(py::init([](py::handle temperature, py::handle top_p, py::handle top_k, py::handle max_tokens,
                      py::handle repetition_penalty, py::handle seed, py::handle stop_sequences) {
            SamplingParamsObject self;
            serving::SamplingParams& p = self.params;
            p.temperature = f32_arg("temperature", temperature);
            p.top_p = f32_arg("top_p", top_p);
            p.top_k = u32_arg("top_k", top_k);
            p.max_tokens = u32_arg("max_tokens", max_tokens);
            p.repetition_penalty = f32_arg("repetition_penalty", repetition_penalty);
            p.seed = u32_arg("seed", seed);
            // None keeps the struct's own default list, while an empty sequence assigns an empty
            // one.
            if (!stop_sequences.is_none()) {
              p.stop_sequences = argument("stop_sequences", [&] { return extract_str_sequence(stop_sequences); });
            }
            return self;
          }),
          py::arg("temperature") = 0.7, py::arg("top_p") = 0.9, py::arg("top_k") = 40, py::arg("max_tokens") = 256,
          py::arg("repetition_penalty") = 1.1, py::arg("seed") = 0, py::arg("stop_sequences") = py::none(),
          signature_doc("__init__",
                        "self, temperature=0.7, top_p=0.9, top_k=40, max_tokens=256, repetition_penalty=1.1, seed=0, "
                        "stop_sequences=None")
              .c_str());
  // Stored as float and widened on reading, so temperature=0.7 comes back as about 0.699999988 and
  // does not compare equal to 0.7 in Python. The same holds for other values that a float cannot
  // hold exactly.
  cls.def_property_readonly("temperature", [](Self s) { return static_cast<double>(s.params.temperature); });
  cls.def_property_readonly("top_p", [](Self s) { return static_cast<double>(s.params.top_p); });
  cls.def_property_readonly("top_k", [](Self s) { return s.params.top_k; });
  cls.def_property_readonly("max_tokens", [](Self s) { return s.params.max_tokens; });
  cls.def_property_readonly("repetition_penalty",
                            [](Self s) { return static_cast<double>(s.params.repetition_penalty); });
  cls.def_property_readonly("seed", [](Self s) { return s.params.seed; });
  // Leaves out top_k, repetition_penalty, seed and stop_sequences, so two objects that print alike
  // may still differ.
  cls.def("__repr__", [](Self s) {
    return "SamplingParams(temp=" + f32_text(s.params.temperature) + ", top_p=" + f32_text(s.params.top_p) +
           ", max_tokens=" + std::to_string(s.params.max_tokens) + ")";
  });
}

// ---- InferenceRequest ----

std::string prompt_repr(std::string_view prompt) {
  // Counts code points, not bytes, so a cut never falls inside a multi-byte character of valid
  // UTF-8. Sixty two-byte characters take 120 bytes: the loop stops after 50 of them with at =
  // 100, and those 100 bytes are shown.
  constexpr std::size_t kShown = 50;
  std::size_t at = 0, characters = 0;
  while (at < prompt.size() && characters < kShown) {
    const auto lead = static_cast<unsigned char>(prompt[at]);
    // The first byte of a UTF-8 sequence gives its length: 0x41 steps 1, 0xC3 steps 2, 0xE2 steps
    // 3 and 0xF0 steps 4. This needs at to rest on a first byte, which holds for valid UTF-8 since
    // each step covers a whole sequence.
    at += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    ++characters;
  }
  std::string out = "InferenceRequest(prompt=\"";
  // Tests the byte position and not the character count, so a prompt of exactly 50 characters is
  // shown whole, without dots. An empty prompt skips the loop and also ends here.
  if (at >= prompt.size()) {
    out += prompt;
  } else {
    out += prompt.substr(0, at);
    out += "...";
  }
  out += "\")";
  return out;
}

// The ID is no argument; it comes with the request from create and is read back in hyphenated
// form. InferenceEngine's generating methods take prompt strings and create their own requests, so
// an object made here serves as a record and not as their input.
void define_request(py::class_<InferenceRequestObject>& cls) {
  using Self = const InferenceRequestObject&;
  cls.def(py::init([](py::handle prompt, py::handle sampling) {
            std::string text(str_arg("prompt", prompt));
            serving::SamplingParams params = sampling_from(sampling, "sampling");
            return InferenceRequestObject{serving::InferenceRequest::create(std::move(text), std::move(params))};
          }),
          py::arg("prompt"), py::arg("sampling") = py::none(),
          signature_doc("__init__", "self, prompt, sampling=None").c_str());
  cls.def_property_readonly("prompt", [](Self s) { return s.request.prompt; });
  cls.def_property_readonly("id", [](Self s) { return s.request.id.hyphenated(); });
  cls.def("__repr__", [](Self s) { return prompt_repr(s.request.prompt); });
}

// ---- InferenceResponse ----

void define_response(py::class_<InferenceResponseObject>& cls) {
  using Self = const InferenceResponseObject&;
  // No constructor is defined for this class; its objects come from make_inference_response. The
  // speed and total time are lifted out of the nested timing, so Python sees one flat record.
  cls.def_property_readonly("text", [](Self s) { return s.response.text; });
  cls.def_property_readonly("prompt_tokens", [](Self s) { return s.response.prompt_tokens; });
  cls.def_property_readonly("completion_tokens", [](Self s) { return s.response.completion_tokens; });
  cls.def_property_readonly("finish_reason",
                            [](Self s) { return std::string(serving::finish_reason_text(s.response.finish_reason)); });
  cls.def_property_readonly("tokens_per_second", [](Self s) { return s.response.timing.tokens_per_second; });
  cls.def_property_readonly("total_time_ms", [](Self s) { return serving::duration_ms(s.response.timing.total); });
  cls.def("__repr__", [](Self s) {
    // The pair is prompt tokens, then completion tokens: tokens=12/34 means 12 read and 34
    // generated, not 12 out of 34.
    return "InferenceResponse(tokens=" + std::to_string(s.response.prompt_tokens) + "/" +
           std::to_string(s.response.completion_tokens) +
           ", reason=" + std::string(serving::finish_reason_text(s.response.finish_reason)) + ")";
  });
}

// ---- StreamToken ----

serving::InferenceFinishReason reason_or_raise(std::string_view text, bool list_valid) {
  // Shared by two constructors that differ in wording: InferenceFinishReason passes true and gets
  // the list of valid names appended, StreamToken passes false and gets the short message. The
  // list is fixed text, so it must be extended by hand when parse_finish_reason learns a new name.
  auto reason = serving::parse_finish_reason(text);
  if (!reason) {
    std::string message = "unknown finish reason: " + std::string(text);
    if (list_valid) message += ". Valid: max_tokens, stop_sequence, end_of_sequence, cancelled";
    throw_python(PyExc_ValueError, message);
  }
  return *reason;
}

void define_token(py::class_<StreamTokenObject>& cls) {
  using Self = const StreamTokenObject&;
  // The fields are not checked against each other. A token may be final without a finish reason,
  // or carry a reason without being final.
  cls.def(py::init([](py::handle index, py::handle text, py::handle token_id, py::handle is_final, py::handle logprob,
                      py::handle finish_reason) {
            StreamTokenObject self;
            serving::StreamToken& t = self.token;
            t.index = u32_arg("index", index);
            t.text = std::string(str_arg("text", text));
            t.token_id = u32_arg("token_id", token_id);
            t.is_final = bool_arg("is_final", is_final);
            // None leaves the optional empty, which stays distinct from 0.0, itself a valid log
            // probability (that of a certain token).
            if (!logprob.is_none()) t.logprob = f64_arg("logprob", logprob);
            if (!finish_reason.is_none()) {
              t.finish_reason = reason_or_raise(str_arg("finish_reason", finish_reason), false);
            }
            return self;
          }),
          py::arg("index"), py::arg("text"), py::arg("token_id"), py::arg("is_final") = false,
          py::arg("logprob") = py::none(), py::arg("finish_reason") = py::none(),
          signature_doc("__init__", "self, index, text, token_id, is_final=False, logprob=None, finish_reason=None")
              .c_str());
  cls.def_property_readonly("index", [](Self s) { return s.token.index; });
  cls.def_property_readonly("text", [](Self s) { return s.token.text; });
  cls.def_property_readonly("token_id", [](Self s) { return s.token.token_id; });
  cls.def_property_readonly("is_final", [](Self s) { return s.token.is_final; });
  cls.def_property_readonly("logprob", [](Self s) -> py::object {
    if (!s.token.logprob) return py::none();
    return py::float_(*s.token.logprob);
  });
  cls.def_property_readonly("finish_reason", [](Self s) -> py::object {
    if (!s.token.finish_reason) return py::none();
    return to_py_str(serving::finish_reason_text(*s.token.finish_reason));
  });
  // Two shapes: a final token shows its reason and leaves out text and ID, other tokens show text
  // and ID but no reason. A final token with index 3 and no reason prints StreamToken(idx=3,
  // final, reason=None).
  cls.def("__repr__", [](Self s) {
    std::string out = "StreamToken(idx=" + std::to_string(s.token.index);
    if (s.token.is_final) {
      out += ", final, reason=";
      if (s.token.finish_reason) {
        out += "Some(";
        // Uses finish_reason_name, whereas the getter uses finish_reason_text. Code that needs the
        // reason should read the property and not parse this string.
        out += serving::finish_reason_name(*s.token.finish_reason);
        out += ")";
      } else {
        out += "None";
      }
    } else {
      out += ", text=";
      core::append_debug_str(out, s.token.text);
      out += ", id=" + std::to_string(s.token.token_id);
    }
    out += ")";
    return out;
  });
}

// ---- InferenceTiming ----

void define_timing(py::class_<TimingObject>& cls) {
  using Self = const TimingObject&;
  // All four numbers are converted before a duration is built, so a wrong type in a later argument
  // is reported ahead of an unusable value in an earlier one. Total and speed are stored as given
  // and not derived: prompt_eval_ms=100 and generation_ms=200 leave total_ms at 0 unless it is
  // passed.
  cls.def(py::init([](py::handle prompt_eval_ms, py::handle generation_ms, py::handle total_ms,
                      py::handle tokens_per_second) {
            const double prompt = f64_arg("prompt_eval_ms", prompt_eval_ms);
            const double generation = f64_arg("generation_ms", generation_ms);
            const double total = f64_arg("total_ms", total_ms);
            const double rate = f64_arg("tokens_per_second", tokens_per_second);
            TimingObject self;
            // The helper takes seconds, hence the division: 1500 ms is passed as 1.5. The name
            // handed over is still that of the millisecond argument, the one the caller knows.
            self.timing.prompt_eval = secs_to_duration("prompt_eval_ms", prompt / 1000.0);
            self.timing.generation = secs_to_duration("generation_ms", generation / 1000.0);
            self.timing.total = secs_to_duration("total_ms", total / 1000.0);
            self.timing.tokens_per_second = rate;
            return self;
          }),
          py::arg("prompt_eval_ms") = 0.0, py::arg("generation_ms") = 0.0, py::arg("total_ms") = 0.0,
          py::arg("tokens_per_second") = 0.0,
          signature_doc("__init__", "self, prompt_eval_ms=0.0, generation_ms=0.0, total_ms=0.0, tokens_per_second=0.0")
              .c_str());
  cls.def_property_readonly("prompt_eval_ms", [](Self s) { return serving::duration_ms(s.timing.prompt_eval); });
  cls.def_property_readonly("generation_ms", [](Self s) { return serving::duration_ms(s.timing.generation); });
  cls.def_property_readonly("total_ms", [](Self s) { return serving::duration_ms(s.timing.total); });
  cls.def_property_readonly("tokens_per_second", [](Self s) { return s.timing.tokens_per_second; });
  // Rounds to one decimal: a total of 1500 ms at 42.5 tokens per second prints
  // InferenceTiming(total=1500.0ms, 42.5 tok/s).
  cls.def("__repr__", [](Self s) {
    return fmt::format("InferenceTiming(total={:.1f}ms, {:.1f} tok/s)", serving::duration_ms(s.timing.total),
                       s.timing.tokens_per_second);
  });
}

// ---- InferenceFinishReason ----

void define_reason(py::class_<FinishReasonObject>& cls) {
  using Self = const FinishReasonObject&;
  cls.def(py::init([](py::handle reason) { return FinishReasonObject{reason_or_raise(str_arg("reason", reason), true)}; }),
          py::arg("reason"), signature_doc("__init__", "self, reason").c_str());
  cls.def_property_readonly("value", [](Self s) { return std::string(serving::finish_reason_text(s.reason)); });
  cls.def("__str__", [](Self s) { return std::string(serving::finish_reason_text(s.reason)); });
  // The printed prefix is FinishReason, shorter than the Python class name InferenceFinishReason,
  // so the text is not a constructor call that can be evaluated.
  cls.def("__repr__",
          [](Self s) { return "FinishReason(" + std::string(serving::finish_reason_text(s.reason)) + ")"; });
  define_field_equality(cls, &FinishReasonObject::reason);
  // Objects compare by their reason, so hashing by identity would let equal objects hash
  // differently. None marks the type unhashable: hash() raises TypeError, and instances cannot be
  // set members or dict keys. Use the value property as a key instead.
  cls.attr("__hash__") = py::none();
}

// ---- ModelParams, ModelInfo, AdapterInfo ----

void define_model_params(py::class_<ModelParamsObject>& cls) {
  using Self = const ModelParamsObject&;
  // InferenceEngine.load_model does not take an object of this class. It accepts three of these
  // seven values as separate arguments, with the same defaults, so a changed default has to be
  // changed there too.
  cls.def(py::init([](py::handle context_length, py::handle gpu_layers, py::handle threads, py::handle use_mmap,
                      py::handle use_mlock, py::handle batch_size, py::handle seed) {
            ModelParamsObject self;
            serving::ModelParams& p = self.params;
            p.context_length = u32_arg("context_length", context_length);
            p.gpu_layers = u32_arg("gpu_layers", gpu_layers);
            p.threads = u32_arg("threads", threads);
            p.use_mmap = bool_arg("use_mmap", use_mmap);
            p.use_mlock = bool_arg("use_mlock", use_mlock);
            p.batch_size = u32_arg("batch_size", batch_size);
            p.seed = u32_arg("seed", seed);
            return self;
          }),
          py::arg("context_length") = 0, py::arg("gpu_layers") = 0, py::arg("threads") = 0, py::arg("use_mmap") = true,
          py::arg("use_mlock") = false, py::arg("batch_size") = 512, py::arg("seed") = 0,
          signature_doc("__init__",
                        "self, context_length=0, gpu_layers=0, threads=0, use_mmap=True, use_mlock=False, "
                        "batch_size=512, seed=0")
              .c_str());
  cls.def_property_readonly("context_length", [](Self s) { return s.params.context_length; });
  cls.def_property_readonly("gpu_layers", [](Self s) { return s.params.gpu_layers; });
  cls.def_property_readonly("threads", [](Self s) { return s.params.threads; });
  cls.def_property_readonly("use_mmap", [](Self s) { return s.params.use_mmap; });
  cls.def_property_readonly("use_mlock", [](Self s) { return s.params.use_mlock; });
  cls.def_property_readonly("batch_size", [](Self s) { return s.params.batch_size; });
  cls.def_property_readonly("seed", [](Self s) { return s.params.seed; });
  // Shows four of the seven fields; use_mmap, use_mlock and seed are left out.
  cls.def("__repr__", [](Self s) {
    return "ModelParams(ctx=" + std::to_string(s.params.context_length) +
           ", gpu_layers=" + std::to_string(s.params.gpu_layers) + ", threads=" + std::to_string(s.params.threads) +
           ", batch=" + std::to_string(s.params.batch_size) + ")";
  });
}

// A snapshot owned by the Python object: InferenceEngine.model_info moves a fresh value in on each
// call, so an object already held does not follow a later load.
void define_model_info(py::class_<ModelInfoObject>& cls) {
  using Self = const ModelInfoObject&;
  cls.def_property_readonly("name", [](Self s) { return s.info.name; });
  cls.def_property_readonly("format", [](Self s) { return s.info.format; });
  cls.def_property_readonly("path", [](Self s) { return s.info.path; });
  cls.def_property_readonly("context_length", [](Self s) { return s.info.context_length; });
  cls.def_property_readonly("parameter_count", [](Self s) { return s.info.parameter_count; });
  cls.def("__repr__", [](Self s) {
    return "ModelInfo(name=" + s.info.name + ", format=" + s.info.format +
           ", params=" + std::to_string(s.info.parameter_count) + ")";
  });
}

void define_adapter_info(py::class_<AdapterInfoObject>& cls) {
  using Self = const AdapterInfoObject&;
  cls.def(py::init([](py::handle name, py::handle scale, py::handle path) {
            AdapterInfoObject self;
            self.info.name = std::string(str_arg("name", name));
            self.info.scale = f32_arg("scale", scale);
            self.info.path = std::string(str_arg("path", path));
            // The ID is generated here, so an object made in Python describes no adapter of an
            // engine. Its ID parses as valid in remove_adapter but was not issued by load_adapter.
            self.info.id = serving::AdapterId::generate();
            // Stamped with the time of construction. No property exposes it to Python.
            self.info.loaded_at = core::Timestamp::now();
            return self;
          }),
          py::arg("name") = "", py::arg("scale") = 1.0, py::arg("path") = "",
          signature_doc("__init__", "self, name=\"\", scale=1.0, path=\"\"").c_str());
  cls.def_property_readonly("id", [](Self s) { return s.info.id.text(); }, "The adapter's unique ID.");
  cls.def_property_readonly("name", [](Self s) { return s.info.name; }, "Human-readable adapter name.");
  cls.def_property_readonly("path", [](Self s) { return s.info.path; }, "File-system path the adapter was loaded from.");
  cls.def_property_readonly(
      "scale", [](Self s) { return static_cast<double>(s.info.scale); },
      "Blending scale (0.0 = disabled, 1.0 = full strength).");
  cls.def("__repr__", [](Self s) {
    // The scale is rounded to two places, so 0.5 prints as 0.50 and 0.001 as 0.00; read the
    // property for the stored value.
    return fmt::format("AdapterInfo(name={}, scale={:.2f}, id={})", s.info.name, static_cast<double>(s.info.scale),
                       s.info.id.text());
  });
}

// ---- EngineConfig, InFlightCounter ----

void define_engine_config(py::class_<EngineConfigObject>& cls) {
  using Self = const EngineConfigObject&;
  // The plain conversions come first and the path policy last, so a wrong type in any argument is
  // reported before a root that cannot be used.
  cls.def(py::init([](py::handle drain_timeout_secs, py::handle max_concurrent_requests,
                      py::handle allowed_model_roots) {
            const std::uint64_t drain = u64_arg("drain_timeout_secs", drain_timeout_secs);
            const std::uint64_t max_concurrent = u64_arg("max_concurrent_requests", max_concurrent_requests);
            // Keeps None apart from an empty list. None leaves the config's default policy in
            // place, while an empty list is still handed to with_roots, which decides what it
            // means.
            std::optional<std::vector<std::string>> roots;
            if (!allowed_model_roots.is_none()) {
              roots = argument("allowed_model_roots", [&] { return extract_str_sequence(allowed_model_roots); });
            }
            EngineConfigObject self;
            self.config.drain_timeout = core::Duration::from_secs(drain);
            self.config.max_concurrent_requests = max_concurrent;
            if (roots) {
              auto policy = serving::PathPolicy::with_roots(*roots);
              // Raised before the object is returned, so Python never holds a config whose roots
              // were refused.
              if (!policy) throw_python(PyExc_ValueError, "invalid allowed_model_roots: " + policy.error().message());
              self.config.path_policy = std::move(*policy);
            }
            return self;
          }),
          py::arg("drain_timeout_secs") = 30, py::arg("max_concurrent_requests") = 8,
          py::arg("allowed_model_roots") = py::none(),
          signature_doc("__init__", "self, drain_timeout_secs=30, max_concurrent_requests=8, allowed_model_roots=None")
              .c_str());
  cls.def_property_readonly(
      "drain_timeout_secs", [](Self s) { return s.config.drain_timeout.secs(); }, "Drain timeout in seconds.");
  cls.def_property_readonly(
      "max_concurrent_requests", [](Self s) { return s.config.max_concurrent_requests; }, "Maximum concurrent requests.");
  cls.def_property_readonly(
      "allowed_model_root_count", [](Self s) { return s.config.path_policy.root_count(); },
      "Number of configured allowed model roots. ``0`` when unrestricted.");
  cls.def_property_readonly(
      "path_policy_unrestricted", [](Self s) { return s.config.path_policy.is_unrestricted(); },
      "Whether this config applies no path containment (the default).");
  cls.def("__repr__", [](Self s) {
    return "EngineConfig(drain_timeout=" + std::to_string(s.config.drain_timeout.secs()) +
           "s, max_concurrent=" + std::to_string(s.config.max_concurrent_requests) + ")";
  });
}

// Each object owns a new counter that starts apart from any engine's, so its count does not
// reflect an engine's requests. No method here lowers the count.
void define_counter(py::class_<CounterObject>& cls) {
  using Self = const CounterObject&;
  cls.def(py::init([] { return CounterObject{}; }), signature_doc("__init__", "self").c_str());
  cls.def(
      "get", [](Self s) { return s.counter->get(); }, signature_doc("get", "$self", "Returns the current count.").c_str());
  // On a counter at 0 the first call returns 0 and get() then gives 1. Use get() for the new
  // value, not the result of this call.
  cls.def(
      "increment", [](Self s) { return s.counter->increment(); },
      signature_doc("increment", "$self", "Increments the counter by one. Returns the previous value.").c_str());
  cls.def(
      "is_drained", [](Self s) { return s.counter->is_drained(); },
      signature_doc("is_drained", "$self", "Whether all requests have drained (counter is zero).").c_str());
  cls.def("__repr__", [](Self s) { return "InFlightCounter(count=" + std::to_string(s.counter->get()) + ")"; });
}

// Common path for the types of this file. Object has to be named by the caller, as no parameter
// reveals it, while Define is deduced from the define_ function passed in. The lambda captures by
// reference and so must run before this function returns.
template <typename Object, typename Define>
py::handle make_type(ClassType& cell, py::module_ module, const char* name, const std::string& doc, Define define,
                     bool constructible) {
  return cell.get_or_create([&] {
    py::class_<Object> cls(module, name, doc.c_str());
    define(cls);
    set_class_module(cls, "builtins");
    // Used for InferenceResponse and ModelInfo, which have no py::init and reach Python only
    // through their make_ functions. Pass true for a type whose define_ function sets up a
    // constructor.
    if (!constructible) forbid_python_construction(cls);
    return py::object(cls);
  });
}

}  // namespace

// Gives the engine methods and InferenceRequest one shared rule for their sampling argument. None
// yields the defaults of the C++ struct, not those written in the Python signature, so None and
// SamplingParams() agree only while both sets of defaults do.
serving::SamplingParams sampling_from(py::handle sampling, std::string_view name) {
  if (sampling.is_none()) return serving::SamplingParams{};
  return argument(name, [&] {
    // Checked before the cast so that a wrong type fails in this helper and not with pybind11's
    // own cast error. The parameters are then returned as a copy, which leaves the Python object
    // reusable for further requests.
    check_instance(sampling, sampling_class.get(), "SamplingParams");
    return sampling.cast<const SamplingParamsObject&>().params;
  });
}

// The make_ functions move the value into a new Python object. They need the interpreter lock and
// a registered class, so the matching _type function must have run first.
py::object make_inference_response(serving::InferenceResponse response) {
  return py::cast(InferenceResponseObject{std::move(response)});
}
py::object make_stream_token(serving::StreamToken token) { return py::cast(StreamTokenObject{std::move(token)}); }
py::object make_model_info(serving::ModelInfo info) { return py::cast(ModelInfoObject{std::move(info)}); }

// This docstring lists the defaults a second time for the class itself; the values in force are
// the py::arg ones in define_sampling.
py::handle sampling_params_type(py::module_ m) {
  return make_type<SamplingParamsObject>(
      sampling_class, m, "SamplingParams",
      signature_doc("SamplingParams",
                    "temperature=0.7, top_p=0.9, top_k=40, max_tokens=256, repetition_penalty=1.1, seed=0, "
                    "stop_sequences=None",
                    "Sampling parameters of a generation; the engine checks them when a generation starts."),
      define_sampling, true);
}
py::handle inference_request_type(py::module_ m) {
  return make_type<InferenceRequestObject>(
      request_class, m, "InferenceRequest",
      signature_doc("InferenceRequest", "prompt, sampling=None", "One prompt with its sampling values and identity."),
      define_request, true);
}
// The doc is a bare sentence without a signature, because Python code cannot construct this type.
py::handle inference_response_type(py::module_ m) {
  return make_type<InferenceResponseObject>(response_class, m, "InferenceResponse", "One finished generation.",
                                            define_response, false);
}
py::handle stream_token_type(py::module_ m) {
  return make_type<StreamTokenObject>(
      token_class, m, "StreamToken",
      signature_doc("StreamToken", "index, text, token_id, is_final=False, logprob=None, finish_reason=None",
                    "One token of a streamed generation."),
      define_token, true);
}
py::handle inference_timing_type(py::module_ m) {
  return make_type<TimingObject>(
      timing_class, m, "InferenceTiming",
      signature_doc("InferenceTiming", "prompt_eval_ms=0.0, generation_ms=0.0, total_ms=0.0, tokens_per_second=0.0",
                    "Durations and speed of a generation."),
      define_timing, true);
}
// The reasons named here repeat the list in reason_or_raise's message; update both together.
py::handle inference_finish_reason_type(py::module_ m) {
  return make_type<FinishReasonObject>(
      reason_class, m, "InferenceFinishReason",
      signature_doc("InferenceFinishReason", "reason",
                    "Why a generation stopped: max_tokens, stop_sequence, end_of_sequence or cancelled."),
      define_reason, true);
}
py::handle model_params_type(py::module_ m) {
  return make_type<ModelParamsObject>(
      model_params_class, m, "ModelParams",
      signature_doc("ModelParams",
                    "context_length=0, gpu_layers=0, threads=0, use_mmap=True, use_mlock=False, batch_size=512, seed=0",
                    "How a model is loaded; handed to the model backend unchanged."),
      define_model_params, true);
}
// Not constructible from Python, like InferenceResponse, so its doc carries no signature either.
py::handle model_info_type(py::module_ m) {
  return make_type<ModelInfoObject>(model_info_class, m, "ModelInfo", "Description of the loaded model.",
                                    define_model_info, false);
}
py::handle adapter_info_type(py::module_ m) {
  return make_type<AdapterInfoObject>(
      adapter_info_class, m, "AdapterInfo",
      signature_doc("AdapterInfo", "name=\"\", scale=1.0, path=\"\"", "Runtime description of a loaded adapter."),
      define_adapter_info, true);
}
py::handle engine_config_type(py::module_ m) {
  return make_type<EngineConfigObject>(
      engine_config_class, m, "EngineConfig",
      signature_doc("EngineConfig", "drain_timeout_secs=30, max_concurrent_requests=8, allowed_model_roots=None",
                    "Configuration for the inference engine."),
      define_engine_config, true);
}
py::handle in_flight_counter_type(py::module_ m) {
  return make_type<CounterObject>(
      counter_class, m, "InFlightCounter",
      signature_doc("InFlightCounter", "", "Atomic count of the requests in flight, which a hot swap waits on."),
      define_counter, true);
}

}  // namespace rudivir::python::align_serving_area
