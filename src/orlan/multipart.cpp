#include "orlan/multipart.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <unistd.h>

namespace rudivir::orlan {

namespace {

using Kind = MultipartExtractError::Kind;

constexpr std::size_t kChunk = 64u << 10;        // the reader hands content over in chunks this long
constexpr std::size_t kPartHeaderLimit = 16u << 10;

std::string cut_name(std::string_view name) {
  if (name.size() <= 64) return std::string(name);
  std::size_t n = 64;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  std::string out(name.substr(0, n));
  out += "…(truncated)";
  return out;
}

MultipartExtractError err(Kind kind, std::string text) { return {kind, std::move(text), {}, 0, 0}; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Header parameters "; name=value" after the first ";" of a value; values may be quoted.
// A backslash is kept as it is, as browsers send it (they percent-encode quotes instead), so
// a Windows path never loses the separator that the filename check refuses.
std::vector<std::pair<std::string, std::string>> parse_params(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::size_t eq = value.find_first_of("=;", i);
    if (eq == std::string_view::npos || value[eq] == ';') {
      i = eq;
      continue;
    }
    std::string name(trim(value.substr(i, eq - i)));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t j = eq + 1;
    while (j < value.size() && (value[j] == ' ' || value[j] == '\t')) ++j;
    std::string v;
    if (j < value.size() && value[j] == '"') {
      ++j;
      while (j < value.size() && value[j] != '"') {
        v.push_back(value[j++]);
      }
      i = value.find(';', j);
    } else {
      std::size_t end = value.find(';', j);
      v = std::string(trim(value.substr(j, end == std::string_view::npos ? value.npos : end - j)));
      i = end;
    }
    out.emplace_back(std::move(name), std::move(v));
  }
  return out;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  return http::valid_header_name(s);
}

std::optional<std::string> media_type(std::string_view raw) {
  std::string_view v = trim(raw);
  std::string_view type = trim(v.substr(0, v.find(';')));
  std::size_t slash = type.find('/');
  if (slash == std::string_view::npos || !is_token(type.substr(0, slash)) || !is_token(type.substr(slash + 1)))
    return std::nullopt;
  return std::string(v);
}

std::string temp_dir() {
  const char* t = std::getenv("TMPDIR");
  std::string dir = (t && *t) ? t : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

}  // namespace

http::RouteOptions multipart_route_options(const MultipartLimits& limits, std::uint64_t configured) {
  return http::RouteOptions{.body_limit = std::max(configured, sat_add(limits.max_body_bytes, 64u << 10))};
}

std::string MultipartExtractError::message() const {
  switch (kind) {
    case Kind::InvalidContentType: return "invalid multipart content-type: " + text;
    case Kind::Malformed: return "malformed multipart body: " + text;
    case Kind::UnsafeFilename: return "multipart field " + cut_name(field) + " unsafe filename: " + text;
    case Kind::BodyTooLarge:
      return "multipart body too large: read " + std::to_string(read) + ", limit " + std::to_string(limit);
    case Kind::FieldTooLarge: return "multipart field " + cut_name(field) + " too large: limit " + std::to_string(limit);
    case Kind::TooManyFields: return "multipart too many fields: limit " + std::to_string(limit);
    case Kind::FieldReadFailed: return "multipart field read failed: " + text;
    case Kind::SpillFailed: return "multipart spill failed: " + text;
  }
  return text;
}

OrlanError to_orlan_error(const MultipartExtractError& e) {
  switch (e.kind) {
    case Kind::UnsafeFilename:
      return OrlanError::invalid_input("multipart field " + cut_name(e.field) + " has unsafe filename: " + e.text);
    case Kind::BodyTooLarge:
      return OrlanError::invalid_input("multipart body too large: read " + std::to_string(e.read) +
                                       " bytes, exceeds limit " + std::to_string(e.limit));
    case Kind::FieldTooLarge:
      return OrlanError::invalid_input("multipart field " + cut_name(e.field) +
                                       " too large: exceeds per-field limit " + std::to_string(e.limit));
    case Kind::TooManyFields:
      return OrlanError::invalid_input("multipart body has too many fields: exceeds limit " + std::to_string(e.limit));
    case Kind::SpillFailed: return OrlanError::internal(e.message());
    default: return OrlanError::invalid_input(e.message());
  }
}

std::shared_ptr<UploadContent> UploadContent::in_memory(std::string bytes) {
  std::shared_ptr<UploadContent> c(new UploadContent());
  c->size_ = bytes.size();
  c->bytes_ = std::move(bytes);
  return c;
}

std::expected<std::shared_ptr<UploadContent>, std::string> UploadContent::spill(std::string_view bytes) {
  std::string path = temp_dir() + "/rudivir-orlan-upload-XXXXXX";
  int fd = ::mkstemp(path.data());  // O_EXCL, mode 0600
  if (fd < 0) return std::unexpected(std::string("create temp file: ") + std::strerror(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string why = n < 0 ? std::strerror(errno) : "nothing was written";
      ::close(fd);
      ::unlink(path.c_str());
      return std::unexpected("write temp file: " + why);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    std::string why = std::strerror(errno);
    ::unlink(path.c_str());
    return std::unexpected("write temp file: " + why);
  }
  std::shared_ptr<UploadContent> c(new UploadContent());
  c->size_ = bytes.size();
  c->path_ = std::move(path);
  return c;
}

UploadContent::~UploadContent() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::expected<std::string, MultipartExtractError> UploadFile::read() const {
  if (!content) return std::string();
  if (!content->spilled()) return content->bytes();
  int fd = ::open(content->path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(err(Kind::FieldReadFailed, std::string("temp file read failed: ") + std::strerror(errno)));
  std::string out(content->size(), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string why = n < 0 ? std::strerror(errno) : "file is shorter than its recorded size";
      ::close(fd);
      return std::unexpected(err(Kind::FieldReadFailed, "temp file read failed: " + why));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return out;
}

std::optional<std::string> check_multipart_content_type(const http::Headers& headers) {
  auto ct = headers.get("content-type");
  if (!ct) return "missing Content-Type";
  for (char ch : *ct) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return "non-ASCII Content-Type";
  }
  std::string lower(*ct);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!lower.starts_with("multipart/form-data")) return "expected multipart/form-data, got " + std::string(*ct);
  if (lower.find("boundary=") == std::string::npos) return "multipart/form-data without boundary";
  return std::nullopt;
}

std::optional<std::string_view> validate_upload_filename(std::string_view f) noexcept {
  if (f.empty()) return "empty filename";
  if (f.find('\0') != std::string_view::npos) return "filename contains NUL byte";
  if (f.find_first_of("/\\") != std::string_view::npos) return "filename contains a path separator";
  if (f == "." || f == "..") return "filename is a path-traversal segment";
  return std::nullopt;
}

std::expected<std::vector<UploadFile>, MultipartExtractError> parse_multipart_body(const http::Headers& headers,
                                                                                   std::string_view body,
                                                                                   const MultipartLimits& limits) {
  if (auto refused = check_multipart_content_type(headers)) return std::unexpected(err(Kind::InvalidContentType, *refused));
  std::string boundary;
  for (auto& [name, value] : parse_params(*headers.get("content-type")))
    if (name == "boundary") {
      boundary = value;
      break;
    }
  if (boundary.empty() || boundary.size() > 200)
    return std::unexpected(err(Kind::InvalidContentType, "multipart boundary parameter is missing, empty or too long"));

  const std::string delim = "\r\n--" + boundary;
  const std::boyer_moore_horspool_searcher search(delim.begin(), delim.end());
  auto find_delim = [&](std::size_t from) -> std::size_t {
    auto it = std::search(body.begin() + static_cast<std::ptrdiff_t>(from), body.end(), search);
    return it == body.end() ? std::string_view::npos : static_cast<std::size_t>(it - body.begin());
  };

  // The first boundary line may open the body directly, without a preceding CRLF.
  std::size_t pos;
  if (body.substr(0, delim.size() - 2) == std::string_view(delim).substr(2)) {
    pos = delim.size() - 2;
  } else {
    std::size_t at = find_delim(0);
    if (at == std::string_view::npos) return std::unexpected(err(Kind::Malformed, "no opening boundary"));
    pos = at + delim.size();
  }

  std::vector<UploadFile> files;  // released on failure: spilled files go with it
  std::uint64_t total = 0;
  for (;;) {
    if (body.substr(pos, 2) == "--") break;  // closing boundary; the epilogue is ignored
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") {
      return std::unexpected(err(Kind::Malformed, pos >= body.size() ? "unexpected end of body" : "invalid boundary line"));
    }
    pos += 2;

    // Part headers.
    std::optional<std::string_view> disposition, part_type;
    for (;;) {
      std::size_t eol = body.find("\r\n", pos);
      if (eol == std::string_view::npos) return std::unexpected(err(Kind::Malformed, "unexpected end of part headers"));
      if (eol == pos) {
        pos += 2;
        break;
      }
      std::string_view line = body.substr(pos, eol - pos);
      if (line.size() > kPartHeaderLimit) return std::unexpected(err(Kind::Malformed, "part header too long"));
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos || !http::valid_header_name(line.substr(0, colon)))
        return std::unexpected(err(Kind::Malformed, "invalid part header"));
      std::string_view name = line.substr(0, colon), value = trim(line.substr(colon + 1));
      if (http::iequals(name, "content-disposition") && !disposition) disposition = value;
      else if (http::iequals(name, "content-type") && !part_type) part_type = value;
      pos = eol + 2;
    }

    if (files.size() >= limits.max_fields) {
      MultipartExtractError e = err(Kind::TooManyFields, {});
      e.limit = limits.max_fields;
      return std::unexpected(std::move(e));
    }
    std::optional<std::string> field_name, filename;
    if (disposition) {
      std::string_view kind = trim(disposition->substr(0, disposition->find(';')));
      if (http::iequals(kind, "form-data")) {
        for (auto& [pname, pvalue] : parse_params(*disposition)) {
          if (pname == "name" && !field_name) field_name = std::move(pvalue);
          else if (pname == "filename" && !filename) filename = std::move(pvalue);
        }
      }
    }
    if (!field_name) return std::unexpected(err(Kind::Malformed, "part has no field name"));
    if (filename) {
      if (auto why = validate_upload_filename(*filename)) {
        MultipartExtractError e = err(Kind::UnsafeFilename, std::string(*why));
        e.field = *field_name;
        return std::unexpected(std::move(e));
      }
    }
    std::optional<std::string> content_type;
    if (part_type) content_type = media_type(*part_type);

    const std::uint64_t left = total > limits.max_body_bytes ? 0 : limits.max_body_bytes - total;
    const std::uint64_t allowance = std::min(limits.max_field_bytes, left);
    const std::size_t end = find_delim(pos);
    std::size_t available = end == std::string_view::npos ? body.size() - pos : end - pos;
    // Content is taken in chunks; the caps are checked before each chunk is kept.
    std::uint64_t length = 0;
    while (length < available) {
      std::uint64_t chunk = std::min<std::uint64_t>(kChunk, available - length);
      std::uint64_t next = sat_add(length, chunk);
      if (next > allowance) {
        if (next > limits.max_field_bytes) {
          MultipartExtractError e = err(Kind::FieldTooLarge, {});
          e.field = *field_name;
          e.limit = limits.max_field_bytes;
          return std::unexpected(std::move(e));
        }
        MultipartExtractError e = err(Kind::BodyTooLarge, {});
        e.read = sat_add(sat_add(total, length), chunk);
        e.limit = limits.max_body_bytes;
        return std::unexpected(std::move(e));
      }
      length = next;
    }
    if (end == std::string_view::npos) return std::unexpected(err(Kind::Malformed, "unexpected end of body"));
    std::string_view content = body.substr(pos, end - pos);
    total = sat_add(total, content.size());

    UploadFile file{std::move(*field_name), std::move(filename), std::move(content_type), nullptr};
    if (content.size() > limits.spill_threshold_bytes) {
      auto spilled = UploadContent::spill(content);
      if (!spilled) return std::unexpected(err(Kind::SpillFailed, std::move(spilled.error())));
      file.content = std::move(*spilled);
    } else {
      file.content = UploadContent::in_memory(std::string(content));
    }
    files.push_back(std::move(file));
    pos = end + delim.size();
  }
  return files;
}

}  // namespace rudivir::orlan
