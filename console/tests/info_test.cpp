// Device information: parsers on captured system text, the answer's keys per
// tab, the box-ids file, and the QR image read back pixel by pixel.
#include <gtest/gtest.h>
#include <net/if.h>
#include <png.h>
#include <qrencode.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/boxid.h"
#include "common/utils.h"
#include "pkg/localapi/info.h"
#include "support/testsupport.h"
#include "util/crypto.h"

namespace corvane::localapi {
namespace {

using qel::testing::TempDir;
using qel::testing::WriteFile;

// Checks the device information from the bottom up: the parsers and formatters on fixed text, then
// the loader of the id file, then whole answers, and last the QR image. The tests of whole answers
// share a fixture whose InfoSources points at temporary files and has its command runner replaced,
// so serial number, CPU, memory, boot time and load come from known text. The network cards and
// the route fallback still read the host, so their checks ask only for what such a host can be
// expected to have. A test changes src_ or the files before it calls getDeviceInfo.
TEST(InfoParseTest, CpuMemoryBootAndLoad) {
  // The core count comes from the four processor entries, two of which have no model name. The two
  // model names differ, so the expected text shows that the first one wins.
  const std::string cpuinfo =
      "processor\t: 0\nBogoMIPS\t: 48.00\nmodel name\t: ARMv8 Processor rev 4 (v8l)\n\n"
      "processor\t: 1\nmodel name\t: Other CPU\n\nprocessor\t: 2\n\nprocessor\t: 3\n";
  auto cpu = ParseCpuInfo(cpuinfo);
  EXPECT_EQ(cpu.Cores, 4);
  EXPECT_EQ(cpu.Model, "ARMv8 Processor rev 4 (v8l)");
  // A Hardware entry does not stand in for an absent model name.
  EXPECT_EQ(ParseCpuInfo("processor : 0\nHardware : x\n").Model, "");

  // MemAvailable decides the used share when it is there: (4000000 - 1000000) / 4000000 is 75
  // percent. Adding up MemFree, Buffers and Cached would give 800000 kB available and 80 percent,
  // so the two ways cannot be confused.
  auto mem = ParseMemInfo("MemTotal:        4000000 kB\nMemFree:          500000 kB\nMemAvailable:    1000000 kB\n"
                          "Buffers:          100000 kB\nCached:           200000 kB\n");
  ASSERT_TRUE(mem);
  EXPECT_EQ(mem->Total, 4000000ull * 1024);
  EXPECT_DOUBLE_EQ(mem->UsedPercent, 75.0);
  // Here free memory, buffers and cache together count as available: 1000 - (100 + 100 + 300)
  // leaves 500 of 1000 used.
  auto old = ParseMemInfo("MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 100 kB\nCached: 300 kB\n");
  ASSERT_TRUE(old) << "kernels without MemAvailable";
  EXPECT_DOUBLE_EQ(old->UsedPercent, 50.0);
  // No total, or a total of 0, gives no value instead of a division by zero.
  EXPECT_FALSE(ParseMemInfo(""));
  EXPECT_FALSE(ParseMemInfo("MemTotal: 0 kB\n"));

  EXPECT_EQ(ParseBootTime("cpu  1 2 3\nintr 5\nbtime 1715169000\nprocesses 9\n"), 1715169000);
  // An absent btime line and one without a number both give no value, so a caller cannot mistake
  // them for a boot at time 0.
  EXPECT_FALSE(ParseBootTime("cpu 1 2 3\n"));
  EXPECT_FALSE(ParseBootTime("btime x\n"));

  auto load = ParseLoadAvg("0.52 1.25 2.00 3/456 7890\n");
  ASSERT_TRUE(load);
  EXPECT_DOUBLE_EQ(load->Load1, 0.52);
  EXPECT_DOUBLE_EQ(load->Load5, 1.25);
  EXPECT_DOUBLE_EQ(load->Load15, 2.0);
  EXPECT_FALSE(ParseLoadAvg("0.5 1"));
}

// setenv and tzset act on the whole process, so this test ends by choosing UTC; tests that run
// after it in the same process see that zone.
TEST(InfoParseTest, TimesInTheLocalZone) {
  ::setenv("TZ", "Asia/Shanghai", 1);
  // localtime_r need not look at TZ by itself, so a changed variable counts for certain only after
  // this call.
  tzset();
  EXPECT_EQ(FormatTime(TimeValue{1715169626, 0}, false), "2024-05-08T20:00:26+08:00");
  // The flag asks for the fraction, printed without its trailing zeros: 120000000 ns become .12,
  // while 5 ns further down need all nine digits. Without the flag the fraction is dropped.
  EXPECT_EQ(FormatTime(TimeValue{1715169626, 120000000}, true), "2024-05-08T20:00:26.12+08:00");
  EXPECT_EQ(FormatTime(TimeValue{1715169626, 120000000}, false), "2024-05-08T20:00:26+08:00");
  // An absent time is written as year 1 in UTC even while the local zone is +08:00. The fixture's
  // test looks for this 0001 prefix to tell that a time was filled in.
  EXPECT_EQ(FormatTime(std::nullopt, true), "0001-01-01T00:00:00Z");
  ::setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatTime(TimeValue{1715169626, 5}, true), "2024-05-08T12:00:26.000000005Z");
}

TEST(InfoParseTest, NetcardsFromLinksAndAddresses) {
  const unsigned char zero[6] = {};
  const unsigned char mac[6] = {0x02, 0x99, 0, 0, 0, 0x0a};
  // An all-zero address and one of length 0 both become empty text, not a row of zeros.
  EXPECT_EQ(FormatMac(zero, 6), "");
  EXPECT_EQ(FormatMac(mac, 0), "");
  EXPECT_EQ(FormatMac(mac, 6), "02:99:00:00:00:0a");
  struct FlagCase {
    unsigned flags;
    std::string text;
  };
  // The order of the words is the formatter's own and not that of the bits: multicast is a higher
  // bit than running but is printed before it. IFF_NOARP has no word and leaves no trace, and no
  // flags at all give "0", not empty text.
  for (auto& c : std::vector<FlagCase>{
           {0, "0"},
           {IFF_UP | IFF_LOOPBACK | IFF_RUNNING, "up|loopback|running"},
           {IFF_RUNNING | IFF_MULTICAST | IFF_BROADCAST | IFF_UP, "up|broadcast|multicast|running"},
           {IFF_POINTOPOINT | IFF_NOARP, "pointtopoint"}}) {
    EXPECT_EQ(FormatFlags(c.flags), c.text);
  }
  // The fields are index, MTU, name, flags and MAC. The first two are both numbers, so swapping
  // them would still compile.
  std::vector<LinkRecord> links = {{1, 65536, "lo", IFF_UP | IFF_LOOPBACK, ""},
                                   {4, 1500, "eth1", IFF_UP | IFF_BROADCAST, "02:99:00:00:00:01"},
                                   {7, 1492, "ppp0", 0, ""}};
  // Addresses of lo and eth1 are mixed on purpose: they are joined to a link by name and keep
  // their listed order within a card. The record ending in true holds an IPv4 address under
  // AF_INET6.
  std::vector<AddrRecord> addrs = {{"lo", AF_INET, "127.0.0.1"},
                                   {"eth1", AF_INET, "10.99.1.100"},
                                   {"lo", AF_INET6, "::1"},
                                   {"eth1", AF_INET6, "fe80::99:ff:fe00:1"},
                                   {"eth1", AF_INET, "10.99.1.7"},
                                   {"eth1", AF_INET6, "10.0.0.1", true},
                                   {"eth1", AF_INET6, "2001:db8::5"}};
  auto cards = BuildNetcards(links, addrs);
  ASSERT_EQ(cards.size(), 3u);
  EXPECT_EQ(cards[1].Name, "eth1");
  EXPECT_EQ(cards[1].Index, 4);
  EXPECT_EQ(cards[1].MTU, 1500);
  EXPECT_EQ(cards[1].Ip4, "10.99.1.100,10.99.1.7,10.0.0.1") << "v4 in v6 form counts as IPv4";
  EXPECT_EQ(cards[1].Ip6, "fe80::99:ff:fe00:1,2001:db8::5");
  EXPECT_EQ(cards[0].Ip4, "127.0.0.1");
  // A link without flags or addresses still gets its card.
  EXPECT_EQ(cards[2].MAC, "");
  EXPECT_EQ(cards[2].Flags, "0");
  EXPECT_EQ(cards[2].Ip4 + cards[2].Ip6, "");
}

TEST(InfoParseTest, AgentProcessAndVersion) {
  // Two of these lines contain the agent's name and serve only because grep was started with those
  // words, once by bare name and once by full path. A plain search for the words would take them
  // for a running agent.
  const std::string ps =
      "UID PID PPID C STIME TTY TIME CMD\n"
      "root 10 1 0 10:00 ? 00:00:01 /usr/sbin/sshd -D\n"
      "root 22 1 0 10:00 ? 00:00:01 grep corvane serve\n"
      "root 23 1 0 10:00 ? 00:00:01 /usr/bin/grep --color corvane-agent serve\n";
  EXPECT_FALSE(AgentServerRunning(ps)) << "the search itself does not count";
  EXPECT_TRUE(AgentServerRunning(ps + "root 30 1 0 10:00 ? 00:01:00 /opt/.corvane/corvane-agent serve -c x\n"));
  // The agent's path alone is not enough; an update run is not the server.
  EXPECT_FALSE(AgentServerRunning("root 30 1 0 10:00 ? 00:01:00 /opt/.corvane/corvane-agent update\n"));
  EXPECT_EQ(LastWord("corvane-agent version 2.3.4\n"), "2.3.4");
  EXPECT_EQ(LastWord("  \n"), "");
}

TEST(InfoParseTest, RouteAndDiskFallbackTables) {
  // An empty destination with a gateway prints as the default route. Scope is printed only beside
  // a device, so the 0 of the first record shows and that of the last does not. The empty record
  // becomes an empty line, which keeps one line per record.
  std::vector<RouteRecord> routes = {{"", "10.99.1.1", "eth1", 0, ""},
                                     {"10.99.1.0/24", "", "eth1", 253, "10.99.1.100"},
                                     {"", "", "", 0, ""},
                                     {"10.1.0.0/16", "10.99.1.1", "", 0, ""}};
  EXPECT_EQ(FormatRoutes(routes),
            "default gw: 10.99.1.1 dev: eth1 scope: 0\n"
            "dst: 10.99.1.0/24 dev: eth1 scope: 253 src: 10.99.1.100\n"
            "\n"
            "dst: 10.1.0.0/16 gw: 10.99.1.1");
  EXPECT_EQ(FormatRoutes({}), "");

  // Types marked nodev here are dropped from the mounts, so sysfs and tmpfs go while ext4 and vfat
  // stay, in mount order.
  const std::string filesystems = "nodev\tsysfs\nnodev\tproc\nnodev\ttmpfs\n\text4\n\tvfat\n";
  const std::string mounts =
      "sysfs /sys sysfs rw,nosuid 0 0\n/dev/mmcblk0p2 / ext4 rw,relatime 0 0\n"
      "tmpfs /run tmpfs rw 0 0\n/dev/mmcblk0p1 /boot vfat ro 0 0\n";
  auto parts = ParseMounts(mounts, filesystems);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].Device, "/dev/mmcblk0p2");
  EXPECT_EQ(parts[1].Opts, "ro");
  // Only the first partition gets sizes: 50 of 1000 is 5.0%. The second keeps its zeros and shows
  // that a total of 0 prints 0.0% without a division. Rows bring their own leading newline, so an
  // empty list is the bare header.
  parts[0].Total = 1000;
  parts[0].Used = 50;
  parts[0].Free = 950;
  EXPECT_EQ(FormatPartitions(parts),
            std::string(PARTITION_HEADER) +
                "\n/dev/mmcblk0p2    1000    50    950    5.0%    /    ext4    rw,relatime"
                "\n/dev/mmcblk0p1    0    0    0    0.0%    /boot    vfat    ro");
  EXPECT_EQ(FormatPartitions({}), PARTITION_HEADER);
}

