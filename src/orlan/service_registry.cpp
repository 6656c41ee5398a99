/*
 * Keeps endpoint lists under service names and hands out their base URLs in rotation. Registration
 * works out each URL's host, then puts the whole list in place under an exclusive lock. Lookups
 * take a shared lock and return copies, so a pick works on its own snapshot while the table
 * changes.
 */
#include "orlan/service_registry.h"

#include <mutex>

#include "url/url.h"

namespace rudivir::orlan {

namespace {

// A URL that does not parse, or has no host or an empty one, still yields an endpoint, with `host`
// left as nullopt.
ServiceEndpoint endpoint_of(const std::string& base_url) {
  ServiceEndpoint endpoint{base_url, std::nullopt};
  if (auto parsed = url::parse(base_url); parsed && parsed->host && parsed->host->kind != url::HostKind::Empty)
    endpoint.host = parsed->host->serialize();
  return endpoint;
}

}  // namespace

ServiceRegistry::ServiceRegistry() : table_(std::make_shared<Table>()) {}

void ServiceRegistry::register_service(std::string name, const std::vector<std::string>& base_urls) {
  std::vector<ServiceEndpoint> endpoints;
  endpoints.reserve(base_urls.size());
  for (const std::string& base_url : base_urls) endpoints.push_back(endpoint_of(base_url));
  // Locked only after the parsing, so readers wait just for the map update; a repeated name
  // replaces its old list.
  std::unique_lock lock(table_->mutex);
  table_->services.insert_or_assign(std::move(name), std::move(endpoints));
}

std::optional<std::vector<ServiceEndpoint>> ServiceRegistry::deregister(std::string_view name) {
  std::unique_lock lock(table_->mutex);
  auto it = table_->services.find(name);
  if (it == table_->services.end()) return std::nullopt;
  // Moved out first, since the erase destroys the entry.
  std::vector<ServiceEndpoint> removed = std::move(it->second);
  table_->services.erase(it);
  return removed;
}

std::optional<std::vector<ServiceEndpoint>> ServiceRegistry::resolve(std::string_view name) const {
  std::shared_lock lock(table_->mutex);
  auto it = table_->services.find(name);
  if (it == table_->services.end()) return std::nullopt;
  return it->second;
}

std::size_t ServiceRegistry::service_count() const {
  std::shared_lock lock(table_->mutex);
  return table_->services.size();
}

std::vector<std::string> ServiceRegistry::service_names() const {
  std::shared_lock lock(table_->mutex);
  std::vector<std::string> names;
  names.reserve(table_->services.size());
  for (const auto& [name, endpoints] : table_->services) names.push_back(name);
  return names;
}

std::optional<std::string> LoadBalancer::pick(std::string_view service) {
  auto endpoints = registry_.resolve(service);
  // An empty list must stop here, or the modulo below would divide by zero.
  if (!endpoints || endpoints->empty()) return std::nullopt;
  // Relaxed order is enough, as the counter guards no other data. With three endpoints, turns 4, 5
  // and 6 pick indexes 1, 2 and 0.
  std::size_t turn = rotation_.fetch_add(1, std::memory_order_relaxed);
  return std::move((*endpoints)[turn % endpoints->size()].base_url);
}

}  // namespace rudivir::orlan
