/*
 * Reads, writes and sorts JSON-RPC messages. Reading goes from from_json through read_whole and
 * the type's JsonCodec to the record layer, steered by the traits of small wire types; writing is
 * done by hand in the codecs, so the member order is fixed. write_request_into and
 * append_success_head produce the same layout straight into a buffer, without building a record
 * first. skim_jsonrpc_members and classify_jsonrpc_message look at the top-level members alone, to
 * tell what kind of message a text is. Reading a response does not check that it holds exactly one
 * of result and error; the caller runs validate() for that.
 */
#include "mcp/protocol/jsonrpc.h"

#include <functional>
#include <utility>

#include "core/json_writer.h"

namespace rudivir::mcp {

namespace internal {
// A request's members in their order: the codec and write_request_into share it.
void write_request(core::JsonWriter& w, std::string_view jsonrpc, std::string_view method,
                   std::optional<std::string_view> params, const JsonRpcId* id,
                   const std::function<void(std::string&)>* append_params = nullptr);
}  // namespace internal

namespace {

constexpr std::string_view kIdMismatch = "data did not match any variant of untagged enum JsonRpcId";

// Reading goes through the record layer; the wire types add nothing but its traits.
// Optional members take their default when absent, so the positional form may leave
// trailing ones out.
struct RequestWire : JsonRpcRequest {};
// A separate type because a type can have just one RecordTraits specialisation, and the response
// needs two.
struct ResponseWire : JsonRpcResponse {};
// The array form of a response holds its id (null for none) as the object form need not.
struct ResponseArrayWire : JsonRpcResponse {};
struct ErrorWire : JsonRpcError {};

// Reads one T and then insists on the end of the input, so a valid message followed by more text
// is an error. T has to be default-constructible.
template <class T>
std::expected<T, core::JsonError> read_whole(std::string_view text) {
  core::JsonReader r(text);
  T out{};
  if (auto res = core::JsonCodec<T>::read(r, out); !res) return std::unexpected(std::move(res.error()));
  if (auto end = r.end(); !end) return std::unexpected(std::move(end.error()));
  return out;
}

// `expected_bytes`: room taken at once for what the message carries, so a large held
// text is copied once rather than again at each growth of the output.
template <class T>
std::string write_whole(const T& v, std::size_t expected_bytes = 0) {
  std::string out;
  if (expected_bytes > 0) out.reserve(expected_bytes + 96);
  core::JsonWriter w(out);
  core::JsonCodec<T>::write(w, v);
  return out;
}

// A held JSON text as a Value (normalised text always parses).
core::Value value_of(const core::JsonText& json) {
  auto value = core::read_json_value(json.text());
  return value ? std::move(*value) : core::Value();
}

}  // namespace
}  // namespace rudivir::mcp

