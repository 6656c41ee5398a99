/*
 * Interprets Redis-style commands against in-memory maps. execute_redis_command() upper-cases the
 * name, walks a chain of branches and, in the one that matches, checks the argument count,
 * converts arguments to text and works under the mutex of the map concerned. Plain keys, channels,
 * streams and group positions each have their own map and lock, so a SET does not wait for an
 * XADD. Stream entries are numbered by one counter shared by all streams, and groups remember the
 * number of the last entry delivered, so XREADGROUP needs an XGROUP CREATE before it.
 */
#include "nodes/data/kv_backend.h"

#include <charconv>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/unicode_case.h"
#include "nodes/node_settings.h"

namespace rudivir::nodes::data {

namespace {

using core::NodeError;
using core::Value;
using Args = std::span<const Value>;
using Reply = std::expected<Value, NodeError>;

// Wraps a message as an execution_failed error, so a branch can return it directly as its Reply.
std::unexpected<NodeError> fail(std::string message) {
  return std::unexpected(NodeError::execution_failed(std::move(message)));
}

// Changes only the letters a to z. Bytes of multi-byte UTF-8 characters lie outside that range and
// stay as they are, so the length never changes.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Builds the reply object for one stream entry. The fields are cloned because the entry stays in
// its stream and can be read again by other commands or groups.
Value entry_value(const core::ValueMap& fields, std::string_view id) {
  core::ValueMap out;
  out.insert("fields", Value(fields.clone()));
  out.insert("id", Value(id));
  return Value(std::move(out));
}

// The keyword as written, checked against its upper-case form.
std::expected<std::string, NodeError> keyword(const Value& v, std::string_view context) {
  return value_to_config_string(v, context);
}

}  // namespace

// The whole head must be digits: "12-0" gives 12, "+7" gives 7, and "12x", "-5", the empty string
// and a number above 64 bits give 0. The plus sign is removed by hand because std::from_chars does
// not accept one.
std::uint64_t stream_id_number(std::string_view id) noexcept {
  std::string_view head = id.substr(0, id.find('-'));
  if (head.starts_with('+')) head.remove_prefix(1);
  if (head.empty()) return 0;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(head.data(), head.data() + head.size(), n);
  if (ec != std::errc() || end != head.data() + head.size()) return 0;
  return n;
}

// Command names are matched without regard to case, with the ASCII mapping as fallback when the
// Unicode one gives no result. Unusable arguments and unknown names come back as errors, while a
// missing key or stream is an ordinary reply except for the group commands. Fixed-length commands
// ignore surplus arguments, so GET with three of them uses the first.
std::expected<Value, NodeError> InMemoryRedisBackend::execute_redis_command(std::string_view command, Args args) {
  const std::string name = core::unicode_to_upper(command).value_or(ascii_upper(command));
  const std::size_t n = args.size();
  // Does no bounds check: a branch must compare n with the highest index it uses before calling
  // this. The context names the argument for the conversion.
  auto text = [&](std::size_t i, std::string_view context) { return value_to_config_string(args[i], context); };

  if (name == "SET") {
    if (n < 2) return fail("SET requires at least 2 arguments: key value");
    auto key = text(0, "SET key");
    if (!key) return std::unexpected(key.error());
    std::lock_guard guard(values_lock_);
    // Overwrites an existing key. The value is stored with whatever type it came in, and only the
    // key is turned into text.
    values_.insert_or_assign(std::move(*key), args[1]);
    return Value("OK");
  }
  if (name == "GET") {
    if (n < 1) return fail("GET requires 1 argument: key");
    auto key = text(0, "GET key");
    if (!key) return std::unexpected(key.error());
    std::lock_guard guard(values_lock_);
    auto it = values_.find(*key);
    // A missing key gives a default Value, not an error. The reply is built before the guard lets
    // go of the map.
    return it == values_.end() ? Value() : it->second;
  }
  if (name == "MSET") {
    // Pairs need an even count: 4 arguments are two pairs, while 3 would leave a key without a
    // value and are refused.
    if (n < 2 || n % 2 != 0) return fail("MSET requires an even number of arguments: key value [key value ...]");
    // One lock spans the whole loop, so other commands do not see a successful MSET half done.
    std::lock_guard guard(values_lock_);
    for (std::size_t i = 0; i < n; i += 2) {
      auto key = text(i, "MSET key");
      if (!key) return std::unexpected(key.error());
      values_.insert_or_assign(std::move(*key), args[i + 1]);
    }
    return Value("OK");
  }
  if (name == "MGET") {
    if (n < 1) return fail("MGET requires at least 1 argument: key");
    std::lock_guard guard(values_lock_);
    core::ValueArray out;
    // The reply has one slot per argument, in argument order, with a default Value for a missing
    // key, so callers can match results to keys by position.
    out.reserve(n);
    for (const Value& a : args) {
      // Only a string names a key here; anything else looks up the empty key.
      auto it = values_.find(std::string(a.as_str().value_or("")));
      out.push_back(it == values_.end() ? Value() : it->second);
    }
    return Value(std::move(out));
  }
  if (name == "DEL" || name == "EXISTS") {
    const bool del = name == "DEL";
    if (n < 1) return fail(del ? "DEL requires at least 1 argument: key" : "EXISTS requires at least 1 argument: key");
    std::lock_guard guard(values_lock_);
    // Counts hits per argument, not per distinct key. With "a" stored, EXISTS a a gives 2, while
    // DEL a a gives 1 because the second erase finds nothing.
    std::int64_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
      auto key = text(i, del ? "DEL key" : "EXISTS key");
      if (!key) return std::unexpected(key.error());
      count += del ? static_cast<std::int64_t>(values_.erase(*key)) : static_cast<std::int64_t>(values_.contains(*key));
    }
    return Value(count);
  }
  if (name == "EXPIRE" || name == "TTL") {
    const bool expire = name == "EXPIRE";
    if (n < (expire ? 2u : 1u))
      return fail(expire ? "EXPIRE requires 2 arguments: key seconds" : "TTL requires 1 argument: key");
    auto key = text(0, expire ? "EXPIRE key" : "TTL key");
    if (!key) return std::unexpected(key.error());
    std::lock_guard guard(values_lock_);
    const bool exists = values_.contains(*key);
    // The reply depends only on whether the key is present: EXPIRE gives 1 or 0, TTL gives -1 or
    // -2. In Redis's convention -1 means a key without an expiry and -2 a missing key.
    return Value(expire ? (exists ? 1 : 0) : (exists ? -1 : -2));
  }
  if (name == "KEYS") {
    if (n < 1) return fail("KEYS requires 1 argument: pattern");
    auto pattern = text(0, "KEYS pattern");
    if (!pattern) return std::unexpected(pattern.error());
    // Only a trailing star is a wildcard. "user:*" matches keys starting with "user:", "*" leaves
    // an empty stem that matches every key, and "a*b" is compared literally. The order of the
    // result is that of the unordered map, so it is not sorted.
    const bool prefix = !pattern->empty() && pattern->back() == '*';
    const std::string_view stem = prefix ? std::string_view(*pattern).substr(0, pattern->size() - 1) : *pattern;
    std::lock_guard guard(values_lock_);
    core::ValueArray out;
    for (const auto& [key, value] : values_)
      if (prefix ? key.starts_with(stem) : key == stem) out.emplace_back(std::string_view(key));
    return Value(std::move(out));
  }
  if (name == "PUBLISH") {
    if (n < 2) return fail("PUBLISH requires 2 arguments: channel message");
    auto channel = text(0, "PUBLISH channel");
    if (!channel) return std::unexpected(channel.error());
    std::lock_guard guard(channels_lock_);
    // Creates the channel on first use and queues the message until a SUBSCRIBE collects it;
    // nobody needs to be listening at this moment. The reply is always 1.
    channels_[std::move(*channel)].push_back(args[1]);
    return Value(1);
  }
  if (name == "SUBSCRIBE") {
    if (n < 1) return fail("SUBSCRIBE requires 1 argument: channel");
    auto channel = text(0, "SUBSCRIBE channel");
    if (!channel) return std::unexpected(channel.error());
    std::lock_guard guard(channels_lock_);
    core::ValueArray out;
    if (auto it = channels_.find(*channel); it != channels_.end()) {
      // Hands over the queued messages and empties the queue under one lock, so two subscribers
      // cannot get the same message. Without the clear the moved-from values would be delivered
      // next time. A channel that is unknown or already drained gives an empty array.
      out.assign(std::make_move_iterator(it->second.begin()), std::make_move_iterator(it->second.end()));
      it->second.clear();
    }
    return Value(std::move(out));
  }
  if (name == "XADD") {
    if (n < 4) return fail("XADD requires at least 4 arguments: stream * field value");
    auto stream = text(0, "XADD stream");
    if (!stream) return std::unexpected(stream.error());
    auto id = text(1, "XADD id");
    if (!id) return std::unexpected(id.error());
    if (*id != "*") return fail(fmt::format("XADD only supports auto-generated IDs ('*'), got '{}'", *id));
    // Stream and id take two places, so the total is even exactly when the pairs are complete: 6
    // arguments are two pairs, 5 are refused.
    if (n % 2 != 0) return fail("XADD field-value pairs must be even");
    core::ValueMap fields;
    for (std::size_t i = 2; i < n; i += 2) {
      auto field = text(i, "XADD field");
      if (!field) return std::unexpected(field.error());
      fields.insert(*field, args[i + 1]);
    }
    // The counter lock is held until the entry is appended. If it were released earlier, a second
    // XADD could append a higher number first, and the ascending order that the group positions
    // depend on would break.
    std::lock_guard counter(counter_lock_);
    // Incrementing first makes the first id "1-0", which leaves 0 free to mean "before every
    // entry" in XREAD and XGROUP. The counter serves all streams, so the numbers within one stream
    // can have gaps.
    const std::uint64_t number = ++id_counter_;
    std::string new_id = fmt::format("{}-0", number);
    std::lock_guard streams(streams_lock_);
    streams_[std::move(*stream)].push_back(Entry{number, new_id, std::move(fields)});
    return Value(new_id);
  }
  if (name == "XLEN") {
    if (n < 1) return fail("XLEN requires 1 argument: stream");
    auto stream = text(0, "XLEN stream");
    if (!stream) return std::unexpected(stream.error());
    std::lock_guard guard(streams_lock_);
    auto it = streams_.find(*stream);
    // A stream that does not exist has length 0, the same as an empty one.
    return Value(static_cast<std::int64_t>(it == streams_.end() ? 0 : it->second.size()));
  }
  if (name == "XRANGE") {
    if (n < 3) return fail("XRANGE requires 3 arguments: stream start end");
    auto stream = text(0, "XRANGE stream");
    if (!stream) return std::unexpected(stream.error());
    auto start = text(1, "XRANGE start");
    if (!start) return std::unexpected(start.error());
    auto end = text(2, "XRANGE end");
    if (!end) return std::unexpected(end.error());
    // Both ends are inclusive: 2 to 4 returns entries 2, 3 and 4. "-" and "+" stand for the lowest
    // and highest possible number. A bound that is not a number becomes 0, which as a start
    // excludes nothing and as an end matches nothing, since numbering begins at 1.
    const std::uint64_t lo = *start == "-" ? 0 : stream_id_number(*start);
    const std::uint64_t hi = *end == "+" ? std::numeric_limits<std::uint64_t>::max() : stream_id_number(*end);
    std::lock_guard guard(streams_lock_);
    core::ValueArray out;
    if (auto it = streams_.find(*stream); it != streams_.end())
      for (const Entry& e : it->second)
        if (lo <= e.number && e.number <= hi) out.push_back(entry_value(e.fields, e.id));
    return Value(std::move(out));
  }
  if (name == "XREAD") {
    if (n < 5) return fail("XREAD requires at least 5 arguments: COUNT count STREAMS stream id");
    auto count_kw = keyword(args[0], "XREAD keyword");
    if (!count_kw) return std::unexpected(count_kw.error());
    // Keywords are accepted in either case, so "count" works, and the error quotes the word as the
    // caller wrote it.
    if (ascii_upper(*count_kw) != "COUNT") return fail(fmt::format("XREAD expected 'COUNT', got '{}'", *count_kw));
    if (!args[1].is_integer()) return fail("XREAD COUNT must be an integer");
    const auto count = static_cast<std::uint64_t>(args[1].integer_unchecked());
    auto streams_kw = keyword(args[2], "XREAD keyword");
    if (!streams_kw) return std::unexpected(streams_kw.error());
    if (ascii_upper(*streams_kw) != "STREAMS")
      return fail(fmt::format("XREAD expected 'STREAMS', got '{}'", *streams_kw));
    auto stream = text(3, "XREAD stream");
    if (!stream) return std::unexpected(stream.error());
    auto id = text(4, "XREAD id");
    if (!id) return std::unexpected(id.error());
    // The id is exclusive, unlike the bounds of XRANGE: "3-0" returns entries from 4 onwards, and
    // "0" returns them from the start.
    const std::uint64_t after = stream_id_number(*id);
    std::lock_guard guard(streams_lock_);
    core::ValueArray out;
    if (auto it = streams_.find(*stream); it != streams_.end())
      for (const Entry& e : it->second) {
        // Tested before an entry is added, so a count of 0 gives an empty array.
        if (out.size() >= count) break;
        if (e.number > after) out.push_back(entry_value(e.fields, e.id));
      }
    return Value(std::move(out));
  }
  if (name == "XGROUP") {
    if (n < 4) return fail("XGROUP CREATE requires 4 arguments: CREATE stream group id");
    auto sub = keyword(args[0], "XGROUP subcommand");
    if (!sub) return std::unexpected(sub.error());
    if (ascii_upper(*sub) != "CREATE") return fail(fmt::format("XGROUP subcommand must be 'CREATE', got '{}'", *sub));
    auto stream = text(1, "XGROUP stream");
    if (!stream) return std::unexpected(stream.error());
    auto group = text(2, "XGROUP group");
    if (!group) return std::unexpected(group.error());
    auto id = text(3, "XGROUP id");
    if (!id) return std::unexpected(id.error());
    std::uint64_t position = 0;
    {
      std::lock_guard guard(streams_lock_);
      auto it = streams_.find(*stream);
      if (it == streams_.end())
        return fail(fmt::format("ERR The XGROUP subcommand requires the key ('{}') to exist", *stream));
      // "$" starts the group after the current last entry, so it sees only later ones; "0" starts
      // it before the first. With last entry 5, the position is 5 and entry 6 is the first
      // delivered.
      position = *id == "$" ? (it->second.empty() ? 0 : it->second.back().number) : stream_id_number(*id);
    }
    // The streams lock has been released by now, and groups are locked after streams, as in
    // XREADGROUP. Creating a group that already exists resets its position.
    std::lock_guard guard(groups_lock_);
    groups_[std::move(*stream)].insert_or_assign(std::move(*group), position);
    return Value("OK");
  }
  if (name == "XREADGROUP") {
    if (n < 8) return fail("XREADGROUP requires 8 arguments: GROUP group consumer COUNT count STREAMS stream id");
    auto group_kw = keyword(args[0], "XREADGROUP keyword");
    if (!group_kw) return std::unexpected(group_kw.error());
    if (ascii_upper(*group_kw) != "GROUP") return fail(fmt::format("XREADGROUP expected 'GROUP', got '{}'", *group_kw));
    auto group = text(1, "XREADGROUP group");
    if (!group) return std::unexpected(group.error());
    // The consumer name must convert to text, but it plays no part in choosing entries: the
    // position belongs to the group as a whole.
    auto consumer = text(2, "XREADGROUP consumer");
    if (!consumer) return std::unexpected(consumer.error());
    auto count_kw = keyword(args[3], "XREADGROUP keyword");
    if (!count_kw) return std::unexpected(count_kw.error());
    if (ascii_upper(*count_kw) != "COUNT") return fail(fmt::format("XREADGROUP expected 'COUNT', got '{}'", *count_kw));
    if (!args[4].is_integer()) return fail("XREADGROUP COUNT must be an integer");
    const auto count = static_cast<std::uint64_t>(args[4].integer_unchecked());
    auto streams_kw = keyword(args[5], "XREADGROUP keyword");
    if (!streams_kw) return std::unexpected(streams_kw.error());
    if (ascii_upper(*streams_kw) != "STREAMS")
      return fail(fmt::format("XREADGROUP expected 'STREAMS', got '{}'", *streams_kw));
    auto stream = text(6, "XREADGROUP stream");
    if (!stream) return std::unexpected(stream.error());
    auto id = text(7, "XREADGROUP id");
    if (!id) return std::unexpected(id.error());
    // Both locks are held for the whole read, so two readers of one group cannot be given the same
    // entry. The pointer into groups_ taken below is valid only while this holds.
    std::lock_guard streams(streams_lock_);
    std::lock_guard groups(groups_lock_);
    auto g = groups_.find(*stream);
    std::uint64_t* position = nullptr;
    if (g != groups_.end())
      if (auto p = g->second.find(*group); p != g->second.end()) position = &p->second;
    if (!position) return fail(fmt::format("NOGROUP No such consumer group '{}' for stream '{}'", *group, *stream));
    core::ValueArray out;
    auto s = streams_.find(*stream);
    // Only ">" delivers entries. Another id gives an empty array and leaves the position alone,
    // but only after the group has been found to exist.
    if (*id != ">" || s == streams_.end()) return Value(std::move(out));
    for (const Entry& e : s->second) {
      if (out.size() >= count) break;
      if (e.number > *position) {
        // The position moves with each entry handed out. At position 2 with entries 1 to 5 and a
        // count of 2, this call returns 3 and 4 and stops at position 4; the next one starts at 5.
        out.push_back(entry_value(e.fields, e.id));
        *position = e.number;
      }
    }
    return Value(std::move(out));
  }
  return fail(fmt::format("unsupported Redis command: {}", name));
}

}  // namespace rudivir::nodes::data
