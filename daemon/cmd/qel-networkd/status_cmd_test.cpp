/*
 * Checks the status table and the command that fetches it. The table tests feed JSON straight to
 * FormatStatusTable and compare text, so they pin column order, widths and dashes exactly. The
 * command test runs a real ApiService on a Unix socket in a temporary directory and goes through
 * success, a failure reported by the daemon and a socket that is not there. Both the first table
 * test and the service's handler use the kStatus sample, so a change to it affects both.
 */
#include "cmd/qel-networkd/status_cmd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/apiservice.h"
#include "support/testsupport.h"

namespace qel::cmd {
namespace {

using ::testing::HasSubstr;

// Four lines as the daemon describes them: an Ethernet line up on IPv4 and
// IPv6, an IPv6-only line whose public address comes from its newest check,
// a PPPoE line still dialling and a disabled line. The first is down by its
// IPv6 probes (and vetoed for IPv6), the second probed on IPv6 only, its
// probes distrusted after a check overrode them.
const char* kStatus = R"({
  "Version": "0.7.9",
  "Config": {},
  "Lines": [
    {"number": 1, "cardName": "eth1", "ifname": "wan1", "ip": "10.99.1.100", "v4Prefix": 24,
     "gateway4": "10.99.1.1", "publicIP": "203.0.113.7", "connected": true, "v6IP": "2001:db8:99:1::100",
     "v6Prefix": 64, "gateway6": "<nil>", "v6Connected": false, "uptime": "02H:03M:04S", "failedReason": "",
     "history": [], "disabled": false,
     "probe": {"state": "down", "since": "2026-12-18T01:02:03Z", "changes": 3,
               "ipv4": {"state": "up", "last10s": {"rttMedianMs": 12.34, "lossPct": 0}},
               "ipv6": {"state": "down", "last10s": {"rttMedianMs": null, "lossPct": 100}}},
     "usage": {"ipv4": {"connected": true, "usable": true, "veto": null, "vetoReason": "", "distrusted": false},
               "ipv6": {"connected": false, "usable": false, "veto": "down", "vetoReason": "x", "distrusted": false}}},
    {"number": 2, "cardName": "eth2", "ifname": "wan2", "ip": "", "v4Prefix": 0, "gateway4": "",
     "publicIP": "", "connected": false, "v6IP": "2001:db8:99:2::5", "v6Prefix": 64,
     "gateway6": "2001:db8:99:2::1", "v6Connected": true, "uptime": "1D:00H:10M", "failedReason": "",
     "history": [{"v4PublicIP": "", "v6PublicIP": "2001:db8:99:2::5"}, {"v6PublicIP": "2001:db8::old"}],
     "disabled": false, "probe": {"state": "up", "since": "", "changes": 1,
                                  "ipv6": {"state": "up", "last10s": {"rttMedianMs": 8.04, "lossPct": 2.5}}},
     "usage": {"ipv4": null, "ipv6": {"connected": true, "usable": true, "veto": null, "distrusted": true}}},
    {"number": 3, "cardName": "eth3", "ifname": "ppp3", "ip": "", "publicIP": "", "connected": false,
     "v6IP": "", "uptime": "", "failedReason": "认证失败", "history": null},
    {"number": 4, "cardName": "", "ifname": "wan4", "ip": "", "connected": false, "v6IP": "",
     "uptime": "", "failedReason": "Disabled", "history": null,
     "disabled": true, "probe": null}
  ]
})";

TEST(StatusTable, OneRowPerLine) {
  EXPECT_EQ(FormatStatusTable(nlohmann::json::parse(kStatus)),
            "NUM  DEVICE  CARD  IPV4            IPV6                   GATEWAY           V4  V6    "
            "PUBLIC            UPTIME       PROBE  RTT_MS  LOSS_%  PROBE_SINCE           VETO           REASON\n"
            "1    wan1    eth1  10.99.1.100/24  2001:db8:99:1::100/64  10.99.1.1         up  down  "
            "203.0.113.7       02H:03M:04S  down   -       100.0   2026-12-18T01:02:03Z  v6:down        -\n"
            "2    wan2    eth2  -               2001:db8:99:2::5/64    2001:db8:99:2::1  -   up    "
            "2001:db8:99:2::5  1D:00H:10M   up     8.0     2.5     -                     v6:distrusted  -\n"
            "3    ppp3    eth3  -               -                      -                 -   -     "
            "-                 -            -      -       -       -                     -              认证失败\n"
            "4    wan4    -     -               -                      -                 -   -     "
            "-                 -            -      -       -       -                     -              Disabled\n");
  // An object without "Lines" gives the header alone, its columns only as wide as their titles.
  EXPECT_EQ(FormatStatusTable(nlohmann::json::object()),
            "NUM  DEVICE  CARD  IPV4  IPV6  GATEWAY  V4  V6  PUBLIC  UPTIME  PROBE  RTT_MS  LOSS_%  PROBE_SINCE  "
            "VETO  REASON\n");
}

