/*
 * Keeps a property graph in two flat vectors and runs a node's operations on it, where nodes and
 * relationships refer to each other by vector position and an index maps node ids to positions.
 * The execute method checks the inputs for the chosen operation, calls the backend and turns its
 * answer or error into the node's outputs. Queries are parsed into a label and a filter, then take
 * the same scan as a direct match. Deleting moves the last record into the freed slot, so
 * positions change while ids stay stable. One mutex guards the vectors, the index and the id
 * counter together; methods ending in _locked expect the caller to hold it.
 */
#include "nodes/data/graph_node.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <utility>

#include "nodes/data/params.h"
#include "utf8/utf8.h"

namespace rudivir::nodes::data {

namespace {

using core::NodeError;
using core::Value;
using core::ValueArray;
using core::ValueMap;
using Kind = core::ParamType::Kind;

// Positions are 32-bit; the largest value stays free so a count never wraps.
constexpr std::size_t kMaxPositions = std::numeric_limits<std::uint32_t>::max();

NodeError failed(std::string_view what, std::string_view text) {
  std::string message(what);
  message += text;
  return NodeError::execution_failed(std::move(message));
}

NodeError unsupported(std::string_view query) { return failed("unsupported query syntax: ", query); }

// Both quote kinds go, double quotes first, as a value may be wrapped in either.
std::string_view unquote(std::string_view s) {
  // Trimming comes first, since a space outside the quotes would otherwise stop the loops from
  // reaching them. Each loop strips repeated quotes, and a string of nothing but quotes ends up
  // empty.
  s = utf8::trim_white_space(s);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  while (!s.empty() && s.front() == '\'') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\'') s.remove_suffix(1);
  return s;
}

// Compares the first five bytes without regard to ASCII case, so "match (n:City)" passes. The
// caller must trim leading white space first, because the test starts at byte 0.
bool starts_with_match(std::string_view t) {
  constexpr std::string_view keyword = "MATCH";
  if (t.size() < keyword.size()) return false;
  for (std::size_t i = 0; i < keyword.size(); ++i) {
    char c = t[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != keyword[i]) return false;
  }
  return true;
}

// Only operation is marked with the final true. Which of the others are needed depends on the
// operation, so execute checks those itself and answers with a missing_input error.
std::vector<core::ParamDef> node_inputs() {
  return {make_param("operation", Kind::String, "Operation: query, create_node, create_relationship, delete_node, match", true),
          make_param("query", Kind::String, "Cypher-like query string"),
          make_param("labels", core::ParamType::array_of(Kind::String), "Labels for node creation"),
          make_param("properties", Kind::Object, "Properties for node/relationship"),
          make_param("node_id", Kind::String, "Node ID for delete operation"),
          make_param("from_id", Kind::String, "Source node ID for relationships"),
          make_param("to_id", Kind::String, "Target node ID for relationships"),
          make_param("relationship_type", Kind::String, "Relationship type string"),
          make_param("filter", Kind::Object, "Property filter for match operations")};
}
std::vector<core::ParamDef> node_outputs() {
  return {make_param("result", Kind::Any, "Query/operation result"),
          make_param("success", Kind::Boolean, "Whether the operation succeeded"),
          make_param("node_id", Kind::String, "ID of the created node"),
          make_param("count", Kind::Integer, "Number of results returned")};
}

// The array's length as the count.
ValueMap list_outputs(Value list) {
  // The length is read before the list is moved away in the next statement; a value that is not an
  // array counts as 0.
  const std::uint64_t n = list.as_array() ? list.as_array()->size() : 0;
  return counted_result(std::move(list), n);
}

}  // namespace

