// ContextScope (hierarchical key-value context of agents), the ScopeProjection glob
// filters of what a scope may read and write, and MergeResult.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/debug_text.h"
#include "morvel/context_scope.h"
#include "plan_runtime/plan_area.h"
#include "toolkit/sequence.h"

namespace rudivir::python::plan_area {
namespace {

// Gives Python the key filters, the scopes that use them and the result of a merge. A scope starts
// from root or create_child, which takes projections to limit the child, and merge_child_results
// later brings the child's writes back and returns a MergeResult. Core calls that can fail pass
// through checked, which turns their errors into Python exceptions. Only scopes change after they
// are made, so only they carry a borrow flag, and their methods take a borrow before touching the
// value.
struct ProjectionObject {
  // The optional lets the holder be created first and filled by emplace, with no default
  // constructor needed for the projection. Methods dereference it without a test, so every path
  // that makes an object must fill it before handing it out.
  std::optional<morvel::ScopeProjection> value;  // always set once made
};
struct ScopeObject {
  std::optional<morvel::ContextScope> value;  // always set once made
  // Methods that only read take a SharedBorrow on this flag; create_child, set, remove and
  // merge_child_results take an ExclusiveBorrow. A new method has to take one of them before it
  // uses value.
  BorrowFlag borrow;
};
struct MergeObject {
  morvel::MergeResult value;
};

ClassType scope_projection_class{"ScopeProjection"};
ClassType context_scope_class{"ContextScope"};
ClassType merge_result_class{"MergeResult"};

// Unwraps a core result or raises. A failure to get random bytes for an id goes to raise_panic, as
// in new_id; every other kind becomes a ValueError with the core's message.
template <typename T>
T checked(std::expected<T, morvel::ContextScopeError>&& result) {
  if (!result) {
    const morvel::ContextScopeError& error = result.error();
    if (error.kind == morvel::ContextScopeError::Kind::IdUnavailable) {
      raise_panic("could not retrieve random bytes for uuid: " + error.text);
    }
    throw_python(PyExc_ValueError, error.message());
  }
  // A void result has nothing to unwrap, so the return is compiled out for it. For other types the
  // value is moved out, which is why the parameter is an rvalue reference.
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

void append_patterns(std::string& out, const std::vector<std::string>& patterns) {
  out += '[';
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    // The separator goes before every item but the first, so an empty list prints as [] and three
    // patterns get two commas.
    if (i > 0) out += ", ";
    core::append_debug_str(out, patterns[i]);
  }
  out += ']';
}

py::object make_projection(morvel::ScopeProjection projection) {
  auto object = std::make_unique<ProjectionObject>();
  object->value.emplace(std::move(projection));
  return make_object(scope_projection_class, std::move(object));
}

py::object make_scope(morvel::ContextScope scope) {
  auto object = std::make_unique<ScopeObject>();
  object->value.emplace(std::move(scope));
  return make_object(context_scope_class, std::move(object));
}

// The reference points into the caller's Python object. is_subset_of uses it at once, and
// create_child copies it, so neither keeps it beyond the call.
const morvel::ScopeProjection& projection_argument(std::string_view name, py::handle object) {
  return *instance_argument<ProjectionObject>(scope_projection_class, name, object).value;
}

void define_projection(py::class_<ProjectionObject>& cls) {
  cls.def(py::init([](py::handle allow_patterns, py::handle deny_patterns) {
            std::vector<std::string> allow =
                argument("allow_patterns", [&] { return extract_str_sequence(allow_patterns); });
            std::vector<std::string> deny;
            // None leaves the deny list empty, the same as passing an empty sequence. The allow
            // list has no such default and is always converted.
            if (!deny_patterns.is_none()) {
              deny = argument("deny_patterns", [&] { return extract_str_sequence(deny_patterns); });
            }
            auto self = std::make_unique<ProjectionObject>();
            // Both lists are moved into create, which may refuse them; checked then raises and the
            // half-made holder is freed by its unique_ptr, so Python never sees an object without
            // a value.
            self->value.emplace(checked(morvel::ScopeProjection::create(std::move(allow), std::move(deny))));
            return self;
          }),
          py::arg("allow_patterns"), py::arg("deny_patterns") = py::none(),
          signature_doc("__init__", "self, allow_patterns, deny_patterns=None").c_str());
  cls.def_static(
      "unrestricted", [] { return make_projection(morvel::ScopeProjection::unrestricted()); },
      signature_doc("unrestricted", "", "The projection that permits every key.").c_str());
  cls.def_property_readonly(
      "allow_patterns", [](ProjectionObject& self) { return str_list(self.value->allow_patterns()); },
      "The allow patterns, in the order given.");
  cls.def_property_readonly(
      "deny_patterns", [](ProjectionObject& self) { return str_list(self.value->deny_patterns()); },
      "The deny patterns, in the order given.");
  cls.def(
      "permits",
      [](ProjectionObject& self, py::handle key) {
        // The key is a view of the caller's string, not a copy, so it may be used only during this
        // call.
        std::string_view k = argument("key", [&] { return extract_str(key); });
        return self.value->permits(k);
      },
      py::arg("key"),
      signature_doc("permits", "$self, key", "True when an allow pattern matches the key and no deny pattern does.")
          .c_str());
  cls.def(
      "is_subset_of",
      [](ProjectionObject& self, py::handle parent) {
        return self.value->is_subset_of(projection_argument("parent", parent));
      },
      py::arg("parent"),
      signature_doc("is_subset_of", "$self, parent",
                    "Whether every allow pattern is covered by the parent's (a conservative test).")
          .c_str());
  define_repr(cls, [](ProjectionObject& self) {
    std::string out = "ScopeProjection(allow=";
    append_patterns(out, self.value->allow_patterns());
    out += ", deny=";
    append_patterns(out, self.value->deny_patterns());
    out += ')';
    return out;
  });
}

void define_scope(py::class_<ScopeObject>& cls) {
  cls.def_static(
      "root",
      [](py::handle owner_id) {
        core::Uuid owner = uuid_argument("owner_id", owner_id);
        return make_scope(checked(morvel::ContextScope::root(owner)));
      },
      py::arg("owner_id"),
      signature_doc("root", "owner_id", "A root scope that reads and writes every key.").c_str());
  cls.def(
      "create_child",
      [](ScopeObject& self, py::handle owner_id, py::handle read_projection, py::handle write_projection) {
        // Taken before any argument is converted and held until the child has been made, so this
        // scope stays borrowed through the whole call.
        ExclusiveBorrow borrow(self.borrow);
        // Only the type is checked here; the text is parsed after the projections have been
        // converted. With owner_id "x" and a read_projection of the wrong type, the caller
        // therefore gets the projection error and not "invalid UUID".
        std::string_view owner_text = argument("owner_id", [&] { return extract_str(owner_id); });
        // This is a copy, so moving it into create_child below leaves the caller's ScopeProjection
        // object intact and usable for further children.
        morvel::ScopeProjection read = projection_argument("read_projection", read_projection);
        // Stays empty when Python passes None, which tells create_child that no separate write
        // filter was given. An explicit projection is copied like the read one.
        std::optional<morvel::ScopeProjection> write;
        if (!write_projection.is_none()) write = projection_argument("write_projection", write_projection);
        core::Uuid owner = parse_uuid(owner_text);
        return make_scope(checked(self.value->create_child(owner, std::move(read), std::move(write))));
      },
      py::arg("owner_id"), py::arg("read_projection"), py::arg("write_projection") = py::none(),
      signature_doc("create_child", "$self, owner_id, read_projection, write_projection=None",
                    "A child scope that sees this scope as it is now; the write projection defaults to the read\n"
                    "projection.")
          .c_str());
  cls.def_property_readonly(
      "scope_id",
      [](ScopeObject& self) {
        SharedBorrow borrow(self.borrow);
        return uuid_text(self.value->scope_id());
      },
      "The scope's UUID.");
  cls.def_property_readonly(
      "owner_id",
      [](ScopeObject& self) {
        SharedBorrow borrow(self.borrow);
        return uuid_text(self.value->owner_id());
      },
      "The owner's UUID.");
  cls.def(
      "get",
      [](ScopeObject& self, py::handle key) -> py::object {
        SharedBorrow borrow(self.borrow);
        std::string_view k = argument("key", [&] { return extract_str(key); });
        auto value = self.value->get(k);
        if (!value) return py::none();
        return json_value_to_py(*value);
      },
      py::arg("key"),
      signature_doc("get", "$self, key", "The visible value of the key, or None.").c_str());
  cls.def(
      "set",
      [](ScopeObject& self, py::handle key, py::handle value) {
        ExclusiveBorrow borrow(self.borrow);
        // Copied into an owned string before the value is converted, unlike in get and remove,
        // which pass a view straight on.
        std::string k(argument("key", [&] { return extract_str(key); }));
        // The conversion finishes before the scope is touched, so a value that cannot be converted
        // leaves the old entry in place.
        core::Value v = py_object_to_value(value);
        checked(self.value->set(k, std::move(v)));
      },
      py::arg("key"), py::arg("value"),
      signature_doc("set", "$self, key, value", "Writes the key in this scope.").c_str());
  cls.def(
      "remove",
      [](ScopeObject& self, py::handle key) {
        ExclusiveBorrow borrow(self.borrow);
        std::string_view k = argument("key", [&] { return extract_str(key); });
        // The removed value is dropped and only its presence is reported. A key that is visible
        // only through an ancestor gives False.
        return self.value->remove(k).has_value();
      },
      py::arg("key"),
      signature_doc("remove", "$self, key", "Removes this scope's own value of the key; True when there was one.")
          .c_str());
  cls.def(
      "visible_keys",
      [](ScopeObject& self) {
        SharedBorrow borrow(self.borrow);
        return str_list(self.value->visible_keys());
      },
      signature_doc("visible_keys", "$self", "The sorted keys this scope can see.").c_str());
  cls.def(
      "snapshot",
      [](ScopeObject& self) {
        SharedBorrow borrow(self.borrow);
        py::dict out;
        // Fills a fresh dict, so adding or deleting entries in it does not change the scope. The
        // shared borrow lasts until the last value has been converted.
        for (const auto& [key, value] : self.value->snapshot()) out[to_py_str(key)] = json_value_to_py(value);
        return out;
      },
      signature_doc("snapshot", "$self", "Every visible key with its value.").c_str());
  cls.def(
      "merge_child_results",
      [](ScopeObject& self, py::handle child) {
        ExclusiveBorrow borrow(self.borrow);
        ScopeObject& other = instance_argument<ScopeObject>(context_scope_class, "child", child);
        // Both scopes are borrowed before merging: this one exclusively because it is written, the
        // child shared because it is only read. If a scope is passed as its own child, both
        // requests fall on one flag, and the shared one meets the exclusive one before any key is
        // merged.
        SharedBorrow child_borrow(other.borrow);
        return make_value<MergeObject>(merge_result_class, checked(self.value->merge_child_results(*other.value)));
      },
      py::arg("child"),
      signature_doc("merge_child_results", "$self, child",
                    "Takes the child's permitted writes into this scope; the child's value wins a conflict.\n"
                    "This scope's own write projection is not applied to what is merged, and merging the same\n"
                    "child again counts its keys as conflicts again.")
          .c_str());
  define_repr(cls, [](ScopeObject& self) {
    SharedBorrow borrow(self.borrow);
    // The count covers visible keys, inherited ones included. A scope with one key of its own that
    // also sees two from its parent shows keys=3.
    return "ContextScope(id=" + self.value->scope_id().hyphenated() +
           ", keys=" + std::to_string(self.value->visible_keys().size()) + ")";
  });
}

// No constructor is defined, so Python receives a MergeResult from merge_child_results. The
// getters need no borrow because nothing writes to the record afterwards.
void define_merge(py::class_<MergeObject>& cls) {
  cls.def_property_readonly(
      "merged_keys", [](MergeObject& self) { return str_list(self.value.merged_keys); },
      "Keys written into the parent.");
  cls.def_property_readonly(
      "skipped_keys", [](MergeObject& self) { return str_list(self.value.skipped_keys); },
      "Keys the child's write projection does not permit.");
  cls.def_property_readonly(
      "conflict_count", [](MergeObject& self) { return self.value.conflict_count(); }, "The number of conflicts.");
  define_repr(cls, [](MergeObject& self) {
    return "MergeResult(merged=" + std::to_string(self.value.merged_keys.size()) +
           ", skipped=" + std::to_string(self.value.skipped_keys.size()) +
           ", conflicts=" + std::to_string(self.value.conflict_count()) + ")";
  });
}

}  // namespace

// The last argument of final_class is true where the define function adds an __init__, as here,
// and false for ContextScope and MergeResult, which have none. Keep the two in step when adding or
// removing a constructor.
py::handle scope_projection_type(py::module_ module) {
  return final_class<ProjectionObject>(
      scope_projection_class, module,
      signature_doc("ScopeProjection", "allow_patterns, deny_patterns=None",
                    "Glob patterns that allow and deny context keys; deny wins."),
      define_projection, true);
}

// Without an __init__, scopes come from the static root or from create_child on an existing scope.
py::handle context_scope_type(py::module_ module) {
  return final_class<ScopeObject>(
      context_scope_class, module,
      "A hierarchical key-value context scope: reads fall through to the ancestors, writes stay\n"
      "local, and a parent merges a child's writes back explicitly.",
      define_scope, false);
}

py::handle merge_result_type(py::module_ module) {
  return final_class<MergeObject>(merge_result_class, module, "What merging a child scope did.", define_merge, false);
}

}  // namespace rudivir::python::plan_area
