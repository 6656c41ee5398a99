#include "nodes/data/sql_pool_resource.h"

#include <utility>

#include "core/async/blocking_pool.h"
#include "core/log.h"
#include "runtime/resource_registry.h"

namespace rudivir::nodes::data {

namespace {

constexpr std::string_view kLogTarget = "rudivir_nodes::sql::pool_resource";

class SqlPoolResource final : public runtime::ManagedResource {
 public:
  SqlPoolResource(std::string key, PoolHandle pool, std::shared_ptr<const SqlPoolRegistry> registry)
      : key_(std::move(key)), pool_(std::move(pool)), registry_(std::move(registry)) {}

  std::string_view resource_type() const override { return kSqlPoolResourceType; }

  boost::asio::awaitable<std::expected<void, std::string>> shutdown() override {
    RUDIVIR_LOG(core::LogLevel::Debug, kLogTarget, "Closing pool resource", {"pool_key", key_});
    // Closing waits for leased connections to come back: a blocking wait, off the runtime's threads.
    auto pending = core::async::run_blocking([pool = pool_] {
      pool->close();
      return true;
    });
    (void)co_await std::move(pending);
    // Only this resource's own pool: a reconnect made without a resource registry may
    // have put a newer pool under the key, and that one stays.
    registry_->remove_if_same(key_, pool_);
    co_return std::expected<void, std::string>{};
  }

 private:
  std::string key_;
  PoolHandle pool_;
  std::shared_ptr<const SqlPoolRegistry> registry_;
};

}  // namespace

std::shared_ptr<runtime::ManagedResource> make_pool_resource(std::string key, PoolHandle pool,
                                                             std::shared_ptr<const SqlPoolRegistry> registry) {
  return std::make_shared<SqlPoolResource>(std::move(key), std::move(pool), std::move(registry));
}

}  // namespace rudivir::nodes::data
