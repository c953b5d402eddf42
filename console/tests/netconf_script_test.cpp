// The built-in network script's modes, run in the sandbox (private mount and
// network namespace: its /etc, /opt/zuno and /run are private) with the real
// qelnetconf and qel-networkd, a veth pair for a card, and recording
// stand-ins for nmcli and systemctl.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/localapi/localapi.h"
#include "support/testsupport.h"
#include "util/cmd.h"

namespace corvane::localapi {
namespace {

using qel::testing::ReadFile;
using qel::testing::TempDir;
using qel::testing::WriteFile;

constexpr const char* CONF = "/opt/zuno/qel-network/data/platform-config.json";
constexpr const char* LAST_GOOD = "/opt/zuno/qel-network/data/last-good-config.json";

// Each call is one line: the arguments, each ended by \x1f. NetworkManager's
// offline parser is the real one (it changes nothing); a profile file named
// in "profiles4" goes when its profile is deleted; with STUB_FAIL_ADD set,
// adding a profile fails.
const char* kRecorder = R"SH(#!/bin/bash
if [ "$(basename "$0")" = nmcli ] && [ "$1" = --offline ]; then exec /usr/bin/nmcli "$@"; fi
{ printf '%s\x1f' "$@"; printf '\n'; } >>"$STUB_DIR/$(basename "$0").calls"
if [ "$(basename "$0")" = nmcli ]; then
  case "$*" in
    "-t -f UUID,NAME,DEVICE connection show") cat "$STUB_DIR/profiles" 2>/dev/null ;;
    "-t -f UUID,NAME,DEVICE,FILENAME connection show") cat "$STUB_DIR/profiles4" 2>/dev/null ;;
    "-g connection.id connection show id "*) grep -qxF -- "${@: -1}" "$STUB_DIR/added" 2>/dev/null || exit 10 ;;
    "-w 30 connection delete uuid "*)
      f=$(grep -F -- "${@: -1}:" "$STUB_DIR/profiles4" 2>/dev/null | sed 's/.*://')
      [ -z "$f" ] || rm -f -- "$f" ;;
    "connection add "*)
      [ -n "${STUB_FAIL_ADD:-}" ] && { echo "Error: Failed to add connection" >&2; exit 4; }
      printf '%s\n' "$6" >>"$STUB_DIR/added" ;;
  esac
fi
exit 0
)SH";

std::vector<std::vector<std::string>> Calls(const std::filesystem::path& file) {
  std::vector<std::vector<std::string>> out;
  std::string text = std::filesystem::exists(file) ? ReadFile(file) : "";
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl - start);
    std::vector<std::string> argv;
    size_t s = 0;
    for (size_t e; (e = line.find('\x1f', s)) != std::string::npos; s = e + 1) argv.push_back(line.substr(s, e - s));
    out.push_back(argv);
    start = nl + 1;
  }
  return out;
}

class NetconfScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("QEL_IN_SANDBOX") == nullptr) GTEST_SKIP() << "runs only inside lab/sandbox";
    ASSERT_TRUE(std::filesystem::exists(qel::testing::BinDir() + "/qelnetconf"));
    ASSERT_TRUE(std::filesystem::exists(qel::testing::BinDir() + "/qel-networkd"));
    std::filesystem::create_directories(dir_ / "bin");
    for (auto name : {"nmcli", "systemctl", "nm-online"}) WriteFile(dir_ / "bin" / name, kRecorder, 0755);
    script_ = (dir_ / "znnetconf.sh").string();
    WriteFile(script_, std::string(NetconfScript()), 0755);
    // A card for the checks ("ip link" lists it).
    qel::util::RunArgv({"ip", "link", "del", "eth1"});
    auto r = qel::util::RunArgv({"ip", "link", "add", "eth1", "type", "veth", "peer", "name", "eth1p"});
    ASSERT_TRUE(r.Ok()) << r.err;
    std::filesystem::remove_all("/opt/zuno/qel-network");
    std::filesystem::create_directories("/opt/zuno/qel-network/data");
    std::filesystem::remove("/etc/resolv.conf");
  }

  qel::util::CmdResult Run(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    std::vector<std::string> argv = {"bash", script_};
    argv.insert(argv.end(), args.begin(), args.end());
    qel::util::RunOptions o;
    env.push_back("PATH=" + (dir_ / "bin").string() + ":" + qel::testing::BinDir() + ":/usr/sbin:/usr/bin:/sbin:/bin");
    env.push_back("STUB_DIR=" + (dir_ / "bin").string());
    env.push_back("TMPDIR=" + dir_.path().string());
    o.env = env;
    return qel::util::RunArgv(argv, o);
  }
  std::vector<std::vector<std::string>> Nmcli() { return Calls(dir_ / "bin/nmcli.calls"); }
  std::vector<std::vector<std::string>> Systemctl() { return Calls(dir_ / "bin/systemctl.calls"); }

  TempDir dir_;
  std::string script_;
};

