/*
 * Provides an in-memory document store with a small query language and the node that exposes it.
 * The node checks its inputs, picks a backend call by operation name and wraps the outcome with a
 * count. The backend hashes a collection name to a shard and works under that shard's lock, shared
 * for reads and exclusive for changes. One filter matcher decides which documents are found,
 * counted, updated, removed or passed on by a pipeline's match stage. Aggregation copies the
 * collection first and then runs its stages on the copy without a lock.
 */
#include "nodes/data/document_store.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <utility>

#include <re2/re2.h>

#include "core/uuid.h"
#include "nodes/data/params.h"

namespace rudivir::nodes::data {

namespace {

using core::NodeError;
using core::Value;
using core::ValueArray;
using core::ValueMap;
using Kind = core::ParamType::Kind;


// -1, 0, 1 for comparable pairs (numbers, strings); nothing otherwise or with a NaN.
std::optional<int> compare(const Value& a, const Value& b) {
  if (is_number(a) && is_number(b)) {
    const double x = number_value(a), y = number_value(b);
    if (std::isnan(x) || std::isnan(y)) return std::nullopt;
    // NaN was excluded above, so when neither value is smaller they are equal.
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (a.is_string() && b.is_string()) {
    // string_view::compare promises only a sign, so it is reduced to -1, 0 or 1.
    const int c = a.string_unchecked().view().compare(b.string_unchecked().view());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return std::nullopt;
}

// `v` is null when the document lacks the field. Only `$ne` holds then, and an unknown operator
// never holds, so a filter using one matches nothing.
bool operator_holds(std::string_view op, const Value* v, const Value& operand) {
  if (op == "$eq") return v && *v == operand;
  if (op == "$ne") return !v || !(*v == operand);
  if (op == "$gt" || op == "$gte" || op == "$lt" || op == "$lte") {
    if (!v) return false;
    auto c = compare(*v, operand);
    // Values that can't be compared fail all four operators: a stored "7" is neither `$gt` nor
    // `$lte` the number 5.
    if (!c) return false;
    if (op == "$gt") return *c > 0;
    if (op == "$gte") return *c >= 0;
    if (op == "$lt") return *c < 0;
    return *c <= 0;
  }
  if (op == "$in") {
    const ValueArray* list = operand.as_array();
    // An operand that isn't an array matches nothing.
    return v && list && std::any_of(list->begin(), list->end(), [&](const Value& e) { return e == *v; });
  }
  if (op == "$regex") {
    if (!v || !v->is_string() || !operand.is_string()) return false;
    // Quiet stops RE2 from logging a bad pattern, which then simply doesn't match. PartialMatch
    // isn't anchored, so "b+" matches "abc"; a pattern needs ^ and $ to cover the whole string.
    const RE2 re(operand.string_unchecked().view(), RE2::Quiet);
    return re.ok() && RE2::PartialMatch(v->string_unchecked().view(), re);
  }
  return false;
}

std::vector<core::ParamDef> node_inputs() {
  return {make_param("operation", Kind::String, "Operation: insert, find, update, delete, aggregate, count", true),
          make_param("collection", Kind::String, "Target collection name", true),
          make_param("document", Kind::Object, "Document to insert"),
          make_param("filter", Kind::Object, "Query filter"),
          make_param("update", Kind::Object, "Fields to update"),
          make_param("pipeline", core::ParamType::array_of(Kind::Object), "Aggregation pipeline stages")};
}
std::vector<core::ParamDef> node_outputs() {
  return {make_param("result", Kind::Any, "Query/operation result"),
          make_param("success", Kind::Boolean, "Whether the operation succeeded"),
          make_param("count", Kind::Integer, "Number of affected/returned documents"),
          make_param("document_id", Kind::String, "ID of the inserted document")};
}

}  // namespace

// All conditions must hold, so an empty filter matches every document. With {"age": {"$gte": 18,
// "$lt": 65}} an age of 30 passes, while 65 fails on `$lt`.
bool matches_filter(const ValueMap& document, const ValueMap& filter) {
  for (const auto& [name, condition] : filter) {
    const Value* v = document.get(name.view());
    const ValueMap* ops = condition.as_object();
    // A single key starting with "$" makes the whole object a set of operators, so a plain key
    // next to it is treated as an unknown operator and the match fails. An object without such
    // keys, the empty one included, is compared for equality.
    const bool is_ops = ops && std::any_of(ops->begin(), ops->end(),
                                           [](const auto& e) { return e.first.view().starts_with('$'); });
    if (is_ops) {
      for (const auto& [op, operand] : *ops)
        if (!operator_holds(op.view(), v, operand)) return false;
    } else if (!v || !(*v == condition)) {
      return false;
    }
  }
  return true;
}

InMemoryDocumentBackend::Shard& InMemoryDocumentBackend::shard(std::string_view name) {
  return shards_[std::hash<std::string_view>{}(name) % kShards];
}
const InMemoryDocumentBackend::Shard& InMemoryDocumentBackend::shard(std::string_view name) const {
  // Must use the same formula as the non-const overload, or reads would look in a different shard
  // from the one writes use.
  return shards_[std::hash<std::string_view>{}(name) % kShards];
}

std::string InMemoryDocumentBackend::insert(std::string_view collection, ValueMap document) {
  auto uuid = core::Uuid::new_v4();
  std::string id = uuid ? uuid->hyphenated() : std::string();
  // Done on this method's own copy and before locking, so the caller's document stays unchanged.
  document.insert("_id", Value(id));
  Shard& s = shard(collection);
  std::unique_lock guard(s.lock);
  // Creates the collection on its first insert. The other methods look it up with `find`, so
  // querying an unknown name doesn't create an empty collection.
  s.collections[std::string(collection)].push_back(std::move(document));
  return id;
}

std::vector<ValueMap> InMemoryDocumentBackend::find(std::string_view collection, const ValueMap& filter) const {
  const Shard& s = shard(collection);
  // Held while matching documents are copied, so the returned ones stay valid whatever happens to
  // the collection afterwards.
  std::shared_lock guard(s.lock);
  std::vector<ValueMap> out;
  if (auto it = s.collections.find(std::string(collection)); it != s.collections.end())
    for (const ValueMap& d : it->second)
      if (matches_filter(d, filter)) out.push_back(d);
  return out;
}

std::uint64_t InMemoryDocumentBackend::count(std::string_view collection, const ValueMap& filter) const {
  const Shard& s = shard(collection);
  std::shared_lock guard(s.lock);
  auto it = s.collections.find(std::string(collection));
  if (it == s.collections.end()) return 0;
  return static_cast<std::uint64_t>(
      std::count_if(it->second.begin(), it->second.end(), [&](const ValueMap& d) { return matches_filter(d, filter); }));
}

std::uint64_t InMemoryDocumentBackend::update(std::string_view collection, const ValueMap& filter,
                                              const ValueMap& update) {
  Shard& s = shard(collection);
  // Exclusive over both matching and writing, so no reader sees a document with only some of its
  // fields changed.
  std::unique_lock guard(s.lock);
  auto it = s.collections.find(std::string(collection));
  if (it == s.collections.end()) return 0;
  std::uint64_t n = 0;
  for (ValueMap& d : it->second) {
    if (!matches_filter(d, filter)) continue;
    // Counts matched documents, even if the new values equal the old ones. The match is tested
    // before any field of that document is written.
    ++n;
    for (const auto& [field, value] : update) d.insert(field, value);
  }
  return n;
}

std::uint64_t InMemoryDocumentBackend::remove(std::string_view collection, const ValueMap& filter) {
  Shard& s = shard(collection);
  std::unique_lock guard(s.lock);
  auto it = s.collections.find(std::string(collection));
  if (it == s.collections.end()) return 0;
  auto& docs = it->second;
  // Moves the documents to keep to the front in their original order. With 5 documents and 2
  // matches, `kept` points at index 3 and n is 2; n is taken before the erase, which invalidates
  // the iterators.
  const auto kept = std::stable_partition(docs.begin(), docs.end(), [&](const ValueMap& d) { return !matches_filter(d, filter); });
  const auto n = static_cast<std::uint64_t>(docs.end() - kept);
  docs.erase(kept, docs.end());
  return n;
}

ValueArray InMemoryDocumentBackend::aggregate(std::string_view collection, const std::vector<ValueMap>& pipeline) const {
  // `find` has released its lock when it returns, so later changes to the collection don't affect
  // the pipeline.
  std::vector<ValueMap> docs = find(collection, ValueMap());
  for (const ValueMap& stage : pipeline) {
    // Exactly one branch runs per stage. If a stage holds several operators, the first in the
    // order of these branches is used and the rest are ignored; a stage that fits no branch leaves
    // the documents as they are.
    if (const Value* m = stage.get("$match"); m && m->is_object()) {
      std::erase_if(docs, [&](const ValueMap& d) { return !matches_filter(d, m->object_unchecked()); });
    } else if (const Value* g = stage.get("$group"); g && g->is_object()) {
      std::string field = "_id";
      if (const Value* id = g->object_unchecked().get("_id"); id && id->is_string()) {
        std::string_view f = id->string_unchecked().view();
        // Field references may be written with or without the dollar sign, so "$city" and "city"
        // group alike.
        if (f.starts_with('$')) f.remove_prefix(1);
        field = std::string(f);
      }
      std::map<std::string, std::int64_t> groups;
      for (const ValueMap& d : docs) {
        const Value* v = d.get(field);
        // Documents whose field is missing or isn't a string share the "null" group. Cities
        // "Oslo", "Oslo" and none give Oslo 2 and null 1.
        ++groups[v && v->is_string() ? std::string(v->string_unchecked().view()) : std::string("null")];
      }
      docs.clear();
      // std::map iterates in key order, so the groups come out sorted by name.
      for (const auto& [key, n] : groups) {
        ValueMap out;
        out.insert("_id", Value(key));
        out.insert("count", Value(n));
        docs.push_back(std::move(out));
      }
    } else if (const Value* s = stage.get("$sort"); s && s->is_object()) {
      // The next line dereferences begin(), which an empty object doesn't allow.
      if (s->object_unchecked().empty()) continue;
      // Only the first key of the stage is used for sorting. A negative integer means descending;
      // anything else means ascending.
      const auto& [name, direction] = *s->object_unchecked().begin();
      const bool descending = direction.is_integer() && direction.integer_unchecked() < 0;
      const std::string field(name.view());
      // A total order keeps the stable sort well defined: documents without a number or
      // string (or with a NaN) first, then numbers, then strings.
      auto rank = [&](const ValueMap& d) -> int {
        const Value* v = d.get(field);
        if (!v) return 0;
        if (is_number(*v)) return std::isnan(number_value(*v)) ? 0 : 1;
        return v->is_string() ? 2 : 0;
      };
      auto less = [&](const ValueMap& a, const ValueMap& b) {
        const int ra = rank(a), rb = rank(b);
        if (ra != rb) return ra < rb;
        // Documents without a sortable value are equal to one another, so the stable sort keeps
        // their order.
        if (ra == 0) return false;
        // Equal non-zero ranks mean two numbers that aren't NaN or two strings, so both fields
        // exist and `compare` always gives a result. A change to `rank` must keep this true.
        return *compare(*a.get(field), *b.get(field)) < 0;
      };
      // Swapping the arguments, rather than reversing the output, keeps ties in their original
      // order. It also puts documents without a sortable value last.
      if (descending) std::stable_sort(docs.begin(), docs.end(), [&](const auto& a, const auto& b) { return less(b, a); });
      else std::stable_sort(docs.begin(), docs.end(), less);
    } else if (const Value* l = stage.get("$limit"); l && l->is_integer()) {
      const std::int64_t n = l->integer_unchecked();
      // The sign is tested before the cast, as a negative number would become a huge size. The
      // minimum keeps resize from adding empty documents: a limit of 10 on 3 documents leaves 3.
      docs.resize(n < 1 ? 0 : std::min<std::size_t>(docs.size(), static_cast<std::size_t>(n)));
    } else if (const Value* c = stage.get("$count"); c && c->is_string()) {
      ValueMap out;
      // The size is read before the documents are replaced. {"$count": "total"} on 7 documents
      // leaves the single document {"total": 7}, which is also what later stages see.
      out.insert(c->string_unchecked().view(), Value(docs.size()));
      docs.assign(1, std::move(out));
    }
  }
  ValueArray out;
  out.reserve(docs.size());
  for (ValueMap& d : docs) out.emplace_back(std::move(d));
  return out;
}

core::NodeMetadata DocumentStoreNode::metadata() {
  return library_metadata("DocumentStoreNode", "Execute document database operations (insert, find, update, delete, aggregate)",
                          "document_store", without_descriptions(node_inputs()), without_descriptions(node_outputs()),
                          {"document", "database", "mongodb", "nosql"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> DocumentStoreNode::create(
    ValueMap, std::shared_ptr<InMemoryDocumentBackend> backend) {
  return std::make_unique<DocumentStoreNode>(std::move(backend));
}

DocumentStoreNode::DocumentStoreNode(std::shared_ptr<InMemoryDocumentBackend> backend)
    : LibraryNode(node_inputs(), node_outputs()), backend_(std::move(backend)) {}

std::expected<ValueMap, NodeError> DocumentStoreNode::execute(const core::ExecutionContext&, ValueMap inputs) const {
  auto operation = text_of(inputs.get("operation"));
  if (!operation) return std::unexpected(NodeError::missing_input("operation"));
  auto collection = text_of(inputs.get("collection"));
  if (!collection) return std::unexpected(NodeError::missing_input("collection"));
  // Gives null both for an absent input and for one that isn't an object, so a wrongly typed
  // filter is treated like a missing one.
  auto object = [&](std::string_view name) -> const ValueMap* {
    const Value* v = inputs.get(name);
    return v ? v->as_object() : nullptr;
  };
  // Stands in for an omitted filter in `find` and `count`, which then cover the whole collection.
  const ValueMap empty;
  const std::string& op = *operation;
  if (op == "insert") {
    const ValueMap* document = object("document");
    if (!document) return std::unexpected(NodeError::missing_input("document"));
    ValueMap out = counted_result(Value(), 1);
    out.insert("document_id", Value(backend_->insert(*collection, *document)));
    return out;
  }
  if (op == "find") {
    const ValueMap* filter = object("filter");
    auto docs = backend_->find(*collection, filter ? *filter : empty);
    const std::uint64_t n = docs.size();
    ValueArray result;
    result.reserve(docs.size());
    for (ValueMap& d : docs) result.emplace_back(std::move(d));
    return counted_result(Value(std::move(result)), n);
  }
  if (op == "count") {
    const ValueMap* filter = object("filter");
    const std::uint64_t n = backend_->count(*collection, filter ? *filter : empty);
    return counted_result(Value(n), n);
  }
  if (op == "update") {
    const ValueMap* filter = object("filter");
    // Unlike the read operations, update and delete insist on a filter, so leaving it out can't
    // change every document. Passing {} explicitly does select them all.
    if (!filter) return std::unexpected(NodeError::missing_input("filter"));
    const ValueMap* update = object("update");
    if (!update) return std::unexpected(NodeError::missing_input("update"));
    return counted_result(Value(), backend_->update(*collection, *filter, *update));
  }
  if (op == "delete") {
    const ValueMap* filter = object("filter");
    if (!filter) return std::unexpected(NodeError::missing_input("filter"));
    return counted_result(Value(), backend_->remove(*collection, *filter));
  }
  if (op == "aggregate") {
    const Value* pipeline = inputs.get("pipeline");
    if (!pipeline || !pipeline->is_array()) return std::unexpected(NodeError::missing_input("pipeline"));
    std::vector<ValueMap> stages;
    // Entries that aren't objects are dropped and the remaining stages keep their order.
    for (const Value& s : pipeline->array_unchecked())
      if (s.is_object()) stages.push_back(s.object_unchecked());
    ValueArray result = backend_->aggregate(*collection, stages);
    // Taken first because the next line moves `result` away in the same call that uses the count.
    const std::uint64_t n = result.size();
    return counted_result(Value(std::move(result)), n);
  }
  return std::unexpected(NodeError::invalid_input("operation", "insert, find, update, delete, count, or aggregate", op));
}

// Creates one backend and hands it to the registration. Nodes hold it through a shared_ptr, so
// those given the same pointer work on the same collections, and the data lives until the last
// holder is gone.
void register_document_store_node(core::NodeRegistry& registry) {
  register_backend_node<DocumentStoreNode>(registry, std::make_shared<InMemoryDocumentBackend>());
}

}  // namespace rudivir::nodes::data
