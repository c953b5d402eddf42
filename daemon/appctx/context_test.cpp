#include "appctx/context.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/testsupport.h"

namespace qel::appctx {
namespace {

const char* kValid = R"({"marvixHost":"http://p","marvixAuth":"Bearer x","testV4Servers":["a"],"testV6Servers":["b"]})";

TEST(AppConfigValidation, MessagesInOrder) {
  struct Case {
    std::string json;
    std::string want;  // empty: valid
  } cases[] = {
      {"{}", "auth is invalid"},
      {R"({"marvixHost":"h"})", "auth is invalid"},
      {R"({"marvixAuth":"a"})", "marvix host is invalid"},
      {R"({"marvixAuth":"a","marvixHost":"h"})", "IPv4 connectivity check server is empty"},
      {R"({"marvixAuth":"a","marvixHost":"h","testV4Servers":["x"]})", "IPv6 connectivity check server is empty"},
      {R"({"marvixAuth":"a","marvixHost":"h","testV4Servers":["x"],"testV6Servers":["y"],"macPrefix":"AA:BB"})",
       "invalid MacPrefix value"},
      {R"({"marvixAuth":"a","marvixHost":"h","testV4Servers":["x"],"testV6Servers":["y"],"macPrefix":"aa:bb:cc"})",
       "invalid MacPrefix value"},
      {R"({"marvixAuth":"a","marvixHost":"h","testV4Servers":["x"],"testV6Servers":["y"],"macInfix":"AA:BB"})",
       "invalid MacInfix value"},
      {R"({"marvixAuth":"a","marvixHost":"h","testV4Servers":["x"],"testV6Servers":["y"],"macPrefix":"0a:fb","macInfix":"@parent"})",
       ""},
      {R"({"marvixAuth":"a","marvixHost":"h","testV4Servers":["x"],"testV6Servers":["y"],"macInfix":"1f:00","other":5})",
       ""},
  };
  for (auto& c : cases) {
    auto r = ParseAppConfig(c.json);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << c.json << ": " << r.error().text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.json;
      EXPECT_EQ(r.error().text, c.want) << c.json;
    }
  }
}

TEST(AppConfigDecode, BadJsonAndWrongTypesAreErrorsNotCrashes) {
  for (std::string bad : {"", "{", "nope", "[1,2]", R"({"enableReport":"yes"})", R"({"testV4Servers":"a"})",
                          R"({"marvixHost":5})", R"({"testV4Servers":[1]})"}) {
    auto r = ParseAppConfig(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_NE(r.error().text, "auth is invalid") << bad;
  }
}

TEST(AppConfigSave, FieldOrderIndentModeAndUnknownKeysDropped) {
  testing::TempDir dir;
  auto c = ParseAppConfig(R"({"enableReport":true,"marvixHost":"h","marvixAuth":"a","testV4Servers":["x"],"testV6Servers":["y"]})");
  ASSERT_TRUE(c.has_value());

  // A new file: field order, two-blank indent, no final line end, 0660.
  auto fresh = (dir / "new.json").string();
  ASSERT_TRUE(SaveAppConfig(*c, fresh).has_value());
  std::string text = testing::ReadFile(fresh);
  EXPECT_EQ(text.substr(0, 40), "{\n  \"marvixHost\": \"h\",\n  \"marvixAuth\": \"");
  EXPECT_EQ(text.back(), '}');
  EXPECT_LT(text.find("\"testV6Servers\""), text.find("\"forceIPv6\""));
  EXPECT_LT(text.find("\"logReportUrl\""), text.find("\"logReportAuth\""));
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  // An existing file keeps its mode and loses keys the record does not know.
  auto old = (dir / "old.json").string();
  testing::WriteFile(old, R"({"zzz":1,"marvixHost":"h","marvixAuth":"a","testV4Servers":["x"],"testV6Servers":["y"]})", 0600);
  ASSERT_TRUE(SaveAppConfig(*c, old).has_value());
  EXPECT_EQ(testing::ReadFile(old).find("zzz"), std::string::npos);
  ASSERT_EQ(::stat(old.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = LoadAppConfig(old);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->EnableReport);
  EXPECT_EQ(back->TestV6Servers, std::vector<std::string>{"y"});
  EXPECT_FALSE(LoadAppConfig((dir / "missing.json").string()).has_value());
}

TEST(AppConfigDump, ThirteenLinesWithoutSecrets) {
  auto c = ParseAppConfig(R"({"marvixHost":"h","marvixAuth":"SECRET","testV4Servers":["x"],"testV6Servers":["y"],"logReportAuth":"SECRET2","logReportUrl":"u","balanceMode":"ecmp"})");
  ASSERT_TRUE(c.has_value());
  auto lines = c->Dump();
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[0], "marvixHost: h");
  EXPECT_EQ(lines[9], "balanceMode: ecmp");
  EXPECT_EQ(lines[12], "LogReporturl: u");
  for (auto& l : lines) EXPECT_EQ(l.find("SECRET"), std::string::npos) << l;
}

TEST(GenericText, Forms) {
  using nlohmann::json;
  struct Case {
    json v;
    std::string want;
  } cases[] = {
      {"text", "text"},      {true, "true"},        {5, "5"},           {-12, "-12"},
      {1000000, "1e+06"},    {123456, "123456"},    {1234567, "1.234567e+06"},
      {2.5, "2.5"},          {0.0001, "0.0001"},    {0.00001, "1e-05"}, {0.1, "0.1"},
      {json::array({"a", "", "b"}), "[a  b]"},      {json::array(), "[]"},
  };
  for (auto& c : cases) EXPECT_EQ(GenericText(c.v), c.want) << c.v.dump();
}

}  // namespace
}  // namespace qel::appctx
