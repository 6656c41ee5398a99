/*
 * Asks a model for JSON of a given type and asks again when the answer cannot be read. The public
 * calls differ in the parse function they pass to call_structured_as, which keeps the call and the
 * result slot in its frame and leaves the attempts to run_structured. Each attempt builds a
 * request, passes the governance gate, calls the client, strips a code fence and tries the reader.
 * A reading error goes into the next request; a gate or client error ends the call.
 */
#include "morvel_executor_core/structured_call.h"

#include <fmt/format.h>

#include <functional>
#include <utility>

#include "core/json.h"
#include "morvel/llm/client.h"
#include "morvel/outbound_effect.h"
#include "redact/url_mask.h"
#include "utf8/utf8.h"

namespace rudivir::morvel_executor_core {

namespace {

namespace asio = boost::asio;
using morvel::ConversationTurn;
using morvel::MessageRole;

constexpr std::string_view kFence = "```";
constexpr std::string_view kJsonFence = "```json";

std::string trimmed(std::string_view text) { return std::string(utf8::trim_white_space(text)); }

// Reads the stripped answer into the caller's value; the reader's error otherwise.
using AnswerReader = std::function<std::optional<core::JsonError>(std::string_view)>;

// Both parameters are references held across suspensions, so the awaiting frame must own what they
// refer to, as call_structured_as does.
asio::awaitable<std::expected<void, ExecutorError>> run_structured(const StructuredCall& call,
                                                                   const AnswerReader& read) {
  // Owns the text that schema_text may point into, so it has to outlive the loop.
  std::string written;
  std::string_view schema_text = call.schema_text;
  if (schema_text.empty()) {
    written = core::to_json_pretty(call.response_schema);
    schema_text = written;
  }
  std::optional<std::string> last_error;
  for (std::uint32_t attempt = 0;; ++attempt) {
    // Built afresh from the original prompt and the latest error, so errors of earlier attempts do
    // not pile up in the prompt.
    morvel::ChatRequest request = structured_request(call, schema_text, last_error);

    morvel::OutboundEffect effect;
    effect.kind = morvel::OutboundEffectKind::LlmCall;
    effect.model = request.model;
    {
      // Judged again for each attempt, so a retry can be refused after an earlier call was
      // allowed.
      auto gating = morvel::outbound_effect_guard(call.client->governance, effect);
      const morvel::OutboundGate gate = co_await std::move(gating);
      if (!gate.allowed()) {
        co_return std::unexpected(
            ExecutorError::make(ExecutorError::Kind::GovernanceViolation, gate.error ? gate.error->message() : ""));
      }
    }

    auto chatting = call.client->chat(request);
    auto answer = co_await std::move(chatting);
    if (!answer) co_return std::unexpected(ExecutorError::make(ExecutorError::Kind::LlmCall, answer.error().message()));

    const std::string text = strip_code_fences(answer->content);
    std::optional<core::JsonError> error = read(text);
    if (!error) co_return std::expected<void, ExecutorError>{};
    last_error = fmt::format("attempt {}: parse error: {}", attempt + 1, error->to_string());
    // Tested after the reading, so a limit of 0 still makes one call, and last_error is set
    // whenever the loop is left here. With a limit of 2, attempts 0, 1 and 2 run.
    if (attempt >= call.retry_limit) break;
  }
  co_return std::unexpected(ExecutorError::structured_output(call.retry_limit, std::move(*last_error)));
}

// Takes the call by value so that the coroutine frame owns it; the wrappers below just return this
// coroutine and are gone before it finishes. The reader writes to out by reference, which holds
// because this frame waits for run_structured.
template <class T>
asio::awaitable<std::expected<T, ExecutorError>> call_structured_as(
    StructuredCall call, std::expected<T, core::JsonError> (*parse)(std::string_view)) {
  T out{};
  AnswerReader read = [&out, parse](std::string_view text) -> std::optional<core::JsonError> {
    auto value = parse(text);
    if (!value) return std::move(value.error());
    out = std::move(*value);
    return std::nullopt;
  };
  auto running = run_structured(call, read);
  auto done = co_await std::move(running);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::move(out);
}

}  // namespace

asio::awaitable<std::expected<core::JsonText, ExecutorError>> call_structured_value(StructuredCall call) {
  return call_structured_as<core::JsonText>(std::move(call), &core::record_from_json<core::JsonText>);
}
asio::awaitable<std::expected<core::Value, ExecutorError>> call_structured_parsed(StructuredCall call) {
  return call_structured_as<core::Value>(std::move(call), &core::read_json_value);
}
asio::awaitable<std::expected<RecompositionResult, ExecutorError>> call_structured_recomposition(StructuredCall call) {
  return call_structured_as<RecompositionResult>(std::move(call), &core::record_from_json<RecompositionResult>);
}
asio::awaitable<std::expected<DesignedAgentSpec, ExecutorError>> call_structured_design(StructuredCall call) {
  return call_structured_as<DesignedAgentSpec>(std::move(call), &core::record_from_json<DesignedAgentSpec>);
}

morvel::ChatRequest structured_request(const StructuredCall& call, std::string_view schema_text,
                                       const std::optional<std::string>& last_error) {
  morvel::ChatRequest request;
  request.model = call.model.value_or("");
  if (call.system_prompt) request.messages.push_back(ConversationTurn::text(MessageRole::System, *call.system_prompt));
  std::string user =
      last_error ? fmt::format("{}\n\nYour previous response failed to parse: {}\n\nRespond with valid JSON conforming "
                               "to this schema:\n{}",
                               call.prompt, *last_error, schema_text)
                 : fmt::format("{}\n\nRespond with valid JSON conforming to this schema:\n{}", call.prompt, schema_text);
  request.messages.push_back(ConversationTurn::text(MessageRole::User, std::move(user)));
  request.seed = kStructuredCallSeed;
  return request;
}

std::string strip_code_fences(std::string_view answer) {
  const std::string_view t = utf8::trim_white_space(answer);
  if (t.size() < 3) return std::string(t);
  // Takes the length of the opening marker and gives the trimmed inside, or nothing without a
  // closing fence. The size test keeps a lone opening fence from serving as its own end. For
  // "```json\n{}\n```", 14 bytes with open 7, the 4 bytes from offset 7 are cut out and trimmed to
  // "{}".
  auto unwrap = [&](std::size_t open) -> std::optional<std::string> {
    const std::string_view rest = t.substr(open);
    if (rest.size() >= 3 && t.ends_with(kFence)) return trimmed(t.substr(open, t.size() - open - 3));
    // Text after the closing fence ends up here. The search covers just the part behind the
    // opening marker, so that marker is not found again.
    const std::size_t last = rest.rfind(kFence);
    if (last != std::string_view::npos) return trimmed(rest.substr(0, last));
    return std::nullopt;
  };
  // Tried before the plain fence, which matches the same text and would leave "json" in front of
  // the value.
  if (t.size() >= kJsonFence.size() && t.starts_with(kJsonFence)) {
    if (auto inner = unwrap(kJsonFence.size())) return std::move(*inner);
  }
  if (t.starts_with(kFence)) {
    if (auto inner = unwrap(kFence.size())) return std::move(*inner);
  }
  return std::string(t);
}

std::string redacted_llm_error(const morvel::LlmClientError& error) {
  return redact::mask_url_credentials(error.message());
}

}  // namespace rudivir::morvel_executor_core
