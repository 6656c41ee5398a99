/*
 * Sends chat, streaming, embedding and model-list calls to LLM providers over HTTP. A chat call
 * passes the egress hook and the governance posture, then takes a road: a deployment that claims
 * the model, or else the provider set on the client or detected from the model name. The road
 * fills a Prepared or a StreamPlan, run_attempts() or run_stream() carries it out through the
 * shared Transport, and a wire parser reads the body. A stream's request goes out when next() is
 * first awaited. The sync variants drive the same coroutines on the calling thread.
 */
#include "morvel/llm/client.h"

#include <fmt/format.h>

#include <boost/asio/use_awaitable.hpp>

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <set>

#include "core/async/block_on.h"
#include "core/async/blocking_pool.h"
#include "core/async/executor_host.h"
#include "core/async/sleep.h"
#include "core/governance_posture.h"
#include "core/json.h"
#include "core/log.h"
#include "core/unicode_case.h"
#include "core/uuid.h"
#include "netguard/address_guard.h"
#include "netguard/http_guard.h"
#include "redact/url_mask.h"
#include "morvel/llm/credential_scrub.h"
#include "morvel/llm/redaction.h"
#include "morvel/llm_metrics.h"
#include "url/url.h"
#include "utf8/utf8.h"

namespace rudivir::morvel {

namespace asio = boost::asio;
using core::Value;
using Kind = LlmClientError::Kind;

namespace {

constexpr std::string_view kTarget = "rudivir_morvel::llm::client";

constexpr std::string_view kRemedies =
    "Remedies for the rudivir-morvel LlmClient, whose direct model egress this posture gates:\n"
    "(1) make the model call through a governed surface — a Morvel Agent or a GovernedAgentRuntime\n"
    "carrying the (governance, role_address) pair — instead of a bare LlmClient; or\n"
    "(2) construct the client with LlmClient::new().with_ungoverned(true) (Python: ungoverned=True,\n"
    "Ruby: ungoverned: true) to opt this latency/cost-sensitive path out of governance.";

std::string mask(std::string_view text) { return mask_transport_text(text); }

// An unset flag and an explicit false both leave the client under the posture; only true opts out.
// The posture is read afresh on each call, which is why senders ask again right before a request
// goes out.
std::optional<LlmClientError> posture_refusal(std::optional<bool> ungoverned) {
  if (ungoverned == true || !core::is_governance_required()) return std::nullopt;
  return LlmClientError::make(Kind::Governance, governance_refusal_text());
}

// Refuses the whole call on a NaN or infinite sampling value, before anything is sent. This
// differs from finite_sampling_value(), which drops the field and goes on. Unset fields are
// skipped.
std::expected<void, LlmClientError> check_sampling(const ChatRequest& request) {
  const std::pair<std::string_view, const std::optional<double>*> fields[] = {
      {"temperature", &request.temperature},
      {"frequency_penalty", &request.frequency_penalty},
      {"presence_penalty", &request.presence_penalty}};
  for (const auto& [name, value] : fields) {
    if (*value && !std::isfinite(**value)) return std::unexpected(LlmClientError::non_finite(std::string(name), **value));
  }
  return {};
}

// Accepts bytes 33 to 126, that is ASCII without space, control characters and DEL. A line break
// inside a key would otherwise split the header that carries it. An empty key passes, so
// resolve_key() tests for blank text first.
bool printable_key(std::string_view key) {
  for (unsigned char c : key) {
    if (c < 33 || c > 126) return false;
  }
  return true;
}

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// Rounds up, so a positive duration under one millisecond becomes 1 and not 0; 1.2 ms becomes 2.
std::chrono::milliseconds ms_ceil(std::chrono::nanoseconds d) {
  return std::chrono::ceil<std::chrono::milliseconds>(d);
}

std::string trim_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// Ollama's own endpoints sit beside "/v1", not below it, so a base meant for the OpenAI-style road
// is cut back before "/api/..." is added. A repeated suffix goes too: "/v1/v1" leaves nothing.
// Only an exact ending counts.
std::string strip_v1(std::string base) {
  while (base.ends_with("/v1")) base.resize(base.size() - 3);
  return base;
}

// What one HTTP exchange produced.
struct Exchange {
  int status = 0;
  bool head_seen = false;
  std::string body;
  // Read it together with head_seen. Without a head the exchange failed outright; with one, the
  // status is known but the body broke off, so body may be partial even when status is 200.
  std::optional<http::Error> error;
};

// An oversized body gets a text naming the limit that build() sets on the client. Other errors are
// rendered with their causes and pass through mask(), since such texts can quote the request URL.
std::string transport_text(const http::Error& error) {
  if (error.kind == http::ErrorKind::TooLarge) {
    return fmt::format("response body exceeds the {}-byte limit", kMaxResponseBytes);
  }
  return mask(netguard::render_error_chain(error));
}

}  // namespace

std::string governance_refusal_text() {
  return fmt::format(
      "A bare un-governed real-egress client was constructed while the {}\nposture is active — a direct model call "
      "must not bypass governance unless explicitly\nallowed. {}",
      core::kGovernanceRequiredEnv, kRemedies);
}

std::expected<void, std::string> ssrf_check_endpoint_url(std::string_view text) {
  // If lowering yields nothing, the text is searched as it came, so the search is not skipped.
  std::string lower = core::unicode_to_lower(text).value_or(std::string(text));
  // Sought anywhere in the text, before parsing: the Google metadata host's first labels,
  // Alibaba's metadata address, the generic internal metadata host and the bracketed
  // IPv4-mapped link-local form. The plain link-local address is the address guard's.
  for (std::string_view metadata : {"metadata.google.", "100.100.100.200", "metadata.internal", "[::ffff:a9fe"}) {
    if (lower.find(metadata) != std::string::npos) return std::unexpected("URL points to cloud metadata endpoint");
  }
  // From here the tests work on the parsed form. The private-network test gets the host as the
  // parser serializes it, not the caller's spelling, and it needs the host test before it because
  // it reads parsed->host.
  auto parsed = url::parse(text);
  if (!parsed) return std::unexpected(fmt::format("invalid URL: {}", parsed.error().name()));
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return std::unexpected(
        fmt::format("unsupported URL scheme '{}': only http and https are allowed", parsed->scheme));
  }
  if (!parsed->host || parsed->host->kind == url::HostKind::Empty) return std::unexpected("URL has no host");
  if (netguard::is_private_host(parsed->host->serialize())) return std::unexpected("URL points to private network");
  return {};
}

// Reads "name=value" entries separated by commas. A bad entry is logged and skipped without
// affecting the others, and of two good entries with one name the later wins. The result is
// computed once per Transport, so a changed variable reaches a client only when its Transport is
// rebuilt.
std::map<std::string, std::string, std::less<>> read_base_url_overrides() {
  std::map<std::string, std::string, std::less<>> out;
  const char* raw = std::getenv(kBaseUrlOverridesEnv.data());
  if (raw == nullptr) return out;
  std::string_view text(raw);
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    std::string_view entry = utf8::trim_white_space(text.substr(0, comma));
    // The remainder is cut before the entry is judged, because the continue statements below rely
    // on text having already moved on.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (entry.empty()) continue;
    std::size_t eq = entry.find('=');
    std::string_view name = eq == std::string_view::npos ? entry : entry.substr(0, eq);
    // An entry without '=' gets an empty value, so it is judged as a URL like any other and not
    // treated as a way to clear an override.
    std::string_view value = eq == std::string_view::npos ? std::string_view() : entry.substr(eq + 1);
    std::string_view reason;
    auto provider = parse_llm_provider(name);
    auto parsed = url::parse(value);
    // Names in these two groups are accepted although they need not be LlmProvider values:
    // credential endpoints here, hosted deployments below.
    const bool credential_host = name == "google_oauth" || name == "gcp_metadata" || name == "azure_login" ||
                                 name == "azure_imds";
    const bool deployment_host = name == "groq" || name == "together" || name == "fireworks" ||
                                 name == "openrouter" || name == "huggingface_chat" ||
                                 name == "docker_model_runner" || name == "azure_openai" || name == "bedrock" ||
                                 name == "vertex";
    // A parsed provider must also spell its name exactly as provider_value() does. base_url_for()
    // looks overrides up by that text, so an entry under an alias would be stored and then not
    // found.
    if (!credential_host && !deployment_host && (!provider || provider_value(*provider) != name)) {
      reason = "unknown provider name";
    } else if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) {
      reason = "not an http(s) URL";
    } else if (!parsed->host || (netguard::is_private_host(parsed->host->serialize()) &&
                                 !netguard::is_loopback_host(parsed->host->serialize()))) {
      reason = "host is neither loopback nor public";
    }
    if (!reason.empty()) {
      // The warning carries the name and the reason but not the value, since a URL can hold
      // credentials.
      core::log_event(core::LogLevel::Warn, kTarget, "llm_client.base_url_override_ignored",
                      {{"variable", kBaseUrlOverridesEnv}, {"provider", name}, {"reason", reason}});
      continue;
    }
    // Trailing slashes go because callers append paths that start with one: "/v1/" plus "/models"
    // would otherwise give "/v1//models".
    out.insert_or_assign(std::string(name), trim_slashes(std::string(value)));
  }
  return out;
}

