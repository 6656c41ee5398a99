/*
 * Checks the column transformer's layouts, selectors, error messages and threading, and the row
 * and width rules of hstack_outputs. Most tests build entries around a fake that multiplies its
 * columns by a factor, so expected matrices can be worked out by hand; flags on the fake bring in
 * sparse outputs, later shape changes, failures and delays. fit_output carries the shared checks:
 * it fits, transforms the same input again and compares the results. The threading tests rerun
 * equal configurations under different thread counts, or share one fitted value between threads.
 */
#include "ml/pipeline/column_transformer.h"

#include <gtest/gtest.h>

#include <thread>

#include "ml/core/parallel.h"
#include "ml/core/random.h"
#include "ml/pipeline/stacking.h"
#include "ml/pipeline/tests/fakes.h"
#include "ml/preprocessing/standard_scaler_transformer.h"

namespace rudivir::ml {
namespace {

using testing::rows_of;
using testing::scale_by;
using testing::ScaleBy;

// Ten distinct values, so a column or row in the wrong place changes the result.
const Dataset kFive = Dataset::dense(rows_of({{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}}));

// Entries built without a name all share "e", so several tests also fit entries with equal names.
ColumnEntry entry(std::vector<std::size_t> columns, std::unique_ptr<DynTransformer> transformer, std::string name = "e") {
  return {ColumnsByIndex{std::move(columns)}, std::move(name), std::move(transformer)};
}

// Returns the fit's output after checking that both transform overloads reproduce it. A failed fit
// is recorded and gives an empty matrix, so the caller's comparison still runs.
Matrix fit_output(ColumnTransformer& ct, const Dataset& x) {
  auto done = ct.fit_transform(x, std::nullopt);
  EXPECT_TRUE(done) << done.error().to_string();
  if (!done) return {};
  // transform of the fitted value gives the fit's output again
  auto again = done->fitted.transform(x);
  EXPECT_TRUE(again);
  if (again) {
    EXPECT_EQ(*again->dense_matrix(), *done->output.dense_matrix());
  }
  // the same read in place from a dense view
  if (x.is_dense()) {
    // Reached only for dense input, since a sparse dataset has no dense view to dereference.
    auto in_place = done->fitted.transform(*x.as_dense());
    EXPECT_TRUE(in_place);
    if (in_place) {
      EXPECT_EQ(*in_place->dense_matrix(), *done->output.dense_matrix());
    }
  }
  EXPECT_FALSE(done->output.feature_names());
  return *done->output.dense_matrix();
}

TEST(ColumnTransformer, OutputLayouts) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::size_t>> columns;  // one scale-by-10 entry per list
    Remainder remainder;
    Matrix expected;
  };
  // In the case with repeats, the first row 1 2 3 4 5 gives columns 4, 1, 4 times ten as 50 20 50,
  // column 1 again as 20, then the unselected columns 0, 2, 3 unscaled as 1 3 4. The last two
  // cases differ in the row count: with no entry there is no output to take it from, while an
  // entry without columns still has two rows.
  const Case cases[] = {
      {"entries then the unselected columns ascending", {{2}, {0}}, Remainder::Passthrough,
       rows_of({{30, 10, 2, 4, 5}, {80, 60, 7, 9, 10}})},
      {"drop leaves the unselected columns out", {{2}, {0}}, Remainder::Drop, rows_of({{30, 10}, {80, 60}})},
      {"order and repeats kept, a column twice in two entries", {{4, 1, 4}, {1}}, Remainder::Passthrough,
       rows_of({{50, 20, 50, 20, 1, 3, 4}, {100, 70, 100, 70, 6, 8, 9}})},
      {"every column selected: no remainder block", {{0, 1, 2}, {3, 4}}, Remainder::Passthrough,
       rows_of({{10, 20, 30, 40, 50}, {60, 70, 80, 90, 100}})},
      {"an empty column list adds no columns", {{}, {3}}, Remainder::Drop, rows_of({{40}, {90}})},
      {"no entries with passthrough: the input", {}, Remainder::Passthrough,
       rows_of({{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}})},
      {"no entries with drop: 0x0", {}, Remainder::Drop, Matrix()},
      {"only empty entries with drop: rows x 0", {{}}, Remainder::Drop, Matrix(2, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ColumnTransformer ct;
    ct.remainder = c.remainder;
    for (const auto& columns : c.columns) ct.transformers.push_back(entry(columns, scale_by(10)));
    EXPECT_EQ(fit_output(ct, kFive), c.expected);
  }
}

TEST(ColumnTransformer, EntriesGetTheirColumnsAndSparseOutputsTurnDense) {
  ColumnTransformer ct;
  auto sparse = scale_by(2);
  sparse->sparse_out = true;
  ct.transformers.push_back(entry({1, 3}, std::move(sparse)));
  ct.transformers.push_back(entry({0}, make_standard_scaler_transformer({})));
  // The sparse entry doubles columns 1 and 3: 2 and 4 become 4 and 8. Column 0 holds 1 and 6, with
  // mean 3.5 and standard deviation 2.5, so it scales to -1 and 1.
  EXPECT_EQ(fit_output(ct, kFive), rows_of({{4, 8, -1}, {14, 18, 1}}));

  auto done = ct.fit_transform(kFive, std::nullopt);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->fitted.n_features_in, 5U);
  // The unselected columns are recorded although this transformer drops them.
  EXPECT_EQ(done->fitted.remainder_indices, (std::vector<std::size_t>{2, 4}));
  EXPECT_EQ(done->fitted.entries[0].indices, (std::vector<std::size_t>{1, 3}));
  // the configuration is unchanged: it fits again
  EXPECT_TRUE(ct.fit_transform(kFive, std::nullopt));
}

TEST(ColumnTransformer, OutputsOfAnotherShapeAtTransform) {
  // widths and rows that differ from the fit's are stacked as they come
  for (bool sparse_first : {false, true}) {
    SCOPED_TRACE(sparse_first);
    ColumnTransformer ct;
    ct.remainder = Remainder::Passthrough;
    auto first = scale_by(10);
    first->sparse_out = sparse_first;
    auto wider = scale_by(2);
    // Makes this entry's output one column wider at transform than it was at fit.
    wider->reshape_later = 1;
    ct.transformers.push_back(entry({0}, std::move(first)));
    ct.transformers.push_back(entry({1}, std::move(wider)));
    ct.transformers.push_back(entry({2}, scale_by(-1)));
    auto done = ct.fit_transform(kFive, std::nullopt);
    ASSERT_TRUE(done);
    EXPECT_EQ(*done->output.dense_matrix(), rows_of({{10, 4, -3, 4, 5}, {60, 14, -8, 9, 10}}));
    // The extra column holds zeros and follows the 4 of the widened entry, so -3 and the
    // passthrough columns each move one place to the right.
    const Matrix expected = rows_of({{10, 4, 0, -3, 4, 5}, {60, 14, 0, -8, 9, 10}});
    EXPECT_EQ(*done->fitted.transform(kFive)->dense_matrix(), expected);
    EXPECT_EQ(*done->fitted.transform(*kFive.as_dense())->dense_matrix(), expected);
  }
  ColumnTransformer ct;
  auto shorter = scale_by(1);
  // Here the later output loses a row instead, which cannot be stacked beside the two rows of the
  // first entry.
  shorter->reshape_later = -1;
  ct.transformers.push_back(entry({0}, scale_by(1)));
  ct.transformers.push_back(entry({1}, std::move(shorter)));
  auto done = ct.fit_transform(kFive, std::nullopt);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->fitted.transform(kFive).error().to_string(), "dimension mismatch: expected 2 samples, got 1 samples");
}

