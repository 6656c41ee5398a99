/*
 * Turns the outcome and the errors of a memory recall into text. A recall error picks its wording
 * by kind, and for a backend failure it hands over to the nested error, which may in turn append
 * the name of a lifetime reason. Payload fields are read according to kind, so whoever builds an
 * error must set kind together with the field that goes with it. The admitted entries of a
 * successful recall are joined into one line.
 */
#include "morvel_agents/agent_engine/memory_recall.h"

#include <fmt/format.h>

namespace rudivir::morvel_agents {

std::string_view backing_lifetime_reason_name(BackingLifetimeReason reason) noexcept {
  switch (reason) {
    case BackingLifetimeReason::ExternalPoolOrigin: return "ExternalPoolOrigin";
    case BackingLifetimeReason::PoolOptionsExposed: return "PoolOptionsExposed";
    case BackingLifetimeReason::ProviderManagedOptions: return "ProviderManagedOptions";
    case BackingLifetimeReason::UnqualifiedSqliteUri: return "UnqualifiedSqliteUri";
    case BackingLifetimeReason::CustomSqliteVfs: return "CustomSqliteVfs";
    case BackingLifetimeReason::MissingMainDatabase: return "MissingMainDatabase";
    case BackingLifetimeReason::AmbiguousMainDatabase: return "AmbiguousMainDatabase";
    case BackingLifetimeReason::BackendMismatch: return "BackendMismatch";
    case BackingLifetimeReason::UnsupportedBackend: return "UnsupportedBackend";
  }
  // The switch has no default, so a compiler can warn about an enumerator left out; a value
  // outside the enumeration ends here.
  return "UnsupportedBackend";
}

std::string MemoryBackendError::message() const {
  switch (kind) {
    case Kind::Scope: return std::string(morvel::memory_refusal_text(scope));
    case Kind::OperationFailed: return fmt::format("memory backend operation failed: {}", text);
    case Kind::CommitAcknowledgementUnavailable: return fmt::format("memory commit acknowledgement unavailable: {}", text);
    case Kind::OperationUnbound: return "memory operation does not bind this action/resource/revision";
    case Kind::NoVisibleRecord: return "no currently visible memory record";
    case Kind::RevisionNoLongerVisible: return "memory source no longer has the required visible revision";
    case Kind::DurabilityUnavailable: return "requested memory durability is unavailable on this backend";
    case Kind::LifetimeUndetermined:
      // With CustomSqliteVfs this gives "memory backing lifetime is undetermined:
      // CustomSqliteVfs".
      return fmt::format("memory backing lifetime is undetermined: {}", backing_lifetime_reason_name(lifetime));
  }
  return text;
}

std::string RecallError::message() const {
  switch (kind) {
    // The nested message is passed on unchanged, with no prefix to mark it as a backend error.
    case Kind::Backend: return backend.message();
    case Kind::Host: return std::string(morvel::memory_refusal_text(host));
    case Kind::SelectionNotDiscover: return "memory selection admission must bind the Discover action";
    case Kind::MaterializationNotMaterialize: return "memory materialization admission must bind the Materialize action";
    case Kind::ScopeMismatch: return "memory selection and materialization requests name different scopes";
    case Kind::NoMemoryPolicy: return "memory recall requires a configured memory policy";
    case Kind::Ranking: return ranking;
  }
  return ranking;
}

std::optional<std::string> recalled_memory_text(const RecallOutcome& outcome) {
  // The smaller count keeps the loop inside entries even if admitted is too large: 2 admitted of 3
  // entries renders the first two, 5 admitted of 3 renders three.
  const std::size_t n = std::min(outcome.admitted, outcome.entries.size());
  if (!outcome.recalled || n == 0) return std::nullopt;
  std::string joined;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) joined += ", ";
    joined += outcome.entries[i].first;
    joined += '/';
    joined += outcome.entries[i].second;
  }
  return fmt::format("[Recalled memory: {}]", joined);
}

}  // namespace rudivir::morvel_agents
