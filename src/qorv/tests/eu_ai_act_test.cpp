/*
 * Pins the text of eight article values to their numeric order, which is not ascending (Article11
 * follows Article52), so moving an enumerator makes the test fail.
 */
#include "qorv/eu_ai_act.h"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

namespace rudivir::qorv {
namespace {

TEST(EuAiActArticleTest, TextsInDeclarationOrder) {
  constexpr std::array<std::string_view, 8> kTexts = {"Article6",  "Article9",  "Article13", "Article14",
                                                      "Article15", "Article52", "Article11", "Article69"};
  for (std::size_t i = 0; i < kTexts.size(); ++i) {
    EXPECT_EQ(eu_ai_act_article_text(static_cast<EuAiActArticle>(i)), kTexts[i]);
  }
}

}  // namespace
}  // namespace rudivir::qorv
