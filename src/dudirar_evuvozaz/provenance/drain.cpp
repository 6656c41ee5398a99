#include "dudirar_evuvozaz/provenance/drain.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "core/json_reader.h"
#include "core/log.h"
#include "core/record.h"
#include "core/timestamp.h"
#include "core/uuid.h"
#include "dudirar_evuvozaz/provenance/store.h"
#include "dudirar_evuvozaz/provenance_models.h"
#include "dudirar_evuvozaz/query.h"
#include "utf8/utf8.h"

namespace rp = rudivir::dudirar_evuvozaz::provenance;

template <>
struct rudivir::core::RecordTraits<rp::ActivationEventLine> {
  static constexpr std::string_view name = "ActivationEventLine";
  static constexpr auto fields = std::make_tuple(
      field("artifact_type", &rp::ActivationEventLine::artifact_type),
      field("artifact_id", &rp::ActivationEventLine::artifact_id),
      field("session_id", &rp::ActivationEventLine::session_id),
      field("timestamp", &rp::ActivationEventLine::timestamp),
      field("lifecycle_moment", &rp::ActivationEventLine::lifecycle_moment),
      field("observation_tier", &rp::ActivationEventLine::observation_tier),
      field("activation_schema_version", &rp::ActivationEventLine::activation_schema_version),
      field("agent_id", &rp::ActivationEventLine::agent_id), field("event_type", &rp::ActivationEventLine::event_type),
      field("producer", &rp::ActivationEventLine::producer));
};

namespace rudivir::dudirar_evuvozaz::provenance {
namespace {

constexpr std::string_view kTarget = "dudirar_evuvozaz::rag_provenance::drain";

constexpr std::array<std::string_view, 3> kTiers{"observed", "availability", "self-reported"};
constexpr std::array<std::string_view, 4> kTypes{"agent", "skill", "rule", "hook"};
constexpr std::array<std::string_view, 4> kMoments{"session-start", "pre-tool-use", "post-tool-use", "session-end"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view v) noexcept {
  return std::find(words.begin(), words.end(), v) != words.end();
}

std::string new_uuid() {
  auto u = core::Uuid::new_v4();
  return u ? u->hyphenated() : std::string();
}

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return std::unexpected(std::string("Is a directory"));
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::string("read failed"));
  if (auto bad = utf8::describe_error(text)) return std::unexpected("stream did not contain valid UTF-8: " + *bad);
  return text;
}

// The statement's conflict clause: a repeated (tenant, file, line) writes nothing. MySQL
// keeps a real update clause so that truncation and NOT NULL faults still fail the insert
// instead of becoming warnings.
std::string idempotent(std::string sql, Dialect dialect) {
  if (dialect == Dialect::MySql) {
    sql += " ON DUPLICATE KEY UPDATE `id` = `id`";
  } else {
    sql += " ON CONFLICT DO NOTHING";
  }
  return sql;
}

// A DATETIME column takes "YYYY-MM-DD HH:MM:SS[.ffffff]" in UTC only; an RFC 3339 stamp is
// moved into that form, anything else is passed on for the server to judge.
std::string mysql_datetime(const std::string& text) {
  auto t = core::parse_rfc3339(text);
  if (!t) return text;
  std::string out = core::format_rfc3339(*t, t->nanos ? core::Rfc3339Fraction::Micros : core::Rfc3339Fraction::Secs);
  if (out.size() > 10 && out[10] == 'T') out[10] = ' ';
  if (!out.empty() && out.back() == 'Z') out.pop_back();
  return out;
}

enum class InsertOutcome : std::uint8_t { Inserted, Duplicate };

