/*
 * Turns a usage report into a priced record or a refusal. The model is compared first, then the
 * report's form decides the path: an uncounted report ends in a refusal whatever it holds, while a
 * counted one is priced once its request id matches and its count is 1. A cost that cannot be
 * converted from dollars to microdollars is refused too.
 */
#include "morvel/usage_pricing.h"

#include <fmt/format.h>

#include "morvel/cost_tracker.h"

namespace rudivir::morvel {
namespace {

UsagePricingRefusal unattributable(std::uint32_t code, std::uint32_t detail) {
  UsagePricingRefusal r{UsagePricingRefusal::Kind::Unattributable};
  r.code = code;
  r.detail = detail;
  return r;
}

}  // namespace

std::string UsagePricingRefusal::message() const {
  switch (kind) {
    case Kind::ModelMismatch:
      return fmt::format("usage model mismatch: profile prices {} but the call used {}", profile_model, used_model);
    case Kind::Unattributable:
      return fmt::format("usage report cannot be attributed to this request (code {}, detail {})", code, detail);
    case Kind::Cost: return cost.message();
  }
  return {};
}

std::expected<PricedUsage, UsagePricingRefusal> price_usage_report(const PricingProfile& profile,
                                                                   std::string_view model_used,
                                                                   const RequestId& request_id,
                                                                   const UsageReportForm& report) {
  if (model_used != profile.model) {
    UsagePricingRefusal r{UsagePricingRefusal::Kind::ModelMismatch};
    r.profile_model = profile.model;
    r.used_model = std::string(model_used);
    return std::unexpected(std::move(r));
  }
  if (const auto* u = std::get_if<UncountedUsageReport>(&report)) {
    // Code 3 gives 3 * 256 + 1 = 769. Code 255 gives 65281, equal to kForeignReportCode, and the
    // detail then tells them apart: 1 here, 0 for a foreign report.
    const std::uint32_t own = static_cast<std::uint32_t>(u->code) * 256 + 1;
    // Flags are tested before identity, so a foreign report with flags other than 1 is refused
    // under its own code.
    if (u->flags != 1) return std::unexpected(unattributable(own, 1));
    if (u->request_id != request_id || u->count == 0) return std::unexpected(unattributable(kForeignReportCode, 0));
    if (u->count >= 2) return std::unexpected(unattributable(0, u->count - 1));
    return std::unexpected(unattributable(own, 1));
  }
  const auto& c = std::get<CountedUsageReport>(report);
  if (c.request_id != request_id || c.count == 0) return std::unexpected(unattributable(kForeignReportCode, 0));
  // The detail is the number of surplus requests: a count of 3 gives code 0, detail 2.
  if (c.count >= 2) return std::unexpected(unattributable(0, c.count - 1));
  // 1000 prompt tokens at 0.000002 and 500 completion tokens at 0.000004 cost 0.002 + 0.002 =
  // 0.004 dollars. total_tokens takes no part and is copied into the result as reported.
  const double cost = profile.prompt_price_per_token * static_cast<double>(c.prompt_tokens) +
                      profile.completion_price_per_token * static_cast<double>(c.completion_tokens);
  auto micro = dollars_to_microdollars(cost, "computed request cost");
  if (!micro) {
    UsagePricingRefusal r{UsagePricingRefusal::Kind::Cost};
    r.cost = std::move(micro.error());
    return std::unexpected(std::move(r));
  }
  return PricedUsage{profile.name,     profile.model,      profile.version,     profile.prompt_price_per_token,
                     profile.completion_price_per_token, request_id,          c.prompt_tokens,
                     c.completion_tokens, c.total_tokens,  *micro};
}

}  // namespace rudivir::morvel
