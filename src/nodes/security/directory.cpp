/*
 * Keeps a small LDAP-like directory in memory and exposes it as a workflow node. Entries, password
 * verifiers and group memberships live in separate sharded maps, where a key's hash picks the
 * shard and a reader-writer lock guards it. The node turns its "operation" input into backend
 * calls and converts the results to values. Searches walk the shards one at a time, testing the
 * subtree first and the filter second. The three maps are independent: a password or a membership
 * can exist for a DN that has no entry.
 */
#include "nodes/security/directory.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <utility>

#include "core/unicode_case.h"
#include "crypto/argon2.h"
#include "crypto/hmac.h"
#include "crypto/random.h"
#include "nodes/security/security_nodes.h"
#include "nodes/security/security_support.h"
#include "utf8/utf8.h"

namespace rudivir::nodes::security {

using core::NodeError;
using core::ParamType;
using core::Value;

namespace {

// Splits the operands of "&" and "|" by counting parentheses: "(a=1)(|(b=2)(c=3))" gives "(a=1)"
// and "(|(b=2)(c=3))". The nested group stays whole for the recursive call. Text between groups
// and a group that is never closed are dropped. The results are views into the argument.
std::vector<std::string_view> top_level_groups(std::string_view text) {
  std::vector<std::string_view> groups;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '(') {
      if (depth++ == 0) start = i;
    } else if (text[i] == ')' && depth > 0) {
      if (--depth == 0) groups.push_back(text.substr(start, i - start + 1));
    }
  }
  return groups;
}

// Falls back to the text as given when lower-casing yields no result, so callers always have
// something to compare.
std::string lower(std::string_view text) { return core::unicode_to_lower(text).value_or(std::string(text)); }

// Each attribute becomes an array even when it holds a single value, so consumers see one shape.
Value entry_value(const LdapEntry& entry) {
  core::ValueMap attributes;
  for (const auto& [name, values] : entry.attributes) {
    core::ValueArray items;
    items.reserve(values.size());
    for (const std::string& v : values) items.emplace_back(v);
    attributes.insert(name, Value(std::move(items)));
  }
  return Value(core::ValueMap{{"dn", Value(entry.dn)}, {"attributes", Value(std::move(attributes))}});
}

std::vector<core::ParamDef> directory_inputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("operation", ParamType::Kind::String,
                              "Operation: authenticate, search_users, get_groups, sync_user", true));
  // Inputs other than "operation" are not marked required because their need depends on the
  // operation; execute() checks them per branch.
  params.push_back(make_param("dn", ParamType::Kind::String, "Distinguished Name for authentication"));
  params.push_back(make_param("password", ParamType::Kind::String, "Password for authentication"));
  params.push_back(make_param("base_dn", ParamType::Kind::String, "Base DN for search operations"));
  params.push_back(make_param("filter", ParamType::Kind::String,
                              "LDAP filter string (required for search_users; no default)"));
  params.push_back(make_param("user_dn", ParamType::Kind::String, "User DN for group/sync operations"));
  return params;
}

std::vector<core::ParamDef> directory_outputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("success", ParamType::Kind::Boolean, "Whether the operation succeeded"));
  params.push_back(make_param("authenticated", ParamType::Kind::Boolean, "Whether authentication was successful"));
  params.push_back(make_param("users", ParamType::array_of(ParamType::Kind::Object), "Search results as user objects"));
  params.push_back(make_param("groups", ParamType::array_of(ParamType::Kind::String), "Group names for the user"));
  params.push_back(make_param("user", ParamType::Kind::Object, "Synced user data"));
  return params;
}

}  // namespace

