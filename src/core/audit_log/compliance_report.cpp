/*
 * Serialises a compliance report as indented JSON: small helpers write times and count maps, while
 * the chain verdict writes its own nested object into the same writer.
 */
#include "core/audit_log/compliance_report.h"

#include <exception>

#include "core/json_writer.h"

namespace rudivir::core {

namespace {

void write_time(JsonWriter& w, std::string_view key, Timestamp t) {
  w.key(key);
  w.string(format_rfc3339(t, Rfc3339Fraction::Auto, Rfc3339Zone::Z));
}

void write_counts(JsonWriter& w, std::string_view key, const std::map<std::string, std::uint64_t>& counts) {
  w.key(key);
  w.begin_object();
  // std::map iterates in key order, so equal counts give the same text.
  for (const auto& [k, n] : counts) {
    w.key(k);
    w.u64(n);
  }
  w.end_object();
}

}  // namespace

std::string AuditComplianceReport::to_json() const {
  try {
    // The text is built locally, so an exception part-way discards it and the caller gets a
    // complete document or "{}".
    std::string out;
    JsonWriter w(out, /*pretty=*/true);
    w.begin_object();
    write_time(w, "generated_at", generated_at);
    write_time(w, "period_start", period_start);
    write_time(w, "period_end", period_end);
    w.key("total_entries");
    w.u64(total_entries);
    w.key("chain_verification");
    chain_verification.write_json(w);
    write_counts(w, "event_summary", event_summary);
    write_counts(w, "actor_summary", actor_summary);
    w.key("violation_count");
    w.u64(violation_count);
    w.key("legal_holds_active");
    w.u64(legal_holds_active);
    w.end_object();
    return out;
  } catch (const std::exception&) {
    return "{}";
  }
}

}  // namespace rudivir::core
