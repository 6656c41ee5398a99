#include "morvel/trace_event.h"

#include <array>
#include <cmath>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

#include "core/json.h"
#include "core/json_canonical.h"
#include "core/json_writer.h"
#include "core/uuid.h"

namespace rudivir::morvel {
namespace {

// Indexed by the enumerator's value, and the parser casts an index back, so the order here must
// follow TraceEventType exactly.
constexpr std::array<std::string_view, 11> kTypeTexts = {
    "agent.run.start", "agent.run.end",  "agent.step",   "tool.call.start",  "tool.call.end", "llm.call.start",
    "llm.call.end",    "judge.verdict",  "loop.suspected", "budget.exceeded", "error",
};
// Same rule as above: the order must follow TraceStatus.
constexpr std::array<std::string_view, 3> kStatusTexts = {"ok", "error", "cancelled"};

constexpr char kHex[] = "0123456789abcdef";

void append_unit(std::string& out, std::uint32_t unit) {
  out += "\\u";
  out += kHex[(unit >> 12) & 0xF];
  out += kHex[(unit >> 8) & 0xF];
  out += kHex[(unit >> 4) & 0xF];
  out += kHex[unit & 0xF];
}

// The scalar value of the UTF-8 sequence at text[i], advancing i; U+FFFD and one byte
// for a malformed sequence.
std::uint32_t next_scalar(std::string_view text, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  std::size_t len = 0;
  std::uint32_t cp = 0, min = 0;
  // The lead byte fixes the length, its payload bits and the smallest value that needs that
  // length. 0xC0 and 0xC1 could only begin overlong forms, and 0xF5 upwards would pass U+10FFFF,
  // so they fall to the last branch together with stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  // The sequence is cut off by the end of the text. As on every failure, only one byte is
  // consumed, so the bytes after it are examined afresh.
  if (i + len > text.size()) {
    ++i;
    return 0xFFFD;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    // Each continuation byte adds six bits: C3 A9 starts as 0x03 and becomes 0x03 << 6 | 0x29 =
    // 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Well-shaped sequences can still be invalid: E0 80 AF decodes to 0x2F, below the three-byte
  // minimum 0x800, and surrogate values are not scalars.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

std::string timestamp_text(const core::Timestamp& t) {
  return core::format_rfc3339(t, core::Rfc3339Fraction::Micros, core::Rfc3339Zone::PlusZero);
}

core::Value opt_value(const std::optional<std::string>& v) { return v ? core::Value(*v) : core::Value(); }
core::Value opt_value(const std::optional<std::uint64_t>& v) { return v ? core::Value(*v) : core::Value(); }

}  // namespace

std::string_view trace_event_type_text(TraceEventType type) noexcept {
  const auto i = static_cast<std::size_t>(type);
  // A value outside the table, possible through a cast, reads as "error" instead of indexing past
  // the end.
  return i < kTypeTexts.size() ? kTypeTexts[i] : "error";
}

std::optional<TraceEventType> parse_trace_event_type(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kTypeTexts.size(); ++i) {
    if (kTypeTexts[i] == text) return static_cast<TraceEventType>(i);
  }
  return std::nullopt;
}

std::string_view trace_status_text(TraceStatus status) noexcept {
  const auto i = static_cast<std::size_t>(status);
  return i < kStatusTexts.size() ? kStatusTexts[i] : "error";
}

std::optional<TraceStatus> parse_trace_status(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kStatusTexts.size(); ++i) {
    if (kStatusTexts[i] == text) return static_cast<TraceStatus>(i);
  }
  return std::nullopt;
}

std::expected<TraceEvent, std::string> TraceEvent::create(TraceEventType type, std::string run_id,
                                                          std::string agent_id) {
  // Drawing the id is the one step that can fail, so it comes before the event is filled in.
  auto id = core::Uuid::new_v4();
  if (!id) return std::unexpected("could not retrieve random bytes for uuid: " + id.error());
  TraceEvent e;
  e.event_type = type;
  e.run_id = std::move(run_id);
  e.agent_id = std::move(agent_id);
  e.event_id = id->hyphenated();
  e.timestamp = core::Timestamp::now();
  return e;
}

core::Value TraceEvent::to_json() const {
  core::ValueMap m;
  m.insert("agent_id", core::Value(agent_id));
  m.insert("completion_tokens", opt_value(completion_tokens));
  m.insert("cost_microdollars", core::Value(cost_microdollars));
  // JSON has no notation for NaN or infinity, hence null for them.
  m.insert("duration_ms", duration_ms && std::isfinite(*duration_ms) ? core::Value(*duration_ms) : core::Value());
  m.insert("envelope_id", opt_value(envelope_id));
  m.insert("event_id", core::Value(event_id));
  m.insert("event_type", core::Value(trace_event_type_text(event_type)));
  m.insert("llm_model", opt_value(llm_model));
  m.insert("parent_event_id", opt_value(parent_event_id));
  m.insert("payload", payload ? *payload : core::Value());
  m.insert("payload_hash", opt_value(payload_hash));
  m.insert("prompt_tokens", opt_value(prompt_tokens));
  m.insert("run_id", core::Value(run_id));
  m.insert("span_id", opt_value(span_id));
  m.insert("status", status ? core::Value(trace_status_text(*status)) : core::Value());
  m.insert("tenant_id", opt_value(tenant_id));
  m.insert("timestamp", core::Value(timestamp_text(timestamp)));
  m.insert("tool_name", opt_value(tool_name));
  m.insert("trace_id", opt_value(trace_id));
  return core::Value(std::move(m));
}

namespace {

// The canonical members are written straight into the text: each key with its separator is
// a fixed piece, so only values go through the string escaper.
void append_text(std::string& out, std::string_view piece, std::string_view value) {
  out += piece;
  core::write_json_string(out, value);
}

// `null_piece` is the key, its separator and null: an absent member, the common case, is
// written as one piece.
void append_optional(std::string& out, std::string_view null_piece, const std::optional<std::string>& value) {
  if (!value) {
    out += null_piece;
    return;
  }
  // Cuts the four letters of null off the piece, leaving the key and its colon; every piece passed
  // in must therefore end in null.
  out.append(null_piece.data(), null_piece.size() - 4);
  core::write_json_string(out, *value);
}

void append_count(std::string& out, std::string_view null_piece, std::optional<std::uint64_t> value) {
  if (!value) {
    out += null_piece;
    return;
  }
  out.append(null_piece.data(), null_piece.size() - 4);
  fmt::format_to(std::back_inserter(out), "{}", *value);
}

}  // namespace

// Only appends, so text already in `out` survives; write_json relies on this for its leading
// bracket or comma. Each separator sits in front of its key and the opening brace belongs to the
// first piece, so a new key that sorts before agent_id would have to take over the brace.
void TraceEvent::append_canonical_json(std::string& out) const {
  // Keys in ascending byte order: the same text as writing to_json's object, without
  // building it.
  append_text(out, "{\"agent_id\":", agent_id);
  append_count(out, ",\"completion_tokens\":null", completion_tokens);
  // The plain integer converts to an optional that holds a value, so a zero cost is written as 0
  // and never as null.
  append_count(out, ",\"cost_microdollars\":null", cost_microdollars);
  out += ",\"duration_ms\":";
  if (duration_ms && std::isfinite(*duration_ms)) {
    core::append_canonical_json_float(out, *duration_ms);
  } else {
    out += "null";
  }
  append_optional(out, ",\"envelope_id\":null", envelope_id);
  append_text(out, ",\"event_id\":", event_id);
  append_text(out, ",\"event_type\":", trace_event_type_text(event_type));
  append_optional(out, ",\"llm_model\":null", llm_model);
  append_optional(out, ",\"parent_event_id\":null", parent_event_id);
  out += ",\"payload\":";
  if (payload) {
    core::write_json_canonical(out, *payload);
  } else {
    out += "null";
  }
  append_optional(out, ",\"payload_hash\":null", payload_hash);
  append_count(out, ",\"prompt_tokens\":null", prompt_tokens);
  append_text(out, ",\"run_id\":", run_id);
  append_optional(out, ",\"span_id\":null", span_id);
  out += ",\"status\":";
  if (status) {
    core::write_json_string(out, trace_status_text(*status));
  } else {
    out += "null";
  }
  append_optional(out, ",\"tenant_id\":null", tenant_id);
  // The quotes are written by hand: RFC 3339 text contains nothing that needs escaping.
  out += ",\"timestamp\":\"";
  core::append_rfc3339(out, timestamp, core::Rfc3339Fraction::Micros, core::Rfc3339Zone::PlusZero);
  out += '"';
  append_optional(out, ",\"tool_name\":null", tool_name);
  append_optional(out, ",\"trace_id\":null", trace_id);
  out += '}';
}

namespace {

// Whether every byte is ASCII, eight at a time.
bool all_ascii(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    // The mask tests the top bit of all eight bytes at once, whatever the byte order; memcpy
    // permits an unaligned start. A 19-byte text takes two words, then three single bytes.
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if (word & 0x8080808080808080ULL) return false;
  }
  for (; i < text.size(); ++i)
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  return true;
}

// The text itself when it is ASCII already (the common case), else its escaped copy.
std::string escaped(std::string text) {
  // Returning the parameter moves it, so ASCII text is not copied again.
  if (all_ascii(text)) return text;
  return escape_non_ascii(text);
}

}  // namespace

