/*
 * Turns device names into Device values and answers which backend is in effect for them.
 * parse_device splits a name at its first colon and hands back either a Device or a
 * DeviceParseError. swap_device_pin stores a choice in a thread-local slot that current_backend
 * reads, so a pin set on one thread does not affect another. Both the pinned and the unpinned
 * route end in cpu_answer, and the diagnostic text tells the cases apart.
 */
#include "ml/engine/device.h"

#include "core/log.h"
#include "utf8/utf8.h"

namespace rudivir::ml {
namespace {

constexpr std::string_view kTarget = "rudivir_ml::device";

thread_local std::optional<Device> thread_pin;

// An optional "+", then one or more ASCII digits, within 32 bits.
std::optional<std::uint32_t> parse_index(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps value within 32 bits before the next multiplication, so the
    // 64-bit sum cannot wrap however long the text is. 4294967295 passes and 4294967296 is
    // refused.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

BackendInfo cpu_answer(std::string diagnostic) {
  return {BackendKind::Cpu, "cpu", "cpu", 1, true, std::move(diagnostic)};
}

}  // namespace

std::string_view backend_text(BackendKind kind) noexcept {
  switch (kind) {
    case BackendKind::Cpu:
      return "cpu";
    case BackendKind::Cuda:
      return "cuda";
    case BackendKind::Mps:
      return "mps";
    case BackendKind::Rocm:
      return "rocm";
  }
  // Reached only by a value outside the enumerators, since the switch returns for each of them.
  return "cpu";
}

std::string Device::to_string() const {
  std::string out(backend_text(backend));
  if (backend == BackendKind::Cuda || backend == BackendKind::Rocm) {
    out += ':';
    out += std::to_string(ordinal.value_or(0));
  }
  return out;
}

std::string DeviceParseError::to_string() const {
  switch (kind_) {
    case Kind::Empty:
      return "device string is empty";
    case Kind::UnknownBackend:
      return "unknown backend: " + text_;
    case Kind::BadIndex:
      return "bad device index: " + text_;
  }
  return {};
}

std::expected<Device, DeviceParseError> parse_device(std::string_view text) {
  const std::string_view trimmed = utf8::trim_white_space(text);
  if (trimmed.empty()) return std::unexpected(DeviceParseError::empty());
  std::string_view backend_part = trimmed;
  std::uint32_t index = 0;
  if (const std::size_t colon = trimmed.find(':'); colon != std::string_view::npos) {
    backend_part = trimmed.substr(0, colon);
    const std::string_view index_part = trimmed.substr(colon + 1);
    const auto parsed = parse_index(index_part);
    // The index is judged before the backend name, so "foo:x" reports a bad index, not an unknown
    // backend. "cuda:" and "cuda:1:2" fail here too.
    if (!parsed) return std::unexpected(DeviceParseError::bad_index(std::string(index_part)));
    index = *parsed;
  }
  std::string lower(backend_part);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // For cpu and mps a valid index is accepted and dropped: "cpu:3" equals "cpu". This keeps
  // ordinal empty for backends without one.
  if (lower == "cpu") return Device{std::nullopt, BackendKind::Cpu};
  if (lower == "mps") return Device{std::nullopt, BackendKind::Mps};
  if (lower == "cuda") return Device{index, BackendKind::Cuda};
  if (lower == "rocm") return Device{index, BackendKind::Rocm};
  return std::unexpected(DeviceParseError::unknown_backend(std::move(lower)));
}

BackendInfo resolve_device(const Device& device) {
  if (device.backend == BackendKind::Cpu) return cpu_answer("explicit cpu");
  const std::string requested = device.to_string();
  RUDIVIR_LOG(core::LogLevel::Warn, kTarget,
              "requested device falls back to cpu: its backend's build-time feature is not enabled",
              {"event_name", "device.fallback"}, {"requested_device", requested}, {"fallback_backend", "cpu"},
              {"fallback_reason", "feature_disabled"});
  return cpu_answer("fallback:" + requested + ":feature_disabled");
}

// Returning the old pin lets DevicePinScope restore it, so nested scopes unwind in order.
std::optional<Device> swap_device_pin(std::optional<Device> device) noexcept {
  std::optional<Device> previous = thread_pin;
  thread_pin = device;
  return previous;
}

std::optional<Device> device_pin() noexcept { return thread_pin; }

BackendInfo current_backend() {
  if (const std::optional<Device> pin = thread_pin) return resolve_device(*pin);
  return cpu_answer("no override; default ladder");
}

}  // namespace rudivir::ml