namespace rudivir::core {

// A missing id reads as none, which marks a notification. Members other than these four are
// refused.
template <>
struct RecordTraits<mcp::RequestWire> {
  static constexpr std::string_view name = "JsonRpcRequest";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::make_tuple(
      field("jsonrpc", &mcp::JsonRpcRequest::jsonrpc), field("method", &mcp::JsonRpcRequest::method),
      field_default("params", &mcp::JsonRpcRequest::params), field_default("id", &mcp::JsonRpcRequest::id));
};

namespace {

// The two readings of a response differ only in whether its id must be there.
template <class IdField>
constexpr auto response_fields(IdField id) {
  // The order of this tuple is also the order of the array form: jsonrpc, id, result, error.
  return std::make_tuple(field("jsonrpc", &mcp::JsonRpcResponse::jsonrpc), id,
                         field_default("result", &mcp::JsonRpcResponse::result),
                         field_default("error", &mcp::JsonRpcResponse::error));
}

}  // namespace

template <>
struct RecordTraits<mcp::ResponseWire> {
  static constexpr std::string_view name = "JsonRpcResponse";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = response_fields(field_default("id", &mcp::JsonRpcResponse::id));
};

template <>
struct RecordTraits<mcp::ResponseArrayWire> {
  static constexpr std::string_view name = "JsonRpcResponse";
  static constexpr bool deny_unknown_fields = true;
  // With the id required, ["2.0"] is refused, while the object {"jsonrpc":"2.0"} is read and left
  // for validate() to reject.
  static constexpr auto fields = response_fields(field("id", &mcp::JsonRpcResponse::id));
};

namespace {

// Reads through the wire type's traits into the record it extends.
template <class Wire, class T>
JsonResult read_as(JsonReader& r, T& out) {
  // Reading into a local leaves `out` untouched when the read fails.
  Wire wire;
  if (auto res = read_record(r, wire); !res) return res;
  // Moves just the base part across. Nothing is lost as long as the wire types add no members of
  // their own.
  out = std::move(static_cast<T&>(wire));
  return {};
}

}  // namespace

template <>
struct RecordTraits<mcp::ErrorWire> {
  static constexpr std::string_view name = "JsonRpcError";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields =
      std::make_tuple(field("code", &mcp::JsonRpcError::code), field("message", &mcp::JsonRpcError::message),
                      field_default("data", &mcp::JsonRpcError::data));
};

// Reads whatever value comes next and then checks its type, so 1.5, true or null is refused with
// the mismatch text.
JsonResult JsonCodec<mcp::JsonRpcId>::read(JsonReader& r, mcp::JsonRpcId& out) {
  auto value = r.read_value();
  if (!value) return std::unexpected(std::move(value.error()));
  if (value->is_integer()) {
    out = mcp::JsonRpcId::number(value->integer_unchecked());
  } else if (value->is_string()) {
    out = mcp::JsonRpcId::string(std::string(value->string_unchecked().view()));
  } else {
    return std::unexpected(r.data_error(std::string(mcp::kIdMismatch)));
  }
  return {};
}

void JsonCodec<mcp::JsonRpcId>::write(JsonWriter& w, const mcp::JsonRpcId& id) {
  if (id.is_number()) {
    w.i64(id.as_number());
  } else {
    w.string(id.as_string());
  }
}

JsonResult JsonCodec<mcp::JsonRpcError>::read(JsonReader& r, mcp::JsonRpcError& out) {
  return read_as<mcp::ErrorWire>(r, out);
}

// The data member is left out when there is none, not written as null.
void JsonCodec<mcp::JsonRpcError>::write(JsonWriter& w, const mcp::JsonRpcError& e) {
  w.begin_object();
  w.key("code");
  w.i64(e.code);
  w.key("message");
  w.string(e.message);
  if (e.data) {
    w.key("data");
    JsonCodec<JsonText>::write(w, *e.data);
  }
  w.end_object();
}

JsonResult JsonCodec<mcp::JsonRpcRequest>::read(JsonReader& r, mcp::JsonRpcRequest& out) {
  return read_as<mcp::RequestWire>(r, out);
}

void JsonCodec<mcp::JsonRpcRequest>::write(JsonWriter& w, const mcp::JsonRpcRequest& req) {
  std::optional<std::string_view> params;
  if (req.params) params = req.params->text();
  // The id is passed as a pointer, null for a notification, and the params as a view of the held
  // text. Both need to last only for this call.
  mcp::internal::write_request(w, req.jsonrpc, req.method, params, req.id ? &*req.id : nullptr);
}

JsonResult JsonCodec<mcp::JsonRpcResponse>::read(JsonReader& r, mcp::JsonRpcResponse& out) {
  // The first character picks the reading. Input that starts with neither a bracket nor a brace
  // goes to the object reading, which reports the error.
  if (r.peek() == '[') return read_as<mcp::ResponseArrayWire>(r, out);
  return read_as<mcp::ResponseWire>(r, out);
}

// The id is written even when there is none, as null, whereas a request without an id leaves the
// member out. Result and error are written independently of each other, so a response holding both
// is written with both.
void JsonCodec<mcp::JsonRpcResponse>::write(JsonWriter& w, const mcp::JsonRpcResponse& resp) {
  w.begin_object();
  w.key("jsonrpc");
  w.string(resp.jsonrpc);
  w.key("id");
  if (resp.id) {
    JsonCodec<mcp::JsonRpcId>::write(w, *resp.id);
  } else {
    w.null();
  }
  if (resp.result) {
    w.key("result");
    JsonCodec<JsonText>::write(w, *resp.result);
  }
  if (resp.error) {
    w.key("error");
    JsonCodec<mcp::JsonRpcError>::write(w, *resp.error);
  }
  w.end_object();
}

}  // namespace rudivir::core

