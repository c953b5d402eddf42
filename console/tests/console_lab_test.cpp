// corvane-localapi in the lab box: start-up and script installation, real
// device information, network changes through the box's NetworkManager, the
// refusal of line devices, and the web console in headless Chromium.
//
// One lab bring-up serves every case. The box's /usr/bin gets a
// copy-on-write overlay first, so the script the console installs stays in
// the box.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "support/lab.h"
#include "support/testsupport.h"

namespace qel::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kWorkspace = "/run/corvane-ws";
constexpr const char* kSerial = "LAB-SN-0001";
constexpr const char* kInstallerAddr = "10.99.1.50";  // eth1: the installers' side
constexpr const char* kLineAddr = "10.99.3.20";       // wan3 on eth3: a line device
constexpr const char* kParentAddr = "10.99.3.21";     // eth3, the MAC-VLAN line's port
constexpr const char* kPortLineAddr = "10.99.2.20";   // eth2, a port used as a line

std::string Q(const std::string& s) {  // single-quoted for bash
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class ConsoleLabTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lab_ = new Lab;
    // ISP 1 and 2 serve DHCP (eth2 is switched to DHCP at the end).
    if (!lab_->Up(3, "1,2")) {
      setup_error_ = "lab up failed";
      return;
    }
    // Keep what the console installs inside the box.
    auto ov = lab_->Exec(
        "set -e; mkdir -p /run/console-usrbin/upper /run/console-usrbin/work;"
        "[ \"$(findmnt -n -o FSTYPE --target /usr/bin)\" = overlay ] ||"
        " mount -t overlay overlay -o lowerdir=/usr/bin,upperdir=/run/console-usrbin/upper,"
        "workdir=/run/console-usrbin/work /usr/bin;"
        "findmnt -n -o FSTYPE --target /usr/bin");
    if (ov.status != 0 || ov.out.find("overlay") == std::string::npos) {
      setup_error_ = "no private /usr/bin in the box: " + ov.out;
      return;
    }
    auto prep = lab_->Exec(
        std::string("set -e; rm -f /usr/bin/znnetconf.sh;") +
        // A console left by an earlier run of this test on a lab still up.
        "if [ -s /run/corvane-localapi.pid ]; then kill \"$(cat /run/corvane-localapi.pid)\" || true; sleep 0.5; fi;" +
        "ip link del wan3 2>/dev/null || true; ip addr del " + kInstallerAddr + "/24 dev eth1 2>/dev/null || true;" +
        "mkdir -p " + kWorkspace + "/.psh/bin; printf '%s\\n' " + kSerial + " >/etc/device_sn;" +
        "printf 'boot\\nconsole log marker 42\\n' >" + kWorkspace + "/corvane.log;" +
        "printf 'lab-box-7\\n' >" + kWorkspace + "/id;" +
        "ln -sf /bin/bash " + kWorkspace + "/.psh/bin/bash;" +
        "ip addr add " + kInstallerAddr + "/24 dev eth1; ip route replace default via 10.99.1.1 dev eth1;" +
        "ip link add wan3 link eth3 type macvlan mode bridge; ip link set wan3 up;" +
        "ip addr add " + kLineAddr + "/24 dev wan3;" +
        "CORVANE_WORKSPACE=" + kWorkspace + " setsid -f bash -c 'echo $$ >/run/corvane-localapi.pid;"
        " exec corvane-localapi -w " + kWorkspace + " -log-level debug' >/run/qel-lab/logs/corvane-localapi.log 2>&1"
        " </dev/null");
    if (prep.status != 0) {
      setup_error_ = "box preparation failed";
      return;
    }
    bool up = WaitFor([] { return lab_->Exec("curl -sf http://127.0.0.1:5678/version").out == "v0.0.0-dev"; }, 15s,
                      200ms);
    if (!up) setup_error_ = "the console did not answer /version: " + ConsoleLog();
  }

  static void TearDownTestSuite() {
    if (lab_) {
      lab_->Exec("[ -s /run/corvane-localapi.pid ] && kill \"$(cat /run/corvane-localapi.pid)\"; true");
      delete lab_;
      lab_ = nullptr;
    }
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the lab needs root";
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
  }

  static std::string ConsoleLog() { return lab_->Exec("cat /run/qel-lab/logs/corvane-localapi.log").out; }

  // POST from inside the box; returns "<status>\n<body>".
  static std::pair<int, std::string> Post(const std::string& path, const std::string& body) {
    auto r = lab_->Exec("curl -s -m 20 -w '\\n%{http_code}' -X POST --data-binary " + Q(body) +
                        " http://127.0.0.1:5678" + path);
    auto nl = r.out.rfind('\n');
    if (nl == std::string::npos) return {0, r.out};
    return {std::atoi(r.out.c_str() + nl + 1), r.out.substr(0, nl)};
  }

  static inline Lab* lab_ = nullptr;
  static inline std::string setup_error_;
};

