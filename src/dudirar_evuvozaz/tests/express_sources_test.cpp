// The data fabric and its REST source (against a local HTTP server on 127.0.0.1), the
// debug agent's diagnosis and embedding persistence, on SQLite files.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dudirar_evuvozaz/classification.h"
#include "dudirar_evuvozaz/express/debug_agent.h"
#include "dudirar_evuvozaz/express/embeddings.h"
#include "dudirar_evuvozaz/express/fabric.h"
#include "dudirar_evuvozaz/provenance_models.h"
#include "http/tests/local_server.h"

namespace rudivir::dudirar_evuvozaz {
namespace {

using core::Value;
using http::testing::LocalServer;
using http::testing::ServerReply;
using http::testing::ServerRequest;

// A database file in a directory of its own, made fresh (a name built from the process id
// can meet a directory an earlier process of the same id left, database and all) and removed
// when the test process ends.
std::string temp_db() {
  struct Made {
    std::vector<std::filesystem::path> dirs;
    ~Made() {
      for (const auto& dir : dirs) {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
      }
    }
  };
  static Made made;
  std::string dir = (std::filesystem::temp_directory_path() / "rudivir-sources-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    throw std::filesystem::filesystem_error("mkdtemp", dir, std::error_code(errno, std::generic_category()));
  }
  made.dirs.emplace_back(dir);
  return "sqlite://" + dir + "/test.db";
}

std::unique_ptr<RestSourceAdapter> rest(std::string url, RestAuth auth = {}, bool allow_private = true) {
  auto adapter = RestSourceAdapter::create(
      {.url = std::move(url), .auth = std::move(auth), .timeout = std::chrono::seconds(5),
       .allow_private_networks = allow_private});
  EXPECT_TRUE(adapter);
  return std::move(*adapter);
}

TEST(RestSource, ConnectRefusesPrivateTargetsUnlessAllowed) {
  EXPECT_EQ(RestSourceAdapter::create({}).error().display(),
            "configuration error: REST source adapter URL cannot be empty");
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/x", "SSRF protection: requests to private IP 127.0.0.1 are blocked"},
      {"http://10.1.2.3/x", "SSRF protection: requests to private IP 10.1.2.3 are blocked"},
      {"http://[::1]/x", "SSRF protection: requests to private IP ::1 are blocked"},
      {"http://LocalHost/x", "SSRF protection: requests to localhost are blocked"},
      {"http://api.localhost/x", "SSRF protection: requests to api.localhost are blocked"},
      {"http://public.example/x", ""},
  };
  for (const auto& c : cases) {
    auto adapter = rest(c.url, {}, false);
    auto connected = adapter->connect();
    if (c.error.empty()) {
      EXPECT_TRUE(connected) << c.url;
      EXPECT_EQ(adapter->state(), AdapterState::Active);
    } else {
      ASSERT_FALSE(connected) << c.url;
      EXPECT_EQ(connected.error().display(), "configuration error: " + c.error);
      EXPECT_EQ(adapter->state(), AdapterState::Error);
    }
  }
}

TEST(RestSource, FetchesJsonWithAuthAndQuery) {
  std::mutex mu;
  std::vector<ServerRequest> seen;
  LocalServer server([&](const ServerRequest& request) {
    std::lock_guard lock(mu);
    seen.push_back(request);
    if (request.path() == "/missing") return ServerReply{404, {}, "nope"};
    if (request.path() == "/empty") return ServerReply{204, {}, ""};
    if (request.path() == "/big") return ServerReply{200, {}, std::string(64 * 1024, ' ') + "1"};
    if (request.path() == "/hop") return ServerReply{302, {{"Location", "http://127.0.0.2/"}}, ""};
    return ServerReply{200, {{"Content-Type", "application/json"}}, R"({"n": 1, "big": 18446744073709551615})"};
  });
  auto plain = rest(server.url("/data?x=1"), {RestAuth::Bearer{"tok"}});
  EXPECT_EQ(plain->fetch(std::nullopt).error().display(), "configuration error: adapter not active (state: Registered)");
  ASSERT_TRUE(plain->connect());
  const Value doc = plain->fetch("tenant_id=acme").value();
  EXPECT_EQ(*doc.as_object()->get("n"), Value(1));
  EXPECT_TRUE(doc.as_object()->get("big")->is_float());
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.back().target, "/data?x=1&tenant_id=acme");
    EXPECT_EQ(seen.back().header("Authorization"), "Bearer tok");
  }
  EXPECT_TRUE(plain->check_health().value());

  auto basic = rest(server.url("/data"), {RestAuth::Basic{"u", "p"}});
  ASSERT_TRUE(basic->connect());
  ASSERT_TRUE(basic->fetch("a=b"));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.back().target, "/data?a=b");
    EXPECT_EQ(seen.back().header("Authorization"), "Basic dTpw");
  }
  // Credentials in the URL never reach an error text.
  auto secret = rest("http://user:hunter2@127.0.0.1:" + std::to_string(server.port()) + "/missing");
  ASSERT_TRUE(secret->connect());
  const std::string missing = secret->fetch(std::nullopt).error().display();
  EXPECT_NE(missing.find("HTTP 404 Not Found from"), std::string::npos) << missing;
  EXPECT_EQ(missing.find("hunter2"), std::string::npos) << missing;

  auto empty = rest(server.url("/empty"));
  ASSERT_TRUE(empty->connect());
  EXPECT_TRUE(empty->fetch(std::nullopt).error().display().starts_with("configuration error: JSON parse error"));

  auto capped = RestSourceAdapter::create(
      {.url = server.url("/big"), .allow_private_networks = true, .max_body_bytes = 1024});
  ASSERT_TRUE((*capped)->connect());
  EXPECT_TRUE((*capped)->fetch(std::nullopt).error().display().starts_with(
      "configuration error: failed to read response body:"));

  // A redirect to a private address is refused even where private networks are allowed.
  auto hop = rest(server.url("/hop"));
  ASSERT_TRUE(hop->connect());
  EXPECT_NE(hop->fetch(std::nullopt).error().display().find("redirect refused"), std::string::npos);

  auto bad_key = rest(server.url("/data"), {RestAuth::ApiKey{"X Key", "v"}});
  ASSERT_TRUE(bad_key->connect());
  EXPECT_FALSE(bad_key->fetch(std::nullopt));
}

