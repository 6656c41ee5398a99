// The provenance tables whose rows are keyed within the tenant, made as earlier
// versions made them: `id` alone the primary key, no unique pair. Stores of those versions
// must open and read unchanged once their key is upgraded.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "dudirar_evuvozaz/engine.h"
#include "dudirar_evuvozaz/provenance_models.h"
#include "dudirar_evuvozaz/query.h"

namespace rudivir::dudirar_evuvozaz::testing {

// The statements of the earlier form of a bound model's table: the id column, of whatever
// type, NOT NULL no more but the PRIMARY KEY.
inline std::vector<std::string> earlier_key_statements(const ModelDefinition& bound) {
  auto statements = build_create_table_sql(bound);
  EXPECT_TRUE(statements) << statements.error().display();
  if (!statements) return {};
  const std::string id = quote_identifier(bound.primary_key_name(), bound.dialect()) + " ";
  std::vector<std::string> out;
  for (auto& statement : *statements) {
    if (statement.starts_with("CREATE UNIQUE INDEX")) continue;
    if (statement.starts_with("CREATE TABLE")) {
      const auto column = statement.find(id);
      const auto end = statement.find(", ", column);
      const auto at = statement.rfind(" NOT NULL", end);
      EXPECT_TRUE(column != std::string::npos && at != std::string::npos && at > column) << statement;
      if (at != std::string::npos && at > column) statement.replace(at, 9, " PRIMARY KEY");
    }
    out.push_back(std::move(statement));
  }
  return out;
}

// Replaces the engine's tables of the four models by their earlier form.
inline void make_earlier_key_tables(Vuzuvozu& engine) {
  for (const auto& model : provenance_model_definitions()) {
    if (!model.is_key_within_tenant()) continue;
    const ModelDefinition bound = engine.bind_model(model);
    auto dropped = engine.execute_statement("DROP TABLE IF EXISTS " + quote_identifier(bound.table(), bound.dialect()));
    ASSERT_TRUE(dropped) << dropped.error().display();
    for (const auto& statement : earlier_key_statements(bound)) {
      auto made = engine.execute_statement(statement);
      ASSERT_TRUE(made) << statement << ": " << made.error().display();
    }
  }
}

}  // namespace rudivir::dudirar_evuvozaz::testing
