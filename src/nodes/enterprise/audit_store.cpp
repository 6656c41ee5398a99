#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "nodes/enterprise/enterprise_stores.h"

namespace rudivir::nodes::enterprise {

namespace {

// The seeded hash of an id: bits 7 to 11 choose the shard, the top 32 bits place the id in
// its shard's index (and are kept there, so that growing the index never reads an entry).
std::uint64_t id_hash(const AuditId& id) noexcept {
  const auto& b = id.bytes();
  std::uint64_t high;
  std::uint64_t low;
  std::memcpy(&high, b.data(), sizeof high);
  std::memcpy(&low, b.data() + sizeof high, sizeof low);
  return absl::HashOf(high, low);
}

std::uint32_t index_bits(std::uint64_t hash) noexcept { return static_cast<std::uint32_t>(hash >> 32); }

// An index slot: the id's index bits above the number of its entry's slot in the shard.
std::uint64_t index_slot(std::uint32_t bits, std::uint32_t at) noexcept {
  return (std::uint64_t{bits} << 32) | at;
}
std::uint32_t slot_number(std::uint64_t slot) noexcept { return static_cast<std::uint32_t>(slot); }

struct Probe {
  const AuditId* id;
  std::uint32_t bits;
};

// Spreads the kept 32 bits over the word the table takes its probe start and tag from.
std::size_t spread(std::uint32_t bits) noexcept { return std::size_t{bits} * 0x9E3779B97F4A7C15ull; }

struct IndexHash {
  using is_transparent = void;
  std::size_t operator()(std::uint64_t slot) const noexcept { return spread(static_cast<std::uint32_t>(slot >> 32)); }
  std::size_t operator()(const Probe& probe) const noexcept { return spread(probe.bits); }
};

// The instant and MAC of an entry whose id, timestamp and signature texts are not made yet.
struct UnwrittenTexts {
  core::Timestamp timestamp;
  std::array<std::uint8_t, 32> mac{};
  bool unwritten = false;
};

struct Slot {
  AuditId id;
  EnterpriseAuditEntry entry;
  UnwrittenTexts texts;

  // Called under the shard's lock before a reader sees the entry; the texts then stay.
  void write_texts() {
    if (!texts.unwritten) return;
    entry.audit_id = core::SharedText(id.hyphenated());
    std::string timestamp;
    append_audit_timestamp(timestamp, texts.timestamp);
    entry.timestamp = core::SharedText(timestamp);
    entry.signature.emplace(audit_signature_text(texts.mac));
    texts.unwritten = false;
  }
};

// A shard's entries live in chunks that never move, each twice the size of the one before
// (the first two of kFirstChunk slots). A shard so makes a few dozen allocations over its
// life: a large allocation sets the heap gathering up the small blocks freed since the last
// one, and that then happens a few dozen times, not once every few hundred entries.
constexpr std::uint32_t kFirstChunk = 16;
constexpr std::size_t kChunks = 29;

// The chunk of slot `n` and the slot's place in it.
struct ChunkPlace {
  std::size_t chunk;
  std::uint32_t offset;
};
constexpr ChunkPlace chunk_place(std::uint32_t n) noexcept {
  if (n < kFirstChunk) return {0, n};
  const auto chunk = static_cast<std::size_t>(std::bit_width(n / kFirstChunk));
  return {chunk, n - (kFirstChunk << (chunk - 1))};
}
constexpr std::size_t chunk_slots(std::size_t chunk) noexcept {
  return chunk == 0 ? kFirstChunk : std::size_t{kFirstChunk} << (chunk - 1);
}
static_assert(chunk_place(15).chunk == 0 && chunk_place(16).chunk == 1 && chunk_place(31).offset == 15 &&
              chunk_place(32).chunk == 2 && chunk_place(63).offset == 31 && chunk_place(64).chunk == 3);
static_assert(chunk_place(UINT32_MAX).chunk < kChunks);

// Inserts a shard takes before it brings its index up to date.
constexpr std::size_t kBatch = 32;

}  // namespace

// Each shard starts a cache line of its own: writers of neighbouring shards never share one.
struct alignas(64) EnterpriseAuditStore::Shard {
  struct IndexEq {
    using is_transparent = void;
    const Shard* shard;
    bool operator()(std::uint64_t a, std::uint64_t b) const noexcept { return a == b; }
    bool operator()(std::uint64_t slot, const Probe& probe) const noexcept {
      return static_cast<std::uint32_t>(slot >> 32) == probe.bits && shard->at(slot_number(slot)).id == *probe.id;
    }
  };

  std::mutex mutex;
  std::array<Slot*, kChunks> chunks{};
  // Slots constructed, erased ones included.
  std::uint32_t used = 0;
  // Erased slots, holding empty entries, to be taken again.
  std::vector<std::uint32_t> vacant;
  absl::flat_hash_set<std::uint64_t, IndexHash, IndexEq> index{0, IndexHash{}, IndexEq{this}};
  // Slots written but not in the index yet, with their ids' index bits.
  std::array<std::uint32_t, kBatch> pending{};
  std::array<std::uint32_t, kBatch> pending_bits{};
  std::size_t pending_count = 0;

  Shard() = default;
  Shard(const Shard&) = delete;
  Shard& operator=(const Shard&) = delete;
  ~Shard() {
    for (std::uint32_t i = 0; i < used; ++i) at(i).~Slot();
    for (Slot* chunk : chunks) ::operator delete(chunk);
  }

  Slot& at(std::uint32_t n) const noexcept {
    const ChunkPlace place = chunk_place(n);
    return chunks[place.chunk][place.offset];
  }

