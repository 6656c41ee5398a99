// The edge nodes that call outside services, against small doubles of the Kubernetes,
// Docker Engine and cloud instance APIs on 127.0.0.1; the guarded client's redirect
// rules; the warming node; and the family's registration.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "nodes/edge/edge_nodes.h"
#include "nodes/edge/edge_support.h"
#include "nodes/tests/edge_test_support.h"
#include "../../http/tests/local_server.h"

namespace rudivir::nodes {
namespace {

using core::Value;
using core::ValueMap;
using http::testing::LocalServer;
using http::testing::ServerReply;
using http::testing::ServerRequest;
using testing::err;
using testing::json;
using testing::json_map;
using testing::ok;

// Runs edge nodes against small HTTP servers on loopback and checks both ends of each exchange:
// the output map or error text the node gives, and the request the server recorded. Each double
// picks its reply from the request's path, method or body, and the test puts the server's url()
// into the node's config or inputs. The recorded requests are read by position, with back() or an
// index, so a check on a request has to come before the next call that sends one. The redirect
// tests reach the guarded client through a node or build it directly, and the last test looks at
// the registry alone.
ServerReply json_reply(int status, std::string body) {
  return ServerReply{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

// Answers the Kubernetes API paths the node uses, echoing what it was sent.
ServerReply kubernetes_api(const ServerRequest& r) {
  const std::string path = r.path();
  if (path.ends_with("/pods/missing")) {
    return json_reply(404, R"({"kind":"Status","status":"Failure","reason":"NotFound","code":404})");
  }
  if (path.ends_with("/pods/html")) return ServerReply{502, {{"Content-Type", "text/html"}}, "<html>bad gateway</html>"};
  // Has to come before the plain "/log" test, which this path would also match. The body is not
  // valid UTF-8: 0xE9 is é in ISO-8859-1, so the node gets the right text only by heeding the
  // charset, which is quoted here.
  if (path.ends_with("/latin/log")) {
    return ServerReply{200, {{"Content-Type", "text/plain; charset=\"ISO-8859-1\""}}, "caf\xe9"};
  }
  // The byte 0xFF occurs nowhere in well-formed UTF-8, so this body forces a replacement in the
  // middle of the text.
  if (path.ends_with("/log")) return ServerReply{200, {{"Content-Type", "text/plain"}}, "line 1\nline \xff 2\n"};
  // Every path not matched above is echoed. Method and target are escaped as JSON strings, while
  // the body is pasted in raw, so a request must carry JSON or nothing; an empty body becomes null
  // to keep the reply parseable.
  std::string echo = R"({"method":)";
  core::write_json_string(echo, r.method);
  echo += R"(,"target":)";
  core::write_json_string(echo, r.target);
  echo += R"(,"body":)";
  echo += r.body.empty() ? "null" : r.body;
  echo += "}";
  // POST answers 201 so that the tests can tell a status passed through from a fixed "200".
  return json_reply(r.method == "POST" ? 201 : 200, echo);
}

TEST(KubernetesNode, RequestsFollowTheApiShape) {
  LocalServer api(kubernetes_api);
  const std::string config = R"({"api_server":")" + api.url("") + R"(","bearer_token":"tok-1","default_namespace":"prod"})";
  struct Case {
    const char* inputs;
    const char* method;
    const char* target;
    const char* message;
  };
  // Rows mix routing with fallbacks. Namespace 5 is not a string, so the configured "prod" is
  // used; replicas 2.5 is not an integer, so 1 is used. Names are percent-encoded as single
  // segments in the target, "web/1?x#y" becoming web%2F1%3Fx%23y, but stay as given in the
  // message.
  const Case cases[] = {
      {R"({"operation":"list_pods","namespace":5})", "GET", "/api/v1/namespaces/prod/pods", "listed pods in namespace prod"},
      {R"({"operation":"get_pod","name":"web/1?x#y","namespace":"team a"})", "GET",
       "/api/v1/namespaces/team%20a/pods/web%2F1%3Fx%23y", "retrieved pod web/1?x#y in namespace team a"},
      {R"({"operation":"delete","name":"web-1"})", "DELETE", "/api/v1/namespaces/prod/pods/web-1", "deleted web-1 in namespace prod"},
      {R"({"operation":"deploy"})", "POST", "/apis/apps/v1/namespaces/prod/deployments", "deployed to namespace prod"},
      {R"({"operation":"scale","name":"web","replicas":2.5})", "PUT",
       "/apis/apps/v1/namespaces/prod/deployments/web/scale", "scaled web to 1 replicas in namespace prod"},
  };
  for (const Case& c : cases) {
    ValueMap out = ok("KubernetesNode", c.inputs, config);
    // object_unchecked() does no type check, so these rows may only use paths for which the double
    // answers with a JSON object.
    const ValueMap& echo = out.get("result")->object_unchecked();
    EXPECT_EQ(*echo.get("method"), Value(c.method)) << c.inputs;
    EXPECT_EQ(*echo.get("target"), Value(c.target)) << c.inputs;
    EXPECT_EQ(*out.get("message"), Value(c.message)) << c.inputs;
    // The status is a string in the output, not an Integer. Wrapping "POST" in std::string makes
    // this a comparison of text and not of pointers.
    EXPECT_EQ(*out.get("status"), Value(c.method == std::string("POST") ? "201" : "200")) << c.inputs;
  }
  for (const ServerRequest& r : api.requests()) EXPECT_EQ(r.header("authorization"), "Bearer tok-1");

  // The scale object, and a manifest sent as given.
  ValueMap scaled = ok("KubernetesNode", R"({"operation":"scale","name":"web","replicas":-3,"namespace":"ns"})", config);
  // An Integer is sent as it stands, even -3; only a value of another type, such as the 2.5 above,
  // falls back to 1.
  EXPECT_EQ(*scaled.get("result")->object_unchecked().get("body"),
            json(R"({"apiVersion":"autoscaling/v1","kind":"Scale","metadata":{"name":"web","namespace":"ns"},"spec":{"replicas":-3}})"));
  // Compares the raw text on the wire, so the member order and the lack of spaces are fixed too,
  // which comparing parsed values need not show.
  EXPECT_EQ(api.requests().back().body,
            R"({"apiVersion":"autoscaling/v1","kind":"Scale","metadata":{"name":"web","namespace":"ns"},"spec":{"replicas":-3}})");
  ValueMap deployed = ok("KubernetesNode", R"({"operation":"deploy","manifest":{"kind":"Deployment","spec":{"replicas":3}}})", config);
  EXPECT_EQ(*deployed.get("result")->object_unchecked().get("body"), json(R"({"kind":"Deployment","spec":{"replicas":3}})"));
  EXPECT_EQ(api.requests().back().header("content-type"), "application/json");

  // Logs are text with ill-formed bytes replaced; the container goes in the query.
  ValueMap logs = ok("KubernetesNode", R"({"operation":"get_logs","name":"web","container":"side car"})", config);
  // EF BF BD is U+FFFD in UTF-8: the single bad byte becomes one replacement character and the
  // text around it is kept. The space after \xBD also ends the hex escape; a digit there would be
  // read as part of it.
  EXPECT_EQ(*logs.get("result"), Value("line 1\nline \xEF\xBF\xBD 2\n"));
  EXPECT_EQ(api.requests().back().target, "/api/v1/namespaces/prod/pods/web/log?container=side%20car");
  // 0xE9 in ISO-8859-1 is U+00E9, which is C3 A9 in UTF-8. Without the charset the result would
  // hold a replacement character.
  EXPECT_EQ(*ok("KubernetesNode", R"({"operation":"get_logs","name":"latin"})", config).get("result"), Value("caf\xC3\xA9"));
  // With no container given the query is left out altogether, not sent empty.
  ok("KubernetesNode", R"({"operation":"get_logs","name":"web"})", config);
  EXPECT_EQ(api.requests().back().target, "/api/v1/namespaces/prod/pods/web/log");

  // A refusal by the API is a success carrying its code; a body that is not JSON is not.
  ValueMap missing = ok("KubernetesNode", R"({"operation":"get_pod","name":"missing"})", config);
  EXPECT_EQ(*missing.get("status"), Value("404"));
  EXPECT_EQ(*missing.get("result")->object_unchecked().get("reason"), Value("NotFound"));
  // rfind(prefix, 0) can match only at position 0, so a result of 0 means "starts with". The
  // parser's own wording after the prefix is left open.
  EXPECT_EQ(err("KubernetesNode", R"({"operation":"get_pod","name":"html"})", config).rfind(
                "node execution failed: failed to parse get_pod response: ", 0),
            0u);

  // Without a token no Authorization header; an api_server ending in "/" doubles the slash.
  ok("KubernetesNode", R"({"operation":"list_pods"})", R"({"api_server":")" + api.url("/") + "\"}");
  EXPECT_FALSE(api.requests().back().has_header("authorization"));
  // The base is joined to the path as plain text, so "/" plus "/api" gives "//api". This config
  // names no default namespace either, which is why "default" appears.
  EXPECT_EQ(api.requests().back().target, "//api/v1/namespaces/default/pods");
}

TEST(KubernetesNode, RefusedInputs) {
  LocalServer api(kubernetes_api);
  const std::string config = R"({"api_server":")" + api.url("") + "\"}";
  // Operation names are matched with their case, and a name of the wrong type counts as missing.
  // Percent-encoding leaves dots alone, so ".." would stay a dot segment and could lead to the
  // parent path, while an empty name would turn a delete of one pod into a path that names the
  // whole collection; hence both are refused.
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", "missing required input: operation"},
      {R"({"operation":"List_pods"})",
       "invalid input 'operation': expected list_pods, get_pod, deploy, scale, delete, get_logs, got List_pods"},
      {R"({"operation":"get_pod"})", "missing required input: name"},
      {R"({"operation":"scale","name":7})", "missing required input: name"},
      {R"({"operation":"get_pod","name":".."})",
       "invalid input 'name': expected a single path segment (not empty, \".\" or \"..\"), got String(\"..\")"},
      {R"({"operation":"delete","name":""})",
       "invalid input 'name': expected a single path segment (not empty, \".\" or \"..\"), got String(\"\")"},
      {R"({"operation":"list_pods","namespace":"."})",
       "invalid input 'namespace': expected a single path segment (not empty, \".\" or \"..\"), got String(\".\")"},
  };
  for (const auto& [inputs, message] : cases) EXPECT_EQ(err("KubernetesNode", inputs, config), message) << inputs;
  // Checked once after the loop: a single request from any row would raise the count, so this
  // shows that the inputs are checked before anything is sent.
  EXPECT_EQ(api.request_count(), 0u);
}

// A Docker Engine double: create answers with an id unless the image asks otherwise.
struct DockerEngine {
  // The handler holds this, so the object must stay where it was built. answer() works from the
  // request alone and touches no member, so it needs no lock.
  LocalServer server{[this](const ServerRequest& r) { return answer(r); }};