TEST_F(ConsoleLabTest, StartsInstallsTheScriptAndAnswersRealDeviceInformation) {
  auto installed = lab_->Exec("stat -c %a /usr/bin/znnetconf.sh && znnetconf.sh version");
  EXPECT_EQ(installed.out, "755\n1.0.0\n");

  auto [status, body] = Post("/api/device-info", "{}");
  ASSERT_EQ(status, 200) << body;
  auto j = nlohmann::json::parse(body);
  EXPECT_EQ(j["sn"], kSerial);
  EXPECT_EQ(j["box_id"], "lab-box-7");
  EXPECT_EQ(j["supplier_device_id"], kSerial);
  EXPECT_GT(j["cpu_cores"].get<int>(), 0);
  EXPECT_GT(j["mem_total"].get<long long>(), 0);
  EXPECT_GT(j["mem_used_percent"].get<double>(), 0.0);
  EXPECT_TRUE(j.contains("load1") && j.contains("load15"));
  EXPECT_FALSE(j["system_uptime"].get<std::string>().starts_with("0001"));
  EXPECT_NE(j["disks"].get<std::string>().find("Filesystem"), std::string::npos) << "df -h output";
  EXPECT_NE(j["routes"].get<std::string>().find("default via 10.99.1.1 dev eth1"), std::string::npos) << j["routes"];
  std::map<std::string, nlohmann::json> cards;
  for (auto& c : j["netcards"]) cards[c["Name"]] = c;
  for (int i = 1; i <= 3; ++i) {
    std::string name = "eth" + std::to_string(i);
    ASSERT_TRUE(cards.count(name)) << j["netcards"].dump();
    EXPECT_EQ(cards[name]["MAC"], "02:99:00:00:00:0" + std::to_string(i));
    EXPECT_NE(cards[name]["Flags"].get<std::string>().find("up"), std::string::npos);
  }
  EXPECT_EQ(cards["eth1"]["Ip4"], kInstallerAddr);
  EXPECT_EQ(cards["wan3"]["Ip4"], kLineAddr);
  EXPECT_EQ(cards["lo"]["Ip4"], "127.0.0.1");
  EXPECT_EQ(cards["lo"]["MAC"], "");

  // The QR code decodes back to the serial number.
  ASSERT_TRUE(j.contains("qrcode"));
  std::string b64 = j["qrcode"];
  while (b64.size() % 4) b64 += "=";
  TempDir dir;
  WriteFile(dir / "qr.b64", b64);
  auto dec = RunCommand({"bash", "-c", "base64 -d " + (dir / "qr.b64").string() + " >" + (dir / "qr.png").string() +
                                           " && file -b " + (dir / "qr.png").string()});
  EXPECT_NE(dec.out.find("PNG image data, 200 x 200"), std::string::npos) << dec.out;
  if (std::filesystem::exists("/usr/bin/zbarimg")) {
    auto text = RunCommand({"zbarimg", "-q", "--raw", (dir / "qr.png").string()});
    EXPECT_EQ(text.out, std::string(kSerial) + "\n");
  } else {
    ADD_FAILURE() << "zbarimg (zbar-tools) is missing: scripts/install-deps.sh installs it";
  }

  auto net = nlohmann::json::parse(Post("/api/device-info", R"({"tab":" network "})").second);
  EXPECT_FALSE(net.contains("qrcode"));
  EXPECT_FALSE(net.contains("corvane_status"));
  EXPECT_EQ(net["disks"], "");
  EXPECT_FALSE(net["netcards"].is_null());
}

