// Evaluation of a FilterExpression over any record representation. The semantics live
// here once; a record representation supplies an access object that reads its values
// (kinds, object members, array elements, scalars), so records are examined in place,
// without being converted to Value first. The nodes library instantiates it for Value;
// the Python binding instantiates it for the caller's Python objects.
//
// An access object A provides:
//   A::Ref                      a cheap handle to one value; a default-constructed Ref
//                               (null) means "absent"
//   A::Held                     keeps the value behind a Ref alive while it is examined
//                               (may be the Ref itself where values cannot go away)
//   Ref ref(const Held&)        the handle inside
//   Held hold(Ref)              keeps a value alive
//   path(const Comparison&)     a range of keys, the comparison's field split at "."
//                               (see FieldPathSegments)
//   Ref member(Ref, key)        the value under a key of `path`, or null when the value is
//                               not an object or has no such key
//   Ref member_named(Ref, std::string_view)
//                               the same for a key given as text
//   ValueKind kind(Ref)         the value's kind, as Value names it
//   bool boolean(Ref), std::int64_t integer(Ref), double floating(Ref)
//   std::string_view text(Ref), std::string_view bytes(Ref)
//                               scalar contents; the views stay valid at least until the
//                               next call on the access object
//   std::size_t length(Ref)     elements of an array, entries of an object
//   Ref element(Ref, std::size_t)
//                               an array's element, or null when the array has become
//                               shorter than that
//   FilterPatternMemo& patterns()
//                               optional: where Regex comparisons keep their patterns
// Access functions may throw (the Python access raises the interpreter's errors); the
// evaluator holds nothing that a throw could leak.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/node.h"
#include "core/value.h"
#include "nodes/transform/filter_expression.h"

namespace rudivir::nodes {

// The segments of a field path: the text split at every "." (an empty field is one
// empty segment, "a..b" has an empty middle one).
class FieldPathSegments {
 public:
  explicit FieldPathSegments(std::string_view field) noexcept : field_(field) {}

  class iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;

    iterator() noexcept = default;
    std::string_view operator*() const noexcept { return segment_; }
    iterator& operator++() noexcept {
      if (rest_start_ == std::string_view::npos) {
        done_ = true;
      } else {
        take(rest_start_);
      }
      return *this;
    }
    iterator operator++(int) noexcept {
      iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const iterator& other) const noexcept { return done_ == other.done_; }

   private:
    friend class FieldPathSegments;
    iterator(std::string_view field, bool done) noexcept : field_(field), done_(done) {
      if (!done) take(0);
    }
    void take(std::size_t start) noexcept {
      const std::size_t dot = field_.find('.', start);
      segment_ = field_.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      rest_start_ = dot == std::string_view::npos ? std::string_view::npos : dot + 1;
    }

    std::string_view field_;
    std::string_view segment_;
    std::size_t rest_start_ = std::string_view::npos;
    bool done_ = true;
  };

  iterator begin() const noexcept { return iterator(field_, false); }
  iterator end() const noexcept { return iterator(field_, true); }

 private:
  std::string_view field_;
};

// Calls f(Comparison&) for every comparison of the expression, in pre-order (the order
// of their `index`).
template <typename Expression, typename F>
  requires std::is_same_v<std::remove_const_t<Expression>, FilterExpression>
void for_each_filter_comparison(Expression& expression, F&& f) {
  std::vector<Expression*> pending{&expression};
  while (!pending.empty()) {
    Expression* e = pending.back();
    pending.pop_back();
    std::visit(
        [&](auto& form) {
          using Form = std::remove_cvref_t<decltype(form)>;
          if constexpr (std::is_same_v<Form, FilterExpression::And> || std::is_same_v<Form, FilterExpression::Or>) {
            for (auto it = form.children.rbegin(); it != form.children.rend(); ++it) pending.push_back(&*it);
          } else if constexpr (std::is_same_v<Form, FilterExpression::Not>) {
            pending.push_back(form.child.get());
          } else {
            f(form);
          }
        },
        e->form);
  }
}

