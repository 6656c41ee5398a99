/*
 * Maps each risk category to its member name, returned as a view of a string literal and so valid
 * for the whole run.
 */
#include "qorv/owasp_agentic.h"

namespace rudivir::qorv {

std::string_view owasp_agentic_item_text(OwaspAgenticItem item) noexcept {
  switch (item) {
    case OwaspAgenticItem::ExcessiveAgency: return "ExcessiveAgency";
    case OwaspAgenticItem::PromptInjection: return "PromptInjection";
    case OwaspAgenticItem::InsecureOutputHandling: return "InsecureOutputHandling";
    case OwaspAgenticItem::ToolMisuse: return "ToolMisuse";
    case OwaspAgenticItem::InsufficientAccessControl: return "InsufficientAccessControl";
    case OwaspAgenticItem::InadequateLogging: return "InadequateLogging";
    case OwaspAgenticItem::DataExfiltration: return "DataExfiltration";
    case OwaspAgenticItem::SupplyChainVulnerability: return "SupplyChainVulnerability";
    case OwaspAgenticItem::ModelDenialOfService: return "ModelDenialOfService";
    case OwaspAgenticItem::OverRelianceOnAgent: return "OverRelianceOnAgent";
  }
  // Only a value outside the ten enumerators, such as a cast from 10, gets here; with no default
  // in the switch, compilers can warn when a new enumerator lacks a case.
  return "ExcessiveAgency";
}

}  // namespace rudivir::qorv
