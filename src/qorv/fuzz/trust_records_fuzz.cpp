// Fuzz target for the trust records' readers: every record must read or fail cleanly
// from text and from a parsed JSON value, and what reads must write and read back to the
// same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json_text.h"
#include "core/record.h"
#include "qorv/constraint_envelope.h"
#include "qorv/ledger_entry.h"
#include "qorv/lineage_records.h"
#include "qorv/multi_sig.h"
#include "qorv/reasoning_trace.h"
#include "qorv/value_reader.h"

namespace {

using namespace rudivir;

template <class T>
void probe(std::string_view text, const std::optional<core::JsonText>& value) {
  auto from_text = core::record_from_json<T>(text);
  if (from_text) {
    std::string once = core::record_to_json(*from_text);
    auto again = core::record_from_json<T>(once);
    if (!again || core::record_to_json(*again) != once) std::abort();
  } else if (from_text.error().message.empty()) {
    std::abort();
  }
  if (value) {
    auto from_value = qorv::record_from_value<T>(*value);
    if (!from_value && from_value.error().empty()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<core::JsonText> value;
  if (auto parsed = core::JsonText::parse(text)) value = std::move(*parsed);
  probe<qorv::ConstraintEnvelope>(text, value);
  probe<qorv::LedgerEntry>(text, value);
  probe<qorv::DelegationRecord>(text, value);
  probe<qorv::TrustLineageChain>(text, value);
  probe<qorv::ReasoningTrace>(text, value);
  probe<qorv::MultiSigPolicy>(text, value);
  probe<qorv::MultiSigBundle>(text, value);
  probe<qorv::TemporalConstraints>(text, value);
  return 0;
}
