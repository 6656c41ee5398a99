/*
 * Keeps the whole state of a fake engine in memory so tests can script its answers and then
 * inspect what it was asked. Test calls queue errors, set the stream script or close the gate; the
 * backend calls consume that script and record prompts, scales and file contents, which the *_seen
 * and contents_read getters return as copies. One mutex guards the containers and flags, while the
 * counters are atomic so that they can be changed without it. No coroutine here holds the mutex
 * across a co_await, because it could resume on another thread.
 */
#include "mock_backend.h"

#include <unistd.h>

#include <utility>

#include "core/async/sleep.h"

namespace rudivir::adapter_serving::testing {

namespace asio = boost::asio;

// Kept outside the unnamed namespace because MockBackend befriends a class of this name in the
// enclosing namespace; otherwise it could not reach stream_items_produced_. It holds a reference,
// so the backend must outlive each stream.
class MockStream : public TokenStream {
 public:
  MockStream(MockBackend& backend, std::vector<StreamItem> items) : backend_(backend), items_(std::move(items)) {}
  asio::awaitable<std::optional<StreamItem>> next() override {
    if (at_ >= items_.size()) co_return std::nullopt;
    // Counts only items handed out: with two scripted items, a third call returns nullopt above
    // and the counter stays at 2.
    backend_.stream_items_produced_.fetch_add(1);
    co_return std::optional<StreamItem>(items_[at_++]);
  }

