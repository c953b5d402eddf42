#pragma once
// JSON text from files and requests that may hold secrets (tokens, PPPoE
// passwords): parsed as a whole, by its length, with errors that give only
// the position and the kind ("json parse error: syntax error at byte 12"),
// never any of the input. A NUL byte anywhere is an error.
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace qel::util {

Result<nlohmann::ordered_json> ParseJsonQuietly(std::string_view text);
// The same into a sorted-key value.
Result<nlohmann::json> ParseJsonQuietlySorted(std::string_view text);

}  // namespace qel::util
