/*
 * Turns an HTTP request into one JSON value or a ready error response. The content type is judged
 * before the body is read, so a wrong type answers 415 whatever the body holds.
 */
#include "orlan/json_body.h"

#include "core/json.h"

namespace rudivir::orlan::http {

bool is_json_content_type(std::string_view ct) noexcept {
  // Without a ';' find gives npos, and substr then keeps the whole text.
  std::string_view media = ct.substr(0, ct.find(';'));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  std::size_t slash = media.find('/');
  if (slash == std::string_view::npos || !iequals(media.substr(0, slash), "application")) return false;
  std::string_view sub = media.substr(slash + 1);
  if (iequals(sub, "json")) return true;
  // A suffix needs a name before it: "problem+json" (12 characters) passes, a bare "+json" (5
  // characters) does not.
  return sub.size() > 5 && iequals(sub.substr(sub.size() - 5), "+json");
}

std::expected<core::Value, Response> json_body(const Request& request) {
  auto ct = request.headers.get("content-type");
  if (!ct || !is_json_content_type(*ct))
    return std::unexpected(Response::text(415, "Expected request with `Content-Type: application/json`"));
  auto value = core::read_json_value(request.body);
  if (!value)
    return std::unexpected(
        Response::text(400, "Failed to parse the request body as JSON: " + value.error().to_string()));
  return std::move(*value);
}

}  // namespace rudivir::orlan::http