TEST_F(NetconfScriptTest, ChecksAndRefusalsChangeNothing) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  std::vector<Case> cases = {
      {{"version"}, 0, "1.0.0\n", ""},
      {{"dhcp", "-n", "eth1", "-check"}, 0, "", ""},
      {{"dhcp", "--nic", "eth1", "stray", "-dns", "8.8.8.8", "-check"}, 0, "", ""},
      {{"static", "-n", "eth1", "-ip", "10.0.0.5/24", "-gw", "10.0.0.1", "-check"}, 0, "", ""},
      {{"pppoe", "update", "-n", "eth1", "-a", "acc", "-p", "pw", "-vlan", "100", "-check"}, 0, "", ""},
      {{"pppoe", "delete", "-a", "all", "-check"}, 0, "", ""},
      {{"dhcp", "-n", "eth9", "-check"}, 1, "", "invalid nic\n"},
      {{"dhcp", "-n", "eth1p2"}, 1, "", "invalid nic\n"},
      {{"dhcp", "-check"}, 1, "", "parameter missing\n"},
      {{"dhcp", "-n", ""}, 1, "", "parameter missing\n"},
      {{"static", "-n", "eth1", "-ip", "10.0.0.5/24"}, 1, "", "parameter missing\n"},
      {{"pppoe", "update", "-n", "eth1", "-a", "acc", "-p", ""}, 1, "", "parameter missing\n"},
      {{"pppoe", "delete"}, 1, "", "parameter missing\n"},
      {{"dhcp", "-n", "eth1", "-x"}, 1, "", "invalid option -- -x\n"},
      {{"static", "-n", "eth1", "-a", "acc"}, 1, "", "invalid option -- -a\n"},
      {{"pppoe", "rename", "-a", "x"}, 1, "", "unsupport pppoe operation rename\n"},
      {{"bridge"}, 1, "", "unsupport operation bridge\n"},
      {{}, 1, "", "unsupport operation \n"},
      // Values the box could not use are refused by the check.
      {{"static", "-n", "eth1", "-ip", "10.0.0.500/24", "-gw", "10.0.0.1", "-check"}, 1, "",
       "invalid ip address: 10.0.0.500/24 (expected A.B.C.D/PREFIX)\n"},
      {{"static", "-n", "eth1", "-ip", "10.0.0.5", "-gw", "10.0.0.1"}, 1, "",
       "invalid ip address: 10.0.0.5 (expected A.B.C.D/PREFIX)\n"},
      {{"static", "-n", "eth1", "-ip", "10.0.0.5/24", "-gw", "10.0.0.1;reboot"}, 1, "", "invalid gateway: 10.0.0.1;reboot\n"},
      {{"dhcp", "-n", "eth1", "-dns", "$(id)"}, 1, "", "invalid dns server: $(id)\n"},
      {{"dhcp", "-n", "eth1", "-mac", "02:00:00:00:00"}, 1, "", "invalid mac address: 02:00:00:00:00\n"},
      {{"pppoe", "update", "-n", "eth1", "-a", "a", "-p", "p", "-vlan", "4095"}, 1, "", "invalid vlan id: 4095\n"},
      // Addresses no LAN host can have: applied, they would cut the box off.
      {{"static", "-n", "eth1", "-ip", "127.0.0.1/8", "-gw", "127.0.0.2", "-check"}, 1, "",
       "invalid ip address: 127.0.0.1/8 (127.0.0.0/8 is the box's loopback)\n"},
      {{"static", "-n", "eth1", "-ip", "0.0.0.0/24", "-gw", "10.0.0.1", "-check"}, 1, "",
       "invalid ip address: 0.0.0.0/24 (0.0.0.0/8 is no host's address)\n"},
      {{"static", "-n", "eth1", "-ip", "224.0.0.1/4", "-gw", "10.0.0.1", "-check"}, 1, "",
       "invalid ip address: 224.0.0.1/4 (224.0.0.0 and above are multicast and reserved, no host's address)\n"},
      {{"static", "-n", "eth1", "-ip", "10.0.0.5/24", "-gw", "0.0.0.0", "-check"}, 1, "",
       "invalid gateway: 0.0.0.0 (0.0.0.0/8 is no host's address)\n"},
      {{"static", "-n", "eth1", "-ip", "10.0.0.5/24", "-gw", "255.255.255.255"}, 1, "",
       "invalid gateway: 255.255.255.255 (224.0.0.0 and above are multicast and reserved, no host's address)\n"},
  };
  for (auto& c : cases) {
    std::string name;
    for (auto& a : c.args) name += "[" + a + "]";
    SCOPED_TRACE(name);
    auto r = Run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // Values the script's own checks let through but NetworkManager refuses:
  // its offline parser has the last word, in the check as in the change.
  struct Refused {
    std::vector<std::string> args;
    std::string value;
  };
  for (auto& c : std::vector<Refused>{
           {{"static", "-n", "eth1", "-ip", "010.099.002.050/24", "-gw", "10.99.2.1", "-check"}, "010.099.002.050"},
           {{"static", "-n", "eth1", "-ip", "10.99.2.50/24", "-gw", "010.99.2.1"}, "010.99.2.1"},
           {{"dhcp", "-n", "eth1", "-dns", "08.8.8.8", "-check"}, "DNS server address is invalid"},
       }) {
    SCOPED_TRACE(c.value);
    auto r = Run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("invalid settings: ")) << r.err;
    EXPECT_NE(r.err.find(c.value), std::string::npos) << r.err;
  }
  EXPECT_TRUE(Nmcli().empty());
  EXPECT_TRUE(Systemctl().empty());
  EXPECT_FALSE(std::filesystem::exists(CONF));
  EXPECT_FALSE(std::filesystem::exists("/etc/resolv.conf"));
}