// The HTTP clients of one LlmClient: the guarded client for everything, and a loopback
// client built on first use for the origins of loopback override entries and of
// loopback-guarded local preset endpoints only.
struct LlmClient::Transport {
  std::map<std::string, std::string, std::less<>> overrides;
  // Origins and not whole URLs, so any path on an override's scheme, host and port matches. Filled
  // in the constructor and only read afterwards, so concurrent sends need no lock.
  std::set<std::string, std::less<>> loopback_origins;
  std::uint32_t pool_max_idle_per_host = 32;
  std::chrono::milliseconds pool_idle_timeout{90'000};
  // Starts out as an error, as there is no client yet. If building fails, the reason stays here
  // and each later send reports it.
  std::expected<http::Client, std::string> guarded = std::unexpected(std::string("not built"));
  // Exchanges can run on several pool threads at once; the flag lets one of them build the
  // loopback client while the others wait.
  std::once_flag loopback_once;
  std::expected<http::Client, std::string> loopback = std::unexpected(std::string("not built"));

  std::expected<http::Client, std::string> build(http::ClientBuilder builder) const {
    // Both clients are built with the same limits; only the builder passed in differs, and with it
    // which addresses may be reached.
    builder.max_body_bytes(kMaxResponseBytes);
    // No deadline is set on the client itself. Each request brings its own, taken from the
    // client's timeout when the request is made.
    builder.timeout(std::chrono::milliseconds(0));
    builder.max_idle_per_host(pool_max_idle_per_host);
    builder.idle_timeout(pool_idle_timeout);
    auto built = builder.build();
    // The text is masked here, so the stored error can later be copied into a result as it stands.
    if (!built) return std::unexpected(mask(netguard::render_error_chain(built.error())));
    return std::move(*built);
  }

  Transport(std::uint32_t pool, std::optional<std::chrono::nanoseconds> idle)
      : pool_max_idle_per_host(pool),
        pool_idle_timeout(idle ? std::chrono::ceil<std::chrono::milliseconds>(*idle) : std::chrono::seconds(90)) {
    overrides = read_base_url_overrides();
    for (const auto& [name, value] : overrides) {
      auto parsed = url::parse(value);
      if (parsed && parsed->host && netguard::is_loopback_host(parsed->host->serialize())) {
        loopback_origins.insert(parsed->origin());
      }
    }
    // Built at once, while the loopback client waits until client_for() needs it.
    guarded = build(netguard::guarded_client_builder());
  }

  // `local`: the target is the origin of a loopback-guarded local preset endpoint.
  std::expected<const http::Client*, std::string> client_for(std::string_view target, bool local) {
    // The caller's verdict comes first. Otherwise the target is parsed only if a loopback override
    // exists, which spares the usual client a URL parse per request. A target that does not parse
    // falls to the guarded client.
    bool use_loopback = local;
    if (!use_loopback && !loopback_origins.empty()) {
      auto parsed = url::parse(target);
      use_loopback = parsed && loopback_origins.contains(parsed->origin());
    }
    if (use_loopback) {
      // A failed build also completes call_once, so it is not tried again: the error stays in
      // loopback and is returned on each later call. The returned pointer refers to a member, so
      // it is valid only while this Transport lives.
      std::call_once(loopback_once, [this] { loopback = build(netguard::loopback_client_builder()); });
      if (!loopback) return std::unexpected(loopback.error());
      return &*loopback;
    }
    if (!guarded) return std::unexpected(guarded.error());
    return &*guarded;
  }

  // Sends one request and collects the answer, noting whether the head arrived.
  Exchange send(http::Request request, bool local) {
    Exchange out;
    auto client = client_for(request.url, local);
    if (!client) {
      // No head is marked, so run_attempts() handles a client that could not be built like a
      // failed connection.
      out.error = http::Error{http::ErrorKind::Internal, "failed to build HTTP client: " + client.error(), {}};
      return out;
    }
    http::StreamHandler handler;
    // Noted as soon as the head arrives and not only on success, so that a body that breaks off
    // later can be told from a connection that gave no answer. The handlers hold references to
    // out, which is sound because send() returns before out goes away.
    handler.on_head = [&out](const http::ResponseHead& head) {
      out.head_seen = true;
      out.status = head.status;
      return true;
    };
    handler.on_data = [&out](std::string_view chunk) {
      out.body.append(chunk);
      return true;
    };
    auto head = (*client)->send(request, handler);
    if (!head) {
      out.error = head.error();
    } else {
      out.status = head->status;
      // Success implies a head, so after this function head_seen == false means that error is set.
      // run_stream() and list_models() dereference error on that ground.
      out.head_seen = true;
    }
    return out;
  }
};

namespace {

// Set while chat_sync drives a call on this thread, which runs nothing else meanwhile.
thread_local bool t_inline_transport = false;

// Runs one exchange on the blocking pool.
asio::awaitable<Exchange> send_blocking(std::shared_ptr<LlmClient::Transport> transport, http::Request request,
                                        bool local) {
  // chat_sync drives one call on its own thread: the exchange runs right here, sparing the
  // two thread wake-ups of a hop to the blocking pool and back.
  if (t_inline_transport) co_return transport->send(std::move(request), local);
  // The job holds its own reference to the Transport, so the HTTP client outlives the exchange
  // even if the LlmClient is destroyed or rebuilds its Transport meanwhile.
  auto pending = core::async::run_blocking([transport, request = std::move(request), local]() mutable {
    return transport->send(std::move(request), local);
  });
  auto result = co_await std::move(pending);
  // The pool gave no result. It is turned into an exchange without a head, which keeps the rule
  // that such an exchange has an error set.
  if (!result) {
    Exchange failed;
    failed.error = http::Error{http::ErrorKind::Cancelled, std::string(result.error().message()), {}};
    co_return failed;
  }
  co_return std::move(*result);
}

// Waits through the client's own sleeper when it has one, otherwise on the core timer. The timer's
// result is dropped, so run_attempts() goes on to its next attempt whatever it reports.
asio::awaitable<void> back_off(const LlmClient& client, std::chrono::nanoseconds delay) {
  if (client.sleeper) {
    co_await client.sleeper(delay);
  } else {
    auto pending = core::async::sleep_for(delay);
    (void)co_await std::move(pending);
  }
}

// Whether `target` is the origin of one of the client's loopback-guarded local preset
// endpoints (only those may be reached through the loopback-admitting HTTP client).
bool local_preset_target(const LlmClient& client, std::string_view target) {
  std::optional<std::string> origin;
  for (const auto& d : client.deployments) {
    if (!d.loopback_endpoint) continue;
    // Parsed on the first loopback deployment and then kept, so a client without one pays nothing
    // and a client with several parses the target once. A target that does not parse cannot match.
    if (!origin) {
      auto parsed = url::parse(target);
      if (!parsed) return false;
      origin = parsed->origin();
    }
    auto endpoint = url::parse(d.endpoint);
    if (endpoint && endpoint->origin() == *origin) return true;
  }
  return false;
}

// The egress hook's verdict on a model request; nothing when it may go out.
asio::awaitable<std::optional<LlmClientError>> egress_refusal(
    const std::shared_ptr<const OutboundEffectInterceptor>& hook, std::string model) {
  // Without a hook nothing is asked. A gate that is not allowed must carry an error, as its
  // message becomes the refusal text.
  if (!hook) co_return std::nullopt;
  OutboundEffect effect;
  effect.kind = OutboundEffectKind::LlmCall;
  effect.model = std::move(model);
  auto gate = co_await outbound_effect_guard(hook, effect);
  if (gate.allowed()) co_return std::nullopt;
  co_return LlmClientError::make(Kind::Governance, gate.error->message());
}

// The mock hands its answer out as the runs of non-white-space characters.
std::vector<std::string> mock_pieces(std::string_view text) {
  // start marks the run being collected, or npos between runs. "a  bc" gives "a" and "bc": the
  // white space is dropped, so joining the pieces does not restore the original text.
  std::vector<std::string> pieces;
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < text.size()) {
    std::size_t ws = utf8::white_space_length(text, pos);
    if (ws != 0) {
      if (start != std::string_view::npos) pieces.emplace_back(text.substr(start, pos - start));
      start = std::string_view::npos;
      pos += ws;
      continue;
    }
    if (start == std::string_view::npos) start = pos;
    char32_t cp = 0;
    std::size_t n = utf8::decode(text, pos, cp);
    // decode() returns 0 for bytes it cannot read; moving on by one then keeps the loop from
    // standing still.
    pos += n == 0 ? 1 : n;
  }
  if (start != std::string_view::npos) pieces.emplace_back(text.substr(start));
  return pieces;
}

// A request ready for the attempt loop.
struct Prepared {
  // Chooses which name goes into logs and errors: preset when true, provider when false. The field
  // not in use keeps its default.
  bool deployment = false;
  LlmProvider provider = LlmProvider::OpenAi;
  std::string preset;
  std::string url;
  std::string body;
  std::vector<http::Header> headers;
  // Set on the deployment road. The direct roads put the key into headers or the URL and leave
  // this empty.
  std::shared_ptr<const AuthStrategy> auth;
};

struct Delivered {
  std::string body;
  std::uint32_t attempt = 0;  // counted from 1
};

std::string road_name(const Prepared& p) {
  return p.deployment ? p.preset : std::string(display_name(p.provider));
}

// Sends with at most max_retries + 1 attempts; yields the body of the first 2xx answer.
asio::awaitable<std::expected<Delivered, LlmClientError>> run_attempts(const LlmClient& client, const Prepared& p) {
  std::string last_failure;
  bool last_timed_out = false;
  const std::string masked_url = mask(p.url);
  const std::string name = road_name(p);
  // Settled once before the loop, since the URL does not change between attempts.
  const bool local = local_preset_target(client, p.url);
  for (std::uint32_t i = 0;; ++i) {
    // Asked before each attempt, so a posture switched on during a back-off stops the next
    // request.
    if (auto refusal = posture_refusal(client.ungoverned)) co_return std::unexpected(*refusal);
    // Headers and body are copied because the request is moved into the exchange and p has to
    // serve the next attempt.
    http::Request request{"POST", p.url, p.headers, p.body, ms_ceil(client.timeout)};
    request.headers.push_back({"content-type", "application/json"});
    if (p.auth) {
      // Runs per attempt on the fresh request, after the other headers are in place, so a retry
      // does not reuse the credentials of the attempt before. A failure here ends the call without
      // a retry.
      auto applied = co_await p.auth->authorize(request);
      if (!applied) co_return std::unexpected(LlmClientError::make(Kind::Auth, applied.error().message()));
    }
    if (p.deployment) {
      core::log_event(core::LogLevel::Debug, kTarget, "sending deployment LLM request",
                      {{"preset", p.preset}, {"url", masked_url}, {"attempt", i}});
    } else {
      core::log_event(core::LogLevel::Debug, kTarget, "sending LLM request",
                      {{"provider", display_name(p.provider)}, {"url", masked_url}, {"attempt", i}});
    }
    Exchange ex = co_await send_blocking(client.transport(), std::move(request), local);
    bool retry = false;
    std::uint16_t status = static_cast<std::uint16_t>(ex.status);
    if (!ex.head_seen) {
      // Kept outside the loop body's scope so the last failure can be reported whether it ends the
      // call or only precedes a back-off. The timed-out flag decides between the two error kinds
      // below.
      last_timed_out = ex.error && ex.error->kind == http::ErrorKind::Timeout;
      last_failure = ex.error ? transport_text(*ex.error) : "no response";
      // i counts from 0, so max_retries of 2 allows i = 0, 1 and 2. The errors report i + 1, here
      // 3 attempts, and 1ull widens the sum so it cannot wrap.
      if (i == client.max_retries) {
        if (last_timed_out) {
          co_return std::unexpected(LlmClientError::timeout(i + 1ull, seconds(client.timeout), last_failure));
        }
        co_return std::unexpected(LlmClientError::retries_exhausted(i + 1ull, last_failure));
      }
      retry = true;
    } else if (status == 429 || status >= 500) {
      // An error body cut short counts as empty.
      std::string body = ex.error ? std::string() : std::move(ex.body);
      // The provider's text may echo what was sent, so it passes mask() and the redactor before it
      // is kept. It becomes the error text if this was the last attempt.
      last_failure = redact_provider_error_text(mask(fmt::format("HTTP {}: {}", status, body)));
      if (i == client.max_retries) co_return std::unexpected(LlmClientError::retries_exhausted(i + 1ull, last_failure));
      retry = true;
    } else if (status < 200 || status > 299) {
      std::string body = ex.error ? std::string() : std::move(ex.body);
      // Other statuses outside 2xx, redirects included, end the call at once: sending the same
      // request again would not change the answer.
      co_return std::unexpected(LlmClientError::api(name, status, redact_provider_error_text(mask(body))));
    } else {
      // A 2xx whose body broke off is not retried, as the provider has accepted the request and
      // may have done the work already.
      if (ex.error) {
        if (ex.error->kind == http::ErrorKind::Timeout) {
          co_return std::unexpected(LlmClientError::timeout(i + 1ull, seconds(client.timeout), transport_text(*ex.error)));
        }
        co_return std::unexpected(LlmClientError::make(Kind::Http, transport_text(*ex.error)));
      }
      co_return Delivered{std::move(ex.body), i + 1};
    }
    if (retry) {
      std::chrono::nanoseconds::rep factor = 0;
      std::chrono::nanoseconds::rep delay_ns = 0;
      // The delay is the base times 2^i: 500 ms gives 500 ms, 1 s, 2 s and so on. Shifts from 62
      // up are refused so that 1 << i stays within a signed 64-bit count, and the second
      // multiplication catches a base too large for the factor.
      if (i >= 62 || __builtin_mul_overflow(std::chrono::nanoseconds::rep(1) << i, 1, &factor) ||
          __builtin_mul_overflow(client.retry_base_delay.count(), factor, &delay_ns)) {
        co_return std::unexpected(
            LlmClientError::make(Kind::Http, "retry back-off overflows the duration range; last failure: " + last_failure));
      }
      std::chrono::nanoseconds delay(delay_ns);
      auto delay_ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
      if (!ex.head_seen) {
        if (p.deployment) {
          core::log_event(core::LogLevel::Warn, kTarget, "retrying deployment request after transport error",
                          {{"preset", p.preset}, {"attempt", i}, {"delay_ms", delay_ms}, {"timed_out", last_timed_out},
                           {"error", last_failure}});
        } else {
          core::log_event(core::LogLevel::Warn, kTarget, "retrying after transport error",
                          {{"provider", display_name(p.provider)}, {"attempt", i}, {"delay_ms", delay_ms},
                           {"timed_out", last_timed_out}, {"error", last_failure}});
        }
      } else if (p.deployment) {
        core::log_event(core::LogLevel::Warn, kTarget, "retrying deployment request after server error",
                        {{"preset", p.preset}, {"status", status}, {"attempt", i}, {"delay_ms", delay_ms}});
      } else {
        core::log_event(core::LogLevel::Warn, kTarget, "retrying after server error",
                        {{"provider", display_name(p.provider)}, {"status", status}, {"attempt", i},
                         {"delay_ms", delay_ms}});
      }
      co_await back_off(client, delay);
    }
  }
}

// The direct roads' key: the per-request key, checked, or the client's.
std::expected<std::string, LlmClientError> resolve_key(const LlmClient& client, LlmProvider provider,
                                                       const std::optional<std::string>& per_request,
                                                       std::string_view blank_text) {
  // A per-request key wins over the stored one but must not be blank or unprintable. The second
  // error is given only the key's length, so the key does not end up in a message.
  if (per_request) {
    if (utf8::trim_white_space(*per_request).empty()) {
      return std::unexpected(LlmClientError::make(Kind::MissingApiKey, std::string(blank_text)));
    }
    if (!printable_key(*per_request)) return std::unexpected(LlmClientError::invalid_api_key(per_request->size()));
    return *per_request;
  }
  if (auto refusal = posture_refusal(client.ungoverned)) return std::unexpected(*refusal);
  auto it = client.api_keys.find(provider);
  // No entry means the provider is not configured. An entry with an empty key is returned as it
  // is; openai_auth_header() then adds no header.
  if (it == client.api_keys.end()) {
    return std::unexpected(LlmClientError::make(Kind::MissingApiKey, std::string(display_name(provider))));
  }
  return it->second;
}

std::expected<std::string, LlmClientError> resolve_base(const LlmClient& client, LlmProvider provider,
                                                        const std::optional<std::string>& per_request) {
  // Only an address that comes with the request passes the endpoint check. The client's own base
  // URLs are used as configured, which is what lets a loopback override or local preset work. No
  // slash is trimmed here.
  if (per_request) {
    if (auto ok = ssrf_check_endpoint_url(*per_request); !ok) {
      return std::unexpected(LlmClientError::make(Kind::SsrfBlocked, ok.error()));
    }
    return *per_request;
  }
  return client.base_url_for(provider);
}

Value openai_body(const LlmClient& client, const ChatRequest& request) {
  // A client that sends its key as "api-key" has its model classified here by name, and both rules
  // are passed on. Other clients leave the choice to the wire builder through Detect.
  if (client.api_key_header) {
    auto rules = model_rejects_param(request.model);
    return OpenAiWire::build_request(request, rules.drops_sampling ? ReasoningMode::Yes : ReasoningMode::No,
                                     rules.needs_max_completion_tokens);
  }
  return OpenAiWire::build_request(request, ReasoningMode::Detect, false);
}

void openai_auth_header(const LlmClient& client, std::vector<http::Header>& headers, const std::string& key) {
  if (key.empty()) return;  // a keyless local server
  if (client.api_key_header) {
    headers.push_back({"api-key", key});
  } else {
    headers.push_back({"Authorization", "Bearer " + key});
  }
}

Value deployment_request_body(const LlmDeployment& d, const ChatRequest& request, const HostingKind& hosting,
                              const ResolvedModel& resolved, bool stream) {
  // Publisher models on Vertex and models on Bedrock take the streaming choice from the URL, so
  // their bodies get no "stream" field.
  bool cloud = hosting.kind == HostingKind::Kind::VertexPublisher || hosting.kind == HostingKind::Kind::Bedrock;
  Value body;
  if (d.wire == WireProtocol::AnthropicMessages) {
    // The Anthropic body differs by host, so the form is picked from the hosting kind; whatever is
    // neither Bedrock nor Vertex uses the direct form.
    AnthropicCloud form = hosting.kind == HostingKind::Kind::Bedrock           ? AnthropicCloud::Bedrock
                          : hosting.kind == HostingKind::Kind::VertexPublisher ? AnthropicCloud::Vertex
                                                                               : AnthropicCloud::Direct;
    body = AnthropicWire::cloud_request_body(request, form);
    if (stream && !cloud) body.object_unchecked().insert("stream", true);
  } else {
    body = serialize_chat_request(d.wire, request, resolved.reasoning, resolved.use_max_completion_tokens);
    // Google's generateContent wire also selects streaming by method name, so it is left out here.
    // is_object() comes before object_unchecked(), which does no test of its own.
    if (stream && !cloud && d.wire != WireProtocol::GoogleGenerateContent && body.is_object()) {
      body.object_unchecked().insert("stream", true);
    }
  }
  // Some models refuse a temperature at or below a floor. With a floor of 0 a request for 0 loses
  // the field, while 0.2 stays.
  if (resolved.temperature_floor && request.temperature && *request.temperature <= *resolved.temperature_floor &&
      body.is_object()) {
    body.object_unchecked().remove("temperature");
  }
  return body;
}

struct DeploymentPlan {
  std::string url;
  Value body;
  std::vector<http::Header> headers;
  HostingKind hosting;
};

std::expected<DeploymentPlan, LlmClientError> plan_deployment(const LlmDeployment& d, const ChatRequest& request,
                                                              bool stream) {
  // The deployment's grammar turns the requested name into the host's model id, and it also
  // decides the reasoning flags and extra headers. What follows uses that id, not request.model.
  auto resolved = d.grammar->resolve(request.model);
  if (!resolved) {
    return std::unexpected(
        LlmClientError::make(Kind::UnsupportedProvider, request.model + ": " + resolved.error().message()));
  }
  DeploymentPlan plan;
  plan.hosting = deployment_hosting_kind(d);
  // Given the same stream flag as the body, so the method in the URL and the fields in the body
  // agree. A model id that cannot be placed in the path ends the call here.
  auto url = vertex_method_path(d.endpoint, plan.hosting, d.wire, resolved->model_id, stream);
  if (!url) return std::unexpected(LlmClientError::make(Kind::ModelIdRejected, url.error().message()));
  // Runs last on the URL, as the query has to follow the finished path.
  plan.url = append_azure_api_version(std::move(*url), d);
  plan.body = deployment_request_body(d, request, plan.hosting, *resolved, stream);
  for (const auto& [name, value] : resolved->extra_headers) plan.headers.push_back({name, value});
  return plan;
}

enum class DirectRoad : std::uint8_t { OpenAi, Anthropic, Google };

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  // Accepts "\n" and "\r\n" and drops empty lines, which in an event stream only separate events:
  // "a\r\n\nb" gives "a" and "b". A last line without a newline counts too.
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

// What a streaming request needs once the client and the request are gone.
struct StreamPlan {
  // The Transport as it was when the stream was made. If the client later rebuilds its own, this
  // stream keeps the old one alive and uses it.
  std::shared_ptr<LlmClient::Transport> transport;
  std::optional<bool> ungoverned;
  std::chrono::nanoseconds timeout{};
  std::string url;
  std::string body;
  std::vector<http::Header> headers;
  bool deployment = false;
  LlmProvider provider = LlmProvider::OpenAi;
  std::string preset;
  // Read for deployments only; on the direct roads run_stream() derives the wire from provider.
  WireProtocol wire = WireProtocol::OpenAiChat;
  HostingKind hosting;
  std::shared_ptr<const AuthStrategy> auth;
  // Worked out while the client is at hand, because it depends on the client's deployments.
  bool local = false;
  std::shared_ptr<const OutboundEffectInterceptor> governance;
  std::string model;
};

asio::awaitable<std::expected<std::vector<std::string>, LlmClientError>> run_stream(std::shared_ptr<StreamPlan> plan) {
  // The hook answers first and the posture second, both before credentials are fetched.
  // chat_stream() has tested the posture already, but time may have passed until the first next().
  if (auto refusal = co_await egress_refusal(plan->governance, plan->model)) co_return std::unexpected(*refusal);
  if (auto refusal = posture_refusal(plan->ungoverned)) co_return std::unexpected(*refusal);
  // A stream gets one attempt. There is no retry loop here, so the errors below report 1 attempt.
  http::Request request{"POST", plan->url, {}, plan->body, ms_ceil(plan->timeout)};
  request.headers.push_back({"content-type", "application/json"});
  for (const auto& h : plan->headers) request.headers.push_back(h);
  const std::string masked_url = mask(plan->url);
  if (plan->deployment) {
    if (plan->auth) {
      // Applied after the headers and body are in place, so the strategy sees the request as it
      // will be sent.
      auto applied = co_await plan->auth->authorize(request);
      if (!applied) co_return std::unexpected(LlmClientError::make(Kind::Auth, applied.error().message()));
    }
    core::log_event(core::LogLevel::Debug, kTarget, "sending deployment streaming LLM request",
                    {{"preset", plan->preset}, {"url", masked_url}});
  } else {
    core::log_event(core::LogLevel::Debug, kTarget, "sending streaming LLM request",
                    {{"provider", display_name(plan->provider)}, {"url", masked_url}});
  }
  Exchange ex = co_await send_blocking(plan->transport, std::move(request), plan->local);
  if (!ex.head_seen) {
    // Transport::send() and send_blocking() set an error whenever no head was seen, so this is not
    // an empty optional.
    const http::Error& error = *ex.error;
    if (error.kind == http::ErrorKind::Timeout) {
      co_return std::unexpected(LlmClientError::timeout(1, seconds(plan->timeout), transport_text(error)));
    }
    co_return std::unexpected(LlmClientError::make(Kind::Http, transport_text(error)));
  }
  std::string name = plan->deployment ? plan->preset : std::string(display_name(plan->provider));
  if (ex.status < 200 || ex.status > 299) {
    std::string body = ex.error ? std::string() : std::move(ex.body);
    co_return std::unexpected(
        LlmClientError::api(name, static_cast<std::uint16_t>(ex.status), redact_provider_error_text(mask(body))));
  }
  std::vector<std::string> pieces;
  // Bedrock answers with binary event frames. They have to be decoded from the raw bytes, before
  // the UTF-8 repair below, which could alter lengths and payloads.
  if (plan->deployment && plan->hosting.kind == HostingKind::Kind::Bedrock) {
    if (ex.error) co_return std::unexpected(LlmClientError::make(Kind::Http, transport_text(*ex.error)));
    auto frames = decode_bedrock_event_stream(ex.body);
    if (!frames) co_return std::unexpected(LlmClientError::make(Kind::Deserialization, frames.error()));
    for (const auto& payload : *frames) {
      std::optional<std::string> piece = plan->wire == WireProtocol::AnthropicMessages
                                             ? parse_stream_chunk(payload)
                                             : parse_stream_line(plan->wire, "data: " + payload);
      if (piece) pieces.push_back(std::move(*piece));
    }
    co_return pieces;
  }
  if (ex.error) {
    co_return std::unexpected(
        LlmClientError::make(Kind::Deserialization, "failed to read SSE body: " + transport_text(*ex.error)));
  }
  // The whole body is in memory by now, so a character split between two network chunks is already
  // joined and only bytes that are truly ill-formed are replaced.
  std::string text = utf8::replace_ill_formed(ex.body);
  // Frees the raw copy before the lines are built; clear() alone would keep the memory.
  ex.body.clear();
  ex.body.shrink_to_fit();
  WireProtocol wire = plan->wire;
  if (!plan->deployment) {
    wire = plan->provider == LlmProvider::Anthropic ? WireProtocol::AnthropicMessages
           : plan->provider == LlmProvider::Google  ? WireProtocol::GoogleGenerateContent
                                                    : WireProtocol::OpenAiChat;
  }
  for (const auto& line : split_lines(text)) {
    // Lines that yield no text, such as event names or closing markers, give no piece and are
    // passed over.
    if (auto piece = parse_stream_line(wire, line)) pieces.push_back(std::move(*piece));
  }
  co_return pieces;
}

}  // namespace

