#include "ml/ensemble/internal/node_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace rudivir::ml::ensemble_internal {
namespace {

// Values in a node: repeats, signed zeros, infinities and NaN among them, so a
// threshold meets equal values and values no comparison holds for.
std::vector<double> node_values(std::size_t count, std::size_t seed) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const double specials[] = {0.0, -0.0, nan, inf, -inf, 0.5};
  std::vector<double> values(count);
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (std::size_t i = 0; i < count; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const std::uint64_t draw = state >> 33;
    values[i] = draw % 7 == 0 ? specials[(draw / 7) % 6] : static_cast<double>(draw % 11) / 10.0 - 0.5;
  }
  return values;
}

// A scan of the node's rows, keeping the first of equal values.
void scanned_range(const std::vector<double>& values, std::size_t count, double& lo, double& hi) {
  lo = std::numeric_limits<double>::infinity();
  hi = -lo;
  for (std::size_t i = 0; i < count; ++i) {
    lo = values[i] < lo ? values[i] : lo;
    hi = values[i] > hi ? values[i] : hi;
  }
}

struct Case {
  std::size_t count;
  double threshold;
};

// Counts on both sides of whole blocks of four, block edges, and nodes where
// every row or none goes left.
const Case kCases[] = {{0, 0.0},     {1, 0.0},    {1, -1.0},  {3, 0.1},     {4, 0.1},  {5, 0.0},
                       {7, -0.2},    {8, 0.3},    {9, 0.3},   {13, -0.0},   {16, 1.0}, {17, -1.0},
                       {31, 0.0},    {64, 0.2},   {66, -0.3}, {1001, 0.05}, {40, 9.0}, {40, -9.0}};

// Both forms of the kernels: the vector ones this processor runs and the
// plain ones of processors without AVX2.
struct Form {
  const char* name;
  const NodeKernels& kernels;
};
const Form kForms[] = {{"chosen", node_kernels()}, {"plain", plain_node_kernels()}};

TEST(NodeRows, SplitKeepsBothSidesInOrder) {
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    const NodeKernels& k = form.kernels;
    for (std::size_t seed = 0; seed < 3; ++seed) {
      for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << "count " << c.count << " threshold " << c.threshold << " seed " << seed);
        const std::vector<double> values = node_values(c.count, seed);
        std::vector<double> expected_left, expected_right;
        for (const double v : values) (v <= c.threshold ? expected_left : expected_right).push_back(v);

        std::vector<unsigned char> masks(mask_bytes(c.count), 0xFF);
        const std::size_t lefts = k.left_masks(values.data(), c.count, c.threshold, masks.data());
        ASSERT_EQ(lefts, expected_left.size());
        for (std::size_t i = 0; i < c.count; ++i) {
          EXPECT_EQ((masks[i / 4] >> (i % 4)) & 1, values[i] <= c.threshold ? 1 : 0) << i;
        }
        // Doubles move as bits (the sign of zero, NaN), and 8-byte labels too.
        std::vector<double> split = values;
        std::vector<double> spill(c.count + 3);
        k.split_by_masks(split.data(), c.count, masks.data(), lefts, spill.data());
        std::vector<std::uint64_t> labels(c.count), expected_labels;
        for (std::size_t i = 0; i < c.count; ++i) labels[i] = std::bit_cast<std::uint64_t>(values[i]) ^ i;
        for (std::size_t i = 0; i < c.count; ++i)
          if (values[i] <= c.threshold) expected_labels.push_back(labels[i]);
        for (std::size_t i = 0; i < c.count; ++i)
          if (!(values[i] <= c.threshold)) expected_labels.push_back(labels[i]);
        k.split_by_masks(labels.data(), c.count, masks.data(), lefts, spill.data());
        EXPECT_EQ(labels, expected_labels);
        std::vector<double> expected = expected_left;
        expected.insert(expected.end(), expected_right.begin(), expected_right.end());
        ASSERT_EQ(split.size(), expected.size());
        for (std::size_t i = 0; i < c.count; ++i) {
          EXPECT_EQ(std::bit_cast<std::uint64_t>(split[i]), std::bit_cast<std::uint64_t>(expected[i])) << i;
        }
        // The same split, with each side's range: a scan's, but for the sign of
        // a zero end.
        std::vector<double> ranged = values;
        double sides[4];
        k.split_with_ranges(ranged.data(), c.count, masks.data(), lefts, spill.data(), sides);
        for (std::size_t i = 0; i < c.count; ++i) {
          EXPECT_EQ(std::bit_cast<std::uint64_t>(ranged[i]), std::bit_cast<std::uint64_t>(expected[i])) << i;
        }
        double want[4];
        scanned_range(expected_left, expected_left.size(), want[0], want[1]);
        scanned_range(expected_right, expected_right.size(), want[2], want[3]);
        for (std::size_t e = 0; e < 4; ++e) {
          if (want[e] == 0.0) {
            EXPECT_EQ(sides[e], 0.0) << e;
          } else {
            EXPECT_EQ(std::bit_cast<std::uint64_t>(sides[e]), std::bit_cast<std::uint64_t>(want[e])) << e;
          }
        }
      }
    }
  }
}

