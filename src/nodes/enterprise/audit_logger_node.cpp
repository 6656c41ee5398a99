#include "nodes/enterprise/audit_logger_node.h"

#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <absl/container/internal/container_memory.h>
#include <fmt/format.h>

#include "core/json_canonical.h"
#include "core/log.h"
#include "core/timestamp.h"
#include "crypto/hex.h"
#include "crypto/hmac.h"
#include "nodes/enterprise/enterprise_support.h"
#include "nodes/value_kinds.h"
#include "utf8/utf8.h"

namespace rudivir::nodes::enterprise {

namespace {

using core::NodeError;
using core::ParamType;
using PT = core::ParamType::Kind;
using core::Value;
using core::ValueMap;

constexpr std::string_view kCanonicalTag = "rudivir.audit.entry.v2";
constexpr std::string_view kScopeExpected = "an array of non-empty strings";

std::vector<core::ParamDef> input_list() {
  return {
      make_param("event_type", PT::String, "Type of audit event", true),
      make_param("actor_id", PT::String, "ID of the actor", true),
      make_param("actor_role", PT::String, "Role of the actor"),
      make_param("resource", PT::Object, "Resource being acted upon"),
      make_param("action", PT::String, "The action performed", true),
      make_param("outcome", PT::String, "Outcome: success or failure"),
      make_param("tenant_id", PT::String, "Tenant identifier"),
      make_param("metadata", PT::Object, "Additional metadata"),
      make_param("regulatory_scope", ParamType::array_of(PT::String),
                 "Uninterpreted compliance tags (not validated against any set)"),
  };
}

std::vector<core::ParamDef> output_list() {
  return {
      make_param("audit_id", PT::String, "Unique identifier of the audit entry"),
      make_param("timestamp", PT::String, "ISO 8601 timestamp"),
      make_param("signature", PT::String, "HMAC-SHA256 hex signature over all recorded fields"),
      make_param("stored", PT::Boolean, "Whether the entry was stored"),
  };
}

// Written in one step: a framed part is short, and appending its four pieces in turn costs
// a capacity check and a call for each.
void append_framed(std::string& out, std::string_view element) {
  char digits[24];
  const auto digits_end = std::to_chars(digits, digits + sizeof digits, element.size()).ptr;
  const auto digit_count = static_cast<std::size_t>(digits_end - digits);
  const std::size_t at = out.size();
  const std::size_t grown = at + digit_count + element.size() + 2;
  // The length is returned as computed, not as handed in: when the string must grow, this
  // standard library passes its new capacity as the size.
  out.resize_and_overwrite(grown, [&](char* data, std::size_t) {
    char* p = data + at;
    std::memcpy(p, digits, digit_count);
    p += digit_count;
    *p++ = ':';
    if (!element.empty()) std::memcpy(p, element.data(), element.size());
    p[element.size()] = ',';
    return grown;
  });
}

// The canonical JSON of the last frozen container one field of this thread's entries held,
// kept with a reference to that container. A run's inputs are frozen and shared by all its
// nodes, so the entries of a wide run record the very same resource and metadata, and only
// the first writes them out. The reference keeps the container alive and unchanged (a
// frozen container is copied, not changed, by whoever wants to change it), so the same
// container means the same text.
struct JsonMemo {
  Value held;
  std::string json;
};

bool same_frozen_container(const Value& a, const Value& b) noexcept {
  if (!a.is_frozen() || !b.is_frozen() || a.kind() != b.kind()) return false;
  return a.is_array() ? a.as_array() == b.as_array() : a.as_object() == b.as_object();
}

// Above this a buffer is not kept for the next entry, nor the container it was written from.
constexpr std::size_t kKeptCapacity = 16 * 1024;

void append_framed_json(std::string& out, JsonMemo& memo, const Value& value) {
  if (!same_frozen_container(memo.held, value)) {
    memo.held = Value();
    memo.json.clear();
    core::write_json_canonical(memo.json, value);
    if (value.is_frozen() && memo.json.size() <= kKeptCapacity) memo.held = value;
  }
  append_framed(out, memo.json);
  if (memo.json.capacity() > kKeptCapacity) {
    memo.held = Value();
    std::string().swap(memo.json);
  }
}

// Present: taken as it stands whatever its kind; absent: the empty object (one frozen object
// this thread's entries share, which spares each an allocation).
Value take_json_field(Value* value, const Value& empty_object) {
  return value != nullptr ? std::move(*value) : empty_object;
}

// The input's own text buffer when it is a String: the entry shares it rather than copying.
const core::SharedText* text_field(const Value* value) {
  return value != nullptr ? value->as_string() : nullptr;
}

// The inputs the entry records, found in one walk over the inputs rather than a search each.
enum Field : std::size_t {
  kEventType,
  kActorId,
  kAction,
  kActorRole,
  kResource,
  kOutcome,
  kTenantId,
  kMetadata,
  kRegulatoryScope,
  kFieldCount,
};
constexpr std::array<std::string_view, kFieldCount> kFieldNames = {
    "event_type", "actor_id", "action", "actor_role", "resource", "outcome", "tenant_id", "metadata",
    "regulatory_scope"};

// The field an input's name is, if any: told apart by length first, then compared with
// names of that length, each a comparison of known size (a load or two, not a call).
constexpr std::size_t kNoField = kFieldCount;
constexpr std::size_t field_of(std::string_view name) noexcept {
  switch (name.size()) {
    case 6: return name == "action" ? kAction : kNoField;
    case 7: return name == "outcome" ? kOutcome : kNoField;
    case 8:
      return name == "actor_id" ? kActorId : name == "resource" ? kResource : name == "metadata" ? kMetadata : kNoField;
    case 9: return name == "tenant_id" ? kTenantId : kNoField;
    case 10: return name == "event_type" ? kEventType : name == "actor_role" ? kActorRole : kNoField;
    case 16: return name == "regulatory_scope" ? kRegulatoryScope : kNoField;
    default: return kNoField;
  }
}

static_assert([] {
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    if (field_of(kFieldNames[i]) != i) return false;
  }
  return field_of("signing_key") == kNoField && field_of("actor_ie") == kNoField;
}());

std::array<Value*, kFieldCount> find_fields(ValueMap& inputs) {
  std::array<Value*, kFieldCount> found{};
  for (auto& [key, value] : inputs) {
    const std::size_t field = field_of(key.view());
    if (field != kNoField) found[field] = &value;
  }
  return found;
}

// The scope as given (Null when absent or null), once every element is checked. `checked` is
// a frozen scope this thread has taken before: the very same array is taken as it is.
std::expected<Value, NodeError> read_scope(Value* value, const Value& checked) {
  if (value == nullptr || value->is_null()) return Value();
  if (same_frozen_container(checked, *value)) return std::move(*value);
  if (!value->is_array()) {
    return std::unexpected(NodeError::invalid_input("regulatory_scope", std::string(kScopeExpected),
                                                    fmt::format("{} (not an array)", kind_phrase(value->kind()))));
  }
  // Read through the const accessor: the mutable one would give a shared array a copy.
  const core::ValueArray& items = std::as_const(*value).array_unchecked();
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto text = items[i].as_str();
    if (!text) {
      return std::unexpected(NodeError::invalid_input("regulatory_scope", std::string(kScopeExpected),
                                                      fmt::format("element {} is {}", i, kind_phrase(items[i].kind()))));
    }
    if (utf8::is_blank(*text)) {
      return std::unexpected(NodeError::invalid_input("regulatory_scope", std::string(kScopeExpected),
                                                      fmt::format("element {} is blank", i)));
    }
  }
  return std::move(*value);
}

