/*
 * Appends a delegation scope's JSON using its field table.
 */
#include "qorv/constraint_envelope.h"

namespace rudivir::qorv {

void write_delegation_scope(const DelegationScope& scope, std::string& out) { core::record_to_json(out, scope); }

}  // namespace rudivir::qorv
