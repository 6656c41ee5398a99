// JSON literals for the node library tests.
#pragma once

#include <string_view>

#include <gtest/gtest.h>

#include "core/json.h"

namespace rudivir::nodes::testing {

// Out of line: GCC 12 warns falsely on the inlined destruction of the parse result.
[[gnu::noinline]] inline core::Value json(std::string_view text) {
  auto value = core::read_json_value(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : core::Value();
}

[[gnu::noinline]] inline core::ValueMap json_map(std::string_view text) {
  auto value = core::read_json_value_map(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : core::ValueMap();
}

}  // namespace rudivir::nodes::testing
