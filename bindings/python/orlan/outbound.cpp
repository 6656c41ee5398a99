// The outbound classes of the service platform: HttpClient and HttpResponse, the service
// clients ServiceClient and JsonServiceClient, ServiceRegistry and LoadBalancer. Requests run
// in the engine's guarded client with the interpreter lock released; the proxy environment
// variables are read when a client is built.
#include "outbound.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exceptions.h"
#include "netguard/address_guard.h"
#include "orlan/outbound/http_client.h"
#include "orlan/outbound/service_client.h"
#include "orlan/service_registry.h"
#include "py_values.h"
#include "redact/url_mask.h"
#include "toolkit/binding.h"
#include "toolkit/json_values.h"
#include "toolkit/sequence.h"

namespace rudivir::python {
namespace {

using netguard::PrivateAddressPolicy;

// The table is read in both directions: make_http_client searches it by text, policy_string by
// value. Its order is also the order in which the ValueError for an unrecognised policy lists the
// names. A policy that has no row here cannot be asked for from Python and is reported as
// "refuse_private".
constexpr std::array<std::pair<std::string_view, PrivateAddressPolicy>, 4> kPolicies{{
    {"refuse_private", PrivateAddressPolicy::RefusePrivate},
    {"allow_loopback", PrivateAddressPolicy::AllowLoopback},
    {"allow_internal_unicast", PrivateAddressPolicy::AllowInternalUnicast},
    {"allow_internal_unicast_and_loopback", PrivateAddressPolicy::AllowInternalUnicastAndLoopback},
}};

// The returned view points into the string literals of kPolicies, so it stays valid after the call
// and needs no copy.
std::string_view policy_string(PrivateAddressPolicy policy) {
  for (const auto& [text, value] : kPolicies)
    if (value == policy) return text;
  // Reached for a value that has no row in kPolicies; the strictest name stands in for it.
  return "refuse_private";
}

// The transport takes whole milliseconds and reads 0 as "no limit": a zero or sub-millisecond
// time-out waits 1 ms instead. A longer one than a century is a century, so that the deadline
// the transport computes on the monotonic clock cannot overflow.
std::chrono::milliseconds request_timeout(unsigned __int128 millis) {
  // 24 * 365 * 100 is 876,000 hours, so the cap is 3,153,600,000,000 ms. The value is held in 128
  // bits so that it can be compared with millis before anything is narrowed.
  constexpr auto kMax = static_cast<unsigned __int128>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::hours(24 * 365 * 100)).count());
  if (millis == 0) return std::chrono::milliseconds(1);
  // The minimum is taken before the cast: a timeout_secs near the 64-bit maximum gives about
  // 1.8e22 ms, which does not fit the 64-bit count and would turn into an unrelated number if it
  // were narrowed first. An ordinary 30,000 passes through unchanged.
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(millis, kMax)));
}

// ---- HttpResponse -----------------------------------------------------------------------

struct HttpResponseObject {
  // Owned by value, so a response stays readable after the client that fetched it is gone. The
  // Python class offers only read-only properties, and therefore the object carries no borrow flag
  // as the clients do.
  orlan::HttpResponse response;
};
// Filled by http_response_type. The HttpClient methods and the raw methods of ServiceClient both
// return this class, through response_object.
ClassType response_class{"HttpResponse"};

// ---- HttpClient -------------------------------------------------------------------------

struct HttpClientObject {
  orlan::GuardedHttpClient client;
  // Requests and property reads take this flag shared, so several threads can have requests in
  // progress on one client while the interpreter lock is released.
  BorrowFlag borrow;
};
ClassType http_client_class{"HttpClient"};

constexpr const char* kHttpClientDoc =
    "Outbound HTTP client with SSRF-aware configuration.\n\n"
    "Every request passes the first-hop check before any connection: the URL's host must be admitted by "
    "first_hop_policy (and lie in first_hop_cidrs when given) and be in allowed_hosts when that is set; names are "
    "resolved through a resolver that refuses what the policy refuses, and every redirect hop is judged again.\n\n"
    "first_hop_policy, besides public addresses:\n"
    "  \"refuse_private\" (default): nothing internal (private, loopback, link-local, cloud metadata);\n"
    "  \"allow_loopback\": loopback;\n"
    "  \"allow_internal_unicast\": the RFC 1918 ranges and fd00::/8, not loopback;\n"
    "  \"allow_internal_unicast_and_loopback\": both.\n"
    "first_hop_cidrs narrows the policy to the listed internal networks; it can only narrow.\n\n"
    "Under HTTP_PROXY, HTTPS_PROXY or ALL_PROXY requests go through the proxy (NO_PROXY is honoured); IP literals "
    "are still checked. A redirect to a different host or port is refused under any policy other than "
    "\"refuse_private\".";

// Builds a Python object, so the interpreter lock must be held: callers come here only after their
// GilRelease scope has closed. pybind11 cannot cast a C++ type it has no class for, so
// response_class is consulted before the cast.
py::object response_object(orlan::HttpResponse response) {
  (void)response_class.get();
  // Casting a temporary makes pybind11 move it into the new Python object, so headers and body are
  // not copied.
  return py::cast(HttpResponseObject{std::move(response)});
}

