/*
 * Carries log events and spans from the calling thread to one process-wide sink. log_event() and
 * LogSpan look the sink up in an atomic slot, which falls back to a standard-error sink when
 * empty. A record borrows the caller's strings and fields, so a sink that keeps events copies them
 * into the owned types first. A thread-local pointer to the entered span supplies the default span
 * of an event and the default parent of a new span. The sink methods are noexcept, so they swallow
 * exceptions rather than end the process.
 */
#include "core/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace rudivir::core {
namespace {

std::shared_ptr<LogSink> default_sink() {
  // Built on first use, which the language makes safe when several threads arrive together.
  static const std::shared_ptr<LogSink> sink = std::make_shared<StderrLogSink>();
  return sink;
}

// The installed sink; empty means the standard-error sink.
std::atomic<std::shared_ptr<LogSink>>& sink_slot() {
  // Being local, the slot is constructed by the first call, so static initialisers elsewhere can
  // already log.
  static std::atomic<std::shared_ptr<LogSink>> slot;
  return slot;
}

void append_double(std::string& out, double number) {
  // to_chars writes the shortest digits that read back to the same double, at most 24 characters,
  // so 32 bytes suffice. 1.0 comes out as 1.
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number);
  if (ec == std::errc{}) out.append(buffer, end);
}

// Serves both the borrowed and the owned variant: the last branch appends a string_view or a
// std::string alike. bool is tested ahead of the integers because it is an integral type too.
template <typename Variant>
void append_value(std::string& out, const Variant& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          append_double(out, v);
        } else if constexpr (std::is_integral_v<T>) {
          fmt::format_to(std::back_inserter(out), "{}", v);
        } else {
          out.append(v);
        }
      },
      value);
}

bool needs_quotes(std::string_view text) {
  // An empty value is quoted so that it shows as key="" instead of a bare key=.
  if (text.empty()) return true;
  // The bytes are read as unsigned so that UTF-8 bytes from 0x80 up do not turn negative and pass
  // for control characters.
  for (unsigned char c : text) {
    if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7f) return true;
  }
  return false;
}

// logfmt-style quoting; control characters are escaped so one event is one line.
void append_quoted(std::string& out, std::string_view text) {
  if (!needs_quotes(text)) {
    out.append(text);
    return;
  }
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Other control bytes become two hex digits: byte 0x1b is written as \x1b.
        if (c < 0x20 || c == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

std::string_view upper_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Info: return "INFO";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Trace: return "TRACE";
  }
  // Reached only by a value cast from outside the enumerators.
  return "?";
}

}  // namespace

std::string_view log_level_name(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::Error: return "error";
    case LogLevel::Warn: return "warn";
    case LogLevel::Info: return "info";
    case LogLevel::Debug: return "debug";
    case LogLevel::Trace: return "trace";
  }
  return "unknown";
}

std::string LogValue::to_string() const {
  std::string out;
  append_value(out, value_);
  return out;
}

namespace {

// Copies the key and any string value, so the result does not depend on the caller's memory; other
// value kinds are returned as they are.
OwnedLogField own_field(const LogField& field) {
  OwnedLogValue value = std::visit(
      [](const auto& v) -> OwnedLogValue {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          return std::string(v);
        } else {
          return v;
        }
      },
      field.value.get());
  return OwnedLogField{std::string(field.key), std::move(value)};
}

// The first field with the key wins when it is repeated. A missing key and an empty string both
// give an empty result; has_field_in() tells them apart.
std::string field_text(const std::vector<OwnedLogField>& fields, std::string_view key) {
  for (const OwnedLogField& f : fields) {
    if (f.key == key) {
      std::string out;
      append_value(out, f.value);
      return out;
    }
  }
  return {};
}

bool has_field_in(const std::vector<OwnedLogField>& fields, std::string_view key) {
  for (const OwnedLogField& f : fields) {
    if (f.key == key) return true;
  }
  return false;
}

// Ids start at 1. Relaxed order is enough, since the counter only has to hand out distinct numbers
// and orders no other data.
std::atomic<std::uint64_t> next_span_id{1};

// The guard's handle of the span entered on this thread, or null.
thread_local const LogSpanHandle* entered_span = nullptr;

}  // namespace

OwnedLogSpan OwnedLogSpan::from(const LogSpanData& span) {
  OwnedLogSpan owned;
  owned.id = span.id;
  owned.parent_id = span.parent_id();
  owned.level = span.level;
  owned.target.assign(span.target);
  owned.name.assign(span.name);
  owned.fields = span.fields;
  return owned;
}

std::string OwnedLogSpan::field(std::string_view key) const { return field_text(fields, key); }

