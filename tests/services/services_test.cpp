// Round trips against the servers that scripts/services starts. Each test reads
// the server's URL from the environment; without it the test is skipped, except
// under CI=true, where a missing server is a failure.
#include <libpq-fe.h>
#include <mysql.h>
#include <nats/nats.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

namespace {

bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

// Returns the URL, or an empty string after marking the test skipped or failed.
std::string server_url(const char* var) {
  const char* url = std::getenv(var);
  if (url != nullptr && *url != '\0') return url;
  if (in_ci()) {
    ADD_FAILURE() << var << " is not set: the test servers did not start";
  } else {
    GTEST_LOG_(INFO) << var << " is not set; run scripts/services start";
  }
  return {};
}

TEST(Services, PostgresAnswersAQuery) {
  std::string url = server_url("RUDIVIR_TEST_POSTGRES_URL");
  if (url.empty()) GTEST_SKIP();
  PGconn* conn = PQconnectdb(url.c_str());
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
  PGresult* res = PQexec(conn, "SELECT 40 + 2");
  ASSERT_EQ(PQresultStatus(res), PGRES_TUPLES_OK) << PQerrorMessage(conn);
  EXPECT_STREQ(PQgetvalue(res, 0, 0), "42");
  PQclear(res);
  PQfinish(conn);
}

TEST(Services, MariadbAnswersAQuery) {
  std::string url = server_url("RUDIVIR_TEST_MYSQL_URL");
  if (url.empty()) GTEST_SKIP();
  // mysql://user:password@host:port/database
  std::smatch m;
  std::regex re(R"(mysql://([^:@]+)(?::([^@]*))?@([^:/]+):(\d+)/(\w+))");
  ASSERT_TRUE(std::regex_match(url, m, re)) << url;
  MYSQL* conn = mysql_init(nullptr);
  ASSERT_NE(conn, nullptr);
  std::string user = m[1], pass = m[2], host = m[3], db = m[5];
  unsigned port = static_cast<unsigned>(std::stoul(m[4]));
  ASSERT_NE(mysql_real_connect(conn, host.c_str(), user.c_str(), pass.c_str(), db.c_str(), port,
                               nullptr, 0),
            nullptr)
      << mysql_error(conn);
  ASSERT_EQ(mysql_query(conn, "SELECT 40 + 2"), 0) << mysql_error(conn);
  MYSQL_RES* res = mysql_store_result(conn);
  ASSERT_NE(res, nullptr);
  MYSQL_ROW row = mysql_fetch_row(res);
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(row[0], "42");
  mysql_free_result(res);
  mysql_close(conn);
}

TEST(Services, NatsJetStreamPublishAndConsume) {
  std::string url = server_url("RUDIVIR_TEST_NATS_URL");
  if (url.empty()) GTEST_SKIP();
  natsConnection* nc = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, url.c_str()), NATS_OK);
  jsCtx* js = nullptr;
  ASSERT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);

  std::string stream = "SERVICES_CHECK_" + std::to_string(::getpid());
  std::string subject = "services.check." + std::to_string(::getpid());
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = stream.c_str();
  const char* subjects[] = {subject.c_str()};
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  cfg.Storage = js_MemoryStorage;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  jsStreamInfo* si = nullptr;
  ASSERT_EQ(js_AddStream(&si, js, &cfg, nullptr, &jerr), NATS_OK) << "jetstream error " << jerr;
  jsStreamInfo_Destroy(si);

  jsPubAck* ack = nullptr;
  ASSERT_EQ(js_Publish(&ack, js, subject.c_str(), "ping", 4, nullptr, &jerr), NATS_OK);
  EXPECT_EQ(ack->Sequence, 1u);
  jsPubAck_Destroy(ack);

  natsSubscription* sub = nullptr;
  ASSERT_EQ(js_PullSubscribe(&sub, js, subject.c_str(), "services-check", nullptr, nullptr, &jerr),
            NATS_OK);
  natsMsgList list{};
  ASSERT_EQ(natsSubscription_Fetch(&list, sub, 1, 5000, &jerr), NATS_OK);
  ASSERT_EQ(list.Count, 1);
  EXPECT_EQ(std::string(natsMsg_GetData(list.Msgs[0]), natsMsg_GetDataLength(list.Msgs[0])), "ping");
  EXPECT_EQ(natsMsg_Ack(list.Msgs[0], nullptr), NATS_OK);
  natsMsgList_Destroy(&list);
  natsSubscription_Destroy(sub);

  EXPECT_EQ(js_DeleteStream(js, stream.c_str(), nullptr, &jerr), NATS_OK);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
}

}  // namespace