// Being noreturn matters to send, which reads the response right after the failure test with no
// else branch.
[[noreturn]] void raise_http_error(const orlan::HttpClientError& error) { http_client_error().raise(error.to_string()); }

// Converts the arguments in signature order, then resolves the policy, then the networks, and only
// then builds the client. The first bad argument therefore decides the exception, and a refused
// call never leaves a partly configured object behind.
std::unique_ptr<HttpClientObject> make_http_client(py::handle allowed_hosts, py::handle timeout_secs,
                                                   py::handle max_retries, py::handle first_hop_policy,
                                                   py::handle first_hop_cidrs) {
  std::optional<std::vector<std::string>> hosts;
  // None and an empty list differ: None leaves with_allowed_hosts uncalled further down, while an
  // empty list is handed to the client as a list without hosts.
  if (!allowed_hosts.is_none()) hosts = argument("allowed_hosts", [&] { return extract_str_sequence(allowed_hosts); });
  std::uint64_t timeout = argument("timeout_secs", [&] { return extract_u64(timeout_secs); });
  std::uint32_t retries = argument("max_retries", [&] { return extract_int<std::uint32_t>(max_retries); });
  std::optional<std::string> policy_text;
  if (!first_hop_policy.is_none()) policy_text = argument("first_hop_policy", [&] { return extract_string(first_hop_policy); });
  std::optional<std::vector<std::string>> cidrs;
  if (!first_hop_cidrs.is_none()) cidrs = argument("first_hop_cidrs", [&] { return extract_str_sequence(first_hop_cidrs); });

  // Holds when first_hop_policy is None; passing "refuse_private" explicitly gives the same
  // result.
  PrivateAddressPolicy policy = PrivateAddressPolicy::RefusePrivate;
  if (policy_text) {
    // The match is exact and case-sensitive: "allow_loopback" selects its row, "Allow_Loopback"
    // ends in the ValueError.
    auto it = std::find_if(kPolicies.begin(), kPolicies.end(), [&](const auto& p) { return p.first == *policy_text; });
    if (it == kPolicies.end()) {
      std::string expected;
      // The separator is chosen by whether anything has been written yet, so the list starts
      // without a comma: "refuse_private, allow_loopback, ...".
      for (const auto& [text, value] : kPolicies) expected += (expected.empty() ? "" : ", ") + std::string(text);
      throw_python(PyExc_ValueError, "unrecognized first_hop_policy " + quoted(*policy_text) + "; expected one of: " + expected);
    }
    // Valid only because throw_python above does not return; otherwise this would read through the
    // end iterator.
    policy = it->second;
  }
  // Stays empty when no networks were given, which later selects the plain policy. The policy has
  // to be resolved before this step, because create takes it together with the networks.
  std::optional<netguard::FirstHop> first_hop;
  if (cidrs) {
    auto made = netguard::FirstHop::create(policy, std::span<const std::string>(*cidrs));
    // A list that cannot be used is reported as a ValueError at construction, instead of surfacing
    // at the first request. An empty list also goes through create, since only None skips this
    // block.
    if (!made) throw_python(PyExc_ValueError, "invalid first_hop_cidrs: " + made.error().message());
    first_hop = std::move(*made);
  }

  // The unique_ptr passes ownership to pybind11 when the constructor returns; if a later step
  // throws, the object is freed on the way out.
  auto out = std::make_unique<HttpClientObject>();
  out->client.with_environment_proxies();
  // Widened before multiplying: in 64 bits the product would wrap above roughly 1.8e16 seconds. 30
  // becomes 30,000 ms, and 0 stays 0 until request_timeout turns it into 1 ms.
  unsigned __int128 millis = static_cast<unsigned __int128>(timeout) * 1000;
  out->client.with_timeout(request_timeout(millis)).with_max_retries(retries);
  // Exactly one of the two setters is called. The FirstHop was created from the same policy, so
  // the narrowed branch does not set the policy a second time.
  if (first_hop) {
    out->client.with_first_hop_cidrs(std::move(*first_hop));
  } else {
    out->client.with_first_hop_policy(policy);
  }
  if (hosts) out->client.with_allowed_hosts(std::move(*hosts));
  return out;
}

// The common path of all request methods of HttpClient. The strings and headers come by value as
// C++ objects, so nothing used during the request belongs to Python, and they live until the
// engine call has returned.
py::object send(HttpClientObject& self, std::string method, std::string url,
                std::optional<orlan::HttpHeaderMap> headers, std::optional<std::string> body) {
  // Taken before the interpreter lock is released and declared outside the inner block, so it is
  // given back only once the lock is held again.
  SharedBorrow borrow(self.borrow);
  // A default-constructed expected would count as a success with an empty response. The
  // placeholder error avoids that state and lets the result outlive the block that assigns it.
  std::expected<orlan::HttpResponse, orlan::HttpClientError> sent =
      std::unexpected(orlan::HttpClientError{});
  {
    // No Python object may be touched in this block. It ends before the error is raised or the
    // response is wrapped, because both of those need the interpreter lock.
    GilRelease release;
    sent = self.client.request(method, url, headers, body);
  }
  // Only an engine error raises. There is no status check, so an answer such as 404 that the
  // engine delivers as a response is returned like any other.
  if (!sent) raise_http_error(sent.error());
  return response_object(std::move(*sent));
}