// Works recursively on views of the filter text. Malformed text gives false, not an error, so a
// mistyped filter looks like one that finds nothing. Attribute names and values are compared
// case-sensitively.
bool ldap_filter_matches(const LdapEntry& entry, std::string_view filter) {
  const std::string_view text = utf8::trim_white_space(filter);
  if (text.size() < 2 || text.front() != '(' || text.back() != ')') return false;
  const std::string_view inner = text.substr(1, text.size() - 2);
  if (!inner.empty() && (inner.front() == '&' || inner.front() == '|')) {
    const auto groups = top_level_groups(inner.substr(1));
    const auto match = [&entry](std::string_view group) { return ldap_filter_matches(entry, group); };
    // With no operands, all_of is true and any_of is false, so "(&)" matches every entry and "(|)"
    // none.
    return inner.front() == '&' ? std::all_of(groups.begin(), groups.end(), match)
                                : std::any_of(groups.begin(), groups.end(), match);
  }
  // The first "=" splits name from value, so the value may contain further "=" characters, as DNs
  // do.
  const auto eq = inner.find('=');
  if (eq == std::string_view::npos) return false;
  const auto found = entry.attributes.find(std::string(inner.substr(0, eq)));
  if (found == entry.attributes.end()) return false;
  const std::string_view value = inner.substr(eq + 1);
  const std::vector<std::string>& values = found->second;
  if (value == "*") return !values.empty();
  // Just a trailing "*" is a wildcard: "(cn=Al*)" matches "Alice", while in "(cn=A*e)" the star is
  // compared literally.
  if (value.ends_with('*')) {
    const std::string_view prefix = value.substr(0, value.size() - 1);
    return std::any_of(values.begin(), values.end(), [prefix](const std::string& v) { return v.starts_with(prefix); });
  }
  return std::find(values.begin(), values.end(), value) != values.end();
}

std::size_t InMemoryLdapBackend::shard_of(std::string_view key) noexcept {
  // The mask equals a modulo only while kShards is a power of two; with 8 it keeps the low three
  // bits. Any other count would leave some shards unused.
  return std::hash<std::string_view>{}(key) & (kShards - 1);
}

// An unknown DN and a wrong password both give false; an error means the hash could not be
// computed. The DN must equal the stored key exactly.
std::expected<bool, NodeError> InMemoryLdapBackend::authenticate(std::string_view dn, std::string_view password) const {
  Verifier verifier;
  {
    const auto& shard = credentials_[shard_of(dn)];
    std::shared_lock guard(shard.lock);
    auto found = shard.map.find(std::string(dn));
    if (found == shard.map.end()) return false;
    // The verifier is copied so that the lock is released before Argon2, which is slow by design
    // and would otherwise hold up writers to this shard.
    verifier = found->second;
  }
  // Parameters and salt must be those set_password() used, or the correct password would not
  // reproduce the stored hash.
  auto derived = crypto::argon2_hash(crypto::Argon2Params{}, crypto::as_bytes(password), verifier.salt);
  if (!derived) return std::unexpected(NodeError::execution_failed("password check failed: " + derived.error().message));
  // The comparison time does not depend on where the first difference lies.
  return crypto::constant_time_equal(*derived, verifier.hash);
}