// The box's uplinks: a MAC-VLAN line (wan3 on eth3) and a port used as a
// line (eth2), named by the line list; eth1 is the LAN port, ISP 1's
// namespace the LAN side. From the uplinks' side no address of the box
// reaches a route, whatever the route to it, and connections held there do
// not lock the LAN side out.
TEST_F(ConsoleLabTest, UplinksReachNoRouteAndTheLanSideIsServed) {
  const std::string lines =
      R"([{"cardName":"eth3","number":3,"v4Proto":"static","ip":"10.99.3.20","mask":"255.255.255.0",)"
      R"("gateway":"10.99.3.1","v6Proto":"none"},)"
      R"({"cardName":"eth2","usePhysical":true,"number":2,"v4Proto":"static","ip":"10.99.2.20",)"
      R"("mask":"255.255.255.0","gateway":"10.99.2.1","v6Proto":"none"}])";
  auto prep = lab_->Exec(std::string("set -e; ip addr replace ") + kPortLineAddr + "/24 dev eth2;" +
                         "ip addr replace " + kParentAddr + "/24 dev eth3;" +
                         "mkdir -p /opt/zuno/qel-network/data; printf '%s' " + Q(lines) +
                         " >/opt/zuno/qel-network/data/platform-config.json.new;" +
                         "mv /opt/zuno/qel-network/data/platform-config.json.new "
                         "/opt/zuno/qel-network/data/platform-config.json");
  ASSERT_EQ(prep.status, 0);
  const std::vector<std::string> box = {kInstallerAddr, kPortLineAddr, kLineAddr, kParentAddr};
  // Each ISP reaches every box address through its own line address.
  const std::map<int, std::string> via = {{2, kPortLineAddr}, {3, kLineAddr}};
  for (auto& [isp, gw] : via) {
    for (auto& a : box) {
      if (a.rfind("10.99." + std::to_string(isp) + ".", 0) == 0) continue;
      ASSERT_EQ(lab_->Isp(isp, "ip route replace " + a + "/32 via " + gw).status, 0);
    }
  }
  auto code = [](int isp, const std::string& addr, const std::string& req) {
    return lab_->Isp(isp, "curl -s -m 5 -o /dev/null -w '%{http_code}' " + req + " http://" + addr + ":5678/api/device-info")
        .out;
  };
  const std::string post = "-X POST -d '{}'";
  // The console follows the line list within a few seconds.
  ASSERT_TRUE(WaitFor([&] { return code(2, kPortLineAddr, post) == "000"; }, 20s, 500ms)) << ConsoleLog();
  for (auto& [isp, gw] : via) {
    for (auto& a : box) {
      SCOPED_TRACE("ISP " + std::to_string(isp) + " to " + a);
      EXPECT_EQ(code(isp, a, post), "000") << "no answer, not even a refusal";
      auto v = lab_->Isp(isp, "curl -s -m 5 -o /dev/null -w '%{http_code}' http://" + a + ":5678/version");
      EXPECT_EQ(v.out, "000");
    }
  }
  EXPECT_EQ(ConsoleLog().find("decode device-info"), std::string::npos);

  // Idle connections from an uplink (16 per address and more) hold nothing:
  // the LAN side is served meanwhile.
  auto held = lab_->Isp(3,
                        "python3 -c 'import socket,sys\n"
                        "n=0\nkeep=[]\n"
                        "for a in sys.argv[1:]:\n"
                        "  for i in range(20):\n"
                        "    s=socket.socket(); s.settimeout(2)\n"
                        "    try:\n"
                        "      s.connect((a,5678)); keep.append(s); n+=1\n"
                        "    except OSError: pass\n"
                        "print(n)' " +
                            std::string(kInstallerAddr) + " " + kPortLineAddr + " " + kLineAddr + " " + kParentAddr,
                        120s);
  EXPECT_EQ(held.out, "0\n") << "no connection from an uplink is accepted";
  EXPECT_EQ(code(1, kInstallerAddr, post), "200");
  EXPECT_EQ(lab_->Isp(1, std::string("curl -s -m 5 http://") + kInstallerAddr + ":5678/version").out, "v0.0.0-dev");

  // A port that leaves the line list is served again.
  ASSERT_EQ(lab_->Exec("printf '[]' >/opt/zuno/qel-network/data/platform-config.json.new && "
                       "mv /opt/zuno/qel-network/data/platform-config.json.new "
                       "/opt/zuno/qel-network/data/platform-config.json").status, 0);
  EXPECT_TRUE(WaitFor([&] { return code(2, kPortLineAddr, post) == "200"; }, 20s, 500ms));
  // wan3 stays a line device by its name: frames sent to its own MAC (not
  // its port's, which may answer for its address too) arrive on it.
  std::string wan3_mac = lab_->Exec("cat /sys/class/net/wan3/address").out;
  while (!wan3_mac.empty() && wan3_mac.back() == '\n') wan3_mac.pop_back();
  ASSERT_EQ(lab_->Isp(3, std::string("ip neigh replace ") + kLineAddr + " lladdr " + wan3_mac + " dev box nud permanent")
                .status, 0);
  EXPECT_EQ(code(3, kLineAddr, post), "000");
  lab_->Isp(3, std::string("ip neigh del ") + kLineAddr + " dev box; true");
  for (auto& [isp, gw] : via) {
    for (auto& a : box) lab_->Isp(isp, "ip route del " + a + "/32 via " + gw + " 2>/dev/null; true");
  }
}

