/*
 * Scans a directory tree and returns a name-sorted list of entries with their metadata, plus a
 * count and a size total. A walker goes through the tree with an explicit stack of open
 * directories and hands each entry to a callback, which filters it, reads its metadata relative to
 * the parent descriptor and collects it. File names stay raw bytes while they are used for system
 * calls and become valid UTF-8 only in the output. Glob patterns are compiled to tokens once per
 * scan and then matched against each candidate file name. The first error while walking or reading
 * metadata ends the scan without a partial list.
 */
#include "nodes/file/directory_reader_node.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/log.h"
#include "core/unicode_case.h"
#include "nodes/file/file_io.h"
#include "utf8/utf8.h"

namespace rudivir::nodes {

using core::NodeError;
using core::ParamType;
using core::Value;
using core::ValueMap;

namespace {

constexpr std::string_view kLogTarget = "rudivir_nodes::file::directory_reader";

std::vector<core::ParamDef> directory_inputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("path", ParamType::Kind::String, "Path to the directory to scan", true));
  return params;
}

std::vector<core::ParamDef> directory_outputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("entries", ParamType::array_of(ParamType::Kind::Object),
                              "Array of entry objects with metadata"));
  params.push_back(make_param("count", ParamType::Kind::Integer, "Number of entries"));
  params.push_back(make_param("total_size_bytes", ParamType::Kind::Integer, "Total size of all files in bytes"));
  return params;
}

// Lets patterns and names be compared character by character, so that ? stands for a whole
// multi-byte character. Ill-formed bytes become U+FFFD instead of failing.
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    const std::size_t len = utf8::decode(text, i, cp);
    if (len == 0) {
      out.push_back(0xFFFD);
      // Decoding reported no length here, so the index has to move on by the size of the bad
      // sequence or the loop would not end.
      i += utf8::ill_formed_length(text, i);
    } else {
      out.push_back(cp);
      i += len;
    }
  }
  return out;
}

// A missing key or a value that is not an array gives an empty list, which the scan treats as no
// filter. Items that are not strings are skipped.
std::vector<std::string> string_list(const ValueMap& config, std::string_view key) {
  std::vector<std::string> out;
  const Value* value = config.get(key);
  if (value == nullptr || !value->is_array()) return out;
  for (const Value& item : value->array_unchecked()) {
    if (item.is_string()) out.emplace_back(item.string_unchecked().view());
  }
  return out;
}

std::string lower(std::string_view text) {
  auto lowered = core::unicode_to_lower(text);
  return lowered ? std::move(*lowered) : std::string(text);
}

// Text after the last dot; none for a name without one or whose only dot leads.
std::string_view extension_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // So a.tar.gz gives gz, while .profile gives nothing.
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