std::size_t std::hash<rudivir::mcp::JsonRpcId>::operator()(const rudivir::mcp::JsonRpcId& id) const noexcept {
  // The form takes part, so 7 and "7" hash apart as they compare apart.
  if (id.is_number()) return std::hash<std::int64_t>{}(id.as_number()) * 31u + 1u;
  // If the two forms had the same inner hash h, the results would still be 31h+1 and 31h+2.
  return std::hash<std::string_view>{}(id.as_string()) * 31u + 2u;
}

namespace rudivir::mcp {

// Accepts the same two types as the codec, but reports a plain text without a position in the
// input.
std::expected<JsonRpcId, std::string> JsonRpcId::from_value(const core::Value& v) {
  if (v.is_integer()) return number(v.integer_unchecked());
  if (v.is_string()) return string(std::string(v.string_unchecked().view()));
  return std::unexpected(std::string("id must be int or str"));
}

// The number 7 is written as 7 and the string as "7" with its quotes, so the form survives a round
// trip.
std::string JsonRpcId::to_json() const { return write_whole(*this); }
std::expected<JsonRpcId, core::JsonError> JsonRpcId::from_json(std::string_view text) {
  return read_whole<JsonRpcId>(text);
}
core::Value JsonRpcId::to_value() const {
  if (is_number()) return core::Value(as_number());
  return core::Value(as_string());
}

JsonRpcError JsonRpcError::parse_error() { return {PARSE_ERROR, "Parse error", std::nullopt}; }
// Of these factories, this is the one that takes data; the others leave it empty.
JsonRpcError JsonRpcError::invalid_request(std::optional<core::JsonText> data) {
  return {INVALID_REQUEST, "Invalid Request", std::move(data)};
}
JsonRpcError JsonRpcError::method_not_found(std::string_view method) {
  std::string message = "Method not found: ";
  message += method;
  return {METHOD_NOT_FOUND, std::move(message), std::nullopt};
}
JsonRpcError JsonRpcError::invalid_params(std::string message) { return {INVALID_PARAMS, std::move(message), std::nullopt}; }
JsonRpcError JsonRpcError::internal_error(std::string message) { return {INTERNAL_ERROR, std::move(message), std::nullopt}; }

std::string JsonRpcError::to_json() const { return write_whole(*this); }
std::expected<JsonRpcError, core::JsonError> JsonRpcError::from_json(std::string_view text) {
  return read_whole<JsonRpcError>(text);
}
core::Value JsonRpcError::to_value() const {
  core::ValueMap m;
  m.insert("code", core::Value(code));
  m.insert("message", core::Value(message));
  // The held JSON text is parsed so that it nests as a value and not as a string.
  if (data) m.insert("data", value_of(*data));
  return core::Value(std::move(m));
}

JsonRpcRequest JsonRpcRequest::request(std::string method, std::optional<core::JsonText> params, JsonRpcId id) {
  return {"2.0", std::move(method), std::move(params), std::move(id)};
}
// Having no id is what makes it a notification: write_request then omits the member, and JSON-RPC
// expects no reply to it.
JsonRpcRequest JsonRpcRequest::notification(std::string method, std::optional<core::JsonText> params) {
  return {"2.0", std::move(method), std::move(params), std::nullopt};
}

namespace internal {

// The params come from one of two sources: a finished text, which wins if both are given, or a
// callback that appends it. With neither, the member is left out. The text goes in raw, so it must
// already be one valid JSON value.
void write_request(core::JsonWriter& w, std::string_view jsonrpc, std::string_view method,
                   std::optional<std::string_view> params, const JsonRpcId* id,
                   const std::function<void(std::string&)>* append_params) {
  w.begin_object();
  w.key("jsonrpc");
  w.string(jsonrpc);
  w.key("method");
  w.string(method);
  if (params) {
    w.key("params");
    w.raw(*params);
  } else if (append_params != nullptr) {
    w.key("params");
    // Writing an empty raw value lets the writer count the params value as done, while the
    // callback appends the real text directly to the output. The callback must therefore append
    // exactly one JSON value, or the id that follows would break the object.
    w.raw({});
    (*append_params)(w.out());
  }
  if (id != nullptr) {
    w.key("id");
    core::JsonCodec<JsonRpcId>::write(w, *id);
  }
  w.end_object();
}

}  // namespace internal

// Replaces what `out` held. As the buffer is cleared first, `method` and `params` must not be
// views into it.
void write_request_into(std::string& out, std::string_view method, std::optional<std::string_view> params,
                        const JsonRpcId& id) {
  out.clear();
  // The fixed text {"jsonrpc":"2.0","method":"","params":,"id":} takes 45 characters, so 96 leaves
  // 51 for the id and for escapes in the method. A 64-bit integer id needs at most 20. A longer
  // string id just makes the buffer grow.
  out.reserve(method.size() + (params ? params->size() : 0) + 96);
  core::JsonWriter w(out);
  internal::write_request(w, "2.0", method, params, &id);
}

// `params_bytes` is only used to reserve room; a wrong figure costs a reallocation or some memory,
// not a wrong message.
void write_request_into(std::string& out, std::string_view method, std::size_t params_bytes,
                        const std::function<void(std::string&)>& append_params, const JsonRpcId& id) {
  out.clear();
  out.reserve(method.size() + params_bytes + 96);
  core::JsonWriter w(out);
  internal::write_request(w, "2.0", method, std::nullopt, &id, &append_params);
}

// Appends to `out` without clearing it, unlike write_request_into. It stops after the result key,
// so the caller has to add the result's text and the closing brace: id 7 and the result {} end up
// as {"jsonrpc":"2.0","id":7,"result":{}}.
void append_success_head(std::string& out, const std::optional<JsonRpcId>& id) {
  // The codec's own members, in its order; the object is closed by the caller.
  core::JsonWriter w(out);
  w.begin_object();
  w.key("jsonrpc");
  w.string("2.0");
  w.key("id");
  if (id) {
    core::JsonCodec<JsonRpcId>::write(w, *id);
  } else {
    w.null();
  }
  w.key("result");
}

std::string JsonRpcRequest::to_json() const {
  // Counts the two parts that can be large; the id and the member names fit in the extra room
  // write_whole adds.
  return write_whole(*this, method.size() + (params ? params->text().size() : 0));
}
std::expected<JsonRpcRequest, core::JsonError> JsonRpcRequest::from_json(std::string_view text) {
  return read_whole<JsonRpcRequest>(text);
}
core::Value JsonRpcRequest::to_value() const {
  core::ValueMap m;
  m.insert("jsonrpc", core::Value(jsonrpc));
  m.insert("method", core::Value(method));
  if (params) m.insert("params", value_of(*params));
  // Left out when there is none, matching the written form of a request.
  if (id) m.insert("id", id->to_value());
  return core::Value(std::move(m));
}

JsonRpcResponse JsonRpcResponse::success(std::optional<JsonRpcId> id, core::JsonText result) {
  return {"2.0", std::move(id), std::move(result), std::nullopt};
}
JsonRpcResponse JsonRpcResponse::failure(std::optional<JsonRpcId> id, JsonRpcError error) {
  return {"2.0", std::move(id), std::nullopt, std::move(error)};
}

// Exactly one of result and error has to be present, which holds for what success() and failure()
// build. The returned views point to string literals, so they stay valid after the response is
// gone.
std::expected<void, std::string_view> JsonRpcResponse::validate() const {
  if (result && error) return std::unexpected(std::string_view("JsonRpcResponse cannot have both result and error"));
  if (!result && !error) return std::unexpected(std::string_view("JsonRpcResponse must have either result or error"));
  return {};
}

std::string JsonRpcResponse::to_json() const {
  // An estimate for reserving room. The error message is counted only when data comes with it;
  // otherwise the sum is 0 for an error, and the output simply grows as it is written. A result of
  // 1000 bytes reserves 1096.
  const std::size_t data = error && error->data ? error->data->text().size() + error->message.size() : 0;
  return write_whole(*this, (result ? result->text().size() : 0) + data);
}
std::expected<JsonRpcResponse, core::JsonError> JsonRpcResponse::from_json(std::string_view text) {
  return read_whole<JsonRpcResponse>(text);
}
core::Value JsonRpcResponse::to_value() const {
  core::ValueMap m;
  m.insert("jsonrpc", core::Value(jsonrpc));
  // Null stands for a missing id, as in the written form.
  m.insert("id", id ? id->to_value() : core::Value());
  if (result) m.insert("result", value_of(*result));
  if (error) m.insert("error", error->to_value());
  return core::Value(std::move(m));
}

// Has three outcomes: nullopt when the text is not exactly one JSON value, an empty record with
// `object` false when it is some other value, and a filled record for an object. An array of
// messages falls under the second.
std::optional<JsonRpcMembers> skim_jsonrpc_members(std::string_view text) {
  core::JsonReader reader(text);
  if (reader.peek() != '{') {
    // Valid JSON that is no object, or not JSON at all.
    if (!reader.skip_value() || !reader.end()) return std::nullopt;
    return JsonRpcMembers{};
  }
  JsonRpcMembers out;
  out.object = true;
  if (!reader.enter()) return std::nullopt;
  reader.bump();
  bool first = true;
  std::string scratch;
  for (;;) {
    auto more = reader.next_key(first);
    if (!more) return std::nullopt;
    if (!*more) break;
    auto key_read = reader.parse_string(scratch);
    if (!key_read) return std::nullopt;
    // Copied because the method's text is parsed into the same `scratch` further down.
    const std::string key(*key_read);
    if (!reader.parse_colon()) return std::nullopt;
    if (key == "id") {
      auto id = reader.read_value();
      if (!id) return std::nullopt;
      // Kept whatever its type, so an id of null also counts as present. With repeated ids the
      // last one stays.
      out.id = std::move(*id);
      continue;
    }
    if (key == "method") {
      out.has_method = true;
      // Clears the text of an earlier method member. {"method":"a","method":5} ends with
      // has_method true and no method text, since the 5 is skipped below.
      out.method.reset();
      if (reader.peek() == '"') {
        auto method = reader.parse_string(scratch);
        if (!method) return std::nullopt;
        out.method = std::string(*method);
        // The value has been consumed already; going on to skip_value would read past it.
        continue;
      }
    } else if (key == "result") {
      out.has_result = true;
    } else if (key == "error") {
      out.has_error = true;
    }
    // Params, result, error and unknown members are stepped over without being built, but
    // malformed JSON inside them still fails the skim.
    if (!reader.skip_value()) return std::nullopt;
  }
  if (!reader.end_map()) return std::nullopt;
  reader.leave();
  if (!reader.end()) return std::nullopt;
  return out;
}

// The id is looked at first, then the method. With an id, a method means a request awaiting a
// response, and a result or error means a response that needs none.
// {"id":1,"method":"m","result":2} therefore counts as a request.
JsonRpcMessageClass classify_jsonrpc_message(std::string_view text) {
  auto members = skim_jsonrpc_members(text);
  if (!members || !members->object) return JsonRpcMessageClass::unrecognised();
  if (members->id) {
    if (members->has_method) return JsonRpcMessageClass::awaits_response(std::move(*members->id));
    if (members->has_result || members->has_error) return JsonRpcMessageClass::no_response();
    return JsonRpcMessageClass::unrecognised();
  }
  // Without an id, a method makes a notification. A result or error alone, as in {"result":1},
  // cannot be matched to a request and is unrecognised.
  return members->has_method ? JsonRpcMessageClass::no_response() : JsonRpcMessageClass::unrecognised();
}

}  // namespace rudivir::mcp
