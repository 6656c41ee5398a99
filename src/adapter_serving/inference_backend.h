// InferenceBackend: what a model runtime plugs into the inference engine. The engine
// calls every operation but set_adapter_scale, holding its backend lock for writing
// around the model and adapter operations and for reading around generation and the
// queries. Errors pass through the engine unchanged.
//
// The path a load receives has passed the engine's PathPolicy; a backend opens it with
// open_load_file, which refuses a final link and re-checks that it is a regular file, so a
// file swapped for a link between the policy's check and the open is never read.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "adapter_serving/adapter_id.h"
#include "adapter_serving/engine_error.h"
#include "adapter_serving/inference_records.h"

namespace rudivir::adapter_serving {

using StreamItem = std::expected<StreamToken, EngineError>;

// The tokens and errors of one streamed generation, in order.
class TokenStream {
 public:
  virtual ~TokenStream() = default;
  // The next item; nullopt once the generation has ended.
  virtual boost::asio::awaitable<std::optional<StreamItem>> next() = 0;
};

class InferenceBackend {
 public:
  virtual ~InferenceBackend() = default;

  virtual boost::asio::awaitable<std::expected<void, EngineError>> load_model(std::string path,
                                                                              ModelParams params) = 0;
  virtual boost::asio::awaitable<std::expected<AdapterId, EngineError>> load_adapter(std::string path,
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

// An open file descriptor, closed with the object.
class LoadFile {
 public:
  explicit LoadFile(int fd) noexcept : fd_(fd) {}
  LoadFile(LoadFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  LoadFile& operator=(LoadFile&&) = delete;
  LoadFile(const LoadFile&) = delete;
  ~LoadFile();
  int fd() const noexcept { return fd_; }

 private:
  int fd_;
};

// Opens a checked load path read-only, without following a final link and without
// blocking, and requires a regular file. Errors: Io ("not a regular file" or the system's
// text).
std::expected<LoadFile, EngineError> open_load_file(const std::string& path);

}  // namespace rudivir::adapter_serving
