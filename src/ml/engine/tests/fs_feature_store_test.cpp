/*
 * Drives a FeatureStore over a backend that keeps feature sets in a directory tree, checking both
 * the answers and the raw files. Each save publishes a directory such as prices/v1 with
 * features.bin and metadata.json, and each load has to get the same matrix and metadata back from
 * them. Opening a second store over the same root stands in for a restart, because the new store
 * can learn the versions only from the disk. Several tests damage, replace or link files behind an
 * open store, whose index then no longer matches the disk. Most errors are compared word for word,
 * so a changed message breaks these tests.
 */
#include "ml/engine/fs_feature_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "ml/engine/tests/store_test_support.h"

namespace rudivir::ml {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::TempDir;
using test_support::tree;
using test_support::write_text;
using ::testing::ElementsAre;

// Success becomes "ok", so a call that should have been refused fails its text comparison with a
// readable value, and error() is not touched on a result that holds none.
std::string error_text(const auto& result) { return result ? std::string("ok") : result.error().to_string(); }

// Every element differs from the others, so a swapped, shifted or transposed value shows up:
// matrix(2, 3) holds 0.5, 1.5 and so on to 5.5. The starts used here are multiples of 0.25, which
// doubles hold exactly, so == comparisons are sound.
Matrix matrix(std::size_t rows, std::size_t cols, double start = 0.5) {
  Matrix m(rows, cols);
  for (std::size_t i = 0; i < m.data.size(); ++i) m.data[i] = start + static_cast<double>(i);
  return m;
}

// Column names are single characters counted up from 'a', so the widest matrix here, with 23
// columns, ends at 'w'. The shape is copied from m, and the fixed creation time makes repeated
// calls for one matrix compare equal.
FeatureMetadata metadata_for(const Matrix& m) {
  FeatureMetadata meta;
  for (std::size_t j = 0; j < m.cols; ++j) meta.feature_names.push_back(std::string(1, static_cast<char>('a' + j)));
  meta.created_at = {1'700'000'000, 42};
  meta.row_count = m.rows;
  meta.col_count = m.cols;
  meta.source = "unit";
  return meta;
}

// GoogleTest builds a new fixture object for each test, so dir_ is not shared between tests, while
// all stores opened inside one test see the same root.
class FsFeatureStoreTest : public ::testing::Test {
 protected:
  // Uses EXPECT and not ASSERT because a fatal assertion returns without a value, which does not
  // compile in a function that returns a store.
  FeatureStore open() {
    auto backend = FsFeatureStoreBackend::open(root());
    EXPECT_TRUE(backend) << error_text(backend);
    return FeatureStore(std::move(*backend));
  }
  // Two levels below the temporary directory, and the fixture creates neither, so the store has to
  // make missing parents itself. The space beside it serves for things that lie outside the root.
  fs::path root() const { return dir_.path() / "features" / "store"; }
  TempDir dir_;
};

TEST_F(FsFeatureStoreTest, VersionsAreDirectoriesFoundAgainOnReopening) {
  FeatureStore store = open();
  const Matrix m = matrix(2, 3);
  ASSERT_EQ(store.save("prices", m.view(), metadata_for(m)).value(), 1u);
  // The metadata of m serves for this other matrix because both are 2 x 3.
  ASSERT_EQ(store.save("prices", matrix(2, 3, 10).view(), metadata_for(m)).value(), 2u);
  // The whole tree is compared, so a temporary file or directory left behind by a save would fail
  // here as well.
  EXPECT_EQ(tree(root()), (std::set<std::string>{"prices", "prices/v1", "prices/v1/features.bin",
                                                 "prices/v1/metadata.json", "prices/v2", "prices/v2/features.bin",
                                                 "prices/v2/metadata.json"}));
  EXPECT_EQ(read_text(root() / "prices" / "v1" / "metadata.json"), feature_metadata_json(metadata_for(m)).value());

  // 72 bytes: the magic, 2, 3, then the six values row by row.
  const std::string file = read_text(root() / "prices" / "v1" / "features.bin");
  ASSERT_EQ(file.size(), 72u);
  EXPECT_EQ(file.substr(0, 8), "TMLF_V01");
  std::uint64_t shape[2];
  // Copied out with memcpy because the bytes of a string carry no alignment promise for 64-bit
  // numbers. The header is 8 + 2 * 8 = 24 bytes, which is why the values start at offset 24.
  std::memcpy(shape, file.data() + 8, 16);
  EXPECT_EQ(shape[0], 2u);
  EXPECT_EQ(shape[1], 3u);
  double values[6];
  std::memcpy(values, file.data() + 24, 48);
  EXPECT_THAT(values, ElementsAre(0.5, 1.5, 2.5, 3.5, 4.5, 5.5));

  // The index is rebuilt from the directory names alone. Loading without a version must then give
  // the second matrix, while version 1 can still be loaded by number.
  FeatureStore reopened = open();
  EXPECT_EQ(reopened.latest_version("prices").value(), 2u);
  auto loaded = reopened.load("prices", 1);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->first, m);
  EXPECT_EQ(loaded->second, metadata_for(m));
  EXPECT_EQ(reopened.load("prices")->first, matrix(2, 3, 10));

  // A column-major view is written in row order too.
  std::vector<double> f_order = {0.5, 3.5, 1.5, 4.5, 2.5, 5.5};
  // The last two view arguments are the steps between rows and between columns: element (i, j) is
  // f_order[i * 1 + j * 2], so (0, 1) is f_order[2] = 1.5 and (1, 0) is f_order[1] = 3.5. The file
  // must equal the one saved from the row-major matrix.
  ASSERT_TRUE(reopened.save("f", MatrixView{f_order.data(), 2, 3, 1, 2}, metadata_for(m)));
  EXPECT_EQ(read_text(root() / "f" / "v1" / "features.bin"), file);
  // With no rows the file is just its 24-byte header, and this still counts as a complete version
  // that loads.
  const Matrix empty = matrix(0, 3);
  ASSERT_TRUE(reopened.save("empty", empty.view(), metadata_for(empty)));
  EXPECT_EQ(fs::file_size(root() / "empty" / "v1" / "features.bin"), 24u);
  EXPECT_EQ(reopened.load("empty")->first.rows, 0u);
}

TEST_F(FsFeatureStoreTest, DamagedFilesFailLoadWithTheirTexts) {
  FeatureStore store = open();
  const Matrix m = matrix(2, 3);
  ASSERT_TRUE(store.save("x", m.view(), metadata_for(m)));
  const fs::path bin = root() / "x" / "v1" / "features.bin";
  const std::string whole = read_text(bin);
  // Each damage trips a different check. 23 bytes is one short of the header, 70 cuts into the
  // last value, and the replaced magic keeps the size right. A row count of all one bits times 3
  // columns overflows 64 bits, so that message says "more than" the largest number and not a
  // wrapped product.
  const std::pair<std::string, std::string> cases[] = {
      {whole.substr(0, 23), "serialization error: feature file too short for header"},
      {whole.substr(0, 70), "serialization error: feature file size mismatch: expected 72 bytes, got 70"},
      {"XXXXXXXX" + whole.substr(8), "serialization error: invalid feature file magic bytes"},
      {whole.substr(0, 8) + std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8) + whole.substr(16),
       "serialization error: feature file size mismatch: expected more than 18446744073709551615 bytes, got 72"},
  };
  for (const auto& [content, error] : cases) {
    write_text(bin, content);
    EXPECT_EQ(error_text(store.load("x")), error);
  }
  // The intact matrix goes back first, so the next failure can come only from metadata.json.
  write_text(bin, whole);
  write_text(root() / "x" / "v1" / "metadata.json", "{\"feature_names\": [}");
  auto bad_meta = store.load("x");
  ASSERT_FALSE(bad_meta);
  EXPECT_EQ(bad_meta.error().kind(), MlError::Kind::Serialization);
  EXPECT_THAT(bad_meta.error().to_string(), ::testing::HasSubstr(" at line 1 column"));
  EXPECT_TRUE(store.list().empty());  // left out of the listing without an error
  // A missing file is an Io error, unlike unreadable content, which is a Serialization error. The
  // version still counts without its metadata: latest_version stays 1 and the next save takes 2,
  // so the damaged directory is not reused.
  fs::remove(root() / "x" / "v1" / "metadata.json");
  EXPECT_EQ(store.load("x").error().kind(), MlError::Kind::Io);
  EXPECT_EQ(store.latest_version("x").value(), 1u);
  EXPECT_EQ(store.save("x", m.view(), metadata_for(m)).value(), 2u);
}