// None gives no map at all, whereas an empty dict gives an empty map. A key or value that is not a
// str fails inside argument, so the error is tied to "headers".
std::optional<orlan::HttpHeaderMap> header_map(py::handle headers) {
  if (headers.is_none()) return std::nullopt;
  return argument("headers", [&] {
    py::dict dict = extract_dict(headers);
    orlan::HttpHeaderMap out;
    walk_dict(dict.ptr(), [&](PyObject* key, PyObject* value) {
      // The copies own their bytes, which lets the request read them without the interpreter lock.
      // If the map regards two names as equal, the one walked later wins.
      out.insert_or_assign(std::string(extract_str(py::handle(key))), std::string(extract_str(py::handle(value))));
    });
    return out;
  });
}

// None means that no narrowing is configured, which is different from a list without entries. The
// list is built anew for each call, so changing it in Python does not affect the client.
py::object cidr_list(const std::optional<netguard::FirstHop>& first_hop) {
  if (!first_hop) return py::none();
  py::list out;
  for (const auto& c : first_hop->cidrs()) out.append(to_py_str(c.to_string()));
  return out;
}

void define_http_client(py::class_<HttpClientObject>& cls) {
  // These defaults are repeated in the signature text in http_client_type, which is what Python
  // users see; the two have to be changed together. timeout_secs is a whole number here, while the
  // service clients take a float.
  cls.def(py::init(&make_http_client), py::arg("allowed_hosts") = py::none(), py::arg("timeout_secs") = 30,
          py::arg("max_retries") = 3, py::arg("first_hop_policy") = py::none(), py::arg("first_hop_cidrs") = py::none());
  // signature_doc returns a temporary string, and its c_str() is enough because pybind11 copies
  // the docstring while def runs. The same holds for the other definitions below.
  cls.def(
      "get",
      [](HttpClientObject& self, py::handle url) {
        return send(self, "GET", argument("url", [&] { return extract_string(url); }), std::nullopt, std::nullopt);
      },
      py::arg("url"), signature_doc("get", "self, url", "Sends a GET request; an HttpResponse for any status.").c_str());
  cls.def(
      "post",
      [](HttpClientObject& self, py::handle url, py::handle body) {
        std::string u = argument("url", [&] { return extract_string(url); });
        // The body is converted unconditionally, so None does not stand for "no body" here as it
        // does in request. The URL is converted first, so when both are wrong the error names url.
        std::string b = argument("body", [&] { return extract_string(body); });
        return send(self, "POST", std::move(u), std::nullopt, std::move(b));
      },
      py::arg("url"), py::arg("body"),
      signature_doc("post", "self, url, body", "Sends a POST request with the body, labelled application/json.").c_str());
  cls.def(
      "put",
      [](HttpClientObject& self, py::handle url, py::handle body) {
        std::string u = argument("url", [&] { return extract_string(url); });
        std::string b = argument("body", [&] { return extract_string(body); });
        return send(self, "PUT", std::move(u), std::nullopt, std::move(b));
      },
      py::arg("url"), py::arg("body"),
      signature_doc("put", "self, url, body", "Sends a PUT request with the body, labelled application/json.").c_str());
  cls.def(
      "delete",
      [](HttpClientObject& self, py::handle url) {
        return send(self, "DELETE", argument("url", [&] { return extract_string(url); }), std::nullopt, std::nullopt);
      },
      py::arg("url"), signature_doc("delete", "self, url", "Sends a DELETE request.").c_str());
  cls.def(
      "request",
      [](HttpClientObject& self, py::handle method, py::handle url, py::handle headers, py::handle body) {
        std::string m = argument("method", [&] { return extract_string(method); });
        std::string u = argument("url", [&] { return extract_string(url); });
        // The only HttpClient method that passes caller headers on; the shorter ones send
        // std::nullopt.
        auto h = header_map(headers);
        std::optional<std::string> b;
        // An empty string remains a body of length zero; only None leaves the optional empty.
        if (!body.is_none()) b = argument("body", [&] { return extract_string(body); });
        return send(self, std::move(m), std::move(u), std::move(h), std::move(b));
      },
      py::arg("method"), py::arg("url"), py::arg("headers") = py::none(), py::arg("body") = py::none(),
      signature_doc("request", "self, method, url, headers=None, body=None",
                    "Sends the method exactly as written, with the headers and the body (None: no body).")
          .c_str());
  // Reads the client's own setting, whereas installed_first_hop_policy reads the guard in the
  // transport. Comparing the two shows whether the configured policy is the one in force.
  cls.def_property_readonly(
      "first_hop_policy",
      [](HttpClientObject& self) {
        SharedBorrow borrow(self.borrow);
        return to_py_str(policy_string(self.client.first_hop_policy()));
      },
      "The policy the URL check applies.");
  cls.def_property_readonly(
      "installed_first_hop_policy",
      [](HttpClientObject& self) -> py::object {
        SharedBorrow borrow(self.borrow);
        // The Python value is built from the guard while the borrow is still held, so nothing
        // returned to the caller refers back into the client.
        const auto& guard = self.client.installed_guard();
        if (!guard) return py::none();
        return to_py_str(policy_string(guard->policy));
      },
      "The policy of the resolver installed in the transport; None when the client could not be guarded, every "
      "request then being refused.");
  cls.def_property_readonly(
      "first_hop_cidrs",
      [](HttpClientObject& self) {
        SharedBorrow borrow(self.borrow);
        return cidr_list(self.client.first_hop_cidrs());
      },
      "The configured networks in normalised form, or None when the policy applies unnarrowed.");
  cls.def_property_readonly(
      "installed_first_hop_cidrs",
      [](HttpClientObject& self) -> py::object {
        SharedBorrow borrow(self.borrow);
        const auto& guard = self.client.installed_guard();
        // None can come from here or from an unnarrowed guard in cidr_list;
        // installed_first_hop_policy tells the two apart, being None only in this first case.
        if (!guard) return py::none();
        return cidr_list(guard->first_hop);
      },
      "The networks of the installed resolver: None with a policy present means the policy applies unnarrowed.");
  // A constant text that reads nothing from the client, so it takes no borrow.
  cls.def("__repr__", [](HttpClientObject&) { return std::string("HttpClient(ssrf_protection=enabled)"); });
}

