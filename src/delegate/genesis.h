// The rooted genesis of a Delegate: the minimal genesis record whose block names a
// chain-owner key, and the record's debug text.
#pragma once

#include <string>

#include "core/timestamp.h"
#include "delegate/audit_chain.h"

namespace rudivir::delegate {

// org "org-delegate-spine", the owner's public key as lower-case hex, one LlmCall
// capability, closed constraints (no tools, 4096 context tokens), no metadata and
// the capability text "cap.seed". Nothing is signed or stored.
GenesisRecord rooted_genesis(const qorv::KeyPair& owner, std::string spec_version, core::Timestamp created_at);

// GenesisRecord { block: GenesisBlock { org_id: "...", ..., constraints:
// ConstraintDimensions { ... }, metadata: {} }, spec_version: "...", capabilities: [...] }.
std::string genesis_debug_text(const GenesisRecord& record);
// AuditChainRecord { entry: LedgerEntry { ... } }: hashes as lists of byte values, an optional hash
// as None or Some(...), the content as its kind around its canonical JSON text.
std::string audit_chain_record_debug_text(const AuditChainRecord& record);

}  // namespace rudivir::delegate
