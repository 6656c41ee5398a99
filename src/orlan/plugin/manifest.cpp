/*
 * Turns manifest JSON into a checked PluginManifest and back, and words the errors. Reading goes
 * through the record reader, which works from the RecordTraits field lists, and then through
 * checks of the values themselves; the first check that fails is the one reported. Error names and
 * prefixes both come from one table indexed by the error's kind.
 */
#include "orlan/plugin/manifest.h"

#include <array>

#include <fmt/format.h>

namespace rudivir::orlan {

namespace {

struct KindText {
  std::string_view variant;
  std::string_view prefix;
};

// Indexed by the numeric value of PluginError::Kind, so the rows must keep the enumerators' order
// and number: Timeout is 6 and finds the seventh row. A new kind needs its row at the same
// position.
constexpr std::array<KindText, 10> kKinds{{
    {"Load", "plugin load failed: "},
    {"Instantiation", "plugin instantiation failed: "},
    {"Execution", "plugin execution failed: "},
    {"Serialization", "plugin serialization error: "},
    {"Manifest", "plugin manifest error: "},
    {"Memory", "plugin memory limit exceeded: "},
    {"Timeout", "plugin fuel exhausted (timeout): "},
    {"MissingExport", "missing required WASM export: "},
    {"AbiMismatch", "plugin ABI mismatch: "},
    {"Io", "plugin I/O error: "},
}};

PluginError manifest_error(std::string message) { return {PluginError::Kind::Manifest, std::move(message)}; }

}  // namespace

std::string_view PluginError::variant_name() const noexcept { return kKinds[static_cast<std::size_t>(kind)].variant; }

std::string PluginError::to_string() const {
  std::string out(kKinds[static_cast<std::size_t>(kind)].prefix);
  out += message;
  return out;
}

std::expected<PluginManifest, PluginError> manifest_from_json(std::string_view text) {
  auto manifest = core::record_from_json<PluginManifest>(text);
  if (!manifest) return std::unexpected(manifest_error("invalid manifest JSON: " + manifest.error().to_string()));
  if (manifest->name.empty()) return std::unexpected(manifest_error("manifest 'name' must not be empty"));
  if (manifest->version.empty()) return std::unexpected(manifest_error("manifest 'version' must not be empty"));
  // Checked last, so a manifest with an empty name and a foreign ABI reports the name. Only an
  // exact match passes: 2 against a host at 1 gives "plugin ABI version 2 does not match host
  // version 1".
  if (manifest->abi_version != kPluginAbiVersion)
    return std::unexpected(PluginError{PluginError::Kind::AbiMismatch,
                                       fmt::format("plugin ABI version {} does not match host version {}",
                                                   manifest->abi_version, kPluginAbiVersion)});
  return std::move(*manifest);
}

std::string manifest_to_json(const PluginManifest& manifest) { return core::record_to_json(manifest); }

}  // namespace rudivir::orlan
