/*
 * Stores numbered versions of models on disk, one directory per model, where each version is a
 * model file with a small JSON sidecar for its stage and tags. Nothing is cached: calls scan the
 * directory, and the model file alone decides whether a version exists. Methods that change
 * something take the in-process mutex first, then open the model's directory, then take the lock
 * file in it, which holds off other processes. Reading methods take neither, and rely on files
 * being renamed into place complete. Stage and tag changes share one read, change and rewrite
 * routine.
 */
#include "ml/engine/fs_registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "core/debug_text.h"
#include "core/file_read.h"
#include "core/json_writer.h"
#include "core/record.h"
#include "ml/core/durable_file.h"
#include "ml/core/internal/artifact_head.h"
#include "ml/engine/internal/directory_lock.h"
#include "ml/engine/internal/poison_mutex.h"
#include "ml/engine/internal/store_dir.h"
#include "utf8/utf8.h"

// Tells the JSON reader which keys fill which members. It must come before parse_fs_version_meta,
// which uses it. fs_version_meta_text writes the same two keys by hand, so a new field has to be
// added in both places.
template <>
struct rudivir::core::RecordTraits<rudivir::ml::FsVersionMeta> {
  using R = rudivir::ml::FsVersionMeta;
  static constexpr std::string_view name = "FsVersionMeta";
  static constexpr auto fields = std::make_tuple(field("stage", &R::stage), field("tags", &R::tags));
};

