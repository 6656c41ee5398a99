/*
 * Checks that a model graph is turned into an exact JSON document and written only below an
 * allowed root directory. Each test gets a temporary directory with an allowed root and a sibling
 * outside it, calls the export directly or through the registry, and then looks at the returned
 * metadata, the files on disk or the log. Refusal tests compare directory trees before and after,
 * since a refused export must leave nothing behind. The last test hands the written file to
 * Python's onnx package as an independent judge.
 */
#include "ml/engine/onnx_export.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "core/log.h"
#include "ml/engine/model_registry.h"
#include "ml/engine/tests/store_test_support.h"

namespace rudivir::ml {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::TempDir;
using test_support::tree;

// The literal fixes key order, two-space indentation and the lack of a final newline. A dimension
// of -1 is an open one; the checker script at the end turns negative dimensions into None.
constexpr std::string_view kLinearRegressionDocument = R"({
  "graph": {
    "nodes": [],
    "inputs": [
      {
        "name": "X",
        "elem_type": "DOUBLE",
        "shape": [
          -1,
          4
        ]
      }
    ],
    "outputs": [
      {
        "name": "output",
        "elem_type": "DOUBLE",
        "shape": [
          -1,
          1
        ]
      }
    ],
    "initializers": {}
  },
  "metadata": {
    "model_name": "LinearRegression",
    "model_version": 1,
    "producer": "rudivir-ml",
    "opset_version": 17
  }
})";

std::string error_text(const auto& result) { return result ? std::string("ok") : result.error().to_string(); }

// Holds root, which exports may write to, and elsewhere, which lies beside it and serves as the
// forbidden destination for traversal and symlink cases.
class OnnxExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "root";
    fs::create_directory(root_);
    fs::create_directory(dir_.path() / "elsewhere");
  }
  std::vector<std::string> roots() const { return {root_.string()}; }
  // An empty allowed list is replaced by the fixture's root, so a test of the empty allowlist
  // itself must call export_to_onnx directly.
  std::expected<OnnxMetadata, MlError> export_at(const std::string& path, std::int64_t opset = 17,
                                                 std::vector<std::string> allowed = {}) {
    if (allowed.empty()) allowed = roots();
    // The model is built with opset 1 on purpose: the opset argument of the export must win, as
    // the tests that expect 17 or 18 in the file show.
    return export_to_onnx(OnnxModel::metadata_only("LinearRegression", 4, 1), opset, path, allowed);
  }

  TempDir dir_;
  fs::path root_;
};

TEST_F(OnnxExportTest, TheMetadataOnlyDocumentIsByteForByte) {
  const std::string document = onnx_document(OnnxModel::metadata_only("LinearRegression", 4, 17));
  EXPECT_EQ(document, kLinearRegressionDocument);
  EXPECT_EQ(document.size(), 495u);

  // The capture has to exist before the export runs, or the event checked below would not be
  // recorded.
  core::ScopedLogCapture capture;
  // Neither sub nor dir exists yet, so a successful export also shows that missing parent
  // directories are created.
  const fs::path target = root_ / "sub" / "dir" / "m.onnx";
  auto metadata = export_at(target.string());
  ASSERT_TRUE(metadata) << metadata.error().to_string();
  EXPECT_EQ(*metadata, (OnnxMetadata{"LinearRegression", 1, "rudivir-ml", 17}));
  EXPECT_EQ(read_text(target), kLinearRegressionDocument);
  auto events = capture.sink().events_named("onnx_bridge.export_to_onnx");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "rudivir_ml::engine::onnx");
  EXPECT_EQ(events[0].level, core::LogLevel::Info);
  EXPECT_EQ(events[0].field("path"), target.string());
  EXPECT_EQ(events[0].field("model"), "LinearRegression");
  EXPECT_EQ(events[0].field("opset"), "17");
  EXPECT_EQ(events[0].field("nodes"), "0");
  // Event fields are compared as text; the byte count equals the document size checked above.
  EXPECT_EQ(events[0].field("bytes"), "495");
  // Exporting again replaces the file; no temporary file is left.
  ASSERT_TRUE(export_at(target.string(), 18));
  EXPECT_NE(read_text(target).find("\"opset_version\": 18"), std::string::npos);
  EXPECT_EQ(tree(root_ / "sub" / "dir"), (std::set<std::string>{"m.onnx"}));
}

