// A line list posted to the running daemon in the lab box is validated,
// saved and turned into the desired tree.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "support/lab.h"

namespace qel::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const char* kLines = R"([
 {"cardName":"eth1","v4Proto":"dhcp","v6Proto":"none","number":1},
 {"cardName":"eth2","v4Proto":"static","ip":"10.99.2.20","mask":"255.255.255.0","gateway":"10.99.2.1","v6Proto":"none","number":2}
])";

TEST(NetconfLab, PostedListIsSavedAndBuildsTheDesiredTree) {
  Lab lab;
  ASSERT_TRUE(lab.Up(2));
  ASSERT_TRUE(lab.StartDaemon()) << lab.DaemonLog();
  const std::string saved = lab.BoxPath("/opt/zuno/qel-network/data/platform-config.json");

  // A list with a duplicated number is answered at once and then refused.
  auto dup = lab.Request("POST", "/netconf/config",
                         R"([{"cardName":"eth1","v4Proto":"dhcp","v6Proto":"none","number":1},
                             {"cardName":"eth2","v4Proto":"dhcp","v6Proto":"none","number":1}])");
  EXPECT_EQ(dup.body, R"({"code":0})");
  ASSERT_TRUE(WaitFor([&] { return lab.DaemonLog().find("line number [1] is duplicated in config") != std::string::npos; }, 10s));
  EXPECT_FALSE(std::filesystem::exists(saved));

  auto r = lab.Request("POST", "/netconf/config", kLines);
  EXPECT_EQ(r.body, R"({"code":0})");
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(saved); }, 10s)) << lab.DaemonLog();
  auto file = json::parse(ReadFile(saved));
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(file[1]["ip"], "10.99.2.20");
  struct stat st {};
  ASSERT_EQ(::stat(saved.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto desire = json::parse(lab.Request("GET", "/reconcile/desire").body)["data"];
  for (auto path : {"Host", "Host/eth1", "Host/eth1/wan1", "Host/eth2", "Host/eth2/wan2"})
    EXPECT_TRUE(desire.contains(path)) << path << " in " << desire.dump();
  EXPECT_EQ(desire["Host/eth2/wan2"]["number"], 2) << desire["Host/eth2/wan2"].dump();

  auto get = json::parse(lab.Request("GET", "/netconf/config").body);
  EXPECT_EQ(get["code"], 1);
  EXPECT_EQ(get["data"].size(), 2u);

  // The same list again changes nothing; an empty list removes everything.
  ASSERT_EQ(lab.Request("POST", "/netconf/config", kLines).body, R"({"code":0})");
  ASSERT_TRUE(WaitFor([&] { return lab.DaemonLog().find("Desire Tree is not changed") != std::string::npos; }, 10s));
  ASSERT_EQ(lab.Request("POST", "/netconf/config", "[]").body, R"({"code":0})");
  ASSERT_TRUE(WaitFor([&] { return !std::filesystem::exists(saved); }, 10s));
  desire = json::parse(lab.Request("GET", "/reconcile/desire").body)["data"];
  EXPECT_EQ(desire.size(), 1u) << desire.dump();
  EXPECT_EQ(lab.StopDaemon(), 0);
}

const char* kDataDir = "/opt/zuno/qel-network/data";
const char* kLineFile = "/opt/zuno/qel-network/data/platform-config.json";
const char* kLastGoodFile = "/opt/zuno/qel-network/data/last-good-config.json";

bool LinkExists(const Lab& lab, const std::string& name) {
  return lab.Exec("ip link show dev " + name + " >/dev/null 2>&1").status == 0;
}

// The number of passes the daemon logged since it started.
size_t Passes(const Lab& lab) {
  const std::string log = lab.DaemonLog();
  size_t n = 0;
  for (size_t at = log.find("reconcile count: "); at != std::string::npos; at = log.find("reconcile count: ", at + 1))
    ++n;
  return n;
}

// The stored lists outlive what happens to their files: a deleted line file
// falls back to the last good list, and a list that could not be written to
// a full data directory is written once there is room, and survives a
// restart.
TEST(NetconfLab, StoredListsSurviveALostFileAndAFullDisk) {
  Lab lab;
  ASSERT_TRUE(lab.Up(2));
  ASSERT_EQ(lab.Exec(std::string("mkdir -p ") + kDataDir).status, 0);
  WriteFile(lab.BoxPath(kLineFile), kLines, 0600);
  WriteFile(lab.BoxPath(kLastGoodFile), kLines, 0600);
  ASSERT_TRUE(lab.StartDaemon()) << lab.DaemonLog();
  ASSERT_TRUE(WaitFor([&] { return LinkExists(lab, "wan1") && LinkExists(lab, "wan2"); }, 60s)) << lab.DaemonLog();
  ASSERT_EQ(lab.StopDaemon(), 0);

  // The line file is gone: the restarted daemon runs the last good list,
  // keeps the lines through its passes and writes the file again.
  std::filesystem::remove(lab.BoxPath(kLineFile));
  ASSERT_TRUE(lab.StartDaemon()) << lab.DaemonLog();
  ASSERT_TRUE(WaitFor([&] { return Passes(lab) >= 1; }, 90s)) << lab.DaemonLog();
  EXPECT_NE(lab.DaemonLog().find("start from the last good config"), std::string::npos);
  EXPECT_EQ(json::parse(lab.Request("GET", "/netconf/config").body)["data"].size(), 2u);
  EXPECT_FALSE(WaitFor([&] { return !LinkExists(lab, "wan1") || !LinkExists(lab, "wan2"); }, 5s))
      << "the lines stay up";
  auto rewritten = json::parse(ReadFile(lab.BoxPath(kLineFile)), nullptr, false);
  ASSERT_TRUE(rewritten.is_array() && rewritten.size() == 2u) << rewritten.dump();
  EXPECT_EQ(rewritten[1]["ip"], "10.99.2.20");

  // The data directory is full when a list comes: the list is applied but
  // not saved, and the status says so.
  auto saved = [&] {
    auto status = json::parse(lab.Request("GET", "/report/status").body, nullptr, false);
    return status.is_object() ? status["data"].value("LineConfigSaved", true) : true;
  };
  ASSERT_TRUE(saved());
  ASSERT_EQ(lab.Exec("mount -o remount,size=1m /opt/zuno && "
                     "{ dd if=/dev/zero of=" + std::string(kDataDir) + "/filler bs=64k 2>/dev/null; true; }").status,
            0);
  const std::string oneLine = R"([{"cardName":"eth1","v4Proto":"dhcp","v6Proto":"none","number":1}])";
  ASSERT_EQ(lab.Request("POST", "/netconf/config", oneLine).body, R"({"code":0})");
  ASSERT_TRUE(WaitFor([&] { return !saved(); }, 10s)) << lab.DaemonLog();
  EXPECT_NE(lab.DaemonLog().find("the line config in force is not saved"), std::string::npos);
  EXPECT_EQ(json::parse(ReadFile(lab.BoxPath(kLineFile))).size(), 2u);

  // Room again: the next pass writes the list, and a restart keeps it.
  std::filesystem::remove(lab.BoxPath(std::string(kDataDir) + "/filler"));
  const size_t passes = Passes(lab);
  auto fileLines = [&] {
    auto file = json::parse(ReadFile(lab.BoxPath(kLineFile)), nullptr, false);
    return file.is_array() ? file.size() : 0u;
  };
  ASSERT_TRUE(WaitFor([&] { return fileLines() == 1u; }, 90s)) << lab.DaemonLog();
  EXPECT_LE(Passes(lab), passes + 1) << "saved at the end of the first pass";
  EXPECT_TRUE(saved());
  ASSERT_EQ(lab.StopDaemon(), 0);
  ASSERT_TRUE(lab.StartDaemon()) << lab.DaemonLog();
  json get;
  ASSERT_TRUE(WaitFor([&] {
    get = json::parse(lab.Request("GET", "/netconf/config").body, nullptr, false);
    return get.is_object() && get["data"].is_array();
  }, 10s));
  ASSERT_EQ(get["data"].size(), 1u) << get.dump();
  EXPECT_EQ(get["data"][0]["number"], 1);
  EXPECT_EQ(lab.StopDaemon(), 0);
}

}  // namespace
}  // namespace qel::testing
