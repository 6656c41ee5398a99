// InferenceEngine: serves one base model with fine-tuning adapters over a pluggable
// InferenceBackend. The engine's own work is admission (sampling validation, refusing
// requests that name an adapter being swapped), counting requests in flight, the backend
// lock discipline (writes for model and adapter changes, reads for generation and
// queries), confining loaded files to the configured PathPolicy, the adapter registry and
// the hot-swap protocol: mark the old adapter, wait for the in-flight count to reach
// zero, then replace it under the write lock.
//
// Every operation but in_flight_count is a coroutine; batch requests and stream
// producers run as tasks of their own on the caller's executor.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "adapter_serving/adapter_manager.h"
#include "adapter_serving/inference_backend.h"
#include "adapter_serving/path_policy.h"
#include "core/duration.h"

namespace rudivir::core::async {
class AsyncRwLock;
}

namespace rudivir::adapter_serving {

struct EngineConfig {
  core::Duration drain_timeout = core::Duration::from_secs(30);
  // Requests of one batch_generate call that run at once.
  std::uint64_t max_concurrent_requests = 8;
  PathPolicy path_policy;
};

// The most permits a batch's semaphore holds; larger settings are clamped to it.
inline constexpr std::uint64_t kMaxBatchPermits = 2305843009213693951ull;

class InFlightCounter {
 public:
  // The value before the increment.
  std::uint64_t increment() noexcept { return count_.fetch_add(1, std::memory_order_acq_rel); }
  void decrement() noexcept { count_.fetch_sub(1, std::memory_order_acq_rel); }
  std::uint64_t get() const noexcept { return count_.load(std::memory_order_acquire); }
  bool is_drained() const noexcept { return get() == 0; }

 private:
  std::atomic<std::uint64_t> count_{0};
};

class TokenReceiver;

class InferenceEngine : public std::enable_shared_from_this<InferenceEngine> {
 public:
  static std::shared_ptr<InferenceEngine> create(std::shared_ptr<InferenceBackend> backend, EngineConfig config);
  ~InferenceEngine();

  // Errors: PathNotAllowed, or the backend's.
  boost::asio::awaitable<std::expected<void, EngineError>> load_model(std::string path, ModelParams params);
  boost::asio::awaitable<std::optional<ModelInfo>> model_info();
  boost::asio::awaitable<bool> is_ready();
  std::uint64_t in_flight_count() const noexcept { return counter_->get(); }

  // Errors: InvalidSamplingParams for a non-finite scale, PathNotAllowed, the backend's.
  boost::asio::awaitable<std::expected<AdapterId, EngineError>> load_adapter(std::string path, float scale);
  boost::asio::awaitable<std::expected<void, EngineError>> remove_adapter(AdapterId id);

  // Errors: InvalidSamplingParams, BackendNotReady (an adapter being swapped), the
  // backend's.
  boost::asio::awaitable<std::expected<InferenceResponse, EngineError>> generate(InferenceRequest request);
  // One result per request, in input order. A failed validation runs nothing: the failing
  // requests carry their own error, the others Internal "batch aborted: validation failure
  // in another request". With max_concurrent_requests 0 every request gets Internal
  // "batch aborted: max_concurrent_requests is 0" at once.
  boost::asio::awaitable<std::vector<std::expected<InferenceResponse, EngineError>>> batch_generate(
      std::vector<InferenceRequest> requests);
  // The stream of the request's tokens and errors; admission errors are returned at once.
  boost::asio::awaitable<std::expected<TokenReceiver, EngineError>> generate_stream(InferenceRequest request);

  // Errors: PathNotAllowed for the new path (nothing else happens; the path is checked
  // before the drain and again after it, under the write lock), Internal "hot-swap
  // drain timeout: {n} requests still in-flight", the backend's. The draining mark is
  // dropped on every exit, cancellation included.
  boost::asio::awaitable<std::expected<AdapterId, EngineError>> hot_swap_adapter(
      AdapterId old_id, std::string new_path, float new_scale, std::optional<core::Duration> timeout);

  const EngineConfig& config() const noexcept { return config_; }
  const std::shared_ptr<DefaultAdapterManager>& registry() const noexcept { return registry_; }
  const std::shared_ptr<InFlightCounter>& counter() const noexcept { return counter_; }
  bool is_draining(const std::string& adapter_text) const;

 private:
  friend struct BatchRunner;
  friend struct StreamOpener;
  InferenceEngine(std::shared_ptr<InferenceBackend> backend, EngineConfig config);
  std::expected<void, EngineError> admit(const InferenceRequest& request) const;
  // One generation under the read lock, counted.
  boost::asio::awaitable<std::expected<InferenceResponse, EngineError>> run_generation(const InferenceRequest& request);
  void mark_draining(const std::string& adapter_text);
  void unmark_draining(const std::string& adapter_text);

  EngineConfig config_;
  std::shared_ptr<InferenceBackend> backend_;
  std::unique_ptr<core::async::AsyncRwLock> backend_lock_;
  std::shared_ptr<DefaultAdapterManager> registry_;
  std::shared_ptr<InFlightCounter> counter_;
  mutable std::mutex draining_mutex_;
  std::unordered_map<std::string, bool> draining_;
};

// The consumer's end of a stream. Dropping it stops the producer at its next send; the
// rest of the backend's stream is then dropped.
class TokenReceiver {
 public:
  struct State;
  explicit TokenReceiver(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
  TokenReceiver(TokenReceiver&&) noexcept = default;
  TokenReceiver& operator=(TokenReceiver&&) noexcept;
  TokenReceiver(const TokenReceiver&) = delete;
  TokenReceiver& operator=(const TokenReceiver&) = delete;
  ~TokenReceiver();

  // The next item; nullopt once the producer has finished.
  boost::asio::awaitable<std::optional<StreamItem>> next();
  // Every remaining item: the first error among them, else all tokens in arrival order.
  boost::asio::awaitable<std::expected<std::vector<StreamToken>, EngineError>> collect();

 private:
  void release() noexcept;
  std::shared_ptr<State> state_;
};

// The new-adapter record's name: the path's last component without its final extension
// (a name without a dot, or whose only dot leads, stays whole); empty without a last
// component. Bytes that are not UTF-8 become U+FFFD.
std::string adapter_file_stem(std::string_view path);

}  // namespace rudivir::adapter_serving
