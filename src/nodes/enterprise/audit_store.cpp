#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>
#include <sys/mman.h>

#include <algorithm>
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

// The instant and MAC an entry is stored with in place of its id, timestamp and signature texts.
struct SignedTexts {
  core::Timestamp timestamp;
  std::array<std::uint8_t, 32> mac;
};

// A signed entry before a reader asks for it: the fields it records, with the seconds of its
// instant and its MAC where the id, timestamp and signature texts go. Smaller than the entry
// with those texts, and an entry is written once and mostly never read: a slot so takes fewer
// cache lines to write and fewer pages of memory.
struct Unwritten {
  core::SharedText event_type;
  core::SharedText actor_id;
  core::SharedText actor_role;
  core::SharedText action;
  core::SharedText outcome;
  core::SharedText tenant_id;
  core::Value regulatory_scope;
  core::Value resource;
  core::Value metadata;
  std::int64_t secs;
  std::array<std::uint8_t, 32> mac;
};

// One entry in place: the entry with all its texts, or its unwritten form until it is read.
class Slot {
 public:
  Slot(const AuditId& slot_id, EnterpriseAuditEntry&& entry, const SignedTexts* texts) noexcept : id(slot_id) {
    construct(std::move(entry), texts);
  }
  ~Slot() { destroy(); }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  // Called under the shard's lock before a reader sees the entry; the texts then stay, and
  // the entry keeps its address.
  const EnterpriseAuditEntry& written() {
    if (unwritten_) {
      // The texts are made first: should one fail to allocate, the slot is as it was.
      core::SharedText audit_id(id.hyphenated());
      std::string timestamp;
      append_audit_timestamp(timestamp, core::Timestamp{fields_.secs, nanos_});
      core::SharedText timestamp_text(timestamp);
      core::SharedText signature = audit_signature_text(fields_.mac);
      Unwritten fields = std::move(fields_);
      fields_.~Unwritten();
      new (&entry_) EnterpriseAuditEntry();
      unwritten_ = false;
      entry_.audit_id = std::move(audit_id);
      entry_.event_type = std::move(fields.event_type);
      entry_.actor_id = std::move(fields.actor_id);
      entry_.actor_role = std::move(fields.actor_role);
      entry_.action = std::move(fields.action);
      entry_.outcome = std::move(fields.outcome);
      entry_.tenant_id = std::move(fields.tenant_id);
      entry_.regulatory_scope = std::move(fields.regulatory_scope);
      entry_.timestamp = std::move(timestamp_text);
      entry_.signature.emplace(std::move(signature));
      entry_.resource = std::move(fields.resource);
      entry_.metadata = std::move(fields.metadata);
    }
    return entry_;
  }

  void assign(EnterpriseAuditEntry&& entry, const SignedTexts* texts) noexcept {
    destroy();
    construct(std::move(entry), texts);
  }

  // This slot's entry replaced by the other's, in whichever form that one is.
  void take(Slot& other) noexcept {
    destroy();
    if (other.unwritten_) {
      new (&fields_) Unwritten(std::move(other.fields_));
      nanos_ = other.nanos_;
      unwritten_ = true;
    } else {
      new (&entry_) EnterpriseAuditEntry(std::move(other.entry_));
      unwritten_ = false;
    }
  }

  AuditId id;

 private:
  void construct(EnterpriseAuditEntry&& entry, const SignedTexts* texts) noexcept {
    if (texts == nullptr) {
      new (&entry_) EnterpriseAuditEntry(std::move(entry));
      unwritten_ = false;
      return;
    }
    new (&fields_) Unwritten{std::move(entry.event_type), std::move(entry.actor_id), std::move(entry.actor_role),
                             std::move(entry.action),     std::move(entry.outcome),  std::move(entry.tenant_id),
                             std::move(entry.regulatory_scope), std::move(entry.resource), std::move(entry.metadata),
                             texts->timestamp.secs,       texts->mac};
    nanos_ = texts->timestamp.nanos;
    unwritten_ = true;
  }
  void destroy() noexcept {
    if (unwritten_) {
      fields_.~Unwritten();
    } else {
      entry_.~EnterpriseAuditEntry();
    }
  }

  // The instant's nanoseconds while unwritten (here, beside the id, rather than in the union).
  std::uint32_t nanos_ = 0;
  bool unwritten_ = false;
  union {
    EnterpriseAuditEntry entry_;
    Unwritten fields_;
  };
};

static_assert(sizeof(Slot) <= 160, "an unwritten entry and the texts' room in a written one share the bytes");

