// The memory-recall hook of a model-backed agent: what a recall yields and the errors a
// recall may end with. A missing memory policy means "nothing recalled"; every other
// error holds the run.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morvel/memory_refusal.h"

namespace rudivir::morvel_agents {

struct RecallOutcome {
  bool recalled = false;
  std::vector<std::pair<std::string, std::string>> entries;
  std::size_t admitted = 0;  // at most entries.size(); the rest are not used
};

enum class BackingLifetimeReason : std::uint8_t {
  ExternalPoolOrigin,
  PoolOptionsExposed,
  ProviderManagedOptions,
  UnqualifiedSqliteUri,
  CustomSqliteVfs,
  MissingMainDatabase,
  AmbiguousMainDatabase,
  BackendMismatch,
  UnsupportedBackend,
};
std::string_view backing_lifetime_reason_name(BackingLifetimeReason reason) noexcept;

struct MemoryBackendError {
  enum class Kind : std::uint8_t {
    Scope,
    OperationFailed,
    CommitAcknowledgementUnavailable,
    OperationUnbound,
    NoVisibleRecord,
    RevisionNoLongerVisible,
    DurabilityUnavailable,
    LifetimeUndetermined,
  };
  Kind kind = Kind::OperationFailed;
  morvel::MemoryRefusalKind scope = morvel::MemoryRefusalKind::StorageUnavailable;  // Scope
  std::string text;  // OperationFailed, CommitAcknowledgementUnavailable
  BackingLifetimeReason lifetime = BackingLifetimeReason::UnsupportedBackend;
  std::string message() const;
};

struct RecallError {
  enum class Kind : std::uint8_t {
    Backend,
    Host,
    SelectionNotDiscover,
    MaterializationNotMaterialize,
    ScopeMismatch,
    NoMemoryPolicy,
    Ranking,
  };
  Kind kind = Kind::NoMemoryPolicy;
  MemoryBackendError backend;  // Backend
  morvel::MemoryHostRefusal host = morvel::MemoryHostRefusal::HostDeniedOperation;  // Host
  std::string ranking;  // Ranking: the ranking error's own message
  // "memory recall requires a configured memory policy", ...
  std::string message() const;
};

class MemoryRecall {
 public:
  virtual ~MemoryRecall() = default;
  virtual boost::asio::awaitable<std::expected<RecallOutcome, RecallError>> recall(std::string task) const = 0;
};

// "[Recalled memory: a/b, c/d]" of the admitted entries; nothing when none is admitted.
std::optional<std::string> recalled_memory_text(const RecallOutcome& outcome);

}  // namespace rudivir::morvel_agents
