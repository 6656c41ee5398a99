/*
 * Condenses one text through a chat model and measures the result against the input. The
 * configuration fixes mode, length, language and focus topics when the node is created, while the
 * text and the token limit arrive with each execution. Mode and length select fixed prompt
 * fragments, which build_summarization_messages joins into the system message. run_text_analysis
 * calls that builder through a lambda, which also records the input word count needed later for
 * the ratio.
 */
#include "nodes/ai/summarization_node.h"

#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/unicode_case.h"

namespace rudivir::nodes::ai {

namespace {

using core::NodeError;
using core::Value;
using core::ValueArray;
using core::ValueMap;
using Kind = core::ParamType::Kind;

// Only values that can change per execution are listed here. Mode, length, language and focus
// topics are read from the configuration in create.
std::vector<core::ParamDef> inputs() {
  return {make_param("text", Kind::String, "Text to summarize", true),
          make_param("max_tokens", Kind::Integer, "Maximum tokens for the summary (for MaxTokens length mode)"),
          default_model_param(),
          ungoverned_param()};
}

std::vector<core::ParamDef> outputs() {
  return {make_param("summary", Kind::String, "The generated summary"),
          make_param("word_count", Kind::Integer, "Word count of the summary"),
          make_param("reduction_ratio", Kind::Float, "Compression ratio (summary words / original words)"),
          make_param("key_points", core::ParamType::array_of(Kind::String), "Key points extracted (Bullets mode)"),
          model_used_param(),
          provider_used_param()};
}

// If the lower-casing yields no result, the text is used unchanged, so it then matches only when
// already spelled in lower case.
std::string lowered(std::string_view text) { return core::unicode_to_lower(text).value_or(std::string(text)); }

// A missing mode means Abstractive, but an unknown one is an error and not a silent default.
// Matching ignores case and accepts aliases: "Title" is lowered to "title" and selects Headline.
// The error shows the lowered spelling.
std::expected<SummaryMode, NodeError> read_mode(const ValueMap& config) {
  const Value* v = typed(config, "mode", core::ValueKind::String);
  if (v == nullptr) return SummaryMode::Abstractive;
  const std::string m = lowered(v->string_unchecked().view());
  if (m == "abstractive") return SummaryMode::Abstractive;
  if (m == "extractive") return SummaryMode::Extractive;
  if (m == "bullets" || m == "bullet" || m == "bullet_points") return SummaryMode::Bullets;
  if (m == "headline" || m == "title") return SummaryMode::Headline;
  return std::unexpected(NodeError::invalid_input("mode", "abstractive, extractive, bullets, or headline", m));
}

// Works as read_mode does, with Medium as the default. "MaxTokens" is lowered to "maxtokens",
// which is why that spelling is accepted beside "max_tokens".
std::expected<SummaryLength, NodeError> read_length(const ValueMap& config) {
  const Value* v = typed(config, "length", core::ValueKind::String);
  if (v == nullptr) return SummaryLength::Medium;
  const std::string l = lowered(v->string_unchecked().view());
  if (l == "short") return SummaryLength::Short;
  if (l == "medium") return SummaryLength::Medium;
  if (l == "long") return SummaryLength::Long;
  if (l == "max_tokens" || l == "maxtokens" || l == "tokens") return SummaryLength::MaxTokens;
  return std::unexpected(NodeError::invalid_input("length", "short, medium, long, or max_tokens", l));
}

// The switch has no default, so compilers that check enum switches can point out a newly added
// mode. The return after it covers values outside the enumerators.
std::string_view mode_instruction(SummaryMode mode) {
  switch (mode) {
    case SummaryMode::Abstractive: return "Write a concise abstractive summary that captures the key meaning in your own words";
    case SummaryMode::Extractive: return "Extract and combine the most important sentences from the original text";
    case SummaryMode::Bullets: return "Summarize the text as a list of concise bullet points capturing the key information";
    case SummaryMode::Headline: return "Generate a single concise headline that captures the main point";
  }
  return "";
}

std::string_view length_instruction(SummaryLength length) {
  switch (length) {
    case SummaryLength::Short: return "Keep the summary very brief: 1-2 sentences, approximately 50 words";
    case SummaryLength::Medium: return "Write a moderate summary: 3-5 sentences, approximately 150 words";
    case SummaryLength::Long: return "Write a detailed summary: approximately 300 words";
    // The number itself is not known here; build_summarization_messages appends it when the input
    // supplies one.
    case SummaryLength::MaxTokens: return "Limit the summary to the specified token budget";
  }
  return "";
}

// The requested JSON shape has to agree with the keys execute reads: summary in each mode, and
// key_points only for Bullets.
std::string_view answer_format(SummaryMode mode) {
  switch (mode) {
    case SummaryMode::Bullets:
      // The doubled backslashes put a literal \n into the prompt, so the sample is itself valid
      // JSON; a raw line break inside a JSON string would not be.
      return "\nRespond ONLY with valid JSON in this exact format:\n{\"summary\": \"- Point 1\\n- Point 2\\n- Point "
             "3\", \"key_points\": [\"Point 1\", \"Point 2\", \"Point 3\"]}\nDo not include any text outside the JSON "
             "object.";
    case SummaryMode::Headline:
      return "\nRespond ONLY with valid JSON in this exact format:\n{\"summary\": \"Your headline here\"}\nThe "
             "summary should be a single headline, no period at the end.\nDo not include any text outside the JSON "
             "object.";
    // Abstractive and Extractive share this plain shape.
    default:
      return "\nRespond ONLY with valid JSON in this exact format:\n{\"summary\": \"Your summary text here.\"}\nDo "
             "not include any text outside the JSON object.";
  }
}

}  // namespace

std::vector<ChatMessage> build_summarization_messages(std::string_view text, SummaryMode mode, SummaryLength length,
                                                      const std::optional<std::string>& language,
                                                      const std::vector<std::string>& focus_topics,
                                                      std::optional<std::int64_t> max_tokens) {
  std::string system = fmt::format("You are a text summarization system.\nTask: {}\nLength: {}", mode_instruction(mode),
                                   length_instruction(length));
  // Both conditions are needed: a max_tokens input is ignored in the other length modes, and
  // MaxTokens without a number keeps only the general sentence. An input of 200 adds "Stay within
  // approximately 200 tokens."
  if (length == SummaryLength::MaxTokens && max_tokens) {
    system += fmt::format("\nStay within approximately {} tokens.", *max_tokens);
  }
  if (language) system += fmt::format("\nWrite the summary in {}.", *language);
  if (!focus_topics.empty()) system += fmt::format("\nFocus especially on these topics: {}", fmt::join(focus_topics, ", "));
  // answer_format starts with its own line break, so this one leaves a blank line between the task
  // and the format.
  system += '\n';
  system += answer_format(mode);
  return {{"system", std::move(system)}, {"user", fmt::format("Summarize the following text:\n\n{}", text)}};
}

core::NodeMetadata SummarizationNode::metadata() {
  return library_metadata(kTypeName, "Text summarization via LLM with configurable modes and length", "ai",
                          registered_params(inputs()), registered_params(outputs()),
                          {"ai", "summarization", "nlp", "text"});
}

// Reports the first failure in the order ungoverned, mode, length, client, so a bad mode is found
// before a client is built.
std::expected<std::unique_ptr<core::Node>, NodeError> SummarizationNode::create(ValueMap config) {
  Settings s;
  auto ungoverned = read_ungoverned(config);
  if (!ungoverned) return std::unexpected(std::move(ungoverned.error()));
  s.common.ungoverned = *ungoverned;
  auto mode = read_mode(config);
  if (!mode) return std::unexpected(std::move(mode.error()));
  s.mode = *mode;
  auto length = read_length(config);
  if (!length) return std::unexpected(std::move(length.error()));
  s.length = *length;
  // Stays unset when no string is configured, and the prompt then names no language.
  if (const Value* v = typed(config, "language", core::ValueKind::String)) s.language = std::string(v->string_unchecked().view());
  s.focus_topics = string_elements(config.get("focus_topics"));
  auto client = read_analysis_tail(config, s.common);
  if (!client) return std::unexpected(std::move(client.error()));
  return std::make_unique<SummarizationNode>(std::move(s), std::move(*client), read_overrides());
}

// The base class is initialised before settings_, so the ungoverned flag is read before settings
// is moved from.
SummarizationNode::SummarizationNode(Settings settings, http::Client client, BaseUrlOverrides overrides)
    : ProviderNodeOf(inputs(), outputs(), settings.common.ungoverned, std::move(client), std::move(overrides)),
      settings_(std::move(settings)) {}

std::expected<ValueMap, NodeError> SummarizationNode::execute(const core::ExecutionContext&, ValueMap in) const {
  // Filled in by the lambda below, because the text is only available there after
  // run_text_analysis has checked it.
  std::size_t input_words = 0;
  auto answer = run_text_analysis(
      kTypeName, "summarization", settings_.common, client_, overrides_, in,
      [&](std::string_view text) -> std::expected<std::vector<ChatMessage>, NodeError> {
        input_words = word_count(text);
        std::optional<std::int64_t> max_tokens;
        if (const Value* v = typed(in, "max_tokens", core::ValueKind::Integer)) max_tokens = v->integer_unchecked();
        return build_summarization_messages(text, settings_.mode, settings_.length, settings_.language,
                                            settings_.focus_topics, max_tokens);
      });
  if (!answer) return std::unexpected(std::move(answer.error()));
  const Value& json = answer->json;
  // A missing or non-string summary becomes an empty string and the node still succeeds.
  const std::string summary = answer_text(json, "summary").value_or("");
  const std::size_t words = word_count(summary);
  ValueArray key_points;
  // Elements that are not strings are dropped. Without a key_points array the output is an empty
  // array, whatever the mode.
  for (std::string& p : string_elements(member(json, "key_points"))) key_points.push_back(Value(p));
  ValueMap out;
  out.insert("summary", Value(summary));
  out.insert("word_count", Value(static_cast<std::int64_t>(words)));
  // A summary of 50 words for a text of 200 gives 0.25, so smaller means shorter. The zero case
  // avoids a division by zero: the earlier check demands a non-empty text, not one that contains a
  // word.
  out.insert("reduction_ratio",
             Value(input_words == 0 ? 0.0 : static_cast<double>(words) / static_cast<double>(input_words)));
  out.insert("key_points", Value(std::move(key_points)));
  add_model_outputs(out, *answer);
  return out;
}

}  // namespace rudivir::nodes::ai