// ---- ChatStream ----

ChatStream ChatStream::refusal(LlmClientError error) {
  // An early refusal travels as the one item of a stream, so callers of chat_stream() handle
  // errors in a single place.
  ChatStream s;
  s.items_.push_back(std::unexpected(std::move(error)));
  return s;
}

ChatStream ChatStream::pieces(std::vector<std::string> pieces) {
  ChatStream s;
  for (auto& p : pieces) s.items_.push_back(std::move(p));
  return s;
}

ChatStream ChatStream::deferred(Job job) {
  ChatStream s;
  s.job_ = std::move(job);
  return s;
}

std::pair<std::size_t, std::optional<std::size_t>> ChatStream::size_hint() const noexcept {
  // Until the job has run, neither the number of pieces nor whether there will be any is known.
  if (job_) return {0, std::nullopt};
  return {items_.size(), items_.size()};
}

asio::awaitable<std::optional<ChatStream::Item>> ChatStream::next() {
  if (items_.empty() && job_) {
    // The job is moved to a local and the member cleared before the wait, so it runs at most once.
    // The local also keeps the callable alive while its coroutine is suspended, which a lambda
    // coroutine with captures needs.
    Job job = std::move(job_);
    job_ = nullptr;
    auto result = co_await job();
    if (!result) {
      // A failed job becomes one error item. The following next() finds no item and no job and
      // ends the stream.
      items_.push_back(std::unexpected(std::move(result.error())));
    } else {
      for (auto& p : *result) items_.push_back(std::move(p));
    }
  }
  if (items_.empty()) co_return std::nullopt;
  Item item = std::move(items_.front());
  items_.pop_front();
  co_return item;
}

