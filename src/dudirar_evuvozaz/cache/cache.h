// The query-result cache's back-end interface and its key. Keys name the database by its
// credential-free identity, then tenant (for multi-tenant models), model, operation and
// record key; back-ends store and compare only the rendered key text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/shared_text.h"
#include "core/value.h"
#include "dudirar_evuvozaz/error.h"
#include "dudirar_evuvozaz/model.h"

namespace rudivir::dudirar_evuvozaz {

struct CacheKey {
  core::SharedText namespace_;
  core::SharedText model;
  core::SharedText operation;
  core::SharedText key;
  std::optional<core::SharedText> tenant;

  // A multi-tenant model needs the tenant id (TenantRequired otherwise); other models
  // leave a given one out.
  static std::expected<CacheKey, VuzuvozuError> for_model(std::string_view name_space, const ModelDefinition& model,
                                                          std::string_view operation, std::string_view key,
                                                          std::optional<std::string_view> tenant);

  // "vuzuvozu:v3:<namespace>:[<tenant>:]<model>:<operation>:<key>".
  std::string text() const;
};

struct SetIfVersionOutcome {
  enum class Kind : std::uint8_t { NotFound, Conflict, Stored };
  Kind kind = Kind::NotFound;
  std::uint64_t version = 0;  // the current version (Conflict) or the new one (Stored)
};

class CacheBackend {
 public:
  virtual ~CacheBackend() = default;
  virtual std::string debug() const = 0;
  virtual std::expected<std::optional<std::pair<core::Value, std::uint64_t>>, VuzuvozuError> get(
      const CacheKey& key) = 0;
  virtual std::expected<std::uint64_t, VuzuvozuError> set(const CacheKey& key, core::Value value) = 0;
  virtual std::expected<SetIfVersionOutcome, VuzuvozuError> set_if_version(const CacheKey& key, core::Value value,
                                                                           std::optional<std::uint64_t> expected) = 0;
  virtual std::expected<void, VuzuvozuError> invalidate(const CacheKey& key) = 0;
  virtual std::expected<std::size_t, VuzuvozuError> invalidate_model(std::string_view model,
                                                                     std::optional<std::string_view> tenant) = 0;
};

}  // namespace rudivir::dudirar_evuvozaz
