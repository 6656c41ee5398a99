/*
 * Gathers a project's JSON records from disk into one value, seals them with a hash, and turns the
 * result into JSON or a web page. Creation hashes last, since the hash covers genesis and the
 * three record lists as they are finally carried. Verification and parsing recompute the hash
 * through the same function that made it. Work on many records goes through map_in_order, whose
 * results come back in input order, so neither the output bytes nor the error reported depends on
 * thread timing.
 */
#include "trust_directory/bundle.h"

#include <algorithm>
#include <optional>

#include "core/json.h"
#include "crypto/hex.h"
#include "crypto/sha.h"
#include "trust_directory/parallel.h"
#include "trust_directory/project.h"

namespace rudivir::trust_directory {
namespace {

// Follows symbolic links, so a link whose target is gone counts as absent. The error_code overload
// keeps a failed lookup from throwing.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec));
}

// The ".json" entries of a record directory by name bytes, and the directory to read
// them from; none when the path is missing or not a directory.
struct RecordFiles {
  // When the path is not a directory this stays unset and names stays empty, so code that
  // dereferences dir once per name never touches an unset one.
  std::optional<RecordDir> dir;
  std::vector<std::string> names;
};

std::expected<RecordFiles, TrustDirError> list_records(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return RecordFiles{};
  auto handle = RecordDir::open(dir);
  if (!handle) return std::unexpected(std::move(handle.error()));
  auto names = handle->json_names();
  if (!names) return std::unexpected(std::move(names.error()));
  return RecordFiles{std::move(*handle), std::move(*names)};
}

// Depth of the records inside the bundle's lists (the object, then the list).
constexpr std::size_t kBundleRecordDepth = 2;

TrustDirError mismatch(const std::string& stored, const std::string& computed) {
  return TrustDirError::of(TrustDirError::Kind::BundleIntegrity,
                           "bundle hash mismatch: expected " + stored + ", computed " + computed);
}

}  // namespace

std::string compute_bundle_hash(const core::Value& genesis, const std::vector<core::Value>& anchors,
                                const std::vector<core::Value>& decisions, const std::vector<core::Value>& milestones) {
  // The compact text of [genesis, anchors..., decisions..., milestones...], written in
  // chunks on a few threads and hashed in order: the same bytes as the whole array.
  std::vector<const core::Value*> records;
  records.reserve(anchors.size() + decisions.size() + milestones.size());
  for (const auto* part : {&anchors, &decisions, &milestones}) {
    for (const auto& v : *part) records.push_back(&v);
  }
  constexpr std::size_t kChunk = 64;  // enough chunks for the work to be shared
  std::vector<std::size_t> starts;
  // With 130 records the starts are 0, 64 and 128, and the last chunk holds just records 128 and
  // 129. With no records there are no chunks, and the hashed text is the genesis value alone in
  // brackets.
  for (std::size_t i = 0; i < records.size(); i += kChunk) starts.push_back(i);
  auto texts = map_in_order<std::size_t, std::string>(starts, [&](std::size_t start) {
    std::string text;
    const std::size_t end = std::min(records.size(), start + kChunk);
    for (std::size_t i = start; i < end; ++i) {
      // Genesis always comes first, so every record takes a leading comma, even the first of a
      // chunk, and the chunks can be joined without any separator logic.
      text += ',';
      core::write_json(text, *records[i]);
    }
    return text;
  }, 2);
  crypto::Sha256Hasher hasher;
  hasher.update(std::string_view("["));
  hasher.update(std::string_view(core::to_json(genesis)));
  for (const auto& text : texts) hasher.update(std::string_view(text));
  hasher.update(std::string_view("]"));
  return crypto::hex_encode(hasher.finish());
}

core::JsonResult BundleRecordsCodec::read(core::JsonReader& r, std::vector<core::Value>& out) {
  return core::JsonCodec<std::vector<core::Value>>::read(r, out);
}

void BundleRecordsCodec::write(core::JsonWriter& w, const std::vector<core::Value>& records) {
  if (!w.pretty()) {
    core::JsonCodec<std::vector<core::Value>>::write(w, records);
    return;
  }
  auto texts = map_in_order<core::Value, std::string>(records, [](const core::Value& record) {
    std::string text;
    core::write_json_pretty(text, record, kBundleRecordDepth);
    return text;
  });
  w.begin_array();
  // Each piece is finished JSON, indented for its place, so it must go in as it stands; encoding
  // it again would turn the record into a string.
  for (const auto& text : texts) w.raw(text);
  w.end_array();
}

