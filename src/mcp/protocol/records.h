// The MCP records that travel inside JSON-RPC params and results: the server's capability
// set, the server description, and the tool and resource descriptions of tools/list and
// resources/list; also the token endpoint's answer of the OAuth client.
//
// Written with camelCase member names, optional members left out when absent. Read from
// JSON text or from a parsed value: unknown members are skipped, a null member reads as
// absent, and a few members are also accepted in snake_case (listChanged / list_changed,
// inputSchema / input_schema, mimeType / mime_type); a flag given under both names fails
// with "duplicate field `listChanged`".
//
//   auto caps = ServerCapabilities::from_json(R"({"tools":{"list_changed":true}})");
//   caps->to_json()   // {"tools":{"listChanged":true}}
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/json_text.h"
#include "core/record.h"
#include "core/value.h"

namespace rudivir::mcp {

struct ToolsCapability {
  bool list_changed = false;
  friend bool operator==(const ToolsCapability&, const ToolsCapability&) = default;
};
struct ResourcesCapability {
  bool list_changed = false;
  bool subscribe = false;
  friend bool operator==(const ResourcesCapability&, const ResourcesCapability&) = default;
};
struct PromptsCapability {
  bool list_changed = false;
  friend bool operator==(const PromptsCapability&, const PromptsCapability&) = default;
};
// Present means offered; no members.
struct LoggingCapability {
  friend bool operator==(const LoggingCapability&, const LoggingCapability&) = default;
};
struct CompletionsCapability {
  friend bool operator==(const CompletionsCapability&, const CompletionsCapability&) = default;
};
struct ElicitationCapability {
  friend bool operator==(const ElicitationCapability&, const ElicitationCapability&) = default;
};

struct ServerCapabilities {
  std::optional<ToolsCapability> tools;
  std::optional<ResourcesCapability> resources;
  std::optional<PromptsCapability> prompts;
  std::optional<LoggingCapability> logging;
  std::optional<CompletionsCapability> completions;
  std::optional<ElicitationCapability> elicitation;

  // Members in declaration order.
  std::string to_json() const;
  // An in-memory object: members in name order on the wire.
  core::Value to_value() const;
  static std::expected<ServerCapabilities, core::JsonError> from_json(std::string_view text);
  static std::expected<ServerCapabilities, core::JsonError> from_value(const core::Value& value);

  friend bool operator==(const ServerCapabilities&, const ServerCapabilities&) = default;
};

struct ServerInfo {
  std::string name;
  std::string version;
  ServerCapabilities capabilities;

  // {"name":..,"version":..,"capabilities":{..}}, always all three.
  std::string to_json() const;
  static std::expected<ServerInfo, core::JsonError> from_json(std::string_view text);
  friend bool operator==(const ServerInfo&, const ServerInfo&) = default;
};

struct McpToolInfo {
  std::string name;
  std::string description;
  core::JsonText input_schema;  // held exactly; null when a read found none

  // description only when not empty; inputSchema always.
  std::string to_json() const;
  core::Value to_value() const;
  static std::expected<McpToolInfo, core::JsonError> from_json(std::string_view text);
  static std::expected<McpToolInfo, core::JsonError> from_value(const core::Value& value);
  friend bool operator==(const McpToolInfo&, const McpToolInfo&) = default;
};

struct McpResourceInfo {
  std::string uri;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;

  std::string to_json() const;
  core::Value to_value() const;
  static std::expected<McpResourceInfo, core::JsonError> from_json(std::string_view text);
  static std::expected<McpResourceInfo, core::JsonError> from_value(const core::Value& value);
  friend bool operator==(const McpResourceInfo&, const McpResourceInfo&) = default;
};

// The token endpoint's JSON answer.
struct OAuth2TokenWire {
  std::string access_token;
  std::string token_type = "Bearer";
  std::uint64_t expires_in = 3600;
  std::optional<std::string> refresh_token;
  std::optional<std::string> scope;
  std::optional<std::string> id_token;

