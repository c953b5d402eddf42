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

}  // namespace
}  // namespace qel::testing
