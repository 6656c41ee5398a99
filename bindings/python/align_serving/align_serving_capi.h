// The adapter-serving area's private capsule for the test hooks: wrapping an inference
// engine made elsewhere (over the scripted mock backend) in the module's InferenceEngine.
#pragma once

#include <Python.h>

namespace rudivir::python {

struct AlignServingTestApi {
  // `engine` points to a std::shared_ptr<adapter_serving::InferenceEngine>; a new
  // reference, or null with the error set.
  PyObject* (*wrap_engine)(const void* engine);
};
inline constexpr const char* kAlignServingCapsule = "rudivir._rudivir._align_serving_capi";

}  // namespace rudivir::python
