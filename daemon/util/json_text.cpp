/*
 * Copies printable ASCII without quotes or backslashes straight between quotes, and leaves other
 * text to nlohmann's slower dump, which escapes it and replaces invalid UTF-8.
 */
#include "util/json_text.h"

#include <nlohmann/json.hpp>

namespace qel::util {

void AppendJsonString(std::string& out, std::string_view s) {
  bool plain = true;
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  out += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qel::util
