/*
 * Writes a model description as a JSON document to a path that must lie under one of the caller's
 * allowed directories. A registry lookup or an artifact is first reduced to a model holding only
 * metadata, then takes the same route as a full model. That route checks limits, splits and
 * resolves the path without creating anything, compares the result with the allowed roots, and
 * only then builds the text and writes it. The write reopens the resolved directory name by name,
 * so the location that was compared is the one that gets used.
 */
#include "ml/engine/onnx_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <span>
#include <system_error>

#include "core/json_writer.h"
#include "core/log.h"
#include "ml/core/durable_file.h"
#include "ml/engine/model_registry.h"
#include "utf8/utf8.h"

namespace rudivir::ml {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "rudivir_ml::engine::onnx";

MlError refusal(std::string_view text) { return MlError::invalid_input("onnx export: " + std::string(text)); }

// Takes the errno value as an argument; callers read it straight after the failed call, before
// another call can change it.
MlError os_error(int error) { return MlError::io(std::error_code(error, std::system_category())); }

// ---- the document ------------------------------------------------------------

void write_shape(core::JsonWriter& w, const std::vector<std::int64_t>& shape) {
  w.begin_array();
  for (std::int64_t d : shape) w.i64(d);
  w.end_array();
}

void write_floats(core::JsonWriter& w, std::span<const double> values) {
  w.begin_array();
  for (double v : values) w.f64(v);
  w.end_array();
}

void write_value_infos(core::JsonWriter& w, const std::vector<OnnxValueInfo>& infos) {
  w.begin_array();
  for (const OnnxValueInfo& info : infos) {
    w.begin_object();
    w.key("name");
    w.string(info.name);
    w.key("elem_type");
    w.string(info.elem_type);
    w.key("shape");
    write_shape(w, info.shape);
    w.end_object();
  }
  w.end_array();
}

// Writes an object with one key that names the stored type, so a reader can tell the kinds apart:
// the double 0.5 becomes {"Float": 0.5}. The last branch takes whatever the earlier ones did not
// match, so a new alternative in the variant needs its own branch above it.
void write_attribute(core::JsonWriter& w, const OnnxAttribute& attribute) {
  w.begin_object();
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, double>) {
          w.key("Float");
          w.f64(v);
        } else if constexpr (std::is_same_v<T, std::vector<std::int64_t>>) {
          w.key("Ints");
          write_shape(w, v);
        } else if constexpr (std::is_same_v<T, std::vector<double>>) {
          w.key("Floats");
          write_floats(w, v);
        } else {
          w.key("String");
          w.string(v);
        }
      },
      attribute);
  w.end_object();
}

// ---- the path ------------------------------------------------------------------

// The path's components as the platform's path parser gives them: separators
// repeated or trailing are dropped, "." is kept only at the start of a relative
// path, ".." is kept.
struct Components {
  bool absolute = false;
  std::vector<std::string_view> parts;
};

// The parts are views into the argument, which must outlive the result. "/a//./b/" gives an
// absolute path with a and b, while "./x" keeps both "." and x.
Components split(std::string_view path) {
  Components out;
  out.absolute = !path.empty() && path.front() == '/';
  std::size_t i = 0;
  // The bound includes path.size() so that an empty path or a trailing slash is handled as one
  // more empty part, which is then dropped. Moving to end + 1 after the last part ends the loop.
  while (i <= path.size()) {
    const std::size_t end = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, end - i);
    if (!part.empty() && !(part == "." && (out.absolute || i != 0))) out.parts.push_back(part);
    i = end + 1;
  }
  return out;
}

bool is_name(std::string_view part) { return part != "." && part != ".."; }

