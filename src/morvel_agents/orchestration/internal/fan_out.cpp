#include "morvel_agents/orchestration/internal/fan_out.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>

#include <atomic>
#include <deque>
#include <exception>
#include <limits>
#include <utility>

#include "core/async/channel.h"
#include "core/async/semaphore.h"
#include "morvel_agents/orchestration/internal/task_set.h"

namespace rudivir::morvel_agents::internal {

namespace asio = boost::asio;
using core::async::SemaphorePermit;

struct AgentFanOut::State {
  asio::any_io_executor executor;
  FanOutJob job;
  // One slot per position, in blocks: a single array for a thousand agents would be large
  // enough to be mapped and unmapped by the allocator on every call.
  static constexpr std::size_t kBlock = 64;
  std::vector<std::unique_ptr<FanOutFinished[]>> blocks;
  FanOutFinished& result(std::size_t position) { return blocks[position / kBlock][position % kBlock]; }
  // Positions of finished agents, in completion order.
  core::async::Channel<std::size_t> done{std::numeric_limits<std::size_t>::max()};
  std::atomic<std::size_t> claimed{0};    // positions handed to workers (may run past count)
  std::atomic<std::size_t> unstarted{0};  // workers spawned that have not begun
  std::atomic<bool> stopped{false};
  struct Worker {
    asio::cancellation_signal signal;
    std::atomic<bool> done{false};
  };
  std::deque<Worker> workers;  // stable addresses

  bool work_left() const noexcept { return claimed.load() + unstarted.load() < job.count; }
};

namespace {

using State = AgentFanOut::State;

// Takes positions until none is left (or the fan-out stops), holding a permit for each run
// when there is a limit: released before the outcome is published, so a caller waiting for a
// permit gets it first, and taken again before the next position.
asio::awaitable<void> work(std::shared_ptr<State> state, State::Worker* self, std::optional<SemaphorePermit> permit) {
  state->unstarted.fetch_sub(1);
  for (;;) {
    if (state->stopped.load()) break;
    const std::size_t position = state->claimed.fetch_add(1);
    if (position >= state->job.count) break;
    auto& slot = state->result(position);
    try {
      std::string input = state->job.inputs.empty() ? state->job.input : std::move(state->job.inputs[position]);
      auto running = state->job.agent_at(position)->run(std::move(input));
      auto outcome = co_await std::move(running);
      slot.outcome.emplace(std::move(outcome));
    } catch (...) {
      slot.failure = describe_task_failure(std::current_exception());
    }
    if (permit) permit->release();
    (void)state->done.try_send(position);
    if (state->job.permits) {
      permit = state->job.permits->try_acquire();
      if (!permit) break;
    }
  }
  if (permit) permit->release();
  self->done.store(true);
}

void launch(const std::shared_ptr<State>& state, std::optional<SemaphorePermit> permit) {
  auto& worker = state->workers.emplace_back();
  state->unstarted.fetch_add(1);
  auto* self = &worker;
  asio::co_spawn(state->executor, work(state, self, std::move(permit)),
                 asio::bind_cancellation_slot(worker.signal.slot(), [state, self](std::exception_ptr) {
                   self->done.store(true);
                 }));
}

}  // namespace

AgentFanOut::AgentFanOut(asio::any_io_executor executor, FanOutJob job) : state_(std::make_shared<State>()) {
  state_->executor = std::move(executor);
  state_->job = std::move(job);
  const std::size_t blocks = (state_->job.count + State::kBlock - 1) / State::kBlock;
  state_->blocks.reserve(blocks);
  for (std::size_t i = 0; i < blocks; ++i) state_->blocks.push_back(std::make_unique<FanOutFinished[]>(State::kBlock));
}

AgentFanOut::~AgentFanOut() {
  state_->stopped.store(true);
  for (auto& worker : state_->workers) {
    if (worker.done.load()) continue;
    auto* held = &worker;
    asio::dispatch(state_->executor, [state = state_, held] {
      if (!held->done.load()) held->signal.emit(asio::cancellation_type::terminal);
    });
  }
}

std::size_t AgentFanOut::pending() const noexcept { return state_->job.count - collected_; }

std::optional<std::size_t> AgentFanOut::try_next() {
  if (collected_ == state_->job.count) return std::nullopt;
  auto got = state_->done.try_receive();
  if (!got) return std::nullopt;
  ++collected_;
  return *got;
}

asio::awaitable<std::optional<std::size_t>> AgentFanOut::next() {
  std::shared_ptr<State> state = state_;
  for (;;) {
    if (auto got = try_next()) co_return got;
    if (collected_ == state->job.count) co_return std::nullopt;
    if (state->work_left()) {
      std::optional<SemaphorePermit> permit;
      if (state->job.permits) {
        permit = state->job.permits->try_acquire();
        if (!permit) {
          auto acquiring = state->job.permits->acquire();
          auto acquired = co_await std::move(acquiring);
          if (!acquired) co_return std::nullopt;
          permit.emplace(std::move(*acquired));
        }
      }
      // A worker may have taken the rest while this waited for its permit.
      if (state->work_left()) launch(state, std::move(permit));
      continue;
    }
    auto receiving = state->done.receive();
    auto got = co_await std::move(receiving);
    if (!got) co_return std::nullopt;
    ++collected_;
    co_return *got;
  }
}

FanOutFinished& AgentFanOut::finished(std::size_t position) { return state_->result(position); }

}  // namespace rudivir::morvel_agents::internal
