// Runs inside the sandbox's private network namespace.
#include <gtest/gtest.h>

#include "util/cmd.h"
#include "util/net.h"

namespace qel::util {
namespace {

// ASSERT_TRUE returns only from this helper: a failed ip command marks the test as failed, yet the
// calling test goes on.
void Ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  CmdResult r = RunArgv(argv);
  ASSERT_TRUE(r.Ok()) << r.err;
}

TEST(GetBestDefaultRoute, PicksLowestMetricOfTheMainTable) {
  ASSERT_FALSE(GetBestDefaultRoute());  // loopback only: no default route

  // Each gateway used below lies inside its device's /24, and both veth ends are up, so the kernel
  // can accept the routes through them.
  for (auto [dev, net] : {std::pair{"qdum1", "10.71.0.2/24"}, std::pair{"qdum2", "10.72.0.2/24"}}) {
    std::string peer = std::string(dev) + "p";
    Ip({"link", "add", dev, "type", "veth", "peer", "name", peer});
    Ip({"addr", "add", net, "dev", dev});
    Ip({"link", "set", peer, "up"});
    Ip({"link", "set", dev, "up"});
  }
  Ip({"route", "add", "default", "via", "10.71.0.1", "dev", "qdum1", "metric", "300"});
  Ip({"route", "add", "default", "via", "10.72.0.1", "dev", "qdum2", "metric", "120"});
  // Lower metrics outside the main table or for other destinations do not count.
  Ip({"route", "add", "default", "via", "10.71.0.1", "dev", "qdum1", "metric", "5", "table", "100"});
  Ip({"route", "add", "10.99.0.0/16", "via", "10.71.0.1", "dev", "qdum1", "metric", "1"});

  auto best = GetBestDefaultRoute();
  ASSERT_TRUE(best);
  EXPECT_EQ(best->ifname, "qdum2");
  EXPECT_EQ(best->gateway, "10.72.0.1");
  EXPECT_EQ(best->metric, 120u);
  EXPECT_GT(best->ifindex, 0);

  // With metric 120 gone the answer must move to metric 300, and not to the metric 5 route, which
  // is in table 100.
  Ip({"route", "del", "default", "via", "10.72.0.1", "dev", "qdum2", "metric", "120"});
  best = GetBestDefaultRoute();
  ASSERT_TRUE(best);
  EXPECT_EQ(best->ifname, "qdum1");
  EXPECT_EQ(best->metric, 300u);

  // Deleting one end of a veth pair removes its peer and the routes through it, so no default
  // route is left.
  Ip({"link", "del", "qdum1"});
  Ip({"link", "del", "qdum2"});
  EXPECT_FALSE(GetBestDefaultRoute());
}

}  // namespace
}  // namespace qel::util
