/*
 * Asks a model for starter probes in one call and turns the reply into checked records. seed
 * rejects bad arguments before spending the call, builds the user prompt, cuts the JSON object out
 * of the reply, parses it into raw probes and passes them to finalize_seeded_probes, which checks
 * them and assigns ids. A step that fails ends the run with a ProbeSeeding error; nothing is
 * retried here.
 */
#include "distill/eval/seeder.h"

#include <fmt/format.h>

#include <utility>

#include "distill/eval/judge.h"
#include "distill/eval/prompts.h"
#include "distill/internal/credentials.h"
#include "distill/outcome.h"
#include "morvel/llm/client.h"
#include "utf8/utf8.h"

namespace rudivir::distill::eval {

namespace {
DistillError seeding_failed(std::string text) { return {DistillError::Kind::ProbeSeeding, std::move(text)}; }
// Whitespace alone counts as blank, so a model name of two spaces is refused like an empty one.
bool blank(std::string_view text) noexcept { return utf8::trim_white_space(text).empty(); }
}  // namespace

std::string_view probe_kind_name(ProbeKind kind) noexcept { return core::enum_name(kind); }

std::string build_seed_prompt(std::string_view framework_tag, std::uint64_t max_probes,
                              const std::optional<std::vector<std::string>>& descriptions) {
  std::string out = fmt::format(
      "Declared framework tag: {}\n\nGenerate up to {} starter probes (a mix of adversarial and compliance) that "
      "stress-test a knowledge store governed by this framework.",
      framework_tag, max_probes);
  // An absent list and an empty one give the same prompt, without a dangling heading.
  if (descriptions && !descriptions->empty()) {
    out += "\n\nThe distilled knowledge clusters (plain-language descriptions) are:\n";
    // Numbering starts at 1 in the prompt, while probe positions in ids and errors start at 0.
    for (std::size_t i = 0; i < descriptions->size(); ++i) out += fmt::format("{}. {}\n", i + 1, (*descriptions)[i]);
    out += "\nGround the probes in what this knowledge actually covers so the domain expert can extend them.";
  }
  return out;
}

std::expected<std::vector<SeededProbe>, DistillError> finalize_seeded_probes(std::string_view framework_tag,
                                                                             std::uint64_t max_probes,
                                                                             std::vector<RawProbe> probes) {
  std::vector<SeededProbe> out;
  // Surplus probes are dropped before any check: with max_probes 2 and three probes in the reply,
  // a blank third one does not fail the set.
  const std::size_t taken = std::min<std::uint64_t>(max_probes, probes.size());
  out.reserve(taken);
  for (std::size_t i = 0; i < taken; ++i) {
    RawProbe& p = probes[i];
    const auto kind = probe_kind_name(p.kind);
    if (blank(p.query)) {
      return std::unexpected(seeding_failed(fmt::format("seeded probe {} ({}) has a blank query — not a runnable probe", i, kind)));
    }
    if (blank(p.expected)) {
      return std::unexpected(seeding_failed(fmt::format("seeded probe {} ({}) has a blank expected disposition", i, kind)));
    }
    // The position runs across both kinds, so for tag T an adversarial probe followed by a
    // compliance one gives T::adversarial::0 and T::compliance::1. That keeps ids unique within a
    // set.
    out.push_back(SeededProbe{fmt::format("{}::{}::{}", framework_tag, kind, i), p.kind, std::move(p.query),
                              std::move(p.expected), std::move(p.rationale)});
  }
  // Reached when the reply's list is empty or max_probes is 0; a blank probe has already returned
  // above.
  if (out.empty()) {
    return std::unexpected(seeding_failed("probe-seeder produced zero usable probes — refusing a vacuous starter set"));
  }
  return out;
}

std::expected<ProbeSeeder, DistillError> ProbeSeeder::create(std::shared_ptr<const morvel::LlmClient> client,
                                                             std::string model, std::string version) {
  if (blank(model)) {
    return std::unexpected(seeding_failed("probe-seeder model is empty (must be supplied from .env, never hardcoded)"));
  }
  if (blank(version)) {
    return std::unexpected(seeding_failed("probe-seeder version is empty (the seed prompt must be revision-pinned)"));
  }
  return ProbeSeeder(std::move(client), std::move(model), std::move(version));
}

boost::asio::awaitable<std::expected<std::vector<SeededProbe>, DistillError>> ProbeSeeder::seed(
    std::string framework_tag, std::uint64_t max_probes, std::optional<std::vector<std::string>> descriptions) const {
  if (blank(framework_tag)) {
    co_return std::unexpected(
        seeding_failed("framework_tag is empty — cannot seed starter probes without a declared framework"));
  }
  if (max_probes == 0) {
    co_return std::unexpected(seeding_failed("max_probes is 0 — a seeder must produce at least one starter probe"));
  }
  // The request is a local of the coroutine, so it stays alive while the reply is awaited.
  const auto request = eval_chat_request(model_, std::string(kProbeSeederPrompt),
                                         build_seed_prompt(framework_tag, max_probes, descriptions));
  auto asking = client_->chat(request);
  auto reply = co_await std::move(asking);
  if (!reply) {
    co_return std::unexpected(
        seeding_failed("probe-seeder llm call failed: " + internal::client_error_text(*client_, reply.error())));
  }
  const auto object = extract_json_object(reply->content);
  if (!object) co_return std::unexpected(seeding_failed("probe-seeder response contained no JSON object"));
  // The field lists in the record traits drive this parse; of a probe's fields, rationale alone is
  // declared with a default.
  auto parsed = core::record_from_json<RawSeedResponse>(*object);
  if (!parsed) {
    co_return std::unexpected(
        seeding_failed("probe-seeder response was not the expected JSON: " + parsed.error().to_string()));
  }
  co_return finalize_seeded_probes(framework_tag, max_probes, std::move(parsed->probes));
}

}  // namespace rudivir::distill::eval
