#include "nodes/edge/edge_support.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <utility>

#include "core/unicode_case.h"
#include "netguard/http_guard.h"
#include "nodes/http/http_support.h"
#include "nodes/library_node.h"

namespace rudivir::nodes::edge {

using core::NodeError;
using core::Value;
using core::ValueMap;

std::expected<std::string_view, NodeError> require_string_input(const ValueMap& inputs, std::string_view key) {
  if (auto text = optional_string_input(inputs, key)) return *text;
  return std::unexpected(NodeError::missing_input(std::string(key)));
}

std::optional<std::string_view> optional_string_input(const ValueMap& inputs, std::string_view key) {
  const Value* value = inputs.get(key);
  if (value == nullptr) return std::nullopt;
  return value->as_str();
}

std::int64_t integer_or(const ValueMap& map, std::string_view key, std::int64_t fallback) {
  const Value* value = map.get(key);
  return value != nullptr && value->is_integer() ? value->integer_unchecked() : fallback;
}

double float_or(const ValueMap& map, std::string_view key, double fallback) {
  const Value* value = map.get(key);
  return value != nullptr && value->is_float() ? value->float_unchecked() : fallback;
}

NodeError unknown_operation(std::string_view got, std::string_view expected) {
  return NodeError::invalid_input("operation", std::string(expected), std::string(got));
}

core::ParamDef summary_param(std::string_view name, core::ParamType type, bool required) {
  core::ParamDef def = make_param(name, std::move(type), "", required);
  def.description.reset();
  return def;
}

core::NodeMetadata edge_metadata(std::string_view type_name, std::string_view description,
                                 std::vector<core::ParamDef> inputs, std::vector<core::ParamDef> outputs,
                                 std::initializer_list<std::string_view> tags) {
  return library_metadata(type_name, description, kEdgeCategory, std::move(inputs), std::move(outputs), tags);
}

std::expected<http::Client, NodeError> build_guarded_http_client(std::optional<std::chrono::milliseconds> timeout,
                                                                 http::Resolver lookup) {
  http::ClientBuilder builder;
  builder.redirect_rule(netguard::strict_redirect_policy);
  if (lookup) builder.resolver(std::move(lookup));
  if (timeout) {
    builder.timeout(*timeout);
    builder.connect_timeout(*timeout);
  }
  builder.max_body_bytes(kMaxResponseBodyBytes);
  auto client = builder.build();
  if (!client) {
    return std::unexpected(
        NodeError::internal(fmt::format("failed to build guarded HTTP client: {}", client.error().to_string())));
  }
  return std::move(*client);
}

std::string http_error_text(const http::Error& error) { return client_error_text(error); }

namespace {

// The charset parameter of a Content-Type, lower-cased and unquoted; empty when none.
std::string declared_charset(const http::Response& response) {
  auto type = response.header("content-type");
  if (!type) return {};
  const std::string lowered = core::ascii_to_lower(*type);
  const std::size_t at = lowered.find("charset=");
  if (at == std::string::npos) return {};
  std::string_view value = std::string_view(lowered).substr(at + 8);
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.back() == ' ' || value.back() == '"')) value.remove_suffix(1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '"')) value.remove_prefix(1);
  return std::string(value);
}

}  // namespace

std::string body_text(const http::Response& response) {
  const std::string charset = declared_charset(response);
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "iso_8859-1" || charset == "l1") {
    // Every Latin-1 byte is the code point of the same number.
    std::string out;
    out.reserve(response.body.size());
    for (unsigned char c : response.body) {
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
      } else {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      }
    }
    return out;
  }
  // UTF-8, the default, and any charset not known here.
  return decode_body_text(response.body);
}

namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string percent_encode_unreserved(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (is_unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace

std::expected<std::string, NodeError> path_segment(std::string_view text, std::string_view input) {
  // Percent-encoding cannot hide these: "%2E" is the same dot segment to a server.
  if (text.empty() || text == "." || text == "..") {
    return std::unexpected(NodeError::invalid_input(std::string(input), "a single path segment (not empty, \".\" or \"..\")",
                                                    Value(text).debug()));
  }
  return percent_encode_unreserved(text);
}

std::string query_value(std::string_view text) { return percent_encode_unreserved(text); }

std::string fixed(double value, int digits) { return fmt::format("{:.{}f}", value, digits); }

std::int64_t ceiling_count(double value) {
  if (std::isnan(value)) return 0;
  const double up = std::ceil(value);
  // 2^63 is the first double past the range.
  if (up >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (up < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(up);
}

Value finite_or_null(double value) { return std::isfinite(value) ? Value(value) : Value(); }

std::vector<std::string> string_elements(const Value& array) {
  std::vector<std::string> out;
  if (const core::ValueArray* items = array.as_array()) {
    for (const Value& item : *items) {
      if (auto text = item.as_str()) out.emplace_back(*text);
    }
  }
  return out;
}

Value string_array(const std::vector<std::string>& items) {
  core::ValueArray out;
  out.reserve(items.size());
  for (const std::string& item : items) out.emplace_back(item);
  return Value(std::move(out));
}

}  // namespace rudivir::nodes::edge