// The output keys and the recorded defaults, made once per thread and shared by every entry
// it writes: the reference counts that every entry and output changes are then no cache line
// that all threads write.
struct SharedTexts {
  core::SharedText audit_id{"audit_id"};
  core::SharedText timestamp{"timestamp"};
  core::SharedText signature{"signature"};
  core::SharedText stored{"stored"};
  core::SharedText user{"user"};
  core::SharedText unknown{"unknown"};
  core::SharedText default_tenant{"default"};
  Value empty_object = [] {
    Value value = Value::empty_object();
    value.freeze();
    return value;
  }();
};

// The outcome as recorded: trimmed, "unknown" when absent or blank; the input's own buffer
// when there is nothing to trim.
core::SharedText recorded_outcome(const core::SharedText* outcome, const SharedTexts& texts) {
  if (outcome == nullptr) return texts.unknown;
  const std::string_view trimmed = utf8::trim_white_space(outcome->view());
  return trimmed.empty()                     ? texts.unknown
         : trimmed.size() == outcome->size() ? *outcome
                                             : core::SharedText(trimmed);
}

}  // namespace

core::NodeMetadata EnterpriseAuditLoggerNode::metadata() {
  return enterprise_metadata(
      kTypeName,
      "Regulatory-scope audit logging with HMAC-SHA256 signatures over every recorded field, for tamper detection",
      input_list(), output_list(), {"enterprise", "audit", "compliance", "signature"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> EnterpriseAuditLoggerNode::create(ValueMap config) {
  const Value* value = config.get("signing_key");
  std::optional<std::string_view> text = value != nullptr ? value->as_str() : std::nullopt;
  std::string_view key = text ? utf8::trim_white_space(*text) : std::string_view();
  if (key.empty()) {
    return std::unexpected(NodeError::invalid_input(
        "signing_key",
        "a non-empty signing key supplied by configuration (audit signatures are unforgeable only if the key is "
        "a real secret; there is deliberately no default)",
        "no `signing_key`, or an empty one"));
  }
  return std::make_unique<EnterpriseAuditLoggerNode>(std::string(key));
}

EnterpriseAuditLoggerNode::EnterpriseAuditLoggerNode(std::string signing_key)
    : LibraryNode(input_list(), output_list()), signing_key_(std::string_view(signing_key)) {}

namespace {

// The framed fields between the id and the timestamp as this thread's last entry recorded
// them, with references to the buffers and frozen containers they were written from. The
// entries of a wide run record the very same inputs, so all but the first copy the text
// instead of framing each field again. As with JsonMemo, a held reference keeps its buffer
// or container alive and unchanged, so the same one means the same bytes.
struct RecordedMemo {
  std::array<core::SharedText, 6> texts;
  Value resource;
  Value metadata;
  Value scope;
  std::string framed;
  bool held = false;

  void drop() {
    texts = {};
    resource = Value();
    metadata = Value();
    scope = Value();
    held = false;
  }
};

struct Memos {
  JsonMemo resource;
  JsonMemo metadata;
  RecordedMemo recorded;
};

std::array<const core::SharedText*, 6> recorded_texts(const EnterpriseAuditEntry& entry) {
  return {&entry.event_type, &entry.actor_id, &entry.actor_role, &entry.action, &entry.outcome, &entry.tenant_id};
}

bool same_scope(const Value& held, const Value& scope) noexcept {
  return held.is_null() ? scope.is_null() : same_frozen_container(held, scope);
}

bool records_the_same(const RecordedMemo& memo, const EnterpriseAuditEntry& entry) noexcept {
  if (!memo.held) return false;
  const auto texts = recorded_texts(entry);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (!memo.texts[i].same_buffer(*texts[i])) return false;
  }
  return same_frozen_container(memo.resource, entry.resource) && same_frozen_container(memo.metadata, entry.metadata) &&
         same_scope(memo.scope, entry.regulatory_scope);
}

void frame_recorded(std::string& out, Memos& memos, const EnterpriseAuditEntry& entry) {
  append_framed(out, entry.event_type);
  append_framed(out, entry.actor_id);
  append_framed(out, entry.actor_role);
  append_framed_json(out, memos.resource, entry.resource);
  append_framed(out, entry.action);
  append_framed(out, entry.outcome);
  append_framed(out, entry.tenant_id);
  append_framed_json(out, memos.metadata, entry.metadata);
  const core::ValueArray* scope = entry.regulatory_scope.as_array();
  char count[24];
  const auto count_end = std::to_chars(count, count + sizeof count, scope != nullptr ? scope->size() : 0).ptr;
  append_framed(out, std::string_view(count, static_cast<std::size_t>(count_end - count)));
  if (scope != nullptr) {
    for (const Value& tag : *scope) append_framed(out, tag.as_str().value_or(""));
  }
}

void append_recorded(std::string& out, Memos& memos, const EnterpriseAuditEntry& entry) {
  RecordedMemo& memo = memos.recorded;
  if (!records_the_same(memo, entry)) {
    memo.drop();
    memo.framed.clear();
    frame_recorded(memo.framed, memos, entry);
    if (memo.framed.size() <= kKeptCapacity && entry.resource.is_frozen() && entry.metadata.is_frozen() &&
        (entry.regulatory_scope.is_null() || entry.regulatory_scope.is_frozen())) {
      const auto texts = recorded_texts(entry);
      for (std::size_t i = 0; i < texts.size(); ++i) memo.texts[i] = *texts[i];
      memo.resource = entry.resource;
      memo.metadata = entry.metadata;
      memo.scope = entry.regulatory_scope;
      memo.held = true;
    }
  }
  out.append(memo.framed);
  if (memo.framed.capacity() > kKeptCapacity) {
    memo.drop();
    std::string().swap(memo.framed);
  }
}

// The version tag as framed, which every canonical form starts with.
constexpr std::string_view kFramedTag = "22:rudivir.audit.entry.v2,";
static_assert(kFramedTag.size() == kCanonicalTag.size() + 4 && kFramedTag.substr(3, kCanonicalTag.size()) == kCanonicalTag);

// The id and timestamp given apart from the entry: the logger signs an entry before the
// store holds it, and the store writes those two texts only for a reader.
void append_canonical_form(std::string& out, Memos& memos, std::string_view audit_id,
                           const EnterpriseAuditEntry& entry, std::string_view timestamp) {
  out.append(kFramedTag);
  append_framed(out, audit_id);
  append_recorded(out, memos, entry);
  append_framed(out, timestamp);
}

void append_canonical_form(std::string& out, Memos& memos, const EnterpriseAuditEntry& entry) {
  append_canonical_form(out, memos, entry.audit_id, entry, entry.timestamp);
}

std::string hex_of(const crypto::Sha256Digest& mac) {
  return crypto::hex_encode(crypto::ByteView(mac.data(), mac.size()));
}

// What one thread keeps from one entry to the next: the shared texts, the buffers the id,
// timestamp and canonical form are written in (an entry with large JSON fields does not
// leave them large), and the memos. One thread-local object, looked up once per entry.
struct ThreadState {
  SharedTexts texts;
  std::string text;
  std::string canonical;
  // Where the recorded fields end in `canonical` when it holds, after the tag and an id of
  // 36 characters, the fields the recorded memo holds; 0 when it does not.
  std::size_t recorded_end = 0;
  Memos memos;
  // The frozen scope this thread's last entry with one took, found to be a scope then.
  Value checked_scope;
};

// Not inlined: inlined, the compiler works the thread-local address out again (a call into the
// dynamic linker's TLS lookup) at each use of the state in the caller.
[[gnu::noinline]] ThreadState& thread_state() {
  thread_local ThreadState state;
  return state;
}

// An id's text as the audit logger writes it, and where it starts in the canonical form.
constexpr std::size_t kIdLength = 36;
constexpr std::size_t kIdAt = kFramedTag.size() + 3;

crypto::Sha256Digest mac_of_entry(ThreadState& state, const crypto::HmacSha256Key& key, std::string_view audit_id,
                                  const EnterpriseAuditEntry& entry, std::string_view timestamp) {
  std::string& canonical = state.canonical;
  if (state.recorded_end != 0 && audit_id.size() == kIdLength && records_the_same(state.memos.recorded, entry)) {
    // The entries of a wide run record the same fields: the last entry's canonical form is
    // this one's but for the id, written over the last one's, and the timestamp.
    std::memcpy(canonical.data() + kIdAt, audit_id.data(), kIdLength);
    canonical.resize(state.recorded_end);
    append_framed(canonical, timestamp);
  } else {
    canonical.clear();
    append_canonical_form(canonical, state.memos, audit_id, entry, timestamp);
    state.recorded_end = audit_id.size() == kIdLength && state.memos.recorded.held
                             ? kIdAt + kIdLength + 1 + state.memos.recorded.framed.size()
                             : 0;
  }
  crypto::Sha256Digest mac = key.mac(canonical);
  if (canonical.capacity() > kKeptCapacity) {
    std::string().swap(canonical);
    state.recorded_end = 0;
  }
  return mac;
}

// The tree makes its entries as pairs of a key and a value neither of which is const (it does
// so wherever such a pair has the layout of the pair with a const key, which this asserts):
// an entry's key may then be written over in place, as long as the keys stay in order.
static_assert(absl::container_internal::memory_internal::IsLayoutCompatible<core::SharedText, Value>::value);

core::SharedText& key_in_place(ValueMap::Tree::iterator entry) noexcept {
  return const_cast<core::SharedText&>(entry->first);
}

// The outputs, written in the tree the inputs came in once the entry has taken what it
// records from them: the first four entries (in key order) become the four outputs (in key
// order, so the tree stays in order whatever its shape), and the rest go. The tree's nodes
// are kept and nothing moves: a new tree would allocate a node for one entry, then a node
// for two and one for four as it grew, and the inputs' node would be freed besides.
ValueMap outputs_in(ValueMap&& inputs, const SharedTexts& texts, Value audit_id, Value signature, Value timestamp) {
  ValueMap out = std::move(inputs);
  ValueMap::Tree& tree = out.tree();
  Value stored(true);
  const std::array<std::pair<const core::SharedText*, Value*>, 4> outputs = {{
      {&texts.audit_id, &audit_id},
      {&texts.signature, &signature},
      {&texts.stored, &stored},
      {&texts.timestamp, &timestamp},
  }};
  if (tree.size() > outputs.size()) tree.erase(std::next(tree.begin(), outputs.size()), tree.end());
  std::size_t i = 0;
  for (auto entry = tree.begin(); entry != tree.end(); ++entry, ++i) {
    key_in_place(entry) = *outputs[i].first;
    // Replaced by hand: the destructor and move are inline, the move assignment a call.
    std::destroy_at(&entry->second);
    std::construct_at(&entry->second, std::move(*outputs[i].second));
  }
  // Fewer inputs than outputs: the rest are each hinted at the end, where they go.
  for (; i < outputs.size(); ++i) tree.insert_or_assign(tree.end(), *outputs[i].first, std::move(*outputs[i].second));
  return out;
}

}  // namespace

void append_audit_timestamp(std::string& out, core::Timestamp timestamp) {
  core::append_rfc3339(out, timestamp, core::Rfc3339Fraction::Auto, core::Rfc3339Zone::PlusZero);
}

// Written straight into the buffer of the text.
core::SharedText audit_signature_text(const std::array<std::uint8_t, 32>& mac) {
  char text[2 * std::tuple_size_v<crypto::Sha256Digest>];
  crypto::hex_encode_to(text, crypto::ByteView(mac.data(), mac.size()));
  return core::SharedText(std::string_view(text, sizeof text));
}

std::string audit_canonical_form(const EnterpriseAuditEntry& entry) {
  std::string out;
  Memos memos;
  out.reserve(256);
  append_canonical_form(out, memos, entry);
  return out;
}

std::string audit_signature(std::string_view key, const EnterpriseAuditEntry& entry) {
  return hex_of(crypto::hmac_sha256(key, audit_canonical_form(entry)));
}

std::string audit_signature(const crypto::HmacSha256Key& key, const EnterpriseAuditEntry& entry) {
  return hex_of(mac_of_entry(thread_state(), key, entry.audit_id, entry, entry.timestamp));
}

std::expected<ValueMap, NodeError> EnterpriseAuditLoggerNode::execute(const core::ExecutionContext&,
                                                                      ValueMap inputs) const {
  ThreadState& state = thread_state();
  const SharedTexts& texts = state.texts;
  const std::array<Value*, kFieldCount> fields = find_fields(inputs);
  std::array<const core::SharedText*, 3> required{};
  for (std::size_t i = 0; const Field field : {kEventType, kActorId, kAction}) {
    required[i] = text_field(fields[field]);
    if (required[i] == nullptr) return std::unexpected(NodeError::missing_input(std::string(kFieldNames[field])));
    ++i;
  }
  auto scope = read_scope(fields[kRegulatoryScope], state.checked_scope);
  if (!scope) return std::unexpected(std::move(scope.error()));
  const core::SharedText* role = text_field(fields[kActorRole]);
  const core::SharedText* tenant = text_field(fields[kTenantId]);
  // Made whole at once: each field is constructed in place, none assigned over a default.
  EnterpriseAuditEntry entry{
      .event_type = *required[0],
      .actor_id = *required[1],
      .actor_role = role != nullptr ? *role : texts.user,
      .action = *required[2],
      .outcome = recorded_outcome(text_field(fields[kOutcome]), texts),
      .tenant_id = tenant != nullptr ? *tenant : texts.default_tenant,
      .regulatory_scope = std::move(*scope),
      .resource = take_json_field(fields[kResource], texts.empty_object),
      .metadata = take_json_field(fields[kMetadata], texts.empty_object),
  };
  if (entry.regulatory_scope.is_frozen() && !same_frozen_container(state.checked_scope, entry.regulatory_scope)) {
    state.checked_scope = entry.regulatory_scope;
  }

  auto id = fresh_uuid();
  if (!id) return std::unexpected(std::move(id.error()));
  // The texts are written in a buffer this thread keeps, then copied once into the output's
  // buffer. The store keeps the id's bits, the instant and the MAC in their place: the
  // output's buffers are gone with the run's result, and the entry allocates none.
  std::string& text = state.text;
  text.clear();
  id->append_hyphenated(text);
  core::SharedText audit_id(text);
  const core::Timestamp now = core::Timestamp::now();
  text.clear();
  append_audit_timestamp(text, now);
  core::SharedText timestamp(text);
  const crypto::Sha256Digest mac = mac_of_entry(state, signing_key_, audit_id, entry, timestamp);

  ValueMap out = outputs_in(std::move(inputs), texts, Value(std::move(audit_id)), Value(audit_signature_text(mac)),
                            Value(std::move(timestamp)));
  // The event names the entry by the id the output holds (the first key), taken once the
  // tree has stopped growing.
  const core::Value& logged_id = out.tree().begin()->second;
  enterprise_audit_store().insert_or_assign(*id, std::move(entry), now, mac);
  core::log_event(core::LogLevel::Info, "rudivir_nodes::enterprise::audit_logger", "enterprise audit event logged",
                  {{"audit", true}, {"audit_id", logged_id.string_unchecked().view()}});
  return out;
}

}  // namespace rudivir::nodes::enterprise
