// Durable state of the trust protocol (trust blocks and delegation records) behind one
// interface; the in-memory store serves tests and development.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/async_mutex.h"
#include "crypto/bytes.h"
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

// Trust state as files under a base directory only its owner may enter: `chain` (one
// "*.json" file per trust block), `delegations` and `keys`.
class FilesystemStore final : public TrustStore {
 public:
  // Creates the base and its three directories as 0700. StoreError "failed to create dir
  // ..." or "failed to set dir perms ...".
  static std::expected<std::shared_ptr<FilesystemStore>, QorvError> create(std::filesystem::path base_dir,
                                                                         std::string passphrase);
  FilesystemStore(const FilesystemStore&) = delete;
  FilesystemStore& operator=(const FilesystemStore&) = delete;
  ~FilesystemStore() override;

  const std::filesystem::path& base_dir() const noexcept { return base_; }

  // Encrypts `key` to the passphrase into keys/<key_id>.key.age (mode 0600). The new
  // content is written to a fresh file and renamed over the old one, so a failure
  // leaves the previous key whole.
  std::expected<void, QorvError> store_key(std::string_view key_id, crypto::ByteView key);
  // Reads and decrypts keys/<key_id>.key.age under a shared lock. Only a regular file of
  // at most kMaxKeyFileBytes whose scrypt work factor is no more than the one this store
  // writes is read: anything planted in its place (a pipe, a huge or costly file) fails.
  static constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;
  std::expected<std::vector<std::uint8_t>, QorvError> load_key(std::string_view key_id);

  // The "*.json" entries of `chain`, counted off the async workers; 0 when the
  // directory is gone.
  boost::asio::awaitable<std::expected<std::uint64_t, QorvError>> block_count() override;

 private:
  FilesystemStore(std::filesystem::path base, std::string passphrase)
      : base_(std::move(base)), passphrase_(std::move(passphrase)) {}

  std::filesystem::path base_;
  std::string passphrase_;  // wiped on destruction
};

// The synchronous count behind FilesystemStore::block_count.
std::expected<std::uint64_t, QorvError> count_json_entries(const std::filesystem::path& dir);

}  // namespace rudivir::qorv