TEST(BoxIdsTest, LoadChecksFieldsAndHash) {
  TempDir dir;
  agent::BoxIDS good{"box-1", "sup-2", "dev-3"};
  std::string hash = good.Hash();
  // The hash covers the three ids and the salt, joined by single spaces, so a change to one of
  // them breaks the match.
  EXPECT_EQ(hash, common::Sha256Hex("box-1 sup-2 dev-3 " + agent::BoxIdsSalt()));
  ASSERT_EQ(agent::BoxIdsSalt().size(), 8u);
  struct Case {
    std::string content;
    std::string error;  // empty: loads
    std::string box_id;
  };
  // Blanks around the whole text are trimmed, but a doubled space inside makes an empty extra
  // segment and fails the count. On a wrong hash Load reports the error and still leaves the ids
  // filled in, which getDeviceInfo's answer depends on.
  std::vector<Case> cases = {
      {"  box-1 sup-2 dev-3 " + hash + "\n", "", "box-1"},
      {"box-1 sup-2 dev-3 " + std::string(64, '0'), "invalid boxids file, hash mismatch", "box-1"},
      {"box-1 sup-2 dev-3", "invalid boxids file, segments count != 4", ""},
      {"box-1  sup-2 dev-3 " + hash, "invalid boxids file, segments count != 4", ""},
      {"", "invalid boxids file, segments count != 4", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.content);
    WriteFile(dir / "boxids", c.content);
    // A new object for each case, because a failed Load can leave ids behind.
    agent::BoxIDS b;
    auto r = b.Load((dir / "boxids").string());
    EXPECT_EQ(r ? std::string() : r.error().text, c.error);
    EXPECT_EQ(b.BoxID, c.box_id);
  }
  agent::BoxIDS b;
  auto r = b.Load((dir / "missing").string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("failed to read boxids file: "));
}

