// The shared history-store suite: HistoryStoreSuite runs against any HistoryStore,
// given a factory, so the in-memory and SQL back ends are held to one contract.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "stores/history_store.h"
#include "stores/tests/store_suites.h"

namespace rudivir::stores::testing {

using HistoryStoreFactory = StoreFactory<HistoryStore>;

class HistoryStoreSuite : public ::testing::TestWithParam<HistoryStoreFactory> {
 protected:
  void SetUp() override {
    store = GetParam().make();
    if (!store) skip_unavailable(GetParam().name);
  }
  std::shared_ptr<HistoryStore> store;
};

}  // namespace rudivir::stores::testing
