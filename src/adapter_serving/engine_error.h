// EngineError: the one error type of the adapter-serving library. Every fallible
// operation of the records, the load-path policy, the adapter registry and the inference
// engine returns it, and a model backend may return any kind. message() gives the fixed
// text that reaches Python unchanged.
#pragma once

#include <cstdint>
#include <string>

namespace rudivir::adapter_serving {

enum class EngineErrorKind : std::uint8_t {
  ModelNotFound,          // "model not found: {}"
  ModelLoadFailed,        // "model load failed: {}"
  NoModelLoaded,          // "no model loaded"
  AdapterNotFound,        // "adapter not found: {}"
  AdapterLoadFailed,      // "adapter load failed: {}"
  AdapterNotLoaded,       // "adapter not loaded: {}"
  AdapterIncompatible,    // "adapter incompatible: {}"
  InferenceFailed,        // "inference failed: {}"
  InvalidSamplingParams,  // "invalid sampling params: {}"
  BackendNotReady,        // "backend not ready"
  Io,                     // "io error: {}"
  Internal,               // "internal: {}"
  PathNotAllowed,         // "path not allowed: {}"
};

struct EngineError {
  EngineErrorKind kind = EngineErrorKind::Internal;
  std::string detail;  // the text after the kind's prefix; empty for the kinds without one

  static EngineError of(EngineErrorKind kind, std::string detail = {}) { return {kind, std::move(detail)}; }
  std::string message() const;
  friend bool operator==(const EngineError&, const EngineError&) = default;
};

}  // namespace rudivir::adapter_serving
