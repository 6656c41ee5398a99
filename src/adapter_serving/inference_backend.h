// InferenceBackend: what a model runtime plugs into the inference engine. The engine
// calls every operation but set_adapter_scale, holding its backend lock for writing
// around the model and adapter operations and for reading around generation and the
// queries. Errors pass through the engine unchanged.
//
// A load receives the path that passed the engine's PathPolicy together with the file
// the policy opened for it (LoadSource): the backend reads the descriptor, never the
// path again, so a file or directory swapped for a link after the check is never read.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "adapter_serving/adapter_id.h"
#include "adapter_serving/engine_error.h"
#include "adapter_serving/inference_records.h"
#include "adapter_serving/path_policy.h"

namespace rudivir::adapter_serving {

using StreamItem = std::expected<StreamToken, EngineError>;

// The tokens and errors of one streamed generation, in order.
class TokenStream {
 public:
  virtual ~TokenStream() = default;
  // The next item; nullopt once the generation has ended.
  virtual boost::asio::awaitable<std::optional<StreamItem>> next() = 0;
};

// What a load hands the backend: the checked path (for the names and records it
// keeps) and the regular file opened from it.
struct LoadSource {
  std::string path;
  LoadFile file;
};

class InferenceBackend {
 public:
  virtual ~InferenceBackend() = default;

  virtual boost::asio::awaitable<std::expected<void, EngineError>> load_model(LoadSource source,
                                                                              ModelParams params) = 0;
  virtual boost::asio::awaitable<std::expected<AdapterId, EngineError>> load_adapter(LoadSource source,
                                                                                     float scale) = 0;
  virtual boost::asio::awaitable<std::expected<void, EngineError>> remove_adapter(AdapterId id) = 0;
  virtual boost::asio::awaitable<std::expected<void, EngineError>> set_adapter_scale(AdapterId id, float scale) = 0;
  // `request` stays valid until the returned work has finished.
  virtual boost::asio::awaitable<std::expected<InferenceResponse, EngineError>> generate(
      const InferenceRequest& request) = 0;
  virtual boost::asio::awaitable<std::expected<std::unique_ptr<TokenStream>, EngineError>> generate_stream(
      const InferenceRequest& request) = 0;
  virtual std::optional<ModelInfo> model_info() const = 0;
  virtual bool is_ready() const = 0;
};

}  // namespace rudivir::adapter_serving