// Fixture box: a workspace, a serial-number file and /proc texts; commands
// answer from a table (df and ip as failing, so the fallbacks show).
class DeviceInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "ws");
    std::filesystem::create_directories(dir_ / "proc");
    // The blanks are there so that the expected SN-0042 also proves the trimming.
    WriteFile(dir_ / "device_sn", " SN-0042\n");
    WriteFile(dir_ / "proc/cpuinfo", "processor : 0\nmodel name : Test CPU\nprocessor : 1\n");
    WriteFile(dir_ / "proc/meminfo", "MemTotal: 2048 kB\nMemAvailable: 512 kB\n");
    WriteFile(dir_ / "proc/stat", "btime 1715169000\n");
    WriteFile(dir_ / "proc/loadavg", "0.10 0.20 0.30 1/2 3\n");
    src_.Proc = (dir_ / "proc").string();
    src_.DeviceSnFile = (dir_ / "device_sn").string();
    // Nothing exists at this path, so no tool can answer in place of the file above.
    src_.VendorStorageTool = (dir_ / "no-vendor-tool").string();
    // Commands succeed with this runner: ip and df get their own text, and whatever else is run
    // gets a process listing with the agent's server in it, which is why the status reads as
    // running. FallbacksWhenDfAndIpFail puts a failing runner in its place.
    src_.Run = [](const std::vector<std::string>& argv, std::chrono::milliseconds) {
      qel::util::CmdResult r;
      if (argv[0] == "ip") r.status = 0, r.out = "default via 10.99.1.1 dev eth1\n";
      else if (argv[0] == "df") r.status = 0, r.out = "Filesystem Size\n/dev/root 1G\n";
      else r.status = 0, r.out = "root 1 0 0 10:00 ? 00:00:01 /opt/.corvane/corvane-agent serve\n";
      return r;
    };
  }
  TempDir dir_;
  InfoSources src_;
};