// ---- service clients --------------------------------------------------------------------

struct ServiceClientObject {
  // The member order counts: the constructor fills this struct by position, with the client first
  // and an empty braced value for the flag.
  orlan::ServiceClient client;
  BorrowFlag borrow;
};
// A separate wrapper type, because pybind11 ties each Python class to one C++ type;
// ServiceClientObject already stands for ServiceClient.
struct JsonServiceClientObject {
  orlan::JsonServiceClient client;
  BorrowFlag borrow;
};
ClassType service_client_class{"ServiceClient"};
ClassType json_service_client_class{"JsonServiceClient"};

// The limit given to shorten_body, so that a large answer from a service does not end up whole in
// an exception message.
constexpr std::size_t kMessageBodyBytes = 512;

// Turns each error kind into its own exception class with a fixed prefix; a 503 answer, for
// example, gives a message starting with "http_status status=503 body=". The cases have no break
// because raise does not return. It must run with the interpreter lock held.
[[noreturn]] void raise_service_error(const orlan::ServiceClientError& error) {
  using Kind = orlan::ServiceClientError::Kind;
  switch (error.kind) {
    case Kind::Http:
      // The nested HTTP error may be absent, in which case the message is just the prefix "http:
      // ".
      service_client_http_error().raise("http: " + (error.http ? error.http->to_string() : std::string()));
    case Kind::Serialize: service_client_serialize_error().raise("serialize_request: " + error.message);
    // Here an answer did arrive but could not be decoded, so the message carries its status and
    // shortened body as well as the decoder's error.
    case Kind::Deserialize:
      service_client_deserialize_error().raise("deserialize_response status=" + std::to_string(error.status) +
                                               " error=" + error.message +
                                               " body=" + orlan::shorten_body(error.body, kMessageBodyBytes));
    case Kind::HttpStatus:
      service_client_http_status_error().raise("http_status status=" + std::to_string(error.status) +
                                               " body=" + orlan::shorten_body(error.body, kMessageBodyBytes));
    case Kind::InvalidPath: service_client_invalid_path_error().raise("invalid_path: " + error.message);
    case Kind::InvalidHeader: service_client_invalid_header_error().raise("invalid_header: " + error.message);
  }
  // Catches a kind with no case above, which also keeps the function from ever returning.
  throw_python(PyExc_RuntimeError, error.to_string());
}

// The engine names the offending byte; Python callers get the fixed texts of the two refusals.
[[noreturn]] void raise_header_refusal(const orlan::ServiceClientError& error) {
  // The choice rests on the wording of the engine's message: a text with this prefix is a name
  // refusal, and anything else is reported as a bad value. If the engine's wording changes, this
  // test has to change too.
  const bool name = error.message.starts_with("invalid header name");
  service_client_invalid_header_error().raise(name ? "invalid_header: invalid header name: invalid HTTP header name"
                                                   : "invalid_header: invalid header value: failed to parse header value");
}

