/*
 * Copies, compares, freezes, prints and releases nested values for both Value and ValueMap.
 * Methods such as Value::copy_from(), Value::freeze() and ValueMap::clear() seed a work list and
 * pass it to the static helpers of ValueAccess, which reach the private payloads. A container
 * payload points at a heap box with a `frozen` flag and a holder count. Those two decide whether a
 * copy shares or rebuilds, whether a release frees the box or only lets go of it, and whether
 * thaw() must copy before a mutable access. The map's key-based methods work directly on its tree.
 */
#include "core/value.h"

#include <cmath>

#include "core/debug_text.h"
#include "core/internal/small_stack.h"

namespace rudivir::core {

std::string_view kind_name(ValueKind kind) noexcept {
  switch (kind) {
    case ValueKind::Null: return "null";
    case ValueKind::Bool: return "bool";
    case ValueKind::Integer: return "integer";
    case ValueKind::Float: return "float";
    case ValueKind::String: return "string";
    case ValueKind::Bytes: return "bytes";
    case ValueKind::Array: return "array";
    case ValueKind::Object: return "object";
  }
  // Reached only when a number outside the enumeration was cast to ValueKind.
  return "unknown";
}

// Nested containers are handled with explicit work lists, never by recursion, so
// a value of any depth can be copied, compared, printed and released.
struct ValueAccess {
  static bool is_container(const Value& v) noexcept {
    return v.kind_ == ValueKind::Array || v.kind_ == ValueKind::Object;
  }
  // The downcast holds because Value's constructors allocate every container payload as an
  // ArrayBox or MapBox. Neither base has a virtual destructor, so a payload must also be deleted
  // through its box type.
  static internal::ArrayBox* box(ValueArray* a) noexcept { return static_cast<internal::ArrayBox*>(a); }
  static internal::MapBox* box(ValueMap* m) noexcept { return static_cast<internal::MapBox*>(m); }
  // A container whose copies share it: frozen.
  static bool is_shared(const Value& v) noexcept {
    if (v.kind_ == ValueKind::Array) return box(v.payload_.array)->frozen;
    if (v.kind_ == ValueKind::Object) return box(v.payload_.object)->frozen;
    return false;
  }
  static void retain(const Value& v) noexcept {
    auto& refs = v.kind_ == ValueKind::Array ? box(v.payload_.array)->refs : box(v.payload_.object)->refs;
    // Relaxed order is enough: `v` is itself a holder, so the count cannot reach zero while this
    // runs.
    refs.fetch_add(1, std::memory_order_relaxed);
  }
  // Drops one holder of a frozen box; true when it was the last, and the box is the caller's.
  template <class Box>
  static bool release_last(Box* b) noexcept {
    // fetch_sub returns the count before the decrement, so 1 means nobody is left. The
    // acquire-release order makes the other holders' use of the box happen before the last one
    // frees it.
    if (b->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return false;
    return true;
  }

  // ---- release -----------------------------------------------------------
  struct Owned {
    // `ptr` must be pushed as an ArrayBox* or MapBox* matching `kind`, since drain() casts the
    // void pointer straight back to that type and deletes through it.
    ValueKind kind;
    void* ptr;
  };
  // Ordinary values nest a few levels: their work lists stay inline and cost no allocation.
  using OwnedStack = internal::SmallStack<Owned, 16>;

  // Moves the nested containers of `v` out into `work`, leaving Null behind. A frozen one is
  // only let go of, unless this was its last holder.
  static void steal(Value& v, OwnedStack& work) {
    if (v.kind_ == ValueKind::Array) {
      internal::ArrayBox* b = box(v.payload_.array);
      if (!b->frozen || release_last(b)) work.push_back({ValueKind::Array, b});
      // Null is set whether or not the box was queued: either `work` owns it now or this holder's
      // count is already given up, so the destructor of `v` must not touch it again.
      v.kind_ = ValueKind::Null;
    } else if (v.kind_ == ValueKind::Object) {
      internal::MapBox* b = box(v.payload_.object);
      if (!b->frozen || release_last(b)) work.push_back({ValueKind::Object, b});
      v.kind_ = ValueKind::Null;
    }
  }
  static void steal_children(ValueArray& a, OwnedStack& work) {
    for (Value& v : a) steal(v, work);
  }
  static void steal_children(ValueMap& m, OwnedStack& work) {
    for (auto& [k, v] : m.tree_) steal(v, work);
  }
  // Frozen containers count as nested too, because each one still has a holder count to give up.
  static bool has_nested(const ValueArray& a) noexcept {
    for (const Value& v : a)
      if (is_container(v)) return true;
    return false;
  }
  static bool has_nested(const ValueMap& m) noexcept {
    for (const auto& [k, v] : m.tree_)
      if (is_container(v)) return true;
    return false;
  }
  // Nested containers a copy has to rebuild (frozen ones are shared instead).
  static bool has_owned_nested(const ValueMap& m) noexcept {
    for (const auto& [k, v] : m.tree_)
      if (is_container(v) && !is_shared(v)) return true;
    return false;
  }
  // Frees everything in `work` and whatever it holds, iteratively.
  static void drain(OwnedStack& work) noexcept {
    // For [[1], [2, [3]]] the outer box is popped, its two arrays are queued and it is deleted
    // holding two Nulls. Then [2, [3]] is popped and queues [3], and so on, so the list never
    // holds more than two entries here.
    while (!work.empty()) {
      Owned o = work.back();
      work.pop_back();
      if (o.kind == ValueKind::Array) {
        auto* a = static_cast<internal::ArrayBox*>(o.ptr);
        // Children must leave before the delete. Otherwise their destructors would start a nested
        // release from inside this one, and the call depth would grow with the nesting.
        steal_children(*a, work);
        delete a;
      } else {
        auto* m = static_cast<internal::MapBox*>(o.ptr);
        steal_children(*m, work);
        delete m;  // its values are flat now
      }
    }
  }

  // ---- copy --------------------------------------------------------------
  struct CopyTask {
    // `src` and `dst` are ValueArray or ValueMap pointers according to `kind`, not box pointers,
    // and run() casts them back to exactly those types.
    ValueKind kind;
    const void* src;
    void* dst;
  };
  using CopyStack = internal::SmallStack<CopyTask, 16>;
  // A value of the same kind as `src`: scalars copied, frozen containers shared, other
  // containers left empty and queued for filling.
  static Value shallow(const Value& src, CopyStack& work) {
    if (is_shared(src)) return share(src);
    if (src.kind_ == ValueKind::Array) {
      Value v(ValueArray{});
      // The task records the address of the new container on the heap, not of `v`. Returning `v`
      // and moving it into its parent therefore leaves `dst` valid, even if the parent later
      // relocates its elements.
      work.push_back({ValueKind::Array, src.payload_.array, v.payload_.array});
      return v;
    }
    if (src.kind_ == ValueKind::Object) {
      Value v(ValueMap{});
      work.push_back({ValueKind::Object, src.payload_.object, v.payload_.object});
      return v;
    }
    Value v;
    v.copy_scalar(src);
    return v;
  }
  static void fill(const ValueArray& src, ValueArray& dst, CopyStack& work) {
    // Reserving first means the push_back calls below never reallocate.
    dst.reserve(src.size());
    for (const Value& e : src) dst.push_back(shallow(e, work));
  }
  static Value share(const Value& src) noexcept {
    // The count is raised before the payload bits are duplicated, so the new Value owns a holder
    // of its own to release.
    retain(src);
    Value v;
    v.kind_ = src.kind_;
    v.payload_ = src.payload_;
    return v;
  }
  static void fill(const ValueMap& src, ValueMap& dst, CopyStack& work) {
    // A map of plain (or frozen) values copies in one go through the tree's own copy.
    if (!has_owned_nested(src)) {
      // Frozen values inside are shared by Value's copy constructor, which takes another holder
      // for each, so nothing needs queuing.
      dst.tree_ = src.tree_;
      return;
    }
    // The source is walked in key order, so each new entry belongs at the end and the hint is
    // right every time. Keys share their text buffer with the source.
    for (const auto& [k, v] : src.tree_) dst.tree_.insert(dst.tree_.end(), {k, shallow(v, work)});
  }
  static void run(CopyStack& work) {
    // Copying [1, [2]] first fills the new outer array with 1 and an empty array, queuing one task
    // for the latter; the next round fills that with 2. The source must stay unchanged until the
    // list is empty.
    while (!work.empty()) {
      CopyTask t = work.back();
      work.pop_back();
      if (t.kind == ValueKind::Array)
        fill(*static_cast<const ValueArray*>(t.src), *static_cast<ValueArray*>(t.dst), work);
      else
        fill(*static_cast<const ValueMap*>(t.src), *static_cast<ValueMap*>(t.dst), work);
    }
  }

  // ---- comparison --------------------------------------------------------
  struct Frame {
    // `is_map` selects the live cursors: `a` and `b` with their ends for arrays, the four
    // iterators for maps. The cursors point into the compared containers, which must not change
    // during the walk.
    bool is_map;
    const Value* a;
    const Value* a_end;
    const Value* b;
    const Value* b_end;
    ValueMap::const_iterator ma, ma_end, mb, mb_end;
  };
  enum class Step : std::uint8_t { Done, Descend };

  static std::partial_ordering scalar(const Value& x, const Value& y) noexcept {
    switch (x.kind_) {
      case ValueKind::Null: return std::partial_ordering::equivalent;
      case ValueKind::Bool: return x.payload_.boolean <=> y.payload_.boolean;
      case ValueKind::Integer: return x.payload_.integer <=> y.payload_.integer;
      // Floats keep IEEE order: a NaN on either side gives unordered, and 0.0 is equivalent to
      // -0.0.
      case ValueKind::Float: return x.payload_.floating <=> y.payload_.floating;
      case ValueKind::String:
        // Copies of one text share a buffer, so this settles them without reading the bytes.
        if (x.payload_.text.same_buffer(y.payload_.text)) return std::partial_ordering::equivalent;
        return x.payload_.text <=> y.payload_.text;
      case ValueKind::Bytes:
        if (x.payload_.bytes.same_buffer(y.payload_.bytes)) return std::partial_ordering::equivalent;
        return x.payload_.bytes <=> y.payload_.bytes;
      default: return std::partial_ordering::equivalent;
    }
  }

  // Compares one pair; pushes a frame when both are containers of one kind.
  using FrameStack = internal::SmallStack<Frame, 8>;
  // `step` tells the caller how to read the result. With Done it is final for this pair; with
  // Descend the returned equivalent is only a placeholder, and the answer comes from walking the
  // pushed frame.
  static std::partial_ordering pair(const Value& x, const Value& y, bool eq_only, FrameStack& st,
                                    Step& step) {
    step = Step::Done;
    // Kinds rank before contents, so Integer(5) is less than Float(1.0), and Integer(1) never
    // equals Float(1.0).
    if (x.kind_ != y.kind_) return x.kind_ <=> y.kind_;
    if (x.kind_ == ValueKind::Array) {
      const ValueArray& a = *x.payload_.array;
      const ValueArray& b = *y.payload_.array;
      // `less` here only means "not equal". An ordering cannot stop on size: [9] is greater than
      // [1, 2] because its first element decides.
      if (eq_only && a.size() != b.size()) return std::partial_ordering::less;
      Frame f{};
      f.is_map = false;
      f.a = a.data();
      f.a_end = a.data() + a.size();
      f.b = b.data();
      f.b_end = b.data() + b.size();
      st.push_back(f);
      step = Step::Descend;
      return std::partial_ordering::equivalent;
    }
    if (x.kind_ == ValueKind::Object) {
      const ValueMap& a = *x.payload_.object;
      const ValueMap& b = *y.payload_.object;
      if (eq_only && a.size() != b.size()) return std::partial_ordering::less;
      Frame f{};
      f.is_map = true;
      f.ma = a.begin();
      f.ma_end = a.end();
      f.mb = b.begin();
      f.mb_end = b.end();
      st.push_back(f);
      step = Step::Descend;
      return std::partial_ordering::equivalent;
    }
    return scalar(x, y);
  }

  // Walks the pushed frames pair by pair until they are exhausted or a pair differs.
  static std::partial_ordering walk(FrameStack& st, bool eq_only) {
    Step step;
    while (!st.empty()) {
      Frame& f = st.back();
      const Value* vx;
      const Value* vy;
      if (!f.is_map) {
        bool ea = f.a == f.a_end, eb = f.b == f.b_end;
        // When one side runs out first, the shorter one is less: [1, 2] comes before [1, 2, 3].
        // When both end together, this level is equal and the parent's frame resumes where it
        // stopped.
        if (ea || eb) {
          st.pop_back();
          if (ea && eb) continue;
          return ea ? std::partial_ordering::less : std::partial_ordering::greater;
        }
        // The cursors advance before pair() is called, because a push there may move the frames,
        // and the parent must later resume after this element.
        vx = f.a++;
        vy = f.b++;
      } else {
        bool ea = f.ma == f.ma_end, eb = f.mb == f.mb_end;
        if (ea || eb) {
          st.pop_back();
          if (ea && eb) continue;
          return ea ? std::partial_ordering::less : std::partial_ordering::greater;
        }
        auto kc = f.ma->first <=> f.mb->first;
        // Keys decide before values: {"a": 9} is less than {"b": 0}. Values are compared only
        // under equal keys.
        if (kc != 0) return kc;
        vx = &f.ma->second;
        vy = &f.mb->second;
        ++f.ma;
        ++f.mb;
      }
      auto r = pair(*vx, *vy, eq_only, st, step);  // may invalidate f
      // Unordered also differs from 0, so a NaN met at any depth ends the walk as unordered. After
      // Descend the loop goes on with the child's frame, which gives a depth-first, left-to-right
      // comparison.
      if (step == Step::Done && r != 0) return r;
    }
    return std::partial_ordering::equivalent;
  }

  // Under `eq_only` only the test against 0 has meaning, as a size mismatch reports `less`
  // whichever side is larger. Two values sharing one frozen box are still walked, so a NaN inside
  // keeps them unequal.
  static std::partial_ordering compare(const Value& x, const Value& y, bool eq_only) {
    if (x.kind_ != y.kind_) return x.kind_ <=> y.kind_;
    if (!is_container(x)) return scalar(x, y);
    FrameStack st;
    Step step;
    auto r = pair(x, y, eq_only, st, step);
    if (step == Step::Done) return r;
    return walk(st, eq_only);
  }

  static std::partial_ordering compare_maps(const ValueMap& a, const ValueMap& b, bool eq_only) {
    // The same shortcut as in pair(), repeated because the outermost maps are pushed here directly
    // and do not pass through it.
    if (eq_only && a.size() != b.size()) return std::partial_ordering::less;
    FrameStack st;
    Frame f{};
    f.is_map = true;
    f.ma = a.begin();
    f.ma_end = a.end();
    f.mb = b.begin();
    f.mb_end = b.end();
    st.push_back(f);
    return walk(st, eq_only);
  }

  // ---- debug text ----------------------------------------------------------
  struct DebugFrame {
    // As in Frame, `is_map` selects the live cursors: `a` and `a_end` for an array, `m` and
    // `m_end` for a map.
    bool is_map;
    const Value* a;
    const Value* a_end;
    ValueMap::const_iterator m, m_end;
  };

  // Writes a scalar whole, or opens a container and pushes its frame.
  static void debug_open(DebugWriter& w, const Value& v, std::vector<DebugFrame>& st) {
    // Scalars close their tuple here. Arrays and objects return with both the tuple and the inner
    // list or map still open, and debug_run() closes them once the pushed frame is exhausted.
    switch (v.kind_) {
      case ValueKind::Null: w.raw("Null"); return;
      case ValueKind::Bool:
        w.begin_tuple("Bool");
        w.entry();
        w.boolean(v.payload_.boolean);
        w.end();
        return;
      case ValueKind::Integer:
        w.begin_tuple("Integer");
        w.entry();
        w.integer(v.payload_.integer);
        w.end();
        return;
      case ValueKind::Float:
        w.begin_tuple("Float");
        w.entry();
        w.floating(v.payload_.floating);
        w.end();
        return;
      case ValueKind::String:
        w.begin_tuple("String");
        w.entry();
        w.str(v.payload_.text.view());
        w.end();
        return;
      case ValueKind::Bytes:
        w.begin_tuple("Bytes");
        w.entry();
        w.bytes(v.payload_.bytes.span());
        w.end();
        return;
      case ValueKind::Array: {
        w.begin_tuple("Array");
        w.entry();
        w.begin_list();
        const ValueArray& a = *v.payload_.array;
        DebugFrame f{};
        f.is_map = false;
        f.a = a.data();
        f.a_end = a.data() + a.size();
        st.push_back(f);
        return;
      }
      case ValueKind::Object: {
        w.begin_tuple("Object");
        w.entry();
        w.begin_map();
        DebugFrame f{};
        f.is_map = true;
        f.m = v.payload_.object->begin();
        f.m_end = v.payload_.object->end();
        st.push_back(f);
        return;
      }
    }
  }

  // Runs until the frames pushed from `base` on are all closed. Each value
  // frame is closed by two end() calls: the list/map and the variant tuple.
  static void debug_run(DebugWriter& w, std::vector<DebugFrame>& st, std::size_t base,
                        bool close_variant_of_base) {
    while (st.size() > base) {
      DebugFrame& f = st.back();
      const Value* next = nullptr;
      if (!f.is_map) {
        if (f.a != f.a_end) next = f.a++;
      } else if (f.m != f.m_end) {
        w.entry();
        w.str(f.m->first.view());
        w.map_value();
        // `next` points into the map and not at the frame, so it stays good after the cursor moves
        // on and after debug_open() grows the stack.
        next = &f.m->second;
        ++f.m;
      }
      if (next == nullptr) {
        st.pop_back();
        w.end();  // list or map
        // Frames still above `base` after the pop mean the closed one was nested, and so had a
        // variant tuple. For the last frame the caller's flag decides. Printing a bare ValueMap
        // {"k": [1]} closes list and tuple for the array, then only the map.
        if (st.size() > base || close_variant_of_base) w.end();  // the variant tuple
        continue;
      }
      // Map entries were already opened before their key was written, so only list elements open
      // one here. This has to come before debug_open(), which may push a frame and change
      // st.back().
      if (!st.back().is_map) w.entry();
      debug_open(w, *next, st);
    }
  }

  static void debug(DebugWriter& w, const Value& v) {
    std::vector<DebugFrame> st;
    debug_open(w, v, st);
    debug_run(w, st, 0, true);
  }
  static void debug(DebugWriter& w, const ValueMap& m) {
    std::vector<DebugFrame> st;
    w.begin_map();
    DebugFrame f{};
    f.is_map = true;
    f.m = m.begin();
    f.m_end = m.end();
    st.push_back(f);
    // A bare ValueMap was opened without an "Object" tuple, hence `false`: one more end() would
    // close something the caller had opened.
    debug_run(w, st, 0, false);
  }

  // ---- freezing --------------------------------------------------------------
  using FreezeStack = internal::SmallStack<Value*, 16>;
  // Freezes every container reachable from `work`. A frozen container's nested ones are frozen
  // already, so its walk stops there; an unfrozen one has this caller as its only holder.
  static void freeze(FreezeStack& work) {
    // The list holds addresses of Values inside their containers, so no container may gain or lose
    // elements while this runs.
    while (!work.empty()) {
      Value* v = work.back();
      work.pop_back();
      if (v->kind_ == ValueKind::Array) {
        internal::ArrayBox* b = box(v->payload_.array);
        if (b->frozen) continue;
        // The flag is a plain bool, not an atomic, so freezing has to be finished before other
        // threads can read the value.
        b->frozen = true;
        for (Value& e : *b)
          if (is_container(e)) work.push_back(&e);
      } else if (v->kind_ == ValueKind::Object) {
        internal::MapBox* b = box(v->payload_.object);
        if (b->frozen) continue;
        b->frozen = true;
        push_children(*b, work);
      }
    }
  }
  static void push_children(ValueMap& m, FreezeStack& work) {
    for (auto& [k, e] : m.tree_)
      if (is_container(e)) work.push_back(&e);
  }
};

// Expects *this to hold nothing that needs releasing, since the payload is overwritten as it
// stands; the copy constructor sets Null before calling.
void Value::copy_from(const Value& other) {
  if (!ValueAccess::is_container(other)) {
    copy_scalar(other);
    return;
  }
  if (ValueAccess::is_shared(other)) {
    ValueAccess::retain(other);
    kind_ = other.kind_;
    payload_ = other.payload_;
    return;
  }
  ValueAccess::CopyStack work;
  Value v = ValueAccess::shallow(other, work);
  ValueAccess::run(work);
  kind_ = v.kind_;
  // The finished container is taken over from `v`, whose kind then becomes Null so that its
  // destructor does not free it. If an allocation fails earlier, `v` releases the partial copy and
  // *this is untouched.
  payload_ = v.payload_;
  v.kind_ = ValueKind::Null;
}

void Value::copy_scalar(const Value& other) noexcept {
  kind_ = other.kind_;
  switch (other.kind_) {
    // The union holds no live SharedText yet, so one is constructed in place. Copying the bits as
    // the default case does would add a second owner without counting it.
    case ValueKind::String: new (&payload_.text) SharedText(other.payload_.text); break;
    case ValueKind::Bytes: new (&payload_.bytes) SharedBytes(other.payload_.bytes); break;
    default: payload_ = other.payload_; break;
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // The copy is complete before the old content goes, so a failed copy leaves *this unchanged,
    // and assigning a value nested inside *this works.
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // The old payload is parked until the end of this block. `other` may be an element of the very
    // container being replaced, as in moving v[0] into v, and must stay alive until its payload
    // has been taken and its kind set to Null.
    Value old(std::move(*this));
    kind_ = other.kind_;
    payload_ = other.payload_;
    other.kind_ = ValueKind::Null;
  }
  return *this;
}

void Value::destroy() noexcept {
  switch (kind_) {
    case ValueKind::String: payload_.text.~SharedText(); break;
    case ValueKind::Bytes: payload_.bytes.~SharedBytes(); break;
    case ValueKind::Array: {
      internal::ArrayBox* a = ValueAccess::box(payload_.array);
      // An unfrozen box has one owner and is freed without touching the count; a frozen one is
      // freed only by its last holder.
      if (a->frozen && !ValueAccess::release_last(a)) break;
      if (!ValueAccess::has_nested(*a)) {
        delete a;
      } else {
        ValueAccess::OwnedStack work;
        work.push_back({ValueKind::Array, a});
        ValueAccess::drain(work);
      }
      break;
    }
    case ValueKind::Object: {
      internal::MapBox* m = ValueAccess::box(payload_.object);
      if (m->frozen && !ValueAccess::release_last(m)) break;
      // ~ValueMap releases nested containers iteratively.
      delete m;
      break;
    }
    default: break;
  }
  kind_ = ValueKind::Null;
}

void Value::thaw() {
  // The only holder may change the container in place.
  if (kind_ == ValueKind::Array) {
    internal::ArrayBox* b = ValueAccess::box(payload_.array);
    // The acquire load pairs with the decrement in release_last(), so former holders are done with
    // the box before it is changed. Only this level becomes unfrozen; nested containers stay
    // frozen and thaw when they are accessed for change themselves.
    if (b->refs.load(std::memory_order_acquire) == 1) {
      b->frozen = false;
      return;
    }
    // Element copies share the frozen containers nested in it.
    Value own(ValueArray(static_cast<const ValueArray&>(*b)));
    std::swap(payload_, own.payload_);  // `own` now lets go of the shared box
  } else if (kind_ == ValueKind::Object) {
    internal::MapBox* b = ValueAccess::box(payload_.object);
    if (b->refs.load(std::memory_order_acquire) == 1) {
      b->frozen = false;
      return;
    }
    Value own(ValueMap(static_cast<const ValueMap&>(*b)));
    // Swapping payloads alone is enough as both values are Objects. `own` leaves with the shared
    // box and gives up this value's holder, freeing the box if the others have gone meanwhile.
    std::swap(payload_, own.payload_);
  }
}

void Value::freeze() {
  if (!ValueAccess::is_container(*this)) return;
  ValueAccess::FreezeStack work;
  work.push_back(this);
  ValueAccess::freeze(work);
}

Value Value::array(std::initializer_list<Value> items) { return Value(ValueArray(items)); }

bool operator==(const Value& a, const Value& b) noexcept {
  return ValueAccess::compare(a, b, true) == 0;
}

std::partial_ordering operator<=>(const Value& a, const Value& b) noexcept {
  return ValueAccess::compare(a, b, false);
}

std::string Value::debug(bool alternate) const {
  std::string out;
  append_debug(out, alternate);
  return out;
}

void Value::append_debug(std::string& out, bool alternate) const {
  DebugWriter w(out, alternate);
  ValueAccess::debug(w, *this);
}

void Value::write_debug(DebugWriter& w) const { ValueAccess::debug(w, *this); }

// ---- ValueMap ---------------------------------------------------------------

ValueMap::ValueMap(std::initializer_list<std::pair<std::string_view, Value>> entries) {
  // Entries go in one after another, so a repeated key keeps its last value: {{"a", 1}, {"a", 2}}
  // holds 2.
  for (const auto& [k, v] : entries) insert(k, v);
}

ValueMap::ValueMap(const ValueMap& other) {
  if (other.empty()) return;
  ValueAccess::CopyStack work;
  ValueAccess::fill(other, *this, work);
  ValueAccess::run(work);
}

ValueMap& ValueMap::operator=(const ValueMap& other) {
  if (this != &other) {
    ValueMap copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// Leaves the nested entries as Null, so the tree that is destroyed next frees only keys and flat
// values. Boxes deleted by drain() come back here through ~ValueMap, find nothing nested and
// return, which bounds the call depth.
void ValueMap::release_nested() noexcept {
  if (!ValueAccess::has_nested(*this)) return;
  ValueAccess::OwnedStack work;
  ValueAccess::steal_children(*this, work);
  ValueAccess::drain(work);
}

// The map has no box of its own here, so the walk starts from its nested containers.
void ValueMap::freeze() {
  ValueAccess::FreezeStack work;
  ValueAccess::push_children(*this, work);
  ValueAccess::freeze(work);
}

void ValueMap::clear() {
  if (ValueAccess::has_nested(*this)) {
    ValueAccess::OwnedStack work;
    ValueAccess::steal_children(*this, work);
    ValueAccess::drain(work);
  }
  tree_.clear();
}

Value& ValueMap::insert(SharedText key, Value value) {
  // With a present key try_emplace does nothing, and the stored key keeps its own buffer;
  // otherwise it adds a Null. Either way the next line sets the value. The returned reference
  // lasts until the tree next changes, since a B-tree may move its entries.
  auto [it, inserted] = tree_.try_emplace(std::move(key));
  it->second = std::move(value);
  return it->second;
}

Value& ValueMap::insert(std::string_view key, Value value) {
  auto it = tree_.find(key);
  if (it != tree_.end()) {
    it->second = std::move(value);
    return it->second;
  }
  // The key's shared buffer is created only on this path, so replacing a present value allocates
  // no text. After a failed find `it` is end(), which is merely a hint: the tree still puts the
  // key in its sorted place.
  return tree_.emplace_hint(it, SharedText(key), std::move(value))->second;
}

Value& ValueMap::operator[](std::string_view key) {
  auto it = tree_.find(key);
  if (it != tree_.end()) return it->second;
  return tree_.emplace_hint(it, SharedText(key), Value())->second;
}

std::optional<Value> ValueMap::remove(std::string_view key) {
  auto it = tree_.find(key);
  if (it == tree_.end()) return std::nullopt;
  // The value is moved out before the erase, which then destroys only a Null, so the caller
  // receives the container itself and not a copy.
  std::optional<Value> out(std::move(it->second));
  tree_.erase(it);
  return out;
}

bool operator==(const ValueMap& a, const ValueMap& b) noexcept {
  return ValueAccess::compare_maps(a, b, true) == 0;
}

std::partial_ordering operator<=>(const ValueMap& a, const ValueMap& b) noexcept {
  return ValueAccess::compare_maps(a, b, false);
}

std::string ValueMap::debug(bool alternate) const {
  std::string out;
  append_debug(out, alternate);
  return out;
}

void ValueMap::append_debug(std::string& out, bool alternate) const {
  DebugWriter w(out, alternate);
  ValueAccess::debug(w, *this);
}

void ValueMap::write_debug(DebugWriter& w) const { ValueAccess::debug(w, *this); }

}  // namespace rudivir::core
