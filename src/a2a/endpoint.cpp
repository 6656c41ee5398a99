/*
 * Carries a JSON-RPC call from raw headers and body to a finished HTTP answer.
 * handle_jsonrpc_request drives it: it picks out the headers, parses the body, has
 * parse_jsonrpc_request check the envelope, confirms that the service answers the method at that
 * version, then awaits dispatch. The helpers hand failures back as values, and the driver turns
 * them into JSON-RPC errors under the caller's id where one could be read. The functions hold no
 * state between calls. client_request_headers is the sending counterpart and writes headers that
 * the reading side here accepts.
 */
#include "a2a/endpoint.h"

#include <charconv>
#include <exception>

#include "a2a/internal/ascii_case.h"
#include "a2a/internal/json_members.h"
#include "a2a/internal/poison_lock.h"

namespace rudivir::a2a {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The result is a view into the caller's text, so that text must outlive it. Input made only of
// blanks gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool readable(std::string_view v) {
  for (char c : v) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

// An optional "+" and one or more digits, at most 4294967295.
std::optional<std::uint32_t> version_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // Checked again after the sign is gone, so a lone "+" is refused as well as empty text.
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t out = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Overflow shows up here: 4294967296 is all digits, but from_chars reports it as out of range.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return out;
}

A2aError invalid_request(std::string message) { return A2aError::make(A2aErrorKind::InvalidRequest, std::move(message)); }

// The id member as an RpcId, or the refusal text.
std::expected<RpcId, std::string_view> read_id(const core::JsonText& v) {
  // A null id is accepted as a value of its own; a missing id member is a different case, which
  // parse_jsonrpc_request refuses.
  if (v.is_null()) return RpcId{};
  if (auto s = internal::string_of(v)) return RpcId(std::move(*s));
  if (v.is_number()) {
    const std::string_view t = v.text();
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    // The whole text must be consumed: for 1.5 the parse stops at the ".", and 9223372036854775808
    // overflows 64 signed bits, so both get the refusal below.
    if (ec == std::errc() && end == t.data() + t.size()) return RpcId(n);
    return std::unexpected(std::string_view("JSON-RPC id must be a non-fractional number"));
  }
  return std::unexpected(std::string_view("JSON-RPC id must be string, integer, or null"));
}

// The status keeps its default of 200 even when the body holds an error, because failures are
// reported inside the JSON-RPC response.
HttpAnswer json_answer(std::string body) {
  HttpAnswer a;
  a.headers.emplace_back("content-type", "application/json");
  a.body = std::move(body);
  return a;
}

}  // namespace

RequestHeaders read_a2a_headers(const HeaderList& headers) {
  RequestHeaders out;
  // Kept apart from the slots because an unreadable first value leaves its slot empty yet must
  // still block later repeats of that header. With the slot alone as the marker, a second
  // Authorization could take the place of a rejected first one.
  bool seen[4] = {false, false, false, false};
  auto take = [&](std::size_t i, std::optional<std::string>& slot, std::string_view value) {
    if (seen[i]) return;
    seen[i] = true;
    if (readable(value)) slot = std::string(value);
  };
  for (const auto& [name, value] : headers) {
    if (internal::equals_ignoring_ascii_case(name, "A2A-Version")) take(0, out.a2a_version, value);
    else if (internal::equals_ignoring_ascii_case(name, "A2A-Extensions")) take(1, out.a2a_extensions, value);
    else if (internal::equals_ignoring_ascii_case(name, "content-type")) take(2, out.content_type, value);
    else if (internal::equals_ignoring_ascii_case(name, "Authorization")) take(3, out.authorization, value);
  }
  return out;
}

std::expected<void, A2aError> check_content_type(const std::optional<std::string>& content_type) {
  if (content_type) {
    std::string_view v = *content_type;
    // Cutting at the first ";" drops parameters, and the trim below removes a blank left before
    // it: "application/json ; charset=utf-8" compares as "application/json".
    if (auto semi = v.find(';'); semi != std::string_view::npos) v = v.substr(0, semi);
    if (internal::equals_ignoring_ascii_case(trim(v), "application/json")) return {};
  }
  return std::unexpected(invalid_request("Content-Type must be application/json, got '" +
                                         (content_type ? *content_type : std::string("(absent)")) + "'"));
}

