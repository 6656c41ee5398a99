// Display texts of small enumerations shared by several components.
#pragma once

#include <cstdint>
#include <string_view>

namespace rudivir::core {

// The protocol used to send traces to a collector.
enum class ExporterType : std::uint8_t {
  Otlp,    // OTLP over gRPC (the default)
  Jaeger,
  Stdout,  // standard output
};

// "otlp", "jaeger", "stdout": the display text and the name Python reports.
constexpr std::string_view exporter_type_name(ExporterType type) noexcept {
  switch (type) {
    case ExporterType::Otlp: return "otlp";
    case ExporterType::Jaeger: return "jaeger";
    case ExporterType::Stdout: return "stdout";
  }
  return "otlp";
}

}  // namespace rudivir::core
