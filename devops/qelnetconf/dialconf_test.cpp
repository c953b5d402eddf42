/*
 * Checks the dial-entry editor by giving it command lines and comparing the resulting file byte
 * for byte with the expected JSON. Most tests follow one path: Seed writes a file into the
 * fixture's temporary directory, Tool calls Run in the same process with string streams, and File
 * reads back what is on disk. The exact comparison means key order, unknown keys and untouched
 * entries are checked along with the changed values. The last test starts the built program
 * instead, so argument passing and the exit status through main are covered too.
 */
#include "qelnetconf/dialconf.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/testsupport.h"
#include "util/cmd.h"

namespace qel::qelnetconf {
namespace {

namespace fs = std::filesystem;
using qel::testing::TempDir;
using ::testing::HasSubstr;

// A static line that no dial command may change.
const std::string kStaticLine =
    R"({"cardName":"eth0","mac":"","usePhysical":true,"ip":"10.0.0.2","mask":"255.255.255.0",)"
    R"("gateway":"10.0.0.1","v4Proto":"static","v6Proto":"none","number":0,"extra":{"k":[1,2]}})";

// Builds one entry exactly as the editor writes a new one: compact, in this key order, with dhcp
// for both protocols and enableV6 at 1. Tests compare whole files against it, so a change to the
// editor's defaults or key order must be matched here.
std::string Entry(const std::string& card, const std::string& account, int number, const std::string& password = "",
                  const std::string& vlan = "") {
  // The arguments are pasted in without JSON escaping, so they must not hold quotes, backslashes
  // or control characters.
  return R"({"cardName":")" + card + R"(","number":)" + std::to_string(number) + R"(,"vlanID":")" + vlan +
         R"(","mac":"","v4Proto":"dhcp","v6Proto":"dhcp","enableV6":1,"account":")" + account +
         R"(","password":")" + password + R"(","pppoeAC":"","pppoeService":"","disabled":false})";
}

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// GoogleTest builds a new fixture object for each test, so no file carries over from one test to
// another. Loops inside one test do share the file and seed it again for each case.
class DialConfTest : public ::testing::Test {
 protected:
  std::string path() const { return (dir_ / "platform-config.json").string(); }

  void Seed(const std::string& content) { qel::testing::WriteFile(path(), content, 0644); }

  // An absent file gives nullopt and an empty one gives an empty string, which lets tests tell
  // "nothing was created" from "written empty".
  std::optional<std::string> File() const {
    if (!fs::exists(path())) return std::nullopt;
    return qel::testing::ReadFile(path());
  }

  // Runs the editor on the test's file; "CONF" in args stands for its path.
  Outcome Tool(std::vector<std::string> args) {
    for (auto& a : args) {
      // The search is within the argument, so both "CONF" alone and "-config-file=CONF" work. Only
      // the first occurrence in an argument is replaced.
      if (auto pos = a.find("CONF"); pos != std::string::npos) a.replace(pos, 4, path());
    }
    std::ostringstream out, err;
    int status = qel::qelnetconf::Run(args, out, err);
    return {status, out.str(), err.str()};
  }

  TempDir dir_;
};

