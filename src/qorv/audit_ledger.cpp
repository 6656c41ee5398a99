#include "qorv/audit_ledger.h"

#include <utility>

#include <fmt/format.h>

#include "audit_anchor/anchor.h"
#include "core/json.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/record.h"
#include "crypto/hex.h"
#include "crypto/hmac.h"
#include "crypto/sha.h"
#include "qorv/canonical.h"
#include "qorv/keys.h"
#include "qorv/parallel_checks.h"

namespace rudivir::qorv {

namespace {

// The payload's top-level string member `name`, if it has one.
std::optional<std::string> top_level_string(const core::JsonText& value, std::string_view name) {
  if (!value.is_object()) return std::nullopt;
  core::JsonReader r(value.text());
  if (r.peek() != '{' || !r.enter()) return std::nullopt;
  r.bump();
  std::string scratch;
  bool first = true;
  for (;;) {
    auto more = r.next_key(first);
    if (!more || !*more) return std::nullopt;
    auto key = r.parse_string(scratch);
    if (!key) return std::nullopt;
    const bool wanted = *key == name;
    if (!r.parse_colon()) return std::nullopt;
    if (wanted) {
      if (r.peek() != '"') return std::nullopt;
      auto text = r.parse_string(scratch);
      if (!text) return std::nullopt;
      return std::string(*text);
    }
    if (!r.skip_value()) return std::nullopt;
  }
}

struct EventFacts {
  std::string_view variant;
  std::string_view action;
  std::string actor;
  std::string payload;  // JSON text
  bool payload_normalised = false;  // already in JsonText's form
};

std::expected<EventFacts, QorvError> event_facts(const LedgerEntryContent& content) {
  if (const auto* evidence = std::get_if<EvidenceContent>(&content)) {
    return EventFacts{"Evidence", "evidence_recorded",
                      top_level_string(evidence->value, "agent_id").value_or("unknown-agent"),
                      std::string(evidence->value.text()), true};
  }
  if (const auto* policy = std::get_if<PolicyDecisionContent>(&content)) {
    return EventFacts{"PolicyDecision", "policy_decision",
                      top_level_string(policy->value, "agent_id").value_or("policy-engine"),
                      std::string(policy->value.text()), true};
  }
  const auto& block = std::get<TrustBlock>(content);
  return EventFacts{"TrustBlock", "trust_block_issued", block.agent_id, core::record_to_json(block)};
}

bool hashes_equal(const Hash32& a, const Hash32& b) noexcept { return crypto::constant_time_equal(a, b); }

}  // namespace

namespace {

// What an entry's hash takes from its content alone, whatever place the entry is given.
struct HashedContent {
  std::string actor;
  std::string_view action;
  // The pre-image's metadata part, ready for the place the entry is given.
  std::string metadata_part;
};

std::expected<HashedContent, QorvError> hashed_content(const LedgerEntryContent& content) {
  auto facts = event_facts(content);
  if (!facts) return std::unexpected(facts.error());
  std::string metadata = "{\"content\":";
  metadata += facts->payload;
  metadata += ",\"variant\":\"";
  metadata += facts->variant;
  metadata += "\"}";
  // Around a normalised payload the members are already in key order, so the text is
  // normalised as it stands. Another payload is normalised by parsing, and so is one deep
  // enough for the wrapping to pass the reader's nesting limit (which the parse refuses).
  const bool as_is = facts->payload_normalised && core::json_text_nesting(facts->payload) < kWrappableJsonDepth;
  std::expected<core::JsonText, core::JsonError> metadata_value =
      as_is ? core::JsonText::from_normalised(std::move(metadata)) : core::JsonText::parse(metadata);
  if (!metadata_value) return std::unexpected(QorvError::serialization(metadata_value.error().to_string()));
  auto part = audit_anchor::canonical_anchor_metadata_part("ledger", std::optional<core::JsonText>(std::move(*metadata_value)));
  if (!part) return std::unexpected(QorvError::serialization(part.error().to_string()));
  return HashedContent{std::move(facts->actor), facts->action, std::move(*part)};
}

// The hash of an entry at its place: what links it to its predecessor.
std::expected<Hash32, QorvError> placed_entry_hash(const core::Uuid& entry_id, std::uint64_t sequence,
                                                   HashedContent content, const std::optional<Hash32>& prev_entry_hash,
                                                   core::Timestamp timestamp) {
  audit_anchor::ConformanceVectorInput anchor;
  anchor.anchor_id = entry_id.hyphenated();
  anchor.sequence = sequence;
  anchor.previous_hash = prev_entry_hash ? to_hex(*prev_entry_hash) : std::string(audit_anchor::kGenesisPreviousHash);
  anchor.agent_id = std::move(content.actor);
  anchor.action = content.action;
  anchor.verification_level = "AUTO_APPROVED";
  anchor.result = "success";
  anchor.timestamp = audit_anchor::canonical_anchor_timestamp(timestamp.to_sys());
  // The anchor hash's bytes straight from its pre-image's two parts, not through its hex
  // text: appends hold the ledger's lock here, and the metadata part was made before.
  crypto::Sha256Hasher hasher;
  hasher.update(audit_anchor::canonical_anchor_fields_part(anchor));
  hasher.update(content.metadata_part);
  return hasher.finish();
}

}  // namespace

std::expected<Hash32, QorvError> ledger_entry_hash(const core::Uuid& entry_id, std::uint64_t sequence,
                                                   const LedgerEntryContent& content,
                                                   const std::optional<Hash32>& prev_entry_hash,
                                                   core::Timestamp timestamp) {
  auto hashed = hashed_content(content);
  if (!hashed) return std::unexpected(std::move(hashed.error()));
  return placed_entry_hash(entry_id, sequence, std::move(*hashed), prev_entry_hash, timestamp);
}

std::expected<std::optional<std::uint64_t>, QorvError> verify_ledger_entries(
    const std::deque<LedgerEntry>& entries, const std::optional<Hash32>& last_evicted_hash) {
  if (entries.empty()) return std::optional<std::uint64_t>();
  // Each entry's hash is recomputed on its own, so long ledgers spread the work over a
  // few threads; the walk below still reports the first failure in entry order.
  std::vector<unsigned char> mismatched(entries.size(), 0);  // one byte per entry: no shared writes
  auto recompute = [&](std::size_t i) -> std::expected<void, QorvError> {
    const LedgerEntry& e = entries[i];
    auto hash = ledger_entry_hash(e.entry_id, e.sequence, e.content, e.prev_entry_hash, e.timestamp);
    if (!hash) return std::unexpected(hash.error());
    mismatched[i] = !hashes_equal(*hash, e.entry_hash);
    return {};
  };
  std::vector<std::expected<void, QorvError>> recomputed;
  if (entries.size() >= kParallelCheckMinItems) {
    recomputed = check_in_parallel(entries.size(), recompute, "recomputing ledger entry hashes");
  } else {
    recomputed.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) recomputed.push_back(recompute(i));
  }
  auto hash_verdict = [&](std::size_t i) -> std::expected<void, QorvError> {
    if (!recomputed[i]) return std::unexpected(recomputed[i].error());
    if (mismatched[i]) return std::unexpected(QorvError::chain_integrity(fmt::format("entry {} hash mismatch", i)));
    return {};
  };
  const LedgerEntry& oldest = entries.front();
  if (last_evicted_hash && (!oldest.prev_entry_hash || !hashes_equal(*oldest.prev_entry_hash, *last_evicted_hash))) {
    return std::unexpected(
        QorvError::chain_integrity("entry 0 prev_entry_hash does not match last evicted entry hash"));
  }
  if (auto ok = hash_verdict(0); !ok) return std::unexpected(std::move(ok.error()));
  for (std::size_t i = 1; i < entries.size(); ++i) {
    const LedgerEntry& e = entries[i];
    if (!e.prev_entry_hash || !hashes_equal(*e.prev_entry_hash, entries[i - 1].entry_hash)) {
      return std::unexpected(QorvError::chain_integrity(fmt::format("entry {} prev_entry_hash mismatch", i)));
    }
    std::uint64_t expected = oldest.sequence;
    if (__builtin_add_overflow(expected, i, &expected)) expected = UINT64_MAX;
    if (e.sequence != expected) {
      return std::unexpected(QorvError::chain_integrity(
          fmt::format("entry {} sequence mismatch: expected {}, got {}", i, expected, e.sequence)));
    }
    if (auto ok = hash_verdict(i); !ok) return std::unexpected(std::move(ok.error()));
  }
  return std::optional<std::uint64_t>(entries.size());
}