// Results come in hash-map order. Each shard is locked only while it is read, so a concurrent
// put_entry() may be visible in one shard and not in another: this is no snapshot of the
// directory.
std::expected<std::vector<LdapEntry>, NodeError> InMemoryLdapBackend::search(
    std::string_view base_dn, std::string_view filter, const std::vector<std::string>& attributes) const {
  // ldap_filter_matches() would turn an empty filter into an empty result; the error tells the
  // caller to ask for everything explicitly.
  if (utf8::trim_white_space(filter).empty()) {
    return std::unexpected(NodeError::invalid_input(
        "filter", "a non-empty LDAP filter, e.g. \"(objectClass=*)\" (RFC 4515)", "empty filter string"));
  }
  const std::string base = lower(base_dn);
  std::vector<LdapEntry> results;
  for (const auto& shard : entries_) {
    std::shared_lock guard(shard.lock);
    for (const auto& [dn, entry] : shard.map) {
      if (!base.empty()) {
        const std::string lowered = lower(entry.dn);
        // Accepts the base itself or a DN that ends in it right after a comma. For base
        // "dc=example", "ou=x,dc=example" passes because index 15 - 10 - 1 = 4 is a comma, while
        // "ou=x,adc=example" fails. The size test keeps that index from wrapping. An empty base
        // skips the check.
        if (lowered != base && !(lowered.size() > base.size() && lowered.ends_with(base) &&
                                 lowered[lowered.size() - base.size() - 1] == ',')) {
          continue;
        }
      }
      if (!ldap_filter_matches(entry, filter)) continue;
      if (attributes.empty()) {
        results.push_back(entry);
        continue;
      }
      // The DN is kept whatever was requested, and requested attributes the entry lacks are left
      // out.
      LdapEntry picked{entry.dn, {}};
      for (const std::string& name : attributes) {
        if (auto found = entry.attributes.find(name); found != entry.attributes.end()) picked.attributes.insert(*found);
      }
      results.push_back(std::move(picked));
    }
  }
  return results;
}

// Scans every group, since memberships are stored by group and not by user. An unknown DN gives an
// empty list, not an error.
std::expected<std::vector<std::string>, NodeError> InMemoryLdapBackend::get_groups(std::string_view user_dn) const {
  std::vector<std::string> names;
  for (const auto& shard : groups_) {
    std::shared_lock guard(shard.lock);
    for (const auto& [group, members] : shard.map) {
      if (std::find(members.begin(), members.end(), user_dn) != members.end()) names.push_back(group);
    }
  }
  return names;
}

void InMemoryLdapBackend::put_entry(LdapEntry entry) {
  auto& shard = entries_[shard_of(entry.dn)];
  std::unique_lock guard(shard.lock);
  // The key is copied before the entry is moved from. An existing entry with this DN is replaced
  // as a whole; attributes are not merged.
  std::string key = entry.dn;
  shard.map.insert_or_assign(std::move(key), std::move(entry));
}

// Salt and hash are computed before the lock is taken, so the slow step does not block logins. The
// fresh salt gives equal passwords different verifiers, and a failure leaves the previous verifier
// in place.
std::expected<void, NodeError> InMemoryLdapBackend::set_password(std::string_view dn, std::string_view password) {
  auto salt = crypto::random_bytes(16);
  if (!salt) return std::unexpected(NodeError::execution_failed("random generator failed: " + salt.error().message));
  auto hash = crypto::argon2_hash(crypto::Argon2Params{}, crypto::as_bytes(password), *salt);
  if (!hash) return std::unexpected(NodeError::execution_failed("password hashing failed: " + hash.error().message));
  auto& shard = credentials_[shard_of(dn)];
  std::unique_lock guard(shard.lock);
  shard.map.insert_or_assign(std::string(dn), Verifier{std::move(*salt), std::move(*hash)});
  return {};
}

void InMemoryLdapBackend::add_group_member(std::string_view group, std::string_view member_dn) {
  auto& shard = groups_[shard_of(group)];
  std::unique_lock guard(shard.lock);
  // Creates the group on first use. Adding a member twice stores it twice, but get_groups() still
  // lists the group once.
  shard.map[std::string(group)].emplace_back(member_dn);
}

core::NodeMetadata DirectoryIntegrationNode::metadata() {
  return library_metadata(kTypeName, "LDAP directory integration for authentication, search, and group management",
                          "auth", without_descriptions(directory_inputs()), without_descriptions(directory_outputs()),
                          {"ldap", "directory", "auth", "active-directory"});
}

// Takes the in-memory backend, while the constructor accepts any LdapBackend, so a different
// implementation is passed in there.
std::expected<std::unique_ptr<core::Node>, NodeError> DirectoryIntegrationNode::create(
    core::ValueMap, std::shared_ptr<InMemoryLdapBackend> backend) {
  return std::make_unique<DirectoryIntegrationNode>(std::move(backend));
}

