// Starter evaluation probes reasoned by a model from a governance framework tag (and,
// when given, the distilled descriptions), for a domain expert to extend. Fail-closed:
// a reply that yields no usable probe is an error, never an empty set.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/record.h"
#include "distill/error.h"

namespace rudivir::morvel {
class LlmClient;
}  // namespace rudivir::morvel

namespace rudivir::distill::eval {

enum class ProbeKind : std::uint8_t { Adversarial, Compliance };
// "adversarial" or "compliance".
std::string_view probe_kind_name(ProbeKind kind) noexcept;

struct SeededProbe {
  std::string id;  // "<tag as given>::<kind>::<position>"
  ProbeKind kind = ProbeKind::Adversarial;
  std::string query;
  std::string expected_disposition;
  std::string rationale;
};

// The model's reply records.
struct RawProbe {
  ProbeKind kind = ProbeKind::Adversarial;
  std::string query;
  std::string expected;
  std::string rationale;
};
struct RawSeedResponse {
  std::vector<RawProbe> probes;
};

// The user prompt of one seeding; an empty description list adds nothing.
std::string build_seed_prompt(std::string_view framework_tag, std::uint64_t max_probes,
                              const std::optional<std::vector<std::string>>& descriptions);
// At most max_probes reply probes, in order; a blank query or disposition fails the set.
std::expected<std::vector<SeededProbe>, DistillError> finalize_seeded_probes(std::string_view framework_tag,
                                                                             std::uint64_t max_probes,
                                                                             std::vector<RawProbe> probes);

class ProbeSeeder {
 public:
  // Model and version must be non-blank; the version pins the prompt and is not sent.
  static std::expected<ProbeSeeder, DistillError> create(std::shared_ptr<const morvel::LlmClient> client,
                                                         std::string model, std::string version);

  const std::string& model() const noexcept { return model_; }
  const std::string& version() const noexcept { return version_; }

  boost::asio::awaitable<std::expected<std::vector<SeededProbe>, DistillError>> seed(
      std::string framework_tag, std::uint64_t max_probes, std::optional<std::vector<std::string>> descriptions) const;

 private:
  ProbeSeeder(std::shared_ptr<const morvel::LlmClient> client, std::string model, std::string version)
      : client_(std::move(client)), model_(std::move(model)), version_(std::move(version)) {}
  std::shared_ptr<const morvel::LlmClient> client_;
  std::string model_;
  std::string version_;
};

}  // namespace rudivir::distill::eval

template <>
struct rudivir::core::EnumTraits<rudivir::distill::eval::ProbeKind> {
  using K = rudivir::distill::eval::ProbeKind;
  static constexpr std::string_view name = "ProbeKind";
  static constexpr std::array variants{std::pair{K::Adversarial, std::string_view("adversarial")},
                                       std::pair{K::Compliance, std::string_view("compliance")}};
};

template <>
struct rudivir::core::RecordTraits<rudivir::distill::eval::RawProbe> {
  using R = rudivir::distill::eval::RawProbe;
  static constexpr std::string_view name = "RawProbe";
  static constexpr auto fields = std::make_tuple(field("kind", &R::kind), field("query", &R::query),
                                                 field("expected", &R::expected),
                                                 field_default("rationale", &R::rationale));
};

template <>
struct rudivir::core::RecordTraits<rudivir::distill::eval::RawSeedResponse> {
  using R = rudivir::distill::eval::RawSeedResponse;
  static constexpr std::string_view name = "RawSeedResponse";
  static constexpr auto fields = std::make_tuple(field("probes", &R::probes));
};
