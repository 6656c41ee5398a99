/*
 * Stores numbered versions of feature matrices on disk, one directory per version with a binary
 * matrix file and a JSON metadata file, and keeps an in-memory index of which versions exist.
 * Opening a store scans the root once to fill the index and clears half-built saves; afterwards
 * saves and deletes keep it current. A save builds a version under a hidden name, flushes it,
 * renames it into place and then indexes it, all under the index mutex. A load holds that mutex
 * just long enough to pick a version, then reads the files without it. Directories below the root
 * are reached through descriptors rather than full paths.
 */
#include "ml/engine/fs_feature_store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <set>

#include "core/file_read.h"
#include "core/log.h"
#include "ml/core/artifact.h"
#include "ml/core/durable_file.h"
#include "ml/engine/internal/directory_lock.h"
#include "ml/engine/internal/poison_mutex.h"
#include "ml/engine/internal/store_dir.h"
#include "utf8/utf8.h"

namespace rudivir::ml {
namespace internal {

// The versions known for each feature set. The inner sets are ordered, so the newest version of a
// set is its last element, and the transparent comparator lets callers look a name up by
// string_view without building a string.
struct FsFeatureIndex {
  PoisonMutex mutex;
  std::map<std::string, std::set<std::uint64_t>, std::less<>> sets;  // guarded by mutex
};

}  // namespace internal

namespace {

namespace fs = std::filesystem;

// Headers and values are copied to and from the file with memcpy and no byte swapping, so another
// byte order must not compile.
static_assert(std::endian::native == std::endian::little, "feature files are written in little-endian order");

// Eight raw characters without a terminating zero: copy and compare them by length, never as a C
// string.
constexpr char kMagic[8] = {'T', 'M', 'L', 'F', '_', 'V', '0', '1'};
// Eight magic bytes followed by the row count and the column count as 64-bit integers: 8 + 2 * 8 =
// 24. The values begin at this offset.
constexpr std::size_t kHeader = 24;
// 256 * 1048576 = 268435456 bytes, the limit handed to each read of metadata.json in load and
// list.
constexpr std::uint64_t kMaxMetadataBytes = 256u << 20;
// A features.bin is read whole into memory: it is held to the size a model file may
// have, on save and on load.
constexpr std::uint64_t kMaxFeatureFileBytes = kMaxArtifactBytes;

MlError feature_file_too_large(std::uint64_t size) {
  return MlError::invalid_input(
      fmt::format("feature file too large: {} bytes (max {})", size, kMaxFeatureFileBytes));
}

// Takes an errno value. The system category lets the result be compared with portable std::errc
// conditions, which is_missing relies on.
MlError os_error(int error) { return MlError::io(std::error_code(error, std::system_category())); }
MlError poisoned() { return MlError::invalid_input(std::string("lock poisoned: ") + internal::kPoisonedLockDetail); }

// The link errors are kept apart from plain I/O errors so that a caller learns why an entry that
// does exist was refused.
MlError linked_set(std::string_view name) {
  return MlError::invalid_input(
      fmt::format("feature set '{}' is a symbolic link: the feature store does not follow links", name));
}
MlError linked_version(std::string_view name, std::uint64_t version) {
  return MlError::invalid_input(fmt::format(
      "feature set '{}' version {} is a symbolic link: the feature store does not follow links", name, version));
}

// Lets delete_features treat a set directory that is already gone as deleted, while other failures
// to open it are still reported.
bool is_missing(const MlError& error) {
  return error.kind() == MlError::Kind::Io && error.code() == std::errc::no_such_file_or_directory;
}

// A name must stay one level below the root: ".." or a slash would lead elsewhere, and an embedded
// NUL would cut the name short once it is passed on as a C string.
bool is_plain_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// "v", an optional "+", then decimal digits within 64 bits.
std::optional<std::uint64_t> parse_version_entry(std::string_view name) {
  // At least two characters, so that after dropping the "v" there is still one to look at for the
  // optional plus sign.
  if (name.size() < 2 || name.front() != 'v') return std::nullopt;
  name.remove_prefix(1);
  if (name.front() == '+') name.remove_prefix(1);
  // Refuses "v+", which has nothing left once the sign is dropped.
  if (name.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps. With value 1844674407370955161 a digit 5 is
    // accepted and gives the 64-bit maximum 18446744073709551615, while a digit 6 lowers the bound
    // to 1844674407370955160 and the name is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // Leading zeros and the sign leave no trace in the number: "v7", "v+7" and "v007" all give 7.
  return value;
}



// ".v<digits>.tmp-<anything>": the hidden directory a save builds a version in.
bool is_temporary_version(std::string_view name) {
  if (!name.starts_with(".v")) return false;
  name.remove_prefix(2);
  // For ".v12.tmp-ab" the remaining text is "12.tmp-ab", so digits is 2 and the rest starts with
  // ".tmp-". ".v.tmp-ab" fails with digits 0, and ".v12" fails because nothing follows the digits.
  const std::size_t digits = name.find_first_not_of("0123456789");
  return digits != 0 && digits != std::string_view::npos && name.substr(digits).starts_with(".tmp-");
}

// A save that stopped half way (a killed process) leaves its hidden directory:
// removed when no writer holds its lock; one still being written is left alone.
void remove_if_abandoned(int set_fd, std::string_view set_name, const std::string& name) {
  // A wait of zero makes this a probe: a directory whose writer still holds the lock is skipped at
  // once instead of delaying the open. The lock taken here stays held until the removal is done.
  auto lock = internal::FileLock::acquire(set_fd, name.c_str(), std::chrono::milliseconds{0},
                                          internal::FileLock::Target::Directory);
  if (!lock) return;
  // The outcome goes into the log and nowhere else, so a leftover that cannot be removed does not
  // stop the store from opening.
  const int error = internal::remove_tree_at(set_fd, name.c_str());
  RUDIVIR_LOG(core::LogLevel::Info, "rudivir_ml::engine::feature_store", "feature_store.abandoned_save_removed",
              {"feature_set", set_name}, {"directory", std::string_view(name)},
              {"removed", error == 0});
}

// A new file in `dir_fd` holding the parts, not yet flushed (the caller flushes it).
int write_new_file(int dir_fd, const char* name, ByteParts parts, UniqueFd& fd) {
  // O_EXCL together with O_CREAT makes an existing entry of this name an error instead of
  // truncating it. The descriptor goes to the caller's UniqueFd and stays open, because save
  // flushes it later together with the others.
  fd.reset(::openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.get() < 0) return errno;
  return write_all_for_flush(fd.get(), parts);
}

// Rows of another layout are gathered into row-major blocks of about this size.
constexpr std::size_t kRowBlockBytes = std::size_t{1} << 20;

// The values of a matrix that is not row-major in memory (column-major, strided,
// reversed), in row order, a block of rows at a time through one small buffer.
int write_rows_in_blocks(int fd, MatrixView features) {
  // The caller handles an empty matrix itself, since a row width of zero could not be a divisor on
  // the next line.
  const std::size_t row_bytes = 8 * features.cols;
  // With 100 columns a row takes 800 bytes and a block holds 1048576 / 800 = 1310 rows. A row
  // wider than a block gives 0, which is raised to 1 so that the loop below still advances.
  const std::size_t block_rows = std::max<std::size_t>(1, kRowBlockBytes / row_bytes);
  FlushedFileStream stream(fd, features.rows * row_bytes);
  // Sized for the smaller of one block and the whole matrix, so a small matrix does not cost a
  // full block of memory.
  std::vector<double> block(std::min(block_rows, features.rows) * features.cols);
  for (std::size_t first = 0; first < features.rows; first += block_rows) {
    // The last block may be short; only its own rows are appended, not what an earlier block left
    // further on in the buffer.
    const std::size_t rows = std::min(block_rows, features.rows - first);
    double* out = block.data();
    for (std::size_t i = first; i < first + rows; ++i) {
      for (std::size_t j = 0; j < features.cols; ++j) *out++ = features(i, j);
    }
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(block.data()), rows * row_bytes);
    if (int error = stream.append(bytes); error != 0) return error;
  }
  return stream.finish();
}

// features.bin in `dir_fd`: a contiguous matrix goes out from where it lies after
// its header, any other layout by blocks of rows.
int write_feature_file(int dir_fd, MatrixView features, UniqueFd& fd) {
  // The header is filled completely before the file is created, in the same layout that
  // check_feature_header reads back.
  std::uint8_t header[kHeader];
  std::memcpy(header, kMagic, 8);
  const std::uint64_t shape[2] = {features.rows, features.cols};
  std::memcpy(header + 8, shape, 16);
  // An empty matrix takes this path whatever its layout, with a span of zero bytes, so the file is
  // just the header and still records the shape.
  if (features.empty() || features.is_contiguous_row_major()) {
    const std::span<const std::uint8_t> values(reinterpret_cast<const std::uint8_t*>(features.data),
                                               features.empty() ? 0 : 8 * features.rows * features.cols);
    const std::span<const std::uint8_t> parts[] = {header, values};
    return write_new_file(dir_fd, "features.bin", parts, fd);
  }
  const std::span<const std::uint8_t> parts[] = {header};
  // The header goes out first through the new descriptor, and the blocks of rows follow through
  // the same one.
  if (int error = write_new_file(dir_fd, "features.bin", parts, fd); error != 0) return error;
  return write_rows_in_blocks(fd.get(), features);
}

}  // namespace

// Builds in memory the same bytes that write_feature_file puts on disk, and decode_feature_file
// turns them back into a matrix. It does not check the size, so the caller must pass a shape whose
// byte count fits.
std::vector<std::uint8_t> encode_feature_file(MatrixView features) {
  std::vector<std::uint8_t> out(kHeader + 8 * features.rows * features.cols);
  std::memcpy(out.data(), kMagic, 8);
  const std::uint64_t shape[2] = {features.rows, features.cols};
  std::memcpy(out.data() + 8, shape, 16);
  std::uint8_t* values = out.data() + kHeader;
  if (features.is_contiguous_row_major()) {
    // An empty matrix may have no storage behind its data pointer, and memcpy must not be given a
    // null pointer even for zero bytes.
    if (!features.empty()) std::memcpy(values, features.data, 8 * features.rows * features.cols);
  } else {
    // Reads through the view's own indexing, which deals with strides and column-major order, and
    // lays the values down row by row.
    for (std::size_t i = 0; i < features.rows; ++i) {
      for (std::size_t j = 0; j < features.cols; ++j, values += 8) {
        const double v = features(i, j);
        std::memcpy(values, &v, 8);
      }
    }
  }
  return out;
}

namespace {

// The shape a features.bin of `size` bytes beginning with `head` (at least the
// header when size allows) declares, after the checks in their order.
std::expected<std::pair<std::uint64_t, std::uint64_t>, MlError> check_feature_header(std::span<const std::uint8_t> head,
                                                                                     std::uint64_t size) {
  // Has to come first: the comparison and the copy below read 24 bytes of head.
  if (size < kHeader) return std::unexpected(MlError::serialization("feature file too short for header"));
  if (std::memcmp(head.data(), kMagic, 8) != 0) {
    return std::unexpected(MlError::serialization("invalid feature file magic bytes"));
  }
  std::uint64_t shape[2];
  std::memcpy(shape, head.data() + 8, 16);
  std::uint64_t cells = 0, expected = 0;
  // Each step is checked because the shape comes from the file. Without that, 4294967296 x
  // 4294967296 would wrap to 0 cells and a bare 24-byte header would pass. A normal case: 3 x 2
  // gives 6 cells, 48 bytes of values and an expected size of 72.
  const bool fits = !__builtin_mul_overflow(shape[0], shape[1], &cells) &&
                    !__builtin_mul_overflow(cells, 8u, &expected) && !__builtin_add_overflow(expected, kHeader, &expected);
  // The declared shape must account for the file's size exactly, which bounds what callers
  // allocate for the matrix by the size they really have. A file that is over the limit as well is
  // reported as too large rather than as a mismatch.
  if (!fits || expected != size) {
    if (size > kMaxFeatureFileBytes) return std::unexpected(feature_file_too_large(size));
    return std::unexpected(MlError::serialization(
        fmt::format("feature file size mismatch: expected {} bytes, got {}",
                    fits ? std::to_string(expected) : std::string("more than 18446744073709551615"), size)));
  }
  // A consistent file can still be too large; this refuses it before a caller allocates anything.
  if (size > kMaxFeatureFileBytes) return std::unexpected(feature_file_too_large(size));
  return std::pair{shape[0], shape[1]};
}

// The matrix of the features.bin of a version directory, its values read
// straight into the matrix.
std::expected<Matrix, MlError> read_feature_file(int version_fd) {
  auto file = core::RegularFile::open_at(version_fd, "features.bin");
  if (!file) return std::unexpected(MlError::io(file.error()));
  // Zeroed, so that after a short read the rest of the buffer is defined; the size passed on below
  // then fails the header check.
  std::uint8_t head[kHeader] = {};
  auto got = file->read_at(0, head, kHeader);
  if (!got) return std::unexpected(MlError::io(got.error()));
  // A file that changed size meanwhile is judged by what could be read.
  const std::uint64_t size = *got < kHeader ? *got : file->size();
  auto shape = check_feature_header(head, size);
  if (!shape) return std::unexpected(std::move(shape.error()));
  // The values are read straight into the matrix's storage, which is not zeroed
  // first (a large one is offered huge pages by its allocator).
  Matrix m = Matrix::uninitialized(shape->first, shape->second);
  // Cannot wrap: the header check has already shown that rows * cols * 8 plus the header equals
  // the file's size.
  const std::size_t count = m.rows * m.cols;
  auto values = read_all_at(file->fd(), kHeader, std::span(reinterpret_cast<std::uint8_t*>(m.data.data()), 8 * count));
  if (!values) return std::unexpected(os_error(values.error()));
  const std::size_t read_bytes = *values;
  // Tries for one more byte after the values. Finding one means the file grew after its size was
  // taken, and coming up short above means it shrank.
  std::uint8_t extra = 0;
  auto more = read_all_at(file->fd(), static_cast<off_t>(kHeader + read_bytes), std::span(&extra, 1));
  if (!more) return std::unexpected(os_error(more.error()));
  // If a 3 x 2 file is cut from 72 to 64 bytes in the meantime, 40 of the 48 value bytes are read
  // and the message says expected 72, got 64. This check is also what keeps unwritten parts of the
  // uninitialized matrix from being returned.
  if (read_bytes != 8 * count || *more != 0) {
    return std::unexpected(MlError::serialization(fmt::format("feature file size mismatch: expected {} bytes, got {}",
                                                              kHeader + 8 * count, kHeader + read_bytes + *more)));
  }
  return m;
}

}  // namespace

// The whole image is already in memory, so the header check against its length is enough and no
// second size check is needed as in read_feature_file.
std::expected<Matrix, MlError> decode_feature_file(std::span<const std::uint8_t> file) {
  auto shape = check_feature_header(file, file.size());
  if (!shape) return std::unexpected(std::move(shape.error()));
  Matrix m;
  m.rows = shape->first;
  m.cols = shape->second;
  m.data.resize(m.rows * m.cols);
  if (!m.data.empty()) std::memcpy(m.data.data(), file.data() + kHeader, 8 * m.data.size());
  return m;
}

// Takes ownership of root_fd. The other methods resolve names against it, so it has to live as
// long as the object.
FsFeatureStoreBackend::FsFeatureStoreBackend(fs::path root, int root_fd,
                                             std::unique_ptr<internal::FsFeatureIndex> index)
    : root_(std::move(root)), root_fd_(std::make_unique<UniqueFd>(root_fd)), index_(std::move(index)) {}

// Defined here because the header just forward-declares UniqueFd and FsFeatureIndex, and a
// unique_ptr needs the complete type to delete it.
FsFeatureStoreBackend::~FsFeatureStoreBackend() = default;

// Just composes the path, without checking the name or touching the disk. The store itself opens
// versions from descriptors instead.
fs::path FsFeatureStoreBackend::version_dir(const fs::path& root, std::string_view name, std::uint64_t version) {
  return root / std::string(name) / fmt::format("v{}", version);
}

std::expected<std::unique_ptr<FsFeatureStoreBackend>, MlError> FsFeatureStoreBackend::open(fs::path root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(MlError::io(ec));
  if (!fs::is_directory(root, ec)) return std::unexpected(os_error(ENOTDIR));
  // Every name is reached from this descriptor of the root, never through a link.
  const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return std::unexpected(os_error(errno));
  auto index = std::make_unique<internal::FsFeatureIndex>();
  // A root that cannot be listed leaves the index empty; links, at either level,
  // are no feature set and no version.
  auto sets = internal::list_directory_at(root_fd);
  // The conditional yields a temporary vector in both cases, which the range-for keeps alive for
  // the whole loop. A failed listing simply gives no iterations.
  for (const internal::DirectoryEntry& set : sets ? *sets : std::vector<internal::DirectoryEntry>{}) {
    if (!set.is_directory || set.name.empty() || !utf8::is_valid(set.name)) continue;
    UniqueFd set_fd(internal::open_directory_at(root_fd, set.name.c_str()));
    if (set_fd.get() < 0) continue;
    auto entries = internal::list_directory_at(set_fd.get());
    if (!entries) continue;
    std::set<std::uint64_t> versions;
    for (const internal::DirectoryEntry& entry : *entries) {
      if (entry.is_link) continue;
      // Checked before the UTF-8 test, so a leftover is cleaned up even if its suffix is not valid
      // text.
      if (entry.is_directory && is_temporary_version(entry.name)) {
        remove_if_abandoned(set_fd.get(), set.name, entry.name);
        continue;
      }
      if (!utf8::is_valid(entry.name)) continue;
      // The name alone decides here. Whether the files inside are readable and agree with each
      // other comes out when the version is loaded.
      if (auto v = parse_version_entry(entry.name)) versions.insert(*v);
    }
    // A directory without versions gets no entry, so load reports the set as missing; a later save
    // accepts the existing directory.
    if (versions.empty()) continue;
    index->sets.emplace(set.name, std::move(versions));
  }
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<FsFeatureStoreBackend>(
      new FsFeatureStoreBackend(std::move(root), root_fd, std::move(index)));
}

// Returns a raw descriptor that the caller must take over at once; the callers here put it into a
// UniqueFd.
std::expected<int, MlError> FsFeatureStoreBackend::open_set_dir(std::string_view name) const {
  const std::string component(name);
  const int fd = internal::open_directory_at(root_fd_->get(), component.c_str());
  if (fd >= 0) return fd;
  // Depends on open_directory_at leaving ELOOP in errno when the name is a link, so nothing may
  // come between that call and this test.
  if (errno == ELOOP) return std::unexpected(linked_set(name));
  return std::unexpected(os_error(errno));
}

std::expected<int, MlError> FsFeatureStoreBackend::open_version_dir(std::string_view name,
                                                                    std::uint64_t version) const {
  auto set_dir = open_set_dir(name);
  if (!set_dir) return set_dir;
  // Needed just to open the version below it and closed on return, after errno has been read.
  UniqueFd set_fd(*set_dir);
  const int fd = internal::open_directory_at(set_fd.get(), fmt::format("v{}", version).c_str());
  if (fd >= 0) return fd;
  if (errno == ELOOP) return std::unexpected(linked_version(name, version));
  return std::unexpected(os_error(errno));
}

// Checks and metadata conversion run before the mutex is taken, so a refused request changes
// nothing. From there on the mutex is held to the end, including the disk writes: saves through
// this object run one after another, and calls that need the index wait for them.
std::expected<std::uint64_t, MlError> FsFeatureStoreBackend::save(std::string_view name, MatrixView features,
                                                                  const FeatureMetadata& metadata,
                                                                  std::optional<std::uint64_t> version) {
  if (!is_plain_component(name)) {
    return std::unexpected(
        MlError::invalid_input(fmt::format("invalid feature set name '{}': must be a single path component", name)));
  }
  // A file load would refuse is never written.
  std::uint64_t file_bytes = 0;
  // The size is computed step by step with overflow checks. Past this point the unchecked products
  // in write_feature_file cannot wrap.
  if (__builtin_mul_overflow(std::uint64_t{features.rows}, std::uint64_t{features.cols}, &file_bytes) ||
      __builtin_mul_overflow(file_bytes, std::uint64_t{8}, &file_bytes) ||
      __builtin_add_overflow(file_bytes, std::uint64_t{kHeader}, &file_bytes) || file_bytes > kMaxFeatureFileBytes) {
    return std::unexpected(MlError::invalid_input(fmt::format(
        "feature set '{}' too large: its feature file would hold {} x {} values, more than the {} bytes a feature "
        "file may have",
        name, features.rows, features.cols, kMaxFeatureFileBytes)));
  }
  auto metadata_text = feature_metadata_json(metadata);
  if (!metadata_text) return std::unexpected(std::move(metadata_text.error()));
  internal::PoisonGuard guard(index_->mutex);
  if (guard.poisoned()) return std::unexpected(poisoned());
  auto set = index_->sets.find(name);
  // The entry exists before anything is written. If the save then fails, it stays with no
  // versions, a state that load reports as an empty set and latest_version as no version.
  if (set == index_->sets.end()) set = index_->sets.emplace(std::string(name), std::set<std::uint64_t>{}).first;
  std::set<std::uint64_t>& versions = set->second;
  std::uint64_t chosen = 1;
  if (version) {
    if (versions.contains(*version)) return std::unexpected(feature_version_exists(name, *version));
    chosen = *version;
  } else if (!versions.empty()) {
    // Adding one to the highest 64-bit number would wrap to version 0.
    if (*versions.rbegin() == std::numeric_limits<std::uint64_t>::max()) {
      return std::unexpected(feature_versions_exhausted(name));
    }
    // One above the highest, so gaps are not filled: versions 1 and 3 give 4. A deleted highest
    // number is used again: after deleting 3 from 1, 2, 3 the next is 3.
    chosen = *versions.rbegin() + 1;
  }

  // EEXIST is the normal case from the second version on. It also covers a link under that name,
  // which open_set_dir refuses next.
  if (::mkdirat(root_fd_->get(), std::string(name).c_str(), 0777) != 0 && errno != EEXIST) {
    return std::unexpected(os_error(errno));
  }
  auto set_dir = open_set_dir(name);
  if (!set_dir) return std::unexpected(std::move(set_dir.error()));
  UniqueFd set_fd(*set_dir);

  // The version is made whole under a hidden name, then renamed into place. The
  // writer holds a lock on that directory until the rename, which tells a store
  // opened meanwhile that it is no leftover; one removed by such a store before
  // the lock was taken is made again under another name.
  std::string temporary;
  std::optional<internal::FileLock> writing;
  // Attempts 0 to 64, so 65 tries in all, shared between name collisions and directories lost
  // before they were locked.
  for (int attempt = 0;; ++attempt) {
    temporary = random_temporary_name(fmt::format(".v{}.tmp-", chosen));
    if (::mkdirat(set_fd.get(), temporary.c_str(), 0777) != 0) {
      if (errno != EEXIST || attempt == 64) return std::unexpected(os_error(errno));
      continue;
    }
    auto lock = internal::FileLock::acquire(set_fd.get(), temporary.c_str(), internal::kLockWait,
                                            internal::FileLock::Target::Directory);
    // Holding the lock is not enough: the directory may have been removed between its creation and
    // the lock, which would then belong to something without a name. Device and inode must match
    // what the name refers to now.
    struct stat locked {}, named {};
    if (lock && ::fstat(lock->fd(), &locked) == 0 &&
        ::fstatat(set_fd.get(), temporary.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && locked.st_ino == named.st_ino &&
        locked.st_dev == named.st_dev) {
      // Moved out of the loop's scope, so the lock lives on through the writing below.
      writing.emplace(std::move(*lock));
      break;
    }
    // A lock that was granted on a directory that is no longer there has no error code of its own,
    // so ENOENT stands in for it.
    if (attempt == 64) return std::unexpected(os_error(lock ? ENOENT : lock.error()));
  }
  // Each failure between here and the rename goes through this, so the hidden directory is removed
  // while its lock is still held. The result of the removal is dropped so that the first error
  // reaches the caller.
  auto fail = [&](MlError error) {
    (void)internal::remove_tree_at(set_fd.get(), temporary.c_str());
    return std::unexpected(std::move(error));
  };
  {
    UniqueFd dir_fd(::openat(set_fd.get(), temporary.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir_fd.get() < 0) return fail(os_error(errno));
    // Declared outside the write calls so that both files are still open when they are flushed
    // together.
    UniqueFd features_fd, metadata_fd;
    if (int error = write_feature_file(dir_fd.get(), features, features_fd); error != 0) return fail(os_error(error));
    const std::span<const std::uint8_t> meta(reinterpret_cast<const std::uint8_t*>(metadata_text->data()),
                                             metadata_text->size());
    const std::span<const std::uint8_t> meta_parts[] = {meta};
    if (int error = write_new_file(dir_fd.get(), "metadata.json", meta_parts, metadata_fd); error != 0) {
      return fail(os_error(error));
    }
    // Both files and their directory reach the disk before the rename: a crash
    // never leaves a version whose name exists without its whole content. The three
    // flushes run at once, so the file system can commit them together.
    const int flushed[] = {features_fd.get(), metadata_fd.get(), dir_fd.get()};
    if (int error = fsync_all(flushed); error != 0) return fail(os_error(error));
  }
  // Runs when the content is complete and flushed but not yet visible under its final name.
  internal::run_before_publish_hook();
  for (;;) {
    const std::string target = fmt::format("v{}", chosen);
    // RENAME_NOREPLACE makes the check for an existing target and the rename one step, so two
    // processes cannot both take the same number.
    if (::renameat2(set_fd.get(), temporary.c_str(), set_fd.get(), target.c_str(), RENAME_NOREPLACE) == 0) break;
    const int error = errno;
    if (error != EEXIST && error != ENOTEMPTY) return fail(os_error(error));
    // Taken on disk (another store on this directory).
    if (version) return fail(feature_version_exists(name, chosen));
    if (chosen == std::numeric_limits<std::uint64_t>::max()) return fail(feature_versions_exhausted(name));
    // If the index ends at 3 but another process has already written v4 and v5, the automatic
    // number moves from 4 to 6. The hidden name keeps the first number, which does no harm because
    // it disappears with the rename.
    ++chosen;
  }
  // Released after the rename, when the directory no longer has a name that an opening store would
  // consider for removal.
  writing.reset();
  // Flushing the set's directory makes the rename itself durable. The version enters the index
  // after this has succeeded.
  if (::fsync(set_fd.get()) != 0) return std::unexpected(os_error(errno));
  versions.insert(chosen);
  return chosen;
}

// The name needs no component check here, because it reaches the disk only after matching an index
// key, and keys come from directory entries or from names that save has checked.
std::expected<LoadedFeatures, MlError> FsFeatureStoreBackend::load(std::string_view name,
                                                                   std::optional<std::uint64_t> version) {
  std::uint64_t chosen = 0;
  {
    internal::PoisonGuard guard(index_->mutex);
    if (guard.poisoned()) return std::unexpected(poisoned());
    auto set = index_->sets.find(name);
    if (set == index_->sets.end()) return std::unexpected(feature_set_missing(name));
    if (version) {
      if (!set->second.contains(*version)) return std::unexpected(feature_version_missing(name, *version));
      chosen = *version;
    } else {
      if (set->second.empty()) return std::unexpected(feature_set_empty(name));
      // The newest version is the one with the highest number, whatever the order in which
      // versions were saved.
      chosen = *set->second.rbegin();
    }
  }
  // The mutex is already released, so long reads do not hold up saves. A delete may therefore run
  // at the same time, and this load then fails with an error.
  auto dir = open_version_dir(name, chosen);
  if (!dir) return std::unexpected(std::move(dir.error()));
  UniqueFd dir_fd(*dir);
  auto matrix = read_feature_file(dir_fd.get());
  if (!matrix) return std::unexpected(std::move(matrix.error()));
  auto text = core::read_regular_file_at(dir_fd.get(), "metadata.json", kMaxMetadataBytes);
  if (!text) return std::unexpected(MlError::io(text.error()));
  auto metadata = core::read_feature_metadata(*text);
  if (!metadata) return std::unexpected(MlError::serialization(metadata.error().to_string()));
  // Every save writes the matrix's own shape: files of two shapes are a damaged version.
  if (metadata->row_count != matrix->rows || metadata->col_count != matrix->cols) {
    return std::unexpected(MlError::serialization(
        fmt::format("feature metadata does not match the feature file: metadata.json says {} x {}, "
                    "features.bin holds {} x {}",
                    metadata->row_count, metadata->col_count, matrix->rows, matrix->cols)));
  }
  return LoadedFeatures{std::move(*matrix), std::move(*metadata)};
}

// Returns what can be read: a set or version that fails to open or parse is left out without an
// error. The result is ordered by name and then by ascending version, as the index is. The mutex
// is held while the metadata files are read.
std::vector<FeatureSetInfo> FsFeatureStoreBackend::list() {
  internal::PoisonGuard guard(index_->mutex);
  std::vector<FeatureSetInfo> out;
  for (const auto& [name, versions] : index_->sets) {
    auto set_dir = open_set_dir(name);
    if (!set_dir) continue;
    UniqueFd set_fd(*set_dir);
    for (std::uint64_t v : versions) {
      UniqueFd version_fd(internal::open_directory_at(set_fd.get(), fmt::format("v{}", v).c_str()));
      if (version_fd.get() < 0) continue;
      auto text = core::read_regular_file_at(version_fd.get(), "metadata.json", kMaxMetadataBytes);
      if (!text) continue;
      auto metadata = core::read_feature_metadata(*text);
      if (!metadata) continue;
      out.push_back({name, v, std::move(*metadata)});
    }
  }
  return out;
}

// The two forms work in opposite order. Deleting a whole set drops it from the index first and
// then removes the files; deleting one version removes the files first and forgets the number
// afterwards, so it can be tried again if the removal fails.
std::expected<void, MlError> FsFeatureStoreBackend::delete_features(std::string_view name,
                                                                    std::optional<std::uint64_t> version) {
  if (!version) {
    {
      internal::PoisonGuard guard(index_->mutex);
      if (guard.poisoned()) return std::unexpected(poisoned());
      auto set = index_->sets.find(name);
      if (set == index_->sets.end()) return std::unexpected(feature_set_missing(name));
      // From here on new loads report the set as missing, even while its files are still being
      // removed without the mutex.
      index_->sets.erase(set);
    }
    // A link in the set's place is refused; below it, each directory is opened from
    // the one above and links are removed, never followed.
    const std::string component(name);
    if (internal::is_link_at(root_fd_->get(), component.c_str())) return std::unexpected(linked_set(name));
    if (int error = internal::remove_tree_at(root_fd_->get(), component.c_str()); error != 0) {
      return std::unexpected(os_error(error));
    }
    return {};
  }
  {
    internal::PoisonGuard guard(index_->mutex);
    if (guard.poisoned()) return std::unexpected(poisoned());
    auto set = index_->sets.find(name);
    if (set == index_->sets.end()) return std::unexpected(feature_set_missing(name));
    if (!set->second.contains(*version)) return std::unexpected(feature_version_missing(name, *version));
  }
  {
    auto set_dir = open_set_dir(name);
    // If the directory has vanished from disk, the work is already done and just the index entry
    // is left to clear.
    if (!set_dir && !is_missing(set_dir.error())) return std::unexpected(std::move(set_dir.error()));
    if (set_dir) {
      UniqueFd set_fd(*set_dir);
      const std::string entry = fmt::format("v{}", *version);
      if (internal::is_link_at(set_fd.get(), entry.c_str())) return std::unexpected(linked_version(name, *version));
      if (int error = internal::remove_tree_at(set_fd.get(), entry.c_str()); error != 0) {
        return std::unexpected(os_error(error));
      }
    }
  }
  bool emptied = false;
  {
    internal::PoisonGuard guard(index_->mutex);
    if (guard.poisoned()) return std::unexpected(poisoned());
    // Looked up again, because the mutex was released during the removal and another delete may
    // have dropped the set meanwhile.
    auto set = index_->sets.find(name);
    if (set != index_->sets.end()) {
      set->second.erase(*version);
      if (set->second.empty()) {
        index_->sets.erase(set);
        // Remembered so that the directory is removed after the mutex is released. That removal
        // fails on a directory with content, so a version saved in between is kept.
        emptied = true;
      }
    }
  }
  // Only when empty; a failure is no error.
  if (emptied) (void)::unlinkat(root_fd_->get(), std::string(name).c_str(), AT_REMOVEDIR);
  return {};
}

// Answers from the index without touching the disk. An unknown set is not an error here but gives
// an empty optional, just like a set without versions.
std::expected<std::optional<std::uint64_t>, MlError> FsFeatureStoreBackend::latest_version(std::string_view name) {
  internal::PoisonGuard guard(index_->mutex);
  if (guard.poisoned()) return std::unexpected(poisoned());
  auto set = index_->sets.find(name);
  if (set == index_->sets.end() || set->second.empty()) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(*set->second.rbegin());
}

}  // namespace rudivir::ml
