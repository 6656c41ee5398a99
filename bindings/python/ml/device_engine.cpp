/*
 * Translates between the plain device spec of the bindings and the engine's own device type, so
 * that callers need no engine header. Specs going in pass through device_of and engine devices
 * coming out pass through spec_of; the engine does the parsing, rendering and resolving. Nothing
 * is stored here, since the thread's pin lives in the engine.
 */
#include "ml/device_engine.h"

#include "ml/engine/device.h"

namespace rudivir::python::ml_area::device_engine {

namespace {

// CPU and MPS carry no ordinal, so a spec's index is dropped for them.
ml::Device device_of(const Spec& spec) {
  switch (spec.backend) {
    case Backend::Cpu: return {std::nullopt, ml::BackendKind::Cpu};
    case Backend::Mps: return {std::nullopt, ml::BackendKind::Mps};
    case Backend::Cuda: return {spec.index, ml::BackendKind::Cuda};
    case Backend::Rocm: break;
  }
  return {spec.index, ml::BackendKind::Rocm};
}

Spec spec_of(const ml::Device& device) {
  // A device without an ordinal reads as index 0, so an unnumbered CUDA device and CUDA device 0
  // give equal specs.
  const std::uint32_t index = device.ordinal.value_or(0);
  switch (device.backend) {
    case ml::BackendKind::Cpu: return {Backend::Cpu, 0};
    case ml::BackendKind::Mps: return {Backend::Mps, 0};
    case ml::BackendKind::Cuda: return {Backend::Cuda, index};
    case ml::BackendKind::Rocm: break;
  }
  return {Backend::Rocm, index};
}

std::optional<ml::Device> device_of(const std::optional<Spec>& spec) {
  if (!spec) return std::nullopt;
  return device_of(*spec);
}

std::optional<Spec> spec_of(const std::optional<ml::Device>& device) {
  if (!device) return std::nullopt;
  return spec_of(*device);
}

}  // namespace

std::expected<Spec, std::string> parse(std::string_view text) {
  auto device = ml::parse_device(text);
  if (!device) return std::unexpected(device.error().to_string());
  return spec_of(*device);
}

std::string render(const Spec& spec) { return device_of(spec).to_string(); }

Info resolve(const Spec& spec) {
  const ml::BackendInfo info = ml::resolve_device(device_of(spec));
  return Info{std::string(ml::backend_text(info.backend)), info.accelerator, info.device_string,
              info.diagnostic_source, info.device_count, info.available};
}

std::optional<Spec> swap_pin(std::optional<Spec> spec) noexcept { return spec_of(ml::swap_device_pin(device_of(spec))); }

std::optional<Spec> pin() noexcept { return spec_of(ml::device_pin()); }

}  // namespace rudivir::python::ml_area::device_engine
