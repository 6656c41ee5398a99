// ResourceRegistry: long-lived resources (connection pools and the like) opened on behalf of
// workflows, kept in registration order under text keys and shut down in reverse order, one at
// a time, each within a time limit. A failing or hanging resource is logged
// ("rudivir_core::resource") and skipped; nothing stops the others.
//
//   auto registry = std::make_shared<ResourceRegistry>();
//   auto previous = co_await registry->register_resource("db", pool);   // or CapacityExceeded
//   co_await registry->shutdown_all();
//
// The entries sit behind a read-write lock that is held only for the table change itself,
// never across an await, so a resource's shutdown may register or remove resources.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rudivir::runtime {

class ManagedResource {
 public:
  virtual ~ManagedResource() = default;
  // A short name of the kind of resource, for log events only.
  virtual std::string_view resource_type() const = 0;
  // Completes with success or the error's display text. Should honour per-operation
  // cancellation: a shutdown past its time limit is asked to stop and then abandoned.
  virtual boost::asio::awaitable<std::expected<void, std::string>> shutdown() = 0;
};

class ResourceError {
 public:
  enum class Kind : std::uint8_t { CapacityExceeded };

  static ResourceError capacity_exceeded(std::size_t max) { return ResourceError(max); }

  Kind kind() const noexcept { return Kind::CapacityExceeded; }
  std::size_t max_entries() const noexcept { return max_; }
  // "resource registry capacity exceeded (max {} resources)".
  std::string to_string() const;

  friend bool operator==(const ResourceError&, const ResourceError&) = default;

 private:
  explicit ResourceError(std::size_t max) : max_(max) {}
  std::size_t max_;
};

class ResourceRegistry {
 public:
  static constexpr std::size_t kDefaultMaxEntries = 256;
  static constexpr std::chrono::seconds kDefaultShutdownTimeout{30};

  explicit ResourceRegistry(std::size_t max_entries = kDefaultMaxEntries,
                            std::chrono::steady_clock::duration shutdown_timeout =
                                kDefaultShutdownTimeout);
  ResourceRegistry(const ResourceRegistry&) = delete;
  ResourceRegistry& operator=(const ResourceRegistry&) = delete;

  // Registers under `key`. A key already present keeps its place and its old resource is
  // handed back (not shut down); else the entry is appended and nullptr returned. Errors:
  // CapacityExceeded when full (nothing changes).
  boost::asio::awaitable<std::expected<std::shared_ptr<ManagedResource>, ResourceError>>
  register_resource(std::string key, std::shared_ptr<ManagedResource> resource);

  // Takes out the first entry with `key` without shutting it down; nullptr when absent.
  boost::asio::awaitable<std::shared_ptr<ManagedResource>> remove(std::string key);

  boost::asio::awaitable<std::size_t> count() const;

  // Empties the registry, then shuts the taken entries down from the last registered to the
  // first, each within the shutdown time limit. Never fails; problems are logged.
  boost::asio::awaitable<void> shutdown_all();

  // Synchronous forms, for callers outside a coroutine (a destructor that only warns).
  std::size_t count_now() const;
  std::expected<std::shared_ptr<ManagedResource>, ResourceError> register_now(
      std::string key, std::shared_ptr<ManagedResource> resource);
  std::shared_ptr<ManagedResource> remove_now(std::string_view key);

  std::size_t max_entries() const noexcept { return max_entries_; }
  std::chrono::steady_clock::duration shutdown_timeout() const noexcept { return shutdown_timeout_; }

 private:
  using Entry = std::pair<std::string, std::shared_ptr<ManagedResource>>;

  const std::size_t max_entries_;
  const std::chrono::steady_clock::duration shutdown_timeout_;
  mutable std::shared_mutex mutex_;
  std::vector<Entry> entries_;
};

// The runtime extension through which nodes reach the resource registry of the runtime they
// run in (set it with Runtime::set_extension). Whoever sets it shuts the registry down
// (shutdown_all) when the runtime goes away; nodes only register and remove entries.
struct ResourceRegistryHandle {
  std::shared_ptr<ResourceRegistry> registry;
};

}  // namespace rudivir::runtime
