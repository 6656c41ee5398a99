/*
 * Answers user operations by building the result from the inputs of the run, without keeping or
 * consulting any user store. execute picks a branch by the operation name, checks the inputs that
 * branch needs, and returns either a record, deletion details or a listing, each with success set
 * to true. Create, update and delete also write an informational log entry, and they do so only
 * after their inputs have passed. A missing or malformed input ends the run with an error instead
 * of success = false.
 */
#include <string>
#include <utility>

#include "core/log.h"
#include "core/timestamp.h"
#include "core/uuid.h"
#include "nodes/security/security_event_node.h"
#include "nodes/security/security_nodes.h"
#include "nodes/security/security_support.h"

namespace rudivir::nodes::security {

using core::NodeError;
using core::ParamType;
using core::Value;

namespace {

// Shared by the create, update and delete entries, so log filters can select them together.
constexpr std::string_view kLogTarget = "rudivir_nodes::admin::user_management";

std::vector<core::ParamDef> user_inputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("operation", ParamType::Kind::String,
                              "Operation: create, read, update, delete, list, search", true));
  params.push_back(make_param("user_id", ParamType::Kind::String, "User ID (for read/update/delete)"));
  params.push_back(make_param("user_data", ParamType::Kind::Object, "User data object (for create/update)"));
  params.push_back(make_param("filters", ParamType::Kind::Object, "Filter criteria (for list/search)"));
  params.push_back(make_param("page", ParamType::Kind::Integer, "Page number (default: 1)"));
  params.push_back(make_param("page_size", ParamType::Kind::Integer, "Page size (default: 20)"));
  return params;
}

std::vector<core::ParamDef> user_outputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("user", ParamType::Kind::Object, "User object (for create/read/update)"));
  params.push_back(make_param("users", ParamType::array_of(ParamType::Kind::Object),
                              "Array of user objects (for list/search)"));
  params.push_back(make_param("success", ParamType::Kind::Boolean, "Whether the operation succeeded"));
  params.push_back(make_param("total", ParamType::Kind::Integer, "Total user count (for list)"));
  params.push_back(make_param("page", ParamType::Kind::Integer, "Current page number (for list)"));
  params.push_back(make_param("deleted", ParamType::Kind::Boolean, "Whether the user was soft-deleted"));
  return params;
}

// Tells an absent user_data from one of the wrong type by returning different errors, the second
// with the offending value in its text. The map is returned by value, so create and update can
// move it into their record and add fields while the inputs stay unchanged.
std::expected<core::ValueMap, NodeError> user_data(const core::ValueMap& inputs) {
  const Value* data = inputs.get("user_data");
  if (data == nullptr) return std::unexpected(NodeError::missing_input("user_data"));
  const core::ValueMap* object = data->as_object();
  if (object == nullptr) return std::unexpected(NodeError::invalid_input("user_data", "Object", data->debug()));
  return *object;
}

}  // namespace