bool OwnedLogSpan::has_field(std::string_view key) const { return has_field_in(fields, key); }

OwnedLogEvent OwnedLogEvent::from(const LogRecord& record) {
  OwnedLogEvent owned;
  owned.level = record.level;
  owned.target.assign(record.target);
  owned.event.assign(record.event);
  owned.fields.reserve(record.fields.size());
  for (const LogField& field : record.fields) owned.fields.push_back(own_field(field));
  // Walks from the innermost span outwards, so spans[0] is the one the event happened in and the
  // last entry is the root.
  for (const LogSpanData* span = record.span; span != nullptr; span = span->parent.get()) {
    owned.spans.push_back(OwnedLogSpan::from(*span));
  }
  return owned;
}

std::string OwnedLogEvent::field(std::string_view key) const { return field_text(fields, key); }

bool OwnedLogEvent::has_field(std::string_view key) const { return has_field_in(fields, key); }

void StderrLogSink::write(const LogRecord& record) noexcept {
  try {
    std::string line;
    line.reserve(128);
    line.append(upper_level_name(record.level));
    line.push_back(' ');
    line.append(record.target);
    line.append(": ");
    // Event names are fixed words, but the log node passes user text here.
    append_quoted(line, record.event);
    for (const LogField& field : record.fields) {
      line.push_back(' ');
      line.append(field.key);
      line.push_back('=');
      // Only strings can hold spaces, quotes or line breaks, so the other kinds skip the quoting.
      if (const auto* text = std::get_if<std::string_view>(&field.value.get())) {
        append_quoted(line, *text);
      } else {
        append_value(line, field.value.get());
      }
    }
    line.push_back('\n');
    // The line is complete before the lock is taken. The lock then covers just one write and
    // flush, and lines from different threads sharing this sink do not mix.
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  } catch (...) {
    // Logging must never take the caller down (allocation failure is the only source).
  }
}

void CapturingLogSink::write(const LogRecord& record) noexcept {
  try {
    // The copying, with its allocations, happens outside the lock; if it fails, the event is left
    // out.
    OwnedLogEvent owned = OwnedLogEvent::from(record);
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(owned));
  } catch (...) {
  }
}

void CapturingLogSink::span_opened(const LogSpanData& span) noexcept {
  try {
    OwnedLogSpan owned = OwnedLogSpan::from(span);
    std::lock_guard lock(mutex_);
    spans_.push_back(std::move(owned));
  } catch (...) {
  }
}

void CapturingLogSink::span_closed(const LogSpanData& span) noexcept {
  try {
    std::lock_guard lock(mutex_);
    // Just the id is kept. The entry in spans_ stays, so a closed span can still be found by name.
    closed_.push_back(span.id);
  } catch (...) {
  }
}

std::vector<OwnedLogSpan> CapturingLogSink::spans() const {
  // Returns a copy made under the lock, so the caller can walk it while other threads go on
  // logging.
  std::lock_guard lock(mutex_);
  return spans_;
}

std::vector<OwnedLogSpan> CapturingLogSink::spans_named(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<OwnedLogSpan> out;
  for (const OwnedLogSpan& span : spans_) {
    if (span.name == name) out.push_back(span);
  }
  return out;
}

bool CapturingLogSink::span_closed(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  return std::find(closed_.begin(), closed_.end(), id) != closed_.end();
}

std::vector<OwnedLogEvent> CapturingLogSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<OwnedLogEvent> CapturingLogSink::events_named(std::string_view event) const {
  std::lock_guard lock(mutex_);
  std::vector<OwnedLogEvent> out;
  for (const OwnedLogEvent& e : events_) {
    if (e.event == event) out.push_back(e);
  }
  return out;
}

void CapturingLogSink::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
  spans_.clear();
  closed_.clear();
}

void QueuedLogSink::write(const LogRecord& record) noexcept {
  try {
    OwnedLogEvent owned = OwnedLogEvent::from(record);
    {
      std::lock_guard lock(mutex_);
      // A full or closed queue discards the new event and counts it, so a logging thread never
      // waits for the reader to make room. With a capacity of 2 and two events waiting, a third is
      // dropped and the count rises by 1.
      if (closed_ || queue_.size() >= capacity_) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      queue_.push_back(std::move(owned));
    }
    // Notified after the lock is released, so the woken reader does not run straight into it.
    ready_.notify_one();
  } catch (...) {
    // An event that could not be copied or queued counts as dropped too.
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
}

std::vector<OwnedLogEvent> QueuedLogSink::wait_and_drain(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Returns early on an event or on close(), and otherwise at the timeout with an empty result.
  // Events queued before close() are still handed out; after that, calls return empty at once.
  ready_.wait_for(lock, timeout, [this] { return closed_ || !queue_.empty(); });
  std::vector<OwnedLogEvent> out(std::make_move_iterator(queue_.begin()),
                                 std::make_move_iterator(queue_.end()));
  queue_.clear();
  return out;
}

std::vector<OwnedLogEvent> QueuedLogSink::drain() {
  // A zero timeout takes what is queued without waiting for more.
  return wait_and_drain(std::chrono::milliseconds(0));
}

void QueuedLogSink::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  // Wakes all waiting readers, since none of them will see another event.
  ready_.notify_all();
}