namespace rudivir::ml {
namespace {

namespace fs = std::filesystem;

// 16 * 1048576 = 16777216 bytes. A larger sidecar counts as unreadable, and read_sidecar then
// returns a default one.
constexpr std::uint64_t kMaxSidecarBytes = 16u << 20;

// Each method that takes a model name checks it here before touching the disk. A slash or ".."
// would leave the root, and an embedded NUL would cut the name short as a C string.
bool is_plain_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

MlError bad_name(std::string_view name) {
  return MlError::invalid_input("invalid model name '" + std::string(name) +
                                "': must be a single path component (not empty, no '/', not '.' or '..')");
}

MlError poisoned() {
  return MlError::invalid_input(std::string("registry lock poisoned: ") + internal::kPoisonedLockDetail);
}

// Accepts plain decimal digits without a sign: "4294967295" is the largest accepted text and
// "4294967296" gives nothing.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so value is at most 4294967295 before the next multiplication and
    // the 64-bit product cannot overflow.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// The path goes into the message alone; the error code is kept as it is, so callers can still
// compare it.
MlError io_at(int error, const fs::path& path) {
  const std::error_code code(error, std::system_category());
  return MlError::io(code, code.message() + " at path " + core::debug_str(path.native()));
}

std::string model_file_name(std::uint32_t version) { return std::to_string(version) + ".tmlf"; }
// The last extension is "json", so scan_versions_at does not mistake a sidecar for a version.
std::string sidecar_file_name(std::uint32_t version) { return std::to_string(version) + ".meta.json"; }

// The name itself, never what a link there leads to: a link is no version.
bool exists_at(int dir_fd, const std::string& name) {
  struct stat info {};
  return ::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(info.st_mode);
}

// A sidecar that cannot be read or parsed is a fresh one.
FsVersionMeta read_sidecar(int dir_fd, std::uint32_t version) {
  auto text = core::read_regular_file_at(dir_fd, sidecar_file_name(version).c_str(), kMaxSidecarBytes);
  if (!text) return {};
  return parse_fs_version_meta(*text).value_or(FsVersionMeta{});
}

MlError linked_model(std::string_view name) {
  return MlError::invalid_input("model directory '" + std::string(name) +
                                "' is a symbolic link: the registry does not follow links");
}

// A stage text that does not parse counts as Development, so an unknown word in a sidecar does not
// make the version unusable.
ModelStage stage_of(const FsVersionMeta& meta) {
  return parse_model_stage(meta.stage).value_or(ModelStage::Development);
}


// The sidecar holds tags as a list, while the entry holds them as a set: repeated tags collapse
// and the order becomes alphabetical.
ModelEntry entry_of(std::uint32_t version, const FsVersionMeta& meta, ModelArtifact artifact) {
  return {version, stage_of(meta), std::set<std::string>(meta.tags.begin(), meta.tags.end()), std::move(artifact)};
}

}  // namespace

std::string fs_version_meta_text(const FsVersionMeta& meta) {
  std::string out;
  core::JsonWriter w(out, /*pretty=*/true);
  w.begin_object();
  w.key("stage");
  w.string(meta.stage);
  w.key("tags");
  w.begin_array();
  for (const std::string& tag : meta.tags) w.string(tag);
  w.end_array();
  w.end_object();
  return out;
}

std::optional<FsVersionMeta> parse_fs_version_meta(std::string_view text) {
  const std::string_view trimmed = utf8::trim_white_space_start(text);
  // Anything that does not begin with an object brace is refused before the record reader sees it.
  // Trimming serves this test alone; the reader gets the untrimmed text.
  if (trimmed.empty() || trimmed.front() != '{') return std::nullopt;
  auto meta = core::record_from_json<FsVersionMeta>(text);
  if (!meta) return std::nullopt;
  return std::move(*meta);
}

namespace {

// The version numbers of the model directory `dir_fd`, ascending: the files named
// <u32>.tmlf (other files ignored, and links, wherever they lead).
std::expected<std::vector<std::uint32_t>, MlError> scan_versions_at(int dir_fd) {
  auto entries = internal::list_directory_at(dir_fd);
  if (!entries) return std::unexpected(MlError::io(std::error_code(entries.error(), std::system_category())));
  std::vector<std::uint32_t> versions;
  for (const internal::DirectoryEntry& entry : *entries) {
    if (entry.is_link) continue;
    const std::string& file = entry.name;
    // Splits at the last dot, so "3.old.tmlf" leaves the stem "3.old", which is no number and is
    // skipped. A name that is nothing but ".tmlf" is skipped by the dot == 0 test.
    const std::size_t dot = file.rfind('.');
    if (dot == std::string::npos || dot == 0 || std::string_view(file).substr(dot + 1) != "tmlf") continue;
    if (auto v = parse_u32(std::string_view(file).substr(0, dot))) versions.push_back(*v);
  }
  // Directory order is arbitrary, and callers take back() as the newest version.
  std::sort(versions.begin(), versions.end());
  // Two files can give the same number, for example "7.tmlf" and "007.tmlf". The sort above puts
  // such duplicates side by side, which std::unique needs.
  versions.erase(std::unique(versions.begin(), versions.end()), versions.end());
  return versions;
}

}  // namespace

// Takes ownership of root_fd, against which the model directories are resolved for the object's
// whole life.
FsRegistryBackend::FsRegistryBackend(fs::path root, int root_fd, std::shared_ptr<internal::DirectoryMutex> mutex)
    : root_(std::move(root)), root_fd_(std::make_unique<UniqueFd>(root_fd)), mutex_(std::move(mutex)) {}

// Defined where UniqueFd is a complete type, which the unique_ptr member needs in order to delete
// it.
FsRegistryBackend::~FsRegistryBackend() = default;

std::expected<std::unique_ptr<FsRegistryBackend>, MlError> FsRegistryBackend::open(fs::path root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(MlError::io(ec));
  if (!fs::is_directory(root, ec)) return std::unexpected(MlError::io(std::make_error_code(std::errc::not_a_directory)));
  // Model directories are reached from this descriptor of the root, so a link
  // planted under a model's name cannot lead a write or a removal elsewhere.
  const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return std::unexpected(io_at(errno, root));
  // Has to be fetched before the next statement moves root away.
  auto mutex = internal::directory_mutex(root);
  return std::unique_ptr<FsRegistryBackend>(new FsRegistryBackend(std::move(root), root_fd, std::move(mutex)));
}

// The caller supplies the error for a missing directory, since its meaning differs: get reports an
// unknown model, delete_version an unknown version, and register_model an I/O error. A link and
// other failures are reported the same way for all callers. The returned descriptor belongs to the
// caller.
std::expected<int, MlError> FsRegistryBackend::open_model_dir(std::string_view name, const MlError& missing) const {
  const std::string component(name);
  const int fd = internal::open_directory_at(root_fd_->get(), component.c_str());
  if (fd >= 0) return fd;
  if (errno == ENOENT) return std::unexpected(missing);
  if (errno == ELOOP) return std::unexpected(linked_model(name));
  return std::unexpected(io_at(errno, root_ / component));
}

// Reports a timed-out wait for the in-process mutex in the same form as one for the lock file,
// with a flag telling the two apart.
MlError FsRegistryBackend::locked_in_process(std::string_view name) const {
  return internal::lock_error(EWOULDBLOCK, root_ / std::string(name) / internal::kLockFileName, internal::kLockWait,
                              /*in_process=*/true);
}

// The callers pass what is left of the wait after taking the in-process mutex, so both locks
// together share one time limit.
std::expected<internal::FileLock, MlError> FsRegistryBackend::lock_model_dir(int dir_fd, std::string_view name,
                                                                             std::chrono::milliseconds wait) const {
  auto lock = internal::FileLock::acquire(dir_fd, internal::kLockFileName, wait);
  if (!lock) {
    return std::unexpected(internal::lock_error(lock.error(), root_ / std::string(name) / internal::kLockFileName));
  }
  return std::move(*lock);
}

// The slow part, writing and flushing the model, happens under the in-process mutex alone. The
// lock file is taken just for the renames, so other processes are not held up by a large model.
// The number found by the scan is therefore a first guess that the final loop may raise.
std::expected<std::uint32_t, MlError> FsRegistryBackend::register_model(std::string_view name,
                                                                        const ModelArtifact& artifact) {
  if (!is_plain_component(name)) return std::unexpected(bad_name(name));
  auto guard = internal::DirectoryGuard::acquire(*mutex_);
  if (!guard) return std::unexpected(locked_in_process(name));
  if (guard->poisoned()) return std::unexpected(poisoned());
  const std::string component(name);
  const fs::path dir = root_ / component;
  // An existing directory is the usual case. If a link holds the name, mkdirat reports EEXIST too
  // and open_model_dir refuses it.
  if (::mkdirat(root_fd_->get(), component.c_str(), 0777) != 0 && errno != EEXIST) {
    return std::unexpected(io_at(errno, dir));
  }
  // The directory was just created or found, so its absence now means that something removed it in
  // between, which is reported as an I/O error.
  auto opened = open_model_dir(name, MlError::io(std::make_error_code(std::errc::no_such_file_or_directory)));
  if (!opened) return std::unexpected(std::move(opened.error()));
  UniqueFd dir_fd(*opened);
  auto versions = scan_versions_at(dir_fd.get());
  if (!versions) return std::unexpected(std::move(versions.error()));
  // Kept in 64 bits so that a highest version of 4294967295 gives 4294967296, which the loop below
  // refuses, instead of wrapping to 0.
  std::uint64_t version = versions->empty() ? 1 : std::uint64_t{versions->back()} + 1;
  // The model's bytes go from where they lie, after the encoded fields.
  const std::vector<std::uint8_t> head = internal::encode_artifact_head(artifact);
  const std::span<const std::uint8_t> parts[] = {head, artifact.model_bytes.span()};
  auto model = StagedFile::write(dir_fd.get(), dir, parts);
  if (!model) return std::unexpected(std::move(model.error()));
  // The fresh sidecar reads the same as a missing or broken one, so its content need
  // not reach the disk before the rename: two flushes per version, the model file's
  // and the directory's. Both run on this thread: handing the model file's flush to
  // another one, to write the few bytes of the sidecar meanwhile, costs more in
  // waking and waiting than it overlaps.
  const std::string fresh = fs_version_meta_text(FsVersionMeta{});
  const std::span<const std::uint8_t> fresh_parts[] = {
      std::span(reinterpret_cast<const std::uint8_t*>(fresh.data()), fresh.size())};
  auto sidecar = StagedFile::write(dir_fd.get(), dir, fresh_parts);
  // The model's bytes must be on disk before its rename; otherwise a crash could leave a version
  // name with incomplete content.
  if (::fsync(model->fd()) != 0) {
    return std::unexpected(MlError::io(std::error_code(errno, std::system_category())));
  }
  // A failed sidecar write stops the registration here, before any file has its final name.
  if (!sidecar) return std::unexpected(std::move(sidecar.error()));
  // From the model file's rename to the sidecar's, another process's tag or stage
  // change of the new version would be replaced by the fresh sidecar: the lock
  // keeps those out meanwhile.
  auto lock = lock_model_dir(dir_fd.get(), name, guard->remaining_wait());
  if (!lock) return std::unexpected(std::move(lock.error()));
  for (;; ++version) {
    if (version > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(MlError::invalid_input("model '" + std::string(name) +
                                                    "' has used every version number (4294967295)"));
    }
    const auto v = static_cast<std::uint32_t>(version);
    // NoReplace makes claiming the number atomic. If the scan found 4 as the highest and another
    // process has published 5 since, this attempt fails with file_exists and the loop goes on to
    // 6.
    if (auto published = model->publish(model_file_name(v), Publish::NoReplace); !published) {
      // Another process published this number first: take the next one.
      if (published.error().kind() == MlError::Kind::Io && published.error().code() == std::errc::file_exists) continue;
      return std::unexpected(std::move(published.error()));
    }
    // The directory's flush makes both renames durable; a failed sidecar rename
    // leaves the model file, whose rename is made durable all the same.
    auto meta = sidecar->publish(sidecar_file_name(v), Publish::Replace);
    // The flush runs, and its errno is saved, before the sidecar's result is looked at.
    const int synced = ::fsync(dir_fd.get()) == 0 ? 0 : errno;
    if (!meta) return std::unexpected(std::move(meta.error()));
    if (synced != 0) return std::unexpected(io_at(synced, dir));
    return v;
  }
}

// Takes no lock. Without a version the highest number is used; a directory that exists but holds
// no model file gives a different error from an unknown model.
std::expected<ModelEntry, MlError> FsRegistryBackend::get(std::string_view name, std::optional<std::uint32_t> version) {
  if (!is_plain_component(name)) return std::unexpected(bad_name(name));
  auto opened = open_model_dir(name, model_not_found(name));
  if (!opened) return std::unexpected(std::move(opened.error()));
  UniqueFd dir_fd(*opened);
  std::uint32_t wanted = 0;
  if (version) {
    wanted = *version;
  } else {
    auto versions = scan_versions_at(dir_fd.get());
    if (!versions) return std::unexpected(std::move(versions.error()));
    if (versions->empty()) return std::unexpected(MlError::invalid_input("model '" + std::string(name) + "' has no versions"));
    wanted = versions->back();
  }
  // Turns a missing file into a clear version-not-found error. It also covers a link and a file
  // deleted since the scan.
  if (!exists_at(dir_fd.get(), model_file_name(wanted))) return std::unexpected(model_version_not_found(name, wanted));
  auto artifact = load_artifact_at(dir_fd.get(), model_file_name(wanted).c_str());
  if (!artifact) return std::unexpected(std::move(artifact.error()));
  return entry_of(wanted, read_sidecar(dir_fd.get(), wanted), std::move(*artifact));
}

// Gives each model with its highest version. Models that cannot be opened or have no versions are
// left out, and a root that cannot be listed gives an empty result rather than an error.
std::vector<std::pair<std::string, std::uint32_t>> FsRegistryBackend::list() {
  std::vector<std::pair<std::string, std::uint32_t>> out;
  auto entries = internal::list_directory_at(root_fd_->get());
  if (!entries) return out;
  for (const internal::DirectoryEntry& entry : *entries) {
    // A link is not a model, wherever it leads.
    if (!entry.is_directory || !utf8::is_valid(entry.name)) continue;
    UniqueFd dir_fd(internal::open_directory_at(root_fd_->get(), entry.name.c_str()));
    if (dir_fd.get() < 0) continue;
    auto versions = scan_versions_at(dir_fd.get());
    if (!versions || versions->empty()) continue;
    out.emplace_back(entry.name, versions->back());
  }
  // Directory listings have no fixed order; sorting by name makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// Removes the model file before the sidecar. If it stops between the two, the version is already
// gone and the sidecar is ignored; the other way round, a living version would lose its stage and
// tags. The model's directory stays, even when its last version goes.
std::expected<void, MlError> FsRegistryBackend::delete_version(std::string_view name, std::uint32_t version) {
  if (!is_plain_component(name)) return std::unexpected(bad_name(name));
  auto guard = internal::DirectoryGuard::acquire(*mutex_);
  if (!guard) return std::unexpected(locked_in_process(name));
  if (guard->poisoned()) return std::unexpected(poisoned());
  auto opened = open_model_dir(name, model_version_not_found(name, version));
  if (!opened) return std::unexpected(std::move(opened.error()));
  UniqueFd dir_fd(*opened);
  auto lock = lock_model_dir(dir_fd.get(), name, guard->remaining_wait());
  if (!lock) return std::unexpected(std::move(lock.error()));
  const std::string file = model_file_name(version);
  // Checked under the lock, because another process may have deleted the version while this call
  // was waiting.
  if (!exists_at(dir_fd.get(), file)) return std::unexpected(model_version_not_found(name, version));
  if (::unlinkat(dir_fd.get(), file.c_str(), 0) != 0) {
    return std::unexpected(io_at(errno, root_ / std::string(name) / file));
  }
  (void)::unlinkat(dir_fd.get(), sidecar_file_name(version).c_str(), 0);  // a sidecar left behind is harmless
  return {};
}

// A model directory without versions gives an empty list, while a missing directory is an error.
std::expected<std::vector<std::uint32_t>, MlError> FsRegistryBackend::list_versions(std::string_view name) {
  if (!is_plain_component(name)) return std::unexpected(bad_name(name));
  auto opened = open_model_dir(name, model_not_found(name));
  if (!opened) return std::unexpected(std::move(opened.error()));
  UniqueFd dir_fd(*opened);
  return scan_versions_at(dir_fd.get());
}

// Both locks are held from the read to the write, so two changes to the same version cannot
// overwrite each other. The callable edits the metadata in place and returns an error to refuse,
// or nothing to go ahead. As a template defined here, it can be used just by the methods in this
// source file.
template <typename Change>
std::expected<void, MlError> FsRegistryBackend::update_sidecar(std::string_view name, std::uint32_t version,
                                                               Change&& change) {
  if (!is_plain_component(name)) return std::unexpected(bad_name(name));
  auto guard = internal::DirectoryGuard::acquire(*mutex_);
  if (!guard) return std::unexpected(locked_in_process(name));
  if (guard->poisoned()) return std::unexpected(poisoned());
  auto opened = open_model_dir(name, model_version_not_found(name, version));
  if (!opened) return std::unexpected(std::move(opened.error()));
  UniqueFd dir_fd(*opened);
  auto lock = lock_model_dir(dir_fd.get(), name, guard->remaining_wait());
  if (!lock) return std::unexpected(std::move(lock.error()));
  // Without this check, a change to an unknown version would leave a sidecar with no model.
  if (!exists_at(dir_fd.get(), model_file_name(version))) {
    return std::unexpected(model_version_not_found(name, version));
  }
  FsVersionMeta meta = read_sidecar(dir_fd.get(), version);
  // A refusal returns before anything is written, so the old sidecar stays as it was.
  if (std::optional<MlError> refused = change(meta)) return std::unexpected(std::move(*refused));
  const std::string text = fs_version_meta_text(meta);
  const std::span<const std::uint8_t> parts[] = {
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())};
  return write_file_durably_at(dir_fd.get(), root_ / std::string(name), sidecar_file_name(version), parts);
}

std::expected<void, MlError> FsRegistryBackend::set_stage(std::string_view name, std::uint32_t version,
                                                          ModelStage stage) {
  // The transition is checked inside the callable, against the stage read under the lock, not
  // against one that the caller saw earlier.
  return update_sidecar(name, version, [&](FsVersionMeta& meta) -> std::optional<MlError> {
    if (auto refused = check_stage_transition(stage_of(meta), stage)) return refused;
    meta.stage = std::string(stage_name(stage));
    return std::nullopt;
  });
}

// Finds the newest version in the given stage. No match is an empty optional, not an error.
std::expected<std::optional<ModelEntry>, MlError> FsRegistryBackend::get_by_stage(std::string_view name,
                                                                                 ModelStage stage) {
  if (!is_plain_component(name)) return std::unexpected(bad_name(name));
  auto opened = open_model_dir(name, model_not_found(name));
  if (!opened) return std::unexpected(std::move(opened.error()));
  UniqueFd dir_fd(*opened);
  auto versions = scan_versions_at(dir_fd.get());
  if (!versions) return std::unexpected(std::move(versions.error()));
  // Goes from the highest number down, so if versions 1 and 3 both have the stage, 3 is returned.
  // Model files are loaded for the match alone; the others cost one sidecar read each.
  for (auto it = versions->rbegin(); it != versions->rend(); ++it) {
    FsVersionMeta meta = read_sidecar(dir_fd.get(), *it);
    if (stage_of(meta) != stage) continue;
    auto artifact = load_artifact_at(dir_fd.get(), model_file_name(*it).c_str());
    // A matching version that fails to load ends the search with its error; an older one is not
    // returned in its place.
    if (!artifact) return std::unexpected(std::move(artifact.error()));
    return std::optional<ModelEntry>(entry_of(*it, meta, std::move(*artifact)));
  }
  return std::optional<ModelEntry>();
}

std::expected<void, MlError> FsRegistryBackend::add_tag(std::string_view name, std::uint32_t version,
                                                        std::string_view tag) {
  return update_sidecar(name, version, [&](FsVersionMeta& meta) -> std::optional<MlError> {
    // Adding a tag that is already there succeeds and keeps the list free of a duplicate, though
    // the sidecar is written again.
    if (std::find(meta.tags.begin(), meta.tags.end(), tag) == meta.tags.end()) meta.tags.emplace_back(tag);
    return std::nullopt;
  });
}

std::expected<void, MlError> FsRegistryBackend::remove_tag(std::string_view name, std::uint32_t version,
                                                           std::string_view tag) {
  return update_sidecar(name, version, [&](FsVersionMeta& meta) -> std::optional<MlError> {
    // Removes each equal entry, so a list with repeated tags is cleared of them all. A tag that is
    // not there is no error.
    std::erase(meta.tags, tag);
    return std::nullopt;
  });
}

}  // namespace rudivir::ml
