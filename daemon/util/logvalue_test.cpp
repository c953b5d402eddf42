#include "util/logvalue.h"

#include <gtest/gtest.h>

#include <string>

namespace qel::util {
namespace {

TEST(LogValue, EscapesWhatCouldForgeOrBreakALine) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"user3", "user3"},
      {"isp 3 AC-1/x", "isp 3 AC-1/x"},
      {"", ""},
      // A line end would start a log line of its own.
      {"u\n[2026/12/17-10:00:00]-[E]-[ hostnet]: forged", "u\\n[2026/12/17-10:00:00]-[E]-[ hostnet]: forged"},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"esc\x1b[31m", "esc\\x1b[31m"},
      {"del\x7f", "del\\x7f"},
      // A backslash doubles, so an escape in the log is always the daemon's.
      {"DOMAIN\\user", "DOMAIN\\\\user"},
      {"\\n", "\\\\n"},
      // UTF-8 stays; C1 controls, the Unicode line separators and bytes that
      // are no UTF-8 do not.
      {"电信宽带", "电信宽带"},
      {"nel\xc2\x85", "nel\\xc2\\x85"},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\u2028ps\\u2029"},
      {"bad\xff\xfe", "bad\\xff\\xfe"},
      {"cut\xe7\x94", "cut\\xe7\\x94"},
      {"overlong\xc0\xaf", "overlong\\xc0\\xaf"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogValue(c.in), c.want) << c.in;
}

TEST(LogValue, CutsLongValuesAtACharacter) {
  const std::string account(150 * 1024, 'a');
  EXPECT_EQ(LogValue(account), std::string(LOG_VALUE_LIMIT, 'a') + "...(153600 bytes)");
  EXPECT_EQ(LogValue(std::string(LOG_VALUE_LIMIT, 'b')), std::string(LOG_VALUE_LIMIT, 'b'));
  // The limit falls inside a three-byte character: the whole character goes.
  EXPECT_EQ(LogValue("ab电信", 4), "ab...(8 bytes)");
  EXPECT_EQ(LogValue("ab电信", 5), "ab电...(8 bytes)");
  // What is shown is escaped after the cut; the count is of the raw value.
  EXPECT_EQ(LogValue("\n\n\n\n", 2), "\\n\\n...(4 bytes)");
}

TEST(LogValue, CommandLineEscapesEachArgument) {
  EXPECT_EQ(LogCommand({"systemd-run", "--unit", "qel-ppp3", "rp_pppoe_ac", "isp\nX: forged", "user", "u 3"}),
            "systemd-run --unit qel-ppp3 rp_pppoe_ac isp\\nX: forged user u 3");
  EXPECT_EQ(LogCommand({"user", std::string(1000, 'x')}, 8), "user xxxxxxxx...(1000 bytes)");
  EXPECT_EQ(LogCommand({}), "");
}

}  // namespace
}  // namespace qel::util