// A matrix larger than one read (and than the huge-page hint) comes back exactly;
// the file cut inside a later read, or one byte longer, fails with the sizes.
TEST_F(FsFeatureStoreTest, LargeMatricesReadWholeAndCutFilesFail) {
  FeatureStore store = open();
  const Matrix m = matrix(70'000, 20, -3.25);
  ASSERT_TRUE(store.save("big", m.view(), metadata_for(m)));
  EXPECT_EQ(store.load("big").value().first, m);
  const fs::path bin = root() / "big" / "v1" / "features.bin";
  const std::uintmax_t size = fs::file_size(bin);
  ASSERT_EQ(size, 24u + 8u * 70'000u * 20u);
  // The expected text holds only the sizes, because the start of the message is the same for each
  // case.
  struct Case {
    std::uintmax_t length;
    std::string error;
  };
  // The first length is 24 + 1,048,576 + 5 = 1,048,605 bytes, which ends inside a value. The cases
  // reuse one file: growing it again fills the lost part with zeros, which does not matter because
  // the size alone must make the load fail.
  for (const Case& c : {Case{24 + 8 * 65'536 * 2 + 5, "expected 11200024 bytes, got 1048605"},
                        Case{size - 8, "expected 11200024 bytes, got 11200016"},
                        Case{size + 1, "expected 11200024 bytes, got 11200025"}}) {
    fs::resize_file(bin, c.length);
    auto loaded = store.load("big");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().to_string(), "serialization error: feature file size mismatch: " + c.error);
  }
}

// Files past the size written straight to the disk hold the same bytes whatever the
// layout in memory: row-major, column-major, rows reversed and every other column,
// gathered in blocks whose edges fall anywhere in the file's aligned pieces.
TEST_F(FsFeatureStoreTest, LargeMatricesOfEveryLayoutWriteTheRowMajorFile) {
  FeatureStore store = open();
  // The file is 24 + 60,001 * 23 * 8 = 11,040,208 bytes, which is 1,488 more than a multiple of
  // 4096.
  constexpr std::size_t kRows = 60'001, kCols = 23;  // 11 MB, an odd tail
  const Matrix m = matrix(kRows, kCols, 0.25);
  // The in-memory encoder gives the reference bytes that the saves of all three layouts must
  // match.
  const std::vector<std::uint8_t> want = encode_feature_file(m.view());
  std::vector<double> column_major(kRows * kCols), doubled(kRows * kCols * 2);
  for (std::size_t i = 0; i < kRows; ++i) {
    for (std::size_t j = 0; j < kCols; ++j) {
      column_major[j * kRows + i] = m.data[i * kCols + j];
      // Stores the last row first and puts the values at even positions only. The odd positions
      // stay 0.0, a value m does not contain, so a writer that ignored the column step would show
      // at once.
      doubled[(kRows - 1 - i) * kCols * 2 + 2 * j] = m.data[i * kCols + j];
    }
  }
  // Row 0 of the view lies at the far end of the buffer, at 60,000 * 46 = 2,760,000, and each
  // further row is 46 elements back. The sizes are cast to a signed type before the negation
  // because negating a std::size_t would wrap to a huge positive step.
  const auto reversed_base = static_cast<std::ptrdiff_t>((kRows - 1) * kCols * 2);
  const std::pair<const char*, MatrixView> cases[] = {
      {"row-major", m.view()},
      {"column-major", MatrixView{column_major.data(), kRows, kCols, 1, static_cast<std::ptrdiff_t>(kRows)}},
      {"reversed, every other column",
       MatrixView{doubled.data() + reversed_base, kRows, kCols, -static_cast<std::ptrdiff_t>(kCols * 2), 2}},
  };
  for (const auto& [layout, view] : cases) {
    // The layout text doubles as the feature set's name, so this also shows that spaces and a
    // comma are accepted in names.
    auto version = store.save(layout, view, metadata_for(m));
    ASSERT_TRUE(version) << layout << ": " << error_text(version);
    const std::string file = read_text(root() / layout / "v1" / "features.bin");
    ASSERT_EQ(file.size(), want.size()) << layout;
    // Compared inside EXPECT_TRUE so that a mismatch does not make the test print two 11 MB
    // buffers.
    EXPECT_TRUE(std::memcmp(file.data(), want.data(), want.size()) == 0) << layout;
    EXPECT_EQ(store.load(layout).value().first, m) << layout;
  }
}

TEST_F(FsFeatureStoreTest, OpeningIndexesOnlyVersionDirectoriesNames) {
  // Neither a directory without versions nor a plain file in the root may make the open fail.
  fs::create_directories(root() / "plain");
  write_text(root() / "loose-file", "x");
  // None of these is "v" followed by a version number, and the one with the leading dot must not
  // be taken for version 3.
  for (const char* entry : {"v", "v-1", "va", ".v3.tmp-abc", "notes"}) fs::create_directories(root() / "odd" / entry);
  // The number is parsed and not matched as text: v+5 counts as 5 and v007 as 7, so the newest
  // version is 7.
  for (const char* entry : {"v+5", "v007", "v2"}) fs::create_directories(root() / "named" / entry);
  FeatureStore store = open();
  // Having no versions is a success that holds no number, not an error.
  EXPECT_FALSE(store.latest_version("plain").value());
  EXPECT_FALSE(store.latest_version("odd").value());
  EXPECT_EQ(store.latest_version("named").value(), 7u);
  // Version 3 is not in the index, so it is refused as invalid input. Version 5 is indexed, so its
  // load gets as far as the disk and fails there with Io.
  EXPECT_EQ(error_text(store.load("named", 3)), "invalid input: feature set 'named' version 3 does not exist");
  // Version 5's files are looked for in v5, which is not there.
  EXPECT_EQ(store.load("named", 5).error().kind(), MlError::Kind::Io);

  write_text(dir_.path() / "a-file", "x");
  auto refused = FsFeatureStoreBackend::open(dir_.path() / "a-file");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), MlError::Kind::Io);
}

