/*
 * Exercises the appconfig commands as functions on a file in a temporary directory, so neither the
 * binary nor the fixed configuration path is involved. Each test starts from the same small object
 * and compares both the returned result and the bytes left on disk. The failure tests matter most:
 * a refused command must leave the file unchanged, and an error must not reveal what the file
 * holds.
 */
#include "cmd/qel-networkd/appconfig_cmd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/testsupport.h"

namespace qel::cmd {
namespace {

using nlohmann::json;

struct AppConfigCmd : ::testing::Test {
  testing::TempDir dir;
  std::string path = (dir / "appconfig.json").string();
  // The keys are out of alphabetical order and the text is compact, so a rewritten file can be
  // told from the untouched one.
  void SetUp() override { testing::WriteFile(path, R"({"zeta":1,"enableReport":true,"alpha":"x"})", 0640); }
  json File() { return json::parse(testing::ReadFile(path)); }
};

TEST_F(AppConfigCmd, SetConvertsByType) {
  struct Case {
    std::string value, type;
    json want;
  } cases[] = {
      {"True", "bool", true},       {"0", "bool", false},          {"F", "bool", false},
      {"42", "int", 42},            {"-7", "int", -7},             {"2.5", "float", 2.5},
      {"1e3", "float", 1000.0},     {"a b", "string", "a b"},      {"", "string", ""},
      {"a,,b", "array-string", json::array({"a", "", "b"})},
      {"", "array-string", json::array({""})},
  };
  // The cases all write the same key, so each one after the first also replaces a value, often one
  // of another type.
  for (auto& c : cases) {
    ASSERT_TRUE(AppConfigSet("k", c.value, c.type, path).has_value()) << c.value << "/" << c.type;
    // The JSON library compares numbers by value: an integer 1000 would match 1000.0 here too.
    EXPECT_EQ(File()["k"], c.want) << c.value << "/" << c.type;
  }
  // Keys come back in alphabetical order, two-blank indented; the mode is kept.
  std::string text = testing::ReadFile(path);
  EXPECT_LT(text.find("\"alpha\""), text.find("\"enableReport\""));
  EXPECT_LT(text.find("\"k\""), text.find("\"zeta\""));
  EXPECT_EQ(text.substr(0, 4), "{\n  ");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(AppConfigCmd, SetFailuresLeaveTheFileAlone) {
  std::string before = testing::ReadFile(path);
  // The long number consists of digits only and fails by range, being above 9223372036854775807.
  // "nan" is read by strtod and then refused as not finite.
  struct Case {
    std::string key, value, type, want;
  } cases[] = {
      {"", "1", "int", "must provide a key"},
      {"k", "True", "boolean", "unsupported type: boolean"},
      {"k", "x", "", "unsupported type: "},
      {"k", "yes", "bool", "invalid value \"yes\" for type bool"},
      {"k", "12a", "int", "invalid value \"12a\" for type int"},
      {"k", "99999999999999999999", "int", "invalid value \"99999999999999999999\" for type int"},
      {"k", "nan", "float", "invalid value \"nan\" for type float"},
  };
  for (auto& c : cases) {
    auto r = AppConfigSet(c.key, c.value, c.type, path);
    ASSERT_FALSE(r.has_value()) << c.type;
    EXPECT_EQ(r.error().text, c.want);
    EXPECT_EQ(testing::ReadFile(path), before);
  }
  // Set does not create a missing file; it fails at the load.
  auto missing = AppConfigSet("k", "1", "int", (dir / "none.json").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text.rfind("load config failed: ", 0), 0u);
}

TEST_F(AppConfigCmd, DamagedFileErrorsNeverQuoteIt) {
  // The file holds tokens: a damaged one must not put them on the terminal.
  const std::string head = R"({"marvixAuth":"Tok-Marker-71)";
  // Four kinds of damage: the text ends inside the string, a control character stands in it, words
  // follow the complete object, or a NUL byte and a second object follow it. The explicit length 3
  // keeps the NUL in the text.
  for (const std::string& text : {head, head + "\x01\"}", head + "\"} junk", head + "\"}" + std::string("\0{}", 3)}) {
    testing::WriteFile(path, text, 0640);
    auto get = AppConfigGet("marvixAuth", path);
    ASSERT_FALSE(get.has_value());
    auto set = AppConfigSet("k", "1", "int", path);
    ASSERT_FALSE(set.has_value());
    auto del = AppConfigDelete("k", path);
    ASSERT_FALSE(del.has_value());
    for (const Error& e : {get.error(), set.error(), del.error()}) {
      EXPECT_EQ(e.text.rfind("load config failed: json parse error: ", 0), 0u) << e.text;
      EXPECT_EQ(e.text.find("Tok-Marker-71"), std::string::npos) << e.text;
    }
    EXPECT_EQ(testing::ReadFile(path), text);
  }
}

TEST_F(AppConfigCmd, GetAndDelete) {
  EXPECT_EQ(AppConfigGet("enableReport", path).value(), "true\n");
  EXPECT_EQ(AppConfigGet("zeta", path).value(), "1\n");
  EXPECT_EQ(AppConfigGet("nope", path).error().text, "config key nope not found");
  // The printed object ends with a line end, while the saved file checked below does not.
  EXPECT_EQ(AppConfigGet("", path).value(), "{\n  \"alpha\": \"x\",\n  \"enableReport\": true,\n  \"zeta\": 1\n}\n");

  // Deleting an absent key succeeds and still rewrites the file, now sorted and indented.
  ASSERT_TRUE(AppConfigDelete("absent", path).has_value());
  EXPECT_EQ(testing::ReadFile(path), "{\n  \"alpha\": \"x\",\n  \"enableReport\": true,\n  \"zeta\": 1\n}");
  ASSERT_TRUE(AppConfigDelete("zeta", path).has_value());
  EXPECT_FALSE(File().contains("zeta"));
  EXPECT_EQ(AppConfigDelete("", path).error().text, "must provide a key");

  testing::WriteFile(path, "not json");
  EXPECT_EQ(AppConfigGet("x", path).error().text.rfind("load config failed: ", 0), 0u);
  // Reading a damaged file must not repair or replace it.
  EXPECT_EQ(testing::ReadFile(path), "not json");
}

}  // namespace
}  // namespace qel::cmd