TEST(RestSource, ANameResolvingToAPrivateAddressIsRefusedWhereItConnects) {
  std::atomic<int> hits{0};
  LocalServer server([&](const ServerRequest&) {
    ++hits;
    return ServerReply{200, {}, "{}"};
  });
  // The name passes connect unresolved; the guard then refuses the address it resolves to.
  const http::Resolver to_loopback = [](std::string_view) {
    return std::expected<std::vector<http::IpAddr>, http::ResolveError>(
        std::vector<http::IpAddr>{http::IpAddr::v4(127, 0, 0, 1)});
  };
  const std::string url = "http://api.example.test:" + std::to_string(server.port()) + "/";
  auto guarded = RestSourceAdapter::create({.url = url, .lookup = to_loopback});
  ASSERT_TRUE((*guarded)->connect());
  EXPECT_FALSE((*guarded)->fetch(std::nullopt));
  EXPECT_FALSE((*guarded)->check_health().value());
  EXPECT_EQ(hits.load(), 0);
  // Allowed private networks reach it.
  auto allowed = RestSourceAdapter::create({.url = url, .allow_private_networks = true, .lookup = to_loopback});
  ASSERT_TRUE((*allowed)->connect());
  EXPECT_TRUE((*allowed)->fetch(std::nullopt));
  EXPECT_EQ(hits.load(), 1);
}

