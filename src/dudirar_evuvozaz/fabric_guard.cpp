/*
 * Tests a write against the closed flag and then for a body, and turns each refusal into a counter
 * step, a log entry and a config error.
 */
#include "dudirar_evuvozaz/fabric_guard.h"

#include <fmt/format.h>

#include "core/log.h"

namespace rudivir::dudirar_evuvozaz {

std::expected<void, VuzuvozuError> fabric_write_guard(FabricIntegrityCounters& counters, const FabricWrite& write) {
  constexpr std::string_view kTarget = "dudirar_evuvozaz::fabric_middleware";
  // Tested first, so after closing even a delete is refused, and a write without a body counts as
  // write-after-close only.
  if (counters.closed.load()) {
    counters.write_after_close_refusals.fetch_add(1);
    RUDIVIR_LOG(core::LogLevel::Error, kTarget, "fabric_integrity.write_after_close", {"operation", write.operation},
                {"model", write.model});
    return std::unexpected(
        VuzuvozuError::config(fmt::format("fabric is closed; cannot perform {} on {}", write.operation, write.model)));
  }
  // Names are matched whole, so a delete under another name still needs a body.
  for (std::string_view exempt : {"delete", "delete_opt", "bulk_delete", "delete_by_filter"}) {
    if (write.operation == exempt) return {};
  }
  if (write.has_body) return {};
  counters.null_body_refusals.fetch_add(1);
  RUDIVIR_LOG(core::LogLevel::Warn, kTarget, "fabric_integrity.null_body_on_write", {"operation", write.operation},
              {"model", write.model});
  return std::unexpected(VuzuvozuError::config(
      fmt::format("fabric integrity: {} on {} received empty body; refusing to write", write.operation, write.model)));
}

}  // namespace rudivir::dudirar_evuvozaz