TEST_F(FsFeatureStoreTest, DeletesRemoveDirectoriesAndNamesAreConfined) {
  FeatureStore store = open();
  const Matrix m = matrix(1, 1);
  ASSERT_TRUE(store.save("one", m.view(), metadata_for(m)));
  // Removing the last version takes the set's directory with it, and the numbering then starts
  // again at 1.
  ASSERT_TRUE(store.delete_features("one", 1));
  EXPECT_FALSE(fs::exists(root() / "one"));
  EXPECT_FALSE(store.latest_version("one").value());
  EXPECT_EQ(store.save("one", m.view(), metadata_for(m)).value(), 1u);

  ASSERT_TRUE(store.save("all", m.view(), metadata_for(m)));
  // Deleting a whole set also removes files in its directory that the store did not write.
  write_text(root() / "all" / "extra.txt", "x");
  ASSERT_TRUE(store.delete_features("all"));
  EXPECT_FALSE(fs::exists(root() / "all"));
  EXPECT_EQ(error_text(store.delete_features("all")), "invalid input: feature set 'all' does not exist");

  // Snapshots the parent of the root too, so a name such as "../escape" that got written beside
  // the root would be noticed.
  const auto before = tree(dir_.path());
  // The last name needs its explicit length: taken as a C string it would end at the zero byte and
  // become the acceptable name "a".
  const std::string_view names[] = {"..", ".", "a/b", "../escape", std::string_view("a\0b", 3)};
  for (std::string_view name : names) {
    auto result = store.save(name, m.view(), metadata_for(m));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), MlError::Kind::InvalidInput);
  }
  EXPECT_EQ(tree(dir_.path()), before);
}

