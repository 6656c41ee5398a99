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
#include "utf8/utf8.h"

template <>
struct rudivir::core::RecordTraits<rudivir::ml::FsVersionMeta> {
  using R = rudivir::ml::FsVersionMeta;
  static constexpr std::string_view name = "FsVersionMeta";
  static constexpr auto fields = std::make_tuple(field("stage", &R::stage), field("tags", &R::tags));
};

namespace rudivir::ml {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMaxSidecarBytes = 16u << 20;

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

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

fs::path model_file(const fs::path& dir, std::uint32_t version) { return dir / (std::to_string(version) + ".tmlf"); }
fs::path sidecar_file(const fs::path& dir, std::uint32_t version) {
  return dir / (std::to_string(version) + ".meta.json");
}

MlError io_at(int error, const fs::path& path) {
  const std::error_code code(error, std::system_category());
  return MlError::io(code, code.message() + " at path " + core::debug_str(path.native()));
}

bool path_exists(const fs::path& p) {
  struct stat info {};
  return ::stat(p.c_str(), &info) == 0;
}

// A sidecar that cannot be read or parsed is a fresh one.
FsVersionMeta read_sidecar(const fs::path& path) {
  auto text = core::read_regular_file(path.native(), kMaxSidecarBytes);
  if (!text) return {};
  return parse_fs_version_meta(*text).value_or(FsVersionMeta{});
}

ModelStage stage_of(const FsVersionMeta& meta) {
  return parse_model_stage(meta.stage).value_or(ModelStage::Development);
}

std::expected<void, MlError> write_sidecar(const fs::path& path, const FsVersionMeta& meta,
                                           const DurableWrite& options = {}) {
  return write_file_durably(path, fs_version_meta_text(meta), options);
}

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
  if (trimmed.empty() || trimmed.front() != '{') return std::nullopt;
  auto meta = core::record_from_json<FsVersionMeta>(text);
  if (!meta) return std::nullopt;
  return std::move(*meta);
}

std::expected<std::vector<std::uint32_t>, MlError> scan_versions(const fs::path& model_dir) {
  std::error_code ec;
  fs::directory_iterator it(model_dir, ec);
  if (ec) return std::unexpected(MlError::io(ec));
  std::vector<std::uint32_t> versions;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(MlError::io(ec));
    const std::string file = it->path().filename().native();
    const std::size_t dot = file.rfind('.');
    if (dot == std::string::npos || dot == 0 || std::string_view(file).substr(dot + 1) != "tmlf") continue;
    if (auto v = parse_u32(std::string_view(file).substr(0, dot))) versions.push_back(*v);
  }
  if (ec) return std::unexpected(MlError::io(ec));
  std::sort(versions.begin(), versions.end());
  versions.erase(std::unique(versions.begin(), versions.end()), versions.end());
  return versions;
}

FsRegistryBackend::FsRegistryBackend(fs::path root, std::shared_ptr<internal::PoisonMutex> mutex)
    : root_(std::move(root)), mutex_(std::move(mutex)) {}

FsRegistryBackend::~FsRegistryBackend() = default;

std::expected<std::unique_ptr<FsRegistryBackend>, MlError> FsRegistryBackend::open(fs::path root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(MlError::io(ec));
  if (!fs::is_directory(root, ec)) return std::unexpected(MlError::io(std::make_error_code(std::errc::not_a_directory)));
  auto mutex = internal::directory_mutex(root);
  return std::unique_ptr<FsRegistryBackend>(new FsRegistryBackend(std::move(root), std::move(mutex)));
}

std::expected<std::uint32_t, MlError> FsRegistryBackend::register_model(std::string_view name,
                                                                        const ModelArtifact& artifact) {
  if (!is_plain_component(name)) return std::unexpected(bad_name(name));
  internal::PoisonGuard guard(*mutex_);
  if (guard.poisoned()) return std::unexpected(poisoned());
  const fs::path dir = root_ / std::string(name);
  std::uint64_t version = 1;
  if (path_exists(dir)) {
    auto versions = scan_versions(dir);
    if (!versions) return std::unexpected(std::move(versions.error()));
    if (!versions->empty()) version = std::uint64_t{versions->back()} + 1;
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(MlError::io(ec));
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) return std::unexpected(io_at(errno, dir));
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
  if (::fsync(model->fd()) != 0) {
    return std::unexpected(MlError::io(std::error_code(errno, std::system_category())));
  }
  if (!sidecar) return std::unexpected(std::move(sidecar.error()));
  for (;; ++version) {
    if (version > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(MlError::invalid_input("model '" + std::string(name) +
                                                    "' has used every version number (4294967295)"));
    }
    const auto v = static_cast<std::uint32_t>(version);
    if (auto published = model->publish(model_file(dir, v).filename().native(), Publish::NoReplace); !published) {
      // Another process published this number first: take the next one.
      if (published.error().kind() == MlError::Kind::Io && published.error().code() == std::errc::file_exists) continue;
      return std::unexpected(std::move(published.error()));
    }
    // The directory's flush makes both renames durable; a failed sidecar rename
    // leaves the model file, whose rename is made durable all the same.
    auto meta = sidecar->publish(sidecar_file(dir, v).filename().native(), Publish::Replace);
    const int synced = ::fsync(dir_fd.get()) == 0 ? 0 : errno;
    if (!meta) return std::unexpected(std::move(meta.error()));
    if (synced != 0) return std::unexpected(io_at(synced, dir));
    return v;
  }
}

