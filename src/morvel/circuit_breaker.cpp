/*
 * Answers whether a call to an agent may go ahead and moves that agent's breaker between its
 * states from the outcomes reported back. A caller asks can_execute first and afterwards reports
 * with record_success or record_failure; these find the breaker through breaker_for, which makes
 * one if needed and remembers it per thread. State changes are atomic swaps of the breaker's word,
 * with the opening time, failure count and transition count kept in separate atomics beside it. No
 * timer runs: the cool-down is checked when can_execute is called.
 */
#include "morvel/circuit_breaker.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace rudivir::morvel {
namespace {

// The fields take 8, 28 and 28 bits and fill the word exactly, so a counter may reach 268435455
// and no more.
constexpr std::uint64_t kStateMask = 0xFF;
constexpr unsigned kAdmittedShift = 8;
constexpr unsigned kSuccessShift = 36;
constexpr std::uint64_t kCountMax = (std::uint64_t{1} << 28) - 1;

CircuitState state_of(std::uint64_t w) noexcept { return static_cast<CircuitState>(w & kStateMask); }
std::uint64_t admitted_of(std::uint64_t w) noexcept { return (w >> kAdmittedShift) & kCountMax; }
std::uint64_t successes_of(std::uint64_t w) noexcept { return (w >> kSuccessShift) & kCountMax; }
// The counters are not masked here, so callers must keep them within kCountMax or they would
// corrupt the neighbouring field. HalfOpen with one probe admitted is 2 | (1 << 8) = 258; Closed
// with no counters is 0, the value a new breaker starts with.
std::uint64_t make_word(CircuitState s, std::uint64_t admitted = 0, std::uint64_t successes = 0) noexcept {
  return static_cast<std::uint64_t>(s) | (admitted << kAdmittedShift) | (successes << kSuccessShift);
}

class SteadyClock final : public MonotonicClockSource {
 public:
  std::chrono::nanoseconds now() const override { return std::chrono::steady_clock::now().time_since_epoch(); }
};

// Starts at 1 because a BreakerCache with registry 0 counts as empty.
std::atomic<std::uint64_t> next_registry_id{1};

// Whole milliseconds of a duration, saturating instead of overflowing.
std::uint64_t duration_ms(std::chrono::milliseconds d) noexcept {
  // A negative duration becomes 0, so such an open_duration lets the next call probe at once
  // instead of wrapping to a huge wait.
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
}

// The last breaker a thread looked up, by registry and id.
struct BreakerCache {
  std::uint64_t registry = 0;  // 0: empty
  std::uint64_t generation = 0;
  void* breaker = nullptr;
  std::size_t length = 0;
  char id[48] = {};  // longer ids are not cached, so the cache never allocates
};

// The calling thread's cache, constant-initialised so that no guard is checked. Kept out of
// line: inlined, the compiler locates the thread's copy (a call into the dynamic loader)
// anew at each use instead of once.
[[gnu::noinline]] BreakerCache& thread_breaker_cache() noexcept {
  static thread_local constinit BreakerCache cache;
  return cache;
}

// Ids are short: a plain loop costs less than a call into the library's memcmp.
bool same_id(const char* cached, std::string_view id) noexcept {
  for (std::size_t i = 0; i < id.size(); ++i)
    if (cached[i] != id[i]) return false;
  return true;
}

}  // namespace

std::string_view circuit_state_name(CircuitState state) noexcept {
  switch (state) {
    case CircuitState::Closed: return "Closed";
    case CircuitState::Open: return "Open";
    case CircuitState::HalfOpen: return "HalfOpen";
  }
  // Reached only by a value outside the three enumerators.
  return "Closed";
}

std::expected<void, std::string> check_agent_id(std::string_view agent_id) {
  if (agent_id.empty()) return std::unexpected(std::string("invalid agent ID: agent ID must not be empty"));
  return {};
}

CircuitBreakerRegistry::CircuitBreakerRegistry(CircuitBreakerConfig defaults,
                                               std::shared_ptr<const MonotonicClockSource> clock)
    : defaults_(defaults),
      clock_(clock ? std::move(clock) : std::make_shared<SteadyClock>()),
      id_(next_registry_id.fetch_add(1)) {}

