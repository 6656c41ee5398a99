/*
 * Keeps audit entries in a vector ordered by sequence number, each carrying its predecessor's
 * hash, and can still check that chain after old entries have been removed. Appending continues
 * from the last hash and next number, which retention leaves alone even when it empties the log.
 * Retention drops expired entries that no legal hold covers and stores in removed_links_ the
 * hashes the survivors still point to. Verification takes each predecessor's hash from the
 * neighbouring entry or from that map.
 */
#include "core/audit_log/audit_log.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace rudivir::core {

namespace {

// Compares every byte of equal-length texts, so the time taken does not reveal
// where two hashes first differ.
bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
  return diff == 0;
}

// now - t in nanoseconds (negative for a time in the future).
__int128 age_nanos(Timestamp now, Timestamp t) noexcept {
  // Casting before subtracting keeps both differences signed and 128 bits wide, so the nanosecond
  // part may be negative: 10 s 100 ns against 8 s 900 ns gives 2,000,000,000 - 800 =
  // 1,999,999,200.
  return (static_cast<__int128>(now.secs) - t.secs) * 1'000'000'000 +
         (static_cast<__int128>(now.nanos) - t.nanos);
}

}  // namespace

AuditLog::AuditLog() : clock_([] { return Timestamp::now(); }) {}

AuditLog::AuditLog(Clock clock) : clock_(std::move(clock)) {}

// The returned reference points into the entry vector, so a later append or retention run may
// invalidate it.
const AuditEntry& AuditLog::append(AuditEventType event_type, std::string actor, std::string action,
                                   std::string resource, std::string outcome, AuditMetadata metadata) {
  AuditEntry e;
  e.timestamp = clock_();
  e.sequence_number = next_seq_;
  e.prev_hash = last_hash_;
  e.event_type = std::move(event_type);
  e.actor = std::move(actor);
  e.action = std::move(action);
  e.resource = std::move(resource);
  e.outcome = std::move(outcome);
  e.metadata = std::move(metadata);
  // The hash covers the fields set above, so it must be computed after the last of them.
  e.hash = e.compute_hash();
  // The predecessor was removed by retention: remember the hash this entry links to.
  if (e.sequence_number > 0 && (entries_.empty() || entries_.back().sequence_number + 1 != e.sequence_number))
    removed_links_.insert_or_assign(e.sequence_number - 1, last_hash_);
  last_hash_ = e.hash;
  ++next_seq_;
  entries_.push_back(std::move(e));
  return entries_.back();
}

// Binary search for the first entry numbered seq or higher. After retention that may be a later
// entry, so a caller wanting an exact match must compare the number, as get does.
std::vector<AuditEntry>::const_iterator AuditLog::find(std::uint64_t seq) const noexcept {
  return std::lower_bound(entries_.begin(), entries_.end(), seq,
                          [](const AuditEntry& e, std::uint64_t s) { return e.sequence_number < s; });
}

const AuditEntry* AuditLog::get(std::uint64_t sequence_number) const noexcept {
  auto it = find(sequence_number);
  return it != entries_.end() && it->sequence_number == sequence_number ? &*it : nullptr;
}

// Stops at the first bad entry and reports its number with the count of entries that passed before
// it. Numbers that retention removed inside the range are passed over, but the entry after such a
// gap must still match the recorded link.
ChainVerificationResult AuditLog::verify_range(std::uint64_t first, std::uint64_t last) const {
  if (entries_.empty()) return ChainVerificationResult::not_determined();
  if (last < first || last > entries_.back().sequence_number)
    return ChainVerificationResult::failed(
        fmt::format("Invalid range: start={}, end={}, log length={}", first, last, entries_.size()), 0, first);

  std::uint64_t checked = 0;
  for (auto it = find(first); it != entries_.end() && it->sequence_number <= last; ++it) {
    const AuditEntry& e = *it;
    const std::uint64_t seq = e.sequence_number;
    if (!constant_time_equal(e.compute_hash(), e.hash))
      return ChainVerificationResult::failed(fmt::format("Hash mismatch at sequence {}", seq), checked, seq);
    if (seq > 0) {
      // The predecessor's hash: the entry before in the log, even outside the
      // range, or the recorded hash of a predecessor that retention removed.
      const std::string* expected = nullptr;
      // With 0, 1, 4 and 5 left, entry 5 is checked against its neighbour 4, while entry 4 needs
      // the link stored under 3.
      if (it != entries_.begin() && std::prev(it)->sequence_number + 1 == seq) {
        expected = &std::prev(it)->hash;
      } else if (auto link = removed_links_.find(seq - 1); link != removed_links_.end()) {
        expected = &link->second;
      }
      // A predecessor found in neither place counts as a broken chain, so an unexplained gap
      // fails.
      if (expected == nullptr || !constant_time_equal(e.prev_hash, *expected))
        return ChainVerificationResult::failed(
            fmt::format("Linkage broken at sequence {}: prev_hash does not match entry {}'s hash", seq, seq - 1),
            checked, seq);
    } else if (!e.prev_hash.empty()) {
      return ChainVerificationResult::failed("Genesis entry (seq 0) has non-empty prev_hash", checked, 0);
    }
    ++checked;
  }
  // Only after retention can a valid range hold no entry: nothing was walked.
  if (checked == 0) return ChainVerificationResult::not_determined();
  return ChainVerificationResult::verified(checked);
}

