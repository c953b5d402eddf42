#include "util/json.h"

#include <fmt/format.h>

namespace qel::util {
namespace {

template <class Json>
Result<Json> Parse(std::string_view text) {
  // The parser takes a NUL byte for the end of the input and would ignore
  // whatever follows it.
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return Fail(fmt::format("json parse error: NUL byte at byte {}", nul + 1));
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    // what() quotes the input near the error: only fixed words are looked
    // for in it, nothing of it is kept.
    const std::string_view what = e.what();
    const char* kind = e.byte > text.size()                          ? "unexpected end of input"
                       : what.find("UTF-8") != std::string_view::npos ? "invalid UTF-8"
                                                                      : "syntax error";
    return Fail(fmt::format("json parse error: {} at byte {}", kind, e.byte));
  } catch (const nlohmann::json::out_of_range&) {
    return Fail("json parse error: number out of range");
  } catch (const nlohmann::json::exception&) {
    return Fail("json parse error");
  }
}

}  // namespace

Result<nlohmann::ordered_json> ParseJsonQuietly(std::string_view text) { return Parse<nlohmann::ordered_json>(text); }
Result<nlohmann::json> ParseJsonQuietlySorted(std::string_view text) { return Parse<nlohmann::json>(text); }

}  // namespace qel::util
