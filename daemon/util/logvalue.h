#pragma once
// Values from outside the daemon (the line list, API queries, pppd's own
// words) written into the log. A value may hold a line end that would forge
// a log line of its own, other control characters, bytes that are no UTF-8,
// or a hundred kilobytes: each log of such a value goes through LogValue.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qel::util {

// Longest part of one value that reaches the log.
inline constexpr size_t LOG_VALUE_LIMIT = 256;

// The value for one log line: control characters (C0, DEL, C1) and bytes
// that are no UTF-8 as \n, \r, \t or \xHH, the Unicode line and paragraph
// separators as \u2028 and \u2029, a backslash as "\\"; a value
// longer than limit bytes is cut there (at a character boundary) and ends
// with "...(N bytes)", N its whole length. Other text stays as it is.
std::string LogValue(std::string_view value, size_t limit = LOG_VALUE_LIMIT);

// A command for the runner's log line: the arguments, each through
// LogValue, joined by blanks.
std::string LogCommand(const std::vector<std::string>& argv, size_t limit = LOG_VALUE_LIMIT);

}  // namespace qel::util
