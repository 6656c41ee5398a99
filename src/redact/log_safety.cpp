/*
 * Renders errors for logs by chaining redaction passes: driver values first, then paths and
 * certificate subjects for driver errors the database did not report, then URL credentials. Cause
 * chains reuse the same rendering link by link.
 */
#include "redact/log_safety.h"

#include "redact/driver_error_redact.h"
#include "redact/path_redact.h"
#include "redact/url_mask.h"

namespace rudivir::redact {
namespace {

constexpr std::string_view kCauseSeparator = " -> ";

std::string render(const DriverErrorView& error, std::string_view text, bool detailed) {
  // A code is ignored unless the server reported the error, so client-side failures get plain
  // redact_driver_error.
  const std::optional<std::string_view> sqlstate =
      error.database_reported ? error.sqlstate : std::nullopt;
  std::string safe = redact_by_sqlstate(text, sqlstate, detailed);
  if (!error.database_reported) safe = redact_paths_and_subjects(safe);
  return mask_url_credentials(safe);
}

}  // namespace

std::string log_safe_driver_error(const DriverErrorView& error) {
  return render(error, error.message, false);
}

std::string log_safe_driver_error_debug(const DriverErrorView& error) {
  return render(error, error.detailed, true);
}

std::string log_safe_error(const ErrorView& error) {
  if (error.driver) return log_safe_driver_error(*error.driver);
  return mask_url_credentials(redact_driver_error(error.message));
}

std::string log_safe_cause_chain(std::span<const ErrorView> chain) {
  std::string out;
  if (chain.empty() || chain.front().driver) return out;
  for (const ErrorView& cause : chain.subspan(1)) {
    out.append(kCauseSeparator);
    out.append(log_safe_error(cause));
    // For a chain of A, B, a driver error D and E, the result holds B and D; E is left out.
    if (cause.driver) break;
  }
  return out;
}

}  // namespace rudivir::redact