// Time is counted from the breaker's own base and cut to whole milliseconds: 1999999 ns gives 1. A
// clock reading before the base gives 0, since a negative count would wrap when made unsigned.
std::uint64_t CircuitBreakerRegistry::now_ms(const Breaker& b) const {
  const auto since = clock_->now() - b.base;
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

CircuitBreakerRegistry::Breaker& CircuitBreakerRegistry::breaker_for(std::string_view agent_id) {
  BreakerCache& cache = thread_breaker_cache();
  // Read before the map: a replacement after this read makes the next call look again.
  const std::uint64_t generation = generation_.load();
  // The length is compared before same_id runs, which keeps its loop inside the cached bytes; they
  // carry no terminator. The registry id is part of the key because one thread may use several
  // registries holding the same agent id.
  if (cache.registry == id_ && cache.generation == generation && cache.length == agent_id.size() &&
      same_id(cache.id, agent_id)) {
    return *static_cast<Breaker*>(cache.breaker);
  }
  Breaker& found = find_or_create(agent_id);
  // A longer id leaves the previous entry in place, which stays valid for its own id.
  if (agent_id.size() <= sizeof cache.id) {
    cache.registry = id_;
    cache.generation = generation;
    cache.breaker = &found;
    cache.length = agent_id.size();
    std::memcpy(cache.id, agent_id.data(), agent_id.size());
  }
  return found;
}

// Out of line, so that a hit in the thread's cache runs no more than the comparison.
[[gnu::noinline]] CircuitBreakerRegistry::Breaker& CircuitBreakerRegistry::find_or_create(std::string_view agent_id) {
  Breaker* found = nullptr;
  // The usual lookup needs only the shared lock. After a miss the breaker is inserted under the
  // exclusive lock and the loop looks again, so `found` is set only from what the map really
  // holds.
  while (!breakers_.find_shared(agent_id,
                                [&](const std::string&, const std::unique_ptr<Breaker>& b) { found = b.get(); })) {
    breakers_.with_shard_exclusive(agent_id, [&](auto& map) {
      // Another thread may have inserted the id between the two locks; its breaker must stay,
      // since it may already hold recorded outcomes.
      if (map.find(agent_id) == map.end()) {
        map.try_emplace(std::string(agent_id), std::make_unique<Breaker>(defaults_, clock_->now()));
      }
    });
  }
  return *found;
}

void CircuitBreakerRegistry::register_breaker(std::string_view agent_id, const CircuitBreakerConfig& config) {
  auto fresh = std::make_unique<Breaker>(config, clock_->now());
  std::unique_ptr<Breaker> replaced;
  breakers_.with_shard_exclusive(agent_id, [&](auto& map) {
    auto it = map.find(agent_id);
    if (it == map.end()) {
      map.try_emplace(std::string(agent_id), std::move(fresh));
    } else {
      replaced = std::exchange(it->second, std::move(fresh));
    }
  });
  // A first registration replaces nothing, so no thread can have cached an older breaker and the
  // generation need not change.
  if (!replaced) return;
  {
    std::lock_guard lock(retired_mutex_);
    retired_.push_back(std::move(replaced));
  }
  // Raised only after the swap in the map. Raised earlier, a thread could read the new generation,
  // still find the old breaker and keep using it from its cache.
  generation_.fetch_add(1);
}

void CircuitBreakerRegistry::trip(Breaker& b, std::uint64_t expected) {
  // opened_at first: a caller that sees Open must see when it opened.
  b.opened_at.store(now_ms(b));
  // The swap succeeds only while the word is still the one the caller judged, so of several
  // threads failing together one opens the breaker and counts the transition. The new word also
  // clears both half-open counters.
  if (b.word.compare_exchange_strong(expected, make_word(CircuitState::Open))) {
    b.consecutive_failures.store(0);
    b.transitions.fetch_add(1);
  }
}

std::expected<void, BreakerRejection> CircuitBreakerRegistry::can_execute(std::string_view agent_id) {
  Breaker& b = breaker_for(agent_id);
  const std::uint64_t w = b.word.load();
  if (state_of(w) == CircuitState::Closed) [[likely]] return {};
  return can_execute_unclosed(b, w, agent_id);
}

// Out of line, so that the usual Closed answer pays for none of this.
[[gnu::noinline]] std::expected<void, BreakerRejection> CircuitBreakerRegistry::can_execute_unclosed(
    Breaker& b, std::uint64_t w, std::string_view agent_id) {
  for (;;) {
    switch (state_of(w)) {
      case CircuitState::Closed: return {};
      case CircuitState::Open: {
        const std::uint64_t opened = b.opened_at.load();
        const std::uint64_t now = now_ms(b);
        // Opened at 1000 with an open_duration of 30000, a call at 11000 has 10000 elapsed and is
        // refused with 20000 ms remaining; from 31000 on it may probe. The comparison guards the
        // unsigned subtraction when `now` was read before a newer opening time.
        const std::uint64_t elapsed = now > opened ? now - opened : 0;
        const std::uint64_t open_ms = duration_ms(b.config.open_duration);
        if (elapsed < open_ms) {
          return std::unexpected(BreakerRejection{std::string(agent_id), CircuitState::Open, open_ms - elapsed});
        }
        // One caller wins the switch and is the first probe; the others look again.
        if (b.word.compare_exchange_weak(w, make_word(CircuitState::HalfOpen, 1, 0))) {
          b.consecutive_failures.store(0);
          b.transitions.fetch_add(1);
          return {};
        }
        // The failed exchange has put the current word into `w`, so the next pass decides from the
        // state as it is now.
        break;
      }
      case CircuitState::HalfOpen: {
        const std::uint64_t admitted = admitted_of(w);
        const std::uint64_t successes = successes_of(w);
        // Successes can exceed the probes admitted, because a call let through while Closed may
        // report during HalfOpen; the difference is then taken as 0 instead of wrapping.
        const std::uint64_t in_flight = admitted > successes ? admitted - successes : 0;
        // With a limit of 2, 3 admitted and 1 success leave 2 in flight, so the call is refused.
        // The second test keeps `admitted + 1` from carrying into the success bits.
        if (in_flight >= b.config.half_open_max_calls || admitted >= kCountMax) {
          // No remaining time is given, since the wait depends on the outcome of the probes and
          // not on the clock.
          return std::unexpected(BreakerRejection{std::string(agent_id), CircuitState::HalfOpen, std::nullopt});
        }
        if (b.word.compare_exchange_weak(w, make_word(CircuitState::HalfOpen, admitted + 1, successes))) return {};
        break;
      }
    }
  }
}

void CircuitBreakerRegistry::record_success(std::string_view agent_id) {
  Breaker& b = breaker_for(agent_id);
  std::uint64_t w = b.word.load();
  for (;;) {
    switch (state_of(w)) {
      case CircuitState::Closed:
        // Read first: the usual success finds the count at 0 and leaves the line unwritten.
        if (b.consecutive_failures.load() != 0) b.consecutive_failures.store(0);
        return;
      // A late success from a call admitted before the breaker opened does not shorten the
      // cool-down.
      case CircuitState::Open: return;
      case CircuitState::HalfOpen: {
        const std::uint64_t successes = std::min(successes_of(w) + 1, kCountMax);
        // With a success_threshold of 2, the first success stores 1 and frees a probe slot, and
        // the second closes the breaker.
        const bool close = successes >= b.config.success_threshold;
        const std::uint64_t next = close ? make_word(CircuitState::Closed)
                                         : make_word(CircuitState::HalfOpen, admitted_of(w), successes);
        if (b.word.compare_exchange_weak(w, next)) {
          if (close) {
            b.consecutive_failures.store(0);
            b.transitions.fetch_add(1);
          }
          return;
        }
        break;
      }
    }
  }
}

void CircuitBreakerRegistry::record_failure(std::string_view agent_id) {
  Breaker& b = breaker_for(agent_id);
  const std::uint64_t w = b.word.load();
  switch (state_of(w)) {
    case CircuitState::Closed: {
      // fetch_add returns the old count, hence the + 1. With a threshold of 5 the fifth failure in
      // a row trips the breaker; a success in between sets the count back to 0.
      const std::uint32_t failures = b.consecutive_failures.fetch_add(1) + 1;
      if (failures >= std::max<std::uint32_t>(b.config.failure_threshold, 1)) trip(b, w);
      return;
    }
    // One failed probe is enough to reopen, whatever successes came before it, and trip starts the
    // cool-down anew.
    case CircuitState::HalfOpen: trip(b, w); return;
    case CircuitState::Open: return;
  }
}

void CircuitBreakerRegistry::reset(std::string_view agent_id) {
  breakers_.find_shared(agent_id, [](const std::string&, const std::unique_ptr<Breaker>& b) {
    // The exchange hands back the old word, so a transition is counted only when the breaker was
    // not already Closed. The shared lock suffices because just the breaker's atomics change, not
    // the map.
    if (state_of(b->word.exchange(make_word(CircuitState::Closed))) != CircuitState::Closed) b->transitions.fetch_add(1);
    b->consecutive_failures.store(0);
  });
}

void CircuitBreakerRegistry::reset_all() {
  breakers_.for_each_shared([](const std::string&, const std::unique_ptr<Breaker>& b) {
    if (state_of(b->word.exchange(make_word(CircuitState::Closed))) != CircuitState::Closed) b->transitions.fetch_add(1);
    b->consecutive_failures.store(0);
  });
}

// Asking about an unknown id creates its breaker. Open is still reported after the cool-down has
// run out, until a can_execute call switches it.
CircuitState CircuitBreakerRegistry::state(std::string_view agent_id) {
  return state_of(breaker_for(agent_id).word.load());
}

// Reads the map directly, so an unknown id gets no breaker; after register_breaker replaces one,
// the count starts again at 0.
std::uint64_t CircuitBreakerRegistry::transitions(std::string_view agent_id) const {
  std::uint64_t out = 0;
  breakers_.find_shared(agent_id,
                        [&](const std::string&, const std::unique_ptr<Breaker>& b) { out = b->transitions.load(); });
  return out;
}

}  // namespace rudivir::morvel
