/*
 * Maps terms straight to columns by hash, so no vocabulary is learned or kept. Settings are first
 * compiled into an object holding a built analyzer; its transform then hashes each document's
 * terms, sums the signs per column, normalises the row and removes the entries that cancelled out.
 * Rows are made chunk by chunk and joined in corpus order.
 */
#include "ml/text/hashing_vectorizer.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "ml/text/count_vectorizer.h"
#include "ml/text/internal/corpus_rows.h"

namespace rudivir::ml {

namespace {

// Values this small are what cancelling signs leave; they are not stored.
constexpr double kDropBelow = 1e-15;

}  // namespace

std::uint64_t fnv1a_64(std::string_view bytes) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    // The cast matters for bytes above 0x7F: where `char` is signed they would be sign-extended
    // and flip the upper bits of the hash too.
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::expected<CompiledHashingVectorizer, MlError> HashingVectorizer::compile() const {
  // Checked before anything is built, because the transform takes hashes modulo this number and
  // zero would be a division by zero.
  if (n_features == 0) return std::unexpected(MlError::invalid_parameter("n_features", "must be >= 1, got 0"));
  auto built =
      AnalyzerConfig::of(token_pattern, ngram_range_min, ngram_range_max, stop_words, lowercase, analyzer).build();
  if (!built) return std::unexpected(built.error());
  return CompiledHashingVectorizer(std::move(*built), n_features, alternate_sign, norm);
}

std::expected<Dataset, MlError> HashingVectorizer::transform(std::span<const std::string> corpus) const {
  auto compiled = compile();
  if (!compiled) return std::unexpected(compiled.error());
  return compiled->transform(corpus);
}

std::expected<Dataset, MlError> CompiledHashingVectorizer::transform(std::span<const std::string> corpus) const {
  if (auto ok = check_corpus(corpus); !ok) return std::unexpected(ok.error());
  using Signed = std::pair<std::uint64_t, double>;
  return text_internal::parallel_rows(
      corpus.size(), static_cast<std::size_t>(n_features_),
      [&] { return std::make_pair(analyzer_.matcher(), std::vector<Signed>{}); },
      [&](std::size_t i, auto& state, text_internal::RowPiece& piece) {
        auto terms = analyzer_.analyze(corpus[i], state.first);
        if (!terms) {
          piece.error.emplace(std::move(terms.error()));
          return false;
        }
        std::vector<Signed>& hits = state.second;
        hits.clear();
        for (const std::string& term : *terms) {
          const std::uint64_t h = fnv1a_64(term);
          // The sign comes from the top bit and the column from the remainder. The term "a" hashes
          // to 0xaf63dc4c8601ec8c: the top bit is set, so it adds -1.0, and with 1048576 columns
          // it lands in column 126092.
          const double sign = alternate_sign_ && (h >> 63) != 0 ? -1.0 : 1.0;
          hits.emplace_back(h % n_features_, sign);
        }
        // Only the column is compared; the order within a column does not matter, since sums of +1
        // and -1 come out the same either way.
        std::sort(hits.begin(), hits.end(), [](const Signed& a, const Signed& b) { return a.first < b.first; });
        const std::size_t row_begin = piece.values.size();
        for (std::size_t a = 0; a < hits.size();) {
          double sum = 0.0;
          std::size_t b = a;
          for (; b < hits.size() && hits[b].first == hits[a].first; ++b) sum += hits[b].second;
          piece.indices.push_back(static_cast<std::size_t>(hits[a].first));
          piece.values.push_back(sum);
          a = b;
        }
        // The piece already holds earlier rows of the chunk, so the span starts at `row_begin`. It
        // points into `piece.values`, which must not grow while the span is in use.
        std::span<double> row(piece.values.data() + row_begin, piece.values.size() - row_begin);
        if (norm_ == Norm::L1) text_internal::normalise_l1(row);
        if (norm_ == Norm::L2) text_internal::normalise_l2(row);
        // Drop the cancelled entries in place.
        std::size_t kept = row_begin;
        // `kept` never passes `k`, so no unread entry is overwritten. A row of 0.6, 0.0, -0.8
        // becomes 0.6, -0.8 with its columns moved alongside.
        for (std::size_t k = row_begin; k < piece.values.size(); ++k) {
          if (std::fabs(piece.values[k]) <= kDropBelow) continue;
          piece.values[kept] = piece.values[k];
          piece.indices[kept] = piece.indices[k];
          ++kept;
        }
        piece.values.resize(kept);
        piece.indices.resize(kept);
        return true;
      });
}

}  // namespace rudivir::ml
