#include "qorv/trust_store.h"

#include <utility>

namespace rudivir::qorv {

namespace {

QorvError lock_failed(const core::async::AsyncError& e) { return QorvError::store_error(std::string(e.message())); }

}  // namespace

MemoryTrustStore::MemoryTrustStore()
    : blocks_(std::make_shared<Guarded<TrustBlock>>()), delegations_(std::make_shared<Guarded<DelegationRecord>>()) {}

boost::asio::awaitable<std::expected<std::uint64_t, QorvError>> MemoryTrustStore::block_count() {
  auto guard = co_await blocks_->lock.lock();
  if (!guard) co_return std::unexpected(lock_failed(guard.error()));
  co_return blocks_->items.size();
}

boost::asio::awaitable<std::expected<void, QorvError>> MemoryTrustStore::add_block(TrustBlock block) {
  auto guard = co_await blocks_->lock.lock();
  if (!guard) co_return std::unexpected(lock_failed(guard.error()));
  blocks_->items.push_back(std::move(block));
  co_return std::expected<void, QorvError>{};
}

boost::asio::awaitable<std::expected<void, QorvError>> MemoryTrustStore::add_delegation(DelegationRecord record) {
  auto guard = co_await delegations_->lock.lock();
  if (!guard) co_return std::unexpected(lock_failed(guard.error()));
  delegations_->items.push_back(std::move(record));
  co_return std::expected<void, QorvError>{};
}

boost::asio::awaitable<std::expected<std::uint64_t, QorvError>> MemoryTrustStore::delegation_count() {
  auto guard = co_await delegations_->lock.lock();
  if (!guard) co_return std::unexpected(lock_failed(guard.error()));
  co_return delegations_->items.size();
}

}  // namespace rudivir::qorv