core::NodeMetadata UserManagementNode::metadata() {
  return library_metadata(kTypeName, "User CRUD operations with soft delete and audit logging", "admin",
                          without_descriptions(user_inputs()), without_descriptions(user_outputs()),
                          {"admin", "user", "crud", "management"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> UserManagementNode::create(core::ValueMap) {
  return std::make_unique<UserManagementNode>();
}

UserManagementNode::UserManagementNode() : LibraryNode(user_inputs(), user_outputs()) {}

std::expected<core::ValueMap, NodeError> UserManagementNode::execute(const core::ExecutionContext&,
                                                                     core::ValueMap inputs) const {
  // Matched exactly below, so "Create" is refused as unknown.
  auto operation = required_text(inputs, "operation");
  if (!operation) return std::unexpected(std::move(operation.error()));
  // Read once per run so that all times in one result agree: a new record without its own times
  // gets equal created_at and updated_at.
  const std::string now = core::format_rfc3339(core::Timestamp::now(), core::Rfc3339Fraction::Auto,
                                               core::Rfc3339Zone::PlusZero);
  core::ValueMap outputs;
  if (*operation == "create") {
    auto data = user_data(inputs);
    if (!data) return std::unexpected(std::move(data.error()));
    const Value* given_id = data->get("id");
    std::string id;
    // Any string is kept as the id, even an empty one. An id of another type, such as the number
    // 7, is treated as absent and a UUID is made.
    if (given_id != nullptr && given_id->as_string()) {
      id = std::string(given_id->as_string()->view());
    } else {
      auto fresh = core::Uuid::new_v4();
      if (!fresh) return std::unexpected(NodeError::execution_failed("UUID generation failed: " + fresh.error()));
      id = fresh->hyphenated();
    }
    // given_id points into data, so the id has to be read out before this move.
    core::ValueMap record = std::move(*data);
    record.insert("id", Value(id));
    // Times supplied in user_data are kept; now only fills the gaps. Update has no such test for
    // updated_at.
    if (record.get("created_at") == nullptr) record.insert("created_at", Value(now));
    if (record.get("updated_at") == nullptr) record.insert("updated_at", Value(now));
    // Logged only once the id is settled, so a failed UUID leaves no entry behind.
    RUDIVIR_LOG(core::LogLevel::Info, kLogTarget, "user created", {"operation", "create"}, {"user_id", id});
    outputs.insert("user", Value(std::move(record)));
    outputs.insert("success", Value(true));
    return outputs;
  }
  // These operations share the need for user_id, which is checked first: an update lacking both
  // user_id and user_data reports user_id.
  if (*operation == "read" || *operation == "update" || *operation == "delete") {
    auto user_id = required_text(inputs, "user_id");
    if (!user_id) return std::unexpected(std::move(user_id.error()));
    if (*operation == "read") {
      outputs.insert("user", Value(core::ValueMap{{"id", Value(*user_id)}, {"found", Value(true)}}));
    } else if (*operation == "update") {
      auto data = user_data(inputs);
      if (!data) return std::unexpected(std::move(data.error()));
      core::ValueMap record = std::move(*data);
      // The id comes from the user_id input, not from user_data, and is the same one that goes
      // into the log.
      record.insert("id", Value(*user_id));
      record.insert("updated_at", Value(now));
      RUDIVIR_LOG(core::LogLevel::Info, kLogTarget, "user updated", {"operation", "update"}, {"user_id", *user_id});
      outputs.insert("user", Value(std::move(record)));
    } else {
      // The log and the deleted_at output use the same now, so an entry can be matched to its
      // result. The view passed here stays valid because now lives until execute returns.
      RUDIVIR_LOG(core::LogLevel::Info, kLogTarget, "user soft-deleted", {"operation", "soft_delete"},
                  {"user_id", *user_id}, {"deleted_at", std::string_view(now)});
      outputs.insert("deleted", Value(true));
      outputs.insert("user_id", Value(*user_id));
      outputs.insert("deleted_at", Value(now));
    }
    outputs.insert("success", Value(true));
    return outputs;
  }
  // Both give an empty users array and a total of 0; only list adds the page.
  if (*operation == "list" || *operation == "search") {
    outputs.insert("users", Value::empty_array());
    outputs.insert("total", Value(0));
    if (*operation == "list") {
      const Value* page = inputs.get("page");
      // A missing or non-integer page becomes 1. Other numbers are echoed without a range check,
      // so 0 comes back as 0.
      outputs.insert("page", Value(page != nullptr ? page->as_integer().value_or(1) : 1));
    }
    outputs.insert("success", Value(true));
    return outputs;
  }
  // Reached only when no branch above matched, so an unknown operation logs nothing and returns no
  // outputs.
  return std::unexpected(NodeError::invalid_input("operation", "one of: create, read, update, delete, list, search",
                                                  std::string(*operation)));
}

}  // namespace rudivir::nodes::security
