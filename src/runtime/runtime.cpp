// The Runtime's methods (creation, services, cancel and drain, the execute and resume entry
// points), the workflow hash, and dead-letter redaction.
#include "runtime/runtime.h"

#include <fmt/format.h>
#include <unistd.h>

#include <limits>

#include "core/async/block_on.h"
#include "crypto/siphash.h"
#include "runtime/internal/run_start.h"
#include "runtime/internal/run_state.h"

namespace rudivir::runtime {

namespace asio = boost::asio;
using core::async::AsyncError;

namespace {

std::string semaphore_limit_message(std::uint64_t permits) {
  return fmt::format("a semaphore may not have more than MAX_PERMITS permits ({})", permits);
}

// Zero means "use the default", not "no permits". On an 8-core machine 0 becomes 8, while 3 stays
// 3.
std::size_t resolve_permits(std::size_t permits) {
  return permits == 0 ? default_max_concurrent_nodes() : permits;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::size_t default_max_concurrent_nodes() noexcept {
  // sysconf returns -1 when the count can't be determined, so anything not positive falls back to
  // 4. The result is therefore at least 1.
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n <= 0 ? 4 : static_cast<std::size_t>(n);
}

// Hashes the JSON of the workflow's definition, so two workflow objects whose definitions
// serialise to the same text share a hash. The value is zero-padded to 16 lowercase hex digits:
// 0x2a gives "000000000000002a".
std::string workflow_hash(const core::Workflow& workflow) {
  std::string text = workflow.to_definition().to_json();
  // 0xFF can't occur in valid UTF-8, so it marks the end of the text unambiguously. It is part of
  // the hash: dropping it would change every value.
  text.push_back(static_cast<char>(0xFF));
  const crypto::SipHashKey zero{};
  return fmt::format("{:016x}", crypto::siphash13(zero, std::string_view(text)));
}

// Caches workflow_hash by object address. The handle must not be null, because a miss dereferences
// it.
std::string Runtime::Shared::hash_of(const core::WorkflowHandle& workflow) {
  {
    std::lock_guard lock(hashes_mu_);
    auto it = hashes_.find(workflow.get());
    // A dead workflow's address may be reused by a new one: the weak pointer tells them apart.
    if (it != hashes_.end() && it->second.workflow.lock() == workflow) return it->second.hash;
  }
  // Computed with the mutex released, so a slow serialisation doesn't hold up other lookups. Two
  // threads may both miss and do the same work; the later one just stores its result over the
  // first.
  std::string hash = workflow_hash(*workflow);
  std::lock_guard lock(hashes_mu_);
  // The sweep drops only entries whose workflow is gone. Live ones stay, so 256 is the size at
  // which sweeping begins, not a cap.
  if (hashes_.size() >= 256) {
    std::erase_if(hashes_, [](const auto& e) { return e.second.workflow.expired(); });
  }
  // Must overwrite: a plain insert would keep a dead workflow's entry at a reused address, and
  // each later lookup there would miss again.
  hashes_.insert_or_assign(workflow.get(), HashEntry{workflow, hash});
  return hash;
}

namespace internal {

core::Duration elapsed_since(std::chrono::steady_clock::time_point start) noexcept {
  return core::Duration::from_chrono(std::chrono::steady_clock::now() - start);
}

}  // namespace internal

// ---------------------------------------------------------------------------------------------

std::expected<std::shared_ptr<Runtime>, std::string> Runtime::create(
    RuntimeConfig config, std::shared_ptr<const core::NodeRegistry> registry) {
  // Zero is resolved before the limit check, so the check and the constructor both see the real
  // permit count.
  config.max_concurrent_nodes = resolve_permits(config.max_concurrent_nodes);
  if (config.max_concurrent_nodes > kMaxPermits) {
    return std::unexpected(semaphore_limit_message(config.max_concurrent_nodes));
  }
  // An unset workflow limit stays unset and no semaphore is made for it, whereas a limit of 0
  // becomes the default count.
  if (config.max_concurrent_workflows) {
    *config.max_concurrent_workflows = resolve_permits(*config.max_concurrent_workflows);
    if (*config.max_concurrent_workflows > kMaxPermits) {
      return std::unexpected(semaphore_limit_message(*config.max_concurrent_workflows));
    }
  }
  // The object has to be owned by a shared_ptr, since the execute and resume methods call
  // shared_from_this(), which throws without an owner.
  return std::shared_ptr<Runtime>(new Runtime(std::move(config), std::move(registry)));
}

// shared_ is built from config_, as the parameter has been moved from by then. Members initialise
// in declaration order, so config_ must stay declared before shared_.
Runtime::Runtime(RuntimeConfig config, std::shared_ptr<const core::NodeRegistry> registry)
    : config_(std::move(config)),
      registry_(std::move(registry)),
      shared_(std::make_shared<Shared>(config_.max_concurrent_nodes)),
      metrics_(std::make_shared<RuntimeMetrics>()) {
  if (config_.max_concurrent_workflows) {
    shared_->workflow_semaphore =
        std::make_unique<core::async::Semaphore>(*config_.max_concurrent_workflows);
  }
}

Runtime::~Runtime() = default;

// Creates the thread pool on first use. call_once lets concurrent first callers share one pool,
// and if construction throws, the next call tries again.
core::async::ThreadPoolHost& Runtime::host() {
  std::call_once(shared_->host_once, [this] {
    shared_->host = std::make_unique<core::async::ThreadPoolHost>("rudivir-runtime");
  });
  return *shared_->host;
}

// Returns false if no such run is in flight. True means the request was delivered, even if the run
// had already been cancelled.
bool Runtime::cancel(std::string_view run_id) {
  auto run = shared_->in_flight.find(run_id);
  if (!run) return false;
  std::uint8_t none = 0;
  // The cell changes only from 0, so the first cause wins: if a drain has already written
  // kDrainCauseCell, this leaves it there. It's set before the token fires so that a run woken by
  // the token finds a cause.
  run->cause_cell->compare_exchange_strong(none, 1, std::memory_order_acq_rel);
  run->token.cancel(1);
  return true;
}

void Runtime::start_draining() noexcept { shared_->draining.store(true, std::memory_order_release); }

bool Runtime::is_draining() const noexcept {
  return shared_->draining.load(std::memory_order_acquire);
}

// Counts only the runs whose token.cancel returned true, so the result can be smaller than the
// number in flight. A run that joins after the loop is not touched.
std::size_t Runtime::cancel_in_flight_for_drain() {
  std::size_t n = 0;
  for (auto& run : shared_->in_flight.snapshot()) {
    std::uint8_t none = 0;
    run.cause_cell->compare_exchange_strong(none, kDrainCauseCell, std::memory_order_acq_rel);
    if (run.token.cancel(kDrainCauseCell)) ++n;
  }
  return n;
}

void Runtime::set_event_bus(events::SharedEventBus bus) {
  std::lock_guard lock(shared_->services_mu);
  shared_->event_bus = std::move(bus);
}

events::SharedEventBus Runtime::event_bus() const {
  std::lock_guard lock(shared_->services_mu);
  return shared_->event_bus;
}

void Runtime::set_termination_callbacks(
    std::shared_ptr<const TerminationCallbackRegistry> callbacks) {
  std::lock_guard lock(shared_->services_mu);
  shared_->termination_callbacks = std::move(callbacks);
}

// The caller gets its own shared_ptr, so a registry replaced later stays alive until the caller
// lets go.
std::shared_ptr<const TerminationCallbackRegistry> Runtime::termination_callbacks() const {
  std::lock_guard lock(shared_->services_mu);
  return shared_->termination_callbacks;
}

// If this drops the last reference to the previous store, its destructor runs while services_mu is
// held, so it must not call back into these setters or getters.
void Runtime::set_execution_store(std::shared_ptr<stores::ExecutionStore> store) {
  std::lock_guard lock(shared_->services_mu);
  shared_->execution_store = std::move(store);
}

void Runtime::set_checkpoint_store(std::shared_ptr<stores::CheckpointStore> store) {
  std::lock_guard lock(shared_->services_mu);
  shared_->checkpoint_store = std::move(store);
}

std::shared_ptr<stores::CheckpointStore> Runtime::checkpoint_store() const {
  std::lock_guard lock(shared_->services_mu);
  return shared_->checkpoint_store;
}

void Runtime::set_idempotency_store(std::shared_ptr<stores::IdempotencyStore> store) {
  std::lock_guard lock(shared_->services_mu);
  shared_->idempotency_store = std::move(store);
}

// Looks up each policy key in the map and overwrites the value, keeping the key. A key in both
// sets counts twice: with first_keys {a, b}, second_keys {b} and a map holding b and c, both
// counts are 1 and c is unchanged.
RedactionCounts redact_value_map(const RedactionPolicy& policy, core::ValueMap& map) {
  RedactionCounts counts;
  const auto pass = [&](const std::set<std::string, std::less<>>& keys, std::uint64_t& count) {
    for (const auto& key : keys) {
      if (core::Value* v = map.get(key)) {
        *v = core::Value("[REDACTED]");
        // Stops at the maximum instead of wrapping to 0.
        if (count != std::numeric_limits<std::uint64_t>::max()) ++count;
      }
    }
  };
  pass(policy.first_keys, counts.first);
  pass(policy.second_keys, counts.second);
  return counts;
}

void Runtime::set_dead_letter_queue(std::shared_ptr<stores::DeadLetterQueue> dlq) {
  std::lock_guard lock(shared_->services_mu);
  shared_->dlq = std::move(dlq);
}

std::size_t Runtime::in_flight_count() const { return shared_->in_flight.size(); }

std::vector<std::string> Runtime::in_flight_run_ids() const { return shared_->in_flight.run_ids(); }

namespace {

// Waits for a run from a thread outside the runtime's pool; never lets an exception out.
std::expected<ExecutionResult, RuntimeError> wait_for_run(
    core::async::ThreadPoolHost& host,
    asio::awaitable<std::expected<ExecutionResult, RuntimeError>> work) {
  // The outer expected tells whether the wait worked, the inner one is the run's own outcome. The
  // initial error is a placeholder that block_on's result replaces.
  std::expected<std::expected<ExecutionResult, RuntimeError>, AsyncError> done =
      std::unexpected(AsyncError(AsyncError::Kind::ShutDown));
  try {
    done = core::async::block_on(host, std::move(work));
  } catch (const std::exception& e) {
    return std::unexpected(RuntimeError::internal(fmt::format("the run raised an exception: {}", e.what())));
  } catch (...) {
    return std::unexpected(RuntimeError::internal("the run raised an unknown exception"));
  }
  // Only a failed wait is turned into an internal error here; an error from the run itself is
  // passed on unchanged below.
  if (!done) {
    return std::unexpected(RuntimeError::internal(
        fmt::format("could not wait for the run: {}", done.error().message())));
  }
  return std::move(*done);
}

}  // namespace

asio::awaitable<std::expected<ExecutionResult, RuntimeError>> Runtime::resume(
    core::WorkflowHandle workflow, std::string run_id, ExecuteOpts opts) {
  return internal::resume_entry(shared_from_this(), shared_, std::move(workflow), std::move(run_id),
                      std::move(opts));
}

std::expected<ExecutionResult, RuntimeError> Runtime::resume_blocking(core::WorkflowHandle workflow,
                                                                      std::string run_id,
                                                                      ExecuteOpts opts) {
  return wait_for_run(host(), resume(std::move(workflow), std::move(run_id), std::move(opts)));
}

asio::awaitable<std::expected<ExecutionResult, RuntimeError>> Runtime::execute(
    core::WorkflowHandle workflow, core::ValueMap inputs) {
  // Differs from execute_with_opts in passing default options and true as the last argument.
  return internal::start_run(shared_from_this(), shared_, std::move(workflow), std::move(inputs), ExecuteOpts{},
                             true);
}

asio::awaitable<std::expected<ExecutionResult, RuntimeError>> Runtime::execute_with_opts(
    core::WorkflowHandle workflow, core::ValueMap inputs, ExecuteOpts opts) {
  return internal::start_run(shared_from_this(), shared_, std::move(workflow), std::move(inputs), std::move(opts),
                             false);
}

// Gives its answer directly, with no awaitable and no use of host(). The optional may be empty, so
// callers must check it before reading a result.
std::optional<std::expected<ExecutionResult, RuntimeError>> Runtime::try_execute_here(
    const core::WorkflowHandle& workflow, core::ValueMap& inputs) {
  return internal::execute_here(shared_from_this(), shared_, workflow, inputs);
}

std::expected<ExecutionResult, RuntimeError> Runtime::execute_blocking(core::WorkflowHandle workflow,
                                                                       core::ValueMap inputs,
                                                                       ExecuteOpts opts) {
  // Without limits this is execute() from a plain thread, and runs inside its span.
  if (!opts.soft_time_limit && !opts.time_limit) {
    return wait_for_run(host(), execute(std::move(workflow), std::move(inputs)));
  }
  // Either limit alone is enough to get here.
  return wait_for_run(host(), execute_with_opts(std::move(workflow), std::move(inputs), std::move(opts)));
}

}  // namespace rudivir::runtime
