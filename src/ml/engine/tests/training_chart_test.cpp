/*
 * Checks the SVG text of the metric chart: the whole document for an empty history, and fragments
 * for point positions, value range, colours, legend rows and escaping. Small helpers build the
 * histories and the expected grid markup. The comparisons are on exact text, so a change of
 * attribute order or number format fails here even when the picture looks the same.
 */
#include "ml/engine/training_chart.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace rudivir::ml {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

MetricHistory series(std::initializer_list<std::pair<const char*, std::vector<std::pair<std::uint64_t, double>>>> in) {
  MetricHistory out;
  for (const auto& [name, points] : in) {
    // Indexing creates the entry even when there are no points, which is how a test gets a series
    // that is present but empty.
    auto& entries = out[name];
    for (auto [step, value] : points) entries.push_back({step, value, {}});
  }
  return out;
}

// The row is passed as text to fix its spelling too: whole numbers appear without decimals.
std::string grid_row(const char* row, const char* label) {
  return fmt::format(
      R"(<text x="55" y="{0}" text-anchor="end" dominant-baseline="middle" fill="#666">{1}</text>)"
      R"(<line x1="60" y1="{0}" x2="580" y2="{0}" stroke="#eee"/>)",
      row, label);
}

TEST(TrainingChart, EmptyHistoryDrawsTheFrameAndUnitGridOnly) {
  std::string expected =
      R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 600 400" font-family="sans-serif" font-size="12">)"
      R"(<rect width="600" height="400" fill="white"/>)"
      R"(<text x="300" y="24" text-anchor="middle" font-size="14" font-weight="bold">loss</text>)"
      R"(<rect x="60" y="40" width="520" height="300" fill="none" stroke="#ddd"/>)";
  // Rows run from the bottom of the frame, 40 + 300 = 340, up to 40 in steps of 75, while the
  // labels rise by 0.250.
  expected += grid_row("340", "0.000") + grid_row("265", "0.250") + grid_row("190", "0.500") +
              grid_row("115", "0.750") + grid_row("40", "1.000");
  expected += R"(<text x="320" y="395" text-anchor="middle" fill="#666">Step</text></svg>)";
  EXPECT_EQ(render_metrics_svg("loss", {}), expected);
}

TEST(TrainingChart, PointsMapStepsShortOfTheRightEdgeAndWidenAFlatRange) {
  // A single value of 2.5 is widened to the range 2 to 3, so its point lies at half height: 40 +
  // 150 = 190.
  std::string one = render_metrics_svg("t", series({{"acc", {{0, 2.5}}}}));
  EXPECT_THAT(one, HasSubstr(R"(<polyline points="60.0,190.0" fill="none" stroke="#2196F3" stroke-width="2"/>)"));
  EXPECT_THAT(one, HasSubstr(">2.000</text>"));
  EXPECT_THAT(one, HasSubstr(">3.000</text>"));
  EXPECT_THAT(one, HasSubstr(R"(<line x1="70" y1="55" x2="90" y2="55" stroke="#2196F3" stroke-width="2"/>)"
                             R"(<text x="95" y="55" dominant-baseline="middle" fill="#333">acc</text>)"));

  // Five steps share the width of 520, 104 each, so step 4 lands at 476, short of the edge at 580.
  std::string five = render_metrics_svg("t", series({{"loss", {{0, 4}, {1, 3}, {2, 2}, {3, 1}, {4, 0}}}}));
  EXPECT_THAT(five, HasSubstr(R"(points="60.0,40.0 164.0,115.0 268.0,190.0 372.0,265.0 476.0,340.0")"));
}

TEST(TrainingChart, NonFiniteValuesLeaveTheRangeAlone) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::string with = render_metrics_svg("t", series({{"a", {{0, 1.0}, {1, nan}, {2, 3.0}}}}));
  EXPECT_THAT(with, HasSubstr(">1.000</text>"));
  EXPECT_THAT(with, HasSubstr(">3.000</text>"));
  EXPECT_THAT(with, HasSubstr(R"(<text x="55" y="190" text-anchor="end" dominant-baseline="middle" fill="#666">2.000)"));
}

TEST(TrainingChart, ColoursCycleAndEmptySeriesKeepTheirPlace) {
  MetricHistory many;
  // Makes the names "ma" to "mk". The eleventh is at position 10, so it takes the first colour
  // again and legend row 55 + 10 * 18 = 235.
  for (int i = 0; i < 11; ++i) many[fmt::format("m{}", static_cast<char>('a' + i))].push_back({0, 1.0, {}});
  std::string svg = render_metrics_svg("t", many);
  EXPECT_THAT(svg, HasSubstr(R"(<line x1="70" y1="235" x2="90" y2="235" stroke="#2196F3" stroke-width="2"/>)"
                             R"(<text x="95" y="235" dominant-baseline="middle" fill="#333">mk</text>)"));

  std::string skipped = render_metrics_svg("t", series({{"a", {}}, {"b", {{0, 1.0}}}}));
  // The empty "a" draws nothing, yet "b" stays at position 1, with the second colour and row 55 +
  // 18 = 73.
  EXPECT_THAT(skipped, Not(HasSubstr("#2196F3")));
  EXPECT_THAT(skipped, HasSubstr(R"(stroke="#F44336")"));
  EXPECT_THAT(skipped, HasSubstr(R"(y1="73")"));
}

TEST(TrainingChart, TitleAndNamesAreEscaped) {
  EXPECT_EQ(escape_xml(R"(<b>"x" & y</b>)"), "&lt;b&gt;&quot;x&quot; &amp; y&lt;/b&gt;");
  EXPECT_EQ(escape_xml("it's"), "it's");
  std::string svg = render_metrics_svg("a&b", series({{"<m>", {{0, 1.0}}}}));
  EXPECT_THAT(svg, HasSubstr(">a&amp;b</text>"));
  EXPECT_THAT(svg, HasSubstr(">&lt;m&gt;</text>"));
}

}  // namespace
}  // namespace rudivir::ml