std::string TraceEvent::serialize_canonical_json() const {
  std::string out;
  append_canonical_json(out);
  return escaped(std::move(out));
}

std::string escape_non_ascii(std::string_view text) {
  // The leading ASCII run is copied as one block, and a text that is ASCII throughout is finished
  // there.
  std::size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  std::string out;
  // Only a starting size: a two-byte character grows to six characters and a four-byte one to
  // twelve.
  out.reserve(text.size());
  out.append(text.data(), i);
  if (i == text.size()) return out;
  // Escapes already in the text are ASCII and pass unchanged; no non-ASCII byte can
  // belong to one.
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // Advances i by at least one byte even on malformed input, so the loop ends.
    const std::uint32_t cp = next_scalar(text, i);
    if (cp >= 0x10000) {
      const std::uint32_t v = cp - 0x10000;
      append_unit(out, 0xD800 + (v >> 10));
      append_unit(out, 0xDC00 + (v & 0x3FF));
    } else {
      append_unit(out, cp);
    }
  }
  return out;
}

void AgentDiagnostics::record_event(TraceEvent event) {
  // Allocated before the lock is taken, to keep the locked part to one push.
  auto shared = std::make_shared<const TraceEvent>(std::move(event));
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(shared));
}

std::vector<TraceEvent> AgentDiagnostics::events() const {
  std::vector<std::shared_ptr<const TraceEvent>> shared;
  {
    std::lock_guard lock(mutex_);
    // Copies pointers only; events recorded after this point are not in the result.
    shared = events_;
  }
  std::vector<TraceEvent> out;
  out.reserve(shared.size());
  for (const auto& event : shared) out.push_back(*event);
  return out;
}

