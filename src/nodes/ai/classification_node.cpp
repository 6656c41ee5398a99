/*
 * Classifies one text by asking a chat model for a JSON object and turning that object into node
 * outputs. create reads the configuration into Settings; execute gives run_text_analysis a
 * callback that picks the labels and builds the messages, then reads the answer member by member,
 * with a default where one yields nothing. The labels in use live in a local of execute that the
 * callback fills by reference, so the fallback label comes from the same list the prompt named.
 */
#include "nodes/ai/classification_node.h"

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

std::vector<core::ParamDef> inputs() {
  return {make_param("text", Kind::String, "Text to classify", true),
          make_param("labels", core::ParamType::array_of(Kind::String),
                     "Runtime override for classification labels"),
          default_model_param(),
          ungoverned_param()};
}

std::vector<core::ParamDef> outputs() {
  return {make_param("label", Kind::String, "Best matching label"),
          make_param("labels", core::ParamType::array_of(Kind::String), "All matching labels (multi-label mode)"),
          make_param("confidence", Kind::Float, "Confidence score for the best label (0.0-1.0)"),
          make_param("scores", Kind::Object, "Scores per label"),
          make_param("reasoning", Kind::String, "Model reasoning for the classification"),
          model_used_param(),
          provider_used_param()};
}

// Both strings must be readable; an element with a text but no label gives nothing, and create
// then leaves it out without an error.
std::optional<ClassificationExample> example_from_value(const Value& element) {
  auto text = answer_text(element, "text");
  auto label = answer_text(element, "label");
  if (!text || !label) return std::nullopt;
  return ClassificationExample{std::move(*text), std::move(*label)};
}

}  // namespace

// The rules, the label list and the examples go into the system message, and the user message
// carries the text to classify. Labels {"spam", "ham"} appear in the prompt as [spam, ham].
std::vector<ChatMessage> build_classification_messages(std::string_view text, const std::vector<std::string>& labels,
                                                       bool multi_label,
                                                       const std::vector<ClassificationExample>& examples) {
  std::string system = fmt::format(
      "You are a text classification system. Classify the given text into one or more of these labels: [{}].\n",
      fmt::join(labels, ", "));
  // This sentence is the whole difference between the two modes; the JSON shape requested below
  // stays the same.
  system += multi_label ? "You may assign multiple labels if appropriate." : "You must assign exactly one label.";
  // The member names spelled here are the ones execute reads back, so a rename has to be made in
  // both places. The braces stand single because this literal is appended directly and does not
  // pass through fmt::format.
  system +=
      "\nRespond ONLY with valid JSON in this exact format:\n"
      "{\"label\": \"best_label\", \"labels\": [\"label1\", ...], \"confidence\": 0.95, \"scores\": {\"label1\": "
      "0.95, \"label2\": 0.05}, \"reasoning\": \"brief explanation\"}\n"
      "All labels in the scores object must be from the provided label list.\n"
      "The confidence field is the score of the best label (0.0 to 1.0).\n"
      "Do not include any text outside the JSON object.";
  if (!examples.empty()) {
    system += "\n\nExamples:";
    for (const ClassificationExample& e : examples) {
      system += fmt::format("\nText: \"{}\"\nLabel: \"{}\"", e.text, e.label);
    }
  }
  return {{"system", std::move(system)}, {"user", fmt::format("Classify the following text:\n\n{}", text)}};
}