// An adapter whose answers the test scripts.
class ScriptedSource final : public SourceAdapter {
 public:
  std::expected<void, VuzuvozuError> connect() override { return {}; }
  void disconnect() override {}
  std::expected<bool, VuzuvozuError> check_health() const override { return true; }
  std::expected<core::Value, VuzuvozuError> fetch(std::optional<std::string_view>) const override {
    ++calls;
    if (fail) return std::unexpected(VuzuvozuError::config("down"));
    return Value(value);
  }
  std::expected<bool, VuzuvozuError> has_changed() const override { return true; }
  AdapterState state() const noexcept override { return AdapterState::Active; }
  std::uint8_t kind() const noexcept override { return 1; }

  bool fail = false;
  std::int64_t value = 1;
  mutable int calls = 0;
};

TEST(DataFabric, CircuitBreakerServesLastGoodValue) {
  auto fabric = DataFabric::open(temp_db());
  ASSERT_TRUE(fabric);
  auto source = std::make_unique<ScriptedSource>();
  ScriptedSource* s = source.get();
  ASSERT_TRUE((*fabric)->register_source("feed", std::move(source)));
  EXPECT_EQ((*fabric)->register_source("feed", std::make_unique<ScriptedSource>()).error().display(),
            "configuration error: source adapter already registered: feed");
  EXPECT_EQ((*fabric)->source_names(), (std::vector<std::string>{"feed"}));
  EXPECT_EQ((*fabric)->fetch_source("nope").error().display(), "not found: source adapter not registered: nope");

  EXPECT_EQ((*fabric)->fetch_source("feed").value(), Value(1));
  s->fail = true;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE((*fabric)->fetch_source("feed"));
  EXPECT_EQ((*fabric)->breaker("feed")->state, SourceCircuitState::Open);
  // Open: the last good value, without calling the source.
  const int calls = s->calls;
  EXPECT_EQ((*fabric)->fetch_source("feed").value(), Value(1));
  EXPECT_EQ(s->calls, calls);

  // Without a good value an open breaker refuses; after the reset timeout it lets one through.
  (*fabric)->set_source_reset_timeout(std::chrono::milliseconds(50));
  auto cold = std::make_unique<ScriptedSource>();
  cold->fail = true;
  ScriptedSource* c = cold.get();
  ASSERT_TRUE((*fabric)->register_source("cold", std::move(cold)));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE((*fabric)->fetch_source("cold"));
  EXPECT_EQ((*fabric)->fetch_source("cold").error().display(),
            "configuration error: circuit breaker open for source 'cold' (failures: 3, state: Open)");
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  c->fail = false;
  c->value = 7;
  EXPECT_EQ((*fabric)->fetch_source("cold").value(), Value(7));
  EXPECT_EQ((*fabric)->breaker("cold")->state, SourceCircuitState::Closed);
  EXPECT_EQ((*fabric)->breaker("cold")->failure_count, 0u);
}

