// The distillation pass: one model call per document asks for semantic clusters with
// plain-language descriptions, an accountability anchor each and byte spans, plus
// boilerplate spans to drop; the replies are validated against their documents and become
// one DistillOutcome. With require_legible_descriptions each document's descriptions then
// go through the legibility judge. Nothing durable is written here.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "distill/error.h"
#include "distill/outcome.h"

namespace rudivir::morvel {
class LlmClient;
struct ChatRequest;
}  // namespace rudivir::morvel

namespace rudivir::distill {

struct SourceDoc {
  std::string source_id;
  std::string locator;  // shown to the model and copied into source references, never read
  std::string content;  // reply spans are byte offsets into it
};

struct DistillConfig {
  // Carried for the fallback chunker, which has no behaviour yet.
  std::uint64_t fallback_chunk_tokens = 512;
  bool enable_fallback_chunker = true;
  bool require_legible_descriptions = false;
};

// The client and model the pass and the judge share.
struct PassContext {
  std::shared_ptr<const morvel::LlmClient> client;
  std::string model;
};

inline constexpr std::int64_t kDistillSeed = 42;
extern const std::string_view kDistillSystemPrompt;
extern const std::string_view kLegibilityJudgeSystemPrompt;

// A span that passed validate_span, and the boilerplate spans of the pass (only their
// number survives into the outcome).
struct BoilerplateSpan {
  std::string source_id;
  std::string locator;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// Parsed model replies.
struct LlmSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};
struct LlmCluster {
  std::string description;
  std::string anchor;
  std::vector<LlmSpan> chunks;
};
struct LlmDistillResponse {
  std::vector<LlmCluster> clusters;
  std::vector<LlmSpan> boilerplate;
};

// None when the span is valid, else the refusal text.
std::optional<std::string> validate_span(const SourceDoc& doc, std::uint64_t start, std::uint64_t end);

// Appends one document's clusters, chunks, anchors and boilerplate; returns the document's
// descriptions in cluster order, or the Pass error of the first failing rule.
std::expected<std::vector<std::string>, DistillError> materialize_clusters(const SourceDoc& doc,
                                                                            const LlmDistillResponse& reply,
                                                                            DistillOutcome& outcome,
                                                                            std::vector<BoilerplateSpan>& boilerplate,
                                                                            std::uint64_t& distilled_clusters);

// The chat request both calls send: one user message, the system prompt, seed 42, a
// JSON-object reply; nothing else set.
morvel::ChatRequest distill_chat_request(std::string model, std::string system_prompt, std::string user_message);
// "Source id: <id>\nLocator: <locator>\n---\n<content>".
std::string distill_user_message(const SourceDoc& doc);
// "Descriptions to judge (in order):\n0. <a>\n1. <b>\n".
std::string legibility_user_message(const std::vector<std::string>& descriptions);

boost::asio::awaitable<std::expected<void, DistillError>> judge_legibility(PassContext context, std::string source_id,
                                                                           std::vector<std::string> descriptions);

// One model call per document, strictly in order; the first error ends the pass and no
// partial outcome is returned. An empty list makes no call.
boost::asio::awaitable<std::expected<DistillOutcome, DistillError>> run_distill_pass(PassContext context,
                                                                                    std::vector<SourceDoc> documents,
                                                                                    DistillConfig config);

// The outcome and, per chunk, the position of the document it was cut from: two
// documents may share a source id, and a chunk's content comes from its own.
struct PassResult {
  DistillOutcome outcome;
  std::vector<std::size_t> chunk_documents;
};
boost::asio::awaitable<std::expected<PassResult, DistillError>> run_distill_pass_with_positions(
    PassContext context, std::vector<SourceDoc> documents, DistillConfig config);

}  // namespace rudivir::distill