// Links planted in the root or in a feature set's directory: opening indexes
// none of them, and saves, loads and deletes through them are refused, so
// nothing outside the root is read, written or removed.
TEST_F(FsFeatureStoreTest, LinksInTheStoreAreRefused) {
  const fs::path outside = dir_.path() / "outside";
  const Matrix m = matrix(2, 2);
  {
    // The link targets come from a real store, so they hold complete, loadable data and a refusal
    // cannot be due to their content.
    auto other = FsFeatureStoreBackend::open(outside);
    ASSERT_TRUE(other);
    FeatureStore store(std::move(*other));
    ASSERT_TRUE(store.save("set", m.view(), metadata_for(m)));
  }
  const auto before = tree(outside);
  fs::create_directories(root() / "named");
  fs::create_directory_symlink(outside / "set", root() / "planted");
  fs::create_directory_symlink(outside / "set" / "v1", root() / "named" / "v3");
  FeatureStore store = open();
  EXPECT_FALSE(store.latest_version("planted").value());
  EXPECT_FALSE(store.latest_version("named").value());

  const std::string set_link =
      "invalid input: feature set 'planted' is a symbolic link: the feature store does not follow links";
  // The open did not index this name, so the save has to look at the directory entry itself before
  // it writes.
  EXPECT_EQ(error_text(store.save("planted", m.view(), metadata_for(m))), set_link);

  // Names indexed at the open, then replaced by links.
  ASSERT_TRUE(store.save("victim", m.view(), metadata_for(m)));
  ASSERT_TRUE(store.save("kept", m.view(), metadata_for(m)));
  // The index still lists version 1 of both sets. One set directory and one version directory now
  // become links, so the load and the delete must check both levels on disk.
  fs::rename(root() / "victim", dir_.path() / "moved");
  fs::create_directory_symlink(outside / "set", root() / "victim");
  fs::remove_all(root() / "kept" / "v1");
  fs::create_directory_symlink(outside / "set" / "v1", root() / "kept" / "v1");
  const std::string victim_link =
      "invalid input: feature set 'victim' is a symbolic link: the feature store does not follow links";
  const std::string version_link =
      "invalid input: feature set 'kept' version 1 is a symbolic link: the feature store does not follow links";
  EXPECT_EQ(error_text(store.load("victim")), victim_link);
  EXPECT_EQ(error_text(store.load("kept")), version_link);
  // The listing drops both sets without an error, while a direct call on either reports the link.
  EXPECT_TRUE(store.list().empty());
  EXPECT_EQ(error_text(store.delete_features("kept", 1)), version_link);
  EXPECT_EQ(error_text(store.delete_features("victim", 1)), victim_link);
  EXPECT_EQ(error_text(store.delete_features("victim")), victim_link);
  EXPECT_EQ(tree(outside), before);
  // A refused delete leaves the link itself in place too.
  EXPECT_TRUE(fs::is_symlink(root() / "victim"));

  // Links inside a set's directory are removed with it, never followed.
  ASSERT_TRUE(store.save("tree", m.view(), metadata_for(m)));
  // One link sits inside a version and the other beside the versions, so the recursive removal
  // meets links at two depths.
  fs::create_directory_symlink(outside / "set", root() / "tree" / "v1" / "inner");
  fs::create_directory_symlink(outside, root() / "tree" / "loose");
  ASSERT_TRUE(store.delete_features("tree"));
  EXPECT_FALSE(fs::exists(root() / "tree"));
  EXPECT_EQ(tree(outside), before);
}

