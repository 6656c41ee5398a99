/*
 * Turns metric series into an SVG line chart of fixed size, written into one string. A first pass
 * over the entries finds the step range and the range of finite values; the grid labels and the
 * points are then both placed by these ranges, so they have to be final before drawing starts.
 * Each non-empty series gets a line and a legend entry, with colour and row taken from its
 * position in the map.
 */
#include "ml/engine/training_chart.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>

#include "core/float_format.h"
#include "core/xml_text.h"

namespace rudivir::ml {
namespace {

// The plot area covers x from 60 to 580 and y from 40 to 340. The frame and grid markup below
// repeat these numbers as literals, so change them together.
constexpr double kLeft = 60.0;
constexpr double kTop = 40.0;
constexpr double kWidth = 520.0;
constexpr double kHeight = 300.0;

constexpr std::array<std::string_view, 10> kColours = {"#2196F3", "#F44336", "#4CAF50", "#FF9800", "#9C27B0",
                                                       "#00BCD4", "#795548", "#607D8B", "#E91E63", "#009688"};

// Fixed decimals, with the engine's spellings for values that have none.
void append_fixed(std::string& out, double value, int decimals) {
  if (!std::isfinite(value)) {
    core::append_display_float(out, value);
    return;
  }
  fmt::format_to(std::back_inserter(out), "{:.{}f}", value, decimals);
}

void append_plain(std::string& out, double value) { core::append_display_float(out, value); }

}  // namespace

std::string escape_xml(std::string_view text) {
  std::string out;
  core::append_xml_escaped(out, text, core::XmlApostrophe::Keep);
  return out;
}

std::string render_metrics_svg(std::string_view title, const MetricHistory& metrics) {
  // Ranges over every observation; only finite values shape the y range.
  double x_max = 1.0;
  double y_min = 0.0;
  double y_max = 0.0;
  bool any_finite = false;
  for (const auto& [name, entries] : metrics) {
    for (const MetricEntry& e : entries) {
      // The extra 1 keeps the last point off the right edge. It is added after the conversion to
      // double, because the largest 64-bit step would wrap to 0 as an integer.
      x_max = std::max(x_max, static_cast<double>(e.step) + 1.0);
      // Skips just the y range; the step of a non-finite entry has already counted for x.
      if (!std::isfinite(e.value)) continue;
      if (!any_finite) {
        // The first finite value sets both ends; otherwise the initial 0.0 would stretch a range
        // of 5 to 6 down to 0.
        y_min = y_max = e.value;
        any_finite = true;
      } else {
        y_min = std::min(y_min, e.value);
        y_max = std::max(y_max, e.value);
      }
    }
  }
  if (!any_finite) {
    y_min = 0.0;
    y_max = 1.0;
  }
  // The point mapping divides by the span, which would be zero for a flat series. A lone 2.5 gets
  // the range 2 to 3.
  if (std::abs(y_max - y_min) < 1e-10) {
    y_min -= 0.5;
    y_max += 0.5;
  }
  const double y_span = y_max - y_min;

  std::string out;
  out.reserve(4096);
  out += R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 600 400" font-family="sans-serif" font-size="12">)";
  out += R"(<rect width="600" height="400" fill="white"/>)";
  out += R"(<text x="300" y="24" text-anchor="middle" font-size="14" font-weight="bold">)";
  out += escape_xml(title);
  out += "</text>";
  out += R"(<rect x="60" y="40" width="520" height="300" fill="none" stroke="#ddd"/>)";
  for (int k = 0; k <= 4; ++k) {
    double f = k / 4.0;
    double label = y_min + y_span * f;
    // SVG y grows downwards, so the fraction is reversed: 0 gives row 340 at the bottom, 0.25
    // gives 265.
    double row = (1.0 - f) * kHeight + kTop;
    out += R"(<text x="55" y=")";
    append_plain(out, row);
    out += R"(" text-anchor="end" dominant-baseline="middle" fill="#666">)";
    append_fixed(out, label, 3);
    out += "</text>";
    out += R"(<line x1="60" y1=")";
    append_plain(out, row);
    out += R"(" x2="580" y2=")";
    append_plain(out, row);
    out += R"(" stroke="#eee"/>)";
  }
  out += R"(<text x="320" y="395" text-anchor="middle" fill="#666">Step</text>)";

  std::size_t i = 0;
  for (const auto& [name, entries] : metrics) {
    const std::size_t position = i++;
    if (entries.empty()) continue;  // still uses up its colour and legend row
    std::string_view colour = kColours[position % kColours.size()];
    double legend_row = static_cast<double>(position) * 18.0 + 55.0;
    out += R"(<polyline points=")";
    bool first = true;
    for (const MetricEntry& e : entries) {
      if (!first) out += ' ';
      first = false;
      // With x_max 5, step 1 lands at 0.2 * 520 + 60 = 164.
      double x = static_cast<double>(e.step) / x_max * kWidth + kLeft;
      // In a range of 0 to 4, the value 3 gives (1 - 0.75) * 300 + 40 = 115.
      double y = (1.0 - (e.value - y_min) / y_span) * kHeight + kTop;
      append_fixed(out, x, 1);
      out += ',';
      append_fixed(out, y, 1);
    }
    out += R"(" fill="none" stroke=")";
    out += colour;
    out += R"(" stroke-width="2"/>)";
    out += R"(<line x1="70" y1=")";
    append_plain(out, legend_row);
    out += R"(" x2="90" y2=")";
    append_plain(out, legend_row);
    out += R"(" stroke=")";
    out += colour;
    out += R"(" stroke-width="2"/>)";
    out += R"(<text x="95" y=")";
    append_plain(out, legend_row);
    out += R"(" dominant-baseline="middle" fill="#333">)";
    // Metric names are free text; unescaped, a "<" in one would break the markup.
    out += escape_xml(name);
    out += "</text>";
  }
  out += "</svg>";
  return out;
}

}  // namespace rudivir::ml