std::expected<InsertOutcome, ActivationDrainError> insert_line(Vuzuvozu& engine, const ModelDefinition& model,
                                                               const ActivationEventLine& line,
                                                               std::string_view tenant, const std::string& label,
                                                               std::uint64_t number) {
  const std::string id = new_uuid();
  core::ValueMap row{{"id", core::Value(id)},
                     {"artifact_type", core::Value(line.artifact_type)},
                     {"artifact_id", core::Value(line.artifact_id)},
                     {"session_id", core::Value(line.session_id)},
                     {"timestamp", core::Value(model.dialect() == Dialect::MySql ? mysql_datetime(line.timestamp)
                                                                                 : line.timestamp)},
                     {"activation_schema_version", core::Value(line.activation_schema_version.value_or(0))},
                     {"event_type", core::Value(line.event_type.value_or("ArtifactActivationEvent"))},
                     {"lifecycle_moment", core::Value(line.lifecycle_moment)},
                     {"observation_tier", core::Value(line.observation_tier)},
                     {"producer", core::Value(line.producer.value_or("vesk"))},
                     {"source_file", core::Value(label)},
                     {"source_line", core::Value(static_cast<std::int64_t>(number))}};
  if (line.agent_id) row.insert("agent_id", core::Value(*line.agent_id));
  core::Value record(std::move(row));
  inject_tenant_value(model, record, tenant);
  auto st = build_insert_sql(model, record);
  if (!st) {
    ActivationDrainError e{ActivationDrainError::Kind::Framework, label, number, {}, {}, std::move(st.error())};
    return std::unexpected(std::move(e));
  }
  st->sql = idempotent(std::move(st->sql), model.dialect());
  auto affected = engine.run(*st);
  if (!affected) {
    return std::unexpected(
        ActivationDrainError{ActivationDrainError::Kind::Database, label, number, {}, affected.error().display(), {}});
  }
  if (*affected == 0) return InsertOutcome::Duplicate;
  if (model.dialect() == Dialect::MySql) {
    // The client reports found rows, so a skipped duplicate also counts 1: only our own
    // fresh id tells whether this attempt wrote the row.
    auto table = model.quoted_table();
    auto pk = model.quoted_column("id");
    if (!table || !pk) return InsertOutcome::Inserted;
    Statement probe{fmt::format("SELECT 1 AS found FROM {} WHERE {} = ?", *table, *pk), {core::Value(id)}};
    auto rows = engine.fetch(probe);
    if (!rows) {
      return std::unexpected(
          ActivationDrainError{ActivationDrainError::Kind::Database, label, number, {}, rows.error().display(), {}});
    }
    return rows->empty() ? InsertOutcome::Duplicate : InsertOutcome::Inserted;
  }
  return InsertOutcome::Inserted;
}

}  // namespace

std::string ActivationDrainError::display() const {
  switch (kind) {
    case Kind::ReadDir: return "cannot read activation directory: " + detail;
    case Kind::ReadFile: return fmt::format("cannot read activation file `{}`: {}", file, detail);
    case Kind::MalformedLine: return fmt::format("malformed activation event in `{}` line {}: {}", file, line, detail);
    case Kind::UnrecognizedObservationTier:
      return fmt::format(
          "unrecognized observation_tier `{}` in `{}` line {}: a tier is persisted VERBATIM and MUST be one of "
          "observed / availability / self-reported — never coerced to a default",
          value, file, line);
    case Kind::UnrecognizedArtifactType:
      return fmt::format("unrecognized artifact_type `{}` in `{}` line {}: must be one of agent / skill / rule / hook",
                         value, file, line);
    case Kind::UnrecognizedLifecycleMoment:
      return fmt::format(
          "unrecognized lifecycle_moment `{}` in `{}` line {}: must be one of session-start / pre-tool-use / "
          "post-tool-use / session-end",
          value, file, line);
    case Kind::Framework: return framework ? framework->display() : std::string();
    case Kind::Database: return "activation drain database error: " + detail;
  }
  return {};
}

std::expected<ActivationEventLine, core::JsonError> parse_activation_line(std::string_view text) {
  // The record reader also takes the array form; a staged line is an object only.
  core::JsonReader probe(text);
  if (const int c = probe.peek(); c != '{' && c != -1) return std::unexpected(probe.invalid_type("struct ActivationEventLine"));
  return core::record_from_json<ActivationEventLine>(text);
}

std::expected<std::vector<std::filesystem::path>, std::error_code> list_activation_files(
    const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(ec);
  std::vector<std::filesystem::path> out;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(ec);
    const std::filesystem::path& p = it->path();
    const std::string name = p.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;
    if (std::string_view(name).substr(dot + 1) == "jsonl") out.push_back(p);
  }
  if (ec) return std::unexpected(ec);
  std::sort(out.begin(), out.end());
  return out;
}

std::string activation_file_label(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || !utf8::is_valid(name)) return "<unknown>";
  return name;
}

std::expected<void, ActivationDrainError> check_activation_vocabulary(const ActivationEventLine& line,
                                                                      std::string_view file, std::uint64_t number) {
  using K = ActivationDrainError::Kind;
  auto refuse = [&](K kind, const std::string& value) {
    return std::unexpected(ActivationDrainError{kind, std::string(file), number, value, {}, {}});
  };
  if (!one_of(kTiers, line.observation_tier)) return refuse(K::UnrecognizedObservationTier, line.observation_tier);
  if (!one_of(kTypes, line.artifact_type)) return refuse(K::UnrecognizedArtifactType, line.artifact_type);
  if (!one_of(kMoments, line.lifecycle_moment)) return refuse(K::UnrecognizedLifecycleMoment, line.lifecycle_moment);
  return {};
}