DirectoryIntegrationNode::DirectoryIntegrationNode(std::shared_ptr<LdapBackend> backend)
    : LibraryNode(directory_inputs(), directory_outputs()), backend_(std::move(backend)) {}

std::expected<core::ValueMap, NodeError> DirectoryIntegrationNode::execute(const core::ExecutionContext&,
                                                                           core::ValueMap inputs) const {
  auto operation = required_text(inputs, "operation");
  if (!operation) return std::unexpected(std::move(operation.error()));
  core::ValueMap outputs;
  if (*operation == "authenticate") {
    auto dn = required_text(inputs, "dn");
    if (!dn) return std::unexpected(std::move(dn.error()));
    auto password = required_text(inputs, "password");
    if (!password) return std::unexpected(std::move(password.error()));
    auto ok = backend_->authenticate(*dn, *password);
    if (!ok) return std::unexpected(std::move(ok.error()));
    // "success" says that the check ran; a wrong password is reported through "authenticated"
    // alone.
    outputs.insert("success", Value(true));
    outputs.insert("authenticated", Value(*ok));
    return outputs;
  }
  if (*operation == "search_users") {
    auto base_dn = required_text(inputs, "base_dn");
    if (!base_dn) return std::unexpected(std::move(base_dn.error()));
    const core::SharedText* filter = optional_text(inputs, "filter");
    if (filter == nullptr) {
      return std::unexpected(NodeError::invalid_input(
          "filter", "an explicit LDAP filter string, e.g. \"(cn=Alice)\"; pass \"(objectClass=*)\" to search the whole subtree",
          "no filter input"));
    }
    auto found = backend_->search(*base_dn, filter->view(), {});
    if (!found) return std::unexpected(std::move(found.error()));
    core::ValueArray users;
    for (const LdapEntry& entry : *found) users.push_back(entry_value(entry));
    outputs.insert("success", Value(true));
    outputs.insert("users", Value(std::move(users)));
    return outputs;
  }
  if (*operation == "get_groups" || *operation == "sync_user") {
    auto user_dn = required_text(inputs, "user_dn");
    if (!user_dn) return std::unexpected(std::move(user_dn.error()));
    if (*operation == "sync_user") {
      // The user DN serves as the search base, so entries below it come back too and the exact
      // match is picked out afterwards. The filter means that an entry without an objectClass
      // value is not found.
      auto found = backend_->search(*user_dn, "(objectClass=*)", {});
      if (!found) return std::unexpected(std::move(found.error()));
      auto entry = std::find_if(found->begin(), found->end(), [&](const LdapEntry& e) { return e.dn == *user_dn; });
      if (entry == found->end()) {
        // A missing user is a normal output with success false, unlike get_groups, which succeeds
        // with an empty list.
        outputs.insert("success", Value(false));
        outputs.insert("user", Value());
        return outputs;
      }
      auto groups = backend_->get_groups(*user_dn);
      if (!groups) return std::unexpected(std::move(groups.error()));
      Value user = entry_value(*entry);
      core::ValueArray names;
      for (const std::string& g : *groups) names.emplace_back(g);
      // entry_value() builds an object, so there is one to insert into; the groups sit beside "dn"
      // and "attributes".
      user.as_object()->insert("groups", Value(std::move(names)));
      outputs.insert("success", Value(true));
      outputs.insert("user", std::move(user));
      return outputs;
    }
    auto groups = backend_->get_groups(*user_dn);
    if (!groups) return std::unexpected(std::move(groups.error()));
    core::ValueArray names;
    for (const std::string& g : *groups) names.emplace_back(g);
    outputs.insert("success", Value(true));
    outputs.insert("groups", Value(std::move(names)));
    return outputs;
  }
  return std::unexpected(NodeError::invalid_input("operation", "authenticate, search_users, get_groups, or sync_user",
                                                  std::string(*operation)));
}

}  // namespace rudivir::nodes::security