// Both service client classes are built here, so they accept the same options under the same
// rules. All arguments are converted before the client exists, and the settings that can be
// refused are applied last.
orlan::ServiceClient make_service_client(py::handle base_url, py::handle allowed_hosts, py::handle timeout_secs,
                                         py::handle bearer_token, py::handle headers) {
  std::string base = argument("base_url", [&] { return extract_string(base_url); });
  std::optional<std::vector<std::string>> hosts;
  if (!allowed_hosts.is_none()) hosts = argument("allowed_hosts", [&] { return extract_str_sequence(allowed_hosts); });
  double timeout = argument("timeout_secs", [&] { return extract_f64(timeout_secs); });
  std::optional<std::string> token;
  if (!bearer_token.is_none()) token = argument("bearer_token", [&] { return extract_string(bearer_token); });
  // Collected first and applied only after the client exists. A vector keeps every pair as given
  // and leaves it to the client to decide how names compare.
  std::vector<std::pair<std::string, std::string>> extra;
  if (!headers.is_none()) {
    // Used only for tying conversion errors to "headers": the lambda returns nothing and fills
    // extra instead.
    argument("headers", [&] {
      py::dict dict = extract_dict(headers);
      walk_dict(dict.ptr(), [&](PyObject* key, PyObject* value) {
        extra.emplace_back(std::string(extract_str(py::handle(key))), std::string(extract_str(py::handle(value))));
      });
    });
  }
  orlan::ServiceClient client(std::move(base));
  client.http().with_environment_proxies();
  // Takes fractions, unlike HttpClient: 1.5 seconds become 1,500 ms, while 0.0004 has no whole
  // millisecond and is raised to 1 ms by request_timeout.
  core::Duration duration = secs_to_duration("timeout_secs", timeout);
  client.with_timeout(request_timeout(duration.as_millis()));
  if (hosts) client.with_allowed_hosts(std::move(*hosts));
  if (token) {
    // The token becomes a header value, so it can be refused like one. raise_header_refusal uses
    // fixed texts, which keeps the token itself out of the exception.
    if (auto ok = client.with_bearer_token(*token); !ok) raise_header_refusal(ok.error());
  }
  // Applied after the token, so a bad token is reported before a bad header. The first refusal
  // throws and drops the local client, so Python never receives one with only some of its headers.
  for (const auto& [name, value] : extra) {
    if (auto ok = client.try_with_header(name, value); !ok) raise_header_refusal(ok.error());
  }
  return client;
}

// The counterpart of send for the service clients: borrow, release the interpreter lock, call,
// take it back, then raise or return. Callers name T explicitly because it cannot be deduced from
// a lambda through std::function. The lambdas capture locals by reference, which works because the
// call finishes before this function returns.
template <typename T>
T run_request(BorrowFlag& flag, const std::function<std::expected<T, orlan::ServiceClientError>()>& call) {
  SharedBorrow borrow(flag);
  std::expected<T, orlan::ServiceClientError> out = std::unexpected(orlan::ServiceClientError{});
  {
    GilRelease release;
    // Runs without the interpreter lock, so the callable may use only C++ values; paths and bodies
    // are converted before run_request is entered.
    out = call();
  }
  if (!out) raise_service_error(out.error());
  // The explicit move is needed: *out is a part of a local, not the local itself, so a plain
  // return would copy the whole answer.
  return std::move(*out);
}

// The top level must be a dict, so a list is refused even though it would be valid JSON. Only that
// check is tied to "body"; an error about a nested value comes from the conversion as it is. It
// needs the interpreter lock, so it is called before run_request.
core::JsonText body_json(py::handle body) {
  py::dict dict = argument("body", [&] { return extract_dict(body); });
  return py_object_to_json_value(dict);
}

// The base URL as given, unless it carries credentials: those are masked.
std::string masked_base(const std::string& base_url) {
  if (base_url.find('@') == std::string::npos) return base_url;
  return redact::mask_url_credentials(base_url);
}

const char* const kServiceClientDoc =
    "Typed service-to-service HTTP client.\n\n"
    "Requests go to the base URL joined with a path through the guarded outbound client (first-hop policy "
    "refuse_private, 3 retries); the JSON methods accept only a 2xx answer and return the parsed body. Failures raise "
    "the subclasses of ServiceClientError.";