std::expected<ModelEntry, MlError> FsRegistryBackend::get(std::string_view name, std::optional<std::uint32_t> version) {
  if (!is_plain_component(name)) return std::unexpected(bad_name(name));
  const fs::path dir = root_ / std::string(name);
  if (!path_exists(dir)) return std::unexpected(model_not_found(name));
  std::uint32_t wanted = 0;
  if (version) {
    wanted = *version;
  } else {
    auto versions = scan_versions(dir);
    if (!versions) return std::unexpected(std::move(versions.error()));
    if (versions->empty()) return std::unexpected(MlError::invalid_input("model '" + std::string(name) + "' has no versions"));
    wanted = versions->back();
  }
  const fs::path file = model_file(dir, wanted);
  if (!path_exists(file)) return std::unexpected(model_version_not_found(name, wanted));
  auto artifact = load_artifact(file);
  if (!artifact) return std::unexpected(std::move(artifact.error()));
  return entry_of(wanted, read_sidecar(sidecar_file(dir, wanted)), std::move(*artifact));
}

std::vector<std::pair<std::string, std::uint32_t>> FsRegistryBackend::list() {
  std::vector<std::pair<std::string, std::uint32_t>> out;
  std::error_code ec;
  fs::directory_iterator it(root_, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;  // follows links
    const std::string name = it->path().filename().native();
    if (!utf8::is_valid(name)) continue;
    auto versions = scan_versions(it->path());
    if (!versions || versions->empty()) continue;
    out.emplace_back(name, versions->back());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::expected<void, MlError> FsRegistryBackend::delete_version(std::string_view name, std::uint32_t version) {
  if (!is_plain_component(name)) return std::unexpected(bad_name(name));
  internal::PoisonGuard guard(*mutex_);
  if (guard.poisoned()) return std::unexpected(poisoned());
  const fs::path dir = root_ / std::string(name);
  const fs::path file = model_file(dir, version);
  if (!path_exists(file)) return std::unexpected(model_version_not_found(name, version));
  std::error_code ec;
  fs::remove(file, ec);
  if (ec) return std::unexpected(MlError::io(ec));
  fs::remove(sidecar_file(dir, version), ec);  // a sidecar left behind is harmless
  return {};
}

std::expected<std::vector<std::uint32_t>, MlError> FsRegistryBackend::list_versions(std::string_view name) {
  if (!is_plain_component(name)) return std::unexpected(bad_name(name));
  const fs::path dir = root_ / std::string(name);
  if (!path_exists(dir)) return std::unexpected(model_not_found(name));
  return scan_versions(dir);
}

template <typename Change>
std::expected<void, MlError> FsRegistryBackend::update_sidecar(std::string_view name, std::uint32_t version,
                                                               Change&& change) {
  if (!is_plain_component(name)) return std::unexpected(bad_name(name));
  internal::PoisonGuard guard(*mutex_);
  if (guard.poisoned()) return std::unexpected(poisoned());
  const fs::path dir = root_ / std::string(name);
  if (!path_exists(model_file(dir, version))) return std::unexpected(model_version_not_found(name, version));
  const fs::path path = sidecar_file(dir, version);
  FsVersionMeta meta = read_sidecar(path);
  if (std::optional<MlError> refused = change(meta)) return std::unexpected(std::move(*refused));
  return write_sidecar(path, meta);
}

std::expected<void, MlError> FsRegistryBackend::set_stage(std::string_view name, std::uint32_t version,
                                                          ModelStage stage) {
  return update_sidecar(name, version, [&](FsVersionMeta& meta) -> std::optional<MlError> {
    if (auto refused = check_stage_transition(stage_of(meta), stage)) return refused;
    meta.stage = std::string(stage_name(stage));
    return std::nullopt;
  });
}

std::expected<std::optional<ModelEntry>, MlError> FsRegistryBackend::get_by_stage(std::string_view name,
                                                                                 ModelStage stage) {
  if (!is_plain_component(name)) return std::unexpected(bad_name(name));
  const fs::path dir = root_ / std::string(name);
  if (!path_exists(dir)) return std::unexpected(model_not_found(name));
  auto versions = scan_versions(dir);
  if (!versions) return std::unexpected(std::move(versions.error()));
  for (auto it = versions->rbegin(); it != versions->rend(); ++it) {
    FsVersionMeta meta = read_sidecar(sidecar_file(dir, *it));
    if (stage_of(meta) != stage) continue;
    auto artifact = load_artifact(model_file(dir, *it));
    if (!artifact) return std::unexpected(std::move(artifact.error()));
    return std::optional<ModelEntry>(entry_of(*it, meta, std::move(*artifact)));
  }
  return std::optional<ModelEntry>();
}

std::expected<void, MlError> FsRegistryBackend::add_tag(std::string_view name, std::uint32_t version,
                                                        std::string_view tag) {
  return update_sidecar(name, version, [&](FsVersionMeta& meta) -> std::optional<MlError> {
    if (std::find(meta.tags.begin(), meta.tags.end(), tag) == meta.tags.end()) meta.tags.emplace_back(tag);
    return std::nullopt;
  });
}

std::expected<void, MlError> FsRegistryBackend::remove_tag(std::string_view name, std::uint32_t version,
                                                           std::string_view tag) {
  return update_sidecar(name, version, [&](FsVersionMeta& meta) -> std::optional<MlError> {
    std::erase(meta.tags, tag);
    return std::nullopt;
  });
}

}  // namespace rudivir::ml
