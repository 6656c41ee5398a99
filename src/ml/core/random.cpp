#include "ml/core/random.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "crypto/random.h"

namespace rudivir::ml {
namespace {

ChaChaRng& thread_entropy_rng() {
  thread_local ChaChaRng rng = [] {
    std::array<std::uint8_t, 32> key{};
    // The system's source rather than OpenSSL's generator: this runs on pool threads, which
    // must hold no OpenSSL thread state when the process exits.
    if (!crypto::os_random_bytes(std::span<std::uint8_t>(key))) {
      // The system's source failed: fall back on its device rather than hand out a
      // predictable seed.
      std::random_device device;
      for (std::size_t i = 0; i < key.size(); i += 4) {
        const std::uint32_t word = device();
        for (std::size_t b = 0; b < 4; ++b) key[i + b] = static_cast<std::uint8_t>(word >> (8 * b));
      }
    }
    return ChaChaRng(key, 20);
  }();
  return rng;
}

}  // namespace

std::uint64_t entropy_seed() { return thread_entropy_rng().next_u64(); }

ChaChaRng seeded_rng(std::optional<std::uint64_t> seed, unsigned rounds) {
  return ChaChaRng::from_seed(seed ? *seed : entropy_seed(), rounds);
}

std::uint64_t uniform_below(ChaChaRng& rng, std::uint64_t m) {
  // An empty range has no value to draw; 0 keeps the shifts below defined.
  if (m == 0) return 0;
  if (m <= 0xFFFFFFFFULL) {
    const auto range = static_cast<std::uint32_t>(m);
    const std::uint32_t zone = (range << std::countl_zero(range)) - 1;
    for (;;) {
      const std::uint64_t product = static_cast<std::uint64_t>(rng.next_u32()) * range;
      if (static_cast<std::uint32_t>(product) <= zone) return product >> 32;
    }
  }
  const std::uint64_t zone = (m << std::countl_zero(m)) - 1;
  for (;;) {
    const unsigned __int128 product = static_cast<unsigned __int128>(rng.next_u64()) * m;
    if (static_cast<std::uint64_t>(product) <= zone) return static_cast<std::uint64_t>(product >> 64);
  }
}

double uniform01(ChaChaRng& rng) { return static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53; }

double standard_normal(ChaChaRng& rng) {
  double u1 = static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53;
  const double u2 = static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53;
  if (u1 < 1e-15) u1 = 1e-15;
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
}

void draws_below_descending(ChaChaRng& rng, std::uint32_t top, std::size_t count, std::uint32_t* out) {
  // The draw for range r takes words until one's product with r has a low half
  // below r << countl_zero(r) (uniform_below's zone, plus one). Ranges with the
  // same leading zeros form a run in which that shift is fixed, and within a run
  // a word is judged against the current range and, ahead, the next word against
  // both that range and the one below it: the select between them is all that
  // waits on the earlier word, which halves the chain of dependent steps per
  // word. A rejected word still writes its slot, which the next word overwrites.
  std::uint32_t r = top;
  std::size_t got = 0;
  while (got < count) {
    const std::span<const std::uint32_t> pending = rng.pending_words();
    const std::uint32_t* const words = pending.data();
    const std::size_t available = pending.size();
    std::size_t k = 0;
    while (got < count && k < available) {
      const int shift = std::countl_zero(r);
      const std::uint32_t run_floor = std::uint32_t{1} << (31 - shift);
      // Accepted draws left in this run and in the call.
      const std::size_t goal = got + std::min<std::size_t>(count - got, std::size_t{r - run_floor} + 1);
      while (goal - got >= 2 && available - k >= 2) {
        const std::uint64_t first = static_cast<std::uint64_t>(words[k]) * r;
        const std::uint64_t same = static_cast<std::uint64_t>(words[k + 1]) * r;
        const std::uint64_t lower = static_cast<std::uint64_t>(words[k + 1]) * (r - 1);
        const std::uint32_t zone = r << shift, zone_lower = (r - 1) << shift;
        // Masks rather than conditions, which the compiler would turn into a
        // branch as poorly predicted as the rejections.
        const std::uint32_t took_first = static_cast<std::uint32_t>(first) < zone;
        const std::uint32_t took_same = static_cast<std::uint32_t>(same) < zone;
        const std::uint32_t took_lower = static_cast<std::uint32_t>(lower) < zone_lower;
        const std::uint64_t pick = std::uint64_t{0} - took_first;
        const std::uint64_t second = same ^ ((same ^ lower) & pick);
        const std::uint32_t took_second = took_same ^ ((took_same ^ took_lower) & took_first);
        out[got] = static_cast<std::uint32_t>(first >> 32);
        got += took_first;
        out[got] = static_cast<std::uint32_t>(second >> 32);
        got += took_second;
        r -= took_first + took_second;
        k += 2;
      }
      while (got < goal && k < available) {
        const std::uint64_t product = static_cast<std::uint64_t>(words[k]) * r;
        const std::uint32_t took = static_cast<std::uint32_t>(product) < (r << shift);
        out[got] = static_cast<std::uint32_t>(product >> 32);
        got += took;
        r -= took;
        ++k;
      }
    }
    rng.skip(k);
  }
}

void shuffle_in_place(std::span<std::size_t> order, ChaChaRng& rng) {
  // i is the range of the next draw, and the swap it makes is at i - 1. Ranges
  // above 32 bits take one 64-bit draw each; the rest are drawn in batches and
  // then swapped, with the places a batch swaps requested from memory first.
  std::size_t i = order.size();
  for (; i > 0xFFFFFFFFULL; --i) std::swap(order[i - 1], order[uniform_below(rng, i)]);
  constexpr std::size_t kBatch = 256;
  std::array<std::uint32_t, kBatch> places;
  while (i > 1) {
    const std::size_t count = std::min(kBatch, i - 1);
    draws_below_descending(rng, static_cast<std::uint32_t>(i), count, places.data());
    for (std::size_t c = 0; c < count; ++c) __builtin_prefetch(order.data() + places[c], 1);
    for (std::size_t c = 0; c < count; ++c) std::swap(order[i - 1 - c], order[places[c]]);
    i -= count;
  }
}

std::vector<std::size_t> shuffled_indices(std::size_t n, ChaChaRng& rng) {
  std::vector<std::size_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = i;
  shuffle_in_place(out, rng);
  return out;
}

std::vector<std::size_t> sample_indices(std::size_t n, std::size_t k, ChaChaRng& rng) {
  // A few entries of a long shuffle: the full shuffle swaps at random places all
  // over an n-entry array (a cache miss a step once it outgrows the cache). The
  // same draws are taken, in the same order, and only the first k positions are
  // followed through the swaps.
  if (k >= n || k > n / 8 || n - 1 > 0xFFFFFFFFULL) {
    std::vector<std::size_t> out = shuffled_indices(n, rng);
    if (k < n) out.resize(k);
    return out;
  }
  // draws[n - 1 - i] is the place the swap at i takes, drawn from i = n - 1 down
  // (a range of 2^32 takes a 64-bit draw). Every entry is drawn, so the array is
  // not cleared first.
  const auto draws = std::make_unique_for_overwrite<std::uint32_t[]>(n - 1);
  const std::size_t wide = n > 0xFFFFFFFFULL ? 1 : 0;
  if (wide) draws[0] = static_cast<std::uint32_t>(uniform_below(rng, n));
  draws_below_descending(rng, static_cast<std::uint32_t>(n - wide), n - 1 - wide, draws.get() + wide);
  // The shuffle's result at place p is the start index reached from p by the
  // swaps taken in reverse (i = 1 up). at[p] is where place p's trail stands;
  // `held` marks the places some trail stands on and `owner` says whose.
  std::vector<std::size_t> at(k);
  for (std::size_t p = 0; p < k; ++p) at[p] = p;
  std::vector<std::uint64_t> held((n + 63) / 64, 0);
  const auto test = [&](std::size_t place) { return (held[place >> 6] >> (place & 63)) & 1U; };
  const auto flip = [&](std::size_t place) { held[place >> 6] ^= std::uint64_t{1} << (place & 63); };
  std::unordered_map<std::size_t, std::size_t> owner;
  owner.reserve(2 * k);
  for (std::size_t p = 0; p < k; ++p) {
    flip(p);
    owner.emplace(p, p);
  }
  const auto step = [&](std::size_t i) {
    const std::size_t j = draws[n - 1 - i];
    if (j == i) return;
    const bool on_i = test(i) != 0, on_j = test(j) != 0;
    if (!on_i && !on_j) return;
    if (on_i && on_j) {
      std::swap(owner[i], owner[j]);
      at[owner[i]] = i;
      at[owner[j]] = j;
      return;
    }
    const std::size_t from = on_i ? i : j, to = on_i ? j : i;
    const auto node = owner.find(from);
    const std::size_t trail = node->second;
    owner.erase(node);
    owner.emplace(to, trail);
    flip(from);
    flip(to);
    at[trail] = to;
  };
  // Almost every swap meets no trail and changes nothing: eight swaps are tested
  // at once, with one branch, and taken one by one only when one of them meets a
  // trail.
  constexpr std::size_t kTested = 8;
  std::size_t i = 1;
  while (i < n) {
    if (n - i >= kTested) {
      std::uint64_t met = 0;
      for (std::size_t s = 0; s < kTested; ++s) {
        const std::size_t a = i + s, b = draws[n - 1 - a];
        met |= (held[a >> 6] >> (a & 63)) | (held[b >> 6] >> (b & 63));
      }
      if ((met & 1U) == 0) {
        i += kTested;
        continue;
      }
    }
    for (const std::size_t stop = std::min(n, i + kTested); i < stop; ++i) step(i);
  }
  return at;
}

}  // namespace rudivir::ml