void define_service_client(py::class_<ServiceClientObject>& cls) {
  cls.def(py::init([](py::handle base_url, py::handle allowed_hosts, py::handle timeout_secs, py::handle bearer_token,
                      py::handle headers) {
            // Written with new and braces because make_unique cannot forward the bare {} for the
            // flag. The client is constructed directly in its member.
            return std::unique_ptr<ServiceClientObject>(new ServiceClientObject{
                make_service_client(base_url, allowed_hosts, timeout_secs, bearer_token, headers), {}});
          }),
          py::arg("base_url"), py::kw_only(), py::arg("allowed_hosts") = py::none(), py::arg("timeout_secs") = 30.0,
          py::arg("bearer_token") = py::none(), py::arg("headers") = py::none());
  // Gives all four entries the same tuple type, which the braced list in the loop requires. The
  // flag with_body decides which of the two signatures is registered.
  auto typed = [](const char* name, const char* method, bool with_body, const char* doc) {
    return std::make_tuple(name, method, with_body, doc);
  };
  for (auto [name, method, with_body, doc] :
       {typed("get", "GET", false, "Send a GET request and return the parsed JSON body as a dict. Raises "
                                   "ServiceClientError on SSRF, HTTP error status, JSON parse failure or connection error."),
        typed("delete", "DELETE", false, "Send a DELETE request and return the parsed JSON body as a dict."),
        typed("post", "POST", true, "Send a POST request with a dict body serialized to JSON. Raises "
                                    "ServiceClientError on SSRF, HTTP error status, JSON parse failure or connection error."),
        typed("put", "PUT", true, "Send a PUT request with a dict body serialized to JSON. Raises ServiceClientError "
                                  "on SSRF, HTTP error status, JSON parse failure or connection error.")}) {
    // The registered lambdas outlive the loop, so each one keeps its own copy of the method name.
    std::string m = method;
    if (with_body) {
      cls.def(
          name,
          [m](ServiceClientObject& self, py::handle path, py::handle body) {
            std::string p = argument("path", [&] { return extract_string(path); });
            core::JsonText json = body_json(body);
            core::JsonText out = run_request<core::JsonText>(self.borrow, [&] {
              // Only "POST" and "PUT" reach this branch, so whatever is not "POST" is a put. A
              // further method with a body would need its own case here, not just a row in the
              // table.
              return m == "POST" ? self.client.post(p, json) : self.client.put(p, json);
            });
            // The answer is decoded into Python objects only now, after run_request has taken the
            // interpreter lock back.
            return json_value_to_py_object(out);
          },
          py::arg("path"), py::arg("body"), signature_doc(name, "$self, path, body", doc).c_str());
    } else {
      cls.def(
          name,
          [m](ServiceClientObject& self, py::handle path) {
            std::string p = argument("path", [&] { return extract_string(path); });
            core::JsonText out = run_request<core::JsonText>(
                self.borrow, [&] { return m == "GET" ? self.client.get(p) : self.client.del(p); });
            return json_value_to_py_object(out);
          },
          py::arg("path"), signature_doc(name, "$self, path", doc).c_str());
    }
  }
  // Shares run_request with the JSON methods but with HttpResponse as its result, so engine errors
  // still raise the ServiceClientError subclasses while the answer itself is passed on untouched.
  cls.def(
      "get_raw",
      [](ServiceClientObject& self, py::handle path) {
        std::string p = argument("path", [&] { return extract_string(path); });
        return response_object(
            run_request<orlan::HttpResponse>(self.borrow, [&] { return self.client.get_raw(p); }));
      },
      py::arg("path"),
      signature_doc("get_raw", "$self, path",
                    "Send a GET request and return the raw HttpResponse, without status checking or JSON parsing.")
          .c_str());
  cls.def(
      "post_raw",
      [](ServiceClientObject& self, py::handle path, py::handle body) {
        std::string p = argument("path", [&] { return extract_string(path); });
        // The request side is the same as in post: the body must still be a dict and is sent as
        // JSON. Only the handling of the answer is raw.
        core::JsonText json = body_json(body);
        return response_object(
            run_request<orlan::HttpResponse>(self.borrow, [&] { return self.client.post_raw(p, json); }));
      },
      py::arg("path"), py::arg("body"),
      signature_doc("post_raw", "$self, path, body",
                    "Send a POST request and return the raw HttpResponse, without status checking or JSON parsing.")
          .c_str());
  cls.def("__repr__", [](ServiceClientObject& self) {
    // Masked because a repr easily ends up in logs and tracebacks, and the base URL may contain a
    // user name and password.
    return "ServiceClient(base_url='" + masked_base(self.client.base_url()) + "', ssrf_protection=enabled)";
  });
}

void define_json_service_client(py::class_<JsonServiceClientObject>& cls) {
  cls.def(py::init([](py::handle base_url, py::handle allowed_hosts, py::handle timeout_secs, py::handle bearer_token,
                      py::handle headers) {
            // The finished ServiceClient is wrapped, so hosts, time-out, token and headers are
            // already set and the JSON layer adds no options of its own.
            return std::unique_ptr<JsonServiceClientObject>(new JsonServiceClientObject{
                orlan::JsonServiceClient(make_service_client(base_url, allowed_hosts, timeout_secs, bearer_token, headers)),
                {}});
          }),
          py::arg("base_url"), py::kw_only(), py::arg("allowed_hosts") = py::none(), py::arg("timeout_secs") = 30.0,
          py::arg("bearer_token") = py::none(), py::arg("headers") = py::none());
  cls.def(
      "get_typed",
      [](JsonServiceClientObject& self, py::handle path) {
        std::string p = argument("path", [&] { return extract_string(path); });
        return json_value_to_py_object(
            run_request<core::JsonText>(self.borrow, [&] { return self.client.get_typed(p); }));
      },
      py::arg("path"), signature_doc("get_typed", "$self, path", "GET; the decoded JSON answer.").c_str());
  cls.def(
      "delete_typed",
      [](JsonServiceClientObject& self, py::handle path) {
        std::string p = argument("path", [&] { return extract_string(path); });
        return json_value_to_py_object(
            run_request<core::JsonText>(self.borrow, [&] { return self.client.delete_typed(p); }));
      },
      py::arg("path"), signature_doc("delete_typed", "$self, path", "DELETE; the decoded JSON answer.").c_str());
  cls.def(
      "post_typed",
      [](JsonServiceClientObject& self, py::handle path, py::handle body) {
        std::string p = argument("path", [&] { return extract_string(path); });
        // Although the answer is returned as a decoded JSON value, the body sent must be a dict
        // here too, since body_json checks it.
        core::JsonText json = body_json(body);
        return json_value_to_py_object(
            run_request<core::JsonText>(self.borrow, [&] { return self.client.post_typed(p, json); }));
      },
      py::arg("path"), py::arg("body"),
      signature_doc("post_typed", "$self, path, body", "POST of the dict as JSON; the decoded JSON answer.").c_str());
  cls.def(
      "put_typed",
      [](JsonServiceClientObject& self, py::handle path, py::handle body) {
        std::string p = argument("path", [&] { return extract_string(path); });
        core::JsonText json = body_json(body);
        return json_value_to_py_object(
            run_request<core::JsonText>(self.borrow, [&] { return self.client.put_typed(p, json); }));
      },
      py::arg("path"), py::arg("body"),
      signature_doc("put_typed", "$self, path, body", "PUT of the dict as JSON; the decoded JSON answer.").c_str());
  cls.def("__repr__", [](JsonServiceClientObject& self) {
    // The inner client() holds the base URL; the wrapper is asked for it rather than keeping a
    // second copy.
    return "JsonServiceClient(base_url='" + masked_base(self.client.client().base_url()) + "', typed=True)";
  });
}

