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

// One event as handed to a sink. Everything is borrowed for the duration of LogSink::write;
// a sink that keeps the event copies it into an OwnedLogEvent.
struct LogRecord {
  LogLevel level;
  std::string_view target;
  std::string_view event;
  std::span<const LogField> fields;
};

// An owning copy of a LogRecord, for sinks that hand events to another thread.
struct OwnedLogEvent {
  using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;
  struct Field {
    std::string key;
    Value value;
  };

  LogLevel level = LogLevel::Info;
  std::string target;
  std::string event;
  std::vector<Field> fields;

  static OwnedLogEvent from(const LogRecord& record);
  // The value of the first field with this key, as text; empty when there is none.
  std::string field(std::string_view key) const;
  bool has_field(std::string_view key) const;
};

// Receives events. write() may be called from any thread at once and must not throw.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(const LogRecord& record) noexcept = 0;
};

// Writes "LEVEL target: event key=value ..." lines to standard error, one write per line.
// Values that need it are quoted and escaped, so outside text cannot forge a second line.
class StderrLogSink final : public LogSink {
 public:
  void write(const LogRecord& record) noexcept override;

 private:
  std::mutex mutex_;
};

// Keeps every event it receives, for tests.
class CapturingLogSink final : public LogSink {
 public:
  void write(const LogRecord& record) noexcept override;
  std::vector<OwnedLogEvent> events() const;
  // Events whose name equals `event`.
  std::vector<OwnedLogEvent> events_named(std::string_view event) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<OwnedLogEvent> events_;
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

// Hands an event to the current sink if its level is enabled.
void log_event(LogLevel level, std::string_view target, std::string_view event,
               std::span<const LogField> fields = {}) noexcept;
inline void log_event(LogLevel level, std::string_view target, std::string_view event,
                      std::initializer_list<LogField> fields) noexcept {
  log_event(level, target, event, std::span<const LogField>(fields.begin(), fields.size()));
}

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
