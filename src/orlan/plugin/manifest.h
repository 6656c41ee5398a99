// The manifest shipped with a WebAssembly plugin: the node type it provides, its
// version, the host interface (ABI) version it targets, its typed inputs and outputs,
// the limits it may run under and the WASI capabilities its sandbox may grant; with
// its JSON form and the plugin error enumeration.
//
// This system hosts no WebAssembly: manifests are read, validated, inspected and
// written, and their limits and capabilities are declarations for such a host.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.h"

namespace rudivir::orlan {

inline constexpr std::uint32_t kPluginAbiVersion = 1;
inline constexpr std::uint64_t kDefaultPluginMemoryLimit = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kDefaultPluginFuelLimit = 1'000'000'000;

struct PluginParamDef {
  std::string name;
  std::string param_type;  // "String", "Integer", "Object", ...: not checked
  bool required = false;
  std::optional<std::string> description;
  friend bool operator==(const PluginParamDef&, const PluginParamDef&) = default;
};

struct WasiCapabilities {
  bool filesystem = false;
  bool network = false;
  std::vector<std::string> env_vars;
  bool clock = false;
  friend bool operator==(const WasiCapabilities&, const WasiCapabilities&) = default;
};

struct PluginManifest {
  std::string name;
  std::string version;
  std::string description;
  std::uint32_t abi_version = kPluginAbiVersion;
  std::vector<PluginParamDef> inputs;
  std::vector<PluginParamDef> outputs;
  std::optional<std::uint64_t> memory_limit_bytes;  // absent: kDefaultPluginMemoryLimit
  std::optional<std::uint64_t> fuel_limit;          // absent: kDefaultPluginFuelLimit
  WasiCapabilities wasi_capabilities;
  friend bool operator==(const PluginManifest&, const PluginManifest&) = default;
};

struct PluginError {
  enum class Kind : std::uint8_t {
    Load,
    Instantiation,
    Execution,
    Serialization,
    Manifest,
    Memory,
    Timeout,
    MissingExport,
    AbiMismatch,
    Io,
  };
  Kind kind = Kind::Manifest;
  std::string message;

  // "Load" ... "Io".
  std::string_view variant_name() const noexcept;
  // The kind's prefix and the message, e.g. "plugin manifest error: manifest 'name' must not be empty".
  std::string to_string() const;
  friend bool operator==(const PluginError&, const PluginError&) = default;
};

// Parses and validates one manifest: "invalid manifest JSON: <reader message at line L
// column C>" (Manifest) for text that does not fit the form; then an empty name, an empty
// version (Manifest) and an ABI version other than the host's (AbiMismatch).
std::expected<PluginManifest, PluginError> manifest_from_json(std::string_view text);

// The nine keys in order, without white space; absent limits as null.
std::string manifest_to_json(const PluginManifest& manifest);

}  // namespace rudivir::orlan

template <>
struct rudivir::core::RecordTraits<rudivir::orlan::PluginParamDef> {
  using T = rudivir::orlan::PluginParamDef;
  static constexpr std::string_view name = "PluginParamDef";
  static constexpr auto fields =
      std::make_tuple(field("name", &T::name), field("param_type", &T::param_type),
                      field_default("required", &T::required), field_default_nullable("description", &T::description));
};
template <>
struct rudivir::core::RecordTraits<rudivir::orlan::WasiCapabilities> {
  using T = rudivir::orlan::WasiCapabilities;
  static constexpr std::string_view name = "WasiCapabilities";
  static constexpr auto fields =
      std::make_tuple(field_default("filesystem", &T::filesystem), field_default("network", &T::network),
                      field_default("env_vars", &T::env_vars), field_default("clock", &T::clock));
};
template <>
struct rudivir::core::RecordTraits<rudivir::orlan::PluginManifest> {
  using T = rudivir::orlan::PluginManifest;
  static constexpr std::string_view name = "PluginManifest";
  static constexpr auto fields = std::make_tuple(
      field("name", &T::name), field("version", &T::version), field("description", &T::description),
      field("abi_version", &T::abi_version), field("inputs", &T::inputs), field("outputs", &T::outputs),
      field_default_nullable("memory_limit_bytes", &T::memory_limit_bytes),
      field_default_nullable("fuel_limit", &T::fuel_limit), field_default("wasi_capabilities", &T::wasi_capabilities));
};