// The Regex comparison's search: the pattern from the process-wide cache (its error
// when it does not compile), run unanchored over `text`.
std::expected<bool, core::NodeError> filter_regex_search(std::string_view pattern, std::string_view text);

// The same search for an evaluation over many records: each comparison's compiled pattern
// is kept here after its first use, so later records skip the cache. An access object
// that offers `FilterPatternMemo& patterns()` gets its searches through it.
struct FilterCompiledPattern;

class FilterPatternMemo {
 public:
  explicit FilterPatternMemo(const FilterExpression& expression);
  ~FilterPatternMemo();
  FilterPatternMemo(const FilterPatternMemo&) = delete;
  FilterPatternMemo& operator=(const FilterPatternMemo&) = delete;

  // `c` is a Regex comparison of the expression whose value is a String.
  std::expected<bool, core::NodeError> search(const FilterExpression::Comparison& c, std::string_view text);

 private:
  std::vector<std::shared_ptr<const FilterCompiledPattern>> compiled_;  // by comparison index
};

namespace filter_internal {

inline bool is_number(core::ValueKind kind) noexcept {
  return kind == core::ValueKind::Integer || kind == core::ValueKind::Float;
}

template <typename A>
double number_of(A& access, typename A::Ref ref, core::ValueKind kind) {
  return kind == core::ValueKind::Integer ? static_cast<double>(access.integer(ref)) : access.floating(ref);
}

inline std::optional<double> number_of(const core::Value& v) noexcept {
  if (v.is_integer()) return static_cast<double>(v.integer_unchecked());
  if (v.is_float()) return v.float_unchecked();
  return std::nullopt;
}

// Same kind and same scalar content; for containers, the same size (the elements are
// compared by the caller).
template <typename A>
bool shallow_equal(A& access, typename A::Ref a, const core::Value& e) {
  using core::ValueKind;
  const ValueKind kind = access.kind(a);
  if (kind != e.kind()) return false;
  switch (kind) {
    case ValueKind::Null: return true;
    case ValueKind::Bool: return access.boolean(a) == e.bool_unchecked();
    case ValueKind::Integer: return access.integer(a) == e.integer_unchecked();
    case ValueKind::Float: return access.floating(a) == e.float_unchecked();
    case ValueKind::String: return access.text(a) == e.string_unchecked().view();
    case ValueKind::Bytes: return access.bytes(a) == e.bytes_unchecked().chars();
    case ValueKind::Array: return access.length(a) == e.array_unchecked().size();
    case ValueKind::Object: return access.length(a) == e.object_unchecked().size();
  }
  return false;
}

// Same kind and content, no numeric step between Integer and Float. Objects agree when
// they have as many entries and every expected key is present with an equal value.
// Walks nested values with an explicit stack, so any depth is safe.
template <typename A>
bool strict_equal(A& access, typename A::Ref a, const core::Value& e) {
  if (!shallow_equal(access, a, e)) return false;
  if (!e.is_array() && !e.is_object()) return true;  // scalars need no walk
  using Held = typename A::Held;
  std::vector<std::pair<Held, const core::Value*>> pending;
  pending.emplace_back(access.hold(a), &e);
  bool first = true;
  while (!pending.empty()) {
    auto [held, y] = std::move(pending.back());
    pending.pop_back();
    const auto x = access.ref(held);
    if (!first && !shallow_equal(access, x, *y)) return false;
    first = false;
    if (y->is_array()) {
      const core::ValueArray& ys = y->array_unchecked();
      for (std::size_t i = 0; i < ys.size(); ++i) {
        const auto item = access.element(x, i);
        if (!item) return false;  // the array changed while it was read
        pending.emplace_back(access.hold(item), &ys[i]);
      }
    } else if (y->is_object()) {
      for (const auto& [key, value] : y->object_unchecked()) {
        const auto item = access.member_named(x, key.view());
        if (!item) return false;
        pending.emplace_back(access.hold(item), &value);
      }
    }
  }
  return true;
}

// The equality of comparisons: Integer and Float compare numerically at this level only.
template <typename A>
bool values_equal(A& access, typename A::Ref a, const core::Value& e) {
  const core::ValueKind kind = access.kind(a);
  if (is_number(kind) && (e.is_integer() || e.is_float()) && kind != e.kind()) {
    return number_of(access, a, kind) == *number_of(e);
  }
  return strict_equal(access, a, e);
}

// The value under the comparison's field (a path has at least one segment, so the
// record itself, held by the caller, is never the answer).
template <typename A>
typename A::Held resolve_field(A& access, typename A::Ref record, const FilterExpression::Comparison& c) {
  typename A::Held held{};
  auto current = record;
  for (const auto& key : access.path(c)) {
    current = access.member(current, key);
    if (!current) return typename A::Held{};
    held = access.hold(current);
  }
  return held;
}

template <typename A>
std::expected<bool, core::NodeError> compare(A& access, typename A::Ref record,
                                             const FilterExpression::Comparison& c) {
  using core::ValueKind;
  const typename A::Held held = resolve_field(access, record, c);
  const auto a = access.ref(held);
  if (!a) return false;
  const core::Value& e = c.value;
  switch (c.op) {
    case FilterOp::Equals: return values_equal(access, a, e);
    case FilterOp::NotEquals: return !values_equal(access, a, e);
    case FilterOp::Contains: {
      const ValueKind kind = access.kind(a);
      if (kind == ValueKind::Array) {
        for (std::size_t i = 0;; ++i) {
          const auto item = access.element(a, i);
          if (!item) return false;
          const typename A::Held kept = access.hold(item);
          if (values_equal(access, access.ref(kept), e)) return true;
        }
      }
      if (kind != ValueKind::String || !e.is_string()) return false;
      return access.text(a).find(e.string_unchecked().view()) != std::string_view::npos;
    }
    case FilterOp::Gt:
    case FilterOp::Gte:
    case FilterOp::Lt:
    case FilterOp::Lte: {
      const ValueKind kind = access.kind(a);
      const auto y = number_of(e);
      if (!is_number(kind) || !y) return false;
      const double x = number_of(access, a, kind);  // NaN compares false below
      switch (c.op) {
        case FilterOp::Gt: return x > *y;
        case FilterOp::Gte: return x >= *y;
        case FilterOp::Lt: return x < *y;
        default: return x <= *y;
      }
    }
    case FilterOp::Regex: {
      if (access.kind(a) != ValueKind::String) return false;
      if (!e.is_string()) {
        return std::unexpected(core::NodeError::invalid_input("expression.value", "string regex pattern",
                                                              std::string(e.kind_name())));
      }
      if constexpr (requires { access.patterns(); }) {
        return access.patterns().search(c, access.text(a));
      } else {
        return filter_regex_search(e.string_unchecked().view(), access.text(a));
      }
    }
    case FilterOp::InList: {
      if (!e.is_array()) return false;
      for (const core::Value& item : e.array_unchecked()) {
        if (values_equal(access, a, item)) return true;
      }
      return false;
    }
  }
  return false;
}

}  // namespace filter_internal

// True when the record satisfies the expression; only a Regex comparison on a String
// field can fail (a non-String or invalid pattern). And and Or stop at the first child
// that decides them.
template <typename A>
std::expected<bool, core::NodeError> evaluate_filter(const FilterExpression& expression, A& access,
                                                     typename A::Ref record) {
  return std::visit(
      [&](const auto& form) -> std::expected<bool, core::NodeError> {
        using Form = std::decay_t<decltype(form)>;
        if constexpr (std::is_same_v<Form, FilterExpression::And>) {
          for (const FilterExpression& child : form.children) {
            auto r = evaluate_filter(child, access, record);
            if (!r || !*r) return r;
          }
          return true;
        } else if constexpr (std::is_same_v<Form, FilterExpression::Or>) {
          for (const FilterExpression& child : form.children) {
            auto r = evaluate_filter(child, access, record);
            if (!r || *r) return r;
          }
          return false;
        } else if constexpr (std::is_same_v<Form, FilterExpression::Not>) {
          auto r = evaluate_filter(*form.child, access, record);
          if (!r) return r;
          return !*r;
        } else {
          return filter_internal::compare(access, record, form);
        }
      },
      expression.form);
}

}  // namespace rudivir::nodes
