/*
 * Checks the artifact codec, artifact files on disk, the flushing, staging, writing and reading
 * helpers for files, the shared model bytes, and the building of artifacts from mapping or list
 * values. The codec tests build on worked_example(), whose exact encoding is kWorkedExampleHex;
 * fault tests patch bytes at fixed offsets in that encoding, so changing the example moves those
 * offsets. File tests work in a directory made afresh for each test. Worker threads assert nothing
 * themselves: they leave results in variables or slots of their own, which the main thread checks
 * after joining them.
 */
#include "ml/core/artifact.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypto/hex.h"
#include "ml/core/durable_file.h"

namespace rudivir::ml {
namespace {

namespace fs = std::filesystem;

// n_iterations stays unset while the other two optional fields are filled, so the encoding shows
// both an absent and a present option. The values 0.5, 0.25 and 0.75 are exact in binary, which
// lets whole artifacts be compared with ==.
ModelArtifact worked_example() {
  ModelArtifact a;
  a.algorithm_name = "Ridge";
  a.version = 3;
  a.metadata.n_samples = 100;
  a.metadata.n_features = 2;
  a.metadata.fit_time_secs = 0.5;
  a.metadata.feature_importances = std::vector<double>{0.25, 0.75};
  a.metadata.feature_names = std::vector<std::string>{"a", "b"};
  a.model_bytes = {1, 2, 3};
  return a;
}

// One group per field, integers little-endian. Offsets used below: 0 magic, 4 format version, 8
// name length, 16 name, 21 model version, 25 n_samples, 33 n_features, 41 fit time, 49 the
// n_iterations flag, 50 the importances flag, 51 their count, 75 the names flag, 76 their count,
// 102 the body's length, 110 the body, which ends at 113.
constexpr const char* kWorkedExampleHex =
    "544d4c4601000000"
    "0500000000000000" "5269646765"
    "03000000"
    "6400000000000000" "0200000000000000" "000000000000e03f"
    "00"
    "01" "0200000000000000" "000000000000d03f" "000000000000e83f"
    "01" "0200000000000000" "010000000000000061" "010000000000000062"
    "0300000000000000" "010203";

class ArtifactFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart, and the test's name
    // keeps the tests of one process apart.
    dir_ = fs::temp_directory_path() / ("ml_artifact_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier process with the same id may have left, since several tests count the
    // directory's entries.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // Gives "ok" for a load that succeeds, so a missing failure shows up as a plain text mismatch
  // instead of reading the error of a good result.
  std::string load_error(const std::vector<std::uint8_t>& bytes) {
    const fs::path path = dir_ / "case.tmlf";
    write_bytes(path, bytes);
    auto loaded = load_artifact(path);
    return loaded ? std::string("ok") : loaded.error().to_string();
  }
  // Directory order is unspecified: a caller that expects more than one name has to sort the list
  // or look only at its size.
  std::vector<std::string> entries() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    return names;
  }

  fs::path dir_;
};

TEST(ArtifactCodecTest, WorkedExampleIsThe113BytesShownAndRoundTrips) {
  const std::vector<std::uint8_t> bytes = encode_artifact(worked_example());
  EXPECT_EQ(bytes.size(), 113u);
  // Capacity equal to size shows that the encoder sized its buffer exactly before filling it;
  // growth by doubling would normally leave spare room.
  EXPECT_EQ(bytes.capacity(), 113u);
  EXPECT_EQ(crypto::hex_encode(bytes), kWorkedExampleHex);
  auto decoded = decode_artifact(bytes);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(*decoded, worked_example());
  // Trailing bytes are ignored; version 0 reads like 1.
  std::vector<std::uint8_t> longer = bytes;
  longer.insert(longer.end(), {9, 9, 9});
  // Byte 4 is the low byte of the little-endian format version, right after the four magic bytes;
  // the other three are already 0, so this makes the version 0.
  longer[4] = 0;
  EXPECT_EQ(decode_artifact(longer).value(), worked_example());
}

TEST(ArtifactCodecTest, EmptyTextsListsAndBytesRoundTrip) {
  // Present but empty must not come back as absent: an iteration count of 0, an empty list and a
  // list holding one empty name each need their flag set.
  ModelArtifact a;
  a.metadata.n_iterations = 0;
  a.metadata.feature_importances = std::vector<double>{};
  a.metadata.feature_names = std::vector<std::string>{""};
  const auto bytes = encode_artifact(a);
  EXPECT_EQ(decode_artifact(bytes).value(), a);
  ModelArtifact bare;
  // The smallest encoding: 8 for the header, 8 for the name's length, 4 for the model version, 24
  // for three 8-byte metadata fields, 3 option flags and 8 for the body's length, 55 bytes in all.
  EXPECT_EQ(encode_artifact(bare).size(), 8u + 8 + 4 + 24 + 3 + 8);
}

TEST(ArtifactCodecTest, HeaderAndPayloadFaultsGiveTheirTexts) {
  const std::vector<std::uint8_t> good = encode_artifact(worked_example());
  auto error_of = [](std::vector<std::uint8_t> bytes) {
    auto decoded = decode_artifact(bytes);
    return decoded ? std::string("ok") : decoded.error().to_string();
  };
  // Eight bytes are a complete header, so the failure moves on to the payload; with seven the
  // header check itself refuses the input.
  EXPECT_EQ(error_of({good.begin(), good.begin() + 8}), "serialization error: io error: unexpected end of file");
  EXPECT_EQ(error_of({good.begin(), good.begin() + 7}), "invalid input: model artifact too small: missing header");
  std::vector<std::uint8_t> magic = good;
  magic[0] = 'X';
  EXPECT_EQ(error_of(magic), "invalid input: invalid model artifact: bad magic bytes (expected TMLF)");
  std::vector<std::uint8_t> version = good;
  version[4] = 2;
  EXPECT_EQ(error_of(version), "invalid input: unsupported model artifact version 2 (max supported: 1)");
  std::vector<std::uint8_t> flag = good;
  // Offset 49 is the flag of n_iterations, where only 0 (absent) and 1 (present) have a meaning.
  flag[49] = 2;
  EXPECT_EQ(error_of(flag), "serialization error: tag for enum is not valid, found 2");
  std::vector<std::uint8_t> utf8 = good;
  // Overwrites the first two letters of the name. 0xC3 opens a two-byte sequence and 0x28 cannot
  // continue one, hence an invalid sequence of 1 byte at index 0 of the string.
  utf8[16] = 0xC3;
  utf8[17] = 0x28;
  EXPECT_EQ(error_of(utf8), "serialization error: string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0");
  // Cuts at each length from 9 to 112, so the end falls inside and between all the payload's
  // fields; none may yield a partly filled artifact or another error text.
  for (std::size_t cut = 9; cut < good.size(); ++cut)
    EXPECT_EQ(error_of({good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut)}),
              "serialization error: io error: unexpected end of file")
        << cut;
}

