// A few pool threads that stay with one caller through a run of rounds of work,
// each round too short (a few microseconds) to be worth a hand-over to the pool:
// between rounds the members spin on a round number, so handing a round out
// costs a store and a cache line's trip. Round work is cut into as many shares
// as the team has members; share i is member i's whenever it is there in time,
// so what it touches stays in its caches from round to round. Results must not
// depend on the team's size: a share's work must not depend on who runs it.
#pragma once

#include <cstddef>
#include <type_traits>

namespace rudivir::ml::parallel {

namespace internal {
struct TeamState;
}

class Team {
 public:
  // The number of shares of every round (at least 1).
  std::size_t size() const { return size_; }

  // Calls share(i) for every i below size(), i on member i when it has started
  // and takes the share first, otherwise on the calling thread, which runs
  // share 0 itself; returns when all are done. An exception from a share reaches
  // the caller once every share has finished (the one of the smallest share
  // first; the shares after a failed one that the caller takes are skipped).
  // Only the lead (the body given to with_team) may call it.
  template <typename Share>
  void run(Share&& share) {
    using T = std::remove_reference_t<Share>;
    run_round(const_cast<void*>(static_cast<const void*>(&share)),
              [](void* context, std::size_t i) { (*static_cast<T*>(context))(i); });
  }

 private:
  friend struct internal::TeamState;
  Team(internal::TeamState* state, std::size_t size) : state_(state), size_(size) {}
  void run_round(void* context, void (*share)(void*, std::size_t));

  internal::TeamState* state_;
  std::size_t size_;
};

namespace internal {
void run_team(std::size_t members, void* context, void (*lead)(void*, Team&));
}

// Calls lead(team) with a team of min(members, thread_count(), core_count())
// members: the lead is member 0, the others are pool threads that wait for its
// rounds until it returns (spinning a while, about as long as a round has taken
// up to a bound, then asleep, so a machine with more runnable threads than cores
// loses little). A member that does not start while the lead runs costs only its
// shares, which the lead then runs itself.
// An exception from the lead reaches the caller once the members have left.
template <typename Lead>
void with_team(std::size_t members, Lead&& lead) {
  using T = std::remove_reference_t<Lead>;
  internal::run_team(members, const_cast<void*>(static_cast<const void*>(&lead)),
                     [](void* context, Team& team) { (*static_cast<T*>(context))(team); });
}

}  // namespace rudivir::ml::parallel
