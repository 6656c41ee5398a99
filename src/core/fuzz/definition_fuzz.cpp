// Fuzz target for the readers of workflow definitions and the records inside them
// (termination conditions, retry policies, templates): every input reads or fails
// cleanly, and whatever reads writes and reads back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/retry_policy.h"
#include "core/template.h"
#include "core/termination.h"
#include "core/workflow_definition.h"

namespace {

using namespace rudivir::core;

template <class T>
void check_round_trip(std::string_view text) {
  auto first = T::from_json(text);
  if (!first) return;
  std::string once = first->to_json();
  auto again = T::from_json(once);
  if (!again || again->to_json() != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_round_trip<WorkflowDefinition>(text);
  check_round_trip<TerminationCondition>(text);
  check_round_trip<RetryPolicy>(text);
  if (auto t = WorkflowTemplate::from_json(text)) {
    (void)t->parameters();
    (void)t->instantiate(ValueMap());
  }
  return 0;
}
