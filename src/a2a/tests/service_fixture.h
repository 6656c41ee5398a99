// Helpers for the service tests: an executor made from a function, and calls
// through the JSON-RPC endpoint on the calling thread.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <memory>
#include <string>

#include "a2a/endpoint.h"
#include "a2a/records_json.h"
#include "a2a/service.h"
#include "core/async/block_on.h"
#include "core/json.h"

namespace rudivir::a2a::testing {

class FnExecutor final : public A2aExecutor {
 public:
  using Fn = std::function<ExecutorResult(const RequestContext&, const Message&)>;
  explicit FnExecutor(Fn fn, std::vector<std::string> modes = {"text/plain"})
      : fn_(std::move(fn)), modes_(std::move(modes)) {}
  boost::asio::awaitable<ExecutorResult> execute(RequestContext context, Message message, ExecutorEventSink&) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++calls;
      last_context = context;
    }
    co_return fn_(context, message);
  }
  std::vector<std::string> output_modes() const override { return modes_; }
  // Written under mu_; read them once the calls are done.
  int calls = 0;
  RequestContext last_context;

 private:
  std::mutex mu_;
  Fn fn_;
  std::vector<std::string> modes_;
};

// An executor answering a task in `state` with the message's task id or "t{n}".
inline std::shared_ptr<FnExecutor> task_executor(TaskState state = TaskState::Working) {
  auto n = std::make_shared<int>(0);
  return std::make_shared<FnExecutor>([state, n](const RequestContext& c, const Message&) -> ExecutorResult {
    Task t;
    t.id = c.task_id.value_or("t" + std::to_string(++*n));
    t.context_id = "ignored";
    t.status.state = state;
    t.status.timestamp = core::Timestamp{1700000000 + *n, 0};
    return ExecutorOutcome(std::move(t));
  });
}

class FixedAuthenticator final : public A2aAuthenticator {
 public:
  std::expected<A2aPrincipal, A2aError> authenticate(const std::optional<std::string>& credential) override {
    if (!credential) return std::unexpected(A2aError::make(A2aErrorKind::InvalidRequest, "no credential"));
    // "Bearer subject[@tenant] scope scope..."
    std::string rest = credential->substr(credential->find(' ') + 1);
    A2aPrincipal p;
    std::size_t sp = rest.find(' ');
    std::string who = rest.substr(0, sp);
    if (auto at = who.find('@'); at != std::string::npos) {
      p.tenant = who.substr(at + 1);
      who.resize(at);
    }
    p.subject = who;
    while (sp != std::string::npos) {
      const std::size_t next = rest.find(' ', sp + 1);
      p.scopes.insert(rest.substr(sp + 1, next == std::string::npos ? std::string::npos : next - sp - 1));
      sp = next;
    }
    return p;
  }
};

inline std::shared_ptr<A2aServiceCore> make_service(std::shared_ptr<A2aExecutor> executor) {
  return std::make_shared<A2aServiceCore>(base_agent_card("echo", "says it back", {}), "http://127.0.0.1:1/a2a/rpc",
                                          std::move(executor));
}

// The body of the answer to one POST (always 200, application/json).
inline std::string post(const std::shared_ptr<A2aServiceCore>& service, std::string_view body,
                        HeaderList headers = {{"Content-Type", "application/json"}, {"A2A-Version", "1.0"}}) {
  auto answer = core::async::drive_here(handle_jsonrpc_request(service, headers, body));
  EXPECT_TRUE(answer);
  if (!answer) return {};
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->headers, (HeaderList{{"content-type", "application/json"}}));
  return answer->body.value_or("");
}

// The answer to a call of `method` with `params` (JSON text) and an optional Authorization value.
inline std::string call(const std::shared_ptr<A2aServiceCore>& service, std::string_view method, std::string_view params,
                        std::optional<std::string> authorization = std::nullopt) {
  HeaderList headers{{"Content-Type", "application/json"}, {"A2A-Version", "1.0"}};
  if (authorization) headers.emplace_back("Authorization", *authorization);
  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(method) + R"(","params":)" + std::string(params) + "}";
  return post(service, body, std::move(headers));
}

inline core::Value parse(std::string_view body) {
  auto v = core::read_json_value(body);
  EXPECT_TRUE(v) << body;
  return v ? *v : core::Value();
}

// A member of an object as text (strings unquoted), or "<absent>".
inline std::string member_text(const core::Value& v, std::string_view name) {
  const core::Value* m = v.is_object() ? v.object_unchecked().get(name) : nullptr;
  if (!m) return "<absent>";
  return m->is_string() ? std::string(m->string_unchecked().view()) : core::to_json(*m);
}

// A member of an object (null when absent).
inline core::Value parse_member(const core::Value& v, std::string_view name = "status") {
  const core::Value* m = v.is_object() ? v.object_unchecked().get(name) : nullptr;
  EXPECT_TRUE(m) << name;
  return m ? *m : core::Value();
}

// The error message of an answer, or "" for a result.
inline std::string error_message(std::string_view body) {
  const core::Value v = parse(body);
  const core::Value* e = v.is_object() ? v.object_unchecked().get("error") : nullptr;
  return e ? member_text(*e, "message") : std::string();
}
inline std::string error_code(std::string_view body) {
  const core::Value v = parse(body);
  const core::Value* e = v.is_object() ? v.object_unchecked().get("error") : nullptr;
  return e ? member_text(*e, "code") : std::string();
}
// The result member of an answer.
inline core::Value result(std::string_view body) {
  const core::Value v = parse(body);
  const core::Value* r = v.is_object() ? v.object_unchecked().get("result") : nullptr;
  EXPECT_TRUE(r) << body;
  return r ? *r : core::Value();
}

}  // namespace rudivir::a2a::testing