  static std::expected<OAuth2TokenWire, core::JsonError> from_json(std::string_view text);
  friend bool operator==(const OAuth2TokenWire&, const OAuth2TokenWire&) = default;
};

// Reads a record from JSON text as from a parsed value: messages carry no position.
template <class T>
std::expected<T, core::JsonError> read_from_text(std::string_view text) {
  core::JsonReader reader(text);
  reader.set_from_value();
  T out{};
  if (auto res = core::JsonCodec<T>::read(reader, out); !res) {
    core::JsonError e = std::move(res.error());
    e.line = 0;
    e.column = 0;
    return std::unexpected(std::move(e));
  }
  return out;
}

// Reads a record from a parsed value through its text codec.
template <class T>
std::expected<T, core::JsonError> read_from_value(const core::Value& value) {
  return read_from_text<T>(core::to_json(value));
}

}  // namespace rudivir::mcp

namespace rudivir::core {

template <>
struct JsonCodec<mcp::ToolsCapability> {
  static JsonResult read(JsonReader& r, mcp::ToolsCapability& out);
  static void write(JsonWriter& w, const mcp::ToolsCapability& v);
};
template <>
struct JsonCodec<mcp::ResourcesCapability> {
  static JsonResult read(JsonReader& r, mcp::ResourcesCapability& out);
  static void write(JsonWriter& w, const mcp::ResourcesCapability& v);
};
template <>
struct JsonCodec<mcp::PromptsCapability> {
  static JsonResult read(JsonReader& r, mcp::PromptsCapability& out);
  static void write(JsonWriter& w, const mcp::PromptsCapability& v);
};
template <>
struct JsonCodec<mcp::LoggingCapability> {
  static JsonResult read(JsonReader& r, mcp::LoggingCapability& out);
  static void write(JsonWriter& w, const mcp::LoggingCapability& v);
};
template <>
struct JsonCodec<mcp::CompletionsCapability> {
  static JsonResult read(JsonReader& r, mcp::CompletionsCapability& out);
  static void write(JsonWriter& w, const mcp::CompletionsCapability& v);
};
template <>
struct JsonCodec<mcp::ElicitationCapability> {
  static JsonResult read(JsonReader& r, mcp::ElicitationCapability& out);
  static void write(JsonWriter& w, const mcp::ElicitationCapability& v);
};
template <>
struct RecordTraits<mcp::ServerCapabilities> {
  static constexpr std::string_view name = "ServerCapabilities";
  static constexpr auto fields = std::make_tuple(
      field_default("tools", &mcp::ServerCapabilities::tools),
      field_default("resources", &mcp::ServerCapabilities::resources),
      field_default("prompts", &mcp::ServerCapabilities::prompts),
      field_default("logging", &mcp::ServerCapabilities::logging),
      field_default("completions", &mcp::ServerCapabilities::completions),
      field_default("elicitation", &mcp::ServerCapabilities::elicitation));
};
template <>
struct RecordTraits<mcp::ServerInfo> {
  static constexpr std::string_view name = "ServerInfo";
  static constexpr auto fields =
      std::make_tuple(field("name", &mcp::ServerInfo::name), field("version", &mcp::ServerInfo::version),
                      field_default("capabilities", &mcp::ServerInfo::capabilities));
};
template <>
struct JsonCodec<mcp::McpToolInfo> {
  static JsonResult read(JsonReader& r, mcp::McpToolInfo& out);
  static void write(JsonWriter& w, const mcp::McpToolInfo& v);
};
template <>
struct JsonCodec<mcp::McpResourceInfo> {
  static JsonResult read(JsonReader& r, mcp::McpResourceInfo& out);
  static void write(JsonWriter& w, const mcp::McpResourceInfo& v);
};
template <>
struct RecordTraits<mcp::OAuth2TokenWire> {
  static constexpr std::string_view name = "OAuth2TokenWire";
  static constexpr auto fields = std::make_tuple(
      field("access_token", &mcp::OAuth2TokenWire::access_token),
      field_default("token_type", &mcp::OAuth2TokenWire::token_type),
      field_default("expires_in", &mcp::OAuth2TokenWire::expires_in),
      field_default("refresh_token", &mcp::OAuth2TokenWire::refresh_token),
      field_default("scope", &mcp::OAuth2TokenWire::scope), field_default("id_token", &mcp::OAuth2TokenWire::id_token));
};

}  // namespace rudivir::core