TEST_F(DeviceInfoTest, TabsChooseSectionsAndTheRestIsAlwaysFilled) {
  struct Case {
    std::string tab;
    bool qr, disks, net, status;
  };
  // An empty tab selects all four sections. An unknown tab is no error and gives the common fields
  // alone.
  for (auto& c : std::vector<Case>{{"", true, true, true, true},
                                   {"basic", true, true, false, false},
                                   {"network", false, false, true, false},
                                   {"status", false, false, false, true},
                                   {"other", false, false, false, false}}) {
    SCOPED_TRACE("tab=" + c.tab);
    auto j = nlohmann::json::parse(ToJson(getDeviceInfo((dir_ / "ws").string(), c.tab, src_)).dump());
    EXPECT_EQ(j["sn"], "SN-0042");
    EXPECT_EQ(j["cpu_cores"], 2);
    EXPECT_EQ(j["cpu_model"], "Test CPU");
    EXPECT_EQ(j["mem_total"], 2048 * 1024);
    EXPECT_DOUBLE_EQ(j["mem_used_percent"].get<double>(), 75.0);
    EXPECT_DOUBLE_EQ(j["load15"].get<double>(), 0.30);
    EXPECT_FALSE(j["SystemTime"].get<std::string>().starts_with("0001"));
    EXPECT_TRUE(j.contains("system_uptime"));
    EXPECT_EQ(j["default_route"], "");
    // Sections left out differ in form: qrcode and corvane_status are absent keys, disks and
    // routes are empty strings, and netcards is null.
    EXPECT_EQ(j.contains("qrcode"), c.qr);
    EXPECT_EQ(j["disks"] != "", c.disks);
    EXPECT_EQ(j["netcards"].is_null(), !c.net);
    EXPECT_EQ(j["routes"] != "", c.net);
    EXPECT_EQ(j.contains("corvane_status"), c.status);
  }
  // Not sent through the plain json type as above: that type sorts its keys by name, and the order
  // of the keys is what is checked here.
  auto all = ToJson(getDeviceInfo((dir_ / "ws").string(), "", src_));
  std::vector<std::string> keys;
  for (auto& [k, v] : all.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"sn", "workspace", "box_id", "supplier_id", "supplier_device_id",
                                            "cpu_cores", "cpu_model", "mem_total", "mem_used_percent",
                                            "SystemTime", "system_uptime", "load1", "load5", "load15", "disks",
                                            "netcards", "default_route", "routes", "corvane_status", "qrcode"}));
  EXPECT_EQ(all["routes"], "default via 10.99.1.1 dev eth1\n") << "ip's output untouched";
  bool has_lo = false;
  for (auto& c : all["netcards"]) has_lo |= c["Name"] == "lo" && c["Ip4"] == "127.0.0.1";
  EXPECT_TRUE(has_lo) << all["netcards"].dump();
  // The process listing and the agent's file are looked at separately: the server counts as
  // running although the workspace holds no agent file, hence the size of 0.
  EXPECT_TRUE(all["corvane_status"]["running"].get<bool>());
  EXPECT_EQ(all["corvane_status"]["file_size"], 0);
}

