/*
 * Reads and writes the protocol's work records as JSON. The enumerations go through spelling
 * tables indexed by ordinal, and a Part is read in two passes because its content depends on
 * precedence rather than on text order. The writers nest: a task writes its status, a status its
 * message, and messages and artifacts their parts through write_parts. Each writer emits its
 * members in ascending byte order by the order of its statements, so a new member must be placed
 * by its JSON name.
 */
#include "a2a/records_json.h"

#include <map>
#include <optional>
#include <span>
#include <type_traits>
#include <variant>

#include "core/base64.h"
#include "core/timestamp.h"

namespace rudivir::a2a {
namespace {

// Indexed by the value of TaskState, so its order must follow the enumerators; kStateDisplay below
// depends on the same order. read_spelling also turns a position here back into a state.
constexpr std::array<std::string_view, 9> kStateSpellings{
    "TASK_STATE_UNSPECIFIED", "TASK_STATE_SUBMITTED", "TASK_STATE_WORKING",
    "TASK_STATE_COMPLETED",   "TASK_STATE_FAILED",    "TASK_STATE_CANCELED",
    "TASK_STATE_INPUT_REQUIRED", "TASK_STATE_REJECTED", "TASK_STATE_AUTH_REQUIRED",
};
// The unknown-variant message lists the unspecified value last.
constexpr std::array<std::string_view, 9> kStateExpected{
    "TASK_STATE_SUBMITTED",      "TASK_STATE_WORKING",  "TASK_STATE_COMPLETED",
    "TASK_STATE_FAILED",         "TASK_STATE_CANCELED", "TASK_STATE_INPUT_REQUIRED",
    "TASK_STATE_REJECTED",       "TASK_STATE_AUTH_REQUIRED", "TASK_STATE_UNSPECIFIED",
};
constexpr std::array<std::string_view, 9> kStateDisplay{
    "Unspecified", "Submitted", "Working", "Completed", "Failed", "Canceled", "InputRequired", "Rejected",
    "AuthRequired",
};
constexpr std::array<std::string_view, 3> kRoleSpellings{"ROLE_UNSPECIFIED", "ROLE_USER", "ROLE_AGENT"};
// Used only for the error message, so its order has no effect on which value is read.
constexpr std::array<std::string_view, 3> kRoleExpected{"ROLE_USER", "ROLE_AGENT", "ROLE_UNSPECIFIED"};

// A spelling of `spellings` (the empty text is ordinal 0); its ordinal, or the error.
template <std::size_t N>
std::expected<std::size_t, core::JsonError> read_spelling(core::JsonReader& r,
                                                          const std::array<std::string_view, N>& spellings,
                                                          const std::array<std::string_view, N>& expected) {
  const int c = r.peek();
  if (c < 0) return std::unexpected(r.peek_error(core::JsonSyntax::EofWhileParsingValue));
  if (c != '"') return std::unexpected(r.invalid_type("a string"));
  std::string scratch;
  auto text = r.parse_string(scratch);
  if (!text) return std::unexpected(std::move(text.error()));
  // Empty text is accepted as the unspecified value, so "" and "ROLE_UNSPECIFIED" both read as
  // Role::Unspecified.
  if (text->empty()) return 0;
  for (std::size_t i = 0; i < N; ++i)
    if (spellings[i] == *text) return i;
  return std::unexpected(r.data_error(core::unknown_variant_message(*text, expected)));
}

template <class T>
void write_opt(core::JsonWriter& w, std::string_view key, const std::optional<T>& v) {
  // An absent value leaves out its key as well; a present but empty list or map still gets its
  // key, which keeps the two apart in the output.
  if (!v) return;
  w.key(key);
  core::JsonCodec<T>::write(w, *v);
}

}  // namespace

std::string_view wire_spelling(TaskState state) noexcept { return kStateSpellings[static_cast<std::size_t>(state)]; }
std::string_view wire_spelling(Role role) noexcept { return kRoleSpellings[static_cast<std::size_t>(role)]; }
std::string_view display_name(TaskState state) noexcept { return kStateDisplay[static_cast<std::size_t>(state)]; }

// A state is never both terminal and interrupted; Unspecified, Submitted and Working are neither.
bool is_terminal(TaskState state) noexcept {
  return state == TaskState::Completed || state == TaskState::Failed || state == TaskState::Canceled ||
         state == TaskState::Rejected;
}
bool is_interrupted(TaskState state) noexcept {
  return state == TaskState::InputRequired || state == TaskState::AuthRequired;
}

void write_parts(core::JsonWriter& w, const std::vector<Part>& parts) {
  w.begin_array();
  for (const Part& p : parts) core::JsonCodec<Part>::write(w, p);
  w.end_array();
}

}  // namespace rudivir::a2a

