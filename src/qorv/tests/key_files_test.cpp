/*
 * Tests passphrase encryption in the age file format and the directory-based key store that writes
 * its keys in that format. The first tests work on bytes in memory and check at which stage
 * damaged input is refused. The fixture tests then use a real store in a temporary directory,
 * covering replacement, long names, links, failed writes and unusual files. The last ones exchange
 * data with the Node package for age through a helper process, and are skipped where it is not
 * installed.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "auth/tests/peer.h"
#include "core/base64.h"
#include "qorv/age_file.h"
#include "qorv/trust_store.h"

namespace rudivir::qorv {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Repeatable bytes (3, 10, 17 and so on, wrapping at 256), so the expected content can be rebuilt
// from its length alone.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}

TEST(AgeFileTest, RoundTripsAcrossChunkEdges) {
  // The payload is sealed in chunks of 65536 bytes. The sizes cover no data, one byte, exactly one
  // chunk, one byte more, and two full chunks with a rest of 8928.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{65537}, std::size_t{140000}}) {
    // The 10 is the scrypt work factor, a power of two (1024 rounds), kept low so that the tests
    // run fast.
    auto sealed = age_encrypt(pattern(size), "pass phrase", 10);
    ASSERT_TRUE(sealed) << sealed.error().message;
    const std::string head(sealed->begin(), sealed->begin() + 32);
    EXPECT_EQ(head.substr(0, 32), "age-encryption.org/v1\n-> scrypt ");
    auto opened = age_decrypt(*sealed, "pass phrase");
    ASSERT_TRUE(opened) << size << ": " << opened.error().message;
    EXPECT_EQ(*opened, pattern(size));
  }
}

TEST(AgeFileTest, WrongKeyDamageAndTruncationFail) {
  // 70000 bytes make two chunks, one full and one of 4464 bytes.
  auto sealed = *age_encrypt(pattern(70000), "right", 10);
  using S = AgeError::Stage;
  // The stage tells the failures apart: a wrong passphrase fails at Decrypt, a damaged payload at
  // Read, an unknown version line at Header.
  EXPECT_EQ(age_decrypt(sealed, "wrong").error().stage, S::Decrypt);

  auto cut = sealed;
  cut.resize(cut.size() - 1);
  EXPECT_EQ(age_decrypt(cut, "right").error().stage, S::Read);
  // Dropping the whole final chunk leaves a full chunk that was not the last one.
  auto chunk_cut = sealed;
  // Removes the 4464 bytes of the last chunk together with its 16-byte authentication tag.
  chunk_cut.resize(chunk_cut.size() - (70000 - 65536 + 16));
  EXPECT_EQ(age_decrypt(chunk_cut, "right").error().stage, S::Read);

  auto flipped = sealed;
  // The last byte belongs to the tag of the final chunk, so a single flipped bit there must be
  // noticed.
  flipped.back() ^= 1;
  EXPECT_EQ(age_decrypt(flipped, "right").error().stage, S::Read);

  // The work factor is covered by the header MAC.
  std::string text(sealed.begin(), sealed.end());
  // The header comes before the payload, so the first match is the work factor. The replacement
  // has the same length and shifts nothing.
  const auto at = text.find(" 10\n");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 4, " 11\n");
  EXPECT_EQ(age_decrypt(Bytes(text.begin(), text.end()), "right").error().stage, S::Decrypt);

  const std::string other = "age-encryption.org/v2\n";
  EXPECT_EQ(age_decrypt(Bytes(other.begin(), other.end()), "right").error().stage, S::Header);
}

// Gives each test an empty root directory and a store on it, and deletes both afterwards.
class KeyFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side apart; removing the directory
    // first clears what an earlier run may have left.
    root = fs::temp_directory_path() / ("qorv-keys-" + std::to_string(::getpid()));
    fs::remove_all(root);
    store = *FilesystemStore::create(root, "store passphrase");
  }
  // Access to the keys directory is restored first, since its content cannot be deleted without
  // it.
  void TearDown() override {
    ::chmod((root / "keys").c_str(), 0700);
    fs::remove_all(root);
  }
  fs::path root;
  std::shared_ptr<FilesystemStore> store;
};

TEST_F(KeyFilesTest, StoreLoadReplace) {
  ASSERT_TRUE(store->store_key("signing-1", pattern(32)));
  EXPECT_EQ(*store->load_key("signing-1"), pattern(32));
  struct stat st {};
  // The file is named after the identifier with ".key.age" added, and is readable and writable by
  // its owner alone.
  ASSERT_EQ(::stat((root / "keys" / "signing-1.key.age").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(store->store_key("signing-1", pattern(48)));
  EXPECT_EQ(*store->load_key("signing-1"), pattern(48));
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root / "keys")) ++files;
  // A single file after the replacement shows that nothing temporary stayed in the directory.
  EXPECT_EQ(files, 1u);

  // A second store on the same directory finds the file but cannot open it with its own
  // passphrase.
  auto other = *FilesystemStore::create(root, "another passphrase");
  auto wrong = other->load_key("signing-1");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string().rfind("store error: age decryption failed: ", 0), 0u);

  EXPECT_EQ(store->load_key("never").error().to_string(),
            "store error: failed to open key file: No such file or directory (os error 2)");
}

TEST_F(KeyFilesTest, TheLongestIdentifiersWhoseFileNamesFitStoreAndLoad) {
  // 247 bytes plus ".key.age" is the longest file name a directory holds.
  for (std::size_t length : {226u, 227u, 240u, 247u}) {
    const std::string id(length, 'a');
    auto stored = store->store_key(id, pattern(8));
    ASSERT_TRUE(stored) << length << ": " << stored.error().to_string();
    EXPECT_EQ(*store->load_key(id), pattern(8));
    // Stored a second time, so that replacing a key is tested with long names as well as creating
    // one.
    ASSERT_TRUE(store->store_key(id, pattern(12)));
    EXPECT_EQ(*store->load_key(id), pattern(12));
  }
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root / "keys")) ++files;
  EXPECT_EQ(files, 4u);  // no temporary file left behind
}

TEST_F(KeyFilesTest, IdentifiersAndPathsRefusedBeforeAnyFile) {
  // One character above the limit of 255.
  EXPECT_EQ(store->store_key(std::string(256, 'k'), pattern(4)).error().to_string(),
            "store error: ID length must be 1-255 chars");
  // Dots, blanks and slashes are refused in both directions, so an identifier cannot form a path
  // of its own.
  for (const char* id : {"../x", "a.b", "a b", "a/b"}) {
    EXPECT_EQ(store->store_key(id, pattern(4)).error().to_string().rfind("store error: Invalid ID characters", 0), 0u);
    EXPECT_FALSE(store->load_key(id));
  }
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(root)) ++files;
  EXPECT_EQ(files, 3u);  // the three directories

  fs::create_directories(root.parent_path() / (root.filename().string() + "-outside"));
  // Deletes an empty directory only, which works here because no key has been stored.
  fs::remove(root / "keys");
  // The identifier "k" is valid, but the link now leads out of the root, so the check has to look
  // at the resolved path.
  fs::create_directory_symlink(root.parent_path() / (root.filename().string() + "-outside"), root / "keys");
  const std::string traversal = "store error: path traversal detected: resolved path escapes base directory";
  EXPECT_EQ(store->store_key("k", pattern(4)).error().to_string(), traversal);
  EXPECT_EQ(store->load_key("k").error().to_string(), traversal);
  fs::remove(root / "keys");
  // Lies beside the root, where TearDown does not reach it.
  fs::remove_all(root.parent_path() / (root.filename().string() + "-outside"));
}

TEST_F(KeyFilesTest, FailedStoreKeepsThePreviousKey) {
  ASSERT_TRUE(store->store_key("k", pattern(16)));
  // A file-size limit makes the write of the new file fail part way, whoever runs this.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default this signal would end the process; when it is ignored, the write returns an error
  // instead.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tight = saved;
  // 64 bytes is less than the header alone needs. Lowering just the soft limit lets the process
  // raise it again without privileges.
  tight.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  // The result is checked only after limit and signal handler are restored, because a failing
  // ASSERT returns at once and would leave both in place for later tests.
  auto failed = store->store_key("k", pattern(24));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string().rfind("store error: failed to write key file: ", 0), 0u) << failed.error().to_string();
  // The old key still opens, so the failed write did not touch its file.
  EXPECT_EQ(*store->load_key("k"), pattern(16));
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root / "keys")) ++files;
  EXPECT_EQ(files, 1u);  // the abandoned file is gone
}

TEST_F(KeyFilesTest, PlantedKeyFilesAreRefusedCheaply) {
  const fs::path key = root / "keys" / "k.key.age";
  const auto load_error = [&] {
    auto loaded = store->load_key("k");
    return loaded ? std::string("loaded") : loaded.error().to_string();
  };
  // A named pipe with no writer once made the load wait for ever.
  ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0);
  EXPECT_EQ(load_error(), "store error: key file is not a regular file");
  // The pipe has to go before the next write: opening it for writing without a reader would block.
  fs::remove(key);

  // One byte over the limit. The content is no age file either, so this error shows that the size
  // is checked before the content. The temporary stream closes at the end of the statement, so the
  // load sees the whole file.
  std::ofstream(key, std::ios::binary) << std::string(FilesystemStore::kMaxKeyFileBytes + 1, 'a');
  EXPECT_EQ(load_error(), "store error: key file is larger than 65536 bytes");

  // A file asking for more scrypt work than the store writes is refused before any of it
  // (a work factor of 22 costs seconds and gigabytes per load).
  auto sealed = *age_encrypt(pattern(16), "store passphrase", 10);
  std::string costly(sealed.begin(), sealed.end());
  // Only the number in the header changes. The passphrase is right, so the refusal is due to the
  // work factor.
  costly.replace(costly.find(" 10\n"), 4, " 19\n");
  std::ofstream(key, std::ios::binary | std::ios::trunc) << costly;
  EXPECT_EQ(load_error(), "store error: age decryption failed: scrypt work factor is too large");
}

// Needs both the installed package and a working node command; the tests skip themselves
// otherwise.
bool age_peer_available() {
  const std::string module = std::string(RUDIVIR_SOURCE_DIR) + "/tests/node_modules/age-encryption/package.json";
  return ::access(module.c_str(), R_OK) == 0 && std::system("node --version > /dev/null 2>&1") == 0;
}

// The peer's answer bytes, or empty with a test failure.
Bytes age_peer(std::string_view op, std::string_view passphrase, const Bytes& data, unsigned log_n = 0) {
  // The JSON is put together without escaping, so op and passphrase must not contain quotes or
  // backslashes. The data is base64 and needs none.
  std::string request = R"({"op":")";
  request += op;
  request += R"(","passphrase":")";
  request += passphrase;
  request += R"(","data":")";
  request += core::base64_encode(std::span<const std::uint8_t>(data));
  request += R"(","log_n":)";
  request += std::to_string(log_n);
  request += "}";
  auto answer = auth::testing::run_peer(std::string("RUDIVIR_TESTS_DIR=") + RUDIVIR_SOURCE_DIR + "/tests node " +
                                            RUDIVIR_SOURCE_DIR + "/src/qorv/tests/peers/age_peer.mjs",
                                        request);
  const std::string text = auth::testing::str(answer, "data");
  // An empty answer counts as a failure, so this helper cannot decrypt to an empty plaintext. The
  // empty case is therefore tested only with the peer encrypting.
  EXPECT_FALSE(text.empty()) << auth::testing::str(answer, "error");
  auto bytes = core::base64_decode(text);
  return bytes ? std::move(*bytes) : Bytes{};
}

TEST(AgeFileInteropTest, BothWaysWithTheReferencePackage) {
  if (!age_peer_available()) GTEST_SKIP() << "tests/node_modules/age-encryption is not installed";
  const Bytes data = pattern(70000);
  // Our output is opened by the peer first, then the peer's by us, so a mistake that both of our
  // functions share would show.
  EXPECT_EQ(age_peer("decrypt", "shared words", *age_encrypt(data, "shared words", 10)), data);
  auto theirs = age_peer("encrypt", "shared words", data, 10);
  auto opened = age_decrypt(theirs, "shared words");
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(*opened, data);
  auto empty = age_decrypt(age_peer("encrypt", "pw", {}, 10), "pw");
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->empty());
}

TEST_F(KeyFilesTest, KeyFileReadableByTheReferencePackage) {
  if (!age_peer_available()) GTEST_SKIP() << "tests/node_modules/age-encryption is not installed";
  ASSERT_TRUE(store->store_key("peer-key", pattern(32)));
  std::ifstream in(root / "keys" / "peer-key.key.age", std::ios::binary);
  // The extra parentheses around the first iterator keep this from being read as a function
  // declaration.
  const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // What the store writes is a plain age file with no wrapping of its own, so the passphrase is
  // enough to open it elsewhere.
  EXPECT_EQ(age_peer("decrypt", "store passphrase", file), pattern(32));
}

}  // namespace
}  // namespace rudivir::qorv
