// The training-history chart: a run's metric series drawn as one self-contained
// SVG line chart (600 x 400, one polyline per metric over its steps, five value
// grid lines, a "Step" caption and a colour legend). The output is byte-stable:
// the same input always gives the same text.
#pragma once

#include <string>
#include <string_view>

#include "ml/engine/run_record.h"

namespace rudivir::ml {

// Series are drawn in the map's order; entry timestamps are not used. Never fails.
std::string render_metrics_svg(std::string_view title, const MetricHistory& metrics);

// "&" -> "&amp;", then "<", ">" and the double quote; the apostrophe stays.
std::string escape_xml(std::string_view text);

}  // namespace rudivir::ml