// A shard's first entries live in chunks from the heap that never move, each twice the size
// of the one before (the first two of kFirstChunk slots), until they hold a block's worth;
// its later entries in blocks of kBlockSlots slots from the store's slot regions. A small
// store so takes little memory, and a large one a few allocations.
constexpr std::uint32_t kFirstChunk = 16;
constexpr std::size_t kSmallChunks = 5;
constexpr std::uint32_t kBlockShift = 8;
constexpr std::uint32_t kBlockSlots = std::uint32_t{1} << kBlockShift;

// The small chunk of slot `n` (below kBlockSlots) and the slot's place in it.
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
static_assert(chunk_place(kBlockSlots - 1).chunk == kSmallChunks - 1 &&
              chunk_place(kBlockSlots - 1).offset == chunk_slots(kSmallChunks - 1) - 1);

constexpr std::size_t kBlockBytes = std::size_t{kBlockSlots} * sizeof(Slot);

// Slot regions are mapped in multiples of the huge page size at its alignment, and asked to
// be backed by huge pages: an entry is written once into memory nobody touched before, and a
// page fault at each fresh small page would cost more than writing the entry does.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kLargestRegion = std::size_t{64} << 20;

// The next slot, which the next insert writes into memory no one has touched since it was
// allocated: fetched now, its cache lines are there by then instead of stalling the writes.
// (A read prefetch: the baseline instruction set has no write prefetch, and a line no other
// core holds is then written without another fetch.)
void prefetch_slot(const Slot* slot) noexcept {
  const char* at = reinterpret_cast<const char*>(slot);
  for (std::size_t line = 0; line < sizeof(Slot); line += 64) __builtin_prefetch(at + line, 0, 3);
  __builtin_prefetch(at + sizeof(Slot) - 1, 0, 3);
}

// The slots whose index places are fetched together as the index catches up.
constexpr std::uint32_t kBatch = 32;

}  // namespace

// The memory of the store's slot blocks: regions mapped as the store grows (each the size of
// all before it, between one huge page and kLargestRegion), cut into blocks in turn and
// unmapped with the store. Shared by the shards, so that their blocks fill the same huge
// pages; a shard takes a block once in kBlockSlots inserts, under its own lock and then this
// lock (never the other way round).
struct EnterpriseAuditStore::SlotRegions {
  std::mutex mutex;
  std::vector<std::pair<void*, std::size_t>> mapped;
  char* next = nullptr;
  char* end = nullptr;
  std::size_t total = 0;

  SlotRegions() = default;
  SlotRegions(const SlotRegions&) = delete;
  SlotRegions& operator=(const SlotRegions&) = delete;
  ~SlotRegions() {
    for (const auto& [at, size] : mapped) ::munmap(at, size);
  }

  Slot* block() {
    std::lock_guard lock(mutex);
    if (static_cast<std::size_t>(end - next) < kBlockBytes) grow();
    Slot* block = reinterpret_cast<Slot*>(next);
    next += kBlockBytes;
    return block;
  }

