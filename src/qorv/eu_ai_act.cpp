/*
 * Turns article values into their names and builds a list of articles from four coverage flags,
 * both without shared state. The list grows by independent tests, so its order is the order of the
 * tests and no article appears twice.
 */
#include "qorv/eu_ai_act.h"

namespace rudivir::qorv {

std::string_view eu_ai_act_article_text(EuAiActArticle article) noexcept {
  switch (article) {
    case EuAiActArticle::Article6: return "Article6";
    case EuAiActArticle::Article9: return "Article9";
    case EuAiActArticle::Article13: return "Article13";
    case EuAiActArticle::Article14: return "Article14";
    case EuAiActArticle::Article15: return "Article15";
    case EuAiActArticle::Article52: return "Article52";
    case EuAiActArticle::Article11: return "Article11";
    case EuAiActArticle::Article69: return "Article69";
  }
  // Reached when `article` holds a value outside the declared enumerators, for instance after a
  // cast from a raw integer. With no default label, compilers can still warn about an unhandled
  // enumerator.
  return "Article6";
}

std::vector<EuAiActArticle> suggest_eu_ai_act_articles(const ConstraintCoverage& coverage) {
  std::vector<EuAiActArticle> articles;
  // Seven is the longest result: with all four flags set, 2 + 2 + 1 + 1 entries plus the
  // unconditional last one. With no flag set the list has one entry.
  articles.reserve(7);
  if (coverage.has_financial) {
    articles.push_back(EuAiActArticle::Article6);
    articles.push_back(EuAiActArticle::Article9);
  }
  if (coverage.has_transparency_log) {
    articles.push_back(EuAiActArticle::Article13);
    articles.push_back(EuAiActArticle::Article52);
  }
  if (coverage.has_human_oversight) articles.push_back(EuAiActArticle::Article14);
  if (coverage.has_data_access) articles.push_back(EuAiActArticle::Article15);
  articles.push_back(EuAiActArticle::Article69);
  return articles;
}

}  // namespace rudivir::qorv
