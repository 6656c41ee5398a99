/*
 * Builds the JSON texts by appending to one string, claims by hand and the audit record through
 * its field table.
 */
#include "qorv/delegate_json.h"

#include "core/json_writer.h"
#include "core/record.h"

namespace rudivir::qorv {

std::string claims_to_json(const QorvJwtClaims& claims) {
  std::string out;
  out.reserve(128);
  core::JsonWriter w(out);
  w.begin_object();
  w.key("iss");
  w.string(claims.iss);
  w.key("sub");
  w.string(claims.sub);
  // An unset time leaves its member out rather than writing null.
  if (claims.exp) {
    w.key("exp");
    w.i64(*claims.exp);
  }
  if (claims.nbf) {
    w.key("nbf");
    w.i64(*claims.nbf);
  }
  w.key("iat");
  w.i64(claims.iat);
  w.key("jti");
  w.string(claims.jti);
  for (const auto& [name, value] : claims.custom) {
    w.key(name);
    // The value is already JSON text; quoting it would turn 5 into "5".
    w.raw(value.text());
  }
  w.end_object();
  return out;
}

std::string audit_chain_record_to_json(const DelegateAuditChainRecord& record) {
  std::string out;
  out.reserve(128);
  core::record_to_json(out, record);
  return out;
}

}  // namespace rudivir::qorv
