#include "ml/device_engine.h"

#include <charconv>

#include "core/log.h"
#include "core/unicode_case.h"
#include "utf8/utf8.h"

namespace rudivir::python::ml_area::device_engine {

namespace {

constexpr std::string_view kTarget = "rudivir_ml::device";

// A decimal number of 32 bits, a leading plus allowed.
std::expected<std::uint32_t, std::string> index_of(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::unexpected("bad device index: " + std::string(text));
  }
  return value;
}

}  // namespace

std::expected<Spec, std::string> parse(std::string_view text) {
  const std::string_view device = utf8::trim_white_space(text);
  if (device.empty()) return std::unexpected(std::string("device string is empty"));
  const std::size_t colon = device.find(':');
  std::uint32_t index = 0;
  if (colon != std::string_view::npos) {
    auto parsed = index_of(device.substr(colon + 1));
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    index = *parsed;
  }
  const std::string name = core::ascii_to_lower(device.substr(0, colon));
  if (name == "cpu") return Spec{Backend::Cpu, 0};
  if (name == "cuda") return Spec{Backend::Cuda, index};
  if (name == "mps") return Spec{Backend::Mps, 0};
  if (name == "rocm") return Spec{Backend::Rocm, index};
  return std::unexpected("unknown backend: " + name);
}

std::string render(const Spec& spec) {
  switch (spec.backend) {
    case Backend::Cpu:
      return "cpu";
    case Backend::Mps:
      return "mps";
    case Backend::Cuda:
      return "cuda:" + std::to_string(spec.index);
    case Backend::Rocm:
      return "rocm:" + std::to_string(spec.index);
  }
  return "cpu";
}

Info resolve(const Spec& spec) {
  Info info{"cpu", "cpu", "cpu", "explicit cpu", 1, true};
  if (spec.backend == Backend::Cpu) return info;
  const std::string requested = render(spec);
  core::log_event(core::LogLevel::Warn, kTarget, "device.fallback",
                  {{"requested", requested}, {"reason", "backend not built in; falling back to cpu"}});
  info.diagnostic_source = "fallback:" + requested + ":feature_disabled";
  return info;
}

}  // namespace rudivir::python::ml_area::device_engine