// A LAN subnet that meets an uplink's (a wan device's, or the card of a line
// used directly) would send that ISP's addresses to the LAN: the check
// refuses it; subnets beside the uplinks' pass.
TEST_F(NetconfScriptTest, LanSubnetsMeetingAnUplinkAreRefused) {
  for (auto dev : {"wan1", "eth2"}) {
    qel::util::RunArgv({"ip", "link", "del", dev});
    auto r = qel::util::RunArgv({"ip", "link", "add", dev, "type", "veth", "peer", "name", std::string(dev) + "p"});
    ASSERT_TRUE(r.Ok()) << r.err;
  }
  ASSERT_TRUE(qel::util::RunArgv({"ip", "addr", "add", "10.99.1.10/24", "dev", "wan1"}).Ok());
  ASSERT_TRUE(qel::util::RunArgv({"ip", "addr", "add", "10.77.0.10/16", "dev", "eth2"}).Ok());
  // The card's own old address does not count against its new one.
  ASSERT_TRUE(qel::util::RunArgv({"ip", "addr", "add", "10.66.0.5/24", "dev", "eth1"}).Ok());
  WriteFile(CONF, R"([{"number":2,"CardName":"eth2","usePhysical":true,"v4Proto":"dhcp"}])");
  struct Case {
    std::string ip, gw;
    std::string err;  // empty: passes
  };
  for (auto& c : std::vector<Case>{
           {"10.99.1.20/24", "10.99.1.1", "invalid ip address: 10.99.1.20/24 (it overlaps 10.99.1.0/24, the subnet of "
                                          "uplink wan1)\n"},
           {"10.99.0.1/16", "10.99.0.254", "invalid ip address: 10.99.0.1/16 (it overlaps 10.99.1.0/24, the subnet "
                                           "of uplink wan1)\n"},
           {"10.77.200.1/24", "10.77.200.254", "invalid ip address: 10.77.200.1/24 (it overlaps 10.77.0.0/16, the "
                                               "subnet of uplink eth2)\n"},
           {"10.99.2.20/24", "10.99.2.1", ""},
           {"10.66.0.9/24", "10.66.0.1", ""},
       }) {
    SCOPED_TRACE(c.ip);
    auto r = Run({"static", "-n", "eth1", "-ip", c.ip, "-gw", c.gw, "-check"});
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
    EXPECT_EQ(r.err, c.err);
  }
  for (auto dev : {"wan1", "eth2"}) qel::util::RunArgv({"ip", "link", "del", dev});
}

