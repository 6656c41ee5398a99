// The OWASP top-ten risks of agentic AI systems, the second compliance catalogue
// of the trust protocol, with the member names they print as.
#pragma once

#include <cstdint>
#include <string_view>

namespace rudivir::qorv {

enum class OwaspAgenticItem : std::uint8_t {
  ExcessiveAgency,
  PromptInjection,
  InsecureOutputHandling,
  ToolMisuse,
  InsufficientAccessControl,
  InadequateLogging,
  DataExfiltration,
  SupplyChainVulnerability,
  ModelDenialOfService,
  OverRelianceOnAgent,
};

// The member name: "ExcessiveAgency", "PromptInjection", ...
std::string_view owasp_agentic_item_text(OwaspAgenticItem item) noexcept;

}  // namespace rudivir::qorv