namespace rudivir::core {

JsonResult JsonCodec<a2a::TaskState>::read(JsonReader& r, a2a::TaskState& out) {
  auto i = a2a::read_spelling(r, a2a::kStateSpellings, a2a::kStateExpected);
  if (!i) return std::unexpected(std::move(i.error()));
  // The cast is valid because read_spelling returns only positions within the table, which has one
  // entry for each state. On failure out keeps its old value.
  out = static_cast<a2a::TaskState>(*i);
  return {};
}

JsonResult JsonCodec<a2a::Role>::read(JsonReader& r, a2a::Role& out) {
  auto i = a2a::read_spelling(r, a2a::kRoleSpellings, a2a::kRoleExpected);
  if (!i) return std::unexpected(std::move(i.error()));
  out = static_cast<a2a::Role>(*i);
  return {};
}

JsonResult JsonCodec<a2a::Part>::read(JsonReader& r, a2a::Part& out) {
  // The part is taken whole first (where each known member's value starts; a repeated
  // member keeps its later value): its content is chosen by precedence, not by the
  // order of the text.
  static constexpr std::array<std::string_view, 7> kKeys{"text", "raw", "url", "data",
                                                         "filename", "mediaType", "metadata"};
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::array<std::size_t, 7> at;
  at.fill(kNone);
  if (auto res = internal::expect_object(r, "a map"); !res) return res;
  // Taken inside the object, so the readers made later at a member's value start with the nesting
  // allowance that applies there.
  const int depth = r.remaining_depth();
  std::string scratch;
  bool first = true;
  for (;;) {
    auto more = r.next_key(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto key = r.parse_string(scratch);
    if (!key) return std::unexpected(std::move(key.error()));
    // The name is resolved to an index at once because scratch is reused for the next key. An
    // unknown name gives a negative index and its value is only skipped.
    const int idx = internal::find_name(kKeys, *key);
    if (auto c = r.parse_colon(); !c) return c;
    if (idx >= 0) {
      r.peek();
      at[static_cast<std::size_t>(idx)] = r.offset();
    }
    if (auto skipped = r.skip_value(); !skipped) return skipped;
  }
  // The object is finished on r before any value is interpreted, so r already stands behind the
  // part while the separate readers go back to the recorded offsets.
  r.leave();
  if (auto e = r.end_map(); !e) return e;

  // A reader at the value of member `i`, or nothing when the member is absent.
  auto value = [&](std::size_t i) -> std::optional<JsonReader> {
    if (at[i] == kNone) return std::nullopt;
    JsonReader sub(r.text(), at[i], depth);
    // Carries over the mode of the outer reader, which a newly made reader does not have by
    // itself.
    if (r.from_value()) sub.set_from_value();
    return sub;
  };
  auto string_at = [&](std::size_t i) -> std::optional<std::string> {
    auto sub = value(i);
    // A value of another type counts as absent instead of failing the part:
    // {"text":null,"url":"u"} becomes a UrlContent, and a numeric filename is dropped.
    if (!sub || sub->peek() != '"') return std::nullopt;
    std::string text;
    if (!JsonCodec<std::string>::read(*sub, text)) return std::nullopt;
    return text;
  };
  a2a::Part part;
  // The first usable member wins in the order text, raw, url, data: {"url":"u","text":"t"} gives
  // TextContent "t" and the url is lost.
  if (auto text = string_at(0)) {
    part.content = a2a::TextContent{std::move(*text)};
  } else if (auto raw = string_at(1)) {
    auto bytes = base64_decode_detailed(*raw);
    // Once raw is a string it decides the content, so bad base64 fails the whole part even if a
    // url is also present.
    if (!bytes) return std::unexpected(r.data_error(to_string(bytes.error())));
    part.content = a2a::RawContent{std::move(*bytes)};
  } else if (auto url = string_at(2)) {
    part.content = a2a::UrlContent{std::move(*url)};
  } else if (auto data = value(3)) {
    // Unlike the three before it, data is chosen by presence alone, so a null or a number is taken
    // as content too.
    auto held = JsonText::read(*data);
    // The error comes from the separate reader, so it is passed through r before it is returned.
    if (!held) return std::unexpected(r.relocate(std::move(held.error())));
    part.content = a2a::DataContent{std::move(*held)};
  } else {
    return std::unexpected(r.data_error("Part must have one of: text, raw, url, data"));
  }
  part.filename = string_at(4);
  part.media_type = string_at(5);
  // Metadata that is not an object, or cannot be read as one, is left out without an error.
  if (auto metadata = value(6); metadata && metadata->peek() == '{') {
    a2a::Metadata map;
    if (JsonCodec<a2a::Metadata>::read(*metadata, map)) part.metadata = std::move(map);
  }
  out = std::move(part);
  return {};
}

void JsonCodec<a2a::Part>::write(JsonWriter& w, const a2a::Part& v) {
  // Members in byte order: data, filename, mediaType, metadata, raw, text, url.
  w.begin_object();
  if (const auto* data = std::get_if<a2a::DataContent>(&v.content)) {
    w.key("data");
    // The stored JSON text is copied as it is, so large integers are not changed by a conversion.
    w.raw(data->data.text());
  }
  a2a::write_opt(w, "filename", v.filename);
  a2a::write_opt(w, "mediaType", v.media_type);
  // An empty map is left out here, so it reads back as absent; the message, artifact and task
  // writers use write_opt and keep the key.
  if (v.metadata && !v.metadata->empty()) {
    w.key("metadata");
    JsonCodec<a2a::Metadata>::write(w, *v.metadata);
  }
  // Data was written earlier because its name sorts before "filename"; the other three kinds sort
  // after "metadata". The variant holds one kind, so one content member is written in all.
  if (const auto* raw = std::get_if<a2a::RawContent>(&v.content)) {
    w.key("raw");
    w.string(base64_encode(raw->bytes));
  } else if (const auto* text = std::get_if<a2a::TextContent>(&v.content)) {
    w.key("text");
    w.string(text->text);
  } else if (const auto* url = std::get_if<a2a::UrlContent>(&v.content)) {
    w.key("url");
    w.string(url->url);
  }
  w.end_object();
}

JsonResult A2aTimestamp::read(JsonReader& r, Timestamp& out) {
  const int c = r.peek();
  if (c < 0) return std::unexpected(r.peek_error(JsonSyntax::EofWhileParsingValue));
  if (c != '"') return std::unexpected(r.invalid_type("an RFC 3339 formatted date and time string"));
  std::string scratch;
  auto text = r.parse_string(scratch);
  if (!text) return std::unexpected(std::move(text.error()));
  auto parsed = parse_rfc3339(*text);
  // A string that is not a valid RFC 3339 time is reported as a data error with the parser's own
  // reason, and out is left unchanged.
  if (!parsed) return std::unexpected(r.data_error(std::string(to_string(parsed.error()))));
  out = *parsed;
  return {};
}

void A2aTimestamp::write(JsonWriter& w, const Timestamp& v) { w.string(format_rfc3339(v)); }

void JsonCodec<a2a::Message>::write(JsonWriter& w, const a2a::Message& v) {
  w.begin_object();
  a2a::write_opt(w, "contextId", v.context_id);
  a2a::write_opt(w, "extensions", v.extensions);
  w.key("messageId");
  w.string(v.message_id);
  a2a::write_opt(w, "metadata", v.metadata);
  // Written even when there are no parts, which gives an empty array; role is likewise always
  // written, also when unspecified.
  w.key("parts");
  a2a::write_parts(w, v.parts);
  a2a::write_opt(w, "referenceTaskIds", v.reference_task_ids);
  w.key("role");
  w.string(a2a::wire_spelling(v.role));
  a2a::write_opt(w, "taskId", v.task_id);
  w.end_object();
}

void JsonCodec<a2a::Artifact>::write(JsonWriter& w, const a2a::Artifact& v) {
  w.begin_object();
  w.key("artifactId");
  w.string(v.artifact_id);
  a2a::write_opt(w, "description", v.description);
  a2a::write_opt(w, "extensions", v.extensions);
  a2a::write_opt(w, "metadata", v.metadata);
  a2a::write_opt(w, "name", v.name);
  w.key("parts");
  a2a::write_parts(w, v.parts);
  w.end_object();
}

void JsonCodec<a2a::TaskStatus>::write(JsonWriter& w, const a2a::TaskStatus& v) {
  w.begin_object();
  a2a::write_opt(w, "message", v.message);
  w.key("state");
  w.string(a2a::wire_spelling(v.state));
  // Written by hand because write_opt would pick JsonCodec<Timestamp> instead of the A2aTimestamp
  // form.
  if (v.timestamp) {
    w.key("timestamp");
    A2aTimestamp::write(w, *v.timestamp);
  }
  w.end_object();
}

void JsonCodec<a2a::Task>::write(JsonWriter& w, const a2a::Task& v) {
  w.begin_object();
  a2a::write_opt(w, "artifacts", v.artifacts);
  w.key("contextId");
  w.string(v.context_id);
  a2a::write_opt(w, "history", v.history);
  w.key("id");
  w.string(v.id);
  a2a::write_opt(w, "metadata", v.metadata);
  w.key("status");
  // The status is a plain member, so it is always written, with at least its state.
  JsonCodec<a2a::TaskStatus>::write(w, v.status);
  w.end_object();
}

}  // namespace rudivir::core