std::expected<ActivationDrainReport, ActivationDrainError> drain_artifact_activation_events(
    Vuzuvozu& engine, std::optional<std::string_view> tenant, std::string_view dir) {
  const std::string correlation_id = new_uuid();
  core::LogSpan span(core::LogLevel::Info, kTarget, "rag_provenance.artifact_activation_drain",
                     {{"correlation_id", correlation_id}, {"dir", dir}});
  const ModelDefinition model = engine.bind_model(artifact_activation_event_model());
  if (tenant_is_blank(tenant)) {
    ActivationDrainError e{ActivationDrainError::Kind::Framework, {}, 0, {}, {}, VuzuvozuError::tenant_required(model.name())};
    return std::unexpected(std::move(e));
  }
  ActivationDrainReport report;
  auto files = list_activation_files(std::filesystem::path(std::string(dir)));
  if (!files) {
    return std::unexpected(ActivationDrainError{ActivationDrainError::Kind::ReadDir, {}, 0, {}, files.error().message(), {}});
  }
  const auto* sd = span.data();
  for (const auto& path : *files) {
    const std::string label = activation_file_label(path);
    auto text = read_whole_file(path);
    if (!text) {
      ++report.errored;
      const ActivationDrainError e{ActivationDrainError::Kind::ReadFile, label, 0, {}, text.error(), {}};
      core::log_event(core::LogLevel::Error, kTarget, "artifact_activation_drain.file_read_error",
                      {{"correlation_id", correlation_id}, {"file", label}, {"error", e.display()}}, sd);
      continue;
    }
    ++report.files_processed;
    core::log_event(core::LogLevel::Debug, kTarget, "artifact_activation_drain.file",
                    {{"correlation_id", correlation_id}, {"file", label}}, sd);
    std::string_view rest = *text;
    std::uint64_t number = 0;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      ++number;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (utf8::is_blank(line)) continue;
      auto parsed = parse_activation_line(line);
      if (!parsed) {
        ++report.errored;
        const ActivationDrainError e{ActivationDrainError::Kind::MalformedLine, label, number, {}, parsed.error().to_string(), {}};
        core::log_event(core::LogLevel::Warn, kTarget, "artifact_activation_drain.malformed_line",
                        {{"correlation_id", correlation_id}, {"file", label}, {"line", number}, {"error", e.display()}},
                        sd);
        continue;
      }
      if (auto ok = check_activation_vocabulary(*parsed, label, number); !ok) {
        ++report.errored;
        core::log_event(core::LogLevel::Warn, kTarget, "artifact_activation_drain.closed_vocab_violation",
                        {{"correlation_id", correlation_id},
                         {"file", label},
                         {"line", number},
                         {"error", ok.error().display()}},
                        sd);
        continue;
      }
      auto outcome = insert_line(engine, model, *parsed, *tenant, label, number);
      if (!outcome) {
        ++report.errored;
        core::log_event(core::LogLevel::Error, kTarget, "artifact_activation_drain.insert_error",
                        {{"correlation_id", correlation_id},
                         {"file", label},
                         {"line", number},
                         {"error", outcome.error().display()}},
                        sd);
      } else if (*outcome == InsertOutcome::Inserted) {
        ++report.inserted;
        core::log_event(core::LogLevel::Debug, kTarget, "artifact_activation_drain.insert",
                        {{"correlation_id", correlation_id}, {"file", label}, {"line", number}}, sd);
      } else {
        ++report.skipped_duplicates;
        core::log_event(core::LogLevel::Debug, kTarget, "artifact_activation_drain.skip_duplicate",
                        {{"correlation_id", correlation_id}, {"file", label}, {"line", number}}, sd);
      }
    }
  }
  core::log_event(core::LogLevel::Info, kTarget, "artifact_activation_drain.summary",
                  {{"correlation_id", correlation_id},
                   {"inserted", report.inserted},
                   {"skipped_duplicates", report.skipped_duplicates},
                   {"errored", report.errored},
                   {"files_processed", report.files_processed}},
                  sd);
  return report;
}

}  // namespace rudivir::dudirar_evuvozaz::provenance