TEST_F(DeviceInfoTest, IdsFromBoxidsOrIdFileAndAgentFile) {
  std::string ws = (dir_ / "ws").string();
  // Without a boxids file the box id comes from the id file, trimmed, and the serial number serves
  // as the supplier's device id. The supplier id has no substitute and stays empty.
  WriteFile(dir_ / "ws/id", " box-from-id \n");
  auto info = getDeviceInfo(ws + "  ", "status", src_);
  EXPECT_EQ(info.Workspace, ws);
  EXPECT_EQ(info.BoxID, "box-from-id");
  EXPECT_EQ(info.SupplierDeviceID, "SN-0042");
  EXPECT_EQ(info.SupplierID, "");

  WriteFile(dir_ / "ws/boxids", "b1 s2 d3 " + std::string(64, 'f'));
  info = getDeviceInfo(ws, "none", src_);
  EXPECT_EQ(info.BoxID + "|" + info.SupplierID + "|" + info.SupplierDeviceID, "b1|s2|d3") << "shown despite the hash";
  // The id file is still there, yet no id is filled: a boxids file with too few segments does not
  // bring back the substitutes used when there is none.
  WriteFile(dir_ / "ws/boxids", "b1 s2 d3");
  info = getDeviceInfo(ws, "none", src_);
  EXPECT_EQ(info.BoxID + info.SupplierID + info.SupplierDeviceID, "");

  const std::string agent = "#!/bin/sh\necho \"corvane-agent version 3.1.4\"\n";
  // The fixture's runner would answer with a line ending in serve, so the expected version shows
  // that this script itself is run; it needs the execute permission for that.
  WriteFile(dir_ / "ws/corvane-agent", agent, 0755);
  auto status = checkCorvaneStatus(ws, src_);
  EXPECT_EQ(status.FileSize, static_cast<int64_t>(agent.size()));
  EXPECT_EQ(status.Version, "3.1.4");
  EXPECT_EQ(status.Hash, common::Md5Hex(agent));
  EXPECT_EQ(status.Hash.size(), 32u);
}

TEST_F(DeviceInfoTest, EmptySerialNumberMeansNoQrCode) {
  // The tab below is empty and so asks for the QR code; its key is absent because of the serial
  // number alone.
  WriteFile(dir_ / "device_sn", "  \n");
  auto j = ToJson(getDeviceInfo("", "", src_));
  EXPECT_EQ(j["sn"], "");
  EXPECT_FALSE(j.contains("qrcode"));
}

