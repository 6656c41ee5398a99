// Extensions: the runtime's map of typed values, at most one per type, that runs
// look up by type: TenantId (the tenant of every run: history records and
// idempotency keys), AgentId (the agent named in history records) and
// RedactionPolicy (output keys hidden in history entries and dead-letter payloads)
// are the runtime's own; callers may store values of any other type. Every node of a
// run sees the map as the run started through ExecutionContext::extensions.
//
//   rt->set_extension(TenantId{"acme"});
//   auto rt = Runtime::builder(config, registry).extension(TenantId{"acme"}).build();
//   if (auto tenant = rt->extension<TenantId>()) use(tenant->value);
#pragma once

#include <string>

#include "core/extensions.h"

namespace rudivir::runtime {

// The tenant every run of a runtime belongs to; one runtime serves one tenant.
struct TenantId {
  std::string value;
  friend bool operator==(const TenantId&, const TenantId&) = default;
};

// The agent a runtime acts for, recorded in run history.
struct AgentId {
  std::string value;
  friend bool operator==(const AgentId&, const AgentId&) = default;
};

// The type-keyed map lives in core so that a node's ExecutionContext can carry it.
using Extensions = core::Extensions;

}  // namespace rudivir::runtime
