// Service discovery inside a deployment: a static, in-process table from a logical
// service name to the base URLs of its backends, filled by the application, and a
// round-robin balancer over it.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace rudivir::orlan {

struct ServiceEndpoint {
  std::string base_url;  // as given: not normalised, not validated
  std::optional<std::string> host;  // the URL's host (no port) when it parses with one
  friend bool operator==(const ServiceEndpoint&, const ServiceEndpoint&) = default;
};

// A shared handle: copies see the same table.
class ServiceRegistry {
 public:
  ServiceRegistry();

  // Replaces any list registered under the name; an empty list is kept as empty.
  void register_service(std::string name, const std::vector<std::string>& base_urls);
  std::optional<std::vector<ServiceEndpoint>> deregister(std::string_view name);
  std::optional<std::vector<ServiceEndpoint>> resolve(std::string_view name) const;
  std::size_t service_count() const;
  // In ascending byte order ("Zeta" before "alpha").
  std::vector<std::string> service_names() const;

 private:
  struct Table {
    mutable std::shared_mutex mutex;
    std::map<std::string, std::vector<ServiceEndpoint>, std::less<>> services;
  };
  std::shared_ptr<Table> table_;
};

// Round robin with one rotation counter shared by every service the balancer serves.
class LoadBalancer {
 public:
  explicit LoadBalancer(ServiceRegistry registry) : registry_(std::move(registry)) {}

  // The one strategy there is: "round_robin".
  static constexpr std::string_view kRoundRobin = "round_robin";

  // Nothing for an unknown or empty service, without moving the rotation.
  std::optional<std::string> pick(std::string_view service);

 private:
  ServiceRegistry registry_;
  std::atomic<std::size_t> rotation_{0};
};

}  // namespace rudivir::orlan