std::expected<ProtocolVersion, A2aError> parse_protocol_version(std::string_view text) {
  const std::string_view trimmed = trim(text);
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  // Empty pieces are kept so that they fail as numbers later: "1." splits into "1" and "", and
  // blank text gives one empty piece.
  for (;;) {
    const std::size_t dot = trimmed.find('.', from);
    parts.push_back(trimmed.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  auto fail = [&](std::string_view reason) {
    return std::unexpected(A2aError::make(A2aErrorKind::VersionNotSupported,
                                          "malformed A2A-Version '" + std::string(trimmed) + "': " + std::string(reason)));
  };
  // The count and the patch are judged before major and minor, so "x.0.y" is reported for its
  // patch. The patch must be a number but is then dropped.
  if (parts.size() > 3) return fail("more than three dot-separated components");
  if (parts.size() == 3 && !version_number(parts[2])) return fail("patch component is not a number");
  auto major = version_number(parts[0]);
  if (!major) return fail("major is not a number");
  // A text without a dot, such as "1", ends in the minor refusal; the minor is never assumed to be
  // 0.
  std::optional<std::uint32_t> minor = parts.size() > 1 ? version_number(parts[1]) : std::nullopt;
  if (!minor) return fail("minor is not a number");
  return ProtocolVersion{*major, *minor};
}

std::expected<ProtocolVersion, A2aError> negotiate_version(const std::optional<std::string>& a2a_version) {
  // This default is not a served version, so a request with no A2A-Version header ends in the
  // refusal below, which names the assumed version.
  ProtocolVersion requested{0, 3};
  if (a2a_version && !trim(*a2a_version).empty()) {
    auto parsed = parse_protocol_version(*a2a_version);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    requested = *parsed;
  }
  // Compares parsed numbers, not text, so "1.0.7" and "+1.0" pass just as "1.0" does.
  if (requested == ProtocolVersion{1, 0}) return requested;
  return std::unexpected(A2aError::make(A2aErrorKind::VersionNotSupported,
                                        "A2A-Version " + requested.display() +
                                            " is not served by this interface; supported: 1.0"));
}

std::vector<std::string> split_extension_list(const std::optional<std::string>& value) {
  std::vector<std::string> out;
  if (!value) return out;
  std::string_view rest = *value;
  for (;;) {
    const std::size_t comma = rest.find(',');
    // Without a further comma, substr takes the whole remainder, so the last piece is handled
    // before the loop ends. "a, ,b" yields "a" and "b".
    const std::string_view piece = trim(rest.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

HeaderList client_request_headers(const ProtocolVersion& version, const std::vector<std::string>& extensions) {
  HeaderList out{{"A2A-Version", version.display()}, {"Content-Type", "application/json"}};
  if (!extensions.empty()) {
    std::string joined;
    // The blank after each comma is harmless to the receiver, since split_extension_list trims
    // every piece.
    for (const std::string& e : extensions) joined += (joined.empty() ? "" : ", ") + e;
    out.emplace_back("A2A-Extensions", std::move(joined));
  }
  return out;
}

std::expected<ParsedRequest, EnvelopeRefusal> parse_jsonrpc_request(const core::JsonText& body,
                                                                     const RequestHeaders& headers) {
  // The members and the id are read before any check, so that even a Content-Type refusal can echo
  // the caller's id.
  std::optional<internal::Members> m = internal::members_of(body);
  RpcId request_id;
  std::optional<std::string_view> id_refusal;
  const core::JsonText* id_member = m ? internal::find(*m, "id") : nullptr;
  if (id_member) {
    auto id = read_id(*id_member);
    if (id) request_id = std::move(*id);
    else id_refusal = id.error();
  }
  // Captures request_id by reference and copies it at each refusal, so the id must not be moved
  // away until the last check has passed.
  auto refuse = [&](A2aError e) { return std::unexpected(EnvelopeRefusal{request_id, std::move(e)}); };

  if (auto ok = check_content_type(headers.content_type); !ok) return refuse(std::move(ok.error()));
  if (!m) return refuse(invalid_request("request body must be a JSON object"));
  const core::JsonText* jsonrpc = internal::find(*m, "jsonrpc");
  std::optional<std::string> version_text = jsonrpc ? internal::string_of(*jsonrpc) : std::nullopt;
  if (!version_text) return refuse(invalid_request("jsonrpc member is required"));
  if (*version_text != "2.0") return refuse(invalid_request("jsonrpc must be \"2.0\", got \"" + *version_text + "\""));
  if (!id_member) return refuse(invalid_request("id member is required"));
  // Reported only now, after the jsonrpc checks. request_id still has its default, so this refusal
  // and any earlier one for the same body carry a null id.
  if (id_refusal) return refuse(invalid_request(std::string(*id_refusal)));
  const core::JsonText* method_member = internal::find(*m, "method");
  std::optional<std::string> name = method_member ? internal::string_of(*method_member) : std::nullopt;
  if (!name) return refuse(invalid_request("method member is required and must be a string"));
  const std::optional<A2aMethod> method = method_from_name(*name);
  if (!method) {
    return refuse(A2aError::make(A2aErrorKind::MethodNotFound, "'" + *name + "' is not an A2A v1.0 method"));
  }
  // Comes after the method lookup, so an unknown method is reported as such even when the version
  // is also unsupported.
  auto version = negotiate_version(headers.a2a_version);
  if (!version) return refuse(std::move(version.error()));

  ParsedRequest out;
  out.method = *method;
  out.version = *version;
  out.id = std::move(request_id);
  // Moving is fine because the member map is local and not read again. Without a params member,
  // out.params keeps its default.
  if (auto params = m->find("params"); params != m->end()) out.params = std::move(params->second);
  out.extensions = split_extension_list(headers.a2a_extensions);
  out.authorization = headers.authorization;
  return out;
}

// headers and body are not copied into the coroutine, so the caller must keep them alive while it
// runs. The service pointer is taken by value and holds the service through the await.
boost::asio::awaitable<HttpAnswer> handle_jsonrpc_request(std::shared_ptr<const A2aServiceCore> service,
                                                          const HeaderList& headers, std::string_view body) {
  const RequestHeaders h = read_a2a_headers(headers);
  auto document = core::JsonText::parse(body);
  if (!document) {
    // A body that does not parse has no id to read, so the answer carries the null one.
    co_return json_answer(jsonrpc_response(RpcId{}, std::unexpected(A2aError::make(A2aErrorKind::ParseError, "parse error"))));
  }
  auto parsed = parse_jsonrpc_request(*document, h);
  if (!parsed) co_return json_answer(jsonrpc_response(parsed.error().id, std::unexpected(std::move(parsed.error().error))));

  // The id and method are copied out first because parsed is moved into dispatch, while the id is
  // needed again for the final response.
  const RpcId id = parsed->id;
  // The route table's lookup, answered without building the table for every request.
  const A2aMethod method = parsed->method;
  if (!(parsed->version == service->protocol_version && answers_method(*service, method))) {
    co_return json_answer(jsonrpc_response(
        id, std::unexpected(A2aError::make(A2aErrorKind::UnsupportedOperation,
                                           std::string(method_name(parsed->method)) +
                                               " is not supported by this agent at A2A-Version " +
                                               parsed->version.display()))));
  }
  JsonResult answer;
  // An exception thrown by the handler surfaces at the co_await and becomes an error answer. A
  // poisoned lock passes its own text on; other standard exceptions are answered with a fixed
  // message, so their details stay out of the response.
  try {
    answer = co_await dispatch(service, std::move(*parsed), method);
  } catch (const internal::LockPoisoned& e) {
    answer = std::unexpected(A2aError::make(A2aErrorKind::InternalError, e.what()));
  } catch (const std::exception&) {
    answer = std::unexpected(A2aError::make(A2aErrorKind::InternalError, "internal error"));
  }
  co_return json_answer(jsonrpc_response(id, answer));
}

}  // namespace rudivir::a2a