// Searches for the delimiters it needs instead of building a syntax tree. For "MATCH (n:Person
// {name: 'Ann'})" the first colon is at 8, the label runs from 9 up to the space at 15, giving
// Person, and the braces give the filter name = Ann. Text after the closing brace is not looked
// at.
std::expected<GraphPattern, NodeError> parse_graph_query(std::string_view query) {
  const std::string_view t = utf8::trim_white_space(query);
  if (!starts_with_match(t)) return std::unexpected(unsupported(query));
  const std::size_t colon = t.find(':');
  if (colon == std::string_view::npos) return std::unexpected(unsupported(query));
  std::size_t end = colon + 1;
  while (end < t.size() && t[end] != ')' && t[end] != '{' && utf8::white_space_length(t, end) == 0) ++end;
  // No character between the colon and the first delimiter means an empty label, as in "MATCH
  // (n:)", which is refused because matching needs a label.
  if (end == colon + 1) return std::unexpected(unsupported(query));
  GraphPattern pattern{std::string(t.substr(colon + 1, end - colon - 1)), {}};

  // A '}' before the first '{' leaves the filter empty: the label alone decides.
  const std::size_t open = t.find('{'), close = t.find('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return pattern;
  // The body excludes both braces, so "{}" gives an empty body, skips the loop and leaves the
  // filter empty.
  std::string_view body = t.substr(open + 1, close - open - 1);
  while (!body.empty()) {
    const std::size_t comma = body.find(',');
    const std::string_view piece = body.substr(0, comma);
    // Without another comma the body becomes empty, which ends the loop after this last piece.
    body = comma == std::string_view::npos ? std::string_view() : body.substr(comma + 1);
    const std::size_t sep = piece.find(':');
    if (piece.empty() || sep == std::string_view::npos) continue;
    // Values are stored as text whatever they look like: {age: 30} yields the string "30", not a
    // number.
    pattern.filter.insert(unquote(piece.substr(0, sep)), Value(unquote(piece.substr(sep + 1))));
  }
  return pattern;
}

// Scans every node in position order and copies each hit into a new object, so the result stays
// valid after the lock is released. Labels must be equal byte for byte. The cost grows with the
// number of nodes, as labels have no index. The caller must hold lock_.
Value InMemoryGraphBackend::match_locked(std::string_view label, const ValueMap& filter) const {
  ValueArray found;
  for (const NodeRecord& node : nodes_) {
    if (std::find(node.labels.begin(), node.labels.end(), label) == node.labels.end()) continue;
    // All entries must hold: a property the node lacks fails the match, while an empty filter
    // accepts every node carrying the label.
    const bool fits = std::all_of(filter.begin(), filter.end(), [&](const auto& entry) {
      const Value* v = node.properties.get(entry.first.view());
      return v && *v == entry.second;
    });
    if (!fits) continue;
    ValueArray labels;
    labels.reserve(node.labels.size());
    for (const std::string& l : node.labels) labels.emplace_back(l);
    ValueMap object;
    object.insert("id", Value(node.id));
    object.insert("labels", Value(std::move(labels)));
    object.insert("properties", Value(node.properties));
    found.emplace_back(std::move(object));
  }
  return Value(std::move(found));
}

// Parsing touches no shared state, so it runs before the lock is taken and a malformed query never
// holds up other callers.
std::expected<Value, NodeError> InMemoryGraphBackend::query(std::string_view text) {
  auto pattern = parse_graph_query(text);
  if (!pattern) return std::unexpected(std::move(pattern.error()));
  const std::lock_guard guard(lock_);
  return match_locked(pattern->label, pattern->filter);
}

std::expected<Value, NodeError> InMemoryGraphBackend::match_nodes(std::string_view label, const ValueMap& filter) {
  const std::lock_guard guard(lock_);
  return match_locked(label, filter);
}

std::expected<Value, NodeError> InMemoryGraphBackend::create_node(std::vector<std::string> labels, ValueMap properties) {
  const std::lock_guard guard(lock_);
  // Checked before the cast below, so the new position always fits in 32 bits.
  if (nodes_.size() >= kMaxPositions) return std::unexpected(failed("graph is full: ", "no node position left"));
  std::string id = "node_";
  // Ids come from a counter that only grows, not from the position, so an id is not given out
  // again after its node is deleted. If node_2 is deleted and two nodes had been created, the next
  // one is node_3.
  id += std::to_string(next_id_);
  const auto position = static_cast<std::uint32_t>(nodes_.size());
  nodes_.push_back(NodeRecord{id, std::move(labels), std::move(properties), {}, {}});
  index_.emplace(id, position);
  ++next_id_;
  return Value(std::move(id));
}

// Both ends must already exist; either lookup failing returns an error before anything is changed.
// The two ids may be the same, which makes a self-loop listed in both outgoing and incoming of one
// node. Repeating a call adds a second, separate relationship.
std::expected<Value, NodeError> InMemoryGraphBackend::create_relationship(std::string_view source,
                                                                          std::string_view target,
                                                                          std::string relationship_type,
                                                                          ValueMap properties) {
  const std::lock_guard guard(lock_);
  const auto from = index_.find(source);
  if (from == index_.end()) return std::unexpected(failed("source node not found: ", source));
  const auto to = index_.find(target);
  if (to == index_.end()) return std::unexpected(failed("target node not found: ", target));
  if (relationships_.size() >= kMaxPositions)
    return std::unexpected(failed("graph is full: ", "no relationship position left"));
  const auto position = static_cast<std::uint32_t>(relationships_.size());
  NodeRecord& s = nodes_[from->second];
  NodeRecord& t = nodes_[to->second];
  // Reserve both list slots first so a failed allocation leaves no half-linked record.
  s.outgoing.reserve(s.outgoing.size() + 1);
  t.incoming.reserve(t.incoming.size() + 1);
  // The record's position was taken from the size before this append, so it is the slot the record
  // lands in, and both list entries below point to it.
  relationships_.push_back(RelationshipRecord{std::move(relationship_type), std::move(properties), from->second, to->second});
  s.outgoing.push_back(position);
  t.incoming.push_back(position);
  return Value(true);
}

// Unlinks the relationship and moves the last one into its slot.
void InMemoryGraphBackend::remove_relationship_locked(std::uint32_t position) {
  auto unlink = [](std::vector<std::uint32_t>& list, std::uint32_t r) {
    if (auto it = std::find(list.begin(), list.end(), r); it != list.end()) list.erase(it);
  };
  auto relink = [](std::vector<std::uint32_t>& list, std::uint32_t from, std::uint32_t to) {
    std::replace(list.begin(), list.end(), from, to);
  };
  // This reference is read only before the slot is overwritten further down; after that it would
  // describe the moved relationship.
  const RelationshipRecord& gone = relationships_[position];
  unlink(nodes_[gone.source].outgoing, position);
  unlink(nodes_[gone.target].incoming, position);
  const auto last = static_cast<std::uint32_t>(relationships_.size() - 1);
  // The last relationship changes its number, so the lists of both its ends must be renumbered.
  // With five relationships, removing position 1 moves the one at 4 into slot 1 and turns the 4 in
  // those lists into 1. When the removed one is itself last, the pop alone is enough.
  if (position != last) {
    RelationshipRecord& moved = relationships_[last];
    relink(nodes_[moved.source].outgoing, last, position);
    relink(nodes_[moved.target].incoming, last, position);
    relationships_[position] = std::move(moved);
  }
  relationships_.pop_back();
}

// Removes the node together with every relationship that touches it, then closes the gap with the
// last node. Relationships go first, while the positions they store still name the right nodes.
std::expected<Value, NodeError> InMemoryGraphBackend::delete_node(std::string_view id) {
  const std::lock_guard guard(lock_);
  const auto found = index_.find(id);
  if (found == index_.end()) return std::unexpected(failed("node not found: ", id));
  // Copied out because erasing the index entry on the next line invalidates the iterator.
  const std::uint32_t position = found->second;
  index_.erase(found);

  // Highest positions first: the relationship moved into a freed slot is then never one
  // still waiting to be removed. A self-loop sits in both lists.
  std::vector<std::uint32_t> touching = nodes_[position].outgoing;
  touching.insert(touching.end(), nodes_[position].incoming.begin(), nodes_[position].incoming.end());
  std::sort(touching.begin(), touching.end(), std::greater<>());
  touching.erase(std::unique(touching.begin(), touching.end()), touching.end());
  // The loop walks a copy, since each call edits the node's own lists. With relationships 0 to 3
  // and 1 and 3 to remove, 3 is popped first, then 2 moves into slot 1. In ascending order, 3
  // would have moved into slot 1 and position 3 would no longer exist.
  for (const std::uint32_t r : touching) remove_relationship_locked(r);

  const auto last = static_cast<std::uint32_t>(nodes_.size() - 1);
  if (position != last) {
    NodeRecord& moved = nodes_[last];
    // Everything that stores the moved node's old position is rewritten: the source of its
    // outgoing relationships, the target of its incoming ones and its index entry. A self-loop is
    // in both lists and so gets both ends updated.
    for (const std::uint32_t r : moved.outgoing) relationships_[r].source = position;
    for (const std::uint32_t r : moved.incoming) relationships_[r].target = position;
    // Must come before the move below, which leaves moved.id unusable as a lookup key.
    index_.find(moved.id)->second = position;
    nodes_[position] = std::move(moved);
  }
  nodes_.pop_back();
  return Value(true);
}

std::size_t InMemoryGraphBackend::node_count() const {
  const std::lock_guard guard(lock_);
  return nodes_.size();
}

std::size_t InMemoryGraphBackend::relationship_count() const {
  const std::lock_guard guard(lock_);
  return relationships_.size();
}

core::NodeMetadata GraphDatabaseNode::metadata() {
  // Metadata lists the parameters without their descriptions, whereas the constructor passes them
  // in full.
  return library_metadata("GraphDatabaseNode", "Execute graph database operations (create, query, delete nodes and relationships)",
                          "graph_db", without_descriptions(node_inputs()), without_descriptions(node_outputs()),
                          {"graph", "database", "neo4j", "cypher"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> GraphDatabaseNode::create(
    ValueMap, std::shared_ptr<InMemoryGraphBackend> backend) {
  return std::make_unique<GraphDatabaseNode>(std::move(backend));
}

GraphDatabaseNode::GraphDatabaseNode(std::shared_ptr<InMemoryGraphBackend> backend)
    : LibraryNode(node_inputs(), node_outputs()), backend_(std::move(backend)) {}

// Inputs are checked one by one in a fixed order, so only the first missing one is reported, and
// always before the backend is called. The method is const, yet it can change the graph, because
// it works through the shared backend pointer.
std::expected<ValueMap, NodeError> GraphDatabaseNode::execute(const core::ExecutionContext&, ValueMap inputs) const {
  auto operation = text_of(inputs.get("operation"));
  if (!operation) return std::unexpected(NodeError::missing_input("operation"));
  // Anything other than an object counts as no properties. Only the two create operations call
  // this, so the others make no copy.
  auto properties = [&]() -> ValueMap {
    const Value* v = inputs.get("properties");
    const ValueMap* map = v ? v->as_object() : nullptr;
    return map ? *map : ValueMap();
  };
  const std::string& op = *operation;
  if (op == "query") {
    auto text = text_of(inputs.get("query"));
    if (!text) return std::unexpected(NodeError::missing_input("query"));
    auto found = backend_->query(*text);
    if (!found) return std::unexpected(std::move(found.error()));
    return list_outputs(std::move(*found));
  }
  if (op == "create_node") {
    const Value* given = inputs.get("labels");
    const ValueArray* list = given ? given->as_array() : nullptr;
    // The array must be present but may be empty. Elements that are not strings are skipped below,
    // so a node can end up without labels, and a label match then never finds it.
    if (!list) return std::unexpected(NodeError::missing_input("labels"));
    std::vector<std::string> labels;
    labels.reserve(list->size());
    for (const Value& l : *list)
      if (l.is_string()) labels.emplace_back(l.string_unchecked().view());
    auto id = backend_->create_node(std::move(labels), properties());
    if (!id) return std::unexpected(std::move(id.error()));
    ValueMap out = counted_result(Value(), 1);
    out.insert("node_id", std::move(*id));
    return out;
  }
  if (op == "create_relationship") {
    auto from = text_of(inputs.get("from_id"));
    if (!from) return std::unexpected(NodeError::missing_input("from_id"));
    auto to = text_of(inputs.get("to_id"));
    if (!to) return std::unexpected(NodeError::missing_input("to_id"));
    auto type = text_of(inputs.get("relationship_type"));
    if (!type) return std::unexpected(NodeError::missing_input("relationship_type"));
    auto done = backend_->create_relationship(*from, *to, std::move(*type), properties());
    if (!done) return std::unexpected(std::move(done.error()));
    return counted_result(std::move(*done), 1);
  }
  if (op == "delete_node") {
    auto id = text_of(inputs.get("node_id"));
    if (!id) return std::unexpected(NodeError::missing_input("node_id"));
    auto done = backend_->delete_node(*id);
    if (!done) return std::unexpected(std::move(done.error()));
    return counted_result(std::move(*done), 1);
  }
  if (op == "match") {
    const Value* given = inputs.get("labels");
    const ValueArray* list = given ? given->as_array() : nullptr;
    // Matching uses the first label only, so that one has to be a string; further labels are
    // ignored.
    if (!list || list->empty() || !list->front().is_string()) return std::unexpected(NodeError::missing_input("labels"));
    const Value* f = inputs.get("filter");
    const ValueMap* filter = f ? f->as_object() : nullptr;
    auto found = backend_->match_nodes(list->front().string_unchecked().view(), filter ? *filter : ValueMap());
    if (!found) return std::unexpected(std::move(found.error()));
    return list_outputs(std::move(*found));
  }
  return std::unexpected(NodeError::invalid_input("operation", "query, create_node, create_relationship, delete_node, or match", op));
}

void register_graph_database_node(core::NodeRegistry& registry) {
  // Each call makes a new graph, so registries filled by separate calls do not see each other's
  // nodes.
  register_backend_node<GraphDatabaseNode>(registry, std::make_shared<InMemoryGraphBackend>());
}

}  // namespace rudivir::nodes::data
