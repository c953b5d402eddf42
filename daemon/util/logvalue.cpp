#include "util/logvalue.h"

#include <fmt/format.h>

namespace qel::util {

namespace {

// Length of the UTF-8 sequence that starts at s[i], or 0 when none does
// (a stray continuation byte, an overlong form, a surrogate, a cut end).
size_t Utf8Length(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xbf;  // range of the second byte
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xbf) return 0;
  return n;
}

}  // namespace

std::string LogValue(std::string_view value, size_t limit) {
  std::string_view shown = value;
  if (value.size() > limit) {
    size_t cut = limit;
    // Back to the start of a character, so that the cut leaves no stray
    // bytes behind.
    for (size_t k = 0; k < 3 && cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xc0) == 0x80; ++k) --cut;
    shown = value.substr(0, cut);
  }
  std::string out;
  out.reserve(shown.size() + 16);
  for (size_t i = 0; i < shown.size();) {
    const unsigned char c = static_cast<unsigned char>(shown[i]);
    if (c == '\\') {
      out += "\\\\";
      ++i;
    } else if (c == '\n') {
      out += "\\n";
      ++i;
    } else if (c == '\r') {
      out += "\\r";
      ++i;
    } else if (c == '\t') {
      out += "\\t";
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (size_t n = Utf8Length(shown, i); n == 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
    } else if (n == 2 && c == 0xc2 && static_cast<unsigned char>(shown[i + 1]) < 0xa0) {
      // U+0080..U+009F: the C1 controls (NEL among them ends a line too).
      out += fmt::format("\\x{:02x}\\x{:02x}", c, static_cast<unsigned char>(shown[i + 1]));
      i += 2;
    } else if (n == 3 && c == 0xe2 && static_cast<unsigned char>(shown[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(shown[i + 2]) & 0xfe) == 0xa8) {
      // The line and paragraph separators.
      out += fmt::format("\\u{:04x}", 0x2000 + (static_cast<unsigned char>(shown[i + 2]) - 0x80));
      i += 3;
    } else {
      out.append(shown.substr(i, n));
      i += n;
    }
  }
  if (shown.size() < value.size()) out += fmt::format("...({} bytes)", value.size());
  return out;
}

std::string LogCommand(const std::vector<std::string>& argv, size_t limit) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    out += LogValue(a, limit);
  }
  return out;
}

}  // namespace qel::util
