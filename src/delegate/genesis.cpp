/*
 * Builds a genesis record in memory for an owner key, and renders genesis and audit-chain records
 * as debug text. Each renderer drives a DebugWriter that fills a local string, so the order of
 * calls fixes the layout, and every begin call needs its matching end before the enclosing level
 * continues. Nested values go through the file-local helpers, which write only a value and rely on
 * the caller to have named the field first.
 */
#include "delegate/genesis.h"

#include "core/debug_text.h"

namespace rudivir::delegate {

GenesisRecord rooted_genesis(const qorv::KeyPair& owner, std::string spec_version, core::Timestamp created_at) {
  GenesisRecord record;
  record.block.org_id = "org-delegate-spine";
  record.block.public_key_hex = qorv::to_hex(crypto::ByteView(owner.public_key));
  record.block.created_at = created_at;
  record.block.capabilities = {qorv::ActionType::LlmCall};
  // Sets the optional to an empty list, which is not the same as leaving it unset:
  // write_constraints shows this one as Some with an empty list, and an unset one as None.
  record.block.constraints.allowed_tools = std::vector<std::string>{};
  record.block.constraints.max_context_tokens = 4096;
  record.spec_version = std::move(spec_version);
  record.capabilities = {"cap.seed"};
  return record;
}

namespace {

void write_strings(core::DebugWriter& w, const std::vector<std::string>& texts) {
  w.begin_list();
  for (const auto& t : texts) {
    w.entry();
    w.str(t);
  }
  w.end();
}

// The names and their order are spelled out by hand, so a new constraint dimension stays out of
// the debug text until it is added here.
void write_constraints(core::DebugWriter& w, const qorv::ConstraintDimensions& c) {
  w.begin_struct("ConstraintDimensions");
  w.field("allow_network");
  w.boolean(c.allow_network);
  w.field("allow_filesystem");
  w.boolean(c.allow_filesystem);
  w.field("allow_code_execution");
  w.boolean(c.allow_code_execution);
  w.field("allow_state_mutation");
  w.boolean(c.allow_state_mutation);
  w.field("allow_delegation");
  w.boolean(c.allow_delegation);
  w.field("max_context_tokens");
  w.unsigned_integer(c.max_context_tokens);
  w.field("allowed_tools");
  if (c.allowed_tools) {
    // The Some wrapper needs its own end; the one inside write_strings closes only the list.
    w.begin_some();
    write_strings(w, *c.allowed_tools);
    w.end();
  } else {
    w.none();
  }
  w.field("reasoning_required");
  w.boolean(c.reasoning_required);
  w.end();
}

}  // namespace

std::string genesis_debug_text(const GenesisRecord& record) {
  std::string out;
  core::DebugWriter w(out, false);
  const auto& b = record.block;
  w.begin_struct("GenesisRecord");
  w.field("block");
  w.begin_struct("GenesisBlock");
  w.field_str("org_id", b.org_id);
  w.field_str("public_key_hex", b.public_key_hex);
  w.field_raw("created_at", core::format_rfc3339(b.created_at));
  w.field("capabilities");
  w.begin_list();
  for (auto kind : b.capabilities) {
    w.entry();
    // Enum names go in raw, without quotes, unlike the record-level capabilities below, which are
    // strings and go through write_strings.
    w.raw(qorv::enum_name(kind));
  }
  w.end();
  w.field("constraints");
  write_constraints(w, b.constraints);
  w.field("metadata");
  w.begin_map();
  for (const auto& [key, value] : b.metadata) {
    w.entry();
    w.str(key);
    w.map_value();
    w.str(value);
  }
  w.end();
  // The end before this one closes the metadata map; this one closes GenesisBlock, so that
  // spec_version lands in the outer record.
  w.end();
  w.field_str("spec_version", record.spec_version);
  w.field("capabilities");
  write_strings(w, record.capabilities);
  w.end();
  return out;
}

namespace {

// A digest as the list of its 32 byte values.
void write_hash(core::DebugWriter& w, const qorv::Hash32& hash) {
  w.begin_list();
  for (std::uint8_t byte : hash) {
    w.entry();
    w.unsigned_integer(byte);
  }
  w.end();
}

}  // namespace

std::string audit_chain_record_debug_text(const AuditChainRecord& record) {
  std::string out;
  core::DebugWriter w(out, false);
  const qorv::LedgerEntry& e = record.entry;
  w.begin_struct("AuditChainRecord");
  w.field("entry");
  w.begin_struct("LedgerEntry");
  w.field_raw("entry_id", e.entry_id.hyphenated());
  w.field("sequence");
  w.unsigned_integer(e.sequence);
  w.field("prev_entry_hash");
  if (e.prev_entry_hash) {
    w.begin_some();
    write_hash(w, *e.prev_entry_hash);
    w.end();
  } else {
    w.none();
  }
  w.field("entry_hash");
  write_hash(w, e.entry_hash);
  w.field("content");
  // These defaults belong to the evidence branch, which sets only the body; the other two branches
  // replace the kind as well.
  std::string_view kind = "Evidence";
  std::string body;
  if (const auto* evidence = std::get_if<qorv::EvidenceContent>(&e.content)) {
    body = std::string(evidence->value.text());
  } else if (const auto* policy = std::get_if<qorv::PolicyDecisionContent>(&e.content)) {
    kind = "PolicyDecision";
    body = std::string(policy->value.text());
  } else {
    kind = "TrustBlock";
    // The last branch assumes a TrustBlock: std::get throws std::bad_variant_access if the content
    // holds anything else.
    body = core::record_to_json(std::get<qorv::TrustBlock>(e.content));
  }
  w.begin_tuple(kind);
  w.entry();
  // The body is already JSON text, so it is written raw; as a string it would be quoted and
  // escaped a second time.
  w.raw(body);
  w.end();
  w.field_raw("timestamp", core::format_rfc3339(e.timestamp));
  w.end();
  w.end();
  return out;
}

}  // namespace rudivir::delegate