TEST_F(DialConfTest, UpdateCreatesTheFileWithOneEntry) {
  auto r = Tool({"--config-file", "CONF", "update", "--nic", "eth1", "--account", "acc1", "--password", "pw"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Line numbers start at 1: the daemon refuses a line numbered 0.
  EXPECT_EQ(File(), "[" + Entry("eth1", "acc1", 1, "pw") + "]");
  // The file holds passwords in plain text, so one the editor creates must be readable and
  // writable by its owner alone. No Seed call comes first here, because the mode under test is the
  // one given at creation.
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// An update sets password, vlanID, pppoeAC and pppoeService together: with no AC or service flag
// given, "oldac" and "oldsvc" become empty. The number, mac, protocols, disabled state and the
// unknown keys "ip" and "custom" stay as they were.
TEST_F(DialConfTest, UpdateChangesOnlyItsEntryAndKeepsEverythingElse) {
  Seed("[" + kStaticLine + "," +
       R"({"cardName":"eth1","number":4,"vlanID":"7","mac":"02:00:00:00:00:01","v4Proto":"dhcp","v6Proto":"none",)"
       R"("enableV6":0,"account":"acc1","password":"old","pppoeAC":"oldac","pppoeService":"oldsvc",)"
       R"("disabled":true,"ip":"","custom":"keep me"})" +
       "]");
  auto r = Tool({"--config-file", "CONF", "u", "-n", "eth1", "-a", "acc1", "-p", "new", "-vlan", "100"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(File(), "[" + kStaticLine + "," +
                        R"({"cardName":"eth1","number":4,"vlanID":"100","mac":"02:00:00:00:00:01","v4Proto":"dhcp",)"
                        R"("v6Proto":"none","enableV6":0,"account":"acc1","password":"new","pppoeAC":"",)"
                        R"("pppoeService":"","disabled":true,"ip":"","custom":"keep me"})" +
                        "]");
}

// Renamed keys keep their place in the entry, while "IP" is not a known key and keeps its
// spelling. Keys the update sets but the entry lacked are added at the end; other missing ones,
// such as mac, are not filled in.
TEST_F(DialConfTest, KeysMatchWithoutCaseAndAreWrittenUnderTheirNames) {
  Seed(R"([{"CARDNAME":"eth1","Account":"acc1","PASSWORD":"x","Number":3,"IP":"1.2.3.4"}])");
  auto r = Tool({"--config-file", "CONF", "u", "-n", "eth1", "-a", "acc1", "-p", "y", "--ac", "AC1",
                 "--service", "S1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(File(), R"([{"cardName":"eth1","account":"acc1","password":"y","number":3,"IP":"1.2.3.4",)"
                    R"("vlanID":"","pppoeAC":"AC1","pppoeService":"S1"}])");
}

// The search starts at the count of existing entries, but never below 1. With {2,3,4} the count is
// 3, which is taken, as is 4, so the new entry gets 5. With {0,2,3} it also starts at 3 and gives
// 4, leaving 1 unused.
TEST_F(DialConfTest, NewEntryNumbers) {
  struct Case {
    const char* name;
    std::vector<int> existing;
    int want;
  };
  const Case cases[] = {
      {"empty file", {}, 1},
      {"one entry numbered 0", {0}, 1},
      {"numbers 0..n-1", {0, 1}, 2},
      {"count still free", {0, 5}, 2},
      {"count taken: next free above it", {1, 2}, 3},
      {"several taken above the count", {2, 3, 4}, 5},
      {"gap below the count is not reused", {0, 2, 3}, 4},
  };
  for (const auto& c : cases) {
    std::string content = "[";
    for (size_t i = 0; i < c.existing.size(); ++i) {
      if (i) content += ",";
      // Cards and accounts here never equal the pair ethX and new, so each update has to append
      // rather than change an entry.
      content += Entry("eth" + std::to_string(i), "a" + std::to_string(i), c.existing[i]);
    }
    Seed(content + "]");
    auto r = Tool({"--config-file", "CONF", "u", "-n", "ethX", "-a", "new"});
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
    auto entries = ParseDialEntries(*File());
    ASSERT_TRUE(entries) << c.name;
    ASSERT_EQ(entries->size(), c.existing.size() + 1) << c.name;
    EXPECT_EQ(ReadDialConfig(entries->back()).Number, c.want) << c.name;
    EXPECT_EQ(ReadDialConfig(entries->back()).CardName, "ethX") << c.name;
  }
}

// Joined with a dash, the pairs (eth0, a-b) and (eth0-a, b) would both read "eth0-a-b", so nic and
// account must be compared separately. Of the two entries with the same pair, only the later one
// changes.
TEST_F(DialConfTest, UpdateTakesTheLastMatchAndTellsDashedNamesApart) {
  Seed("[" + Entry("eth0", "a-b", 0, "p0") + "," + Entry("eth0-a", "b", 1, "p1") + "," +
       Entry("eth0", "a-b", 2, "p2") + "]");
  auto r = Tool({"-config-file=CONF", "u", "-n=eth0", "-a=a-b", "-p=new"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(File(), "[" + Entry("eth0", "a-b", 0, "p0") + "," + Entry("eth0-a", "b", 1, "p1") + "," +
                        Entry("eth0", "a-b", 2, "new") + "]");
}

// Nic and account together must both match, and a name must match whole: "eth" removes nothing
// from eth1 or eth2. Blanks around a value are trimmed, a true all flag overrides the selectors,
// and a run that selects nothing still succeeds.
TEST_F(DialConfTest, DeleteSelectors) {
  const std::string a = Entry("eth1", "acc1", 0), b = Entry("eth1", "acc2", 1), c = Entry("eth2", "acc1", 2),
                    d = Entry("eth2", "acc3", 3);
  const std::string all = "[" + kStaticLine + "," + a + "," + b + "," + c + "," + d + "]";
  struct Case {
    std::vector<std::string> flags;
    std::string want;
  };
  const Case cases[] = {
      {{"-n", "eth1"}, "[" + kStaticLine + "," + c + "," + d + "]"},
      {{"-a", "acc1"}, "[" + kStaticLine + "," + b + "," + d + "]"},
      {{"-n", "eth1", "-a", "acc1"}, "[" + kStaticLine + "," + b + "," + c + "," + d + "]"},
      {{"--nic", " eth2 ", "--account", "acc3"}, "[" + kStaticLine + "," + a + "," + b + "," + c + "]"},
      {{"-all"}, "[]"},
      {{"--all", "-n", "eth1"}, "[]"},
      {{"--all=false", "-n", "eth9"}, all},
      {{}, all},
      {{"-n", "eth"}, all},
  };
  for (const auto& cs : cases) {
    // Each case needs the full list back, since the previous delete rewrote the file.
    Seed(all);
    std::vector<std::string> args{"--config-file", "CONF", "d"};
    args.insert(args.end(), cs.flags.begin(), cs.flags.end());
    auto r = Tool(args);
    ASSERT_EQ(r.status, 0) << ::testing::PrintToString(cs.flags) << r.err;
    EXPECT_EQ(File(), cs.want) << ::testing::PrintToString(cs.flags);
  }
}

TEST_F(DialConfTest, MissingFile) {
  EXPECT_EQ(Tool({"--config-file", "CONF", "d", "-all"}).status, 0);
  EXPECT_EQ(File(), std::nullopt);  // delete creates nothing
  auto r = Tool({"--config-file", "CONF", "s"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(File(), std::nullopt);
}

// The leading figure is the entry's place in the whole list, not its "number": the second entry
// has number 0 and shows as 2. Filtering by nic keeps those places, hence 2 and 4. A set password
// shows as three asterisks, an empty one as nothing, and missing keys print as empty.
TEST_F(DialConfTest, ShowMasksPasswordsAndKeepsPositions) {
  Seed("[" + kStaticLine + "," + Entry("eth1", "acc1", 0, "S3cr3t!", "100") + "," + Entry("eth2", "acc2", 1) + "," +
       R"({"cardName":"eth1","account":"acc3","password":"hunter2","pppoeAC":"ac9"})" + "]");
  auto r = Tool({"--config-file", "CONF", "show"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "  1. nic=eth0;  account=;  password=;  vlan=; pppoeAC=\n"
            "  2. nic=eth1;  account=acc1;  password=***;  vlan=100; pppoeAC=\n"
            "  3. nic=eth2;  account=acc2;  password=;  vlan=; pppoeAC=\n"
            "  4. nic=eth1;  account=acc3;  password=***;  vlan=; pppoeAC=ac9\n");
  r = Tool({"--config-file", "CONF", "s", "-n", "eth1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "  2. nic=eth1;  account=acc1;  password=***;  vlan=100; pppoeAC=\n"
            "  4. nic=eth1;  account=acc3;  password=***;  vlan=; pppoeAC=ac9\n");
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("S3cr3t")));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("hunter2")));
}

// A null element reads as an entry with an empty nic, so deleting by eth1 passes over it. A file
// that is just null counts as an empty list, and the first entry added to it gets number 1.
TEST_F(DialConfTest, NullElementsSurvive) {
  Seed("[null," + Entry("eth1", "acc1", 1) + "]");
  auto r = Tool({"--config-file", "CONF", "d", "-n", "eth1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(File(), "[null]");
  Seed("null");
  r = Tool({"--config-file", "CONF", "u", "-n", "eth1", "-a", "x"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(File(), "[" + Entry("eth1", "x", 1) + "]");
}

TEST_F(DialConfTest, ErrorsExitWithStatusOneAndLeaveTheFile) {
  struct Case {
    const char* name;
    std::optional<std::string> seed;
    std::vector<std::string> args;
    // A fragment the error output must contain, not the whole message.
    std::string err;
  };
  const std::string good = "[" + Entry("eth1", "acc1", 0) + "]";
  // Byte positions in parse errors count from 1: "[{" has two bytes, so its missing end is at byte
  // 3. The NUL case passes an explicit length of 6, because a string built from the bare literal
  // would stop at the NUL and hold only "[]". The "Password" case expects the key's known spelling
  // in the message.
  const Case cases[] = {
      {"update without account", good, {"--config-file", "CONF", "u", "-n", "eth1"}, "Required flag \"account\" not set"},
      {"update without both", good, {"--config-file", "CONF", "u"}, "Required flags \"nic, account\" not set"},
      {"blank config path", good, {"--config-file", "  ", "s"}, "missing config file"},
      {"not json", "[{", {"--config-file", "CONF", "u", "-n", "a", "-a", "b"}, "json parse error: unexpected end of input at byte 3"},
      {"NUL byte after a list", std::string("[]\0[1]", 6), {"--config-file", "CONF", "d", "-all"},
       "json parse error: NUL byte at byte 3"},
      {"not an array", R"({"cardName":"eth1"})", {"--config-file", "CONF", "d", "-all"}, "cannot unmarshal object"},
      {"element not an object", "[1]", {"--config-file", "CONF", "s"}, "cannot unmarshal number"},
      {"quoted number", R"([{"cardName":"eth1","number":"1"}])", {"--config-file", "CONF", "d", "-all"},
       "\"number\""},
      {"password not text", R"([{"cardName":"eth1","Password":5}])", {"--config-file", "CONF", "s"}, "\"password\""},
      {"unknown flag", good, {"--config-file", "CONF", "u", "-n", "e", "-a", "a", "--bogus", "1"},
       "flag provided but not defined: -bogus"},
      {"flag without value", good, {"--config-file", "CONF", "u", "-n", "e", "-a"}, "flag needs an argument: -a"},
      {"unknown command", good, {"--config-file", "CONF", "zap"}, "No help topic for 'zap'"},
      {"command flag before the command", good, {"-n", "eth1", "d"}, "flag provided but not defined: -n"},
      {"three dashes", good, {"---config-file", "CONF", "s"}, "bad flag syntax"},
  };
  for (const auto& c : cases) {
    if (c.seed) Seed(*c.seed);
    auto r = Tool(c.args);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_THAT(r.err, HasSubstr(c.err)) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    // Compares the bytes with the seed, so even a failed update or delete must not rewrite the
    // file.
    EXPECT_EQ(File(), c.seed) << c.name;
  }
  // A file that cannot be written.
  auto r = Tool({"--config-file", (dir_ / "no" / "such" / "dir.json").string(), "u", "-n", "a", "-a", "b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(r.err.empty());
}

// A damaged file must not put its passwords into the editor's errors (the
// console's network script logs them).
TEST_F(DialConfTest, ErrorsNeverQuoteTheFile) {
  // Left open inside the password string so that each text below can break in its own way: cut
  // off, a control character, invalid UTF-8, trailing text, a number too large for a double, and
  // last a password of the wrong type with the marker as a key.
  const std::string head = R"([{"cardName":"eth1","account":"acc1","password":"Dial-Marker-17)";
  const std::string texts[] = {
      head,
      head + "\x01\"}]",
      head + "\xff\"}]",
      head + "\"} ]x",
      head + "\",\"number\":1e999}]",
      R"([{"cardName":"eth1","password":{"Dial-Marker-17":1}}])",
  };
  for (const auto& text : texts) {
    for (const char* cmd : {"s", "d", "u"}) {
      Seed(text);
      auto r = Tool({"--config-file", "CONF", cmd, "-n", "eth1", "-a", "acc1"});
      EXPECT_EQ(r.status, 1) << text;
      EXPECT_FALSE(r.err.empty()) << text;
      EXPECT_THAT(r.err + r.out, ::testing::Not(HasSubstr("Dial-Marker-17"))) << r.err;
      EXPECT_EQ(File(), text);
    }
  }
}

TEST_F(DialConfTest, HelpAndVersion) {
  auto r = Tool({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "qelnetconf version 1.0.1\n");
  // The first element names its type so that the braced lists after it can be deduced. An empty
  // command line prints the usage and succeeds, and "u -h" does so although its required flags are
  // missing.
  for (std::vector<std::string> args : {std::vector<std::string>{"-h"}, {"help"}, {}, {"u", "-h"}, {"help", "d"}}) {
    r = Tool(args);
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(args);
    EXPECT_THAT(r.out, HasSubstr("USAGE")) << ::testing::PrintToString(args);
  }
  EXPECT_EQ(File(), std::nullopt);
}

// The program itself, driven the way the console's network script drives it.
TEST_F(DialConfTest, ProgramAsCalledByTheNetworkScript) {
  // Needs the qelnetconf program to be built in BinDir before the test runs.
  const std::string bin = qel::testing::BinDir() + "/qelnetconf";
  Seed("[" + kStaticLine + "]");
  auto u = util::RunArgv({bin, "--config-file", path(), "u", "-n", "eth1", "-a", "user", "-p", "pass", "-vlan", "12"});
  ASSERT_TRUE(u.Ok()) << u.err;
  // The static line already makes the count 1, and its own number is 0, so the new entry gets 1.
  EXPECT_EQ(File(), "[" + kStaticLine + "," + Entry("eth1", "user", 1, "pass", "12") + "]");
  auto s = util::RunArgv({bin, "--config-file", path(), "s"});
  ASSERT_TRUE(s.Ok()) << s.err;
  EXPECT_EQ(s.out,
            "  1. nic=eth0;  account=;  password=;  vlan=; pppoeAC=\n"
            "  2. nic=eth1;  account=user;  password=***;  vlan=12; pppoeAC=\n");
  auto d = util::RunArgv({bin, "--config-file", path(), "d", "-all"});
  ASSERT_TRUE(d.Ok()) << d.err;
  EXPECT_EQ(File(), "[]");
  auto bad = util::RunArgv({bin, "--config-file", path(), "u", "-n", "eth1"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, HasSubstr("Required flag"));
}

}  // namespace
}  // namespace qel::qelnetconf
