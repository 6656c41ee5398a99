#include "orlan/multipart.h"

#include "orlan/tests/test_http.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace rudivir::orlan {
namespace {

using boost::asio::awaitable;

struct Part {
  std::string name;
  std::optional<std::string> filename;
  std::string content;
  std::optional<std::string> type;
};

const std::string kBoundary = "XyZzY-boundary";

std::string body_of(const std::vector<Part>& parts) {
  std::string b = "preamble\r\n";
  for (const Part& p : parts) {
    b += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.filename) b += "; filename=\"" + *p.filename + "\"";
    b += "\r\n";
    if (p.type) b += "Content-Type: " + *p.type + "\r\n";
    b += "\r\n" + p.content + "\r\n";
  }
  b += "--" + kBoundary + "--\r\nepilogue";
  return b;
}

http::Headers form_headers(std::string ct = "multipart/form-data; boundary=" + kBoundary) {
  http::Headers h;
  h.add("content-type", ct);
  return h;
}

// Upload files currently in a directory (or the kept spare files, by their prefix).
std::vector<std::string> spill_files(const std::string& dir, std::string_view prefix = "rudivir-orlan-upload-") {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string_view(e->d_name).starts_with(prefix)) out.push_back(dir + "/" + e->d_name);
    ::closedir(d);
  }
  return out;
}
constexpr std::string_view kSparePrefix = ".rudivir-orlan-spare-";