// Compares whole components, not characters, so /data/out2 does not lie under /data/out. A path
// lies under itself. Nothing is resolved here, so both arguments must already be free of ".." and
// links for the answer to hold.
bool lies_under(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

bool has_export_extension(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string extension(file_name.substr(dot + 1));
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension == "tmlx" || extension == "onnx";
}

struct ResolvedTarget {
  fs::path existing;                  // canonical, an existing directory
  std::vector<std::string> missing;   // plain names to create below it
  std::string file_name;
  fs::path destination;               // existing / missing... / file_name
  std::optional<fs::path> link_resolution;  // where a link at the destination leads
};

// Walks the parent components one at a time, keeping out.existing canonical after each step, and
// collects names that do not exist yet instead of creating them. The path must have at least one
// part, because the last one is taken as the file name; export_to_onnx checks this first.
std::expected<ResolvedTarget, MlError> resolve_target(const Components& path) {
  ResolvedTarget out;
  std::error_code ec;
  out.existing = fs::canonical(path.absolute ? fs::path("/") : fs::path("."), ec);
  if (ec) return std::unexpected(MlError::io(ec));
  const std::span<const std::string_view> parent(path.parts.data(), path.parts.size() - 1);
  for (std::string_view part : parent) {
    // Below a missing directory nothing can exist, so the remaining parts are collected without
    // asking the file system.
    if (!out.missing.empty()) {
      if (part == ".") continue;
      if (part == "..") return std::unexpected(os_error(ENOENT));  // above a directory that is not there
      out.missing.emplace_back(part);
      continue;
    }
    if (part == ".") continue;
    const fs::path candidate = out.existing / fs::path(std::string(part));
    struct stat info {};
    // lstat looks at the entry itself. A link that leads nowhere therefore counts as present and
    // fails in canonical below, instead of being taken for a directory to create.
    if (::lstat(candidate.c_str(), &info) != 0) {
      if (errno == ENOENT && is_name(part)) {
        out.missing.emplace_back(part);
        continue;
      }
      return std::unexpected(os_error(errno));
    }
    // Resolving at each step makes a following ".." mean the parent of the link's real target, as
    // it does for the operating system.
    fs::path resolved = fs::canonical(candidate, ec);
    if (ec) return std::unexpected(MlError::io(ec));
    if (!fs::is_directory(resolved, ec)) return std::unexpected(os_error(ENOTDIR));
    out.existing = std::move(resolved);
  }
  out.file_name = std::string(path.parts.back());
  out.destination = out.existing;
  for (const std::string& name : out.missing) out.destination /= name;
  out.destination /= out.file_name;
  // A link can stand at the destination only if its directory exists. Its resolved path is kept
  // separately because the destination itself may be inside an allowed root while the link points
  // out of it.
  if (out.missing.empty()) {
    struct stat info {};
    if (::lstat(out.destination.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
      fs::path resolved = fs::weakly_canonical(out.destination, ec);
      if (ec) return std::unexpected(MlError::io(ec));
      out.link_resolution = std::move(resolved);
    }
  }
  return out;
}


// Opens the target's directory by walking from "/" without following a link,
// making the missing directories on the way.
std::expected<void, MlError> write_below(const ResolvedTarget& target, std::string_view document) {
  UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(os_error(errno));
  // Replaces the held directory with its child of the given name. Going one name at a time matters
  // because O_NOFOLLOW covers only the last component of a path: a directory exchanged for a link
  // since it was resolved makes the open fail instead of leading elsewhere.
  auto descend = [&](const std::string& name, bool create) -> std::expected<void, MlError> {
    // EEXIST is accepted so that a directory made in the meantime by another process can be used;
    // the open below still refuses it if it is a link or not a directory. The process umask
    // narrows the mode.
    if (create && ::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
      return std::unexpected(os_error(errno));
    }
    const int next = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return std::unexpected(os_error(errno));
    dir.reset(next);
    return {};
  };
  // relative_path() drops the leading "/", which is already open. For a target directly in the
  // root the loop does nothing.
  for (const fs::path& part : target.existing.relative_path()) {
    if (auto opened = descend(part.native(), false); !opened) return opened;
  }
  // Directories made here are not removed if a later step fails.
  for (const std::string& name : target.missing) {
    if (auto made = descend(name, true); !made) return made;
  }
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(document.data()), document.size());
  const std::span<const std::uint8_t> parts[] = {bytes};
  return write_file_durably_at(dir.get(), target.destination.parent_path(), target.file_name, parts,
                               {.publish = Publish::Replace, .mode = 0666});
}

}  // namespace

