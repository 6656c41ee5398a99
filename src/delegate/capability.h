// The capability kinds a delegate may hold (the trust protocol's action kinds)
// and CapabilitySet, an ordered list of them that keeps repeats:
// {"capabilities":["LlmCall","ToolCall"]}, debug CapabilitySet { capabilities: [LlmCall, ToolCall] }.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "core/record.h"

namespace rudivir::core {
class DebugWriter;
}  // namespace rudivir::core

namespace rudivir::delegate {

enum class CapabilityKind : std::uint8_t {
  LlmCall,
  ToolCall,
  ExternalApiCall,
  FileRead,
  FileWrite,
  DatabaseRead,
  DatabaseWrite,
  Delegation,
  CodeExecution,
  TrustManagement,
};

struct CapabilitySet {
  std::vector<CapabilityKind> capabilities;
  friend bool operator==(const CapabilitySet&, const CapabilitySet&) = default;
};

void write_debug(core::DebugWriter& w, const CapabilitySet& set);

}  // namespace rudivir::delegate

template <>
struct rudivir::core::EnumTraits<rudivir::delegate::CapabilityKind> {
  using E = rudivir::delegate::CapabilityKind;
  static constexpr std::string_view name = "CapabilityKind";
  static constexpr std::array variants{
      std::pair{E::LlmCall, std::string_view("LlmCall")},
      std::pair{E::ToolCall, std::string_view("ToolCall")},
      std::pair{E::ExternalApiCall, std::string_view("ExternalApiCall")},
      std::pair{E::FileRead, std::string_view("FileRead")},
      std::pair{E::FileWrite, std::string_view("FileWrite")},
      std::pair{E::DatabaseRead, std::string_view("DatabaseRead")},
      std::pair{E::DatabaseWrite, std::string_view("DatabaseWrite")},
      std::pair{E::Delegation, std::string_view("Delegation")},
      std::pair{E::CodeExecution, std::string_view("CodeExecution")},
      std::pair{E::TrustManagement, std::string_view("TrustManagement")}};
};

namespace rudivir::core {
template <>
struct JsonCodec<delegate::CapabilitySet> {
  static JsonResult read(JsonReader& r, delegate::CapabilitySet& out);
  static void write(JsonWriter& w, const delegate::CapabilitySet& v);
};
}  // namespace rudivir::core
