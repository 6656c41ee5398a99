// The JSON texts of the records the delegate runtime shows Python: the claims of a
// trust token and the audit-chain record. (The delegate's principal, role, scope,
// capability set and lifecycle state write through src/delegate's own codecs.)
//
// Claims: "iss", "sub", then "exp" and "nbf" only when set, "iat", "jti", then one
// member per custom claim in byte order of the names. A custom claim named like a
// registered one is written as a second member of that name, as given.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/json_text.h"
#include "qorv/ledger_entry.h"

namespace rudivir::qorv {

struct QorvJwtClaims {
  std::string iss;
  std::string sub;
  std::optional<std::int64_t> exp;  // Unix seconds
  std::optional<std::int64_t> nbf;
  std::int64_t iat = 0;
  std::string jti;
  std::map<std::string, core::JsonText> custom;
  friend bool operator==(const QorvJwtClaims&, const QorvJwtClaims&) = default;
};

std::string claims_to_json(const QorvJwtClaims& claims);

// One entry of a delegate's audit chain: {"entry": <ledger entry>}.
struct DelegateAuditChainRecord {
  LedgerEntry entry;
  friend bool operator==(const DelegateAuditChainRecord&, const DelegateAuditChainRecord&) = default;
};

std::string audit_chain_record_to_json(const DelegateAuditChainRecord& record);

}  // namespace rudivir::qorv

template <>
struct rudivir::core::RecordTraits<rudivir::qorv::DelegateAuditChainRecord> {
  using T = rudivir::qorv::DelegateAuditChainRecord;
  static constexpr std::string_view name = "DelegateAuditChainRecord";
  static constexpr auto fields = std::make_tuple(field("entry", &T::entry));
};
