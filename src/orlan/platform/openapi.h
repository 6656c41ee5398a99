// The OpenAPI 3.0.3 document of a list of handler descriptions and custom route prefixes.
//
//   OpenApiGenerator gen("Orders", "1.0.0");
//   std::string doc = gen.with_description("Order API").generate_text({{"/api/greet", "post"}}, {});
#pragma once

#include "core/value.h"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace rudivir::orlan {

struct HandlerInfo {
  std::string path;
  std::string method;  // any case
  std::optional<std::string> description;
  std::vector<std::string> tags;
};

struct CustomRouteInfo {
  std::string prefix;
  std::vector<std::string> tags;
};

class OpenApiGenerator {
 public:
  OpenApiGenerator(std::string title, std::string version) : title_(std::move(title)), version_(std::move(version)) {}
  // A new generator with the description set; this one is unchanged.
  OpenApiGenerator with_description(std::string description) const {
    OpenApiGenerator g = *this;
    g.description_ = std::move(description);
    return g;
  }
  core::Value generate(std::span<const HandlerInfo> handlers, std::span<const CustomRouteInfo> custom_routes) const;
  // Pretty-printed with two-space indents.
  std::string generate_text(std::span<const HandlerInfo> handlers, std::span<const CustomRouteInfo> custom_routes) const;

 private:
  std::string title_;
  std::string version_;
  std::optional<std::string> description_;
};

}  // namespace rudivir::orlan
