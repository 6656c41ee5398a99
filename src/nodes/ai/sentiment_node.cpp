/*
 * Turns one text into a sentiment label, a score, a confidence and optional per-aspect entries by
 * asking a chat model for a JSON object. create reads the configuration once into an immutable
 * node. Each execute passes a callback around build_sentiment_messages to run_text_analysis, which
 * checks the input, makes the call and parses the reply. The reply is then read field by field
 * with fallbacks, so a partly filled JSON object still gives a complete output map.
 */
#include "nodes/ai/sentiment_node.h"

#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace rudivir::nodes::ai {

namespace {

using core::NodeError;
using core::Value;
using core::ValueArray;
using core::ValueMap;
using Kind = core::ParamType::Kind;

// The metadata and the constructor both call this, so the registered parameters and those of a
// live node come from one list.
std::vector<core::ParamDef> inputs() {
  return {make_param("text", Kind::String, "Text to analyze for sentiment", true),
          default_model_param(),
          ungoverned_param()};
}

// These names have to match the keys that execute and add_model_outputs insert.
std::vector<core::ParamDef> outputs() {
  return {make_param("sentiment", Kind::String, "Overall sentiment: positive, negative, neutral, or mixed"),
          make_param("score", Kind::Float, "Sentiment score (0.0=negative, 0.5=neutral, 1.0=positive)"),
          make_param("confidence", Kind::Float, "Confidence in the analysis (0.0-1.0)"),
          make_param("aspects", core::ParamType::array_of(Kind::Object), "Aspect-based sentiment results"),
          make_param("reasoning", Kind::String, "Model reasoning for the sentiment assessment"),
          model_used_param(),
          provider_used_param()};
}

// Copies only the fields that are present with a usable type and invents no defaults: {"aspect":
// "price", "score": 1} becomes aspect "price" and score 1.0 with no sentiment key.
Value aspect_from_value(const Value& element) {
  ValueMap out;
  if (auto aspect = answer_text(element, "aspect")) out.insert("aspect", Value(*aspect));
  if (auto sentiment = answer_text(element, "sentiment")) out.insert("sentiment", Value(*sentiment));
  if (auto score = answer_number(element, "score")) out.insert("score", Value(*score));
  return Value(std::move(out));
}

}  // namespace

std::vector<ChatMessage> build_sentiment_messages(std::string_view text, const std::vector<std::string>& aspects,
                                                  bool include_reasoning) {
  std::string system =
      "You are a sentiment analysis system. Analyze the sentiment of the given text.\n"
      "Respond ONLY with valid JSON in this exact format:\n"
      "{\"sentiment\": \"positive|negative|neutral|mixed\", \"score\": 0.85, \"confidence\": 0.92, \"reasoning\": "
      "\"brief explanation\"}\n"
      "- sentiment: one of \"positive\", \"negative\", \"neutral\", or \"mixed\"\n"
      "- score: float from 0.0 (most negative) to 1.0 (most positive), 0.5 is neutral\n"
      "- confidence: float from 0.0 to 1.0 indicating how confident you are\n"
      "- reasoning: brief explanation of your assessment";
  // With no aspects configured the prompt never mentions an aspects array. With "price" and
  // "service" the list reads [price, service]. The doubled braces are fmt escapes that come out as
  // single literal braces.
  if (!aspects.empty()) {
    system += fmt::format(
        "\n\nAlso analyze sentiment for these specific aspects: [{}]\nAdd an \"aspects\" array to your response, "
        "where each element has:\n{{\"aspect\": \"name\", \"sentiment\": \"positive|negative|neutral|mixed\", "
        "\"score\": 0.7}}",
        fmt::join(aspects, ", "));
  }
  if (!include_reasoning) system += "\n\nYou may omit the \"reasoning\" field or set it to an empty string.";
  // Added last so that it closes the prompt whichever optional parts came before it.
  system += "\n\nDo not include any text outside the JSON object.";
  return {{"system", std::move(system)},
          {"user", fmt::format("Analyze the sentiment of the following text:\n\n{}", text)}};
}

core::NodeMetadata SentimentNode::metadata() {
  return library_metadata(kTypeName, "Sentiment analysis via LLM with aspect-based support", "ai",
                          registered_params(inputs()), registered_params(outputs()),
                          {"ai", "sentiment", "nlp", "analysis"});
}

// Checks run in order and the first failure is returned: the ungoverned flag, then the client
// built from the common settings.
std::expected<std::unique_ptr<core::Node>, NodeError> SentimentNode::create(ValueMap config) {
  AnalysisSettings settings;
  auto ungoverned = read_ungoverned(config);
  if (!ungoverned) return std::unexpected(std::move(ungoverned.error()));
  settings.ungoverned = *ungoverned;
  // A missing or non-array value gives an empty list, which switches the aspect part of the prompt
  // off.
  std::vector<std::string> aspects = string_elements(config.get("aspects"));
  bool include_reasoning = true;
  if (const Value* v = typed(config, "include_reasoning", core::ValueKind::Bool)) include_reasoning = v->bool_unchecked();
  // Also writes the temperature into settings, so it has to run before settings is handed to the
  // constructor.
  auto client = read_analysis_tail(config, settings);
  if (!client) return std::unexpected(std::move(client.error()));
  return std::make_unique<SentimentNode>(settings, std::move(aspects), include_reasoning, std::move(*client),
                                         read_overrides());
}

SentimentNode::SentimentNode(AnalysisSettings settings, std::vector<std::string> aspects, bool include_reasoning,
                             http::Client client, BaseUrlOverrides overrides)
    : ProviderNodeOf(inputs(), outputs(), settings.ungoverned, std::move(client), std::move(overrides)),
      settings_(settings),
      aspects_(std::move(aspects)),
      include_reasoning_(include_reasoning) {}

std::expected<ValueMap, NodeError> SentimentNode::execute(const core::ExecutionContext&, ValueMap in) const {
  // The callback adds no input checks of its own, so it cannot return a failure. "sentiment" here
  // is only the word used in the parse error message.
  auto answer = run_text_analysis(kTypeName, "sentiment", settings_, client_, overrides_, in,
                                  [this](std::string_view text) -> std::expected<std::vector<ChatMessage>, NodeError> {
                                    return build_sentiment_messages(text, aspects_, include_reasoning_);
                                  });
  if (!answer) return std::unexpected(std::move(answer.error()));
  const Value& json = answer->json;
  ValueArray aspects;
  // The array is relayed whenever the reply has one, whether or not aspects were configured.
  // Otherwise the output is an empty array, not a missing key.
  if (const Value* list = member(json, "aspects"); list && list->is_array()) {
    for (const Value& element : list->array_unchecked()) {
      if (element.is_object()) aspects.push_back(aspect_from_value(element));
    }
  }
  ValueMap out;
  // Fallbacks apply when a field is absent or has the wrong type. A reply of {} gives "neutral",
  // 0.5, 0.0 and an empty reasoning, while an integer score of 1 is output as 1.0.
  out.insert("sentiment", Value(answer_text(json, "sentiment").value_or("neutral")));
  out.insert("score", Value(answer_number(json, "score").value_or(0.5)));
  out.insert("confidence", Value(answer_number(json, "confidence").value_or(0.0)));
  out.insert("aspects", Value(std::move(aspects)));
  out.insert("reasoning", Value(answer_text(json, "reasoning").value_or("")));
  add_model_outputs(out, *answer);
  return out;
}

}  // namespace rudivir::nodes::ai