class PrivateTmp {
 public:
  PrivateTmp() {
    char tmpl[] = "/tmp/orlan-mp-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    const char* old = std::getenv("TMPDIR");
    if (old) old_ = old;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  ~PrivateTmp() {
    settle_spill_files();
    if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
    else ::unsetenv("TMPDIR");
    for (auto& f : spill_files(dir_)) ::unlink(f.c_str());
    for (auto& f : spill_files(dir_, kSparePrefix)) ::unlink(f.c_str());
    ::rmdir(dir_.c_str());
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::optional<std::string> old_;
};

TEST(MultipartTest, ContentTypeChecks) {
  http::Headers none;
  EXPECT_EQ(check_multipart_content_type(none), "missing Content-Type");
  struct Case {
    std::string ct;
    std::optional<std::string> refusal;
  } cases[] = {
      {"text/plain", "expected multipart/form-data, got text/plain"},
      {"Text/Plain; x=1", "expected multipart/form-data, got Text/Plain; x=1"},
      {"multipart/form-data", "multipart/form-data without boundary"},
      {"multipart/form-data; boundary=a\x01", "non-ASCII Content-Type"},
      {"MULTIPART/FORM-DATA; BOUNDARY=" + kBoundary, std::nullopt},
  };
  for (const Case& c : cases) {
    http::Headers h;
    h.add("content-type", c.ct);
    if (!h.contains("content-type")) {
      // Control bytes never get into a header list; the check sees the raw text elsewhere.
      continue;
    }
    EXPECT_EQ(check_multipart_content_type(h), c.refusal) << c.ct;
  }
  auto r = parse_multipart_body(form_headers("MULTIPART/FORM-DATA; BOUNDARY=\"" + kBoundary + "\""),
                                body_of({{"a", std::nullopt, "1", std::nullopt}}), {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->at(0).read(), "1");
  auto bad = parse_multipart_body(form_headers("text/plain"), "", {});
  EXPECT_EQ(to_orlan_error(bad.error()).message(), "invalid input: invalid multipart content-type: expected multipart/form-data, got text/plain");
}

TEST(MultipartTest, PartsFieldsAndFilenames) {
  std::string big(200000, 'x');
  auto r = parse_multipart_body(form_headers(),
                                body_of({{"title", std::nullopt, "hello\r\nworld", std::nullopt},
                                         {"big", std::nullopt, big, std::nullopt},
                                         {"doc", "my. report .. v2.txt", "data", "text/plain; charset=utf-8"},
                                         {"empty", "e.bin", "", "not a type"}}),
                                {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[0].read(), "hello\r\nworld");
  EXPECT_FALSE((*r)[0].is_file());
  EXPECT_FALSE((*r)[1].is_file());  // large but no filename: a plain field
  EXPECT_EQ((*r)[1].size(), big.size());
  EXPECT_EQ((*r)[2].filename, "my. report .. v2.txt");
  EXPECT_EQ((*r)[2].content_type, "text/plain; charset=utf-8");
  EXPECT_EQ((*r)[3].size(), 0u);
  EXPECT_EQ((*r)[3].content_type, std::nullopt);

  struct Case {
    std::string filename;
    std::string reason;
  } unsafe[] = {{".", "filename is a path-traversal segment"},
                {"..", "filename is a path-traversal segment"},
                {"../etc/passwd", "filename contains a path separator"},
                {"a\\b", "filename contains a path separator"},
                {std::string("a\0b", 3), "filename contains NUL byte"},
                {"", "empty filename"}};
  for (const Case& c : unsafe) {
    auto e = parse_multipart_body(form_headers(), body_of({{"f", c.filename, "x", std::nullopt}}), {});
    ASSERT_FALSE(e.has_value()) << c.filename;
    EXPECT_EQ(e.error().message(), "multipart field f unsafe filename: " + c.reason);
    EXPECT_EQ(to_orlan_error(e.error()).message(), "invalid input: multipart field f has unsafe filename: " + c.reason);
  }

  for (std::string broken : {std::string("no boundary here"), "--" + kBoundary + "\r\n\r\nunterminated",
                             "--" + kBoundary + "\r\nContent-Type: text/plain\r\n\r\nx\r\n--" + kBoundary + "--"}) {
    auto e = parse_multipart_body(form_headers(), broken, {});
    ASSERT_FALSE(e.has_value()) << broken << " " << (*e)[0].field_name;
    EXPECT_EQ(e.error().kind, MultipartExtractError::Kind::Malformed) << broken;
  }
}

TEST(MultipartTest, Limits) {
  std::vector<Part> parts(1024, Part{"f", std::nullopt, "v", std::nullopt});
  EXPECT_EQ(parse_multipart_body(form_headers(), body_of(parts), {})->size(), 1024u);
  parts.push_back(parts.back());
  auto many = parse_multipart_body(form_headers(), body_of(parts), {});
  ASSERT_FALSE(many.has_value());
  EXPECT_EQ(many.error().message(), "multipart too many fields: limit 1024");

  auto field = parse_multipart_body(form_headers(), body_of({{"f", std::nullopt, std::string(16777217, 'a'), std::nullopt}}), {});
  ASSERT_FALSE(field.has_value());
  EXPECT_EQ(field.error().message(), "multipart field f too large: limit 16777216");

  std::string ten(10000000, 'b');
  auto total = parse_multipart_body(form_headers(), body_of({{"a", std::nullopt, ten, std::nullopt}, {"b", std::nullopt, ten, std::nullopt}}), {});
  ASSERT_FALSE(total.has_value());
  EXPECT_EQ(total.error().kind, MultipartExtractError::Kind::BodyTooLarge);
  EXPECT_GE(total.error().read, 16777217u);
  EXPECT_EQ(total.error().limit, 16777216u);

  std::string long_name(100, 'n');
  auto named = parse_multipart_body(form_headers(), body_of({{long_name, "..", "x", std::nullopt}}), {});
  EXPECT_EQ(named.error().message(),
            "multipart field " + std::string(64, 'n') + "…(truncated) unsafe filename: filename is a path-traversal segment");
}

TEST(MultipartTest, SpillAndCleanup) {
  PrivateTmp tmp;
  std::string exact(1048576, 'e');
  std::string over(1048577, '\0');
  for (std::size_t i = 0; i < over.size(); ++i) over[i] = static_cast<char>(i * 7 + 3);
  {
    auto r = parse_multipart_body(
        form_headers(), body_of({{"exact", "e", exact, std::nullopt}, {"over", "o", over, std::nullopt}}), {});
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE((*r)[0].content->spilled());
    ASSERT_TRUE((*r)[1].content->spilled());
    auto files = spill_files(tmp.dir());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].size(), tmp.dir().size() + 1 + std::string("rudivir-orlan-upload-").size() + 6);
    struct stat st{};
    ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ((*r)[1].read(), over);
    UploadFile copy = (*r)[1];
    r->clear();
    EXPECT_EQ(spill_files(tmp.dir()).size(), 1u);  // the copy still holds it
    EXPECT_EQ(copy.read(), over);
  }
  EXPECT_TRUE(spill_files(tmp.dir()).empty());

  // A later failure releases what was spilled before it.
  auto failed = parse_multipart_body(form_headers(), body_of({{"a", std::nullopt, "1", std::nullopt},
                                                              {"b", "b.bin", over, std::nullopt},
                                                              {"c", "..", "x", std::nullopt}}),
                                     {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(spill_files(tmp.dir()).empty());

  // A spill that cannot be written is an internal error.
  ::setenv("TMPDIR", "/nonexistent-orlan-dir", 1);
  auto nowhere = parse_multipart_body(form_headers(), body_of({{"b", "b.bin", over, std::nullopt}}), {});
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_EQ(nowhere.error().kind, MultipartExtractError::Kind::SpillFailed);
  EXPECT_EQ(to_orlan_error(nowhere.error()).kind(), OrlanErrorKind::Internal);
  EXPECT_TRUE(nowhere.error().message().starts_with("multipart spill failed: create temp file: ")) << nowhere.error().message();
}

// Released spill files are kept, a few, under a hidden name and written over by later
// spills: each record still reads exactly its own bytes, whether the kept file was longer or
// shorter, and no upload name outlives its records.
TEST(MultipartTest, ReleasedSpillFilesAreReusedWithoutStaleBytes) {
  PrivateTmp tmp;
  auto content = [](std::size_t n, int seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 13 + seed);
    return s;
  };
  const std::vector<std::size_t> sizes = {3u << 20, (1u << 20) + 7, 2u << 20, (1u << 20) + 1, 5u << 20};
  ino_t first = 0;
  for (std::size_t round = 0; round < sizes.size(); ++round) {
    const std::string bytes = content(sizes[round], static_cast<int>(round));
    auto r = parse_multipart_body(form_headers(), body_of({{"f", "f.bin", bytes, std::nullopt}}), {});
    ASSERT_TRUE(r.has_value()) << round;
    ASSERT_TRUE((*r)[0].content->spilled());
    auto files = spill_files(tmp.dir());
    ASSERT_EQ(files.size(), 1u);
    struct stat st{};
    ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), bytes.size()) << round;
    if (round == 0) first = st.st_ino;
    else EXPECT_EQ(st.st_ino, first) << round;  // the kept file, under a new name
    EXPECT_EQ((*r)[0].read(), bytes) << round;
    r->clear();
    EXPECT_TRUE(spill_files(tmp.dir()).empty()) << round;  // the upload name goes at once
    settle_spill_files();  // the emptying soon after
    auto kept = spill_files(tmp.dir(), kSparePrefix);
    EXPECT_LE(kept.size(), 1u) << round;  // one at a time: one kept
    for (const auto& f : kept) {  // holding none of the released upload's bytes
      std::ifstream in(f, std::ios::binary);
      const std::string left((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(left.find_first_not_of('\0'), std::string::npos) << round;
    }
  }

  // Many released at once: only a few are kept, the rest removed.
  {
    std::vector<std::vector<UploadFile>> held;
    for (int i = 0; i < 10; ++i) {
      auto r = parse_multipart_body(form_headers(), body_of({{"f", "f.bin", content((1u << 20) + 1, i), std::nullopt}}), {});
      ASSERT_TRUE(r.has_value());
      held.push_back(std::move(*r));
    }
    EXPECT_EQ(spill_files(tmp.dir()).size(), 10u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(held[i][0].read(), content((1u << 20) + 1, i)) << i;
  }
  EXPECT_TRUE(spill_files(tmp.dir()).empty());
  settle_spill_files();
  EXPECT_LE(spill_files(tmp.dir(), kSparePrefix).size(), 4u);
}

// Spills and releases on several threads at once, while the worker empties and keeps what
// they let go: each record reads its own bytes, and once settled no upload name is left and
// the few kept files hold zeros only.
TEST(MultipartTest, ConcurrentSpillsAndReleasesShareTheKeptFiles) {
  PrivateTmp tmp;
  auto content = [](std::size_t n, int seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + seed);
    return s;
  };
  constexpr int kThreads = 6, kRounds = 12;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<UploadFile> held;  // one upload outlives the next, now and then
      for (int round = 0; round < kRounds; ++round) {
        const int seed = t * 100 + round;
        const std::string bytes = content((1u << 20) + 1 + static_cast<std::size_t>(seed % 7) * 4099, seed);
        auto r = parse_multipart_body(form_headers(), body_of({{"f", "f.bin", bytes, std::nullopt}}), {});
        if (!r || r->size() != 1 || !(*r)[0].content->spilled() || (*r)[0].read() != bytes) ++failures;
        if (!held.empty() && (held[0].read() != content(held[0].size(), seed - 1))) ++failures;
        held.clear();
        if (r && round % 3 == 0) held.push_back(std::move((*r)[0]));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(spill_files(tmp.dir()).empty());
  settle_spill_files();
  auto kept = spill_files(tmp.dir(), kSparePrefix);
  EXPECT_LE(kept.size(), 4u);
  for (const auto& f : kept) {
    std::ifstream in(f, std::ios::binary);
    const std::string left((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(left.find_first_not_of('\0'), std::string::npos) << f;
  }
}

// A forked child that lets go of a record it inherited leaves the parent's file alone.
TEST(MultipartTest, AForkedChildLeavesItsParentsUploads) {
  PrivateTmp tmp;
  const std::string bytes((1u << 20) + 5, 'p');
  auto r = parse_multipart_body(form_headers(), body_of({{"f", "f.bin", bytes, std::nullopt}}), {});
  ASSERT_TRUE(r.has_value());
  {
    // A released file keeps the worker busy while the child is made.
    auto other = parse_multipart_body(form_headers(), body_of({{"g", "g.bin", bytes, std::nullopt}}), {});
    ASSERT_TRUE(other.has_value());
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    r->clear();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(spill_files(tmp.dir()).size(), 1u);
  EXPECT_EQ((*r)[0].read(), bytes);
}

TEST(MultipartTest, DamagedBodiesNeverThrow) {
  const std::string good = body_of({{"a", std::nullopt, "alpha", std::nullopt},
                                    {"b", "b.txt", "bravo\r\n--not-the-boundary", "text/plain"},
                                    {"c", std::nullopt, "", std::nullopt}});
  std::mt19937 rng(12345);
  int parsed = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string body = good;
    switch (round % 3) {
      case 0: body.resize(rng() % (body.size() + 1)); break;          // cut anywhere
      case 1: body[rng() % body.size()] = static_cast<char>(rng()); break;  // one byte changed
      default: body.erase(rng() % body.size(), 1 + rng() % 8); break;   // a few bytes lost
    }
    std::expected<std::vector<UploadFile>, MultipartExtractError> r;
    ASSERT_NO_THROW(r = parse_multipart_body(form_headers(), body, {})) << round;
    if (r) ++parsed;
  }
  EXPECT_GT(parsed, 0);
}

TEST(MultipartTest, OverTheWireWithRequests) {
  MultipartLimits limits;
  limits.max_body_bytes = 3u << 20;
  http::Router r;
  r.route("/upload", "POST",
          [limits](http::Request req) -> awaitable<http::Response> {
            auto files = parse_multipart_body(req.headers, req.body, limits);
            if (!files) co_return to_response(to_orlan_error(files.error()));
            std::string out;
            for (const UploadFile& f : *files)
              out += f.field_name + ":" + f.filename.value_or("-") + ":" + std::to_string(f.size()) + ":" +
                     (f.content->spilled() ? "disk" : "mem") + ";";
            co_return http::Response::text(200, out);
          },
          multipart_route_options(limits, 1u << 20));
  testing::ServerFixture f(r);
  auto out = testing::run_python(R"PY(
import sys, requests
url = "http://127.0.0.1:%s/upload" % sys.argv[1]
r = requests.post(url, data={"title": "x y"}, files={"doc": ("a b.txt", b"z" * 1048577, "text/plain")})
print(r.status_code, r.text)
r = requests.post(url, files={"doc": ("..", b"z")})
print(r.status_code, r.text)
r = requests.post(url, files={"doc": ("big", b"z" * ((3 << 20) + 1))})
print(r.status_code, r.json()["code"])
r = requests.post(url, files={"doc": ("big", b"z" * ((3 << 20) + 70000))})
print(r.status_code, r.text)
)PY",
                                 f.port());
  EXPECT_EQ(out.out,
            "200 title:-:3:mem;doc:a b.txt:1048577:disk;\n"
            "400 {\"error\":\"Request rejected\",\"code\":\"INVALID_INPUT\"}\n"
            "400 INVALID_INPUT\n"
            "413 length limit exceeded\n");
}

// A part opening with the name header and `extra` further header lines, up to its blank line.
std::string header_lines(std::size_t extra) {
  std::string b = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"f\"\r\n";
  for (std::size_t i = 0; i < extra; ++i) b += "X-Line: " + std::to_string(i) + "\r\n";
  return b;
}

// The route's watcher sees the body in pieces as it arrives. Whatever the pieces, it refuses
// exactly the bodies a whole-body parse refuses for a limit, with the same answer, and
// before the body is complete when the limit is passed early.
TEST(MultipartTest, WatcherRefusesWhileArrivingAsTheWholeBodyWould) {
  MultipartLimits limits{.max_body_bytes = 300000, .max_field_bytes = 200000, .max_fields = 5, .spill_threshold_bytes = 1u << 20};
  const std::string big(250000, 'x'), mid(150000, 'y');
  struct Case {
    const char* name;
    std::string body;
    bool early;  // the limit is passed long before the body ends
  } cases[] = {
      {"fits", body_of({{"a", std::nullopt, mid, std::nullopt}, {"b", "b.bin", "tiny", std::nullopt}}), false},
      {"field at its limit", body_of({{"a", std::nullopt, std::string(200000, 'z'), std::nullopt}}), false},
      {"field one past its limit", body_of({{"a", std::nullopt, std::string(200001, 'z'), std::nullopt}}), false},
      {"field past its limit", body_of({{"a", std::nullopt, big, std::nullopt}, {"b", std::nullopt, "v", std::nullopt}}), false},
      {"field far past its limit", body_of({{"a", std::nullopt, std::string(600000, 'x'), std::nullopt}}), true},
      {"total past its limit", body_of({{"a", std::nullopt, mid, std::nullopt}, {"b", std::nullopt, mid, std::nullopt}}), false},
      {"total far past its limit",
       body_of({{"a", std::nullopt, mid, std::nullopt}, {"b", std::nullopt, std::string(450000, 'w'), std::nullopt}}), true},
      {"six fields", body_of(std::vector<Part>(6, Part{"f", std::nullopt, "v", std::nullopt})), false},
      {"bad filename before a big field",
       body_of({{"a", "..", "x", std::nullopt}, {"b", std::nullopt, std::string(600000, 'x'), std::nullopt}}), false},
      {"no field name",
       "--" + kBoundary + "\r\nContent-Disposition: form-data\r\n\r\n" + std::string(600000, 'x') + "\r\n--" + kBoundary + "--",
       false},
      {"64 header lines", header_lines(63) + "\r\nv\r\n--" + kBoundary + "--", false},
      {"65 header lines", header_lines(64) + "\r\nv\r\n--" + kBoundary + "--", false},
      {"endless header lines", header_lines(100000), true},
      {"one header line past 16 KiB", "--" + kBoundary + "\r\nX-Long: " + std::string(17000, 'h') + "\r\n\r\nv\r\n--" + kBoundary + "--", false},
  };
  const auto watch = multipart_route_options(limits).watch_body;
  ASSERT_TRUE(watch);
  for (const Case& c : cases) {
    auto whole = parse_multipart_body(form_headers(), c.body, limits);
    const bool limit_refusal = !whole && (whole.error().kind == MultipartExtractError::Kind::BodyTooLarge ||
                                          whole.error().kind == MultipartExtractError::Kind::FieldTooLarge ||
                                          whole.error().kind == MultipartExtractError::Kind::TooManyFields ||
                                          whole.error().text == "part header block exceeds 16384 bytes or 64 lines");
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{65536}, std::size_t{100003}}) {
      if (piece == 1 && c.body.size() > 20000) continue;  // byte by byte only for the small bodies
      auto watcher = watch(form_headers());
      ASSERT_TRUE(watcher);
      std::optional<http::Response> refused;
      std::size_t seen = 0;
      while (!refused && seen + piece < c.body.size()) {
        seen += piece;
        refused = watcher->observe(std::string_view(c.body).substr(0, seen));
      }
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      if (!limit_refusal) {
        EXPECT_FALSE(refused.has_value());
        continue;
      }
      if (c.early) {
        ASSERT_TRUE(refused.has_value());
        EXPECT_LT(seen, c.body.size() - 50000);
      }
      if (refused) {
        http::Response expected = to_response(to_orlan_error(whole.error()));
        EXPECT_EQ(refused->status, expected.status);
        EXPECT_EQ(refused->body, expected.body);
      }
    }
  }
}

// A body held as pieces of `piece` bytes (the last one shorter) of one shared text.
http::Body body_in_pieces(const std::string& text, std::size_t piece) {
  auto owner = std::make_shared<const std::string>(text);
  std::vector<http::Body::Chunk> chunks;
  for (std::size_t at = 0; at < owner->size(); at += piece)
    chunks.push_back({std::string_view(*owner).substr(at, piece), owner});
  return http::Body::from_chunks(std::move(chunks));
}

// What a parse gave, as text: each part's fields, where it lives and its content, or the error.
std::string outcome(const std::expected<std::vector<UploadFile>, MultipartExtractError>& r) {
  if (!r) return "error: " + r.error().message();
  std::string out;
  for (const UploadFile& f : *r) {
    auto content = f.read();
    out += f.field_name + "|" + f.filename.value_or("-") + "|" + f.content_type.value_or("-") + "|" +
           (f.content->spilled() ? "disk" : "mem") + "|" + (content ? *content : "unreadable") + "\n";
  }
  return out;
}

// A body read in the pieces it arrived in gives exactly what the joined body gives, wherever
// the seams fall: inside a delimiter, a part's header line, the blank line, or the "--" that
// closes the body; parts above the spill threshold are written from the pieces.
TEST(MultipartTest, PiecesParseAsTheJoinedBody) {
  PrivateTmp tmp;
  MultipartLimits limits{.max_body_bytes = 4000, .max_field_bytes = 3000, .max_fields = 5, .spill_threshold_bytes = 40};
  std::string binary(2500, '\0');
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 31 + 7);
  const std::string good = body_of({{"a", std::nullopt, "alpha", std::nullopt},
                                    {"b", "b.txt", "bravo\r\n--XyZzY-boundar", "text/plain"},
                                    {"c", std::nullopt, "", std::nullopt},
                                    {"d", "d.bin", binary, "application/octet-stream"},
                                    {"e", std::nullopt, "\r\r\r\n\r\n--XyZzY-boundar\r\n--XyZzY-boundarz\r", std::nullopt}});
  const std::string cases[] = {
      good,
      "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nv\r\n--" + kBoundary + "--",
      good.substr(0, good.size() / 2),                                                  // cut short
      body_of({{"a", std::nullopt, std::string(3001, 'z'), std::nullopt}}),            // field past its limit
      body_of(std::vector<Part>(6, Part{"f", std::nullopt, "v", std::nullopt})),      // too many fields
      body_of({{"a", "..", "x", std::nullopt}}),                                        // unsafe filename
      std::string(300, 'p'),                                                            // no opening boundary
      header_lines(64) + "\r\nv\r\n--" + kBoundary + "--",                            // header block cap
  };
  for (const std::string& body : cases) {
    const std::string whole = outcome(parse_multipart_body(form_headers(), std::string_view(body), limits));
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}, std::size_t{17},
                              std::size_t{64}, std::size_t{1000}}) {
      const http::Body pieces = body_in_pieces(body, piece);
      EXPECT_EQ(outcome(parse_multipart_body(form_headers(), pieces, limits)), whole)
          << "pieces of " << piece << " of " << body.substr(0, 60);
      EXPECT_TRUE(pieces.chunked());  // read in place, never joined
    }
  }
  // The seam may fall at every place of a delimiter.
  for (std::size_t cut = 1; cut < good.size(); ++cut) {
    auto owner = std::make_shared<const std::string>(good);
    std::string_view all(*owner);
    http::Body two = http::Body::from_chunks({{all.substr(0, cut), owner}, {all.substr(cut), owner}});
    ASSERT_EQ(outcome(parse_multipart_body(form_headers(), two, limits)), outcome(parse_multipart_body(form_headers(), all, limits)))
        << "cut at " << cut;
  }
  EXPECT_TRUE(spill_files(tmp.dir()).empty());
}

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// CPU spent on an 8 MB body as the server meets it: the watcher sees it grow in pieces of
// 16 KiB, then, unless the watcher refused it, the whole body is parsed.
double cpu_of_upload(const std::string& body, const MultipartLimits& limits) {
  const auto watch = multipart_route_options(limits).watch_body;
  const double start = thread_cpu_seconds();
  auto watcher = watch(form_headers());
  std::optional<http::Response> refused;
  for (std::size_t seen = 16384; !refused && seen < body.size(); seen += 16384)
    refused = watcher->observe(std::string_view(body).substr(0, seen));
  if (!refused) (void)parse_multipart_body(form_headers(), body, limits);
  return thread_cpu_seconds() - start;
}

