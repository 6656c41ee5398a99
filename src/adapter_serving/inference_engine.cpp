/*
 * Runs generations, batches and streams against the backend and changes its model and adapters, in
 * coroutines that suspend on locks, permits and timers. Single and batch requests meet in
 * run_generation; a stream has its own producer task, which feeds a bounded channel and holds a
 * read guard until the backend's stream is gone. Requests are counted before they wait for the
 * lock, so a hot swap that polls the count to zero waits for those queued there too. Batch and
 * stream tasks share ownership of the engine, which must therefore live in a shared_ptr.
 */
#include "adapter_serving/inference_engine.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <functional>
#include <utility>

#include "core/async/async_rw_lock.h"
#include "core/async/channel.h"
#include "core/async/semaphore.h"
#include "core/async/sleep.h"
#include "core/float32_text.h"
#include "core/log.h"
#include "utf8/utf8.h"

namespace rudivir::adapter_serving {
namespace {

namespace asio = boost::asio;
using core::async::AsyncError;

constexpr const char* kTarget = "rudivir_align_serving::engine";
// Sizes both the semaphore and the channel of a stream, so a backend faster than its consumer is
// held back at 32 untaken items.
constexpr std::size_t kStreamCapacity = 32;

EngineError internal(std::string detail) { return EngineError::of(EngineErrorKind::Internal, std::move(detail)); }

EngineError lock_wait_failed(const AsyncError& error) {
  return internal("backend lock wait failed: " + std::string(error.message()));
}

// Lowers the counter when the generation it counts has ended, however it ends.
class CountedRequest {
 public:
  explicit CountedRequest(InFlightCounter& counter) noexcept : counter_(counter) { counter_.increment(); }
  ~CountedRequest() { counter_.decrement(); }
  // A copy would lower the counter once more than it was raised; the count is unsigned and would
  // wrap at zero, and no drain would then finish.
  CountedRequest(const CountedRequest&) = delete;
  CountedRequest& operator=(const CountedRequest&) = delete;

 private:
  InFlightCounter& counter_;
};

// Rethrowing is the way to reach the exception behind the pointer. `error` must not be null, which
// the batch completion handler tests before calling.
std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "task ended by an unknown exception";
  }
}

// A signed 64-bit nanosecond count ends near 9.22e9 seconds, so 9e9 seconds or more become the
// maximum instead of overflowing. A duration of 30 s gives 30,000,000,000 ns; a saturated one
// makes the hot-swap drain wait practically without limit.
std::chrono::nanoseconds saturating_nanos(const core::Duration& d) {
  constexpr std::uint64_t kMaxSecs = 9'000'000'000ull;  // below the nanosecond clock's range
  if (d.secs() >= kMaxSecs) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(static_cast<std::int64_t>(d.secs())) + std::chrono::nanoseconds(d.subsec_nanos());
}

AdapterMetadata new_adapter_metadata(const std::string& name, const std::string& path) {
  AdapterMetadata metadata;
  metadata.name = name;
  metadata.path = path;
  return metadata;
}

}  // namespace

// For "/m/a.tar.gz/" the trailing slash goes first, the cut at the last slash leaves "a.tar.gz",
// and the cut at the last dot leaves "a.tar". For "/" the loop stops at one character and the
// slash cut leaves nothing, so the result is empty.
std::string adapter_file_stem(std::string_view path) {
  std::string_view last = path;
  while (last.size() > 1 && last.ends_with('/')) last.remove_suffix(1);
  if (auto slash = last.rfind('/'); slash != std::string_view::npos) last = last.substr(slash + 1);
  if (last.empty() || last == "." || last == ".." || last == "/") return {};
  const auto dot = last.rfind('.');
  if (dot != std::string_view::npos && dot != 0) last = last.substr(0, dot);
  return utf8::replace_ill_formed(last);
}

// ---- streams ----

struct StreamSlot {
  core::async::SemaphorePermit permit;  // frees the slot once the consumer has taken the item
  StreamItem item;
};