core::NodeMetadata ClassificationNode::metadata() {
  return library_metadata(kTypeName, "Zero-shot and few-shot text classification via LLM", "ai",
                          registered_params(inputs()), registered_params(outputs()),
                          {"ai", "classification", "nlp", "zero-shot", "few-shot"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> ClassificationNode::create(ValueMap config) {
  Settings s;
  auto ungoverned = read_ungoverned(config);
  if (!ungoverned) return std::unexpected(std::move(ungoverned.error()));
  s.common.ungoverned = *ungoverned;
  // An empty list is accepted here because labels may still arrive as an input; execute is where
  // having none in either place becomes an error.
  s.labels = string_elements(config.get("labels"));
  if (const Value* list = typed(config, "examples", core::ValueKind::Array)) {
    for (const Value& element : list->array_unchecked()) {
      if (auto e = example_from_value(element)) s.examples.push_back(std::move(*e));
    }
  }
  if (const Value* v = typed(config, "multi_label", core::ValueKind::Bool)) s.multi_label = v->bool_unchecked();
  auto client = read_analysis_tail(config, s.common);
  if (!client) return std::unexpected(std::move(client.error()));
  return std::make_unique<ClassificationNode>(std::move(s), std::move(*client), read_overrides());
}

// The base class is initialised first and reads settings.common.ungoverned while settings is still
// intact; settings_ takes the struct by move afterwards.
ClassificationNode::ClassificationNode(Settings settings, http::Client client, BaseUrlOverrides overrides)
    : ProviderNodeOf(inputs(), outputs(), settings.common.ungoverned, std::move(client), std::move(overrides)),
      settings_(std::move(settings)) {}

std::expected<ValueMap, NodeError> ClassificationNode::execute(const core::ExecutionContext&, ValueMap in) const {
  // Declared outside the callback because the fallback label is still needed after
  // run_text_analysis has returned.
  std::vector<std::string> labels;
  auto answer = run_text_analysis(
      kTypeName, "classification", settings_.common, client_, overrides_, in,
      [&](std::string_view text) -> std::expected<std::vector<ChatMessage>, NodeError> {
        // Input labels replace the configured ones as a whole and are not merged with them: with
        // {a, b} configured and {c} given, the prompt lists only c.
        labels = string_elements(typed(in, "labels", core::ValueKind::Array));
        if (labels.empty()) labels = settings_.labels;
        if (labels.empty()) {
          return std::unexpected(
              NodeError::invalid_input("labels", "at least one classification label", "empty labels list"));
        }
        return build_classification_messages(text, labels, settings_.multi_label, settings_.examples);
      });
  if (!answer) return std::unexpected(std::move(answer.error()));
  const Value& json = answer->json;
  // value_or evaluates its argument even when the model did give a label, so front() needs a
  // non-empty list in both cases. That relies on the callback having refused an empty one.
  const std::string label = answer_text(json, "label").value_or(labels.front());
  ValueArray out_labels;
  // A labels array is used even when it is empty or the node is in single-label mode; only a
  // missing or non-array member makes the list from the single label.
  if (const Value* list = member(json, "labels"); list && list->is_array()) {
    for (std::string& l : string_elements(list)) out_labels.push_back(Value(l));
  } else {
    out_labels.push_back(Value(label));
  }
  ValueMap scores;
  if (const Value* map = member(json, "scores"); map && map->is_object()) {
    for (const auto& [key, value] : map->object_unchecked()) {
      // Integers are widened, so a score written as 1 comes out as 1.0. A value of another kind,
      // such as null, becomes 0.0 and its label keeps its entry.
      const double score = value.is_float()     ? value.float_unchecked()
                           : value.is_integer() ? static_cast<double>(value.integer_unchecked())
                                                : 0.0;
      scores.insert(key, Value(score));
    }
  }
  ValueMap out;
  out.insert("label", Value(label));
  out.insert("labels", Value(std::move(out_labels)));
  // Taken from the model's own member and not worked out from scores, so the two can differ; 0.0
  // stands in when no number can be read.
  out.insert("confidence", Value(answer_number(json, "confidence").value_or(0.0)));
  out.insert("scores", Value(std::move(scores)));
  out.insert("reasoning", Value(answer_text(json, "reasoning").value_or("")));
  add_model_outputs(out, *answer);
  return out;
}

}  // namespace rudivir::nodes::ai