// ---- LlmClient ----

LlmClient::LlmClient() : transport_(std::make_shared<Transport>(pool_max_idle_per_host, pool_idle_timeout)) {}

LlmClient LlmClient::with_mock(std::shared_ptr<MockLlmProvider> provider) {
  LlmClient client;
  // With a mock set, chat() and chat_stream() return before a provider is chosen or a request
  // prepared.
  client.mock = std::move(provider);
  client.max_retries = 0;
  client.retry_base_delay = std::chrono::nanoseconds(0);
  return client;
}

LlmClient LlmClient::mock_with_responses(std::vector<std::string> responses) {
  auto provider = std::make_shared<MockLlmProvider>();
  for (auto& r : responses) provider->add_response(std::move(r));
  return with_mock(std::move(provider));
}

LlmClient LlmClient::from_deployment(LlmDeployment deployment) {
  LlmClient client;
  // Some presets can be reached as a direct provider. The client is then set up for both roads, so
  // calls that do not go through a deployment, such as embed(), find a base URL and key as well.
  // This has to happen before the deployment is moved away below.
  if (auto route = direct_preset_route(deployment)) {
    client.provider_override = route->provider;
    client.base_urls.insert_or_assign(route->provider, route->base_url);
    if (route->credential) {
      client.api_keys.insert_or_assign(route->provider, *route->credential);
    } else if (deployment.loopback_endpoint) {
      // A local server takes no key: its provider counts as configured, with none sent.
      client.api_keys.insert_or_assign(route->provider, std::string());
    }
  }
  // Keeps one deployment per preset: a later one replaces the earlier in place and so keeps its
  // position.
  for (auto& existing : client.deployments) {
    if (existing.preset == deployment.preset) {
      existing = std::move(deployment);
      return client;
    }
  }
  client.deployments.push_back(std::move(deployment));
  return client;
}