InMemoryLedger::InMemoryLedger(std::size_t retention_limit, Clock clock)
    : retention_limit_(retention_limit), clock_(std::move(clock)) {}

InMemoryLedger::InMemoryLedger(std::deque<LedgerEntry> entries, std::optional<Hash32> last_evicted_hash,
                               std::size_t retention_limit, Clock clock)
    : retention_limit_(retention_limit),
      clock_(std::move(clock)),
      entries_(std::move(entries)),
      last_evicted_hash_(last_evicted_hash) {
  if (!entries_.empty() && entries_.back().sequence != UINT64_MAX) next_sequence_ = entries_.back().sequence + 1;
}

boost::asio::awaitable<std::expected<core::Uuid, QorvError>> InMemoryLedger::append(LedgerEntryContent content) {
  // What does not depend on the entry's place is made before the lock: appends from
  // many threads queue for it, and the content's part is most of the hash's work.
  auto id = new_record_id();
  if (!id) co_return std::unexpected(id.error());
  auto hashed = hashed_content(content);
  if (!hashed) co_return std::unexpected(std::move(hashed.error()));
  LedgerEntry entry;
  entry.entry_id = *id;
  entry.content = std::move(content);

  std::unique_lock write(entries_lock_);
  if (!entries_.empty()) entry.prev_entry_hash = entries_.back().entry_hash;
  entry.timestamp = clock_();
  entry.sequence = next_sequence_;
  // Hash before evicting or using the sequence, so a failure leaves the ledger whole.
  auto hash = placed_entry_hash(entry.entry_id, entry.sequence, std::move(*hashed), entry.prev_entry_hash,
                                entry.timestamp);
  if (!hash) co_return std::unexpected(hash.error());
  entry.entry_hash = *hash;

  std::optional<std::string> evicted_id;
  if (!entries_.empty() && entries_.size() >= retention_limit_) {
    LedgerEntry evicted = std::move(entries_.front());
    entries_.pop_front();
    {
      std::lock_guard evicted_guard(evicted_lock_);
      last_evicted_hash_ = evicted.entry_hash;
    }
    evicted_id = evicted.entry_id.hyphenated();
  }
  if (next_sequence_ != UINT64_MAX) ++next_sequence_;
  entries_.push_back(std::move(entry));
  write.unlock();
  if (evicted_id) {
    RUDIVIR_LOG(core::LogLevel::Warn, "qorv::ledger", "in-memory ledger exceeded retention limit, evicted oldest entry",
                {"max", static_cast<std::uint64_t>(retention_limit_)}, {"evicted_entry_id", *evicted_id});
  }
  co_return *id;
}

