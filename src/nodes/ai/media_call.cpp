/*
 * Prepares a media execution and builds its request. begin_media_call runs its checks one after
 * another and returns at the first error, so the order of the steps decides which message a node
 * with several problems reports. The key it returns is then handed by the caller to
 * openai_media_request.
 */
#include "nodes/ai/media_call.h"

#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "utf8/utf8.h"

namespace rudivir::nodes::ai {

using core::NodeError;
using core::Value;
using core::ValueMap;

std::expected<std::string, NodeError> resolve_media_model(const ValueMap& in, std::string_view env_var) {
  if (const Value* v = typed(in, "model", core::ValueKind::String)) return std::string(v->string_unchecked().view());
  const char* raw = std::getenv(std::string(env_var).c_str());
  // Only a null or ill-formed value is refused here, so a variable set to nothing yields an empty
  // model name, where resolve_model would report an error.
  if (raw != nullptr && utf8::is_valid(raw)) return std::string(raw);
  return std::unexpected(
      NodeError::execution_failed(fmt::format("no model specified: provide 'model' input or set {} in .env", env_var)));
}

std::expected<MediaCall, NodeError> begin_media_call(std::string_view type_name, bool ungoverned, const ValueMap& in,
                                                     std::string_view subject, std::string_view model_env) {
  if (auto gate = check_ai_governance_gate(type_name, ungoverned); !gate) return std::unexpected(std::move(gate.error()));
  const Value* given = typed(in, subject, core::ValueKind::String);
  if (given == nullptr) return std::unexpected(NodeError::missing_input(std::string(subject)));
  auto model = resolve_media_model(in, model_env);
  if (!model) return std::unexpected(std::move(model.error()));
  auto key = provider_api_key(AiProvider::OpenAI);
  if (!key) return std::unexpected(std::move(key.error()));
  // `given` still points at the value in the `in` map, so that map must stay alive and unchanged
  // while the MediaCall is used; model and key are owned.
  return MediaCall{given, std::move(*model), std::move(*key)};
}

http::Request openai_media_request(const BaseUrlOverrides& overrides, std::string_view path, std::string body,
                                   std::string content_type, std::string_view api_key) {
  // The two parts are joined without a separator, and the built-in base ends in "/v1", so `path`
  // has to bring its own leading slash.
  http::Request request = http::Request::post(provider_base_url(AiProvider::OpenAI, overrides) + std::string(path),
                                               std::move(body), std::move(content_type));
  request.headers.push_back({"Authorization", fmt::format("Bearer {}", api_key)});
  return request;
}

}  // namespace rudivir::nodes::ai
