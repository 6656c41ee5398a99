/*
 * Keeps two process-wide linked lists, one of estimator records and one of transformer records,
 * and answers queries by walking them from the head. Registration pushes the caller's record
 * itself, linked through its own next field, so a record must outlive every later query. Both
 * kinds share the templated walkers, which need only name and next.
 */
#include "ml/core/registry.h"

#include "ml/core/internal/intrusive_stack.h"

namespace rudivir::ml {
namespace {

// Constant-initialised, so a registration from any static context finds them.
constinit internal::IntrusiveStack<EstimatorRegistration> estimators;
constinit internal::IntrusiveStack<TransformerRegistration> transformers;

template <typename Entry>
std::vector<std::string_view> names_of(const Entry* entry) {
  // The views borrow each record's name; no text is copied.
  std::vector<std::string_view> names;
  for (; entry != nullptr; entry = entry->next) names.emplace_back(entry->name);
  return names;
}

// Compares text, not pointers. Of two records with one name the newer is found, since walks start
// at the head.
template <typename Entry>
const Entry* find_in(const Entry* entry, std::string_view name) {
  for (; entry != nullptr; entry = entry->next)
    if (name == entry->name) return entry;
  return nullptr;
}

}  // namespace

void register_estimator(EstimatorRegistration& entry) { estimators.push(entry); }
void register_transformer(TransformerRegistration& entry) { transformers.push(entry); }

std::vector<std::string_view> registered_estimator_names() { return names_of(estimators.head()); }

std::size_t estimator_count() {
  std::size_t count = 0;
  for (const EstimatorRegistration* e = estimators.head(); e != nullptr; e = e->next) ++count;
  return count;
}

std::vector<const EstimatorRegistration*> estimator_registrations() {
  std::vector<const EstimatorRegistration*> out;
  for (const EstimatorRegistration* e = estimators.head(); e != nullptr; e = e->next) out.push_back(e);
  return out;
}

const EstimatorRegistration* find_estimator(std::string_view name) { return find_in(estimators.head(), name); }

std::vector<std::string_view> registered_transformer_names() { return names_of(transformers.head()); }

const TransformerRegistration* find_transformer(std::string_view name) { return find_in(transformers.head(), name); }

}  // namespace rudivir::ml