boost::asio::awaitable<std::expected<std::optional<LedgerEntry>, QorvError>> InMemoryLedger::get_entry(
    const core::Uuid& id) {
  std::shared_lock read(entries_lock_);
  // Newest first: the entry asked for is most often the one just appended.
  for (auto e = entries_.rbegin(); e != entries_.rend(); ++e) {
    if (e->entry_id == id) co_return std::optional<LedgerEntry>(*e);
  }
  co_return std::optional<LedgerEntry>();
}

boost::asio::awaitable<std::expected<std::vector<LedgerEntry>, QorvError>> InMemoryLedger::entries_between(
    core::Timestamp start, core::Timestamp end) {
  std::shared_lock read(entries_lock_);
  std::vector<LedgerEntry> out;
  for (const auto& e : entries_) {
    if (start <= e.timestamp && e.timestamp <= end) out.push_back(e);
  }
  co_return out;
}

boost::asio::awaitable<std::expected<std::optional<std::uint64_t>, QorvError>> InMemoryLedger::verify_integrity() {
  std::shared_lock read(entries_lock_);
  std::lock_guard evicted(evicted_lock_);
  co_return verify_ledger_entries(entries_, last_evicted_hash_);
}

boost::asio::awaitable<std::expected<std::optional<Hash32>, QorvError>> InMemoryLedger::last_evicted_hash() {
  std::lock_guard evicted(evicted_lock_);
  co_return last_evicted_hash_;
}

boost::asio::awaitable<std::expected<std::string, QorvError>> InMemoryLedger::export_json() {
  std::shared_lock read(entries_lock_);
  std::string out = "[";
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i > 0) out += ',';
    core::record_to_json(out, entries_[i]);
  }
  out += ']';
  co_return out;
}

}  // namespace rudivir::qorv