TEST_F(OnnxExportTest, NodesAttributesAndInitializersAreWritten) {
  OnnxModel model = OnnxModel::metadata_only("Custom", 2, 1);
  // The braces give the operator, its inputs, its outputs and its attributes.
  model.graph.nodes.push_back({"Gemm", {"X", "W"}, {"output"}, {{"alpha", 1.0}}});
  // Two values with shape 2 by 1. The NaN must come out as null, because JSON has no way to write
  // it as a number.
  model.graph.initializers["W"] = {{0.5, std::nan("")}, {2, 1}};
  const std::string document = onnx_document(model);
  // An attribute value is wrapped in an object that names its type, and a whole float keeps its
  // decimal point, so a reader can still tell it from an integer.
  EXPECT_NE(document.find("\"alpha\": {\n            \"Float\": 1.0\n          }"), std::string::npos) << document;
  EXPECT_NE(document.find("\"data\": [\n          0.5,\n          null\n        ]"), std::string::npos) << document;
}

TEST_F(OnnxExportTest, RefusalsCreateNothing) {
  // One byte over the limit of 255 for a path component. It is tried both as a directory and as
  // the file name.
  const std::string long_name(256, 'a');
  struct Case {
    std::string path;
    std::int64_t opset;
    std::vector<std::string> allowed;
    std::string error;
  };
  const std::string r = root_.string();
  // Most rows would create the directory new if the check came too late. The root path with "2"
  // appended shares the root's text but is another directory, so a plain prefix test would let it
  // through. A name that is just ".onnx" has no extension by the rules of std::filesystem, and a
  // trailing slash leaves the root's own name to be judged, which has none either.
  const Case cases[] = {
      {r + "/new/m.onnx", 0, roots(), "onnx export: opset_version must be > 0, got 0"},
      {r + "/new/m.onnx", -3, roots(), "onnx export: opset_version must be > 0, got -3"},
      {r + "/new/m.onnx", 17, {},
       "onnx export: allowed_roots must contain at least one path (fail-closed; passing an empty allowlist "
       "would permit export anywhere on disk)"},
      {r + "/" + long_name + "/m.onnx", 17, roots(), "onnx export: path component exceeds 255 bytes"},
      {r + "/new/" + long_name, 17, roots(), "onnx export: path component exceeds 255 bytes"},
      {"/", 17, roots(), "onnx export: missing filename"},
      {"..", 17, roots(), "onnx export: missing filename"},
      {"", 17, roots(), "onnx export: missing filename"},
      {r + "/new/..", 17, roots(), "onnx export: missing filename"},
      {r + "/../elsewhere/new/m.onnx", 17, roots(),
       "onnx export: output_path resolves outside the allowlist (path traversal blocked)"},
      {r + "2/m.onnx", 17, roots(), "onnx export: output_path resolves outside the allowlist (path traversal blocked)"},
      {r + "/new/m.json", 17, roots(), "onnx export: output_path must end in .tmlx or .onnx"},
      {r + "/new/onnx", 17, roots(), "onnx export: output_path must end in .tmlx or .onnx"},
      {r + "/new/.onnx", 17, roots(), "onnx export: output_path must end in .tmlx or .onnx"},
      {r + "/", 17, roots(), "onnx export: output_path must end in .tmlx or .onnx"},
      {r + "/new/m.onnx", 17, {(dir_.path() / "absent").string()},
       "onnx export: none of the allowed_roots could be canonicalized (do they exist?)"},
  };
  // The snapshot covers the whole temporary directory, so stray files in elsewhere or beside the
  // root would show up too.
  const auto before = tree(dir_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 80));
    // Called without the fixture's helper, which would fill in the empty allowlist. The message is
    // compared without the kind prefix that error_text includes.
    auto result = export_to_onnx(OnnxModel::metadata_only("M", 1, 1), c.opset, c.path, c.allowed);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), MlError::Kind::InvalidInput);
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_EQ(tree(dir_.path()), before);
  }
  OnnxModel big = OnnxModel::metadata_only("M", 1, 1);
  // Default-made nodes are enough, since the limit is on their number: 65536 + 1 is the first
  // count refused.
  big.graph.nodes.resize(kOnnxMaxNodes + 1);
  EXPECT_EQ(error_text(export_to_onnx(big, 17, r + "/m.onnx", roots())),
            "invalid input: onnx export: graph has 65537 nodes (limit 65536)");
  EXPECT_EQ(tree(dir_.path()), before);
}

