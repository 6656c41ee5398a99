/*
 * Builds an OpenAPI document as a tree of core::Value from plain handler and custom route
 * descriptions. generate() fills the path table in two passes, handlers first and custom prefixes
 * second, then gathers the tags of both lists and wraps everything in the document object. The
 * small helpers above it each return one reusable fragment. generate_text() is the same tree
 * passed through the JSON printer. Nothing is cached, so each call depends only on its arguments
 * and on the title, version and description held by the generator.
 */
#include "orlan/platform/openapi.h"

#include "core/json.h"

#include <algorithm>

namespace rudivir::orlan {

using core::Value;
using core::ValueMap;

namespace {

// Shifts only the ASCII letters, by 32, whatever the locale is; other bytes pass through
// unchanged. "Post" becomes "post" or "POST".
std::string ascii_case(std::string_view text, bool upper) {
  std::string out(text);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Returns the value of a "content" key, not a bare schema: {"application/json": {"schema":
// {"type": "object"}}}. Request bodies and success responses share it.
Value json_object_schema() {
  ValueMap schema;
  schema.insert("type", Value("object"));
  ValueMap media;
  media.insert("schema", Value(std::move(schema)));
  ValueMap content;
  content.insert("application/json", Value(std::move(media)));
  return Value(std::move(content));
}

Value described(std::string_view text) {
  ValueMap m;
  m.insert("description", Value(text));
  return Value(std::move(m));
}

Value tag_array(const std::vector<std::string>& tags) {
  core::ValueArray a;
  for (const auto& t : tags) a.push_back(Value(t));
  return Value(std::move(a));
}

// Leading slashes are dropped, inner ones become underscores and braces vanish, so
// "/api/users/{id}" gives "api_users_id" and "/" gives an empty string.
std::string operation_id(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string out;
  for (char c : path) {
    if (c == '/') {
      out += '_';
    } else if (c != '{' && c != '}') {
      out += c;
    }
  }
  return out;
}

}  // namespace

Value OpenApiGenerator::generate(std::span<const HandlerInfo> handlers,
                                 std::span<const CustomRouteInfo> custom_routes) const {
  ValueMap paths;
  for (const auto& h : handlers) {
    // The lower-case form is the key inside the path item; the upper-case form only decides
    // whether a request body is described.
    std::string key = ascii_case(h.method, false);
    std::string upper = ascii_case(h.method, true);
    ValueMap op;
    if (h.description) op.insert("summary", Value(*h.description));
    if (!h.tags.empty()) op.insert("tags", tag_array(h.tags));
    op.insert("operationId", Value(operation_id(h.path)));
    if (upper == "POST" || upper == "PUT" || upper == "PATCH") {
      ValueMap body;
      body.insert("content", json_object_schema());
      op.insert("requestBody", Value(std::move(body)));
    }
    ValueMap ok;
    ok.insert("description", Value("Successful response"));
    ok.insert("content", json_object_schema());
    ValueMap responses;
    responses.insert("200", Value(std::move(ok)));
    responses.insert("400", described("Bad request"));
    responses.insert("500", described("Internal server error"));
    op.insert("responses", Value(std::move(responses)));
    // Handlers with the same path share one path item, so a GET and a POST end up side by side in
    // it. The item is created on first use.
    Value* item = paths.get(h.path);
    if (!item) item = &paths.insert(h.path, Value::empty_object());
    item->as_object()->insert(key, Value(std::move(op)));
  }
  for (const auto& c : custom_routes) {
    std::string path = c.prefix + "/{...}";
    // The first entry for a path wins: a repeated prefix adds nothing here, though its tags are
    // still collected below.
    if (paths.contains(path)) continue;
    ValueMap op;
    op.insert("summary", Value("Custom routes under " + c.prefix));
    if (!c.tags.empty()) op.insert("tags", tag_array(c.tags));
    ValueMap responses;
    responses.insert("200", described("Successful response"));
    op.insert("responses", Value(std::move(responses)));
    ValueMap item;
    item.insert("get", Value(std::move(op)));
    paths.insert(path, Value(std::move(item)));
  }
  // A vector with a linear search keeps tags in the order first seen, handlers before custom
  // routes, with each name listed once.
  std::vector<std::string> tag_names;
  auto collect = [&](const std::vector<std::string>& tags) {
    for (const auto& t : tags) {
      if (std::find(tag_names.begin(), tag_names.end(), t) == tag_names.end()) tag_names.push_back(t);
    }
  };
  for (const auto& h : handlers) collect(h.tags);
  for (const auto& c : custom_routes) collect(c.tags);
  core::ValueArray tags;
  for (const auto& t : tag_names) {
    ValueMap m;
    m.insert("name", Value(t));
    tags.push_back(Value(std::move(m)));
  }
  ValueMap info;
  info.insert("title", Value(title_));
  info.insert("version", Value(version_));
  if (description_) info.insert("description", Value(*description_));
  ValueMap doc;
  doc.insert("openapi", Value("3.0.3"));
  doc.insert("info", Value(std::move(info)));
  doc.insert("paths", Value(std::move(paths)));
  doc.insert("tags", Value(std::move(tags)));
  return Value(std::move(doc));
}

std::string OpenApiGenerator::generate_text(std::span<const HandlerInfo> handlers,
                                            std::span<const CustomRouteInfo> custom_routes) const {
  return core::to_json_pretty(generate(handlers, custom_routes));
}

}  // namespace rudivir::orlan
