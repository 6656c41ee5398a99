// The display texts of the store values that reach users through log fields and reprs.
#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/durability/dlq_error.h"
#include "core/durability/durability_error.h"
#include "stores/idempotency_store.h"
#include "stores/infra_config.h"

namespace rudivir::stores {
namespace {

// Pins the exact wording that infra_level_description() and the to_string() methods of the error
// types produce, by comparing each with a literal in one table.
TEST(StoreDisplayTextsTest, EveryVariant) {
  // The IO case depends on the platform: its message and the number 2 are those of ENOENT on
  // Linux. Storage and serialization errors read the same for DurabilityError and
  // IdempotencyError, while a DlqError storage failure has its own "DLQ error" prefix.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(infra_level_description(InfraLevel::InMemory)), "Level 0 (in-memory)"},
      {std::string(infra_level_description(InfraLevel::LocalFile)), "Level 0.5 (local file)"},
      {std::string(infra_level_description(InfraLevel::SharedState)), "Level 1 (shared state)"},
      {std::string(infra_level_description(InfraLevel::MultiWorker)), "Level 2 (multi-worker)"},
      {core::DlqError::full(100).to_string(), "dead letter queue is full (capacity: 100)"},
      {core::DlqError::storage("disk gone").to_string(), "DLQ error: disk gone"},
      {core::DurabilityError::io(std::make_error_code(std::errc::no_such_file_or_directory)).to_string(),
       "IO error: No such file or directory (os error 2)"},
      {core::DurabilityError::serialization("bad row").to_string(), "serialization error: bad row"},
      {core::DurabilityError::storage("locked").to_string(), "storage error: locked"},
      {IdempotencyError::serialization("bad row").to_string(), "serialization error: bad row"},
      {IdempotencyError::storage("locked").to_string(), "storage error: locked"},
  };
  // A mismatch does not stop the loop, so one run reports every differing text.
  for (const auto& [text, expected] : cases) EXPECT_EQ(text, expected);
}

}  // namespace
}  // namespace rudivir::stores
