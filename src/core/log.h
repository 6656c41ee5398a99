// Structured logging facade: every component logs events as (target, level, dotted event
// name, key/value fields) through one process-wide sink. Without Python the default sink
// writes warnings and errors to standard error; tests capture events with ScopedLogCapture;
// the Python binding installs a sink that forwards to Python's logging.
//
// Use the RUDIVIR_LOG macro: it checks the level before any field is built, so a disabled
// level costs one relaxed atomic load.
//
//   RUDIVIR_LOG(LogLevel::Warn, "rudivir::store", "checkpoint.purge_failed",
//               {"run_id", run_id}, {"attempts", attempts});
//
// Spans: a LogSpan is an RAII guard that opens a named span (level, target, fields) and
// closes it when it goes out of scope; a disabled level makes it cost one relaxed atomic
// load. Sinks are told when a span opens and closes, and every event names the span it was
// logged in. Work that hops threads (coroutines) passes the span explicitly:
//
//   LogSpan span(LogLevel::Info, kTarget, "node_execution", {{"node_id", id}}, run_span);
//   RUDIVIR_LOG_IN(span.data(), LogLevel::Warn, kTarget, "store failed", {"error", text});
//
// Plain synchronous code may instead enter a span for a scope (LogSpanEntered); events
// logged without an explicit span are then attributed to the thread's entered span.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace rudivir::core {

// Ordered from most to least severe; a level is enabled when it is <= the maximum level.
enum class LogLevel : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "error", "warn", "info", "debug", "trace".
std::string_view log_level_name(LogLevel level) noexcept;

// A field value as passed by the caller: borrowed text or a scalar.
class LogValue {
 public:
  using Variant = std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool>;

  LogValue(std::string_view text) noexcept : value_(text) {}
  LogValue(const char* text) noexcept : value_(std::string_view(text)) {}
  LogValue(const std::string& text) noexcept : value_(std::string_view(text)) {}
  LogValue(bool flag) noexcept : value_(flag) {}
  LogValue(double number) noexcept : value_(number) {}
  LogValue(float number) noexcept : value_(static_cast<double>(number)) {}
  template <typename Int>
    requires(std::is_integral_v<Int> && !std::is_same_v<Int, bool> && !std::is_same_v<Int, char>)
  LogValue(Int number) noexcept {
    if constexpr (std::is_signed_v<Int>) {
      value_ = static_cast<std::int64_t>(number);
    } else {
      value_ = static_cast<std::uint64_t>(number);
    }
  }

  const Variant& get() const noexcept { return value_; }
  // The value as text: strings as they are, numbers in shortest form, booleans as true/false.
  std::string to_string() const;

 private:
  Variant value_;
};

struct LogField {
  std::string_view key;
  LogValue value;
};

struct LogSpanData;

// One event as handed to a sink. Everything is borrowed for the duration of LogSink::write;
// a sink that keeps the event copies it into an OwnedLogEvent.
struct LogRecord {
  LogLevel level;
  std::string_view target;
  std::string_view event;
  std::span<const LogField> fields;
  // The innermost span the event was logged in (its parents follow the chain); null outside
  // any span.
  const LogSpanData* span = nullptr;
};

using OwnedLogValue = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;
struct OwnedLogField {
  std::string key;
  OwnedLogValue value;
};

// An owning copy of a span's identity and fields.
struct OwnedLogSpan {
  std::uint64_t id = 0;
  // 0 for a span opened outside any other.
  std::uint64_t parent_id = 0;
  LogLevel level = LogLevel::Info;
  std::string target;
  std::string name;
  std::vector<OwnedLogField> fields;

  static OwnedLogSpan from(const LogSpanData& span);
  // The value of the first field with this key, as text; empty when there is none.
  std::string field(std::string_view key) const;
  bool has_field(std::string_view key) const;
};

// An owning copy of a LogRecord, for sinks that hand events to another thread.
struct OwnedLogEvent {
  using Value = OwnedLogValue;
  using Field = OwnedLogField;

  LogLevel level = LogLevel::Info;
  std::string target;
  std::string event;
  std::vector<Field> fields;
  // The spans the event was logged in, innermost first; empty outside any span. A sink that
  // forwards records (to Python's logging, for example) attaches these names and fields.
  std::vector<OwnedLogSpan> spans;

