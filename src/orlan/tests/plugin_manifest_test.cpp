/*
 * Feeds JSON manifests to manifest_from_json and checks either the parsed fields or the exact
 * error text. The table-driven test goes through outcome, which flattens success and failure into
 * one string; the others inspect the parsed manifest or build PluginError values directly. Error
 * texts are compared whole, including line and column, so a change in wording or in the parser's
 * position counting shows up here.
 */
#include "orlan/plugin/manifest.h"

#include <gtest/gtest.h>

#include <string>

namespace rudivir::orlan {
namespace {

constexpr std::string_view kMinimal =
    R"({"name":"my-plugin","version":"0.1.0","description":"A custom plugin","abi_version":1,"inputs":[],"outputs":[],"memory_limit_bytes":null,"fuel_limit":null,"wasi_capabilities":{"filesystem":false,"network":false,"env_vars":[],"clock":false}})";

std::string outcome(std::string_view json) {
  auto m = manifest_from_json(json);
  return m ? "ok" : m.error().to_string();
}

// Equality with the input pins the writer's key order, the absence of spaces, and that unset
// limits are written as null instead of being left out.
TEST(PluginManifestTest, MinimalManifestRoundTripsByteForByte) {
  auto manifest = manifest_from_json(kMinimal);
  ASSERT_TRUE(manifest) << manifest.error().to_string();
  EXPECT_EQ(manifest_to_json(*manifest), kMinimal);
  EXPECT_FALSE(manifest->memory_limit_bytes);
  EXPECT_EQ(manifest->wasi_capabilities, WasiCapabilities{});
}

TEST(PluginManifestTest, ReadsDefaultsArraysAndRefusesWhatDoesNotFit) {
  // This prefix is 60 characters long, which explains the columns below: appending -1 puts its
  // last digit at column 62, and the 14 characters of the missing-outputs case end at column 74.
  const std::string head = R"({"name":"p","version":"1.0","description":"d","abi_version":)";
  struct Case {
    std::string json;
    std::string_view result;
  };
  // Unknown keys are ignored and optional fields may be absent, but a null wasi_capabilities is
  // refused. The positional array form passes with six elements and fails with five. When name and
  // version are both empty, name is reported; a single space counts as a name.
  const Case cases[] = {
      {head + R"(1,"inputs":[{"name":"data","param_type":"Object","author":"x"}],"outputs":[],"author":"me"})", "ok"},
      {head + R"(1,"inputs":[],"outputs":[],"memory_limit_bytes":null,"fuel_limit":0})", "ok"},
      {head + R"(1,"inputs":[],"outputs":[],"wasi_capabilities":{"network":true}})", "ok"},
      {R"(["p","1.0","d",1,[["x","String"]],[]])", "ok"},
      {head + R"(1,"inputs":[]})", "plugin manifest error: invalid manifest JSON: missing field `outputs` at line 1 column 74"},
      {head + R"(1,"inputs":[],"outputs":[],"wasi_capabilities":null})",
       "plugin manifest error: invalid manifest JSON: invalid type: null, expected struct WasiCapabilities at line 1 column 111"},
      {head + R"(-1,"inputs":[],"outputs":[]})",
       "plugin manifest error: invalid manifest JSON: invalid value: integer `-1`, expected u32 at line 1 column 62"},
      {head + R"(0,"inputs":[],"outputs":[]})", "plugin ABI mismatch: plugin ABI version 0 does not match host version 1"},
      {head + R"(1,"inputs":[],"outputs":[]} x)",
       "plugin manifest error: invalid manifest JSON: trailing characters at line 1 column 89"},
      {R"({"name":"","version":"","description":"d","abi_version":1,"inputs":[],"outputs":[]})",
       "plugin manifest error: manifest 'name' must not be empty"},
      {R"({"name":" ","version":"","description":"d","abi_version":1,"inputs":[],"outputs":[]})",
       "plugin manifest error: manifest 'version' must not be empty"},
      {R"(["p","1.0","d",1,[]])",
       "plugin manifest error: invalid manifest JSON: invalid length 5, expected struct PluginManifest with 9 elements at line 1 column 20"},
      {head + R"(1,"inputs":[],"outputs":[],"outputs":[]})",
       "plugin manifest error: invalid manifest JSON: duplicate field `outputs` at line 1 column 96"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.json), c.result) << c.json;

  auto param = manifest_from_json(head + R"(1,"inputs":[{"name":"data","param_type":"Object"}],"outputs":[]})");
  ASSERT_TRUE(param);
  // The parameter gave only its name and type, so the last two members show the defaults.
  EXPECT_EQ(param->inputs[0], (PluginParamDef{"data", "Object", false, std::nullopt}));
}

TEST(PluginManifestTest, ErrorsRenderTheirKindsPrefix) {
  EXPECT_EQ((PluginError{PluginError::Kind::Timeout, "x"}).to_string(), "plugin fuel exhausted (timeout): x");
  EXPECT_EQ((PluginError{PluginError::Kind::Io, "gone"}).to_string(), "plugin I/O error: gone");
  EXPECT_EQ((PluginError{PluginError::Kind::MissingExport, "run"}).variant_name(), "MissingExport");
}

}  // namespace
}  // namespace rudivir::orlan
