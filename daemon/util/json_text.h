#pragma once
// Writing JSON text by hand, for answers too large to build as a tree first.
#include <string>
#include <string_view>

namespace qel::util {

// Appends s as a JSON string (quoted and escaped; invalid UTF-8 becomes
// U+FFFD), the same text nlohmann's dump gives.
void AppendJsonString(std::string& out, std::string_view s);

inline void AppendJsonBool(std::string& out, bool b) { out += b ? "true" : "false"; }

}  // namespace qel::util