  static OwnedLogEvent from(const LogRecord& record);
  // The value of the first field with this key, as text; empty when there is none.
  std::string field(std::string_view key) const;
  bool has_field(std::string_view key) const;
  // The innermost span, or null.
  const OwnedLogSpan* span() const noexcept { return spans.empty() ? nullptr : &spans.front(); }
};

// An open span as sinks see it. Immutable once opened; a span holds its parent, so a
// record's whole chain stays readable even after an outer guard has closed.
struct LogSpanData {
  // Unique in the process, never 0.
  std::uint64_t id = 0;
  LogLevel level = LogLevel::Info;
  // Both have static storage (string literals): spans are a fixed vocabulary.
  std::string_view target;
  std::string_view name;
  std::vector<OwnedLogField> fields;
  std::shared_ptr<const LogSpanData> parent;

  std::uint64_t parent_id() const noexcept { return parent ? parent->id : 0; }
};

// Shared ownership of an open span: what a child names as its parent, and what an execution
// context carries to the node it runs. Null when the span's level was disabled.
using LogSpanHandle = std::shared_ptr<const LogSpanData>;

// Receives events. write() may be called from any thread at once and must not throw.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(const LogRecord& record) noexcept = 0;
  // A span opened or closed. Every opened span is closed exactly once, through whichever
  // sink is installed at that moment. The default ignores both.
  virtual void span_opened(const LogSpanData& /*span*/) noexcept {}
  virtual void span_closed(const LogSpanData& /*span*/) noexcept {}
};

// Writes "LEVEL target: event key=value ..." lines to standard error, one write per line.
// Values that need it are quoted and escaped, so outside text cannot forge a second line.
class StderrLogSink final : public LogSink {
 public:
  void write(const LogRecord& record) noexcept override;

 private:
  std::mutex mutex_;
};

// Keeps every event and span it receives, for tests.
class CapturingLogSink final : public LogSink {
 public:
  void write(const LogRecord& record) noexcept override;
  void span_opened(const LogSpanData& span) noexcept override;
  void span_closed(const LogSpanData& span) noexcept override;

  std::vector<OwnedLogEvent> events() const;
  // Events whose name equals `event`.
  std::vector<OwnedLogEvent> events_named(std::string_view event) const;
  // Spans in the order they opened.
  std::vector<OwnedLogSpan> spans() const;
  std::vector<OwnedLogSpan> spans_named(std::string_view name) const;
  // Whether the span with this id has been closed.
  bool span_closed(std::uint64_t id) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<OwnedLogEvent> events_;
  std::vector<OwnedLogSpan> spans_;
  std::vector<std::uint64_t> closed_;
};

// Hands events over to a consumer thread without ever waiting for it: write() copies the
// event into a bounded queue (dropping it, and counting the drop, when the queue is full);
// the consumer (for example the Python binding's forwarder) waits for and drains batches.
class QueuedLogSink final : public LogSink {
 public:
  explicit QueuedLogSink(std::size_t capacity = 10000) : capacity_(capacity) {}

  void write(const LogRecord& record) noexcept override;

  // Waits until events are queued, the sink is closed or the timeout passes; then takes
  // every queued event in arrival order.
  std::vector<OwnedLogEvent> wait_and_drain(std::chrono::milliseconds timeout);
  std::vector<OwnedLogEvent> drain();
  // Wakes waiting consumers; later events are dropped.
  void close();
  bool closed() const;
  // Events dropped because the queue was full or closed.
  std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<OwnedLogEvent> queue_;
  bool closed_ = false;
  std::atomic<std::uint64_t> dropped_{0};
};

namespace log_detail {
inline std::atomic<std::uint8_t> max_level{static_cast<std::uint8_t>(LogLevel::Warn)};
}  // namespace log_detail

// True when events of this level reach the sink.
inline bool log_enabled(LogLevel level) noexcept {
  return static_cast<std::uint8_t>(level) <=
         log_detail::max_level.load(std::memory_order_relaxed);
}

// The most verbose level that is passed on (Warn by default).
LogLevel log_max_level() noexcept;
void set_log_max_level(LogLevel level) noexcept;

// Installs `sink` (nullptr restores the standard-error sink) and returns the previous one.
std::shared_ptr<LogSink> set_log_sink(std::shared_ptr<LogSink> sink);
std::shared_ptr<LogSink> log_sink();

// Hands an event to the current sink if its level is enabled. `span` is the span the event
// belongs to; without one, the thread's entered span (if any) is used.
void log_event(LogLevel level, std::string_view target, std::string_view event,
               std::span<const LogField> fields = {}, const LogSpanData* span = nullptr) noexcept;
