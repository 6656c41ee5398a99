/*
 * Runs one GDPR operation for one user against the process-wide consent, request and audit stores.
 * execute reads the inputs, starts a result holding the user id, and the branch for the operation
 * reads or changes the stores before outputs() packs the result, the compliant flag and the
 * actions taken. Each branch except audit_trail also appends an audit entry, and a failure to do
 * so fails the run. Store steps lock separately, so a branch made of several steps can interleave
 * with other runs.
 */
#include "nodes/enterprise/gdpr_compliance_node.h"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "nodes/edge/edge_support.h"
#include "nodes/enterprise/enterprise_stores.h"
#include "nodes/enterprise/enterprise_support.h"

namespace rudivir::nodes::enterprise {

namespace {

using core::NodeError;
using core::Value;
using core::ValueMap;
using PT = core::ParamType::Kind;

std::vector<core::ParamDef> input_list() {
  return {
      make_param("operation", PT::String, "GDPR operation type", true),
      make_param("user_id", PT::String, "User identifier", true),
      make_param("consent_type", PT::String, "Type of consent (marketing, analytics, etc.)"),
      make_param("request_type", PT::String, "Type of DSAR (access, rectification, erasure)"),
  };
}

std::vector<core::ParamDef> output_list() {
  return {
      make_param("result", PT::Object, "Operation result details"),
      make_param("compliant", PT::Boolean, "Whether the operation is GDPR compliant"),
      make_param("actions_taken", core::ParamType::array_of(PT::String), "List of actions performed"),
  };
}

Value time_value(std::uint64_t secs) { return Value(secs); }

// Appends one entry under a fresh random id, so entries do not replace each other. The only
// failure passed back is that of drawing the id, in which case nothing is stored.
std::expected<void, NodeError> append_gdpr_audit_entry(const std::string& user_id, std::string_view operation,
                                                       std::string details) {
  auto entry_id = fresh_identifier();
  if (!entry_id) return std::unexpected(std::move(entry_id.error()));
  // The id is copied into the entry here, because the next statement moves the original away as
  // the key.
  GdprAuditEntry entry{*entry_id, user_id, std::string(operation), std::move(details), enterprise_now_secs()};
  gdpr_audit_log().insert_or_assign(std::move(*entry_id), std::move(entry));
  return {};
}

// Packs the three declared outputs. It returns an expected only so that callers can return its
// value directly; it has no error path of its own.
std::expected<ValueMap, NodeError> outputs(ValueMap result, bool compliant,
                                           std::initializer_list<std::string_view> actions) {
  core::ValueArray taken;
  for (std::string_view action : actions) taken.emplace_back(action);
  ValueMap out;
  out.insert("result", Value(std::move(result)));
  out.insert("compliant", Value(compliant));
  out.insert("actions_taken", Value(std::move(taken)));
  return out;
}

}  // namespace

core::NodeMetadata GDPRComplianceNode::metadata() {
  return enterprise_metadata(kTypeName, "GDPR compliance operations: consent, DSAR, erasure, portability, audit",
                             input_list(), output_list(), {"enterprise", "gdpr", "compliance", "privacy"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> GDPRComplianceNode::create(ValueMap) {
  return std::make_unique<GDPRComplianceNode>();
}

GDPRComplianceNode::GDPRComplianceNode() : LibraryNode(input_list(), output_list()) {}

std::expected<ValueMap, NodeError> GDPRComplianceNode::execute(const core::ExecutionContext&, ValueMap inputs) const {
  auto operation_input = edge::require_string_input(inputs, "operation");
  if (!operation_input) return std::unexpected(std::move(operation_input.error()));
  auto user_input = edge::require_string_input(inputs, "user_id");
  if (!user_input) return std::unexpected(std::move(user_input.error()));
  const std::string_view operation = *operation_input;
  const std::string user_id(*user_input);
  // Both defaults are filled in for every operation, though each is used by some branches only. A
  // consent granted without a type is stored as "general", and a check without a type looks for
  // that same one.
  const std::string consent_type(edge::optional_string_input(inputs, "consent_type").value_or("general"));
  const std::string request_type(edge::optional_string_input(inputs, "request_type").value_or("access"));

  ValueMap result;
  result.insert("user_id", Value(user_id));

  if (operation == "consent_check") {
    // Stays false when no record is found, so an unknown user or consent type reads as no consent.
    bool has_consent = false;
    consent_registry().find_shared(pair_key(user_id, consent_type),
                                   [&](const std::string&, const ConsentRecord& record) { has_consent = record.granted; });
    auto logged = append_gdpr_audit_entry(user_id, operation,
                                          fmt::format("Checked consent for {}: {}", consent_type, has_consent));
    if (!logged) return std::unexpected(std::move(logged.error()));
    result.insert("consent_type", Value(consent_type));
    result.insert("has_consent", Value(has_consent));
    // The one operation whose compliant flag can be false: it repeats the answer of the check.
    return outputs(std::move(result), has_consent, {"consent_verified"});
  }
  if (operation == "grant_consent") {
    const std::uint64_t now = enterprise_now_secs();
    // User "u1" with "marketing" is stored under "2:u1:marketing". Granting again replaces that
    // record and its timestamp. The record is written before the audit entry, so an error from the
    // audit step leaves the consent in place.
    consent_registry().insert_or_assign(pair_key(user_id, consent_type), ConsentRecord{user_id, consent_type, now, true});
    auto logged = append_gdpr_audit_entry(user_id, operation, fmt::format("Consent granted for {}", consent_type));
    if (!logged) return std::unexpected(std::move(logged.error()));
    result.insert("consent_type", Value(consent_type));
    result.insert("granted", Value(true));
    result.insert("timestamp", time_value(now));
    return outputs(std::move(result), true, {"consent_recorded"});
  }
  if (operation == "data_subject_request") {
    auto request_id = fresh_identifier();
    if (!request_id) return std::unexpected(std::move(request_id.error()));
    // One reading serves both the stored request and the created_at output, so the two agree.
    const std::uint64_t now = enterprise_now_secs();
    // The request id is both the key and a field, which lets a walk over the store report it
    // without looking at the key.
    dsar_registry().insert_or_assign(*request_id, DataSubjectRequest{*request_id, user_id, request_type, "pending", now});
    auto logged = append_gdpr_audit_entry(user_id, operation,
                                          fmt::format("DSAR created: type={}, id={}", request_type, *request_id));
    if (!logged) return std::unexpected(std::move(logged.error()));
    result.insert("request_id", Value(*request_id));
    result.insert("request_type", Value(request_type));
    result.insert("status", Value("pending"));
    result.insert("created_at", time_value(now));
    return outputs(std::move(result), true, {"dsar_created", "audit_logged"});
  }
  if (operation == "right_to_erasure") {
    // Keys are gathered first and erased after the walk, so the visitor never changes the store it
    // is walking. The two steps are not atomic: a consent granted under a new key in between
    // stays, and one renewed under a gathered key is erased. The walk compares the record's
    // user_id because a key can be built only with the consent type known.
    std::vector<std::string> keys;
    consent_registry().for_each_shared([&](const std::string& key, const ConsentRecord& record) {
      if (record.user_id == user_id) keys.push_back(key);
    });
    for (const std::string& key : keys) consent_registry().erase(key);
    // Reports the number of keys gathered, not the results of the erase calls. With no match it is
    // 0 and the operation still succeeds.
    auto logged = append_gdpr_audit_entry(user_id, operation,
                                          fmt::format("Erasure completed: removed {} consent record(s)", keys.size()));
    if (!logged) return std::unexpected(std::move(logged.error()));
    result.insert("records_removed", Value(static_cast<std::int64_t>(keys.size())));
    result.insert("erasure_confirmed", Value(true));
    return outputs(std::move(result), true, {"consent_records_removed", "erasure_confirmed", "audit_logged"});
  }
  if (operation == "data_portability") {
    // Filled by two walks, one store after the other, so the export is not a snapshot of a single
    // moment. Both walks pass over every user's records, so their cost grows with the whole store,
    // not with this user's share.
    core::ValueArray consents, requests;
    consent_registry().for_each_shared([&](const std::string&, const ConsentRecord& record) {
      if (record.user_id != user_id) return;
      ValueMap item;
      item.insert("consent_type", Value(record.consent_type));
      item.insert("granted", Value(record.granted));
      item.insert("timestamp", time_value(record.timestamp));
      consents.emplace_back(std::move(item));
    });
    dsar_registry().for_each_shared([&](const std::string&, const DataSubjectRequest& request) {
      if (request.user_id != user_id) return;
      ValueMap item;
      item.insert("request_id", Value(request.request_id));
      item.insert("request_type", Value(request.request_type));
      item.insert("status", Value(request.status));
      item.insert("created_at", time_value(request.created_at));
      requests.emplace_back(std::move(item));
    });
    // Logged after both walks but before the data is handed out: if the entry cannot be written,
    // the run fails and exports nothing.
    auto logged = append_gdpr_audit_entry(user_id, operation, "User data exported");
    if (!logged) return std::unexpected(std::move(logged.error()));
    ValueMap data;
    data.insert("consents", Value(std::move(consents)));
    data.insert("data_subject_requests", Value(std::move(requests)));
    result.insert("format", Value("json"));
    result.insert("data", Value(std::move(data)));
    return outputs(std::move(result), true, {"data_exported", "audit_logged"});
  }
  if (operation == "audit_trail") {
    // Entries are taken in the order the store yields them and are not sorted by time here; a
    // reader who needs a sequence must order them by timestamp. Reading the trail adds no entry to
    // it, so repeated reads do not make it grow.
    core::ValueArray entries;
    gdpr_audit_log().for_each_shared([&](const std::string&, const GdprAuditEntry& entry) {
      if (entry.user_id != user_id) return;
      ValueMap item;
      item.insert("entry_id", Value(entry.entry_id));
      item.insert("operation", Value(entry.operation));
      item.insert("details", Value(entry.details));
      item.insert("timestamp", time_value(entry.timestamp));
      entries.emplace_back(std::move(item));
    });
    // The count has to be taken before the next line moves the array away.
    result.insert("entry_count", Value(static_cast<std::int64_t>(entries.size())));
    result.insert("entries", Value(std::move(entries)));
    return outputs(std::move(result), true, {"audit_trail_retrieved"});
  }
  // Reached only when no branch matched, so an unknown operation changes no store and leaves no
  // audit entry.
  return std::unexpected(edge::unknown_operation(
      operation,
      "consent_check, grant_consent, data_subject_request, right_to_erasure, data_portability, or audit_trail"));
}

}  // namespace rudivir::nodes::enterprise
