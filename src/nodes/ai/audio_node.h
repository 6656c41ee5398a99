// AudioNode: base64 audio uploaded to the OpenAI transcription endpoint as a multipart
// form; the transcribed text, the model and the audio's duration. One request, no retry.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/node.h"
#include "core/value.h"
#include "http/client.h"
#include "nodes/ai/provider_node.h"

namespace rudivir::nodes::ai {

// One part of a multipart/form-data body: a field, or a file when `filename` is set.
struct FormPart {
  std::string name;
  std::string data;
  std::string filename;
  std::string content_type;
};

// The body and its content type ("multipart/form-data; boundary=..."); the boundary is
// chosen so that it occurs in no part.
std::pair<std::string, std::string> multipart_form(const std::vector<FormPart>& parts);

class AudioNode final : public ProviderNodeOf<AudioNode> {
 public:
  static constexpr std::string_view kTypeName = "AudioNode";

  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);

  AudioNode(bool ungoverned, http::Client client, BaseUrlOverrides overrides);

  std::string_view type_name() const noexcept override { return kTypeName; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;
};

}  // namespace rudivir::nodes::ai
