// The JSON form of the work records (records.h): camel-case member names, the
// upper-case state and role spellings, inline bytes in standard base64.
//
// Reading is lenient and has one reader per record for both inputs: a parsed JSON
// value (a core::JsonText, keys unique and in byte order, so the first wrong key in
// that order is reported, messages without position, an over-long array form fails
// with "invalid length <n>, expected fewer elements in array") and JSON text (keys
// in text order, a repeated key is a "duplicate field", messages end " at line L
// column C"). Objects or the positional array of their fields are accepted; unknown
// members are skipped; null reads as absent for optional members.
//
// Writing leaves out absent optionals, never writes null for them, keeps present
// empty lists and maps (a part writes its metadata only when it has an entry) and
// emits every object's members in ascending byte order of their names.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "a2a/records.h"
#include "core/json_text.h"
#include "core/record.h"
#include "core/record_codecs.h"

namespace rudivir::a2a {

// Every state spelling, in the protocol's order (not the numbering).
inline constexpr std::array<std::string_view, 9> TASK_STATE_VALUES{
    "TASK_STATE_UNSPECIFIED", "TASK_STATE_SUBMITTED",      "TASK_STATE_WORKING",
    "TASK_STATE_INPUT_REQUIRED", "TASK_STATE_AUTH_REQUIRED", "TASK_STATE_COMPLETED",
    "TASK_STATE_FAILED",      "TASK_STATE_CANCELED",       "TASK_STATE_REJECTED",
};

std::string_view wire_spelling(TaskState state) noexcept;
std::string_view wire_spelling(Role role) noexcept;
// The short name diagnostics print: "Unspecified", ..., "InputRequired", "AuthRequired".
std::string_view display_name(TaskState state) noexcept;
// Completed, failed, canceled and rejected permit no further transitions.
bool is_terminal(TaskState state) noexcept;
// Input-required and auth-required tasks wait for the client and then go on.
bool is_interrupted(TaskState state) noexcept;

// Reads a T from a parsed JSON value; the message carries no position.
template <class T>
std::expected<T, std::string> from_value(const core::JsonText& value) {
  core::JsonReader reader(value.text());
  reader.set_from_value();
  T out{};
  if (auto res = core::JsonCodec<T>::read(reader, out); !res) return std::unexpected(std::move(res.error().message));
  return out;
}

// Reads a T from a whole JSON text; the error carries its position.
template <class T>
std::expected<T, core::JsonError> from_json(std::string_view text) {
  return core::record_from_json<T>(text);
}

// The compact JSON text of a record (or of a state or role spelling).
template <class T>
std::string to_json(const T& v) {
  return core::record_to_json(v);
}
// The same as a JSON value.
template <class T>
core::JsonText to_value(const T& v) {
  auto parsed = core::JsonText::parse(to_json(v));
  return parsed ? std::move(*parsed) : core::JsonText();
}

// The "parts" array of a message or artifact.
void write_parts(core::JsonWriter& w, const std::vector<Part>& parts);

}  // namespace rudivir::a2a

namespace rudivir::core {

template <>
struct JsonCodec<a2a::TaskState> {
  static JsonResult read(JsonReader& r, a2a::TaskState& out);
  static void write(JsonWriter& w, a2a::TaskState v) { w.string(a2a::wire_spelling(v)); }
};
template <>
struct JsonCodec<a2a::Role> {
  static JsonResult read(JsonReader& r, a2a::Role& out);
  static void write(JsonWriter& w, a2a::Role v) { w.string(a2a::wire_spelling(v)); }
};

// A part is an object only; its content is the first of a string "text", a string
// "raw" (strict base64), a string "url" or a present "data".
template <>
struct JsonCodec<a2a::Part> {
  static JsonResult read(JsonReader& r, a2a::Part& out);
  static void write(JsonWriter& w, const a2a::Part& v);
};

// An RFC 3339 text with any offset, held in UTC and written with "Z".
struct A2aTimestamp {
  static JsonResult read(JsonReader& r, Timestamp& out);
  static void write(JsonWriter& w, const Timestamp& v);
};

template <>
struct RecordTraits<a2a::Message> {
  static constexpr std::string_view name = "Message";
  static constexpr auto fields = std::make_tuple(
      field("messageId", &a2a::Message::message_id), field_default("contextId", &a2a::Message::context_id),
      field_default("taskId", &a2a::Message::task_id), field("role", &a2a::Message::role),
      field("parts", &a2a::Message::parts), field_default("metadata", &a2a::Message::metadata),
      field_default("extensions", &a2a::Message::extensions),
      field_default("referenceTaskIds", &a2a::Message::reference_task_ids));
};
template <>
struct RecordTraits<a2a::Artifact> {
  static constexpr std::string_view name = "Artifact";
  static constexpr auto fields = std::make_tuple(
      field("artifactId", &a2a::Artifact::artifact_id), field_default("name", &a2a::Artifact::name),
      field_default("description", &a2a::Artifact::description), field("parts", &a2a::Artifact::parts),
      field_default("metadata", &a2a::Artifact::metadata), field_default("extensions", &a2a::Artifact::extensions));
};
template <>
struct RecordTraits<a2a::TaskStatus> {
  static constexpr std::string_view name = "TaskStatus";
  static constexpr auto fields =
      std::make_tuple(field("state", &a2a::TaskStatus::state), field_default("message", &a2a::TaskStatus::message),
                      field_default_with<NullOr<A2aTimestamp>>("timestamp", &a2a::TaskStatus::timestamp));
};
template <>
struct RecordTraits<a2a::Task> {
  static constexpr std::string_view name = "Task";
  static constexpr auto fields = std::make_tuple(
      field("id", &a2a::Task::id), field("contextId", &a2a::Task::context_id), field("status", &a2a::Task::status),
      field_default("artifacts", &a2a::Task::artifacts), field_default("history", &a2a::Task::history),
      field_default("metadata", &a2a::Task::metadata));
};

// Read as records; written with their members in byte order.
template <>
struct JsonCodec<a2a::Message> {
  static JsonResult read(JsonReader& r, a2a::Message& out) { return read_record(r, out); }
  static void write(JsonWriter& w, const a2a::Message& v);
};
template <>
struct JsonCodec<a2a::Artifact> {
  static JsonResult read(JsonReader& r, a2a::Artifact& out) { return read_record(r, out); }
  static void write(JsonWriter& w, const a2a::Artifact& v);
};
template <>
struct JsonCodec<a2a::TaskStatus> {
  static JsonResult read(JsonReader& r, a2a::TaskStatus& out) { return read_record(r, out); }
  static void write(JsonWriter& w, const a2a::TaskStatus& v);
};
template <>
struct JsonCodec<a2a::Task> {
  static JsonResult read(JsonReader& r, a2a::Task& out) { return read_record(r, out); }
  static void write(JsonWriter& w, const a2a::Task& v);
};

}  // namespace rudivir::core