LlmClient& LlmClient::apply_pool_settings() {
  // Pool sizes are read when a Transport is built, so changing the fields has no effect until this
  // runs. Rebuilding also reads the override variable again; streams already handed out keep the
  // former Transport.
  transport_ = std::make_shared<Transport>(pool_max_idle_per_host, pool_idle_timeout);
  ungoverned = true;
  return *this;
}

void LlmClient::clamp_max_retries(std::uint32_t requested) {
  // Lowers the request to the ceiling instead of refusing it, and says so in the log. A value
  // equal to the ceiling is kept without a warning.
  if (requested > kMaxRetriesCeiling) {
    core::log_event(core::LogLevel::Warn, kTarget,
                    "requested max_retries exceeds the ceiling and was clamped; a single governance-metered LLM call "
                    "emits at most ceiling+1 provider requests",
                    {{"requested", requested}, {"ceiling", kMaxRetriesCeiling}});
    max_retries = kMaxRetriesCeiling;
  } else {
    max_retries = requested;
  }
}

std::string LlmClient::base_url_for(LlmProvider provider) const {
  // A URL set on the client wins over the environment override, and that wins over the built-in
  // default.
  if (auto it = base_urls.find(provider); it != base_urls.end()) return it->second;
  if (auto it = transport_->overrides.find(provider_value(provider)); it != transport_->overrides.end()) {
    return it->second;
  }
  return std::string(default_base_url(provider));
}