// Shared by the producer task and the receiver, so either may finish first. Each buffered item
// carries a permit from `slots`, which ties the number of items in the channel to the permits
// handed out.
struct TokenReceiver::State {
  // The semaphore is declared first so that the items' permits go before it.
  core::async::Semaphore slots{kStreamCapacity};
  core::async::Channel<StreamSlot> channel{kStreamCapacity};
  std::atomic<bool> receiver_gone{false};

  // False once the receiver is gone: the producer then stops.
  asio::awaitable<bool> send(StreamItem item) {
    if (receiver_gone.load(std::memory_order_acquire)) co_return false;
    auto permit = co_await slots.acquire();
    // The flag is read again because the receiver can go away while the producer is suspended
    // waiting for a slot.
    if (!permit || receiver_gone.load(std::memory_order_acquire)) co_return false;
    // Holding a permit means at most 31 other items are buffered, so there is room without
    // waiting. A refused send is reported as false, which also stops the producer.
    auto sent = channel.try_send(StreamSlot{std::move(*permit), std::move(item)});
    co_return sent.has_value();
  }
};

// The current stream is ended as the destructor would end it. A defaulted move would only drop a
// shared_ptr, and the old producer could wait for a slot for good while holding its read guard.
TokenReceiver& TokenReceiver::operator=(TokenReceiver&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

TokenReceiver::~TokenReceiver() { release(); }

void TokenReceiver::release() noexcept {
  if (!state_) return;
  // The flag is set before any slot is freed, so a producer woken by the loop below finds it in
  // its second check and stops.
  state_->receiver_gone.store(true, std::memory_order_release);
  state_->channel.close();
  // Taking what is buffered frees its slots, waking a producer that waits for one.
  while (state_->channel.try_receive()) {
  }
  state_.reset();
}

// Must not be called on a moved-from receiver, whose state_ is null.
asio::awaitable<std::optional<StreamItem>> TokenReceiver::next() {
  auto slot = co_await state_->channel.receive();
  if (!slot) co_return std::nullopt;
  StreamItem item = std::move(slot->item);
  // Handing the permit back is what lets a producer continue when all 32 slots are taken.
  slot->permit.release();
  co_return std::optional<StreamItem>(std::move(item));
}

// Reading goes on after an error, so the producer is not left waiting on a full channel and the
// stream reaches its end. For token, error, token the result is the error, and both tokens are
// dropped.
asio::awaitable<std::expected<std::vector<StreamToken>, EngineError>> TokenReceiver::collect() {
  std::vector<StreamToken> tokens;
  std::optional<EngineError> first_error;
  for (;;) {
    auto item = co_await next();
    if (!item) break;
    if (!*item) {
      if (!first_error) first_error = std::move(item->error());
    } else if (!first_error) {
      tokens.push_back(std::move(**item));
    }
  }
  if (first_error) co_return std::unexpected(std::move(*first_error));
  co_return tokens;
}

// ---- engine ----

std::shared_ptr<InferenceEngine> InferenceEngine::create(std::shared_ptr<InferenceBackend> backend,
                                                         EngineConfig config) {
  // make_shared cannot reach the private constructor, hence the plain new.
  return std::shared_ptr<InferenceEngine>(new InferenceEngine(std::move(backend), std::move(config)));
}

InferenceEngine::InferenceEngine(std::shared_ptr<InferenceBackend> backend, EngineConfig config)
    : config_(std::move(config)),
      backend_(std::move(backend)),
      backend_lock_(std::make_unique<core::async::AsyncRwLock>()),
      registry_(std::make_shared<DefaultAdapterManager>()),
      counter_(std::make_shared<InFlightCounter>()) {}

// Defined here because the header only forward-declares AsyncRwLock, and unique_ptr needs the
// complete type to delete it.
InferenceEngine::~InferenceEngine() = default;

bool InferenceEngine::is_draining(const std::string& adapter_text) const {
  // A plain mutex is enough for the marks: it is held for one map operation and never across a
  // co_await.
  std::lock_guard lock(draining_mutex_);
  auto found = draining_.find(adapter_text);
  return found != draining_.end() && found->second;
}

void InferenceEngine::mark_draining(const std::string& adapter_text) {
  std::lock_guard lock(draining_mutex_);
  draining_[adapter_text] = true;
}

void InferenceEngine::unmark_draining(const std::string& adapter_text) {
  std::lock_guard lock(draining_mutex_);
  draining_.erase(adapter_text);
}

// Runs before the request is counted, so a refused request does not prolong a drain. Sampling
// comes first: a request with bad parameters that also names a marked adapter gets the sampling
// error.
std::expected<void, EngineError> InferenceEngine::admit(const InferenceRequest& request) const {
  if (auto valid = validate_sampling_params(request.sampling); !valid) return valid;
  for (const AdapterId& id : request.adapters) {
    if (is_draining(id.text())) return std::unexpected(EngineError::of(EngineErrorKind::BackendNotReady));
  }
  return {};
}

asio::awaitable<std::expected<void, EngineError>> InferenceEngine::load_model(std::string path, ModelParams params) {
  // Checking before the lock lets a refused path fail at once instead of waiting for running
  // generations.
  auto confined = config_.path_policy.check(path);
  if (!confined) co_return std::unexpected(std::move(confined.error()));
  auto guard = co_await backend_lock_->write();
  if (!guard) co_return std::unexpected(lock_wait_failed(guard.error()));
  // Opened only once the lock is held, so no descriptor is kept during the wait. A failure up to
  // here leaves the backend untouched.
  auto file = config_.path_policy.open_file(*confined);
  if (!file) co_return std::unexpected(std::move(file.error()));
  // Named, not a temporary of the awaited call: GCC 12 destroys such aggregates twice.
  LoadSource source{std::move(*confined), std::move(*file)};
  co_return co_await backend_->load_model(std::move(source), params);
}

asio::awaitable<std::optional<ModelInfo>> InferenceEngine::model_info() {
  auto guard = co_await backend_lock_->read();
  // The return type has no room for an error, so a failed lock wait looks like a backend without
  // model info; is_ready answers false in the same case.
  if (!guard) co_return std::nullopt;
  co_return backend_->model_info();
}

asio::awaitable<bool> InferenceEngine::is_ready() {
  auto guard = co_await backend_lock_->read();
  if (!guard) co_return false;
  co_return backend_->is_ready();
}

asio::awaitable<std::expected<AdapterId, EngineError>> InferenceEngine::load_adapter(std::string path, float scale) {
  // Refuses NaN and both infinities. Zero and negative scales are passed on to the backend.
  if (!std::isfinite(scale)) {
    co_return std::unexpected(EngineError::of(EngineErrorKind::InvalidSamplingParams,
                                              "adapter scale must be finite, got " + core::display_float32(scale)));
  }
  auto confined = config_.path_policy.check(path);
  if (!confined) co_return std::unexpected(std::move(confined.error()));
  auto guard = co_await backend_lock_->write();
  if (!guard) co_return std::unexpected(lock_wait_failed(guard.error()));
  auto file = config_.path_policy.open_file(*confined);
  if (!file) co_return std::unexpected(std::move(file.error()));
  // The path is copied here, not moved as in load_model, because the name and the registry record
  // are built from it after the load.
  LoadSource source{*confined, std::move(*file)};
  auto loaded = co_await backend_->load_adapter(std::move(source), scale);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  const std::string name = adapter_file_stem(*confined);
  AdapterInfo info{*loaded, name, *confined, scale, core::Timestamp::now()};
  // Registration follows a successful load and precedes the guard's release, so a failed load
  // leaves no record.
  registry_->register_adapter(*loaded, std::move(info), new_adapter_metadata(name, *confined));
  co_return *loaded;
}

asio::awaitable<std::expected<void, EngineError>> InferenceEngine::remove_adapter(AdapterId id) {
  auto guard = co_await backend_lock_->write();
  if (!guard) co_return std::unexpected(lock_wait_failed(guard.error()));
  auto removed = co_await backend_->remove_adapter(id);
  // The record is removed only after the backend has succeeded; on an error the adapter stays
  // listed.
  if (removed) (void)registry_->remove(id);
  co_return removed;
}

asio::awaitable<std::expected<InferenceResponse, EngineError>> InferenceEngine::run_generation(
    const InferenceRequest& request) {
  // Declared before the guard, so it is destroyed after it: the count drops only once the read
  // lock has been given up.
  CountedRequest counted(*counter_);
  auto guard = co_await backend_lock_->read();
  if (!guard) co_return std::unexpected(lock_wait_failed(guard.error()));
  co_return co_await backend_->generate(request);
}

asio::awaitable<std::expected<InferenceResponse, EngineError>> InferenceEngine::generate(InferenceRequest request) {
  if (auto admitted = admit(request); !admitted) co_return std::unexpected(std::move(admitted.error()));
  // `request` lives in this coroutine's frame, which keeps the reference passed on valid until the
  // generation ends.
  co_return co_await run_generation(request);
}

namespace {

using BatchResult = std::expected<InferenceResponse, EngineError>;

// Held by shared_ptr in the caller, the tasks and their completion handlers, so tasks can still
// store results if the caller is gone. Each task writes only its own slot, and `finished` has room
// for one index per task, so reporting completion needs no wait.
struct BatchState {
  explicit BatchState(std::size_t n, std::uint64_t permits)
      : semaphore(static_cast<std::size_t>(permits)), results(n), finished(n) {}
  core::async::Semaphore semaphore;
  std::vector<std::optional<BatchResult>> results;
  core::async::Channel<std::size_t> finished;
};

// Everything is taken by value or shared, because the task runs apart from the call that spawned
// it. `run` is a pointer to BatchRunner's function, since run_generation is private and
// BatchRunner is the friend.
asio::awaitable<void> batch_task(std::shared_ptr<InferenceEngine> engine, std::shared_ptr<BatchState> state,
                                 std::size_t index, InferenceRequest request,
                                 asio::awaitable<BatchResult> (*run)(InferenceEngine&, const InferenceRequest&)) {
  // The permit is held until the coroutine ends, so the semaphore bounds the generations running,
  // not the tasks spawned.
  auto permit = co_await state->semaphore.acquire();
  if (!permit) {
    state->results[index] = std::unexpected(internal("semaphore error: " + std::string(permit.error().message())));
    co_return;
  }
  auto result = co_await run(*engine, request);
  state->results[index] = std::move(result);
}

}  // namespace

// The batch task's generation, reached from outside the class.
struct BatchRunner {
  static asio::awaitable<BatchResult> run(InferenceEngine& engine, const InferenceRequest& request) {
    return engine.run_generation(request);
  }
};

asio::awaitable<std::vector<std::expected<InferenceResponse, EngineError>>> InferenceEngine::batch_generate(
    std::vector<InferenceRequest> requests) {
  std::vector<BatchResult> out;
  if (requests.empty()) co_return out;
  out.reserve(requests.size());
  // Parameters of the whole batch are validated before anything is spawned, so one bad request
  // cannot leave the others half run.
  std::vector<std::optional<EngineError>> invalid(requests.size());
  bool any_invalid = false;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (auto valid = validate_sampling_params(requests[i].sampling); !valid) {
      invalid[i] = std::move(valid.error());
      any_invalid = true;
    }
  }
  if (any_invalid) {
    for (auto& error : invalid) {
      out.push_back(std::unexpected(error ? std::move(*error)
                                          : internal("batch aborted: validation failure in another request")));
    }
    co_return out;
  }
  // A semaphore without permits would leave the tasks waiting forever, and this call with them.
  if (config_.max_concurrent_requests == 0) {
    for (std::size_t i = 0; i < requests.size(); ++i) {
      out.push_back(std::unexpected(internal("batch aborted: max_concurrent_requests is 0")));
    }
    co_return out;
  }
  // The semaphore belongs to this call: with a setting of 8, a batch of 20 runs 8 at once while 12
  // wait, and two simultaneous batches can run 16.
  const std::uint64_t permits = std::min(config_.max_concurrent_requests, kMaxBatchPermits);
  auto state = std::make_shared<BatchState>(requests.size(), permits);
  auto executor = co_await asio::this_coro::executor;
  auto self = shared_from_this();
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // The completion handler runs whether the task returned or threw. It turns an exception into
    // that request's result and then sends the index, so the loop below gets one message per task.
    asio::co_spawn(executor, batch_task(self, state, i, std::move(requests[i]), &BatchRunner::run),
                   [state, i](std::exception_ptr error) {
                     if (error) state->results[i] = std::unexpected(internal("task join error: " + exception_text(error)));
                     (void)state->finished.try_send(i);
                   });
  }
  // Only the number of completions matters. If tasks finish as 2, 0, 1, the results are still read
  // by position and returned as 0, 1, 2.
  for (std::size_t i = 0; i < requests.size(); ++i) {
    auto done = co_await state->finished.receive();
    if (!done) break;
  }
  // A slot left empty, as after the early break above, becomes an error, so the output keeps one
  // entry per request.
  for (auto& result : state->results) {
    out.push_back(result ? std::move(*result) : std::unexpected(internal("task join error: task did not finish")));
  }
  co_return out;
}

