/*
 * Checks which configuration texts are accepted, which are refused and with what exact message,
 * and what a saved file looks like. Many tests are tables of JSON texts run through
 * ParseAppConfig; where a row has an empty error text, the parse must succeed and the values read
 * are compared. Other tests save a record to a temporary directory, or turn it into JSON, and read
 * it back to show what survives. One table covers GenericText, which needs no configuration. The
 * tests share no state, so they can run in any order.
 */
#include "appctx/context.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "support/testsupport.h"

namespace qel::appctx {
namespace {

// The rows supply the required keys bit by bit, so each message shows which check comes first: the
// second row has a host but no auth and still reports auth. Later rows have all required keys and
// depend only on the MAC parts; the last also shows that an unknown key is ignored.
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
      // The streamed text is evaluated only when the check fails, so error() is read only where
      // there is an error.
      EXPECT_TRUE(r.has_value()) << c.json << ": " << r.error().text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.json;
      EXPECT_EQ(r.error().text, c.want) << c.json;
    }
  }
}

TEST(AppConfigDecode, BadJsonAndWrongTypesAreErrorsNotCrashes) {
  // The inputs cover three stages: text that is not JSON, JSON that is not an object, and objects
  // whose values have the wrong type, down to a number inside a list of strings.
  for (std::string bad : {"", "{", "nope", "[1,2]", R"({"enableReport":"yes"})", R"({"testV4Servers":"a"})",
                          R"({"marvixHost":5})", R"({"testV4Servers":[1]})"}) {
    auto r = ParseAppConfig(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    // None of these inputs sets marvixAuth, so passing over a bad value would end in "auth is
    // invalid". Another message shows that decoding stopped before validation.
    EXPECT_NE(r.error().text, "auth is invalid") << bad;
  }
}

TEST(AppConfigSave, FieldOrderIndentModeAndUnknownKeysDropped) {
  testing::TempDir dir;
  // enableReport comes first in the input although ToJson writes it after the server lists, so the
  // key order checked below cannot come from the input.
  auto c = ParseAppConfig(R"({"enableReport":true,"marvixHost":"h","marvixAuth":"a","testV4Servers":["x"],"testV6Servers":["y"]})");
  ASSERT_TRUE(c.has_value());

  // A new file: field order, two-blank indent, no final line end, 0660.
  auto fresh = (dir / "new.json").string();
  ASSERT_TRUE(SaveAppConfig(*c, fresh).has_value());
  std::string text = testing::ReadFile(fresh);
  // The first 40 characters end at the opening quote of the token. They fix the indentation, the
  // blank after each colon and the first two keys.
  EXPECT_EQ(text.substr(0, 40), "{\n  \"marvixHost\": \"h\",\n  \"marvixAuth\": \"");
  EXPECT_EQ(text.back(), '}');
  EXPECT_LT(text.find("\"testV6Servers\""), text.find("\"forceIPv6\""));
  EXPECT_LT(text.find("\"logReportUrl\""), text.find("\"logReportAuth\""));
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // The mask leaves out the file type bits of st_mode. The mode must be exactly 0660, so a umask
  // such as 022 must not take the group's write permission away.
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  // An existing file keeps its mode and loses keys the record does not know.
  auto old = (dir / "old.json").string();
  // Mode 0600 differs from the 0660 of a new file, so the check below can tell a kept mode from a
  // newly set one.
  testing::WriteFile(old, R"({"zzz":1,"marvixHost":"h","marvixAuth":"a","testV4Servers":["x"],"testV6Servers":["y"]})", 0600);
  ASSERT_TRUE(SaveAppConfig(*c, old).has_value());
  EXPECT_EQ(testing::ReadFile(old).find("zzz"), std::string::npos);
  ASSERT_EQ(::stat(old.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = LoadAppConfig(old);
  ASSERT_TRUE(back.has_value());
  // old.json had no enableReport before the save, so true here shows that the contents came from
  // the record.
  EXPECT_TRUE(back->EnableReport);
  EXPECT_EQ(back->TestV6Servers, std::vector<std::string>{"y"});
  EXPECT_FALSE(LoadAppConfig((dir / "missing.json").string()).has_value());
}

TEST(AppConfigDump, FourteenLinesWithoutSecrets) {
  // Both tokens contain "SECRET", so the single search at the end of the test finds either one.
  auto c = ParseAppConfig(R"({"marvixHost":"h","marvixAuth":"SECRET","testV4Servers":["x"],"testV6Servers":["y"],"logReportAuth":"SECRET2","logReportUrl":"u","balanceMode":"ecmp","maxLines":700})");
  ASSERT_TRUE(c.has_value());
  auto lines = c->Dump();
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(lines[0], "marvixHost: h");
  EXPECT_EQ(lines[9], "balanceMode: ecmp");
  EXPECT_EQ(lines[12], "LogReporturl: u");
  EXPECT_EQ(lines[13], "maxLines: 700");
  for (auto& l : lines) EXPECT_EQ(l.find("SECRET"), std::string::npos) << l;
}

// "maxLines" raises the number of lines a line list may hold; missing or 0
// means the default, and it cannot exceed the line numbers there are.
TEST(AppConfigMaxLines, DecodeValidateAndSave) {
  // The object is left open: each tail closes it, either at once with "}" or after adding a key.
  const std::string base = R"({"marvixAuth":"a","marvixHost":"h","testV4Servers":["x"],"testV6Servers":["y"])";
  // 4095 and 4096 stand on the two sides of the upper limit. Wrong types fail in the decoder and
  // -1 fails in validation, hence the two kinds of message. 99999999999 is a proper integer but
  // too large for int, so it gets the decoder's message.
  struct Case {
    std::string tail;
    int want;           // the value read, when valid
    std::string error;  // empty: valid
  } cases[] = {
      {"}", 0, ""},
      {R"(,"maxLines":0})", 0, ""},
      {R"(,"maxLines":1000})", 1000, ""},
      {R"(,"maxLines":4095})", 4095, ""},
      {R"(,"maxLines":null})", 0, ""},
      {R"(,"maxLines":4096})", 0, "invalid MaxLines value"},
      {R"(,"maxLines":-1})", 0, "invalid MaxLines value"},
      {R"(,"maxLines":2.5})", 0, "json: cannot decode number into key \"maxLines\" of type integer"},
      {R"(,"maxLines":"600"})", 0, "json: cannot decode string into key \"maxLines\" of type integer"},
      {R"(,"maxLines":true})", 0, "json: cannot decode boolean into key \"maxLines\" of type integer"},
      {R"(,"maxLines":99999999999})", 0, "json: cannot decode number into key \"maxLines\" of type integer"},
  };
  for (auto& c : cases) {
    auto r = ParseAppConfig(base + c.tail);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.tail << ": " << r.error().text;
      // Missing, null and 0 all end as 0: the record does not replace 0 with the default of 512.
      EXPECT_EQ(r->MaxLines, c.want) << c.tail;
    } else {
      ASSERT_FALSE(r.has_value()) << c.tail;
      EXPECT_EQ(r.error().text, c.error) << c.tail;
    }
  }
  testing::TempDir dir;
  auto c = ParseAppConfig(base + R"(,"maxLines":900})");
  ASSERT_TRUE(c.has_value());
  const std::string path = (dir / "a.json").string();
  ASSERT_TRUE(SaveAppConfig(*c, path).has_value());
  const std::string text = testing::ReadFile(path);
  // The pattern ends in the closing brace, so it also shows that maxLines is the last key when
  // none of the optional settings is set.
  EXPECT_NE(text.find("\"logReportAuth\": \"\",\n  \"maxLines\": 900\n}"), std::string::npos) << text;
  auto back = LoadAppConfig(path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->MaxLines, 900);
}

// "connCheckIntervalSec" is optional: missing or 0 is the default, and a
// saved file carries the key only when it was set.
TEST(AppConfigConnCheckInterval, DecodeValidateAndSave) {
  const std::string base = R"({"marvixAuth":"a","marvixHost":"h","testV4Servers":["x"],"testV6Servers":["y"])";
  const std::string range = ", accepted 5 to 3600 seconds";
  // The rows test the limits and their neighbours: 5 and 3600 pass, 4 and 3601 fail. -60 is
  // refused by the range check, while the string "60" is not converted and fails in the decoder.
  struct Case {
    std::string tail;
    int want;
    std::string error;
  } cases[] = {
      {"}", 0, ""},
      {R"(,"connCheckIntervalSec":0})", 0, ""},
      {R"(,"connCheckIntervalSec":5})", 5, ""},
      {R"(,"connCheckIntervalSec":3600})", 3600, ""},
      {R"(,"connCheckIntervalSec":4})", 0, "invalid connCheckIntervalSec value: 4" + range},
      {R"(,"connCheckIntervalSec":3601})", 0, "invalid connCheckIntervalSec value: 3601" + range},
      {R"(,"connCheckIntervalSec":-60})", 0, "invalid connCheckIntervalSec value: -60" + range},
      {R"(,"connCheckIntervalSec":"60"})", 0,
       "json: cannot decode string into key \"connCheckIntervalSec\" of type integer"},
  };
  for (auto& c : cases) {
    auto r = ParseAppConfig(base + c.tail);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.tail << ": " << r.error().text;
      EXPECT_EQ(r->ConnCheckIntervalSec, c.want) << c.tail;
    } else {
      ASSERT_FALSE(r.has_value()) << c.tail;
      EXPECT_EQ(r.error().text, c.error) << c.tail;
    }
  }
  auto unset = ParseAppConfig(base + "}");
  ASSERT_TRUE(unset.has_value());
  EXPECT_FALSE(unset->ToJson().contains("connCheckIntervalSec"));
  auto set = ParseAppConfig(base + R"(,"connCheckIntervalSec":15})");
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->ToJson()["connCheckIntervalSec"], 15);
}