TEST(DataFabric, RestSourceBreakerFollowsItsClock) {
  std::atomic<int> requests{0};
  std::atomic<bool> down{false};
  LocalServer server([&](const ServerRequest&) {
    ++requests;
    if (down) return ServerReply{503, {}, "busy"};
    return ServerReply{200, {{"Content-Type", "application/json"}}, R"({"n": 1})"};
  });
  auto fabric = DataFabric::open(temp_db());
  ASSERT_TRUE(fabric);
  auto now = std::chrono::steady_clock::now();
  (*fabric)->set_clock([&] { return now; });

  // Registration sends nothing; the first fetch connects.
  ASSERT_TRUE((*fabric)->register_source("feed", rest(server.url("/doc"))));
  EXPECT_EQ(requests.load(), 0);
  EXPECT_EQ(*(*fabric)->fetch_source("feed")->as_object()->get("n"), Value(1));
  EXPECT_EQ(requests.load(), 1);

  down = true;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ((*fabric)->breaker("feed")->state, SourceCircuitState::Closed);
    EXPECT_FALSE((*fabric)->fetch_source("feed"));
  }
  EXPECT_EQ((*fabric)->breaker("feed")->state, SourceCircuitState::Open);
  EXPECT_EQ(requests.load(), 4);

  // Open: the last good value, without a request, until the reset timeout has run out.
  now += std::chrono::seconds(29);
  EXPECT_EQ(*(*fabric)->fetch_source("feed")->as_object()->get("n"), Value(1));
  EXPECT_EQ(requests.load(), 4);

  // Half-open after 30 s: one request goes through; a failure opens the breaker again.
  now += std::chrono::seconds(1);
  EXPECT_FALSE((*fabric)->fetch_source("feed"));
  EXPECT_EQ(requests.load(), 5);
  EXPECT_EQ((*fabric)->breaker("feed")->state, SourceCircuitState::Open);
  EXPECT_EQ((*fabric)->breaker("feed")->failure_count, 4u);

  now += std::chrono::seconds(30);
  down = false;
  EXPECT_TRUE((*fabric)->fetch_source("feed"));
  EXPECT_EQ((*fabric)->breaker("feed")->state, SourceCircuitState::Closed);
  EXPECT_EQ((*fabric)->breaker("feed")->failure_count, 0u);

  // A loopback target is accepted at registration and refused where it connects, unless
  // private networks are allowed; the refusal counts against the breaker.
  ASSERT_TRUE((*fabric)->register_source("guarded", rest(server.url("/doc"), {}, false)));
  const int before = requests.load();
  auto refused = (*fabric)->fetch_source("guarded");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("SSRF protection"), std::string::npos) << refused.error().display();
  EXPECT_EQ((*fabric)->breaker("guarded")->failure_count, 1u);
  EXPECT_EQ(requests.load(), before);
}

TEST(DataFabric, RecordOperationsPassTheWriteGuardAndAreTimed) {
  auto fabric = DataFabric::open(temp_db());
  ASSERT_TRUE(fabric);
  auto m = ModelDefinition::try_new("Item", "items");
  m = std::move(*m).field("id", FieldType::Kind::Integer, {.primary_key = true});
  m = std::move(*m).field("name", FieldType::Kind::Text, {.classification = DataClassification::Public});
  ASSERT_TRUE((*fabric)->register_model(std::move(*m)));
  const auto made = (*fabric)->create("Item", Record{{"name", Value("a")}});
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_TRUE((*fabric)->last_elapsed("create", "Item"));
  EXPECT_EQ((*fabric)->count("Item").value(), 1);
  EXPECT_EQ((*fabric)->create("Item", std::nullopt).error().display(),
            "configuration error: fabric integrity: create on Item received empty body; refusing to write");
  EXPECT_EQ((*fabric)->writes_refused_empty_body(), 1u);
  // A failed update is still timed.
  EXPECT_FALSE((*fabric)->update("Item", Value(999), Record{{"name", Value("b")}}));
  EXPECT_TRUE((*fabric)->last_elapsed("update", "Item"));
  (*fabric)->close();
  EXPECT_EQ((*fabric)->remove("Item", *made->get("id")).error().display(),
            "configuration error: fabric is closed; cannot perform delete on Item");
  EXPECT_EQ((*fabric)->writes_refused_after_close(), 1u);
  EXPECT_EQ((*fabric)->read("Item", *made->get("id")).value()->get("name")->as_str(), "a");
}

// A model whose automatic migration failed is refused from then on.
TEST(DataFabric, FailedMigrationPoisonsTheModel) {
  auto fabric = DataFabric::open(temp_db());
  ASSERT_TRUE(fabric);
  Vuzuvozu& engine = (*fabric)->express().engine();
  ASSERT_TRUE(engine.execute_statement("CREATE TABLE other (x INTEGER)"));
  ASSERT_TRUE(engine.execute_statement("CREATE INDEX clash ON other (x)"));  // the table name is taken
  auto model = [] {
    auto m = ModelDefinition::try_new("Clash", "clash");
    m = std::move(*m).field("id", FieldType::Kind::Integer, {.primary_key = true});
    return std::move(*m);
  };
  auto first = (*fabric)->register_model(model());
  ASSERT_FALSE(first);
  EXPECT_TRUE(engine.is_schema_poisoned("Clash"));
  auto again = (*fabric)->register_model(model());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::SchemaPoisoned);
}

