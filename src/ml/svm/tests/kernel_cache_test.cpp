/*
 * Checks the kernel functions and the cache of kernel rows. Kernel words are parsed, make_kernel
 * turns a kind and its numbers into a KernelFn, and SampleColumns holds samples in the layout that
 * the many-at-a-time evaluation reads. The two-row evaluate is the reference: cached rows, ranges
 * and picked samples must equal it exactly. The cache tests follow the recency order, which
 * decides the next row to be evicted, and the last test sums kernel values into decision values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>

#include "ml/svm/cache.h"
#include "ml/svm/kernel.h"

namespace rudivir::ml {
namespace {

TEST(SvmKernelWords, ParseExactWordsOnly) {
  struct Case {
    const char* text;
    // Empty for a text that must be rejected. Neither case nor surrounding spaces are forgiven.
    std::optional<Kernel> kernel;
  };
  const Case cases[] = {{"linear", Kernel::Linear}, {"rbf", Kernel::Rbf},       {"poly", Kernel::Poly},
                        {"sigmoid", Kernel::Sigmoid}, {"RBF", std::nullopt},   {" rbf", std::nullopt},
                        {"rbf ", std::nullopt},       {"", std::nullopt},      {"Linear", std::nullopt}};
  for (const Case& c : cases) {
    const auto parsed = parse_svm_kernel(c.text);
    if (c.kernel) {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(*parsed, *c.kernel);
      // The name of a parsed kernel is the word it was parsed from, so the two directions must
      // stay in step.
      EXPECT_EQ(kernel_name(*parsed), c.text);
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), std::string("unknown kernel: '") + c.text + "' \u2014 use rbf, linear, poly, sigmoid");
    }
  }
}

TEST(SvmKernels, Values) {
  const std::vector<double> a{1.0, 2.0}, b{0.5, -1.0};
  const auto va = VectorView::of(a), vb = VectorView::of(b);
  const double dot = 1.0 * 0.5 + 2.0 * -1.0;  // -1.5
  // The linear kernel ignores gamma, coef0 and degree; the nines would show if one of them leaked
  // in.
  EXPECT_EQ(make_kernel(Kernel::Linear, 9, 9, 9).evaluate(va, vb), dot);
  // The squared distance is (1 - 0.5)² + (2 + 1)² = 0.25 + 9.
  EXPECT_NEAR(make_kernel(Kernel::Rbf, 0.3, 0, 3).evaluate(va, vb), std::exp(-(0.3 * (0.25 + 9.0))), 1e-16);
  // A row against itself has distance 0, so the result is exactly 1 whatever gamma is.
  EXPECT_EQ(make_kernel(Kernel::Rbf, 123.0, 0, 3).evaluate(va, va), 1.0);
  EXPECT_EQ(make_kernel(Kernel::Poly, 0.5, 1.0, 0).evaluate(va, vb), 1.0);
  // The base is 0.5 · -1.5 + 1 = 0.25, here cubed. Degree 0 above gives 1, and a negative degree
  // below gives the reciprocal power: with coef0 = 2 the base is 1.25 and the result 1 / 1.25².
  EXPECT_EQ(make_kernel(Kernel::Poly, 0.5, 1.0, 3).evaluate(va, vb), 0.25 * 0.25 * 0.25);
  EXPECT_EQ(make_kernel(Kernel::Poly, 0.5, 2.0, -2).evaluate(va, vb), 1.0 / (1.25 * 1.25));
  EXPECT_EQ(make_kernel(Kernel::Sigmoid, 0.5, 1.0, 3).evaluate(va, vb), std::tanh(0.25));
  // Strided and contiguous rows agree bit for bit.
  const std::vector<double> strided{1.0, 7.0, 2.0, 7.0};
  const KernelFn rbf = make_kernel(Kernel::Rbf, 0.7, 0, 3);
  // Length 2 with stride 2 reads 1.0 and 2.0 and steps over the sevens, so it is the same row as
  // a.
  EXPECT_EQ(rbf.evaluate(VectorView{strided.data(), 2, 2}, vb), rbf.evaluate(std::span<const double>(a), b));
}

TEST(SvmKernelCache, CapacityRule) {
  // The row count is the starting point, held between 2 and 512. Even a problem with no rows gets
  // a capacity of 2, so the result can be passed to create, which refuses 0.
  EXPECT_EQ(kernel_cache_capacity(0), 2u);
  EXPECT_EQ(kernel_cache_capacity(1), 2u);
  EXPECT_EQ(kernel_cache_capacity(100), 100u);
  EXPECT_EQ(kernel_cache_capacity(512), 512u);
  EXPECT_EQ(kernel_cache_capacity(10000), 512u);
  // 512 rows of 10^6 floats would be 4 GiB: the 1 GiB bound gives 134 rows.
  EXPECT_EQ(kernel_cache_capacity(1000000), (std::size_t(1) << 30) / (1000000 * 8));
  // Here the memory bound divides down to 0 rows, and the floor of 2 wins over it.
  EXPECT_EQ(kernel_cache_capacity(std::size_t(1) << 40), 2u);
  ASSERT_FALSE(KernelCache::create(0));
  EXPECT_EQ(KernelCache::create(0).error(), "KernelCache capacity must be > 0");
}

TEST(SvmKernelCache, LeastRecentlyUsedOrder) {
  Matrix x(3, 1, MatrixStorage{1.0, 2.0, 3.0});
  const KernelFn linear = make_kernel(Kernel::Linear, 0, 0, 0);
  auto cache = *KernelCache::create(2);
  // With one column the linear kernel is a product, so row i is x_i times each of 1, 2, 3.
  EXPECT_EQ(cache.row(x, 0, linear), (std::vector<double>{1, 2, 3}));
  cache.row(x, 1, linear);
  cache.row(x, 0, linear);
  cache.row(x, 2, linear);  // evicts 1: 0 was used more recently
  // Oldest first: the front is the next row to go, the back the one used last.
  EXPECT_EQ(cache.recency(), (std::deque<std::size_t>{0, 2}));
  EXPECT_EQ(cache.get(1), nullptr);
  EXPECT_EQ(cache.recency(), (std::deque<std::size_t>{0, 2})) << "a miss leaves the order alone";
  EXPECT_EQ(cache.row(x, 1, linear), (std::vector<double>{2, 4, 6})) << "recomputed";
  // Bringing back 1 pushed out 0, which had become the oldest.
  EXPECT_EQ(cache.recency(), (std::deque<std::size_t>{2, 1}));
  // Re-inserting a present index replaces it and evicts nothing.
  cache.insert(2, {9.0});
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.recency(), (std::deque<std::size_t>{1, 2}));
  EXPECT_EQ(*cache.get(2), KernelRow{9.0});
  // A strided view gives the same row.
  auto other = *KernelCache::create(2);
  EXPECT_EQ(other.row(MatrixView{x.data.data(), 3, 1, 1, 1}, 2, linear), (std::vector<double>{3, 6, 9}));
}

// Fetching rows side by side leaves the cache as fetching them in turn would:
// the same rows and recency, with rows stored before, repeated indices, a stored
// row evicted by the new ones before its turn, and lists past the capacity.
TEST(SvmKernelCache, FetchAllActsAsFetchesInTurn) {
  Matrix x(700, 6);
  for (std::size_t i = 0; i < x.data.size(); ++i) x.data[i] = std::cos(0.29 * static_cast<double>(i % 997));
  const SampleColumns samples(x);
  const KernelFn rbf = make_kernel(Kernel::Rbf, 0.2, 0, 3);
  struct Case {
    std::size_t capacity;
    std::vector<std::size_t> before, indices;
  };
  const Case cases[] = {{8, {}, {3, 1, 650, 7}},   {4, {1, 2}, {5, 1, 9}},   {3, {0}, {4, 5, 6, 7, 8}},
                        {4, {}, {2, 6, 2, 6}},      {2, {10, 11}, {12, 10}}, {3, {1, 2, 3}, {4, 1, 4}},
                        {16, {}, {}}};
  for (const Case& c : cases) {
    auto one_by_one = *KernelCache::create(c.capacity);
    auto together = *KernelCache::create(c.capacity);
    for (const std::size_t i : c.before) {
      one_by_one.fetch(samples, i, rbf);
      together.fetch(samples, i, rbf);
    }
    for (const std::size_t i : c.indices) one_by_one.fetch(samples, i, rbf);
    together.fetch_all(samples, c.indices, rbf);
    ASSERT_EQ(together.recency(), one_by_one.recency()) << c.capacity;
    // The orders are equal at this point, so both caches hold the same indices and each peek has a
    // row to return.
    for (const std::size_t i : one_by_one.recency()) EXPECT_EQ(*together.peek(i), *one_by_one.peek(i)) << i;
  }
}

// Rows computed many entries at a time (blocks, the pool, the cache's stored rows)
// carry the bits of the two-row kernel for every kind, short and long rows alike.
TEST(SvmKernelRows, ManyAtATimeEqualTheTwoRowKernel) {
  struct Case {
    Kernel kind;
    std::size_t rows, width;
  };
  const Case cases[] = {{Kernel::Rbf, 7, 3},      {Kernel::Rbf, 1300, 20},    {Kernel::Rbf, 5000, 20},
                        {Kernel::Linear, 1300, 5}, {Kernel::Poly, 1100, 4},   {Kernel::Poly, 5, 1},
                        {Kernel::Sigmoid, 900, 6}, {Kernel::Rbf, 600, 0}};
  for (const Case& c : cases) {
    Matrix x(c.rows, c.width);
    for (std::size_t i = 0; i < x.data.size(); ++i) x.data[i] = std::sin(0.37 * static_cast<double>(i * i % 1009)) * 3;
    // Only the polynomial kernel uses the degree; -2 goes to kinds that ignore it.
    const KernelFn kernel = make_kernel(c.kind, 0.07, 0.3, c.kind == Kernel::Poly ? 3 : -2);
    const SampleColumns samples(x);
    // Three rows go through two slots, so the last fetch evicts the first row. Each reference is
    // used only until the next fetch.
    auto cache = *KernelCache::create(2);
    for (const std::size_t i : {std::size_t(0), c.rows / 2, c.rows - 1}) {
      const KernelRow& row = cache.fetch(samples, i, kernel);
      ASSERT_EQ(row.size(), c.rows);
      for (std::size_t j = 0; j < c.rows; ++j)
        ASSERT_EQ(row[j], kernel.evaluate(x.row(i), x.row(j))) << static_cast<int>(c.kind) << " " << i << " " << j;
    }
    // Expansion against some rows as support vectors sums in their order.
    const std::vector<std::size_t> picked{c.rows - 1, 0, c.rows / 3};
    // Position k holds row picked[k], in the order given and not sorted: the last row comes first.
    const SampleColumns some(x, picked);
    std::vector<double> values(picked.size());
    kernel.evaluate_samples(x.row(1 % c.rows).data(), some, 0, picked.size(), values.data());
    for (std::size_t k = 0; k < picked.size(); ++k) EXPECT_EQ(values[k], kernel.evaluate(x.row(picked[k]), x.row(1 % c.rows)));
  }
}

// A range of entries that starts or ends inside a panel of stored samples gets
// the two-row kernel's bits and leaves every entry outside it untouched.
TEST(SvmKernelRows, RangesCutThroughPanels) {
  // Three full panels and five samples more, so the last panel is only partly filled.
  const std::size_t rows = 3 * SampleColumns::kPanel + 5;
  Matrix x(rows, 3);
  for (std::size_t i = 0; i < x.data.size(); ++i) x.data[i] = std::cos(0.61 * static_cast<double>(i));
  const SampleColumns samples(x);
  struct Range {
    std::size_t begin, end;
  };
  const Range ranges[] = {{0, rows}, {1, 2}, {3, 40}, {31, 33}, {32, 64}, {33, rows}, {rows - 1, rows}, {7, 7}};
  for (const Kernel kind : {Kernel::Rbf, Kernel::Linear, Kernel::Poly}) {
    const KernelFn kernel = make_kernel(kind, 0.3, 0.5, 2);
    for (const Range& r : ranges) {
      // No kernel here can produce this value: rbf lies between 0 and 1, the linear products of
      // three cosines between -3 and 3, and the polynomial is a square. A stray write therefore
      // cannot go unnoticed.
      const double untouched = -7.25;
      std::vector<double> out(rows, untouched);
      // Entries are written at their sample's own position, not counted from r.begin. The empty
      // range [7, 7) must write nothing.
      kernel.evaluate_samples(x.row(4).data(), samples, r.begin, r.end, out.data());
      for (std::size_t j = 0; j < rows; ++j) {
        const double want = j >= r.begin && j < r.end ? kernel.evaluate(x.row(4), x.row(j)) : untouched;
        ASSERT_EQ(out[j], want) << static_cast<int>(kind) << " [" << r.begin << ", " << r.end << ") j=" << j;
      }
    }
  }
}

TEST(SvmKernelExpansion, EmptySupportAndWidthCheck) {
  const KernelSettings settings{Kernel::Rbf, 0.25, 0.0, 3};
  const Matrix none(0, 4);
  const Matrix x(3, 4, 1.0);
  // With no support vectors the sum is empty and each row gets just the start value.
  EXPECT_EQ(*expand_kernel(settings, none, {}, -0.75, 4, x.view()), (std::vector<double>{-0.75, -0.75, -0.75}));
  const Matrix narrow(2, 3, 1.0);
  // The width is checked against the argument 4 even though there is no support vector to compare
  // with.
  const auto bad = expand_kernel(settings, none, {}, 0.0, 4, narrow.view());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "dimension mismatch: expected 4 features, got 3 features");
  // Two support vectors: start + Σ coef·K.
  const Matrix sv(2, 1, MatrixStorage{1.0, -1.0});
  const std::vector<double> coef{2.0, 0.5};
  const Matrix q(1, 1, MatrixStorage{3.0});
  const KernelSettings lin{Kernel::Linear, 0, 0, 3};
  // The products are 3 and -3, so the sum is 1 + 2 · 3 + 0.5 · -3 = 5.5.
  EXPECT_EQ(*expand_kernel(lin, sv, coef, 1.0, 1, q.view()), std::vector<double>{1.0 + (6.0 - 1.5)});
}

}  // namespace
}  // namespace rudivir::ml
