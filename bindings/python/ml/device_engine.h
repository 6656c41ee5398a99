// The ML engine's compute-device selection (ml/engine/device.h) in the shape the
// device functions of rudivir.ml use: a device string parsed into a spec, a spec
// resolved to the backend the engine would run on, and the calling thread's pin,
// which is the engine's own.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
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

// The engine's parse; the error is its reason text ("device string is empty",
// "unknown backend: <name>", "bad device index: <text>").
std::expected<Spec, std::string> parse(std::string_view text);

// "cpu", "mps", "cuda:<index>" or "rocm:<index>".
std::string render(const Spec& spec);

// The backend for `spec`; never fails (an accelerator logs "device.fallback").
Info resolve(const Spec& spec);

// The calling thread's pin: swap installs a new value and returns the old one.
std::optional<Spec> swap_pin(std::optional<Spec> spec) noexcept;
std::optional<Spec> pin() noexcept;

}  // namespace rudivir::python::ml_area::device_engine