 private:
  MockBackend& backend_;
  std::vector<StreamItem> items_;
  std::size_t at_ = 0;
};

// The gate starts with no permits, so a generation that reaches it waits until open_gate adds
// some.
MockBackend::MockBackend() : gate_(std::make_unique<core::async::Semaphore>(0)) {}
MockBackend::~MockBackend() = default;

namespace {

// The whole file behind the descriptor the engine handed over.
std::string read_all(const LoadFile& file) {
  std::string out;
  char buffer[4096];
  for (;;) {
    // Reads at the offset of what is already held, which leaves the descriptor's own position
    // alone. A regular file of 5000 bytes gives 4096, then 904, then 0, which ends the loop.
    const ssize_t n = ::pread(file.fd(), buffer, sizeof buffer, static_cast<off_t>(out.size()));
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

asio::awaitable<std::expected<void, EngineError>> MockBackend::load_model(LoadSource source, ModelParams params) {
  std::string content = read_all(source.file);
  std::lock_guard lock(mutex_);
  contents_.push_back(std::move(content));
  // Setting model_ is what turns is_ready true. Only the path and context length come from the
  // caller, the rest is fixed.
  model_ = ModelInfo{"mock", "gguf", source.path, "", 7, params.context_length, 32000};
  co_return std::expected<void, EngineError>{};
}

asio::awaitable<std::expected<AdapterId, EngineError>> MockBackend::load_adapter(LoadSource source, float scale) {
  {
    std::lock_guard lock(mutex_);
    // Recorded before the error queue is looked at, so scales_seen also lists attempts that were
    // scripted to fail, while contents_read does not.
    scales_.push_back(scale);
    if (!load_adapter_errors_.empty()) {
      EngineError error = std::move(load_adapter_errors_.front());
      load_adapter_errors_.pop_front();
      co_return std::unexpected(std::move(error));
    }
  }
  std::string content = read_all(source.file);
  const AdapterId id = AdapterId::generate();
  std::lock_guard lock(mutex_);
  contents_.push_back(std::move(content));
  adapters_.insert(id.text());
  co_return id;
}

asio::awaitable<std::expected<void, EngineError>> MockBackend::remove_adapter(AdapterId id) {
  std::lock_guard lock(mutex_);
  // A scripted error leaves the adapter in place, so a repeated removal can still succeed.
  if (!remove_errors_.empty()) {
    EngineError error = std::move(remove_errors_.front());
    remove_errors_.pop_front();
    co_return std::unexpected(std::move(error));
  }
  if (adapters_.erase(id.text()) == 0) {
    co_return std::unexpected(EngineError::of(EngineErrorKind::AdapterNotLoaded, id.text()));
  }
  co_return std::expected<void, EngineError>{};
}

asio::awaitable<std::expected<void, EngineError>> MockBackend::set_adapter_scale(AdapterId, float) {
  co_return std::expected<void, EngineError>{};
}

asio::awaitable<std::expected<InferenceResponse, EngineError>> MockBackend::generate(const InferenceRequest& request) {
  generate_calls_.fetch_add(1);
  const std::size_t now = running_.fetch_add(1) + 1;
  // Raises the maximum without a lock. A failed exchange reloads seen: with now at 3, if another
  // call has just stored 4, the loop ends and 4 stays.
  std::size_t seen = max_concurrent_.load();
  while (now > seen && !max_concurrent_.compare_exchange_weak(seen, now)) {
  }
  bool gated = false;
  {
    std::lock_guard lock(mutex_);
    gated = gated_;
  }
  if (gated) {
    auto pass = co_await gate_->acquire();
    if (pass) pass->release();
  } else {
    // Let other tasks run, as a real backend would while it computes.
    co_await core::async::sleep_for(std::chrono::microseconds(200));
  }
  std::optional<EngineError> error;
  {
    // Prompt and error are handled after the wait, so prompts_seen leaves out calls still held at
    // the gate, and queued errors go to calls in the order they get past it.
    std::lock_guard lock(mutex_);
    prompts_.push_back(request.prompt);
    if (!generate_errors_.empty()) {
      error = std::move(generate_errors_.front());
      generate_errors_.pop_front();
    }
  }
  running_.fetch_sub(1);
  if (error) co_return std::unexpected(std::move(*error));
  InferenceResponse response;
  response.text = "echo: " + request.prompt;
  // Counts bytes rather than tokens, so the prompt "hello" reports 5.
  response.prompt_tokens = static_cast<std::uint32_t>(request.prompt.size());
  response.completion_tokens = 3;
  response.finish_reason = InferenceFinishReason::MaxTokens;
  response.timing.total = core::Duration::from_millis(250);
  response.timing.tokens_per_second = 42.5;
  co_return response;
}

asio::awaitable<std::expected<std::unique_ptr<TokenStream>, EngineError>> MockBackend::generate_stream(
    const InferenceRequest&) {
  std::lock_guard lock(mutex_);
  // Copied rather than consumed: unlike the queued errors, this one fails every later open too.
  if (stream_open_error_) co_return std::unexpected(*stream_open_error_);
  // The stream gets its own copy of the script, so a later script_stream does not disturb streams
  // already open.
  co_return std::make_unique<MockStream>(*this, stream_items_);
}

std::optional<ModelInfo> MockBackend::model_info() const {
  std::lock_guard lock(mutex_);
  return model_;
}

bool MockBackend::is_ready() const {
  std::lock_guard lock(mutex_);
  return model_.has_value();
}

void MockBackend::close_gate() {
  std::lock_guard lock(mutex_);
  gated_ = true;
}

void MockBackend::open_gate(std::size_t permits) {
  {
    std::lock_guard lock(mutex_);
    gated_ = false;
  }
  // Clearing the flag only helps later calls. Those already waiting have read it and need a permit
  // each.
  gate_->add_permits(permits);
}

std::size_t MockBackend::waiting_at_gate() const { return gate_->waiter_count(); }

void MockBackend::fail_next_generate(EngineError error) {
  std::lock_guard lock(mutex_);
  generate_errors_.push_back(std::move(error));
}
void MockBackend::fail_next_load_adapter(EngineError error) {
  std::lock_guard lock(mutex_);
  load_adapter_errors_.push_back(std::move(error));
}
void MockBackend::fail_next_remove(EngineError error) {
  std::lock_guard lock(mutex_);
  remove_errors_.push_back(std::move(error));
}
void MockBackend::fail_stream_open(EngineError error) {
  std::lock_guard lock(mutex_);
  stream_open_error_ = std::move(error);
}
void MockBackend::script_stream(std::vector<StreamItem> items) {
  std::lock_guard lock(mutex_);
  stream_items_ = std::move(items);
}

// Touches only adapters_, so the recorded scales and contents show no load for this id.
AdapterId MockBackend::adopt_adapter() {
  const AdapterId id = AdapterId::generate();
  std::lock_guard lock(mutex_);
  adapters_.insert(id.text());
  return id;
}

std::vector<std::string> MockBackend::prompts_seen() const {
  std::lock_guard lock(mutex_);
  return prompts_;
}
std::vector<float> MockBackend::scales_seen() const {
  std::lock_guard lock(mutex_);
  return scales_;
}
std::vector<std::string> MockBackend::contents_read() const {
  std::lock_guard lock(mutex_);
  return contents_;
}
bool MockBackend::holds_adapter(const AdapterId& id) const {
  std::lock_guard lock(mutex_);
  return adapters_.contains(id.text());
}

}  // namespace rudivir::adapter_serving::testing
