/*
 * Checks that the text pipeline gives equal results however many threads run it. One test repeats
 * the whole pipeline with 1 and with 8 threads; the other lets 8 threads share one fitted
 * vectoriser. Results are compared for exact equality, so even a change in the order of
 * floating-point sums could fail them.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ml/core/parallel.h"
#include "ml/text/hashing_vectorizer.h"
#include "ml/text/tfidf.h"

namespace rudivir::ml {
namespace {

using Corpus = std::vector<std::string>;

// Documents over many chunks, with a vocabulary that shifts along the corpus.
Corpus corpus_of(std::size_t n) {
  Corpus corpus;
  corpus.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string doc;
    for (std::size_t w = 0; w < 12; ++w) {
      char word[16];
      // For example, i = 1 and w = 3 give (7 + 9) % 97 = 16, "w16 ". The number stays below 97, so
      // 16 bytes are plenty.
      std::snprintf(word, sizeof word, "w%zu ", (i * 7 + w * w) % 97);
      doc.append(word);
    }
    // Every third document ends in a Greek word, so ASCII and non-ASCII texts are mixed.
    doc += (i % 3 == 0) ? "\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x9F\xCE\xA3" : "plain";
    corpus.push_back(std::move(doc));
  }
  return corpus;
}

struct Results {
  Dataset counts, weighted, hashed;
  std::vector<std::string> names;
};

// The count settings belong to the TF-IDF vectoriser, so both matrices use the same 300 terms.
Results run(const Corpus& corpus) {
  TfidfVectorizer tfidf;
  tfidf.count.ngram_range_max = 2;
  tfidf.count.max_features = 300;
  auto counted = tfidf.count.fit_transform(corpus);
  auto weighted = tfidf.fit_transform(corpus);
  auto hashed = HashingVectorizer{}.transform(corpus);
  return {counted->matrix, weighted->matrix, *hashed, counted->fitted.feature_names()};
}

TEST(TextThreads, ResultsDoNotDependOnThreadCount) {
  const Corpus corpus = corpus_of(2000);
  // Optional, because the values are only made inside the callbacks.
  std::optional<Results> one, eight;
  parallel::run_with_threads(1, [&] { one.emplace(run(corpus)); });
  parallel::run_with_threads(8, [&] { eight.emplace(run(corpus)); });
  EXPECT_EQ(one->names, eight->names);
  EXPECT_EQ(one->counts, eight->counts);
  EXPECT_EQ(one->weighted, eight->weighted);
  EXPECT_EQ(one->hashed, eight->hashed);
}

TEST(TextThreads, EightThreadsTransformOneFittedVectoriser) {
  const Corpus corpus = corpus_of(600);
  auto fitted = TfidfVectorizer{}.fit(corpus);
  ASSERT_TRUE(fitted);
  const Dataset expected = *fitted->transform(corpus);
  std::vector<std::optional<Dataset>> outs(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < outs.size(); ++t)
    threads.emplace_back([&, t] {
      // fitted and corpus are shared and only read. Each thread writes its own slot and outs is
      // never resized, so no lock is needed. A failed transform leaves its slot empty for the
      // check after the join.
      auto out = fitted->transform(corpus);
      if (out) outs[t].emplace(std::move(*out));
    });
  for (auto& thread : threads) thread.join();
  for (const auto& out : outs) {
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, expected);
  }
}

}  // namespace
}  // namespace rudivir::ml