std::expected<std::vector<core::Value>, TrustDirError> read_json_records(const fs::path& dir) {
  auto files = list_records(dir);
  if (!files) return std::unexpected(std::move(files.error()));
  using Read = std::expected<core::Value, TrustDirError>;
  auto read = map_in_order<std::string, Read>(
      files->names, [&](const std::string& name) -> Read { return read_json_value(*files->dir, name); });
  std::vector<core::Value> out;
  out.reserve(read.size());
  // Results are taken in name order, so with several bad files the first by name is the one
  // reported, and no partial list is returned.
  for (auto& value : read) {
    if (!value) return std::unexpected(std::move(value.error()));
    out.push_back(std::move(*value));
  }
  return out;
}

std::expected<VerificationBundle, TrustDirError> VerificationBundle::create(const TrustProject& project,
                                                                            ConfidentialityLevel level) {
  const fs::path& dir = project.trust_dir();
  VerificationBundle b;
  // The first candidate that exists wins. If it exists but cannot be read or parsed, creation ends
  // with that error instead of trying the other path. When neither exists, genesis keeps its
  // default value.
  for (const char* name : {"chains/genesis.json", "genesis.json"}) {
    if (!present(dir / name)) continue;
    auto genesis = read_json_value(dir / name);
    if (!genesis) return std::unexpected(std::move(genesis.error()));
    b.genesis = std::move(*genesis);
    break;
  }
  auto decision_files = list_records(dir / "decisions");
  if (!decision_files) return std::unexpected(std::move(decision_files.error()));
  // A kept decision's value, none for one above the level. The typed read learns the
  // level; the carried value is parsed from the same bytes, so it is what was filtered.
  using Kept = std::expected<std::optional<core::Value>, TrustDirError>;
  auto kept = map_in_order<std::string, Kept>(decision_files->names, [&](const std::string& name) -> Kept {
    auto bytes = decision_files->dir->read(name);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto typed = DecisionRecord::from_json(*bytes);
    if (!typed) return std::unexpected(TrustDirError::serialization(typed.error()));
    // A decision exactly at the level is kept. One above it yields a success holding an empty
    // optional, which the merging loop below can tell apart from an error.
    if (typed->confidentiality > level) return std::optional<core::Value>();
    auto value = core::read_json_value(*bytes);
    if (!value) return std::unexpected(TrustDirError::serialization(value.error()));
    return std::optional<core::Value>(std::move(*value));
  });
  // One decision that cannot be read or parsed fails the whole bundle, because its level is then
  // unknown and it can be neither kept nor filtered out.
  for (auto& k : kept) {
    if (!k) return std::unexpected(std::move(k.error()));
    if (*k) b.decisions.push_back(std::move(**k));
  }
  auto milestones = read_json_records(dir / "milestones");
  if (!milestones) return std::unexpected(std::move(milestones.error()));
  b.milestones = std::move(*milestones);
  auto anchors = read_json_records(dir / "anchors");
  if (!anchors) return std::unexpected(std::move(anchors.error()));
  b.anchors = std::move(*anchors);
  b.manifest = project.manifest();
  b.public_key = crypto::hex_encode(project.operational_public_key());
  // This must come after all four parts are filled. The hash covers the decisions left after
  // filtering, so a receiver who holds only those can recompute it.
  b.bundle_hash = compute_bundle_hash(b.genesis, b.anchors, b.decisions, b.milestones);
  b.created_at = core::Timestamp::now();
  b.confidentiality_level = level;
  return b;
}

std::expected<bool, TrustDirError> VerificationBundle::verify() const {
  const std::string computed = compute_bundle_hash(genesis, anchors, decisions, milestones);
  // The comparison is on text and the computed hash is lowercase hex, so the same digest stored in
  // uppercase counts as a mismatch.
  if (computed != bundle_hash) return std::unexpected(mismatch(bundle_hash, computed));
  return true;
}

std::expected<VerificationBundle, TrustDirError> VerificationBundle::from_json(std::string_view text) {
  auto parsed = core::record_from_json<VerificationBundle>(text);
  if (!parsed) return std::unexpected(TrustDirError::serialization(parsed.error()));
  if (auto ok = parsed->verify(); !ok) return std::unexpected(std::move(ok.error()));
  return std::move(*parsed);
}

std::string VerificationBundle::to_json() const { return core::record_to_json_pretty(*this); }