namespace {

// Owns its request because generate_stream returns without waiting for the generation. A failure
// to get the lock or open the stream therefore arrives as the stream's single item.
asio::awaitable<void> stream_producer(std::shared_ptr<InferenceEngine> engine,
                                      std::shared_ptr<TokenReceiver::State> state, InferenceRequest request,
                                      asio::awaitable<std::expected<std::unique_ptr<TokenStream>, EngineError>> (
                                          *open)(InferenceEngine&, const InferenceRequest&, core::async::AsyncReadGuard&)) {
  CountedRequest counted(*engine->counter());
  // Kept here and not in the opener, because the read lock must cover each call of next(), not
  // just the opening.
  core::async::AsyncReadGuard guard;
  auto stream = co_await open(*engine, request, guard);
  if (!stream) {
    co_await state->send(std::unexpected(std::move(stream.error())));
  } else {
    for (;;) {
      auto item = co_await (*stream)->next();
      if (!item) break;
      const bool sent = co_await state->send(std::move(*item));
      if (!sent) break;
    }
    // The backend's stream is destroyed while the read lock is still held, so no model or adapter
    // change can happen under it.
    stream->reset();
  }
  // Unlocking before the close lets a consumer that sees the end ask for a write without waiting
  // on this guard. The in-flight count falls slightly later, when the coroutine ends.
  guard.unlock();
  state->channel.close();
}

}  // namespace

