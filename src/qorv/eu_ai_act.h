// The EU AI Act articles of the trust protocol's compliance catalogue, their text form
// (the member names shown wherever suggested articles and records print), and the
// articles suggested for an agent's constraint coverage.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace rudivir::qorv {

// Declaration order gives the ordinals (Article11 comes after Article52).
enum class EuAiActArticle : std::uint8_t {
  Article6,
  Article9,
  Article13,
  Article14,
  Article15,
  Article52,
  Article11,
  Article69,
};

// "Article6", "Article9", "Article13", "Article14", "Article15", "Article52", "Article11",
// "Article69".
std::string_view eu_ai_act_article_text(EuAiActArticle article) noexcept;

// What an agent's constraints cover.
struct ConstraintCoverage {
  bool has_financial = false;
  bool has_human_oversight = false;
  bool has_data_access = false;
  bool has_transparency_log = false;
};

// The applicable articles, in this order: Article6 and Article9 for financial
// constraints, Article13 and Article52 for a transparency log, Article14 for human
// oversight, Article15 for data access, and always Article69 last. Article11 is
// never suggested.
std::vector<EuAiActArticle> suggest_eu_ai_act_articles(const ConstraintCoverage& coverage);

}  // namespace rudivir::qorv
