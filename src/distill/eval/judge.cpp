/*
 * Asks a chat model for a verdict on one sample and remembers the answer. A judge is built once
 * with a fixed model, version and prompt, whose hash state is kept; each question continues that
 * state with the sample's fields to form the cache key. A hit ends the call, while a miss builds
 * the request, parses the JSON object in the reply and stores the judgment. Errors are returned
 * before the store, so asking again after one reaches the model again.
 */
#include "distill/eval/judge.h"

#include <utility>

#include "crypto/hex.h"
#include "crypto/sha.h"
#include "distill/eval/prompts.h"
#include "distill/internal/credentials.h"
#include "distill/outcome.h"
#include "morvel/llm/client.h"
#include "utf8/utf8.h"

namespace rudivir::distill::eval {

namespace {

// The model's reply: "verdict" required, "rationale" empty when absent.
struct RawVerdict {
  // This default does not stand in for a missing verdict: the field is required, so a reply
  // without it fails to parse.
  Verdict verdict = Verdict::Pending;
  std::string rationale;
};

// All judge errors built here share this one kind, which the harness reads as worth retrying.
DistillError judge_failed(std::string text) { return {DistillError::Kind::LlmJudgeFailed, std::move(text)}; }

bool blank(std::string_view text) noexcept { return utf8::trim_white_space(text).empty(); }

}  // namespace

}  // namespace rudivir::distill::eval

// The specialization has to appear before record_from_json is first used with RawVerdict, so it
// sits between two openings of the namespace.
template <>
struct rudivir::core::RecordTraits<rudivir::distill::eval::RawVerdict> {
  using R = rudivir::distill::eval::RawVerdict;
  static constexpr std::string_view name = "RawVerdict";
  static constexpr auto fields =
      std::make_tuple(field("verdict", &R::verdict), field_default("rationale", &R::rationale));
};

namespace rudivir::distill::eval {

std::string_view metric_name(EvalMetric metric) noexcept {
  switch (metric) {
    case EvalMetric::Faithfulness: return "faithfulness";
    case EvalMetric::Groundedness: return "groundedness";
    case EvalMetric::ContextRelevance: return "context-relevance";
    case EvalMetric::AnswerRelevance: return "answer-relevance";
    case EvalMetric::ContextRecall: return "context-recall";
  }
  return {};
}

// The version is hashed into every cache key, so changing one separates new judgments from those
// stored under the old label.
std::string_view metric_version(EvalMetric metric) noexcept {
  switch (metric) {
    case EvalMetric::Faithfulness: return "faithfulness-v1";
    case EvalMetric::Groundedness: return "groundedness-v1";
    case EvalMetric::ContextRelevance: return "context-relevance-v1";
    case EvalMetric::AnswerRelevance: return "answer-relevance-v1";
    case EvalMetric::ContextRecall: return "context-recall-v1";
  }
  return {};
}

std::string_view metric_prompt(EvalMetric metric) noexcept {
  switch (metric) {
    case EvalMetric::Faithfulness: return kFaithfulnessPrompt;
    case EvalMetric::Groundedness: return kGroundednessPrompt;
    case EvalMetric::ContextRelevance: return kContextRelevancePrompt;
    case EvalMetric::AnswerRelevance: return kAnswerRelevancePrompt;
    case EvalMetric::ContextRecall: return kContextRecallPrompt;
  }
  return {};
}

// The key is taken by value because a lazily started coroutine runs its body only when awaited, by
// which time a referenced argument might be gone.
boost::asio::awaitable<std::optional<Judgment>> InMemoryJudgmentCache::get(std::string key) {
  std::optional<Judgment> found;
  {
    // The inner scope copies the entry out under the lock and releases it before the coroutine
    // returns.
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(key); it != entries_.end()) found = it->second;
  }
  co_return found;
}

boost::asio::awaitable<void> InMemoryJudgmentCache::put(std::string key, Judgment judgment) {
  std::lock_guard lock(mutex_);
  // Two judges that miss on the same key at once may both store; the later one replaces the
  // earlier.
  entries_.insert_or_assign(std::move(key), std::move(judgment));
  co_return;
}

std::size_t InMemoryJudgmentCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// Goes through the general overload, so a blank model is rejected in the same way.
std::expected<LlmJudge, DistillError> LlmJudge::create(EvalMetric metric,
                                                       std::shared_ptr<const morvel::LlmClient> client,
                                                       std::string model, std::shared_ptr<JudgmentCache> cache) {
  return create(std::move(model), std::string(metric_version(metric)), std::string(metric_prompt(metric)),
                std::move(client), std::move(cache));
}

std::expected<LlmJudge, DistillError> LlmJudge::create(std::string model, std::string version,
                                                       std::string system_prompt,
                                                       std::shared_ptr<const morvel::LlmClient> client,
                                                       std::shared_ptr<JudgmentCache> cache) {
  // Whitespace alone counts as blank, and the first failing check decides the message.
  if (blank(model)) return std::unexpected(judge_failed("llm judge model is empty (must be supplied from .env, never hardcoded)"));
  if (blank(version)) return std::unexpected(judge_failed("llm judge version is empty (the judge must be model+version pinned)"));
  if (blank(system_prompt)) {
    return std::unexpected(judge_failed("llm judge system prompt is empty (a metric-specific prompt is required)"));
  }
  return LlmJudge(std::move(model), std::move(version), std::move(system_prompt), std::move(client), std::move(cache));
}