TEST(ColumnTransformer, NoEntriesAndDropIgnoresEvenSparseInput) {
  const Dataset sparse = *Dataset::sparse({2, 3, SparseOrder::RowMajor, {0, 1, 1}, {2}, {5.0}});
  ColumnTransformer ct;
  // Nothing reads a column in this setup, so the sparse input passes. Passthrough has to pick all
  // three columns and is therefore refused.
  EXPECT_EQ(fit_output(ct, sparse), Matrix());
  ct.remainder = Remainder::Passthrough;
  EXPECT_EQ(ct.fit_transform(sparse, std::nullopt).error().to_string(),
            "invalid input: expected dense dataset, got sparse \xE2\x80\x94 call to_dense() first");
}

TEST(ColumnTransformer, Refusals) {
  const Dataset three = Dataset::dense(rows_of({{1, 2, 3}}));
  // The name "a" stands at positions 0 and 2, so the lookup further down shows which of them is
  // taken.
  const Dataset named = Dataset::dense(rows_of({{1, 2, 3}}), std::vector<std::string>{"a", "b", "a"});
  struct Case {
    const char* what;
    ColumnSelector selector;
    // Held by reference, so the datasets are declared before the cases and outlive them.
    const Dataset& x;
    std::string expected;
  };
  // Index 3 is the smallest one out of range for three columns. In the last case "b" resolves, and
  // the message names "c", the first name that does not.
  const Case cases[] = {
      {"index at the column count", ColumnsByIndex{{0, 3}}, three,
       "invalid input: column index 3 out of range (n_features=3)"},
      {"index 7", ColumnsByIndex{{7}}, three, "invalid input: column index 7 out of range (n_features=3)"},
      {"names without feature names", ColumnsByName{{"a"}}, three,
       "invalid input: ColumnSelector::ByName requires feature names in DataSet"},
      {"unknown name", ColumnsByName{{"b", "c"}}, named, "invalid input: feature name 'c' not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ColumnTransformer ct;
    ct.transformers.push_back({c.selector, "e", scale_by(1)});
    EXPECT_EQ(ct.fit_transform(c.x, std::nullopt).error().to_string(), c.expected);
  }
  // names resolve to their first match
  ColumnTransformer by_name;
  by_name.transformers.push_back({ColumnsByName{{"a", "b"}}, "e", scale_by(1)});
  auto done = by_name.fit_transform(named, std::nullopt);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->fitted.entries[0].indices, (std::vector<std::size_t>{0, 1}));

  // transform compares the column count first, entries or not
  for (bool with_entry : {true, false}) {
    ColumnTransformer ct;
    if (with_entry) ct.transformers.push_back(entry({0}, scale_by(1)));
    // Fitted on four columns and then given three. Column 0 exists in both, and without an entry
    // nothing is selected at all, so only the explicit count comparison can produce this error.
    auto fitted = ct.fit_transform(Dataset::dense(rows_of({{1, 2, 3, 4}})), std::nullopt);
    ASSERT_TRUE(fitted);
    EXPECT_EQ(fitted->fitted.transform(three).error().to_string(),
              "dimension mismatch: expected 4 features, got 3 features");
    EXPECT_EQ(fitted->fitted.transform(*three.as_dense()).error().to_string(),
              "dimension mismatch: expected 4 features, got 3 features");
  }
}

