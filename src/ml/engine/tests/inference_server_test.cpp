/*
 * Checks an InferenceServer from outside: models are loaded under names, matrices are predicted
 * singly or in batches, and the tests compare answers, cache contents, metrics, log events and
 * refusals with expected values. Cache tests typically take the call counter out of a SumPredictor
 * before moving the predictor into the server, so a counter that stands still after a prediction
 * shows a cache hit. Expiry tests pass in a hand-moved clock, which the server reads through a
 * function sharing the same time point. A model has to be loaded before a prediction under its
 * name can succeed, and reloading or unloading a name drops its cached answers.
 */
#include "ml/engine/inference_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <atomic>
#include <cmath>
#include <span>
#include <thread>

#include "core/log.h"
#include "ml/engine/tests/stub_predictor.h"
#include "observability/metrics.h"

namespace rudivir::ml {
namespace {

using test_support::FailingPredictor;
using test_support::SumPredictor;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Turns a result into one comparable string. A call that succeeds where a refusal was expected
// then shows up as "ok" in the failure message, and the error is read only when there is one.
std::string error_text(const auto& result) { return result ? std::string("ok") : result.error().to_string(); }

// A clock the test moves by hand.
struct ManualClock {
  // Held through a shared pointer so that the test and the function given to the server look at
  // the same time point: assigning to *now moves a server's time after it has been built.
  std::shared_ptr<InferenceServer::Clock::time_point> now =
      std::make_shared<InferenceServer::Clock::time_point>(InferenceServer::Clock::now());
  std::function<InferenceServer::Clock::time_point()> fn() const {
    // The lambda keeps its own reference to the time point, so it stays valid even if it outlives
    // this struct. Nothing synchronizes the value; move the clock only while no other thread is
    // predicting.
    return [now = now] { return *now; };
  }
};

TEST(InputHash, IsTheZeroKeySipHashOfShapeAndRowMajorBits) {
  // Each value is CPython's hash(bytes) with PYTHONHASHSEED=0 (zero-key
  // SipHash-1-3) of struct.pack('<QQ', rows, cols) followed by the doubles.
  const std::vector<double> v = {1.0, 2.0, 3.0, 4.0};
  // The shape goes into the hash ahead of the elements, so the same four doubles as 2x2 and as 1x4
  // must give different values.
  EXPECT_EQ(input_hash(MatrixView::row_major(v.data(), 2, 2)), 0x2dc5c3f2f57b313fULL);
  EXPECT_EQ(input_hash(MatrixView::row_major(v.data(), 1, 4)), 0x51dc941299be82f8ULL);
  // The two zeros compare equal but differ in the sign bit. The hash works on bits, so they are
  // two inputs.
  const double zero = 0.0, negative_zero = -0.0;
  EXPECT_EQ(input_hash(MatrixView::row_major(&zero, 1, 1)), 0x13991aa64cf760e7ULL);
  EXPECT_EQ(input_hash(MatrixView::row_major(&negative_zero, 1, 1)), 0xb88c2747742ce1bbULL);
  // With zero rows there is no element to read, so a null data pointer is acceptable; only the
  // shape words 0 and 3 are hashed.
  EXPECT_EQ(input_hash(MatrixView::row_major(nullptr, 0, 3)), 0x7f8ce92d548e8c1ULL);

  // The NaN is there on purpose: it does not equal itself as a number, yet its bits hash the same
  // in each of the three layouts below.
  const std::vector<double> c_order = {1.5, -2.25, 3.0, std::nan(""), 1e300, -7.0};
  constexpr std::uint64_t kExpected = 0x841edd2de82ffd64ULL;
  EXPECT_EQ(input_hash(MatrixView::row_major(c_order.data(), 2, 3)), kExpected);
  // The same matrix stored column by column (F order) ...
  const std::vector<double> f_order = {1.5, std::nan(""), -2.25, 1e300, 3.0, -7.0};
  // The last two numbers are the row and column strides, so element (i, j) lies at i * 1 + j * 2.
  // Element (1, 0) is index 1, the NaN, and element (0, 1) is index 2, which is -2.25.
  EXPECT_EQ(input_hash(MatrixView{f_order.data(), 2, 3, 1, 2}), kExpected);
  // ... and with its rows reversed in memory, read through a negative stride.
  const std::vector<double> flipped = {std::nan(""), 1e300, -7.0, 1.5, -2.25, 3.0};
  // The data pointer addresses the first logical row, which sits at index 3. The row stride of -3
  // then takes row 1 back to index 0, so the pointer must not be the start of the buffer.
  EXPECT_EQ(input_hash(MatrixView{flipped.data() + 3, 2, 3, -3, 1}), kExpected);
}

// Adds nothing but a maker of input data. The tests build their own servers, so no model, cache
// entry or request count carries over from one to the next.
class InferenceServerTest : public ::testing::Test {
 protected:
  // Fills the matrix with 0, 1, 2, ... in row order. With two columns row i holds 2i and 2i + 1
  // and sums to 4i + 1, so no two rows share an answer and a misplaced row is noticed.
  std::vector<double> rows(std::size_t n, std::size_t cols = 2) {
    std::vector<double> out(n * cols);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<double>(i);
    return out;
  }
};

TEST_F(InferenceServerTest, LoadingRefusalsAndCapacity) {
  InferenceServer server({.batch_size = 32, .cache_ttl_secs = 300, .max_models = 1});
  EXPECT_EQ(error_text(server.load_model("", std::make_unique<SumPredictor>())),
            "invalid input: model name must not be empty");
  ASSERT_TRUE(server.load_model("a", std::make_unique<SumPredictor>(), 1));
  ASSERT_TRUE(server.load_model("a", std::make_unique<SumPredictor>(2.0), 2));  // replacing needs no place
  EXPECT_EQ(error_text(server.load_model("b", std::make_unique<SumPredictor>())),
            "invalid input: cannot load model 'b': server already has 1 models loaded (max 1)");
  // The second load under "a" replaced the first and the refused "b" left nothing behind, so the
  // count is still one and the listing below shows version 2.
  EXPECT_EQ(server.model_count(), 1u);
  auto listed = server.list_models();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "a");
  EXPECT_EQ(listed[0].version, 2u);