TEST(ArtifactCodecTest, HugeCountsFailWithEndOfFileWithoutAllocating) {
  std::vector<std::uint8_t> bytes = encode_artifact(worked_example());
  // The importances count (offset 51) and the name length (offset 8) set to 2^60.
  for (std::size_t offset : {std::size_t{51}, std::size_t{8}, std::size_t{76}}) {
    std::vector<std::uint8_t> corrupt = bytes;
    // Little-endian: seven zero bytes and then 0x10 in the top one give 0x10 << 56, which is 2^60.
    // Offset 76 is the count of feature names.
    for (std::size_t b = 0; b < 8; ++b) corrupt[offset + b] = 0;
    corrupt[offset + 7] = 0x10;
    auto decoded = decode_artifact(corrupt);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().to_string(), "serialization error: io error: unexpected end of file") << offset;
  }
}

TEST_F(ArtifactFileTest, SaveLoadReplaceAndMode) {
  const fs::path target = dir_ / "1.tmlf";
  ASSERT_TRUE(save_artifact(worked_example(), target));
  EXPECT_EQ(fs::file_size(target), 113u);
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // The mask drops the file type bits and keeps the permissions: the owner may read and write,
  // nobody else has access.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(load_artifact(target).value(), worked_example());

  // Differs from the first artifact in name, body and length, so neither a save that left the old
  // file nor one that wrote over only part of it could compare equal.
  ModelArtifact other = worked_example();
  other.algorithm_name = "Lasso";
  other.model_bytes = ModelBytes(1000, 7);
  ASSERT_TRUE(save_artifact(other, target));
  EXPECT_EQ(load_artifact(target).value(), other);
  EXPECT_EQ(entries(), std::vector<std::string>{"1.tmlf"});  // no temporary left
}

TEST_F(ArtifactFileTest, RelativePathsUseTheWorkingDirectory) {
  const fs::path saved = fs::current_path();
  fs::current_path(dir_);
  const auto result = save_artifact(worked_example(), "bare.tmlf");
  // Restored before the assertion, which returns from the test when it fails: the process would
  // otherwise stay in a directory that TearDown deletes, and later tests would inherit it.
  fs::current_path(saved);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(load_artifact(dir_ / "bare.tmlf").value(), worked_example());
}

TEST_F(ArtifactFileTest, AMissingDirectoryNamesTheTemporaryPathAndLeavesNothing) {
  const fs::path target = dir_ / "absent" / "1.tmlf";
  auto result = save_artifact(worked_example(), target);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), MlError::Kind::Io);
  const std::string text = result.error().to_string();
  // Only the directory and the start of the temporary name are matched, as the rest of that name
  // is not fixed here. The error names the path that could not be created, not the target.
  EXPECT_NE(text.find(" at path \"" + (dir_ / "absent").string() + "/.tmp"), std::string::npos) << text;
  EXPECT_TRUE(entries().empty());
}

TEST_F(ArtifactFileTest, ASymbolicLinkAtTheTargetIsReplacedNotWrittenThrough) {
  // A rename replaces a symbolic link at the target rather than writing through it.
  const fs::path victim = dir_ / "victim";
  write_bytes(victim, {1, 2, 3});
  fs::create_symlink(victim, dir_ / "link.tmlf");
  ASSERT_TRUE(save_artifact(worked_example(), dir_ / "link.tmlf"));
  EXPECT_FALSE(fs::is_symlink(dir_ / "link.tmlf"));
  // Still the 3 bytes written above; a save that followed the link would have left 113 here.
  EXPECT_EQ(fs::file_size(victim), 3u);
}