TEST_F(ConsoleLabTest, PingLogAndComponentCheck) {
  auto [st, out] = Post("/api/ping-nic", R"({"nic":"eth1","target":"10.99.254.1"})");
  EXPECT_EQ(st, 200);
  EXPECT_NE(out.find("3 received"), std::string::npos) << out;
  auto bad = Post("/api/ping-nic", R"({"nic":"eth1","target":"-c 1 10.99.254.1"})");
  EXPECT_EQ(bad.first, 200);
  EXPECT_EQ(bad.second.find("received"), std::string::npos) << "a target is never taken as options";

  auto log = Post("/api/get-log", "");
  EXPECT_EQ(log.first, 200);
  EXPECT_EQ(log.second, "boot\nconsole log marker 42\n");
  auto check = Post("/api/verify-component", "");
  EXPECT_EQ(check.first, 200);
  EXPECT_EQ(check.second, std::string("check bash ok\ncheck busybox error: ") + kWorkspace +
                              "/.psh/bin/busyboxzn not found");
}

TEST_F(ConsoleLabTest, ConfigNetThroughNetworkManager) {
  auto profiles = [] { return lab_->Exec("nmcli -t -f NAME connection show | sort").out; };
  auto conf = [] { return lab_->Exec("cat /opt/zuno/qel-network/data/platform-config.json 2>/dev/null").out; };
  const std::string before = profiles();

  // A bad address is refused by the checking run; nothing changes.
  auto bad = Post("/api/config-net", R"({"mode":"static","nic":"eth2","static_ip":"10.99.2.300/24","static_gw":"10.99.2.1"})");
  EXPECT_EQ(bad.first, 400);
  EXPECT_EQ(bad.second, "invalid ip address: 10.99.2.300/24 (expected A.B.C.D/PREFIX)\n");
  // Values NetworkManager refuses never pass the check: it parses the
  // profile itself.
  auto zeros = Post("/api/config-net",
                    R"({"mode":"static","nic":"eth2","static_ip":"010.099.002.050/24","static_gw":"10.99.2.1"})");
  EXPECT_EQ(zeros.first, 400);
  EXPECT_TRUE(zeros.second.starts_with("invalid settings: ")) << zeros.second;
  EXPECT_NE(zeros.second.find("010.099.002.050"), std::string::npos) << zeros.second;
  auto wide = Post("/api/config-net",
                   R"({"mode":"static","nic":"eth2","static_ip":"10.99.2.50/33","static_gw":"10.99.2.1"})");
  EXPECT_EQ(wide.first, 400);
  EXPECT_EQ(wide.second, "invalid ip address: 10.99.2.50/33 (expected A.B.C.D/PREFIX)\n");
  auto nic = Post("/api/config-net", R"({"mode":"dhcp","nic":"eth9"})");
  EXPECT_EQ(nic.first, 400);
  EXPECT_EQ(nic.second, "invalid nic\n");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(profiles(), before);

  // A static change of a spare port: checked, answered, then applied.
  auto ok = Post("/api/config-net", R"({"mode":"static","nic":" eth2 ","static_ip":"10.99.2.50/24","static_gw":"10.99.2.1"})");
  ASSERT_EQ(ok.first, 200) << ok.second;
  EXPECT_EQ(ok.second, "");
  bool applied = WaitFor([] {
    return lab_->Exec("nmcli -g ipv4.addresses connection show eth2 2>/dev/null").out == "10.99.2.50/24\n" &&
           lab_->Exec("ip -4 -o addr show dev eth2").out.find("10.99.2.50/24") != std::string::npos;
  }, 90s, 500ms);
  EXPECT_TRUE(applied) << profiles() << lab_->Exec("ip addr show eth2").out << ConsoleLog();
  EXPECT_EQ(lab_->Isp(2, "ping -c 1 -W 2 10.99.2.50 >/dev/null && echo up").out, "up\n");

  // A PPPoE change adds a dial entry that the daemon's check accepts; quotes,
  // dollars and semicolons arrive literally.
  const std::string account = "lab'acc\"$(id);x";
  nlohmann::json req = {{"mode", "pppoe"}, {"nic", "eth3"}, {"pppoe_account", account},
                        {"pppoe_password", "pw $HOME;`x`"}, {"pppoe_vlan", ""}};
  auto ppp = Post("/api/config-net", req.dump());
  ASSERT_EQ(ppp.first, 200) << ppp.second;
  ASSERT_TRUE(WaitFor([&] { return conf().find("eth3") != std::string::npos; }, 90s, 500ms)) << ConsoleLog();
  auto lines = nlohmann::json::parse(conf());
  ASSERT_EQ(lines.size(), 1u) << lines.dump();
  EXPECT_EQ(lines[0]["account"], account);
  EXPECT_EQ(lines[0]["password"], "pw $HOME;`x`");
  EXPECT_EQ(lab_->Exec("qel-networkd verify-netconf /opt/zuno/qel-network/data/platform-config.json; echo $?").out, "0\n");
  EXPECT_EQ(lab_->Exec("systemctl is-active NetworkManager").out, "active\n");

  // Back to DHCP on eth2: its static profile is replaced by an automatic
  // one that gets a lease from ISP 2, and every dial entry leaves the line
  // file (not only those of eth2).
  auto dhcp = Post("/api/config-net", R"({"mode":"dhcp","nic":"eth2","dhcp_dns":"10.99.2.1"})");
  ASSERT_EQ(dhcp.first, 200) << dhcp.second;
  bool leased = WaitFor([] {
    return lab_->Exec("nmcli -g ipv4.method connection show eth2 2>/dev/null").out == "auto\n" &&
           lab_->Exec("ip -4 -o addr show dev eth2").out.find("10.99.2.1") != std::string::npos;
  }, 90s, 500ms);
  EXPECT_TRUE(leased) << profiles() << lab_->Exec("ip addr show eth2").out;
  EXPECT_EQ(lab_->Exec("nmcli -g ipv4.dns connection show eth2").out, "10.99.2.1,223.5.5.5\n");
  EXPECT_EQ(lab_->Exec("nmcli -t -f NAME connection show | grep -c '^eth2$'").out, "1\n");
  EXPECT_EQ(conf(), "[]");
}