// ---- registry and balancer --------------------------------------------------------------

struct ServiceRegistryObject {
  orlan::ServiceRegistry registry;
  // Unlike the clients, a registry changes after construction: register and deregister take this
  // flag exclusively, and the reading methods take it shared.
  BorrowFlag borrow;
};
struct LoadBalancerObject {
  // Held by pointer because the wrapper is created first and the balancer needs a registry to be
  // built. The constructor fills it before returning, so pick does not test for null.
  std::unique_ptr<orlan::LoadBalancer> balancer;
  BorrowFlag borrow;
};
ClassType registry_class{"ServiceRegistry"};
ClassType balancer_class{"LoadBalancer"};

// Separates an unknown service, which gives None, from a known one without endpoints, which gives
// an empty list. Only the base URL of each endpoint is handed out.
py::object endpoint_urls(const std::optional<std::vector<orlan::ServiceEndpoint>>& endpoints) {
  if (!endpoints) return py::none();
  py::list out;
  for (const auto& e : *endpoints) out.append(to_py_str(e.base_url));
  return out;
}

void define_registry(py::class_<ServiceRegistryObject>& cls) {
  cls.def(py::init([] { return std::make_unique<ServiceRegistryObject>(); }));
  cls.def(
      "register",
      [](ServiceRegistryObject& self, py::handle service_name, py::handle base_urls) {
        // Taken before the arguments are converted, so a call that the borrow refuses fails
        // without looking at them.
        ExclusiveBorrow borrow(self.borrow);
        std::string name = argument("service_name", [&] { return extract_string(service_name); });
        std::vector<std::string> urls = argument("base_urls", [&] { return extract_str_sequence(base_urls); });
        // Both arguments have been converted by now, so a bad one leaves the earlier endpoint list
        // in place.
        self.registry.register_service(std::move(name), urls);
      },
      py::arg("service_name"), py::arg("base_urls"),
      signature_doc("register", "self, service_name, base_urls",
                    "Sets the service's endpoints to the base URLs, in order, replacing any earlier list.")
          .c_str());
  cls.def(
      "resolve",
      [](ServiceRegistryObject& self, py::handle service_name) {
        SharedBorrow borrow(self.borrow);
        // The name is needed only during the lookup, so extract_str is enough; register uses
        // extract_string because it hands the registry a string to keep.
        return endpoint_urls(self.registry.resolve(argument("service_name", [&] { return extract_str(service_name); })));
      },
      py::arg("service_name"),
      signature_doc("resolve", "self, service_name", "The service's base URLs in order, or None.").c_str());
  cls.def(
      "deregister",
      [](ServiceRegistryObject& self, py::handle service_name) {
        // Exclusive although it returns a list like resolve does, because the entry is removed in
        // the same step.
        ExclusiveBorrow borrow(self.borrow);
        return endpoint_urls(
            self.registry.deregister(argument("service_name", [&] { return extract_str(service_name); })));
      },
      py::arg("service_name"),
      signature_doc("deregister", "self, service_name", "Removes the service; its former base URLs, or None.").c_str());
  cls.def(
      "service_count",
      [](ServiceRegistryObject& self) {
        SharedBorrow borrow(self.borrow);
        return self.registry.service_count();
      },
      signature_doc("service_count", "self, /", "The number of registered services.").c_str());
  cls.def(
      "service_names",
      [](ServiceRegistryObject& self) {
        SharedBorrow borrow(self.borrow);
        return py_str_list(self.registry.service_names());
      },
      signature_doc("service_names", "self, /", "The registered names in ascending byte order.").c_str());
  cls.def("__repr__", [](ServiceRegistryObject& self) {
    // Needed here, unlike in the client reprs, because the count changes with register and
    // deregister.
    SharedBorrow borrow(self.borrow);
    return "ServiceRegistry(service_count=" + std::to_string(self.registry.service_count()) + ")";
  });
}

