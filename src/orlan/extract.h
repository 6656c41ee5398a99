// Request extraction helpers: the query and cookie maps, header and query lookups, and
// ExtractContext, the per-request record that extractor-based handlers read from.
//
//   ExtractContext ctx(req.method, req.target, req.headers);
//   ctx.query_params().at("page");   // parsed once, first occurrence of a name wins
//   ctx.cookies()                     // parsed once, first occurrence wins
#pragma once

#include "orlan/http.h"

#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace rudivir::orlan {

using StringMap = std::unordered_map<std::string, std::string>;

// application/x-www-form-urlencoded decoding that never fails: "+" is a space, "%XX" its
// byte, any other "%" literal, invalid UTF-8 becomes U+FFFD.
std::string form_decode_lenient(std::string_view raw);

// Which value a repeated query name keeps.
enum class RepeatedName : std::uint8_t { FirstWins, LastWins };
// Pieces split at "&" (empty ones skipped), each at its first "=" (none: empty value).
StringMap parse_query(std::string_view query, RepeatedName repeated);

// The first "&" piece holding "=" whose raw name equals `name`, its value form-decoded;
// nothing when absent or when the value decodes to a NUL byte or invalid UTF-8.
std::optional<std::string> query_param(std::string_view target, std::string_view name);

// A copy of the first value of a header when every byte is a tab or 0x20..0x7E; nothing
// otherwise, and nothing for an invalid header name.
std::optional<std::string> header_value(const http::Headers& headers, std::string_view name);

// Every "cookie" header in order; values holding other bytes than tab and 0x20..0x7E are
// skipped whole; first occurrence of a name wins; nothing is decoded or unquoted.
StringMap parse_cookies(const http::Headers& headers);

class ExtractContext {
 public:
  ExtractContext(std::string method, std::string uri, http::Headers headers);

  const std::string& method() const noexcept { return method_; }
  const std::string& uri() const noexcept { return uri_; }
  const http::Headers& headers() const noexcept { return headers_; }
  // Everything after the first "?", still encoded; absent without "?".
  const std::optional<std::string>& query() const noexcept { return query_; }

  const StringMap& query_params() const;
  const StringMap& cookies() const;

  // Per-request values shared by the extractors of one handler.
  struct Shared {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<std::any>> values;
  };
  const std::shared_ptr<Shared>& shared() const noexcept { return shared_; }

 private:
  std::string method_;
  std::string uri_;
  http::Headers headers_;
  std::optional<std::string> query_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  mutable std::once_flag query_once_, cookies_once_;
  mutable StringMap query_params_, cookies_;
};

}  // namespace rudivir::orlan