  ServerReply answer(const ServerRequest& r) {
    const std::string path = r.path();
    if (path == "/containers/create") {
      // The image name travels in the create body, so a test picks this reply by running the image
      // "no-id".
      if (r.body.find("no-id") != std::string::npos) return json_reply(201, R"({"Warnings":[]})");
      return json_reply(201, R"({"Id":"c0ffee","Warnings":[]})");
    }
    if (path.ends_with("/logs")) return ServerReply{200, {}, "hello from the container\n"};
    if (path.ends_with("/start")) return ServerReply{204, {}, ""};
    // Plain text with a 404: a node that tried to parse this answer as JSON would fail, which is
    // what lets the stop and remove checks show that it is not read.
    if (path.ends_with("/stop") || r.method == "DELETE") return ServerReply{404, {}, "no such container"};
    // The exact list path must be tested before the fallback, which serves inspect at
    // /containers/<id>/json with an object instead of an array.
    if (path == "/containers/json") return json_reply(200, R"([{"Id":"c0ffee","Names":["/web"]}])");
    return json_reply(200, R"({"Id":"c0ffee","State":{"Running":true}})");
  }
};

TEST(DockerNode, ContainerOperations) {
  DockerEngine engine;
  const std::string config = R"({"api_url":")" + engine.server.url("") + "\"}";
  // The string "true" is not a Bool, so it counts as not given and no query is added; the next
  // call passes a real Bool and gets ?all=true.
  EXPECT_EQ(ok("DockerNode", R"({"operation":"list_containers","all":"true"})", config),
            json_map(R"({"result":[{"Id":"c0ffee","Names":["/web"]}],"status":"200","message":"listed containers"})"));
  EXPECT_EQ(engine.server.requests().back().target, "/containers/json");
  ok("DockerNode", R"({"operation":"list_containers","all":true})", config);
  EXPECT_EQ(engine.server.requests().back().target, "/containers/json?all=true");