// Every save writes the matrix's own shape into metadata.json, so files of two
// shapes are a damaged version, whose load fails.
TEST_F(FsFeatureStoreTest, AMatrixOfAnotherShapeThanItsMetadataFailsToLoad) {
  FeatureStore store = open();
  const Matrix m = matrix(2, 3);
  ASSERT_TRUE(store.save("x", m.view(), metadata_for(m)));
  const fs::path bin = root() / "x" / "v1" / "features.bin";
  // Each replacement is a well-formed file, so only the comparison with the metadata can reject
  // it. The 3 x 2 matrix even has the same 72 bytes as the original 2 x 3, so a check of the size
  // alone would miss it.
  const std::pair<Matrix, std::string> cases[] = {
      {matrix(3, 2), "2 x 3, features.bin holds 3 x 2"},
      {matrix(1, 3), "2 x 3, features.bin holds 1 x 3"},
      {matrix(2, 0), "2 x 3, features.bin holds 2 x 0"},
  };
  for (const auto& [replaced, shapes] : cases) {
    const std::vector<std::uint8_t> image = encode_feature_file(replaced.view());
    write_text(bin, std::string(image.begin(), image.end()));
    EXPECT_EQ(error_text(store.load("x")),
              "serialization error: feature metadata does not match the feature file: metadata.json says " + shapes);
  }
  // With the right shape back the same store loads again, so the failed loads left no lasting
  // mark.
  const std::vector<std::uint8_t> image = encode_feature_file(m.view());
  write_text(bin, std::string(image.begin(), image.end()));
  EXPECT_EQ(store.load("x")->first, m);
}