bool QueuedLogSink::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

LogLevel log_max_level() noexcept {
  return static_cast<LogLevel>(log_detail::max_level.load(std::memory_order_relaxed));
}

void set_log_max_level(LogLevel level) noexcept {
  log_detail::max_level.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed);
}

// Installs the sink and returns the one it replaces, never null: an empty slot is reported as the
// default sink. Passing null goes back to standard error.
std::shared_ptr<LogSink> set_log_sink(std::shared_ptr<LogSink> sink) {
  std::shared_ptr<LogSink> previous = sink_slot().exchange(std::move(sink));
  return previous ? previous : default_sink();
}

std::shared_ptr<LogSink> log_sink() {
  std::shared_ptr<LogSink> sink = sink_slot().load();
  return sink ? sink : default_sink();
}

void log_event(LogLevel level, std::string_view target, std::string_view event,
               std::span<const LogField> fields, const LogSpanData* span) noexcept {
  if (!log_enabled(level)) return;
  // A span passed by the caller takes precedence over the one entered on this thread.
  if (span == nullptr && entered_span != nullptr) span = entered_span->get();
  // This local reference keeps the sink alive through write(), even if another thread replaces it
  // meanwhile.
  std::shared_ptr<LogSink> sink = sink_slot().load();
  LogRecord record{level, target, event, fields, span};
  if (sink) {
    sink->write(record);
  } else {
    default_sink()->write(record);
  }
}

void LogSpan::open(LogLevel level, std::string_view target, std::string_view name,
                   std::initializer_list<LogField> fields, const LogSpanHandle& parent) noexcept {
  try {
    auto data = std::make_shared<LogSpanData>();
    data->id = next_span_id.fetch_add(1, std::memory_order_relaxed);
    data->level = level;
    data->target = target;
    data->name = name;
    data->fields.reserve(fields.size());
    for (const LogField& field : fields) data->fields.push_back(own_field(field));
    // An explicit parent wins; without one, the span entered on this thread becomes the parent,
    // and with neither the span is a root.
    if (parent) {
      data->parent = parent;
    } else if (entered_span != nullptr) {
      data->parent = *entered_span;
    }
    // Set only once the data is complete, so a failure part way leaves no half-filled span.
    data_ = std::move(data);
  } catch (...) {
    // Without memory the span is simply not recorded.
    data_.reset();
    return;
  }
  log_sink()->span_opened(*data_);
}

// Requires an open span, as data_ is dereferenced. The sink is looked up again here, so one
// installed after the span opened receives a close for a span it was never told about.
void LogSpan::close() noexcept {
  std::shared_ptr<LogSink> sink;
  try {
    sink = log_sink();
  } catch (...) {
  }
  if (sink) sink->span_closed(*data_);
  data_.reset();
}

// Makes the span current on this thread until the guard ends. The thread-local points at this
// guard's own span_, so guards must end in reverse order and on the thread that made them.
// Entering A and then B saves A's handle in B's previous_, and ending B makes A current again. An
// empty handle changes nothing.
LogSpanEntered::LogSpanEntered(LogSpanHandle span) noexcept : span_(std::move(span)) {
  if (!span_) return;
  previous_ = entered_span;
  entered_span = &span_;
  entered_ = true;
}

LogSpanEntered::~LogSpanEntered() {
  // A guard built from an empty handle saved no previous span, so it must not touch the pointer.
  if (entered_) entered_span = previous_;
}

const LogSpanData* entered_log_span() noexcept {
  return entered_span != nullptr ? entered_span->get() : nullptr;
}

// Swaps in a capturing sink and the given level for the guard's lifetime. Both settings are
// process-wide, so events from other threads are captured as well, and nested captures must end
// innermost first to restore the right values.
ScopedLogCapture::ScopedLogCapture(LogLevel level)
    : sink_(std::make_shared<CapturingLogSink>()),
      previous_sink_(set_log_sink(sink_)),
      previous_level_(log_max_level()) {
  set_log_max_level(level);
}

ScopedLogCapture::~ScopedLogCapture() {
  set_log_max_level(previous_level_);
  set_log_sink(previous_sink_);
}

}  // namespace rudivir::core
