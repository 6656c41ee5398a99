// Model judges pinned to a model and a prompt revision: one criterion over one
// (query, answer, context) sample, answered "pass", "fail" or "pending" with a short
// rationale. Judgments are kept in a cache shared by every judge of one runner, keyed
// on everything that decides the answer, so a repeated question costs no model call.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "core/record.h"
#include "crypto/sha.h"
#include "distill/error.h"

namespace rudivir::morvel {
class LlmClient;
struct ChatRequest;
}  // namespace rudivir::morvel

namespace rudivir::distill::eval {

enum class Verdict : std::uint8_t { Pass, Fail, Pending };

struct Judgment {
  std::string rationale;
  Verdict verdict = Verdict::Pending;
  friend bool operator==(const Judgment&, const Judgment&) = default;
};

struct JudgeSample {
  std::string query;
  std::string answer;
  std::string context;
};

// The five metric judges of the eval runner, in runner and report order.
enum class EvalMetric : std::uint8_t { Faithfulness, Groundedness, ContextRelevance, AnswerRelevance, ContextRecall };
inline constexpr std::array kEvalMetrics{EvalMetric::Faithfulness, EvalMetric::Groundedness,
                                         EvalMetric::ContextRelevance, EvalMetric::AnswerRelevance,
                                         EvalMetric::ContextRecall};
// "faithfulness", "groundedness", "context-relevance", "answer-relevance", "context-recall".
std::string_view metric_name(EvalMetric metric) noexcept;
// "<name>-v1".
std::string_view metric_version(EvalMetric metric) noexcept;
std::string_view metric_prompt(EvalMetric metric) noexcept;

class JudgmentCache {
 public:
  virtual ~JudgmentCache() = default;
  virtual boost::asio::awaitable<std::optional<Judgment>> get(std::string key) = 0;
  virtual boost::asio::awaitable<void> put(std::string key, Judgment judgment) = 0;
};

// Unbounded, never expires; a put replaces what an equal key held.
class InMemoryJudgmentCache final : public JudgmentCache {
 public:
  boost::asio::awaitable<std::optional<Judgment>> get(std::string key) override;
  boost::asio::awaitable<void> put(std::string key, Judgment judgment) override;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Judgment> entries_;
};

inline constexpr std::int64_t kJudgeSeed = 42;

class LlmJudge {
 public:
  // One of the five metric judges.
  static std::expected<LlmJudge, DistillError> create(EvalMetric metric, std::shared_ptr<const morvel::LlmClient> client,
                                                      std::string model, std::shared_ptr<JudgmentCache> cache);
  // Any criterion. Model, version and prompt must be non-blank (checked in that order).
  static std::expected<LlmJudge, DistillError> create(std::string model, std::string version,
                                                      std::string system_prompt,
                                                      std::shared_ptr<const morvel::LlmClient> client,
                                                      std::shared_ptr<JudgmentCache> cache);

  const std::string& model() const noexcept { return model_; }
  const std::string& version() const noexcept { return version_; }
  const std::string& system_prompt() const noexcept { return system_prompt_; }
  const std::shared_ptr<JudgmentCache>& cache() const noexcept { return cache_; }

  // A cached judgment, else one model call; failures are LlmJudgeFailed and store nothing.
  boost::asio::awaitable<std::expected<Judgment, DistillError>> judge(JudgeSample sample) const;

 private:
  LlmJudge(std::string model, std::string version, std::string system_prompt,
           std::shared_ptr<const morvel::LlmClient> client, std::shared_ptr<JudgmentCache> cache)
      : model_(std::move(model)),
        version_(std::move(version)),
        system_prompt_(std::move(system_prompt)),
        client_(std::move(client)),
        cache_(std::move(cache)),
        key_prefix_(make_key_prefix(model_, version_, system_prompt_)) {}
  static std::shared_ptr<const crypto::Sha256Hasher> make_key_prefix(std::string_view model, std::string_view version,
                                                                      std::string_view system_prompt);
  friend std::string judgment_cache_key(const LlmJudge& judge, const JudgeSample& sample);

  std::string model_;
  std::string version_;
  std::string system_prompt_;
  std::shared_ptr<const morvel::LlmClient> client_;
  std::shared_ptr<JudgmentCache> cache_;
  // The cache key's digest over the judge's own fields, which every key starts with.
  std::shared_ptr<const crypto::Sha256Hasher> key_prefix_;
};

// "judge:v1:" + hex SHA-256 over model, version, prompt, query, answer, context, each
// as its byte length (u64 little-endian) then its bytes.
std::string judgment_cache_key(const LlmJudge& judge, const JudgeSample& sample);

// "QUERY:\n<q>\n\nANSWER:\n<a>\n\nCONTEXT:\n<c>".
std::string judge_user_message(const JudgeSample& sample);
// What the judges and the seeder send: one user message, the system instruction and seed
// 42; no response format, temperature, token limit or any other option.
morvel::ChatRequest eval_chat_request(std::string model, std::string system_instruction, std::string user_message);

}  // namespace rudivir::distill::eval

template <>
struct rudivir::core::EnumTraits<rudivir::distill::eval::Verdict> {
  using V = rudivir::distill::eval::Verdict;
  static constexpr std::string_view name = "Verdict";
  static constexpr std::array variants{std::pair{V::Pass, std::string_view("pass")},
                                       std::pair{V::Fail, std::string_view("fail")},
                                       std::pair{V::Pending, std::string_view("pending")}};
};