// "flushDeadLineConns" is off unless set, and a saved file carries it only
// when on, so existing files keep their text.
TEST(AppConfigFlushDeadLineConns, DecodeAndSave) {
  const std::string base = R"({"marvixAuth":"a","marvixHost":"h","testV4Servers":["x"],"testV6Servers":["y"])";
  auto unset = ParseAppConfig(base + "}");
  ASSERT_TRUE(unset.has_value());
  EXPECT_FALSE(unset->FlushDeadLineConns);
  EXPECT_FALSE(unset->ToJson().contains("flushDeadLineConns"));
  auto on = ParseAppConfig(base + R"(,"flushDeadLineConns":true})");
  ASSERT_TRUE(on.has_value());
  EXPECT_TRUE(on->FlushDeadLineConns);
  EXPECT_EQ(on->ToJson()["flushDeadLineConns"], true);
  auto bad = ParseAppConfig(base + R"(,"flushDeadLineConns":"yes"})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text, "json: cannot decode string into key \"flushDeadLineConns\" of type boolean");
}

TEST(AppConfigMetricsTextfile, AbsolutePathInAnExistingDirectory) {
  const std::string base = R"({"marvixAuth":"a","marvixHost":"h","testV4Servers":["x"],"testV6Servers":["y"])";
  auto unset = ParseAppConfig(base + "}");
  ASSERT_TRUE(unset.has_value());
  EXPECT_EQ(unset->MetricsTextfile, "");
  EXPECT_FALSE(unset->ToJson().contains("metricsTextfile"));

  // The process id in the name keeps test processes that run at the same time out of each other's
  // directory.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("qel-textfile-{}", ::getpid());
  std::filesystem::create_directories(dir);
  // qel.prom itself is never created: the host check needs only its directory.
  const std::string good = (dir / "qel.prom").string();
  // The path is put into the JSON text without escaping, which works as long as it holds no quote
  // or backslash.
  auto set = ParseAppConfig(base + R"(,"metricsTextfile":")" + good + "\"}");
  ASSERT_TRUE(set.has_value()) << set.error().text;
  EXPECT_EQ(set->MetricsTextfile, good);
  EXPECT_EQ(set->ToJson()["metricsTextfile"], good);

  EXPECT_TRUE(CheckAppConfigOnHost(*set));
  EXPECT_TRUE(CheckAppConfigOnHost(*unset));

  // Refused by the text alone (at start too), or only against the host (by
  // "appconfig verify"; the daemon starts anyway).
  struct Case {
    std::string path;
    std::string error;
    // False when ParseAppConfig itself must refuse the path; true when it must accept it and
    // CheckAppConfigOnHost must refuse it.
    bool onHost;
  };
  // The directory appears twice: with a trailing slash the text alone shows that it names no file,
  // without one only the file system can tell. The directory "missing" is never created.
  const std::vector<Case> refused = {
      {"qel.prom", "invalid metricsTextfile value: \"qel.prom\", not an absolute path", false},
      {"./textfile/qel.prom", "invalid metricsTextfile value: \"./textfile/qel.prom\", not an absolute path", false},
      {dir.string() + "/", fmt::format("invalid metricsTextfile value: \"{}/\", a directory, not a file", dir.string()),
       false},
      {(dir / "missing" / "qel.prom").string(),
       fmt::format("invalid metricsTextfile value: \"{}\", the directory {} does not exist",
                   (dir / "missing" / "qel.prom").string(), (dir / "missing").string()),
       true},
      {dir.string(), fmt::format("invalid metricsTextfile value: \"{}\", a directory, not a file", dir.string()),
       true},
  };
  for (const auto& c : refused) {
    auto r = ParseAppConfig(base + R"(,"metricsTextfile":")" + c.path + "\"}");
    if (!c.onHost) {
      ASSERT_FALSE(r.has_value()) << c.path;
      EXPECT_EQ(r.error().text, c.error) << c.path;
      continue;
    }
    // The parse has to succeed for these rows, since a path that fails only against the host must
    // not keep the daemon from starting.
    ASSERT_TRUE(r.has_value()) << c.path;
    auto h = CheckAppConfigOnHost(*r);
    ASSERT_FALSE(h) << c.path;
    EXPECT_EQ(h.error().text, c.error) << c.path;
  }
  std::filesystem::remove_all(dir);
}