// Adds one input and one output but no nodes or initializers, so the result describes the model's
// interface without its computation. The model version is set to 1.
OnnxModel OnnxModel::metadata_only(std::string_view model_name, std::int64_t n_features, std::int64_t opset_version) {
  OnnxModel model;
  model.graph.inputs.push_back({"X", "DOUBLE", {-1, n_features}});
  model.graph.outputs.push_back({"output", "DOUBLE", {-1, 1}});
  model.metadata = {std::string(model_name), 1, "rudivir-ml", opset_version};
  return model;
}

// The result is indented JSON text, not the protobuf encoding that ONNX files normally use.
// Members appear in the order of the calls below, and each key() call must be followed by exactly
// one value, be it a scalar, an array or an object.
std::string onnx_document(const OnnxModel& model) {
  std::string out;
  core::JsonWriter w(out, /*pretty=*/true);
  w.begin_object();
  w.key("graph");
  w.begin_object();
  w.key("nodes");
  w.begin_array();
  for (const OnnxNode& node : model.graph.nodes) {
    w.begin_object();
    w.key("op_type");
    w.string(node.op_type);
    w.key("inputs");
    w.begin_array();
    for (const std::string& name : node.inputs) w.string(name);
    w.end_array();
    w.key("outputs");
    w.begin_array();
    for (const std::string& name : node.outputs) w.string(name);
    w.end_array();
    w.key("attributes");
    w.begin_object();
    for (const auto& [name, attribute] : node.attributes) {
      w.key(name);
      write_attribute(w, attribute);
    }
    w.end_object();
    w.end_object();
  }
  w.end_array();
  w.key("inputs");
  write_value_infos(w, model.graph.inputs);
  w.key("outputs");
  write_value_infos(w, model.graph.outputs);
  w.key("initializers");
  w.begin_object();
  for (const auto& [name, tensor] : model.graph.initializers) {
    w.key(name);
    w.begin_object();
    w.key("data");
    write_floats(w, tensor.data);
    w.key("shape");
    write_shape(w, tensor.shape);
    w.end_object();
  }
  w.end_object();
  w.end_object();
  w.key("metadata");
  w.begin_object();
  w.key("model_name");
  w.string(model.metadata.model_name);
  w.key("model_version");
  w.u64(model.metadata.model_version);
  w.key("producer");
  w.string(model.metadata.producer);
  w.key("opset_version");
  w.i64(model.metadata.opset_version);
  w.end_object();
  w.end_object();
  return out;
}