// The records carry hardly any fields, so this also runs the formatter over missing keys.
TEST(StatusTable, RowsFollowTheLineNumbers) {
  // The daemon lists lines in tree order (ports before sub-interfaces).
  auto status = nlohmann::json::parse(
      R"({"Lines":[{"number":12,"ifname":"eth3"},{"number":2,"ifname":"wan2"},{"ifname":"odd"},{"number":1,"ifname":"wan1"}]})");
  std::string table = FormatStatusTable(status);
  std::vector<std::string> firsts;
  // Starts behind the header and takes the text up to the first blank of each row. The loop ends
  // because each row closes with a newline, which puts the last position at table.size(); without
  // that newline, npos + 1 would wrap to 0 and begin again.
  for (size_t at = table.find('\n') + 1; at < table.size(); at = table.find('\n', at) + 1)
    firsts.push_back(table.substr(at, table.find(' ', at) - at));
  // 2 before 12 shows that the order is numeric, since as text "12" would come first. The row
  // without a number is third in the input and last here.
  EXPECT_EQ(firsts, (std::vector<std::string>{"1", "2", "12", "?"})) << table;
}

TEST(StatusCommand, AsksTheSocketAndReportsFailuresInOneLine) {
  testing::TempDir dir;
  const std::string sock = (dir / "api.sock").string();
  api::ApiService svc("none", sock);
  // The handler captures this flag by reference, so flipping it later turns the same route from
  // success to failure without registering it again.
  bool fail = false;
  svc.RegisterSimpleHandler("/report/status", [&](const api::Request&) {
    if (fail) return api::Reply::Failed("can not get status: no answer from the event queue within 3000 ms");
    api::SimpleResponse r;
    r.OrderedData = nlohmann::ordered_json::parse(kStatus);
    return api::Reply{r, std::nullopt};
  });
  svc.Start();
  // Polls until a whole request succeeds, so the checks below do not depend on how soon after
  // Start the service takes connections.
  ASSERT_TRUE(testing::WaitFor([&] { return StatusCommand(true, sock).has_value(); }, std::chrono::seconds(5)));

  auto table = StatusCommand(false, sock);
  ASSERT_TRUE(table) << table.error().text;
  // The leading newline ties the match to the start of a row. "NUM" is 3 wide and the gap is 2,
  // hence four blanks after "1".
  EXPECT_THAT(*table, HasSubstr("\n1    wan1    eth1  10.99.1.100/24"));
  auto raw = StatusCommand(true, sock);
  ASSERT_TRUE(raw);
  // The raw text ends in an added newline, which JSON parsing accepts as whitespace.
  auto j = nlohmann::json::parse(*raw);
  EXPECT_EQ(j["code"], 0);
  EXPECT_EQ(j["data"]["Lines"].size(), 4u);

  fail = true;
  auto failed = StatusCommand(false, sock);
  ASSERT_FALSE(failed);
  // The daemon's own message must come through unchanged behind the program name.
  EXPECT_EQ(failed.error().text, "qel-networkd: can not get status: no answer from the event queue within 3000 ms");
  // Stopped before the handler's captured flag and the temporary directory go out of scope.
  svc.Stop();

  // No socket was ever made at this path, so the request itself fails, and the error has to name
  // the path that was tried.
  auto gone = StatusCommand(false, (dir / "missing.sock").string());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text, "can not reach qel-networkd on " + (dir / "missing.sock").string() + ": is it running?");
}

}  // namespace
}  // namespace qel::cmd
