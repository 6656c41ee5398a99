// Library nodes wired into a workflow and run by the runtime: file writer -> file reader ->
// filter, and CSV text -> rows -> filter -> CSV text.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/workflow_builder.h"
#include "nodes/registration.h"
#include "nodes/tests/json_fixture.h"
#include "runtime/runtime.h"

namespace rudivir::nodes {
namespace {

using core::Value;
using core::ValueMap;
using testing::json;
using testing::json_map;

// GoogleTest builds a new fixture for each test, so registry and runtime start fresh each time.
// The workflow is built against the same registry that the runtime was given.
class LibraryWorkflow : public ::testing::Test {
 protected:
  // Registration comes before the runtime is created. A failed assertion here ends SetUp, and
  // GoogleTest then skips the test body, so runtime_ is set whenever a body runs.
  void SetUp() override {
    register_all_nodes(*registry_);
    auto rt = runtime::Runtime::create({}, registry_);
    ASSERT_TRUE(rt.has_value());
    runtime_ = *rt;
  }

  // Uses EXPECT because ASSERT cannot return from a function with a result. The builder is taken
  // by value because build consumes it.
  runtime::ExecutionResult run(core::WorkflowBuilder b, ValueMap inputs) {
    auto wf = std::move(b).build(*registry_);
    EXPECT_TRUE(wf.has_value()) << (wf ? "" : wf.error().message());
    auto result = runtime_->execute_blocking(*wf, std::move(inputs));
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message());
    return result ? std::move(*result) : runtime::ExecutionResult{};
  }

  std::shared_ptr<core::NodeRegistry> registry_ = std::make_shared<core::NodeRegistry>();
  std::shared_ptr<runtime::Runtime> runtime_;
};

TEST_F(LibraryWorkflow, WriteReadAndFilterAFile) {
  // The process id keeps test processes that run side by side out of each other's directory, and
  // remove_all clears leftovers under a reused id.
  const auto dir = std::filesystem::temp_directory_path() / ("rudivir-library-workflow-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  // Nothing here creates the directory, so the test also relies on the writer node to make it.
  const std::string path = (dir / "people.json").string();

  core::WorkflowBuilder b;
  b.add_node("FileWriterNode", "write", {})
      .add_node("FileReaderNode", "read", {})
      .add_node("FilterNode", "adults", json_map(R"({"expression": {"field": "age", "op": "gte", "value": 18}})"));
  // Taking the path from the writer's output, not from the workflow inputs, makes the read wait
  // for the write.
  b.connect("write", "path", "read", "path");
  b.connect("read", "content", "adults", "data");
  auto result = run(std::move(b), ValueMap{{"path", Value(path)},
                                           {"content", json(R"([{"n": "a", "age": 30}, {"n": "b", "age": 9}])")}});
  EXPECT_EQ(*result.results.at("read").get("format"), Value("json"));
  // 30 passes `gte 18` and stays, 9 fails and is counted as dropped.
  EXPECT_EQ(*result.results.at("adults").get("filtered"), json(R"([{"n": "a", "age": 30}])"));
  EXPECT_EQ(*result.results.at("adults").get("dropped_count"), Value(1));
  std::filesystem::remove_all(dir);
}

TEST_F(LibraryWorkflow, CsvRoundTripThroughAFilter) {
  core::WorkflowBuilder b;
  b.add_node("CSVProcessorNode", "parse", json_map(R"({"action": "read"})"))
      .add_node("FilterNode", "keep", json_map(R"({"expression": {"field": "city", "op": "regex", "value": "^\\w+ö"}})"))
      .add_node("CSVProcessorNode", "emit", json_map(R"({"action": "write"})"));
  b.connect("parse", "rows", "keep", "data");
  b.connect("keep", "filtered", "emit", "data");
  // After JSON unescaping the pattern is `^\w+ö`: "Köln" and "Mörfelden" match, "Berlin" has no ö
  // and goes. The header and its column order must survive the trip.
  auto result = run(std::move(b), ValueMap{{"content", Value("city,n\nKöln,1\nBerlin,2\nMörfelden,3\n")}});
  EXPECT_EQ(*result.results.at("emit").get("content"), Value("city,n\nKöln,1\nMörfelden,3\n"));
}

}  // namespace
}  // namespace rudivir::nodes
