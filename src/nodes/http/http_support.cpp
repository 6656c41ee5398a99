#include "nodes/http/http_support.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/float_format.h"
#include "core/json.h"
#include "core/unicode_case.h"
#include "netguard/http_guard.h"
#include "redact/url_mask.h"
#include "utf8/utf8.h"

namespace rudivir::nodes {

using core::NodeError;
using core::Value;
using core::ValueMap;

namespace {

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 32 && c != 127);
  });
}

bool visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 32 && c <= 126);
  });
}

void append_form_encoded(std::string& out, std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

}  // namespace

std::string upper(std::string_view text) {
  auto mapped = core::unicode_to_upper(text);
  return mapped ? std::move(*mapped) : std::string(text);
}

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return std::max<std::int64_t>(0, ms.count());
}

std::expected<std::uint64_t, NodeError> read_non_negative(const ValueMap& config, std::string_view key,
                                                          std::uint64_t fallback) {
  const Value* v = config.get(key);
  if (v == nullptr || !v->is_integer()) return fallback;
  if (v->integer_unchecked() < 0) {
    return std::unexpected(
        NodeError::invalid_input(std::string(key), "a non-negative integer", std::to_string(v->integer_unchecked())));
  }
  return static_cast<std::uint64_t>(v->integer_unchecked());
}

std::expected<AuthKind, NodeError> parse_auth_kind(std::string_view auth_type,
                                                   std::optional<std::string_view> header_name) {
  auto lowered = core::unicode_to_lower(auth_type);
  const std::string type = lowered ? std::move(*lowered) : std::string(auth_type);
  if (type == "basic") return AuthKind{AuthKind::Kind::Basic, {}};
  if (type == "bearer") return AuthKind{AuthKind::Kind::Bearer, {}};
  if (type == "api_key" || type == "api-key" || type == "apikey") {
    if (!header_name || header_name->empty()) {
      return std::unexpected(NodeError::invalid_input("auth_header_name", "non-empty header name for api_key auth",
                                                      "empty or missing"));
    }
    return AuthKind{AuthKind::Kind::ApiKey, std::string(*header_name)};
  }
  return std::unexpected(NodeError::invalid_input("auth_type", "one of: basic, bearer, api_key", type));
}

void apply_auth(http::Request& request, const AuthKind& auth, std::string_view credentials) {
  switch (auth.kind) {
    case AuthKind::Kind::Basic: {
      const std::size_t colon = credentials.find(':');
      std::string pair(credentials);
      if (colon == std::string_view::npos) pair.push_back(':');
      request.headers.push_back({"authorization", "Basic " + core::base64_encode(pair)});
      break;
    }
    case AuthKind::Kind::Bearer:
      request.headers.push_back({"authorization", "Bearer " + std::string(credentials)});
      break;
    case AuthKind::Kind::ApiKey:
      request.headers.push_back({auth.header_name, std::string(credentials)});
      break;
  }
}

std::expected<http::Client, NodeError> build_node_client(ClientVariant variant, std::uint64_t timeout_ms,
                                                         bool allow_private_targets) {
  http::ClientBuilder builder = allow_private_targets
                                    ? http::ClientBuilder()
                                    : netguard::policy_client_builder(netguard::PrivateAddressPolicy::RefusePrivate).builder;
  std::string_view failure;
  switch (variant) {
    case ClientVariant::Guarded:
      builder.redirect_rule(netguard::strict_redirect_policy);
      failure = "failed to build guarded HTTP client: {}";
      break;
    case ClientVariant::CredentialGuarded:
      builder.redirect_rule(netguard::credential_redirect_policy);
      failure = "failed to build credential-guarded HTTP client: {}";
      break;
    case ClientVariant::NoRedirect:
      builder.no_redirects();
      failure = "failed to build no-redirect HTTP client: {}";
      break;
  }
  // A time-out too large for the clock means none.
  const std::uint64_t capped = std::min<std::uint64_t>(timeout_ms, std::uint64_t{1} << 40);
  builder.timeout(std::chrono::milliseconds(static_cast<std::int64_t>(capped)));
  builder.connect_timeout(std::chrono::milliseconds(static_cast<std::int64_t>(std::max<std::uint64_t>(capped, 1))));
  builder.max_body_bytes(kMaxResponseBodyBytes);
  auto client = builder.build();
  if (!client) return std::unexpected(NodeError::internal(fmt::format(fmt::runtime(failure), client.error().to_string())));
  return std::move(*client);
}

