#include "qorv/trust_store.h"

#include <utility>

#include <fmt/format.h>

#include "core/async/blocking_pool.h"
#include "core/durability/durability_error.h"
#include "crypto/wipe.h"
#include "qorv/store_paths.h"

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

std::expected<std::shared_ptr<FilesystemStore>, QorvError> FilesystemStore::create(std::filesystem::path base_dir,
                                                                                 std::string passphrase) {
  for (const char* sub : {"", "chain", "delegations", "keys"}) {
    if (auto ok = ensure_private_dir(*sub ? base_dir / sub : base_dir); !ok) {
      crypto::secure_wipe(passphrase);
      return std::unexpected(ok.error());
    }
  }
  return std::shared_ptr<FilesystemStore>(new FilesystemStore(std::move(base_dir), std::move(passphrase)));
}

FilesystemStore::~FilesystemStore() { crypto::secure_wipe(passphrase_); }

std::expected<std::uint64_t, QorvError> count_json_entries(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const auto status = fs::status(dir, ec);
  if (ec || !fs::exists(status)) return 0;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    return std::unexpected(
        QorvError::store_error(fmt::format("failed to read dir {}: {}", dir.string(), core::os_error_text(ec))));
  }
  std::uint64_t count = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // ".json" alone has no extension; the match is exact and case-sensitive.
    if ((dir / it->path().filename()).extension() == ".json") ++count;
  }
  if (ec) {
    return std::unexpected(QorvError::store_error(fmt::format("failed to read dir entry: {}", core::os_error_text(ec))));
  }
  return count;
}

boost::asio::awaitable<std::expected<std::uint64_t, QorvError>> FilesystemStore::block_count() {
  auto pending = core::async::run_blocking([dir = base_ / "chain"] { return count_json_entries(dir); });
  auto result = co_await std::move(pending);
  if (!result) {
    co_return std::unexpected(QorvError::store_error(fmt::format("task join failed: {}", result.error().message())));
  }
  co_return std::move(*result);
}

}  // namespace rudivir::qorv
