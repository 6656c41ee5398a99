// Durable state of the trust protocol (trust blocks and delegation records) behind one
// interface; the in-memory store serves tests and development.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/async_mutex.h"
#include "qorv/ledger_entry.h"
#include "qorv/lineage_records.h"
#include "qorv/qorv_error.h"

namespace rudivir::qorv {

class TrustStore {
 public:
  virtual ~TrustStore() = default;
  // The number of trust blocks held.
  virtual boost::asio::awaitable<std::expected<std::uint64_t, QorvError>> block_count() = 0;
};

class MemoryTrustStore final : public TrustStore {
 public:
  MemoryTrustStore();

  boost::asio::awaitable<std::expected<std::uint64_t, QorvError>> block_count() override;
  boost::asio::awaitable<std::expected<void, QorvError>> add_block(TrustBlock block);
  boost::asio::awaitable<std::expected<void, QorvError>> add_delegation(DelegationRecord record);
  boost::asio::awaitable<std::expected<std::uint64_t, QorvError>> delegation_count();

 private:
  template <class T>
  struct Guarded {
    core::async::AsyncMutex lock;
    std::vector<T> items;
  };
  std::shared_ptr<Guarded<TrustBlock>> blocks_;
  std::shared_ptr<Guarded<DelegationRecord>> delegations_;
};

}  // namespace rudivir::qorv
