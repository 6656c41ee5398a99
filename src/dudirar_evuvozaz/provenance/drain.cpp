/*
 * Loads the activation events of a directory's .jsonl files into the tenant's table, one row for
 * each accepted line. A line is parsed, checked against the closed vocabularies, built into an
 * INSERT and staged; settle then writes the staged rows together and logs and counts them in line
 * order. Rows are identified by tenant, file label and line number, so draining the same files
 * again skips what is already there, also after a run that stopped halfway. A bad line or file is
 * counted and passed over, while a blank tenant or an unlistable directory ends the run with an
 * error.
 */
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

// Tells the record reader which JSON key fills which member. The specialization stands at global
// scope, outside the namespace opened below, and must come before parse_activation_line, whose
// call would otherwise instantiate the primary template.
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

// The three lists are matched byte for byte, so "Agent" is refused where "agent" passes. The
// refusal texts in ActivationDrainError::display spell the same words out by hand, and a change
// here has to be made there too.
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
  // Asked first because opening a directory as a stream can succeed on Linux and would then look
  // like an empty file. When the query itself fails it returns false, and the open below reports
  // the problem.
  if (std::filesystem::is_directory(path, ec)) return std::unexpected(std::string("Is a directory"));
  // Binary mode keeps line ends as they are in the file; the drain loop strips a carriage return
  // itself.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::string("read failed"));
  // The check covers the whole text, so one invalid byte makes the file unreadable and none of its
  // lines is drained.
  if (auto bad = utf8::describe_error(text)) return std::unexpected("stream did not contain valid UTF-8: " + *bad);
  return text;
}