  EXPECT_EQ(*ok("DockerNode", R"({"operation":"inspect","container_id":"web"})", config).get("message"),
            Value("inspected container web"));
  EXPECT_EQ(engine.server.requests().back().target, "/containers/web/json");
  // The logs reply has no Content-Type, and its text comes back unchanged, trailing newline
  // included.
  EXPECT_EQ(*ok("DockerNode", R"({"operation":"logs","container_id":"web"})", config).get("result"),
            Value("hello from the container\n"));
  EXPECT_EQ(engine.server.requests().back().target, "/containers/web/logs?stdout=true&stderr=true");
  // stop and remove do not read the answer: a 404 is still a result, Null.
  EXPECT_EQ(ok("DockerNode", R"({"operation":"stop","container_id":"web"})", config),
            json_map(R"({"result":null,"status":"404","message":"stopped container web"})"));
  EXPECT_EQ(ok("DockerNode", R"({"operation":"remove","container_id":"web"})", config),
            json_map(R"({"result":null,"status":"404","message":"removed container web"})"));
  EXPECT_EQ(engine.server.requests().back().method, "DELETE");

  // run: create with Env from the object's members, then start the created id.
  const std::size_t before = engine.server.request_count();
  // The result and status are those of the create call: 201, not the 204 that start answers.
  EXPECT_EQ(ok("DockerNode", R"({"operation":"run","image":"nginx","env":{"NAME1":"a","NAME2":5},"ports":{"80/tcp":{}}})", config),
            json_map(R"({"result":{"Id":"c0ffee","Warnings":[]},"status":"201",
                         "message":"created and started container from image nginx"})"));
  auto requests = engine.server.requests();
  // Each run sends two requests, create and then start. So this run sits at before and before + 1,
  // the "plain" one at + 2 and + 3, and the "no-id" one at + 4 and + 5; a new call put between
  // them would shift the indexes below.
  ASSERT_EQ(requests.size(), before + 2);
  // A member of env that is not a string keeps its name and loses its value: 5 gives "NAME2=". The
  // ports object is handed on as it came, under ExposedPorts.
  EXPECT_EQ(json(requests[before].body), json(R"({"Image":"nginx","Env":["NAME1=a","NAME2="],"ExposedPorts":{"80/tcp":{}}})"));
  EXPECT_EQ(requests[before + 1].target, "/containers/c0ffee/start");

