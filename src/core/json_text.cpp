#include "core/json_text.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "core/float_format.h"
#include "core/json_reader.h"
#include "core/json_writer.h"

namespace rudivir::core {

namespace {

// Whether a string's JSON text, quotes included, checked by the reader's scan, is what
// write_json_string writes for it: every escape in it is the one the writer uses for the
// byte it stands for (`\/` and `\u....` are written otherwise).
bool escapes_are_normalised(std::string_view raw) noexcept {
  const char* data = raw.data();
  const std::size_t n = raw.size();
  for (std::size_t i = 0;;) {
    const void* hit = std::memchr(data + i, '\\', n - i);
    if (hit == nullptr) return true;
    // The scan saw a whole escape here, so a byte follows.
    i = static_cast<std::size_t>(static_cast<const char*>(hit) - data) + 1;
    switch (data[i]) {
      case '"':
      case '\\':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't': ++i; break;
      default: return false;
    }
  }
}

// Appends a long text with room for what usually follows (as write_json_string leaves it),
// so the closing brackets do not copy it again.
void append_reserving(std::string& out, std::string_view text) {
  const std::size_t needed = out.size() + text.size();
  if (needed > out.capacity()) out.reserve(std::min(needed + needed / 8, out.max_size()));
  out += text;
}

// Writes the value at the reader's position in normalised form, numbers as they were read.
std::expected<void, JsonError> write_exact(JsonReader& r, std::string& out, std::string& scratch) {
  const int c = r.peek();
  switch (c) {
    case -1: return std::unexpected(r.peek_error(JsonSyntax::EofWhileParsingValue));
    case 'n':
    case 't':
    case 'f': {
      const std::string_view literal = c == 'n' ? "null" : c == 't' ? "true" : "false";
      if (auto res = r.parse_ident(literal.substr(1)); !res) return res;
      out += literal;
      return {};
    }
    case '"': {
      // A string already in the written form is copied as it stands, without being
      // decoded; the scan that finds its end makes the same checks, with the same errors,
      // as decoding it does.
      const std::size_t start = r.offset();
      auto raw = r.raw_value();
      if (!raw) return std::unexpected(std::move(raw.error()));
      if (escapes_are_normalised(*raw)) {
        append_reserving(out, *raw);
        return {};
      }
      JsonReader again(r.text(), start, r.remaining_depth());
      auto s = again.parse_string(scratch);
      if (!s) return std::unexpected(std::move(s.error()));
      write_json_string(out, *s);
      return {};
    }
    case '[': {
      if (auto d = r.enter(); !d) return d;
      r.bump();
      out += '[';
      bool first = true;
      bool any = false;
      for (;;) {
        auto more = r.next_element(first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        if (any) out += ',';
        any = true;
        if (auto res = write_exact(r, out, scratch); !res) return res;
      }
      r.leave();
      if (auto e = r.end_seq(); !e) return e;
      out += ']';
      return {};
    }
    case '{': {
      if (auto d = r.enter(); !d) return d;
      r.bump();
      // Members are written in place while their keys come in strictly ascending order
      // (the usual case, and a large value is then copied once). The first key out of
      // order moves what was written into `members`, which are sorted stably below so a
      // repeated key's later value is the last of its run.
      const std::size_t open = out.size();
      out += '{';
      struct Placed {
        std::string key;
        std::size_t begin, end;  // the value's bytes in `out`
      };
      std::vector<Placed> placed;
      std::vector<std::pair<std::string, std::string>> members;
      bool in_place = true;
      bool first = true;
      for (;;) {
        auto more = r.next_key(first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        auto k = r.parse_string(scratch);
        if (!k) return std::unexpected(std::move(k.error()));
        std::string key(*k);
        if (auto colon = r.parse_colon(); !colon) return colon;
        if (in_place && !placed.empty() && !(placed.back().key < key)) {
          in_place = false;
          for (Placed& p : placed) members.emplace_back(std::move(p.key), out.substr(p.begin, p.end - p.begin));
          out.resize(open);
        }
        if (in_place) {
          if (!placed.empty()) out += ',';
          write_json_string(out, key);
          out += ':';
          const std::size_t begin = out.size();
          if (auto res = write_exact(r, out, scratch); !res) return res;
          placed.push_back(Placed{std::move(key), begin, out.size()});
        } else {
          std::string value;
          if (auto res = write_exact(r, value, scratch); !res) return res;
          members.emplace_back(std::move(key), std::move(value));
        }
      }
      r.leave();
      if (auto e = r.end_map(); !e) return e;
      if (in_place) {
        out += '}';
        return {};
      }
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      out += '{';
      bool written = false;
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
        if (written) out += ',';
        written = true;
        write_json_string(out, members[i].first);
        out += ':';
        out += members[i].second;
      }
      out += '}';
      return {};
    }
    default: break;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    auto n = r.parse_number();
    if (!n) return std::unexpected(std::move(n.error()));
    switch (n->kind) {
      case JsonNumber::Kind::U64: out += std::to_string(n->u); break;
      case JsonNumber::Kind::I64: out += std::to_string(n->i); break;
      case JsonNumber::Kind::F64: append_json_float(out, n->f); break;
    }
    return {};
  }
  return std::unexpected(r.peek_error(JsonSyntax::ExpectedSomeValue));
}

}  // namespace

std::expected<JsonText, JsonError> JsonText::read(JsonReader& reader) {
  std::string out;
  std::string scratch;
  if (auto res = write_exact(reader, out, scratch); !res) return std::unexpected(std::move(res.error()));
  return JsonText(std::move(out));
}

std::expected<JsonText, JsonError> JsonText::parse(std::string_view json) {
  JsonReader reader(json);
  auto value = read(reader);
  if (!value) return value;
  if (auto end = reader.end(); !end) return std::unexpected(std::move(end.error()));
  return value;
}

JsonText JsonText::of(const Value& value) { return JsonText(to_json(value)); }

JsonResult JsonCodec<JsonText>::read(JsonReader& r, JsonText& out) {
  auto value = JsonText::read(r);
  if (!value) return std::unexpected(std::move(value.error()));
  out = std::move(*value);
  return {};
}

void JsonCodec<JsonText>::write(JsonWriter& w, const JsonText& v) { w.raw(v.text()); }

}  // namespace rudivir::core
