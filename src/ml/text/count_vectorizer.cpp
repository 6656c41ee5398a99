/*
 * Turns documents into sparse rows of term counts, against a vocabulary that is either learned
 * from the corpus or given with fixed columns. The fitting methods share the checks in `prepare`,
 * which also builds the analyzer. Learning then analyzes the corpus, counts documents per term in
 * parallel, filters and sorts the terms, and numbers them by position. The fitted object holds
 * names, term-to-column map and analyzer together, and name j must belong to column j. Matrices
 * are made as per-chunk row pieces, joined in corpus order.
 */
#include "ml/text/count_vectorizer.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "ml/core/number_text.h"
#include "ml/text/internal/corpus_rows.h"

namespace rudivir::ml {

namespace {

using text_internal::RowPiece;

std::expected<void, MlError> check_fraction(const char* name, const DocFrequencyLimit& limit) {
  if (limit.kind != DocFrequencyLimit::Kind::Fraction) return {};
  // NaN fails both comparisons and so is rejected, which keeps it from reaching the integer cast
  // in `bound_of`.
  if (limit.fraction >= 0.0 && limit.fraction <= 1.0) return {};
  return std::unexpected(MlError::invalid_parameter(name, "fraction must be in [0.0, 1.0], got " + number_text(limit.fraction)));
}

// The bound in documents: a count as it is, a fraction of n rounded down and at least 1.
std::uint64_t bound_of(const DocFrequencyLimit& limit, std::size_t n) {
  if (limit.kind == DocFrequencyLimit::Kind::Count) return limit.count;
  // 0.5 of 5 documents floors to 2; 0.1 of 5 floors to 0, which the next line lifts to 1. A
  // fraction of 0.0 therefore means one document, for the upper bound as well as the lower.
  const double documents = std::floor(limit.fraction * static_cast<double>(n));
  return documents < 1.0 ? 1 : static_cast<std::uint64_t>(documents);
}

MlError empty_vocabulary() {
  return MlError::invalid_input(
      "after applying min_df/max_df/max_features, vocabulary is empty \xE2\x80\x94 all terms were filtered out");
}

// The feature names of a fixed vocabulary, or InvalidParameter `vocabulary` when
// its columns are not 0..n-1, each once.
std::expected<std::vector<std::string>, MlError> names_of_fixed(const Vocabulary& vocabulary) {
  const std::size_t n = vocabulary.size();
  // Leaving here on zero terms also keeps `n - 1` in the message below from wrapping around.
  if (n == 0) return std::unexpected(MlError::invalid_parameter("vocabulary", "must not be empty"));
  // Slot c points at the key of the term with column c. The pointers stay valid because the map is
  // not changed while they are in use.
  std::vector<const std::string*> by_column(n, nullptr);
  for (const auto& [term, column] : vocabulary) {
    // The range test comes first because it guards the index into `by_column`. With a→0 and b→2, n
    // is 2 and column 2 is out of range; with a→0 and b→0, whichever term is met second finds the
    // slot taken.
    if (column >= n || by_column[column] != nullptr)
      return std::unexpected(MlError::invalid_parameter(
          "vocabulary", "the " + std::to_string(n) + " terms must map onto the columns 0 to " + std::to_string(n - 1) +
                            ", each once; term '" + term + "' has column " + std::to_string(column) +
                            (column < n ? ", which another term has too" : "")));
    by_column[column] = &term;
  }
  std::vector<std::string> names;
  names.reserve(n);
  // No slot is null here: n terms that passed the loop fill n different slots out of n.
  for (const std::string* term : by_column) names.push_back(*term);
  return names;
}

// Document frequency of every term of the analyzed corpus. Each chunk counts its
// documents in a map of its own, a term counted once per document by the last
// document that counted it; the chunks' maps are then added up.
Vocabulary document_frequencies(const std::vector<std::vector<std::string>>& terms) {
  struct Seen {
    std::size_t documents = 0;
    std::size_t last = 0;  // one more than the last document that counted the term
  };
  using SeenMap = std::unordered_map<std::string_view, Seen>;
  const std::size_t n = terms.size();
  // Rounds up, so 600 documents give 3 chunks, the last with 88.
  const std::size_t chunks = (n + text_internal::kDocumentsPerChunk - 1) / text_internal::kDocumentsPerChunk;
  // The maps' keys are views into `terms`, which must stay unchanged until the merge below has
  // copied them. One map per chunk means the tasks share nothing they write.
  std::vector<SeenMap> partial(chunks);
  parallel::for_each(chunks, [&](std::size_t k) {
    SeenMap& seen = partial[k];
    const std::size_t begin = k * text_internal::kDocumentsPerChunk;
    const std::size_t end = std::min(n, begin + text_internal::kDocumentsPerChunk);
    for (std::size_t i = begin; i < end; ++i) {
      for (const std::string& term : terms[i]) {
        Seen& s = seen[term];
        // Storing i + 1 leaves 0 free to mean "not counted yet", so document 0 is counted too. For
        // document 4 with terms a, b, a, the first a sets `last` to 5 and adds one; the second
        // finds 5 and adds nothing.
        if (s.last != i + 1) {
          s.last = i + 1;
          ++s.documents;
        }
      }
    }
  });
  Vocabulary total;
  // A document lies in exactly one chunk, so adding the partial counts cannot count it twice.
  for (const SeenMap& seen : partial)
    for (const auto& [term, s] : seen) {
      auto found = total.find(term);
      if (found == total.end())
        total.emplace(std::string(term), s.documents);
      else
        found->second += s.documents;
    }
  return total;
}

// The learned vocabulary's terms in column order, and their document counts
// when asked.
std::expected<std::vector<std::string>, MlError> learned_terms(const CountVectorizer& config, Vocabulary frequencies,
                                                               std::size_t documents,
                                                               std::vector<double>* counts = nullptr) {
  // Both bounds are inclusive. They may cross: over 4 documents, a maximum of 0.5 gives 2, and
  // with a minimum count of 3 no term passes, which ends in the empty-vocabulary error.
  const std::uint64_t upper = bound_of(config.max_df, documents);
  const std::uint64_t lower = bound_of(config.min_df, documents);
  std::vector<std::pair<std::string, std::uint64_t>> kept;
  kept.reserve(frequencies.size());
  for (auto& [term, count] : frequencies)
    if (lower <= count && count <= upper) kept.emplace_back(term, count);
  // The kept terms are copies, so the map can be released before the sorting starts.
  frequencies = Vocabulary{};
  // The map's iteration order is unspecified; sorting by term makes the column numbers
  // reproducible and sets the order of ties for the stable sort below.
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (config.max_features && *config.max_features < kept.size()) {
    // Stability makes equal counts fall in term order. With a:1, b:3, c:1 and a limit of 2, this
    // gives b, a, c; the cut keeps b and a, and the last sort restores a, b.
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    // A limit of 0 drops all the terms and so leads to the empty-vocabulary error.
    kept.resize(static_cast<std::size_t>(*config.max_features));
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  if (kept.empty()) return std::unexpected(empty_vocabulary());
  std::vector<std::string> names;
  names.reserve(kept.size());
  for (auto& entry : kept) names.push_back(std::move(entry.first));
  if (counts != nullptr) {
    counts->reserve(kept.size());
    // Only the strings were moved out of `kept`, so the counts are still readable. They are
    // appended, so the caller must pass an empty vector for entry j to match column j.
    for (const auto& entry : kept) counts->push_back(static_cast<double>(entry.second));
  }
  return names;
}

Vocabulary vocabulary_of(const std::vector<std::string>& names) {
  Vocabulary vocabulary;
  vocabulary.reserve(names.size());
  // The position in `names` becomes the column, so `names` must hold no duplicates: `emplace`
  // would keep the first and leave a later column without a term.
  for (std::size_t j = 0; j < names.size(); ++j) vocabulary.emplace(names[j], j);
  return vocabulary;
}

// Appends the counts of one document's terms, ascending by column.
template <typename Terms>
void append_counts(const Terms& terms, const Vocabulary& vocabulary, bool binary, std::vector<std::size_t>& columns,
                   RowPiece& piece) {
  // `columns` is scratch space reused from document to document; clearing it keeps its capacity.
  columns.clear();
  for (const auto& term : terms) {
    auto found = vocabulary.find(std::string_view(term));
    if (found != vocabulary.end()) columns.push_back(found->second);
  }
  // Sorting brings repeated columns together and gives the ascending order a row needs. Hits on
  // columns 4, 1, 4 become 1, 4, 4 and are stored as column 1 with value 1 and column 4 with value
  // 2, or 1 for both when `binary` is set.
  std::sort(columns.begin(), columns.end());
  for (std::size_t a = 0; a < columns.size();) {
    std::size_t b = a;
    while (b < columns.size() && columns[b] == columns[a]) ++b;
    piece.indices.push_back(columns[a]);
    piece.values.push_back(binary ? 1.0 : static_cast<double>(b - a));
    a = b;
  }
}

// Everything of fit before the documents are read: the settings' checks in order,
// the corpus, the analyzer.
std::expected<Analyzer, MlError> prepare(const CountVectorizer& config, std::span<const std::string> corpus) {
  // The order of these checks decides which error is reported when several settings are bad.
  if (auto bounds = check_ngram_range(config.ngram_range_min, config.ngram_range_max); !bounds)
    return std::unexpected(bounds.error());
  if (auto ok = check_fraction("max_df", config.max_df); !ok) return std::unexpected(ok.error());
  if (auto ok = check_fraction("min_df", config.min_df); !ok) return std::unexpected(ok.error());
  if (auto ok = check_corpus(corpus); !ok) return std::unexpected(ok.error());
  return config.analyzer_config().build();
}

}  // namespace

std::expected<void, MlError> check_corpus(std::span<const std::string> corpus) {
  if (corpus.empty()) return std::unexpected(MlError::invalid_input("corpus must not be empty"));
  return {};
}

AnalyzerConfig CountVectorizer::analyzer_config() const {
  return AnalyzerConfig::of(token_pattern, ngram_range_min, ngram_range_max, stop_words, lowercase, analyzer);
}

std::expected<FittedCountVectorizer, MlError> CountVectorizer::fit(std::span<const std::string> corpus) const {
  auto analyzer_built = prepare(*this, corpus);
  if (!analyzer_built) return std::unexpected(analyzer_built.error());
  // With a fixed vocabulary the documents are not analyzed, and the frequency limits and
  // `max_features` do not filter its terms.
  if (vocabulary) {
    auto names = names_of_fixed(*vocabulary);
    if (!names) return std::unexpected(names.error());
    return FittedCountVectorizer(std::move(*names), *vocabulary, std::move(*analyzer_built), binary);
  }
  auto terms = text_internal::analyze_all(*analyzer_built, corpus);
  if (!terms) return std::unexpected(terms.error());
  auto names = learned_terms(*this, document_frequencies(*terms), corpus.size());
  if (!names) return std::unexpected(names.error());
  // Built in a statement of its own because the constructor call below moves `names` away, and the
  // evaluation order of its arguments is not fixed.
  Vocabulary learned = vocabulary_of(*names);
  return FittedCountVectorizer(std::move(*names), std::move(learned), std::move(*analyzer_built), binary);
}

std::expected<CountFitTransformed, MlError> CountVectorizer::fit_transform(std::span<const std::string> corpus) const {
  auto analyzer_built = prepare(*this, corpus);
  if (!analyzer_built) return std::unexpected(analyzer_built.error());
  std::optional<FittedCountVectorizer> fitted;
  // Must run before the analyzer is moved into `fitted`. The terms serve both for learning and for
  // the matrix, so no document is analyzed twice.
  auto terms = text_internal::analyze_all(*analyzer_built, corpus);
  if (!terms) return std::unexpected(terms.error());
  if (vocabulary) {
    auto names = names_of_fixed(*vocabulary);
    if (!names) return std::unexpected(names.error());
    fitted.emplace(std::move(*names), *vocabulary, std::move(*analyzer_built), binary);
  } else {
    auto names = learned_terms(*this, document_frequencies(*terms), corpus.size());
    if (!names) return std::unexpected(names.error());
    Vocabulary learned = vocabulary_of(*names);
    fitted.emplace(std::move(*names), std::move(learned), std::move(*analyzer_built), binary);
  }
  auto counts = fitted->count_terms(*terms);
  if (!counts) return std::unexpected(counts.error());
  return CountFitTransformed{std::move(*fitted), std::move(*counts)};
}

std::expected<CountFitFrequencies, MlError> CountVectorizer::fit_frequencies(
    std::span<const std::string> corpus) const {
  auto analyzer_built = prepare(*this, corpus);
  if (!analyzer_built) return std::unexpected(analyzer_built.error());
  auto terms = text_internal::analyze_all(*analyzer_built, corpus);
  if (!terms) return std::unexpected(terms.error());
  Vocabulary frequencies = document_frequencies(*terms);
  // The frequency map owns its strings, so the analyzed terms can be freed before the vocabulary
  // is built.
  terms = {};
  std::vector<double> counts;
  if (vocabulary) {
    auto names = names_of_fixed(*vocabulary);
    if (!names) return std::unexpected(names.error());
    counts.reserve(names->size());
    // `names` is in column order, so the counts are too. A fixed term that occurs in no document
    // gets 0.0 and keeps its column.
    for (const std::string& name : *names) {
      const auto found = frequencies.find(name);
      counts.push_back(found == frequencies.end() ? 0.0 : static_cast<double>(found->second));
    }
    return CountFitFrequencies{FittedCountVectorizer(std::move(*names), *vocabulary, std::move(*analyzer_built), binary),
                               std::move(counts)};
  }
  auto names = learned_terms(*this, std::move(frequencies), corpus.size(), &counts);
  if (!names) return std::unexpected(names.error());
  Vocabulary learned = vocabulary_of(*names);
  return CountFitFrequencies{FittedCountVectorizer(std::move(*names), std::move(learned), std::move(*analyzer_built), binary),
                             std::move(counts)};
}

std::expected<Dataset, MlError> FittedCountVectorizer::transform(std::span<const std::string> corpus) const {
  if (auto ok = check_corpus(corpus); !ok) return std::unexpected(ok.error());
  // The state of a chunk is a matcher and a scratch vector, made anew for each chunk so that
  // parallel tasks do not share them.
  return text_internal::parallel_rows(
      corpus.size(), n_features(), [&] { return std::make_pair(analyzer_.matcher(), std::vector<std::size_t>{}); },
      [&](std::size_t i, auto& state, RowPiece& piece) {
        auto terms = analyzer_.analyze(corpus[i], state.first);
        if (!terms) {
          // The error is stored in the piece and `false` ends this chunk; `join_rows` later picks
          // the error to return.
          piece.error.emplace(std::move(terms.error()));
          return false;
        }
        append_counts(*terms, vocabulary_, binary_, state.second, piece);
        return true;
      });
}

std::expected<Dataset, MlError> FittedCountVectorizer::count_terms(
    const std::vector<std::vector<std::string>>& terms) const {
  // The terms must come from this object's own analyzer settings to match what `transform` would
  // count. No matcher is needed, and a row cannot report an error here.
  return text_internal::parallel_rows(
      terms.size(), n_features(), [] { return std::vector<std::size_t>{}; },
      [&](std::size_t i, std::vector<std::size_t>& columns, RowPiece& piece) {
        append_counts(terms[i], vocabulary_, binary_, columns, piece);
        return true;
      });
}

}  // namespace rudivir::ml
