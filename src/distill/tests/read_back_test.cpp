/*
 * Checks how stored rows are decoded into index entries, text lists, embedding vectors and search
 * candidates, and how store errors become distillation errors. Rows are built in memory, so no
 * database is involved: a test starts from a small valid row and changes one column at a time.
 * Gaps in access-related columns fall to the strictest reading, while a broken required column
 * gives an error naming the model and column. Messages about vectors must leave out the stored
 * content.
 */
#include "distill/read_back.h"

#include <gtest/gtest.h>

namespace rudivir::distill {
namespace {

using core::Value;

// The smallest index entry these tests decode successfully. The access columns are left out on
// purpose, so a test that adds none of them sees the defaults.
core::ValueMap entry_row() {
  return {{"description", Value("d")}, {"coverage_status", Value("distilled")}, {"chunk_refs", Value("[]")}};
}

TEST(ReadBack, IndexEntryDefaultsFailClosed) {
  auto view = decode_index_entry_view(entry_row(), "k");
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->index_key, "k");
  EXPECT_TRUE(view->chunk_refs.empty());
  EXPECT_EQ(view->classification, ClassificationLevel::TopSecret);
  EXPECT_TRUE(view->cascade_scoped);
  EXPECT_FALSE(view->owning_level);

  // Builds a fresh row per call, so one override never carries into the next. The result is
  // dereferenced unchecked, so it suits just those values that decode.
  auto with = [](const char* column, Value v) {
    auto row = entry_row();
    row.insert(column, std::move(v));
    return *decode_index_entry_view(row, "k");
  };
  // Unknown text and a value of the wrong type are treated alike: the entry still decodes, but at
  // the highest level. A typo in the store can hide an entry, not expose it.
  EXPECT_EQ(with("classification", Value("internal")).classification, ClassificationLevel::TopSecret);
  EXPECT_EQ(with("classification", Value(std::int64_t{1})).classification, ClassificationLevel::TopSecret);
  EXPECT_EQ(with("classification", Value("restricted")).classification, ClassificationLevel::Restricted);
  // Matching is case-sensitive. "Generic" leaves the entry scoped, and the exact lower-case word
  // is needed to lift the scope.
  EXPECT_TRUE(with("cascade_scope", Value("Generic")).cascade_scoped);
  EXPECT_FALSE(with("cascade_scope", Value("generic")).cascade_scoped);
  EXPECT_EQ(with("owning_level", Value("platform")).owning_level, OwningLevel::Platform);
  EXPECT_FALSE(with("owning_level", Value("Platform")).owning_level);
  EXPECT_TRUE(owning_levels_match(OwningLevel::Platform, OwningLevel::Platform));
  // Two absent levels are not equal here. Otherwise an entry with an unreadable owner would match
  // a reader that has none.
  EXPECT_FALSE(owning_levels_match(std::nullopt, std::nullopt));
}

TEST(ReadBack, DecodingFailuresNameModelAndColumn) {
  auto row = entry_row();
  // `insert` replaces the column already in the row. Unlike the access columns, an unknown
  // coverage status has no fallback and is an error.
  row.insert("coverage_status", Value("Distilled"));
  EXPECT_EQ(decode_index_entry_view(row, "k").error(), "IndexEntry.coverage_status: unrecognized value 'Distilled'");
  row = entry_row();
  row.remove("description");
  EXPECT_EQ(decode_index_entry_view(row, "k").error(), "IndexEntry.description: expected a string column, got <absent>");
  row = entry_row();
  // A null column and an absent one both fail, but the messages tell them apart: `Null` here,
  // `<absent>` above.
  row.insert("description", Value());
  EXPECT_EQ(decode_index_entry_view(row, "k").error(), "IndexEntry.description: expected a string column, got Null");

  // A list column may be JSON text or a native array. `numbers` is well-formed JSON of the wrong
  // element type, and is still reported as a malformed string array.
  core::ValueMap lists{{"numbers", Value("[1,2]")},
                       {"mixed", Value::array({Value("a"), Value(std::int64_t{3})})},
                       {"texts", Value::array({Value("a"), Value("b")})},
                       {"flag", Value(true)}};
  EXPECT_TRUE(read_text_list(lists, "IndexEntry", "numbers").error().starts_with(
      "IndexEntry.numbers: malformed JSON string array: "));
  EXPECT_EQ(read_text_list(lists, "IndexEntry", "mixed").error(),
            "IndexEntry.mixed: array element is not a string: " + Value(std::int64_t{3}).debug());
  EXPECT_EQ(*read_text_list(lists, "IndexEntry", "texts"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(read_text_list(lists, "IndexEntry", "flag").error(),
            "IndexEntry.flag: expected a JSON string-array column, got " + Value(true).debug());
  EXPECT_EQ(read_text_list(lists, "IndexEntry", "none").error(),
            "IndexEntry.none: expected a JSON string-array column, got <absent>");
  // For optional text, a value of another type counts as no text.
  EXPECT_FALSE(read_optional_text(lists, "flag"));
}

TEST(ReadBack, EmbeddingVectorsNeverReachAMessage) {
  auto vec = [](Value v) {
    core::ValueMap row{{"vector", std::move(v)}};
    return decode_embedding_vector(row);
  };
  // Spaces around brackets and elements are allowed, as are exponents: -2e-3 reads as -0.002. An
  // empty pair of brackets is a valid vector of length zero.
  EXPECT_EQ(*vec(Value(" [ 1.5 , -2e-3 ] ")), (std::vector<double>{1.5, -0.002}));
  EXPECT_TRUE(vec(Value("[]"))->empty());
  // Some number parsers accept NaN and infinity, but they would spoil later scores, so they are
  // refused like plain garbage. The one fixed message never quotes the element.
  for (const char* bad : {"[1, NaN]", "[inf]", "[1, x9.25]"}) {
    auto out = vec(Value(bad));
    ASSERT_FALSE(out) << bad;
    EXPECT_EQ(out.error(), "Embedding.vector decode failed: a literal element is not a finite number (content elided)");
  }
  // Both brackets are required: the first literal has neither, the second is empty and the third
  // lacks the closing one.
  for (const char* bad : {"1, 2", "", "[1, 2"}) {
    EXPECT_EQ(vec(Value(bad)).error(),
              "Embedding.vector decode failed: literal not bracketed as `[..]` (content elided)")
        << bad;
  }
  // Of a value with the wrong type, the message gives the type and not the 7 itself.
  EXPECT_EQ(vec(Value(std::int64_t{7})).error(),
            "Embedding.vector: expected a string column, got <integer> (value elided \u2014 embedding content)");
  EXPECT_EQ(decode_embedding_vector({}).error(),
            "Embedding.vector: expected a string column, got <absent> (value elided \u2014 embedding content)");

  // The row says space "other" but the caller asks for "s". The decoded candidate carries the
  // caller's space, and its target kind is filled in although the row has no such column.
  core::ValueMap candidate{{"id", Value("emb::s::description::e")}, {"target_id", Value("e")},
                           {"model", Value("m")}, {"space", Value("other")}, {"vector", Value("[1,0]")}};
  auto decoded = decode_description_candidate(candidate, "s");
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->space, "s");
  EXPECT_EQ(decoded->target_kind, "description");
  EXPECT_EQ(decoded->vector, (std::vector<double>{1, 0}));
  // The target id is not embedding content, so its message is the ordinary one without the elision
  // note.
  candidate.remove("target_id");
  EXPECT_EQ(decode_description_candidate(candidate, "s").error(),
            "Embedding.target_id: expected a string column, got <absent>");
}

TEST(ReadBack, StoreErrorsMapFailClosed) {
  namespace dz = dudirar_evuvozaz;
  // Missing tenant and denied reservoir keep kinds of their own, so callers can tell a refusal
  // from a failed read. Not-found, below, becomes a general retrieval error with the store's text.
  EXPECT_EQ(read_error(dz::VuzuvozuError::tenant_required("IndexEntry")).kind(), DistillError::Kind::TenantScopeRequired);
  EXPECT_EQ(read_error(dz::VuzuvozuError::reservoir_denied()).kind(), DistillError::Kind::ReservoirAccessDenied);
  EXPECT_EQ(read_error(dz::VuzuvozuError::not_found("x")).fmt(), "retrieval failed: store read error: not found: x");
  const auto eq = eq_condition("space", "s1");
  EXPECT_EQ(eq.column, "space");
  EXPECT_EQ(eq.op, dz::FilterOp::Eq);
  EXPECT_EQ(eq.values, (std::vector<Value>{Value("s1")}));
}

}  // namespace
}  // namespace rudivir::distill
