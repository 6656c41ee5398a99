/*
 * Fixes the exact text an RbacMatrix gives as CSV, Markdown and JSON. The two table writers return
 * a result that can fail, which happens when there are fewer cell rows than roles, while to_json
 * returns its text directly. Tables use lower-case zone names and JSON uses the enum names.
 */
#include "zelk/rbac_matrix.h"

#include <gtest/gtest.h>

#include <string>

namespace rudivir::zelk {
namespace {

TEST(RbacMatrix, CsvAndMarkdownLayouts) {
  RbacMatrix m;
  m.roles = {"D1-R1"};
  m.actions = {"read", "write"};
  m.cells = {{RbacCell{true, GradientZone::AutoApproved, {}}, RbacCell{false, GradientZone::Blocked, {}}}};
  EXPECT_EQ(*to_csv(m), "Role,read,write\nD1-R1,allowed(auto_approved),denied\n");
  EXPECT_EQ(*to_markdown(m), "| Role | read | write |\n|------|------|------|\n| D1-R1 | allowed (auto_approved) | denied |\n");

  m.actions = {"send"};
  m.cells = {{RbacCell{true, GradientZone::Flagged, {}}}};
  EXPECT_EQ(*to_csv(m), "Role,send\nD1-R1,allowed(flagged)\n");
  EXPECT_EQ(*to_markdown(m), "| Role | send |\n|------|------|\n| D1-R1 | allowed (flagged) |\n");

  // A comma or a quote makes CSV quote the field and double the inner quotes; Markdown writes both
  // unchanged.
  m.actions = {"a,b", "say \"hi\""};
  // One row with no cells is accepted, and the role is written without padding for the two
  // actions.
  m.cells = {{}};
  EXPECT_EQ(*to_csv(m), "Role,\"a,b\",\"say \"\"hi\"\"\"\nD1-R1\n");
  EXPECT_EQ(*to_markdown(m), "| Role | a,b | say \"hi\" |\n|------|------|------|\n| D1-R1 |\n");

  RbacMatrix empty;
  EXPECT_EQ(*to_csv(empty), "Role\n");
  EXPECT_EQ(*to_markdown(empty), "| Role |\n|------|\n");

  RbacMatrix short_rows;
  short_rows.roles = {"D1-R1", "D2-R1"};
  // Two roles with one row leave D2-R1 without cells, which both writers must refuse.
  short_rows.cells = {{}};
  EXPECT_FALSE(to_csv(short_rows));
  EXPECT_FALSE(to_markdown(short_rows));

  EXPECT_EQ(csv_escape("\"hi\""), "\"\"\"hi\"\"\"");
  // A carriage return alone does not lead to quoting.
  EXPECT_EQ(csv_escape("a\rb"), "a\rb");
  EXPECT_EQ(csv_escape(""), "");
}

TEST(RbacMatrix, JsonIsPrettyPrintedWithZoneNames) {
  RbacMatrix m;
  m.roles = {"D1-R1"};
  m.actions = {"x"};
  m.cells = {{RbacCell{false, GradientZone::Blocked, {{"failure", "a\"b"}}}}};
  m.org_id.push_back('o');
  // A quarter of a second prints as .250, while the whole second used further down prints no
  // fraction.
  m.exported_at = core::Timestamp{1738315800, 250000000};
  EXPECT_EQ(to_json(m), R"({
  "roles": [
    "D1-R1"
  ],
  "actions": [
    "x"
  ],
  "cells": [
    [
      {
        "allowed": false,
        "zone": "Blocked",
        "constraints": {
          "failure": "a\"b"
        }
      }
    ]
  ],
  "org_id": "o",
  "exported_at": "2025-01-31T09:30:00.250Z"
})");
  RbacMatrix none;
  none.exported_at = core::Timestamp{0, 0};
  EXPECT_EQ(to_json(none), R"({
  "roles": [],
  "actions": [],
  "cells": [],
  "org_id": "",
  "exported_at": "1970-01-01T00:00:00Z"
})");
}

}  // namespace
}  // namespace rudivir::zelk
