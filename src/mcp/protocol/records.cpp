/*
 * Turns the MCP records into JSON text or core::Value and back. The to_* and from_* members of
 * each record are thin wrappers: to_json runs the record's codec over a string, to_value writes
 * that text and parses it again, from_json goes through core::record_from_json, and from_value
 * serialises the value and reads the text. The codecs in rudivir::core hold the format itself.
 * Capability records share one flag reader and one flag writer, while the tool and resource
 * records loop over their members by hand. An error from the reader ends the read at once and is
 * passed up unchanged.
 */
#include "mcp/protocol/records.h"

#include <array>
#include <span>
#include <utility>

#include "core/json_writer.h"

namespace rudivir::mcp {

namespace {

// Entry for the from_json members; unlike read_from_value, it does not itself reset the error's
// line and column to 0.
template <class T>
std::expected<T, core::JsonError> read_text(std::string_view text) {
  return core::record_from_json<T>(text);
}

// The writer is bound to the local string and appends to it, so the string must outlive the writer
// and is complete once the codec's write returns.
template <class T>
std::string write_text(const T& v) {
  std::string out;
  core::JsonWriter w(out);
  core::JsonCodec<T>::write(w, v);
  return out;
}

// Builds a Value by writing the record and parsing the result, so the codec is the only
// description of the member names. Should the parse fail, the error is dropped and a default Value
// comes back.
template <class T>
core::Value write_value(const T& v) {
  // Written text of our own always reads back.
  auto value = core::read_json_value(write_text(v));
  return value ? std::move(*value) : core::Value();
}

}  // namespace

std::string ServerCapabilities::to_json() const { return write_text(*this); }
core::Value ServerCapabilities::to_value() const { return write_value(*this); }
std::expected<ServerCapabilities, core::JsonError> ServerCapabilities::from_json(std::string_view text) {
  return read_text<ServerCapabilities>(text);
}
// Goes through text: the value is serialised and read by the same codec as from_json, so both
// accept the same members. Errors come back with line and column 0, since positions in that
// temporary text would mean nothing to the caller.
std::expected<ServerCapabilities, core::JsonError> ServerCapabilities::from_value(const core::Value& value) {
  return read_from_value<ServerCapabilities>(value);
}

std::string ServerInfo::to_json() const {
  std::string out;
  core::JsonWriter w(out);
  w.begin_object();
  w.key("name");
  w.string(name);
  w.key("version");
  w.string(version);
  w.key("capabilities");
  // The nested codec continues on the same writer, so its object becomes the value of the key just
  // written. The key is written even when no capability is set.
  core::JsonCodec<ServerCapabilities>::write(w, capabilities);
  w.end_object();
  return out;
}
std::expected<ServerInfo, core::JsonError> ServerInfo::from_json(std::string_view text) {
  return read_text<ServerInfo>(text);
}

std::string McpToolInfo::to_json() const { return write_text(*this); }
core::Value McpToolInfo::to_value() const { return write_value(*this); }
std::expected<McpToolInfo, core::JsonError> McpToolInfo::from_json(std::string_view text) {
  return read_text<McpToolInfo>(text);
}
std::expected<McpToolInfo, core::JsonError> McpToolInfo::from_value(const core::Value& value) {
  return read_from_value<McpToolInfo>(value);
}

std::string McpResourceInfo::to_json() const { return write_text(*this); }
core::Value McpResourceInfo::to_value() const { return write_value(*this); }
std::expected<McpResourceInfo, core::JsonError> McpResourceInfo::from_json(std::string_view text) {
  return read_text<McpResourceInfo>(text);
}
std::expected<McpResourceInfo, core::JsonError> McpResourceInfo::from_value(const core::Value& value) {
  return read_from_value<McpResourceInfo>(value);
}

// Read only, with no writer beside it. In its field table access_token is the one member not
// declared with field_default.
std::expected<OAuth2TokenWire, core::JsonError> OAuth2TokenWire::from_json(std::string_view text) {
  return read_text<OAuth2TokenWire>(text);
}

}  // namespace rudivir::mcp

