// The registration of the nine AI node types.
#pragma once

#include "core/node_registry.h"

namespace rudivir::nodes::ai {

// LLMNode, EmbeddingNode, ClassificationNode, SentimentNode, SummarizationNode,
// VisionNode, AudioNode, ImageGenerationNode, TextToSpeechNode, in this order; a name
// already registered keeps its earlier factory.
void register_ai_nodes(core::NodeRegistry& registry);

}  // namespace rudivir::nodes::ai
