/*
 * Collects a box's identity, hardware, disk, network and agent figures into a DeviceInfo and turns
 * that into JSON. getDeviceInfo drives the work: it reads the serial number first, because the QR
 * code and a fallback id reuse it, then fills the rest, with the tab choosing which of the disk,
 * network and agent parts run. The Parse and Build functions work only on text or records handed
 * to them. For routes and disks an external program is tried first, with netlink or statvfs as the
 * fallback. No result is kept between calls.
 */
#include "util/text.h"
#include "util/cmd.h"
#include "pkg/localapi/info.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "agent/boxid.h"
#include "common/logger.h"
#include "common/utils.h"
#include "util/crypto.h"
#include "util/io.h"

namespace corvane::localapi {

namespace {

using common::Log;
using common::TrimSpace;

// An unreadable file looks the same as an empty one; the parsers then find no keys and report
// nothing.
std::string ReadText(const std::string& path) {
  auto r = qel::util::ReadFile(path);
  return r ? *r : "";
}

std::vector<std::string_view> Lines(std::string_view text) { return qel::util::SplitAt(text, '\n'); }

// Splits at runs of white space, so no piece is empty and a blank line gives an empty vector.
// Callers check the size before they index.
std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// An unset variable and one holding only blanks both come back as "".
std::string EnvTrim(const char* name) {
  const char* v = std::getenv(name);
  return v ? TrimSpace(v) : "";
}

// True for whatever stat can reach, directories included.
bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// ---------------------------------------------------------------- parsers

CpuFigures ParseCpuInfo(std::string_view cpuinfo) {
  // The text has one block per logical processor, so counting the "processor" keys counts the
  // cores. The model is taken from the first block that names one. Cores stays 0 when no such key
  // exists, and getDeviceInfo then asks sysconf.
  CpuFigures f;
  for (auto line : Lines(cpuinfo)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key = TrimSpace(line.substr(0, colon));
    std::string value = TrimSpace(line.substr(colon + 1));
    if (key == "processor") ++f.Cores;
    else if (key == "model name" && f.Model.empty()) f.Model = value;
  }
  return f;
}

std::optional<MemFigures> ParseMemInfo(std::string_view meminfo) {
  std::map<std::string, uint64_t> kb;
  for (auto line : Lines(meminfo)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Values look like "16384 kB"; the first field is the number and the unit is left aside. The
    // factor 1024 below relies on the figures being in kB.
    auto fields = Fields(line.substr(colon + 1));
    if (fields.empty()) continue;
    char* end = nullptr;
    unsigned long long v = std::strtoull(fields[0].c_str(), &end, 10);
    if (*end) continue;
    kb[std::string(line.substr(0, colon))] = v;
  }
  // A missing or zero total gives no result, which also keeps the division below from dividing by
  // zero.
  if (!kb.count("MemTotal") || kb["MemTotal"] == 0) return std::nullopt;
  MemFigures m;
  m.Total = kb["MemTotal"] * 1024;
  uint64_t avail;
  // Kernels without MemAvailable get an estimate from free, buffer and cache memory. A key missing
  // from the map counts as 0 there, since operator[] inserts a zero.
  if (kb.count("MemAvailable")) avail = kb["MemAvailable"];
  else avail = kb["MemFree"] + kb["Buffers"] + kb["Cached"];
  // The values are unsigned, so an available figure above the total would wrap to a huge number;
  // it counts as 0 used instead. With a total of 8000000 kB and 6000000 kB available, used is
  // 2000000 kB and the percentage 25.
  uint64_t used = kb["MemTotal"] > avail ? kb["MemTotal"] - avail : 0;
  m.UsedPercent = static_cast<double>(used) / static_cast<double>(kb["MemTotal"]) * 100.0;
  return m;
}

std::optional<std::time_t> ParseBootTime(std::string_view proc_stat) {
  for (auto line : Lines(proc_stat)) {
    auto f = Fields(line);
    // The line has the form "btime 1700000000", in seconds since the epoch. The first such line
    // decides: a malformed or non-positive value ends the search with nullopt.
    if (f.size() == 2 && f[0] == "btime") {
      char* end = nullptr;
      long long v = std::strtoll(f[1].c_str(), &end, 10);
      if (*end || v <= 0) return std::nullopt;
      return static_cast<std::time_t>(v);
    }
  }
  return std::nullopt;
}

std::optional<LoadFigures> ParseLoadAvg(std::string_view loadavg) {
  auto f = Fields(loadavg);
  if (f.size() < 3) return std::nullopt;
  LoadFigures l;
  // The first three fields are the 1, 5 and 15 minute averages; the pointers let one loop fill
  // them in that order. One bad number rejects the whole result, so a caller gets all three or
  // none.
  double* out[] = {&l.Load1, &l.Load5, &l.Load15};
  for (int i = 0; i < 3; ++i) {
    char* end = nullptr;
    *out[i] = std::strtod(f[i].c_str(), &end);
    if (*end) return std::nullopt;
  }
  return l;
}

std::string FormatTime(const std::optional<TimeValue>& t, bool with_fraction) {
  if (!t) return "0001-01-01T00:00:00Z";
  std::tm tm {};
  localtime_r(&t->sec, &tm);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = base;
  if (with_fraction && t->nsec > 0) {
    // The nine-digit padding must come before the zeros are cut, because leading zeros carry the
    // place value: 5000000 ns becomes "005000000" and then ".005".
    std::string frac = fmt::format("{:09d}", t->nsec);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  // The offset is in seconds east of UTC. The sign is taken off first so that division and
  // remainder work on a positive number: -12600 gives 3 hours and 1800 / 60 = 30 minutes, written
  // "-03:30".
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  off = std::labs(off);
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
}

std::string FormatFlags(unsigned flags) {
  // The order of this table is the order of the words in the output. Up, loopback and running
  // together give "up|loopback|running"; bits not listed here are left out.
  static const std::pair<unsigned, const char*> names[] = {
      {IFF_UP, "up"},           {IFF_BROADCAST, "broadcast"}, {IFF_LOOPBACK, "loopback"},
      {IFF_POINTOPOINT, "pointtopoint"}, {IFF_MULTICAST, "multicast"}, {IFF_RUNNING, "running"},
  };
  std::string out;
  for (auto& [bit, name] : names) {
    if (!(flags & bit)) continue;
    if (!out.empty()) out += "|";
    out += name;
  }
  return out.empty() ? "0" : out;
}

std::string FormatMac(const unsigned char* bytes, size_t len) {
  bool nonzero = false;
  // An all-zero address, as the loopback interface has, counts as no address.
  for (size_t i = 0; i < len; ++i) nonzero |= bytes[i] != 0;
  if (!nonzero) return "";
  std::string out;
  for (size_t i = 0; i < len; ++i) {
    if (i) out += ":";
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

std::vector<NetcardInfo> BuildNetcards(const std::vector<LinkRecord>& links, const std::vector<AddrRecord>& addrs) {
  std::vector<NetcardInfo> out;
  // Cards keep the order of the links. Addresses are joined to a card by interface name, so an
  // address whose name matches no link is dropped, and a link without addresses still gives a
  // card.
  for (auto& l : links) {
    NetcardInfo n;
    n.Index = l.Index;
    n.MTU = l.MTU;
    n.Name = l.Name;
    n.MAC = l.MAC;
    n.Flags = FormatFlags(l.Flags);
    for (auto& a : addrs) {
      if (a.Name != l.Name) continue;
      // A mapped address is listed with the IPv4 ones, matching the dotted text that
      // getNetcardsOrNull stores for it.
      bool v6 = a.Family == AF_INET6 && !a.V4Mapped;
      std::string& list = v6 ? n.Ip6 : n.Ip4;
      if (!list.empty()) list += ",";
      list += a.Address;
    }
    out.push_back(std::move(n));
  }
  return out;
}

bool AgentServerRunning(std::string_view ps_output) {
  for (auto line : Lines(ps_output)) {
    if (line.find("corvane") == std::string_view::npos || line.find("serve") == std::string_view::npos) continue;
    // The size test keeps f[7], the first word of the command, in range. A shorter line has no
    // command column to check and still counts as a match.
    auto f = Fields(line);
    // ps -ef: UID PID PPID C STIME TTY TIME CMD...; skip a search for the agent.
    if (f.size() > 7 && (f[7] == "grep" || f[7].ends_with("/grep"))) continue;
    return true;
  }
  return false;
}

std::string LastWord(std::string_view text) {
  auto f = Fields(TrimSpace(text));
  return f.empty() ? "" : f.back();
}

std::string FormatRoutes(const std::vector<RouteRecord>& routes) {
  std::string out;
  for (size_t i = 0; i < routes.size(); ++i) {
    auto& r = routes[i];
    std::vector<std::string> pieces;
    if (!r.Dst.empty()) pieces.push_back("dst: " + r.Dst);
    else if (!r.Gateway.empty()) pieces.push_back("default");
    if (!r.Gateway.empty()) pieces.push_back("gw: " + r.Gateway);
    if (!r.Dev.empty()) {
      pieces.push_back("dev: " + r.Dev);
      pieces.push_back("scope: " + std::to_string(r.Scope));
    }
    if (!r.PrefSrc.empty()) pieces.push_back("src: " + r.PrefSrc);
    if (i) out += "\n";
    out += fmt::format("{}", fmt::join(pieces, " "));
  }
  return out;
}

std::vector<PartitionRecord> ParseMounts(std::string_view mounts, std::string_view filesystems) {
  // A type alone on its line needs a block device; one after "nodev" does not. So "ext4" maps to
  // true and "nodev sysfs" maps sysfs to false.
  std::map<std::string, bool> physical;
  for (auto line : Lines(filesystems)) {
    auto f = Fields(line);
    if (f.size() == 1) physical[f[0]] = true;
    else if (f.size() == 2 && f[0] == "nodev") physical[f[1]] = false;
  }
  std::vector<PartitionRecord> out;
  for (auto line : Lines(mounts)) {
    auto f = Fields(line);
    if (f.size() < 4) continue;
    // A type that the filesystems table does not list is skipped just like a nodev one, so an
    // empty table gives no partitions.
    auto it = physical.find(f[2]);
    if (it == physical.end() || !it->second) continue;
    PartitionRecord p;
    p.Device = f[0];
    p.Mountpoint = f[1];
    p.Fstype = f[2];
    p.Opts = f[3];
    out.push_back(std::move(p));
  }
  return out;
}

std::string FormatPartitions(const std::vector<PartitionRecord>& parts) {
  std::string out = PARTITION_HEADER;
  for (auto& p : parts) {
    // A partition whose usage could not be read has Total 0 and shows 0 percent rather than the
    // result of 0 / 0. Sizes are printed in bytes, with no unit scaling as in `df -h`.
    double pct = p.Total == 0 ? 0.0 : static_cast<double>(p.Used) / static_cast<double>(p.Total) * 100.0;
    out += fmt::format("\n{}    {}    {}    {}    {:02.1f}%    {}    {}    {}", p.Device, p.Total, p.Used, p.Free,
                       pct, p.Mountpoint, p.Fstype, p.Opts);
  }
  return out;
}

std::string Base64NoPad(std::string_view data) {
  // "a" encodes to "YQ==" and comes back as "YQ".
  std::string s = qel::util::Base64Encode(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

nlohmann::ordered_json ToJson(const DeviceInfo& i) {
  nlohmann::ordered_json j;
  j["sn"] = i.SN;
  j["workspace"] = i.Workspace;
  j["box_id"] = i.BoxID;
  j["supplier_id"] = i.SupplierID;
  j["supplier_device_id"] = i.SupplierDeviceID;
  j["cpu_cores"] = i.CpuCores;
  j["cpu_model"] = i.CpuModel;
  j["mem_total"] = i.MemTotal;
  j["mem_used_percent"] = i.MemUsedPercent;
  j["SystemTime"] = FormatTime(i.SystemTime, true);
  j["system_uptime"] = FormatTime(i.SystemUpTime, false);
  j["load1"] = i.Load1;
  j["load5"] = i.Load5;
  j["load15"] = i.Load15;
  j["disks"] = i.Disks;
  // null means the cards were not asked for or could not be listed; an empty array means the
  // listing worked and found none. The status and QR code keys are instead left out altogether
  // when there is nothing to show.
  if (i.NetCards) {
    auto cards = nlohmann::ordered_json::array();
    for (auto& n : *i.NetCards) {
      nlohmann::ordered_json c;
      c["Index"] = n.Index;
      c["MTU"] = n.MTU;
      c["Name"] = n.Name;
      c["MAC"] = n.MAC;
      c["Flags"] = n.Flags;
      c["Ip4"] = n.Ip4;
      c["Ip6"] = n.Ip6;
      cards.push_back(std::move(c));
    }
    j["netcards"] = std::move(cards);
  } else {
    j["netcards"] = nullptr;
  }
  j["default_route"] = i.DefaultRoute;
  j["routes"] = i.Routes;
  if (i.Status) {
    nlohmann::ordered_json s;
    s["file_size"] = i.Status->FileSize;
    s["version"] = i.Status->Version;
    s["hash"] = i.Status->Hash;
    s["running"] = i.Status->Running;
    j["corvane_status"] = std::move(s);
  }
  if (!i.QrCode.empty()) j["qrcode"] = i.QrCode;
  return j;
}

// ---------------------------------------------------------------- sources

bool IsAndroid() {
  // The cheap environment test comes first; the program lookup runs only when the build file is
  // there too.
  if (!EnvTrim("ANDROID_DATA").empty()) return true;
  if (!IsFile("/system/build.prop")) return false;
  return qel::util::ProgramMissing("getprop") == 0;
}

std::string GetTmpDir() {
  std::string ws = EnvTrim("CORVANE_WORKSPACE");
  if (!ws.empty()) {
    // mkdir's result is ignored, so a directory that already exists is no problem. It creates only
    // the last path component, hence the workspace itself must exist.
    std::string dir = ws + "/.tmp";
    ::mkdir(dir.c_str(), 0755);
    return dir;
  }
  if (IsAndroid()) return "/data/local/tmp";
  std::string tmp = EnvTrim("TMPDIR");
  return tmp.empty() ? "/tmp" : tmp;
}

std::string getBoxSn(const InfoSources& src) {
  // Three sources in order: the system property, the vendor storage tool, then the serial file. A
  // source that fails or yields only blanks passes on to the next; the last one's text is returned
  // even when empty.
  if (IsFile("/system/bin/getprop")) {
    auto r = src.Run({"/system/bin/getprop", "ro.serialno"}, std::chrono::seconds(10));
    std::string sn = TrimSpace(r.out);
    if (r.Ok() && !sn.empty()) return sn;
  }
  if (IsFile(src.VendorStorageTool)) {
    std::string file = GetTmpDir() + "/sn";
    auto r = src.Run({src.VendorStorageTool, "-r", "VENDOR_SN_ID", "-t", "file", "-i", file}, std::chrono::seconds(10));
    if (r.Ok()) {
      std::string content = ReadText(file);
      // NUL bytes go before the trim, so that white space in front of them ends up at the edge:
      // "SN1\n" followed by NULs becomes "SN1".
      std::erase(content, '\0');
      content = TrimSpace(content);
      if (!content.empty()) return content;
    }
  }
  return TrimSpace(ReadText(src.DeviceSnFile));
}

std::vector<NetcardInfo> getNetcardsOrNull(bool* ok) {
  ifaddrs* list = nullptr;
  // The flag separates a failed listing from a box with no interfaces, since both return an empty
  // vector.
  if (getifaddrs(&list) != 0) {
    *ok = false;
    return {};
  }
  std::vector<LinkRecord> links;
  std::vector<AddrRecord> addrs;
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    // getifaddrs may give an entry without an address, and the family is read through that
    // pointer.
    if (!ifa->ifa_name || !ifa->ifa_addr) continue;
    int fam = ifa->ifa_addr->sa_family;
    // One interface appears as several entries: a packet entry with index, hardware address and
    // flags, and one more for each IP address. They are collected in two lists and joined after
    // the walk, so their order does not matter.
    if (fam == AF_PACKET) {
      auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
      LinkRecord l;
      l.Index = ll->sll_ifindex;
      l.Name = ifa->ifa_name;
      l.Flags = ifa->ifa_flags;
      l.MAC = FormatMac(ll->sll_addr, ll->sll_halen);
      // An unreadable mtu file gives "", which atoi turns into 0.
      l.MTU = std::atoi(TrimSpace(ReadText("/sys/class/net/" + l.Name + "/mtu")).c_str());
      links.push_back(std::move(l));
    } else if (fam == AF_INET || fam == AF_INET6) {
      char buf[INET6_ADDRSTRLEN] = {};
      AddrRecord a;
      a.Name = ifa->ifa_name;
      a.Family = fam;
      if (fam == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr, buf, sizeof buf);
      } else {
        auto* in6 = &reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(in6)) {
          a.V4Mapped = true;
          inet_ntop(AF_INET, &in6->s6_addr[12], buf, sizeof buf);
        } else {
          inet_ntop(AF_INET6, in6, buf, sizeof buf);
        }
      }
      a.Address = buf;
      addrs.push_back(std::move(a));
    }
  }
  // The records hold their own copies of names and addresses, so the list can be freed before they
  // are used.
  freeifaddrs(list);
  *ok = true;
  return BuildNetcards(links, addrs);
}

namespace {

// IPv4 routes of the main table over rtnetlink; nullopt when the dump fails.
std::optional<std::vector<RouteRecord>> NetlinkRoutes() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return std::nullopt;
  // Bounds each receive to five seconds; a kernel that stops answering then makes recv fail
  // instead of blocking the request.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  struct {
    nlmsghdr nh;
    rtmsg rt;
  } req {};
  req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.nh.nlmsg_type = RTM_GETROUTE;
  // The dump flag asks for the whole table rather than a single route lookup.
  req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.nh.nlmsg_seq = 1;
  req.rt.rtm_family = AF_INET;
  if (::send(fd, &req, req.nh.nlmsg_len, 0) < 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<RouteRecord> out;
  std::vector<char> buf(1 << 16);
  bool done = false;
  // A dump can span several datagrams, each with several messages, and ends with NLMSG_DONE. A
  // failure before that discards the routes read so far, so the caller never takes a partial table
  // for a full one.
  while (!done) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    int len = static_cast<int>(n);
    for (auto* nh = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(nh, len); nh = NLMSG_NEXT(nh, len)) {
      if (nh->nlmsg_type == NLMSG_DONE) {
        done = true;
        break;
      }
      if (nh->nlmsg_type == NLMSG_ERROR) {
        ::close(fd);
        return std::nullopt;
      }
      if (nh->nlmsg_type != RTM_NEWROUTE) continue;
      auto* rt = static_cast<rtmsg*>(NLMSG_DATA(nh));
      int alen = static_cast<int>(RTM_PAYLOAD(nh));
      // The header field has only 8 bits; larger table ids arrive in the RTA_TABLE attribute,
      // which therefore overrides it. The filter on the main table has to wait until all
      // attributes are read.
      uint32_t table = rt->rtm_table;
      RouteRecord r;
      r.Scope = rt->rtm_scope;
      char ip[INET_ADDRSTRLEN];
      for (auto* a = RTM_RTA(rt); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
        switch (a->rta_type) {
          case RTA_TABLE: table = *static_cast<uint32_t*>(RTA_DATA(a)); break;
          case RTA_DST:
            inet_ntop(AF_INET, RTA_DATA(a), ip, sizeof ip);
            r.Dst = fmt::format("{}/{}", ip, rt->rtm_dst_len);
            break;
          case RTA_GATEWAY: inet_ntop(AF_INET, RTA_DATA(a), ip, sizeof ip); r.Gateway = ip; break;
          case RTA_PREFSRC: inet_ntop(AF_INET, RTA_DATA(a), ip, sizeof ip); r.PrefSrc = ip; break;
          case RTA_OIF: {
            char name[IF_NAMESIZE] = {};
            // The lookup fails if the interface has gone since the dump; the device is then left
            // empty.
            if (if_indextoname(*static_cast<int*>(RTA_DATA(a)), name)) r.Dev = name;
            break;
          }
        }
      }
      if (table == RT_TABLE_MAIN) out.push_back(std::move(r));
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

std::string getRoutes(const InfoSources& src) {
  auto r = src.Run({"ip", "route"}, std::chrono::seconds(10));
  // The program's output is passed on as it is. The netlink fallback uses the layout of
  // FormatRoutes, so readers of this text can meet either form.
  if (r.Ok()) return r.out;
  auto routes = NetlinkRoutes();
  return routes ? FormatRoutes(*routes) : "";
}

std::string getPartitionInfo(const InfoSources& src) {
  auto r = src.Run({"df", "-h"}, std::chrono::seconds(30));
  if (r.Ok()) return r.out;
  Log().Errorf("df failed, {}", r.error ? r.error->text : "");
  auto mounts = qel::util::ReadFile(src.Proc + "/self/mounts");
  if (!mounts) return PARTITION_HEADER;
  // If the filesystems table is unreadable, no type counts as physical and only the header comes
  // back.
  auto parts = ParseMounts(*mounts, ReadText(src.Proc + "/filesystems"));
  for (auto& p : parts) {
    struct statvfs vfs {};
    if (::statvfs(p.Mountpoint.c_str(), &vfs) != 0) {
      Log().Errorf("get usage of {} failed, {}", p.Mountpoint, std::strerror(errno));
      // The partition stays in the list with zero sizes, so one bad mount does not hide the
      // others.
      continue;
    }
    // f_bavail leaves out blocks reserved for root, while Used is derived from f_bfree, so Used
    // and Free need not add up to Total. With 1000 blocks of 4096 bytes, 300 free and 250
    // available, Total is 4096000, Used 2867200 and Free 1024000.
    p.Total = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    p.Free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    p.Used = (static_cast<uint64_t>(vfs.f_blocks) - vfs.f_bfree) * vfs.f_frsize;
  }
  return FormatPartitions(parts);
}

CorvaneStatus checkCorvaneStatus(const std::string& workspace, const InfoSources& src) {
  CorvaneStatus s;
  std::string path = workspace + "/corvane-agent";
  struct stat st {};
  // Without the agent's file the size, version and hash keep their defaults, but the process list
  // is still searched, so Running can be true on its own.
  if (::stat(path.c_str(), &st) == 0) {
    s.FileSize = st.st_size;
    auto r = common::RunCmd(path + " -v", std::chrono::seconds(10));
    // Only the last word is kept, so output such as "agent version 1.2.3" gives "1.2.3".
    if (r.Ok()) s.Version = LastWord(r.out);
    auto content = qel::util::ReadFile(path);
    if (content) s.Hash = common::Md5Hex(*content);
  }
  auto ps = src.Run({common::getShell(), "-c", "ps -ef"}, std::chrono::seconds(10));
  s.Running = AgentServerRunning(ps.out);
  return s;
}

DeviceInfo getDeviceInfo(const std::string& workspace, const std::string& tab, const InfoSources& src) {
  // An empty tab selects everything. An unknown tab selects none of the three optional parts but
  // still gets the identity, CPU, memory, time and load fields.
  const bool all = tab.empty();
  const bool basic = all || tab == "basic";
  const bool network = all || tab == "network";
  const bool status = all || tab == "status";
  DeviceInfo info;
  info.SN = getBoxSn(src);
  if (basic) {
    auto png = GenerateQrImage(info.SN);
    // A failed QR code is only logged; the field stays empty and ToJson leaves the key out.
    if (png) info.QrCode = Base64NoPad(*png);
    else Log().Debugf("qr encode failed, {}", png.error().text);
  }
  info.Workspace = TrimSpace(workspace);
  if (info.Workspace.empty()) info.Workspace = EnvTrim("CORVANE_WORKSPACE");
  if (!info.Workspace.empty()) {
    std::string ids = info.Workspace + "/boxids";
    // Without a boxids file the box id comes from the plain id file, and the serial number stands
    // in for the supplier's device id.
    if (!IsFile(ids)) {
      info.BoxID = TrimSpace(ReadText(info.Workspace + "/id"));
      info.SupplierDeviceID = info.SN;
    } else {
      agent::BoxIDS b;
      (void)b.Load(ids);
      info.BoxID = b.BoxID;
      info.SupplierID = b.SupplierID;
      info.SupplierDeviceID = b.SupplierDeviceID;
    }
  }
  auto cpu = ParseCpuInfo(ReadText(src.Proc + "/cpuinfo"));
  info.CpuCores = cpu.Cores > 0 ? cpu.Cores : static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
  info.CpuModel = cpu.Model;
  if (auto m = ParseMemInfo(ReadText(src.Proc + "/meminfo"))) {
    info.MemTotal = m->Total;
    info.MemUsedPercent = m->UsedPercent;
  }
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  // Splits the nanosecond count into whole seconds and the rest: 1700000000250000000 gives
  // 1700000000 and 250000000, which FormatTime writes with the fraction ".25".
  info.SystemTime = TimeValue{static_cast<std::time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  // This holds the moment of boot, not a duration. If it cannot be read, the field stays unset and
  // prints as the zero time.
  if (auto b = ParseBootTime(ReadText(src.Proc + "/stat"))) info.SystemUpTime = TimeValue{*b, 0};
  if (auto l = ParseLoadAvg(ReadText(src.Proc + "/loadavg"))) {
    info.Load1 = l->Load1;
    info.Load5 = l->Load5;
    info.Load15 = l->Load15;
  }
  if (basic) info.Disks = getPartitionInfo(src);
  if (network) {
    bool ok = false;
    auto cards = getNetcardsOrNull(&ok);
    // Left unset on failure, so that the JSON shows null rather than an empty list.
    if (ok) info.NetCards = std::move(cards);
    info.Routes = getRoutes(src);
  }
  if (status) info.Status = checkCorvaneStatus(workspace, src);
  return info;
}

}  // namespace corvane::localapi
