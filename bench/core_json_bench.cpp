// JSON reading and writing of Values, and copying a large Value.
#include <benchmark/benchmark.h>

#include <string>

#include "core/json.h"
#include "core/value.h"

namespace {

using rudivir::core::Value;
using rudivir::core::ValueArray;
using rudivir::core::ValueMap;

// About 1 MB of JSON: records mixing texts, integers, floats, booleans, nulls
// and small nested arrays and objects.
Value mixed_document(std::size_t records) {
  ValueArray items;
  items.reserve(records);
  for (std::size_t i = 0; i < records; ++i) {
    ValueMap rec;
    rec.insert("id", static_cast<std::int64_t>(i));
    // The quotes and backslashes make the writer escape and the reader unescape in every record.
    rec.insert("name", "record number " + std::to_string(i) + " with \"quotes\" and \\slashes");
    rec.insert("score", static_cast<double>(i) * 0.37 + 1e-3);
    rec.insert("active", i % 3 == 0);
    rec.insert("missing", nullptr);
    rec.insert("tags", Value::array({"alpha", "beta", static_cast<std::int64_t>(i % 7)}));
    ValueMap nested;
    nested.insert("x", static_cast<double>(i) / 3.0);
    // The cast comes before the minus because negating the unsigned i would wrap. The last record,
    // i = 4699, gives -4,699,014,097, which needs more than 32 bits.
    nested.insert("y", -static_cast<std::int64_t>(i) * 1000003);
    nested.insert("label", "n\u00e9st\u00e9d \U0001F600");
    rec.insert("nested", std::move(nested));
    items.push_back(std::move(rec));
  }
  return Value(std::move(items));
}

// Built on the first call and shared afterwards. Benchmarks fetch it before their loops, so
// building the document stays out of the timings.
const Value& document() {
  static const Value doc = mixed_document(4700);
  return doc;
}

const std::string& document_text() {
  static const std::string text = rudivir::core::to_json(document());
  return text;
}

// Each parsed result is destroyed at the end of its iteration, so the time includes freeing the
// tree as well as reading it.
void BM_ReadJson(benchmark::State& state) {
  const std::string& text = document_text();
  for (auto _ : state) {
    auto v = rudivir::core::read_json_value(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["doc_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ReadJson)->Unit(benchmark::kMillisecond);

void BM_WriteJson(benchmark::State& state) {
  const Value& doc = document();
  std::string out;
  for (auto _ : state) {
    // Clearing keeps the string's capacity in practice, so later iterations reuse the buffer
    // instead of growing it again.
    out.clear();
    rudivir::core::write_json(out, doc);
    benchmark::DoNotOptimize(out.data());
  }
  // The text is fetched only after the loop; if this is its first use, that extra serialisation is
  // not timed.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document_text().size()));
}
BENCHMARK(BM_WriteJson)->Unit(benchmark::kMillisecond);

void BM_CopyLargeValue(benchmark::State& state) {
  const Value& doc = document();
  for (auto _ : state) {
    Value copy = doc;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyLargeValue)->Unit(benchmark::kMillisecond);

void BM_CopyString(benchmark::State& state) {
  // One string of 1,048,576 characters, to set against the many small values of BM_CopyLargeValue.
  Value s(std::string(1 << 20, 'x'));
  for (auto _ : state) {
    Value copy = s;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyString);

}  // namespace