TEST_F(DeviceInfoTest, FallbacksWhenDfAndIpFail) {
  src_.Run = [](const std::vector<std::string>&, std::chrono::milliseconds) {
    qel::util::CmdResult r;
    r.error = qel::Error{"exec: not found"};
    return r;
  };
  auto info = getDeviceInfo("", "", src_);
  EXPECT_TRUE(info.Disks.starts_with(PARTITION_HEADER)) << info.Disks;
  // The netlink listing of this host's main table, one route per line.
  const std::string proc_routes = qel::testing::ReadFile("/proc/net/route");
  // /proc/net/route starts with a title line, so a route is there only if a second line follows.
  const bool host_has_routes = std::count(proc_routes.begin(), proc_routes.end(), '\n') > 1;
  EXPECT_EQ(!info.Routes.empty(), host_has_routes) << info.Routes;
  // The last route has no newline after it, so npos marks the final line and ends the loop.
  size_t start = 0;
  while (start < info.Routes.size()) {
    size_t nl = info.Routes.find('\n', start);
    std::string line = info.Routes.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    EXPECT_TRUE(line.starts_with("dst: ") || line.starts_with("default gw: ")) << line;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // The process listing failed as well, and that reads as not running.
  EXPECT_FALSE(info.Status->Running);
}

// Decodes a PNG into 8-bit grey rows.
struct Image {
  // Sizes of 0 are how DecodePng reports a failure; the caller asserts both before it indexes
  // grey.
  unsigned width = 0, height = 0;
  std::vector<unsigned char> grey;
};
// libpng's simplified interface needs this order: begin reads the header, and the format must be
// set before PNG_IMAGE_SIZE and the final read, which both go by it. Grey takes one byte per
// pixel, so pixel (x, y) is at y * width + x.
Image DecodePng(const std::string& png) {
  png_image img {};
  img.version = PNG_IMAGE_VERSION;
  Image out;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) return out;
  img.format = PNG_FORMAT_GRAY;
  out.grey.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.grey.data(), 0, nullptr)) return {};
  out.width = img.width;
  out.height = img.height;
  return out;
}

TEST(QrImageTest, ImageHoldsTheSymbolOfTheText) {
  // The two lengths give symbols of different size, 21 and 33 modules a side, so the scaling is
  // checked twice.
  for (std::string text : {std::string("SN-0042"), std::string("RK3568-ABCDEFGHIJKLMNOPQRSTUVWXYZ-0123456789")}) {
    SCOPED_TRACE(text);
    auto png = GenerateQrImage(text);
    ASSERT_TRUE(png) << png.error().text;
    Image img = DecodePng(*png);
    ASSERT_EQ(img.width, 200u);
    ASSERT_EQ(img.height, 200u);
    // Version 0 lets libqrencode pick the smallest symbol that fits. The image must be made with
    // the same error correction level, or the modules would differ.
    QRcode* qr = QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M);
    ASSERT_NE(qr, nullptr);
    // Four light modules on each side make the 8. For SN-0042 that is 21 + 8 = 29 modules, a scale
    // of 200 / 29 = 6 pixels, and (200 - 174) / 2 = 13 pixels left over on each side.
    const int modules = qr->width + 8;
    const int scale = 200 / modules;
    const int offset = (200 - modules * scale) / 2;
    int mismatches = 0;
    // Sample the centre of every module, quiet zone included.
    for (int y = -4; y < qr->width + 4; ++y) {
      for (int x = -4; x < qr->width + 4; ++x) {
        // The lowest bit of a module's byte is its colour. The range checks come first, so data is
        // not read outside the symbol, and the quiet zone counts as light.
        bool dark = x >= 0 && y >= 0 && x < qr->width && y < qr->width && (qr->data[y * qr->width + x] & 1);
        int px = offset + (x + 4) * scale + scale / 2, py = offset + (y + 4) * scale + scale / 2;
        mismatches += (img.grey[py * 200 + px] < 128) != dark;
      }
    }
    QRcode_free(qr);
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(img.grey[0], 255) << "white margin";
  }
  EXPECT_FALSE(GenerateQrImage(""));
  auto b64 = Base64NoPad(*GenerateQrImage("SN-0042"));
  EXPECT_EQ(b64.find('='), std::string::npos);
  // Two bytes give three characters, where padded Base64 would add one =; three bytes fill four
  // characters exactly.
  EXPECT_EQ(Base64NoPad("ab"), "YWI");
  EXPECT_EQ(Base64NoPad("abc"), "YWJj");
}

}  // namespace
}  // namespace corvane::localapi