ChainVerificationResult AuditLog::verify_chain() const {
  if (entries_.empty()) return ChainVerificationResult::not_determined();
  return verify_range(entries_.front().sequence_number, entries_.back().sequence_number);
}

std::vector<AuditEntry> AuditLog::apply_retention(std::span<const AuditRetentionPolicy> policies) {
  if (policies.empty() || entries_.empty()) return {};
  const Timestamp now = clock_();
  constexpr auto kMaxMillis = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max());

  auto held = [&](std::uint64_t seq) {
    // Hold ranges are tested directly: a hold may span the whole sequence space.
    return std::any_of(holds_.begin(), holds_.end(), [&](const LegalHold& h) { return h.covers(seq); });
  };
  // One expired match is enough, so among several policies for the same event type the shortest
  // max_age decides.
  auto expired = [&](const AuditEntry& e) {
    for (const AuditRetentionPolicy& p : policies) {
      if (!(p.event_type == e.event_type)) continue;
      if (p.max_age.as_millis() > kMaxMillis) continue;  // an age beyond any clock: never expires
      __int128 age = age_nanos(now, e.timestamp);
      // The sign test must come first: a timestamp ahead of now gives a negative age, which the
      // unsigned cast would turn into a huge one. An entry exactly max_age old stays.
      if (age > 0 && static_cast<unsigned __int128>(age) > p.max_age.as_nanos()) return true;
    }
    return false;
  };

  std::vector<AuditEntry> kept;
  std::vector<AuditEntry> removed;
  kept.reserve(entries_.size());
  for (AuditEntry& e : entries_) {
    if (!held(e.sequence_number) && expired(e)) {
      removed.push_back(std::move(e));
    } else {
      kept.push_back(std::move(e));
    }
  }
  // The loop has moved the entries out of entries_, so kept must go back even when nothing
  // expired. The links stay valid because no gap changed.
  if (removed.empty()) {
    entries_ = std::move(kept);
    return removed;
  }

  // Keep the hash of every removed entry that a remaining entry links to.
  auto removed_hash = [&](std::uint64_t seq) -> const std::string* {
    // The split preserves log order, so removed is sorted as the search requires. The older map
    // covers predecessors dropped by an earlier run.
    auto it = std::lower_bound(removed.begin(), removed.end(), seq,
                               [](const AuditEntry& e, std::uint64_t s) { return e.sequence_number < s; });
    if (it != removed.end() && it->sequence_number == seq) return &it->hash;
    auto link = removed_links_.find(seq);
    return link == removed_links_.end() ? nullptr : &link->second;
  };
  absl::btree_map<std::uint64_t, std::string> links;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    std::uint64_t seq = kept[i].sequence_number;
    // Only an entry behind a gap needs a link: removing 2 and 3 from 0 to 5 stores one hash, under
    // 3, for entry 4. If the newest entry is removed, append records its link later.
    if (seq == 0 || (i > 0 && kept[i - 1].sequence_number + 1 == seq)) continue;
    if (const std::string* h = removed_hash(seq - 1)) links.emplace(seq - 1, *h);
  }
  // The lookups above may read the old map, so it is replaced only after the loop has copied the
  // hashes. Links that no remaining entry needs disappear here.
  removed_links_ = std::move(links);
  entries_ = std::move(kept);
  return removed;
}

const LegalHold& AuditLog::add_legal_hold(std::string hold_id, std::string reason, std::uint64_t start_seq,
                                          std::uint64_t end_seq) {
  holds_.push_back(LegalHold{std::move(hold_id), std::move(reason), start_seq, end_seq, clock_()});
  return holds_.back();
}

const LegalHold& AuditLog::add_legal_hold(LegalHold hold) {
  holds_.push_back(std::move(hold));
  return holds_.back();
}

// Drops every hold with this id, since adding does not reject duplicates; an unknown id changes
// nothing.
void AuditLog::remove_legal_hold(std::string_view hold_id) {
  std::erase_if(holds_, [&](const LegalHold& h) { return h.hold_id == hold_id; });
}

AuditComplianceReport AuditLog::generate_report(Timestamp period_start, Timestamp period_end) const {
  AuditComplianceReport report;
  // Checks the whole remaining log, not just the reported period.
  report.chain_verification = verify_chain();
  std::string type_text;
  for (const AuditEntry& e : entries_) {
    // The period is half-open: an entry stamped exactly period_end is left out, so adjoining
    // periods never count it twice.
    if (e.timestamp < period_start || !(e.timestamp < period_end)) continue;
    ++report.total_entries;
    type_text.clear();
    e.event_type.append_text(type_text);
    ++report.event_summary[type_text];
    ++report.actor_summary[e.actor];
    if (e.event_type.kind() == AuditEventType::Kind::AccessDenied) ++report.violation_count;
  }
  report.generated_at = clock_();
  report.period_start = period_start;
  report.period_end = period_end;
  report.legal_holds_active = holds_.size();
  return report;
}

}  // namespace rudivir::core