std::expected<std::vector<http::Header>, NodeError> to_header_map(const ValueMap& headers) {
  std::vector<http::Header> out;
  for (const auto& [key, value] : headers) {
    if (!value.is_string()) continue;
    const std::string_view name = key.view();
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char)) {
      return std::unexpected(NodeError::invalid_input(
          "headers", "valid HTTP header name", fmt::format("invalid header name '{}': invalid HTTP header name", name)));
    }
    const std::string_view text = value.string_unchecked().view();
    if (!valid_header_value(text)) {
      return std::unexpected(NodeError::invalid_input(
          "headers", "valid HTTP header value", fmt::format("invalid header value for '{}': failed to parse header value", name)));
    }
    std::string lowered = core::ascii_to_lower(name);
    auto it = std::find_if(out.begin(), out.end(), [&](const http::Header& h) { return h.name == lowered; });
    if (it != out.end()) {
      it->value = std::string(text);
    } else {
      out.push_back({std::move(lowered), std::string(text)});
    }
  }
  return out;
}

void set_headers(http::Request& request, std::vector<http::Header> headers) {
  for (http::Header& h : headers) {
    std::erase_if(request.headers, [&](const http::Header& e) { return core::ascii_to_lower(e.name) == h.name; });
    request.headers.push_back(std::move(h));
  }
}

std::vector<std::pair<std::string, std::string>> query_pairs(const ValueMap& params) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [key, value] : params) {
    std::string text;
    switch (value.kind()) {
      case core::ValueKind::Bool: text = value.bool_unchecked() ? "true" : "false"; break;
      case core::ValueKind::Integer: text = std::to_string(value.integer_unchecked()); break;
      case core::ValueKind::Float: text = core::display_float(value.float_unchecked()); break;
      case core::ValueKind::String: text = std::string(value.string_unchecked().view()); break;
      default: continue;
    }
    out.emplace_back(std::string(key.view()), std::move(text));
  }
  return out;
}

std::string append_query(std::string_view url, const std::vector<std::pair<std::string, std::string>>& pairs) {
  if (pairs.empty()) return std::string(url);
  const std::size_t hash = url.find('#');
  const std::string_view base = url.substr(0, hash);
  const std::string_view fragment = hash == std::string_view::npos ? std::string_view() : url.substr(hash);
  std::string out(base);
  if (base.find('?') == std::string_view::npos) {
    out.push_back('?');
  } else if (out.back() != '?' && out.back() != '&') {
    out.push_back('&');
  }
  bool first = true;
  for (const auto& [name, value] : pairs) {
    if (!first) out.push_back('&');
    first = false;
    append_form_encoded(out, name);
    out.push_back('=');
    append_form_encoded(out, value);
  }
  out.append(fragment);
  return out;
}

void apply_body(http::Request& request, const Value& body) {
  if (body.is_string()) {
    request.body = std::string(body.string_unchecked().view());
  } else if (body.is_bytes()) {
    request.body = std::string(body.bytes_unchecked().chars());
  } else {
    request.body = core::to_json(body);
    if (!http::find_header(request.headers, "content-type")) {
      request.headers.push_back({"content-type", "application/json"});
    }
  }
}

ValueMap response_headers(const http::ResponseHead& head) {
  ValueMap out;
  for (const http::Header& h : head.headers) {
    if (visible_ascii(h.value)) out.insert(core::ascii_to_lower(h.name), Value(h.value));
  }
  return out;
}

std::string decode_body_text(std::string_view bytes) {
  return utf8::is_valid(bytes) ? std::string(bytes) : utf8::replace_ill_formed(bytes);
}

ReadResponse read_response(const http::Response& response) {
  ReadResponse out{response.status, response_headers(response), Value()};
  std::string content_type;
  if (auto ct = response.header("content-type"); ct && visible_ascii(*ct)) content_type = core::ascii_to_lower(*ct);
  std::string text = decode_body_text(response.body);
  if (content_type.find("application/json") != std::string::npos) {
    if (auto parsed = core::read_json_value(text)) {
      out.body = std::move(*parsed);
      return out;
    }
  }
  out.body = Value(std::move(text));
  return out;
}

bool is_request_method(std::string_view method) noexcept {
  for (std::string_view m : {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"}) {
    if (m == method) return true;
  }
  return false;
}

std::string masked_url(std::string_view url) { return redact::mask_url_credentials(url); }

std::string client_error_text(const http::Error& error) {
  return redact::mask_url_credentials(netguard::render_error_chain(error));
}

}  // namespace rudivir::nodes
