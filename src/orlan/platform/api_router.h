// The HTTP API channel of a platform instance: POST /api/{name} per handler, the routes of
// the extractor-based handlers, the health route and the discovery route at the root.
#pragma once

#include "orlan/orlan_error.h"
#include "orlan/platform/handler.h"
#include "orlan/router.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace rudivir::orlan {

// The version the health route reports.
inline constexpr std::string_view kPlatformVersion = "4.47.2";

struct RouteEntryParam {
  std::string name;
  std::string type;
  std::optional<std::string> description;
  bool required = true;
};

struct RouteEntry {
  std::string name;
  std::string path;
  std::string method;
  std::vector<RouteEntryParam> params;
  std::optional<std::string> description;
};

struct ApiRouterOptions {
  std::string health_path = "/health";
  WorkerCap worker_cap;  // null: no cap
  std::uint64_t max_response_fanout = 65536;
  bool enable_builtin_root_route = true;
};

// Errors: DUPLICATE_HANDLER for the first name used twice across both lists.
std::expected<http::Router, OrlanError> build_api_router(std::span<const std::shared_ptr<const HandlerEntry>> handlers,
                                                         std::span<const std::shared_ptr<const ExtractHandlerEntry>> extract,
                                                         const ApiRouterOptions& options);

// The bodies of the two built-in routes.
std::string health_body(std::span<const RouteEntry> entries);
std::string discovery_body(std::span<const RouteEntry> entries);

}  // namespace rudivir::orlan