// Takes the read lock into `guard` and asks the backend for the stream.
struct StreamOpener {
  static asio::awaitable<std::expected<std::unique_ptr<TokenStream>, EngineError>> open(
      InferenceEngine& engine, const InferenceRequest& request, core::async::AsyncReadGuard& guard) {
    auto held = co_await engine.backend_lock_->read();
    if (!held) co_return std::unexpected(lock_wait_failed(held.error()));
    // Moved out before the backend is asked, so the lock stays held after this returns, even with
    // a backend error; the producer unlocks it.
    guard = std::move(*held);
    co_return co_await engine.backend_->generate_stream(request);
  }
};

asio::awaitable<std::expected<TokenReceiver, EngineError>> InferenceEngine::generate_stream(InferenceRequest request) {
  if (auto admitted = admit(request); !admitted) co_return std::unexpected(std::move(admitted.error()));
  auto state = std::make_shared<TokenReceiver::State>();
  auto executor = co_await asio::this_coro::executor;
  // If the producer throws, it never reaches its own close; the handler closes the channel so that
  // the consumer's next() does not wait forever.
  asio::co_spawn(executor, stream_producer(shared_from_this(), state, std::move(request), &StreamOpener::open),
                 [state](std::exception_ptr) { state->channel.close(); });
  co_return TokenReceiver(std::move(state));
}

