// A scripted model backend for tests of the inference engine: answers generations with
// "echo: <prompt>" (or an error queued for the next call), streams a scripted list of
// tokens and errors, reads the files the engine opened for model and adapter loads,
// and can hold generations in flight at a gate until the test opens it.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "adapter_serving/inference_backend.h"
#include "core/async/semaphore.h"

namespace rudivir::adapter_serving::testing {

class MockBackend : public InferenceBackend {
 public:
  MockBackend();
  ~MockBackend() override;

  boost::asio::awaitable<std::expected<void, EngineError>> load_model(LoadSource source, ModelParams params) override;
  boost::asio::awaitable<std::expected<AdapterId, EngineError>> load_adapter(LoadSource source, float scale) override;
  boost::asio::awaitable<std::expected<void, EngineError>> remove_adapter(AdapterId id) override;
  boost::asio::awaitable<std::expected<void, EngineError>> set_adapter_scale(AdapterId id, float scale) override;
  boost::asio::awaitable<std::expected<InferenceResponse, EngineError>> generate(
      const InferenceRequest& request) override;
  boost::asio::awaitable<std::expected<std::unique_ptr<TokenStream>, EngineError>> generate_stream(
      const InferenceRequest& request) override;
  std::optional<ModelInfo> model_info() const override;
  bool is_ready() const override;

  // Generations wait at the gate until it lets them through (one each).
  void close_gate();
  void open_gate(std::size_t permits);
  std::size_t waiting_at_gate() const;

  void fail_next_generate(EngineError error);
  void fail_next_load_adapter(EngineError error);
  void fail_next_remove(EngineError error);
  void fail_stream_open(EngineError error);
  void script_stream(std::vector<StreamItem> items);
  // An adapter the backend holds without having loaded it through the engine.
  AdapterId adopt_adapter();

  std::size_t generate_calls() const { return generate_calls_.load(); }
  std::size_t max_concurrent_generations() const { return max_concurrent_.load(); }
  std::vector<std::string> prompts_seen() const;
  std::vector<float> scales_seen() const;
  // The content of every file loaded, in order.
  std::vector<std::string> contents_read() const;
  bool holds_adapter(const AdapterId& id) const;
  std::size_t stream_items_produced() const { return stream_items_produced_.load(); }

 private:
  friend class MockStream;
  mutable std::mutex mutex_;
  bool gated_ = false;
  std::unique_ptr<core::async::Semaphore> gate_;
  std::optional<ModelInfo> model_;
  std::set<std::string> adapters_;
  std::deque<EngineError> generate_errors_;
  std::deque<EngineError> load_adapter_errors_;
  std::deque<EngineError> remove_errors_;
  std::optional<EngineError> stream_open_error_;
  std::vector<StreamItem> stream_items_;
  std::vector<std::string> prompts_;
  std::vector<float> scales_;
  std::vector<std::string> contents_;
  std::atomic<std::size_t> generate_calls_{0};
  std::atomic<std::size_t> running_{0};
  std::atomic<std::size_t> max_concurrent_{0};
  std::atomic<std::size_t> stream_items_produced_{0};
};

}  // namespace rudivir::adapter_serving::testing
