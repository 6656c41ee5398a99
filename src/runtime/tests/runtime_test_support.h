// Helpers the runtime's tests share: a log of node calls, a factory for any test node type, a node that waits
// until cancelled and tells when its body has started, and a fixture holding a registry
// with helpers to build a workflow and create a runtime over it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/async/sleep.h"
#include "core/async_node.h"
#include "core/workflow_builder.h"
#include "runtime/runtime.h"

namespace rudivir::runtime::testing {

// Calls per node id over a test, and a switch that makes test nodes fail (a simulated
// outage or crash). Nodes come from factories, so a test file keeps one log for them all.
class CallLog {
 public:
  void count(std::string_view node_id) {
    std::lock_guard lock(mu_);
    ++calls_[std::string(node_id)];
  }
  int calls(const std::string& node_id) const {
    std::lock_guard lock(mu_);
    auto it = calls_.find(node_id);
    return it == calls_.end() ? 0 : it->second;
  }
  // Forgets the calls and clears the switch.
  void reset() {
    std::lock_guard lock(mu_);
    calls_.clear();
    failing = false;
  }

  std::atomic<bool> failing{false};

 private:
  mutable std::mutex mu_;
  std::map<std::string, int> calls_;
};

// Creates N from the node's configuration.
template <class N>
class Factory : public core::NodeFactory {
 public:
  explicit Factory(std::string name) { metadata_.type_name = std::move(name); }
  std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config) const override {
    return std::make_unique<N>(std::move(config));
  }
  const core::NodeMetadata& metadata() const noexcept override { return metadata_; }

 private:
  core::NodeMetadata metadata_;
};

// Counts node bodies that have started, so a test can act once a node is really running
// instead of polling the runtime and guessing.
class StartSignal {
 public:
  void notify() {
    {
      std::lock_guard lock(mu_);
      ++started_;
    }
    cv_.notify_all();
  }
  std::size_t count() const {
    std::lock_guard lock(mu_);
    return started_;
  }
  // Waits until more than `seen` bodies have started; false when none did within `limit`
  // (a hung run then fails the test instead of hanging it).
  bool wait_beyond(std::size_t seen, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return started_ > seen; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::size_t started_ = 0;
};

// Waits until cancelled; notifies its signal (when it has one) as its body starts.
class HangNode : public core::AsyncNode {
 public:
  explicit HangNode(std::shared_ptr<StartSignal> started) : started_(std::move(started)) {}
  std::string_view type_name() const noexcept override { return "Hang"; }
  std::span<const core::ParamDef> input_params() const noexcept override { return {}; }
  std::span<const core::ParamDef> output_params() const noexcept override { return {}; }
  boost::asio::awaitable<std::expected<core::ValueMap, core::NodeError>> execute_async(
      const core::ExecutionContext&, core::ValueMap) const override {
    auto sleeping = core::async::sleep_for(std::chrono::hours(24));
    if (started_) started_->notify();
    auto slept = co_await std::move(sleeping);
    if (!slept) co_return std::unexpected(core::NodeError::cancelled());
    co_return core::ValueMap{};
  }

 private:
  std::shared_ptr<StartSignal> started_;
};

// Registers HangNode under `name`; every node it creates notifies `started`.
class HangFactory : public core::NodeFactory {
 public:
  HangFactory(std::string name, std::shared_ptr<StartSignal> started) : started_(std::move(started)) {
    metadata_.type_name = std::move(name);
  }
  std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap) const override {
    return std::make_unique<HangNode>(started_);
  }
  const core::NodeMetadata& metadata() const noexcept override { return metadata_; }

 private:
  std::shared_ptr<StartSignal> started_;
  core::NodeMetadata metadata_;
};

// A registry the test fills, and the workflow and runtime helpers every runtime test uses.
class RuntimeFixture : public ::testing::Test {
 protected:
  core::WorkflowHandle build(core::WorkflowBuilder b) {
    auto wf = std::move(b).build(*registry);
    EXPECT_TRUE(wf.has_value()) << (wf ? "" : wf.error().message());
    return wf ? *wf : nullptr;
  }
  std::shared_ptr<Runtime> runtime(RuntimeConfig config = {}) {
    auto rt = Runtime::create(std::move(config), registry);
    EXPECT_TRUE(rt.has_value());
    return *rt;
  }

  std::shared_ptr<core::NodeRegistry> registry = std::make_shared<core::NodeRegistry>();
};

// The integer "out" of `node` in a run's results.
inline std::int64_t out_of(const ExecutionResult& r, const std::string& node) {
  return *r.results.at(node).get("out")->as_integer();
}

}  // namespace rudivir::runtime::testing