asio::awaitable<std::expected<LlmResponse, LlmClientError>> LlmClient::chat(const ChatRequest& request) const {
  // The request is held by reference and the coroutine starts only when awaited, so the caller has
  // to keep it alive until the result is in.
  const auto start = std::chrono::steady_clock::now();
  if (auto ok = check_sampling(request); !ok) co_return std::unexpected(ok.error());
  const std::int64_t message_count = static_cast<std::int64_t>(request.messages.size());
  if (mock) {
    // This branch returns before send_chat_request(), where real calls meet the hook, so the hook
    // is asked here. A refusal leaves the mock unasked.
    if (auto refusal = co_await egress_refusal(governance, request.model)) co_return std::unexpected(*refusal);
    core::log_event(core::LogLevel::Debug, kTarget, "mock LLM provider: returning mock response",
                    {{"model", request.model}});
    LlmResponse response = mock->complete(request);
    auto elapsed = std::chrono::steady_clock::now() - start;
    core::log_event(core::LogLevel::Info, kTarget, "morvel.chat.ok",
                    {{"provider", "mock"}, {"model", request.model}, {"message_count", message_count},
                     {"completion_tokens", response.usage.completion_tokens}, {"latency_ms", elapsed_ms(start)}});
    record_llm_metrics("mock", request.model, finish_reason_value(response.finish_reason), elapsed, false);
    co_return response;
  }
  core::log_event(core::LogLevel::Info, kTarget, "morvel.chat.start",
                  {{"model", request.model}, {"message_count", message_count}});
  auto result = co_await send_chat_request(request);
  auto elapsed = std::chrono::steady_clock::now() - start;
  // Worked out again for the metric label alone, since the result does not say which road was
  // taken. A model name that matches no provider leaves it empty, and metric_label() accepts that.
  std::optional<LlmProvider> provider = provider_override;
  if (!provider) {
    if (auto detected = detect_provider_from_model(request.model)) provider = *detected;
  }
  std::string_view label = metric_label(provider);
  if (!result) {
    // Providers may echo the request's key back in their error body.
    std::string text = scrub_client_credentials(*this, result.error().message(), request.api_key);
    // Logs the scrubbed text and not the message itself, because logs are kept and read more
    // widely than the caller's result.
    core::log_event(core::LogLevel::Warn, kTarget, "morvel.chat.error",
                    {{"model", request.model}, {"error", text}, {"latency_ms", elapsed_ms(start)}});
    record_llm_metrics(label, request.model, "error", elapsed, true);
    co_return std::unexpected(std::move(result.error()));
  }
  core::log_event(core::LogLevel::Info, kTarget, "morvel.chat.ok",
                  {{"model", request.model}, {"prompt_tokens", result->response.usage.prompt_tokens},
                   {"completion_tokens", result->response.usage.completion_tokens}, {"latency_ms", elapsed_ms(start)}});
  record_llm_metrics(label, request.model, finish_reason_value(result->response.finish_reason), elapsed, false);
  co_return std::move(result->response);
}

namespace {

// Runs one client call, HTTP exchanges included, on the calling thread.
template <typename T>
std::expected<T, LlmClientError> run_inline(asio::awaitable<std::expected<T, LlmClientError>> call,
                                            std::string_view name) {
  // Blocking a pool thread could starve the very work the call waits for. Being a lazy coroutine,
  // a refused call is dropped without having run.
  if (core::async::on_executor_pool_thread() || t_inline_transport) {
    return std::unexpected(LlmClientError::make(
        Kind::Http, fmt::format("{} must not block an executor thread or run inside another synchronous call", name)));
  }
  InlineTransportScope scope;
  // Two layers of result: the outer one tells whether the coroutine could be driven to its end,
  // the inner one is the call's own answer.
  auto result = core::async::drive_here(std::move(call));
  if (!result) return std::unexpected(LlmClientError::make(Kind::Http, std::string(result.error().message())));
  return std::move(*result);
}

}  // namespace

std::expected<EmbeddingRows, LlmClientError> LlmClient::embed_sync(std::span<const std::string> texts,
                                                                   const EmbedRequest& request) const {
  // The references to texts and request stay good because this function does not return before the
  // coroutine has finished.
  return run_inline(embed(texts, request), "embed_sync");
}

std::expected<std::vector<ModelEntry>, LlmClientError> LlmClient::list_models_sync() const {
  return run_inline(list_models(), "list_models_sync");
}

// The flag is thread-local, so the scope has to be created on the thread that drives the call. It
// restores the former value instead of clearing it, which keeps nested scopes correct.
InlineTransportScope::InlineTransportScope() noexcept : previous_(t_inline_transport) { t_inline_transport = true; }
InlineTransportScope::~InlineTransportScope() { t_inline_transport = previous_; }

std::expected<LlmResponse, LlmClientError> LlmClient::chat_sync(const ChatRequest& request) const {
  if (core::async::on_executor_pool_thread() || t_inline_transport) {
    return std::unexpected(LlmClientError::make(
        Kind::Http, "chat_sync must not block an executor thread or run inside another chat_sync; await chat()"));
  }
  // Makes send_blocking() run the exchange in place. It has to be in force before drive_here()
  // starts the coroutine.
  InlineTransportScope scope;
  auto result = core::async::drive_here(chat(request));
  if (!result) return std::unexpected(LlmClientError::make(Kind::Http, std::string(result.error().message())));
  return std::move(*result);
}