  ok("DockerNode", R"({"operation":"run","image":"plain"})", config);
  // With env and ports absent their keys are left out of the body, unlike the wrongly typed env
  // below, which gives an empty Env array.
  EXPECT_EQ(json(engine.server.requests()[before + 2].body), json(R"({"Image":"plain"})"));
  ok("DockerNode", R"({"operation":"run","image":"no-id","env":"A=1"})", config);
  // requests is a copy taken earlier, so it has to be fetched again to hold the later calls.
  requests = engine.server.requests();
  EXPECT_EQ(json(requests[before + 4].body), json(R"({"Image":"no-id","Env":[]})"));
  // When the create answer has no Id, start is still sent, with "unknown" in the place of the id.
  EXPECT_EQ(requests[before + 5].target, "/containers/unknown/start");

  EXPECT_EQ(err("DockerNode", R"({"operation":"run"})", config), "missing required input: image");
  EXPECT_EQ(err("DockerNode", R"({"operation":"Stop","container_id":"x"})", config),
            "invalid input 'operation': expected list_containers, run, stop, remove, inspect, logs, got Stop");
  EXPECT_EQ(err("DockerNode", R"({"operation":"remove","container_id":".."})", config),
            "invalid input 'container_id': expected a single path segment (not empty, \".\" or \"..\"), got String(\"..\")");
}

TEST(CloudNode, InstanceOperations) {
  // Two ids select special replies, a JSON 404 and an empty 200; all else gets the same small
  // object, so the rows below differ only in the request and the message.
  LocalServer api([](const ServerRequest& r) {
    if (r.path() == "/instances/gone") return json_reply(404, R"({"error":"not found"})");
    if (r.path() == "/instances/empty") return ServerReply{200, {}, ""};
    return json_reply(200, R"({"ok":true})");
  });
  const std::string config =
      R"({"base_url":")" + api.url("") + R"(","api_key":"k-9","provider":"acme"})";
  struct Case {
    const char* inputs;
    const char* method;
    const char* target;
    const char* message;
  };
  // A region that is not a string falls back to us-east-1. Region and id are encoded in the target
  // and raw in the message: "eu west&x" is sent as eu%20west%26x, which keeps the & from starting
  // a second parameter. create_instance takes no notice of instance_id.
  const Case cases[] = {
      {R"({"operation":"list_instances","region":7})", "GET", "/instances?region=us-east-1", "listed instances in region us-east-1"},
      {R"({"operation":"list_instances","region":"eu west&x"})", "GET", "/instances?region=eu%20west%26x",
       "listed instances in region eu west&x"},
      {R"({"operation":"get_instance","instance_id":"i-1"})", "GET", "/instances/i-1", "retrieved instance i-1"},
      {R"({"operation":"start_instance","instance_id":"a/b"})", "POST", "/instances/a%2Fb/start", "started instance a/b"},
      {R"({"operation":"stop_instance","instance_id":"i-1"})", "POST", "/instances/i-1/stop", "stopped instance i-1"},
      {R"({"operation":"delete_instance","instance_id":"i-1"})", "DELETE", "/instances/i-1", "deleted instance i-1"},
      {R"({"operation":"create_instance","instance_id":"ignored"})", "POST", "/instances", "created instance in region us-east-1"},
  };
  for (const Case& c : cases) {
    ValueMap out = ok("CloudNode", c.inputs, config);
    // The whole map is compared, so an extra output key would fail as well. The message is pasted
    // into JSON without escaping, so a row's message must hold no quote or backslash.
    EXPECT_EQ(out, json_map((std::string(R"({"result":{"ok":true},"status":"200","provider":"acme","message":")") + c.message + "\"}").c_str()))
        << c.inputs;
    const ServerRequest r = api.requests().back();
    EXPECT_EQ(r.method, c.method) << c.inputs;
    EXPECT_EQ(r.target, c.target) << c.inputs;
    EXPECT_EQ(r.header("authorization"), "Bearer k-9");
  }
  // Relies on create_instance being the last row of the table. It shows the body's defaults when
  // region, type and config are all absent.
  EXPECT_EQ(json(api.requests().back().body), json(R"({"region":"us-east-1","instance_type":"standard","config":{}})"));
  ok("CloudNode", R"({"operation":"create_instance","config":"small","instance_type":"xl","region":"ap"})", config);
  // config is passed on whatever its type; the string "small" is not replaced by an empty object.
  EXPECT_EQ(json(api.requests().back().body), json(R"({"region":"ap","instance_type":"xl","config":"small"})"));

  EXPECT_EQ(*ok("CloudNode", R"({"operation":"get_instance","instance_id":"gone"})", config).get("status"), Value("404"));
  // A 200 with an empty body is not JSON, so it is an error, whereas the 404 with a JSON body just
  // above is a success.
  EXPECT_EQ(err("CloudNode", R"({"operation":"get_instance","instance_id":"empty"})", config).rfind(
                "node execution failed: failed to parse cloud API response: ", 0),
            0u);
  EXPECT_EQ(err("CloudNode", R"({"operation":"stop_instance"})", config), "missing required input: instance_id");
  // A config without provider and api_key reports "generic" and sends no Authorization header.
  EXPECT_EQ(*ok("CloudNode", R"({"operation":"list_instances"})", R"({"base_url":")" + api.url("") + "\"}").get("provider"),
            Value("generic"));
  EXPECT_FALSE(api.requests().back().has_header("authorization"));
}