void define_balancer(py::class_<LoadBalancerObject>& cls) {
  cls.def(py::init([](py::handle registry, py::handle strategy) {
            // The return type is spelled out as a reference; without it the lambda would return a
            // copy of the whole registry object.
            const ServiceRegistryObject& reg = argument("registry", [&]() -> const ServiceRegistryObject& {
              // Checked before the cast so that a wrong type gives the binding's own message
              // instead of pybind11's general cast error.
              if (!py::isinstance<ServiceRegistryObject>(registry)) throw_not_instance(registry, "ServiceRegistry");
              return registry.cast<const ServiceRegistryObject&>();
            });
            std::string_view name = argument("strategy", [&] { return extract_str(strategy); });
            // The comparison is exact, so "Round_Robin" is refused as well. A new strategy needs
            // this test, the message below and the construction of the balancer changed together.
            if (name != orlan::LoadBalancer::kRoundRobin) {
              throw_python(PyExc_ValueError, "unknown strategy '" + std::string(name) + "'; supported: 'round_robin'");
            }
            auto out = std::make_unique<LoadBalancerObject>();
            out->balancer = std::make_unique<orlan::LoadBalancer>(reg.registry);
            return out;
          }),
          py::arg("registry"), py::kw_only(), py::arg("strategy") = "round_robin");
  cls.def(
      "pick",
      [](LoadBalancerObject& self, py::handle service_name) -> py::object {
        SharedBorrow borrow(self.borrow);
        auto picked = self.balancer->pick(argument("service_name", [&] { return extract_str(service_name); }));
        // The engine's empty result becomes None rather than an exception, so callers have to test
        // for it before using the URL.
        if (!picked) return py::none();
        return to_py_str(*picked);
      },
      py::arg("service_name"),
      signature_doc("pick", "self, service_name", "The next endpoint's base URL, or None for an unknown or empty service.")
          .c_str());
}

}  // namespace

// The class has no constructor for Python: instances come only from response_object. It is also
// final, so Python cannot derive from it.
py::handle http_response_type(py::module_ module) {
  return response_class.get_or_create([&] {
    // Named so that it lives until the lambda ends; an unnamed temporary would be gone before the
    // class is defined.
    DocOptions options;
    py::class_<HttpResponseObject> cls(module, "HttpResponse",
                                       "Response from an outbound HTTP request.\n\nAttributes: status (int), headers "
                                       "(dict), body (str).",
                                       py::is_final());
    cls.def_property_readonly("status", [](const HttpResponseObject& s) { return py::int_(s.response.status); });
    // The dict is built anew on each access: changing it leaves the response as it was, and code
    // that reads many headers does better to keep one copy.
    cls.def_property_readonly("headers", [](const HttpResponseObject& s) {
      py::dict out;
      for (const auto& [k, v] : s.response.headers) out[to_py_str(k)] = to_py_str(v);
      return out;
    });
    cls.def_property_readonly("body", [](const HttpResponseObject& s) { return to_py_str(s.response.body); });
    cls.def("__repr__", [](const HttpResponseObject& s) {
      // body_len counts the bytes of the stored string, not characters: a body of one "é" in UTF-8
      // reports 2, while len(body) in Python gives 1.
      return "HttpResponse(status=" + std::to_string(s.response.status) +
             ", body_len=" + std::to_string(s.response.body.size()) + ")";
    });
    // pybind11 would otherwise put the name of the defining module into __module__.
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

// The signature is passed as plain text, so nothing ties it to the py::arg list in
// define_http_client; a changed default has to be edited in both places.
py::handle http_client_type(py::module_ module) {
  return create_value_class<HttpClientObject>(
      http_client_class, module,
      "allowed_hosts=None, timeout_secs=30, max_retries=3, first_hop_policy=None, first_hop_cidrs=None",
      kHttpClientDoc, define_http_client);
}

// The same applies here: the text, with its keyword-only marker and 30.0 default, mirrors the
// py::arg list in define_service_client.
py::handle service_client_type(py::module_ module) {
  return create_value_class<ServiceClientObject>(
      service_client_class, module, "base_url, *, allowed_hosts=None, timeout_secs=30.0, bearer_token=None, headers=None",
      kServiceClientDoc, define_service_client);
}

// Takes the same options as ServiceClient because both constructors go through
// make_service_client; a new option has to be added to both signatures and both argument lists.
py::handle json_service_client_type(py::module_ module) {
  return create_value_class<JsonServiceClientObject>(
      json_service_client_class, module,
      "base_url, *, allowed_hosts=None, timeout_secs=30.0, bearer_token=None, headers=None",
      "JSON-typed service-to-service client.\n\nThe typed methods send and decode JSON values; failures raise the "
      "subclasses of ServiceClientError.",
      define_json_service_client);
}

py::handle service_registry_type(py::module_ module) {
  return create_value_class<ServiceRegistryObject>(
      registry_class, module, "",
      "Static, in-process registry mapping service names to backend endpoints.", define_registry);
}

// The strategy default appears here and in define_balancer, and it has to be a name that the
// constructor's own check accepts.
py::handle load_balancer_type(py::module_ module) {
  return create_value_class<LoadBalancerObject>(
      balancer_class, module, "registry, *, strategy=\"round_robin\"",
      "Round-robin load balancer over a `ServiceRegistry`.\n\nEach instance has its own rotation counter, so sharing "
      "one instance across handler tasks gives one shared rotation.",
      define_balancer);
}

}  // namespace rudivir::python