// The file holds tokens: a JSON error names its position, never the text.
TEST(AppConfigDecode, ErrorsNeverQuoteTheText) {
  // The text stops inside the token's string, so the bytes most rows add come right after the
  // token, where a message quoting its surroundings would show it.
  const std::string head = R"({"marvixHost":"h","marvixAuth":"Tok-Marker-55)";
  // Positions count from 1, so head.size() + 1 is the first byte after head. 0xC3 needs a
  // continuation byte, so the error lies at the quote after it, at + 2. In the row ending in x,
  // the quote, brace and blank take + 1 to + 3 and x is at + 4. The NUL row gives std::string a
  // length of 3, as the literal would otherwise end at its first byte.
  const std::pair<std::string, std::string> cases[] = {
      {head, fmt::format("json parse error: unexpected end of input at byte {}", head.size() + 1)},
      {head + "\x02\"}", fmt::format("json parse error: syntax error at byte {}", head.size() + 1)},
      {head + "\xc3\"}", fmt::format("json parse error: invalid UTF-8 at byte {}", head.size() + 2)},
      {head + "\"} x", fmt::format("json parse error: syntax error at byte {}", head.size() + 4)},
      {head + "\"}" + std::string("\0{}", 3), fmt::format("json parse error: NUL byte at byte {}", head.size() + 3)},
      {R"({"marvixAuth":["Tok-Marker-55"]})", "json: cannot decode array into key \"marvixAuth\" of type string"},
  };
  for (auto& [text, want] : cases) {
    auto r = ParseAppConfig(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().text, want);
    EXPECT_EQ(r.error().text.find("Tok-Marker-55"), std::string::npos) << r.error().text;
  }
}