// The statement's conflict clause: a repeated (tenant, file, line) writes nothing. MySQL
// keeps a real update clause so that truncation and NOT NULL faults still fail the insert
// instead of becoming warnings.
std::string idempotent(std::string sql, Dialect dialect) {
  if (dialect == Dialect::MySql) {
    // Setting the id to itself changes nothing in the existing row, which keeps its first id. The
    // probes rely on this: the fresh id of a skipped line is then not found in the table.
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
  // Not an error here: if the server refuses the text, the line ends up as a failed insert.
  if (!t) return text;
  // The fraction is written only when the stamp has one, cut to the microseconds the column form
  // allows. A time of 12:00:00+02:00 becomes 10:00:00.
  std::string out = core::format_rfc3339(*t, t->nanos ? core::Rfc3339Fraction::Micros : core::Rfc3339Fraction::Secs);
  // Index 10 is the separator after the ten characters of YYYY-MM-DD. Together with dropping the
  // final Z this leaves the column form, which has no zone.
  if (out.size() > 10 && out[10] == 'T') out[10] = ' ';
  if (!out.empty() && out.back() == 'Z') out.pop_back();
  return out;
}

enum class InsertOutcome : std::uint8_t { Inserted, Duplicate };

// The line's row as one INSERT (no conflict clause yet), with its fresh id.
struct LineInsert {
  // The id is kept beside the statement because on MySQL it is the one value that can tell this
  // attempt's row from an older row for the same line.
  WriteStatement statement;
  std::string id;
};

// Turns a checked line into SQL without touching the database. It fails only when the statement
// can't be built, and that error carries the file and line along with the engine's own.
std::expected<LineInsert, ActivationDrainError> build_line_insert(const ModelDefinition& model,
                                                                  const ActivationEventLine& line,
                                                                  std::string_view tenant, const std::string& label,
                                                                  std::uint64_t number) {
  // Drawn anew on each call, also for a line that was drained before; what marks a repeat is its
  // source_file and source_line under the tenant, not this id.
  std::string id = new_uuid();
  // Optional members get fixed values when the line lacks them: version 0 and the default event
  // type and producer. Only MySQL gets its timestamp rewritten; the other dialects receive the
  // line's own text.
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
  // Left out of the row when absent, not set to null. Lines with and without it may thus yield
  // different INSERT texts, which write_pending doesn't merge.
  if (line.agent_id) row.insert("agent_id", core::Value(*line.agent_id));
  core::Value record(std::move(row));
  // Must happen before the SQL is built, since the statement is made from this record and would
  // otherwise lack the tenant.
  inject_tenant_value(model, record, tenant);
  auto st = build_insert_sql(model, record);
  if (!st) {
    ActivationDrainError e{ActivationDrainError::Kind::Framework, label, number, {}, {}, std::move(st.error())};
    return std::unexpected(std::move(e));
  }
  return LineInsert{std::move(*st), std::move(id)};
}

// One line on its own: the statement, then (MySQL) the probe for its own row.
std::expected<InsertOutcome, ActivationDrainError> insert_line(Vuzuvozu& engine, const ModelDefinition& model,
                                                               LineInsert built, const std::string& label,
                                                               std::uint64_t number) {
  // The statement is moved out of the parameter, while the id stays behind in it and is still used
  // by the probe.
  WriteStatement st = std::move(built.statement);
  const std::string& id = built.id;
  st.sql = idempotent(std::move(st.sql), model.dialect());
  auto affected = engine.run(st);
  if (!affected) {
    return std::unexpected(
        ActivationDrainError{ActivationDrainError::Kind::Database, label, number, {}, affected.error().display(), {}});
  }
  // With ON CONFLICT DO NOTHING, zero affected rows means the line was there already. On MySQL the
  // count can't settle this, hence the probe.
  if (*affected == 0) return InsertOutcome::Duplicate;
  if (model.dialect() == Dialect::MySql) {
    // The client reports found rows, so a skipped duplicate also counts 1: only our own
    // fresh id tells whether this attempt wrote the row.
    auto table = model.quoted_table();
    auto pk = model.quoted_column("id");
    if (!table || !pk) return InsertOutcome::Inserted;
    Statement probe{fmt::format("SELECT 1 AS found FROM {} WHERE {} = {}", *table, *pk, model.comparison_placeholder("id")),
                    {core::Value(id)}};
    auto rows = engine.fetch(probe);
    if (!rows) {
      return std::unexpected(
          ActivationDrainError{ActivationDrainError::Kind::Database, label, number, {}, rows.error().display(), {}});
    }
    // No row under the fresh id means that the conflict clause kept an older row for this line, so
    // the attempt was a duplicate.
    return rows->empty() ? InsertOutcome::Duplicate : InsertOutcome::Inserted;
  }
  return InsertOutcome::Inserted;
}

// A staged line of the file being drained, in file order. Rows are written a chunk at a
// time and every line's event is logged afterwards in line order, so the log reads as if
// each line had been handled on its own.
struct StagedLine {
  // Malformed, OutsideVocabulary and a Failed from building are set while staging. Pending lines
  // are the ones that carry an insert, and write_pending turns each of them into Inserted,
  // Duplicate or Failed.
  enum class State : std::uint8_t { Malformed, OutsideVocabulary, Pending, Inserted, Duplicate, Failed };
  std::uint64_t number = 0;
  State state = State::Pending;
  std::string error;  // the display text of a refusal or failure
  std::optional<LineInsert> insert;
};

// Rows per chunk: one statement and one commit for many lines.
constexpr std::size_t kChunkRows = 1000;

// The statement of many rows that share one single-row INSERT text: its VALUES group
// repeated, the parameters and cast hints end to end.
WriteStatement many_rows(const std::vector<StagedLine*>& rows) {
  // The list must not be empty and its statements must have the same text, which write_pending
  // sees to. The text must still end with its VALUES group, so the conflict clause may be added
  // only afterwards.
  const WriteStatement& first = rows.front()->insert->statement;
  const auto at = first.sql.rfind(" VALUES (");
  // Adding 8 skips " VALUES " and leaves the view at the opening bracket. With the group (?, ?)
  // and three rows, the result ends in (?, ?), (?, ?), (?, ?) and holds six parameters.
  const std::string_view group = std::string_view(first.sql).substr(at + 8);
  WriteStatement out;
  out.sql.reserve(first.sql.size() + (group.size() + 2) * rows.size());
  out.sql = first.sql;
  out.params.reserve(first.params.size() * rows.size());
  out.bind_hints.reserve(first.bind_hints.size() * rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const WriteStatement& st = rows[i]->insert->statement;
    if (i > 0) {
      out.sql += ", ";
      out.sql += group;
    }
    // Appended in the same row order as the groups; parameters and hints have to stay in step, or
    // values would land in another row.
    out.params.insert(out.params.end(), st.params.begin(), st.params.end());
    out.bind_hints.insert(out.bind_hints.end(), st.bind_hints.begin(), st.bind_hints.end());
  }
  return out;
}

// Writes rows of one file (one tenant, one label) in one conflict-ignoring statement and
// marks each inserted or duplicate. False when the statement fails, which writes nothing
// (one statement is atomic): the rows keep their own statements, and the caller writes
// them one by one, which names the failing line.
bool write_together(Vuzuvozu& engine, const ModelDefinition& model, const std::vector<StagedLine*>& rows) {
  auto source_line = model.quoted_column("source_line");
  auto table = model.quoted_table();
  auto pk = model.quoted_column("id");
  // Nothing has been sent yet at this point, so returning false simply moves the rows to the
  // single-line path.
  if (!source_line || !table || !pk) return false;
  WriteStatement st = many_rows(rows);
  std::vector<std::int64_t> written;
  // MySQL needs two round trips, the insert and then a query for the fresh ids. In the other
  // branch a single statement both writes and reports.
  if (model.dialect() == Dialect::MySql) {
    st.sql = idempotent(std::move(st.sql), model.dialect());
    if (!engine.run(st)) return false;
    // The client reports found rows, so only the fresh ids tell which rows this statement wrote.
    Statement probe;
    probe.sql = fmt::format("SELECT {} AS source_line FROM {} WHERE {} IN (", *source_line, *table, *pk);
    // One placeholder and one parameter per row, in the same order. The query returns line numbers
    // instead of ids, so both branches fill the same list.
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i > 0) probe.sql += ", ";
      probe.sql += model.comparison_placeholder("id");
      probe.params.emplace_back(rows[i]->insert->id);
    }
    probe.sql += ")";
    auto found = engine.fetch(probe);
    if (!found) return false;  // written, yet unknown which: the one-by-one path finds its own ids
    for (const RawRow& row : *found)
      if (const core::Value* v = row.get("source_line"); v && v->is_integer()) written.push_back(v->integer_unchecked());
  } else {
    // RETURNING yields just the rows that were really inserted, not those skipped by the conflict
    // clause. As the statement now gives back rows, it goes through fetch and not run.
    st.sql += " ON CONFLICT DO NOTHING RETURNING ";
    st.sql += *source_line;
    auto found = engine.fetch(st);
    if (!found) return false;
    for (const RawRow& row : *found)
      if (const core::Value* v = row.get("source_line"); v && v->is_integer()) written.push_back(v->integer_unchecked());
  }
  // Needed by the binary search below, since the database promises no order for the rows it
  // returns.
  std::sort(written.begin(), written.end());
  for (StagedLine* r : rows) {
    const bool mine = std::binary_search(written.begin(), written.end(), static_cast<std::int64_t>(r->number));
    r->state = mine ? StagedLine::State::Inserted : StagedLine::State::Duplicate;
  }
  return true;
}

