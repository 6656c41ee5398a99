// Compute-device selection: parses a device name ("cuda:0", "mps", "cpu",
// "rocm:1"), keeps an optional per-thread pin and resolves a device to the
// backend actually in effect. No accelerator backend is built into this
// program, so every accelerator falls back to the CPU with a warning event
// (target rudivir_ml::device) and a diagnostic text naming the reason.
//
//   auto device = parse_device(" CUDA:2 ");          // Cuda, ordinal 2
//   BackendInfo info = resolve_device(*device);      // cpu, "fallback:cuda:2:feature_disabled"
//   DevicePinScope pin(*device);                     // pinned for this thread until the scope ends
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace rudivir::ml {

enum class BackendKind : std::uint8_t { Cpu = 0, Cuda = 1, Mps = 2, Rocm = 3 };

// "cpu", "cuda", "mps", "rocm".
std::string_view backend_text(BackendKind kind) noexcept;

struct Device {
  // Present exactly for Cuda and Rocm.
  std::optional<std::uint32_t> ordinal;
  BackendKind backend = BackendKind::Cpu;

  // "cpu", "mps", "cuda:<ordinal>", "rocm:<ordinal>" (a missing ordinal is 0).
  std::string to_string() const;

  friend bool operator==(const Device&, const Device&) = default;
};

class DeviceParseError {
 public:
  enum class Kind : std::uint8_t { Empty, UnknownBackend, BadIndex };

  static DeviceParseError empty() { return {Kind::Empty, {}}; }
  static DeviceParseError unknown_backend(std::string text) { return {Kind::UnknownBackend, std::move(text)}; }
  static DeviceParseError bad_index(std::string text) { return {Kind::BadIndex, std::move(text)}; }

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  // "device string is empty", "unknown backend: <text>", "bad device index: <text>".
  std::string to_string() const;

  friend bool operator==(const DeviceParseError&, const DeviceParseError&) = default;

 private:
  DeviceParseError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

struct BackendInfo {
  BackendKind backend = BackendKind::Cpu;
  std::string accelerator;
  std::string device_string;
  std::uint32_t device_count = 0;
  bool available = false;
  std::string diagnostic_source;

  friend bool operator==(const BackendInfo&, const BackendInfo&) = default;
};

std::expected<Device, DeviceParseError> parse_device(std::string_view text);

// Never fails; an accelerator answers the CPU and logs "device.fallback".
BackendInfo resolve_device(const Device& device);

// The calling thread's pin: swap installs a new value and returns the old one.
std::optional<Device> swap_device_pin(std::optional<Device> device) noexcept;
std::optional<Device> device_pin() noexcept;

// resolve_device of the thread's pin, or the default-ladder answer without one.
BackendInfo current_backend();

// Pins a device for the calling thread while it lives and puts back exactly the
// pin it found, whichever way the scope is left.
class DevicePinScope {
 public:
  explicit DevicePinScope(std::optional<Device> device) noexcept : previous_(swap_device_pin(device)) {}
  ~DevicePinScope() { swap_device_pin(previous_); }
  DevicePinScope(const DevicePinScope&) = delete;
  DevicePinScope& operator=(const DevicePinScope&) = delete;

 private:
  std::optional<Device> previous_;
};

}  // namespace rudivir::ml
