/*
 * Builds, copies, measures and serialises trees of termination conditions. Reading starts in
 * JsonCodec::read, which picks the object or the array form from the first character; both forms
 * work out the kind and let read_content decode the arguments, which comes back to the codec for
 * nested conditions. Writing goes through write_condition, which visits the active alternative,
 * recurses into children and produces the object form only. Kind, the variant's alternatives and
 * kTags must keep one common order, because indexes are cast directly to kinds.
 */
#include "core/termination.h"

#include <array>
#include <optional>

#include "core/debug_text.h"
#include "core/termination_json.h"

namespace rudivir::core {

std::string_view compare_op_name(CompareOp op) noexcept {
  switch (op) {
    case CompareOp::Eq: return "eq";
    case CompareOp::Ne: return "ne";
    case CompareOp::Gt: return "gt";
    case CompareOp::Ge: return "ge";
    case CompareOp::Lt: return "lt";
    case CompareOp::Le: return "le";
    case CompareOp::Contains: return "contains";
    case CompareOp::InList: return "in_list";
  }
  // Reached only by a value outside the enumerators, since the switch returns for each of them.
  return "eq";
}

// The writer takes its tag from here while the reader looks tags up in kTags, so the spellings in
// both places must agree or written text could not be read back.
std::string_view termination_kind_name(TerminationCondition::Kind kind) noexcept {
  switch (kind) {
    case TerminationCondition::Kind::FieldCompare: return "field_compare";
    case TerminationCondition::Kind::Converged: return "converged";
    case TerminationCondition::Kind::Timeout: return "timeout";
    case TerminationCondition::Kind::All: return "all";
    case TerminationCondition::Kind::Any: return "any";
    case TerminationCondition::Kind::Not: return "not";
    case TerminationCondition::Kind::Callback: return "callback";
  }
  return "timeout";
}

// ---------------------------------------------------------------------------------

TerminationCondition::Not::Not(TerminationCondition child)
    : child_(std::make_unique<TerminationCondition>(std::move(child))) {}
// Copies the whole subtree, so the two objects share no child. The source must still hold its
// child, which a moved-from Not does not.
TerminationCondition::Not::Not(const Not& other)
    : child_(std::make_unique<TerminationCondition>(*other.child_)) {}
TerminationCondition::Not& TerminationCondition::Not::operator=(const Not& other) {
  // The new child is complete before the old one is released. That keeps the assignment valid when
  // other lies inside this object's own subtree, and leaves this object unchanged if the copy
  // throws.
  if (this != &other) child_ = std::make_unique<TerminationCondition>(*other.child_);
  return *this;
}
// Defaulted here and not in the class body, because destroying the unique_ptr needs
// TerminationCondition to be a complete type.
TerminationCondition::Not::~Not() = default;

bool operator==(const TerminationCondition::Not& a, const TerminationCondition::Not& b) {
  // A moved-from Not holds no child.
  if (!a.child_ || !b.child_) return a.child_ == b.child_;
  // Both children exist at this point, so the subtrees are compared by content and not by address.
  return *a.child_ == *b.child_;
}

TerminationCondition TerminationCondition::field_compare(std::string_view node,
                                                         std::string_view path, CompareOp op,
                                                         Value value) {
  return FieldCompare{SharedText(node), SharedText(path), op, std::move(value)};
}
TerminationCondition TerminationCondition::converged(std::string_view node, std::string_view path,
                                                     double tolerance, std::uint32_t window) {
  return Converged{SharedText(node), SharedText(path), tolerance, window};
}
TerminationCondition TerminationCondition::timeout(std::uint64_t elapsed_ms) {
  return Timeout{elapsed_ms};
}
TerminationCondition TerminationCondition::all(std::vector<TerminationCondition> children) {
  return All{std::move(children)};
}
TerminationCondition TerminationCondition::any(std::vector<TerminationCondition> children) {
  return Any{std::move(children)};
}
// The word not is reserved in C++, so this factory cannot share the name of its JSON tag.
TerminationCondition TerminationCondition::negate(TerminationCondition child) {
  return Not(std::move(child));
}
TerminationCondition TerminationCondition::callback(std::string_view name) {
  return Callback{SharedText(name)};
}

std::size_t TerminationCondition::depth() const {
  // Iterative, so a deep tree built in code cannot exhaust the stack.
  std::size_t deepest = 0;
  // Each entry pairs a node with its level, starting at 1 for the root. A not around an all with
  // two timeouts gives levels 1, 2, 3 and 3, so the result is 3; an all without children counts as
  // a leaf.
  std::vector<std::pair<const TerminationCondition*, std::size_t>> stack{{this, 1}};
  while (!stack.empty()) {
    // Copied out by value, since the pop and the pushes below would leave a reference into the
    // vector dangling.
    const auto [c, d] = stack.back();
    stack.pop_back();
    if (d > deepest) deepest = d;
    if (const auto* all = c->get_if<All>()) {
      for (const auto& child : all->children) stack.emplace_back(&child, d + 1);
    } else if (const auto* any = c->get_if<Any>()) {
      for (const auto& child : any->children) stack.emplace_back(&child, d + 1);
    } else if (const auto* negated = c->get_if<Not>()) {
      stack.emplace_back(&negated->child(), d + 1);
    }
  }
  return deepest;
}

// ---------------------------------------------------------------------------------
// Record descriptions of the struct-like variants (their args objects refuse unknown keys)

template <>
struct RecordTraits<TerminationCondition::FieldCompare> {
  static constexpr std::string_view name = "TerminationCondition::FieldCompare";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::make_tuple(
      field("node", &TerminationCondition::FieldCompare::node),
      field("path", &TerminationCondition::FieldCompare::path),
      field("op", &TerminationCondition::FieldCompare::op),
      field("value", &TerminationCondition::FieldCompare::value));
};
template <>
struct RecordTraits<TerminationCondition::Converged> {
  static constexpr std::string_view name = "TerminationCondition::Converged";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::make_tuple(
      field("node", &TerminationCondition::Converged::node),
      field("path", &TerminationCondition::Converged::path),
      field("tolerance", &TerminationCondition::Converged::tolerance),
      field("window", &TerminationCondition::Converged::window));
};
template <>
struct RecordTraits<TerminationCondition::Timeout> {
  static constexpr std::string_view name = "TerminationCondition::Timeout";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields =
      std::make_tuple(field("elapsed_ms", &TerminationCondition::Timeout::elapsed_ms));
};
template <>
struct RecordTraits<TerminationCondition::Callback> {
  static constexpr std::string_view name = "TerminationCondition::Callback";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields =
      std::make_tuple(field("name", &TerminationCondition::Callback::name));
};

namespace {

constexpr std::string_view kExpected = "adjacently tagged enum TerminationCondition";
constexpr std::string_view kTagKey = "kind";
constexpr std::string_view kContentKey = "args";
// Positions matter: an index found here is cast to Kind, so a new tag must sit at the place its
// enumerator has. For example, "not" is at index 5, which is Kind::Not.
constexpr std::array<std::string_view, 7> kTags{"field_compare", "converged", "timeout", "all",
                                                "any",           "not",       "callback"};

// The args object of a struct-like variant.
template <class Alt>
JsonResult read_struct_content(JsonReader& r, std::string_view variant, TerminationCondition& out) {
  const int c = r.peek();
  if (c != '{') {
    // A negative peek means the input has ended, which is reported as an unfinished value and not
    // as a wrong type.
    if (c < 0) return std::unexpected(r.peek_error(JsonSyntax::EofWhileParsingValue));
    return std::unexpected(
        r.invalid_type(std::string("struct variant TerminationCondition::") + std::string(variant)));
  }
  if (auto d = r.enter(); !d) return d;
  r.bump();
  // The fields are read into a local object, so out changes only after the whole args object has
  // been read.
  Alt alt{};
  if (auto res = internal::read_record_fields_map(r, alt); !res) return res;
  out = TerminationCondition(std::move(alt));
  return {};
}

// Decodes the args value for a kind that is already known, which is why both callers must settle
// the kind first. The four struct-like kinds expect an object, all and any expect an array of
// conditions, and not expects a single condition.
JsonResult read_content(JsonReader& r, TerminationCondition::Kind kind, TerminationCondition& out) {
  using K = TerminationCondition::Kind;
  switch (kind) {
    case K::FieldCompare:
      return read_struct_content<TerminationCondition::FieldCompare>(r, "FieldCompare", out);
    case K::Converged:
      return read_struct_content<TerminationCondition::Converged>(r, "Converged", out);
    case K::Timeout: return read_struct_content<TerminationCondition::Timeout>(r, "Timeout", out);
    case K::Callback:
      return read_struct_content<TerminationCondition::Callback>(r, "Callback", out);
    case K::All:
    case K::Any: {
      std::vector<TerminationCondition> children;
      if (auto res = JsonCodec<std::vector<TerminationCondition>>::read(r, children); !res) return res;
      if (kind == K::All) {
        out = TerminationCondition::all(std::move(children));
      } else {
        out = TerminationCondition::any(std::move(children));
      }
      return {};
    }
    case K::Not: {
      TerminationCondition child;
      // The child is read through the codec, so it may use either form, whatever form the
      // enclosing condition has.
      if (auto res = JsonCodec<TerminationCondition>::read(r, child); !res) return res;
      out = TerminationCondition::negate(std::move(child));
      return {};
    }
  }
  return {};
}

// Accepts the two keys in either order. If "kind" comes first, the args are decoded directly from
// r; if "args" comes first, its position is noted, its text is skipped, and a second reader
// decodes it once the kind is known. Any other key, a repeated key or a missing key is an error.
JsonResult read_object_form(JsonReader& r, TerminationCondition& out) {
  if (auto d = r.enter(); !d) return d;
  r.bump();
  std::optional<TerminationCondition::Kind> kind;
  bool have_content = false;
  // "args" before "kind": where its text starts, read once the kind is known.
  std::optional<std::size_t> held_offset;
  int held_depth = 0;
  std::string scratch;
  bool first = true;
  for (;;) {
    auto more = r.next_key(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto key = r.parse_string(scratch);
    if (!key) return std::unexpected(std::move(key.error()));
    const bool is_tag = *key == kTagKey;
    // Other keys are refused here, before the colon and the value are looked at.
    if (!is_tag && *key != kContentKey) {
      std::string found = "string ";
      append_debug_str(found, *key);
      return std::unexpected(r.data_error(invalid_value_message(found, R"("kind" or "args")")));
    }
    // Each key has its own marker for having been seen: the kind itself, or have_content for the
    // args.
    if (is_tag ? kind.has_value() : have_content) {
      return std::unexpected(r.data_error(duplicate_field_message(is_tag ? kTagKey : kContentKey)));
    }
    if (auto c = r.parse_colon(); !c) return c;
    if (is_tag) {
      auto index = internal::read_variant_index(r, kTags);
      if (!index) return std::unexpected(std::move(index.error()));
      kind = static_cast<TerminationCondition::Kind>(*index);
      if (held_offset) {
        // The second reader runs over the same text from the noted offset. In
        // {"args":{"elapsed_ms":5},"kind":"timeout"} that offset is 8, the brace that opens the
        // args. It also receives the depth that remained there, so late decoding gets the same
        // nesting allowance as decoding in place.
        JsonReader held(r.text(), *held_offset, held_depth);
        if (auto res = read_content(held, *kind, out); !res) {
          return std::unexpected(r.relocate(std::move(res.error())));
        }
      }
    } else {
      // Set even when the args are only skipped, so that a second "args" is caught and the final
      // check for a missing key passes.
      have_content = true;
      if (kind) {
        if (auto res = read_content(r, *kind, out); !res) return res;
      } else {
        if (r.peek() < 0) return std::unexpected(r.peek_error(JsonSyntax::EofWhileParsingValue));
        held_offset = r.offset();
        held_depth = r.remaining_depth();
        // Moves r past the args so the loop can go on to "kind". Whether the args suit the kind is
        // not checked until that key arrives.
        if (auto skipped = r.raw_value(); !skipped) return std::unexpected(std::move(skipped.error()));
      }
    }
  }
  r.leave();
  if (auto e = r.end_map(); !e) return e;
  // The kind is checked first, so an empty object is reported as lacking "kind" and not "args".
  if (!kind) return std::unexpected(r.data_error(missing_field_message(kTagKey)));
  if (!have_content) return std::unexpected(r.data_error(missing_field_message(kContentKey)));
  return {};
}

// Reads the two-element form, such as ["timeout",{"elapsed_ms":5000}]. The tag has to come first,
// so no args need to be held back here.
JsonResult read_array_form(JsonReader& r, TerminationCondition& out) {
  if (auto d = r.enter(); !d) return d;
  r.bump();
  bool first = true;
  std::optional<TerminationCondition::Kind> kind;
  for (std::size_t i = 0; i < 2; ++i) {
    auto more = r.next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) {
      r.bump();
      r.leave();
      // At this point i is the number of elements found: 0 for an empty array, 1 when only the tag
      // is there.
      return std::unexpected(r.data_error(invalid_length_message(i, kExpected)));
    }
    if (i == 0) {
      const int c = r.peek();
      if (c != '"') return std::unexpected(r.invalid_type("variant identifier"));
      std::string scratch;
      auto tag = r.parse_string(scratch);
      if (!tag) return std::unexpected(std::move(tag.error()));
      const int index = internal::find_name(kTags, *tag);
      if (index < 0) return std::unexpected(r.data_error(unknown_variant_message(*tag, kTags)));
      kind = static_cast<TerminationCondition::Kind>(index);
    } else {
      // The kind is set by now, because the first round either stored it or returned an error.
      if (auto res = read_content(r, *kind, out); !res) return res;
    }
  }
  r.leave();
  return r.end_seq();
}

// Puts the kind before the args, so that text written here is read back directly, without the skip
// and second reader that read_object_form needs for the other order.
void write_condition(JsonWriter& w, const TerminationCondition& condition) {
  w.begin_object();
  w.key(kTagKey);
  w.string(termination_kind_name(condition.kind()));
  w.key(kContentKey);
  // Has one overload for each alternative of the variant; std::visit does not compile if an added
  // alternative is left without one.
  struct Args {
    JsonWriter& w;
    void operator()(const TerminationCondition::FieldCompare& c) const {
      write_json_value(w, c);
    }
    void operator()(const TerminationCondition::Converged& c) const {
      write_json_value(w, c);
    }
    void operator()(const TerminationCondition::Timeout& c) const {
      write_json_value(w, c);
    }
    void operator()(const TerminationCondition::All& c) const { children(c.children); }
    void operator()(const TerminationCondition::Any& c) const { children(c.children); }
    // The child becomes the args value itself, while all and any wrap theirs in an array, which is
    // written as [] when there are no children.
    void operator()(const TerminationCondition::Not& c) const { write_condition(w, c.child()); }
    void operator()(const TerminationCondition::Callback& c) const {
      write_json_value(w, c);
    }
    void children(const std::vector<TerminationCondition>& list) const {
      w.begin_array();
      for (const auto& child : list) write_condition(w, child);
      w.end_array();
    }
  };
  std::visit(Args{w}, condition.variant());
  w.end_object();
}

}  // namespace

// The first character decides the form. The array form is accepted on input even though the writer
// does not produce it, and out may already have been assigned when an error is returned, so
// callers should use it only on success.
JsonResult JsonCodec<TerminationCondition>::read(JsonReader& r, TerminationCondition& out) {
  const int c = r.peek();
  if (c == '{') return read_object_form(r, out);
  if (c == '[') return read_array_form(r, out);
  if (c < 0) return std::unexpected(r.peek_error(JsonSyntax::EofWhileParsingValue));
  return std::unexpected(r.invalid_type(kExpected));
}

void JsonCodec<TerminationCondition>::write(JsonWriter& w, const TerminationCondition& v) {
  write_condition(w, v);
}

void TerminationCondition::write_json(std::string& out) const {
  JsonWriter w(out);
  write_condition(w, *this);
}

std::string TerminationCondition::to_json() const {
  std::string out;
  write_json(out);
  return out;
}

std::expected<TerminationCondition, JsonError> TerminationCondition::from_json(
    std::string_view text) {
  return record_from_json<TerminationCondition>(text);
}

}  // namespace rudivir::core
