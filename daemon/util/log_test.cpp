/*
 * Checks the exact text of a log line and that separate Logger objects share one level. The second
 * test replaces the process-wide sink and level, and puts standard error and Info back before its
 * assertions.
 */
#include "util/log.h"

#include <gtest/gtest.h>

#include "support/testsupport.h"

#include <ctime>
#include <vector>

namespace qel::log {
namespace {

using qel::testing::LocalTime;

// Longer module names lose their end, and Fatal and Panic share the letter X.
TEST(LogFormat, LayoutLevelLettersAndModuleField) {
  auto t = LocalTime(2024, 3, 5, 7, 8, 9);
  struct Case {
    Level level;
    std::string module;
    std::string want;
  } cases[] = {
      {Level::Info, "main", "[2024/03/05-07:08:09]-[I]-[    main]: hello\n"},
      {Level::Error, "reconciler", "[2024/03/05-07:08:09]-[E]-[reconcil]: hello\n"},
      {Level::Warning, "api", "[2024/03/05-07:08:09]-[W]-[     api]: hello\n"},
      {Level::Debug, "", "[2024/03/05-07:08:09]-[D]-[        ]: hello\n"},
      {Level::Trace, "hostnet", "[2024/03/05-07:08:09]-[T]-[ hostnet]: hello\n"},
      {Level::Fatal, "flowctl", "[2024/03/05-07:08:09]-[X]-[ flowctl]: hello\n"},
      {Level::Panic, "12345678", "[2024/03/05-07:08:09]-[X]-[12345678]: hello\n"},
  };
  for (auto& c : cases) EXPECT_EQ(FormatLine(t, c.level, c.module, "hello"), c.want) << c.module;
}

struct Capture : Sink {
  std::vector<std::string> lines;
  // Copies the text, since the view points into a string that is gone once the logging call
  // returns.
  void Write(std::string_view l) override { lines.emplace_back(l); }
};

TEST(LogLevel, SwitchAppliesToEveryLogger) {
  auto cap = std::make_shared<Capture>();
  SetSink(cap);
  Logger a("a"), b("b");
  SetLevel(Level::Info);
  // Debug is 5 and the level is Info, 4, so this entry is dropped before it is formatted.
  a.Debugf("hidden {}", 1);
  b.Infof("shown {}", 2);
  SetLevel(Level::Debug);
  a.Debugf("now {}", 3);
  SetLevel(Level::Info);
  SetSink(nullptr);
  ASSERT_EQ(cap->lines.size(), 2u);
  EXPECT_NE(cap->lines[0].find("[       b]: shown 2"), std::string::npos);
  EXPECT_NE(cap->lines[1].find("-[D]-[       a]: now 3"), std::string::npos);
}

}  // namespace
}  // namespace qel::log