TEST_F(NetconfScriptTest, PppoeValuesStayLiteralAllTheWayToTheFile) {
  const std::string account = "a'b\"c $(touch /tmp/pwned); `id` d";
  const std::string password = "p;$HOME\\ -x --all";
  WriteFile(LAST_GOOD, "[]");
  auto r = Run({"pppoe", "update", "-n", "eth1", "-a", account, "-p", password});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists("/tmp/pwned"));
  auto lines = nlohmann::json::parse(ReadFile(CONF));
  ASSERT_EQ(lines.size(), 1u) << lines.dump();
  EXPECT_EQ(lines[0]["cardName"], "eth1");
  EXPECT_EQ(lines[0]["account"], account);
  EXPECT_EQ(lines[0]["password"], password);
  EXPECT_EQ(lines[0]["vlanID"], "");
  struct stat st {};
  ASSERT_EQ(::stat(CONF, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(std::string(CONF) + ".tmp"));
  EXPECT_FALSE(std::filesystem::exists(LAST_GOOD));
  EXPECT_EQ(ReadFile("/etc/resolv.conf"),
            "nameserver 114.114.114.114\nnameserver 223.5.5.5\nnameserver 119.29.29.29\n");
  EXPECT_EQ(Systemctl(), (std::vector<std::vector<std::string>>{{"restart", "NetworkManager"}, {"restart", "qel-networkd"}}));

  // The same pair again with a VLAN changes that entry only.
  ASSERT_EQ(Run({"pppoe", "update", "-n", "eth1", "-a", account, "-p", "new", "-vlan", "100"}).status, 0);
  lines = nlohmann::json::parse(ReadFile(CONF));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["vlanID"], "100");
  EXPECT_EQ(lines[0]["password"], "new");

  // Deleting that one account by name leaves an empty list.
  ASSERT_EQ(Run({"pppoe", "delete", "-a", account}).status, 0);
  EXPECT_EQ(nlohmann::json::parse(ReadFile(CONF)).size(), 0u);
}