// Refusals come before side effects: no directory or file is created until every check has passed.
// The checks that need only the arguments run first, those that ask the file system after them.
std::expected<OnnxMetadata, MlError> export_to_onnx(const OnnxModel& model, std::int64_t opset_version,
                                                    std::string_view output_path,
                                                    const std::vector<std::string>& allowed_roots) {
  if (opset_version < 1) return std::unexpected(refusal("opset_version must be > 0, got " + std::to_string(opset_version)));
  if (allowed_roots.empty()) {
    return std::unexpected(refusal(
        "allowed_roots must contain at least one path (fail-closed; passing an empty allowlist would permit "
        "export anywhere on disk)"));
  }
  if (model.graph.nodes.size() > kOnnxMaxNodes) {
    return std::unexpected(refusal("graph has " + std::to_string(model.graph.nodes.size()) + " nodes (limit " +
                                   std::to_string(kOnnxMaxNodes) + ")"));
  }
  // The limit applies to the sum over all tensors, so many small ones can exceed it as well as one
  // large one.
  std::size_t values = 0;
  for (const auto& [name, tensor] : model.graph.initializers) values += tensor.data.size();
  if (values > kOnnxMaxInitializerValues) {
    return std::unexpected(refusal("initializers contain " + std::to_string(values) + " values (limit " +
                                   std::to_string(kOnnxMaxInitializerValues) + ")"));
  }
  const Components path = split(output_path);
  for (std::string_view part : path.parts) {
    if (part.size() > kOnnxMaxComponentBytes) return std::unexpected(refusal("path component exceeds 255 bytes"));
  }
  // Must precede resolve_target, which takes the last part without checking that there is one.
  // "out/.." is refused here, while a trailing slash has already been dropped, so "out/m.onnx/"
  // names the file m.onnx.
  if (path.parts.empty() || !is_name(path.parts.back())) return std::unexpected(refusal("missing filename"));

  auto target = resolve_target(path);
  if (!target) return std::unexpected(std::move(target.error()));
  // The length is that of the resolved path, including directories still to be created, and is
  // counted after ill-formed UTF-8 has been replaced, so it can differ from the number of bytes in
  // the native path.
  const std::size_t length = utf8::replace_ill_formed(target->destination.native()).size();
  if (length > kOnnxMaxPathBytes) {
    return std::unexpected(refusal("canonical path exceeds 3072 bytes (got " + std::to_string(length) + ")"));
  }
  std::vector<fs::path> roots;
  for (const std::string& root : allowed_roots) {
    std::error_code ec;
    fs::path canonical = fs::canonical(root, ec);
    // A root that cannot be resolved is skipped, and the export fails only if none is left. Roots
    // are made canonical because lies_under compares them with a resolved destination.
    if (!ec) roots.push_back(std::move(canonical));
  }
  if (roots.empty()) return std::unexpected(refusal("none of the allowed_roots could be canonicalized (do they exist?)"));
  auto allowed = [&](const fs::path& p) {
    for (const fs::path& root : roots) {
      if (lies_under(p, root)) return true;
    }
    return false;
  };
  // Both places must be allowed: the destination itself and, if a link stands there, the path it
  // resolves to.
  if (!allowed(target->destination) || (target->link_resolution && !allowed(*target->link_resolution))) {
    return std::unexpected(refusal("output_path resolves outside the allowlist (path traversal blocked)"));
  }
  if (!has_export_extension(target->file_name)) {
    return std::unexpected(refusal("output_path must end in .tmlx or .onnx"));
  }

  // Works on a copy so that the caller's model stays as it was. The opset_version argument
  // replaces the one in the model's metadata, and the document, the log entry and the returned
  // metadata all show it.
  OnnxModel copy = model;
  copy.metadata.opset_version = opset_version;
  const std::string document = onnx_document(copy);
  if (auto written = write_below(*target, document); !written) return std::unexpected(std::move(written.error()));
  RUDIVIR_LOG(core::LogLevel::Info, kTarget, "onnx_bridge.export_to_onnx", {"path", target->destination.native()},
              {"model", copy.metadata.model_name}, {"opset", opset_version}, {"nodes", copy.graph.nodes.size()},
              {"bytes", document.size()});
  return OnnxMetadata{copy.metadata.model_name, copy.metadata.model_version, copy.metadata.producer, opset_version};
}

std::expected<OnnxMetadata, MlError> export_artifact_to_onnx(const ModelArtifact& artifact,
                                                             std::int64_t opset_version, std::string_view output_path,
                                                             const std::vector<std::string>& allowed_roots) {
  // A feature count beyond the signed range is written as the largest one.
  const auto n_features = static_cast<std::int64_t>(
      std::min<std::uint64_t>(artifact.metadata.n_features, static_cast<std::uint64_t>(INT64_MAX)));
  // The version is passed twice because metadata_only stores it and export_to_onnx checks it and
  // sets it again.
  return export_to_onnx(OnnxModel::metadata_only(artifact.algorithm_name, n_features, opset_version), opset_version,
                        output_path, allowed_roots);
}

std::expected<OnnxMetadata, MlError> ModelRegistry::export_to_onnx(std::string_view name,
                                                                   std::optional<std::uint32_t> version,
                                                                   std::int64_t opset_version,
                                                                   std::string_view output_path,
                                                                   const std::vector<std::string>& allowed_roots) {
  // The lookup comes first, so its error is returned unchanged even if the path or the version
  // would also be refused.
  auto entry = get(name, version);
  if (!entry) return std::unexpected(std::move(entry.error()));
  // Inside this method the plain name export_to_onnx means the member, which hides the free
  // function; calling the artifact function leads on to the free one.
  return export_artifact_to_onnx(entry->artifact, opset_version, output_path, allowed_roots);
}

}  // namespace rudivir::ml