std::expected<std::string, TrustDirError> VerificationBundle::create_html() const {
  const std::string name = html_escape(manifest.project_name);
  const std::string author = html_escape(manifest.author);
  const std::string key = html_escape(public_key);
  // A record may contain "<" or "&", which the browser would read as markup. Escaped, the JSON is
  // shown as text and the script can still read it back.
  const std::string json = html_escape(to_json());
  std::string page;
  page.reserve(json.size() + 4096);
  auto line = [&](std::string_view text) {
    page += text;
    page += '\n';
  };
  line("<!DOCTYPE html>");
  line("<html lang=\"en\">");
  line("<head>");
  line("<meta charset=\"utf-8\">");
  line("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">");
  line("<title>Trust Verification Bundle - " + name + "</title>");
  line("<style>");
  line("body { font-family: system-ui, -apple-system, sans-serif; max-width: 900px; margin: 2rem auto; padding: 0 "
       "1rem; color: #1a1a1a; background: #fafafa; }");
  line("h1 { font-size: 1.5rem; border-bottom: 2px solid #2563eb; padding-bottom: 0.5rem; }");
  line(".meta { background: #f0f4ff; border-radius: 8px; padding: 1rem; margin: 1rem 0; }");
  line(".meta dt { font-weight: 600; color: #374151; }");
  line(".meta dd { margin: 0 0 0.5rem 0; }");
  line(".status { padding: 0.75rem 1rem; border-radius: 6px; font-weight: 600; margin: 1rem 0; }");
  line(".status.valid { background: #dcfce7; color: #166534; }");
  line(".status.invalid { background: #fef2f2; color: #991b1b; }");
  line(".status.pending { background: #fef9c3; color: #854d0e; }");
  line("pre { background: #1e293b; color: #e2e8f0; padding: 1rem; border-radius: 8px; overflow-x: auto; font-size: "
       "0.85rem; max-height: 400px; }");
  line("</style>");
  line("</head>");
  line("<body>");
  line("<h1>Trust Verification Bundle</h1>");
  line("<dl class=\"meta\">");
  line("<dt>Project</dt><dd>" + name + "</dd>");
  line("<dt>Author</dt><dd>" + author + "</dd>");
  line("<dt>Decisions</dt><dd>" + std::to_string(decisions.size()) + "</dd>");
  line("<dt>Milestones</dt><dd>" + std::to_string(milestones.size()) + "</dd>");
  line("<dt>Anchors</dt><dd>" + std::to_string(anchors.size()) + "</dd>");
  line("<dt>Public Key</dt><dd><code>" + key + "</code></dd>");
  line("</dl>");
  line("<div id=\"verify-status\" class=\"status pending\">Verifying bundle integrity...</div>");
  line("<h2>Bundle JSON</h2>");
  line("<pre id=\"bundle-json\">" + json + "</pre>");
  line("<script>");
  line("(async function() {");
  line("  const statusEl = document.getElementById('verify-status');");
  line("  try {");
  // textContent returns the decoded characters, which undoes the escaping, so JSON.parse sees the
  // original text. The id must match the one on the pre element above.
  line("    const bundleText = document.getElementById('bundle-json').textContent;");
  line("    const bundle = JSON.parse(bundleText);");
  // This order, with the compact output of JSON.stringify, mirrors compute_bundle_hash. A change
  // of order there has to be made here too, or the page reports a mismatch.
  line("    const records = [bundle.genesis, ...bundle.anchors, ...bundle.decisions, ...bundle.milestones];");
  line("    const canonical = JSON.stringify(records);");
  line("    const encoded = new TextEncoder().encode(canonical);");
  line("    const hashBuffer = await crypto.subtle.digest('SHA-256', encoded);");
  line("    const hashArray = Array.from(new Uint8Array(hashBuffer));");
  // Without the padding a byte of value 10 would give "a" instead of "0a", and the text would no
  // longer match the stored hash.
  line("    const hashHex = hashArray.map(b => b.toString(16).padStart(2, '0')).join('');");
  line("    if (hashHex === bundle.bundle_hash) {");
  line("      statusEl.textContent = 'Bundle integrity verified (SHA-256 match)';");
  line("      statusEl.className = 'status valid';");
  line("    } else {");
  line("      statusEl.textContent = 'Bundle integrity FAILED: hash mismatch (expected ' + bundle.bundle_hash + ', "
       "got ' + hashHex + ')';");
  line("      statusEl.className = 'status invalid';");
  line("    }");
  line("  } catch(e) {");
  line("    statusEl.textContent = 'Verification error: ' + e.message;");
  line("    statusEl.className = 'status invalid';");
  line("  }");
  line("})();");
  line("</script>");
  line("</body>");
  page += "</html>";
  return page;
}

}  // namespace rudivir::trust_directory
