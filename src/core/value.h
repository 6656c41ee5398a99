// Value, the one dynamically typed value of the engine, and ValueMap, the ordered
// map from names to values that carries configurations, inputs and outputs.
//
// A Value is one of eight variants (Null, Bool, Integer, Float, String, Bytes,
// Array, Object). String and Bytes payloads and map keys are shared immutable
// buffers: copying them costs one atomic increment. Arrays and maps are owned:
// a copy is a new container. Copy, comparison, destruction, debug text and JSON
// writing walk nested values without recursion, so values built in code may nest
// arbitrarily deep.
//
// JSON reading and writing are in core/json.h.
#pragma once

#include <absl/container/btree_map.h>

#include <atomic>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/internal/block_cache.h"
#include "core/shared_text.h"

namespace rudivir::core {

// The variants in their ranking order: values of different kinds order by this.
enum class ValueKind : std::uint8_t {
  Null = 0,
  Bool = 1,
  Integer = 2,
  Float = 3,
  String = 4,
  Bytes = 5,
  Array = 6,
  Object = 7,
};

// "null", "bool", "integer", "float", "string", "bytes", "array", "object".
std::string_view kind_name(ValueKind kind) noexcept;

class Value;
class ValueMap;
class DebugWriter;
using ValueArray = std::vector<Value>;

class Value {
 public:
  // Null.
  Value() noexcept : kind_(ValueKind::Null) { payload_.integer = 0; }
  Value(std::nullptr_t) noexcept : Value() {}

  template <std::same_as<bool> B>
  Value(B b) noexcept : kind_(ValueKind::Bool) {
    payload_.integer = 0;
    payload_.boolean = b;
  }
  // Any integer type but bool. An unsigned 64-bit number above the signed range
  // becomes the nearest Float.
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Value(I i) noexcept {
    if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(std::int64_t)) {
      if (i > static_cast<std::uint64_t>(INT64_MAX)) {
        kind_ = ValueKind::Float;
        payload_.floating = static_cast<double>(i);
        return;
      }
    }
    kind_ = ValueKind::Integer;
    payload_.integer = static_cast<std::int64_t>(i);
  }
  template <std::floating_point F>
  Value(F f) noexcept : kind_(ValueKind::Float) {
    payload_.floating = static_cast<double>(f);
  }
  // Text is copied once into a new shared buffer.
  Value(std::string_view text) : kind_(ValueKind::String) { new (&payload_.text) SharedText(text); }
  Value(const char* text) : Value(std::string_view(text)) {}
  Value(const std::string& text) : Value(std::string_view(text)) {}
  Value(SharedText text) noexcept : kind_(ValueKind::String) {
    new (&payload_.text) SharedText(std::move(text));
  }
  Value(SharedBytes bytes) noexcept : kind_(ValueKind::Bytes) {
    new (&payload_.bytes) SharedBytes(std::move(bytes));
  }
  Value(ValueArray array);
  Value(ValueMap map);

  static Value from_bytes(std::span<const std::uint8_t> bytes) { return Value(SharedBytes(bytes)); }
  static Value from_bytes(std::string_view bytes) { return Value(SharedBytes::from_chars(bytes)); }
  static Value array(std::initializer_list<Value> items);
  static Value empty_array();
  static Value empty_object();

  // Copy is `clone`: shared text and bytes, new containers (a frozen one shared). Inline for
  // scalars, texts and frozen containers; only an owned container is copied out of line.
  inline Value(const Value& other);
  Value(Value&& other) noexcept : kind_(other.kind_), payload_(other.payload_) {
    other.kind_ = ValueKind::Null;
  }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  // Inline for texts, most of whose releases are not the last.
  ~Value() {
    if (kind_ < ValueKind::String) return;
    if (kind_ == ValueKind::String) {
      payload_.text.~SharedText();
    } else if (kind_ == ValueKind::Bytes) {
      payload_.bytes.~SharedBytes();
    } else {
      destroy();
    }
  }