TEST(DebugAgent, RootCauses) {
  auto engine = Vuzuvozu::connect({.database_url = temp_db()});
  ASSERT_TRUE(engine);
  ValidationErrors three;
  three.errors.resize(3);
  ValidationErrors one;
  one.errors.resize(1);
  struct Case {
    VuzuvozuError error;
    std::string root;
  };
  const Case cases[] = {
      {VuzuvozuError::query_build("anything at all"), "Query construction error (invalid data or missing fields)"},
      {VuzuvozuError::validation_failed(one), "Field validation failed (1 error)"},
      {VuzuvozuError::validation_failed(three), "Field validation failed (3 errors)"},
      {VuzuvozuError::tenant_required("Order"), "Model 'Order' requires tenant isolation but no tenant_id was provided"},
      {VuzuvozuError::tenant_mismatch("Order", "a", "b"),
       "Operation requested tenant 'b' inside a transaction bound to tenant 'a'"},
      {VuzuvozuError::parameterized_product("P", {"x", "y"}), "Parameterized product 'P' is missing required parameters: x, y"},
      {VuzuvozuError::missing_env_var("DB_URL"), "Missing environment variable: DB_URL"},
  };
  for (const auto& c : cases) {
    const Diagnosis d = diagnose(*engine, c.error);
    EXPECT_EQ(d.root_cause, c.root);
    EXPECT_FALSE(d.suggested_fix.empty());
  }
  engine->close();
}

TEST(ExpressHandle, CoercesTextKeysForIntegerKeys) {
  VuzuvozuConfig config{.database_url = temp_db()};
  auto engine = Vuzuvozu::connect(config);
  ASSERT_TRUE(engine);
  Express express(std::move(*engine), {}, true);
  auto m = ModelDefinition::try_new("Item", "items");
  m = std::move(*m).field("id", FieldType::Kind::Integer, {.primary_key = true});
  m = std::move(*m).field("name", FieldType::Kind::Text);
  ASSERT_TRUE(express.register_model(std::move(*m)));

  // Integer keys given as text: what parses, and what is refused with the text quoted.
  struct Case {
    const char* id;
    std::optional<std::int64_t> parsed;
  };
  const Case cases[] = {{"17", 17}, {"+17", 17}, {"-3", -3}, {"", std::nullopt}, {"1a", std::nullopt},
                        {" 1", std::nullopt}, {"9223372036854775808", std::nullopt}, {"+-1", std::nullopt}};
  for (const auto& c : cases) {
    auto read = express.read("Item", Value(c.id));
    if (c.parsed) {
      EXPECT_TRUE(read) << c.id;
    } else {
      ASSERT_FALSE(read) << c.id;
      EXPECT_EQ(read.error().display(),
                fmt::format("query build error: primary key 'id' expects Integer but received string '{}' which "
                            "cannot be parsed as i64 (model: 'Item')",
                            c.id));
    }
  }
  express.close();
}

TEST(ExpressHandle, AutoMigratedMemoryDatabaseKeepsItsOneConnection) {
  auto express = Express::connect("sqlite::memory:", true);
  ASSERT_TRUE(express) << express.error().display();
  auto m = ModelDefinition::try_new("Item", "items");
  m = std::move(*m).field("id", FieldType::Kind::Integer, {.primary_key = true});
  m = std::move(*m).field("name", FieldType::Kind::Text, {.classification = DataClassification::Public});
  ASSERT_TRUE(express->register_model(std::move(*m)));
  // Every operation sees the migrated table: they all run on the same connection.
  const auto made = express->create("Item", Record{{"name", Value("a")}});
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_EQ(express->count("Item").value(), 1);
  EXPECT_TRUE(express->create_tables());  // again: nothing changes
  EXPECT_EQ(express->list("Item").value().size(), 1u);
  express->close();
  EXPECT_EQ(Express::connect("ftp://x", true).error().kind(), ErrorKind::Config);
}