asio::awaitable<std::expected<ChatResult, LlmClientError>> LlmClient::send_chat_request(
    const ChatRequest& request) const {
  // The hook comes before the posture, and both before routing, so a refused call neither resolves
  // a key nor fetches a token.
  if (auto refusal = co_await egress_refusal(governance, request.model)) co_return std::unexpected(*refusal);
  if (auto refusal = posture_refusal(ungoverned)) co_return std::unexpected(*refusal);
  // A deployment that claims the model wins even if provider_override is set. This road takes its
  // credentials from the deployment and does not look at the request's api_key or base_url.
  if (const LlmDeployment* d = select_deployment(deployments, request.model)) {
    core::log_event(core::LogLevel::Debug, kTarget, "morvel.chat.routing",
                    {{"model", request.model}, {"preset", d->preset}, {"route", "client_deployment"}});
    auto plan = plan_deployment(*d, request, false);
    if (!plan) co_return std::unexpected(plan.error());
    Prepared p{true, LlmProvider::OpenAi, d->preset, std::move(plan->url), core::to_json(plan->body),
               std::move(plan->headers), d->auth};
    auto delivered = co_await run_attempts(*this, p);
    if (!delivered) co_return std::unexpected(delivered.error());
    auto response = parse_chat_response(d->wire, delivered->body);
    if (!response) co_return std::unexpected(LlmClientError::make(Kind::Deserialization, response.error()));
    co_return ChatResult{std::move(*response), std::nullopt};
  }

  std::optional<LlmProvider> provider = provider_override;
  std::string_view route = "client_provider_override";
  if (!provider) {
    auto detected = detect_provider_from_model(request.model);
    if (!detected) {
      co_return std::unexpected(LlmClientError::make(
          Kind::UnsupportedProvider,
          request.model + " (the passed LlmClient set no explicit provider: no provider_override, no deployment "
                          "claims this model, and the model name matches no known provider prefix)"));
    }
    provider = *detected;
    route = "model_prefix_detected";
  }
  core::log_event(core::LogLevel::Debug, kTarget, "morvel.chat.routing",
                  {{"model", request.model}, {"provider", display_name(*provider)}, {"route", route}});
  auto key = resolve_key(*this, *provider, request.api_key, "per-request api_key is empty or whitespace-only");
  if (!key) co_return std::unexpected(key.error());
  auto base = resolve_base(*this, *provider, request.base_url);
  if (!base) co_return std::unexpected(base.error());
  if (*provider == LlmProvider::Anthropic) {
    // Anthropic's content blocks have no audio form and the renderer adds none, so a turn with
    // audio is refused here instead of losing that part unnoticed.
    for (const auto& turn : request.messages) {
      if (!turn.content_parts) continue;
      for (const auto& part : *turn.content_parts) {
        if (std::holds_alternative<AudioPart>(part)) {
          co_return std::unexpected(LlmClientError::unsupported_content("Anthropic", "audio"));
        }
      }
    }
  }
  if (*provider == LlmProvider::HuggingFace) {
    co_return std::unexpected(LlmClientError::make(Kind::UnsupportedProvider,
                                                   "HuggingFace is embedding-only; use embed() instead of complete()"));
  }
  DirectRoad road = *provider == LlmProvider::Anthropic ? DirectRoad::Anthropic
                    : *provider == LlmProvider::Google  ? DirectRoad::Google
                                                        : DirectRoad::OpenAi;
  if (road == DirectRoad::Google) {
    // On this road alone the model name becomes part of the URL path; on the others it travels in
    // the body.
    if (auto ok = validate_short_name(request.model); !ok) {
      co_return std::unexpected(LlmClientError::make(Kind::ModelIdRejected, ok.error().message()));
    }
  }
  // Drawn before sending, so a failure of the random source costs no provider request. It is used
  // further down, as the id in the OpenAI request record.
  auto uuid = core::Uuid::new_v4();
  if (!uuid) {
    co_return std::unexpected(
        LlmClientError::make(Kind::Http, fmt::format("could not retrieve random bytes for uuid: {}", uuid.error())));
  }
  Prepared p;
  p.provider = *provider;
  switch (road) {
    case DirectRoad::OpenAi:
      // Ollama takes the plain request body; the other providers on this road go through
      // openai_body() and its model rules.
      p.url = *base + "/chat/completions";
      p.body = core::to_json(*provider == LlmProvider::Ollama ? OpenAiWire::request_body(request)
                                                              : openai_body(*this, request));
      openai_auth_header(*this, p.headers, *key);
      break;
    case DirectRoad::Anthropic:
      p.url = *base + "/messages";
      p.body = core::to_json(AnthropicWire::build_request(request));
      p.headers = {{"x-api-key", *key}, {"anthropic-version", "2023-06-01"}};
      break;
    case DirectRoad::Google:
      // Google's key goes into the query and not into a header, which is one reason run_attempts()
      // logs the masked URL only.
      p.url = fmt::format("{}/models/{}:generateContent?key={}", *base, request.model, *key);
      break;
  }
  if (road == DirectRoad::Google) p.body = core::to_json(GeminiWire::build_request(request));
  auto delivered = co_await run_attempts(*this, p);
  if (!delivered) co_return std::unexpected(delivered.error());
  auto deserialization = [](const MorvelError& e) { return LlmClientError::make(Kind::Deserialization, e.message()); };
  if (road == DirectRoad::Anthropic) {
    auto r = AnthropicWire::parse_response(delivered->body);
    if (!r) co_return std::unexpected(deserialization(r.error()));
    co_return ChatResult{std::move(*r), std::nullopt};
  }
  if (road == DirectRoad::Google) {
    auto r = GeminiWire::parse_response(delivered->body);
    if (!r) co_return std::unexpected(deserialization(r.error()));
    co_return ChatResult{std::move(*r), std::nullopt};
  }
  // Only OpenAI itself with bearer authentication yields a usage record. Servers that speak the
  // same wire, and clients using the "api-key" header, get their answer without one.
  if (*provider == LlmProvider::OpenAi && !api_key_header) {
    RequestRecord record;
    const auto& bytes = uuid->bytes();
    std::copy(bytes.begin(), bytes.end(), record.request_id.begin());
    // The attempt that succeeded, counted from 1: a request that went through on its first retry
    // records 2.
    record.attempt = delivered->attempt;
    auto r = OpenAiWire::parse_response_with_usage(delivered->body, record);
    if (!r) co_return std::unexpected(deserialization(r.error()));
    co_return ChatResult{std::move(r->first), r->second};
  }
  auto r = OpenAiWire::parse_response(delivered->body);
  if (!r) co_return std::unexpected(deserialization(r.error()));
  co_return ChatResult{std::move(*r), std::nullopt};
}

ChatStream LlmClient::chat_stream(const ChatRequest& request) const {
  if (auto ok = check_sampling(request); !ok) return ChatStream::refusal(ok.error());
  if (mock) {
    core::log_event(core::LogLevel::Debug, kTarget, "mock LLM provider: returning streaming mock tokens",
                    {{"model", request.model}});
    // Without a hook there is nothing to await, so the mock can answer at once and the pieces are
    // ready before next() is called.
    if (!governance) return ChatStream::pieces(mock_pieces(mock->complete(request).content));
    // The hook answers before the mock is asked, so a denied call leaves no trace in it.
    return ChatStream::deferred(
        [hook = governance, provider = mock, request]() -> asio::awaitable<std::expected<std::vector<std::string>, LlmClientError>> {
          if (auto refusal = co_await egress_refusal(hook, request.model)) co_return std::unexpected(*refusal);
          co_return mock_pieces(provider->complete(request).content);
        });
  }
  // Tested now so that a refused client prepares nothing, and once more in run_stream() when the
  // request is about to go out.
  if (auto refusal = posture_refusal(ungoverned)) return ChatStream::refusal(*refusal);
  auto plan = std::make_shared<StreamPlan>();
  plan->transport = transport_;
  plan->ungoverned = ungoverned;
  plan->timeout = timeout;
  plan->governance = governance;
  plan->model = request.model;
  if (const LlmDeployment* d = select_deployment(deployments, request.model)) {
    // The body is serialized while the request is at hand, so a problem with the model or its URL
    // appears as a refusal and not after a request was sent.
    auto planned = plan_deployment(*d, request, true);
    if (!planned) return ChatStream::refusal(planned.error());
    plan->deployment = true;
    plan->url = std::move(planned->url);
    plan->body = core::to_json(planned->body);
    plan->headers = std::move(planned->headers);
    plan->preset = d->preset;
    plan->wire = d->wire;
    plan->hosting = planned->hosting;
    plan->auth = d->auth;
  } else {
    std::optional<LlmProvider> provider = provider_override;
    if (!provider) {
      auto detected = detect_provider_from_model(request.model);
      if (!detected) return ChatStream::refusal(LlmClientError::make(Kind::UnsupportedProvider, request.model));
      provider = *detected;
    }
    auto key = resolve_key(*this, *provider, request.api_key, "per-request api_key is empty or whitespace-only");
    if (!key) return ChatStream::refusal(key.error());
    auto base = resolve_base(*this, *provider, request.base_url);
    if (!base) return ChatStream::refusal(base.error());
    plan->provider = *provider;
    Value body;
    switch (*provider) {
      case LlmProvider::Anthropic:
        body = AnthropicWire::build_request(request);
        // The wire builder makes a body for a single answer; the field turns it into a streaming
        // one. object_unchecked() relies on the builder having returned an object.
        body.object_unchecked().insert("stream", true);
        plan->url = *base + "/messages";
        plan->headers = {{"x-api-key", *key}, {"anthropic-version", "2023-06-01"}};
        break;
      case LlmProvider::Google:
        if (auto ok = validate_short_name(request.model); !ok) {
          return ChatStream::refusal(LlmClientError::make(Kind::ModelIdRejected, ok.error().message()));
        }
        body = GeminiWire::build_request(request);
        // alt=sse asks Google for event-stream lines. Without it the answer is a JSON array, which
        // splitting into lines cannot read.
        plan->url = fmt::format("{}/models/{}:streamGenerateContent?alt=sse&key={}", *base, request.model, *key);
        break;
      default:
        body = *provider == LlmProvider::Ollama ? OpenAiWire::request_body(request) : openai_body(*this, request);
        body.object_unchecked().insert("stream", true);
        // OpenAI-style servers leave token counts out of a stream unless this option asks for
        // them.
        if (include_stream_usage) {
          body.object_unchecked().insert("stream_options", Value(core::ValueMap{{"include_usage", true}}));
        }
        plan->url = *base + "/chat/completions";
        openai_auth_header(*this, plan->headers, *key);
        break;
    }
    plan->body = core::to_json(body);
  }
  plan->local = local_preset_target(*this, plan->url);
  // The plan is passed by value into the coroutine and shared with this lambda, so it lives as
  // long as either needs it.
  return ChatStream::deferred([plan]() { return run_stream(plan); });
}