std::size_t AgentDiagnostics::len() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

std::string AgentDiagnostics::serialize_json() const {
  std::string out;
  // The first piece sets the reservation. With three events and a first piece of 400 bytes, three
  // pieces follow, so 400 * 4 + 0 + 2 = 1602 bytes are reserved.
  write_json([&](std::string_view piece, std::size_t pieces_after) {
    // Room for the rest at the first event's size, so a long run is written without
    // repeated regrowth.
    if (out.empty()) out.reserve(piece.size() * (pieces_after + 1) + pieces_after / 8 + 2);
    out += piece;
    return true;
  });
  return out;
}

void AgentDiagnostics::write_json(
    const std::function<bool(std::string_view piece, std::size_t pieces_after)>& sink) const {
  // The sink is called with the mutex free, so it may use this collector itself; what it records
  // does not join this snapshot.
  std::vector<std::shared_ptr<const TraceEvent>> copy;
  {
    std::lock_guard lock(mutex_);
    copy = events_;
  }
  if (copy.empty()) {
    // The empty array also comes as two pieces, and a sink that refuses the first is not called
    // again.
    if (sink("[", 1)) sink("]", 0);
    return;
  }
  // Each event is written and escaped on its own in one small buffer that stays in cache:
  // the escape pass changes only non-ASCII bytes, so escaping the pieces gives the text
  // that escaping the whole would.
  std::string piece;
  for (std::size_t i = 0; i < copy.size(); ++i) {
    // Resets the buffer but normally keeps its capacity for the next event.
    piece.assign(1, i == 0 ? '[' : ',');
    copy[i]->append_canonical_json(piece);
    if (!all_ascii(piece)) piece = escape_non_ascii(piece);
    // The count includes the closing bracket: three events report 3, 2 and 1, and the bracket
    // reports 0.
    if (!sink(piece, copy.size() - i)) return;
  }
  // The sink's answer no longer matters, as nothing follows.
  sink("]", 0);
}

}  // namespace rudivir::morvel