// Hostile 8 MB bodies (endless part header lines, a part header line without end, a
// preamble without a boundary) cost no more than twice an ordinary 8 MB upload: every
// position is scanned once, and the header block is capped.
TEST(MultipartTest, HostileUploadsCostNoMoreThanOrdinaryOnes) {
  PrivateTmp tmp;
  const std::size_t size = 8u << 20;
  MultipartLimits limits;
  const std::string ordinary = body_of({{"file", "data.bin", std::string(size, 'd'), "application/octet-stream"}});
  std::string lines = header_lines(0);
  while (lines.size() < size) lines += "X-Line: 0123456789abcdef\r\n";
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"endless header lines", lines},
      {"one endless header line", header_lines(0) + "X-Long: " + std::string(size, 'h')},
      {"preamble without a boundary", std::string(size, 'p')},
      {"content of carriage returns", body_of({{"file", "data.bin", std::string(size, '\r'), std::nullopt}})},
      {"content of near delimiters", [&] {
         std::string near;
         while (near.size() < size) near += "\r\n--" + kBoundary.substr(0, kBoundary.size() - 1) + "Y";
         return body_of({{"file", "data.bin", near, std::nullopt}});
       }()},
      {"many parts of 64 header lines", [&] {
         std::string b;
         while (b.size() < size) b += header_lines(63) + "\r\nv\r\n";
         return b + "--" + kBoundary + "--";
       }()},
  };
  // Each case is timed in turns with the ordinary upload, the best of five runs of each, so
  // that both meet the same machine: a busy spell slows whichever runs in it, and a base
  // timed once beforehand would set the bound from a quieter moment.
  for (const Case& c : cases) {
    double base = 1e9, hostile = 1e9;
    for (int i = 0; i < 5; ++i) {
      base = std::min(base, cpu_of_upload(ordinary, limits));
      hostile = std::min(hostile, cpu_of_upload(c.body, limits));
    }
    EXPECT_LE(hostile, 2 * base + 0.005) << c.name << " against " << base << " s";
  }
}