TEST_F(OnnxExportTest, PathsAreJudgedWhereTheyReallyLead) {
  // A missing root next to an existing one is ignored; ".." inside the root
  // and upper-case extensions are fine.
  fs::create_directory(root_ / "a");
  // The directory a was created just above because ".." is resolved on the real file system; the
  // path then leads to root/m.ONNX.
  ASSERT_TRUE(export_at((root_ / "a" / ".." / "m.ONNX").string(), 17, {"/nonexistent-root", root_.string()}))
      << "";
  EXPECT_TRUE(fs::exists(root_ / "m.ONNX"));
  // ".." below a directory that is not there cannot be resolved.
  EXPECT_EQ(export_at((root_ / "b" / ".." / "m.onnx").string()).error().kind(), MlError::Kind::Io);
  // The failed export must not create b in order to make the path resolvable.
  EXPECT_FALSE(fs::exists(root_ / "b"));
  // A relative path resolves from the working directory.
  const fs::path saved = fs::current_path();
  // The working directory belongs to the whole process, so it is restored before the next checks.
  // The export is tested with EXPECT and not ASSERT, as an early return would skip that step.
  fs::current_path(root_);
  EXPECT_TRUE(export_at("rel.tmlx"));
  fs::current_path(saved);
  EXPECT_TRUE(fs::exists(root_ / "rel.tmlx"));

  // A linked directory leading out of the root is refused, whatever is missing below it.
  fs::create_directory_symlink(dir_.path() / "elsewhere", root_ / "out");
  // The directory deep does not exist, so the decision has to rest on the part of the path that
  // does, which leads through the link to elsewhere.
  EXPECT_EQ(error_text(export_at((root_ / "out" / "deep" / "m.onnx").string())),
            "invalid input: onnx export: output_path resolves outside the allowlist (path traversal blocked)");
  EXPECT_TRUE(fs::is_empty(dir_.path() / "elsewhere"));

  // A link at the destination leading outside is refused; one leading inside is
  // replaced by the file, its target left alone.
  test_support::write_text(dir_.path() / "elsewhere" / "victim.onnx", "keep");
  fs::create_symlink(dir_.path() / "elsewhere" / "victim.onnx", root_ / "evil.onnx");
  EXPECT_EQ(error_text(export_at((root_ / "evil.onnx").string())),
            "invalid input: onnx export: output_path resolves outside the allowlist (path traversal blocked)");
  test_support::write_text(root_ / "inner.onnx", "inner");
  fs::create_symlink(root_ / "inner.onnx", root_ / "alias.onnx");
  // The file takes the place of the link itself. Writing through the link would instead have
  // overwritten inner.onnx, which the next checks rule out.
  ASSERT_TRUE(export_at((root_ / "alias.onnx").string()));
  EXPECT_FALSE(fs::is_symlink(root_ / "alias.onnx"));
  EXPECT_EQ(read_text(root_ / "inner.onnx"), "inner");
  EXPECT_EQ(read_text(dir_.path() / "elsewhere" / "victim.onnx"), "keep");

  // A parent that is a file cannot be resolved.
  test_support::write_text(root_ / "file", "x");
  // The path lies inside the root by its text, so this is reported as an I/O failure and not as a
  // breach of the allowlist.
  auto under_file = export_at((root_ / "file" / "m.onnx").string());
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().kind(), MlError::Kind::Io);
}

TEST_F(OnnxExportTest, ACrashBeforeTheRenameKeepsTheOldDocument) {
  const fs::path target = root_ / "m.onnx";
  ASSERT_TRUE(export_at(target.string(), 17));
  // The interrupted export uses opset 18, so its document differs from the one already on disk and
  // the comparison below can tell which survived.
  test_support::kill_child_before_publish([&] { (void)export_at(target.string(), 18); });
  EXPECT_EQ(read_text(target), onnx_document(OnnxModel::metadata_only("LinearRegression", 4, 17)));
}

