// DefaultAdapterManager: the registry of the adapters the serving side knows, a
// concurrent map from AdapterId to (AdapterInfo, AdapterMetadata). The map is split into
// shards behind read-write locks (a power of two, by default four per processor rounded
// up), keys placed by a SipHash-1-3 keyed randomly per map. Shared through a
// std::shared_ptr by the inference engine and the Python wrapper.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "adapter_serving/adapter_id.h"
#include "adapter_serving/adapter_records.h"
#include "adapter_serving/engine_error.h"
#include "crypto/siphash.h"

namespace rudivir::adapter_serving {

struct AdapterEntry {
  AdapterInfo info;
  AdapterMetadata metadata;
};

class DefaultAdapterManager {
 public:
  // `shards` is rounded up to a power of two, at least 2; 0 takes the default.
  explicit DefaultAdapterManager(std::size_t shards = 0);
  DefaultAdapterManager(const DefaultAdapterManager&) = delete;
  DefaultAdapterManager& operator=(const DefaultAdapterManager&) = delete;

  static std::size_t default_shard_count();

  // Inserts or replaces the entry under `id`.
  void register_adapter(const AdapterId& id, AdapterInfo info, AdapterMetadata metadata);

  // With a non-empty expected checksum and a file that exists at the metadata's path
  // (links followed), the file's digest must match first. Errors: AdapterLoadFailed, Io;
  // the registry is then unchanged.
  boost::asio::awaitable<std::expected<AdapterId, EngineError>> register_from_metadata(AdapterMetadata metadata);
  AdapterId register_from_metadata_unchecked(AdapterMetadata metadata);

  // Errors: AdapterNotLoaded with the id's text.
  std::expected<AdapterEntry, EngineError> remove(const AdapterId& id);
  bool contains(const AdapterId& id) const;
  // A momentary total over the shards, one after another.
  std::size_t len() const;
  bool is_empty() const { return len() == 0; }
  std::size_t shard_count() const noexcept { return shards_.size(); }

 private:
  struct KeyHash {
    const crypto::SipHashKey* key;
    std::size_t operator()(const AdapterId& id) const noexcept;
  };
  struct Shard {
    explicit Shard(const crypto::SipHashKey* key) : map(0, KeyHash{key}) {}
    mutable std::shared_mutex mutex;
    std::unordered_map<AdapterId, AdapterEntry, KeyHash> map;
  };
  Shard& shard_of(const AdapterId& id) const;

  crypto::SipHashKey key_{};
  unsigned shift_ = 0;
  std::vector<std::unique_ptr<Shard>> shards_;
};

// The record a registration from metadata builds: the metadata's name and path, scale 1,
// loaded now.
AdapterInfo info_from_metadata(const AdapterId& id, const AdapterMetadata& metadata);

}  // namespace rudivir::adapter_serving