 private:
  // The rest of the current region, less than a block, is left unused.
  void grow() {
    const std::size_t size = std::clamp(total, kHugePage, kLargestRegion);
    mapped.reserve(mapped.size() + 1);
    // Mapped a huge page larger, then cut down to the aligned part.
    const std::size_t span = size + kHugePage;
    void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto raw_at = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t at = (raw_at + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1);
    if (at != raw_at) ::munmap(raw, at - raw_at);
    if (const std::size_t tail = raw_at + span - (at + size); tail != 0) {
      ::munmap(reinterpret_cast<void*>(at + size), tail);
    }
    auto* region = reinterpret_cast<char*>(at);
#ifdef MADV_HUGEPAGE
    // Where huge pages are not to be had, this fails or does nothing, and small pages serve.
    ::madvise(region, size, MADV_HUGEPAGE);
#endif
    mapped.emplace_back(region, size);
    next = region;
    end = region + size;
    total += size;
  }
};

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
  SlotRegions* regions = nullptr;
  std::array<Slot*, kSmallChunks> chunks{};
  // The blocks of slots kBlockSlots on, in order.
  std::vector<Slot*> blocks;
  // Slots constructed, erased ones included.
  std::uint32_t used = 0;
  // The slots below this are in the index (or vacant); those from it on are not yet, and
  // were written in their order.
  std::uint32_t indexed = 0;
  // Erased slots, holding empty entries, to be taken again.
  std::vector<std::uint32_t> vacant;
  absl::flat_hash_set<std::uint64_t, IndexHash, IndexEq> index{0, IndexHash{}, IndexEq{this}};

  Shard() = default;
  Shard(const Shard&) = delete;
  Shard& operator=(const Shard&) = delete;
  ~Shard() {
    for (std::uint32_t i = 0; i < used; ++i) at(i).~Slot();
    for (Slot* chunk : chunks) ::operator delete(chunk);
  }

  Slot& at(std::uint32_t n) const noexcept {
    if (n >= kBlockSlots) [[likely]] {
      return blocks[(n >> kBlockShift) - 1][n & (kBlockSlots - 1)];
    }
    const ChunkPlace place = chunk_place(n);
    return chunks[place.chunk][place.offset];
  }

  void place(const AuditId& id, std::uint64_t hash, EnterpriseAuditEntry&& entry, const SignedTexts* texts) {
    if (!vacant.empty()) {
      // A slot taken again goes in the index at once, after any slots not yet indexed (there
      // are none while slots are vacant, as an erasure catches up first): the index so takes
      // the writes in their order.
      catch_up();
      index.reserve(index.size() + 1);
      const std::uint32_t n = vacant.back();
      vacant.pop_back();
      Slot& slot = at(n);
      slot.id = id;
      slot.assign(std::move(entry), texts);
      add_to_index(n, index_bits(hash));
      return;
    }
    if (used == UINT32_MAX) throw std::length_error("audit store shard is full");
    const std::uint32_t n = used;
    Slot* slot;
    bool next_follows;
    if (n >= kBlockSlots) [[likely]] {
      const std::uint32_t offset = n & (kBlockSlots - 1);
      if (offset == 0) {
        blocks.push_back(nullptr);
        try {
          blocks.back() = regions->block();
        } catch (...) {
          blocks.pop_back();
          throw;
        }
      }
      slot = blocks.back() + offset;
      next_follows = offset + 1 < kBlockSlots;
    } else {
      const ChunkPlace place = chunk_place(n);
      Slot*& chunk = chunks[place.chunk];
      if (chunk == nullptr) {
        chunk = static_cast<Slot*>(::operator new(chunk_slots(place.chunk) * sizeof(Slot)));
      }
      slot = chunk + place.offset;
      next_follows = place.offset + 1 < chunk_slots(place.chunk);
    }
    new (slot) Slot(id, std::move(entry), texts);
    ++used;
    if (next_follows) prefetch_slot(slot + 1);
  }

  void release(std::uint32_t n) {
    at(n).assign(EnterpriseAuditEntry(), nullptr);
    vacant.push_back(n);
  }

  // Slot `n` in the index; when its id is there already, the entry takes that one's slot
  // and `n` is vacant. The index has room for it.
  void add_to_index(std::uint32_t n, std::uint32_t bits) {
    Slot& slot = at(n);
    bool inserted = false;
    auto it = index.lazy_emplace(Probe{&slot.id, bits}, [&](const auto& construct) {
      construct(index_slot(bits, n));
      inserted = true;
    });
    if (!inserted) {
      at(slot_number(*it)).take(slot);
      release(n);
    }
  }

  // Puts the slots not yet indexed in the index, in the order they were written: a later
  // one of the same id replaces the earlier's entry. Entries are mostly written and never
  // looked up, so the index is made only when something asks it: writes alone cost no index
  // insert, no cache miss in a large index, and no memory for one. A batch's index places
  // are fetched together instead of one cache miss after another.
  void catch_up() {
    if (indexed == used) return;
    index.reserve(index.size() + (used - indexed));
    std::array<std::uint32_t, kBatch> bits;
    while (indexed < used) {
      const std::uint32_t first = indexed;
      const std::uint32_t count = std::min(kBatch, used - first);
      for (std::uint32_t i = 0; i < count; ++i) {
        const AuditId& id = at(first + i).id;
        bits[i] = index_bits(id_hash(id));
        index.prefetch(Probe{&id, bits[i]});
      }
      // Counted as indexed before it is: should keeping a vacant slot fail to allocate, that
      // slot is lost, and no slot is ever put in the index twice.
      for (std::uint32_t i = 0; i < count; ++i) {
        ++indexed;
        add_to_index(first + i, bits[i]);
      }
    }
  }

  Slot* find(const AuditId& id, std::uint64_t hash) {
    catch_up();
    auto it = index.find(Probe{&id, index_bits(hash)});
    return it == index.end() ? nullptr : &at(slot_number(*it));
  }
};

EnterpriseAuditStore::EnterpriseAuditStore()
    : regions_(std::make_unique<SlotRegions>()), shards_(std::make_unique<Shard[]>(kShards)) {
  for (std::size_t i = 0; i < kShards; ++i) shards_[i].regions = regions_.get();
}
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
  fn(slot->id, slot->written());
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
  const SignedTexts texts{timestamp, mac != nullptr ? *mac : std::array<std::uint8_t, 32>{}};
  const std::uint64_t hash = id_hash(id);
  Shard& shard = shard_of(hash);
  std::lock_guard lock(shard.mutex);
  shard.place(id, hash, std::move(entry), mac != nullptr ? &texts : nullptr);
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