TEST(CloudNode, UnreachableServiceFailsTheRequest) {
  std::string base;
  {
    LocalServer closed([](const ServerRequest&) { return ServerReply{}; });
    // Copies the address out before the block ends and destroys the server, leaving a port with no
    // listener behind it.
    base = closed.url("");
  }
  // "request failed" marks a failure to get any answer, as opposed to the "failed to parse" prefix
  // for an answer that cannot be read.
  EXPECT_EQ(err("CloudNode", R"({"operation":"list_instances"})", R"({"base_url":")" + base + "\"}").rfind(
                "node execution failed: cloud API request failed: ", 0),
            0u);
}

TEST(GuardedClient, RedirectsToPrivateTargetsAreRefused) {
  // The first hop is itself on loopback and is let through; only the redirect's target is refused.
  // The list covers a literal loopback address, localhost, a name under localhost with a trailing
  // dot, a private IPv4 range, and a private IPv4 address mapped into IPv6.
  for (const char* location : {"http://127.0.0.1:1/x", "http://localhost/x", "http://db.localhost./x", "http://10.0.0.5/x",
                               "http://[::ffff:192.168.1.1]/x"}) {
    // The handler refers to location, which is sound because the server is destroyed at the end of
    // each pass, before location changes.
    LocalServer hop([&](const ServerRequest&) { return ServerReply{302, {{"Location", location}}, ""}; });
    const std::string text =
        err("KubernetesNode", R"({"operation":"list_pods"})", R"({"api_server":")" + hop.url("") + "\"}");
    // Searches inside the text because the node puts its own words in front of the client's
    // reason.
    EXPECT_NE(text.find("list_pods request failed: redirect refused: target is a private network address"),
              std::string::npos)
        << location << ": " << text;
  }
  LocalServer ftp([](const ServerRequest&) { return ServerReply{301, {{"Location", "ftp://files.example/x"}}, ""}; });
  EXPECT_NE(err("CloudNode", R"({"operation":"list_instances"})", R"({"base_url":")" + ftp.url("") + "\"}")
                .find("redirect refused: target scheme is not http or https"),
            std::string::npos);
}

// Public-looking names resolved to loopback, so redirect chains between "public" origins
// can be followed here.
http::Resolver loopback_names() {
  return [](std::string_view) -> std::expected<std::vector<http::IpAddr>, http::ResolveError> {
    return std::vector<http::IpAddr>{http::IpAddr::v4(127, 0, 0, 1)};
  };
}

