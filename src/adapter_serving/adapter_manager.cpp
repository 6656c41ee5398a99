/*
 * Keeps registered adapters in a sharded map, where an operation on one id hashes it, picks a
 * shard and holds only that shard's lock. The constructor sets the hash key, shard count and
 * shift, and later calls only read them, so shard_of needs no lock. Registration from metadata may
 * first await a checksum; it then generates an id, derives the info record and goes through
 * register_adapter.
 */
#include "adapter_serving/adapter_manager.h"

#include <sys/stat.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "adapter_serving/checksum.h"
#include "core/log.h"
#include "crypto/random.h"

namespace rudivir::adapter_serving {
namespace {

constexpr const char* kTarget = "rudivir_align_serving::adapter::manager";

}  // namespace

AdapterInfo info_from_metadata(const AdapterId& id, const AdapterMetadata& metadata) {
  AdapterInfo info;
  info.id = id;
  info.name = metadata.name;
  info.path = metadata.path;
  info.scale = 1.0f;
  info.loaded_at = core::Timestamp::now();
  return info;
}

std::size_t DefaultAdapterManager::default_shard_count() {
  // hardware_concurrency may return 0, which counts as one processor and gives 4 shards. Six
  // processors give 24, rounded up to 32.
  const std::size_t processors = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  return std::bit_ceil(std::max<std::size_t>(2, processors * 4));
}

DefaultAdapterManager::DefaultAdapterManager(std::size_t shards) {
  const std::size_t count = std::bit_ceil(std::max<std::size_t>(2, shards == 0 ? default_shard_count() : shards));
  // The key must be in place before the first id is hashed and stay unchanged afterwards, or
  // lookups would search the wrong shard.
  if (auto ok = crypto::random_bytes_pooled(key_); !ok) {
    std::fprintf(stderr, "could not retrieve random bytes for the adapter map: %s\n", ok.error().message.c_str());
    std::abort();
  }
  // The top bits of the hash select the shard: 32 shards give a shift of 59, leaving indexes 0 to
  // 31. The minimum of two shards keeps the shift at 63 or less, since shifting a 64-bit value by
  // 64 is undefined.
  shift_ = 64u - static_cast<unsigned>(std::countr_zero(count));
  shards_.reserve(count);
  // Every shard's hasher points at this object's key_, so the manager must not change address
  // while its shards are alive.
  for (std::size_t i = 0; i < count; ++i) shards_.push_back(std::make_unique<Shard>(&key_));
}

std::size_t DefaultAdapterManager::KeyHash::operator()(const AdapterId& id) const noexcept {
  const auto& bytes = id.uuid().bytes();
  return static_cast<std::size_t>(crypto::siphash13(*key, crypto::ByteView(bytes.data(), bytes.size())));
}

DefaultAdapterManager::Shard& DefaultAdapterManager::shard_of(const AdapterId& id) const {
  const std::uint64_t hash = KeyHash{&key_}(id);
  return *shards_[static_cast<std::size_t>(hash >> shift_)];
}

void DefaultAdapterManager::register_adapter(const AdapterId& id, AdapterInfo info, AdapterMetadata metadata) {
  const std::string id_text = id.text();
  core::log_event(core::LogLevel::Info, kTarget, "registering adapter", {{"adapter_id", id_text}, {"name", info.name}});
  Shard& shard = shard_of(id);
  std::unique_lock lock(shard.mutex);
  shard.map.insert_or_assign(id, AdapterEntry{std::move(info), std::move(metadata)});
}

boost::asio::awaitable<std::expected<AdapterId, EngineError>> DefaultAdapterManager::register_from_metadata(
    AdapterMetadata metadata) {
  struct stat st {};
  if (!metadata.expected_checksum.empty() && ::stat(metadata.path.c_str(), &st) == 0) {
    // No shard lock is held across this wait. The path and checksum are copied into the call,
    // because the metadata is still needed for the registration below.
    auto valid = co_await validate_checksum(metadata.path, metadata.expected_checksum);
    if (!valid) co_return std::unexpected(std::move(valid.error()));
  }
  co_return register_from_metadata_unchecked(std::move(metadata));
}

AdapterId DefaultAdapterManager::register_from_metadata_unchecked(AdapterMetadata metadata) {
  const AdapterId id = AdapterId::generate();
  // The info record copies its name and path from the metadata, so it must be built before the
  // metadata is moved away.
  AdapterInfo info = info_from_metadata(id, metadata);
  register_adapter(id, std::move(info), std::move(metadata));
  return id;
}

std::expected<AdapterEntry, EngineError> DefaultAdapterManager::remove(const AdapterId& id) {
  Shard& shard = shard_of(id);
  std::unique_lock lock(shard.mutex);
  auto found = shard.map.find(id);
  if (found == shard.map.end()) {
    lock.unlock();
    return std::unexpected(EngineError::of(EngineErrorKind::AdapterNotLoaded, id.text()));
  }
  // The entry is moved out before erase destroys its node. The lock is released before logging, so
  // other users of the shard do not wait for the log call.
  AdapterEntry entry = std::move(found->second);
  shard.map.erase(found);
  lock.unlock();
  core::log_event(core::LogLevel::Info, kTarget, "removed adapter", {{"adapter_id", id.text()}});
  return entry;
}

bool DefaultAdapterManager::contains(const AdapterId& id) const {
  const Shard& shard = shard_of(id);
  std::shared_lock lock(shard.mutex);
  return shard.map.contains(id);
}

std::size_t DefaultAdapterManager::len() const {
  std::size_t total = 0;
  for (const auto& shard : shards_) {
    std::shared_lock lock(shard->mutex);
    total += shard->map.size();
  }
  return total;
}

}  // namespace rudivir::adapter_serving