TEST(ColumnTransformer, EarlierOfTwoFailuresOnAnyThreadCount) {
  // parallelism keeps its default of -1, so one thread fits in turn, while two and eight use the
  // pool.
  for (std::size_t threads : {1U, 2U, 8U}) {
    SCOPED_TRACE(threads);
    parallel::run_with_threads(threads, [&] {
      ColumnTransformer ct;
      auto slow = scale_by(1);
      slow->fail = "first";
      slow->wait = std::chrono::milliseconds(50);  // finishes last on the pool
      auto quick = scale_by(1);
      quick->fail = "second";
      auto fine = scale_by(1);
      // Taken before the transformer moves into its entry, so the fit count can still be read
      // afterwards.
      auto probe = fine->probe;
      ct.transformers.push_back(entry({0}, std::move(slow)));
      ct.transformers.push_back(entry({1}, std::move(quick)));
      ct.transformers.push_back(entry({2}, std::move(fine)));
      // The second entry fails while the first is still waiting on the pool, yet the entry at the
      // lower position decides the error.
      EXPECT_EQ(ct.fit_transform(kFive, std::nullopt).error().to_string(), "invalid input: first");
      EXPECT_EQ(probe->fits.load(), 1);  // attempted after the failures too
    });
  }
}

TEST(ColumnTransformer, SerialOnlyEntriesKeepTheFitOnTheCallingThread) {
  parallel::run_with_threads(8, [&] {
    ColumnTransformer ct;
    auto serial = scale_by(1);
    serial->serial = true;
    auto native = scale_by(2);
    auto serial_probe = serial->probe;
    auto native_probe = native->probe;
    // The serial-only entry comes second on purpose: the choice must be made from all entries
    // before the first one is fitted, or this one could already be on a pool thread.
    ct.transformers.push_back(entry({0}, std::move(native)));
    ct.transformers.push_back(entry({1}, std::move(serial)));
    ASSERT_TRUE(ct.fit_transform(kFive, std::nullopt));
    EXPECT_EQ(serial_probe->fit_thread.load(), std::this_thread::get_id());
    EXPECT_EQ(native_probe->fit_thread.load(), std::this_thread::get_id());
  });
}