asio::awaitable<std::expected<EmbeddingRows, LlmClientError>> LlmClient::embed(std::span<const std::string> texts,
                                                                              const EmbedRequest& request) const {
  // What the hook is told: the model if there is one, else the caller's governance target, else
  // the provider's name. It is never left blank for lack of a model.
  std::string target = request.model     ? *request.model
                       : request.governance_target ? *request.governance_target
                                                   : std::string(provider_value(request.provider));
  if (auto refusal = co_await egress_refusal(governance, std::move(target))) {
    co_return std::unexpected(*refusal);
  }
  if (auto refusal = posture_refusal(ungoverned)) co_return std::unexpected(*refusal);
  const LlmProvider provider = request.provider;
  auto key = resolve_key(*this, provider, request.api_key, "embed api_key is empty or whitespace-only");
  if (!key) co_return std::unexpected(key.error());
  auto base = resolve_base(*this, provider, request.base_url);
  if (!base) co_return std::unexpected(base.error());
  // Groups the providers by the shape of their request. Each case below either sets family or
  // leaves the function, so it is set by the time it is read.
  enum class Family : std::uint8_t { OpenAi, Google, Ollama, HuggingFace } family;
  switch (provider) {
    case LlmProvider::OpenAi:
    case LlmProvider::Mistral:
    case LlmProvider::Cohere: family = Family::OpenAi; break;
    case LlmProvider::Google: family = Family::Google; break;
    case LlmProvider::Ollama: family = Family::Ollama; break;
    case LlmProvider::HuggingFace: family = Family::HuggingFace; break;
    default:
      co_return std::unexpected(
          LlmClientError::make(Kind::UnsupportedProvider, fmt::format("{} does not support embeddings", display_name(provider))));
  }
  Prepared p;
  p.provider = provider;
  switch (family) {
    case Family::OpenAi: {
      core::ValueArray input;
      input.reserve(texts.size());
      for (const auto& t : texts) input.emplace_back(t);
      core::ValueMap body{{"input", Value(std::move(input))},
                          {"model", request.model.value_or("text-embedding-3-small")}};
      // Left out when unset, so the provider applies its own vector size.
      if (request.dimensions) body.insert("dimensions", *request.dimensions);
      if (request.user) body.insert("user", *request.user);
      p.url = *base + "/embeddings";
      p.body = core::to_json(body);
      p.headers.push_back({"Authorization", "Bearer " + *key});
      break;
    }
    case Family::Google: {
      std::string model = request.model.value_or("text-embedding-004");
      // Also covers the default name, which passes. The check belongs before the URL, where the
      // name becomes part of the path.
      if (auto ok = validate_short_name(model); !ok) {
        co_return std::unexpected(LlmClientError::make(Kind::ModelIdRejected, ok.error().message()));
      }
      p.url = fmt::format("{}/models/{}:batchEmbedContents?key={}", *base, model, *key);
      p.body = core::to_json(google_embed_body(model, texts, request.dimensions));
      break;
    }
    case Family::Ollama:
      // The embedding endpoint is Ollama's own and not the OpenAI-style one, so a base ending in
      // "/v1" loses that part first.
      p.url = strip_v1(*base) + "/api/embed";
      p.body = core::to_json(ollama_embed_body(request.model.value_or("nomic-embed-text"), texts));
      if (!key->empty()) p.headers.push_back({"Authorization", "Bearer " + *key});
      break;
    case Family::HuggingFace:
      // There is no default here, because the model is the path itself. Names such as "org/model"
      // pass the check, as '/' is allowed.
      if (!request.model) {
        co_return std::unexpected(
            LlmClientError::make(Kind::UnsupportedProvider, "HuggingFace embedding requires a model name"));
      }
      if (auto ok = validate_short_name(*request.model); !ok) {
        co_return std::unexpected(LlmClientError::make(Kind::ModelIdRejected, ok.error().message()));
      }
      p.url = fmt::format("{}/pipeline/feature-extraction/{}", *base, *request.model);
      p.body = core::to_json(huggingface_embed_body(texts));
      p.headers.push_back({"Authorization", "Bearer " + *key});
      break;
  }
  auto delivered = co_await run_attempts(*this, p);
  if (!delivered) co_return std::unexpected(delivered.error());
  // This parser already returns a client error, so its result is passed on directly; the other
  // three return a MorvelError that is wrapped below.
  if (family == Family::OpenAi) co_return parse_openai_embeddings(delivered->body);
  std::expected<EmbeddingRows, MorvelError> rows = family == Family::Google ? parse_google_embeddings(delivered->body)
                                                   : family == Family::Ollama
                                                       ? parse_ollama_embeddings(delivered->body)
                                                       : parse_huggingface_embeddings(delivered->body);
  if (!rows) co_return std::unexpected(LlmClientError::make(Kind::Deserialization, rows.error().message()));
  co_return std::move(*rows);
}

asio::awaitable<std::expected<std::vector<ModelEntry>, LlmClientError>> LlmClient::list_models() const {
  std::vector<ModelEntry> entries;
  // A mock lists nothing, but is refused under the posture like every client not opted out.
  if (auto refusal = posture_refusal(ungoverned)) co_return std::unexpected(*refusal);
  if (mock) co_return entries;
  // Asks those providers that have a key entry, in the map's order. A provider that fails is
  // logged and skipped, so the list can be partial or empty without an error; only a posture
  // refusal ends the call.
  for (const auto& [provider, key] : api_keys) {
    bool ollama = provider == LlmProvider::Ollama;
    bool listed = ollama || provider == LlmProvider::OpenAi || provider == LlmProvider::Mistral ||
                  provider == LlmProvider::Perplexity || provider == LlmProvider::Docker ||
                  provider == LlmProvider::DeepSeek;
    if (!listed) continue;
    std::string_view shown = display_name(provider);
    // Ollama lists its models at its own endpoint and needs no key, so both the path and the
    // Authorization header below depend on this flag.
    std::string target = ollama ? trim_slashes(strip_v1(base_url_for(provider))) + "/api/tags"
                                : trim_slashes(base_url_for(provider)) + "/models";
    core::log_event(core::LogLevel::Debug, kTarget, ollama ? "listing Ollama models" : "listing models",
                    {{"provider", shown}, {"url", mask(target)}});
    if (auto refusal = posture_refusal(ungoverned)) co_return std::unexpected(*refusal);
    http::Request request{"GET", target, {}, {}, ms_ceil(timeout)};
    if (!ollama) request.headers.push_back({"Authorization", "Bearer " + key});
    // One try per provider. A failure leads to the next provider and not to a back-off.
    Exchange ex = co_await send_blocking(transport_, std::move(request), local_preset_target(*this, target));
    std::optional<LlmClientError> failure;
    if (!ex.head_seen) {
      failure = ex.error->kind == http::ErrorKind::Timeout
                    ? LlmClientError::timeout(1, seconds(timeout), transport_text(*ex.error))
                    : LlmClientError::make(Kind::Http, transport_text(*ex.error));
    } else if (ex.status < 200 || ex.status > 299) {
      std::string body = ex.error ? std::string() : std::move(ex.body);
      failure = LlmClientError::api(std::string(shown), static_cast<std::uint16_t>(ex.status),
                                    redact_provider_error_text(mask(body)));
    } else if (ex.error) {
      failure = LlmClientError::make(Kind::Http, transport_text(*ex.error));
    }
    // Only a placeholder, since the type has no empty state. It is not read unless failure is
    // unset, and then it has been replaced.
    std::expected<Value, core::JsonError> parsed = std::unexpected(core::JsonError{});
    if (!failure) {
      parsed = core::read_json_value(ex.body);
      if (!parsed) failure = LlmClientError::make(Kind::Deserialization, parsed.error().to_string());
    }
    if (failure) {
      core::log_event(core::LogLevel::Warn, kTarget, "failed to list models from provider, skipping",
                      {{"provider", shown}, {"error", redact::mask_url_credentials(failure->message())}});
      continue;
    }
    const core::ValueMap* root = parsed->as_object();
    const Value* list = root ? root->get(ollama ? "models" : "data") : nullptr;
    // A well-formed answer of another shape adds nothing and logs nothing; this also guards
    // array_unchecked() below.
    if (list == nullptr || !list->is_array()) continue;
    for (const Value& element : list->array_unchecked()) {
      auto entry = ollama ? ollama_model_entry(element, shown) : openai_model_entry(element, shown);
      // An element that gives no entry is left out and the rest of the list is kept.
      if (entry) entries.push_back(std::move(*entry));
    }
  }
  co_return entries;
}

}  // namespace rudivir::morvel