inline void log_event(LogLevel level, std::string_view target, std::string_view event,
                      std::initializer_list<LogField> fields,
                      const LogSpanData* span = nullptr) noexcept {
  log_event(level, target, event, std::span<const LogField>(fields.begin(), fields.size()), span);
}

// RAII guard of one span: opens it (telling the sink) when its level is enabled, closes it on
// destruction. Name and target must have static storage. Without an explicit parent the
// thread's entered span, if any, is the parent. Neither copyable nor movable: sinks may key
// on the span's identity, and the guard's scope is the span's extent.
class LogSpan {
 public:
  // An inactive span.
  LogSpan() noexcept = default;
  LogSpan(LogLevel level, std::string_view target, std::string_view name,
          std::initializer_list<LogField> fields = {}, const LogSpanHandle& parent = nullptr) noexcept {
    if (log_enabled(level)) open(level, target, name, fields, parent);
  }
  ~LogSpan() {
    if (data_) close();
  }
  LogSpan(const LogSpan&) = delete;
  LogSpan& operator=(const LogSpan&) = delete;

  // False when the level was disabled at opening: nothing was told to the sink.
  bool active() const noexcept { return data_ != nullptr; }
  // 0 when inactive.
  std::uint64_t id() const noexcept { return data_ ? data_->id : 0; }
  // For children and execution contexts; null when inactive.
  const LogSpanHandle& handle() const noexcept { return data_; }
  // For log_event / RUDIVIR_LOG_IN; null when inactive.
  const LogSpanData* data() const noexcept { return data_.get(); }

 private:
  void open(LogLevel level, std::string_view target, std::string_view name,
            std::initializer_list<LogField> fields, const LogSpanHandle& parent) noexcept;
  void close() noexcept;

  LogSpanHandle data_;
};

// Makes `span` the thread's entered span for the guard's scope (restoring the previous one
// after), so events logged there without an explicit span are attributed to it. Only for
// synchronous code: a coroutine may resume on another thread, so it passes spans explicitly.
// A null span leaves the thread's span unchanged.
class LogSpanEntered {
 public:
  explicit LogSpanEntered(LogSpanHandle span) noexcept;
  ~LogSpanEntered();
  LogSpanEntered(const LogSpanEntered&) = delete;
  LogSpanEntered& operator=(const LogSpanEntered&) = delete;

 private:
  LogSpanHandle span_;
  const LogSpanHandle* previous_ = nullptr;
  bool entered_ = false;
};

// The thread's entered span, or null.
const LogSpanData* entered_log_span() noexcept;

// Installs a CapturingLogSink at the Trace level for its lifetime, then restores the
// previous sink and level. Tests that use it must not run in parallel threads of one process
// with other captures.
class ScopedLogCapture {
 public:
  explicit ScopedLogCapture(LogLevel level = LogLevel::Trace);
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  CapturingLogSink& sink() noexcept { return *sink_; }
  std::vector<OwnedLogEvent> events() const { return sink_->events(); }
  std::vector<OwnedLogSpan> spans() const { return sink_->spans(); }

 private:
  std::shared_ptr<CapturingLogSink> sink_;
  std::shared_ptr<LogSink> previous_sink_;
  LogLevel previous_level_;
};

}  // namespace rudivir::core

// Logs an event; the fields (brace pairs {"key", value}) are only evaluated when the level
// is enabled.
#define RUDIVIR_LOG(level, target, event, ...)                                          \
  do {                                                                                  \
    if (::rudivir::core::log_enabled(level)) {                                          \
      ::rudivir::core::log_event((level), (target), (event),                            \
                                 std::initializer_list<::rudivir::core::LogField>{      \
                                     __VA_ARGS__});                                     \
    }                                                                                   \
  } while (false)

// As RUDIVIR_LOG, attributed to `span` (a const LogSpanData*, null for none).
#define RUDIVIR_LOG_IN(span, level, target, event, ...)                                 \
  do {                                                                                  \
    if (::rudivir::core::log_enabled(level)) {                                          \
      ::rudivir::core::log_event((level), (target), (event),                            \
                                 std::initializer_list<::rudivir::core::LogField>{      \
                                     __VA_ARGS__},                                      \
                                 (span));                                               \
    }                                                                                   \
  } while (false)