  Value clone() const { return Value(*this); }

  ValueKind kind() const noexcept { return kind_; }
  std::string_view kind_name() const noexcept { return core::kind_name(kind_); }

  bool is_null() const noexcept { return kind_ == ValueKind::Null; }
  bool is_bool() const noexcept { return kind_ == ValueKind::Bool; }
  bool is_integer() const noexcept { return kind_ == ValueKind::Integer; }
  bool is_float() const noexcept { return kind_ == ValueKind::Float; }
  bool is_string() const noexcept { return kind_ == ValueKind::String; }
  bool is_bytes() const noexcept { return kind_ == ValueKind::Bytes; }
  bool is_array() const noexcept { return kind_ == ValueKind::Array; }
  bool is_object() const noexcept { return kind_ == ValueKind::Object; }

  // Checked accessors: empty / null when the value is of another kind.
  std::optional<bool> as_bool() const noexcept {
    return is_bool() ? std::optional<bool>(payload_.boolean) : std::nullopt;
  }
  std::optional<std::int64_t> as_integer() const noexcept {
    return is_integer() ? std::optional<std::int64_t>(payload_.integer) : std::nullopt;
  }
  // Float only (an Integer is not a Float).
  std::optional<double> as_float() const noexcept {
    return is_float() ? std::optional<double>(payload_.floating) : std::nullopt;
  }
  std::optional<std::string_view> as_str() const noexcept {
    return is_string() ? std::optional<std::string_view>(payload_.text.view()) : std::nullopt;
  }
  const SharedText* as_string() const noexcept { return is_string() ? &payload_.text : nullptr; }
  const SharedBytes* as_bytes() const noexcept { return is_bytes() ? &payload_.bytes : nullptr; }
  const ValueArray* as_array() const noexcept { return is_array() ? payload_.array : nullptr; }
  // The mutable accessors give a frozen value its own copy of the container first.
  ValueArray* as_array() { return is_array() ? &array_unchecked() : nullptr; }
  const ValueMap* as_object() const noexcept { return is_object() ? payload_.object : nullptr; }
  ValueMap* as_object() { return is_object() ? &object_unchecked() : nullptr; }

  // Unchecked accessors: the caller has checked kind().
  bool bool_unchecked() const noexcept { return payload_.boolean; }
  std::int64_t integer_unchecked() const noexcept { return payload_.integer; }
  double float_unchecked() const noexcept { return payload_.floating; }
  const SharedText& string_unchecked() const noexcept { return payload_.text; }
  const SharedBytes& bytes_unchecked() const noexcept { return payload_.bytes; }
  const ValueArray& array_unchecked() const noexcept { return *payload_.array; }
  inline ValueArray& array_unchecked();
  const ValueMap& object_unchecked() const noexcept { return *payload_.object; }
  inline ValueMap& object_unchecked();

  // From here on, copies of this value (and of the values nested in it) share its containers
  // for the cost of a reference count instead of copying them. Meant for a value many holders
  // read, such as a run's inputs. A frozen container is never changed in place while shared:
  // the mutable accessors copy it (one level) for the value that asks, first.
  void freeze();
  // Whether the value's container is frozen; false for scalars.
  bool is_frozen() const noexcept;

  // Structural equality: different kinds never equal; floats by IEEE (NaN equals
  // nothing, 0.0 equals -0.0).
  friend bool operator==(const Value& a, const Value& b) noexcept;
  // Partial order: kinds by rank, then payloads; a NaN makes floats unordered.
  friend std::partial_ordering operator<=>(const Value& a, const Value& b) noexcept;
  std::partial_ordering compare(const Value& other) const noexcept { return *this <=> other; }

  // Diagnostic text: single-line (`Integer(1)`, `Object({"k": Null})`) or the
  // alternate multi-line form (four-space indents, trailing commas).
  std::string debug(bool alternate = false) const;
  void append_debug(std::string& out, bool alternate = false) const;
  // Continues a record's debug text at the writer's current nesting.
  void write_debug(DebugWriter& w) const;