// Resolves every pending row of `lines`: runs of rows sharing one statement text are
// written together, anything else (or a run whose statement fails) line by line.
void write_pending(Vuzuvozu& engine, const ModelDefinition& model, std::vector<StagedLine>& lines,
                   const std::string& label) {
  // Holds pointers into the staged lines, so that vector must not grow or shrink until the last
  // flush is done.
  std::vector<StagedLine*> run;
  auto one_by_one = [&](StagedLine* r) {
    // Moves the insert out of the line, so this is the last attempt for it. write_together only
    // copies from the inserts, which is why its rows can still come here after it returns false.
    auto outcome = insert_line(engine, model, std::move(*r->insert), label, r->number);
    if (!outcome) {
      r->state = StagedLine::State::Failed;
      r->error = outcome.error().display();
    } else {
      r->state = *outcome == InsertOutcome::Inserted ? StagedLine::State::Inserted : StagedLine::State::Duplicate;
    }
  };
  auto flush = [&] {
    // A run of one goes straight to its own statement, since a failed joint attempt would only be
    // repeated for the same row.
    if (run.size() > 1 && write_together(engine, model, run)) {
      run.clear();
      return;
    }
    for (StagedLine* r : run) one_by_one(r);
    run.clear();
  };
  for (StagedLine& line : lines) {
    // Refused lines are stepped over and don't end a run, so valid rows on both sides of one can
    // share a statement.
    if (line.state != StagedLine::State::Pending) continue;
    // Only neighbours are merged, which keeps the writes in line order. With statement texts A, A,
    // B, A the first two go together, then B and the last A each go alone.
    if (!run.empty() && run.front()->insert->statement.sql != line.insert->statement.sql) flush();
    run.push_back(&line);
  }
  // The loop flushes only on a change of text, so the last run is still waiting here. With no
  // pending rows this does nothing.
  flush();
}

}  // namespace