  std::uint32_t place(const AuditId& id, EnterpriseAuditEntry&& entry, const UnwrittenTexts& texts) {
    if (!vacant.empty()) {
      const std::uint32_t n = vacant.back();
      vacant.pop_back();
      Slot& slot = at(n);
      slot.id = id;
      slot.entry = std::move(entry);
      slot.texts = texts;
      return n;
    }
    if (used == UINT32_MAX) throw std::length_error("audit store shard is full");
    const std::uint32_t n = used;
    const ChunkPlace place = chunk_place(n);
    Slot*& chunk = chunks[place.chunk];
    if (chunk == nullptr) {
      chunk = static_cast<Slot*>(::operator new(chunk_slots(place.chunk) * sizeof(Slot)));
    }
    new (&chunk[place.offset]) Slot{id, std::move(entry), texts};
    ++used;
    return n;
  }

  void release(std::uint32_t n) {
    at(n).entry = EnterpriseAuditEntry();
    at(n).texts = UnwrittenTexts();
    vacant.push_back(n);
  }

  // Puts the pending slots in the index, in the order they were written: a later one of
  // the same id replaces the earlier's entry.
  void catch_up() {
    if (pending_count == 0) return;
    index.reserve(index.size() + pending_count);
    for (std::size_t i = 0; i < pending_count; ++i) index.prefetch(Probe{&at(pending[i]).id, pending_bits[i]});
    for (std::size_t i = 0; i < pending_count; ++i) {
      const std::uint32_t n = pending[i];
      Slot& slot = at(n);
      bool inserted = false;
      auto it = index.lazy_emplace(Probe{&slot.id, pending_bits[i]}, [&](const auto& construct) {
        construct(index_slot(pending_bits[i], n));
        inserted = true;
      });
      if (!inserted) {
        Slot& kept = at(slot_number(*it));
        kept.entry = std::move(slot.entry);
        kept.texts = slot.texts;
        release(n);
      }
    }
    pending_count = 0;
  }

  Slot* find(const AuditId& id, std::uint64_t hash) {
    catch_up();
    auto it = index.find(Probe{&id, index_bits(hash)});
    return it == index.end() ? nullptr : &at(slot_number(*it));
  }
};

EnterpriseAuditStore::EnterpriseAuditStore() : shards_(std::make_unique<Shard[]>(kShards)) {}
EnterpriseAuditStore::~EnterpriseAuditStore() = default;

EnterpriseAuditStore::Shard& EnterpriseAuditStore::shard_of(std::uint64_t hash) const {
  return shards_[(hash >> 7) & (kShards - 1)];
}

bool EnterpriseAuditStore::find_shared(const AuditId& id, Visitor fn) const {
  const std::uint64_t hash = id_hash(id);
  Shard& shard = shard_of(hash);
  std::lock_guard lock(shard.mutex);
  Slot* slot = shard.find(id, hash);
  if (slot == nullptr) return false;
  slot->write_texts();
  fn(slot->id, slot->entry);
  return true;
}

bool EnterpriseAuditStore::find_shared(std::string_view text, Visitor fn) const {
  const std::optional<AuditId> id = audit_id_of_text(text);
  return id && find_shared(*id, fn);
}

bool EnterpriseAuditStore::contains(const AuditId& id) const {
  const std::uint64_t hash = id_hash(id);
  Shard& shard = shard_of(hash);
  std::lock_guard lock(shard.mutex);
  return shard.find(id, hash) != nullptr;
}

bool EnterpriseAuditStore::contains(std::string_view text) const {
  const std::optional<AuditId> id = audit_id_of_text(text);
  return id && contains(*id);
}

void EnterpriseAuditStore::insert_or_assign(const AuditId& id, EnterpriseAuditEntry&& entry) {
  insert(id, std::move(entry), core::Timestamp(), nullptr);
}

void EnterpriseAuditStore::insert_or_assign(const AuditId& id, EnterpriseAuditEntry&& entry,
                                            core::Timestamp timestamp, const std::array<std::uint8_t, 32>& mac) {
  insert(id, std::move(entry), timestamp, &mac);
}

void EnterpriseAuditStore::insert(const AuditId& id, EnterpriseAuditEntry&& entry, core::Timestamp timestamp,
                                  const std::array<std::uint8_t, 32>* mac) {
  const UnwrittenTexts texts = mac != nullptr ? UnwrittenTexts{timestamp, *mac, true} : UnwrittenTexts();
  const std::uint64_t hash = id_hash(id);
  Shard& shard = shard_of(hash);
  std::lock_guard lock(shard.mutex);
  shard.pending[shard.pending_count] = shard.place(id, std::move(entry), texts);
  shard.pending_bits[shard.pending_count] = index_bits(hash);
  if (++shard.pending_count == kBatch) shard.catch_up();
}

bool EnterpriseAuditStore::erase(const AuditId& id) {
  const std::uint64_t hash = id_hash(id);
  Shard& shard = shard_of(hash);
  std::lock_guard lock(shard.mutex);
  shard.catch_up();
  auto it = shard.index.find(Probe{&id, index_bits(hash)});
  if (it == shard.index.end()) return false;
  const std::uint32_t n = slot_number(*it);
  shard.index.erase(it);
  shard.release(n);
  return true;
}

bool EnterpriseAuditStore::erase(std::string_view text) {
  const std::optional<AuditId> id = audit_id_of_text(text);
  return id && erase(*id);
}

std::size_t EnterpriseAuditStore::size() const {
  std::size_t total = 0;
  for (std::size_t i = 0; i < kShards; ++i) {
    Shard& shard = shards_[i];
    std::lock_guard lock(shard.mutex);
    shard.catch_up();
    total += shard.index.size();
  }
  return total;
}

}  // namespace rudivir::nodes::enterprise
