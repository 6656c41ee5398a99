/*
 * Checks the contract of the feature store: what a save validates, how versions are numbered,
 * loaded, listed and deleted, which events are logged and how metadata looks as JSON. Small
 * helpers build matrices with known contents and metadata that matches their shape, so a test has
 * to change just the field it wants refused. A test begins with its own empty store, and within it
 * the order of the calls matters, since each automatic version number depends on what is stored by
 * then.
 */
#include "ml/engine/feature_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/log.h"
#include "ml/engine/in_memory_feature_store.h"

namespace rudivir::ml {
namespace {

using ::testing::ElementsAre;

// Turns success into "ok", so an expected message can be compared without first testing for an
// error.
std::string error_text(const auto& result) { return result ? std::string("ok") : result.error().to_string(); }

// Cells count up from start in storage order, so matrix(2, 2, 30) holds 30 to 33 and the start
// value tells which save a loaded matrix came from.
Matrix matrix(std::size_t rows, std::size_t cols, double start = 0.0) {
  Matrix m(rows, cols);
  for (std::size_t i = 0; i < m.data.size(); ++i) m.data[i] = start + static_cast<double>(i);
  return m;
}

// Names the columns f0, f1 and so on and copies the matrix's shape, so the result passes the save
// checks. The fixed time keeps it repeatable.
FeatureMetadata metadata_for(const Matrix& m, std::optional<std::string> source = std::nullopt) {
  FeatureMetadata meta;
  for (std::size_t j = 0; j < m.cols; ++j) {
    std::string name = "f";
    name += std::to_string(j);
    meta.feature_names.push_back(std::move(name));
  }
  meta.created_at = {1'700'000'000, 250};
  meta.row_count = m.rows;
  meta.col_count = m.cols;
  meta.source = std::move(source);
  return meta;
}

// Keeps the order of list(), which the tests compare as well as the contents.
std::vector<std::pair<std::string, std::uint64_t>> listing(FeatureStore& store) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const FeatureSetInfo& info : store.list()) out.emplace_back(info.name, info.version);
  return out;
}

// The behaviour every back end shares; run here on the in-memory one and by
// the directory store's tests on theirs.
TEST(FeatureStoreFront, SaveChecksNameThenShapeThenNames) {
  FeatureStore store;
  const Matrix m = matrix(4, 2);
  FeatureMetadata meta = metadata_for(m);
  // The metadata lists no names for a two-column matrix, yet the empty set name is what gets
  // reported.
  EXPECT_EQ(error_text(store.save("", m.view(), FeatureMetadata{})),
            "invalid input: feature set name must not be empty");
  meta.row_count = 3;
  // The shape in the metadata counts as the expected one, the matrix as the one received.
  EXPECT_EQ(error_text(store.save("x", m.view(), meta)), "dimension mismatch: expected (3, 2), got (4, 2)");
  meta.row_count = 4;
  meta.feature_names.push_back("extra");
  EXPECT_EQ(error_text(store.save("x", m.view(), meta)),
            "dimension mismatch: expected 2 feature names, got 3 feature names");
  EXPECT_TRUE(store.list().empty());
  // Zero rows are valid as long as the metadata agrees.
  const Matrix empty = matrix(0, 3);
  EXPECT_EQ(store.save("e", empty.view(), metadata_for(empty)).value(), 1u);
}

TEST(FeatureStoreFront, VersionsLoadsAndDeletes) {
  FeatureStore store;
  const Matrix m = matrix(2, 2);
  for (std::uint64_t v = 1; v <= 3; ++v) EXPECT_EQ(store.save("x", matrix(2, 2, v).view(), metadata_for(m)).value(), v);
  // Deleting the latest version frees its number: the next automatic save takes one more than the
  // highest left, 2 + 1 = 3.
  ASSERT_TRUE(store.delete_features("x", 3));
  EXPECT_EQ(store.save("x", matrix(2, 2, 30).view(), metadata_for(m)).value(), 3u);
  // Without a version, load picks the highest one; starting at 30, the contents show that it is
  // the new version 3.
  EXPECT_EQ(store.load("x")->first, matrix(2, 2, 30));
  EXPECT_EQ(store.load("x", 1)->first, matrix(2, 2, 1));
  EXPECT_EQ(error_text(store.load("x", 7)), "invalid input: feature set 'x' version 7 does not exist");

  // A caller may pick a number and leave a gap; automatic numbering goes on from there with 11.
  EXPECT_EQ(store.save("y", m.view(), metadata_for(m), 10).value(), 10u);
  EXPECT_EQ(store.save("y", m.view(), metadata_for(m)).value(), 11u);
  EXPECT_EQ(error_text(store.save("y", m.view(), metadata_for(m), 10)),
            "invalid input: feature set 'y' version 10 already exists");
  // Zero is accepted when asked for, though automatic numbering starts at 1.
  EXPECT_EQ(store.save("z", m.view(), metadata_for(m), 0).value(), 0u);

  // An unknown name is no error here: the call succeeds with an empty value, while load and delete
  // refuse it.
  EXPECT_FALSE(store.latest_version("nope").value());
  EXPECT_EQ(error_text(store.load("nope")), "invalid input: feature set 'nope' does not exist");
  EXPECT_EQ(error_text(store.delete_features("nope")), "invalid input: feature set 'nope' does not exist");
  EXPECT_EQ(error_text(store.delete_features("x", 9)), "invalid input: feature set 'x' version 9 does not exist");

  ASSERT_TRUE(store.delete_features("z", 0));
  // Without a version, delete removes the whole set, here versions 10 and 11.
  ASSERT_TRUE(store.delete_features("y"));
  EXPECT_FALSE(store.latest_version("z").value());
  EXPECT_THAT(listing(store), ElementsAre(std::pair<std::string, std::uint64_t>("x", 1),
                                          std::pair<std::string, std::uint64_t>("x", 2),
                                          std::pair<std::string, std::uint64_t>("x", 3)));
  // A loaded matrix is a copy.
  auto loaded = store.load("x", 2);
  loaded->first.data[0] = -1;
  EXPECT_EQ(store.load("x", 2)->first, matrix(2, 2, 2));

  EXPECT_EQ(store.save("max", m.view(), metadata_for(m), UINT64_MAX).value(), UINT64_MAX);
  // One more than the maximum would wrap to 0, so the save is refused and the latest version stays
  // as it was.
  EXPECT_EQ(error_text(store.save("max", m.view(), metadata_for(m))),
            "invalid input: feature set 'max' has no version number left after 18446744073709551615");
  EXPECT_EQ(store.latest_version("max").value(), UINT64_MAX);
}

TEST(FeatureStoreFront, ListingOrderAndEvents) {
  core::ScopedLogCapture capture;
  FeatureStore store;
  const Matrix m = matrix(3, 1);
  // Saved in the order b, a, a, so the listing below shows sorting by name and then version, not
  // by insertion.
  ASSERT_TRUE(store.save("b", m.view(), metadata_for(m)));
  ASSERT_TRUE(store.save("a", m.view(), metadata_for(m)));
  ASSERT_TRUE(store.save("a", m.view(), metadata_for(m, "warehouse")));
  EXPECT_THAT(listing(store), ElementsAre(std::pair<std::string, std::uint64_t>("a", 1),
                                          std::pair<std::string, std::uint64_t>("a", 2),
                                          std::pair<std::string, std::uint64_t>("b", 1)));
  EXPECT_EQ(store.list()[1].metadata.source, "warehouse");
  ASSERT_TRUE(store.load("a"));
  ASSERT_TRUE(store.load("a", 1));
  // The failed load must log nothing; just two load events are expected below.
  ASSERT_FALSE(store.load("c"));
  ASSERT_TRUE(store.delete_features("a", 1));
  ASSERT_TRUE(store.delete_features("b"));

  std::vector<std::string> names;
  for (const auto& e : capture.events()) {
    EXPECT_EQ(e.target, "rudivir_ml::engine::feature_store");
    names.push_back(e.event);
  }
  EXPECT_THAT(names, ElementsAre("feature_store.save", "feature_store.save", "feature_store.save",
                                 "feature_store.load", "feature_store.load", "feature_store.delete",
                                 "feature_store.delete"));
  const auto events = capture.events();
  EXPECT_EQ(events[2].field("version"), "2");
  EXPECT_EQ(events[2].field("rows"), "3");
  EXPECT_EQ(events[2].field("cols"), "1");
  EXPECT_EQ(events[2].level, core::LogLevel::Info);
  // The field holds the version that was asked for, so loading the latest leaves it out, as does
  // deleting a whole set.
  EXPECT_FALSE(events[3].has_field("version"));
  EXPECT_EQ(events[3].level, core::LogLevel::Debug);
  EXPECT_EQ(events[4].field("version"), "1");
  EXPECT_EQ(events[5].field("version"), "1");
  EXPECT_FALSE(events[6].has_field("version"));
}

TEST(FeatureStoreFront, MetadataJsonForm) {
  FeatureMetadata meta;
  meta.feature_names = {"a", "b"};
  meta.created_at = {1'700'000'000, 5};
  meta.row_count = 2;
  meta.col_count = 2;
  meta.pipeline_hash = "abc";
  // Compared byte for byte, so the text inside the raw string must not be indented again. An unset
  // source is written as null, and no newline follows the last brace.
  EXPECT_EQ(feature_metadata_json(meta).value(), R"({
  "feature_names": [
    "a",
    "b"
  ],
  "created_at": {
    "secs_since_epoch": 1700000000,
    "nanos_since_epoch": 5
  },
  "row_count": 2,
  "col_count": 2,
  "source": null,
  "pipeline_hash": "abc"
})");
  EXPECT_EQ(core::read_feature_metadata(*feature_metadata_json(meta)).value(), meta);
  // A time before the epoch has no JSON form here and gives an error rather than a wrapped number.
  meta.created_at.secs = -1;
  EXPECT_EQ(feature_metadata_json(meta).error().kind(), MlError::Kind::Serialization);
}

TEST(FeatureStoreFront, ConcurrentAutomaticSavesGetDistinctVersions) {
  FeatureStore store;
  const Matrix m = matrix(2, 2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // Picking a number and storing under it must be one step: if two threads took the same
      // number, a save would fail or replace another.
      for (int i = 0; i < 25; ++i) EXPECT_TRUE(store.save("x", m.view(), metadata_for(m)));
      (void)store.list();
    });
  }
  for (std::thread& t : threads) t.join();
  // 8 threads times 25 saves make 200 entries. With 200 also the highest version, the numbers run
  // from 1 to 200 without a gap.
  EXPECT_EQ(store.list().size(), 200u);
  EXPECT_EQ(store.latest_version("x").value(), 200u);
}

}  // namespace
}  // namespace rudivir::ml
