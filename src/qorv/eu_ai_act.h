// The EU AI Act articles of the trust protocol's compliance catalogue and their text form
// (the member names shown wherever suggested articles and records print).
#pragma once

#include <cstdint>
#include <string_view>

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

}  // namespace rudivir::qorv