TEST_F(NetconfScriptTest, PppoeUpdateThatFailsValidationKeepsTheOldFile) {
  // Two lines numbered 1 and 2: the new entry gets number 2 and the daemon's
  // check refuses the duplicate.
  const std::string old =
      R"([{"cardName":"eth1","number":1,"v4Proto":"pppoe","account":"x1","password":"p"},)"
      R"({"cardName":"eth1","number":2,"v4Proto":"pppoe","account":"x2","password":"p"}])";
  WriteFile(CONF, old, 0600);
  auto r = Run({"pppoe", "update", "-n", "eth1", "-a", "new", "-p", "p"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ReadFile(CONF), old);
  EXPECT_TRUE(Systemctl().empty());
}

TEST_F(NetconfScriptTest, DeleteAllWithoutAFileCreatesNoneButRestarts) {
  auto r = Run({"pppoe", "delete", "-a", "all"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(CONF));
  EXPECT_TRUE(std::filesystem::exists("/etc/resolv.conf"));
  EXPECT_EQ(Systemctl().size(), 2u);
}

TEST_F(NetconfScriptTest, AFailedProfileStepPutsTheLineFileAndProfilesBack) {
  const std::string lines = R"([{"cardName":"eth2","number":0,"v4Proto":"pppoe","account":"a","password":"p"}])";
  WriteFile(CONF, lines, 0600);
  WriteFile(LAST_GOOD, "[]", 0600);
  auto nm = dir_ / "nm";
  std::filesystem::create_directories(nm);
  WriteFile(nm / "eth1.nmconnection", "[connection]\nid=eth1\n", 0600);
  WriteFile(nm / "keep.nmconnection", "[connection]\nid=keepalive-macvlan0\n", 0600);
  WriteFile(nm / "eth10.nmconnection", "[connection]\nid=eth10\n", 0600);
  WriteFile(dir_ / "bin/profiles", "u-1:eth1:eth1\nu-10:eth10:eth10\n");
  WriteFile(dir_ / "bin/profiles4", "u-1:eth1:eth1:" + (nm / "eth1.nmconnection").string() + "\nu-k:keepalive-macvlan0::" +
                                        (nm / "keep.nmconnection").string() + "\nu-10:eth10:eth10:" +
                                        (nm / "eth10.nmconnection").string() + "\n");
  auto r = Run({"static", "-n", "eth1", "-ip", "10.99.3.5/24", "-gw", "10.99.3.1"}, {"STUB_FAIL_ADD=1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("previous network settings are put back"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(CONF), lines);
  EXPECT_EQ(ReadFile(LAST_GOOD), "[]");
  EXPECT_EQ(ReadFile(nm / "eth1.nmconnection"), "[connection]\nid=eth1\n");
  EXPECT_EQ(ReadFile(nm / "keep.nmconnection"), "[connection]\nid=keepalive-macvlan0\n");
  using V = std::vector<std::string>;
  auto calls = Nmcli();
  auto called = [&](const V& c) { return std::find(calls.begin(), calls.end(), c) != calls.end(); };
  EXPECT_TRUE(called(V{"connection", "load", (nm / "eth1.nmconnection").string()}));
  EXPECT_TRUE(called(V{"connection", "load", (nm / "keep.nmconnection").string()}));
  EXPECT_FALSE(called(V{"connection", "load", (nm / "eth10.nmconnection").string()})) << "another card's profile";
  EXPECT_TRUE(called(V{"-w", "30", "connection", "up", "uuid", "u-1"})) << "the active profile comes up again";
  EXPECT_FALSE(called(V{"-w", "30", "connection", "up", "uuid", "u-k"}));
  // Restarted on the emptied list, then again on the old one.
  EXPECT_EQ(Systemctl(), (std::vector<V>{{"restart", "NetworkManager"}, {"restart", "qel-networkd"},
                                         {"restart", "NetworkManager"}, {"restart", "qel-networkd"}}));
  EXPECT_FALSE(r.out.find("success") != std::string::npos);
  // Nothing of the kept copies stays behind.
  for (auto& e : std::filesystem::directory_iterator(dir_.path()))
    EXPECT_FALSE(e.is_directory() && e.path().filename().string().starts_with("znnetconf.")) << e.path();
}

TEST_F(NetconfScriptTest, DhcpAndStaticReplaceOnlyTheCardsProfiles) {
  WriteFile(CONF, R"([{"cardName":"eth2","number":0,"v4Proto":"pppoe","account":"a","password":"p"}])", 0600);
  WriteFile(dir_ / "bin/profiles",
            "u-1:eth1:eth1\nu-10:eth10:eth10\nu-k:keepalive-macvlan0:eth1\nu-o:office\\:lan:eth1\nu-2:eth2:\n");
  auto r = Run({"dhcp", "-n", "eth1", "-dns", "8.8.8.8", "-mac", "02:aa:bb:cc:dd:ee"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "eth1 create network connection success!!\n");
  EXPECT_EQ(nlohmann::json::parse(ReadFile(CONF)).size(), 0u) << "every dial entry goes";
  EXPECT_EQ(Systemctl().size(), 2u);
  auto calls = Nmcli();
  using V = std::vector<std::string>;
  std::vector<V> changes;
  for (auto& c : calls) {
    bool waits = !c.empty() && c[0] == "-w";
    if (waits || (c.size() > 1 && c[0] == "connection" && (c[1] == "delete" || c[1] == "add"))) changes.push_back(c);
  }
  EXPECT_EQ(changes, (std::vector<V>{
                         {"-w", "30", "connection", "down", "uuid", "u-1"},
                         {"-w", "30", "connection", "down", "uuid", "u-o"},
                         {"-w", "30", "connection", "delete", "uuid", "u-1"},
                         {"-w", "30", "connection", "delete", "uuid", "u-o"},
                         {"connection", "delete", "id", "keepalive-macvlan0"},
                         {"connection", "add", "type", "ethernet", "con-name", "eth1", "ifname", "eth1",
                          "ipv4.method", "auto", "ipv6.method", "auto", "ipv4.dns", "8.8.8.8,223.5.5.5",
                          "ipv6.dns", "2400:3200:baba::1", "ipv4.ignore-auto-dns", "yes", "ipv6.ignore-auto-dns",
                          "yes", "ethernet.cloned-mac-address", "02:aa:bb:cc:dd:ee", "connection.autoconnect", "yes"},
                     }));

  std::filesystem::remove(dir_ / "bin/nmcli.calls");
  std::filesystem::create_directories("/etc/network");
  WriteFile("/etc/network/interfaces", "auto lo\niface lo inet loopback\nauto eth1\niface eth1 inet dhcp\nauto eth10\n");
  r = Run({"static", "-n", "eth1", "-ip", "10.99.3.5/24", "-gw", "10.99.3.1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile("/etc/network/interfaces"), "auto lo\niface lo inet loopback\nauto eth10\n");
  bool backup = false;
  for (auto& e : std::filesystem::directory_iterator("/etc/network"))
    backup |= e.path().filename().string().starts_with("interfaces.1");
  EXPECT_TRUE(backup);
  bool added = false;
  for (auto& c : Nmcli()) {
    if (c.size() > 1 && c[1] == "add") {
      added = true;
      EXPECT_EQ(c, (V{"connection", "add", "type", "ethernet", "con-name", "eth1", "ifname", "eth1", "ipv4.method",
                      "manual", "ipv4.address", "10.99.3.5/24", "ipv4.gateway", "10.99.3.1", "ipv4.dns",
                      "223.5.5.5,119.29.29.29", "ipv6.dns", "2400:3200:baba::1", "connection.autoconnect", "yes"}));
    }
  }
  EXPECT_TRUE(added);
}

}  // namespace
}  // namespace corvane::localapi