namespace {

// Drops the draining mark of a hot swap on every exit.
class DrainingMark {
 public:
  DrainingMark(std::function<void()> drop) : drop_(std::move(drop)) {}
  ~DrainingMark() { release(); }
  DrainingMark(const DrainingMark&) = delete;
  DrainingMark& operator=(const DrainingMark&) = delete;
  void release() {
    // drop_ is emptied before the call, so an explicit release followed by the destructor runs it
    // once.
    if (drop_) std::exchange(drop_, nullptr)();
  }

 private:
  std::function<void()> drop_;
};

}  // namespace

asio::awaitable<std::expected<AdapterId, EngineError>> InferenceEngine::hot_swap_adapter(
    AdapterId old_id, std::string new_path, float new_scale, std::optional<core::Duration> timeout) {
  auto confined = config_.path_policy.check(new_path);
  if (!confined) co_return std::unexpected(std::move(confined.error()));
  const std::chrono::nanoseconds drain_limit = saturating_nanos(timeout.value_or(config_.drain_timeout));
  const std::string old_text = old_id.text();
  core::log_event(core::LogLevel::Info, kTarget, "starting adapter hot-swap",
                  {{"old_adapter", old_text}, {"new_path", *confined}});
  // Set before the count is first read, so single and streamed requests naming the old adapter are
  // refused from here on.
  mark_draining(old_text);
  DrainingMark mark([this, old_text] { unmark_draining(old_text); });

  const auto start = std::chrono::steady_clock::now();
  std::chrono::milliseconds interval(1);
  // The count covers requests for other adapters too. It is tested before the clock, so a zero
  // timeout still succeeds when nothing is in flight.
  while (!counter_->is_drained()) {
    if (std::chrono::steady_clock::now() - start >= drain_limit) {
      co_return std::unexpected(
          internal("hot-swap drain timeout: " + std::to_string(counter_->get()) + " requests still in-flight"));
    }
    auto slept = co_await core::async::sleep_for(interval);
    if (!slept) co_return std::unexpected(internal("hot-swap drain interrupted: " + std::string(slept.error().message())));
    // The sleeps run 1, 2, 4, 8, 16, 32 ms and then stay at 50, so a short drain is noticed
    // quickly and a long one is polled cheaply. The limit can be overrun by about one sleep.
    interval = std::min(interval * 2, std::chrono::milliseconds(50));
  }
  core::log_event(core::LogLevel::Debug, kTarget, "in-flight requests drained");

  // A drained count does not keep new requests out: those not naming the old adapter may have
  // started since. The write lock excludes them during the replacement.
  auto guard = co_await backend_lock_->write();
  if (!guard) co_return std::unexpected(lock_wait_failed(guard.error()));
  // The path is checked again now, under the lock the load runs in: what was
  // checked before the drain may have been replaced since. A refusal keeps the old
  // adapter.
  confined = config_.path_policy.check(new_path);
  if (!confined) co_return std::unexpected(std::move(confined.error()));
  // Opened before the removal, so a file that cannot be opened leaves the old adapter loaded.
  auto file = config_.path_policy.open_file(*confined);
  if (!file) co_return std::unexpected(std::move(file.error()));
  auto removed = co_await backend_->remove_adapter(old_id);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  LoadSource source{*confined, std::move(*file)};
  // There is no way back from here: the old adapter has been removed and is not loaded again if
  // this fails.
  auto loaded = co_await backend_->load_adapter(std::move(source), new_scale);
  guard->unlock();
  if (!loaded) {
    mark.release();
    core::log_event(core::LogLevel::Warn, kTarget, "adapter hot-swap failed after removing old adapter",
                    {{"old_adapter", old_text}, {"error", loaded.error().message()}});
    co_return std::unexpected(std::move(loaded.error()));
  }
  (void)registry_->remove(old_id);
  const std::string name = adapter_file_stem(*confined);
  AdapterInfo info{*loaded, name, *confined, new_scale, core::Timestamp::now()};
  registry_->register_adapter(*loaded, std::move(info), new_adapter_metadata(name, *confined));
  // Dropped once the new record is in place; until then admission refuses the old id with
  // BackendNotReady, afterwards such a request reaches the backend.
  mark.release();
  core::log_event(core::LogLevel::Info, kTarget, "adapter hot-swap complete",
                  {{"old_adapter", old_text}, {"new_adapter", loaded->text()}});
  co_return *loaded;
}

}  // namespace rudivir::adapter_serving
