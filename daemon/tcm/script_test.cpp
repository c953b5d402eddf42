// The box network script run by bash against stand-ins for docker, ip, tc,
// sysctl, ss and nsenter (testdata/stub_tools.sh): the commands each action
// issues, its failures, and hostile names that must never be run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <openssl/evp.h>

#include "tcm/runner.h"
#include "tcm/scripts.h"

namespace qel::tcm {
namespace {

namespace fs = std::filesystem;

const char* ETH0_MAC = "02:99:00:00:00:01";

// Gives each test a private directory that is at once the state the stub tools answer from, the
// first PATH entry (bin) and the script's working directory. A test writes state files and boxes,
// calls Run, then checks the result and the commands logged in "calls". State files stay between
// runs of one test, while the log starts afresh with each Run.
class ScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tcm-script-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so tmpl must be a writable array and not a
    // string literal.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* d : {"bin", "inspect", "range", "nsaddr", "nslink", "addr", "link", "tc", "qdisc"})
      fs::create_directories(dir_ / d);
    const char* src = std::getenv("QEL_SOURCE_DIR");
    fs::path stub = fs::path(src ? src : QEL_TEST_SOURCE_DIR) / "daemon/tcm/testdata/stub_tools.sh";
    // All six names lead to one stub script. PATH lists this bin first, so the stubs hide the real
    // tools, while commands not linked here still come from the system directories.
    for (const char* t : {"docker", "ip", "tc", "sysctl", "ss", "nsenter"}) fs::create_symlink(stub, dir_ / "bin" / t);
    ::setenv("PATH", ((dir_ / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("TCM_NSENTER", (dir_ / "bin/nsenter").c_str(), 1);
    ::setenv("STUB_STATE", dir_.c_str(), 1);
    // A line eth0 with a gateway, and no ingress layout yet.
    Write("addr/eth0", "eth0             UP             10.99.1.100/24 \n");
    Write("link/eth0", std::string("eth0             UP             ") + ETH0_MAC + " <BROADCAST,MULTICAST,UP,LOWER_UP>\n");
    Write("routes", "default via 10.99.1.1 dev eth0 proto dhcp src 10.99.1.100 metric 100 \n");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Replaces the whole file. The stream is a temporary that closes at the end of the statement, so
  // the text is on disk before a script starts. The parent directory must exist already.
  void Write(const std::string& rel, const std::string& text) {
    std::ofstream(dir_ / rel) << text;
  }
  std::string Read(const std::string& rel) {
    std::ifstream in(dir_ / rel);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // A running box container: reachable by ref, with its process and range.
  void AddBox(const std::string& ref, const std::string& name, int pid, const std::string& range = "") {
    // The full id is ref plus "ffff", so an eight-character ref is a true prefix of it, as with
    // Docker's short ids.
    Write("inspect/" + ref, "[{\"Id\":\"" + ref + "ffff\",\"Name\":\"/" + name + "\",\"State\":{\"Pid\":" +
                                std::to_string(pid) + "}}]\n");
    // Appends, so that several boxes can be listed together. A test that gives the same ref a new
    // name must remove "ps" first, or both names stay listed.
    std::ofstream(dir_ / "ps", std::ios::app) << ref << "ffff " << name << "\n";
    // Without a range file the box counts as not wired yet: the script reads a box's id from its
    // local port range.
    if (!range.empty()) Write("range/" + std::to_string(pid), range + "\n");
  }
  Result<std::vector<std::string>> Run(const std::vector<std::string>& args) {
    ::unlink((dir_ / "calls").c_str());
    // The working directory is dir_, so a relative file made by an injected command would show up
    // there, where a test can look for it.
    return RunScript(TcmScript, args, {.dir = dir_.string(), .timeout = std::chrono::seconds(30)});
  }
  // An empty prefix matches each line. A missing log gives an empty list, the same as a run that
  // issued no command.
  std::vector<std::string> Calls(const std::string& prefix = "") {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "calls");
    for (std::string l; std::getline(in, l);) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }
  // Compares the whole line, so an extra or missing word counts as not called. Use Calls with a
  // prefix where the tail does not matter.
  bool Called(const std::string& line) {
    auto c = Calls();
    return std::find(c.begin(), c.end(), line) != c.end();
  }
  std::string CallsText() {
    std::string s;
    for (auto& l : Calls()) s += l + "\n";
    return s;
  }
  // The mark the script derives from a task name.
  static std::string MarkOf(const std::string& task) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(task.data(), task.size(), d, &len, EVP_md5(), nullptr);
    // Takes the first 12 bits of the MD5 digest, its first three hex digits: bytes a1 b2 give 0xa1
    // << 4 | 0xb = 0xa1b, printed as 0x00000a1b. A mark thus lies between 0 and 0xfff.
    unsigned v = (static_cast<unsigned>(d[0]) << 4) | (d[1] >> 4);
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
  }

  fs::path dir_;
};

TEST_F(ScriptTest, SetLinkUpWiresTheFirstBoxOnALineWithMac) {
  // No range is given, so the script has to pick an id itself; with no other box listed it takes
  // 1.
  AddBox("0123abcd", "qel-box-web-1", 4242);
  // The six box ranges together span 8192 to 32767 (6 * 4096 ports). Port 9000 lies inside and is
  // open to the network, 9100 is bound to loopback, and 40000 lies above.
  Write("ss", "tcp   LISTEN 0      4096         0.0.0.0:9000       0.0.0.0:*\n"
              "tcp   LISTEN 0      4096       127.0.0.1:9100       0.0.0.0:*\n"
              "udp   UNCONN 0      0            0.0.0.0:40000      0.0.0.0:*\n");
  auto r = Run({"set-link-up", "0123abcd", "eth0", ""});
  ASSERT_TRUE(r) << r.error().text << "\n" << CallsText();
  // The task name is what remains of "qel-box-web-1" without its prefix and its number.
  const std::string mark = MarkOf("web");
  // Each line must occur, in whatever order. Two of the numbers: "mask 0x0f00 shift 6" yields the
  // IP header length in bytes, since a length field of 5 gives 0x0500 >> 6 = 20; and "dst 8192
  // 0xf000" matches ports 0x2000 to 0x2fff, which is 8192 to 12287, the whole range of box 1 in
  // one rule.
  const std::vector<std::string> want = {
      "sysctl -q -w net.ipv4.ip_local_port_range=32768 60999",
      "tc qdisc add dev eth0 handle ffff: ingress",
      "tc filter add dev eth0 parent ffff: protocol ip prio 1 handle 1: u32 divisor 32",
      "tc filter add dev eth0 parent ffff: protocol arp prio 4 handle 4: u32 divisor 32",
      "tc filter replace dev eth0 parent ffff: protocol ip prio 1 handle 800::1 u32 ht 800:: match ip protocol 6 0xff "
      "link 1: offset at 0 mask 0x0f00 shift 6",
      // Host port 9000 keeps its traffic; the loopback listener and ports
      // outside the box ranges do not count.
      "tc filter add dev eth0 parent ffff: protocol ip prio 1 handle 1::800 u32 ht 1:: match tcp dst 9000 0xffff action ok",
      "tc filter add dev eth0 parent ffff: protocol ip prio 1 handle 2::800 u32 ht 2:: match udp dst 9000 0xffff action ok",
      "ip link add v1eth0 type veth peer name eth0 netns 4242",
      "nsenter -t 4242 -n ip addr add 10.99.1.100/24 dev eth0",
      std::string("nsenter -t 4242 -n ip link set dev eth0 address ") + ETH0_MAC,
      "nsenter -t 4242 -n ip route replace 10.99.1.1 dev eth0",
      "nsenter -t 4242 -n ip route replace default via 10.99.1.1 dev eth0 metric 100",
      "nsenter -t 4242 -n sysctl -q -w net.ipv4.ip_local_port_range=8192 12287",
      "nsenter -t 4242 -n sysctl -q -w net.ipv4.icmp_echo_ignore_all=1",
      "nsenter -t 4242 -n sysctl -q -w net.ipv4.conf.all.arp_ignore=8",
      "nsenter -t 4242 -n sysctl -q -w net/ipv4/conf/eth0/rp_filter=0",
      "sysctl -q -w net/ipv4/conf/v1eth0/rp_filter=0",
      "tc filter add dev v1eth0 parent ffff: protocol ip prio 1 u32 match u32 0 0 action skbedit mark " + mark +
          " pipe action mirred egress redirect dev eth0",
      "tc filter add dev v1eth0 parent ffff: protocol arp prio 2 u32 match u32 0 0 action mirred egress redirect dev eth0",
      "tc filter replace dev eth0 parent ffff: protocol ip prio 1 handle 1::901 u32 ht 1:: match tcp dst 8192 0xf000 "
      "action skbedit mark " + mark + " pipe action mirred egress redirect dev v1eth0",
      "tc filter replace dev eth0 parent ffff: protocol ip prio 1 handle 2::901 u32 ht 2:: match udp dst 8192 0xf000 "
      "action skbedit mark " + mark + " pipe action mirred egress redirect dev v1eth0",
      "tc filter replace dev eth0 parent ffff: protocol arp prio 4 handle 4::1 u32 ht 4:: match u32 0 0 action mirred "
      "egress mirror dev v1eth0 continue",
      "tc filter replace dev eth0 parent ffff: protocol ip prio 1 handle 3::1 u32 ht 3:: match u32 0 0 action mirred "
      "egress mirror dev v1eth0 continue",
  };
  for (const auto& w : want) EXPECT_TRUE(Called(w)) << "missing: " << w << "\ncalls:\n" << CallsText();
  // Counts the TCP rules made with "add", which are those for host ports; the box's own rule uses
  // "replace". One means that ports 9100 and 40000 got none.
  EXPECT_EQ(Calls("tc filter add dev eth0 parent ffff: protocol ip prio 1 handle 1::").size(), 1u) << CallsText();
}

TEST_F(ScriptTest, SecondBoxGetsTheNextIdAndASeventhNone) {
  // Box 1 runs with its range; a new box gets id 2.
  AddBox("1111aaaa", "qel-box-a-1", 101, "8192\t12287");
  AddBox("2222bbbb", "qel-box-b-1", 102);
  auto r = Run({"set-link-up", "2222bbbb", "eth0", ""});
  ASSERT_TRUE(r) << r.error().text;
  // Id 2 shows up in three places: the veth name v2eth0, the range 8192 + 4096 * (2 - 1) = 12288
  // to 16383, and the last digit of handle 902.
  EXPECT_TRUE(Called("ip link add v2eth0 type veth peer name eth0 netns 102")) << CallsText();
  EXPECT_TRUE(Called("nsenter -t 102 -n sysctl -q -w net.ipv4.ip_local_port_range=12288 16383"));
  EXPECT_FALSE(Calls("tc filter replace dev eth0 parent ffff: protocol ip prio 1 handle 1::902").empty());

  // Six boxes hold the six ranges: a seventh gets none.
  for (int n = 2; n <= 6; ++n) {
    // n = 2 gives 12288 to 16383 and n = 6 gives 28672 to 32767, which together with box 1 fills
    // the six ranges. The pids 202 to 206 stay clear of those used above, because range files are
    // named by pid.
    int start = 8192 + 4096 * (n - 1);
    AddBox("b" + std::to_string(n) + "000000", "qel-box-x-" + std::to_string(n), 200 + n,
           std::to_string(start) + "\t" + std::to_string(start + 4095));
  }
  AddBox("7777cccc", "qel-box-c-1", 107);
  auto seventh = Run({"set-link-up", "7777cccc", "eth0", ""});
  ASSERT_FALSE(seventh);
  EXPECT_NE(seventh.error().text.find("Can not use any availble box id"), std::string::npos) << seventh.error().text;
  // The refusal has to come before any veth is created, so that nothing half-built is left behind.
  EXPECT_TRUE(Calls("ip link add").empty());
}

TEST_F(ScriptTest, ExposePortsUsesTheBoxStaticHandlesAndReservesThePorts) {
  // Box 2 is listed before box 1, so an id taken from the listing order would be wrong; 12288 is
  // what makes it box 2.
  AddBox("2222bbbb", "qel-box-b-1", 102, "12288\t16383");
  AddBox("1111aaaa", "qel-box-a-1", 101, "8192\t12287");
  Write("qdisc/eth0", "qdisc ingress ffff: parent ffff:fff1 ----------------\n");
  // The id argument is empty, so the script works it out from the range. "abc" is no port: it is
  // skipped and does not fail the run.
  auto r = Run({"expose-ports", "2222bbbb", "eth0", "8080,abc,8081", ""});
  ASSERT_TRUE(r) << r.error().text << "\n" << CallsText();
  auto mark = MarkOf("b");
  EXPECT_TRUE(Called("tc filter replace dev eth0 parent ffff: protocol ip prio 1 handle 1::50 u32 ht 1:: match tcp dst "
                     "8080 0xffff action skbedit mark " + mark + " pipe action mirred egress redirect dev v2eth0"))
      << CallsText();
  EXPECT_TRUE(Called("tc filter replace dev eth0 parent ffff: protocol ip prio 1 handle 2::50 u32 ht 2:: match udp dst "
                     "8080 0xffff action skbedit mark " + mark + " pipe action mirred egress redirect dev v2eth0"));
  // 8081 gets handle 51 directly after 50, so the skipped "abc" used up no handle. The two checks
  // below make sure that nothing lands past 51 or just under box 2's first handle.
  EXPECT_FALSE(Calls("tc filter replace dev eth0 parent ffff: protocol ip prio 1 handle 1::51 u32 ht 1:: match tcp dst 8081").empty());
  EXPECT_TRUE(Calls("tc filter replace dev eth0 parent ffff: protocol ip prio 1 handle 1::52").empty());
  EXPECT_TRUE(Calls("tc filter replace dev eth0 parent ffff: protocol ip prio 1 handle 1::49").empty());
}

// The listing tc gives once handles 50 and 51 hold 8080 and 8081: the
// reserved ports come from it, on the host and in every box.
TEST_F(ScriptTest, ReservedPortsFollowTheStaticRulesOfTheDevice) {
  AddBox("2222bbbb", "qel-box-b-1", 102, "12288\t16383");
  AddBox("1111aaaa", "qel-box-a-1", 101, "8192\t12287");
  Write("qdisc/eth0", "qdisc ingress ffff: parent ffff:fff1 ----------------\n");
  // tc prints ports and handles in hex: 1f90 is 8080, 1f91 is 8081, and handle 50 is order 80. Of
  // the other two rules, 800 keeps host port 9000 (2328) and 902 is box 2's dynamic range,
  // 3000/f000, or 12288 to 16383.
  Write("tc/eth0",
        "filter protocol ip pref 1 u32 chain 0 \n"
        "filter protocol ip pref 1 u32 chain 0 fh 1: ht divisor 32 \n"
        "filter protocol ip pref 1 u32 chain 0 fh 1::50 order 80 key ht 1 bkt 0 terminal flowid ??? not_in_hw \n"
        "  match 00001f90/0000ffff at nexthdr+0\n"
        "\taction order 1: skbedit  mark 1234 pipe\n"
        "filter protocol ip pref 1 u32 chain 0 fh 1::51 order 81 key ht 1 bkt 0 terminal flowid ??? not_in_hw \n"
        "  match 00001f91/0000ffff at nexthdr+0\n"
        "filter protocol ip pref 1 u32 chain 0 fh 1::800 order 2048 key ht 1 bkt 0 terminal flowid ??? not_in_hw \n"
        "  match 00002328/0000ffff at nexthdr+0\n"
        "filter protocol ip pref 1 u32 chain 0 fh 1::902 order 2306 key ht 1 bkt 0 terminal flowid ??? not_in_hw \n"
        "  match 00003000/0000f000 at nexthdr+0\n");
  auto r = Run({"expose-ports", "2222bbbb", "eth0", "9090", "2"});
  ASSERT_TRUE(r) << r.error().text;
  // Next handle after the highest of box 2's range; host and dynamic rules
  // are not static ports.
  EXPECT_FALSE(Calls("tc filter replace dev eth0 parent ffff: protocol ip prio 1 handle 1::52 u32 ht 1:: match tcp dst 9090").empty())
      << CallsText();
  // 9090 is not expected here: the list is read back from the tc listing, which in this test is
  // the fixed text written above.
  EXPECT_TRUE(Called("sysctl -q -w net.ipv4.ip_local_reserved_ports=8080,8081"));
  EXPECT_TRUE(Called("nsenter -t 101 -n sysctl -q -w net.ipv4.ip_local_reserved_ports=8080,8081"));
  EXPECT_TRUE(Called("nsenter -t 102 -n sysctl -q -w net.ipv4.ip_local_reserved_ports=8080,8081"));

  // set-link-down of box 2 with its id, its container gone: the rules go.
  fs::remove(dir_ / "inspect/2222bbbb");
  // With the container gone its port range can't be asked for, so the id has to come from the
  // caller.
  auto down = Run({"set-link-down", "2222bbbb", "eth0", "2"});
  ASSERT_TRUE(down) << down.error().text;
  // 902 follows from the id alone, while 50 and 51 are found as the static handles in the listing.
  // Each has a TCP rule in table 1 and a UDP rule in table 2, and both must go.
  for (const char* h : {"1::902", "2::902", "1::50", "2::50", "1::51", "2::51"})
    EXPECT_FALSE(Calls(std::string("tc filter del dev eth0 parent ffff: protocol ip prio 1 handle ") + h).empty()) << h;
  EXPECT_FALSE(Calls("tc filter del dev eth0 parent ffff: protocol arp prio 4 handle 4::2").empty());
  // A veth pair disappears with the network namespace of either end, so there is no link left to
  // delete once the container is gone.
  EXPECT_TRUE(Calls("ip link del").empty());
  // Without the id it cannot tell which rules are the box's.
  auto noId = Run({"set-link-down", "2222bbbb", "eth0", ""});
  ASSERT_FALSE(noId);
  EXPECT_NE(noId.error().text.find("Can not get boxid of container 2222bbbb"), std::string::npos);
  // Run cleared the log, so this covers the failed run alone: it must not delete rules on a guess.
  EXPECT_TRUE(Calls("tc filter del").empty());
}

TEST_F(ScriptTest, CheckLinkCodes) {
  AddBox("0123abcd", "qel-box-web-1", 4242, "8192\t12287");
  const std::string arpRule =
      "filter protocol arp pref 4 u32 chain 0 fh 4::1 order 1 key ht 4 bkt 0 terminal flowid ??? not_in_hw \n"
      "  match 00000000/00000000 at 0\n";
  // One state of a wired box. The first five members after the name set up what the stubs report,
  // and want is the script's output line: the ref, then 0 for a link in place or 1 for one that
  // differs.
  struct Case {
    const char* name;
    bool veth;
    const char* boxAddr;
    const char* boxMac;
    bool arp;
    const char* want;
  };
  // Each case after the first changes one thing, so a wrong code points at a single check. The /32
  // case still gives 0 because the address is compared without its prefix length.
  const Case cases[] = {
      {"all in place", true, "eth0 UP 10.99.1.100/24", ETH0_MAC, true, "0123abcd 0"},
      {"veth deleted by hand", false, "eth0 UP 10.99.1.100/24", ETH0_MAC, true, "0123abcd 1"},
      {"address differs", true, "eth0 UP 10.99.1.101/24", ETH0_MAC, true, "0123abcd 1"},
      {"prefix length alone differs", true, "eth0 UP 10.99.1.100/32", ETH0_MAC, true, "0123abcd 0"},
      {"mac differs", true, "eth0 UP 10.99.1.100/24", "02:00:00:00:00:09", true, "0123abcd 1"},
      {"arp copy missing", true, "eth0 UP 10.99.1.100/24", ETH0_MAC, false, "0123abcd 1"},
  };
  for (const auto& c : cases) {
    // Clears the veth left by the case before; removing a missing file is no error.
    fs::remove(dir_ / "link/v1eth0");
    if (c.veth) Write("link/v1eth0", "v1eth0 UP 9a:00:00:00:00:01 <BROADCAST>\n");
    Write("nsaddr/4242", std::string(c.boxAddr) + "\n");
    Write("nslink/4242", std::string("eth0 UP ") + c.boxMac + " <BROADCAST>\n");
    Write("tc/eth0", c.arp ? arpRule : "");
    auto r = Run({"check-link", "0123abcd", "eth0", ""});
    // A broken link is still a successful run. The code in the output line tells it, and failure
    // is kept for a check that could not be made.
    ASSERT_TRUE(r) << c.name << ": " << r.error().text;
    EXPECT_EQ(*r, std::vector<std::string>{c.want}) << c.name;
  }
  // No address on the host: a warning code.
  Write("link/v1eth0", "v1eth0 UP 9a:00:00:00:00:01 <BROADCAST>\n");
  // The last case left tc/eth0 without the ARP rule, which alone would give 1. Code 2 here shows
  // that a missing host address takes precedence.
  fs::remove(dir_ / "addr/eth0");
  auto noAddr = Run({"check-link", "0123abcd", "eth0", "1"});
  ASSERT_TRUE(noAddr);
  EXPECT_EQ(*noAddr, std::vector<std::string>{"0123abcd 2"});
  // A box without id and no given id: the script fails.
  Write("range/4242", "32768\t60999\n");
  EXPECT_FALSE(Run({"check-link", "0123abcd", "eth0", ""}));
}

// Debian's awk is mawk: the script reads the rules with GNU awk by its own
// name, and refuses to run when there is none.
TEST_F(ScriptTest, RulesAreReadWithGnuAwkWhateverAwkIs) {
  if (!fs::exists("/usr/bin/mawk") || !fs::exists("/usr/bin/gawk")) GTEST_SKIP() << "needs mawk and gawk";
  AddBox("0123abcd", "qel-box-web-1", 4242, "8192\t12287");
  // bin comes first on PATH, so plain "awk" is mawk for this run whatever the system has
  // installed.
  fs::create_symlink("/usr/bin/mawk", dir_ / "bin/awk");
  Write("link/v1eth0", "v1eth0 UP 9a:00:00:00:00:01 <BROADCAST>\n");
  Write("nsaddr/4242", "eth0 UP 10.99.1.100/24\n");
  Write("nslink/4242", std::string("eth0 UP ") + ETH0_MAC + " <BROADCAST>\n");
  Write("tc/eth0",
        "filter protocol arp pref 4 u32 chain 0 fh 4::1 order 1 key ht 4 bkt 0 terminal flowid ??? not_in_hw \n"
        "  match 00000000/00000000 at 0\n");
  auto r = Run({"check-link", "0123abcd", "eth0", ""});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, std::vector<std::string>{"0123abcd 0"}) << "a link in place is found in place";

  // No GNU awk at all: a gawk that is not one, and awk is mawk.
  Write("bin/gawk", "#!/bin/sh\nexec /usr/bin/mawk \"$@\"\n");
  // A file written by ofstream is not executable, and the shell would pass over it and find the
  // real gawk in /usr/bin.
  fs::permissions(dir_ / "bin/gawk", fs::perms::owner_all);
  r = Run({"check-link", "0123abcd", "eth0", ""});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("missing GNU awk (gawk); awk here is mawk"), std::string::npos) << r.error().text;
  // The refusal must come before rules are read: a check on misread rules could report a sound
  // link as broken.
  EXPECT_TRUE(Calls("tc").empty()) << CallsText();
}

TEST_F(ScriptTest, LineWithoutMacUsesTheBpfObjectAndTheFixedMac) {
  AddBox("0123abcd", "qel-box-web-1", 4242);
  Write("addr/ppp0", "ppp0             UNKNOWN        100.64.0.7 peer 100.64.0.1/32 \n");
  Write("link/ppp0", "ppp0             UNKNOWN        <POINTOPOINT,MULTICAST,NOARP,UP,LOWER_UP>\n");
  Write("routes", "default via 100.64.0.1 dev ppp0 \n");
  // The fifth argument sets the mark, so the container name plays no part: 0x10 is written out as
  // 0x00000010 in the rules.
  auto r = Run({"set-link-up", "0123abcd", "ppp0", "1", "0x10"});
  ASSERT_TRUE(r) << r.error().text << CallsText();
  EXPECT_TRUE(Called("nsenter -t 4242 -n ip addr add 100.64.0.7/32 dev ppp0")) << CallsText();
  EXPECT_TRUE(Called("nsenter -t 4242 -n ip link set dev ppp0 address 12:12:12:12:12:12"));
  // This file was made during the run, not by the test. Twelve characters are skipped and 17
  // taken, the length of a MAC: six hex pairs and five colons.
  auto vmac = Read("link/v1ppp0").substr(12, 17);
  // The line does no ARP, so nothing would answer the box's query for its gateway. The entry is
  // therefore fixed, and points at the host end of the veth pair.
  EXPECT_TRUE(Called("nsenter -t 4242 -n ip neigh replace 100.64.0.1 lladdr " + vmac + " dev ppp0 nud permanent"))
      << CallsText();
  EXPECT_TRUE(Called("tc filter add dev v1ppp0 parent ffff: protocol ip prio 1 u32 match u32 0 0 action bpf obj "
                     "tc_push_ether.bpf.o sec pull_ether pipe action mirred egress redirect dev ppp0"));
  // The order of the actions matters. Packets from ppp0 carry no Ethernet header, so push_ether
  // has to run before pedit can fill in the addresses and type, and the redirect into the veth
  // comes last.
  EXPECT_TRUE(Called("tc filter replace dev ppp0 parent ffff: protocol ip prio 1 handle 1::901 u32 ht 1:: match tcp dst "
                     "8192 0xf000 action bpf obj tc_push_ether.bpf.o sec push_ether pipe action skbedit mark 0x00000010 "
                     "pipe action pedit ex munge eth dst set 12:12:12:12:12:12 munge eth src set " + vmac +
                     " munge eth type set 0x0800 pipe action mirred egress redirect dev v1ppp0"))
      << CallsText();
  // The box end of a MAC-less line checks against the fixed MAC.
  Write("nsaddr/4242", "ppp0 UNKNOWN 100.64.0.7/32\n");
  Write("nslink/4242", "ppp0 UP 12:12:12:12:12:12 <BROADCAST>\n");
  Write("range/4242", "8192\t12287\n");
  Write("tc/ppp0", "filter protocol arp pref 4 u32 chain 0 fh 4::1 order 1 key ht 4 bkt 0 \n");
  auto chk = Run({"check-link", "0123abcd", "ppp0", ""});
  ASSERT_TRUE(chk);
  EXPECT_EQ(*chk, std::vector<std::string>{"0123abcd 0"});
}

TEST_F(ScriptTest, MarkFromTheContainerName) {
  struct Case {
    const char* name;
    std::string want;
  };
  // The trailing number may be absent, and a name without the "qel-box-" prefix gets mark 0. The
  // last name holds a command substitution, which must be hashed as plain text.
  const Case cases[] = {
      {"qel-box-web-1", MarkOf("web")},
      {"qel-box-db", MarkOf("db")},
      {"other-box-web-1", "0x00000000"},
      {"qel-box-$(touch pwned)-1", MarkOf("$(touch pwned)")},
  };
  for (const auto& c : cases) {
    // AddBox appends to the listing, so the name of the case before would otherwise stay beside
    // the new one under the same id.
    fs::remove(dir_ / "ps");
    AddBox("0123abcd", c.name, 4242);
    auto r = Run({"set-link-up", "0123abcd", "eth0", "1"});
    ASSERT_TRUE(r) << c.name << ": " << r.error().text;
    EXPECT_FALSE(Calls("tc filter add dev v1eth0 parent ffff: protocol ip prio 1 u32 match u32 0 0 action skbedit mark " +
                       c.want)
                     .empty())
        << c.name << "\n" << CallsText();
  }
  // The injected command names a relative file, which would land in the script's working
  // directory, dir_.
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

// Outside values that are not names, ids or marks are refused before any
// command runs; nothing in them is ever run.
TEST_F(ScriptTest, HostileArgumentsAreRefusedAndNeverRun) {
  AddBox("0123abcd", "qel-box-web-1", 4242, "8192\t12287");
  Write("qdisc/eth0", "qdisc ingress ffff: parent ffff:fff1 ----------------\n");
  // An absolute path, so the file would be found wherever an injected command ran.
  const std::string p = (dir_ / "pwned").string();
  struct Case {
    std::vector<std::string> args;
  };
  // Besides shell syntax, the list holds values that are merely out of range: "averylongname01"
  // has 15 characters and 17 with "v1", where 15 is the limit; id 7 is past the six ranges; and
  // 0x1ffffffff needs 33 bits, while a mark has 32.
  const std::vector<Case> cases = {
      {{"set-link-up", "$(touch " + p + ")", "eth0", ""}},
      {{"set-link-up", "`touch " + p + "`", "eth0", ""}},
      {{"set-link-up", "a b", "eth0", ""}},
      {{"set-link-up", "x;touch " + p, "eth0", ""}},
      {{"set-link-up", "-f", "eth0", ""}},
      {{"set-link-up", "0123abcd", "eth0;touch " + p, ""}},
      {{"set-link-up", "0123abcd", "$(touch " + p + ")", ""}},
      {{"set-link-up", "0123abcd", "eth0 eth1", ""}},
      {{"set-link-up", "0123abcd", "../../x", ""}},
      {{"set-link-up", "0123abcd", "averylongname01", ""}},  // fits IFNAMSIZ, not with "v1" in front
      {{"set-link-up", "0123abcd", "eth0", "1;touch " + p}},
      {{"set-link-up", "0123abcd", "eth0", "7"}},
      {{"set-link-up", "0123abcd", "eth0", "1", "$(touch " + p + ")"}},
      {{"set-link-up", "0123abcd", "eth0", "1", "0x1ffffffff"}},
      {{"check-link", "0123abcd", "eth0", "$((1+1))"}},
      {{"list-rule", "eth0,$(touch " + p + ")"}},
      {{"set-link-down", "0123abcd'", "eth0", "1"}},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (auto& a : c.args) shown += "[" + a + "] ";
    auto r = Run(c.args);
    EXPECT_FALSE(r) << shown;
    // Checks that no rule, veth or namespace command was issued, so a value refused late, after
    // part of the wiring, fails the test as well.
    EXPECT_TRUE(Calls("tc filter").empty() && Calls("ip link add").empty() && Calls("nsenter").empty())
        << shown << "\n" << CallsText();
    EXPECT_FALSE(fs::exists(p)) << shown;
  }
  // A port is outside input too: a bad one is skipped with a message, the
  // others are used.
  auto r = Run({"expose-ports", "0123abcd", "eth0", "$(touch " + p + "),80;reboot,99999,8080", "1"});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(Calls("tc filter replace dev eth0 parent ffff: protocol ip prio 1 handle 1::").size(), 1u) << CallsText();
  EXPECT_FALSE(Calls("tc filter replace dev eth0 parent ffff: protocol ip prio 1 handle 1::1 u32 ht 1:: match tcp dst 8080").empty());
  EXPECT_FALSE(fs::exists(p));
}

TEST_F(ScriptTest, UsageForMissingArgumentsOrUnknownAction) {
  // Covers no arguments, too few for a known action, an unknown action with enough arguments, and
  // an empty container ref.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"help"}, {"set-link-up", "0123abcd"}, {"expose-ports", "0123abcd", "eth0"}, {"reboot", "x", "y"},
           {"check-link", "", "eth0"}}) {
    auto r = Run(args);
    EXPECT_FALSE(r);
    EXPECT_TRUE(Calls().empty()) << CallsText();
  }
  // The usage text itself goes to the log; its first line is the error's.
  auto r = Run({"set-link-down"});
  ASSERT_FALSE(r);
  // The exact match shows that RunScript added no message: it appends one when a standard-error
  // line starts with "tcm: ".
  EXPECT_EQ(r.error().text, "exit status 1");
}