TEST_F(ArtifactFileTest, FlushesAtOnceWaitForEveryDescriptorAndReportTheFirstFailureInOrder) {
  const int a = ::open((dir_ / "a").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const int b = ::open((dir_ / "b").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  int pipe_fds[2] = {-1, -1};
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // What to flush together, and the errno value expected back, 0 for success.
  struct Case {
    std::vector<int> fds;
    int error;
  };
  // A pipe cannot be flushed (EINVAL), a closed number is no descriptor (EBADF).
  const Case cases[] = {
      {{}, 0},
      {{a}, 0},
      {{a, b}, 0},
      {{a, pipe_fds[0], -1, b}, EINVAL},
      {{a, -1, pipe_fds[0]}, EBADF},
      {{-1, a, b}, EBADF},
  };
  // The error is that of the first failing descriptor in list order, not of the flush that failed
  // first in time: {a, pipe, -1, b} gives EINVAL, while {a, -1, pipe} gives EBADF.
  for (const Case& c : cases) EXPECT_EQ(fsync_all(c.fds), c.error) << fmt::format("{}", fmt::join(c.fds, ","));
  for (int fd : {a, b, pipe_fds[0], pipe_fds[1]}) ::close(fd);
}

// More callers at once than there are flushing threads each get their own
// results; a forked child (whose parent had flushing threads) flushes too rather
// than waiting for threads it does not have.
TEST_F(ArtifactFileTest, FlushesAtOnceFromManyCallersAndInAForkedChild) {
  std::vector<int> files;
  for (int i = 0; i < 6; ++i) {
    files.push_back(::open((dir_ / fmt::format("f{}", i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_GE(files.back(), 0);
  }
  int pipe_fds[2] = {-1, -1};
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // One slot per caller, sized before the threads start, so each thread writes its own element
  // without a lock. The -1 stands for a caller that stored nothing.
  std::vector<int> results(12, -1);
  std::vector<std::thread> callers;
  for (std::size_t t = 0; t < results.size(); ++t) {
    callers.emplace_back([&, t] {
      // Odd callers have a pipe among their descriptors: EINVAL, the others 0.
      const std::vector<int> fds = {files[t % 6], t % 2 ? pipe_fds[0] : files[(t + 1) % 6], files[(t + 2) % 6]};
      // Caller 3 flushes file 3, the pipe and file 5 and expects EINVAL; caller 4 flushes files 4,
      // 5 and 0 and expects 0. A result handed to the wrong caller would break this alternation.
      results[t] = fsync_all(fds);
    });
  }
  for (std::thread& caller : callers) caller.join();
  for (std::size_t t = 0; t < results.size(); ++t) EXPECT_EQ(results[t], t % 2 ? EINVAL : 0) << t;

  // Forked only after the parent has flushed from many threads. The child gets a copy of the
  // memory but only the thread that called fork, so anything it waits for must not depend on the
  // others.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child reports through its exit status and leaves by _exit, so it neither runs the rest
    // of the tests nor the parent's exit handlers. The pipe makes EINVAL the right answer, which a
    // call that did nothing would not give.
    const int fds[] = {files[0], files[1], pipe_fds[0]};
    ::_exit(fsync_all(fds) == EINVAL ? 0 : 1);
  }
  int status = 0;
  bool ended = false;
  // Polls up to 1000 times at 10 ms, about ten seconds, so a child that hangs becomes a failed
  // test and not a test run that never ends.
  for (int i = 0; i < 1000 && !ended; ++i) {
    ended = ::waitpid(child, &status, WNOHANG) == child;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ASSERT_TRUE(ended) << "the child waited for flushing threads it does not have";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : files) ::close(fd);
  for (int fd : pipe_fds) ::close(fd);
}

// A staged file is removed unless published; a publish onto a taken name fails
// and keeps it for another name; a moved-from one removes nothing.
TEST_F(ArtifactFileTest, StagedFilesArePublishedOnceOrRemoved) {
  const int dir_fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  const std::vector<std::uint8_t> bytes = {1, 2, 3, 4};
  const std::span<const std::uint8_t> parts[] = {bytes};
  {
    // The inner block bounds the staged file's life: it is inspected while it exists, and its
    // destructor has run by the time the directory is checked for being empty.
    auto dropped = StagedFile::write(dir_fd, dir_, parts, {.mode = 0640, .temporary_prefix = ".stage"});
    ASSERT_TRUE(dropped);
    ASSERT_EQ(entries().size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(entries()[0].rfind(".stage", 0), 0u);
    struct stat info {};
    ASSERT_EQ(::fstat(dropped->fd(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
  }
  EXPECT_TRUE(entries().empty());

  write_bytes(dir_ / "taken", {9});
  {
    auto staged = StagedFile::write(dir_fd, dir_, parts);
    ASSERT_TRUE(staged);
    auto refused = staged->publish("taken", Publish::NoReplace);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().code() == std::errc::file_exists);
    // The refused publish leaves two entries: "taken" and the staged file under its temporary
    // name, which can therefore still be published elsewhere.
    EXPECT_EQ(entries().size(), 2u);
    // Both objects are destroyed at the end of the block. Neither may remove "free": one has
    // published it and the other has given its file away.
    StagedFile moved = std::move(*staged);
    ASSERT_TRUE(moved.publish("free", Publish::NoReplace));
  }
  std::vector<std::string> names = entries();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"free", "taken"}));
  EXPECT_EQ(fs::file_size(dir_ / "free"), 4u);
  // Still the one byte written before, not the four that were staged.
  EXPECT_EQ(fs::file_size(dir_ / "taken"), 1u);
  ::close(dir_fd);
}

// Parts go out gathered, in order: more parts than one gathered call takes, empty
// parts among them, and a pipe whose reader takes a little at a time (so writes
// come back short, inside a part and at part edges).
TEST_F(ArtifactFileTest, GatheredWritesPutEveryPartInOrderThroughShortWrites) {
  std::vector<std::vector<std::uint8_t>> owned;
  for (std::size_t i = 0; i < 150; ++i) {
    // Every seventh part is empty, the first one included; the others run from 1 to 20,000 bytes
    // without a regular step, for example 998 for i = 1 and 1,935 for i = 22.
    const std::size_t size = i % 7 == 0 ? 0 : (i * 997) % 20'000 + 1;
    std::vector<std::uint8_t> part(size);
    // Each part starts at a different phase (i * 31), so parts that were swapped or repeated would
    // change the bytes.
    for (std::size_t j = 0; j < size; ++j) part[j] = static_cast<std::uint8_t>(i * 31 + j);
    owned.push_back(std::move(part));
  }
  // These spans only borrow the bytes, so owned has to stay alive and unchanged until the last
  // write below.
  std::vector<std::span<const std::uint8_t>> parts(owned.begin(), owned.end());
  std::vector<std::uint8_t> expected;
  for (const auto& part : owned) expected.insert(expected.end(), part.begin(), part.end());
  const std::vector<std::uint8_t> empties[3];
  const std::span<const std::uint8_t> only_empty[] = {empties[0], empties[1], empties[2]};

  // Past the size written in pieces for a flush: a small head, a part crossing
  // several piece edges at odd offsets, more parts than one gathered call takes,
  // an empty one among them.
  std::vector<std::vector<std::uint8_t>> large_owned;
  large_owned.emplace_back(24, std::uint8_t{7});
  // One and a half pieces past the threshold, plus 5 bytes so that the end is not aligned; the
  // 24-byte head before it shifts the start as well.
  large_owned.emplace_back(kDirectFrom + 3 * kDirectPiece / 2 + 5);
  for (std::size_t j = 0; j < large_owned.back().size(); ++j) large_owned.back()[j] = static_cast<std::uint8_t>(j * 131 >> 3);
  // A hundred small parts follow, every ninth empty: i = 9 gives 0 bytes and i = 10 gives 131.
  for (std::size_t i = 0; i < 100; ++i) large_owned.emplace_back(i % 9 == 0 ? 0 : 1 + i * 13, static_cast<std::uint8_t>(i));
  std::vector<std::span<const std::uint8_t>> large_parts(large_owned.begin(), large_owned.end());
  std::vector<std::uint8_t> large_expected;
  for (const auto& part : large_owned) large_expected.insert(large_expected.end(), part.begin(), part.end());

  struct Case {
    ByteParts parts;
    const std::vector<std::uint8_t>& bytes;
  };
  // A named object because Case holds a reference to the expected bytes, which has to stay valid
  // for the whole loop.
  const std::vector<std::uint8_t> none;
  const Case cases[] = {{{}, none}, {only_empty, none}, {parts, expected}, {large_parts, large_expected}};
  using Writer = int (*)(int, ByteParts) noexcept;
  // Both writers have the same signature and the same contract, so one table of cases serves both;
  // the cast gives them a common pointer type.
  for (Writer write : {static_cast<Writer>(&write_all), static_cast<Writer>(&write_all_for_flush)}) {
    for (const Case& c : cases) {
      const fs::path path = dir_ / "gathered";
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, "lead", 4), 4);  // written after what the descriptor already holds
      EXPECT_EQ(write(fd, c.parts), 0);
      ::close(fd);
      std::ifstream in(path, std::ios::binary);
      // The four bytes already in the file come first: the parts have to follow the descriptor's
      // current offset and not start at the beginning of the file.
      std::vector<std::uint8_t> want = {'l', 'e', 'a', 'd'};
      want.insert(want.end(), c.bytes.begin(), c.bytes.end());
      EXPECT_TRUE(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}) == want) << c.parts.size();
    }
  }
  {
    // A pipe has no writeback to start: the pieces still all go through, in order.
    int pipe_fds[2] = {-1, -1};
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    std::vector<std::uint8_t> received;
    // The reader has to run alongside the write: a pipe holds only a limited amount, so a writer
    // with no one reading would block for good.
    std::thread reader([&] {
      std::vector<std::uint8_t> chunk(1 << 16);
      for (ssize_t n; (n = ::read(pipe_fds[0], chunk.data(), chunk.size())) > 0;) {
        received.insert(received.end(), chunk.data(), chunk.data() + n);
      }
    });
    EXPECT_EQ(write_all_for_flush(pipe_fds[1], large_parts), 0);
    ::close(pipe_fds[1]);
    // Comes after closing the write end, since the reader's loop ends only when read reports end
    // of file, and that needs every write end closed.
    reader.join();
    ::close(pipe_fds[0]);
    EXPECT_TRUE(received == large_expected);
  }

  // A signal caught without restarting cuts a blocked write short (or fails it
  // with EINTR when nothing went out yet).
  struct sigaction interrupt {}, saved {};
  // The structure is zeroed, so SA_RESTART is not set and a blocked write returns early. The
  // handler does nothing, but it has to exist: the default action of SIGUSR1 would end the
  // process.
  interrupt.sa_handler = [](int) {};
  ASSERT_EQ(::sigaction(SIGUSR1, &interrupt, &saved), 0);
  int pipe_fds[2] = {-1, -1};
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  std::vector<std::uint8_t> received;
  std::thread reader([&] {
    std::uint8_t chunk[1000];
    for (ssize_t n; (n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;) {
      received.insert(received.end(), chunk, chunk + n);
      // Taking at most 1,000 bytes and pausing keeps the pipe full, so the writer is usually
      // blocked when a signal arrives.
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  // Atomic because the main thread polls it while the writer runs. The plain result is read only
  // after the join, which makes it visible.
  std::atomic<bool> writing{true};
  int result = -1;
  std::thread writer([&] {
    result = write_all(pipe_fds[1], parts);
    writing = false;
  });
  // The writer is joined only after this loop, so its handle stays valid for each signal, even one
  // sent just as the thread finishes. The signals go to that thread alone and leave the reader's
  // calls undisturbed.
  while (writing) {
    ::pthread_kill(writer.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  writer.join();
  ::close(pipe_fds[1]);
  reader.join();
  ::close(pipe_fds[0]);
  ::sigaction(SIGUSR1, &saved, nullptr);
  EXPECT_EQ(result, 0);
  // Equality shows that each interrupted write resumed exactly where it stopped, with no byte lost
  // or sent twice.
  EXPECT_EQ(received, expected);

  // Uses the file left by the loop above; writing through a descriptor opened for reading gives
  // EBADF, which the writer passes on as its return value.
  const int read_only = ::open((dir_ / "gathered").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  EXPECT_EQ(write_all(read_only, parts), EBADF);
  ::close(read_only);
}

// Bytes that depend on position and seed, to tell misplaced data from correct data. With seed 1,
// index 0 gives 0 and index 3 gives (393 + 1) >> 3 = 49; with seed 9, index 0 gives 1.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 131 + seed) >> 3);
  return bytes;
}

std::vector<std::uint8_t> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Large writes for a flush skip the page cache for their aligned middle: whatever the
// descriptor already holds (nothing, a few bytes, past a block), whatever the size
// (just at the threshold, an odd tail past several pieces) and however the bytes are
// split into parts, the file holds exactly those bytes, the descriptor's offset ends
// after them and its flags are as they were. A descriptor opened to append takes
// ordinary writes.
TEST_F(ArtifactFileTest, WritesForAFlushLandWholeWhereverTheyStartAndEnd) {
  // The threshold plus one and a half pieces plus 4,095 bytes: long enough for more than one
  // piece, with a tail that ends off a block boundary. Cases take prefixes of it.
  const std::vector<std::uint8_t> payload = pattern(kDirectFrom + kDirectPiece + kDirectPiece / 2 + 4095, 1);
  struct Case {
    std::size_t lead;
    std::size_t size;
    std::size_t split;  // the first part's size; the rest is the second
    int extra_flags;
  };
  // The first case leaves the second part empty and the fifth the first one. That fifth case is
  // one byte below the threshold, and the fourth starts 24 bytes into a block with its parts
  // meeting 3 bytes before a full piece.
  const Case cases[] = {
      {0, kDirectFrom, kDirectFrom, 0},
      {0, payload.size(), 24, 0},
      {4, payload.size(), 1, 0},
      {4096 + 24, kDirectFrom + 1, kDirectPiece - 3, 0},
      {3, kDirectFrom - 1, 0, 0},
      {5, payload.size(), 24, O_APPEND},
  };
  for (const Case& c : cases) {
    const std::string label = fmt::format("lead {} size {} split {} flags {}", c.lead, c.size, c.split, c.extra_flags);
    const fs::path path = dir_ / "flushed";
    const std::vector<std::uint8_t> lead = pattern(c.lead, 9);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | c.extra_flags, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, lead.data(), lead.size()), static_cast<ssize_t>(lead.size()));
    // Taken before the write so that any flag changed for the transfer and not put back shows up
    // in the comparison.
    const int flags = ::fcntl(fd, F_GETFL);
    const std::span<const std::uint8_t> body(payload.data(), c.size);
    const std::span<const std::uint8_t> parts[] = {body.first(c.split), body.subspan(c.split)};
    EXPECT_EQ(write_all_for_flush(fd, parts), 0) << label;
    EXPECT_EQ(::fcntl(fd, F_GETFL), flags) << label;
    // Goes through the same descriptor, so it lands directly behind the payload only if the offset
    // was left there; a gap or an overlap changes the size or the bytes.
    ASSERT_EQ(::write(fd, "end", 3), 3);
    ::close(fd);
    std::vector<std::uint8_t> want = lead;
    want.insert(want.end(), body.begin(), body.end());
    want.insert(want.end(), {'e', 'n', 'd'});
    const std::vector<std::uint8_t> got = file_bytes(path);
    ASSERT_EQ(got.size(), want.size()) << label;
    EXPECT_TRUE(got == want) << label;
  }
}

// Large reads take what the page cache holds and the rest from the disk: a file
// cached whole, dropped from the cache, cached only at its start, read from
// unaligned offsets, past its end and at its end all give the file's bytes, and
// the descriptor's flags are left as they were.
TEST_F(ArtifactFileTest, ReadsAtAnOffsetGiveTheFileWhateverTheCacheHolds) {
  // Starting at offset 24, the rest of this file is one piece and 5,000 bytes longer than the
  // threshold.
  const std::vector<std::uint8_t> bytes = pattern(24 + kDirectFrom + kDirectPiece + 5'000, 3);
  const fs::path path = dir_ / "read";
  write_bytes(path, bytes);
  // What the page cache should hold before the read: the file, nothing of it, or its beginning.
  enum class Cache { Whole, Dropped, Start };
  struct Case {
    off_t offset;
    std::size_t length;
    Cache cache;
  };
  const std::size_t size = bytes.size();
  // Lengths may reach past the end: 4,095 with the full size asks for 4,095 bytes too many, size -
  // 3 with length 10 can give only 3, and an offset equal to the size gives 0, which is a success
  // and not an error.
  const Case cases[] = {
      {24, size - 24, Cache::Whole},  {24, size - 24, Cache::Dropped}, {24, size - 24, Cache::Start},
      {4095, size, Cache::Dropped},   {0, size, Cache::Start},         {7, 100, Cache::Dropped},
      {static_cast<off_t>(size), kDirectFrom, Cache::Dropped},         {static_cast<off_t>(size - 3), 10, Cache::Whole},
  };
  for (const Case& c : cases) {
    const std::string label =
        fmt::format("offset {} length {} cache {}", c.offset, c.length, static_cast<int>(c.cache));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<std::uint8_t> scratch(size);
    if (c.cache == Cache::Whole) {
      ASSERT_EQ(::pread(fd, scratch.data(), size, 0), static_cast<ssize_t>(size));
    } else {
      // Flushed first because the advice that follows drops only clean pages; dirty ones would
      // stay in the cache.
      ASSERT_EQ(::fdatasync(fd), 0);
      ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
      if (c.cache == Cache::Start) {
        // Brings the beginning back into the cache. The odd length ends inside a page, so the
        // border between cached and uncached data is not a neat one.
        ASSERT_EQ(::pread(fd, scratch.data(), 100'007, 0), 100'007);
      }
    }
    const int flags = ::fcntl(fd, F_GETFL);
    // Filled with 0xee so that bytes the read should not touch can be recognised afterwards.
    std::vector<std::uint8_t> out(c.length, 0xee);
    auto got = read_all_at(fd, c.offset, out);
    EXPECT_EQ(::fcntl(fd, F_GETFL), flags) << label;
    ::close(fd);
    ASSERT_TRUE(got) << label << ": " << got.error();
    // The count must be what the file really has from the offset on, capped by the length asked
    // for.
    const std::size_t expected = std::min(c.length, size - static_cast<std::size_t>(c.offset));
    ASSERT_EQ(*got, expected) << label;
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(expected),
                           bytes.begin() + c.offset))
        << label;
    // The buffer behind the returned count has to be as it was, without padding or leftovers of a
    // larger aligned read.
    EXPECT_TRUE(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(expected), out.end(),
                            [](std::uint8_t b) { return b == 0xee; }))
        << label;
  }
  std::vector<std::uint8_t> out(kDirectFrom);
  EXPECT_EQ(read_all_at(-1, 0, out).error(), EBADF);
}

// Many callers at once share the flushing threads for their pieces and their
// flushes: every large file written and read back in parallel holds its own bytes.
TEST_F(ArtifactFileTest, LargeWritesAndReadsFromManyCallersAtOnceKeepTheirBytes) {
  constexpr int kCallers = 6;
  std::vector<std::vector<std::uint8_t>> payloads;
  // Sizes differ between callers: t = 3 gives the threshold plus 2,931 bytes, t = 4 the threshold
  // plus one piece plus 3,908. Together with the seed this makes one caller's bytes in another's
  // file show up.
  for (int t = 0; t < kCallers; ++t) payloads.push_back(pattern(kDirectFrom + kDirectPiece * (t % 3) + 977 * t, t));
  std::vector<int> results(kCallers, -1);
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&, t] {
      const fs::path path = dir_ / ("many" + std::to_string(t));
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      const std::span<const std::uint8_t> whole(payloads[t]);
      const std::span<const std::uint8_t> parts[] = {whole.first(24), whole.subspan(24)};
      // The outcome is one number: 0 for success, a positive errno from the step that failed, -2
      // when the bytes read back differ, and -1 when the thread stored nothing. Later steps run
      // only after the earlier ones succeeded.
      int result = fd < 0 ? errno : write_all_for_flush(fd, parts);
      // The flush also makes the pages clean, so that the advice below can drop them and the read
      // can reach the disk.
      if (result == 0) result = fsync_all(std::span(&fd, 1));
      if (result == 0) {
        (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        std::vector<std::uint8_t> back(payloads[t].size() - 5);
        // Offset 5 makes the read start off any block boundary, and the buffer is 5 bytes shorter
        // than the file so that it ends exactly at the end.
        auto got = read_all_at(fd, 5, back);
        const bool same = got && *got == back.size() && std::equal(back.begin(), back.end(), whole.begin() + 5);
        result = !got ? got.error() : same ? 0 : -2;
      }
      if (fd >= 0) ::close(fd);
      results[t] = result;
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(results, std::vector<int>(kCallers, 0));
}

TEST_F(ArtifactFileTest, LoadFaults) {
  EXPECT_EQ(load_error({'T', 'M', 'L', 'F', 1, 0, 0}), "invalid input: model artifact too small: missing header");
  // A full header with nothing behind it: the file gets past the size check and fails in the
  // payload, just as the codec does.
  EXPECT_EQ(load_error({'T', 'M', 'L', 'F', 1, 0, 0, 0}), "serialization error: io error: unexpected end of file");
  auto missing = load_artifact(dir_ / "nope.tmlf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), MlError::Kind::Io);
  EXPECT_TRUE(missing.error().code() == std::errc::no_such_file_or_directory);
  auto directory = load_artifact(dir_);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().kind(), MlError::Kind::Io);
  // No one writes to this pipe, so a plain blocking open for reading would wait for ever. The load
  // has to notice the file type and return.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  auto fifo = load_artifact(dir_ / "fifo");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().to_string(), "I/O error: not a regular file");

  const fs::path big = dir_ / "big.tmlf";
  { std::ofstream out(big, std::ios::binary); }
  // One byte over the limit of 268,435,456 (256 MiB). The file has no valid header either, so the
  // expected text shows that the size is checked first.
  fs::resize_file(big, kMaxArtifactBytes + 1);  // sparse: no real disk use
  EXPECT_EQ(load_artifact(big).error().to_string(),
            "invalid input: model artifact too large: 268435457 bytes (max 268435456)");
}

// A load reads the file once into one buffer and takes the model's bytes from it:
// large heads (past the first 64 KiB), large bodies (past the huge-page hint and the
// direct-read size too) and files cut anywhere all read as the codec says.
TEST_F(ArtifactFileTest, LargeHeadsAndBodiesRoundTripAndCutFilesFail) {
  ModelArtifact big_body = worked_example();
  std::vector<std::uint8_t> body((9 << 20) + 3);  // past the huge-page hint too
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7);
  big_body.model_bytes = ModelBytes(body);
  ModelArtifact big_head = worked_example();
  // Each name takes 8 bytes of length and 20 of text, so the names alone fill 140,000 bytes before
  // the model's bytes begin.
  big_head.metadata.feature_names = std::vector<std::string>(5'000, std::string(20, 'f'));
  for (const ModelArtifact* artifact : {&big_body, &big_head}) {
    const fs::path target = dir_ / "big.tmlf";
    ASSERT_TRUE(save_artifact(*artifact, target));
    EXPECT_EQ(load_artifact(target).value(), *artifact);
    const std::vector<std::uint8_t> bytes = encode_artifact(*artifact);
    // The cut at 9 falls in the name's length. The one at 70,000 falls in the model's bytes of the
    // first artifact but in the feature names of the second. The last one misses a single byte.
    for (std::size_t cut : {std::size_t{9}, std::size_t{70'000}, bytes.size() - 1}) {
      std::vector<std::uint8_t> shorter(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
      EXPECT_EQ(load_error(shorter), "serialization error: io error: unexpected end of file") << cut;
    }
  }
}

// Bytes shared with a byte string or with a larger buffer read as a copy would, stay
// whole after their source goes, and point into the source's buffer (nothing copied).
TEST(ModelBytesTest, SharedAndSlicedBytesOutliveTheirSource) {
  static constexpr char kText[] = "\x00\x01model bytes\xff";
  // The length is given explicitly because the text begins with a zero byte, where a plain C
  // string would end; the - 1 leaves out the terminator.
  const std::string text(kText, sizeof(kText) - 1);
  ModelBytes shared;
  const std::uint8_t* source_data = nullptr;
  {
    core::SharedBytes source = core::SharedBytes::from_chars(text);
    source_data = source.data();
    shared = ModelBytes::sharing(source);
  }
  // The source object is gone by now, so its buffer lives on only through shared. The saved
  // pointer is compared and never read through.
  EXPECT_EQ(shared.data(), source_data);
  EXPECT_EQ(shared, ModelBytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  EXPECT_TRUE(ModelBytes::sharing(core::SharedBytes()).empty());

  ModelBytes part;
  const std::uint8_t* whole_data = nullptr;
  {
    const ModelBytes whole = shared;
    whole_data = whole.data();
    // Skips the bytes 0 and 1 and takes the next five, "model".
    part = whole.slice(2, 5);
    EXPECT_TRUE(whole.slice(3, 0).empty());
    EXPECT_EQ(whole.slice(0, whole.size()), whole);
  }
  // Drops the last of the larger objects, leaving the slice alone to keep the whole buffer alive
  // for the reads below.
  shared = ModelBytes();
  EXPECT_EQ(part.data(), whole_data + 2);
  EXPECT_EQ(part, (ModelBytes{'m', 'o', 'd', 'e', 'l'}));
  const ModelBytes copy = part;
  // Copying shares the buffer too, so a copy costs no second set of bytes.
  EXPECT_EQ(copy.data(), part.data());
}

// A loaded artifact's bytes are exactly the model's, whatever came before them in the
// file, and equal those saved.
TEST_F(ArtifactFileTest, LoadedBytesAreTheModelsAlone) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{160'000}}) {
    ModelArtifact artifact = worked_example();
    // Changes where the body begins: size 0 gives one name and a body at offset 107, the other
    // sizes give two names and offset 122. Bytes cut from the file at a wrong offset would not
    // match.
    artifact.metadata.feature_names = std::vector<std::string>(size % 7 + 1, "feature");
    std::vector<std::uint8_t> body(size);
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<std::uint8_t>(i * 13 + 5);
    artifact.model_bytes = ModelBytes(body);
    const fs::path target = dir_ / "sized.tmlf";
    ASSERT_TRUE(save_artifact(artifact, target));
    auto loaded = load_artifact(target);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_EQ(*loaded, artifact) << size;
    ASSERT_EQ(loaded->model_bytes.size(), size);
    EXPECT_TRUE(std::equal(body.begin(), body.end(), loaded->model_bytes.begin()));
    // Encoding again must not depend on whether the body has its own buffer or is part of the
    // loaded file's.
    EXPECT_EQ(encode_artifact(*loaded), encode_artifact(artifact));
  }
}

TEST(ArtifactFormTest, MappingAndListForms) {
  // An integer is accepted for fit_time_secs, unknown keys are skipped, and optional fields that
  // are not given stay empty.
  core::ValueMap map{{"n_samples", 100},
                     {"n_features", 2},
                     {"fit_time_secs", 1},
                     {"feature_names", core::Value::array({"a", "b"})},
                     {"extra", "ignored"}};
  auto m = training_metadata_from_value(core::Value(map));
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->n_samples, 100u);
  EXPECT_EQ(m->fit_time_secs, 1.0);
  EXPECT_FALSE(m->n_iterations);
  EXPECT_FALSE(m->feature_importances);
  EXPECT_EQ(m->feature_names, (std::vector<std::string>{"a", "b"}));

  // The list form goes by position: n_samples, n_features, fit_time_secs, n_iterations,
  // feature_importances, feature_names. A null leaves an optional field empty, and the integer 1
  // among the importances reads as 1.0.
  auto listed = training_metadata_from_value(
      core::Value::array({5, 3, 0.25, 7, core::Value::array({0.5, 1}), nullptr}));
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_EQ(listed->n_iterations, 7u);
  EXPECT_EQ(listed->feature_importances, (std::vector<double>{0.5, 1.0}));
  EXPECT_FALSE(listed->feature_names);

  core::ValueMap artifact{{"algorithm_name", "Ridge"},
                          {"version", 3},
                          {"metadata", core::Value(core::ValueMap{{"n_samples", 100},
                                                                  {"n_features", 2},
                                                                  {"fit_time_secs", 0.5},
                                                                  {"feature_importances", core::Value::array({0.25, 0.75})},
                                                                  {"feature_names", core::Value::array({"a", "b"})}})},
                          {"model_bytes", core::Value::from_bytes(std::string_view("\x01\x02\x03"))}};
  auto a = model_artifact_from_value(core::Value(artifact));
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(*a, worked_example());
}

// model_bytes as a list of small ints reads as those bytes; an entry out of range or
// of another type fails the artifact, naming what was expected.
TEST(ArtifactFormTest, ModelBytesFromAListOfInts) {
  // Only model_bytes varies, inside a mapping that is otherwise valid, so an error can come from
  // that field alone.
  auto with_bytes = [](core::Value bytes) {
    core::ValueMap map{{"algorithm_name", "Ridge"},
                       {"version", 3},
                       {"metadata", core::Value(core::ValueMap{{"n_samples", 1}, {"n_features", 2}, {"fit_time_secs", 0.5}})},
                       {"model_bytes", std::move(bytes)}};
    return model_artifact_from_value(core::Value(std::move(map)));
  };
  // Outcome is the hex of the bytes read, or the error's message when the conversion fails.
  struct Case {
    core::Value bytes;
    std::string outcome;
  };
  // The length is passed for "\x00\xff" because its first byte is zero. In the last list both "x"
  // and 300 are wrong, and the earlier entry is the one reported.
  const std::vector<Case> cases = {
      {core::Value::array({1, 2, 255}), "0102ff"},
      {core::Value(core::ValueArray{}), ""},
      {core::Value::from_bytes(std::string_view("\x00\xff", 2)), "00ff"},
      {core::Value::array({1, 256}), "invalid value: integer `256`, expected u8"},
      {core::Value::array({-1}), "invalid value: integer `-1`, expected u8"},
      {core::Value::array({7, "x", 300}), "invalid type: string \"x\", expected u8"},
  };
  for (const Case& c : cases) {
    auto a = with_bytes(c.bytes);
    std::string outcome;
    if (a) {
      for (std::uint8_t b : a->model_bytes.span()) outcome += fmt::format("{:02x}", b);
    } else {
      // message() is the text without the "serialization error: " that to_string() puts before it.
      outcome = a.error().message();
    }
    EXPECT_EQ(outcome, c.outcome);
  }
}

TEST(ArtifactFormTest, FaultsNameTheFieldOrTheExpectation) {
  auto error_of = [](const core::Value& v) {
    auto m = training_metadata_from_value(v);
    return m ? std::string("ok") : m.error().message();
  };
  EXPECT_EQ(error_of(core::Value(core::ValueMap{{"n_features", 2}, {"fit_time_secs", 1.0}})), "missing field `n_samples`");
  EXPECT_EQ(error_of(core::Value(core::ValueMap{{"n_samples", 1}, {"n_features", 2}})), "missing field `fit_time_secs`");
  // A float is refused for a count even when it is whole, whereas an integer is accepted where a
  // float is expected. A boolean counts as neither.
  EXPECT_EQ(error_of(core::Value(core::ValueMap{{"n_samples", 100.0}, {"n_features", 2}, {"fit_time_secs", 1.0}})),
            "invalid type: floating point `100.0`, expected u64");
  EXPECT_EQ(error_of(core::Value(core::ValueMap{{"n_samples", -1}, {"n_features", 2}, {"fit_time_secs", 1.0}})),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(error_of(core::Value(core::ValueMap{{"n_samples", 1}, {"n_features", "2"}, {"fit_time_secs", 1.0}})),
            "invalid type: string \"2\", expected u64");
  EXPECT_EQ(error_of(core::Value(core::ValueMap{{"n_samples", 1}, {"n_features", 2}, {"fit_time_secs", true}})),
            "invalid type: boolean `true`, expected f64");
  EXPECT_EQ(error_of(core::Value(core::ValueMap{
                {"n_samples", 1}, {"n_features", 2}, {"fit_time_secs", 1}, {"feature_names", core::Value::array({1})}})),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(error_of(core::Value("text")), "invalid type: string \"text\", expected struct TrainingMetadata");
  EXPECT_EQ(error_of(core::Value(7)), "invalid type: integer `7`, expected struct TrainingMetadata");
  // The list form needs all six elements: an optional field left empty must be given as null and
  // cannot be dropped from the end.
  EXPECT_EQ(error_of(core::Value::array({1, 2})), "invalid length 2, expected struct TrainingMetadata with 6 elements");

  // Version, metadata and model_bytes are all absent here; the error names version, the first of
  // them in field order.
  auto artifact = model_artifact_from_value(core::Value(core::ValueMap{{"algorithm_name", "x"}}));
  ASSERT_FALSE(artifact);
  EXPECT_EQ(artifact.error().to_string(), "serialization error: missing field `version`");
  EXPECT_EQ(model_artifact_from_value(core::Value(1.5)).error().message(),
            "invalid type: floating point `1.5`, expected struct ModelArtifact");
}

}  // namespace
}  // namespace rudivir::ml
