/*
 * Builds an error's text by putting the fixed prefix of its kind before the detail. The kinds for
 * a missing model and an unready backend return a complete text instead and ignore any detail.
 */
#include "adapter_serving/engine_error.h"

namespace rudivir::adapter_serving {

std::string EngineError::message() const {
  const char* prefix = "";
  // Every enumerator has a case and there is no default, so compilers that check switches over
  // enums can warn when a new kind is added without its text.
  switch (kind) {
    case EngineErrorKind::ModelNotFound: prefix = "model not found: "; break;
    case EngineErrorKind::ModelLoadFailed: prefix = "model load failed: "; break;
    case EngineErrorKind::NoModelLoaded: return "no model loaded";
    case EngineErrorKind::AdapterNotFound: prefix = "adapter not found: "; break;
    case EngineErrorKind::AdapterLoadFailed: prefix = "adapter load failed: "; break;
    case EngineErrorKind::AdapterNotLoaded: prefix = "adapter not loaded: "; break;
    case EngineErrorKind::AdapterIncompatible: prefix = "adapter incompatible: "; break;
    case EngineErrorKind::InferenceFailed: prefix = "inference failed: "; break;
    case EngineErrorKind::InvalidSamplingParams: prefix = "invalid sampling params: "; break;
    case EngineErrorKind::BackendNotReady: return "backend not ready";
    case EngineErrorKind::Io: prefix = "io error: "; break;
    case EngineErrorKind::Internal: prefix = "internal: "; break;
    case EngineErrorKind::PathNotAllowed: prefix = "path not allowed: "; break;
  }
  return prefix + detail;
}

}  // namespace rudivir::adapter_serving
