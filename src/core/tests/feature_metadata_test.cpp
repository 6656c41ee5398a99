#include "core/feature_metadata.h"

#include <gtest/gtest.h>

#include <string>

namespace rudivir::core {
namespace {

constexpr const char* kMinimal =
    R"({"feature_names": [], "created_at": {"secs_since_epoch": 0, "nanos_since_epoch": 0},)"
    R"( "row_count": 0, "col_count": 0})";

TEST(FeatureMetadata, ReadsObjectAndArrayForms) {
  auto minimal = read_feature_metadata(kMinimal);
  ASSERT_TRUE(minimal.has_value()) << minimal.error().to_string();
  EXPECT_EQ(*minimal, FeatureMetadata{});

  auto full = read_feature_metadata(
      R"({"pipeline_hash":"abc","owner":{"x":[1,2]},"col_count":2,"row_count":10,)"
      R"("source":null,"created_at":[1700000000,2500000000],"feature_names":["a","b"]})");
  ASSERT_TRUE(full.has_value()) << full.error().to_string();
  EXPECT_EQ(full->feature_names, (std::vector<std::string>{"a", "b"}));
  // Nanoseconds of two seconds and more carry into the seconds.
  EXPECT_EQ(full->created_at, (Timestamp{1700000002, 500000000}));
  EXPECT_EQ(full->row_count, 10u);
  EXPECT_EQ(full->col_count, 2u);
  EXPECT_EQ(full->source, std::nullopt);
  EXPECT_EQ(full->pipeline_hash, "abc");

  auto array = read_feature_metadata(
      R"([["f"], {"secs_since_epoch": 5, "nanos_since_epoch": 7}, 18446744073709551615, 1, "csv", null])");
  ASSERT_TRUE(array.has_value()) << array.error().to_string();
  EXPECT_EQ(array->created_at, (Timestamp{5, 7}));
  EXPECT_EQ(array->row_count, UINT64_MAX);
  EXPECT_EQ(array->source, "csv");
  EXPECT_EQ(array->pipeline_hash, std::nullopt);

  // Writing and reading again gives the same record.
  auto again = read_feature_metadata(to_json(*full));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *full);
  EXPECT_EQ(to_json(*minimal),
            R"({"feature_names":[],"created_at":{"secs_since_epoch":0,"nanos_since_epoch":0},)"
            R"("row_count":0,"col_count":0})");
}

TEST(FeatureMetadata, ReportsTheReadersErrors) {
  struct Case {
    const char* json;
    const char* message;
  };
  const Case cases[] = {
      {R"({"feature_names":[],"created_at":[0,0],"col_count":0})", "missing field `row_count`"},
      {R"({"feature_names":[],"col_count":0})", "missing field `created_at`"},
      {R"({"row_count":0,"row_count":1})", "duplicate field `row_count`"},
      {R"({"feature_names":[],"created_at":[0,0],"row_count":-1,"col_count":0})",
       "invalid value: integer `-1`, expected usize"},
      {R"({"feature_names":[],"created_at":[0,0],"row_count":1.0,"col_count":0})",
       "invalid type: floating point `1.0`, expected usize"},
      {R"({"feature_names":[],"created_at":[0,0],"row_count":1e3,"col_count":0})",
       "invalid type: floating point `1000.0`, expected usize"},
      {R"([[],[0,0],0,0,null])", "invalid length 5, expected struct FeatureMetadata with 6 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct FeatureMetadata"},
      {R"({"feature_names":[],"created_at":[18446744073709551615,1000000000],"row_count":0,"col_count":0})",
       "overflow deserializing SystemTime epoch offset"},
      {R"({"feature_names":[],"created_at":[9223372036854775808,0],"row_count":0,"col_count":0})",
       "overflow deserializing SystemTime"},
      {R"({"feature_names":[],"created_at":[0,4294967296],"row_count":0,"col_count":0})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"feature_names":[],"created_at":{"secs_since_epoch":0},"row_count":0,"col_count":0})",
       "missing field `nanos_since_epoch`"},
      {R"({"feature_names":[1],"created_at":[0,0],"row_count":0,"col_count":0})",
       "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    auto got = read_feature_metadata(c.json);
    ASSERT_FALSE(got.has_value()) << c.json;
    EXPECT_EQ(got.error().message, c.message) << c.json;
    EXPECT_GT(got.error().line, 0u) << c.json;
  }
  // Anything after the value is refused; surrounding white space is not.
  EXPECT_FALSE(read_feature_metadata(std::string(kMinimal) + " {}").has_value());
  EXPECT_FALSE(read_feature_metadata(R"([[],[0,0],0,0,null,null,null])").has_value());
  EXPECT_TRUE(read_feature_metadata(std::string("\n ") + kMinimal + " \n").has_value());
}

}  // namespace
}  // namespace rudivir::core