// Over the wire: a body passing a multipart limit is answered while the client is still
// sending it; the handler never runs and the connection closes.
TEST(MultipartTest, RefusedOverTheWireBeforeTheBodyIsWhole) {
  MultipartLimits limits{.max_body_bytes = 4u << 20, .max_field_bytes = 1u << 20};
  auto called = std::make_shared<std::atomic<bool>>(false);
  http::Router r;
  r.route("/upload", "POST",
          [limits, called](http::Request req) -> awaitable<http::Response> {
            called->store(true);
            auto files = parse_multipart_body(req.headers, req.body, limits);
            co_return files ? http::Response::text(200, "ok") : to_response(to_orlan_error(files.error()));
          },
          multipart_route_options(limits));
  testing::ServerFixture f(r);
  auto out = testing::run_python(R"PY(
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
boundary = "XyZzY-boundary"
head = ("--%s\r\nContent-Disposition: form-data; name=\"doc\"; filename=\"d.bin\"\r\n\r\n" % boundary).encode()
declared = 4 << 20
s.sendall(("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=%s\r\n"
           "Content-Length: %d\r\n\r\n" % (boundary, declared)).encode() + head)
sent = len(head)
answer = b""
s.settimeout(5)
try:
    while sent < (3 << 20) and b"\r\n\r\n" not in answer:
        s.sendall(b"z" * 65536)
        sent += 65536
        s.setblocking(False)
        try:
            answer += s.recv(65536)
        except BlockingIOError:
            pass
        s.setblocking(True)
        s.settimeout(5)
except (BrokenPipeError, ConnectionResetError):
    pass
s.settimeout(5)
try:
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        answer += chunk
except (socket.timeout, ConnectionResetError):
    pass
status = answer.split(b"\r\n", 1)[0].decode()
print(status, sent < declared, answer.split(b"\r\n\r\n", 1)[1].decode())
)PY",
                                 f.port());
  EXPECT_EQ(out.out, "HTTP/1.1 400 Bad Request True {\"error\":\"Request rejected\",\"code\":\"INVALID_INPUT\"}\n");
  EXPECT_FALSE(called->load());
}

}  // namespace
}  // namespace rudivir::orlan