  const std::vector<double> x = {1.0, 2.0};
  EXPECT_EQ(error_text(server.predict("x", MatrixView::row_major(x.data(), 1, 2))),
            "invalid input: model 'x' is not loaded \u2014 call load_model() first");
  EXPECT_EQ(error_text(server.unload_model("x")), "invalid input: model 'x' is not loaded");
  // A prediction refused for want of a model is not a request, so it must leave the metrics alone.
  EXPECT_EQ(server.get_metrics().request_count, 0u);
  ASSERT_TRUE(server.unload_model("a"));
  EXPECT_EQ(server.model_count(), 0u);
  // Unloading "a" freed the single place, so the name that was refused above now loads.
  ASSERT_TRUE(server.load_model("b", std::make_unique<SumPredictor>()));
}

TEST_F(InferenceServerTest, CacheHitsExpiryAndInvalidation) {
  ManualClock clock;
  InferenceServer server({.batch_size = 0, .cache_ttl_secs = 10, .max_models = 4}, clock.fn());
  auto first = std::make_unique<SumPredictor>();
  // Taken before the move below: once the predictor has gone into the server, this pointer is the
  // test's one way to see how often the model ran.
  auto calls = first->calls();
  ASSERT_TRUE(server.load_model("m", std::move(first)));
  const std::vector<double> x = {1.0, 2.0, 3.0, 4.0};
  const MatrixView view = MatrixView::row_major(x.data(), 2, 2);

  // SumPredictor adds up each row, 1 + 2 and 3 + 4. The second, equal call has to give the same
  // answer while the counter stays at 1.
  EXPECT_THAT(server.predict("m", view).value(), ElementsAre(3.0, 7.0));
  EXPECT_THAT(server.predict("m", view).value(), ElementsAre(3.0, 7.0));
  EXPECT_EQ(calls->load(), 1);
  // The same values in another shape are another input.
  EXPECT_THAT(server.predict("m", MatrixView::row_major(x.data(), 1, 4)).value(), ElementsAre(10.0));
  EXPECT_EQ(calls->load(), 2);
  EXPECT_EQ(server.cache_size(), 2u);

  *clock.now += std::chrono::seconds(10);  // exactly at the expiry: a miss
  EXPECT_TRUE(server.predict("m", view));
  // The miss at the expiry ran the model and stored a fresh answer, which the next call finds
  // without another run.
  EXPECT_EQ(calls->load(), 3);
  EXPECT_TRUE(server.predict("m", view));
  EXPECT_EQ(calls->load(), 3);

  // Another model under the name drops the name's answers.
  ASSERT_TRUE(server.load_model("m", std::make_unique<SumPredictor>(10.0)));
  EXPECT_EQ(server.cache_size(), 0u);
  // The factor of 10 shows that the new model answered; a leftover entry would still give 3 and 7.
  EXPECT_THAT(server.predict("m", view).value(), ElementsAre(30.0, 70.0));

  const InferenceMetrics m = server.get_metrics();
  // The six requests are the six predictions above. The hits are the second and the fifth; the
  // misses are the first, the 1x4 shape, the one at the expiry and the one after the reload.
  EXPECT_EQ(m.request_count, 6u);
  EXPECT_EQ(m.cache_hits, 2u);
  EXPECT_EQ(m.cache_misses, 4u);
  EXPECT_DOUBLE_EQ(m.cache_hit_rate, 2.0 / 6.0);
}

// Answers nobody asks for again leave once expired: inserts sweep them out, so
// the cache holds what is fresh rather than everything seen within a lifetime.
TEST_F(InferenceServerTest, ExpiredAnswersAreSweptByLaterInserts) {
  ManualClock clock;
  InferenceServer server({.batch_size = 0, .cache_ttl_secs = 10, .max_models = 1}, clock.fn());
  ASSERT_TRUE(server.load_model("m", std::make_unique<SumPredictor>()));
  // Predicts count different 1x1 inputs starting at first. An ASSERT failing in here leaves only
  // the lambda, not the test, so the size checks after each call still run.
  auto predict_each = [&](int first, int count) {
    for (int i = first; i < first + count; ++i) {
      const double x = i;
      ASSERT_TRUE(server.predict("m", MatrixView::row_major(&x, 1, 1)));
    }
  };
  predict_each(0, 1000);
  EXPECT_EQ(server.cache_size(), 1000u);
  *clock.now += std::chrono::seconds(10);
  predict_each(1000, 4000);
  // The first 1000 answers expired exactly when the clock moved by the lifetime. The exact count
  // shows both that the sweep removed them all and that it took none of the 4000 fresh ones.
  EXPECT_EQ(server.cache_size(), 4000u);
  EXPECT_EQ(server.get_metrics().cache_misses, 5000u);
}

// The cache holds at most its bound, evicting the oldest answers: the newest stay
// and are answered from the cache, the first ones are asked of the model again.
TEST_F(InferenceServerTest, TheCacheHoldsAtMostItsBound) {
  // Pins the default, which the second case below also uses as its explicit bound.
  EXPECT_EQ(InferenceConfig{}.max_cache_entries, 100'000u);
  struct Case {
    std::uint64_t bound;
    int inputs;
  };
  // The small bound is exceeded more than fifteen times over, so eviction runs continually; the
  // large one is passed by a tenth.
  for (const Case c : {Case{320, 5000}, Case{100'000, 110'000}}) {
    SCOPED_TRACE(c.bound);
    InferenceServer server({.batch_size = 0, .cache_ttl_secs = 300, .max_models = 1, .max_cache_entries = c.bound});
    auto model = std::make_unique<SumPredictor>();
    auto calls = model->calls();
    ASSERT_TRUE(server.load_model("m", std::move(model)));
    std::size_t largest = 0;
    for (int i = 0; i < c.inputs; ++i) {
      const double x = i;
      ASSERT_TRUE(server.predict("m", MatrixView::row_major(&x, 1, 1)));
      // Samples the size at every 97th insert and after the last one. The bound has to hold at all
      // times, so a single sample above it fails the test.
      if (i % 97 == 0 || i + 1 == c.inputs) largest = std::max(largest, server.cache_size());
    }
    EXPECT_LE(largest, c.bound);
    // Guards against evicting far too much: with a bound of 320 at least 160 answers must remain.
    // The total may stay below the bound because the entries are spread over shards.
    EXPECT_GE(server.cache_size(), c.bound / 2);
    // The newest is asked first, while it is surely still the latest insert. Asking for the oldest
    // runs the model and inserts again, which could evict something else.
    const double newest = c.inputs - 1, oldest = 0;
    EXPECT_TRUE(server.predict("m", MatrixView::row_major(&newest, 1, 1)));
    EXPECT_EQ(calls->load(), c.inputs);
    EXPECT_TRUE(server.predict("m", MatrixView::row_major(&oldest, 1, 1)));
    EXPECT_EQ(calls->load(), c.inputs + 1);
    // The inputs of the loop were all different and the oldest had been evicted, so the repeated
    // newest is the one hit.
    EXPECT_EQ(server.get_metrics().cache_hits, 1u);
  }
}

// Distinct answers are held within the byte bound, each charged for its answer and
// the input it keeps, the oldest evicted first and the newest answered from the
// cache; unloading the model gives every byte back. Large answers (fingerprinted
// inputs) and many small ones (kept inputs) alike.
TEST_F(InferenceServerTest, TheCacheHoldsAtMostItsBytes) {
  EXPECT_EQ(InferenceConfig{}.max_cache_bytes, std::uint64_t{64} << 20);
  struct Case {
    std::uint64_t bytes;
    std::size_t rows;
    std::size_t cols;
    int inputs;
  };
  // Enough inputs that every shard, the first input's too, passes its bound.
  for (const Case c : {Case{std::uint64_t{64} << 20, 20'000, 1, 1500}, Case{std::uint64_t{4} << 20, 5000, 2, 1000},
                       Case{std::uint64_t{1} << 20, 16, 16, 5000}}) {
    // Each case offers several times its bound. The first makes 1500 answers of 20,000 doubles,
    // 240 MB against 64 MiB; the second 1000 of 40,000 bytes, 40 MB against 4 MiB; the third 5000
    // entries of at least 2176 bytes, about 10.9 MB against 1 MiB.
    SCOPED_TRACE(c.bytes);
    InferenceServer server({.batch_size = 0, .cache_ttl_secs = 300, .max_models = 1, .max_cache_bytes = c.bytes});
    auto model = std::make_unique<SumPredictor>();
    auto calls = model->calls();
    ASSERT_TRUE(server.load_model("m", std::move(model)));
    std::vector<double> x(c.rows * c.cols, 1.0);
    // The view points into x, so writing x[0] below makes a new input without building another
    // view. Do not resize x while the view is in use.
    const MatrixView view = MatrixView::row_major(x.data(), c.rows, c.cols);
    std::size_t largest = 0;
    for (int i = 0; i < c.inputs; ++i) {
      x[0] = i;
      ASSERT_TRUE(server.predict("m", view));
      // Read after each insert, so going over the bound even for one step is caught.
      largest = std::max(largest, server.cache_bytes());
    }
    EXPECT_LE(largest, c.bytes);
    // Every entry is charged at least its answer and kept input.
    const std::size_t kept = c.rows * c.cols <= 512 ? c.rows * c.cols : 0;
    // For the 16x16 case that is (16 + 256) * 8 = 2176 bytes an entry. This is a lower limit; an
    // entry may be charged more for its own bookkeeping.
    EXPECT_GE(server.cache_bytes(), server.cache_size() * (c.rows + kept) * sizeof(double));
    // Without this the check above would also hold for an empty cache, as 0 >= 0.
    EXPECT_GT(server.cache_size(), 0u);
    x[0] = c.inputs - 1;
    auto newest = server.predict("m", view);
    ASSERT_TRUE(newest);
    // The first row is x[0] followed by ones. In the third case that is 4999 + 15 = 5014.
    EXPECT_EQ((*newest)[0], c.inputs - 1 + static_cast<double>(c.cols - 1));
    EXPECT_EQ(calls->load(), c.inputs);
    x[0] = 0;
    EXPECT_TRUE(server.predict("m", view));
    // Input 0 was the oldest and had been evicted, so the model runs once more.
    EXPECT_EQ(calls->load(), c.inputs + 1);
    ASSERT_TRUE(server.unload_model("m"));
    EXPECT_EQ(server.cache_size(), 0u);
    EXPECT_EQ(server.cache_bytes(), 0u);
  }
}

// An answer larger than half a shard's share of the bytes is served, right, every
// time, and never kept: it neither lands in the cache nor evicts what is there.
TEST_F(InferenceServerTest, AnAnswerTooLargeForTheCacheIsServedUncached) {
  InferenceServer server(
      {.batch_size = 0, .cache_ttl_secs = 300, .max_models = 1, .max_cache_bytes = std::uint64_t{32} << 20});
  auto model = std::make_unique<SumPredictor>();
  auto calls = model->calls();
  ASSERT_TRUE(server.load_model("m", std::move(model)));
  const double small = 2.0;
  ASSERT_TRUE(server.predict("m", MatrixView::row_major(&small, 1, 1)));
  // What the small answer alone is charged. The large answers must leave this number exactly as it
  // is.
  const std::size_t held = server.cache_bytes();
  // Half a shard's share is 512 KiB: 70,000 answers of 8 bytes exceed it.
  std::vector<double> x(70'000, 3.0);
  // Each answer takes 70,000 * 8 = 560,000 bytes, above the limit of 524,288. As it is not kept,
  // each round runs the model again.
  for (int i = 0; i < 3; ++i) {
    auto y = server.predict("m", MatrixView::row_major(x.data(), x.size(), 1));
    ASSERT_TRUE(y);
    EXPECT_EQ(y->size(), x.size());
    EXPECT_EQ(y->back(), 3.0);
  }
  // One run for the small input and three for the large one.
  EXPECT_EQ(calls->load(), 4);
  EXPECT_EQ(server.cache_size(), 1u);
  EXPECT_EQ(server.cache_bytes(), held);
  // A hit here shows that the large answers did not push the small one out.
  ASSERT_TRUE(server.predict("m", MatrixView::row_major(&small, 1, 1)));
  EXPECT_EQ(server.get_metrics().cache_hits, 1u);
  // A budget of nothing caches nothing.
  InferenceServer none({.batch_size = 0, .cache_ttl_secs = 300, .max_models = 1, .max_cache_bytes = 0});
  ASSERT_TRUE(none.load_model("m", std::make_unique<SumPredictor>()));
  ASSERT_TRUE(none.predict("m", MatrixView::row_major(&small, 1, 1)));
  ASSERT_TRUE(none.predict("m", MatrixView::row_major(&small, 1, 1)));
  // Both calls succeeded although nothing could be stored; the second, equal call was no hit
  // either.
  EXPECT_EQ(none.cache_size(), 0u);
  EXPECT_EQ(none.get_metrics().cache_hits, 0u);
}

// The cache key is the matrix's logical content: one matrix read in row order, column
// order or through reversed rows is one entry; one changed element or the same
// elements in another shape is another.
TEST_F(InferenceServerTest, TheSameMatrixInAnyLayoutIsOneEntry) {
  InferenceServer server({.batch_size = 0, .cache_ttl_secs = 300, .max_models = 1});
  auto model = std::make_unique<SumPredictor>();
  auto calls = model->calls();
  ASSERT_TRUE(server.load_model("m", std::move(model)));
  const std::vector<double> c_order = {1.5, -2.25, 3.0, std::nan(""), 1e300, -7.0};
  const std::vector<double> f_order = {1.5, std::nan(""), -2.25, 1e300, 3.0, -7.0};
  const std::vector<double> flipped = {std::nan(""), 1e300, -7.0, 1.5, -2.25, 3.0};
  std::vector<double> changed = c_order;
  // Flips the sign of the last element, so a key that left out the end of the matrix would wrongly
  // match.
  changed[5] = 7.0;
  struct Case {
    const char* what;
    MatrixView view;
    // Model runs in total once the case is done, not per case. A number equal to the one before
    // means that the case was answered from the cache.
    int calls_after;
  };
  // The order matters: the first case fills the entry that the next two must hit, and the last two
  // each have to miss.
  for (const Case& c : {Case{"row order", MatrixView::row_major(c_order.data(), 2, 3), 1},
                        Case{"column order", MatrixView{f_order.data(), 2, 3, 1, 2}, 1},
                        Case{"reversed rows", MatrixView{flipped.data() + 3, 2, 3, -3, 1}, 1},
                        Case{"one element changed", MatrixView::row_major(changed.data(), 2, 3), 2},
                        Case{"another shape", MatrixView::row_major(c_order.data(), 3, 2), 3}}) {
    SCOPED_TRACE(c.what);
    auto answer = server.predict("m", c.view);
    ASSERT_TRUE(answer);
    EXPECT_EQ(calls->load(), c.calls_after);
    // The second row contains a NaN, so its sum cannot be compared with ==. The number of rows is
    // checked instead.
    EXPECT_EQ(answer->size(), c.view.rows);
  }
  EXPECT_EQ(server.get_metrics().cache_hits, 2u);
}

// Kept inputs of an odd count of words (the shape and an odd count of elements),
// in every layout, are one entry; and an entry answers only the exact bits it
// keeps: +0 and -0, and NaNs of other payloads, are other inputs.
TEST_F(InferenceServerTest, KeptInputsMatchBitForBitInAnyLayout) {
  InferenceServer server({.batch_size = 0, .cache_ttl_secs = 300, .max_models = 1});
  auto model = std::make_unique<SumPredictor>();
  auto calls = model->calls();
  ASSERT_TRUE(server.load_model("m", std::move(model)));
  const double nan = std::nan("");
  // Sets the lowest fraction bit through the 64-bit pattern. The exponent bits stay as they are,
  // so the value is still a NaN.
  const double other_nan = std::bit_cast<double>(std::bit_cast<std::uint64_t>(nan) | 1);
  // Nine elements and the two shape words make eleven words, the odd count this test is about.
  const std::vector<double> c_order = {0.0, 1.0, 2.0, nan, 4.0, 5.0, 6.0, 7.0, -8.0};
  const std::vector<double> f_order = {0.0, nan, 6.0, 1.0, 4.0, 7.0, 2.0, 5.0, -8.0};
  const std::vector<double> flipped = {6.0, 7.0, -8.0, nan, 4.0, 5.0, 0.0, 1.0, 2.0};
  std::vector<double> negative_zero = c_order, payload = c_order;
  negative_zero[0] = -0.0;
  payload[3] = other_nan;
  struct Case {
    const char* what;
    MatrixView view;
    int calls_after;
  };
  // Each case meets the entries left by those before it. "-0 again" must hit the entry stored two
  // cases earlier, and the last case has a row stride of 100 that a single row does not use, so
  // the stride must not be part of the key.
  for (const Case& c : {Case{"row order", MatrixView::row_major(c_order.data(), 3, 3), 1},
                        Case{"column order", MatrixView{f_order.data(), 3, 3, 1, 3}, 1},
                        Case{"reversed rows", MatrixView{flipped.data() + 6, 3, 3, -3, 1}, 1},
                        Case{"-0 for +0", MatrixView::row_major(negative_zero.data(), 3, 3), 2},
                        Case{"another NaN", MatrixView::row_major(payload.data(), 3, 3), 3},
                        Case{"-0 again", MatrixView::row_major(negative_zero.data(), 3, 3), 3},
                        Case{"one row", MatrixView::row_major(c_order.data(), 1, 9), 4},
                        Case{"one row again, strided", MatrixView{c_order.data(), 1, 9, 100, 1}, 4}}) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(server.predict("m", c.view));
    EXPECT_EQ(calls->load(), c.calls_after);
  }
  // The entries are the original matrix, the one with -0, the one with the other NaN and the 1x9
  // shape.
  EXPECT_EQ(server.cache_size(), 4u);
}

// Thousands of entries spread over the shards and grow their tables: each input
// answers for its own model only, and unloading a model drops its entries alone.
TEST_F(InferenceServerTest, ManyEntriesOfTwoModelsStayApart) {
  InferenceServer server({.batch_size = 0, .cache_ttl_secs = 300, .max_models = 2});
  auto one = std::make_unique<SumPredictor>(1.0);
  auto ten = std::make_unique<SumPredictor>(10.0);
  auto one_calls = one->calls();
  auto ten_calls = ten->calls();
  ASSERT_TRUE(server.load_model("one", std::move(one)));
  ASSERT_TRUE(server.load_model("ten", std::move(ten)));
  constexpr int kInputs = 3000;
  // Row i sums to i + 0.5, so the two models must answer i + 0.5 and 10i + 5. These differ for all
  // i used here, and an answer from the wrong model is seen at once.
  auto input = [](int i) { return std::vector<double>{static_cast<double>(i), 0.5}; };
  // The first round fills the cache with 6000 entries; the second must be served from it entirely,
  // which the counters below confirm.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kInputs; ++i) {
      const std::vector<double> x = input(i);
      const MatrixView view = MatrixView::row_major(x.data(), 1, 2);
      ASSERT_THAT(server.predict("one", view).value(), ElementsAre(i + 0.5));
      ASSERT_THAT(server.predict("ten", view).value(), ElementsAre(10.0 * i + 5.0));
    }
  }
  EXPECT_EQ(one_calls->load(), kInputs);
  EXPECT_EQ(ten_calls->load(), kInputs);
  EXPECT_EQ(server.cache_size(), 2u * kInputs);
  EXPECT_EQ(server.get_metrics().cache_hits, 2u * kInputs);

  ASSERT_TRUE(server.unload_model("one"));
  EXPECT_EQ(server.cache_size(), static_cast<std::size_t>(kInputs));
  // Asks the remaining model for all its inputs again. The counter still at kInputs shows that
  // unloading the other model cost it no entry.
  for (int i = 0; i < kInputs; ++i) {
    const std::vector<double> x = input(i);
    ASSERT_THAT(server.predict("ten", MatrixView::row_major(x.data(), 1, 2)).value(), ElementsAre(10.0 * i + 5.0));
  }
  EXPECT_EQ(ten_calls->load(), kInputs);
}

// The same for inputs too large to be kept whole in their entry (checked by a
// fingerprint instead), and at the size where the two checks meet.
TEST_F(InferenceServerTest, LargeMatricesInAnyLayoutAreOneEntry) {
  // 64x8 is 512 elements, the largest input kept whole; 65x8 is 520, just past it; 300x20 is far
  // beyond.
  for (const auto& [r, c] : {std::pair<std::size_t, std::size_t>{64, 8}, {65, 8}, {300, 20}}) {
    SCOPED_TRACE(r * c);
    InferenceServer server({.batch_size = 0, .cache_ttl_secs = 300, .max_models = 1});
    auto model = std::make_unique<SumPredictor>();
    auto calls = model->calls();
    ASSERT_TRUE(server.load_model("m", std::move(model)));
    std::vector<double> c_order(r * c), f_order(r * c), flipped(r * c);
    for (std::size_t i = 0; i < r; ++i) {
      for (std::size_t j = 0; j < c; ++j) {
        const double v = std::sin(static_cast<double>(i * c + j)) * 1e3;
        // For 64x8, element (1, 2) goes to index 10 in row order, to 2 * 64 + 1 = 129 in column
        // order and to 62 * 8 + 2 = 498 with the rows reversed.
        c_order[i * c + j] = v;
        f_order[j * r + i] = v;
        flipped[(r - 1 - i) * c + j] = v;
      }
    }
    std::vector<double> changed = c_order;  // one bit off in the last element
    // Moves the element to the next representable double, the smallest change there is, so a check
    // that rounds or skips the tail would miss it.
    changed[r * c - 1] = std::nextafter(changed[r * c - 1], 1e9);
    const struct {
      MatrixView view;
      int calls_after;
    } cases[] = {{MatrixView::row_major(c_order.data(), r, c), 1},
                 {MatrixView{f_order.data(), r, c, 1, static_cast<std::ptrdiff_t>(r)}, 1},
                 {MatrixView{flipped.data() + (r - 1) * c, r, c, -static_cast<std::ptrdiff_t>(c), 1}, 1},
                 {MatrixView::row_major(changed.data(), r, c), 2},
                 {MatrixView::row_major(c_order.data(), c, r), 3},
                 {MatrixView::row_major(changed.data(), r, c), 3}};
    // The counts are running totals again. The two other layouts and the repeated changed matrix
    // are the three hits; swapping the dimensions of the same data is a miss.
    for (const auto& [view, calls_after] : cases) {
      ASSERT_TRUE(server.predict("m", view));
      EXPECT_EQ(calls->load(), calls_after);
    }
    EXPECT_EQ(server.get_metrics().cache_hits, 3u);
  }
}

// predict_cached answers only what predict would answer from the cache and counts
// only those hits.
TEST_F(InferenceServerTest, CachedAnswersWithoutAModelCall) {
  ManualClock clock;
  InferenceServer server({.batch_size = 0, .cache_ttl_secs = 10, .max_models = 4}, clock.fn());
  auto model = std::make_unique<SumPredictor>();
  auto calls = model->calls();
  ASSERT_TRUE(server.load_model("m", std::move(model)));
  const std::vector<double> x = {1.0, 2.0, 3.0, 4.0};
  const MatrixView view = MatrixView::row_major(x.data(), 2, 2);
  std::vector<double> seen;
  // The span owns nothing, so the callback copies the values out while it runs.
  auto on_hit = [&](std::span<const double> predictions) { seen.assign(predictions.begin(), predictions.end()); };

  EXPECT_FALSE(server.predict_cached("m", view, on_hit));      // nothing cached yet
  EXPECT_FALSE(server.predict_cached("other", view, on_hit));  // no such model
  ASSERT_TRUE(server.predict("m", view));
  EXPECT_TRUE(server.predict_cached("m", view, on_hit));
  EXPECT_THAT(seen, ElementsAre(3.0, 7.0));
  // The strides 2 and 1 spell out what row_major gives for two columns, so this is the same matrix
  // and a hit.
  EXPECT_TRUE(server.predict_cached("m", MatrixView{x.data(), 2, 2, 2, 1}, on_hit));
  EXPECT_FALSE(server.predict_cached("m", MatrixView::row_major(x.data(), 1, 4), on_hit));  // another shape
  EXPECT_EQ(calls->load(), 1);
  InferenceMetrics m = server.get_metrics();
  // One prediction and two cached answers. The three calls that returned false count neither as
  // requests nor as latency samples.
  EXPECT_EQ(m.request_count, 3u);
  EXPECT_EQ(m.cache_hits, 2u);
  EXPECT_EQ(server.latency_sample_count(), 3u);

  // Expired: not answered until predict replaces the entry.
  *clock.now += std::chrono::seconds(10);
  EXPECT_FALSE(server.predict_cached("m", view, on_hit));
  ASSERT_TRUE(server.predict("m", view));
  EXPECT_TRUE(server.predict_cached("m", view, on_hit));
  // Reloading the name drops its entries.
  ASSERT_TRUE(server.load_model("m", std::make_unique<SumPredictor>()));
  EXPECT_FALSE(server.predict_cached("m", view, on_hit));
  // Two more since the last count: the prediction that replaced the expired entry and the cached
  // answer after it. The refusals before and after them add nothing.
  EXPECT_EQ(server.get_metrics().request_count, 5u);

  // A lifetime of 0 turns the cache off, so even an answer computed just before is not available
  // to predict_cached.
  InferenceServer uncached({.batch_size = 0, .cache_ttl_secs = 0, .max_models = 1});
  ASSERT_TRUE(uncached.load_model("m", std::make_unique<SumPredictor>()));
  ASSERT_TRUE(uncached.predict("m", view));
  EXPECT_FALSE(uncached.predict_cached("m", view, on_hit));
  EXPECT_EQ(uncached.get_metrics().request_count, 1u);
}

TEST_F(InferenceServerTest, FailuresAndDisabledCacheCountNothingOrMissOnly) {
  InferenceServer server({.batch_size = 0, .cache_ttl_secs = 0, .max_models = 4});
  ASSERT_TRUE(server.load_model("bad", std::make_unique<FailingPredictor>()));
  auto good = std::make_unique<SumPredictor>();
  auto calls = good->calls();
  ASSERT_TRUE(server.load_model("good", std::move(good)));
  const std::vector<double> x = {1.0};
  EXPECT_EQ(error_text(server.predict("bad", MatrixView::row_major(x.data(), 1, 1))),
            "numerical error: stub failure");
  // The failed prediction was not counted, so there are no requests to divide by and the rate is
  // NaN rather than 0.
  EXPECT_TRUE(std::isnan(server.get_metrics().cache_hit_rate));
  // The same input three times: with a lifetime of 0 each call runs the model and counts as a
  // miss, which makes the rate below a real 0.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(server.predict("good", MatrixView::row_major(x.data(), 1, 1)));
  EXPECT_EQ(calls->load(), 3);
  EXPECT_EQ(server.cache_size(), 0u);
  const InferenceMetrics m = server.get_metrics();
  EXPECT_EQ(m.request_count, 3u);
  EXPECT_EQ(m.cache_misses, 3u);
  EXPECT_EQ(m.cache_hit_rate, 0.0);
}

TEST_F(InferenceServerTest, AHugeLifetimeNeverExpires) {
  ManualClock clock;
  // So many seconds cannot be added to a time point that counts nanoseconds in 64 bits, as that
  // reaches only about 292 years. The server has to treat the sum as no expiry instead of letting
  // it wrap into the past.
  InferenceServer server({.batch_size = 0, .cache_ttl_secs = UINT64_MAX, .max_models = 1}, clock.fn());
  auto model = std::make_unique<SumPredictor>();
  auto calls = model->calls();
  ASSERT_TRUE(server.load_model("m", std::move(model)));
  const std::vector<double> x = {1.0};
  ASSERT_TRUE(server.predict("m", MatrixView::row_major(x.data(), 1, 1)));
  *clock.now += std::chrono::hours(24 * 365 * 100);
  ASSERT_TRUE(server.predict("m", MatrixView::row_major(x.data(), 1, 1)));
  EXPECT_EQ(calls->load(), 1);
}

TEST_F(InferenceServerTest, BatchesAreRequestsOfTheirOwn) {
  struct Case {
    std::size_t rows;
    std::uint64_t batch;
    std::uint64_t requests;
  };
  // 70 rows in batches of 32 make 32 + 32 + 6, three requests; exactly 32 make one, with no empty
  // batch after it; a batch size of 0 sends all rows at once; 5 rows by 2 make 2 + 2 + 1.
  for (const Case& c : {Case{70, 32, 3}, Case{32, 32, 1}, Case{70, 0, 1}, Case{5, 2, 3}}) {
    SCOPED_TRACE(c.rows);
    InferenceServer server({.batch_size = c.batch, .cache_ttl_secs = 300, .max_models = 1});
    ASSERT_TRUE(server.load_model("m", std::make_unique<SumPredictor>()));
    const std::vector<double> x = rows(c.rows);
    // Read through a column-major view: each chunk is a view of the caller's rows.
    std::vector<double> f_order(x.size());
    for (std::size_t i = 0; i < c.rows; ++i)
      for (std::size_t j = 0; j < 2; ++j) f_order[j * c.rows + i] = x[i * 2 + j];
    // A chunk moves the start by its first row but must keep the column stride of the whole
    // matrix: with 70 rows, the chunk from row 32 still finds its second column 70 elements
    // further on.
    const MatrixView view{f_order.data(), c.rows, 2, 1, static_cast<std::ptrdiff_t>(c.rows)};
    auto whole = server.predict_batch("m", view);
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->size(), c.rows);
    // Row i must answer 4i + 1 at position i, so the chunks have to be joined in their original
    // order.
    for (std::size_t i = 0; i < c.rows; ++i) EXPECT_EQ((*whole)[i], x[2 * i] + x[2 * i + 1]);
    EXPECT_EQ(server.get_metrics().request_count, c.requests);
  }
}

