// The directory that DirectoryIntegrationNode consults: entries, password verifiers and
// group memberships held in process memory, searched with a subset of the LDAP filter
// language (presence, equality, trailing-wildcard prefix, "&" and "|") in subtree scope.
// One backend is made per registry and shared by that registry's directory nodes.
#pragma once

#include <array>
#include <expected>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/node.h"
#include "nodes/library_node.h"

namespace rudivir::nodes::security {

struct LdapEntry {
  std::string dn;
  std::map<std::string, std::vector<std::string>> attributes;
};

// Whether the entry satisfies the filter text (see the header comment for the subset).
bool ldap_filter_matches(const LdapEntry& entry, std::string_view filter);

class LdapBackend {
 public:
  virtual ~LdapBackend() = default;
  virtual std::expected<bool, core::NodeError> authenticate(std::string_view dn, std::string_view password) const = 0;
  // An empty attribute list returns whole entries.
  virtual std::expected<std::vector<LdapEntry>, core::NodeError> search(
      std::string_view base_dn, std::string_view filter, const std::vector<std::string>& attributes) const = 0;
  virtual std::expected<std::vector<std::string>, core::NodeError> get_groups(std::string_view user_dn) const = 0;
};

class InMemoryLdapBackend final : public LdapBackend {
 public:
  std::expected<bool, core::NodeError> authenticate(std::string_view dn, std::string_view password) const override;
  std::expected<std::vector<LdapEntry>, core::NodeError> search(
      std::string_view base_dn, std::string_view filter, const std::vector<std::string>& attributes) const override;
  std::expected<std::vector<std::string>, core::NodeError> get_groups(std::string_view user_dn) const override;

  // Seeding, for embedders and tests; the node library itself never writes here.
  void put_entry(LdapEntry entry);
  // Stores an Argon2id verifier of the password, never the password itself.
  std::expected<void, core::NodeError> set_password(std::string_view dn, std::string_view password);
  void add_group_member(std::string_view group, std::string_view member_dn);

 private:
  struct Verifier {
    std::vector<std::uint8_t> salt;
    std::vector<std::uint8_t> hash;
  };
  template <class Value>
  struct Shard {
    mutable std::shared_mutex lock;
    std::unordered_map<std::string, Value> map;
  };
  static constexpr std::size_t kShards = 8;
  static std::size_t shard_of(std::string_view key) noexcept;

  std::array<Shard<LdapEntry>, kShards> entries_;
  std::array<Shard<Verifier>, kShards> credentials_;
  std::array<Shard<std::vector<std::string>>, kShards> groups_;
};

class DirectoryIntegrationNode final : public LibraryNode {
 public:
  static constexpr std::string_view kTypeName = "DirectoryIntegrationNode";
  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config,
                                                                           std::shared_ptr<InMemoryLdapBackend> backend);

  explicit DirectoryIntegrationNode(std::shared_ptr<LdapBackend> backend);
  std::string_view type_name() const noexcept override { return kTypeName; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;

 private:
  std::shared_ptr<LdapBackend> backend_;
};

}  // namespace rudivir::nodes::security
