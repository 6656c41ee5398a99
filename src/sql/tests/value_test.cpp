/*
 * Pins down which SQL type each kind of C++ value turns into, how debug_string prints it, and
 * which conversions the typed getters of a row allow. The first test needs only SqlValue; the
 * second builds a one-row result by hand and reads its cells by name and by index, including the
 * error texts.
 */
#include "sql/value.h"

#include <gtest/gtest.h>

#include "sql/rows.h"

namespace rudivir::sql {
namespace {

TEST(SqlValue, ConstructorsPickTheIntendedType) {
  struct Case {
    SqlValue value;
    SqlType type;
    const char* debug;
  };
  const std::optional<std::string> some_text = "t";
  const std::optional<std::int64_t> no_int;
  for (const auto& c : {
           Case{SqlValue(), SqlType::Null, "NULL"},
           Case{nullptr, SqlType::Null, "NULL"},
           Case{true, SqlType::Bool, "true"},
           Case{"text", SqlType::Text, "\"text\""},  // not a bool
           Case{std::string("a\"b"), SqlType::Text, "\"a\\\"b\""},
           Case{std::string_view("sv"), SqlType::Text, "\"sv\""},
           Case{42, SqlType::Int, "42"},
           Case{std::uint32_t{4000000000u}, SqlType::Int, "4000000000"},
           Case{std::int64_t{-7}, SqlType::Int, "-7"},
           Case{0.1, SqlType::Double, "0.1"},
           Case{SqlValue::blob(std::string_view("\x00\xff", 2)), SqlType::Blob, "x'00ff'"},
           Case{some_text, SqlType::Text, "\"t\""},
           Case{no_int, SqlType::Null, "NULL"},
       }) {
    EXPECT_EQ(c.value.type(), c.type) << c.debug;
    EXPECT_EQ(debug_string(c.value), c.debug);
  }
}

TEST(Rows, TypedGettersConvertOnlyWithoutLoss) {
  // Cells are pushed one at a time, and five pushes fill the five columns of a single row; the
  // push without an argument stores the NULL in "n".
  Rows rows(Backend::Sqlite, {"i", "flag", "two", "t", "n"});
  rows.push(std::int64_t{5});
  rows.push(std::int64_t{1});
  rows.push(std::int64_t{2});
  rows.push(std::string("x"));
  rows.push();
  ASSERT_EQ(rows.size(), 1u);
  Row row = rows.front();
  EXPECT_EQ(row.get_double("i").value(), 5.0);
  EXPECT_EQ(row.get_bool("flag").value(), true);
  EXPECT_EQ(row.get_bool("two").error().kind(), SqlErrorKind::Decode);  // 2 is no bool
  EXPECT_EQ(row.get_blob("t").value(), Blob{'x'});
  EXPECT_EQ(row.get_double("t").error().message(), "column `t` holds text, expected double");
  EXPECT_EQ(row.get_text(4).error().message(), "column `n` holds NULL, expected text");
  // The optional getters turn NULL into nullopt, yet a cell of the wrong type is still a Decode
  // error.
  EXPECT_EQ(row.get_opt_text("n").value(), std::nullopt);
  EXPECT_EQ(row.get_opt_i64("t").error().kind(), SqlErrorKind::Decode);
  EXPECT_EQ(row.get_i64(9).error().message(), "column index 9 out of range (5 columns)");
  EXPECT_EQ(row.get_i64("missing").error().message(), "no column named `missing`");
  int seen = 0;
  // One row of five cells, so the sum must be exactly 5.
  for (Row r : rows) seen += static_cast<int>(r.size());
  EXPECT_EQ(seen, 5);
}

}  // namespace
}  // namespace rudivir::sql
