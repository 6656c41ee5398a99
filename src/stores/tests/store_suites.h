// The shared store suites: each runs against any implementation of its interface,
// given a factory, so the in-memory and SQL back ends are held to one contract.
// A back end instantiates a suite with INSTANTIATE_TEST_SUITE_P and its factory.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "stores/checkpoint_store.h"
#include "stores/dead_letter_queue.h"
#include "stores/execution_store.h"
#include "stores/idempotency_store.h"
#include "stores/saga_store.h"
#include "test_support/sql_test_database.h"

namespace rudivir::stores::testing {

using test_support::skip_unavailable;

template <typename Store, typename... Args>
struct StoreFactory {
  std::string name;
  // Each call gives a fresh, empty store; null when the back end is unavailable.
  std::function<std::shared_ptr<Store>(Args...)> make;
};

template <typename Factory>
std::string factory_name(const ::testing::TestParamInfo<Factory>& info) {
  return info.param.name;
}

using CheckpointStoreFactory = StoreFactory<CheckpointStore>;
using ExecutionStoreFactory = StoreFactory<ExecutionStore>;
using DeadLetterQueueFactory = StoreFactory<DeadLetterQueue, std::size_t /*capacity*/>;
using SagaStoreFactory = StoreFactory<SagaStore>;
using IdempotencyStoreFactory = StoreFactory<IdempotencyStore>;

class CheckpointStoreSuite : public ::testing::TestWithParam<CheckpointStoreFactory> {
 protected:
  void SetUp() override {
    store = GetParam().make();
    if (!store) skip_unavailable(GetParam().name);
  }
  std::shared_ptr<CheckpointStore> store;
};

class ExecutionStoreSuite : public ::testing::TestWithParam<ExecutionStoreFactory> {
 protected:
  void SetUp() override {
    store = GetParam().make();
    if (!store) skip_unavailable(GetParam().name);
  }
  std::shared_ptr<ExecutionStore> store;
};

class DeadLetterQueueSuite : public ::testing::TestWithParam<DeadLetterQueueFactory> {
 protected:
  // A fresh queue, or null after skipping the test.
  std::shared_ptr<DeadLetterQueue> make(std::size_t capacity) {
    auto queue = GetParam().make(capacity);
    if (!queue) skip_unavailable(GetParam().name);
    return queue;
  }
};

// Pops `queue` empty from `consumers` threads at once; the run ids received, duplicates kept.
std::multiset<std::string> drain_concurrently(DeadLetterQueue& queue, int consumers);

class SagaStoreSuite : public ::testing::TestWithParam<SagaStoreFactory> {
 protected:
  void SetUp() override {
    store = GetParam().make();
    if (!store) skip_unavailable(GetParam().name);
  }
  std::shared_ptr<SagaStore> store;
};

class IdempotencyStoreSuite : public ::testing::TestWithParam<IdempotencyStoreFactory> {
 protected:
  void SetUp() override {
    store = GetParam().make();
    if (!store) skip_unavailable(GetParam().name);
  }
  std::shared_ptr<IdempotencyStore> store;
};

}  // namespace rudivir::stores::testing