// Which members matter depends on the kind: value is read for the three vocabulary refusals,
// framework for Framework, and detail for the directory, file, malformed-line and database kinds.
// A Framework error without its inner error gives an empty text.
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
  // A peek of -1 is not refused here but left to the record reader, so that text without a first
  // character gets that reader's own error.
  if (const int c = probe.peek(); c != '{' && c != -1) return std::unexpected(probe.invalid_type("struct ActivationEventLine"));
  return core::record_from_json<ActivationEventLine>(text);
}

// Looks at the directory's direct entries and judges them by name alone. A subdirectory called
// x.jsonl is therefore listed, and read_whole_file later refuses it as an unreadable file.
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
    // A leading dot marks a hidden name, not an extension: .jsonl is skipped, while a.jsonl and
    // a.b.jsonl are taken. The comparison below respects case, so a.JSONL is not.
    if (dot == std::string::npos || dot == 0) continue;
    if (std::string_view(name).substr(dot + 1) == "jsonl") out.push_back(p);
  }
  // When increment fails it sets the iterator to the end, so the loop stops without running its
  // own check. Without this line a partial listing would pass as a full one.
  if (ec) return std::unexpected(ec);
  // Directory iteration has no defined order; sorting makes the order of files, and so of rows and
  // log events, repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// The label is stored as source_file and takes part in recognising repeats. As it leaves out the
// directory, a file moved elsewhere is still recognised, whereas a renamed one is drained as new.
std::string activation_file_label(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || !utf8::is_valid(name)) return "<unknown>";
  return name;
}