TEST_F(ScriptTest, HungCommandEndsAtTheDeadline) {
  AddBox("0123abcd", "qel-box-web-1", 4242);
  // A docker that never answers.
  fs::remove(dir_ / "bin/docker");
  // The stub link has to be gone before this write. Opening the path through the link would
  // overwrite the shared stub script in the source tree.
  std::ofstream(dir_ / "bin/docker") << "#!/bin/bash\nexec sleep 600\n";
  fs::permissions(dir_ / "bin/docker", fs::perms::owner_all);
  auto start = std::chrono::steady_clock::now();
  // Calls RunScript directly because Run allows 30 seconds, and this test wants the deadline to
  // pass quickly.
  auto r = RunScript(TcmScript, {"set-link-up", "0123abcd", "eth0", ""}, {.dir = dir_.string(), .timeout = std::chrono::milliseconds(500)});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("timed out"), std::string::npos) << r.error().text;
  // The bound is loose for slow machines, yet far below the 600 seconds of the sleep, so it still
  // proves that the run did not wait for the child.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(ScriptTest, RunsInTheGivenDirectory) {
  // The script finds its BPF object by a relative name: it runs where told,
  // even when the directory's name holds quotes and blanks.
  auto odd = dir_ / "it's a dir";
  fs::create_directories(odd);
  auto r = RunScript("pwd", {}, {.dir = odd.string()});
  ASSERT_TRUE(r) << r.error().text;
  // bash's pwd prints the path as cd was given it, so the comparison holds even where /tmp is a
  // symbolic link.
  EXPECT_EQ(*r, std::vector<std::string>{odd.string()});
}

}  // namespace
}  // namespace qel::tcm
