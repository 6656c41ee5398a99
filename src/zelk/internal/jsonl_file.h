// Append-only JSON-lines files shared by the audit stores and the evidence sink.
//
// An append writes the optional repair line feed (after a torn last line), the
// record and its line feed in one write, under flock(LOCK_EX) held from the
// tail check until fsync: appends from other store objects or processes never
// interleave with it. Files are created 0666 before the umask; callers tighten
// them to 0600.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace rudivir::zelk::internal {

// Errors are the operating system's texts ("No space left on device").
std::expected<void, std::string> append_jsonl(const std::string& path, std::string_view line);
// Creates the file when missing (without writing).
std::expected<void, std::string> touch_jsonl(const std::string& path);
// Calls `line` with every line without its line feed (and one carriage return
// before it), empty lines included, until it returns false; a missing file, a
// read failure or a line that is not UTF-8 is an error (no line is handed on
// after it).
// `lines_hint`, when given, first receives an estimate of the number of lines
// (to reserve), before the first line is handed on.
std::expected<void, std::string> for_each_jsonl_line(const std::string& path,
                                                     const std::function<bool(std::string_view)>& line,
                                                     const std::function<void(std::size_t)>& lines_hint = {});
// chmod 0600; the error text on failure.
std::expected<void, std::string> tighten_to_owner_only(const std::string& path);

}  // namespace rudivir::zelk::internal
