/*
 * Hands each AI node class to the same register_plain_node template, making this the one place
 * where the node headers meet the registry. Adding a node type takes its header here and one more
 * call below. The registry is used only for the duration of the call.
 */
#include "nodes/ai/ai_nodes.h"

#include "nodes/ai/audio_node.h"
#include "nodes/ai/classification_node.h"
#include "nodes/ai/embedding_node.h"
#include "nodes/ai/image_generation_node.h"
#include "nodes/ai/llm_node.h"
#include "nodes/ai/sentiment_node.h"
#include "nodes/ai/summarization_node.h"
#include "nodes/ai/text_to_speech_node.h"
#include "nodes/ai/vision_node.h"
#include "nodes/library_node.h"

namespace rudivir::nodes::ai {

void register_ai_nodes(core::NodeRegistry& registry) {
  register_plain_node<LLMNode>(registry);
  register_plain_node<EmbeddingNode>(registry);
  register_plain_node<ClassificationNode>(registry);
  register_plain_node<SentimentNode>(registry);
  register_plain_node<SummarizationNode>(registry);
  register_plain_node<VisionNode>(registry);
  register_plain_node<AudioNode>(registry);
  register_plain_node<ImageGenerationNode>(registry);
  register_plain_node<TextToSpeechNode>(registry);
}

}  // namespace rudivir::nodes::ai
