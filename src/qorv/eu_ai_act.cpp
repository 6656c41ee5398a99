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
  return "Article6";
}

}  // namespace rudivir::qorv