TEST_F(ConsoleLabTest, WebConsoleInHeadlessChromium) {
  if (!std::filesystem::exists("/usr/bin/chromium") || !std::filesystem::exists("/usr/bin/chromedriver")) {
    GTEST_SKIP() << "chromium or chromium-driver is not installed (scripts/install-deps.sh installs them)";
  }
  std::string shots = std::string(QEL_CONSOLE_BUILD_DIR) + "/console-screens";
  std::filesystem::create_directories(shots);
  std::string script = SourceDir() + "/console/tests/browser_test.py";
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  const size_t checks_before = count(ConsoleLog(), "check failed");
  // The browser runs on the installers' side (ISP 1's namespace); a page of
  // another origin (ISP 1's own address) tries the API after the console.
  auto r = lab_->Isp(1, "/usr/bin/python3 " + Q(script) + " " + Q(std::string("http://") + kInstallerAddr + ":5678/admin/") +
                            " " + Q(shots) + " lab-box-7 10.99.254.1 'console log marker 42' 10.99.1.1 2>&1",
                     180s);
  std::cout << r.out;
  EXPECT_EQ(r.status, 0) << r.out;
  // The console's own form ran one check (its refused address); the other
  // page's request ran no script at all.
  std::string log = ConsoleLog();
  EXPECT_EQ(count(log, "check failed"), checks_before + 1) << log;
  EXPECT_NE(log.find("refused POST /api/config-net: request from another web page (origin http://10.99.1.1:8099)"),
            std::string::npos) << log;
  EXPECT_NE(log.find("refused GET /stop_adbd: request from another web page"), std::string::npos) << log;
  for (auto f : {"basic.png", "network.png", "ping.png", "log.png", "config.png", "phone.png"}) {
    EXPECT_TRUE(std::filesystem::exists(shots + "/" + f)) << f;
  }
}

}  // namespace
}  // namespace qel::testing
