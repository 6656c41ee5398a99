/*
 * Builds an entry from three texts it takes over by move and stamps the failure time during the
 * call, before any push.
 */
#include "stores/dead_letter_entry.h"

#include "core/durability/utc_text.h"

namespace rudivir::stores {

DeadLetterEntry DeadLetterEntry::create(std::string run_id, std::string workflow_hash, std::string error) {
  DeadLetterEntry entry;
  entry.run_id = std::move(run_id);
  entry.workflow_hash = std::move(workflow_hash);
  entry.error = std::move(error);
  entry.failed_at = core::utc_now_text();
  return entry;
}

}  // namespace rudivir::stores