TEST(GuardedClient, CredentialsStayWithTheirOriginAndChainsAreBounded) {
  std::mutex mutex;
  std::vector<ServerRequest> seen_by_other;
  // Declared before origin because origin's handler reads other.port(). It stores the request
  // before it replies, so once send() has returned the entry is there.
  LocalServer other([&](const ServerRequest& r) {
    std::lock_guard lock(mutex);
    seen_by_other.push_back(r);
    return json_reply(200, "{}");
  });
  LocalServer origin([&](const ServerRequest& r) {
    if (r.path() == "/same") return ServerReply{302, {{"Location", "/final"}}, ""};
    if (r.path() == "/final") return json_reply(200, "{}");
    return ServerReply{302, {{"Location", "http://other.example:" + std::to_string(other.port()) + "/landing"}}, ""};
  });
  // Built directly and not through a node, so that the test can supply the resolver.
  auto client = edge::build_guarded_http_client(std::nullopt, loopback_names());
  ASSERT_TRUE(client.has_value());
  const std::string base = "http://origin.example:" + std::to_string(origin.port());
  http::Request request = http::Request::get(base + "/leave");
  // Two headers that carry credentials and one that does not, to show that only the first two are
  // dropped when the origin changes.
  request.headers = {{"Authorization", "Bearer secret"}, {"Cookie", "s=1"}, {"X-Trace", "t"}};
  auto response = client->send(request);
  ASSERT_TRUE(response.has_value()) << response.error().to_string();
  ASSERT_EQ(seen_by_other.size(), 1u);
  EXPECT_FALSE(seen_by_other[0].has_header("authorization"));
  EXPECT_FALSE(seen_by_other[0].has_header("cookie"));
  EXPECT_EQ(seen_by_other[0].header("x-trace"), "t");
  // On the same origin the credential stays.
  request.url = base + "/same";
  ASSERT_TRUE(client->send(request).has_value());
  // The last request at origin is the one for /final, after the redirect from /same, so the header
  // is seen on the second hop and not just the first.
  EXPECT_EQ(origin.requests().back().header("authorization"), "Bearer secret");

  // Nine redirects are followed; a tenth is refused.
  LocalServer chain([](const ServerRequest& r) {
    // The path is the number of redirects still to come: "/9" goes through 8, 7 and so on to 0,
    // which is nine redirects and ten requests. std::stoi throws on anything but a number, so
    // chain URLs must use numeric paths.
    const int left = std::stoi(r.path().substr(1));
    if (left == 0) return json_reply(200, "{}");
    return ServerReply{302, {{"Location", "/" + std::to_string(left - 1)}}, ""};
  });
  const std::string chain_base = "http://chain.example:" + std::to_string(chain.port());
  EXPECT_TRUE(client->send(http::Request::get(chain_base + "/9")).has_value());
  auto too_many = client->send(http::Request::get(chain_base + "/10"));
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().to_string().find("redirect refused: too many redirects"), 0u) << too_many.error().to_string();
}