TEST(LatencyPercentiles, NearestRank) {
  using ms = std::chrono::milliseconds;
  const std::vector<std::chrono::nanoseconds> one = {ms(5)};
  for (double p : {0.5, 0.95, 0.99}) EXPECT_EQ(nearest_rank_percentile(one, p), ms(5));
  std::vector<std::chrono::nanoseconds> ten;
  for (int i = 1; i <= 10; ++i) ten.push_back(ms(i));
  // The rank is p times the count, rounded up: 0.5 * 10 is the 5th value, while 9.5 and 9.9 both
  // become the 10th. The samples are listed in ascending order.
  EXPECT_EQ(nearest_rank_percentile(ten, 0.5), ms(5));
  EXPECT_EQ(nearest_rank_percentile(ten, 0.95), ms(10));
  EXPECT_EQ(nearest_rank_percentile(ten, 0.99), ms(10));
  // No samples give zero instead of a read past the end.
  EXPECT_EQ(nearest_rank_percentile({}, 0.5).count(), 0);
}

TEST_F(InferenceServerTest, PercentilesAndTrimming) {
  InferenceServer server({.batch_size = 0, .cache_ttl_secs = 0, .max_models = 1});
  EXPECT_EQ(server.get_metrics().p50_latency.count(), 0);
  ASSERT_TRUE(server.load_model("m", std::make_unique<SumPredictor>()));
  const double x = 1.0;
  // Fills the sample store exactly to its limit, which must not trim anything yet.
  for (std::size_t i = 0; i < kMaxLatencySamples; ++i) ASSERT_TRUE(server.predict("m", MatrixView::row_major(&x, 1, 1)));
  const InferenceMetrics m = server.get_metrics();
  EXPECT_LE(m.p50_latency, m.p95_latency);
  EXPECT_LE(m.p95_latency, m.p99_latency);
  EXPECT_GT(m.p99_latency.count(), 0);
  EXPECT_EQ(server.latency_sample_count(), 10'000u);
  ASSERT_TRUE(server.predict("m", MatrixView::row_major(&x, 1, 1)));
  // The sample past the limit triggers the trimming: of 10,001 samples 5,000 go and 5,001 stay.
  // The request count below is separate and keeps its full value.
  EXPECT_EQ(server.latency_sample_count(), 5'001u);
  EXPECT_EQ(server.get_metrics().request_count, kMaxLatencySamples + 1);
}

TEST_F(InferenceServerTest, EventsAndPrometheusFamilies) {
  auto registry = observability::MetricsRegistry::create({});
  observability::install_global_metrics(registry);
  registry = observability::global_metrics();  // another test may have installed one first
  // Has to exist before the server is built, or the "created" event would be missed.
  core::ScopedLogCapture capture;
  InferenceServer server({.batch_size = 0, .cache_ttl_secs = 60, .max_models = 2});
  ASSERT_TRUE(server.load_model("prom-model", std::make_unique<SumPredictor>(), 7));
  ASSERT_TRUE(server.load_model("prom-other", std::make_unique<SumPredictor>()));
  const std::vector<double> x = {1.0, 2.0, 3.0};
  ASSERT_TRUE(server.predict("prom-model", MatrixView::row_major(x.data(), 3, 1)));
  ASSERT_TRUE(server.predict("prom-model", MatrixView::row_major(x.data(), 3, 1)));
  ASSERT_TRUE(server.unload_model("prom-other"));

  std::vector<std::string> names;
  // The capture may also hold events of other parts of the program, so only those of the inference
  // target are compared, in the order they came.
  for (const auto& e : capture.events()) {
    if (e.target == "rudivir_ml::engine::inference") names.push_back(e.event);
  }
  EXPECT_THAT(names, ElementsAre("inference_server.created", "inference_server.model_loaded",
                                 "inference_server.model_loaded", "inference_server.predict",
                                 "inference_server.predict", "inference_server.model_unloaded"));
  auto created = capture.sink().events_named("inference_server.created");
  EXPECT_EQ(created[0].field("cache_ttl_secs"), "60");
  EXPECT_EQ(created[0].level, core::LogLevel::Info);
  auto loaded = capture.sink().events_named("inference_server.model_loaded");
  EXPECT_EQ(loaded[0].field("version"), "7");
  // The second model was loaded without a version, which is logged as "none" instead of being left
  // out.
  EXPECT_EQ(loaded[1].field("version"), "none");
  auto predicted = capture.sink().events_named("inference_server.predict");
  EXPECT_EQ(predicted[0].level, core::LogLevel::Debug);
  EXPECT_EQ(predicted[0].field("cache"), "miss");
  EXPECT_EQ(predicted[0].field("n_samples"), "3");
  EXPECT_EQ(predicted[1].field("cache"), "hit");
  // The number of samples is logged for a miss only; here it was 3, one per row of the 3x1 input.
  EXPECT_FALSE(predicted[1].has_field("n_samples"));

  const std::string text = registry->render_prometheus();
  EXPECT_THAT(text, HasSubstr("# HELP rudivir_inference_duration_seconds Inference request wall-clock latency in "
                              "seconds, by model and cache hit/miss (server-side histogram; complements the "
                              "in-process percentile ring buffer).\n"));
  EXPECT_THAT(text, HasSubstr("# HELP rudivir_inference_requests_total Total inference prediction requests "
                              "served, by model and cache hit/miss.\n"));
  // The registry is shared by the whole process, so these exact counts hold only as long as no
  // other test predicts under the name "prom-model".
  EXPECT_THAT(text, HasSubstr("rudivir_inference_requests_total{cache=\"hit\",model=\"prom-model\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("rudivir_inference_requests_total{cache=\"miss\",model=\"prom-model\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("rudivir_inference_duration_seconds_count{cache=\"miss\",model=\"prom-model\"} 1\n"));
}

TEST_F(InferenceServerTest, EightThreadsLoadPredictAndUnload) {
  InferenceServer server({.batch_size = 3, .cache_ttl_secs = 60, .max_models = 4});
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::string name = "m";
      // The name carries the factor: "m5" is served by SumPredictor(5). The second phase reads the
      // factor back from the name to know the right answer.
      name += std::to_string(t);
      if (server.load_model(name, std::make_unique<SumPredictor>(t))) accepted.fetch_add(1);
    });
  }
  for (std::thread& t : threads) t.join();
  // Eight threads race for four places, and exactly four must win. Which ones is left to chance,
  // so their names are read from the server.
  EXPECT_EQ(accepted.load(), 4);
  EXPECT_EQ(server.model_count(), 4u);
  std::vector<std::string> loaded;
  for (const auto& info : server.list_models()) loaded.push_back(info.name);

  threads.clear();
  const std::vector<double> x = rows(10);
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Eight threads over four models, two on each. The list of names and x are no longer changed
      // once these threads start, so they are shared without a lock.
      const std::string& name = loaded[static_cast<std::size_t>(t) % loaded.size()];
      const double factor = std::stod(name.substr(1));
      for (int i = 0; i < 200; ++i) {
        auto y = i % 2 ? server.predict(name, MatrixView::row_major(x.data(), 10, 2))
                       : server.predict_batch(name, MatrixView::row_major(x.data(), 10, 2));
        // Row 9 holds 18 and 19, so the answer is 37 times the factor. A failed call is not
        // counted as wrong, since the model may be unloaded at that moment.
        if (y && (*y)[9] != (x[18] + x[19]) * factor) wrong.fetch_add(1);
        // Thread 0 alone replaces the fourth model, at rounds 0, 50, 100 and 150, while threads 3
        // and 7 predict with it. As each unload is followed by a load, four models are present
        // again at the end.
        if (t == 0 && i % 50 == 0) {
          (void)server.unload_model(loaded[3]);
          (void)server.load_model(loaded[3], std::make_unique<SumPredictor>(std::stod(loaded[3].substr(1))));
        }
        (void)server.get_metrics();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(server.model_count(), 4u);
}

}  // namespace
}  // namespace rudivir::ml
