// Pricing one model call's usage report against a pricing profile, before the
// accounting settles the call's reservation. Only a report that stands for exactly this
// one request, with token counts, is priced; anything else is refused with a pair of
// numbers that says why.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "morvel/agent_errors.h"

namespace rudivir::morvel {

using RequestId = std::array<std::uint8_t, 16>;

struct PricingProfile {
  std::string name;
  std::string model;
  std::uint64_t version = 0;
  double prompt_price_per_token = 0.0;      // dollars
  double completion_price_per_token = 0.0;  // dollars
};

// A report with token counts for `count` requests.
struct CountedUsageReport {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t total_tokens = 0;
  RequestId request_id{};
  std::uint32_t count = 0;
};

// A report without token counts: why it has none (a code byte) and its flags.
struct UncountedUsageReport {
  std::uint8_t code = 0;
  std::uint32_t flags = 0;
  RequestId request_id{};
  std::uint32_t count = 0;
};

using UsageReportForm = std::variant<CountedUsageReport, UncountedUsageReport>;

struct PricedUsage {
  std::string profile_name;
  std::string model;
  std::uint64_t profile_version = 0;
  double prompt_price_per_token = 0.0;
  double completion_price_per_token = 0.0;
  RequestId request_id{};
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::uint64_t cost_microdollars = 0;
};

// The code of a report that does not belong to the request (another id, or a count of 0).
inline constexpr std::uint32_t kForeignReportCode = 255 * 256 + 1;

struct UsagePricingRefusal {
  enum class Kind : std::uint8_t { ModelMismatch, Unattributable, Cost };
  Kind kind = Kind::Unattributable;
  std::string profile_model;  // ModelMismatch
  std::string used_model;     // ModelMismatch
  std::uint32_t code = 0;     // Unattributable
  std::uint32_t detail = 0;   // Unattributable
  CostError cost;             // Cost: the conversion of the computed cost failed
  // "usage model mismatch: profile prices {} but the call used {}", "usage report cannot
  // be attributed to this request (code {}, detail {})", or the cost error's message.
  std::string message() const;
};

std::expected<PricedUsage, UsagePricingRefusal> price_usage_report(const PricingProfile& profile,
                                                                   std::string_view model_used,
                                                                   const RequestId& request_id,
                                                                   const UsageReportForm& report);

}  // namespace rudivir::morvel