TEST(NodeRows, CountsLeftOfEveryThreshold) {
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    const NodeKernels& k = form.kernels;
    for (const Case& c : kCases) {
      SCOPED_TRACE(testing::Message() << "count " << c.count << " threshold " << c.threshold);
      // Six columns, each with its own threshold (a pass of four and one of
      // two); labels of three classes.
      const std::size_t width = 6;
      std::vector<std::vector<double>> columns;
      const double thresholds[width] = {c.threshold, -c.threshold, 0.0, 0.25, -0.0, c.threshold};
      const double* at[width];
      for (std::size_t d = 0; d < width; ++d) columns.push_back(node_values(c.count, 10 + d));
      for (std::size_t d = 0; d < width; ++d) at[d] = columns[d].data();
      std::vector<std::size_t> labels(c.count);
      for (std::size_t i = 0; i < c.count; ++i) labels[i] = (i * 7 + i / 3) % 3;
      for (std::size_t label = 0; label < 4; ++label) {
        std::size_t lefts[width], of_label[width];
        std::fill(lefts, lefts + width, 99);
        std::fill(of_label, of_label + width, 99);
        k.count_lefts(at, thresholds, width, labels.data(), label, c.count, lefts, of_label);
        for (std::size_t d = 0; d < width; ++d) {
          std::size_t expected = 0, expected_of = 0;
          for (std::size_t i = 0; i < c.count; ++i) {
            if (!(columns[d][i] <= thresholds[d])) continue;
            ++expected;
            if (labels[i] == label) ++expected_of;
          }
          EXPECT_EQ(lefts[d], expected) << d;
          EXPECT_EQ(of_label[d], expected_of) << d << " label " << label;
        }
      }
    }
  }
}

