// An append-only, hash-linked ledger of trust events held in memory. Each entry's hash
// is the canonical audit-anchor hash over its id, sequence, predecessor's hash, actor,
// action, time and content, so edits, reordering and gaps show on a walk. A retention
// limit evicts the oldest entry and remembers its hash for the next oldest to link to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/timestamp.h"
#include "core/uuid.h"
#include "qorv/clock.h"
#include "qorv/ledger_entry.h"
#include "qorv/qorv_error.h"

namespace rudivir::qorv {

inline constexpr std::size_t kDefaultLedgerRetention = 10'000;

// The hash of an entry from its fields (its stored entry_hash is not read).
std::expected<Hash32, QorvError> ledger_entry_hash(const core::Uuid& entry_id, std::uint64_t sequence,
                                                   const LedgerEntryContent& content,
                                                   const std::optional<Hash32>& prev_entry_hash,
                                                   core::Timestamp timestamp);

// The walk of verify_integrity over entries oldest first; ChainIntegrity at the first
// broken link, sequence or hash.
std::expected<std::optional<std::uint64_t>, QorvError> verify_ledger_entries(
    const std::deque<LedgerEntry>& entries, const std::optional<Hash32>& last_evicted_hash);

class InMemoryLedger {
 public:
  explicit InMemoryLedger(std::size_t retention_limit = kDefaultLedgerRetention, Clock clock = system_clock());
  // A ledger holding entries read back from elsewhere (a snapshot), oldest first, with the
  // hash the oldest must link to; appends continue after the last. Nothing is checked
  // here: verify_integrity tells whether the entries still hold.
  InMemoryLedger(std::deque<LedgerEntry> entries, std::optional<Hash32> last_evicted_hash,
                 std::size_t retention_limit = kDefaultLedgerRetention, Clock clock = system_clock());

  // The new entry's id. A failed hash changes nothing: no eviction, no sequence used.
  boost::asio::awaitable<std::expected<core::Uuid, QorvError>> append(LedgerEntryContent content);
  boost::asio::awaitable<std::expected<std::optional<LedgerEntry>, QorvError>> get_entry(const core::Uuid& id);
  // Entries with start <= timestamp <= end, oldest first.
  boost::asio::awaitable<std::expected<std::vector<LedgerEntry>, QorvError>> entries_between(core::Timestamp start,
                                                                                            core::Timestamp end);
  // The number of entries walked, or none (not determined) for an empty ledger.
  boost::asio::awaitable<std::expected<std::optional<std::uint64_t>, QorvError>> verify_integrity();
  // The retained entries as one whitespace-free JSON array.
  boost::asio::awaitable<std::expected<std::string, QorvError>> export_json();

  // The hash the oldest retained entry must link to, once an entry has been evicted.
  boost::asio::awaitable<std::expected<std::optional<Hash32>, QorvError>> last_evicted_hash();

 private:
  std::size_t retention_limit_;
  Clock clock_;
  // Plain locks: no hold awaits anything, and a coroutine lock would hand itself to a
  // waiting thread that must first be woken, staying taken all that while (appends from
  // many threads queue behind each wake-up).
  std::shared_mutex entries_lock_;
  std::deque<LedgerEntry> entries_;
  std::mutex evicted_lock_;
  std::optional<Hash32> last_evicted_hash_;
  std::uint64_t next_sequence_ = 0;  // guarded by entries_lock_, taken to write
};

}  // namespace rudivir::qorv