// Checks tier, type and moment in that order and reports the first mismatch only, so a line with
// several wrong words produces one error.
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
  // Bound before the tenant check because the error for a missing tenant carries the model's name.
  const ModelDefinition model = engine.bind_model(artifact_activation_event_model());
  // Decided before the directory is read; past this point the optional tenant is dereferenced
  // without another test.
  if (tenant_is_blank(tenant)) {
    ActivationDrainError e{ActivationDrainError::Kind::Framework, {}, 0, {}, {}, VuzuvozuError::tenant_required(model.name())};
    return std::unexpected(std::move(e));
  }
  ActivationDrainReport report;
  auto files = list_activation_files(std::filesystem::path(std::string(dir)));
  if (!files) {
    return std::unexpected(ActivationDrainError{ActivationDrainError::Kind::ReadDir, {}, 0, {}, files.error().message(), {}});
  }
  // Passed to the log events below to tie them to this run's span, so the span has to live until
  // the summary is logged.
  const auto* sd = span.data();
  for (const auto& path : *files) {
    const std::string label = activation_file_label(path);
    auto text = read_whole_file(path);
    if (!text) {
      // An unreadable file adds one to errored however many lines it has, and isn't counted in
      // files_processed.
      ++report.errored;
      const ActivationDrainError e{ActivationDrainError::Kind::ReadFile, label, 0, {}, text.error(), {}};
      core::log_event(core::LogLevel::Error, kTarget, "artifact_activation_drain.file_read_error",
                      {{"correlation_id", correlation_id}, {"file", label}, {"error", e.display()}}, sd);
      continue;
    }
    ++report.files_processed;
    core::log_event(core::LogLevel::Debug, kTarget, "artifact_activation_drain.file",
                    {{"correlation_id", correlation_id}, {"file", label}}, sd);
    std::vector<StagedLine> staged;
    // Counts only lines with an insert. The staged list can be longer, since refused lines wait
    // there too for their turn in the log.
    std::size_t pending = 0;
    // Writes the staged rows, then logs and counts every staged line in order.
    auto settle = [&] {
      // Comes before the loop because the events and counters depend on the final states.
      write_pending(engine, model, staged, label);
      for (const StagedLine& l : staged) {
        switch (l.state) {
          case StagedLine::State::Malformed:
            ++report.errored;
            core::log_event(core::LogLevel::Warn, kTarget, "artifact_activation_drain.malformed_line",
                            {{"correlation_id", correlation_id}, {"file", label}, {"line", l.number}, {"error", l.error}},
                            sd);
            break;
          case StagedLine::State::OutsideVocabulary:
            ++report.errored;
            core::log_event(core::LogLevel::Warn, kTarget, "artifact_activation_drain.closed_vocab_violation",
                            {{"correlation_id", correlation_id}, {"file", label}, {"line", l.number}, {"error", l.error}},
                            sd);
            break;
          case StagedLine::State::Failed:
            ++report.errored;
            core::log_event(core::LogLevel::Error, kTarget, "artifact_activation_drain.insert_error",
                            {{"correlation_id", correlation_id}, {"file", label}, {"line", l.number}, {"error", l.error}},
                            sd);
            break;
          case StagedLine::State::Inserted:
            ++report.inserted;
            core::log_event(core::LogLevel::Debug, kTarget, "artifact_activation_drain.insert",
                            {{"correlation_id", correlation_id}, {"file", label}, {"line", l.number}}, sd);
            break;
          case StagedLine::State::Duplicate:
            ++report.skipped_duplicates;
            core::log_event(core::LogLevel::Debug, kTarget, "artifact_activation_drain.skip_duplicate",
                            {{"correlation_id", correlation_id}, {"file", label}, {"line", l.number}}, sd);
            break;
          case StagedLine::State::Pending: break;  // write_pending resolves every pending line
        }
      }
      staged.clear();
      pending = 0;
    };
    // The line views point into the text read above, which stays alive for the whole turn of the
    // file loop.
    std::string_view rest = *text;
    std::uint64_t number = 0;
    while (!rest.empty()) {
      // Without a newline the position is npos; substr then takes the rest of the text, so a last
      // line lacking its newline is still read. A final newline adds no extra empty line.
      const auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      // Raised before blank lines are skipped, so the number is the position in the file. In "a",
      // blank, "b" the last line is 3. Since it is stored as source_line, numbering just the
      // filled lines would change which rows count as repeats.
      ++number;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (utf8::is_blank(line)) continue;
      // The reference holds until the list grows or is cleared. The one settle call in this loop
      // comes last, when s is no longer used.
      StagedLine& s = staged.emplace_back();
      s.number = number;
      auto parsed = parse_activation_line(line);
      if (!parsed) {
        s.state = StagedLine::State::Malformed;
        s.error = ActivationDrainError{ActivationDrainError::Kind::MalformedLine, label, number, {}, parsed.error().to_string(), {}}
                      .display();
        continue;
      }
      if (auto ok = check_activation_vocabulary(*parsed, label, number); !ok) {
        s.state = StagedLine::State::OutsideVocabulary;
        s.error = ok.error().display();
        continue;
      }
      auto built = build_line_insert(model, *parsed, *tenant, label, number);
      if (!built) {
        s.state = StagedLine::State::Failed;
        s.error = built.error().display();
        continue;
      }
      s.insert = std::move(*built);
      // Writing at 1000 rows bounds the size of a statement and the memory held for staged
      // inserts. A file with 2500 good lines is written in steps of 1000, 1000 and 500, the last
      // by the call after the loop.
      if (++pending == kChunkRows) settle();
    }
    // Also needed when no row is pending, because refused lines are logged and counted only in
    // settle. Running it per file keeps rows of different labels out of one statement.
    settle();
  }
  core::log_event(core::LogLevel::Info, kTarget, "artifact_activation_drain.summary",
                  {{"correlation_id", correlation_id},
                   {"inserted", report.inserted},
                   {"skipped_duplicates", report.skipped_duplicates},
                   {"errored", report.errored},
                   {"files_processed", report.files_processed}},
                  sd);
  // Success here means that the run reached its end, not that every line went in; callers have to
  // look at errored for that.
  return report;
}

}  // namespace rudivir::dudirar_evuvozaz::provenance
