/*
 * Keeps traces and log records in memory for use from several threads. A trace id's hash picks a
 * shard, whose lock guards a map of traces, and each trace's span list has a lock of its own, so
 * work on different traces seldom collides. start_span files a record and returns its context, by
 * which add_span_attribute and end_span find that record again. LogAggregator is a separate ring
 * under a single mutex.
 */
#include "morvel/tracing.h"

#include <fmt/format.h>

#include <chrono>
#include <random>

#include "core/debug_text.h"
#include "core/unicode_case.h"

namespace rudivir::morvel {

namespace {

// Identifiers only need to be unique within a process run, not secret.
// A random version-4 UUID in the hyphenated lowercase form. Span identifiers only link
// records of one process, so a seeded generator serves and drawing one cannot fail.
std::string random_uuid() {
  // One engine per thread, so drawing needs no lock.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  // Overwrites the four version bits with 4; the next line sets the top two bits of the other half
  // to binary 10, so the fourth group starts with 8, 9, a or b.
  const std::uint64_t high = (engine() & ~0xF000ULL) | 0x4000ULL;
  const std::uint64_t low = (engine() & ~(0xC000ULL << 48)) | (0x8000ULL << 48);
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", high >> 32, (high >> 16) & 0xFFFF, high & 0xFFFF, low >> 48,
                     low & 0xFFFFFFFFFFFFULL);
}

}  // namespace

SpanContext SpanContext::root(std::string name) { return {random_uuid(), random_uuid(), std::nullopt, std::move(name)}; }

SpanContext SpanContext::child(const SpanContext& parent, std::string name) {
  return {parent.trace_id, random_uuid(), parent.span_id, std::move(name)};
}

std::uint64_t unix_millis_now() noexcept {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

TracingManager::Shard& TracingManager::shard_for(std::string_view trace_id) const {
  // shards_ is mutable, which lets const readers reach a shard they can lock.
  return shards_[std::hash<std::string_view>{}(trace_id) % kShards];
}

// The returned pointer keeps the list alive after the shard lock is released; callers must still
// lock the list before touching its spans.
std::shared_ptr<TracingManager::SpanList> TracingManager::find(std::string_view trace_id) const {
  Shard& shard = shard_for(trace_id);
  std::shared_lock lock(shard.mutex);
  auto it = shard.traces.find(std::string(trace_id));
  return it == shard.traces.end() ? nullptr : it->second;
}

SpanContext TracingManager::start_span(std::string name, const std::optional<SpanContext>& parent) {
  // A parent from a trace this manager does not hold is accepted: a list is then created under the
  // parent's trace id.
  SpanContext context = parent ? SpanContext::child(*parent, std::move(name)) : SpanContext::root(std::move(name));
  std::uint64_t now = unix_millis_now();
  Shard& shard = shard_for(context.trace_id);
  std::unique_lock lock(shard.mutex);
  auto& list = shard.traces[context.trace_id];
  if (!list) list = std::make_shared<SpanList>();
  // Taken while the shard lock is held. The other methods lock a list only after find has let go
  // of the shard, so the two locks are never taken in the opposite order.
  std::lock_guard list_lock(list->mutex);
  list->spans.push_back(SpanRecord{context, now, std::nullopt, {}});
  return context;
}

void TracingManager::add_span_attribute(const SpanContext& span, std::string key, std::string value) {
  auto list = find(span.trace_id);
  if (!list) return;
  std::lock_guard lock(list->mutex);
  // An unknown span id changes nothing, just like an unknown trace.
  for (auto& record : list->spans) {
    if (record.context.span_id == span.span_id) {
      record.attributes.insert_or_assign(std::move(key), std::move(value));
      return;
    }
  }
}

void TracingManager::end_span(const SpanContext& span) {
  auto list = find(span.trace_id);
  if (!list) return;
  // Read before waiting for the list, so contention does not lengthen the span. Ending a span
  // again replaces its end time.
  std::uint64_t now = unix_millis_now();
  std::lock_guard lock(list->mutex);
  for (auto& record : list->spans) {
    if (record.context.span_id == span.span_id) {
      record.end_time = now;
      return;
    }
  }
}

std::optional<Trace> TracingManager::get_trace(std::string_view trace_id) const {
  auto list = find(trace_id);
  if (!list) return std::nullopt;
  std::lock_guard lock(list->mutex);
  // Copied under the lock; spans still open have no end_time.
  return Trace{std::string(trace_id), list->spans};
}

std::expected<AgentLogLevel, std::string> parse_agent_log_level(std::string_view text) {
  // If lowering yields no value, the text is compared as given.
  std::string lower = core::unicode_to_lower(text).value_or(std::string(text));
  if (lower == "debug") return AgentLogLevel::Debug;
  if (lower == "info") return AgentLogLevel::Info;
  if (lower == "warn" || lower == "warning") return AgentLogLevel::Warn;
  if (lower == "error") return AgentLogLevel::Error;
  return std::unexpected(
      fmt::format("unknown log level: {}; valid levels: debug, info, warn, error", core::debug_str(lower)));
}

void LogAggregator::append(AgentLogRecord record) {
  record.timestamp = unix_millis_now();
  std::lock_guard lock(mutex_);
  if (max_entries_ == 0) {
    // A ring without room keeps the newest record only until the next one arrives.
    records_.clear();
    head_ = 0;
    records_.push_back(std::move(record));
    return;
  }
  if (records_.size() < max_entries_) {
    records_.push_back(std::move(record));
    return;
  }
  // With room for three, the fourth record overwrites slot 0 and head_ becomes 1, so the order
  // from oldest to newest is slots 1, 2, 0.
  records_[head_] = std::move(record);
  head_ = (head_ + 1) % records_.size();
}

std::vector<AgentLogRecord> LogAggregator::select(const LogFilter& filter) const {
  std::vector<AgentLogRecord> out;
  std::lock_guard lock(mutex_);
  for (std::size_t k = 0; k < records_.size(); ++k) {
    // head_ stays 0 until the ring is full, so one formula covers both states.
    const AgentLogRecord& r = records_[(head_ + k) % records_.size()];
    if (filter.level && r.level != *filter.level) continue;
    if (filter.agent_name && r.agent_name != *filter.agent_name) continue;
    // The bound is inclusive: a record stamped exactly at `since` is kept.
    if (filter.since && r.timestamp < *filter.since) continue;
    out.push_back(r);
  }
  return out;
}

std::size_t LogAggregator::size() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

}  // namespace rudivir::morvel