std::string join_path(std::string_view base, std::string_view name) {
  std::string out(base);
  // Avoids a double slash when the base already ends in one, as with the root directory.
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// Names are kept as raw bytes because they go back to the system to open or examine the entry; a
// repaired name would not find it.
struct WalkEntry {
  std::string path;  // raw bytes
  std::string name;  // raw bytes
  bool is_dir;
};

// Stops a walk. The text is left empty when the callback has already stored a fuller error of its
// own.
struct WalkError {
  std::string text;
};

// An open directory; entries are opened and examined relative to it, so a directory
// swapped for a link after it was listed is never followed.
class DirHandle {
 public:
  explicit DirHandle(int fd) noexcept : fd_(fd) {}
  // The source is left at -1, so its destructor closes nothing and the descriptor has one owner.
  DirHandle(DirHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DirHandle& operator=(DirHandle&& other) noexcept {
    // The old descriptor passes to the other handle and is closed when that one is destroyed.
    std::swap(fd_, other.fd_);
    return *this;
  }
  DirHandle(const DirHandle&) = delete;
  ~DirHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

WalkError os_walk_error(const std::string& path, int error_number) {
  const std::error_code error(error_number, std::system_category());
  return WalkError{fmt::format("{}: {}", path, file_io::error_text(error))};
}

// `name` under `parent` (AT_FDCWD for the start, which may itself be a link the caller
// named); below the start a link is refused (ELOOP) rather than followed.
std::expected<DirHandle, WalkError> open_directory(int parent, const std::string& name, const std::string& path,
                                                   bool follow) {
  // O_DIRECTORY makes the open fail for anything but a directory, so an entry replaced by a file
  // after listing is refused as well. O_CLOEXEC keeps the descriptor out of programs started by
  // this process.
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) return std::unexpected(os_walk_error(path, errno));
  return DirHandle(fd);
}

// One directory's children, read whole.
std::expected<std::vector<WalkEntry>, WalkError> list_directory(const DirHandle& dir, const std::string& path) {
  // The listing reads through its own descriptor; `dir` stays open for openat.
  const int listing = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
  // On success the stream owns the duplicate, and closedir closes it. A duplicate shares its read
  // position with the original descriptor, which is why the stream is rewound before reading.
  DIR* handle = listing < 0 ? nullptr : ::fdopendir(listing);
  if (handle == nullptr) {
    // Saved before close, which may overwrite errno. The duplicate is closed by hand here because
    // no stream took it over.
    const int error = errno;
    if (listing >= 0) ::close(listing);
    return std::unexpected(os_walk_error(path, error));
  }
  ::rewinddir(handle);
  std::vector<WalkEntry> children;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // cleared before each call, as the work in the loop body may leave a value behind.
  errno = 0;
  while (const dirent* item = ::readdir(handle)) {
    const std::string_view name(item->d_name);
    if (name != "." && name != "..") {
      WalkEntry entry{join_path(path, name), std::string(name), item->d_type == DT_DIR};
      // Some file systems do not report a type in the listing, so the entry itself is asked,
      // without following links. If that fails, it counts as not a directory and is not descended
      // into.
      if (item->d_type == DT_UNKNOWN) {
        struct stat st {};
        entry.is_dir = ::fstatat(dir.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      children.push_back(std::move(entry));
    }
    errno = 0;
  }
  // Taken before closedir, which may change errno.
  const int read_error = errno;
  ::closedir(handle);
  if (read_error != 0) return std::unexpected(os_walk_error(path, read_error));
  return children;
}

// Depth-first, each directory's entry before its contents, children in the order the
// system lists them. Links are never descended into (the listing's types come from
// the link itself, and each directory is opened relative to its parent without
// following a link). One handle stays open per level being walked.
struct Walker {
  // One level of the walk: its open directory, its children and the index of the next child to
  // visit. Children of the start have depth 1.
  struct Frame {
    DirHandle dir;
    std::vector<WalkEntry> children;
    std::size_t next = 0;
    std::uint64_t depth;  // of the children
  };

  // `visit(entry, parent)` gets the entry and its directory's descriptor.
  template <class Visit>
  static std::expected<void, WalkError> run(const std::string& start, std::uint64_t depth_limit, Visit&& visit) {
    // An explicit stack keeps deep trees from using up the call stack.
    std::vector<Frame> stack;
    auto root = open_directory(AT_FDCWD, start, start, true);
    if (!root) return std::unexpected(std::move(root.error()));
    auto first = list_directory(*root, start);
    if (!first) return std::unexpected(std::move(first.error()));
    stack.push_back({std::move(*root), std::move(*first), 0, 1});
    while (!stack.empty()) {
      // This reference dies when the stack grows or shrinks, so everything needed after that point
      // is copied out of the frame first.
      Frame& top = stack.back();
      if (top.next == top.children.size()) {
        stack.pop_back();
        continue;
      }
      WalkEntry entry = std::move(top.children[top.next++]);
      const std::uint64_t depth = top.depth;
      // With a limit of 1, only the start's own children are listed; with 2, directories among
      // them are opened too, but not those below.
      const bool descend = entry.is_dir && depth < depth_limit;
      // The entry is about to be moved into the callback, so the strings needed to open it are
      // copied first, and only for directories that will be entered.
      std::string path = descend ? entry.path : std::string();
      std::string name = descend ? entry.name : std::string();
      // The frame stays on the stack while its child is opened, which keeps this descriptor open.
      const int parent = top.dir.get();
      // An error from the callback ends the whole walk, not just this directory.
      if (auto visited = visit(std::move(entry), parent); !visited) return visited;
      if (descend) {
        auto dir = open_directory(parent, name, path, false);
        if (!dir) return std::unexpected(std::move(dir.error()));
        auto children = list_directory(*dir, path);
        if (!children) return std::unexpected(std::move(children.error()));
        stack.push_back({std::move(*dir), std::move(*children), 0, depth + 1});
      }
    }
    return {};
  }
};

// An ill-formed name is reported as empty, unlike the path, where bad bytes are replaced.
std::string valid_or_empty(std::string_view text) { return utf8::is_valid(text) ? std::string(text) : std::string(); }

// Seconds since the Unix epoch as decimal text; times before 1970 are given as 0.
std::string modified_seconds(const struct stat& st) {
  return st.st_mtim.tv_sec < 0 ? std::string("0") : std::to_string(st.st_mtim.tv_sec);
}

// Produces the sorted entry array. Extensions and patterns select files only: directories are
// listed and entered whatever their names, so matching files below them are still found.
std::expected<Value, NodeError> scan_directory(const std::string& start, const DirectoryReaderNode::Settings& s) {
  std::vector<std::string> extensions;
  extensions.reserve(s.extensions.size());
  // Lowered here and again for each file name, so TXT selects a.txt. Entries have to be given
  // without the dot, as the extension they are compared with has none.
  for (const std::string& e : s.extensions) extensions.push_back(lower(e));

  std::vector<GlobPattern> patterns;
  for (const std::string& text : s.glob_patterns) {
    auto compiled = GlobPattern::compile(text);
    if (compiled) {
      patterns.push_back(std::move(*compiled));
    } else {
      // A pattern that does not compile is logged and left out; the scan goes on with the others.
      const std::string message = fmt::format("invalid glob pattern '{}': {}", text, compiled.error());
      RUDIVIR_LOG(core::LogLevel::Warn, kLogTarget, message);
    }
  }

  // Non-recursive scans ignore max_depth and stop at the start's children. In recursive ones 0
  // means no limit, and 3 reaches entries three levels down.
  const std::uint64_t limit = !s.recursive ? 1 : (s.max_depth != 0 ? s.max_depth : UINT64_MAX);
  struct Found {
    std::string name;
    Value entry;
  };
  std::vector<Found> found;
  // Carries the callback's complete error out of the walk, since the walker's error type holds
  // only text.
  std::optional<NodeError> failure;
  auto walked = Walker::run(start, limit, [&](WalkEntry entry, int parent) -> std::expected<void, WalkError> {
    const std::string name = valid_or_empty(entry.name);
    if (!entry.is_dir && !extensions.empty()) {
      const std::string ext = lower(valid_or_empty(extension_of(entry.name)));
      if (std::find(extensions.begin(), extensions.end(), ext) == extensions.end()) return {};
    }
    // With both filters set, a file has to pass the extension check and match at least one
    // pattern. Patterns see the name, not the path.
    if (!entry.is_dir && !patterns.empty()) {
      const bool any = std::any_of(patterns.begin(), patterns.end(),
                                   [&](const GlobPattern& p) { return p.matches(name); });
      if (!any) return {};
    }
    struct stat st {};
    // A link is described by its own metadata, not its target's, so a dangling link does not fail
    // the scan.
    if (::fstatat(parent, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const std::error_code error(errno, std::system_category());
      std::string cause = file_io::error_text(error);
      failure = NodeError::execution_failed(
          fmt::format("failed to read metadata for '{}': {}", utf8::replace_ill_formed(entry.path), cause), cause);
      return std::unexpected(WalkError{});
    }
    // Taken from the metadata just read, so type and size in the output describe the same moment.
    // Directories get size 0, which keeps them out of the size total.
    const bool is_dir = S_ISDIR(st.st_mode);
    ValueMap object;
    object.insert("path", Value(utf8::replace_ill_formed(entry.path)));
    object.insert("name", Value(name));
    object.insert("extension", Value(valid_or_empty(extension_of(entry.name))));
    object.insert("size_bytes", Value(is_dir ? std::int64_t{0} : static_cast<std::int64_t>(st.st_size)));
    object.insert("is_dir", Value(is_dir));
    object.insert("modified", Value(modified_seconds(st)));
    found.push_back({name, Value(std::move(object))});
    return {};
  });
  // Checked first because the walk has also failed in this case, but with an empty text.
  if (failure) return std::unexpected(std::move(*failure));
  if (!walked) {
    std::string cause = utf8::replace_ill_formed(walked.error().text);
    return std::unexpected(NodeError::execution_failed(fmt::format("error scanning directory: {}", cause), cause));
  }
  // Sorts by name alone, across all directories: the file b/a.txt comes before the directory b
  // that holds it. Entries with equal names keep the order of the walk.
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.name < b.name; });
  core::ValueArray entries;
  entries.reserve(found.size());
  for (Found& f : found) entries.push_back(std::move(f.entry));
  return Value(std::move(entries));
}

}  // namespace

// Turns the pattern into tokens for a literal, any one character, any run or a character set.
// Failures come back as text, which the caller puts into its log message.
std::expected<GlobPattern, std::string> GlobPattern::compile(std::string_view pattern) {
  const std::vector<char32_t> cps = code_points(pattern);
  GlobPattern out;
  std::size_t i = 0;
  while (i < cps.size()) {
    const char32_t c = cps[i];
    if (c == '?') {
      out.tokens_.push_back({Token::Kind::AnyOne});
      ++i;
    } else if (c == '*') {
      if (i + 1 < cps.size() && cps[i + 1] == '*') {
        const bool starts_component = i == 0 || cps[i - 1] == '/';
        const bool ends_component = i + 2 == cps.size() || cps[i + 2] == '/';
        if (!starts_component || !ends_component) return std::unexpected("invalid use of **; must be one path component");
        i += 2;
      } else {
        ++i;
      }
      if (out.tokens_.empty() || out.tokens_.back().kind != Token::Kind::AnyRun) {
        out.tokens_.push_back({Token::Kind::AnyRun});
      }
    } else if (c == '[') {
      Token set{Token::Kind::Set};
      std::size_t j = i + 1;
      if (j < cps.size() && cps[j] == '!') {
        set.negated = true;
        ++j;
      }
      bool first = true;
      bool closed = false;
      while (j < cps.size()) {
        // A closing bracket in first place is an ordinary member, also after the exclamation mark:
        // []a] accepts ] or a, and [!]] accepts anything but ].
        if (cps[j] == ']' && !first) {
          closed = true;
          break;
        }
        first = false;
        // A dash makes a range only with a character on both sides. In [a-] the dash stands before
        // the closing bracket, so the set holds a and the dash itself.
        if (j + 2 < cps.size() && cps[j + 1] == '-' && cps[j + 2] != ']') {
          const char32_t lo = cps[j];
          const char32_t hi = cps[j + 2];
          if (lo > hi) return std::unexpected("invalid range in character class");
          set.ranges.emplace_back(lo, hi);
          j += 3;
        } else {
          // A single character is stored as a range from itself to itself, so matching has one
          // form to test.
          set.ranges.emplace_back(cps[j], cps[j]);
          ++j;
        }
      }
      if (!closed) return std::unexpected("unclosed character class; missing ']'");
      out.tokens_.push_back(std::move(set));
      i = j + 1;
    } else {
      out.tokens_.push_back({Token::Kind::Literal, c});
      ++i;
    }
  }
  return out;
}

// The pattern has to cover the whole name, not just a part, and case matters. Extensions, by
// contrast, are compared in lower case.
bool GlobPattern::matches(std::string_view name) const {
  const std::vector<char32_t> text = code_points(name);
  const auto single = [&](const Token& t, char32_t c) {
    switch (t.kind) {
      case Token::Kind::Literal: return t.literal == c;
      case Token::Kind::AnyOne: return true;
      case Token::Kind::Set: {
        const bool in = std::any_of(t.ranges.begin(), t.ranges.end(),
                                    [c](const auto& r) { return c >= r.first && c <= r.second; });
        // Flips the result for a negated set: a character in none of the ranges gives false !=
        // true, a match.
        return in != t.negated;
      }
      // Runs are handled by the loop below, as they may take up no character or many.
      case Token::Kind::AnyRun: return false;
    }
    return false;
  };
  // Greedy with one backtrack point: linear per star, no recursion.
  std::size_t p = 0, t = 0;
  // Position of the latest star in the pattern, with SIZE_MAX for none yet, and the text position
  // up to which that star has taken characters.
  std::size_t star = SIZE_MAX, star_text = 0;
  while (t < text.size()) {
    if (p < tokens_.size() && tokens_[p].kind == Token::Kind::AnyRun) {
      star = p++;
      star_text = t;
    } else if (p < tokens_.size() && single(tokens_[p], text[t])) {
      ++p;
      ++t;
    } else if (star != SIZE_MAX) {
      // On a mismatch the latest star takes one more character and the rest is tried again. For
      // *.txt on a.b.txt, the first dot matches but b is not t, so the star grows until it holds
      // a.b and .txt fits.
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < tokens_.size() && tokens_[p].kind == Token::Kind::AnyRun) ++p;
  // With the text used up, leftover runs may match nothing; any other leftover token means the
  // name was too short.
  return p == tokens_.size();
}

core::NodeMetadata DirectoryReaderNode::metadata() {
  return library_metadata(kTypeName, "Recursive directory scanning with extension filtering and glob patterns",
                          "file", directory_inputs(), directory_outputs(), {"file", "directory", "io", "scan"});
}

// Settings of the wrong type are ignored and keep the defaults from Settings.
std::expected<std::unique_ptr<core::Node>, NodeError> DirectoryReaderNode::create(ValueMap config) {
  Settings settings;
  if (const Value* v = config.get("recursive"); v != nullptr && v->is_bool()) settings.recursive = v->bool_unchecked();
  if (const Value* v = config.get("max_depth"); v != nullptr && v->is_integer()) {
    settings.max_depth = static_cast<std::uint64_t>(v->integer_unchecked());
  }
  settings.extensions = string_list(config, "extensions");
  settings.glob_patterns = string_list(config, "glob_patterns");
  return std::make_unique<DirectoryReaderNode>(std::move(settings));
}

DirectoryReaderNode::DirectoryReaderNode(Settings settings)
    : LibraryNode(directory_inputs(), directory_outputs()), settings_(std::move(settings)) {}

std::expected<ValueMap, NodeError> DirectoryReaderNode::execute(const core::ExecutionContext& /*ctx*/,
                                                                ValueMap inputs) const {
  const Value* path_value = inputs.get("path");
  if (path_value == nullptr || !path_value->is_string()) return std::unexpected(NodeError::missing_input("path"));
  const std::string path(path_value->string_unchecked().view());

  // Examined before scanning so that an unreachable path and one that is not a directory get
  // separate errors. stat follows links, so the start may be a link to a directory.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const std::error_code error(errno, std::system_category());
    std::string cause = file_io::error_text(error);
    return std::unexpected(
        NodeError::execution_failed(fmt::format("cannot access directory '{}': {}", path, cause), cause));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(NodeError::invalid_input("path", "directory", "file"));

  auto entries = scan_directory(path, settings_);
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::int64_t total = 0;
  for (const Value& entry : entries->array_unchecked()) {
    if (const Value* size = entry.object_unchecked().get("size_bytes"); size != nullptr && size->is_integer()) {
      total += size->integer_unchecked();
    }
  }
  // The count is read before the entries are moved into the outputs.
  const auto count = static_cast<std::int64_t>(entries->array_unchecked().size());
  ValueMap outputs;
  outputs.insert("entries", std::move(*entries));
  outputs.insert("count", Value(count));
  outputs.insert("total_size_bytes", Value(total));
  return outputs;
}

}  // namespace rudivir::nodes