// Nodes of every size a small node can have, inside arrays whose entries past
// the node (another node's rows, or the padding) must come through unchanged.
TEST(NodeRows, SmallNodesAtTheirFixedShape) {
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    const NodeKernels& kernels = form.kernels;
    const std::size_t columns = 3, stride = kSmallNode + kRowPadding;
    for (std::size_t count = 0; count <= kSmallNode; ++count) {
      for (std::size_t seed = 0; seed < 4; ++seed) {
        SCOPED_TRACE(testing::Message() << "count " << count << " seed " << seed);
        // Column f at f * stride; the rows past the node hold values below and
        // above everything in it, which no range may see.
        std::vector<double> block(columns * stride);
        for (std::size_t f = 0; f < columns; ++f) {
          const std::vector<double> values = node_values(stride, 20 + seed * columns + f);
          for (std::size_t i = 0; i < stride; ++i) block[f * stride + i] = i < count ? values[i] : (i % 2 ? -7.0 : 7.0);
        }
        double lo[columns], hi[columns];
        kernels.small_ranges(block.data(), stride, columns, count, lo, hi);
        for (std::size_t f = 0; f < columns; ++f) {
          const std::vector<double> column(block.begin() + f * stride, block.begin() + (f + 1) * stride);
          double want_lo, want_hi;
          scanned_range(column, count, want_lo, want_hi);
          EXPECT_EQ(std::bit_cast<std::uint64_t>(lo[f]), std::bit_cast<std::uint64_t>(want_lo)) << f;
          EXPECT_EQ(std::bit_cast<std::uint64_t>(hi[f]), std::bit_cast<std::uint64_t>(want_hi)) << f;
        }

        // Labels of a few classes (compared class by class) or many (each row
        // setting its class's bit), those past the node too.
        const std::size_t k = seed < 2 ? 3 : 11;
        std::vector<std::size_t> labels(stride);
        for (std::size_t i = 0; i < stride; ++i) labels[i] = (i * 5 + seed) % k;
        std::vector<unsigned> rows_of(k);
        std::vector<double> counts(k);
        kernels.small_class_rows(labels.data(), count, k, rows_of.data(), counts.data());
        for (std::size_t c = 0; c < k; ++c) {
          double want = 0;
          for (std::size_t i = 0; i < count; ++i) want += labels[i] == c ? 1.0 : 0.0;
          EXPECT_EQ(counts[c], want) << c;
          for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(rows_of[c] >> i & 1U, labels[i] == c ? 1U : 0U) << c;
        }

        const double threshold = seed % 2 == 0 ? 0.0 : 0.2;  // -0 and +0 among the values
        const double* at[columns] = {block.data(), block.data() + stride, block.data() + 2 * stride};
        const double thresholds[columns] = {threshold, -threshold, 0.1};
        double lefts[columns];
        std::vector<double> class_lefts(k * 4);
        kernels.small_class_lefts(at, thresholds, columns, count, rows_of.data(), k, 4, lefts, class_lefts.data());
        for (std::size_t d = 0; d < columns; ++d) {
          double want = 0;
          std::vector<double> want_of(k);
          for (std::size_t i = 0; i < count; ++i) {
            if (!(at[d][i] <= thresholds[d])) continue;
            want += 1.0;
            want_of[labels[i]] += 1.0;
          }
          EXPECT_EQ(lefts[d], want) << d;
          for (std::size_t c = 1; c < k; ++c) EXPECT_EQ(class_lefts[c * 4 + d], want_of[c]) << d << " class " << c;
        }

        // The split of every column and the labels by the first column's bits.
        const unsigned bits = kernels.small_left_bits(block.data(), count, threshold);
        ASSERT_LT(bits, 1U << count);
        std::vector<double> want_block = block;
        std::vector<std::size_t> want_labels = labels;
        for (std::size_t f = 0; f < columns; ++f) {
          std::size_t write = f * stride;
          for (const bool left : {true, false}) {
            for (std::size_t i = 0; i < count; ++i)
              if ((block[i] <= threshold) == left) want_block[write++] = block[f * stride + i];
          }
        }
        std::size_t write = 0;
        for (const bool left : {true, false}) {
          for (std::size_t i = 0; i < count; ++i)
            if ((block[i] <= threshold) == left) want_labels[write++] = labels[i];
        }
        void* arrays[] = {block.data(), block.data() + stride, block.data() + 2 * stride, labels.data()};
        kernels.split_small(arrays, 4, count, bits);
        for (std::size_t i = 0; i < block.size(); ++i)
          EXPECT_EQ(std::bit_cast<std::uint64_t>(block[i]), std::bit_cast<std::uint64_t>(want_block[i])) << i;
        EXPECT_EQ(labels, want_labels);
      }
    }
  }
}

}  // namespace
}  // namespace rudivir::ml::ensemble_internal
