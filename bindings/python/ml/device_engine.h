// The ML engine's compute-device selection as the device functions of
// rudivir.ml use it: a device string parsed into a spec, and a spec resolved to
// the backend the engine would run on. Only the CPU backend is built in, so
// every resolution ends on CPU; asking for cuda, mps or rocm logs the warning
// event "device.fallback" (target "rudivir_ml::device") and says so in the
// diagnostic text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace rudivir::python::ml_area::device_engine {

enum class Backend : std::uint8_t { Cpu, Cuda, Mps, Rocm };

struct Spec {
  Backend backend = Backend::Cpu;
  std::uint32_t index = 0;  // cuda and rocm only
  friend bool operator==(const Spec&, const Spec&) = default;
};

struct Info {
  std::string backend;  // the backend's name: "cpu"
  std::string accelerator;
  std::string device_string;
  std::string diagnostic_source;
  std::uint32_t device_count = 1;
  bool available = true;
};

// Surrounding whitespace ignored; the name before the first colon, ASCII case
// ignored, one of cpu, cuda, mps, rocm; after the colon a decimal index that
// fits 32 bits, a plus sign allowed. The index is judged first. The error is
// the reason: "device string is empty", "unknown backend: <name>" or "bad
// device index: <text>".
std::expected<Spec, std::string> parse(std::string_view text);

// "cpu", "mps", "cuda:<index>" or "rocm:<index>".
std::string render(const Spec& spec);

// The backend for `spec`; never fails.
Info resolve(const Spec& spec);

}  // namespace rudivir::python::ml_area::device_engine
