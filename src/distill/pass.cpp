/*
 * Asks a language model to split documents into described clusters of byte ranges, checks the
 * replies and gathers them into one outcome. For one document at a time the pass builds a request,
 * awaits the reply, parses its JSON through the record traits below and hands it to
 * materialize_clusters. That step appends to an outcome, a boilerplate list and a counter that
 * live across the loop, so chunks stand in document order, then cluster order. If configured, the
 * judge sees a document's descriptions before the next document is sent.
 */
#include "distill/pass.h"

#include <fmt/format.h>

#include "core/record.h"
#include "distill/internal/credentials.h"
#include "morvel/llm/client.h"

namespace rudivir::distill {

// The keys named here have to match the field names in the RecordTraits of LlmDistillResponse,
// LlmCluster and LlmSpan, since the reply is parsed by those names. The byte offsets and the rule
// of at least one chunk are enforced by validate_span and materialize_clusters, so the wording and
// those checks must change together.
const std::string_view kDistillSystemPrompt =
    "You are a knowledge-distillation agent performing topology-aware agentic chunking. Read the raw document and "
    "identify its SEMANTIC clusters \u2014 groups of passages that form one coherent unit of meaning. For EACH "
    "cluster author a plain-language description written for a NON-CODER domain expert: it must be retrievable AND "
    "legible, translating every technical term into ordinary words. Separately identify spans that are boilerplate "
    "(navigation, licence headers, repeated furniture) to drop from the index. Reply with ONLY a JSON object of the "
    "exact shape: {\"clusters\":[{\"description\":\"<plain-language>\",\"anchor\":\"<spec-path \u00a7heading OR "
    "artifact-path + symbol>\",\"chunks\":[{\"start\":<byte>,\"end\":<byte>}]}],\"boilerplate\":[{\"start\":<byte>,"
    "\"end\":<byte>}]}. Every start/end is a half-open [start,end) BYTE offset into the document. Each cluster MUST "
    "have at least one chunk. Do not include commentary outside the JSON.";

const std::string_view kLegibilityJudgeSystemPrompt =
    "You are a legibility judge for a non-coder domain expert. You are given an ordered list of cluster "
    "descriptions. For EACH, decide whether it is written in plain language a non-coder can act on \u2014 every "
    "technical term translated, no opaque jargon. Reply with ONLY a JSON object of the exact shape: "
    "{\"verdicts\":[{\"legible\":<true|false>,\"reason\":\"<short>\"}]} with one verdict per description, in the "
    "SAME order. Do not include commentary outside the JSON.";

namespace {

struct LlmLegibilityVerdict {
  bool legible = false;
  std::string reason;  // read, not used
};
struct LlmLegibilityVerdicts {
  std::vector<LlmLegibilityVerdict> verdicts;
};

// UTF-8 continuation bytes have the form 10xxxxxx, that is 0x80 to 0xBF. A cut just before one
// would split a character: é is C3 A9, and an offset pointing at A9 lies inside it.
bool continuation_byte(unsigned char c) noexcept { return c >= 0x80 && c <= 0xBF; }

}  // namespace
}  // namespace rudivir::distill

// These specialisations stand outside rudivir::distill because C++ wants an explicit
// specialisation in a namespace that encloses the primary template, here rudivir::core. They also
// have to come before the first record_from_json call on these types further down.
template <>
struct rudivir::core::RecordTraits<rudivir::distill::LlmSpan> {
  using T = rudivir::distill::LlmSpan;
  static constexpr std::string_view name = "LlmSpan";
  static constexpr auto fields = std::make_tuple(field("start", &T::start), field("end", &T::end));
};
template <>
struct rudivir::core::RecordTraits<rudivir::distill::LlmCluster> {
  using T = rudivir::distill::LlmCluster;
  static constexpr std::string_view name = "LlmCluster";
  static constexpr auto fields =
      std::make_tuple(field("description", &T::description), field("anchor", &T::anchor), field("chunks", &T::chunks));
};
template <>
struct rudivir::core::RecordTraits<rudivir::distill::LlmDistillResponse> {
  using T = rudivir::distill::LlmDistillResponse;
  static constexpr std::string_view name = "LlmDistillResponse";
  static constexpr auto fields =
      std::make_tuple(field("clusters", &T::clusters), field_default("boilerplate", &T::boilerplate));
};
template <>
struct rudivir::core::RecordTraits<rudivir::distill::LlmLegibilityVerdict> {
  using T = rudivir::distill::LlmLegibilityVerdict;
  static constexpr std::string_view name = "LlmLegibilityVerdict";
  static constexpr auto fields = std::make_tuple(field("legible", &T::legible), field_default("reason", &T::reason));
};
template <>
struct rudivir::core::RecordTraits<rudivir::distill::LlmLegibilityVerdicts> {
  using T = rudivir::distill::LlmLegibilityVerdicts;
  static constexpr std::string_view name = "LlmLegibilityVerdicts";
  static constexpr auto fields = std::make_tuple(field("verdicts", &T::verdicts));
};