TEST_F(OnnxExportTest, RegistryExportsItsVersionsArtifact) {
  // Only the algorithm name and the feature count are set; they become the model name and the
  // input width of the document.
  ModelRegistry registry;
  ModelArtifact artifact;
  artifact.algorithm_name = "Ridge";
  artifact.metadata.n_features = 3;
  ASSERT_TRUE(registry.register_model("m", artifact));
  // An unknown model and an unknown version of a known model give different messages. Without a
  // version, the export below takes version 1, the only one registered.
  EXPECT_EQ(error_text(registry.export_to_onnx("x", std::nullopt, 17, (root_ / "x.onnx").string(), roots())),
            "invalid input: model 'x' not found in registry");
  EXPECT_EQ(error_text(registry.export_to_onnx("m", 2, 17, (root_ / "x.onnx").string(), roots())),
            "invalid input: model 'm' version 2 not found");
  auto metadata = registry.export_to_onnx("m", std::nullopt, 13, (root_ / "m.onnx").string(), roots());
  ASSERT_TRUE(metadata);
  EXPECT_EQ(*metadata, (OnnxMetadata{"Ridge", 1, "rudivir-ml", 13}));
  EXPECT_EQ(read_text(root_ / "m.onnx"), onnx_document(OnnxModel::metadata_only("Ridge", 3, 13)));
}

// The onnx package rebuilds a ModelProto from the exported document and its
// checker accepts it; the text equals json.dumps(doc, indent=2).
TEST_F(OnnxExportTest, TheOnnxCheckerAcceptsTheRebuiltModel) {
  // The probe's exit status tells whether the package can be imported. Where CI is "true" a
  // missing package fails the test, so the check cannot drop out unnoticed; elsewhere it is
  // skipped.
  if (std::system("/usr/bin/python3 -c 'import onnx' >/dev/null 2>&1") != 0) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string_view(ci) == "true") FAIL() << "python3-onnx is not installed";
    GTEST_SKIP() << "python3-onnx is not installed (scripts/install-deps)";
  }
  const fs::path target = root_ / "checked.onnx";
  ASSERT_TRUE(export_to_onnx(OnnxModel::metadata_only("LinearRegression", 4, 1), 17, target.string(), roots()));
  const fs::path script = dir_.path() / "check.py";
  // The script first demands that the text survive a parse and dump unchanged, then builds a model
  // without nodes from the document's inputs, outputs and metadata. Its last assertion checks that
  // the type and the width of 4 got through. A failed assertion ends it with a non-zero status
  // before "ok" is printed.
  test_support::write_text(script, R"py(import json, sys
import onnx
from onnx import helper, TensorProto
text = open(sys.argv[1], encoding="utf-8").read()
doc = json.loads(text)
assert json.dumps(doc, indent=2) == text, "not json.dumps(doc, indent=2)"
def info(v):
    dims = [None if d < 0 else d for d in v["shape"]]
    return helper.make_tensor_value_info(v["name"], getattr(TensorProto, v["elem_type"]), dims)
graph = helper.make_graph([], "g", [info(v) for v in doc["graph"]["inputs"]],
                          [info(v) for v in doc["graph"]["outputs"]])
meta = doc["metadata"]
model = helper.make_model(graph, producer_name=meta["producer"],
                          opset_imports=[helper.make_opsetid("", meta["opset_version"])])
model.model_version = meta["model_version"]
onnx.checker.check_model(model)
x = model.graph.input[0].type.tensor_type
assert x.elem_type == TensorProto.DOUBLE and x.shape.dim[1].dim_value == 4
print("ok")
)py");
  // Error output is merged into the pipe, so a Python traceback appears in the failure message
  // below.
  const std::string command = "/usr/bin/python3 " + script.string() + " " + target.string() + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  // Longer lines arrive in several pieces and are joined. Reading to the end before closing keeps
  // the child from failing on a closed pipe.
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  EXPECT_EQ(::pclose(pipe), 0) << output;
  // The exact match also fails on a warning printed by Python, since both streams end up in the
  // same text.
  EXPECT_EQ(output, "ok\n");
}

}  // namespace
}  // namespace rudivir::ml