TEST_F(FsFeatureStoreTest, AVersionTakenOnDiskIsRefusedOrPassedOver) {
  FeatureStore first = open();
  FeatureStore second = open();  // both indexes are empty
  const Matrix m = matrix(2, 2);
  ASSERT_EQ(first.save("x", m.view(), metadata_for(m)).value(), 1u);
  ASSERT_EQ(first.save("x", m.view(), metadata_for(m), 9).value(), 9u);
  // The second store's index does not know of v1, yet the save must not replace it. It moves on to
  // 2, the next free number, and not to 10, although v9 is on disk.
  EXPECT_EQ(second.save("x", matrix(2, 2, 7).view(), metadata_for(m)).value(), 2u);
  // A number the caller asked for is not swapped for another: when it is taken, the save fails.
  EXPECT_EQ(error_text(second.save("x", m.view(), metadata_for(m), 9)),
            "invalid input: feature set 'x' version 9 already exists");
  // Shows that v1 still holds the first store's matrix and not the one starting at 7.
  EXPECT_EQ(first.load("x", 1)->first, m);
  EXPECT_EQ(tree(root() / "x"), (std::set<std::string>{"v1", "v1/features.bin", "v1/metadata.json", "v2",
                                                       "v2/features.bin", "v2/metadata.json", "v9",
                                                       "v9/features.bin", "v9/metadata.json"}));
}

TEST_F(FsFeatureStoreTest, ACrashBeforeTheRenameLeavesNoVersion) {
  FeatureStore store = open();
  const Matrix m = matrix(3, 2);
  ASSERT_TRUE(store.save("x", m.view(), metadata_for(m)));
  // The result is dropped because only the disk matters afterwards. The values start at 100, so
  // data from the interrupted save could not pass for the first version.
  test_support::kill_child_before_publish([&] { (void)store.save("x", matrix(3, 2, 100).view(), metadata_for(m)); });
  FeatureStore reopened = open();
  EXPECT_EQ(reopened.latest_version("x").value(), 1u);
  EXPECT_EQ(reopened.load("x")->first, m);
  ASSERT_EQ(reopened.list().size(), 1u);
  // The interrupted save did not use up number 2.
  EXPECT_EQ(reopened.save("x", m.view(), metadata_for(m)).value(), 2u);
}

}  // namespace
}  // namespace rudivir::ml