namespace rudivir::distill {

std::optional<std::string> validate_span(const SourceDoc& doc, std::uint64_t start, std::uint64_t end) {
  const std::uint64_t n = doc.content.size();
  if (start >= end) {
    return fmt::format("invalid span [{}, {}) for source '{}': start must be < end", start, end, doc.source_id);
  }
  // An end equal to n is allowed because the range is half-open. Together with the check above
  // this also puts start below n, which the byte reads further down depend on.
  if (end > n) {
    return fmt::format("span [{}, {}) for source '{}' exceeds content length {}", start, end, doc.source_id, n);
  }
  const auto at = [&](std::uint64_t i) { return static_cast<unsigned char>(doc.content[i]); };
  // Tests the two cuts, not the bytes between them. at(end) is read only when end < n, as end == n
  // has no byte to look at. With the three bytes 61 C3 A9 as content, [0, 2) is refused because
  // byte 2 is a continuation byte, while [0, 1), [1, 3) and [0, 3) pass.
  if ((start > 0 && continuation_byte(at(start))) || (end < n && continuation_byte(at(end)))) {
    return fmt::format("span [{}, {}) for source '{}' is not on a UTF-8 char boundary", start, end, doc.source_id);
  }
  return std::nullopt;
}

// Appends as it goes, without rolling back: on a refusal the earlier clusters, and the earlier
// chunks of the failing one, remain in outcome. A caller must therefore drop the outcome after an
// error, as run_distill_pass_with_positions does.
std::expected<std::vector<std::string>, DistillError> materialize_clusters(const SourceDoc& doc,
                                                                            const LlmDistillResponse& reply,
                                                                            DistillOutcome& outcome,
                                                                            std::vector<BoilerplateSpan>& boilerplate,
                                                                            std::uint64_t& distilled_clusters) {
  std::vector<std::string> descriptions;
  descriptions.reserve(reply.clusters.size());
  for (std::size_t i = 0; i < reply.clusters.size(); ++i) {
    const auto& cluster = reply.clusters[i];
    if (cluster.chunks.empty()) {
      return std::unexpected(DistillError::pass(
          fmt::format("cluster {} of source '{}' has no backing chunk (\u00a74 unbacked anchor)", i, doc.source_id)));
    }
    ClusterDescription description;
    // Ids are built from the source id and the position in this reply, starting at 0: the first
    // cluster of source "a" becomes a::cluster::0 and its second chunk a::distilled::0::1.
    // Reordering the clusters of a reply would change their ids.
    description.cluster_id = fmt::format("{}::cluster::{}", doc.source_id, i);
    description.description = cluster.description;
    description.chunk_refs.reserve(cluster.chunks.size());
    for (std::size_t j = 0; j < cluster.chunks.size(); ++j) {
      const auto& span = cluster.chunks[j];
      if (auto refused = validate_span(doc, span.start, span.end)) {
        return std::unexpected(DistillError::pass(std::move(*refused)));
      }
      DistilledChunk chunk;
      chunk.chunk_id = fmt::format("{}::distilled::{}::{}", doc.source_id, i, j);
      chunk.source_ref = SourceRef{doc.source_id, doc.locator, SourceSpan{span.start, span.end}};
      chunk.anchors.push_back(AnchorRef{cluster.anchor, AnchorOrigin::Distilled});
      // The id has to be copied before the next line moves the chunk away.
      description.chunk_refs.push_back(chunk.chunk_id);
      outcome.chunks.push_back(std::move(chunk));
    }
    outcome.descriptions.push_back(std::move(description));
    outcome.anchors.push_back(AnchorRef{cluster.anchor, AnchorOrigin::Distilled});
    descriptions.push_back(cluster.description);
    ++distilled_clusters;
  }
  for (const auto& span : reply.boilerplate) {
    if (auto refused = validate_span(doc, span.start, span.end)) {
      return std::unexpected(DistillError::pass(std::move(*refused)));
    }
    boilerplate.push_back(BoilerplateSpan{doc.source_id, doc.locator, span.start, span.end});
  }
  return descriptions;
}

morvel::ChatRequest distill_chat_request(std::string model, std::string system_prompt, std::string user_message) {
  morvel::ChatRequest request;
  request.model = std::move(model);
  request.messages.push_back(morvel::ConversationTurn::text(morvel::MessageRole::User, std::move(user_message)));
  request.system_prompt = std::move(system_prompt);
  request.seed = kDistillSeed;
  request.response_format = morvel::ResponseFormat{};  // JSON object
  return request;
}

std::string distill_user_message(const SourceDoc& doc) {
  std::string out;
  // 26 is the length of the three fixed pieces: 11 for the first label, 10 for the second with its
  // line break, 5 for the separator. The buffer then needs no growth while the content is
  // appended; changed labels need a changed number.
  out.reserve(doc.source_id.size() + doc.locator.size() + doc.content.size() + 26);
  out += "Source id: ";
  out += doc.source_id;
  out += "\nLocator: ";
  out += doc.locator;
  out += "\n---\n";
  // The content goes in unaltered, since the offsets in the reply are checked against doc.content
  // alone. Offset 0 means the first byte after the separator, not the start of this message.
  out += doc.content;
  return out;
}

std::string legibility_user_message(const std::vector<std::string>& descriptions) {
  std::string out = "Descriptions to judge (in order):\n";
  for (std::size_t k = 0; k < descriptions.size(); ++k) {
    out += std::to_string(k);
    out += ". ";
    out += descriptions[k];
    out += '\n';
  }
  return out;
}

// Parameters are taken by value because the coroutine suspends in the chat call, and a reference
// could by then point at something already destroyed.
boost::asio::awaitable<std::expected<void, DistillError>> judge_legibility(PassContext context, std::string source_id,
                                                                           std::vector<std::string> descriptions) {
  const auto request = distill_chat_request(context.model, std::string(kLegibilityJudgeSystemPrompt),
                                            legibility_user_message(descriptions));
  auto asking = context.client->chat(request);
  auto reply = co_await std::move(asking);
  if (!reply) {
    co_return std::unexpected(DistillError::pass("legibility-judge LLM call failed: " + internal::client_error_text(*context.client, reply.error())));
  }
  const auto object = extract_json_object(reply->content);
  if (!object) co_return std::unexpected(DistillError::pass("LLM response contained no JSON object"));
  auto parsed = core::record_from_json<LlmLegibilityVerdicts>(*object);
  if (!parsed) {
    co_return std::unexpected(
        DistillError::pass("legibility-judge response was not the expected JSON: " + parsed.error().to_string()));
  }
  // Without this check a short list would slip through: an empty verdict array would skip the loop
  // below and approve all descriptions. Three descriptions with two verdicts end here as an error.
  if (parsed->verdicts.size() != descriptions.size()) {
    co_return std::unexpected(
        DistillError::pass(fmt::format("legibility judge for source '{}' returned {} verdicts for {} descriptions",
                                       source_id, parsed->verdicts.size(), descriptions.size())));
  }
  for (const auto& verdict : parsed->verdicts) {
    if (!verdict.legible) co_return std::unexpected(DistillError::illegible_description());
  }
  co_return std::expected<void, DistillError>{};
}

boost::asio::awaitable<std::expected<PassResult, DistillError>> run_distill_pass_with_positions(
    PassContext context, std::vector<SourceDoc> documents, DistillConfig config) {
  PassResult result;
  auto& outcome = result.outcome;
  std::vector<BoilerplateSpan> boilerplate;
  std::uint64_t distilled = 0;
  for (std::size_t position = 0; position < documents.size(); ++position) {
    const auto& doc = documents[position];
    const auto request =
        distill_chat_request(context.model, std::string(kDistillSystemPrompt), distill_user_message(doc));
    auto asking = context.client->chat(request);
    auto reply = co_await std::move(asking);
    if (!reply) {
      co_return std::unexpected(DistillError::pass("distillation LLM call failed: " + internal::client_error_text(*context.client, reply.error())));
    }
    const auto object = extract_json_object(reply->content);
    if (!object) co_return std::unexpected(DistillError::pass("LLM response contained no JSON object"));
    auto parsed = core::record_from_json<LlmDistillResponse>(*object);
    if (!parsed) {
      co_return std::unexpected(
          DistillError::pass("distillation response was not the expected JSON: " + parsed.error().to_string()));
    }
    auto descriptions = materialize_clusters(doc, *parsed, outcome, boilerplate, distilled);
    if (!descriptions) co_return std::unexpected(std::move(descriptions.error()));
    // resize fills only the new places, so the chunks just appended get this document's position
    // and older entries stay. Three chunks from document 0 and two from document 1 give 0, 0, 0,
    // 1, 1. It must run after each materialize_clusters call, or chunks would be credited to a
    // later document.
    result.chunk_documents.resize(outcome.chunks.size(), position);
    // A reply with no clusters leaves nothing to judge, so no second model call is made for it.
    if (config.require_legible_descriptions && !descriptions->empty()) {
      auto judging = judge_legibility(context, doc.source_id, std::move(*descriptions));
      auto judged = co_await std::move(judging);
      if (!judged) co_return std::unexpected(std::move(judged.error()));
    }
  }
  // Both totals run over all documents, so they are set after the loop. distilled equals the
  // number of entries in outcome.descriptions, as both grow once per accepted cluster.
  outcome.coverage.distilled_clusters = distilled;
  outcome.coverage.fallback_chunked_clusters = 0;
  outcome.coverage.boilerplate_dropped_spans = boilerplate.size();
  co_return result;
}

boost::asio::awaitable<std::expected<DistillOutcome, DistillError>> run_distill_pass(PassContext context,
                                                                                    std::vector<SourceDoc> documents,
                                                                                    DistillConfig config) {
  auto running = run_distill_pass_with_positions(std::move(context), std::move(documents), config);
  auto done = co_await std::move(running);
  if (!done) co_return std::unexpected(std::move(done.error()));
  // std::move is needed since a member of a local is not moved implicitly on co_return; without it
  // the outcome would be copied.
  co_return std::move(done->outcome);
}

}  // namespace rudivir::distill