namespace rudivir::core {

namespace {

// One boolean member of a capability record, under its name and an optional second name.
struct Flag {
  // The name reported in a duplicate error, even when the input used the alias.
  std::string_view name;
  // Empty when the flag has just one name.
  std::string_view alias;
  // Points into the record being filled, which must outlive the read. A flag the input doesn't
  // mention keeps the value it had.
  bool* out;
};

// A capability record: an object whose flags must be booleans (other members are
// ignored), or an array of the flags in order; anything else is the record's type error.
JsonResult read_capability(JsonReader& r, std::string_view record_name, std::span<Flag> flags) {
  // Names the record in the type error, for example "struct ToolsCapability".
  const std::string expected = "struct " + std::string(record_name);
  const int c = r.peek();
  if (c == '{') {
    if (auto d = r.enter(); !d) return d;
    r.bump();
    // One slot per flag, indexed like flags, so a record read here can have at most two flags; a
    // third needs a larger array.
    std::array<bool, 2> seen{};
    std::string scratch;
    bool first = true;
    for (;;) {
      auto more = r.next_key(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      auto key = r.parse_string(scratch);
      if (!key) return std::unexpected(std::move(key.error()));
      // flags.size() stands for "no match", as valid indexes stop one below it.
      std::size_t index = flags.size();
      for (std::size_t i = 0; i < flags.size(); ++i) {
        // The test for an empty alias matters: without it a member named "" would match a flag
        // that has no alias, so {"":true} would set subscribe.
        if (*key == flags[i].name || (!flags[i].alias.empty() && *key == flags[i].alias)) index = i;
      }
      // The value of an unknown member must still be consumed, or the next key would be looked for
      // in the middle of it. Repeats of unknown members are not checked.
      if (index == flags.size()) {
        if (auto colon = r.parse_colon(); !colon) return colon;
        if (auto s = r.skip_value(); !s) return s;
        continue;
      }
      // Both names share one slot, so {"list_changed":true,"listChanged":false} fails at the
      // second key, before its value is read. The first value has by then been stored in the
      // record.
      if (seen[index]) return std::unexpected(r.data_error(duplicate_field_message(flags[index].name)));
      seen[index] = true;
      if (auto colon = r.parse_colon(); !colon) return colon;
      if (auto b = JsonCodec<bool>::read(r, *flags[index].out); !b) return b;
    }
    r.leave();
    return r.end_map();
  }
  if (c == '[') {
    if (auto d = r.enter(); !d) return d;
    r.bump();
    bool first = true;
    std::size_t read = 0;
    for (; read < flags.size(); ++read) {
      auto more = r.next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      // The array may be shorter than the flag list: for two flags, [true] sets the first and
      // leaves the second as it was. The closing bracket is consumed here, as end_seq_after is not
      // reached on this path.
      if (!*more) {
        r.bump();
        r.leave();
        return {};
      }
      if (auto b = JsonCodec<bool>::read(r, *flags[read].out); !b) return b;
    }
    r.leave();
    // Reached once every flag has been read, or straight away for a record without flags, so the
    // count passed equals flags.size().
    return r.end_seq_after(read);
  }
  // A negative peek means the input has ended, which is reported as such and not as a wrong type.
  if (c < 0) return std::unexpected(r.peek_error(JsonSyntax::EofWhileParsingValue));
  return std::unexpected(r.invalid_type(expected));
}

// Flags are written even when false, giving {"listChanged":false}. An empty list gives {}, which
// is how a capability without members still shows as present.
void write_flags(JsonWriter& w, std::span<const std::pair<std::string_view, bool>> flags) {
  w.begin_object();
  for (const auto& [name, value] : flags) {
    w.key(name);
    w.boolean(value);
  }
  w.end_object();
}

// Reads a text member given once under either of two names.
JsonResult read_aliased_once(JsonReader& r, bool& seen, std::string_view name) {
  if (seen) return std::unexpected(r.data_error(duplicate_field_message(name)));
  seen = true;
  return r.parse_colon();
}

// Opens an object and leaves the reader before its first key; the caller must finish with leave
// and end_map. Unlike read_capability it takes no array form, so an array gets the type error.
JsonResult begin_struct(JsonReader& r, std::string_view record_name) {
  const int c = r.peek();
  if (c == '{') {
    if (auto d = r.enter(); !d) return d;
    r.bump();
    return {};
  }
  if (c < 0) return std::unexpected(r.peek_error(JsonSyntax::EofWhileParsingValue));
  return std::unexpected(r.invalid_type("struct " + std::string(record_name)));
}

}  // namespace

JsonResult JsonCodec<mcp::ToolsCapability>::read(JsonReader& r, mcp::ToolsCapability& out) {
  std::array flags{Flag{"listChanged", "list_changed", &out.list_changed}};
  return read_capability(r, "ToolsCapability", flags);
}
void JsonCodec<mcp::ToolsCapability>::write(JsonWriter& w, const mcp::ToolsCapability& v) {
  const std::array flags{std::pair<std::string_view, bool>{"listChanged", v.list_changed}};
  write_flags(w, flags);
}

JsonResult JsonCodec<mcp::ResourcesCapability>::read(JsonReader& r, mcp::ResourcesCapability& out) {
  // The order here is also the order of the array form: [true,false] sets list_changed to true and
  // subscribe to false.
  std::array flags{Flag{"listChanged", "list_changed", &out.list_changed}, Flag{"subscribe", {}, &out.subscribe}};
  return read_capability(r, "ResourcesCapability", flags);
}
void JsonCodec<mcp::ResourcesCapability>::write(JsonWriter& w, const mcp::ResourcesCapability& v) {
  const std::array flags{std::pair<std::string_view, bool>{"listChanged", v.list_changed},
                         std::pair<std::string_view, bool>{"subscribe", v.subscribe}};
  write_flags(w, flags);
}

JsonResult JsonCodec<mcp::PromptsCapability>::read(JsonReader& r, mcp::PromptsCapability& out) {
  std::array flags{Flag{"listChanged", "list_changed", &out.list_changed}};
  return read_capability(r, "PromptsCapability", flags);
}
void JsonCodec<mcp::PromptsCapability>::write(JsonWriter& w, const mcp::PromptsCapability& v) {
  const std::array flags{std::pair<std::string_view, bool>{"listChanged", v.list_changed}};
  write_flags(w, flags);
}

JsonResult JsonCodec<mcp::LoggingCapability>::read(JsonReader& r, mcp::LoggingCapability&) {
  // With no flags to match, each member of an object is skipped, so {"level":1} reads the same as
  // {}.
  return read_capability(r, "LoggingCapability", {});
}
void JsonCodec<mcp::LoggingCapability>::write(JsonWriter& w, const mcp::LoggingCapability&) { write_flags(w, {}); }

JsonResult JsonCodec<mcp::CompletionsCapability>::read(JsonReader& r, mcp::CompletionsCapability&) {
  return read_capability(r, "CompletionsCapability", {});
}
void JsonCodec<mcp::CompletionsCapability>::write(JsonWriter& w, const mcp::CompletionsCapability&) {
  write_flags(w, {});
}

JsonResult JsonCodec<mcp::ElicitationCapability>::read(JsonReader& r, mcp::ElicitationCapability&) {
  return read_capability(r, "ElicitationCapability", {});
}
void JsonCodec<mcp::ElicitationCapability>::write(JsonWriter& w, const mcp::ElicitationCapability&) {
  write_flags(w, {});
}

JsonResult JsonCodec<mcp::McpToolInfo>::read(JsonReader& r, mcp::McpToolInfo& out) {
  if (auto b = begin_struct(r, "McpToolInfo"); !b) return b;
  bool have_name = false, have_description = false, have_schema = false;
  std::string scratch;
  bool first = true;
  for (;;) {
    auto more = r.next_key(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto key = r.parse_string(scratch);
    if (!key) return std::unexpected(std::move(key.error()));
    JsonResult res;
    if (*key == "name") {
      // The value is read only if the duplicate check and the colon succeeded; otherwise res keeps
      // that error and the shared test after the chain returns it.
      if (res = read_aliased_once(r, have_name, "name"); res) res = JsonCodec<std::string>::read(r, out.name);
    } else if (*key == "description") {
      if (res = read_aliased_once(r, have_description, "description"); res)
        res = JsonCodec<std::string>::read(r, out.description);
    } else if (*key == "inputSchema" || *key == "input_schema") {
      if (res = read_aliased_once(r, have_schema, "inputSchema"); res)
        res = JsonCodec<JsonText>::read(r, out.input_schema);
    } else {
      if (res = r.parse_colon(); res) res = r.skip_value();
    }
    if (!res) return res;
  }
  r.leave();
  if (auto e = r.end_map(); !e) return e;
  // Checked after the object is closed, so malformed input is reported before a missing name. Only
  // name is required: a missing description or schema leaves that member of the record untouched.
  if (!have_name) return std::unexpected(r.data_error(missing_field_message("name")));
  return {};
}

void JsonCodec<mcp::McpToolInfo>::write(JsonWriter& w, const mcp::McpToolInfo& v) {
  w.begin_object();
  w.key("name");
  w.string(v.name);
  // An empty description is left out, and reading that text into a fresh record gives an empty
  // string again, so nothing is lost.
  if (!v.description.empty()) {
    w.key("description");
    w.string(v.description);
  }
  w.key("inputSchema");
  JsonCodec<JsonText>::write(w, v.input_schema);
  w.end_object();
}

JsonResult JsonCodec<mcp::McpResourceInfo>::read(JsonReader& r, mcp::McpResourceInfo& out) {
  if (auto b = begin_struct(r, "McpResourceInfo"); !b) return b;
  bool have_uri = false, have_name = false, have_description = false, have_mime = false;
  std::string scratch;
  bool first = true;
  for (;;) {
    auto more = r.next_key(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto key = r.parse_string(scratch);
    if (!key) return std::unexpected(std::move(key.error()));
    JsonResult res;
    if (*key == "uri") {
      if (res = read_aliased_once(r, have_uri, "uri"); res) res = JsonCodec<std::string>::read(r, out.uri);
    } else if (*key == "name") {
      if (res = read_aliased_once(r, have_name, "name"); res) res = JsonCodec<std::string>::read(r, out.name);
    } else if (*key == "description") {
      // The optional codec is used here and for the MIME type, so the record can tell an absent
      // member from an empty string.
      if (res = read_aliased_once(r, have_description, "description"); res)
        res = JsonCodec<std::optional<std::string>>::read(r, out.description);
    } else if (*key == "mimeType" || *key == "mime_type") {
      if (res = read_aliased_once(r, have_mime, "mimeType"); res)
        res = JsonCodec<std::optional<std::string>>::read(r, out.mime_type);
    } else {
      if (res = r.parse_colon(); res) res = r.skip_value();
    }
    if (!res) return res;
  }
  r.leave();
  if (auto e = r.end_map(); !e) return e;
  // With both required members missing, as in {}, the error names uri, since it is tested first.
  if (!have_uri) return std::unexpected(r.data_error(missing_field_message("uri")));
  if (!have_name) return std::unexpected(r.data_error(missing_field_message("name")));
  return {};
}

void JsonCodec<mcp::McpResourceInfo>::write(JsonWriter& w, const mcp::McpResourceInfo& v) {
  w.begin_object();
  w.key("uri");
  w.string(v.uri);
  w.key("name");
  w.string(v.name);
  // Tests presence, not content: a description that is set but empty is written as "", unlike in
  // McpToolInfo.
  if (v.description) {
    w.key("description");
    w.string(*v.description);
  }
  if (v.mime_type) {
    w.key("mimeType");
    w.string(*v.mime_type);
  }
  w.end_object();
}

}  // namespace rudivir::core
