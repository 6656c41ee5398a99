// The adapter-serving area's Python objects that its files share: the records each
// class holds, the type getters that registration and result building use, and the
// argument conversions of the area (u32 and f32 narrowing, text, bool).
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "adapter_serving/adapter_records.h"
#include "adapter_serving/inference_records.h"
#include "align_serving/align_serving_capi.h"
#include "toolkit/binding.h"

namespace rudivir::adapter_serving {
class InferenceEngine;
class DefaultAdapterManager;
class InFlightCounter;
}  // namespace rudivir::adapter_serving

namespace rudivir::python::align_serving_area {

namespace py = pybind11;
namespace serving = rudivir::adapter_serving;

inline std::string_view str_arg(std::string_view name, py::handle value) {
  return argument(name, [&] { return extract_str(value); });
}
inline std::uint32_t u32_arg(std::string_view name, py::handle value) {
  return argument(name, [&] { return extract_int<std::uint32_t>(value); });
}
inline std::uint64_t u64_arg(std::string_view name, py::handle value) {
  return argument(name, [&] { return extract_u64(value); });
}
// The nearest single-precision value; beyond its range, infinite.
inline float f32_arg(std::string_view name, py::handle value) {
  return static_cast<float>(argument(name, [&] { return extract_f64(value); }));
}
inline double f64_arg(std::string_view name, py::handle value) {
  return argument(name, [&] { return extract_f64(value); });
}
inline bool bool_arg(std::string_view name, py::handle value) {
  return argument(name, [&] { return extract_bool(value); });
}

// == and != by one field between two instances of the class; NotImplemented against any
// other object, so the interpreter falls back to identity. Ordering stays undefined.
template <typename Object, typename Field>
void define_field_equality(py::class_<Object>& cls, Field Object::*field) {
  auto compare = [field](const Object& self, py::handle other, bool equal) -> py::object {
    if (!py::isinstance<Object>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    const bool same = self.*field == other.cast<const Object&>().*field;
    return py::bool_(same == equal);
  };
  cls.def("__eq__", [compare](const Object& self, py::handle other) { return compare(self, other, true); },
          py::is_operator());
  cls.def("__ne__", [compare](const Object& self, py::handle other) { return compare(self, other, false); },
          py::is_operator());
}

struct SamplingParamsObject {
  serving::SamplingParams params;
};
struct InferenceResponseObject {
  serving::InferenceResponse response;
};
struct StreamTokenObject {
  serving::StreamToken token;
};
struct ModelInfoObject {
  serving::ModelInfo info;
};
struct AdapterMetadataObject {
  serving::AdapterMetadata metadata;
};

// Registration, in the area's order (each forces its type's creation).
py::handle adapter_id_type(py::module_ module);
py::handle training_method_type(py::module_ module);
py::handle adapter_metadata_type(py::module_ module);
py::handle default_adapter_manager_type(py::module_ module);
py::handle sampling_params_type(py::module_ module);
py::handle inference_request_type(py::module_ module);
py::handle inference_response_type(py::module_ module);
py::handle stream_token_type(py::module_ module);
py::handle inference_timing_type(py::module_ module);
py::handle inference_finish_reason_type(py::module_ module);
py::handle model_params_type(py::module_ module);
py::handle model_info_type(py::module_ module);
py::handle adapter_info_type(py::module_ module);
py::handle engine_config_type(py::module_ module);
py::handle in_flight_counter_type(py::module_ module);
py::handle inference_engine_type(py::module_ module);

// Result objects, made after registration.
py::object make_inference_response(serving::InferenceResponse response);
py::object make_stream_token(serving::StreamToken token);
py::object make_model_info(serving::ModelInfo info);
// The SamplingParams object's record (a shared borrow for the copy), the defaults for None;
// anything else raises TypeError for `name`.
serving::SamplingParams sampling_from(py::handle sampling, std::string_view name);

// An InferenceEngine object around an engine made elsewhere (the test hooks' mock-backed
// engines), with a runtime of its own.
py::object wrap_inference_engine(std::shared_ptr<serving::InferenceEngine> engine);

// Sets the test hooks' capsule "_align_serving_capi" on the module.
void add_align_serving_capsule(py::module_ module);

}  // namespace rudivir::python::align_serving_area