namespace {

// A field of the key's pre-image: its byte length (u64 little-endian), then its bytes.
void append_key_field(std::string& buffer, std::string_view field) {
  const std::uint64_t length = field.size();
  // Writes the low byte first: length 300 becomes 2c 01 followed by six zero bytes. The shifts
  // make the result independent of the machine's byte order.
  for (std::size_t i = 0; i < 8; ++i) buffer += static_cast<char>((length >> (8 * i)) & 0xff);
  // The length in front keeps field borders distinct: without it, the fields "ab", "c" and "a",
  // "bc" would hash alike.
  buffer += field;
}

}  // namespace

// The constructor calls this with members it has just initialised, so key_prefix_ must stay
// declared after model, version and prompt. The state is left unfinished so that keys can continue
// from it, and copies of a judge share it.
std::shared_ptr<const crypto::Sha256Hasher> LlmJudge::make_key_prefix(std::string_view model, std::string_view version,
                                                                       std::string_view system_prompt) {
  std::string buffer;
  for (std::string_view field : {model, version, system_prompt}) append_key_field(buffer, field);
  auto prefix = std::make_shared<crypto::Sha256Hasher>();
  prefix->update(std::string_view(buffer));
  return prefix;
}

std::string judgment_cache_key(const LlmJudge& judge, const JudgeSample& sample) {
  // The judge's fields were hashed once, at its creation; each key goes on from there with
  // one digest context and one buffer per thread.
  thread_local crypto::Sha256Hasher hasher;
  // Reused by every call on this thread, which works because the function is not a coroutine. A
  // suspension between the clear and the finished digest would let another call overwrite both
  // objects.
  thread_local std::string buffer;
  buffer.clear();
  for (std::string_view field : {std::string_view(sample.query), std::string_view(sample.answer),
                                 std::string_view(sample.context)})
    append_key_field(buffer, field);
  // Loads the judge's stored state into the thread's hasher; the shared prefix is const and stays
  // as it was. The sample's fields must follow in the order query, answer, context, or the same
  // question would get another key.
  hasher.restart_from(*judge.key_prefix_);
  hasher.update(std::string_view(buffer));
  const auto digest = hasher.finish();
  std::string key;
  // Nine characters of prefix plus two hex digits for each of the 32 digest bytes.
  key.reserve(9 + 64);
  key = "judge:v1:";
  for (auto byte : digest) crypto::append_hex(key, byte);
  return key;
}

std::string judge_user_message(const JudgeSample& sample) {
  std::string out;
  // The three headings take 28 characters, so the message fits without growing the buffer.
  out.reserve(sample.query.size() + sample.answer.size() + sample.context.size() + 30);
  out += "QUERY:\n";
  out += sample.query;
  out += "\n\nANSWER:\n";
  out += sample.answer;
  out += "\n\nCONTEXT:\n";
  out += sample.context;
  return out;
}

morvel::ChatRequest eval_chat_request(std::string model, std::string system_instruction, std::string user_message) {
  morvel::ChatRequest request;
  request.model = std::move(model);
  request.messages.push_back(morvel::ConversationTurn::text(morvel::MessageRole::User, std::move(user_message)));
  request.system_prompt = std::move(system_instruction);
  // A fixed seed asks for repeatable answers as far as the model supports it.
  request.seed = kJudgeSeed;
  return request;
}

boost::asio::awaitable<std::expected<Judgment, DistillError>> LlmJudge::judge(JudgeSample sample) const {
  // The key is passed to the lookup as a copy, because the store at the end still needs it.
  std::string key = judgment_cache_key(*this, sample);
  if (auto hit = co_await cache_->get(key)) co_return std::move(*hit);

  std::string system = system_prompt_;
  system += "\n\n";
  system += kJudgeReplyInstructions;
  const auto request = eval_chat_request(model_, std::move(system), judge_user_message(sample));
  auto asking = client_->chat(request);
  auto reply = co_await std::move(asking);
  if (!reply) {
    co_return std::unexpected(
        judge_failed("llm-judge call failed: " + internal::client_error_text(*client_, reply.error())));
  }
  // Looks for the object inside the reply, so the content need not be bare JSON.
  const auto object = extract_json_object(reply->content);
  if (!object) co_return std::unexpected(judge_failed("llm-judge response contained no JSON object"));
  auto parsed = core::record_from_json<RawVerdict>(*object);
  // Covers an unknown verdict word as well: only "pass", "fail" and "pending" are declared for the
  // enum.
  if (!parsed) {
    co_return std::unexpected(
        judge_failed("llm-judge response was not the expected JSON: " + parsed.error().to_string()));
  }
  Judgment judgment{std::move(parsed->rationale), parsed->verdict};
  // Pending is stored like the other verdicts, so while the entry lasts the same question gets
  // pending back without a model call.
  co_await cache_->put(std::move(key), judgment);
  co_return judgment;
}

}  // namespace rudivir::distill::eval
