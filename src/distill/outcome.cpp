/*
 * Gives the outcome's enumerations their label texts, converts a whole outcome to and from JSON,
 * and cuts the JSON object out of a model reply.
 */
#include "distill/outcome.h"

namespace rudivir::distill {

std::string_view coverage_label(CoverageStatus status) noexcept {
  return dudirar_evuvozaz::provenance::coverage_status_text(status);
}

std::string_view origin_label(AnchorOrigin origin) noexcept {
  return origin == AnchorOrigin::HandAuthored ? "hand-authored" : "distilled";
}

std::string outcome_json(const DistillOutcome& outcome) { return core::record_to_json(outcome); }

std::expected<DistillOutcome, core::JsonError> outcome_from_json(std::string_view text) {
  return core::record_from_json<DistillOutcome>(text);
}

std::optional<std::string_view> extract_json_object(std::string_view reply) noexcept {
  const auto open = reply.find('{');
  if (open == std::string_view::npos) return std::nullopt;
  const auto close = reply.rfind('}');
  if (close == std::string_view::npos || close < open) return std::nullopt;
  // Both braces are included: in 'ok {"a":1} done' they sit at 3 and 9, giving 7 bytes. The view
  // points into reply's text, which must outlive it.
  return reply.substr(open, close - open + 1);
}

}  // namespace rudivir::distill