TEST(GenericText, Forms) {
  using nlohmann::json;
  // The number rows sit at the edges of the layout: 123456 (exponent 5) and 0.0001 (exponent -4)
  // stay plain, 1000000 and 0.00001 switch to scientific. The two blanks in "[a  b]" are the
  // separators around the empty string.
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

// The prober's keys are optional: missing ones take the defaults, 0 turns
// the prober off (interval) or means the default (the others), and a value
// out of range is refused naming the key, the value and the range.
TEST(AppConfigProbe, DefaultsRangesAndTargets) {
  const std::string base = R"({"marvixAuth":"a","marvixHost":"h","testV4Servers":["x"],"testV6Servers":["y"])";
  // The members after error start at the defaults, so a row names values only up to the last one
  // it changes: the row with a single 0 expects interval 0 and the defaults for the rest. Rows
  // with an error do not use them.
  struct Case {
    std::string tail;
    std::string error;
    int interval = 200, timeout = 1000, rounds = 3, hold = 10, loss = 10, rtt = 500;
  } cases[] = {
      {"}", ""},
      {R"(,"probeIntervalMs":0})", "", 0},
      {R"(,"probeIntervalMs":100,"probeTimeoutMs":0,"probeDownRounds":0})", "", 100},
      {R"(,"probeIntervalMs":10000,"probeTimeoutMs":10000,"probeDownRounds":50,"probeHoldSec":600,)"
       R"("probeDegradedLossPct":100,"probeDegradedRttMs":10000})",
       "", 10000, 10000, 50, 600, 100, 10000},
      {R"(,"probeTimeoutMs":100,"probeDownRounds":1,"probeHoldSec":1,"probeDegradedLossPct":1,)"
       R"("probeDegradedRttMs":10})",
       "", 200, 100, 1, 1, 1, 10},
      {R"(,"probeIntervalMs":99})", "invalid probeIntervalMs value: 99, accepted 0 (off) or 100 to 10000 milliseconds"},
      {R"(,"probeIntervalMs":-200})",
       "invalid probeIntervalMs value: -200, accepted 0 (off) or 100 to 10000 milliseconds"},
      {R"(,"probeTimeoutMs":10001})", "invalid probeTimeoutMs value: 10001, accepted 100 to 10000 milliseconds"},
      {R"(,"probeDownRounds":51})", "invalid probeDownRounds value: 51, accepted 1 to 50 rounds"},
      {R"(,"probeDownRounds":-1})", "invalid probeDownRounds value: -1, accepted 1 to 50 rounds"},
      {R"(,"probeHoldSec":601})", "invalid probeHoldSec value: 601, accepted 1 to 600 seconds"},
      {R"(,"probeDegradedLossPct":101})", "invalid probeDegradedLossPct value: 101, accepted 1 to 100 percent"},
      {R"(,"probeDegradedRttMs":9})", "invalid probeDegradedRttMs value: 9, accepted 10 to 10000 milliseconds"},
      {R"(,"probeIntervalMs":"200"})", "json: cannot decode string into key \"probeIntervalMs\" of type integer"},
      {R"(,"probeTargets":["192.0.2.1","2001:db8::1","example.org"]})",
       "invalid probeTargets value: \"example.org\", not an IP address"},
      {R"(,"probeTargets":["192.0.2.1","192.0.2.2","192.0.2.3","192.0.2.4","192.0.2.5","192.0.2.6",)"
       R"("192.0.2.7","192.0.2.8","192.0.2.9"]})",
       "invalid probeTargets value: at most 8 addresses per IP version"},
  };
  for (auto& c : cases) {
    auto r = ParseAppConfig(base + c.tail);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value()) << c.tail;
      EXPECT_EQ(r.error().text, c.error) << c.tail;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.tail << ": " << r.error().text;
    // The comparison is made after Probe has put in the defaults: the row with probeTimeoutMs 0
    // and probeDownRounds 0 expects 1000 and 3, while probeIntervalMs 0 stays 0.
    auto p = r->Probe();
    EXPECT_EQ(p.IntervalMs, c.interval) << c.tail;
    EXPECT_EQ(p.TimeoutMs, c.timeout) << c.tail;
    EXPECT_EQ(p.DownRounds, c.rounds) << c.tail;
    EXPECT_EQ(p.HoldSec, c.hold) << c.tail;
    EXPECT_EQ(p.DegradedLossPct, c.loss) << c.tail;
    EXPECT_EQ(p.DegradedRttMs, c.rtt) << c.tail;
  }
  // A saved file keeps exactly the keys it had: an explicit 0 (prober off)
  // survives a save, a missing key stays missing.
  auto unset = ParseAppConfig(base + "}");
  ASSERT_TRUE(unset.has_value());
  EXPECT_FALSE(unset->ToJson().contains("probeIntervalMs"));
  EXPECT_FALSE(unset->ToJson().contains("probeTargets"));
  auto off = ParseAppConfig(base + R"(,"probeIntervalMs":0,"probeTargets":["192.0.2.1","2001:db8::1"]})");
  ASSERT_TRUE(off.has_value());
  auto back = ParseAppConfig(off->ToJson().dump());
  ASSERT_TRUE(back.has_value());
  // If ToJson dropped the 0, the second parse would find no key and this would be the default of
  // 200.
  EXPECT_EQ(back->Probe().IntervalMs, 0);
  EXPECT_EQ(back->Probe().Targets, (std::vector<std::string>{"192.0.2.1", "2001:db8::1"}));
}

}  // namespace
}  // namespace qel::appctx