 private:
  void destroy() noexcept;
  void copy_from(const Value& other);
  void copy_scalar(const Value& other) noexcept;
  // Gives this value a container of its own in place of a shared frozen one.
  void thaw();

  ValueKind kind_;
  // Shared buffers and container pointers are relocatable: moving a Value moves
  // its payload bits.
  union Payload {
    Payload() noexcept : integer(0) {}
    Payload(const Payload& other) noexcept { std::memcpy(static_cast<void*>(this), &other, sizeof(Payload)); }
    Payload& operator=(const Payload& other) noexcept {
      std::memcpy(static_cast<void*>(this), &other, sizeof(Payload));
      return *this;
    }
    ~Payload() {}
    bool boolean;
    std::int64_t integer;
    double floating;
    SharedText text;
    SharedBytes bytes;
    ValueArray* array;
    ValueMap* object;
  } payload_;

  friend class ValueMap;
  friend struct ValueAccess;
};

static_assert(sizeof(Value) == 16);

// Ordering of map keys: by bytes, accepting plain string views for lookups.
struct KeyLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a < b; }
  bool operator()(const SharedText& a, const SharedText& b) const noexcept { return a.view() < b.view(); }
  bool operator()(const SharedText& a, std::string_view b) const noexcept { return a.view() < b; }
  bool operator()(std::string_view a, const SharedText& b) const noexcept { return a < b.view(); }
};

