/*
 * Renders the verdict of a chain walk as JSON; to_json wraps write_json, which a larger document
 * can also call to nest the verdict.
 */
#include "core/audit_log/chain_verification.h"

namespace rudivir::core {

std::string_view ChainVerificationResult::status_text() const noexcept {
  switch (status) {
    case Status::Verified: return "verified";
    case Status::Failed: return "failed";
    case Status::NotDetermined: return "not_determined";
  }
  return {};
}

void ChainVerificationResult::write_json(JsonWriter& w) const {
  w.begin_object();
  w.key("status");
  w.string(status_text());
  // An undetermined verdict writes its status alone, since a count of 0 could read as a finished
  // walk over nothing.
  if (status != Status::NotDetermined) {
    w.key("entries_checked");
    w.u64(entries_checked);
  }
  if (status == Status::Failed) {
    w.key("first_invalid_sequence");
    w.u64(first_invalid_sequence);
    w.key("error_message");
    w.string(error_message);
  }
  w.end_object();
}

std::string ChainVerificationResult::to_json() const {
  std::string out;
  JsonWriter w(out);
  write_json(w);
  return out;
}

}  // namespace rudivir::core