using Landed = std::pair<std::uint64_t, std::uint64_t>;

TEST(Embeddings, LandsVectorsAndReferences) {
  auto express = Express::connect(temp_db(), true);
  ASSERT_TRUE(express);
  for (auto m : {chunk_model(), embedding_model(), index_entry_model()}) ASSERT_TRUE(express->register_model(m));
  ScopedCallerClearance cleared(DataClassification::HighlyConfidential);
  auto chunk = [&](std::string id) {
    return express->create_with_tenant("Chunk",
                                       Record{{"id", Value(std::string_view(id))},
                                              {"content", Value("text")},
                                              {"source_ref", Value("{}")},
                                              {"index_key", Value("k")},
                                              {"accountability_anchors", Value("[]")},
                                              {"sensitivity", Value("public")}},
                                       "t1");
  };
  ASSERT_TRUE(chunk("c1")) << chunk("c1").error().display();
  ASSERT_TRUE(chunk("c7"));

  EXPECT_EQ(persist_embeddings(*express, "s1", "m", {}, "t1").value(), Landed(0, 0));
  const std::vector<EmbeddingWrite> writes{{"c1", true, {1.0, -0.5, 3.25}}};
  EXPECT_EQ(persist_embeddings(*express, "s1", "m", writes, "t1").value(), Landed(0, 1));
  // Landing it again overwrites the same row.
  const std::vector<EmbeddingWrite> again{{"c1", true, {2.0}}};
  ASSERT_TRUE(persist_embeddings(*express, "s1", "m2", again, "t1"));
  EXPECT_EQ(express->count_with_tenant("Embedding", "t1").value(), 1);
  const auto row = express->read_with_tenant("Embedding", Value("emb::s1::chunk::c1"), "t1").value();
  ASSERT_TRUE(row);
  EXPECT_EQ(*row->get("vector"), Value("[2]"));
  EXPECT_EQ(*row->get("model"), Value("m2"));
  EXPECT_EQ(*express->read_with_tenant("Chunk", Value("c1"), "t1").value()->get("embedding_ref"),
            Value("emb::s1::chunk::c1"));

  const std::vector<EmbeddingWrite> bad{{"c1", true, {1.0}}, {"c7", true, {0.0, 1.0, std::nan("")}}};
  auto failed = persist_embeddings(*express, "s2", "m", bad, "t1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(),
            "embedding for target 'c7': vector element at index 2 is non-finite (NaN); vectors require finite values");
  EXPECT_EQ(express->count_with_tenant("Embedding", "t1").value(), 1);  // c1 of s2 rolled back with c7

  EXPECT_EQ(persist_embeddings(*express, "s1", "m", writes, std::nullopt).error().display(),
            "embedding store write error: tenant required: model Embedding is multi-tenant but no tenant_id was "
            "provided");
  const std::vector<EmbeddingWrite> orphan{{"nope", true, {1.0}}};
  EXPECT_EQ(persist_embeddings(*express, "s1", "m", orphan, "t1").error().display(),
            "embedding store write error: not found: record not found after update in model Chunk");
  EXPECT_FALSE(express->read_with_tenant("Embedding", Value("emb::s1::chunk::nope"), "t1").value());
  // Another tenant's embedding row with the same id is left alone.
  EXPECT_EQ(persist_embeddings(*express, "s1", "m", writes, "t2").error().kind(),
            EmbeddingPersistError::Kind::StoreWrite);
  EXPECT_EQ(*express->read_with_tenant("Embedding", Value("emb::s1::chunk::c1"), "t1").value()->get("model"),
            Value("m2"));
  express->close();
}

}  // namespace
}  // namespace rudivir::dudirar_evuvozaz
