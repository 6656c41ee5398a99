// The agent framework's in-process tracing and log kit: span contexts, the tracing
// manager (start, annotate, end, read a trace), the log aggregator's ring of records,
// log-level names and log-record selection.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace rudivir::morvel {

struct SpanContext {
  std::string trace_id;
  std::string span_id;
  std::optional<std::string> parent_span_id;
  std::string name;

  // A new trace and span.
  static SpanContext root(std::string name);
  // The parent's trace, a new span, the parent's span as parent.
  static SpanContext child(const SpanContext& parent, std::string name);
  friend bool operator==(const SpanContext&, const SpanContext&) = default;
};

struct SpanRecord {
  SpanContext context;
  std::uint64_t start_time = 0;
  std::optional<std::uint64_t> end_time;
  std::map<std::string, std::string> attributes;
};

struct Trace {
  std::string trace_id;
  std::vector<SpanRecord> spans;
};

// Milliseconds since the Unix epoch (0 before it).
std::uint64_t unix_millis_now() noexcept;

class TracingManager {
 public:
  SpanContext start_span(std::string name, const std::optional<SpanContext>& parent = std::nullopt);
  void add_span_attribute(const SpanContext& span, std::string key, std::string value);
  void end_span(const SpanContext& span);
  std::optional<Trace> get_trace(std::string_view trace_id) const;

 private:
  struct SpanList {
    std::mutex mutex;
    std::vector<SpanRecord> spans;
  };
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<SpanList>> traces;
  };
  static constexpr std::size_t kShards = 16;
  Shard& shard_for(std::string_view trace_id) const;
  std::shared_ptr<SpanList> find(std::string_view trace_id) const;

  mutable std::array<Shard, kShards> shards_;
};

enum class AgentLogLevel : std::uint8_t { Debug, Info, Warn, Error };
// "debug", "info", "warn"/"warning", "error" in any case.
std::expected<AgentLogLevel, std::string> parse_agent_log_level(std::string_view text);

struct AgentLogRecord {
  std::string agent_name;
  std::string message;
  std::optional<SpanContext> span_context;
  std::uint64_t timestamp = 0;
  std::optional<std::map<std::string, std::string>> metadata;
  AgentLogLevel level = AgentLogLevel::Info;
};

struct LogFilter {
  std::optional<AgentLogLevel> level;
  std::optional<std::string> agent_name;
  std::optional<std::uint64_t> since;
};

// A ring of at most max_entries records; the oldest goes first when it is full.
class LogAggregator {
 public:
  explicit LogAggregator(std::size_t max_entries) : max_entries_(max_entries) {}
  // Stamps the record with the current time and appends it.
  void append(AgentLogRecord record);
  // Copies of the matching records, oldest first.
  std::vector<AgentLogRecord> select(const LogFilter& filter) const;
  std::size_t size() const;

 private:
  std::size_t max_entries_;
  mutable std::mutex mutex_;
  std::vector<AgentLogRecord> records_;
  std::size_t head_ = 0;  // index of the oldest record once the ring has wrapped
};

}  // namespace rudivir::morvel
