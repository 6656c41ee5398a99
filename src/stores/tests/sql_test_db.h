// The shared private SQL test database, under the names the store tests use, and
// a store of the SQL back end on such a database with the stores' schema.
#pragma once

#include <memory>
#include <utility>

#include "stores/schema.h"
#include "test_support/sql_test_database.h"

namespace rudivir::stores::testing {

using test_support::holding;
using test_support::skip_unavailable;
using test_support::sql_target_name;
using test_support::SqlTarget;
using test_support::TestDatabase;

// A fresh `Impl` built on the pool of its own database of `target`, seen as
// `Store` and keeping the database alive; null when the target is unavailable or
// its set-up failed (reported as a test failure).
template <typename Store, typename Impl>
std::shared_ptr<Store> store_on_fresh_schema(SqlTarget target) {
  auto db = TestDatabase::open(target);
  if (!db) return nullptr;
  if (auto schema = ensure_schema_blocking(db->pool()); !schema) {
    ADD_FAILURE() << schema.error();
    return nullptr;
  }
  auto store = std::make_shared<Impl>(db->pool());
  return holding<Store>(std::move(db), std::move(store));
}

}  // namespace rudivir::stores::testing
