// The language-model client: settings and constructors, the one-shot chat road
// (preparation, attempts with back-off, reading), the streaming road, embeddings
// and model listing. All sending goes through the project's HTTP client on the
// blocking pool (on the caller's own thread for chat_sync); refusals happen before
// anything is sent.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/client.h"
#include "morvel/llm/chat.h"
#include "morvel/llm/deployment.h"
#include "morvel/llm/embeddings.h"
#include "morvel/llm/error.h"
#include "morvel/llm/mock.h"
#include "morvel/llm/wire.h"
#include "morvel/outbound_effect.h"

namespace rudivir::morvel {

// The environment variable that redirects fixed provider hosts (tests, local gateways):
// comma-separated "provider=url" entries.
inline constexpr std::string_view kBaseUrlOverridesEnv = "RUDIVIR_BASE_URL_OVERRIDES";

// Reads RUDIVIR_BASE_URL_OVERRIDES: entries whose name is a provider value text, a preset
// host ("groq", "together", "fireworks", "openrouter", "huggingface_chat",
// "docker_model_runner", "azure_openai", "bedrock", "vertex") or one of the credential hosts
// ("google_oauth", "gcp_metadata", "azure_login", "azure_imds") and whose URL is http(s) on
// a loopback or public host; each other entry is dropped with a warning. A provider entry
// moves the provider-keyed road and the deployments of that preset; a preset-host entry
// moves its deployments' endpoints (origin only, after the address policy judged the
// built-in URL).
std::map<std::string, std::string, std::less<>> read_base_url_overrides();

// The largest provider answer the client reads.
inline constexpr std::uint64_t kMaxResponseBytes = 64u << 20;
inline constexpr std::uint32_t kMaxRetriesCeiling = 10;

// "A bare un-governed real-egress client was constructed while the ..." and the remedies.
std::string governance_refusal_text();

// Refuses a per-request endpoint: metadata hosts, bad URLs, non-http(s), no host, private hosts.
std::expected<void, std::string> ssrf_check_endpoint_url(std::string_view url);

// Waits out a back-off; tests replace it to observe delays without waiting.
using BackoffSleeper = std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)>;

// The result of the chat road: the response and, on the native OpenAI road, the usage verdict.
struct ChatResult {
  LlmResponse response;
  std::optional<UsageReport> usage;
};

// A pull-based sequence of text pieces, or one error, from a streaming chat call.
class ChatStream {
 public:
  using Item = std::expected<std::string, LlmClientError>;
  using Job = std::function<boost::asio::awaitable<std::expected<std::vector<std::string>, LlmClientError>>()>;

  static ChatStream refusal(LlmClientError error);
  static ChatStream pieces(std::vector<std::string> pieces);
  static ChatStream deferred(Job job);

  // The next item, or nothing at the end. The first call runs the request.
  boost::asio::awaitable<std::optional<Item>> next();
  // Lower and upper bound of the items still to come; a request not yet sent has no upper bound.
  std::pair<std::size_t, std::optional<std::size_t>> size_hint() const noexcept;

 private:
  Job job_;
  std::deque<Item> items_;
};

struct EmbedRequest {
  LlmProvider provider = LlmProvider::OpenAi;
  std::optional<std::string> model;
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::optional<std::string> user;
  std::optional<std::uint32_t> dimensions;
  // What the egress hook is asked about when no model is given: the provider as the caller
  // named it (its value text when unset).
  std::optional<std::string> governance_target;
};

// While alive, model exchanges started on this thread run right here instead of hopping to
// the blocking pool and back: for a thread that drives one call at a time on itself
// (core::async::drive_here) and may block. Scopes nest.
class InlineTransportScope {
 public:
  InlineTransportScope() noexcept;
  ~InlineTransportScope();
  InlineTransportScope(const InlineTransportScope&) = delete;
  InlineTransportScope& operator=(const InlineTransportScope&) = delete;

 private:
  bool previous_;
};

class LlmClient {
 public:
  // LlmClient::new: no deployments, 60 s time-out, 3 retries from 1 s.
  LlmClient();
  static LlmClient with_mock(std::shared_ptr<MockLlmProvider> mock);
  static LlmClient mock_with_responses(std::vector<std::string> responses);
  static LlmClient from_deployment(LlmDeployment deployment);
  // A client configured by the environment: each provider key variable (OPENAI_API_KEY,
  // ANTHROPIC_API_KEY, GOOGLE_API_KEY or GEMINI_API_KEY, ...) gives a preset deployment
  // and an entry of the key table; no key at all is NoKeysConfigured.
  static std::expected<LlmClient, LlmClientError> from_env();
  // Rebuilds the HTTP client from the pool settings and opts the client out of the
  // governance posture (the Python constructors check it first).
  LlmClient& apply_pool_settings();

  // The per-request time-out of each attempt.
  LlmClient& with_timeout(std::chrono::nanoseconds per_request) {
    timeout = per_request;
    return *this;
  }

  // Values above 10 are stored as 10 with a warning.
  void clamp_max_retries(std::uint32_t requested);
  std::string base_url_for(LlmProvider provider) const;

  boost::asio::awaitable<std::expected<LlmResponse, LlmClientError>> chat(const ChatRequest& request) const;
  // chat() for a caller outside any coroutine (the Python binding's synchronous call): runs
  // the whole call, HTTP exchange included, on the calling thread. Refused on an executor
  // thread, which must not block.
  std::expected<LlmResponse, LlmClientError> chat_sync(const ChatRequest& request) const;
  boost::asio::awaitable<std::expected<ChatResult, LlmClientError>> send_chat_request(const ChatRequest& request) const;
  ChatStream chat_stream(const ChatRequest& request) const;
  boost::asio::awaitable<std::expected<EmbeddingRows, LlmClientError>> embed(std::span<const std::string> texts,
                                                                            const EmbedRequest& request) const;
  boost::asio::awaitable<std::expected<std::vector<ModelEntry>, LlmClientError>> list_models() const;
  // embed() and list_models() for a caller outside any coroutine, on the calling thread
  // (as chat_sync); refused on an executor thread.
  std::expected<EmbeddingRows, LlmClientError> embed_sync(std::span<const std::string> texts,
                                                          const EmbedRequest& request) const;
  std::expected<std::vector<ModelEntry>, LlmClientError> list_models_sync() const;

  std::vector<LlmDeployment> deployments;
  std::chrono::nanoseconds timeout = std::chrono::seconds(60);
  std::chrono::nanoseconds retry_base_delay = std::chrono::seconds(1);
  std::uint32_t max_retries = 3;
  std::uint32_t pool_max_idle_per_host = 32;
  std::optional<std::chrono::nanoseconds> pool_idle_timeout;
  std::optional<bool> ungoverned;
  std::map<LlmProvider, std::string> api_keys;
  std::map<LlmProvider, std::string> base_urls;
  std::optional<LlmProvider> provider_override;
  std::shared_ptr<MockLlmProvider> mock;
  bool include_stream_usage = true;
  bool api_key_header = false;
  BackoffSleeper sleeper;
  // The egress hook: asked before every model request (chat, streaming, embedding) with
  // the model as target; a denial or a failure of the hook ends the call unsent.
  std::shared_ptr<const OutboundEffectInterceptor> governance;

  struct Transport;
  const std::shared_ptr<Transport>& transport() const noexcept { return transport_; }

 private:
  std::shared_ptr<Transport> transport_;
};

}  // namespace rudivir::morvel
