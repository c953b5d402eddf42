/*
 * Reads, edits and writes back the configuration file as one JSON object. Get, set and delete all
 * load the whole file first; set and delete then change one key in memory and replace the file in
 * a single atomic write. Errors travel back as Result values, and a failure before the write
 * leaves the file as it was.
 */
#include "cmd/qel-networkd/appconfig_cmd.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "util/io.h"
#include "util/json.h"

namespace qel::cmd {
namespace {

using json = nlohmann::json;  // keys sorted: the file is written in alphabetical order

// A file holding just null counts as an empty object, so a key can be set in it. An array, a
// string or a number at the top is refused.
Result<json> LoadObject(const std::string& path) {
  auto text = util::ReadFile(path);
  if (!text) return Fail("load config failed: " + text.error().text);
  // Parsed quietly: the file holds tokens, and a parser error would quote
  // them.
  auto parsed = util::ParseJsonQuietlySorted(*text);
  if (!parsed) return Fail("load config failed: " + parsed.error().text);
  json j = std::move(*parsed);
  if (j.is_null()) j = json::object();
  if (!j.is_object()) return Fail("load config failed: json: cannot decode " + std::string(j.type_name()) + " into an object");
  return j;
}

// The text is complete before the file is touched. dump throws on a string that is not valid
// UTF-8, which a command-line value can be, and the old file then stays.
Result<> SaveObject(const json& j, const std::string& path) {
  std::string text;
  try {
    text = j.dump(2);
  } catch (const json::exception& e) {
    return Fail(std::string("save config failed: ") + e.what());
  }
  if (auto r = util::WriteFileAtomic(path, text, appctx::APP_CONFIG_MODE); !r)
    return Fail("save config failed: " + r.error().text);
  return {};
}

}  // namespace

Result<json> ConvertValue(const std::string& v, const std::string& type) {
  if (type == "string") return json(v);
  if (type == "int") {
    const char* s = v.c_str();
    if (*s == '+' || *s == '-') ++s;
    // A sign alone has no digits and fails. For "-7" the check looks at "7", while strtoll below
    // converts the whole text.
    bool digits = *s != '\0';
    for (const char* p = s; *p; ++p) digits = digits && *p >= '0' && *p <= '9';
    // strtoll reports overflow only through errno and does not clear it on success, so an older
    // ERANGE must not linger.
    errno = 0;
    char* end = nullptr;
    long long n = digits ? std::strtoll(v.c_str(), &end, 10) : 0;
    if (!digits || errno == ERANGE) return Fail(fmt::format("invalid value \"{}\" for type int", v));
    return json(n);
  }
  if (type == "bool") {
    for (auto t : {"1", "t", "T", "TRUE", "true", "True"})
      if (v == t) return json(true);
    for (auto f : {"0", "f", "F", "FALSE", "false", "False"})
      if (v == f) return json(false);
    return Fail(fmt::format("invalid value \"{}\" for type bool", v));
  }
  if (type == "float") {
    errno = 0;
    char* end = nullptr;
    double d = std::strtod(v.c_str(), &end);
    // The end pointer refuses trailing text such as "2.5x"; isfinite refuses "nan" and "inf",
    // which strtod accepts.
    if (v.empty() || end != v.c_str() + v.size() || errno == ERANGE || !std::isfinite(d))
      return Fail(fmt::format("invalid value \"{}\" for type float", v));
    return json(d);
  }
  // "a,,b" is cut at 1 and 2 and gives "a", "" and "b". An empty value gives one empty string, not
  // an empty array.
  if (type == "array-string") {
    json arr = json::array();
    size_t start = 0;
    while (true) {
      size_t pos = v.find(',', start);
      arr.push_back(v.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
      if (pos == std::string::npos) break;
      start = pos + 1;
    }
    return arr;
  }
  return Fail("unsupported type: " + type);
}

Result<std::string> AppConfigGet(const std::string& key, const std::string& path) {
  auto obj = LoadObject(path);
  if (!obj) return std::unexpected(obj.error());
  if (key.empty()) {
    try {
      return obj->dump(2) + "\n";
    } catch (const json::exception& e) {
      return Fail(std::string("marshal config failed: ") + e.what());
    }
  }
  auto it = obj->find(key);
  if (it == obj->end()) return Fail(fmt::format("config key {} not found", key));
  return appctx::GenericText(*it) + "\n";
}

Result<> AppConfigSet(const std::string& key, const std::string& value, const std::string& type,
                      const std::string& path) {
  if (key.empty()) return Fail("must provide a key");
  auto obj = LoadObject(path);
  if (!obj) return std::unexpected(obj.error());
  auto v = ConvertValue(value, type);
  if (!v) return std::unexpected(v.error());
  (*obj)[key] = std::move(*v);
  return SaveObject(*obj, path);
}

Result<> AppConfigDelete(const std::string& key, const std::string& path) {
  if (key.empty()) return Fail("must provide a key");
  auto obj = LoadObject(path);
  if (!obj) return std::unexpected(obj.error());
  // Erasing an absent key is no error, and the file is still written again.
  obj->erase(key);
  return SaveObject(*obj, path);
}

}  // namespace qel::cmd