TEST(EdgeWarming, CountsAnswersAndFailures) {
  std::atomic<int> in_flight{0};
  std::atomic<int> peak{0};
  LocalServer service([&](const ServerRequest& r) {
    const int now = ++in_flight;
    // Raises peak to now without a lock. A failed exchange reloads seen, so the loop tries again
    // only while now is still the larger; if another thread has stored the same or more, it stops.
    for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
    }
    // Holds each request open long enough for overlapping ones to be counted together, and sets
    // the floor for the latency checks below.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Must come before the reply is returned. Otherwise the client could start its next request
    // while this one still counted, and peak could exceed the concurrency limit.
    --in_flight;
    return ServerReply{r.path() == "/boom" ? 500 : 200, {}, "warm"};
  });
  const std::string url = service.url("/boom");
  ValueMap warm = ok("EdgeWarmingNode", R"({"operation":"warm","url":")" + url + R"(","requests":6})", R"({"concurrency":2})");
  EXPECT_EQ(*warm.get("success_count"), Value(6));  // a 500 is an answer
  EXPECT_EQ(*warm.get("failure_count"), Value(0));
  EXPECT_EQ(*warm.get("message"), Value("Warmed " + url + " with 6 requests"));
  const ValueMap& endpoint = warm.get("results")->array_unchecked().at(0).object_unchecked();
  EXPECT_EQ(*endpoint.get("requests"), Value(6));
  EXPECT_EQ(*endpoint.get("success"), Value(true));
  EXPECT_GT(*endpoint.get("avg_latency_ms")->as_float(), 20.0);
  // Six requests, at most two at a time, take at least three rounds of 30 ms, so 90 ms. The
  // average above is held only to 20 ms, which leaves slack under the 30 ms sleep.
  EXPECT_GE(*warm.get("total_time_ms")->as_float(), 3 * 30.0);
  EXPECT_LE(peak.load(), 2);
  EXPECT_EQ(service.request_count(), 6u);

  // check sends one request whatever `requests` says.
  ValueMap check = ok("EdgeWarmingNode", R"({"operation":"check","requests":9,"url":")" + service.url("/") + "\"}");
  EXPECT_EQ(*check.get("message"), Value(service.url("/") + " is responsive"));
  // Six from the warm call and one from check, although its inputs ask for 9.
  EXPECT_EQ(service.request_count(), 7u);

  // An unreachable endpoint fails, and its latency still counts.
  std::string dead;
  {
    LocalServer closed([](const ServerRequest&) { return ServerReply{}; });
    dead = closed.url("/");
  }
  // The 7 among the urls is skipped, which leaves two endpoints with two requests each: two
  // successes from the live one and two failures from the dead one.
  ValueMap batch = ok("EdgeWarmingNode", R"({"operation":"batch","requests":2,"urls":[")" + service.url("/a") + R"(",7,")" + dead + R"("]})");
  EXPECT_EQ(*batch.get("message"), Value("Warmed 2 endpoints"));
  EXPECT_EQ(*batch.get("success_count"), Value(2));
  EXPECT_EQ(*batch.get("failure_count"), Value(2));
  // Results follow the order of urls with the skipped entry taken out, so index 1 is the dead
  // endpoint.
  const ValueMap& failed = batch.get("results")->array_unchecked().at(1).object_unchecked();
  EXPECT_EQ(*failed.get("success"), Value(false));
  EXPECT_TRUE(failed.get("avg_latency_ms")->is_float());

  ValueMap none = ok("EdgeWarmingNode", R"({"operation":"warm","requests":0,"url":")" + url + "\"}");
  // With no requests there is nothing to average, and the latency is 0.0, not a NaN from dividing
  // by zero.
  EXPECT_EQ(*none.get("results")->array_unchecked().at(0).object_unchecked().get("avg_latency_ms"), Value(0.0));
  EXPECT_EQ(*none.get("message"), Value("Warmed " + url + " with 0 requests"));
  ValueMap nothing = ok("EdgeWarmingNode", R"({"operation":"batch","urls":[1,2]})");
  // The elapsed time differs from run to run, so it is removed before the whole map is compared.
  nothing.remove("total_time_ms");
  EXPECT_EQ(nothing, json_map(R"({"results":[],"success_count":0,"failure_count":0,"message":"Warmed 0 endpoints"})"));
}

TEST(EdgeWarming, CancelledRunStartsNoFurtherRequest) {
  LocalServer service([](const ServerRequest&) { return ServerReply{}; });
  // Goes through the registry because the test needs its own context, cancelled before execute()
  // is called.
  auto node = testing::full_registry().create("EdgeWarmingNode", json_map(R"({"concurrency":1})"));
  ASSERT_TRUE(node.has_value());
  const core::ExecutionContext ctx{"run", "n", {}, std::nullopt};
  ctx.cancellation.cancel();
  // A count this large could not be worked through, so the test ends only if cancellation is
  // noticed first and the requests are not laid out in advance.
  auto out = (*node)->execute(ctx, json_map(R"({"operation":"warm","requests":1000000000000,"url":")" + service.url("/") + "\"}"));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), core::NodeError::Kind::Cancelled);
  EXPECT_EQ(service.request_count(), 0u);
}