namespace internal {

// The allocator of ValueMap's tree: its nodes come from the thread's kept blocks
// (core/internal/block_cache.h), as a map is built and freed once per node of a run.
template <class T>
struct MapNodeAllocator {
  using value_type = T;
  MapNodeAllocator() noexcept = default;
  template <class U>
  MapNodeAllocator(const MapNodeAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(allocate_block(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { free_block(p, n * sizeof(T)); }
  template <class U>
  friend bool operator==(const MapNodeAllocator&, const MapNodeAllocator<U>&) noexcept {
    return true;
  }
};

}  // namespace internal

// Ordered map from shared text keys to values, sorted by key bytes ("B" < "a" <
// "ab" < "b"). Inserting a present key replaces its value.
class ValueMap {
 public:
  using Tree = absl::btree_map<SharedText, Value, KeyLess,
                               internal::MapNodeAllocator<std::pair<const SharedText, Value>>>;
  using iterator = Tree::iterator;
  using const_iterator = Tree::const_iterator;
  using value_type = Tree::value_type;

  ValueMap() = default;
  ValueMap(std::initializer_list<std::pair<std::string_view, Value>> entries);
  // Copy shares keys and copies values (iteratively for nested values).
  ValueMap(const ValueMap& other);
  ValueMap(ValueMap&&) noexcept = default;
  ValueMap& operator=(const ValueMap& other);
  ValueMap& operator=(ValueMap&&) noexcept = default;
  // Inline for an empty map (a moved-from one, most nodes' configuration).
  ~ValueMap() {
    if (!tree_.empty()) release_nested();
  }

  ValueMap clone() const { return ValueMap(*this); }

  std::size_t size() const noexcept { return tree_.size(); }
  bool empty() const noexcept { return tree_.empty(); }
  void clear();

  // Freezes every value in the map (see Value::freeze); the map itself stays owned.
  void freeze();

  // Inserts or replaces; returns the stored value.
  Value& insert(SharedText key, Value value);
  Value& insert(std::string_view key, Value value);
  // Inserts a Null if absent; returns the stored value.
  Value& operator[](std::string_view key);

  const Value* get(std::string_view key) const noexcept {
    auto it = tree_.find(key);
    return it == tree_.end() ? nullptr : &it->second;
  }
  Value* get(std::string_view key) noexcept {
    auto it = tree_.find(key);
    return it == tree_.end() ? nullptr : &it->second;
  }
  bool contains(std::string_view key) const noexcept { return tree_.contains(key); }
  // Removes and returns the value of the key, if present.
  std::optional<Value> remove(std::string_view key);

  iterator begin() noexcept { return tree_.begin(); }
  iterator end() noexcept { return tree_.end(); }
  const_iterator begin() const noexcept { return tree_.begin(); }
  const_iterator end() const noexcept { return tree_.end(); }
  iterator find(std::string_view key) { return tree_.find(key); }
  const_iterator find(std::string_view key) const { return tree_.find(key); }
  iterator erase(const_iterator it) { return tree_.erase(it); }

  Tree& tree() noexcept { return tree_; }
  const Tree& tree() const noexcept { return tree_; }

  friend bool operator==(const ValueMap& a, const ValueMap& b) noexcept;
  friend std::partial_ordering operator<=>(const ValueMap& a, const ValueMap& b) noexcept;

  std::string debug(bool alternate = false) const;
  void append_debug(std::string& out, bool alternate = false) const;
  void write_debug(DebugWriter& w) const;

 private:
  friend struct ValueAccess;
  // Releases the nested containers iteratively, before the tree frees the rest.
  void release_nested() noexcept;
  Tree tree_;
};

namespace internal {

// The heap home of a Value's container. An unfrozen box has exactly one owner; a frozen one is
// immutable, shared by `refs` holders, and freed by the last.
struct ArrayBox final : ValueArray {
  explicit ArrayBox(ValueArray&& items) noexcept : ValueArray(std::move(items)) {}
  std::atomic<std::size_t> refs{1};
  bool frozen = false;
};
struct MapBox final : ValueMap {
  explicit MapBox(ValueMap&& entries) noexcept : ValueMap(std::move(entries)) {}
  std::atomic<std::size_t> refs{1};
  bool frozen = false;
};

}  // namespace internal

inline Value::Value(ValueArray array) : kind_(ValueKind::Array) {
  payload_.array = new internal::ArrayBox(std::move(array));
}
inline Value::Value(ValueMap map) : kind_(ValueKind::Object) {
  payload_.object = new internal::MapBox(std::move(map));
}
inline ValueArray& Value::array_unchecked() {
  if (static_cast<internal::ArrayBox*>(payload_.array)->frozen) [[unlikely]] thaw();
  return *payload_.array;
}
inline ValueMap& Value::object_unchecked() {
  if (static_cast<internal::MapBox*>(payload_.object)->frozen) [[unlikely]] thaw();
  return *payload_.object;
}
inline bool Value::is_frozen() const noexcept {
  if (kind_ == ValueKind::Array) return static_cast<const internal::ArrayBox*>(payload_.array)->frozen;
  if (kind_ == ValueKind::Object) return static_cast<const internal::MapBox*>(payload_.object)->frozen;
  return false;
}
namespace internal {
// One more holder of a frozen container's box; false, and nothing taken, when it is not frozen.
template <class Box>
bool retain_if_frozen(Box* box) noexcept {
  if (!box->frozen) return false;
  box->refs.fetch_add(1, std::memory_order_relaxed);
  return true;
}
}  // namespace internal
inline Value::Value(const Value& other) : kind_(other.kind_) {
  switch (other.kind_) {
    case ValueKind::String: new (&payload_.text) SharedText(other.payload_.text); return;
    case ValueKind::Bytes: new (&payload_.bytes) SharedBytes(other.payload_.bytes); return;
    case ValueKind::Array:
    case ValueKind::Object:
      if (other.kind_ == ValueKind::Array ? internal::retain_if_frozen(static_cast<internal::ArrayBox*>(other.payload_.array))
                                          : internal::retain_if_frozen(static_cast<internal::MapBox*>(other.payload_.object))) {
        payload_ = other.payload_;
        return;
      }
      break;
    default: payload_ = other.payload_; return;
  }
  kind_ = ValueKind::Null;
  copy_from(other);
}
inline Value Value::empty_array() { return Value(ValueArray()); }
inline Value Value::empty_object() { return Value(ValueMap()); }

}  // namespace rudivir::core