// The fixed seed gives equal matrices for equal arguments. A draw between 0 and 1 lands between
// -30 and 70, so the data has both signs.
Matrix random_matrix(std::size_t rows, std::size_t cols, std::uint64_t seed) {
  ChaChaRng rng = seeded_rng(seed);
  Matrix m(rows, cols);
  for (double& v : m.data) v = uniform01(rng) * 100.0 - 30.0;
  return m;
}

// Entry k scales columns 4k to 4k + 2, so k = 1 takes 4, 5 and 6. On 20 columns that makes 12
// scaled ones, followed by the 8 passed through: 3, 7, 11, 15 and 16 to 19. The input needs at
// least 15 columns.
ColumnTransformer four_scalers() {
  ColumnTransformer ct;
  ct.remainder = Remainder::Passthrough;
  for (std::size_t k = 0; k < 4; ++k) {
    ct.transformers.push_back(entry({k * 4, k * 4 + 1, k * 4 + 2}, make_standard_scaler_transformer({})));
  }
  return ct;
}

TEST(ColumnTransformer, SameBitsOnOneAndEightThreads) {
  // Even the whole matrix is 60,000 values, below the 131,072 at which stacking copies move to the
  // pool, so the thread count matters for the fits rather than for those copies.
  const Dataset x = Dataset::dense(random_matrix(3000, 20, 7));
  Matrix outputs[2];
  Matrix later[2];
  const std::size_t threads[] = {1, 8};
  for (int k = 0; k < 2; ++k) {
    parallel::run_with_threads(threads[k], [&] {
      auto done = four_scalers().fit_transform(x, std::nullopt);
      // A failed assertion leaves only the lambda; outputs[k] then stays empty and the comparisons
      // below still run.
      ASSERT_TRUE(done);
      outputs[k] = *done->output.dense_matrix();
      later[k] = *done->fitted.transform(x)->dense_matrix();
    });
  }
  EXPECT_EQ(outputs[0].cols, 20U);
  // An exact comparison without tolerance: spreading the fits over threads must not change the
  // arithmetic.
  EXPECT_EQ(outputs[0], outputs[1]);
  EXPECT_EQ(later[0], later[1]);
}

// Eight threads transforming one fitted column transformer at once (run under
// the thread sanitizer build too).
TEST(ColumnTransformer, OneFittedValueTransformsOnEightThreads) {
  const Dataset x = Dataset::dense(random_matrix(500, 20, 11));
  auto done = four_scalers().fit_transform(x, std::nullopt);
  ASSERT_TRUE(done);
  const FittedColumnTransformer& fitted = done->fitted;
  // Sized before the threads start, so each worker writes its own element and the vector never
  // reallocates under them.
  std::vector<Matrix> results(8);
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while workers run.
    workers.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) results[t] = *fitted.transform(x)->dense_matrix();
    });
  }
  // All workers must have ended before the results are read.
  for (auto& w : workers) w.join();
  for (const Matrix& r : results) EXPECT_EQ(r, *done->output.dense_matrix());
}

TEST(Stacking, RowCountsAndEmptyWidths) {
  const Matrix a = rows_of({{1}, {2}});
  const Matrix b = rows_of({{3, 4}});
  const Matrix empty3(3, 0);
  const Matrix empty2(2, 0);
  const MatrixView mismatch[] = {a.view(), b.view()};
  EXPECT_EQ(hstack_outputs(mismatch).error().to_string(), "dimension mismatch: expected 2 samples, got 1 samples");
  // Both parts have no columns but differ in rows, the one input on which the two EmptyWidth modes
  // disagree.
  const MatrixView widthless[] = {empty2.view(), empty3.view()};
  EXPECT_EQ(*hstack_outputs(widthless, EmptyWidth::Shortcut), Matrix(2, 0));
  EXPECT_EQ(hstack_outputs(widthless).error().to_string(), "dimension mismatch: expected 2 samples, got 3 samples");
  EXPECT_EQ(*hstack_outputs({}), Matrix());
  const Matrix c = rows_of({{5, 6}, {7, 8}});
  // The transposed view has rows 5 7 and 6 8 and covers the element-by-element copy. It lands at
  // column offset 1, and the part without columns after it adds nothing.
  const MatrixView both[] = {a.view(), c.view().transposed(), empty2.view()};
  EXPECT_EQ(*hstack_outputs(both), rows_of({{1, 5, 7}, {2, 6, 8}}));
}

}  // namespace
}  // namespace rudivir::ml