TEST(EdgeWarming, EgressPostureAndRefusedSettings) {
  ::setenv("RUDIVIR_EGRESS_REFUSE_PRIVATE", "true", 1);
  // With the variable set, a loopback URL is refused as an invalid input, not reported as a failed
  // request. In the batch form below the error names 'urls' instead.
  const std::string refused = err("EdgeWarmingNode", R"({"operation":"warm","url":"http://127.0.0.1:9/"})");
  EXPECT_EQ(refused.rfind("invalid input 'url': ", 0), 0u) << refused;
  EXPECT_EQ(err("EdgeWarmingNode", R"({"operation":"batch","urls":["http://localhost/"]})").rfind("invalid input 'urls': ", 0), 0u);
  LocalServer service([](const ServerRequest&) { return ServerReply{}; });
  // The node's own allow_private_targets overrides the variable, which is still set here.
  EXPECT_EQ(*ok("EdgeWarmingNode", R"({"operation":"check","url":")" + service.url("/") + "\"}",
                R"({"allow_private_targets":true})").get("success_count"),
            Value(1));
  ::unsetenv("RUDIVIR_EGRESS_REFUSE_PRIVATE");
  // The same call now works without the setting, so the posture is not fixed for the life of the
  // process. The variable has to be removed because it is process-wide and other tests warm
  // loopback servers.
  EXPECT_EQ(*ok("EdgeWarmingNode", R"({"operation":"check","url":")" + service.url("/") + "\"}").get("success_count"), Value(1));

  // The "create: " prefix shows that these settings are refused while the node is being built,
  // before the inputs are looked at.
  const std::pair<const char*, const char*> creation[] = {
      {R"({"allow_private_targets":"yes"})", "create: invalid input 'allow_private_targets': "},
      {R"({"concurrency":0})", "create: invalid input 'concurrency': expected an integer of at least 1, got Integer(0)"},
  };
  for (const auto& [config, prefix] : creation) {
    EXPECT_EQ(err("EdgeWarmingNode", R"({"operation":"check","url":"http://x/"})", config).rfind(prefix, 0), 0u) << config;
  }
  // Zero requests is allowed, as shown earlier, but a negative count is not.
  EXPECT_EQ(err("EdgeWarmingNode", R"({"operation":"warm","url":"http://x/","requests":-1})"),
            "invalid input 'requests': expected a non-negative integer, got Integer(-1)");
  // A urls value that is not an array is an error, while elements of the wrong type inside an
  // array are merely skipped.
  EXPECT_EQ(err("EdgeWarmingNode", R"({"operation":"batch","urls":"http://x/"})"),
            "invalid input 'urls': expected array of strings, got String(\"http://x/\")");
  EXPECT_EQ(err("EdgeWarmingNode", R"({"operation":"warm"})"), "missing required input: url");
  EXPECT_EQ(err("EdgeWarmingNode", R"({"operation":"Warm"})"), "invalid input 'operation': expected warm, check, batch, got Warm");
}

TEST(EdgeFamily, RegisteredMetadataAndNodeObjects) {
  const core::NodeRegistry& registry = testing::full_registry();
  const char* types[] = {"KubernetesNode",       "DockerNode",         "CloudNode",           "PlatformNode",
                         "ResourceAnalyzerNode", "ResourceOptimizerNode", "ResourceScalerNode", "EdgeStateMachineNode",
                         "EdgeDataNode",         "EdgeCoordinationNode", "EdgeWarmingNode",    "EdgeMonitoringNode",
                         "EdgeMigrationNode"};
  for (const char* type : types) {
    const core::NodeMetadata* m = registry.get(type);
    // ASSERT and not EXPECT, since the lines after it dereference the pointer.
    ASSERT_NE(m, nullptr) << type;
    EXPECT_EQ(m->category, "edge");
    EXPECT_EQ(m->version, "0.1.0");
    EXPECT_TRUE(m->tags.back() == "edge" || m->tags.back() == "container") << type;
    ASSERT_FALSE(m->inputs.empty());
    EXPECT_EQ(m->inputs[0].name, "operation");
    for (std::size_t i = 0; i < m->inputs.size(); ++i) {
      // The operation comes first and is the only required input in the metadata; needs that
      // depend on the operation show up only when a node runs.
      EXPECT_EQ(m->inputs[i].required, i == 0) << type;
      EXPECT_FALSE(m->inputs[i].description.has_value()) << type;
    }
    // Keys a type does not read are ignored.
    auto node = registry.create(type, json_map(R"({"unrelated":[1,2],"other":"x"})"));
    ASSERT_TRUE(node.has_value()) << type;
    EXPECT_EQ((*node)->type_name(), type);
    // The node object's parameters carry descriptions, which the registry's metadata for the same
    // type leaves out.
    for (const core::ParamDef& p : (*node)->input_params()) EXPECT_TRUE(p.description.has_value()) << type;
  }
  const core::NodeMetadata* migration = registry.get("EdgeMigrationNode");
  EXPECT_EQ(migration->inputs.size(), 5u);
  EXPECT_EQ(migration->outputs.size(), 3u);
  EXPECT_EQ(registry.get("EdgeDataNode")->outputs.size(), 2u);
  auto platform = registry.create("PlatformNode", {});
  // The node object and the metadata keep separate lists: PlatformNode has 7 outputs in one and 3
  // in the other, EdgeDataNode 8 and 2. A change to one does not carry over to the other.
  EXPECT_EQ((*platform)->output_params().size(), 7u);
  EXPECT_EQ(registry.get("PlatformNode")->outputs.size(), 3u);
  auto data = registry.create("EdgeDataNode", {});
  EXPECT_EQ((*data)->input_params().size(), 5u);
  EXPECT_EQ((*data)->output_params().size(), 8u);

  // A name taken before keeps its factory; the other twelve still register.
  core::NodeRegistry taken;
  register_plain_node<edge::PlatformNode>(taken);
  const std::size_t before = taken.size();
  (void)taken.register_factory(std::make_unique<PlainFactory<edge::DockerNode>>(edge::PlatformNode::metadata()));
  edge::register_edge_nodes(taken);
  // PlatformNode is already counted in before, so thirteen types less that one gives 12; neither
  // attempt to register the name again adds an entry.
  EXPECT_EQ(taken.size(), before + 12);
}

}  // namespace
}  // namespace rudivir::nodes
